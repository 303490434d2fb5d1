// Stand-ins for engine reads whose modules have not landed in this tree: the web-access wish
// (system integration), the web-access check (the Settings screen's probe) and the DNS
// engine's and gateway's status. Delete each with the arrival of the real one (ui_net_read
// then copies dnsnet_status and webproxy_status). The UI tests replace all three at link time.
#include "ui/ui.h"

int sysinstall_web_wanted() { return -1; }

// Until the Settings screen's probe lands: web access counts as not working.
int ui_web_ok() { return 0; }

namespace {
ui_net_status g_net{};
}  // namespace

void ui_net_read(ui_net_status *out) { *out = g_net; }

// The screenshot program sets what the stand-in reports (a degraded status bar).
void ui_net_standin_set(const ui_net_status *s) { g_net = s ? *s : ui_net_status{}; }
