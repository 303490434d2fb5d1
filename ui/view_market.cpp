// The Name Market screen: offers made to this wallet, then every open listing with its view
// from this wallet and the one action that applies. It queues nothing: every action opens a
// market dialog through the openers.
#include <cstdio>
#include <cstring>

#include "text/fmt.h"
#include "text/strings.h"
#include "ui/names_common.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

constexpr tk_col LIME = COL_OLIVE;
enum { V_RECLAIMING, V_YOURS_RESERVED, V_YOURS_OPEN, V_BLOCKED, V_MINE, V_OPEN };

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
        const char *label = (l.pending >= 1 && l.pending <= 6) ? names_op_label(l.pending)
                            : l.reserved_mine                  ? ui_str(127)
                            : l.own                            ? ui_str(129)
                                                               : ui_str(128);
        snprintf(out, size, ui_str(87), label);
        return;
    }
    const int64_t d = l.window_end - M.now;
    switch (v) {
    case V_RECLAIMING: snprintf(out, size, "%s", ui_str(130)); return;
    case V_YOURS_RESERVED: snprintf(out, size, "%s", ui_str(131)); return;
    case V_YOURS_OPEN:
        if (d > 0) {
            fmt_days_left(a, sizeof a, d);
            snprintf(out, size, ui_str(l.price < NAMES_TWO_COINS ? 133 : 134), a);
        } else {
            snprintf(out, size, "%s", ui_str(132));
        }
        return;
    case V_BLOCKED:
        fmt_days_left(a, sizeof a, l.reserve_expiry - M.now);
        snprintf(out, size, ui_str(135), a);
        return;
    case V_MINE:
        fmt_days_left(a, sizeof a, l.reserve_expiry - M.now);
        snprintf(out, size, ui_str(136), a);
        return;
    default:
        if (d <= 0) {
            snprintf(out, size, "%s", ui_str(137));
        } else if (l.price < NAMES_TWO_COINS) {
            snprintf(out, size, "%s", ui_str(138));
        } else if (d >= 86400 && d < 259200 && d % 86400 >= 3600) {
            snprintf(out, size, ui_str(139), (long long)(d / 86400), (long long)(d % 86400 / 3600));
        } else {
            fmt_days_left(a, sizeof a, d);
            snprintf(out, size, ui_str(123), a);
        }
        return;
    }
}

float offers(tk_ctx *ctx, float x, float y, float w) {
    if (M.offer_count <= 0) return y;
    const float sx = x + 18 + dk_text_sp(ctx, 12, LIME, ui_str(119), x + 18, y + 12, 1.5f);
    char t[160], a[48];
    snprintf(t, sizeof t, "%d", M.offer_count);
    dk_text(ctx, 12, COL_DIM, t, sx + 8, y + 12);
    float cy = y + 34;
    const int n = M.offer_count < MODEL_MAX_OFFERS ? M.offer_count : MODEL_MAX_OFFERS;
    for (int i = 0; i < n; i++) {
        const ModelOffer &o = M.offers[i];
        const tk_rect card = {x + 12, cy, w - 24, 52};
        dk_card(ctx, COL_CARD, LIME, card, 8);
        dk_text(ctx, 8, COL_BRIGHT, o.name, card.x + 14, cy + 8);
        dk_text(ctx, 8, COL_ACCENT, ".vexo", card.x + 14 + dk_w(8, o.name), cy + 8);
        if (o.pending == 0) {
            fmt_amount_sp(a, sizeof a, o.price);
            snprintf(t, sizeof t, ui_str(121), a);
        } else {
            snprintf(t, sizeof t, "%s", ui_str(120));
        }
        dk_text(ctx, 11, COL_DIM, t, card.x + 14, cy + 30);
        fmt_amount(a, sizeof a, o.price);
        snprintf(t, sizeof t, ui_str(122), a);
        const float bw = dk_w(10, t) + 26;
        const tk_rect b = {card.x + card.w - 10 - bw, cy + 12, bw, 28};
        if (o.pending != 0)
            ui_btn_disabled(ctx, 10, t, b);
        else if (dk_btn(ctx, 10, t, 1, b))
            ui_open_payoffer(i);
        fmt_days_left(a, sizeof a, o.expiry - M.now);
        snprintf(t, sizeof t, ui_str(123), a);
        dk_text_r(ctx, 11, COL_ACCENT, t, b.x - 10, cy + 19);
        cy += 60;
    }
    dk_hline(ctx, COL_BORDER, x, x + w, cy + 4);
    return cy + 10;
}

void listing_row(tk_ctx *ctx, int i, float x, float w, float top) {
    const ModelListing &l = M.listings[i];
    const int v = listing_view(l);
    const int blocked = v == V_BLOCKED;
    dk_text(ctx, 8, blocked ? COL_TEXT : COL_BRIGHT, l.name, x + 18, top + 8);
    dk_text(ctx, 8, blocked ? COL_DIM : COL_ACCENT, ".vexo", x + 18 + dk_w(8, l.name), top + 8);
    char t[160], a[48];
    listing_status(l, v, t, sizeof t);
    dk_text(ctx, 11, COL_DIM, t, x + 18, top + 28);

    const float right = x + w - 22;  // clear of the scroll bar
    const float by = top + 11;
    float left_of_action = right;
    tk_col price_col = COL_BRIGHT;
    const int can_bid = M.now < l.window_end && l.pending == 0 && l.price >= NAMES_TWO_COINS;
    switch (v) {
    case V_RECLAIMING:
    case V_MINE: {
        const tk_rect b = {right - 66, by, 66, 28};
        if (l.pending == 0) {
            if (dk_btn(ctx, 10, ui_str(140), 1, b)) ui_open_settle(i);
        } else {
            ui_btn_disabled(ctx, 10, ui_str(140), b);
        }
        left_of_action = b.x;
        break;
    }
    case V_YOURS_RESERVED:
    case V_BLOCKED: {
        const char *bt = ui_str(v == V_BLOCKED ? 94 : 141);
        left_of_action = right - dk_badge_w(bt);
        dk_badge(ctx, 2, bt, left_of_action, top + 17);
        price_col = COL_TEXT;
        break;
    }
    default: {
        const int own = v == V_YOURS_OPEN;
        const float bw = own ? 74 : 56;
        const tk_rect b = {right - bw, by, bw, 28};
        const char *bt = ui_str(own ? 129 : 142);
        if (can_bid) {
            if (dk_btn_col(ctx, 10, bt, 4, own ? COL_ACCENT : COL_BRIGHT, b)) ui_open_reserve(i);
        } else {
            ui_btn_disabled(ctx, 10, bt, b);
            price_col = COL_DIM;
        }
        left_of_action = b.x;
        break;
    }
    }
    fmt_amount(a, sizeof a, l.price);
    snprintf(t, sizeof t, "%s Ꝟ", a);
    dk_text_r(ctx, 9, price_col, t, left_of_action - 12, top + 16);
    if (blocked) {
        const tk_rect row = {x, top, w, 50};
        if (dk_hot(ctx, row)) tk_set_cursor(ctx, LAYER_CURSOR_POINTING_HAND);
        if (dk_click(ctx, row)) ui_open_blocked(i);
    }
    dk_hline(ctx, COL_HAIRLINE, x + 12, x + w - 12, top + 49);
}

}  // namespace

void view_market(tk_ctx *ctx, tk_rect a) {
    const float x = a.x, w = a.w;
    float y = offers(ctx, x, a.y, w);
    dk_text_sp(ctx, 12, COL_TEXT, ui_str(124), x + 18, y + 10, 1.5f);
    dk_text_r(ctx, 12, COL_DIM, ui_str(125), x + w - 18, y + 10);
    const tk_rect sc = {x + 12, y + 26, w - 24, 32};
    dk_field(ctx, COL_CONTROL, COL_EDGE, sc, 8);
    dk_text(ctx, 11, COL_DIM, "⌕", sc.x + 10, sc.y + (32 - theme_lineh(11)) / 2);
    ui_edit(ctx, Ui.market_search, &Ui.market_search_n, (int)sizeof Ui.market_search, ui_str(126), 11,
            {sc.x + 24, sc.y + 3, sc.w - 30, 26}, 1);
    Ui.market_search[Ui.market_search_n < (int)sizeof Ui.market_search ? Ui.market_search_n : 63] = 0;

    const tk_rect area = {x, sc.y + 42, w, a.y + a.h - (sc.y + 42)};
    dk_scroll_begin(ctx, &Ui.market_sc, area);
    const float top0 = area.y - Ui.market_sc.offset;
    float cy = top0;
    int shown = 0;
    const int n = M.listing_count < MODEL_MAX_LISTINGS ? M.listing_count : MODEL_MAX_LISTINGS;
    for (int i = 0; i < n; i++) {
        if (Ui.market_search[0] && !strstr(M.listings[i].name, Ui.market_search)) continue;
        shown++;
        if (cy + 50 >= area.y && cy <= area.y + area.h) listing_row(ctx, i, x, w, cy);
        cy += 50;
    }
    if (!shown) {
        const int e = Ui.market_search[0] ? 143 : (M.synced || M.demo) ? 145 : 144;
        dk_text_c(ctx, 3, COL_DIM, ui_str((uint32_t)e), {x, area.y + 24, w, theme_lineh(3)});
        cy = area.y + 24 + theme_lineh(3);
    }
    dk_scroll_end(ctx, &Ui.market_sc, 0, area, cy - top0 + 4);
}
