// The start-of-run mends of a damaged chain db (rows written again from raw blocks, the hash
// index rebuilt from the rows or, its pages malformed, replaced, the key index of a small table
// rebuilt, the sync position set to the top row, the rollback to below the first row that
// cannot be mended or to below the first folded height when the list of kept raw blocks
// cannot be vouched for, raw blocks above the top row dropped, the kept list made again, the
// state snapshots dropped, a row written again from its stored header) are fault paths too: the real
// `vexonet-indexer` is killed at points all through each mend, every write of a mend fails in
// turn as a full disk fails it, and a real tmpfs fills under one. Each time the next command
// opens the file, mends it and ends on the peer's chain with the same name state; a mend
// drops no more than it must, and the raw blocks a rollback drops are not later missed.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "block_peer.h"
#include "common/chainfix.h"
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
#include "indexer/sync.h"
#include "sync_fixture.h"
#include "verify_fixture.h"

namespace {

using vt_sync::SyncRun;

constexpr int kBlocks = 1200;
using vt_verify::rows;

const cfx::Key &watched() {
    static cfx::Key k(73);
    return k;
}

const vt_verify::Chain &chain() {
    static vt_verify::Chain c = vt_verify::make_chain(kBlocks, watched());
    return c;
}


// Raw blocks and the list of heights kept: one height each, the same heights.
std::string raw_heights(const std::string &path) {
    return vt::db_one(path, "SELECT COUNT(*) || ' ' || IFNULL(MAX(height), -1) FROM raw_blocks") + " / " +
           vt::db_one(path, "SELECT COUNT(*) || ' ' || IFNULL(MAX(height), -1) FROM raw_kept") + " / " +
           vt::db_one(path, "SELECT COUNT(*) FROM raw_kept k WHERE NOT EXISTS (SELECT 1 FROM raw_blocks r WHERE "
                     "r.height=k.height)");
}
std::string raw_heights_to(int top) {
    const std::string n = std::to_string(top / 50), m = std::to_string(top >= 50 ? top / 50 * 50 : -1);
    return n + " " + m + " / " + n + " " + m + " / 0";
}

// True when SQLite's only complaint about the file is pages that nothing uses.
bool only_unused_pages(const std::string &path) {
    const std::string all = vt::db_integrity(path);
    bool unused = false;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        const bool page = line.rfind("Page ", 0) == 0 && line.size() > 14 &&
                          line.compare(line.size() - 14, 14, " is never used") == 0;
        if (!page && line.rfind("***", 0) != 0) return false;
        unused |= page;
        at = end + 1;
    }
    return unused;
}

// Flips one bit of the last byte of the row's `hash` where the table `blocks` stores it.
bool flip_row_hash(const std::string &path, int height) {
    return vt_verify::flip_hash_bit(path, chain().hash[(size_t)height], "blocks");
}

// XORs 16 bytes in the middle of the first leaf page of the hash index where SQLite's check
// still parses the page while a record read through the index no longer decodes.
bool hash_leaf_record_unseen(const std::string &path) {
    const std::string t = path + ".try";
    bool found = false;
    for (int nth = 0; nth < 64 && !found; nth++)
        for (double at : {0.5, 0.4, 0.6, 0.3, 0.7}) {
            std::filesystem::copy_file(path, t, std::filesystem::copy_options::overwrite_existing);
            if (vt_verify::xor_leaf_middle(t, "blocks_hash", nth, 16, at) <= 0) break;
            if (vt::db_one(t, "PRAGMA quick_check") == "ok" && !vt_verify::hash_index_reads(t)) {
                found = vt_verify::xor_leaf_middle(path, "blocks_hash", nth, 16, at) > 0;
                break;
            }
        }
    std::filesystem::remove(t);
    return found;
}

// The serve store the base sync filled (its headers), set once the base is synced.
std::string g_base_store;

// The row's hash changed with its index entry (SQLite keeps the two consistent), the serve
// store's headers beside it: the header above names the row's hash, its own header gives it.
bool row_and_index_with_headers(const std::string &path, int height) {
    std::error_code ec;
    std::filesystem::copy_file(g_base_store, std::filesystem::path(path).parent_path() / "serve-regtest.db",
                               std::filesystem::copy_options::overwrite_existing, ec);
    cfx::Hash x = chain().hash[(size_t)height];
    x[31] ^= 1;
    return !ec && vt::db_exec(path, "UPDATE blocks SET hash=x'" + vt::to_hex(x.data(), 32) + "' WHERE height=" +
                                        std::to_string(height));
}

// One kind of damage, and what its mend keeps.
struct Case {
    const char *name;
    std::function<bool(const std::string &)> damage;
    int keep;        // the top row once mended, before any peer fills the rest
    bool offline;    // `index` mends it too (else it refuses, writing nothing)
    int points = 10; // kills at points of the log's growth
};

// One for each way a mend differs.
const Case kCases[] = {
    // The row is written again from its raw block, the index rebuilt.
    {"row_hash_bit_raw_backed", [](const std::string &p) { return flip_row_hash(p, 600); }, kBlocks, true},
    // No raw block backs the row: the index is rebuilt and the chain rolled back below it.
    {"row_hash_bit", [](const std::string &p) { return flip_row_hash(p, 605); }, 604, false},
    // The sync position is above the rows and raw blocks are stored above them: the name
    // state is rebuilt at the top row and those raw blocks go.
    {"top_rows_deleted", [](const std::string &p) { return vt::db_exec(p, "DELETE FROM blocks WHERE height>1000"); },
     1000, true},
    // The sync position alone is set to the top row.
    {"meta_height_below_rows", [](const std::string &p) { return vt::db_exec(p, "UPDATE meta SET v='900' WHERE k='height'"); },
     kBlocks, true},
    // A page of the hash index malformed: the index is replaced by one built from the rows, and
    // its old pages given back.
    {"hash_index_page", [](const std::string &p) { return vt_verify::xor_leaf_middle(p, "blocks_hash", 5, 16) > 0; },
     kBlocks, true, 4},
    // A key changed in the index of meta: the index is built again from the rows.
    {"meta_key_index_byte",
     [](const std::string &p) { return vt_verify::edit_in_page(p, "tip", 2, 'q', "sqlite_autoindex_meta_1"); }, kBlocks,
     false, 4},
    // The page of the state snapshots: they go.
    {"snapshot_page", [](const std::string &p) { return vt::xor_table_page(p, "state_snap", true) > 0; }, kBlocks, false,
     4},
    // The page of the kept list: made again from the raw blocks (which fold to the stored name
    // state).
    {"kept_list_page", [](const std::string &p) { return vt::xor_table_page(p, "raw_kept", true) > 0; }, kBlocks, true,
     4},
    // A raw block cut short: the chain is rolled back below it and fetched again.
    {"raw_block_one_byte_short",
     [](const std::string &p) {
         return vt::db_exec(p, "UPDATE raw_blocks SET raw=substr(raw,1,length(raw)-1) WHERE height=600");
     },
     599, false, 4},
    // A height gone from the kept list, and nothing to vouch for the raw blocks left (the
    // projection's check changed too): everything from the first folded height is fetched
    // again.
    {"kept_list_unvouched",
     [](const std::string &p) {
         return vt::db_exec(p, "DELETE FROM raw_kept WHERE height=600; UPDATE meta SET v=substr(v,2)||substr(v,1,1) "
                               "WHERE k='proj_check'");
     },
     0, false, 4},
    // The page header of meta's key index destroyed: REINDEX cannot clear it, so the table is
    // replaced by one made from its rows and the old pages are given back.
    {"meta_key_index_header",
     [](const std::string &p) { return vt::xor_table_page(p, "sqlite_autoindex_meta_1", true) > 0; }, kBlocks, true,
     4},
    // A record of the hash index that no longer decodes where SQLite's check still parses the
    // page: the index is built again from the rows with the chain's other answers.
    {"hash_index_record", hash_leaf_record_unseen, kBlocks, true, 4},
    // The projection's stored check changed: the mend rebuilds the name state itself.
    {"proj_check_changed",
     [](const std::string &p) {
         return vt::db_exec(p, "UPDATE meta SET v=substr(v,2)||substr(v,1,1) WHERE k='proj_check'");
     },
     kBlocks, true, 4},
    // A row and its index changed alike, the stored headers beside: the row's hash, time and
    // bits written again from its header.
    {"row_and_index_from_header", [](const std::string &p) { return row_and_index_with_headers(p, 605); }, kBlocks,
     true, 4},
};


class ChainDbMendFault : public ::testing::Test {
protected:
    // The chain db synced once from the peer, copied for each run.
    static vt_verify::Synced *base;
    static void SetUpTestSuite() {
        // No peer is remembered: a killed run stops after its mend instead of fetching.
        base = vt_verify::synced_without_peers(chain(), kBlocks, watched());
        EXPECT_TRUE(base->ok) << base->said;
        g_base_store = base->dir.path + "/serve-regtest.db";
        vt::db_fold_log(g_base_store);
    }
    static void TearDownTestSuite() {
        delete base;
        base = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(base && base->ok);
        ASSERT_EQ(rows(base->path), chain().rows_to(kBlocks));
        ASSERT_EQ(raw_heights(base->path), raw_heights_to(kBlocks));
    }
    // A damaged copy in a folder of its own (no path is used twice in this process).
    std::string damaged(const Case &c) {
        dirs.emplace_back();
        std::string to = dirs.back().path + "/regtest.db";
        std::filesystem::copy_file(base->path, to);
        EXPECT_TRUE(c.damage(to)) << c.name;
        return to;
    }
    // The command that mends: `sync` with no peer answering (it ends after its mend), or
    // `index` of a block file that is not there (it mends, then connects nothing).
    static std::vector<std::string> command(bool sync, const std::string &db) {
        if (sync) return {"sync", "regtest", db, "127.0.0.1:1"};
        return {"index", db, "0", db + ".none.blk"};
    }
    // The next command: opens the file, mends what is left and ends on the peer's chain.
    void next_sync_ends_whole(const std::string &path, const std::string &before) {
        vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
        SyncRun r = vt_sync::sync_run("regtest", path, base->peer.addr());
        EXPECT_EQ(r.status, 0) << before << "---\n" << r.said();
        EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << before << "---\n" << r.said();
        EXPECT_EQ(vt_sync::digest_text(r.rep), base->digest) << before << "---\n" << r.said();
        EXPECT_EQ(vt::db_one(path, "PRAGMA integrity_check"), "ok") << before;
        EXPECT_EQ(rows(path), chain().rows_to(kBlocks)) << before << "---\n" << r.said();
        EXPECT_EQ(vt::db_one(path, "SELECT v FROM meta WHERE k='height'"), std::to_string(kBlocks));
        EXPECT_EQ(raw_heights(path), raw_heights_to(kBlocks)) << before;
    }
    void kill_loop(const Case *from, const Case *to);
    std::deque<vt::TempDir> dirs;
};
vt_verify::Synced *ChainDbMendFault::base = nullptr;


}  // namespace

// Uninterrupted, each mend keeps every row it can and drops the raw blocks above the new top
// with their place in the list of kept heights (a rebuild from the raw blocks then misses
// none); killed as it says it mends and at points all through its log's growth, the same
// command run again ends where the uninterrupted mend ends, and a sync on the peer's chain.
void ChainDbMendFault::kill_loop(const Case *from, const Case *to) {
    int kills = 0, runs = 0;
    for (const Case *cp = from; cp != to; cp++) {
        const Case &c = *cp;
        for (bool sync : {true, false}) {
            if (!sync && !c.offline) continue;
            SCOPED_TRACE(std::string(c.name) + (sync ? " sync" : " index"));
            // Uninterrupted: what the mend keeps, and how far its log grows.
            std::string db = damaged(c);
            long peak = 0;
            std::string said;
            ASSERT_FALSE(vt::indexer_killed_at(command(sync, db), "", db, LONG_MAX, &peak, &said)) << said;
            EXPECT_NE(said.find("chain db damaged: "), std::string::npos) << said;
            EXPECT_EQ(vt::db_one(db, "PRAGMA integrity_check"), "ok") << said;
            EXPECT_EQ(rows(db), chain().rows_to(c.keep)) << said;
            EXPECT_EQ(vt::db_one(db, "SELECT v FROM meta WHERE k='height'"), std::to_string(c.keep)) << said;
            EXPECT_EQ(raw_heights(db), raw_heights_to(c.keep)) << said;
            // A rebuild of the name state from every raw block kept finds none missing.
            vt::RunResult f = vt::run_cmd({vt::program("vexonet-indexer"), "refold", db}, 300);
            EXPECT_EQ(f.status, 0) << said << "---\n" << f.err;
            EXPECT_EQ(f.err.find("missing"), std::string::npos) << f.err;
            next_sync_ends_whole(db, said);
            ASSERT_GT(peak, 0);
            // Killed as it says what it mends, then at points of its log's growth.
            for (int k = -1; k <= c.points && !HasFailure(); k++) {
                const long at = k <= 0 ? 0 : peak * k / (c.points + 1);
                SCOPED_TRACE(k < 0 ? std::string("killed as it says it mends")
                                   : "killed at log size " + std::to_string(at) + " of " + std::to_string(peak));
                db = damaged(c);
                long seen = 0;
                runs++;
                if (vt::indexer_killed_at(command(sync, db), k < 0 ? "chain db damaged: " : "", db, k < 0 ? -1 : at, &seen, &said))
                    kills++;
                // The same command again ends where the uninterrupted mend ends.
                std::vector<std::string> again{vt::program("vexonet-indexer")};
                for (const std::string &a : command(sync, db)) again.push_back(a);
                vt::RunResult r = vt::run_cmd(again, 300);
                EXPECT_EQ(vt::db_one(db, "PRAGMA integrity_check"), "ok") << said << "---\n" << r.err;
                EXPECT_EQ(rows(db), chain().rows_to(c.keep)) << said << "---\n" << r.err;
                EXPECT_EQ(vt::db_one(db, "SELECT v FROM meta WHERE k='height'"), std::to_string(c.keep)) << r.err;
                EXPECT_EQ(raw_heights(db), raw_heights_to(c.keep)) << said << "---\n" << r.err;
                next_sync_ends_whole(db, said + "---\n" + r.err);
            }
        }
    }
    EXPECT_GT(kills, runs / 2);
    RecordProperty("kills", std::to_string(kills));
    RecordProperty("runs", std::to_string(runs));
    fprintf(stderr, "mend kill loop: %d kills in %d runs\n", kills, runs);
}

// The mends of the rows, the hash index and the sync position.
TEST_F(ChainDbMendFault, AKillAtAnyPointOfAMendLeavesAFileTheNextCommandMends) { kill_loop(&kCases[0], &kCases[4]); }

// The index of a table replaced or built again, the state snapshots dropped.
TEST_F(ChainDbMendFault, AKillAtAnyPointOfAnIndexOrSnapshotMendLeavesAFileTheNextCommandMends) {
    kill_loop(&kCases[4], &kCases[7]);
}

// The kept list made again, a raw block cut short fetched again, everything fetched again.
TEST_F(ChainDbMendFault, AKillAtAnyPointOfAKeptListOrRawBlockMendLeavesAFileTheNextCommandMends) {
    kill_loop(&kCases[7], &kCases[10]);
}

// A table replaced under its destroyed key index, the hash index rebuilt over a record that
// no longer decodes, the projection rebuilt by the mend itself.
TEST_F(ChainDbMendFault, AKillAtAnyPointOfATableReplacementOrARebuildLeavesAFileTheNextCommandMends) {
    kill_loop(&kCases[10], &kCases[13]);
}

// A row written again from its stored header.
TEST_F(ChainDbMendFault, AKillAtAnyPointOfAMendFromTheStoredHeadersLeavesAFileTheNextCommandMends) {
    kill_loop(&kCases[13], &kCases[14]);
}

// Every write of a mend fails in turn as a full disk fails it: the run says the disk is
// full and ends with 1, the rows are as they were or wholly mended (never half), and the
// next run finishes the mend.
TEST_F(ChainDbMendFault, AWriteFailingAtAnyPointOfAMendIsSaidAndTheNextRunMends) {
    ASSERT_TRUE(vt::write_fail::install());
    struct Run {
        const Case *c;
        bool sync;
    };
    const Run plan[] = {{&kCases[1], true}, {&kCases[0], false}, {&kCases[2], false}, {&kCases[3], true},
                        {&kCases[4], false}, {&kCases[5], true}, {&kCases[6], false}, {&kCases[7], true},
                        {&kCases[8], true}, {&kCases[9], true}, {&kCases[10], true}, {&kCases[10], false},
                        {&kCases[11], false}, {&kCases[12], true}, {&kCases[12], false}, {&kCases[13], true},
                        {&kCases[13], false}};
    int failed_runs = 0;
    for (const Run &p : plan) {
        SCOPED_TRACE(std::string(p.c->name) + (p.sync ? " sync" : " index"));
        auto run = [&](const std::string &db) {
            if (p.sync) {
                vt_sync::ShortWaits waits(300);
                SyncRun r = vt_sync::sync_run("regtest", db, "127.0.0.1:1");
                return vt_sync::CmdOut{r.status, "", r.said()};
            }
            std::vector<std::string> args = command(false, db);
            args.insert(args.begin(), "vexonet-indexer");
            return vt_sync::run_captured(indexer_main, args);
        };
        std::string db = damaged(*p.c);
        const std::string before = rows(db);
        vt::write_fail::arm(db, 0);
        vt_sync::CmdOut whole = run(db);
        const int64_t total = vt::write_fail::writes();
        vt::write_fail::disarm();
        EXPECT_NE(whole.err.find("chain db damaged: "), std::string::npos) << whole.err;
        ASSERT_EQ(rows(db), chain().rows_to(p.c->keep)) << whole.err;
        ASSERT_GT(total, 0);
        RecordProperty(std::string("writes_") + p.c->name, std::to_string(total));
        // Every write when they are few; else one in `step` and the first and last of each
        // commit, where a mend is made or lost.
        const std::vector<int64_t> commits = vt::write_fail::commit_points();
        const int64_t step = total <= 48 ? 1 : total / 32;
        std::vector<int64_t> points;
        for (int64_t k = 1; k <= total; k++)
            if (k % step == 0 || k == 1 || k == total || std::find(commits.begin(), commits.end(), k) != commits.end())
                points.push_back(k);
        fprintf(stderr, "%s %s: %lld writes, %zu failed in turn\n", p.c->name, p.sync ? "sync" : "index",
                (long long)total, points.size());
        for (int64_t k : points) {
            if (HasFailure()) break;
            SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(total) + " fails");
            db = damaged(*p.c);
            vt::write_fail::arm(db, k);
            vt_sync::CmdOut r = run(db);
            const bool failed = vt::write_fail::failed();
            vt::write_fail::disarm();
            ASSERT_TRUE(failed);
            failed_runs++;
            // A write into the main file is a checkpoint copying what the log holds: SQLite
            // tries it again later and nothing is lost. So is the giving back of pages a
            // replaced index left unused (they stay unused, costing space). Any other is said.
            if (vt::write_fail::failed_in_log()) {
                EXPECT_EQ(r.status, 1) << r.err;
                if (!only_unused_pages(db)) {
                    EXPECT_NE(r.err.find("disk is full"), std::string::npos) << r.err;
                }
            }
            // Untouched (the damage still there), or wholly mended.
            const std::string after = rows(db);
            if (after != before) {
                EXPECT_EQ(after, chain().rows_to(p.c->keep)) << r.err;
                EXPECT_EQ(vt::db_one(db, "PRAGMA integrity_check"), "ok") << r.err;
            }
            next_sync_ends_whole(db, r.err);
        }
    }
    fprintf(stderr, "mend write failures: %d runs\n", failed_runs);
}

// A real tmpfs fills under the rollback mend, the replacement of a malformed hash index (whose
// old pages are given back with a VACUUM), the key index of `meta` built again, the state
// snapshots dropped and the kept list made again, with less room left each time: the run says
// the disk is full or ends its mend; once there is room the next run ends on the chain.
TEST_F(ChainDbMendFault, AMendOnAFullTmpfsSaysDiskFull) {
    VT_SMALL_DISK(disk, 16 << 20);
    const std::string db = disk.path + "/regtest.db";
    int said_full = 0;
    for (const Case *c :
         {&kCases[1], &kCases[4], &kCases[5], &kCases[6], &kCases[7], &kCases[10], &kCases[12], &kCases[13]}) {
        for (size_t leave : {size_t(192) << 10, size_t(128) << 10, size_t(96) << 10, size_t(64) << 10,
                             size_t(48) << 10, size_t(32) << 10, size_t(16) << 10}) {
            SCOPED_TRACE(std::string(c->name) + ", " + std::to_string(leave) + " bytes left");
            // The serve store the last run's sync filled goes too: only the case that keeps
            // the headers beside its copy has them.
            for (const char *ext : {"", "-wal", "-shm"}) {
                unlink((db + ext).c_str());
                unlink((disk.path + "/serve-regtest.db" + ext).c_str());
            }
            ASSERT_TRUE(std::filesystem::copy_file(base->path, db));
            ASSERT_TRUE(c->damage(db));
            const std::string before = rows(db);
            disk.fill(leave);
            vt::RunResult r = vt::run_cmd({vt::program("vexonet-indexer"), "sync", "regtest", db, "127.0.0.1:1"}, 300);
            EXPECT_EQ(r.status, 1) << r.err;  // no peer answers: never caught up
            if (r.err.find("disk is full") != std::string::npos) said_full++;
            // The least room fails as early as the open; that too names the disk.
            if (leave == size_t(16) << 10) {
                EXPECT_NE(r.err.find("disk is full"), std::string::npos) << r.err;
            }
            ASSERT_EQ(unlink((disk.path + "/filler").c_str()), 0);
            const std::string after = rows(db);
            EXPECT_TRUE(after == before || after == chain().rows_to(c->keep)) << r.err;
            next_sync_ends_whole(db, r.err);
        }
    }
    EXPECT_GT(said_full, 0);
}
