// Headless toolkit frames for the draw kit, theme and edit-field tests.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/drawkit.h"
#include "ui/winkit.h"
#include "ui/theme.h"

namespace uit {

inline tk_ctx *ctx() {
    static tk_ctx *c = tk_headless_create();
    return c;
}

// One frame: input already fed, then the panel, the draw kit's frame and the drawing.
inline void frame(const std::function<void(tk_ctx *)> &draw) {
    tk_ctx *c = ctx();
    tk_frame_begin(c, 560, 704, 1.0f, 1.0f / 60);
    tk_panel_begin(c);
    dk_frame_begin();
    draw(c);
    tk_panel_end(c);
    tk_render(c, 0, 0);
}

inline void mouse(float x, float y) {
    winkit_event ev{};
    ev.type = WINKIT_EV_MOUSE_MOVE;
    ev.mouse_x = x;
    ev.mouse_y = y;
    tk_feed(ctx(), &ev);
}
inline void button(bool down) {
    winkit_event ev{};
    ev.type = down ? WINKIT_EV_MOUSE_DOWN : WINKIT_EV_MOUSE_UP;
    ev.button = WINKIT_MOUSE_LEFT;
    tk_feed(ctx(), &ev);
}
inline void wheel(float dy) {
    winkit_event ev{};
    ev.type = WINKIT_EV_MOUSE_SCROLL;
    ev.scroll_y = dy;
    tk_feed(ctx(), &ev);
}
inline void key(int k, bool down) {
    winkit_event ev{};
    ev.type = down ? WINKIT_EV_KEY_DOWN : WINKIT_EV_KEY_UP;
    ev.key = k;
    tk_feed(ctx(), &ev);
}
inline void chars(const std::string &utf8) {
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
// A release of everything held, so the next test starts clean.
inline void settle() {
    button(false);
    for (int k : {WINKIT_KEY_LEFT_CONTROL, WINKIT_KEY_ENTER}) key(k, false);
    mouse(-1000, -1000);
    frame([](tk_ctx *) {});
    frame([](tk_ctx *) {});
}

inline std::vector<tk_log_entry> log_of(int kind) {
    std::vector<tk_log_entry> out;
    for (int i = 0; i < tk_log_count(ctx()); i++)
        if (tk_log_at(ctx(), i)->kind == kind) out.push_back(*tk_log_at(ctx(), i));
    return out;
}

}  // namespace uit
