// Seeded scenario generator and chain recorder: plausible, reproducible histories of
// name actions among sixteen fixture addresses, folded as they are made.
//
// Draw order (fixed; every digest below depends on it, change it only with the pins):
//   block:   mtp of the ring (no draw); time step 300 + x%600; rate 28*((x&3)+1);
//            tx count (x&7)+1.
//   tx:      kind bucket x%86; build_tx (below); damage x%100, then x&3 when damaged.
//   names:   generated name x%400; pick_name: x&3 (only with a non-empty pool), then
//            x % min(count,128) for a pool name or x%400 for a fresh one.
//   salt:    four outputs, each giving 8 bytes little-endian.
//   bitmap:  x&31 for the length class, one output for the length, then one output per byte
//            (its low byte).
//   kind 0:  signer x&15, name, salt.
//   kind 1:  with a non-empty ring x%6 (0 = fresh claim); ring pick x % min(count,32),
//            burn x%15; fresh: name, salt, signer x&15, burn x%50.
//   kind 2:  signer x&15, x%3 (0 = anchored) [anchor x, bitmap], burn x%200,
//            x&7 (0 = two inputs) [input 0 x&15, x&3 (0 = as index (x&7)+2)].
//   kind 3:  signer x&15, destination x&15.
//   kind 4/8: pick_name, price class x%20 then x, window class x&1 then x (kind 4) or
//            buyer x&15 (kind 8).
//   kind 5:  pick_name, signer x&15.   kind 6, 9, 13: pick_name.
//   kind 7:  signer x&15, anchor x, bitmap.
//   kind 10: pick_name twice.   kind 11: pick_name, burn x%200.
//   kind 12: pick_name, x&7 (0 = to itself) then destination x&15.
// A kind whose precondition fails falls back to kind 0 after the draws it already made.
//
// The generator and the invariants keep their own copies of the fold's arithmetic (the
// deposit, the 365-day lease cap, the price floor) on purpose: a check that called the
// rule functions of statemachine/sm_rules.h would agree with any fault in them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "selfcheck/sc_gen.h"
#include "statemachine/sm_commit.h"
#include "statemachine/sm_rate.h"

// Makes reproducible pseudo-random transactions and folds them into an sm_state as it goes,
// because many builders look names up in that state to form plausible actions. sm_generate and
// sm_record_chain both drive gen_run, which opens a block, draws a kind, builds the transaction
// and sometimes damages it; the caller must apply each transaction before asking for the next. A
// ring of past commits supplies claims, and a pool of used names supplies later kinds. After a
// block, sm_generate can have sm_block_fingerprint check and summarise the state.
int cmp_name_s(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }

// The index goes into the first and last byte, and fixtures 3, 7, 11 and 15 get type 1. Pass 0 to
// 15, or owner_idx will not recognise the result.
void gen_fixture(int i, uint8_t h160[20], uint8_t *type) {
    memset(h160, 0, 20);
    h160[0] = (uint8_t)i;
    h160[19] = (uint8_t)i;
    *type = (i % 4 == 3) ? 1 : 0;
}

// The inverse of gen_fixture: returns the index, or -1 when the two outer bytes differ, exceed 15
// or enclose a nonzero byte. A hash of twenty zeros is fixture 0, not an absent owner.
int owner_idx(const uint8_t h160[20]) {
    if (h160[0] != h160[19] || h160[0] > 15) return -1;
    for (int k = 1; k < 19; k++)
        if (h160[k] != 0) return -1;
    return h160[0];
}

static inline uint64_t gx(gen_ctx *g) { return sc_next(&g->rng); }

// Writes n followed by draw % 400 in base 36. Draw 437 becomes 37, whose digits come out lowest
// first as 1 and 1, giving n11 with length 3; the largest value, 399, gives nb3.
void gen_name_of(uint64_t draw, char name[33], uint8_t *len) {
    static const char DIG[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint64_t v = draw % 400;
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = DIG[v % 36];
        v /= 36;
    } while (v);
    // Clears all 33 bytes because sm_gen_digest_tx hashes the whole field, padding included.
    memset(name, 0, 33);
    name[0] = 'n';
    for (int k = 0; k < n; k++) name[1 + k] = tmp[n - 1 - k];
    *len = (uint8_t)(1 + n);
}

static void gen_name(gen_ctx *g, char name[33], uint8_t *len) { gen_name_of(gx(g), name, len); }

// Three draws in four go to the pool when it has entries, limited to the 128 newest; the rest make
// a fresh name. An empty pool skips the deciding draw altogether, so the number of draws depends
// on the pool.
void pick_name(gen_ctx *g, char name[33], uint8_t *len) {
    if (g->pool_count > 0 && (gx(g) & 3) != 0) {
        int m = g->pool_count < 128 ? g->pool_count : 128;
        int back = (int)(gx(g) % (uint64_t)m);
        // pool_head is the next slot to write, so back = 0 means the slot before it. The remainder
        // of a negative number is negative in C++: with head 0 and back 0, -1 + GEN_POOL gives the
        // last slot.
        int at = ((g->pool_head - 1 - back) % GEN_POOL + GEN_POOL) % GEN_POOL;
        memcpy(name, g->pool[at], 33);
        *len = (uint8_t)strlen(name);
        return;
    }
    gen_name(g, name, len);
}

static void pool_add(gen_ctx *g, const char name[33]) {
    memcpy(g->pool[g->pool_head], name, 33);
    g->pool_head = (g->pool_head + 1) % GEN_POOL;
    if (g->pool_count < GEN_POOL) g->pool_count++;
}

static void gen_salt(gen_ctx *g, uint8_t salt[32]) {
    for (int k = 0; k < 4; k++) {
        uint64_t v = gx(g);
        for (int b = 0; b < 8; b++) salt[8 * k + b] = (uint8_t)(v >> (8 * b));
    }
}

// Length class v = x&31: 0 -> 1..max, 1..3 -> 1..200, else 1..3; one output per byte.
static uint16_t gen_bitmap(gen_ctx *g, uint8_t *out, uint32_t max) {
    // out needs room for the larger of max and 200, as the middle class ignores max. max must be
    // above zero for the modulus and at most 65535 for the narrowed return value.
    uint64_t v = gx(g) & 31;
    uint32_t n;
    if (v == 0)
        n = (uint32_t)(gx(g) % max) + 1;
    else if (v <= 3)
        n = (uint32_t)(gx(g) % 200) + 1;
    else
        n = (uint32_t)(gx(g) % 3) + 1;
    for (uint32_t k = 0; k < n; k++) out[k] = (uint8_t)gx(g);
    return (uint16_t)n;
}

// Gives 3 to 1000002 in nineteen cases of twenty and otherwise one of the thousand highest
// uint64_t values. 3 is the lowest price that sm_block_fingerprint accepts for a listed name.
static uint64_t gen_price(gen_ctx *g) {
    if (gx(g) % 20 != 0) return gx(g) % 1000000 + 3;
    return UINT64_MAX - gx(g) % 1000;
}

// Picks a height from the last mutation up to the current block, both included: 5 and 8 give a
// modulus of 4 and anchors 5 to 8. The clamp keeps the modulus from reaching zero.
static int64_t gen_anchor(gen_ctx *g, const uint8_t h160[20]) {
    int64_t lo = sm_last_mutation(g->st, h160);
    if (lo > g->height) lo = g->height;
    return lo + (int64_t)(gx(g) % (uint64_t)(g->height - lo + 1));
}

static void add_signer(sm_tx *tx, int fx) {
    int32_t idx = 0;
    sm_input *in = sm_tx_input(tx, &idx);
    uint8_t type;
    gen_fixture(fx, in->signer, &type);
    in->type = type;
    tx->attributed[idx] = 1;
}

// The caller must have checked that owner_idx is not -1, since the index is used unchecked.
static void add_signer_h(sm_tx *tx, const uint8_t h160[20]) { add_signer(tx, owner_idx(h160)); }

static sm_carrier *add_carrier(sm_tx *tx, int op) {
    sm_carrier *c = sm_tx_carrier(tx);
    c->ignore = 0;
    c->op = (uint8_t)op;
    c->out_index = (int32_t)(tx->n_carriers - 1);
    return c;
}

static void add_payee(sm_tx *tx, const uint8_t h160[20], uint8_t type, int64_t value) {
    sm_payee *p = sm_tx_out(tx);
    memcpy(p->hash160, h160, 20);
    p->type = type;
    p->value = value;
    p->out_index = (int32_t)(15 + tx->n_payees);
}

static void set_name(sm_carrier *c, const char name[33], uint8_t len) {
    memcpy(c->name, name, 33);
    c->name_len = len;
}

// The rate is 28 times 1 to 4, so the division is exact: 84 gives 3, and a drawn count of 10 then
// burns 30.
static int64_t day_units(gen_ctx *g) { return g->rate / 28; }

// Written out, not sm_deposit: see the head of this file.
static uint64_t deposit_of(uint64_t price) { return price < 200 ? 1 : price / 200; }

static bool holder_of(const sm_row *r, const uint8_t **h) {
    *h = sm_holder(r);
    return owner_idx(*h) >= 0;
}

// Draws signer, name and salt and keeps them in the ring so that a later claim can repeat them.
// This is also the fallback for kinds that could not be built.
static void build_commit(gen_ctx *g, int32_t txi, sm_tx *tx) {
    (void)txi;
    int fx = (int)(gx(g) & 15);
    char name[33];
    uint8_t len;
    gen_name(g, name, &len);
    gen_commit &e = g->ring[g->ring_head];
    gen_salt(g, e.salt);
    memcpy(e.name, name, 33);
    e.signer = (uint8_t)fx;
    e.height = g->height;
    g->ring_head = (g->ring_head + 1) % GEN_RING;
    if (g->ring_count < GEN_RING) g->ring_count++;

    add_signer(tx, fx);
    sm_carrier *c = add_carrier(tx, 3);
    uint8_t h[20], t;
    gen_fixture(fx, h, &t);
    // The commitment is SHA-256 over the 32-byte salt, the name without padding and the 20-byte
    // signer hash, in that order.
    sha256_ctx sc;
    sha256_init(&sc);
    sha256_update(&sc, e.salt, 32);
    sha256_update(&sc, (const uint8_t *)name, len);
    sha256_update(&sc, h, 20);
    sha256_final(&sc, c->commitment);
}

// Returns 0 when the kind's precondition failed (nothing was added to tx).
static int build_kind(gen_ctx *g, int kind, sm_tx *tx) {
    char name[33], name2[33];
    uint8_t len = 0, len2 = 0;
    // Kind numbers are not op codes: kinds 1 to 13 emit ops 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 1, 2
    // and 11, with 14 as an extra in kind 2, and build_commit emits 3. The checks that return 0
    // stand before the first signer or carrier is added, so a failed kind leaves tx as it was.
    switch (kind) {
    case 1: {  // claim
        // Five claims in six open one of the 32 newest commits when the ring has entries. The
        // entry stays in the ring, so the same commit may be claimed again.
        if (g->ring_count > 0 && gx(g) % 6 != 0) {
            int m = g->ring_count < 32 ? g->ring_count : 32;
            int back = (int)(gx(g) % (uint64_t)m);
            const gen_commit &e = g->ring[((g->ring_head - 1 - back) % GEN_RING + GEN_RING) % GEN_RING];
            int64_t burn = (int64_t)(gx(g) % 15 + 1) * day_units(g);
            add_signer(tx, e.signer);
            sm_carrier *c = add_carrier(tx, 4);
            memcpy(c->salt, e.salt, 32);
            set_name(c, e.name, (uint8_t)strlen(e.name));
            c->burn = burn;
            pool_add(g, e.name);
        } else {
            gen_name(g, name, &len);
            uint8_t salt[32];
            gen_salt(g, salt);
            int fx = (int)(gx(g) & 15);
            int64_t burn = (int64_t)(gx(g) % 50 + 1) * day_units(g);
            add_signer(tx, fx);
            sm_carrier *c = add_carrier(tx, 4);
            memcpy(c->salt, salt, 32);
            set_name(c, name, len);
            c->burn = burn;
        }
        return 1;
    }
    case 2: {  // renew, sometimes behind an `as`
        int fx = (int)(gx(g) & 15);
        uint8_t h[20], t;
        gen_fixture(fx, h, &t);
        bool anchored = gx(g) % 3 == 0;
        int64_t anchor = 0;
        uint16_t bml = 0;
        if (anchored) {
            anchor = gen_anchor(g, h);
            bml = gen_bitmap(g, g->bitmap, SM_BITMAP_MAX);
        }
        int64_t burn = (int64_t)(gx(g) % 200 + 1) * day_units(g);
        // One renew in eight gets a drawn first signer, with fx second and an op 14 carrier ahead
        // of the renew. Its index is normally 1, where fx sits; one time in four it is 2 to 9,
        // past the two inputs.
        if (gx(g) % 8 == 0) {
            add_signer(tx, (int)(gx(g) & 15));
            add_signer(tx, fx);
            sm_carrier *as = add_carrier(tx, 14);
            as->as_index = (gx(g) & 3) == 0 ? (uint8_t)((gx(g) & 7) + 2) : 1;
        } else {
            add_signer(tx, fx);
        }
        sm_carrier *c = add_carrier(tx, 5);
        if (anchored) {
            c->has_anchor = 1;
            c->anchor = (uint64_t)anchor;
            c->bitmap.set(g->bitmap, bml);
        }
        c->burn = burn;
        return 1;
    }
    case 3: {  // transfer all
        int fx = (int)(gx(g) & 15);
        int dx = (int)(gx(g) & 15);
        add_signer(tx, fx);
        sm_carrier *c = add_carrier(tx, 6);
        uint8_t t;
        gen_fixture(dx, c->hash160, &t);
        return 1;
    }
    case 4:    // sell
    case 8: {  // sellto
        pick_name(g, name, &len);
        const sm_row *r = sm_find_name(g->st, name);
        // Tested before the price is drawn, so a failed pick has used up only the draws of
        // pick_name when build_tx falls back to a commit.
        if (!r || r->st != SM_OWNED || owner_idx(r->owner) < 0) return 0;
        uint64_t price = gen_price(g);
        add_signer_h(tx, r->owner);
        sm_carrier *c = add_carrier(tx, kind == 4 ? 7 : 12);
        set_name(c, name, len);
        c->price = price;
        if (kind == 4) {
            c->window = (gx(g) & 1) ? (uint32_t)(gx(g) % 100000 + 18000) : 0;
        } else {
            uint8_t t;
            gen_fixture((int)(gx(g) & 15), c->hash160, &t);
        }
        pool_add(g, name);
        return 1;
    }
    case 5: {  // reserve
        pick_name(g, name, &len);
        const sm_row *r = sm_find_name(g->st, name);
        if (!r || r->st != SM_LISTED) return 0;
        // The same deposit is burned and paid to the seller: a price of 1000 gives 5 for each, and
        // anything below 200 gives 1. Even the highest uint64_t price divided by 200 fits int64_t.
        uint64_t d = deposit_of((uint64_t)r->price);
        add_signer(tx, (int)(gx(g) & 15));
        sm_carrier *c = add_carrier(tx, 8);
        set_name(c, name, len);
        c->burn = (int64_t)d;
        add_payee(tx, r->seller, r->seller_type, (int64_t)d);
        pool_add(g, name);
        return 1;
    }
    case 6: {  // settle
        pick_name(g, name, &len);
        const sm_row *r = sm_find_name(g->st, name);
        if (!r || r->st != SM_RESERVED || owner_idx(r->buyer) < 0) return 0;
        add_signer_h(tx, r->buyer);
        sm_carrier *c = add_carrier(tx, 9);
        set_name(c, name, len);
        // Pays what the two deposit legs left over: 1000 - 5 - 5 = 990. The subtraction is
        // unsigned because drawn prices may exceed INT64_MAX.
        add_payee(tx, r->seller, r->seller_type,
                  (int64_t)((uint64_t)r->price - r->burn_leg - r->pay_leg));
        return 1;
    }
    case 7: {  // release by bitmap
        int fx = (int)(gx(g) & 15);
        uint8_t h[20], t;
        gen_fixture(fx, h, &t);
        int64_t anchor = gen_anchor(g, h);
        uint16_t bml = gen_bitmap(g, g->bitmap, SM_BITMAP_MAX);
        add_signer(tx, fx);
        sm_carrier *c = add_carrier(tx, 10);
        c->has_anchor = 1;
        c->anchor = (uint64_t)anchor;
        c->bitmap.set(g->bitmap, bml);
        return 1;
    }
    case 9: {  // pay a directed offer
        pick_name(g, name, &len);
        const sm_row *r = sm_find_name(g->st, name);
        if (!r || r->st != SM_OFFERED || owner_idx(r->buyer) < 0) return 0;
        add_signer_h(tx, r->buyer);
        sm_carrier *c = add_carrier(tx, 13);
        set_name(c, name, len);
        add_payee(tx, r->seller, r->seller_type, r->price);
        return 1;
    }
    case 10: {  // trade
        pick_name(g, name, &len);
        pick_name(g, name2, &len2);
        const sm_row *a = sm_find_name(g->st, name);
        const sm_row *b = sm_find_name(g->st, name2);
        if (!a || !b || a == b || a->st != SM_OWNED || b->st != SM_OWNED) return 0;
        int ia = owner_idx(a->owner), ib = owner_idx(b->owner);
        if (ia < 0 || ib < 0 || ia == ib) return 0;
        // Input order matters here: trade_a = 0 and trade_b = 1 refer to the owners of the first
        // and second name.
        add_signer(tx, ia);
        add_signer(tx, ib);
        sm_carrier *c = add_carrier(tx, 15);
        set_name(c, name, len);
        memcpy(c->name2, name2, 33);
        c->name2_len = len2;
        c->trade_a = 0;
        c->trade_b = 1;
        return 1;
    }
    case 11: {  // renew one name
        pick_name(g, name, &len);
        const sm_row *r = sm_find_name(g->st, name);
        const uint8_t *h;
        // No state is tested, so a name that is listed, reserved or offered qualifies too, as long
        // as its holder is a fixture.
        if (!r || !holder_of(r, &h)) return 0;
        int64_t burn = (int64_t)(gx(g) % 200 + 1) * day_units(g);
        add_signer_h(tx, h);
        sm_carrier *c = add_carrier(tx, 1);
        set_name(c, name, len);
        c->burn = burn;
        pool_add(g, name);
        return 1;
    }
    case 12: {  // transfer one name
        pick_name(g, name, &len);
        const sm_row *r = sm_find_name(g->st, name);
        if (!r || r->st != SM_OWNED || owner_idx(r->owner) < 0) return 0;
        int self = gx(g) % 8 == 0;
        int dx = self ? owner_idx(r->owner) : (int)(gx(g) & 15);
        add_signer_h(tx, r->owner);
        sm_carrier *c = add_carrier(tx, 2);
        set_name(c, name, len);
        uint8_t t;
        gen_fixture(dx, c->hash160, &t);
        pool_add(g, name);
        return 1;
    }
    case 13: {  // release one name
        pick_name(g, name, &len);
        const sm_row *r = sm_find_name(g->st, name);
        const uint8_t *h;
        if (!r || !holder_of(r, &h)) return 0;
        add_signer_h(tx, h);
        sm_carrier *c = add_carrier(tx, 11);
        set_name(c, name, len);
        return 1;
    }
    default:
        return 0;
    }
}

// Expects an empty tx. Kind 0, a number outside 1 to 13 and a kind that could not be built all end
// as a commit.
void build_tx(gen_ctx *g, int kind, int32_t tx_index, sm_tx *tx) {
    tx->tx_index = tx_index;
    if (kind < 1 || kind > 13 || !build_kind(g, kind, tx)) build_commit(g, tx_index, tx);
}

static int kind_of_bucket(uint64_t b) {
    // Inclusive upper bounds, so the gaps are the weights out of 86. Bucket 40 passes 13, 26, 31
    // and 36 and stops at 44, which is kind 4. A bucket above 85 would run off the table; make_tx
    // takes the draw modulo 86.
    static const uint8_t UPPER[GEN_KINDS] = {13, 26, 31, 36, 44, 51, 58, 61, 67, 72, 76, 80, 83, 85};
    int k = 0;
    while (b > UPPER[k]) k++;
    return k;
}

static void damage(gen_ctx *g, sm_tx *tx) {
    if (tx->n_carriers == 0) return;
    // Damages about 18 transactions in 100, for draws 0 to 17. The case is drawn even if it then
    // changes nothing, such as dropping payees from a transaction that has none.
    if (gx(g) % 100 > 17) return;
    switch (gx(g) & 3) {
    case 0:
        if (tx->n_inputs > 0) tx->attributed[0] = 0;
        break;
    case 1:
        tx->carriers[0].burn = 0;
        break;
    case 2:
        tx->n_payees = 0;
        break;
    case 3:
        if (!tx->carriers[0].ignore) {
            tx->carriers[0].as_index = 200;
            tx->carriers[0].trade_a = 200;
        }
        break;
    }
}

// Serialisation of one generated transaction into the input digest (little-endian).
static void put_u(sha256_ctx *h, uint64_t v, int n) {
    uint8_t b[8];
    for (int k = 0; k < n; k++) b[k] = (uint8_t)(v >> (8 * k));
    sha256_update(h, b, (uint32_t)n);
}

void sm_gen_digest_tx(sha256_ctx *h, const sm_tx *tx) {
    put_u(h, (uint32_t)tx->tx_index, 4);
    put_u(h, (uint8_t)tx->n_inputs, 1);
    for (int i = 0; i < tx->n_inputs; i++) {
        sha256_update(h, tx->inputs[i].signer, 20);
        put_u(h, tx->inputs[i].type, 1);
        put_u(h, tx->attributed[i], 1);
    }
    put_u(h, (uint8_t)tx->n_carriers, 1);
    for (int i = 0; i < tx->n_carriers; i++) {
        const sm_carrier &c = tx->carriers[i];
        put_u(h, (uint8_t)c.ignore, 1);
        put_u(h, (uint64_t)c.burn, 8);
        put_u(h, (uint32_t)c.out_index, 4);
        if (c.ignore) continue;
        put_u(h, c.op, 1);
        sha256_update(h, (const uint8_t *)c.name, 33);
        put_u(h, c.name_len, 1);
        sha256_update(h, (const uint8_t *)c.name2, 33);
        put_u(h, c.name2_len, 1);
        sha256_update(h, c.commitment, 32);
        sha256_update(h, c.salt, 32);
        sha256_update(h, c.hash160, 20);
        put_u(h, (uint64_t)c.price, 8);
        put_u(h, c.window, 4);
        put_u(h, c.has_anchor, 1);
        put_u(h, c.anchor, 8);
        if (c.bitmap.len) sha256_update(h, c.bitmap.data(), c.bitmap.len);
        put_u(h, c.bitmap.len, 4);
        put_u(h, c.as_index, 1);
        put_u(h, c.trade_a, 1);
        put_u(h, c.trade_b, 1);
    }
    put_u(h, (uint8_t)tx->n_payees, 1);
    for (int i = 0; i < tx->n_payees; i++) {
        const sm_payee &p = tx->payees[i];
        sha256_update(h, p.hash160, 20);
        put_u(h, p.type, 1);
        put_u(h, (uint64_t)p.value, 8);
        put_u(h, (uint32_t)p.out_index, 4);
    }
}

void gen_open(gen_ctx *g, uint64_t seed) {
    *g = gen_ctx{};
    g->rng.s = seed;
    g->st = sm_new(0);
    g->ring = new gen_commit[GEN_RING]();
    g->pool = new char[GEN_POOL][33]();
    g->bitmap = new uint8_t[SM_BITMAP_MAX];
    for (auto &t : g->times) t = 1700000000;
    g->block_time = 1700000000;
}

void gen_close(gen_ctx *g) {
    sm_free(g->st);
    delete[] g->ring;
    delete[] g->pool;
    delete[] g->bitmap;
    *g = gen_ctx{};
}

namespace {
// Owns the context for one run, so the early return in sm_record_chain still frees it. Copying is
// deleted because two copies would free the same arrays.
struct gen_run {
    gen_ctx g;
    explicit gen_run(uint64_t seed) { gen_open(&g, seed); }
    ~gen_run() { gen_close(&g); }
    gen_run(const gen_run &) = delete;
    gen_run &operator=(const gen_run &) = delete;

    // Opens the next block: returns its transaction count (before the budget cut).
    int begin_block(int64_t *mtp) {
        g.height++;
        *mtp = sm_mtp(g.times, 11);
        // mtp was taken before this block's time enters the ring, so it depends on earlier times
        // only. The new time replaces the oldest of the eleven.
        g.block_time += 300 + (int64_t)(gx(&g) % 600);
        g.times[g.times_head] = g.block_time;
        g.times_head = (g.times_head + 1) % 11;
        g.rate = 28 * (int64_t)((gx(&g) & 3) + 1);
        sm_begin_block(g.st, g.height, *mtp, g.rate);
        return (int)(gx(&g) & 7) + 1;
    }
    void make_tx(int32_t txi, sm_tx *tx) {
        int kind = kind_of_bucket(gx(&g) % 86);
        build_tx(&g, kind, txi, tx);
        // Comes after the ring and pool were updated, so a commit that gets damaged can still be
        // picked for a claim.
        damage(&g, tx);
    }
};
}  // namespace

// counters, violations and property_digest may be null. Violations are added to the caller's
// value, while counters and digests are overwritten.
uint64_t sm_generate(uint64_t seed, uint64_t budget, int64_t trace_every, uint8_t input_digest[32],
                     uint8_t state_digest[32], int64_t *counters, int64_t *violations,
                     uint8_t *property_digest) {
    gen_run run(seed);
    sha256_ctx in, pd;
    sha256_init(&in);
    sha256_init(&pd);
    sm_tx tx;
    uint64_t done = 0;
    int64_t blocks = 0;
    while (done < budget) {
        int64_t mtp;
        int n = run.begin_block(&mtp);
        for (int i = 0; i < n && done < budget; i++, done++) {
            run.make_tx(i, &tx);
            // Hashed before the fold, so the input digest covers the transaction as built.
            sm_gen_digest_tx(&in, &tx);
            sm_apply_tx(run.g.st, &tx);
            sm_tx_free(&tx);
        }
        blocks++;
        if (property_digest) {
            int32_t v = sm_block_fingerprint(run.g.st, mtp, &pd);
            if (violations) *violations += v;
        } else if (violations) {
            *violations += sm_check_invariants(run.g.st, mtp);
        }
        if (trace_every > 0 && blocks % trace_every == 0) {
            uint8_t d[32];
            char hex[65];
            sm_state_digest(run.g.st, d);
            sc_hex(d, 32, hex);
            printf("TRACE %lld %s\n", (long long)run.g.height, hex);
        }
    }
    sha256_final(&in, input_digest);
    sm_state_digest(run.g.st, state_digest);
    if (counters)
        for (int k = 0; k < 14; k++) counters[k] = run.g.st->ev[k];
    if (property_digest) sha256_final(&pd, property_digest);
    return done;
}

// Folds transactions like sm_generate but stores them in txs and does not free them, which leaves
// that to the caller. It stops at the budget or at either capacity.
int64_t sm_record_chain(uint64_t seed, uint64_t budget, sm_block_rec *blocks, int32_t *n_blocks,
                        int32_t block_cap, sm_tx *txs, int64_t tx_cap) {
    gen_run run(seed);
    int64_t done = 0;
    *n_blocks = 0;
    while ((uint64_t)done < budget && *n_blocks < block_cap && done < tx_cap) {
        int64_t mtp;
        int n = run.begin_block(&mtp);
        sm_block_rec &b = blocks[(*n_blocks)++];
        b.height = run.g.height;
        b.mtp = mtp;
        b.rate = run.g.rate;
        // A half-open range into txs, updated after each transaction, so it is right even when
        // tx_cap ends the block early.
        b.tx_begin = b.tx_end = (int32_t)done;
        for (int i = 0; i < n && (uint64_t)done < budget; i++) {
            if (done >= tx_cap) return done;
            sm_tx *tx = &txs[done];
            run.make_tx(i, tx);
            sm_apply_tx(run.g.st, tx);
            done++;
            b.tx_end = (int32_t)done;
        }
    }
    return done;
}

// Returns the number of broken rules, of which one row can add several, and feeds counts and sums
// into pd. Counts and sums do not depend on row order, so neither does this digest.
int32_t sm_block_fingerprint(const sm_state *s, int64_t mtp, sha256_ctx *pd) {
    int32_t v = 0;
    const int64_t n = s->n_rows;
    uint32_t cnt[4] = {};
    unsigned __int128 lease_sum = 0, price_sum = 0, leg_sum = 0;
    for (int64_t i = 0; i < n; i++) {
        const sm_row &r = s->rows[i];
        if (r.lease_expiry <= mtp) v++;
        // A lease may end at most 31536000 seconds, 365 days, after mtp; widening first keeps the
        // addition from overflowing.
        if ((__int128)r.lease_expiry > (__int128)mtp + 31536000) v++;
        lease_sum += (uint64_t)r.lease_expiry;
        // A state above 3 has no slot in cnt, so the row is counted as a violation and skipped.
        if (r.st > 3) {
            v++;
            continue;
        }
        cnt[r.st]++;
        if (r.st == SM_OWNED) continue;
        price_sum += (uint64_t)r.price;
        if ((__int128)r.lease_expiry < (__int128)r.offer_expiry + REORG_BUFFER) v++;
        if (r.st == SM_LISTED && (uint64_t)r.price < 3) v++;
        if (r.st == SM_RESERVED) {
            uint64_t d = deposit_of((uint64_t)r.price);
            unsigned __int128 legs = (unsigned __int128)r.burn_leg + r.pay_leg;
            if (r.reserve_expiry > r.offer_expiry) v++;
            if (r.burn_leg != d) v++;
            if (r.pay_leg != d) v++;
            if ((uint64_t)r.price < legs) v++;
            // With the test above, this requires the price to exceed both legs together, leaving
            // something to pay at settlement. Price 3 has legs of 1 and 1 and leaves 1; price 2
            // would leave 0.
            if ((uint64_t)r.price == legs) v++;
            leg_sum += legs;
        }
    }
    if (sm_has_duplicate_name(s)) v++;
    for (int64_t i = 0; i < s->n_muts; i++)
        if (s->muts[i].height > s->height) v++;

    put_u(pd, (uint32_t)n, 4);
    for (int k = 0; k < 4; k++) put_u(pd, cnt[k], 4);
    put_u(pd, (uint32_t)s->n_commits, 4);
    put_u(pd, (uint32_t)s->n_muts, 4);
    for (unsigned __int128 sum : {lease_sum, price_sum, leg_sum}) {
        put_u(pd, (uint64_t)sum, 8);
        put_u(pd, (uint64_t)(sum >> 64), 8);
    }
    return v;
}
