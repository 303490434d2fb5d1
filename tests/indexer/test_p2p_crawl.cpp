// The crawler against scripted peers on loopback: handshakes, agents and services, address
// harvesting, self-connections, failures, the crawl status and the stop word.
#include <chrono>
#include <cstring>
#include <thread>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/crawl.h"
#include "indexer/p2p_wire.h"
#include "indexer/snapshot.h"

namespace {

using namespace std::chrono_literals;

// Searching backwards from position 0 can only match at the very start, so this is a plain prefix
// test.
bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// Asks for port 0, so the system picks a free one; the port is read from the reply after the ten
// characters of "listening ". Returns ip:port, the form the crawl list takes.
std::string listen_on(vt::PyPeer &py, const std::string &id, const std::string &ip) {
    std::string r = py.cmd(id + " listen " + ip + " 0");
    EXPECT_TRUE(starts(r, "listening ")) << r;
    return ip + ":" + r.substr(10);
}

// Runs one whole pass on its own thread while this one plays the peers in turn: an overlay node, a
// plain node, the crawler itself, and an address where nobody answers. After the join the same
// outcome is checked in four places: the return value, the log, the status and the peer table.
TEST(P2pCrawl, PassOverScriptedPeers) {
    vt::TempDir dir;
    std::string db = dir.path + "/regtest.db";
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    std::string a = listen_on(py, "LA", "127.0.0.70");
    std::string b = listen_on(py, "LB", "127.0.0.71");
    std::string c = listen_on(py, "LC", "127.0.0.72");
    int dead = vt::free_port();  // nobody listens here
    std::string d = "127.0.0.73:" + std::to_string(dead);
    // Five entries but four distinct addresses, as the first is listed twice; that is why four
    // dials are expected below.
    std::string list = a + "," + b + "," + a + "," + c + "," + d;

    crawl_status before;
    // The pass counter outlives a single crawl, so later checks compare with this reading instead
    // of a fixed number.
    idx_crawl_status(&before);
    vt::StderrCapture cap;
    int result = -9;
    std::thread t([&] { result = idx_crawl("regtest", db.c_str(), list.c_str(), 64, nullptr); });

    // An overlay peer that answers getaddr.
    ASSERT_TRUE(starts(py.cmd("a accept LA 5"), "accepted"));
    std::string v = py.cmd("a expect version 3");
    EXPECT_NE(v.find("height=0 services=0"), std::string::npos) << v;
    EXPECT_EQ(py.cmd("a version /vexonet-peer:1/ 10 - 7 1024"), "sent");
    EXPECT_EQ(py.cmd("a send verack -"), "sent");
    EXPECT_TRUE(starts(py.cmd("a expect verack 3"), "got verack"));
    EXPECT_TRUE(starts(py.cmd("a expect getaddr 3"), "got getaddr"));
    EXPECT_EQ(py.cmd("a addrs 198.51.100.9:18444,10.1.2.3:8333,1.2.3.4:0,203.0.113.40:1"), "sent");
    EXPECT_EQ(py.cmd("a silent 30", 60000), "closed");
    // A plain peer that never answers getaddr.
    ASSERT_TRUE(starts(py.cmd("b accept LB 5"), "accepted"));
    EXPECT_TRUE(starts(py.cmd("b expect version 3"), "got version"));
    EXPECT_EQ(py.cmd("b version /plain:1/ 3 - 8 1"), "sent");
    EXPECT_EQ(py.cmd("b send verack -"), "sent");
    EXPECT_TRUE(starts(py.cmd("b expect getaddr 3"), "got getaddr"));
    // A peer that echoes our own nonce: that is ourselves.
    ASSERT_TRUE(starts(py.cmd("c accept LC 5"), "accepted"));
    EXPECT_TRUE(starts(py.cmd("c expect version 3"), "got version"));
    // The agent carries the overlay prefix on purpose: if the echoed nonce went unnoticed, this
    // peer would be counted as a second overlay node and the totals below would be off.
    EXPECT_EQ(py.cmd("c version /vexonet-x:1/ 0 - echo 0"), "sent");
    EXPECT_EQ(py.cmd("c send verack -"), "sent");
    EXPECT_EQ(py.cmd("c silent 30", 60000), "closed");
    // The result and the log are complete only once the thread has ended, so nothing is read
    // before this.
    t.join();
    EXPECT_EQ(py.cmd("z accept LA 0.2"), "timeout");  // the repeated entry was dialed once
    // The return value matches the overlay nodes that answered, not the two peers that were up.
    EXPECT_EQ(result, 1);

    std::string log = cap.text();
    EXPECT_NE(log.find("  " + a.substr(0, 11)), std::string::npos);
    // 0x400 is the 1024 sent in the peer's version message.
    EXPECT_NE(log.find(" up  agent /vexonet-peer:1/  services 0x400  [/vexonet-]\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" up  agent /plain:1/  services 0x1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.72:" + c.substr(11) + " up"), std::string::npos);
    EXPECT_NE(log.find("  " + d + " down"), std::string::npos) << log;
    EXPECT_NE(log.find("crawl: 4 dialed, 2 up, 1 /vexonet- this pass (1 known total)\n"), std::string::npos) << log;

    crawl_status st;
    idx_crawl_status(&st);
    EXPECT_EQ(st.running, 0);
    EXPECT_EQ(st.dials_planned, 4);
    EXPECT_EQ(st.dials_started, 4);
    EXPECT_EQ(st.answered, 2);
    EXPECT_EQ(st.overlay_answered, 1);
    EXPECT_EQ(st.overlay_known, 1);
    EXPECT_EQ(st.passes, before.passes + 1);
    EXPECT_GT(st.last_pass_end, 0);

    sqlite3 *h = idx_db_open(db.c_str());
    idx_peer_row rows[16];
    int n = idx_db_peers_rows(h, rows, 16);
    std::string all;
    // The space after each address marks its end, so that a search for port 1 cannot match a
    // longer port that begins with 1.
    for (int i = 0; i < n; i++) all += std::string(rows[i].addr) + " ";
    EXPECT_NE(all.find("198.51.100.9:18444 "), std::string::npos) << all;
    EXPECT_NE(all.find("203.0.113.40:1 "), std::string::npos) << all;
    EXPECT_EQ(all.find("10.1.2.3"), std::string::npos) << all;
    EXPECT_EQ(all.find("1.2.3.4:0"), std::string::npos) << all;
    char known[4][IDX_PEER_ADDR];
    EXPECT_EQ(idx_db_peers_agent(h, "/vexonet-", known, 4), 1);
    EXPECT_EQ(std::string(known[0]), a);
    idx_db_close(h);
}

// The peer accepts and then says nothing, which holds the pass in the middle of a dial while the
// status is read and the stop word is set.
TEST(P2pCrawl, StopWordEndsPassAndPublishes) {
    vt::TempDir dir;
    std::string db = dir.path + "/regtest.db";
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    std::string a = listen_on(py, "L", "127.0.0.74");
    crawl_status before;
    idx_crawl_status(&before);
    std::atomic<int> stop{0};
    std::atomic<int> done{0};
    vt::StderrCapture cap;
    std::thread t([&] {
        idx_crawl("regtest", db.c_str(), a.c_str(), 8, &stop);
        done.store(1);
    });
    // Waiting for the connection proves that the dial is under way; without it the status could be
    // read before the crawl had begun.
    ASSERT_TRUE(starts(py.cmd("x accept L 5"), "accepted"));
    crawl_status st;
    idx_crawl_status(&st);
    EXPECT_EQ(st.running, 1);
    EXPECT_EQ(std::string(st.last_probe), a);
    stop.store(1);
    t.join();
    idx_crawl_status(&st);
    EXPECT_EQ(st.running, 0);
    // A pass cut short still counts as a pass and clears the running flag.
    EXPECT_EQ(st.passes, before.passes + 1);
    // An unknown coin and a database that cannot be opened, here for want of its folder, both give
    // -1, which sets them apart from a pass that found no overlay node.
    EXPECT_EQ(idx_crawl("nocoin", db.c_str(), nullptr, 8, nullptr), -1);
    EXPECT_EQ(idx_crawl("regtest", (dir.path + "/no/such/dir/x.db").c_str(), nullptr, 8, nullptr), -1);
}

}  // namespace
