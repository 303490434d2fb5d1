/*
 * Runs the UI without a window and sends its system calls to fakes that answer from F and record
 * there what they were asked. install_fakes brings the shared state to a known start; a test then
 * adjusts F, draws through frame or click_at, and inspects the draw log with the find and count
 * helpers. The log holds just the latest frame, so each lookup belongs right after the drawing it
 * examines. themed has to run once beforehand, since it loads the fonts and turns the log on.
 */
#include "tests/uisystem/sys_util.h"

#include <algorithm>

namespace sys {

Fakes F;

namespace {

// Copies no more than max rows and returns how many were copied: with 5 rows and a max of 3 it
// returns 3. Both built and ms may be null.
int f_dirscan(directory_row *out, int max, int64_t *built, int32_t *ms) {
    int n = std::min((int)F.rows.size(), max);
    for (int i = 0; i < n; i++) out[i] = F.rows[(size_t)i];
    if (built) *built = F.built_at;
    if (ms) *ms = F.scan_ms;
    return n;
}
void f_probe(integration_probe *p) {
    F.probes++;
    *p = F.probe;
}
int f_install() { return F.installs++, F.install_ok; }
int f_uninstall() { return F.uninstalls++, F.uninstall_ok; }
void f_web_set(int v) { F.web_sets.push_back(v); }
void f_consent() { F.consent_marks++; }
int f_login() { return F.login; }
// Records the request and reports success, but leaves F.login alone, so f_login keeps giving the
// old state until the test changes it.
int f_login_set(int v) { return F.login_sets.push_back(v), 1; }
int f_bg() { return F.bg; }
void f_bg_set(int v) { F.bg_sets.push_back(v); }
char *f_data_dir(char *buf, size_t n) {
    snprintf(buf, n, "%s", F.data_dir.c_str());
    return buf;
}
void f_reveal(const char *p) { F.revealed.push_back(p); }
// An empty F.picked returns 0, with buf still set to an empty string.
int f_choose(char *buf, size_t n) {
    snprintf(buf, n, "%s", F.picked.c_str());
    return !F.picked.empty();
}
int f_config(const char *k, const char *v) { return F.config.push_back(std::string(k) + "=" + v), 1; }
const char *f_version() { return "0.2.3"; }
int f_has_phrase() { return F.has_phrase; }
// Points into F.mnemonic, so it is valid until that string changes or install_fakes replaces F.
const char *f_mnemonic() { return F.mnemonic.c_str(); }
int f_restore(const char *p) { return F.restored.push_back(p), F.restore_ok; }
int f_locked() { return F.locked; }
// A successful retry also clears F.locked, so a later f_locked agrees with it. A failed one only
// counts.
int f_retry() {
    F.retries++;
    if (F.retry_ok) F.locked = 0;
    return F.retry_ok;
}
int f_conns(conn_record *out, int max) {
    int n = std::min((int)F.conns.size(), max);
    for (int i = 0; i < n; i++) out[i] = F.conns[(size_t)i];
    return n;
}
uint32_t f_crawl(crawl_status *out) { return *out = F.crawl, 2; }
int f_busy() { return F.busy; }
void f_start() { F.crawl_starts++; }
void f_stop() { F.crawl_stops++; }
void f_quit(int) { F.quits++; }
void f_open(const char *u) { F.opened.push_back(u); }
int f_wanted() { return F.wanted; }
int f_tray_absent() { return F.tray_absent; }
int f_helper_missing() { return F.helper_missing; }
void f_last_failure(sysinstall_failure *out) { *out = F.failure; }

}  // namespace

// Created on first use and shared by all frames of the process, so input state carries over
// between tests unless it is put back.
tk_ctx *ctx() {
    static tk_ctx *c = tk_headless_create();
    return c;
}

bool themed() {
    // -1 means not tried yet. The result is kept, so the fonts are loaded at most once.
    static int state = -1;
    if (state < 0) {
        std::string dir = std::string(VEXONET_SOURCE_DIR) + "/fonts";
        state = access((dir + "/SpaceMono-Regular.ttf").c_str(), R_OK) == 0;
        if (state) theme_init_dir(ctx(), 1.0f, dir.c_str());
        tk_log_enable(ctx(), 1);
    }
    return state == 1;
}

void install_fakes() {
    F = Fakes{};
    memset(&M, 0, sizeof M);
    M.now = 1800000000;
    M.synced = 1;
    M.wallet_ready = 1;
    Ui = UiState{};
    // The frame's own entries stay the real ones.
    const ui_sys_calls &real = *ui_sys_defaults();
    UISYS = ui_sys_calls{
        .dirscan_snapshot = f_dirscan,
        .probe = f_probe,
        .install = f_install,
        .uninstall = f_uninstall,
        .web_set = f_web_set,
        .consent_mark = f_consent,
        .loginitem_state = f_login,
        .loginitem_set = f_login_set,
        .bgstart_state = f_bg,
        .bgstart_set = f_bg_set,
        .tray_absent = f_tray_absent,
        .data_dir = f_data_dir,
        .reveal = f_reveal,
        .choose_dir = f_choose,
        .config_set = f_config,
        .build_version = f_version,
        .has_phrase = f_has_phrase,
        .mnemonic = f_mnemonic,
        .restore = f_restore,
        .db_locked = f_locked,
        .db_retry = f_retry,
        .conns = f_conns,
        .crawl = f_crawl,
        .crawl_busy = f_busy,
        .crawl_start = f_start,
        .crawl_stop = f_stop,
        .quit = f_quit,
        .open_url = f_open,
        .web_wanted = f_wanted,
        .op_status = real.op_status,
        .op_ack = real.op_ack,
        .op_gate = real.op_gate,
        .refresh_pending = real.refresh_pending,
        .update_available = real.update_available,
        .release_url = real.release_url,
        .web_ok = real.web_ok,
        .helper_missing = f_helper_missing,
        .last_failure = f_last_failure,
    };
    ui_net_status net{1, 3, 1, 15353, 1, 8443};
    ui_net_standin_set(&net);
    discover_probe_reset();
    settings_probe_reset();
    // The context outlives a test: release a button left pressed and park the pointer outside the
    // window so nothing is hovered.
    up();
    move(-1000, -1000);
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
// Button events carry 0, 0 as their position, so the pointer has to be placed with move first.
void down() { feed(WINKIT_EV_MOUSE_DOWN, 0, 0); }
void up() { feed(WINKIT_EV_MOUSE_UP, 0, 0); }

// Drawing must sit between the begin and end calls. The log is cleared at the start, not the end,
// so it can be read after the return.
void frame(const std::function<void(tk_ctx *, tk_rect)> &fn, float w, float h) {
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), w, h, 1.0f, 1.0f / 60);
    tk_panel_begin(ctx());
    dk_frame_begin();
    fn(ctx(), {0, 0, w, h});
    tk_panel_end(ctx());
    tk_render(ctx(), 0, 0);
}

void view_frame(ui_view_fn v, float w, float h) { frame([&](tk_ctx *c, tk_rect r) { v(c, r); }, w, h); }
void dialog_frame(float w, float h) { frame([](tk_ctx *c, tk_rect r) { dialogs_draw(c, r); }, w, h); }

// Hover, press and release each get a frame. The pointer is then parked without another redraw, so
// the log still shows the release frame.
void click_at(float x, float y, const std::function<void()> &redraw) {
    move(x, y);
    redraw();
    down();
    redraw();
    up();
    redraw();
    move(-1000, -1000);
}

std::vector<tk_log_entry> log_all() {
    std::vector<tk_log_entry> out;
    for (int i = 0; i < tk_log_count(ctx()); i++) out.push_back(*tk_log_at(ctx(), i));
    return out;
}

// Returns the first match in draw order, or null. The entry belongs to the log, so use it before
// the next frame.
const tk_log_entry *find_text(const std::string &s, bool prefix) {
    for (int i = 0; i < tk_log_count(ctx()); i++) {
        const tk_log_entry *e = tk_log_at(ctx(), i);
        if (e->kind != TKL_TEXT) continue;
        if (prefix ? strncmp(e->text, s.c_str(), s.size()) == 0 : s == e->text) return e;
    }
    return nullptr;
}

const tk_log_entry *find_button(const std::string &s) {
    for (int i = 0; i < tk_log_count(ctx()); i++) {
        const tk_log_entry *e = tk_log_at(ctx(), i);
        if (e->kind == TKL_BUTTON && s == e->text) return e;
    }
    return nullptr;
}

// Tries every entry as a start and joins the texts after it while they share its y. Looking for
// "ABC", the entries A, B, C match; a non-text entry or another y between them ends the run. A
// match may begin inside a longer word.
bool has_spaced(const std::string &s) {
    auto all = log_all();
    for (size_t i = 0; i < all.size(); i++) {
        std::string acc;
        for (size_t j = i; j < all.size() && acc.size() < s.size(); j++) {
            if (all[j].kind != TKL_TEXT || all[j].r.y != all[i].r.y) break;
            acc += all[j].text;
        }
        if (acc == s) return true;
    }
    return false;
}

int count_kind(int kind) {
    int n = 0;
    for (int i = 0; i < tk_log_count(ctx()); i++) n += tk_log_at(ctx(), i)->kind == kind;
    return n;
}

directory_row row(const char *name, int known, int a, int tlsa, const char *desc) {
    directory_row r{};
    snprintf(r.name, sizeof r.name, "%s", name);
    r.lease_known = known;
    r.apex_a = a;
    r.tlsa = tlsa;
    // 100000000 later than the M.now set by install_fakes, so the lease has not run out.
    r.lease_expiry = 1900000000;
    snprintf(r.desc, sizeof r.desc, "%s", desc);
    // Only a row with an address record gets an ip; otherwise it stays empty from the zeroed
    // struct.
    if (a) snprintf(r.ip, sizeof r.ip, "10.0.0.1");
    return r;
}

}  // namespace sys
