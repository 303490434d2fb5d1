// The market dialogs: claim a free name, reserve (bid on) or reclaim a listing, settle a
// reserve, the notice that another wallet holds the reserve, and paying an offer made to
// this wallet. The listing and offer dialogs find their row by name every frame: the model
// re-sorts listings by price on every tip, and a row index would then name another listing.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "indexer/chaindb_read.h"
#include "statemachine/sm.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/names_common.h"
#include "ui/names_io.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"

namespace {

constexpr int64_t DAY = 86400;

// With no context and an origin of 0, the bottom edge that dk_wrap returns equals the height of
// the wrapped text. The dialogs need that height before dlg_begin, so the later drawing call must
// use the same text, font slot and line factor as the measurement.
float wrap_h(int slot, const char *text, float w, float factor) {
    return dk_wrap(nullptr, slot, COL_TEXT, text, 0, 0, w, factor);
}

// Returns null when the balance covers need, an exact match included. Otherwise the missing part
// is written to why_buf: a need of 120 against a balance of 100 reports 20. The buffer is shared,
// so the returned text holds until the next message is written there.
const char *short_by(int64_t need) {
    if (need <= M.balance) return nullptr;
    char a[48];
    fmt_amount4_sp(a, sizeof a, need - M.balance);
    snprintf(why_buf, sizeof why_buf, ui_str(STR_DLG_INSUFFICIENT), a);
    return why_buf;
}

// The op gate outside demo mode, then the balance against need.
const char *gate_then_balance(int64_t need) {
    // Demo mode skips ui_op_gate but still goes through the balance test, so a shortfall can be
    // reported there too. Outside demo mode a reason from the gate wins over one from the balance.
    if (!M.demo) {
        if (const char *g = ui_op_gate()) return g;
    }
    return short_by(need);
}

int listing_row() {
    const int i = ui_dlg_listing_row(Ui.listing_row);
    if (i < 0) {
        dlg_close();
        return -1;
    }
    Ui.listing_row = i;
    return i;
}

void amount_row(tk_ctx *ctx, str_id entry, int64_t v, tk_col kc, tk_col vc, float x0, float x1, float y,
                const char *fmt = "%s") {
    // fmt must hold exactly one %s, which receives the formatted amount. t is 16 bytes longer than
    // a, which leaves room for a short prefix such as the "+" used on fee rows.
    char a[48], t[64];
    fmt_amount_sp(a, sizeof a, v);
    snprintf(t, sizeof t, fmt, a);
    ui_kv_row(ctx, ui_str(entry), t, kc, vc, x0, x1, y);
}

}  // namespace

// ---- 9: claim a name -----------------------------------------------------------------------

void d_claim(tk_ctx *ctx, tk_rect win) {
    static char why_act[96];
    // strlen and sm_name_valid below read the buffer as a string, so the terminator has to be in
    // place first. A count of 5 puts it at index 5; a negative count, or one past the buffer, puts
    // it at index 63.
    Ui.claim_name[Ui.claim_name_n >= 0 && Ui.claim_name_n < (int)sizeof Ui.claim_name ? Ui.claim_name_n : 63] = 0;
    const char *name = Ui.claim_name;
    const size_t len = strlen(name);
    const int valid = len > 0 && sm_name_valid(name, len);
    int taken = 0;
    idx_name_row row;
    // The lookup is made just for a name that passed the validity test, and the answer 1 is the
    // one that counts as taken.
    if (valid) taken = NIO.name_row(name, &row) == 1;
    const int64_t rent = ui_rent(Ui.claim_days);
    const int64_t fee = NIO.fee();
    // A claim is priced with two fees: rent 500 and fee 10 give 520. The same total feeds the
    // balance check and the total row, so the two agree.
    const int64_t total = rent + 2 * fee;
    const char *why = nullptr;
    // Comes before the name checks, since nothing entered in the dialog can change it. The test is
    // skipped while activation or tip is 0. With activation 1000 and tip 990 the message receives
    // 1000 and the 10 that remain.
    if (!M.demo && M.activation != 0 && M.tip != 0 && M.tip < M.activation) {
        char h[32];
        fmt_thousands(h, sizeof h, M.activation);
        snprintf(why_act, sizeof why_act, ui_str(STR_DLG_NOT_ACTIVE_YET), h, (long long)(M.activation - M.tip));
        why = why_act;
    } else if (len == 0)
        why = "";
    else if (!valid)
        why = ui_str(STR_CLAIM_NAME_RULES);
    else if (taken)
        why = ui_str(STR_CLAIM_TAKEN);
    else if (why_rate())
        why = why_rate();
    else
        why = gate_then_balance(total);

    const char *note = ui_str(STR_CLAIM_NOTE);
    // Measured at a width of 308 because f.inner_w does not exist until dlg_begin returns. The
    // drawing call below wraps at f.inner_w, so the two widths must agree for the note to fit the
    // height reserved for it.
    const float nh = wrap_h(FONT_NOTE, note, 308, 1.35f);
    // The height is fixed before a single row is drawn, so these constants mirror the y steps
    // below. A row added or made taller there needs the same amount added to 274.
    dlg_frame f = dlg_begin(ctx, win, DLG_CLAIM, 274 + nh + 12 + 38 + 18, why);
    dlg_title(ctx, &f, ui_str(STR_CLAIM_TITLE), nullptr);
    float y = f.y + 14;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_CLAIM_NAME), f.x0, y);
    y += 22;
    const tk_rect nb = {f.x0, y, f.inner_w, 38};
    dk_field(ctx, DLG_BOX, len > 0 && !valid ? COL_WARN : COL_EDGE, nb, 8);
    const tk_rect ed = {nb.x + 6, nb.y + 6, nb.w - 60, 26};
    ui_edit(ctx, Ui.claim_name, &Ui.claim_name_n, (int)sizeof Ui.claim_name, ui_str(STR_CLAIM_NAME_HINT),
            FONT_MONO_LARGE, ed, 1);
    // ui_edit may have changed both the text and its count, so the terminator is set again before
    // the width measurement and the claim call read the buffer.
    Ui.claim_name[Ui.claim_name_n >= 0 && Ui.claim_name_n < (int)sizeof Ui.claim_name ? Ui.claim_name_n : 63] = 0;
    // Places the suffix right behind the typed text, or behind the hint while the field is empty.
    // The min stops it near the right end of the field: with ed.w at 200, a text 300 wide counts
    // as 190.
    const float sx =
        ed.x + 5 +
        std::min(dk_w(FONT_MONO_LARGE, Ui.claim_name_n ? Ui.claim_name : ui_str(STR_CLAIM_NAME_HINT)), ed.w - 10);
    dk_text(ctx, FONT_MONO_LARGE, COL_DIM, ".vexo", sx, nb.y + (38 - theme_lineh(FONT_MONO_LARGE)) / 2);
    if (valid && !taken)
        dk_text_r(ctx, FONT_SMALL, COL_OLIVE, "✓", nb.x + nb.w - 10, nb.y + (38 - theme_lineh(FONT_SMALL)) / 2);
    y += 50;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_CLAIM_LEASE_FOR), f.x0, y);
    y += 22;
    // The stepper reports 1 for up, 2 for down and 3 for the max pill. rent and total were worked
    // out before this point, so a press shows in the amounts from the next frame on.
    const int st = names_stepper(ctx, f.x0, y, f.inner_w, 38, nullptr, Ui.claim_days, 1);
    // Clamping before the addition makes 365 the ceiling: 340 is first cut to 335 and then becomes
    // 365.
    if (st == 1) Ui.claim_days = std::min(Ui.claim_days, 335) + 30;
    // The same trick gives a floor of 1: 20 is first raised to 31 and then becomes 1, while 365
    // simply drops to 335.
    if (st == 2) Ui.claim_days = std::max(Ui.claim_days, 31) - 30;
    if (st == 3) Ui.claim_days = 365;
    y += 52;
    char a[48];
    fmt_amount4_sp(a, sizeof a, rent);
    ui_kv_row(ctx, ui_str(STR_CLAIM_LEASE_BURN), a, COL_TEXT, COL_ACCENT, f.x0, f.x1, y);
    y += 18;
    amount_row(ctx, STR_CLAIM_FEES, 2 * fee, COL_DIM, COL_TEXT, f.x0, f.x1, y, "+%s");
    y += 18;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y + 2);
    y += 9;
    dk_text(ctx, FONT_MONO, COL_BRIGHT, ui_str(STR_DLG_TOTAL), f.x0, y);
    fmt_amount4_sp(a, sizeof a, total);
    dk_text_r(ctx, FONT_MONO_MEDIUM, COL_ACCENT, a, f.x1, y - 1);
    y += 28;
    dk_wrap(ctx, FONT_NOTE, COL_DIM, note, f.x0, y, f.inner_w, 1.35f);
    // The whole dialog is drawn by now. A footer result other than 2 ends the frame here with
    // nothing submitted.
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    const int ok = NIO.claim(name, rent, Ui.claim_days);
    if (ok >= 0) dlg_done(ok, "ops_claim");  // below 0: nothing done, nothing refused, the dialog stays
}

// ---- 10: reserve or reclaim ----------------------------------------------------------------

void d_reserve(tk_ctx *ctx, tk_rect win) {
    const int i = listing_row();
    if (i < 0) return;
    const ModelListing &l = M.listings[i];
    // own switches wording and colours between buying and reclaiming. The conditions tested, the
    // amounts and the NIO.reserve call are the same for both.
    const int own = l.own;
    const int64_t fee = NIO.fee();
    const int64_t deposit = ui_deposit(l.price), remainder = ui_remainder(l.price);
    // The balance has to cover the full price and both fees up front, although deposit and
    // remainder appear as separate rows. Price 1000 and fee 5 need 1010, so a balance that covers
    // just the deposit is not enough.
    const int64_t total = l.price + 2 * fee;
    const char *why = nullptr;
    // The first match wins, so conditions that more money cannot cure are reported before the
    // payment check. A window that ends exactly at M.now already counts as closed.
    if (l.reserved_other)
        why = ui_str(STR_BID_ALREADY_RESERVED);
    else if (l.window_end <= M.now)
        why = ui_str(STR_BID_WINDOW_CLOSED);
    else if (l.pending != 0)
        why = ui_str(STR_DLG_ALREADY_QUEUED);
    else if (!names_executable(l.price))
        why = ui_str(own ? STR_BID_OWN_SUB_DUST : STR_BID_SUB_DUST);
    else
        why = why_pay(total);

    dlg_frame f = dlg_begin(ctx, win, DLG_RESERVE, 280, why);
    dlg_title(ctx, &f, ui_str(own ? STR_RECLAIM_TITLE : STR_BUY_TITLE), l.name);
    float y = f.y + 12;
    amount_row(ctx, STR_DLG_LIST_PRICE, l.price, COL_TEXT, COL_BRIGHT, f.x0, f.x1, y);
    y += 18;
    amount_row(ctx, own ? STR_BID_DEPOSIT_BURNS : STR_BID_DEPOSIT, deposit, COL_TEXT, COL_ACCENT, f.x0, f.x1, y);
    y += 18;
    amount_row(ctx, own ? STR_BID_REMAINDER_AUTO : STR_BID_REMAINDER, remainder, COL_TEXT, own ? COL_OLIVE : COL_BRIGHT,
               f.x0, f.x1, y);
    y += 18;
    amount_row(ctx, STR_BID_TWO_FEES, 2 * fee, COL_DIM, COL_TEXT, f.x0, f.x1, y, "+%s");
    y += 18;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y + 2);
    y += 9;
    dk_text(ctx, FONT_MONO, COL_BRIGHT, ui_str(STR_DLG_TOTAL), f.x0, y);
    char a[48];
    fmt_amount4_sp(a, sizeof a, total);
    dk_text_r(ctx, FONT_MONO_MEDIUM, COL_ACCENT, a, f.x1, y - 1);
    y += 30;
    const tk_col nc = own ? COL_ACCENT : COL_WARN;
    const tk_rect note = {f.x0, y, f.inner_w, 36};
    dk_card(ctx, DLG_BOX, nc, note, 8);
    dk_text(ctx, FONT_NOTE, nc, ui_str(own ? STR_BID_OWN_NOTE : STR_BID_NOTE), note.x + 10,
            note.y + (36 - theme_lineh(FONT_NOTE)) / 2);
    if (dlg_footer(ctx, &f, ui_str(own ? STR_BID_RECLAIM : STR_BID_PLACE)) != 2) return;
    dlg_done(NIO.reserve(l.name), "ops_reserve");
}

// ---- 11: settle ----------------------------------------------------------------------------

void d_settle(tk_ctx *ctx, tk_rect win) {
    const int i = listing_row();
    if (i < 0) return;
    const ModelListing &l = M.listings[i];
    const int own = l.own;
    const int64_t fee = NIO.fee();
    const int64_t deposit = ui_deposit(l.price), remainder = ui_remainder(l.price);
    const char *why = nullptr;
    // A reserve that expires exactly at M.now is already too late. The dust test looks at the
    // remainder and not at the list price, because the remainder is the part this step pays.
    if (l.reserve_expiry <= M.now)
        why = ui_str(STR_SETTLE_EXPIRED);
    else if (l.pending != 0)
        why = ui_str(STR_DLG_ALREADY_QUEUED);
    else if (remainder < DUST_FLOOR)
        why = ui_str(STR_SETTLE_REMAINDER_DUST);
    else
        why = gate_then_balance(fee + remainder);

    dlg_frame f = dlg_begin(ctx, win, DLG_SETTLE, 268, why);
    // dlg_title moves f.y below the title, so the starting y is kept for the badge that sits on
    // the title line.
    const float ty = f.y;
    dlg_title(ctx, &f, ui_str(own ? STR_RECLAIM_TITLE : STR_BUY_TITLE), l.name);
    // Rebuilds the title layout to find where the name ends: title width, gap of 8, name width,
    // gap of 8. If dlg_title changes its spacing or fonts, this sum must change with it.
    const float bx = f.x0 + dk_w(FONT_TITLE, ui_str(own ? STR_RECLAIM_TITLE : STR_BUY_TITLE)) + 8 +
                     dk_w(FONT_MONO_LARGE, l.name) + 8;
    dk_badge(ctx, 2, ui_str(STR_SETTLE_BADGE_RESERVED), bx, ty + 9);
    float y = f.y + 8;
    char a[48], t[64];
    // Clamped so that a reserve past its expiry shows a zero countdown and not a negative one.
    fmt_hms(a, sizeof a, std::max<int64_t>(0, l.reserve_expiry - M.now));
    dk_text(ctx, FONT_TIMER, COL_ACCENT, a, f.x0, y);
    dk_text(ctx, FONT_NOTE, COL_TEXT, ui_str(own ? STR_SETTLE_TO_FINISH_RECLAIM : STR_DLG_TO_COMPLETE_PURCHASE),
            f.x0 + dk_w(FONT_TIMER, a) + 8, y + (theme_lineh(FONT_TIMER) - theme_lineh(FONT_NOTE)) / 2);
    y += theme_lineh(FONT_TIMER) + 10;
    amount_row(ctx, STR_DLG_LIST_PRICE, l.price, COL_TEXT, COL_BRIGHT, f.x0, f.x1, y);
    y += 18;
    fmt_amount_sp(a, sizeof a, deposit);
    snprintf(t, sizeof t, "%s ✓", a);
    ui_kv_row(ctx, ui_str(STR_SETTLE_PAID_BID), t, COL_TEXT, COL_TEXT, f.x0, f.x1, y);
    y += 18;
    amount_row(ctx, own ? STR_SETTLE_REMAINDER_SELF : STR_SETTLE_REMAINING, remainder, COL_TEXT,
               own ? COL_OLIVE : COL_BRIGHT, f.x0, f.x1, y);
    y += 24;
    // For an own listing the total shows the fee alone, while the check above still asks for the
    // remainder as well. With remainder 980 and fee 5, both cases need a balance of 985, but the
    // total reads 5 for a reclaim and 985 for a purchase.
    fee_total(ctx, &y, fee, own ? fee : fee + remainder, COL_ACCENT, f.x0, f.x1);
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    dlg_done(NIO.settle(l.name), "ops_settle");
}

// ---- 12: blocked ---------------------------------------------------------------------------

void d_blocked(tk_ctx *ctx, tk_rect win) {
    const int i = listing_row();
    if (i < 0) return;
    const ModelListing &l = M.listings[i];
    char left[32], t1[160], t2[160];
    fmt_days_left(left, sizeof left, l.reserve_expiry - M.now);
    snprintf(t1, sizeof t1, ui_str(STR_BLOCKED_BY_OTHER), left);
    snprintf(t2, sizeof t2, ui_str(STR_BLOCKED_WATCH_NOTE), left);
    // Both texts contain the time left, so they must be formatted before they are measured. The
    // second wraps at 286 because it sits in a box with an inset of 11 on either side: 308 - 22.
    const float h1 = wrap_h(FONT_BODY, t1, 308, 1.35f), h2 = wrap_h(FONT_BODY, t2, 286, 1.5f);
    dlg_frame f = dlg_begin(ctx, win, DLG_BLOCKED, 56 + h1 + 10 + h2 + 20 + 12 + 38 + 18, nullptr);
    // Drawn by hand to get the warning colour, and before dlg_title, while f.y still marks the
    // title line. The name is drawn after that call, which is why its y steps back up by one title
    // line.
    dk_text(ctx, FONT_TITLE, COL_WARN, ui_str(STR_BLOCKED_TITLE), f.x0, f.y);
    dlg_title(ctx, &f, "", nullptr);
    dk_text(ctx, FONT_MONO_LARGE, COL_WARN, l.name, f.x0 + dk_w(FONT_TITLE, ui_str(STR_BLOCKED_TITLE)) + 8,
            f.y - theme_lineh(FONT_TITLE) + 5);
    float y = f.y + 6;
    y = dk_wrap(ctx, FONT_BODY, COL_TEXT, t1, f.x0, y, f.inner_w, 1.35f) + 10;
    const tk_rect box = {f.x0, y, f.inner_w, h2 + 20};
    dk_card(ctx, DLG_BOX, COL_BORDER, box, 8);
    dk_wrap(ctx, FONT_BODY, COL_DIM, t2, box.x + 11, box.y + 10, 286, 1.5f);
    tk_rect rc, rk;
    dlg_pair_rects(f.x0, dlg_footer_y(&f), f.inner_w, 1.4f, &rc, &rk);
    const int c = dk_btn_col(ctx, FONT_BODY, ui_str(STR_CANCEL), 4, COL_TEXT, rc);
    const int k = dk_btn(ctx, FONT_BODY, ui_str(STR_BLOCKED_WATCH), 4, rk);
    // Neither button submits an operation; both just close the dialog.
    if (c || k) dlg_close();
}

// ---- 13: pay an offer ----------------------------------------------------------------------

void d_payoffer(tk_ctx *ctx, tk_rect win) {
    // Follows the pattern of listing_row, but on the offers: find the row again, close if it is
    // gone, and store the row for the next frame.
    const int i = ui_dlg_offer_row(Ui.offer_row);
    if (i < 0) {
        dlg_close();
        return;
    }
    Ui.offer_row = i;
    const ModelOffer &o = M.offers[i];
    const int64_t fee = NIO.fee();
    const char *why = nullptr;
    // Tests run from closed window to queued operation to price, and money comes last. The price
    // is judged by sm_offer_executable here, where d_reserve asks names_executable.
    if (o.expiry <= M.now)
        why = ui_str(STR_PAY_WINDOW_CLOSED);
    else if (o.pending != 0)
        why = ui_str(STR_DLG_ALREADY_QUEUED);
    else if (!sm_offer_executable(o.price))
        why = ui_str(STR_PAY_OFFER_DUST);
    else
        why = gate_then_balance(o.price + fee);
    const char *text = ui_str(STR_PAY_NOTE);
    const float th = wrap_h(FONT_BODY, text, 308, 1.35f);
    dlg_frame f = dlg_begin(ctx, win, DLG_PAYOFFER, 228 + th, why);
    const float ty = f.y;
    dlg_title(ctx, &f, ui_str(STR_BUY_TITLE), o.name);
    dk_badge(ctx, 3, ui_str(STR_PAY_BADGE_OFFERED),
             f.x0 + dk_w(FONT_TITLE, ui_str(STR_BUY_TITLE)) + 8 + dk_w(FONT_MONO_LARGE, o.name) + 8, ty + 9);
    float y = f.y + 6;
    y = dk_wrap(ctx, FONT_BODY, COL_TEXT, text, f.x0, y, f.inner_w, 1.35f) + 6;
    char a[48];
    // The countdown reaches zero in the same frame in which the expiry test above sets the
    // window-closed reason, because that test includes equality.
    fmt_hms(a, sizeof a, std::max<int64_t>(0, o.expiry - M.now));
    dk_text(ctx, FONT_FIGURE, COL_ACCENT, a, f.x0, y);
    dk_text(ctx, FONT_NOTE, COL_TEXT, ui_str(STR_DLG_TO_COMPLETE_PURCHASE), f.x0 + dk_w(FONT_FIGURE, a) + 8,
            y + (theme_lineh(FONT_FIGURE) - theme_lineh(FONT_NOTE)) / 2);
    y += theme_lineh(FONT_FIGURE) + 6;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y);
    y += 8;
    amount_row(ctx, STR_DLG_PRICE, o.price, COL_TEXT, COL_BRIGHT, f.x0, f.x1, y);
    y += 20;
    fee_total(ctx, &y, fee, o.price + fee, COL_ACCENT, f.x0, f.x1);
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    dlg_done(NIO.payoffer(o.name), "ops_payoffer");
}
