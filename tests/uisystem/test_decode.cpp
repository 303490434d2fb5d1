// The icon decoders on small fixtures made once with ImageMagick (and make_ico.py), the
// containers built in place, and a bounded seeded mutation loop over all of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ui/favicon.h"

namespace {

std::vector<uint8_t> fixture(const char *name) {
    std::ifstream f(std::string(VEXONET_SOURCE_DIR) + "/tests/uisystem/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct decoded {
    uint8_t *px = nullptr;
    int w = -1, h = -1;
    explicit decoded(const std::vector<uint8_t> &b) { px = decode_rgba_at(b.data(), b.size(), &w, &h, 0); }
    ~decoded() { free(px); }
};

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// An ICO of one entry holding data (width byte w).
std::vector<uint8_t> ico_of(const std::vector<uint8_t> &data, uint8_t w = 0) {
    std::vector<uint8_t> b(22, 0);
    b.reserve(22 + data.size());
    b[2] = 1;
    b[4] = 1;
    b[6] = w;
    b[7] = w;
    b[10] = 1;
    b[12] = 32;
    put32(b, 14, (uint32_t)data.size());
    put32(b, 18, 22);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A bare 32-bit bitmap: width w, stored height sh; pixel (x, y) of the stored (bottom-up)
// rows is blue = x, green = y, red = 7, alpha = 200.
std::vector<uint8_t> dib(uint32_t w, int32_t sh) {
    std::vector<uint8_t> b(40, 0);
    put32(b, 0, 40);
    put32(b, 4, w);
    put32(b, 8, (uint32_t)sh);
    b[12] = 1;
    b[14] = 32;
    for (int32_t y = 0; y < sh / 2; y++)
        for (uint32_t x = 0; x < w; x++) b.insert(b.end(), {(uint8_t)x, (uint8_t)y, 7, 200});
    return b;
}

}  // namespace

TEST(IconDecode, PngSizesAndOtherFormats) {
    struct {
        const char *file;
        int w;  // 0: refused
    } cases[] = {
        {"png1.png", 1},    {"png512.png", 512}, {"png256.png", 256}, {"png513.png", 0},
        {"huge-header.png", 0}, {"gif16.gif", 0}, {"jpg16.jpg", 0},    {"bmp16.bmp", 0},
    };
    for (auto &c : cases) {
        auto b = fixture(c.file);
        ASSERT_FALSE(b.empty()) << c.file;
        decoded d(b);
        if (c.w) {
            ASSERT_NE(d.px, nullptr) << c.file;
            EXPECT_EQ(d.w, c.w) << c.file;
            EXPECT_EQ(d.h, c.w) << c.file;
        } else {
            EXPECT_EQ(d.px, nullptr) << c.file;
        }
    }
    // The 1 x 1 fixture is #77c25b, opaque.
    decoded one(fixture("png1.png"));
    ASSERT_NE(one.px, nullptr);
    EXPECT_EQ(one.px[0], 0x77);
    EXPECT_EQ(one.px[1], 0xc2);
    EXPECT_EQ(one.px[2], 0x5b);
    EXPECT_EQ(one.px[3], 255);
}

// A PNG whose IDAT chunk claims 800 MB over a body of a few bytes: the decoder would grow its
// buffer to the claim before reading; its allocations are capped, so it is refused.
TEST(IconDecode, ChunkLengthClaimsDoNotReserveMemory) {
    auto b = fixture("png256.png");  // RGBA: no palette check ends the parse early
    ASSERT_GT(b.size(), 41u);
    // After the signature (8) and IHDR (25): overwrite the next chunk's length.
    const uint32_t claim = 800u << 20;
    b[33] = (uint8_t)(claim >> 24);
    b[34] = (uint8_t)(claim >> 16);
    b[35] = (uint8_t)(claim >> 8);
    b[36] = (uint8_t)claim;
    const char *t = (const char *)&b[37];
    ASSERT_TRUE(memcmp(t, "IDAT", 4) == 0 || memcmp(t, "PLTE", 4) == 0 || memcmp(t, "gAMA", 4) == 0 ||
                memcmp(t, "cHRM", 4) == 0 || memcmp(t, "bKGD", 4) == 0 || memcmp(t, "tRNS", 4) == 0)
        << std::string(t, 4);
    memcpy(&b[37], "IDAT", 4);
    b.resize(41 + 64);
    decode_alloc_peak(1);
    decoded d(b);
    EXPECT_EQ(d.px, nullptr);
    EXPECT_LT(decode_alloc_peak(0), (size_t)1 << 20);
}

TEST(IconDecode, IcoTakesItsWidestEntry) {
    auto ico = fixture("icon256.ico");
    decoded d(ico);
    ASSERT_NE(d.px, nullptr);
    EXPECT_EQ(d.w, 256);
    EXPECT_EQ(d.h, 256);
    decoded png(fixture("png256.png"));
    ASSERT_NE(png.px, nullptr);
    EXPECT_EQ(0, memcmp(d.px, png.px, 256 * 256 * 4));
}

TEST(IconDecode, NestingFourDeepDecodesFiveIsRefused) {
    std::vector<uint8_t> b = fixture("png1.png");
    for (int level = 1; level <= 5; level++) {
        b = ico_of(b);
        decoded d(b);
        if (level <= 4)
            EXPECT_NE(d.px, nullptr) << level;
        else
            EXPECT_EQ(d.px, nullptr) << level;
    }
}

TEST(IconDecode, EntryOffsetPlusSizePastTwoToTheThirtyTwoIsRefused) {
    auto b = ico_of(fixture("png1.png"));
    // size + offset wraps to a small number in 32 bits.
    put32(b, 14, 0x100u);
    put32(b, 18, 0xFFFFFF80u);
    decoded d(b);
    EXPECT_EQ(d.px, nullptr);
    // Size at or above the length, and a zero size, are not usable either.
    auto c = ico_of(fixture("png1.png"));
    put32(c, 14, (uint32_t)c.size());
    EXPECT_EQ(decoded(c).px, nullptr);
    put32(c, 14, 0);
    EXPECT_EQ(decoded(c).px, nullptr);
}

TEST(IconDecode, BareBitmapIsHalfItsStoredHeightTopRowFirst) {
    auto b = dib(16, 32);
    decoded d(b);
    ASSERT_NE(d.px, nullptr);
    EXPECT_EQ(d.w, 16);
    EXPECT_EQ(d.h, 16);
    // Top output row = last stored row (y = 15); BGRA becomes RGBA.
    const uint8_t *p = d.px + (0 * 16 + 3) * 4;
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(p[1], 15);
    EXPECT_EQ(p[2], 3);
    EXPECT_EQ(p[3], 200);
    EXPECT_EQ(d.px[(15 * 16 + 0) * 4 + 1], 0);  // bottom output row = first stored row
    // Inside an ICO it decodes the same way.
    decoded in_ico(ico_of(b, 16));
    ASSERT_NE(in_ico.px, nullptr);
    EXPECT_EQ(in_ico.w, 16);
}

TEST(IconDecode, BitmapBoundsAreCheckedBeforeReading) {
    // Length one byte short of the pixels.
    auto b = dib(16, 32);
    b.pop_back();
    EXPECT_EQ(decoded(b).px, nullptr);
    // A header size near 2^32 must not wrap the length test.
    auto c = dib(16, 32);
    put32(c, 0, 0xFFFFFFF0u);
    EXPECT_EQ(decoded(c).px, nullptr);
    // Widths and heights outside their ranges.
    struct {
        uint32_t w;
        int32_t sh;
    } bad[] = {{0, 32}, {513, 32}, {16, 1}, {16, 1026}, {16, -32}, {0xFFFFFFFFu, 32}};
    for (auto &k : bad) {
        auto e = dib(16, 32);
        put32(e, 4, k.w);
        put32(e, 8, (uint32_t)k.sh);
        EXPECT_EQ(decoded(e).px, nullptr) << k.w << " " << k.sh;
    }
    // Not 32 bits, or compressed.
    auto f = dib(16, 32);
    f[14] = 24;
    EXPECT_EQ(decoded(f).px, nullptr);
    auto g = dib(16, 32);
    g[16] = 3;
    EXPECT_EQ(decoded(g).px, nullptr);
    // 512 wide by 512 high is the largest accepted.
    EXPECT_NE(decoded(dib(512, 1024)).px, nullptr);
    EXPECT_EQ(decoded(dib(512, 1026)).px, nullptr);
}

TEST(IconDecode, ShortAndEmptyContainers) {
    std::vector<uint8_t> hdr = {0, 0, 1, 0, 1, 0};
    EXPECT_EQ(decoded(hdr).px, nullptr);
    auto b = ico_of(fixture("png1.png"));
    b[4] = b[5] = 0;  // count 0
    EXPECT_EQ(decoded(b).px, nullptr);
    auto c = ico_of(fixture("png1.png"));
    c[4] = 200;  // more entries claimed than the data holds: the walk stops at the end
    EXPECT_NE(decoded(c).px, nullptr);
    int w, h;
    EXPECT_EQ(decode_rgba_at(nullptr, 10, &w, &h, 0), nullptr);
    EXPECT_EQ(decode_ico_at(c.data(), c.size(), &w, &h, 4), nullptr);
}

// A bounded, seeded mutation loop over every fixture and built container: flips, overwrites
// with boundary values, truncation and length fields set near 2^32. Under ASan any read
// outside the input or an oversized allocation fails the test.
TEST(IconDecode, SeededMutationsRunClean) {
    std::vector<std::vector<uint8_t>> seeds = {fixture("png1.png"), fixture("png513.png"), fixture("icon256.ico"),
                                               fixture("huge-header.png"), fixture("gif16.gif"), dib(16, 32),
                                               ico_of(dib(8, 16), 8), ico_of(ico_of(fixture("png1.png")))};
    std::mt19937 rng(20261216);
    const uint32_t specials[] = {0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFF00u, 40, 512, 513, 1025};
    int decoded_n = 0;
    for (int iter = 0; iter < 6000; iter++) {
        std::vector<uint8_t> b = seeds[iter % seeds.size()];
        if (b.size() > 4096) b.resize(4096 + rng() % 32);  // keep big seeds' mutations cheap
        const int edits = 1 + (int)(rng() % 6);
        for (int k = 0; k < edits && !b.empty(); k++) {
            const size_t at = rng() % b.size();
            switch (rng() % 4) {
            case 0: b[at] ^= (uint8_t)(1u << (rng() % 8)); break;
            case 1: b[at] = (uint8_t)rng(); break;
            case 2:
                if (at + 4 <= b.size()) put32(b, at, specials[rng() % 10]);
                break;
            default: b.resize(at); break;
            }
        }
        // The copy lives in a buffer of exactly its size, so ASan sees any overread.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() ? b.size() : 1]);
        if (!b.empty()) memcpy(exact.get(), b.data(), b.size());
        int w = 0, h = 0;
        uint8_t *px = decode_rgba_at(exact.get(), b.size(), &w, &h, 0);
        if (px) {
            decoded_n++;
            EXPECT_GE(w, 1);
            EXPECT_LE(w, 512);
            EXPECT_GE(h, 1);
            EXPECT_LE(h, 512);
            free(px);
        }
    }
    EXPECT_GT(decoded_n, 0);
}
