// The engine facade's chain-db questions on fixture chain dbs written with the indexer's own
// operations, with the expected answers read back through the sqlite3 shell; the fee table;
// incoming coin from the relay pool; and the kept rate ring against a full rebuild.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/engine.h"
#include "common/chainfix.h"
#include "common/db_damage.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/mempool.h"
#include "statemachine/sm.h"
#include "wallet/swl_run.h"
#include "common/chain_reader.h"

namespace {

bool have_sqlite3_shell() { return vt::run_cmd({"sh", "-c", "command -v sqlite3"}, 10).status == 0; }

// One value read back through the sqlite3 shell.
std::string shell(const std::string &db, const std::string &sql) {
    auto r = vt::run_cmd({"sqlite3", db, sql}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string hex(const uint8_t *p, size_t n) { return vt::to_hex(p, n); }

void fill(uint8_t *p, uint8_t v, size_t n = 20) { std::memset(p, v, n); }

void block_hash(int64_t h, uint32_t salt, uint8_t out[32]) {
    std::memset(out, 0, 32);
    std::memcpy(out, &h, 8);
    std::memcpy(out + 8, &salt, 4);
}

// Writes blocks from..to with a per-byte fee of fee_of(h) above the subsidy, then the tip.
template <class F>
void put_blocks(sqlite3 *db, int64_t from, int64_t to, uint32_t salt, F fee_of) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    uint8_t hash[32];
    for (int64_t h = from; h <= to; h++) {
        block_hash(h, salt, hash);
        int64_t bytes = 1000 + h % 300;
        idx_db_block_put(db, h, hash, 1700000000 + h * 60, ORACLE_DEFAULT_SUBSIDY + fee_of(h) * bytes, bytes,
                         0x1e0fffff);
    }
    idx_db_save_sync(db, to, hash);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

struct Fixture : ::testing::Test {
    vt::TempDir dir;
    std::string path = dir.path + "/chain.db";
    sqlite3 *db = idx_db_open(path.c_str());
    cfx::Key wallet{1}, other{2}, third{3};
    void SetUp() override {
        ASSERT_NE(db, nullptr);
        engine_set_db(path.c_str());
    }
    void TearDown() override {
        engine_stop();
        idx_db_close(db);
        mempool_reset();
    }
};

sm_row *add_name(sm_state *s, const char *name, const uint8_t owner[20], int owner_type, uint32_t st,
                 int64_t price = 0, const uint8_t *buyer = nullptr) {
    sm_row *r = sm_add_name(s, name, std::strlen(name));
    std::memcpy(r->owner, owner, 20);
    r->owner_type = (uint8_t)owner_type;
    r->lease_expiry = 1800000000 + (int64_t)std::strlen(name);
    r->st = st;
    if (st != SM_OWNED) {
        std::memcpy(r->seller, owner, 20);
        r->price = price;
        r->offer_expiry = 1790000000;
    }
    if (buyer) std::memcpy(r->buyer, buyer, 20);
    if (st == SM_RESERVED) {
        r->reserve_expiry = 1795000000;
        r->burn_leg = r->pay_leg = sm_deposit((uint64_t)price);
    }
    sm_row_reindex(s, r);
    return r;
}

} // namespace

TEST(FeeEstimate, Table) {
    const int64_t S = ORACLE_DEFAULT_SUBSIDY;
    {
        int64_t cb[3] = {S + 1000 * 500, S + 1000 * 600, S + 1000 * 700}, by[3] = {1000, 1000, 1000};
        EXPECT_EQ(fee_estimate(cb, by, 3, S), 100000);  // fewer than four paying blocks
    }
    {
        int64_t cb[5] = {S + 100 * 10, S + 200 * 10, S + 300 * 10, S + 400 * 10, S}, by[5] = {10, 10, 10, 10, 10};
        EXPECT_EQ(fee_estimate(cb, by, 5, S), 144000);  // 300 × 480; a block without fees is no sample
    }
    {
        int64_t cb[4], by[4];
        for (int i = 0; i < 4; i++) cb[i] = S + 30000 * 100, by[i] = 100;
        EXPECT_EQ(fee_estimate(cb, by, 4, S), 10000000);  // clamped
    }
    EXPECT_EQ(fee_estimate(nullptr, nullptr, 0, S), 100000);
    {
        // Extremes neither overflow nor go below the floor.
        int64_t cb[4] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX}, by[4] = {0, -5, 1, 1};
        EXPECT_EQ(fee_estimate(cb, by, 4, INT64_MIN), 10000000);
        int64_t cb2[4] = {INT64_MIN, INT64_MIN, 0, 0};
        EXPECT_EQ(fee_estimate(cb2, by, 4, S), 100000);
    }
}

TEST_F(Fixture, StatusFeeFromStoredBlocks) {
    if (!have_sqlite3_shell()) GTEST_SKIP() << "sqlite3 shell not installed";
    eng_status st;
    engine_status(&st);
    EXPECT_EQ(st.tip, 0);  // no height yet: nothing else either
    EXPECT_EQ(st.fee, 0);

    // Three blocks with fees: the floor.
    put_blocks(db, 1, 3, 0, [](int64_t) { return 900; });
    engine_status(&st);
    EXPECT_EQ(st.tip, 3);
    EXPECT_EQ(st.mtp, 1700000000 + 2 * 60);  // the clock block 4 folds at: the middle of 1..3
    EXPECT_EQ(shell(path, "SELECT count(*) FROM blocks WHERE coinbase > 1000000000000"), "3");
    EXPECT_EQ(st.fee, 100000);

    // The three become feeless, and four more pay 100, 200, 300 and 400 per byte.
    sqlite3_exec(db, "UPDATE blocks SET coinbase=1000000000000", nullptr, nullptr, nullptr);
    put_blocks(db, 4, 7, 0, [](int64_t h) { return (h - 3) * 100; });
    engine_status(&st);
    EXPECT_EQ(st.tip, 7);
    EXPECT_EQ(shell(path, "SELECT group_concat((coinbase-1000000000000)/bytes) FROM blocks WHERE height>3"),
              "100,200,300,400");
    EXPECT_EQ(st.fee, 144000);

    put_blocks(db, 8, 11, 0, [](int64_t) { return 30000; });
    engine_status(&st);
    EXPECT_EQ(st.fee, 10000000);
    // The builder's own reading of the tip's median time past agrees.
    EXPECT_EQ(st.mtp, 1700000000 + 6 * 60);
    EXPECT_EQ(st.mtp, db_tip_mtp(vt::Reader(path)));
    EXPECT_EQ(st.rate_year, 13 * st.rate);

    // The harness prints the same status from its own process.
    idx_db_set_activation(db, 7);
    auto r = vt::run_cmd({vt::program("tests/wallet_harness"), "status", "regtest", path}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tip 11\nactivation 7\nrate 1\nrate_year 13\nfee 10000000\n");
    r = vt::run_cmd({vt::program("tests/wallet_harness"), "status", "nosuchcoin", path}, 30);
    EXPECT_EQ(r.status, 2);
}

TEST_F(Fixture, BalanceNamesMarketListingsAndLookups) {
    if (!have_sqlite3_shell()) GTEST_SKIP() << "sqlite3 shell not installed";
    const uint8_t *W = wallet.h160, *O = other.h160;
    // Wallet outputs: two unspent, one spent, one of another address.
    uint8_t t1[32], t2[32], t3[32], t4[32];
    fill(t1, 0xA1, 32), fill(t2, 0xA2, 32), fill(t3, 0xA3, 32), fill(t4, 0xA4, 32);
    idx_db_utxo_put(db, t1, 0, W, 500000000, 10);
    idx_db_utxo_put(db, t2, 3, W, 250000001, 11);
    idx_db_utxo_put(db, t3, 1, W, 900000000, 12);
    idx_db_utxo_spend(db, t3, 1, 13);
    idx_db_utxo_put(db, t4, 0, O, 700000000, 12);

    std::string wx = hex(W, 20);
    EXPECT_EQ(idx_rd_watch_add(path.c_str(), W), 1);
    EXPECT_EQ(idx_rd_watch_add(path.c_str(), W), 0);  // watched already
    EXPECT_EQ(shell(path, "SELECT lower(hex(h160)) FROM watch"), wx);
    EXPECT_EQ(std::to_string(engine_balance(W)),
              shell(path, "SELECT sum(value) FROM utxos WHERE h160=x'" + wx + "' AND spent_height IS NULL"));
    EXPECT_EQ(engine_balance(W), 750000001);
    // The wallet's coins on the lent reader: the two unspent ones, largest first.
    struct Seen {
        const uint8_t *h160;
        std::vector<std::pair<std::string, int64_t>> rows;
    } seen{W, {}};
    EXPECT_EQ(engine_read(
                  [](idx_reader *rd, void *u) {
                      Seen *c = (Seen *)u;
                      return idx_rd_utxos(
                          rd, c->h160,
                          [](void *v, const uint8_t *txid, uint32_t vout, int64_t value, int64_t) {
                              ((Seen *)v)->rows.emplace_back(hex(txid, 32) + ":" + std::to_string(vout), value);
                          },
                          c);
                  },
                  &seen),
              2);
    ASSERT_EQ(seen.rows.size(), 2u);
    EXPECT_EQ(seen.rows[0].first, hex(t1, 32) + ":0");
    EXPECT_EQ(seen.rows[1].first, hex(t2, 32) + ":3");
    EXPECT_EQ(seen.rows[0].second + seen.rows[1].second, 750000001);

    // Names: the wallet owns three (one listed, one offered to a buyer), is the buyer of two
    // of another owner's names, and one name belongs to a P2SH owner.
    sm_state *s = sm_new(0);
    uint8_t P[20];
    fill(P, 0x5C);
    add_name(s, "zeta", W, 0, SM_OWNED);
    add_name(s, "alpha", W, 0, SM_LISTED, 300000000);
    add_name(s, "mid", W, 0, SM_OFFERED, 120000000, O);
    add_name(s, "offered", O, 0, SM_OFFERED, 50000000, W);
    add_name(s, "reserved", O, 0, SM_RESERVED, 800000000, W);
    add_name(s, "listed-b", O, 0, SM_LISTED, 800000000);
    add_name(s, "listed-a", O, 0, SM_LISTED, 800000000);
    add_name(s, "cheap", O, 0, SM_LISTED, 1000);
    add_name(s, "vault", P, 1, SM_OWNED);
    s->height = 50;
    ASSERT_EQ(idx_db_project(db, s), 1);
    sm_free(s);

    name_summary rows[16];
    int n = engine_my_names(W, rows, 16);
    ASSERT_EQ(std::to_string(n), shell(path, "SELECT count(*) FROM names WHERE owner=x'" + wx + "'"));
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(rows[0].name, "alpha");
    EXPECT_EQ(rows[0].st, 1);
    EXPECT_EQ(rows[0].price, 300000000);
    EXPECT_EQ(rows[0].offer_expiry, 1790000000);
    EXPECT_STREQ(rows[1].name, "mid");
    EXPECT_EQ(rows[1].st, 2);
    EXPECT_EQ(hex(rows[1].buyer, 20), hex(O, 20));
    EXPECT_STREQ(rows[2].name, "zeta");
    EXPECT_EQ(rows[2].st, 0);
    EXPECT_EQ(rows[2].lease_expiry, 1800000004);
    EXPECT_EQ(rows[2].price, 0);
    EXPECT_EQ(engine_my_names(W, rows, 2), 2);  // capped

    n = engine_market_mine(W, rows, 16);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(rows[0].name, "offered");
    EXPECT_EQ(rows[0].st, 2);
    EXPECT_STREQ(rows[1].name, "reserved");
    EXPECT_EQ(rows[1].st, 3);
    EXPECT_EQ(rows[1].reserve_expiry, 1795000000);
    EXPECT_EQ(hex(rows[1].buyer, 20), hex(W, 20));

    n = engine_listings(rows, 16);
    std::string order;
    for (int i = 0; i < n; i++) order += std::string(rows[i].name) + ",";
    EXPECT_EQ(order, shell(path, "SELECT group_concat(name, ',') || ',' FROM (SELECT name FROM names "
                                 "WHERE st IN (1,3) ORDER BY price DESC, name)"));
    EXPECT_EQ(order, "listed-a,listed-b,reserved,alpha,cheap,");
    EXPECT_EQ(hex(rows[2].owner, 20), hex(O, 20));
    EXPECT_EQ(hex(rows[2].buyer, 20), hex(W, 20));

    // One name row, one meaning per code: 1 registered (whatever its owner's type), 0 not.
    struct Row {
        const char *name;
        int code;
        const uint8_t *owner;
        int32_t owner_type, st;
        int64_t price;
    } cases[] = {
        {"zeta", 1, W, 0, SM_OWNED, 0},
        {"vault", 1, P, 1, SM_OWNED, 0},  // a P2SH owner is a row all the same
        {"reserved", 1, O, 0, SM_RESERVED, 800000000},
        {"nobody", 0, nullptr, 0, 0, 0},
        {"x' OR '1'='1", 0, nullptr, 0, 0, 0},  // bound, not spliced
    };
    for (const Row &c : cases) {
        idx_name_row row;
        memset(&row, 0xEE, sizeof row);
        EXPECT_EQ(engine_name_row(c.name, &row), c.code) << c.name;
        const uint8_t zero[20] = {};
        EXPECT_EQ(hex(row.owner, 20), hex(c.owner ? c.owner : zero, 20)) << c.name;
        EXPECT_EQ(row.owner_type, c.owner_type) << c.name;
        EXPECT_EQ(row.st, c.st) << c.name;
        EXPECT_EQ(row.price, c.price) << c.name;
    }
    EXPECT_EQ(shell(path, "SELECT owner_type FROM names WHERE name='vault'"), "1");
    // The reservation's legs come whole: what a settle pays is the rule's, from the row.
    idx_name_row row;
    ASSERT_EQ(engine_name_row("reserved", &row), 1);
    EXPECT_EQ(shell(path, "SELECT burn_leg || ',' || pay_leg FROM names WHERE name='reserved'"), "4000000,4000000");
    EXPECT_EQ(row.burn_leg, 4000000);
    EXPECT_EQ(row.pay_leg, 4000000);
}

// A damaged page is a failed read (-1, one launch-log line), never a shorter list or a
// smaller balance.
TEST_F(Fixture, DamagedTablesAreAFailureNotAShortList) {
    const uint8_t *W = wallet.h160, *O = other.h160;
    uint8_t t1[32];
    fill(t1, 0xA1, 32);
    idx_db_utxo_put(db, t1, 0, W, 500000000, 10);
    sm_state *s = sm_new(0);
    add_name(s, "zeta", W, 0, SM_OWNED);
    add_name(s, "offered", O, 0, SM_OFFERED, 50000000, W);
    add_name(s, "listed", O, 0, SM_LISTED, 800000000);
    s->height = 50;
    ASSERT_EQ(idx_db_project(db, s), 1);
    sm_free(s);
    for (const char *table : {"names", "utxos"}) ASSERT_TRUE(vt::damage_last_leaf(path, table)) << table;

    testing::internal::CaptureStderr();
    name_summary rows[8];
    EXPECT_EQ(engine_my_names(W, rows, 8), -1);
    EXPECT_EQ(engine_market_mine(W, rows, 8), -1);
    EXPECT_EQ(engine_listings(rows, 8), -1);
    EXPECT_EQ(engine_balance(W), -1);
    idx_name_row row;
    EXPECT_EQ(engine_name_row("zeta", &row), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("engine: chain db damaged: names: "), std::string::npos) << log;
    EXPECT_EQ(log.find("engine:", log.find("engine:") + 1), std::string::npos) << "one line, not one a read:\n" << log;
}

// The page header of the key index of `meta` destroyed: the tip and the names no longer read,
// while the wallet's coins still do. The status keeps the tip it showed, and the failure is
// said once, not again each time the coins read; once the page is whole again, that is said
// once too.
TEST_F(Fixture, AReadThatKeepsFailingIsSaidOnceWhateverElseReads) {
    const uint8_t *W = wallet.h160;
    put_blocks(db, 1, 3, 0, [](int64_t) { return 900; });
    uint8_t t1[32];
    fill(t1, 0xA1, 32);
    idx_db_utxo_put(db, t1, 0, W, 500000000, 2);
    sm_state *s = sm_new(0);
    add_name(s, "zeta", W, 0, SM_OWNED);
    s->height = 3;
    ASSERT_EQ(idx_db_project(db, s), 1);
    sm_free(s);
    eng_status st;
    engine_status(&st);
    ASSERT_EQ(st.tip, 3);
    const int64_t fee = st.fee;
    name_summary rows[4];
    ASSERT_EQ(engine_my_names(W, rows, 4), 1);
    // Every page in the main file, then the index's page XORed whole, header and all.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    const long size = atol(shell(path, "PRAGMA page_size").c_str());
    const long page = vt::first_leaf_page(path, "sqlite_autoindex_meta_1");
    ASSERT_GT(page, 1);
    const std::vector<uint8_t> whole = vt::read_file(path);
    ASSERT_GE((long)whole.size(), page * size);
    std::vector<uint8_t> spoilt(whole.begin() + (page - 1) * size, whole.begin() + page * size);
    for (uint8_t &b : spoilt) b ^= 0x5A;
    auto put_page = [&](const uint8_t *bytes) {
        FILE *f = fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, (page - 1) * size, SEEK_SET), 0);
        ASSERT_EQ(fwrite(bytes, 1, (size_t)size, f), (size_t)size);
        ASSERT_EQ(fclose(f), 0);
    };
    put_page(spoilt.data());
    // A write elsewhere: the reader sees the file anew.
    fill(t1, 0xA2, 32);
    idx_db_utxo_put(db, t1, 0, other.h160, 1000, 2);

    testing::internal::CaptureStderr();
    for (int tick = 0; tick < 3; tick++) {
        engine_status(&st);
        EXPECT_EQ(st.tip, 3) << tick;
        EXPECT_EQ(st.fee, fee) << tick;
        EXPECT_EQ(engine_balance(W), 500000000) << tick;
        EXPECT_EQ(engine_my_names(W, rows, 4), -1) << tick;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("engine: chain db damaged: meta: "), std::string::npos) << log;
    EXPECT_EQ(log.find("engine:", log.find("engine:") + 1), std::string::npos) << "one line, not a flip:\n" << log;

    // The page as it was.
    put_page(whole.data() + (page - 1) * size);
    // A write past the guard that keeps this process's writers off the file: the reader
    // reads the page anew.
    shell(path, "CREATE TABLE poke(x); DROP TABLE poke;");
    testing::internal::CaptureStderr();
    for (int tick = 0; tick < 2; tick++) {
        engine_status(&st);
        EXPECT_EQ(st.tip, 3);
        EXPECT_EQ(engine_my_names(W, rows, 4), 1);
    }
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("engine: the chain db reads again\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("engine:", log.find("engine:") + 1), std::string::npos) << log;
}

// A chain db that does not open is an error each caller sees (said once in the launch log),
// never an empty list, a zero balance or a name nobody owns; the reader is not lent, and the
// watch is not written.
TEST_F(Fixture, AChainDbThatDoesNotOpenIsAnErrorNotAnEmptyAnswer) {
    const uint8_t *W = wallet.h160;
    const std::string gone = dir.path + "/no-such-folder/chain.db";
    engine_set_db(gone.c_str());
    testing::internal::CaptureStderr();
    name_summary rows[4];
    EXPECT_EQ(engine_balance(W), -1);
    EXPECT_EQ(engine_my_names(W, rows, 4), -1);
    EXPECT_EQ(engine_market_mine(W, rows, 4), -1);
    EXPECT_EQ(engine_listings(rows, 4), -1);
    idx_name_row row;
    EXPECT_EQ(engine_name_row("zeta", &row), -1);
    int lent = 0;
    EXPECT_EQ(engine_read([](idx_reader *, void *n) { return ++*(int *)n; }, &lent), -1);
    EXPECT_EQ(lent, 0);
    EXPECT_EQ(idx_rd_watch_add(gone.c_str(), W), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string said = "engine: cannot open the chain db " + gone;
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "one line, not one a read:\n" << log;
    EXPECT_NE(log.find("the wallet's address is not watched"), std::string::npos) << log;

    // Back on a chain db that opens, the same calls answer.
    engine_set_db(path.c_str());
    EXPECT_EQ(engine_balance(W), 0);
    EXPECT_EQ(engine_read([](idx_reader *, void *n) { return ++*(int *)n; }, &lent), 1);
}

TEST_F(Fixture, IncomingLeavesOutTheWalletsOwnSpendsAndTheirChains) {
    mempool_reset();
    const uint8_t *W = wallet.h160;
    // The wallet's confirmed output.
    cfx::Hash t0;
    t0.fill(0x70);
    idx_db_utxo_put(db, t0.data(), 0, W, 1000000000, 5);

    auto accept = [](const cfx::Tx &tx) {
        cfx::Bytes raw = tx.serialize();
        char msg[160] = {};
        int ok = mempool_accept(raw.data(), raw.size(), nullptr, msg, sizeof msg);
        EXPECT_EQ(ok, 1) << msg;
    };
    // A: the wallet spends its confirmed output, pays another and takes change.
    cfx::Tx a = cfx::spend(wallet, t0, 0, {{300000000, cfx::p2pkh(other.h160)}, {699000000, cfx::p2pkh(W)}});
    accept(a);
    EXPECT_EQ(engine_incoming(W), 0);
    // B: a chained spend of A's change (an unconfirmed wallet output).
    cfx::Tx b = cfx::spend(wallet, a.txid(), 1, {{200000000, cfx::p2pkh(other.h160)}, {498000000, cfx::p2pkh(W)}});
    accept(b);
    EXPECT_EQ(engine_incoming(W), 0);
    // C: a real payment from another wallet; D pays a P2SH script with the wallet's hash.
    cfx::Hash ext;
    ext.fill(0x33);
    cfx::Tx c = cfx::spend(third, ext, 2, {{150000000, cfx::p2pkh(W)}, {40000000, cfx::p2pkh(third.h160)}});
    accept(c);
    cfx::Hash ext2;
    ext2.fill(0x34);
    cfx::Tx d = cfx::spend(third, ext2, 0, {{90000000, cfx::p2sh(W)}});
    accept(d);
    EXPECT_EQ(mempool_count(), 4);
    EXPECT_EQ(engine_incoming(W), 150000000);
    // Spending the payment right away is the wallet's own too.
    cfx::Tx e = cfx::spend(wallet, c.txid(), 0, {{140000000, cfx::p2pkh(W)}});
    accept(e);
    EXPECT_EQ(engine_incoming(W), 150000000);
    EXPECT_EQ(engine_incoming(other.h160), 500000000);  // A and B pay the other wallet
}

TEST_F(Fixture, KeptRateRingEqualsAFullRebuild) {
    // Enough blocks for a rate (at least 1,000 fee samples), fees varying with the height.
    auto fee1 = [](int64_t h) { return (h * 7919) % 997 + 1; };
    auto fee2 = [](int64_t h) { return (h * 104729) % 1499 + 3; };
    put_blocks(db, 1, 3000, 0, fee1);
    eng_status st;
    engine_status(&st);
    EXPECT_EQ(engine_ring_last_refresh(), 2);  // first sight: built from every block
    EXPECT_EQ(st.tip, 3000);
    EXPECT_GT(st.rate, 1);
    EXPECT_EQ(st.rate, engine_rate_full_rebuild());

    engine_status(&st);
    EXPECT_EQ(engine_ring_last_refresh(), 0);  // same tip: nothing read

    // New tips: only the new rows are fed.
    for (int64_t to : {3001, 3050, 4200}) {
        int64_t from = st.tip + 1;
        put_blocks(db, from, to, 0, fee1);
        engine_status(&st);
        EXPECT_EQ(st.tip, to);
        EXPECT_EQ(engine_ring_last_refresh(), 1) << to;
        EXPECT_EQ(st.rate, engine_rate_full_rebuild()) << to;
    }

    // A reorganisation to a longer branch from 4000: the block at the ring's last height
    // changed, so the ring is rebuilt.
    idx_db_block_prune_above(db, 3999);
    put_blocks(db, 4000, 4300, 1, fee2);
    engine_status(&st);
    EXPECT_EQ(engine_ring_last_refresh(), 2);
    EXPECT_EQ(st.tip, 4300);
    EXPECT_EQ(st.rate, engine_rate_full_rebuild());

    // A branch of the same height with other blocks: a new tip hash, recomputed.
    idx_db_block_prune_above(db, 4200);
    put_blocks(db, 4201, 4300, 2, [](int64_t h) { return (h % 50) + 5000; });
    engine_status(&st);
    EXPECT_EQ(engine_ring_last_refresh(), 2);
    EXPECT_EQ(st.rate, engine_rate_full_rebuild());

    // Rolled back below the ring's end without new blocks yet.
    idx_db_block_prune_above(db, 4100);
    uint8_t h[32];
    ASSERT_EQ(idx_db_block_get(db, 4100, h), 1);
    idx_db_save_sync(db, 4100, h);
    engine_status(&st);
    EXPECT_EQ(st.tip, 4100);
    EXPECT_EQ(engine_ring_last_refresh(), 2);
    EXPECT_EQ(st.rate, engine_rate_full_rebuild());
}
