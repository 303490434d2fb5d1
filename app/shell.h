// The application shell: the command line, the application state S, the single-instance
// lock, boot and shutdown of every engine, and the four window callbacks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ui/winkit.h"

struct AppState {
    char db[512];
    char seeds[64];
    char coin[16];
    int demo;
    int background;
    int frame;  // the frame clock: 60 counts a second since the first frame
    int booted;
    int lock_fd;  // 0 or less: not held
};
extern AppState S;

// The command line. Fills S (coin, db path, seeds, flags) and the extras below; 1. For
// --help or a usage error the default db path is left empty: finding it makes the data folder.
struct shell_cmdline {
    int log_dump;
    int db_given;  // the chain db was named (not the data folder's default)
    int help;  // --help: the usage on standard output, status 0
    int dcs_given;
    int dcs;  // the number after --datacarriersize=, checked to be in the wallet's range
    int bad_option;  // an unknown option or a value refused: usage, status 2
    char why[200];   // what was refused, said before the usage line
};
int shell_parse_args(int argc, char **argv, AppState *st, shell_cmdline *cl);
// A chain db path a start may hold: its folder is made when missing (one level, 0700); a
// folder at the path, a file of another user, or a folder that cannot be written is
// refused. 1, or 0 with the one line that says why in `why`.
int shell_db_path_ready(const char *db, char *why, size_t cap);
// The built-in seed host list (a build setting, empty by default).
const char *shell_default_seeds();

// Entry: ignores SIGPIPE, reads the command line, opens the launch log (or dumps it) and
// fills the window description. Returns -1 to go on to the window, else an exit status.
int sokol_main(winkit_desc *desc, int argc, char **argv);

void started();
void init();
void frame();
void cleanup();
void input(const winkit_event *ev);

void engines_boot();
int app_db_locked();
int app_db_retry();
float app_px_scale();
// The window's factor (pixels per logical unit at a display scale of 1) for a room of that
// many pixels at that display scale: 1.25, or where the room is smaller the largest factor
// that fits the 560 x 704 layout, never below 1. 1.25 when the room is unknown (0).
float shell_window_factor(int room_w, int room_h, float scale);

// The lock "<db>.lock": 1 taken (fd kept in S), 0 held by another instance, -1 the file
// cannot be opened. Opened close-on-exec so no child keeps it.
int shell_lock_take();
// shell_lock_take that waits up to wait_ms while the holder is on its way out: an instance
// that quits closes its show socket first, so a held lock whose holder does not answer
// there is waited for. 0 at once while the holder answers (a running window).
int shell_lock_take_waiting(int wait_ms);
// The show-window request to a running instance over "<db>.sock": 1 when it was delivered.
int shell_show_request();
// Main instance: listen for show requests (beside the lock) and poll them every frame.
int shell_show_listen();
void shell_show_poll();
// Stops answering show requests (the first step of quitting): removes "<db>.sock".
void shell_show_close();

// Termination signals (SIGTERM, SIGINT, SIGHUP) quit through cleanup from the main loop.
void shell_signals_install();
int shell_signal_pending();

// Ends the process: flushes stdio and leaves with _exit (detached engine threads keep
// running until then, so no static destructor may run under them).
[[noreturn]] void shell_exit(int status);

// ---- Seams: every engine and platform call the shell makes (tests install recorders). ----
struct shell_seams {
    // boot
    void (*set_agent)(const char *agent);
    int (*dnsnet_boot)(const char *coin, const char *db);
    int (*dnsnet_start)();
    const char *(*dnsnet_store_path)();
    const char *(*dnsnet_chain_path)();
    int (*webproxy_start)(const char *store, const char *chain);
    int (*dirscan_start)(const char *store, const char *chain);
    int (*wallet_boot)(const char *coin, const char *db);
    void (*wallet_hash160)(uint8_t out[20], int *created_this_launch);
    int (*watch_add)(const char *db, const uint8_t h160[20]);
    void (*ops_init)(const char *coin, const char *db, const char *seeds, const uint8_t h160[20]);
    int (*zonekey_boot)(const char *coin, const char *db);
    int (*engine_start)(const char *coin, const char *db, const char *seeds);
    void (*update_start)();
    // shutdown
    void (*favicon_stop)();
    void (*dirscan_stop)();
    void (*webproxy_stop)();
    void (*dnsnet_stop)();
    void (*engine_stop)();
    void (*engine_stop_request)();
    // system integration and markers
    void (*probe)(int flags[4]);  // keychain, resolver, pf, proxy
    int (*consent_seen)();
    int (*web_wanted)();
    void (*web_set)(int flag);
    int (*bgstart_state)();
    int (*tray_host)();  // 1 when a tray can be shown
    void (*loginitem_default)();
    // model and frame
    void (*model_init)(int demo, int64_t now);
    void (*model_tick)(int64_t now);
    void (*model_set_now)(int64_t now);
    void (*model_refresh_pending)();
    int64_t (*model_tip)();
    int (*chain_news)();  // 1 once the chain moved since the last call: the model ticks now
    // window, tray and drawing
    void (*gfx_setup)();
    // Builds one frame (dt: seconds since the last one); shows it when it differs from the
    // frame on screen or when force is set. 1 when it showed a new picture.
    int (*draw)(float dt, int force);
    int (*window_visible)();
    void (*tray_setup)();
    void (*tray_update)();
    void (*tray_background_start)();
    int64_t (*now)();
    int64_t (*mono_us)();  // a monotonic clock in microseconds: the frame clock
    void (*exit)(int status);
};
// Null fields keep the real call.
void shell_set_seams(const shell_seams *s);
// Back to the process-start state (S, flags, boot once) for tests.
void shell_reset();
