// Placeholder op handlers until the real ones land; weak so that they give way.
#include "statemachine/sm.h"

// The linker picks an ordinary definition of the same function over a weak one; without one, the
// weak body is linked and the call still resolves.
#define SM_WEAK __attribute__((weak))

SM_WEAK void sm_op_renew_name(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_claim(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_renew(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_transfer_name(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_transfer(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_release(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_release_name(sm_state *, sm_ctx *, const sm_carrier *) {}
// This handler and the five after it have full definitions in sm_market.cpp. The parameter types
// must stay identical there and here, because C++ links overloads by signature and a mismatch
// would leave the empty body in use.
SM_WEAK void sm_op_sell(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_reserve(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_settle(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_sell_to(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_pay(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_op_trade(sm_state *, sm_ctx *, const sm_carrier *) {}
SM_WEAK void sm_waterfill(sm_state *, int64_t, int64_t, int64_t, sm_row **, int32_t) {}
// Unlike the others this one does real work: it looks the name up before appending, so a repeated
// name overwrites its entry.
SM_WEAK void set_scratch(sm_state *st, const char *name, int64_t height, int32_t tx_index,
                         const uint8_t claimant[20]) {
    sm_scratch *s = sm_scratch_find(st, name);
    if (!s) s = sm_scratch_append(st, name);
    s->height = height;
    s->tx_index = tx_index;
    for (int i = 0; i < 20; i++) s->claimant[i] = claimant[i];
}
