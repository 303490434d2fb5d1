// The dialog frame: dispatch, scrim and card, the reason line, the gated pair, the payment
// check, rents, deposits and days left, demo mode, and a confirm the op queue refuses.
#include <cstring>
#include <string>

#include "tests/uiframe/frame_fakes.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/theme.h"

using namespace uif;

namespace {

// reset on both sides of a test takes out dialogs installed with ui_dialog_set. It does not touch
// g_reason, g_acts and g_entry_result, so tests that use those set them themselves.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "face files absent";
        reset();
    }
    void TearDown() override { reset(); }
};

// Takes the first card-coloured fill with radius 12 as the card and reads the border colour from
// the entry logged right after it, which is why the loop stops one short of the end. On false the
// outputs are untouched.
bool card_of(tk_rect *out, tk_col *border = nullptr) {
    const auto all = log_all();
    for (size_t i = 0; i + 1 < all.size(); i++)
        if (all[i].kind == TKL_FILL && all[i].col == DLG_CARD && all[i].radius == 12) {
            *out = all[i].r;
            if (border) *border = all[i + 1].col;
            return true;
        }
    return false;
}

// Keeps the draw order, so for a dialog with a footer pair index 0 is cancel and index 1 is
// confirm.
std::vector<tk_log_entry> buttons() {
    std::vector<tk_log_entry> out;
    for (auto &e : log_all())
        if (e.kind == TKL_BUTTON) out.push_back(e);
    return out;
}

// A paying dialog built on the frame: reason from a settable text, base height 150.
const char *g_reason = nullptr;
int g_acts = 0;
// Handed to dlg_done as the queue's answer: 1 closes the dialog, 0 keeps it open as refused.
int g_entry_result = 1;
void test_dialog(tk_ctx *c, tk_rect w) {
    dlg_frame f = dlg_begin(c, w, DLG_BATCH_TRANSFER, 150, g_reason);
    dlg_title(c, &f, "Transfer all", "much-wow");
    // The footer returns 2 on the frame where an enabled confirm is clicked, so g_acts counts only
    // confirms that got through.
    if (dlg_footer(c, &f, "Transfer all 3") == 2) {
        g_acts++;
        dlg_done(g_entry_result, "ops_transfer_sel");
    }
}

}  // namespace

TEST_F(Dialogs, IdsOutsideTheTableDrawNothing) {
    for (int id : {0, 23, -1, 1000}) {
        Ui.dialog = id;
        tk_log_clear(ctx());
        tk_frame_begin(ctx(), 560, 704, 1.0f, 1.0f / 60);
        tk_panel_begin(ctx());
        dk_frame_begin();
        // Called directly instead of through frame(), so the log holds nothing but what the
        // dialogs draw and a count of 0 is conclusive. Id 23 is one past the last entry, 22.
        dialogs_draw(ctx(), {0, 0, 560, 704});
        tk_panel_end(ctx());
        tk_render(ctx(), 0, 0);
        EXPECT_EQ(tk_log_count(ctx()), 0) << id;
        EXPECT_EQ(Ui.dialog, id);
        // The frame stays usable: tabs still answer.
        frame();
        if (id != 0) {
            const tk_log_entry *t = find_text(ui_str(STR_TAB_MY_NAMES));
            ASSERT_NE(t, nullptr);
            click(t->r.x + 5, 60);
            EXPECT_EQ(Ui.view, VIEW_NAMES) << id;
            // Back to the first view, or the next id would find VIEW_NAMES already set and its
            // check would pass without the click working.
            Ui.view = 0;
        }
    }
    EXPECT_EQ(dlg_table(0), nullptr);
    EXPECT_EQ(dlg_table(23), nullptr);
    ASSERT_NE(dlg_table(22), nullptr);
    EXPECT_STREQ(dlg_table(22)->name, "DLG_ALREADY_OPEN");
}

// Opens each listed dialog on a 560-wide window and checks width, centring and border. A 344-wide
// card starts at x = (560 - 344) / 2 = 108, a 520-wide one at 20.
TEST_F(Dialogs, TableWidthsAndBordersAsDrawn) {
    struct Case {
        int id;
        float width;
        tk_col border;
    } cases[] = {
        {1, 344, COL_BORDER},   {2, 364, COL_BORDER},  {6, 344, COL_WARN},   {10, 344, COL_ACCENT},
        {13, 344, COL_OLIVE},   {14, 520, COL_BORDER}, {16, 430, COL_BORDER}, {17, 400, COL_WARN},
        {18, 470, tk_rgb(70, 74, 56)}, {19, 470, DLG_DARKWARN}, {20, 460, COL_BORDER}, {21, 480, COL_BORDER},
        {22, 430, DLG_DARKWARN},
    };
    // The name, listing and offer dialogs act on a row found by its name: give them one each.
    // The DNS and SSL dialogs act on the owned name too (17 on a certificate).
    snprintf(M.names[0].name, sizeof M.names[0].name, "much-wow");
    M.name_count = 1;
    snprintf(M.listings[0].name, sizeof M.listings[0].name, "gm");
    M.listing_count = 1;
    snprintf(M.offers[0].name, sizeof M.offers[0].name, "lucky");
    M.offer_count = 1;
    M.balance = 100000000000;
    snprintf(Ui.cert_delete, sizeof Ui.cert_delete, "much-wow");
    for (const Case &c : cases) {
        Ui.dialog = c.id;
        // The row is looked up by this name, so it must match the kind of row the dialog acts on:
        // 10 takes the listing, 13 the offer, the rest the owned name.
        snprintf(Ui.dlg_name, sizeof Ui.dlg_name, "%s", c.id == 10 ? "gm" : c.id == 13 ? "lucky" : "much-wow");
        frame();
        tk_rect r;
        tk_col border = 0;
        ASSERT_TRUE(card_of(&r, &border)) << c.id;
        EXPECT_FLOAT_EQ(r.w, c.width) << c.id;
        EXPECT_FLOAT_EQ(r.x, (560 - c.width) / 2) << c.id;
        EXPECT_EQ(border, c.border) << c.id;
    }
    // Cancel and confirm texts and variants of the pair.
    Ui.dialog = DLG_RELEASE;
    snprintf(Ui.dlg_name, sizeof Ui.dlg_name, "much-wow");
    frame();
    auto b = buttons();
    // An assert, not an expect, because the lines below index both buttons.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_STREQ(b[0].text, ui_str(STR_RELEASE_KEEP));
    EXPECT_EQ(b[0].variant, 4);
    EXPECT_STREQ(b[1].text, ui_str(STR_RELEASE_CONFIRM));
    EXPECT_EQ(b[1].variant, 2);
}

TEST_F(Dialogs, ScrimClickKeepsTheDialogAndTheCardStaysBelow50) {
    ui_dialog_set(DLG_BATCH_TRANSFER, test_dialog);
    Ui.dialog = DLG_BATCH_TRANSFER;
    frame();
    frame();
    // Both points lie on the scrim: even a 520-wide card would span only x 20 to 540.
    click(10, 300);
    click(550, 120);
    EXPECT_EQ(Ui.dialog, DLG_BATCH_TRANSFER);
    // Closing a dialog refreshes the pending badges, so a zero count confirms that nothing closed
    // in between.
    EXPECT_EQ(FF.refresh_calls, 0);
    tk_rect r;
    ASSERT_TRUE(card_of(&r));
    // Centred: (704 - 150) / 2 = 277.
    EXPECT_FLOAT_EQ(r.y, (704 - 150) / 2.0f);
    // A short window: centred would be above 50.
    frame(560, 200);
    ASSERT_TRUE(card_of(&r));
    // Centring would give (200 - 150) / 2 = 25, so the lower limit of 50 applies and the card ends
    // exactly at the window's bottom edge.
    EXPECT_FLOAT_EQ(r.y, 50);
    // The scrim covers the whole window.
    bool scrim = false;
    for (auto &e : log_all())
        if (e.kind == TKL_FILL && e.r.x == 0 && e.r.y == 0 && e.r.w == 560 && e.r.h == 200 &&
            e.col == tk_rgba(15, 14, 12, 150))
            scrim = true;
    EXPECT_TRUE(scrim);
}

// A reason has three meanings: null allows the confirm, an empty string blocks it without any
// text, and a text blocks it and adds a 16-high line, which makes the card 166 instead of 150.
TEST_F(Dialogs, ReasonNoneEmptyAndText) {
    ui_dialog_set(DLG_BATCH_TRANSFER, test_dialog);
    Ui.dialog = DLG_BATCH_TRANSFER;
    g_acts = 0;
    g_entry_result = 1;
    struct Case {
        const char *reason;
        float h;
        int enabled;
    } cases[] = {{nullptr, 150, 1}, {"", 150, 0}, {"not a valid vxo address", 166, 0}};
    for (const Case &c : cases) {
        g_reason = c.reason;
        frame();
        frame();
        tk_rect r;
        ASSERT_TRUE(card_of(&r));
        EXPECT_FLOAT_EQ(r.h, c.h);
        auto b = buttons();
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[1].enabled, c.enabled);
        EXPECT_STREQ(b[1].text, "Transfer all 3");
        // The footer is 38 high and ends 18 above the card's bottom edge. For the 150-high card at
        // y 277 that gives 277 + 150 - 18 - 38 = 371.
        const float fy = r.y + r.h - 18 - 38;
        EXPECT_FLOAT_EQ(b[0].r.y, fy);
        EXPECT_FLOAT_EQ(b[0].r.x, r.x + 18);
        if (c.reason && *c.reason) {
            const tk_log_entry *t = find_text(c.reason);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->slot, FONT_SMALL);
            EXPECT_EQ(t->col, COL_WARN);
            EXPECT_FLOAT_EQ(t->r.x, r.x + 18);
            EXPECT_FLOAT_EQ(t->r.y, fy - 16);
        }
        // Confirm does something only without a reason.
        const int before = g_acts;
        click(b[1].r.x + 10, b[1].r.y + 10);
        // enabled doubles as the expected number of acts: one click counts 1 when the button is
        // live and 0 when it is blocked.
        EXPECT_EQ(g_acts - before, c.enabled);
        // The accepted confirm of the first case closed the dialog, so it is opened again for the
        // next one.
        Ui.dialog = DLG_BATCH_TRANSFER;
    }
    g_reason = nullptr;
    // Title: FONT_TITLE at the margin; the name in FONT_MONO_LARGE, 8 after the title and 5 lower.
    frame();
    tk_rect r;
    ASSERT_TRUE(card_of(&r));
    const tk_log_entry *title = find_text("Transfer all");
    const tk_log_entry *name = find_text("much-wow");
    ASSERT_TRUE(title && name);
    EXPECT_FLOAT_EQ(title->r.x, r.x + 18);
    EXPECT_FLOAT_EQ(title->r.y, r.y + 18);
    EXPECT_EQ(title->slot, FONT_TITLE);
    // Compared with a tolerance because the position includes a measured text width.
    EXPECT_NEAR(name->r.x, r.x + 18 + dk_w(FONT_TITLE, "Transfer all") + 8, 0.01);
    EXPECT_FLOAT_EQ(name->r.y, r.y + 23);
    EXPECT_EQ(name->col, COL_ACCENT);
    // Cancel closes and refreshes the pending badges.
    auto b = buttons();
    click(b[0].r.x + 5, b[0].r.y + 5);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(FF.refresh_calls, 2);  // the confirm above closed once
}

// The pair shares its width less a gap of 8, here 308 - 8 = 300, in the proportion 1 to ratio. At
// 1.4 the cancel button gets 300 / 2.4 = 125 and the confirm 175, starting at 100 + 125 + 8 = 233.
TEST_F(Dialogs, PairWidthsByRatio) {
    for (float ratio : {1.0f, 1.2f, 1.4f, 1.6f}) {
        tk_log_clear(ctx());
        tk_frame_begin(ctx(), 560, 704, 1.0f, 1.0f / 60);
        tk_panel_begin(ctx());
        dk_frame_begin();
        EXPECT_EQ(dlg_pair_gated(ctx(), "cancel", "ok", 0, nullptr, 100, 200, 308, ratio), 0);
        tk_panel_end(ctx());
        tk_render(ctx(), 0, 0);
        auto b = buttons();
        ASSERT_EQ(b.size(), 2u);
        const float usable = 300, cw = usable / (ratio + 1);
        EXPECT_FLOAT_EQ(b[0].r.w, cw) << ratio;
        EXPECT_FLOAT_EQ(b[1].r.x, 100 + cw + 8) << ratio;
        EXPECT_FLOAT_EQ(b[1].r.w, usable - cw) << ratio;
        EXPECT_NEAR(b[1].r.w / b[0].r.w, ratio, 1e-4);
        EXPECT_FLOAT_EQ(b[0].r.h, 38);
        EXPECT_FLOAT_EQ(b[1].r.h, 38);
        EXPECT_EQ(b[0].variant, 4);
    }
}

TEST_F(Dialogs, WhyPayGateAndShortage) {
    M.balance = 1000;
    // A balance equal to the cost is enough; null means the payment may go ahead.
    EXPECT_EQ(why_pay(1000), nullptr);
    EXPECT_EQ(FF.gate_calls, 1);
    // 1 koinu short shows as a shortage of 0 at four decimals.
    const char *r = why_pay(1001);
    ASSERT_NE(r, nullptr);
    // The result is the shared buffer itself, not a copy, so its text lasts only until that buffer
    // is written again.
    EXPECT_EQ(r, why_buf);
    char amt[48], want[96];
    fmt_amount4_sp(amt, sizeof amt, 1);
    snprintf(want, sizeof want, ui_str(STR_DLG_INSUFFICIENT), amt);
    EXPECT_STREQ(r, want);
    EXPECT_EQ(std::string(amt), "0 Ꝟ");
    // The gate's text wins.
    FF.gate = "wallet key not loaded";
    EXPECT_STREQ(why_pay(1), "wallet key not loaded");
    // Demo mode never asks the gate.
    M.demo = 1;
    FF.gate_calls = 0;
    // FF.gate still holds its text from above, so null here shows that demo mode skips the gate.
    // The balance check stays: 5000 is more than the 1000 available.
    EXPECT_EQ(why_pay(500), nullptr);
    EXPECT_NE(why_pay(5000), nullptr);
    EXPECT_EQ(FF.gate_calls, 0);
}

TEST_F(Dialogs, RentDepositAndDaysLeft) {
    M.rate28 = 1000000;
    M.rate_year = 13035714;
    struct {
        int64_t d, want;
    } rent[] = {{0, 0}, {1, 35715}, {28, 1000000}, {30, 1071429}, {365, 13035715}};
    // Live rent comes from the 28-day rate and rounds up: 1 day is 1000000 / 28 = 35714.3, charged
    // as 35715, while 28 days divide evenly.
    for (auto &c : rent) EXPECT_EQ(ui_rent(c.d), c.want) << c.d;
    M.demo = 1;
    // Demo rent comes from the yearly rate and rounds down: 1 day is 13035714 / 365 = 35714.3,
    // given as 35714.
    EXPECT_EQ(ui_rent(365), 13035714);
    EXPECT_EQ(ui_rent(30), 30 * 13035714LL / 365);
    EXPECT_EQ(ui_rent(1), 35714);
    struct {
        int64_t price, dep;
    } dep[] = {{0, 2}, {100, 2}, {199, 2}, {200, 2}, {400, 4}, {200000000, 2000000}, {200000199, 2000000}};
    // The values fit twice price / 200, with the division rounded down and a minimum of 2. So 400
    // gives 4, 199 falls to the minimum, and 200000199 still gives 2000000 because the last 199 do
    // not fill another step.
    for (auto &c : dep) EXPECT_EQ(ui_deposit(c.price), c.dep) << c.price;
    M.now = 1700000000;
    // Only whole days count, so one second short of three days is 2. A time already past gives 0,
    // not a negative number.
    EXPECT_EQ(ui_days_left(M.now + 86400 * 3 - 1), 2);
    EXPECT_EQ(ui_days_left(M.now + 86400 * 3), 3);
    EXPECT_EQ(ui_days_left(M.now - 86400 * 5), 0);
    EXPECT_EQ(ui_days_left(M.now - 1), 0);
}

TEST_F(Dialogs, FeeTotalRows) {
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), 560, 704, 1.0f, 1.0f / 60);
    tk_panel_begin(ctx());
    dk_frame_begin();
    float y = 100;
    // The total is drawn as passed in, without the fee being added to it. y moves on by 51, from
    // 100 to 151, for whatever is drawn below.
    fee_total(ctx(), &y, 100000, 123456789, COL_ACCENT, 20, 320);
    tk_panel_end(ctx());
    tk_render(ctx(), 0, 0);
    EXPECT_FLOAT_EQ(y, 151);
    char fee[48], total[48];
    fmt_amount_sp(fee, sizeof fee, 100000);
    fmt_amount4_sp(total, sizeof total, 123456789);
    const tk_log_entry *k = find_text(ui_str(STR_DLG_FEE));
    const tk_log_entry *v = find_text(std::string("+") + fee);
    const tk_log_entry *t = find_text(ui_str(STR_DLG_TOTAL));
    const tk_log_entry *a = find_text(total);
    ASSERT_TRUE(k && v && t && a);
    EXPECT_EQ(k->col, COL_DIM);
    EXPECT_EQ(v->col, COL_TEXT);
    EXPECT_FLOAT_EQ(k->r.y, 100);
    EXPECT_FLOAT_EQ(t->r.y, 127);
    EXPECT_EQ(t->slot, FONT_MONO);
    EXPECT_EQ(a->slot, FONT_MONO_MEDIUM);
    EXPECT_FLOAT_EQ(a->r.y, 126);
    EXPECT_EQ(a->col, COL_ACCENT);
    // The amount is right-aligned to 320; its logged rectangle ends 2 beyond that edge.
    EXPECT_NEAR(a->r.x + a->r.w - 2, 320, 0.01);
}

// Follows one refusal through its life: the request is made, the dialog stays with the confirm
// blocked, cancel clears the refusal, and a reopened dialog can be confirmed.
TEST_F(Dialogs, ARefusedConfirmKeepsTheDialogOpenWithTheReason) {
    ui_dialog_set(DLG_BATCH_TRANSFER, test_dialog);
    g_reason = nullptr;
    g_acts = 0;
    g_entry_result = 0;
    Ui.dialog = DLG_BATCH_TRANSFER;
    frame();
    frame();
    auto b = buttons();
    ASSERT_EQ(b.size(), 2u);
    // Captures only around the click, so the comparison below sees exactly what the refused
    // confirm printed.
    testing::internal::CaptureStderr();
    click(b[1].r.x + 10, b[1].r.y + 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_acts, 1);
    EXPECT_EQ(Ui.dialog, DLG_BATCH_TRANSFER);
    // No refresh, because the badges are refreshed on closing and the dialog is still open.
    EXPECT_EQ(FF.refresh_calls, 0);
    EXPECT_EQ(err, "dialog: the op queue refused ops_transfer_sel\n");
    EXPECT_TRUE(dlg_refused());
    frame();
    // The reason is the string table's entry, not a text of its own.
    ASSERT_STREQ(ui_str(STR_OPS_REFUSED), "the op queue refused this request");
    const tk_log_entry *t = find_text(ui_str(STR_OPS_REFUSED));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->col, COL_WARN);
    tk_rect r;
    ASSERT_TRUE(card_of(&r));
    // The refusal takes the same line as any other reason, hence 150 + 16.
    EXPECT_FLOAT_EQ(r.h, 166);
    b = buttons();
    // The confirm is blocked while the refusal stands, so another click cannot repeat the request.
    EXPECT_EQ(b[1].enabled, 0);
    // A reason of the dialog's own comes first.
    g_reason = "that's this wallet's own address";
    frame();
    EXPECT_EQ(find_text("the op queue refused this request"), nullptr);
    EXPECT_NE(find_text(g_reason), nullptr);
    g_reason = nullptr;
    // Cancel closes as always and forgets the refusal.
    frame();
    b = buttons();
    click(b[0].r.x + 5, b[0].r.y + 5);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_EQ(FF.refresh_calls, 1);
    EXPECT_FALSE(dlg_refused());
    ui_open_batch_transfer();
    frame();
    frame();
    EXPECT_EQ(find_text("the op queue refused this request"), nullptr);
    // Accepted: closes and refreshes.
    g_entry_result = 1;
    b = buttons();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].enabled, 1);
    click(b[1].r.x + 10, b[1].r.y + 10);
    EXPECT_EQ(Ui.dialog, 0);
    // One refresh from the cancel and one from this accepted confirm; the refused one added none.
    EXPECT_EQ(FF.refresh_calls, 2);
}

TEST_F(Dialogs, OpenersPresetTheirInputs) {
    M.now = 1700000000;
    M.mtp = M.now;  // the renew headroom counts from the tip's median time
    M.name_count = 2;
    M.names[1].lease_expiry = M.now + 12 * 86400;
    ui_open_renew(1);
    EXPECT_EQ(Ui.dialog, DLG_RENEW);
    EXPECT_EQ(Ui.name_row, 1);
    // The lease still has 12 days to run, so the preset fills it up to a year: 365 - 12 = 353.
    EXPECT_EQ(Ui.renew_days, 353);
    ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "40.0");
    ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "addr");
    ui_open_sell(0);
    EXPECT_EQ(Ui.dialog, DLG_SELL);
    // The price typed earlier is dropped on opening, so an old amount cannot slip into a new sale.
    EXPECT_EQ(Ui.price_n, 0);
    EXPECT_EQ(Ui.sell_window, 30);
    EXPECT_EQ(Ui.address_n, 4);  // the sell dialog keeps the payee
    ui_open_transfer(1);
    // Unlike sell, transfer empties the address, so the destination has to be entered anew.
    EXPECT_EQ(Ui.address_n, 0);
    ui_open_claim("much-wow", 365);
    EXPECT_STREQ(Ui.claim_name, "much-wow");
    EXPECT_EQ(Ui.claim_name_n, 8);
    EXPECT_EQ(Ui.claim_days, 365);
    ui_open_dnsrec_add(3);
    EXPECT_EQ(Ui.dialog, DLG_DNSREC);
    EXPECT_STREQ(Ui.rec_ttl, "3600");
    EXPECT_EQ(Ui.rec_ttl_n, 4);
    // Adding starts with the short list of types, while the edit below passes 1 as its last
    // argument and gets all of them.
    EXPECT_EQ(Ui.rec_all_types, 0);
    ui_open_dnsrec_edit(3, 2, "api", "300", "104.21.9.51", "api", 1);
    EXPECT_EQ(Ui.rec_editing, 1);
    EXPECT_EQ(Ui.rec_all_types, 1);
    EXPECT_STREQ(Ui.rec_value, "104.21.9.51");
    // The edited record's host is kept apart from the input fields, so it is still known after the
    // user changes them.
    EXPECT_STREQ(Ui.rec_edit_host, "api");
    ui_open_consent(1);
    EXPECT_EQ(Ui.dialog, DLG_CONSENT);
    EXPECT_EQ(Ui.consent_variant, 1);
    ui_text_set(Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, "abandon abandon");
    Ui.restored = 1;
    ui_open_restore();
    EXPECT_EQ(Ui.phrase_n, 0);
    // The first byte is checked as well as the length, because code reading the buffer as a C
    // string would otherwise still see the old phrase.
    EXPECT_EQ(Ui.phrase[0], 0);
    EXPECT_EQ(Ui.restored, 0);
    // Texts are cut at the capacity on a character boundary.
    ui_text_set(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain,
                "ééééééééééééééééééééééééééééééééééééééééééééééééé");
    // é takes two bytes in UTF-8, so 46 bytes are 23 whole characters; a 47th byte would split the
    // next one.
    EXPECT_EQ(Ui.subdomain_n, 46);
}

// Covers the checks that dialogs share. As with other reasons, null allows the action, a text
// explains the block, and an empty string blocks silently. The second argument of why_name_row is
// 1 for renew, which is laxer: it passes a movement-locked name and a pending sell, but not a
// pending transfer.
TEST_F(Dialogs, SharedChecks) {
    M.name_count = 3;
    M.names[0].state = 0;
    M.names[1].state = 1;
    M.names[2].pending = PEND_SELL;
    EXPECT_EQ(why_name_row(0, 0), nullptr);
    EXPECT_STREQ(why_name_row(1, 0), ui_str(STR_DLG_MOVEMENT_LOCKED));
    EXPECT_EQ(why_name_row(1, 1), nullptr);
    EXPECT_STREQ(why_name_row(2, 0), ui_str(STR_DLG_ALREADY_QUEUED));
    EXPECT_EQ(why_name_row(2, 1), nullptr);  // renew tolerates a pending sell or offer
    M.names[2].pending = PEND_TRANSFER;
    EXPECT_STREQ(why_name_row(2, 1), ui_str(STR_DLG_ALREADY_QUEUED));
    // Row 3 equals name_count and so is just past the end; like -1 it blocks without a text.
    EXPECT_STREQ(why_name_row(3, 0), "");
    EXPECT_STREQ(why_name_row(-1, 0), "");

    // reset zeroed rate28, which in live mode means the rate is not known yet. Demo mode accepts
    // the same zero.
    EXPECT_STREQ(why_rate(), ui_str(STR_DLG_RATE_UNKNOWN));
    M.rate28 = 1;
    EXPECT_EQ(why_rate(), nullptr);
    M.rate28 = 0;
    M.demo = 1;
    EXPECT_EQ(why_rate(), nullptr);

}
