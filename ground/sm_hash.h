// The program's own SHA-256 (streaming), RIPEMD-160 and hash160.
// No shared state: every call works on caller-owned memory.
#pragma once
#include <cstddef>
#include <cstdint>

struct sha256_ctx {
    uint8_t block[64];   // bytes of the block being filled
    uint32_t fill;       // bytes in block (0..63 between calls)
    uint64_t bit_count;  // bits already compressed
    uint32_t state[8];   // chaining value
};

void sha256_init(sha256_ctx *ctx);
// Appends len bytes; len 0 does nothing.
void sha256_update(sha256_ctx *ctx, const uint8_t *data, uint32_t len);
// Compresses one 64-byte block into the state (does not touch fill or bit count).
void sha256_transform(sha256_ctx *ctx, const uint8_t block[64]);
// Pads and writes the digest; the context is spent until sha256_init.
void sha256_final(sha256_ctx *ctx, uint8_t out[32]);
// One-shot SHA-256 of a buffer of any size.
void sha256(const uint8_t *data, size_t len, uint8_t out[32]);

// One-shot RIPEMD-160.
void ripemd160(const uint8_t *data, uint64_t len, uint8_t out[20]);
// RIPEMD-160 of the SHA-256 of the data; a negative length hashes no bytes.
void hash160(const uint8_t *data, int32_t len, uint8_t out[20]);

// Block-function backends. The fastest one the processor supports is chosen on first use;
// tests force each in turn to check them against the same vectors.
enum { SHA256_IMPL_PORTABLE = 0, SHA256_IMPL_SHANI = 1 };
int sha256_impl_available(int impl);  // 1 when this processor can run it
int sha256_impl_current();
int sha256_set_impl(int impl);        // 1 when switched, 0 when unavailable (nothing changes)

// Internal: compress n consecutive 64-byte blocks into state.
void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t n);
void sha256_blocks_shani(uint32_t state[8], const uint8_t *data, size_t n);
int sha256_cpu_has_shani();
