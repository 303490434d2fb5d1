// The Name Market screen: offers made to this wallet, then every open listing with its view
// from this wallet and the one action that applies. It queues nothing: every action opens a
// market dialog through the openers.
#include <cstdio>
#include <cstring>

#include "model/chain_status.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/names_common.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

// Draws the offers made to this wallet at the top and, below them, a searchable scrolling list of
// the listings. For each listing, listing_view boils the ownership and reservation flags down to
// one case, and that case picks the status text, the button or badge, and the dialog a click
// opens. A queued operation overrides the status text and disables the button. Dialogs are opened
// by row index into the model's tables, so a row and its index belong to the same frame.
constexpr tk_col LIME = COL_OLIVE;
enum { V_RECLAIMING, V_YOURS_RESERVED, V_YOURS_OPEN, V_BLOCKED, V_MINE, V_OPEN };

// The order decides. Ownership is tested first, so a listing of our own that we have reserved
// ourselves is being reclaimed, while the same reservation on a foreign listing gives V_MINE.
int listing_view(const ModelListing &l) {
    if (l.own && l.reserved_mine) return V_RECLAIMING;
    if (l.own && l.reserved_other) return V_YOURS_RESERVED;
    if (l.own) return V_YOURS_OPEN;
    if (l.reserved_other) return V_BLOCKED;
    if (l.reserved_mine) return V_MINE;
    return V_OPEN;
}

void listing_status(const ModelListing &l, int v, char *out, size_t size) {
    char a[48];
    if (l.pending != 0) {
        // Codes 1 to 6 have labels of their own. For other codes the action is inferred from the
        // flags: holding the reservation means settling, owning the listing means reclaiming, and
        // otherwise it is a reservation.
        const char *label = (l.pending >= 1 && l.pending <= 6) ? names_op_label(l.pending)
                            : l.reserved_mine                  ? ui_str(STR_MARKET_SETTLE)
                            : l.own                            ? ui_str(STR_MARKET_RECLAIM)
                                                               : ui_str(STR_MARKET_RESERVE);
        snprintf(out, size, ui_str(STR_NAMES_OP_QUEUED), label);
        return;
    }
    // Seconds until the listing's window ends, zero or less once it has closed. The cases reserved
    // by someone count down to reserve_expiry instead.
    const int64_t d = l.window_end - M.now;
    switch (v) {
    case V_RECLAIMING: snprintf(out, size, "%s", ui_str(STR_MARKET_RECLAIMING)); return;
    case V_YOURS_RESERVED: snprintf(out, size, "%s", ui_str(STR_MARKET_OWN_RESERVED)); return;
    case V_YOURS_OPEN:
        if (d > 0) {
            fmt_days_left(a, sizeof a, d);
            // Both texts take the time left, so the one argument serves whichever the price
            // selects.
            snprintf(out, size, ui_str(names_executable(l.price) ? STR_MARKET_OWN_LEFT : STR_MARKET_OWN_SUB_DUST), a);
        } else {
            snprintf(out, size, "%s", ui_str(STR_MARKET_OWN_CLOSED));
        }
        return;
    case V_BLOCKED:
        fmt_days_left(a, sizeof a, l.reserve_expiry - M.now);
        snprintf(out, size, ui_str(STR_MARKET_RESERVED_OTHER), a);
        return;
    case V_MINE:
        fmt_days_left(a, sizeof a, l.reserve_expiry - M.now);
        snprintf(out, size, ui_str(STR_MARKET_RESERVED_YOU), a);
        return;
    default:
        // A closed window is reported before a price that cannot be executed, so an old listing
        // with a tiny price reads as closed.
        if (d <= 0) {
            snprintf(out, size, "%s", ui_str(STR_MARKET_WINDOW_CLOSED));
        } else if (!names_executable(l.price)) {
            // Hours are added only from one day up to three, and only when at least a full hour is
            // over: 93600 s is 1 day and 2 hours. At 88200 s the remainder is 1800, so the general
            // wording is used.
            snprintf(out, size, "%s", ui_str(STR_MARKET_UNEXECUTABLE));
        } else if (d >= 86400 && d < 259200 && d % 86400 >= 3600) {
            snprintf(out, size, ui_str(STR_MARKET_DAYS_HOURS_LEFT), (long long)(d / 86400),
                     (long long)(d % 86400 / 3600));
        } else {
            fmt_days_left(a, sizeof a, d);
            snprintf(out, size, ui_str(STR_MARKET_TIME_LEFT), a);
        }
        return;
    }
}

// Answers the y where the listings heading may start. Without offers that is the y passed in, so
// the section takes no space.
float offers(tk_ctx *ctx, float x, float y, float w) {
    if (M.offer_count <= 0) return y;
    const float sx =
        x + 18 + dk_text_sp(ctx, FONT_CAPTION, LIME, ui_str(STR_MARKET_OFFERS_TO_ME), x + 18, y + 12, 1.5f);
    char t[160], a[48];
    snprintf(t, sizeof t, "%d", M.offer_count);
    dk_text(ctx, FONT_CAPTION, COL_DIM, t, sx + 8, y + 12);
    float cy = y + 34;
    // The heading shows the full count, while the rows stop at the size of the array.
    const int n = M.offer_count < MODEL_MAX_OFFERS ? M.offer_count : MODEL_MAX_OFFERS;
    for (int i = 0; i < n; i++) {
        const ModelOffer &o = M.offers[i];
        const tk_rect card = {x + 12, cy, w - 24, 52};
        dk_card(ctx, COL_CARD, LIME, card, 8);
        dk_text(ctx, FONT_MONO_MEDIUM, COL_BRIGHT, o.name, card.x + 14, cy + 8);
        dk_text(ctx, FONT_MONO_MEDIUM, COL_ACCENT, ".vexo", card.x + 14 + dk_w(FONT_MONO_MEDIUM, o.name), cy + 8);
        if (o.pending == 0) {
            fmt_amount_sp(a, sizeof a, o.price);
            snprintf(t, sizeof t, ui_str(STR_MARKET_OFFER_SOLD_TO_YOU), a);
        } else {
            snprintf(t, sizeof t, "%s", ui_str(STR_MARKET_PAY_QUEUED));
        }
        dk_text(ctx, FONT_SMALL, COL_DIM, t, card.x + 14, cy + 30);
        fmt_amount(a, sizeof a, o.price);
        snprintf(t, sizeof t, ui_str(STR_MARKET_PAY), a);
        const float bw = dk_w(FONT_ROW, t) + 26;
        const tk_rect b = {card.x + card.w - 10 - bw, cy + 12, bw, 28};
        // A queued payment keeps its button in place but disabled, so the same offer cannot be
        // paid again from here.
        if (o.pending != 0)
            ui_btn_disabled(ctx, FONT_ROW, t, b);
        else if (dk_btn(ctx, FONT_ROW, t, 1, b))
            ui_open_payoffer(i);
        fmt_days_left(a, sizeof a, o.expiry - M.now);
        snprintf(t, sizeof t, ui_str(STR_MARKET_TIME_LEFT), a);
        dk_text_r(ctx, FONT_SMALL, COL_ACCENT, t, b.x - 10, cy + 19);
        cy += 60;
    }
    dk_hline(ctx, COL_BORDER, x, x + w, cy + 4);
    // Each offer takes 60 px, a 52 px card and its gap. Two offers therefore end at y + 34 + 120 +
    // 10 = y + 164.
    return cy + 10;
}

// Takes up 50 px, the same step view_market uses for placing and skipping rows; the two have to
// change together.
void listing_row(tk_ctx *ctx, int i, float x, float w, float top) {
    const ModelListing &l = M.listings[i];
    const int v = listing_view(l);
    const int blocked = v == V_BLOCKED;
    dk_text(ctx, FONT_MONO_MEDIUM, blocked ? COL_TEXT : COL_BRIGHT, l.name, x + 18, top + 8);
    dk_text(ctx, FONT_MONO_MEDIUM, blocked ? COL_DIM : COL_ACCENT, ".vexo", x + 18 + dk_w(FONT_MONO_MEDIUM, l.name),
            top + 8);
    char t[160], a[48];
    listing_status(l, v, t, sizeof t);
    dk_text(ctx, FONT_SMALL, COL_DIM, t, x + 18, top + 28);

    const float right = x + w - 22;  // clear of the scroll bar
    const float by = top + 11;
    // Each case below moves this to the left edge of its button or badge, and the price is then
    // set to end 12 px before it.
    float left_of_action = right;
    tk_col price_col = COL_BRIGHT;
    // Uses the same limits as listing_status: at now == window_end the window counts as closed.
    // Only open listings consult it; settling depends on the pending flag alone and stays possible
    // after the window has ended.
    const int can_bid = M.now < l.window_end && l.pending == 0 && names_executable(l.price);
    switch (v) {
    case V_RECLAIMING:
    case V_MINE: {
        const tk_rect b = {right - 66, by, 66, 28};
        if (l.pending == 0) {
            if (dk_btn(ctx, FONT_ROW, ui_str(STR_MARKET_SETTLE_BUTTON), 1, b)) ui_open_settle(i);
        } else {
            ui_btn_disabled(ctx, FONT_ROW, ui_str(STR_MARKET_SETTLE_BUTTON), b);
        }
        left_of_action = b.x;
        break;
    }
    case V_YOURS_RESERVED:
    case V_BLOCKED: {
        const char *bt = ui_str(v == V_BLOCKED ? STR_BADGE_RESERVED : STR_MARKET_YOURS);
        left_of_action = right - dk_badge_w(bt);
        dk_badge(ctx, 2, bt, left_of_action, top + 17);
        price_col = COL_TEXT;
        break;
    }
    // Covers foreign open listings and our own. Both buttons lead to the reserve dialog, because
    // reclaiming also starts with a reservation; once this wallet holds it, listing_view answers
    // V_RECLAIMING and the row offers to settle.
    default: {
        const int own = v == V_YOURS_OPEN;
        const float bw = own ? 74 : 56;
        const tk_rect b = {right - bw, by, bw, 28};
        const char *bt = ui_str(own ? STR_MARKET_RECLAIM : STR_MARKET_BID);
        if (can_bid) {
            if (dk_btn_col(ctx, FONT_ROW, bt, 4, own ? COL_ACCENT : COL_BRIGHT, b)) ui_open_reserve(i);
        } else {
            ui_btn_disabled(ctx, FONT_ROW, bt, b);
            price_col = COL_DIM;
        }
        left_of_action = b.x;
        break;
    }
    }
    fmt_amount(a, sizeof a, l.price);
    snprintf(t, sizeof t, "%s Ꝟ", a);
    dk_text_r(ctx, FONT_MONO, price_col, t, left_of_action - 12, top + 16);
    // A listing reserved by someone else has a badge and no button, so the whole row can take the
    // click without competing with one.
    if (blocked) {
        const tk_rect row = {x, top, w, 50};
        if (dk_hot(ctx, row)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        if (dk_click(ctx, row)) ui_open_blocked(i);
    }
    dk_hline(ctx, COL_HAIRLINE, x + 12, x + w - 12, top + 49);
}

}  // namespace

void view_market(tk_ctx *ctx, tk_rect a) {
    const float x = a.x, w = a.w;
    // The offers are drawn outside the scroll area, so they stay in view and leave less height for
    // the listings.
    float y = offers(ctx, x, a.y, w);
    dk_text_sp(ctx, FONT_CAPTION, COL_TEXT, ui_str(STR_MARKET_LISTINGS), x + 18, y + 10, 1.5f);
    dk_text_r(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_MARKET_SORT_PRICE), x + w - 18, y + 10);
    const tk_rect sc = {x + 12, y + 26, w - 24, 32};
    dk_field(ctx, COL_CONTROL, COL_EDGE, sc, 8);
    dk_text(ctx, FONT_SMALL, COL_DIM, "⌕", sc.x + 10, sc.y + (32 - theme_lineh(FONT_SMALL)) / 2);
    ui_edit(ctx, Ui.market_search, &Ui.market_search_n, (int)sizeof Ui.market_search, ui_str(STR_MARKET_SEARCH_HINT),
            FONT_SMALL, {sc.x + 24, sc.y + 3, sc.w - 30, 26}, 1);
    Ui.market_search[Ui.market_search_n < (int)sizeof Ui.market_search ? Ui.market_search_n : 63] = 0;

    const tk_rect area = {x, sc.y + 42, w, a.y + a.h - (sc.y + 42)};
    dk_scroll_begin(ctx, &Ui.market_sc, area);
    const float top0 = area.y - Ui.market_sc.offset;
    float cy = top0;
    int shown = 0;
    const int n = M.listing_count < MODEL_MAX_LISTINGS ? M.listing_count : MODEL_MAX_LISTINGS;
    for (int i = 0; i < n; i++) {
        // Only the name is searched, minding upper and lower case. Rows keep the order the model
        // holds them in.
        if (Ui.market_search[0] && !strstr(M.listings[i].name, Ui.market_search)) continue;
        shown++;
        // Rows outside the area are not drawn, but cy moves on for them, so the scroll height
        // covers every match.
        if (cy + 50 >= area.y && cy <= area.y + area.h) listing_row(ctx, i, x, w, cy);
        cy += 50;
    }
    if (!shown) {
        // The search text is looked at first: with one entered, an empty list reads as "no match"
        // even while the chain is still syncing. The lock and syncing notes are for an unfiltered
        // list that has not been synced.
        const str_id e = Ui.market_search[0]      ? STR_MARKET_NO_MATCH
                         : (M.synced || M.demo) ? STR_MARKET_NO_LISTINGS
                         : M.chain == CHAIN_DB_IN_USE ? STR_DB_IN_USE_TITLE
                                                : STR_MARKET_SYNCING;
        dk_text_c(ctx, FONT_BODY, COL_DIM, ui_str(e), {x, area.y + 24, w, theme_lineh(FONT_BODY)});
        cy = area.y + 24 + theme_lineh(FONT_BODY);
    }
    // The scroll offset is in both cy and top0 and cancels out: 10 rows give 504 px wherever the
    // list is scrolled.
    dk_scroll_end(ctx, &Ui.market_sc, 0, area, cy - top0 + 4);
}
