// QR Code symbol of a short text: byte mode, error correction level L, versions 1 to 4,
// one Reed-Solomon block, mask chosen by the penalty rules.
#include "ui/qr.h"

#include <cstdlib>
#include <cstring>

namespace {

// The tables are indexed by version, with slot 0 unused. Version 2 is 25 modules wide and takes 34
// data bytes and 44 - 34 = 10 error correction bytes.
const int SIZE[5] = {0, 21, 25, 29, 33};
const int DATA_CW[5] = {0, 19, 34, 55, 80};
const int TOTAL_CW[5] = {0, 26, 44, 70, 100};
const int ALIGN_POS[5] = {0, 0, 18, 22, 26};

// Rows are packed with size as the stride, so size must be set before set() is called, and the
// first size * size bytes of m are the finished output.
struct Sym {
    int size;
    uint8_t m[QR_MAX_MODULES];    // 1 dark
    uint8_t fn[QR_MAX_MODULES];   // 1 function module
    void set(int x, int y, int dark) { m[y * size + x] = (uint8_t)dark; fn[y * size + x] = 1; }
};

// Multiplies in GF(256): a carry-less product, then reduction by 0x11D from the top bit down,
// since clearing a high bit may set lower ones. 0x80 times 2 gives 0x100, which reduces to 0x1D.
uint8_t gf_mul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; i++) {
        if (b & (1u << i)) r ^= x << i;
    }
    for (int i = 15; i >= 8; i--) {
        if (r & (1u << i)) r ^= 0x11Du << (i - 8);
    }
    return (uint8_t)r;
}

void rs_remainder(const uint8_t *data, int n, int ec, uint8_t *out) {
    // Generator: product of (x - a^i), i = 0 .. ec-1, coefficients highest first (leading 1 dropped).
    uint8_t gen[32] = {0};
    gen[ec - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < ec; i++) {
        // Multiplies gen by (x + root) in place; as j goes up, gen[j + 1] is still the old
        // coefficient when it is read. With ec 2, gen goes from {0, 1} to {1, 1} and then {3, 2}.
        for (int j = 0; j < ec; j++) {
            gen[j] = gf_mul(gen[j], root);
            if (j + 1 < ec) gen[j] ^= gen[j + 1];
        }
        root = gf_mul(root, 2);
    }
    memset(out, 0, (size_t)ec);
    for (int i = 0; i < n; i++) {
        // Long division one byte at a time: f is the leading term and must be taken before the
        // shift drops out[0].
        uint8_t f = data[i] ^ out[0];
        memmove(out, out + 1, (size_t)ec - 1);
        out[ec - 1] = 0;
        for (int j = 0; j < ec; j++) out[j] ^= gf_mul(gen[j], f);
    }
}

void draw_finder(Sym &s, int cx, int cy) {
    for (int dy = -4; dy <= 4; dy++) {
        for (int dx = -4; dx <= 4; dx++) {
            int x = cx + dx, y = cy + dy;
            if (x < 0 || y < 0 || x >= s.size || y >= s.size) continue;
            int d = abs(dx) > abs(dy) ? abs(dx) : abs(dy);
            s.set(x, y, d != 2 && d != 4);
        }
    }
}

void draw_align(Sym &s, int c) {
    for (int dy = -2; dy <= 2; dy++) {
        for (int dx = -2; dx <= 2; dx++) {
            int d = abs(dx) > abs(dy) ? abs(dx) : abs(dy);
            s.set(c + dx, c + dy, d != 1);
        }
    }
}

void draw_format(Sym &s, int mask) {
    uint16_t w = qr_format_word(mask);
    int n = s.size;
    auto bit = [&](int i) { return (w >> i) & 1; };
    // Copy around the top-left finder.
    for (int i = 0; i <= 5; i++) s.set(8, i, bit(i));
    s.set(8, 7, bit(6));
    s.set(8, 8, bit(7));
    s.set(7, 8, bit(8));
    for (int i = 9; i < 15; i++) s.set(14 - i, 8, bit(i));
    // Copy along the top-right and bottom-left finders.
    for (int i = 0; i < 8; i++) s.set(n - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; i++) s.set(8, n - 15 + i, bit(i));
    s.set(8, n - 8, 1);  // the dark module
}

int mask_bit(int mask, int i, int j) {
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
}

// XOR undoes itself, so a second call with the same mask restores the data; function modules are
// left alone.
void apply_mask(Sym &s, int mask) {
    for (int i = 0; i < s.size; i++) {
        for (int j = 0; j < s.size; j++) {
            if (!s.fn[i * s.size + j] && mask_bit(mask, i, j)) s.m[i * s.size + j] ^= 1;
        }
    }
}

}  // namespace

// Appends the 10-bit remainder of a division by 0x537 to the 5 data bits. For mask 0 the data is
// 8, the remainder 0x3D6 and the word 0x23D6, which the last XOR turns into 0x77C4.
uint16_t qr_format_word(int mask) {
    unsigned data = (1u << 3) | ((unsigned)mask & 7);  // level L = 01
    unsigned rem = data << 10;
    for (int i = 14; i >= 10; i--) {
        if (rem & (1u << i)) rem ^= 0x537u << (i - 10);
    }
    return (uint16_t)(((data << 10) | rem) ^ 0x5412);
}

int qr_penalty(const uint8_t *m, int n) {
    int p = 0;
    // N1 and N3 along rows (pass 0) and columns (pass 1).
    static const uint8_t pat[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    for (int pass = 0; pass < 2; pass++) {
        for (int a = 0; a < n; a++) {
            auto at = [&](int b) { return pass == 0 ? m[a * n + b] : m[b * n + a]; };
            int run = 1;
            // b goes one past the end so that a run touching the edge is scored too; a run of 5
            // costs 3, one of 7 costs 5.
            for (int b = 1; b <= n; b++) {
                if (b < n && at(b) == at(b - 1)) {
                    run++;
                    continue;
                }
                if (run >= 5) p += 3 + (run - 5);
                run = 1;
            }
            for (int b = 0; b + 11 <= n; b++) {
                int f = 1, r = 1;
                for (int k = 0; k < 11; k++) {
                    if (at(b + k) != pat[k]) f = 0;
                    if (at(b + k) != pat[10 - k]) r = 0;
                }
                p += 40 * (f + r);
            }
        }
    }
    // N2: 2 x 2 blocks of one colour.
    for (int y = 0; y + 1 < n; y++) {
        for (int x = 0; x + 1 < n; x++) {
            uint8_t c = m[y * n + x];
            if (m[y * n + x + 1] == c && m[(y + 1) * n + x] == c && m[(y + 1) * n + x + 1] == c) p += 3;
        }
    }
    // N4: balance of dark modules.
    int t = n * n, d = 0;
    for (int i = 0; i < t; i++) d += m[i];
    // k is num / t rounded up, less 1: with t 441, 200 dark modules give num 410 and k 0, 250 give
    // 590 and k 1. The odd symbol sizes keep num from being 0, which would make k -1.
    int num = abs(20 * d - 10 * t);
    int k = (num + t - 1) / t - 1;
    p += 10 * k;
    return p;
}

int qr_encode(const char *text, uint8_t *out, int *out_size) {
    if (!text || !out || !out_size) return 0;
    size_t len = strnlen(text, QR_MAX_TEXT + 1);
    if (len == 0 || len > QR_MAX_TEXT) return 0;
    // Mode, length and terminator take 16 bits, so the versions hold 17, 32, 53 and 78 bytes of
    // text. The length check above is what ends the search at version 4.
    int v = 1;
    while (DATA_CW[v] - 2 < (int)len) v++;
    const int n = SIZE[v], ndata = DATA_CW[v], ntotal = TOTAL_CW[v], nec = ntotal - ndata;

    // Data bit stream: mode 0100, 8-bit length, bytes, terminator, pad bytes.
    uint8_t cw[100] = {0};
    int bitpos = 0;
    auto put = [&](unsigned val, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            if ((val >> i) & 1) cw[bitpos >> 3] |= (uint8_t)(0x80 >> (bitpos & 7));
            bitpos++;
        }
    };
    put(4, 4);
    put((unsigned)len, 8);
    for (size_t i = 0; i < len; i++) put((uint8_t)text[i], 8);
    // The terminator fits at full length too: 4 + 8 + 8 * len + 4 bits are len + 2 whole bytes, so
    // 17 bytes of text fill version 1 without padding.
    put(0, 4);
    int nbytes = (bitpos + 7) / 8;
    for (int i = nbytes, k = 0; i < ndata; i++, k++) cw[i] = (k % 2 == 0) ? 0xEC : 0x11;
    rs_remainder(cw, ndata, nec, cw + ndata);

    // Kept between calls, one per thread, so it must be cleared: old fn marks would make the
    // placement skip modules.
    static thread_local Sym s;
    memset(&s, 0, sizeof s);
    s.size = n;
    draw_finder(s, 3, 3);
    draw_finder(s, n - 4, 3);
    draw_finder(s, 3, n - 4);
    for (int i = 8; i < n - 8; i++) {
        s.set(i, 6, i % 2 == 0);
        s.set(6, i, i % 2 == 0);
    }
    if (ALIGN_POS[v]) draw_align(s, ALIGN_POS[v]);
    draw_format(s, 0);  // reserves the format areas and the dark module

    // Zigzag placement, most significant bit first.
    int total_bits = ntotal * 8, k = 0;
    for (int right = n - 1; right >= 1; right -= 2) {
        // Column 6 holds a timing pattern and is passed over: for n 21, right runs 20, 18 and so
        // on to 8, then 5, 3, 1.
        if (right == 6) right = 5;
        int upward = ((n - 1 - right) / 2) % 2 == 0;
        if (right < 6) upward = ((n - 2 - right) / 2) % 2 == 0;
        for (int vert = 0; vert < n; vert++) {
            int y = upward ? n - 1 - vert : vert;
            for (int c = 0; c < 2; c++) {
                int x = right - c;
                if (s.fn[y * n + x]) continue;
                int b = 0;
                // Version 2 has 359 free modules for 352 bits; the last 7 are left light here and
                // then masked like the rest.
                if (k < total_bits) b = (cw[k >> 3] >> (7 - (k & 7))) & 1;
                k++;
                s.m[y * n + x] = (uint8_t)b;
            }
        }
    }

    int best = 0, best_p = 0;
    for (int mask = 0; mask < 8; mask++) {
        apply_mask(s, mask);
        // The format bits count in the penalty, so they are drawn before scoring. The strict
        // comparison below keeps the lowest mask on a tie.
        draw_format(s, mask);
        int p = qr_penalty(s.m, n);
        if (mask == 0 || p < best_p) {
            best = mask;
            best_p = p;
        }
        apply_mask(s, mask);
    }
    apply_mask(s, best);
    // The format areas still hold mask 7 from the loop and are rewritten for the chosen mask.
    draw_format(s, best);
    memcpy(out, s.m, (size_t)(n * n));
    *out_size = n;
    return 1;
}
