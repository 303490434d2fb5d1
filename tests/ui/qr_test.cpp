// QR encoder: versions, format words, penalties, and agreement with real QR tools
// (zbarimg decodes every length; qrencode lays out the same modules under its own mask).
#include <stb_image_write.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "ui/qr.h"

namespace {

struct Sym {
    int n = 0;
    std::vector<uint8_t> m;
    int at(int x, int y) const { return m[(size_t)(y * n + x)]; }
};

// The buffer is sized for the largest symbol because n is known only after the call, then cut to n
// * n, rows packed without padding. A refused text fails the test but still returns, with n at 0
// and m empty as long as the encoder leaves size alone.
Sym encode(const std::string &s) {
    Sym q;
    q.m.assign(QR_MAX_MODULES, 0);
    EXPECT_EQ(qr_encode(s.c_str(), q.m.data(), &q.n), 1) << s;
    q.m.resize((size_t)(q.n * q.n));
    return q;
}

bool have_tool(const char *name) {
    return vt::run_cmd({"sh", "-c", std::string("command -v ") + name}, 10).status == 0;
}

// PNG with a 4-module quiet zone, 4 pixels per module.
bool write_png(const Sym &q, const std::string &path) {
    const int px = 4, quiet = 4, side = (q.n + 2 * quiet) * px;
    std::vector<uint8_t> img((size_t)(side * side), 255);
    for (int y = 0; y < q.n; y++)
        for (int x = 0; x < q.n; x++)
            if (q.at(x, y))
                for (int dy = 0; dy < px; dy++)
                    for (int dx = 0; dx < px; dx++)
                        img[(size_t)(((y + quiet) * px + dy) * side + (x + quiet) * px + dx)] = 0;
    return stbi_write_png(path.c_str(), side, side, 1, img.data(), side) != 0;
}

// Function modules of versions 1 to 4: finders with separators, timing, alignment, format, dark module.
std::vector<uint8_t> function_map(int n) {
    std::vector<uint8_t> f((size_t)(n * n), 0);
    auto mark = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < n && y < n) f[(size_t)(y * n + x)] = 1;
    };
    for (int y = 0; y < 9; y++)
        for (int x = 0; x < 9; x++) mark(x, y);  // top-left finder, separator, format
    // Eight columns by nine rows: the 7-module finder, its separator, and the format bits in row
    // 8. The bottom-left block below is the same turned, and its column 8 also takes in the dark
    // module at (8, n - 8).
    for (int y = 0; y < 9; y++)
        for (int x = n - 8; x < n; x++) mark(x, y);
    for (int y = n - 8; y < n; y++)
        for (int x = 0; x < 9; x++) mark(x, y);
    for (int i = 0; i < n; i++) {
        mark(i, 6);
        mark(6, i);
    }
    // The side is 17 + 4 * version, so 21 gives 1 and 33 gives 4. Version 1 has no alignment
    // pattern; versions 2 to 4 have one, centred at (c, c).
    int v = (n - 17) / 4;
    if (v >= 2) {
        int c = 4 * v + 10;  // 18, 22, 26
        for (int y = c - 2; y <= c + 2; y++)
            for (int x = c - 2; x <= c + 2; x++) mark(x, y);
    }
    return f;
}

int mask_of(const Sym &q) {
    // Format copy around the top-left finder: bits 10 to 12 hold the mask (after the 0x5412 XOR).
    int w = 0;
    // Bits 0 to 5 run down column 8, bits 9 to 14 run left along row 8. The single reads in
    // between step over row 6 and column 6, which belong to the timing pattern.
    for (int i = 0; i <= 5; i++) w |= q.at(8, i) << i;
    w |= q.at(8, 7) << 6;
    w |= q.at(8, 8) << 7;
    w |= q.at(7, 8) << 8;
    for (int i = 9; i < 15; i++) w |= q.at(14 - i, 8) << i;
    // For mask 1 the word is 0x72F3: XOR 0x5412 gives 0x26E1, shifted right by 10 that is 9, and
    // the low three bits leave 1.
    return ((w ^ 0x5412) >> 10) & 7;
}

// XORing the mask pattern a second time restores the raw data and error correction bits, so two
// symbols of one text can be compared whatever mask each encoder picked.
std::vector<uint8_t> unmasked(const Sym &q) {
    // i is the row and j the column; swapping them would break masks 1, 2 and 4, which are not
    // symmetric.
    static const auto cond = [](int mask, int i, int j) {
        switch (mask) {
        case 0: return (i + j) % 2 == 0;
        case 1: return i % 2 == 0;
        case 2: return j % 3 == 0;
        case 3: return (i + j) % 3 == 0;
        case 4: return (i / 2 + j / 3) % 2 == 0;
        case 5: return (i * j) % 2 + (i * j) % 3 == 0;
        case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
        default: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
        }
    };
    std::vector<uint8_t> fn = function_map(q.n), out = q.m;
    int mask = mask_of(q);
    for (int i = 0; i < q.n; i++)
        for (int j = 0; j < q.n; j++) {
            size_t k = (size_t)(i * q.n + j);
            // Both symbols get 2 at the same places, so their differing format words do not count
            // as differences.
            if (fn[k])
                out[k] = 2;  // function modules (format included) compared apart
            else if (cond(mask, i, j))
                out[k] ^= 1;
        }
    return out;
}

// A valid UTF-8 text of exactly n bytes.
std::string utf8_text(size_t n) {
    static const char *pool = "Ꝟ vexo ✓ → ▾ déjà-vu 🔒 naïve ⏳ grüße ";
    std::string s;
    size_t i = 0, plen = strlen(pool);
    // Characters go in whole, by the length their lead byte announces, so i % plen is always at
    // the start of one. When the next does not fit, 'x' fills the rest: n = 1 gives "x", since the
    // first pool character takes 3 bytes.
    while (true) {
        size_t k = i % plen;
        unsigned char c = (unsigned char)pool[k];
        size_t cl = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (s.size() + cl > n) break;
        s.append(pool + k, cl);
        i += cl;
    }
    while (s.size() < n) s.push_back('x');
    return s;
}

std::string ascii_text(size_t n) {
    std::string s;
    // The range is 0x21 to 0x7E, so no newline can upset the line-by-line reading of zbarimg's
    // output. 7 and 94 share no factor, so up to 94 characters all differ. The text starts with
    // '!', which qrencode cannot take for an option.
    for (size_t i = 0; i < n; i++) s.push_back((char)(0x21 + (i * 7) % 94));
    return s;
}

}  // namespace

TEST(Qr, RefusesEmptyAndOverlongTextLeavingOutputsUntouched) {
    std::vector<uint8_t> out(QR_MAX_MODULES, 0xAA);
    int size = -7;
    EXPECT_EQ(qr_encode("", out.data(), &size), 0);
    EXPECT_EQ(qr_encode(std::string(79, 'a').c_str(), out.data(), &size), 0);
    EXPECT_EQ(size, -7);
    for (uint8_t b : out) ASSERT_EQ(b, 0xAA);
}

TEST(Qr, SmallestVersionThatHoldsTheText) {
    // The lengths sit on both sides of the capacity limits at level L: 17, 32, 53 and 78 bytes for
    // versions 1 to 4.
    const struct {
        size_t len;
        int size;
    } cases[] = {{1, 21}, {17, 21}, {18, 25}, {32, 25}, {33, 29}, {34, 29}, {53, 29}, {54, 33}, {78, 33}};
    for (auto &c : cases) EXPECT_EQ(encode(std::string(c.len, 'k')).n, c.size) << c.len;
    // A wallet address is 34 characters.
    EXPECT_EQ(encode("PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN").n, 29);
}

TEST(Qr, SameTextSameMatrix) {
    Sym a = encode("much-wow.vexo"), b = encode("much-wow.vexo");
    EXPECT_EQ(a.m, b.m);
}

TEST(Qr, LevelLFormatWordsInBothCopies) {
    const uint16_t words[8] = {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976};
    for (int m = 0; m < 8; m++) EXPECT_EQ(qr_format_word(m), words[m]) << m;
    for (const char *t : {"a", "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN", "0123456789abcdef0123456789"}) {
        Sym q = encode(t);
        int n = q.n, w1 = 0, w2 = 0;
        for (int i = 0; i <= 5; i++) w1 |= q.at(8, i) << i;
        w1 |= q.at(8, 7) << 6 | q.at(8, 8) << 7 | q.at(7, 8) << 8;
        for (int i = 9; i < 15; i++) w1 |= q.at(14 - i, 8) << i;
        // The second copy is split: bits 0 to 7 run left along row 8 from the right edge, bits 8
        // to 14 run down column 8 from y = n - 7. The module above those, at y = n - 8, is the
        // dark one checked at the end.
        for (int i = 0; i < 8; i++) w2 |= q.at(n - 1 - i, 8) << i;
        for (int i = 8; i < 15; i++) w2 |= q.at(8, n - 15 + i) << i;
        EXPECT_EQ(w1, w2) << t;
        bool known = false;
        for (uint16_t w : words) known |= w == w1;
        EXPECT_TRUE(known) << std::hex << w1;
        EXPECT_EQ(q.at(8, n - 8), 1) << "dark module";
    }
}

TEST(Qr, PenaltyRulesOnHandMadeMatrices) {
    // 5 x 5 of one colour: N1 10 runs of 5 (30), N2 16 blocks (48), N4 k = 9 (90).
    std::vector<uint8_t> light(25, 0), dark(25, 1);
    EXPECT_EQ(qr_penalty(light.data(), 5), 168);
    EXPECT_EQ(qr_penalty(dark.data(), 5), 168);
    // 11 x 11 light with the finder-like sequence in row 5:
    // N1 rows 10 x 9 + columns 5 x 6 + 6 x 9 = 174, N3 40, N2 86 blocks = 258, N4 d = 5: k = 9 -> 90.
    std::vector<uint8_t> m(121, 0);
    // Of the 100 possible 2 x 2 blocks, 80 miss row 5. Of the 20 touching it, only those over the
    // light pairs starting at x = 7, 8 and 9 are uniform, 3 above and 3 below, which makes 86.
    const uint8_t pat[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    for (int x = 0; x < 11; x++) m[(size_t)(5 * 11 + x)] = pat[x];
    EXPECT_EQ(qr_penalty(m.data(), 11), 174 + 40 + 258 + 90);
    // Its mirror in a column scores the same.
    std::vector<uint8_t> t(121, 0);
    // Read downwards, the four light modules come first, so this covers the reversed sequence as
    // well as the column scan.
    for (int y = 0; y < 11; y++) t[(size_t)(y * 11 + 5)] = pat[10 - y];
    EXPECT_EQ(qr_penalty(t.data(), 11), 174 + 40 + 258 + 90);
}

TEST(Qr, EveryLengthDecodesWithZbarimg) {
    if (!have_tool("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) not installed";
    vt::TempDir dir;
    std::vector<std::string> texts, args = {"zbarimg", "--raw", "-q"};
    for (size_t n = 1; n <= 78; n++) {
        texts.push_back(ascii_text(n));
        texts.push_back(utf8_text(n));
    }
    for (size_t i = 0; i < texts.size(); i++) {
        ASSERT_EQ(texts[i].size(), i / 2 + 1);
        std::string path = dir.path + "/qr" + std::to_string(i) + ".png";
        ASSERT_TRUE(write_png(encode(texts[i]), path));
        args.push_back(path);
    }
    vt::RunResult r = vt::run_cmd(args, 300);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < r.out.size()) {
        size_t e = r.out.find('\n', p);
        if (e == std::string::npos) e = r.out.size();
        lines.push_back(r.out.substr(p, e - p));
        p = e + 1;
    }
    // Fatal, because one missing line would shift the later comparisons and let the loop read past
    // the end of lines.
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(lines[i], texts[i]) << "length " << texts[i].size();
}

TEST(Qr, SameModulesAsQrencodeOnceTheMasksAreRemoved) {
    if (!have_tool("qrencode")) GTEST_SKIP() << "qrencode not installed";
    for (size_t n : {1, 5, 17, 18, 32, 33, 34, 53, 54, 60, 78}) {
        for (const std::string &text : {ascii_text(n), utf8_text(n)}) {
            Sym ours = encode(text);
            int v = (ours.n - 17) / 4;
            // -8 forces byte mode, since qrencode could otherwise pack digits or capitals more
            // tightly; -m 0 drops the margin, so the first output line is the first module row. -v
            // is only a minimum version, so the width check below catches a larger one.
            vt::RunResult r = vt::run_cmd(
                {"qrencode", "-l", "L", "-8", "-v", std::to_string(v), "-m", "0", "-t", "ASCII", text}, 30);
            ASSERT_EQ(r.status, 0) << r.err;
            Sym theirs;
            theirs.n = ours.n;
            size_t p = 0;
            int rows = 0;
            while (p < r.out.size() && rows < ours.n) {
                size_t e = r.out.find('\n', p);
                // On a last line without a newline e is npos and e - p is huge; substr stops at
                // the end of the string.
                std::string line = r.out.substr(p, e - p);
                p = e == std::string::npos ? r.out.size() : e + 1;
                ASSERT_EQ(line.size(), (size_t)ours.n * 2) << "qrencode chose another version for " << n;
                for (int x = 0; x < ours.n; x++) theirs.m.push_back(line[(size_t)x * 2] == '#');
                rows++;
            }
            ASSERT_EQ(rows, ours.n);
            std::vector<uint8_t> a = unmasked(ours), b = unmasked(theirs);
            int diff = 0;
            for (size_t k = 0; k < a.size(); k++) diff += a[k] != b[k];
            EXPECT_EQ(diff, 0) << "modules differ, length " << n << ": " << text;
        }
    }
}
