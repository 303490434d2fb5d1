// Theme: the 15 font slots baked into one glyph atlas, the toolkit's style colours and the
// colours the screens draw with.
#pragma once
#include <cstdint>

#include "ui/layer.h"

struct face_row {
    uint32_t face;   // 0 display, 1 mono, 2 mono bold
    float size;      // logical units
    uint32_t merge;  // 1 symbols, 2 currency glyph, 4 small emoji set, 8 broad emoji blocks
};
enum { THEME_SLOTS = 15 };
enum { MERGE_SYM = 1, MERGE_COIN = 2, MERGE_UIEMO = 4, MERGE_BROAD = 8 };
// 15 rows, then an all-zero row.
extern const face_row FACE[THEME_SLOTS + 1];

// Glyph ranges: pairs of first and last code point, ended by 0.
extern const uint32_t R_TEXT[];
extern const uint32_t R_SYM[];
extern const uint32_t R_COIN[];
extern const uint32_t R_UIEMO[];
extern const uint32_t R_BROAD[];

// Builds the atlas and the style once; scale is the display's DPI scale x 1.25 (<= 0 counts as 1).
void theme_init(tk_ctx *ctx, float scale);
// As theme_init, looking for the face files only in font_dir (tests).
void theme_init_dir(tk_ctx *ctx, float scale, const char *font_dir);
const tk_font *theme_uf(int slot);
float theme_lineh(int slot);
int theme_ready();
float theme_scale();
layer_image theme_atlas_image();

// Recurring colours of the user interface.
constexpr tk_col COL_BG = tk_rgb(25, 26, 22);
constexpr tk_col COL_BRIGHT = tk_rgb(233, 239, 216);
constexpr tk_col COL_TEXT = tk_rgb(159, 168, 135);
constexpr tk_col COL_MUTED = tk_rgb(118, 125, 99);
constexpr tk_col COL_DIM = tk_rgb(81, 87, 66);
constexpr tk_col COL_ACCENT = tk_rgb(119, 194, 91);
constexpr tk_col COL_OLIVE = tk_rgb(156, 184, 86);
constexpr tk_col COL_WARN = tk_rgb(217, 119, 87);
constexpr tk_col COL_BORDER = tk_rgb(54, 58, 44);
constexpr tk_col COL_HAIRLINE = tk_rgb(35, 38, 29);
constexpr tk_col COL_CONTROL = tk_rgb(41, 44, 33);
constexpr tk_col COL_CONTROL_HOVER = tk_rgb(49, 53, 38);
constexpr tk_col COL_CARD = tk_rgb(33, 35, 27);
constexpr tk_col COL_STATUS = tk_rgb(21, 23, 15);
