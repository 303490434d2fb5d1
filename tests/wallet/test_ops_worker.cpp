// The op worker, its holds, the in-flight chain and the poll, with a fake builder, broadcaster
// and chain db behind the worker's seams and a clock the tests set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "text/strings.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/swl.h"
#include "wallet/wallet.h"
#include "wallet_ops_fake.h"

using namespace opsfake;

namespace {

// Start of the poll clock, in seconds. No test waits for real time: each passes T0 plus an offset
// to ops_poll, so T0 + 1801 is one second past the 30-minute limit.
int64_t T0 = 1'800'000'000;

struct Worker : OpsFixture {};

// Builds the expected text from a string table entry instead of a copy of it. The entry must take
// an int and then a string, in that order: 1 gives an empty plural suffix, 2 gives "s". A result
// over 255 bytes would be cut.
std::string fmt_str(str_id entry, int n) {
    char b[256];
    std::snprintf(b, sizeof b, ui_str(entry), n, n == 1 ? "" : "s");
    return b;
}

bool same_outpoint(const swl_outpoint &a, const uint8_t txid[32], uint32_t vout) {
    return a.vout == vout && std::memcmp(a.txid, txid, 32) == 0;
}

} // namespace

// The sends go in as 16 and then 8 with a wait between, so at most 16 are queued at once. The 24
// stay in flight because nothing is polled or confirmed; the next one stays queued with the relay
// cap as its hold and never reaches the builder.
TEST_F(Worker, EachSendSpendsTheLastChangeAndTheTwentyFifthWaitsAtTheRelayCap) {
    for (int i = 0; i < 16; i++) ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    for (int i = 0; i < 8; i++) ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    op_status st = status();
    EXPECT_EQ(st.inflight_count, 24);
    EXPECT_EQ(st.state, 2);
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    st = status();
    EXPECT_EQ(st.queued_count, 1);
    EXPECT_STREQ(st.hold, "chain at the 25-tx relay cap — next block");
    std::lock_guard<std::mutex> lk(F().mu);
    ASSERT_EQ(F().built.size(), 24u);
    // Starts at 1 because the first send has no predecessor. Output 1 is the fake's change output,
    // so each transaction must spend just that of the one before it. Build 3, for example, runs
    // with three records in flight of one input each and is handed three inputs to avoid.
    for (size_t i = 1; i < 24; i++) {
        const FakeTx &t = F().built[i], &p = F().built[i - 1];
        ASSERT_EQ(t.in.size(), 1u);
        EXPECT_TRUE(same_outpoint(t.in[0], p.txid, 1)) << i;
        EXPECT_EQ(t.avoid_count, (int)i) << "every in-flight input is avoided";
    }
}

// Runs the same course for a chain of one and of two, which also covers the singular and plural
// message. Time alone only reports the stall and holds new ops; it takes a new tip, with the
// inputs still unspent, to rebuild.
TEST_F(Worker, ThirtyMinutesUnconfirmedThenANeverSentChainIsRebuiltSpendingAnOldInput) {
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        reset_all();
        for (int i = 0; i < n; i++) ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
        wait_idle();
        ack_all();
        // The first poll starts the clock. At exactly 1800 seconds nothing is said yet; the limit
        // is passed at 1801.
        ops_poll(5, T0);
        ops_poll(5, T0 + 1800);
        EXPECT_EQ(status().state, 0);
        ops_poll(5, T0 + 1801);
        op_status st = status();
        EXPECT_EQ(st.state, 3);
        EXPECT_STREQ(st.label, "confirmation");
        EXPECT_STREQ(st.msg, "the tx chain hasn't confirmed in 30 min — balance may read low until it folds");
        // This send is accepted but stays queued behind the stalled chain. It is the extra op in
        // the n + 1 counts below.
        ASSERT_EQ(ops_send(kDest, 2000000, 0), 1);
        wait_idle();
        EXPECT_STREQ(status().hold, "chain unconfirmed for 30 min — holding new txs");
        // The next tip finds every input of the oldest still unspent: never sent. The worker
        // is held back for a moment to read the message it replaces once it runs.
        hold_worker(true);
        ops_poll(6, T0 + 1802);
        st = status();
        EXPECT_EQ(st.state, 3);
        EXPECT_STREQ(st.label, "tx chain");
        EXPECT_EQ(std::string(st.msg), fmt_str(STR_OPS_NEVER_SENT, n));
        EXPECT_EQ(n == 1 ? std::string("a signed tx never reached the network — rebuilding 1 op and resending")
                         : std::string("a signed tx never reached the network — rebuilding 2 ops and resending"),
                  st.msg);
        EXPECT_EQ(st.inflight_count, 0);
        // The n rebuilt ops plus the send that was held: for n = 2, three are queued and none is
        // in flight.
        EXPECT_EQ(st.queued_count, n + 1);
        hold_worker(false);
        wait_idle();
        st = status();
        EXPECT_EQ(st.inflight_count, n + 1);
        EXPECT_EQ(st.queued_count, 0);
        std::lock_guard<std::mutex> lk(F().mu);
        // n first builds, n rebuilds and the held send: 2 * 2 + 1 = 5 for the longer chain. The
        // first rebuild is therefore at index n, right after the originals.
        ASSERT_EQ(F().built.size(), (size_t)(2 * n + 1));
        // The rebuild of the oldest spends the input of the transaction it replaces first, so
        // only one of the two can ever confirm.
        const FakeTx &old = F().built[0], &again = F().built[(size_t)n];
        ASSERT_FALSE(again.chained.empty());
        // The old input arrives in the chained list, which is how the builder is told to spend it.
        // The same outpoint must also be in the avoid list, or the builder could pick it again
        // from the wallet's coins.
        EXPECT_EQ(std::memcmp(again.chained[0].txid, old.in[0].txid, 32), 0);
        EXPECT_EQ(again.chained[0].vout, old.in[0].vout);
        bool avoided = false;
        for (const swl_outpoint &o : again.avoid) avoided |= same_outpoint(o, old.in[0].txid, old.in[0].vout);
        EXPECT_TRUE(avoided) << "never offered a second time as a plain candidate";
        EXPECT_EQ(again.amount, 1000000);
        EXPECT_EQ(F().built.back().amount, 2000000) << "the op queued behind runs after the rebuilt ones";
    }
}

// Each case puts one op in flight and then queues a second, to see which pairs must wait for a
// block and with what reason.
TEST_F(Worker, NameConflictAndAnchorHolds) {
    struct Case {
        const char *what;
        void (*first)();
        void (*second)();
        const char *hold;
    };
    // Static, so that the lambdas below can use the arrays without a capture; a lambda with a
    // capture would not convert to the plain function pointers in Case.
    static const char one_beta[1][WREQ_NAME_CAP] = {"beta"};
    static const char one_alpha[1][WREQ_NAME_CAP] = {"alpha"};
    // An op waits when a name it lists has a transaction in flight, and a transfer of everything
    // counts as touching every name, on either side. A release of another name waits behind a
    // transfer but not behind a sell. Renewing every name goes out beside a sell of 'alpha', while
    // a renewal that lists 'alpha' waits.
    const Case cases[] = {
        {"claim then sell", [] { ops_claim("alpha", 500000000); }, [] { ops_sell("alpha", 100, 0); },
         "'alpha' has a tx in flight — next block"},
        {"transfer then release of another name", [] { ops_transfer_sel(one_beta, 1, kDest); },
         [] { ops_release("gamma"); }, "this op anchors the name set — waiting for pending name changes"},
        {"transfer of everything then sell", [] { ops_transfer(kDest); }, [] { ops_sell("alpha", 100, 0); },
         "'alpha' has a tx in flight — next block"},
        {"sell then transfer of everything", [] { ops_sell("alpha", 100, 0); }, [] { ops_transfer(kDest); },
         "'alpha' has a tx in flight — next block"},
        {"sell then renew listing it", [] { ops_sell("alpha", 100, 0); }, [] { ops_renew_sel(one_alpha, 1, 5); },
         "'alpha' has a tx in flight — next block"},
        {"sell then renew of every name", [] { ops_sell("alpha", 100, 0); }, [] { ops_renew(5); }, ""},
        {"transfer then send", [] { ops_transfer_sel(one_beta, 1, kDest); }, [] { ops_send(kDest, 5000000, 0); },
         ""},
        {"sell then release of another name (a listing anchors nothing)", [] { ops_sell("alpha", 100, 0); },
         [] { ops_release("gamma"); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_all();
        c.first();
        // The first op must already be a record in flight, since the holds tested here are judged
        // against what is in flight.
        wait_idle();
        ASSERT_EQ(status().inflight_count, 1);
        c.second();
        wait_idle();
        op_status st = status();
        EXPECT_STREQ(st.hold, c.hold);
        // An empty hold text means the second op went out: none queued, two in flight. Otherwise
        // it is the one still queued beside the first.
        EXPECT_EQ(st.queued_count, c.hold[0] ? 1 : 0);
        EXPECT_EQ(st.inflight_count, c.hold[0] ? 1 : 2);
    }
}

TEST_F(Worker, AFailedBroadcastIsRetriedTwiceThenTheBuildsMessageStands) {
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().fail_all = 1;
        F().broadcast_failed = 1;
    }
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    op_status st = status();
    EXPECT_STREQ(st.hold, "broadcast failed — retrying shortly");
    EXPECT_EQ(st.queued_count, 1);
    // While a retry is still due the failure shows only as a hold, not as a result on the status
    // bar.
    EXPECT_EQ(st.state, 0);
    // Four polls but three builds in all: the first try and two retries. The third failure drops
    // the op with the builder's own message, so the later polls find nothing to build.
    for (int i = 0; i < 4; i++) {
        ops_poll(0, T0 + i);
        wait_idle();
    }
    st = status();
    EXPECT_EQ(builds(), 3);
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.msg, "no peer took the transaction");
    EXPECT_EQ(st.queued_count, 0);
    EXPECT_EQ(st.inflight_count, 0);
    // A refusal that is not a broadcast failure is final at once.
    reset_all();
    {
        std::lock_guard<std::mutex> lk(F().mu);
        // Only fail_all is set this time, not broadcast_failed, so the op fails on its first build
        // and no retry is queued.
        F().fail_all = 1;
    }
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    EXPECT_EQ(builds(), 1);
    EXPECT_EQ(status().state, 3);
}

// The longest refusal a build writes (the consolidate advice with the largest amounts)
// reaches the status bar whole.
TEST_F(Worker, TheLongestBuildMessageReachesTheStatusWhole) {
    // The largest int64_t, 9223372036854775807, written as an amount with eight decimals; no
    // amount prints longer.
    const std::string big = "92,233,720,368.54775807";
    const std::string advice = "insufficient spendable balance — need " + big +
                               " (incl. the 0.01 change buffer), have " + big +
                               " reachable (one tx spends at most 16 inputs; your full balance is " + big +
                               " — consolidate first)";
    ASSERT_GT(advice.size(), 192u);
    // Strictly less, which leaves room for the terminating zero. With both message buffers the
    // same size, a text that fits the build result also fits the status.
    ASSERT_LT(advice.size(), sizeof(swl_result::message));
    EXPECT_EQ(sizeof(op_status::msg), sizeof(swl_result::message));
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().fail_all = 1;
        F().fail_message = advice;
    }
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_EQ(std::string(st.msg), advice);
}

// A build works on a view of the chain taken before it started. If the poll throws that chain away
// meanwhile, the finished result belongs to an older generation: it must leave no record, and its
// op has to be built again.
TEST_F(Worker, ABuildSentWhileThePollRebuiltTheChainIsQueuedAgainWithoutARecord) {
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    ASSERT_EQ(status().inflight_count, 1);
    block_builds(true);
    ASSERT_EQ(ops_send(kDest, 3000000, 0), 1);
    // Waits until the second build is inside the builder; the count includes the first send's
    // build. Polling earlier could change the chain before that build had taken its view.
    wait_entered(2);
    // The first transaction confirmed under another txid: the poll raises the generation.
    malleate(0);
    ops_poll(7, T0);
    EXPECT_EQ(status().inflight_count, 0);
    block_builds(false);
    wait_idle();
    op_status st = status();
    // The first send, the build made on the old view and its repeat. The one record left must be
    // that of the repeat, built[2], not of the stale build with the same amount.
    EXPECT_EQ(builds(), 3) << "built once more on the new view";
    EXPECT_EQ(st.inflight_count, 1);
    EXPECT_EQ(st.state, 2);
    std::lock_guard<std::mutex> lk(F().mu);
    EXPECT_EQ(F().built[1].amount, 3000000);
    EXPECT_EQ(F().built[2].amount, 3000000);
    EXPECT_EQ(std::memcmp(g_ops.inflight[0].txid, F().built[2].txid, 32), 0);
}

TEST_F(Worker, ADryRunMakesNoRecord) {
    setenv("VEXONET_DRYRUN", "1", 1);
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    // Cleared as soon as ops_send returns, before the worker is waited for, so the op has to note
    // the dry run when it is queued and not when it is built.
    unsetenv("VEXONET_DRYRUN");
    wait_idle();
    op_status st = status();
    EXPECT_EQ(st.state, 2);
    EXPECT_EQ(st.dry_run, 1);
    // The builder runs and the op ends as a success, but with no record there is nothing to
    // confirm and no change for a later op to chain on.
    EXPECT_EQ(st.inflight_count, 0);
    EXPECT_EQ(builds(), 1);
}

TEST_F(Worker, ConfirmedUnderAnotherTxidRebuildsTheOpsBehindIt) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(ops_send(kDest, 1000000 * (i + 1), 0), 1);
    wait_idle();
    ASSERT_EQ(status().inflight_count, 3);
    uint8_t first[32];
    // Copied now because the poll removes this record, and the txid is needed later to look it up
    // among the retired ones.
    std::memcpy(first, g_ops.inflight[0].txid, 32);
    malleate(0);
    // Keeps the rebuilt ops in the queue, so that the message and the count of two can be read
    // before their results replace them.
    hold_worker(true);
    ops_poll(8, T0);
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.label, "tx chain");
    EXPECT_EQ(std::string(st.msg), "a tx confirmed under a different txid — rebuilding 2 ops on the confirmed view");
    EXPECT_EQ(std::string(st.msg), fmt_str(STR_OPS_OTHER_TXID, 2));
    EXPECT_EQ(st.queued_count, 2);
    hold_worker(false);
    wait_idle();
    st = status();
    EXPECT_EQ(st.state, 2) << "the rebuilt ops were sent again";
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        bool in_ring = false;
        for (auto &r : g_ops.retired) in_ring |= std::memcmp(r, first, 32) == 0;
        EXPECT_TRUE(in_ring);
        EXPECT_EQ(g_ops.generation, 1u);
    }
    EXPECT_EQ(st.inflight_count, 2);
    // Three first builds and two rebuilds. The first send did confirm, so its 1000000 is not paid
    // again; the other two come back in their old order, 2000000 before 3000000.
    EXPECT_EQ(builds(), 5);
    std::lock_guard<std::mutex> lk(F().mu);
    EXPECT_EQ(F().built[3].amount, 2000000);
    EXPECT_EQ(F().built[4].amount, 3000000);
}

// The record's inputs are spent but its change is not there, so it can neither retire nor be
// rebuilt. It stays in flight and new sends wait, under the same hold text as a chain stalled for
// 30 minutes.
TEST_F(Worker, ADivergedChainHolds) {
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    spend_inputs_elsewhere(0);
    ops_poll(9, T0);
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.label, "tx chain");
    EXPECT_STREQ(st.msg, "the tx chain diverged from the chain db — holding; restart the app if this persists");
    EXPECT_EQ(st.inflight_count, 1);
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    EXPECT_STREQ(status().hold, "chain unconfirmed for 30 min — holding new txs");
}

// The poll reads the wallet's coins through the application's reader: a chain db that does not
// open is no verdict (no record retired, rebuilt or called diverged), not a wallet whose
// outputs were all spent; once it opens, the record retires on what it shows.
TEST_F(Worker, AChainDbThatDoesNotOpenGivesThePollNoVerdict) {
    ops_worker_seams w = fake_worker_seams();
    w.utxos = nullptr;  // the coins: the real reader
    ops_set_worker_seams(&w);
    // Closes the engine's reader on every way out of the test, including the early return of a
    // failed ASSERT.
    struct EngineBack {
        ~EngineBack() { engine_read_close(); }
    } back;
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    ack_all();
    // The folder is missing, not just the file, so opening cannot create an empty database in its
    // place.
    const std::string gone = tmp.path + "/no-such-folder/chain.db";
    engine_set_db(gone.c_str());
    testing::internal::CaptureStderr();
    int64_t tip = 9;
    // A new tip each time and a clock past the limit: the same conditions under which an unspent
    // input leads to a rebuild in the 30-minute test. Here the coins cannot be read, so the record
    // must stay as it is.
    for (int64_t t : {T0, T0 + 1801, T0 + 1802}) ops_poll(tip++, t);
    const std::string log = testing::internal::GetCapturedStderr();
    op_status st = status();
    EXPECT_EQ(st.inflight_count, 1);
    EXPECT_EQ(st.queued_count, 0) << "nothing rebuilt";
    EXPECT_STRNE(st.msg, ui_str(STR_OPS_DIVERGED));
    EXPECT_EQ(builds(), 1);
    EXPECT_NE(log.find("cannot open the chain db " + gone), std::string::npos) << log;

    // The chain db opens and shows the record's change: it retires.
    sqlite3 *h = idx_db_open(db.c_str());
    ASSERT_NE(h, nullptr);
    {
        std::lock_guard<std::mutex> lk(F().mu);
        const FakeTx &t = F().built.at(0);
        ASSERT_TRUE(t.has_change);
        // Writes output 1 of the sent transaction, its change, as a coin of the wallet. That is
        // the evidence on which the next poll retires the record.
        idx_db_utxo_put(h, t.txid, 1, kWallet, t.change, 10);
    }
    idx_db_close(h);
    engine_set_db(db.c_str());
    ops_poll(tip, T0 + 1803);
    EXPECT_EQ(status().inflight_count, 0);
}

TEST_F(Worker, OneRebroadcastPerTipOnceTheOldestIsNinetySecondsOld) {
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    struct Step {
        int64_t tip, dt;
        int total;
    };
    // Both conditions must hold at once. Tip 6 at 60 s is new but too early, and at 100 s it is no
    // longer new; tip 7 at 100 s sends. The same tip at 200 s does not send again, while tips 8
    // and 9 send once each, however close together.
    const Step steps[] = {{5, 0, 0}, {6, 60, 0}, {6, 100, 0}, {7, 100, 1}, {7, 200, 1}, {8, 201, 2}, {9, 202, 3}};
    for (const Step &s : steps) {
        ops_poll(s.tip, T0 + s.dt);
        // The rebroadcast runs on a thread of its own, so the total is only settled after this
        // wait.
        wait_rebroadcast();
        EXPECT_EQ(rebroadcasts(), s.total) << "tip " << s.tip << " at +" << s.dt;
    }
    std::lock_guard<std::mutex> lk(F().mu);
    EXPECT_EQ(F().rebroadcast_len, 40);
    EXPECT_EQ(std::memcmp(F().rebroadcast_txid, F().built[0].txid, 32), 0);
}

// A confirmed record proves its predecessors only along real chained-change links; the rest
// need evidence of their own.
TEST_F(Worker, RetirementInfersConfirmationOnlyAlongChainedChange) {
    // No change, then a send on fresh inputs: only the second confirms.
    ASSERT_EQ(ops_send(kDest, 0, 1), 1);
    wait_idle();
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    ASSERT_EQ(status().inflight_count, 2);
    confirm(1);
    ops_poll(10, T0);
    op_status st = status();
    EXPECT_EQ(st.inflight_count, 1) << "the record without a link is not confirmed by the later one";
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        std::lock_guard<std::mutex> lf(F().mu);
        EXPECT_EQ(std::memcmp(g_ops.inflight[0].txid, F().built[0].txid, 32), 0);
    }
    ops_poll(11, T0 + 1);
    EXPECT_EQ(status().inflight_count, 1) << "its inputs are still unspent";
    confirm(0);
    ops_poll(12, T0 + 2);
    EXPECT_EQ(status().inflight_count, 0) << "its own inputs spent: confirmed";

    // Three chained: the newest's change proves all three.
    reset_all();
    for (int i = 0; i < 3; i++) ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    for (int i = 0; i < 3; i++) confirm(i);
    ops_poll(13, T0);
    EXPECT_EQ(status().inflight_count, 0);
    EXPECT_EQ(status().state, 2);
}

TEST_F(Worker, AMissingKeyFailsTheOp) {
    set_key(0);
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.msg, "wallet key unavailable");
    // The missing key is noticed before the builder is called, so nothing is built or sent.
    EXPECT_EQ(builds(), 0);
}

// A tip that arrives while an op is being built may already hold that op's transaction:
// the chain must not read as diverged before its record exists.
TEST_F(Worker, ATipDuringABuildIsJudgedOnceTheBuildIsRecorded) {
    ASSERT_EQ(ops_send(kDest, 1000000, 0), 1);
    wait_idle();
    ack_all();
    block_builds(true);
    ASSERT_EQ(ops_send(kDest, 2000000, 0), 1);
    wait_entered(2);
    // Both are in the block: the first one's change is already spent by the second.
    confirm(0);
    {
        std::lock_guard<std::mutex> lk(F().mu);
        const FakeTx &t = F().built[0];
        // Removes the first send's change, as its spending by the second would. The chain db now
        // shows the first one's inputs and change both gone while the second has no record yet,
        // which looks just like a diverged chain.
        F().utxo.erase(key_of(t.txid, 1));
    }
    ops_poll(20, T0);
    // Still the running build: no verdict was posted over it.
    EXPECT_EQ(status().state, 1) << status().msg;
    block_builds(false);
    wait_idle();
    confirm(1);
    // The same tip as before. The poll made during the build must not use that tip up, or both
    // records would wait for another block.
    ops_poll(20, T0 + 1);
    op_status st = status();
    EXPECT_EQ(st.inflight_count, 0);
    EXPECT_EQ(st.state, 2) << st.msg;
    EXPECT_STREQ(st.hold, "");
}

// Entry points, reads, the poll, the worker and the rebroadcast thread all at once (the
// ThreadSanitizer build checks that everything shared is under the lock).
TEST_F(Worker, EntryPointsPollWorkerAndRebroadcastTogether) {
    std::atomic<bool> stop{false};
    std::thread user([&] {
        for (int i = 0; i < 400 && !stop.load(); i++) {
            char n[16];
            // The 12 names repeat in step with the four kinds of op, so a name meets one kind
            // only: nm1, nm5 and nm9 are claimed, nm2, nm6 and nm10 sold, nm3, nm7 and nm11
            // reserved. Results are ignored, as an op may be refused.
            std::snprintf(n, sizeof n, "nm%d", i % 12);
            switch (i % 4) {
            case 0: ops_send(kDest, 1000000 + i, 0); break;
            case 1: ops_claim(n, 1000); break;
            case 2: ops_sell(n, 5000, 0); break;
            default: ops_reserve(n); break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            op_status st;
            ops_status(&st);
            ops_balance_delta();
            ops_name_pending("nm3");
            ops_busy();
            std::this_thread::yield();
        }
    });
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().claim_status = 3;
    }
    for (int i = 0; i < 300; i++) {
        if (i % 7 == 0) {
            size_t n;
            {
                // Read in a block of its own, so the lock is released before confirm is called.
                // The check for zero below keeps n - 1 from wrapping.
                std::lock_guard<std::mutex> lk(F().mu);
                n = F().built.size();
            }
            if (n > 0) confirm(n - 1);
        }
        // The tip moves every third poll and the clock 40 seconds each poll, so 120 seconds pass
        // per tip. That is over the 90 a rebroadcast needs.
        ops_poll(10 + i / 3, T0 + i * 40);
        if (i % 50 == 0) ops_ack();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Must come before the joins: the reader loops until it sees this.
    stop = true;
    user.join();
    reader.join();
    wait_idle();
    wait_rebroadcast();
    // The threads interleave differently on each run, so only lower bounds can be checked.
    EXPECT_GT(builds(), 0);
    EXPECT_GT(rebroadcasts(), 0);
}
