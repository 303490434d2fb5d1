// The shared widgets: disabled button, toggle, the two headers with their back arrows and
// link, the edit field's placeholder and commit, key-value rows.
#include <cstring>
#include <functional>
#include <string>

#include "tests/uiframe/frame_fakes.h"
#include "text/strings.h"
#include "ui/theme.h"

using namespace uif;

namespace {

// Skipping in SetUp keeps the test body from running when the fonts are missing, but TearDown
// still runs. reset is called on both sides, so a test that changes Ui or the pointer starts from
// and leaves behind a reset state.
class Widgets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "face files absent";
        reset();
    }
    void TearDown() override { reset(); }
};

// One panel frame that draws only f (no frame around it).
int g_result = 0;
std::function<int(tk_ctx *)> g_draw;
// Clears the log first, so later lookups see this frame alone, and keeps what f returned in
// g_result.
void only(const std::function<int(tk_ctx *)> &f) {
    g_draw = f;
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), 560, 704, 1.0f, 1.0f / 60);
    tk_panel_begin(ctx());
    dk_frame_begin();
    g_result = g_draw(ctx());
    tk_panel_end(ctx());
    tk_render(ctx(), 0, 0);
}
// Press and release are each given a frame of their own, as a widget reads the button state while
// it is drawn. The second frame overwrites g_result, so the value returned is that of the release
// frame. The pointer stays at x, y afterwards.
int click_only(float x, float y, const std::function<int(tk_ctx *)> &f) {
    move(x, y);
    down();
    only(f);
    up();
    only(f);
    return g_result;
}

}  // namespace

TEST_F(Widgets, DisabledButtonByHeight) {
    // The heights sit on both sides of each step in the corner radius: 40 gives 10, 39 and 30 give
    // 8, 29 gives 6.
    struct {
        float h, radius;
    } cases[] = {{40, 10}, {39, 8}, {30, 8}, {29, 6}};
    for (auto &c : cases) {
        only([&](tk_ctx *x) {
            ui_btn_disabled(x, FONT_BODY, "Renew", {10, 10, 100, c.h});
            return 0;
        });
        bool fill = false, border = false;
        for (auto &e : log_all()) {
            if (e.kind == TKL_FILL && e.col == tk_rgb(25, 26, 22) && e.radius == c.radius) fill = true;
            if (e.kind == TKL_STROKE && e.col == tk_rgb(35, 38, 29) && e.radius == c.radius) border = true;
        }
        EXPECT_TRUE(fill && border) << c.h;
        ASSERT_NE(find_text("Renew"), nullptr);
        EXPECT_EQ(find_text("Renew")->col, COL_DIM);
    }
    // Never pressed.
    EXPECT_EQ(click_only(50, 20, [](tk_ctx *x) {
                  ui_btn_disabled(x, FONT_BODY, "Renew", {10, 10, 100, 38});
                  return 0;
              }),
              0);
}

TEST_F(Widgets, ToggleOnOffAndClick) {
    for (int on : {0, 1}) {
        only([&](tk_ctx *x) { return ui_toggle(x, on, {100, 100, 40, 22}); });
        bool knob = false;
        for (auto &e : log_all())
            if (e.kind == TKL_FILL && e.r.w == 16 && e.r.h == 16 && e.radius == 8) {
                knob = true;
                // The knob is picked out by its size of 16 and keeps 3 from either end of the
                // track: on puts it at 100 + 40 - 3 - 16 = 121, off at 103.
                EXPECT_FLOAT_EQ(e.r.x, on ? 100 + 40 - 3 - 16 : 103);
                EXPECT_EQ(e.col, on ? COL_BG : COL_TEXT);
            }
        EXPECT_TRUE(knob);
    }
    EXPECT_EQ(click_only(110, 110, [](tk_ctx *x) { return ui_toggle(x, 0, {100, 100, 40, 22}); }), 1);
    // The track starts at x 100, so 90 misses it on the left and the toggle reports 0.
    EXPECT_EQ(click_only(90, 110, [](tk_ctx *x) { return ui_toggle(x, 0, {100, 100, 40, 22}); }), 0);
}

TEST_F(Widgets, ScreenHeaderBackArrow) {
    // The back arrow returns to last_tab. The popup is opened beforehand so that the test can see
    // it closed by the same click.
    Ui.last_tab = VIEW_MARKET;
    Ui.view = VIEW_SEND;
    Ui.popup = POPUP_BALANCE;
    auto draw = [](tk_ctx *x) {
        ui_screen_header(x, "Send", 0, 82, 560);
        return 0;
    };
    only(draw);
    ASSERT_NE(find_text("Send"), nullptr);
    EXPECT_FLOAT_EQ(find_text("Send")->r.x, 40);
    EXPECT_FLOAT_EQ(find_text("Send")->r.y, 91);
    ASSERT_NE(find_text("‹"), nullptr);
    EXPECT_EQ(find_text("‹")->col, COL_DIM);
    click_only(40, 82 + 40, draw);  // just outside the hot rectangle (x 8..38)
    EXPECT_EQ(Ui.view, VIEW_SEND);
    click_only(20, 82 + 20, draw);
    EXPECT_EQ(Ui.view, VIEW_MARKET);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
}

TEST_F(Widgets, NameHeaderWithLinkAndSubtitle) {
    Ui.view = VIEW_DNS;
    float next = 0;
    auto draw = [&](tk_ctx *x) {
        next = ui_name_header(x, "much-wow", "ääääääääääääääää", ui_str(STR_DNS_SSL_LINK), VIEW_SSL, {0, 82, 560, 60});
        return 0;
    };
    only(draw);
    EXPECT_FLOAT_EQ(next, 82 + 47);
    // Searched by prefix because the header puts the dot in front and shortens what follows.
    const tk_log_entry *sub = find_text("· ", true);
    ASSERT_NE(sub, nullptr);
    // 23 bytes of two-byte characters: cut back to 22, eleven of them.
    EXPECT_EQ(std::string(sub->text), "· äääääääääää");
    const tk_log_entry *link = find_text(ui_str(STR_DNS_SSL_LINK));
    ASSERT_NE(link, nullptr);
    // Right-aligned: the text ends 16 short of the 560 width, at 544, once 2 is taken off the
    // logged width.
    EXPECT_NEAR(link->r.x + link->r.w - 2, 560 - 16, 0.01);
    // The x is read from the log entry before click_only runs, which matters because drawing again
    // clears the log.
    click_only(link->r.x + 2, 82 + 20, draw);
    EXPECT_EQ(Ui.view, VIEW_SSL);
    // The view is VIEW_SSL by now. The arrow leads to VIEW_NAMES, not back to VIEW_DNS where the
    // test began.
    click_only(20, 82 + 20, draw);
    EXPECT_EQ(Ui.view, VIEW_NAMES);
}

TEST_F(Widgets, EditPlaceholderAndKvRow) {
    char buf[16] = "";
    int32_t n = 0;
    auto draw = [&](tk_ctx *x) { return ui_edit(x, buf, &n, sizeof buf, "name…", FONT_BODY, {20, 100, 200, 36}, 0); };
    only(draw);
    const tk_log_entry *ph = find_text("name…");
    ASSERT_NE(ph, nullptr);
    // The last argument of ui_edit moves the text start: 13 in from the left edge at 20 with 0,
    // and 5 in with 1.
    EXPECT_FLOAT_EQ(ph->r.x, 33);
    EXPECT_EQ(ph->col, COL_DIM);
    only([&](tk_ctx *x) { return ui_edit(x, buf, &n, sizeof buf, "name…", FONT_BODY, {20, 100, 200, 36}, 1); });
    EXPECT_FLOAT_EQ(find_text("name…")->r.x, 25);
    // Fills the buffer without key events. The placeholder must vanish as soon as there is text.
    ui_text_set(buf, &n, sizeof buf, "abc");
    only(draw);
    EXPECT_EQ(find_text("name…"), nullptr);
    only([](tk_ctx *x) {
        ui_kv_row(x, "rent", "1 Ꝟ", COL_DIM, COL_TEXT, 20, 320, 50);
        return 0;
    });
    ASSERT_NE(find_text("rent"), nullptr);
    EXPECT_EQ(find_text("rent")->slot, FONT_ROW);
    // 320 is the right edge passed to ui_kv_row, and the value has to end there however wide it
    // is.
    EXPECT_NEAR(find_text("1 Ꝟ")->r.x + find_text("1 Ꝟ")->r.w - 2, 320, 0.01);
}
