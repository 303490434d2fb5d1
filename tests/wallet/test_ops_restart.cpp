// What the op queue says off the happy path and keeps across a restart: a claim's commit that
// no peer took, transactions in flight, the balance net of what is in flight, and every op's
// result in its turn on the status bar.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/proc_util.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet_ops_fake.h"

using namespace opsfake;

namespace {

constexpr int64_t T0 = 1'800'000'000;

struct Restart : OpsFixture {
    static std::string read(const std::string &p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string inflight_file() const { return tmp.path + "/ops-inflight-regtest.txt"; }
    void restart() {
        wait_idle();
        ops_reset();
        ops_init("regtest", db.c_str(), "auto", kWallet);
    }
    static ops_park_claim park_of(const char *name) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        int i = park_find(name);
        return i >= 0 ? g_ops.claims[i] : ops_park_claim{};
    }
    static int inflight() {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return g_ops.inflight_count;
    }
    static void set_commit_unreached(int n) {
        std::lock_guard<std::mutex> lk(F().mu);
        F().commit_unreached = n;
    }
    static FakeTx built(size_t i) {
        std::lock_guard<std::mutex> lk(F().mu);
        return F().built.at(i);
    }
};

} // namespace

// The peer is down at the commit: the claim stays with an unsent commit, says so, sends the
// same commitment again on every retry, and only a commit a peer took starts the 30-minute
// clock, which a restart and a second claim leave running.
TEST_F(Restart, ACommitNoPeerTookIsSentAgainAndOnlyThenConfirms) {
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().claim_status = 3;  // once sent, the commit is not in a block yet
    }
    set_commit_unreached(3);
    ASSERT_EQ(ops_claim("alpha", 5000), 1);
    wait_idle();
    op_status st = status();
    // Kept at once: the bar says that the commit waits, not that a broadcast failed.
    EXPECT_STREQ(st.hold, "");
    EXPECT_EQ(st.queued_count, 0);
    EXPECT_EQ(st.parked_unsent, 1);
    EXPECT_EQ(st.parked_claim, 0) << "nothing is confirming";
    EXPECT_EQ(ops_claim_phase("alpha"), CLAIM_PHASE_COMMIT_UNSENT);
    for (int i = 1; i <= 2; i++) {
        ops_poll(0, T0 + i);
        wait_idle();
    }
    ASSERT_EQ(builds(), 3);
    EXPECT_EQ(built(1).resend, 1);
    EXPECT_EQ(built(2).resend, 1);
    st = status();
    EXPECT_NE(st.state, 3) << "kept to go out again: no failure shown";
    EXPECT_EQ(park_of("alpha").active, 1) << "the claim is not dropped";
    EXPECT_EQ(read(parks()), "c 5000 alpha unsent\n");
    ack_all();
    // No block yet: tried again every half minute, one try each time.
    ops_poll(0, T0 + 10);
    wait_idle();
    ops_poll(0, T0 + 31);  // 29 s after the last try
    wait_idle();
    EXPECT_EQ(builds(), 3);
    EXPECT_EQ(status().parked_unsent, 1);
    // A restart keeps the unsent commit and tries it at once.
    restart();
    EXPECT_EQ(park_of("alpha").unsent, 1);
    set_commit_unreached(1);
    ops_poll(0, T0 + 41);
    wait_idle();
    EXPECT_EQ(builds(), 4);
    EXPECT_EQ(status().queued_count, 0) << "one try, not three";
    ack_all();
    // The peer is back with a block: the commitment goes out and is confirming from now.
    ops_poll(7, T0 + 50);
    wait_idle();
    ASSERT_EQ(builds(), 5);
    EXPECT_EQ(built(4).resend, 1);
    st = status();
    EXPECT_EQ(st.state, 2);
    EXPECT_STREQ(st.label, "commit 'alpha'");
    ack_all();
    st = status();
    EXPECT_EQ(st.parked_claim, 1);
    EXPECT_EQ(st.parked_unsent, 0);
    EXPECT_EQ(ops_claim_phase("alpha"), CLAIM_PHASE_COMMIT_SENT);
    ops_poll(7, T0 + 60);
    EXPECT_EQ(read(parks()), "c 5000 alpha " + std::to_string(T0 + 60) + "\n");
    // Claiming again takes the rent and leaves the clock alone; so does a restart.
    ASSERT_EQ(ops_claim("alpha", 6000), 1);
    restart();
    EXPECT_EQ(park_of("alpha").first_seen, T0 + 60);
    EXPECT_EQ(park_of("alpha").rent, 6000);
    ops_poll(7, T0 + 60 + 1800);
    wait_idle();
    EXPECT_EQ(park_of("alpha").active, 1);
    ack_all();
    ops_poll(7, T0 + 60 + 1801);
    EXPECT_EQ(park_of("alpha").active, 0);
    EXPECT_STREQ(status().msg, "the commit hasn't appeared in 30 min — open claim again to retry");
}

// Parks files written before the clock was kept still load; a damaged clock is kept aside.
TEST_F(Restart, ParkLinesOldAndNew) {
    std::ofstream(parks()) << "c 100 old\nc 200 sent 1800000000\nc 300 down unsent\nc 400 bad -5\nc 500 junk 12x\n"
                              "c 600 due 1800000000 due\nc 700 odd 1800000000 maybe\n";
    restart();
    EXPECT_EQ(park_of("old").first_seen, 0);
    EXPECT_EQ(park_of("sent").first_seen, 1800000000);
    EXPECT_EQ(park_of("sent").claim_due, 0);
    EXPECT_EQ(park_of("down").unsent, 1);
    EXPECT_EQ(park_of("bad").active, 0);
    EXPECT_EQ(park_of("junk").active, 0);
    // A claim whose commit is in a block and whose claim no peer took stays so after a
    // restart: it is not "confirming" again.
    EXPECT_EQ(park_of("due").claim_due, 1);
    EXPECT_EQ(park_of("due").first_seen, 1800000000);
    EXPECT_EQ(ops_claim_phase("due"), CLAIM_PHASE_CLAIM_DUE);
    EXPECT_EQ(park_of("odd").active, 0);
    EXPECT_EQ(read(parks()), "c 100 old\nc 200 sent 1800000000\nc 300 down unsent\nc 600 due 1800000000 due\n");
    EXPECT_EQ(read(parks() + ".bad"), "c 400 bad -5\nc 500 junk 12x\nc 700 odd 1800000000 maybe\n");
}

// A claim and a send broadcast just before a kill are in flight after the restart: the row,
// the badge and the balance see them until they fold.
TEST_F(Restart, TransactionsInFlightComeBackUntilTheyFold) {
    ASSERT_EQ(ops_claim("alpha", 5000), 1);
    wait_idle();
    ASSERT_EQ(ops_send(kDest, 2000000, 0), 1);
    wait_idle();
    ASSERT_EQ(inflight(), 2);
    const int64_t delta = ops_balance_delta();
    ASSERT_LT(delta, -5000);
    struct stat sb{};
    ASSERT_EQ(::stat(inflight_file().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ops_inflight before[2];
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        before[0] = g_ops.inflight[0];
        before[1] = g_ops.inflight[1];
    }
    restart();
    ASSERT_EQ(inflight(), 2);
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        for (int i = 0; i < 2; i++) {
            const ops_inflight &a = before[i], &b = g_ops.inflight[i];
            EXPECT_EQ(memcmp(a.txid, b.txid, 32), 0);
            EXPECT_STREQ(a.label, b.label);
            EXPECT_EQ(a.spent_count, b.spent_count);
            EXPECT_EQ(memcmp(a.spent, b.spent, sizeof a.spent), 0);
            EXPECT_EQ(a.has_change, b.has_change);
            EXPECT_EQ(a.change_index, b.change_index);
            EXPECT_EQ(a.change_value, b.change_value);
            EXPECT_EQ(a.delta, b.delta);
            EXPECT_EQ(a.anchors, b.anchors);
            EXPECT_STREQ(a.name_label, b.name_label);
            EXPECT_EQ(a.cost, b.cost);
            EXPECT_EQ(a.req.kind, b.req.kind);
            EXPECT_EQ(a.req.amount, b.req.amount);
            EXPECT_STREQ(a.req.name, b.req.name);
            EXPECT_EQ(memcmp(a.req.dest, b.req.dest, 20), 0);
            EXPECT_EQ(a.raw_len, b.raw_len);
            EXPECT_EQ(memcmp(a.raw, b.raw, a.raw_len), 0);
        }
    }
    EXPECT_EQ(ops_balance_delta(), delta);
    char names[8][WREQ_NAME_CAP];
    ASSERT_EQ(ops_claiming(names, 8), 1);
    EXPECT_STREQ(names[0], "alpha");
    EXPECT_EQ(ops_name_pending("alpha"), PEND_CLAIM);
    EXPECT_EQ(status().in_flight, 1);
    // A new op spends the restored chain's change, never its inputs.
    ASSERT_EQ(ops_send(kDest, 3000000, 0), 1);
    wait_idle();
    ASSERT_EQ(inflight(), 3);
    {
        std::lock_guard<std::mutex> lk(F().mu);
        const FakeTx &t = F().built.back();
        ASSERT_EQ(t.chained.size(), 1u);
        EXPECT_EQ(memcmp(t.chained[0].txid, before[1].txid, 32), 0);
    }
    // The first folds: gone from the file too.
    confirm(0);
    ops_poll(10, T0);
    EXPECT_EQ(inflight(), 2);
    restart();
    EXPECT_EQ(inflight(), 2);
    EXPECT_EQ(ops_claiming(names, 8), 0);
    confirm(1);
    confirm(2);
    ops_poll(11, T0 + 1);
    EXPECT_EQ(inflight(), 0);
    restart();
    EXPECT_EQ(inflight(), 0);
    EXPECT_EQ(ops_balance_delta(), 0);
}

// A transaction that never reached the network keeps its 30-minute clock across a restart
// and is then dropped and rebuilt, as without one.
TEST_F(Restart, TheNeverSentClockSurvivesARestart) {
    ASSERT_EQ(ops_send(kDest, 2000000, 0), 1);
    wait_idle();
    ops_poll(5, T0);
    restart();
    ops_poll(5, T0 + 1000);
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        ASSERT_EQ(g_ops.inflight_count, 1);
        EXPECT_EQ(g_ops.inflight[0].first_seen, T0);
    }
    hold_worker(true);
    ops_poll(6, T0 + 1801);
    EXPECT_EQ(inflight(), 0);
    EXPECT_EQ(status().queued_count, 1);
    EXPECT_EQ(read(inflight_file()).find("\nt "), std::string::npos) << "dropped from the file";
    hold_worker(false);
    wait_idle();
}

// A record that cannot be read back is kept aside whole, the others come back.
TEST_F(Restart, AnUnreadableRecordIsKeptAside) {
    ASSERT_EQ(ops_send(kDest, 2000000, 0), 1);
    wait_idle();
    const std::string good = read(inflight_file());
    const std::string junk = "t txid=zz label=00\n";
    std::ofstream(inflight_file(), std::ios::app) << junk;
    {
        vt::StderrCapture cap;
        restart();
        EXPECT_EQ(cap.text(), "ops: kept 1 unreadable in-flight record(s) of " + inflight_file() + " in " +
                                  inflight_file() + ".bad\n");
    }
    EXPECT_EQ(inflight(), 1);
    EXPECT_EQ(read(inflight_file() + ".bad"), junk);
    EXPECT_EQ(read(inflight_file()), good);
    struct stat sb{};
    ASSERT_EQ(::stat((inflight_file() + ".bad").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// The balance net of what is in flight changes only when that does: a parked claim re-queued
// on a new tip costs nothing more while it is queued or built, and what a settle pays back to
// the wallet is not spent.
TEST_F(Restart, TheBalanceDeltaCountsEachCostOnce) {
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().claim_status = 3;
    }
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        ASSERT_EQ(park_claim("alpha", 5000), 1);
    }
    EXPECT_EQ(ops_balance_delta(), -5000);
    hold_worker(true);
    ops_poll(5, T0);
    EXPECT_EQ(status().queued_count, 1);
    EXPECT_EQ(ops_balance_delta(), -5000);
    block_builds(true);
    hold_worker(false);
    wait_entered(1);
    EXPECT_EQ(ops_balance_delta(), -5000) << "while it is built";
    block_builds(false);
    wait_idle();
    EXPECT_EQ(ops_balance_delta(), -5000);
    // A first claim (not parked yet) costs its fee and rent while queued.
    hold_worker(true);
    ASSERT_EQ(ops_claim("beta", 7000), 1);
    EXPECT_EQ(ops_balance_delta(), -5000 - kFee - 7000);
    hold_worker(false);
    wait_idle();
    EXPECT_EQ(ops_balance_delta(), -5000 - 7000);

    reset_all();
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().to_self = 400000000;
    }
    ASSERT_EQ(ops_settle("gamma"), 1);
    wait_idle();
    std::lock_guard<std::mutex> lk(g_ops.mu);
    ASSERT_EQ(g_ops.inflight_count, 1);
    const ops_inflight &r = g_ops.inflight[0];
    EXPECT_EQ(r.delta, r.change_value + 400000000 - 1'000'000'000);
}

// Every op's result holds the status bar in its turn: a claim sent when a parked claim is
// re-queued on the same tip is not overwritten by the next op's build or by its wait.
TEST_F(Restart, EachResultIsShownInItsTurn) {
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        ASSERT_EQ(park_claim("alpha", 5000), 1);
        ASSERT_EQ(park_claim("beta", 5000), 1);
    }
    ops_poll(5, T0);
    wait_idle();
    ASSERT_EQ(builds(), 2);
    op_status st = shown();
    EXPECT_EQ(st.state, 2);
    EXPECT_STREQ(st.label, "claim 'beta'");  // re-queued at the head: the last park goes first
    ops_ack();
    st = shown();
    EXPECT_EQ(st.state, 2);
    EXPECT_STREQ(st.label, "claim 'alpha'");
    ops_ack();
    EXPECT_EQ(shown().state, 0);
    // A build that starts while a result is shown waits behind it.
    ASSERT_EQ(ops_send(kDest, 2000000, 0), 1);
    wait_idle();
    block_builds(true);
    ASSERT_EQ(ops_send(kDest, 3000000, 0), 1);
    wait_entered(4);
    st = shown();
    EXPECT_EQ(st.state, 2);
    EXPECT_STREQ(st.label, "send");
    ops_ack();
    st = shown();
    EXPECT_EQ(st.state, 1) << "then the build in progress";
    block_builds(false);
    wait_idle();
    EXPECT_EQ(shown().state, 2);
    ops_ack();
    EXPECT_EQ(shown().state, 0);
    // A repeated text is shown once; beyond the backlog the oldest waiting ones go.
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        ops_post(3, "x", "same");
        ops_post(3, "x", "same");
        for (int i = 0; i < OPS_RESULTS_MAX + 3; i++) ops_post(3, "n", std::to_string(i).c_str());
    }
    EXPECT_STREQ(shown().msg, "same");
    ops_ack();
    EXPECT_STREQ(shown().msg, "3");
    int seen = 1;
    while (ops_ack(), shown().state == 3) seen++;
    EXPECT_EQ(seen, OPS_RESULTS_MAX);
}
