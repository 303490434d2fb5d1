// Chain db: the checks a run makes before it relies on the file, and what each kind of damage
// gets.
//
// SQLite's quick_check finds a page it cannot parse, but not an index entry whose key changed
// inside a well-formed page, a value that changed inside a row, rows someone deleted, nor a
// sync position that disagrees with the rows. A run that wrote or folded on such a file would
// answer wrong, write a second row under one key, or write block N+1 over a block it holds;
// so before a run writes anything:
//   - the file passes quick_check, and the indexes of the tables written by key hold exactly
//     their rows (idx_db_check);
//   - the list of kept raw blocks matches its stored check;
//   - the `blocks` rows run without a hole from the floor (the checkpoint) to their top;
//   - the hash index `blocks_hash` holds exactly the rows' hashes;
//   - every stored raw block is whole, is the block stored at its height and links to the
//     one below;
//   - each row is the block of the header the serve store keeps at its height (hash, time,
//     bits), and the header above it names it as its parent;
//   - the meta keys `height` and `tip` name the top row.
// Each damage found gets one answer (idx_mend_kind, chaindb_mend.h), and the mend carries every
// answer out itself, in the order written there and in one transaction where they touch the
// chain; each mend is said on standard error
// as "chain db damaged: <table>: <what> — <what was done>". What cannot be mended is either
// rolled back for a peer to fetch again (the sync) or refused with one line, "chain db
// damaged: <table>: <what>" (the offline commands).
#pragma once
#include <cstdint>

#include "indexer/chaindb_mend.h"

struct sqlite3;
struct idx_coin;

// The file check every writer runs before its first write (idx_db_check), with what it
// finds answered: an index of a table whose rows read whole is rebuilt from them (or, when
// its pages cannot even be cleared, replaced; in a transaction that commits only when the
// file then reads whole), the state snapshots are dropped, and damage that cannot be mended
// keeps the file from every writer of this process (noted). Damage in the name projection
// and in the list of kept raw blocks is left to idx_chaindb_verify: nothing this check's
// own callers write reads them. `out` may be null.
idx_verdict idx_chaindb_check_file(sqlite3 *db, int again, idx_mends *out);

struct idx_verify_opts {
    // Rows above this height are checked; -1: from the lowest stored row (a db built by
    // `index` starts at 0).
    int64_t floor = -1;
    // The hash at the floor, which the block above it must link to (null: not checked).
    const uint8_t *floor_hash = nullptr;
    // Activation and subsidy of a rebuild when the db stores none.
    int64_t activation = 0;
    int64_t subsidy = 1000000000000LL;
    // 1: rows that cannot be mended here are rolled back for a peer to fetch again.
    // 0: they are refused.
    int refetch = 0;
    // 1: run idx_chaindb_check_file (again) first.
    int file_check = 1;
    // The whole chain is compared with its hash index the first time this process checks a
    // file; later checks look at what can change between runs (no row gone, the top and the
    // sync position, rows and raw blocks added since) unless this is 1.
    int whole = 0;
    // 0: the stored chain is not checked (a command that only reads it says what it finds).
    int chain = 1;
    // 0: the name projection is not checked (the caller rebuilds it whole itself: refold).
    int projection = 1;
    // The coin whose serve store beside the db keeps the headers the rows are compared with;
    // null: every coin's store that is there (only what a header proves is taken from one).
    const char *coin = nullptr;
};

// The checks of a run that relies on the stored chain and its name state, and their answers,
// all carried out here (listed in `out`, which may be null): WHOLE or MENDED, the chain db
// and its projection may be relied on (what was done is said on standard error); REFUSED
// damaged and not mended, FAILED the check or a mend could not run (the line noted for the
// command either way). A damaged projection is rebuilt from the raw blocks at the sync
// position once the chain under it is whole; the list of kept raw blocks must vouch for them
// first (or be made again from them), else the command refuses (or, with `refetch`, the
// chain is rolled back for a peer to fill again).
idx_verdict idx_chaindb_verify(sqlite3 *db, const idx_verify_opts *opts, idx_mends *out);

// A sync run's checks: every row from the coin's checkpoint up, quick_check included, and
// rows that cannot be mended here rolled back for the peer to fill again. `activation` is the
// one the run would pin when the db stores none. `filled` 1: headers were just added to the
// serve store; the file itself was checked already, and every row is compared with them.
idx_verdict idx_chaindb_verify_sync(sqlite3 *db, const idx_coin *coin, int64_t activation, idx_mends *out,
                                    int filled = 0);

// Whether the sync position names the top stored row (a file without rows or position
// agrees): 1 it does; 0 it does not, with the line's words in `said` ("meta: the sync height
// 99999 is not the top stored block (20000)"); -1 noted. Reads only.
int idx_chaindb_position(sqlite3 *db, char *said, unsigned size);

// Whether the name projection can be answered from as it stands, for the commands that only
// read it: the list of kept raw blocks matches its check, or (it does not, or is gone) the
// raw blocks fold to the state the projection's stored check stands for. 1 it can; 0 not,
// with "chain db damaged: raw_kept: <what>" noted; -1 noted. Reads only.
int idx_chaindb_kept_trusted(sqlite3 *db);
