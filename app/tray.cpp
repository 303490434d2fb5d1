// The tray model and the window chrome on the window kit.
#include "app/tray.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dns/dnsnet.h"
#include "ground/seams.h"
#include "model/chain_status.h"
#include "model/model.h"
#include "platform/platform.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "tls/webproxy.h"
#include "ui/winkit.h"

namespace {

// Once set it stays set until tray_reset_quit, and tray_quit_requested then lets a close through.
std::atomic<int> g_really_quit{0};
std::atomic<int> g_req_open{0};
std::atomic<int> g_req_quit{0};
int g_setup = 0;
int g_hosted = 0;
char g_rows[TRAY_ROWS][TRAY_ROW_BYTES];
// Both parts are needed: g_hosted records that a host was found at start, while
// tray_indicator_alive turns 0 if GTK fails to start.
int real_hosted() { return g_hosted && tray_indicator_alive(); }

constexpr tray_window_seams kWindowKit = {.show = winkit_show_window,
    .visible = winkit_window_visible, .request_quit = winkit_request_quit, .hosted = real_hosted};
tray_window_seams g_win = kWindowKit;

void win_show(int show) { g_win.show(show); }
int win_visible() { return g_win.visible(); }
int hosted() { return g_win.hosted(); }
void win_request_quit() { g_win.request_quit(); }

}  // namespace

void tray_set_window_seams(const tray_window_seams *s) {
    // Starts again from the kit's calls, so replacements from an earlier call do not linger.
    g_win = kWindowKit;
    seam_merge<&tray_window_seams::show, &tray_window_seams::visible,
               &tray_window_seams::request_quit, &tray_window_seams::hosted>(g_win, s);
}

void tray_reset_quit() {
    g_really_quit.store(0);
    g_req_open.store(0);
    g_req_quit.store(0);
}

// Fills the caller's buffer from fresh engine status and leaves g_rows alone, so tray_test_dump
// can use it too. Texts are cut to 63 bytes.
void status_lines(char buf[TRAY_ROWS][TRAY_ROW_BYTES]) {
    dns_engine_status dn{};
    dnsnet_status(&dn);
    gateway_status gw{};
    webproxy_status(&gw);
    snprintf(buf[0], TRAY_ROW_BYTES, "%s",
             ui_str(dn.resolver_running && gw.running ? STR_TRAY_WEB_ON : STR_TRAY_WEB_OFF));
    chain_view cv;
    chain_view_of(&cv);
    snprintf(buf[1], TRAY_ROW_BYTES, "%s", cv.tray);
    char amt[40];
    fmt_amount(amt, sizeof amt, model_fee_k());
    // The string-table text is itself the format here, so it must hold exactly one %s. The mesh
    // text below takes the peer count and a plural ending, empty for 1 and "s" for 0 or 3.
    snprintf(buf[2], TRAY_ROW_BYTES, ui_str(STR_TRAY_FEE), amt);
    fmt_amount(amt, sizeof amt, M.rate_year);
    snprintf(buf[3], TRAY_ROW_BYTES, ui_str(STR_TRAY_RENT), amt);
    if (dn.mesh_running)
        snprintf(buf[4], TRAY_ROW_BYTES, ui_str(STR_TRAY_MESH), dn.mesh_peers, dn.mesh_peers == 1 ? "" : "s");
    else
        snprintf(buf[4], TRAY_ROW_BYTES, "%s", ui_str(STR_TRAY_MESH_STARTING));
}

void tray_setup() {
    if (g_setup) return;
    g_setup = 1;
    for (auto &r : g_rows) snprintf(r, sizeof r, "…");
    char icon[600] = "";
    if (!platform_resource_path("vexonet-tray.png", icon, sizeof icon)) {
#ifdef VEXONET_DEV_DIR
        if (VEXONET_DEV_DIR[0]) {
            snprintf(icon, sizeof icon, "%s/packaging/vexonet-tray.png", VEXONET_DEV_DIR);
            FILE *f = fopen(icon, "rbe");
            // Opening the file only tests that it can be read; an empty path makes the indicator
            // show a text label instead of an icon.
            if (f) fclose(f);
            else icon[0] = 0;
        }
#endif
    }
    g_hosted = tray_indicator_start(icon);
    tray_update();
}

void tray_update() {
    if (!g_setup) return;
    // The rows are refreshed even without a host, since tray_rows hands them out.
    status_lines(g_rows);
    if (g_hosted) tray_indicator_rows(g_rows);
}

void tray_rows(char out[TRAY_ROWS][TRAY_ROW_BYTES]) { memcpy(out, g_rows, sizeof g_rows); }
int tray_hosted() { return hosted(); }

// Without a tray the window is the only way back in: a minimised window stays iconified as
// the window manager left it, and closing it quits (through the shell's cleanup).
void tray_hide_window() {
    if (hosted()) win_show(0);
}
void tray_background_start() { win_show(0); }

int tray_quit_requested() {
    if (g_really_quit.load()) return 1;
    if (!hosted()) {
        fprintf(stderr, "tray: no status-notifier host — closing the window quits\n");
        // Recorded so that tray_really_quit agrees with the answer given here.
        g_really_quit.store(1);
        return 1;
    }
    win_show(0);
    return 0;
}

void tray_open_app() { win_show(1); }

void tray_quit_app() {
    // The flag goes first: a tray_quit_requested call that follows the request would otherwise
    // hide the window and cancel the quit.
    g_really_quit.store(1);
    win_request_quit();
}
int tray_really_quit() { return g_really_quit.load(); }

// From the tray's own thread: the main loop may be waiting for events, so wake it.
void tray_request_open() {
    g_req_open.store(1);
    winkit_wake();
}
void tray_request_quit() {
    g_req_quit.store(1);
    winkit_wake();
}

void tray_poll() {
    // exchange reads and clears in one step, so a request that arrives during the poll is kept for
    // the next one, and several before a poll count as one.
    if (g_req_open.exchange(0)) tray_open_app();
    if (g_req_quit.exchange(0)) tray_quit_app();
}

int platform_window_visible() { return win_visible(); }

void platform_style_window(float scale) {
    // The window manager keeps its decorations (they drag and zoom); the floor of the size.
    winkit_set_min_size((int)(520 * scale), (int)(640 * scale));
}

// Asks to close without setting the really-quit flag, so a hosted tray keeps the process alive;
// tray_test_quit sets the flag.
void tray_test_close() { win_request_quit(); }
void tray_test_quit() { tray_quit_app(); }
void tray_test_dump() {
    char rows[TRAY_ROWS][TRAY_ROW_BYTES];
    status_lines(rows);
    for (auto &r : rows) fprintf(stderr, "TRAYROW %s\n", r);
    fflush(stderr);
}
