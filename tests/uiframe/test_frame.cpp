// The frame at the draw-list level: bands, tabs and the Discover consent rule, the input
// lock under popups and dialogs and on a dialog's first frame, the backup reminder.
#include <cmath>
#include <cstring>

#include "model/chain_status.h"
#include "tests/uiframe/frame_fakes.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/theme.h"

using namespace uif;

namespace {

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "face files absent";
        reset();
    }
    void TearDown() override { reset(); }
};

int g_view_calls = 0, g_view_clicks = 0;
tk_rect g_view_area{};
// A screen that counts its frames and the clicks it sees anywhere in its area.
void counting_view(tk_ctx *c, tk_rect a) {
    g_view_calls++;
    g_view_area = a;
    if (dk_click(c, a)) g_view_clicks++;
}

bool has_fill(tk_col c, tk_rect r) {
    for (auto &e : log_all())
        if (e.kind == TKL_FILL && e.col == c && e.r.x == r.x && e.r.y == r.y && e.r.w == r.w && e.r.h == r.h)
            return true;
    return false;
}

// The x of a tab label's centre, from the log of the last frame.
float tab_x(str_id entry) {
    const tk_log_entry *e = find_text(ui_str(entry));
    return e ? e->r.x + e->r.w / 2 : -1;
}

bool underline_drawn() {
    for (auto &e : log_all())
        if (e.kind == TKL_FILL && e.col == COL_ACCENT && e.r.y == 79 && e.r.h == 2) return true;
    return false;
}

}  // namespace

TEST_F(Frame, BandsTitleAndDemoLabel) {
    ui_view_set(VIEW_DISCOVER, counting_view);
    g_view_calls = 0;
    frame(560, 704);
    EXPECT_EQ(g_view_calls, 1);
    EXPECT_FLOAT_EQ(g_view_area.x, 0);
    EXPECT_FLOAT_EQ(g_view_area.y, 82);
    EXPECT_FLOAT_EQ(g_view_area.w, 560);
    EXPECT_FLOAT_EQ(g_view_area.h, 704 - 106);
    EXPECT_TRUE(has_fill(COL_BG, {0, 0, 560, 704}));
    EXPECT_TRUE(has_fill(COL_HAIRLINE, {0, 37, 560, 1}));      // title strip edge
    EXPECT_TRUE(has_fill(COL_BORDER, {0, 81, 560, 1}));        // under the tab row
    EXPECT_TRUE(has_fill(tk_rgb(21, 23, 15), {0, 680, 560, 24}));  // status bar
    EXPECT_TRUE(has_fill(COL_HAIRLINE, {0, 680, 560, 1}));
    const tk_log_entry *t = find_text("VexoNet");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->slot, FONT_HEADING);
    EXPECT_EQ(t->col, COL_TEXT);
    EXPECT_NEAR(t->r.x + (t->r.w - 2) / 2, 280, 0.5);
    EXPECT_EQ(find_text(ui_str(STR_DEMO_DATA)), nullptr);
    M.demo = 1;
    frame();
    const tk_log_entry *d = find_text(ui_str(STR_DEMO_DATA));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->slot, FONT_CAPTION);
    EXPECT_NEAR(d->r.x + d->r.w - 2, 560 - 12, 0.5);
    EXPECT_FLOAT_EQ(d->r.y, 14);
}

TEST_F(Frame, TabsPlacementAndWhichIsLit) {
    frame();
    const tk_log_entry *disc = find_text(ui_str(STR_TAB_DISCOVER));
    const tk_log_entry *names = find_text(ui_str(STR_TAB_MY_NAMES));
    const tk_log_entry *market = find_text(ui_str(STR_TAB_MARKET));
    ASSERT_TRUE(disc && names && market);
    EXPECT_FLOAT_EQ(disc->r.x, 28);
    EXPECT_FLOAT_EQ(disc->r.y, 48);
    EXPECT_EQ(disc->slot, FONT_TAB);
    EXPECT_NEAR(names->r.x, 28 + dk_w(FONT_TAB, ui_str(STR_TAB_DISCOVER)) + 34, 0.01);
    EXPECT_NEAR(market->r.x, names->r.x + dk_w(FONT_TAB, ui_str(STR_TAB_MY_NAMES)) + 34, 0.01);
    struct Case {
        int view;
        int lit;  // entry of the lit tab, -1 none
    } cases[] = {{0, STR_TAB_DISCOVER}, {1, STR_TAB_MY_NAMES}, {5, STR_TAB_MY_NAMES}, {6, STR_TAB_MY_NAMES},
                 {2, STR_TAB_MARKET}, {3, -1}, {4, -1}, {7, -1}, {8, -1}, {9, -1}, {-1, -1}};
    for (const Case &c : cases) {
        Ui.view = c.view;
        frame();
        for (str_id e : {STR_TAB_DISCOVER, STR_TAB_MY_NAMES, STR_TAB_MARKET}) {
            const tk_log_entry *t = find_text(ui_str(e));
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->col, e == c.lit ? COL_BRIGHT : COL_TEXT) << "view " << c.view << " tab " << e;
        }
        EXPECT_EQ(underline_drawn(), c.lit >= 0) << "view " << c.view;
    }
}

TEST_F(Frame, ViewOutsideTheTableDrawsDiscover) {
    ui_view_set(VIEW_DISCOVER, counting_view);
    for (int v : {9, 100, -1}) {
        g_view_calls = 0;
        Ui.view = v;
        frame();
        EXPECT_EQ(g_view_calls, 1) << v;
        EXPECT_EQ(Ui.view, v);  // the field is left as it is
    }
}

TEST_F(Frame, LastTabFollowsViewsZeroToTwo) {
    for (int v : {2, 5, 7, 1, 8}) {
        Ui.view = v;
        frame();
    }
    EXPECT_EQ(Ui.last_tab, 1);
}

TEST_F(Frame, TabClickSetsViewAndClosesThePopup) {
    frame();
    const float xn = tab_x(STR_TAB_MY_NAMES), xm = tab_x(STR_TAB_MARKET);
    Ui.view = VIEW_SETTINGS;
    click(xn, 60);
    EXPECT_EQ(Ui.view, VIEW_NAMES);
    // With the popup open the tabs are locked: the click only closes the popup.
    ui_popup_open(POPUP_BALANCE, {400, 45, 140, 28});
    frame();
    click(xm, 60);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
    EXPECT_EQ(Ui.view, VIEW_NAMES);
    click(xm, 60);
    EXPECT_EQ(Ui.view, VIEW_MARKET);
}

TEST_F(Frame, DiscoverClickAsksTheWebAccessWish) {
    frame();
    const float xd = tab_x(STR_TAB_DISCOVER);
    // Not wanted (0) or never chosen (-1): consent variant 0 on every click.
    for (int wish : {0, -1}) {
        FF.web_wanted = wish;
        for (int i = 0; i < 2; i++) {
            Ui.dialog = 0;
            Ui.consent_variant = 7;
            frame();
            click(xd, 60);
            EXPECT_EQ(Ui.dialog, DLG_CONSENT) << wish;
            EXPECT_EQ(Ui.consent_variant, 0);
            EXPECT_EQ(Ui.view, VIEW_DISCOVER);
        }
    }
    // Wanted but not working: the repair variant.
    FF.web_wanted = 1;
    FF.web_ok = 0;
    Ui.dialog = 0;
    frame();
    click(xd, 60);
    EXPECT_EQ(Ui.dialog, DLG_CONSENT);
    EXPECT_EQ(Ui.consent_variant, 1);
    // Wanted and working: nothing opens.
    FF.web_ok = 1;
    Ui.dialog = 0;
    frame();
    click(xd, 60);
    EXPECT_EQ(Ui.dialog, 0);
    // Demo mode never asks.
    M.demo = 1;
    FF.web_wanted = 0;
    FF.wanted_calls = 0;
    FF.web_ok_calls = 0;
    click(xd, 60);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(FF.wanted_calls, 0);
    EXPECT_EQ(FF.web_ok_calls, 0);
    // Other tabs never ask.
    M.demo = 0;
    click(tab_x(STR_TAB_MY_NAMES), 60);
    EXPECT_EQ(FF.wanted_calls, 0);
}

TEST_F(Frame, WithADialogOpenTabsChipAndScreenIgnoreClicksButTheReleaseNoticeWorks) {
    ui_view_set(VIEW_DISCOVER, counting_view);
    // A dialog that draws nothing, so only the lock decides.
    ui_dialog_set(DLG_RENEW, [](tk_ctx *, tk_rect) {});
    FF.update = "0.3.0";
    frame();
    const float xn = tab_x(STR_TAB_MY_NAMES);
    Ui.dialog = DLG_RENEW;
    frame();
    g_view_clicks = 0;
    click(xn, 60);
    click(280, 300);
    click(520, 59);  // the chip
    EXPECT_EQ(Ui.view, VIEW_DISCOVER);
    EXPECT_EQ(g_view_clicks, 0);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
    EXPECT_EQ(Ui.dialog, DLG_RENEW);
    click(40, 704 - 12);
    ASSERT_EQ(FF.opened.size(), 1u);
    EXPECT_EQ(FF.opened[0], FF.release_url);
    // Closed again, the screen sees clicks.
    Ui.dialog = 0;
    click(280, 300);
    EXPECT_EQ(g_view_clicks, 1);
}

namespace {
int g_confirms = 0, g_dialog_frames = 0;
void confirm_dialog(tk_ctx *c, tk_rect w) {
    g_dialog_frames++;
    dlg_frame f = dlg_begin(c, w, DLG_TRANSFER, 130, nullptr);
    dlg_title(c, &f, "t", nullptr);
    if (dlg_footer(c, &f, "go") == 2) g_confirms++;
}
// A screen whose whole area is a button that opens the dialog.
void opener_view(tk_ctx *c, tk_rect a) {
    if (dk_click(c, a)) ui_open_transfer(0);
}
}  // namespace

TEST_F(Frame, TheClickThatOpensADialogDoesNotPressItsButton) {
    ui_view_set(VIEW_DISCOVER, opener_view);
    ui_dialog_set(DLG_TRANSFER, confirm_dialog);
    g_confirms = g_dialog_frames = 0;
    // Where the confirm button lies: the card is centred; footer at y + H − 18 − 38.
    tk_rect cancel, confirm;
    const float cy = (704 - 130) / 2.0f;
    dlg_pair_rects((560 - 344) / 2.0f + 18, cy + 130 - 18 - 38, 344 - 36, 1.0f, &cancel, &confirm);
    const float mx = confirm.x + confirm.w / 2, my = confirm.y + confirm.h / 2;
    ASSERT_GT(my, 82);
    click(mx, my);
    EXPECT_EQ(Ui.dialog, DLG_TRANSFER);
    EXPECT_EQ(g_dialog_frames, 1);
    EXPECT_EQ(g_confirms, 0);
    frame();  // no new click: still nothing
    EXPECT_EQ(g_confirms, 0);
    click(mx, my);  // a real click on the open dialog's confirm
    EXPECT_EQ(g_confirms, 1);
}

TEST_F(Frame, BackupReminderOpensOnceAndOnlyWithNothingOpen) {
    Ui.backup_pending = 1;
    ui_popup_open(POPUP_BALANCE, {400, 45, 140, 28});
    frame();
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(Ui.backup_pending, 1);
    Ui.popup = 0;
    Ui.dialog = DLG_RESTORE;
    frame();
    EXPECT_EQ(Ui.dialog, DLG_RESTORE);
    EXPECT_EQ(Ui.backup_pending, 1);
    Ui.dialog = 0;
    frame();
    EXPECT_EQ(Ui.dialog, DLG_BACKUP_REMINDER);
    EXPECT_EQ(Ui.backup_pending, 0);
    Ui.dialog = 0;
    frame();
    EXPECT_EQ(Ui.dialog, 0);
}

TEST_F(Frame, BalanceChip) {
    M.balance = 123456789012;
    M.synced = 1;
    frame();
    char amt[48];
    fmt_amount_p(amt, sizeof amt, M.balance);
    const tk_log_entry *t = find_text(amt);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->slot, FONT_MONO);
    EXPECT_EQ(t->col, COL_BRIGHT);
    const float w = dk_w(FONT_MONO, amt) + 21 + dk_w(FONT_SMALL, "▾") + 22;
    const float x = 560 - 16 - w;
    EXPECT_NEAR(t->r.x, x + 21, 0.01);
    bool card = false;
    for (auto &e : log_all())
        if (e.kind == TKL_STROKE && e.col == COL_BORDER && std::abs(e.r.x - x) < 0.01 && e.r.y == 45 && e.r.h == 28)
            card = true;
    EXPECT_TRUE(card);
    ASSERT_NE(find_text("▾"), nullptr);
    EXPECT_EQ(find_text("▾")->col, COL_DIM);
    // Dot colours: synced or demo olive, syncing green, a failed run warning.
    auto dot = [&]() -> tk_col {
        for (auto &e : log_all())
            if (e.kind == TKL_CIRCLE && std::abs(e.r.x + e.r.w / 2 - (x + 14)) < 0.6) return e.col;
        return 0;
    };
    EXPECT_EQ(dot(), COL_OLIVE);
    M.synced = 0;
    M.syncing = 1;
    frame();
    EXPECT_EQ(dot(), COL_ACCENT);
    M.syncing = 0;
    M.chain = CHAIN_DB_DAMAGED;
    frame();
    EXPECT_EQ(dot(), COL_WARN);
    M.demo = 1;
    frame();
    EXPECT_EQ(dot(), COL_OLIVE);
    // A click opens the balance popup anchored at the chip; the caret turns.
    click(x + 10, 59);
    EXPECT_EQ(Ui.popup, POPUP_BALANCE);
    EXPECT_NEAR(Ui.popup_anchor.x, x, 0.01);
    EXPECT_FLOAT_EQ(Ui.popup_anchor.y, 45);
    EXPECT_FLOAT_EQ(Ui.popup_anchor.h, 28);
    frame();
    ASSERT_NE(find_text("▴"), nullptr);
    EXPECT_EQ(find_text("▴")->col, COL_ACCENT);
    // The chip ignores input while the popup is open: a second click lands outside the card and closes it.
    click(x + 10, 59);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
}

// Another instance holds the chain db and nothing runs here: the bar says the file is in use
// in the warning colour, the chip's dot warns, and neither Discover nor Name Market says the
// chain is being scanned or synced.
TEST_F(Frame, WhileTheChainDbIsInUseNothingSaysItSyncs) {
    M.chain = CHAIN_DB_IN_USE;
    const std::string in_use = ui_str(STR_DB_IN_USE_TITLE);
    for (int view : {VIEW_DISCOVER, VIEW_MARKET}) {
        SCOPED_TRACE(view);
        Ui.view = view;
        frame();
        int bar = 0, screen = 0;
        for (auto &e : texts()) {
            const std::string t = e.text;
            EXPECT_EQ(t.find("sync"), std::string::npos) << t;
            EXPECT_EQ(t.find("scanning"), std::string::npos) << t;
            if (t != in_use) continue;
            if (e.r.y >= 704 - 24) {
                bar++;
                EXPECT_EQ(e.col, COL_WARN);
            } else if (e.r.y > 82) {
                screen++;
            }
        }
        EXPECT_EQ(bar, 1);
        EXPECT_EQ(screen, 1);
        bool warned = false;
        for (auto &e : log_all())
            if (e.kind == TKL_CIRCLE && e.r.y < 82 && e.col == COL_WARN) warned = true;
        EXPECT_TRUE(warned) << "the chip's dot";
        // The wallet was never read: the chip shows no amount, not a balance of 0.
        bool dash = false;
        for (auto &e : texts()) {
            if (e.r.y >= 82) continue;
            EXPECT_EQ(std::string(e.text).find('0'), std::string::npos) << e.text;
            if (std::string(e.text) == "\xE2\x80\x94") dash = true;
        }
        EXPECT_TRUE(dash) << "the chip's amount";
    }
}
