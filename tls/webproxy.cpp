/*
 * Runs the local gateway: start prepares the CA root and the resolver, binds up to three loopback
 * listeners and gives each a thread. The two proxy threads share the root, key, resolver, stop
 * flag and event callbacks, all held in globals because the thread functions get a null argument.
 * The callbacks count certificates and verdicts under a mutex, and the status call copies them out
 * under the same mutex. Stop must join the threads before the sockets and the resolver go, since
 * they use both until they return.
 */
#include "tls/webproxy.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "tls/ca.h"
#include "tls/gateway_internal.h"
#include "tls/gw_slots.h"
#include "tls/pacd.h"
#include "tls/proxy.h"
#include "tls/resolver.h"
#include "tls/sysinstall.h"

std::atomic<int> g_gw_stop{0};
// The PAC listener, -1 while there is none. Start sets it before pacd_main runs, and stop closes
// it only after that thread has been joined.
int g_gw_pac_fd = -1;
std::atomic<int> g_gw_pac_running{0};

namespace {

// State of the one gateway in the process. started is changed by start and stop alone, while
// proxy_running and pf_running are also cleared by their own threads on the way out, so a proxy
// that ended by itself shows as not running although started is still 1.
struct gw_state {
    std::atomic<int> started{0};
    std::atomic<int> proxy_running{0};
    std::atomic<int> ca_ready{0};
    std::atomic<int> pf_running{0};
    X509 *root = nullptr;
    EVP_PKEY *root_key = nullptr;
    resolver *res = nullptr;
    int fd = -1, pf_fd = -1;
    std::thread t, pf_t, pac_t;  // joined by webproxy_stop
    bool pf_thread = false, pac_thread = false;

    // Guards the counters, the list and its count below: the callbacks write them from serving
    // threads while the status call reads them.
    std::mutex ev_mu;
    uint64_t minted = 0, relayed = 0, refused = 0;
    recent_host recent[WEBPROXY_RECENT];
    int count = 0;
};

gw_state g_gw;

const EV GW_EV = {.minted = ev_minted, .verdict = ev_verdict, .user = nullptr, .sync = ev_sync};

// std::thread throws when the system cannot create a thread; that becomes false here, so the
// caller can undo its setup. The target must not hold an unjoined thread, as assigning over one
// ends the process.
bool start_thread(std::thread *t, void *(*fn)(void *)) {
    try {
        *t = std::thread(fn, nullptr);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Puts the host at the front of the list as pending. The other entries move down one place, so
// with 32 slots the 32nd drops out once the list is full.
void ev_minted(void *, const char *host) {
    std::lock_guard<std::mutex> lk(g_gw.ev_mu);
    g_gw.minted++;
    memmove(&g_gw.recent[1], &g_gw.recent[0], sizeof(recent_host) * (WEBPROXY_RECENT - 1));
    recent_host &e = g_gw.recent[0];
    memset(&e, 0, sizeof e);
    snprintf(e.host, sizeof e.host, "%s", host ? host : "");
    e.time = (int64_t)time(nullptr);
    e.verdict = -1;
    if (g_gw.count < WEBPROXY_RECENT) g_gw.count++;
}

// Counts the verdict, then settles the newest entry for this host that is still pending. The
// counters move even when no entry matches, for instance when it has already dropped out of the
// list.
void ev_verdict(void *, const char *host, int ok, const char *origin_addr) {
    std::lock_guard<std::mutex> lk(g_gw.ev_mu);
    if (ok) g_gw.relayed++;
    else g_gw.refused++;
    // Cut to 63 characters just as ev_minted cuts the stored name; otherwise a longer host would
    // never match its entry.
    char h[64];
    snprintf(h, sizeof h, "%s", host ? host : "");
    for (int i = 0; i < g_gw.count; i++) {
        recent_host &e = g_gw.recent[i];
        if (e.verdict == -1 && strcmp(e.host, h) == 0) {
            e.verdict = ok ? 1 : 0;
            snprintf(e.origin, sizeof e.origin, "%s", origin_addr ? origin_addr : "");
            break;
        }
    }
}

void ev_sync(void *, int64_t *node, int64_t *net) {
    *node = 0;
    *net = 0;
    // Both values stay 0 when there is no resolver.
    if (g_gw.res) resolver_sync(g_gw.res, node, net);
}

void *proxy_main(void *) {
    proxy_serve_ctl(g_gw.fd, g_gw.root, g_gw.root_key, resolver_resolve, g_gw.res, &GW_EV, &g_gw_stop);
    g_gw.proxy_running = 0;
    return nullptr;
}

void *proxypf_main(void *) {
    proxy_serve_ctl(g_gw.pf_fd, g_gw.root, g_gw.root_key, resolver_resolve, g_gw.res, &GW_EV, &g_gw_stop);
    g_gw.pf_running = 0;
    return nullptr;
}

int webproxy_ca_setup() {
    char dir[1024];
    ca_set_dir(platform_data_dir(dir, sizeof dir));
    ca_set_name("vexonet");
    return ca_set_tld("vexo");
}

void webproxy_sweep_stray_root() {
    char dir[1024];
    platform_data_dir(dir, sizeof dir);
    sysinstall_sweep_stray_root(dir);
    // Earlier versions made it in the default folder whatever data folder was chosen.
    const char *h = getenv("HOME");
    // An unset or empty HOME gives "./.vexonet". The comparison below avoids sweeping the same
    // folder twice when the data folder is the default one.
    std::string def = std::string(h && *h ? h : ".") + "/.vexonet";
    if (def != dir) sysinstall_sweep_stray_root(def.c_str());
}

// Returns 1 when the gateway serves or already did. The root, the resolver and the main listener
// with its thread are required; the redirect and PAC listeners are optional, and losing either
// only logs a line.
int webproxy_start(const char *store_path, const char *chain_path) {
    if (g_gw.started) return 1;
    if (!webproxy_ca_setup()) return 0;
    gw_slots_raise_fd_limit();
    // Nothing uses the root of an earlier start any more: its listeners have ended.
    X509_free(g_gw.root);
    EVP_PKEY_free(g_gw.root_key);
    g_gw.root = nullptr;
    g_gw.root_key = nullptr;
    if (!ca_root_ensure(&g_gw.root, &g_gw.root_key)) {
        fprintf(stderr, "webproxy: cannot ensure the .vexo root\n");
        return 0;
    }
    g_gw.ca_ready = 1;
    g_gw.res = resolver_open("vexo", store_path, chain_path);
    if (!g_gw.res) {
        fprintf(stderr, "webproxy: cannot open resolver (store=%s)\n", store_path ? store_path : "");
        return 0;
    }
    g_gw.fd = proxy_listen("127.0.0.1", WEBPROXY_PORT);
    if (g_gw.fd < 0) {
        fprintf(stderr, "webproxy: cannot bind 127.0.0.1:%d (already serving?)\n", WEBPROXY_PORT);
        resolver_close(g_gw.res);
        g_gw.res = nullptr;
        return 0;
    }
    // Cleared before any thread starts: a stop leaves it at 1, and the new loops would take that
    // as their own signal to end.
    g_gw_stop = 0;
    g_gw.started = 1;
    // Set before the thread exists, because proxy_main clears it at its end and a later store here
    // could overwrite that.
    g_gw.proxy_running = 1;
    if (!start_thread(&g_gw.t, proxy_main)) {
        g_gw.started = 0;
        g_gw.proxy_running = 0;
        close(g_gw.fd);
        g_gw.fd = -1;
        resolver_close(g_gw.res);
        g_gw.res = nullptr;
        return 0;
    }
    fprintf(stderr, "webproxy: DANE proxy on 127.0.0.1:%d (.vexo)\n", WEBPROXY_PORT);

    g_gw.pf_fd = proxy_listen("127.0.0.1", WEBPROXY_PF_PORT);
    g_gw.pf_thread = false;
    if (g_gw.pf_fd < 0) {
        fprintf(stderr,
                "webproxy: 127.0.0.1:%d unavailable \xE2\x80\x94 the nftables redirect of "
                "127.0.0.1:443 has no target (PAC route unaffected)\n",
                WEBPROXY_PF_PORT);
    } else {
        g_gw.pf_running = 1;
        if (start_thread(&g_gw.pf_t, proxypf_main)) {
            g_gw.pf_thread = true;
            fprintf(stderr, "webproxy: target of the nftables redirect of 127.0.0.1:443 on 127.0.0.1:%d\n",
                    WEBPROXY_PF_PORT);
        } else {
            g_gw.pf_running = 0;
            close(g_gw.pf_fd);
            g_gw.pf_fd = -1;
        }
    }

    g_gw_pac_fd = proxy_listen("127.0.0.1", WEBPROXY_PAC_PORT);
    g_gw.pac_thread = false;
    if (g_gw_pac_fd < 0) {
        fprintf(stderr, "webproxy: 127.0.0.1:%d unavailable \xE2\x80\x94 the PAC path is off\n",
                WEBPROXY_PAC_PORT);
    } else {
        g_gw_pac_running = 1;
        if (start_thread(&g_gw.pac_t, pacd_main)) {
            g_gw.pac_thread = true;
            fprintf(stderr, "webproxy: PAC front door on 127.0.0.1:%d (/proxy.pac + CONNECT .vexo)\n",
                    WEBPROXY_PAC_PORT);
        } else {
            g_gw_pac_running = 0;
            close(g_gw_pac_fd);
            g_gw_pac_fd = -1;
        }
    }
    return 1;
}

void webproxy_stop() {
    if (!g_gw.started) return;
    // The flag goes up first, then each thread is joined before its socket is closed, so no loop
    // is left using a descriptor number the system may hand out again. The resolver goes last
    // because both proxies resolve through it.
    g_gw_stop = 1;
    g_gw.t.join();
    close(g_gw.fd);
    g_gw.fd = -1;
    if (g_gw.pf_fd >= 0) {
        if (g_gw.pf_thread) g_gw.pf_t.join();
        close(g_gw.pf_fd);
        g_gw.pf_fd = -1;
    }
    if (g_gw_pac_fd >= 0) {
        if (g_gw.pac_thread) g_gw.pac_t.join();
        close(g_gw_pac_fd);
        g_gw_pac_fd = -1;
    }
    resolver_close(g_gw.res);
    g_gw.res = nullptr;
    g_gw.started = 0;
}

void webproxy_status(gateway_status *out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    out->running = g_gw.proxy_running;
    out->port = WEBPROXY_PORT;
    out->ca_ready = g_gw.ca_ready;
    // One lock over all the copies keeps the totals, the list and its count in step with each
    // other. Only the first count entries are filled.
    std::lock_guard<std::mutex> lk(g_gw.ev_mu);
    out->minted = g_gw.minted;
    out->relayed = g_gw.relayed;
    out->refused = g_gw.refused;
    out->count = g_gw.count;
    memcpy(out->recent, g_gw.recent, sizeof out->recent);
}
