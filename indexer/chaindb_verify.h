// Chain db: the checks a run makes before it relies on the stored chain.
//
// SQLite's quick_check finds a page it cannot parse, but not a value that changed inside a
// well-formed page (a stored hash, an index entry), nor rows someone deleted, nor a sync
// position that disagrees with the rows. A run that folded on such a chain would answer
// wrong, or write block N+1 over a block it holds; so before a run writes anything:
//   - the file passes quick_check (every run, not once per process: damage made while the
//     program runs is found by the next run);
//   - the `blocks` rows run without a hole from the floor (the checkpoint) to their top;
//   - the hash index `blocks_hash` holds exactly the rows' hashes;
//   - every stored raw block is the block stored at its height and links to the one below;
//   - the meta keys `height` and `tip` name the top row.
// Rows that a stored raw block backs are written again from it, a hash index that does not
// match whole rows is rebuilt from them, and a sync position that disagrees is set to the
// whole rows (whole stored rows win). What cannot be mended here is either dropped for a
// peer to fill again (the sync: the chain is rolled back to below it) or refused with one
// line, "chain db damaged: blocks: <what>" (the `index` command).
#pragma once
#include <cstdint>

struct sqlite3;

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
    // 1: run PRAGMA quick_check over the file first.
    int file_check = 1;
    // The whole chain is compared with its hash index the first time this process checks a
    // file; later checks look at what can change between runs (no row gone, the top and the
    // sync position, rows and raw blocks added since) unless this is 1.
    int whole = 0;
};

struct idx_verify_report {
    int projection_damaged = 0;  // quick_check found damage in the name projection alone
    int mended = 0;              // rows, the hash index or the sync position were set right
    int64_t dropped_from = -1;   // rows from this height were rolled back to be fetched again
};

// 1 the chain db may be relied on (it was whole, or was mended: what was done is said on
// standard error); 0 damaged and not mended (noted for the command's fault line; with
// report->projection_damaged, damage in the name projection alone, which the caller rebuilds
// from the raw blocks); -1 the check could not run (noted).
int idx_chaindb_verify(sqlite3 *db, const idx_verify_opts *opts, idx_verify_report *report);

struct idx_coin;
// A sync run's checks: every row from the coin's checkpoint up, quick_check included, and
// rows that cannot be mended here rolled back for the peer to fill again. `activation` is the
// one the run would pin when the db stores none.
int idx_chaindb_verify_sync(sqlite3 *db, const idx_coin *coin, int64_t activation, idx_verify_report *report);
