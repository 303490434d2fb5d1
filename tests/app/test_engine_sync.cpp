// The chain sync thread against a real node: litecoind -regtest speaks the same P2P protocol
// and scrypt proof of work (test-only coin row "ltcregtest").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app/engine.h"
#include <sys/stat.h>
#include <unistd.h>

#include "common/db_damage.h"
#include "common/litecoind_harness.h"
#include "common/small_disk.h"
#include "common/test_util.h"
#include "indexer/crawl.h"
#include "indexer/p2p_wire.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"
#include "model/chain_status.h"

namespace {

using clk = std::chrono::steady_clock;

double secs_since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// seconds is the usual bound, stretched so that only a hang fails on a loaded machine.
template <class Pred>
bool wait_for(Pred p, double seconds) {
    auto t = clk::now();
    while (secs_since(t) < std::max(seconds, 120.0)) {
        if (p())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return p();
}

eng_status status() {
    eng_status s;
    engine_status(&s);
    return s;
}

class EngineSync : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vt::Litecoind::available())
            GTEST_SKIP() << "litecoind not installed";
        sync_coin_register(vt::ltc_regtest_coin());
        sync_waits w{3000, 800, 5000};  // short idle turns: a run ends a second after catching up
        sync_set_waits(&w);
        sync_parity_reset();
        conns_publish(nullptr, 0);
        ASSERT_TRUE(node.start(dir.path + "/ltc")) << "litecoind did not start";
        db = dir.path + "/ltc.db";
        peer = "127.0.0.1:" + std::to_string(node.p2p_port);
        // A pause longer than any wait here: a run that starts early was woken, not timed.
        engine_set_pauses(3600, 0);
    }
    void TearDown() override {
        engine_stop();
        conns_publish(nullptr, 0);
        engine_set_pauses(20, 3);
        sync_set_waits(nullptr);
    }
    vt::TempDir dir;
    vt::Litecoind node;
    std::string db, peer;
};

} // namespace

TEST_F(EngineSync, FollowsTheTipAndWakesOnAStagedBlock) {
    ASSERT_EQ(node.mine(30).size(), 30u);
    ASSERT_EQ(engine_start("ltcregtest", db.c_str(), peer.c_str()), 1);
    EXPECT_EQ(engine_start("ltcregtest", db.c_str(), peer.c_str()), 1);  // already running
    ASSERT_TRUE(wait_for([] { return status().tip == 30; }, 60)) << "tip " << status().tip;
    eng_status s = status();
    EXPECT_TRUE(s.started);
    EXPECT_GE(s.runs, 0);

    // Wait until the thread sits in its hour-long pause, then mine and raise the stage counter
    // as the serve loop does for a block a peer delivered: the next run starts. The counter
    // is raised again until it does, as blocks keep arriving: the pause may have begun just
    // after a raise.
    ASSERT_TRUE(wait_for([] { eng_status e = status(); return e.runs >= 1 && !e.in_progress; }, 30));
    int64_t runs = status().runs;
    ASSERT_EQ(status().in_progress, 0);
    ASSERT_EQ(node.mine(5).size(), 5u);
    bool woke = false;
    for (auto t = clk::now(); !woke && secs_since(t) < 120;) {
        idx_serve_stage_seq.fetch_add(1);
        auto r = clk::now();
        while (!woke && secs_since(r) < 1) {
            eng_status e = status();
            woke = e.in_progress || e.runs > runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(woke);
    ASSERT_TRUE(wait_for([] { return status().tip == 35; }, 60)) << "tip " << status().tip;
    EXPECT_EQ(status().last_result, 0);
    EXPECT_GT(status().peer_height, 0);

    engine_stop();
    EXPECT_FALSE(status().started);
}

// A chain db on a disk with no room left: the peer answers, the run fails for want of
// space, and the status says so rather than blaming the peer. With room again the next run
// catches up and the mark goes.
TEST_F(EngineSync, AFullDiskIsSaidNotAnUnreachablePeer) {
    VT_SMALL_DISK(disk, 2 * 1024 * 1024);
    ASSERT_EQ(node.mine(30).size(), 30u);
    std::string full_db = disk.path + "/ltc.db";
    ASSERT_LT(disk.fill(0), 4096u);
    ASSERT_EQ(engine_start("ltcregtest", full_db.c_str(), peer.c_str()), 1);
    ASSERT_TRUE(wait_for([] { eng_status e = status(); return e.runs >= 1 && !e.in_progress; }, 60));
    eng_status s = status();
    EXPECT_NE(s.last_result, 0);
    EXPECT_GE(s.last_result, 0);  // a run ended
    EXPECT_EQ(s.outcome, SYNC_DISK_FULL) << s.line;
    EXPECT_EQ(chain_state_of(s.outcome, s.other_chain), CHAIN_DISK_FULL);
    EXPECT_EQ(std::string(s.db_path), full_db);

    ASSERT_EQ(unlink((disk.path + "/filler").c_str()), 0);
    for (auto t = clk::now(); status().tip < 30 && secs_since(t) < 120;) {
        idx_serve_stage_seq.fetch_add(1);  // wakes the thread from its pause
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(wait_for([] { eng_status e = status(); return e.tip == 30 && !e.in_progress; }, 60));
    s = status();
    EXPECT_EQ(s.last_result, 0);
    EXPECT_EQ(chain_state_fault(chain_state_of(s.outcome, s.other_chain)), 0) << s.line;
    engine_stop();
}

// The wrong reason is not given either way: a peer nobody answers at is no full disk.
TEST(EngineSyncNoPeer, AnUnreachablePeerIsNoFullDisk) {
    vt::TempDir dir;
    engine_set_pauses(3600, 0);
    std::string db = dir.path + "/regtest.db";
    ASSERT_EQ(engine_start("regtest", db.c_str(), "127.0.0.1:1"), 1);
    ASSERT_TRUE(wait_for([] { eng_status e = status(); return e.runs >= 1 && !e.in_progress; }, 60));
    eng_status s = status();
    EXPECT_NE(s.last_result, 0);
    EXPECT_EQ(s.outcome, SYNC_NO_PEER) << s.line;
    EXPECT_EQ(s.other_chain, 0);
    EXPECT_EQ(chain_state_of(s.outcome, s.other_chain), CHAIN_UNREACHABLE);
    engine_stop();
    engine_set_pauses(20, 3);
}

// A link at the chain db's -wal is refused, and the status says the chain db cannot be
// opened (naming the file), not that a peer is unreachable. The link is left as it was.
TEST(EngineSyncNoPeer, ALinkAtTheWalIsAChainDbThatWontOpen) {
    vt::TempDir dir;
    engine_set_pauses(3600, 0);
    const std::string db = dir.path + "/regtest.db", target = dir.path + "/elsewhere";
    { std::FILE *f = std::fopen(target.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    ASSERT_EQ(symlink(target.c_str(), (db + "-wal").c_str()), 0);
    ASSERT_EQ(engine_start("regtest", db.c_str(), "127.0.0.1:1"), 1);
    ASSERT_TRUE(wait_for([] { eng_status e = status(); return e.runs >= 1 && !e.in_progress; }, 60));
    eng_status s = status();
    EXPECT_NE(s.last_result, 0);
    EXPECT_EQ(s.outcome, SYNC_DB_UNOPENABLE) << s.line;
    EXPECT_EQ(chain_state_of(s.outcome, s.other_chain), CHAIN_DB_UNOPENABLE);
    EXPECT_EQ(std::string(s.db_path), db);
    struct stat st;
    ASSERT_EQ(lstat((db + "-wal").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    engine_stop();
    engine_set_pauses(20, 3);
}

TEST_F(EngineSync, StopDuringASyncReturnsPromptly) {
    ASSERT_EQ(node.mine(200).size(), 200u);
    ASSERT_EQ(engine_start("ltcregtest", db.c_str(), peer.c_str()), 1);
    ASSERT_TRUE(wait_for([] { return status().in_progress == 1; }, 10));
    ASSERT_EQ(status().in_progress, 1);
    auto t = clk::now();
    engine_stop();
    double took = secs_since(t);
    EXPECT_LT(took, 120.0);  // bounded by the indexer's current wait, never the hour-long pause
    EXPECT_EQ(idx_sync_stop.load(), 0);
    eng_status s = status();
    EXPECT_FALSE(s.started);
    EXPECT_FALSE(s.in_progress);
    std::printf("engine_stop during a sync took %.2f s\n", took);
}

TEST_F(EngineSync, CrawlRequestIgnoredWhileAMeshPeerIsConnected) {
    ASSERT_EQ(node.mine(3).size(), 3u);
    // Not started: no request.
    engine_crawl_start();
    EXPECT_EQ(engine_crawl_busy(), 0);

    ASSERT_EQ(engine_start("ltcregtest", db.c_str(), peer.c_str()), 1);
    ASSERT_TRUE(wait_for([] { return status().tip == 3; }, 60));

    conn_record rec{};
    std::snprintf(rec.peer, sizeof rec.peer, "127.0.0.7:18444");
    std::snprintf(rec.agent, sizeof rec.agent, "/vexonet-desktop:0.2.3/");
    rec.connected = rec.handshaken = 1;
    conns_publish(&rec, 1);
    engine_crawl_start();
    EXPECT_EQ(engine_crawl_busy(), 0);

    // A mesh link counts as well as the agent.
    std::snprintf(rec.agent, sizeof rec.agent, "/Satoshi:0.21/");
    rec.mesh_link = 1;
    conns_publish(&rec, 1);
    engine_crawl_start();
    EXPECT_EQ(engine_crawl_busy(), 0);

    // A connected peer of another kind does not stop the request; the thread then runs the
    // crawler after its next sync, which a stop request cuts short.
    rec.mesh_link = 0;
    conns_publish(&rec, 1);
    crawl_status cs0{};
    idx_crawl_status(&cs0);
    engine_crawl_start();
    EXPECT_EQ(engine_crawl_busy(), 1);
    ASSERT_TRUE(wait_for(
        [&] {
            crawl_status cs{};
            idx_crawl_status(&cs);
            return cs.passes > cs0.passes || !engine_crawl_busy();
        },
        60));
    engine_crawl_stop();
    ASSERT_TRUE(wait_for([] { return engine_crawl_busy() == 0; }, 30));
}

// A node of another chain (litecoin's regtest answers our regtest magic) is no peer of ours:
// the runs fail and publish no peer height, so the status line says the peer is
// unreachable, never synced.
TEST_F(EngineSync, ANodeOfAnotherChainIsNeverSynced) {
    ASSERT_EQ(node.mine(5).size(), 5u);
    const std::string other = dir.path + "/regtest.db";
    ASSERT_EQ(engine_start("regtest", other.c_str(), peer.c_str()), 1);
    ASSERT_TRUE(wait_for([] { eng_status e = status(); return e.runs >= 1 && !e.in_progress; }, 60));
    eng_status s = status();
    EXPECT_NE(s.last_result, 0);
    EXPECT_EQ(s.peer_height, 0);
    EXPECT_EQ(s.tip, 0);
    // Said as what it is: the peer follows another chain.
    EXPECT_EQ(s.outcome, SYNC_NO_PEER) << s.line;
    EXPECT_GE(s.other_chain, 1);
    EXPECT_EQ(chain_state_of(s.outcome, s.other_chain), CHAIN_OTHER_CHAIN);
    engine_stop();
}

// A chain db damaged under a peer that answers: the status says the db is damaged and where
// it is, not that the peer is unreachable.
TEST_F(EngineSync, ADamagedChainDbWithThePeerUpIsSaidSo) {
    ASSERT_EQ(node.mine(30).size(), 30u);
    ASSERT_EQ(engine_start("ltcregtest", db.c_str(), peer.c_str()), 1);
    ASSERT_TRUE(wait_for([] { return status().tip == 30; }, 60)) << "tip " << status().tip;
    engine_stop();
    ASSERT_TRUE(vt::damage_last_leaf(db, "blocks"));
    sync_parity_reset();
    ASSERT_EQ(engine_start("ltcregtest", db.c_str(), peer.c_str()), 1);
    ASSERT_TRUE(wait_for([] { eng_status e = status(); return e.runs >= 1 && !e.in_progress; }, 60));
    eng_status s = status();
    EXPECT_NE(s.last_result, 0);
    EXPECT_EQ(s.outcome, SYNC_DB_DAMAGED) << s.line;
    EXPECT_EQ(std::string(s.line).rfind("chain db damaged: ", 0), 0u) << s.line;
    EXPECT_EQ(chain_state_of(s.outcome, s.other_chain), CHAIN_DB_DAMAGED);
    EXPECT_EQ(std::string(s.db_path), db);
    engine_stop();
}
