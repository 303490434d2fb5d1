// Coin table and the block statistics ring.
#include <string>
#include <vector>

#include "common/test_util.h"
#include "indexer/coins.h"
#include "statemachine/sm_rate.h"

// Pins the coin table to literal values, then drives the ring of per-block statistics through
// recording, rollback, growth and its two derived figures: a median of block times and a fee rate.
// The ring tests get theirs from the Ring fixture, which makes and frees it, feed it with
// oracle_record in height order, and read the figures back through oracle_for_height. Window edges
// are checked against sm_mtp and sm_oracle_rate run on hand-built samples, so ring and state
// machine must agree on the same medians.
TEST(Coins, TableRows) {
    ASSERT_EQ(IDX_NCOINS, 4);
    const char *codes[] = {"doge", "vxo", "testnet", "regtest"};
    for (int i = 0; i < 4; i++) EXPECT_STREQ(COINS[i].code, codes[i]);
    EXPECT_EQ(idx_coin_port("doge"), 22556);
    EXPECT_EQ(idx_coin_port("vxo"), 33874);
    EXPECT_EQ(idx_coin_port("testnet"), 44556);
    EXPECT_EQ(idx_coin_port("regtest"), 18444);
    for (const char *bad : {"", "DOGE", "dog", "doge ", "btc"}) EXPECT_EQ(idx_coin_port(bad), 0) << bad;
    EXPECT_EQ(idx_coin_port(nullptr), 0);
    EXPECT_EQ(idx_coin_find("ltc"), nullptr);

    const idx_coin *d = idx_coin_find("doge");
    ASSERT_TRUE(d);
    EXPECT_EQ(vt::to_hex(d->magic, 4), "c0c0c0c0");
    EXPECT_EQ(d->checkpoint_height, 6264000);
    // Internal order: the byte-reverse of the hash as displayed.
    EXPECT_EQ(vt::to_hex(d->checkpoint_hash, 32),
              "b6fdb0e4b979e288017a398a2c5fcac853533e93d5a3c9e47a053707a25cd2ed");
    EXPECT_EQ(d->pow_limit, 0x1E0FFFFFu);
    EXPECT_EQ(d->chain_id, 98u);
    EXPECT_EQ(d->checkpoint_bits, 0x1A00969Du);
    EXPECT_EQ(d->checkpoint_time, 1782425940);
    EXPECT_EQ(d->prev_time, 1782425922);
    EXPECT_EQ(d->subsidy, 1000000000000LL);
    // The seed list ends at the first null: exactly two seeds here, and none for testnet and
    // regtest below.
    EXPECT_TRUE(d->seeds[0] && d->seeds[1] && !d->seeds[2]);

    const idx_coin *v = idx_coin_find("vxo");
    ASSERT_TRUE(v);
    EXPECT_EQ(vt::to_hex(v->magic, 4), "c0a0f0e0");
    // The activation height lies 11,000 blocks above the checkpoint height in the next line.
    EXPECT_EQ(v->activation, 1130000);
    EXPECT_EQ(v->checkpoint_height, 1119000);
    EXPECT_EQ(vt::to_hex(v->checkpoint_hash, 32),
              "bbd1fad77fd3f24005fc5f62c41db78bc2f2190e442c45bdb757e568cf15a6cd");
    EXPECT_EQ(v->chain_id, 63u);
    EXPECT_EQ(v->checkpoint_bits, 0x196AC0DCu);
    EXPECT_EQ(v->checkpoint_time, 1783774438);
    EXPECT_EQ(v->prev_time, 1783774393);

    for (const char *code : {"testnet", "regtest"}) {
        const idx_coin *c = idx_coin_find(code);
        EXPECT_EQ(c->checkpoint_height, 0);
        EXPECT_EQ(c->pow_limit, 0u);
        EXPECT_EQ(c->chain_id, 0u);
        EXPECT_EQ(c->checkpoint_bits, 0u);
        EXPECT_EQ(c->checkpoint_time, 0);
        EXPECT_EQ(c->seeds[0], nullptr);
    }
    EXPECT_EQ(vt::to_hex(idx_coin_find("testnet")->magic, 4), "fcc1b7dc");
    // A checkpoint height of 0 still comes with a filled-in hash, so height 0 does not mean that
    // the row has no hash.
    EXPECT_EQ(vt::to_hex(idx_coin_find("regtest")->checkpoint_hash, 32),
              "a573e91c1772076c0d40f70e4408c83a31705f296ae6e7629d4adcb5a360213d");
}

namespace {

// Owns one ring for the length of a test. The destructor frees it, so a Ring must not be copied:
// both copies would free the same pointer.
struct Ring {
    oracle_ring *r = oracle_new();
    ~Ring() { oracle_free(r); }
    std::vector<int64_t> heights() const {
        std::vector<int64_t> h;
        for (int i = 0; i < r->count; i++) h.push_back(r->entries[i].height);
        return h;
    }
};

}  // namespace

TEST(OracleRing, EmptyAndSubsidy) {
    Ring g;
    ASSERT_TRUE(g.r);
    EXPECT_EQ(g.r->count, 0);
    EXPECT_EQ(g.r->subsidy, 1000000000000LL);
    // Both start at values an empty ring must not give back, so the checks prove that the defaults
    // 0 and 1 were really written.
    int64_t mtp = -1;
    uint64_t rate = 0;
    oracle_for_height(g.r, 100, &mtp, &rate);
    EXPECT_EQ(mtp, 0);
    EXPECT_EQ(rate, 1u);
    // Zero and negative subsidies are ignored and the default stays in force.
    oracle_set_subsidy(g.r, 0);
    oracle_set_subsidy(g.r, -5);
    EXPECT_EQ(g.r->subsidy, 1000000000000LL);
    oracle_set_subsidy(g.r, 7);
    EXPECT_EQ(g.r->subsidy, 7);
    oracle_set_subsidy(nullptr, 9);
    oracle_free(nullptr);
}

TEST(OracleRing, RecordAndRollback) {
    Ring g;
    for (int64_t h = 100; h <= 105; h++) ASSERT_EQ(oracle_record(g.r, h, 1000 + h, 0, 0), 1);
    // Re-recording 102 drops 102..105 and appends the new one.
    oracle_record(g.r, 102, 5, 6, 7);
    EXPECT_EQ(g.heights(), (std::vector<int64_t>{100, 101, 102}));
    EXPECT_EQ(g.r->entries[2].time, 5);
    EXPECT_EQ(g.r->entries[2].coinbase, 6);
    EXPECT_EQ(g.r->entries[2].bytes, 7);
    // Rollback removes the given height and everything above it, and returns how many entries are
    // left: 100 and 101 here. Repeating it changes nothing.
    EXPECT_EQ(oracle_rollback(g.r, 102), 2);
    EXPECT_EQ(oracle_rollback(g.r, 101 + 1), 2);  // keeps 101
    EXPECT_EQ(g.heights(), (std::vector<int64_t>{100, 101}));
    EXPECT_EQ(oracle_rollback(g.r, 0), 0);
    // Growth: 1,024 at first, doubled when full, no entry lost.
    for (int64_t h = 0; h < 3000; h++) oracle_record(g.r, h, h, 0, 0);
    EXPECT_EQ(g.r->count, 3000);
    EXPECT_EQ(g.r->capacity, 4096);
    for (int i = 0; i < 3000; i++) ASSERT_EQ(g.r->entries[i].height, i);
}

TEST(OracleRing, MedianTimePast) {
    Ring g;
    // Times out of order; heights with a gap.
    int64_t t[] = {50, 10, 40, 30, 20, 70, 60, 90, 80, 110, 100, 5, 120};
    for (int i = 0; i < 13; i++) oracle_record(g.r, 10 + i, t[i], 0, 0);
    int64_t mtp;
    oracle_for_height(g.r, 10, &mtp, nullptr);
    EXPECT_EQ(mtp, 0);
    oracle_for_height(g.r, 11, &mtp, nullptr);
    EXPECT_EQ(mtp, 50);
    oracle_for_height(g.r, 12, &mtp, nullptr);  // 50, 10 -> upper middle
    EXPECT_EQ(mtp, 50);
    // For height 23 the 11 blocks 12..22 count, never the first two.
    oracle_for_height(g.r, 23, &mtp, nullptr);
    // These are t[2] to t[12]. Sorted, the sixth of the eleven is 70; with the first two times let
    // in, the middle of thirteen would be 60, so a window too wide shows up.
    int64_t last11[] = {40, 30, 20, 70, 60, 90, 80, 110, 100, 5, 120};
    EXPECT_EQ(mtp, sm_mtp(last11, 11));
    // A height far above the ring uses the newest 11.
    int64_t m2;
    oracle_for_height(g.r, 1000, &m2, nullptr);
    EXPECT_EQ(m2, mtp);
}

TEST(OracleRing, RateWindow) {
    Ring g;
    oracle_set_subsidy(g.r, 1000);
    // 20,000 entries; each block's fee per byte encodes its height, so the median tells
    // which heights were taken.
    for (int64_t h = 0; h < 20000; h++) oracle_record(g.r, h, h, 1000 + h * 10, 10);
    // Entries 15,000 to 19,999 are in the ring too and must not count, as only blocks below the
    // asked height do.
    const int64_t H = 15000;
    uint64_t rate = 0;
    oracle_for_height(g.r, H, nullptr, &rate);
    // Samples are h for h in [H-10081, H-1] (h >= 1); lower median of 10,081 values.
    std::vector<int64_t> a, b, c;
    for (int64_t h = H - 10081; h <= H - 1; h++) {
        a.push_back(1000 + h * 10);
        b.push_back(1000);
        c.push_back(10);
    }
    EXPECT_EQ((int64_t)rate, sm_oracle_rate(a.data(), b.data(), c.data(), (int32_t)a.size()));
    // The window starts at height 4,919 and its middle sample is 5,040 further on, 9,959. Times
    // 200 that gives 1,991,800.
    EXPECT_EQ(rate, (uint64_t)(200 * (H - 10081 + 5040)));
    // One block fewer in the window (height 4,919 would be the 10,082nd).
    a.insert(a.begin(), 1000 + (H - 10082) * 10);
    b.push_back(1000);
    c.push_back(10);
    EXPECT_NE((int64_t)rate, sm_oracle_rate(a.data(), b.data(), c.data(), (int32_t)a.size()));
    // The subsidy set on the ring is what is subtracted.
    oracle_set_subsidy(g.r, 1000 + 10 * 20000);
    oracle_for_height(g.r, H, nullptr, &rate);
    EXPECT_EQ(rate, 1u);
    // Fewer than 1,000 fee-paying blocks: rate 1.
    Ring s;
    for (int64_t h = 0; h < 999; h++) oracle_record(s.r, h, h, 1000000000000LL + 70, 10);
    oracle_for_height(s.r, 999, nullptr, &rate);
    EXPECT_EQ(rate, 1u);
    // The thousandth paying block tips it over: 70 in fees over 10 bytes is 7 per byte, times 200
    // is 1,400.
    oracle_record(s.r, 999, 999, 1000000000000LL + 70, 10);
    oracle_for_height(s.r, 1000, nullptr, &rate);
    EXPECT_EQ(rate, 1400u);
}
