// Icon decoders. stb_image is built for PNG only and asked for the size before it decodes;
// ICO containers and the bare bitmap are parsed here with 64-bit arithmetic, so no offset
// or size from the file can wrap past a bound.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ui/favicon.h"

namespace {
// Every allocation of the PNG decoder is bounded: a chunk length or a deflate stream from the
// file must not make it reserve more than a 512 x 512 icon can need (16-bit samples, filter
// bytes and the decoder's doubling included).
constexpr size_t STBI_ALLOC_CAP = 16u << 20;
std::atomic<size_t> g_peak{0};
void note_peak(size_t n) {
    size_t cur = g_peak.load();
    while (n > cur && !g_peak.compare_exchange_weak(cur, n)) {
    }
}
void *stbi_bounded_malloc(size_t n) {
    if (n > STBI_ALLOC_CAP) return nullptr;
    note_peak(n);
    return malloc(n);
}
void *stbi_bounded_realloc(void *p, size_t n) {
    if (n > STBI_ALLOC_CAP) return nullptr;
    note_peak(n);
    return realloc(p, n);
}
}  // namespace

size_t decode_alloc_peak(int reset) { return reset ? g_peak.exchange(0) : g_peak.load(); }

#define STBI_MALLOC(sz) stbi_bounded_malloc(sz)
#define STBI_REALLOC(p, newsz) stbi_bounded_realloc(p, newsz)
#define STBI_FREE(p) free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS FAVICON_MAX_SIDE
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace {

uint32_t u32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// The 32-bit device-independent bitmap stored inside ICO files (its stored height counts the
// AND mask, which is ignored).
uint8_t *decode_dib32(const uint8_t *b, size_t len, int *w, int *h) {
    if (len < 40) return nullptr;
    const uint64_t hsize = u32(b);
    const uint32_t width = u32(b + 4);
    const int32_t stored_h = (int32_t)u32(b + 8);
    if (hsize < 40 || u16(b + 14) != 32 || u32(b + 16) != 0) return nullptr;
    if (width < 1 || width > FAVICON_MAX_SIDE || stored_h < 2 || stored_h > 2 * FAVICON_MAX_SIDE + 1) return nullptr;
    const uint64_t height = (uint64_t)stored_h / 2;
    const uint64_t bytes = height * width * 4;
    if (hsize + bytes > len) return nullptr;
    uint8_t *out = (uint8_t *)malloc((size_t)bytes);
    if (!out) return nullptr;
    const uint8_t *src = b + hsize;
    for (uint64_t y = 0; y < height; y++) {
        const uint8_t *s = src + (height - 1 - y) * width * 4;  // stored bottom row first
        uint8_t *d = out + y * width * 4;
        for (uint32_t x = 0; x < width; x++) {
            d[4 * x + 0] = s[4 * x + 2];
            d[4 * x + 1] = s[4 * x + 1];
            d[4 * x + 2] = s[4 * x + 0];
            d[4 * x + 3] = s[4 * x + 3];
        }
    }
    *w = (int)width;
    *h = (int)height;
    return out;
}

}  // namespace

uint8_t *decode_rgba_at(const uint8_t *b, size_t len, int *w, int *h, int depth) {
    if (!b || !w || !h) return nullptr;
    *w = *h = 0;
    if (len >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return decode_ico_at(b, len, w, h, depth);
    if (len > (size_t)INT_MAX) return nullptr;
    int iw = 0, ih = 0, comp = 0;
    if (stbi_info_from_memory(b, (int)len, &iw, &ih, &comp)) {
        // A PNG: its header's size decides before anything is allocated.
        if (iw < 1 || ih < 1 || iw > FAVICON_MAX_SIDE || ih > FAVICON_MAX_SIDE) return nullptr;
        uint8_t *px = stbi_load_from_memory(b, (int)len, &iw, &ih, &comp, 4);
        if (!px) return nullptr;
        if (iw < 1 || ih < 1 || iw > FAVICON_MAX_SIDE || ih > FAVICON_MAX_SIDE) {
            stbi_image_free(px);
            return nullptr;
        }
        *w = iw;
        *h = ih;
        return px;  // stb allocates with malloc: the owner frees with free()
    }
    return decode_dib32(b, len, w, h);
}

uint8_t *decode_ico_at(const uint8_t *b, size_t len, int *w, int *h, int depth) {
    if (!b || !w || !h) return nullptr;
    *w = *h = 0;
    if (depth >= 4 || len <= 21) return nullptr;
    const int count = u16(b + 4);
    if (count == 0) return nullptr;
    int best = -1, best_w = -1;
    for (int i = 0; i < count && 6 + (uint64_t)(i + 1) * 16 <= len; i++) {
        const uint8_t *e = b + 6 + (size_t)i * 16;
        const uint64_t size = u32(e + 8);
        const uint64_t off = u32(e + 12);
        if (size == 0 || size >= len || off + size > len) continue;
        const int ew = e[0] ? e[0] : 256;
        if (ew > best_w) {
            best_w = ew;
            best = i;
        }
    }
    if (best < 0) return nullptr;
    const uint8_t *e = b + 6 + (size_t)best * 16;
    return decode_rgba_at(b + u32(e + 12), u32(e + 8), w, h, depth + 1);
}
