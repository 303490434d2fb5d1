// A chain db that was damaged where SQLite's quick_check cannot see it (a bit of a stored
// hash or of an index entry flipped inside a well-formed page, a key changed in the index of
// a small table, a row deleted, a sync position that disagrees with the rows, a raw block cut
// short, a height gone from the list of kept raw blocks) or where it can (a page of the hash
// index, of the kept list or of the state snapshots) is mended or refused before a run relies
// on it, and is never answered as "caught up"; each kind of damage gets its own answer. One
// regtest chain db is synced from a scripted peer; copies of it are damaged in their real
// pages and rows, then `sync` (which may fetch again from the peer) and `index` (offline) run
// on each copy.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/chainfix.h"
#include "common/db_damage.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_verify.h"
#include "indexer/coins.h"
#include "indexer/indexer.h"
#include "indexer/sync.h"
#include "block_peer.h"
#include "sync_fixture.h"
#include "verify_fixture.h"

using vt_sync::CmdOut;
using vt_sync::SyncRun;

namespace {

constexpr int kBlocks = 3000;
using vt_verify::flip_hash_bit;
using vt_verify::answers;
using vt_verify::rows;

const cfx::Key &watched() {
    static cfx::Key k(71);
    return k;
}

// One block more than the peer serves: the block `index` is given offline.
const vt_verify::Chain &chain() {
    static vt_verify::Chain c = vt_verify::make_chain(kBlocks + 1, watched());
    return c;
}

std::string hex(const cfx::Hash &h) { return vt::to_hex(h.data(), 32); }

void exec_on(const std::string &path, const std::string &sql) {
    std::string err;
    EXPECT_TRUE(vt::db_exec(path, sql, &err)) << err << " in " << sql;
}

std::string integrity(const std::string &path) { return vt::db_one(path, "PRAGMA integrity_check"); }

std::string quick(const std::string &path) { return vt::db_one(path, "PRAGMA quick_check"); }

class ChainDbVerify : public ::testing::Test {
protected:
    // The chain db synced once from the peer, copied for each case.
    static vt_verify::Synced *base;
    static void SetUpTestSuite() {
        base = new vt_verify::Synced(chain(), kBlocks, watched());
        EXPECT_TRUE(base->ok) << base->said;
        vt::db_fold_log(base->path);
    }
    static void TearDownTestSuite() {
        delete base;
        base = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(base && base->ok);
        ASSERT_EQ(rows(base->path), chain().rows_to(kBlocks));
        ASSERT_EQ(vt::db_one(base->path, "SELECT COUNT(*) FROM raw_blocks"), std::to_string(kBlocks / 50));
    }
    std::string copy(const std::string &name) {
        std::string to = dir.path + "/" + name + ".db";
        std::filesystem::copy_file(base->path, to, std::filesystem::copy_options::overwrite_existing);
        return to;
    }
    SyncRun sync(const std::string &path) {
        vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
        return vt_sync::sync_run("regtest", path, base->peer.addr());
    }
    // `index` with the chain's block at `height` (by default the one after the peer's tip),
    // offline.
    CmdOut index(const std::string &path, int height = kBlocks + 1) {
        std::string file = dir.path + "/next.blk";
        const cfx::Bytes &b = chain().raw[(size_t)height];
        std::ofstream(file, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
        return vt_sync::run_captured(indexer_main, {"vexonet-indexer", "index", path, "0", file});
    }
    vt::TempDir dir;
};
vt_verify::Synced *ChainDbVerify::base = nullptr;

struct Case {
    const char *name;
    // Damages the copy; true when done.
    std::function<bool(const std::string &)> damage;
    bool index_mends;      // `index` mends it offline (else refuses it)
    const char *refusal;   // `index`'s line when it refuses
    const char *answers;   // what the sync's checks answered
    bool quick_sees = false;  // a page SQLite itself calls damaged
};

// Cases are named in test output.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const cfx::Hash &hash_at(int h) { return chain().hash[(size_t)h]; }

bool exec_ok(const std::string &p, const std::string &sql) {
    exec_on(p, sql);
    return true;
}

// Destroys the page header of the key index of `table` (its first leaf page XORed whole).
std::function<bool(const std::string &)> key_index_header(const char *table) {
    return [table](const std::string &p) {
        return vt::xor_table_page(p, (std::string("sqlite_autoindex_") + table + "_1").c_str(), true) > 0;
    };
}

const Case kCases[] = {
    {"table_hash_bit", [](const std::string &p) { return flip_hash_bit(p, hash_at(1555), "blocks"); }, false,
     "chain db damaged: blocks: the hash stored at height 1555 is not the one its index holds",
     "reindex blocks, roll back blocks"},
    {"index_entry_bit", [](const std::string &p) { return flip_hash_bit(p, hash_at(1555), "blocks_hash"); }, false,
     "chain db damaged: blocks: the hash stored at height 1555 is not the one its index holds",
     "reindex blocks, roll back blocks"},
    {"table_hash_bit_raw_backed", [](const std::string &p) { return flip_hash_bit(p, hash_at(1550), "blocks"); },
     true, "", "reindex blocks, from raw blocks"},
    {"index_entry_bit_raw_backed",
     [](const std::string &p) { return flip_hash_bit(p, hash_at(1550), "blocks_hash"); }, true, "",
     "reindex blocks, from raw blocks"},
    // The hash changed in both the row and its index entry: the row holds nothing its hash is
    // computed from, but the raw block above names its parent.
    {"row_and_index_hash_bit_below_a_raw_block",
     [](const std::string &p) {
         return flip_hash_bit(p, hash_at(1549), "blocks") && flip_hash_bit(p, hash_at(1549), "blocks_hash");
     },
     false, "chain db damaged: blocks: the hash stored at height 1549 is not the one the block above it names",
     "roll back blocks"},
    // The same at the top row, whose raw block is kept: the row is checked against it.
    {"top_row_and_index_hash_bit",
     [](const std::string &p) {
         return flip_hash_bit(p, hash_at(kBlocks), "blocks") && flip_hash_bit(p, hash_at(kBlocks), "blocks_hash");
     },
     false, "chain db damaged: blocks: the raw block at height 3000 is not the block stored there",
     "roll back blocks"},
    // The sync position names another well-formed hash at the top height: with no raw block
    // there, only the block itself could tell which copy changed. The sync drops the top row
    // and fetches it again; `index`, offline, takes the row's word.
    {"meta_tip_other_hash",
     [](const std::string &p) {
         return exec_ok(p, "UPDATE meta SET v=(SELECT lower(hex(hash)) FROM blocks WHERE height=2999) WHERE k='tip'");
     },
     true, "", "roll back blocks"},
    {"row_deleted", [](const std::string &p) { return exec_ok(p, "DELETE FROM blocks WHERE height=1501"); }, false,
     "chain db damaged: blocks: no row at height 1501", "roll back blocks"},
    {"row_deleted_raw_backed", [](const std::string &p) { return exec_ok(p, "DELETE FROM blocks WHERE height=1500"); },
     true, "", "from raw blocks"},
    {"top_rows_deleted", [](const std::string &p) { return exec_ok(p, "DELETE FROM blocks WHERE height>2800"); }, true,
     "", "roll back meta"},
    {"meta_height_below_rows", [](const std::string &p) { return exec_ok(p, "UPDATE meta SET v='2000' WHERE k='height'"); },
     true, "", "position meta"},
    {"meta_height_and_tip_below_rows",
     [](const std::string &p) {
         return exec_ok(p, "UPDATE meta SET v='2000' WHERE k='height'; UPDATE meta SET v=(SELECT lower(hex(hash)) FROM "
                           "blocks WHERE height=2000) WHERE k='tip'");
     },
     true, "", "position meta"},
    {"meta_height_above_rows", [](const std::string &p) { return exec_ok(p, "UPDATE meta SET v='3400' WHERE k='height'"); },
     true, "", "position meta"},
    {"meta_tip_garbled", [](const std::string &p) { return exec_ok(p, "UPDATE meta SET v='zz' WHERE k='tip'"); }, true,
     "", "position meta"},
    {"meta_height_gone", [](const std::string &p) { return exec_ok(p, "DELETE FROM meta WHERE k='height'"); }, true, "",
     "position meta"},
    // The raw block at 1000 names block 999 as its parent: that copy of the hash changes.
    {"raw_block_hash_bit",
     [](const std::string &p) {
         return exec_ok(p, "UPDATE raw_blocks SET raw=substr(raw,1,4)||x'00'||substr(raw,6) WHERE height=1000");
     },
     false, "chain db damaged: blocks: the raw block at height 1000 is not the block stored there",
     "roll back blocks"},
    // Its header whole, the block one byte short: fetched again as a missing block is.
    {"raw_block_one_byte_short",
     [](const std::string &p) {
         return exec_ok(p, "UPDATE raw_blocks SET raw=substr(raw,1,length(raw)-1) WHERE height=1500");
     },
     false, "chain db damaged: raw_blocks: the block at height 1500 is not whole", "roll back raw_blocks"},
    // One byte of the key `tip` in the page of meta's key index: quick_check finds nothing,
    // and a write of `tip` through that index would add a second row.
    {"meta_key_index_byte", [](const std::string &p) { return vt_verify::edit_in_page(p, "tip", 2, 'q', "sqlite_autoindex_meta_1"); },
     true, "", "reindex meta"},
    // The same, after a writer that did not check put `tip` a second time through it.
    {"meta_key_stored_twice",
     [](const std::string &p) {
         std::string tip = vt::db_one(p, "SELECT v FROM meta WHERE k='tip'");
         return vt_verify::edit_in_page(p, "tip", 2, 'q', "sqlite_autoindex_meta_1") &&
                exec_ok(p, "INSERT OR REPLACE INTO meta(k,v) VALUES('tip','" + tip + "')") &&
                vt::db_one(p, "SELECT COUNT(*) FROM meta NOT INDEXED WHERE k='tip'") == "2";
     },
     true, "", "reindex meta"},
    // A peer's address in the key index of `peers`.
    {"peers_key_index_byte",
     [](const std::string &p) { return vt_verify::edit_in_page(p, "127.0.0.1:", 2, '9', "sqlite_autoindex_peers_1"); },
     true, "", "reindex peers"},
    // 16 bytes in the middle of a page of the hash index: SQLite calls it malformed; the rows
    // are whole and the index is built from them.
    {"hash_index_page", [](const std::string &p) { return vt_verify::xor_leaf_middle(p, "blocks_hash", 5, 16) > 0; },
     true, "", "reindex blocks", true},
    // The list of kept raw blocks without one of its heights: the raw blocks fold to the
    // stored name state, so the list is made again from them.
    {"kept_height_gone", [](const std::string &p) { return exec_ok(p, "DELETE FROM raw_kept WHERE height=1500"); }, true,
     "", "kept list raw_kept"},
    // Its page, and that of the state snapshots: what can be derived again is, what only
    // shortens rollbacks goes.
    {"kept_list_page", [](const std::string &p) { return vt::xor_table_page(p, "raw_kept", true) > 0; }, true, "",
     "kept list raw_kept", true},
    {"snapshot_page", [](const std::string &p) { return vt::xor_table_page(p, "state_snap", true) > 0; }, true, "",
     "drop state_snap", true},
    // The page header of the key index of a table written by key destroyed: it cannot even be
    // cleared (REINDEX fails there), while the rows read from the table's own pages; the
    // table is replaced by one made from them, its old pages given back.
    {"meta_key_index_header", key_index_header("meta"), true, "", "reindex meta", true},
    {"peers_key_index_header", key_index_header("peers"), true, "", "reindex peers", true},
    {"epochs_key_index_header", key_index_header("epochs"), true, "", "reindex epochs", true},
    {"watch_key_index_header", key_index_header("watch"), true, "", "reindex watch", true},
    {"utxos_key_index_header", key_index_header("utxos"), true, "", "reindex utxos", true},
    // Both at once (a torn write across two pages): each mend is kept while the other table
    // still waits for its own.
    {"hash_index_and_snapshot_pages",
     [](const std::string &p) {
         return vt_verify::xor_leaf_middle(p, "blocks_hash", 5, 16) > 0 && vt::xor_table_page(p, "state_snap", true) > 0;
     },
     true, "", "reindex blocks, drop state_snap", true},
};

class ChainDbVerifyCase : public ChainDbVerify, public ::testing::WithParamInterface<Case> {};

// `sync` mends every case (from the raw blocks, or by fetching again what it dropped) and
// ends on the peer's tip with the whole chain and the same name state; never caught up over
// the damage.
TEST_P(ChainDbVerifyCase, SyncMendsAndEndsOnThePeersChain) {
    const Case &c = GetParam();
    std::string path = copy(c.name);
    ASSERT_TRUE(c.damage(path));
    ASSERT_EQ(quick(path) != "ok", c.quick_sees) << "the damage is one quick_check sees, or cannot see";
    SyncRun r = sync(path);
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
    EXPECT_EQ(r.rep.tip, kBlocks) << r.said();
    EXPECT_EQ(answers(r.rep), c.answers) << r.said();
    EXPECT_NE(r.err.find("chain db damaged: "), std::string::npos) << "the mend is said: " << r.said();
    EXPECT_EQ(vt_sync::digest_text(r.rep), base->digest);
    EXPECT_EQ(integrity(path), "ok");
    EXPECT_EQ(rows(path), chain().rows_to(kBlocks));
    EXPECT_EQ(vt::db_one(path, "SELECT v FROM meta WHERE k='height'"), std::to_string(kBlocks));
    EXPECT_EQ(vt::db_one(path, "SELECT v FROM meta WHERE k='tip'"), hex(hash_at(kBlocks)));
    EXPECT_EQ(vt::db_one(path, "SELECT COUNT(*) FROM raw_blocks"), std::to_string(kBlocks / 50));
    EXPECT_EQ(vt::db_one(path, "SELECT COUNT(*) FROM raw_kept"), std::to_string(kBlocks / 50));
    // One row per key: nothing was written through an index that did not hold its rows.
    EXPECT_EQ(vt::db_one(path, "SELECT COUNT(*) FROM meta NOT INDEXED WHERE k='tip'"), "1");
    EXPECT_EQ(vt::db_one(path, "SELECT COUNT(*) - COUNT(DISTINCT addr) FROM peers NOT INDEXED"), "0");
    // The next run finds it whole and says nothing of damage.
    SyncRun again = sync(path);
    EXPECT_EQ(again.status, 0) << again.said();
    EXPECT_EQ(again.err.find("damaged"), std::string::npos) << again.said();
}

// `index` has no peer: it mends from what the file holds, or refuses with one line and writes
// nothing; it never writes a block over one it holds.
TEST_P(ChainDbVerifyCase, IndexMendsFromTheFileOrRefuses) {
    const Case &c = GetParam();
    std::string path = copy(c.name);
    ASSERT_TRUE(c.damage(path));
    const std::string before = rows(path);
    // Rows that were gone for good stay gone: the block given is the one that follows the top
    // that is left (a block that does not follow it is refused).
    const int top = std::string(c.name) == "top_rows_deleted" ? 2800 : kBlocks;
    CmdOut o = index(path, top + 1);
    if (c.index_mends) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("chain db damaged: "), std::string::npos) << o.err;
        EXPECT_EQ(integrity(path), "ok");
        // Every row is the chain's, the new block on top of them.
        EXPECT_NE(o.out.find("indexed to height " + std::to_string(top + 1)), std::string::npos) << o.out << o.err;
        EXPECT_EQ(rows(path), chain().rows_to(top + 1));
    } else {
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.refusal) << o.err;
        EXPECT_EQ(rows(path), before) << "nothing written";
        EXPECT_EQ(o.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, ChainDbVerifyCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// 16 bytes XORed in the middle of each leaf page of the hash index in turn. Where a record read
// through the index then no longer decodes (mostly on pages SQLite's own check still parses;
// the other pages had only a key changed, which is the index_entry_bit case), it is the
// index's damage: `index` (offline) and `sync` build the index again from the rows and go on;
// nothing is refused for it.
TEST_F(ChainDbVerify, AHashIndexLeafWhoseRecordNoLongerDecodesIsRebuiltFromTheRows) {
    const int leaves = std::stoi(vt::db_one(base->path, "SELECT COUNT(*) FROM dbstat WHERE name='blocks_hash' AND "
                                                        "pagetype='leaf'"));
    ASSERT_GT(leaves, 8);
    int undecodable = 0, unseen = 0;
    for (int nth = 0; nth < leaves; nth++) {
        SCOPED_TRACE("leaf " + std::to_string(nth));
        std::string path = copy("hash_leaf_" + std::to_string(nth));
        ASSERT_GT(vt_verify::xor_leaf_middle(path, "blocks_hash", nth, 16, 0.5), 0);
        if (vt_verify::hash_index_reads(path)) continue;
        undecodable++;
        unseen += quick(path) == "ok";
        CmdOut o = index(path);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find(" \xE2\x80\x94 hash index rebuilt from the rows"), std::string::npos) << o.err;
        EXPECT_EQ(integrity(path), "ok");
        EXPECT_TRUE(rows(path) == chain().rows_to(kBlocks + 1)) << "the chain's rows, the new block on top";
        if (undecodable % 4 != 1) continue;
        path = copy("hash_leaf_sync_" + std::to_string(nth));
        ASSERT_GT(vt_verify::xor_leaf_middle(path, "blocks_hash", nth, 16, 0.5), 0);
        SyncRun r = sync(path);
        EXPECT_EQ(r.status, 0) << r.said();
        EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
        EXPECT_EQ(answers(r.rep), "reindex blocks") << r.said();
        EXPECT_EQ(vt_sync::digest_text(r.rep), base->digest);
        EXPECT_EQ(integrity(path), "ok");
    }
    // The damage this is about: records that do not decode on pages SQLite's check passes.
    EXPECT_GT(unseen, 0);
    RecordProperty("leaves", leaves);
    RecordProperty("undecodable", undecodable);
    RecordProperty("unseen_by_quick_check", unseen);
    fprintf(stderr, "hash index leaves: %d, %d with a record that does not decode, %d of them unseen by quick_check\n",
            leaves, undecodable, unseen);
}

// Rows the file cannot mend are dropped for a peer to fill: without one the run ends on the
// rows below the damage (the name state rebuilt for them) and says no peer was reached, never
// caught up; the next run with the peer brings the rest back.
TEST_F(ChainDbVerify, WithoutAPeerTheRowsBelowTheDamageStandAndTheNextRunFetchesTheRest) {
    std::string path = copy("offline");
    exec_on(path, "DELETE FROM peers");  // the peer it remembers is not asked either
    ASSERT_TRUE(flip_hash_bit(path, hash_at(1555), "blocks"));
    SyncRun off;
    {
        vt_sync::ShortWaits waits(300);
        off = vt_sync::sync_run("regtest", path, "127.0.0.1:1");
    }
    EXPECT_EQ(off.status, 1) << off.said();
    EXPECT_EQ(off.rep.outcome, SYNC_NO_PEER) << off.said();
    EXPECT_EQ(off.rep.tip, 1554) << off.said();
    EXPECT_EQ(integrity(path), "ok");
    EXPECT_EQ(rows(path), chain().rows_to(1554));
    EXPECT_EQ(vt::db_one(path, "SELECT v FROM meta WHERE k='height'"), "1554");
    EXPECT_EQ(vt::db_one(path, "SELECT v FROM meta WHERE k='proj_height'"), "1554");

    SyncRun on = sync(path);
    EXPECT_EQ(on.status, 0) << on.said();
    EXPECT_EQ(on.rep.outcome, SYNC_CAUGHT_UP) << on.said();
    EXPECT_EQ(vt_sync::digest_text(on.rep), base->digest);
    EXPECT_EQ(rows(path), chain().rows_to(kBlocks));
}

// Raw blocks left above the top row (the rows above were cut) are dropped with the name state
// they were folded into, and fetched again.
TEST_F(ChainDbVerify, RawBlocksAboveTheTopRowGo) {
    std::string path = copy("raw_above");
    exec_on(path, "DELETE FROM blocks WHERE height>2990; UPDATE meta SET v='2990' WHERE k='height';"
                  "UPDATE meta SET v=(SELECT lower(hex(hash)) FROM blocks WHERE height=2990) WHERE k='tip'");
    CmdOut o = index(path, 2991);  // the block that follows the top that is left
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("chain db damaged: raw_blocks: raw blocks are stored above the top stored block"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(vt::db_one(path, "SELECT COUNT(*) FROM raw_blocks WHERE height>2990"), "0");
    EXPECT_EQ(integrity(path), "ok");
}

// Damage made while the process runs is found by its next run, not at the next start: a page
// SQLite cannot parse stops the run; a row deleted, or a sync position moved, is mended (the
// whole-chain comparison of rows and index runs once per process and file, the rest on every
// run).
TEST_F(ChainDbVerify, DamageMadeWhileRunningIsFoundByTheNextRun) {
    std::string path = copy("running");
    SyncRun first = sync(path);
    ASSERT_EQ(first.status, 0) << first.said();
    EXPECT_EQ(first.err.find("damaged"), std::string::npos) << first.said();

    exec_on(path, "DELETE FROM blocks WHERE height=1501");
    SyncRun second = sync(path);
    EXPECT_EQ(second.status, 0) << second.said();
    EXPECT_NE(second.err.find("chain db damaged: blocks: no row at height 1501"), std::string::npos) << second.said();
    EXPECT_EQ(rows(path), chain().rows_to(kBlocks));

    exec_on(path, "UPDATE meta SET v='2000' WHERE k='height'");
    SyncRun third = sync(path);
    EXPECT_EQ(third.status, 0) << third.said();
    EXPECT_NE(third.err.find("chain db damaged: meta: the sync height 2000"), std::string::npos) << third.said();
    EXPECT_EQ(third.rep.tip, kBlocks);

    ASSERT_NE(vt::xor_table_page(path, "blocks"), 0);
    ASSERT_NE(quick(path), "ok");
    SyncRun fourth = sync(path);
    EXPECT_EQ(fourth.status, 1) << fourth.said();
    EXPECT_EQ(fourth.rep.outcome, SYNC_DB_DAMAGED) << fourth.said();
    EXPECT_EQ(std::string(fourth.rep.line).rfind("chain db damaged: ", 0), 0u) << fourth.said();
}

}  // namespace

namespace {

// A sync position that the rows do not hold is never printed as the chain's height: `digest`
// says that it disagrees, and `refold` sets it to the rows' top before it folds them again
// (it deletes no row above it).
TEST_F(ChainDbVerify, DigestSaysAPositionTheRowsDoNotHoldAndRefoldFoldsTheRows) {
    for (const char *height : {"0", "99999", "1500"}) {
        SCOPED_TRACE(height);
        std::string path = copy(std::string("position_") + height);
        exec_on(path, std::string("UPDATE meta SET v='") + height + "' WHERE k='height'");
        const std::string line = std::string("chain db damaged: meta: the sync height ") + height +
                                 " is not the top stored block (3000)";
        CmdOut d = vt_sync::run_captured(indexer_main, {"vexonet-indexer", "digest", path});
        EXPECT_EQ(d.status, 1) << d.err;
        EXPECT_EQ(d.err, line + "\n");
        EXPECT_EQ(d.out, "");

        CmdOut f = vt_sync::run_captured(indexer_main, {"vexonet-indexer", "refold", path});
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_NE(f.err.find(line + " \xE2\x80\x94 sync position set to 3000"), std::string::npos) << f.err;
        EXPECT_EQ(f.out.rfind("refolded to height 3000 ", 0), 0u) << f.out;
        EXPECT_EQ(vt_sync::digest_lines(f.out), base->digest);
        EXPECT_EQ(rows(path), chain().rows_to(kBlocks));

        CmdOut again = vt_sync::run_captured(indexer_main, {"vexonet-indexer", "digest", path});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out.rfind("height 3000\n", 0), 0u) << again.out;
        EXPECT_EQ(vt_sync::digest_lines(again.out), base->digest);
    }
}

}  // namespace
