// Curve wrappers and the multiset hash: refusals, signature edges, group laws, and
// hash-to-curve checked against an independent computation (OpenSSL SHA-256 and BN).
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The group order n as big-endian hex. The tests use it as a bound: n itself is refused as a
// secret, as r and as s, while n - 1 is the largest secret accepted.
const char *ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// The value sits in the last byte of a big-endian key, so secret(0) is the invalid zero key and
// secret(1) yields the curve's generator point.
Bytes secret(uint8_t last) {
    Bytes k(32, 0);
    k[31] = last;
    return k;
}

Bytes digest_of(const std::string &s) {
    Bytes d(32);
    sha256((const uint8_t *)s.data(), s.size(), d.data());
    return d;
}

// n - s, big-endian 32 bytes.
Bytes order_minus(const Bytes &s) {
    Bytes n = vt::from_hex(ORDER_HEX), out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; i--) {
        // Subtracts from the lowest byte upwards, carrying the borrow. n ends in 0x41, so an s
        // ending in 0x42 gives d = -1, stored as 0xff with a borrow of 1 for the next byte. It
        // needs s <= n, because a borrow left after byte 0 is dropped.
        int d = (int)n[i] - s[i] - borrow;
        borrow = d < 0;
        out[i] = (uint8_t)(d + (borrow ? 256 : 0));
    }
    return out;
}

// Asks the library directly for the 65-byte form (0x04, x, y), since the tests use secp_pubkey for
// the 33-byte form.
Bytes uncompressed(const Bytes &seckey) {
    secp256k1_context *ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_pubkey pk;
    EXPECT_EQ(1, secp256k1_ec_pubkey_create(ctx, &pk, seckey.data()));
    Bytes out(65);
    // In and out: the serializer reads the buffer's capacity here and then stores the length
    // written.
    size_t n = 65;
    secp256k1_ec_pubkey_serialize(ctx, out.data(), &n, &pk, SECP256K1_EC_UNCOMPRESSED);
    secp256k1_context_destroy(ctx);
    return out;
}

TEST(Secp, PubkeyOfKnownSecretsAndInvalidOnes) {
    Bytes pk(33);
    ASSERT_EQ(1, secp_pubkey(secret(1).data(), pk.data()));
    EXPECT_EQ(vt::to_hex(pk), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    uint8_t h[20];
    hash160(pk.data(), 33, h);
    EXPECT_EQ(vt::to_hex(h, 20), "751e76e8199196d454941c45d1b3a323f1433bd6");

    EXPECT_EQ(0, secp_pubkey(secret(0).data(), pk.data()));
    EXPECT_EQ(0, secp_pubkey(vt::from_hex(ORDER_HEX).data(), pk.data()));
    Bytes below = vt::from_hex(ORDER_HEX);
    // The order ends in 0x41, so n - 1 ends in 0x40 and no borrow is needed.
    below[31]--;
    EXPECT_EQ(1, secp_pubkey(below.data(), pk.data()));
}

TEST(Secp, KeyShapeRefusals) {
    Bytes sk = secret(7), comp(33), unc = uncompressed(sk);
    ASSERT_EQ(1, secp_pubkey(sk.data(), comp.data()));
    Bytes hybrid = unc;
    // The low bit of y's last byte selects the prefix: even y gives 0x06, odd y gives 0x07.
    hybrid[0] = (uint8_t)(0x06 | (unc[64] & 1));  // a well-formed hybrid key the library accepts
    Bytes hybrid_wrong = hybrid;
    hybrid_wrong[0] ^= 1;
    Bytes comp_as_04 = comp;
    comp_as_04[0] = 0x04;
    Bytes raw64(unc.begin() + 1, unc.end());

    secp256k1_pubkey lib;
    // Proves the library itself parses the hybrid key, so the 0 wanted for it below has to come
    // from the wrappers' stricter rule on key shape.
    ASSERT_EQ(1, secp256k1_ec_pubkey_parse(secp256k1_context_static, &lib, hybrid.data(), 65));

    // The signature is valid for sk, so in the table below a failing verify can be due to nothing
    // but the form or length of the key.
    Bytes d = digest_of("refusals"), r(32), s(32);
    ASSERT_EQ(1, secp_ecdsa_sign(d.data(), sk.data(), r.data(), s.data()));
    const struct {
        const char *what;
        const Bytes *key;
        int len;
        int want;
    } cases[] = {
        {"compressed", &comp, 33, 1},
        {"uncompressed", &unc, 65, 1},
        {"hybrid 0x06/0x07", &hybrid, 65, 0},
        {"hybrid wrong parity", &hybrid_wrong, 65, 0},
        {"33 bytes with 0x04", &comp_as_04, 33, 0},
        {"64 raw bytes", &raw64, 64, 0},
        {"compressed, short length", &comp, 32, 0},
        {"negative length", &comp, -33, 0},
        {"zero length", &comp, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(secp_on_curve(c.key->data(), c.len), c.want) << c.what;
        EXPECT_EQ(secp_ecdsa_verify(d.data(), r.data(), s.data(), c.key->data(), c.len), c.want)
            << c.what;
    }
    Bytes off = comp;
    // About half of all x values have a point. The loop that follows steps the last byte of x
    // until the library refuses the key, and does not run at all if this first change already gave
    // such an x.
    off[1] ^= 0x01;  // x likely without a point: find one that the library refuses
    while (secp256k1_ec_pubkey_parse(secp256k1_context_static, &lib, off.data(), 33)) off[32]++;
    EXPECT_EQ(0, secp_on_curve(off.data(), 33));
    EXPECT_EQ(0, secp_on_curve(nullptr, 33));
}

TEST(Secp, SignIsDeterministicLowSAndKnownVector) {
    // Secret 1 over SHA-256("Satoshi Nakamoto"): the widely published RFC 6979 vector.
    Bytes sk = secret(1), d = digest_of("Satoshi Nakamoto"), r(32), s(32), r2(32), s2(32);
    ASSERT_EQ(1, secp_ecdsa_sign(d.data(), sk.data(), r.data(), s.data()));
    EXPECT_EQ(vt::to_hex(r), "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8");
    EXPECT_EQ(vt::to_hex(s), "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
    ASSERT_EQ(1, secp_ecdsa_sign(d.data(), sk.data(), r2.data(), s2.data()));
    EXPECT_EQ(r, r2);
    EXPECT_EQ(s, s2);
    // Half the order begins with 0x7f, so a low S has a first byte of at most 0x7f.
    EXPECT_LT(s[0], 0x80);  // low S

    // A non-zero fill pattern makes any write to r or s visible after the refused signing, even a
    // write of zeros.
    Bytes z(32, 0xAB), rz = z, sz = z;
    EXPECT_EQ(0, secp_ecdsa_sign(d.data(), secret(0).data(), rz.data(), sz.data()));
    EXPECT_EQ(rz, z);  // nothing written on failure
    EXPECT_EQ(sz, z);
}

TEST(Secp, VerifyEdges) {
    Bytes sk = secret(42), pk(33), d = digest_of("edges"), r(32), s(32);
    ASSERT_EQ(1, secp_pubkey(sk.data(), pk.data()));
    ASSERT_EQ(1, secp_ecdsa_sign(d.data(), sk.data(), r.data(), s.data()));
    // (r, n - s) satisfies the same ECDSA equation as (r, s), so the table wants it accepted. The
    // library's own verify takes low S only, which means the high twin has to be normalized before
    // it gets there.
    Bytes zero(32, 0), n = vt::from_hex(ORDER_HEX), ff(32, 0xFF), high_s = order_minus(s);
    Bytes other = digest_of("other");
    Bytes unc = uncompressed(sk);
    const struct {
        const char *what;
        // These are references, so the byte vectors they bind to must outlive the table.
        const Bytes &dg, &r, &s, &key;
        int want;
    } cases[] = {
        {"valid", d, r, s, pk, 1},
        {"valid, uncompressed key", d, r, s, unc, 1},
        {"high S twin", d, r, high_s, pk, 1},
        {"other digest", other, r, s, pk, 0},
        {"r zero", d, zero, s, pk, 0},
        {"s zero", d, r, zero, pk, 0},
        {"r = order", d, n, s, pk, 0},
        {"s = order", d, r, n, pk, 0},
        {"r above order", d, ff, s, pk, 0},
        {"s above order", d, r, ff, pk, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(secp_ecdsa_verify(c.dg.data(), c.r.data(), c.s.data(), c.key.data(),
                                    (int)c.key.size()),
                  c.want)
            << c.what;
}

TEST(Secp, SigningContextCreatedOnceUnderRace) {
    constexpr int N = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    // All buffers exist before a thread starts, and each thread writes only its own, so the vector
    // needs no lock.
    std::vector<Bytes> out(N, Bytes(33));
    for (int i = 0; i < N; i++)
        ts.emplace_back([&, i] {
            // Each thread reports in and then spins on go, so that the calls to secp_pubkey start
            // as close together as possible.
            ready++;
            while (!go.load()) std::this_thread::yield();
            // i + 1 keeps the first thread off the invalid zero secret and gives it secret 1,
            // whose public key is checked at the end.
            secp_pubkey(secret((uint8_t)(i + 1)).data(), out[i].data());
        });
    while (ready.load() < N) std::this_thread::yield();
    go = true;
    for (auto &t : ts) t.join();
    EXPECT_EQ(1, secp_signing_context_creations());
    EXPECT_EQ(vt::to_hex(out[0]), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

// Independent hash to curve: OpenSSL's SHA-256 and Euler's criterion on x^3 + 7 mod p.
int reference_h2c(const Bytes &data, Bytes &point) {
    // Try and increment: hashes tag, data and counter, and takes the first digest that is the x of
    // a curve point. Returns that counter, or -1 with point untouched if 256 counters all fail.
    BN_CTX *bn = BN_CTX_new();
    BIGNUM *p = nullptr, *x = BN_new(), *rhs = BN_new(), *e = BN_new(), *t = BN_new();
    BN_hex2bn(&p, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
    BN_sub(e, p, BN_value_one());
    // p is odd, so the shift gives exactly (p - 1) / 2, the exponent Euler's criterion needs.
    BN_rshift1(e, e);
    int found = -1;
    for (uint32_t c = 0; c < 256 && found < 0; c++) {
        Bytes msg = {'E', 'C', 'M', 'H', 'h', '2', 'c', '1'};
        msg.insert(msg.end(), data.begin(), data.end());
        // The counter is appended as four little-endian bytes: c = 1 adds 01 00 00 00.
        for (int i = 0; i < 4; i++) msg.push_back((uint8_t)(c >> (8 * i)));
        uint8_t h[32];
        unsigned hl = 0;
        EVP_Digest(msg.data(), msg.size(), h, &hl, EVP_sha256(), nullptr);
        BN_bin2bn(h, 32, x);
        // One subtraction fully reduces x, because a 256-bit digest is below 2p.
        if (BN_cmp(x, p) >= 0) BN_sub(x, x, p);
        BN_mod_sqr(rhs, x, p, bn);
        BN_mod_mul(rhs, rhs, x, p, bn);
        BN_set_word(t, 7);
        BN_mod_add(rhs, rhs, t, p, bn);
        BN_mod_exp(t, rhs, e, p, bn);
        // The power is 1 when x^3 + 7 is a non-zero square, meaning a y exists, and p - 1 when it
        // is not a square.
        if (BN_is_one(t)) {
            point.assign(33, 0);
            // Prefix 0x02 names the point with even y, so y itself never has to be computed.
            point[0] = 0x02;
            // Pads on the left to 32 bytes; an x with leading zero bytes would otherwise be
            // misplaced.
            BN_bn2binpad(x, point.data() + 1, 32);
            found = (int)c;
        }
    }
    BN_free(p); BN_free(x); BN_free(rhs); BN_free(e); BN_free(t);
    BN_CTX_free(bn);
    return found;
}

TEST(Ecmh, HashToCurveMatchesIndependentReference) {
    std::vector<Bytes> inputs = {{}, {'a'}, {'v', 'e', 'x', 'o', 'n', 'e', 't'}, {'d', 'o', 'g', 'e'},
                                 Bytes(32, 0xFF), Bytes(32, 0x00)};
    // The fixed seed gives the same inputs on every run. Lengths run from 0 to 99: with 8 tag
    // bytes, 4 counter bytes and at least 9 of SHA-256 padding, up to 43 data bytes fit one
    // 64-byte block and longer inputs need two.
    std::mt19937_64 rng(119);
    for (int i = 0; i < 40; i++) {
        Bytes v(rng() % 100);
        for (auto &b : v) b = (uint8_t)rng();
        inputs.push_back(v);
    }
    bool saw_nonzero_counter = false;
    for (const auto &in : inputs) {
        Bytes want, got(33);
        int wc = reference_h2c(in, want);
        int gc = secp_ecmh_hash(in.data(), (int32_t)in.size(), got.data());
        ASSERT_EQ(gc, wc) << vt::to_hex(in);
        ASSERT_EQ(vt::to_hex(got), vt::to_hex(want)) << vt::to_hex(in);
        saw_nonzero_counter |= gc > 0;
    }
    // Roughly half the inputs should need a second try. Without this check, the retry path and the
    // counter's encoding could go unexercised unnoticed.
    EXPECT_TRUE(saw_nonzero_counter);
}

TEST(Ecmh, EmptyAndNegativeLengthHashAlike) {
    uint8_t a[33], b[33], c[33];
    const uint8_t junk[4] = {1, 2, 3, 4};
    int ca = secp_ecmh_hash(nullptr, 0, a);
    // Four real bytes with length -4: the result must equal that of the empty input, so the junk
    // may not influence it.
    int cb = secp_ecmh_hash(junk, -4, b);
    int cc = secp_ecmh_hash(junk, 0, c);
    EXPECT_EQ(ca, cb);
    EXPECT_EQ(ca, cc);
    EXPECT_EQ(0, memcmp(a, b, 33));
    EXPECT_EQ(0, memcmp(a, c, 33));
}

TEST(Ecmh, GroupLaws) {
    Bytes id(33), zero(33, 0), A(33), B(33), C(33);
    secp_ecmh_identity(id.data());
    EXPECT_EQ(id, zero);
    secp_ecmh_hash((const uint8_t *)"A", 1, A.data());
    secp_ecmh_hash((const uint8_t *)"B", 1, B.data());
    secp_ecmh_hash((const uint8_t *)"C", 1, C.data());

    // The accumulator is taken by value because secp_ecmh_add changes its first argument in place;
    // A, B and C stay intact for the later checks.
    auto add = [](Bytes acc, const Bytes &o) {
        secp_ecmh_add(acc.data(), o.data());
        return acc;
    };
    auto neg = [](Bytes v) {
        secp_ecmh_negate(v.data());
        return v;
    };
    EXPECT_EQ(add(A, id), A);                       // identity on the right
    EXPECT_EQ(add(id, A), A);                       // and on the left
    EXPECT_EQ(add(id, id), id);
    // The point at infinity has no compressed encoding, so 33 zero bytes stand for it. Sums are
    // compared byte by byte, hence a cancelled sum must come back in exactly that form.
    EXPECT_EQ(add(A, neg(A)), zero);                // inverse gives 33 zero bytes
    EXPECT_EQ(neg(id), id);
    EXPECT_EQ(neg(neg(A)), A);
    EXPECT_EQ(add(A, B), add(B, A));                // order of insertion does not matter
    EXPECT_EQ(add(add(A, B), C), add(A, add(B, C)));
    // Adding A to itself cannot use the formula for two distinct points, so this covers the
    // doubling case: 2A + B - A = A + B.
    EXPECT_EQ(add(add(add(A, A), B), neg(A)), add(A, B));  // doubling, then removal
    EXPECT_EQ(add(add(A, neg(B)), B), A);           // remove, re-add
    Bytes marked = zero;
    marked[5] = 0x77;                               // prefix 0 is the identity whatever follows
    EXPECT_EQ(add(A, marked), A);
    Bytes bad = A;
    bad[0] = 0x05;                                  // unparsable: accumulator unchanged
    EXPECT_EQ(add(B, bad), B);
    // The reverse case: a malformed accumulator is also left as it was, not replaced by the valid
    // operand.
    EXPECT_EQ(add(bad, B), bad);
}

TEST(Secp, SelftestsReturnZero) {
    EXPECT_EQ(0, secp_selftest());
    EXPECT_EQ(0, secp_ecmh_selftest());
}

}  // namespace
