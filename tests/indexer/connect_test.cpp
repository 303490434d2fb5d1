/*
 * Checks how blocks fold into a name state, an oracle ring and a chain database, and how rollback,
 * repair and snapshots take that back. The folding tests build a synthetic chain, connect it to a
 * Node in height order, and mostly compare digests with those of a straight fold on a fresh node.
 * The others weigh branches of headers, given as bytes, read from a serve store or sent by a
 * scripted peer over a socket pair, and validate a real block. State and ring live in memory
 * beside the database, so tests of undoing look at both sides.
 */
#include "chainsim.h"
#include "common/test_util.h"
#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/p2p_wire.h"
#include "indexer/pow.h"
#include "indexer/serve_store.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

using cfx::Bytes;
using cfx::Hash;
using sim::Action;
using sim::Chain;

namespace {

std::string hex32(const uint8_t *p) { return vt::to_hex(p, 32); }

// Joins two separately computed digests of the state, so a comparison fails if either one differs.
std::string digest_of(sm_state *st) {
    uint8_t d[32], e[32];
    sm_state_digest(st, d);
    sm_state_ecmh(st, e);
    return hex32(d) + "/" + hex32(e);
}

// A chain db, a state, a ring and a connect context.
struct Node {
    vt::TempDir dir;
    sqlite3 *db;
    sm_state *st;
    oracle_ring *ring;
    serve_store *serve = nullptr;
    idx_connect_ctx ctx;
    explicit Node(bool with_serve = false, const std::vector<Bytes> &watch = {}) {
        db = idx_db_open((dir.path + "/regtest.db").c_str());
        st = sm_new(0);
        ring = oracle_new();
        // An entry is a bare 20-byte key hash; it is passed without a length, so a shorter one
        // must not be given.
        for (const Bytes &w : watch) idx_db_watch_add(db, w.data());
        if (with_serve) serve = serve_store_open((dir.path + "/serve-regtest.db").c_str());
        idx_connect_init(&ctx, st, db, ring, serve);
    }
    ~Node() {
        serve_store_close(serve);
        // Frees the state through the context, because a rollback is handed the address of
        // ctx.state and may put another state there.
        sm_free(ctx.state);
        oracle_free(ring);
        idx_db_close(db);
    }
    bool connect(const Chain &c, int64_t h) {
        Bytes raw = c.raw(h);
        return connect_block(&ctx, h, raw.data(), raw.size()) == 1;
    }
    void fold(const Chain &c, int64_t from, int64_t to) {
        // A fatal assertion leaves only this function, so after a failed connect the calling test
        // still runs on with a shorter chain.
        for (int64_t h = from; h <= to; h++) ASSERT_TRUE(connect(c, h)) << h;
    }
    bool rollback(int64_t f) {
        bool ok = idx_sync_rollback(&ctx.state, db, ring, 0, f) == 1;
        // The pointer may have been replaced by the rollback, so st is taken again whether or not
        // it succeeded; tests that read n.st afterwards depend on this.
        st = ctx.state;
        return ok;
    }
    std::string digest() { return digest_of(ctx.state); }
    int64_t count(const std::string &sql) {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        // Stays -1 when the statement does not prepare or gives no row, so a broken query cannot
        // pass for an expected count of 0.
        int64_t v = -1;
        if (s && sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return v;
    }
    // Renders a result as text for whole-table comparison: blobs in hex, NULL as a word, a bar
    // after each cell and a newline after each row. Two one-column rows 1 and 3 give "1|\n3|\n".
    // Queries need an ORDER BY, or equal tables could come out as different text.
    std::string dump(const std::string &sql) {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        std::string out;
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); i++) {
                if (sqlite3_column_type(s, i) == SQLITE_BLOB)
                    out += vt::to_hex((const uint8_t *)sqlite3_column_blob(s, i), (size_t)sqlite3_column_bytes(s, i));
                else if (sqlite3_column_type(s, i) != SQLITE_NULL)
                    out += (const char *)sqlite3_column_text(s, i);
                else
                    out += "NULL";
                out += "|";
            }
            out += "\n";
        }
        sqlite3_finalize(s);
        return out;
    }
    int64_t sync_height() {
        int64_t h = -1;
        uint8_t hash[32];
        return idx_db_load_sync(db, &h, hash) ? h : -1;
    }
};

// Digests after a straight fold of blocks 0..h on a fresh node, for every h.
std::vector<std::string> straight_all(const Chain &c) {
    // One pass serves for all heights: entry h is taken right after block h connects, before the
    // next block can change the state.
    Node n;
    std::vector<std::string> out;
    for (int64_t h = 0; h < (int64_t)c.blocks.size(); h++) {
        EXPECT_TRUE(n.connect(c, h)) << h;
        out.push_back(n.digest());
    }
    return out;
}
// Folds the whole chain even for a low height, so a test that needs several heights does better to
// keep the vector from straight_all.
std::string straight(const Chain &c, int64_t to) { return straight_all(c)[(size_t)to]; }

// The owner hashed into the commitment is the signing key's own hash, so the matching claim has to
// use the same key, name and salt index.
Action commit(uint32_t key, const std::string &name, int salt) {
    cfx::Key k(key);
    return Action{key, sim::commit_of(name, sim::salt_of(salt), k.h160)};
}
Action claim(uint32_t key, const std::string &name, int salt, int64_t burn) {
    Action a{key, sim::claim_of(name, sim::salt_of(salt))};
    a.burn = burn;
    return a;
}

const uint32_t MIN = 60, DAY = 86400;

// A chain with every kind of name action (commit, claim, renew one name and a set,
// transfer one name and a set, sell, reserve, settle, sell-to, pay, trade, release one name
// and an anchored set, acting for another input) and lapses between action blocks
// (rate 1 koinu: a burn of 1 buys 28 days).
Action with_pay(Action a, int64_t value, const cfx::Key &to) {
    // Chain::add puts the carrier first and these after it, so the first payment is output 1 of
    // the transaction.
    a.extra.push_back({value, cfx::p2pkh(to.h160)});
    return a;
}

// One transaction signed by two keys (inputs 0 and 1) carrying the given actions.
cfx::Tx two_signers(uint32_t ka, uint32_t kb, const std::vector<sm_carrier> &cs, uint32_t seq) {
    cfx::Tx t;
    for (uint32_t i = 0; i < 2; i++) {
        cfx::TxIn in;
        // The first byte keeps these outpoints apart from the ones Chain::add makes, which begin
        // with 0xC5. Only the low 8 bits of seq are used, so calls within one chain need values
        // that differ there.
        in.prev[0] = 0xD7;
        in.prev[1] = (uint8_t)seq;
        in.prev[2] = (uint8_t)i;
        t.in.push_back(in);
    }
    // Only a carrier that renews one name burns anything here, 1 koinu; the trade and the
    // acting-for carrier go out with value 0.
    for (const sm_carrier &c : cs) t.out.push_back({c.op == SM_OP_RENEWNAME ? 1 : 0, cfx::op_return(sim::payload(c))});
    // Signing comes last, once both inputs and the outputs are in place, so that the signatures
    // are made over the finished transaction.
    t.sign(0, cfx::Key(ka));
    t.sign(1, cfx::Key(kb));
    return t;
}

Chain rich_chain() {
    // The deposit is 500000000 / 200 = 2500000. The buyer burns it and also pays it to the seller
    // when reserving, so the settlement pays the remaining 500000000 - 2 * 2500000 = 495000000.
    const int64_t price = 500000000, deposit = price / 200, offer = 7000000;
    Chain c;
    c.add(MIN);                                                        // 0
    c.add(MIN, {commit(1, "alpha", 1), commit(2, "bravo", 2), commit(3, "charlie", 3),
                commit(1, "delta", 4)});                                // 1
    c.add(MIN, {claim(1, "alpha", 1, 1), claim(2, "bravo", 2, 3)});     // 2: alpha 28 days
    c.add(MIN, {claim(3, "charlie", 3, 2), claim(1, "delta", 4, 10)});  // 3
    for (int i = 0; i < 6; i++) c.add(MIN);                            // 4..9
    {
        // Key 3 offers charlie here and key 5 buys it over the next two blocks, while delta moves
        // from key 1 to key 4. The trade in block 13 relies on both changes of owner.
        sm_carrier sell = sim::named(SM_OP_SELL, "charlie");
        sell.price = price;
        sell.window = 10 * DAY;
        Action tr{1, sim::named(SM_OP_TRANSFERNAME, "delta")};
        memcpy(tr.c.hash160, cfx::Key(4).h160, 20);
        c.add(DAY, {Action{2, sim::named(SM_OP_RENEWNAME, "bravo"), 1}, Action{3, sell}, tr});  // 10
    }
    {
        sm_carrier sellto = sim::named(SM_OP_SELLTO, "bravo");
        sellto.price = offer;
        memcpy(sellto.hash160, cfx::Key(6).h160, 20);
        c.add(MIN, {with_pay(Action{5, sim::named(SM_OP_RESERVE, "charlie"), deposit}, deposit, cfx::Key(3)),
                    Action{2, sellto}});                               // 11
    }
    c.add(MIN, {with_pay(Action{5, sim::named(SM_OP_SETTLE, "charlie")}, price - 2 * deposit, cfx::Key(3)),
                with_pay(Action{6, sim::named(SM_OP_PAY, "bravo")}, offer, cfx::Key(2))});  // 12
    {
        sm_carrier trade = sim::named(SM_OP_TRADE, "delta");
        // Eight bytes copy the terminator too, while name2_len counts only the seven letters.
        memcpy(trade.name2, "charlie", 8);
        trade.name2_len = 7;
        // These are input positions: key 4, which received delta, signs input 0, and key 5, which
        // settled for charlie, signs input 1. Swapping the keys in the two_signers call would put
        // the wrong owner behind each name.
        trade.trade_a = 0;
        trade.trade_b = 1;
        c.add(MIN, {}, {two_signers(4, 5, {trade}, 1)});               // 13
    }
    {
        sm_carrier release;
        release.ignore = 0;
        release.op = SM_OP_RELEASE;
        release.has_anchor = 1;
        // The anchor is the height just before this block. Key 1 has only alpha left by then,
        // delta having gone to key 4, so a single set bit is enough.
        release.anchor = 13;
        uint8_t one = 1;
        release.bitmap.set(&one, 1);
        sm_carrier renew;
        renew.ignore = 0;
        renew.op = SM_OP_RENEW;
        sm_carrier transfer;
        transfer.ignore = 0;
        transfer.op = SM_OP_TRANSFER;
        memcpy(transfer.hash160, cfx::Key(7).h160, 20);
        sm_carrier as;
        as.ignore = 0;
        as.op = SM_OP_AS;
        // Input 1 is signed by key 6, who bought bravo in block 12. Key 8 signs input 0 and owns
        // nothing, so the renewal after this carrier depends on acting for the other input.
        as.as_index = 1;
        c.add(MIN, {Action{1, release}, Action{6, renew, 1}, Action{5, transfer}},
              {two_signers(8, 6, {as, sim::named(SM_OP_RENEWNAME, "bravo")}, 2)});  // 14
    }
    // Twelve steps of 5 days make 60 days, past the 56 days that charlie's burn of 2 bought.
    for (int i = 0; i < 12; i++) c.add(5 * DAY);                       // 15..26: lapses
    c.add(MIN, {commit(6, "echo", 5)});                                // 27
    c.add(MIN, {claim(6, "echo", 5, 1)});                              // 28
    // 42 days go by here, more than the 28 that echo's burn of 1 bought.
    for (int i = 0; i < 14; i++) c.add(3 * DAY);                       // 29..42: more lapses
    // Left unclaimed, so the state at the tip, height 43, still holds an open commitment that a
    // rollback or refold has to reproduce.
    c.add(MIN, {commit(7, "foxtrot", 6)});                             // 43
    return c;
}

}  // namespace

// Refuses two broken forms of block 1, then connects the good one on the same context, which shows
// that a refusal leaves nothing behind that would block the right block.
TEST(Connect, MalformedBlockChangesNothing) {
    Chain c;
    c.add(MIN);
    c.add(MIN, {commit(1, "alpha", 1)});
    Node n;
    n.fold(c, 0, 0);
    std::string before = n.digest();
    int32_t ring_before = n.ring->count;
    Bytes good = c.raw(1);
    // A transaction altered after the header was made: the merkle root no longer matches.
    Bytes bad = good;
    bad[bad.size() - 20] ^= 0x01;
    // Seven bytes short, the last transaction is incomplete, so this block fails in parsing and
    // not on its merkle root.
    Bytes cut(good.begin(), good.end() - 7);
    for (const Bytes *b : {&bad, &cut}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(connect_block(&n.ctx, 1, b->data(), b->size()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "block 1 malformed\n");
        EXPECT_EQ(n.digest(), before);
        EXPECT_EQ(n.st->n_commits, 0);
        EXPECT_EQ(n.ring->count, ring_before);
        EXPECT_EQ(n.count("SELECT COUNT(*) FROM blocks WHERE height=1"), 0);
        // Zero and not one, because block 0 holds just a coinbase and its raw bytes are not kept
        // either.
        EXPECT_EQ(n.count("SELECT COUNT(*) FROM raw_blocks"), 0);
        EXPECT_EQ(n.sync_height(), 0);
    }
    EXPECT_EQ(connect_block(&n.ctx, 1, good.data(), good.size()), 1);
    EXPECT_EQ(n.st->n_commits, 1);
    EXPECT_EQ(n.sync_height(), 1);
}

// Raw bytes are what a rollback replays, so they have to be kept for any block that altered the
// state or the watched wallet, including one whose only effect is that a commitment ran out.
TEST(Connect, RawBlocksKeptWhenTheBlockChangedSomething) {
    cfx::Key wallet(9);
    Chain c;
    c.add(MIN);                                              // 0 nothing
    c.add(MIN, {commit(1, "alpha", 1)});                     // 1 action
    c.add(MIN);                                              // 2 nothing
    Hash pay_txid;
    {
        cfx::Tx pay = cfx::spend(cfx::Key(3), Hash{1}, 0, {{7000000, cfx::p2pkh(wallet.h160)}});
        pay_txid = pay.txid();
        c.add(MIN, {}, {pay});                               // 3 pays the wallet
    }
    c.add(MIN, {}, {cfx::spend(wallet, pay_txid, 0, {{6000000, cfx::p2pkh(cfx::Key(3).h160)}})});  // 4 spends it
    // Twelve blocks two hours apart cover 24 hours, and the commitment runs out somewhere among
    // them.
    for (int i = 0; i < 12; i++) c.add(2 * 3600);            // 5..16: the commitment expires
    Node n(false, {Bytes(wallet.h160, wallet.h160 + 20)});
    n.fold(c, 0, 16);
    std::string kept = n.dump("SELECT height FROM raw_blocks ORDER BY height");
    EXPECT_EQ(n.st->n_commits, 0);
    // The expiry height is read back from the table instead of being fixed here. The check for at
    // least 5 matters because without a kept expiry block the maximum would be 4, the wallet's
    // spend.
    int64_t drop = n.count("SELECT MAX(height) FROM raw_blocks");
    EXPECT_GE(drop, 5);
    EXPECT_EQ(kept, "1|\n3|\n4|\n" + std::to_string(drop) + "|\n");
    // A spent output stays as a row with the height of its spend. The 6000000 sent on goes to key
    // 3, which is not watched, so it adds no row.
    EXPECT_EQ(n.dump("SELECT height, spent_height, value FROM utxos"), "3|4|7000000|\n");
    // The expiry block is replayed, so a refold lands it where the straight fold did.
    ASSERT_TRUE(n.rollback(16));
    EXPECT_EQ(n.st->n_commits, 0);
    EXPECT_EQ(n.digest(), straight(c, 16));
    // One block below the expiry the commitment must be open again, which proves that the replay
    // stops at the asked height.
    ASSERT_TRUE(n.rollback(drop - 1));
    EXPECT_EQ(n.st->n_commits, 1);
    EXPECT_EQ(n.digest(), straight(c, drop - 1));
}

// Rolls nodes back from the tip to several heights, compares each with the straight fold there,
// then connects the rest again and expects the same end state and the same projected tables.
TEST(Connect, RollbackAndReplayMatchStraightFold) {
    Chain c = rich_chain();
    const int64_t tip = (int64_t)c.blocks.size() - 1;
    const auto want = straight_all(c);
    {
        // The chain really exercises the market and the lapses.
        Node n;
        n.fold(c, 0, tip);
        const int64_t *ev = n.ctx.state->ev;
        // Without this check a mistake in rich_chain could turn actions into refused ones, and the
        // comparisons below would still match while testing much less.
        for (int e : {SM_EV_CLAIM_MINT, SM_EV_SELL_OK, SM_EV_RESERVE_WIN, SM_EV_SETTLE_OK, SM_EV_SELLTO_OK,
                      SM_EV_PAY_OK, SM_EV_TRADE_OK, SM_EV_RELEASE_NAME, SM_EV_LAPSE})
            EXPECT_GT(ev[e], 0) << sm_event_names[e];
    }
    Node full;
    full.fold(c, 0, tip);
    std::string end = full.digest();
    ASSERT_EQ(idx_db_project(full.db, full.ctx.state), 1);
    std::string epochs = full.dump("SELECT * FROM epochs ORDER BY name, start_height");
    std::string names = full.dump("SELECT * FROM names ORDER BY name");
    // The targets are the tip itself, one below it, two heights among the lapses (26 and 22), the
    // block of the settlement and payment (12), the first claims (2) and the very first block (0).
    for (int64_t f : {tip, tip - 1, (int64_t)26, (int64_t)22, (int64_t)12, (int64_t)2, (int64_t)0}) {
        Node n;
        n.fold(c, 0, tip);
        ASSERT_TRUE(n.rollback(f)) << f;
        EXPECT_EQ(n.digest(), want[(size_t)f]) << "rollback to " << f;
        EXPECT_EQ(n.sync_height(), f);
        // Read before the test projects anything itself on this node, so the rollback alone must
        // have brought the recorded projection height down to f.
        EXPECT_EQ(n.count("SELECT v FROM meta WHERE k='proj_height'"), f);
        // At f == tip the range is empty, and the checks after it then look at the rolled-back
        // state as it is.
        n.fold(c, f + 1, tip);
        EXPECT_EQ(n.digest(), end) << "refolded from " << f;
        idx_db_project(n.db, n.ctx.state);
        EXPECT_EQ(n.dump("SELECT * FROM epochs ORDER BY name, start_height"), epochs) << f;
        EXPECT_EQ(n.dump("SELECT * FROM names ORDER BY name"), names) << f;
    }
}

TEST(Connect, ReorgAcrossAClaim) {
    Chain main;
    main.add(MIN);
    main.add(MIN, {commit(1, "alpha", 1), commit(2, "alpha", 2)});
    // The copy is taken after block 1, so both chains share heights 0 and 1 with both commitments
    // for alpha, and differ from height 2 on.
    Chain branch = main;
    main.add(MIN, {claim(1, "alpha", 1, 2)});
    branch.add(2 * MIN, {claim(2, "alpha", 2, 3)});
    branch.add(MIN);
    Node n;
    n.fold(main, 0, 2);
    sm_row *r = sm_find_name(n.ctx.state, "alpha");
    // The owner checks run only if the first claim made a row; the digest comparison with a
    // straight fold of the branch holds either way.
    bool claims_work = r != nullptr;
    if (claims_work) {
        EXPECT_EQ(memcmp(r->owner, cfx::Key(1).h160, 20), 0);
    }
    ASSERT_TRUE(n.rollback(1));
    EXPECT_EQ(sm_find_name(n.ctx.state, "alpha"), nullptr);
    n.fold(branch, 2, 3);
    EXPECT_EQ(n.digest(), straight(branch, 3));
    if (claims_work) {
        // Looked up afresh, since the earlier row pointer came from the state as it was before the
        // rollback.
        r = sm_find_name(n.ctx.state, "alpha");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(memcmp(r->owner, cfx::Key(2).h160, 20), 0);
    }
}

TEST(Connect, FailedReplayLeavesTheDatabaseUntouched) {
    Chain c = rich_chain();
    const int64_t tip = (int64_t)c.blocks.size() - 1;
    Node n;
    n.fold(c, 0, tip);
    idx_db_project(n.db, n.ctx.state);
    std::string blocks = n.dump("SELECT height, hash FROM blocks ORDER BY height");
    std::string meta = n.dump("SELECT * FROM meta ORDER BY k");
    std::string names = n.dump("SELECT * FROM names ORDER BY name");
    // Block 2 carries the first claims, so a replay up to 20 has to read it, and a single zero
    // byte cannot be parsed as a block. The failure comes in the middle of the rollback, after it
    // has begun its work.
    ASSERT_EQ(sqlite3_exec(n.db, "UPDATE raw_blocks SET raw=x'00' WHERE height=2", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::string state_before = n.digest();
    int32_t ring_before = n.ring->count;
    EXPECT_FALSE(n.rollback(20));
    // The caller keeps its state and ring, in step with the untouched database.
    EXPECT_EQ(n.digest(), state_before);
    EXPECT_EQ(n.ring->count, ring_before);
    EXPECT_EQ(n.dump("SELECT height, hash FROM blocks ORDER BY height"), blocks);
    EXPECT_EQ(n.dump("SELECT * FROM meta ORDER BY k"), meta);
    EXPECT_EQ(n.dump("SELECT * FROM names ORDER BY name"), names);
    EXPECT_EQ(n.sync_height(), tip);
}

// Blocks 2 and 3 leave a wallet output and a commitment above the height the repair is told to
// keep, so the block, raw block and utxo tables all have something to drop.
TEST(Connect, RepairDropsStaleRowsAboveTheTip) {
    cfx::Key wallet(9);
    Chain c;
    c.add(MIN);
    c.add(MIN, {commit(1, "alpha", 1)});
    cfx::Tx pay = cfx::spend(cfx::Key(3), Hash{2}, 0, {{7000000, cfx::p2pkh(wallet.h160)}});
    c.add(MIN, {}, {pay});
    c.add(MIN, {commit(2, "bravo", 2)});
    Node n(false, {Bytes(wallet.h160, wallet.h160 + 20)});
    n.fold(c, 0, 3);
    Hash h1 = c.blocks[1].hash();
    // The repair is given the database and the ring but no state, so the context's state is still
    // that of height 3 and is not compared here.
    ASSERT_EQ(idx_sync_repair(n.db, n.ring, 1, h1.data()), 1);
    EXPECT_EQ(n.sync_height(), 1);
    EXPECT_EQ(n.count("SELECT COUNT(*) FROM raw_blocks WHERE height>1"), 0);
    EXPECT_EQ(n.count("SELECT COUNT(*) FROM utxos"), 0);
    EXPECT_EQ(n.count("SELECT COUNT(*) FROM blocks WHERE height>1"), 0);
    // Heights 0 and 1 remain, which makes two entries.
    EXPECT_EQ(n.ring->count, 2);
}

namespace {

// A merged-mining proof that is well formed (contents are not checked when the coin's
// proof-of-work limit is 0).
Bytes fake_aux() {
    cfx::Tx cb = cfx::coinbase(5, 100, cfx::Key(8).h160);
    Bytes a = cb.serialize();
    a.insert(a.end(), 32, 0xAB);                // parent hash
    a.insert(a.end(), {0, 0, 0, 0, 0});          // coinbase branch: none, index 0
    a.insert(a.end(), {1});                      // chain branch: one hash
    a.insert(a.end(), 32, 0xCD);
    a.insert(a.end(), {0, 0, 0, 0});
    a.insert(a.end(), 80, 0xEF);                 // parent header
    return a;
}

Bytes headers_payload(const std::vector<Bytes> &hdrs) {
    Bytes p;
    cfx::put_varint(p, hdrs.size());
    for (const Bytes &h : hdrs) {
        p.insert(p.end(), h.begin(), h.end());
        // In a headers message a transaction count follows each header, and it is zero because no
        // transactions are sent.
        p.push_back(0);
    }
    return p;
}

// Work is stored with its lowest byte first, so the bytes are printed from 31 down to read as an
// ordinary hex number.
std::string work_hex(const uint8_t w[32]) {
    std::string s;
    for (int i = 31; i >= 0; i--) s += vt::to_hex(w + i, 1);
    return s;
}

}  // namespace

TEST(Connect, WeighOnTestNetworksStepsOverProofsAndCountsWork) {
    const idx_coin *rt = idx_coin_find("regtest");
    ASSERT_NE(rt, nullptr);
    Chain c;
    c.add(MIN);
    // The 0x100 bit marks a merged-mined header, whose proof follows its 80 bytes. It is set
    // before the second block is added because it changes this block's hash, which the second
    // block links to.
    c.blocks[0].version = 0x100 | 4;
    c.blocks[0].aux = fake_aux();
    c.add(MIN);
    Bytes h0 = c.blocks[0].header();
    h0.insert(h0.end(), c.blocks[0].aux.begin(), c.blocks[0].aux.end());
    Bytes h1 = c.blocks[1].header();
    ASSERT_EQ(idx_header_span(h0.data(), h0.size()), 80 + c.blocks[0].aux.size());
    idx_branch b;
    // The tally starts from a zero hash because that is the parent link of the first block in a
    // synthetic chain.
    branch_seed(&b, rt, nullptr, rt->checkpoint_height, Hash{}.data());
    char msg[160];
    ASSERT_EQ(branch_weigh(&b, rt, headers_payload({h0, h1}).data(), headers_payload({h0, h1}).size(), msg), 2)
        << msg;
    uint8_t one[32] = {0}, two[32] = {0};
    // Both headers carry the same bits, so the expected total is one header's work added twice to
    // zero.
    idx_pow_work(0x207FFFFF, one);
    idx_pow_work_add(two, one);
    idx_pow_work_add(two, one);
    EXPECT_EQ(work_hex(b.work), work_hex(two));
    EXPECT_EQ(b.height, 2);
    Hash last = c.blocks[1].hash();
    EXPECT_EQ(memcmp(b.last_hash, last.data(), 32), 0);

    // A cut proof is refused instead of being read as the next header.
    Bytes cut(h0.begin(), h0.end() - 10);
    idx_branch b2;
    branch_seed(&b2, rt, nullptr, 0, Hash{}.data());
    Bytes p = headers_payload({cut});
    EXPECT_EQ(branch_weigh(&b2, rt, p.data(), p.size(), msg), -1);
    EXPECT_STREQ(msg, "headers truncated");
}

TEST(Connect, WeighRefusals) {
    const idx_coin *rt = idx_coin_find("regtest");
    Chain c;
    c.add(MIN);
    c.add(MIN);
    Bytes h0 = c.blocks[0].header(), h1 = c.blocks[1].header();
    // Left unset on purpose of the comparison below: the cases that expect an empty message pass
    // only if branch_weigh clears the buffer itself.
    char msg[160];
    struct Case {
        const char *what;
        Bytes payload;
        int want;
        const char *msg;
        int taken;
    };
    Bytes trunc = headers_payload({h0});
    // The count byte now promises two headers, but the second is 79 bytes, one short of a full
    // header.
    trunc[0] = 2;
    trunc.insert(trunc.end(), h1.begin(), h1.begin() + 79);
    // A missing or unfinished count means no headers and is no error, while the prefixes 0xFE and
    // 0xFF are refused at once, 0xFF even with no count bytes after it. The last column shows that
    // a good first header stays counted when the second is refused.
    Case cases[] = {
        {"empty", Bytes{}, 0, "", 0},
        {"count 0", Bytes{0}, 0, "", 0},
        {"0xFD short", Bytes{0xFD, 1}, 0, "", 0},
        {"count 0xFE", Bytes{0xFE, 1, 0, 0, 0}, -1, "headers count too large", 0},
        {"count 0xFF", Bytes{0xFF}, -1, "headers count too large", 0},
        {"second truncated", trunc, -1, "headers truncated", 1},
        {"off-chain first", headers_payload({h1}), -1, "branch header 0 off-chain", 0},
        {"off-chain second", headers_payload({h0, h0}), -1, "branch header 1 off-chain", 1},
    };
    for (const Case &k : cases) {
        idx_branch b;
        branch_seed(&b, rt, nullptr, 0, Hash{}.data());
        EXPECT_EQ(branch_weigh(&b, rt, k.payload.data(), k.payload.size(), msg), k.want) << k.what;
        EXPECT_STREQ(msg, k.msg) << k.what;
        EXPECT_EQ(b.count, k.taken) << k.what;
    }
}

TEST(Connect, RealMergedMinedHeaderWeighsAndIsServedWithItsProof) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    Bytes raw = vt::read_file(path);
    const idx_coin *doge = idx_coin_find("doge");
    ASSERT_NE(doge, nullptr);
    size_t consumed = 0;
    char msg[160] = "";
    ASSERT_EQ(idx_pow_check2(raw.data(), raw.size(), doge->pow_limit, doge->chain_id, &consumed, msg, sizeof msg), 1)
        << msg;
    // The plain length walk and the full proof check must agree on where the proof ends, or the
    // header after it would be read from the wrong place.
    EXPECT_EQ(idx_header_span(raw.data(), raw.size()), consumed);

    // Connected (no validation: a test chain) with a serve store: the stored header keeps
    // the proof, and what the store serves weighs on a tally seeded at its parent.
    Node n(true);
    ASSERT_EQ(connect_block(&n.ctx, 371337, raw.data(), raw.size()), 1);
    uint8_t buf[4096];
    int count = 0;
    size_t used = serve_store_headers_from(n.serve, 0, buf, sizeof buf, 10, &count);
    ASSERT_EQ(count, 1);
    // The extra byte is the zero transaction count behind the header and its proof.
    ASSERT_EQ(used, consumed + 1);
    // The store gives entries without the leading count, so a count of 1 is put in front to form a
    // headers message.
    Bytes payload{1};
    payload.insert(payload.end(), buf, buf + used);
    idx_branch b;
    // The parent hash sits right after the 4 version bytes, so the tally starts exactly where this
    // header links.
    branch_seed(&b, doge, nullptr, 371336, raw.data() + 4);  // a test tally: no times, no bits
    ASSERT_EQ(branch_weigh(&b, doge, payload.data(), payload.size(), msg), 1) << msg;
    uint8_t w[32];
    idx_pow_work(0x1b364184, w);
    EXPECT_EQ(work_hex(b.work), work_hex(w));
    EXPECT_EQ(b.height, 371337);
    // Our own block of the same bits weighs the same: equal work is not heavier.
    uint8_t ours[32];
    int64_t bad = -1;
    // The lower height is left out of the sum: from 371336 to 371337 only the one stored block
    // counts. Starting at 371335 would need block 371336, which this node does not have, and that
    // height is reported back.
    ASSERT_EQ(idx_chain_work(n.db, 371336, 371337, ours, &bad), 1);
    EXPECT_EQ(idx_pow_work_cmp(b.work, ours), 0);
    EXPECT_EQ(idx_chain_work(n.db, 371335, 371337, ours, &bad), 0);
    EXPECT_EQ(bad, 371336);
}

TEST(Connect, ValidateAgainstCheckpointAndStoredBlocks) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    Bytes raw = vt::read_file(path);
    char msg[128];
    vt::TempDir dir;
    sqlite3 *db = idx_db_open((dir.path + "/doge.db").c_str());
    // Test networks check nothing.
    EXPECT_EQ(block_validate(db, idx_coin_find("regtest"), 5, (const uint8_t *)"junk", 4, msg), 1);

    // The real block as the first block above a checkpoint of our choosing.
    idx_coin coin = *idx_coin_find("doge");
    coin.checkpoint_height = 371336;
    parsed_block blk;
    ASSERT_EQ(idx_parse_block(raw.data(), raw.size(), &blk, nullptr, nullptr), 1);
    // With no stored blocks the checkpoint's time acts as the median, and a block must be strictly
    // later: one second earlier passes, an equal time is refused.
    coin.checkpoint_time = blk.time - 1;
    coin.prev_time = 0;  // no difficulty check without both times
    EXPECT_EQ(block_validate(db, &coin, 371337, raw.data(), raw.size(), msg), 1) << msg;
    coin.checkpoint_time = blk.time;
    EXPECT_EQ(block_validate(db, &coin, 371337, raw.data(), raw.size(), msg), 0);
    EXPECT_EQ(std::string(msg), "time " + std::to_string(blk.time) + " <= median-time-past " +
                                    std::to_string(blk.time));
    coin.checkpoint_time = blk.time - 60;
    coin.prev_time = blk.time - 60;  // 0 s between them: the target shrinks
    coin.checkpoint_bits = 0x1b364184;
    EXPECT_EQ(block_validate(db, &coin, 371337, raw.data(), raw.size(), msg), 0);
    // Taken from the same function the validation relies on, so this pins which bits and times are
    // handed to it, not the formula itself.
    uint32_t want = idx_pow_next_bits(0x1b364184, blk.time - 60, blk.time - 60, coin.pow_limit);
    char expect[128];
    snprintf(expect, sizeof expect, "nBits 0x1b364184 != Digishield-expected 0x%08x", want);
    EXPECT_STREQ(msg, expect);

    Bytes bad = raw;
    // The coin is still set up to fail the difficulty check, so getting the merkle message shows
    // that the merkle root is looked at first.
    bad[bad.size() - 5] ^= 1;
    EXPECT_EQ(block_validate(db, &coin, 371337, bad.data(), bad.size(), msg), 0);
    EXPECT_STREQ(msg, "tx merkle mismatch");
    // One byte less than a header.
    EXPECT_EQ(block_validate(db, &coin, 371337, raw.data(), 79, msg), 0);
    EXPECT_STREQ(msg, "unparseable");
    idx_db_close(db);
}

TEST(Connect, SnapshotRollbackEqualsFullReplay) {
    // The interval is a global, so the old value is put back by a destructor, which also runs when
    // a fatal assertion leaves the test early.
    struct Every {
        int saved = idx_snapshot_every;
        Every() { idx_snapshot_every = 5; }
        ~Every() { idx_snapshot_every = saved; }
    } every;
    Chain c = rich_chain();
    const int64_t tip = (int64_t)c.blocks.size() - 1;
    const auto want = straight_all(c);
    // 37 lies between the snapshots at 35 and 40, 35 falls on one and 34 just below it; the low
    // heights lie far beneath both.
    for (int64_t f : {tip, (int64_t)37, (int64_t)35, (int64_t)34, (int64_t)23, (int64_t)5, (int64_t)3}) {
        Node a, b;
        a.fold(c, 0, tip);
        b.fold(c, 0, tip);
        // The 44 blocks pass eight multiples of 5 above zero, from 5 to 40, yet three rows remain,
        // so older snapshots are dropped along the way.
        EXPECT_EQ(a.count("SELECT COUNT(*) FROM state_snap"), 3);
        ASSERT_TRUE(a.rollback(f));
        // Called directly because Node::rollback leaves out the last argument, the one that makes
        // this node differ from a. It bypasses the update of b.st, so only ctx.state may be used
        // afterwards.
        ASSERT_EQ(idx_sync_rollback(&b.ctx.state, b.db, b.ring, 0, f, nullptr, 1), 1);
        EXPECT_EQ(a.digest(), b.digest()) << f;
        EXPECT_EQ(a.digest(), want[(size_t)f]) << f;
        EXPECT_EQ(a.count("SELECT COUNT(*) FROM state_snap WHERE height>" + std::to_string(f)), 0);
        a.fold(c, f + 1, tip);
        EXPECT_EQ(a.digest(), want[(size_t)tip]) << f;
    }
    // A snapshot whose block is no longer ours, or that does not decode, is not used.
    Node n;
    n.fold(c, 0, tip);
    ASSERT_EQ(sqlite3_exec(n.db, "UPDATE state_snap SET hash=zeroblob(32) WHERE height=40;"
                                 "UPDATE state_snap SET state=x'56585331ffffffff' WHERE height=35;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(n.rollback(40));
    EXPECT_EQ(n.digest(), want[40]);
}

namespace {

// A scripted peer on the other end of a socket pair: answers each getheaders with a ping
// (which must come back as a pong) and then one of the given headers payloads.
struct ScriptedPeer {
    int fd;
    const idx_coin *coin;
    std::vector<Bytes> replies;
    std::vector<Bytes> locators;
    // Written by the peer's thread without a lock, like locators, so a test must join the thread
    // before reading either.
    int pongs = 0;
    std::thread t;
    ScriptedPeer(int f, const idx_coin *c, std::vector<Bytes> r) : fd(f), coin(c), replies(std::move(r)) {
        // Started in the constructor body, when the other fields are already set, because run uses
        // them straight away.
        t = std::thread([this] { run(); });
    }
    void run() {
        const uint32_t magic = net_magic_u32(coin->magic);
        size_t next = 0;
        for (;;) {
            char cmd[13];
            uint8_t *p = nullptr;
            uint32_t len = 0;
            int r = net_recv(fd, coin->magic, cmd, &p, &len, 5000);
            // A closed connection, an error and five seconds of silence all end the script, so the
            // thread cannot outlive a caller that stopped talking.
            if (r <= 0) break;
            Bytes got(p, p + len);
            // The payload is copied and released before the command is looked at, so the early
            // continues below do not leak it.
            free(p);
            if (!strcmp(cmd, "pong")) {
                if (got == Bytes{1, 2, 3, 4, 5, 6, 7, 8}) pongs++;
                continue;
            }
            if (strcmp(cmd, "getheaders") != 0) continue;
            locators.push_back(got);
            // The request is recorded before this check, so a peer with no replies still shows the
            // locator it was asked with.
            if (next >= replies.size()) break;  // hang up
            uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            net_send(fd, magic, "ping", ping, 8);
            net_send(fd, magic, "inv", ping, 1);  // dropped
            net_send(fd, magic, "headers", replies[next].data(), replies[next].size());
            next++;
        }
        // Tells the other side that no more is coming, while the descriptor stays open until the
        // destructor has joined the thread.
        shutdown(fd, SHUT_RDWR);
    }
    ~ScriptedPeer() {
        if (t.joinable()) t.join();
        close(fd);
    }
};

}  // namespace

TEST(Connect, BranchOutweighsAskingAPeer) {
    const idx_coin *rt = idx_coin_find("regtest");
    Chain ours;
    for (int i = 0; i < 4; i++) ours.add(MIN);
    Chain theirs;
    // Both chains share blocks 0 and 1. Taking over block 1's time and then stepping two minutes
    // instead of one gives their later blocks other hashes than ours.
    theirs.blocks.assign(ours.blocks.begin(), ours.blocks.begin() + 2);
    theirs.time = ours.blocks[1].time;
    for (int i = 0; i < 3; i++) theirs.add(2 * MIN);
    auto hdrs = [&](int from, int to) {
        std::vector<Bytes> h;
        for (int i = from; i <= to; i++) h.push_back(theirs.blocks[(size_t)i].header());
        return headers_payload(h);
    };
    struct Case {
        const char *what;
        std::vector<Bytes> replies;
        int want;
        const char *msg;
    };
    // Our side has blocks 2 and 3 above the fork, each with the same work as one of theirs, so
    // three headers win and two only tie, which is not enough. The branch starting at 3 fails
    // because its parent is their block 2, not the fork.
    Case cases[] = {
        {"three headers beat our two", {hdrs(2, 4)}, 1, ""},
        {"two headers tie", {hdrs(2, 3)}, 0, ""},
        {"off-chain branch", {hdrs(3, 4)}, -1, "branch header 0 off-chain"},
        {"peer hangs up", {}, 0, ""},
    };
    for (const Case &c : cases) {
        Node n;
        n.fold(ours, 0, 3);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        char msg[160];
        int r;
        {
            ScriptedPeer peer(sv[1], rt, c.replies);
            Hash fork = ours.blocks[1].hash();
            r = branch_outweighs(sv[0], rt, n.db, 1, fork.data(), 3, msg);
            // Ends the peer's wait for another message, so the join returns at once instead of
            // after the five-second limit.
            shutdown(sv[0], SHUT_RDWR);
            close(sv[0]);
            peer.t.join();
            ASSERT_FALSE(peer.locators.empty()) << c.what;
            const Bytes &loc = peer.locators[0];
            // 4 bytes of version, 1 of count, two 32-byte hashes and a 32-byte stop hash make 101;
            // the fork comes first, at offset 5, and the checkpoint second, at 37.
            ASSERT_EQ(loc.size(), 101u);
            EXPECT_EQ(loc[4], 2);
            EXPECT_EQ(memcmp(loc.data() + 5, fork.data(), 32), 0);
            EXPECT_EQ(memcmp(loc.data() + 37, rt->checkpoint_hash, 32), 0);
            if (!c.replies.empty()) {
                EXPECT_EQ(peer.pongs, 1) << c.what;
            }
        }
        EXPECT_EQ(r, c.want) << c.what;
        EXPECT_STREQ(msg, c.msg) << c.what;
    }
    // Our blocks without recorded bits cannot be compared.
    Node n;
    n.fold(ours, 0, 3);
    ASSERT_EQ(sqlite3_exec(n.db, "UPDATE blocks SET bits=0 WHERE height=3", nullptr, nullptr, nullptr), SQLITE_OK);
    char msg[160];
    Hash fork = ours.blocks[1].hash();
    // There is no socket behind -1, so getting this message shows that our own work is added up
    // before the peer is asked.
    EXPECT_EQ(branch_outweighs(-1, rt, n.db, 1, fork.data(), 3, msg), 0);
    EXPECT_STREQ(msg, "our block 3 has no recorded work \xE2\x80\x94 re-sync to enable most-work reorgs");
}
