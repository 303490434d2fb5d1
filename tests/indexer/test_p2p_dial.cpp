// Dialing policy: the chain top-up's candidates, mesh seats kept apart by address prefix,
// and feelers dialed for real against scripted peers (released, or kept as full seats).
#include <chrono>
#include <cstring>
#include <thread>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/serve_internal.h"
#include "indexer/snapshot.h"

namespace {

using namespace std::chrono_literals;

bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

struct Loop {
    vt::TempDir dir;
    serve_loop *L;
    Loop() {
        L = (serve_loop *)calloc(1, sizeof(serve_loop));
        L->coin = idx_coin_find("regtest");
        L->db = idx_db_open((dir.path + "/regtest.db").c_str());
        L->listen_fd = -1;
        for (auto &s : L->slots) s.fd = -1;
    }
    ~Loop() {
        idx_db_close(L->db);
        free(L);
    }
    serve_conn *configure(int i, const char *host) {
        serve_conn *c = &L->slots[i];
        c->configured = 1;
        snprintf(c->dial_host, sizeof c->dial_host, "%s", host);
        snprintf(c->addr, sizeof c->addr, "%s", host);
        c->port = 18444;
        c->next_dial = net_now() + 1000;  // not due: the test only looks at the choice
        return c;
    }
    int topups() {
        int n = 0;
        for (auto &s : L->slots) n += s.topup;
        return n;
    }
    const serve_conn *topup_slot() {
        for (auto &s : L->slots)
            if (s.topup) return &s;
        return nullptr;
    }
};

// A slot holds a node, host and port: the node we dialled, one that said where it takes
// connections, or (it said nothing and is not one of ours, which always say) any node of the
// host. One of ours that said nothing takes none (a sync run's short connection): it holds no
// port. So a peer on the same address as another instance is dialled while that one is
// connected in.
TEST(P2pDial, HeldIsHostAndPort) {
    struct Case {
        const char *label;
        int configured;
        uint16_t port;  // dialled, or said
        const char *agent;
        int handshaken;
        uint16_t ask;
        int held;
    } cases[] = {
        {"dialled 20001, asked 20001", 1, 20001, "/vexonet-desktop:0.2.3/", 1, 20001, 1},
        {"dialled 20001, asked 20002", 1, 20001, "/vexonet-desktop:0.2.3/", 1, 20002, 0},
        {"in from one taking 20003, asked 20001", 0, 20003, "/vexonet-desktop:0.2.3/", 1, 20001, 0},
        {"in from one taking 20001, asked 20001", 0, 20001, "/vexonet-desktop:0.2.3/", 1, 20001, 1},
        {"in from one of ours saying nothing, asked 20001", 0, 0, "/vexonet-desktop:0.2.3/", 1, 20001, 0},
        {"in from a coin node saying nothing, asked 20001", 0, 0, "/LitecoinCore:0.21.2/", 1, 20001, 1},
        {"in, greeting under way, asked 20001", 0, 0, "", 0, 20001, 1},
        {"in from one taking 20003, any port asked", 0, 20003, "/vexonet-desktop:0.2.3/", 1, 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Loop lp;
        serve_conn *c = &lp.L->slots[3];
        c->fd = 99;  // connected (never used as a socket here)
        c->handshaken = k.handshaken;
        c->configured = k.configured;
        if (k.configured) {
            c->port = k.port;
            snprintf(c->dial_host, sizeof c->dial_host, "127.0.0.1");
        } else {
            c->listen_port = k.port;
        }
        snprintf(c->peer, sizeof c->peer, "127.0.0.1:%u", k.configured ? k.port : 41234u);
        snprintf(c->agent, sizeof c->agent, "%s", k.agent);
        EXPECT_EQ(conn_host_live(lp.L->slots, nullptr, "127.0.0.1", k.ask), k.held);
        EXPECT_EQ(conn_host_live(lp.L->slots, nullptr, "127.0.0.2", k.ask), 0);
        c->fd = -1;
    }
    // A slot configured to dial a node holds that node, not another port of its host.
    Loop lp;
    lp.configure(0, "127.0.0.1");
    EXPECT_EQ(conn_host_live(lp.L->slots, nullptr, "127.0.0.1", 18444), 1);
    EXPECT_EQ(conn_host_live(lp.L->slots, nullptr, "127.0.0.1", 18445), 0);
    EXPECT_EQ(conn_host_live(lp.L->slots, &lp.L->slots[0], "127.0.0.1", 18444), 0);
}

TEST(P2pDial, TopupKeepsApartFromConfiguredPrefix) {
    Loop l;
    int64_t now = net_now();
    idx_db_peer_seen(l.L->db, "1.2.9.9:18444", 1, "", now);
    idx_db_peer_seen(l.L->db, "1.22.3.4:18444", 1, "", now - 10);
    l.configure(0, "1.2.3.4");
    for (int i = 0; i < 2; i++) chain_topup(l.L);  // both orders of the two passes
    ASSERT_EQ(l.topups(), 1);
    EXPECT_STREQ(l.topup_slot()->dial_host, "1.22.3.4");
    EXPECT_EQ(l.topup_slot()->port, 18444);
}

TEST(P2pDial, TopupRetriesAfterTenMinutes) {
    for (int64_t age : {500, 600}) {
        Loop l;
        int64_t now = net_now();
        idx_db_peer_seen(l.L->db, "198.51.100.8:18444", 1, "", now - 5000);
        idx_db_peer_tried(l.L->db, "198.51.100.8:18444", now - age);
        chain_topup(l.L);
        chain_topup(l.L);
        EXPECT_EQ(l.topups(), age == 600 ? 1 : 0) << age;
    }
}

TEST(P2pDial, TopupStopsAtEightAndSkipsBanned) {
    Loop l;
    int64_t now = net_now();
    idx_db_peer_seen(l.L->db, "203.0.113.50:18444", 1, "", now);
    net_policy_ban("203.0.113.50", now);
    chain_topup(l.L);
    chain_topup(l.L);
    EXPECT_EQ(l.topups(), 0);
    net_policy_reset();
    for (int i = 0; i < 8; i++) {
        char h[32];
        snprintf(h, sizeof h, "10.%d.0.1", i);
        l.configure(i, h);
    }
    chain_topup(l.L);
    chain_topup(l.L);
    EXPECT_EQ(l.topups(), 0);  // eight configured chain slots already
}

TEST(P2pDial, MeshSeatsKeptApartOnlyFromOtherSeats) {
    Loop l;
    vt::StderrCapture cap;
    serve_conn *seat = l.configure(0, "1.2.3.4");
    seat->mesh_seat = 1;
    l.configure(1, "1.3.3.3");  // a plain configured slot does not count
    char cands[3][80] = {"1.2.7.7:18444", "1.3.0.1:18445", "1.4.0.1"};
    serve_conn *free_slot = &l.L->slots[5];
    ASSERT_EQ(mesh_try_seat(l.L, free_slot, cands, 3, 1), 1);
    EXPECT_STREQ(free_slot->dial_host, "1.3.0.1");
    EXPECT_EQ(free_slot->port, 18445);
    EXPECT_EQ(free_slot->feeler, 1);
    EXPECT_EQ(free_slot->mesh_seat, 1);
    EXPECT_NE(cap.text().find("serve: seating feeler 1.3.0.1:18445\n"), std::string::npos);
    char none[1][80] = {"1.2.0.9:1"};
    EXPECT_EQ(mesh_try_seat(l.L, &l.L->slots[6], none, 1, 0), 0);
}

// ---- feelers dialed for real ----

struct Up {
    std::atomic<int> ups{0};
};
void *up_hook(void *user, serve_conn *, serve_send_fn) {
    static_cast<Up *>(user)->ups++;
    return (void *)1;
}

TEST(P2pDial, FeelersReleasedOrKept) {
    vt::TempDir dir;
    std::string db = dir.path + "/regtest.db";
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    std::string ra = py.cmd("A listen 127.0.0.87 0"), rb = py.cmd("B listen 127.0.0.88 0");
    ASSERT_TRUE(starts(ra, "listening ") && starts(rb, "listening "));
    std::string a = "127.0.0.87:" + ra.substr(10), b = "127.0.0.88:" + rb.substr(10);
    {
        sqlite3 *h = idx_db_open(db.c_str());
        idx_db_peer_dnet_note(h, a.c_str(), 0, net_now());  // newest first: dialed first
        idx_db_peer_dnet_note(h, b.c_str(), 0, net_now() - 100);
        idx_db_close(h);
    }
    Up up;
    mesh_hooks hooks{
        .up = up_hook, .msg = nullptr, .down = nullptr, .tick = nullptr, .user = &up, .misbehave = nullptr};
    vt::StderrCapture cap;
    std::atomic<int> stop{0};
    std::thread th([&] { idx_serve("regtest", db.c_str(), 0, nullptr, &stop, &hooks); });
    struct Join {
        std::atomic<int> &s;
        std::thread &t;
        ~Join() {
            s.store(1);
            if (t.joinable()) t.join();
            net_clock_reset();
        }
    } join{stop, th};
    // Each pass is due five seconds after the last one ended: the clock moved forward makes
    // it come at once, and the dial is awaited long enough for the pass due without it.
    net_clock_advance(5);
    // A plain node answers the first feeler: released, its try recorded.
    ASSERT_TRUE(starts(py.cmd("a accept A 60", 90000), "accepted"));
    ASSERT_TRUE(starts(py.cmd("a expect version 3"), "got version"));
    py.cmd("a version /py:1/ 1 - 3 1");
    py.cmd("a send verack -");
    EXPECT_TRUE(starts(py.cmd("a expect verack 3"), "got verack"));
    EXPECT_EQ(py.cmd("a silent 30", 60000), "closed");
    // Five seconds on, the next feeler shows an overlay agent: kept as a full mesh seat.
    net_clock_advance(5);
    ASSERT_TRUE(starts(py.cmd("b accept B 60", 90000), "accepted")) << cap.text();
    ASSERT_TRUE(starts(py.cmd("b expect version 3"), "got version"));
    py.cmd("b version /vexonet-desktop:0.2.3/ 1 - 4 0");
    py.cmd("b send verack -");
    EXPECT_TRUE(starts(py.cmd("b expect dngetaddr 3"), "got dngetaddr"));
    conn_record recs[64];
    auto end = std::chrono::steady_clock::now() + 60s;
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
        n = idx_serve_conns(recs, 64);
        if (n == 1 && recs[0].connected && recs[0].handshaken) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(n, 1);
    EXPECT_EQ(recs[0].mesh_seat, 1);
    EXPECT_EQ(recs[0].mesh_link, 1);
    EXPECT_EQ(up.ups.load(), 1);
    std::string log = cap.text();
    EXPECT_NE(log.find("serve: seating feeler " + a + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("serve: feeler unmarked — release " + a + " (agent /py:1/)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("serve: dialed " + b + " (agent /vexonet-desktop:0.2.3/)  [mesh]\n"), std::string::npos) << log;
    stop.store(1);
    th.join();
    sqlite3 *h = idx_db_open(db.c_str());
    char conf[4][IDX_PEER_ADDR];
    int nc = idx_db_peers_dnet_confirmed(h, conf, 4, 0);
    idx_db_close(h);
    ASSERT_EQ(nc, 1);
    EXPECT_EQ(std::string(conf[0]), b);
}

}  // namespace
