/*
 * Checks which raw transactions the memory pool accepts and how it drops them again. Transactions
 * are built and signed with one fixed key, serialized, and passed either to the stateless check
 * alone or to the pool itself; both helpers turn the outcome into "ok" or the refusal text, so a
 * test compares one string. Tests that fill the pool hold a guard that empties it and puts it on a
 * clock they move by hand. Those that need an accepted transaction skip themselves when signatures
 * cannot be verified.
 */
#include "common/chainfix.h"
#include "common/test_util.h"
#include "ground/codec.h"
#include "indexer/mempool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

using cfx::Bytes;
using cfx::Hash;
using cfx::Key;
using cfx::Tx;
using cfx::TxOut;

namespace {

std::atomic<int64_t> g_now{1700000000};
int64_t test_now() { return g_now.load(); }

// The pool and its clock are process-wide, so this guard resets them on entry and again on exit,
// even when an ASSERT leaves the test early. The time goes back to 1700000000 too, which the sweep
// test relies on for its cutoff.
struct Pool {
    Pool() {
        mempool_reset();
        mempool_set_clock(test_now);
        g_now = 1700000000;
    }
    ~Pool() {
        mempool_reset();
        mempool_set_clock(nullptr);
    }
};

const Key &alice() {
    static Key k(1);
    return k;
}

// Writes n into bytes 1 to 4 of the hash, so different numbers give different outpoints and
// payments built from them never conflict, while the same number makes a double spend on purpose.
Hash prev_of(uint32_t n) {
    Hash h{};
    h[0] = 0x5A;
    memcpy(h.data() + 1, &n, 4);
    return h;
}

// The default value of 5000000 lies above the 1000000 dust floor, so an unmodified payment passes
// the output rules.
Tx pay(uint32_t n, int64_t value = 5000000) {
    return cfx::spend(alice(), prev_of(n), 0, {TxOut{value, cfx::p2pkh(alice().h160)}});
}

std::string policy(const Bytes &raw) {
    char msg[128] = "";
    int ok = txcheck_stateless(raw.data(), raw.size(), msg, sizeof msg);
    return ok ? "ok" : msg;
}

// The id is copied out on refusal as well. Since got has no initial value, the all-zero id
// expected after a refusal depends on mempool_accept writing the buffer in that case too.
std::string offer(const Bytes &raw, Hash *id = nullptr) {
    char msg[128] = "";
    uint8_t got[32];
    int ok = mempool_accept(raw.data(), raw.size(), got, msg, sizeof msg);
    if (id) memcpy(id->data(), got, 32);
    return ok ? "ok" : msg;
}

// The signature rule needs the attribution code; without it nothing is accepted.
bool verifies_signatures() { return policy(pay(0).serialize()) == "ok"; }

}  // namespace

TEST(Mempool, RelayPolicyTable) {
    if (!verifies_signatures()) GTEST_SKIP() << "signature attribution not built yet";
    const uint8_t *h = alice().h160;
    struct Case {
        const char *what;
        Tx tx;
        const char *want;
    };
    auto with_outs = [&](std::vector<TxOut> outs) {
        return cfx::spend(alice(), prev_of(7), 1, std::move(outs));
    };
    Tx dup = pay(1);
    // The copied input names the same outpoint. Both inputs are signed again afterwards because
    // adding one changes what the signatures cover.
    dup.in.push_back(dup.in[0]);
    dup.sign(0, alice());
    dup.sign(1, alice());
    Tx big_sig = pay(2);
    // Each 0x00 byte is an empty push, so this script is still push-only and its length is what
    // gets refused.
    big_sig.in[0].script.assign(1651, 0x00);
    Tx not_push = pay(3);
    not_push.in[0].script.push_back(0x61);  // OP_NOP
    Tx reserved = pay(4);
    reserved.in[0].script.push_back(0x50);  // OP_RESERVED pushes nothing: still push-only
    Tx cut_push = pay(5);
    cut_push.in[0].script.push_back(0x05);  // a push that runs past the end
    Tx coinbase = cfx::coinbase(1, 5000000, h);
    Tx tampered = pay(6);
    tampered.out[0].value += 1;  // signed over another value
    Tx other_key = pay(8);
    other_key.sign(0, Key(2));   // verifies, but for another key: still a verified signer
    // Limits are tried from both sides: 999999 is dust and 1000000 passes. For the total, two
    // outputs of 6e17 are each within 1e18, but their sum of 1.2e18 is not, and it still fits in
    // an int64_t.
    Case cases[] = {
        {"plain payment", pay(0), "ok"},
        {"coinbase", coinbase, "coinbase tx"},
        {"duplicate input", dup, "duplicate input"},
        {"scriptSig 1651 bytes", big_sig, "scriptSig too large"},
        {"OP_NOP in scriptSig", not_push, "scriptSig not push-only"},
        {"push past end", cut_push, "scriptSig not push-only"},
        {"OP_RESERVED in scriptSig", reserved, "input signature not verified"},
        {"value above 1e18", with_outs({{1000000000000000001LL, cfx::p2pkh(h)}}), "output value out of range"},
        {"negative value", with_outs({{-1, cfx::p2pkh(h)}}), "output value out of range"},
        {"total above 1e18",
         with_outs({{600000000000000000LL, cfx::p2pkh(h)}, {600000000000000000LL, cfx::p2pkh(h)}}),
         "output total out of range"},
        {"dust P2PKH", with_outs({{999999, cfx::p2pkh(h)}}), "dust output"},
        {"dust P2SH", with_outs({{999999, cfx::p2sh(h)}}), "dust output"},
        {"P2PKH at the floor", with_outs({{1000000, cfx::p2pkh(h)}}), "ok"},
        {"carrier of 80 bytes", with_outs({{0, cfx::op_return(Bytes(80, 7))}}), "ok"},
        {"carrier of 81 bytes", with_outs({{0, cfx::op_return(Bytes(81, 7))}}),
         "carrier past relay datacarriersize"},
        {"bare OP_RETURN", with_outs({{0, Bytes{0x6A}}}), "ok"},
        {"bare multisig-ish script", with_outs({{5000000, Bytes{0x51, 0xAE}}}), "nonstandard scriptPubKey"},
        {"tampered output", tampered, "input signature not verified"},
        {"signed by another key", other_key, "ok"},
    };
    for (const Case &c : cases) EXPECT_EQ(policy(c.tx.serialize()), c.want) << c.what;
}

// Needs no skip: these inputs are expected to be refused with a length, parse or output message,
// whether or not signatures can be verified.
TEST(Mempool, LengthAndParseRules) {
    Bytes raw = pay(0).serialize();
    EXPECT_EQ(policy(Bytes(raw.begin(), raw.begin() + 60)), "tx too small");
    // One byte more than the case above passes the length rule, so the cut-off transaction now
    // fails in the parser instead.
    EXPECT_EQ(policy(Bytes(raw.begin(), raw.begin() + 61)), "malformed/segwit tx");
    EXPECT_EQ(policy(Bytes(100001, 0)), "tx exceeds 100KB");
    Bytes trailing = raw;
    trailing.push_back(0);
    EXPECT_EQ(policy(trailing), "malformed/segwit tx");
    Bytes segwit = raw;
    // The segwit marker and flag go right after the 4-byte version.
    segwit.insert(segwit.begin() + 4, {0x00, 0x01});
    EXPECT_EQ(policy(segwit), "malformed/segwit tx");
    Tx no_out = pay(1);
    no_out.out.clear();
    no_out.sign(0, alice());
    EXPECT_EQ(policy(no_out.serialize()), "no outputs");
}

TEST(Mempool, AcceptSeenAndDoubleSpend) {
    if (!verifies_signatures()) GTEST_SKIP() << "signature attribution not built yet";
    Pool p;
    Tx a = pay(10);
    Hash id{};
    ASSERT_EQ(offer(a.serialize(), &id), "ok");
    EXPECT_EQ(id, a.txid());
    EXPECT_EQ(mempool_has(id.data()), 1);
    EXPECT_EQ(offer(a.serialize()), "already in pool");
    EXPECT_EQ(mempool_count(), 1);

    // The first spender wins; the second is refused but remembered.
    Tx b = cfx::spend(alice(), prev_of(10), 0, {TxOut{7000000, cfx::p2pkh(alice().h160)}});
    EXPECT_EQ(offer(b.serialize()), "conflicting input (double-spend)");
    Hash bid = b.txid();
    EXPECT_EQ(mempool_has(bid.data()), 0);
    EXPECT_EQ(mempool_seen(bid.data()), 1);

    // A refused transaction that parses is seen afterwards; its id is not given out.
    Tx bad = pay(11);
    bad.out[0].value = 999999;
    // Signed again after the value change, so that dust is the one reason left to refuse it.
    bad.sign(0, alice());
    Hash badid{};
    EXPECT_EQ(offer(bad.serialize(), &badid), "dust output");
    EXPECT_EQ(badid, Hash{});
    Hash real = bad.txid();
    EXPECT_EQ(mempool_seen(real.data()), 1);
    EXPECT_EQ(mempool_has(real.data()), 0);

    size_t len = 0;
    uint8_t *copy = mempool_get_copy(id.data(), &len);
    ASSERT_NE(copy, nullptr);
    Bytes ar = a.serialize();
    EXPECT_EQ(Bytes(copy, copy + len), ar);
    // The pool hands out a malloc'd copy that the caller must free.
    free(copy);
    uint8_t ids[4][32];
    ASSERT_EQ(mempool_txids(ids, 4), 1);
    EXPECT_EQ(memcmp(ids[0], id.data(), 32), 0);

    // Confirming b (which spends the same outpoint) removes a as well.
    Bytes braw = b.serialize();
    parsed_tx ptx;
    ASSERT_EQ(idx_tx_parse(braw.data(), braw.size(), &ptx), 1);
    mempool_on_confirmed_tx(ptx.txid, &ptx);
    idx_tx_free(&ptx);
    EXPECT_EQ(mempool_count(), 0);
    EXPECT_EQ(mempool_bytes(), 0u);
}

TEST(Mempool, SweepAtThreeDays) {
    if (!verifies_signatures()) GTEST_SKIP() << "signature attribution not built yet";
    Pool p;
    Tx a = pay(20), b = pay(21);
    ASSERT_EQ(offer(a.serialize()), "ok");
    g_now += 1;
    ASSERT_EQ(offer(b.serialize()), "ok");
    // Ages are measured against the time passed in, not g_now. Reaching the maximum age is not
    // enough to be dropped; an entry must exceed it.
    mempool_sweep(1700000000 + MEMPOOL_MAX_AGE + 1);  // a is 3 days and 1 s old, b exactly 3 days
    Hash ia = a.txid(), ib = b.txid();
    EXPECT_EQ(mempool_has(ia.data()), 0);
    EXPECT_EQ(mempool_has(ib.data()), 1);
}

TEST(Mempool, FullPoolEvictsOldest) {
    if (!verifies_signatures()) GTEST_SKIP() << "signature attribution not built yet";
    Pool p;
    Hash first{};
    for (uint32_t i = 0; i < MEMPOOL_MAX_ENTRIES; i++) {
        Tx t = pay(1000 + i);
        if (i == 0) first = t.txid();
        ASSERT_EQ(offer(t.serialize()), "ok") << i;
        // Moving the clock one second per entry gives every entry its own age, so which one is
        // oldest is never a tie.
        g_now += 1;
    }
    EXPECT_EQ(mempool_count(), MEMPOOL_MAX_ENTRIES);
    // The number must stay outside the range used by the loop, which starts at 1000, or this would
    // be a double spend rather than an overflow.
    Tx extra = pay(999999);
    ASSERT_EQ(offer(extra.serialize()), "ok");
    EXPECT_EQ(mempool_count(), MEMPOOL_MAX_ENTRIES);
    EXPECT_EQ(mempool_has(first.data()), 0);
    // Building the payment again finds the stored entry only because signing is deterministic and
    // yields the same txid. Its presence shows that one entry made room, not a batch.
    Hash second = pay(1001).txid();
    EXPECT_EQ(mempool_has(second.data()), 1);
}
