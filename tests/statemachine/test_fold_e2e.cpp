// Raw block bytes folded into a name state: hand-made blocks whose name actions are
// signed by the fixture keys (single key and 2-of-3 multisig), parsed by the chain codec,
// attributed, adapted and applied, then committed to.
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/fixture_tx.h"
#include "common/test_util.h"
#include "ground/codec.h"
#include "statemachine/sm.h"
#include "statemachine/sm_attr.h"
#include "statemachine/sm_commit.h"

using vt::bytes;

namespace {

constexpr int64_t ACTIVATION = 100;
constexpr int64_t RATE = 2800000;  // a day costs 100,000 koinu
constexpr int64_t T0 = 1700000000;

bytes cat(std::initializer_list<bytes> parts) {
    bytes r;
    for (const bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

bytes salt_for(const char *name) { return bytes(32, (uint8_t)name[0]); }

bytes commitment(const char *name, const bytes &h160) {
    bytes pre = cat({salt_for(name), vt::text(name), h160});
    bytes out(32);
    SHA256(pre.data(), pre.size(), out.data());
    return out;
}

vt::TxOut carrier(uint8_t op, const bytes &body, int64_t burn = 0) {
    return {burn, vt::carrier_script(vt::payload(op, body))};
}

// Inputs spend made-up outpoints; `tag` keeps the transactions distinct.
vt::Tx tx_with(int n_in, std::vector<vt::TxOut> outs, uint8_t tag) {
    vt::Tx t;
    for (int i = 0; i < n_in; i++) {
        vt::TxIn in;
        in.prev_txid = bytes(32, tag);
        in.prev_index = (uint32_t)i;
        t.in.push_back(in);
    }
    t.out = std::move(outs);
    t.out.push_back({100000, vt::p2pkh_script(vt::h160_of(3))});  // change
    return t;
}

struct chain {
    std::vector<bytes> blocks;  // raw block images, heights ACTIVATION.. in order
};

// Three blocks: commits; claims (single key, multisig, and one acting through op 14);
// a transfer.
chain build_chain(bool break_alpha_signature = false) {
    chain c;
    bytes prev(32, 0);
    const bytes h0 = vt::h160_of(0), h1 = vt::h160_of(1), ms = vt::from_hex(vt::FIXTURE_P2SH_2OF3);
    auto add = [&](uint32_t tag, std::vector<vt::Tx> txs) {
        txs.insert(txs.begin(), vt::coinbase_tx(tag));
        bytes b = vt::make_block(prev, (uint32_t)(T0 + tag * 60), txs);
        parsed_block pb;
        EXPECT_EQ(1, idx_parse_block(b.data(), b.size(), &pb, nullptr, nullptr));
        prev.assign(pb.hash, pb.hash + 32);
        c.blocks.push_back(b);
    };

    vt::Tx a = tx_with(1, {carrier(3, commitment("alpha", h0))}, 1);
    vt::sign_p2pkh(a, 0, 0);
    vt::Tx m = tx_with(1, {carrier(3, commitment("multi", ms))}, 2);
    vt::sign_2of3(m, 0, 0, 2);
    vt::Tx b = tx_with(1, {carrier(3, commitment("beta", h1))}, 3);
    vt::sign_p2pkh(b, 0, 1);
    add(1, {a, m, b});

    vt::Tx ca = tx_with(1, {carrier(4, cat({salt_for("alpha"), vt::text("alpha")}), 3000000)}, 4);
    vt::sign_p2pkh(ca, 0, 0);
    if (break_alpha_signature) ca.in[0].script[10] ^= 1;
    vt::Tx cm = tx_with(1, {carrier(4, cat({salt_for("multi"), vt::text("multi")}), 1000000)}, 5);
    vt::sign_2of3(cm, 0, 1, 2);
    // Input 0 is key 3's; op 14 makes the claim act for input 1's signer, key 1.
    vt::Tx cb = tx_with(2, {carrier(14, {1}), carrier(4, cat({salt_for("beta"), vt::text("beta")}), 500000)}, 6);
    vt::sign_p2pkh(cb, 0, 3);
    vt::sign_p2pkh(cb, 1, 1);
    // A claim of "beta" by key 3 without a commitment of its own does nothing.
    vt::Tx steal = tx_with(1, {carrier(4, cat({salt_for("beta"), vt::text("beta")}), 900000)}, 7);
    vt::sign_p2pkh(steal, 0, 3);
    add(2, {ca, cm, cb, steal});

    vt::Tx tr = tx_with(1, {carrier(2, cat({vt::h160_of(3), vt::text("alpha")}))}, 8);
    vt::sign_p2pkh(tr, 0, 0);
    add(3, {tr});
    return c;
}

struct fold_ctx {
    sm_state *st;
    int applied = 0;
};

void on_tx(void *user, const parsed_tx *tx, uint32_t index) {
    auto *f = static_cast<fold_ctx *>(user);
    f->applied += idx_adapt_tx(f->st, tx, (int32_t)index);
}

// Folds the chain from raw bytes; returns the number of transactions applied.
int fold(sm_state *st, const chain &c) {
    fold_ctx f{st};
    for (size_t i = 0; i < c.blocks.size(); i++) {
        const bytes &b = c.blocks[i];
        int64_t height = ACTIVATION + (int64_t)i;
        sm_begin_block(st, height, T0 + 600 * (int64_t)i, RATE);
        parsed_block pb;
        EXPECT_EQ(1, idx_parse_block(b.data(), b.size(), &pb, on_tx, &f));
        EXPECT_EQ(pb.merkle_ok, 1);
    }
    return f.applied;
}

}  // namespace

TEST(FoldEndToEnd, SignedBlocksBecomeNames) {
    const chain c = build_chain();
    sm_state *st = sm_new(ACTIVATION);
    EXPECT_EQ(fold(st, c), 3 + 4 + 1);
    const int64_t t1 = T0 + 600;  // median time past of the claims' block

    EXPECT_EQ(st->n_rows, 3);
    EXPECT_EQ(st->n_commits, 3);  // commitments are not consumed by claims

    sm_row *alpha = sm_find_name(st, "alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(vt::to_hex(alpha->owner, 20), vt::FIXTURE_KEYS[3].h160);  // transferred
    EXPECT_EQ(alpha->owner_type, 0);
    EXPECT_EQ(alpha->st, SM_OWNED);
    EXPECT_EQ(alpha->lease_expiry, t1 + 30 * 86400);  // 3,000,000 koinu at 100,000 a day

    sm_row *multi = sm_find_name(st, "multi");
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(vt::to_hex(multi->owner, 20), vt::FIXTURE_P2SH_2OF3);
    EXPECT_EQ(multi->owner_type, 1);
    EXPECT_EQ(multi->lease_expiry, t1 + 10 * 86400);

    sm_row *beta = sm_find_name(st, "beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(vt::to_hex(beta->owner, 20), vt::FIXTURE_KEYS[1].h160);
    EXPECT_EQ(beta->lease_expiry, t1 + 5 * 86400);

    // Mutation heights: claims at 101, the transfer at 102 for both sides.
    EXPECT_EQ(sm_last_mutation(st, vt::h160_of(0).data()), ACTIVATION + 2);
    EXPECT_EQ(sm_last_mutation(st, vt::h160_of(3).data()), ACTIVATION + 2);
    EXPECT_EQ(sm_last_mutation(st, vt::h160_of(1).data()), ACTIVATION + 1);
    EXPECT_EQ(sm_last_mutation(st, vt::from_hex(vt::FIXTURE_P2SH_2OF3).data()), ACTIVATION + 1);
    EXPECT_EQ(st->ev[SM_EV_CLAIM_MINT], 3);

    // The same bytes folded again give the same commitments; a clear and refold too.
    uint8_t d1[32], e1[32], d2[32], e2[32];
    sm_state_digest(st, d1);
    sm_state_ecmh(st, e1);
    sm_state *again = sm_new(ACTIVATION);
    fold(again, build_chain());
    sm_state_digest(again, d2);
    sm_state_ecmh(again, e2);
    EXPECT_EQ(0, memcmp(d1, d2, 32));
    EXPECT_EQ(0, memcmp(e1, e2, 32));
    sm_clear(again);
    fold(again, c);
    sm_state_digest(again, d2);
    EXPECT_EQ(0, memcmp(d1, d2, 32));

    // A broken signature on the alpha claim: no alpha row, so no transfer either.
    sm_state *broken = sm_new(ACTIVATION);
    fold(broken, build_chain(true));
    EXPECT_EQ(sm_find_name(broken, "alpha"), nullptr);
    EXPECT_EQ(broken->n_rows, 2);
    sm_state_digest(broken, d2);
    sm_state_ecmh(broken, e2);
    EXPECT_NE(0, memcmp(d1, d2, 32));
    EXPECT_NE(0, memcmp(e1, e2, 32));

    // Below the activation height nothing applies.
    sm_state *early = sm_new(ACTIVATION + 10);
    fold(early, c);
    EXPECT_EQ(early->n_rows, 0);
    EXPECT_EQ(early->n_commits, 0);
    for (sm_state *s : {st, again, broken, early}) sm_free(s);
}
