// The name-owner dialogs at the draw-list level: reasons in order at the boundaries, steps,
// amounts, the request each confirm queues with what the card showed, demo edits, and the
// dialogs keeping their name when the model reloads its rows.
#include <cstring>

#include "tests/uiframe/names_test_util.h"
#include "text/fmt.h"
#include "ui/names_common.h"
#include "ui/names_io.h"

using namespace nt;
using namespace uif;

namespace {

class NameDialogs : public NamesTest {
protected:
    void SetUp() override {
        NamesTest::SetUp();
        if (IsSkipped()) return;
        Ui.view = VIEW_DISCOVER;  // nothing of the names behind the dialogs
    }
};

std::string amount4(int64_t v) {
    char a[48];
    fmt_amount4_sp(a, sizeof a, v);
    return a;
}
void set_price(const char *t) { ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, t); }
void set_addr(const std::string &t) { ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, t.c_str()); }

// Reason of the open dialog: "" when confirm is disabled without a text, "-" when enabled.
std::string reason() {
    const std::string r = reason_line();
    if (!r.empty()) return r;
    return confirm_button().enabled ? "-" : "";
}

}  // namespace

TEST_F(NameDialogs, RenewStepsCapAndReasons) {
    add_name("alpha", MS_OWNED, NOW + 300 * DAY);
    ui_open_renew(0);
    EXPECT_EQ(Ui.renew_days, 65);
    frame();
    EXPECT_NE(find_text("you can add at most 65d"), nullptr);
    Ui.renew_days = 50;
    ASSERT_TRUE(press_text("▲"));
    EXPECT_EQ(Ui.renew_days, 65);
    Ui.renew_days = 20;
    ASSERT_TRUE(press_text("▼"));
    EXPECT_EQ(Ui.renew_days, 1);
    ASSERT_TRUE(press_text("max"));
    EXPECT_EQ(Ui.renew_days, 65);
    // Cost = rent(65) at 280 per 28 days = 650; total = fee + cost.
    frame();
    EXPECT_NE(find_text(amount4(650)), nullptr);
    EXPECT_NE(find_text(amount4(100650)), nullptr);

    struct Case {
        int state, pending;
        int64_t lease;
        int64_t rate, balance;
        std::string want;
    } cases[] = {
        {MS_OWNED, 1, NOW + 300 * DAY, 280, 1000 * COIN, ui_str(STR_DLG_ALREADY_QUEUED)},
        {MS_OWNED, 2, NOW + 300 * DAY, 280, 1000 * COIN, "-"},  // a pending sell does not block renewal
        {MS_OWNED, 3, NOW + 300 * DAY, 280, 1000 * COIN, "-"},
        {MS_OWNED, 4, NOW + 300 * DAY, 280, 1000 * COIN, ui_str(STR_DLG_ALREADY_QUEUED)},
        {MS_OWNED, 7, NOW + 300 * DAY, 280, 1000 * COIN, ui_str(STR_DLG_ALREADY_QUEUED)},
        {MS_RESERVED, 0, NOW + 300 * DAY, 280, 1000 * COIN, ui_str(STR_RENEW_RESERVED)},
        {MS_OWNED, 0, NOW + 365 * DAY, 280, 1000 * COIN, ""},
        {MS_OWNED, 0, NOW + 300 * DAY, 0, 1000 * COIN, ui_str(STR_DLG_RATE_UNKNOWN)},
        {MS_OWNED, 0, NOW + 300 * DAY, 280, 100650, "-"},
        {MS_OWNED, 0, NOW + 300 * DAY, 280, 100649, "insufficient balance — short " + amount4(1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        M.name_count = 0;
        add_name("alpha", c.state, c.lease, c.pending);
        M.rate28 = c.rate;
        M.balance = c.balance;
        ui_open_renew(0);
        EXPECT_EQ(reason(), c.want);
    }
    // At the cap: STR_RENEW_AT_CAP and no reason line.
    M.name_count = 0;
    M.rate28 = 280;
    M.balance = 1000 * COIN;
    add_name("alpha", MS_OWNED, NOW + 365 * DAY);
    ui_open_renew(0);
    frame();
    EXPECT_NE(find_text(ui_str(STR_RENEW_AT_CAP)), nullptr);
    // Confirm queues the name with the cost the card showed.
    M.name_count = 0;
    add_name("alpha", MS_OWNED, NOW + 300 * DAY);
    ui_open_renew(0);
    ASSERT_TRUE(press("Renew"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_renew_sel");
    EXPECT_EQ(NF.reqs[0].names, std::vector<std::string>{"alpha"});
    EXPECT_EQ(NF.reqs[0].amount, 650);
    EXPECT_EQ(Ui.dialog, 0);
}

TEST_F(NameDialogs, BatchRenewOneRoundingOneFee) {
    for (const char *n : {"a", "b", "c"}) add_name(n, MS_OWNED, NOW + 265 * DAY);
    add_name("listed-q", MS_OWNED, NOW + 100 * DAY, 2);  // selected but queued: not taken
    for (int i = 0; i < 4; i++) ui_sel_set(i, 1);
    ui_open_batch_renew(1);
    frame();
    EXPECT_NE(find_text("renew 3 names"), nullptr);
    EXPECT_NE(find_text(ui_str(STR_DLG_FEE_ONE_TX)), nullptr);  // one tx
    EXPECT_NE(find_text(amount4(100000 + 3000)), nullptr);
    EXPECT_NE(find_text("one tx reaches your first 64 names · 80-byte relay limit"), nullptr);
    ASSERT_TRUE(press("Renew all 3"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_renew_sel");
    EXPECT_EQ(NF.reqs[0].names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(NF.reqs[0].amount, 3000);
    for (int i = 0; i < UI_SEL_BYTES; i++) EXPECT_EQ(Ui.names_sel[i], 0);
    // All-names mode: ops_renew with the rent over every name below the cap, queued ones too.
    ui_open_batch_renew(0);
    ASSERT_TRUE(press("Renew all 4"));
    ASSERT_EQ(NF.reqs.size(), 2u);
    EXPECT_EQ(NF.reqs[1].op, "ops_renew");
    EXPECT_EQ(NF.reqs[1].amount, ((300 + 265) * 280 + 27) / 28);
    // Nothing renewable.
    ui_open_batch_renew(1);
    EXPECT_EQ(reason(), ui_str(STR_RENEWALL_NOTHING));
}

TEST_F(NameDialogs, SellWindowStepsAndReasons) {
    add_name("alpha", MS_OWNED, NOW + 300 * DAY);
    ui_open_sell(0);
    std::vector<int> seen;
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(press_text("▼"));
        seen.push_back(Ui.sell_window);
    }
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(press_text("▲"));
        seen.push_back(Ui.sell_window);
    }
    EXPECT_EQ(seen, (std::vector<int>{25, 20, 15, 10, 5, 1, 6, 11, 16, 21, 26, 30}));

    struct Case {
        int state, pending;
        int64_t lease;
        const char *price;
        int64_t balance;
        std::string want;
    } cases[] = {
        {MS_OWNED, 1, NOW + 300 * DAY, "5", COIN, ui_str(STR_DLG_ALREADY_QUEUED)},
        {MS_LISTED, 0, NOW + 300 * DAY, "5", COIN, ui_str(STR_DLG_MOVEMENT_LOCKED)},
        {MS_OWNED, 0, NOW + 300 * DAY, "", COIN, ""},
        {MS_OWNED, 0, NOW + 300 * DAY, "abc", COIN, ui_str(STR_DLG_INVALID_PRICE)},
        {MS_OWNED, 0, NOW + 300 * DAY, "0", COIN, ui_str(STR_DLG_INVALID_PRICE)},
        {MS_OWNED, 0, NOW + 300 * DAY, "1.99999999", COIN, ui_str(STR_SELL_PRICE_DUST)},
        {MS_OWNED, 0, NOW + 300 * DAY, "2", COIN, "-"},
        {MS_OWNED, 0, NOW + 30 * DAY + 7200, "2", COIN, "-"},
        {MS_OWNED, 0, NOW + 30 * DAY + 7199, "2", COIN, ui_str(STR_SELL_LEASE_SHORT)},
        {MS_OWNED, 0, NOW + 300 * DAY, "2", 99999, "insufficient balance — short " + amount4(1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        M.name_count = 0;
        add_name("alpha", c.state, c.lease, c.pending);
        M.balance = c.balance;
        ui_open_sell(0);
        set_price(c.price);
        EXPECT_EQ(reason(), c.want);
    }
    M.name_count = 0;
    M.balance = COIN;
    add_name("alpha", MS_OWNED, NOW + 300 * DAY);
    ui_open_sell(0);
    Ui.sell_window = 10;
    set_price("2.5");
    ASSERT_TRUE(press("List for sale"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_sell");
    EXPECT_EQ(NF.reqs[0].names[0], "alpha");
    EXPECT_EQ(NF.reqs[0].amount, 250000000);
    EXPECT_EQ(NF.reqs[0].window, 10u * 86400);
}

TEST_F(NameDialogs, OfferAndTransferReasonsAndRequests) {
    const std::string buyer = names_addr(0x22);
    struct Case {
        int64_t lease;
        std::string addr;
        const char *price;
        std::string want;
    } cases[] = {
        {NOW + 300 * DAY, "", "5", ""},
        {NOW + 300 * DAY, buyer, "", ""},
        {NOW + 300 * DAY, "Pnotanaddress", "5", "not a valid vxo address"},
        {NOW + 300 * DAY, names_addr(0x11), "5", ui_str(STR_DLG_OWN_ADDRESS)},
        {NOW + 300 * DAY, buyer, "x", ui_str(STR_DLG_INVALID_PRICE)},
        {NOW + 300 * DAY, buyer, "0.00999999", ui_str(STR_OFFER_PRICE_DUST)},
        {NOW + 300 * DAY, buyer, "0.01", "-"},
        {NOW + 14400, buyer, "5", "-"},
        {NOW + 14399, buyer, "5", ui_str(STR_OFFER_LEASE_SHORT)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        M.name_count = 0;
        add_name("alpha", MS_OWNED, c.lease);
        ui_open_offer(0);
        set_addr(c.addr);
        set_price(c.price);
        EXPECT_EQ(reason(), c.want);
    }
    M.name_count = 0;
    add_name("alpha", MS_OWNED, NOW + 300 * DAY);
    ui_open_offer(0);
    set_addr(buyer);
    set_price("7");
    ASSERT_TRUE(press("Make offer"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_offer");
    EXPECT_EQ(NF.reqs[0].dest, names_h160hex(0x22));
    EXPECT_EQ(NF.reqs[0].amount, 7 * COIN);

    // Transfer: own address, then a real one.
    ui_open_transfer(0);
    EXPECT_EQ(Ui.address_n, 0);
    EXPECT_EQ(reason(), "");
    set_addr(names_addr(0x11));
    EXPECT_EQ(reason(), ui_str(STR_DLG_OWN_ADDRESS));
    set_addr(buyer);
    ASSERT_TRUE(press("Transfer"));
    ASSERT_EQ(NF.reqs.size(), 2u);
    EXPECT_EQ(NF.reqs[1].op, "ops_transfer_sel");
    EXPECT_EQ(NF.reqs[1].names, std::vector<std::string>{"alpha"});
    EXPECT_EQ(NF.reqs[1].dest, names_h160hex(0x22));
}

// The sell and offer dialogs judge the lease as the builder and the fold do: at the tip's
// median time past, which trails the wall clock. An hour behind it, a lease the wall clock
// finds an hour short still fits, and the edge is the median time's to the second; before
// a tip is known nothing is refused on the lease (the builder refuses nothing either).
TEST_F(NameDialogs, SellAndOfferJudgeTheLeaseAtTheTipsMedianTime) {
    const std::string buyer = names_addr(0x22);
    struct Case {
        int dialog;  // DLG_SELL (30-day window) or DLG_OFFER
        int64_t mtp, lease;
        std::string want;
    } cases[] = {
        {DLG_SELL, NOW - 3600, NOW - 3600 + 30 * DAY + 7200, "-"},  // short by the wall clock
        {DLG_SELL, NOW - 3600, NOW - 3600 + 30 * DAY + 7199, ui_str(STR_SELL_LEASE_SHORT)},
        {DLG_SELL, 0, NOW + DAY, "-"},
        {DLG_OFFER, NOW - 3600, NOW - 3600 + 14400, "-"},
        {DLG_OFFER, NOW - 3600, NOW - 3600 + 14399, ui_str(STR_OFFER_LEASE_SHORT)},
        {DLG_OFFER, 0, NOW + 60, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dialog) + " " + std::to_string(c.lease - NOW));
        M.name_count = 0;
        M.mtp = c.mtp;
        add_name("alpha", MS_OWNED, c.lease);
        // The builder's own check, on the same clock, agrees with the dialog.
        if (c.dialog == DLG_SELL) {
            ui_open_sell(0);
            EXPECT_EQ(sm_listing_fits_next(c.lease, c.mtp, 30 * DAY), c.want == "-");
        } else {
            ui_open_offer(0);
            set_addr(buyer);
            EXPECT_EQ(sm_offer_fits_next(c.lease, c.mtp), c.want == "-");
        }
        set_price("5");
        EXPECT_EQ(reason(), c.want);
    }
}

TEST_F(NameDialogs, ReleaseAndTheBatchSetsTakeOnlyIdleOwnedNames) {
    add_name("a");
    add_name("listed", MS_LISTED);
    add_name("claiming", MS_CLAIMING, 0);
    add_name("b");
    add_name("queued", MS_OWNED, NOW + 100 * DAY, 1);
    add_name("c");
    for (int i = 0; i < 6; i++) ui_sel_set(i, 1);
    ui_open_batch_release();
    frame();
    EXPECT_NE(find_text("release 3 names?"), nullptr);
    EXPECT_EQ(find_text("listed"), nullptr);
    ASSERT_TRUE(press("Release all 3"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_release_multi");
    EXPECT_EQ(NF.reqs[0].names, (std::vector<std::string>{"a", "b", "c"}));

    for (int i = 0; i < 6; i++) ui_sel_set(i, 1);
    ui_open_batch_transfer();
    EXPECT_EQ(reason(), "");
    set_addr(names_addr(0x33));
    ASSERT_TRUE(press("Transfer all 3"));
    ASSERT_EQ(NF.reqs.size(), 2u);
    EXPECT_EQ(NF.reqs[1].op, "ops_transfer_sel");
    EXPECT_EQ(NF.reqs[1].names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(NF.reqs[1].dest, names_h160hex(0x33));

    // Nothing chosen: the batch dialogs close at once.
    ui_open_batch_release();
    frame();
    EXPECT_EQ(Ui.dialog, 0);

    // Release one: pending and movement locks, then the request.
    ui_open_release(4);
    EXPECT_EQ(reason(), ui_str(STR_DLG_ALREADY_QUEUED));
    ui_open_release(1);
    EXPECT_EQ(reason(), ui_str(STR_DLG_MOVEMENT_LOCKED));
    ui_open_release(3);
    ASSERT_TRUE(press("Release"));
    ASSERT_EQ(NF.reqs.size(), 3u);
    EXPECT_EQ(NF.reqs[2].op, "ops_release");
    EXPECT_EQ(NF.reqs[2].names[0], "b");
}

TEST_F(NameDialogs, DemoEditsTheFixtures) {
    M.demo = 1;
    NIO = names_io_demo(NIO);
    M.rate_year = 365 * 1000;  // demo rent: 1,000 per day
    add_name("alpha", MS_OWNED, NOW + 300 * DAY + 10);
    add_name("beta", MS_OWNED, NOW + 300 * DAY + 10);
    const int64_t b0 = M.balance;
    ui_open_renew(0);
    ASSERT_TRUE(press("Renew"));
    EXPECT_EQ(M.names[0].lease_expiry, NOW + 365 * DAY + 10);
    EXPECT_EQ(M.balance, b0 - 100000 - 65000);
    ui_open_sell(1);
    set_price("3");
    ASSERT_TRUE(press("List for sale"));
    EXPECT_EQ(M.names[1].state, MS_LISTED);
    EXPECT_EQ(M.names[1].list_price, 3 * COIN);
    EXPECT_EQ(M.names[1].list_end, NOW + 30 * DAY);
    ui_open_release(0);
    ASSERT_TRUE(press("Release"));
    EXPECT_EQ(M.name_count, 1);
    EXPECT_STREQ(M.names[0].name, "beta");
    EXPECT_TRUE(NF.reqs.empty());
}

// Demo mode's table: every request and the name look-up leave the engines (fee, caps, reach
// and the address checks stay); a claim, a renew, a sale and an offer edit the fixtures as
// the demo always did, and none reaches a stand-in of the op queue.
TEST_F(NameDialogs, DemoTableKeepsTheEnginesOut) {
    names_io_reset();
    const names_io engines = NIO;
    ui_names_demo();
    using Entry = void (*)();
    const struct {
        const char *what;
        Entry demo, engine;
        int moved;
    } entries[] = {
        {"claim", (Entry)NIO.claim, (Entry)engines.claim, 1},
        {"renew", (Entry)NIO.renew, (Entry)engines.renew, 1},
        {"renew_sel", (Entry)NIO.renew_sel, (Entry)engines.renew_sel, 1},
        {"transfer_sel", (Entry)NIO.transfer_sel, (Entry)engines.transfer_sel, 1},
        {"sell", (Entry)NIO.sell, (Entry)engines.sell, 1},
        {"release_multi", (Entry)NIO.release_multi, (Entry)engines.release_multi, 1},
        {"release", (Entry)NIO.release, (Entry)engines.release, 1},
        {"offer", (Entry)NIO.offer, (Entry)engines.offer, 1},
        {"reserve", (Entry)NIO.reserve, (Entry)engines.reserve, 1},
        {"settle", (Entry)NIO.settle, (Entry)engines.settle, 1},
        {"payoffer", (Entry)NIO.payoffer, (Entry)engines.payoffer, 1},
        {"name_row", (Entry)NIO.name_row, (Entry)engines.name_row, 1},
        {"names_cap", (Entry)NIO.names_cap, (Entry)engines.names_cap, 0},
        {"reach_renew", (Entry)NIO.reach_renew, (Entry)engines.reach_renew, 0},
        {"reach_transfer", (Entry)NIO.reach_transfer, (Entry)engines.reach_transfer, 0},
        {"fee", (Entry)NIO.fee, (Entry)engines.fee, 0},
        {"coin", (Entry)NIO.coin, (Entry)engines.coin, 0},
        {"addr_valid", (Entry)NIO.addr_valid, (Entry)engines.addr_valid, 0},
        {"addr_decode", (Entry)NIO.addr_decode, (Entry)engines.addr_decode, 0},
    };
    for (const auto &e : entries) EXPECT_EQ(e.demo != e.engine, e.moved) << e.what;

    // On the stand-ins: each one the demo reached would leave a request.
    names_fakes_reset();
    M.demo = 1;
    M.rate_year = 365 * 1000;  // demo rent: 1,000 per day
    NIO = names_io_demo(NIO);
    add_name("alpha", MS_OWNED, NOW + 300 * DAY + 10);
    add_name("beta", MS_OWNED, NOW + 300 * DAY + 10);
    int64_t b = M.balance;
    ui_open_claim("alpha", 30);
    frame();
    EXPECT_EQ(reason(), ui_str(STR_CLAIM_TAKEN));
    ui_open_claim("gamma", 30);
    ASSERT_TRUE(press("Submit claim"));
    EXPECT_EQ(Ui.dialog, 0);
    ASSERT_EQ(M.name_count, 3);
    EXPECT_STREQ(M.names[2].name, "gamma");
    EXPECT_EQ(M.names[2].lease_expiry, NOW + 30 * DAY);
    EXPECT_EQ(M.balance, b - 30000 - 2 * 100000);
    b = M.balance;
    ui_open_renew(0);
    Ui.renew_days = 31;
    ASSERT_TRUE(press("Renew"));
    EXPECT_EQ(M.names[0].lease_expiry, NOW + 331 * DAY + 10);
    EXPECT_EQ(M.balance, b - 100000 - 31000);
    b = M.balance;
    ui_open_sell(1);
    set_price("2");
    ASSERT_TRUE(press("List for sale"));
    EXPECT_EQ(M.names[1].state, MS_LISTED);
    EXPECT_EQ(M.names[1].list_price, 2 * COIN);
    EXPECT_EQ(M.balance, b - 100000);
    b = M.balance;
    const std::string buyer = names_addr(0x44);
    ui_open_offer(0);
    set_price("3");
    set_addr(buyer);
    ASSERT_TRUE(press("Make offer"));
    EXPECT_EQ(M.names[0].state, MS_OFFERED);
    EXPECT_EQ(M.names[0].offer_price, 3 * COIN);
    EXPECT_EQ(M.names[0].expiry, NOW + 7200);
    EXPECT_EQ(std::string(M.names[0].buyer_short), buyer.substr(0, 10) + "…");
    EXPECT_EQ(M.balance, b - 100000);
    EXPECT_TRUE(NF.reqs.empty());
}

// Each single-name dialog acts on the name it was opened for after the model re-sorts, and
// closes without a request once the name has left.
TEST_F(NameDialogs, DialogsKeepTheirNameAcrossAReload) {
    const std::string buyer = names_addr(0x44);
    struct Case {
        void (*open)(int);
        const char *confirm;
        const char *op;
        void (*inputs)();
    } cases[] = {
        {ui_open_renew, "Renew", "ops_renew_sel", [] {}},
        {ui_open_sell, "List for sale", "ops_sell", [] { set_price("3"); }},
        {ui_open_offer, "Make offer", "ops_offer", [] {
             set_price("3");
             set_addr(names_addr(0x44));
         }},
        {ui_open_transfer, "Transfer", "ops_transfer_sel", [] { set_addr(names_addr(0x44)); }},
        {ui_open_release, "Release", "ops_release", [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        NF.reqs.clear();
        M.name_count = 0;
        add_name("bravo", MS_OWNED, NOW + 300 * DAY);
        add_name("charlie", MS_OWNED, NOW + 300 * DAY);
        c.open(0);
        c.inputs();
        frame();
        // A new name sorts in front: row 0 is now "alpha".
        M.name_count = 0;
        add_name("alpha", MS_OWNED, NOW + 300 * DAY);
        add_name("bravo", MS_OWNED, NOW + 300 * DAY);
        add_name("charlie", MS_OWNED, NOW + 300 * DAY);
        ASSERT_TRUE(press(c.confirm));
        ASSERT_EQ(NF.reqs.size(), 1u);
        EXPECT_EQ(NF.reqs[0].op, c.op);
        EXPECT_EQ(NF.reqs[0].names[0], "bravo");

        // Reopened, and the name leaves the model: the dialog closes, nothing is queued.
        NF.reqs.clear();
        c.open(1);
        c.inputs();
        frame();
        M.name_count = 0;
        add_name("alpha", MS_OWNED, NOW + 300 * DAY);
        add_name("charlie", MS_OWNED, NOW + 300 * DAY);
        frame();
        EXPECT_EQ(Ui.dialog, 0);
        frame();
        EXPECT_TRUE(NF.reqs.empty());
    }
    (void)buyer;
}

// The day steppers of the renew, sell and claim dialogs: each arrow takes a click anywhere in
// a square of at least 24 units around it, and is drawn in the dialogs' muted text.
TEST_F(NameDialogs, StepperArrowsAreLargeTargetsInMutedText) {
    add_name("alpha", MS_OWNED, NOW + 300 * DAY + 10);
    struct Case {
        const char *what;
        void (*open)();
        int32_t *days;
        int start;
    } cases[] = {
        {"renew", [] { ui_open_renew(0); }, &Ui.renew_days, 30},
        {"sell", [] { ui_open_sell(0); }, &Ui.sell_window, 14},
        {"claim", [] { ui_open_claim("much-wow", 30); }, &Ui.claim_days, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.open();
        *c.days = c.start;
        frame();
        const tk_log_entry *up = find_text("▲"), *dn = find_text("▼");
        ASSERT_NE(up, nullptr);
        ASSERT_NE(dn, nullptr);
        EXPECT_EQ(up->col, COL_TEXT);
        EXPECT_EQ(dn->col, COL_TEXT);
        // 11.5 units from the glyph's middle in every direction still hits the arrow.
        const float ux = up->r.x + (up->r.w - 2) / 2, uy = up->r.y + up->r.h / 2;
        const float dx = dn->r.x + (dn->r.w - 2) / 2, dy = dn->r.y + dn->r.h / 2;
        for (float ox : {-11.5f, 11.5f})
            for (float oy : {-11.5f, 11.5f}) {
                const int before = *c.days;
                click(ux + ox, uy + oy);
                EXPECT_GT(*c.days, before) << ox << "," << oy;
                click(dx + ox, dy + oy);
                EXPECT_EQ(*c.days, before) << ox << "," << oy;
            }
        dlg_close();
    }
}

// Keys in a dialog: Escape is the cancel (the typed text stays where it was typed), and no
// key confirms a paying dialog: Enter in its field and Space do nothing.
TEST_F(NameDialogs, EscapeCancelsAndNoKeyConfirms) {
    add_name("alpha", MS_OWNED, NOW + 300 * DAY + 10);
    auto key = [](int k) {
        for (int type : {WINKIT_EV_KEY_DOWN, WINKIT_EV_KEY_UP}) {
            winkit_event ev{};
            ev.type = type;
            ev.key = k;
            tk_feed(ctx(), &ev);
            frame();
        }
    };
    auto type = [](const char *s) {
        for (const char *p = s; *p; p++) {
            winkit_event ev{};
            ev.type = WINKIT_EV_CHAR;
            ev.codepoint = (uint32_t)(unsigned char)*p;
            tk_feed(ctx(), &ev);
        }
        frame();
    };
    // The sell dialog: a price typed into its field, then Enter: still open, nothing queued.
    ui_open_sell(0);
    frame();
    frame();  // past the dialog's first frame
    const tk_log_entry *ph = find_text(ui_str(STR_SELL_PRICE_HINT), true);
    ASSERT_NE(ph, nullptr);
    click(ph->r.x + 4, ph->r.y + ph->r.h / 2);  // into the price field
    type("12.5");
    EXPECT_STREQ(Ui.price, "12.5");
    const int queued = (int)NF.reqs.size();
    key(WINKIT_KEY_ENTER);
    key(WINKIT_KEY_KP_ENTER);
    key(WINKIT_KEY_SPACE);
    EXPECT_EQ(Ui.dialog, DLG_SELL);
    EXPECT_EQ((int)NF.reqs.size(), queued);
    EXPECT_STREQ(Ui.price, "12.5");
    // Escape: the dialog closes as by its cancel; the text typed is not put back.
    key(WINKIT_KEY_ESCAPE);
    EXPECT_EQ(Ui.dialog, DLG_NONE);
    EXPECT_EQ((int)NF.reqs.size(), queued);
    EXPECT_STREQ(Ui.price, "12.5");
    // Escape on the frame that opens a dialog does not close it (its input is locked).
    ui_open_renew(0);
    winkit_event ev{};
    ev.type = WINKIT_EV_KEY_DOWN;
    ev.key = WINKIT_KEY_ESCAPE;
    tk_feed(ctx(), &ev);
    frame();
    EXPECT_EQ(Ui.dialog, DLG_RENEW);
    ev.type = WINKIT_EV_KEY_UP;
    tk_feed(ctx(), &ev);
    frame();
    key(WINKIT_KEY_ESCAPE);
    EXPECT_EQ(Ui.dialog, DLG_NONE);
}

// The headroom of a renew is what the fold grants: whole days until the lease would pass 365
// days after the median time past of the tip, which trails the wall clock. Just after a 365-day
// claim nothing can be added: renew is disabled and charges nothing, alone or in a batch.
TEST_F(NameDialogs, RenewHeadroomCountsFromTheTipsMedianTimePast) {
    M.mtp = NOW - 3600;                                    // an hour behind the wall clock
    add_name("fresh", MS_OWNED, M.mtp + 365 * DAY);        // claimed at the tip: 364d left by the clock
    add_name("half", MS_OWNED, M.mtp + 200 * DAY + DAY / 2);  // 164.5 days to the cap
    add_name("old", MS_OWNED, M.mtp + 100 * DAY);
    EXPECT_EQ(ui_renew_headroom(M.names[0].lease_expiry), 0);
    EXPECT_EQ(ui_renew_headroom(M.names[1].lease_expiry), 164);
    EXPECT_EQ(ui_renew_headroom(M.names[2].lease_expiry), 265);
    EXPECT_EQ(ui_renew_headroom(M.mtp - DAY), 365);  // lapsed: a full year from the tip's time
    ui_open_renew(0);
    EXPECT_EQ(Ui.renew_days, 0);
    frame();
    EXPECT_NE(find_text(ui_str(STR_RENEW_AT_CAP)), nullptr);  // at the cap: nothing to add
    EXPECT_EQ(find_text("you can add at most 1d"), nullptr);
    EXPECT_EQ(confirm_button().enabled, 0);
    ASSERT_TRUE(press_text("max"));
    EXPECT_EQ(Ui.renew_days, 0);
    Ui.dialog = 0;
    ui_open_renew(1);
    EXPECT_EQ(Ui.renew_days, 164);
    frame();
    EXPECT_NE(find_text("you can add at most 164d"), nullptr);
    Ui.dialog = 0;
    // The batch leaves the name at the cap out, with its rent.
    for (int i = 0; i < 3; i++) ui_sel_set(i, 1);
    ui_open_batch_renew(1);
    frame();
    EXPECT_NE(find_text("renew 2 names"), nullptr);
    EXPECT_NE(find_text("+164d"), nullptr);
    EXPECT_NE(find_text("+265d"), nullptr);
    ASSERT_TRUE(press("Renew all 2"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].names, (std::vector<std::string>{"half", "old"}));
    EXPECT_EQ(NF.reqs[0].amount, ((164 + 265) * 280 + 27) / 28);
    // All names: the same two.
    ui_open_batch_renew(0);
    ASSERT_TRUE(press("Renew all 2"));
    ASSERT_EQ(NF.reqs.size(), 2u);
    EXPECT_EQ(NF.reqs[1].amount, ((164 + 265) * 280 + 27) / 28);
    // Only the fresh name: nothing renewable.
    ui_sel_set(0, 1);
    ui_open_batch_renew(1);
    frame();
    EXPECT_EQ(reason(), ui_str(STR_RENEWALL_NOTHING));
}
