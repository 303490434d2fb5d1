// Stand-ins for My Names, Name Market and the name-owner and market dialogs until those
// screens land; delete this file with them.
#include "ui/ui_standin.h"

// These definitions have external linkage, so a real view_names or view_market linked beside them
// would be a duplicate symbol: an entry has to go when its screen comes in. A view hands its title
// to the shared helper as text.
void view_names(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "My Names"); }
void view_market(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "Name Market"); }
// A dialog hands over its DLG_ value instead of a title. The helper is the same for all of them,
// so that value is the only thing that tells one dialog from another here.
void d_renew(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_RENEW); }
void d_batch_renew(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_BATCH_RENEW); }
void d_sell(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_SELL); }
void d_offer(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_OFFER); }
void d_transfer(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_TRANSFER); }
void d_release(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_RELEASE); }
void d_batch_release(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_BATCH_RELEASE); }
void d_batch_transfer(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_BATCH_TRANSFER); }
void d_claim(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_CLAIM); }
void d_reserve(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_RESERVE); }
void d_settle(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_SETTLE); }
void d_blocked(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_BLOCKED); }
void d_payoffer(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_PAYOFFER); }
