// The chain-db queries the UI model, the screens and the op queue ask, through one read
// handle shared under its own lock (any thread may call them), the chain status with the
// name price rate, and the fee estimate. The application's sync thread opens and closes the
// handle and reports its runs through engine_set_run_state.
//
// Part of the indexer's face beside the reader (chaindb_read.h): the SQL stays here, inside
// the indexer, and the handle lives long because the rate ring and the verified-names guard
// it keeps are what make the model's once-a-second tick cheap. The handle is a reader, lent
// for one use by engine_read: what the application reads of the wallet's coins it reads
// through the reader's calls, as a request of its own (a build, a broadcast) does on a
// reader it opens, and so are the name rows (idx_rd_names, idx_rd_name_row). Every query
// answers -1 when the chain db cannot be opened or read: never an empty list or a zero.
#pragma once
#include <cstddef>
#include <cstdint>

#include "indexer/chaindb_read.h"
#include "indexer/sync.h"

constexpr int ENG_LINE_MAX = 320;

struct eng_status {
    int64_t tip;           // 0 when the chain db has no height yet
    int64_t activation;    // the name registry's activation height
    int64_t rate;          // name price rate per 28 days for height tip + 1
    int64_t rate_year;     // 13 × rate
    int64_t fee;           // koinu per transaction
    int started;           // the sync thread runs
    int in_progress;       // a sync run is in progress
    int last_result;       // of the last sync run, -1 before the first
    int64_t runs;          // sync runs so far
    int64_t peer_height;   // best height a peer has (its greeting, or more it has shown since)
    int64_t line_height;   // best height a peer of this application says its own peers show it
    int run_progress;      // how far the run in progress has come with its peer (sync.h)
    int64_t mtp;           // median time past of the tip: the clock block tip + 1 folds at
    int peer_told;         // a peer has told its height (which may be 0)
    int peers_empty;       // every peer that told keeps our chain but has no block of it yet
    // How the last sync run ended (when last_result >= 0), what of it the status explains,
    // and the chain db it ran on.
    sync_outcome outcome;
    int other_chain;       // peers of that run found on another chain
    char line[ENG_LINE_MAX];  // its end line, cut to fit ("" none)
    char db_path[512];
    char coin[16];         // the coin the sync runs for
};

struct name_summary {
    char name[33];
    int st;                // 0 owned, 1 listed, 2 offered to one buyer, 3 reserved
    int64_t lease_expiry;
    int64_t price;
    int64_t offer_expiry;  // the listing window's end for st 1
    int64_t reserve_expiry;
    uint8_t buyer[20];
    uint8_t owner[20];
};

// The read handle for one use under its lock: fn gets it and its answer is returned; -1
// without a call when the chain db cannot be opened (said once in the launch log).
typedef int (*engine_read_fn)(idx_reader *rd, void *user);
int engine_read(engine_read_fn fn, void *user);

int64_t engine_balance(const uint8_t h160[20]);
// Coin the relay pool is paying the hash160 (P2PKH) from others: the wallet's own spends,
// and any transaction spending an output a pooled transaction pays the wallet, are left out.
// 0 when the wallet's own outputs cannot be read (its spends cannot be told apart then).
int64_t engine_incoming(const uint8_t h160[20]);
int engine_my_names(const uint8_t h160[20], name_summary *rows, int n);
int engine_market_mine(const uint8_t h160[20], name_summary *rows, int n);
int engine_listings(name_summary *rows, int n);
// A name's row through the read handle (engine_read), as idx_rd_name_row reads it after the
// names' check: 1 registered, 0 not, -1 when the names cannot be read or are damaged, or the
// chain db cannot be opened (no answer). The owner comes with its type: a caller that pays
// or hands over to the owner checks owner_type (0 P2PKH) itself.
int engine_name_row(const char *name, idx_name_row *out);
void engine_status(eng_status *out);

// Fee of a 480-byte transaction from recent blocks (newest first): the per-byte fee at the
// upper quartile of blocks that paid any, clamped to 100,000 .. 10,000,000 koinu.
int64_t fee_estimate(const int64_t *coinbase, const int64_t *bytes, int count, int64_t subsidy);

// ---- the read handle and the sync thread's share of engine_status ----

// Which chain db the read handle opens (the next use reopens when the path changed), and
// closing it.
void engine_read_use(const char *db_path);
void engine_read_close();
// Fills the sync thread's fields of eng_status (started, in_progress, last_result, runs and
// the last run's outcome, other_chain, line, db_path and coin).
typedef void (*engine_run_state_fn)(eng_status *out);
// The function engine_status asks for them; without one it reports a thread that never ran.
void engine_set_run_state(engine_run_state_fn fn);

// ---- for tests and benchmarks ----

// Uses this chain db for the queries without starting the sync thread (closes any handle).
void engine_set_db(const char *db_path);
// The rate as a full rebuild of the block ring from every stored block gives it, for the
// tip the read handle sees now (-1 when it cannot be computed).
int64_t engine_rate_full_rebuild();
// How the last engine_status computation refreshed the rate ring: 0 nothing new, 1 fed new
// rows only, 2 rebuilt from every stored block.
int engine_ring_last_refresh();
