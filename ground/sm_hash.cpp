// SHA-256 (FIPS 180-4) and RIPEMD-160, portable code plus dispatch to the x86 SHA
// extensions (sm_hash_x86.cpp) where the processor has them.
#include "ground/sm_hash.h"

#include "ground/le.h"

#include <atomic>
#include <cstring>

namespace {

// One word per round, in round order. sm_hash_x86.cpp carries the same constants packed four to a
// group, so the two must agree.
const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const uint32_t H256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31 in both rotations: 0 or 32 would shift a 32-bit value by its full width, which
// is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t be32(const uint8_t *p) {
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
    // by 24, would run into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}
inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

using blocks_fn = void (*)(uint32_t *, const uint8_t *, size_t);

// Declared ahead because g_blocks needs its address as the starting value, while the body needs
// g_blocks.
void resolve_and_run(uint32_t *state, const uint8_t *data, size_t n);

// Starts at the resolver, which stores the chosen backend; every thread stores the same value.
std::atomic<blocks_fn> g_blocks{resolve_and_run};

blocks_fn best_backend() {
    return sha256_cpu_has_shani() ? sha256_blocks_shani : sha256_blocks_portable;
}

void resolve_and_run(uint32_t *state, const uint8_t *data, size_t n) {
    blocks_fn f = best_backend();
    blocks_fn expected = resolve_and_run;
    // Swaps only if the resolver is still installed, so a backend that sha256_set_impl stored in
    // the meantime is kept. The reload below then runs whichever one won. Relaxed order is enough
    // since the pointer publishes no other data.
    g_blocks.compare_exchange_strong(expected, f, std::memory_order_relaxed);
    g_blocks.load(std::memory_order_relaxed)(state, data, n);
}

inline void run_blocks(uint32_t *state, const uint8_t *data, size_t n) {
    g_blocks.load(std::memory_order_relaxed)(state, data, n);
}

// Pads the tail (fewer than 64 bytes) and compresses the last one or two blocks.
void sha256_finish(uint32_t state[8], const uint8_t *tail, size_t tail_len, uint64_t total_bits,
                   uint8_t out[32]) {
    uint8_t buf[128];
    // The test keeps a null tail, possible when there is no input, away from memcpy.
    if (tail_len) memcpy(buf, tail, tail_len);
    buf[tail_len] = 0x80;
    // The tail needs room for the 0x80 marker and the 8-byte length. With 55 bytes, 55 + 1 + 8 =
    // 64 fits one block; with 56 the sum is 65, so a second block is used.
    size_t blocks = tail_len + 1 + 8 <= 64 ? 1 : 2;
    size_t end = blocks * 64;
    memset(buf + tail_len + 1, 0, end - 8 - (tail_len + 1));
    // Writes the bit length big-endian into the last 8 bytes: for a 3-byte message, 24 bits, the
    // final byte is 0x18 and the seven before it are 0.
    for (int i = 0; i < 8; i++) buf[end - 1 - i] = (uint8_t)(total_bits >> (8 * i));
    run_blocks(state, buf, blocks);
    for (int i = 0; i < 8; i++) put_be32(out + 4 * i, state[i]);
}

}  // namespace

// Each bit of x picks the bit of y when 1 and of z when 0.
#define SHA_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Each result bit is the value held by at least two of the three inputs.
#define SHA_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SHA_S0(x) (rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22))
#define SHA_S1(x) (rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25))
// Differs from SHA_S0 only in the case of one letter, as SHA_s1 does from SHA_S1. The lower-case
// pair expands the message and ends in a plain shift; the upper-case pair mixes the working
// variables and only rotates.
#define SHA_s0(x) (rotr(x, 7) ^ rotr(x, 18) ^ ((x) >> 3))
#define SHA_s1(x) (rotr(x, 17) ^ rotr(x, 19) ^ ((x) >> 10))

void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t n) {
    // Refilled for each block: 16 words from the input, then 48 derived from words 2, 7, 15 and 16
    // places back.
    uint32_t w[64];
    while (n--) {
        for (int i = 0; i < 16; i++) w[i] = be32(data + 4 * i);
        for (int i = 16; i < 64; i++)
            w[i] = SHA_s1(w[i - 2]) + w[i - 7] + SHA_s0(w[i - 15]) + w[i - 16];
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#define SHA_ROUND(a, b, c, d, e, f, g, h, i)                          \
    do {                                                              \
        uint32_t t1 = h + SHA_S1(e) + SHA_CH(e, f, g) + K256[i] + w[i]; \
        uint32_t t2 = SHA_S0(a) + SHA_MAJ(a, b, c);                   \
        d += t1;                                                      \
        h = t1 + t2;                                                  \
    } while (0)
        // Instead of moving eight variables after every round, each line passes them shifted by
        // one place. After eight rounds the names line up again, which is why the loop steps by 8
        // and must keep all eight lines in this order.
        for (int i = 0; i < 64; i += 8) {
            SHA_ROUND(a, b, c, d, e, f, g, h, i + 0);
            SHA_ROUND(h, a, b, c, d, e, f, g, i + 1);
            SHA_ROUND(g, h, a, b, c, d, e, f, i + 2);
            SHA_ROUND(f, g, h, a, b, c, d, e, i + 3);
            SHA_ROUND(e, f, g, h, a, b, c, d, i + 4);
            SHA_ROUND(d, e, f, g, h, a, b, c, i + 5);
            SHA_ROUND(c, d, e, f, g, h, a, b, i + 6);
            SHA_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
#undef SHA_ROUND
        // Adds the working variables to the chaining value the block started from, so the result
        // feeds the next block.
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
        state[4] += e; state[5] += f; state[6] += g; state[7] += h;
        data += 64;
    }
}

int sha256_impl_available(int impl) {
    if (impl == SHA256_IMPL_PORTABLE) return 1;
    if (impl == SHA256_IMPL_SHANI) return sha256_cpu_has_shani();
    return 0;
}

int sha256_impl_current() {
    blocks_fn f = g_blocks.load(std::memory_order_relaxed);
    // Before the first hash the resolver is still installed, so this reports what it would choose,
    // without installing it.
    if (f == resolve_and_run) f = best_backend();
    return f == sha256_blocks_shani ? SHA256_IMPL_SHANI : SHA256_IMPL_PORTABLE;
}

int sha256_set_impl(int impl) {
    // Also refuses unknown numbers. Both backends use the same state layout, so a hash already
    // under way can continue on the other one.
    if (!sha256_impl_available(impl)) return 0;
    g_blocks.store(impl == SHA256_IMPL_SHANI ? sha256_blocks_shani : sha256_blocks_portable,
                   std::memory_order_relaxed);
    return 1;
}

void sha256_init(sha256_ctx *ctx) {
    // The block bytes need no clearing, since fill says how many of them count.
    ctx->fill = 0;
    ctx->bit_count = 0;
    memcpy(ctx->state, H256, sizeof H256);
}

void sha256_transform(sha256_ctx *ctx, const uint8_t block[64]) { run_blocks(ctx->state, block, 1); }

// Same result as feeding the block one byte at a time; whole blocks are compressed straight
// from the caller's buffer.
void sha256_update(sha256_ctx *ctx, const uint8_t *data, uint32_t len) {
    if (len == 0) return;
    uint32_t fill = ctx->fill & 63;
    // Tops up a partly filled block first. With fill 60 and len 10, 4 bytes complete the block, it
    // is compressed, and the other 6 end up at the start of the block with fill 6.
    if (fill) {
        uint32_t take = 64 - fill;
        if (take > len) take = len;
        memcpy(ctx->block + fill, data, take);
        fill += take;
        data += take;
        len -= take;
        if (fill < 64) {
            ctx->fill = fill;
            return;
        }
        run_blocks(ctx->state, ctx->block, 1);
        ctx->bit_count += 512;
        fill = 0;
    }
    uint32_t whole = len / 64;
    if (whole) {
        run_blocks(ctx->state, data, whole);
        // Widened before multiplying: in 32 bits the product would wrap from 2^23 blocks, which is
        // 512 MiB in one call.
        ctx->bit_count += (uint64_t)whole * 512;
        data += (size_t)whole * 64;
        len -= whole * 64;
    }
    if (len) memcpy(ctx->block, data, len);
    ctx->fill = len;
}

void sha256_final(sha256_ctx *ctx, uint8_t out[32]) {
    uint32_t fill = ctx->fill & 63;
    // bit_count covers compressed blocks only, so the waiting bytes are added here: after 70 bytes
    // it is 512 + 8 * 6 = 560.
    sha256_finish(ctx->state, ctx->block, fill, ctx->bit_count + 8ull * fill, out);
    ctx->fill = 0;
}

void sha256(const uint8_t *data, size_t len, uint8_t out[32]) {
    uint32_t state[8];
    memcpy(state, H256, sizeof H256);
    size_t whole = len / 64;
    const uint8_t *tail = data;
    if (whole) {
        run_blocks(state, data, whole);
        tail += whole * 64;
    }
    // Only the tail is copied. For len 130, two blocks are compressed in place and 2 bytes go to
    // padding with a length of 1040 bits.
    sha256_finish(state, tail, len - whole * 64, (uint64_t)len * 8, out);
}

// ---- RIPEMD-160 ----

namespace {

// RL and RR give the message word each of the 80 steps reads in the left and right line, SL and SR
// the rotation. Each row of 16 belongs to one value of g in compress.
const uint8_t RL[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                        7, 4,  13, 1,  10, 6,  15, 3,  12, 0,  9,  5,  2,  14, 11, 8,
                        3, 10, 14, 4,  9,  15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12,
                        1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15, 14, 5,  6,  2,
                        4, 0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
const uint8_t RR[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                        6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                        15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                        8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
                        12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
const uint8_t SL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                        7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                        11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                        11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
                        9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
const uint8_t SR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                        9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                        9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                        15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
                        8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
const uint32_t KL[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
const uint32_t KR[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

inline uint32_t rf(int j, uint32_t x, uint32_t y, uint32_t z) {
    switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

// The RIPEMD-160 block function.
void compress(uint32_t h[5], const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = le32(block + 4 * i);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    // Both lines start from the same chaining value and run independently until they are combined
    // at the end.
    uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
    for (int j = 0; j < 80; j++) {
        int g = j / 16;
        uint32_t t = rotl(al + rf(g, bl, cl, dl) + x[RL[j]] + KL[g], SL[j]) + el;
        al = el; el = dl; dl = rotl(cl, 10); cl = bl; bl = t;
        // The right line takes the mixing functions in reverse order: in the first 16 steps the
        // left uses case 0 and the right case 4.
        t = rotl(ar + rf(4 - g, br, cr, dr) + x[RR[j]] + KR[g], SR[j]) + er;
        ar = er; er = dr; dr = rotl(cr, 10); cr = br; br = t;
    }
    // Held in t because h[0] is still needed for h[4]. Each line below reads the next element
    // before that one is overwritten, so the order matters.
    uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
}

}  // namespace

void ripemd160(const uint8_t *data, uint64_t len, uint8_t out[20]) {
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    uint64_t whole = len / 64;
    for (uint64_t i = 0; i < whole; i++) compress(h, data + i * 64);
    size_t rem = (size_t)(len - whole * 64);
    uint8_t block[64] = {0};
    if (rem) memcpy(block, data + whole * 64, rem);
    block[rem] = 0x80;
    // The marker at index rem has run into the last 8 bytes, where the length goes. This block is
    // compressed as it is, and the length follows in a zeroed one: rem 55 needs one block, rem 56
    // two.
    if (rem > 55) {
        compress(h, block);
        memset(block, 0, sizeof block);
    }
    uint64_t bits = len * 8;
    // Lowest byte first, unlike SHA-256: a 32-byte input has 256 bits, so block[57] is 1 and the
    // other length bytes are 0.
    for (int i = 0; i < 8; i++) block[56 + i] = (uint8_t)(bits >> (8 * i));
    compress(h, block);
    for (int i = 0; i < 5; i++) put_le32(out + 4 * i, h[i]);
}

void hash160(const uint8_t *data, int32_t len, uint8_t out[20]) {
    uint8_t d[32];
    // A negative length cast straight to size_t would become a huge one, so it is turned into 0
    // first.
    sha256(data, len > 0 ? (size_t)len : 0, d);
    ripemd160(d, 32, out);
}
