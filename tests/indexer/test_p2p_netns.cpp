// Where routable-address rules matter: two network namespaces joined by a veth pair, with
// documentation addresses (192.0.2.0/24). The node runs on a thread that entered one
// namespace; scripted peers run in the other. Skipped when namespaces cannot be made.
#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"

namespace {

using namespace std::chrono_literals;

bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

bool sh(const std::vector<std::string> &argv) { return vt::run_cmd(argv, 10).status == 0; }

struct Netns {
    std::string node, peers, va, vb;
    bool ok = false;
    Netns() {
        std::string id = std::to_string(getpid());
        node = "vxn-node-" + id;
        peers = "vxn-peer-" + id;
        va = "vxa" + id;
        vb = "vxb" + id;
        ok = sh({"ip", "netns", "add", node}) && sh({"ip", "netns", "add", peers}) &&
             sh({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}) &&
             sh({"ip", "link", "set", va, "netns", node}) &&
             sh({"ip", "link", "set", vb, "netns", peers}) &&
             sh({"ip", "-n", node, "addr", "add", "192.0.2.1/24", "dev", va}) &&
             sh({"ip", "-n", peers, "addr", "add", "192.0.2.2/24", "dev", vb}) &&
             sh({"ip", "-n", peers, "addr", "add", "192.0.2.3/24", "dev", vb}) &&
             sh({"ip", "-n", peers, "addr", "add", "192.0.2.4/24", "dev", vb}) &&
             sh({"ip", "-n", peers, "addr", "add", "192.0.2.5/24", "dev", vb}) &&
             sh({"ip", "-n", node, "link", "set", va, "up"}) &&
             sh({"ip", "-n", node, "link", "set", "lo", "up"}) &&
             sh({"ip", "-n", peers, "link", "set", vb, "up"}) &&
             sh({"ip", "-n", peers, "link", "set", "lo", "up"});
    }
    ~Netns() {
        sh({"ip", "netns", "del", node});
        sh({"ip", "netns", "del", peers});
    }
};

// A peer's claim of our address is taken only when a second peer agrees; even then it never
// deletes peer rows nor releases a configured slot (only our own nonce coming back does).
// Also: routable addresses are harvested, and one host holds at most three connections.
TEST(P2pNetns, OwnAddressNeedsTwoPeersAndHostCap) {
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here (needs root and iproute2)";
    vt::PyPeer py;
    ASSERT_TRUE(py.start(ns.peers));
    for (const char *l : {"L2 listen 192.0.2.2 18444", "L3 listen 192.0.2.3 18444", "L4 listen 192.0.2.4 18444"})
        ASSERT_EQ(py.cmd(l), "listening 18444");

    vt::TempDir dir;
    std::string db = dir.path + "/regtest.db";
    {
        sqlite3 *h = idx_db_open(db.c_str());
        idx_db_peer_seen(h, "192.0.2.4:18444", 1, "/py:1/", 100);
        idx_db_close(h);
    }
    vt::StderrCapture cap;
    std::atomic<int> stop{0};
    int result = -9;
    std::string nspath = "/var/run/netns/" + ns.node;
    std::thread th([&] {
        int fd = open(nspath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
        close(fd);
        result = idx_serve("regtest", db.c_str(), 18555, "192.0.2.2:18444,192.0.2.3:18444,192.0.2.4:18444",
                           &stop, nullptr);
    });
    struct Stop {
        std::atomic<int> &s;
        std::thread &t;
        ~Stop() {
            s.store(1);
            if (t.joinable()) t.join();
            net_clock_reset();
        }
    } stopper{stop, th};
    conn_record recs[64];
    auto until = std::chrono::steady_clock::now() + 3s;
    while (idx_serve_conns(recs, 64) < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);  // the loop is running
    net_clock_advance(5);  // the first dialing pass is due

    // 192.0.2.2 claims we are 192.0.2.4 (a real peer): one claim is not enough.
    ASSERT_TRUE(starts(py.cmd("a accept L2 5"), "accepted"));
    ASSERT_TRUE(starts(py.cmd("a expect version 3"), "got version"));
    EXPECT_EQ(py.cmd("a version /py:1/ 7 192.0.2.4 11 1"), "sent");
    EXPECT_EQ(py.cmd("a send verack -"), "sent");
    ASSERT_TRUE(starts(py.cmd("a expect verack 3"), "got verack"));
    EXPECT_EQ(py.cmd("a addrs 198.51.100.9:18444,192.0.2.77:1,10.0.0.1:5"), "sent");
    // 192.0.2.3 agrees: now the address is ours.
    ASSERT_TRUE(starts(py.cmd("b accept L3 5"), "accepted"));
    ASSERT_TRUE(starts(py.cmd("b expect version 3"), "got version"));
    EXPECT_EQ(py.cmd("b version /py:1/ 7 192.0.2.4 12 1"), "sent");
    EXPECT_EQ(py.cmd("b send verack -"), "sent");
    ASSERT_TRUE(starts(py.cmd("b expect verack 3"), "got verack"));
    // The configured slot for 192.0.2.4 is still dialed (its nonce is not ours) and hears
    // our address announced.
    ASSERT_TRUE(starts(py.cmd("c accept L4 5"), "accepted"));
    ASSERT_TRUE(starts(py.cmd("c expect version 3"), "got version"));
    EXPECT_EQ(py.cmd("c version /py:1/ 7 - 13 1"), "sent");
    EXPECT_EQ(py.cmd("c send verack -"), "sent");
    EXPECT_EQ(py.cmd("c expect addr 5"), "got addr n=1 192.0.2.4:18555/0");

    std::string log = cap.text();
    EXPECT_NE(log.find("serve: own address 192.0.2.4:18555 (seen by 192.0.2.2 and 192.0.2.3)"), std::string::npos) << log;
    EXPECT_NE(log.find("serve: dialed 192.0.2.4:18444 (agent /py:1/)"), std::string::npos) << log;
    EXPECT_EQ(log.find("self-connect"), std::string::npos);
    char ip[16];
    self_ip_get(ip);
    EXPECT_STREQ(ip, "192.0.2.4");

    // Three inbound connections from one host; the fourth is refused.
    for (int i = 0; i < 4; i++) {
        std::string id = "in" + std::to_string(i);
        ASSERT_EQ(py.cmd(id + " connect 192.0.2.1 18555 192.0.2.5"), "connected");
        if (i < 3) {
            EXPECT_EQ(py.cmd(id + " version /py:1/ 0 - " + std::to_string(20 + i) + " 1"), "sent");
            EXPECT_TRUE(starts(py.cmd(id + " expect verack 3"), "got verack")) << i;
        }
    }
    EXPECT_EQ(py.cmd("in3 silent 30", 60000), "closed");
    EXPECT_TRUE(cap.text().find("serve: 192.0.2.5:") != std::string::npos &&
                cap.text().find("refused — host already connected (3/host cap)") != std::string::npos)
        << cap.text();

    stop.store(1);
    th.join();
    EXPECT_EQ(result, 0);
    sqlite3 *h = idx_db_open(db.c_str());
    idx_peer_row rows[16];
    int n = idx_db_peers_rows(h, rows, 16);
    idx_db_close(h);
    std::string all;
    for (int i = 0; i < n; i++) all += std::string(rows[i].addr) + " ";
    EXPECT_NE(all.find("192.0.2.4:18444 "), std::string::npos) << all;  // rows kept
    EXPECT_NE(all.find("198.51.100.9:18444 "), std::string::npos) << all;
    EXPECT_NE(all.find("192.0.2.77:1 "), std::string::npos) << all;
    EXPECT_EQ(all.find("10.0.0.1"), std::string::npos) << all;
    self_ip_set("");
}

}  // namespace
