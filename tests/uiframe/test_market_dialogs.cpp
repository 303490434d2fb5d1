// The market dialogs at the draw-list level: the claim's name rule, activation text, steps
// and rent; reserve and reclaim deposits and the 2.0-coin edge; the settle and offer dust
// edges; the blocked notice; requests and demo edits; and the listing and offer dialogs
// keeping their row by name while the market re-sorts.
#include <cstring>

#include "tests/uiframe/names_test_util.h"
#include "text/fmt.h"
#include "ui/names_common.h"
#include "ui/names_io.h"

using namespace nt;
using namespace uif;

namespace {

// Drives the market dialogs through fake input and checks the drawn text, the confirm button and
// the requests they queue. The usual course is to fill M with names, listings or offers, open a
// dialog with a ui_open call, then change M under the open dialog and read the reason again.
// Confirmed actions land in NF.reqs; with the demo implementation in NIO they edit M directly and
// NF.reqs stays empty. Times are offsets from NOW.
class MarketDialogs : public NamesTest {
protected:
    // A skip raised in the base SetUp only returns from that function, so this one has to test for
    // it before going on.
    void SetUp() override {
        NamesTest::SetUp();
        if (IsSkipped()) return;
        Ui.view = VIEW_DISCOVER;
    }
};

// Expected texts are built with the program's own formatters, so the tests pin the value shown and
// not its spelling.
std::string amount4(int64_t v) {
    char a[48];
    fmt_amount4_sp(a, sizeof a, v);
    return a;
}
std::string amount(int64_t v) {
    char a[48];
    fmt_amount_sp(a, sizeof a, v);
    return a;
}
// Folds the confirm state into one string: the reason text if one is drawn, "-" when there is none
// and the button is enabled, and empty when the button is disabled without explanation.
std::string reason() {
    const std::string r = reason_line();
    if (!r.empty()) return r;
    return confirm_button().enabled ? "-" : "";
}

}  // namespace

// Each row breaks one more rule or lifts one, which fixes the precedence: activation, empty name,
// name rules, taken, unknown rate, balance. At tip 1000 there are 2,500 − 1,000 = 1,500 blocks to
// go, shown as one minute each. A rate of 280 per 28 days is 10 a day, so 365 days cost 3,650;
// with 200,000 for two fees, a balance one unit lower is short by exactly 1.
TEST_F(MarketDialogs, ClaimReasonsInOrder) {
    M.tip = 3000;
    M.activation = 2500;
    add_name("mine");
    NF.taken = {"taken"};
    struct Case {
        const char *name;
        int64_t tip, rate, balance;
        std::string want;
    } cases[] = {
        {"anything", 1000, 280, COIN, "names activate at block 2,500 — ~1500 min to go"},
        {"", 1000, 280, COIN, "names activate at block 2,500 — ~1500 min to go"},
        {"", 0, 280, COIN, ""},  // tip unknown: no activation reason
        {"", 3000, 280, COIN, ""},
        {"abcdefghijklmnopqrstuvwxyz0123456", 3000, 280, COIN, ui_str(STR_CLAIM_NAME_RULES)},  // 33 bytes
        {"abcdefghijklmnopqrstuvwxyz012345", 3000, 280, COIN, "-"},           // 32 bytes
        {"Capital", 3000, 280, COIN, ui_str(STR_CLAIM_NAME_RULES)},
        {"taken", 3000, 280, COIN, ui_str(STR_CLAIM_TAKEN)},
        {"free", 3000, 0, COIN, ui_str(STR_DLG_RATE_UNKNOWN)},
        {"free", 0, 0, COIN, ui_str(STR_DLG_RATE_UNKNOWN)},
        {"free", 3000, 280, 200000 + 3650 - 1, "insufficient balance — short " + amount4(1)},
        {"free", 3000, 280, 200000 + 3650, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " → " + c.want);
        M.tip = c.tip;
        M.rate28 = c.rate;
        M.balance = c.balance;
        ui_open_claim(c.name, 365);
        EXPECT_EQ(reason(), c.want);
    }
    // The activation text lives in the dialog's own buffer: another reason does not overwrite it.
    M.tip = 1000;
    ui_open_claim("x", 365);
    frame();
    // why_pay fills the shared why_buf with a balance reason. The frame after it must still draw
    // the activation text, which would fail if the dialog kept its text in that same buffer.
    EXPECT_STREQ(why_pay(1000 * COIN), why_buf);
    frame();
    EXPECT_NE(find_text("names activate at block 2,500 — ~1500 min to go"), nullptr);
}

// The arrows move by 30 days and clamp to 1 to 365: 350 goes up to 365 and not 380, 350 goes down
// to 320, and 20 goes down to 1.
TEST_F(MarketDialogs, ClaimStepsRentAndRequest) {
    M.tip = 3000;
    M.activation = 2500;
    ui_open_claim("much-wow", 350);
    ASSERT_TRUE(press_text("▲"));
    EXPECT_EQ(Ui.claim_days, 365);
    Ui.claim_days = 350;
    ASSERT_TRUE(press_text("▼"));
    EXPECT_EQ(Ui.claim_days, 320);
    Ui.claim_days = 20;
    ASSERT_TRUE(press_text("▼"));
    EXPECT_EQ(Ui.claim_days, 1);
    ASSERT_TRUE(press_text("max"));
    EXPECT_EQ(Ui.claim_days, 365);
    // 30 days at 1,000,000 per 28 days: 1,071,429 rounded up; the total adds two fees.
    M.rate28 = 1000000;
    // 30 × 1,000,000 / 28 is 1,071,428.57, so the rent rounds up to 1,071,429 and the total shown
    // is 1,271,429.
    Ui.claim_days = 30;
    frame();
    EXPECT_NE(find_text(amount4(1071429)), nullptr);
    EXPECT_NE(find_text("+" + amount(200000)), nullptr);
    EXPECT_NE(find_text(amount4(1071429 + 200000)), nullptr);
    ASSERT_TRUE(press("Submit claim"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_claim");
    EXPECT_EQ(NF.reqs[0].names[0], "much-wow");
    // The request carries the rent alone; the two fees appear only in the dialog's total.
    EXPECT_EQ(NF.reqs[0].amount, 1071429);
    EXPECT_EQ(Ui.dialog, 0);
}

// A full name table must refuse the claim without side effects: the dialog stays open and neither
// the count nor the balance moves.
TEST_F(MarketDialogs, DemoClaimAtTheRowLimitStaysOpen) {
    M.demo = 1;
    NIO = names_io_demo(NIO);
    M.rate_year = 365 * 1000;
    for (int i = 0; i < MODEL_MAX_NAMES; i++) add_name(fmt("n%lld", i).c_str());
    const int64_t b0 = M.balance;
    ui_open_claim("fresh", 365);
    ASSERT_TRUE(press("Submit claim"));
    EXPECT_EQ(Ui.dialog, DLG_CLAIM);
    EXPECT_EQ(M.name_count, MODEL_MAX_NAMES);
    EXPECT_EQ(M.balance, b0);
    // Lowering the count makes room, and the same open dialog is pressed again without being
    // reopened. The new name takes index 407, the first one past the count.
    M.name_count = 407;
    ASSERT_TRUE(press("Submit claim"));
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(M.name_count, 408);
    EXPECT_STREQ(M.names[407].name, "fresh");
    EXPECT_EQ(M.names[407].lease_expiry, NOW + 365 * DAY);
    EXPECT_EQ(M.names[407].value, 50000);
    // The demo charges the yearly rate for 365 days, 365,000, plus 200,000 in fees.
    EXPECT_EQ(M.balance, b0 - 365000 - 200000);
    EXPECT_TRUE(NF.reqs.empty());
}

// The deposits fit two equal halves of price / 200 rounded down, with at least 1 in each: 100
// gives 2, and 199,999,999 gives 2 × 999,999 = 1,999,998. From 200,000,000 each half reaches
// 1,000,000 and the bid is allowed. Owning the listing changes the reason and the button text, not
// the edge.
TEST_F(MarketDialogs, ReserveDepositsAndTheTwoCoinEdge) {
    struct Case {
        int64_t price;
        int own;
        int64_t deposit;
        std::string want;
    } cases[] = {
        {100, 0, 2, ui_str(STR_BID_SUB_DUST)},
        {199999999, 0, 1999998, ui_str(STR_BID_SUB_DUST)},
        {199999999, 1, 1999998, ui_str(STR_BID_OWN_SUB_DUST)},
        {200000000, 0, 2000000, "-"},
        {200000000, 1, 2000000, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.price);
        M.listing_count = 0;
        add_listing("vexo", c.price).own = c.own;
        ui_open_reserve(0);
        EXPECT_EQ(reason(), c.want);
        EXPECT_NE(find_text(amount(c.deposit)), nullptr);
        EXPECT_NE(find_text(amount(c.price - c.deposit)), nullptr);
        EXPECT_NE(find_text(ui_str(c.own ? STR_BID_RECLAIM : STR_BID_PLACE)), nullptr);
    }
    // The order: reserved by another, window closed, pending, price, payment.
    M.listing_count = 0;
    ModelListing &l = add_listing("vexo", 100);
    // Every obstacle is set at once and then lifted one by one, so each check shows the next
    // reason in line. A window ending exactly at NOW counts as closed; NOW + 1 is still open.
    l.reserved_other = 1, l.window_end = NOW, l.pending = 7;
    ui_open_reserve(0);
    EXPECT_EQ(reason(), ui_str(STR_BID_ALREADY_RESERVED));
    l.reserved_other = 0;
    EXPECT_EQ(reason(), ui_str(STR_BID_WINDOW_CLOSED));
    l.window_end = NOW + 1;
    EXPECT_EQ(reason(), ui_str(STR_DLG_ALREADY_QUEUED));
    l.pending = 0;
    EXPECT_EQ(reason(), ui_str(STR_BID_SUB_DUST));
    l.price = 3 * COIN;
    // A bid needs the whole price and two fees in the wallet, not only the deposit.
    M.balance = 3 * COIN + 200000 - 1;
    EXPECT_EQ(reason(), "insufficient balance — short " + amount4(1));
    M.balance = 3 * COIN + 200000;
    ASSERT_TRUE(press("Place bid"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_reserve");
    EXPECT_EQ(NF.reqs[0].names[0], "vexo");
}

// The deposit is 10,100 at both prices (2 × 5,050), so a single unit of price moves the remainder
// from 999,999 to 1,000,000, the smallest amount that can be settled.
TEST_F(MarketDialogs, SettleAndOfferDustEdges) {
    // Price 1,010,099 leaves 999,999 after the deposit; 1,010,100 leaves 1,000,000.
    ModelListing &l = add_listing("vexo", 1010099);
    l.reserved_mine = 1, l.reserve_expiry = NOW + 3600;
    ui_open_settle(0);
    EXPECT_EQ(reason(), ui_str(STR_SETTLE_REMAINDER_DUST));
    l.price = 1010100;
    EXPECT_EQ(reason(), "-");
    EXPECT_NE(find_text("01:00:00"), nullptr);
    // An expiry equal to NOW has already run out, the same boundary as the bid window.
    l.reserve_expiry = NOW;
    EXPECT_EQ(reason(), ui_str(STR_SETTLE_EXPIRED));
    l.reserve_expiry = NOW + 3600;
    l.pending = 7;
    EXPECT_EQ(reason(), ui_str(STR_DLG_ALREADY_QUEUED));
    l.pending = 0;
    // Settling needs the remainder plus one fee, 1,100,000 here, where a bid needs two fees.
    M.balance = 1000000 + 100000 - 1;
    EXPECT_EQ(reason(), "insufficient balance — short " + amount4(1));
    M.balance = COIN;
    ASSERT_TRUE(press("Finish"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_settle");

    // An offer is paid in one piece, so the dust limit applies to its full price: 999,999 is
    // refused and 1,000,000 passes.
    add_offer("lucky", 999999);
    ui_open_payoffer(0);
    EXPECT_EQ(reason(), ui_str(STR_PAY_OFFER_DUST));
    M.offers[0].price = 1000000;
    EXPECT_EQ(reason(), "-");
    M.offers[0].pending = 3;
    EXPECT_EQ(reason(), ui_str(STR_DLG_ALREADY_QUEUED));
    M.offers[0].pending = 0;
    M.offers[0].expiry = NOW;
    EXPECT_EQ(reason(), ui_str(STR_PAY_WINDOW_CLOSED));
    M.offers[0].expiry = NOW + 5000;
    // The gate's text is shown word for word as the reason, and a null gate lets the payment
    // through.
    FF.gate = "no wallet key";
    EXPECT_EQ(reason(), "no wallet key");
    FF.gate = nullptr;
    ASSERT_TRUE(press("Buy"));
    // The settle request from the first half is still in the list, so the payment is the second
    // entry.
    ASSERT_EQ(NF.reqs.size(), 2u);
    EXPECT_EQ(NF.reqs[1].op, "ops_payoffer");
    EXPECT_EQ(NF.reqs[1].names[0], "lucky");
}

// 2,400 seconds of reservation left are shown as 40m. The button only closes the dialog and queues
// nothing.
TEST_F(MarketDialogs, BlockedOnlyCloses) {
    ModelListing &l = add_listing("based", 3 * COIN);
    l.reserved_other = 1, l.reserve_expiry = NOW + 2400;
    ui_open_blocked(0);
    frame();
    EXPECT_NE(find_text("someone else already reserved this name (40m left in window).", true), nullptr);
    ASSERT_TRUE(press("Watch this name"));
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_TRUE(NF.reqs.empty());
}

// In demo mode a confirmed action takes effect at once: the listing or offer row disappears and
// the name is owned, with no settle step after a bid.
TEST_F(MarketDialogs, DemoMarketEdits) {
    M.demo = 1;
    NIO = names_io_demo(NIO);
    add_name("wow", MS_LISTED);
    M.names[0].list_price = 4 * COIN;
    add_listing("vexo", 3 * COIN);
    add_listing("wow", 4 * COIN).own = 1;
    add_offer("lucky", 2 * COIN);
    const int64_t b0 = M.balance;
    ui_open_reserve(1);  // reclaim one's own: burns half the deposit
    ASSERT_TRUE(press("Reclaim"));
    EXPECT_EQ(M.names[0].state, MS_OWNED);
    EXPECT_EQ(M.names[0].list_price, 0);
    EXPECT_EQ(M.listing_count, 1);
    // The deposit on 4 coins is 4,000,000; half of it, 2,000,000, is burned and two fees bring the
    // cost to 2,200,000.
    EXPECT_EQ(M.balance, b0 - 200000 - 4 * COIN / 200);
    ui_open_reserve(0);
    ASSERT_TRUE(press("Place bid"));
    EXPECT_EQ(M.listing_count, 0);
    EXPECT_EQ(M.name_count, 2);
    EXPECT_STREQ(M.names[1].name, "vexo");
    EXPECT_EQ(M.names[1].lease_expiry, NOW + 365 * DAY);
    ui_open_payoffer(0);
    ASSERT_TRUE(press("Buy"));
    EXPECT_EQ(M.offer_count, 0);
    EXPECT_STREQ(M.names[2].name, "lucky");
    EXPECT_TRUE(NF.reqs.empty());
}

// The market re-sorts by price on every tip: an open bid, settle or payment stays on its
// name, and closes without a request when the name has left the list.
TEST_F(MarketDialogs, DialogsKeepTheirListingAcrossAResort) {
    // The same steps run for bid and settle; only settle needs the row to be reserved by the user.
    struct Case {
        void (*open)(int);
        const char *confirm;
        const char *op;
    } cases[] = {
        {ui_open_reserve, "Place bid", "ops_reserve"},
        {ui_open_settle, "Finish", "ops_settle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        NF.reqs.clear();
        M.listing_count = 0;
        const int mine = c.open == ui_open_settle;
        add_listing("cheap", 3 * COIN).reserved_mine = mine;
        M.listings[0].reserve_expiry = NOW + 3600;
        add_listing("dear", 9 * COIN);
        c.open(0);
        // Draws the dialog once with the old order, so that the list changes under a dialog
        // already on screen.
        frame();
        // A higher listing arrives in front.
        M.listing_count = 0;
        add_listing("dearest", 20 * COIN);
        add_listing("dear", 9 * COIN);
        // "cheap" has moved from row 0 to row 2. A dialog that kept the row number would now act
        // on "dearest".
        add_listing("cheap", 3 * COIN).reserved_mine = mine;
        M.listings[2].reserve_expiry = NOW + 3600;
        ASSERT_TRUE(press(c.confirm));
        ASSERT_EQ(NF.reqs.size(), 1u);
        EXPECT_EQ(NF.reqs[0].op, c.op);
        EXPECT_EQ(NF.reqs[0].names[0], "cheap");
        // Gone from the list: the dialog closes and queues nothing.
        NF.reqs.clear();
        c.open(2);
        frame();
        // Cutting the count to 2 drops the last row, which is the "cheap" the dialog was opened
        // on.
        M.listing_count = 2;
        frame();
        EXPECT_EQ(Ui.dialog, 0);
        EXPECT_TRUE(NF.reqs.empty());
    }
    // The offer row likewise.
    NF.reqs.clear();
    add_offer("second", 3 * COIN);
    ui_open_payoffer(0);
    frame();
    // Rebuilding the offers moves "second" from row 0 to row 1.
    M.offer_count = 0;
    add_offer("first", 2 * COIN);
    add_offer("second", 3 * COIN);
    ASSERT_TRUE(press("Buy"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].names[0], "second");
    ui_open_blocked(0);  // "dearest" is not blocked, but the dialog follows its name all the same
    frame();
    M.listing_count = 0;
    frame();
    EXPECT_EQ(Ui.dialog, 0);
}
