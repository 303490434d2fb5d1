// My Names at the draw-list level: status lines, colours and badges, the 30-day edge, the
// enable matrix of the row actions, selection sums and the bar, expanding, live badges from
// the directory copy, demo mode, the capped note and the empty boxes.
#include <cstring>

#include "tests/uiframe/names_test_util.h"
#include "text/fmt.h"
#include "ui/names_common.h"
#include "ui/theme.h"

using namespace nt;
using namespace uif;

namespace {

class MyNames : public NamesTest {
protected:
    void SetUp() override {
        NamesTest::SetUp();
        if (IsSkipped()) return;
        names_live_forget();
        Ui.view = VIEW_NAMES;
    }
};

constexpr float ROW0 = 82 + 44 + 8;  // top of the first row
float row_top(int i) { return ROW0 + (float)i * 56; }

directory_row dir_row(const char *name, int a, int tlsa) {
    directory_row r{};
    snprintf(r.name, sizeof r.name, "%s", name);
    r.apex_a = a;
    r.tlsa = tlsa;
    return r;
}

}  // namespace

TEST_F(MyNames, StatusLineColourAndBadgeByStateAndPendingKind) {
    struct Case {
        int state, pending;
        std::string line;
        tk_col col;
        const char *badge;
        int kind;
    };
    char date[32], amt[48], amt2[48];
    fmt_date_long(date, sizeof date, NOW + 200 * DAY);
    fmt_amount_sp(amt, sizeof amt, 40 * COIN);
    fmt_amount_sp(amt2, sizeof amt2, 120 * COIN);
    std::vector<Case> cases = {
        {MS_OWNED, 0, std::string("expires ") + date, COL_DIM, "OWNED", 0},
        {MS_LISTED, 0, std::string("listed ") + amt + " · window 5d left", COL_TEXT, "LISTED", 1},
        {MS_RESERVED, 0, ui_str(STR_NAMES_ROW_RESERVED), COL_DIM, "RESERVED", 2},
        {MS_OFFERED, 0, std::string("offered to Pk9wZa…4mQrT · ") + amt2, COL_TEXT, "OFFERED", 3},
        // A claim row keeps its own line; nothing of it known sent: not "in flight".
        {MS_CLAIMING, 0, ui_str(STR_ROW_CLAIM_QUEUED), COL_DIM, "CLAIMING", 2},
        {MS_CLAIMING, 6, ui_str(STR_ROW_CLAIM_QUEUED), COL_DIM, "CLAIMING", 2},
    };
    const char *labels[] = {"renew", "sell", "offer", "transfer", "release", "claim", "market op", "market op"};
    for (int k = 1; k <= 8; k++)
        cases.push_back({MS_OWNED, k, std::string(labels[k - 1]) + " queued · confirms next block", COL_ACCENT, "QUEUED", 1});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        M.name_count = 0;
        ModelName &r = add_name("alpha", c.state, NOW + 200 * DAY, c.pending);
        r.list_price = 40 * COIN;
        r.list_end = NOW + 5 * DAY;
        r.offer_price = 120 * COIN;
        r.expiry = NOW + 4 * 3600;
        snprintf(r.buyer_short, sizeof r.buyer_short, "Pk9wZa…4mQrT");
        frame();
        const tk_log_entry *t = find_text(c.line);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->col, c.col);
        auto b = badges();
        ASSERT_EQ(b.size(), 1u);
        EXPECT_STREQ(b[0].text, c.badge);
        EXPECT_EQ(b[0].variant, c.kind);
        // Days left: of the offer or reserve expiry in states 2 and 3, none for claims.
        if (c.state == MS_CLAIMING) {
            EXPECT_EQ(find_text("200d"), nullptr);
        } else {
            EXPECT_NE(find_text((c.state == MS_RESERVED || c.state == MS_OFFERED) ? "4h" : "200d"), nullptr);
        }
    }
}

TEST_F(MyNames, ThirtyDaysLeftIsDimOneSecondLessIsOrange) {
    add_name("edge", MS_OWNED, NOW + 2592000);
    add_name("soon", MS_OWNED, NOW + 2592000 - 1);
    frame();
    char d[32];
    fmt_date_long(d, sizeof d, NOW + 2592000);
    const tk_log_entry *a = find_text(std::string("expires ") + d);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->col, COL_DIM);
    fmt_date_short(d, sizeof d, NOW + 2592000 - 1);
    const tk_log_entry *b = find_text(std::string("expires ") + d + " — renew soon");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->col, COL_WARN);
    // Days left: "30d" in the secondary colour, "29d" in orange.
    ASSERT_NE(find_text("30d"), nullptr);
    EXPECT_EQ(find_text("30d")->col, COL_TEXT);
    ASSERT_NE(find_text("29d"), nullptr);
    EXPECT_EQ(find_text("29d")->col, COL_WARN);
}

TEST_F(MyNames, EnableMatrixOfTheSevenActions) {
    struct Case {
        int state, pending;
        int64_t lease;
        int renew, move;  // dns and ssl are always enabled
    } cases[] = {
        {MS_OWNED, 0, NOW + 200 * DAY, 1, 1}, {MS_OWNED, 1, NOW + 200 * DAY, 0, 1},
        {MS_OWNED, 2, NOW + 200 * DAY, 1, 0}, {MS_OWNED, 3, NOW + 200 * DAY, 1, 0},
        {MS_OWNED, 4, NOW + 200 * DAY, 0, 0}, {MS_OWNED, 5, NOW + 200 * DAY, 0, 0},
        {MS_OWNED, 6, NOW + 200 * DAY, 0, 0}, {MS_OWNED, 7, NOW + 200 * DAY, 0, 0},
        {MS_OWNED, 0, NOW + 365 * DAY, 0, 1},  // days to cap 0
        {MS_OWNED, 0, NOW + 364 * DAY, 1, 1},  // days to cap 1
        {MS_LISTED, 0, NOW + 200 * DAY, 1, 0}, {MS_OFFERED, 0, NOW + 200 * DAY, 1, 0},
    };
    const char *move[] = {"sell", "offer", "transfer", "release"};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << "/" << c.pending << "/" << (c.lease - NOW) / DAY);
        M.name_count = 0;
        add_name("alpha", c.state, c.lease, c.pending);
        Ui.expanded_row = 0;
        frame();
        auto r = buttons("renew");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].enabled, c.renew);
        for (const char *m : {"dns", "ssl"}) {
            ASSERT_EQ(buttons(m).size(), 1u);
            EXPECT_EQ(buttons(m)[0].enabled, 1);
        }
        for (const char *m : move) {
            ASSERT_EQ(buttons(m).size(), 1u) << m;
            EXPECT_EQ(buttons(m)[0].enabled, c.move) << m;
        }
    }
    // The actions open their dialogs on this name with the presets.
    M.name_count = 0;
    add_name("zeta", MS_OWNED, NOW + 300 * DAY);
    Ui.expanded_row = 0;
    ASSERT_TRUE(press("renew"));
    EXPECT_EQ(Ui.dialog, DLG_RENEW);
    EXPECT_EQ(Ui.renew_days, 65);
    EXPECT_STREQ(Ui.dlg_name, "zeta");
    Ui.dialog = 0;
    ASSERT_TRUE(press("sell"));
    EXPECT_EQ(Ui.dialog, DLG_SELL);
    EXPECT_EQ(Ui.sell_window, 30);
    Ui.dialog = 0;
    ASSERT_TRUE(press("dns"));
    EXPECT_EQ(Ui.view, VIEW_DNS);
    EXPECT_EQ(Ui.picked_row, 0);
}

TEST_F(MyNames, SelectionSumsAndTheBar) {
    // Three renewable names with 100 days to add each, one at the cap, one listed.
    for (const char *n : {"a1", "a2", "a3"}) add_name(n, MS_OWNED, NOW + 265 * DAY + 10);
    add_name("capped", MS_OWNED, NOW + 365 * DAY + 10);
    add_name("listed", MS_LISTED, NOW + 100 * DAY);
    for (int i = 0; i < 4; i++) ui_sel_set(i, 1);
    frame();
    EXPECT_NE(find_text("4 selected"), nullptr);
    // One fee and one rounding over the sum, as the batch dialog charges: 100,000 + 300 × 10.
    const int64_t want = 100000 + (300 * 280 + 27) / 28;  // rent(300) = 3,000
    char a[48];
    fmt_amount4_sp(a, sizeof a, want);
    EXPECT_NE(find_text(std::string("~") + a), nullptr);
    auto r = buttons("Renew 3");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].enabled, 1);
    click_rect(r[0].r);
    EXPECT_EQ(Ui.dialog, DLG_BATCH_RENEW);
    EXPECT_EQ(Ui.batch_renew_sel, 1);
    frame();
    // The dialog's total is the bar's figure.
    EXPECT_NE(find_text(a), nullptr);
    Ui.dialog = 0;

    // Only names at the cap: neither a cost nor "nothing actionable".
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);
    ui_sel_set(3, 1);
    frame();
    EXPECT_EQ(find_text("~", true), nullptr);
    EXPECT_EQ(find_text(ui_str(STR_NAMES_NOTHING_ACTIONABLE)), nullptr);
    ASSERT_EQ(buttons("Renew 0").size(), 1u);
    EXPECT_EQ(buttons("Renew 0")[0].enabled, 0);

    // Only reserved, claiming or queued rows: "nothing actionable", "Renew 0" disabled.
    M.name_count = 0;
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);
    add_name("res", MS_RESERVED);
    add_name("claim", MS_CLAIMING, 0);
    add_name("queued", MS_OWNED, NOW + 100 * DAY, 2);
    for (int i = 0; i < 3; i++) ui_sel_set(i, 1);
    frame();
    EXPECT_NE(find_text(ui_str(STR_NAMES_NOTHING_ACTIONABLE)), nullptr);
    ASSERT_EQ(buttons("Renew 0").size(), 1u);
    EXPECT_EQ(buttons("Renew 0")[0].enabled, 0);
    // "clear" drops every bit; the bar goes.
    ASSERT_TRUE(press("clear"));
    frame();
    EXPECT_EQ(find_text("3 selected"), nullptr);
    for (int i = 0; i < UI_SEL_BYTES; i++) EXPECT_EQ(Ui.names_sel[i], 0);
}

TEST_F(MyNames, CheckBoxesToggleExceptOnLockedRows) {
    add_name("a");
    add_name("res", MS_RESERVED);
    add_name("q", MS_OWNED, NOW + 100 * DAY, 1);
    for (int i = 0; i < 3; i++) click(24 + 9, row_top(i) + 17 + 9);
    EXPECT_TRUE(ui_sel_get(0));
    EXPECT_FALSE(ui_sel_get(1));
    EXPECT_FALSE(ui_sel_get(2));
    click(24 + 9, row_top(0) + 17 + 9);
    EXPECT_FALSE(ui_sel_get(0));
}

TEST_F(MyNames, ExpandingAndCollapsingStatesTwoAndFourNever) {
    add_name("a");
    add_name("res", MS_RESERVED);
    add_name("claim", MS_CLAIMING, 0);
    click(200, row_top(0) + 20);
    EXPECT_EQ(Ui.expanded_row, 0);
    frame();
    EXPECT_EQ(buttons("transfer").size(), 1u);
    click(200, row_top(0) + 20);
    EXPECT_EQ(Ui.expanded_row, -1);
    click(200, row_top(1) + 20);
    EXPECT_EQ(Ui.expanded_row, -1);
    click(200, row_top(2) + 20);
    EXPECT_EQ(Ui.expanded_row, -1);
    // An expanded row pushes the next one down by 38.
    Ui.expanded_row = 0;
    frame();
    EXPECT_FLOAT_EQ(find_text("res")->r.y, row_top(1) + 38 + 8);
}

TEST_F(MyNames, LiveNeedsTheExactNameWithApexAAndTlsa) {
    add_name("alpha");
    add_name("beta");
    add_name("gamma");
    add_name("delta", MS_LISTED);
    NF.dir = {dir_row("alpha", 1, 1), dir_row("beta", 1, 0), dir_row("gammas", 1, 1), dir_row("gamm", 1, 1),
              dir_row("delta", 1, 1)};
    frame();
    auto b = badges();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_STREQ(b[0].text, "LIVE");
    EXPECT_STREQ(b[1].text, "OWNED");
    EXPECT_STREQ(b[2].text, "OWNED");
    EXPECT_STREQ(b[3].text, "LISTED");
    EXPECT_NE(find_text("4 names · 2 live"), nullptr);  // the listed one counts as live
    // The copy is taken at most every 2 s of model time.
    const int calls = NF.dir_calls;
    frame();
    M.now += 1;
    frame();
    EXPECT_EQ(NF.dir_calls, calls);
    M.now += 1;
    frame();
    EXPECT_EQ(NF.dir_calls, calls + 1);
}

TEST_F(MyNames, DemoShowsOwnedAndNeverAsksTheDirectory) {
    M.demo = 1;
    add_name("korbs-list");
    add_name("doge-p2p");
    add_name("wow", MS_LISTED);
    add_name("rare-vexo", MS_RESERVED);
    add_name("moon", MS_OFFERED);
    NF.dir = {dir_row("korbs-list", 1, 1), dir_row("doge-p2p", 1, 1)};
    const int calls = NF.dir_calls;
    frame();
    EXPECT_EQ(NF.dir_calls, calls);
    EXPECT_NE(find_text("5 names · 0 live"), nullptr);
    int owned = 0;
    for (auto &b : badges()) {
        EXPECT_STRNE(b.text, "LIVE");
        owned += std::string(b.text) == "OWNED";
    }
    EXPECT_EQ(owned, 2);
}

TEST_F(MyNames, CappedNoteEmptyBoxesAndTheFilter) {
    for (int i = 0; i < 3; i++) add_name(fmt("n%lld", i).c_str());
    M.names_capped = 1;
    NF.names_cap = 3;
    frame();
    EXPECT_NE(find_text("showing your first 3 names — renew-all still covers every name you own"), nullptr);
    EXPECT_NE(find_text("3 names · 0 live"), nullptr);
    // A filter that hides every row shows nothing, not the empty box.
    ui_text_set(Ui.names_filter, &Ui.names_filter_n, sizeof Ui.names_filter, "zz");
    frame();
    EXPECT_EQ(find_text("n0"), nullptr);
    EXPECT_EQ(find_text(ui_str(STR_NAMES_EMPTY)), nullptr);
    ui_text_set(Ui.names_filter, &Ui.names_filter_n, sizeof Ui.names_filter, "n1");
    frame();
    EXPECT_EQ(find_text("n0"), nullptr);
    EXPECT_NE(find_text("n1"), nullptr);
    // No rows: the box with the live or the demo text.
    M.name_count = 0;
    M.names_capped = 0;
    frame();
    EXPECT_NE(find_text(ui_str(STR_NAMES_EMPTY)), nullptr);
    EXPECT_NE(find_text("0 names · 0 live"), nullptr);
    M.demo = 1;
    frame();
    EXPECT_NE(find_text(ui_str(STR_NAMES_DEMO_EMPTY)), nullptr);
    // "+ register a name" opens the claim dialog with an empty name and 365 days.
    ui_text_set(Ui.claim_name, &Ui.claim_name_n, sizeof Ui.claim_name, "left-over");
    ASSERT_TRUE(press(ui_str(STR_NAMES_REGISTER)));
    EXPECT_EQ(Ui.dialog, DLG_CLAIM);
    EXPECT_EQ(Ui.claim_name_n, 0);
    EXPECT_EQ(Ui.claim_days, 365);
}

TEST_F(MyNames, SelectionFollowsItsNamesAcrossAReload) {
    add_name("bravo");
    add_name("delta");
    add_name("echo");
    ui_sel_set(0, 1);  // bravo
    ui_sel_set(2, 1);  // echo
    frame();
    // The model reloads with a name sorted in front and one selected name gone.
    M.name_count = 0;
    add_name("alpha");
    add_name("bravo");
    add_name("delta");
    frame();
    EXPECT_FALSE(ui_sel_get(0));
    EXPECT_TRUE(ui_sel_get(1));
    EXPECT_FALSE(ui_sel_get(2));
    EXPECT_NE(find_text("1 selected"), nullptr);
    // A batch release from the selection menu then acts on bravo only.
    ui_open_batch_release();
    ASSERT_TRUE(press("Release all 1"));
    ASSERT_EQ(NF.reqs.size(), 1u);
    EXPECT_EQ(NF.reqs[0].op, "ops_release_multi");
    EXPECT_EQ(NF.reqs[0].names, std::vector<std::string>{"bravo"});
}

// The UI state at start expands no row: My Names opens with every row folded, its actions
// hidden, until a row is clicked.
TEST_F(MyNames, OpensWithNoRowExpanded) {
    EXPECT_EQ(UiState{}.expanded_row, -1);
    Ui = UiState{};
    Ui.view = VIEW_NAMES;
    add_name("alpha", MS_OWNED, NOW + 200 * DAY);
    add_name("beta", MS_OWNED, NOW + 200 * DAY);
    frame();
    EXPECT_TRUE(buttons("dns").empty());
    EXPECT_TRUE(buttons("renew").empty());
    click(120, row_top(0) + 20);  // the first row's body
    EXPECT_EQ(Ui.expanded_row, 0);
    frame();
    EXPECT_EQ(buttons("dns").size(), 1u);
}

// A name claimed at the tip shows 364 days by the wall clock, yet the fold would add nothing:
// its renew is disabled and the selection bar counts it out; a claim row whose commit no peer
// took says so instead of "in flight".
TEST_F(MyNames, RenewFollowsTheFoldAndAnUnsentCommitSaysSo) {
    M.mtp = NOW - 3600;
    add_name("fresh", MS_OWNED, M.mtp + 365 * DAY);
    add_name("older", MS_OWNED, M.mtp + 300 * DAY);
    Ui.expanded_row = 0;
    frame();
    ASSERT_EQ(buttons("renew").size(), 1u);
    EXPECT_EQ(buttons("renew")[0].enabled, 0);
    Ui.expanded_row = 1;
    frame();
    ASSERT_EQ(buttons("renew").size(), 1u);
    EXPECT_EQ(buttons("renew")[0].enabled, 1);
    Ui.expanded_row = -1;
    ui_sel_set(0, 1);
    ui_sel_set(1, 1);
    frame();
    EXPECT_EQ(buttons("Renew 1").size(), 1u);
    char a[48];
    fmt_amount4_sp(a, sizeof a, 100000 + (65 * 280 + 27) / 28);
    EXPECT_NE(find_text(std::string("~") + a), nullptr);
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);

    // A claim row says what of the claim went out: "in flight" only for a claim sent.
    const struct {
        const char *name;
        int phase;
        str_id text;
    } claims[] = {
        {"queued", CLAIM_PHASE_QUEUED, STR_ROW_CLAIM_QUEUED},
        {"late", CLAIM_PHASE_COMMIT_UNSENT, STR_ROW_COMMIT_UNSENT},
        {"commit", CLAIM_PHASE_COMMIT_SENT, STR_NAMES_ROW_CLAIMING},
        {"due", CLAIM_PHASE_CLAIM_DUE, STR_ROW_CLAIM_DUE},
        {"sent", CLAIM_PHASE_CLAIM_SENT, STR_NAMES_ROW_CLAIMING},
    };
    for (const auto &c : claims) add_name(c.name, MS_CLAIMING, 0, 6).claim_phase = c.phase;
    frame();
    for (const auto &c : claims) EXPECT_NE(find_text(ui_str(c.text)), nullptr) << c.name;
    EXPECT_EQ(std::string(ui_str(STR_ROW_CLAIM_QUEUED)).find("in flight"), std::string::npos);
    EXPECT_EQ(std::string(ui_str(STR_ROW_CLAIM_DUE)).find("in flight"), std::string::npos);
}
