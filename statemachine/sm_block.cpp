// Block entry, pre-block pass and transaction dispatch.
#include "statemachine/sm.h"
#include "statemachine/sm_index.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Back to the seller as a plain OWNED row. Deposits already paid stay where they went.
static void revert(sm_row *r) {
    memcpy(r->owner, r->seller, 20);
    r->owner_type = r->seller_type;
    r->st = SM_OWNED;
    r->price = 0;
    r->offer_expiry = 0;
    memset(r->seller, 0, 20);
    r->seller_type = 0;
    memset(r->buyer, 0, 20);
    r->burn_leg = 0;
    r->pay_leg = 0;
    r->reserve_expiry = 0;
}

// Only rows whose earliest expiry has come are looked at: a row whose lease, listing,
// offer and reservation all end after t is left alone by every rule below, so visiting
// just the due rows gives the same state as walking the whole table. The rules for one
// row do not depend on any other row, and mutation heights only ever rise, so the order
// of the visits does not matter either.
void sm_preblock(sm_state *st, int64_t height, int64_t t) {
    sm_sync_rows(st, 1);
    sm_index *x = st->ix;
    while (!x->by_wake.empty() && x->by_wake.begin()->first <= t) {
        uint32_t id = x->by_wake.begin()->second;
        int32_t slot = x->id_slot[id];
        if (slot < 0) {  // cannot happen: removal unfiles the row
            x->by_wake.erase(x->by_wake.begin());
            continue;
        }
        sm_row *r = &st->rows[slot];
        if (r->st == SM_RESERVED && r->reserve_expiry <= t) {
            if (r->reserve_expiry >= r->offer_expiry) {
                revert(r);
            } else {
                r->st = SM_LISTED;
                memset(r->buyer, 0, 20);
                r->burn_leg = 0;
                r->pay_leg = 0;
                r->reserve_expiry = 0;
            }
        }
        if ((r->st == SM_LISTED || r->st == SM_OFFERED) && r->offer_expiry <= t) revert(r);
        if (r->lease_expiry <= t) {
            sm_bump_mutation(st, r->owner, height);
            sm_remove_name(st, r);
            st->ev[SM_EV_LAPSE]++;
        } else {
            sm_row_reindex(st, r);  // now due after t
        }
    }
    sm_commits_expire(st, t);
}

void sm_begin_block(sm_state *st, int64_t height, int64_t time, int64_t rate) {
    sm_preblock(st, height, time);
    st->height = height;
    st->time = time;
    st->rate = rate;
    sm_scratch_clear(st);
}

int sm_consume_output(sm_ctx *ctx, const uint8_t hash160[20], uint8_t type, uint64_t value) {
    const sm_tx *tx = ctx->tx;
    int best = -1;
    for (int32_t i = 0; i < tx->n_payees; i++) {
        if (ctx->consumed[i]) continue;
        const sm_payee *p = &tx->payees[i];
        uint64_t v = p->value < 0 ? 0 : (uint64_t)p->value;  // no output pays less than 0
        if (v != value || p->type != type || memcmp(p->hash160, hash160, 20) != 0) continue;
        if (best < 0 || (uint32_t)p->out_index < (uint32_t)tx->payees[best].out_index) best = i;
    }
    if (best < 0) return 0;
    ctx->consumed[best] = 1;
    return 1;
}

typedef void (*sm_handler)(sm_state *, sm_ctx *, const sm_carrier *);

static sm_handler handler_for(uint8_t op) {
    switch (op) {
    case SM_OP_RENEWNAME: return sm_op_renew_name;
    case SM_OP_TRANSFERNAME: return sm_op_transfer_name;
    case SM_OP_CLAIM: return sm_op_claim;
    case SM_OP_RENEW: return sm_op_renew;
    case SM_OP_TRANSFER: return sm_op_transfer;
    case SM_OP_SELL: return sm_op_sell;
    case SM_OP_RESERVE: return sm_op_reserve;
    case SM_OP_SETTLE: return sm_op_settle;
    case SM_OP_RELEASE: return sm_op_release;
    case SM_OP_RELEASENAME: return sm_op_release_name;
    case SM_OP_SELLTO: return sm_op_sell_to;
    case SM_OP_PAY: return sm_op_pay;
    default: return nullptr;
    }
}

// Rows a handler changed are re-read into the indexes: the rows it reached through the
// lookups, and, for the set ops, whatever left the signer's holdings.
static void after_handler(sm_state *st, const sm_ctx *ctx, const sm_carrier *c) {
    if (c->op == SM_OP_TRANSFER || c->op == SM_OP_RELEASE) sm_touch_holder(st, ctx->signer);
    sm_sync_rows(st, 1);
}

void sm_apply_tx(sm_state *st, const sm_tx *tx) {
    sm_ctx ctx;
    ctx.tx = tx;
    ctx.height = st->height;
    ctx.time = st->time;
    ctx.rate = st->rate;
    ctx.tx_index = tx->tx_index;
    if (tx->n_payees <= SM_TX_INLINE_PAYEES) {
        ctx.consumed = ctx.consumed_small;
    } else {
        ctx.consumed_big.reset(new (std::nothrow) uint8_t[(size_t)tx->n_payees]());
        if (!ctx.consumed_big) abort();
        ctx.consumed = ctx.consumed_big.get();
    }
    if (tx->n_inputs > 0 && tx->attributed[0]) {
        memcpy(ctx.signer, tx->inputs[0].signer, 20);
        ctx.signer_type = tx->inputs[0].type;
        ctx.has_signer = 1;
    }
    sm_sync_rows(st, 1);
    for (int32_t k = 0; k < tx->n_carriers; k++) {
        const sm_carrier *c = &tx->carriers[k];
        if (c->ignore) continue;
        if (st->height < st->activation) continue;
        ctx.burn = c->burn;
        ctx.out_index = c->out_index;
        if (c->op == SM_OP_TRADE) {
            sm_op_trade(st, &ctx, c);
            sm_sync_rows(st, 1);
            continue;
        }
        if (c->op == SM_OP_AS) {
            if (c->as_index < tx->n_inputs && tx->attributed[c->as_index]) {
                memcpy(ctx.signer, tx->inputs[c->as_index].signer, 20);
                ctx.signer_type = tx->inputs[c->as_index].type;
                ctx.has_signer = 1;
            } else {
                memset(ctx.signer, 0, 20);
                ctx.signer_type = 0;
                ctx.has_signer = 0;
                st->ev[SM_EV_AS_DROP]++;
            }
            continue;
        }
        if (!ctx.has_signer) continue;
        if (c->op == SM_OP_COMMIT) {
            sm_commit_add(st, c->commitment, st->height, tx->tx_index, st->time);
            continue;
        }
        sm_handler h = handler_for(c->op);
        if (!h) continue;
        h(st, &ctx, c);
        after_handler(st, &ctx, c);
    }
}
