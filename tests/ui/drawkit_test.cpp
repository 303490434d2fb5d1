// Draw kit on a headless toolkit context with the toolkit's fixed-advance built-in font:
// clips, hit tests under the lock and the clip, wrapping, identicons, buttons, badges,
// the scrim and scroll areas, read back from the draw-call log.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/ui/ui_headless.h"
#include "tests/ui/utf8_check.h"

using namespace uit;

namespace {

class DrawKit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No face files: every slot takes the toolkit's built-in fixed-advance font.
        testing::internal::CaptureStderr();
        theme_init_dir(ctx(), 1.0f, "/nonexistent/vexonet-fonts");
        testing::internal::GetCapturedStderr();
    }
    void SetUp() override { settle(); }
    static float adv() { return dk_w(FONT_MONO, "a"); }
};

}  // namespace

TEST_F(DrawKit, FixedAdvanceFont) {
    ASSERT_GT(adv(), 0);
    EXPECT_FLOAT_EQ(dk_w(FONT_MONO, "abcd"), 4 * adv());
    EXPECT_FLOAT_EQ(dk_w(FONT_MONO, ""), 0);
    EXPECT_FLOAT_EQ(dk_w_sp(FONT_MONO, "abc", 2), 3 * adv() + 4);
    EXPECT_FLOAT_EQ(dk_w_sp(FONT_MONO, "", 2), 0);
}

TEST_F(DrawKit, ClipsNarrowTheNinthPushIsAppliedNotKept) {
    frame([](tk_ctx *c) {
        dk_clip_push(c, {0, 0, 100, 100});
        dk_clip_push(c, {50, 50, 100, 100});
        tk_rect t = dk_clip_top();
        EXPECT_FLOAT_EQ(t.x, 50);
        EXPECT_FLOAT_EQ(t.w, 50);
        EXPECT_FLOAT_EQ(t.h, 50);
        for (int i = 2; i < 8; i++) dk_clip_push(c, {50, 50, 40.0f - i, 40.0f - i});
        EXPECT_EQ(D.depth, 8);
        dk_clip_push(c, {60, 60, 5, 5});
        EXPECT_EQ(D.depth, 8);
        std::vector<tk_log_entry> sc = log_of(TKL_SCISSOR);
        ASSERT_FALSE(sc.empty());
        EXPECT_FLOAT_EQ(sc.back().r.x, 60);  // the ninth reached the canvas
        EXPECT_FLOAT_EQ(sc.back().r.w, 5);
        dk_clip_pop(c);
        sc = log_of(TKL_SCISSOR);
        EXPECT_FLOAT_EQ(sc.back().r.w, 34);  // the pop drops the eighth, the ninth was never kept
        EXPECT_EQ(D.depth, 7);
        for (int i = 0; i < 10; i++) dk_clip_pop(c);  // popping an empty stack does nothing
        EXPECT_EQ(D.depth, 0);
        EXPECT_FLOAT_EQ(log_of(TKL_SCISSOR).back().r.w, 32768);  // unbounded
        // Negative sizes become 0.
        dk_clip_push(c, {10, 10, -5, 20});
        EXPECT_FLOAT_EQ(dk_clip_top().w, 0);
        dk_clip_pop(c);
    });
}

TEST_F(DrawKit, HitsRespectLockClipAndEdges) {
    mouse(50, 50);
    frame([](tk_ctx *c) {
        EXPECT_EQ(dk_hot(c, {40, 40, 20, 20}), 1);
        EXPECT_EQ(dk_hot(c, {50, 50, 1, 1}), 1);   // left and top edges are inside
        EXPECT_EQ(dk_hot(c, {30, 30, 20, 20}), 0);  // right and bottom edges are outside
        dk_lock_input(1);
        EXPECT_EQ(dk_hot(c, {40, 40, 20, 20}), 0);
        dk_lock_input(0);
        // Disjoint nested clips: empty, nothing inside can be hit.
        dk_clip_push(c, {0, 0, 45, 45});
        dk_clip_push(c, {45, 45, 30, 30});
        EXPECT_FLOAT_EQ(dk_clip_top().w, 0);
        EXPECT_EQ(dk_hot(c, {40, 40, 20, 20}), 0);
        dk_clip_pop(c);
        dk_clip_pop(c);
        // Content scrolled out of view cannot be hit.
        dk_clip_push(c, {0, 0, 100, 45});
        EXPECT_EQ(dk_hot(c, {40, 40, 20, 20}), 0);
        dk_clip_pop(c);
    });
    // A click is the release inside the rect, on that frame only.
    button(true);
    frame([](tk_ctx *c) { EXPECT_EQ(dk_click(c, {40, 40, 20, 20}), 0); });
    button(false);
    frame([](tk_ctx *c) {
        EXPECT_EQ(dk_click(c, {40, 40, 20, 20}), 1);
        EXPECT_EQ(dk_click(c, {0, 0, 20, 20}), 0);
        dk_lock_input(1);
        EXPECT_EQ(dk_click(c, {40, 40, 20, 20}), 0);
        dk_lock_input(0);
        dk_clip_push(c, {0, 0, 10, 10});
        EXPECT_EQ(dk_click(c, {40, 40, 20, 20}), 0);
        dk_clip_pop(c);
    });
    frame([](tk_ctx *c) { EXPECT_EQ(dk_click(c, {40, 40, 20, 20}), 0); });
    // Press and release within one frame are seen on two frames.
    button(true);
    button(false);
    int clicks = 0;
    for (int i = 0; i < 3; i++) frame([&](tk_ctx *c) { clicks += dk_click(c, {40, 40, 20, 20}); });
    EXPECT_EQ(clicks, 1);
}

TEST_F(DrawKit, WrapSplitsWordsAndLongWordsBetweenCharacters) {
    const float a = adv(), lh = 1.3f * 13;
    float y = dk_wrap(nullptr, FONT_MONO, 0, "aaaa bbbb cc", 10, 100, 9 * a, 0);
    EXPECT_FLOAT_EQ(y, 100 + 2 * lh);  // "aaaa bbbb" fits 9 advances, "cc" wraps
    frame([&](tk_ctx *c) {
        dk_wrap(c, FONT_MONO, COL_BRIGHT, "aaaa bbbb cc", 10, 100, 9 * a, 0);
        std::vector<tk_log_entry> t = log_of(TKL_TEXT);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_STREQ(t[0].text, "aaaa bbbb");
        EXPECT_STREQ(t[1].text, "cc");  // drawn without its leading space
        EXPECT_FLOAT_EQ(t[1].r.y, 100 + lh);
    });
    // One word wider than the line breaks between UTF-8 characters.
    frame([&](tk_ctx *c) {
        float yy = dk_wrap(c, FONT_MONO, COL_BRIGHT, "éééééééééé", 0, 0, 4.5f * a, 2.0f);
        std::vector<tk_log_entry> t = log_of(TKL_TEXT);
        ASSERT_EQ(t.size(), 3u);
        EXPECT_STREQ(t[0].text, "éééé");
        EXPECT_STREQ(t[1].text, "éééé");
        EXPECT_STREQ(t[2].text, "éé");
        for (auto &e : t) EXPECT_TRUE(valid_utf8(e.text));
        EXPECT_FLOAT_EQ(yy, 3 * 2.0f * 13);
    });
    // A width below one character still takes one per line.
    EXPECT_FLOAT_EQ(dk_wrap(nullptr, FONT_MONO, 0, "abc", 0, 0, 1, 1), 3 * 13);
    // Only spaces: nothing drawn, one line.
    frame([&](tk_ctx *c) {
        EXPECT_FLOAT_EQ(dk_wrap(c, FONT_MONO, COL_BRIGHT, "     ", 0, 0, 100, 1), 13);
        EXPECT_TRUE(log_of(TKL_TEXT).empty());
    });
    // Newlines end lines; the empty text leaves y.
    EXPECT_FLOAT_EQ(dk_wrap(nullptr, FONT_MONO, 0, "a\nb\nc", 0, 0, 100, 1), 3 * 13);
    EXPECT_FLOAT_EQ(dk_wrap(nullptr, FONT_MONO, 0, "", 0, 7, 100, 1), 7);
}

TEST_F(DrawKit, TextPathTakesAnyBytes) {
    // Exactly sized heap copies: reading past the end would be caught.
    const std::string raw = std::string("\xff\x01") + "ab\xe2\x9c" + "c\x7f";
    std::vector<char> buf(raw.begin(), raw.end());
    float w = tk_text_width(theme_uf(FONT_MONO), buf.data(), buf.size());
    EXPECT_FLOAT_EQ(w, dk_w(FONT_MONO, "??ab??c?"));  // one '?' per byte that is not a character
    frame([&](tk_ctx *c) { tk_text(c, theme_uf(FONT_MONO), 0, 0, COL_BRIGHT, buf.data(), buf.size()); });
    EXPECT_FLOAT_EQ(tk_text_width(theme_uf(FONT_MONO), "\xf0\x9f\x94", 3), dk_w(FONT_MONO, "???"));  // truncated 4-byte
}

TEST_F(DrawKit, IdenticonFromTheFnvHash) {
    EXPECT_EQ(dk_fnv1a(""), 0x811c9dc5u);
    EXPECT_EQ(dk_fnv1a("abc"), 0x1a47e90bu);
    const struct {
        const char *text;
        std::vector<int> lit;
    } cases[] = {{"", {3, 4, 5, 7, 8}}, {"abc", {0, 5, 8}}};
    for (auto &cs : cases) {
        frame([&](tk_ctx *c) { dk_identicon(c, cs.text, 0, 10, 20, 6, 2); });
        std::vector<tk_log_entry> f = log_of(TKL_FILL);
        ASSERT_EQ(f.size(), 9u);
        for (int i = 0; i < 9; i++) {
            bool lit = std::find(cs.lit.begin(), cs.lit.end(), i) != cs.lit.end();
            EXPECT_EQ(f[(size_t)i].col, lit ? tk_rgb(156, 184, 86) : tk_rgb(41, 44, 33)) << cs.text << " cell " << i;
            EXPECT_FLOAT_EQ(f[(size_t)i].r.x, 10 + (i % 3) * 8.0f);
            EXPECT_FLOAT_EQ(f[(size_t)i].r.y, 20 + (i / 3) * 8.0f);
            EXPECT_FLOAT_EQ(f[(size_t)i].radius, 3);
        }
    }
    frame([](tk_ctx *c) { dk_identicon(c, "abc", 1, 0, 0, 6, 2); });
    EXPECT_EQ(log_of(TKL_FILL)[0].col, tk_rgb(81, 87, 66));
}

TEST_F(DrawKit, ButtonStatesRadiusAndTextColour) {
    EXPECT_EQ(dk_fill_scale(tk_rgb(119, 194, 91), 1.07f), tk_rgb(127, 207, 97));
    EXPECT_EQ(dk_fill_scale(tk_rgb(119, 194, 91), 0.92f), tk_rgb(109, 178, 83));
    EXPECT_EQ(dk_fill_scale(tk_rgb(250, 240, 10), 1.07f), tk_rgb(255, 255, 10));
    EXPECT_FLOAT_EQ(dk_btn_radius(40), 10);
    EXPECT_FLOAT_EQ(dk_btn_radius(39), 8);
    EXPECT_FLOAT_EQ(dk_btn_radius(29), 6);
    // Idle, hovered, pressed.
    const tk_rect r = {100, 100, 120, 40};
    mouse(10, 10);
    frame([&](tk_ctx *c) { dk_btn(c, FONT_MONO_LARGE, "Go", 0, r); });
    EXPECT_EQ(log_of(TKL_FILL)[0].col, tk_rgb(119, 194, 91));
    EXPECT_FLOAT_EQ(log_of(TKL_FILL)[0].radius, 10);
    EXPECT_EQ(tk_cursor(ctx()), WINKIT_CURSOR_DEFAULT);
    mouse(150, 120);
    frame([&](tk_ctx *c) { dk_btn(c, FONT_MONO_LARGE, "Go", 0, r); });
    EXPECT_EQ(log_of(TKL_FILL)[0].col, tk_rgb(127, 207, 97));
    EXPECT_EQ(tk_cursor(ctx()), WINKIT_CURSOR_POINTING_HAND);
    button(true);
    int clicked = 0;
    frame([&](tk_ctx *c) { clicked += dk_btn(c, FONT_MONO_LARGE, "Go", 0, r); });
    EXPECT_EQ(log_of(TKL_FILL)[0].col, tk_rgb(109, 178, 83));
    button(false);
    frame([&](tk_ctx *c) { clicked += dk_btn(c, FONT_MONO_LARGE, "Go", 0, {100, 100, 120, 39}); });
    EXPECT_EQ(clicked, 1);
    EXPECT_FLOAT_EQ(log_of(TKL_FILL)[0].radius, 8);
    // Locked: no hover, no hand, no click.
    frame([&](tk_ctx *c) {
        dk_lock_input(1);
        dk_btn(c, FONT_MONO_LARGE, "Go", 0, {100, 100, 120, 29});
    });
    EXPECT_EQ(log_of(TKL_FILL)[0].col, tk_rgb(119, 194, 91));
    EXPECT_FLOAT_EQ(log_of(TKL_FILL)[0].radius, 6);
    EXPECT_EQ(tk_cursor(ctx()), WINKIT_CURSOR_DEFAULT);
    // Text colour 0 is the variant's default; an opaque colour replaces it.
    mouse(10, 10);
    frame([&](tk_ctx *c) {
        dk_btn_col(c, FONT_MONO_LARGE, "A", 3, 0, r);
        dk_btn_col(c, FONT_MONO_LARGE, "B", 3, tk_rgb(1, 2, 3), r);
        dk_btn_col(c, FONT_MONO_LARGE, "C", 4, 0x00ffffff, r);  // alpha 0: still the default
    });
    std::vector<tk_log_entry> t = log_of(TKL_TEXT);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].col, tk_rgb(159, 168, 135));
    EXPECT_EQ(t[1].col, tk_rgb(1, 2, 3));
    EXPECT_EQ(t[2].col, tk_rgb(233, 239, 216));
    std::vector<tk_log_entry> b = log_of(TKL_BUTTON);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_STREQ(b[0].text, "A");
    EXPECT_EQ(b[0].variant, 3);
    EXPECT_EQ(b[0].enabled, 1);
    // Variant 5: left-aligned text, the given colour except when hovered.
    mouse(150, 120);
    frame([&](tk_ctx *c) { dk_btn_col(c, FONT_MONO_LARGE, "T", 5, tk_rgb(1, 2, 3), r); });
    t = log_of(TKL_TEXT);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FLOAT_EQ(t[0].r.x, 100);
    EXPECT_EQ(t[0].col, tk_rgb(159, 168, 135));
    EXPECT_TRUE(log_of(TKL_FILL).empty());
}

TEST_F(DrawKit, BadgesAndScrim) {
    EXPECT_FLOAT_EQ(dk_badge_w(""), 16);
    EXPECT_FLOAT_EQ(dk_badge_w("LISTED"), dk_w_sp(FONT_BADGE, "LISTED", 1) + 16);
    frame([](tk_ctx *c) {
        EXPECT_FLOAT_EQ(dk_badge(c, 0, "OWNED", 10, 20), dk_badge_w("OWNED"));
        dk_badge(c, 2, "NEW", 10, 40);
    });
    std::vector<tk_log_entry> f = log_of(TKL_FILL), s = log_of(TKL_STROKE), b = log_of(TKL_BADGE);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].col, tk_rgb(156, 184, 86));
    EXPECT_FLOAT_EQ(f[0].r.h, 15);
    EXPECT_FLOAT_EQ(f[0].radius, 4);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].col, tk_rgb(119, 194, 91));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_STREQ(b[1].text, "NEW");
    EXPECT_EQ(log_of(TKL_TEXT)[0].r.x, 18);  // first glyph at x + 8
    // The scrim takes a click anywhere in its rect, whatever the lock and the clip.
    mouse(300, 300);
    button(true);
    frame([](tk_ctx *) {});
    button(false);
    frame([](tk_ctx *c) {
        dk_lock_input(1);
        dk_clip_push(c, {0, 0, 10, 10});
        EXPECT_EQ(dk_scrim(c, {0, 0, 560, 704}), 1);
        EXPECT_EQ(dk_scrim(c, {0, 0, 100, 100}), 0);
        dk_clip_pop(c);
    });
    EXPECT_EQ(log_of(TKL_FILL)[0].col, tk_rgba(15, 14, 12, 150));
}

TEST_F(DrawKit, ScrollWheelClampStickThumbAndDrag) {
    const tk_rect r = {0, 100, 300, 200};
    dk_scroll st{};
    auto run = [&](float content, int stick) {
        frame([&](tk_ctx *c) {
            dk_scroll_begin(c, &st, r);
            dk_scroll_end(c, &st, stick, r, content);
        });
    };
    // Shorter content: no thumb, offset 0, the wheel changes nothing.
    mouse(100, 150);
    wheel(-3);
    run(150, 0);
    EXPECT_FLOAT_EQ(st.offset, 0);
    EXPECT_TRUE(log_of(TKL_FILL).empty());
    // 42 units per step, wheel down scrolls down.
    wheel(-2);
    run(1000, 0);
    EXPECT_FLOAT_EQ(st.offset, 84);
    EXPECT_FLOAT_EQ(st.content_h, 1000);
    std::vector<tk_log_entry> thumb = log_of(TKL_FILL);
    ASSERT_EQ(thumb.size(), 1u);
    EXPECT_FLOAT_EQ(thumb[0].r.x, 292);
    EXPECT_FLOAT_EQ(thumb[0].r.w, 4);
    EXPECT_FLOAT_EQ(thumb[0].r.h, 200.0f / 1000 * 190);
    EXPECT_EQ(thumb[0].col, tk_rgb(54, 58, 44));
    // Content shrinks below the offset: clamped in the same frame.
    run(250, 0);
    EXPECT_FLOAT_EQ(st.offset, 50);
    // A very long list: thumb of 24.
    run(100000, 0);
    EXPECT_FLOAT_EQ(log_of(TKL_FILL)[0].r.h, 24);
    // Wheel outside the area: nothing.
    mouse(400, 150);
    wheel(-1);
    run(1000, 0);
    EXPECT_FLOAT_EQ(st.offset, 50);
    settle();
    // The inner area consumes the wheel; the outer one does not move.
    dk_scroll outer{}, inner{};
    const tk_rect ro = {0, 0, 400, 600}, ri = {10, 50, 300, 100};
    mouse(50, 80);
    wheel(-1);
    frame([&](tk_ctx *c) {
        dk_scroll_begin(c, &outer, ro);
        dk_scroll_begin(c, &inner, ri);
        dk_scroll_end(c, &inner, 0, ri, 500);
        dk_scroll_end(c, &outer, 0, ro, 2000);
        EXPECT_FLOAT_EQ(tk_in(c)->wheel_y, 0);
    });
    EXPECT_FLOAT_EQ(inner.offset, 42);
    EXPECT_FLOAT_EQ(outer.offset, 0);
    // Stick mode pins to the end as content grows, until the user scrolls up.
    dk_scroll log_st{};
    log_st.stuck = 1;
    frame([&](tk_ctx *c) { dk_scroll_end(c, &log_st, 1, r, 500); });
    EXPECT_FLOAT_EQ(log_st.offset, 300);
    frame([&](tk_ctx *c) { dk_scroll_end(c, &log_st, 1, r, 700); });
    EXPECT_FLOAT_EQ(log_st.offset, 500);
    mouse(100, 150);
    wheel(1);
    frame([&](tk_ctx *c) { dk_scroll_end(c, &log_st, 1, r, 700); });
    EXPECT_FLOAT_EQ(log_st.offset, 458);
    EXPECT_EQ(log_st.stuck, 0);
    frame([&](tk_ctx *c) { dk_scroll_end(c, &log_st, 1, r, 900); });
    EXPECT_FLOAT_EQ(log_st.offset, 458);
    settle();
    // Thumb drag: grab at the thumb, move down by half the track.
    dk_scroll d{};
    const float K = 1000, H = 200, len = H / K * (H - 10), track = H - 10 - len;
    mouse(295, 100 + 5 + 2);
    button(true);
    frame([&](tk_ctx *c) { dk_scroll_end(c, &d, 0, r, K); });
    EXPECT_EQ(d.dragging, 1);
    EXPECT_FLOAT_EQ(d.grab, 2);
    EXPECT_EQ(log_of(TKL_FILL)[0].col, tk_rgb(81, 87, 66));
    mouse(200, 100 + 5 + 2 + track / 2);  // the drag goes on outside the grab zone
    frame([&](tk_ctx *c) { dk_scroll_end(c, &d, 0, r, K); });
    EXPECT_NEAR(d.offset, (K - H) / 2, 0.01);
    button(false);
    frame([&](tk_ctx *c) { dk_scroll_end(c, &d, 0, r, K); });
    EXPECT_EQ(d.dragging, 0);
}
