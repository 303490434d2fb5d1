// Theme: the 15 font slots baked into one glyph atlas, the toolkit's style colours and the
// colours the screens draw with.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ui/winkit.h"

struct face_row {
    uint32_t face;   // 0 display, 1 mono, 2 mono bold
    float size;      // logical units
    uint32_t merge;  // 1 symbols, 2 currency glyph, 4 small emoji set, 8 broad emoji blocks
};
enum { THEME_SLOTS = 15 };
// The font slots by what they draw (face and size in FACE); every text call names one.
enum font_slot {
    FONT_TITLE = 0,        // display 22: dialog and screen titles
    FONT_TAB = 1,          // display 18, broad emoji: the tabs; the toolkit's default font
    FONT_HEADING = 2,      // display 16, broad emoji: title strip, menu rows, larger buttons
    FONT_BODY = 3,         // display 14: buttons, labels and running text
    FONT_NOTE = 4,         // display 13: descriptions and notes
    FONT_TIMER = 5,        // mono 26: the settle countdown
    FONT_FIGURE = 6,       // mono 22: the balance, the amount field and the offer countdown
    FONT_MONO_LARGE = 7,   // mono 16: a dialog's name, counts of days, back arrow and close mark
    FONT_MONO_MEDIUM = 8,  // mono 14: names in rows and lists, totals
    FONT_MONO = 9,         // mono 13: entry fields, values, the coin glyph
    FONT_ROW = 10,         // mono 13: label and value rows, small buttons
    FONT_SMALL = 11,       // mono 13: the status bar, reason lines, hints and arrows
    FONT_CAPTION = 12,     // mono 12: spaced capitals labels and fine print
    FONT_PILL = 13,        // mono bold 13: count pills and record type chips
    FONT_BADGE = 14,       // mono bold 12: badges and column heads
};
static_assert(FONT_BADGE == THEME_SLOTS - 1, "one name per slot");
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
// Where a baked atlas is kept between starts: read gives the whole named file (malloc'd, the
// caller frees) when it is at most max bytes; write replaces it. 1 on success.
struct theme_cache_io {
    int (*read)(const char *name, uint8_t **data, size_t *len, size_t max);
    int (*write)(const char *name, const uint8_t *data, size_t len);
};
// As theme_init, taking the atlas from the cache when a file there was baked from the same
// fonts at the same scale and passes every check; otherwise baking and keeping the result.
void theme_init_cached(tk_ctx *ctx, float scale, const theme_cache_io *io);
// Starts preparing the atlas for theme_init_cached on a thread of its own (fonts read, the
// cache read or the bake), so that it overlaps the start of the window and its graphics; the
// init takes the result when its scale is the one prepared, and prepares again otherwise.
// Only before the first toolkit context exists: the toolkit's allocator counts into it.
void theme_prepare_ahead(float scale, const theme_cache_io *io);
// Waits for that preparation (before the first toolkit context is made).
void theme_prepare_wait();
// Waits up to ms for it: 1 when it is ready (or none was started), 0 when still preparing.
int theme_prepare_wait_for(int ms);
// As theme_init_cached, looking for the face files only in font_dir (tests); io may be null.
void theme_init_dir(tk_ctx *ctx, float scale, const char *font_dir, const theme_cache_io *io = nullptr);
// 1 when the last init took its atlas from the cache.
int theme_from_cache();
const tk_font *theme_uf(int slot);
float theme_lineh(int slot);
int theme_ready();
float theme_scale();
winkit_image theme_atlas_image();

// Recurring colours of the user interface.
constexpr tk_col COL_BG = tk_rgb(25, 26, 22);
constexpr tk_col COL_BRIGHT = tk_rgb(233, 239, 216);
constexpr tk_col COL_TEXT = tk_rgb(159, 168, 135);
// Muted, dim and warning text are raised (same hue) until they read at 4.5:1 (WCAG AA) on
// every fill they are drawn on: dim on the control fill, warning on its own tint under the
// pointer; muted stays between dim and normal text.
constexpr tk_col COL_MUTED = tk_rgb(151, 158, 132);
constexpr tk_col COL_DIM = tk_rgb(139, 149, 115);
constexpr tk_col COL_ACCENT = tk_rgb(119, 194, 91);
constexpr tk_col COL_OLIVE = tk_rgb(156, 184, 86);
constexpr tk_col COL_WARN = tk_rgb(223, 140, 112);
constexpr tk_col COL_BORDER = tk_rgb(54, 58, 44);
// The edge of a control (check box, switch, text field, stepper, choice): it stands out 3:1
// (WCAG AA for user interface components) from every fill a control lies on; borders of
// cards and lines that only decorate keep COL_BORDER.
constexpr tk_col COL_EDGE = tk_rgb(118, 125, 99);
constexpr tk_col COL_HAIRLINE = tk_rgb(35, 38, 29);
constexpr tk_col COL_CONTROL = tk_rgb(41, 44, 33);
constexpr tk_col COL_CONTROL_HOVER = tk_rgb(49, 53, 38);
constexpr tk_col COL_CARD = tk_rgb(33, 35, 27);
constexpr tk_col COL_STATUS = tk_rgb(21, 23, 15);
