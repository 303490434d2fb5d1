// Rebuilding a damaged name projection from the raw blocks: the one repair every command
// and the sync run use, so each of its steps is a transaction of its own and a kill at any
// point leaves a file the next command opens and mends.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "statemachine/sm.h"

struct oracle_ring;

// Rebuilds the projection (and the ownership history) at `height` (tip hash `tip`) from the
// raw blocks and replaces *st. Before anything is written every raw block up to the height
// is read back whole and every block kept is there; a projection table that cannot even be
// walked is replaced by an empty one; its abandoned pages are reclaimed once the rebuild has
// committed. 1 rebuilt; 0 nothing was rebuilt (noted). When a kept raw block is missing,
// *missing (when given) gets the lowest such height, else -1.
int idx_proj_rebuild(sm_state **st, sqlite3 *db, oracle_ring *ring, int64_t activation, int64_t height,
                     const uint8_t tip[32], int64_t *missing = nullptr);
