// A small chain driver for the op-handler tests: blocks with chosen height, median time
// past and rate, and transactions built field by field and folded through sm_apply_tx.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "common/test_util.h"
#include "ground/sm_hash.h"
#include "statemachine/sm.h"

namespace opsfx {

constexpr int64_t T0 = 1700000000;  // median time past of the first block
constexpr int64_t DAY = 86400;
constexpr int64_t RATE_1_PER_DAY = 28;  // at this rate one koinu buys one day

struct Addr {
    uint8_t h[20];
    uint8_t type;
};
inline Addr addr(uint8_t tag, uint8_t type = 0) {
    Addr a;
    memset(a.h, tag, 20);
    a.h[0] = 0xA0;
    a.type = type;
    return a;
}

inline std::string hex20(const uint8_t *h) { return vt::to_hex(h, 20); }

// SHA-256(salt || name || claimant) with a salt derived from a tag.
inline void salt_of(uint8_t tag, uint8_t salt[32]) { memset(salt, tag, 32); }
inline void commitment(uint8_t salt_tag, const std::string &name, const Addr &who,
                       uint8_t out[32]) {
    uint8_t buf[32 + 32 + 20];
    salt_of(salt_tag, buf);
    memcpy(buf + 32, name.data(), name.size());
    memcpy(buf + 32 + name.size(), who.h, 20);
    sha256(buf, 32 + name.size() + 20, out);
}

// One transaction: inputs, carriers and payee outputs, each output numbered in order.
struct Tx {
    sm_tx tx;
    int32_t next_out = 0;

    Tx &in(const Addr &a, bool attributed = true) {
        int32_t k;
        sm_input *i = sm_tx_input(&tx, &k);
        memcpy(i->signer, a.h, 20);
        i->type = a.type;
        tx.attributed[k] = attributed ? 1 : 0;
        return *this;
    }
    sm_carrier &op(uint8_t code, int64_t burn = 0, const std::string &name = "") {
        sm_carrier *c = sm_tx_carrier(&tx);
        c->ignore = 0;
        c->op = code;
        c->burn = burn;
        c->out_index = next_out++;
        memcpy(c->name, name.data(), name.size() < 32 ? name.size() : 32);
        c->name_len = (uint8_t)(name.size() < 32 ? name.size() : 32);
        return *c;
    }
    Tx &pay(const Addr &to, int64_t value) {
        sm_payee *p = sm_tx_out(&tx);
        memcpy(p->hash160, to.h, 20);
        p->type = to.type;
        p->value = value;
        p->out_index = next_out++;
        return *this;
    }
};

inline void set_bits(sm_carrier &c, uint64_t anchor, std::initializer_list<int> bits) {
    uint8_t b[16] = {};
    int len = 1;
    for (int i : bits) {
        b[i / 8] |= (uint8_t)(1u << (i % 8));
        if (i / 8 + 1 > len) len = i / 8 + 1;
    }
    c.has_anchor = 1;
    c.anchor = anchor;
    c.bitmap.set(b, (size_t)len);
}

struct Chain {
    sm_state *st;
    int64_t rate = RATE_1_PER_DAY;
    int32_t tx_index = 0;

    explicit Chain(int64_t height = 100, int64_t time = T0) : st(sm_new(0)) { at(height, time); }
    ~Chain() { sm_free(st); }
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    void at(int64_t height, int64_t time) {
        sm_begin_block(st, height, time, rate);
        tx_index = 1;
    }
    void next(int64_t dt = 600) { at(st->height + 1, st->time + dt); }
    int64_t H() const { return st->height; }
    int64_t T() const { return st->time; }

    void apply(Tx &t) {
        t.tx.tx_index = tx_index++;
        sm_apply_tx(st, &t.tx);
    }
    // One signer, one carrier.
    void run1(const Addr &who, uint8_t code, int64_t burn, const std::string &name,
              void (*fill)(sm_carrier &) = nullptr) {
        Tx t;
        t.in(who);
        sm_carrier &c = t.op(code, burn, name);
        if (fill) fill(c);
        apply(t);
    }

    // A listing (op 7) and a directed offer (op 12) of a name by `who`.
    void sell(const Addr &who, const std::string &name, uint64_t price, uint32_t window) {
        Tx t;
        t.in(who);
        sm_carrier &c = t.op(SM_OP_SELL, 0, name);
        c.price = price;
        c.window = window;
        apply(t);
    }
    void sell_to(const Addr &who, const std::string &name, uint64_t price, const Addr &buyer) {
        Tx t;
        t.in(who);
        sm_carrier &c = t.op(SM_OP_SELLTO, 0, name);
        c.price = price;
        memcpy(c.hash160, buyer.h, 20);
        apply(t);
    }

    // A row restored as the chain db would restore it.
    sm_row *put(const std::string &name, const Addr &owner, int64_t lease) {
        sm_row *r = sm_add_name(st, name.data(), name.size());
        memcpy(r->owner, owner.h, 20);
        r->owner_type = owner.type;
        r->st = SM_OWNED;
        r->lease_expiry = lease;
        return r;
    }
    sm_row *row(const std::string &name) { return sm_find_name(st, name.c_str()); }
    int64_t ev(int k) const { return st->ev[k]; }
    int64_t mut(const Addr &a) { return sm_last_mutation(st, a.h); }

    // Commit in this block, claim in the next with a burn (days at the default rate).
    void commit(const Addr &who, uint8_t salt_tag, const std::string &name) {
        Tx t;
        t.in(who);
        commitment(salt_tag, name, who, t.op(SM_OP_COMMIT).commitment);
        apply(t);
    }
    void claim(const Addr &who, uint8_t salt_tag, const std::string &name, int64_t burn) {
        Tx t;
        t.in(who);
        sm_carrier &c = t.op(SM_OP_CLAIM, burn, name);
        salt_of(salt_tag, c.salt);
        apply(t);
    }
};

}  // namespace opsfx
