// The DNS engine's threads: the mesh thread (the serve loop with the mesh hooks, the
// publisher and housekeeping) and the resolver thread (the local DNS server).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <sqlite3.h>

#include "dns/dns_state.h"
#include "dns/dnsnet_internal.h"
#include "dns/zonekey.h"
#include "ground/clock.h"
#include "indexer/policy.h"
#include "indexer/serve.h"
#include "wallet/wallet.h"

namespace {

// An oracle with what backs it (a chain db handle or a test view).
struct oracle_h {
    dns_chain *chain = nullptr;
    zs_view *view = nullptr;
    zs_oracle oc{};
    void close() {
        dns_chain_close(chain);
        zs_view_close(view);
        chain = nullptr;
        view = nullptr;
        oc = zs_oracle{};
    }
};

// Sleeps a second in steps of 100 ms; 0 when the stop flag was seen.
int wait_second() {
    for (int i = 0; i < 10; i++) {
        if (g_dn.stop.load()) return 0;
        usleep(100000);
    }
    return !g_dn.stop.load();
}

// One try at an oracle; 1 when had.
int try_oracle(oracle_h *h) {
    if (g_dn.cfg.test_mode) {
        h->view = zs_view_open_test(g_dn.cfg.test_path, g_dn.cfg.test_tip);
        if (h->view) {
            zs_view_oracle(&h->oc, h->view);
            return 1;
        }
    } else if (access(g_dn.chain_path, R_OK) == 0) {
        // Checked first so that waiting never creates an empty chain db.
        h->chain = dns_chain_open(g_dn.chain_path);
        if (h->chain) {
            dns_chain_oracle(&h->oc, h->chain);
            return 1;
        }
    }
    return 0;
}

// Tries every second until an oracle is had or the engine stops; 1 when had.
int get_oracle(oracle_h *h, int loud) {
    for (int tries = 1; !g_dn.stop.load(); tries++) {
        if (try_oracle(h)) return 1;
        if (loud && tries % 30 == 0)
            fprintf(stderr, "dnsnet: still waiting for chain db %s (%d tries)\n", g_dn.chain_path,
                    tries);
        if (!wait_second()) break;
    }
    return 0;
}

// Mesh thread only.
struct mesh_thread_state {
    zs_state *st;
    oracle_h oh;
    int64_t next_count;
    int64_t next_sweep;
};
mesh_thread_state g_mesh;

void set_publish(const char *line, const char *error) {
    std::lock_guard<std::mutex> g(g_dn.mu);
    snprintf(g_dn.last_publish, sizeof g_dn.last_publish, "%s", line);
    if (error) snprintf(g_dn.last_error, sizeof g_dn.last_error, "%s", error);
}

void publish_one(const dn_pub &p) {
    uint32_t tip = g_mesh.oh.oc.tip ? g_mesh.oh.oc.tip(g_mesh.oh.oc.ctx) : 0;
    static uint8_t cert[ZK_CERT_MAX];
    zonekey_record zk;
    zonekey_read(&zk);
    wallet_record w;
    dn_wallet_read(&w);
    dns_signer sg{};
    int clen = zk.loaded ? zonekey_cert(p.name, tip, cert, sizeof cert) : 0;
    if (clen > 0) {
        sg = dns_signer{zk.seckey, zk.pubkey, 1, cert, (size_t)clen};
    } else if (w.ready) {
        sg = dns_signer{w.seckey, w.pubkey, 0, nullptr, 0};
    }
    char err[128] = "", line[160], tname[16];
    int rc;
    const char *what = p.clear ? "CLEAR" : p.rec.rdlen == 0 ? "DEL" : "PUT";
    if (!sg.seckey) {
        rc = -3;
        snprintf(err, sizeof err, "no wallet key");
    } else if (p.clear) {
        rc = dns_state_clear(g_mesh.st, g_mesh.oh.oc, p.name, &sg, err, sizeof err);
    } else if (p.rec.rdlen == 0) {
        rc = dns_state_del(g_mesh.st, g_mesh.oh.oc, p.name, &p.rec, p.rec.type, &sg, err, sizeof err);
    } else {
        rc = dns_state_put(g_mesh.st, g_mesh.oh.oc, p.name, &p.rec, &sg, err, sizeof err);
    }
    memset(&zk, 0, sizeof zk);
    wallet_record_wipe(&w);
    const char *label = p.rec.label[0] ? p.rec.label : "@";
    // A duplicate (-1) is an op the store already holds: the record stands as asked.
    if (rc == 1 || rc == -1) {
        if (p.clear)
            snprintf(line, sizeof line, "CLEAR %s", p.name);
        else if (p.rec.rdlen == 0)
            snprintf(line, sizeof line, "DEL %s %s", label,
                     zone_type_name(p.rec.type, tname, sizeof tname));
        else
            snprintf(line, sizeof line, "PUT %s %s%s", label,
                     zone_type_name(p.rec.type, tname, sizeof tname),
                     dns_rec_escape_hatchable(&p.rec) ? "" : "  [>80B: gossip-only]");
        dnsnet_announce(p.name);
        set_publish(line, nullptr);
        fprintf(stderr, "dnsnet: %s\n", line);
        return;
    }
    snprintf(line, sizeof line, "%s refused rc=%d: %s", what, rc, err);
    const char *reason = rc == -2 ? "chain not synced far enough to anchor" : err;
    set_publish(line, reason);
    fprintf(stderr, "dnsnet: publish refused: %s\n", reason);
}

void count_rows() {
    sqlite3 *db = zs_state_db(g_mesh.st);
    if (!db) return;
    uint64_t names = 0, rows = 0;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM st_names), (SELECT COUNT(*) FROM st_rows)",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        names = (uint64_t)sqlite3_column_int64(s, 0);
        rows = (uint64_t)sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);
    std::lock_guard<std::mutex> g(g_dn.mu);
    g_dn.names = names;
    g_dn.rows = rows;
}

void *h_up(void *, serve_conn *c, serve_send_fn send) {
    dn_peer *p = dnsnet_up(c, send);
    if (p) {
        std::lock_guard<std::mutex> g(g_dn.mu);
        g_dn.mesh_peers++;
    }
    return p;
}

void h_msg(void *, void *link, const char *command, const uint8_t *payload, size_t len) {
    dnsnet_msg(static_cast<dn_peer *>(link), command, payload, (long)len);
}

void h_down(void *, void *link) {
    dnsnet_down(static_cast<dn_peer *>(link));
    std::lock_guard<std::mutex> g(g_dn.mu);
    if (g_dn.mesh_peers > 0) g_dn.mesh_peers--;
}

void h_tick(void *) {
    for (;;) {
        dn_pub p;
        {
            std::lock_guard<std::mutex> g(g_dn.mu);
            if (g_dn.queue_len == 0) break;
            p = g_dn.queue[0];
            memmove(&g_dn.queue[0], &g_dn.queue[1], sizeof(dn_pub) * (size_t)(g_dn.queue_len - 1));
            g_dn.queue_len--;
        }
        publish_one(p);
    }
    dnsnet_tick();
    // The mesh's admissions and our own publications write the store: one that has no room
    // says so until a write goes through again.
    static thread_local int full_said = 0;
    if (zs_state_full(g_mesh.st) != full_said) {
        full_said = zs_state_full(g_mesh.st);
        dn_set_status(full_said ? "disk full" : "mesh");
    }
    int64_t now = net_now();
    if (now >= g_mesh.next_count) {
        count_rows();
        g_mesh.next_count = now + 5;
    }
    if (g_mesh.next_sweep == 0) {
        g_mesh.next_sweep = now + 86400;
    } else if (now >= g_mesh.next_sweep) {
        g_mesh.next_sweep = now + 86400;
        int dropped = dns_state_sweep(g_mesh.st, g_mesh.oh.oc);
        if (dropped > 0) fprintf(stderr, "dnsnet: sweep dropped %d lapsed name(s)\n", dropped);
        if (dropped < 0) {
            fprintf(stderr, "dnsnet: sweep stopped: a db could not be read; trying again in an hour\n");
            g_mesh.next_sweep = now + 3600;
        }
    }
}

const mesh_hooks HOOKS = {
    .up = h_up, .msg = h_msg, .down = h_down, .tick = h_tick, .user = nullptr, .misbehave = serve_conn_misbehave};

void net_main() {
    dn_set_status("waiting for chain db");
    g_mesh = mesh_thread_state{};
    if (!get_oracle(&g_mesh.oh, 1)) {
        dn_set_status("stopped");
        g_dn.mesh_running.store(0);
        return;
    }
    dn_set_status("opening zone store");
    int why = 0;
    g_mesh.st = zs_state_open_why(g_dn.store_path, &why);
    if (!g_mesh.st) {
        fprintf(stderr, "dnsnet: FATAL zone store open failed: %s\n", g_dn.store_path);
        dn_set_status(why == ZS_OPEN_FULL ? "disk full" : "store open FAILED");
        g_mesh.oh.close();
        g_dn.mesh_running.store(0);
        return;
    }
    dn_set_status("mesh");
    dnsnet_init(g_mesh.st, 0, g_mesh.oh.oc);
    char peers[1025];
    dnsnet_peer_list(peers, sizeof peers, access(g_dn.chain_path, R_OK) == 0 ? g_dn.chain_path : nullptr);
    dnsnet_set_misbehave(serve_conn_misbehave);
    if (g_dn.cfg.listen_port)
        fprintf(stderr, "dnsnet: listening on chain port %u (inbound + crawl-discoverable)\n",
                (unsigned)g_dn.cfg.listen_port);
    if (idx_serve(g_dn.coin, g_dn.chain_path, g_dn.cfg.listen_port, peers, &g_dn.stop, &HOOKS) != 0)
        fprintf(stderr, "dnsnet: serve loop could not run for %s\n", g_dn.coin);
    dnsnet_init(nullptr, 0, zs_oracle{});
    zs_state_close(g_mesh.st);
    g_mesh.st = nullptr;
    g_mesh.oh.close();
    dn_set_status("stopped");
    g_dn.mesh_running.store(0);
}

// The resolver answers from the moment it is bound: until the chain db and the zone store
// can be read, every .vexo name is SERVFAIL (a resolver never keeps that), not "no server".
void res_main() {
    dnsd_server srv;
    dnsd_core_init_store(&srv, nullptr, zs_oracle{});
    if (dnsd_core_bind(&srv, "127.0.0.1", g_dn.cfg.dns_port) != 0) {
        dnsd_core_free(&srv);
        g_dn.resolver_running.store(0);
        return;
    }
    fprintf(stderr, "dnsnet: resolver on 127.0.0.1:%d (.%s)\n", g_dn.cfg.dns_port, srv.tld);
    oracle_h oh;
    zs_state *st = nullptr;
    bool have_oracle = false;
    int64_t next_store_try = 0;
    while (!g_dn.stop.load()) {
        if (!st) {
            if (!have_oracle) have_oracle = try_oracle(&oh) == 1;
            // A store that would not open is tried again now and then, not every pass.
            if (have_oracle && net_now() >= next_store_try) {
                st = zs_state_open(g_dn.store_path);
                next_store_try = net_now() + 30;
                if (st) dnsd_core_set_store(&srv, st, oh.oc);
            }
        }
        dnsd_core_poll(&srv, 250);  // a stop is seen within a quarter second
    }
    dnsd_core_close(&srv);
    dnsd_core_free(&srv);
    zs_state_close(st);
    oh.close();
    g_dn.resolver_running.store(0);
}

// Opens the zone store once to see that it can be; a store that is not a database any more
// (its header destroyed) is moved aside, kept for a look, and a fresh one is filled again
// from the mesh. ZS_OPEN_OK or why not.
int store_usable() {
    int why = 0;
    zs_state *probe = zs_state_open_why(g_dn.store_path, &why);
    if (!probe && why == ZS_OPEN_DAMAGED) {
        char aside[1100];
        if (zs_state_set_aside(g_dn.store_path, aside, sizeof aside)) {
            fprintf(stderr,
                    "dnsnet: zone store %s is damaged \xE2\x80\x94 kept as %s; a fresh store fills "
                    "again from the mesh\n",
                    g_dn.store_path, aside);
            probe = zs_state_open_why(g_dn.store_path, &why);
        } else {
            fprintf(stderr, "dnsnet: zone store %s is damaged and cannot be moved aside: %s\n", g_dn.store_path,
                    strerror(errno));
        }
    }
    if (!probe) return why;
    zs_state_close(probe);
    return ZS_OPEN_OK;
}

}  // namespace

int dnsnet_start() {
    if (!g_dn.booted) return 0;
    if (g_dn.started.load()) return 1;
    const int why = store_usable();
    const bool mesh = why == ZS_OPEN_OK;
    if (!mesh) dn_set_status(why == ZS_OPEN_FULL ? "disk full" : "store open FAILED");
    g_dn.stop.store(0);
    g_dn.started.store(1);
    g_dn.mesh_running.store(mesh ? 1 : 0);
    g_dn.resolver_running.store(1);
    try {
        if (mesh) g_dn.mesh_thread = std::thread(net_main);
    } catch (const std::system_error &) {
        g_dn.started.store(0);
        g_dn.mesh_running.store(0);
        g_dn.resolver_running.store(0);
        return 0;
    }
    // Without a store the resolver still answers: SERVFAIL for every .vexo name.
    try {
        g_dn.res_thread = std::thread(res_main);
    } catch (const std::system_error &) {
        g_dn.stop.store(1);
        if (g_dn.mesh_thread.joinable()) g_dn.mesh_thread.join();
        g_dn.started.store(0);
        g_dn.mesh_running.store(0);
        g_dn.resolver_running.store(0);
        return 0;
    }
    return mesh ? 1 : 0;
}

void dnsnet_stop() {
    if (!g_dn.started.load()) return;
    g_dn.stop.store(1);
    if (g_dn.mesh_thread.joinable()) g_dn.mesh_thread.join();
    if (g_dn.res_thread.joinable()) g_dn.res_thread.join();
    zs_state_close(g_dn.ui_store);
    g_dn.ui_store = nullptr;
    std::lock_guard<std::mutex> g(g_dn.mu);
    g_dn.queue_len = 0;
    g_dn.mesh_peers = 0;
    g_dn.started.store(0);
}

int dnsnet_zone(const char *name, zone_view *out) {
    if (!g_dn.started.load() || !name || !*name || !out) return -1;
    if (!g_dn.ui_store) g_dn.ui_store = zs_state_open(g_dn.store_path);
    if (!g_dn.ui_store) return -1;
    return dns_state_zone(g_dn.ui_store, name, out);
}

int64_t dnsnet_zone_bytes(const char *name) {
    if (!g_dn.started.load() || !name || !*name) return -1;
    if (!g_dn.ui_store) g_dn.ui_store = zs_state_open(g_dn.store_path);
    if (!g_dn.ui_store) return -1;
    return zs_state_sum(g_dn.ui_store, name);
}
