// Scrypt with r = 1 and p = 1 (the proof-of-work hash), on the program's own SHA-256.
#pragma once
#include <cstddef>
#include <cstdint>

// scrypt(password = salt = data, N, r = 1, p = 1) into out[outlen]. N must be a power of two
// of at least 2; otherwise, or when the N x 128-byte table cannot be allocated, out is filled
// with 0xFF (a hash that meets no target) and the result is 0. 1 on success.
int scrypt_r1p1(const uint8_t *data, size_t len, uint32_t N, uint8_t *out, size_t outlen);

// Pieces, exposed for their published vectors.
// PBKDF2-HMAC-SHA256 with one iteration.
void pbkdf2_c1(const uint8_t *pass, size_t plen, const uint8_t *salt, size_t slen, uint8_t *out,
               size_t outlen);
// Salsa20/8 core on 16 little-endian words, in place.
void salsa8(uint32_t B[16]);
// BlockMix with r = 1 on 32 words (two 64-byte blocks), in place.
void blockmix_r1(uint32_t B[32]);
// ROMix with r = 1 on a 128-byte block, in place; V holds N x 128 bytes. Bytes are
// little-endian words as scrypt defines them.
void scrypt_romix_r1(uint8_t B[128], uint32_t N, uint32_t *V);

// ROMix backends: the fastest the processor supports is chosen on first use; tests and the
// benchmark switch between them. AVX2 runs single hashes on the scalar core and batches of
// two lanes; AVX-512 runs single hashes on one 128-bit lane and batches of four.
enum { SCRYPT_IMPL_SCALAR = 0, SCRYPT_IMPL_SSE2 = 1, SCRYPT_IMPL_AVX512 = 2, SCRYPT_IMPL_AVX2 = 3 };
int scrypt_impl_available(int impl);  // 1 when this processor can run it
int scrypt_impl_current();
int scrypt_set_impl(int impl);  // 1 when switched, 0 when unavailable (nothing changes)

// Four hashes of inputs of the same length at once (the four ROMix runs share one instruction
// stream where the processor allows); the same results as four scrypt_r1p1 calls.
int scrypt_r1p1_x4(const uint8_t *const data[4], size_t len, uint32_t N, uint8_t *const out[4],
                   size_t outlen);
