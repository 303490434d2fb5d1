// Thin wrappers over libsecp256k1 for keys and signatures, and the elliptic-curve multiset
// hash (ECMH). Digests are signed and verified as given; no hashing happens here.
#pragma once
#include <cstdint>

// 1 when key is 33 bytes with prefix 0x02/0x03 or 65 bytes with prefix 0x04 and parses as a
// curve point. Other lengths and the hybrid prefixes are refused before the library is asked.
int secp_on_curve(const uint8_t *key, int key_len);

// 1 when the compact signature (r, s) verifies for digest under key; high S is accepted.
int secp_ecdsa_verify(const uint8_t digest[32], const uint8_t r[32], const uint8_t s[32],
                      const uint8_t *key, int key_len);

// Deterministic (RFC 6979) low-S signature; 1 and r, s written, or 0 with nothing written.
int secp_ecdsa_sign(const uint8_t digest[32], const uint8_t seckey[32], uint8_t r[32],
                    uint8_t s[32]);

// Compressed public key of seckey; 0 when the secret key is zero or not below the order.
int secp_pubkey(const uint8_t seckey[32], uint8_t out[33]);

// Multiset hash values are 33 bytes: 33 zero bytes (any value with prefix 0) is the identity,
// anything else a compressed point.
void secp_ecmh_identity(uint8_t v[33]);
// Hash to curve: returns the counter at which a point was found. len <= 0 hashes no data.
int secp_ecmh_hash(const uint8_t *data, int32_t len, uint8_t out[33]);
void secp_ecmh_add(uint8_t acc[33], const uint8_t other[33]);
void secp_ecmh_negate(uint8_t v[33]);

int secp_selftest();
int secp_ecmh_selftest();

// How many times the signing context has been created (0 before the first signing call,
// then 1 for the life of the process).
int secp_signing_context_creations();
