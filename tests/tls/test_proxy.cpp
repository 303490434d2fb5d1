// The TLS proxy on a port-0 listener with a stub resolve function and s_server origins on
// loopback: relaying, the error pages and their verdicts, the handshake rules, the limit of
// eight connections, bounded handshakes and prompt stops.
#include <sys/ioctl.h>

#include "tls/proxy_fixture.h"

#include "indexer/p2p_wire.h"
#include "tls/src/errpage.h"

using gwt::Client;
using gwt::FileOrigin;
using gwt::Proxy;

namespace {

std::string get_req(const char *host, const char *path) {
    return std::string("GET ") + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
}

std::string status_line(const std::string &r) { return r.substr(0, r.find("\r\n")); }

// Waits until the proxy's live count meets want (polling; a minute bounds a hang).
template <class F>
void wait_live(F want) {
    for (auto t0 = std::chrono::steady_clock::now(); !want(proxy_live()) && gwt::ms_since(t0) < 60000;)
        usleep(20000);
}

void wait_live_zero() {
    wait_live([](int n) { return n == 0; });
}

}  // namespace

TEST(Proxy, RelaysTheOriginUnderAFreshLeafAndReportsTheVerdict) {
    FileOrigin o;
    std::string data = o.put("f.bin", 3 << 20);
    ASSERT_TRUE(o.start());
    gwt::stub_set("shop.vexo", o.port, o.pin);
    Proxy p;
    ASSERT_GT(p.port, 0);
    Client c;
    ASSERT_TRUE(c.open(p.port, "shop.vexo", p.root));
    EXPECT_EQ(c.verify, X509_V_OK);
    // No ALPN: both legs stay HTTP/1.1.
    const unsigned char *alpn = nullptr;
    unsigned alen = 0;
    SSL_get0_alpn_selected(c.ssl, &alpn, &alen);
    EXPECT_EQ(alen, 0u);
    ASSERT_TRUE(c.send(get_req("shop.vexo", "/f.bin")));
    std::string r = c.read_all();
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 ok");
    EXPECT_TRUE(gwt::body_of(r) == data) << "body of " << gwt::body_of(r).size() << " bytes";
    std::lock_guard<std::mutex> lk(p.events.mu);
    ASSERT_EQ(p.events.minted.size(), 1u);
    EXPECT_EQ(p.events.minted[0], "shop.vexo");
    ASSERT_EQ(p.events.verdicts.size(), 1u);
    EXPECT_EQ(p.events.verdicts[0], std::make_tuple(std::string("shop.vexo"), 1, std::string("127.0.0.1")));
}

TEST(Proxy, OriginFailuresGetTheirPagesWithTheVerdict) {
    FileOrigin o;
    o.put("index.html", 100);
    ASSERT_TRUE(o.start());
    std::vector<uint8_t> other(32, 0xAB);
    gwt::stub_set("bad.vexo", o.port, other);
    gwt::stub_set("down.vexo", vt::free_port(), o.pin);
    gwt::stub_set("odd.vexo", o.port, o.pin, 9);
    Proxy p;
    p.events.node = 1234567;
    p.events.net = 1234600;
    struct Case {
        const char *host, *status, *needle;
    } cases[] = {
        {"bad.vexo", "HTTP/1.0 502 Origin key does not match its published pin", nullptr},
        {"down.vexo", "HTTP/1.0 504 Origin unreachable", "connect 127.0.0.1:"},
        {"odd.vexo", "HTTP/1.0 502 TLS error talking to the origin", "tlsa record unusable"},
    };
    std::string real = vt::to_hex(o.pin);
    for (auto &cs : cases) {
        Client c;
        ASSERT_TRUE(c.open(p.port, cs.host, p.root)) << cs.host;
        EXPECT_EQ(c.verify, X509_V_OK);
        c.send(get_req(cs.host, "/index.html"));
        std::string r = c.read_all();
        EXPECT_EQ(status_line(r), cs.status);
        EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8\r\nContent-Length: "), std::string::npos);
        EXPECT_NE(r.find("CATCHING UP"), std::string::npos);
        EXPECT_EQ(r.find("class=syncnote"), std::string::npos);
        EXPECT_NE(r.find("<dd>127.0.0.1:"), std::string::npos);
        if (cs.needle) {
            EXPECT_NE(r.find(cs.needle), std::string::npos) << cs.host;
        }
        if (std::string(cs.host) == "bad.vexo") {
            // The origin's real digest, and nothing the origin would have served.
            EXPECT_NE(r.find("origin presented spki-sha256 " + real), std::string::npos);
            EXPECT_NE(r.find("3 1 1 " + vt::to_hex(other)), std::string::npos);
        }
    }
    wait_live_zero();
    std::lock_guard<std::mutex> lk(p.events.mu);
    ASSERT_EQ(p.events.verdicts.size(), 3u);
    for (auto &v : p.events.verdicts) EXPECT_EQ(std::get<1>(v), 0) << std::get<0>(v);
}

TEST(Proxy, UnresolvedHostsGet404WithTheResolversReason) {
    {
        std::lock_guard<std::mutex> lk(gwt::stub().mu);
        gwt::stub().why["nopin.vexo"] = "no usable TLSA";
        gwt::stub().why["lan.vexo"] = "no public A at the label";
    }
    Proxy p;
    struct Case {
        const char *host, *detail;
    } cases[] = {
        {"nothing.vexo", "no zone published for this name"},
        {"nopin.vexo", "no usable TLSA"},
        {"lan.vexo", "no public A at the label"},
    };
    for (auto &cs : cases) {
        Client c;
        ASSERT_TRUE(c.open(p.port, cs.host, p.root));
        EXPECT_EQ(c.verify, X509_V_OK) << "a valid leaf, not a certificate error";
        c.send(get_req(cs.host, "/"));
        std::string r = c.read_all();
        EXPECT_EQ(status_line(r), "HTTP/1.0 404 No such name on the chain");
        EXPECT_NE(r.find("<title>404 No such name on the chain</title>"), std::string::npos);
        EXPECT_NE(r.find(std::string("<dt>DANE verdict</dt><dd>") + cs.detail + "</dd>"), std::string::npos)
            << cs.host;
        EXPECT_NE(r.find("NOT SYNCED"), std::string::npos);
        EXPECT_NE(r.find("class=syncnote"), std::string::npos);
    }
    wait_live_zero();
    std::lock_guard<std::mutex> lk(p.events.mu);
    ASSERT_EQ(p.events.verdicts.size(), 3u);
    EXPECT_EQ(p.events.verdicts[1], std::make_tuple(std::string("nopin.vexo"), 0, std::string("")));
}

TEST(Proxy, HandshakesWithoutAUsableNameFail) {
    Proxy p;
    for (const char *sni : {(const char *)nullptr, "example.com", "vexo", "shop.vexo.evil.com"}) {
        Client c;
        EXPECT_FALSE(c.open(p.port, sni, p.root)) << (sni ? sni : "(none)");
    }
    wait_live_zero();
    EXPECT_EQ(proxy_live(), 0);
    std::lock_guard<std::mutex> lk(p.events.mu);
    EXPECT_TRUE(p.events.minted.empty());
}

TEST(Proxy, NinthConnectionIsClosedAtOnceWhileEightProceed) {
    wait_live_zero();
    Proxy p;
    std::vector<int> idle;
    for (int i = 0; i < 8; i++) idle.push_back(gwt::tcp_connect(p.port));
    wait_live([](int n) { return n >= 8; });
    ASSERT_EQ(proxy_live(), 8);
    int ninth = gwt::tcp_connect(p.port);
    EXPECT_GE(gwt::ms_until_closed(ninth, 60000), 0);
    // At once: the eight that came first are still within their handshake limit.
    EXPECT_EQ(gwt::ms_until_closed(idle[7], 100), -1);
    close(ninth);
    close(idle[0]);
    wait_live([](int n) { return n <= 7; });
    Client c;  // a slot is free again
    EXPECT_TRUE(c.open(p.port, "nothing.vexo", p.root));
    for (size_t i = 1; i < idle.size(); i++) close(idle[i]);
}

// Silence, a byte now and then, random bytes and plain HTTP: each closed, no leaf minted,
// the counter back to 0. The handshake limit reads the program's one clock, which the test
// moves on instead of waiting for it; a client that came first, or later, shows whether a
// close came at once or from the limit.
TEST(Proxy, BadClientsAreClosedInTime) {
    wait_live_zero();
    Proxy p;
    const int limit_s = PROXY_HANDSHAKE_MS / 1000;
    struct Case {
        const char *name;
        std::string first;
        bool at_once, drip;
    } cases[] = {
        {"silence", "", false, false},
        {"byte now and then", "", false, true},
        {"random bytes", std::string("\x8f\x13\x00\xff\x42\x99\x07\x16\x03", 9) + std::string(500, '\x5a'), true,
         false},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: shop.vexo\r\n\r\n", true, false},
    };
    // A ClientHello's first bytes.
    const char hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    for (auto &c : cases) {
        int early = gwt::tcp_connect(p.port);
        wait_live([](int n) { return n >= 1; });
        int fd = gwt::tcp_connect(p.port), later = -1;
        if (!c.first.empty()) send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
        if (c.drip) {
            // Bytes at 0 s and at limit - 2 s: the limit is for the whole handshake, so at
            // limit + 2 s it has passed, while a silent client that came with the second byte
            // still waits.
            send(fd, hello, 1, MSG_NOSIGNAL);
            EXPECT_EQ(gwt::ms_until_closed(fd, 300), -1) << c.name;
            net_clock_advance(limit_s - 2);
            later = gwt::tcp_connect(p.port);
            wait_live([](int n) { return n >= 3; });
            send(fd, hello + 1, 1, MSG_NOSIGNAL);
            EXPECT_EQ(gwt::ms_until_closed(fd, 300), -1) << c.name;
            net_clock_advance(4);
        } else if (!c.at_once) {
            EXPECT_EQ(gwt::ms_until_closed(fd, 300), -1) << c.name;
            net_clock_advance(limit_s + 1);
        }
        EXPECT_GE(gwt::ms_until_closed(fd, 60000), 0) << c.name << " still open";
        if (c.at_once) {
            EXPECT_EQ(gwt::ms_until_closed(early, 100), -1) << c.name;
        }
        if (later >= 0) {
            EXPECT_EQ(gwt::ms_until_closed(later, 100), -1) << c.name;
        }
        for (int f : {fd, early, later})
            if (f >= 0) close(f);
        net_clock_reset();
        wait_live_zero();
    }
    EXPECT_EQ(proxy_live(), 0);
    std::lock_guard<std::mutex> lk(p.events.mu);
    EXPECT_TRUE(p.events.minted.empty());
}

// A browser that stops reading for 3 s (a paused video) still gets every byte.
TEST(Proxy, PausedReaderGetsTheWholeBody) {
    FileOrigin o;
    std::string data = o.put("big.bin", 24 << 20, 7);
    ASSERT_TRUE(o.start());
    gwt::stub_set("shop.vexo", o.port, o.pin);
    Proxy p;
    Client c;
    ASSERT_TRUE(c.open(p.port, "shop.vexo", p.root));
    c.send(get_req("shop.vexo", "/big.bin"));
    std::string head = c.read_all(1 << 16);
    sleep(3);
    std::string r = head + c.read_all();
    EXPECT_EQ(r.size(), data.size() + r.find("\r\n\r\n") + 4);
    EXPECT_TRUE(gwt::body_of(r) == data);
}

// A stalled relay (the browser reads nothing) and eight idle handshakes: the listener
// returns on the stop word, without waiting for their limits.
TEST(Proxy, StopIsPromptWithStalledRelaysAndIdleHandshakes) {
    wait_live_zero();
    FileOrigin o;
    o.put("big.bin", 24 << 20, 3);
    ASSERT_TRUE(o.start());
    gwt::stub_set("shop.vexo", o.port, o.pin);
    {
        Proxy p;
        Client c;
        ASSERT_TRUE(c.open(p.port, "shop.vexo", p.root));
        c.send(get_req("shop.vexo", "/big.bin"));
        std::string head = c.read_all(1 << 16);
        ASSERT_FALSE(head.empty());
        // The relay keeps pushing until the unread bytes fill the browser's socket.
        int queued = 0;
        for (auto t0 = std::chrono::steady_clock::now(); queued < (32 << 10) && gwt::ms_since(t0) < 60000;) {
            ioctl(c.fd, FIONREAD, &queued);
            usleep(20000);
        }
        EXPECT_GE(queued, 32 << 10);
        int64_t t = p.halt();
        EXPECT_LT(t, 60000);  // far below the relay's 120-second idle limit
        EXPECT_EQ(p.rc, 0);
    }
    {
        Proxy p;
        std::vector<int> idle;
        for (int i = 0; i < 8; i++) idle.push_back(gwt::tcp_connect(p.port));
        wait_live([](int n) { return n >= 8; });
        EXPECT_EQ(proxy_live(), 8);
        net_clock_advance(-3600);  // their handshake limits now lie an hour away
        int64_t t = p.halt();
        net_clock_reset();
        EXPECT_LT(t, 60000);
        EXPECT_EQ(proxy_live(), 0);
        for (int fd : idle) close(fd);
    }
}

// The idle limit reads the program's one clock: a relay with traffic every minute stays,
// one idle for 120 s ends (the clock is advanced, not waited for).
TEST(Proxy, IdleRelayEndsAfter120SecondsWithoutTraffic) {
    FileOrigin o;
    ASSERT_TRUE(o.start(true));
    gwt::stub_set("shop.vexo", o.port, o.pin);
    Proxy p;
    Client c;
    ASSERT_TRUE(c.open(p.port, "shop.vexo", p.root));
    for (auto t0 = std::chrono::steady_clock::now(); gwt::ms_since(t0) < 60000;) {  // the relay is up once the verdict is in
        {
            std::lock_guard<std::mutex> lk(p.events.mu);
            if (!p.events.verdicts.empty()) break;
        }
        usleep(20000);
    }
    for (int minute = 0; minute < 3; minute++) {
        net_clock_advance(60);
        ASSERT_TRUE(c.send("ping\n"));
        EXPECT_EQ(gwt::ms_until_closed(c.fd, 1000), -1) << "closed after minute " << minute;
    }
    net_clock_advance(121);
    int64_t t = gwt::ms_until_closed(c.fd, 60000);
    net_clock_reset();
    EXPECT_GE(t, 0);
    wait_live_zero();
    EXPECT_EQ(proxy_live(), 0);
}
