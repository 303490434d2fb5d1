// Rebuilding the name state from the raw blocks.
#include "indexer/proj_repair.h"

#include <cstdio>
#include <cstring>

#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "indexer/connect.h"

int idx_proj_rebuild(sm_state **st, sqlite3 *db, oracle_ring *ring, int64_t activation, int64_t height,
                     const uint8_t tip[32], int64_t *missing, int flags, const char *say) {
    if (missing) *missing = -1;
    if (!st || !db) return 0;
    // Read-only steps first: a block that is gone or not whole stops the rebuild before
    // anything is wiped, so no state is folded without it.
    int64_t gone = idx_db_rawblock_missing(db, INT64_MIN, height);
    if (gone == -2) return 0;
    if (gone >= 0 && missing) *missing = gone;
    if (!idx_rawblocks_whole(db, height)) return 0;
    if (say) fprintf(stderr, "%s\n", say);
    // Each step below commits on its own: the swap of an unwalkable table for an empty one
    // (after it the rows no longer match their check, so the next command rebuilds), the
    // rebuild with its check (and the history, when asked), and the reclaiming of the
    // abandoned pages (pages on no table are not damage to the file check, which reclaims
    // them too).
    const bool in_tx = (flags & IDX_REBUILD_IN_TX) != 0;
    int made = in_tx ? 1 : idx_db_proj_make_writable(db);
    if (!made) return 0;
    const bool own = !in_tx && sqlite3_get_autocommit(db);
    if (own && !idx_db_begin_mend(db, "names")) return 0;
    const uint64_t faults = idx_db_fault_count();
    bool ok = true;
    if (flags & IDX_REBUILD_HISTORY) {
        // The wiped history and its rebuild commit together or not at all.
        idx_db_epochs_wipe(db);
        idx_db_epochs_mark(db, 0);
        ok = idx_db_fault_count() == faults;
    }
    ok = ok && idx_sync_rollback(st, db, ring, activation, height, tip, 1);
    if (own) {
        if (ok && idx_db_exec1(db, "COMMIT") != SQLITE_DONE) ok = idx_db_write_failed(db, "names") + 1;
        // A commit that failed may leave the transaction open.
        if (!ok && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (!ok) return 0;
    if (made == 2) idx_db_reclaim_unused(db);
    return 1;
}

int idx_raw_fold_matches(sqlite3 *db, int64_t activation, int64_t subsidy) {
    if (!db) return -1;
    int64_t height = idx_db_projected_height(db);
    if (height == -2) return -1;
    char want[IDX_PROJ_CHECK_SIZE + 8] = "";
    int c = meta_get(db, "proj_check", want, sizeof want);
    if (c < 0) return -1;
    sm_state *s = sm_new(activation);
    oracle_ring *ring = oracle_new();
    int out = -1;
    if (s && ring) out = 1;
    if (out == 1 && c == 0) {
        // Never written: it stands for the empty state, at the top stored row. Written
        // without a check (a version before the check): nothing to compare with.
        if (height >= 0) {
            out = 0;
        } else {
            idx_proj_check_of_state(s, want);
            idx_stmt top(db, "SELECT MAX(height) FROM blocks");
            if (!top || top.step() != SQLITE_ROW) out = idx_db_failed(db, "blocks");
            else height = top.col_type(0) == SQLITE_NULL ? -1 : top.col_i64(0);
        }
    }
    if (out == 1 && height >= 0) {
        oracle_set_subsidy(ring, subsidy);
        if (idx_db_oracle_warm(db, ring) < 0) out = -1;
    }
    if (out == 1 && height >= 0) {
        oracle_rollback(ring, height + 1);
        // Folded as a rebuild folds them, writing nothing.
        idx_connect_ctx ctx;
        idx_connect_init(&ctx, s, db, ring, nullptr);
        ctx.keep_rows = 1;
        const uint64_t faults = idx_db_fault_count();
        if (idx_db_rawblock_iter(db, height, rollback_replay_cb, &ctx) < 0)
            out = idx_db_fault_count() != faults ? -1 : 0;  // a block not whole: no vouching
        s = ctx.state;
    }
    if (out == 1) {
        char got[IDX_PROJ_CHECK_SIZE];
        idx_proj_check_of_state(s, got);
        out = strcmp(got, want) == 0 ? 1 : 0;
    }
    if (s) sm_free(s);
    oracle_free(ring);
    return out;
}
