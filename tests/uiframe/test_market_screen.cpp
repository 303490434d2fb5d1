// Name Market at the draw-list level: the six views with their lines and actions, the
// 2.0-coin threshold, the time-left forms, the pending label, the offers section and the
// empty texts.
#include "tests/uiframe/names_test_util.h"
#include "text/fmt.h"
#include "ui/names_common.h"

using namespace nt;
using namespace uif;

namespace {

// Draws the Name Market screen from listings and offers placed in M, then checks the text, colours
// and buttons in the draw log. Pressing a button or clicking a row is followed through to the
// dialog it opens and to the name stored in Ui.dlg_name. The row flags own, reserved_mine and
// reserved_other together choose the view, and a pending action replaces its line and disables its
// button.
class Market : public NamesTest {
protected:
    void SetUp() override {
        NamesTest::SetUp();
        if (IsSkipped()) return;
        Ui.view = VIEW_MARKET;
    }
};

// Formats the expected time with the program's own function, so most checks pin which deadline a
// row uses; the literal strings in TimeLeftForms pin the format itself.
std::string left(int64_t s) {
    char b[32];
    fmt_days_left(b, sizeof b, s);
    return b;
}

}  // namespace

TEST_F(Market, SixViewsWithTheirLinesAndActions) {
    struct Case {
        // The three flags select the view. Own with mine still offers Settle, own with other shows
        // a badge, and own alone offers reclaim, which opens the same dialog as a bid.
        int own, mine, other;
        std::string line;
        const char *action;  // button text, or badge text when badge
        bool badge;
        int enabled;
        // The dialog expected after the click; 0 on a badge row means no click is tried.
        int opens;
    } cases[] = {
        {1, 1, 0, ui_str(STR_MARKET_RECLAIMING), "Settle", false, 1, DLG_SETTLE},
        {1, 0, 1, ui_str(STR_MARKET_OWN_RESERVED), "YOURS", true, 0, 0},
        {1, 0, 0, "your listing · " + left(3 * DAY) + " left", "reclaim", false, 1, DLG_RESERVE},
        {0, 0, 1, "reserved by another · " + left(9000) + " left", "RESERVED", true, 0, DLG_BLOCKED},
        {0, 1, 0, "reserved by you · settle within " + left(9000), "Settle", false, 1, DLG_SETTLE},
        {0, 0, 0, left(3 * DAY) + " left", "bid", false, 1, DLG_RESERVE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        M.listing_count = 0;
        // A dialog left open by the previous case would lock the screen and swallow the next
        // click.
        Ui.dialog = 0;
        ModelListing &l = add_listing("wagmi", 5 * COIN);
        // The reservation ends in 9,000 seconds while the listing's window has 3 days left, so the
        // text shows which of the two deadlines the view took.
        l.own = c.own, l.reserved_mine = c.mine, l.reserved_other = c.other, l.reserve_expiry = NOW + 9000;
        frame();
        ASSERT_NE(find_text(c.line), nullptr);
        ASSERT_NE(find_text("5 Ꝟ"), nullptr);
        if (c.badge) {
            auto b = badges();
            ASSERT_EQ(b.size(), 1u);
            EXPECT_STREQ(b[0].text, c.action);
            EXPECT_EQ(find_text("5 Ꝟ")->col, COL_TEXT);
            if (c.opens) {
                click_rect(find_text(c.line)->r);  // a click anywhere on the row
                EXPECT_EQ(Ui.dialog, c.opens);
                EXPECT_STREQ(Ui.dlg_name, "wagmi");
            }
        } else {
            ASSERT_TRUE(press(c.action));
            EXPECT_EQ(Ui.dialog, c.opens);
            EXPECT_EQ(Ui.listing_row, 0);
            EXPECT_STREQ(Ui.dlg_name, "wagmi");
        }
        // The blocked view dims the name.
        EXPECT_EQ(find_text("wagmi")->col, c.other && !c.own ? COL_TEXT : COL_BRIGHT);
    }
    // The own open listing: sub-dust price and a closed window.
    M.listing_count = 0;
    // One unit under 2 coins, the own listing cannot be reclaimed and its line counts down to the
    // unlisting instead. The second listing's window ends at NOW, which already counts as closed.
    add_listing("own", 199999999).own = 1;
    add_listing("gone", 5 * COIN, NOW).own = 1;
    frame();
    EXPECT_NE(find_text("your listing · sub-dust price — unlists in " + left(3 * DAY)), nullptr);
    EXPECT_NE(find_text(ui_str(STR_MARKET_OWN_CLOSED)), nullptr);
    for (auto &b : buttons("reclaim")) EXPECT_EQ(b.enabled, 0);
}

// Both rows keep a bid button, in list order. At 199,999,999 it is disabled and the price dimmed;
// at 200,000,000 it is live.
TEST_F(Market, TwoCoinsIsTheBidThreshold) {
    add_listing("under", 199999999);
    add_listing("at", 200000000);
    frame();
    EXPECT_NE(find_text(ui_str(STR_MARKET_UNEXECUTABLE)), nullptr);
    auto b = buttons("bid");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].enabled, 0);
    EXPECT_EQ(b[1].enabled, 1);
    EXPECT_EQ(find_text("1.99999999 Ꝟ")->col, COL_DIM);
    EXPECT_EQ(find_text("2 Ꝟ")->col, COL_BRIGHT);
}

// Each value is the time from NOW to the window's end. Whole days and hours are written out, so
// 93,600 seconds read "1d 2h", and 0 gives the closed text instead of a time.
TEST_F(Market, TimeLeftForms) {
    struct Case {
        int64_t d;
        std::string want;
    } cases[] = {
        {DAY + 1800, left(DAY + 1800) + " left"},
        {DAY + 2 * 3600, "1d 2h left"},
        {2 * DAY + 3600, "2d 1h left"},
        {3 * DAY, left(3 * DAY) + " left"},
        {0, ui_str(STR_MARKET_WINDOW_CLOSED)},
    };
    for (const Case &c : cases) {
        M.listing_count = 0;
        add_listing("x", 5 * COIN, NOW + c.d);
        frame();
        EXPECT_NE(find_text(c.want), nullptr) << c.want;
    }
}

// The same pending code 7 reads as settle, reserve or reclaim depending on the row's flags, while
// code 1 reads as renew. Whatever the action, a queued row must not offer a live button, or it
// could be sent twice.
TEST_F(Market, PendingLabelFollowsTheRow) {
    ModelListing &a = add_listing("mine", 5 * COIN);
    a.reserved_mine = 1, a.pending = 7, a.reserve_expiry = NOW + 9000;
    add_listing("open", 5 * COIN).pending = 7;
    ModelListing &c = add_listing("own", 5 * COIN);
    c.own = 1, c.pending = 7;
    add_listing("renewq", 5 * COIN).pending = 1;
    frame();
    EXPECT_NE(find_text("settle queued · confirms next block"), nullptr);
    EXPECT_NE(find_text("reserve queued · confirms next block"), nullptr);
    EXPECT_NE(find_text("reclaim queued · confirms next block"), nullptr);
    EXPECT_NE(find_text("renew queued · confirms next block"), nullptr);
    for (auto &b : all_buttons()) EXPECT_EQ(b.enabled, 0) << b.text;
}

TEST_F(Market, OffersSectionOnlyWithOffers) {
    add_listing("x", 5 * COIN);
    frame();
    const float y_without = find_text("x")->r.y;
    add_offer("lucky", 88 * COIN);
    add_offer("queued", 3 * COIN).pending = 3;
    frame();
    // A larger y is further down: the offers section sits above the listings and takes no space
    // when there are none.
    EXPECT_GT(find_text("x")->r.y, y_without);
    char a[48];
    fmt_amount_sp(a, sizeof a, 88 * COIN);
    EXPECT_NE(find_text(std::string("sold to you at ") + a + " · pay to settle"), nullptr);
    EXPECT_NE(find_text(ui_str(STR_MARKET_PAY_QUEUED)), nullptr);
    EXPECT_NE(find_text(left(5000) + " left"), nullptr);
    ASSERT_EQ(buttons("Pay 3 Ꝟ").size(), 1u);
    // The queued offer keeps its Pay button with the amount, but disabled.
    EXPECT_EQ(buttons("Pay 3 Ꝟ")[0].enabled, 0);
    ASSERT_TRUE(press("Pay 88 Ꝟ"));
    EXPECT_EQ(Ui.dialog, DLG_PAYOFFER);
    EXPECT_EQ(Ui.offer_row, 0);
    EXPECT_STREQ(Ui.dlg_name, "lucky");
}

// The search matches any part of the name, so "lph" finds "alpha", but it respects case, so
// "Alpha" finds nothing.
TEST_F(Market, SearchAndEmptyTexts) {
    add_listing("alpha", 5 * COIN);
    add_listing("beta", 5 * COIN);
    ui_text_set(Ui.market_search, &Ui.market_search_n, sizeof Ui.market_search, "lph");
    frame();
    EXPECT_NE(find_text("alpha"), nullptr);
    EXPECT_EQ(find_text("beta"), nullptr);
    ui_text_set(Ui.market_search, &Ui.market_search_n, sizeof Ui.market_search, "Alpha");  // case-sensitive
    frame();
    EXPECT_NE(find_text(ui_str(STR_MARKET_NO_MATCH)), nullptr);
    // The search is cleared first, so the next text speaks of an empty market and not of a search
    // without matches.
    ui_text_set(Ui.market_search, &Ui.market_search_n, sizeof Ui.market_search, "");
    M.listing_count = 0;
    frame();
    EXPECT_NE(find_text(ui_str(STR_MARKET_NO_LISTINGS)), nullptr);
    // An empty list means little before the chain is synced, so the syncing text takes over; demo
    // mode ignores the sync state and goes back to the no-listings text.
    M.synced = 0;
    frame();
    EXPECT_NE(find_text(ui_str(STR_MARKET_SYNCING)), nullptr);
    M.demo = 1;
    frame();
    EXPECT_NE(find_text(ui_str(STR_MARKET_NO_LISTINGS)), nullptr);
}
