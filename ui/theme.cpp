// Theme and font atlas: three text faces and an emoji face, symbol and currency glyphs from
// Symbola, 15 (face, size) slots baked at the display's scale and measured in logical units.
// The atlas is prepared (fonts read, baked or taken back from the cache) apart from its
// installing, so that a start can prepare it while the window and its graphics come up.
#include "ui/theme.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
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

// One prepared atlas: the fonts it was made from (alive until the bake is done), the filled
// atlas and its pixels, and the toolkit font of each slot.
struct Prepared {
    float scale = 1;
    std::vector<uint8_t> face[4];  // display, mono, mono bold, emoji; empty = missing
    std::vector<uint8_t> symbols;
    tk_atlas *atlas = nullptr;
    int w = 0, h = 0;
    const uint8_t *alpha = nullptr;
    int idx[THEME_SLOTS];
    int from_cache = 0;
    int ok = 0;
};

struct Theme {
    std::vector<uint8_t> fonts[5];  // the files behind the installed atlas, kept with it
    tk_font uf[THEME_SLOTS];
    winkit_image image = 0;
    float scale = 1;
    int ready = 0;
    int from_cache = 0;
} T;

// The file whole: its size first, then one read (fonts are a few MB).
int read_file(const char *path, std::vector<uint8_t> &out) {
    out.clear();
    FILE *f = fopen(path, "rbe");
    if (!f) return 0;
    int ok = 0;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long n = ftell(f);
        if (n > 0 && n <= (64l << 20) && fseek(f, 0, SEEK_SET) == 0) {  // no font is larger
            out.resize((size_t)n);
            ok = fread(out.data(), 1, out.size(), f) == out.size();
        }
    }
    fclose(f);
    if (!ok) out.clear();
    return ok;
}

void load_face(Prepared &p, int i, const char *font_dir) {
    const char *file = FACE_FILE[i];
    char path[1024];
    if (font_dir) {
        snprintf(path, sizeof path, "%s/%s", font_dir, file);
        if (read_file(path, p.face[i])) return;
    } else {
        if (platform_resource_path(file, path, sizeof path) && read_file(path, p.face[i]))
            return;
        if (VEXONET_DEV_DIR[0]) {
            snprintf(path, sizeof path, "%s/fonts/%s", VEXONET_DEV_DIR, file);
            if (read_file(path, p.face[i])) return;
        }
    }
    p.face[i].clear();
    fprintf(stderr, "theme: font %s not found (run scripts/fetch_vendors.sh)\n", file);
}

// A missing text face borrows another.
const std::vector<uint8_t> *text_face(const Prepared &p, uint32_t face) {
    static const int order[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 1, 0}};
    for (int k = 0; k < 3; k++) {
        const std::vector<uint8_t> &f = p.face[order[face > 2 ? 0 : face][k]];
        if (!f.empty()) return &f;
    }
    return nullptr;
}

// ---- The baked atlas between starts -----------------------------------------------------------
// File: "VXNATLS1", the key (SHA-256 of everything the bake depends on: the fonts' bytes, the
// slot table, the ranges and the scale), the payload's length, the payload (the toolkit's
// atlas bytes), and a SHA-256 of all that. A file that fails any check is baked over.

constexpr char CACHE_MAGIC[8] = {'V', 'X', 'N', 'A', 'T', 'L', 'S', '1'};
constexpr size_t CACHE_MAX = 96u << 20;  // a 16384 x 4096 atlas and its glyphs fit
constexpr size_t CACHE_HEAD = sizeof CACHE_MAGIC + 32 + 8;

struct Sha {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    Sha() {
        if (c) EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    }
    ~Sha() { EVP_MD_CTX_free(c); }
    Sha(const Sha &) = delete;
    Sha &operator=(const Sha &) = delete;
    void add(const void *p, size_t n) {
        if (c) EVP_DigestUpdate(c, p, n);
    }
    int done(uint8_t out[32]) {
        unsigned len = 0;
        return c && EVP_DigestFinal_ex(c, out, &len) == 1 && len == 32;
    }
};

void add_ranges(Sha &h, const uint32_t *r) {
    size_t n = 0;
    while (r[n]) n += 2;
    h.add(r, (n + 1) * sizeof *r);
}

int cache_key(const Prepared &p, uint8_t key[32]) {
    Sha h;
    static const char TAG[] = "vexonet font atlas 1";
    h.add(TAG, sizeof TAG);
    h.add(&p.scale, sizeof p.scale);
    h.add(FACE, sizeof FACE);
    for (const uint32_t *r : {R_TEXT, R_SYM, R_COIN, R_UIEMO, R_BROAD}) add_ranges(h, r);
    for (const std::vector<uint8_t> *f : {&p.face[0], &p.face[1], &p.face[2], &p.face[3], &p.symbols}) {
        const uint64_t n = f->size();
        h.add(&n, sizeof n);
        h.add(f->data(), f->size());
    }
    return h.done(key);
}

void cache_name(float scale, char *buf, size_t size) {
    snprintf(buf, size, "font-atlas-%ld.bin", lroundf(scale * 1000));
}

// The atlas from the cache file, checked whole; 1 and the pixels, else 0 (nothing changed).
int cache_load(const theme_cache_io *io, Prepared &p, const uint8_t key[32]) {
    if (!io || !io->read) return 0;
    char name[64];
    cache_name(p.scale, name, sizeof name);
    uint8_t *data = nullptr;
    size_t len = 0;
    if (!io->read(name, &data, &len, CACHE_MAX)) return 0;
    int ok = 0;
    uint64_t plen = 0;
    if (data && len >= CACHE_HEAD + 32 && memcmp(data, CACHE_MAGIC, sizeof CACHE_MAGIC) == 0 &&
        memcmp(data + sizeof CACHE_MAGIC, key, 32) == 0) {
        memcpy(&plen, data + sizeof CACHE_MAGIC + 32, 8);
        if (plen == len - CACHE_HEAD - 32) {
            Sha sum;
            sum.add(data, len - 32);
            uint8_t d[32];
            ok = sum.done(d) && memcmp(d, data + len - 32, 32) == 0 &&
                 tk_atlas_import(p.atlas, data + CACHE_HEAD, (size_t)plen, THEME_SLOTS, &p.w, &p.h, &p.alpha);
        }
    }
    free(data);
    return ok;
}

void cache_store(const theme_cache_io *io, Prepared &p, const uint8_t key[32]) {
    if (!io || !io->write) return;
    uint8_t *payload = nullptr;
    size_t plen = 0;
    if (!tk_atlas_export(p.atlas, &payload, &plen)) return;
    std::vector<uint8_t> file(CACHE_HEAD + plen + 32);
    memcpy(file.data(), CACHE_MAGIC, sizeof CACHE_MAGIC);
    memcpy(file.data() + sizeof CACHE_MAGIC, key, 32);
    const uint64_t n = plen;
    memcpy(file.data() + sizeof CACHE_MAGIC + 32, &n, 8);
    memcpy(file.data() + CACHE_HEAD, payload, plen);
    free(payload);
    Sha sum;
    sum.add(file.data(), file.size() - 32);
    if (!sum.done(file.data() + file.size() - 32)) return;
    char name[64];
    cache_name(p.scale, name, sizeof name);
    if (!io->write(name, file.data(), file.size())) fprintf(stderr, "theme: cannot keep the font atlas in the cache\n");
}

// Everything but the graphics: any thread.
void prepare(Prepared &p, float scale, const char *font_dir, const theme_cache_io *io) {
    p.scale = scale;
    for (int i = 0; i < 4; i++) load_face(p, i, font_dir);
    p.symbols.clear();
    for (const char *path : SYMBOL_FONTS) {
        if (access(path, R_OK) == 0 && read_file(path, p.symbols)) break;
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

    uint8_t key[32];
    const int keyed = io && cache_key(p, key);
    p.atlas = tk_atlas_create();
    tk_atlas_supp_map(p.atlas, supp.data(), (int)supp.size(), 0xE000);
    if (keyed && cache_load(io, p, key)) {
        p.from_cache = 1;
        for (int s = 0; s < THEME_SLOTS; s++) p.idx[s] = s;  // one font per slot, in slot order
        p.ok = 1;
        return;
    }
    tk_atlas_destroy(p.atlas);  // whatever a refused file left
    p.atlas = tk_atlas_create();
    tk_atlas_supp_map(p.atlas, supp.data(), (int)supp.size(), 0xE000);
    const std::vector<uint8_t> &emoji = p.face[3];
    int in_order = 1;
    for (int s = 0; s < THEME_SLOTS; s++) {
        const float px = FACE[s].size * scale;
        const std::vector<uint8_t> *f = text_face(p, FACE[s].face);
        p.idx[s] = f ? tk_atlas_add(p.atlas, f->data(), f->size(), px, R_TEXT, -1) : -1;
        if (p.idx[s] < 0) p.idx[s] = tk_atlas_add_default(p.atlas, px);
        in_order &= p.idx[s] == s;
        if (p.idx[s] < 0) continue;
        const uint32_t m = FACE[s].merge;
        const int i = p.idx[s];
        if ((m & MERGE_SYM) && !p.symbols.empty()) tk_atlas_add(p.atlas, p.symbols.data(), p.symbols.size(), px, R_SYM, i);
        if ((m & MERGE_COIN) && !p.symbols.empty())
            tk_atlas_add(p.atlas, p.symbols.data(), p.symbols.size(), px, R_COIN, i);
        if ((m & MERGE_UIEMO) && !emoji.empty()) tk_atlas_add(p.atlas, emoji.data(), emoji.size(), px, R_UIEMO, i);
        if ((m & MERGE_BROAD) && !emoji.empty()) tk_atlas_add(p.atlas, emoji.data(), emoji.size(), px, R_BROAD, i);
    }
    if (!tk_atlas_bake(p.atlas, &p.w, &p.h, &p.alpha)) {
        fprintf(stderr, "theme: font atlas bake failed\n");
        return;
    }
    p.ok = 1;
    if (keyed && in_order) cache_store(io, p, key);
}

// The graphics and the toolkit: the main thread, between frames.
void finish(tk_ctx *ctx, Prepared &p) {
    T.scale = p.scale;
    T.from_cache = p.from_cache;
    if (!p.ok) {
        tk_atlas_destroy(p.atlas);
        p.atlas = nullptr;
        return;
    }
    const winkit_image old = T.image;
    T.image = winkit_image_make_alpha(p.w, p.h, p.alpha, "vexonet-font-atlas");
    tk_atlas_install(p.atlas, T.image);
    p.atlas = nullptr;
    if (old) winkit_image_free(old);
    for (int i = 0; i < 4; i++) T.fonts[i].swap(p.face[i]);
    T.fonts[4].swap(p.symbols);
    // Glyphs come from the scaled bake; text is measured and placed in logical units.
    for (int s = 0; s < THEME_SLOTS; s++) T.uf[s] = tk_atlas_font(p.idx[s], FACE[s].size, s);
    const tk_style st = {COL_BRIGHT, COL_BORDER, COL_CONTROL, COL_ACCENT, COL_BG, COL_ACCENT};
    tk_style_apply(ctx, &st, &T.uf[FONT_TAB]);
    T.ready = 1;
}

void init(tk_ctx *ctx, float scale, const char *font_dir, const theme_cache_io *io) {
    Prepared p;
    prepare(p, scale > 0 ? scale : 1.0f, font_dir, io);
    finish(ctx, p);
}

// One preparation started ahead on a thread of its own.
struct Ahead {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, done = 0;
    Prepared p;
} *g_ahead = nullptr;

}  // namespace

void theme_init(tk_ctx *ctx, float scale) { init(ctx, scale, nullptr, nullptr); }

void theme_init_dir(tk_ctx *ctx, float scale, const char *font_dir, const theme_cache_io *io) {
    init(ctx, scale, font_dir ? font_dir : "", io);
}

void theme_prepare_ahead(float scale, const theme_cache_io *io) {
    if (g_ahead) return;
    g_ahead = new Ahead();  // lives for the process: the thread may outlast a quick exit
    g_ahead->started = 1;
    const theme_cache_io io_copy = io ? *io : theme_cache_io{.read = nullptr, .write = nullptr};
    // Detached: the init waits for the result (theme_prepare_wait), not for the thread, and a
    // quick exit may leave it running; it touches only the record above.
    std::thread([scale, io_copy] {
        Prepared p;
        prepare(p, scale > 0 ? scale : 1.0f, nullptr, &io_copy);
        std::lock_guard<std::mutex> lk(g_ahead->mu);
        g_ahead->p = std::move(p);
        g_ahead->done = 1;
        g_ahead->cv.notify_all();
    }).detach();
}

void theme_prepare_wait() {
    if (!g_ahead) return;
    std::unique_lock<std::mutex> lk(g_ahead->mu);
    if (g_ahead->started) g_ahead->cv.wait(lk, [] { return g_ahead->done != 0; });
}

int theme_prepare_wait_for(int ms) {
    if (!g_ahead) return 1;
    std::unique_lock<std::mutex> lk(g_ahead->mu);
    return !g_ahead->started ||
           g_ahead->cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_ahead->done != 0; });
}

void theme_init_cached(tk_ctx *ctx, float scale, const theme_cache_io *io) {
    if (scale <= 0) scale = 1.0f;
    if (g_ahead && g_ahead->started) {
        Prepared p;
        {
            std::unique_lock<std::mutex> lk(g_ahead->mu);
            g_ahead->cv.wait(lk, [] { return g_ahead->done != 0; });
            p = std::move(g_ahead->p);
            g_ahead->started = 0;
        }
        if (p.scale == scale) {
            finish(ctx, p);
            return;
        }
        tk_atlas_destroy(p.atlas);  // prepared for another scale than the window has
    }
    init(ctx, scale, nullptr, io);
}

int theme_from_cache() { return T.from_cache; }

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
winkit_image theme_atlas_image() { return T.image; }
