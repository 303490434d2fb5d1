// Median time past and oracle rate: the documented examples and the overflow edges.
#include <climits>
#include <vector>

#include "common/test_util.h"
#include "statemachine/sm_rate.h"

namespace {

// The middle is index n / 2 of the sorted times: two values use index 1, eleven use index 5.
TEST(SmMtp, Table) {
    const struct {
        std::vector<int64_t> times;
        int64_t want;
    } cases[] = {
        {{}, 0},
        {{42}, 42},
        {{10, 20}, 20},                                        // upper of the two middles
        {{5, 1, 3}, 3},                                        // sorted first
        {{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6},              // sixth smallest of 11
        {{1000, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6},        // first of 12 plays no part
        {{-1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6},
        {{INT64_MIN, INT64_MAX, 0}, 0},                        // signed order
        {{-5, -7}, -5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sm_mtp(c.times.data(), (int32_t)c.times.size()), c.want) << c.times.size();
    // A count of -1 must give 0 like an empty list, although the pointer itself is valid.
    int64_t one = 9;
    EXPECT_EQ(sm_mtp(&one, -1), 0);
}

TEST(CmpI64, Order) {
    // INT64_MIN - INT64_MAX does not fit in 64 bits, so this pair catches a comparison done by
    // subtraction.
    int64_t lo = INT64_MIN, hi = INT64_MAX, z = 0;
    EXPECT_EQ(cmp_i64(&lo, &hi), -1);
    EXPECT_EQ(cmp_i64(&hi, &lo), 1);
    EXPECT_EQ(cmp_i64(&z, &z), 0);
}

// Three parallel columns, one index per block. add() pushes to all three, which keeps them the
// same length; rate() relies on that because it passes only the size of a.
struct Blocks {
    std::vector<int64_t> a, b, c;
    void add(int64_t coinbase, int64_t subsidy, int64_t size, int n = 1) {
        for (int i = 0; i < n; i++) {
            a.push_back(coinbase);
            b.push_back(subsidy);
            c.push_back(size);
        }
    }
    int64_t rate() const { return sm_oracle_rate(a.data(), b.data(), c.data(), (int32_t)a.size()); }
};

TEST(SmOracleRate, Table) {
    // The fee is coinbase minus subsidy, so SUB + 7000 stands for a fee of 7000. Over 1000 bytes
    // that is a sample of 7, and the rate is 200 times the median: 1400.
    const int64_t SUB = 10000 * 100000000LL;
    struct Case {
        const char *what;
        Blocks blocks;
        int64_t want;
    };
    std::vector<Case> cases;
    auto with = [](auto fill) {
        Blocks b;
        fill(b);
        return b;
    };
    cases.push_back({"no blocks", {}, 1});
    cases.push_back({"999 fee blocks", with([&](Blocks &b) { b.add(SUB + 7000, SUB, 1000, 999); }), 1});
    cases.push_back({"1000 blocks at 7/byte", with([&](Blocks &b) { b.add(SUB + 7000, SUB, 1000, 1000); }), 1400});
    // There are 1999 blocks here, but only 999 have a positive fee, one short of the 1000 samples
    // needed.
    cases.push_back({"fee-less blocks are not samples", with([&](Blocks &b) {
                         b.add(SUB + 7000, SUB, 1000, 999);
                         b.add(SUB, SUB, 1000, 500);
                         b.add(SUB - 5, SUB, 1000, 500);
                     }), 1});
    // The two middle samples are 3 and 9. The lower one gives 3 * 200 = 600, the upper would give
    // 1800.
    cases.push_back({"lower median of an even count", with([&](Blocks &b) {
                         b.add(SUB + 3000, SUB, 1000, 500);
                         b.add(SUB + 9000, SUB, 1000, 500);
                     }), 600});
    cases.push_back({"median 499999 is below the cap", with([&](Blocks &b) { b.add(SUB + 499999, SUB, 1, 1000); }), 99999800});
    cases.push_back({"median 500000 hits the cap", with([&](Blocks &b) { b.add(SUB + 500000, SUB, 1, 1000); }), 100000000});
    cases.push_back({"size 0 and 1 count as one byte", with([&](Blocks &b) {
                         b.add(SUB + 5, SUB, 0, 500);
                         b.add(SUB + 5, SUB, 1, 500);
                     }), 1000});
    // 999 / 1000 rounds down to 0, so 5000 blocks add nothing and 999 samples remain.
    cases.push_back({"fee below size gives dropped zero samples", with([&](Blocks &b) {
                         b.add(SUB + 999, SUB, 1000, 5000);
                         b.add(SUB + 2000, SUB, 1000, 999);
                     }), 1});
    cases.push_back({"negative size counts as one byte", with([&](Blocks &b) { b.add(SUB + 3, SUB, -40, 1000); }), 600});
    // a - b = 2^64 - 1 must not wrap; the sample exceeds 2^63 - 1 and is dropped.
    cases.push_back({"full-range fee over one byte is dropped", with([&](Blocks &b) { b.add(INT64_MAX, INT64_MIN, 1, 1000); }), 1});
    // Same fee over two bytes: sample 2^63 - 1 is kept, 200 x it needs 128 bits, capped.
    cases.push_back({"full-range fee over two bytes caps", with([&](Blocks &b) { b.add(INT64_MAX, INT64_MIN, 2, 1000); }), 100000000});
    // The true difference is -(2^64 - 1), which wraps to 1 in 64 bits. Taken as a fee of 1 it
    // would give 200 instead of 1.
    cases.push_back({"huge negative difference is no fee", with([&](Blocks &b) { b.add(INT64_MIN, INT64_MAX, 1, 1000); }), 1});
    for (const auto &c : cases) EXPECT_EQ(c.blocks.rate(), c.want) << c.what;

    // These blocks give 1400 with their real count; a negative count must be treated as no blocks.
    Blocks b;
    b.add(SUB + 7000, SUB, 1000, 1000);
    EXPECT_EQ(sm_oracle_rate(b.a.data(), b.b.data(), b.c.data(), -3), 1);
}

}  // namespace
