// Headless frames of the whole window for the Receive, Send, DNS and SSL tests: real fonts,
// texts from the string table, clicks and typing through the toolkit's input seam, the
// engines faked through the SIO table (tests/ui/sites_fake.h).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/model.h"
#include "tests/ui/sites_fake.h"
#include "text/strings.h"
#include "ui/sites.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace st {

// Logical size passed to both the toolkit and ui_frame() in every frame, so coordinates in clicks
// and log entries lie within 560 by 704.
constexpr float W = 560, H = 704;

// Built on the first call and shared by every later caller in the process, so input and UI state
// carry over between tests unless reset() runs. The log is switched on here because the lookups
// below read nothing else.
inline tk_ctx *ctx() {
    static tk_ctx *c = [] {
        tk_ctx *x = tk_headless_create();
        std::string dir = std::string(VEXONET_SOURCE_DIR) + "/fonts";
        theme_init_dir(x, 1.0f, dir.c_str());
        tk_log_enable(x, 1);
        return x;
    }();
    return c;
}

inline void feed(int type, float x = 0, float y = 0) {
    winkit_event ev{};
    ev.type = type;
    ev.button = WINKIT_MOUSE_LEFT;
    ev.mouse_x = x;
    ev.mouse_y = y;
    tk_feed(ctx(), &ev);
}

inline void frame() {
    // Clearing first leaves only the newest frame in the log. Entries found by text() or button()
    // point into that log, so take what you need from them before the next frame.
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), W, H, 1.0f, 1.0f / 60);
    ui_frame(ctx(), W, H);
    tk_render(ctx(), 0, 0);
}

// Press and release get a frame each, so the UI sees the button held and then let go. The position
// comes from the move alone, and the log afterwards shows the frame after the release.
inline void click(float x, float y) {
    feed(WINKIT_EV_MOUSE_MOVE, x, y);
    feed(WINKIT_EV_MOUSE_DOWN);
    frame();
    feed(WINKIT_EV_MOUSE_UP);
    frame();
}
inline void click(tk_rect r) { click(r.x + r.w / 2, r.y + r.h / 2); }

// Feeds one event per code point, so a two-byte "é" is one event. No frame is run here; call
// frame() before looking for the result.
inline void type(const std::string &utf8) {
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp;
        int n = tk_utf8_next(utf8.data() + i, utf8.size() - i, &cp);
        winkit_event ev{};
        ev.type = WINKIT_EV_CHAR;
        ev.codepoint = cp;
        tk_feed(ctx(), &ev);
        i += (size_t)n;
    }
}

inline std::vector<tk_log_entry> log_of(int kind) {
    std::vector<tk_log_entry> out;
    for (int i = 0; i < tk_log_count(ctx()); i++)
        if (tk_log_at(ctx(), i)->kind == kind) out.push_back(*tk_log_at(ctx(), i));
    return out;
}
inline const tk_log_entry *text(const std::string &s, bool prefix = false) {
    for (int i = 0; i < tk_log_count(ctx()); i++) {
        const tk_log_entry *e = tk_log_at(ctx(), i);
        if (e->kind != TKL_TEXT) continue;
        if (prefix ? strncmp(e->text, s.c_str(), s.size()) == 0 : s == e->text) return e;
    }
    return nullptr;
}
inline int count_text(const std::string &s) {
    int n = 0;
    for (auto &e : log_of(TKL_TEXT)) n += s == e.text;
    return n;
}
inline const tk_log_entry *button(const std::string &s) {
    // Searches backwards: of two buttons with the same label, the one logged last is returned.
    for (int i = tk_log_count(ctx()) - 1; i >= 0; i--) {
        const tk_log_entry *e = tk_log_at(ctx(), i);
        if (e->kind == TKL_BUTTON && s == e->text) return e;
    }
    return nullptr;
}
// Stroke colour of the outline whose rect starts at (x, y) within half a unit.
inline int has_stroke(tk_col c, float w) {
    // The colour must match exactly and the width within half a unit: for 100, 100.4 passes and
    // 100.5 does not. A width of zero or less accepts any.
    for (auto &e : log_of(TKL_STROKE))
        if (e.col == c && (w <= 0 || std::abs(e.r.w - w) < 0.5f)) return 1;
    return 0;
}

inline void name_row(const char *name, int state) {
    // Appends without a bounds check, so the caller must keep within the array.
    ModelName &m = M.names[M.name_count++];
    memset(&m, 0, sizeof m);
    snprintf(m.name, sizeof m.name, "%s", name);
    m.state = state;
}

// A live model with a wallet, the fakes installed, nothing held down.
inline void reset(int demo = 0) {
    // The release and the far-off pointer are fed first, so the frame below uses them up on the
    // zeroed model before the test's values are set.
    feed(WINKIT_EV_MOUSE_UP);
    feed(WINKIT_EV_MOUSE_MOVE, -1000, -1000);
    memset(&M, 0, sizeof M);
    Ui = UiState{};
    frame();
    ui_frame_reset();
    sites_fake_install();
    SF().wallet.ready = 1;
    SF().status.mesh_running = 1;
    M.demo = demo;
    M.wallet_ready = 1;
    M.balance = 1000 * 100000000LL;
    M.now = 1760000000;
    M.synced = 1;
    M.rate28 = 1000000;
    snprintf(M.address, sizeof M.address, "%s", sites_addr(0x11).c_str());
}

}  // namespace st
