// The TLS proxy on a port-0 listener with a stub resolve function and s_server origins on
// loopback: relaying, the error pages and their verdicts, the handshake rules, the
// live-connection slots, no resumption across names, the early origin dial, the leaf cache,
// bounded handshakes and prompt stops.
#include <sys/ioctl.h>

#include "tls/proxy_fixture.h"

#include <fstream>

#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "tls/errpage.h"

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

// Bounds of the live connections, set low here: the cap restored on the way out.
struct LiveCap {
    explicit LiveCap(int n) { proxy_set_max_live(n); }
    ~LiveCap() { proxy_set_max_live(0); }
};

// With every slot held by a connection still in its handshake, a new one waits and is
// served once a slot comes free; when none does in time it is closed.
TEST(Proxy, NewConnectionWaitsForASlot) {
    wait_live_zero();
    LiveCap cap(2);
    Proxy p;
    int a = gwt::tcp_connect(p.port), b = gwt::tcp_connect(p.port);
    for (int i = 0; i < 250 && proxy_live() < 2; i++) usleep(20000);
    ASSERT_EQ(proxy_live(), 2);
    bool ok = false;
    std::string reply;
    std::thread third([&] {
        Client c;
        ok = c.open(p.port, "nothing.vexo", p.root);
        if (ok && c.send(get_req("nothing.vexo", "/"))) reply = c.read_all();
    });
    for (int i = 0; i < 250 && proxy_live() < 3; i++) usleep(20000);
    EXPECT_EQ(proxy_live(), 3);
    close(a);
    third.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(status_line(reply), "HTTP/1.0 404 No such name on the chain");
    // Nothing comes free: the waiting connection is closed unanswered.
    int c = gwt::tcp_connect(p.port), d = gwt::tcp_connect(p.port);
    EXPECT_GE(gwt::ms_until_closed(d, 60000), 0);
    close(b);
    close(c);
    close(d);
}

// An idle relay gives way to a waiting connection long before its 120 seconds: the one
// idle the longest ends, the other stays. The order is made, not left to the threads: b's
// relay starts only after a's last byte reached its origin, and the clock moves on between.
TEST(Proxy, IdleRelayGivesWayToAWaitingConnection) {
    wait_live_zero();
    FileOrigin oa, ob;
    ASSERT_TRUE(oa.start(true));
    ASSERT_TRUE(ob.start(true));
    gwt::stub_set("a.vexo", oa.port, oa.pin);
    gwt::stub_set("b.vexo", ob.port, ob.pin);
    LiveCap cap(2);
    Proxy p;
    struct ClockBack {
        ~ClockBack() { net_clock_reset(); }
    } clock_back;
    std::string line;
    Client ca, cb;
    ASSERT_TRUE(ca.open(p.port, "a.vexo", p.root));
    ASSERT_TRUE(ca.send("first\n"));
    ASSERT_TRUE(oa.child.read_line(&line, 60000));
    ASSERT_EQ(line, "first");
    net_clock_advance(10);
    ASSERT_TRUE(cb.open(p.port, "b.vexo", p.root));
    ASSERT_TRUE(cb.send("second\n"));
    ASSERT_TRUE(ob.child.read_line(&line, 60000));
    ASSERT_EQ(line, "second");
    // Both idle past the point where they may give way, a for longer.
    net_clock_advance(10);
    Client c;
    ASSERT_TRUE(c.open(p.port, "nothing.vexo", p.root));
    c.send(get_req("nothing.vexo", "/"));
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.0 404 No such name on the chain");
    EXPECT_GE(gwt::ms_until_closed(ca.fd, 60000), 0) << "the relay idle the longest gave way";
    // The other still relays.
    ASSERT_TRUE(cb.send("third\n"));
    ASSERT_TRUE(ob.child.read_line(&line, 60000));
    EXPECT_EQ(line, "third");
}

// A session resumed under another server name would carry the first name: no session is
// resumed, and the second name gets its own answer, never the first origin's bytes.
TEST(Proxy, ResumedSessionUnderAnotherNameNeverReachesTheFirstOrigin) {
    FileOrigin o;
    std::ofstream(o.tmp.path + "/index.html") << "first origin's page\n";
    ASSERT_TRUE(o.start());
    gwt::stub_set("shop.vexo", o.port, o.pin);
    Proxy p;
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, version);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
        auto fetch = [&](const char *sni, SSL_SESSION *offer, SSL_SESSION **got, int *reused) {
            int fd = gwt::tcp_connect(p.port);
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_set_tlsext_host_name(ssl, sni);
            if (offer) SSL_set_session(ssl, offer);
            std::string out;
            if (SSL_connect(ssl) == 1) {
                std::string req = get_req(sni, "/index.html");
                SSL_write(ssl, req.data(), (int)req.size());
                char b[4096];
                int n;
                while ((n = SSL_read(ssl, b, sizeof b)) > 0) out.append(b, (size_t)n);
                *reused = SSL_session_reused(ssl);
                if (got) *got = SSL_get1_session(ssl);
            }
            SSL_free(ssl);
            close(fd);
            return out;
        };
        SSL_SESSION *sess = nullptr;
        int reused = -1;
        std::string first = fetch("shop.vexo", nullptr, &sess, &reused);
        EXPECT_NE(first.find("first origin's page"), std::string::npos) << version;
        ASSERT_NE(sess, nullptr);
        std::string second = fetch("other.vexo", sess, nullptr, &reused);
        EXPECT_EQ(reused, 0) << version;
        EXPECT_EQ(status_line(second), "HTTP/1.0 404 No such name on the chain") << version;
        EXPECT_EQ(second.find("first origin's page"), std::string::npos) << version;
        SSL_SESSION_free(sess);
        SSL_CTX_free(ctx);
    }
}

// The origin's dial starts as soon as the hello names the host: a client that sends its
// hello and nothing more already has the origin dialled.
TEST(Proxy, OriginIsDialledWhileTheBrowserHandshakeRuns) {
    int lfd = proxy_listen("127.0.0.1", 0);
    int oport = gwt::bound_port(lfd);
    gwt::stub_set("early.vexo", oport, std::vector<uint8_t>(32, 7));
    Proxy p;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *rb = BIO_new(BIO_s_mem()), *wb = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rb, wb);
    SSL_set_tlsext_host_name(ssl, "early.vexo");
    SSL_connect(ssl);  // writes the hello and waits for an answer it never gets
    char *hello = nullptr;
    long n = BIO_get_mem_data(wb, &hello);
    ASSERT_GT(n, 0);
    int fd = gwt::tcp_connect(p.port);
    ASSERT_EQ(send(fd, hello, (size_t)n, MSG_NOSIGNAL), n);
    pollfd pf = {lfd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 20000), 1) << "no dial while the handshake was unfinished";
    int ofd = accept(lfd, nullptr, nullptr);
    EXPECT_GE(ofd, 0);
    close(fd);
    if (ofd >= 0) close(ofd);
    close(lfd);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// A host's leaf is minted once and served again (it lives two days) until it is a day
// old; another host gets its own.
TEST(Proxy, LeavesAreKeptPerHostForADay) {
    Proxy p;
    auto serial = [&](const char *host) {
        Client c;
        if (!c.open(p.port, host, p.root)) return std::string("no handshake");
        X509 *leaf = SSL_get0_peer_certificate(c.ssl);
        BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
        char *h = BN_bn2hex(bn);
        std::string out = h;
        OPENSSL_free(h);
        BN_free(bn);
        return out;
    };
    std::string a1 = serial("shop.vexo"), a2 = serial("shop.vexo"), b1 = serial("blog.shop.vexo");
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b1);
    net_clock_advance(86400);
    std::string a3 = serial("shop.vexo");
    net_clock_reset();
    EXPECT_NE(a3, a1);
    EXPECT_NE(a3, "no handshake");
    std::lock_guard<std::mutex> lk(p.events.mu);
    EXPECT_EQ(p.events.minted.size(), 4u) << "every served leaf is reported";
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

// A browser that stops reading (a paused video) until its socket is full, the relay held
// back with most of the body still to come, then reads on: it gets every byte.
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
    ASSERT_FALSE(head.empty());
    // The relay pushes while there is room: the socket is full once the unread bytes are
    // well above a few records and stop growing across ten looks.
    int queued = 0, last = -1, still = 0;
    for (auto t0 = std::chrono::steady_clock::now(); still < 10 && gwt::ms_since(t0) < 60000;) {
        ioctl(c.fd, FIONREAD, &queued);
        still = queued >= (32 << 10) && queued == last ? still + 1 : 0;
        last = queued;
        usleep(20000);
    }
    ASSERT_EQ(still, 10) << "the unread bytes never stopped growing (" << queued << ")";
    EXPECT_LT(head.size() + (size_t)queued, data.size() / 2) << "the relay did not hold back";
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
