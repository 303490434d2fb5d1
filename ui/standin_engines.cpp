// Stand-in for the DNS engine's and gateway's status until ui_net_read copies dnsnet_status
// and webproxy_status; delete it then. The UI tests replace it at link time.
#include "ui/ui.h"

namespace {
ui_net_status g_net{};
}  // namespace

void ui_net_read(ui_net_status *out) { *out = g_net; }

// The screenshot program sets what the stand-in reports (a degraded status bar).
void ui_net_standin_set(const ui_net_status *s) { g_net = s ? *s : ui_net_status{}; }
