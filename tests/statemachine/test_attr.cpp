// Signer attribution against transactions signed by bitcoinjs-lib, and the adapter.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/fixture_tx.h"
#include "common/test_util.h"
#include "ground/codec.h"
#include "ground/secp.h"
#include "statemachine/sm.h"
#include "statemachine/sm_attr.h"

using vt::bytes;

namespace {

// One "in" line of the fixture file: the transaction's name, the input's index, and the code,
// type, signer and signature hash expected for it. The last two are hex text.
struct expected_input {
    std::string tx;
    int index, code, type;
    std::string signer, sighash;
};

// Transactions by name, and expected inputs in file order. SingleKeyScripts takes inputs[0] as the
// only input of p2pkh_one, so that line must stay the first "in" line of the file.
struct fixtures {
    std::map<std::string, bytes> txs;
    std::vector<expected_input> inputs;
};

// Reads the file once, on the first call, and keeps the result for later tests. A missing file
// gives empty containers and no error here; IndependentFixtures reports it through its size check,
// and the at() lookups elsewhere throw.
const fixtures &load() {
    static fixtures f = [] {
        fixtures r;
        std::ifstream in(std::string(VEXONET_SOURCE_DIR) + "/tests/fixtures/signed_txs.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string kind, name;
            ls >> kind >> name;
            // Lines that start with neither "tx" nor "in" are ignored.
            if (kind == "tx") {
                std::string hex;
                ls >> hex;
                r.txs[name] = vt::from_hex(hex);
            } else if (kind == "in") {
                expected_input e;
                e.tx = name;
                ls >> e.index >> e.code >> e.type >> e.signer >> e.sighash;
                r.inputs.push_back(e);
            }
        }
        return r;
    }();
    return f;
}

// Runs attribution on one input. The result is optional for the caller; a local one stands in, so
// that idx_attribute still gets a valid pointer.
int attribute(const bytes &raw, int input, attribution_result *r = nullptr) {
    attribution_result tmp;
    return idx_attribute(raw.data(), (int32_t)raw.size(), input, r ? r : &tmp);
}

// A fixture transaction as a vt::Tx, so that tests can change scripts and re-serialise.
vt::Tx to_tx(const bytes &raw) {
    parsed_tx p;
    EXPECT_EQ(1, idx_tx_parse(raw.data(), raw.size(), &p));
    vt::Tx t;
    // Version and lock time are copied as raw bytes, which fits the little-endian wire format only
    // on a little-endian host.
    memcpy(&t.version, raw.data(), 4);
    for (int i = 0; i < p.in_count; i++) {
        vt::TxIn in;
        in.prev_txid.assign(p.in[i].prev_txid, p.in[i].prev_txid + 32);
        in.prev_index = p.in[i].prev_index;
        in.script.assign(p.in[i].script, p.in[i].script + p.in[i].script_len);
        // The sequence is read straight from the four bytes that follow the script. This works
        // because the parsed script pointer refers into raw, which must stay alive until the loops
        // are done.
        const uint8_t *seq = p.in[i].script + p.in[i].script_len;
        in.sequence = (uint32_t)seq[0] | (uint32_t)seq[1] << 8 | (uint32_t)seq[2] << 16 |
                      (uint32_t)seq[3] << 24;
        t.in.push_back(in);
    }
    for (int i = 0; i < p.out_count; i++)
        t.out.push_back({p.out[i].value, bytes(p.out[i].script, p.out[i].script + p.out[i].script_len)});
    memcpy(&t.lock_time, raw.data() + raw.size() - 4, 4);
    idx_tx_free(&p);
    // The round trip proves that no field was lost or misread; otherwise a later test could fail
    // because of this conversion and not because of the script it changed.
    EXPECT_EQ(t.serialize(), raw);
    return t;
}

// Encodes the shortest push for up to 255 bytes: a bare length up to 75, PUSHDATA1 (0x4C) from 76
// on. A 33-byte key gets the prefix 21, the 105-byte 2-of-3 redeem script 4C 69. Longer data would
// have its length cut to one byte, so the 15-key script further down builds its push by hand.
bytes push(const bytes &d) {
    bytes b;
    if (d.size() >= 76) b.push_back(0x4C);
    b.push_back((uint8_t)d.size());
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes r;
    for (const bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// A spend of one input to one P2PKH output, unsigned.
vt::Tx spend(int n_in, int n_out) {
    vt::Tx t;
    for (int i = 0; i < n_in; i++) {
        vt::TxIn in;
        // The fill byte wraps to 0 at the 256th input, but prev_index still keeps the inputs
        // distinct.
        in.prev_txid = bytes(32, (uint8_t)(i + 1));
        in.prev_index = (uint32_t)i;
        t.in.push_back(in);
    }
    for (int i = 0; i < n_out; i++) t.out.push_back({1000 + i, vt::p2pkh_script(vt::h160_of(3))});
    return t;
}

// A 33-byte key encoding whose x (0) has no point on the curve.
bytes off_curve_key() {
    bytes k(33, 0);
    // A valid prefix and length let the key pass the encoding checks, so that the failure comes
    // from the curve itself.
    k[0] = 0x02;
    return k;
}

}  // namespace

TEST(Attribution, IndependentFixtures) {
    const fixtures &f = load();
    ASSERT_GE(f.inputs.size(), 6u) << "tests/fixtures/signed_txs.txt missing";
    for (const expected_input &e : f.inputs) {
        SCOPED_TRACE(e.tx + " input " + std::to_string(e.index));
        attribution_result r;
        EXPECT_EQ(e.code, attribute(f.txs.at(e.tx), e.index, &r));
        EXPECT_EQ(r.code, e.code);
        EXPECT_EQ(r.type, e.type);
        EXPECT_EQ(vt::to_hex(r.signer, 20), e.signer);
        EXPECT_EQ(vt::to_hex(r.sighash, 32), e.sighash);
    }
    // The uncompressed key of p2pkh_three's input 1 is key 1's uncompressed hash160.
    attribution_result r;
    // The signer is the hash of the key as it was pushed, so the uncompressed form gives a
    // different signer than the compressed form of the same key.
    attribute(f.txs.at("p2pkh_three"), 1, &r);
    EXPECT_EQ(vt::to_hex(r.signer, 20), vt::FIXTURE_KEYS[1].h160_uncompressed);
}

TEST(Attribution, WrongKeyOrderAndHighS) {
    const fixtures &f = load();
    attribution_result r;
    // A multisig whose signatures are in the wrong order still reports its type and script hash;
    // only the code says that it failed. Callers must therefore look at the code before using the
    // signer.
    EXPECT_EQ(IDX_ATTR_BAD_SIG, attribute(f.txs.at("p2sh_2of3_swapped"), 0, &r));
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(vt::to_hex(r.signer, 20), vt::FIXTURE_P2SH_2OF3);
    EXPECT_EQ(IDX_ATTR_NONE, attribute(f.txs.at("p2pkh_high_s"), 0, &r));
    attribution_result zero = {};
    // r still held the multisig result from the call above, so an all-zero struct shows that a
    // refusal clears the whole result and not just the code.
    EXPECT_EQ(0, memcmp(&r, &zero, sizeof r));
}

TEST(Attribution, SingleKeyScripts) {
    vt::Tx base = to_tx(load().txs.at("p2pkh_one"));
    parsed_tx p;
    const bytes raw = base.serialize();
    ASSERT_EQ(1, idx_tx_parse(raw.data(), raw.size(), &p));
    // The script starts with a direct push, so its first byte is the signature's length and the
    // signature begins at offset 1. It is copied before the parsed transaction is freed.
    const bytes sig(p.in[0].script + 1, p.in[0].script + 1 + p.in[0].script[0]);
    idx_tx_free(&p);
    const bytes key = vt::pubkey_of(0);
    // The last byte of a pushed signature is its hash type. Changing it to 2 leaves the DER part
    // valid, so only the type can cause the refusal.
    bytes type2 = sig;
    type2.back() = 0x02;
    bytes key64 = vt::pubkey_of(0, false);
    key64.pop_back();
    bytes key_p = vt::pubkey_of(0, false);  // y replaced by the field prime
    // Offset 33 skips the prefix byte and x. The prime is 2^256 - 2^32 - 977, which is all FF
    // except for FE at byte 27, FC at byte 30 and 2F at byte 31.
    std::fill(key_p.begin() + 33, key_p.end(), 0xFF);
    key_p[33 + 27] = 0xFE;
    key_p[33 + 30] = 0xFC;
    key_p[33 + 31] = 0x2F;
    vt::Tx other = base;
    // A different lock time changes the signature hash, so this signature is well formed and made
    // by the right key, but over another message.
    other.lock_time = 1;
    bytes wrong_sig = vt::sign_der(0, vt::legacy_sighash(other, 0, vt::p2pkh_script(vt::h160_of(0))));

    // Codes in this table: 0 when the script or an encoding is refused, 1 when the key is not on
    // the curve, 2 when all is well formed but the signature does not verify, 3 when it verifies.
    struct row {
        const char *what;
        bytes script;
        int code;
    };
    // Each script departs from the signed one in a single respect. In the last row 0x21 announces
    // 33 bytes and only one follows.
    const row rows[] = {
        {"as signed", cat({push(sig), push(key)}), 3},
        {"hash type 2", cat({push(type2), push(key)}), 0},
        {"64-byte key", cat({push(sig), push(key64)}), 0},
        {"coordinate not below p", cat({push(sig), push(key_p)}), 0},
        {"key not on the curve", cat({push(sig), push(off_curve_key())}), 1},
        {"signature of another hash", cat({push(wrong_sig), push(key)}), 2},
        {"signature by another key", cat({push(sig), push(vt::pubkey_of(1))}), 2},
        {"one push", push(sig), 0},
        {"three pushes", cat({push(sig), push(key), push(key)}), 0},
        {"empty key", cat({push(sig), bytes{0x00}}), 0},
        {"empty script", {}, 0},
        {"non-push opcode", cat({push(sig), push(key), bytes{0x75}}), 0},
        {"PUSHDATA1 below 76", cat({bytes{0x4C, (uint8_t)sig.size()}, sig, push(key)}), 0},
        {"push past the end", cat({push(sig), bytes{0x21, 0x02}}), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vt::Tx t = base;
        t.in[0].script = r.script;
        bytes b = t.serialize();
        attribution_result res;
        EXPECT_EQ(r.code, attribute(b, 0, &res));
        // With key 0 the script code, and so the hash, is the fixture's.
        if (r.code && r.script.size() > 34 && bytes(r.script.end() - 33, r.script.end()) == key) {
            // The hash depends on the key's hash and the transaction, not on the signature, so it
            // is also right for the row that ends with code 2.
            EXPECT_EQ(vt::to_hex(res.sighash, 32), load().inputs[0].sighash);
        }
    }
}

TEST(Attribution, MultisigScripts) {
    const bytes redeem = vt::from_hex(vt::FIXTURE_REDEEM_2OF3);
    vt::Tx t = spend(1, 2);
    // The last two arguments are the keys that sign, in script order. Signatures are matched
    // against the redeem script's keys in one pass, so 0,2 and 1,2 verify while 2,0 does not.
    vt::sign_2of3(t, 0, 0, 2);
    EXPECT_EQ(IDX_ATTR_VERIFIED, attribute(t.serialize(), 0));
    vt::sign_2of3(t, 0, 1, 2);
    EXPECT_EQ(IDX_ATTR_VERIFIED, attribute(t.serialize(), 0));
    vt::sign_2of3(t, 0, 2, 0);
    EXPECT_EQ(IDX_ATTR_BAD_SIG, attribute(t.serialize(), 0));
    vt::sign_2of3(t, 0, 0, 0);  // one key cannot serve two signatures
    EXPECT_EQ(IDX_ATTR_BAD_SIG, attribute(t.serialize(), 0));

    // Redeem scripts of other shapes, each signed by key 0 (the signatures do not matter
    // for the shape checks).
    auto keys = [](int n) {
        bytes b;
        for (int i = 0; i < n; i++) b = cat({b, push(vt::pubkey_of(i % 4))});
        return b;
    };
    // Builds OP_0, n_sigs signatures and the redeem script, then attributes the input. Signature i
    // comes from key i % 4, the same cycle that keys() uses, so signatures and keys line up. lead0
    // false leaves out the OP_0.
    auto ms = [&](const bytes &rs, int n_sigs, bool lead0 = true) {
        vt::Tx s = spend(1, 1);
        bytes digest = vt::legacy_sighash(s, 0, rs);
        bytes script = lead0 ? bytes{0x00} : bytes{};
        for (int i = 0; i < n_sigs; i++) script = cat({script, push(vt::sign_der(i % 4, digest))});
        s.in[0].script = cat({script, push(rs)});
        return attribute(s.serialize(), 0);
    };
    // In these scripts 0x51 to 0x60 are OP_1 to OP_16 and 0xAE is CHECKMULTISIG: first the
    // signatures required, then the keys, then the key count.
    EXPECT_EQ(3, ms(cat({bytes{0x51}, keys(1), bytes{0x51, 0xAE}}), 1));  // 1-of-1
    EXPECT_EQ(3, ms(cat({bytes{0x52}, keys(2), bytes{0x52, 0xAE}}), 2));  // 2-of-2
    EXPECT_EQ(0, ms(cat({bytes{0x51}, keys(16), bytes{0x60, 0xAE}}), 1)); // 16 keys
    EXPECT_EQ(0, ms(cat({bytes{0x53}, keys(2), bytes{0x52, 0xAE}}), 3));  // m above n
    EXPECT_EQ(0, ms(cat({bytes{0x52}, keys(3), bytes{0x53, 0xAE, 0x00}}), 2));  // byte after
    EXPECT_EQ(0, ms(cat({bytes{0x52}, keys(3), bytes{0x52, 0xAE}}), 2));  // n != key count
    EXPECT_EQ(0, ms(cat({bytes{0x52}, keys(3), bytes{0x53, 0xAD}}), 2));  // not CHECKMULTISIG
    EXPECT_EQ(0, ms(redeem, 3));                                          // one push too many
    EXPECT_EQ(0, ms(redeem, 1));                                          // one push too few
    EXPECT_EQ(0, ms(redeem, 2, false));                                   // no leading OP_0
    bytes with_bad = cat({bytes{0x51}, push(vt::pubkey_of(0)), push(off_curve_key()), bytes{0x52, 0xAE}});
    // The first key's signature would satisfy 1-of-2 by itself, yet one key off the curve decides
    // the result.
    EXPECT_EQ(1, ms(with_bad, 1));
    bytes uncompressed = cat({bytes{0x51}, push(vt::pubkey_of(0, false)), bytes{0x51, 0xAE}});
    // Uncompressed keys are refused inside a redeem script, although a single-key input may use
    // one.
    EXPECT_EQ(0, ms(uncompressed, 1));

    // 15 keys is the most; a 1-of-15 signed by the last key still verifies.
    bytes rs15 = cat({bytes{0x51}, keys(15), bytes{0x5F, 0xAE}});
    vt::Tx s = spend(1, 1);
    bytes digest = vt::legacy_sighash(s, 0, rs15);
    // The script has 1 + 15 * 34 + 2 = 513 bytes, too long for push(). PUSHDATA2 (0x4D) carries
    // the length low byte first, here 01 02.
    s.in[0].script = cat({bytes{0x00}, push(vt::sign_der(14 % 4, digest)), bytes{0x4D, (uint8_t)rs15.size(), (uint8_t)(rs15.size() >> 8)}, rs15});
    // Below 256 bytes the two-byte length would not be the shortest push, and the test would no
    // longer be about the key count.
    ASSERT_GE(rs15.size(), 256u);
    attribution_result r;
    EXPECT_EQ(3, attribute(s.serialize(), 0, &r));
    EXPECT_EQ(r.type, 1);
}

TEST(Attribution, TransactionLimits) {
    // Only input 0 is signed; the others just fill the transaction up to the size wanted.
    auto signed_tx = [](int n_in, int n_out) {
        vt::Tx t = spend(n_in, n_out);
        vt::sign_p2pkh(t, 0, 0);
        return t.serialize();
    };
    // The limits are inclusive: 256 inputs and 512 outputs pass, one more of either gives 0.
    // Having no outputs is allowed.
    EXPECT_EQ(3, attribute(signed_tx(256, 1), 0));
    EXPECT_EQ(0, attribute(signed_tx(257, 1), 0));
    EXPECT_EQ(3, attribute(signed_tx(1, 512), 0));
    EXPECT_EQ(0, attribute(signed_tx(1, 513), 0));
    EXPECT_EQ(3, attribute(signed_tx(1, 0), 0));

    bytes ok = signed_tx(2, 1);
    EXPECT_EQ(3, attribute(ok, 0));
    EXPECT_EQ(0, attribute(ok, -1));
    EXPECT_EQ(0, attribute(ok, 2));
    EXPECT_EQ(0, attribute(ok, 1));  // unsigned input
    // The transaction must fill the buffer exactly: one byte after the lock time is refused, and
    // so is every shorter prefix.
    bytes extra = ok;
    extra.push_back(0);
    EXPECT_EQ(0, attribute(extra, 0));
    for (size_t cut = 0; cut < ok.size(); cut++) EXPECT_EQ(0, attribute(bytes(ok.begin(), ok.begin() + cut), 0));
    bytes witness = ok;
    // Inserts the segwit marker and flag after the four version bytes; this form is refused.
    witness.insert(witness.begin() + 4, {0x00, 0x01});
    EXPECT_EQ(0, attribute(witness, 0));
    attribution_result r;
    EXPECT_EQ(0, idx_attribute(nullptr, 0, 0, &r));
}

TEST(Attribution, StrictDer) {
    const fixtures &f = load();
    vt::Tx t = to_tx(f.txs.at("p2pkh_one"));
    const bytes sig(t.in[0].script.begin() + 1, t.in[0].script.begin() + 1 + t.in[0].script[0]);
    uint8_t r[32], s[32];
    ASSERT_EQ(1, der_parse(sig.data(), sig.size(), r, s));
    // Confirms that the signature has a low S, which strict parsing demands.
    EXPECT_LE(be_cmp(s, SECP_N_HALF), 0);

    // Smallest valid form: r = 1, s = 1.
    const bytes tiny = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01};
    ASSERT_EQ(1, der_parse(tiny.data(), tiny.size(), r, s));
    EXPECT_EQ(r[31], 1);
    EXPECT_EQ(r[30], 0);
    struct row {
        const char *what;
        bytes sig;
    };
    // Each row damages one rule of the smallest form. A first byte of 0x80 or more means a
    // negative integer, and a zero in front of a smaller byte is needless padding. In the last row
    // s claims two bytes and would swallow the hash type.
    const row bad[] = {
        {"too short", {0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x00, 0x01}},
        {"hash type 0", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}},
        {"not a sequence", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01}},
        {"sequence length", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01}},
        {"r not integer", {0x30, 0x06, 0x03, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01}},
        {"r length 0", {0x30, 0x06, 0x02, 0x00, 0x02, 0x02, 0x01, 0x01, 0x01}},
        {"r negative", {0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01, 0x01}},
        {"r padded", {0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01, 0x01}},
        {"s negative", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x81, 0x01}},
        {"s padded", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x01, 0x01}},
        {"s not integer", {0x30, 0x06, 0x02, 0x01, 0x01, 0x03, 0x01, 0x01, 0x01}},
        {"s length past end", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01, 0x01}},
    };
    for (const row &b : bad) EXPECT_EQ(0, der_parse(b.sig.data(), b.sig.size(), r, s)) << b.what;

    // A padded r (0x00 before a byte of 0x80 or more) is fine; 33 bytes without the pad is not.
    bytes padded = {0x30, 0x07, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x01, 0x01};
    EXPECT_EQ(1, der_parse(padded.data(), padded.size(), r, s));
    // Lengths stay consistent, 2 + 33 + 3 = 38 = 0x26, so the refusal is due to r needing more
    // than 32 bytes.
    bytes r33 = {0x30, 0x26, 0x02, 0x21, 0x01};
    r33.insert(r33.end(), 32, 0x00);
    r33.insert(r33.end(), {0x02, 0x01, 0x01, 0x01});
    EXPECT_EQ(0, der_parse(r33.data(), r33.size(), r, s));

    // S of exactly n/2 passes, one more does not.
    auto with_s = [](const uint8_t s32[32]) {
        // r is 1 and s takes a full 32 bytes: 3 + 2 + 32 = 37 = 0x25. No pad byte is added, so the
        // first byte of s32 must be below 0x80.
        bytes d = {0x30, 0x25, 0x02, 0x01, 0x01, 0x02, 0x20};
        d.insert(d.end(), s32, s32 + 32);
        d.push_back(0x01);
        return d;
    };
    bytes half = with_s(SECP_N_HALF);
    EXPECT_EQ(1, der_parse(half.data(), half.size(), r, s));
    uint8_t above[32];
    memcpy(above, SECP_N_HALF, 32);
    // Adding to the last byte is enough, because it does not overflow and no carry is needed.
    above[31]++;
    bytes high = with_s(above);
    EXPECT_EQ(0, der_parse(high.data(), high.size(), r, s));
    EXPECT_EQ(1, be_cmp(above, SECP_N_HALF));
    EXPECT_EQ(-1, be_cmp(SECP_N_HALF, above));
    EXPECT_EQ(0, be_cmp(above, above));
}

TEST(Attribution, CompactSizeReader) {
    struct row {
        bytes b;
        int64_t v;
        size_t pos;
    };
    // Values are little-endian: FE 1 2 3 4 reads as 0x04030201. pos moves past the prefix and the
    // value on success. On a short buffer the result is -1 and pos stays where it was.
    const row rows[] = {
        {{0xFC}, 252, 1},
        {{0xFD, 0x01, 0x00}, 1, 3},  // non-minimal accepted
        {{0xFD, 0xFF, 0xFF}, 65535, 3},
        {{0xFE, 1, 2, 3, 4}, 0x04030201, 5},
        {{0xFF, 1, 0, 0, 0, 0, 0, 0, 0}, 1, 9},
        {{0xFD, 0x01}, -1, 0},
        {{0xFF, 1, 0, 0, 0, 0, 0, 0}, -1, 0},
        {{}, -1, 0},
    };
    for (const row &r : rows) {
        size_t pos = 0;
        EXPECT_EQ(r.v, rd_varint(r.b.data(), r.b.size(), &pos));
        EXPECT_EQ(r.pos, pos);
    }
}

// ---------------------------------------------------------------------------------------
// Adapter

namespace {

// A transaction with n inputs each signed by key i % 4 (P2PKH), the given outputs.
bytes signed_spend(int n_in, const std::vector<vt::TxOut> &outs, int unsigned_input = -1) {
    // The outputs must be set before signing, since the signature hash covers them.
    vt::Tx t = spend(n_in, 0);
    t.out = outs;
    for (int i = 0; i < n_in; i++)
        if (i != unsigned_input) vt::sign_p2pkh(t, i, i % 4);
    return t.serialize();
}

// The output's value is what the adapter reports as the carrier's burn.
vt::TxOut carrier(uint8_t op, const bytes &body, int64_t value = 0) {
    return {value, vt::carrier_script(vt::payload(op, body))};
}

struct adapted {
    int result = 0;
    sm_tx tx;
};

// The parsed transaction is freed before the caller looks at a.tx, so the adapted form must hold
// its own copies. A failed parse returns only from this helper and leaves result at 0.
void adapt(const bytes &raw, adapted &a, int32_t index = 7) {
    parsed_tx p;
    ASSERT_EQ(1, idx_tx_parse(raw.data(), raw.size(), &p));
    a.result = idx_adapt_build(&p, index, &a.tx);
    idx_tx_free(&p);
}

std::vector<int> attributed(const sm_tx &t) {
    std::vector<int> r;
    for (int i = 0; i < t.n_inputs; i++)
        if (t.attributed[i]) r.push_back(i);
    return r;
}

}  // namespace

TEST(Adapter, CarriersPayeesAndNeededInputs) {
    const bytes commit_body(32, 0xAB);
    {
        // A payee output and a carrier, each with its own output index.
        adapted a;
        adapt(signed_spend(2, {{5000, vt::p2pkh_script(vt::h160_of(1))}, carrier(3, commit_body, 77)}), a);
        ASSERT_EQ(a.result, 1);
        EXPECT_EQ(a.tx.tx_index, 7);
        ASSERT_EQ(a.tx.n_payees, 1);
        EXPECT_EQ(a.tx.payees[0].out_index, 0);
        EXPECT_EQ(a.tx.payees[0].value, 5000);
        EXPECT_EQ(a.tx.payees[0].type, 0);
        EXPECT_EQ(vt::to_hex(a.tx.payees[0].hash160, 20), vt::FIXTURE_KEYS[1].h160);
        ASSERT_EQ(a.tx.n_carriers, 1);
        EXPECT_EQ(a.tx.carriers[0].op, 3);
        EXPECT_EQ(a.tx.carriers[0].burn, 77);
        EXPECT_EQ(a.tx.carriers[0].out_index, 1);
        ASSERT_EQ(a.tx.n_inputs, 2);
        // Input 1 is signed as well, but no carrier refers to it, so it is not attributed. Input 0
        // is needed whatever the carriers say.
        EXPECT_EQ(attributed(a.tx), std::vector<int>({0}));
        EXPECT_EQ(vt::to_hex(a.tx.inputs[0].signer, 20), vt::FIXTURE_KEYS[0].h160);
    }
    {
        // Op 14 naming input 2 attributes inputs 0 and 2 only.
        adapted a;
        adapt(signed_spend(4, {carrier(14, {2}), carrier(3, commit_body)}), a);
        EXPECT_EQ(attributed(a.tx), std::vector<int>({0, 2}));
        EXPECT_EQ(vt::to_hex(a.tx.inputs[2].signer, 20), vt::FIXTURE_KEYS[2].h160);
        EXPECT_EQ(a.tx.carriers[0].as_index, 2);
    }
    {
        // Op 15 naming inputs 1 and 3 attributes inputs 0, 1 and 3.
        adapted a;
        adapt(signed_spend(4, {carrier(15, cat({bytes{1, 3}, vt::text("ab,cd")}))}), a);
        EXPECT_EQ(attributed(a.tx), std::vector<int>({0, 1, 3}));
    }
    {
        // Op 14 naming an input that does not exist: nothing is marked beyond the inputs,
        // also with the flags on the heap (more than 64 inputs).
        adapted a;
        // Of 200, 250 and 1 only 1 exists among three inputs; it is still marked although the
        // other index beside it is out of range.
        adapt(signed_spend(3, {carrier(14, {200}), carrier(15, cat({bytes{250, 1}, vt::text("a,b")}))}), a);
        EXPECT_EQ(attributed(a.tx), std::vector<int>({0, 1}));
        adapted big;
        // With 70 inputs the last valid index is 69: 65 is marked, 70 is just past the end, and
        // 255 is the largest a one-byte index can hold.
        std::vector<vt::TxOut> outs = {carrier(14, {65}), carrier(14, {70}), carrier(14, {255})};
        adapt(signed_spend(70, outs), big);
        EXPECT_EQ(big.tx.n_inputs, 70);
        EXPECT_EQ(attributed(big.tx), std::vector<int>({0, 65}));
    }
    {
        // An input 0 that does not verify stays unattributed.
        adapted a;
        adapt(signed_spend(2, {carrier(3, commit_body)}, 0), a);
        EXPECT_EQ(a.result, 1);
        EXPECT_TRUE(attributed(a.tx).empty());
    }
    {
        // Undecodable carriers are neither actions nor payments; with none decodable the
        // transaction is not adapted at all.
        adapted a;
        // The commit body is one byte short of 32, and the last output is a bare OP_RETURN. With
        // result 0 even the ordinary payment is not reported.
        adapt(signed_spend(1, {carrier(3, bytes(31, 1)), {1, vt::p2pkh_script(vt::h160_of(2))}, {0, {0x6A}}}), a);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.tx.n_payees, 0);
        EXPECT_EQ(a.tx.n_inputs, 0);
        adapted b;
        adapt(signed_spend(1, {carrier(3, bytes(31, 1)), {9, vt::p2sh_script(vt::h160_of(2))},
                               carrier(3, commit_body, 5)}),
              b);
        EXPECT_EQ(b.result, 1);
        ASSERT_EQ(b.tx.n_carriers, 1);
        // Output indexes count the undecodable carrier too: it is output 0, the payment 1 and the
        // valid carrier 2.
        EXPECT_EQ(b.tx.carriers[0].out_index, 2);
        ASSERT_EQ(b.tx.n_payees, 1);
        EXPECT_EQ(b.tx.payees[0].type, 1);
        EXPECT_EQ(b.tx.payees[0].out_index, 1);
    }
    {
        // More than one carrier and more than 16 payee outputs.
        std::vector<vt::TxOut> outs;
        for (int i = 0; i < 20; i++) outs.push_back({100 + i, vt::p2pkh_script(vt::h160_of(i % 4))});
        outs.push_back(carrier(3, commit_body));
        outs.push_back(carrier(3, bytes(32, 0xCD)));
        adapted a;
        adapt(signed_spend(1, outs), a);
        EXPECT_EQ(a.tx.n_payees, 20);
        EXPECT_EQ(a.tx.n_carriers, 2);
        EXPECT_EQ(a.tx.payees[19].value, 119);
        // The 20 payments take outputs 0 to 19, so the two carriers are 20 and 21.
        EXPECT_EQ(a.tx.carriers[1].out_index, 21);
    }
}

TEST(Adapter, AppliesToTheState) {
    sm_state *st = sm_new(0);
    sm_begin_block(st, 10, 1000000, 1);
    const bytes h(32, 0x5C);
    // Carriers take effect in output order: the first commit still has input 0 as its signer,
    // while the second comes after op 14 has named input 9 of only three.
    bytes raw = signed_spend(3, {carrier(3, h), carrier(14, {9}), carrier(3, bytes(32, 0x5D))});
    parsed_tx p;
    ASSERT_EQ(1, idx_tx_parse(raw.data(), raw.size(), &p));
    EXPECT_EQ(1, idx_adapt_tx(st, &p, 4));
    idx_tx_free(&p);
    // Op 14 named a missing input: the signer is dropped and the second commit skipped.
    ASSERT_EQ(st->n_commits, 1);
    EXPECT_EQ(0, memcmp(st->commits[0].hash, h.data(), 32));
    EXPECT_EQ(st->commits[0].height, 10);
    EXPECT_EQ(st->commits[0].tx_index, 4);
    EXPECT_EQ(st->ev[SM_EV_AS_DROP], 1);

    bytes plain = signed_spend(1, {{5, vt::p2pkh_script(vt::h160_of(0))}});
    ASSERT_EQ(1, idx_tx_parse(plain.data(), plain.size(), &p));
    // A payment without a carrier returns 0 and adds no commit.
    EXPECT_EQ(0, idx_adapt_tx(st, &p, 5));
    idx_tx_free(&p);
    EXPECT_EQ(st->n_commits, 1);
    sm_free(st);
}

// Every spending input of two real Dogecoin blocks: the low-S signatures verify against
// the legacy signature hash (one with an uncompressed key); the high-S ones of 2014,
// which strict attribution refuses, give 0; coinbase inputs are not attributable.
TEST(Attribution, RealDogecoinInputs) {
    struct row {
        const char *file;
        // The leading 0 in each list is the coinbase input.
        std::vector<int> codes;  // every input of every transaction, in block order
    };
    const row rows[] = {
        {"dogecoin/block-250000.bin", {0, 0, 3, 3, 0, 0, 3}},
        {"dogecoin/block-371337.bin", {0, 3, 3, 3, 3, 3}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        VT_REQUIRE_SHARED(path, r.file);
        bytes b = vt::read_file(path);
        std::vector<int> codes;
        parsed_block pb;
        ASSERT_EQ(1, idx_parse_block(
                         b.data(), b.size(), &pb,
                         [](void *user, const parsed_tx *tx, uint32_t) {
                             for (int i = 0; i < tx->in_count; i++) {
                                 attribution_result a;
                                 // The callback captures nothing, so the vector reaches it through
                                 // the user pointer. Codes are appended flat across transactions,
                                 // and the final comparison therefore also checks the number of
                                 // inputs.
                                 static_cast<std::vector<int> *>(user)->push_back(
                                     idx_attribute(tx->raw, (int32_t)tx->raw_len, i, &a));
                             }
                         },
                         &codes));
        EXPECT_EQ(codes, r.codes);
    }
}
