// The draw kit: clip stack that also limits hit testing, a global input lock for modal
// layers, text by font slot, shapes, buttons, badges, the scrim and scroll areas.
// Logical units; main thread only.
#pragma once
#include <cstdint>

#include "ui/winkit.h"

enum { DK_CLIP_MAX = 8 };
struct dk_state {
    tk_rect clip[DK_CLIP_MAX];
    int depth;
    int lock;
};
extern dk_state D;

// Scroll state of one scrollable screen; a zeroed record is a valid start.
struct dk_scroll {
    float offset;
    int stuck;
    float content_h;
    int dragging;
    float grab;
};
static_assert(sizeof(dk_scroll) == 20, "scroll state is 20 bytes");

// Frame and input.
void dk_frame_begin();
void dk_lock_input(int on);
tk_ctx *dk_cv(tk_ctx *ctx);

// Clip.
void dk_clip_push(tk_ctx *ctx, tk_rect r);
void dk_clip_pop(tk_ctx *ctx);
tk_rect dk_clip_top();

// Hit tests: 0 while the input is locked or the mouse lies outside the current clip.
int dk_hot(tk_ctx *ctx, tk_rect r);
int dk_click(tk_ctx *ctx, tk_rect r);

// Text by font slot.
float dk_w(int slot, const char *text);
void dk_text(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y);
void dk_text_r(tk_ctx *ctx, int slot, tk_col c, const char *text, float right_x, float y);
void dk_text_c(tk_ctx *ctx, int slot, tk_col c, const char *text, tk_rect r);
float dk_w_sp(int slot, const char *text, float spacing);
float dk_text_sp(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y, float spacing);
// Text cut to max_w: the longest run of whole characters that fits with "…" after it (the
// whole text when it fits). Returns the width drawn.
float dk_text_fit(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y, float max_w);
// Word-wrapped text; with ctx null only measures. Returns the y below the last line.
float dk_wrap(tk_ctx *ctx, int slot, tk_col c, const char *text, float x, float y, float max_w, float line_factor);

// Shapes.
void dk_fill(tk_ctx *ctx, tk_col c, tk_rect r, float radius);
void dk_line_rect(tk_ctx *ctx, tk_col c, tk_rect r, float radius);
void dk_card(tk_ctx *ctx, tk_col fill, tk_col border, tk_rect r, float radius);
// Marks r as a control (what: "check box", "switch", ...) for the contrast audit; the shape
// drawn next at exactly r is its edge, which must stand out 3:1 from what lies under it.
// state: 1 on, ticked or chosen, 0 not, -1 none (a field, a stepper).
void dk_control(tk_ctx *ctx, const char *what, tk_rect r, int state = -1);
// The box of a text field: a control whose edge is its border.
void dk_field(tk_ctx *ctx, tk_col fill, tk_col border, tk_rect r, float radius);
void dk_hline(tk_ctx *ctx, tk_col c, float x0, float x1, float y);
void dk_rect_dashed(tk_ctx *ctx, tk_col c, tk_rect r);
void dk_dot(tk_ctx *ctx, tk_col c, float cx, float cy, float diameter);
void dk_identicon(tk_ctx *ctx, const char *text, int dim, float x, float y, float cell, float gap);
uint32_t dk_fnv1a(const char *text);
extern const tk_col DK_IDENTICON_CC[5];

// Buttons: variants 0 green, 1 olive, 2 orange, 3 (and above 5) outline, 4 control, 5 text only.
enum { DK_BTN_IDLE = 0, DK_BTN_HOVER = 1, DK_BTN_PRESSED = 2 };
int dk_btn_col(tk_ctx *ctx, int slot, const char *text, int variant, tk_col text_col, tk_rect r);
int dk_btn(tk_ctx *ctx, int slot, const char *text, int variant, tk_rect r);
// Draws a button in the given state without taking input.
void dk_btn_draw(tk_ctx *ctx, int slot, const char *text, int variant, tk_col text_col, tk_rect r, int state);
float dk_btn_radius(float h);
tk_col dk_fill_scale(tk_col c, float factor);

// Badges: 0 olive filled, 1 green filled, 2 green outline, other olive outline.
float dk_badge_w(const char *text);
float dk_badge(tk_ctx *ctx, int kind, const char *text, float x, float y);

// The modal scrim: ignores the input lock and the clip.
int dk_scrim(tk_ctx *ctx, tk_rect r);

// Vertical scroll areas.
void dk_scroll_begin(tk_ctx *ctx, dk_scroll *st, tk_rect r);
void dk_scroll_end(tk_ctx *ctx, dk_scroll *st, int stick, tk_rect r, float content_h);
