// The PAC front door on a port-0 listener, splicing to a loopback stand-in for the proxy.
#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "tls/proxy_fixture.h"
#include "tls/pacd.h"

using gwt::ms_since;

namespace {

// A stand-in for the TLS proxy: echoes what it receives, or floods when asked to.
struct Upstream {
    int fd = proxy_listen("127.0.0.1", 0);
    int port = gwt::bound_port(fd);
    std::atomic<int> quit{0};
    std::atomic<bool> flood{false};
    std::atomic<bool> backed_up{false};  // a flood found the door no longer reading
    std::mutex mu;
    std::string first;  // the first bytes of the first connection
    std::thread th{[this] { run(); }};
    void run() {
        std::vector<std::thread> cs;
        while (!quit) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            cs.emplace_back([this, c] {
                char b[65536];
                std::string big(1 << 16, 'f');
                while (!quit) {
                    pollfd p = {c, POLLIN, 0};
                    if (poll(&p, 1, flood ? 10 : 100) <= 0) {
                        while (flood && send(c, big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
                        }
                        if (flood && (errno == EAGAIN || errno == EWOULDBLOCK)) backed_up = true;
                        continue;
                    }
                    ssize_t n = recv(c, b, sizeof b, 0);
                    if (n <= 0) break;
                    {
                        std::lock_guard<std::mutex> lk(mu);
                        if (first.size() < 4096) first.append(b, (size_t)n);
                    }
                    send(c, b, (size_t)n, MSG_NOSIGNAL);
                }
                close(c);
            });
        }
        for (auto &t : cs) t.join();
    }
    ~Upstream() {
        quit = 1;
        th.join();
        close(fd);
    }
};

struct Door {
    std::atomic<int> stop{0};
    int fd = proxy_listen("127.0.0.1", 0);
    int port = gwt::bound_port(fd);
    std::thread th;
    explicit Door(int proxy_port) { th = std::thread([this, proxy_port] { pacd_serve(fd, proxy_port, &stop); }); }
    int64_t halt() { return gwt::stop_join(stop, th); }
    ~Door() {
        halt();
        close(fd);
    }
};

// Sends req and reads until the door closes (or limit_ms); closed_ms is -1 when it did not.
std::string ask(int port, const std::string &req, int limit_ms = 8000, int64_t *closed_ms = nullptr) {
    int fd = gwt::tcp_connect(port);
    auto t0 = std::chrono::steady_clock::now();
    if (!req.empty()) send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char b[4096];
    if (closed_ms) *closed_ms = -1;
    while (ms_since(t0) < limit_ms) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            if (closed_ms) *closed_ms = ms_since(t0);
            break;
        }
        out.append(b, (size_t)n);
    }
    close(fd);
    return out;
}

std::string refusal(const char *status) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

TEST(PacDoor, SuffixIs) {
    EXPECT_TRUE(suffix_is("shop.vexo"));
    EXPECT_TRUE(suffix_is("a.VEXO"));
    EXPECT_FALSE(suffix_is(".vexo"));
    EXPECT_FALSE(suffix_is("vexo"));
    EXPECT_FALSE(suffix_is("shop.vexo.evil.com"));
    EXPECT_FALSE(suffix_is("shopvexo"));
    EXPECT_FALSE(suffix_is(nullptr));
}

TEST(PacDoor, RequestTable) {
    Upstream up;
    Door d(up.port);
    const std::string pac_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: 128\r\n"
        "Cache-Control: no-store, no-cache\r\nConnection: close\r\n\r\n";
    std::string pac(PAC_BODY, PAC_BODY_LEN);
    // 300 characters: refused whole, not cut to 299 and then accepted.
    std::string long_target = "CONNECT " + std::string(291, 'a') + ".vexo:443 HTTP/1.1\r\n\r\n";
    struct Case {
        std::string req, reply;
    } cases[] = {
        {"GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n", pac_head + pac},
        {"GET /proxy.pac?x=1 HTTP/1.1\r\n\r\n", pac_head + pac},
        {"GET /proxy.pacx HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", refusal("403 Forbidden")},
        {"CONNECT vexo:443 HTTP/1.1\r\n\r\n", refusal("403 Forbidden")},
        {"CONNECT .vexo:443 HTTP/1.1\r\n\r\n", refusal("403 Forbidden")},
        {"CONNECT shop.vexo.evil.com:443 HTTP/1.1\r\n\r\n", refusal("403 Forbidden")},
        {"CONNECT \r\n\r\n", refusal("400 Bad Request")},
        {long_target, refusal("400 Bad Request")},
        {"CONNECT " + std::string(290, 'a') + ".vexo:443 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 Connection established\r\n\r\n"},
        {"GET http://shop.vexo/x?y HTTP/1.1\r\nHost: shop.vexo\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://shop.vexo/x?y\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"GET http://shop.vexo:8080/a HTTP/1.1\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://shop.vexo:8080/a\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        // A CR ends the word: the Location carries nothing else from the request.
        {"GET http://shop.vexo\r\nSet-Cookie: a=b\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://shop.vexo\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"GET http://example.com/x HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://shop.vexo?q=1 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://shop.vexo?q=1\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"GET http://Shop.VEXO#top HTTP/1.1\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://Shop.VEXO#top\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        // Hosts that only look like .vexo names to a cut at ':' and '/': each would send the
        // browser elsewhere.
        {"GET http://evil.com?.vexo/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://evil.com#.vexo HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://evil.com\\.vexo/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://evil.com@shop.vexo/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://shop.vexo@evil.com/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://shop.vexo:443@evil.com/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://shop.vexo\\@evil.com/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://shop.vexo:x@evil.com/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://evil.com%2f.vexo/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://evil.com%2e.vexo/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://.vexo/ HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET http://shop.vexo:/x HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"GET HTTP://shop.vexo/x HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
        {"POST /proxy.pac HTTP/1.1\r\n\r\n", refusal("400 Bad Request")},
    };
    for (auto &c : cases) EXPECT_EQ(ask(d.port, c.req, 1500), c.reply) << c.req.substr(0, 60);
    for (auto t0 = std::chrono::steady_clock::now(); pacd_live() != 0 && ms_since(t0) < 60000;) usleep(50000);
    EXPECT_EQ(pacd_live(), 0);
}

TEST(PacDoor, BrokenHeadsCloseWithoutAnswer) {
    Upstream up;
    Door d(up.port);
    // A broken head is dropped at once; silence and half a head when the head limit has
    // passed on the gateway's clock, which the test moves on instead of waiting.
    struct Case {
        const char *name;
        std::string req;
        bool at_once;
    } cases[] = {
        {"8191 bytes without a blank line", "GET /proxy.pac HTTP/1.1\r\nX: " + std::string(8191 - 28, 'a'), true},
        {"a NUL", std::string("GET /proxy.pac\0 HTTP/1.1\r\n\r\n", 28), true},
        {"silence", "", false},
        {"half a head", "CONNECT shop.vexo:443 HTTP/1.1\r\n", false},
    };
    for (auto &c : cases) {
        int early = gwt::tcp_connect(d.port);  // a silent client that came first
        int fd = gwt::tcp_connect(d.port);
        if (!c.req.empty()) send(fd, c.req.data(), c.req.size(), MSG_NOSIGNAL);
        if (!c.at_once) {
            EXPECT_EQ(gwt::ms_until_closed(fd, 300), -1) << c.name;  // still waiting for the head
            net_clock_advance(PAC_HEAD_MS / 1000 + 1);
        }
        std::string out;
        bool closed = false;
        char b[4096];
        for (auto t0 = std::chrono::steady_clock::now(); !closed && ms_since(t0) < 60000;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n > 0) out.append(b, (size_t)n);
            closed = n <= 0;
        }
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(out, "") << c.name;  // without an answer
        // At once: before the head limit of the client that came first has passed.
        if (c.at_once) {
            EXPECT_EQ(gwt::ms_until_closed(early, 100), -1) << c.name;
        }
        close(fd);
        close(early);
        net_clock_reset();
    }
}

TEST(PacDoor, ByteAtATimeDoesNotRenewTheHeadDeadline) {
    Upstream up;
    Door d(up.port);
    int fd = gwt::tcp_connect(d.port);
    // On the gateway's clock: a byte at 0 s and at 4 s, then 6 s have passed since the head
    // began and the door closes, while a silent client that came at 4 s still waits.
    send(fd, "G", 1, MSG_NOSIGNAL);
    EXPECT_EQ(gwt::ms_until_closed(fd, 300), -1);
    net_clock_advance(4);
    int later = gwt::tcp_connect(d.port);
    send(fd, "G", 1, MSG_NOSIGNAL);
    EXPECT_EQ(gwt::ms_until_closed(fd, 300), -1);
    net_clock_advance(2);
    EXPECT_GE(gwt::ms_until_closed(fd, 60000), 0);
    EXPECT_EQ(gwt::ms_until_closed(later, 100), -1);  // a renewed limit would end with this one
    net_clock_reset();
    close(later);
    close(fd);
}

TEST(PacDoor, ConnectSplicesWithTheBytesSentAlongTheHead) {
    Upstream up;
    Door d(up.port);
    int fd = gwt::tcp_connect(d.port);
    // A client hello sent in the same write as the CONNECT head.
    std::string hello("\x16\x03\x01\x00\x05hello", 10);
    std::string req = "CONNECT shop.vexo:443 HTTP/1.1\r\nHost: shop.vexo:443\r\n\r\n" + hello;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char b[4096];
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < 39 + hello.size() && ms_since(t0) < 60000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, (size_t)n);
        }
    }
    EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\n" + hello);
    {
        std::lock_guard<std::mutex> lk(up.mu);
        EXPECT_EQ(up.first, hello);
    }
    // More traffic both ways after the five-second head limit has passed.
    net_clock_advance(PAC_HEAD_MS / 1000 + 1);
    send(fd, "ping", 4, MSG_NOSIGNAL);
    std::string echo;
    t0 = std::chrono::steady_clock::now();
    while (echo.size() < 4 && ms_since(t0) < 60000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && recv(fd, b, 4, 0) > 0) echo.append(b, 4);
    }
    EXPECT_EQ(echo, "ping");
    net_clock_reset();
    close(fd);
}

TEST(PacDoor, ProxyDownIs502) {
    Door d(vt::free_port());
    EXPECT_EQ(ask(d.port, "CONNECT shop.vexo:443 HTTP/1.1\r\n\r\n"), refusal("502 Bad Gateway"));
}

// Bounds of the live connections, set low here: the cap restored on the way out.
struct LiveCap {
    explicit LiveCap(int n) { pacd_set_max_live(n); }
    ~LiveCap() { pacd_set_max_live(0); }
};

// Twelve CONNECTs at once (a browser's six per host for two hosts) are all spliced.
TEST(PacDoor, TwelveParallelConnectsAllSucceed) {
    Upstream up;
    Door d(up.port);
    std::vector<int> fds;
    for (int i = 0; i < 12; i++) {
        int fd = gwt::tcp_connect(d.port);
        std::string req = "CONNECT host" + std::to_string(i % 2) + ".vexo:443 HTTP/1.1\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    for (int i = 0; i < 12; i++) {
        char b[64] = "";
        ASSERT_EQ(recv(fds[i], b, 39, MSG_WAITALL), 39) << i;
        EXPECT_EQ(std::string(b, 39), "HTTP/1.1 200 Connection established\r\n\r\n") << i;
    }
    EXPECT_EQ(pacd_live(), 12);
    for (int i = 0; i < 12; i++) {  // every tunnel carries bytes, all open at once
        std::string ping = "ping" + std::to_string(i);
        send(fds[i], ping.data(), ping.size(), MSG_NOSIGNAL);
        char b[16] = "";
        ASSERT_EQ(recv(fds[i], b, ping.size(), MSG_WAITALL), (ssize_t)ping.size()) << i;
        EXPECT_EQ(std::string(b, ping.size()), ping);
    }
    for (int fd : fds) close(fd);
}

// At the bound a new client waits for a slot: an idle splice gives way to it; a client
// still sending its head does not, and when nothing comes free the answer is 503.
TEST(PacDoor, NewClientWaitsForASlot) {
    Upstream up;
    Door d(up.port);
    LiveCap cap(1);
    int splice = gwt::tcp_connect(d.port);
    std::string req = "CONNECT shop.vexo:443 HTTP/1.1\r\n\r\n";
    send(splice, req.data(), req.size(), MSG_NOSIGNAL);
    char b[64];
    ASSERT_EQ(recv(splice, b, 39, MSG_WAITALL), 39);
    std::string pac = ask(d.port, "GET /proxy.pac HTTP/1.1\r\n\r\n", 30000);
    EXPECT_EQ(pac.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_GE(gwt::ms_until_closed(splice, 10000), 0) << "the idle splice gave way";
    close(splice);
    for (auto t0 = std::chrono::steady_clock::now(); pacd_live() != 0 && ms_since(t0) < 60000;) usleep(50000);
    int slow = gwt::tcp_connect(d.port);
    send(slow, "GET /proxy.pac", 14, MSG_NOSIGNAL);  // a head that never ends
    for (auto t0 = std::chrono::steady_clock::now(); pacd_live() != 1 && ms_since(t0) < 60000;) usleep(20000);
    EXPECT_EQ(ask(d.port, "GET /proxy.pac HTTP/1.1\r\n\r\n", 30000), refusal("503 Service Unavailable"));
    close(slow);
}

// A client that stops reading while the proxy side floods: the splice and the listener
// end on the stop word, long before the splice's 120-second idle limit.
TEST(PacDoor, StalledSpliceEndsPromptlyOnStop) {
    Upstream up;
    up.flood = true;
    Door d(up.port);
    int fd = gwt::tcp_connect(d.port);
    std::string req = "CONNECT shop.vexo:443 HTTP/1.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The client's receive buffer and the door's send fill up, then the flood backs up.
    for (auto t0 = std::chrono::steady_clock::now(); !up.backed_up && ms_since(t0) < 60000;) usleep(20000);
    ASSERT_TRUE(up.backed_up);
    EXPECT_EQ(pacd_live(), 1);
    int64_t t = d.halt();
    EXPECT_LT(t, 60000);
    EXPECT_EQ(pacd_live(), 0);
    close(fd);
}

TEST(PacDoor, IdleSpliceEndsAfter120SecondsWithoutTraffic) {
    Upstream up;
    Door d(up.port);
    int fd = gwt::tcp_connect(d.port);
    std::string req = "CONNECT shop.vexo:443 HTTP/1.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char b[64];
    ASSERT_EQ(recv(fd, b, 39, MSG_WAITALL), 39);
    net_clock_advance(100);
    send(fd, "x", 1, MSG_NOSIGNAL);
    ASSERT_EQ(recv(fd, b, 1, 0), 1);  // echoed: traffic renews the limit
    net_clock_advance(100);
    EXPECT_EQ(gwt::ms_until_closed(fd, 1000), -1);
    net_clock_advance(21);
    int64_t t = gwt::ms_until_closed(fd, 60000);
    net_clock_reset();
    EXPECT_GE(t, 0);
    close(fd);
}
