// A claim made while the only peer is down, end to end on a real chain db and real sockets:
// the commit that no peer took is not shown as confirming, goes out again with the same
// commitment when a scripted peer listens on that address again, and the claim then folds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "builder_world.h"
#include "common/loopback.h"
#include "common/proc_util.h"
#include "indexer/engine_query.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"

using namespace bw;

namespace {

constexpr int64_t T0 = 1'800'000'000;

// The scripted peer of the broadcaster tests, on a given port, for one session.
struct Peer {
    vt::Child child;
    std::string port;
    explicit Peer(int p) {
        EXPECT_TRUE(child.start({"/usr/bin/python3", std::string(VEXONET_SOURCE_DIR) + "/tests/wallet/bcast_peer.py",
                                 "echo", "127.0.0.1", std::to_string(p)}));
        EXPECT_TRUE(child.read_line(&port, 10000)) << child.err();
    }
    std::string log() {
        std::string all, l;
        while (child.read_line(&l, 15000)) all += l + "\n";
        return all;
    }
};

std::string g_key_file;
int acquire_w(signer_copy *c) {
    std::memset(c, 0, sizeof *c);
    std::memcpy(c->seckey, cfx::Key(W).sec, 32);
    std::snprintf(c->coin, sizeof c->coin, "regtest");
    std::snprintf(c->key_file_path, sizeof c->key_file_path, "%s", g_key_file.c_str());
    return 1;
}
int ready() { return 1; }
int64_t fee() { return 100000; }
int tip_ok(int64_t *tip, int64_t *act) {
    *tip = 100;
    *act = 0;
    return 1;
}

void wait_idle() {
    for (int i = 0; i < 60000; i++) {
        {
            std::lock_guard<std::mutex> lk(g_ops.mu);
            if (!g_ops.worker_running && !g_ops.building) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the worker did not finish";
}

op_status shown() {
    op_status st;
    ops_status(&st);
    return st;
}

void ack_all() {
    for (int i = 0; i <= OPS_RESULTS_MAX; i++) ops_ack();
}

// The one transaction in flight goes into the next block, which the world's chain db folds.
void block_with_inflight(World &w) {
    std::vector<uint8_t> raw;
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        ASSERT_EQ(g_ops.inflight_count, 1);
        raw.assign(g_ops.inflight[0].raw, g_ops.inflight[0].raw + g_ops.inflight[0].raw_len);
    }
    w.c.add(60, {}, {tx_of(raw.data(), (int)raw.size())});
    ASSERT_TRUE(w.fold());
}

struct PeerBack : ::testing::Test {
    void TearDown() override {
        wait_idle();
        ops_reset();
        ops_set_seams(nullptr);
        ops_set_worker_seams(nullptr);
        swl_set_broadcaster(nullptr);
        swl_bcast_set_timing(nullptr);
        engine_stop_read();
    }
    static void engine_stop_read() { engine_read_close(); }
    // The world's wallet and chain db with the ops layer broadcasting through `peer`.
    static void start(World &w, const std::string &peer) {
        base(w);
        g_key_file = w.key_file;
        engine_set_db(w.db_path.c_str());
        ops_reset();
        ops_seams s{};
        s.signer_ready = ready;
        s.fee_k = fee;
        s.model_tip = tip_ok;
        ops_set_seams(&s);
        ops_worker_seams ws{};
        ws.acquire = acquire_w;
        ops_set_worker_seams(&ws);
        const swl_bcast_timing t{2000, 1500, 700, 3000};
        swl_bcast_set_timing(&t);
        ops_init("regtest", w.db_path.c_str(), peer.c_str(), cfx::Key(W).h160);
        // The world's reserves of W would settle through the same peer: not these tests'.
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.settle_sweep_done = 1;
    }
};

} // namespace

TEST_F(PeerBack, ACommitSentWhileThePeerIsDownGoesOutWhenItReturns) {
    World w;
    const int port = vt::free_port();
    ASSERT_GT(port, 0);
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    start(w, peer);
    const std::string side = w.key_file + ".commits";
    auto side_lines = [&] {
        int n = 0;
        std::ifstream f(side);
        for (std::string l; std::getline(f, l);) n++;
        return n;
    };

    // The peer is down: three tries, then the claim waits with its commit unsent. From the
    // first try on the claim is kept, so the status says that the commit waits (never that a
    // broadcast failed), and the tries come from the park.
    ASSERT_EQ(ops_claim("peerback", 13), 1);
    wait_idle();
    {
        const op_status first = shown();
        EXPECT_STREQ(first.hold, "");
        EXPECT_EQ(first.queued_count, 0);
        EXPECT_EQ(first.parked_unsent, 1);
        EXPECT_NE(first.state, 3) << first.msg;
    }
    const int64_t tip = w.folded;
    ops_poll(tip, T0);
    wait_idle();
    ops_poll(tip, T0 + 1);
    wait_idle();
    // Kept to go out again: no failure is shown for it, the status says what waits.
    op_status st = shown();
    EXPECT_NE(st.state, 3) << st.msg;
    EXPECT_EQ(ops_claim_phase("peerback"), CLAIM_PHASE_COMMIT_UNSENT);
    ack_all();
    st = shown();
    EXPECT_EQ(st.parked_unsent, 1);
    EXPECT_EQ(st.parked_claim, 0) << "nothing is confirming";
    EXPECT_EQ(st.inflight_count, 0);
    EXPECT_EQ(side_lines(), 1);

    // The peer is back: the same commitment goes out on the next try and is confirming.
    {
        Peer p(port);
        ASSERT_EQ(p.port, std::to_string(port));
        ops_poll(tip, T0 + 40);
        wait_idle();
        st = shown();
        ASSERT_EQ(st.state, 2) << st.msg;
        EXPECT_STREQ(st.label, "commit 'peerback'");
        EXPECT_EQ(st.echo, 1);
        const std::string log = p.log();
        EXPECT_NE(log.find("recv tx\n"), std::string::npos) << log;
    }
    ack_all();
    st = shown();
    EXPECT_EQ(st.parked_claim, 1);
    EXPECT_EQ(st.parked_unsent, 0);
    EXPECT_EQ(ops_claim_phase("peerback"), CLAIM_PHASE_COMMIT_SENT);
    EXPECT_EQ(side_lines(), 1) << "the commitment of the first try";

    // Its block, and the peer is down again when the claim proper goes: the commit is in a
    // block (not "confirming"), the claim is kept (no failure) and waits for the next block.
    ASSERT_NO_FATAL_FAILURE(block_with_inflight(w));
    for (int i = 0; i < 3; i++) {
        ops_poll(w.folded, T0 + 100 + i);
        wait_idle();
    }
    st = shown();
    EXPECT_NE(st.state, 3) << st.msg;
    EXPECT_EQ(st.parked_claim_due, 1);
    EXPECT_EQ(st.parked_claim, 0) << "the commit is in a block: nothing is confirming";
    EXPECT_EQ(st.parked_unsent, 0);
    EXPECT_EQ(ops_claim_phase("peerback"), CLAIM_PHASE_CLAIM_DUE);
    ASSERT_FALSE(w.has("peerback"));

    // The next block with the peer back: the claim proper goes out and folds.
    w.c.add(60, {}, {});
    ASSERT_TRUE(w.fold());
    {
        Peer p(port);
        ops_poll(w.folded, T0 + 110);
        wait_idle();
        st = shown();
        ASSERT_EQ(st.state, 2) << st.msg;
        EXPECT_STREQ(st.label, "claim 'peerback'");
        p.log();
    }
    EXPECT_EQ(ops_claim_phase("peerback"), CLAIM_PHASE_CLAIM_SENT);
    EXPECT_EQ(shown().parked_claim_due, 0);
    ASSERT_NO_FATAL_FAILURE(block_with_inflight(w));
    ops_poll(w.folded, T0 + 160);
    wait_idle();
    ASSERT_TRUE(w.has("peerback"));
    EXPECT_EQ(memcmp(w.row("peerback").owner, cfx::Key(W).h160, 20), 0);
    // The name is the wallet's: that takes the place of "claim sent · confirms next block" at
    // once, and nothing of its sending is left to show after it.
    st = shown();
    EXPECT_EQ(st.state, 2);
    EXPECT_EQ(st.landed, 1);
    EXPECT_STREQ(st.label, "claim 'peerback'");
    EXPECT_STREQ(st.subject, "peerback");
    ops_ack();
    EXPECT_EQ(shown().state, 0);
    EXPECT_EQ(shown().inflight_count, 0);
    EXPECT_EQ(ops_busy(), 0);
}

// A peer that takes the connection and never answers: while the broadcast waits on it the
// claim is not in flight (nothing has left), and once it gives up no failure is shown for a
// claim that goes out again; the commit is said to be unsent.
TEST_F(PeerBack, APeerThatNeverAnswersIsNotInFlight) {
    World w;
    uint16_t port = 0;
    const int silent = vt::listen_loopback(&port);  // connections complete; nobody reads them
    ASSERT_GE(silent, 0);
    start(w, "127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(ops_claim("quiet", 13), 1);
    EXPECT_EQ(ops_claim_phase("quiet"), CLAIM_PHASE_QUEUED);
    bool seen_building = false;
    for (int i = 0; i < 20000 && !seen_building; i++) {
        {
            std::lock_guard<std::mutex> lk(g_ops.mu);
            seen_building = g_ops.building != 0;
        }
        if (!seen_building) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen_building);
    // The handshake waits on the silent peer: nothing sent, nothing in flight; what the
    // claim will cost is spoken for, none of it spent.
    EXPECT_EQ(ops_claim_phase("quiet"), CLAIM_PHASE_QUEUED);
    op_status st = shown();
    EXPECT_EQ(st.state, 1);
    EXPECT_STREQ(st.label, "commit 'quiet'") << "only the commit goes out";
    EXPECT_EQ(st.inflight_count, 0);
    EXPECT_EQ(ops_unsent_cost(), 100000 + 13);
    EXPECT_EQ(ops_balance_delta(), -(100000 + 13)) << "nothing in flight: all of it unsent";
    wait_idle();
    for (int i = 1; i <= 2; i++) {
        ops_poll(w.folded, T0 + i);
        wait_idle();
    }
    st = shown();
    EXPECT_NE(st.state, 3) << st.msg;
    EXPECT_EQ(st.parked_unsent, 1);
    EXPECT_EQ(st.parked_claim, 0);
    EXPECT_EQ(st.inflight_count, 0);
    EXPECT_EQ(ops_claim_phase("quiet"), CLAIM_PHASE_COMMIT_UNSENT);
    EXPECT_EQ(ops_unsent_cost(), 13) << "the parked claim's rent, not spent";
    EXPECT_EQ(ops_balance_delta(), -13);
    ::close(silent);
}

// Nothing on the bar says "confirms next block" of what is not waiting for a block: a commit
// whose block has come (the peer down when the claim goes) gives way at that block's poll,
// and an op the worker was started for is what is built next, not a queue waiting on the chain.
TEST_F(PeerBack, NothingSaysConfirmsNextBlockOfWhatABlockHoldsOrOfTheOpBuiltNext) {
    World w;
    const int port = vt::free_port();
    ASSERT_GT(port, 0);
    start(w, "127.0.0.1:" + std::to_string(port));
    std::string commit_txid;
    {
        Peer p(port);
        ASSERT_EQ(ops_claim("inblock", 13), 1);
        wait_idle();
        const op_status st = shown();
        ASSERT_EQ(st.state, 2) << st.msg;
        EXPECT_STREQ(st.label, "commit 'inblock'");
        EXPECT_EQ(st.echo, 1);  // the bar says "sent · confirms next block"
        commit_txid = st.txid;
        p.log();
    }
    // The commit's block, with the peer gone: not acknowledged, the sent result would stand.
    ASSERT_NO_FATAL_FAILURE(block_with_inflight(w));
    ops_poll(w.folded, T0 + 100);
    wait_idle();
    op_status st = shown();
    EXPECT_FALSE(st.state == 2 && commit_txid == st.txid) << st.label << " " << st.txid;
    EXPECT_NE(st.state, 3) << st.msg;
    EXPECT_EQ(st.parked_claim_due, 1);  // the bar: the claim is not sent yet
    EXPECT_EQ(st.inflight_count, 0);
    ack_all();
    wait_idle();

    // The worker started for the head op and not yet taken it: that op is being built.
    ops_seams s{};
    s.signer_ready = ready;
    s.fee_k = fee;
    s.model_tip = tip_ok;
    s.kick = [] { g_ops.worker_running = 1; };  // started, not yet running
    ops_set_seams(&s);
    ASSERT_EQ(ops_claim("nextup", 13), 1);
    st = shown();
    EXPECT_EQ(st.queued_count, 1);
    EXPECT_EQ(st.state, 1);
    EXPECT_STREQ(st.label, "commit 'nextup'");
    std::lock_guard<std::mutex> lk(g_ops.mu);
    g_ops.worker_running = 0;
    g_ops.count = 0;
}
