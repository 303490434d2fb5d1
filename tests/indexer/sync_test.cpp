// The sync command against real peers: a litecoind -regtest node (same scrypt proof of work
// and P2P protocol), our own serve loop in a second process, and scripted peers for the
// cases a real node will not produce on demand (a peer that hangs up mid-pass).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/chainfix.h"
#include "common/db_damage.h"
#include "common/db_query.h"
#include "common/litecoind_harness.h"
#include "common/loopback.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "ground/sm_hash.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/p2p_wire.h"
#include "indexer/serve.h"
#include "indexer/serve_store.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"
#include "sync_fixture.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

namespace {

using SyncOut = vt_sync::CmdOut;
using vt_sync::SyncRun;
using vt_sync::digest_lines;
using vt_sync::digest_text;
using vt_sync::display_hex;
using vt_sync::sync_run;

// Runs the sync command in this process with its output captured (the tests of the
// command's own texts and exit codes; the others call sync_once).
SyncOut run_cmd(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"vexonet-indexer", "sync"};
    all.insert(all.end(), args.begin(), args.end());
    return vt_sync::run_captured(cmd_sync, all);
}

bool has(const std::string &s, const std::string &needle) { return s.find(needle) != std::string::npos; }

struct Tip {
    int64_t height = -1;
    std::string hash;  // display order
};
Tip db_tip(const std::string &path) {
    Tip t;
    sqlite3 *db = idx_db_open(path.c_str());
    if (!db) return t;
    uint8_t h[32];
    if (idx_db_load_sync(db, &t.height, h)) t.hash = display_hex(h);
    idx_db_close(db);
    return t;
}

// The owner of a name in the projection as hash160 hex, "" when the name has no row.
std::string db_owner(const std::string &path, const std::string &name) {
    sqlite3 *db = nullptr;
    std::string owner;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT owner FROM names WHERE name=?", -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW) {
                const void *b = sqlite3_column_blob(s, 0);
                int n = sqlite3_column_bytes(s, 0);
                if (b && n == 20) owner = vt::to_hex((const uint8_t *)b, 20);
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return owner;
}

cfx::Bytes payload(uint8_t op, const cfx::Bytes &body) {
    cfx::Bytes p(4 + body.size());
    p[0] = 0xFF;
    p[1] = 'V';
    p[2] = 'N';
    p[3] = op;
    std::copy(body.begin(), body.end(), p.begin() + 4);
    return p;
}

cfx::Bytes commitment(const cfx::Bytes &salt, const std::string &name, const uint8_t h160[20]) {
    cfx::Bytes pre = salt;
    pre.insert(pre.end(), name.begin(), name.end());
    pre.insert(pre.end(), h160, h160 + 20);
    cfx::Bytes c(32);
    sha256(pre.data(), pre.size(), c.data());
    return c;
}

cfx::Bytes claim_body(const cfx::Bytes &salt, const std::string &name) {
    cfx::Bytes b = salt;
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// Quick waits so that the idle turns at the end of a pass cost seconds, not half a minute.
struct FastWaits : vt_sync::ShortWaits {
    FastWaits() : ShortWaits(800) {}
};

// ---- litecoind ----

class LitecoindSync : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vt::Litecoind::available()) GTEST_SKIP() << "litecoind not installed";
        sync_coin_register(vt::ltc_regtest_coin());
        ASSERT_TRUE(node.start(dir.path + "/ltc")) << "litecoind did not start";
        db = dir.path + "/ltc.db";
        peer = "127.0.0.1:" + std::to_string(node.p2p_port);
    }
    SyncRun sync() { return sync_run("ltcregtest", db, peer); }
    vt::TempDir dir;
    vt::Litecoind node;
    FastWaits waits;
    std::string db, peer;
};

TEST_F(LitecoindSync, FollowsTheChainAndItsReorganisationToMostWork) {
    ASSERT_EQ(node.mine(120).size(), 120u);
    SyncRun a = sync();
    ASSERT_EQ(a.status, 0) << a.said();
    EXPECT_EQ(a.rep.outcome, SYNC_CAUGHT_UP) << a.said();
    EXPECT_STREQ(a.rep.peer, ("127.0.0.1:" + std::to_string(node.p2p_port)).c_str());
    EXPECT_EQ(a.rep.connected, 120);  // from height 1
    EXPECT_EQ(a.rep.tip, 120);
    EXPECT_EQ(a.rep.peer_height, 120);
    EXPECT_EQ(a.rep.reorg_depth, 0);
    EXPECT_EQ(display_hex(a.rep.tip_hash), node.best());
    EXPECT_EQ(db_tip(db).hash, node.best());
    EXPECT_EQ(db_tip(db).height, 120);
    EXPECT_EQ(digest_text(a.rep).size(), 13u + 64 + 1 + 13 + 64 + 1);

    // The node drops its last ten blocks and mines a longer branch from height 110.
    ASSERT_TRUE(node.invalidate(node.block_hash(111)));
    ASSERT_EQ(node.height(), 110);
    ASSERT_EQ(node.mine(15).size(), 15u);
    SyncRun b = sync();
    ASSERT_EQ(b.status, 0) << b.said();
    EXPECT_EQ(b.rep.outcome, SYNC_CAUGHT_UP) << b.said();
    EXPECT_EQ(b.rep.reorg_depth, 10) << b.said();  // from our tip 120 back to 110
    EXPECT_EQ(b.rep.connected, 15);
    EXPECT_EQ(b.rep.tip, 125);
    EXPECT_EQ(db_tip(db).hash, node.best());
    EXPECT_EQ(db_tip(db).height, 125);
    std::string b_tip = node.best();

    // A lighter branch is weighed and declined: the node drops 111..125 again and mines
    // twelve blocks (work of 122 against our 125).
    ASSERT_TRUE(node.invalidate(node.block_hash(111)));
    ASSERT_EQ(node.mine(12).size(), 12u);
    SyncRun c = sync();
    EXPECT_EQ(c.status, 0) << c.said();
    EXPECT_EQ(c.rep.outcome, SYNC_CAUGHT_UP) << c.said();
    EXPECT_EQ(c.rep.reorg_depth, 0);
    EXPECT_EQ(c.rep.connected, 0);
    EXPECT_EQ(c.rep.tip, 125);
    // Declining is progress, not an outcome: said on the way.
    EXPECT_TRUE(has(c.err, "reorg declined: peer branch at 110 not heavier than our tip 125")) << c.said();
    EXPECT_EQ(db_tip(db).height, 125);
    EXPECT_EQ(db_tip(db).hash, b_tip);
}

TEST_F(LitecoindSync, ReorganisationAcrossAClaimUndoesTheName) {
    cfx::Key owner(7);
    std::string addr = vt::testnet_p2pkh_address(owner.h160);
    ASSERT_FALSE(addr.empty());
    auto first = node.mine(1, addr);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(node.mine(100).size(), 100u);  // coinbase maturity

    // The coinbase of block 1 pays the owner; spend it into a commit, then a claim.
    std::string blk = node.rpc("getblock", "[\"" + first[0] + "\",1]");
    size_t t = blk.find("\"tx\":[\"");
    ASSERT_NE(t, std::string::npos);
    cfx::Hash cb_txid;
    {
        auto v = vt::from_hex(blk.substr(t + 7, 64));
        for (int i = 0; i < 32; i++) cb_txid[i] = v[31 - i];
    }
    const std::string name = "alpha";
    cfx::Bytes salt(32, 0x5A);
    cfx::Bytes c = commitment(salt, name, owner.h160);
    const int64_t cb_value = 5000000000LL, fee = 100000, burn = 2000000;
    cfx::Tx commit = cfx::spend(owner, cb_txid, 0,
                                {{0, cfx::op_return(payload(3, c))}, {cb_value - fee, cfx::p2pkh(owner.h160)}});
    cfx::Tx claim = cfx::spend(owner, commit.txid(), 1,
                               {{burn, cfx::op_return(payload(4, claim_body(salt, name)))},
                                {cb_value - 2 * fee - burn, cfx::p2pkh(owner.h160)}});
    std::string commit_block = node.mine_with({vt::to_hex(commit.serialize())});
    ASSERT_FALSE(commit_block.empty());
    ASSERT_FALSE(node.mine_with({vt::to_hex(claim.serialize())}).empty());
    ASSERT_EQ(node.mine(2).size(), 2u);  // heights 104, 105

    SyncRun a = sync();
    ASSERT_EQ(a.status, 0) << a.said();
    EXPECT_EQ(a.rep.outcome, SYNC_CAUGHT_UP) << a.said();
    EXPECT_EQ(a.rep.tip, 105);
    EXPECT_EQ(db_owner(db, name), vt::to_hex(owner.h160, 20));

    // The commit's block is orphaned by a longer branch without either action (blocks
    // mined empty, so the returned transactions stay out).
    ASSERT_TRUE(node.invalidate(commit_block));
    for (int i = 0; i < 5; i++) ASSERT_FALSE(node.mine_with({}).empty());
    ASSERT_EQ(node.height(), 106);
    SyncRun b = sync();
    ASSERT_EQ(b.status, 0) << b.said();
    EXPECT_EQ(b.rep.outcome, SYNC_CAUGHT_UP) << b.said();
    EXPECT_EQ(b.rep.reorg_depth, 4) << b.said();  // our tip 105 back to 101
    EXPECT_EQ(b.rep.tip, 106);
    EXPECT_EQ(db_owner(db, name), "");

    // The rolled-back state equals a fresh sync of the winning branch.
    std::string fresh = dir.path + "/fresh.db";
    SyncRun f = sync_run("ltcregtest", fresh, peer);
    ASSERT_EQ(f.status, 0) << f.said();
    EXPECT_EQ(digest_text(b.rep), digest_text(f.rep));
    EXPECT_FALSE(digest_text(a.rep) == digest_text(b.rep));
}

// The wallet outputs of a chain db, one line per row in key order.
std::string utxo_rows(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT lower(hex(txid)),vout,lower(hex(h160)),value,height,"
                               "ifnull(spent_height,-1) FROM utxos ORDER BY txid,vout",
                               -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                for (int c = 0; c < 6; c++) {
                    const unsigned char *t = sqlite3_column_text(s, c);
                    rows += (c ? " " : "") + std::string(t ? (const char *)t : "");
                }
                rows += "\n";
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

// A meta value, "" when the key is absent.
std::string meta_value(const std::string &path, const char *key) {
    sqlite3 *db = idx_db_open(path.c_str());
    char v[128] = "";
    if (db) meta_get(db, key, v, sizeof v);
    idx_db_close(db);
    return v;
}

void watch(const std::string &path, const uint8_t h160[20]) {
    sqlite3 *db = idx_db_open(path.c_str());
    idx_db_watch_add(db, h160);
    idx_db_close(db);
}

// The coinbase transaction id (internal order) of a block the node mined.
cfx::Hash coinbase_txid(vt::Litecoind &node, const std::string &block) {
    std::string b = node.rpc("getblock", "[\"" + block + "\",1]");
    size_t t = b.find("\"tx\":[\"");
    cfx::Hash id{};
    if (t == std::string::npos) return id;
    auto v = vt::from_hex(b.substr(t + 7, 64));
    for (int i = 0; i < 32 && v.size() == 32; i++) id[i] = v[31 - i];
    return id;
}

// A key paid by the coinbase of block 5, that coin spent in block 106 (half back to the
// key), then `more` blocks. Returns the key's seed.
void paid_then_spent(vt::Litecoind &node, const cfx::Key &k, int more) {
    std::string addr = vt::testnet_p2pkh_address(k.h160);
    ASSERT_EQ(node.mine(4).size(), 4u);
    auto five = node.mine(1, addr);
    ASSERT_EQ(five.size(), 1u);
    ASSERT_EQ(node.mine(100).size(), 100u);  // coinbase maturity
    cfx::Key burn(99);
    cfx::Tx tx = cfx::spend(k, coinbase_txid(node, five[0]), 0,
                            {{2500000000LL, cfx::p2pkh(k.h160)}, {2499900000LL, cfx::p2pkh(burn.h160)}});
    ASSERT_FALSE(node.mine_with({vt::to_hex(tx.serialize())}).empty());
    ASSERT_EQ(node.mine(more).size(), size_t(more));
}

// A litecoin node answers our regtest magic, but its blocks do not follow our genesis: it is
// refused whether it has only its own genesis (and ignores header requests while it starts)
// or a chain of its own, and nothing of it is taken for ours.
TEST_F(LitecoindSync, ANodeOfAnotherChainIsRefused) {
    const std::string other = dir.path + "/regtest.db";
    const std::string refused = "peer " + peer + " is on another chain";
    for (int mined : {0, 5}) {
        SCOPED_TRACE(mined);
        if (mined) {
            ASSERT_EQ(node.mine(mined).size(), size_t(mined));
        }
        SyncRun r = sync_run("regtest", other, peer);
        EXPECT_EQ(r.status, 1) << r.said();
        EXPECT_EQ(r.rep.outcome, SYNC_NO_PEER) << r.said();
        EXPECT_EQ(r.rep.other_chain, 1) << r.said();
        // The peer was reached: the end line says where it was, not that none answered.
        EXPECT_STREQ(r.rep.line, "no peer of this chain: 1 of 1 candidate on another chain");
        EXPECT_TRUE(has(r.err, refused)) << r.said();  // which peer: said on the way
        EXPECT_STREQ(r.rep.peer, "");                   // none was used
        EXPECT_EQ(r.rep.connected, 0);
        EXPECT_EQ(r.rep.has_digest, 0);
        EXPECT_EQ(peer_tip_get(peer.c_str(), nullptr), 0);  // a peer of another chain told nothing
        EXPECT_EQ(meta_value(other, "peer_height"), "");
        EXPECT_LE(db_tip(other).height, 0);
    }
    // The same node is a good peer of its own chain.
    SyncRun a = sync();
    EXPECT_EQ(a.status, 0) << a.said();
    EXPECT_EQ(a.rep.other_chain, 0) << a.said();
    EXPECT_EQ(a.rep.outcome, SYNC_CAUGHT_UP) << a.said();
    EXPECT_EQ(a.rep.tip, 5);
}

TEST_F(LitecoindSync, AnAddressWatchedLateFindsTheCoinsItReceivedBefore) {
    cfx::Key k(21);
    paid_then_spent(node, k, 50);
    ASSERT_EQ(node.height(), 156);

    SyncRun a = sync();
    ASSERT_EQ(a.status, 0) << a.said();
    EXPECT_EQ(a.rep.rewalk_from, -1);
    EXPECT_EQ(utxo_rows(db), "");

    watch(db, k.h160);
    EXPECT_EQ(meta_value(db, "wallet_rebuild_v1"), "pending");
    SyncRun b = sync();
    ASSERT_EQ(b.status, 0) << b.said();
    EXPECT_EQ(b.rep.rewalk_from, 1) << b.said();
    EXPECT_EQ(b.rep.rewalk_to, 156) << b.said();
    EXPECT_EQ(b.rep.outcome, SYNC_CAUGHT_UP) << b.said();
    EXPECT_EQ(b.rep.tip, 156);
    EXPECT_EQ(meta_value(db, "wallet_rebuild_v1"), "");
    EXPECT_EQ(db_tip(db).hash, node.best());

    // The coinbase of block 5 is recorded with its value and spent at 106; the change is
    // unspent. A database that watched the key from the start holds the same rows and state.
    std::string rows = utxo_rows(db);
    std::string kh = vt::to_hex(k.h160, 20);
    EXPECT_TRUE(has(rows, " 0 " + kh + " 5000000000 5 106\n")) << rows;
    EXPECT_TRUE(has(rows, " 0 " + kh + " 2500000000 106 -1\n")) << rows;
    std::string straight = dir.path + "/straight.db";
    watch(straight, k.h160);
    SyncRun s = sync_run("ltcregtest", straight, peer);
    ASSERT_EQ(s.status, 0) << s.said();
    EXPECT_EQ(s.rep.rewalk_from, -1) << s.said();  // nothing was synced before
    EXPECT_EQ(meta_value(straight, "wallet_rebuild_v1"), "");
    EXPECT_EQ(utxo_rows(straight), rows);
    EXPECT_EQ(digest_text(b.rep), digest_text(s.rep));
    EXPECT_EQ(digest_text(b.rep), digest_text(a.rep));

    // Watching it again is no rebuild.
    watch(db, k.h160);
    SyncRun c = sync();
    EXPECT_EQ(c.status, 0) << c.said();
    EXPECT_EQ(c.rep.rewalk_from, -1) << c.said();
}

// Height of a chain db another process is writing (-1 when unknown).
int64_t height_of(const std::string &path) {
    sqlite3 *db = nullptr;
    int64_t h = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT v FROM meta WHERE k='height'", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            h = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return h;
}


// The indexer program of the tests that knows litecoin's regtest network.
std::string ltc_indexer() {
    for (const char *name : {"ltc_indexer", "tests/ltc_indexer"}) {
        std::string p = vt::program(name);
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Runs the sync command as its own process and kills it (SIGKILL) once `due()` says so.
// False when the run ended first, or did not become due within 300 s (a hang).
template <class Due>
bool kill_sync_when(const std::string &prog, const std::string &db, const std::string &peer, Due due) {
    vt::Child c;
    if (!c.start({prog, "sync", "ltcregtest", db, peer})) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int st;
        if (waitpid(c.pid, &st, WNOHANG) == c.pid) {
            c.pid = -1;
            return false;
        }
        c.err();  // keeps its pipe drained
        if (due()) {
            c.terminate(SIGKILL, 5000);
            return true;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(300)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Kills the sync `ms` milliseconds after the chain db's height first moved from `from`
// (after the db file appeared, when `from` is INT64_MAX).
bool kill_sync_after(const std::string &prog, const std::string &db, const std::string &peer, int ms,
                     int64_t from) {
    const bool fresh = from == INT64_MAX;
    bool moved = false;
    auto end = std::chrono::steady_clock::now();
    return kill_sync_when(prog, db, peer, [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!moved && (fresh ? access(db.c_str(), F_OK) == 0 : height_of(db) != from)) {
            moved = true;
            end = now + std::chrono::milliseconds(ms);
        }
        return moved && now >= end;
    });
}

std::string meta_of(const std::string &path, const char *key) {
    sqlite3 *db = nullptr;
    std::string v;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT v FROM meta WHERE k=?", -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
            if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) v = (const char *)sqlite3_column_text(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return v;
}

// Kills the sync once the wallet re-walk's mark says it has walked part of the way (a
// height below `top`).
bool kill_walk_midway(const std::string &prog, const std::string &db, const std::string &peer, int64_t top) {
    return kill_sync_when(prog, db, peer, [&] {
        const std::string m = meta_of(db, "wallet_rebuild_v1");
        return !m.empty() && m != "pending" && std::stoll(m) < top;
    });
}

TEST_F(LitecoindSync, KilledWalletRebuildIsFinishedByTheNextRun) {
    std::string prog = ltc_indexer();
    if (prog.empty()) GTEST_SKIP() << "ltc_indexer not built";
    cfx::Key k(22);
    paid_then_spent(node, k, 2400);
    const int64_t top = node.height();
    SyncRun a = sync();
    ASSERT_EQ(a.status, 0) << a.said();
    ASSERT_EQ(db_tip(db).height, top);

    // Killed once the walk has committed part of the blocks (its mark says how far).
    watch(db, k.h160);
    ASSERT_TRUE(kill_walk_midway(prog, db, peer, top)) << "the re-walk ended before it could be killed";
    EXPECT_EQ(vt::db_integrity(db), "ok");
    std::string mark = meta_value(db, "wallet_rebuild_v1");
    ASSERT_FALSE(mark.empty());
    ASSERT_NE(mark, "pending");
    const int64_t walked = std::stoll(mark);
    EXPECT_LT(walked, top);
    EXPECT_EQ(height_of(db), top);  // the chain never moved back

    SyncRun b = sync();
    ASSERT_EQ(b.status, 0) << b.said();
    // Resumed where it stopped, not started over, and walked to the tip.
    EXPECT_EQ(b.rep.rewalk_from, walked + 1) << b.said();
    EXPECT_EQ(b.rep.rewalk_to, top) << b.said();
    EXPECT_EQ(meta_value(db, "wallet_rebuild_v1"), "");
    EXPECT_EQ(db_tip(db).hash, node.best());
    EXPECT_EQ(digest_text(b.rep), digest_text(a.rep));
    std::string kh = vt::to_hex(k.h160, 20);
    std::string rows = utxo_rows(db);
    EXPECT_TRUE(has(rows, " 0 " + kh + " 5000000000 5 106\n")) << rows;
    EXPECT_TRUE(has(rows, " 0 " + kh + " 2500000000 106 -1\n")) << rows;
}

// A commit of `name` in one block and its claim in the next, paid from a coinbase of `k`.
void claim_name(vt::Litecoind &node, const cfx::Key &k, const cfx::Hash &cb_txid, const std::string &name,
                uint8_t salt_byte) {
    cfx::Bytes salt(32, salt_byte);
    const int64_t cb_value = 5000000000LL, fee = 100000, burn = 2000000;
    cfx::Tx commit = cfx::spend(k, cb_txid, 0,
                                {{0, cfx::op_return(payload(3, commitment(salt, name, k.h160)))},
                                 {cb_value - fee, cfx::p2pkh(k.h160)}});
    cfx::Tx claim = cfx::spend(k, commit.txid(), 1,
                               {{burn, cfx::op_return(payload(4, claim_body(salt, name)))},
                                {cb_value - 2 * fee - burn, cfx::p2pkh(k.h160)}});
    ASSERT_FALSE(node.mine_with({vt::to_hex(commit.serialize())}).empty());
    ASSERT_FALSE(node.mine_with({vt::to_hex(claim.serialize())}).empty());
}


// Catch-up in batches: a sync killed at random points while it catches up leaves a whole
// database each time, resumes from its last committed block, and ends with the state of
// one uninterrupted sync.
TEST_F(LitecoindSync, SyncKilledMidBatchResumesToTheSameState) {
    std::string prog = ltc_indexer();
    if (prog.empty()) GTEST_SKIP() << "ltc_indexer not built";
    cfx::Key k(23);
    std::string addr = vt::testnet_p2pkh_address(k.h160);
    auto paid = node.mine(2, addr);
    ASSERT_EQ(paid.size(), 2u);
    ASSERT_EQ(node.mine(100).size(), 100u);
    claim_name(node, k, coinbase_txid(node, paid[0]), "alpha", 0x31);
    ASSERT_EQ(node.mine(1200).size(), 1200u);
    claim_name(node, k, coinbase_txid(node, paid[1]), "bravo", 0x32);
    ASSERT_EQ(node.mine(2300).size(), 2300u);
    const int64_t top = node.height();

    SyncRun whole = sync_run("ltcregtest", db, peer);
    ASSERT_EQ(whole.status, 0) << whole.said();
    ASSERT_EQ(db_tip(db).height, top);
    ASSERT_EQ(db_owner(db, "bravo"), vt::to_hex(k.h160, 20));

    std::string crashed = dir.path + "/crashed.db";
    unsigned seed = unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
    RecordProperty("seed", std::to_string(seed));
    std::srand(seed);
    int kills = 0;
    bool near_tip = false;
    std::string heights;
    for (int round = 0; round < 5; round++) {
        // A random moment of the catch-up: inside the first batch of the run or later.
        // The first kill lands inside the run's first batch; later ones after this run
        // committed a batch, at a random moment of the next.
        int64_t from = height_of(crashed);
        if (!kill_sync_after(prog, crashed, peer, round == 0 ? 20 + std::rand() % 300 : std::rand() % 300,
                             round == 0 ? INT64_MAX : from))
            break;
        // A kill before the run created the file leaves nothing to check.
        if (access(crashed.c_str(), F_OK) == 0) {
            EXPECT_EQ(vt::db_integrity(crashed), "ok") << "seed " << seed << ", round " << round;
        }
        // Near the peer's tip blocks commit one by one and the projection follows at the end
        // of the turn, as ever; the batches are behind us.
        if (height_of(crashed) >= top - 16) {
            near_tip = true;
            break;
        }
        // In a batch, the sync position and the projection are committed together (a kill
        // before the first batch committed leaves neither).
        if (height_of(crashed) >= 0) {
            EXPECT_EQ(meta_of(crashed, "proj_height"), meta_of(crashed, "height")) << "seed " << seed;
        }
        kills++;
        heights += " " + std::to_string(height_of(crashed));
    }
    std::printf("sync killed %d times mid-catch-up, committed heights%s of %lld (seed %u)\n", kills,
                heights.c_str(), (long long)top, seed);
    EXPECT_GE(kills, 2) << "seed " << seed;
    SyncRun rest = sync_run("ltcregtest", crashed, peer);
    ASSERT_EQ(rest.status, 0) << rest.said();
    if (!near_tip) {
        EXPECT_EQ(rest.rep.recovered_from, -1) << rest.said();
    }
    EXPECT_EQ(db_tip(crashed).hash, node.best());
    EXPECT_EQ(digest_text(rest.rep), digest_text(whole.rep)) << "seed " << seed;
    EXPECT_EQ(vt::db_integrity(crashed), "ok");
}

// ---- a scripted peer ----

// Speaks just enough of the protocol on 127.0.0.1: handshake, one inv for getblocks,
// then serves `serve_then_close` blocks of the getdata and hangs up.
struct ScriptedPeer {
    int lfd = -1;
    uint16_t port = 0;
    std::thread th;
    std::atomic<int> stop{0};
    std::vector<cfx::Bytes> blocks;
    size_t serve_then_close = 0;  // blocks of the first getdata sent before hanging up
    bool keep_open = false;       // serve every getdata in full and stay
    uint64_t services = 1;
    int32_t height = -1;          // announced start height (default: the chain's)
    size_t pause_after = 0;       // with keep_open: after this many blocks, wait for `resume`
    bool greet_on_resume = false; // answer the version only once `resume` is set
    // How a getblocks is answered: every block (LIST_ALL), the blocks after the locator's
    // first hash it has, an empty inv when none (LIST_AFTER), or nothing when none, as a
    // node does (SILENT_AT_TIP).
    enum { LIST_ALL, LIST_AFTER, SILENT_AT_TIP } answer = LIST_ALL;
    bool tx_inv_first = false;         // a transaction announcement goes ahead of each answer
    bool mute_after_getblocks = false; // after the first getblocks, it answers nothing (pings included)
    int conns = 1;                     // connections it accepts, one after the other
    std::atomic<int> resume{0};
    std::atomic<int> getblocks_seen{0};

    void start() {
        lfd = vt::listen_loopback(&port);
        ASSERT_GE(lfd, 0);
        th = std::thread([this] { run(); });
    }
    void run() {
        timeval tv{10, 0};
        setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (int k = 0; k < conns && !stop.load(); k++) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            serve(fd);
        }
    }
    // The inv answering a getblocks payload.
    cfx::Bytes inv_for(const uint8_t *p, uint32_t len) {
        size_t from = 0;
        if (answer != LIST_ALL && len >= 5 + 32) {
            for (size_t k = 0; k < blocks.size(); k++) {
                cfx::Hash h = cfx::sha256d(blocks[k].data(), 80);
                if (!memcmp(h.data(), p + 5, 32)) from = k + 1;
            }
        }
        cfx::Bytes inv;
        cfx::put_varint(inv, blocks.size() - from);
        for (size_t k = from; k < blocks.size(); k++) {
            cfx::Hash h = cfx::sha256d(blocks[k].data(), 80);
            inv.insert(inv.end(), {2, 0, 0, 0});
            inv.insert(inv.end(), h.begin(), h.end());
        }
        return inv;
    }
    void serve(int fd) {
        const idx_coin *coin = idx_coin_find("regtest");
        uint32_t magic = net_magic_u32(coin->magic);
        bool muted = false;
        for (int i = 0; i < 64 && !stop.load(); i++) {
            char cmd[13];
            uint8_t *p = nullptr;
            uint32_t len = 0;
            int rc = net_recv(fd, coin->magic, cmd, &p, &len, 5000);
            if (rc == 0) break;
            if (rc < 0) continue;
            std::string c = cmd;
            if (muted) {
                free(p);
                continue;
            }
            if (c == "version") {
                while (greet_on_resume && !resume.load() && !stop.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                cfx::Bytes v = vt_sync::version_payload(height >= 0 ? height : int32_t(blocks.size()), services, "/scripted:1/");
                net_send(fd, magic, "version", v.data(), v.size());
                net_send(fd, magic, "verack", nullptr, 0);
            } else if (c == "ping") {
                net_send(fd, magic, "pong", p, len);
            } else if (c == "getblocks") {
                getblocks_seen++;
                if (tx_inv_first) {
                    uint8_t tx[37] = {1, 1, 0, 0, 0};
                    memset(tx + 5, 0x5A, 32);
                    net_send(fd, magic, "inv", tx, sizeof tx);
                }
                cfx::Bytes inv = inv_for(p, len);
                if (!(answer == SILENT_AT_TIP && inv.size() == 1)) net_send(fd, magic, "inv", inv.data(), inv.size());
                muted = mute_after_getblocks;
            } else if (c == "getdata") {
                size_t n = keep_open ? blocks.size() : serve_then_close;
                for (size_t k = 0; k < n && k < blocks.size(); k++) {
                    net_send(fd, magic, "block", blocks[k].data(), blocks[k].size());
                    if (keep_open && k + 1 == pause_after)
                        for (int w = 0; w < 24000 && !resume.load() && !stop.load(); w++)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!keep_open) {
                    free(p);
                    break;
                }
            }
            free(p);
        }
        close(fd);
    }
    ~ScriptedPeer() {
        stop.store(1);
        if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
        if (th.joinable()) th.join();
        if (lfd >= 0) close(lfd);
    }
};

// A regtest chain of empty blocks (plus optional transactions per height) on the genesis.
std::vector<cfx::Bytes> regtest_chain(int n, uint32_t t0, const uint8_t *pay, uint32_t tag = 0,
                                      const cfx::Hash *from = nullptr, int64_t from_height = 0) {
    const idx_coin *coin = idx_coin_find("regtest");
    cfx::Hash prev;
    if (from) prev = *from;
    else memcpy(prev.data(), coin->checkpoint_hash, 32);
    std::vector<cfx::Bytes> out;
    uint8_t zero[20] = {};
    for (int i = 0; i < n; i++) {
        cfx::Block b;
        b.prev = prev;
        b.time = t0 + 60 * uint32_t(i);
        b.nonce = tag;
        b.txs.push_back(cfx::coinbase(from_height + i + 1, 50 * 100000000LL, pay ? pay : zero));
        out.push_back(b.serialize());
        prev = b.hash();
    }
    return out;
}

TEST(SyncScripted, PeerClosingMidPassIsNotCaughtUp) {
    vt::TempDir dir;
    FastWaits waits;
    ScriptedPeer peer;
    peer.blocks = regtest_chain(6, 1700000000, nullptr);
    peer.serve_then_close = 2;
    peer.start();
    std::string db = dir.path + "/r.db";
    SyncRun r = sync_run("regtest", db, "127.0.0.1:" + std::to_string(peer.port));
    EXPECT_EQ(r.status, 1) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_PEER_LOST) << r.said();
    EXPECT_EQ(r.rep.tip, 2);
    EXPECT_EQ(r.rep.connected, 2);
    EXPECT_EQ(r.rep.has_digest, 0);
    EXPECT_EQ(db_tip(db).height, 2);
}

TEST(SyncScripted, LimitedPeerIsUsedOnlyWithoutAnArchivePeer) {
    vt::TempDir dir;
    FastWaits waits;
    ScriptedPeer peer;
    peer.blocks = regtest_chain(3, 1700000000, nullptr);
    peer.keep_open = true;
    peer.services = 1024;  // recent blocks only
    peer.height = 300;
    peer.start();
    std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    SyncRun r = sync_run("regtest", dir.path + "/r.db", addr + ",127.0.0.1:1");
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.candidates, 2);
    EXPECT_EQ(r.rep.limited, 1) << r.said();
    EXPECT_STREQ(r.rep.peer, addr.c_str());
    EXPECT_EQ(r.rep.peer_height, 300);
    // The archive peer was sought first: the other candidate was tried before settling.
    EXPECT_TRUE(has(r.err, "  " + addr + " serves only recent blocks and we are 300 behind \xE2\x80\x94 seeking an archive peer\n  127.0.0.1:1 unreachable\n  no archive peer reachable \xE2\x80\x94 using limited peer " + addr + "\n"))
        << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
    EXPECT_EQ(r.rep.tip, 3);
}

// Polls pred until it holds or ms have passed (a bound against a hang only).
template <class Pred>
bool until_ms(Pred pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
}

// The serve loop of a test db, dialing one peer; stopped (peer released first) at the end.
struct ServeLoop {
    std::atomic<int> stop{0};
    std::thread loop;
    ScriptedPeer *peer = nullptr;
    ServeLoop(const std::string &db, const std::string &addr, ScriptedPeer *p) : peer(p) {
        loop = std::thread([this, db, addr] { idx_serve("regtest", db.c_str(), 0, addr.c_str(), &stop, nullptr); });
    }
    ~ServeLoop() {
        if (peer) peer->resume.store(1);
        stop.store(1);
        if (loop.joinable()) loop.join();
        net_clock_reset();
    }
    // Waits until the loop has its peer's connection and its first dialing pass is due.
    bool dialing() {
        conn_record recs[CONN_SNAPSHOT_MAX];
        if (!until_ms([&] { return idx_serve_conns(recs, CONN_SNAPSHOT_MAX) >= 1; }, 60000)) return false;
        net_clock_advance(5);
        return true;
    }
};

// A node of another chain that the serve loop holds is found out by a connection of the
// sync's own and refused: its height is never published as the network's.
TEST_F(LitecoindSync, ANodeOfAnotherChainHeldByTheServeLoopIsRefused) {
    ASSERT_EQ(node.mine(5).size(), 5u);
    const std::string other = dir.path + "/regtest.db";
    ServeLoop serve(other, peer, nullptr);
    ASSERT_TRUE(serve.dialing());
    ASSERT_TRUE(until_ms([&] { return idx_serve_peer_live(peer.c_str(), nullptr) == 1; }, 20000));
    for (int run = 0; run < 2; run++) {  // the second run goes by the verdict of the first
        SCOPED_TRACE(run);
        SyncRun r = sync_run("regtest", other, peer);
        EXPECT_EQ(r.status, 1) << r.said();
        EXPECT_EQ(r.rep.outcome, SYNC_NO_PEER) << r.said();  // not held by the serve loop
        EXPECT_EQ(r.rep.other_chain, 1) << r.said();
        EXPECT_TRUE(has(r.err, "peer " + peer + " is on another chain")) << r.said();
        peer_tip t{};
        EXPECT_EQ(peer_tip_get(peer.c_str(), &t) ? t.line : 0, 0);
        EXPECT_EQ(meta_value(other, "peer_height"), "");
    }
}

// The only peer is held by the serve loop (an ordinary coin node, not one of ours): the
// serve loop asks it for its chain right after the handshake and stages what it sends, the
// sync folds that and reports the held peer's height instead of "no peer reachable".
TEST(SyncScripted, APeerHeldByTheServeLoopStillBringsTheChain) {
    vt::TempDir dir;
    FastWaits waits;
    ScriptedPeer peer;
    peer.blocks = regtest_chain(6, 1700000000, nullptr);
    peer.keep_open = true;
    peer.height = 8;  // it claims more than it has sent so far
    peer.start();
    const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    const std::string db = dir.path + "/regtest.db";
    uint64_t seq0 = idx_serve_stage_seq.load();
    ServeLoop serve(db, addr, &peer);
    ASSERT_TRUE(serve.dialing());
    ASSERT_TRUE(until_ms([&] { return idx_serve_peer_live(addr.c_str(), nullptr) == 1; }, 20000));
    ASSERT_TRUE(until_ms([&] { return idx_serve_stage_seq.load() >= seq0 + 6; }, 20000))
        << "the serve loop staged " << idx_serve_stage_seq.load() - seq0 << " block(s)";

    SyncRun r = sync_run("regtest", db, addr);
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.staged, 6) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_HELD) << r.said();
    EXPECT_STREQ(r.rep.peer, addr.c_str());
    EXPECT_EQ(r.rep.peer_height, 8);
    EXPECT_EQ(r.rep.tip, 6);
    peer_tip t{};
    ASSERT_EQ(peer_tip_get(addr.c_str(), &t), 1);
    EXPECT_EQ(peer_tip_height(t), 8);
    EXPECT_EQ(peer_tips_network().told, 1);
    EXPECT_EQ(db_tip(db).height, 6);
}

// The serve loop has the only peer's connection but not yet its handshake: the peer is
// there, so the sync says so and does not report it unreachable.
TEST(SyncScripted, APeerTheServeLoopIsStillGreetingIsNotUnreachable) {
    vt::TempDir dir;
    FastWaits waits;
    ScriptedPeer peer;
    peer.blocks = regtest_chain(2, 1700000000, nullptr);
    peer.keep_open = true;
    peer.greet_on_resume = true;
    peer.start();
    const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
    const std::string db = dir.path + "/regtest.db";
    ServeLoop serve(db, addr, &peer);
    ASSERT_TRUE(serve.dialing());
    ASSERT_TRUE(until_ms([&] { return idx_serve_peer_held(addr.c_str()) == 1; }, 60000));
    ASSERT_EQ(idx_serve_peer_live(addr.c_str(), nullptr), 0);

    SyncRun r = sync_run("regtest", db, addr);
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_HELD_GREETING) << r.said();
    EXPECT_STREQ(r.rep.peer, addr.c_str());
    // Nobody has told a height yet: the chain is not called current.
    EXPECT_EQ(peer_tips_network().told, 0);
}

// The serve loop holds another node on the same host as the sync's peer (a mesh peer of
// this application, say): its slot still waiting to dial, or connected and greeted. That is
// not the sync's peer: the sync dials its own and catches up with it.
TEST(SyncScripted, AnotherPeerOnTheSameHostIsNotTheSyncsPeer) {
    struct Case {
        const char *label;
        bool other_listens;  // the other node is up (and greeted), or nobody listens there
    } cases[] = {{"the serve loop waits to dial another port", false},
                 {"the serve loop holds another port, greeted", true}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        vt::TempDir dir;
        FastWaits waits;
        ScriptedPeer peer;
        peer.blocks = regtest_chain(3, 1700000000, nullptr);
        peer.keep_open = true;
        peer.start();
        ScriptedPeer other;
        other.keep_open = true;
        other.height = 0;
        std::string other_addr;
        if (tc.other_listens) {
            other.start();
            other_addr = "127.0.0.1:" + std::to_string(other.port);
        } else {
            other_addr = "127.0.0.1:" + std::to_string(vt::free_port());
        }
        const std::string addr = "127.0.0.1:" + std::to_string(peer.port);
        const std::string db = dir.path + "/regtest.db";
        ServeLoop serve(db, other_addr, nullptr);
        ASSERT_TRUE(serve.dialing());
        if (tc.other_listens) {
            ASSERT_TRUE(until_ms([&] { return idx_serve_peer_live(other_addr.c_str(), nullptr) == 1; }, 60000));
        }
        EXPECT_EQ(idx_serve_peer_held(addr.c_str()), 0);

        SyncRun r = sync_run("regtest", db, addr);
        EXPECT_EQ(r.status, 0) << r.said();
        EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();  // not held by the serve loop
        EXPECT_STREQ(r.rep.peer, addr.c_str());
        EXPECT_EQ(r.rep.connected, 3);  // from height 1
        EXPECT_EQ(r.rep.tip, 3);
        EXPECT_EQ(db_tip(db).height, 3);
        peer_tip t{};
        ASSERT_EQ(peer_tip_get(addr.c_str(), &t), 1);
        EXPECT_EQ(peer_tip_height(t), 3);
    }
}

// A stop while the block loop waits out a turn on a peer that has nothing to say ends the
// run (the wait looks at the stop word), and the run does not call that caught up.
TEST(SyncScripted, StopEndsAWaitOnASilentPeer) {
    vt::TempDir dir;
    sync_set_waits(nullptr);  // the network's own waits: a turn is 10 s
    sync_parity_reset();
    idx_sync_stop.store(0);
    ScriptedPeer peer;
    peer.keep_open = true;
    // It claims a block above the checkpoint and ignores header requests, as a node in its
    // own download does: the chain probe leaves it unjudged and the sync goes on to wait.
    // After the first getblocks it says nothing more (no answer, no pong).
    peer.height = 1;
    peer.mute_after_getblocks = true;
    peer.start();
    const std::string db = dir.path + "/r.db";
    std::atomic<int> done{0};
    SyncRun r;
    std::thread run([&] {
        r = sync_run("regtest", db, "127.0.0.1:" + std::to_string(peer.port));
        done.store(1);
    });
    struct Join {
        std::thread &t;
        ~Join() {
            idx_sync_stop.store(1);
            if (t.joinable()) t.join();
            idx_sync_stop.store(0);
        }
    } join{run};
    ASSERT_TRUE(until_ms([&] { return peer.getblocks_seen.load() > 0; }, 60000));
    idx_sync_stop.store(1);
    ASSERT_TRUE(until_ms([&] { return done.load() == 1; }, 60000));
    run.join();
    idx_sync_stop.store(0);
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_STOPPED) << r.said();
    EXPECT_EQ(r.rep.connected, 0);
    EXPECT_LE(db_tip(db).height, 0);  // nothing came, nothing was taken
}

// One sync_once whose turns wait `turn_ms`, bounded against a hang: past `bound_ms` the stop
// word ends it (its outcome is then SYNC_STOPPED).
SyncRun sync_bounded(const std::string &coin, const std::string &db, const std::string &peers, int turn_ms,
                     int bound_ms, int block_ms = 5000) {
    sync_waits w{3000, turn_ms, block_ms};
    sync_set_waits(&w);
    idx_sync_stop.store(0);
    std::atomic<int> done{0};
    SyncRun r;
    std::thread run([&] {
        r = sync_run(coin, db, peers);
        done.store(1);
    });
    until_ms([&] { return done.load() == 1; }, bound_ms);
    idx_sync_stop.store(1);
    run.join();
    idx_sync_stop.store(0);
    sync_set_waits(nullptr);
    return r;
}

// A pass at the peer's tip ends as soon as the peer has answered that it has nothing after
// our tip, however it says so: an empty inv, or no inv at all (the pong of the ping behind
// the getblocks then says the answer is complete). A transaction announcement on the way is
// not that answer. The turns wait ten minutes: a pass that waited one out would be ended by
// the bound and say "stopped".
TEST(SyncScripted, APassAtThePeersTipEndsOnItsAnswer) {
    struct Case {
        const char *label;
        decltype(ScriptedPeer::answer) answer;
        bool tx_first;
    } cases[] = {
        {"an empty inv", ScriptedPeer::LIST_AFTER, false},
        {"no inv at all", ScriptedPeer::SILENT_AT_TIP, false},
        {"a transaction announcement ahead of each answer", ScriptedPeer::LIST_AFTER, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        vt::TempDir dir;
        sync_parity_reset();
        ScriptedPeer peer;
        peer.blocks = regtest_chain(3, 1700000000, nullptr);
        peer.keep_open = true;
        peer.answer = tc.answer;
        peer.tx_inv_first = tc.tx_first;
        peer.conns = 2;
        peer.start();
        const std::string db = dir.path + "/r.db", addr = "127.0.0.1:" + std::to_string(peer.port);
        for (int run = 0; run < 2; run++) {  // from the checkpoint, then at the tip
            SCOPED_TRACE(run);
            SyncRun r = sync_bounded("regtest", db, addr, 600000, 60000);
            EXPECT_EQ(r.status, 0) << r.said();
            EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
            EXPECT_EQ(r.rep.connected, run == 0 ? 3 : 0) << r.said();
            EXPECT_EQ(r.rep.tip, 3);
            EXPECT_EQ(r.rep.has_digest, 1);
        }
    }
}

// A node at our tip answers a getblocks with nothing at all: the pass ends on the pong
// behind it, not after three turns of waiting (ten minutes each here, bounded).
TEST_F(LitecoindSync, APassAtTheNodesTipEndsOnItsAnswer) {
    ASSERT_EQ(node.mine(4).size(), 4u);
    SyncRun first = sync();
    ASSERT_EQ(first.status, 0) << first.said();
    ASSERT_EQ(first.rep.tip, 4);
    SyncRun r = sync_bounded("ltcregtest", db, peer, 600000, 60000);
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
    EXPECT_EQ(r.rep.connected, 0);
    EXPECT_EQ(r.rep.tip, 4);
    EXPECT_EQ(digest_text(r.rep), digest_text(first.rep));
}

// ---- the serve loop's stage ----

struct StagedCase {
    const char *label;
    int ours;       // blocks we connect first
    int fork_back;  // branch forks this many below our tip
    int branch;     // staged branch length
    bool adopt;
};

TEST(SyncStaged, FoldsStagedBlocksAndWeighsAStagedBranch) {
    const StagedCase cases[] = {
        {"heavier branch replaces two blocks", 5, 2, 3, true},
        {"equal work is dropped", 5, 2, 2, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        vt::TempDir dir;
        FastWaits waits;
        std::string db = dir.path + "/regtest.db";
        char ssp[512];
        ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", ssp, sizeof ssp));
        auto main_chain = regtest_chain(tc.ours, 1700000000, nullptr);
        {
            serve_store *ss = serve_store_open(ssp);
            ASSERT_NE(ss, nullptr);
            for (auto &b : main_chain) {
                cfx::Hash h = cfx::sha256d(b.data(), 80);
                ASSERT_EQ(serve_store_stage_put(ss, h.data(), b.data() + 4, b.data(), b.size(), 1700000000), 1);
            }
            serve_store_close(ss);
        }
        // Nothing listens on port 1: the run folds the stage, then finds no peer.
        SyncRun a = sync_run("regtest", db, "127.0.0.1:1");
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.rep.staged, tc.ours) << a.said();
        EXPECT_EQ(a.rep.tip, tc.ours);
        EXPECT_EQ(a.rep.outcome, SYNC_NO_PEER) << a.said();
        EXPECT_EQ(a.rep.candidates, 1);

        int64_t fork = tc.ours - tc.fork_back;
        cfx::Hash fork_hash = cfx::sha256d(main_chain[fork - 1].data(), 80);
        auto branch = regtest_chain(tc.branch, 1700000000 + 60 * uint32_t(fork) + 7, nullptr, 99, &fork_hash, fork);
        {
            serve_store *ss = serve_store_open(ssp);
            for (auto &b : branch) {
                cfx::Hash h = cfx::sha256d(b.data(), 80);
                serve_store_stage_put(ss, h.data(), b.data() + 4, b.data(), b.size(), 1700000100);
            }
            serve_store_close(ss);
        }
        SyncRun b = sync_run("regtest", db, "127.0.0.1:1");
        if (tc.adopt) {
            EXPECT_EQ(b.rep.reorg_depth, tc.fork_back) << b.said();
            EXPECT_EQ(b.rep.connected, tc.branch);
            EXPECT_EQ(b.rep.tip, fork + tc.branch);
            EXPECT_EQ(display_hex(b.rep.tip_hash), display_hex(cfx::sha256d(branch.back().data(), 80).data()));
            EXPECT_EQ(db_tip(db).height, fork + tc.branch);
            EXPECT_EQ(db_tip(db).hash, display_hex(cfx::sha256d(branch.back().data(), 80).data()));
        } else {
            EXPECT_EQ(b.rep.reorg_depth, 0) << b.said();
            EXPECT_EQ(b.rep.tip, tc.ours);
            // How many rows went is progress: said on the way.
            EXPECT_TRUE(has(b.err, "staged branch at " + std::to_string(fork) + " not heavier than tip " +
                                   std::to_string(tc.ours) + " \xE2\x80\x94 dropping " + std::to_string(tc.branch) +
                                   " row(s)\n"))
                << b.said();
            EXPECT_EQ(db_tip(db).height, tc.ours);
        }
        serve_store *ss = serve_store_open(ssp);
        EXPECT_EQ(serve_store_stage_pending(ss), 0);
        serve_store_close(ss);
    }
}

TEST(SyncStaged, InvalidStagedBlockIsDroppedAndTheFoldGoesOn) {
    vt::TempDir dir;
    FastWaits waits;
    std::string db = dir.path + "/regtest.db";
    char ssp[512];
    ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", ssp, sizeof ssp));
    auto chain = regtest_chain(3, 1700000000, nullptr);
    // A child of the genesis that does not parse is staged beside the good block 1.
    cfx::Bytes junk(120, 0xEE);
    memcpy(junk.data() + 4, idx_coin_find("regtest")->checkpoint_hash, 32);
    serve_store *ss = serve_store_open(ssp);
    cfx::Hash jh = cfx::sha256d(junk.data(), 80);
    serve_store_stage_put(ss, jh.data(), junk.data() + 4, junk.data(), junk.size(), 1700000000);
    for (auto &b : chain) {
        cfx::Hash h = cfx::sha256d(b.data(), 80);
        serve_store_stage_put(ss, h.data(), b.data() + 4, b.data(), b.size(), 1700000001);
    }
    serve_store_close(ss);
    SyncRun a = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(db_tip(db).height, 3) << a.said();
    EXPECT_EQ(a.rep.staged, 3) << a.said();
    EXPECT_EQ(a.rep.tip, 3);
}

// ---- start-up rules ----

TEST(SyncStartup, UsageCoinActivationAndRecovery) {
    vt::TempDir dir;
    FastWaits waits;
    std::string db = dir.path + "/regtest.db";
    // The command's usage and coin errors, word for word with their exit code.
    SyncOut u = run_cmd({"regtest"});
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.err, "usage: sync <doge|vxo|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation]\n");
    SyncOut x = run_cmd({"regtest", db, "127.0.0.1:1", "12x"});
    EXPECT_EQ(x.status, 2);
    EXPECT_EQ(x.err, u.err);
    SyncOut c = run_cmd({"nocoin", db});
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, "unknown coin nocoin\n");
    SyncOut cx = run_cmd({"nocoin", db, "127.0.0.1:1", "12x"});  // the coin is said first
    EXPECT_EQ(cx.status, 2);
    EXPECT_EQ(cx.err, "unknown coin nocoin\n");
    // The same as reports.
    SyncRun nc = sync_run("nocoin", db);
    EXPECT_EQ(nc.status, 2);
    EXPECT_EQ(nc.rep.outcome, SYNC_UNKNOWN_COIN);
    EXPECT_STREQ(nc.rep.line, "unknown coin nocoin");
    EXPECT_EQ(nc.err, "");
    sync_params none{};
    sync_report ur;
    EXPECT_EQ(sync_once(&none, &ur), 2);
    EXPECT_EQ(ur.outcome, SYNC_USAGE);
    EXPECT_EQ(ur.tip, -1);
    sync_params neg{};
    neg.coin = "regtest";
    neg.db_path = db.c_str();
    neg.has_activation = 1;
    neg.activation = -1;
    EXPECT_EQ(sync_once(&neg, &ur), 2);
    EXPECT_EQ(ur.outcome, SYNC_USAGE);
    EXPECT_EQ(access(db.c_str(), F_OK), -1);  // nothing was created

    SyncRun a = sync_run("regtest", db, "127.0.0.1:1", 40);
    EXPECT_EQ(a.rep.outcome, SYNC_NO_PEER) << a.said();
    EXPECT_FALSE(has(a.err, "note:")) << a.said();
    SyncRun b = sync_run("regtest", db, "127.0.0.1:1", 41);
    // The pinned value winning is a note on the way, not an outcome.
    EXPECT_TRUE(has(b.err, "note: db pins activation 40; ignoring CLI 41")) << b.said();

    // A projection ten blocks behind the chain: the run resumes from the projection.
    char ssp[512];
    ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", ssp, sizeof ssp));
    auto chain = regtest_chain(12, 1700000000, nullptr);
    serve_store *ss = serve_store_open(ssp);
    for (auto &blk : chain) {
        cfx::Hash h = cfx::sha256d(blk.data(), 80);
        serve_store_stage_put(ss, h.data(), blk.data() + 4, blk.data(), blk.size(), 1700000000);
    }
    serve_store_close(ss);
    SyncRun f = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(f.rep.recovered_from, -1) << f.said();
    ASSERT_EQ(db_tip(db).height, 12);
    sqlite3 *h = idx_db_open(db.c_str());
    ASSERT_TRUE(meta_set(h, "proj_height", "2"));
    idx_db_close(h);
    SyncRun r = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(r.rep.recovered_from, 2) << r.said();
    EXPECT_EQ(r.rep.tip, 2);
    EXPECT_EQ(db_tip(db).height, 2);
}

TEST(SyncStartup, DefaultPeerAndOneTimeWalletReWalk) {
    vt::TempDir dir;
    FastWaits waits;
    std::string db = dir.path + "/regtest.db";
    SyncRun d = sync_run("regtest", db);
    EXPECT_EQ(d.rep.outcome, SYNC_NO_PEER) << d.said();
    EXPECT_EQ(d.rep.candidates, 1);
    EXPECT_TRUE(has(d.err, "  127.0.0.1:18444 unreachable\n")) << d.said();  // the default peer on the coin's port

    char ssp[512];
    ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", ssp, sizeof ssp));
    auto chain = regtest_chain(8, 1700000000, nullptr);
    serve_store *ss = serve_store_open(ssp);
    for (auto &blk : chain) {
        cfx::Hash h = cfx::sha256d(blk.data(), 80);
        serve_store_stage_put(ss, h.data(), blk.data() + 4, blk.data(), blk.size(), 1700000000);
    }
    serve_store_close(ss);
    SyncRun a = sync_run("regtest", db, "127.0.0.1:1");
    ASSERT_EQ(db_tip(db).height, 8) << a.said();
    EXPECT_EQ(a.rep.rewalk_from, -1) << a.said();

    // A wallet output first seen at height 5 in a database that never re-walked: the
    // re-walk waits for a peer and rolls nothing back meanwhile.
    sqlite3 *h = idx_db_open(db.c_str());
    uint8_t txid[32] = {1}, who[20] = {2};
    idx_db_utxo_put(h, txid, 0, who, 1000, 5);
    sqlite3_exec(h, "DELETE FROM meta WHERE k='wallet_rewalk_v1'", nullptr, nullptr, nullptr);
    idx_db_close(h);
    SyncRun b = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.rep.outcome, SYNC_NO_PEER) << b.said();
    EXPECT_EQ(b.rep.rewalk_from, -1) << b.said();
    EXPECT_EQ(db_tip(db).height, 8);
    EXPECT_EQ(meta_of(db, "wallet_rewalk_v1"), "");
    ScriptedPeer peer;
    peer.blocks = chain;
    peer.keep_open = true;
    peer.start();
    SyncRun c = sync_run("regtest", db, "127.0.0.1:" + std::to_string(peer.port));
    EXPECT_EQ(c.status, 0) << c.said();
    EXPECT_EQ(c.rep.rewalk_from, 5) << c.said();
    EXPECT_EQ(c.rep.rewalk_to, 8) << c.said();
    EXPECT_EQ(db_tip(db).height, 8);
    EXPECT_EQ(meta_of(db, "wallet_rewalk_v1"), "1");
    SyncRun d2 = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(d2.rep.rewalk_from, -1) << d2.said();
}

TEST(SyncStartup, CurrentChainSkipsTheNetworkForFifteenMinutes) {
    vt::TempDir dir;
    FastWaits waits;
    net_clock_reset();
    std::string db = dir.path + "/regtest.db";
    // A serve-loop peer (as the snapshot shows it) at our own tip, height 0.
    conn_record rec{};
    snprintf(rec.peer, sizeof rec.peer, "127.0.0.9:18444");
    rec.connected = rec.handshaken = 1;
    snprintf(rec.tip_key, sizeof rec.tip_key, "127.0.0.9:18444");
    peer_tip_open(rec.tip_key);
    peer_tip_raise(rec.tip_key, PEER_TIP_GREETED, 1);
    // Our tip must reach the peer's height: one staged block.
    auto chain = regtest_chain(1, 1700000000, nullptr);
    char ssp[512];
    ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", ssp, sizeof ssp));
    serve_store *ss = serve_store_open(ssp);
    cfx::Hash hh = cfx::sha256d(chain[0].data(), 80);
    serve_store_stage_put(ss, hh.data(), chain[0].data() + 4, chain[0].data(), chain[0].size(), 1700000000);
    serve_store_close(ss);
    conns_publish(&rec, 1);
    SyncRun a = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(a.status, 0) << a.said();
    EXPECT_EQ(a.rep.outcome, SYNC_CURRENT) << a.said();
    EXPECT_STREQ(a.rep.line, "");
    EXPECT_EQ(a.rep.peer_height, 1);
    net_clock_advance(898);
    SyncRun b = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(b.status, 0) << b.said();
    EXPECT_EQ(b.rep.outcome, SYNC_CURRENT) << b.said();  // no peer was dialled
    net_clock_advance(2);
    SyncRun c = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(c.status, 1) << c.said();
    EXPECT_EQ(c.rep.outcome, SYNC_NO_PEER) << c.said();
    EXPECT_EQ(c.rep.candidates, 1);
    conns_publish(&rec, 0);
    peer_tip_close(rec.tip_key);
    net_clock_reset();
}

// ---- two of our own processes ----

// A regtest chain whose blocks carry name actions signed by fixture keys.
struct NameChain {
    std::vector<cfx::Bytes> blocks;
    cfx::Key alice{11}, bob{12};
};

NameChain name_chain(int length) {
    NameChain nc;
    const idx_coin *coin = idx_coin_find("regtest");
    cfx::Hash prev;
    memcpy(prev.data(), coin->checkpoint_hash, 32);
    cfx::Bytes salt_a(32, 0x11), salt_b(32, 0x22);
    cfx::Hash cb_a{}, cb_b{}, commit_a{}, commit_b{};
    for (int h = 1; h <= length; h++) {
        cfx::Block b;
        b.prev = prev;
        b.time = 1700000000 + 60 * uint32_t(h);
        const uint8_t *pay = h == 1 ? nc.alice.h160 : nc.bob.h160;
        cfx::Tx cb = cfx::coinbase(h, 50 * 100000000LL, pay);
        b.txs.push_back(cb);
        if (h == 1) cb_a = cb.txid();
        if (h == 2) cb_b = cb.txid();
        if (h == 3) {  // both commit
            cfx::Tx ca = cfx::spend(nc.alice, cb_a, 0,
                                    {{0, cfx::op_return(payload(3, commitment(salt_a, "alpha", nc.alice.h160)))},
                                     {49 * 100000000LL, cfx::p2pkh(nc.alice.h160)}});
            cfx::Tx cbb = cfx::spend(nc.bob, cb_b, 0,
                                     {{0, cfx::op_return(payload(3, commitment(salt_b, "bravo", nc.bob.h160)))},
                                      {49 * 100000000LL, cfx::p2pkh(nc.bob.h160)}});
            commit_a = ca.txid();
            commit_b = cbb.txid();
            b.txs.push_back(ca);
            b.txs.push_back(cbb);
        }
        if (h == 5) {  // both claim
            b.txs.push_back(cfx::spend(nc.alice, commit_a, 1,
                                       {{1000000, cfx::op_return(payload(4, claim_body(salt_a, "alpha")))},
                                        {48 * 100000000LL, cfx::p2pkh(nc.alice.h160)}}));
            b.txs.push_back(cfx::spend(nc.bob, commit_b, 1,
                                       {{2000000, cfx::op_return(payload(4, claim_body(salt_b, "bravo")))},
                                        {48 * 100000000LL, cfx::p2pkh(nc.bob.h160)}}));
        }
        nc.blocks.push_back(b.serialize());
        prev = b.hash();
    }
    return nc;
}

// Connects the chain into a chain db and its serve store, as a synced node holds it; a db
// that holds the first blocks of the chain already gets the rest. Returns the digest lines
// of the resulting state.
std::string build_server(const std::string &db_path, const std::vector<cfx::Bytes> &blocks) {
    sqlite3 *db = idx_db_open(db_path.c_str());
    char ssp[512];
    serve_store_path(db_path.c_str(), "regtest", ssp, sizeof ssp);
    serve_store *ss = serve_store_open(ssp);
    sm_state *st = sm_new(0);
    oracle_ring *ring = oracle_new();
    int64_t held = 0;
    uint8_t held_hash[32];
    if (idx_db_load_sync(db, &held, held_hash) == 1) {
        idx_db_load_state(db, st);
        idx_db_oracle_warm(db, ring);
        st->height = held;
    } else {
        held = 0;
    }
    idx_connect_ctx ctx;
    idx_connect_init(&ctx, st, db, ring, ss);
    for (size_t i = size_t(held); i < blocks.size(); i++)
        connect_block(&ctx, int64_t(i + 1), blocks[i].data(), blocks[i].size());
    ctx.state->height = int64_t(blocks.size());
    idx_db_project(db, ctx.state);
    if (!blocks.empty()) {
        cfx::Hash tip = cfx::sha256d(blocks.back().data(), 80);
        idx_db_save_sync(db, int64_t(blocks.size()), tip.data());
    }
    uint8_t d[32], e[32];
    sm_state_digest(ctx.state, d);
    sm_state_ecmh(ctx.state, e);
    sm_free(ctx.state);
    oracle_free(ring);
    serve_store_close(ss);
    idx_db_close(db);
    return "state_digest " + vt::to_hex(d, 32) + "\nstate_ecmh   " + vt::to_hex(e, 32) + "\n";
}

// What a reader of the chain db sees in one snapshot: the sync height, the projection's
// height (-1 when none was written) and the number of stored commitments.
struct DbView {
    int64_t height = -1, proj = -1, commits = -1;
};
DbView db_view(const std::string &path) {
    DbView v;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        // One statement reads one snapshot.
        if (sqlite3_prepare_v2(db,
                               "SELECT (SELECT v FROM meta WHERE k='height'),"
                               " ifnull((SELECT v FROM meta WHERE k='proj_height'),-1),"
                               " (SELECT count(*) FROM commits)",
                               -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) {
            v.height = sqlite3_column_int64(s, 0);
            v.proj = sqlite3_column_int64(s, 1);
            v.commits = sqlite3_column_int64(s, 2);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return v;
}

// Near the peer's tip a block's height and the name tables that include it commit together:
// a reader that sees the height (the op queue deciding whether a claim's commitment is
// mined) never misses that block's names. The peer pauses after the block that holds two
// commitments while the sync waits for the next one, so a height committed ahead of its
// projection stays visible for seconds.
TEST(SyncScripted, NearTheTipAHeightIsNeverVisibleBeforeItsNames) {
    vt::TempDir dir;
    FastWaits waits;
    NameChain nc = name_chain(6);
    ScriptedPeer peer;
    peer.blocks = nc.blocks;
    peer.keep_open = true;
    peer.pause_after = 3;
    peer.start();
    std::string db = dir.path + "/r.db";
    SyncRun r;
    std::thread run([&] { r = sync_run("regtest", db, "127.0.0.1:" + std::to_string(peer.port)); });
    std::vector<DbView> seen;
    DbView at3;
    for (auto t0 = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120);) {
        DbView v = db_view(db);
        if (v.height >= 1) seen.push_back(v);
        if (v.height >= 3) {
            at3 = v;
            // The sync is waiting for block 4 now; look again a little later.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            seen.push_back(db_view(db));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    peer.resume.store(1);
    run.join();
    ASSERT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
    EXPECT_EQ(r.rep.tip, 6);
    EXPECT_EQ(at3.height, 3) << r.said();
    EXPECT_EQ(at3.proj, 3);
    EXPECT_EQ(at3.commits, 2);
    for (const DbView &v : seen) EXPECT_EQ(v.proj, v.height) << "commits " << v.commits;
    DbView end = db_view(db);
    EXPECT_EQ(end.height, 6);
    EXPECT_EQ(end.proj, 6);
}

// The same holds for blocks the serve loop staged: each folded block commits with the name
// tables that include it. The serve loop keeps writing its store meanwhile (here: holding
// its write lock in pulses), which stretches every step of the fold, so a height committed
// ahead of its projection would stay visible to the reader for tens of milliseconds.
TEST(SyncStaged, AStagedBlocksHeightIsNeverVisibleBeforeItsNames) {
    vt::TempDir dir;
    FastWaits waits;
    std::string db = dir.path + "/regtest.db";
    char ssp[512];
    ASSERT_TRUE(serve_store_path(db.c_str(), "regtest", ssp, sizeof ssp));
    NameChain nc = name_chain(6);
    {
        serve_store *ss = serve_store_open(ssp);
        ASSERT_NE(ss, nullptr);
        for (auto &b : nc.blocks) {
            cfx::Hash h = cfx::sha256d(b.data(), 80);
            ASSERT_EQ(serve_store_stage_put(ss, h.data(), b.data() + 4, b.data(), b.size(), 1700000000), 1);
        }
        serve_store_close(ss);
    }
    std::atomic<int> done{0};
    std::thread busy([&] {
        sqlite3 *h = nullptr;
        if (sqlite3_open(ssp, &h) == SQLITE_OK) {
            sqlite3_busy_timeout(h, 5000);
            while (!done.load()) {
                if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(15));
                    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        }
        sqlite3_close(h);
    });
    // Nothing listens on port 1: the run folds the stage, then finds no peer.
    SyncRun r;
    std::thread run([&] {
        r = sync_run("regtest", db, "127.0.0.1:1");
        done.store(1);
    });
    std::vector<DbView> seen;
    for (auto t0 = std::chrono::steady_clock::now();
         !done.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(300);) {
        DbView v = db_view(db);
        if (v.height >= 1) seen.push_back(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    done.store(1);
    busy.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.rep.staged, 6) << r.said();
    EXPECT_EQ(r.rep.tip, 6);
    EXPECT_EQ(r.rep.outcome, SYNC_NO_PEER) << r.said();
    EXPECT_EQ(r.rep.candidates, 1);
    EXPECT_FALSE(seen.empty());
    int bad = 0;
    DbView first;
    for (const DbView &v : seen)
        if ((v.proj != v.height || ((v.height == 3 || v.height == 4) && v.commits != 2)) && !bad++) first = v;
    EXPECT_EQ(bad, 0) << "of " << seen.size() << " views; first: height " << first.height << ", projection "
                      << first.proj << ", commits " << first.commits;
    DbView end = db_view(db);
    EXPECT_EQ(end.height, 6);
    EXPECT_EQ(end.proj, 6);
    serve_store *ss = serve_store_open(ssp);
    EXPECT_EQ(serve_store_stage_pending(ss), 0);
    serve_store_close(ss);
}

// Neither a projection with a malformed row nor an unreadable blocks table is folded on.
TEST(SyncStartup, DamagedProjectionIsRebuiltAndUnreadableBlocksStop) {
    vt::TempDir dir;
    FastWaits waits;
    std::string db = dir.path + "/regtest.db";
    NameChain nc = name_chain(6);
    std::string want = build_server(db, nc.blocks);
    ASSERT_EQ(db_tip(db).height, 6);
    auto digests = [&] {
        sqlite3 *h = idx_db_open(db.c_str());
        sm_state *st = sm_new(0);
        int n = idx_db_load_state(h, st);
        uint8_t d[32], e[32];
        sm_state_digest(st, d);
        sm_state_ecmh(st, e);
        sm_free(st);
        idx_db_close(h);
        return std::to_string(n) + "\nstate_digest " + vt::to_hex(d, 32) + "\nstate_ecmh   " + vt::to_hex(e, 32) + "\n";
    };
    std::string good = digests();
    ASSERT_EQ(good.substr(good.find('\n') + 1), want);

    sqlite3 *h = idx_db_open(db.c_str());
    ASSERT_EQ(sqlite3_exec(h, "UPDATE names SET owner=x'0102' WHERE name='alpha'", nullptr, nullptr, nullptr), SQLITE_OK);
    idx_db_close(h);
    SyncRun a = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(a.rep.rebuilt, 1) << a.said();
    EXPECT_EQ(a.rep.tip, 6);
    EXPECT_EQ(db_tip(db).height, 6);
    EXPECT_EQ(digests(), good);

    // Enough rows for several pages; the last one unreadable.
    h = idx_db_open(db.c_str());
    uint8_t hash[32] = {7};
    for (int64_t k = 1000; k < 1400; k++) idx_db_block_put(h, k, hash, 1700000000 + k, 0, 0, 0);
    idx_db_close(h);
    ASSERT_TRUE(vt::damage_last_leaf(db, "blocks"));
    SyncRun b = sync_run("regtest", db, "127.0.0.1:1");
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.rep.outcome, SYNC_DB_DAMAGED);
    EXPECT_EQ(std::string(b.rep.line).rfind("chain db damaged: blocks: ", 0), 0u) << b.rep.line;  // quick_check's words
    EXPECT_EQ(b.err, "");  // stopped before anything else was said
}

// A wallet that starts on a synced chain db (an address watched late, the app's first
// start) finds the coins of blocks already synced without ever rolling the chain back:
// offline, every name still reads as owned, and a peer's copies of our blocks give the
// same outputs a database that watched from the start holds.
TEST(SyncStartup, WalletReWalkKeepsTheNamesOfflineAndTakesTheCoinsFromAPeer) {
    vt::TempDir dir;
    FastWaits waits;
    std::string db = dir.path + "/regtest.db";
    NameChain nc = name_chain(6);
    std::string want = build_server(db, nc.blocks);
    watch(db, nc.bob.h160);
    const std::string alice = vt::to_hex(nc.alice.h160, 20), bob = vt::to_hex(nc.bob.h160, 20);

    for (int i = 0; i < 2; i++) {  // however often it runs offline
        SyncRun a = sync_run("regtest", db, "127.0.0.1:1");
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.rep.outcome, SYNC_NO_PEER) << a.said();
        EXPECT_EQ(a.rep.candidates, 1);
        EXPECT_EQ(a.rep.rewalk_from, -1);
        EXPECT_EQ(db_tip(db).height, 6);
        EXPECT_EQ(db_owner(db, "alpha"), alice);
        EXPECT_EQ(db_owner(db, "bravo"), bob);
        EXPECT_EQ(meta_value(db, "wallet_rebuild_v1"), "pending");
        EXPECT_EQ(utxo_rows(db), "");
    }

    ScriptedPeer peer;
    peer.blocks = nc.blocks;
    peer.keep_open = true;
    peer.start();
    SyncRun b = sync_run("regtest", db, "127.0.0.1:" + std::to_string(peer.port));
    ASSERT_EQ(b.status, 0) << b.said();
    EXPECT_EQ(b.rep.rewalk_from, 1) << b.said();
    EXPECT_EQ(b.rep.rewalk_to, 6) << b.said();
    EXPECT_EQ(digest_text(b.rep), want);
    EXPECT_EQ(meta_value(db, "wallet_rebuild_v1"), "");
    EXPECT_EQ(db_owner(db, "bravo"), bob);

    std::string straight = dir.path + "/straight/regtest.db";
    mkdir((dir.path + "/straight").c_str(), 0700);
    watch(straight, nc.bob.h160);
    ScriptedPeer peer2;
    peer2.blocks = nc.blocks;
    peer2.keep_open = true;
    peer2.start();
    SyncRun s = sync_run("regtest", straight, "127.0.0.1:" + std::to_string(peer2.port));
    ASSERT_EQ(s.status, 0) << s.said();
    std::string rows = utxo_rows(db);
    EXPECT_EQ(rows, utxo_rows(straight));
    EXPECT_TRUE(has(rows, " 1 " + bob + " 4900000000 3 5\n")) << rows;  // bob's commit change, spent by the claim
    EXPECT_TRUE(has(rows, " 1 " + bob + " 4800000000 5 -1\n")) << rows;
}

struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

bool wait_listening(uint16_t port, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Runs `vexonet-indexer serve regtest <db> <port>` (dialing nobody) as another instance of
// ours; false when it did not listen.
bool start_serve(Child &c, const std::string &prog, const std::string &db, uint16_t port) {
    c.pid = fork();
    if (c.pid == 0) {
        setpgid(0, 0);
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        dup2(nul, 2);
        execl(prog.c_str(), prog.c_str(), "serve", "regtest", db.c_str(), std::to_string(port).c_str(),
              "127.0.0.1:1", (char *)nullptr);
        _exit(127);
    }
    return wait_listening(port, 10000);
}

// Another instance of ours serving `blocks` from a folder of its own, and the db of a fresh
// instance in another folder beside it.
struct OwnServer {
    vt::TempDir dir;
    std::string srv_db = dir.path + "/srv/regtest.db", cli_db = dir.path + "/cli/regtest.db";
    std::string digest;  // the server's state digest
    std::string addr;
    Child serve;
    // False when it did not listen.
    bool start(const std::vector<cfx::Bytes> &blocks) {
        mkdir((dir.path + "/srv").c_str(), 0700);
        mkdir((dir.path + "/cli").c_str(), 0700);
        digest = build_server(srv_db, blocks);
        uint16_t port = uint16_t(vt::free_port());
        addr = "127.0.0.1:" + std::to_string(port);
        return start_serve(serve, vt::program("vexonet-indexer"), srv_db, port);
    }
};

// A fresh instance syncs from another instance of ours: that one's serve loop cannot place
// a locator that holds only the checkpoint (it stores no header for it) and answers from
// its lowest stored height, as a node answers from its genesis. Also with the first block
// already staged (it came over the mesh line).
TEST(SyncOwnNodes, SyncFromOurServeLoopGivesTheServersDigest) {
    std::string prog = vt::program("vexonet-indexer");
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "vexonet-indexer not built";
    for (bool stage_first : {false, true}) {
        SCOPED_TRACE(stage_first ? "first block staged" : "from the checkpoint");
        OwnServer own;
        FastWaits waits;
        NameChain nc = name_chain(10);
        ASSERT_TRUE(own.start(nc.blocks)) << "serve did not listen";

        const std::string &cli_db = own.cli_db;
        if (stage_first) {
            char ssp[512];
            ASSERT_TRUE(serve_store_path(cli_db.c_str(), "regtest", ssp, sizeof ssp));
            serve_store *ss = serve_store_open(ssp);
            cfx::Hash h1 = cfx::sha256d(nc.blocks[0].data(), 80);
            serve_store_stage_put(ss, h1.data(), nc.blocks[0].data() + 4, nc.blocks[0].data(), nc.blocks[0].size(),
                                  1700000000);
            serve_store_close(ss);
            // A file of an older version: it kept the network's height in the meta key.
            sqlite3 *db = idx_db_open(cli_db.c_str());
            ASSERT_EQ(meta_set(db, "peer_height", "999"), 1);
            idx_db_close(db);
        }
        SyncRun r = sync_run("regtest", cli_db, own.addr);
        own.serve.stop();
        ASSERT_EQ(r.status, 0) << r.said();
        EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
        EXPECT_EQ(r.rep.tip, 10);
        EXPECT_EQ(r.rep.staged, stage_first ? 1 : 0);
        EXPECT_EQ(r.rep.peer_height, 10);
        // The peer's height lives in its record, not in the file: the key is neither written
        // nor read, and an older file's stays as it was.
        EXPECT_EQ(meta_value(cli_db, "peer_height"), stage_first ? "999" : "");
        EXPECT_EQ(digest_text(r.rep), own.digest);
        EXPECT_EQ(db_owner(cli_db, "alpha"), vt::to_hex(nc.alice.h160, 20));
        EXPECT_EQ(db_owner(cli_db, "bravo"), vt::to_hex(nc.bob.h160, 20));
    }
}

// The only peer is another instance of ours, and our serve loop holds it. The serve loop,
// its store still without a tip, asks it from the checkpoint and stages what it may send
// (16 blocks at a time); the sync folds those and, the peer claiming more, asks it itself
// and reaches its tip instead of waiting on the stage.
TEST(SyncOwnNodes, AnInstanceHeldByTheServeLoopIsAskedByTheSync) {
    std::string prog = vt::program("vexonet-indexer");
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "vexonet-indexer not built";
    OwnServer own;
    FastWaits waits;
    ASSERT_TRUE(own.start(name_chain(40).blocks)) << "serve did not listen";
    const std::string &addr = own.addr, &cli_db = own.cli_db;
    uint64_t seq0 = idx_serve_stage_seq.load();
    {
        ServeLoop loop(cli_db, addr, nullptr);
        ASSERT_TRUE(loop.dialing());
        ASSERT_TRUE(until_ms([&] { return idx_serve_peer_live(addr.c_str(), nullptr) == 1; }, 20000));
        ASSERT_TRUE(until_ms([&] { return idx_serve_stage_seq.load() >= seq0 + 16; }, 20000))
            << "the serve loop staged " << idx_serve_stage_seq.load() - seq0 << " block(s)";
        SyncRun r = sync_run("regtest", cli_db, addr);
        EXPECT_EQ(r.status, 0) << r.said();
        EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
        EXPECT_GE(r.rep.staged, 16) << r.said();
        EXPECT_GT(r.rep.connected, r.rep.staged) << r.said();  // the rest from its own connection
        EXPECT_STREQ(r.rep.peer, addr.c_str());
        EXPECT_EQ(r.rep.tip, 40);
        EXPECT_EQ(digest_text(r.rep), own.digest);
    }
    own.serve.stop();
}

// Another instance serves one connection 16 blocks per 10 s and skips the rest of a getdata:
// the sync finds out (the pong of a ping sent once blocks stop coming) and asks for the rest
// when that budget is fresh, instead of waiting for blocks that will not come. The waits
// here are ten minutes: a sync that waited one out would be ended by the bound.
TEST(SyncOwnNodes, BlocksAnInstanceDeclinedAreAskedAgainWhenItsBudgetIsFresh) {
    std::string prog = vt::program("vexonet-indexer");
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "vexonet-indexer not built";
    OwnServer own;
    sync_parity_reset();
    ASSERT_TRUE(own.start(name_chain(24).blocks)) << "serve did not listen";
    SyncRun r = sync_bounded("regtest", own.cli_db, own.addr, 600000, 60000, 600000);
    own.serve.stop();
    EXPECT_EQ(r.status, 0) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_CAUGHT_UP) << r.said();
    EXPECT_EQ(r.rep.connected, 24) << r.said();
    EXPECT_EQ(r.rep.tip, 24);
    EXPECT_EQ(digest_text(r.rep), own.digest);
}

// Another instance that keeps only its recent blocks (the first ones are gone from its block
// window) cannot bring a fresh instance up: the run says so instead of "caught up".
TEST(SyncOwnNodes, AnInstanceWithoutTheBlocksWeNeedCannotServeThem) {
    std::string prog = vt::program("vexonet-indexer");
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "vexonet-indexer not built";
    OwnServer own;
    FastWaits waits;
    ASSERT_TRUE(own.start(regtest_chain(300, 1700000000, nullptr))) << "serve did not listen";
    SyncRun r = sync_run("regtest", own.cli_db, own.addr);
    own.serve.stop();
    EXPECT_EQ(r.status, 1) << r.said();
    EXPECT_EQ(r.rep.outcome, SYNC_PEER_CANNOT_SERVE) << r.said();
    EXPECT_EQ(r.rep.limited, 1) << r.said();
    EXPECT_EQ(r.rep.peer_height, 300);
    EXPECT_EQ(r.rep.tip, 0);
    EXPECT_EQ(r.rep.has_digest, 0);
    EXPECT_TRUE(has(r.rep.line, "cannot serve the blocks after height 0 (it announces height 300)")) << r.said();
}

// What the serve loop's connection to `addr` has shown (0 when it holds none greeted).
int64_t held_height(const std::string &addr) {
    conn_record c{};
    peer_tip t{};
    if (!idx_serve_peer_live(addr.c_str(), &c) || !peer_tip_get(c.tip_key, &t)) return 0;
    return t.shown;
}

// Another instance of ours that starts with nothing, our serve loop holding it: until it has
// blocks it is a peer with nothing to fetch yet, never one of another chain, on every run.
// Once it has blocks its headers show how far it reaches, and the sync asks it; and when it
// moves on again while we are current with it, the same: we follow it to its new tip instead
// of taking its old height for the network's.
TEST(SyncOwnNodes, AnInstanceIsFollowedFromNothingYetToEachNewTip) {
    std::string prog = vt::program("vexonet-indexer");
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "vexonet-indexer not built";
    OwnServer own;
    FastWaits waits;
    const NameChain nc = name_chain(50);
    ASSERT_TRUE(own.start({})) << "serve did not listen";
    const std::string &addr = own.addr, &cli_db = own.cli_db;
    ServeLoop loop(cli_db, addr, nullptr);
    ASSERT_TRUE(loop.dialing());
    ASSERT_TRUE(until_ms([&] { return idx_serve_peer_live(addr.c_str(), nullptr) == 1; }, 20000));

    for (int run = 0; run < 2; run++) {  // a verdict of the first would decide the second
        SCOPED_TRACE(run);
        SyncRun r = sync_run("regtest", cli_db, addr);
        EXPECT_EQ(r.status, 0) << r.said();
        EXPECT_EQ(r.rep.other_chain, 0) << r.said();
        EXPECT_NE(r.rep.outcome, SYNC_NO_PEER) << r.said();
        EXPECT_EQ(r.rep.tip, 0);
    }

    for (int height : {10, 50}) {
        SCOPED_TRACE(height);
        if (height == 50) {
            // Current with it: a run makes no network pass.
            SyncRun idle = sync_run("regtest", cli_db, addr);
            ASSERT_EQ(idle.rep.outcome, SYNC_CURRENT) << idle.said();
        }
        std::vector<cfx::Bytes> chain(nc.blocks.begin(), nc.blocks.begin() + height);
        const std::string digest = build_server(own.srv_db, chain);
        // It announces its new blocks; its headers then tell our serve loop how far it reaches.
        ASSERT_TRUE(until_ms([&] { return held_height(addr) == height; }, 60000))
            << "the serve loop knows it at " << held_height(addr);
        SyncRun r = sync_run("regtest", cli_db, addr);
        EXPECT_EQ(r.status, 0) << r.said();
        EXPECT_EQ(r.rep.other_chain, 0) << r.said();
        EXPECT_EQ(r.rep.tip, height) << r.said();
        // Caught up from its own connection, or current once the stage brought every block.
        EXPECT_TRUE(r.rep.outcome == SYNC_CAUGHT_UP || r.rep.outcome == SYNC_CURRENT) << r.said();
        if (r.rep.has_digest) {
            EXPECT_EQ(digest_text(r.rep), digest);
        }
        EXPECT_EQ(db_owner(cli_db, "bravo"), vt::to_hex(nc.bob.h160, 20));
    }
}

// ---- the command's own interface ----

// The sync command prints the report: its progress first, the line that says how the run
// ended last on standard error, the state digests on standard output once caught up, and
// exits with the run's status.
TEST(SyncCommand, PrintsTheEndLineDigestsAndStatus) {
    struct Case {
        const char *label;
        int peer_blocks;     // a scripted peer with this many blocks; 0: nobody listens (port 1)
        size_t close_after;  // blocks it sends before hanging up (0: it stays)
        bool bad_dir;        // the db in a directory that does not exist
        int status;
        const char *tail;    // how standard error ends; "@" is the peer, or the db path
        bool digests;
    } cases[] = {
        {"caught up", 3, 0, false, 0, "sync idle \xE2\x80\x94 caught up at height 3\n", true},
        {"peer lost", 6, 2, false, 1, "peer @ closed the connection at height 2 \xE2\x80\x94 sync incomplete\n", false},
        {"no peer", 0, 0, false, 1, "  127.0.0.1:1 unreachable\nno peer reachable (1 candidate)\n", false},
        {"cannot open", 0, 0, true, 1, "cannot open @: No such file or directory\n", false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.label);
        vt::TempDir dir;
        FastWaits waits;
        ScriptedPeer peer;
        std::string addr = "127.0.0.1:1";
        if (tc.peer_blocks) {
            peer.blocks = regtest_chain(tc.peer_blocks, 1700000000, nullptr);
            peer.serve_then_close = tc.close_after;
            peer.keep_open = tc.close_after == 0;
            peer.start();
            addr = "127.0.0.1:" + std::to_string(peer.port);
        }
        const std::string db = dir.path + (tc.bad_dir ? "/no/such/dir/r.db" : "/r.db");
        std::string tail = tc.tail;
        size_t at = tail.find('@');
        if (at != std::string::npos) tail.replace(at, 1, tc.bad_dir ? db : addr);
        SyncOut r = run_cmd({"regtest", db, addr});
        EXPECT_EQ(r.status, tc.status) << r.err;
        ASSERT_GE(r.err.size(), tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
        if (tc.digests) {
            EXPECT_EQ(digest_lines(r.out).size(), 13u + 64 + 1 + 13 + 64 + 1) << r.out;
            EXPECT_EQ(r.out, digest_lines(r.out));
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
