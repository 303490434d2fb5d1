// The op queue against a real node: litecoind -regtest (test-only coin row "ltcregtest") as
// the engine's sync peer and the broadcaster's peer, the wallet on "regtest" (same address
// version). A claim goes commit, block, claim, block; three sends chain their change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/engine.h"
#include "app/platform_env.h"
#include "common/fixture_keys.h"
#include "common/litecoind_harness.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "indexer/chaindb_read.h"
#include "indexer/p2p_wire.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/swl.h"
#include "wallet/wallet.h"

namespace {

using clk = std::chrono::steady_clock;

template <class Pred>
bool wait_for(Pred p, double seconds) {
    auto t = clk::now();
    while (std::chrono::duration<double>(clk::now() - t).count() < seconds) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return p();
}

int64_t tip() {
    eng_status s;
    engine_status(&s);
    return s.tip;
}

op_status ostatus() {
    op_status st;
    ops_status(&st);
    return st;
}

// The status bar has shown every result so far.
void ack_all() {
    for (int i = 0; i <= OPS_RESULTS_MAX; i++) ops_ack();
}

bool worker_idle() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    return !g_ops.worker_running && !g_ops.building;
}

std::string display(const uint8_t txid[32]) {
    uint8_t r[32];
    for (int i = 0; i < 32; i++) r[i] = txid[31 - i];
    return vt::to_hex(r, 32);
}

std::string slurp(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct OpsRoad : ::testing::Test {
    void SetUp() override {
        if (!vt::Litecoind::available()) GTEST_SKIP() << "litecoind not installed";
        home = std::make_unique<PlatformHome>("ops-road");
        sync_coin_register(vt::ltc_regtest_coin());
        sync_waits w{3000, 800, 5000};
        sync_set_waits(&w);
        sync_parity_reset();
        conns_publish(nullptr, 0);
        ASSERT_TRUE(node.start(dir.path + "/ltc")) << "litecoind did not start";
        db = dir.path + "/ltc.db";
        peer = "127.0.0.1:" + std::to_string(node.p2p_port);
        engine_set_pauses(1, 0);
        swl_bcast_timing bt{2000, 3000, 2000, 4000};
        swl_bcast_set_timing(&bt);
        ops_reset();
        ops_set_seams(nullptr);
        ops_set_worker_seams(nullptr);
        vt::StderrCapture cap;
        ASSERT_EQ(wallet_boot("regtest", db.c_str()), 1);
        wallet_read_public(&w_);
        ASSERT_EQ(idx_rd_watch_add(db.c_str(), w_.hash160), 1);
        ASSERT_EQ(node.mine(3, w_.address).size(), 3u);
        ASSERT_EQ(node.mine(101).size(), 101u);
    }
    void TearDown() override {
        wait_for(worker_idle, 60);
        ops_reset();
        engine_stop();
        conns_publish(nullptr, 0);
        engine_set_pauses(20, 3);
        sync_set_waits(nullptr);
        swl_bcast_set_timing(nullptr);
    }
    // Mines one block and waits until the chain db has it.
    int64_t block() {
        int64_t want = node.height() + 1;
        EXPECT_EQ(node.mine(1).size(), 1u);
        EXPECT_TRUE(wait_for([&] { return tip() == want; }, 60)) << "tip " << tip() << " want " << want;
        return want;
    }
    std::string mempool() { return node.rpc("getrawmempool"); }

    vt::TempDir dir;
    std::unique_ptr<PlatformHome> home;
    vt::Litecoind node;
    std::string db, peer;
    wallet_record w_{};
};

} // namespace

TEST_F(OpsRoad, ClaimCommitsThenClaimsAcrossTwoBlocksAndThreeSendsChainTheirChange) {
    ASSERT_EQ(engine_start("ltcregtest", db.c_str(), peer.c_str()), 1);
    ASSERT_TRUE(wait_for([] { return tip() == 104; }, 60)) << "tip " << tip();
    ops_init("regtest", db.c_str(), peer.c_str(), w_.hash160);
    std::string parks = dir.path + "/ops-pending-regtest.txt";
    eng_status es;
    engine_status(&es);
    int64_t rent = es.rate_year > 0 ? es.rate_year : 100000000;

    // The commit: sent, in the node's mempool, the claim parked in the file.
    ASSERT_EQ(ops_claim("roadname", rent), 1);
    ASSERT_TRUE(wait_for(worker_idle, 60));
    op_status st = ostatus();
    ASSERT_EQ(st.state, 2) << st.msg;
    EXPECT_STREQ(st.label, "commit 'roadname'");
    EXPECT_NE(mempool().find(st.txid), std::string::npos) << st.txid;
    EXPECT_EQ(slurp(parks), "c " + std::to_string(rent) + " roadname\n");
    EXPECT_EQ(st.inflight_count, 1);
    ack_all();

    // Its block: the poll retires the commit and queues the claim proper.
    int64_t h = block();
    ops_poll(h, (int64_t)time(nullptr));
    ASSERT_TRUE(wait_for(worker_idle, 60));
    st = ostatus();
    ASSERT_EQ(st.state, 2) << st.msg;
    EXPECT_STREQ(st.label, "claim 'roadname'");
    EXPECT_NE(mempool().find(st.txid), std::string::npos) << st.txid;
    EXPECT_EQ(slurp(parks), "");
    EXPECT_EQ(st.inflight_count, 1);

    // Its block: the name is the wallet's and every record is retired.
    h = block();
    ops_poll(h, (int64_t)time(nullptr));
    ASSERT_TRUE(wait_for(worker_idle, 60));
    idx_name_row row;
    ASSERT_EQ(engine_name_row("roadname", &row), 1);
    EXPECT_EQ(std::memcmp(row.owner, w_.hash160, 20), 0);
    EXPECT_EQ(row.owner_type, 0);
    EXPECT_EQ(row.st, 0);
    st = ostatus();
    EXPECT_EQ(st.state, 2);
    EXPECT_STREQ(st.label, "claim 'roadname'");
    EXPECT_EQ(st.inflight_count, 0);
    EXPECT_EQ(ops_busy(), 0);

    // Three sends before one block: each spends the last one's change; the node takes all.
    auto dest = vt::from_hex(vt::FIXTURE_KEYS[3].h160);
    for (int i = 0; i < 3; i++) ASSERT_EQ(ops_send(dest.data(), 100000000 * (i + 1), 0), 1);
    ASSERT_TRUE(wait_for([] { return worker_idle() && ostatus().queued_count == 0; }, 90));
    std::string ids[3];
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        ASSERT_EQ(g_ops.inflight_count, 3) << g_ops.status.msg;
        for (int i = 0; i < 3; i++) ids[i] = display(g_ops.inflight[i].txid);
        for (int i = 1; i < 3; i++) {
            const ops_inflight &r = g_ops.inflight[i], &p = g_ops.inflight[i - 1];
            ASSERT_TRUE(p.has_change);
            EXPECT_EQ(std::memcmp(r.spent[0].txid, p.txid, 32), 0) << i;
            EXPECT_EQ(r.spent[0].vout, (uint32_t)p.change_index) << i;
        }
    }
    std::string pool = mempool();
    for (auto &id : ids) EXPECT_NE(pool.find(id), std::string::npos) << id;
    h = block();
    ops_poll(h, (int64_t)time(nullptr));
    EXPECT_EQ(ostatus().inflight_count, 0);
    std::string blk = node.rpc("getblock", "[\"" + node.best() + "\"]");
    for (auto &id : ids) EXPECT_NE(blk.find(id), std::string::npos) << id;
}

// The harness runs the queue on its own: two sends wait in flight until the block that holds
// them, then it ends with nothing left, nothing of them shown as still to confirm.
TEST_F(OpsRoad, HarnessSendsEndOnceTheirBlockIsFolded) {
    char dest[64];
    auto d = vt::from_hex(vt::FIXTURE_KEYS[3].h160);
    ASSERT_EQ(wallet_h160_addr(d.data(), dest, sizeof dest), 1);
    vt::RunResult r;
    home->env.set("VEXONET_TEST_BCAST_MS", "2000,3000,2000,4000");
    std::thread run([&] {
        r = vt::run_cmd({harness_path("wallet_harness"), "ops", "regtest", db, peer, "send", dest, "100000000", "+",
                         "send", dest, "200000000", "--sync=ltcregtest", "--seconds=120"},
                        150);
    });
    bool pooled = wait_for(
        [&] {
            std::string p = mempool();
            return std::count(p.begin(), p.end(), '"') >= 4;
        },
        90);
    EXPECT_TRUE(pooled);
    node.mine(1);
    run.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("inflight=1 queued=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("op state=2 label=send"), std::string::npos) << r.out;
    // Once their block is folded nothing says "sent · confirms next block" any more.
    std::string last = r.out.substr(r.out.rfind("op state=", r.out.size() - 2));
    EXPECT_EQ(last.rfind("op state=0 ", 0), 0u) << last;
    EXPECT_NE(last.find("inflight=0 queued=0"), std::string::npos) << last;
}

// The harness's lines and exit status without a node: a send the chain db cannot pay for
// fails, and the last state 3 gives exit 1; a bad op is a usage error.
TEST(OpsHarness, PrintsEachStatusChangeAndEndsOnTheLastState) {
    PlatformHome home("ops-harness");
    std::string db = home.tmp.path + "/r.db";
    auto r = vt::run_cmd({harness_path("wallet_harness"), "ops", "regtest", db, "auto", "send",
                          vt::Litecoind::kBurnAddr, "5000000", "--seconds=20"},
                         60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The worker may take the op, or even refuse it, before the harness first looks: the
    // first line shows it being built (still queued, or taken: the worker was started for it),
    // or already refused; never queued behind the chain.
    const std::string first = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_TRUE(first == "op state=1 label=send txid= msg= hold= inflight=0 queued=1\n" ||
                first == "op state=1 label=send txid= msg= hold= inflight=0 queued=0\n" ||
                first.rfind("op state=3 label=send txid= msg=insufficient spendable balance", 0) == 0)
        << r.out;
    EXPECT_NE(r.out.find("op state=3 label=send txid= msg=insufficient spendable balance"), std::string::npos)
        << r.out;
    r = vt::run_cmd({harness_path("wallet_harness"), "ops", "regtest", db, "auto", "send", "nowhere", "5"}, 60);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // Nothing to do: ends at once.
    r = vt::run_cmd({harness_path("wallet_harness"), "ops", "regtest", db, "auto", "--seconds=20"}, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
