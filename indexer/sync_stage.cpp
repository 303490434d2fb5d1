// The staged fold: the blocks the serve loop staged from its peers, folded on our tip, and a
// staged branch weighed against ours.
#include "indexer/sync_run.h"

#include <cinttypes>
#include <cstdlib>

#include "indexer/p2p_wire.h"
#include "indexer/pow.h"

namespace sync_detail {

namespace {

struct Staged {
    uint8_t hash[32];
    uint8_t *raw;
    size_t len;
};

// Folds the staged blocks that follow our tip, a bounded number a run; 0 when a commit
// failed (the block stays staged, and the run stops).
int fold_on_tip(Run &r, int *folded_any) {
    int64_t folded = 0;
    char msg[160];
    for (int i = 0; i < kStagedFoldMax && !idx_sync_stop.load(); i++) {
        uint8_t h[32];
        uint8_t *raw = nullptr;
        size_t len = 0;
        if (!serve_store_stage_next(r.ss, r.tip_hash, h, &raw, &len)) break;
        int64_t at = r.tip + 1;
        int c = extend(r, raw, len, msg);
        if (r.batch_failed) {
            free(raw);
            return 0;
        }
        if (c) {
            folded++;
        } else {
            r.say("staged block for height %" PRId64 " invalid: %s \xE2\x80\x94 dropping\n", at, msg);
        }
        serve_store_stage_del(r.ss, h);
        free(raw);
    }
    if (folded) {
        r.say("folded %" PRId64 " staged block(s) off the mesh line \xE2\x80\x94 height %" PRId64 "\n", folded,
              r.tip);
        r.rep->staged += folded;
        *folded_any = 1;
    }
    return 1;
}

// A staged branch: the highest of our recent blocks that has a staged child, and the staged
// blocks from there in order. The fork's height, or -1 when there is none.
int64_t find_branch(Run &r, uint8_t (&fork_hash)[32], Staged (&blocks)[kStagedBranchMax], int *n) {
    int64_t low = r.tip - kStagedForkDepth;
    if (low < r.coin->checkpoint_height) low = r.coin->checkpoint_height;
    int64_t fork = -1;
    for (int64_t f = r.tip - 1; f >= low && fork < 0; f--) {
        r.hash_at(f, fork_hash);
        uint8_t ours_next[32];
        int have_next = idx_db_block_get(r.db, f + 1, ours_next) == 1;
        for (int tries = 0; tries < kStagedBranchMax; tries++) {
            Staged s{};
            if (!serve_store_stage_next(r.ss, fork_hash, s.hash, &s.raw, &s.len)) break;
            if (have_next && !memcmp(s.hash, ours_next, 32)) {
                // A staged copy of a block we already have is no branch.
                serve_store_stage_del(r.ss, s.hash);
                free(s.raw);
                continue;
            }
            blocks[(*n)++] = s;
            fork = f;
            break;
        }
    }
    if (fork < 0) return -1;
    while (*n < kStagedBranchMax) {
        Staged s{};
        if (!serve_store_stage_next(r.ss, blocks[*n - 1].hash, s.hash, &s.raw, &s.len)) break;
        blocks[(*n)++] = s;
    }
    return fork;
}

// Whether the staged branch outweighs our blocks above the fork; `msg` says why a block of
// it was refused.
bool branch_heavier(Run &r, int64_t fork, const uint8_t (&fork_hash)[32], const Staged *blocks, int n,
                    char *msg) {
    uint8_t ours[32];
    int64_t bad = 0;
    int have_work = idx_chain_work(r.db, fork, r.tip, ours, &bad);
    idx_branch b;
    branch_seed(&b, r.coin, r.db, fork, fork_hash);
    msg[0] = 0;
    int taken = 1;
    for (int i = 0; i < n && have_work; i++) {
        uint8_t *p = (uint8_t *)malloc(blocks[i].len + 1);
        if (!p) {
            taken = 0;
            break;
        }
        p[0] = 0x01;
        memcpy(p + 1, blocks[i].raw, blocks[i].len);
        int got = branch_weigh(&b, r.coin, p, blocks[i].len + 1, msg);
        free(p);
        if (got != 1) {
            taken = 0;
            break;
        }
    }
    return have_work && taken && idx_pow_work_cmp(b.work, ours) > 0;
}

// Takes a heavier staged branch: back to the fork, then its blocks in order. 0 when the
// run ended (a failed rollback or commit).
int take_branch(Run &r, int64_t fork, const Staged *blocks, int n, int *folded_any) {
    r.say("reorg (mesh stage): branch at height %" PRId64 " outweighs our tip %" PRId64
          " \xE2\x80\x94 rolling back\n", fork, r.tip);
    if (!rollback_to(r, fork)) {
        r.end(SYNC_ROLLBACK_FAILED, "rollback replay failed \xE2\x80\x94 aborting sync");
        return 0;
    }
    *folded_any = 1;
    for (int i = 0; i < n; i++) {
        int64_t at = r.tip + 1;
        char m[128];
        int c = extend(r, blocks[i].raw, blocks[i].len, m);
        if (r.batch_failed) break;  // its commit failed: it stays staged, and the run stops
        serve_store_stage_del(r.ss, blocks[i].hash);
        if (!c) {
            r.say("staged branch block for %" PRId64 " refused: %s\n", at, m);
            break;
        }
    }
    if (r.batch_failed) return 0;
    r.project();
    return 1;
}

}  // namespace

// The staged fold: the blocks that follow our tip, then a staged branch, taken when it is
// heavier and dropped otherwise.
int fold_staged(Run &r, int *folded_any) {
    if (!fold_on_tip(r, folded_any)) return 0;
    if (idx_sync_stop.load() || serve_store_stage_pending(r.ss) <= 0) return 1;
    uint8_t fork_hash[32];
    Staged blocks[kStagedBranchMax];
    int n = 0;
    int64_t fork = find_branch(r, fork_hash, blocks, &n);
    if (fork < 0) return 1;
    char msg[160];
    int ok = 1;
    if (branch_heavier(r, fork, fork_hash, blocks, n, msg)) {
        ok = take_branch(r, fork, blocks, n, folded_any);
    } else {
        r.say("staged branch at %" PRId64 " not heavier than tip %" PRId64 " \xE2\x80\x94 dropping %d row(s)%s%s\n",
              fork, r.tip, n, msg[0] ? ": " : "", msg[0] ? msg : "");
        for (int i = 0; i < n; i++) serve_store_stage_del(r.ss, blocks[i].hash);
    }
    for (int i = 0; i < n; i++) free(blocks[i].raw);
    return ok;
}

}  // namespace sync_detail
