// Stand-ins for Discover, Settings, Peers, the wallet and system dialogs until those land; delete this file with them.
#include "ui/ui_standin.h"

void view_discover(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "Discover"); }
void view_settings(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "Settings"); }
void view_peers(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "Peers"); }
void d_consent(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_CONSENT); }
void d_backup_reminder(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_BACKUP_REMINDER); }
void d_phrase(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_PHRASE); }
void d_restore(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_RESTORE); }
void d_already_open(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_ALREADY_OPEN); }
