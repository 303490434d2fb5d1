// The application shell: command line, state S, the lock, boot and shutdown, the callbacks.
#include "app/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

#include "app/applog.h"
#include "app/engine.h"
#include "app/shell_internal.h"
#include "app/tray.h"
#include "app/ui_calls.h"
#include "app/update.h"
#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "dns/zonekey.h"
#include "ground/dbfile.h"
#include "ground/seams.h"
#include "indexer/chaindb_read.h"
#include "indexer/coins.h"
#include "indexer/p2p_wire.h"
#include "model/model.h"
#include "platform/platform.h"
#include "tls/sysinstall.h"
#include "tls/webproxy.h"
#include "ui/favicon.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "wallet/ops.h"
#include "wallet/swl.h"
#include "wallet/swl_run.h"
#include "wallet/wallet.h"

#ifndef VEXONET_SEED_HOSTS
#define VEXONET_SEED_HOSTS ""
#endif

AppState S;

namespace {

tk_ctx *g_ctx = nullptr;
int g_theme_done = 0;
// The frame clock and what decides whether a frame is built.
int64_t g_start_us = -1;     // the first frame
int64_t g_built_us = -1;     // the last built frame
int g_input = 1;             // events since the last built frame
int g_force = 1;             // the window's pixels must be drawn again (damage, shown again)
int g_settling = 0;          // the last built frame differed from the one before: build again
int g_was_visible = 0;
int g_show_fd = -1;
int g_cleaned = 0;
std::atomic<int> g_signal{0};
// The show socket's path while this instance answers there, for the signal handler.
char g_sock_path[sizeof(sockaddr_un::sun_path)];
volatile sig_atomic_t g_sock_armed = 0;

// The window's layout in logical units, and how many pixels a unit takes at a display scale
// of 1: the larger factor where the screen has room, else the largest that fits (not below 1).
constexpr float kLayoutW = 560, kLayoutH = 704, kFactor = 1.25f;
float g_factor = kFactor;

// The factor for the primary monitor's work area, less the window manager's frame when
// with_frame (the window exists).
float window_factor(float scale, int with_frame) {
    int w = 0, h = 0, fw = 0, fh = 0;
    if (!winkit_work_area(&w, &h)) return kFactor;
    if (with_frame) winkit_frame_size(&fw, &fh);
    return shell_window_factor(std::max(w - fw, 1), std::max(h - fh, 1), scale);  // known, however small
}

// ---- the real calls behind the seams ----
void real_set_agent(const char *a) { idx_sync_agent.store(a); }
void real_wallet_hash160(uint8_t out[20], int *created) {
    wallet_record w;
    wallet_read_public(&w);
    memcpy(out, w.hash160, 20);
    *created = w.created_this_launch;
}
void real_probe(int f[4]) {
    integration_probe p{};
    sysinstall_probe(&p);
    f[0] = p.keychain, f[1] = p.resolver, f[2] = p.pf, f[3] = p.proxy;
}
void real_model_set_now(int64_t now) { M.now = now; }
int64_t real_model_tip() { return M.tip; }
int64_t real_now() { return (int64_t)time(nullptr); }
void real_exit(int status) { shell_exit(status); }
int64_t real_mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// The atlas bake takes seconds; a start with the same fonts and scale takes it back from
// the cache instead.
const theme_cache_io kAtlasCache = {.read = platform_cache_read, .write = platform_cache_write};

void real_gfx_setup() {
    theme_prepare_wait();  // no toolkit context while the atlas is prepared
    // Now the window manager's frame is known: the whole window, frame and all, fits the work area.
    const float dpi = winkit_dpi_scale();
    g_factor = window_factor(dpi, 1);
    winkit_set_size((int)(kLayoutW * g_factor * dpi), (int)(kLayoutH * g_factor * dpi));
    g_ctx = tk_setup(WINKIT_MAX_VERTICES, app_px_scale());
    if (shell_screen_dump_wanted()) tk_log_enable(g_ctx, 1);
    platform_style_window(g_factor);
}

int real_draw(float dt, int force) {
    const int fw = winkit_width(), fh = winkit_height();
    const float scale = app_px_scale();
    tk_frame_begin(g_ctx, fw / scale, fh / scale, scale, dt);
    if (!g_theme_done) {
        g_theme_done = 1;
        theme_init_cached(g_ctx, scale, &kAtlasCache);
    }
    ui_frame(g_ctx, fw / scale, fh / scale);
    shell_screen_dump(g_ctx, S.frame);
    if (!tk_frame_end(g_ctx) && !force) return 0;  // the same picture as on screen
    winkit_pass_begin(fw, fh, COL_BG);
    tk_render(g_ctx, fw, fh);
    winkit_pass_end();
    return 1;
}

const shell_seams kReal = {
    .set_agent = real_set_agent,
    .dnsnet_boot = dnsnet_boot,
    .dnsnet_start = dnsnet_start,
    .dnsnet_store_path = dnsnet_store_path,
    .dnsnet_chain_path = dnsnet_chain_path,
    .webproxy_start = webproxy_start,
    .dirscan_start = dirscan_start,
    .wallet_boot = wallet_boot,
    .wallet_hash160 = real_wallet_hash160,
    .watch_add = idx_rd_watch_add,
    .ops_init = ops_init,
    .zonekey_boot = zonekey_boot,
    .engine_start = engine_start,
    .update_start = update_start,
    .favicon_stop = favicon_stop,
    .dirscan_stop = dirscan_stop,
    .webproxy_stop = webproxy_stop,
    .dnsnet_stop = dnsnet_stop,
    .engine_stop = engine_stop,
    .engine_stop_request = engine_stop_request,
    .probe = real_probe,
    .consent_seen = sysinstall_consent_seen,
    .web_wanted = sysinstall_web_wanted,
    .web_set = sysinstall_web_set,
    .bgstart_state = sysinstall_bgstart_state,
    .tray_host = tray_host_present,
    .loginitem_default = sysinstall_loginitem_default,
    .model_init = model_init,
    .model_tick = model_tick,
    .model_set_now = real_model_set_now,
    .model_refresh_pending = model_refresh_pending,
    .model_tip = real_model_tip,
    .chain_news = engine_take_news,
    .gfx_setup = real_gfx_setup,
    .draw = real_draw,
    .window_visible = platform_window_visible,
    .tray_setup = tray_setup,
    .tray_update = tray_update,
    .tray_background_start = tray_background_start,
    .now = real_now,
    .mono_us = real_mono_us,
    .exit = real_exit,
};

shell_seams g_sm = kReal;

void merge_seams(const shell_seams *s) {
    g_sm = kReal;
    seam_merge<&shell_seams::set_agent, &shell_seams::dnsnet_boot, &shell_seams::dnsnet_start,
               &shell_seams::dnsnet_store_path, &shell_seams::dnsnet_chain_path,
               &shell_seams::webproxy_start, &shell_seams::dirscan_start, &shell_seams::wallet_boot,
               &shell_seams::wallet_hash160, &shell_seams::watch_add, &shell_seams::ops_init,
               &shell_seams::zonekey_boot, &shell_seams::engine_start, &shell_seams::update_start,
               &shell_seams::favicon_stop, &shell_seams::dirscan_stop, &shell_seams::webproxy_stop,
               &shell_seams::dnsnet_stop, &shell_seams::engine_stop,
               &shell_seams::engine_stop_request, &shell_seams::probe, &shell_seams::consent_seen,
               &shell_seams::web_wanted, &shell_seams::web_set, &shell_seams::bgstart_state,
               &shell_seams::tray_host, &shell_seams::loginitem_default, &shell_seams::model_init,
               &shell_seams::model_tick, &shell_seams::model_set_now,
               &shell_seams::model_refresh_pending, &shell_seams::model_tip, &shell_seams::chain_news,
               &shell_seams::gfx_setup, &shell_seams::draw, &shell_seams::window_visible,
               &shell_seams::tray_setup, &shell_seams::tray_update,
               &shell_seams::tray_background_start, &shell_seams::now, &shell_seams::mono_us,
               &shell_seams::exit>(g_sm, s);
}

int env_set(const char *name) {
    const char *v = getenv(name);
    return v && *v;
}

// Until init begins nothing is held or running that a shutdown would stop.
volatile sig_atomic_t g_before_init = 0;

void sig_handler(int sig) {
    // The window kit may be making the window (seconds on a slow GL): end now, as a
    // process that has started nothing.
    if (g_before_init) _exit(0);
    // Quitting starts now: a start from here on waits for this instance instead of calling
    // it open, even while init or the first frame still keeps the main loop busy.
    if (g_sock_armed) {
        g_sock_armed = 0;
        unlink(g_sock_path);
    }
    g_signal.store(sig);
    tray_request_quit();
}

}  // namespace

const shell_seams &shell_sm() { return g_sm; }
tk_ctx *shell_ctx() { return g_ctx; }

void shell_set_seams(const shell_seams *s) { merge_seams(s); }

void shell_reset() {
    if (S.lock_fd > 0) close(S.lock_fd);
    if (g_show_fd >= 0) close(g_show_fd);
    g_show_fd = -1;
    memset(&S, 0, sizeof S);
    g_start_us = g_built_us = -1;
    g_input = g_force = 1;
    g_settling = g_was_visible = 0;
    g_cleaned = 0;
    g_signal.store(0);
    tray_reset_quit();
    shell_hooks_reset();
}

const char *shell_default_seeds() { return VEXONET_SEED_HOSTS; }

// ---- command line ----

namespace {

// The first refusal is the one said: true when this is it.
bool first_refusal(shell_cmdline *cl) {
    if (cl->bad_option) return false;
    cl->bad_option = 1;
    return true;
}

// A whole number in the wallet's range, or -1.
int dcs_value(const char *text) {
    if (!*text || strlen(text) > 5) return -1;
    int v = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9') return -1;
        v = v * 10 + (*c - '0');
    }
    return v >= SWL_DCS_MIN && v <= SWL_DCS_MAX ? v : -1;
}

}  // namespace

int shell_parse_args(int argc, char **argv, AppState *st, shell_cmdline *cl) {
    memset(st, 0, sizeof *st);
    memset(cl, 0, sizeof *cl);
    const char *pos[3] = {nullptr, nullptr, nullptr};
    int npos = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--demo")) {
            st->demo = 1;
        } else if (!strcmp(a, "--background")) {
            st->background = 1;
        } else if (!strcmp(a, "--log-dump")) {
            cl->log_dump = 1;
        } else if (!strcmp(a, "--help")) {
            cl->help = 1;
        } else if (!strncmp(a, "--datacarriersize=", 18) || !strcmp(a, "--datacarriersize")) {
            // The number after '=' or, as other programs take it, as the next word.
            const char *v = a[17] == '=' ? a + 18 : i + 1 < argc ? argv[++i] : nullptr;
            cl->dcs_given = 1;
            cl->dcs = v ? dcs_value(v) : -1;
            if (cl->dcs < 0 && first_refusal(cl)) {
                int n = snprintf(cl->why, sizeof cl->why, "vexonet: --datacarriersize takes a whole number from %d to %d",
                                 SWL_DCS_MIN, SWL_DCS_MAX);
                if (v && n > 0 && (size_t)n < sizeof cl->why) snprintf(cl->why + n, sizeof cl->why - n, ", not '%s'", v);
            }
        } else if (a[0] == '-') {
            // A mistyped option would otherwise become a database path (a file whose name
            // starts with '-' is written ./-name).
            if (first_refusal(cl)) snprintf(cl->why, sizeof cl->why, "vexonet: unknown option '%s'", a);
        } else if (npos < 3) {
            pos[npos++] = a;
        } else if (first_refusal(cl)) {
            // A word past the coin is a slip (a path with a space, a missing quote), not noise.
            snprintf(cl->why, sizeof cl->why, "vexonet: one word too many: '%s'", a);
        }
    }
    // A coin the program does not know would boot every engine for nothing.
    if (pos[2] && *pos[2] && !idx_coin_find(pos[2]) && first_refusal(cl))
        snprintf(cl->why, sizeof cl->why, "vexonet: unknown coin '%s' (vxo, doge, testnet or regtest)", pos[2]);
    // The list is cut nowhere and dials no port it does not name.
    char why[160];
    if (pos[1] && strlen(pos[1]) >= sizeof st->seeds) {
        if (first_refusal(cl))
            snprintf(cl->why, sizeof cl->why, "vexonet: the seed-hosts list is longer than %d characters",
                     (int)sizeof st->seeds - 1);
    } else if (pos[1] && !net_peer_list_check(pos[1], why, sizeof why) && first_refusal(cl)) {
        snprintf(cl->why, sizeof cl->why, "vexonet: %s", why);
    }
    snprintf(st->coin, sizeof st->coin, "%s", pos[2] && *pos[2] ? pos[2] : "vxo");
    if (pos[0] && *pos[0]) {
        cl->db_given = 1;
        snprintf(st->db, sizeof st->db, "%s", pos[0]);
    } else if (!cl->help && !cl->bad_option) {
        // Only a start that runs makes the data folder: a dump or the demo leaves no trace.
        char name[64];
        snprintf(name, sizeof name, "%s.db", st->coin);
        if (cl->log_dump || st->demo)
            platform_data_path_peek(name, st->db, sizeof st->db);
        else
            platform_data_path(name, st->db, sizeof st->db);
    }
    snprintf(st->seeds, sizeof st->seeds, "%s", pos[1] ? pos[1] : shell_default_seeds());
    return 1;
}

namespace {

// The folder of a path ("." for a bare name).
void folder_of(const char *path, char *dir, size_t cap) {
    snprintf(dir, cap, "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash) snprintf(dir, cap, ".");
    else if (slash == dir) slash[1] = 0;
    else *slash = 0;
}

// 1 when no file is at the path but its folder is there.
int log_absent(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0 || errno != ENOENT) return 0;
    char dir[600];
    folder_of(path, dir, sizeof dir);
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int shell_db_path_ready(const char *db, char *why, size_t cap) {
    char dir[600];
    folder_of(db, dir, sizeof dir);
    struct stat st;
    // The lock and the launch log live beside the chain db: its folder is there first.
    if (stat(dir, &st) != 0 && errno == ENOENT && mkdir(dir, 0700) != 0) {
        snprintf(why, cap, "vexonet: cannot make the folder %s: %s", dir, strerror(errno));
        return 0;
    }
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(why, cap, "vexonet: cannot use %s: %s is not a folder", db, dir);
        return 0;
    }
    if (access(dir, W_OK | X_OK) != 0) {
        snprintf(why, cap, "vexonet: cannot write in %s: %s", dir, strerror(errno));
        return 0;
    }
    if (lstat(db, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            snprintf(why, cap, "vexonet: %s is a folder, not a chain db", db);
            return 0;
        }
        // Its wallet, keys and side files would be made beside a db another user keeps.
        if (!S_ISLNK(st.st_mode) && st.st_uid != geteuid()) {
            snprintf(why, cap, "vexonet: %s belongs to another user \xE2\x80\x94 refusing to open it", db);
            return 0;
        }
    }
    return 1;
}

int sokol_main(winkit_desc *desc, int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    shell_cmdline cl{};
    shell_parse_args(argc, argv, &S, &cl);
    static const char usage[] =
        "usage: vexonet [--demo] [--background] [--log-dump] [--datacarriersize=N] "
        "[chain-db [seed-hosts [coin]]]\n";
    if (cl.help) {
        fputs(usage, stdout);
        return 0;
    }
    if (cl.bad_option) {
        fprintf(stderr, "%s\n%s", cl.why, usage);
        return 2;
    }
    if (cl.dcs_given) swl_set_datacarriersize(cl.dcs);
    char log_path[600];
    snprintf(log_path, sizeof log_path, "%s.log", S.db);
    if (cl.log_dump) {
        if (log_absent(log_path)) return 0;  // nothing was logged: nothing to make
        // The default data folder not made yet: nothing was logged either.
        if (!cl.db_given && access(log_path, F_OK) != 0 && errno == ENOENT) return 0;
    } else if (!S.demo) {
        // Refused before anything is made: one instance per chain db needs its lock there.
        char why[700];
        if (!shell_db_path_ready(S.db, why, sizeof why)) {
            fprintf(stderr, "%s\n", why);
            return 1;
        }
    }
    // The demo boots no engine and keeps nothing: it writes no log.
    const int want_log = !S.demo || cl.log_dump;
    if (want_log && applog_open(log_path)) {
        if (cl.log_dump) {
            int ok = applog_dump(stdout);
            applog_close();
            return ok ? 0 : 1;
        }
        applog_hook_stderr();
        fprintf(stderr, "---- vexonet boot %lld pid=%d demo=%d bg=%d ver=%s ----\n", (long long)time(nullptr),
                (int)getpid(), S.demo, S.background, VEXONET_VERSION);
    } else if (cl.log_dump) {
        fprintf(stderr, "applog: cannot open %s: %s\n", log_path, strerror(errno));
        return 1;
    }
    // The CA's folder, name and label before anything (the probe included) can use it. The
    // demo uses none and makes no data folder.
    if (!S.demo) webproxy_ca_setup();
    memset(desc, 0, sizeof *desc);
    desc->started = started;
    desc->init = init;
    desc->frame = frame;
    desc->cleanup = cleanup;
    desc->input = input;
    desc->width = 700;
    desc->height = 880;
    desc->high_dpi = 1;
    desc->enable_clipboard = 1;
    desc->title = "VexoNet";
    return -1;
}

// ---- the lock and the show request ----

int shell_lock_take() {
    if (S.lock_fd > 0) return 1;
    char path[600];
    snprintf(path, sizeof path, "%s.lock", S.db);
    // Close-on-exec: a child (a browser started by xdg-open, the install helper) that
    // outlived us would otherwise keep the flock and lock every later start out. Never
    // through a link planted at the name.
    int fd = idx_file_open_private(path, O_RDWR | O_CREAT);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    if (fd == 0) {  // S.lock_fd of 0 reads as "not held"
        int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (d < 0) return -1;
        fd = d;
    }
    S.lock_fd = fd;
    return 1;
}

static int show_addr(sockaddr_un *a) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    int n = snprintf(a->sun_path, sizeof a->sun_path, "%s.sock", S.db);
    return n > 0 && (size_t)n < sizeof a->sun_path;
}

// 1 when an instance listens on the show socket (a connection alone asks for nothing).
static int show_answers() {
    sockaddr_un a;
    if (!show_addr(&a)) return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

int shell_lock_take_waiting(int wait_ms) {
    int r = shell_lock_take();
    for (int waited = 0; r == 0 && waited < wait_ms && !shell_signal_pending(); waited += 50) {
        if (show_answers()) return 0;
        if (waited == 0) fprintf(stderr, "shell: the previous instance is still shutting down — waiting for it\n");
        usleep(50000);
        r = shell_lock_take();
    }
    return r;
}

int shell_show_request() {
    sockaddr_un a;
    if (!show_addr(&a)) return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int ok = connect(fd, (sockaddr *)&a, sizeof a) == 0 && send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
    close(fd);
    return ok;
}

int shell_show_listen() {
    if (g_show_fd >= 0) return 1;
    sockaddr_un a;
    if (!show_addr(&a)) return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    unlink(a.sun_path);  // we hold the lock: a file left here is a dead instance's
    mode_t old = umask(077);
    int ok = bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 4) == 0;
    umask(old);
    if (!ok) {
        close(fd);
        return 0;
    }
    snprintf(g_sock_path, sizeof g_sock_path, "%s", a.sun_path);
    g_show_fd = fd;
    // A termination signal that came before the socket was there still ends its answers.
    g_sock_armed = 1;
    if (g_signal.load()) shell_show_close();
    return 1;
}

void shell_show_close() {
    if (g_show_fd < 0) return;
    g_sock_armed = 0;
    sockaddr_un a;
    if (show_addr(&a)) unlink(a.sun_path);  // we hold the lock: the path is ours
    close(g_show_fd);
    g_show_fd = -1;
}

void shell_show_poll() {
    if (g_show_fd < 0) return;
    for (int i = 0; i < 4; i++) {
        int c = accept4(g_show_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        // Only our own user may ask (the socket is 0600; check the peer anyway).
        ucred cr{};
        socklen_t cl = sizeof cr;
        char buf[8] = {0};
        usleep(2000);
        ssize_t n = recv(c, buf, sizeof buf - 1, 0);
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &cl) == 0 && cr.uid == getuid() && n >= 4 &&
            !memcmp(buf, "show", 4))
            tray_open_app();
        close(c);
    }
}

// ---- signals and the end ----

void shell_signals_install() {
    g_before_init = 1;
    struct sigaction sa{};
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
int shell_signal_pending() { return g_signal.load(); }

void shell_exit(int status) {
    fflush(stdout);
    fflush(stderr);
    applog_close();
    _exit(status);
}

// ---- boot and shutdown ----

void engines_boot() {
    if (S.booted) return;
    S.booted = 1;
    // A termination signal during the boot starts no further engine: the quit that follows
    // has less to stop (cleanup stops what never started as a no-op).
    if (shell_signal_pending()) return;
    g_sm.set_agent("/vexonet-desktop:" VEXONET_VERSION "/");
    g_sm.dnsnet_boot(S.coin, S.db);
    g_sm.dnsnet_start();
    g_sm.webproxy_start(g_sm.dnsnet_store_path(), g_sm.dnsnet_chain_path());
    g_sm.dirscan_start(g_sm.dnsnet_store_path(), g_sm.dnsnet_chain_path());
    if (shell_signal_pending()) return;
    if (g_sm.wallet_boot(S.coin, S.db)) {
        uint8_t h[20];
        int created = 0;
        g_sm.wallet_hash160(h, &created);
        g_sm.watch_add(S.db, h);
        g_sm.ops_init(S.coin, S.db, S.seeds, h);
    }
    if (shell_signal_pending()) return;
    g_sm.zonekey_boot(S.coin, S.db);
    if (shell_signal_pending()) return;
    g_sm.engine_start(S.coin, S.db, S.seeds);
    g_sm.update_start();
}

void shell_stop_engines() {
    if (S.demo) return;
    // The sync winds down while the others stop.
    g_sm.engine_stop_request();
    g_sm.favicon_stop();
    g_sm.dirscan_stop();
    g_sm.webproxy_stop();
    g_sm.dnsnet_stop();
    g_sm.engine_stop();
}

int app_db_locked() { return !S.booted && !S.demo; }

int app_db_retry() {
    if (S.booted) return 1;
    if (shell_lock_take() == 0) return 0;
    shell_show_listen();
    engines_boot();
    // The bar and the tray stop saying the file is in use in the frame the engines start.
    M.db_in_use = 0;
    g_sm.model_tick(g_sm.now());
    return 1;
}

float shell_window_factor(int room_w, int room_h, float scale) {
    if (room_w <= 0 || room_h <= 0 || !(scale > 0)) return kFactor;  // no monitor known
    const float fit = std::min(room_w / (kLayoutW * scale), room_h / (kLayoutH * scale));
    return std::clamp(fit, 1.0f, kFactor);
}

float app_px_scale() { return winkit_dpi_scale() * g_factor; }

void cleanup() {
    if (g_cleaned) return;
    g_cleaned = 1;
    printf("vexonet cleanup (quitting)\n");
    if (env_set("VEXONET_CLOSE_TEST") || env_set("VEXONET_QUIT_TEST")) printf("CLOSETEST cleanup called\n");
    fflush(stdout);
    // A start from now on waits for this instance to end instead of calling it open.
    shell_show_close();
    shell_stop_engines();
}

// ---- start ----

// The font atlas is prepared while the window and its graphics come up; a background start
// shows no window, so it prepares when the window is first drawn.
void started() {
    // The frame is not known before the window: on a screen with room to spare it does not count.
    const float scale = winkit_monitor_scale();
    g_factor = window_factor(scale, 0);
    if (!S.background) theme_prepare_ahead(scale * g_factor, &kAtlasCache);
}

// How long a start waits for an instance that is quitting (its shutdown takes well under).
constexpr int kLockWaitMs = 5000;

static int hook_vars_set() {
    return env_set("VEXONET_OPEN") || env_set("VEXONET_DIR_DUMP") || env_set("VEXONET_CERT_DUMP") ||
           env_set("VEXONET_ZONE_DUMP") || env_set("VEXONET_SECRET_TEST");
}

void init() {
    g_before_init = 0;
    app_ui_bind();
    int lock = -2;  // not tried
    // The start-mode marker hides the window only when a tray can bring it back: without a
    // status-notifier host a hidden window could not be reached (an explicit --background
    // still hides it; a second start then shows it).
    if (!S.demo && !S.background && g_sm.bgstart_state() && g_sm.tray_host()) S.background = 1;
    if (S.background && !S.demo) {
        lock = shell_lock_take_waiting(kLockWaitMs);
        if (lock == 0) {
            g_sm.exit(0);
            return;
        }
    }
    if (shell_signal_pending()) return;
    // The atlas is still being made on a first start (seconds): a termination signal meanwhile
    // quits without it, the first frame ends the loop and draws nothing.
    while (!theme_prepare_wait_for(50))
        if (shell_signal_pending()) return;
    g_sm.gfx_setup();
    if (!S.demo) {
        g_sm.tray_setup();
        if (S.background) g_sm.tray_background_start();
    }
    if (env_set("VEXONET_SELFTEST")) {
        int failed = swl_selftest();
        fprintf(stderr, "wallet selftest: %s\n", failed ? "FAIL" : "PASS");
    }
    if (S.demo) {
        // Demo mode boots nothing; the model holds the fixtures and the dialogs edit them.
        ui_names_demo();
    } else {
        webproxy_sweep_stray_root();
        int f[4];
        g_sm.probe(f);
        if (lock == -2) lock = shell_lock_take_waiting(kLockWaitMs);
        if (lock != 0) {
            if (lock == 1) shell_show_listen();
            engines_boot();
        }
    }
    const int64_t now = g_sm.now();
    g_sm.model_init(S.demo, now);
    M.db_in_use = app_db_locked();
    const char *open = getenv("VEXONET_OPEN");
    if (open && *open) shell_open_tokens(open);
    const int hooks = hook_vars_set();
    if (!S.demo && !hooks && Ui.dialog == DLG_NONE) {
        if (!g_sm.consent_seen()) {
            ui_open_consent(0);
        } else {
            int f[4];
            g_sm.probe(f);
            int wish = g_sm.web_wanted();
            if (wish < 0 && (f[1] || f[2] || f[3])) {
                g_sm.web_set(1);
                wish = 1;
            }
            if (!S.background && Ui.dialog == DLG_NONE) {
                if (wish == 1 && (!f[0] || !f[1] || (!f[2] && !f[3])))
                    ui_open_consent(1);
                else if (wish != 1 && Ui.view == VIEW_DISCOVER)
                    ui_open_consent(0);
            }
        }
    }
    if (app_db_locked()) {
        // The running instance shows its window; this one says so.
        shell_show_request();
        ui_open_already_open();
    }
    if (!S.demo && !hooks) {
        if (S.booted) {
            uint8_t h[20];
            int created = 0;
            g_sm.wallet_hash160(h, &created);
            if (created) Ui.backup_pending = 1;
        }
        g_sm.loginitem_default();
    }
}

// ---- events ----

void input(const winkit_event *ev) {
    if (!S.demo && ev->type == WINKIT_EV_QUIT_REQUESTED) {
        int really = tray_quit_requested();
        if (env_set("VEXONET_CLOSE_TEST")) {
            printf("CLOSETEST quit_requested really=%d\n", really);
            fflush(stdout);
        }
        if (!really) winkit_cancel_quit();
        return;
    }
    if (!S.demo && ev->type == WINKIT_EV_ICONIFIED) {
        tray_hide_window();
        return;
    }
    if (ev->type == WINKIT_EV_REFRESH || ev->type == WINKIT_EV_RESIZED || ev->type == WINKIT_EV_RESTORED) g_force = 1;
    g_input = 1;
    if (g_ctx) tk_feed(g_ctx, ev);
}

// ---- frame ----

namespace {

constexpr int64_t TICK_US = 1000000 / 60;  // one count of the frame clock

// Microseconds from now until the frame clock reaches count n.
int64_t until_count(int n, int64_t now) { return g_start_us + ((int64_t)n - 1) * 1000000 / 60 - now; }

}  // namespace

// The frame runs when an event came, when the frame clock reaches something due (the model
// tick and the tray rows once a second, a test hook), or when the picture is still changing;
// between those the loop waits. The frame clock counts 60 a second whether or not frames
// are drawn, so every count a hook names is seen once, in order.
void frame() {
    // A termination signal ends the process the orderly way, in demo mode too, and at once:
    // nothing more is read or built on the way out.
    if (shell_signal_pending()) {
        if (!tray_really_quit()) tray_quit_app();
        winkit_quit();
        return;
    }
    const int64_t now_us = g_sm.mono_us();
    if (g_start_us < 0) g_start_us = now_us;
    if (S.frame == 0 && S.background && !S.demo) g_sm.tray_background_start();
    const int c0 = S.frame;  // counts before this frame
    int target = (int)((now_us - g_start_us) * 60 / 1000000) + 1;
    if (target <= c0) target = c0 + 1;
    const int64_t now = g_sm.now();
    // A multiple of 60 in [c0, target), or blocks the sync connected since the last frame.
    const int ticks = g_sm.chain_news() || c0 == 0 || ((target - 1) / 60) * 60 >= c0;
    if (ticks)
        g_sm.model_tick(now);
    else
        g_sm.model_set_now(now);
    const int first_tray = ((c0 + 59) / 60) * 60 + 1;  // the first count n with n mod 60 = 1 after c0
    for (int n = c0 + 1; n <= target; n++) {
        S.frame = n;
        shell_hooks_run(n);
    }
    const int n = S.frame;
    int visible = 1;
    if (!S.demo) {
        tray_poll();
        shell_show_poll();
        // The "already open" instance may have been on its way out: once a second, boot as
        // soon as its lock is free, and the dialog that said it was open goes by itself.
        if (ticks && app_db_locked() && !shell_signal_pending()) app_db_retry();
        // The tray says what the model now says, in the same frame as the window.
        if (first_tray <= n || ticks) g_sm.tray_update();
        visible = g_sm.window_visible();
    }
    if (visible && !g_was_visible) g_force = 1;  // shown again: its old pixels are gone
    g_was_visible = visible;
    if (visible) {
        const int due = ui_frame_next_ticks();
        const int timer_due = due >= 0 && g_built_us >= 0 && now_us - g_built_us >= (int64_t)due * TICK_US;
        if (g_input || g_force || g_settling || ticks || timer_due || g_built_us < 0 ||
            (g_ctx && tk_input_pending(g_ctx))) {
            const float dt = g_built_us < 0 ? 1.0f / 60 : (float)(now_us - g_built_us) * 1e-6f;
            g_sm.model_refresh_pending();
            g_settling = g_sm.draw(dt > 0 ? dt : 1e-6f, g_force);
            g_built_us = now_us;
            g_input = g_force = 0;
        }
    }
    // When to run again: the next model tick, the next hook count, the UI's timers, or at
    // the next refresh while input waits or the picture settles.
    int64_t wait = until_count(((n + 59) / 60) * 60 + 1, now_us);
    const int hook = shell_hooks_next(n);
    if (hook > n) wait = std::min(wait, until_count(hook, now_us));
    if (visible) {
        const int due = ui_frame_next_ticks();
        if (due >= 0 && g_built_us >= 0) wait = std::min(wait, g_built_us + (int64_t)due * TICK_US - now_us);
        if (g_settling || g_input || (g_ctx && tk_input_pending(g_ctx))) wait = 0;
    }
    winkit_next_frame_in(wait > 0 ? (double)wait * 1e-6 : 0.0);
}
