// Theme and font atlas with the real font files, and the edit field driven by scripted keys.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "common/test_util.h"
#include "tests/ui/ui_headless.h"
#include "text/strings.h"

using namespace uit;

namespace {

std::string font_dir() { return std::string(VEXONET_SOURCE_DIR) + "/fonts"; }

bool fonts_present() {
    return access((font_dir() + "/SpaceMono-Regular.ttf").c_str(), R_OK) == 0 &&
           access((font_dir() + "/Caveat-Regular.ttf").c_str(), R_OK) == 0 &&
           access((font_dir() + "/NotoEmoji-Regular.ttf").c_str(), R_OK) == 0;
}
bool symbola_present() { return access("/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", R_OK) == 0; }

}  // namespace

TEST(Theme, RetinaScaleBakesLargerButMeasuresInUnits) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete (scripts/fetch_vendors.sh)";
    theme_init_dir(ctx(), 2.5f, font_dir().c_str());
    ASSERT_TRUE(theme_ready());
    EXPECT_FLOAT_EQ(tk_font_bake_px(theme_uf(FONT_TITLE)), 55);
    EXPECT_FLOAT_EQ(theme_lineh(FONT_TITLE), 22);
    EXPECT_FLOAT_EQ(theme_uf(FONT_TITLE)->height, 22);
    EXPECT_FLOAT_EQ(tk_font_bake_px(theme_uf(FONT_CAPTION)), 30);
    float w25 = dk_w(FONT_MONO_LARGE, "0123456789");
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    EXPECT_FLOAT_EQ(tk_font_bake_px(theme_uf(FONT_TITLE)), 22);
    EXPECT_NEAR(dk_w(FONT_MONO_LARGE, "0123456789"), w25, 1.0);  // same layout whatever the bake size
    EXPECT_FLOAT_EQ(theme_lineh(THEME_SLOTS), 0);
    EXPECT_EQ(theme_uf(-1), nullptr);
}

TEST(Theme, MissingDisplayFaceBorrowsMonoAndSaysSo) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete (scripts/fetch_vendors.sh)";
    vt::TempDir dir;
    for (const char *f : {"SpaceMono-Regular.ttf", "SpaceMono-Bold.ttf", "NotoEmoji-Regular.ttf"})
        ASSERT_EQ(symlink((font_dir() + "/" + f).c_str(), (dir.path + "/" + f).c_str()), 0);
    testing::internal::CaptureStderr();
    theme_init_dir(ctx(), 1.0f, dir.path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("theme: font Caveat-Regular.ttf not found (run scripts/fetch_vendors.sh)\n"), std::string::npos)
        << err;
    // Space Mono is monospaced: FONT_TITLE (display 22) now measures like FONT_FIGURE (mono 22).
    EXPECT_FLOAT_EQ(dk_w(FONT_TITLE, "iiii"), dk_w(FONT_TITLE, "MMMM"));
    EXPECT_FLOAT_EQ(dk_w(FONT_TITLE, "iiii"), dk_w(FONT_FIGURE, "iiii"));
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    EXPECT_LT(dk_w(FONT_TITLE, "iiii"), dk_w(FONT_TITLE, "MMMM"));  // the handwriting face is proportional
}

TEST(Theme, GlyphsOfTheMendedRangesInEverySlot) {
    if (!fonts_present() || !symbola_present()) GTEST_SKIP() << "fonts/ or fonts-symbola missing";
    theme_init_dir(ctx(), 1.25f, font_dir().c_str());
    for (int s = 0; s < THEME_SLOTS; s++) {
        EXPECT_TRUE(tk_font_has_glyph(theme_uf(s), 0xA75E)) << "Ꝟ in slot " << s;
        EXPECT_TRUE(tk_font_has_glyph(theme_uf(s), 'A')) << s;
        EXPECT_FALSE(tk_font_has_glyph(theme_uf(s), 0x4E2D)) << s;  // outside every range: fallback
    }
    // Status texts: ⏳ ↑ ↓ ⧉ ✕ ✗ and 🔒, with ✓ → ▾ of the original ranges.
    const uint32_t need[] = {0x23F3, 0x2190, 0x2191, 0x2192, 0x2193, 0x29C9, 0x2715, 0x2717, 0x1F512, 0x2713, 0x25BE};
    for (int s = 3; s < THEME_SLOTS; s++)
        for (uint32_t cp : need) EXPECT_TRUE(tk_font_has_glyph(theme_uf(s), cp)) << std::hex << cp << " slot " << std::dec << s;
    // The broad emoji blocks only in FONT_TAB and FONT_HEADING.
    for (int s = 0; s < THEME_SLOTS; s++)
        EXPECT_EQ(tk_font_has_glyph(theme_uf(s), 0x1F680), s == FONT_TAB || s == FONT_HEADING) << "🚀 in slot " << s;
    // Glyphs above U+FFFF draw at their own width, not as the fallback.
    EXPECT_GT(dk_w(FONT_MONO_MEDIUM, "🔒"), 0);
    EXPECT_NE(dk_w(FONT_MONO_MEDIUM, "🔒"), dk_w(FONT_MONO_MEDIUM, "?"));
}

// ---- Edit field ---------------------------------------------------------------------------

namespace {

struct Field {
    char buf[8] = {0};
    int count = 0;
    int locked = 0;
    int frame_edit() {
        int committed = 0;
        uit::frame([&](tk_ctx *c) {
            committed = tk_edit(c, "f", buf, &count, (int)sizeof buf, theme_uf(FONT_MONO_MEDIUM), {20, 20, 300, 36},
                                nullptr, locked);
        });
        return committed;
    }
};

void ctrl(Field &f, int k) {
    key(WINKIT_KEY_LEFT_CONTROL, true);
    f.frame_edit();
    key(k, true);
    f.frame_edit();
    key(k, false);
    f.frame_edit();
    key(WINKIT_KEY_LEFT_CONTROL, false);
    f.frame_edit();
}

}  // namespace

TEST(EditField, ScriptedKeysCapacityClipboardEnterAndLock) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete";
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    settle();
    Field f;
    tk_edit_focus(ctx(), "f");
    f.frame_edit();
    f.frame_edit();
    ASSERT_TRUE(tk_edit_active(ctx()));
    // Capacity 8 bytes holds 7: "ab" + "é" + "✓" fills it; a further character does not fit.
    chars("abé✓x");
    f.frame_edit();
    f.frame_edit();
    EXPECT_STREQ(f.buf, "abé✓");
    EXPECT_EQ(f.count, 7);
    // Select all and copy; cut empties the field; paste brings it back; undo reverts the paste.
    ctrl(f, WINKIT_KEY_A);
    ctrl(f, WINKIT_KEY_C);
    EXPECT_STREQ(winkit_clipboard_get(), "abé✓");
    ctrl(f, WINKIT_KEY_X);
    EXPECT_EQ(f.count, 0);
    EXPECT_STREQ(winkit_clipboard_get(), "abé✓");
    winkit_clipboard_set("q\tr\ns");
    ctrl(f, WINKIT_KEY_V);
    EXPECT_STREQ(f.buf, "q r s");  // newlines and tabs pasted as spaces
    ctrl(f, WINKIT_KEY_Z);
    EXPECT_EQ(f.count, 0);
    // A paste that does not fit whole stops at a character boundary.
    winkit_clipboard_set("ééééé");
    ctrl(f, WINKIT_KEY_V);
    EXPECT_STREQ(f.buf, "ééé");
    // Enter commits on its frame only.
    key(WINKIT_KEY_ENTER, true);
    EXPECT_EQ(f.frame_edit(), 1);
    EXPECT_EQ(f.frame_edit(), 0);
    key(WINKIT_KEY_ENTER, false);
    EXPECT_EQ(f.frame_edit(), 0);
    // Under the lock the field loses focus and takes neither keys nor the mouse.
    tk_edit_focus(ctx(), "f");
    f.frame_edit();
    f.frame_edit();
    f.locked = 1;
    f.frame_edit();
    chars("zz");
    f.frame_edit();
    f.frame_edit();
    EXPECT_STREQ(f.buf, "ééé");
    EXPECT_FALSE(tk_edit_active(ctx()));
    mouse(100, 38);
    button(true);
    f.frame_edit();
    button(false);
    f.frame_edit();
    f.frame_edit();
    EXPECT_FALSE(tk_edit_active(ctx()));
    // Unlocked, a click focuses it.
    f.locked = 0;
    button(true);
    f.frame_edit();
    button(false);
    f.frame_edit();
    EXPECT_TRUE(tk_edit_active(ctx()));
    settle();
}

// Escape leaves the field with what was typed: the corrected text is not put back to what
// the field held when it took the keyboard.
TEST(EditField, EscapeKeepsTheTextAndLeavesTheField) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete";
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    settle();
    Field f;
    snprintf(f.buf, sizeof f.buf, "old");
    f.count = 3;
    tk_edit_focus(ctx(), "f");
    f.frame_edit();
    f.frame_edit();
    ASSERT_TRUE(tk_edit_active(ctx()));
    for (int k : {WINKIT_KEY_END, WINKIT_KEY_BACKSPACE}) {  // the focus selects all: to the end first
        key(k, true);
        f.frame_edit();
        key(k, false);
        f.frame_edit();
    }
    chars("w!");
    f.frame_edit();
    EXPECT_STREQ(f.buf, "olw!");
    key(WINKIT_KEY_ESCAPE, true);
    EXPECT_EQ(f.frame_edit(), 0);  // not a commit either
    key(WINKIT_KEY_ESCAPE, false);
    f.frame_edit();
    f.frame_edit();
    EXPECT_STREQ(f.buf, "olw!");
    EXPECT_EQ(f.count, 4);
    EXPECT_FALSE(tk_edit_active(ctx()));
    chars("x");  // the field no longer takes keys
    f.frame_edit();
    EXPECT_STREQ(f.buf, "olw!");
    settle();
}

// The wrapped field holds one phrase over several lines: breaks fall at spaces that the
// buffer keeps as '\n' (same byte count), Enter adds no line, and the words read back whole.
TEST(EditField, WrappedFieldBreaksAtSpacesAndStaysOnePhrase) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete";
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    settle();
    char buf[256] = "";
    int count = 0;
    const tk_rect r = {20, 20, 300, 60};
    auto edit = [&] {
        uit::frame([&](tk_ctx *c) {
            tk_edit_wrapped(c, "w", buf, &count, (int)sizeof buf, theme_uf(FONT_MONO), r, &TK_EDIT_COMPACT, 0);
        });
    };
    tk_edit_focus(ctx(), "w");
    edit();
    edit();
    ASSERT_TRUE(tk_edit_active(ctx()));
    const std::string phrase =
        "legal winner thank year wave sausage worth useful legal winner thank yellow";
    chars(phrase);
    edit();
    key(WINKIT_KEY_ENTER, true);
    edit();
    key(WINKIT_KEY_ENTER, false);
    chars("\n");
    edit();
    edit();
    ASSERT_EQ(count, (int)phrase.size());
    std::string got(buf), flat = got;
    for (char &ch : flat)
        if (ch == '\n') ch = ' ';
    EXPECT_EQ(flat, phrase);
    const int breaks = (int)std::count(got.begin(), got.end(), '\n');
    EXPECT_GE(breaks, 1);  // 74 characters of 13-unit mono do not fit 300 units
    // Every line fits the field.
    size_t start = 0;
    while (start <= got.size()) {
        size_t end = got.find('\n', start);
        if (end == std::string::npos) end = got.size();
        EXPECT_LE(tk_text_width(theme_uf(FONT_MONO), got.data() + start, end - start), r.w - 2 * TK_EDIT_COMPACT.pad_x);
        start = end + 1;
    }
    // Idle, it is drawn over as many lines (one text run per line).
    key(WINKIT_KEY_ESCAPE, true);
    edit();
    key(WINKIT_KEY_ESCAPE, false);
    edit();
    EXPECT_FALSE(tk_edit_active(ctx()));
    settle();
}

// A frame that draws what the last shown frame drew reports no change; a hover that changes
// a button, another window size or a new texture does.
TEST(FrameChange, OnlyAnotherPictureCounts) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete";
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    settle();
    auto build = [](float w) {
        tk_ctx *c = ctx();
        tk_frame_begin(c, w, 704, 1.0f, 1.0f / 60);
        tk_panel_begin(c);
        dk_frame_begin();
        dk_btn(c, FONT_BODY, "press", 0, {40, 40, 120, 38});
        tk_panel_end(c);
        return tk_frame_end(c);
    };
    tk_forget_shown(ctx());
    EXPECT_EQ(build(560), 1);
    tk_render(ctx(), 0, 0);  // shown
    EXPECT_EQ(build(560), 0);
    tk_render(ctx(), 0, 0);
    mouse(300, 300);  // moves where nothing changes
    EXPECT_EQ(build(560), 0);
    tk_render(ctx(), 0, 0);
    mouse(60, 50);  // onto the button: its hover fill
    EXPECT_EQ(build(560), 1);
    tk_render(ctx(), 0, 0);
    EXPECT_EQ(build(560), 0);
    tk_render(ctx(), 0, 0);
    EXPECT_EQ(build(600), 1);  // another size
    tk_render(ctx(), 0, 0);
    const uint8_t px[4] = {1, 2, 3, 4};
    winkit_image img = winkit_image_make(1, 1, px, 0, "t");
    EXPECT_EQ(build(600), 1);  // a texture was made: its pixels may differ under a reused name
    tk_render(ctx(), 0, 0);
    winkit_image_free(img);
    tk_render(ctx(), 0, 0);
    tk_forget_shown(ctx());
    EXPECT_EQ(build(600), 1);
    tk_render(ctx(), 0, 0);
    settle();
}

TEST(EditField, ClipboardCleaning) {
    char out[16];
    EXPECT_EQ(tk_clipboard_clean("a\nb\tc\r\n", out, sizeof out), 7u);
    EXPECT_STREQ(out, "a b c  ");
    EXPECT_EQ(tk_clipboard_clean("ééé", out, 4), 2u);  // 2 + 2 + NUL would not fit
    EXPECT_STREQ(out, "é");
    EXPECT_EQ(tk_clipboard_clean(nullptr, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(Theme, EveryNonAsciiCharacterOfTheStringTableHasAGlyphInSlots3To14) {
    if (!fonts_present() || !symbola_present()) GTEST_SKIP() << "fonts/ or fonts-symbola missing";
    theme_init_dir(ctx(), 1.25f, font_dir().c_str());
    int checked = 0;
    for (int e = 0; e < STR_EN_COUNT + STR_EN_ADDED_COUNT; e++) {
        const char *s = e < STR_EN_COUNT ? STR_EN[e] : STR_EN_ADDED[e - STR_EN_COUNT];
        size_t len = strlen(s), i = 0;
        while (i < len) {
            uint32_t cp;
            int n = tk_utf8_next(s + i, len - i, &cp);
            i += (size_t)n;
            if (cp < 0x80) continue;
            checked++;
            for (int slot = FONT_BODY; slot < THEME_SLOTS; slot++)
                EXPECT_TRUE(tk_font_has_glyph(theme_uf(slot), cp))
                    << "U+" << std::hex << std::uppercase << cp << std::dec << " of entry " << e << " in slot " << slot;
        }
    }
    EXPECT_GT(checked, 0);
}

// ---- The atlas cache ---------------------------------------------------------------------

namespace {

// An in-memory cache: one map of file names to bytes, and counts of reads and writes.
std::map<std::string, std::vector<uint8_t>> g_cache;
int g_reads = 0, g_writes = 0;
int mem_read(const char *name, uint8_t **data, size_t *len, size_t max) {
    g_reads++;
    auto it = g_cache.find(name);
    if (it == g_cache.end() || it->second.empty() || it->second.size() > max) return 0;
    *data = (uint8_t *)malloc(it->second.size());
    memcpy(*data, it->second.data(), it->second.size());
    *len = it->second.size();
    return 1;
}
int mem_write(const char *name, const uint8_t *data, size_t len) {
    g_writes++;
    g_cache[name].assign(data, data + len);
    return 1;
}
const theme_cache_io MEM = {.read = mem_read, .write = mem_write};

// What the atlas gives the screens: widths of mixed texts in every slot and a few glyphs.
std::vector<float> fingerprint() {
    std::vector<float> out;
    for (int s = 0; s < THEME_SLOTS; s++) {
        for (const char *t : {"VexoNet 0123 Ꝟ — …", "✓ → ▾ ⌕", "🔒 🌱 ⛏", "wow.vexo ·"}) out.push_back(dk_w(s, t));
        out.push_back((float)tk_font_has_glyph(theme_uf(s), 0x1F680));
        out.push_back(tk_font_bake_px(theme_uf(s)));
    }
    int w = 0, h = 0;
    tk_atlas_size(&w, &h);
    out.push_back((float)w);
    out.push_back((float)h);
    return out;
}

// Rewrites the file's trailing SHA-256 after an edit, so that only the content checks can
// refuse it.
void reseal(std::vector<uint8_t> &f) {
    unsigned len = 0;
    EVP_Digest(f.data(), f.size() - 32, f.data() + f.size() - 32, &len, EVP_sha256(), nullptr);
}

}  // namespace

TEST(Theme, AtlasComesBackFromTheCacheAsBaked) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete (scripts/fetch_vendors.sh)";
    g_cache.clear();
    g_writes = g_reads = 0;
    theme_init_dir(ctx(), 1.25f, font_dir().c_str(), &MEM);
    EXPECT_EQ(theme_from_cache(), 0);  // nothing kept yet: baked, then kept
    ASSERT_EQ(g_writes, 1);
    ASSERT_EQ(g_cache.count("font-atlas-1250.bin"), 1u);
    const std::vector<float> baked = fingerprint();
    theme_init_dir(ctx(), 1.25f, font_dir().c_str(), &MEM);
    EXPECT_EQ(theme_from_cache(), 1);
    EXPECT_EQ(g_writes, 1);
    EXPECT_EQ(fingerprint(), baked);
    // Another scale is another file.
    theme_init_dir(ctx(), 2.5f, font_dir().c_str(), &MEM);
    EXPECT_EQ(theme_from_cache(), 0);
    EXPECT_EQ(g_cache.size(), 2u);
    theme_init_dir(ctx(), 2.5f, font_dir().c_str(), &MEM);
    EXPECT_EQ(theme_from_cache(), 1);
    EXPECT_FLOAT_EQ(tk_font_bake_px(theme_uf(FONT_TITLE)), 55);
}

// What an atlas takes back from the cache is what was baked, field for field: exported
// again it gives the same bytes (a line UV read out of order drew every 1 px edge faint).
TEST(Theme, ACachedAtlasGivesBackTheBytesItWasTakenFrom) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete (scripts/fetch_vendors.sh)";
    g_cache.clear();
    theme_init_dir(ctx(), 1.25f, font_dir().c_str(), &MEM);
    ASSERT_EQ(g_cache.count("font-atlas-1250.bin"), 1u);
    const std::vector<uint8_t> &file = g_cache["font-atlas-1250.bin"];
    const size_t head = 8 + 32 + 8, tail = 32;  // magic, key and length; the SHA-256
    ASSERT_GT(file.size(), head + tail);
    const std::vector<uint8_t> baked(file.begin() + head, file.end() - tail);

    tk_atlas *a = tk_atlas_create();
    int w = 0, h = 0;
    const uint8_t *alpha = nullptr;
    ASSERT_EQ(tk_atlas_import(a, baked.data(), baked.size(), THEME_SLOTS, &w, &h, &alpha), 1);
    uint8_t *again = nullptr;
    size_t len = 0;
    ASSERT_EQ(tk_atlas_export(a, &again, &len), 1);
    EXPECT_TRUE(len == baked.size() && memcmp(again, baked.data(), len) == 0);
    free(again);
    tk_atlas_destroy(a);
}

TEST(Theme, ACacheFileThatFailsAnyCheckIsBakedOver) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete (scripts/fetch_vendors.sh)";
    g_cache.clear();
    theme_init_dir(ctx(), 1.0f, font_dir().c_str(), &MEM);
    const std::vector<float> baked = fingerprint();
    const std::vector<uint8_t> good = g_cache["font-atlas-1000.bin"];
    ASSERT_GT(good.size(), 1000u);
    const size_t head = 8 + 32 + 8 + 12;  // file: magic, key, payload length; atlas: magic, version, toolkit
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> spoil;
    } cases[] = {
        {"empty", [](std::vector<uint8_t> &f) { f.clear(); }},
        {"cut short", [](std::vector<uint8_t> &f) { f.resize(f.size() / 2); }},
        {"one pixel flipped", [](std::vector<uint8_t> &f) { f[f.size() - 100] ^= 1; }},
        {"another key", [](std::vector<uint8_t> &f) {
             f[10] ^= 1;
             reseal(f);
         }},
        {"wrong magic", [](std::vector<uint8_t> &f) {
             f[0] = 'X';
             reseal(f);
         }},
        {"another toolkit version", [head](std::vector<uint8_t> &f) {
             f[head - 4] ^= 1;
             reseal(f);
         }},
        {"payload length off by one", [head](std::vector<uint8_t> &f) {
             f[head - 12 - 8] ^= 1;
             reseal(f);
         }},
        // Inside a payload whose checksum holds: the atlas format's own checks.
        {"texture 40000 wide", [head](std::vector<uint8_t> &f) {
             const int w = 40000;
             memcpy(f.data() + head, &w, 4);
             reseal(f);
         }},
        {"font count 14", [head](std::vector<uint8_t> &f) {
             const int n = 14;
             memcpy(f.data() + head + 8 + 16 + 64 * 16, &n, 4);
             reseal(f);
         }},
        {"a glyph's UV outside the texture", [head](std::vector<uint8_t> &f) {
             // The first font's first glyph: after the font count, the font's four sizes, three
             // characters, surface and glyph count; its U0 after code point, advance, corners.
             const size_t g0 = head + 8 + 16 + 64 * 16 + 4 + 4 * 4 + 3 * 4 + 4 + 4;
             const float u = 7.5f;
             memcpy(f.data() + g0 + 4 + 5 * 4, &u, 4);
             reseal(f);
         }},
        {"a byte after the pixels", [](std::vector<uint8_t> &f) {
             f.insert(f.end() - 32, 0);
             reseal(f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        c.spoil(bad);
        g_cache["font-atlas-1000.bin"] = bad;
        g_writes = 0;
        theme_init_dir(ctx(), 1.0f, font_dir().c_str(), &MEM);
        EXPECT_EQ(theme_from_cache(), 0);
        EXPECT_EQ(g_writes, 1);  // baked and kept again
        EXPECT_EQ(g_cache["font-atlas-1000.bin"], good);
        EXPECT_EQ(fingerprint(), baked);
    }
}

TEST(Theme, OtherFontsMakeAnotherKey) {
    if (!fonts_present()) GTEST_SKIP() << "fonts/ incomplete (scripts/fetch_vendors.sh)";
    g_cache.clear();
    theme_init_dir(ctx(), 1.0f, font_dir().c_str(), &MEM);
    // The same scale with the display face missing: the kept atlas is not taken.
    vt::TempDir dir;
    for (const char *f : {"SpaceMono-Regular.ttf", "SpaceMono-Bold.ttf", "NotoEmoji-Regular.ttf"})
        ASSERT_EQ(symlink((font_dir() + "/" + f).c_str(), (dir.path + "/" + f).c_str()), 0);
    testing::internal::CaptureStderr();
    theme_init_dir(ctx(), 1.0f, dir.path.c_str(), &MEM);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(theme_from_cache(), 0);
    EXPECT_FLOAT_EQ(dk_w(FONT_TITLE, "iiii"), dk_w(FONT_TITLE, "MMMM"));  // mono in the display slots, as baked
    theme_init_dir(ctx(), 1.0f, font_dir().c_str(), &MEM);
    EXPECT_EQ(theme_from_cache(), 0);  // the file now holds the other fonts' atlas
    EXPECT_LT(dk_w(FONT_TITLE, "iiii"), dk_w(FONT_TITLE, "MMMM"));
}

TEST(Theme, PlatformCacheFilesAreOwnRegularFilesOnly) {
    vt::TempDir dir;
    const char *old = getenv("XDG_CACHE_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CACHE_HOME", dir.path.c_str(), 1);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(platform_cache_write("x.bin", bytes, sizeof bytes), 1);
    struct stat st {};
    ASSERT_EQ(stat((dir.path + "/vexonet/x.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir.path + "/vexonet").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    uint8_t *data = nullptr;
    size_t len = 0;
    ASSERT_EQ(platform_cache_read("x.bin", &data, &len, 5), 1);
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(bytes, bytes + 5));
    free(data);
    EXPECT_EQ(platform_cache_read("x.bin", &data, &len, 4), 0);  // over the limit
    EXPECT_EQ(data, nullptr);
    // A link in its place is not followed; names with a path are refused.
    ASSERT_EQ(symlink((dir.path + "/vexonet/x.bin").c_str(), (dir.path + "/vexonet/y.bin").c_str()), 0);
    EXPECT_EQ(platform_cache_read("y.bin", &data, &len, 100), 0);
    EXPECT_EQ(platform_cache_read("../vexonet/x.bin", &data, &len, 100), 0);
    EXPECT_EQ(platform_cache_write("../x.bin", bytes, 5), 0);
    EXPECT_EQ(platform_cache_read("missing.bin", &data, &len, 100), 0);
    if (old)
        setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
}
