// Theme and font atlas with the real font files, and the edit field driven by scripted keys.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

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
    EXPECT_FLOAT_EQ(tk_font_bake_px(theme_uf(0)), 55);
    EXPECT_FLOAT_EQ(theme_lineh(0), 22);
    EXPECT_FLOAT_EQ(theme_uf(0)->height, 22);
    EXPECT_FLOAT_EQ(tk_font_bake_px(theme_uf(12)), 30);
    float w25 = dk_w(7, "0123456789");
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    EXPECT_FLOAT_EQ(tk_font_bake_px(theme_uf(0)), 22);
    EXPECT_NEAR(dk_w(7, "0123456789"), w25, 1.0);  // same layout whatever the bake size
    EXPECT_FLOAT_EQ(theme_lineh(15), 0);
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
    // Space Mono is monospaced: slot 0 (display 22) now measures like slot 6 (mono 22).
    EXPECT_FLOAT_EQ(dk_w(0, "iiii"), dk_w(0, "MMMM"));
    EXPECT_FLOAT_EQ(dk_w(0, "iiii"), dk_w(6, "iiii"));
    theme_init_dir(ctx(), 1.0f, font_dir().c_str());
    EXPECT_LT(dk_w(0, "iiii"), dk_w(0, "MMMM"));  // the handwriting face is proportional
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
    // The broad emoji blocks only in slots 1 and 2.
    for (int s = 0; s < THEME_SLOTS; s++)
        EXPECT_EQ(tk_font_has_glyph(theme_uf(s), 0x1F680), s == 1 || s == 2) << "🚀 in slot " << s;
    // Glyphs above U+FFFF draw at their own width, not as the fallback.
    EXPECT_GT(dk_w(8, "🔒"), 0);
    EXPECT_NE(dk_w(8, "🔒"), dk_w(8, "?"));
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
            committed = tk_edit(c, "f", buf, &count, (int)sizeof buf, theme_uf(8), {20, 20, 300, 36}, nullptr, locked);
        });
        return committed;
    }
};

void ctrl(Field &f, int k) {
    key(LAYER_KEY_LEFT_CONTROL, true);
    f.frame_edit();
    key(k, true);
    f.frame_edit();
    key(k, false);
    f.frame_edit();
    key(LAYER_KEY_LEFT_CONTROL, false);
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
    ctrl(f, LAYER_KEY_A);
    ctrl(f, LAYER_KEY_C);
    EXPECT_STREQ(layer_clipboard_get(), "abé✓");
    ctrl(f, LAYER_KEY_X);
    EXPECT_EQ(f.count, 0);
    EXPECT_STREQ(layer_clipboard_get(), "abé✓");
    layer_clipboard_set("q\tr\ns");
    ctrl(f, LAYER_KEY_V);
    EXPECT_STREQ(f.buf, "q r s");  // newlines and tabs pasted as spaces
    ctrl(f, LAYER_KEY_Z);
    EXPECT_EQ(f.count, 0);
    // A paste that does not fit whole stops at a character boundary.
    layer_clipboard_set("ééééé");
    ctrl(f, LAYER_KEY_V);
    EXPECT_STREQ(f.buf, "ééé");
    // Enter commits on its frame only.
    key(LAYER_KEY_ENTER, true);
    EXPECT_EQ(f.frame_edit(), 1);
    EXPECT_EQ(f.frame_edit(), 0);
    key(LAYER_KEY_ENTER, false);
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
            for (int slot = 3; slot < THEME_SLOTS; slot++)
                EXPECT_TRUE(tk_font_has_glyph(theme_uf(slot), cp))
                    << "U+" << std::hex << std::uppercase << cp << std::dec << " of entry " << e << " in slot " << slot;
        }
    }
    EXPECT_GT(checked, 0);
}
