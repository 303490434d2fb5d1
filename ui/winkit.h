// The window kit: window and events, one render pass, RGBA8 images, and the immediate-mode
// toolkit (one full-window panel, its draw list, a per-frame input record, the edit field).
// Only the kit's own files include the window, graphics and toolkit headers; everything
// above it (theme, draw kit, screens, shell) speaks through this header.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Geometry and colour ------------------------------------------------------------------
struct tk_rect {
    float x, y, w, h;
};
// Packed RGBA, red in the lowest byte.
typedef uint32_t tk_col;
constexpr tk_col tk_rgba(int r, int g, int b, int a) {
    return (tk_col)(r & 255) | ((tk_col)(g & 255) << 8) | ((tk_col)(b & 255) << 16) | ((tk_col)(a & 255) << 24);
}
constexpr tk_col tk_rgb(int r, int g, int b) { return tk_rgba(r, g, b, 255); }

// ---- Window and events ---------------------------------------------------------------------
enum {
    WINKIT_EV_KEY_DOWN = 1,
    WINKIT_EV_KEY_UP,
    WINKIT_EV_CHAR,
    WINKIT_EV_MOUSE_DOWN,
    WINKIT_EV_MOUSE_UP,
    WINKIT_EV_MOUSE_MOVE,
    WINKIT_EV_MOUSE_SCROLL,
    WINKIT_EV_RESIZED,
    WINKIT_EV_ICONIFIED,
    WINKIT_EV_RESTORED,
    WINKIT_EV_QUIT_REQUESTED,
    WINKIT_EV_REFRESH,  // the window's contents were damaged: draw again
};
// Key codes (the same numbers as the window kit's).
enum {
    WINKIT_KEY_SPACE = 32,
    WINKIT_KEY_A = 65,
    WINKIT_KEY_C = 67,
    WINKIT_KEY_V = 86,
    WINKIT_KEY_X = 88,
    WINKIT_KEY_Y = 89,
    WINKIT_KEY_Z = 90,
    WINKIT_KEY_ESCAPE = 256,
    WINKIT_KEY_ENTER = 257,
    WINKIT_KEY_TAB = 258,
    WINKIT_KEY_BACKSPACE = 259,
    WINKIT_KEY_INSERT = 260,
    WINKIT_KEY_DELETE = 261,
    WINKIT_KEY_RIGHT = 262,
    WINKIT_KEY_LEFT = 263,
    WINKIT_KEY_DOWN = 264,
    WINKIT_KEY_UP = 265,
    WINKIT_KEY_PAGE_UP = 266,
    WINKIT_KEY_PAGE_DOWN = 267,
    WINKIT_KEY_HOME = 268,
    WINKIT_KEY_END = 269,
    WINKIT_KEY_KP_ENTER = 335,
    WINKIT_KEY_LEFT_SHIFT = 340,
    WINKIT_KEY_LEFT_CONTROL = 341,
    WINKIT_KEY_LEFT_ALT = 342,
    WINKIT_KEY_LEFT_SUPER = 343,
    WINKIT_KEY_RIGHT_SHIFT = 344,
    WINKIT_KEY_RIGHT_CONTROL = 345,
    WINKIT_KEY_RIGHT_ALT = 346,
    WINKIT_KEY_RIGHT_SUPER = 347,
};
enum { WINKIT_MOUSE_LEFT = 0, WINKIT_MOUSE_RIGHT = 1, WINKIT_MOUSE_MIDDLE = 2 };
enum { WINKIT_CURSOR_DEFAULT = 0, WINKIT_CURSOR_POINTING_HAND = 4 };

struct winkit_event {
    int type;
    int key;             // key events: WINKIT_KEY_*
    uint32_t codepoint;  // WINKIT_EV_CHAR
    int button;          // mouse button events
    float mouse_x, mouse_y;    // pixels, top-left origin
    float scroll_x, scroll_y;  // wheel steps, up positive
    int window_w, window_h;    // pixels (resize)
};

struct winkit_desc {
    // Once the window kit runs, before the window and its graphics are made (they take a
    // while): work that can overlap them starts here. May be null.
    void (*started)();
    void (*init)();
    void (*frame)();
    void (*cleanup)();
    void (*input)(const winkit_event *ev);
    int width, height;  // window size in pixels at DPI scale 1
    const char *title;
    int high_dpi;
    int enable_clipboard;
};

// Opens the window and runs the loop until a quit is not cancelled; returns the exit status.
int winkit_run(const winkit_desc *desc);
void winkit_request_quit();
// Called from the input callback while it handles WINKIT_EV_QUIT_REQUESTED: keeps the window.
void winkit_cancel_quit();
void winkit_quit();  // ends the loop after this frame
int winkit_width();   // framebuffer pixels
int winkit_height();
float winkit_dpi_scale();
// The primary monitor's content scale, known before a window exists (1 when unknown).
float winkit_monitor_scale();
void winkit_show_window(int show);
int winkit_window_visible();
void winkit_iconify();
// The primary monitor's work area (the screen less the desktop's panels), in pixels; known
// once the window kit runs (from `started`). 0 when there is no monitor.
int winkit_work_area(int *w, int *h);
// What the window manager's frame (title bar, borders) adds to the window, in pixels; 0 x 0
// without a window manager or a window.
void winkit_frame_size(int *w, int *h);
// Sets the window's size in pixels.
void winkit_set_size(int w, int h);
// The smallest size the window may be resized to, in pixels.
void winkit_set_min_size(int w, int h);
// The X11 CLIPBOARD selection. The getter returns "" when the clipboard holds no text.
void winkit_clipboard_set(const char *text);
const char *winkit_clipboard_get();
void winkit_set_cursor(int cursor);
// Pacing: the loop calls the frame at most 60 times a second. By default it calls it again
// one display refresh later; a frame may instead ask to be called after the given seconds
// (counted from its start), or, with a negative value, only when an event arrives. An event
// (input, resize, damage, winkit_wake) always brings the next frame one refresh after the last.
void winkit_next_frame_in(double seconds);
double winkit_next_frame_asked();  // what the last frame asked (0 by default)
// Wakes the loop for a frame; any thread may call it.
void winkit_wake();
// Seconds between the starts of the last two frames.
double winkit_frame_seconds();
// Frames drawn and shown since the start (a frame that began no render pass shows nothing).
long winkit_frames_presented();
// Changes each time a texture is made or freed (a redraw may show other pixels under the
// same texture name).
unsigned winkit_image_generation();
// Pixels of the last frame's back buffer, RGBA rows top first (w * h * 4 bytes); 1 or 0.
int winkit_read_pixels(uint8_t *out, int w, int h);

// ---- Render pass and images ----------------------------------------------------------------
enum { WINKIT_MAX_VERTICES = 262144 };
void winkit_pass_begin(int fb_w, int fb_h, tk_col clear);
void winkit_pass_end();
typedef uint32_t winkit_image;  // 0 = none
// An RGBA8 texture; linear or nearest filtering. Returns 0 on failure.
winkit_image winkit_image_make(int w, int h, const uint8_t *rgba, int linear, const char *label);
// A texture from 8-bit coverage: white, with the coverage as its alpha (a quarter of the
// RGBA upload). Linear filtering.
winkit_image winkit_image_make_alpha(int w, int h, const uint8_t *alpha, const char *label);
void winkit_image_free(winkit_image img);

// ---- Toolkit -------------------------------------------------------------------------------
struct tk_ctx;

// A font of the toolkit: the glyph source and the height text is measured and placed with.
struct tk_font {
    void *impl;    // the toolkit's font, owned by the atlas
    float height;  // line height in logical units
    int slot;      // font slot number for the draw-call log, -1 none
};

// The per-frame input record in logical units. The draw kit may zero wheel_y to consume it.
struct tk_input {
    float mx, my;
    int left_down;      // held now
    int left_pressed;   // went down this frame
    int left_released;  // went up this frame: a click when the mouse is inside the rect
    float wheel_y;
};

// With a window: after winkit_run's init has made the GL context.
tk_ctx *tk_setup(int max_vertices, float scale);
// Without a window: an own toolkit context, input fed by tk_feed, a draw-call log.
tk_ctx *tk_headless_create();
void tk_destroy(tk_ctx *ctx);
tk_ctx *tk_current();
int tk_is_headless(tk_ctx *ctx);

// Hands a window event to the toolkit (pixels are divided by the context's scale).
void tk_feed(tk_ctx *ctx, const winkit_event *ev);
// Frame: input record, sizes in logical units and the pixel scale.
void tk_frame_begin(tk_ctx *ctx, float width, float height, float scale, float dt);
// The one full-window panel "vexonet"; 1 when shown.
int tk_panel_begin(tk_ctx *ctx);
void tk_panel_end(tk_ctx *ctx);
// Ends the toolkit frame without rendering it: 1 when it would show anything other than the
// frame last rendered by tk_render (its draw lists, the display or the textures differ).
int tk_frame_end(tk_ctx *ctx);
// Ends the toolkit frame (if a panel was drawn and tk_frame_end did not already) and renders
// it into the current pass.
void tk_render(tk_ctx *ctx, int fb_w, int fb_h);
// The next tk_frame_end reports a change whatever it holds (the window's pixels were lost).
void tk_forget_shown(tk_ctx *ctx);
// 1 while fed events wait for a later frame (one transition per key or button per frame), or
// while a key (other than a modifier) or a mouse button is held: frames must go on then.
int tk_input_pending(tk_ctx *ctx);
// 1 when the key went down (or repeated) in this frame.
int tk_key_pressed(tk_ctx *ctx, int key);
tk_input *tk_in(tk_ctx *ctx);
float tk_scale(tk_ctx *ctx);
float tk_dt(tk_ctx *ctx);  // the seconds tk_frame_begin was given
void tk_set_cursor(tk_ctx *ctx, int cursor);
int tk_cursor(tk_ctx *ctx);

// Drawing on the panel's draw list, logical units.
void tk_scissor(tk_ctx *ctx, tk_rect r);
void tk_fill_rect(tk_ctx *ctx, tk_rect r, float radius, tk_col c);
void tk_stroke_rect(tk_ctx *ctx, tk_rect r, float radius, float thickness, tk_col c);
void tk_fill_circle(tk_ctx *ctx, float cx, float cy, float radius, tk_col c);
void tk_stroke_circle(tk_ctx *ctx, float cx, float cy, float radius, float thickness, tk_col c);
void tk_image(tk_ctx *ctx, winkit_image img, tk_rect r, tk_col tint);
// Any bytes: invalid UTF-8 and control bytes draw '?'; reads exactly len bytes.
void tk_text(tk_ctx *ctx, const tk_font *f, float x, float y, tk_col c, const char *s, size_t len);
float tk_text_width(const tk_font *f, const char *s, size_t len);
// Length of the UTF-8 character at s (1 for an invalid or truncated sequence), its code point in *cp.
int tk_utf8_next(const char *s, size_t len, uint32_t *cp);

int tk_font_has_glyph(const tk_font *f, uint32_t cp);  // a real glyph, not the fallback
float tk_font_bake_px(const tk_font *f);

// The edit field at r: capacity in bytes (buffer size, NUL included), 1 on the frame Enter
// commits. Escape leaves the field and keeps the text. Under the input lock it takes no
// mouse and loses focus.
struct tk_edit_style {
    float pad_x, pad_y, radius, border;
};
constexpr tk_edit_style TK_EDIT_NORMAL = {12, 9, 8, 1};
constexpr tk_edit_style TK_EDIT_COMPACT = {4, 4, 0, 0};
int tk_edit(tk_ctx *ctx, const char *id, char *buf, int *count, int cap, const tk_font *f, tk_rect r,
            const tk_edit_style *st, int locked);
// The same over several lines: the text wraps at spaces to the field's width (a soft break
// is kept in the buffer as '\n' in place of its space, so readers take '\n' as a space);
// Enter, Tab and pasted line ends never add a line of their own.
int tk_edit_wrapped(tk_ctx *ctx, const char *id, char *buf, int *count, int cap, const tk_font *f, tk_rect r,
                    const tk_edit_style *st, int locked);
// Keyboard focus to the edit field with this id on the next frame.
void tk_edit_focus(tk_ctx *ctx, const char *id);
int tk_edit_active(tk_ctx *ctx);  // 1 while an edit field has the keyboard
// Zeroes and frees the toolkit's own copies of the last edited text (the field's edit buffer,
// its text at focus, the undo and redo records, the queued characters and the last paste) and
// takes the keyboard from the field. For secrets typed into a field; null means the current
// context.
void tk_edit_wipe(tk_ctx *ctx);
// The raw bytes of one of those copies (0 edit text, 1 UTF-8 text, 2 text at focus, 3 the
// undo state), for tests that check the wipe. Null when there is none.
const uint8_t *tk_edit_state_bytes(tk_ctx *ctx, int which, size_t *len);
// The clipboard text as an edit field pastes it: newlines and tabs become spaces, cut at
// a UTF-8 boundary below cap bytes.
size_t tk_clipboard_clean(const char *in, char *out, size_t cap);

// ---- Draw-call log (headless contexts; tests read it) --------------------------------------
enum {
    TKL_TEXT = 1,
    TKL_FILL,
    TKL_STROKE,
    TKL_CIRCLE,
    TKL_IMAGE,
    TKL_SCISSOR,
    TKL_BUTTON,
    TKL_BADGE,
    TKL_EDIT,
    TKL_CONTROL,  // a control's outer shape, logged before it is drawn; text: what it is
};
struct tk_log_entry {
    int kind;
    int slot;  // text: font slot
    tk_col col;
    tk_rect r;
    float radius;
    int variant;  // button variant, badge kind
    int enabled;  // button
    winkit_image image;
    char text[160];
};
enum { TK_LOG_CAP = 16384 };
void tk_log_enable(tk_ctx *ctx, int on);
void tk_log_clear(tk_ctx *ctx);
int tk_log_count(tk_ctx *ctx);
const tk_log_entry *tk_log_at(tk_ctx *ctx, int i);
void tk_log_button(tk_ctx *ctx, const char *text, int variant, int enabled, tk_rect r);
void tk_log_badge(tk_ctx *ctx, const char *text, int kind, tk_rect r);
// An edit field's box and the text it holds.
void tk_log_edit(tk_ctx *ctx, const char *text, tk_rect r);
// A control (check box, switch, field, stepper, choice) about to be drawn in r: the
// strokes and fills of exactly r that follow are its edge (the contrast audit reads them).
// state (kept in variant): 1 on, ticked or chosen, 0 not, -1 a control without one.
void tk_log_control(tk_ctx *ctx, const char *what, tk_rect r, int state);

// ---- Font atlas ----------------------------------------------------------------------------
// An atlas is created and filled on any one thread (fonts added and baked, or taken back from
// exported bytes), then installed on the main thread between frames: from then on it is the
// one atlas of every toolkit context, and the one it replaces is freed.
struct tk_atlas;
tk_atlas *tk_atlas_create();
void tk_atlas_destroy(tk_atlas *a);  // one that was never installed
// Code points above U+FFFF that the atlas carries, mapped to private-use code points.
void tk_atlas_supp_map(tk_atlas *a, const uint32_t *sorted_cps, int n, uint16_t first_pua);
// Ranges are pairs of first and last code point, ended by 0; parts above U+FFFF are
// rasterised into glyphs of their own under the private-use code points of the supp map.
// Adds the font file bytes (kept alive by the caller until the bake) at px pixels, 1 x 1
// oversampling. merge_into < 0 starts a new font and returns its index; otherwise merges.
int tk_atlas_add(tk_atlas *a, const uint8_t *ttf, size_t len, float px, const uint32_t *ranges, int merge_into);
int tk_atlas_add_default(tk_atlas *a, float px);  // the toolkit's built-in font
// Bakes the atlas; 1 and its 8-bit coverage pixels (valid until installed) or 0.
int tk_atlas_bake(tk_atlas *a, int *w, int *h, const uint8_t **alpha);
// The baked atlas as bytes that tk_atlas_import takes back: 1 and a malloc'd buffer the
// caller frees, or 0.
int tk_atlas_export(tk_atlas *a, uint8_t **out, size_t *len);
// In place of adding fonts and baking: the atlas from exported bytes, checked whole (the
// toolkit's version, its counts, sizes, coordinates and exactly `fonts` fonts) before any of
// it is used. 1 and the coverage pixels (valid until installed), or 0 with the atlas empty.
int tk_atlas_import(tk_atlas *a, const uint8_t *data, size_t len, int fonts, int *w, int *h, const uint8_t **alpha);
// Main thread, between frames: the atlas (with its texture) becomes every context's.
void tk_atlas_install(tk_atlas *a, winkit_image img);
// Fonts of the installed atlas.
tk_font tk_atlas_font(int index, float height, int slot);
int tk_atlas_size(int *w, int *h);

struct tk_style {
    tk_col text, border, edit, cursor, other, selection;
};
// Default style, then these colours; panel and group margins, border, spacing, scrollbar 0.
void tk_style_apply(tk_ctx *ctx, const tk_style *s, const tk_font *default_font);
