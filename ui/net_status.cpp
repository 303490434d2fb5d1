// The DNS engine's and the gateway's state as the frame shows it: copies of dnsnet_status
// and webproxy_status. The screenshot program and the UI tests can set what ui_net_read
// reports instead (a degraded status bar).
#include "dns/dnsnet.h"
#include "tls/webproxy.h"
#include "ui/ui.h"

namespace {
ui_net_status g_net{};
int g_net_set = 0;
}  // namespace

void ui_net_read(ui_net_status *out) {
    if (g_net_set) {
        *out = g_net;
        return;
    }
    dns_engine_status d{};
    dnsnet_status(&d);
    gateway_status g{};
    webproxy_status(&g);
    out->mesh_running = d.mesh_running;
    out->mesh_peers = d.mesh_peers;
    out->resolver_running = d.resolver_running;
    out->dns_port = d.dns_port;
    out->gateway_running = g.running;
    out->gateway_port = g.port;
}

void ui_net_standin_set(const ui_net_status *s) {
    g_net = s ? *s : ui_net_status{};
    g_net_set = s != nullptr;
}
