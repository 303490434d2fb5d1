// Pieces of the proxy tests: a root in a temporary directory, a proxy on a port-0
// listener with a stub resolve function, s_server origins serving files, and a small
// TLS client that reads a whole response.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "tls/proxy.h"
#include "tls/resolver.h"
#include "tls/tls_fixture.h"

namespace gwt {

inline int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

// Sets a server's stop word and joins its thread (once): milliseconds it took.
inline int64_t stop_join(std::atomic<int> &stop, std::thread &th) {
    auto t0 = std::chrono::steady_clock::now();
    if (th.joinable()) {
        stop = 1;
        th.join();
    }
    return ms_since(t0);
}

inline int tcp_connect(int port) {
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

inline int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &sl);
    return ntohs(sa.sin_port);
}

// Milliseconds until the peer closes fd (reading and dropping what it sends), or -1
// when it is still open after limit_ms.
inline int64_t ms_until_closed(int fd, int limit_ms) {
    auto t0 = std::chrono::steady_clock::now();
    char b[4096];
    while (ms_since(t0) < limit_ms) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) return ms_since(t0);
        }
    }
    return -1;
}

// The stub resolver: host -> origin, with a reason for hosts that do not resolve.
struct StubTable {
    std::mutex mu;
    std::map<std::string, origin> ok;
    std::map<std::string, std::string> why;
};
inline StubTable &stub() {
    static StubTable t;
    return t;
}
inline int stub_resolve(const char *host, origin *out, resolver *) {
    std::lock_guard<std::mutex> lk(stub().mu);
    memset(out, 0, sizeof *out);
    auto it = stub().ok.find(host);
    if (it != stub().ok.end()) {
        *out = it->second;
        return 1;
    }
    auto w = stub().why.find(host);
    snprintf(out->reason, sizeof out->reason, "%s", w == stub().why.end() ? "no zone" : w->second.c_str());
    return 0;
}
inline void stub_set(const std::string &host, int port, const std::vector<uint8_t> &pin,
                     uint8_t mtype = 1) {
    origin o{};
    snprintf(o.addr, sizeof o.addr, "127.0.0.1");
    o.port = port;
    o.usage = 3;
    o.selector = 1;
    o.mtype = mtype;
    memcpy(o.data, pin.data(), pin.size());
    o.len = (uint32_t)pin.size();
    std::lock_guard<std::mutex> lk(stub().mu);
    stub().ok[host] = o;
}

// Recorded events.
struct Events {
    std::mutex mu;
    std::vector<std::string> minted;
    std::vector<std::tuple<std::string, int, std::string>> verdicts;
    int64_t node = 0, net = 0;
    static void on_minted(void *u, const char *h) {
        auto *e = (Events *)u;
        std::lock_guard<std::mutex> lk(e->mu);
        e->minted.push_back(h);
    }
    static void on_verdict(void *u, const char *h, int ok, const char *a) {
        auto *e = (Events *)u;
        std::lock_guard<std::mutex> lk(e->mu);
        e->verdicts.emplace_back(h, ok, a ? a : "");
    }
    static void on_sync(void *u, int64_t *n, int64_t *t) {
        auto *e = (Events *)u;
        *n = e->node;
        *t = e->net;
    }
    EV ev{.minted = on_minted, .verdict = on_verdict, .user = this, .sync = on_sync};
};

// A root in a temporary directory and a proxy on a port-0 listener.
struct Proxy {
    vt::TempDir dir;
    X509 *root = nullptr;
    EVP_PKEY *root_key = nullptr;
    Events events;
    std::atomic<int> stop{0};
    int fd = -1, port = 0, rc = -1;
    std::thread th;
    Proxy() {
        ca_set_tld("vexo");
        ca_set_dir(dir.path.c_str());
        if (!ca_root_ensure(&root, &root_key)) return;
        fd = proxy_listen("127.0.0.1", 0);
        port = bound_port(fd);
        th = std::thread([this] {
            rc = proxy_serve_ctl(fd, root, root_key, stub_resolve, nullptr, &events.ev, &stop);
        });
    }
    // Sets the stop word and waits for the listener: milliseconds it took.
    int64_t halt() { return stop_join(stop, th); }
    ~Proxy() {
        halt();
        if (fd >= 0) close(fd);
        X509_free(root);
        EVP_PKEY_free(root_key);
    }
};

// A TLS client on loopback: SNI as given (none when null), verifying against root.
struct Client {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    long verify = -1;
    bool open(int port, const char *sni, X509 *root, int rcv_timeout_s = 20) {
        fd = tcp_connect(port);
        if (fd < 0) return false;
        timeval tv = {rcv_timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ctx = SSL_CTX_new(TLS_client_method());
        if (root) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (sni) {
            SSL_set_tlsext_host_name(ssl, sni);
            SSL_set1_host(ssl, sni);
        }
        if (SSL_connect(ssl) != 1) return false;
        verify = SSL_get_verify_result(ssl);
        return true;
    }
    bool send(const std::string &s) { return SSL_write(ssl, s.data(), (int)s.size()) == (int)s.size(); }
    std::string read_all(size_t limit = 1 << 30) {
        std::string out;
        char b[16384];
        int n;
        while (out.size() < limit && (n = SSL_read(ssl, b, sizeof b)) > 0) out.append(b, (size_t)n);
        return out;
    }
    ~Client() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }
};

// openssl s_server -WWW serving the files of a directory.
struct FileOrigin {
    vt::TempDir tmp;
    tls_pkey_ptr key{tls_p256_key()};
    tls_x509_ptr cert;
    std::string pem = tmp.path + "/origin.pem";
    std::vector<uint8_t> pin = std::vector<uint8_t>(32);
    vt::Child child;
    int port = 0;
    FileOrigin() {
        cert.reset(make_cert(key.get(), "shop.vexo", "DNS:shop.vexo", nullptr, nullptr));
        dane_spki_sha256(cert.get(), pin.data());
    }
    // Serves files (-WWW), or with plain set keeps each connection open and prints what it
    // receives.
    bool start(bool plain = false) {
        if (!write_pem(pem, cert.get(), key.get())) return false;
        port = vt::free_port();
        if (!child.start({"sh", "-c",
                          std::string("cd \"$1\" && exec openssl s_server -accept \"127.0.0.1:$2\" -cert "
                                      "origin.pem -key origin.pem -naccept 1000 -quiet ") +
                              (plain ? "" : "-WWW"),
                          "sh", tmp.path, std::to_string(port)}))
            return false;
        for (int i = 0; i < 100; i++) {
            int fd = tcp_connect(port);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            usleep(50000);
        }
        return false;
    }
    // A file of n pseudo-random bytes; returns its bytes.
    std::string put(const std::string &name, size_t n, unsigned seed = 1) {
        std::string s(n, 0);
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; i++) {
            x = x * 1664525u + 1013904223u;
            s[i] = (char)(x >> 24);
        }
        FILE *f = fopen((tmp.path + "/" + name).c_str(), "wb");
        fwrite(s.data(), 1, n, f);
        fclose(f);
        return s;
    }
};

inline std::string body_of(const std::string &resp) {
    size_t p = resp.find("\r\n\r\n");
    return p == std::string::npos ? "" : resp.substr(p + 4);
}

}  // namespace gwt
