/*
 * Lets the shell run in a test with nothing real behind it: the calls it makes go to small lambdas
 * that append a line to W->calls, answer from fields of W, or both. A test points W at a live
 * World, calls fresh to reset the shell and install the two seam tables, then drives the shell and
 * compares the order of the lines. Several seams answer without recording, such as the clocks and
 * web_wanted, so a missing line does not prove that they were not called.
 */
#include "shell/shell_fake.h"

#include "app/tray.h"

namespace sf {

// The lambdas capture nothing and read this pointer at each call, so a test can switch to another
// World without building the seams again.
World *W = nullptr;

void rec(const std::string &s) { W->calls.push_back(s); }

shell_seams seams() {
    shell_seams s{};
    s.set_agent = [](const char *a) { rec(std::string("agent ") + a); };
    s.dnsnet_boot = [](const char *c, const char *d) { rec(std::string("dnsnet_boot ") + c + " " + d); return 1; };
    s.dnsnet_start = [] { rec("dnsnet_start"); return 1; };
    s.dnsnet_store_path = [] { return "/s/dns.db"; };
    s.dnsnet_chain_path = [] { return "/s/chain.db"; };
    s.webproxy_start = [](const char *a, const char *b) { rec(std::string("webproxy_start ") + a + " " + b); return 1; };
    s.dirscan_start = [](const char *a, const char *b) { rec(std::string("dirscan_start ") + a + " " + b); return 1; };
    s.wallet_boot = [](const char *c, const char *d) { rec(std::string("wallet_boot ") + c + " " + d); return W->wallet_ok; };
    // A fixed fill, so that the watch_add and ops_init lines can show that this hash was handed
    // on.
    s.wallet_hash160 = [](uint8_t h[20], int *created) {
        memset(h, 0xab, 20);
        *created = W->created;
    };
    s.watch_add = [](const char *d, const uint8_t h[20]) {
        rec(std::string("watch_add ") + d + " " + vt::to_hex(h, 1));
        return 1;
    };
    s.ops_init = [](const char *c, const char *d, const char *seeds, const uint8_t h[20]) {
        rec(std::string("ops_init ") + c + " " + d + " [" + seeds + "] " + vt::to_hex(h, 1));
    };
    s.zonekey_boot = [](const char *c, const char *d) { rec(std::string("zonekey_boot ") + c + " " + d); return 1; };
    s.engine_start = [](const char *c, const char *d, const char *seeds) {
        rec(std::string("engine_start ") + c + " " + d + " [" + seeds + "]");
        return 1;
    };
    s.update_start = [] { rec("update_start"); };
    s.favicon_stop = [] { rec("favicon_stop"); };
    s.dirscan_stop = [] { rec("dirscan_stop"); };
    s.webproxy_stop = [] { rec("webproxy_stop"); };
    s.dnsnet_stop = [] { rec("dnsnet_stop"); };
    s.engine_stop = [] { rec("engine_stop"); };
    s.engine_stop_request = [] { rec("engine_stop_request"); };
    s.probe = [](int f[4]) {
        rec("probe");
        // The size is taken from W->probe because f is a pointer here, and its sizeof would not
        // cover four ints.
        memcpy(f, W->probe, sizeof W->probe);
    };
    s.consent_seen = [] { return W->consent_seen; };
    s.web_wanted = [] { return W->web_wanted; };
    // Written back, so the next web_wanted gives the new choice.
    s.web_set = [](int f) {
        rec("web_set " + std::to_string(f));
        W->web_wanted = f;
    };
    s.bgstart_state = [] { return W->bgstart; };
    s.tray_host = [] { return W->tray_host; };
    s.loginitem_default = [] { rec("loginitem_default"); };
    s.model_init = [](int demo, int64_t) { rec("model_init " + std::to_string(demo)); };
    s.model_tick = [](int64_t) { rec("model_tick"); };
    s.model_set_now = [](int64_t) { rec("model_set_now"); };
    s.model_refresh_pending = [] { rec("refresh_pending"); };
    s.model_tip = [] { return (int64_t)0; };
    // Reading clears it: with 2 set, the first call gives 2 and the next 0.
    s.chain_news = [] {
        const int n = W->chain_news;
        W->chain_news = 0;
        return n;
    };
    s.gfx_setup = [] { rec("gfx_setup"); };
    // The flag goes to its own list, so entry i of draw_force belongs to the i-th "draw" line.
    s.draw = [](float, int force) {
        rec("draw");
        W->draw_force.push_back(force);
        return W->draw_shows;
    };
    s.window_visible = [] { return W->visible; };
    s.tray_setup = [] { rec("tray_setup"); };
    s.tray_update = [] { rec("tray_update"); };
    s.tray_background_start = [] { rec("tray_background_start"); };
    s.now = [] { return W->now; };
    s.mono_us = [] { return W->mono; };
    // Only records and returns, so the code after an exit call still runs in a test.
    s.exit = [](int status) {
        rec("exit " + std::to_string(status));
        W->exited = status;
    };
    return s;
}

void clear_env() {
    for (const char *v : {"VEXONET_OPEN", "VEXONET_DIR_DUMP", "VEXONET_CERT_DUMP", "VEXONET_ZONE_DUMP",
                          "VEXONET_SECRET_TEST", "VEXONET_EXIT_AFTER", "VEXONET_CLOSE_TEST", "VEXONET_QUIT_TEST",
                          "VEXONET_SELFTEST"})
        unsetenv(v);
}

// Leaves W alone: calls and answers from earlier use stay unless the test supplies a new World.
void fresh(const std::string &db, int demo, int background) {
    shell_reset();
    Ui = UiState{};
    snprintf(S.db, sizeof S.db, "%s", db.c_str());
    snprintf(S.coin, sizeof S.coin, "vxo");
    snprintf(S.seeds, sizeof S.seeds, "seed.example");
    S.demo = demo;
    S.background = background;
    // Static, so the address given to the shell stays good after fresh returns.
    static shell_seams s = seams();
    shell_set_seams(&s);
    tray_window_seams tw{};
    // Does not touch W->visible; a test that needs the window's state to follow must set it.
    tw.show = [](int show) { rec(show ? "show" : "hide"); };
    tw.visible = [] { return W->visible; };
    tw.request_quit = [] { rec("request_quit"); };
    tw.hosted = [] { return W->tray_host; };
    tray_set_window_seams(&tw);
}

}  // namespace sf
