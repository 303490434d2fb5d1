// Hashing, curve wrappers, the owner test, the name rule and the strict integer codecs that
// the state op and the delegation certificate are written with.
#include <atomic>
#include <cstring>

#include "dns/zs.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "statemachine/sm.h"

void zs_sha256(const uint8_t *data, size_t len, uint8_t out[32]) {
    sha256_ctx c;
    sha256_init(&c);
    // The streaming update takes 32-bit lengths.
    while (len > 0) {
        uint32_t n = len > 0x40000000u ? 0x40000000u : (uint32_t)len;
        sha256_update(&c, data, n);
        data += n;
        len -= n;
    }
    sha256_final(&c, out);
}

// RIPEMD-160 over SHA-256, the hash by which both owner keys and owner scripts are compared with a
// name's owner.
void zs_hash160(const uint8_t *data, size_t len, uint8_t out[20]) {
    uint8_t d[32];
    zs_sha256(data, len, d);
    ripemd160(d, 32, out);
}

int zs_pubkey(const uint8_t seckey[32], uint8_t pubkey[33]) { return secp_pubkey(seckey, pubkey); }

// The signature is r followed by s, 32 bytes each, which is why low_s is given sig + 32 elsewhere.
int zs_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t sig[64]) {
    return secp_ecdsa_sign(digest, seckey, sig, sig + 32);
}

// A bare count that orders no other data, so relaxed access is enough.
static std::atomic<uint64_t> verify_calls{0};

uint64_t zs_verify_calls() { return verify_calls.load(std::memory_order_relaxed); }

// Counts the call before looking at the key, so a key off the curve is counted too. A high s is
// not refused here; callers test low_s themselves.
int zs_ecdsa_verify(const uint8_t digest[32], const uint8_t sig[64], const uint8_t *key,
                    int key_len) {
    verify_calls.fetch_add(1, std::memory_order_relaxed);
    if (!key || !secp_on_curve(key, key_len)) return 0;
    return secp_ecdsa_verify(digest, sig, sig + 32, key, key_len) == 1;
}

// Hashes the key bytes as encoded, so the compressed and uncompressed forms of one key belong to
// different owners.
int zs_key_is_owner(const uint8_t *key, int key_len, const uint8_t owner[20]) {
    if (!key || key_len <= 0) return 0;
    uint8_t h[20];
    zs_hash160(key, (size_t)key_len, h);
    return memcmp(h, owner, 20) == 0;
}

int zs_name_valid(const char *name, size_t len) { return sm_name_valid(name, len); }

// Writes one to nine bytes and returns how many; out must have the room. 300 becomes FD 2C 01.
int zs_wvar(uint8_t *out, uint64_t v) {
    if (v < 0xFD) {
        out[0] = (uint8_t)v;
        return 1;
    }
    int n;
    if (v <= 0xFFFF) {
        out[0] = 0xFD;
        n = 2;
    } else if (v <= 0xFFFFFFFFull) {
        out[0] = 0xFE;
        n = 4;
    } else {
        out[0] = 0xFF;
        n = 8;
    }
    for (int i = 0; i < n; i++) out[1 + i] = (uint8_t)(v >> (8 * i));
    return 1 + n;
}

// Moves pos and sets v on success alone, so a failed read leaves the caller's position as it was.
int zs_rvar(const uint8_t *buf, size_t len, size_t *pos, uint64_t *v) {
    if (!buf || !pos || *pos >= len) return 0;
    size_t p = *pos;
    uint8_t b = buf[p];
    if (b < 0xFD) {
        *v = b;
        *pos = p + 1;
        return 1;
    }
    size_t n = b == 0xFD ? 2 : b == 0xFE ? 4 : 8;
    uint64_t min = b == 0xFD ? 0xFD : b == 0xFE ? 0x10000ull : 0x100000000ull;
    // p is below len here, so the subtraction cannot wrap.
    if (len - p - 1 < n) return 0;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) x |= (uint64_t)buf[p + 1 + i] << (8 * i);
    // FD 05 00 is refused because 5 fits in one byte. Otherwise the same fields could be spelled
    // in several ways, each with its own op_id.
    if (x < min) return 0;  // one encoding per value
    *v = x;
    *pos = p + 1 + n;
    return 1;
}

int zs_wle32(uint8_t *out, uint32_t v) {
    for (int i = 0; i < 4; i++) out[i] = (uint8_t)(v >> (8 * i));
    return 4;
}

// The caller must have checked that four bytes are there. Widening before the shift keeps a high
// top byte out of the sign bit of int.
uint32_t zs_rle32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
