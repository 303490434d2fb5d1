// The toolkit half of the window kit over Dear ImGui: contexts (window or headless), the input
// record, the panel and its draw list, the text path, the edit field and the draw-call log.
#include <imgui.h>
#include <imgui_internal.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ui/winkit.h"
#include "ui/winkit_internal.h"

namespace {

enum { Q_BUTTON = 1, Q_KEY, Q_CHAR };
// A button or key change, or a typed character, waiting for a frame. index is a button (0 to 2) or
// a key code (0 to 511); tk_feed checks that range, so tk_frame_begin indexes its arrays without
// checking again. cp is used by Q_CHAR alone.
struct QueuedEv {
    int kind, index, down;
    uint32_t cp;
};

// The context last passed to use(), or the first one made while this was null. tk_destroy clears
// it when that context goes.
tk_ctx *g_current = nullptr;
std::vector<tk_ctx *> g_ctxs;  // live contexts, whose default font goes with an atlas rebuild
// Shared by the contexts: ensure_atlas makes it on first need, and tk_atlas_install frees it and
// puts another in its place.
ImFontAtlas *g_atlas = nullptr;
// 0 until tk_style_apply is given a style; until then apply_style keeps ImGui's dark colours.
int g_style_set = 0;
tk_style g_style;
// impl points into the shared atlas, so tk_atlas_install sets it back to null when that atlas is
// freed.
tk_font g_default_font = {nullptr, 13.0f, -1};

// Supplementary code points and their private-use stand-ins.
std::vector<uint32_t> g_supp;
uint16_t g_supp_pua = 0xE000;

ImU32 imcol(tk_col c) { return (ImU32)c; }  // same layout: R lowest byte
// Unpacks the bytes to the 0 to 1 range: tk_rgba(255, 0, 0, 255) is 0xFF0000FF and becomes (1, 0,
// 0, 1).
ImVec4 imvec(tk_col c) {
    return ImVec4((c & 255) / 255.0f, ((c >> 8) & 255) / 255.0f, ((c >> 16) & 255) / 255.0f, ((c >> 24) & 255) / 255.0f);
}

}  // namespace

// One toolkit context. Window state gathers here between frames, tk_frame_begin takes a snapshot
// of it into `in`, and the frame flags tell the other functions whether ImGui has a frame open. It
// owns its ImGui context but not the font atlas, which is shared.
struct tk_ctx {
    ImGuiContext *im = nullptr;
    int headless = 0;
    float scale = 1.0f;
    float width = 0, height = 0, dt = 1.0f / 60.0f;
    // The snapshot for the current frame; tk_in hands out a pointer to it, so callers may change
    // it, as when they consume the wheel.
    tk_input in{};
    // Window-side input state between frames.
    float mx = -1e6f, my = -1e6f;
    // Buttons as of the last event applied, not the last one fed. The state carries over between
    // frames, which lets tk_frame_begin tell a press from a hold.
    int btn[3] = {0, 0, 0};
    int keys[512] = {0};
    // Wheel steps summed since the last frame began, so several scroll events before a frame count
    // together.
    float wheel_acc = 0;
    std::vector<QueuedEv> queue;
    std::vector<uint32_t> chars;  // applied this frame
    int in_frame = 0;             // between tk_frame_begin and tk_render
    // While this is 0, dl() returns null, so drawing calls made outside a frame reach the log at
    // most.
    int im_frame = 0;             // ImGui::NewFrame was called
    int scissor_pushed = 0;
    // The start value spans -16384 to 16384 both ways, so until tk_scissor is called culled() is
    // limited by the window's own size.
    tk_rect clip{-16384, -16384, 32768, 32768};  // the scissor, for culling
    int cursor = 0;
    // Id waiting for focus. It stays set until an unlocked field with that id is drawn.
    std::string focus_next;
    uint8_t pressed[512] = {0};  // keys that went down this frame
    // The draw data of the last rendered frame and of the frame just ended, for telling
    // whether a frame would show anything new.
    std::vector<uint8_t> shown, built;
    // 1 while `built` holds a frame ended by tk_frame_end and not yet rendered; tk_render then
    // moves it to `shown`.
    int built_valid = 0;
    // Draw-call log.
    int log_on = 0;
    std::vector<tk_log_entry> log;
    std::string tmp;
};

// ---- Text path --------------------------------------------------------------------------------

int tk_utf8_next(const char *s, size_t len, uint32_t *cp) {
    // Read as unsigned, so bytes from 0x80 up compare as 128 to 255 whatever sign plain char has.
    const unsigned char *u = (const unsigned char *)s;
    // Empty input is the one case that returns 0. Loops that call this while bytes remain
    // therefore move on by at least one byte each time.
    if (len == 0) {
        *cp = 0;
        return 0;
    }
    unsigned c = u[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int n;
    uint32_t v, min;
    // The lead byte gives the length and the first bits; min is the smallest value that needs that
    // many bytes and serves to refuse overlong forms below.
    if ((c & 0xE0) == 0xC0) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        *cp = 0xFFFD;
        return 1;
    }
    // A sequence cut off by the end of the text uses up its lead byte alone, so nothing past len
    // is read and the caller still advances.
    if ((size_t)n > len) {
        *cp = 0xFFFD;
        return 1;
    }
    for (int i = 1; i < n; i++) {
        // The byte that breaks the sequence is not consumed: the next call decodes it afresh, so a
        // valid character after a broken one is kept.
        if ((u[i] & 0xC0) != 0x80) {
            *cp = 0xFFFD;
            return 1;
        }
        // Each continuation byte adds six bits. For C3 A9, v starts as 3 and becomes (3 << 6) |
        // 0x29 = 0xE9.
        v = (v << 6) | (u[i] & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past the end
    // of Unicode and the surrogate halves.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        *cp = 0xFFFD;
        return 1;
    }
    *cp = v;
    return n;
}

namespace {

uint32_t supp_to_pua(uint32_t cp) {
    auto it = std::lower_bound(g_supp.begin(), g_supp.end(), cp);
    if (it == g_supp.end() || *it != cp) return 0;
    return (uint32_t)g_supp_pua + (uint32_t)(it - g_supp.begin());
}

// Writes at most three bytes, enough for values up to 0xFFFF; prepare_text replaces larger ones
// before it calls this. 0x20AC becomes E2 82 AC.
void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back((char)cp);
    } else if (cp < 0x800) {
        out.push_back((char)(0xC0 | (cp >> 6)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out.push_back((char)(0xE0 | (cp >> 12)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// The text as the toolkit may read it: valid UTF-8 of the basic plane only, control bytes and
// invalid sequences as '?', code points above U+FFFF as their private-use stand-ins.
void prepare_text(const char *s, size_t len, std::string &out) {
    out.clear();
    size_t i = 0;
    while (i < len) {
        uint32_t cp;
        int n = tk_utf8_next(s + i, len - i, &cp);
        i += (size_t)n;
        if (cp < 0x20 || cp == 0x7F || cp == 0xFFFD || (cp >= 0xE000 && cp <= 0xF8FF)) {
            out.push_back('?');
        } else if (cp > 0xFFFF) {
            uint32_t p = supp_to_pua(cp);
            if (p)
                put_utf8(out, p);
            else
                out.push_back('?');
        } else {
            put_utf8(out, cp);
        }
    }
}

// Scratch space for prepared text, kept per thread to save an allocation for each string. The next
// prepare_text on the thread overwrites it, so pointers into it must not be held across tk_text or
// tk_text_width.
thread_local std::string t_text;

// Without a usable font the first one of the shared atlas serves; null means there is no font at
// all, and callers then measure or draw nothing.
ImFont *font_of(const tk_font *f) {
    if (f && f->impl) return (ImFont *)f->impl;
    if (g_atlas && !g_atlas->Fonts.empty()) return g_atlas->Fonts[0];
    return nullptr;
}

// Once the log holds TK_LOG_CAP entries, later ones are dropped and the earlier ones stay.
void log_push(tk_ctx *ctx, const tk_log_entry &e) {
    if (!ctx || !ctx->log_on || (int)ctx->log.size() >= TK_LOG_CAP) return;
    ctx->log.push_back(e);
}

void log_text(tk_ctx *ctx, int kind, const char *s, size_t len, tk_log_entry &e) {
    (void)ctx;
    (void)kind;
    // One byte is kept for the terminator, so 159 bytes of text fit.
    size_t n = std::min(len, sizeof e.text - 1);
    // s[n] is the first byte left out. If it continues a character, the cut moves back to that
    // character's start: with a three-byte character at bytes 158 to 160, n goes from 159 to 158
    // and the character is dropped whole.
    if (n < len)
        while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;  // whole characters only
    memcpy(e.text, s, n);
    e.text[n] = 0;
}

// The shared atlas, built (with the toolkit's own font when nothing was added) unless only
// about to be filled.
void ensure_atlas(bool built = true) {
    if (!g_atlas) g_atlas = new ImFontAtlas();
    if (built && !g_atlas->IsBuilt()) {
        if (g_atlas->Fonts.empty()) g_atlas->AddFontDefault();
        unsigned char *px;
        int w, h;
        // Called for its side effect: asking for the pixels makes ImGui build the atlas. The
        // pointer and the sizes are not used here.
        g_atlas->GetTexDataAsRGBA32(&px, &w, &h);
    }
}

void apply_style(ImGuiStyle &st) {
    // Starts from a fresh style, so applying it again does not depend on what was set before.
    st = ImGuiStyle();
    ImGui::StyleColorsDark(&st);
    st.WindowPadding = ImVec2(0, 0);
    st.WindowBorderSize = 0;
    st.WindowRounding = 0;
    st.ChildBorderSize = 0;
    st.PopupBorderSize = 0;
    st.ItemSpacing = ImVec2(0, 0);
    st.ItemInnerSpacing = ImVec2(0, 0);
    st.ScrollbarSize = 0;
    st.FramePadding = ImVec2(12, 9);
    st.FrameRounding = 8;
    st.FrameBorderSize = 1;
    if (!g_style_set) return;
    // Fills each slot with the `other` colour first; the named slots below are then overwritten,
    // so this loop has to come before them.
    for (int i = 0; i < ImGuiCol_COUNT; i++) st.Colors[i] = imvec(g_style.other);
    st.Colors[ImGuiCol_Text] = imvec(g_style.text);
    st.Colors[ImGuiCol_TextDisabled] = imvec(g_style.text);
    st.Colors[ImGuiCol_Border] = imvec(g_style.border);
    st.Colors[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    // Idle, hovered and active fields share one background, so pointing at a field or typing in it
    // does not change its fill.
    st.Colors[ImGuiCol_FrameBg] = imvec(g_style.edit);
    st.Colors[ImGuiCol_FrameBgHovered] = imvec(g_style.edit);
    st.Colors[ImGuiCol_FrameBgActive] = imvec(g_style.edit);
    st.Colors[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
    ImVec4 sel = imvec(g_style.selection);
    sel.w = 0.55f;  // the toolkit draws selected text in the text colour, over this
    st.Colors[ImGuiCol_TextSelectedBg] = sel;
}

// Room left in the edit field being drawn, so that a paste that does not fit whole is cut
// (at a character boundary) instead of refused.
size_t g_paste_room = 4095;

// The last paste as the edit field took it (wiped with the edit state).
std::string cleaned;

// ImGui calls this for a paste. The returned text lives in `cleaned`, so it is valid until the
// next paste or tk_edit_wipe.
const char *clip_get_cb(void *) {
    const char *raw = winkit_clipboard_get();
    // Cleaning never lengthens the text, so the raw length plus a terminator is room enough even
    // when the limit passed below is larger. That limit counts the terminator: with room for 10
    // bytes it is 11.
    cleaned.assign(strlen(raw) + 1, '\0');
    size_t n = tk_clipboard_clean(raw, cleaned.data(), std::min<size_t>(4096, g_paste_room + 1));
    cleaned.resize(n);
    return cleaned.c_str();
}
void clip_set_cb(void *, const char *text) { winkit_clipboard_set(text); }

// Creates a context of either kind and leaves ImGui's current context as it was, unless there was
// none. Style and default font set earlier are applied here, so contexts made after tk_style_apply
// match those made before.
tk_ctx *make_ctx(int headless) {
    // The atlas must exist before CreateContext: given null, ImGui would make a private atlas for
    // this context.
    ensure_atlas();
    tk_ctx *ctx = new tk_ctx();
    ImGuiContext *prev = ImGui::GetCurrentContext();
    ctx->im = ImGui::CreateContext(g_atlas);
    ctx->headless = headless;
    // Headless contexts log from the start; window contexts do so after tk_log_enable.
    ctx->log_on = headless;
    ImGui::SetCurrentContext(ctx->im);
    ImGuiIO &io = ImGui::GetIO();
    // Draw lists may pass 65,536 vertices; the renderer takes vertex offsets (as the OpenGL 3
    // renderer declares too), which a headless context has to say itself.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.IniFilename = nullptr;  // no saved settings
    io.LogFilename = nullptr;
    // A steady caret also keeps the draw data of an idle field the same from frame to frame, so
    // tk_frame_end does not report a change for each blink.
    io.ConfigInputTextCursorBlink = false;
    io.GetClipboardTextFn = clip_get_cb;
    io.SetClipboardTextFn = clip_set_cb;
    if (g_default_font.impl) io.FontDefault = (ImFont *)g_default_font.impl;
    // Tells ImGui which KeysDown entry belongs to each key it knows. The entries are the window
    // kit's own codes, so tk_panel_begin can copy the key array straight across.
    const int map[][2] = {
        {ImGuiKey_Tab, WINKIT_KEY_TAB},         {ImGuiKey_LeftArrow, WINKIT_KEY_LEFT},
        {ImGuiKey_RightArrow, WINKIT_KEY_RIGHT}, {ImGuiKey_UpArrow, WINKIT_KEY_UP},
        {ImGuiKey_DownArrow, WINKIT_KEY_DOWN},   {ImGuiKey_PageUp, WINKIT_KEY_PAGE_UP},
        {ImGuiKey_PageDown, WINKIT_KEY_PAGE_DOWN}, {ImGuiKey_Home, WINKIT_KEY_HOME},
        {ImGuiKey_End, WINKIT_KEY_END},          {ImGuiKey_Insert, WINKIT_KEY_INSERT},
        {ImGuiKey_Delete, WINKIT_KEY_DELETE},    {ImGuiKey_Backspace, WINKIT_KEY_BACKSPACE},
        {ImGuiKey_Space, WINKIT_KEY_SPACE},      {ImGuiKey_Enter, WINKIT_KEY_ENTER},
        {ImGuiKey_Escape, WINKIT_KEY_ESCAPE},    {ImGuiKey_KeyPadEnter, WINKIT_KEY_KP_ENTER},
        {ImGuiKey_A, WINKIT_KEY_A},              {ImGuiKey_C, WINKIT_KEY_C},
        {ImGuiKey_V, WINKIT_KEY_V},              {ImGuiKey_X, WINKIT_KEY_X},
        {ImGuiKey_Y, WINKIT_KEY_Y},              {ImGuiKey_Z, WINKIT_KEY_Z},
    };
    for (auto &m : map) io.KeyMap[m[0]] = m[1];
    apply_style(ImGui::GetStyle());
    ImGui::SetCurrentContext(prev ? prev : ctx->im);
    if (!g_current) g_current = ctx;
    g_ctxs.push_back(ctx);
    return ctx;
}

// ImGui works on a global current context, so functions switch to theirs before calling it. This
// also makes the context the answer of tk_current.
void use(tk_ctx *ctx) {
    if (ImGui::GetCurrentContext() != ctx->im) ImGui::SetCurrentContext(ctx->im);
    g_current = ctx;
}

// The panel's draw list, or null when no ImGui frame is open. Callers treat null as nothing to
// draw, which lets them run without a panel.
ImDrawList *dl(tk_ctx *ctx) {
    if (!ctx || !ctx->im_frame) return nullptr;
    use(ctx);
    return ImGui::GetWindowDrawList();
}

// Shapes wholly outside the scissor or the window are dropped before they cost vertices,
// so long lists scrolled out of view stay cheap.
bool culled(tk_ctx *ctx, float x, float y, float w, float h) {
    const tk_rect &c = ctx->clip;
    // The visible area is the overlap of scissor and window. With a scissor of {0, 100, 200, 50}
    // in a 400 by 300 window it spans y 100 to 150: a shape at y 160 is dropped, while one that
    // ends exactly at 100 is kept.
    float x0 = std::max(c.x, 0.0f), y0 = std::max(c.y, 0.0f);
    float x1 = std::min(c.x + c.w, ctx->width), y1 = std::min(c.y + c.h, ctx->height);
    return x + w < x0 || y + h < y0 || x > x1 || y > y1;
}

// Logs a rectangle of the given kind; returns where to draw it, or null when nothing shows.
ImDrawList *rect_shape(tk_ctx *ctx, int kind, tk_rect r, float radius, tk_col c) {
    tk_log_entry e{};
    e.kind = kind;
    e.r = r;
    e.radius = radius;
    e.col = c;
    // Logged before the visibility test, so the log also holds rectangles that are empty, scrolled
    // away or called for without a panel.
    log_push(ctx, e);
    ImDrawList *d = dl(ctx);
    if (!d || r.w <= 0 || r.h <= 0 || culled(ctx, r.x, r.y, r.w, r.h)) return nullptr;
    return d;
}

// Strokes land on the device pixel grid, a whole number of pixels wide: a 1-unit line placed
// by logical units alone falls across two pixels at a non-integer scale (and at scale 1 the
// toolkit's own half-unit inset puts it on a pixel border), and each of them shows the colour
// only in part. The width rounds half down (1.25 and 1.5 give one pixel, 2 and 2.5 two), never
// below one pixel.
float stroke_px(float thickness, float s) { return std::max(1.0f, std::ceil(thickness * s - 0.5f)); }
// The device pixel a shape edge at v (pixels) starts: the first whose centre lies at or after it,
// as filled rectangles are rasterised.
float grid_px(float v) { return std::ceil(v - 0.5f); }

// While it lives, the draw list's anti-aliasing fringe is one device pixel (the toolkit's is one
// logical unit, which spreads a thin line over its neighbours at scales above 1).
struct FringeOnGrid {
    ImDrawList *d;
    float saved;
    FringeOnGrid(ImDrawList *dl, float s) : d(dl), saved(dl->_FringeScale) { d->_FringeScale = 1.0f / s; }
    ~FringeOnGrid() { d->_FringeScale = saved; }
    // Not copyable: a copy would put the saved fringe back a second time, at its own end of life.
    FringeOnGrid(const FringeOnGrid &) = delete;
    FringeOnGrid &operator=(const FringeOnGrid &) = delete;
};

// The outline of r, inside it: its outer border on the pixels where a fill of r starts and
// ends, corners concentric with such a fill's.
void stroke_on_grid(tk_ctx *ctx, ImDrawList *d, tk_rect r, float radius, float thickness, tk_col c) {
    const float s = ctx->scale > 0 ? ctx->scale : 1.0f, px = stroke_px(thickness, s);
    const float x0 = grid_px(r.x * s), y0 = grid_px(r.y * s);
    const float x1 = grid_px((r.x + r.w) * s), y1 = grid_px((r.y + r.h) * s);
    // A rectangle that covers no whole pixel after rounding draws nothing.
    if (x1 - x0 < 1 || y1 - y0 < 1) return;
    if (x1 - x0 <= 2 * px || y1 - y0 <= 2 * px) {  // all edge: the rectangle filled
        d->AddRectFilled(ImVec2(x0 / s, y0 / s), ImVec2(x1 / s, y1 / s), imcol(c), radius);
        return;
    }
    // A stroke is centred on its path, so the path lies half a line width inside the edge; on the
    // edge itself, half of the line would fall outside the rectangle. The corner radius shrinks by
    // the same amount.
    const float h = px * 0.5f;
    const FringeOnGrid fringe(d, s);
    d->PathRect(ImVec2((x0 + h) / s, (y0 + h) / s), ImVec2((x1 - h) / s, (y1 - h) / s),
                std::max(0.0f, radius - h / s), 0);
    d->PathStroke(imcol(c), ImDrawFlags_Closed, px / s);
}

// Logs a circle (variant 1: an outline); returns where to draw it, or null when nothing shows.
ImDrawList *circle_shape(tk_ctx *ctx, float cx, float cy, float radius, tk_col c, int variant) {
    tk_log_entry e{};
    e.kind = TKL_CIRCLE;
    e.r = {cx - radius, cy - radius, radius * 2, radius * 2};
    e.radius = radius;
    e.col = c;
    e.variant = variant;
    log_push(ctx, e);
    ImDrawList *d = dl(ctx);
    if (!d || radius <= 0 || culled(ctx, cx - radius, cy - radius, 2 * radius, 2 * radius)) return nullptr;
    return d;
}

}  // namespace

// ---- Contexts -----------------------------------------------------------------------------------

tk_ctx *tk_setup(int max_vertices, float scale) {
    // The order matters: the vertex limit is set and the new context is current before the
    // graphics side starts.
    winkit_gl_set_max_vertices(max_vertices);
    tk_ctx *ctx = make_ctx(0);
    ctx->scale = scale > 0 ? scale : 1.0f;
    use(ctx);
    winkit_gl_toolkit_init();
    return ctx;
}

tk_ctx *tk_headless_create() { return make_ctx(1); }

void tk_destroy(tk_ctx *ctx) {
    if (!ctx) return;
    // The graphics side is shut down while its ImGui context still exists and is current.
    if (!ctx->headless) {
        use(ctx);
        winkit_gl_toolkit_shutdown();
    }
    if (ctx->im_frame) {
        use(ctx);
        ImGui::EndFrame();
    }
    // The context was created with the shared atlas, so ImGui leaves that atlas alone here and
    // other contexts can go on using it.
    ImGui::DestroyContext(ctx->im);
    if (g_current == ctx) g_current = nullptr;
    // tk_atlas_install writes to each context in this list, so a freed one must not stay in it.
    g_ctxs.erase(std::remove(g_ctxs.begin(), g_ctxs.end(), ctx), g_ctxs.end());
    delete ctx;
}

tk_ctx *tk_current() { return g_current; }
int tk_is_headless(tk_ctx *ctx) { return ctx ? ctx->headless : 0; }
tk_input *tk_in(tk_ctx *ctx) { return &ctx->in; }
float tk_scale(tk_ctx *ctx) { return ctx->scale; }
float tk_dt(tk_ctx *ctx) { return ctx ? ctx->dt : 1.0f / 60; }

void tk_set_cursor(tk_ctx *ctx, int cursor) {
    if (!ctx) return;
    ctx->cursor = cursor;
}
int tk_cursor(tk_ctx *ctx) { return ctx ? ctx->cursor : 0; }

// ---- Input --------------------------------------------------------------------------------------

void tk_feed(tk_ctx *ctx, const winkit_event *ev) {
    if (!ctx || !ev) return;
    // Headless callers feed logical units already, so their positions are not divided, whatever
    // scale the frame uses.
    float s = ctx->headless ? 1.0f : ctx->scale;
    switch (ev->type) {
    case WINKIT_EV_MOUSE_MOVE:
        ctx->mx = ev->mouse_x / s;
        ctx->my = ev->mouse_y / s;
        break;
    case WINKIT_EV_MOUSE_DOWN:
    case WINKIT_EV_MOUSE_UP:
        // Other buttons are dropped, since the state arrays have three entries.
        if (ev->button >= 0 && ev->button < 3)
            ctx->queue.push_back({Q_BUTTON, ev->button, ev->type == WINKIT_EV_MOUSE_DOWN, 0});
        break;
    case WINKIT_EV_MOUSE_SCROLL:
        ctx->wheel_acc += ev->scroll_y;
        break;
    case WINKIT_EV_KEY_DOWN:
    case WINKIT_EV_KEY_UP:
        if (ev->key >= 0 && ev->key < 512)
            ctx->queue.push_back({Q_KEY, ev->key, ev->type == WINKIT_EV_KEY_DOWN, 0});
        break;
    case WINKIT_EV_CHAR:
        ctx->queue.push_back({Q_CHAR, 0, 0, ev->codepoint});
        break;
    default:
        break;
    }
}

// Starts a frame and applies the waiting input. It opens no ImGui frame yet; tk_panel_begin does
// that from the state set here.
void tk_frame_begin(tk_ctx *ctx, float width, float height, float scale, float dt) {
    // A frame that was begun but never ended or rendered is closed first, since ImGui needs each
    // NewFrame matched by an end.
    if (ctx->im_frame) {
        use(ctx);
        ImGui::EndFrame();
        ctx->im_frame = 0;
    }
    ctx->width = width;
    ctx->height = height;
    // A scale of zero or less keeps the previous one, so later divisions by the scale stay
    // defined. The time step gets a default for a like reason: ImGui expects a positive one.
    if (scale > 0) ctx->scale = scale;
    ctx->dt = dt > 0 ? dt : 1.0f / 60.0f;
    ctx->in_frame = 1;
    ctx->built_valid = 0;
    ctx->scissor_pushed = 0;
    ctx->clip = {-16384, -16384, 32768, 32768};
    if (ctx->log_on) ctx->log.clear();
    // One transition per button or key per frame, so a press and release in one frame
    // are seen as two frames; the rest waits for the next frame.
    int prev_left = ctx->btn[0];
    int touched_btn[3] = {0, 0, 0};
    std::vector<char> touched_key(512, 0);
    memset(ctx->pressed, 0, sizeof ctx->pressed);
    ctx->chars.clear();
    size_t i = 0;
    for (; i < ctx->queue.size(); i++) {
        QueuedEv &q = ctx->queue[i];
        if (q.kind == Q_BUTTON) {
            // Stops at the first second change of the same button and leaves everything behind it
            // queued, which keeps the order of events. For press, release, key A, this frame sees
            // the press; the release and the key come in the next.
            if (touched_btn[q.index]) break;
            touched_btn[q.index] = 1;
            ctx->btn[q.index] = q.down;
        } else if (q.kind == Q_KEY) {
            if (touched_key[q.index]) break;
            touched_key[q.index] = 1;
            // A key held down repeats: each repeat counts as a press.
            if (q.down) ctx->pressed[q.index] = 1;
            ctx->keys[q.index] = q.down;
        } else {
            ctx->chars.push_back(q.cp);
        }
    }
    // Removes the applied part; what is left makes tk_input_pending ask for another frame.
    ctx->queue.erase(ctx->queue.begin(), ctx->queue.begin() + (long)i);
    ctx->in.mx = ctx->mx;
    ctx->in.my = ctx->my;
    ctx->in.left_down = ctx->btn[0];
    // Compares the state before and after the queue ran. With at most one change per frame,
    // pressed and released cannot both be set.
    ctx->in.left_pressed = !prev_left && ctx->btn[0];
    ctx->in.left_released = prev_left && !ctx->btn[0];
    ctx->in.wheel_y = ctx->wheel_acc;
    ctx->wheel_acc = 0;
    // The cursor goes back to the default each frame, so whatever wants a hand must ask for it
    // again while it is hovered.
    ctx->cursor = WINKIT_CURSOR_DEFAULT;
}

// Copies the context's input into ImGui, starts its frame and opens the panel over the full
// window. A return of 0 means the panel is already closed again, so tk_panel_end belongs after a 1
// alone.
int tk_panel_begin(tk_ctx *ctx) {
    use(ctx);
    ensure_atlas();
    ImGuiIO &io = ImGui::GetIO();
    // At least 1 by 1, so a minimised window with no size still gives ImGui a usable display.
    io.DisplaySize = ImVec2(ctx->width > 1 ? ctx->width : 1, ctx->height > 1 ? ctx->height : 1);
    io.DisplayFramebufferScale = ImVec2(ctx->scale, ctx->scale);
    io.DeltaTime = ctx->dt;
    io.MousePos = ImVec2(ctx->in.mx, ctx->in.my);
    for (int b = 0; b < 3; b++) io.MouseDown[b] = ctx->btn[b] != 0;
    io.MouseWheel = 0;  // the draw kit's scroll areas take the wheel
    // ImGui gets the held state, not events; it works out presses and repeats from how long a key
    // stays down.
    for (int k = 0; k < 512; k++) io.KeysDown[k] = ctx->keys[k] != 0;
    io.KeyCtrl = ctx->keys[WINKIT_KEY_LEFT_CONTROL] || ctx->keys[WINKIT_KEY_RIGHT_CONTROL];
    io.KeyShift = ctx->keys[WINKIT_KEY_LEFT_SHIFT] || ctx->keys[WINKIT_KEY_RIGHT_SHIFT];
    io.KeyAlt = ctx->keys[WINKIT_KEY_LEFT_ALT] || ctx->keys[WINKIT_KEY_RIGHT_ALT];
    io.KeySuper = ctx->keys[WINKIT_KEY_LEFT_SUPER] || ctx->keys[WINKIT_KEY_RIGHT_SUPER];
    for (uint32_t cp : ctx->chars) {
        // Control characters are left out; Enter, Tab and Backspace reach the edit field as keys.
        if (cp >= 0x20 && cp != 0x7F) io.AddInputCharacter(cp);
    }
    ctx->chars.clear();
    if (!ctx->headless) winkit_gl_toolkit_new_frame();
    ImGui::NewFrame();
    ctx->im_frame = 1;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground |
                                   ImGuiWindowFlags_NoFocusOnAppearing;
    bool shown = ImGui::Begin("vexonet", nullptr, flags);
    if (!shown) {
        // ImGui wants End after each Begin, even one that returned false.
        ImGui::End();
        return 0;
    }
    return 1;
}

void tk_panel_end(tk_ctx *ctx) {
    use(ctx);
    if (!ctx->im_frame) return;
    // At most one scissor is on the stack, since tk_scissor replaces the last. It must be popped
    // before End or ImGui's clip stack is left unbalanced.
    if (ctx->scissor_pushed) {
        ImGui::GetWindowDrawList()->PopClipRect();
        ctx->scissor_pushed = 0;
    }
    ImGui::End();
}

namespace {

void put_bytes(std::vector<uint8_t> &out, const void *p, size_t n) {
    const uint8_t *b = (const uint8_t *)p;
    out.insert(out.end(), b, b + n);
}

// Everything that decides the pixels of a frame: the display, the textures, and per draw
// list its vertices, indices and commands.
void draw_bytes(const ImDrawData *dd, std::vector<uint8_t> &out) {
    out.clear();
    const float disp[4] = {dd->DisplaySize.x, dd->DisplaySize.y, dd->FramebufferScale.x, dd->FramebufferScale.y};
    put_bytes(out, disp, sizeof disp);
    const unsigned gen = winkit_image_generation();
    put_bytes(out, &gen, sizeof gen);
    for (int n = 0; n < dd->CmdListsCount; n++) {
        const ImDrawList *l = dd->CmdLists[n];
        // The counts go in ahead of the data, so the same bytes divided differently among lists or
        // buffers do not compare equal.
        const int counts[3] = {l->VtxBuffer.Size, l->IdxBuffer.Size, l->CmdBuffer.Size};
        put_bytes(out, counts, sizeof counts);
        put_bytes(out, l->VtxBuffer.Data, (size_t)l->VtxBuffer.Size * sizeof(ImDrawVert));
        put_bytes(out, l->IdxBuffer.Data, (size_t)l->IdxBuffer.Size * sizeof(ImDrawIdx));
        for (const ImDrawCmd &c : l->CmdBuffer) {
            // Members are copied one by one instead of the whole command, so padding bytes cannot
            // make two equal frames look different.
            const uintptr_t tex = (uintptr_t)c.TextureId;
            const unsigned v[3] = {c.VtxOffset, c.IdxOffset, c.ElemCount};
            put_bytes(out, &c.ClipRect, sizeof c.ClipRect);
            put_bytes(out, &tex, sizeof tex);
            put_bytes(out, v, sizeof v);
        }
    }
}

}  // namespace

int tk_frame_end(tk_ctx *ctx) {
    use(ctx);
    ctx->in_frame = 0;
    if (ctx->im_frame) {
        ImGui::Render();
        ctx->im_frame = 0;
        draw_bytes(ImGui::GetDrawData(), ctx->built);
        ctx->built_valid = 1;
    }
    // With no panel drawn since tk_frame_begin there is nothing to compare, and the frame reports
    // no change.
    if (!ctx->built_valid) return 0;
    // The sizes are compared first, so memcmp runs on equal lengths alone.
    return ctx->built.size() != ctx->shown.size() || memcmp(ctx->built.data(), ctx->shown.data(), ctx->built.size()) != 0;
}

void tk_render(tk_ctx *ctx, int fb_w, int fb_h) {
    use(ctx);
    ctx->in_frame = 0;
    if (ctx->im_frame) {
        ImGui::Render();
        ctx->im_frame = 0;
    } else if (!ctx->built_valid) {
        return;  // no frame was begun
    }
    if (ctx->built_valid) {
        // The frame about to be shown becomes the reference for the next comparison; swapping
        // keeps both buffers' memory for reuse.
        ctx->shown.swap(ctx->built);
        ctx->built_valid = 0;
    }
    if (!ctx->headless) {
        // ImGui keeps the draw data of its last Render until the next NewFrame, so it is still
        // there when tk_frame_end ended the frame earlier.
        winkit_gl_toolkit_render(ImGui::GetDrawData(), fb_w, fb_h);
        winkit_set_cursor(ctx->cursor);
    }
}

void tk_forget_shown(tk_ctx *ctx) {
    // An empty record never equals a built one, which always holds at least the display size and
    // the texture generation.
    if (ctx) ctx->shown.clear();
}

int tk_input_pending(tk_ctx *ctx) {
    if (!ctx) return 0;
    if (!ctx->queue.empty() || ctx->wheel_acc != 0) return 1;
    // A key or button held down: the toolkit repeats keys by time, frame after frame.
    for (int b = 0; b < 3; b++)
        if (ctx->btn[b]) return 1;
    // The modifier codes form an unbroken range, 340 to 347. Holding one repeats nothing, so it
    // does not keep frames going.
    for (int k = 0; k < 512; k++)
        if (ctx->keys[k] && !(k >= WINKIT_KEY_LEFT_SHIFT && k <= WINKIT_KEY_RIGHT_SUPER)) return 1;
    return 0;
}

// Reads the marks tk_frame_begin set, so the answer stays the same for the whole frame. Codes
// outside 0 to 511 give 0.
int tk_key_pressed(tk_ctx *ctx, int key) { return ctx && key >= 0 && key < 512 && ctx->pressed[key]; }

// ---- Draw list ----------------------------------------------------------------------------------

void tk_scissor(tk_ctx *ctx, tk_rect r) {
    tk_log_entry e{};
    e.kind = TKL_SCISSOR;
    e.r = r;
    log_push(ctx, e);
    ImDrawList *d = dl(ctx);
    if (!d) return;
    if (ctx->scissor_pushed) d->PopClipRect();
    float w = r.w < 0 ? 0 : r.w, h = r.h < 0 ? 0 : r.h;
    ctx->clip = {r.x, r.y, w, h};
    // The last argument tells ImGui not to intersect with the clip already there, so r alone
    // decides the area; negative sizes have become 0, which hides everything.
    d->PushClipRect(ImVec2(r.x, r.y), ImVec2(r.x + w, r.y + h), false);
    ctx->scissor_pushed = 1;
}

void tk_fill_rect(tk_ctx *ctx, tk_rect r, float radius, tk_col c) {
    ImDrawList *d = rect_shape(ctx, TKL_FILL, r, radius, c);
    if (!d) return;
    d->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), imcol(c), radius);
}

void tk_stroke_rect(tk_ctx *ctx, tk_rect r, float radius, float thickness, tk_col c) {
    ImDrawList *d = rect_shape(ctx, TKL_STROKE, r, radius, c);
    if (!d) return;
    stroke_on_grid(ctx, d, r, radius, thickness, c);
}

void tk_fill_circle(tk_ctx *ctx, float cx, float cy, float radius, tk_col c) {
    ImDrawList *d = circle_shape(ctx, cx, cy, radius, c, 0);
    if (!d) return;
    // A segment count of 0 lets ImGui choose one from the radius.
    d->AddCircleFilled(ImVec2(cx, cy), radius, imcol(c), 0);
}

void tk_stroke_circle(tk_ctx *ctx, float cx, float cy, float radius, float thickness, tk_col c) {
    ImDrawList *d = circle_shape(ctx, cx, cy, radius, c, 1);
    if (!d) return;
    const float s = ctx->scale > 0 ? ctx->scale : 1.0f, px = stroke_px(thickness, s);
    const FringeOnGrid fringe(d, s);
    d->AddCircle(ImVec2(cx, cy), radius, imcol(c), 0, px / s);
}

void tk_image(tk_ctx *ctx, winkit_image img, tk_rect r, tk_col tint) {
    tk_log_entry e{};
    e.kind = TKL_IMAGE;
    e.r = r;
    e.col = tint;
    e.image = img;
    log_push(ctx, e);
    ImDrawList *d = dl(ctx);
    if (!d || !img || culled(ctx, r.x, r.y, r.w, r.h)) return;
    d->AddImage((ImTextureID)(uintptr_t)img, ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), ImVec2(0, 0),
                ImVec2(1, 1), imcol(tint));
}

// Measures the prepared text, the same form tk_text draws, so each '?' put in place of a bad byte
// counts towards the width. Missing text or a missing font measures 0.
float tk_text_width(const tk_font *f, const char *s, size_t len) {
    ImFont *font = font_of(f);
    if (!font || !s || len == 0) return 0;
    prepare_text(s, len, t_text);
    float h = f ? f->height : font->FontSize;
    ImVec2 sz = font->CalcTextSizeA(h, FLT_MAX, 0.0f, t_text.data(), t_text.data() + t_text.size());
    return sz.x;
}

void tk_text(tk_ctx *ctx, const tk_font *f, float x, float y, tk_col c, const char *s, size_t len) {
    if (!s) return;
    // The log is checked here, ahead of log_push, because measuring the text costs time that a
    // context without a log should not spend.
    if (ctx && ctx->log_on) {
        tk_log_entry e{};
        e.kind = TKL_TEXT;
        e.slot = f ? f->slot : -1;
        e.col = c;
        e.r = {x, y, tk_text_width(f, s, len) + 2, f ? f->height : 0};
        log_text(ctx, TKL_TEXT, s, len, e);
        log_push(ctx, e);
    }
    ImDrawList *d = dl(ctx);
    ImFont *font = font_of(f);
    if (!d || !font || len == 0) return;
    float h = f ? f->height : font->FontSize;
    if (culled(ctx, x, y, 1, h)) {
        const tk_rect &c = ctx->clip;
        // The width is not known here, and text that starts left of the scissor may still reach
        // into it. So the text is dropped for lying above or below the visible area, not for its
        // horizontal place.
        if (y > c.y + c.h || y + h < c.y || y > ctx->height || y + h < 0) return;  // rows only
    }
    prepare_text(s, len, t_text);
    d->AddText(font, h, ImVec2(x, y), imcol(c), t_text.data(), t_text.data() + t_text.size());
}


int tk_font_has_glyph(const tk_font *f, uint32_t cp) {
    ImFont *font = font_of(f);
    if (!font) return 0;
    if (cp > 0xFFFF) {
        cp = supp_to_pua(cp);
        if (!cp) return 0;
    }
    const ImFontGlyph *g = font->FindGlyphNoFallback((ImWchar)cp);
    return g != nullptr && g->Codepoint == cp;
}

float tk_font_bake_px(const tk_font *f) {
    ImFont *font = font_of(f);
    // The size the glyphs were rasterised at, which can differ from the height in tk_font that
    // text is drawn with.
    return font ? font->FontSize : 0;
}

// ---- Edit field ---------------------------------------------------------------------------------

size_t tk_clipboard_clean(const char *in, char *out, size_t cap) {
    if (!out || cap == 0) return 0;
    size_t n = 0, len = in ? strlen(in) : 0, i = 0;
    while (i < len) {
        uint32_t cp;
        int k = tk_utf8_next(in + i, len - i, &cp);
        // Keeps a byte for the terminator. With cap 5, three letters and then a two-byte character
        // would need 3 + 2 + 1 = 6, so the copy stops after the letters.
        if (n + (size_t)k + 1 > cap) break;  // whole characters only
        // Each of these bytes becomes its own space, so a CR LF pair gives two.
        if (in[i] == '\n' || in[i] == '\r' || in[i] == '\t') {
            out[n++] = ' ';
        } else {
            memcpy(out + n, in + i, (size_t)k);
            n += (size_t)k;
        }
        i += (size_t)k;
    }
    out[n] = 0;
    return n;
}

void tk_edit_focus(tk_ctx *ctx, const char *id) {
    // A later request replaces an earlier one that no field has taken yet.
    if (ctx && id) ctx->focus_next = id;
}

int tk_edit_active(tk_ctx *ctx) {
    if (!ctx) return 0;
    const ImGuiContext &g = *ctx->im;
    // ActiveId may belong to any kind of widget; it is an edit field when the text state carries
    // the same id.
    return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
}

namespace {

// Soft line breaks of a wrapped field: every '\n' back to a space, then a space becomes a
// break where the line would pass max_w. The byte count never changes, so the cursor and the
// selection stay where they were.
void reflow(char *b, int len, ImFont *font, float fh, float max_w) {
    if (!font || len <= 0) return;
    // Earlier breaks are undone first, so the result depends on the text and width alone and an
    // edit leaves no stale break behind.
    for (int i = 0; i < len; i++)
        if (b[i] == '\n') b[i] = ' ';
    int ls = 0, sp = -1;  // line start, the last space after it
    for (int i = 0; i <= len; i++) {
        // The end of the text counts as the end of a word, so the last word is measured too.
        if (i < len && b[i] != ' ') continue;
        // The width runs from the line start to the end of the current word. With characters 10
        // wide and max_w 50, "aa bb cc" fits up to "aa bb" (50) but not to its end (80), so the
        // second space becomes the break. A single word wider than the line has no space to break
        // at and stays whole.
        if (sp >= ls && font->CalcTextSizeA(fh, FLT_MAX, 0.0f, b + ls, b + i).x > max_w) {
            b[sp] = '\n';
            ls = sp + 1;
        }
        if (i < len) sp = i;
    }
}

// What wrap_cb needs for wrapping. It lives on edit_field's stack and is read during the
// InputTextMultiline call alone.
struct WrapData {
    ImFont *font;
    float fh, max_w;
};

int wrap_cb(ImGuiInputTextCallbackData *d) {
    // A non-zero result makes ImGui drop the character, whether it was typed or pasted.
    if (d->EventFlag == ImGuiInputTextFlags_CallbackCharFilter)
        return d->EventChar == '\n' || d->EventChar == '\r' || d->EventChar == '\t';  // one phrase
    const WrapData *w = (const WrapData *)d->UserData;
    std::string before(d->Buf, (size_t)d->BufTextLen);
    reflow(d->Buf, d->BufTextLen, w->font, w->fh, w->max_w);
    // ImGui copies the buffer back into its own text when this is set, so it is set just when a
    // break moved.
    if (memcmp(before.data(), d->Buf, before.size()) != 0) d->BufDirty = true;
    // The copy holds what the user typed, which may be a secret, so it is wiped before its memory
    // is released.
    OPENSSL_cleanse(before.data(), before.size());
    return 0;
}

// Draws one edit field and lets ImGui edit buf in place. It changes style, font, id stack, key map
// and paste room for the call and puts each back before it returns, so an early return may not be
// added between those steps.
int edit_field(tk_ctx *ctx, const char *id, char *buf, int *count, int cap, const tk_font *f, tk_rect r,
               const tk_edit_style *st, int locked, int wrapped) {
    if (!ctx || !buf || !count || cap <= 0 || !ctx->im_frame) return 0;
    use(ctx);
    int c = *count;
    // Brings a bad count into 0 to cap - 1, so the terminator written below lands inside the
    // buffer.
    if (c < 0) c = 0;
    if (c > cap - 1) c = cap - 1;
    buf[c] = 0;
    ImFont *font = font_of(f);
    float fh = f ? f->height : (font ? font->FontSize : 13);
    tk_edit_style def = {12, 9, 8, 1};
    if (!st) st = &def;
    // The whole style is copied, and `s` refers to the live one, so the assignment from `saved`
    // near the end restores every member at once.
    ImGuiStyle saved = ImGui::GetStyle();
    ImGuiStyle &s = ImGui::GetStyle();
    s.FramePadding = ImVec2(st->pad_x, st->pad_y);
    s.FrameRounding = st->radius;
    s.FrameBorderSize = 0;  // the border is drawn after the field, on the pixel grid as every stroke
    if (font) ImGui::PushFont(font);
    // The font is baked at one size and shown at another: a font baked at 26 pixels with a height
    // of 13 gets a scale of 0.5.
    ImGui::SetWindowFontScale(font ? fh / font->FontSize : 1.0f);
    float field_h = wrapped ? r.h : fh + 2 * st->pad_y;
    // A one-line field is as high as its text and padding and sits centred in r: in a 40-unit row,
    // 13 of text with a padding of 9 gives 31, placed 4.5 down.
    float y = r.y + (r.h - field_h) * 0.5f;
    ImGui::SetCursorScreenPos(ImVec2(r.x, y));
    ImGui::PushItemWidth(r.w);
    ImGui::PushID(id ? id : "edit");
    // The same label under the same pushed id as the field below, so this is the field's own ImGui
    // id, known before it is drawn.
    ImGuiID wid = ImGui::GetID("##f");
    const int was_active = ImGui::GetActiveID() == wid;
    if (locked) {
        if (was_active) ImGui::ClearActiveID();
        ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    } else if (id && ctx->focus_next == id) {
        ImGui::SetWindowFocus();
        // Gives the keyboard to the next item, so nothing may be submitted between this and the
        // field. A locked field does not get here, and its request stays waiting.
        ImGui::SetKeyboardFocusHere();
        ctx->focus_next.clear();
    }
    g_paste_room = (size_t)cap - 1;
    if (ImGuiInputTextState *ist = ImGui::GetInputTextState(wid)) {
        // The selection may have been made in either direction, so its ends are put in order, then
        // held within the text.
        int a = std::min(ist->Stb.select_start, ist->Stb.select_end);
        int b = std::max(ist->Stb.select_start, ist->Stb.select_end);
        a = std::clamp(a, 0, ist->CurLenW);
        b = std::clamp(b, 0, ist->CurLenW);
        // A paste replaces the selection, so the selected bytes count as free. With cap 64, 60
        // bytes of text and 10 of them selected, 50 are used and 13 fit.
        int used = ist->CurLenA - ImTextCountUtf8BytesFromStr(ist->TextW.Data + a, ist->TextW.Data + b);
        g_paste_room = used >= cap - 1 ? 0 : (size_t)(cap - 1 - used);
    }
    // Escape leaves the field with the text as typed: the toolkit's own Escape would put back
    // the text the field had when it took the keyboard.
    ImGuiIO &io = ImGui::GetIO();
    const int esc_map = io.KeyMap[ImGuiKey_Escape];
    io.KeyMap[ImGuiKey_Escape] = -1;
    bool enter;
    if (wrapped) {
        WrapData wd = {font, fh, r.w - 2 * st->pad_x - 2};
        if (!was_active) reflow(buf, c, font, fh, wd.max_w);  // shown from buf while idle
        // Plain Enter commits and Ctrl+Enter would insert a line end, which wrap_cb then refuses.
        enter = ImGui::InputTextMultiline("##f", buf, (size_t)cap, ImVec2(r.w, r.h),
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CtrlEnterForNewLine |
                                              ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackCharFilter,
                                          wrap_cb, &wd);
    } else {
        enter = ImGui::InputText("##f", buf, (size_t)cap, ImGuiInputTextFlags_EnterReturnsTrue);
    }
    // The key map belongs to the whole context, so it is restored as soon as the field is done.
    io.KeyMap[ImGuiKey_Escape] = esc_map;
    if (st->border > 0)
        stroke_on_grid(ctx, ImGui::GetWindowDrawList(), {r.x, y, r.w, field_h}, st->radius, st->border,
                       (tk_col)ImGui::GetColorU32(ImGuiCol_Border));
    // Acts when the field held the keyboard before this call and still does, so Escape pressed
    // while another item was active does not touch this field.
    if (!locked && was_active && tk_key_pressed(ctx, WINKIT_KEY_ESCAPE) && ImGui::GetActiveID() == wid)
        ImGui::ClearActiveID();
    g_paste_room = 4095;
    if (locked) ImGui::PopItemFlag();
    ImGui::PopID();
    ImGui::PopItemWidth();
    ImGui::SetWindowFontScale(1.0f);
    if (font) ImGui::PopFont();
    s = saved;
    // Makes sure strlen stops inside the buffer; the count handed back is the text's new length in
    // bytes.
    buf[cap - 1] = 0;
    *count = (int)strlen(buf);
    return enter && !locked ? 1 : 0;
}

}  // namespace

int tk_edit(tk_ctx *ctx, const char *id, char *buf, int *count, int cap, const tk_font *f, tk_rect r,
            const tk_edit_style *st, int locked) {
    return edit_field(ctx, id, buf, count, cap, f, r, st, locked, 0);
}

int tk_edit_wrapped(tk_ctx *ctx, const char *id, char *buf, int *count, int cap, const tk_font *f, tk_rect r,
                    const tk_edit_style *st, int locked) {
    return edit_field(ctx, id, buf, count, cap, f, r, st, locked, 1);
}

namespace {
// Clears the full capacity, not just the size, because bytes of a longer earlier text can remain
// past the current end. OPENSSL_cleanse is used since a plain memset before a free may be
// optimised away.
template <typename T>
void wipe_vec(ImVector<T> &v) {
    if (v.Data) OPENSSL_cleanse(v.Data, (size_t)v.Capacity * sizeof(T));
    v.clear();
}
}  // namespace

void tk_edit_wipe(tk_ctx *ctx) {
    if (!ctx) ctx = tk_current();
    if (!ctx || !ctx->im) return;
    ImGuiContext &g = *ctx->im;
    ImGuiInputTextState &s = g.InputTextState;
    // A field that is being edited gives up the keyboard first, since the state it works on is
    // emptied below. ClearActiveID acts on the current context, hence the switch there and back.
    if (s.ID != 0 && g.ActiveId == s.ID) {
        ImGuiContext *prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(ctx->im);
        ImGui::ClearActiveID();
        ImGui::SetCurrentContext(prev);
    }
    wipe_vec(s.TextW);
    wipe_vec(s.TextA);
    wipe_vec(s.InitialTextA);
    OPENSSL_cleanse(&s.Stb, sizeof s.Stb);  // the undo and redo buffers live here
    // With no id the state belongs to no field, so the next field to take the keyboard loads its
    // text from the caller's buffer again.
    s.ID = 0;
    s.CurLenW = s.CurLenA = 0;
    s.TextAIsValid = false;
    OPENSSL_cleanse(g.TempBuffer, sizeof g.TempBuffer);
    wipe_vec(g.IO.InputQueueCharacters);
    // The last paste is shared by all contexts, so wiping one context clears it for the others
    // too.
    if (!cleaned.empty()) OPENSSL_cleanse(cleaned.data(), cleaned.size());
    cleaned.clear();
}

const uint8_t *tk_edit_state_bytes(tk_ctx *ctx, int which, size_t *len) {
    *len = 0;
    if (!ctx) ctx = tk_current();
    if (!ctx || !ctx->im) return nullptr;
    ImGuiInputTextState &s = ctx->im->InputTextState;
    switch (which) {
    // The lengths are capacities, so a check also sees bytes beyond the current text. The pointers
    // lead into live state and go stale when the field is edited or wiped.
    case 0: *len = (size_t)s.TextW.Capacity * sizeof(ImWchar); return (const uint8_t *)s.TextW.Data;
    case 1: *len = (size_t)s.TextA.Capacity; return (const uint8_t *)s.TextA.Data;
    case 2: *len = (size_t)s.InitialTextA.Capacity; return (const uint8_t *)s.InitialTextA.Data;
    case 3: *len = sizeof s.Stb; return (const uint8_t *)&s.Stb;
    default: return nullptr;
    }
}

// ---- Draw-call log ------------------------------------------------------------------------------

void tk_log_enable(tk_ctx *ctx, int on) {
    // Turning the log off keeps the entries it holds until tk_log_clear, so they can still be
    // read.
    if (ctx) ctx->log_on = on;
}
void tk_log_clear(tk_ctx *ctx) {
    if (ctx) ctx->log.clear();
}
int tk_log_count(tk_ctx *ctx) { return ctx ? (int)ctx->log.size() : 0; }
const tk_log_entry *tk_log_at(tk_ctx *ctx, int i) {
    if (!ctx || i < 0 || i >= (int)ctx->log.size()) return nullptr;
    // Points into the log's storage, so it is valid until another entry is logged or the log is
    // cleared.
    return &ctx->log[(size_t)i];
}
void tk_log_button(tk_ctx *ctx, const char *text, int variant, int enabled, tk_rect r) {
    if (!ctx || !ctx->log_on) return;
    tk_log_entry e{};
    e.kind = TKL_BUTTON;
    e.variant = variant;
    e.enabled = enabled;
    e.r = r;
    if (text) log_text(ctx, TKL_BUTTON, text, strlen(text), e);
    log_push(ctx, e);
}
void tk_log_edit(tk_ctx *ctx, const char *text, tk_rect r) {
    if (!ctx || !ctx->log_on) return;
    tk_log_entry e{};
    e.kind = TKL_EDIT;
    e.r = r;
    if (text) log_text(ctx, TKL_EDIT, text, strlen(text), e);
    log_push(ctx, e);
}
void tk_log_control(tk_ctx *ctx, const char *what, tk_rect r, int state) {
    if (!ctx || !ctx->log_on) return;
    tk_log_entry e{};
    e.kind = TKL_CONTROL;
    e.r = r;
    e.variant = state;
    if (what) log_text(ctx, TKL_CONTROL, what, strlen(what), e);
    log_push(ctx, e);
}

void tk_log_badge(tk_ctx *ctx, const char *text, int kind, tk_rect r) {
    if (!ctx || !ctx->log_on) return;
    tk_log_entry e{};
    e.kind = TKL_BADGE;
    e.variant = kind;
    e.r = r;
    if (text) log_text(ctx, TKL_BADGE, text, strlen(text), e);
    log_push(ctx, e);
}

// ---- Font atlas ---------------------------------------------------------------------------------
// An atlas is filled (fonts added and baked, or imported) on any one thread, then installed on
// the main thread, where it becomes the atlas of every toolkit context.

namespace {

// Characters above U+FFFF asked of one font file, put aside by tk_atlas_add until the bake. ttf is
// borrowed, and font is the index of the atlas font that gets the glyphs.
struct SuppReq {
    const uint8_t *ttf;
    float px;
    int font;
    std::vector<uint32_t> cps;
};
// A glyph whose space is reserved but not yet drawn: rect finds its place in the texture once
// packing is done.
struct SuppGlyph {
    int rect, font;
    const uint8_t *ttf;
    float px;
    uint32_t cp;
};

}  // namespace

// An atlas being filled. It touches no shared state, which is why it can be filled on another
// thread. It owns `im` until tk_atlas_install passes that on as the shared atlas.
struct tk_atlas {
    ImFontAtlas *im = new ImFontAtlas();
    std::vector<uint32_t> supp;  // code points above U+FFFF, sorted, and their first stand-in
    uint16_t supp_pua = 0xE000;
    std::vector<SuppReq> reqs;
    // ImGui keeps pointers to these arrays. Adding to the outer vector moves the inner ones but
    // not their storage, so the pointers stay good.
    std::vector<std::vector<ImWchar>> ranges;  // alive until the bake
    std::vector<SuppGlyph> glyphs;
    // The same search as supp_to_pua, over this atlas's own map and not the installed one.
    uint32_t to_pua(uint32_t cp) const {
        auto it = std::lower_bound(supp.begin(), supp.end(), cp);
        if (it == supp.end() || *it != cp) return 0;
        return (uint32_t)supp_pua + (uint32_t)(it - supp.begin());
    }
};

tk_atlas *tk_atlas_create() { return new tk_atlas(); }

void tk_atlas_destroy(tk_atlas *a) {
    if (!a) return;
    delete a->im;
    delete a;
}

void tk_atlas_supp_map(tk_atlas *a, const uint32_t *sorted_cps, int n, uint16_t first_pua) {
    a->supp.assign(sorted_cps, sorted_cps + (n > 0 ? n : 0));
    a->supp_pua = first_pua;
}


// Splits the ranges at U+FFFF: ImGui bakes the lower part itself, and the upper part waits for
// tk_atlas_bake. The range 0xFF00 to 0x10001 gives 0xFF00 to 0xFFFF plus the two single characters
// 0x10000 and 0x10001. Returns the font's index, or -1 for a bad merge index or a font ImGui
// refuses.
int tk_atlas_add(tk_atlas *a, const uint8_t *ttf, size_t len, float px, const uint32_t *ranges, int merge_into) {
    std::vector<ImWchar> bmp;
    std::vector<uint32_t> supp;
    for (const uint32_t *r = ranges; r && r[0]; r += 2) {
        uint32_t lo = r[0], hi = r[1];
        if (lo <= 0xFFFF) {
            bmp.push_back((ImWchar)lo);
            bmp.push_back((ImWchar)std::min<uint32_t>(hi, 0xFFFF));
        }
        for (uint32_t cp = std::max<uint32_t>(lo, 0x10000); cp <= hi; cp++) supp.push_back(cp);
    }
    ImFontAtlas *at = a->im;
    if (merge_into >= 0 && (merge_into >= at->Fonts.Size)) return -1;
    ImFont *dst = merge_into >= 0 ? at->Fonts[merge_into] : nullptr;
    int result = merge_into;
    // A merge that brings upper characters alone adds no ImGui font; its glyphs go straight to the
    // font named by merge_into.
    if (!bmp.empty() || merge_into < 0) {
        // A new font needs at least one range to exist at all, so the space is baked to give the
        // upper characters a font to belong to.
        if (bmp.empty()) bmp = {0x20, 0x20};
        bmp.push_back(0);
        a->ranges.push_back(bmp);
        ImFontConfig cfg;
        // The font file stays the caller's: the atlas neither copies nor frees it.
        cfg.FontDataOwnedByAtlas = false;
        cfg.OversampleH = 1;
        cfg.OversampleV = 1;
        cfg.MergeMode = merge_into >= 0;
        cfg.DstFont = dst;
        ImFont *f = at->AddFontFromMemoryTTF((void *)ttf, (int)len, px, &cfg, a->ranges.back().data());
        if (!f) return -1;
        if (merge_into < 0) result = at->Fonts.Size - 1;
    }
    if (!supp.empty() && result >= 0) a->reqs.push_back({ttf, px, result, supp});
    return result;
}

int tk_atlas_add_default(tk_atlas *a, float px) {
    ImFontConfig cfg;
    cfg.SizePixels = px;
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    ImFont *f = a->im->AddFontDefault(&cfg);
    return f ? a->im->Fonts.Size - 1 : -1;
}

int tk_atlas_bake(tk_atlas *a, int *w, int *h, const uint8_t **alpha) {
    ImFontAtlas *at = a->im;
    // Glyphs above U+FFFF: own rectangles, rasterised after packing.
    for (SuppReq &rq : a->reqs) {
        ImFont *dst = at->Fonts[rq.font];
        for (uint32_t cp : rq.cps) {
            uint32_t pua = a->to_pua(cp);
            int x0, y0, x1, y1;
            float adv;
            // Skips characters that are outside the map or that this font file cannot supply.
            if (!pua || !winkit_ttf_glyph(rq.ttf, rq.px, cp, &x0, &y0, &x1, &y1, &adv)) continue;
            // Blank glyphs have an empty box but still need a rectangle, so each side is at least
            // one pixel.
            int gw = std::max(1, x1 - x0), gh = std::max(1, y1 - y0);
            int id = at->AddCustomRectFontGlyph(dst, (ImWchar)pua, gw, gh, std::round(adv), ImVec2((float)x0, (float)y0));
            a->glyphs.push_back({id, rq.font, rq.ttf, rq.px, cp});
        }
    }
    // Packs the reserved rectangles along with the normal glyphs. Their places are known only
    // after this, so the drawing has to follow it.
    if (!at->Build()) return 0;
    for (SuppGlyph &g : a->glyphs) {
        ImFontAtlasCustomRect *r = at->GetCustomRectByIndex(g.rect);
        // The first pixel is Y rows down and X across: in a texture 512 wide, a rectangle at (10,
        // 3) starts at byte 3 * 512 + 10 = 1546.
        winkit_ttf_raster(g.ttf, g.px, g.cp, at->TexPixelsAlpha8 + r->Y * at->TexWidth + r->X, r->Width, r->Height,
                         at->TexWidth);
        // Custom glyphs come baseline-relative; the toolkit's glyphs are top-of-line relative.
        ImFont *f = at->Fonts[g.font];
        ImFontGlyph *gl = (ImFontGlyph *)f->FindGlyphNoFallback((ImWchar)a->to_pua(g.cp));
        if (gl) {
            // With an ascent of 11.6, rounded to 12, a glyph that starts 10 above the baseline
            // moves from -10 to 2 below the top of the line.
            float asc = std::round(f->Ascent);
            gl->Y0 += asc;
            gl->Y1 += asc;
        }
    }
    a->glyphs.clear();
    a->reqs.clear();
    a->ranges.clear();
    if (!at->TexPixelsAlpha8) return 0;
    *w = at->TexWidth;
    *h = at->TexHeight;
    *alpha = at->TexPixelsAlpha8;
    return 1;
}

// ---- The baked atlas as bytes ---------------------------------------------------------------
// Layout (little-endian, as this machine writes it): "VXAT", version, texture width and
// height, UV scale and white pixel, the line UVs, the font count; per font its size, ascent,
// descent, scale, fallback, ellipsis and dot characters, surface and glyphs; then the alpha
// pixels. Everything a cached atlas brings back is checked before the toolkit sees it.

namespace {

constexpr uint32_t ATLAS_MAGIC = 0x54415856;  // "VXAT"
// Import refuses any other number, so a change of the layout needs a new one.
constexpr uint32_t ATLAS_VERSION = 1;
constexpr int ATLAS_MAX_SIDE = 16384;
// Checked before a font's glyphs are allocated, so a damaged count cannot ask for a huge amount of
// memory.
constexpr int ATLAS_MAX_GLYPHS = 65000;

// Reads values in sequence from a byte range. The first failure clears ok, and every later get
// returns zero without moving, so callers can read a group of values and check ok once after it.
struct Reader {
    const uint8_t *p, *end;
    bool ok = true;
    template <typename T>
    T get() {
        T v{};
        if (!ok || (size_t)(end - p) < sizeof v) {
            ok = false;
            return v;
        }
        // memcpy, because values in the byte stream need not be aligned for their type.
        memcpy(&v, p, sizeof v);
        p += sizeof v;
        return v;
    }
    // Also refuses NaN and infinity. The value is returned even when it is bad, so ok must be
    // checked before it is used.
    float getf(float lo, float hi) {
        const float v = get<float>();
        if (!std::isfinite(v) || v < lo || v > hi) ok = false;
        return v;
    }
};

// Appends the raw bytes of v, so the argument's type fixes the size in the layout and must match
// the type import reads.
template <typename T>
void put(std::vector<uint8_t> &out, T v) {
    put_bytes(out, &v, sizeof v);
}

}  // namespace

int tk_atlas_export(tk_atlas *a, uint8_t **out, size_t *len) {
    *out = nullptr;
    *len = 0;
    ImFontAtlas *g_atlas = a ? a->im : nullptr;  // the one being filled, not the shared one
    // Needs the baked coverage pixels. tk_atlas_install drops them, so an export has to come
    // before it.
    if (!g_atlas || !g_atlas->TexPixelsAlpha8 || g_atlas->TexWidth <= 0 || g_atlas->TexHeight <= 0) return 0;
    std::vector<uint8_t> b;
    put(b, ATLAS_MAGIC);
    put(b, ATLAS_VERSION);
    put(b, (int)IMGUI_VERSION_NUM);
    put(b, g_atlas->TexWidth);
    put(b, g_atlas->TexHeight);
    put(b, g_atlas->TexUvScale);
    put(b, g_atlas->TexUvWhitePixel);
    put_bytes(b, g_atlas->TexUvLines, sizeof g_atlas->TexUvLines);
    put(b, g_atlas->Fonts.Size);
    for (const ImFont *f : g_atlas->Fonts) {
        put(b, f->FontSize);
        put(b, f->Ascent);
        put(b, f->Descent);
        put(b, f->Scale);
        // Widened to 32 bits, so the layout does not depend on the size of ImGui's character type.
        put(b, (uint32_t)f->FallbackChar);
        put(b, (uint32_t)f->EllipsisChar);
        put(b, (uint32_t)f->DotChar);
        put(b, f->MetricsTotalSurface);
        put(b, f->Glyphs.Size);
        for (const ImFontGlyph &g : f->Glyphs) {
            // Packs the code point and two flags into one word: a visible, uncoloured 'A' is
            // 0x40000041.
            put(b, (uint32_t)g.Codepoint | (uint32_t)g.Visible << 30 | (uint32_t)g.Colored << 31);
            // The order is part of the layout; import reads the nine values back one by one in the
            // same order.
            const float v[9] = {g.AdvanceX, g.X0, g.Y0, g.X1, g.Y1, g.U0, g.V0, g.U1, g.V1};
            put_bytes(b, v, sizeof v);
        }
    }
    put_bytes(b, g_atlas->TexPixelsAlpha8, (size_t)g_atlas->TexWidth * (size_t)g_atlas->TexHeight);
    *out = (uint8_t *)malloc(b.size());
    if (!*out) return 0;
    memcpy(*out, b.data(), b.size());
    *len = b.size();
    return 1;
}

// Reads everything into local storage first and touches the atlas only after the last check, so
// bytes that are refused leave it as it was.
int tk_atlas_import(tk_atlas *a, const uint8_t *data, size_t len, int fonts, int *w, int *h, const uint8_t **alpha) {
    ImFontAtlas *g_atlas = a->im;  // the one being filled, not the shared one
    Reader r{data, data + len};
    const uint32_t magic = r.get<uint32_t>(), version = r.get<uint32_t>();
    const int toolkit = r.get<int>();
    const int tw = r.get<int>(), th = r.get<int>();
    if (!r.ok || magic != ATLAS_MAGIC || version != ATLAS_VERSION || toolkit != IMGUI_VERSION_NUM || tw <= 0 ||
        th <= 0 || tw > ATLAS_MAX_SIDE || th > ATLAS_MAX_SIDE)
        return 0;
    const ImVec2 uv_scale = r.get<ImVec2>(), white = r.get<ImVec2>();
    ImVec4 lines[IM_DRAWLIST_TEX_LINES_WIDTH_MAX + 1];
    for (ImVec4 &l : lines) {
        // One read a statement: the order of a call's arguments is the compiler's to choose.
        l.x = r.getf(0, 1);
        l.y = r.getf(0, 1);
        l.z = r.getf(0, 1);
        l.w = r.getf(0, 1);
    }
    const int nfonts = r.get<int>();
    // Written as a negated "within limits", so NaN fails as well. The UV scale is one over the
    // texture size: 512 wide goes with 0.001953125, and the product must come within 0.001 of 1.
    if (!r.ok || nfonts != fonts || nfonts <= 0 || !(std::fabs(uv_scale.x * (float)tw - 1) <= 1e-3f) ||
        !(std::fabs(uv_scale.y * (float)th - 1) <= 1e-3f) ||
        !(white.x >= 0 && white.x <= 1 && white.y >= 0 && white.y <= 1))
        return 0;
    struct FontIn {
        float size, ascent, descent, scale;
        uint32_t fallback, ellipsis, dot;
        int surface;
        std::vector<ImFontGlyph> glyphs;
    };
    std::vector<FontIn> in((size_t)nfonts);
    for (FontIn &f : in) {
        f.size = r.getf(1, 1024);
        f.ascent = r.getf(-4096, 4096);
        f.descent = r.getf(-4096, 4096);
        f.scale = r.getf(0.01f, 100);
        f.fallback = r.get<uint32_t>();
        f.ellipsis = r.get<uint32_t>();
        f.dot = r.get<uint32_t>();
        f.surface = r.get<int>();
        const int n = r.get<int>();
        if (!r.ok || n <= 0 || n > ATLAS_MAX_GLYPHS) return 0;
        f.glyphs.resize((size_t)n);
        for (ImFontGlyph &g : f.glyphs) {
            const uint32_t cp = r.get<uint32_t>();
            g.Codepoint = cp & 0x3FFFFFFF;
            g.Visible = (cp >> 30) & 1;
            g.Colored = (cp >> 31) & 1;
            if (g.Codepoint > 0xFFFF) r.ok = false;  // 16-bit characters only
            g.AdvanceX = r.getf(-4096, 4096);
            g.X0 = r.getf(-4096, 4096);
            g.Y0 = r.getf(-4096, 4096);
            g.X1 = r.getf(-4096, 4096);
            g.Y1 = r.getf(-4096, 4096);
            g.U0 = r.getf(0, 1);
            g.V0 = r.getf(0, 1);
            g.U1 = r.getf(0, 1);
            g.V1 = r.getf(0, 1);
        }
        auto char_ok = [](uint32_t c) { return c <= 0xFFFF; };
        if (!r.ok || !char_ok(f.fallback) || !char_ok(f.ellipsis) || !char_ok(f.dot)) return 0;
    }
    const size_t px = (size_t)tw * (size_t)th;
    if (!r.ok || (size_t)(r.end - r.p) != px) return 0;  // the pixels, and nothing after them
    // All checked: the atlas takes the fonts and the pixels.
    g_atlas->Clear();
    g_atlas->TexWidth = tw;
    g_atlas->TexHeight = th;
    g_atlas->TexUvScale = uv_scale;
    g_atlas->TexUvWhitePixel = white;
    memcpy(g_atlas->TexUvLines, lines, sizeof lines);
    // Allocated with ImGui's allocator because the atlas frees these pixels itself; the fonts
    // below are made with IM_NEW for the same reason.
    g_atlas->TexPixelsAlpha8 = (unsigned char *)IM_ALLOC(px);
    memcpy(g_atlas->TexPixelsAlpha8, r.p, px);
    for (FontIn &f : in) {
        ImFont *font = IM_NEW(ImFont);
        font->ContainerAtlas = g_atlas;
        font->FontSize = f.size;
        font->Ascent = f.ascent;
        font->Descent = f.descent;
        font->Scale = f.scale;
        font->FallbackChar = (ImWchar)f.fallback;
        font->EllipsisChar = (ImWchar)f.ellipsis;
        font->DotChar = (ImWchar)f.dot;
        font->MetricsTotalSurface = f.surface;
        font->Glyphs.resize((int)f.glyphs.size());
        memcpy(font->Glyphs.Data, f.glyphs.data(), f.glyphs.size() * sizeof(ImFontGlyph));
        // Builds the character lookup from the glyphs, so it comes after the glyphs and the
        // special characters are set.
        font->BuildLookupTable();
        g_atlas->Fonts.push_back(font);
    }
    // Marks the atlas as built. It has no font sources, so ensure_atlas must find it ready and not
    // build it again.
    g_atlas->TexReady = true;
    *w = tw;
    *h = th;
    *alpha = g_atlas->TexPixelsAlpha8;
    return 1;
}

// Takes over `a`, which must not be used afterwards. Fonts got from tk_atlas_font earlier point
// into the old atlas, so they have to be fetched again, and tk_style_apply has to be given the
// default font anew.
void tk_atlas_install(tk_atlas *a, winkit_image img) {
    if (!a) return;
    a->im->SetTexID((ImTextureID)(uintptr_t)img);
    // The coverage pixels are in the texture by now, so the copy in memory is dropped; pointers
    // from the bake or import end here.
    a->im->ClearTexData();
    // Every context draws from the new atlas; the old one (and its fonts) goes.
    g_default_font.impl = nullptr;
    for (tk_ctx *c : g_ctxs) {
        c->im->IO.Fonts = a->im;
        c->im->IO.FontDefault = nullptr;
    }
    // Freed after the contexts have been moved to the new atlas, so none is left pointing at it.
    delete g_atlas;
    g_atlas = a->im;
    g_supp = std::move(a->supp);
    g_supp_pua = a->supp_pua;
    delete a;
}

// An index outside the atlas gives a font with a null impl, which font_of later replaces with the
// atlas's first font.
tk_font tk_atlas_font(int index, float height, int slot) {
    tk_font f = {nullptr, height, slot};
    if (g_atlas && index >= 0 && index < g_atlas->Fonts.Size) f.impl = g_atlas->Fonts[index];
    return f;
}

int tk_atlas_size(int *w, int *h) {
    if (!g_atlas) return 0;
    *w = g_atlas->TexWidth;
    *h = g_atlas->TexHeight;
    return g_atlas->TexWidth > 0;
}

// Records the style and default font for contexts made later and applies them to ctx at once. A
// null style or font keeps the earlier one, a null ctx records alone, and other live contexts are
// not restyled.
void tk_style_apply(tk_ctx *ctx, const tk_style *s, const tk_font *default_font) {
    if (s) {
        g_style = *s;
        g_style_set = 1;
    }
    if (default_font) g_default_font = *default_font;
    if (!ctx) return;
    ImGuiContext *prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx->im);
    apply_style(ImGui::GetStyle());
    if (g_default_font.impl) ImGui::GetIO().FontDefault = (ImFont *)g_default_font.impl;
    ImGui::SetCurrentContext(prev);
}
