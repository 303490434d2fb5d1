// Gateway control: the root CA, the resolver and the three local listeners (the proxy on
// 8443, its twin for the 443 redirect on 8445, the PAC front door on 8444), their events
// and the status the UI shows.
#pragma once
#include <cstdint>

constexpr int WEBPROXY_PORT = 8443;
constexpr int WEBPROXY_PF_PORT = 8445;
constexpr int WEBPROXY_PAC_PORT = 8444;
constexpr int WEBPROXY_RECENT = 32;

struct recent_host {
    char host[64];
    char origin[64];
    int64_t time;
    int32_t verdict;  // -1 pending, 1 relayed, 0 refused
};

struct gateway_status {
    int32_t running;
    int32_t port;
    int32_t ca_ready;
    uint64_t minted, relayed, refused;
    recent_host recent[WEBPROXY_RECENT];  // newest first
    int32_t count;
};

// Points the CA at the data folder with the name "vexonet" and the label "vexo". The
// application calls it at process start, before anything can use the CA; the gateway's
// start does it again (the data folder may have been changed since). 1 or 0.
int webproxy_ca_setup();
// Removes a .doge root pair an earlier version left in the data folder (or the default
// folder) when it is ours and trusted nowhere (sysinstall_sweep_stray_root).
void webproxy_sweep_stray_root();
int webproxy_start(const char *store_path, const char *chain_path);
void webproxy_stop();
void webproxy_status(gateway_status *out);

void ev_minted(void *user, const char *host);
void ev_verdict(void *user, const char *host, int ok, const char *origin_addr);
void ev_sync(void *user, int64_t *node, int64_t *net);

void *proxy_main(void *);
void *proxypf_main(void *);
