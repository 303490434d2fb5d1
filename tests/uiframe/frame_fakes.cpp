/*
 * Runs the UI's frame without a window and lets tests read back what it drew. Input events and
 * frames go through one headless toolkit context, whose draw-call log holds the result of the last
 * frame. System calls made by the UI land in small functions that count into FF and answer from
 * it, so a test sets FF, draws, then checks the log and the counters. themed has to run before the
 * log is read, since it loads the fonts and switches the log on, and reset comes before each
 * scenario.
 */
#include "tests/uiframe/frame_fakes.h"

#include <unistd.h>

#include <cstring>

#include "tests/uiframe/names_fakes.h"
#include "ui/theme.h"
#include "ui/ui_system.h"

FrameFakes FF;

namespace {

// The screens' system calls: none, except that a wallet phrase exists and the database is
// locked, so that dialogs 19, 20 and 22 stay open for the frame's tests; and the frame's own
// calls, recorded.
int fake_yes() { return 1; }
const char *fake_phrase() { return ""; }
void fake_refresh_pending() { FF.refresh_calls++; }
void fake_op_status(op_status *out) {
    FF.status_calls++;
    *out = FF.st;
}
void fake_op_ack() {
    FF.ack_calls++;
    FF.st.state = 0;
}
const char *fake_op_gate() {
    FF.gate_calls++;
    return FF.gate;
}
int fake_update_available(char *out, size_t size) {
    FF.update_calls++;
    if (FF.update.empty()) return 0;
    snprintf(out, size, "%s", FF.update.c_str());
    return 1;
}
const char *fake_release_url() { return FF.release_url.c_str(); }
void fake_open_url(const char *url) { FF.opened.push_back(url ? url : ""); }
int fake_web_wanted() {
    FF.wanted_calls++;
    return FF.web_wanted;
}
int fake_web_ok() {
    FF.web_ok_calls++;
    return FF.web_ok;
}

// Replaces the whole table, so entries not set here become null. The names fakes come last because
// they write one more entry into UISYS, which the assignment would wipe.
void install_fakes() {
    ui_sys_calls t{};
    t.has_phrase = fake_yes;
    t.mnemonic = fake_phrase;
    t.db_locked = fake_yes;
    t.refresh_pending = fake_refresh_pending;
    t.op_status = fake_op_status;
    t.op_ack = fake_op_ack;
    t.op_gate = fake_op_gate;
    t.update_available = fake_update_available;
    t.release_url = fake_release_url;
    t.open_url = fake_open_url;
    t.web_wanted = fake_web_wanted;
    t.web_ok = fake_web_ok;
    UISYS = t;
    names_fakes_install();
}

}  // namespace

namespace uif {

tk_ctx *ctx() {
    static tk_ctx *c = tk_headless_create();
    return c;
}

bool themed() {
    // -1 means not checked yet; the font look-up and theme set-up run once per process.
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
    winkit_event ev{};
    ev.type = type;
    ev.button = WINKIT_MOUSE_LEFT;
    ev.mouse_x = x;
    ev.mouse_y = y;
    tk_feed(ctx(), &ev);
}

void move(float x, float y) { feed(WINKIT_EV_MOUSE_MOVE, x, y); }
void down() { feed(WINKIT_EV_MOUSE_DOWN, 0, 0); }
void up() { feed(WINKIT_EV_MOUSE_UP, 0, 0); }

void frame(float w, float h) {
    ui_net_standin_set(&FF.net);
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), w, h, 1.0f, 1.0f / 60);
    ui_frame(ctx(), w, h);
    tk_render(ctx(), 0, 0);
}

// The press and the release need a frame each, and the log afterwards describes the release frame
// only.
void click(float x, float y, float w, float h) {
    move(x, y);
    down();
    frame(w, h);
    up();
    frame(w, h);
}

void reset() {
    install_fakes();
    up();
    move(-1000, -1000);
    // Lets the toolkit see the released button and the far-off pointer before the state is
    // cleared. FF is renewed after it, which drops the calls this frame counted.
    frame();
    memset(&M, 0, sizeof M);
    Ui = UiState{};
    ui_frame_reset();
    FF = FrameFakes{};
    for (int i = 0; i < VIEW_COUNT; i++) ui_view_set(i, nullptr);
    // Starts at 1 because dialog id 0 means that none is open.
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
