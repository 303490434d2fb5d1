// Placeholders for screens and dialogs that are not built yet.
#include <cstdio>

#include "ui/strings.h"
#include "ui/theme.h"
#include "ui/ui_standin.h"

// Draws a bare title for a view, or a generic dialog with its table texts whose footer can close
// it.
void ui_standin_view(tk_ctx *ctx, tk_rect area, const char *title) {
    dk_text(ctx, 0, COL_BRIGHT, title, area.x + 28, area.y + 20);
}

void ui_standin_dialog(tk_ctx *ctx, tk_rect win, int id) {
    const dlg_info *in = dlg_table(id);
    // An id with no table entry draws nothing and stays open.
    if (!in) return;
    dlg_frame f = dlg_begin(ctx, win, id, 130, nullptr);
    dlg_title(ctx, &f, in->routine, nullptr);
    char conf[64];
    snprintf(conf, sizeof conf, ui_str((uint32_t)in->confirm), 0);
    if (dlg_footer(ctx, &f, conf) == 2) dlg_close();
}
