// The whole gateway against real clients in a network namespace of its own: an openssl
// s_server origin on 100.64.0.10:443 (the namespace's loopback), names published in a
// real zone store over a real chain db, `gw_harness run`, then curl through the PAC door
// and through 8445, openssl s_client on 8443, and headless Chromium with the PAC and the
// root in a private NSS db. Skipped without root and iproute2.
#include <openssl/sha.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "tls/plane_fixture.h"
#include "tls/proxy_fixture.h"

namespace {

bool sh(const std::vector<std::string> &argv) { return vt::run_cmd(argv, 10).status == 0; }

struct Netns {
    std::string name = "vxgw-" + std::to_string(getpid());
    bool ok = false;
    Netns() {
        ok = sh({"ip", "netns", "add", name}) && sh({"ip", "-n", name, "link", "set", "lo", "up"}) &&
             sh({"ip", "-n", name, "addr", "add", "100.64.0.10/32", "dev", "lo"});
    }
    ~Netns() { sh({"ip", "netns", "del", name}); }
    // Runs a shell script inside the namespace; $1... are args.
    vt::RunResult run(const std::string &script, std::vector<std::string> args = {}, int timeout_s = 120) {
        std::vector<std::string> argv = {"ip", "netns", "exec", name, "sh", "-c", script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vt::run_cmd(argv, timeout_s);
    }
};

// A 2x2 red PNG.
const char *const PNG_HEX =
    "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a730000001049444154789c63f8cf"
    "c000440c100a001fee03fd8b5f14d40000000049454e44ae426082";

std::string sha256_hex(const std::string &s) {
    uint8_t d[32];
    SHA256((const uint8_t *)s.data(), s.size(), d);
    return vt::to_hex(d, 32);
}

std::string head_of(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s;
}

// The files of the current directory over HTTPS on 100.64.0.10:443, a thread a connection.
#define THREADED_ORIGIN                                                                           \
    "import functools, http.server, ssl\n"                                                        \
    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"                                             \
    "ctx.load_cert_chain(\"origin.pem\")\n"                                                       \
    "class Tls(http.server.ThreadingHTTPServer):\n"                                               \
    "    daemon_threads = True\n"                                                                 \
    "    def get_request(self):\n"                                                                \
    "        s, a = self.socket.accept()\n"                                                       \
    "        return ctx.wrap_socket(s, server_side=True, do_handshake_on_connect=False), a\n"      \
    "class Files(http.server.SimpleHTTPRequestHandler):\n"                                        \
    "    def setup(self):\n"                                                                      \
    "        self.request.settimeout(30)\n"                                                       \
    "        self.request.do_handshake()\n"                                                       \
    "        super().setup()\n"                                                                   \
    "    def log_message(self, *a):\n"                                                            \
    "        pass\n"                                                                              \
    "Tls((\"100.64.0.10\", 443), functools.partial(Files, directory=\".\")).serve_forever()\n"

struct World {
    Netns ns;
    vt::TempDir home;
    gwt::Plane plane;
    gwt::FileOrigin origin;  // its files and key; served by s_server inside the namespace
    std::string big;
    std::vector<uint8_t> other = std::vector<uint8_t>(32, 0x5C);
    vt::Child server, gw;
    bool threaded_origin = false;  // a Python origin serving each connection on its own thread
    std::string root() const { return home.path + "/.vexonet/vexonet-root-vexo.crt"; }

    bool up() {
        if (!ns.ok) return false;
        int64_t lease = net_now() + 30 * 86400;
        std::string pin = "3 1 1 " + vt::to_hex(origin.pin), bad = "3 1 1 " + vt::to_hex(other);
        for (const char *n : {"shop", "pics", "bad", "down", "nopin"}) plane.own(n, 0, lease);
        plane.publish("shop", {{"@", "A", "100.64.0.10"}, {"_443._tcp", "TLSA", pin.c_str()}});
        plane.publish("pics", {{"@", "A", "100.64.0.10"}, {"_443._tcp", "TLSA", pin.c_str()}});
        plane.publish("bad", {{"@", "A", "100.64.0.10"}, {"_443._tcp", "TLSA", bad.c_str()}});
        plane.publish("down", {{"@", "A", "100.64.0.11"}, {"_443._tcp", "TLSA", pin.c_str()}});
        plane.publish("nopin", {{"@", "A", "100.64.0.10"}});
        big = origin.put("big.bin", 50 << 20, 11);
        origin.put("slow.bin", 1 << 20, 5);
        // A page with 30 images from each of two names, and a script that counts them.
        auto png = vt::from_hex(PNG_HEX);
        std::string page = "<!doctype html><title>images</title><p id=r>waiting</p>\n";
        vt::run_cmd({"mkdir", "-p", origin.tmp.path + "/img"});
        for (int i = 0; i < 30; i++) {
            for (const char *h : {"shop", "pics"}) {
                std::string name = std::string(h) + std::to_string(i) + ".png";
                std::ofstream(origin.tmp.path + "/img/" + name, std::ios::binary)
                    .write((const char *)png.data(), (std::streamsize)png.size());
                page += "<img src=\"https://" + std::string(h) + ".vexo/img/" + name + "\">\n";
            }
        }
        page += "<script>addEventListener('load', () => { const i = [...document.images]; "
                "document.getElementById('r').textContent = 'loaded ' + "
                "i.filter(x => x.complete && x.naturalWidth > 0).length + ' of ' + i.length; });</script>\n";
        std::ofstream(origin.tmp.path + "/page.html") << page;
        std::ofstream(origin.tmp.path + "/index.html")
            << "<!doctype html><title>shop origin</title><h1>Shop served by its origin</h1>\n";
        if (!gwt::write_pem(origin.pem, origin.cert.get(), origin.key.get())) return false;
        // s_server answers one connection at a time; a browser that opens a spare connection
        // and leaves it idle would hold the next one's handshake past the dial's limit.
        std::string serve = threaded_origin
                                ? "cd \"$1\" && exec python3 -c '" THREADED_ORIGIN "'"
                                : "cd \"$1\" && exec openssl s_server -accept 100.64.0.10:443 -cert origin.pem "
                                  "-key origin.pem -WWW -naccept 1000 -quiet";
        if (!server.start({"ip", "netns", "exec", ns.name, "sh", "-c", serve, "sh", origin.tmp.path}))
            return false;
        if (!gw.start({"env", "HOME=" + home.path, "XDG_CONFIG_HOME=" + home.path + "/cfg", "ip", "netns",
                       "exec", ns.name, std::string(VEXONET_BINARY_DIR) + "/tests/gw_harness", "run",
                       plane.store_path, plane.chain_path}))
            return false;
        std::string line;
        if (!gw.read_line(&line, 120000) || line != "running") return false;
        // The origin is listening once s_client can finish a handshake with it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            if (ns.run("openssl s_client -connect 100.64.0.10:443 </dev/null >/dev/null 2>&1", {}, 30).status == 0)
                return true;
            usleep(100000);
        }
        return false;
    }
    // True once the listener on port holds no connection waiting to be accepted.
    bool accept_queue_empty(int port) {
        auto r = ns.run("ss -Hltn \"sport = :$1\"", {std::to_string(port)}, 30);
        std::istringstream in(r.out);
        std::string state;
        int queued = -1;
        in >> state >> queued;
        return r.status == 0 && queued == 0;
    }
};

}  // namespace

TEST(GatewayNetns, CurlAndOpensslAgainstTheWholeGateway) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!gwt::have_tool("curl") || !gwt::have_tool("ip")) GTEST_SKIP() << "curl or iproute2 not installed";
    World w;
    if (!w.ns.ok) GTEST_SKIP() << "cannot create a network namespace here";
    // Two stalled downloads at once below: an origin that serves one connection at a time
    // would hold the second dial until the stop.
    w.threaded_origin = true;
    ASSERT_TRUE(w.up()) << w.gw.err();
    std::string want = sha256_hex(w.big);

    // 50 MB through the PAC door and through 8445, once with the reader pausing 3 s.
    auto a = w.ns.run("curl -sS --max-time 100 -x http://127.0.0.1:8444 --cacert \"$1\" https://shop.vexo/big.bin "
                      "| sha256sum",
                      {w.root()});
    EXPECT_EQ(a.out.substr(0, 64), want) << a.err;
    auto b = w.ns.run("curl -sS --max-time 100 --resolve shop.vexo:8445:127.0.0.1 --cacert \"$1\" "
                      "https://shop.vexo:8445/big.bin | { dd bs=1M count=1 iflag=fullblock status=none; "
                      "sleep 3; cat; } | sha256sum",
                      {w.root()});
    EXPECT_EQ(b.out.substr(0, 64), want) << b.err;

    struct Case {
        const char *host, *via, *status, *needle;
    } cases[] = {
        {"bad.vexo", "pac", "HTTP/1.0 502 Origin key does not match its published pin", nullptr},
        {"bad.vexo", "8445", "HTTP/1.0 502 Origin key does not match its published pin", nullptr},
        {"down.vexo", "pac", "HTTP/1.0 504 Origin unreachable", "<title>504 Origin unreachable</title>"},
        {"nopin.vexo", "pac", "HTTP/1.0 404 No such name on the chain", "<dd>no usable TLSA</dd>"},
        {"nopin.vexo", "8445", "HTTP/1.0 404 No such name on the chain",
         "<title>404 No such name on the chain</title>"},
    };
    std::string real = vt::to_hex(w.origin.pin);
    for (auto &c : cases) {
        std::string body = w.home.path + "/body.html";
        std::string how = std::string(c.via) == "pac"
                              ? "-x http://127.0.0.1:8444 https://" + std::string(c.host) + "/"
                              : "--resolve " + std::string(c.host) + ":8445:127.0.0.1 https://" + c.host + ":8445/";
        auto r = w.ns.run("curl -sS --max-time 30 -D - -o \"$2\" --cacert \"$1\" " + how, {w.root(), body});
        EXPECT_EQ(r.status, 0) << c.host << " " << r.err;
        const std::string est = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (r.out.rfind(est, 0) == 0) r.out = r.out.substr(est.size());
        EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), c.status) << c.host << " via " << c.via;
        EXPECT_NE(r.out.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(r.out.find("Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"),
                  std::string::npos);
        std::string page = head_of(body);
        if (c.needle) {
            EXPECT_NE(page.find(c.needle), std::string::npos) << c.host;
        }
        if (std::string(c.host) == "bad.vexo") {
            EXPECT_NE(page.find("origin presented spki-sha256 " + real), std::string::npos);
            EXPECT_EQ(page.find("shop origin"), std::string::npos);
        }
    }

    // The root verifies the minted leaf on 8443; without SNI there is no handshake.
    auto s1 = w.ns.run("openssl s_client -connect 127.0.0.1:8443 -servername shop.vexo -CAfile \"$1\" "
                       "-verify_return_error -verify_hostname shop.vexo </dev/null",
                       {w.root()}, 30);
    EXPECT_EQ(s1.status, 0) << s1.out.substr(0, 400) << s1.err;
    EXPECT_NE(s1.out.find("Verify return code: 0 (ok)"), std::string::npos);
    auto s2 = w.ns.run("openssl s_client -connect 127.0.0.1:8443 -noservername -CAfile \"$1\" "
                       "-verify_return_error </dev/null",
                       {w.root()}, 30);
    EXPECT_NE(s2.status, 0);

    // A stalled relay behind a stalled splice, a stalled relay on 8445 and six idle
    // handshakes: the stop returns while every one of them still holds on. The readers take
    // 1 MiB, say so and then read nothing more until the test closes their standard input,
    // so nothing but the stop can end these connections before the gateway's idle limits.
    vt::Child load;
    ASSERT_TRUE(load.start({"ip", "netns", "exec", w.ns.name, "bash", "-c",
                            "exec 3<&0; stall() { echo \"relaying $(head -c 1048576 | wc -c)\"; read -r _ <&3; }; "
                            "curl -sS -x http://127.0.0.1:8444 --cacert \"$1\" https://shop.vexo/big.bin | stall & "
                            "curl -sS --resolve shop.vexo:8445:127.0.0.1 --cacert \"$1\" "
                            "https://shop.vexo:8445/big.bin | stall & "
                            "for i in 1 2 3 4 5 6; do (exec 4<>/dev/tcp/127.0.0.1/8445 && echo connected; read -r _ <&3) & "
                            "done; wait",
                            "bash", w.root()}));
    int relaying = 0, connected = 0;
    for (std::string l; relaying < 2 || connected < 6;) {
        ASSERT_TRUE(load.read_line(&l, 120000)) << relaying << " relaying, " << connected << " connected "
                                                << load.err();
        ASSERT_TRUE(l == "relaying 1048576" || l == "connected") << l;
        relaying += l == "relaying 1048576";
        connected += l == "connected";
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!w.accept_queue_empty(8445) && std::chrono::steady_clock::now() < until) usleep(50000);
    ASSERT_TRUE(w.accept_queue_empty(8445)) << "the idle handshakes were never accepted";
    // Far below the 120 s idle limit of a stalled relay.
    EXPECT_EQ(w.gw.terminate(SIGTERM, 60000), 0) << w.gw.err();
    close(load.in_fd);  // lets the readers go
    load.in_fd = -1;
    std::string out, line;
    while (w.gw.read_line(&line, 2000)) out += line + "\n";
    EXPECT_NE(out.find("minted 10\nrelayed 5\n"), std::string::npos) << out << w.gw.err();
    EXPECT_NE(out.find("refused 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recent shop.vexo 100.64.0.10 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recent nopin.vexo - 0\n"), std::string::npos) << out;
}

// Name rows that fail their check: the gateway cannot tell who owns a name, and its page and
// verdict say so (never "No such name on the chain"), for a registered name and an unknown
// one alike; once the rows are whole again the site is relayed.
TEST(GatewayNetns, ADamagedChainDbIsSaidNotTakenForNoOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!gwt::have_tool("curl") || !gwt::have_tool("ip")) GTEST_SKIP() << "curl or iproute2 not installed";
    World w;
    if (!w.ns.ok) GTEST_SKIP() << "cannot create a network namespace here";
    ASSERT_TRUE(w.up()) << w.gw.err();
    std::string body = w.home.path + "/body.html";
    auto get = [&](const std::string &host) {
        auto r = w.ns.run("curl -sS --max-time 30 -D - -o \"$2\" --cacert \"$1\" -x http://127.0.0.1:8444 https://" +
                              host + "/index.html",
                          {w.root(), body});
        const std::string est = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (r.out.rfind(est, 0) == 0) r.out = r.out.substr(est.size());
        return r.out.substr(0, r.out.find("\r\n"));
    };
    // A value changed in a name row without its check (before the gateway first reads the rows):
    // the projection is not believed.
    ASSERT_EQ(sqlite3_exec(w.plane.db, "UPDATE names SET lease_expiry = lease_expiry + 1 WHERE name='shop'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    for (const char *host : {"shop.vexo", "cafe.vexo"}) {
        EXPECT_EQ(get(host), "HTTP/1.0 503 Chain db damaged: this name cannot be checked") << host;
        const std::string page = head_of(body);
        EXPECT_NE(page.find("<title>503 Chain db damaged: this name cannot be checked</title>"), std::string::npos)
            << host;
        EXPECT_NE(page.find("<dt>DANE verdict</dt><dd>chain db damaged: the owner cannot be checked</dd>"),
                  std::string::npos)
            << host;
        EXPECT_NE(page.find("<dt>published TLSA (pinned key)</dt><dd>not read (the chain db cannot be checked)</dd>"),
                  std::string::npos)
            << host;
        EXPECT_EQ(page.find("No such name"), std::string::npos) << host;
        EXPECT_EQ(page.find("none published"), std::string::npos) << host;
        EXPECT_EQ(page.find("Shop served by its origin"), std::string::npos) << host;
    }

    // The rows carry their check again (as a rebuild leaves them): relayed as before.
    ASSERT_EQ(idx_db_proj_seal(w.plane.db), 1);
    EXPECT_EQ(get("shop.vexo").rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_NE(head_of(body).find("Shop served by its origin"), std::string::npos);
    EXPECT_EQ(get("cafe.vexo"), "HTTP/1.0 404 No such name on the chain");
}

TEST(GatewayNetns, ChromiumWithThePacAndTheRootInAnNssDb) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!gwt::have_tool("chromium") || !gwt::have_tool("certutil") || !gwt::have_tool("ip"))
        GTEST_SKIP() << "chromium, certutil or iproute2 not installed";
    World w;
    if (!w.ns.ok) GTEST_SKIP() << "cannot create a network namespace here";
    w.threaded_origin = true;
    ASSERT_TRUE(w.up()) << w.gw.err();
    vt::TempDir browser;
    std::string db = "sql:" + browser.path + "/.pki/nssdb";
    ASSERT_EQ(vt::run_cmd({"mkdir", "-p", browser.path + "/.pki/nssdb"}).status, 0);
    ASSERT_EQ(vt::run_cmd({"certutil", "-N", "-d", db, "--empty-password"}).status, 0);
    ASSERT_EQ(vt::run_cmd({"certutil", "-A", "-d", db, "-n", "vexonet root", "-t", "C,,", "-i", w.root()}).status, 0);
    std::string shots = std::string(VEXONET_BINARY_DIR) + "/tests/gateway-shots";
    vt::run_cmd({"mkdir", "-p", shots});
    auto chromium = [&](const std::string &url, const std::vector<std::string> &extra) {
        std::vector<std::string> argv = {"env", "HOME=" + browser.path, "ip", "netns", "exec", w.ns.name, "chromium",
                                         "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                         "--user-data-dir=" + browser.path + "/profile",
                                         "--proxy-pac-url=http://127.0.0.1:8444/proxy.pac", "--window-size=900,1000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return vt::run_cmd(argv, 90);
    };
    auto shop = chromium("https://shop.vexo/index.html", {"--dump-dom"});
    EXPECT_NE(shop.out.find("Shop served by its origin"), std::string::npos) << shop.out.substr(0, 300) << shop.err.substr(0, 600);
    auto nopin = chromium("https://nopin.vexo/", {"--dump-dom"});
    EXPECT_NE(nopin.out.find("<title>404 No such name on the chain</title>"), std::string::npos)
        << nopin.out.substr(0, 300) << nopin.err.substr(0, 600);
    struct Shot {
        const char *url, *file;
        bool dark;
    } shots_[] = {
        {"https://shop.vexo/index.html", "shop.png", false},
        {"https://nopin.vexo/", "nopin-404.png", false},
        {"https://nopin.vexo/", "nopin-404-dark.png", true},
        {"https://bad.vexo/", "bad-502.png", false},
    };
    for (auto &s : shots_) {
        std::vector<std::string> extra = {"--screenshot=" + shots + "/" + s.file};
        if (s.dark) extra.push_back("--force-dark-mode");
        chromium(s.url, extra);
        auto png = vt::read_file(shots + "/" + s.file);
        EXPECT_GT(png.size(), 1000u) << s.file;
    }
}

// A page with 30 images from each of two names through the PAC door: Chromium opens six
// connections per host and keeps idle ones, and every image still loads.
TEST(GatewayNetns, ChromiumLoadsSixtyImagesFromTwoNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!gwt::have_tool("chromium") || !gwt::have_tool("certutil") || !gwt::have_tool("ip"))
        GTEST_SKIP() << "chromium, certutil or iproute2 not installed";
    World w;
    if (!w.ns.ok) GTEST_SKIP() << "cannot create a network namespace here";
    w.threaded_origin = true;
    ASSERT_TRUE(w.up()) << w.gw.err();
    {
        vt::TempDir browser;
        std::string db = "sql:" + browser.path + "/.pki/nssdb";
        ASSERT_EQ(vt::run_cmd({"mkdir", "-p", browser.path + "/.pki/nssdb"}).status, 0);
        ASSERT_EQ(vt::run_cmd({"certutil", "-N", "-d", db, "--empty-password"}).status, 0);
        ASSERT_EQ(vt::run_cmd({"certutil", "-A", "-d", db, "-n", "vexonet root", "-t", "C,,", "-i", w.root()}).status, 0);
        auto r = vt::run_cmd({"env", "HOME=" + browser.path, "ip", "netns", "exec", w.ns.name, "chromium", "--headless",
                              "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + browser.path + "/profile",
                              "--proxy-pac-url=http://127.0.0.1:8444/proxy.pac", "--dump-dom",
                              "https://shop.vexo/page.html"},
                             120);
        EXPECT_NE(r.out.find("<p id=\"r\">loaded 60 of 60</p>"), std::string::npos)
            << r.out.substr(0, 200) << r.err.substr(0, 600);
    }
}

// Twelve downloads through the PAC door at once, each held open for seconds: all complete.
TEST(GatewayNetns, TwelveParallelConnectsThroughTheDoor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!gwt::have_tool("curl") || !gwt::have_tool("ip")) GTEST_SKIP() << "curl or iproute2 not installed";
    World w;
    if (!w.ns.ok) GTEST_SKIP() << "cannot create a network namespace here";
    w.threaded_origin = true;
    ASSERT_TRUE(w.up()) << w.gw.err();
    auto r = w.ns.run("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do "
                      "(h=shop; [ $((i % 2)) = 0 ] && h=pics; "
                      "curl -sS --max-time 60 --limit-rate 256k -x http://127.0.0.1:8444 --cacert \"$1\" "
                      "-o /dev/null -w \"%{http_code} %{size_download}\\n\" https://$h.vexo/slow.bin) & done; wait",
                      {w.root()}, 120);
    std::istringstream in(r.out);
    std::string line;
    int ok = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line, "200 1048576");
        ok += line == "200 1048576";
    }
    EXPECT_EQ(ok, 12) << r.out << r.err;
}
