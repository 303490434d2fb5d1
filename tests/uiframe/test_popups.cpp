// Popups: placement, the balance popup in demo and live mode, the selection menu's counts,
// and closing (not on the opening click, on a click outside or Escape, never on a click inside).
#include <cstring>

#include "model/chain_status.h"
#include "tests/uiframe/frame_fakes.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/theme.h"

using namespace uif;

namespace {

class Popups : public ::testing::Test {
protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "face files absent";
        reset();
    }
    void TearDown() override { reset(); }
};

// The popup card: the fill (29,31,24) with radius 10.
bool card_of(tk_rect *out) {
    for (auto &e : log_all())
        if (e.kind == TKL_FILL && e.col == tk_rgb(29, 31, 24) && e.radius == 10) {
            *out = e.r;
            return true;
        }
    return false;
}

void add_name(const char *name, int state, int pending) {
    ModelName &n = M.names[M.name_count++];
    snprintf(n.name, sizeof n.name, "%s", name);
    n.state = state;
    n.pending = pending;
}

}  // namespace

TEST_F(Popups, Placement) {
    struct Case {
        tk_rect anchor;
        float cw, ch, w, h;
        tk_rect want;
    } cases[] = {
        // Right-aligned under the anchor.
        {{300, 45, 140, 28}, 258, 323, 560, 704, {182, 79, 258, 323}},
        // Pushed 8 inside the right edge of a narrow window.
        {{300, 45, 200, 28}, 258, 323, 450, 704, {184, 79, 258, 323}},
        // Never left of 8.
        {{10, 45, 40, 28}, 258, 100, 560, 704, {8, 79, 258, 100}},
        // Near the bottom: flipped above the anchor.
        {{300, 600, 100, 30}, 156, 78, 560, 704, {244, 516, 156, 78}},
        // Flipped above but never above y 44.
        {{300, 200, 100, 30}, 258, 323, 560, 400, {142, 44, 258, 323}},
    };
    for (const Case &c : cases) {
        tk_rect r = popup_place(c.anchor, c.cw, c.ch, c.w, c.h);
        EXPECT_FLOAT_EQ(r.x, c.want.x);
        EXPECT_FLOAT_EQ(r.y, c.want.y);
        EXPECT_FLOAT_EQ(r.w, c.want.w);
        EXPECT_FLOAT_EQ(r.h, c.want.h);
    }
}

TEST_F(Popups, BalancePopupDemoAndLive) {
    M.demo = 1;
    M.balance = 5000000000;
    M.rate_year = 1000000000;
    snprintf(M.address, sizeof M.address, "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN");
    ui_popup_open(POPUP_BALANCE, {400, 45, 140, 28});
    frame();
    tk_rect c;
    ASSERT_TRUE(card_of(&c));
    EXPECT_FLOAT_EQ(c.w, 258);
    EXPECT_FLOAT_EQ(c.h, 227);
    EXPECT_FLOAT_EQ(c.y, 79);
    for (str_id e : {STR_POP_MESH_PEERS, STR_POP_RESOLVER, STR_POP_PROXY, STR_PEERS_TITLE})
        EXPECT_EQ(find_text(ui_str(e)), nullptr) << e;
    for (str_id e : {STR_POP_SYNC, STR_POP_RENT_RATE, STR_POP_SETTINGS}) EXPECT_NE(find_text(ui_str(e)), nullptr) << e;
    char short_addr[64];
    fmt_addr_short(short_addr, sizeof short_addr, M.address);
    ASSERT_NE(find_text(short_addr), nullptr);
    EXPECT_FLOAT_EQ(find_text(short_addr)->r.y, c.y + 12 + 44);
    // Receive and Send buttons: (258 − 36) / 2 wide, 32 high, variant 4.
    int buttons = 0;
    for (auto &e : log_all())
        if (e.kind == TKL_BUTTON &&
            (std::string(e.text) == ui_str(STR_POP_RECEIVE) || std::string(e.text) == ui_str(STR_POP_SEND))) {
            EXPECT_FLOAT_EQ(e.r.w, 111);
            EXPECT_FLOAT_EQ(e.r.h, 32);
            EXPECT_EQ(e.variant, 4);
            buttons++;
        }
    EXPECT_EQ(buttons, 2);
    // Settings menu row at y + 9 after the rows: the card ends 6 below it.
    const tk_log_entry *settings = find_text(ui_str(STR_POP_SETTINGS));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->slot, FONT_HEADING);

    // Live: 323 high with the mesh, resolver, proxy and Peers rows.
    reset();
    M.synced = 1;
    M.tip = 100;
    FF.net = {1, 4, 1, 15353, 0, 0};
    ui_popup_open(POPUP_BALANCE, {400, 45, 140, 28});
    frame();
    ASSERT_TRUE(card_of(&c));
    EXPECT_FLOAT_EQ(c.h, 323);
    char b[64];
    snprintf(b, sizeof b, ui_str(STR_POP_PEERS_CONNECTED), 4);
    ASSERT_NE(find_text(b), nullptr);
    EXPECT_EQ(find_text(b)->col, COL_OLIVE);
    snprintf(b, sizeof b, ui_str(STR_POP_RESOLVER_UP), 15353);
    ASSERT_NE(find_text(b), nullptr);
    EXPECT_EQ(find_text(b)->col, COL_OLIVE);
    ASSERT_NE(find_text(ui_str(STR_POP_DOWN)), nullptr);
    EXPECT_EQ(find_text(ui_str(STR_POP_DOWN))->col, COL_WARN);
    EXPECT_EQ(find_text(ui_str(STR_POP_NO_WALLET))->col, COL_DIM);  // no address yet
    ASSERT_NE(find_text(ui_str(STR_PEERS_TITLE)), nullptr);
    // Peers and Settings switch views and close.
    const tk_log_entry *peers = find_text(ui_str(STR_PEERS_TITLE));
    const float px = peers->r.x + 4, py = peers->r.y + 4;
    click(px, py);
    EXPECT_EQ(Ui.view, VIEW_PEERS);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
}

TEST_F(Popups, SelectionMenuCountsOnlyPlainOwnedRowsWithNothingPending) {
    add_name("listed", 1, 0);
    add_name("pending", 0, 2);
    add_name("reserved", 2, 0);
    add_name("plain-not-selected", 0, 0);
    for (int i = 0; i < 3; i++) ui_sel_set(i, 1);
    ui_popup_open(POPUP_SELECTION, {300, 300, 60, 30});
    frame();
    tk_rect c;
    ASSERT_TRUE(card_of(&c));
    EXPECT_FLOAT_EQ(c.w, 156);
    EXPECT_FLOAT_EQ(c.h, 78);
    char t[32], r[32];
    snprintf(t, sizeof t, ui_str(STR_POP_TRANSFER_N), 0);
    snprintf(r, sizeof r, ui_str(STR_POP_RELEASE_N), 0);
    ASSERT_NE(find_text(t), nullptr);
    ASSERT_NE(find_text(r), nullptr);
    EXPECT_EQ(find_text(t)->col, COL_DIM);
    EXPECT_EQ(find_text(r)->col, COL_DIM);
    EXPECT_FLOAT_EQ(find_text(t)->r.x, c.x + 16);
    EXPECT_FLOAT_EQ(find_text(t)->r.y, c.y + 10);
    const float tx = c.x + 40, ty = c.y + 18, ry = c.y + 56;
    click(tx, ty);
    click(tx, ry);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(Ui.popup, POPUP_SELECTION);  // inside the card: kept

    // Two actionable rows selected: counts 2, Transfer opens 8 with an empty payee.
    add_name("a", 0, 0);
    add_name("b", 0, 0);
    ui_sel_set(4, 1);
    ui_sel_set(5, 1);
    EXPECT_EQ(popup_sel_count(), 2);
    ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "PSomething");
    frame();
    snprintf(t, sizeof t, ui_str(STR_POP_TRANSFER_N), 2);
    snprintf(r, sizeof r, ui_str(STR_POP_RELEASE_N), 2);
    ASSERT_NE(find_text(t), nullptr);
    EXPECT_EQ(find_text(t)->col, COL_BRIGHT);
    EXPECT_EQ(find_text(r)->col, COL_WARN);
    click(tx, ty);
    EXPECT_EQ(Ui.dialog, DLG_BATCH_TRANSFER);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
    EXPECT_EQ(Ui.address_n, 0);
    EXPECT_EQ(Ui.address[0], 0);
    Ui.dialog = 0;
    ui_popup_open(POPUP_SELECTION, {300, 300, 60, 30});
    frame();
    click(tx, ry);
    EXPECT_EQ(Ui.dialog, DLG_BATCH_RELEASE);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
}

TEST_F(Popups, ClosingOpeningClickOutsideAndInside) {
    // The frame in which it opened: a click in that frame does not close it.
    move(10, 300);
    down();
    frame();
    up();
    ui_popup_open(POPUP_BALANCE, {400, 45, 140, 28});
    frame();  // the release lands on the popup's first frame
    EXPECT_EQ(Ui.popup, POPUP_BALANCE);
    EXPECT_EQ(Ui.popup_opened, 0);
    tk_rect c;
    ASSERT_TRUE(card_of(&c));
    // Inside, on the edges included: kept.
    click(c.x + c.w - 3, c.y + c.h - 3);
    EXPECT_EQ(Ui.popup, POPUP_BALANCE);
    click(c.x + 20, c.y + 20);
    EXPECT_EQ(Ui.popup, POPUP_BALANCE);
    // Outside: closed; the screen below did not see the click (locked while the popup was open).
    click(c.x - 5, c.y + 20);
    EXPECT_EQ(Ui.popup, POPUP_NONE);
    // An unknown popup id draws nothing.
    Ui.popup = 7;
    frame();
    EXPECT_FALSE(card_of(&c));
}

// Escape closes whichever popup is open, as a click outside does; with a dialog open it is the
// dialog's, and the popup stays.
TEST_F(Popups, EscapeClosesEachPopup) {
    auto escape = [] {
        for (int type : {WINKIT_EV_KEY_DOWN, WINKIT_EV_KEY_UP}) {
            winkit_event ev{};
            ev.type = type;
            ev.key = WINKIT_KEY_ESCAPE;
            tk_feed(ctx(), &ev);
            frame();
        }
    };
    M.chain = CHAIN_DB_DAMAGED;  // the status popup has advice to show
    snprintf(M.db_path, sizeof M.db_path, "/home/user/.vexonet/vxo.db");
    for (int id : {POPUP_BALANCE, POPUP_SELECTION, POPUP_STATUS}) {
        ui_popup_open(id, {400, 45, 140, 28});
        frame();
        tk_rect c;
        ASSERT_TRUE(card_of(&c)) << id;
        escape();
        EXPECT_EQ(Ui.popup, POPUP_NONE) << id;
        EXPECT_FALSE(card_of(&c)) << id;
    }
    ui_popup_open(POPUP_STATUS, {400, 45, 140, 28});
    frame();
    Ui.dialog = DLG_BLOCKED;
    escape();
    EXPECT_EQ(Ui.popup, POPUP_STATUS);
    Ui.dialog = DLG_NONE;
    Ui.popup = POPUP_NONE;
}

// What queued ops will spend is not shown spent: the chip and the balance popup show what the
// wallet holds, and the popup says how much of it is not sent yet.
TEST(PopupsUnsent, HeldBalanceAndWhatIsNotSentYet) {
    if (!uif::themed()) GTEST_SKIP() << "face files absent";
    uif::reset();
    M.tip = 10;
    M.synced = 1;
    M.balance = 900000000 - 100013;  // spendable
    M.unsent = 100013;               // a claim being built: fee and rent
    uif::frame();
    char held[48], note[96], amt[48];
    fmt_amount_p(held, sizeof held, 900000000);
    EXPECT_NE(uif::find_text(held), nullptr) << "the chip shows what is held";
    ui_popup_open(POPUP_BALANCE, {400, 45, 140, 28});
    uif::frame();
    fmt_amount_p(amt, sizeof amt, 100013);
    snprintf(note, sizeof note, ui_str(STR_POP_UNSENT), amt);
    const tk_log_entry *t = uif::find_text(note);
    ASSERT_NE(t, nullptr) << note;
    EXPECT_EQ(t->col, COL_ACCENT);
    // Nothing waits: no note.
    M.unsent = 0;
    uif::frame();
    EXPECT_EQ(uif::find_text(note), nullptr);
    uif::reset();
}
