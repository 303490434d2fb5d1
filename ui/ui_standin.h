// Placeholders for screens and dialogs that are not built yet: a screen shows its title,
// a dialog shows its frame with the table's texts and closes on either button.
#pragma once
#include "ui/ui.h"

void ui_standin_view(tk_ctx *ctx, tk_rect area, const char *title);
void ui_standin_dialog(tk_ctx *ctx, tk_rect win, int id);
