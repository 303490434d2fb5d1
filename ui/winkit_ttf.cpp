// Glyphs above U+FFFF, which the toolkit's 16-bit character type cannot carry, are rasterised
// here with stb_truetype into the atlas rectangles the toolkit reserves for them.
#include <stb_truetype.h>

#include <cmath>

#include "ui/winkit_internal.h"

namespace {

int init(stbtt_fontinfo *info, const uint8_t *ttf) {
    if (!ttf) return 0;
    int off = stbtt_GetFontOffsetForIndex(ttf, 0);
    return off >= 0 && stbtt_InitFont(info, ttf, off);
}

}  // namespace

int winkit_ttf_glyph(const uint8_t *ttf, float px, uint32_t cp, int *x0, int *y0, int *x1, int *y1, float *adv) {
    stbtt_fontinfo info;
    if (!init(&info, ttf)) return 0;
    int g = stbtt_FindGlyphIndex(&info, (int)cp);
    if (g == 0) return 0;
    float s = stbtt_ScaleForPixelHeight(&info, px);
    stbtt_GetGlyphBitmapBox(&info, g, s, s, x0, y0, x1, y1);
    int a = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&info, g, &a, &lsb);
    *adv = (float)a * s;
    return 1;
}

void winkit_ttf_raster(const uint8_t *ttf, float px, uint32_t cp, uint8_t *out, int w, int h, int stride) {
    stbtt_fontinfo info;
    if (!init(&info, ttf)) return;
    int g = stbtt_FindGlyphIndex(&info, (int)cp);
    if (g == 0) return;
    float s = stbtt_ScaleForPixelHeight(&info, px);
    stbtt_MakeGlyphBitmap(&info, out, w, h, stride, s, s, g);
}
