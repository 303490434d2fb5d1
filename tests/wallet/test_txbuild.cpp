// Data-carrier budgets, carrier push forms, coin selection, change, the size refusal and
// signatures that the chain's own attribution verifies.
#include <gtest/gtest.h>

#include <cstring>
#include <sqlite3.h>
#include <vector>

#include "common/fixture_keys.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "statemachine/sm_attr.h"
#include "wallet/swl.h"
#include "common/chain_reader.h"

namespace {

// Tests the wallet's path from unspent outputs to a signed transaction, first in pieces and then
// as a whole. Candidates are collected through utxo_cb, swl_select picks inputs from them, and
// build_signed_tx signs; swl_assemble does all of this from a chain db and appends a change output
// to the caller's array. Tests that alter the data-carrier size, which is shared by the whole
// process, hold a DcsGuard so the old value returns even when an assertion leaves early. Results
// live in static buffers and are therefore cleared before each call.
struct DcsGuard {
    int saved = swl_datacarriersize();
    ~DcsGuard() { swl_set_datacarriersize(saved); }
};

// The tag fills the whole txid, so checking txid[0] is enough to tell which candidate was chosen.
swl_input cand(uint8_t tag, uint32_t vout, int64_t value) {
    swl_input in;
    memset(in.txid, tag, 32);
    in.vout = vout;
    in.value = value;
    return in;
}

// Goes through utxo_cb rather than filling the list directly, so its skipping and its cap apply.
// The value at index i gets tag i + 1 and vout i, which later tests rely on to name an output.
swl_candidates cands_of(const std::vector<int64_t> &values) {
    swl_candidates c;
    memset(&c, 0, sizeof c);
    for (size_t i = 0; i < values.size(); i++) {
        swl_input in = cand((uint8_t)(i + 1), (uint32_t)i, values[i]);
        utxo_cb(&c, in.txid, in.vout, in.value, 100);
    }
    return c;
}

swl_key fixture_key(int i, const char *coin = "regtest") {
    swl_key k;
    auto sec = vt::from_hex(vt::FIXTURE_KEYS[i].secret);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(wallet_derive(&k, wallet_coin_row_of(coin), sec.data()), 1);
    return k;
}

const int64_t COIN = 100000000;

}  // namespace

TEST(TxBuild, PayloadMaxAndBudgets) {
    DcsGuard g;
    struct {
        int set, dcs, max, renew, xfer;
    } rows[] = {
        {7, 7, 5, 0, 0},        {5, 7, 5, 0, 0},         {8, 8, 6, 0, 0},
        {78, 78, 75, 66, 46},   {79, 79, 76, 67, 47},    {83, 83, 80, 71, 51},
        {259, 259, 255, 246, 226}, {300, 300, 296, 287, 267}, {20000, 10000, 9996, 9987, 9967},
        {38, 38, 36, 27, 7},
    };
    for (auto &r : rows) {
        swl_set_datacarriersize(r.set);
        EXPECT_EQ(swl_datacarriersize(), r.dcs) << r.set;
        EXPECT_EQ(swl_payload_max(), r.max) << r.set;
        EXPECT_EQ(swl_flags_budget_renew(), r.renew) << r.set;
        EXPECT_EQ(swl_flags_budget_xfer(), r.xfer) << r.set;
    }
}

TEST(TxBuild, CarrierPushForms) {
    std::vector<uint8_t> p(300, 0xab);
    static wout o;
    struct {
        int len;
        // The expected prefix changes after 75 and after 255 bytes. Two-byte lengths are stored
        // low byte first, so 300 (0x012c) appears as 2c01.
        std::string head;
    } rows[] = {{0, "6a00"}, {1, "6a01"}, {75, "6a4b"}, {76, "6a4c4c"}, {80, "6a4c50"},
                {255, "6a4cff"}, {256, "6a4d0001"}, {300, "6a4d2c01"}};
    for (auto &r : rows) {
        ASSERT_EQ(wout_carrier(&o, p.data(), r.len, 7), 1);
        EXPECT_EQ(vt::to_hex(o.script, r.head.size() / 2), r.head) << r.len;
        EXPECT_EQ(o.len, (int)(r.head.size() / 2) + r.len);
        EXPECT_EQ(o.value, 7);
    }
    // A payload as large as the script cap leaves no room for the opcodes. The refusal has to come
    // before any copy, since p holds only 300 bytes.
    EXPECT_EQ(wout_carrier(&o, p.data(), SWL_SCRIPT_CAP, 0), 0);
}

TEST(TxBuild, CandidateCollection) {
    // After 5 is added, INT64_MAX would overflow the running total, so it is passed over and 3
    // still counts: 5 + 3 = 8.
    swl_candidates c = cands_of({5, -1, INT64_MAX, 3});
    // The negative and the overflowing values are skipped, the rest kept and counted.
    EXPECT_EQ(c.n, 2);
    EXPECT_EQ(c.total, 8);
    std::vector<int64_t> many(70, 10);
    c = cands_of(many);
    // The list stops at 64 entries but the total still covers all 70 values, so the total can
    // exceed what the listed candidates add up to.
    EXPECT_EQ(c.n, 64);
    EXPECT_EQ(c.total, 700);
}

TEST(TxBuild, SelectionTable) {
    struct Case {
        const char *why;
        std::vector<int64_t> values;
        int64_t amount, fee;
        int keep_buffer, no_change;
        int ok, n_inputs;
        int64_t sum;
        const char *msg;
    } cases[] = {
        {"buffer reached by two", {3 * COIN, 1 * COIN, 1 * COIN}, 3 * COIN, 100000, 1, 0, 1, 2,
         4 * COIN, ""},
        {"exact without buffer", {3 * COIN, 1 * COIN}, 3 * COIN - 100000, 100000, 0, 0, 1, 1,
         3 * COIN, ""},
        {"buffer missing", {1 * COIN}, 1 * COIN - 100000, 100000, 1, 0, 0, 0, 0,
         "insufficient spendable balance — need 1.01000000 (incl. the 0.01 change buffer), have "
         "1.00000000"},
        {"no-change walks without buffer", {1 * COIN, 5 * COIN}, 1 * COIN - 100000, 100000, 0, 1,
         1, 1, 1 * COIN, ""},
        {"consolidate", std::vector<int64_t>(20, COIN / 10), 170000000, 100000, 1, 0, 0, 0, 0,
         "insufficient spendable balance — need 1.71100000 (incl. the 0.01 change buffer), have "
         "1.60000000 reachable (one tx spends at most 16 inputs; your full balance is 2.00000000 "
         "— consolidate first)"},
        {"sixteen short but no more candidates", std::vector<int64_t>(16, COIN / 10), 170000000,
         100000, 0, 0, 0, 0, 0,
         "insufficient spendable balance — need 1.70100000, have 1.60000000"},
        {"empty wallet", {}, 1, 100000, 0, 0, 0, 0, 0,
         "insufficient spendable balance — need 0.00100001, have 0.00000000"},
        {"overflowing request", {1 * COIN}, INT64_MAX, 100000, 0, 0, 0, 0, 0,
         "amount out of range"},
        {"negative amount", {1 * COIN}, -5, 100000, 0, 0, 0, 0, 0, "negative amount or fee"},
    };
    for (auto &c : cases) {
        swl_candidates cs = cands_of(c.values);
        swl_spend sp{};
        sp.amount = c.amount;
        sp.fee = c.fee;
        sp.keep_buffer = c.keep_buffer;
        sp.no_change = c.no_change;
        swl_input in[SWL_MAX_INPUTS];
        // Starting at -1 shows that a refusal also writes both outputs, setting them to zero.
        int n = -1;
        int64_t sum = -1;
        static swl_result r;
        // The struct is static, so without this a successful case would still show the message of
        // an earlier refusal.
        memset(&r, 0, sizeof r);
        EXPECT_EQ(swl_select(&cs, &sp, in, &n, &sum, &r), c.ok) << c.why;
        EXPECT_EQ(n, c.n_inputs) << c.why;
        EXPECT_EQ(sum, c.sum) << c.why;
        EXPECT_EQ(std::string(r.message), c.msg) << c.why;
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << c.why;
    }
}

TEST(TxBuild, SelectionOverflowAndNegativeEndTheWalk) {
    swl_candidates cs;
    memset(&cs, 0, sizeof cs);
    // Filled by hand because utxo_cb would skip the second value: INT64_MAX - 5 plus 10 overflows.
    cs.c[0] = cand(1, 0, INT64_MAX - 5);
    cs.c[1] = cand(2, 0, 10);
    cs.n = 2;
    cs.total = INT64_MAX - 5;
    swl_spend sp{};
    // The need is INT64_MAX - 101, which the first input covers alone, so the overflowing addition
    // is never made.
    sp.amount = INT64_MAX - 200;
    sp.fee = 99;
    swl_input in[SWL_MAX_INPUTS];
    int n;
    int64_t sum;
    static swl_result r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(swl_select(&cs, &sp, in, &n, &sum, &r), 1);  // reached before the overflow
    // Now the need is INT64_MAX - 1, more than the first input holds. Adding the second would
    // overflow, so the walk stops and reports a shortage instead of wrapping to a negative sum.
    sp.amount = INT64_MAX - 2;
    sp.fee = 1;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(swl_select(&cs, &sp, in, &n, &sum, &r), 0);
    EXPECT_NE(std::string(r.message).find("insufficient"), std::string::npos);
    cs.c[0].value = -1;  // a negative value (never from utxo_cb) ends the walk
    // The need is only 2 and the second candidate holds 10, so a refusal shows that the walk
    // stopped at the negative value and did not step over it.
    sp.amount = 1;
    sp.fee = 1;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(swl_select(&cs, &sp, in, &n, &sum, &r), 0);
}

TEST(TxBuild, AvoidListAndChainedChange) {
    std::vector<int64_t> vals(64, COIN);
    // Makes tag 1 the largest candidate: if the avoid list were ignored, this output would show up
    // in the totals checked below.
    vals[0] = 50 * COIN;
    swl_candidates cs = cands_of(vals);
    ASSERT_EQ(cs.n, 64);
    swl_outpoint avoid{};
    memset(avoid.txid, 1, 32);  // the 50-coin output is in flight
    avoid.vout = 0;
    swl_input chained = cand(0xcc, 1, 7 * COIN);
    swl_spend sp{};
    // With the fee the need is exactly 8 coins, which the 7-coin chained output and a single
    // 1-coin output meet.
    sp.amount = 8 * COIN - 100000;
    sp.fee = 100000;
    sp.avoid = &avoid;
    sp.avoid_count = 1;
    sp.chained = &chained;
    sp.chained_count = 1;
    swl_input in[SWL_MAX_INPUTS];
    int n;
    int64_t sum;
    static swl_result r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(swl_select(&cs, &sp, in, &n, &sum, &r), 1) << r.message;
    EXPECT_EQ(n, 2);  // the chained change first, then one of the 1-coin outputs
    EXPECT_EQ(in[0].txid[0], 0xcc);
    EXPECT_EQ(in[1].value, COIN);
    EXPECT_EQ(sum, 8 * COIN);
    // Selection edits the candidate list in place: the avoided output leaves, the chained one
    // enters, and the total follows, 63 + 7 = 70 coins.
    EXPECT_EQ(cs.n, 64);
    EXPECT_EQ(cs.total, 63 * COIN + 7 * COIN);

    // Chained change in front of a full list: the last entry is dropped.
    swl_candidates full = cands_of(std::vector<int64_t>(64, COIN));
    sp.avoid_count = 0;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(swl_select(&full, &sp, in, &n, &sum, &r), 1);
    EXPECT_EQ(full.n, 64);
    EXPECT_EQ(full.total, 63 * COIN + 7 * COIN);
    EXPECT_EQ(full.c[0].txid[0], 0xcc);
    // Tags ran from 1 to 64. With the chained entry in front the others move down one place, so
    // tag 63 is now last and tag 64 is gone.
    EXPECT_EQ(full.c[63].txid[0], 63);
}

TEST(TxBuild, SignaturesVerifyUnderAttribution) {
    swl_key k = fixture_key(0);
    EXPECT_EQ(vt::to_hex(k.hash160, 20), vt::FIXTURE_KEYS[0].h160);
    EXPECT_EQ(vt::to_hex(k.pubkey, 33), vt::FIXTURE_KEYS[0].pubkey);
    static wout outs[3];
    uint8_t payload[36] = {0xff, 0x56, 0x4e, 0x03};
    ASSERT_EQ(wout_carrier(&outs[0], payload, 36, 0), 1);
    auto dest = vt::from_hex(vt::FIXTURE_KEYS[3].h160);
    wout_p2pkh(&outs[1], dest.data(), 5 * COIN);
    // Covers a single input, several inputs, and the most one transaction may spend. Each input
    // carries its own signature over a different digest, so each is verified separately.
    for (int n_in : {1, 2, 16}) {
        swl_input in[SWL_MAX_INPUTS];
        for (int i = 0; i < n_in; i++) in[i] = cand((uint8_t)(0x40 + i), (uint32_t)i, COIN);
        static uint8_t raw[SWL_TX_CAP];
        uint8_t txid[32];
        int len = build_signed_tx(&k, in, n_in, outs, 2, raw, txid);
        ASSERT_GT(len, 0) << n_in;
        for (int i = 0; i < n_in; i++) {
            attribution_result ar;
            EXPECT_EQ(idx_attribute(raw, len, i, &ar), IDX_ATTR_VERIFIED) << n_in << " input " << i;
            EXPECT_EQ(vt::to_hex(ar.signer, 20), vt::FIXTURE_KEYS[0].h160);
        }
    }
    // The wrong key does not derive; an invalid secret is refused.
    swl_key bad;
    // Zero is outside the valid range of secp256k1 secret keys. The call after it passes a valid
    // secret with no coin row, so there the missing row is the reason for the refusal.
    uint8_t zero[32] = {0};
    EXPECT_EQ(wallet_derive(&bad, wallet_coin_row_of("regtest"), zero), 0);
    EXPECT_EQ(wallet_derive(&bad, nullptr, k.seckey), 0);
    swl_key_wipe(&k);
}

// Fixed-size carriers are held to the data-carrier size too, not only bitmaps.
TEST(TxBuild, EveryCarrierIsCheckedAgainstTheDataCarrierSize) {
    DcsGuard g;
    static wout outs[2];
    uint8_t commit[36] = {0xff, 0x56, 0x4e, 0x03};
    ASSERT_EQ(wout_carrier(&outs[0], commit, 36, 0), 1);
    static swl_result r;
    memset(&r, 0, sizeof r);
    // The limit applies to the whole script, not the payload: 36 bytes plus OP_RETURN and a length
    // byte make 38, which fits at 38 and fails at 37.
    swl_set_datacarriersize(38);
    EXPECT_EQ(swl_carriers_fit(outs, 1, &r), 1);
    swl_set_datacarriersize(37);
    EXPECT_EQ(swl_carriers_fit(outs, 1, &r), 0);
    EXPECT_STREQ(r.message,
                 "data-carrier output of 38 bytes is over the 37-byte relay limit "
                 "(--datacarriersize) — relays would drop the tx");
    // A payment output is not a carrier, whatever its size.
    auto h = vt::from_hex(vt::FIXTURE_KEYS[1].h160);
    wout_p2pkh(&outs[1], h.data(), 1);
    // The 25-byte payment script is well over this limit, so passing shows that non-carrier
    // outputs are skipped. The carrier in outs[0] is left out of the call on purpose.
    swl_set_datacarriersize(7);
    memset(&r, 0, sizeof r);
    EXPECT_EQ(swl_carriers_fit(outs + 1, 1, &r), 1);
}

namespace {

// A chain db holding the given outputs for the key's hash160 (largest first as listed).
struct UtxoDb {
    // Owns the directory holding the database, so the UtxoDb object must outlive every Reader
    // opened on its path.
    vt::TempDir tmp;
    std::string path;
    UtxoDb(const uint8_t h160[20], const std::vector<int64_t> &values) {
        path = tmp.path + "/regtest.db";
        sqlite3 *db = idx_db_open(path.c_str());
        EXPECT_NE(db, nullptr);
        for (size_t i = 0; i < values.size(); i++) {
            uint8_t txid[32];
            // Each output gets a distinct txid, tag i + 1, as in cands_of.
            memset(txid, (int)(i + 1), 32);
            idx_db_utxo_put(db, txid, (uint32_t)i, h160, values[i], 10);
        }
        // Closed before the constructor ends, so the wallet code reads the file through its own
        // connection.
        idx_db_close(db);
    }
};

// A change output sits directly after the caller's own outputs, so the array passed to
// swl_assemble needs a spare slot. Subtracting this total from input_sum gives the fee really
// paid.
int64_t outputs_total(const swl_result &r, int n_outs_before, const wout *outs) {
    int64_t t = 0;
    for (int i = 0; i < n_outs_before + (r.has_change ? 1 : 0); i++) t += outs[i].value;
    return t;
}

}  // namespace

// "Send everything" (no-change) selects like normal mode without the buffer: a surplus of a
// relayable size comes back as change, only dust goes to the miners.
TEST(TxBuild, NoChangeModeNeverOverpaysTheFee) {
    swl_key k = fixture_key(0);
    auto dest = vt::from_hex(vt::FIXTURE_KEYS[3].h160);
    struct Case {
        std::vector<int64_t> utxos;
        int64_t amount;
        int has_change;
        int64_t change;
    } cases[] = {
        // The second output was a parked claim's rent: it must not be spent as fee.
        {{5 * COIN, 3 * COIN}, 5 * COIN - 100000, 0, 0},
        {{5 * COIN, 3 * COIN}, 5 * COIN - 100000 - 999999, 0, 0},
        {{5 * COIN, 3 * COIN}, 5 * COIN - 100000 - 1000000, 1, 1000000},
        {{5 * COIN, 3 * COIN}, 6 * COIN, 1, 2 * COIN - 100000},
    };
    for (auto &c : cases) {
        UtxoDb db(k.hash160, c.utxos);
        static wout outs[3];
        wout_p2pkh(&outs[0], dest.data(), c.amount);
        swl_spend sp{};
        sp.amount = c.amount;
        sp.fee = 100000;
        sp.no_change = 1;
        static swl_result r;
        memset(&r, 0, sizeof r);
        ASSERT_EQ(swl_assemble(&k, vt::Reader(db.path), &sp, outs, 1, &r), 1) << r.message;
        EXPECT_EQ(r.has_change, c.has_change) << c.amount;
        EXPECT_EQ(r.change_value, c.change) << c.amount;
        int64_t fee_paid = r.input_sum - outputs_total(r, 1, outs);
        EXPECT_GE(fee_paid, 100000);
        // The worst case is the asked fee plus the largest surplus not returned, 1,099,999 in
        // total.
        EXPECT_LE(fee_paid, 100000 + 999999) << c.amount;
        if (r.has_change) {
            EXPECT_EQ(r.change_index, 1);
        }
    }
    swl_key_wipe(&k);
}

TEST(TxBuild, AssembleNormalModeKeepsTheBufferAsChange) {
    swl_key k = fixture_key(1);
    UtxoDb db(k.hash160, {2 * COIN, COIN});
    static wout outs[3];
    uint8_t commit[36] = {0xff, 0x56, 0x4e, 0x03};
    ASSERT_EQ(wout_carrier(&outs[0], commit, 36, 0), 1);
    swl_spend sp{};
    // The amount stays zero since the carrier has value 0. The need is 0.001 + 0.01 = 0.011 coins,
    // so the first 2-coin output is enough and everything but the fee returns as change.
    sp.fee = 100000;
    sp.keep_buffer = 1;
    static swl_result r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(swl_assemble(&k, vt::Reader(db.path), &sp, outs, 1, &r), 1) << r.message;
    EXPECT_EQ(r.input_count, 1);
    EXPECT_EQ(r.has_change, 1);
    EXPECT_EQ(r.change_value, 2 * COIN - 100000);
    EXPECT_EQ(r.txid[64], 0);
    // The txid is kept as 64 hex characters with a terminator, so the field can be used as a C
    // string.
    EXPECT_EQ(strlen(r.txid), 64u);
    attribution_result ar;
    EXPECT_EQ(idx_attribute(r.raw, r.raw_len, 0, &ar), IDX_ATTR_VERIFIED);
    // The chain db cannot be opened.
    memset(&r, 0, sizeof r);
    EXPECT_EQ(swl_assemble(&k, vt::Reader("/nonexistent/dir/x.db"), &sp, outs, 1, &r), 0);
    EXPECT_STREQ(r.message, "cannot open the chain db");
    swl_key_wipe(&k);
}

TEST(TxBuild, TooLargeForTheBuildBufferIsRefused) {
    DcsGuard g;
    // Raised to the maximum so that the 9,004-byte carrier script passes the data-carrier check
    // and the refusal comes from the build buffer instead.
    swl_set_datacarriersize(10000);
    swl_key k = fixture_key(0);
    std::vector<int64_t> many(16, COIN / 10);
    UtxoDb db(k.hash160, many);
    static wout outs[3];
    std::vector<uint8_t> big(9000, 0x11);
    big[0] = 0xff;
    ASSERT_EQ(wout_carrier(&outs[0], big.data(), (int32_t)big.size(), 0), 1);
    swl_spend sp{};
    sp.amount = 0;
    sp.fee = 100000;
    static swl_result r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(swl_assemble(&k, vt::Reader(db.path), &sp, outs, 1, &r), 0);
    EXPECT_STREQ(r.message, "transaction too large for the 8,192-byte build buffer — use fewer "
                            "names or a smaller --datacarriersize");
    // The same carrier with a few inputs fits only when small enough.
    std::vector<uint8_t> fits(7900, 0x11);
    ASSERT_EQ(wout_carrier(&outs[0], fits.data(), (int32_t)fits.size(), 0), 1);
    memset(&r, 0, sizeof r);
    EXPECT_EQ(swl_assemble(&k, vt::Reader(db.path), &sp, outs, 1, &r), 1) << r.message;
    EXPECT_LE(r.raw_len, 8192);
    swl_key_wipe(&k);
}
