// Parked claims and settles: the parks file across a restart, the poll's re-queues, time-outs
// and settle outcomes, and how the file is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/proc_util.h"
#include "ground/dbfile.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet_ops_fake.h"

using namespace opsfake;

namespace {

// Base of the clock that the tests pass to ops_poll, which lets thirty minutes go by without
// waiting.
int64_t T0 = 1'800'000'000;

// The static helpers take g_ops.mu around the internal functions. The mutex is not recursive, so a
// test must not call them while it holds that lock itself.
struct Parks : OpsFixture {
    // A missing file reads as "", the same as an empty one; tests that care about the difference
    // ask access() or stat().
    std::string file() const {
        std::ifstream in(parks());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Replaces the whole content. The stream is a temporary and closes at the end of the
    // statement, so the text is in the file before a restart reads it.
    void write_file(const std::string &text) const { std::ofstream(parks()) << text; }
    // Stands in for a new process. The work in progress is finished first, then the state in
    // memory is cleared, and ops_init has nothing but the file to restore the parks from.
    void restart() {
        wait_idle();
        {
            std::lock_guard<std::mutex> lk(g_ops.mu);
            g_ops.initialised = 0;
        }
        ops_reset();
        ops_init("regtest", db.c_str(), "auto", kWallet);
    }
    static int park(const char *name, int64_t rent) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return park_claim(name, rent);
    }
    static int spark(const char *name) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return park_settle(name);
    }
    // park_find gives an index into the parked claims, negative when the name has none; spark_find
    // does the same for settles.
    static bool claim_parked(const char *name) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return park_find(name) >= 0;
    }
    static bool settle_parked(const char *name) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return spark_find(name) >= 0;
    }
    static bool stale(const char *name) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        return stale_has(name);
    }
};

} // namespace

TEST_F(Parks, AClaimAndASettleSurviveARestartInCanonicalOrder) {
    // Written settle first on purpose: the start has to load both lines and write them back with
    // claims before settles.
    write_file("s beta\nc 500000000 alpha\n");
    restart();
    EXPECT_TRUE(claim_parked("alpha"));
    EXPECT_TRUE(settle_parked("beta"));
    EXPECT_EQ(file(), "c 500000000 alpha\ns beta\n");
    // The rent of a parked claim is held back from the balance; the parked settle adds nothing.
    EXPECT_EQ(ops_balance_delta(), -500000000);
    restart();
    EXPECT_TRUE(claim_parked("alpha"));
    EXPECT_TRUE(settle_parked("beta"));
    // Parked entries alone keep ops busy, though nothing is being built.
    EXPECT_EQ(ops_busy(), 1);
    // A missing file leaves the queue empty and writes nothing.
    ::unlink(parks().c_str());
    restart();
    EXPECT_FALSE(claim_parked("alpha"));
    EXPECT_EQ(ops_busy(), 0);
    EXPECT_NE(::access(parks().c_str(), F_OK), 0);
}

// Lines that cannot be restored are never dropped without a trace: they are appended whole to
// "<parks>.bad" (private), and one line of the launch log says how many.
TEST_F(Parks, LoadedLinesAreCheckedAndUnreadableOnesAreKept) {
    // 33 letters is one more than the 32-byte limit on names. The two longer strings check that a
    // line is not cut when it is kept.
    std::string long_name(33, 'a'), long_line(200, 'x'), huge(10000, 'y');
    // The nine lines expected in the .bad file, in the order they have in the input. The good
    // claim, the good settle and the blank line are left out; the blank one is not counted as
    // unreadable either.
    std::string bad = "c 0 zero\nc -5 neg\nc 100 " + long_name + "\nc 100 Bad!\ns " + long_name + "\nx junk\nc 12 \n" +
                      long_line + "\ns " + long_line + "\n";
    write_file("c 0 zero\nc -5 neg\nc 100 " + long_name + "\nc 100 Bad!\ns " + long_name + "\nc 100 good\n" +
               "s okname\n\nx junk\nc 12 \n" + long_line + "\ns " + long_line + "\n");
    {
        vt::StderrCapture cap;
        restart();
        std::string err = cap.text();
        EXPECT_EQ(err, "ops: kept 9 unreadable line(s) of " + parks() + " in " + parks() + ".bad\n");
    }
    EXPECT_EQ(file(), "c 100 good\ns okname\n");
    // Only the restored claim of 100 counts; the rents on refused lines do not.
    EXPECT_EQ(ops_balance_delta(), -100);
    std::ifstream in(parks() + ".bad");
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), bad);
    for (const std::string &f : {parks(), parks() + ".bad"}) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        // write_file made the parks file with default permissions, so 0600 shows that the start
        // replaced it with a private one.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // A later start appends; a line of any length is kept whole; a clean file says nothing.
    write_file("c 100 good\n" + huge + "\n");
    restart();
    std::ifstream in2(parks() + ".bad");
    std::stringstream kept2;
    kept2 << in2.rdbuf();
    // The nine earlier lines are still there and the 10000-character line follows them uncut.
    EXPECT_EQ(kept2.str(), bad + huge + "\n");
    vt::StderrCapture cap;
    // The start before this one moved the huge line out of the parks file, so there is nothing
    // left to report.
    restart();
    EXPECT_EQ(cap.text(), "");
}

// When the kept lines cannot be written, the parks file is not rewritten over them.
TEST_F(Parks, UnreadableLinesThatCannotBeKeptLeaveTheFileAsItIs) {
    // A folder of that name makes opening the file for writing fail.
    ASSERT_EQ(::mkdir((parks() + ".bad").c_str(), 0700), 0);  // something that is no file
    std::string text = "c 100 good\nc zz nonsense\n";
    write_file(text);
    vt::StderrCapture cap;
    restart();
    EXPECT_NE(cap.text().find("ops: cannot keep 1 unreadable line(s) of " + parks()), std::string::npos) << cap.text();
    // Rewriting would leave out the second line, and with no copy in the .bad file it would be
    // lost.
    EXPECT_EQ(file(), text);
    // The readable line is still loaded into memory, although the file was left alone.
    EXPECT_TRUE(claim_parked("good"));
}

TEST_F(Parks, APlantedSymlinkAtTheTemporaryNameIsNeverWrittenThrough) {
    std::string victim = tmp.path + "/victim";
    std::ofstream(victim) << "keep";
    // The new content is first written under the .tmp name. An open that followed this link would
    // overwrite the victim's text.
    ASSERT_EQ(::symlink(victim.c_str(), (parks() + ".tmp").c_str()), 0);
    ASSERT_EQ(park("alpha", 7), 1);
    EXPECT_EQ(file(), "c 7 alpha\n");
    std::ifstream in(victim);
    std::string v;
    in >> v;
    EXPECT_EQ(v, "keep");
    struct stat st{};
    // lstat looks at the name itself, so a link moved into place would show up here, where stat
    // would report its target.
    ASSERT_EQ(::lstat(parks().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link at the parks file or the in-flight file (the folder may be shared) is neither read
// through nor replaced: refused in one line, left as it is, and the parks live on in memory.
TEST_F(Parks, ALinkAtTheParksOrInFlightFileIsRefusedAndLeftAsItIs) {
    const std::string inflight = tmp.path + "/ops-inflight-regtest.txt";
    for (const std::string &at : {parks(), inflight}) {
        SCOPED_TRACE(at);
        const std::string target = tmp.path + "/elsewhere";
        // One good and one bad line act as markers: read through the link, they would leave a
        // parked "good" or a .bad file behind, and both are checked below.
        std::ofstream(target) << "c 100 good\nnot a parks line\n";
        ::unlink(parks().c_str());
        ::unlink(inflight.c_str());
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
        // The counter runs for the whole process, so only its growth during this round is
        // compared.
        const long refusals = idx_file_refusals();
        vt::StderrCapture cap;
        restart();
        // Parking succeeds in memory even where the files are refused. With two parks after the
        // restart, the single log line expected below also shows that the refusal is not repeated
        // for each write.
        EXPECT_EQ(park("alpha", 7), 1);
        EXPECT_EQ(park("beta", 8), 1);
        std::string err = cap.text();
        EXPECT_GE(idx_file_refusals() - refusals, 1);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(at + ": a symbolic link"), std::string::npos) << err;
        struct stat st{};
        // lstat again, to see that the link itself is still there and was not replaced by a
        // regular file.
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        std::ifstream in(target);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), "c 100 good\nnot a parks line\n");
        EXPECT_NE(::lstat((parks() + ".bad").c_str(), &st), 0) << "nothing read through the link";
        EXPECT_FALSE(claim_parked("good"));
        EXPECT_TRUE(claim_parked("alpha"));
        // Once the link is gone the parks are written again.
        ASSERT_EQ(::unlink(at.c_str()), 0);
        ::unlink(target.c_str());
        // One successful write saves all the parks held in memory, so alpha, parked while the link
        // was in the way, reaches the file together with gamma.
        EXPECT_EQ(park("gamma", 9), 1);
        EXPECT_NE(file().find("c 9 gamma\n"), std::string::npos);
        EXPECT_NE(file().find("c 7 alpha\n"), std::string::npos);
    }
}

TEST_F(Parks, AFailedWriteIsLoggedInOneLine) {
    // The parks file sits beside the db, so a db path in a folder that does not exist makes
    // creating it fail.
    std::string gone = tmp.path + "/missing/chain.db";
    ops_reset();
    ops_init("regtest", gone.c_str(), "auto", kWallet);
    vt::StderrCapture cap;
    // The park is accepted all the same; what is lost is its copy on disk, and the log says so.
    EXPECT_EQ(park("alpha", 7), 1);
    std::string err = cap.text();
    EXPECT_NE(err.find("ops: could not create the parks file " + tmp.path + "/missing/ops-pending-regtest.txt.tmp"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(Parks, TheNinthParkIsRefusedAndAClaimOfAParkedNameTakesTheNewRent) {
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().claim_status = 3;  // every claim waits for its commit
    }
    for (int i = 0; i < 8; i++) {
        char n[16];
        std::snprintf(n, sizeof n, "name%d", i);
        // The rents are 1000 to 1007, so name3 starts with 1003, the value looked for below after
        // its replacement.
        ASSERT_EQ(ops_claim(n, 1000 + i), 1);
    }
    wait_idle();
    EXPECT_EQ(status().state, 0);
    // ops_claim returns 1 because the claim is accepted for building. The refusal comes later,
    // when the claim has to be parked and all eight places are taken, and it is reported through
    // the status.
    ASSERT_EQ(ops_claim("name8", 9000), 1);
    wait_idle();
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.label, "claim 'name8'");
    EXPECT_STREQ(st.msg, "too many claims waiting on commits — open claim again once one lands");
    EXPECT_FALSE(claim_parked("name8"));
    // A name that is already parked takes no new place: its rent is changed from 1003 to 777 where
    // it stands and nothing is queued.
    ASSERT_EQ(ops_claim("name3", 777), 1);
    EXPECT_EQ(status().queued_count, 0) << "covered by the parked claim";
    EXPECT_NE(file().find("c 777 name3\n"), std::string::npos);
    EXPECT_EQ(file().find("c 1003 name3"), std::string::npos);
    // Settles have eight places of their own, so they fit although the claims are full; the ninth
    // returns 0.
    for (int i = 0; i < 8; i++) EXPECT_EQ(spark(("s" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(spark("s8"), 0);
    EXPECT_STREQ(status().msg, "too many reserves waiting to settle — settle this one from the Market screen");
    EXPECT_STREQ(status().label, "settle 's8'");
}

// The poll's first argument is the tip. Tip 0 queues nothing, tip 5 queues one build, tip 5 again
// adds none and tip 6 adds the second.
TEST_F(Parks, AParkedClaimIsQueuedOncePerTipUntilTheNameIsTheWallets) {
    // Parked directly and not through ops_claim, so the build count starts from 0.
    ASSERT_EQ(park("alpha", 5000), 1);
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().claim_status = 3;
    }
    ops_poll(0, T0);
    wait_idle();
    EXPECT_EQ(builds(), 0) << "no tip yet";
    ops_poll(5, T0 + 1);
    wait_idle();
    ops_poll(5, T0 + 2);
    wait_idle();
    EXPECT_EQ(builds(), 1);
    ops_poll(6, T0 + 3);
    wait_idle();
    EXPECT_EQ(builds(), 2);
    {
        std::lock_guard<std::mutex> lk(F().mu);
        // The rent given when the name was parked goes into each retry, so the second build still
        // asks for 5000.
        EXPECT_EQ(F().built[1].amount, 5000);
        EXPECT_EQ(F().built[1].kind, OP_CLAIM);
        // From here on the fake reports the claim as sent, which ends the park at the next tip.
        F().claim_status = 0;
    }
    // The claim proper is sent: unparked.
    ops_poll(7, T0 + 4);
    wait_idle();
    EXPECT_FALSE(claim_parked("alpha"));
    EXPECT_EQ(file(), "");
    // The registry shows it ours: a parked claim then lands without a txid.
    ASSERT_EQ(park("beta", 5000), 1);
    // The name now belongs to the wallet in the registry, so the poll finishes the park without
    // sending anything, and there is no txid to show.
    name_is("beta", kWallet, 0);
    ops_poll(7, T0 + 5);
    op_status st = status();
    EXPECT_EQ(st.state, 2);
    EXPECT_STREQ(st.label, "claim 'beta'");
    EXPECT_STREQ(st.txid, "");
    EXPECT_FALSE(claim_parked("beta"));
}

// A claim whose commit is in a block and that reached no peer for 30 minutes says that the
// claim did not go out, not that the commit did not appear.
TEST_F(Parks, AClaimDuePastThirtyMinutesSaysTheClaimDidNotGoOut) {
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().claim_status = 3;
    }
    ASSERT_EQ(ops_claim("alpha", 4000), 1);
    wait_idle();
    ASSERT_TRUE(claim_parked("alpha"));
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        // Set by hand to put the claim past its commit; this flag decides which of the two
        // time-out messages is used.
        g_ops.claims[park_find("alpha")].claim_due = 1;
    }
    // The thirty minutes count from the first poll that sees the park, so this call starts the
    // clock at T0.
    ops_poll(5, T0);
    wait_idle();
    ops_poll(5, T0 + 1801);
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.msg, "the claim hasn't gone out in 30 min — open claim again to retry");
    EXPECT_FALSE(claim_parked("alpha"));
}

TEST_F(Parks, AClaimParkedPastThirtyMinutesGoesStaleAndTheNextClaimCommitsAfresh) {
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().claim_status = 3;
    }
    ASSERT_EQ(ops_claim("alpha", 4000), 1);
    wait_idle();
    ASSERT_TRUE(claim_parked("alpha"));
    ops_poll(5, T0);
    wait_idle();
    // Exactly 1800 seconds is still within the limit; one second more ends the park.
    ops_poll(5, T0 + 1800);
    EXPECT_TRUE(claim_parked("alpha"));
    ops_poll(5, T0 + 1801);
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.label, "claim 'alpha'");
    EXPECT_STREQ(st.msg, "the commit hasn't appeared in 30 min — open claim again to retry");
    EXPECT_FALSE(claim_parked("alpha"));
    // The name is remembered as stale once its park is gone, and that is what makes the next claim
    // send a new commit instead of waiting for the old one.
    EXPECT_TRUE(stale("alpha"));
    EXPECT_EQ(file(), "");
    // Opening the claim again uses up the stale mark: the build carries recommit = 1, the status
    // shows a commit, and the name is parked once more with a new wait.
    ASSERT_EQ(ops_claim("alpha", 4000), 1);
    wait_idle();
    st = status();
    EXPECT_EQ(st.state, 2);
    EXPECT_STREQ(st.label, "commit 'alpha'");
    EXPECT_FALSE(stale("alpha"));
    EXPECT_TRUE(claim_parked("alpha"));
    std::lock_guard<std::mutex> lk(F().mu);
    EXPECT_EQ(F().built.back().recommit, 1);
}

TEST_F(Parks, SettleOutcomes) {
    // Each case parks one settle, sets what the registry says about the name and polls once. In
    // the fake's rows the state is 0 for owned, 1 for listed and 3 for reserved. The lambdas
    // capture nothing, which is what lets them convert to plain function pointers.
    struct Case {
        const char *what;
        void (*setup)();
        int state;
        const char *msg;
        bool still_parked;
        bool settle_built;
    };
    const Case cases[] = {
        {"reserved by this wallet: settle queued", [] { mine_row("nm", kWallet, 3); }, 2, "", false, true},
        {"owned: landed", [] { name_is("nm", kWallet, 0); }, 2, "", false, false},
        {"still listed: waits", [] { name_is("nm", kOther, 1); }, 0, "", true, false},
        {"reserved by another wallet: outbid", [] { name_is("nm", kOther, 3); }, 3,
         "outbid — another reserve won 'nm'; the deposit is spent", false, false},
        {"gone: no longer reservable", [] {}, 3,
         "'nm' is no longer reservable — the listing ended before the reserve folded", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_all();
        ASSERT_EQ(spark("nm"), 1);
        // Runs after reset_all, which would otherwise wipe the rows it adds, and before the poll
        // that reads them.
        c.setup();
        ops_poll(5, T0);
        wait_idle();
        op_status st = status();
        EXPECT_EQ(st.state, c.state);
        // State 0 means that no operation has a result to show, so the label is empty as well.
        EXPECT_STREQ(st.label, c.state ? "settle 'nm'" : "");
        EXPECT_STREQ(st.msg, c.msg);
        EXPECT_EQ(settle_parked("nm"), c.still_parked);
        EXPECT_EQ(file(), c.still_parked ? "s nm\n" : "");
        std::lock_guard<std::mutex> lk(F().mu);
        // The emptiness test comes first, because most cases build nothing and built[0] would then
        // not exist.
        EXPECT_EQ(!F().built.empty() && F().built[0].kind == OP_SETTLE, c.settle_built);
    }
    // Not folded in 30 minutes.
    reset_all();
    ASSERT_EQ(spark("nm"), 1);
    // Another owner's listing is the one outcome that keeps waiting, so this park lives until the
    // time-out. The first poll starts the clock and the one at 1801 seconds drops it.
    name_is("nm", kOther, 1);
    ops_poll(5, T0);
    ops_poll(5, T0 + 1801);
    op_status st = status();
    EXPECT_EQ(st.state, 3);
    EXPECT_STREQ(st.msg,
                 "the reserve hasn't folded in 30 min — if it lands, settle from the Market screen (the window is 5 h)");
    EXPECT_FALSE(settle_parked("nm"));
}

TEST_F(Parks, ASentReserveParksItsSettleAndTheFirstTipSweepFindsEarlierOnes) {
    // The caller asks only for the reserve; the settle that has to follow is parked once the
    // reserve is sent.
    ASSERT_EQ(ops_reserve("fresh"), 1);
    wait_idle();
    EXPECT_TRUE(settle_parked("fresh"));
    EXPECT_EQ(file(), "s fresh\n");
    // Reserves this wallet holds from before (not parked): parked at the first tip.
    reset_all();
    // Of the two rows only the one in state 3 is a reserve that still needs settling; the listing
    // in state 1 must not be picked up.
    mine_row("old", kWallet, 3);
    mine_row("listed", kWallet, 1);
    // The sweep waits for a real tip, so tip 0 parks nothing.
    ops_poll(0, T0);
    EXPECT_FALSE(settle_parked("old"));
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().fail_all = 1;  // keep the settle from landing so the park stays visible
    }
    ops_poll(4, T0 + 1);
    wait_idle();
    EXPECT_FALSE(settle_parked("listed"));
    std::lock_guard<std::mutex> lk(F().mu);
    // A build that fails is counted too, so 1 means a single attempt, for "old", made in the same
    // poll that found it.
    EXPECT_EQ(F().calls, 1) << "the swept settle was queued at once";
}

// The first-tip sweep whose read of the market fails is not done: the next poll sweeps.
TEST_F(Parks, TheFirstTipSweepIsTriedAgainWhenItsReadFails) {
    mine_row("old", kWallet, 3);
    {
        std::lock_guard<std::mutex> lk(F().mu);
        F().mine_unreadable = 1;
        F().fail_all = 1;  // keep the settle from landing so the park stays visible
    }
    ops_poll(4, T0);
    wait_idle();
    {
        std::lock_guard<std::mutex> lk(F().mu);
        // Nothing was parked before the poll and the sweep could not read the market, so there was
        // nothing to build.
        EXPECT_EQ(F().calls, 0);
    }
    ops_poll(5, T0 + 1);
    wait_idle();
    std::lock_guard<std::mutex> lk(F().mu);
    // Had the failed read counted as a finished sweep, "old" would never be parked and the count
    // would stay at 0.
    EXPECT_EQ(F().calls, 1) << "the next poll swept and queued the settle";
}
