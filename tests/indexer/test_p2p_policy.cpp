// Misbehaviour scores, the ban list, the getdata budget, count reading, drops; and the
// sequence-locked connection snapshot and crawl status.
#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"

namespace {

serve_conn fresh_conn(int fd, const char *host) {
    serve_conn c;
    memset(&c, 0, sizeof c);
    c.fd = fd;
    snprintf(c.addr, sizeof c.addr, "%s", host);
    snprintf(c.peer, sizeof c.peer, "%s:1234", host);
    return c;
}

struct HookLog {
    std::vector<std::string> calls;
};
void hook_down(void *user, void *link) {
    static_cast<HookLog *>(user)->calls.push_back("down " + std::to_string((uintptr_t)link));
}

TEST(P2pPolicy, ScoreAdd) {
    uint32_t s = 0;
    for (int i = 0; i < 4; i++) EXPECT_EQ(net_policy_score_add(&s, 20), 0);
    EXPECT_EQ(net_policy_score_add(&s, 20), 1);  // fifth crossing 100
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(net_policy_score_add(&s, 20), 0);  // only the first crossing counts
    EXPECT_EQ(net_policy_score_add(&s, 1000), 0);
    EXPECT_EQ(s, 400u);
    EXPECT_EQ(net_policy_score_add(&s, 0), 0);
    EXPECT_EQ(net_policy_score_add(&s, -5), 0);
    EXPECT_EQ(net_policy_score_add(nullptr, 5), 0);
    EXPECT_EQ(s, 400u);
}

TEST(P2pPolicy, BanListExpiryAndEviction) {
    net_policy_reset();
    const int64_t t0 = 1700000000;
    net_policy_ban("203.0.113.1", t0);
    EXPECT_EQ(net_policy_banned("203.0.113.1", t0 + 86399), 1);
    EXPECT_EQ(net_policy_banned("203.0.113.10", t0), 0);  // exact text only
    EXPECT_EQ(net_policy_banned("", t0), 0);
    EXPECT_EQ(net_policy_banned(nullptr, t0), 0);
    EXPECT_EQ(net_policy_banned("203.0.113.1", t0 + 86400), 0);  // expired and removed
    EXPECT_EQ(net_policy_ban_count(), 0);

    // 4,096 distinct bans, the first expiring earliest; the 4,097th evicts it.
    for (int i = 0; i < NET_BAN_MAX; i++) {
        char h[32];
        snprintf(h, sizeof h, "10.%d.%d.1", i / 256, i % 256);
        net_policy_ban(h, t0 + (i == 0 ? 0 : 10));
    }
    EXPECT_EQ(net_policy_ban_count(), NET_BAN_MAX);
    net_policy_ban("198.51.100.1", t0 + 20);
    EXPECT_EQ(net_policy_ban_count(), NET_BAN_MAX);
    EXPECT_EQ(net_policy_banned("10.0.0.1", t0 + 20), 0);
    EXPECT_EQ(net_policy_banned("10.0.1.1", t0 + 20), 1);
    EXPECT_EQ(net_policy_banned("198.51.100.1", t0 + 20), 1);
    // A refresh moves the expiry instead of adding an entry.
    net_policy_ban("198.51.100.1", t0 + 100000);
    EXPECT_EQ(net_policy_banned("198.51.100.1", t0 + 100000 + 86399), 1);
    net_policy_reset();
}

TEST(P2pPolicy, GetdataBudget) {
    int32_t blocks = 0;
    uint32_t bytes = 0;
    int64_t start = 0;
    const int64_t t = 1000;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(net_policy_getdata_ok(&blocks, &bytes, &start, t + i / 2, 1, 1 << 20), 1) << i;
    EXPECT_EQ(net_policy_getdata_ok(&blocks, &bytes, &start, t + 9, 1, 1 << 20), 0);
    EXPECT_EQ(blocks, 16);
    // 16 MiB already charged: a 100-byte transaction is refused whatever the block count.
    EXPECT_EQ(net_policy_getdata_ok(&blocks, &bytes, &start, t + 9, 0, 100), 0);
    EXPECT_EQ(net_policy_getdata_ok(&blocks, &bytes, &start, t + 11, 1, 1 << 20), 1);
    EXPECT_EQ(start, t + 11);
    EXPECT_EQ(blocks, 1);
    for (int i = 0; i < 200; i++) EXPECT_EQ(net_policy_getdata_items_ok(i), i < 128 ? 1 : 0);
}

// A burst of 1,000 addresses, then one every 10 s; an answer we asked for gets its room back.
TEST(P2pPolicy, AddressAllowance) {
    int32_t used = 0;
    int64_t since = 0;
    struct Step {
        int64_t at;
        int want, taken;
        int32_t used;
    } steps[] = {
        {1000, 600, 600, 600}, {1000, 600, 400, 1000}, {1005, 10, 0, 1000},
        {1010, 10, 1, 1000},   {1030, 10, 2, 1000},    {1030, 0, 0, 1000},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.at);
        EXPECT_EQ(net_policy_addr_take(&used, &since, s.at, s.want), s.taken);
        EXPECT_EQ(used, s.used);
    }
    net_policy_addr_grant(&used, NET_ADDR_ASKED);
    EXPECT_EQ(net_policy_addr_take(&used, &since, 1030, 1000), NET_ADDR_ASKED);
    // Quiet long enough, the whole burst is back.
    EXPECT_EQ(net_policy_addr_take(&used, &since, 1030 + 10 * 1000, 1000), 1000);
    net_policy_addr_grant(&used, 5000);
    EXPECT_EQ(used, 0);
}

TEST(P2pPolicy, ReadCount) {
    struct {
        const char *hex;
        int ok;
        uint64_t count;
        size_t hl;
    } cases[] = {{"00", 1, 0, 1},         {"fc", 1, 252, 1}, {"fdfd00", 1, 253, 3},
                 {"fd01", 0, 0, 0},       {"fe01000000", 0, 0, 0},
                 {"ff0100000000000000", 0, 0, 0}, {"", 0, 0, 0}};
    for (auto &c : cases) {
        auto v = vt::from_hex(c.hex);
        uint64_t n = 99;
        size_t hl = 99;
        EXPECT_EQ(net_policy_read_count(v.empty() ? nullptr : v.data(), v.size(), &n, &hl), c.ok)
            << c.hex;
        if (c.ok) {
            EXPECT_EQ(n, c.count);
            EXPECT_EQ(hl, c.hl);
        }
    }
}

TEST(P2pPolicy, MisbehaveBansAndDrops) {
    net_policy_reset();
    vt::StderrCapture cap;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    serve_conn c = fresh_conn(sv[0], "198.51.100.20");
    c.configured = 1;
    snprintf(c.dial_host, sizeof c.dial_host, "198.51.100.20");
    c.port = 18444;
    c.score = 0;
    for (int i = 0; i < 4; i++) serve_conn_misbehave(&c, 20, "addr count");
    EXPECT_EQ(c.fd, sv[0]);
    const int64_t dropped_at = net_now();
    serve_conn_misbehave(&c, 20, "addr count");
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.score, 0u);  // cleared with the drop
    EXPECT_EQ(c.configured, 1);  // a configured slot keeps what it dials
    EXPECT_STREQ(c.dial_host, "198.51.100.20");
    EXPECT_GE(c.next_dial, dropped_at + 15);
    EXPECT_EQ(net_policy_banned("198.51.100.20", net_now()), 1);
    std::string log = cap.text();
    EXPECT_NE(log.find("serve: misbehave 198.51.100.20 +20 -> 80 (addr count)"), std::string::npos);
    EXPECT_NE(log.find("serve: ban 198.51.100.20 score 100 (addr count)"), std::string::npos);
    char b;
    EXPECT_EQ(read(sv[1], &b, 1), 0);  // our end was closed
    close(sv[1]);

    // 150 at once bans a fresh connection; the next one from the host starts from 0.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    serve_conn d = fresh_conn(sv[0], "198.51.100.21");
    serve_conn_misbehave(&d, 150, nullptr);
    EXPECT_EQ(d.fd, -1);
    EXPECT_EQ(d.configured, 0);
    EXPECT_EQ(net_policy_banned("198.51.100.21", net_now()), 1);
    close(sv[1]);
    net_policy_reset();
}

// A ban raised while the slot's message is being handled (from inside the mesh hook) only
// marks the slot: the receive buffer the hook reads stays valid and the down hook waits.
TEST(P2pPolicy, DropDuringDispatchIsDeferred) {
    net_policy_reset();
    vt::StderrCapture cap;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    HookLog log;
    mesh_hooks hooks{};
    hooks.down = hook_down;
    hooks.user = &log;
    g_serve_mesh.store(&hooks);
    serve_conn c = fresh_conn(sv[0], "198.51.100.30");
    c.mesh_link = (void *)7;
    c.buf = (uint8_t *)malloc(64);
    memset(c.buf, 0xAB, 64);
    c.buf_len = c.buf_cap = 64;
    c.in_dispatch = 1;
    serve_conn_misbehave(&c, 100, "dn test");
    EXPECT_EQ(c.drop_pending, 1);
    EXPECT_EQ(c.fd, sv[0]);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(c.buf[63], 0xAB);  // still readable
    EXPECT_EQ(net_policy_banned("198.51.100.30", net_now()), 1);
    c.in_dispatch = 0;
    serve_drop(&c, &hooks);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.buf, nullptr);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], "down 7");
    close(sv[1]);
    g_serve_mesh.store(nullptr);
    net_policy_reset();
}

conn_record rec(const char *peer, const char *dial, int connected, int outbound, uint16_t port = 0) {
    conn_record r;
    memset(&r, 0, sizeof r);
    snprintf(r.peer, sizeof r.peer, "%s", peer);
    snprintf(r.dial_host, sizeof r.dial_host, "%s", dial);
    r.connected = connected;
    r.handshaken = connected;
    r.outbound = outbound;
    r.port = port;
    return r;
}

// Held is this very peer, host and port, while a connection to it is open: another node on
// the same host is not held, nor is a slot still waiting to dial.
TEST(P2pSnapshot, PeerHeld) {
    conn_record rs[4] = {rec("127.0.0.2:18444", "", 1, 0),
                         rec("", "seed.example", 0, 1, 18444),
                         rec("198.51.100.5:1000", "198.51.100.5", 1, 1, 1000),
                         rec("203.0.113.7:4000", "node.example", 1, 1, 4000)};
    conns_publish(rs, 4);
    struct {
        const char *text;
        int held;
    } cases[] = {{"127.0.0.2", 1},          {"127.0.0.2:18444", 1},    {"127.0.0.2:1", 0},
                 {"127.0.0.20", 0},         {"127.0.0.20:18444", 0},   {"seed.example", 0},
                 {"seed.example:18444", 0}, {"198.51.100.5:1000", 1},  {"198.51.100.5:2", 0},
                 {"node.example", 1},       {"node.example:4000", 1},  {"node.example:4001", 0},
                 {"203.0.113.7:4000", 1},   {"127.0.0.2:x", 0},        {"", 0},
                 {nullptr, 0}};
    for (auto &c : cases) EXPECT_EQ(idx_serve_peer_held(c.text), c.held) << (c.text ? c.text : "null");
    conn_record out[64];
    EXPECT_EQ(idx_serve_conns(out, 2), 2);
    EXPECT_STREQ(out[1].dial_host, "seed.example");
    conns_publish(nullptr, 0);
    EXPECT_EQ(idx_serve_conns(out, 64), 0);
    EXPECT_EQ(idx_serve_peer_held("127.0.0.2"), 0);
}

// One record per peer node of what it has shown: a greeting replaces the last, what it showed
// only rises, a caught-up pass takes back a greeting it did not live up to, what its own
// peers show it is replaced each time. The network's height is the best of the records that
// count: held by a connection, or closed less than a minute ago.
TEST(P2pPeerTips, RaisedInOnePlaceAndCountedWhileHeld) {
    peer_tips_forget();
    net_clock_hold(1);
    const char *a = "127.0.0.1:20001", *c = "127.0.0.1:20003";
    peer_tip t{};
    EXPECT_EQ(peer_tip_get(a, &t), 0);
    EXPECT_EQ(peer_tips_network().told, 0);
    peer_tip_open(a);
    struct Step {
        const char *key;
        peer_tip_via via;
        int64_t h;
        int64_t greeted, shown, line, height;
    } steps[] = {
        {a, PEER_TIP_GREETED, 200, 200, 0, 0, 200},
        {a, PEER_TIP_SHOWN, 216, 200, 216, 0, 216},
        {a, PEER_TIP_SHOWN, 210, 200, 216, 0, 216},  // nothing lowers what it showed
        {a, PEER_TIP_GREETED, 190, 190, 216, 0, 216},
        {a, PEER_TIP_LINE, 240, 190, 216, 240, 216},
        {a, PEER_TIP_LINE, 230, 190, 216, 230, 216},  // its word is replaced
        {a, PEER_TIP_GREETED, 300, 300, 216, 230, 300},
        {a, PEER_TIP_CAUGHT_UP, 220, 220, 220, 230, 220},  // it gave nothing past 220
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(::testing::Message() << s.via << " " << s.h);
        peer_tip_raise(s.key, s.via, s.h);
        ASSERT_EQ(peer_tip_get(s.key, &t), 1);
        EXPECT_EQ(t.greeted, s.greeted);
        EXPECT_EQ(t.shown, s.shown);
        EXPECT_EQ(t.line, s.line);
        EXPECT_EQ(peer_tip_height(t), s.height);
    }
    peer_tip_open(c);
    peer_tip_raise(c, PEER_TIP_GREETED, 100);
    peer_tip_net n = peer_tips_network();
    EXPECT_EQ(n.told, 1);
    EXPECT_EQ(n.height, 220);
    EXPECT_EQ(n.line, 230);
    // What this node tells a peer of the line beyond it leaves out what that peer said itself.
    EXPECT_EQ(peer_tips_beyond(c), 230);
    EXPECT_EQ(peer_tips_beyond(a), 100);
    // Two connections hold one node's record (the serve loop's and the sync's): it counts
    // until both close, and a minute after.
    peer_tip_open(a);
    peer_tip_close(a);
    peer_tip_close(a);
    net_clock_advance(59);
    EXPECT_EQ(peer_tips_network().height, 220);
    net_clock_advance(2);
    EXPECT_EQ(peer_tip_get(a, nullptr), 0);
    n = peer_tips_network();
    EXPECT_EQ(n.height, 100);
    EXPECT_EQ(n.line, 0);
    // Greeted again later, it starts afresh.
    peer_tip_open(a);
    peer_tip_raise(a, PEER_TIP_GREETED, 5);
    ASSERT_EQ(peer_tip_get(a, &t), 1);
    EXPECT_EQ(peer_tip_height(t), 5);
    EXPECT_EQ(t.line, 0);
    peer_tip_close(a);
    peer_tip_close(c);
    net_clock_reset();
    peer_tips_forget();
}

// A peer that keeps our chain but has no block yet: the network is "empty" only while no
// peer has a block and none says its own peers have one.
TEST(P2pPeerTips, EmptyOnlyWhileNoPeerHasABlock) {
    peer_tips_forget();
    struct Case {
        int64_t other_height, other_line;
        int empty;
    } cases[] = {{0, 0, 1}, {3, 0, 0}, {0, 7, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.other_height << " " << k.other_line);
        peer_tips_forget();
        peer_tip_open("10.0.0.1:1");
        peer_tip_raise("10.0.0.1:1", PEER_TIP_GREETED, 0);
        peer_tip_raise("10.0.0.1:1", PEER_TIP_EMPTY, 0);
        peer_tip_open("10.0.0.2:1");
        peer_tip_raise("10.0.0.2:1", PEER_TIP_GREETED, k.other_height);
        peer_tip_raise("10.0.0.2:1", PEER_TIP_LINE, k.other_line);
        EXPECT_EQ(peer_tips_network().all_empty, k.empty);
    }
    // Once it shows a block it has one.
    peer_tips_forget();
    peer_tip_open("10.0.0.1:1");
    peer_tip_raise("10.0.0.1:1", PEER_TIP_EMPTY, 0);
    EXPECT_EQ(peer_tips_network().all_empty, 1);
    peer_tip_raise("10.0.0.1:1", PEER_TIP_SHOWN, 1);
    EXPECT_EQ(peer_tips_network().all_empty, 0);
    peer_tips_forget();
}

// A writer rewrites the records with one value throughout; readers never see a mix.
TEST(P2pSnapshot, ConcurrentCopiesAreConsistent) {
    std::atomic<int> done{0};
    crawl_status first;
    memset(&first, 0, sizeof first);
    crawl_status_publish(&first);  // replace whatever an earlier crawl left
    conns_publish(nullptr, 0);
    std::thread writer([&] {
        static conn_record rs[64];
        for (int64_t round = 1; round <= 3000; round++) {
            for (int i = 0; i < 64; i++) {
                memset(&rs[i], (int)(round & 0x7F), sizeof rs[i]);
                rs[i].redial_in = round;
            }
            conns_publish(rs, 1 + (int)(round % 64));
            crawl_status st;
            memset(&st, 0, sizeof st);
            st.dials_started = st.answered = (int32_t)round;
            st.passes = (uint64_t)round;
            crawl_status_publish(&st);
        }
        done.store(1);
    });
    int bad = 0, reads = 0;
    static conn_record out[64];
    while (!done.load() || reads < 100) {
        int n = idx_serve_conns(out, 64);
        for (int i = 1; i < n; i++)
            if (out[i].redial_in != out[0].redial_in || out[i].peer[5] != out[0].peer[5]) bad++;
        crawl_status st;
        idx_crawl_status(&st);
        if (st.dials_started != st.answered || (uint64_t)st.answered != st.passes) bad++;
        reads++;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
    conns_publish(nullptr, 0);
}

}  // namespace
