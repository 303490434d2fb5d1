// Transfers and releases, one name or the signer's names (all, or by anchored bitmap).
// Only OWNED rows move; a listed, offered or reserved name stays with its seller.
#include "statemachine/sm.h"
#include "statemachine/sm_ops_util.h"

#include <cstring>
#include <vector>

// A transferred name always goes to a pay-to-public-key-hash owner of the destination.
static void give(sm_row *r, const uint8_t dest[20]) {
    memcpy(r->owner, dest, 20);
    r->owner_type = 0;
}

void sm_op_transfer_name(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    sm_row *r = sm_find_name(st, c->name);
    if (!r || r->st != SM_OWNED || memcmp(r->owner, ctx->signer, 20) != 0) return;
    give(r, c->hash160);
    sm_bump_mutation(st, ctx->signer, ctx->height);
    sm_bump_mutation(st, c->hash160, ctx->height);
}

void sm_op_transfer(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (c->has_anchor && !sm_anchor_ok(st, ctx, c->anchor)) return;
    std::vector<sm_row *> held;
    if (sm_collect_held(st, ctx->signer, held) == 0) return;
    int moved = 0;
    for (size_t i = 0; i < held.size(); i++) {
        if (held[i]->st != SM_OWNED) continue;
        if (c->has_anchor && !c->bitmap.bit(i)) continue;
        give(held[i], c->hash160);
        moved++;
    }
    if (moved == 0) return;
    sm_bump_mutation(st, ctx->signer, ctx->height);
    sm_bump_mutation(st, c->hash160, ctx->height);
}

void sm_op_release_name(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    sm_row *r = sm_find_name(st, c->name);
    if (!r || r->st != SM_OWNED || memcmp(r->owner, ctx->signer, 20) != 0) return;
    sm_remove_name(st, r);
    st->ev[SM_EV_RELEASE_NAME]++;
    sm_bump_mutation(st, ctx->signer, ctx->height);
}

void sm_op_release(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    // A decoded release always carries an anchor.
    if (!sm_anchor_ok(st, ctx, c->anchor)) return;
    std::vector<sm_row *> held;
    sm_collect_held(st, ctx->signer, held);

    struct name_buf {
        char s[SM_NAME_MAX + 1];
    };
    std::vector<name_buf> gone;
    for (size_t i = 0; i < held.size(); i++) {
        if (held[i]->st != SM_OWNED || !c->bitmap.bit(i)) continue;
        name_buf nb;
        memcpy(nb.s, held[i]->name, sizeof nb.s);
        nb.s[SM_NAME_MAX] = 0;
        gone.push_back(nb);
    }
    if (gone.empty()) return;
    // Removal moves rows between slots, so each name is looked up afresh.
    for (const name_buf &nb : gone) {
        sm_row *r = sm_find_name(st, nb.s);
        if (!r) continue;
        sm_remove_name(st, r);
        st->ev[SM_EV_RELEASE_NAME]++;
    }
    sm_bump_mutation(st, ctx->signer, ctx->height);
}
