// Stand-ins for Receive, Send, the DNS and SSL pages and their dialogs until those screens
// land; delete this file with them.
#include "ui/ui_standin.h"

void view_receive(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "Receive"); }
void view_send(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "Send"); }
void view_dns(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "DNS"); }
void view_ssl(tk_ctx *ctx, tk_rect a) { ui_standin_view(ctx, a, "SSL"); }
void d_dnsrec(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_DNSREC); }
void d_clear_zone(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_CLEAR_ZONE); }
void d_sslsub(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_SSLSUB); }
void d_cert_delete(tk_ctx *ctx, tk_rect w) { ui_standin_dialog(ctx, w, DLG_CERT_DELETE); }
