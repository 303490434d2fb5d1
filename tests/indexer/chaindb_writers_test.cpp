// Two real processes on one chain db file: `index` beside `sync` (whose start judges what it
// finds: a crash to recover from, a position to set right, a kept list to make again), and
// `refold` beside a sync that writes from the start. Each writer holds the file for its whole
// change and the other waits for it: no block a command reported stored is lost, nothing a
// live process is doing is called damaged or mended as a crash, and a mend both find at once
// is carried out and said once.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "block_peer.h"
#include "common/db_query.h"
#include "common/proc_util.h"
#include "common/small_disk.h"
#include "common/test_util.h"
#include "sync_fixture.h"
#include "indexer/chaindb.h"
#include "verify_fixture.h"

namespace {

constexpr int kBlocks = 300;

const cfx::Key &watched() {
    static cfx::Key k(91);
    return k;
}

// One block more than the peer serves: the one `index` adds.
const vt_verify::Chain &chain() {
    static vt_verify::Chain c = vt_verify::make_chain(kBlocks + 1, watched());
    return c;
}

int count_of(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

std::string digest_of(const std::string &out) {
    const size_t at = out.find("state_digest ");
    return at == std::string::npos ? "" : out.substr(at, 13 + 64);
}

// Words that would call a busy file damaged, or take a live change for a crash.
void expect_no_false_damage(const std::string &said, const std::string &who) {
    EXPECT_EQ(said.find("prior crash"), std::string::npos) << who << ":\n" << said;
    EXPECT_EQ(said.find("is not the top stored block"), std::string::npos) << who << ":\n" << said;
    EXPECT_EQ(said.find("no row at height"), std::string::npos) << who << ":\n" << said;
}

// Synced once for the tests here; the sync beside `index` ends once it has judged the file.
const vt_verify::Synced &base_db() {
    static std::unique_ptr<vt_verify::Synced> b(vt_verify::synced_without_peers(chain(), kBlocks, watched()));
    return *b;
}

// `index` and `sync` started together, again and again, on a whole copy and on one whose kept
// list lost a height (the mend either of them makes first widens the window). The block
// `index` says it stored is there afterwards, with the position and the projection at it; the
// sync never recovers from a "crash" nor calls the file damaged; the kept list is made again
// once, by whichever came first.
TEST(ChainDbWriters, IndexBesideSyncLosesNoBlockAndMendsOnce) {
    ASSERT_TRUE(base_db().ok) << base_db().said;
    vt::TempDir dir;
    const std::string blk = dir.path + "/blk301.bin";
    {
        const cfx::Bytes &raw = chain().raw[kBlocks + 1];
        std::ofstream f(blk, std::ios::binary);
        f.write((const char *)raw.data(), (std::streamsize)raw.size());
    }
    const std::string act = vt::db_one(base_db().path, "SELECT v FROM meta WHERE k='activation'");
    ASSERT_FALSE(act.empty());
    const std::string indexer = vt::program("vexonet-indexer");
    for (int i = 0; i < 8; i++) {
        const bool kept_gone = i % 2 == 1;
        const std::string db = dir.path + "/run" + std::to_string(i) + ".db";
        std::filesystem::copy_file(base_db().path, db);
        if (kept_gone) {
            ASSERT_TRUE(vt::db_exec(db, "DELETE FROM raw_kept WHERE height=150"));
        }
        vt::RunResult ix, sy;
        std::thread a([&] { ix = vt::run_cmd({indexer, "index", db, act, blk}, 300); });
        std::thread b([&] { sy = vt::run_cmd({indexer, "sync", "regtest", db, "127.0.0.1:1"}, 300); });
        a.join();
        b.join();
        const std::string run = "run " + std::to_string(i) + (kept_gone ? " (kept list short)" : "");
        ASSERT_EQ(ix.status, 0) << run << ": " << ix.err;
        EXPECT_NE(ix.out.find("indexed to height 301"), std::string::npos) << run << ": " << ix.out;
        expect_no_false_damage(ix.err, run + " index");
        expect_no_false_damage(sy.err, run + " sync");
        // The block index stored, and everything that goes with it.
        EXPECT_EQ(vt_verify::rows(db), chain().rows_to(kBlocks + 1)) << run << "\nsync said:\n" << sy.err;
        EXPECT_EQ(vt::db_one(db, "SELECT v FROM meta WHERE k='height'"), "301") << run;
        EXPECT_EQ(vt::db_one(db, "SELECT v FROM meta WHERE k='proj_height'"), "301") << run;
        const std::string both = ix.err + sy.err;
        EXPECT_EQ(count_of(both, "chain db damaged: raw_kept"), kept_gone ? 1 : 0) << run << ":\n" << both;
        EXPECT_EQ(count_of(both, "chain db damaged"), kept_gone ? 1 : 0) << run << ":\n" << both;
        // The file reads back as the state `index` ended on.
        vt::RunResult dg = vt::run_cmd({indexer, "digest", db}, 300);
        EXPECT_EQ(dg.status, 0) << run << ": " << dg.err;
        EXPECT_EQ(digest_of(dg.out), digest_of(ix.out)) << run;
        EXPECT_FALSE(digest_of(ix.out).empty()) << run;
    }
}

// `refold` started while a sync from nothing writes block after block: it waits for the sync
// (saying so when the wait is long) and then folds the whole chain the sync stored, never
// calling the busy file damaged; both end on one state.
TEST(ChainDbWriters, RefoldBesideASyncWaitsAndFindsTheFileWhole) {
    vt::TempDir dir;
    vt_sync::Peer peer(chain().blocks(kBlocks));
    ASSERT_GT(peer.port, 0);
    const std::string indexer = vt::program("vexonet-indexer");
    for (int i = 0; i < 2; i++) {
        const std::string db = dir.path + "/fresh" + std::to_string(i) + ".db";
        vt::Child sync;
        ASSERT_TRUE(sync.start({indexer, "sync", "regtest", db, peer.addr(), "0"}));
        // The sync has the file and is writing blocks.
        ASSERT_TRUE(sync.wait_err("connected", 120000)) << sync.err();
        vt::RunResult rf = vt::run_cmd({indexer, "refold", db}, 600);
        const int sync_status = sync.terminate(0, 300000);
        const std::string run = "run " + std::to_string(i);
        EXPECT_EQ(sync_status, 0) << run << ": " << sync.err();
        ASSERT_EQ(rf.status, 0) << run << ": " << rf.err;
        EXPECT_EQ(count_of(rf.err + sync.err(), "chain db damaged"), 0) << run << "\nrefold:\n" << rf.err
                                                                          << "\nsync:\n" << sync.err();
        expect_no_false_damage(rf.err, run + " refold");
        expect_no_false_damage(sync.err(), run + " sync");
        EXPECT_NE(rf.out.find("refolded to height " + std::to_string(kBlocks)), std::string::npos) << run << rf.out;
        EXPECT_EQ(vt_verify::rows(db), chain().rows_to(kBlocks)) << run;
        EXPECT_EQ(digest_of(rf.out), digest_of(sync.out_buf)) << run;
        EXPECT_FALSE(digest_of(rf.out).empty()) << run;
    }
}

std::string file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A refused `index` stores nothing, and so leaves the file's bytes as they were (it used to
// pin the activation first, whatever followed).
TEST(ChainDbWriters, ARefusedIndexLeavesTheFileAsItWas) {
    ASSERT_TRUE(base_db().ok) << base_db().said;
    vt::TempDir dir;
    const std::string off_tip = dir.path + "/blk5.bin";
    {
        const cfx::Bytes &raw = chain().raw[5];
        std::ofstream f(off_tip, std::ios::binary);
        f.write((const char *)raw.data(), (std::streamsize)raw.size());
    }
    const struct {
        const char *name;
        std::vector<std::string> args;  // after the db
    } cases[] = {
        {"a block off the tip", {"7", off_tip}},
        {"a block file that cannot be read", {"7", dir.path + "/absent.bin"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string db = dir.path + "/copy" + std::to_string(n++) + ".db";
        std::filesystem::copy_file(base_db().path, db);
        idx_db_close(idx_db_open(db.c_str()));  // in write-ahead-log mode, as the program keeps it
        const std::string before = file_bytes(db);
        std::vector<std::string> argv{vt::program("vexonet-indexer"), "index", db};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        vt::RunResult r = vt::run_cmd(argv, 300);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        const std::string after = file_bytes(db);
        size_t at = 0;
        while (at < before.size() && at < after.size() && before[at] == after[at]) at++;
        EXPECT_TRUE(after == before) << c.name << ": first change at byte " << at << " of " << before.size() << "/"
                                     << after.size() << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(db + "-wal") && std::filesystem::file_size(db + "-wal") > 0) << c.name;
    }
}

// A key changed in the index of `meta` hides the projection's check from a look-up by key:
// `resolve` names that index, not the names table, whose rows are whole.
TEST(ChainDbWriters, ResolveBlamesTheMetaIndexThatHidesTheCheck) {
    ASSERT_TRUE(base_db().ok) << base_db().said;
    vt::TempDir dir;
    const std::string db = dir.path + "/named.db";
    std::filesystem::copy_file(base_db().path, db);
    ASSERT_TRUE(vt::db_exec(db, "INSERT INTO names(name,owner,owner_type,lease_expiry,st) VALUES('alpha',zeroblob(20),0,1,0)"));
    {
        sqlite3 *h = idx_db_open(db.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(idx_db_proj_seal(h), 1);
        idx_db_close(h);
    }
    vt::db_fold_log(db);
    vt::RunResult whole = vt::run_cmd({vt::program("vexonet-indexer"), "resolve", db, "alpha"}, 300);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_TRUE(vt_verify::edit_in_page(db, "proj_check", 9, 'q', "sqlite_autoindex_meta_1"));
    vt::RunResult r = vt::run_cmd({vt::program("vexonet-indexer"), "resolve", db, "alpha"}, 300);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("chain db damaged: meta:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("names"), std::string::npos) << r.err;
}

// With 0 to 16 KiB free, a command that cannot open the file for want of room says the disk
// is full, never an I/O error.
TEST(ChainDbFullDisk, OpeningSaysTheDiskIsFull) {
    VT_SMALL_DISK(disk, 4u << 20);
    const std::string db = disk.path + "/regtest.db";
    const std::string indexer = vt::program("vexonet-indexer");
    vt::RunResult made = vt::run_cmd({indexer, "sync", "regtest", db, "127.0.0.1:1", "0"}, 300);
    ASSERT_TRUE(std::filesystem::exists(db)) << made.err;
    for (size_t leave : {size_t(0), size_t(8192), size_t(16384)}) {
        disk.fill(leave);
        for (const std::vector<std::string> &cmd : {std::vector<std::string>{indexer, "sync", "regtest", db, "127.0.0.1:1"},
                                                    std::vector<std::string>{indexer, "digest", db}}) {
            vt::RunResult r = vt::run_cmd(cmd, 300);
            const std::string what = cmd[1] + " with " + std::to_string(leave) + " bytes free";
            EXPECT_EQ(r.status, 1) << what << ": " << r.err;
            EXPECT_NE(r.err.find("database or disk is full"), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(r.err.find("I/O error"), std::string::npos) << what << ": " << r.err;
        }
        std::filesystem::remove(disk.path + "/filler");
    }
}

}  // namespace
