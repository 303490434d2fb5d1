// The sync engine: one run brings a coin's chain db up to date from the blocks the serve
// loop staged and from one network pass with the best reachable peer, reorganising to the
// branch with the most work, and leaves the name projection consistent with the chain.
// Starts no threads.
//
// sync_once is the run as a library call: it takes a sync_params and fills a sync_report
// whose outcome tells how the run ended. Progress (folded blocks, reorganisations, peers
// tried, heights reached) goes to standard error as the run goes; the one line that says
// how it ended is not printed but handed back in the report, for the caller to print or
// log. The `sync` command (cmd_sync) is a thin wrapper: it parses its arguments, calls
// sync_once, prints the report's line on standard error and, when caught up, the state
// digests on standard output, and exits with sync_once's status.
#pragma once
#include <atomic>
#include <cstdint>

#include "indexer/chaindb_mend.h"
#include "indexer/peer_ask.h"

struct idx_coin;
struct sqlite3;

// How a run ended. The first five are normal ends (status 0); SYNC_USAGE and
// SYNC_UNKNOWN_COIN are errors of the caller (status 2); the rest are failures (status 1).
enum sync_outcome {
    SYNC_CAUGHT_UP,        // the peer had nothing more to give: "sync idle — caught up at height N"
    SYNC_STOPPED,          // idx_sync_stop ended the pass: "sync stopped at height N"
    SYNC_CURRENT,          // current with the serve loop's peers lately: no network pass (no line)
    SYNC_HELD,             // every peer is held by the serve loop, which brings their blocks
    SYNC_HELD_GREETING,    // as SYNC_HELD, the serve loop's handshake still under way
    SYNC_NO_PEER,          // "no peer reachable (N candidates)", or "no peer of this chain:
                           // K of N candidates on another chain" when some answered so
    SYNC_NO_PEER_KNOWN,    // no candidate at all (none named, none in the db, no seed host):
                           // "no peer known ..."; nothing was asked
    SYNC_DB_UNOPENABLE,    // "cannot open <db>"
    SYNC_DB_READONLY,      // "chain db <db> is read-only"
    SYNC_DB_FAILED,        // the chain db busy or unreadable, a write or commit failed, or the
                           // name state could not be rebuilt
    SYNC_DB_DAMAGED,       // as SYNC_DB_FAILED, the failure being damage: "chain db damaged: ..."
                           // (kept from every writer of this process until it is whole again)
    SYNC_DISK_FULL,        // failed after a write failed for want of space (any of the above)
    SYNC_PEER_ABANDONED,   // the peer sent an invalid block or branch; it is marked bad
    SYNC_PEER_LOST,        // the peer hung up mid-pass: "... closed the connection ..."
    SYNC_PEER_CANNOT_SERVE,  // the peer announces more than we hold and served none of it:
                             // "peer <addr> cannot serve the blocks after height N (it
                             // announces height M) — sync incomplete"
    SYNC_ROLLBACK_FAILED,  // "rollback replay failed — aborting sync"
    SYNC_USAGE,            // missing or bad parameters: the command's usage line
    SYNC_UNKNOWN_COIN,     // "unknown coin <code>"
};

// What a run is asked to do. Texts are only read during the call.
struct sync_params {
    const char *coin;     // "doge", "vxo", "testnet", "regtest" or a row of sync_coin_register
    const char *db_path;  // the chain db (created when missing)
    const char *peers;    // "auto" or "host[:port],..." tried first; "" none; null = "127.0.0.1"
    int has_activation;   // 1: `activation` was given (a pinned value in the db still wins)
    int64_t activation;   // must not be negative
    int digest;           // 1: a caught-up run fills the report's state digests
};

// The answer a damage found by the run's checks of the chain db got (chaindb_mend.h).
struct sync_mend {
    idx_mend_kind kind;
    char table[24];   // the table the damage was in
    int64_t height;   // the row mended, or the height the position or chain was set to; -1
};
constexpr int SYNC_MENDS_MAX = 8;

constexpr int SYNC_PEER_MAX = 80;     // address text, 79 characters at most
constexpr int SYNC_LINE_MAX = 4608;   // room for a full path in "cannot open <db>"

// How it went. Heights are -1 where the run never read them.
struct sync_report {
    sync_outcome outcome;
    int64_t tip;                  // our chain's height at the end, as the db holds it
    uint8_t tip_hash[32];         // its hash, internal byte order (zero when tip is -1)
    char peer[SYNC_PEER_MAX];     // the peer used, or the one the serve loop holds ("" none)
    int64_t peer_height;          // the height it announced (0 unknown)
    int limited;                  // 1: it keeps only recent blocks (no archive peer answered)
    int candidates;               // peers the pass had to choose from
    int other_chain;              // of them, found on another chain (refused)
    int64_t connected;            // blocks connected by this run (staged and from the peer)
    int64_t staged;               // of them, staged blocks folded on our tip
    int64_t reorg_depth;          // blocks rolled back by the deepest reorganisation (0 none)
    int64_t recovered_from;       // projection height a prior crash was repaired from (-1 none)
    int rebuilt;                  // 1: the name projection was rebuilt from the raw blocks
    int mends;                    // answers the checks at the start gave to damage they found
    sync_mend mend[SYNC_MENDS_MAX];
    int64_t rewalk_from;          // the wallet re-walk of this run started here (-1 none)
    int64_t rewalk_to;            // and reached this height (the tip when done)
    int has_digest;               // the two digests below are set (caught up, params->digest)
    uint8_t state_digest[32];
    uint8_t state_ecmh[32];
    // The line that says how it ended, without a newline ("" for SYNC_CURRENT). A chain db
    // failure noted on the way ends the run with its own line ("chain db damaged: <table>:
    // <message>", "cannot write chain db: ...", see chaindb.h); a line said before it was
    // printed with the progress.
    char line[SYNC_LINE_MAX];
};

// One run. Returns 0 for a normal end, 1 for a failure, 2 for a caller error (the `sync`
// command's exit codes; sync_status gives the same for an outcome). The report (r may be
// null) is always filled, whatever the status. Never throws.
int sync_once(const sync_params *p, sync_report *r);
int sync_status(sync_outcome o);

// argv: [0] program, [1] "sync", [2] coin, [3] chain db, [4] peers ("auto" or
// "host[:port],..."; default "127.0.0.1"), [5] activation height. Exit codes as sync_once.
int cmd_sync(int argc, char **argv);

// How far the current run has come with its peer (0 as a run starts): SYNC_RUN_CONNECTED
// once it is connected to the peer it syncs from, SYNC_RUN_BLOCKS once blocks from it are
// connected. A fault of an earlier run with its peers may then no longer be so.
enum { SYNC_RUN_CONNECTED = 1, SYNC_RUN_BLOCKS = 2 };
extern std::atomic<int> idx_sync_run_progress;

// What a run asks of a candidate peer is decided with the serve loop's asks, in peer_ask.h.

// Waits of one run, in milliseconds. The defaults are the network's; tests shorten them.
struct sync_waits {
    int handshake_ms;  // per handshake message (8,000)
    int turn_ms;       // per block-loop turn (10,000)
    int block_ms;      // per requested block (15,000)
};
void sync_set_waits(const sync_waits *w);  // null restores the defaults

// Extra coin rows that only test programs register (networks the shipped program never
// knows); consulted after the built-in table. At most 4.
void sync_coin_register(const idx_coin *row);

// Forgets when the chain was last known current and what peers have shown (tests run several
// nodes in one process).
void sync_parity_reset();
