// Gateway control on the fixed ports 8443, 8444 and 8445 (these tests share one CTest
// resource lock and, as root, run in a network namespace of their own): start, status,
// events and stop; one listener taken by someone else.
#include "indexer/p2p_wire.h"
#include "tls/plane_fixture.h"
#include "tls/proxy_fixture.h"
#include "tls/pacd.h"
#include "tls/webproxy.h"

namespace {

// A private $HOME (the data directory) and settings folder for one test.
struct Home {
    vt::TempDir t;
    // The variables hold for the whole process, so a Home has to exist before webproxy_start is
    // called.
    Home() {
        setenv("HOME", t.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (t.path + "/cfg").c_str(), 1);
    }
    std::string root() const { return t.path + "/.vexonet/vexonet-root-vexo.crt"; }
};

// Returns the whole reply, header included, or "" when nothing listens.
std::string pac_get() {
    int fd = gwt::tcp_connect(WEBPROXY_PAC_PORT);
    if (fd < 0) return "";
    const char req[] = "GET /proxy.pac HTTP/1.1\r\n\r\n";
    send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    // The five-second receive limit ends the loop below even if the server keeps the connection
    // open after its reply.
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char b[1024];
    ssize_t n;
    while ((n = recv(fd, b, sizeof b, 0)) > 0) out.append(b, (size_t)n);
    close(fd);
    return out;
}

// Gives null when the file cannot be opened or holds no certificate; otherwise the caller must
// free the result.
X509 *load_root(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

}  // namespace

TEST(Gateway, StartsThreeListenersReportsEventsAndStops) {
    vt::OwnNetwork net;  // the fixed ports, clear of any other test run
    Home home;
    gwt::Plane plane;
    ASSERT_EQ(webproxy_start(plane.store_path.c_str(), plane.chain_path.c_str()), 1);
    EXPECT_EQ(webproxy_start(plane.store_path.c_str(), plane.chain_path.c_str()), 1);  // already running
    gateway_status st;
    webproxy_status(&st);
    EXPECT_EQ(st.running, 1);
    EXPECT_EQ(st.port, 8443);
    EXPECT_EQ(st.ca_ready, 1);
    // The counters belong to the process and may already be above zero from other tests, so the
    // checks below compare against these starting values.
    uint64_t minted0 = st.minted, refused0 = st.refused;

    EXPECT_NE(pac_get().find(std::string(PAC_BODY, PAC_BODY_LEN)), std::string::npos);
    X509 *root = load_root(home.root());
    ASSERT_NE(root, nullptr);
    // Both ports must behave alike. The name is unpublished, so each pass gets a leaf that
    // verifies against the root and then the 404 page: one mint and one refusal per port, hence
    // the + 2 below.
    for (int port : {8443, 8445}) {
        gwt::Client c;
        ASSERT_TRUE(c.open(port, "cafe.vexo", root)) << port;
        EXPECT_EQ(c.verify, X509_V_OK);
        c.send("GET / HTTP/1.0\r\n\r\n");
        std::string r = c.read_all();
        EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.0 404 No such name on the chain");
        // The sync hook reads the chain db (node 100) and the peers' records (network 140).
        EXPECT_NE(r.find("this node <b>100</b> \xC2\xB7 network <b>140</b>"), std::string::npos);
        EXPECT_NE(r.find("<dd>no owner</dd>"), std::string::npos);
    }
    X509_free(root);
    // A connection may still be winding down on the server's side after the client has read
    // everything. Polling every 20 ms until none is live, for at most a minute, keeps the counters
    // from being read too early.
    for (auto t0 = std::chrono::steady_clock::now(); proxy_live() > 0 && gwt::ms_since(t0) < 60000;) usleep(20000);
    webproxy_status(&st);
    EXPECT_EQ(st.minted, minted0 + 2);
    EXPECT_EQ(st.refused, refused0 + 2);
    ASSERT_GE(st.count, 2);
    // Entry 0 is the newest. Verdict 0 marks a refusal, and the origin is empty since none was
    // ever dialled.
    EXPECT_STREQ(st.recent[0].host, "cafe.vexo");
    EXPECT_EQ(st.recent[0].verdict, 0);
    EXPECT_EQ(st.recent[0].origin[0], 0);

    webproxy_stop();
    webproxy_stop();  // nothing when stopped
    webproxy_status(&st);
    EXPECT_EQ(st.running, 0);
    EXPECT_GE(st.minted, minted0 + 2);  // counters outlive a stop
    EXPECT_LT(gwt::tcp_connect(8443), 0);
    EXPECT_LT(gwt::tcp_connect(8444), 0);
    EXPECT_LT(gwt::tcp_connect(8445), 0);

    // A second start in the same process works again.
    ASSERT_EQ(webproxy_start(plane.store_path.c_str(), plane.chain_path.c_str()), 1);
    EXPECT_FALSE(pac_get().empty());
    webproxy_stop();
}

TEST(Gateway, TakenPorts) {
    vt::OwnNetwork net;
    Home home;
    gwt::Plane plane;
    {
        // The test itself holds 8445. The start still succeeds and the PAC file is served, so this
        // listener is optional; its loss is only reported on stderr.
        int pf = proxy_listen("127.0.0.1", 8445);
        ASSERT_GE(pf, 0);
        // The capture must begin before the start, whose message it is meant to catch.
        vt::StderrCapture cap;
        ASSERT_EQ(webproxy_start(plane.store_path.c_str(), plane.chain_path.c_str()), 1);
        EXPECT_NE(pac_get().find("FindProxyForURL"), std::string::npos);
        webproxy_stop();
        close(pf);
        EXPECT_NE(cap.text().find("webproxy: 127.0.0.1:8445 unavailable \xE2\x80\x94 the nftables redirect"),
                  std::string::npos);
    }
    {
        // With 8443 taken the start fails as a whole: the gateway is not running and 8444 is not
        // left listening.
        int p = proxy_listen("127.0.0.1", 8443);
        ASSERT_GE(p, 0);
        vt::StderrCapture cap;
        EXPECT_EQ(webproxy_start(plane.store_path.c_str(), plane.chain_path.c_str()), 0);
        gateway_status st;
        webproxy_status(&st);
        EXPECT_EQ(st.running, 0);
        EXPECT_LT(gwt::tcp_connect(8444), 0);
        close(p);
        EXPECT_NE(cap.text().find("webproxy: cannot bind 127.0.0.1:8443 (already serving?)"), std::string::npos);
    }
    {
        vt::StderrCapture cap;
        // The directories in this path do not exist, so the store can be neither opened nor
        // created.
        EXPECT_EQ(webproxy_start((plane.dir.path + "/no/such/dns.db").c_str(), plane.chain_path.c_str()), 0);
        EXPECT_NE(cap.text().find("webproxy: cannot open resolver"), std::string::npos);
    }
}

TEST(GatewayEvents, RecentHostsKeepThe32Newest) {
    gateway_status st;
    webproxy_status(&st);
    uint64_t m0 = st.minted, r0 = st.relayed, f0 = st.refused;
    // 33 names go into a list of 32: h0 drops out, h32 comes first and h1 last. The minted counter
    // still rises by all 33, and a verdict of -1 means none has arrived yet.
    for (int i = 0; i < 33; i++) ev_minted(nullptr, ("h" + std::to_string(i) + ".vexo").c_str());
    webproxy_status(&st);
    EXPECT_EQ(st.count, 32);
    EXPECT_EQ(st.minted, m0 + 33);
    EXPECT_STREQ(st.recent[0].host, "h32.vexo");
    EXPECT_STREQ(st.recent[31].host, "h1.vexo");
    EXPECT_EQ(st.recent[0].verdict, -1);

    ev_minted(nullptr, "twice.vexo");
    ev_minted(nullptr, "other.vexo");
    ev_minted(nullptr, "twice.vexo");
    // The list now reads twice, other, twice. The verdict goes to the newest match at index 0, and
    // the older entry at index 2 keeps -1 and an empty origin. Verdict 1 raises relayed; the 0 for
    // the unlisted name below raises refused.
    ev_verdict(nullptr, "twice.vexo", 1, "203.0.113.10");
    ev_verdict(nullptr, "nobody.vexo", 0, nullptr);  // only the counters change
    webproxy_status(&st);
    EXPECT_STREQ(st.recent[0].host, "twice.vexo");
    EXPECT_EQ(st.recent[0].verdict, 1);
    EXPECT_STREQ(st.recent[0].origin, "203.0.113.10");
    EXPECT_EQ(st.recent[2].verdict, -1);
    EXPECT_STREQ(st.recent[2].origin, "");
    EXPECT_EQ(st.relayed, r0 + 1);
    EXPECT_EQ(st.refused, f0 + 1);

    // A name of 100 characters is cut to 63 and stays terminated.
    std::string longhost(100, 'a');
    ev_minted(nullptr, longhost.c_str());
    webproxy_status(&st);
    EXPECT_EQ(strlen(st.recent[0].host), 63u);
}
