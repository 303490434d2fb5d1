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
void shell_hooks_reset();
// VEXONET_SCREEN_DUMP=<file>: a test hook. Turns on the toolkit's draw-call log, and after
// every 30th drawn frame writes what the frame drew (texts, buttons, edit fields) to the file.
int shell_screen_dump_wanted();
void shell_screen_dump(tk_ctx *ctx, int frame);
