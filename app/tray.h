// The tray and the window chrome: the process keeps running with its window hidden, and
// only the tray's "Quit VexoNet" ends it. The tray model (five status rows, the really-quit
// flag, the open and quit requests) lives on the main thread. When the session bus has a
// StatusNotifierWatcher, an indicator on its own GTK thread shows it (rows go over as
// copies, actions come back as atomic flags); otherwise the tray runs headless.
#pragma once
#include <cstddef>

enum { TRAY_ROWS = 5, TRAY_ROW_BYTES = 64 };

// Builds the tray (once) and fills the rows; the indicator starts when a host is there.
void tray_setup();
// Rebuilds the status lines and hands them to the indicator.
void tray_update();
// The five lines from the UI model and the engines' status copies.
void status_lines(char buf[TRAY_ROWS][TRAY_ROW_BYTES]);
// Minimise: hides the window to the tray; without a tray host it stays iconified.
void tray_hide_window();
void tray_background_start();
// Hides the window and answers 0 (the quit is cancelled) unless the really-quit flag is set.
// Without a tray host nothing could bring a hidden window back: it sets the flag and
// answers 1, so closing the window quits.
int tray_quit_requested();
// "Open VexoNet": shows the window again.
void tray_open_app();
// "Quit VexoNet": sets the really-quit flag and asks the window loop to end.
void tray_quit_app();
int tray_really_quit();
// Main thread, every frame: acts on the requests of the indicator thread and other threads.
void tray_poll();
// Any thread: ask the main thread to show the window or to quit (async-signal-safe).
void tray_request_open();
void tray_request_quit();
// 1 while the indicator thread shows the tray on a status-notifier host.
int tray_hosted();
// The rows as last set (tests).
void tray_rows(char out[TRAY_ROWS][TRAY_ROW_BYTES]);

int platform_window_visible();
void platform_style_window(float scale);

// Launch-time self-tests.
void tray_test_close();
void tray_test_quit();
void tray_test_dump();

// Seams for tests (null fields keep the window kit's calls).
struct tray_window_seams {
    void (*show)(int show);
    int (*visible)();
    void (*request_quit)();
    int (*hosted)();  // whether a tray host shows the indicator
};
void tray_set_window_seams(const tray_window_seams *s);
// Clears the really-quit flag and the pending requests (tests, between runs).
void tray_reset_quit();

// 1 when a StatusNotifierWatcher owns its name on the session bus (a tray can be shown).
int tray_host_present();
// The indicator side (tray_indicator.cpp): 1 when a host exists and the thread started.
int tray_indicator_start(const char *icon_path);
// 0 once the indicator thread could not bring up its toolkit (the tray then runs headless).
int tray_indicator_alive();
void tray_indicator_rows(const char rows[TRAY_ROWS][TRAY_ROW_BYTES]);
