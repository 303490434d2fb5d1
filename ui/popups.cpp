// The popups: the balance popup from the balance chip, the selection menu from the My Names
// selection bar and the status popup from the status bar. Drawn over the window after the
// status bar, closed by a click outside the card or by Escape.
#include <algorithm>
#include <cstdio>

#include "model/chain_status.h"
#include "model/model.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

constexpr tk_col POP_FILL = tk_rgb(29, 31, 24);
constexpr tk_col POP_BORDER = tk_rgb(70, 74, 56);

// Edges count as inside on all four sides, so a release exactly on the card's border does not
// close the popup.
int inside(tk_rect r, float x, float y) { return x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h; }

int menu_row(tk_ctx *ctx, const char *label, tk_rect row) {
    const int hot = dk_hot(ctx, row);
    if (hot) {
        dk_fill(ctx, COL_CONTROL, row, 7);
        tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    }
    dk_text(ctx, FONT_HEADING, COL_BRIGHT, label, row.x + 12, row.y + (row.h - theme_lineh(FONT_HEADING)) / 2);
    return dk_click(ctx, row);
}

tk_rect balance_popup(tk_ctx *ctx, float W, float H) {
    // The heights are the sum of the steps below and must change with them: outside demo mode the
    // network block adds 9 + 3 * 18 = 63 and the Peers row 33, so 227 + 96 = 323.
    const float cw = 258, ch = M.demo ? 227 : 323;
    const tk_rect c = popup_place(Ui.popup_anchor, cw, ch, W, H);
    dk_card(ctx, POP_FILL, POP_BORDER, c, 10);
    const float x0 = c.x + 14, x1 = c.x + c.w - 14, top = c.y + 12;
    const float h0 = c.x + 8, h1 = c.x + c.w - 8;
    char buf[96], val[64];

    dk_text_sp(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_POP_BALANCE), x0, top, 1);
    // What the wallet holds, net of what it sent; what queued ops will spend is said apart.
    if (M.unsent > 0) {
        char amt[48];
        fmt_amount_p(amt, sizeof amt, M.unsent);
        snprintf(buf, sizeof buf, ui_str(STR_POP_UNSENT), amt);
        dk_text_r(ctx, FONT_CAPTION, COL_ACCENT, buf, x1, top);
    }
    // unsent is added back to the balance: with a balance of 90 and 10 unsent the figure reads
    // 100, and the caption at the right names the 10.
    fmt_amount_p(buf, sizeof buf, M.balance + M.unsent);
    dk_text(ctx, FONT_FIGURE, COL_BRIGHT, buf, x0, top + 14);
    if (M.address[0])
        fmt_addr_short(buf, sizeof buf, M.address);
    else
        snprintf(buf, sizeof buf, "%s", ui_str(STR_POP_NO_WALLET));
    dk_text(ctx, FONT_SMALL, COL_DIM, buf, x0, top + 44);

    float y = top + 74;
    dk_hline(ctx, COL_BORDER, h0, h1, y - 10);
    // Two buttons with a gap of 8 between margins of 14: (258 - 36) / 2 = 111, and 14 + 111 + 8 +
    // 111 + 14 = 258.
    const float bw = (cw - 36) / 2;
    if (dk_btn_col(ctx, FONT_BODY, ui_str(STR_POP_RECEIVE), 4, COL_BRIGHT, {x0, y, bw, 32})) {
        Ui.view = VIEW_RECEIVE;
        Ui.popup = POPUP_NONE;
    }
    if (dk_btn_col(ctx, FONT_BODY, ui_str(STR_POP_SEND), 4, COL_BRIGHT, {x0 + bw + 8, y, bw, 32})) {
        Ui.view = VIEW_SEND;
        Ui.popup = POPUP_NONE;
    }

    y += 52;
    dk_hline(ctx, COL_BORDER, h0, h1, y - 5);
    y += 6;
    // y is captured by reference and each call moves it 18 down, so the order of the calls is the
    // order of the rows.
    auto kv = [&](const char *key, const char *value, tk_col vc) {
        dk_text(ctx, FONT_SMALL, COL_DIM, key, x0, y);
        dk_text_r(ctx, FONT_SMALL, vc, value, x1, y);
        y += 18;
    };
    chain_view cv;
    chain_view_of(&cv);
    snprintf(val, sizeof val, "%s", cv.word);
    const tk_col sc = ui_chain_col(cv.tone);
    kv(ui_str(STR_POP_SYNC), val, sc);
    // A buffer of its own, as snprintf must not read an argument from val while it writes val.
    char rate[48];
    fmt_amount(rate, sizeof rate, M.rate_year);
    snprintf(val, sizeof val, ui_str(STR_POP_RENT_PER_YEAR), rate);
    kv(ui_str(STR_POP_RENT_RATE), val, COL_TEXT);

    if (!M.demo) {
        ui_net_status net{};
        ui_net_read(&net);
        dk_hline(ctx, COL_BORDER, h0, h1, y + 2);
        y += 9;
        if (net.mesh_running)
            snprintf(val, sizeof val, ui_str(STR_POP_PEERS_CONNECTED), net.mesh_peers);
        else
            snprintf(val, sizeof val, "%s", ui_str(STR_POP_STARTING));
        // Olive takes a running mesh with at least one peer; a mesh running with 0 peers shows its
        // count but stays dim.
        kv(ui_str(STR_POP_MESH_PEERS), val, net.mesh_running && net.mesh_peers >= 1 ? COL_OLIVE : COL_DIM);
        if (net.resolver_running)
            snprintf(val, sizeof val, ui_str(STR_POP_RESOLVER_UP), net.dns_port);
        else
            snprintf(val, sizeof val, "%s", ui_str(STR_POP_NOT_RESPONDING));
        kv(ui_str(STR_POP_RESOLVER), val, net.resolver_running ? COL_OLIVE : COL_WARN);
        if (net.gateway_running)
            snprintf(val, sizeof val, ui_str(STR_POP_RESOLVER_UP), net.gateway_port);
        else
            snprintf(val, sizeof val, "%s", ui_str(STR_POP_DOWN));
        kv(ui_str(STR_POP_PROXY), val, net.gateway_running ? COL_OLIVE : COL_WARN);
    }

    // y is now 18 below the last row's top.
    dk_hline(ctx, COL_BORDER, h0, h1, y + 4);
    // In demo mode the Settings row ends 221 below the card's top, which leaves 6 in the height of
    // 227; otherwise it ends at 317 of 323.
    float ry = y + 9;
    if (!M.demo) {
        if (menu_row(ctx, ui_str(STR_PEERS_TITLE), {c.x + 6, ry, cw - 12, 32})) {
            Ui.view = VIEW_PEERS;
            Ui.popup = POPUP_NONE;
        }
        ry += 33;
    }
    if (menu_row(ctx, ui_str(STR_POP_SETTINGS), {c.x + 6, ry, cw - 12, 32})) {
        Ui.view = VIEW_SETTINGS;
        Ui.popup = POPUP_NONE;
    }
    return c;
}

// One row of the selection menu; returns 1 on a click of an active row.
int sel_row(tk_ctx *ctx, const char *label, int count, tk_col col, tk_rect card, float row_y) {
    // With nothing to act on, the label is drawn dim at the same x as in an active row (4 + 12 =
    // 16), and neither hover nor click is looked at.
    if (count <= 0) {
        dk_text(ctx, FONT_BODY, COL_DIM, label, card.x + 16, row_y + 9);
        return 0;
    }
    const tk_rect row = {card.x + 4, row_y, card.w - 8, 36};
    if (dk_hot(ctx, row)) {
        dk_fill(ctx, COL_CONTROL, row, 7);
        tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    }
    dk_text(ctx, FONT_BODY, col, label, row.x + 12, row.y + (row.h - theme_lineh(FONT_BODY)) / 2);
    return dk_click(ctx, row);
}

tk_rect selection_menu(tk_ctx *ctx, float W, float H) {
    const tk_rect c = popup_place(Ui.popup_anchor, 156, 78, W, H);
    dk_card(ctx, POP_FILL, POP_BORDER, c, 10);
    // The count leaves out selected rows whose state or pending is not 0, so both menu rows can be
    // inactive while names are still selected.
    const int n = popup_sel_count();
    char label[48];
    snprintf(label, sizeof label, ui_str(STR_POP_TRANSFER_N), n);
    if (sel_row(ctx, label, n, COL_BRIGHT, c, c.y + 1)) {
        ui_open_batch_transfer();
        Ui.popup = POPUP_NONE;
    }
    dk_hline(ctx, COL_BORDER, c.x + 8, c.x + c.w - 8, c.y + 37);
    snprintf(label, sizeof label, ui_str(STR_POP_RELEASE_N), n);
    if (sel_row(ctx, label, n, COL_WARN, c, c.y + 38)) {
        ui_open_batch_release();
        Ui.popup = POPUP_NONE;
    }
    return c;
}

// The status popup, over the status bar: the chain's status with what happened and what to
// do, the last run's own line, and the bar's left message whole when it was cut.
tk_rect status_popup(tk_ctx *ctx, float W, float H) {
    chain_view cv;
    chain_view_of(&cv);
    char whole[512];
    const int has_msg = ui_status_left_whole(whole, sizeof whole);
    // Keeps 8 free on both sides of a narrow window, as popup_place does, and 14 of padding inside
    // the card: W 380 gives cw 364 and inner 336.
    const float cw = std::min(400.0f, W - 16), inner = cw - 28;
    const float lh = theme_lineh(FONT_SMALL);
    // Measured first (the wraps without a context), then drawn in the same steps.
    auto body = [&](tk_ctx *c, float x0, float y) {
        // Drawing is guarded by c, while the steps of y run in both passes. A step of y placed
        // under the guard would make the measured height differ from the drawn one.
        if (c) dk_text_sp(c, FONT_CAPTION, COL_DIM, ui_str(STR_POPUP_CHAIN), x0, y, 1);
        y += 16;
        const tk_col tc = ui_chain_col(cv.tone);
        if (c) {
            dk_dot(c, tc, x0 + 3, y + lh / 2, 6);
            dk_text(c, FONT_SMALL, tc, cv.word, x0 + 12, y);
        }
        y += lh + 6;
        if (cv.advice[0]) y = dk_wrap(c, FONT_SMALL, COL_TEXT, cv.advice, x0, y, inner, 1.3f) + 4;
        if (cv.line[0]) y = dk_wrap(c, FONT_SMALL, COL_DIM, cv.line, x0, y, inner, 1.3f) + 4;
        if (has_msg) {
            if (c) dk_hline(c, COL_BORDER, x0 - 6, x0 + inner + 6, y + 2);
            y += 10;
            if (c) dk_text_sp(c, FONT_CAPTION, COL_DIM, ui_str(STR_POPUP_WALLET), x0, y, 1);
            y += 16;
            y = dk_wrap(c, FONT_SMALL, COL_BRIGHT, whole, x0, y, inner, 1.3f);
        }
        return y;
    };
    // Measured from y 0, the returned y is the height of the content; 24 is the padding of 12
    // above and 12 below.
    const float ch = body(nullptr, 0, 0) + 24;
    const tk_rect c = popup_place(Ui.popup_anchor, cw, ch, W, H);
    dk_card(ctx, POP_FILL, POP_BORDER, c, 10);
    body(ctx, c.x + 14, c.y + 12);
    return c;
}

}  // namespace

// Lines the card's right edge up with the anchor's and puts the card 6 below the anchor, or 6
// above it when it would pass H - 8. With H 700, an anchor at y 660 of height 24 and a card 78
// high, 690 + 78 passes 692, so y becomes 660 - 78 - 6 = 576.
tk_rect popup_place(tk_rect a, float cw, float ch, float W, float H) {
    float x = std::max(8.0f, a.x + a.w - cw);
    if (x + cw > W - 8) x = W - 8 - cw;
    float y = a.y + a.h + 6;
    if (y + ch > H - 8) y = a.y - ch - 6;
    // Applied last, so a card too tall for the room above is pushed down to 44 and may cover its
    // anchor.
    y = std::max(44.0f, y);
    return {x, y, cw, ch};
}

int popup_sel_count() {
    int n = 0;
    // Bounds the index into M.names; a negative name_count leaves the loop unentered and gives 0.
    const int rows = std::min(M.name_count, MODEL_MAX_NAMES);
    for (int i = 0; i < rows; i++)
        if (ui_sel_get(i) && M.names[i].state == 0 && M.names[i].pending == 0) n++;
    return n;
}

void popups_draw(tk_ctx *ctx, tk_rect win) {
    tk_rect card;
    if (Ui.popup == POPUP_BALANCE)
        card = balance_popup(ctx, win.w, win.h);
    else if (Ui.popup == POPUP_SELECTION)
        card = selection_menu(ctx, win.w, win.h);
    else if (Ui.popup == POPUP_STATUS)
        card = status_popup(ctx, win.w, win.h);
    else
        return;
    if (Ui.popup == POPUP_NONE) return;  // a button closed it
    // While popup_opened is set, the closing tests are skipped once, so a mouse release or Escape
    // in the frame that first draws the popup cannot close it.
    if (Ui.popup_opened) {
        Ui.popup_opened = 0;
        return;
    }
    const tk_input *in = tk_in(ctx);
    if (in->left_released && !inside(card, in->mx, in->my)) Ui.popup = POPUP_NONE;
    // Escape closes it as a click outside does; a dialog open over it takes Escape itself.
    if (Ui.dialog == DLG_NONE && tk_key_pressed(ctx, WINKIT_KEY_ESCAPE)) Ui.popup = POPUP_NONE;
}
