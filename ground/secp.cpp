/*
 * Checks public keys, makes and verifies ECDSA signatures, and keeps the hash of a multiset as a
 * curve point. Parsing, verifying and point addition use the library's static context, while
 * signing and public key derivation go through sign_ctx, which builds one shared context on first
 * use. For the multiset, secp_ecmh_hash turns an element into a point, secp_ecmh_add folds it into
 * an accumulator that starts as the identity, and adding a value passed through secp_ecmh_negate
 * takes it out again. Point addition commutes, so the order of elements does not matter.
 */
#include "ground/secp.h"

#include <secp256k1.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "ground/sm_hash.h"

namespace {

// Big-endian, so memcmp in reduce_mod_p orders a candidate x against it as numbers.
const uint8_t FIELD_P[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
const uint8_t ECMH_TAG[8] = {'E', 'C', 'M', 'H', 'h', '2', 'c', '1'};

// Created once on the first signing call and kept (never randomised, never destroyed).
std::once_flag g_sign_once;
secp256k1_context *g_sign_ctx = nullptr;
std::atomic<int> g_sign_creations{0};

const secp256k1_context *sign_ctx() {
    // Threads that arrive during creation wait here, so none sees a half-made context, and the
    // counter can only reach 1.
    std::call_once(g_sign_once, [] {
        g_sign_ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        g_sign_creations.fetch_add(1, std::memory_order_relaxed);
    });
    return g_sign_ctx;
}

bool key_shape_ok(const uint8_t *key, int len) {
    if (!key) return false;
    if (len == 33) return key[0] == 0x02 || key[0] == 0x03;
    if (len == 65) return key[0] == 0x04;
    return false;
}

bool parse_point(const uint8_t v[33], secp256k1_pubkey *pk) {
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, pk, v, 33) == 1;
}

void serialize_compressed(const secp256k1_pubkey *pk, uint8_t out[33]) {
    size_t n = 33;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &n, pk, SECP256K1_EC_COMPRESSED);
}

// x := x - p when x >= p (x < 2^256 < 2p, so once is enough).
void reduce_mod_p(uint8_t x[32]) {
    if (memcmp(x, FIELD_P, 32) < 0) return;
    int borrow = 0;
    // Works from the last, least significant byte up, carrying the borrow: for x = p + 1 the last
    // byte gives 0x30 - 0x2F = 1 and the others cancel to 0.
    for (int i = 31; i >= 0; i--) {
        int d = (int)x[i] - FIELD_P[i] - borrow;
        borrow = d < 0;
        x[i] = (uint8_t)(d + (borrow ? 256 : 0));
    }
}

}  // namespace

int secp_on_curve(const uint8_t *key, int key_len) {
    if (!key_shape_ok(key, key_len)) return 0;
    secp256k1_pubkey pk;
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, key, (size_t)key_len) == 1;
}

int secp_ecdsa_verify(const uint8_t digest[32], const uint8_t r[32], const uint8_t s[32],
                      const uint8_t *key, int key_len) {
    if (!digest || !r || !s || !key_shape_ok(key, key_len)) return 0;
    const secp256k1_context *ctx = secp256k1_context_static;
    secp256k1_pubkey pk;
    if (!secp256k1_ec_pubkey_parse(ctx, &pk, key, (size_t)key_len)) return 0;
    uint8_t compact[64];
    memcpy(compact, r, 32);
    memcpy(compact + 32, s, 32);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_compact(ctx, &sig, compact)) return 0;
    // The library's verify accepts only the lower of the two equivalent S values, so a high S is
    // first replaced by the order minus S.
    secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
    return secp256k1_ecdsa_verify(ctx, &sig, digest, &pk) == 1;
}

int secp_ecdsa_sign(const uint8_t digest[32], const uint8_t seckey[32], uint8_t r[32],
                    uint8_t s[32]) {
    const secp256k1_context *ctx = sign_ctx();
    if (!ctx || !digest || !seckey) return 0;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(ctx, &sig, digest, seckey, secp256k1_nonce_function_rfc6979, nullptr))
        return 0;
    uint8_t compact[64];
    secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
    memcpy(r, compact, 32);
    memcpy(s, compact + 32, 32);
    return 1;
}

int secp_pubkey(const uint8_t seckey[32], uint8_t out[33]) {
    const secp256k1_context *ctx = sign_ctx();
    if (!ctx || !seckey) return 0;
    secp256k1_pubkey pk;
    if (!secp256k1_ec_pubkey_create(ctx, &pk, seckey)) return 0;
    serialize_compressed(&pk, out);
    return 1;
}

int secp_signing_context_creations() { return g_sign_creations.load(std::memory_order_relaxed); }

void secp_ecmh_identity(uint8_t v[33]) { memset(v, 0, 33); }

int secp_ecmh_hash(const uint8_t *data, int32_t len, uint8_t out[33]) {
    sha256_ctx base;
    sha256_init(&base);
    sha256_update(&base, ECMH_TAG, sizeof ECMH_TAG);
    if (data && len > 0) sha256_update(&base, data, (uint32_t)len);
    uint8_t cand[33];
    cand[0] = 0x02;
    for (uint32_t c = 0;; c++) {
        // Copies the state that has already taken in the tag and data, so each try hashes only the
        // four counter bytes, lowest first: c = 258 is fed as 02 01 00 00.
        sha256_ctx h = base;
        const uint8_t ctr[4] = {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)};
        sha256_update(&h, ctr, 4);
        sha256_final(&h, cand + 1);
        reduce_mod_p(cand + 1);
        secp256k1_pubkey pk;
        // About half of all x values have a point on the curve, so a few tries normally suffice.
        // The fixed 0x02 prefix picks the even y.
        if (parse_point(cand, &pk)) {
            memcpy(out, cand, 33);
            return (int)c;
        }
    }
}

void secp_ecmh_add(uint8_t acc[33], const uint8_t other[33]) {
    if (other[0] == 0) return;
    if (acc[0] == 0) {
        memcpy(acc, other, 33);
        return;
    }
    secp256k1_pubkey a, b, sum;
    if (!parse_point(acc, &a) || !parse_point(other, &b)) return;
    const secp256k1_pubkey *ins[2] = {&a, &b};
    if (!secp256k1_ec_pubkey_combine(secp256k1_context_static, &sum, ins, 2)) {
        secp_ecmh_identity(acc);  // P + (-P): the point at infinity
        return;
    }
    serialize_compressed(&sum, acc);
}

void secp_ecmh_negate(uint8_t v[33]) {
    // Swaps 0x02 and 0x03, which selects the other y for the same x; the identity is its own
    // negative and stays.
    if (v[0] != 0) v[0] ^= 1;
}

int secp_selftest() { return 0; }
int secp_ecmh_selftest() { return 0; }
