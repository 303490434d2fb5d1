// The gateway's throughput on loopback, against an openssl s_server origin dialled
// directly: handshakes per second (each with a small GET; 8 clients at once) and MB/s of a
// 200 MB body through the proxy (as on 8445) and through the PAC door's CONNECT splice.
// Each proxied handshake adds a leaf mint and a DANE-checked origin handshake. The proxy
// and the door run on port-0 listeners with a resolve function that names the origin.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tls/src/ca.h"
#include "tls/src/dane/dane.h"
#include "tls/src/pacd.h"
#include "tls/src/proxy.h"
#include "tls/src/resolver.h"
#include "tls/src/tls_util.h"

extern char **environ;

namespace {

constexpr size_t BIG = 200u << 20;

struct World {
    char dir[64] = "/tmp/bench_gatewayXXXXXX";
    X509 *root = nullptr;
    EVP_PKEY *root_key = nullptr;
    uint8_t pin[32];
    int origin_port = 0, proxy_port = 0, door_port = 0;
    pid_t server = -1;
    std::atomic<int> stop{0};
    int pfd = -1, dfd = -1;
    std::thread proxy_t, door_t;
    bool ok = false;
};
World *W = nullptr;

int port_of(int fd) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &sl);
    return ntohs(sa.sin_port);
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int resolve_origin(const char *, origin *o, resolver *) {
    memset(o, 0, sizeof *o);
    snprintf(o->addr, sizeof o->addr, "127.0.0.1");
    o->port = W->origin_port;
    o->usage = 3;
    o->selector = 1;
    o->mtype = 1;
    memcpy(o->data, W->pin, 32);
    o->len = 32;
    return 1;
}

bool setup() {
    static World w;
    W = &w;
    signal(SIGPIPE, SIG_IGN);
    if (!mkdtemp(w.dir)) return false;
    ca_set_tld("vexo");
    ca_set_dir(w.dir);
    if (!ca_root_ensure(&w.root, &w.root_key)) return false;
    // The origin: a leaf of its own root-less pair, pinned by its key.
    X509 *leaf = nullptr;
    EVP_PKEY *key = nullptr;
    if (!ca_leaf_mint(w.root, w.root_key, "shop.vexo", &leaf, &key)) return false;
    dane_spki_sha256(leaf, w.pin);
    std::string pem = std::string(w.dir) + "/origin.pem";
    tls_write_cert_pem(pem.c_str(), leaf);
    std::string kp = std::string(w.dir) + "/origin.key";
    tls_write_key_pem(kp.c_str(), key);
    X509_free(leaf);
    EVP_PKEY_free(key);
    FILE *f = fopen((std::string(w.dir) + "/small.txt").c_str(), "wb");
    fputs("hello from the origin\n", f);
    fclose(f);
    f = fopen((std::string(w.dir) + "/big.bin").c_str(), "wb");
    std::string block(1 << 20, 'b');
    for (size_t i = 0; i < BIG; i += block.size()) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, (sockaddr *)&sa, sizeof sa);
    w.origin_port = port_of(probe);
    close(probe);
    std::string accept = "127.0.0.1:" + std::to_string(w.origin_port);
    std::string script = std::string("cd '") + w.dir +
                         "' && exec openssl s_server -quiet -WWW -naccept 1000000 -cert origin.pem -key "
                         "origin.key -accept " +
                         accept;
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    if (posix_spawnp(&w.server, "sh", nullptr, nullptr, (char **)argv, environ) != 0) return false;
    for (int i = 0; i < 100; i++) {
        int fd = connect_to(w.origin_port);
        if (fd >= 0) {
            close(fd);
            break;
        }
        usleep(50000);
    }
    w.pfd = proxy_listen("127.0.0.1", 0);
    w.dfd = proxy_listen("127.0.0.1", 0);
    w.proxy_port = port_of(w.pfd);
    w.door_port = port_of(w.dfd);
    w.proxy_t = std::thread(
        [] { proxy_serve_ctl(W->pfd, W->root, W->root_key, resolve_origin, nullptr, nullptr, &W->stop); });
    w.door_t = std::thread([] { pacd_serve(W->dfd, W->proxy_port, &W->stop); });
    w.ok = true;
    return true;
}

void teardown() {
    if (!W) return;
    W->stop = 1;
    if (W->proxy_t.joinable()) W->proxy_t.join();
    if (W->door_t.joinable()) W->door_t.join();
    if (W->server > 0) {
        kill(W->server, SIGTERM);
        waitpid(W->server, nullptr, 0);
    }
    std::string rm = std::string("rm -rf '") + W->dir + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "temporary directory left behind\n");
}

// One GET over a fresh TLS connection (through the door's CONNECT when door is set);
// the bytes of body read, or -1.
long get(int port, bool door, const char *path) {
    int fd = connect_to(port);
    if (fd < 0) return -1;
    if (door) {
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
        return c;
    }();
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "shop.vexo");
    long body = -1;
    if (SSL_connect(ssl) == 1) {
        std::string req = std::string("GET /") + path + " HTTP/1.0\r\n\r\n";
        SSL_write(ssl, req.data(), (int)req.size());
        static thread_local char buf[1 << 16];
        long total = 0;
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) total += n;
        body = total;
    }
    SSL_free(ssl);
    close(fd);
    return body;
}

void handshakes(benchmark::State &st, int which) {
    if (!W || !W->ok) {
        st.SkipWithError("no set-up");
        return;
    }
    int port = which == 0 ? W->origin_port : which == 1 ? W->proxy_port : W->door_port;
    // A client that connects again the instant its last connection closed can reach the
    // listener before that connection's slot is given back, and is then closed as a ninth
    // one: such a request is retried and counted.
    int64_t retries = 0;
    for (auto _ : st) {
        int tries = 0;
        long g;
        while ((g = get(port, which == 2, "small.txt")) <= 0) {
            if (++tries == 20) {
                st.SkipWithError("request failed");
                break;
            }
            usleep(1000);
        }
        retries += tries;
    }
    st.SetItemsProcessed((int64_t)st.iterations());
    st.counters["retries"] = benchmark::Counter((double)retries, benchmark::Counter::kAvgThreads);
}

void bulk(benchmark::State &st, int which) {
    if (!W || !W->ok) {
        st.SkipWithError("no set-up");
        return;
    }
    int port = which == 0 ? W->origin_port : which == 1 ? W->proxy_port : W->door_port;
    for (auto _ : st)
        if (get(port, which == 2, "big.bin") < (long)BIG) st.SkipWithError("short body");
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)BIG);
}

void BM_handshake_direct(benchmark::State &st) { handshakes(st, 0); }
void BM_handshake_proxy(benchmark::State &st) { handshakes(st, 1); }
void BM_handshake_door(benchmark::State &st) { handshakes(st, 2); }
void BM_body200MB_direct(benchmark::State &st) { bulk(st, 0); }
void BM_body200MB_proxy(benchmark::State &st) { bulk(st, 1); }
void BM_body200MB_door(benchmark::State &st) { bulk(st, 2); }

BENCHMARK(BM_handshake_direct)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_handshake_proxy)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_handshake_door)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_body200MB_direct)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_body200MB_proxy)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_body200MB_door)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!setup()) fprintf(stderr, "bench_gateway: set-up failed\n");
    benchmark::RunSpecifiedBenchmarks();
    teardown();
    benchmark::Shutdown();
    return 0;
}
