// Small widgets that several screens and dialogs share.
#include <cstdio>
#include <cstring>

#include "model/chain_status.h"
#include "model/model.h"
#include "text/fmt.h"
#include "ui/theme.h"
#include "ui/ui.h"

// Draws shared controls in immediate mode: a call paints its widget and, where it can be pressed,
// tests the click at once, so no widget objects outlive the frame. What must last sits in Ui: the
// view, the open popup and its anchor. The balance chip and the switch hand a click back to the
// caller, while the two headers act on it themselves by changing Ui.view and closing the popup.
// Both edit fields run through one helper.
void ui_popup_open(int id, tk_rect anchor) {
    Ui.popup = id;
    Ui.popup_anchor = anchor;
    Ui.popup_opened = 1;
}

// Grows leftwards from right_x, so a longer amount keeps the right edge in place. A click answers
// 1 with the anchor already set to the chip; opening the popup is left to the caller.
int ui_balance_chip(tk_ctx *ctx, float right_x, float cy) {
    char amt[48];
    if (M.chain == CHAIN_DB_IN_USE)
        snprintf(amt, sizeof amt, "\xE2\x80\x94");  // the wallet was never read: no amount, not 0
    else
        fmt_amount_p(amt, sizeof amt, M.balance + M.unsent);  // held: nothing unsent counted spent
    const int open = Ui.popup == POPUP_BALANCE;
    const char *caret = open ? "▴" : "▾";
    // Measured with the closed caret in either state, so the chip keeps its width when the popup
    // opens. The caret ends 10 px before the edge, which leaves 12 of the last 22 px as its gap to
    // the amount.
    const float w = dk_w(FONT_MONO, amt) + 21 + dk_w(FONT_SMALL, "▾") + 22;
    const tk_rect r = {right_x - w, cy - 14, w, 28};
    dk_card(ctx, tk_rgb(33, 35, 27), open ? COL_ACCENT : COL_BORDER, r, 8);
    chain_view cv;
    chain_view_of(&cv);
    const tk_col dot = cv.tone == CHAIN_TONE_QUIET ? COL_OLIVE : ui_chain_col(cv.tone);  // demo: olive
    dk_dot(ctx, dot, r.x + 14, cy, 7);
    dk_text(ctx, FONT_MONO, COL_BRIGHT, amt, r.x + 21, cy - theme_lineh(FONT_MONO) / 2);
    dk_text_r(ctx, FONT_SMALL, open ? COL_ACCENT : COL_DIM, caret, r.x + r.w - 10, cy - theme_lineh(FONT_SMALL) / 2);
    if (dk_hot(ctx, r)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    if (dk_click(ctx, r)) {
        Ui.popup_anchor = r;
        return 1;
    }
    return 0;
}

tk_col ui_chain_col(int tone) {
    switch (tone) {
        case CHAIN_TONE_GOOD: return COL_OLIVE;
        case CHAIN_TONE_BUSY: return COL_ACCENT;
        case CHAIN_TONE_FAULT: return COL_WARN;
        default: return COL_DIM;
    }
}

void ui_btn_disabled(tk_ctx *ctx, int slot, const char *text, tk_rect r) {
    tk_log_button(ctx, text, -1, 0, r);
    dk_card(ctx, tk_rgb(25, 26, 22), tk_rgb(35, 38, 29), r, dk_btn_radius(r.h));
    dk_text_c(ctx, slot, COL_DIM, text, r);
}

// Answers the click and leaves the state alone: the caller flips its own value, and the knob moves
// at the next draw.
int ui_toggle(tk_ctx *ctx, int on, tk_rect r) {
    dk_control(ctx, "switch", r, on ? 1 : 0);
    if (on) {
        dk_fill(ctx, COL_ACCENT, r, r.h / 2);
    } else {
        dk_fill(ctx, COL_CONTROL, r, r.h / 2);
        dk_line_rect(ctx, COL_EDGE, r, r.h / 2);
    }
    // The knob is inset by 3 px: in a 20 px high switch it is 14 px wide and, when on, starts 17
    // px before the right edge.
    const float side = r.h - 6;
    const float kx = on ? r.x + r.w - 3 - side : r.x + 3;
    dk_fill(ctx, on ? COL_BG : COL_TEXT, {kx, r.y + 3, side, side}, side / 2);
    if (dk_hot(ctx, r)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    return dk_click(ctx, r);
}

void ui_screen_header(tk_ctx *ctx, const char *title, float ox, float oy, float width) {
    const tk_rect hot = {ox + 8, oy + 6, 30, 34};
    const int hov = dk_hot(ctx, hot);
    if (hov) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    dk_text(ctx, FONT_MONO_LARGE, hov ? COL_TEXT : COL_DIM, "‹", ox + 16, oy + 12);
    if (dk_click(ctx, hot)) {
        Ui.view = Ui.last_tab;
        Ui.popup = POPUP_NONE;
    }
    dk_text(ctx, FONT_TITLE, COL_BRIGHT, title, ox + 40, oy + 9);
    dk_hline(ctx, COL_BORDER, ox, ox + width, oy + 45);
}

// Answers the y just below the header's line, r.y + 47, where the page goes on. A null subtitle or
// link is left out. The arrow leads to VIEW_NAMES, not to the last tab as in ui_screen_header.
float ui_name_header(tk_ctx *ctx, const char *name, const char *subtitle, const char *link, int link_view, tk_rect r) {
    const tk_rect back = {r.x + 8, r.y + 5, 30, 36};
    const int hov = dk_hot(ctx, back);
    if (hov) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    dk_text(ctx, FONT_MONO_LARGE, hov ? COL_TEXT : COL_DIM, "‹", r.x + 16, r.y + 13);
    if (dk_click(ctx, back)) {
        Ui.view = VIEW_NAMES;
        Ui.popup = POPUP_NONE;
    }
    float x = r.x + 40;
    dk_text(ctx, FONT_TITLE, COL_BRIGHT, name, x, r.y + 8);
    x += dk_w(FONT_TITLE, name);
    dk_text(ctx, FONT_MONO_LARGE, COL_ACCENT, ".vexo", x, r.y + 14);
    x += dk_w(FONT_MONO_LARGE, ".vexo") + 8;
    if (subtitle) {
        // At most 23 bytes of the subtitle, never half a character.
        int n = 0;
        while (subtitle[n] && n < 23) n++;
        // Byte n is the first one left out; while it is a UTF-8 continuation byte, the cut would
        // split a character. With a two-byte character in bytes 22 and 23, n goes from 23 to 22
        // and the character is dropped whole.
        if (subtitle[n])
            while (n > 0 && ((unsigned char)subtitle[n] & 0xC0) == 0x80) n--;
        char sub[40];
        snprintf(sub, sizeof sub, "· %.*s", n, subtitle);
        dk_text(ctx, FONT_BODY, COL_DIM, sub, x, r.y + 14);
    }
    if (link) {
        const float lw = dk_w(FONT_BODY, link);
        const float right = r.x + r.w - 16;
        const tk_rect hot = {right - lw - 8, r.y + 8, lw + 8, 30};
        const int lh = dk_hot(ctx, hot);
        if (lh) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        dk_text_r(ctx, FONT_BODY, lh ? COL_BRIGHT : COL_TEXT, link, right, r.y + 14);
        if (dk_click(ctx, hot)) {
            Ui.view = link_view;
            Ui.popup = POPUP_NONE;
        }
    }
    dk_hline(ctx, COL_HAIRLINE, r.x, r.x + r.w, r.y + 46);
    return r.y + 47;
}

namespace {

// Works on a copy of the count and writes it back on each call, so *count follows the typing and
// not just a commit. The answer is the toolkit's commit result.
int edit(tk_ctx *ctx, char *buf, int32_t *count, int cap, const char *placeholder, int slot, tk_rect r, int compact,
         int wrapped) {
    char id[32];
    // The buffer's address is the field's identity: the buffer has to stay in place between
    // frames, and two fields over one buffer would share an id.
    snprintf(id, sizeof id, "ed%p", (void *)buf);
    int n = *count;
    const tk_edit_style *st = compact ? &TK_EDIT_COMPACT : &TK_EDIT_NORMAL;
    const int committed = wrapped ? tk_edit_wrapped(ctx, id, buf, &n, cap, theme_uf(slot), r, st, D.lock)
                                  : tk_edit(ctx, id, buf, &n, cap, theme_uf(slot), r, st, D.lock);
    *count = n;
    tk_log_edit(ctx, buf, r);
    if (*count == 0 && placeholder) {
        const float py = wrapped ? r.y + st->pad_y : r.y + (r.h - theme_lineh(slot)) / 2;
        dk_text(ctx, slot, COL_DIM, placeholder, r.x + (compact ? 5 : 13), py);
    }
    return committed;
}

}  // namespace

int ui_edit(tk_ctx *ctx, char *buf, int32_t *count, int cap, const char *placeholder, int slot, tk_rect r,
            int compact) {
    return edit(ctx, buf, count, cap, placeholder, slot, r, compact, 0);
}

int ui_edit_wrapped(tk_ctx *ctx, char *buf, int32_t *count, int cap, const char *placeholder, int slot, tk_rect r,
                    int compact) {
    return edit(ctx, buf, count, cap, placeholder, slot, r, compact, 1);
}

void ui_kv_row(tk_ctx *ctx, const char *key, const char *value, tk_col key_col, tk_col value_col, float left_x,
               float right_x, float y) {
    dk_text(ctx, FONT_ROW, key_col, key, left_x, y);
    dk_text_r(ctx, FONT_ROW, value_col, value, right_x, y);
}
