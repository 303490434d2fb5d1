// Entropy to address (phrase, PBKDF2 seed, five BIP32 steps, public key, hash160, Base58Check)
// against OpenSSL's PBKDF2-HMAC-SHA512 alone on the same phrase, in one run. The goal is the
// whole road within 1.1x of the PBKDF2 it cannot avoid.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "ground/base58.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "wallet/wallet.h"

namespace {

void BM_entropy_to_address(benchmark::State &st) {
    uint8_t e[16];
    for (int i = 0; i < 16; i++) e[i] = (uint8_t)(i * 29 + 1);
    for (auto _ : st) {
        char phrase[128];
        uint8_t seed[64], key[32], pub[33], h[20];
        char addr[64];
        bip39_mnemonic_from_entropy(e, phrase, sizeof phrase);
        bip39_seed_from_mnemonic(phrase, seed);
        hd_privkey_from_seed(seed, 0, key);
        secp_pubkey(key, pub);
        hash160(pub, 33, h);
        idx_b58check_encode(56, h, 20, addr, sizeof addr);
        benchmark::DoNotOptimize(addr);
        e[0] ^= (uint8_t)addr[5];
    }
}

void BM_openssl_pbkdf2_only(benchmark::State &st) {
    uint8_t e[16];
    for (int i = 0; i < 16; i++) e[i] = (uint8_t)(i * 29 + 1);
    char phrase[128];
    bip39_mnemonic_from_entropy(e, phrase, sizeof phrase);
    for (auto _ : st) {
        uint8_t seed[64];
        PKCS5_PBKDF2_HMAC(phrase, (int)strlen(phrase), (const unsigned char *)"mnemonic", 8, 2048,
                          EVP_sha512(), 64, seed);
        benchmark::DoNotOptimize(seed);
        phrase[0] = (char)('a' + (seed[0] & 7));
    }
}

}  // namespace

BENCHMARK(BM_entropy_to_address)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_pbkdf2_only)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
