// Draw kit: clip stack, input lock, hit tests, text by font slot and shapes.
#include "ui/drawkit.h"

#include <algorithm>
#include <cstring>

#include "ui/theme.h"

// Wraps the toolkit's drawing calls with a clip stack and an input lock, both held in D, and draws
// text by theme font slot. dk_frame_begin has to run at the start of a frame to clear that state.
// Hit tests then read it, so a control hidden by the current clip or covered by the lock gets
// neither hover nor click. Pushes and pops must balance, as the stack decides both what is drawn
// and what can be clicked.
dk_state D;

namespace {

// The clip in force when nothing is pushed, spanning -16384 to 16384 on both axes, so intersecting
// with it leaves ordinary rectangles unchanged.
const tk_rect UNBOUNDED = {-16384, -16384, 32768, 32768};

// Left and top edges count, right and bottom don't, so a pointer on the border of two touching
// rectangles hits only one.
int inside(tk_rect r, float x, float y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// The pointer must be within the current clip before any rectangle is tested; a null context or
// the lock rules out all input.
int pointer_usable(tk_ctx *ctx) {
    if (!ctx || D.lock) return 0;
    const tk_input *in = tk_in(ctx);
    return inside(dk_clip_top(), in->mx, in->my);
}

float measure(int slot, const char *s, size_t len) { return tk_text_width(theme_uf(slot), s, len); }

}  // namespace

// The cursor is reset here because controls only ever set it while hovered; without this a
// pointing hand would remain after the pointer moved off.
void dk_frame_begin() {
    D.depth = 0;
    D.lock = 0;
    if (tk_ctx *ctx = tk_current()) tk_set_cursor(ctx, WINKIT_CURSOR_DEFAULT);
}

void dk_lock_input(int on) { D.lock = on ? 1 : 0; }

tk_ctx *dk_cv(tk_ctx *ctx) { return ctx; }

tk_rect dk_clip_top() { return D.depth > 0 ? D.clip[D.depth - 1] : UNBOUNDED; }

// Stores the overlap with the enclosing clip, so a nested clip can never widen its parent. Clips 0
// to 100 and 80 to 150 leave 80 to 100; with no overlap the size is 0, not negative.
void dk_clip_push(tk_ctx *ctx, tk_rect r) {
    if (r.w < 0) r.w = 0;
    if (r.h < 0) r.h = 0;
    tk_rect c = dk_clip_top();
    float x0 = std::max(r.x, c.x), y0 = std::max(r.y, c.y);
    float x1 = std::min(r.x + r.w, c.x + c.w), y1 = std::min(r.y + r.h, c.y + c.h);
    tk_rect n = {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
    if (D.depth < DK_CLIP_MAX) D.clip[D.depth++] = n;  // a ninth push is applied, not kept
    tk_scissor(ctx, n);
}

void dk_clip_pop(tk_ctx *ctx) {
    if (D.depth > 0) D.depth--;
    tk_scissor(ctx, dk_clip_top());
}

int dk_hot(tk_ctx *ctx, tk_rect r) {
    if (!pointer_usable(ctx)) return 0;
    const tk_input *in = tk_in(ctx);
    return inside(r, in->mx, in->my);
}

// Fires on the release, judged by where the pointer is then; where the press began is not
// considered.
int dk_click(tk_ctx *ctx, tk_rect r) {
    if (!pointer_usable(ctx)) return 0;
    const tk_input *in = tk_in(ctx);
    return in->left_released && inside(r, in->mx, in->my);
}

// ---- Text ---------------------------------------------------------------------------------------

float dk_w(int slot, const char *text) { return text ? measure(slot, text, strlen(text)) : 0; }

void dk_text(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y) {
    if (!text) return;
    tk_text(ctx, theme_uf(slot), x, y, c, text, strlen(text));
}

void dk_text_r(tk_ctx *ctx, int slot, tk_col c, const char *text, float right_x, float y) {
    dk_text(ctx, slot, c, text, right_x - dk_w(slot, text), y);
}

// Centres by the slot's line height, not the height of the glyphs, so different labels in equal
// boxes share a baseline.
void dk_text_c(tk_ctx *ctx, int slot, tk_col c, const char *text, tk_rect r) {
    dk_text(ctx, slot, c, text, r.x + (r.w - dk_w(slot, text)) / 2, r.y + (r.h - theme_lineh(slot)) / 2);
}

float dk_w_sp(int slot, const char *text, float spacing) {
    if (!text || !*text) return 0;
    size_t len = strlen(text), i = 0;
    float w = 0;
    while (i < len) {
        uint32_t cp;
        int n = tk_utf8_next(text + i, len - i, &cp);
        w += measure(slot, text + i, (size_t)n) + spacing;
        i += (size_t)n;
    }
    return w - spacing;
}

float dk_text_sp(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y, float spacing) {
    if (!text || !*text) return 0;
    const tk_font *f = theme_uf(slot);
    size_t len = strlen(text), i = 0;
    float adv = 0;
    while (i < len) {
        uint32_t cp;
        int n = tk_utf8_next(text + i, len - i, &cp);
        tk_text(ctx, f, x + adv, y, c, text + i, (size_t)n);
        adv += tk_text_width(f, text + i, (size_t)n) + spacing;
        i += (size_t)n;
    }
    return adv - spacing;
}

// Draws text cut to max_w with an ellipsis and returns the width actually drawn. Text that fits is
// drawn whole and skips the buffer.
float dk_text_fit(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y, float max_w) {
    if (!text || !*text) return 0;
    const size_t len = strlen(text);
    const float whole = measure(slot, text, len);
    if (whole <= max_w) {
        dk_text(ctx, slot, c, text, x, y);
        return whole;
    }
    static const char ELL[] = "…";
    const float ew = measure(slot, ELL, sizeof ELL - 1);
    // Grow the kept prefix a character at a time while it fits with the ellipsis.
    size_t keep = 0, i = 0;
    while (i < len) {
        uint32_t cp;
        const size_t n = (size_t)tk_utf8_next(text + i, len - i, &cp);
        // The whole prefix is measured again each time instead of adding up character widths, so
        // the test uses the width of the string as it will be drawn.
        if (measure(slot, text, i + n) + ew > max_w) break;
        i += n;
        keep = i;
    }
    char buf[512];
    // sizeof ELL is 4, three bytes of ellipsis and the terminator, so at most 508 bytes are kept.
    // Since that cap can fall inside a character, the next step backs up to a character start.
    if (keep > sizeof buf - sizeof ELL) keep = sizeof buf - sizeof ELL;
    while (keep > 0 && ((unsigned char)text[keep] & 0xC0) == 0x80) keep--;
    memcpy(buf, text, keep);
    memcpy(buf + keep, ELL, sizeof ELL);
    tk_text(ctx, theme_uf(slot), x, y, c, buf, keep + sizeof ELL - 1);
    return measure(slot, buf, keep + sizeof ELL - 1);
}

// Greedy word wrap that returns the y below the last line. With a null ctx it only measures, which
// is how dialogs find their height in advance. Null or empty text returns y unchanged.
float dk_wrap(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y, float max_w, float line_factor) {
    if (!text || !*text) return y;
    float lh = (line_factor > 0 ? line_factor : 1.3f) * theme_lineh(slot);
    const char *p = text;
    while (*p) {
        // start is where the line is measured from, end is where its drawn text stops, and q is
        // where the next line resumes, past a newline if there was one.
        const char *start = p, *end = p, *q = p;
        int first = 1;
        for (;;) {
            if (*q == '\n') {
                q++;
                break;
            }
            if (!*q) break;
            const char *we = q;
            while (*we == ' ') we++;
            while (*we && *we != ' ' && *we != '\n') we++;
            // A candidate is the spaces before a word plus the word, measured from the line start.
            // If it doesn't fit, q stays before those spaces and the next line begins with them.
            if (measure(slot, start, (size_t)(we - start)) <= max_w) {
                end = q = we;
                first = 0;
                continue;
            }
            if (first) {
                // A word wider than the line by itself breaks between UTF-8 characters.
                const char *ce = q;
                int taken = 0;
                while (ce < we) {
                    uint32_t cp;
                    int n = tk_utf8_next(ce, (size_t)(we - ce), &cp);
                    // At least one character is taken even if it is wider than the line, so a very
                    // narrow width still makes progress.
                    if (taken && measure(slot, start, (size_t)(ce + n - start)) > max_w) break;
                    ce += n;
                    taken = 1;
                }
                end = q = ce;
            }
            break;
        }
        // Spaces carried over from the previous break are skipped when drawing, so wrapped lines
        // start flush at x.
        const char *ds = start;
        while (ds < end && *ds == ' ') ds++;
        if (ctx && ds < end) tk_text(ctx, theme_uf(slot), x, y, c, ds, (size_t)(end - ds));
        y += lh;
        if (q == p) q++;  // never stall
        p = q;
    }
    return y;
}

// ---- Shapes -------------------------------------------------------------------------------------

void dk_fill(tk_ctx *ctx, tk_col c, tk_rect r, float radius) { tk_fill_rect(ctx, r, radius, c); }

void dk_line_rect(tk_ctx *ctx, tk_col c, tk_rect r, float radius) { tk_stroke_rect(ctx, r, radius, 1.0f, c); }

void dk_card(tk_ctx *ctx, tk_col fill, tk_col border, tk_rect r, float radius) {
    dk_fill(ctx, fill, r, radius);
    dk_line_rect(ctx, border, r, radius);
}

void dk_control(tk_ctx *ctx, const char *what, tk_rect r, int state) { tk_log_control(ctx, what, r, state); }

void dk_field(tk_ctx *ctx, tk_col fill, tk_col border, tk_rect r, float radius) {
    dk_control(ctx, "text field", r);
    dk_card(ctx, fill, border, r, radius);
}

void dk_hline(tk_ctx *ctx, tk_col c, float x0, float x1, float y) { dk_fill(ctx, c, {x0, y, x1 - x0, 1}, 0); }

void dk_rect_dashed(tk_ctx *ctx, tk_col c, tk_rect r) {
    // Dashes are 4 long with gaps of 3, kept 4 clear of the corners. On a side 16 long they start
    // at 4 and 11, and the second is cut to 1 so it ends at 12.
    for (float x = r.x + 4; x < r.x + r.w - 4; x += 7) {
        float len = std::min(4.0f, r.x + r.w - 4 - x);
        dk_fill(ctx, c, {x, r.y, len, 1}, 0);
        dk_fill(ctx, c, {x, r.y + r.h - 1, len, 1}, 0);
    }
    for (float y = r.y + 4; y < r.y + r.h - 4; y += 7) {
        float len = std::min(4.0f, r.y + r.h - 4 - y);
        dk_fill(ctx, c, {r.x, y, 1, len}, 0);
        dk_fill(ctx, c, {r.x + r.w - 1, y, 1, len}, 0);
    }
}

void dk_dot(tk_ctx *ctx, tk_col c, float cx, float cy, float diameter) {
    tk_fill_circle(ctx, cx, cy, diameter / 2, c);
}

const tk_col DK_IDENTICON_CC[5] = {tk_rgb(119, 194, 91), tk_rgb(156, 184, 86), tk_rgb(127, 169, 214),
                                   tk_rgb(185, 138, 208), tk_rgb(197, 143, 106)};

// The 32-bit FNV-1a hash: xor comes before the multiply, which wraps as unsigned. Null is hashed
// as an empty string.
uint32_t dk_fnv1a(const char *text) {
    uint32_t h = 0x811c9dc5u;
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

// Draws a 3 by 3 pattern that depends only on the text, so the same text looks the same
// everywhere. dim changes the colour but not the pattern.
void dk_identicon(tk_ctx *ctx, const char *text, int dim, float x, float y, float cell, float gap) {
    uint32_t h = dk_fnv1a(text);
    tk_col col = dim ? tk_rgb(81, 87, 66) : DK_IDENTICON_CC[h % 5];
    // Nine bits starting at bit 3, one for each cell, row by row from the top left.
    uint32_t mask = (h >> 3) & 0x1ff;
    // Too sparse a pattern gets cells 0, 4 and 8, the diagonal, so at least three cells are lit.
    if (__builtin_popcount(mask) < 3) mask |= 1u | (1u << 4) | (1u << 8);
    for (int i = 0; i < 9; i++) {
        tk_rect r = {x + (float)(i % 3) * (cell + gap), y + (float)(i / 3) * (cell + gap), cell, cell};
        dk_fill(ctx, (mask >> i) & 1 ? col : tk_rgb(41, 44, 33), r, 3);
    }
}
