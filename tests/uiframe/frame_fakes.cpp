#include "tests/uiframe/frame_fakes.h"

#include <unistd.h>

#include <cstring>

#include "ui/theme.h"
#include "ui/ui_system.h"

FrameFakes FF;
Model M;
// The screens' system calls (the real ones share object files with the fakes above): none,
// except that a wallet phrase exists and the database is locked, so that dialogs 19, 20 and
// 22 stay open for the frame's tests.
static int fake_yes() { return 1; }
static const char *fake_phrase() { return ""; }
ui_sys_calls UISYS = [] {
    ui_sys_calls t{};
    t.has_phrase = fake_yes;
    t.mnemonic = fake_phrase;
    t.db_locked = fake_yes;
    return t;
}();
const ui_sys_calls *ui_sys_defaults() { return &UISYS; }

void model_refresh_pending() { FF.refresh_calls++; }
void ops_status(op_status *out) {
    FF.status_calls++;
    *out = FF.st;
}
void ops_ack() {
    FF.ack_calls++;
    FF.st.state = 0;
}
const char *ops_gate() {
    FF.gate_calls++;
    return FF.gate;
}
int update_available(char *out, size_t size) {
    FF.update_calls++;
    if (FF.update.empty()) return 0;
    snprintf(out, size, "%s", FF.update.c_str());
    return 1;
}
const char *update_release_url() { return FF.release_url.c_str(); }
void platform_open_url(const char *url) { FF.opened.push_back(url ? url : ""); }
int sysinstall_web_wanted() {
    FF.wanted_calls++;
    return FF.web_wanted;
}
int ui_web_ok() {
    FF.web_ok_calls++;
    return FF.web_ok;
}
void ui_net_read(ui_net_status *out) { *out = FF.net; }

namespace uif {

tk_ctx *ctx() {
    static tk_ctx *c = tk_headless_create();
    return c;
}

bool themed() {
    static int state = -1;
    if (state < 0) {
        std::string dir = std::string(VEXONET_SOURCE_DIR) + "/fonts";
        state = access((dir + "/SpaceMono-Regular.ttf").c_str(), R_OK) == 0 &&
                access((dir + "/Caveat-Regular.ttf").c_str(), R_OK) == 0;
        if (state) theme_init_dir(ctx(), 1.0f, dir.c_str());
        tk_log_enable(ctx(), 1);
    }
    return state == 1;
}

static void feed(int type, float x, float y) {
    layer_event ev{};
    ev.type = type;
    ev.button = LAYER_MOUSE_LEFT;
    ev.mouse_x = x;
    ev.mouse_y = y;
    tk_feed(ctx(), &ev);
}

void move(float x, float y) { feed(LAYER_EV_MOUSE_MOVE, x, y); }
void down() { feed(LAYER_EV_MOUSE_DOWN, 0, 0); }
void up() { feed(LAYER_EV_MOUSE_UP, 0, 0); }

void frame(float w, float h) {
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), w, h, 1.0f, 1.0f / 60);
    ui_frame(ctx(), w, h);
    tk_render(ctx(), 0, 0);
}

void click(float x, float y, float w, float h) {
    move(x, y);
    down();
    frame(w, h);
    up();
    frame(w, h);
}

void reset() {
    up();
    move(-1000, -1000);
    frame();
    memset(&M, 0, sizeof M);
    Ui = UiState{};
    ui_frame_reset();
    FF = FrameFakes{};
    for (int i = 0; i < VIEW_COUNT; i++) ui_view_set(i, nullptr);
    for (int i = 1; i < DLG_COUNT; i++) ui_dialog_set(i, nullptr);
}

std::vector<tk_log_entry> log_all() {
    std::vector<tk_log_entry> out;
    for (int i = 0; i < tk_log_count(ctx()); i++) out.push_back(*tk_log_at(ctx(), i));
    return out;
}

std::vector<tk_log_entry> texts() {
    std::vector<tk_log_entry> out;
    for (auto &e : log_all())
        if (e.kind == TKL_TEXT) out.push_back(e);
    return out;
}

const tk_log_entry *find_text(const std::string &s, bool prefix) {
    for (int i = 0; i < tk_log_count(ctx()); i++) {
        const tk_log_entry *e = tk_log_at(ctx(), i);
        if (e->kind != TKL_TEXT) continue;
        if (prefix ? strncmp(e->text, s.c_str(), s.size()) == 0 : s == e->text) return e;
    }
    return nullptr;
}

}  // namespace uif
