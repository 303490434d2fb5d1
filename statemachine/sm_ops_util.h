// Small rules shared by the op handlers (claims, transfers, market).
#pragma once
#include "statemachine/sm.h"

#include <cstdint>

// The carrier's output value as an amount paid. No valid block carries a negative output
// value, but nothing upstream refuses one on the test networks; read as unsigned it would
// become a huge burn, so it counts as nothing paid.
inline uint64_t sm_burn_paid(const sm_ctx *ctx) {
    return ctx->burn < 0 ? 0 : (uint64_t)ctx->burn;
}

// Anchor rule of the set ops (renew, transfer and release by bitmap): the anchor is not
// above the block, at most SM_ANCHOR_WINDOW blocks below it, and the signer's set of names
// has not changed since it.
inline int sm_anchor_ok(sm_state *st, const sm_ctx *ctx, uint64_t anchor) {
    int64_t a = (int64_t)anchor;  // 40 significant bits
    if (a > ctx->height) return 0;
    if ((__int128)ctx->height - a > SM_ANCHOR_WINDOW) return 0;
    return sm_last_mutation(st, ctx->signer) <= a;
}
