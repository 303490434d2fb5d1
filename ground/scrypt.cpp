// Scrypt with r = 1, p = 1. The ROMix loop dominates: 2 x N BlockMix calls, each two
// Salsa20/8 cores. On x86-64 the cores run on SSE2 (AVX-512VL rotates when the processor has
// them) with each 64-byte block held in diagonal order, so that no shuffle is needed between
// cores; the scalar core serves other processors and the published vectors.
#include "ground/scrypt.h"
#include "ground/le.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ground/sm_hash.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
// The AVX2 and AVX-512 backends are also compiled under this macro: their functions carry target
// attributes, so no build flag is needed, and the processor is asked at run time before one of
// them is selected.
#define SCRYPT_SSE2 1
// GCC 12 reports the undefined pass-through operand inside the AVX-512 rotate and shuffle
// intrinsics as possibly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// ---- PBKDF2-HMAC-SHA256, one iteration ----

namespace {

// Both hashes are stopped just after their key block, so a MAC starts from a struct copy instead
// of hashing the key again. Work on copies: updating or finalising these contexts directly would
// spoil the key for the next MAC.
struct hmac_key {
    sha256_ctx inner;  // state after the ipad block
    sha256_ctx outer;  // state after the opad block
};

// Brings the key to exactly one 64-byte SHA-256 block, as HMAC requires: a longer key is replaced
// by its 32-byte digest, a shorter one is used as it is, and the zeroed tail of kb pads both. A
// 64-byte key is not hashed; a 65-byte key is.
void hmac_init(hmac_key *k, const uint8_t *key, size_t klen) {
    uint8_t kb[64] = {0};
    if (klen > 64) {
        sha256(key, klen, kb);
    } else if (klen) {
        // An empty key skips the copy and stays 64 zero bytes, so key may be null when klen is 0.
        memcpy(kb, key, klen);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x36;
    sha256_init(&k->inner);
    sha256_update(&k->inner, pad, 64);
    for (int i = 0; i < 64; i++) pad[i] = kb[i] ^ 0x5c;
    sha256_init(&k->outer);
    sha256_update(&k->outer, pad, 64);
}

// Feeds a buffer of any size (sha256_update takes 32-bit lengths).
void feed(sha256_ctx *c, const uint8_t *p, size_t n) {
    while (n) {
        // Pieces of at most 1 GiB keep the length within 32 bits. A 5 GiB buffer goes in as five
        // calls; casting its whole length to uint32_t would have hashed just 1 GiB of it. With n =
        // 0 there is no call, so p may be null then.
        uint32_t chunk = n > 0x40000000u ? 0x40000000u : (uint32_t)n;
        sha256_update(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
}

}  // namespace

// Output block i is HMAC(pass, salt followed by i). With a single iteration there is nothing to
// XOR in afterwards, so the first MAC is the block itself. The password and the salt are fully
// absorbed before the first byte of out is written.
void pbkdf2_c1(const uint8_t *pass, size_t plen, const uint8_t *salt, size_t slen, uint8_t *out,
               size_t outlen) {
    hmac_key k;
    hmac_init(&k, pass, plen);
    sha256_ctx salted = k.inner;  // the salt prefix is shared by every output block
    feed(&salted, salt, slen);
    // Block numbers start at 1 and are hashed big-endian, unlike the little-endian words used by
    // Salsa. The loop ends when outlen reaches 0: 128 bytes take four blocks, 40 bytes take two,
    // and 0 bytes write nothing.
    for (uint32_t i = 1; outlen; i++) {
        uint8_t ctr[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
        // Copying leaves the salted state intact for the next block, so a long salt is hashed
        // once, however many blocks are produced.
        sha256_ctx c = salted;
        sha256_update(&c, ctr, 4);
        uint8_t u[32];
        sha256_final(&c, u);
        // The same context now becomes the outer hash. u holds the inner digest until the update
        // has taken it in, and then receives the finished MAC.
        c = k.outer;
        sha256_update(&c, u, 32);
        sha256_final(&c, u);
        // The last block is cut to what is still wanted: for outlen = 40 the first pass copies 32
        // bytes and the second copies 8.
        size_t n = outlen < 32 ? outlen : 32;
        memcpy(out, u, n);
        out += n;
        outlen -= n;
    }
}

// ---- scalar core ----

static inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// Salsa20 core cut down to eight rounds, in place on 16 words. Each pass of the loop does two
// rounds, columns and then rows, so there are four passes. All additions wrap modulo 2^32, which
// the unsigned type guarantees.
void salsa8(uint32_t B[16]) {
    uint32_t x[16];
    memcpy(x, B, sizeof x);
    for (int i = 0; i < 8; i += 2) {
        // Column round. Each group of four lines updates one column, starting below its diagonal
        // word: the first group changes words 4, 8, 12 and then 0. Within a group every line uses
        // the result of the one before, so their order is fixed; the four groups share no words
        // and could run in any order.
        x[4] ^= rotl(x[0] + x[12], 7);
        x[8] ^= rotl(x[4] + x[0], 9);
        x[12] ^= rotl(x[8] + x[4], 13);
        x[0] ^= rotl(x[12] + x[8], 18);
        x[9] ^= rotl(x[5] + x[1], 7);
        x[13] ^= rotl(x[9] + x[5], 9);
        x[1] ^= rotl(x[13] + x[9], 13);
        x[5] ^= rotl(x[1] + x[13], 18);
        x[14] ^= rotl(x[10] + x[6], 7);
        x[2] ^= rotl(x[14] + x[10], 9);
        x[6] ^= rotl(x[2] + x[14], 13);
        x[10] ^= rotl(x[6] + x[2], 18);
        x[3] ^= rotl(x[15] + x[11], 7);
        x[7] ^= rotl(x[3] + x[15], 9);
        x[11] ^= rotl(x[7] + x[3], 13);
        x[15] ^= rotl(x[11] + x[7], 18);

        // Row round: the same pattern on rows, so the first group changes words 1, 2, 3 and then
        // 0. It needs the finished column round, since each row takes one word from every column.
        x[1] ^= rotl(x[0] + x[3], 7);
        x[2] ^= rotl(x[1] + x[0], 9);
        x[3] ^= rotl(x[2] + x[1], 13);
        x[0] ^= rotl(x[3] + x[2], 18);
        x[6] ^= rotl(x[5] + x[4], 7);
        x[7] ^= rotl(x[6] + x[5], 9);
        x[4] ^= rotl(x[7] + x[6], 13);
        x[5] ^= rotl(x[4] + x[7], 18);
        x[11] ^= rotl(x[10] + x[9], 7);
        x[8] ^= rotl(x[11] + x[10], 9);
        x[9] ^= rotl(x[8] + x[11], 13);
        x[10] ^= rotl(x[9] + x[8], 18);
        x[12] ^= rotl(x[15] + x[14], 7);
        x[13] ^= rotl(x[12] + x[15], 9);
        x[14] ^= rotl(x[13] + x[12], 13);
        x[15] ^= rotl(x[14] + x[13], 18);
    }
    // Adding the input back makes the core one-way; the rounds alone could be run backwards. This
    // is why x is a copy and B is left untouched until here.
    for (int i = 0; i < 16; i++) B[i] += x[i];
}

// BlockMix over two 64-byte halves. For r = 1 the reordering of output blocks that scrypt
// prescribes changes nothing, so the mix can be done in place with no second buffer.
void blockmix_r1(uint32_t B[32]) {
    for (int i = 0; i < 16; i++) B[i] ^= B[16 + i];
    salsa8(B);
    // The second half is mixed with the new first half, not the old one, so this must come after
    // the first salsa8 call.
    for (int i = 0; i < 16; i++) B[16 + i] ^= B[i];
    salsa8(B + 16);
}

// Counterpart of le32. Writing byte by byte gives the same result on any host byte order and needs
// no alignment of p.
static inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Fills V with N successive states, then does N mixes that each XOR in a row picked by the current
// state. V must hold N x 32 words and N must be a power of two. Rows are in plain word order here,
// whereas the vector versions store them in diagonal order.
static void romix_scalar(uint32_t X[32], uint32_t N, uint32_t *V) {
    for (uint32_t i = 0; i < N; i++) {
        // The state is saved before it is mixed: row 0 is the input itself, and row N-1 is the
        // input after N-1 mixes. The state after the Nth mix starts the second loop.
        memcpy(V + 32 * (size_t)i, X, 128);
        blockmix_r1(X);
    }
    for (uint32_t i = 0; i < N; i++) {
        // X[16] is the first word of the second 64-byte half. The mask equals a modulo just
        // because N is a power of two: with N = 1024 and X[16] = 0x12345, the row is 0x345 = 837.
        // The row depends on the previous mix, so these steps cannot be reordered.
        const uint32_t *v = V + 32 * (size_t)(X[16] & (N - 1));
        for (int k = 0; k < 32; k++) X[k] ^= v[k];
        blockmix_r1(X);
    }
}

// ---- SIMD core ----
//
// A 64-byte block is held as four vectors of diagonals:
//   A = (x0, x5, x10, x15)  B = (x4, x9, x14, x3)  C = (x8, x13, x2, x7)  D = (x12, x1, x6, x11)
// so a column round is B ^= (A+D)<<<7; C ^= (B+A)<<<9; D ^= (C+B)<<<13; A ^= (D+C)<<<18,
// and after rotating B, C, D by one, two and three lanes the row round has the same form.
// Word 0 stays in lane 0, which is the word ROMix indexes by.

#ifdef SCRYPT_SSE2
static const int DIAG[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};

// SSE2 has no rotate, so two shifts are combined. v is expanded twice, so pass an expression
// without side effects.
#define SALSA_SSE2_ROT(v, c) _mm_or_si128(_mm_slli_epi32(v, c), _mm_srli_epi32(v, 32 - (c)))
// On 128-bit vectors this single-instruction rotate belongs to AVX-512VL; AVX-512F alone does not
// provide it.
#define SALSA_AVX512_ROT(v, c) _mm_rol_epi32(v, c)

// Eight rounds plus the final addition, on variables named A, Bv, C and D at the place of use.
// After the column round, shuffle 0x39 turns d from (x12, x1, x6, x11) into (x1, x6, x11, x12),
// which lines x1 up with x0 and x3 for the row round; d and b swap roles there. The last three
// shuffles undo the first three, so the lanes are back in diagonal order before the next pass and
// the addition.
#define SALSA8_BODY(ROT)                                                      \
    __m128i a = A, b = Bv, c = C, d = D;                                      \
    for (int i = 0; i < 4; i++) {                                             \
        b = _mm_xor_si128(b, ROT(_mm_add_epi32(a, d), 7));                    \
        c = _mm_xor_si128(c, ROT(_mm_add_epi32(b, a), 9));                    \
        d = _mm_xor_si128(d, ROT(_mm_add_epi32(c, b), 13));                   \
        a = _mm_xor_si128(a, ROT(_mm_add_epi32(d, c), 18));                   \
        d = _mm_shuffle_epi32(d, 0x39);                                       \
        c = _mm_shuffle_epi32(c, 0x4E);                                       \
        b = _mm_shuffle_epi32(b, 0x93);                                       \
        d = _mm_xor_si128(d, ROT(_mm_add_epi32(a, b), 7));                    \
        c = _mm_xor_si128(c, ROT(_mm_add_epi32(d, a), 9));                    \
        b = _mm_xor_si128(b, ROT(_mm_add_epi32(c, d), 13));                   \
        a = _mm_xor_si128(a, ROT(_mm_add_epi32(b, c), 18));                   \
        d = _mm_shuffle_epi32(d, 0x93);                                       \
        c = _mm_shuffle_epi32(c, 0x4E);                                       \
        b = _mm_shuffle_epi32(b, 0x39);                                       \
    }                                                                         \
    A = _mm_add_epi32(A, a);                                                  \
    Bv = _mm_add_epi32(Bv, b);                                                \
    C = _mm_add_epi32(C, c);                                                  \
    D = _mm_add_epi32(D, d);

// ROMix over X (32 words in diagonal order); V rows in the same order.
#define ROMIX_BODY(SALSA)                                                                  \
    __m128i x0 = _mm_loadu_si128((const __m128i *)X), x1 = _mm_loadu_si128((const __m128i *)X + 1), \
            x2 = _mm_loadu_si128((const __m128i *)X + 2), x3 = _mm_loadu_si128((const __m128i *)X + 3), \
            y0 = _mm_loadu_si128((const __m128i *)X + 4), y1 = _mm_loadu_si128((const __m128i *)X + 5), \
            y2 = _mm_loadu_si128((const __m128i *)X + 6), y3 = _mm_loadu_si128((const __m128i *)X + 7); \
    __m128i *v = (__m128i *)V;                                                             \
    for (uint32_t i = 0; i < N; i++, v += 8) {                                             \
        _mm_store_si128(v + 0, x0);                                                        \
        _mm_store_si128(v + 1, x1);                                                        \
        _mm_store_si128(v + 2, x2);                                                        \
        _mm_store_si128(v + 3, x3);                                                        \
        _mm_store_si128(v + 4, y0);                                                        \
        _mm_store_si128(v + 5, y1);                                                        \
        _mm_store_si128(v + 6, y2);                                                        \
        _mm_store_si128(v + 7, y3);                                                        \
        x0 = _mm_xor_si128(x0, y0); x1 = _mm_xor_si128(x1, y1);                            \
        x2 = _mm_xor_si128(x2, y2); x3 = _mm_xor_si128(x3, y3);                            \
        SALSA(x0, x1, x2, x3);                                                             \
        y0 = _mm_xor_si128(y0, x0); y1 = _mm_xor_si128(y1, x1);                            \
        y2 = _mm_xor_si128(y2, x2); y3 = _mm_xor_si128(y3, x3);                            \
        SALSA(y0, y1, y2, y3);                                                             \
    }                                                                                      \
    const uint32_t mask = N - 1;                                                           \
    for (uint32_t i = 0; i < N; i++) {                                                     \
        const __m128i *w = (const __m128i *)V + 8 * (size_t)((uint32_t)_mm_cvtsi128_si32(y0) & mask); \
        x0 = _mm_xor_si128(x0, _mm_load_si128(w + 0));                                     \
        x1 = _mm_xor_si128(x1, _mm_load_si128(w + 1));                                     \
        x2 = _mm_xor_si128(x2, _mm_load_si128(w + 2));                                     \
        x3 = _mm_xor_si128(x3, _mm_load_si128(w + 3));                                     \
        y0 = _mm_xor_si128(y0, _mm_load_si128(w + 4));                                     \
        y1 = _mm_xor_si128(y1, _mm_load_si128(w + 5));                                     \
        y2 = _mm_xor_si128(y2, _mm_load_si128(w + 6));                                     \
        y3 = _mm_xor_si128(y3, _mm_load_si128(w + 7));                                     \
        x0 = _mm_xor_si128(x0, y0); x1 = _mm_xor_si128(x1, y1);                            \
        x2 = _mm_xor_si128(x2, y2); x3 = _mm_xor_si128(x3, y3);                            \
        SALSA(x0, x1, x2, x3);                                                             \
        y0 = _mm_xor_si128(y0, x0); y1 = _mm_xor_si128(y1, x1);                            \
        y2 = _mm_xor_si128(y2, x2); y3 = _mm_xor_si128(y3, x3);                            \
        SALSA(y0, y1, y2, y3);                                                             \
    }                                                                                      \
    _mm_storeu_si128((__m128i *)X + 0, x0);                                                \
    _mm_storeu_si128((__m128i *)X + 1, x1);                                                \
    _mm_storeu_si128((__m128i *)X + 2, x2);                                                \
    _mm_storeu_si128((__m128i *)X + 3, x3);                                                \
    _mm_storeu_si128((__m128i *)X + 4, y0);                                                \
    _mm_storeu_si128((__m128i *)X + 5, y1);                                                \
    _mm_storeu_si128((__m128i *)X + 6, y2);                                                \
    _mm_storeu_si128((__m128i *)X + 7, y3);

// The vectors are passed by reference because the macro body updates them in place. Forced
// inlining lets the state stay in registers through the ROMix loops instead of going through
// memory at each call.
static inline __attribute__((always_inline)) void salsa_sse2(__m128i &A, __m128i &Bv,
                                                             __m128i &C, __m128i &D) {
    SALSA8_BODY(SALSA_SSE2_ROT)
}
#define SALSA_SSE2(a, b, c, d) salsa_sse2(a, b, c, d)

// X must already be in diagonal order and is returned in it. X may have any alignment, but the
// rows are read and written with aligned instructions, so V must be 16-byte aligned. Lane 0 of y0
// is word 0 of the second half, the same word the scalar version reads as X[16].
static void romix_sse2(uint32_t X[32], uint32_t N, uint32_t *V) { ROMIX_BODY(SALSA_SSE2) }

// The target list has to cover what the body uses and match that of romix_avx512, or the compiler
// could not inline this function there.
__attribute__((target("avx512f,avx512vl"))) static inline __attribute__((always_inline)) void
salsa_avx512(__m128i &A, __m128i &Bv, __m128i &C, __m128i &D) {
    SALSA8_BODY(SALSA_AVX512_ROT)
}
#define SALSA_AVX512(a, b, c, d) salsa_avx512(a, b, c, d)

// Runs the same steps as romix_sse2 with real rotates. On a processor without these instructions
// it would stop with an illegal instruction, so reach it through the selected backend, which has
// been tested for support.
__attribute__((target("avx512f,avx512vl"))) static void romix_avx512(uint32_t X[32], uint32_t N,
                                                                     uint32_t *V) {
    ROMIX_BODY(SALSA_AVX512)
}

// Four independent ROMix runs at once, one per 128-bit lane of each 512-bit vector: one
// instruction stream advances four hashes, which fills the latency of the salsa chain that a
// single hash cannot. V holds N rows of eight vectors (512 bytes per row).
#define SALSA_X4_ROT(v, c) _mm512_rol_epi32(v, c)
// The 512-bit shuffle permutes words within each 128-bit lane and moves nothing between lanes, so
// the four hashes stay separate. The arguments are both read and assigned, so they must be
// variables, and they must not be called a, b, c or d, which the macro declares itself.
#define SALSA_X4(A, Bv, C, D)                                                           \
    do {                                                                                \
        __m512i a = A, b = Bv, c = C, d = D;                                            \
        for (int r = 0; r < 4; r++) {                                                   \
            b = _mm512_xor_si512(b, SALSA_X4_ROT(_mm512_add_epi32(a, d), 7));           \
            c = _mm512_xor_si512(c, SALSA_X4_ROT(_mm512_add_epi32(b, a), 9));           \
            d = _mm512_xor_si512(d, SALSA_X4_ROT(_mm512_add_epi32(c, b), 13));          \
            a = _mm512_xor_si512(a, SALSA_X4_ROT(_mm512_add_epi32(d, c), 18));          \
            d = _mm512_shuffle_epi32(d, (_MM_PERM_ENUM)0x39);                           \
            c = _mm512_shuffle_epi32(c, (_MM_PERM_ENUM)0x4E);                           \
            b = _mm512_shuffle_epi32(b, (_MM_PERM_ENUM)0x93);                           \
            d = _mm512_xor_si512(d, SALSA_X4_ROT(_mm512_add_epi32(a, b), 7));           \
            c = _mm512_xor_si512(c, SALSA_X4_ROT(_mm512_add_epi32(d, a), 9));           \
            b = _mm512_xor_si512(b, SALSA_X4_ROT(_mm512_add_epi32(c, d), 13));          \
            a = _mm512_xor_si512(a, SALSA_X4_ROT(_mm512_add_epi32(b, c), 18));          \
            d = _mm512_shuffle_epi32(d, (_MM_PERM_ENUM)0x93);                           \
            c = _mm512_shuffle_epi32(c, (_MM_PERM_ENUM)0x4E);                           \
            b = _mm512_shuffle_epi32(b, (_MM_PERM_ENUM)0x39);                           \
        }                                                                               \
        A = _mm512_add_epi32(A, a);                                                     \
        Bv = _mm512_add_epi32(Bv, b);                                                   \
        C = _mm512_add_epi32(C, c);                                                     \
        D = _mm512_add_epi32(D, d);                                                     \
    } while (0)

// V must hold N x 128 words and be 64-byte aligned, since rows are accessed with aligned 512-bit
// loads and stores. X[L] holds hash L in diagonal order and receives its result in the same order.
__attribute__((target("avx512f"))) static void romix_x4_avx512(uint32_t X[4][32], uint32_t N,
                                                                 uint32_t *V) {
    alignas(64) uint32_t t[16];
    __m512i v[8];  // x0..x3, y0..y3
    for (int k = 0; k < 8; k++) {
        // Regroups the input from one array per hash to one vector per position: lane L of v[k]
        // gets four words of hash L starting at word 4k. For k = 4, y0 holds words 16 to 19 of all
        // four hashes.
        for (int L = 0; L < 4; L++) memcpy(t + 4 * L, X[L] + 4 * k, 16);
        v[k] = _mm512_load_si512(t);
    }
    __m512i x0 = v[0], x1 = v[1], x2 = v[2], x3 = v[3], y0 = v[4], y1 = v[5], y2 = v[6],
            y3 = v[7];
    __m512i *row = (__m512i *)V;
    // First half of ROMix. One row keeps state i of all four hashes side by side, which is what
    // lets the second half take a single lane from a row.
    for (uint32_t i = 0; i < N; i++, row += 8) {
        _mm512_store_si512(row + 0, x0);
        _mm512_store_si512(row + 1, x1);
        _mm512_store_si512(row + 2, x2);
        _mm512_store_si512(row + 3, x3);
        _mm512_store_si512(row + 4, y0);
        _mm512_store_si512(row + 5, y1);
        _mm512_store_si512(row + 6, y2);
        _mm512_store_si512(row + 7, y3);
        x0 = _mm512_xor_si512(x0, y0);
        x1 = _mm512_xor_si512(x1, y1);
        x2 = _mm512_xor_si512(x2, y2);
        x3 = _mm512_xor_si512(x3, y3);
        SALSA_X4(x0, x1, x2, x3);
        // The y half takes in the freshly mixed x half, as in blockmix_r1, so these XORs cannot
        // move above the first SALSA_X4.
        y0 = _mm512_xor_si512(y0, x0);
        y1 = _mm512_xor_si512(y1, x1);
        y2 = _mm512_xor_si512(y2, x2);
        y3 = _mm512_xor_si512(y3, x3);
        SALSA_X4(y0, y1, y2, y3);
    }
    const uint32_t mask = N - 1;
    const __m512i *rows = (const __m512i *)V;
    for (uint32_t i = 0; i < N; i++) {
        // Each lane indexes its own row by word 0 of its second block.
        _mm512_store_si512(t, y0);
        // Words 0, 4, 8 and 12 of t are the first words of the four lanes. The hashes usually ask
        // for different rows: with N = 1024, first words of 5, 1029, 7 and 0 select rows 5, 5, 7
        // and 0.
        const __m512i *r0 = rows + 8 * (size_t)(t[0] & mask), *r1 = rows + 8 * (size_t)(t[4] & mask),
                      *r2 = rows + 8 * (size_t)(t[8] & mask), *r3 = rows + 8 * (size_t)(t[12] & mask);
// Builds one vector from up to four rows. Each mask bit stands for one 32-bit word, so 0x00F0
// loads words 4 to 7, which is lane 1, and keeps the rest of what was gathered before. Hash L thus
// reads back lane L, the one it wrote itself; another lane would mix in a different hash's state.
#define PICK(k)                                                                          \
    _mm512_mask_load_epi32(                                                              \
        _mm512_mask_load_epi32(_mm512_mask_load_epi32(_mm512_maskz_load_epi32(0x000F, r0 + k), \
                                                      0x00F0, r1 + k),                   \
                               0x0F00, r2 + k),                                          \
        0xF000, r3 + k)
        // The row pointers were fixed before any of these XORs, so changing y0 below does not
        // affect which rows the later picks read. All eight vectors take in their row before the
        // mix starts.
        x0 = _mm512_xor_si512(x0, PICK(0));
        x1 = _mm512_xor_si512(x1, PICK(1));
        x2 = _mm512_xor_si512(x2, PICK(2));
        x3 = _mm512_xor_si512(x3, PICK(3));
        y0 = _mm512_xor_si512(y0, PICK(4));
        y1 = _mm512_xor_si512(y1, PICK(5));
        y2 = _mm512_xor_si512(y2, PICK(6));
        y3 = _mm512_xor_si512(y3, PICK(7));
#undef PICK
        x0 = _mm512_xor_si512(x0, y0);
        x1 = _mm512_xor_si512(x1, y1);
        x2 = _mm512_xor_si512(x2, y2);
        x3 = _mm512_xor_si512(x3, y3);
        SALSA_X4(x0, x1, x2, x3);
        y0 = _mm512_xor_si512(y0, x0);
        y1 = _mm512_xor_si512(y1, x1);
        y2 = _mm512_xor_si512(y2, x2);
        y3 = _mm512_xor_si512(y3, x3);
        SALSA_X4(y0, y1, y2, y3);
    }
    // Back into an array so that the loop below can undo the regrouping by index.
    v[0] = x0, v[1] = x1, v[2] = x2, v[3] = x3, v[4] = y0, v[5] = y1, v[6] = y2, v[7] = y3;
    for (int k = 0; k < 8; k++) {
        _mm512_store_si512(t, v[k]);
        // Reverse of the gathering at the start: lane L of vector k goes back to words 4k to 4k+3
        // of hash L.
        for (int L = 0; L < 4; L++) memcpy(X[L] + 4 * k, t + 4 * L, 16);
    }
}

// The same for two hashes in the two 128-bit lanes of AVX2 vectors (no rotate instruction
// there, so shifts); V rows are eight 256-bit vectors.
#define SALSA_X2_ROT(v, c) _mm256_or_si256(_mm256_slli_epi32(v, c), _mm256_srli_epi32(v, 32 - (c)))
// Same rounds and same rules for the arguments as SALSA_X4. The AVX2 shuffle also stays within
// each 128-bit lane, so the two hashes do not mix.
#define SALSA_X2(A, Bv, C, D)                                                           \
    do {                                                                                \
        __m256i a = A, b = Bv, c = C, d = D;                                            \
        for (int r = 0; r < 4; r++) {                                                   \
            b = _mm256_xor_si256(b, SALSA_X2_ROT(_mm256_add_epi32(a, d), 7));           \
            c = _mm256_xor_si256(c, SALSA_X2_ROT(_mm256_add_epi32(b, a), 9));           \
            d = _mm256_xor_si256(d, SALSA_X2_ROT(_mm256_add_epi32(c, b), 13));          \
            a = _mm256_xor_si256(a, SALSA_X2_ROT(_mm256_add_epi32(d, c), 18));          \
            d = _mm256_shuffle_epi32(d, 0x39);                                          \
            c = _mm256_shuffle_epi32(c, 0x4E);                                          \
            b = _mm256_shuffle_epi32(b, 0x93);                                          \
            d = _mm256_xor_si256(d, SALSA_X2_ROT(_mm256_add_epi32(a, b), 7));           \
            c = _mm256_xor_si256(c, SALSA_X2_ROT(_mm256_add_epi32(d, a), 9));           \
            b = _mm256_xor_si256(b, SALSA_X2_ROT(_mm256_add_epi32(c, d), 13));          \
            a = _mm256_xor_si256(a, SALSA_X2_ROT(_mm256_add_epi32(b, c), 18));          \
            d = _mm256_shuffle_epi32(d, 0x93);                                          \
            c = _mm256_shuffle_epi32(c, 0x4E);                                          \
            b = _mm256_shuffle_epi32(b, 0x39);                                          \
        }                                                                               \
        A = _mm256_add_epi32(A, a);                                                     \
        Bv = _mm256_add_epi32(Bv, b);                                                   \
        C = _mm256_add_epi32(C, c);                                                     \
        D = _mm256_add_epi32(D, d);                                                     \
    } while (0)

// Works on X[0] and X[1], so a caller can pass a pointer into a larger array to choose the pair. V
// must hold N x 64 words and be 32-byte aligned for the aligned row accesses.
__attribute__((target("avx2"))) static void romix_x2_avx2(uint32_t X[][32], uint32_t N,
                                                           uint32_t *V) {
    __m256i v[8];  // x0..x3, y0..y3
    // The setr form puts its first argument in the low half, so hash 0 is in lane 0 and hash 1 in
    // lane 1. The row picks and the final stores rely on this.
    for (int k = 0; k < 8; k++)
        v[k] = _mm256_setr_m128i(_mm_loadu_si128((const __m128i *)(X[0] + 4 * k)),
                                 _mm_loadu_si128((const __m128i *)(X[1] + 4 * k)));
    __m256i x0 = v[0], x1 = v[1], x2 = v[2], x3 = v[3], y0 = v[4], y1 = v[5], y2 = v[6],
            y3 = v[7];
    __m256i *row = (__m256i *)V;
    for (uint32_t i = 0; i < N; i++, row += 8) {
        _mm256_store_si256(row + 0, x0);
        _mm256_store_si256(row + 1, x1);
        _mm256_store_si256(row + 2, x2);
        _mm256_store_si256(row + 3, x3);
        _mm256_store_si256(row + 4, y0);
        _mm256_store_si256(row + 5, y1);
        _mm256_store_si256(row + 6, y2);
        _mm256_store_si256(row + 7, y3);
        x0 = _mm256_xor_si256(x0, y0);
        x1 = _mm256_xor_si256(x1, y1);
        x2 = _mm256_xor_si256(x2, y2);
        x3 = _mm256_xor_si256(x3, y3);
        SALSA_X2(x0, x1, x2, x3);
        y0 = _mm256_xor_si256(y0, x0);
        y1 = _mm256_xor_si256(y1, x1);
        y2 = _mm256_xor_si256(y2, x2);
        y3 = _mm256_xor_si256(y3, x3);
        SALSA_X2(y0, y1, y2, y3);
    }
    const uint32_t mask = N - 1;
    const __m128i *rows = (const __m128i *)V;  // a row is 16 halves: vector k, lane L at 2k+L
    for (uint32_t i = 0; i < N; i++) {
        // Element 0 of y0 is the first word of lane 0 and element 4 the first word of lane 1, so
        // each hash gets its own row number. Both are read before y0 is changed.
        uint32_t j0 = (uint32_t)_mm256_cvtsi256_si32(y0) & mask;
        uint32_t j1 = (uint32_t)_mm256_extract_epi32(y0, 4) & mask;
        const __m128i *r0 = rows + 16 * (size_t)j0, *r1 = rows + 16 * (size_t)j1;
// Takes the low half of vector k from row r0 and the high half from row r1. For k = 4 these are
// halves 8 and 9 of their rows, each written by the hash that now reads it.
#define PICK2(k) _mm256_setr_m128i(_mm_load_si128(r0 + 2 * (k)), _mm_load_si128(r1 + 2 * (k) + 1))
        x0 = _mm256_xor_si256(x0, PICK2(0));
        x1 = _mm256_xor_si256(x1, PICK2(1));
        x2 = _mm256_xor_si256(x2, PICK2(2));
        x3 = _mm256_xor_si256(x3, PICK2(3));
        y0 = _mm256_xor_si256(y0, PICK2(4));
        y1 = _mm256_xor_si256(y1, PICK2(5));
        y2 = _mm256_xor_si256(y2, PICK2(6));
        y3 = _mm256_xor_si256(y3, PICK2(7));
#undef PICK2
        x0 = _mm256_xor_si256(x0, y0);
        x1 = _mm256_xor_si256(x1, y1);
        x2 = _mm256_xor_si256(x2, y2);
        x3 = _mm256_xor_si256(x3, y3);
        SALSA_X2(x0, x1, x2, x3);
        y0 = _mm256_xor_si256(y0, x0);
        y1 = _mm256_xor_si256(y1, x1);
        y2 = _mm256_xor_si256(y2, x2);
        y3 = _mm256_xor_si256(y3, x3);
        SALSA_X2(y0, y1, y2, y3);
    }
    v[0] = x0, v[1] = x1, v[2] = x2, v[3] = x3, v[4] = y0, v[5] = y1, v[6] = y2, v[7] = y3;
    for (int k = 0; k < 8; k++) {
        // The cast gives the low lane and the extract the high one, matching the order in which
        // the vectors were built.
        _mm_storeu_si128((__m128i *)(X[0] + 4 * k), _mm256_castsi256_si128(v[k]));
        _mm_storeu_si128((__m128i *)(X[1] + 4 * k), _mm256_extracti128_si256(v[k], 1));
    }
}

// The builtin promises a nonzero value for support, not exactly 1, so test the result for truth
// rather than comparing it with 1.
static int cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

// Both features are required because one backend value covers two routines: romix_x4_avx512 needs
// just AVX-512F, while romix_avx512 rotates 128-bit vectors and needs AVX-512VL too.
static int cpu_has_avx512vl() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}
#endif

// The ROMix backend in use; chosen on first use, switchable for tests and benchmarks.
static std::atomic<int> g_impl{-1};

// Says whether a backend can run in this build and on this processor. The scalar one can
// everywhere; without the vector code the other values reach the default and give 0, as an unknown
// number does.
int scrypt_impl_available(int impl) {
    switch (impl) {
    case SCRYPT_IMPL_SCALAR:
        return 1;
#ifdef SCRYPT_SSE2
    case SCRYPT_IMPL_SSE2:
        return 1;
    case SCRYPT_IMPL_AVX512:
        return cpu_has_avx512vl();
    case SCRYPT_IMPL_AVX2:
        return cpu_has_avx2();
#endif
    default:
        return 0;
    }
}

// The first call chooses AVX-512, then AVX2, then scalar, and stores the choice. Threads making
// their first call together work out the same value, and no other data depends on this store, so
// relaxed ordering is enough.
int scrypt_impl_current() {
    int impl = g_impl.load(std::memory_order_relaxed);
    if (impl < 0) {
        // Without single-instruction rotates the SSE2 core is slower than the scalar one,
        // whose four independent quarter-rounds keep more units busy; AVX2 then serves only
        // batches.
        impl = scrypt_impl_available(SCRYPT_IMPL_AVX512) ? SCRYPT_IMPL_AVX512
               : scrypt_impl_available(SCRYPT_IMPL_AVX2) ? SCRYPT_IMPL_AVX2
                                                         : SCRYPT_IMPL_SCALAR;
        g_impl.store(impl, std::memory_order_relaxed);
    }
    return impl;
}

// An unavailable backend is refused with 0 and the current one stays. Together with the choice in
// scrypt_impl_current, this keeps g_impl at either -1 or a backend this processor can run.
int scrypt_set_impl(int impl) {
    if (!scrypt_impl_available(impl)) return 0;
    g_impl.store(impl, std::memory_order_relaxed);
    return 1;
}

// ROMix on bytes: B in, B out; V is N x 32 words, 16-byte aligned.
static void romix_bytes(uint8_t B[128], uint32_t N, uint32_t *V) {
    uint32_t X[32];
    // Read once, so that packing, mixing and unpacking agree even if another thread switches the
    // backend meanwhile.
    int impl = scrypt_impl_current();
#ifdef SCRYPT_SSE2
    // AVX2 is absent here on purpose: its routine needs two hashes at once, so a single hash under
    // that backend goes to the scalar code below.
    if (impl == SCRYPT_IMPL_SSE2 || impl == SCRYPT_IMPL_AVX512) {
        // Packs each 64-byte half into diagonal order: for h = 1 and i = 1, DIAG gives 5, so X[17]
        // is read from byte 84, which is word 21 of the block. The loop after the mix uses the
        // same indices with source and target exchanged, which undoes it exactly.
        for (int h = 0; h < 2; h++)
            for (int i = 0; i < 16; i++) X[16 * h + i] = le32(B + 64 * h + 4 * DIAG[i]);
        if (impl == SCRYPT_IMPL_AVX512)
            romix_avx512(X, N, V);
        else
            romix_sse2(X, N, V);
        for (int h = 0; h < 2; h++)
            for (int i = 0; i < 16; i++) put_le32(B + 64 * h + 4 * DIAG[i], X[16 * h + i]);
        return;
    }
#endif
    (void)impl;
    for (int i = 0; i < 32; i++) X[i] = le32(B + 4 * i);
    romix_scalar(X, N, V);
    for (int i = 0; i < 32; i++) put_le32(B + 4 * i, X[i]);
}

// N and V come straight from the caller: N must be a power of two and V must hold N x 32 words.
// The selected backend plays no part, and ordinary uint32_t alignment is enough for V.
void scrypt_romix_r1(uint8_t B[128], uint32_t N, uint32_t *V) {
    // The scalar path, kept callable everywhere for the published vector.
    uint32_t X[32];
    for (int i = 0; i < 32; i++) X[i] = le32(B + 4 * i);
    romix_scalar(X, N, V);
    for (int i = 0; i < 32; i++) put_le32(B + 4 * i, X[i]);
}

// Hashes data with itself as the salt. Returns 1, or 0 when N is not acceptable or the table
// cannot be allocated.
int scrypt_r1p1(const uint8_t *data, size_t len, uint32_t N, uint8_t *out, size_t outlen) {
    uint32_t *V = nullptr;
    // N must be a power of two for the row mask. The table takes 128 bytes per step: 128 KiB for N
    // = 1024, and 2 GiB at the limit of 2^24. The size is a multiple of 64, as aligned_alloc
    // requires, and that alignment also satisfies the vector loads.
    if (N >= 2 && (N & (N - 1)) == 0 && N <= (1u << 24))
        V = (uint32_t *)aligned_alloc(64, (size_t)N * 128);
    if (!V) {
        // On failure the output is filled with 0xFF, so a caller that overlooks the result does
        // not read stale bytes. With outlen = 0, out is not touched and may be null.
        if (outlen) memset(out, 0xFF, outlen);
        return 0;
    }
    uint8_t B[128];
    // Expands the input to the 128-byte ROMix block. After the mix, the second call keeps data as
    // the password but uses the mixed block as the salt, so the output depends on the whole table
    // walk.
    pbkdf2_c1(data, len, data, len, B, sizeof B);
    romix_bytes(B, N, V);
    pbkdf2_c1(data, len, B, sizeof B, out, outlen);
    free(V);
    return 1;
}

// Gives the same four digests as four scrypt_r1p1 calls. All inputs share one length and all
// outputs another. out[L] is written before the later inputs are read for the last time, so it
// must not overlap the data of a later lane.
int scrypt_r1p1_x4(const uint8_t *const data[4], size_t len, uint32_t N, uint8_t *const out[4],
                   size_t outlen) {
#ifdef SCRYPT_SSE2
    int impl = scrypt_impl_current();
    // The limit is a quarter of the one for a single hash because four lanes need four times the
    // table: 2^22 x 512 bytes is again 2 GiB. A larger N is not refused here but goes to the
    // one-by-one path, which has its own check.
    bool ok_n = N >= 2 && (N & (N - 1)) == 0 && N <= (1u << 22);
    if (ok_n && (impl == SCRYPT_IMPL_AVX512 || impl == SCRYPT_IMPL_AVX2)) {
        // Four lanes of one table (AVX-512), or two pairs of lanes that share one (AVX2).
        const int lanes = impl == SCRYPT_IMPL_AVX512 ? 4 : 2;
        // For N = 1024 this is 512 KiB with four lanes and 256 KiB with two.
        uint32_t *V = (uint32_t *)aligned_alloc(64, (size_t)N * 128 * (size_t)lanes);
        // When the large table cannot be had, control falls through to the single hashes, which
        // need a smaller table and may still succeed.
        if (V) {
            uint8_t B[4][128];
            uint32_t X[4][32];
            for (int L = 0; L < 4; L++) {
                pbkdf2_c1(data[L], len, data[L], len, B[L], 128);
                for (int h = 0; h < 2; h++)
                    for (int i = 0; i < 16; i++)
                        X[L][16 * h + i] = le32(B[L] + 64 * h + 4 * DIAG[i]);
            }
            if (lanes == 4) {
                romix_x4_avx512(X, N, V);
            } else {
                // The second pair can reuse the table without clearing it, because the first loop
                // of ROMix overwrites all N rows before any is read.
                romix_x2_avx2(X, N, V);
                romix_x2_avx2(X + 2, N, V);
            }
            free(V);
            // Each lane is put back into plain word order before its final PBKDF2, since the salt
            // there is the block's bytes as scrypt defines them, not the diagonal layout.
            for (int L = 0; L < 4; L++) {
                for (int h = 0; h < 2; h++)
                    for (int i = 0; i < 16; i++)
                        put_le32(B[L] + 64 * h + 4 * DIAG[i], X[L][16 * h + i]);
                pbkdf2_c1(data[L], len, B[L], 128, out[L], outlen);
            }
            return 1;
        }
    }
#endif
    // Each call returns 0 or 1, so the AND ends as 1 when all four succeeded. A failure does not
    // stop the loop: the other hashes are still computed, and the failed output holds 0xFF bytes.
    int ok = 1;
    for (int L = 0; L < 4; L++) ok &= scrypt_r1p1(data[L], len, N, out[L], outlen);
    return ok;
}
