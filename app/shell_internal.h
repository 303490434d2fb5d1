// Shared between the shell's files.
#pragma once
#include "app/shell.h"

const shell_seams &shell_sm();
struct tk_ctx;
tk_ctx *shell_ctx();
// Stops the engines in the shutdown order (nothing in demo mode).
void shell_stop_engines();
// VEXONET_OPEN: presets views and dialogs from a comma-separated token list.
void shell_open_tokens(const char *list);
// The launch-time test hooks for the frame count n.
void shell_hooks_run(int n);
// The next count after n at which a hook acts, or 0 when none will.
int shell_hooks_next(int n);
void shell_hooks_reset();
// VEXONET_SCREEN_DUMP=<file>: a test hook. Turns on the toolkit's draw-call log, and after
// every frame the window builds (input, a model tick, a running timer) writes what it drew
// (texts, buttons, edit fields) and the tray menu's rows to the file.
int shell_screen_dump_wanted();
void shell_screen_dump(tk_ctx *ctx, int frame);
