// Two `vexonet-indexer serve` processes on loopback (distinct 127.0.0.x addresses), and
// the serve and crawl commands' own lines and exit codes.
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/codec.h"
#include "indexer/serve_store.h"

namespace {

using namespace std::chrono_literals;

// Tests a prefix only, since replies such as "got verack" may carry more text after the part that
// matters.
bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// A macro because GTEST_SKIP returns from the function it is expanded in, so a helper function
// could not end the test. It also declares the path variable in the test's own scope, which rules
// out wrapping the body in a block.
#define REQUIRE_INDEXER(var)                                                     \
    std::string var = vt::program("vexonet-indexer");                            \
    if (access(var.c_str(), X_OK) != 0) GTEST_SKIP() << "vexonet-indexer not built"

// Stores a minimal block at height h, linked to the one at h - 1 by the hash read back from the
// same store, so heights must be added in ascending order. A failed ASSERT leaves only this
// function; the calling test runs on.
void put_block(const std::string &db, int h, std::vector<uint8_t> *hash_out = nullptr) {
    char path[512];
    ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", path, sizeof path));
    serve_store *s = serve_store_open(path);
    ASSERT_NE(s, nullptr);
    // An 80-byte header plus one zero byte, which is the transaction count: the block holds no
    // transactions.
    uint8_t blk[81] = {0};
    blk[0] = 1;
    serve_store_hash_at(s, h - 1, blk + 4);
    // Byte 68 starts the header's time field, after 4 bytes of version and two 32-byte hashes.
    // Putting h there gives blocks different headers, for heights up to 255.
    blk[68] = (uint8_t)h;
    blk[70] = 0x5A;
    uint8_t hash[32];
    idx_sha256d(blk, 80, hash);
    serve_store_put(s, h, hash, blk, 80, blk, sizeof blk, h);
    serve_store_close(s);
    if (hash_out) hash_out->assign(hash, hash + 32);
}

// Opens the store afresh on each call, so a poll sees what the running node has written since the
// last one.
int staged(const std::string &db, const std::vector<uint8_t> &hash) {
    char path[512];
    serve_store_path(db.c_str(), "regtest", path, sizeof path);
    serve_store *s = serve_store_open(path);
    int r = serve_store_have(s, hash.data());
    serve_store_close(s);
    return r;
}

TEST(P2pProcs, TwoServeProcessesMeshBlocksAndTransactions) {
    REQUIRE_INDEXER(prog);
    vt::TempDir da, db;
    std::string dba = da.path + "/regtest.db", dbb = db.path + "/regtest.db";
    for (int h = 0; h < 5; h++) put_block(dba, h);
    int pa = vt::free_port(), pb = vt::free_port();
    vt::Child a, b;
    ASSERT_TRUE(a.start({prog, "serve", "regtest", dba, std::to_string(pa)}));
    ASSERT_TRUE(a.wait_err("serve: listening on 0.0.0.0:" + std::to_string(pa) +
                           " (agent /vexonet-indexer:0.1/, services 0x400)", 60000)) << a.err();
    ASSERT_TRUE(b.start({prog, "serve", "regtest", dbb, std::to_string(pb), "127.0.0.2:" + std::to_string(pa)}));
    ASSERT_TRUE(b.wait_err("serve: dialed 127.0.0.2:" + std::to_string(pa) + " (agent /vexonet-indexer:0.1/)", 60000))
        << b.err();
    EXPECT_TRUE(a.wait_err("(agent /vexonet-indexer:0.1/)  [mesh]", 60000)) << a.err();
    // Overlay address exchange both ways (loopback addresses are not recorded).
    EXPECT_TRUE(b.wait_err("serve: dnaddr 0 overlay peer(s) from 127.0.0.2:" + std::to_string(pa), 60000)) << b.err();
    // The expected text stops at the colon because the test does not fix B's outgoing port.
    EXPECT_TRUE(a.wait_err("serve: dnaddr 0 overlay peer(s) from 127.0.0.1:", 60000)) << a.err();

    // A new block in A's serve store is announced, fetched by B and staged there.
    std::vector<uint8_t> h5;
    // Written by the test process while A is running, so A has to notice a change it did not make
    // itself.
    put_block(dba, 5, &h5);
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!staged(dbb, h5) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(staged(dbb, h5), 1);

    // A transaction given to A reaches B's pool.
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    for (auto [id, port, src] : {std::tuple{"p", pa, 3}, std::tuple{"q", pb, 4}}) {
        ASSERT_EQ(py.cmd(std::string(id) + " connect 127.0.0.1 " + std::to_string(port) + " 127.0.0." + std::to_string(src)),
                  "connected");
        ASSERT_EQ(py.cmd(std::string(id) + " version /py:1/ 0 - " + std::to_string(src) + " 0"), "sent");
        ASSERT_TRUE(starts(py.cmd(std::string(id) + " expect verack 3"), "got verack"));
        py.cmd(std::string(id) + " send verack -");
    }
    std::string r = py.cmd("p tx");
    ASSERT_TRUE(starts(r, "sent "));
    // "sent " is 5 characters; the 64 hex digits after it are the 32-byte transaction id.
    std::string txid = r.substr(5, 64);
    EXPECT_EQ(py.cmd("q expect inv 5"), "got inv n=1 1:" + txid);  // relayed on by B
    // The first inv shows the relay; asking for the mempool shows that B also kept the
    // transaction.
    EXPECT_EQ(py.cmd("q send mempool -"), "sent");
    EXPECT_EQ(py.cmd("q expect inv 3"), "got inv n=1 1:" + txid);

    EXPECT_EQ(b.terminate(SIGTERM, 60000), 0);
    EXPECT_EQ(a.terminate(SIGTERM, 60000), 0);
}

TEST(P2pProcs, CommandLinesAndPortInUse) {
    REQUIRE_INDEXER(prog);
    vt::TempDir d;
    std::string dbp = d.path + "/regtest.db";
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"serve", "regtest"}, 2, "usage: serve <doge|vxo|testnet|regtest> <db> [port] [host:port,...]\n"},
        {{"serve", "bitcoin", dbp}, 2, "unknown coin bitcoin\n"},
        {{"crawl", "regtest"}, 2, "usage: crawl <doge|vxo|testnet|regtest> <db> [max_dials=8] [host:port,...]\n"},
        {{"crawl", "bitcoin", dbp}, 2, "unknown coin bitcoin\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto res = vt::run_cmd(argv, 10);
        EXPECT_EQ(res.status, c.status) << c.args[0];
        EXPECT_EQ(res.err, c.err) << c.args[0];
    }
    // A port already taken: the second node runs dial-only.
    int port = vt::free_port();
    vt::Child a, b;
    ASSERT_TRUE(a.start({prog, "serve", "regtest", dbp, std::to_string(port)}));
    // B must not start before A holds the port, or B could take it first.
    ASSERT_TRUE(a.wait_err("serve: listening on", 60000));
    vt::TempDir d2;
    ASSERT_TRUE(b.start({prog, "serve", "regtest", d2.path + "/regtest.db", std::to_string(port)}));
    // Matched as one string, so the dial-only line must directly follow the port message. Services
    // read 0x0 here, against 0x400 for a node that listens.
    EXPECT_TRUE(b.wait_err("serve: port " + std::to_string(port) +
                           " already in use (a full node on this host?) — running dial-only, no inbound\n"
                           "serve: dial-only (agent /vexonet-indexer:0.1/, services 0x0)\n", 60000))
        << b.err();
    EXPECT_EQ(b.terminate(SIGTERM, 60000), 0);
    EXPECT_EQ(a.terminate(SIGTERM, 60000), 0);
}

TEST(P2pProcs, CrawlCommandListsMeshPeers) {
    REQUIRE_INDEXER(prog);
    vt::TempDir d;
    std::string dbp = d.path + "/regtest.db";
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    std::string r = py.cmd("L listen 127.0.0.95 0");
    ASSERT_TRUE(starts(r, "listening "));
    std::string addr = "127.0.0.95:" + r.substr(10);
    vt::Child c;
    ASSERT_TRUE(c.start({prog, "crawl", "regtest", dbp, "4", addr}));
    ASSERT_TRUE(starts(py.cmd("a accept L 5"), "accepted"));
    ASSERT_TRUE(starts(py.cmd("a expect version 3"), "got version"));
    // The agent begins with /vexonet-, the prefix the crawl's output lists. 1024 is 0x400, the
    // services value a listening serve logs.
    py.cmd("a version /vexonet-desktop:0.2.3/ 1 - 5 1024");
    py.cmd("a send verack -");
    ASSERT_TRUE(starts(py.cmd("a expect getaddr 3"), "got getaddr"));
    py.cmd("a addrs 198.51.100.3:18444");
    EXPECT_EQ(c.terminate(0, 60000), 0);  // signal 0: just wait for it to finish
    std::string line;
    ASSERT_TRUE(c.read_line(&line, 100));
    EXPECT_EQ(line, "/vexonet- " + addr);
    EXPECT_NE(c.err().find("crawl: 1 dialed, 1 up, 1 /vexonet- this pass (1 known total)"), std::string::npos) << c.err();
}

}  // namespace
