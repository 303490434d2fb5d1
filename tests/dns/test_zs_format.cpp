// Byte formats of the signed name state: varints, the name rule, low-S, the delegation
// certificate and the state op, checked against tables of vectors and against an
// independent signer (python3-ecdsa) that writes the same bytes from the layout alone.
#include <gtest/gtest.h>

#include "zs_fixture.h"

using namespace zt;

namespace {

// Half the group order rounded down: ORDER_N is odd and ends in 4141, so (n - 1) / 2 ends in 20a0.
// An s equal to this value still counts as low.
const char *HALF_N = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
const char *ORDER_N = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// n - s, big-endian 32 bytes: the high-S twin of a signature's s.
Bytes negate_s(const uint8_t *s) {
    Bytes n = vt::from_hex(ORDER_N), out(32);
    int borrow = 0;
    // Schoolbook subtraction from the last byte up. If s ends in 0x42, 0x41 - 0x42 gives d = -1,
    // stored as 255 with a borrow of 1 for the next byte. The input must not exceed n, since a
    // borrow left after byte 0 is dropped.
    for (int i = 31; i >= 0; i--) {
        int d = n[i] - s[i] - borrow;
        borrow = d < 0;
        out[i] = (uint8_t)(d + (borrow ? 256 : 0));
    }
    return out;
}

}  // namespace

// The table sits on both sides of each change of length. 252 is the last value that fits one byte;
// 253 takes a prefix and two bytes, low byte first, and 65536 a prefix and four.
TEST(ZsPrim, VarintsWriteShortestAndReadStrictly) {
    struct W {
        uint64_t v;
        const char *hex;
    } writes[] = {{0, "00"},
                  {252, "fc"},
                  {253, "fdfd00"},
                  {65535, "fdffff"},
                  {65536, "fe00000100"},
                  {0xFFFFFFFFull, "feffffffff"},
                  {0x100000000ull, "ff0000000001000000"}};
    for (const W &w : writes) {
        // The longest form is the ff prefix and eight bytes, nine in all.
        uint8_t buf[9];
        int n = zs_wvar(buf, w.v);
        EXPECT_EQ(vt::to_hex(buf, (size_t)n), w.hex) << w.v;
        Bytes b = vt::from_hex(w.hex);
        size_t pos = 0;
        uint64_t v = 0;
        ASSERT_EQ(zs_rvar(b.data(), b.size(), &pos, &v), 1) << w.hex;
        EXPECT_EQ(v, w.v);
        // The reader must stop exactly at the end of the encoding, because the next field of a
        // record starts at pos.
        EXPECT_EQ(pos, b.size());
    }
    // The first three spell 252, 65535 and 0xFFFFFFFF in a longer form than needed. The next three
    // are cut off one byte short, and the last is empty. Refusing long forms leaves each value
    // with one spelling, so equal content means equal bytes and equal hashes.
    const char *refused[] = {"fdfc00", "feffff0000", "ffffffffff00000000", "fd00", "fe000001",
                             "ff00000000010000", ""};
    for (const char *hex : refused) {
        Bytes b = vt::from_hex(hex);
        size_t pos = 0;
        uint64_t v = 7;
        EXPECT_EQ(zs_rvar(b.data(), b.size(), &pos, &v), 0) << hex;
        // A refused read leaves the position where it was.
        EXPECT_EQ(pos, 0u) << hex;
    }
    // A prefix in the buffer's last byte, and a position at the end.
    Bytes b = vt::from_hex("01fd");
    // The fd at index 1 announces two more bytes and the buffer has none, so the reader must check
    // the length again after the prefix. At position 2 there is not even a prefix to read.
    size_t pos = 1;
    uint64_t v;
    EXPECT_EQ(zs_rvar(b.data(), b.size(), &pos, &v), 0);
    pos = 2;
    EXPECT_EQ(zs_rvar(b.data(), b.size(), &pos, &v), 0);
    uint8_t le[4];
    EXPECT_EQ(zs_wle32(le, 0x01020304), 4);
    EXPECT_EQ(vt::to_hex(le, 4), "04030201");
    EXPECT_EQ(zs_rle32(le), 0x01020304u);
}

// Lengths 1 and 32 pass while 0 and 33 fail, and a hyphen may not be first or last. A double
// hyphen is refused as the third and fourth characters, as in xy--z, but a--b has it one place
// earlier and passes.
TEST(ZsPrim, NameRule) {
    struct C {
        std::string name;
        int ok;
    } cases[] = {{"a", 1},        {"0", 1},    {"a-b", 1},   {std::string(32, 'x'), 1},
                 {"a--b", 1},     {"", 0},     {std::string(33, 'x'), 0},
                 {"-a", 0},       {"a-", 0},   {"A", 0},     {"a.b", 0},
                 {"xy--z", 0},    {"shop", 1}, {"a b", 0}};
    for (const C &c : cases) EXPECT_EQ(zs_name_valid(c.name.data(), c.name.size()), c.ok) << c.name;
    // A null pointer with a non-zero length must be refused before any byte is read.
    EXPECT_EQ(zs_name_valid(nullptr, 1), 0);
}

TEST(ZsPrim, OwnerTestHashesTheCompressedKeyOnly) {
    Key k = key(0);
    EXPECT_EQ(zs_key_is_owner(k.pub.data(), 33, k.h160.data()), 1);
    // This is the same key's hash over its uncompressed form. An owner known by that hash does not
    // match the 33-byte key.
    Bytes other = vt::from_hex(vt::FIXTURE_KEYS[0].h160_uncompressed);
    EXPECT_EQ(zs_key_is_owner(k.pub.data(), 33, other.data()), 0);
    uint8_t pub[33];
    ASSERT_EQ(zs_pubkey(k.sec.data(), pub), 1);
    EXPECT_EQ(Bytes(pub, pub + 33), k.pub);
    // Zero is outside the range of valid secp256k1 secrets, so no public key can be derived and
    // the call reports 0.
    uint8_t zero[32] = {};
    EXPECT_EQ(zs_pubkey(zero, pub), 0);
}

TEST(ZsPrim, LowSBoundaryIsHalfTheOrder) {
    Bytes half = vt::from_hex(HALF_N);
    EXPECT_EQ(low_s(half.data()), 1);
    Bytes above = half;
    // The last byte is 0xa0, so adding or taking one stays within that byte and gives the direct
    // neighbours of the boundary.
    above[31]++;
    EXPECT_EQ(low_s(above.data()), 0);
    Bytes below = half;
    below[31]--;
    EXPECT_EQ(low_s(below.data()), 1);
    // This value is above the order itself, so the comparison has to work for any 32 bytes and not
    // just for a valid s.
    Bytes top(32, 0xFF);
    EXPECT_EQ(low_s(top.data()), 0);
}

TEST(ZsCert, BuildParseVerifyAndExpiry) {
    Key owner = key(0), hot = key(1);
    Bytes c = cert1("ab", owner, hot, ZS_SCOPE_DNS, 1000);
    ASSERT_FALSE(c.empty());
    // A single-key certificate for a two-byte name takes 139 bytes, and its signature is the last
    // 64.
    EXPECT_EQ(c.size(), 1u + 1 + 2 + 33 + 33 + 1 + 4 + 64);
    // Trailing bytes are not the certificate's: it parses and stops before them.
    Bytes more = c;
    more.push_back(0xEE);
    zs_cert pc;
    // A certificate travels inside an op with more fields behind it, so the parser must find its
    // end from its own contents and report it in total_len.
    ASSERT_EQ(zs_cert_parse(1, more.data(), more.size(), &pc), 1);
    EXPECT_EQ(pc.total_len, c.size());
    EXPECT_EQ(pc.scope, (uint64_t)ZS_SCOPE_DNS);
    EXPECT_EQ(pc.expiry, 1000u);
    EXPECT_EQ(zs_cert_parse(3, c.data(), c.size(), &pc), 0);
    EXPECT_EQ(zs_cert_parse(1, c.data(), c.size() - 1, &pc), 0);
    // The two refused parses above used the same pc, so it is filled again before the checks that
    // need it.
    ASSERT_EQ(zs_cert_parse(1, c.data(), c.size(), &pc), 1);
    const uint8_t *ab = (const uint8_t *)"ab";
    // Expiry is exclusive: with 1000 in the certificate, 999 is the last height that passes. The
    // calls after these two each change one argument, the name, the delegate key or the owner
    // hash, so each failure has a single cause.
    EXPECT_EQ(zs_cert_verify(&pc, ab, 2, hot.pub.data(), 999, owner.h160.data()), 1);
    EXPECT_EQ(zs_cert_verify(&pc, ab, 2, hot.pub.data(), 1000, owner.h160.data()), 0);
    EXPECT_EQ(zs_cert_verify(&pc, (const uint8_t *)"abc", 3, hot.pub.data(), 1, owner.h160.data()), 0);
    EXPECT_EQ(zs_cert_verify(&pc, ab, 2, owner.pub.data(), 1, owner.h160.data()), 0);
    EXPECT_EQ(zs_cert_verify(&pc, ab, 2, hot.pub.data(), 1, hot.h160.data()), 0);
    // The high-S twin of the owner's signature: the curve library would take it.
    Bytes hs = c;
    // The signature is r then s, 32 bytes each, so s starts 32 bytes before the end.
    Bytes s2 = negate_s(c.data() + c.size() - 32);
    std::copy(s2.begin(), s2.end(), hs.end() - 32);
    ASSERT_EQ(zs_cert_parse(1, hs.data(), hs.size(), &pc), 1);
    // For ECDSA (r, n - s) is as valid as (r, s), and the raw check confirms it here. The refusal
    // on the next line therefore comes from the low-S rule and not from a broken signature.
    EXPECT_EQ(zs_ecdsa_verify(pc.digest, pc.sigs, owner.pub.data(), 33), 1);
    EXPECT_EQ(zs_cert_verify(&pc, ab, 2, hot.pub.data(), 1, owner.h160.data()), 0);
    // Builder refusals.
    uint8_t buf[256];
    EXPECT_EQ(zs_cert_build_p2pkh(ab, 0, owner.sec.data(), hot.pub.data(), 0x20, 1, buf, 256), -1);
    // The temporary string lives until the end of the whole expression, so the pointer into it
    // stays good during the call.
    EXPECT_EQ(zs_cert_build_p2pkh((const uint8_t *)std::string(33, 'a').data(), 33,
                                  owner.sec.data(), hot.pub.data(), 0x20, 1, buf, 256), -1);
    // The builder asks for more room than it fills: this certificate needs a 150-byte buffer
    // although it comes to 139 bytes.
    EXPECT_EQ(zs_cert_build_p2pkh(ab, 2, owner.sec.data(), hot.pub.data(), 0x20, 1, buf, 149), -1);
    EXPECT_GT(zs_cert_build_p2pkh(ab, 2, owner.sec.data(), hot.pub.data(), 0x20, 1, buf, 150), 0);
}

// The script is the threshold opcode, three pushes of 33-byte keys, the key count opcode and the
// closing check opcode. Each refused variant below changes one of these parts in a fresh copy.
TEST(ZsCert, MultisigScripts) {
    Bytes script = vt::from_hex(vt::FIXTURE_REDEEM_2OF3);
    int m = 0, n = 0;
    const uint8_t *keys[16];
    ASSERT_EQ(multisig_parse(script.data(), script.size(), &m, &n, keys), 1);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(Bytes(keys[2], keys[2] + 33), key(2).pub);
    uint8_t h[20];
    // The owner of a multisig name is the hash of this script, so the parser's strictness decides
    // which scripts can speak for that owner.
    zs_hash160(script.data(), script.size(), h);
    EXPECT_EQ(vt::to_hex(h, 20), vt::FIXTURE_P2SH_2OF3);
    Bytes trailing = script;
    trailing.push_back(0x00);
    EXPECT_EQ(multisig_parse(trailing.data(), trailing.size(), &m, &n, keys), 0);
    Bytes more_n = script;
    more_n[more_n.size() - 2] = 0x54;  // OP_4 over three keys
    EXPECT_EQ(multisig_parse(more_n.data(), more_n.size(), &m, &n, keys), 0);
    Bytes m_over = script;
    m_over[0] = 0x54;  // 4-of-3
    EXPECT_EQ(multisig_parse(m_over.data(), m_over.size(), &m, &n, keys), 0);
    Bytes bad_push = script;
    // Byte 1 is the length of the first push. 0x20 announces 32 bytes, and a compressed key has
    // 33.
    bad_push[1] = 0x20;
    EXPECT_EQ(multisig_parse(bad_push.data(), bad_push.size(), &m, &n, keys), 0);
}

// The op for these arguments is 145 bytes: magic 0, kind 1, name length 2, name 3 to 6, key length
// 7, key 8, anchor 9 to 12, anchor hash 13 to 44, value length 45, value 46, cert kind 47, signer
// key 48 to 80, signature 81 to 144. The offsets used below come from this.
TEST(ZsOp, LayoutRulesAndOpId) {
    Bytes p = put("shop", "k", "v", 100);
    ASSERT_FALSE(p.empty());
    zs_op o;
    ASSERT_EQ(zs_state_op_parse(p.data(), p.size(), &o), 1);
    EXPECT_EQ(o.kind, ZS_PUT);
    EXPECT_EQ(o.total_len, p.size());
    EXPECT_EQ(o.anchor, 100u);
    EXPECT_EQ(o.key_len, 1u);
    EXPECT_EQ(o.value_len, 1u);
    EXPECT_EQ(o.cert_kind, 0);
    // The same bytes as DEL (it carries no value) and as CLEAR (no key).
    for (uint8_t k : {2, 3, 0, 4}) {
        // Kinds 2 and 3 exist but do not allow the fields these bytes hold, while 0 and 4 are no
        // kinds at all.
        Bytes q = p;
        q[1] = k;
        EXPECT_EQ(zs_state_op_parse(q.data(), q.size(), &o), 0) << (int)k;
    }
    // One byte after the signature; a cert kind of 3; a wrong magic.
    Bytes extra = p;
    // Unlike a certificate, an op has to fill its buffer exactly.
    extra.push_back(0);
    EXPECT_EQ(zs_state_op_parse(extra.data(), extra.size(), &o), 0);
    Bytes ck = p;
    // 98 from the end is 1 cert kind byte, 33 of signer key and 64 of signature: offset 47 here.
    ck[p.size() - 98] = 3;
    EXPECT_EQ(zs_state_op_parse(ck.data(), ck.size(), &o), 0);
    Bytes magic = p;
    magic[0] = 0xA2;
    EXPECT_EQ(zs_state_op_parse(magic.data(), magic.size(), &o), 0);
    // Every byte of fields 1 to 10 is covered by op_id; the signature is not.
    ASSERT_EQ(zs_state_op_parse(p.data(), p.size(), &o), 1);
    // Copied out, since the parses below reuse o.
    Bytes id(o.op_id, o.op_id + 32);
    Bytes sig = p;
    // The parser does not check signatures, so the altered op still parses. Its id stays the same,
    // which means two signatures over the same fields name the same op.
    sig[sig.size() - 1] ^= 1;
    ASSERT_EQ(zs_state_op_parse(sig.data(), sig.size(), &o), 1);
    EXPECT_EQ(Bytes(o.op_id, o.op_id + 32), id);
    // name, anchor, anchor hash, value, signer key
    for (size_t i : {(size_t)3, (size_t)9, (size_t)12, (size_t)40, (size_t)46, p.size() - 70}) {
        Bytes q = p;
        // Offset 3 turns shop into rhop, 9 and 12 are the lowest and highest anchor bytes, 40 lies
        // in the anchor hash, 46 is the value and 75 is inside the signer key. None of them
        // changes a length or a kind, so each copy still parses.
        q[i] ^= 0x01;
        ASSERT_EQ(zs_state_op_parse(q.data(), q.size(), &o), 1) << i;
        EXPECT_NE(Bytes(o.op_id, o.op_id + 32), id) << i;
    }
    // DEL and CLEAR build and parse.
    OpSpec d;
    d.kind = ZS_DEL;
    d.value.clear();
    Bytes del = op(d);
    ASSERT_EQ(zs_state_op_parse(del.data(), del.size(), &o), 1);
    EXPECT_EQ(o.kind, ZS_DEL);
    // An absent field is reported as a null pointer, so a caller must look at the kind before
    // using value or key.
    EXPECT_EQ(o.value, nullptr);
    Bytes cl = clear("shop", 200);
    ASSERT_EQ(zs_state_op_parse(cl.data(), cl.size(), &o), 1);
    EXPECT_EQ(o.key, nullptr);
}

TEST(ZsOp, SizeLimitsAndBuilderRefusals) {
    // A PUT of exactly 8,192 bytes parses; 8,193 never does.
    for (size_t value_len : {8046u, 8047u}) {
        // Written by hand, since the builder below stops short of this size. The hash and
        // signature are filler, which is enough for a parser that checks layout alone.
        Bytes b = {0xA1, 0x01, 0x04, 's', 'h', 'o', 'p', 0x01, 'k', 1, 0, 0, 0};
        b.resize(b.size() + 32, 0x11);
        b.push_back(0xFD);
        // Low byte first: 8046 is 0x1F6E and goes out as 6e 1f.
        b.push_back((uint8_t)value_len);
        b.push_back((uint8_t)(value_len >> 8));
        b.resize(b.size() + value_len, 'v');
        b.push_back(0);
        Bytes pub = key(0).pub;
        b.insert(b.end(), pub.begin(), pub.end());
        b.resize(b.size() + 64, 0x22);
        zs_op o;
        // 146 is everything but the value, including the three-byte value length, so 8,046 gives
        // 8,192 in all.
        EXPECT_EQ(b.size(), 146 + value_len);
        EXPECT_EQ(zs_state_op_parse(b.data(), b.size(), &o), value_len == 8046 ? 1 : 0);
    }
    OpSpec s;
    s.name = "Shop";
    EXPECT_TRUE(op(s).empty());
    s.name = "shop";
    s.key = Bytes(97, 'k');
    EXPECT_TRUE(op(s).empty());
    s.key = Bytes(96, 'k');
    EXPECT_FALSE(op(s).empty());
    s.value.clear();
    EXPECT_TRUE(op(s).empty());  // a PUT needs a value
    // Name, key and value add up to 4 + 96 + 7,946 = 8,046, which the builder refuses. One byte
    // less passes and gives 141 + 8,045 = 8,186 bytes, so the builder's limit is a little tighter
    // than the parser's.
    s.value = Bytes(8046 - 96 - 4, 'v');
    EXPECT_TRUE(op(s).empty());  // e reaches 8,046
    s.value.pop_back();
    Bytes big = op(s);
    ASSERT_FALSE(big.empty());
    EXPECT_LE(big.size(), (size_t)ZS_OP_MAX);
    OpSpec c;
    c.cert_kind = 1;  // a certificate kind without certificate bytes
    EXPECT_TRUE(op(c).empty());
    OpSpec cl;
    cl.kind = ZS_CLEAR;  // a CLEAR with a key
    cl.value.clear();
    EXPECT_TRUE(op(cl).empty());
}

// python3-ecdsa writes the same certificate and ops, byte for byte, from the layout alone.
TEST(ZsIndependentSigner, SameBytesAsOurBuilders) {
    std::string why = py_signer_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    Key owner = key(0), hot = key(1);
    Bytes c = cert1("shop", owner, hot, ZS_SCOPE_DNS, 5000);
    // The script takes numbers in decimal, so 32 is the scope bit 0x20. Equal bytes include the
    // signature, which works only if both signers derive the same nonce from key and digest and
    // both choose the low s.
    Bytes pc = py_sign({"cert", "shop", vt::to_hex(owner.sec), vt::to_hex(hot.pub), "32", "5000"});
    EXPECT_EQ(vt::to_hex(pc), vt::to_hex(c));
    struct Case {
        int kind, signer, cert_kind;
        std::string k, v;
    } cases[] = {{ZS_PUT, 0, 0, "www\x01", "1.2.3.4"},
                 {ZS_DEL, 0, 0, "www\x01", ""},
                 {ZS_CLEAR, 0, 0, "", ""},
                 {ZS_PUT, 1, 1, "@\x34", std::string(300, 'x')},
                 {ZS_DEL, 1, 1, "@\x34", ""},
                 {ZS_CLEAR, 1, 1, "", ""}};
    for (const Case &cs : cases) {
        OpSpec s;
        s.kind = cs.kind;
        s.key = bytes(cs.k);
        s.value = bytes(cs.v);
        s.anchor = 4321;
        s.signer = cs.signer;
        s.cert_kind = cs.cert_kind;
        if (cs.cert_kind) s.cert = c;
        Bytes ours = op(s);
        ASSERT_FALSE(ours.empty());
        Bytes theirs = py_sign({"op", std::to_string(cs.kind), "shop", hex_or_dash(s.key),
                                hex_or_dash(s.value), "4321", vt::to_hex(test_hash(4321)),
                                vt::to_hex(key(cs.signer).sec), std::to_string(cs.cert_kind),
                                hex_or_dash(s.cert)});
        EXPECT_EQ(vt::to_hex(theirs), vt::to_hex(ours)) << cs.kind << "/" << cs.cert_kind;
    }
}

// Kind 2: a 2-of-3 owner; the signatures must follow their keys' order, and be exactly m.
TEST(ZsIndependentSigner, MultisigCertOrder) {
    std::string why = py_signer_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    Key hot = key(3);
    Bytes owner = vt::from_hex(vt::FIXTURE_P2SH_2OF3);
    // Joins the secrets with commas in the order given, which is the order in which the script
    // signs.
    auto secs = [](std::initializer_list<int> ks) {
        std::string s;
        for (int k : ks) s += (s.empty() ? "" : ",") + std::string(vt::FIXTURE_KEYS[k].secret);
        return s;
    };
    struct C {
        std::string signers;
        int ok;
    } cases[] = {{secs({0, 2}), 1}, {secs({0, 1}), 1}, {secs({1, 2}), 1},
                 {secs({2, 0}), 0}, {secs({0, 1, 2}), 0}, {secs({0}), 0}, {secs({0, 3}), 0}};
    for (const C &c : cases) {
        Bytes cert = py_sign({"cert2", "shop", vt::FIXTURE_REDEEM_2OF3, vt::to_hex(hot.pub), "32",
                              "900", c.signers});
        zs_cert pc;
        // All seven certificates parse, even those with one or three signatures. Count and order
        // are judged by the verify step.
        ASSERT_EQ(zs_cert_parse(2, cert.data(), cert.size(), &pc), 1) << c.signers;
        EXPECT_EQ(pc.total_len, cert.size());
        // 899 is the last height before expiry at 900, so a refusal here is due to the signers.
        EXPECT_EQ(zs_cert_verify(&pc, (const uint8_t *)"shop", 4, hot.pub.data(), 899,
                                 owner.data()),
                  c.ok)
            << c.signers;
    }
}
