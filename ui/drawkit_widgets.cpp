// Draw kit: the button family, badges, the modal scrim and vertical scroll areas.
#include <algorithm>
#include <cstring>

#include "ui/drawkit.h"
#include "ui/theme.h"

namespace {

// Half-open test: the left and top edges belong to r, the right and bottom ones do not, so
// adjoining rectangles never both claim a point. Neither the input lock nor the clip counts here.
int inside(tk_rect r, float x, float y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

}  // namespace

// Scales the three low bytes one by one and keeps the top byte. With factor 1.07 a channel of 250
// gives 267 after truncation and is stored as 255.
tk_col dk_fill_scale(tk_col c, float factor) {
    auto ch = [&](int shift) {
        int v = (int)((float)((c >> shift) & 255) * factor);
        // The clamp comes before the shift, or a channel above 255 would spill into its neighbour.
        return (tk_col)std::min(255, std::max(0, v)) << shift;
    };
    return ch(0) | ch(8) | ch(16) | (c & 0xff000000u);
}

float dk_btn_radius(float h) { return h >= 40 ? 10.0f : h >= 30 ? 8.0f : 6.0f; }

void dk_btn_draw(tk_ctx *ctx, int slot, const char *text, int variant, tk_col text_col, tk_rect r, int state) {
    // Must precede the lookup in fills, which has entries for 0 to 2 only.
    if (variant < 0 || variant > 5) variant = 3;
    const float rad = dk_btn_radius(r.h);
    // A text colour counts as given when its top byte is not zero; the 0 that dk_btn passes
    // therefore selects the variant's own colour.
    const int given = text_col >= 0x1000000u;
    tk_col tc;
    if (variant <= 2) {
        static const tk_col fills[3] = {COL_ACCENT, COL_OLIVE, COL_WARN};
        tk_col f = fills[variant];
        if (state == DK_BTN_HOVER) f = dk_fill_scale(f, 1.07f);
        if (state == DK_BTN_PRESSED) f = dk_fill_scale(f, 0.92f);
        dk_fill(ctx, f, r, rad);
        tc = COL_BG;
    } else if (variant == 3) {
        if (state != DK_BTN_IDLE) dk_fill(ctx, COL_CONTROL, r, rad);
        dk_line_rect(ctx, state == DK_BTN_PRESSED ? COL_ACCENT : COL_BORDER, r, rad);
        tc = COL_TEXT;
    } else if (variant == 4) {
        dk_fill(ctx, state == DK_BTN_IDLE ? COL_CONTROL : COL_CONTROL_HOVER, r, rad);
        dk_line_rect(ctx, state == DK_BTN_PRESSED ? COL_ACCENT : COL_BORDER, r, rad);
        tc = COL_BRIGHT;
    } else {
        // Here a given colour holds only while idle, and hover or press switches to COL_TEXT; the
        // other variants keep it in every state. The text starts at r.x instead of being centred.
        tc = state == DK_BTN_IDLE ? (given ? text_col : COL_DIM) : COL_TEXT;
        dk_text(ctx, slot, tc, text, r.x, r.y + (r.h - theme_lineh(slot)) / 2);
        return;
    }
    dk_text_c(ctx, slot, given ? text_col : tc, text, r);
}

int dk_btn_col(tk_ctx *ctx, int slot, const char *text, int variant, tk_col text_col, tk_rect r) {
    int hot = dk_hot(ctx, r);
    int state = DK_BTN_IDLE;
    if (hot) {
        // Looks at the held button, not at where the press began, so dragging onto the button with
        // the mouse down shows it pressed too.
        state = tk_in(ctx)->left_down ? DK_BTN_PRESSED : DK_BTN_HOVER;
        tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    }
    tk_log_button(ctx, text, variant, 1, r);
    dk_btn_draw(ctx, slot, text, variant, text_col, r, state);
    return dk_click(ctx, r);
}

int dk_btn(tk_ctx *ctx, int slot, const char *text, int variant, tk_rect r) {
    return dk_btn_col(ctx, slot, text, variant, 0, r);
}

// Leaves 8 units on either side of the text, matching the x + 8 in dk_badge.
float dk_badge_w(const char *text) { return dk_w_sp(FONT_BADGE, text, 1) + 16; }

float dk_badge(tk_ctx *ctx, int kind, const char *text, float x, float y) {
    float w = dk_badge_w(text);
    tk_rect r = {x, y, w, 15};
    tk_col fg;
    if (kind == 0 || kind == 1) {
        dk_fill(ctx, kind == 0 ? COL_OLIVE : COL_ACCENT, r, 4);
        fg = COL_BG;
    } else {
        fg = kind == 2 ? COL_ACCENT : COL_OLIVE;
        dk_line_rect(ctx, fg, r, 4);
    }
    tk_log_badge(ctx, text, kind, r);
    dk_text_sp(ctx, FONT_BADGE, fg, text, x + 8, y + (15 - theme_lineh(FONT_BADGE)) / 2, 1);
    return w;
}

int dk_scrim(tk_ctx *ctx, tk_rect r) {
    dk_fill(ctx, tk_rgba(15, 14, 12, 150), r, 0);
    const tk_input *in = tk_in(ctx);
    // Reports the release, not the press, using inside instead of dk_hot, which would answer 0
    // under the lock.
    return in->left_released && inside(r, in->mx, in->my);
}

void dk_scroll_begin(tk_ctx *ctx, dk_scroll *st, tk_rect r) {
    (void)st;
    dk_clip_push(ctx, r);
}

// Runs after the content is drawn, when its height is known. Wheel, stick and drag settle
// st->offset in that order, then the thumb is drawn. Needs the dk_scroll_begin of the same area
// before it.
void dk_scroll_end(tk_ctx *ctx, dk_scroll *st, int stick, tk_rect r, float content_h) {
    // Popped first, so the hit test and the thumb below see the enclosing clip.
    dk_clip_pop(ctx);
    const float H = r.h, K = content_h;
    st->content_h = K;
    const float largest = std::max(0.0f, K - H);
    tk_input *in = tk_in(ctx);
    if (!D.lock && in->wheel_y != 0 && dk_hot(ctx, r)) {
        st->offset += -42.0f * in->wheel_y;
        // Within 2 units of the end counts as stuck; scrolling further up lets go.
        if (stick) st->stuck = st->offset >= largest - 2;
        in->wheel_y = 0;  // consumed: an enclosing area does not scroll too
    }
    // A stuck area follows its end as content grows; otherwise the clamp pulls the offset back
    // when content has shrunk.
    if (stick && st->stuck)
        st->offset = largest;
    else
        st->offset = std::clamp(st->offset, 0.0f, largest);
    // Everything fits: this return also keeps the divisions by largest below from dividing by
    // zero.
    if (largest <= 0) {
        st->dragging = 0;
        return;
    }
    // The thumb's share of the track equals the visible share of the content, but at least 24
    // units. With H 210 and K 420, len is 100 and track 100, so offset 105 of 210 puts top 50
    // below the track's start.
    const float len = std::max(24.0f, H / K * (H - 10));
    const float track = H - 10 - len;
    float top = st->offset / largest * track + r.y + 5;
    const tk_rect grab = {r.x + r.w - 10, r.y, 10, H};
    if (!D.lock && in->left_down) {
        if (!st->dragging && inside(grab, in->mx, in->my)) {
            st->dragging = 1;
            // Remembers where the thumb was held, so it does not jump to the mouse when the drag
            // starts.
            st->grab = in->my - top;
        }
        if (st->dragging) {
            // The inverse of the formula for top: with track 100 and largest 210, moving the mouse
            // 10 units scrolls 21.
            st->offset = track > 0 ? (in->my - st->grab - (r.y + 5)) / track * largest : 0;
            if (stick) st->stuck = st->offset >= largest - 2;
            st->offset = std::clamp(st->offset, 0.0f, largest);
            // Recomputed from the clamped offset, so the thumb stops at the track's ends.
            top = st->offset / largest * track + r.y + 5;
        }
    } else {
        st->dragging = 0;
    }
    // The held thumb keeps the darker dim: it is no text, and the lighter text colour would
    // outshine the list it scrolls.
    dk_fill(ctx, st->dragging ? tk_rgb(81, 87, 66) : COL_BORDER, {r.x + r.w - 8, top, 4, len}, 2);
}
