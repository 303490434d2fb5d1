// Claims and leases: claim with same-block displacement, the water-fill of lease days,
// renew of one name and renew of the signer's names.
#include "ground/sm_hash.h"
#include "statemachine/sm.h"
#include "statemachine/sm_ops_util.h"

#include <algorithm>
#include <cstring>
#include <vector>

void set_scratch(sm_state *st, const char *name, int64_t height, int32_t tx_index,
                 const uint8_t claimant[20]) {
    sm_scratch *s = sm_scratch_find(st, name);
    if (!s) s = sm_scratch_append(st, name);
    s->height = height;
    s->tx_index = tx_index;
    memcpy(s->claimant, claimant, 20);
}

void sm_waterfill(sm_state *st, int64_t now, int64_t rate, int64_t burn, sm_row **rows,
                  int32_t n) {
    if (n <= 0) return;
    std::stable_sort(rows, rows + n,
                     [](const sm_row *a, const sm_row *b) { return strcmp(a->name, b->name) < 0; });

    std::vector<int64_t> cap((size_t)n), got((size_t)n, 0);
    int64_t total = 0;
    for (int32_t i = 0; i < n; i++) {
        cap[i] = sm_lease_headroom(rows[i]->lease_expiry, now);
        total += cap[i];
    }

    // days = burn * 28 days / rate, in 128 bits: a large burn at rate 1 passes 2^64 days.
    uint64_t paid = burn < 0 ? 0 : (uint64_t)burn;
    unsigned __int128 per_day = (unsigned __int128)(uint64_t)(rate < 1 ? 1 : rate) * SM_DAY;
    unsigned __int128 days128 = (unsigned __int128)paid * SM_QUANTUM / per_day;

    if (days128 >= (unsigned __int128)total) {
        for (int32_t i = 0; i < n; i++) got[i] = cap[i];
        if (total > 0 && days128 > (unsigned __int128)total)
            st->ev[SM_EV_WATERFILL_FORFEIT]++;
    } else {
        int64_t days = (int64_t)days128;  // below total, so it fits
        // Rounds of equal shares; each round fills at least the rows with the smallest
        // need, and needs take at most 366 values, so the rounds are few.
        for (;;) {
            int64_t k = 0;
            for (int32_t i = 0; i < n; i++)
                if (got[i] < cap[i]) k++;
            if (k == 0 || days == 0) break;
            int64_t share = days / k;
            if (share == 0) break;
            for (int32_t i = 0; i < n; i++) {
                if (got[i] >= cap[i]) continue;
                int64_t take = std::min(cap[i] - got[i], share);
                got[i] += take;
                days -= take;
            }
        }
        for (int32_t i = 0; i < n && days > 0; i++) {
            if (got[i] >= cap[i]) continue;
            got[i]++;
            days--;
        }
    }

    for (int32_t i = 0; i < n; i++) {
        rows[i]->lease_expiry += got[i] * SM_DAY;
        if (cap[i] > 0 && got[i] == cap[i]) st->ev[SM_EV_WATERFILL_CAP]++;
    }
}

void sm_op_claim(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (!sm_name_valid(c->name, c->name_len)) return;

    uint8_t pre[32 + SM_NAME_MAX + 20];
    memcpy(pre, c->salt, 32);
    memcpy(pre + 32, c->name, c->name_len);
    memcpy(pre + 32 + c->name_len, ctx->signer, 20);
    uint8_t hash[32];
    sha256(pre, 32 + (size_t)c->name_len + 20, hash);

    // A commitment never serves a claim in its own block; it is not consumed.
    const sm_commit *best = sm_commit_best(st, hash, ctx->height);
    if (!best) return;
    const int64_t com_height = best->height;
    const int32_t com_index = best->tx_index;

    const uint64_t paid = sm_burn_paid(ctx);
    if (!sm_lease_covers_day((int64_t)paid, ctx->rate)) return;

    sm_row *r = sm_find_name(st, c->name);
    if (!r) {
        r = sm_add_name(st, c->name, c->name_len);
        memcpy(r->owner, ctx->signer, 20);
        r->owner_type = ctx->signer_type;
        r->st = SM_OWNED;
        r->lease_expiry = ctx->time;
        sm_waterfill(st, ctx->time, ctx->rate, (int64_t)paid, &r, 1);
        sm_bump_mutation(st, ctx->signer, ctx->height);
        set_scratch(st, c->name, com_height, com_index, ctx->signer);
        st->ev[SM_EV_CLAIM_MINT]++;
        return;
    }

    // An existing row yields only to an earlier commitment claimed in this same block,
    // and only while the claimant of this block still holds it as a plain owner.
    const sm_scratch *s = sm_scratch_find(st, c->name);
    if (!s) return;
    if (r->st != SM_OWNED || memcmp(r->owner, s->claimant, 20) != 0) return;
    bool earlier = com_height < s->height ||
                   (com_height == s->height && (uint32_t)com_index < (uint32_t)s->tx_index);
    if (!earlier) return;

    memcpy(r->owner, ctx->signer, 20);
    r->owner_type = ctx->signer_type;
    r->lease_expiry = ctx->time;
    sm_waterfill(st, ctx->time, ctx->rate, (int64_t)paid, &r, 1);
    sm_bump_mutation(st, ctx->signer, ctx->height);
    set_scratch(st, c->name, com_height, com_index, ctx->signer);
    st->ev[SM_EV_CLAIM_DISPLACE]++;
}

void sm_op_renew_name(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    sm_row *r = sm_find_name(st, c->name);
    if (!r || memcmp(sm_holder(r), ctx->signer, 20) != 0) return;
    sm_waterfill(st, ctx->time, ctx->rate, (int64_t)sm_burn_paid(ctx), &r, 1);
}

void sm_op_renew(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (c->has_anchor && !sm_anchor_ok(st, ctx, c->anchor)) return;
    std::vector<sm_row *> held;
    sm_collect_held(st, ctx->signer, held);

    // A bitmap picks positions in the signer's names sorted by name; no bitmap means all.
    std::vector<sm_row *> pick;
    if (c->has_anchor && c->bitmap.len > 0) {
        for (size_t i = 0; i < held.size(); i++)
            if (c->bitmap.bit(i)) pick.push_back(held[i]);
    } else {
        pick.swap(held);
    }
    if (pick.empty()) return;
    sm_waterfill(st, ctx->time, ctx->rate, (int64_t)sm_burn_paid(ctx), pick.data(),
                 (int32_t)pick.size());
}
