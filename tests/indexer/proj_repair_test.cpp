// The rebuild of a damaged name projection mends the file or refuses, never makes it worse
// and never answers wrong: the real `vexonet-indexer` is killed at points all through a
// rebuild (and the next command mends the file), every write of a rebuild fails in turn as
// a full disk fails it, a real tmpfs fills under it, a kept raw block that is gone stops
// the rebuild (the sync fetches the blocks again from its peer), and rows without their
// check are rebuilt rather than believed.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "block_peer.h"
#include "chainsim.h"
#include "common/db_damage.h"
#include "common/db_query.h"
#include "common/proc_util.h"
#include "indexer_kill.h"
#include "common/small_disk.h"
#include "common/test_util.h"
#include "common/write_fail_vfs.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/indexer.h"
#include "sync_fixture.h"
#include "verify_fixture.h"

namespace {

using vt_sync::digest_lines;
using vt_sync::digest_text;
using vt_sync::Peer;

constexpr int NAMES = 40;
constexpr int COMMIT_HEIGHT = 14;

std::string name_of(int i) {
    char b[8];
    snprintf(b, sizeof b, "n%02d", i);
    return b;
}

// Regtest blocks on the checkpoint: NAMES names committed at height 14 and claimed at 15,
// one renewed later, and empty blocks up to `length`.
std::vector<cfx::Bytes> name_chain(int length) {
    using sim::Action;
    sim::Chain c;
    c.add(0);  // height 0 stands for the checkpoint
    std::vector<Action> commits, claims;
    for (int i = 0; i < NAMES; i++) {
        commits.push_back(Action{uint32_t(i + 1), sim::commit_of(name_of(i), sim::salt_of(i), cfx::Key(i + 1).h160)});
        claims.push_back(Action{uint32_t(i + 1), sim::claim_of(name_of(i), sim::salt_of(i)), 20});
    }
    for (int h = 1; h <= length; h++) {
        if (h == COMMIT_HEIGHT) c.add(60, commits);
        else if (h == COMMIT_HEIGHT + 1) c.add(60, claims);
        else if (h == length - 5) c.add(60, {Action{2, sim::named(SM_OP_RENEWNAME, name_of(1)), 5}});
        else c.add(60);
    }
    return c.linked_onto(idx_coin_find("regtest")->checkpoint_hash);
}

vt::RunResult indexer(const std::vector<std::string> &args) {
    std::vector<std::string> argv{vt::program("vexonet-indexer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_cmd(argv, 300);
}

// Runs an indexer command in this process (so the write-failing VFS sees its writes).
vt_sync::CmdOut indexer_here(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"vexonet-indexer"};
    all.insert(all.end(), args.begin(), args.end());
    return vt_sync::run_captured(indexer_main, all);
}

bool copy_file(const std::string &from, const std::string &to) {
    std::error_code ec;
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// XORs `n` bytes at `at` with 0xff.
bool xor_bytes(const std::string &path, long at, long n) {
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) return false;
    std::string buf((size_t)n, '\0');
    bool ok = fseek(f, at, SEEK_SET) == 0 && fread(&buf[0], 1, buf.size(), f) == buf.size();
    for (char &c : buf) c = (char)(c ^ 0xff);
    ok = ok && fseek(f, at, SEEK_SET) == 0 && fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    return fclose(f) == 0 && ok;
}

long root_page(const std::string &path, const char *name) {
    std::string v = vt::db_query(path, std::string("SELECT rootpage FROM sqlite_schema WHERE name='") + name + "'");
    return v.empty() ? 0 : std::stol(v);
}

// The two kinds of damage a rebuild has to replace a table for.
struct Damage {
    const char *label;
    bool (*apply)(const std::string &db);
};
const Damage DAMAGES[] = {
    {"the header of the names root page destroyed",
     [](const std::string &db) {
         long size = 0;
         long root = vt::db_fold_log(db, &size) ? root_page(db, "names") : 0;
         return root > 1 && xor_bytes(db, (root - 1) * size, 8);
     }},
    {"16 bytes across the end of the names key index and the start of commits",
     [](const std::string &db) {
         long size = 0;
         long index = vt::db_fold_log(db, &size) ? root_page(db, "sqlite_autoindex_names_1") : 0;
         long commits = root_page(db, "commits");
         return index > 1 && commits > 1 && xor_bytes(db, index * size - 8, 8) &&
                xor_bytes(db, (commits - 1) * size, 8);
     }},
};

// The good chain db, synced from a peer, and what it answers.
struct Good {
    vt::TempDir dir;
    std::string db, digest, owner0;
    std::vector<cfx::Bytes> blocks;
};
Good &good() {
    static Good g;
    if (!g.db.empty()) return g;
    vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
    g.blocks = name_chain(300);
    Peer peer(g.blocks);
    std::string db = g.dir.path + "/regtest.db";
    vt_sync::SyncRun r = vt_sync::sync_run("regtest", db, peer.addr(), 0);
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_TRUE(vt::db_fold_log(db));
    g.digest = digest_text(r.rep);
    auto d = indexer({"digest", db});
    EXPECT_EQ(digest_lines(d.out), g.digest) << d.err;
    g.owner0 = vt::to_hex(cfx::Key(1).h160, 20);
    auto res = indexer({"resolve", db, name_of(0)});
    EXPECT_NE(res.out.find(g.owner0), std::string::npos) << res.out << res.err;
    if (r.status == 0 && !g.digest.empty()) g.db = db;
    return g;
}

// The next command mends what a rebuild left: `digest` gives the good digest, SQLite finds
// the file whole (no page left unused), and the names answer as before.
void next_command_mends(const std::string &db, const std::string &before, bool refold = true) {
    auto d = indexer({"digest", db});
    EXPECT_EQ(d.status, 0) << before << "---\n" << d.err;
    EXPECT_EQ(digest_lines(d.out), good().digest) << before << "---\n" << d.err;
    EXPECT_EQ(vt::db_integrity(db), "ok") << before << "---\n" << d.err;
    auto r = indexer({"resolve", db, name_of(0)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(good().owner0), std::string::npos) << r.out;
    if (!refold) return;
    auto f = indexer({"refold", db});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(digest_lines(f.out), good().digest);
}


}  // namespace

// Each command that repairs (`digest`, `refold`, `sync`), uninterrupted and killed at
// points all through its repair (at its start, between the steps, in the middle of each
// step's writes), on both kinds of damage: the next command always opens the file and
// mends it, and no page is left that SQLite finds unused.
TEST(ProjRepair, AKillAtAnyPointOfTheRebuildLeavesAFileTheNextCommandMends) {
    Good &g = good();
    ASSERT_FALSE(g.db.empty());
    struct Command {
        std::vector<std::string> args;  // "{db}" stands for the damaged copy
        const char *says;               // what it says as it begins to rebuild
    };
    const Command commands[] = {
        {{"digest", "{db}"}, "rebuilding the name state"},
        {{"refold", "{db}"}, ""},
        // The repair comes before the peer is dialled: no peer answers here, so the run
        // ends after it instead of waiting out its idle turns.
        {{"sync", "regtest", "{db}", "127.0.0.1:1"}, "rebuilding the name state"},
    };
    std::deque<vt::TempDir> dirs;  // kept to the end: no file of this process reuses a path
    int kills = 0, runs = 0;
    for (const Damage &dmg : DAMAGES) {
        SCOPED_TRACE(dmg.label);
        for (const Command &cmd : commands) {
            SCOPED_TRACE(cmd.args[0]);
            auto fresh = [&](std::vector<std::string> *args) {
                dirs.emplace_back();
                std::string db = dirs.back().path + "/regtest.db";
                EXPECT_TRUE(copy_file(g.db, db));
                EXPECT_TRUE(dmg.apply(db));
                *args = cmd.args;
                for (std::string &a : *args)
                    if (a == "{db}") a = db;
                return db;
            };
            // Uninterrupted: mended at once, and how far its log grows.
            std::vector<std::string> args;
            std::string db = fresh(&args);
            ASSERT_NE(vt::db_integrity(db), "ok");
            long peak = 0;
            std::string said;
            ASSERT_FALSE(vt::indexer_killed_at(args, cmd.says, db, LONG_MAX, &peak, &said)) << said;
            EXPECT_EQ(said.find("cannot reclaim"), std::string::npos) << said;
            EXPECT_EQ(vt::db_integrity(db), "ok") << said;
            next_command_mends(db, said);
            ASSERT_GT(peak, 0);
            // Killed: as it begins, then at 16 points of its log's growth.
            const int POINTS = 16;
            for (int k = 0; k <= POINTS && !HasFailure(); k++) {
                const long at = k == 0 ? 0 : peak * k / (POINTS + 1);
                SCOPED_TRACE("killed at log size " + std::to_string(at) + " of " + std::to_string(peak));
                db = fresh(&args);
                long seen = 0;
                runs++;
                if (vt::indexer_killed_at(args, cmd.says, db, at, &seen, &said)) kills++;
                next_command_mends(db, said, false);
            }
        }
    }
    EXPECT_GT(kills, runs / 2);
    RecordProperty("kills", std::to_string(kills));
}

// Every write of a rebuild fails in turn as a full disk fails it: the command says the disk
// is full (or, when only the reclaiming of unused pages failed, ends well), and the next
// command mends the file.
TEST(ProjRepair, AWriteFailingAtAnyPointOfTheRebuildIsSaidAndMended) {
    Good &g = good();
    ASSERT_FALSE(g.db.empty());
    ASSERT_TRUE(vt::write_fail::install());
    std::deque<vt::TempDir> dirs;
    const Damage &dmg = DAMAGES[0];
    dirs.emplace_back();
    std::string db = dirs.back().path + "/regtest.db";
    ASSERT_TRUE(copy_file(g.db, db));
    ASSERT_TRUE(dmg.apply(db));
    vt::write_fail::arm(db, 0);
    auto whole = indexer_here({"digest", db});
    const int64_t total = vt::write_fail::writes();
    vt::write_fail::disarm();
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(digest_lines(whole.out), g.digest);
    ASSERT_GT(total, 3);
    RecordProperty("writes", std::to_string(total));
    int said_full = 0;
    for (int64_t k = 1; k <= total && !HasFailure(); k++) {
        SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(total) + " fails");
        dirs.emplace_back();
        db = dirs.back().path + "/regtest.db";
        ASSERT_TRUE(copy_file(g.db, db));
        ASSERT_TRUE(dmg.apply(db));
        vt::write_fail::arm(db, k);
        auto r = indexer_here({"digest", db});
        const bool failed = vt::write_fail::failed();
        vt::write_fail::disarm();
        if (r.status == 0) {
            EXPECT_EQ(digest_lines(r.out), g.digest) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(failed);
            EXPECT_NE(r.err.find("disk is full"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("refold failed\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("state_digest"), std::string::npos) << r.out;
            said_full++;
        }
        next_command_mends(db, r.err);
    }
    EXPECT_GT(said_full, 0);
}

// A real tmpfs fills up under the rebuild, with less and less room left each time: the
// command says the disk is full (never only "refold failed") and leaves no digest, or it
// ends well; once there is room the next command mends the file.
TEST(ProjRepair, ARebuildOnAFullTmpfsSaysDiskFull) {
    Good &g = good();
    ASSERT_FALSE(g.db.empty());
    VT_SMALL_DISK(disk, 16 << 20);
    const std::string db = disk.path + "/regtest.db";
    int said_full = 0;
    for (size_t leave : {size_t(256) << 10, size_t(160) << 10, size_t(128) << 10, size_t(96) << 10,
                         size_t(64) << 10, size_t(48) << 10, size_t(40) << 10, size_t(32) << 10}) {
        SCOPED_TRACE(std::to_string(leave) + " bytes left");
        for (const char *ext : {"", "-wal", "-shm"}) unlink((db + ext).c_str());
        ASSERT_TRUE(copy_file(g.db, db));
        ASSERT_TRUE(DAMAGES[0].apply(db));
        disk.fill(leave);
        auto r = indexer({"digest", db});
        RecordProperty("left_" + std::to_string(leave), r.err);
        if (r.status == 0) {
            EXPECT_EQ(digest_lines(r.out), g.digest) << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("disk is full"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("refold failed\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("state_digest"), std::string::npos) << r.out;
            if (r.err.find("rebuilding the name state") != std::string::npos) said_full++;
        }
        ASSERT_EQ(unlink((disk.path + "/filler").c_str()), 0);
        next_command_mends(db, r.err);
    }
    EXPECT_GT(said_full, 0);
}

namespace {

// Copies the good db and applies `sql` to the copy.
// A copy of the good db in `dir` ("" when there is none).
std::string good_copy(const vt::TempDir &dir) {
    const std::string db = dir.path + "/regtest.db";
    return !good().db.empty() && copy_file(good().db, db) ? db : "";
}

std::string damaged_copy(const vt::TempDir &dir, const std::string &sql) {
    const std::string db = good_copy(dir);
    EXPECT_NE(db, "");
    EXPECT_TRUE(vt::db_exec(db, sql)) << sql;
    return db;
}

// What no offline command may do over a state it cannot rebuild whole: give a digest, or
// answer a name from rows that do not match their check.
void offline_commands_refuse(const std::string &db, const std::string &line) {
    const std::string rows = vt::db_query(db, "SELECT * FROM names ORDER BY name");
    for (const char *cmd : {"digest", "refold"}) {
        SCOPED_TRACE(cmd);
        auto r = indexer({cmd, db});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("state_digest"), std::string::npos) << r.out;
        EXPECT_EQ(vt::db_query(db, "SELECT * FROM names ORDER BY name"), rows);
    }
    auto res = indexer({"resolve", db, name_of(0)});
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_EQ(res.out.find("unowned"), std::string::npos) << res.out;
}

// Offline the sync rolls back to below the first folded height (here the checkpoint) and
// says so, never caught up; with the peer every block comes again and the names with them.
void sync_fetches_everything_again(const std::string &db, const std::string &line) {
    vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
    vt_sync::SyncRun lone = vt_sync::sync_run("regtest", db, "127.0.0.1:1", 0);
    EXPECT_EQ(lone.status, 1) << lone.said();
    EXPECT_FALSE(lone.rep.has_digest) << lone.said();
    EXPECT_NE(lone.err.find(line + " \xE2\x80\x94 rolling back to height 0 to fetch the blocks above it again"),
              std::string::npos)
        << lone.said();
    EXPECT_EQ(vt::db_query(db, "SELECT v FROM meta WHERE k='height'"), "0\n");
    EXPECT_EQ(vt::db_query(db, "SELECT count(*) FROM blocks"), "0\n");
    Peer peer(good().blocks);
    vt_sync::SyncRun s = vt_sync::sync_run("regtest", db, peer.addr(), 0);
    EXPECT_EQ(s.status, 0) << s.said();
    EXPECT_EQ(digest_text(s.rep), good().digest) << s.said();
    next_command_mends(db, s.said());
}

// A copy damaged by `sql` that no command may fold around: the offline commands refuse with
// `line`, and the sync fetches every block again.
void never_folded_around(const std::string &sql, const std::string &line) {
    vt::TempDir dir;
    const std::string db = damaged_copy(dir, sql);
    offline_commands_refuse(db, line);
    sync_fetches_everything_again(db, line);
}

}  // namespace

// A kept raw block that is gone (here the block with the names' commits) while a names row
// changed: no command folds a state without it. `digest` and `refold` refuse with one line
// and leave the rows as they are, `resolve` does not answer from the changed row, and the
// sync rebuilds below the gap and fetches the blocks from there again from its peer.
TEST(ProjRepair, AMissingRawBlockStopsTheRebuildAndTheSyncFetchesItAgain) {
    vt::TempDir dir;
    const std::string db = good_copy(dir);
    ASSERT_NE(db, "");
    ASSERT_EQ(vt::db_query(db, "SELECT count(*) FROM raw_blocks WHERE height=" + std::to_string(COMMIT_HEIGHT)), "1\n");
    ASSERT_TRUE(vt::db_exec(db, "DELETE FROM raw_blocks WHERE height=" + std::to_string(COMMIT_HEIGHT) +
                             "; UPDATE names SET owner=zeroblob(20) WHERE name='" + name_of(0) + "'"));
    offline_commands_refuse(
        db, "chain db damaged: raw_blocks: the block at height " + std::to_string(COMMIT_HEIGHT) + " is missing\n");

    // The sync rebuilds below the gap, where every kept block is there, and its sync
    // position says so: with no peer answering it stays there, a whole state of a lower
    // height, never the names' height with their actions left out.
    vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
    vt_sync::SyncRun lone = vt_sync::sync_run("regtest", db, "127.0.0.1:1", 0);
    EXPECT_EQ(lone.status, 1) << lone.said();
    EXPECT_FALSE(lone.rep.has_digest) << lone.said();
    EXPECT_NE(lone.err.find("raw block " + std::to_string(COMMIT_HEIGHT) + " is missing"), std::string::npos)
        << lone.said();
    const std::string below = std::to_string(COMMIT_HEIGHT - 1) + "\n";
    EXPECT_EQ(vt::db_query(db, "SELECT v FROM meta WHERE k='height'"), below);
    EXPECT_EQ(vt::db_query(db, "SELECT v FROM meta WHERE k='proj_height'"), below);
    EXPECT_EQ(vt::db_query(db, "SELECT max(height) FROM blocks"), below);
    auto at = indexer({"digest", db});
    EXPECT_EQ(at.status, 0) << at.err;
    EXPECT_EQ(at.out.rfind("height " + below, 0), 0u) << at.out;

    // With the peer the blocks from the gap on come again and the names with them.
    Good &g = good();
    Peer peer(g.blocks);
    vt_sync::SyncRun s = vt_sync::sync_run("regtest", db, peer.addr(), 0);
    EXPECT_EQ(s.status, 0) << s.said();
    EXPECT_EQ(digest_text(s.rep), g.digest) << s.said();
    next_command_mends(db, s.said());
    EXPECT_EQ(vt::db_query(db, "SELECT count(*) FROM raw_blocks WHERE height=" + std::to_string(COMMIT_HEIGHT)), "1\n");
}


// The list of kept blocks without a height and the names changed (its answer: a rollback to
// below the first folded block, the list made again there), and a row below that gone (the
// chain's answer: a lower rollback). The lower rollback stands for both and the list is still
// made again: the sync ends on the peer's chain with the good state.
TEST(ProjRepair, AListAndARowBelowItDamagedRollBackOnceAndTheListIsMadeAgain) {
    vt::TempDir dir;
    const std::string db = damaged_copy(dir, "INSERT OR REPLACE INTO meta(k,v) VALUES('activation','10');"
                                             "DELETE FROM raw_kept WHERE height=" + std::to_string(COMMIT_HEIGHT) +
                                             "; DELETE FROM raw_blocks WHERE height=" + std::to_string(COMMIT_HEIGHT) +
                                             "; UPDATE names SET lease_expiry=1; DELETE FROM blocks WHERE height=5");
    Peer peer(good().blocks);
    vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
    vt_sync::SyncRun s = vt_sync::sync_run("regtest", db, peer.addr(), 0);
    EXPECT_EQ(s.status, 0) << s.said();
    EXPECT_EQ(s.rep.outcome, SYNC_CAUGHT_UP) << s.said();
    EXPECT_NE(s.err.find("chain db damaged: blocks: no row at height 5"), std::string::npos) << s.said();
    EXPECT_EQ(digest_text(s.rep), good().digest) << s.said();
    EXPECT_EQ(vt::db_query(db, "SELECT count(*) FROM raw_kept"), vt::db_query(db, "SELECT count(*) FROM raw_blocks"));
    next_command_mends(db, s.said());
}

// A kept raw block gone together with its place in the list of kept blocks, and the names
// changed: the list no longer matches its own check, so no command rebuilds a state without
// the block (the names' commits) and says it is whole; the sync fetches every block again.
TEST(ProjRepair, ARawBlockGoneFromTheListTooIsNeverFoldedAround) {
    Good &g = good();
    ASSERT_FALSE(g.db.empty());
    const std::string h = std::to_string(COMMIT_HEIGHT);
    never_folded_around("DELETE FROM raw_blocks WHERE height=" + h + "; DELETE FROM raw_kept WHERE height=" + h +
                            "; UPDATE names SET lease_expiry=1",
                        "chain db damaged: raw_kept: the rows do not match their stored check");
}

// A file from before the list of kept raw blocks: its raw blocks are believed once they fold
// to the state its projection's check stands for (the list is then made from them); one that
// lost a raw block is not rebuilt from the rest, and the sync fetches every block again.
TEST(ProjRepair, AFileFromBeforeTheListIsVouchedForByItsOwnStateOrFetchedAgain) {
    Good &g = good();
    ASSERT_FALSE(g.db.empty());
    const std::string before_list = "DROP TABLE raw_kept; DELETE FROM meta WHERE k='kept_check'; ";
    {
        SCOPED_TRACE("whole");
        vt::TempDir dir;
        const std::string db = damaged_copy(dir, before_list + "UPDATE names SET lease_expiry=1");
        auto f = indexer({"refold", db});
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_NE(f.err.find("chain db damaged: raw_kept: the file keeps no list of its raw blocks \xE2\x80\x94 the "
                             "list made again from the raw blocks"),
                  std::string::npos)
            << f.err;
        EXPECT_EQ(digest_lines(f.out), g.digest);
        EXPECT_EQ(vt::db_query(db, "SELECT count(*) FROM raw_kept"), vt::db_query(db, "SELECT count(*) FROM raw_blocks"));
        next_command_mends(db, f.err);
    }
    SCOPED_TRACE("a raw block lost");
    never_folded_around(before_list + "DELETE FROM raw_blocks WHERE height=" + std::to_string(COMMIT_HEIGHT) +
                            "; UPDATE names SET lease_expiry=1",
                        "chain db damaged: raw_kept: the file keeps no list of its raw blocks");
}

// A key changed in the index of the ownership history: quick_check finds nothing, and a write
// through that index would add a second row under one key. The check before the first write
// finds it and builds the index again from the rows; the history reads as before.
TEST(ProjRepair, AKeyChangedInTheHistorysIndexIsBuiltAgainBeforeAnyWrite) {
    vt::TempDir dir;
    const std::string db = good_copy(dir);
    ASSERT_NE(db, "");
    const std::string rows = vt::db_query(db, "SELECT * FROM epochs NOT INDEXED ORDER BY name, start_height");
    ASSERT_NE(rows, "");
    ASSERT_TRUE(vt_verify::edit_in_page(db, name_of(5), 2, 'z', "sqlite_autoindex_epochs_1"));
    ASSERT_EQ(vt::db_integrity(db).rfind("ok", 0), std::string::npos);
    vt_sync::ShortWaits waits(150);
    vt_sync::SyncRun s = vt_sync::sync_run("regtest", db, "127.0.0.1:1", 0);
    EXPECT_EQ(s.rep.outcome, SYNC_NO_PEER) << s.said();
    EXPECT_NE(s.err.find("chain db damaged: epochs: "), std::string::npos) << s.said();
    EXPECT_NE(s.err.find(" \xE2\x80\x94 index rebuilt from the rows\n"), std::string::npos) << s.said();
    EXPECT_EQ(vt::db_integrity(db), "ok");
    EXPECT_EQ(vt::db_query(db, "SELECT * FROM epochs NOT INDEXED ORDER BY name, start_height"), rows);
    next_command_mends(db, s.said());
}

// A second command started while another rebuilds the projection (held still at points all
// through its rebuild) waits for it or mends in turn: both end on the good digest, and the
// second never takes the file the first is mending for one damaged for good.
TEST(ProjRepair, ASecondCommandDuringARebuildWaitsForItAndEndsWhole) {
    Good &g = good();
    ASSERT_FALSE(g.db.empty());
    std::deque<vt::TempDir> dirs;
    auto fresh = [&] {
        dirs.emplace_back();
        std::string db = dirs.back().path + "/regtest.db";
        EXPECT_TRUE(copy_file(g.db, db));
        EXPECT_TRUE(DAMAGES[0].apply(db));
        return db;
    };
    // How far the rebuild's log grows.
    std::string db = fresh();
    long peak = 0;
    std::string said;
    ASSERT_FALSE(vt::indexer_killed_at({"digest", db}, "rebuilding the name state", db, LONG_MAX, &peak, &said)) << said;
    ASSERT_GT(peak, 0);
    const int POINTS = 6;
    int waited = 0, holds = 0;
    for (int k = 0; k <= POINTS && !HasFailure(); k++) {
        const long at = peak * k / (POINTS + 1);
        SCOPED_TRACE("held at log size " + std::to_string(at) + " of " + std::to_string(peak));
        db = fresh();
        vt::Child first;
        ASSERT_TRUE(first.start({vt::program("vexonet-indexer"), "digest", db}));
        ASSERT_TRUE(first.wait_err("rebuilding the name state", 120000)) << first.err();
        long seen = 0;
        const bool held = first.signal_when_file_holds(db + "-wal", at, &seen, SIGSTOP);
        holds += held;
        vt::Child second;
        ASSERT_TRUE(second.start({vt::program("vexonet-indexer"), "digest", db}));
        // It ends, or waits for the first to finish writing.
        if (second.wait_err("another process is writing it", 120000)) waited++;
        if (held) kill(first.pid, SIGCONT);
        EXPECT_EQ(second.terminate(0, 300000), 0) << second.err_buf;
        EXPECT_EQ(first.terminate(0, 300000), 0) << first.err_buf;
        // The mend is said once, by the one that made it.
        if (held) {
            EXPECT_EQ(second.err_buf.find("chain db damaged"), std::string::npos) << second.err_buf;
        }
        EXPECT_EQ(digest_lines(second.out_buf), g.digest) << second.err_buf;
        EXPECT_EQ(digest_lines(first.out_buf), g.digest) << first.err_buf;
        EXPECT_EQ(second.err_buf.find("damaged: file"), std::string::npos) << second.err_buf;
        next_command_mends(db, first.err_buf + "---\n" + second.err_buf, false);
    }
    RecordProperty("waited", std::to_string(waited));
    // The first holds the file from its look at the damage to the rebuild's commit, so a
    // second started while it is held waits for it every time.
    EXPECT_EQ(waited, holds) << "a second command went on while the first was held mending";
    EXPECT_GT(holds, 0) << "the first was never held";
}
