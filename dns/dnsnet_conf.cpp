// The engine's configuration (dns-<coin>.conf and the VEXONET_DNS_* overrides), its paths,
// the peer list, the publish queue and the status copy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dns/dnsnet_internal.h"
#include "dns/zonekey.h"
#include "ground/dbfile.h"
#include "indexer/chaindb_read.h"
#include "indexer/coins.h"
#include "wallet/wallet.h"

#ifndef VEXONET_DNS_SEEDS
// A comma-separated list of "host" or "host:port" entries that a build can define for itself;
// read_seeds takes the first four whose length is 1 to 79 bytes.
#define VEXONET_DNS_SEEDS ""
#endif

// Shared by the UI, the mesh thread and the resolver thread. Its mutex guards the queue, the
// status texts and the counts, while the running flags are atomics. dnsnet_boot fills the paths
// and cfg without the lock, so it has to run before dnsnet_start.
dn_engine g_dn;

// Written once, when no file exists, and then parsed back by read_conf like a user's own file. A
// change here therefore does not reach a configuration that is already on disk.
const char DNSNET_DEFAULT_CONF[] =
    "# VexoNet \u2014 the dns plane (zone records over the chain wire)\n"
    "# Firehose mirror by construction: bounded at 8 KB of held records per\n"
    "# name (edits replace, deletes tombstone, records live until the name's\n"
    "# lease lapses \u2014 no store TTL). Peers come from the chain crawl's\n"
    "# \"/vexonet-\" set; add `peer=host:port` to pin a direct one.\n"
    "#\n"
    "# The node listens on the coin's chain port by default, so a crawling\n"
    "# peer discovers it \u2014 reaching it is up to you (port-forward / DMZ the\n"
    "# port). Set `listen=0` for dial-only (NAT'd, outbound gossip only),\n"
    "# or `listen=<port>` to override.\n"
    "#\n"
    "# local resolver port (scoped to .vexo; \"Enable web access\" copies it to\n"
    "# /etc/vexonet/resolver-vexo.conf, where the vexo NSS module reads it)\n"
    "dns_port=15353\n";

namespace {

// Null means wallet_read. The mesh thread reads this pointer without a lock when it publishes, so
// set it before the engine starts.
void (*g_wallet_src)(wallet_record *) = nullptr;

void strip(char *s) {
    size_t n = strlen(s);
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = 0;
    size_t k = 0;
    while (s[k] == ' ' || s[k] == '\t') k++;
    // The length n - k + 1 moves the terminating zero along with the text; memmove is needed
    // because source and target overlap.
    if (k) memmove(s, s + k, n - k + 1);
}

// Decimal 0..65535 with nothing else; -1 otherwise.
long parse_port(const char *s) {
    if (!*s) return -1;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good port look bad.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (*end || errno || v < 0 || v > 65535) return -1;
    return v;
}

// Adds "host:port" to the configured peers; 1 when added.
int add_peer(dnsnet_config *c, const char *text) {
    if (c->peer_count >= DNSNET_PEERS_CFG || !text) return 0;
    // The last colon splits host from port, so colons earlier in the text stay in the host part.
    const char *colon = strrchr(text, ':');
    if (!colon) return 0;
    size_t hl = (size_t)(colon - text);
    if (hl < 1 || hl > 79) return 0;
    long port = parse_port(colon + 1);
    // Port 0 is refused here although parse_port accepts it: for "listen" it means dial-only, but
    // nobody can be dialled on it.
    if (port <= 0) return 0;
    char host[80];
    memcpy(host, text, hl);
    host[hl] = 0;
    // The same host on another port counts as a different peer. A repeated pair returns 0, just as
    // a full list does.
    for (int i = 0; i < c->peer_count; i++)
        if (strcmp(c->peer_host[i], host) == 0 && c->peer_port[i] == (uint16_t)port) return 0;
    snprintf(c->peer_host[c->peer_count], 80, "%s", host);
    c->peer_port[c->peer_count] = (uint16_t)port;
    c->peer_count++;
    return 1;
}

void read_conf(dnsnet_config *c) {
    // Never through a link: a planted one would choose our peers and ports.
    int fd = idx_file_open_private(c->conf_path, O_RDONLY);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        // When fdopen fails the descriptor still belongs to this function; after it succeeds,
        // fclose closes both.
        if (fd >= 0) close(fd);
        return;
    }
    char line[602];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        // fgets stores at most 601 bytes here, so a full buffer without a newline means the line
        // goes on. Without the skip, its tail would be parsed as a setting of its own.
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            // A line longer than 600 bytes: skip the rest of it.
            int ch;
            while ((ch = fgetc(f)) != EOF && ch != '\n') {
            }
            continue;
        }
        strip(line);
        if (!line[0] || line[0] == '#') continue;
        // The first '=' ends the key, so a value may contain more of them. Both halves are
        // stripped again, which makes "listen = 0" the same as "listen=0".
        char *eq = strchr(line, '=');
        if (!eq) continue;
        *eq = 0;
        char *key = line, *val = eq + 1;
        strip(key);
        strip(val);
        if (strcmp(key, "peer") == 0) {
            add_peer(c, val);
        } else if (strcmp(key, "listen") == 0) {
            long p = parse_port(val);
            // A bad number leaves the earlier value standing, be it the coin's port or one from a
            // previous line; among several good lines the last wins.
            if (p >= 0) c->listen_port = (uint16_t)p;
        } else if (strcmp(key, "dns_port") == 0) {
            long p = parse_port(val);
            if (p >= 0) c->dns_port = (int)p;
        }
    }
    fclose(f);
}

void write_default_conf(const char *path) {
    // Made exclusively (a link at the path is never followed), private like every file here.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // exists (or cannot be made): what is there stays
    size_t n = strlen(DNSNET_DEFAULT_CONF), off = 0;
    // write may take only part of the text, so the loop goes on from the offset reached.
    while (off < n) {
        ssize_t w = write(fd, DNSNET_DEFAULT_CONF + off, n - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
    close(fd);
}

// Runs after read_conf, so a variable that is set and not empty wins over the file. Bad port
// numbers are ignored and the file's value stays.
void apply_env(dnsnet_config *c) {
    const char *v = getenv("VEXONET_DNS_PEER");
    if (v && *v) {
        // The variable replaces the whole configured list instead of adding to it, and it holds a
        // single peer.
        c->peer_count = 0;
        add_peer(c, v);
    }
    v = getenv("VEXONET_DNS_LISTEN");
    if (v && *v) {
        long p = parse_port(v);
        if (p >= 0) c->listen_port = (uint16_t)p;
    }
    v = getenv("VEXONET_DNS_PORT");
    if (v && *v) {
        long p = parse_port(v);
        if (p >= 0) c->dns_port = (int)p;
    }
    v = getenv("VEXONET_DNS_TEST");
    if (v && *v) {
        const char *colon = strrchr(v, ':');
        // The form is "path:tip", split at the last colon: "/tmp/view.db:500" gives the path
        // "/tmp/view.db" and tip 500. An empty path or tip leaves test mode off.
        if (colon && colon != v && colon[1]) {
            char *end = nullptr;
            errno = 0;
            unsigned long tip = strtoul(colon + 1, &end, 10);
            size_t pl = (size_t)(colon - v);
            // All checks come before the first write to cfg, so a refused value leaves no half-set
            // test view behind.
            if (!*end && !errno && tip <= 0xFFFFFFFFul && pl < sizeof c->test_path) {
                memcpy(c->test_path, v, pl);
                c->test_path[pl] = 0;
                c->test_tip = (uint32_t)tip;
                c->test_mode = 1;
            }
        }
    }
}

// host has its port cut off, and ip stays empty when the lookup fails. These fields serve to spot
// duplicates; the peer list itself carries the entry as it was written.
struct seed {
    char host[80];
    uint16_t port;
    char ip[16];
};

// The built-in seeds (at most four), with their ports and resolved IPv4 addresses.
int read_seeds(const char *coin, seed *out, char *text, size_t cap) {
    text[0] = 0;
    if (strcmp(coin, "regtest") == 0 || strcmp(coin, "testnet") == 0) return 0;
    const char *list = VEXONET_DNS_SEEDS;
    int n = 0;
    size_t tl = 0;
    while (*list && n < 4) {
        const char *comma = strchr(list, ',');
        size_t len = comma ? (size_t)(comma - list) : strlen(list);
        if (len > 0 && len < 80) {
            char entry[80];
            memcpy(entry, list, len);
            entry[len] = 0;
            seed &s = out[n];
            const char *br = strrchr(entry, ']');
            // For a bracketed address the search starts at the ']', so "[::1]:9000" yields port
            // 9000 and the colons inside the brackets are not taken for a port separator.
            const char *colon = strrchr(br ? br : entry, ':');
            s.port = idx_coin_port(coin);
            snprintf(s.host, sizeof s.host, "%s", entry);
            if (colon) {
                long p = parse_port(colon + 1);
                if (p > 0) {
                    s.port = (uint16_t)p;
                    // The copy in s.host shares its offsets with entry, so the colon's position in
                    // one is valid in the other. If the port does not parse, the host keeps the
                    // whole text and the coin's port stands.
                    s.host[colon - entry] = 0;
                }
            }
            s.ip[0] = 0;
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            // Only the first IPv4 address is kept. A seed that cannot be resolved now still goes
            // into the list and counts.
            if (getaddrinfo(s.host, nullptr, &hints, &res) == 0 && res) {
                inet_ntop(AF_INET, &((sockaddr_in *)res->ai_addr)->sin_addr, s.ip, sizeof s.ip);
                freeaddrinfo(res);
            }
            int w = snprintf(text + tl, cap - tl, "%s%s", tl ? "," : "", entry);
            if (w > 0 && (size_t)w < cap - tl) tl += (size_t)w;
            n++;
        }
        if (!comma) break;
        list = comma + 1;
    }
    return n;
}

}  // namespace

void dn_wallet_read(wallet_record *out) {
    if (g_wallet_src)
        g_wallet_src(out);
    else
        wallet_read(out);
}

void dnsnet_wallet_source(void (*read)(wallet_record *out)) {
    g_wallet_src = read;
    // Both sources change together, so the wallet key and the hot zone key that publish_one
    // chooses between come from the same wallet.
    zonekey_wallet_source(read);
}

// Settings are layered: built-in defaults, then the file, then the environment. The store and the
// configuration are placed beside the chain db: "/data/chain.db" with coin "abc" gives
// "/data/dns-abc.db" and "/data/dns-abc.conf".
int dnsnet_boot(const char *coin, const char *chain_db_path) {
    if (!coin || !chain_db_path) return 0;
    snprintf(g_dn.coin, sizeof g_dn.coin, "%s", coin);
    snprintf(g_dn.chain_path, sizeof g_dn.chain_path, "%s", chain_db_path);
    char dir[512];
    snprintf(dir, sizeof dir, "%s", chain_db_path);
    char *slash = strrchr(dir, '/');
    // A db directly under the root keeps "/" as its directory, since cutting at the slash would
    // leave an empty path. A bare file name has no slash and uses ".".
    if (slash == dir)
        dir[1] = 0;
    else if (slash)
        *slash = 0;
    else
        snprintf(dir, sizeof dir, ".");
    dnsnet_config &c = g_dn.cfg;
    memset(&c, 0, sizeof c);
    snprintf(g_dn.store_path, sizeof g_dn.store_path, "%s/dns-%s.db", dir, coin);
    snprintf(c.conf_path, sizeof c.conf_path, "%s/dns-%s.conf", dir, coin);
    c.listen_port = idx_coin_port(coin);
    c.dns_port = DNSNET_DEFAULT_DNS_PORT;
    // Comes before read_conf so that a first run reads the file it has just made.
    write_default_conf(c.conf_path);
    read_conf(&c);
    apply_env(&c);
    // dnsnet_start does nothing until this is set, so it comes last, when paths and settings are
    // complete.
    g_dn.booted = 1;
    return 1;
}

const char *dnsnet_store_path() { return g_dn.store_path; }
const char *dnsnet_chain_path() { return g_dn.chain_path; }
int dnsnet_test_view() { return g_dn.cfg.test_mode; }

void dnsnet_config_get(dnsnet_config *out) { *out = g_dn.cfg; }

int dnsnet_add_peer(const char *host_port) {
    // The mesh thread copies cfg under the same lock in dnsnet_peer_list, so it cannot see a
    // half-written peer.
    std::lock_guard<std::mutex> g(g_dn.mu);
    if (!add_peer(&g_dn.cfg, host_port)) return 0;
    fprintf(stderr, "dnsnet: mesh candidate %s (discovered)\n", host_port);
    return 1;
}

void dnsnet_peer_list(char *out, size_t cap, const char *chain_db) {
    if (!out || !cap) return;
    out[0] = 0;
    seed seeds[4];
    char text[1025];
    int ns = read_seeds(g_dn.coin, seeds, text, sizeof text);
    size_t len = strlen(text);
    dnsnet_config c;
    {
        std::lock_guard<std::mutex> g(g_dn.mu);
        // Works on a copy, so the lock is not held during the formatting and the db reads below.
        // The seeds' lookups are already done by now.
        c = g_dn.cfg;
    }
    // A configured peer needs at most 86 bytes: a comma, 79 for the host, a colon and 5 digits.
    // Starting below 928, the text ends at 1013 or less and fits the buffer.
    for (int i = 0; i < c.peer_count && len < 928; i++) {
        int dup = 0;
        for (int k = 0; k < ns; k++)
            if (strcmp(c.peer_host[i], seeds[k].host) == 0 ||
                (seeds[k].ip[0] && strcmp(c.peer_host[i], seeds[k].ip) == 0 &&
                 c.peer_port[i] == seeds[k].port))
                dup = 1;
        if (dup) continue;
        int w = snprintf(text + len, sizeof text - len, "%s%s:%u", len ? "," : "", c.peer_host[i],
                         (unsigned)c.peer_port[i]);
        if (w > 0 && (size_t)w < sizeof text - len) len += (size_t)w;
    }
    if (chain_db && len <= 939) {
        idx_reader *rd = idx_reader_open(chain_db, IDX_RD_REQUEST, nullptr, 0);
        if (rd) {
            idx_rd_peers_scrub(rd);
            char found[8][IDX_PEER_ADDR];
            int n = idx_rd_peers_agent(rd, "/vexonet-", found, 8);
            for (int i = 0; i < n && len < 940; i++) {
                int dup = 0;
                for (int k = 0; k < ns; k++) {
                    char same[40];
                    // Peers from the db are compared as "ip:port" text, so a seed without a
                    // resolved address cannot match one.
                    snprintf(same, sizeof same, "%s:%u", seeds[k].ip, (unsigned)seeds[k].port);
                    if (seeds[k].ip[0] && strcmp(found[i], same) == 0) dup = 1;
                }
                if (dup) continue;
                int w = snprintf(text + len, sizeof text - len, "%s%s", len ? "," : "", found[i]);
                if (w > 0 && (size_t)w < sizeof text - len) len += (size_t)w;
            }
            idx_reader_close(rd);
        }
    }
    snprintf(out, cap, "%s", text);
}

// ---- status and the publish queue ----

void dn_set_status(const char *text) {
    // The lock is not recursive: code that already holds it has to write the field directly, not
    // call this.
    std::lock_guard<std::mutex> g(g_dn.mu);
    snprintf(g_dn.status, sizeof g_dn.status, "%s", text);
}

void dnsnet_status(dns_engine_status *out) {
    memset(out, 0, sizeof *out);
    // The flags are read before the lock is taken, so they may be a moment older than the counts
    // and texts copied under it.
    out->mesh_running = g_dn.mesh_running.load();
    out->resolver_running = g_dn.resolver_running.load();
    out->dns_port = g_dn.cfg.dns_port;
    std::lock_guard<std::mutex> g(g_dn.mu);
    out->queued = g_dn.queue_len;
    snprintf(out->status, sizeof out->status, "%s", g_dn.status[0] ? g_dn.status : "not started");
    out->mesh_peers = g_dn.mesh_peers;
    out->names = g_dn.names;
    out->rows = g_dn.rows;
    snprintf(out->last_error, sizeof out->last_error, "%s", g_dn.last_error);
    snprintf(out->last_publish, sizeof out->last_publish, "%s", g_dn.last_publish);
}

namespace {

// Queues one entry; 1 queued. Offline: the publish line and error say so when `say`.
int enqueue(const char *name, const zone_record *rec, int clear, int say) {
    if (!name || !*name || strlen(name) >= 64) return 0;
    if (!zs_name_valid(name, strlen(name))) return 0;
    std::lock_guard<std::mutex> g(g_dn.mu);
    if (!g_dn.mesh_running.load()) {
        if (say) {
            snprintf(g_dn.last_publish, sizeof g_dn.last_publish, "publish DROPPED (engine offline: %s)",
                     g_dn.status[0] ? g_dn.status : "not started");
            snprintf(g_dn.last_error, sizeof g_dn.last_error, "dns engine offline");
        }
        return 0;
    }
    if (g_dn.queue_len >= DNSNET_QUEUE) return 0;
    dn_pub &p = g_dn.queue[g_dn.queue_len];
    // Slots are reused after h_tick shifts the queue, so the old record must go; a clear brings
    // none of its own to overwrite it.
    memset(&p, 0, sizeof p);
    snprintf(p.name, sizeof p.name, "%s", name);
    if (rec) p.rec = *rec;
    p.clear = clear ? 1 : 0;
    g_dn.queue_len++;
    return 1;
}

// Splits "label.name" at the last dot; 1 when both parts fit.
int split_host(const char *host, char name[64], char sub[200]) {
    if (!host || !*host) return 0;
    const char *dot = strrchr(host, '.');
    const char *n = dot ? dot + 1 : host;
    if (strlen(n) >= 64) return 0;
    snprintf(name, 64, "%s", n);
    sub[0] = 0;
    if (dot) {
        size_t sl = (size_t)(dot - host);
        if (sl == 0 || sl >= 200) return 0;
        memcpy(sub, host, sl);
        sub[sl] = 0;
    }
    return name[0] != 0;
}

int tlsa_label(const char *sub, char *out, size_t cap) {
    int w = sub[0] ? snprintf(out, cap, "_443._tcp.%s", sub) : snprintf(out, cap, "_443._tcp");
    // A label cut short would name another host, so truncation counts as failure.
    return w > 0 && (size_t)w < cap;
}

}  // namespace

int dnsnet_publish(const char *name, const zone_record *rec) {
    if (!name || !*name || !rec) return 0;
    // A record with rdlen 0 is queued the same way, and publish_one turns it into a delete.
    return enqueue(name, rec, 0, 1);
}

// Passes say as 0, so a clear dropped while the engine is offline leaves the last publish line and
// error as they were.
int dnsnet_publish_clear(const char *name) { return enqueue(name, nullptr, 1, 0); }

int dnsnet_publish_tlsa(const char *host, const uint8_t spki_digest[32]) {
    char name[64], sub[200], label[ZONE_LABEL_CAP];
    if (!spki_digest || !split_host(host, name, sub) || !tlsa_label(sub, label, sizeof label))
        return 0;
    // Usage 3, selector 1 and matching type 1: the server's own certificate, matched by the
    // SHA-256 of its public key info. The size is 6 for this prefix, 64 hex digits and the final
    // zero.
    char text[6 + 65] = "3 1 1 ";
    // Each call writes two digits and a zero that the next one overwrites; the last zero lands at
    // index 70, the end of the buffer.
    for (int i = 0; i < 32; i++) snprintf(text + 6 + 2 * i, 3, "%02x", spki_digest[i]);
    static thread_local zone_record rec;
    if (zone_build_rec(label, "TLSA", 3600, text, &rec) != 0) return 0;
    return enqueue(name, &rec, 0, 1);
}

int dnsnet_unpublish_tlsa(const char *host) {
    char name[64], sub[200], label[ZONE_LABEL_CAP];
    // Builds the label exactly as dnsnet_publish_tlsa does, so the request names the label the
    // record was put at. Change both together.
    if (!split_host(host, name, sub) || !tlsa_label(sub, label, sizeof label)) return 0;
    static thread_local zone_record rec;
    if (zone_build_rec(label, "TLSA", 3600, "", &rec) != 0) return 0;
    return enqueue(name, &rec, 0, 1);
}
