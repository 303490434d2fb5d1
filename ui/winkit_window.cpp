// The window half of the window kit: GLFW 3.3 window and events, an OpenGL 3.3 core context,
// the render pass, RGBA8 textures, the X11 CLIPBOARD, the cursor and the loop's pacing: at
// most 60 frames a second, and between frames a wait for events or for the time the frame
// asked to be called again.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ui/winkit.h"
#include "ui/winkit_internal.h"

namespace {

GLFWwindow *g_win = nullptr;
const winkit_desc *g_desc = nullptr;
int g_quit = 0;
int g_quit_cancelled = 0;
// Visibility as we set it and the iconify callback reports it: asking the X server costs two
// round trips, and the loop asks every frame.
int g_shown = 0;
int g_iconified = 0;
int g_cursor = -1;
GLFWcursor *g_hand = nullptr;
std::string g_clip_local;  // without a window
winkit_image g_fake_image = 0;
double g_frame_s = 1.0 / 60.0;
int g_max_vertices = WINKIT_MAX_VERTICES;
// The frame's request for its next call, seconds from its start (negative: only on an event).
double g_next_in = 0;
int g_event_seen = 0;                // an event arrived since the last frame
std::atomic<int> g_woken{0};         // winkit_wake from another thread
int g_pass_begun = 0;                // this frame drew: swap
std::atomic<long> g_presented{0};
std::atomic<unsigned> g_image_gen{0};  // textures made or freed

void emit(winkit_event &ev) {
    g_event_seen = 1;
    if (g_desc && g_desc->input) g_desc->input(&ev);
}

void mouse_xy(winkit_event &ev) {
    double x = 0, y = 0;
    if (g_win) glfwGetCursorPos(g_win, &x, &y);
    ev.mouse_x = (float)x;
    ev.mouse_y = (float)y;
}

void key_cb(GLFWwindow *, int key, int, int action, int) {
    if (action == GLFW_REPEAT) action = GLFW_PRESS;
    winkit_event ev{};
    ev.type = action == GLFW_PRESS ? WINKIT_EV_KEY_DOWN : WINKIT_EV_KEY_UP;
    ev.key = key;
    emit(ev);
}
void char_cb(GLFWwindow *, unsigned int cp) {
    winkit_event ev{};
    ev.type = WINKIT_EV_CHAR;
    ev.codepoint = cp;
    emit(ev);
}
void button_cb(GLFWwindow *, int button, int action, int) {
    winkit_event ev{};
    ev.type = action == GLFW_PRESS ? WINKIT_EV_MOUSE_DOWN : WINKIT_EV_MOUSE_UP;
    ev.button = button == GLFW_MOUSE_BUTTON_LEFT ? WINKIT_MOUSE_LEFT
                : button == GLFW_MOUSE_BUTTON_RIGHT ? WINKIT_MOUSE_RIGHT
                                                    : WINKIT_MOUSE_MIDDLE;
    mouse_xy(ev);
    emit(ev);
}
void pos_cb(GLFWwindow *, double x, double y) {
    winkit_event ev{};
    ev.type = WINKIT_EV_MOUSE_MOVE;
    ev.mouse_x = (float)x;
    ev.mouse_y = (float)y;
    emit(ev);
}
void scroll_cb(GLFWwindow *, double dx, double dy) {
    winkit_event ev{};
    ev.type = WINKIT_EV_MOUSE_SCROLL;
    ev.scroll_x = (float)dx;
    ev.scroll_y = (float)dy;
    mouse_xy(ev);
    emit(ev);
}
void size_cb(GLFWwindow *, int w, int h) {
    winkit_event ev{};
    ev.type = WINKIT_EV_RESIZED;
    ev.window_w = w;
    ev.window_h = h;
    emit(ev);
}
void iconify_cb(GLFWwindow *, int iconified) {
    g_iconified = iconified ? 1 : 0;
    winkit_event ev{};
    ev.type = iconified ? WINKIT_EV_ICONIFIED : WINKIT_EV_RESTORED;
    emit(ev);
}
void refresh_cb(GLFWwindow *) {
    winkit_event ev{};
    ev.type = WINKIT_EV_REFRESH;
    emit(ev);
}
void close_cb(GLFWwindow *w) {
    g_quit_cancelled = 0;
    winkit_event ev{};
    ev.type = WINKIT_EV_QUIT_REQUESTED;
    emit(ev);
    if (g_quit_cancelled) {
        glfwSetWindowShouldClose(w, GLFW_FALSE);
    } else {
        g_quit = 1;
    }
}
void error_cb(int code, const char *msg) { fprintf(stderr, "winkit: window kit error %d: %s\n", code, msg); }

}  // namespace

int winkit_run(const winkit_desc *desc) {
    g_desc = desc;
    glfwSetErrorCallback(error_cb);
    if (!glfwInit()) {
        fprintf(stderr, "winkit: no display (window kit failed to start)\n");
        return 1;
    }
    if (desc->started) desc->started();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, desc->high_dpi ? GLFW_TRUE : GLFW_FALSE);
    // Made hidden and shown after init: the window manager tells the frame of an unmapped
    // window, so init can size the window to the screen before anyone sees it.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    g_win = glfwCreateWindow(desc->width > 0 ? desc->width : 700, desc->height > 0 ? desc->height : 880,
                             desc->title ? desc->title : "", nullptr, nullptr);
    if (!g_win) {
        glfwTerminate();
        fprintf(stderr, "winkit: cannot open a window with OpenGL 3.3\n");
        return 1;
    }
    glfwMakeContextCurrent(g_win);
    glfwSwapInterval(1);
    glfwSetKeyCallback(g_win, key_cb);
    glfwSetCharCallback(g_win, char_cb);
    glfwSetMouseButtonCallback(g_win, button_cb);
    glfwSetCursorPosCallback(g_win, pos_cb);
    glfwSetScrollCallback(g_win, scroll_cb);
    glfwSetFramebufferSizeCallback(g_win, size_cb);
    glfwSetWindowIconifyCallback(g_win, iconify_cb);
    glfwSetWindowCloseCallback(g_win, close_cb);
    glfwSetWindowRefreshCallback(g_win, refresh_cb);
    g_hand = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
    g_shown = 1;
    g_iconified = 0;
    g_quit = 0;
    g_next_in = 0;
    if (desc->init) desc->init();
    if (g_shown && !glfwGetWindowAttrib(g_win, GLFW_VISIBLE)) glfwShowWindow(g_win);
    using clock = std::chrono::steady_clock;
    const double min_frame = 1.0 / 60.0;
    auto last = clock::now();
    auto since = [&last](clock::time_point t) { return std::chrono::duration<double>(t - last).count(); };
    g_event_seen = 1;  // the first frame comes at once
    while (!g_quit) {
        // Next frame: one display refresh after the last when an event came (or the frame
        // asked for it), at the asked time otherwise, never sooner; until then, wait.
        for (;;) {
            const int woken = g_woken.exchange(0);
            double due;
            if (g_event_seen || woken)
                due = min_frame;
            else if (g_next_in >= 0)
                due = std::max(g_next_in, min_frame);
            else
                due = INFINITY;
            if (woken) g_event_seen = 1;
            const double wait = due - since(clock::now());
            if (wait <= 0 || g_quit) break;
            if (std::isinf(wait))
                glfwWaitEvents();
            else
                glfwWaitEventsTimeout(wait);
        }
        glfwPollEvents();
        if (g_quit) break;
        const auto start = clock::now();
        g_frame_s = since(start);
        last = start;
        g_event_seen = 0;
        g_next_in = 0;
        g_pass_begun = 0;
        if (desc->frame) desc->frame();
        if (g_pass_begun && winkit_window_visible()) {
            glfwSwapBuffers(g_win);
            g_presented.fetch_add(1);
        }
    }
    if (desc->cleanup) desc->cleanup();
    if (g_hand) glfwDestroyCursor(g_hand);
    g_hand = nullptr;
    glfwDestroyWindow(g_win);
    g_win = nullptr;
    glfwTerminate();
    g_desc = nullptr;
    return 0;
}

void winkit_request_quit() {
    if (g_win) close_cb(g_win);
    else g_quit = 1;
}
void winkit_cancel_quit() { g_quit_cancelled = 1; }
void winkit_quit() { g_quit = 1; }

int winkit_width() {
    int w = 0, h = 0;
    if (g_win) glfwGetFramebufferSize(g_win, &w, &h);
    return w;
}
int winkit_height() {
    int w = 0, h = 0;
    if (g_win) glfwGetFramebufferSize(g_win, &w, &h);
    return h;
}
float winkit_dpi_scale() {
    float x = 1, y = 1;
    if (g_win) glfwGetWindowContentScale(g_win, &x, &y);
    return x > 0 ? x : 1.0f;
}
float winkit_monitor_scale() {
    float x = 1, y = 1;
    if (GLFWmonitor *m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &x, &y);
    return x > 0 ? x : 1.0f;
}
void winkit_show_window(int show) {
    if (!g_win) return;
    if (show) {
        glfwShowWindow(g_win);
        glfwRestoreWindow(g_win);
        g_iconified = 0;
    } else {
        glfwHideWindow(g_win);
    }
    g_shown = show ? 1 : 0;
}
int winkit_window_visible() {
    if (!g_win) return 0;
    return g_shown && !g_iconified;
}
void winkit_iconify() {
    if (g_win) glfwIconifyWindow(g_win);
}
int winkit_work_area(int *w, int *h) {
    *w = *h = 0;
    GLFWmonitor *m = glfwGetPrimaryMonitor();
    if (!m) return 0;
    int x = 0, y = 0;
    glfwGetMonitorWorkarea(m, &x, &y, w, h);
    return *w > 0 && *h > 0;
}
void winkit_frame_size(int *w, int *h) {
    int l = 0, t = 0, r = 0, b = 0;
    if (g_win) glfwGetWindowFrameSize(g_win, &l, &t, &r, &b);
    *w = l + r;
    *h = t + b;
}
void winkit_set_size(int w, int h) {
    int cw = 0, ch = 0;
    if (!g_win || w <= 0 || h <= 0) return;
    glfwGetWindowSize(g_win, &cw, &ch);
    if (cw == w && ch == h) return;
    glfwSetWindowSize(g_win, w, h);
    // A software GL driver takes a window's new size only at a swap: one while the window is
    // still hidden keeps the first frame from being drawn at the old size.
    if (!glfwGetWindowAttrib(g_win, GLFW_VISIBLE)) glfwSwapBuffers(g_win);
}
void winkit_set_min_size(int w, int h) {
    if (g_win) glfwSetWindowSizeLimits(g_win, w, h, GLFW_DONT_CARE, GLFW_DONT_CARE);
}
void winkit_clipboard_set(const char *text) {
    if (!text) text = "";
    if (g_win) glfwSetClipboardString(g_win, text);
    else g_clip_local = text;
}
const char *winkit_clipboard_get() {
    if (!g_win) return g_clip_local.c_str();
    const char *s = glfwGetClipboardString(g_win);
    return s ? s : "";
}
void winkit_set_cursor(int cursor) {
    if (!g_win || cursor == g_cursor) return;
    g_cursor = cursor;
    glfwSetCursor(g_win, cursor == WINKIT_CURSOR_POINTING_HAND ? g_hand : nullptr);
}
double winkit_frame_seconds() { return g_frame_s; }
void winkit_next_frame_in(double seconds) { g_next_in = std::isnan(seconds) ? 0 : seconds; }
double winkit_next_frame_asked() { return g_next_in; }
void winkit_wake() {
    g_woken.store(1);
    if (g_win) glfwPostEmptyEvent();
}
long winkit_frames_presented() { return g_presented.load(); }
unsigned winkit_image_generation() { return g_image_gen.load(); }

int winkit_read_pixels(uint8_t *out, int w, int h) {
    if (!g_win || !out || w <= 0 || h <= 0) return 0;
    std::vector<uint8_t> tmp((size_t)w * (size_t)h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, tmp.data());
    for (int y = 0; y < h; y++) memcpy(out + (size_t)y * w * 4, tmp.data() + (size_t)(h - 1 - y) * w * 4, (size_t)w * 4);
    return glGetError() == GL_NO_ERROR;
}

// ---- Render pass and images ----------------------------------------------------------------

void winkit_pass_begin(int fb_w, int fb_h, tk_col c) {
    if (!g_win) return;
    g_pass_begun = 1;
    glViewport(0, 0, fb_w, fb_h);
    glDisable(GL_SCISSOR_TEST);
    glClearColor((c & 255) / 255.0f, ((c >> 8) & 255) / 255.0f, ((c >> 16) & 255) / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}
void winkit_pass_end() {}

winkit_image winkit_image_make(int w, int h, const uint8_t *rgba, int linear, const char *label) {
    (void)label;  // GL 3.3 has no object labels without the debug extension
    if (w <= 0 || h <= 0 || !rgba) return 0;
    g_image_gen.fetch_add(1);
    if (!g_win) return ++g_fake_image;
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    GLint f = linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return (winkit_image)tex;
}

#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46
#endif

winkit_image winkit_image_make_alpha(int w, int h, const uint8_t *alpha, const char *label) {
    (void)label;
    if (w <= 0 || h <= 0 || !alpha) return 0;
    g_image_gen.fetch_add(1);
    if (!g_win) return ++g_fake_image;
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // One channel read as (1, 1, 1, coverage): what the RGBA atlas held, a quarter the size.
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    return (winkit_image)tex;
}

void winkit_image_free(winkit_image img) {
    if (!img) return;
    g_image_gen.fetch_add(1);
    if (!g_win) return;
    GLuint tex = img;
    glDeleteTextures(1, &tex);
}

// ---- Toolkit renderer ----------------------------------------------------------------------

void winkit_gl_set_max_vertices(int n) {
    g_max_vertices = n > 0 && n <= WINKIT_MAX_VERTICES ? n : WINKIT_MAX_VERTICES;
}

void winkit_gl_toolkit_init() {
    if (!g_win) return;
    ImGui_ImplOpenGL3_Init("#version 330");
    // The theme bakes and uploads its own atlas; drop the renderer's copy of the default one.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
}
void winkit_gl_toolkit_shutdown() {
    if (g_win) ImGui_ImplOpenGL3_Shutdown();
}
void winkit_gl_toolkit_new_frame() {
    if (g_win) ImGui_ImplOpenGL3_NewFrame();
}
void winkit_gl_toolkit_render(ImDrawData *dd, int fb_w, int fb_h) {
    (void)fb_w;
    (void)fb_h;
    if (!g_win || !dd) return;
    // One pass holds at most the renderer's vertex budget; lists past it are dropped.
    int total = 0, n = 0;
    for (; n < dd->CmdListsCount; n++) {
        total += dd->CmdLists[n]->VtxBuffer.Size;
        if (total > g_max_vertices) break;
    }
    if (n < dd->CmdListsCount) {
        static int warned = 0;
        if (!warned++) fprintf(stderr, "winkit: frame over %d vertices, rest dropped\n", g_max_vertices);
        dd->CmdListsCount = n;
    }
    ImGui_ImplOpenGL3_RenderDrawData(dd);
}
