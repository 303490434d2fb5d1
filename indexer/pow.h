// Proof of work of a scrypt coin with merged mining and Digishield difficulty: the header
// hash, 256-bit target and work arithmetic, compact bits, the next-bits rule and the check of
// one header (plain or with its merged-mining proof). No state.
//
// 256-bit numbers are 32-byte arrays read as little-endian integers (byte 31 most significant);
// hashes compare in the byte order the hash function produced.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ground/scrypt.h"

enum { IDX_POW_N = 1024 };

// Scrypt (N = 1024, r = 1, p = 1) of an 80-byte header, password and salt both the header.
void idx_pow_hash(const uint8_t header[80], uint8_t out[32]);
// Four header hashes at once: one hash is bound by the latency of its salsa chain, so a
// batch (headers of a branch being weighed) runs four in the time of about one where the
// processor has AVX-512. Same results as four idx_pow_hash calls.
void idx_pow_hash_x4(const uint8_t *const headers[4], uint8_t *const out[4]);

// The 80 bytes whose scrypt hash the check of this header compares with its target: the
// header itself, or the parent header of its merged-mining proof. Null when the proof is
// malformed (the check then refuses it without hashing).
const uint8_t *idx_pow_hashed_header(const uint8_t *hdr, size_t len);
// Hashes the headers ahead, four at a time, for checks that follow on this thread: a later
// idx_pow_hash of one of them (up to the last 16) is answered without hashing again. The
// checks, their order and their results are unchanged; only the hashing moves earlier.
void idx_pow_prehash(const uint8_t *const headers[], int n);

// Decodes compact bits; 0 (target zeroed) when the mantissa is 0 or shifts out, the sign flag
// is set or the exponent exceeds 32.
int idx_pow_bits_target(uint32_t bits, uint8_t target[32]);
uint32_t target_to_bits(const uint8_t target[32]);  // 0 for a zero target

// floor(2^256 / (target + 1)); zero for invalid bits.
void idx_pow_work(uint32_t bits, uint8_t out[32]);
void idx_pow_work_add(uint8_t acc[32], const uint8_t add[32]);  // modulo 2^256
int idx_pow_work_cmp(const uint8_t a[32], const uint8_t b[32]);  // -1, 0, 1
int cmp256(const uint8_t a[32], const uint8_t b[32]);
void u256_add(uint8_t acc[32], const uint8_t add[32]);

// Digishield with 60 s spacing and a one-block window: bits required of the block after the
// one with prev_bits/prev_time, whose predecessor has before_time. 0 when prev_bits or
// limit_bits are invalid.
uint32_t idx_pow_next_bits(uint32_t prev_bits, int64_t prev_time, int64_t before_time,
                           uint32_t limit_bits);

// Checks the proof of work of the header at hdr (80 bytes, followed by the merged-mining proof
// when version bit 0x100 is set) against the coin's limit (compact) and chain id. 1 valid, with
// the bytes of header and proof in *consumed; else 0 and the reason in msg (when given).
int idx_pow_check2(const uint8_t *hdr, size_t len, uint32_t pow_limit, uint32_t chain_id,
                   size_t *consumed, char *msg, size_t msg_size);
int idx_pow_check(const uint8_t *hdr, size_t len, uint32_t pow_limit, uint32_t chain_id,
                  char *msg, size_t msg_size);

// Number of failed self-test checks, each printed to standard error.
int idx_pow_selftest();
