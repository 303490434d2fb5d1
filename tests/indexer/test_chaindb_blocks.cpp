// Chain db: blocks, raw blocks, watch list and wallet outputs.
#include <array>
#include <cstring>

#include "chaindb_fixture.h"
#include "common/db_damage.h"
#include "indexer/coins.h"

namespace {

// Puts the height in the first eight bytes, lowest byte first, so different heights give different
// hashes. Height 12 gives 0c, then zeros, then ee at the end. The last byte keeps the hash from
// being all zero, even for height 0.
std::array<uint8_t, 32> hash_of(int64_t h) {
    std::array<uint8_t, 32> a{};
    for (int i = 0; i < 8; i++) a[i] = (uint8_t)(h >> (8 * i));
    a[31] = 0xEE;
    return a;
}

std::array<uint8_t, 20> h160(uint8_t b) {
    std::array<uint8_t, 20> a;
    a.fill(b);
    return a;
}

}  // namespace

TEST(ChainDbBlocks, PutGetHeaderAndHash) {
    ChainDbFile f;
    for (int64_t h = 10; h <= 14; h++)
        idx_db_block_put(f.db, h, hash_of(h).data(), 1000 + h, 5000 + h, 300 + h, 0x1b000000u + (uint32_t)h);
    uint8_t got[32];
    ASSERT_EQ(idx_db_block_get(f.db, 12, got), 1);
    EXPECT_EQ(memcmp(got, hash_of(12).data(), 32), 0);
    EXPECT_EQ(idx_db_block_get(f.db, 9, got), 0);
    // Overwrite keeps one row per height.
    idx_db_block_put(f.db, 12, hash_of(99).data(), 1, 2, 3, 0xFFFFFFFFu);
    int64_t t = 0;
    uint32_t bits = 0;
    ASSERT_EQ(idx_db_block_hdr(f.db, 12, &t, &bits), 1);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(bits, 0xFFFFFFFFu);  // all 32 bits survive the signed column
    // Both outputs may be null, which turns the call into a test for the row's existence.
    EXPECT_EQ(idx_db_block_hdr(f.db, 12, nullptr, nullptr), 1);
    EXPECT_EQ(idx_db_block_hdr(f.db, 15, &t, &bits), 0);
    EXPECT_EQ(idx_db_block_height_by_hash(f.db, hash_of(99).data()), 12);
    // Replacing the block at height 12 must also remove its old hash from the lookup. A miss is
    // -1, so it cannot be confused with height 0.
    EXPECT_EQ(idx_db_block_height_by_hash(f.db, hash_of(12).data()), -1);
    EXPECT_EQ(idx_db_block_height_by_hash(f.db, hash_of(14).data()), 14);
    // A row whose hash is not 32 bytes is not a block hash.
    exec(f.db, "UPDATE blocks SET hash=x'0102' WHERE height=13");
    EXPECT_EQ(idx_db_block_get(f.db, 13, got), 0);
    // The hash lookup uses the index.
    auto plan = q(f.db, "EXPLAIN QUERY PLAN SELECT height FROM blocks WHERE hash=x'00' LIMIT 1");
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan[0].find("blocks_hash"), std::string::npos) << plan[0];
}

TEST(ChainDbBlocks, Times) {
    ChainDbFile f;
    // No size is passed to the call, so the array must have room for 11 values, the most it is
    // seen to return. Times come newest first, from blocks strictly below the given height: 120
    // gives heights 119 down to 109, so 7119 to 7109. Asking for 100 finds nothing, as 100 is the
    // lowest block.
    int64_t times[11];
    for (int64_t h = 100; h < 104; h++) idx_db_block_put(f.db, h, hash_of(h).data(), 7000 + h, 0, 0, 0);
    EXPECT_EQ(idx_db_block_times(f.db, 100, times), 0);
    ASSERT_EQ(idx_db_block_times(f.db, 200, times), 4);
    EXPECT_EQ(times[0], 7103);
    EXPECT_EQ(times[3], 7100);
    for (int64_t h = 104; h < 130; h++) idx_db_block_put(f.db, h, hash_of(h).data(), 7000 + h, 0, 0, 0);
    ASSERT_EQ(idx_db_block_times(f.db, 120, times), 11);
    EXPECT_EQ(times[0], 7119);
    EXPECT_EQ(times[10], 7109);
}

TEST(ChainDbBlocks, OracleWarm) {
    ChainDbFile f;
    // Rows go in from the highest height to the lowest, yet the ring must hold them in ascending
    // order.
    for (int64_t h = 5; h >= 1; h--) idx_db_block_put(f.db, h, hash_of(h).data(), 100 * h, 10 * h, h, 0);
    oracle_ring *r = oracle_new();
    ASSERT_EQ(idx_db_oracle_warm(f.db, r), 5);
    ASSERT_EQ(r->count, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(r->entries[i].height, i + 1);
        EXPECT_EQ(r->entries[i].time, 100 * (i + 1));
        EXPECT_EQ(r->entries[i].coinbase, 10 * (i + 1));
        EXPECT_EQ(r->entries[i].bytes, i + 1);
    }
    oracle_free(r);
    // A null ring loads nothing and returns 0; -1 is kept for a scan that fails.
    EXPECT_EQ(idx_db_oracle_warm(f.db, nullptr), 0);
}

// A scan cut short by a damaged page, or a stale ring, must not pass for the whole table.
TEST(ChainDbBlocks, OracleWarmFailsOnAnUnreadablePage) {
    vt::TempDir d;
    std::string path = d.path + "/damaged.db";
    sqlite3 *db = idx_db_open(path.c_str());
    // The hashes alone take 12,800 bytes, so the table needs several pages at SQLite's default
    // page size of 4096. Part of the scan can then succeed before it meets the damage.
    for (int64_t h = 1; h <= 400; h++) idx_db_block_put(db, h, hash_of(h).data(), 100 * h, 10, 1, 0);
    // Closing the last connection moves the write-ahead log into the main file, so the damage done
    // next hits the pages that a later open reads.
    idx_db_close(db);
    ASSERT_TRUE(vt::damage_last_leaf(path, "blocks"));
    db = idx_db_open(path.c_str());
    ASSERT_NE(db, nullptr);
    oracle_ring *r = oracle_new();
    // Rows read before the bad page do not count as a partial success: the result is -1, not a
    // smaller number.
    EXPECT_EQ(idx_db_oracle_warm(db, r), -1);
    oracle_free(r);
    idx_db_close(db);
}

// Everything above the height goes, outputs spent above it come back, in one transaction.
TEST(ChainDbBlocks, PruneAbove) {
    ChainDbFile f;
    const int64_t h = 50;
    for (int64_t k = 48; k <= 53; k++) {
        idx_db_block_put(f.db, k, hash_of(k).data(), k, 0, 0, 0);
        uint8_t raw[3] = {1, 2, (uint8_t)k};
        idx_db_rawblock_put(f.db, k, raw, 3);
        exec(f.db, "INSERT INTO epochs VALUES('n" + std::to_string(k) + "'," + std::to_string(k) +
                       ",NULL,0)");
    }
    auto w = h160(7);
    // Starting at 1000 keeps these transaction ids apart from the block hashes of heights 48 to
    // 53.
    auto tx = [](uint8_t b) { return hash_of(1000 + b); };
    idx_db_utxo_put(f.db, tx(1).data(), 0, w.data(), 10, h);      // created at h, spent at h+1
    idx_db_utxo_spend(f.db, tx(1).data(), 0, h + 1);
    idx_db_utxo_put(f.db, tx(2).data(), 0, w.data(), 20, h + 1);  // created above h
    idx_db_utxo_put(f.db, tx(3).data(), 1, w.data(), 30, h - 1);  // spent at h: stays spent
    idx_db_utxo_spend(f.db, tx(3).data(), 1, h);
    ASSERT_EQ(idx_db_block_prune_above(f.db, h), 1);
    EXPECT_EQ(q(f.db, "SELECT group_concat(height) FROM blocks"), rows_t{"48,49,50"});
    EXPECT_EQ(q(f.db, "SELECT group_concat(height) FROM raw_blocks"), rows_t{"48,49,50"});
    EXPECT_EQ(q(f.db, "SELECT group_concat(start_height) FROM epochs"), rows_t{"48,49,50"});
    // Output 10 was spent at 51, above 50, so it is unspent again. Output 20 was created at 51 and
    // is gone. Output 30 was spent at 50, which is not above the limit, so it stays spent.
    EXPECT_EQ(q(f.db, "SELECT value, height, spent_height FROM utxos ORDER BY value"),
              (rows_t{"10|50|NULL", "30|49|50"}));
    // This is the lowest creation height among unspent outputs. The output from 49 is spent, so
    // the answer is 50.
    EXPECT_EQ(idx_db_utxo_min_unspent(f.db), 50);

    // A step that fails undoes the steps before it.
    exec(f.db, "CREATE TRIGGER no_unspend BEFORE UPDATE ON utxos BEGIN "
               "SELECT RAISE(ABORT, 'refused'); END");
    // The limit 49 matters: output 30 was spent at 50, so the prune has a row to update and the
    // trigger fires. With no matching row the trigger would stay silent and the prune would
    // succeed. All four tables must then be as before.
    ASSERT_EQ(idx_db_block_prune_above(f.db, 49), 0);
    EXPECT_EQ(q(f.db, "SELECT group_concat(height) FROM blocks"), rows_t{"48,49,50"});
    EXPECT_EQ(q(f.db, "SELECT group_concat(height) FROM raw_blocks"), rows_t{"48,49,50"});
    EXPECT_EQ(q(f.db, "SELECT group_concat(start_height) FROM epochs"), rows_t{"48,49,50"});
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM utxos"), rows_t{"2"});
    exec(f.db, "DROP TRIGGER no_unspend");
    // The handle is usable afterwards and nothing is left open.
    EXPECT_EQ(idx_db_block_prune_above(f.db, 48), 1);
    // Autocommit is 1 only when no transaction is open.
    EXPECT_EQ(sqlite3_get_autocommit(f.db), 1);
    EXPECT_EQ(q(f.db, "SELECT group_concat(height) FROM blocks"), rows_t{"48"});
}

// Inside a caller's transaction the prune joins it.
TEST(ChainDbBlocks, PruneInsideCallerTransaction) {
    ChainDbFile f;
    for (int64_t k = 1; k <= 3; k++) idx_db_block_put(f.db, k, hash_of(k).data(), k, 0, 0, 0);
    exec(f.db, "BEGIN");
    ASSERT_EQ(idx_db_block_prune_above(f.db, 1), 1);
    // SQLite does not allow a BEGIN inside a transaction, so the prune must notice the caller's
    // one and leave the commit to the caller. Had it committed itself, this rollback could not
    // bring blocks 2 and 3 back.
    exec(f.db, "ROLLBACK");
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM blocks"), rows_t{"3"});
}

namespace {
// Records the heights in the order of the calls. A fail_at of 0 lets the walk run to its end; n
// makes the nth call ask for a stop.
struct Walk {
    std::vector<int64_t> seen;
    int fail_at = 0;
};
// A nonzero return continues the walk and 0 stops it. Each blob is height % 5 bytes long, so the
// length shows that it belongs to its height. Height 5 has an empty blob, for which
// sqlite3_column_blob gives a null pointer, yet the callback must still receive a non-null one.
int walk_cb(void *u, int64_t height, const uint8_t *raw, size_t len) {
    Walk *w = (Walk *)u;
    w->seen.push_back(height);
    EXPECT_TRUE(raw);
    EXPECT_EQ(len, (size_t)height % 5);
    return w->fail_at == 0 || (int)w->seen.size() < w->fail_at;
}
}  // namespace

TEST(ChainDbBlocks, RawBlockWalk) {
    ChainDbFile f;
    // The heights are stored out of order so that the ascending order seen below has to come from
    // the walk.
    for (int64_t k : {7, 3, 5, 4, 9, 6}) {
        std::vector<uint8_t> raw((size_t)k % 5, (uint8_t)k);
        idx_db_rawblock_put(f.db, k, raw.data(), raw.size());
    }
    Walk w;
    // The limit is inclusive: 7 is visited and 9 is not, which makes five calls.
    EXPECT_EQ(idx_db_rawblock_iter(f.db, 7, walk_cb, &w), 5);
    EXPECT_EQ(w.seen, (std::vector<int64_t>{3, 4, 5, 6, 7}));
    Walk w3;
    w3.fail_at = 3;
    // The third call refuses, so the result is -1 and not the count so far. That height is still
    // in seen, because the callback records it before it decides.
    EXPECT_EQ(idx_db_rawblock_iter(f.db, 100, walk_cb, &w3), -1);
    EXPECT_EQ(w3.seen.size(), 3u);
    Walk none;
    EXPECT_EQ(idx_db_rawblock_iter(f.db, 2, walk_cb, &none), 0);
    // Replacing a height keeps one row.
    uint8_t one = 1;
    idx_db_rawblock_put(f.db, 3, &one, 1);
    EXPECT_EQ(q(f.db, "SELECT hex(raw) FROM raw_blocks WHERE height=3"), rows_t{"01"});
}

// A walk the database cannot complete is a failure, not a shorter success.
TEST(ChainDbBlocks, RawBlockWalkUnreadable) {
    ChainDbFile f;
    uint8_t raw[4] = {1, 2, 3, 4};
    idx_db_rawblock_put(f.db, 1, raw, 4);
    exec(f.db, "DROP TABLE raw_blocks");
    Walk w;
    // A missing table gives -1, unlike the 0 returned when the table is readable but holds no
    // matching row.
    EXPECT_EQ(idx_db_rawblock_iter(f.db, 10, walk_cb, &w), -1);
    EXPECT_TRUE(w.seen.empty());
}

TEST(ChainDbBlocks, WatchList) {
    ChainDbFile f;
    uint8_t out[16][20];
    EXPECT_EQ(idx_db_watch_list(f.db, out, 16), 0);
    for (uint8_t b = 1; b <= 20; b++) idx_db_watch_add(f.db, h160(b).data());
    // A repeated add leaves one row, since h160 is the primary key. With the 20 distinct entries
    // and the short one inserted next, the table holds 21.
    idx_db_watch_add(f.db, h160(3).data());
    exec(f.db, "INSERT INTO watch VALUES(x'0102')");  // wrong size: skipped
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM watch"), rows_t{"21"});
    // The last argument is the number of slots, and the list stops there even though 20 valid
    // entries exist.
    EXPECT_EQ(idx_db_watch_list(f.db, out, 16), 16);
    uint8_t all[32][20];
    EXPECT_EQ(idx_db_watch_list(f.db, all, 32), 20);
    // Every byte of an entry has the same value, so one byte identifies it. The order is left
    // unchecked.
    for (int i = 0; i < 20; i++) EXPECT_EQ(all[i][5] >= 1 && all[i][5] <= 20, true);
}

namespace {
struct Got {
    std::vector<std::string> rows;
};
// Formats an output as first txid byte, index, value and height, so "2:3=700@12" is index 3 of
// t(2), worth 700, from height 12.
void utxo_cb(void *u, const uint8_t txid[32], uint32_t vout, int64_t value, int64_t height) {
    ((Got *)u)->rows.push_back(std::to_string(txid[0]) + ":" + std::to_string(vout) + "=" +
                               std::to_string(value) + "@" + std::to_string(height));
}
}  // namespace

TEST(ChainDbBlocks, WalletOutputs) {
    ChainDbFile f;
    auto a = h160(0xA), b = h160(0xB);
    auto t = [](uint8_t k) {
        std::array<uint8_t, 32> x{};
        x[0] = k;
        return x;
    };
    EXPECT_EQ(idx_db_utxo_min_unspent(f.db), -1);
    idx_db_utxo_put(f.db, t(1).data(), 0, a.data(), 500, 10);
    idx_db_utxo_put(f.db, t(1).data(), 0, a.data(), 999, 11);  // same output: first row stays
    idx_db_utxo_put(f.db, t(2).data(), 3, a.data(), 700, 12);
    idx_db_utxo_put(f.db, t(3).data(), 0, a.data(), 100, 13);
    idx_db_utxo_put(f.db, t(4).data(), 0, b.data(), 900, 9);
    Got g;
    // The output of b is left out, and the rest come by falling value: 700, 500, 100.
    EXPECT_EQ(idx_db_utxos(f.db, a.data(), utxo_cb, &g), 3);
    EXPECT_EQ(g.rows, (std::vector<std::string>{"2:3=700@12", "1:0=500@10", "3:0=100@13"}));
    // Without a callback the outputs are just counted.
    EXPECT_EQ(idx_db_utxos(f.db, a.data(), nullptr, nullptr), 3);
    // This minimum covers all addresses: height 9 belongs to b.
    EXPECT_EQ(idx_db_utxo_min_unspent(f.db), 9);

    EXPECT_EQ(idx_db_utxo_spend(f.db, t(9).data(), 0, 20), 0);  // not recorded
    EXPECT_EQ(idx_db_utxo_spend(f.db, t(1).data(), 1, 20), 0);  // other index
    EXPECT_EQ(idx_db_utxo_spend(f.db, t(1).data(), 0, 20), 1);
    // The result says that the output is recorded, not that it was unspent. A second spend
    // replaces the height, so 20 becomes 21.
    EXPECT_EQ(idx_db_utxo_spend(f.db, t(1).data(), 0, 21), 1);  // whatever it was
    EXPECT_EQ(q(f.db, "SELECT spent_height FROM utxos WHERE value=500"), rows_t{"21"});
    EXPECT_EQ(idx_db_utxos(f.db, a.data(), nullptr, nullptr), 2);
    // A txid of the wrong size is skipped by the reader.
    exec(f.db, "INSERT INTO utxos VALUES(x'01',0,x'" + vt::to_hex(a.data(), 20) + "',5000,1,NULL)");
    Got g2;
    // The short txid row has value 5000, so it would be listed first and make the count 3 if it
    // were not skipped.
    EXPECT_EQ(idx_db_utxos(f.db, a.data(), utxo_cb, &g2), 2);
    // Only t(2) was stored with index 3, the others with 0; a wrong index would match no row and
    // leave the output unspent.
    for (auto &k : {t(2), t(3), t(4)}) idx_db_utxo_spend(f.db, k.data(), k[0] == 2 ? 3 : 0, 30);
    // The malformed row is still unspent at height 1, so it has to go before the check for no
    // unspent outputs.
    exec(f.db, "DELETE FROM utxos WHERE length(txid)<>32");
    EXPECT_EQ(idx_db_utxo_min_unspent(f.db), -1);
}
