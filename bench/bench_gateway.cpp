// The whole gateway against the same origin reached directly, in one run: the latency of a
// new connection (connect, handshake, one small GET, median), one client's new connections
// per second, and MB/s of a 100 MB body; through the proxy (port 8445, as the 443 redirect
// reaches it), through the PAC door's CONNECT (8444) and directly. The gateway is the real
// one (webproxy_start) with the real resolver over a chain db and a zone store that publish
// the origin; the origin is openssl s_server on 100.64.0.10:443. Everything runs in a private
// network namespace, so the fixed ports clash with nothing and no byte leaves the process's
// own loopback. Needs root for the namespace.
//
// bench_gateway [rounds [latency|rate|bulk]]   (default 5 rounds of all three; the figures
// are the medians over the rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fixture_keys.h"
#include "dns/dns_state.h"
#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "tls/ca.h"
#include "tls/dane/dane.h"
#include "tls/tls_util.h"
#include "tls/webproxy.h"

extern char **environ;

namespace {

constexpr const char *ORIGIN_IP = "100.64.0.10";
constexpr size_t BIG = 100u << 20;
constexpr int LATENCY_N = 40;
constexpr double RATE_SECONDS = 2.0;

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t) {
    return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

int sh(const std::string &cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> hex(const char *h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back((uint8_t)strtoul(std::string(h + i, 2).c_str(), nullptr, 16));
    return out;
}

int tcp_to(const char *ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

enum Path { DIRECT, PROXY, DOOR };
const char *const PATH_NAME[] = {"direct", "proxy", "door"};

// One GET over a new TLS connection; the body bytes read, or -1.
long get(Path via, const char *path) {
    int fd = via == DIRECT ? tcp_to(ORIGIN_IP, 443) : tcp_to("127.0.0.1", via == PROXY ? 8445 : 8444);
    if (fd < 0) return -1;
    if (via == DOOR) {
        const char req[] = "CONNECT shop.vexo:443 HTTP/1.1\r\nHost: shop.vexo:443\r\n\r\n";
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char b[39];
        size_t got = 0;
        while (got < sizeof b) {
            ssize_t n = recv(fd, b + got, sizeof b - got, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            got += (size_t)n;
        }
    }
    static SSL_CTX *ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // Every connection is new, as a browser's first visit: no resumption.
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        return c;
    }();
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "shop.vexo");
    long body = -1;
    if (SSL_connect(ssl) == 1) {
        std::string req = std::string("GET /") + path + " HTTP/1.0\r\nHost: shop.vexo\r\n\r\n";
        SSL_write(ssl, req.data(), (int)req.size());
        static char buf[1 << 18];
        long total = 0;
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) total += n;
        body = total;
    }
    SSL_free(ssl);
    close(fd);
    return body;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median milliseconds of a new connection with a small GET.
double latency(Path via) {
    std::vector<double> t;
    for (int i = 0; i < LATENCY_N; i++) {
        auto t0 = clk::now();
        if (get(via, "small.txt") <= 0) return -1;
        t.push_back(ms_since(t0));
    }
    return median(t);
}

// New connections per second, one after another from one client.
double rate(Path via) {
    auto t0 = clk::now();
    int n = 0;
    while (ms_since(t0) < RATE_SECONDS * 1000) {
        if (get(via, "small.txt") <= 0) return -1;
        n++;
    }
    return n / (ms_since(t0) / 1000);
}

double bulk(Path via) {
    auto t0 = clk::now();
    if (get(via, "big.bin") < (long)BIG) return -1;
    return BIG / 1e6 / (ms_since(t0) / 1000);
}

struct World {
    char dir[64] = "/tmp/bench_gatewayXXXXXX";
    pid_t server = -1;
};

bool origin_files(const std::string &d, uint8_t pin[32]) {
    tls_pkey_ptr key(tls_p256_key());
    tls_x509_ptr cert(X509_new());
    if (!key || !cert) return false;
    X509_set_version(cert.get(), 2);
    tls_rand_serial(cert.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               (const unsigned char *)"shop.vexo", -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return false;
    dane_spki_sha256(cert.get(), pin);
    if (!tls_write_cert_pem((d + "/origin.crt").c_str(), cert.get()) ||
        !tls_write_key_pem((d + "/origin.key").c_str(), key.get()))
        return false;
    FILE *f = fopen((d + "/small.txt").c_str(), "wb");
    if (!f) return false;
    fputs("hello from the origin\n", f);
    fclose(f);
    f = fopen((d + "/big.bin").c_str(), "wb");
    if (!f) return false;
    std::string block(1 << 20, 'b');
    for (size_t i = 0; i < BIG; i += block.size()) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    return true;
}

// A chain db whose name "shop" has a current owner, and a zone store where that owner
// published the origin's address and pin: what the gateway's resolver reads.
bool publish(const std::string &chain, const std::string &store, const uint8_t pin[32]) {
    sqlite3 *db = idx_db_open(chain.c_str());
    if (!db) return false;
    for (int64_t h = 0; h <= 100; h++) {
        uint8_t hash[32] = {(uint8_t)h, 0x5A};
        idx_db_block_put(db, h, hash, 1000 + h, 0, 0, 0);
    }
    uint8_t tip[32] = {100, 0x5A};
    idx_db_save_sync(db, 100, tip);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO names(name, owner, owner_type, lease_expiry, st) VALUES('shop', ?1, 0, ?2, 0)",
                       -1, &s, nullptr);
    auto h160 = hex(vt::FIXTURE_KEYS[0].h160);
    sqlite3_bind_blob(s, 1, h160.data(), 20, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, net_now() + 30 * 86400);
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    ok = ok && idx_db_proj_seal(db) == 1;  // rows written by hand carry the check a fold writes
    idx_db_close(db);
    if (!ok) return false;
    dns_chain *ch = dns_chain_open(chain.c_str());
    zs_state *st = zs_state_open(store.c_str());
    if (!ch || !st) return false;
    zs_oracle oc;
    dns_chain_oracle(&oc, ch);
    auto sec = hex(vt::FIXTURE_KEYS[0].secret), pub = hex(vt::FIXTURE_KEYS[0].pubkey);
    dns_signer sg{sec.data(), pub.data(), 0, nullptr, 0};
    char pinhex[65];
    for (int i = 0; i < 32; i++) snprintf(pinhex + 2 * i, 3, "%02x", pin[i]);
    std::string tlsa = std::string("3 1 1 ") + pinhex;
    const char *recs[][3] = {{"@", "A", ORIGIN_IP}, {"_443._tcp", "TLSA", tlsa.c_str()}};
    for (auto &r : recs) {
        zone_record rec;
        char err[128] = "";
        if (zone_build_rec(r[0], r[1], 300, r[2], &rec) != 0 ||
            dns_state_put(st, oc, "shop", &rec, &sg, err, sizeof err) != 1) {
            fprintf(stderr, "bench_gateway: cannot publish %s: %s\n", r[0], err);
            ok = false;
        }
    }
    zs_state_close(st);
    dns_chain_close(ch);
    return ok;
}

bool up(World &w) {
    if (geteuid() != 0) {
        fprintf(stderr, "bench_gateway: needs root for a private network namespace\n");
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        perror("bench_gateway: unshare");
        return false;
    }
    std::string addr = std::string("ip addr add ") + ORIGIN_IP + "/32 dev lo";
    if (sh("ip link set lo up") != 0 || sh(addr) != 0) return false;
    if (!mkdtemp(w.dir)) return false;
    std::string d = w.dir;
    setenv("HOME", w.dir, 1);
    setenv("XDG_CONFIG_HOME", (d + "/cfg").c_str(), 1);
    uint8_t pin[32];
    if (!origin_files(d, pin) || !publish(d + "/vxo.db", d + "/dns-vxo.db", pin)) return false;
    std::string script = "cd '" + d + "' && exec openssl s_server -quiet -WWW -naccept 100000000 -cert origin.crt -key origin.key -accept " +
                         ORIGIN_IP + ":443";
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    if (posix_spawnp(&w.server, "sh", nullptr, nullptr, (char **)argv, environ) != 0) return false;
    for (int i = 0; i < 200; i++) {
        int fd = tcp_to(ORIGIN_IP, 443);
        if (fd >= 0) {
            close(fd);
            break;
        }
        usleep(20000);
    }
    if (!webproxy_start((d + "/dns-vxo.db").c_str(), (d + "/vxo.db").c_str())) return false;
    // The first request through each path also proves the resolver found the origin.
    return get(PROXY, "small.txt") > 0 && get(DOOR, "small.txt") > 0 && get(DIRECT, "small.txt") > 0;
}

void down(World &w) {
    webproxy_stop();
    if (w.server > 0) {
        kill(w.server, SIGTERM);
        waitpid(w.server, nullptr, 0);
    }
    sh(std::string("rm -rf '") + w.dir + "'");
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1) rounds = 1;
    // A second argument picks one measure (latency, rate or bulk), e.g. for a profiler.
    std::string only = argc > 2 ? argv[2] : "";
    World w;
    if (!up(w)) {
        fprintf(stderr, "bench_gateway: set-up failed\n");
        down(w);
        return 1;
    }
    // Rounds interleave the three paths, so a busy machine weighs on all of them alike.
    std::vector<double> lat[3], rps[3], mbs[3];
    for (int r = 0; r < rounds; r++) {
        for (Path p : {DIRECT, PROXY, DOOR}) {
            lat[p].push_back(only.empty() || only == "latency" ? latency(p) : 0);
            rps[p].push_back(only.empty() || only == "rate" ? rate(p) : 0);
            mbs[p].push_back(only.empty() || only == "bulk" ? bulk(p) : 0);
        }
    }
    // The machine may be shared: each ratio is taken within a round (the three paths
    // measured back to back) and the median over the rounds is shown, with its range.
    printf("%-7s %14s %14s %12s   (medians over %d rounds)\n", "path", "new conn (ms)", "conns/s", "bulk MB/s",
           rounds);
    for (Path p : {DIRECT, PROXY, DOOR})
        printf("%-7s %14.2f %14.0f %12.0f\n", PATH_NAME[p], median(lat[p]), median(rps[p]), median(mbs[p]));
    auto ratio = [&](std::vector<double> *v, Path p, bool inverse, double *lo, double *hi) {
        std::vector<double> r;
        for (int i = 0; i < rounds; i++)
            if (v[DIRECT][i] > 0 && v[p][i] > 0) r.push_back(inverse ? v[DIRECT][i] / v[p][i] : v[p][i] / v[DIRECT][i]);
        *lo = r.empty() ? 0 : *std::min_element(r.begin(), r.end());
        *hi = r.empty() ? 0 : *std::max_element(r.begin(), r.end());
        return median(r);
    };
    for (Path p : {PROXY, DOOR}) {
        double l0, l1, r0, r1, b0, b1;
        double l = ratio(lat, p, false, &l0, &l1), r = ratio(rps, p, false, &r0, &r1), b = ratio(mbs, p, false, &b0, &b1);
        printf("ratio %-5s  latency %.2fx direct [%.2f-%.2f] (goal <= 2)   conns/s %.2f of direct [%.2f-%.2f] "
               "(goal >= 0.5)   bulk %.2f of direct [%.2f-%.2f] (goal >= 0.85)\n",
               PATH_NAME[p], l, l0, l1, r, r0, r1, b, b0, b1);
    }
    down(w);
    return 0;
}
