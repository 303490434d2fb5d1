// A disk that fails under the sync: every write it makes fails in turn (a SQLite VFS that
// fails the N-th write of the chain db as a full disk does), and a real tmpfs fills up
// under it. Each failed run stops at the failed write and writes nothing after it; the next
// run then ends on the digest of an undisturbed sync with every block row in place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <poll.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chainsim.h"
#include "common/loopback.h"
#include "common/small_disk.h"
#include "common/test_util.h"
#include "common/write_fail_vfs.h"
#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/indexer.h"
#include "indexer/p2p_wire.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"
#include "block_peer.h"
#include "sync_fixture.h"

namespace {

using Out = vt_sync::CmdOut;
using vt_sync::SyncRun;
using vt_sync::digest_lines;
using vt_sync::digest_text;

// A sync from `addr` with activation 0, in this process (so the VFS sees its writes).
SyncRun sync(const std::string &db, const std::string &addr) { return vt_sync::sync_run("regtest", db, addr, 0); }

// Runs an indexer command in this process (so the VFS sees its writes), output captured.
Out run(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"vexonet-indexer"};
    all.insert(all.end(), args.begin(), args.end());
    return vt_sync::run_captured(indexer_main, all);
}

// A regtest chain on the checkpoint with names claimed, renewed and released, both while
// the sync is far behind (catch-up batches) and near the tip (a block per transaction).
std::vector<cfx::Bytes> name_chain(int length) {
    using sim::Action;
    sim::Chain c;
    c.add(0);  // height 0 stands for the checkpoint
    std::map<int, std::vector<Action>> at = {
        {2, {Action{1, sim::commit_of("alpha", sim::salt_of(1), cfx::Key(1).h160)},
             Action{2, sim::commit_of("bravo", sim::salt_of(2), cfx::Key(2).h160)}}},
        {3, {Action{1, sim::claim_of("alpha", sim::salt_of(1)), 20}, Action{2, sim::claim_of("bravo", sim::salt_of(2)), 20}}},
        {length - 12, {Action{3, sim::commit_of("charlie", sim::salt_of(3), cfx::Key(3).h160)}}},
        {length - 11, {Action{3, sim::claim_of("charlie", sim::salt_of(3)), 5}}},
        {length - 6, {Action{2, sim::named(SM_OP_RENEWNAME, "bravo"), 5}}},
        {length - 3, {Action{4, sim::commit_of("delta", sim::salt_of(4), cfx::Key(4).h160)}}},
        {length - 2, {Action{4, sim::claim_of("delta", sim::salt_of(4)), 1}}},
    };
    for (int h = 1; h <= length; h++) c.add(60, at.count(h) ? at[h] : std::vector<Action>{});
    return c.linked_onto(idx_coin_find("regtest")->checkpoint_hash);
}

using vt_sync::Peer;

// Short waits: the peer is on loopback and answers at once.
struct Waits : vt_sync::ShortWaits {
    Waits() : ShortWaits(150) {}
};

// The blocks table and the sync position as stored.
struct Stored {
    int64_t rows = -1, low = -1, high = -1, height = -1, proj = -1;
};
Stored stored(const std::string &path) {
    Stored s;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT (SELECT count(*) FROM blocks), (SELECT ifnull(min(height),-1) FROM blocks),"
                               " (SELECT ifnull(max(height),-1) FROM blocks),"
                               " ifnull((SELECT v FROM meta WHERE k='height'),-1),"
                               " ifnull((SELECT v FROM meta WHERE k='proj_height'),-1)",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            s.rows = sqlite3_column_int64(st, 0);
            s.low = sqlite3_column_int64(st, 1);
            s.high = sqlite3_column_int64(st, 2);
            s.height = sqlite3_column_int64(st, 3);
            s.proj = sqlite3_column_int64(st, 4);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return s;
}

// What a run left behind is consistent: no hole below the sync position, the projection at it.
void expect_consistent(const std::string &db, const std::string &why) {
    Stored s = stored(db);
    if (s.height < 0) return;  // never got a position: nothing to hold
    EXPECT_EQ(s.proj, s.height) << why;
    EXPECT_EQ(s.rows, s.height) << why;
    EXPECT_EQ(s.high, s.height) << why;
}

// The next sync from `addr` ends on the digest `want` of an undisturbed sync of the n blocks,
// every block row in place and the projection stored at the tip; `before` is what the
// failed run said.
void next_run_finishes(const std::string &db, const std::string &addr, int n, const std::string &want,
                       const std::string &before) {
    SyncRun next = sync(db, addr);
    ASSERT_EQ(next.status, 0) << before << "---\n" << next.said();
    EXPECT_EQ(next.rep.outcome, SYNC_CAUGHT_UP) << before << "---\n" << next.said();
    EXPECT_EQ(next.rep.tip, n);
    EXPECT_EQ(digest_text(next.rep), want) << before << "---\n" << next.said();
    Stored s = stored(db);
    EXPECT_EQ(s.rows, n);
    EXPECT_EQ(s.low, 1);
    EXPECT_EQ(s.high, n);
    EXPECT_EQ(s.height, n);
    EXPECT_EQ(s.proj, n);
    // The projection as stored, not only the state in memory.
    EXPECT_EQ(digest_lines(run({"digest", db}).out), want);
}


// A node with a chain of names, and a chain db on a small tmpfs that a copy of the node's
// first `before` blocks brought that far; `want` is the digest of a sync that had room.
struct BehindOnSmallDisk {
    std::vector<cfx::Bytes> chain;
    Peer peer;
    vt::TempDir dir;
    std::string want;
    std::unique_ptr<vt::SmallDisk> disk;
    std::string db;
    BehindOnSmallDisk(int n, bool all_at_once) : chain(name_chain(n)), peer(chain, all_at_once) {}
    // Fails or skips the test when it cannot be set up: the caller returns then.
    void set_up(int before) {
        Peer early(std::vector<cfx::Bytes>(chain.begin(), chain.begin() + before));
        ASSERT_NE(peer.port, 0);
        ASSERT_NE(early.port, 0);
        SyncRun whole = sync(dir.path + "/ref.db", peer.addr());
        ASSERT_EQ(whole.status, 0) << whole.said();
        want = digest_text(whole.rep);
        disk = std::make_unique<vt::SmallDisk>(8 << 20);
        if (disk->path.empty()) GTEST_SKIP() << disk->why;
        db = disk->path + "/regtest.db";
        SyncRun first = sync(db, early.addr());
        ASSERT_EQ(first.status, 0) << first.said();
        ASSERT_EQ(stored(db).height, before);
    }
};

}  // namespace

TEST(SyncDisk, AWriteFailingAtAnyPointLosesNothing) {
    ASSERT_TRUE(vt::write_fail::install());
    Waits waits;
    const int n = 40;  // 16 behind the peer the batches end: both kinds of commit run
    Peer peer(name_chain(n));
    ASSERT_NE(peer.port, 0);
    vt::TempDir dir;

    // The undisturbed sync, and how many writes it makes.
    std::string ref = dir.path + "/ref.db";
    vt::write_fail::arm(ref, 0);
    SyncRun whole = sync(ref, peer.addr());
    const int64_t total = vt::write_fail::writes();
    const std::vector<int64_t> points = vt::write_fail::commit_points();
    vt::write_fail::disarm();
    ASSERT_EQ(whole.status, 0) << whole.said();
    ASSERT_EQ(whole.rep.outcome, SYNC_CAUGHT_UP) << whole.said();
    ASSERT_EQ(whole.rep.tip, n);
    const std::string want = digest_text(whole.rep);
    ASSERT_FALSE(want.empty());
    Out names = run({"resolve", ref, "charlie"});
    ASSERT_NE(names.out.find("state=OWNED"), std::string::npos) << names.out << names.err;
    ASSERT_GT(total, 20);
    RecordProperty("writes", std::to_string(total));
    RecordProperty("failed_writes", std::to_string(points.size()));

    // The first and the last write of every commit: a commit fails before anything of it
    // is in the log, or with all of it there but the last frame.
    for (int64_t k : points) {
        SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(total) + " fails");
        vt::TempDir d;
        std::string db = d.path + "/regtest.db";
        vt::write_fail::arm(db, k);
        SyncRun failed = sync(db, peer.addr());
        const bool did_fail = vt::write_fail::failed();
        const bool in_log = vt::write_fail::failed_in_log();
        SCOPED_TRACE(in_log ? "a write to the log" : "a write to the main file");
        const int64_t after = vt::write_fail::log_writes_after_failure();
        vt::write_fail::disarm();
        ASSERT_TRUE(did_fail);
        // A commit that failed fails the run. (A checkpoint into the main file that fails
        // loses nothing: the log keeps what it was copying.)
        if (in_log) {
            EXPECT_EQ(failed.status, 1) << failed.said();
            EXPECT_EQ(failed.rep.outcome, SYNC_DISK_FULL) << failed.said();
        }
        // The report's tip is what the db holds, not blocks that were never written.
        if (stored(db).height >= 0) {
            EXPECT_EQ(failed.rep.tip, stored(db).height) << failed.said();
        }
        EXPECT_EQ(after, 0) << "written after the failed write:\n" << failed.said();
        expect_consistent(db, failed.said());
        next_run_finishes(db, peer.addr(), n, want, failed.said());
        if (HasFailure()) break;
    }
}

// A real tmpfs fills up under a sync that catches up with a chain with names: the room left
// is too small for the catch-up batch, whose commit fails as the sync switches to a block
// per transaction near the tip, but a single block would still fit where the failed batch
// was being written. The run stops with the disk named, leaving what it committed whole
// and writing nothing after the failure. Once there is room again the next run ends on the
// digest of a sync that had room all along, every block row in place.
TEST(SyncDisk, AFullTmpfsLosesNothingAndTheNextRunFinishes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    Waits waits;
    const int n = 300, before = 244;  // then a batch of 40 blocks, then 16 one by one
    BehindOnSmallDisk b(n, false);
    b.set_up(before);
    if (HasFatalFailure() || IsSkipped()) return;
    Peer &peer = b.peer;
    const std::string &mnt = b.disk->path, &db = b.db, &want = b.want;

    // The disk fills up: 160 KiB stay free, room for the blocks before the batch (the serve
    // store's share of it commits first) and for a single block, not for the batch.
    const std::string ballast = mnt + "/ballast";
    ASSERT_TRUE(vt::ballast(ballast, 160 << 10));

    SyncRun full = sync(db, peer.addr());
    EXPECT_EQ(full.status, 1) << full.said();
    EXPECT_EQ(full.rep.outcome, SYNC_DISK_FULL) << full.said();
    EXPECT_NE(std::string(full.rep.line).find("database or disk is full"), std::string::npos) << full.said();
    EXPECT_EQ(full.rep.tip, stored(db).height) << full.said();
    expect_consistent(db, full.said());
    EXPECT_LT(stored(db).height, n) << "the disk never filled";

    // Another run on the full disk fails the same way and leaves it whole.
    SyncRun again = sync(db, peer.addr());
    EXPECT_EQ(again.status, 1) << again.said();
    EXPECT_EQ(again.rep.outcome, SYNC_DISK_FULL) << again.said();
    expect_consistent(db, again.said());

    ASSERT_EQ(unlink(ballast.c_str()), 0);
    next_run_finishes(db, peer.addr(), n, want, full.said());
}

// The same full disk while our serve loop holds the node (as in the application, where the
// node is both the sync's seed and the serve loop's peer): the serve loop stages a few of
// its blocks at a time. Once there is room again, the next run does not fold the stage's
// few blocks and stop there, but asks the node itself and reaches its tip.
TEST(SyncDisk, AfterAFullDiskANodeHeldByTheServeLoopIsCaughtUpWith) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    Waits waits;
    const int n = 300, before = 244;
    BehindOnSmallDisk b(n, true);
    b.set_up(before);
    if (HasFatalFailure() || IsSkipped()) return;
    Peer &peer = b.peer;
    const std::string &mnt = b.disk->path, &db = b.db, &want = b.want;

    // Our serve loop holds the node from here on.
    struct Loop {
        std::atomic<int> stop{0};
        std::thread th;
        ~Loop() {
            stop.store(1);
            if (th.joinable()) th.join();
            net_clock_reset();
        }
    } loop;
    const std::string addr = peer.addr();
    loop.th = std::thread([&loop, db, addr] { idx_serve("regtest", db.c_str(), 0, addr.c_str(), &loop.stop, nullptr); });
    conn_record recs[CONN_SNAPSHOT_MAX];
    for (int i = 0; i < 3000 && idx_serve_conns(recs, CONN_SNAPSHOT_MAX) < 1; i++) usleep(20000);
    net_clock_advance(5);  // its first dialing pass is due
    for (int i = 0; i < 3000 && idx_serve_peer_live(addr.c_str(), nullptr) != 1; i++) usleep(20000);
    ASSERT_EQ(idx_serve_peer_live(addr.c_str(), nullptr), 1);

    const std::string ballast = mnt + "/ballast";
    ASSERT_TRUE(vt::ballast(ballast, 160 << 10));

    SyncRun full = sync(db, addr);
    EXPECT_EQ(full.status, 1) << full.said();
    EXPECT_EQ(full.rep.outcome, SYNC_DISK_FULL) << full.said();
    expect_consistent(db, full.said());
    EXPECT_LT(stored(db).height, n) << "the disk never filled";

    ASSERT_EQ(unlink(ballast.c_str()), 0);
    SyncRun next = sync(db, addr);
    ASSERT_EQ(next.status, 0) << full.said() << "---\n" << next.said();
    EXPECT_EQ(next.rep.outcome, SYNC_CAUGHT_UP) << next.said();
    EXPECT_STREQ(next.rep.peer, addr.c_str());
    EXPECT_EQ(next.rep.tip, n);
    EXPECT_EQ(digest_text(next.rep), want) << next.said();
    expect_consistent(db, next.said());
}
