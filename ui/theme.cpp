// Theme and font atlas: three text faces and an emoji face, symbol and currency glyphs from
// Symbola, 15 (face, size) slots baked at the display's scale and measured in logical units.
#include "ui/theme.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifndef VEXONET_DEV_DIR
#define VEXONET_DEV_DIR ""
#endif

const face_row FACE[THEME_SLOTS + 1] = {
    {0, 22, 7},  {0, 18, 0xb}, {0, 16, 0xb}, {0, 14, 7}, {0, 13, 7}, {1, 26, 7}, {1, 22, 7}, {1, 16, 7},
    {1, 14, 7},  {1, 13, 7},   {1, 13, 7},   {1, 13, 7}, {1, 12, 7}, {2, 13, 7}, {2, 12, 7}, {0, 0, 0},
};

const uint32_t R_TEXT[] = {0x0020, 0x00FF, 0x2013, 0x2026, 0x2039, 0x203A, 0};
const uint32_t R_SYM[] = {0x2190, 0x2193, 0x2298, 0x2298, 0x2315, 0x2315, 0x23F3, 0x23F3, 0x25B0, 0x25BF,
                          0x2605, 0x2605, 0x2713, 0x2713, 0x2715, 0x2715, 0x2717, 0x2717, 0x29C9, 0x29C9, 0};
const uint32_t R_COIN[] = {0xA75E, 0xA75E, 0};
const uint32_t R_UIEMO[] = {0x26CF,  0x26CF,  0x26D3,  0x26D3,  0x2709,  0x2709,  0x1F331, 0x1F331,
                            0x1F4CC, 0x1F4CC, 0x1F507, 0x1F507, 0x1F50D, 0x1F50D, 0x1F512, 0x1F512,
                            0x1F525, 0x1F525, 0};
const uint32_t R_BROAD[] = {0x2600,  0x27BF,  0x2B00,  0x2BFF,  0x1F300, 0x1F5FF, 0x1F600, 0x1F64F,
                            0x1F680, 0x1F6FF, 0x1F900, 0x1F9FF, 0x1FA70, 0x1FAFF, 0};

namespace {

const char *const FACE_FILE[4] = {"Caveat-Regular.ttf", "SpaceMono-Regular.ttf", "SpaceMono-Bold.ttf",
                                  "NotoEmoji-Regular.ttf"};
const char *const SYMBOL_FONTS[] = {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
                                    "/usr/share/fonts/truetype/ancient-scripts/Symbola.ttf"};

struct Theme {
    std::vector<uint8_t> face[4];  // display, mono, mono bold, emoji; empty = missing
    std::vector<uint8_t> symbols;
    tk_font uf[THEME_SLOTS];
    layer_image image = 0;
    float scale = 1;
    int ready = 0;
} T;

int read_file(const char *path, std::vector<uint8_t> &out) {
    out.clear();
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
        if (out.size() > (64u << 20)) break;  // no font is this large
    }
    fclose(f);
    return !out.empty() && out.size() <= (64u << 20);
}

void load_face(int i, const char *font_dir) {
    const char *file = FACE_FILE[i];
    char path[1024];
    if (font_dir) {
        snprintf(path, sizeof path, "%s/%s", font_dir, file);
        if (read_file(path, T.face[i])) return;
    } else {
        if (platform_resource_path(file, path, sizeof path) && read_file(path, T.face[i]))
            return;
        if (VEXONET_DEV_DIR[0]) {
            snprintf(path, sizeof path, "%s/fonts/%s", VEXONET_DEV_DIR, file);
            if (read_file(path, T.face[i])) return;
        }
    }
    T.face[i].clear();
    fprintf(stderr, "theme: font %s not found (run scripts/fetch_vendors.sh)\n", file);
}

// A missing text face borrows another.
const std::vector<uint8_t> *text_face(uint32_t face) {
    static const int order[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 1, 0}};
    for (int k = 0; k < 3; k++) {
        const std::vector<uint8_t> &f = T.face[order[face > 2 ? 0 : face][k]];
        if (!f.empty()) return &f;
    }
    return nullptr;
}

void bake(tk_ctx *ctx, float scale, const char *font_dir) {
    T.scale = scale;
    for (int i = 0; i < 4; i++) load_face(i, font_dir);
    T.symbols.clear();
    for (const char *p : SYMBOL_FONTS) {
        if (access(p, R_OK) == 0 && read_file(p, T.symbols)) break;
    }
    // Code points above U+FFFF that any slot may merge, under private-use stand-ins.
    std::vector<uint32_t> supp;
    for (const uint32_t *rs : {R_UIEMO, R_BROAD}) {
        for (const uint32_t *r = rs; r[0]; r += 2) {
            for (uint32_t cp = std::max<uint32_t>(r[0], 0x10000); cp <= r[1]; cp++) supp.push_back(cp);
        }
    }
    std::sort(supp.begin(), supp.end());
    supp.erase(std::unique(supp.begin(), supp.end()), supp.end());
    tk_supp_map_set(supp.data(), (int)supp.size(), 0xE000);

    tk_atlas_begin();
    int idx[THEME_SLOTS];
    const std::vector<uint8_t> &emoji = T.face[3];
    for (int s = 0; s < THEME_SLOTS; s++) {
        float px = FACE[s].size * scale;
        const std::vector<uint8_t> *f = text_face(FACE[s].face);
        idx[s] = f ? tk_atlas_add(f->data(), f->size(), px, R_TEXT, -1) : -1;
        if (idx[s] < 0) idx[s] = tk_atlas_add_default(px);
        if (idx[s] < 0) continue;
        uint32_t m = FACE[s].merge;
        if ((m & MERGE_SYM) && !T.symbols.empty()) tk_atlas_add(T.symbols.data(), T.symbols.size(), px, R_SYM, idx[s]);
        if ((m & MERGE_COIN) && !T.symbols.empty())
            tk_atlas_add(T.symbols.data(), T.symbols.size(), px, R_COIN, idx[s]);
        if ((m & MERGE_UIEMO) && !emoji.empty()) tk_atlas_add(emoji.data(), emoji.size(), px, R_UIEMO, idx[s]);
        if ((m & MERGE_BROAD) && !emoji.empty()) tk_atlas_add(emoji.data(), emoji.size(), px, R_BROAD, idx[s]);
    }
    int w = 0, h = 0;
    const uint8_t *rgba = nullptr;
    if (!tk_atlas_bake(&w, &h, &rgba)) {
        fprintf(stderr, "theme: font atlas bake failed\n");
        return;
    }
    if (T.image) layer_image_free(T.image);
    T.image = layer_image_make(w, h, rgba, 1, "vexonet-font-atlas");
    tk_atlas_end(T.image);
    // Glyphs come from the scaled bake; text is measured and placed in logical units.
    for (int s = 0; s < THEME_SLOTS; s++) T.uf[s] = tk_atlas_font(idx[s], FACE[s].size, s);
    const tk_style st = {COL_BRIGHT, COL_BORDER, COL_CONTROL, COL_ACCENT, COL_BG, COL_ACCENT};
    tk_style_apply(ctx, &st, &T.uf[1]);
    T.ready = 1;
}

}  // namespace

void theme_init(tk_ctx *ctx, float scale) { bake(ctx, scale > 0 ? scale : 1.0f, nullptr); }

void theme_init_dir(tk_ctx *ctx, float scale, const char *font_dir) {
    bake(ctx, scale > 0 ? scale : 1.0f, font_dir ? font_dir : "");
}

const tk_font *theme_uf(int slot) {
    if (slot < 0 || slot >= THEME_SLOTS || !T.uf[slot].impl) return nullptr;
    return &T.uf[slot];
}

float theme_lineh(int slot) {
    if (slot < 0 || slot >= THEME_SLOTS || !T.uf[slot].impl) return 0;
    return FACE[slot].size;
}

int theme_ready() { return T.ready; }
float theme_scale() { return T.scale; }
layer_image theme_atlas_image() { return T.image; }
