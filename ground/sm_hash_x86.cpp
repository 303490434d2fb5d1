// SHA-256 block function on the x86 SHA extensions; chosen at run time when the processor
// reports them, otherwise the portable code runs.
#include "ground/sm_hash.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

// Needs three features: SSSE3 and SSE4.1 from leaf 1, since the block function also shuffles and
// blends, and the SHA extensions from leaf 7. A processor that lacks either leaf counts as not
// having them.
int sha256_cpu_has_shani() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    int ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    int sha = (b >> 29) & 1;
    return ssse3 && sse41 && sha;
}

// Lets the compiler emit these instructions in the marked function alone, so the rest of the
// program still runs on processors without them.
#define SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Call only when sha256_cpu_has_shani returns nonzero; elsewhere the instructions are illegal and
// stop the process.
SHANI_TARGET
void sha256_blocks_shani(uint32_t state[8], const uint8_t *data, size_t n) {
    // Reverses the bytes within each 32-bit lane, because message words are big-endian: result
    // byte 0 comes from input byte 3, byte 1 from byte 2.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The letters name lanes from high to low, with A being state[0]. The round instruction wants
    // the state split as ABEF and CDGH, hence the reordering.
    __m128i tmp = _mm_loadu_si128((const __m128i *)&state[0]);  // DCBA
    __m128i st1 = _mm_loadu_si128((const __m128i *)&state[4]);  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                         // CDAB
    st1 = _mm_shuffle_epi32(st1, 0x1B);                         // EFGH
    __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);                 // ABEF
    st1 = _mm_blend_epi16(st1, tmp, 0xF0);                      // CDGH

    while (n--) {
        // Kept for the addition that ends the block, as the rounds overwrite both registers.
        const __m128i abef = st0, cdgh = st1;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 0)), mask);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16)), mask);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 32)), mask);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 48)), mask);
        __m128i msg;

// Four rounds with message vector A; B, C, D are the next three in rotation.
// Rounds of groups 3..14 finish the schedule word vector after D (held in B's register);
// groups 1..12 start the one three ahead (in D's register).
#define QROUND(g, A, B, C, D, k1, k0)                                    \
    msg = _mm_add_epi32(A, _mm_set_epi64x(k1, k0));                      \
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);                          \
    if ((g) >= 3 && (g) <= 14) {                                         \
        tmp = _mm_alignr_epi8(A, D, 4);                                  \
        B = _mm_add_epi32(B, tmp);                                       \
        B = _mm_sha256msg2_epu32(B, A);                                  \
    }                                                                    \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                  \
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg);                          \
    if ((g) >= 1 && (g) <= 12) D = _mm_sha256msg1_epu32(D, A);

        // Each group adds four round constants, lowest lane first, so 0x428A2F98 belongs to round
        // 0. One round instruction does two rounds and its result takes the other half's role, so
        // after two of them st0 is ABEF again. The message registers move one place per group:
        // group 1 starts words 16 to 19 in m0, group 3 completes them and group 4 uses them.
        // Within a group, D must be read before its own update overwrites it.
        QROUND(0, m0, m1, m2, m3, 0xE9B5DBA5B5C0FBCFULL, 0x71374491428A2F98ULL)
        QROUND(1, m1, m2, m3, m0, 0xAB1C5ED5923F82A4ULL, 0x59F111F13956C25BULL)
        QROUND(2, m2, m3, m0, m1, 0x550C7DC3243185BEULL, 0x12835B01D807AA98ULL)
        QROUND(3, m3, m0, m1, m2, 0xC19BF1749BDC06A7ULL, 0x80DEB1FE72BE5D74ULL)
        QROUND(4, m0, m1, m2, m3, 0x240CA1CC0FC19DC6ULL, 0xEFBE4786E49B69C1ULL)
        QROUND(5, m1, m2, m3, m0, 0x76F988DA5CB0A9DCULL, 0x4A7484AA2DE92C6FULL)
        QROUND(6, m2, m3, m0, m1, 0xBF597FC7B00327C8ULL, 0xA831C66D983E5152ULL)
        QROUND(7, m3, m0, m1, m2, 0x1429296706CA6351ULL, 0xD5A79147C6E00BF3ULL)
        QROUND(8, m0, m1, m2, m3, 0x53380D134D2C6DFCULL, 0x2E1B213827B70A85ULL)
        QROUND(9, m1, m2, m3, m0, 0x92722C8581C2C92EULL, 0x766A0ABB650A7354ULL)
        QROUND(10, m2, m3, m0, m1, 0xC76C51A3C24B8B70ULL, 0xA81A664BA2BFE8A1ULL)
        QROUND(11, m3, m0, m1, m2, 0x106AA070F40E3585ULL, 0xD6990624D192E819ULL)
        QROUND(12, m0, m1, m2, m3, 0x34B0BCB52748774CULL, 0x1E376C0819A4C116ULL)
        QROUND(13, m1, m2, m3, m0, 0x682E6FF35B9CCA4FULL, 0x4ED8AA4A391C0CB3ULL)
        QROUND(14, m2, m3, m0, m1, 0x8CC7020884C87814ULL, 0x78A5636F748F82EEULL)
        QROUND(15, m3, m0, m1, m2, 0xC67178F2BEF9A3F7ULL, 0xA4506CEB90BEFFFAULL)
#undef QROUND

        st0 = _mm_add_epi32(st0, abef);
        st1 = _mm_add_epi32(st1, cdgh);
        data += 64;
    }

    // Undoes the reordering done before the loop, so state leaves in the plain a to h order the
    // portable code shares.
    tmp = _mm_shuffle_epi32(st0, 0x1B);     // FEBA
    st1 = _mm_shuffle_epi32(st1, 0xB1);     // DCHG
    st0 = _mm_blend_epi16(tmp, st1, 0xF0);  // DCBA
    st1 = _mm_alignr_epi8(st1, tmp, 8);     // HGFE
    _mm_storeu_si128((__m128i *)&state[0], st0);
    _mm_storeu_si128((__m128i *)&state[4], st1);
}

#else

// Makes best_backend choose the portable code on other processors.
int sha256_cpu_has_shani() { return 0; }
// Keeps the name defined so the references in sm_hash.cpp link, and gives the same result.
void sha256_blocks_shani(uint32_t state[8], const uint8_t *data, size_t n) {
    sha256_blocks_portable(state, data, n);
}

#endif
