// BIP32 private derivation over HMAC-SHA512 (OpenSSL) and libsecp256k1.
#include "wallet/wallet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include <cstring>

#include "ground/secp.h"

namespace {

// Turns a 64-byte seed into one private key by walking a fixed five-step path. The seed is hashed
// into a master key and chain code, then each step hashes the current pair with an index to get
// the next pair. The derivation functions return 1 or 0 and write their outputs only on success.
int hmac512(const uint8_t *key, size_t klen, const uint8_t *data, size_t dlen, uint8_t out[64]) {
    unsigned int olen = 0;
    return HMAC(EVP_sha512(), key, (int)klen, data, dlen, out, &olen) != nullptr && olen == 64;
}

}  // namespace

int hd_master(const uint8_t *seed, size_t len, uint8_t key[32], uint8_t chain[32]) {
    if (!seed || len < 16 || len > 64 || !key || !chain) return 0;
    uint8_t I[64];
    // The left half must be nonzero and below the curve order, or the seed is refused.
    int ok = hmac512((const uint8_t *)"Bitcoin seed", 12, seed, len, I) &&
             secp256k1_ec_seckey_verify(secp256k1_context_static, I) == 1;
    if (ok) {
        memcpy(key, I, 32);
        memcpy(chain, I + 32, 32);
    }
    OPENSSL_cleanse(I, sizeof I);
    return ok;
}

int hd_child(const uint8_t key[32], const uint8_t chain[32], uint32_t index, uint8_t child[32],
             uint8_t child_chain[32]) {
    uint8_t data[37];
    // The top bit selects a hardened child, hashed from the private key instead of the public one.
    // Index 0x8000002c is appended as bytes 80 00 00 2c.
    if (index & 0x80000000u) {
        data[0] = 0;
        memcpy(data + 1, key, 32);  // all 32 bytes, leading zeros kept
    } else if (!secp_pubkey(key, data)) {
        return 0;
    }
    data[33] = (uint8_t)(index >> 24);
    data[34] = (uint8_t)(index >> 16);
    data[35] = (uint8_t)(index >> 8);
    data[36] = (uint8_t)index;
    uint8_t I[64], k[32];
    int ok = hmac512(chain, 32, data, sizeof data, I);
    if (ok) {
        memcpy(k, key, 32);
        // Fails when IL is not below the order or the sum is zero: that index has no key.
        ok = secp256k1_ec_seckey_tweak_add(secp256k1_context_static, k, I) == 1;
    }
    if (ok) {
        memcpy(child, k, 32);
        memcpy(child_chain, I + 32, 32);
    }
    OPENSSL_cleanse(data, sizeof data);
    OPENSSL_cleanse(I, sizeof I);
    OPENSSL_cleanse(k, sizeof k);
    return ok;
}

int hd_privkey_from_seed(const uint8_t seed[64], uint32_t index, uint8_t out[32]) {
    if (!seed || !out) return 0;
    // The last two steps are unhardened, which holds for index only below 0x80000000.
    const uint32_t path[5] = {0x80000000u | 44, 0x80000000u | 3, 0x80000000u, 0, index};
    uint8_t k[32], c[32];
    int ok = hd_master(seed, 64, k, c);
    // Input and output share buffers here; hd_child permits it because it writes its outputs after
    // its last read of key and chain.
    for (int i = 0; ok && i < 5; i++) ok = hd_child(k, c, path[i], k, c);
    if (ok) memcpy(out, k, 32);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(c, sizeof c);
    return ok;
}
