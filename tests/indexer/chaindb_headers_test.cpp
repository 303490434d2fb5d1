// A `blocks` row whose hash changed together with its index entry (and, at the top, with the
// sync position) holds nothing its hash is computed from, but the serve store beside the chain
// db keeps the header of every block the sync connected, and the block above names its
// parent. A lower row the header above disowns is written again from its own header by
// `sync`, `index` and `refold` alike; the top row, which nothing above vouches for, is dropped
// by `sync` for its peer to bring again (also where no header of ours covers it: the peer's
// block on our row below is taken over it); headers of another branch left in the serve store
// are never written into the rows. One regtest chain db is synced from a scripted peer; copies
// of it (with or without its serve store) are changed in their rows, then each command runs.
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/chainfix.h"
#include "common/db_damage.h"
#include "common/db_query.h"
#include "common/test_util.h"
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

// The top (399) keeps no raw block (every 50th block pays the watched key and is kept).
constexpr int kBlocks = 399;
using vt_verify::answers;
using vt_verify::rows;

const cfx::Key &watched() {
    static cfx::Key k(77);
    return k;
}

// One block more than the peer serves: the block `index` is given offline.
const vt_verify::Chain &chain() {
    static vt_verify::Chain c = vt_verify::make_chain(kBlocks + 1, watched());
    return c;
}

// The height where the other branch leaves the chain (no raw block of ours is kept there).
constexpr int kOtherFork = 320;

// The blocks of a branch that leaves the chain above kOtherFork, as long as ours (so it
// never outweighs it).
std::vector<cfx::Bytes> other_branch() {
    std::vector<cfx::Bytes> out = chain().blocks(kOtherFork);
    cfx::Hash prev = chain().hash[(size_t)kOtherFork];
    const uint8_t zero[20] = {};
    for (int h = kOtherFork + 1; h <= kBlocks; h++) {
        cfx::Block b;
        b.prev = prev;
        b.time = 1700000000 + 60 * uint32_t(h) + 11;
        b.txs.push_back(cfx::coinbase(h, 50 * 100000000LL, zero));
        out.push_back(b.serialize());
        prev = b.hash();
    }
    return out;
}

std::string hex(const uint8_t *p, size_t n = 32) { return vt::to_hex(p, n); }

// The chain's hash at a height with one bit of its last byte flipped.
std::string changed_hash(int h) {
    cfx::Hash x = chain().hash[(size_t)h];
    x[31] ^= 1;
    return hex(x.data());
}

// Every row with every column, as the commands' rows are compared with the synced ones.
std::string full_rows(const std::string &path, int top) {
    return vt::db_query(path, "SELECT height, hash, time, bits, coinbase, bytes FROM blocks NOT INDEXED WHERE height<=" +
                                  std::to_string(top) + " ORDER BY height");
}


// The peer a case syncs from: the one that answers no getheaders, the same chain answering
// them, or another branch answering them.
enum PeerKind { kSilent, kHeaders, kOther };

class ChainDbHeaders : public ::testing::Test {
protected:
    static vt_verify::Synced *base;
    static vt_sync::Peer *with_headers, *other;
    static void SetUpTestSuite() {
        base = new vt_verify::Synced(chain(), kBlocks, watched());
        EXPECT_TRUE(base->ok) << base->said;
        vt::db_fold_log(base->path);
        vt::db_fold_log(store_of(base->path));
        with_headers = new vt_sync::Peer(chain().blocks(kBlocks));
        with_headers->headers.store(true);
        other = new vt_sync::Peer(other_branch());
        other->headers.store(true);
    }
    static void TearDownTestSuite() {
        delete base;
        base = nullptr;
        delete with_headers;
        with_headers = nullptr;
        delete other;
        other = nullptr;
    }
    static std::string store_of(const std::string &db) {
        return std::filesystem::path(db).parent_path().string() + "/serve-regtest.db";
    }
    void SetUp() override {
        ASSERT_TRUE(base && base->ok);
        ASSERT_EQ(rows(base->path), chain().rows_to(kBlocks));
        ASSERT_EQ(vt::db_one(store_of(base->path), "SELECT COUNT(*) FROM headers"), std::to_string(kBlocks));
    }
    // A copy of the synced db in a folder of its own, with its serve store or without.
    std::string copy(const std::string &name, bool store) {
        const std::string to = dir.path + "/" + name;
        std::filesystem::create_directories(to);
        std::filesystem::copy_file(base->path, to + "/regtest.db");
        if (store) std::filesystem::copy_file(store_of(base->path), to + "/serve-regtest.db");
        return to + "/regtest.db";
    }
    static std::string peer_of(int kind) {
        return kind == kHeaders ? with_headers->addr() : kind == kOther ? other->addr() : base->peer.addr();
    }
    SyncRun sync(const std::string &path, int peer = kSilent) {
        vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
        return vt_sync::sync_run("regtest", path, peer_of(peer));
    }
    // `index` of the block that follows the peer's tip, offline.
    CmdOut index(const std::string &path) {
        const std::string file = path + ".next.blk";
        const cfx::Bytes &b = chain().raw[(size_t)kBlocks + 1];
        std::ofstream(file, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
        return vt_sync::run_captured(indexer_main, {"vexonet-indexer", "index", path, "0", file});
    }
    CmdOut refold(const std::string &path) {
        return vt_sync::run_captured(indexer_main, {"vexonet-indexer", "refold", path});
    }
    vt::TempDir dir;
};
vt_verify::Synced *ChainDbHeaders::base = nullptr;
vt_sync::Peer *ChainDbHeaders::with_headers = nullptr;
vt_sync::Peer *ChainDbHeaders::other = nullptr;

bool exec_ok(const std::string &p, const std::string &sql) {
    std::string err;
    EXPECT_TRUE(vt::db_exec(p, sql, &err)) << err << " in " << sql;
    return err.empty();
}

// The row's hash changed: the index follows it (a change SQLite itself makes consistent).
bool change_row(const std::string &p, int h) {
    return exec_ok(p, "UPDATE blocks SET hash=x'" + changed_hash(h) + "' WHERE height=" + std::to_string(h));
}

// The headers of the serve store from `fork` + 1 up replaced by those of another branch off
// the chain there (what a crash across a reorganisation can leave).
bool stale_branch(const std::string &db, int fork) {
    const std::string store = std::filesystem::path(db).parent_path().string() + "/serve-regtest.db";
    cfx::Hash prev = chain().hash[(size_t)fork];
    const uint8_t zero[20] = {};
    std::string sql;
    for (int h = fork + 1; h <= kBlocks; h++) {
        cfx::Block b;
        b.prev = prev;
        b.time = 1700000000 + 60 * uint32_t(h) + 7;
        b.txs.push_back(cfx::coinbase(h, 50 * 100000000LL, zero));
        prev = b.hash();
        sql += "UPDATE headers SET hash=x'" + hex(prev.data()) + "', hdr=x'" + vt::to_hex(b.header()) +
               "' WHERE height=" + std::to_string(h) + ";";
    }
    return exec_ok(store, sql);
}

struct Case {
    const char *name;
    bool store;  // the copy keeps its serve store
    std::function<bool(const std::string &)> damage;
    const char *sync_answers;  // what the sync's checks answered
    const char *sync_says;     // a line the sync says ("" none asked for)
    int index_status;          // 0: `index` mends (or needs no mend) and adds its block; 1: refused
    const char *offline_says;  // a line `index` and `refold` say when they mend ("" none)
    bool refold = true;        // `refold` is run (and ends whole on the chain's rows)
    int peer = kSilent;  // the peer synced from; the offline commands run for kSilent only
    int stored_headers = -1;   // headers in the serve store after the sync (-1: not asked)
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    // A lower row and its index, with no raw block anywhere near: the header above names the
    // right hash, and the row's own header hashes to it.
    {"lower_row", true, [](const std::string &p) { return change_row(p, 205); }, "from header blocks", "", 0,
     "chain db damaged: blocks: the hash stored at height 205 is not the one the block above it names \xE2\x80\x94 "
     "mended from the stored headers"},
    // The same below a kept raw block, which names the right parent too: the header mends
    // the row instead of a rollback.
    {"lower_row_below_a_raw_block", true, [](const std::string &p) { return change_row(p, 249); },
     "from header blocks", "", 0,
     "chain db damaged: blocks: the hash stored at height 249 is not the one the block above it names \xE2\x80\x94 "
     "mended from the stored headers"},
    // The index entry alone (a bit of it inside its page): the row agrees with its header, so
    // the index built again from the rows mends it, where no raw block backs the row.
    {"index_entry", true,
     [](const std::string &p) { return vt_verify::flip_hash_bit(p, chain().hash[205], "blocks_hash"); },
     "reindex blocks", "", 0,
     "chain db damaged: blocks: the hash stored at height 205 is not the one its index holds \xE2\x80\x94 hash "
     "index rebuilt from the rows"},
    // The time and bits of a row (the median time and the work read them): its header's hash
    // is the row's, so the header is the block's.
    {"row_time_and_bits", true,
     [](const std::string &p) { return exec_ok(p, "UPDATE blocks SET time=time+1, bits=bits-1 WHERE height=301"); },
     "from header blocks", "", 0,
     "chain db damaged: blocks: the time or bits stored at height 301 are not its header's \xE2\x80\x94 mended from "
     "the stored headers"},
    // The top row changed with its index and its sync position: nothing above vouches for it
    // or for its header, so the sync drops it and the peer brings it again; `index`, offline,
    // is refused by its block's parent link.
    {"top_row_and_position", true,
     [](const std::string &p) {
         return change_row(p, kBlocks) && exec_ok(p, "UPDATE meta SET v='" + changed_hash(kBlocks) + "' WHERE k='tip'");
     },
     "roll back blocks",
     "chain db damaged: blocks: the hash stored at height 399 differs from its stored header \xE2\x80\x94 rolling back "
     "to height 398",
     1, "", false},
    // The same with no serve store (a chain db copied alone): the peer's block on our row
    // below is taken over ours, which nothing stored vouches for.
    {"top_row_and_position_no_store", false,
     [](const std::string &p) {
         return change_row(p, kBlocks) && exec_ok(p, "UPDATE meta SET v='" + changed_hash(kBlocks) + "' WHERE k='tip'");
     },
     "", "our block at height 399 is not the peer's and nothing stored vouches for it \xE2\x80\x94 taking the peer's",
     1, "", false},
    // Another branch's headers in the serve store from 391 up: the rows are never written from
    // them. The sync drops the rows they disagree with for its peer to bring again; `index` and
    // `refold` leave the rows as they are.
    {"stale_branch_in_store", true, [](const std::string &p) { return stale_branch(p, 390); }, "roll back blocks",
     "chain db damaged: blocks: the hash stored at height 391 differs from its stored header \xE2\x80\x94 rolling back "
     "to height 390",
     0, ""},
    // A chain db copied alone with a lower row changed (with its index): the peer's headers,
    // chained up to our top, prove the rows below, fill the serve store and mend the row
    // from its header.
    {"lower_row_no_store_peer_headers", false, [](const std::string &p) { return change_row(p, 205); },
     "from header blocks",
     "chain db damaged: blocks: the hash stored at height 205 is not the one the block above it names \xE2\x80\x94 "
     "mended from the stored headers",
     0, "", false, kHeaders, kBlocks},
    // A peer on another branch from 321 up: only the headers up to our row a raw block vouches
    // for below the fork (300) are taken; no row is rewritten, no header of the branch stored.
    {"other_branch_no_store", false, [](const std::string &) { return true; }, "", "", 0, "", false,
     kOther, 300},
    // A peer that sends no headers: nothing is filled and the run goes on.
    {"no_headers_no_store", false, [](const std::string &) { return true; }, "", "", 0, "", false,
     kSilent, 0},
};

class ChainDbHeadersCase : public ChainDbHeaders, public ::testing::WithParamInterface<Case> {};

// `sync` ends on the peer's chain with the synced rows and name state, whatever the case;
// never caught up on a changed top.
TEST_P(ChainDbHeadersCase, SyncEndsOnThePeersChain) {
    const Case &c = GetParam();
    const std::string path = copy(c.name, c.store);
    ASSERT_TRUE(c.damage(path));
    SyncRun r = sync(path, c.peer);
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
    EXPECT_EQ(r.rep.tip, kBlocks) << r.said();
    EXPECT_EQ(hex(r.rep.tip_hash), hex(chain().hash[(size_t)kBlocks].data())) << r.said();
    EXPECT_EQ(answers(r.rep), c.sync_answers) << r.said();
    if (c.sync_says[0]) {
        EXPECT_NE(r.err.find(c.sync_says), std::string::npos) << r.said();
    }
    EXPECT_EQ(vt_sync::digest_text(r.rep), base->digest);
    EXPECT_EQ(vt::db_one(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(full_rows(path, kBlocks), full_rows(base->path, kBlocks)) << r.said();
    EXPECT_EQ(vt::db_one(path, "SELECT v FROM meta WHERE k='tip'"), hex(chain().hash[(size_t)kBlocks].data()));
    if (c.stored_headers >= 0) {
        // Every stored header is the chain's own at its height.
        EXPECT_EQ(vt::db_one(store_of(path), "SELECT COUNT(*) FROM headers"), std::to_string(c.stored_headers));
        std::string want;
        for (int h = 1; h <= c.stored_headers; h++) want += std::to_string(h) + "|" + hex(chain().hash[(size_t)h].data()) + "\n";
        EXPECT_EQ(vt::db_query(store_of(path), "SELECT height, hash FROM headers ORDER BY height"), want);
    }
    // Rows and headers agree from then on: the next run says nothing of damage.
    SyncRun again = sync(path, c.peer);
    EXPECT_EQ(again.status, 0) << again.said();
    EXPECT_EQ(again.err.find("damaged"), std::string::npos) << again.said();
    EXPECT_EQ(again.err.find("vouches"), std::string::npos) << again.said();
}

// `index` and `refold` have no peer: they mend what a header proves, and nothing else. The
// cases of the sync's peer are not theirs.
class ChainDbHeadersOffline : public ChainDbHeadersCase {};

std::vector<Case> offline_cases() {
    std::vector<Case> v;
    for (const Case &c : kCases)
        if (c.peer == kSilent) v.push_back(c);
    return v;
}

TEST_P(ChainDbHeadersOffline, OfflineCommandsMendWhatAHeaderProves) {
    const Case &c = GetParam();
    std::string path = copy(std::string(c.name) + "_index", c.store);
    ASSERT_TRUE(c.damage(path));
    const std::string before = full_rows(path, kBlocks);
    CmdOut o = index(path);
    EXPECT_EQ(o.status, c.index_status) << o.err;
    if (c.index_status == 0) {
        EXPECT_NE(o.out.find("indexed to height " + std::to_string(kBlocks + 1)), std::string::npos) << o.out << o.err;
        EXPECT_EQ(rows(path), chain().rows_to(kBlocks + 1)) << o.err;
        EXPECT_EQ(full_rows(path, kBlocks), full_rows(base->path, kBlocks)) << o.err;
    } else {
        EXPECT_EQ(full_rows(path, kBlocks), before) << "nothing written: " << o.err;
        EXPECT_EQ(o.out, "");
    }
    if (c.offline_says[0]) {
        EXPECT_NE(o.err.find(c.offline_says), std::string::npos) << o.err;
    }
    EXPECT_EQ(vt::db_one(path, "PRAGMA integrity_check"), "ok");
    if (!c.refold) return;

    path = copy(std::string(c.name) + "_refold", c.store);
    ASSERT_TRUE(c.damage(path));
    CmdOut f = refold(path);
    EXPECT_EQ(f.status, 0) << f.err;
    if (c.offline_says[0]) {
        EXPECT_NE(f.err.find(c.offline_says), std::string::npos) << f.err;
    }
    EXPECT_EQ(vt_sync::digest_lines(f.out), base->digest) << f.err;
    EXPECT_EQ(full_rows(path, kBlocks), full_rows(base->path, kBlocks)) << f.err;
}

std::string case_name(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Damage, ChainDbHeadersCase, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Damage, ChainDbHeadersOffline, ::testing::ValuesIn(offline_cases()), case_name);

// The top row changed with its position while the process runs (the run before found the
// file whole): the next run of the same process finds it, rolls it back and fetches it again.
TEST_F(ChainDbHeaders, ATopRowChangedBetweenRunsIsFoundByTheNextRun) {
    const std::string path = copy("between_runs", true);
    SyncRun first = sync(path);
    ASSERT_EQ(first.status, 0) << first.said();
    ASSERT_EQ(first.err.find("damaged"), std::string::npos) << first.said();
    ASSERT_TRUE(change_row(path, kBlocks) &&
                exec_ok(path, "UPDATE meta SET v='" + changed_hash(kBlocks) + "' WHERE k='tip'"));
    SyncRun second = sync(path);
    EXPECT_EQ(second.status, 0) << second.said();
    EXPECT_EQ(answers(second.rep), "roll back blocks") << second.said();
    EXPECT_EQ(hex(second.rep.tip_hash), hex(chain().hash[(size_t)kBlocks].data())) << second.said();
    EXPECT_EQ(vt_sync::digest_text(second.rep), base->digest);
    EXPECT_EQ(full_rows(path, kBlocks), full_rows(base->path, kBlocks));
}

// A header that does not hash to the hash stored with it proves nothing: the row the block above
// disowns is not written from it, and `index`, offline, refuses the row with nothing written.
TEST_F(ChainDbHeaders, AHeaderThatDoesNotHashToItsStoredHashGivesNoRow) {
    const std::string path = copy("header_changed", true);
    ASSERT_TRUE(change_row(path, 205));
    // The header at 205 says another time; its stored hash stays.
    ASSERT_TRUE(exec_ok(store_of(path), "UPDATE headers SET hdr=CAST(substr(hdr,1,68)||x'01020304'||substr(hdr,73) AS "
                                        "BLOB) WHERE height=205"));
    ASSERT_EQ(vt::db_one(store_of(path), "SELECT typeof(hdr) || length(hdr) FROM headers WHERE height=205"), "blob80");
    const std::string before = full_rows(path, kBlocks);
    CmdOut o = index(path);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
              "chain db damaged: blocks: the hash stored at height 205 is not the one the block above it names");
    EXPECT_EQ(full_rows(path, kBlocks), before);
}

}  // namespace
