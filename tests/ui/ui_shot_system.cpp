// Scenes of Discover, Settings, Peers and the wallet and system dialogs, with the screens'
// system calls answered by the scene (no system piece is probed or changed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dns/dirscan.h"
#include "indexer/snapshot.h"
#include "model/model.h"
#include "tests/ui/ui_shot.h"
#include "tls/sysinstall.h"
#include "ui/favicon.h"
#include "ui/ui.h"
#include "ui/ui_system.h"

// Runs the system-facing screens against a table of stub calls. fresh points UISYS at the s_
// functions, which answer from the global S at the moment they are called, so a scene changes S
// after fresh has reset it. take draws each frame and, on the last one, stops the icon fetcher
// thread. Scenes that need a click find their target in the toolkit's draw log and feed mouse
// events between frames.
int discover_icon_count();

namespace {

// The defaults are the working case: each piece found, web access wanted, install succeeding. A
// scene names only what differs, and fresh brings the defaults back.
struct scene_state {
    std::vector<directory_row> rows;
    int64_t built = 1;
    integration_probe probe{1, 1, 1, 1};
    int wanted = 1, login = 1, bg = 0, locked = 1;
    std::vector<conn_record> conns;
    crawl_status crawl{};
    int busy = 0;
    int helper_missing = 0;
    int install = 1;
    sysinstall_failure failure{};
    int tray_absent = 0;
};
scene_state S;

// Copies at most max rows, so 10 rows with room for 6 give 6. The caller may pass null for built
// or ms.
int s_dirscan(directory_row *out, int max, int64_t *built, int32_t *ms) {
    int n = (int)S.rows.size() < max ? (int)S.rows.size() : max;
    for (int i = 0; i < n; i++) out[i] = S.rows[(size_t)i];
    if (built) *built = S.built;
    if (ms) *ms = 41;
    return n;
}
void s_probe(integration_probe *p) { *p = S.probe; }
// Stubs are shared by signature, not by meaning: s_one answers both uninstall and has_phrase, so
// making one of them differ takes a stub of its own.
int s_one() { return 1; }
int s_zero() { return 0; }
void s_set(int) {}
void s_void() {}
int s_wanted() { return S.wanted; }
int s_helper_missing() { return S.helper_missing; }
int s_install() { return S.install; }
void s_failure(sysinstall_failure *out) { *out = S.failure; }
int s_login() { return S.login; }
int s_bg() { return S.bg; }
int s_tray_absent() { return S.tray_absent; }
int s_set1(int) { return 1; }
char *s_dir(char *b, size_t n) {
    snprintf(b, n, "/home/vexo/.vexonet");
    return b;
}
void s_path(const char *) {}
// Leaves the path empty and returns 0, as if nothing had been chosen.
int s_choose(char *b, size_t n) { return b[0] = 0, (void)n, 0; }
int s_config(const char *, const char *) { return 1; }
const char *s_version() { return "0.2.3"; }
// A well-known BIP39 test phrase: eleven times abandon and a last word that makes the checksum
// right. restore-valid types it in, so a replacement has to pass the checksum too.
const char *s_mnemonic() {
    return "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
}
int s_restore(const char *) { return 1; }
int s_locked() { return S.locked; }
int s_conns(conn_record *out, int max) {
    int n = (int)S.conns.size() < max ? (int)S.conns.size() : max;
    for (int i = 0; i < n; i++) out[i] = S.conns[(size_t)i];
    return n;
}
uint32_t s_crawl(crawl_status *o) { return *o = S.crawl, 2; }
int s_busy() { return S.busy; }
void s_quit(int) {}

// Icons: bare 32-bit bitmaps (as inside ICO files) in a few patterns, decoded by the real
// decoders through the real cache and fetcher thread.
size_t s_fetch(const char *host, const char *path, uint8_t **out, size_t) {
    *out = nullptr;
    if (strcmp(path, "/favicon.ico") != 0) return 0;
    // FNV-1a over the host name: the same host gets the same shape and colours in every run,
    // whatever order the fetcher works in.
    uint32_t h = 2166136261u;
    for (const char *p = host; *p; p++) h = (h ^ (uint8_t)*p) * 16777619u;
    if (h % 7 == 0) return 0;  // no icon: an identicon stays
    const int W = 32;
    std::vector<uint8_t> b(40 + W * W * 4, 0);
    // A 40-byte BITMAPINFOHEADER in little-endian order. Each value fits in its low byte and the
    // rest stays zero: header size 40, width 32, height 64, 1 plane, 32 bits a pixel.
    b[0] = 40;
    b[4] = W;
    // Inside an ICO the height counts the colour rows and the mask rows together, hence 64 for 32
    // rows of pixels.
    b[8] = 2 * W;
    b[12] = 1;
    b[14] = 32;
    // The remainders keep each channel within a byte, with the top at 239: 90 + 149, 80 + 159 and
    // 70 + 169.
    const uint8_t r = (uint8_t)(90 + h % 150), g = (uint8_t)(80 + (h >> 8) % 160), bl = (uint8_t)(70 + (h >> 16) % 170);
    for (int y = 0; y < W; y++)
        for (int x = 0; x < W; x++) {
            uint8_t *p = &b[40 + (size_t)(y * W + x) * 4];
            const int dx = x - W / 2, dy = y - W / 2;
            // An odd hash gives a disc of radius 13, an even one a square 23 pixels wide (dx from
            // -11 to 11).
            const int in = (h & 1) ? dx * dx + dy * dy < 13 * 13 : (abs(dx) < 12 && abs(dy) < 12);
            const int band = ((x + y) / 6) % 2;
            p[0] = band ? bl : (uint8_t)(bl / 2);
            p[1] = band ? g : (uint8_t)(g / 2);
            p[2] = band ? r : (uint8_t)(r / 2);
            p[3] = in ? 255 : 0;
        }
    *out = (uint8_t *)malloc(b.size());
    // The bitmap goes out in a malloc'd copy because b is freed on return; the receiver owns it
    // from here.
    memcpy(*out, b.data(), b.size());
    return b.size();
}

directory_row drow(const char *name, int known, int a, int tlsa, const char *desc) {
    directory_row r{};
    snprintf(r.name, sizeof r.name, "%s", name);
    r.lease_known = known;
    r.apex_a = a;
    r.tlsa = tlsa;
    snprintf(r.desc, sizeof r.desc, "%s", desc);
    return r;
}

// UISYS is replaced before the probe resets and model_init, so what they or the next frame ask
// through it is answered by the stubs and not by the machine. S returns to its defaults here, so a
// scene's own changes come after.
void fresh(int demo) {
    Ui = UiState{};
    ui_frame_reset();
    S = scene_state{};
    ui_net_status net{1, 4, 1, 15353, 1, 8443};
    ui_net_standin_set(&net);
    // Designated initialisers have to follow the order in which the struct declares its members,
    // so a new call goes in at its declared place.
    UISYS = ui_sys_calls{
        .dirscan_snapshot = s_dirscan,
        .probe = s_probe,
        .install = s_install,
        .uninstall = s_one,
        .web_set = s_set,
        .consent_mark = s_void,
        .loginitem_state = s_login,
        .loginitem_set = s_set1,
        .bgstart_state = s_bg,
        .bgstart_set = s_set,
        .tray_absent = s_tray_absent,
        .data_dir = s_dir,
        .reveal = s_path,
        .choose_dir = s_choose,
        .config_set = s_config,
        .build_version = s_version,
        .has_phrase = s_one,
        .mnemonic = s_mnemonic,
        .restore = s_restore,
        .db_locked = s_locked,
        .db_retry = s_zero,
        .conns = s_conns,
        .crawl = s_crawl,
        .crawl_busy = s_busy,
        .crawl_start = s_void,
        .crawl_stop = s_void,
        .quit = s_quit,
        .open_url = s_path,
        .web_wanted = s_wanted,
        .op_status = nullptr,
        .op_ack = nullptr,
        .op_gate = nullptr,
        .refresh_pending = nullptr,
        .update_available = nullptr,
        .release_url = nullptr,
        .web_ok = nullptr,
        .helper_missing = s_helper_missing,
        .last_failure = s_failure,
    };
    discover_probe_reset();
    settings_probe_reset();
    model_init(demo, (int64_t)time(nullptr));
    if (!demo) {
        M.tip = 2481907;
        M.synced = 1;
        M.sync_started = 1;
        M.wallet_ready = 1;
        M.balance = 734250000000;
    }
}

// The fetcher thread (started by any frame that draws Discover with the gateway up) ends
// with the scene.
int take(tk_ctx *c, float w, float h, int frame, int at = 3) {
    ui_frame_draw(c, w, h);
    // at is the frame of the picture. Scenes that click pass 6, since a release fed after frame 3
    // is first drawn on frame 4.
    if (frame < at) return SHOT_CONTINUE;
    favicon_stop();
    return SHOT_TAKE;
}

// The rows mix the flags of drow: mirror has an address but no TLSA, garden a TLSA but no address,
// notes neither, and old-shop not even a known lease. Call it after fresh, which empties S.rows.
void sites() {
    S.rows = {
        drow("much-wow", 1, 1, 1, "the original shibe gallery — pictures, memes and a guestbook"),
        drow("korbs-list", 1, 1, 1, "classifieds for the vexo neighbourhood"),
        drow("bakery", 1, 1, 1, ""),
        drow("notes", 1, 0, 0, ""),
        drow("radio", 1, 1, 1, "live streams, every evening"),
        drow("mirror", 1, 1, 0, "mirror of the chain explorer (certificate pending)"),
        drow("old-shop", 0, 0, 0, ""),
        drow("garden", 1, 0, 1, "a TLSA without an address yet"),
        drow("chess", 1, 1, 1, "correspondence chess club"),
        drow("zine", 1, 1, 1, "a monthly zine"),
    };
}

int discover_demo(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) fresh(1);
    return take(c, w, h, frame);
}
int discover_scanning(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        S.built = 0;
    }
    return take(c, w, h, frame);
}
int discover_grid(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        favicon_set_fetch(s_fetch);
        sites();
    }
    ui_frame_draw(c, w, h);
    // Icons arrive from another thread, so the scene waits for a count and not for a fixed frame.
    // Six of ten rows are enough, as s_fetch can leave hosts without an icon; past frame 240 the
    // picture shows what has come.
    if (frame >= 4 && (discover_icon_count() >= 6 || frame > 240)) {
        // The thread is stopped first, so it is not fetching while its function is taken away.
        favicon_stop();
        favicon_set_fetch(nullptr);
        return SHOT_TAKE;
    }
    return SHOT_CONTINUE;
}
int discover_identicons(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        ui_net_status net{1, 4, 1, 15353, 0, 8443};  // gateway down: no icons fetched
        ui_net_standin_set(&net);
        sites();
        for (auto &r : S.rows) {  // names without textures from earlier scenes
            char n[40];
            // Goes through n because snprintf must not read and write the same array. At most 30
            // characters are kept, so with -2 and the end byte n needs 33: much-wow becomes
            // much-wow-2.
            snprintf(n, sizeof n, "%.30s-2", r.name);
            snprintf(r.name, sizeof r.name, "%s", n);
        }
    }
    return take(c, w, h, frame);
}
int discover_nomatch(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        ui_net_status net{1, 4, 1, 15353, 0, 8443};
        ui_net_standin_set(&net);
        sites();
        // Occurs in no name and no description that sites sets up.
        ui_text_set(Ui.discover_search, &Ui.discover_search_n, sizeof Ui.discover_search, "dogecoin");
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("discover-demo", discover_demo);
UI_SHOT_SCENE("discover-scanning", discover_scanning);
UI_SHOT_SCENE("discover-grid", discover_grid);
UI_SHOT_SCENE("discover-identicons", discover_identicons);
UI_SHOT_SCENE("discover-nomatch", discover_nomatch);

template <int DEMO, int PIECES, int NOTE>
int settings_scene(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(DEMO);
        Ui.view = VIEW_SETTINGS;
        if (PIECES == 0) S.probe = {1, 0, 0, 0};
        if (NOTE) {
            snprintf(Ui.note, sizeof Ui.note, "install incomplete");
            Ui.note_timer = 180;
        }
    }
    // Wound back before each draw, so a countdown cannot end the note before the picture.
    if (NOTE) Ui.note_timer = 180;
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("settings-demo", (settings_scene<1, 1, 0>));
UI_SHOT_SCENE("settings-missing", (settings_scene<0, 0, 0>));
UI_SHOT_SCENE("settings-present", (settings_scene<0, 1, 0>));
UI_SHOT_SCENE("settings-note", (settings_scene<0, 0, 1>));

// The package with the privileged helper is not installed.
int settings_nohelper(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        Ui.view = VIEW_SETTINGS;
        S.probe = {0, 0, 0, 0};
        S.wanted = -1;
        S.helper_missing = 1;
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("settings-nohelper", settings_nohelper);

// No tray host, and a background start chosen before: the row says the window shows anyway.
int settings_notray(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        Ui.view = VIEW_SETTINGS;
        S.tray_absent = 1;
        S.bg = 1;
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("settings-notray", settings_notray);

// Builds a connection from its index alone. i % 8 picks the state: 0 to 3 handshaken, 4 connected
// without a handshake, 5 a redial due now, 6 and 7 a redial still ahead (18 for index 6, 21 for
// index 7). Every third index is inbound.
conn_record crec(int i) {
    conn_record r{};
    const int kind = i % 8;
    r.connected = kind < 5;
    r.handshaken = kind < 4;
    r.outbound = i % 3 != 0;
    if (r.connected) snprintf(r.peer, sizeof r.peer, "10.%d.%d.%d:22556", i / 50, i % 50, 7 + i);
    snprintf(r.dial_host, sizeof r.dial_host, "seed%d.vexonet.example", i);
    r.port = 22556;
    r.redial_in = kind == 5 ? 0 : 3 * i;
    if (r.handshaken) {
        if (i % 4 == 0)
            snprintf(r.agent, sizeof r.agent, "/vexonet-desktop:0.2.3/");
        else if (i % 4 == 1)
            snprintf(r.agent, sizeof r.agent, "/Shibetoshi:1.14.6/vexocoin-core-with-a-long-user-agent-comment (linux; x86_64)/");
        else
            snprintf(r.agent, sizeof r.agent, "/Satoshi:0.21.2/");
        r.mesh_link = i % 4 == 0;
        r.mesh_seat = i % 8 == 0;
    }
    return r;
}

template <int DEMO, int WALK>
int peers_scene(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(DEMO);
        Ui.view = VIEW_PEERS;
        if (WALK) {
            // Indexes 1, 3, 5 and 7 give two handshaken peers, one redial due now and one still
            // waiting.
            for (int i = 1; i < 8; i += 2) S.conns.push_back(crec(i));
            S.crawl.running = 1;
            S.crawl.dials_started = 37;
            S.crawl.dials_planned = 120;
            S.crawl.answered = 21;
            S.crawl.overlay_answered = 1;
            // Times are taken back from M.now, so they follow fresh: 5400 seconds is ninety
            // minutes ago, and the 59 in the other branch is just under a minute.
            S.crawl.last_pass_end = M.now - 5400;
            S.crawl.passes = 4;
            snprintf(S.crawl.last_probe, sizeof S.crawl.last_probe, "203.0.113.9:22556");
            snprintf(S.crawl.last_agent, sizeof S.crawl.last_agent, "/vexonet-desktop:0.2.2/");
        } else {
            // Eight rounds of the eight states: 32 handshaken, 8 only connected, 24 not connected.
            for (int i = 0; i < 64; i++) S.conns.push_back(crec(i));
            S.crawl.last_pass_end = M.now - 59;
            S.crawl.passes = 12;
            S.crawl.dials_started = 80;
            S.crawl.answered = 44;
            snprintf(S.crawl.last_probe, sizeof S.crawl.last_probe, "198.51.100.23:22556");
        }
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("peers-demo", (peers_scene<1, 0>));
UI_SHOT_SCENE("peers-64", (peers_scene<0, 0>));
UI_SHOT_SCENE("peers-walking", (peers_scene<0, 1>));

// VARIANT depends on the dialog: consent gets it as its argument; for restore 0 is an empty field,
// 1 six words, 2 the result and 3 a whole valid phrase.
template <int ID, int VARIANT>
int dialog_scene(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        if (ID == DLG_CONSENT) ui_open_consent(VARIANT);
        if (ID == DLG_BACKUP_REMINDER) ui_open_backup_reminder();
        if (ID == DLG_PHRASE) ui_open_phrase();
        if (ID == DLG_ALREADY_OPEN) ui_open_already_open();
        if (ID == DLG_RESTORE) {
            ui_open_restore();
            if (VARIANT == 1)
                ui_text_set(Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, "abandon ability able about above absent");
            if (VARIANT == 2) Ui.restored = 1;
            if (VARIANT == 3)
                ui_text_set(Ui.phrase, &Ui.phrase_n, sizeof Ui.phrase, s_mnemonic());
        }
    }
    const int r = take(c, w, h, frame);
    // Wiping waits for the last draw, or the picture would lose the typed words. Restore is the
    // one dialog here whose scene types a phrase into Ui.
    if (r == SHOT_TAKE && ID == DLG_RESTORE) ui_phrase_wipe(c);
    return r;
}
UI_SHOT_SCENE("consent", (dialog_scene<DLG_CONSENT, 0>));
UI_SHOT_SCENE("consent-repair", (dialog_scene<DLG_CONSENT, 1>));

int consent_nohelper(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        S.helper_missing = 1;
        ui_open_consent(0);
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("consent-nohelper", consent_nohelper);

// A press of the left button at the middle of r (logical units), over two frames.
void press_at(tk_ctx *c, tk_rect r, int down) {
    winkit_event ev{};
    ev.type = WINKIT_EV_MOUSE_MOVE;
    ev.mouse_x = (r.x + r.w / 2) * tk_scale(c);
    ev.mouse_y = (r.y + r.h / 2) * tk_scale(c);
    tk_feed(c, &ev);
    ev.type = down ? WINKIT_EV_MOUSE_DOWN : WINKIT_EV_MOUSE_UP;
    ev.button = WINKIT_MOUSE_LEFT;
    tk_feed(c, &ev);
}
// Takes the first entry of that kind with exactly that text, so a reworded button or label breaks
// the scene: without a match the rectangle is all zero. The log has to be enabled first.
tk_rect logged(tk_ctx *c, int kind, const char *text) {
    for (int i = 0; i < tk_log_count(c); i++) {
        const tk_log_entry *e = tk_log_at(c, i);
        if (e->kind == kind && strcmp(e->text, text) == 0) return e->r;
    }
    return {};
}
// The ways a helper run fails that the scenes show: the helper's own line, the authorisation
// cancelled, pkexec without polkit (no system bus) and without an authentication agent (what
// is missing and what to do, not pkexec's words).
const sysinstall_failure FAILURES[] = {
    {SYSINSTALL_FAIL_HELPER, 1, "install-helper: cannot write /etc/vexonet/resolver-vexo.conf"},
    {SYSINSTALL_FAIL_CANCELLED, 126, "Error executing command as another user: Request dismissed"},
    {SYSINSTALL_FAIL_NO_AUTHORITY, 127,
     "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
    {SYSINSTALL_FAIL_NO_AGENT, 127, "Error executing command as another user: No authentication agent found."},
};

// "Enable web access" pressed and the privileged helper failed: the dialog stays with its line.
template <int F>
int consent_failed(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        tk_log_enable(c, 1);
        S.install = SYSINSTALL_HELPER_FAILED;
        S.failure = FAILURES[F];
        S.wanted = -1;
        S.probe = {0, 0, 0, 0};
        ui_open_consent(0);
    }
    const int r = take(c, w, h, frame, 6);
    // Fed after the draw, so the log holds this frame's layout. Frame 3 sees the press and frame 4
    // the release, which leaves frames 5 and 6 for the failure to appear.
    if (frame == 2 || frame == 3) press_at(c, logged(c, TKL_BUTTON, "Enable web access"), frame == 2);
    return r;
}
// The number is an index into FAILURES: 0 and 3 are shown here, 1 and 2 by settings_failed. A new
// entry goes at the end, or these scenes change their failure.
UI_SHOT_SCENE("consent-failed", consent_failed<0>);
UI_SHOT_SCENE("consent-noagent", consent_failed<3>);

// The web-access switch pressed and the helper's run failed: the switch stays off and the
// line under it says why.
template <int F>
int settings_failed(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        tk_log_enable(c, 1);
        Ui.view = VIEW_SETTINGS;
        S.install = SYSINSTALL_HELPER_FAILED;
        S.failure = FAILURES[F];
        S.wanted = -1;
        S.probe = {0, 0, 0, 0};
    }
    const int r = take(c, w, h, frame, 6);
    if (frame == 2 || frame == 3) {
        const tk_rect label = logged(c, TKL_TEXT, "web access");
        // The switch's place is worked out from its label and the right edge. With w 900 and the
        // label at y 200 the press lands at 900 - 60 + 15 = 855 and 200 + 6 + 8 = 214.
        press_at(c, {w - 60, label.y + 6, 30, 16}, frame == 2);
    }
    return r;
}
UI_SHOT_SCENE("settings-failed", settings_failed<1>);
UI_SHOT_SCENE("settings-nopolkit", settings_failed<2>);
UI_SHOT_SCENE("backup-reminder", (dialog_scene<DLG_BACKUP_REMINDER, 0>));
UI_SHOT_SCENE("phrase", (dialog_scene<DLG_PHRASE, 0>));
UI_SHOT_SCENE("restore-empty", (dialog_scene<DLG_RESTORE, 0>));
UI_SHOT_SCENE("restore-invalid", (dialog_scene<DLG_RESTORE, 1>));
UI_SHOT_SCENE("restore-valid", (dialog_scene<DLG_RESTORE, 3>));
UI_SHOT_SCENE("restore-result", (dialog_scene<DLG_RESTORE, 2>));
UI_SHOT_SCENE("already-open", (dialog_scene<DLG_ALREADY_OPEN, 0>));

}  // namespace
