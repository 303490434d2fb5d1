// The name and market dialogs against the real op queue (its worker kicked into a counter):
// each paying dialog's confirm queues exactly one op whose kind and fields are what the card
// showed. The model record and the wallet's address check are the real ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "common/test_util.h"
#include "ground/base58.h"
#include "model/model.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/wallet.h"

namespace {

// Everything in the model is dated relative to this fixed time, so no result depends on the real
// clock. Prices are in the smallest unit, 100000000 to a coin: "2.5" typed into a dialog must
// arrive as 250000000.
constexpr int64_t NOW = 1780000000, DAY = 86400, COIN = 100000000;

int ready() { return 1; }
// Does nothing, so queuing an op wakes no worker from here and the op stays in place for queued()
// and head() to read.
void kick() {}
// The same tip and activation heights that SetUp puts into the model, so the queue and the cards
// work from one chain state.
int tip(int64_t *t, int64_t *a) {
    *t = 3000;
    *a = 2500;
    return 1;
}

// Created on first use and then shared by every test in the process, which is why SetUp loads the
// theme and turns the log on only once.
tk_ctx *ctx() {
    static tk_ctx *c = tk_headless_create();
    return c;
}

void feed(int type, float x, float y) {
    winkit_event ev{};
    ev.type = type;
    ev.button = WINKIT_MOUSE_LEFT;
    ev.mouse_x = x;
    ev.mouse_y = y;
    tk_feed(ctx(), &ev);
}

// The log is cleared first, so afterwards it describes this one frame only; press() relies on that
// to find a button where it stands now.
void frame() {
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), 560, 704, 1.0f, 1.0f / 60);
    ui_frame(ctx(), 560, 704);
    tk_render(ctx(), 0, 0);
}

// Clicks the last button of the frame labelled text; false when absent or disabled.
bool press(const std::string &text) {
    frame();
    const tk_log_entry *b = nullptr;
    for (int i = 0; i < tk_log_count(ctx()); i++) {
        const tk_log_entry *e = tk_log_at(ctx(), i);
        if (e->kind == TKL_BUTTON && text == e->text) b = e;
    }
    // Returns before any input is fed, so a failed press leaves the dialog as it was.
    if (!b || !b->enabled) return false;
    const float x = b->r.x + b->r.w / 2, y = b->r.y + b->r.h / 2;
    feed(WINKIT_EV_MOUSE_MOVE, x, y);
    feed(WINKIT_EV_MOUSE_DOWN, x, y);
    // Press and release are fed on either side of a drawn frame, so the UI sees the button held in
    // one frame and let go in the next.
    frame();
    feed(WINKIT_EV_MOUSE_UP, x, y);
    frame();
    // Parks the pointer outside the window, so the next frames are not drawn with it resting on
    // the button just clicked.
    feed(WINKIT_EV_MOUSE_MOVE, -100, -100);
    return true;
}

// An address whose 20-byte hash is b repeated: addr(0x22) must decode to the test's buyer array,
// which the checks compare with the request's dest.
std::string addr(uint8_t b) {
    uint8_t h[20];
    memset(h, b, sizeof h);
    char out[64];
    idx_b58check_encode(111, h, 20, out, sizeof out);  // regtest
    return out;
}

struct RealQueue : ::testing::Test {
    std::string home, saved_home;
    void SetUp() override {
        const std::string dir = std::string(VEXONET_SOURCE_DIR) + "/fonts";
        if (access((dir + "/SpaceMono-Regular.ttf").c_str(), R_OK) != 0) GTEST_SKIP() << "face files absent";
        static bool themed = false;
        if (!themed) {
            theme_init_dir(ctx(), 1.0f, dir.c_str());
            tk_log_enable(ctx(), 1);
            themed = true;
        }
        // The wallet's coin for the address check; its secret store lives in a scratch home.
        char tmpl[] = "/tmp/namesops.XXXXXX";
        home = mkdtemp(tmpl);
        saved_home = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", home.c_str(), 1);  // the file store of secrets lives under $HOME
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        wallet_boot("regtest", (home + "/chain.db").c_str());
        unsetenv("VEXONET_DRYRUN");
        ops_reset();
        // Value-initialised, so the hooks not set below are null or zero rather than stack
        // garbage.
        ops_seams s{};
        s.signer_ready = ready;
        s.kick = kick;
        s.fee_k = model_fee_k;  // the queue charges what the cards show
        s.model_tip = tip;
        ops_set_seams(&s);
        const uint8_t me[20] = {0x11};
        ops_init("regtest", "/nonexistent/chain.db", "auto", me);

        memset(&M, 0, sizeof M);
        Ui = UiState{};
        // Rows count from 0, so a zeroed field would point at the first name; -1 points at none.
        Ui.expanded_row = -1;
        M.now = NOW;
        M.mtp = NOW;  // known with the rate
        M.tip = 3000;
        M.activation = 2500;
        // The rate is per 28 days, so a year is 13 such periods: 280 * 13 = 3640.
        M.rate28 = 280;
        M.rate_year = 280 * 13;
        M.balance = 1000 * COIN;
        M.synced = 1;
        snprintf(M.address, sizeof M.address, "%s", addr(0x11).c_str());
        // The order matters: the cases open dialogs by index, with alpha at 0, bravo at 1 and
        // charlie at 2. Each lease has 300 days left, which the renewal amounts depend on.
        for (const char *n : {"alpha", "bravo", "charlie"}) {
            ModelName &r = M.names[M.name_count++];
            snprintf(r.name, sizeof r.name, "%s", n);
            r.lease_expiry = NOW + 300 * DAY;
        }
        // Listing 0 is unreserved, for the bid case; listing 1 below is reserved by this wallet,
        // for the settle case.
        ModelListing &l = M.listings[M.listing_count++];
        snprintf(l.name, sizeof l.name, "vexo");
        l.price = 3 * COIN;
        l.window_end = NOW + 3 * DAY;
        ModelListing &m = M.listings[M.listing_count++];
        snprintf(m.name, sizeof m.name, "mine");
        m.price = 5 * COIN;
        m.window_end = NOW + 3 * DAY;
        m.reserved_mine = 1;
        m.reserve_expiry = NOW + 3600;
        ModelOffer &o = M.offers[M.offer_count++];
        snprintf(o.name, sizeof o.name, "lucky");
        o.price = 2 * COIN;
        o.expiry = NOW + 5000;
        frame();
    }
    void TearDown() override {
        ops_reset();
        ops_set_seams(nullptr);
        // googletest runs TearDown even when SetUp skipped. Both strings are then still empty, and
        // these guards keep HOME untouched and rm from running on an empty path.
        if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
        if (!home.empty()) vt::run_cmd({"rm", "-rf", home}, 30);
    }
    static int queued() {
        op_status st;
        ops_status(&st);
        return st.queued_count;
    }
    // Copies the request while holding the queue's mutex, so the caller can read it after the lock
    // is gone. At least one op must be queued; the test asserts that first.
    static wallet_request head() {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return ops_q_at(0)->req;
    }
};

}  // namespace

TEST_F(RealQueue, EachPayingConfirmQueuesOneOpWithTheCardsFields) {
    // The checks that capture by reference read this array later, in the loop, so it has to
    // outlive the table.
    uint8_t buyer[20];
    memset(buyer, 0x22, sizeof buyer);
    struct Case {
        const char *what;
        std::function<void()> open;
        const char *confirm;
        int kind;
        std::function<void(const wallet_request &)> check;
    } cases[] = {
        {"renew", [] { ui_open_renew(1); }, "Renew", OP_RENEW,
         [](const wallet_request &r) {
             EXPECT_EQ(r.name_count, 1);
             EXPECT_STREQ(r.names[0], "bravo");
             // 65 days is 365 less the 300 left on the lease. The charge rounds up to a whole
             // unit: (65 * 280 + 27) / 28 = 18227 / 28 = 650.
             EXPECT_EQ(r.amount, (65 * 280 + 27) / 28);
         }},
        {"batch renew",
         [] {
             // Rows 0 and 2 with a gap between them, so the request must follow the selection and
             // not simply take the first two names.
             ui_sel_set(0, 1);
             ui_sel_set(2, 1);
             ui_open_batch_renew(1);
         },
         "Renew all 2", OP_RENEW,
         [](const wallet_request &r) {
             EXPECT_EQ(r.name_count, 2);
             EXPECT_STREQ(r.names[0], "alpha");
             EXPECT_STREQ(r.names[1], "charlie");
             // Two names at 65 days each are summed before rounding: (130 * 280 + 27) / 28 = 1300.
             EXPECT_EQ(r.amount, (130 * 280 + 27) / 28);
         }},
        {"sell",
         [] {
             ui_open_sell(0);
             ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "2.5");
         },
         "List for sale", OP_SELL,
         [](const wallet_request &r) {
             EXPECT_STREQ(r.name, "alpha");
             EXPECT_EQ(r.price, 250000000);
             EXPECT_EQ(r.window, 30u * 86400);
         }},
        {"offer",
         [] {
             ui_open_offer(2);
             ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, addr(0x22).c_str());
             ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "7");
         },
         "Make offer", OP_SELLTO,
         [&](const wallet_request &r) {
             EXPECT_STREQ(r.name, "charlie");
             EXPECT_EQ(r.price, 7 * COIN);
             EXPECT_EQ(memcmp(r.dest, buyer, 20), 0);
         }},
        {"transfer",
         [] {
             ui_open_transfer(1);
             ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, addr(0x22).c_str());
         },
         "Transfer", OP_TRANSFER,
         [&](const wallet_request &r) {
             EXPECT_EQ(r.name_count, 1);
             EXPECT_STREQ(r.names[0], "bravo");
             EXPECT_EQ(memcmp(r.dest, buyer, 20), 0);
         }},
        {"release", [] { ui_open_release(0); }, "Release", OP_RELEASE,
         [](const wallet_request &r) {
             EXPECT_EQ(r.name_count, 1);
             EXPECT_STREQ(r.names[0], "alpha");
         }},
        {"batch release",
         [] {
             ui_sel_set(1, 1);
             ui_sel_set(2, 1);
             ui_open_batch_release();
         },
         "Release all 2", OP_RELEASE,
         [](const wallet_request &r) {
             EXPECT_EQ(r.name_count, 2);
             EXPECT_STREQ(r.names[0], "bravo");
             EXPECT_STREQ(r.names[1], "charlie");
         }},
        {"batch transfer",
         [] {
             ui_sel_set(0, 1);
             ui_sel_set(1, 1);
             ui_open_batch_transfer();
             ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, addr(0x22).c_str());
         },
         "Transfer all 2", OP_TRANSFER,
         [&](const wallet_request &r) {
             EXPECT_EQ(r.name_count, 2);
             EXPECT_STREQ(r.names[0], "alpha");
             EXPECT_EQ(memcmp(r.dest, buyer, 20), 0);
         }},
        {"claim", [] { ui_open_claim("much-wow", 30); }, "Submit claim", OP_CLAIM,
         [](const wallet_request &r) {
             EXPECT_STREQ(r.name, "much-wow");
             // A new claim pays for the full 30 days: (30 * 280 + 27) / 28 = 300.
             EXPECT_EQ(r.amount, (30 * 280 + 27) / 28);
         }},
        {"reserve", [] { ui_open_reserve(0); }, "Place bid", OP_RESERVE,
         [](const wallet_request &r) { EXPECT_STREQ(r.name, "vexo"); }},
        {"settle", [] { ui_open_settle(1); }, "Finish", OP_SETTLE,
         [](const wallet_request &r) { EXPECT_STREQ(r.name, "mine"); }},
        {"pay offer", [] { ui_open_payoffer(0); }, "Buy", OP_PAY,
         [](const wallet_request &r) { EXPECT_STREQ(r.name, "lucky"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the queue between cases, so the count of 1 checked below can only come from this
        // case's confirm. The queue is then initialised again before use.
        ops_reset();
        const uint8_t me[20] = {0x11};
        ops_init("regtest", "/nonexistent/chain.db", "auto", me);
        model_refresh_pending();  // the last case's op is gone with the reset
        // A selection left by an earlier batch case would change both the names sent and the count
        // in the button's label, such as "Renew all 2".
        memset(Ui.names_sel, 0, sizeof Ui.names_sel);
        c.open();
        frame();
        ASSERT_TRUE(press(c.confirm));
        EXPECT_EQ(Ui.dialog, 0);
        // Asserted, not just expected, because head() reads entry 0 and needs it to exist.
        ASSERT_EQ(queued(), 1);
        const wallet_request r = head();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.fee, 100000);
        c.check(r);
    }
}
