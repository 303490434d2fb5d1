// Market actions: listings, directed offers, reservations with their two deposit legs,
// settlement, payment of an offer and the two-party trade. Payments are outputs of the
// same transaction, taken by the payee rule (sm_consume_output).
#include "statemachine/sm.h"
#include "statemachine/sm_ops_util.h"

#include <cstring>

// Puts a row back to plain ownership without touching its owner or lease. All sale fields are
// zeroed because sm_row_record serialises them: leftovers would make otherwise equal owned rows
// commit differently.
static void clear_market(sm_row *r) {
    r->st = SM_OWNED;
    memset(r->seller, 0, 20);
    r->seller_type = 0;
    r->price = 0;
    r->offer_expiry = 0;
    memset(r->buyer, 0, 20);
    r->burn_leg = 0;
    r->pay_leg = 0;
    r->reserve_expiry = 0;
}

// Settle and pay: the signer becomes the owner with its own address type.
static void hand_over(sm_state *st, sm_ctx *ctx, sm_row *r) {
    uint8_t seller[20];
    // Copied first, because clear_market zeroes r->seller and the seller's mutation height is
    // still to be bumped.
    memcpy(seller, r->seller, 20);
    memcpy(r->owner, ctx->signer, 20);
    r->owner_type = ctx->signer_type;
    clear_market(r);
    // Both holders' sets of names changed, so set operations of either one with an anchor below
    // this height now fail sm_anchor_ok.
    sm_bump_mutation(st, ctx->signer, ctx->height);
    sm_bump_mutation(st, seller, ctx->height);
}

// Lists an owned name for anyone to reserve. As in the other handlers here, a failed check returns
// before the row or an event counter changes.
void sm_op_sell(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (!sm_name_valid(c->name, c->name_len) || !sm_listing_price_ok(c->price)) return;
    sm_row *r = sm_find_name(st, c->name);
    if (!r || r->st != SM_OWNED || memcmp(r->owner, ctx->signer, 20) != 0) return;
    // A window field of 0 gives 18000 seconds, while 17999 is refused and comes back as 0.
    const int64_t w = sm_list_window(c->window);
    if (w == 0 || !sm_listing_fits(r->lease_expiry, ctx->time, w)) return;
    r->st = SM_LISTED;
    memcpy(r->seller, ctx->signer, 20);
    r->seller_type = ctx->signer_type;
    // A price above INT64_MAX is held as a negative number; sm_op_reserve and sm_op_settle cast it
    // back to unsigned and get the same value.
    r->price = (int64_t)c->price;
    r->offer_expiry = ctx->time + w;
    memset(r->buyer, 0, 20);
    r->burn_leg = 0;
    r->pay_leg = 0;
    r->reserve_expiry = 0;
    st->ev[SM_EV_SELL_OK]++;
}

// Offers the name to one buyer, fixed here from the carrier's hash160. SM_PRICE_FLOOR does not
// apply: any price but 0 is accepted, and no deposit legs are involved.
void sm_op_sell_to(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (!sm_name_valid(c->name, c->name_len) || c->price == 0) return;
    sm_row *r = sm_find_name(st, c->name);
    if (!r || r->st != SM_OWNED || memcmp(r->owner, ctx->signer, 20) != 0) return;
    if (!sm_offer_fits(r->lease_expiry, ctx->time)) return;
    r->st = SM_OFFERED;
    memcpy(r->seller, ctx->signer, 20);
    r->seller_type = ctx->signer_type;
    memcpy(r->buyer, c->hash160, 20);
    r->price = (int64_t)c->price;
    // sm_offer_fits left at least 14400 seconds of lease, so this 7200-second offer ends at least
    // 7200 seconds before the lease does.
    r->offer_expiry = ctx->time + SM_OFFER_WINDOW;
    r->burn_leg = 0;
    r->pay_leg = 0;
    r->reserve_expiry = 0;
    st->ev[SM_EV_SELLTO_OK]++;
}

void sm_op_reserve(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (!sm_name_valid(c->name, c->name_len)) return;
    sm_row *r = sm_find_name(st, c->name);
    if (!r || r->st != SM_LISTED) return;
    // Both legs are this size: at a price of 1000 the signer must burn at least 5 and also pay 5
    // to the seller.
    const uint64_t d = sm_deposit((uint64_t)r->price);
    if (sm_burn_paid(ctx) < d) return;
    // Comes after the other checks, since it takes an output of the transaction.
    if (!sm_consume_output(ctx, r->seller, r->seller_type, d)) return;
    r->st = SM_RESERVED;
    memcpy(r->buyer, ctx->signer, 20);
    // Only the required amount is recorded, even if more was burned; sm_op_settle subtracts these
    // stored legs from the price.
    r->burn_leg = d;
    r->pay_leg = d;
    int clamped = 0;
    // With time 1000000 and a listing ending at 1010000, the full 18000 seconds do not fit, so the
    // reservation ends at 1010000 and counts as clamped.
    r->reserve_expiry = sm_reserve_end(ctx->time, r->offer_expiry, &clamped);
    if (clamped) st->ev[SM_EV_RESERVE_CLAMP]++;
    st->ev[SM_EV_RESERVE_WIN]++;
}

void sm_op_settle(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (!sm_name_valid(c->name, c->name_len)) return;
    sm_row *r = sm_find_name(st, c->name);
    if (!r || r->st != SM_RESERVED || memcmp(r->buyer, ctx->signer, 20) != 0) return;
    // The end is exclusive: a settle at exactly reserve_expiry is too late.
    if (!(ctx->time < r->reserve_expiry)) return;
    // The carrier's burn plays no part; the rest of the price goes to the seller.
    uint64_t rest = 0;
    // For a price of 1000 with legs of 5 and 5, 990 is left to pay.
    if (!sm_settle_rest((uint64_t)r->price, r->burn_leg, r->pay_leg, &rest)) return;
    if (!sm_consume_output(ctx, r->seller, r->seller_type, rest)) return;
    hand_over(st, ctx, r);
    st->ev[SM_EV_SETTLE_OK]++;
}

void sm_op_pay(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    if (!sm_name_valid(c->name, c->name_len)) return;
    sm_row *r = sm_find_name(st, c->name);
    if (!r || r->st != SM_OFFERED || memcmp(r->buyer, ctx->signer, 20) != 0) return;
    if (!(ctx->time < r->offer_expiry)) return;
    // The whole price is due at once. The seller fields must be read here, before hand_over clears
    // them.
    if (!sm_consume_output(ctx, r->seller, r->seller_type, (uint64_t)r->price)) return;
    hand_over(st, ctx, r);
    st->ev[SM_EV_PAY_OK]++;
}

// Swaps the owners of two names. The parties are the signers of the two inputs the carrier points
// to, not ctx->signer, and each must own the name it gives.
void sm_op_trade(sm_state *st, sm_ctx *ctx, const sm_carrier *c) {
    const sm_tx *tx = ctx->tx;
    const int32_t a = c->trade_a, b = c->trade_b;
    // The bounds are checked before either index is used on the arrays below.
    if (a >= tx->n_inputs || b >= tx->n_inputs || a == b) return;
    if (!tx->attributed[a] || !tx->attributed[b]) return;
    if (!sm_name_valid(c->name, c->name_len) || !sm_name_valid(c->name2, c->name2_len)) return;
    if (strcmp(c->name, c->name2) == 0) return;
    const sm_input ia = tx->inputs[a], ib = tx->inputs[b];
    sm_row *r1 = sm_find_name(st, c->name);
    if (!r1 || r1->st != SM_OWNED || memcmp(r1->owner, ia.signer, 20) != 0) return;
    sm_row *r2 = sm_find_name(st, c->name2);
    if (!r2 || r2->st != SM_OWNED || memcmp(r2->owner, ib.signer, 20) != 0) return;
    // Nothing is written until both rows have passed, so a trade happens whole or not at all. The
    // new owners come from the inputs, so overwriting r1's owner loses nothing that r2 needs. Each
    // lease stays with its name.
    memcpy(r1->owner, ib.signer, 20);
    r1->owner_type = ib.type;
    memcpy(r2->owner, ia.signer, 20);
    r2->owner_type = ia.type;
    sm_bump_mutation(st, ia.signer, ctx->height);
    sm_bump_mutation(st, ib.signer, ctx->height);
    st->ev[SM_EV_TRADE_OK]++;
}
