// Rebuilding the name state from the raw blocks: the one repair path every command, the sync
// run and the chain db's mends use, so each of its steps is a transaction of its own and a
// kill at any point leaves a file the next command opens and mends.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "statemachine/sm.h"

struct oracle_ring;

enum {
    // The ownership history is wiped and written again from the raw blocks too (refold).
    IDX_REBUILD_HISTORY = 1,
    // Inside the caller's write transaction (a mend of the chain): no table is replaced and
    // no page reclaimed.
    IDX_REBUILD_IN_TX = 2,
};

// Rebuilds the projection (and the ownership history) at `height` (tip hash `tip`) from the
// raw blocks and replaces *st; everything above the height goes. Before anything is written
// every raw block up to the height is read back whole, is the block stored at its height,
// and every block kept is there (the list of kept blocks matching its own check); a
// projection table that cannot even be walked is replaced by an empty one; its abandoned
// pages are reclaimed once the rebuild has committed. 1 rebuilt; 0 nothing was rebuilt
// (noted). When a kept raw block is missing, *missing (when given) gets the lowest such
// height, else -1. `say`, when given, is printed on standard error once the raw blocks are
// found whole, as the rebuild begins (nothing announces a rebuild that does not come).
int idx_proj_rebuild(sm_state **st, sqlite3 *db, oracle_ring *ring, int64_t activation, int64_t height,
                     const uint8_t tip[32], int64_t *missing = nullptr, int flags = 0, const char *say = nullptr);

// Whether the raw blocks stored up to the projection's height fold to the state the
// projection stands for (its stored check; the empty state for a projection never written):
// what vouches for a list of kept raw blocks made again from them. Reads only. 1 they do;
// 0 they do not, or there is nothing to compare with (a projection written without a check);
// -1 noted.
int idx_raw_fold_matches(sqlite3 *db, int64_t activation, int64_t subsidy);
