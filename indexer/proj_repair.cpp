// Rebuilding a damaged name projection from the raw blocks.
#include "indexer/proj_repair.h"

#include "indexer/chaindb.h"
#include "indexer/connect.h"

int idx_proj_rebuild(sm_state **st, sqlite3 *db, oracle_ring *ring, int64_t activation, int64_t height,
                     const uint8_t tip[32], int64_t *missing) {
    if (missing) *missing = -1;
    if (!st || !db) return 0;
    // Read-only steps first: a block that is gone or not whole stops the rebuild before
    // anything is wiped, so no state is folded without it.
    int64_t gone = idx_db_rawblock_missing(db, INT64_MIN, height);
    if (gone == -2) return 0;
    if (gone >= 0 && missing) *missing = gone;
    if (!idx_rawblocks_whole(db, height)) return 0;
    // Each step below commits on its own: the swap of an unwalkable table for an empty one
    // (after it the rows no longer match their check, so the next command rebuilds), the
    // rebuild with its check, and the reclaiming of the abandoned pages (pages on no table
    // are not damage to the file check, which reclaims them too).
    int made = idx_db_proj_make_writable(db);
    if (!made) return 0;
    if (!idx_sync_rollback(st, db, ring, activation, height, tip, 1)) return 0;
    if (made == 2) idx_db_reclaim_unused(db);
    return 1;
}
