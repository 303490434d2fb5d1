// The serve loop in this process (on its own thread, real sockets on loopback) driven by the
// scripted peer: handshakes, framing, drops, misbehaviour, the host cap, the mesh hook
// table, serving from the serve store, staging, timers on the test clock, and stopping.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/serve.h"
#include "indexer/serve_store.h"
#include "indexer/snapshot.h"

namespace {

using namespace std::chrono_literals;

bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// Waits until pred() holds (polling); ms is the usual bound, stretched to a minute so that
// only a hang fails on a loaded machine.
template <class F>
bool eventually(F pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 60000));
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

struct Node {
    vt::TempDir dir;
    std::string db;
    int port = 0;
    std::atomic<int> stop{0};
    std::thread th;
    int result = -99;
    std::atomic<int> finished{0};

    Node() { db = dir.path + "/regtest.db"; }
    void start(const std::string &peers = "", const mesh_hooks *hooks = nullptr, bool listen = true) {
        // On a busy machine another process can take the free port before the node binds it
        // (the node then runs dial-only): start again on another port.
        for (int attempt = 0; attempt < 3; attempt++) {
            port = listen ? vt::free_port() : 0;
            stop.store(0);
            finished.store(0);
            th = std::thread([this, peers, hooks] {
                result = idx_serve("regtest", db.c_str(), (uint16_t)port,
                                   peers.empty() ? nullptr : peers.c_str(), &stop, hooks);
                finished.store(1);
            });
            // Up once the listener answers.
            if (!listen || eventually([&] {
                    int fd = net_connect_stop("127.0.0.1", (uint16_t)port, nullptr, 200);
                    if (fd >= 0) close(fd);
                    return fd >= 0;
                }, 3000))
                return;
            finish();
        }
    }
    int finish() {
        stop.store(1);
        if (th.joinable()) th.join();
        return result;
    }
    ~Node() {
        finish();
        net_clock_reset();
        net_policy_reset();
    }
};

// Opens connection `id` from source 127.0.0.<src> and completes the handshake.
void handshake(vt::PyPeer &py, const std::string &id, int port, int src,
               const std::string &agent = "/py:1/", int height = 5) {
    ASSERT_EQ(py.cmd(id + " connect 127.0.0.1 " + std::to_string(port) + " 127.0.0." + std::to_string(src)),
              "connected");
    ASSERT_EQ(py.cmd(id + " version " + agent + " " + std::to_string(height) + " - 1 0"), "sent");
    std::string v = py.cmd(id + " expect version 3");
    ASSERT_TRUE(starts(v, "got version")) << v;
    ASSERT_TRUE(starts(py.cmd(id + " expect verack 3"), "got verack"));
    ASSERT_EQ(py.cmd(id + " send verack -"), "sent");
}

std::string frame_hex(const char *cmd, const std::vector<uint8_t> &payload) {
    uint8_t h[32];
    idx_sha256d(payload.data(), payload.size(), h);
    std::vector<uint8_t> f = {0xFA, 0xBF, 0xB5, 0xDA};
    for (int i = 0; i < 12; i++) f.push_back(i < (int)strlen(cmd) ? (uint8_t)cmd[i] : 0);
    uint32_t n = (uint32_t)payload.size();
    for (int i = 0; i < 4; i++) f.push_back((uint8_t)(n >> (8 * i)));
    f.insert(f.end(), h, h + 4);
    f.insert(f.end(), payload.begin(), payload.end());
    return vt::to_hex(f);
}

std::string header_hex(const char *magic, const char *cmd, uint32_t len, const char *sum) {
    std::string h = magic;
    uint8_t c[12] = {0};
    memcpy(c, cmd, strlen(cmd));
    h += vt::to_hex(c, 12);
    uint8_t l[4] = {(uint8_t)len, (uint8_t)(len >> 8), (uint8_t)(len >> 16), (uint8_t)(len >> 24)};
    return h + vt::to_hex(l, 4) + sum;
}

TEST(P2pServe, HandshakeFramingAndSnapshot) {
    vt::StderrCapture cap;
    Node node;
    node.start();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "a", node.port, 5);
    EXPECT_TRUE(eventually([&] { return cap.text().find("serve: inbound 127.0.0.5:") != std::string::npos; }, 2000));
    EXPECT_NE(cap.text().find("(agent /py:1/)\n"), std::string::npos);

    EXPECT_EQ(py.cmd("a send ping 0102030405060708"), "sent");
    EXPECT_EQ(py.cmd("a expect pong 3"), "got pong len=8 hex=0102030405060708");
    // Two frames in one write; then one frame split over three writes.
    std::string f1 = frame_hex("ping", {1, 1, 1, 1, 1, 1, 1, 1});
    std::string f2 = frame_hex("ping", {2, 2, 2, 2, 2, 2, 2, 2});
    EXPECT_EQ(py.cmd("a raw " + f1 + f2), "sent");
    EXPECT_EQ(py.cmd("a expect pong 3"), "got pong len=8 hex=0101010101010101");
    EXPECT_EQ(py.cmd("a expect pong 3"), "got pong len=8 hex=0202020202020202");
    std::string f3 = frame_hex("ping", {3, 3, 3, 3, 3, 3, 3, 3});
    EXPECT_EQ(py.cmd("a raw " + f3.substr(0, 20)), "sent");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(py.cmd("a raw " + f3.substr(20, 30)), "sent");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(py.cmd("a raw " + f3.substr(50)), "sent");
    EXPECT_EQ(py.cmd("a expect pong 3"), "got pong len=8 hex=0303030303030303");
    // Unknown commands are ignored.
    EXPECT_EQ(py.cmd("a send zzz 00"), "sent");
    EXPECT_EQ(py.cmd("a send getaddr -"), "sent");
    EXPECT_TRUE(starts(py.cmd("a expect addr 3"), "got addr n=0"));

    conn_record recs[64];
    EXPECT_TRUE(eventually([&] {
        int n = idx_serve_conns(recs, 64);
        peer_tip t{};
        return n == 1 && recs[0].connected && recs[0].handshaken && peer_tip_get(recs[0].tip_key, &t) &&
               t.greeted == 5;
    }, 2500));
    EXPECT_STREQ(recs[0].agent, "/py:1/");
    EXPECT_EQ(recs[0].outbound, 0);
    EXPECT_EQ(idx_serve_peer_held("127.0.0.5"), 1);

    EXPECT_EQ(node.finish(), 0);
    EXPECT_EQ(py.cmd("a silent 30", 60000), "closed");
    EXPECT_EQ(idx_serve_conns(recs, 64), 0);
    EXPECT_EQ(idx_serve_peer_held("127.0.0.5"), 0);
}

TEST(P2pServe, MalformedFramesDrop) {
    Node node;
    node.start();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    struct {
        const char *name;
        std::string op;
    } cases[] = {
        {"checksum", "badsum ping 0102030405060708"},
        {"magic", "raw " + header_hex("fabfb5db", "ping", 0, "5df6e0e2")},
        // 3 MiB announced: dropped as soon as the header has arrived.
        {"oversize", "raw " + header_hex("fabfb5da", "block", 3 << 20, "00000000")},
    };
    int src = 10;
    for (auto &c : cases) {
        std::string id = std::string("c") + std::to_string(src);
        handshake(py, id, node.port, src++);
        EXPECT_EQ(py.cmd(id + " " + c.op), "sent") << c.name;
        EXPECT_EQ(py.cmd(id + " silent 30", 60000), "closed") << c.name;
    }
}

TEST(P2pServe, MisbehaviourBansHostAndHostCap) {
    vt::StderrCapture cap;
    Node node;
    node.start();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "m", node.port, 20);
    for (int i = 0; i < 5; i++) EXPECT_EQ(py.cmd("m addr 1001 198.51.100.1 1"), "sent");
    EXPECT_EQ(py.cmd("m silent 30", 60000), "closed");
    std::string log = cap.text();
    EXPECT_NE(log.find("serve: misbehave 127.0.0.20 +20 -> 80 (addr count)"), std::string::npos) << log;
    EXPECT_NE(log.find("serve: ban 127.0.0.20 score 100 (addr count)"), std::string::npos);
    // The banned host is closed at once; another host is served.
    EXPECT_EQ(py.cmd("m2 connect 127.0.0.1 " + std::to_string(node.port) + " 127.0.0.20"), "connected");
    EXPECT_EQ(py.cmd("m2 silent 30", 60000), "closed");
    handshake(py, "ok", node.port, 21);

    // Three connections per host; the fourth is refused with one line (a line at most once
    // a minute per process: step past any earlier one).
    net_clock_advance(61);
    for (int i = 0; i < 3; i++) handshake(py, "h" + std::to_string(i), node.port, 22);
    EXPECT_EQ(py.cmd("h3 connect 127.0.0.1 " + std::to_string(node.port) + " 127.0.0.22"), "connected");
    EXPECT_EQ(py.cmd("h3 silent 30", 60000), "closed");
    EXPECT_EQ(py.cmd("h4 connect 127.0.0.1 " + std::to_string(node.port) + " 127.0.0.22"), "connected");
    EXPECT_EQ(py.cmd("h4 silent 30", 60000), "closed");
    log = cap.text();
    const std::string line = "refused — host already connected (3/host cap)";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);  // at most once a minute
    EXPECT_EQ(py.cmd("h0 send ping 0000000000000001"), "sent");
    EXPECT_TRUE(starts(py.cmd("h0 expect pong 3"), "got pong"));
}

// ---- mesh hook table ----

struct MeshRec {
    std::mutex mu;
    std::vector<std::string> calls;
    std::atomic<int> ticks{0};
    serve_conn *conn = nullptr;
    bool ban_in_msg = false;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back(s);
    }
    std::string joined() {
        std::lock_guard<std::mutex> lk(mu);
        std::string s;
        for (auto &c : calls) s += c + ";";
        return s;
    }
};

void *t_up(void *user, serve_conn *c, serve_send_fn send) {
    auto *r = static_cast<MeshRec *>(user);
    r->conn = c;
    r->add("up");
    send(c, "dnhello", (const uint8_t *)"hi", 2);
    return (void *)0x55;
}
void t_msg(void *user, void *link, const char *cmd, const uint8_t *p, size_t n) {
    auto *r = static_cast<MeshRec *>(user);
    std::string payload = vt::to_hex(p, n);
    if (r->ban_in_msg) {
        serve_conn_misbehave(r->conn, 100, "dn bad");
        // The payload still lies in the connection's receive buffer: read it again after
        // the ban (AddressSanitizer reports a read of freed memory here).
        std::string again = vt::to_hex(p, n);
        r->add(std::string("msg-after-ban ") + (again == payload ? "same" : "changed"));
    }
    r->add(std::string("msg ") + cmd + " " + payload + " link=" + std::to_string((uintptr_t)link));
}
void t_down(void *user, void *link) {
    static_cast<MeshRec *>(user)->add("down link=" + std::to_string((uintptr_t)link));
}
void t_tick(void *user) { static_cast<MeshRec *>(user)->ticks++; }

TEST(P2pServe, MeshHookTable) {
    MeshRec rec;
    mesh_hooks hooks{
        .up = t_up, .msg = t_msg, .down = t_down, .tick = t_tick, .user = &rec, .misbehave = serve_conn_misbehave};
    vt::StderrCapture cap;
    Node node;
    node.start("", &hooks);
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "x", node.port, 30, "/vexonet-test:1/");
    EXPECT_EQ(py.cmd("x expect dnhello 3"), "got dnhello len=2 hex=6869");
    EXPECT_EQ(py.cmd("x expect dngetaddr 3"), "got dngetaddr len=0 hex=");
    EXPECT_EQ(py.cmd("x send dnping abcd"), "sent");
    EXPECT_EQ(py.cmd("x send dngetaddr -"), "sent");
    std::string r = py.cmd("x expect dnaddr 3");
    // The peer itself was recorded with its mesh agent under the coin's port.
    EXPECT_EQ(r, "got dnaddr n=1 127.0.0.30:18444/0");
    // A plain peer never reaches the mesh.
    handshake(py, "plain", node.port, 31);
    EXPECT_EQ(py.cmd("plain send dnping 01"), "sent");
    EXPECT_EQ(py.cmd("x close"), "closed");
    EXPECT_TRUE(eventually([&] { return rec.joined().find("down") != std::string::npos; }, 3000));
    EXPECT_EQ(rec.joined(), "up;msg ping abcd link=85;down link=85;");
    EXPECT_GT(rec.ticks.load(), 0);
    EXPECT_NE(cap.text().find("(agent /vexonet-test:1/)  [mesh]"), std::string::npos);
}

// One host holds one mesh link. The first connection of another instance to be greeted
// (its sync's short run, say) gets it; when that one goes, the link passes to the host's
// other connection (its serve loop's) instead of leaving the host unlinked.
TEST(P2pServe, AMeshLinkPassesToAnotherConnectionOfItsHost) {
    MeshRec rec;
    mesh_hooks hooks{
        .up = t_up, .msg = t_msg, .down = t_down, .tick = t_tick, .user = &rec, .misbehave = serve_conn_misbehave};
    Node node;
    node.start("", &hooks);
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "x", node.port, 33, "/vexonet-test:1/");
    EXPECT_EQ(py.cmd("x expect dnhello 3"), "got dnhello len=2 hex=6869");
    handshake(py, "y", node.port, 33, "/vexonet-test:1/");
    EXPECT_EQ(py.cmd("y silent 2"), "got dngetaddr");  // greeted, but no link: the host has one
    EXPECT_EQ(rec.joined(), "up;");
    EXPECT_EQ(py.cmd("x close"), "closed");
    EXPECT_EQ(py.cmd("y expect dnhello 5"), "got dnhello len=2 hex=6869");
    EXPECT_EQ(rec.joined(), "up;down link=85;up;");
}

// Two instances on one address are two nodes, each with its mesh link: gossip reaches both.
// A connection that says nowhere it listens (an instance's sync run) may be any node of the
// host, and gets none while the host has one.
TEST(P2pServe, TwoInstancesOnOneAddressEachGetAMeshLink) {
    MeshRec rec;
    mesh_hooks hooks{
        .up = t_up, .msg = t_msg, .down = t_down, .tick = t_tick, .user = &rec, .misbehave = serve_conn_misbehave};
    Node node;
    node.start("", &hooks);
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    const std::string port = std::to_string(node.port);
    struct Conn {
        const char *id;
        const char *listens;  // the port its version says it takes connections at
        const char *gossip;   // the payload of the dn message it sends
    } conns[] = {{"b", "20002", "0b"}, {"c", "20003", "0c"}, {"run", "0", "09"}};
    for (const Conn &k : conns) {
        SCOPED_TRACE(k.id);
        const std::string id = k.id;
        ASSERT_EQ(py.cmd(id + " connect 127.0.0.1 " + port + " 127.0.0.34"), "connected");
        ASSERT_EQ(py.cmd(id + " version /vexonet-test:1/ 5 - 1 0 " + k.listens), "sent");
        ASSERT_TRUE(starts(py.cmd(id + " expect version 3"), "got version"));
        ASSERT_EQ(py.cmd(id + " send verack -"), "sent");
        ASSERT_EQ(py.cmd(id + " expect dngetaddr 5"), "got dngetaddr len=0 hex=");
    }
    for (const Conn &k : conns) ASSERT_EQ(py.cmd(std::string(k.id) + " send dnping " + k.gossip), "sent");
    // A connection's messages are handled in order: its pong says its gossip was handled.
    for (const Conn &k : conns) {
        ASSERT_EQ(py.cmd(std::string(k.id) + " send ping 0102030405060708"), "sent");
        ASSERT_EQ(py.cmd(std::string(k.id) + " expect pong 5"), "got pong len=8 hex=0102030405060708");
    }
    // Each node's gossip reached the mesh; the run's connection, without a link, did not.
    const std::string calls = rec.joined();
    int ups = 0;
    for (size_t at = calls.find("up;"); at != std::string::npos; at = calls.find("up;", at + 1)) ups++;
    EXPECT_EQ(ups, 2) << calls;
    EXPECT_NE(calls.find("msg ping 0b link=85"), std::string::npos) << calls;
    EXPECT_NE(calls.find("msg ping 0c link=85"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("ping 09"), std::string::npos) << calls;
}

TEST(P2pServe, BanFromMeshHookKeepsBufferUntilHandlerReturns) {
    MeshRec rec;
    rec.ban_in_msg = true;
    mesh_hooks hooks{
        .up = t_up, .msg = t_msg, .down = t_down, .tick = t_tick, .user = &rec, .misbehave = serve_conn_misbehave};
    vt::StderrCapture cap;
    Node node;
    node.start("", &hooks);
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "x", node.port, 32, "/vexonet-test:1/");
    EXPECT_TRUE(starts(py.cmd("x expect dngetaddr 3"), "got dngetaddr"));
    // The bad message and a second frame in the same write: parsing stops after the ban.
    EXPECT_EQ(py.cmd("x raw " + frame_hex("dnbad", {1, 2, 3, 4}) + frame_hex("dnmore", {9})), "sent");
    EXPECT_EQ(py.cmd("x silent 30", 60000), "closed");
    EXPECT_TRUE(eventually([&] { return rec.joined().find("down") != std::string::npos; }, 3000));
    EXPECT_EQ(rec.joined(), "up;msg-after-ban same;msg bad 01020304 link=85;down link=85;");
    EXPECT_NE(cap.text().find("serve: ban 127.0.0.32 score 100 (dn bad)"), std::string::npos);
}

// ---- serving from the serve store ----

void fill_store(const std::string &db, int count) {
    char path[512];
    ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", path, sizeof path));
    serve_store *s = serve_store_open(path);
    ASSERT_NE(s, nullptr);
    uint8_t prev[32] = {0};
    for (int h = 0; h < count; h++) {
        uint8_t blk[81] = {0};
        blk[0] = 1;
        memcpy(blk + 4, prev, 32);
        blk[68] = (uint8_t)h;
        blk[69] = (uint8_t)(h >> 8);
        uint8_t hash[32];
        idx_sha256d(blk, 80, hash);
        serve_store_put(s, h, hash, blk, 80, blk, sizeof blk, h);
        memcpy(prev, hash, 32);
    }
    serve_store_close(s);
}

std::vector<uint8_t> store_hash(const std::string &db, int h) {
    char path[512];
    serve_store_path(db.c_str(), "regtest", path, sizeof path);
    serve_store *s = serve_store_open(path);
    std::vector<uint8_t> out(32);
    serve_store_hash_at(s, h, out.data());
    serve_store_close(s);
    return out;
}

std::vector<uint8_t> locator(const std::vector<std::vector<uint8_t>> &hashes) {
    std::vector<uint8_t> p = {0x7f, 0x11, 0x01, 0x00, (uint8_t)hashes.size()};
    for (auto &h : hashes) p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), 32, 0);
    return p;
}

std::vector<uint8_t> inv(int type, const std::vector<std::vector<uint8_t>> &hashes,
                         bool with_count = true) {
    std::vector<uint8_t> p;
    size_t n = hashes.size();
    if (!with_count) {
    } else if (n < 253) {
        p.push_back((uint8_t)n);
    } else {
        p = {0xFD, (uint8_t)n, (uint8_t)(n >> 8)};
    }
    for (auto &h : hashes) {
        p.push_back((uint8_t)type);
        p.insert(p.end(), {0, 0, 0});
        p.insert(p.end(), h.begin(), h.end());
    }
    return p;
}

TEST(P2pServe, ServesHeadersBlocksAndStages) {
    vt::StderrCapture cap;
    Node node;
    fill_store(node.db, 300);  // window keeps heights 11..299
    node.start();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    ASSERT_EQ(py.cmd("s connect 127.0.0.1 " + std::to_string(node.port) + " 127.0.0.40"), "connected");
    ASSERT_EQ(py.cmd("s version /py:1/ 0 - 1 0"), "sent");
    std::string v = py.cmd("s expect version 3");
    EXPECT_NE(v.find("services=1024"), std::string::npos) << v;  // the store has a tip
    py.cmd("s send verack -");

    std::vector<uint8_t> unknown(32, 0xEE);
    EXPECT_EQ(py.cmd("s send getheaders " + vt::to_hex(locator({unknown}))), "sent");
    EXPECT_EQ(py.cmd("s expect headers 3"), "got headers n=300");
    EXPECT_EQ(py.cmd("s send getheaders " + vt::to_hex(locator({unknown, store_hash(node.db, 250)}))), "sent");
    EXPECT_EQ(py.cmd("s expect headers 3"), "got headers n=49");

    // getblocks: located block older than the window gets nothing; inside it, an inv.
    EXPECT_EQ(py.cmd("s send getblocks " + vt::to_hex(locator({store_hash(node.db, 5)}))), "sent");
    EXPECT_EQ(py.cmd("s silent 1"), "quiet");
    EXPECT_EQ(py.cmd("s send getblocks " + vt::to_hex(locator({store_hash(node.db, 290)}))), "sent");
    std::string r = py.cmd("s expect inv 3");
    EXPECT_TRUE(starts(r, "got inv n=9 2:")) << r;

    // getdata of 17 blocks: 16 served, then the budget line.
    std::vector<std::vector<uint8_t>> want;
    for (int h = 280; h < 297; h++) want.push_back(store_hash(node.db, h));
    EXPECT_EQ(py.cmd("s send getdata " + vt::to_hex(inv(2, want))), "sent");
    for (int i = 0; i < 16; i++) ASSERT_TRUE(starts(py.cmd("s expect block 3"), "got block")) << i;
    EXPECT_EQ(py.cmd("s silent 1"), "quiet");
    EXPECT_TRUE(eventually([&] { return cap.text().find("serve: getdata budget 127.0.0.40:") != std::string::npos; }, 1000));
    EXPECT_NE(cap.text().find(" blocks=16 bytes=1296\n"), std::string::npos);

    // inv of 200 unknown transactions and 20 unknown blocks: 128 + 16 requested at once.
    std::vector<std::vector<uint8_t>> txs, blks;
    for (int i = 0; i < 200; i++) txs.push_back(std::vector<uint8_t>(32, (uint8_t)i));
    for (int i = 0; i < 20; i++) {
        std::vector<uint8_t> h(32, 0xB0);
        h[0] = (uint8_t)i;
        blks.push_back(h);
    }
    std::vector<uint8_t> both = {220}, t1 = inv(1, txs, false), b2 = inv(2, blks, false);
    both.insert(both.end(), t1.begin(), t1.end());
    both.insert(both.end(), b2.begin(), b2.end());
    EXPECT_EQ(py.cmd("s send inv " + vt::to_hex(both)), "sent");
    r = py.cmd("s expect getdata 3");
    EXPECT_TRUE(starts(r, "got getdata n=144 1:")) << r;

    // A delivered block is staged once.
    uint64_t seq0 = idx_serve_stage_seq.load();
    std::vector<uint8_t> blk(81, 0x21);
    EXPECT_EQ(py.cmd("s send block " + vt::to_hex(blk)), "sent");
    EXPECT_EQ(py.cmd("s send block " + vt::to_hex(blk)), "sent");
    EXPECT_EQ(py.cmd("s send ping 0000000000000000"), "sent");
    EXPECT_TRUE(starts(py.cmd("s expect pong 3"), "got pong"));
    EXPECT_EQ(idx_serve_stage_seq.load(), seq0 + 1);
    // Oversized counts score 20 and 10.
    EXPECT_EQ(py.cmd("s send getheaders 7f110100fdd107"), "sent");
    EXPECT_EQ(py.cmd("s send inv fe51c30000"), "sent");  // FE form: ignored
    EXPECT_EQ(py.cmd("s send inv fd51c3"), "sent");      // 50,001
    EXPECT_TRUE(eventually([&] {
        std::string t = cap.text();
        return t.find("(getheaders nloc)") != std::string::npos && t.find("+20 -> 30 (inv count)") != std::string::npos;
    }, 2000)) << cap.text();
}

// A getblocks whose locator names nothing we store (a peer still at the checkpoint, whose
// header is never stored) is answered from our lowest stored height, as a node answers from
// its genesis, while that height is still in the block window; past it, not at all (the
// peer then learns that we cannot serve it).
TEST(P2pServe, GetblocksWeCannotPlaceIsAnsweredFromTheLowestHeight) {
    struct Case {
        const char *label;
        int stored;         // heights 0..stored-1 in the store
        const char *reply;  // what the peer sees
    } cases[] = {
        {"all of it in the window", 20, "got inv n=20 2:"},
        {"the lowest height gone from the window", 300, "quiet"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        Node node;
        fill_store(node.db, tc.stored);
        node.start();
        vt::PyPeer py;
        ASSERT_TRUE(py.start());
        ASSERT_EQ(py.cmd("s connect 127.0.0.1 " + std::to_string(node.port) + " 127.0.0.41"), "connected");
        ASSERT_EQ(py.cmd("s version /py:1/ 0 - 1 0"), "sent");
        ASSERT_TRUE(starts(py.cmd("s expect version 3"), "got version"));
        ASSERT_TRUE(starts(py.cmd("s expect verack 3"), "got verack"));
        py.cmd("s send verack -");
        std::vector<uint8_t> unknown(32, 0xEE);
        EXPECT_EQ(py.cmd("s send getblocks " + vt::to_hex(locator({unknown}))), "sent");
        std::string r = tc.reply == std::string("quiet") ? py.cmd("s silent 1") : py.cmd("s expect inv 3");
        EXPECT_TRUE(starts(r, tc.reply)) << r;
        if (tc.stored == 20) {
            // The first hash listed is the lowest height's.
            std::vector<uint8_t> low = store_hash(node.db, 0);
            std::reverse(low.begin(), low.end());
            EXPECT_NE(r.find("2:" + vt::to_hex(low)), std::string::npos) << r;
        }
    }
}

// ---- timers on the test clock ----

// ---- address floods ----

int64_t peer_rows(const std::string &db_path) {
    sqlite3 *db = idx_db_open(db_path.c_str());
    if (!db) return -1;
    int64_t n = -1;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM peers", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    idx_db_close(db);
    return n;
}

// 20 hosts each send 20 addr messages of 1,000 fresh addresses (every message within the
// count limit). The address book stays within its bound at every look and keeps the peers
// that answered us; each flooder is scored for its rate and banned; an honest peer gets its
// ping and getheaders answered while the flood runs.
TEST(P2pServe, AddrFloodIsBoundedScoredAndDoesNotStallTheLoop) {
    Node node;
    fill_store(node.db, 20);
    std::vector<std::string> good;
    {
        sqlite3 *db = idx_db_open(node.db.c_str());
        ASSERT_NE(db, nullptr);
        for (int i = 1; i <= 8; i++) {
            good.push_back("198.51.100." + std::to_string(i) + ":18444");
            idx_db_peer_seen(db, good.back().c_str(), 1, "/good:1/", net_now() - 86400);
        }
        idx_db_close(db);
    }
    node.start();
    vt::PyPeer honest;
    ASSERT_TRUE(honest.start());
    handshake(honest, "h", node.port, 2);
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    const int kFlooders = 20;
    for (int i = 0; i < kFlooders; i++) handshake(py, "f" + std::to_string(i), node.port, 100 + i);
    for (int i = 0; i < kFlooders; i++)
        ASSERT_EQ(py.cmd("f" + std::to_string(i) + " addrflood 20 1000 " + std::to_string(i)), "started");

    // The honest peer while the flood is on (each answer waited for; the bound is a hang's).
    std::vector<uint8_t> unknown(32, 0xEE);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        char nonce[17];
        snprintf(nonce, sizeof nonce, "%016x", round + 1);
        EXPECT_EQ(honest.cmd(std::string("h send ping ") + nonce), "sent");
        EXPECT_EQ(honest.cmd("h expect pong 120", 150000), std::string("got pong len=8 hex=") + nonce);
        EXPECT_EQ(honest.cmd("h send getheaders " + vt::to_hex(locator({unknown}))), "sent");
        EXPECT_EQ(honest.cmd("h expect headers 120", 150000), "got headers n=20");
        int64_t rows = peer_rows(node.db);
        EXPECT_GE(rows, 8);
        EXPECT_LE(rows, IDX_PEERS_MAX);
    }
    for (int i = 0; i < kFlooders; i++) {
        std::string r = py.cmd("f" + std::to_string(i) + " floodwait 120", 150000);
        EXPECT_TRUE(starts(r, "sent ") || starts(r, "closed ")) << r;
    }
    // Every flooder is dropped; the honest peer stays.
    conn_record recs[64];
    EXPECT_TRUE(eventually([&] { return idx_serve_conns(recs, 64) == 1; }, 60000));
    EXPECT_EQ(honest.cmd("h send ping 00000000000000ff"), "sent");
    EXPECT_EQ(honest.cmd("h expect pong 120", 150000), "got pong len=8 hex=00000000000000ff");
    ASSERT_EQ(node.finish(), 0);

    // The book filled up to its bound (the first message of each flooder was taken) and no
    // further; the peers that answered us are all there.
    EXPECT_EQ(peer_rows(node.db), IDX_PEERS_MAX);
    sqlite3 *db = idx_db_open(node.db.c_str());
    ASSERT_NE(db, nullptr);
    char best[16][IDX_PEER_ADDR];
    int nb = idx_db_peers_best(db, best, 16);
    idx_db_close(db);
    std::vector<std::string> kept;
    for (int i = 0; i < nb; i++)
        if (std::string(best[i]).rfind("198.51.100.", 0) == 0) kept.push_back(best[i]);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, good);
    // Scored for the rate, each flooder's host is banned; the honest host is not.
    for (int i = 0; i < kFlooders; i++)
        EXPECT_EQ(net_policy_banned(("127.0.0." + std::to_string(100 + i)).c_str(), net_now()), 1) << i;
    EXPECT_EQ(net_policy_banned("127.0.0.2", net_now()), 0);
}

TEST(P2pServe, PingSilenceAndStallTimers) {
    vt::StderrCapture cap;
    Node node;
    node.start();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "t", node.port, 50);
    ASSERT_EQ(py.cmd("u connect 127.0.0.1 " + std::to_string(node.port) + " 127.0.0.52"), "connected");
    conn_record recs[64];
    ASSERT_TRUE(eventually([&] {  // the loop took it in before the clock moves
        int n = idx_serve_conns(recs, 64);
        for (int i = 0; i < n; i++)
            if (std::string(recs[i].peer).rfind("127.0.0.52:", 0) == 0) return true;
        return false;
    }, 2000));
    net_clock_advance(121);  // handshaken and silent > 120 s: pinged; unhandshaken > 60 s: dropped
    std::string r = py.cmd("t expect ping 3");
    EXPECT_TRUE(starts(r, "got ping len=8")) << r;
    EXPECT_EQ(py.cmd("u silent 30", 60000), "closed");
    EXPECT_TRUE(eventually([&] { return cap.text().find("serve: 127.0.0.52:") != std::string::npos; }, 1000));
    EXPECT_NE(cap.text().find("stalled in handshake 12"), std::string::npos) << cap.text();
    net_clock_advance(600);
    EXPECT_EQ(py.cmd("t silent 30", 60000), "closed");
    EXPECT_TRUE(eventually([&] { return cap.text().find("s — dropping dead conn") != std::string::npos; }, 1000));
}

// The stop word ends the loop, also while a dial's handshake waits on a peer that never
// answers.
TEST(P2pServe, StopDuringDialingPass) {
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    std::string r = py.cmd("L listen 127.0.0.60 0");
    ASSERT_TRUE(starts(r, "listening "));
    Node node;
    node.start("127.0.0.60:" + r.substr(10), nullptr, false);
    conn_record recs[64];
    ASSERT_TRUE(eventually([&] { return idx_serve_conns(recs, 64) == 1; }, 3000));  // loop running
    net_clock_advance(5);  // the first dialing pass is due
    ASSERT_TRUE(starts(py.cmd("d accept L 5"), "accepted"));
    EXPECT_TRUE(starts(py.cmd("d expect version 3"), "got version"));
    node.stop.store(1);
    EXPECT_TRUE(eventually([&] { return node.finished.load() == 1; }, 2000));
    EXPECT_EQ(node.finish(), 0);
}

// Our own listener in the peer list: the nonce comes back, the slot is released, the
// host's peer rows are dropped and the self-seed flag is set.
TEST(P2pServe, SelfConnectReleasesSlot) {
    vt::StderrCapture cap;
    Node node;
    int port = vt::free_port();
    {
        sqlite3 *db = idx_db_open(node.db.c_str());
        idx_db_peer_seen(db, ("127.0.0.1:" + std::to_string(port)).c_str(), 1, "", 100);
        idx_db_peer_seen(db, "198.51.100.77:1", 1, "", 100);
        idx_db_close(db);
    }
    idx_self_seed.store(0);
    node.port = port;
    std::string peers = "127.0.0.1:" + std::to_string(port);
    node.th = std::thread([&] {
        node.result = idx_serve("regtest", node.db.c_str(), (uint16_t)port, peers.c_str(), &node.stop, nullptr);
    });
    conn_record recs[64];
    ASSERT_TRUE(eventually([&] { return idx_serve_conns(recs, 64) == 1; }, 3000));  // loop running
    net_clock_advance(5);
    EXPECT_TRUE(eventually([&] { return cap.text().find("is ourselves (self-connect)") != std::string::npos; }, 5000))
        << cap.text();
    EXPECT_NE(cap.text().find("serve: 127.0.0.1:" + std::to_string(port) + " is ourselves (self-connect) — dropping self-seed"),
              std::string::npos);
    EXPECT_EQ(idx_self_seed.load(), 1);
    EXPECT_TRUE(eventually([&] { return idx_serve_conns(recs, 64) == 0; }, 2000));
    EXPECT_EQ(node.finish(), 0);
    sqlite3 *db = idx_db_open(node.db.c_str());
    idx_peer_row rows[8];
    int n = idx_db_peers_rows(db, rows, 8);
    idx_db_close(db);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(rows[0].addr, "198.51.100.77:1");
    idx_self_seed.store(0);
}

// Peer lists are cut at whole entries only.
TEST(P2pServe, PeerListWholeEntries) {
    char out[64][80];
    std::string list;
    std::vector<std::string> tokens;
    for (int i = 0; list.size() < 530; i++) {
        tokens.push_back("10.0.0." + std::to_string(i % 250) + ":" + std::to_string(1000 + i));
        list += tokens.back() + ",";
    }
    int n = serve_peer_list(list.c_str(), out, 64);
    ASSERT_GT(n, 0);
    size_t used = 0;
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(out[i], tokens[i]);  // whole entries, never a cut host or port
        used += tokens[i].size() + 1;
    }
    EXPECT_LE(used - 1, 511u);
    EXPECT_GT(used + tokens[n].size(), 511u);  // the next one would cross the limit
    std::string longone(85, 'a');
    vt::StderrCapture cap;
    n = serve_peer_list(("1.2.3.4," + longone + ",5.6.7.8:9").c_str(), out, 64);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(out[1], "5.6.7.8:9");
    EXPECT_EQ(serve_peer_list("a,,b", out, 1), 1);
}

}  // namespace

namespace {

// While a dial's handshake holds the loop, inbound peers keep talking and the test clock
// jumps past every silence limit: what sits unread is read before anyone is judged silent.
TEST(P2pServe, LongDialDoesNotDropTalkingInbound) {
    vt::StderrCapture cap;
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    std::string r = py.cmd("L listen 127.0.0.80 0");
    ASSERT_TRUE(starts(r, "listening "));
    Node node;
    node.start("127.0.0.80:" + r.substr(10));
    handshake(py, "a", node.port, 81);
    conn_record recs[64];
    ASSERT_TRUE(eventually([&] { return idx_serve_conns(recs, 64) == 2; }, 3000));
    ASSERT_EQ(py.cmd("b connect 127.0.0.1 " + std::to_string(node.port) + " 127.0.0.82"), "connected");
    net_clock_advance(5);  // the dialing pass is due; its peer never answers
    ASSERT_TRUE(starts(py.cmd("s accept L 5"), "accepted"));
    EXPECT_EQ(py.cmd("a send ping 0a0a0a0a0a0a0a0a"), "sent");
    EXPECT_EQ(py.cmd("b version /py:2/ 1 - 5 0"), "sent");
    net_clock_advance(601);
    EXPECT_EQ(py.cmd("s close"), "closed");  // the dial fails now, and the loop reads on
    EXPECT_EQ(py.cmd("a expect pong 6"), "got pong len=8 hex=0a0a0a0a0a0a0a0a");
    EXPECT_TRUE(starts(py.cmd("b expect verack 6"), "got verack"));
    EXPECT_EQ(py.cmd("a send ping 0b0b0b0b0b0b0b0b"), "sent");
    EXPECT_EQ(py.cmd("a expect pong 3"), "got pong len=8 hex=0b0b0b0b0b0b0b0b");
    std::string log = cap.text();
    EXPECT_EQ(log.find("dropping dead conn"), std::string::npos) << log;
    EXPECT_EQ(log.find("stalled in handshake"), std::string::npos) << log;
}

}  // namespace

namespace {

// A signed transaction from one peer is accepted into the relay pool, announced to the
// other handshaken peer, served on its getdata, and listed on "mempool".
TEST(P2pServe, RelaysTransactions) {
    Node node;
    node.start();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "a", node.port, 90);
    handshake(py, "b", node.port, 91);
    std::string r = py.cmd("a tx");
    ASSERT_TRUE(starts(r, "sent ")) << r;
    std::string txid = r.substr(5, 64);
    r = py.cmd("b expect inv 3");
    ASSERT_EQ(r, "got inv n=1 1:" + txid);
    EXPECT_EQ(py.cmd("a silent 1"), "quiet");  // not echoed to the sender
    std::vector<uint8_t> id = vt::from_hex(txid);
    std::reverse(id.begin(), id.end());
    std::vector<uint8_t> gd = {1, 1, 0, 0, 0};
    gd.insert(gd.end(), id.begin(), id.end());
    EXPECT_EQ(py.cmd("b send getdata " + vt::to_hex(gd)), "sent");
    EXPECT_TRUE(starts(py.cmd("b expect tx 3"), "got tx"));
    EXPECT_EQ(py.cmd("b send mempool -"), "sent");
    EXPECT_EQ(py.cmd("b expect inv 3"), "got inv n=1 1:" + txid);
    // Announcing it again asks for nothing: the pool has it.
    std::vector<uint8_t> again = gd;
    EXPECT_EQ(py.cmd("a send inv " + vt::to_hex(again)), "sent");
    EXPECT_EQ(py.cmd("a silent 1"), "quiet");
}

}  // namespace

namespace {

// Every 2 s: getblocks with a thinning locator to overlay peers that are ahead, and an inv
// of each new block in the serve store to every handshaken peer.
TEST(P2pServe, AnnouncesLocatorAndNewBlocks) {
    Node node;
    fill_store(node.db, 40);
    node.start();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    handshake(py, "m", node.port, 100, "/vexonet-x:1/", 100);
    // Heights 39, 38, 37, 36, 34, 30, 22, 6: eight hashes, version, count and stop hash.
    EXPECT_EQ(py.cmd("m expect getblocks 4").substr(0, 21), "got getblocks len=293");
    char path[512];
    serve_store_path(node.db.c_str(), "regtest", path, sizeof path);
    serve_store *s = serve_store_open(path);
    uint8_t blk[81] = {0}, hash[32];
    blk[0] = 2;
    serve_store_hash_at(s, 39, blk + 4);
    idx_sha256d(blk, 80, hash);
    serve_store_put(s, 40, hash, blk, 80, blk, sizeof blk, 40);
    serve_store_close(s);
    std::vector<uint8_t> disp(hash, hash + 32);
    std::reverse(disp.begin(), disp.end());
    EXPECT_EQ(py.cmd("m expect inv 4"), "got inv n=1 2:" + vt::to_hex(disp));
}

}  // namespace
