// Name state tables: the name rule, growth, removal, lookups and their indexes.
#include "statemachine/sm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns one sm_state for the length of a test. The destructor frees it, so a failed ASSERT, which
// returns from the test body at once, still releases the tables. The arrow operator reaches the
// state's fields, while s.st is the raw pointer the sm_ functions take.
struct State {
    sm_state *st;
    explicit State(int64_t activation = 0) : st(sm_new(activation)) {}
    ~State() { sm_free(st); }
    sm_state *operator->() { return st; }
};

// Distinct valid names for distinct non-negative i. Their byte order is not numeric order: "n10"
// sorts before "n2".
std::string nm(int i) {
    char b[16];
    snprintf(b, sizeof b, "n%d", i);
    return b;
}

sm_row *add(sm_state *st, const std::string &n) { return sm_add_name(st, n.c_str(), n.size()); }

// Spreads the low 16 bits of k over the first and last byte, so keys below 65536 give distinct
// hashes that differ at either end. For example 300 (0x012C) gives out[0] = 0x2C and out[19] =
// 0x01.
void h160(uint8_t *out, int k) {
    memset(out, 0, 20);
    out[0] = uint8_t(k);
    out[19] = uint8_t(k >> 8);
}

// The hyphen cases separate two rules: no hyphen at either end, and no hyphens in both the third
// and fourth place. So "ab--c" fails while "a--b" and "abc--d" pass. The last two rows pin the
// length limit, 32 bytes accepted and 33 refused.
TEST(State, NameRule) {
    struct {
        const char *t;
        int ok;
    } cases[] = {
        {"a", 1}, {"0", 1}, {"a-b", 1}, {"abc-", 0}, {"-abc", 0}, {"-", 0}, {"", 0},
        {"ab--", 0}, {"ab--c", 0}, {"a--b", 1}, {"abc--d", 1}, {"xn--p1ai", 0},
        {"Abc", 0}, {"a.b", 0}, {"a b", 0}, {"a,b", 0}, {"\xc3\xa9", 0},
        {"abcdefghijklmnopqrstuvwxyz012345", 1}, {"abcdefghijklmnopqrstuvwxyz0123456", 0},
    };
    for (auto &k : cases) EXPECT_EQ(sm_name_valid(k.t, strlen(k.t)), k.ok) << k.t;
    // The length is passed by hand because strlen would stop at the zero byte and test only "ab",
    // which is valid.
    EXPECT_EQ(sm_name_valid("ab\0c", 4), 0);
    EXPECT_EQ(sm_name_valid(nullptr, 0), 0);
}

TEST(State, NewAndFree) {
    sm_state *st = sm_new(42);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->activation, 42);
    EXPECT_EQ(st->height, 0);
    EXPECT_EQ(st->n_rows, 0);
    sm_free(st);
    sm_free(nullptr);
}

// Forty entries outgrow the first sixteen slots and then the next thirty-two, so every table grows
// twice. The values are read back only after the last growth, which shows that both the entries
// and the lookups survive it.
TEST(State, TablesGrowPastSixteen) {
    State s;
    uint8_t h[20], c[32] = {};
    for (int i = 0; i < 40; i++) {
        add(s.st, nm(i))->lease_expiry = 1000 + i;
        c[0] = uint8_t(i);
        sm_commit_add(s.st, c, i, i, 100 + i);
        h160(h, i + 1);
        // Heights start at 1 because 0 is what sm_last_mutation returns for an unknown hash; a
        // lost first entry would otherwise look correct.
        sm_bump_mutation(s.st, h, i + 1);
        // The 17th entry is the first that does not fit in sixteen slots, so the capacity has just
        // doubled here.
        if (i == 16) {
            EXPECT_EQ(s->cap_rows, 32);
            EXPECT_EQ(s->cap_commits, 32);
            EXPECT_EQ(s->cap_muts, 32);
        }
    }
    for (int i = 0; i < 40; i++) {
        sm_row *r = sm_find_name(s.st, nm(i).c_str());
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->lease_expiry, 1000 + i);
        EXPECT_EQ(s->commits[i].height, i);
        h160(h, i + 1);
        EXPECT_EQ(sm_last_mutation(s.st, h), i + 1);
    }
}

TEST(State, RemovalKeepsEveryOtherRowFindable) {
    for (int which : {0, 1, 2}) {  // only row, last row, middle row
        State s;
        int n = which == 0 ? 1 : 5;
        // The price tags each row with its own number, so a lookup that lands on the wrong row
        // after the removal is caught, not just one that finds nothing.
        for (int i = 0; i < n; i++) add(s.st, nm(i))->price = i;
        int victim = which == 0 ? 0 : which == 1 ? n - 1 : 2;
        sm_remove_name(s.st, sm_find_name(s.st, nm(victim).c_str()));
        EXPECT_EQ(s->n_rows, n - 1);
        EXPECT_EQ(sm_find_name(s.st, nm(victim).c_str()), nullptr);
        for (int i = 0; i < n; i++) {
            if (i == victim) continue;
            sm_row *r = sm_find_name(s.st, nm(i).c_str());
            ASSERT_TRUE(r);
            EXPECT_EQ(r->price, i);
        }
    }
}

TEST(State, AddedNameIsZeroedAndBounded) {
    State s;
    sm_row *r = add(s.st, "abc");
    EXPECT_STREQ(r->name, "abc");
    EXPECT_EQ(r->name_len, 3);
    EXPECT_EQ(r->lease_expiry, 0);
    EXPECT_EQ(r->st, SM_OWNED);
    EXPECT_EQ(sm_find_name(s.st, "ab"), nullptr);
    EXPECT_EQ(sm_find_name(s.st, "abcd"), nullptr);
    // Forty characters is longer than any valid name; the lookup must answer null for it just as
    // for a short unknown name.
    EXPECT_EQ(sm_find_name(s.st, std::string(40, 'a').c_str()), nullptr);
    EXPECT_EQ(sm_lookup(s.st, "abc"), r);
}

TEST(State, MutationHeights) {
    State s;
    uint8_t a[20], b[20];
    h160(a, 1);
    h160(b, 2);
    EXPECT_EQ(sm_last_mutation(s.st, a), 0);
    sm_bump_mutation(s.st, a, 50);
    EXPECT_EQ(sm_last_mutation(s.st, a), 50);
    // A lower height must not pull the record back: 50 stays after a bump to 40, and the repeated
    // hash adds no second entry.
    sm_bump_mutation(s.st, a, 40);
    EXPECT_EQ(sm_last_mutation(s.st, a), 50);
    EXPECT_EQ(s->n_muts, 1);
    sm_bump_mutation(s.st, b, 7);
    EXPECT_EQ(s->n_muts, 2);
    EXPECT_EQ(sm_last_mutation(s.st, b), 7);
    sm_bump_mutation(s.st, a, 51);
    EXPECT_EQ(sm_last_mutation(s.st, a), 51);
}

// The expected values follow 28 * burn >= rate: 2 * 28 = 56 covers a rate of 29, 1 * 28 does not.
// A rate of zero or below is covered by a burn of 1. The INT64_MAX rows need an answer that does
// not overflow, since 28 times those burns can exceed 64 bits.
TEST(State, LeaseCoversDay) {
    const int64_t big = INT64_MAX;
    struct {
        int64_t burn, rate;
        int ok;
    } cases[] = {
        {0, 28, 0},    {1, 28, 1},      {1, 29, 0},     {2, 29, 1},        {1, 0, 1},
        {1, -5, 1},    {-1, 28, 0},     {big, big, 1},  {big / 28, big, 0}, {big / 28 + 1, big, 1},
        {100, 2800, 1}, {99, 2800, 0},
    };
    for (auto &k : cases) EXPECT_EQ(sm_lease_covers_day(k.burn, k.rate), k.ok) << k.burn << " " << k.rate;
}

TEST(State, ClearKeepsActivationCountersAndCapacity) {
    State s(9);
    uint8_t h[20] = {1}, c[32] = {2};
    for (int i = 0; i < 20; i++) add(s.st, nm(i));
    sm_commit_add(s.st, c, 1, 0, 5);
    sm_bump_mutation(s.st, h, 3);
    sm_scratch_append(s.st, "x");
    s->height = 5;
    s->time = 6;
    s->rate = 7;
    s->ev[SM_EV_LAPSE] = 11;
    int32_t cap = s->cap_rows;
    sm_clear(s.st);
    EXPECT_EQ(s->activation, 9);
    EXPECT_EQ(s->ev[SM_EV_LAPSE], 11);
    EXPECT_EQ(s->cap_rows, cap);
    EXPECT_EQ(s->n_rows + s->n_commits + s->n_muts + s->n_scratch, 0);
    EXPECT_EQ(s->height + s->time + s->rate, 0);
    EXPECT_EQ(sm_find_name(s.st, "n1"), nullptr);
    EXPECT_EQ(sm_last_mutation(s.st, h), 0);
    EXPECT_EQ(sm_commit_best(s.st, c, 100), nullptr);
    EXPECT_EQ(sm_scratch_find(s.st, "x"), nullptr);
    // Adding a name that existed before the clear shows the emptied index accepts it again.
    add(s.st, "n1");
    EXPECT_TRUE(sm_find_name(s.st, "n1"));
}

TEST(State, HeldRowsFollowTheHolderSortedByName) {
    State s;
    uint8_t a[20], b[20];
    h160(a, 1);
    h160(b, 2);
    for (const char *n : {"zz", "b", "aa", "c0"}) memcpy(add(s.st, n)->owner, a, 20);
    sm_row *listed = sm_find_name(s.st, "c0");
    listed->st = SM_LISTED;  // holder is now the seller
    memcpy(listed->seller, b, 20);
    std::vector<sm_row *> out;
    ASSERT_EQ(sm_collect_held(s.st, a, out), 3);
    EXPECT_STREQ(out[0]->name, "aa");
    EXPECT_STREQ(out[1]->name, "b");
    EXPECT_STREQ(out[2]->name, "zz");
    // The same vector is passed again, and out[0] must now be b's row, so the call replaces
    // earlier results instead of appending to them.
    ASSERT_EQ(sm_collect_held(s.st, b, out), 1);
    EXPECT_STREQ(out[0]->name, "c0");
    sm_row *cap[2];
    // With room for two of a's three rows, the first two in name order are returned and "zz" is
    // left out.
    ASSERT_EQ(sm_collect_owned(s.st, a, cap, 2), 2);
    EXPECT_STREQ(cap[1]->name, "b");
    EXPECT_EQ(sm_owns(s.st, a, "zz"), 1);
    // The owner field still holds a, but a listed row does not count as owned.
    EXPECT_EQ(sm_owns(s.st, a, "c0"), 0);  // listed
    EXPECT_EQ(sm_owns(s.st, b, "zz"), 0);
    sm_row *p[2] = {sm_find_name(s.st, "zz"), sm_find_name(s.st, "aa")};
    qsort(p, 2, sizeof p[0], cmp_rowptr_name);
    EXPECT_STREQ(p[0]->name, "aa");
}

// A commitment counts only when its height is strictly below the limit given: the one at height 9
// is not found with limit 9 but is with limit 10. At equal heights the lower tx_index wins,
// compared as unsigned.
TEST(State, BestCommitment) {
    State s;
    uint8_t c[32] = {7}, d[32] = {8};
    sm_commit_add(s.st, c, 10, 5, 0);
    sm_commit_add(s.st, c, 10, -1, 0);  // 0xFFFFFFFF unsigned: later than 5
    sm_commit_add(s.st, c, 12, 0, 0);
    sm_commit_add(s.st, d, 3, 0, 0);
    sm_commit_add(s.st, c, 9, 3, 0);
    EXPECT_EQ(sm_commit_best(s.st, c, 9), nullptr);
    const sm_commit *b = sm_commit_best(s.st, c, 10);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->height, 9);
    // Entry 4 is the one at height 9. Moving it past the limit leaves the two at height 10, where
    // index 5 beats -1.
    s->commits[4].height = 100;  // hand edits of fields are seen
    b = sm_commit_best(s.st, c, 11);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->height, 10);
    EXPECT_EQ(b->tx_index, 5);
}

// The counts 9, 2 and 17 each go one past the starting capacities of 8, 1 and 16.
TEST(State, TransactionArraysGrow) {
    sm_tx tx;
    for (int i = 0; i < 9; i++) {
        int32_t k = -1;
        sm_input *in = sm_tx_input(&tx, &k);
        EXPECT_EQ(k, i);
        in->signer[0] = uint8_t(i);
        // The attributed flags sit in an array parallel to the inputs, so both must grow together
        // for index k to be valid in each.
        tx.attributed[k] = uint8_t(i & 1);
    }
    for (int i = 0; i < 2; i++) sm_tx_carrier(&tx)->out_index = i;
    for (int i = 0; i < 17; i++) sm_tx_out(&tx)->value = i;
    std::vector<uint8_t> bm(300, 0xAB);
    tx.carriers[1].bitmap.set(bm.data(), bm.size());
    EXPECT_GT(tx.cap_inputs, 8);
    EXPECT_GT(tx.cap_carriers, 1);
    EXPECT_GT(tx.cap_payees, 16);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(tx.inputs[i].signer[0], i);
        EXPECT_EQ(tx.attributed[i], i & 1);
    }
    EXPECT_EQ(tx.carriers[0].out_index, 0);
    EXPECT_EQ(tx.carriers[1].out_index, 1);
    for (int i = 0; i < 17; i++) EXPECT_EQ(tx.payees[i].value, i);

    sm_tx copy = tx;  // deep: survives the original being freed
    std::vector<sm_tx> many(3, tx);
    sm_tx_free(&tx);
    EXPECT_EQ(tx.n_inputs + tx.n_carriers + tx.n_payees, 0);
    EXPECT_EQ(tx.cap_inputs, 8);
    EXPECT_EQ(copy.n_inputs, 9);
    EXPECT_EQ(copy.attributed[7], 1);
    EXPECT_EQ(copy.carriers[1].bitmap.len, 300);
    EXPECT_EQ(copy.payees[16].value, 16);
    // Growing the vector relocates its elements, so the bitmap must still be intact in its new
    // place.
    many.resize(50);
    EXPECT_EQ(many[2].carriers[1].bitmap.data()[299], 0xAB);
    // reused after free: zeroed entries again
    EXPECT_EQ(sm_tx_carrier(&tx)->ignore, 1u);
    EXPECT_EQ(tx.carriers[0].bitmap.len, 0);
    EXPECT_EQ(sm_tx_input(&tx)->signer[0], 0);
    EXPECT_EQ(tx.attributed[0], 0);
}

TEST(State, ScratchByName) {
    State s;
    EXPECT_EQ(sm_scratch_find(s.st, "a"), nullptr);
    for (int i = 0; i < 20; i++) sm_scratch_append(s.st, nm(i).c_str())->height = i;
    for (int i = 0; i < 20; i++) {
        sm_scratch *e = sm_scratch_find(s.st, nm(i).c_str());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->height, i);
    }
}

// The indexes against plain scans of the table, under random adds, removals and edits
// made through every way a caller can reach a row.
TEST(State, IndexesAgreeWithScans) {
    // The fixed seed makes a failing step reproducible.
    State s;
    std::mt19937_64 rng(7);
    uint8_t h[20];
    for (int step = 0; step < 6000; step++) {
        int k = int(rng() % 300);
        std::string n = nm(k);
        sm_row *r = sm_find_name(s.st, n.c_str());
        switch (rng() % 5) {
        case 0:
            // Adds only when the name is absent, so the table never holds duplicates.
            if (!r) {
                r = add(s.st, n);
                h160(r->owner, int(rng() % 12));
            }
            break;
        case 1:
            if (r) sm_remove_name(s.st, r);
            break;
        case 2:
            if (r) {  // list it: the holder becomes the seller
                r->st = SM_LISTED;
                h160(r->seller, int(rng() % 12));
            }
            break;
        case 3:
            if (r) {
                // The seller written by an earlier listing stays in the row; with the state back
                // to SM_OWNED the holder is read from owner again.
                r->st = SM_OWNED;
                h160(r->owner, int(rng() % 12));
            }
            break;
        case 4:
            // The check also keeps the modulo below from dividing by zero.
            if (s->n_rows) {  // reached through the table: must be re-read by hand
                sm_row *q = &s->rows[rng() % s->n_rows];
                h160(q->owner, int(rng() % 12));
                q->st = SM_OWNED;
                sm_row_reindex(s.st, q);
            }
            break;
        }
        if (step % 97 == 0) {
            for (int who = 0; who < 12; who++) {
                h160(h, who);
                std::vector<std::string> want, got;
                for (int i = 0; i < s->n_rows; i++)
                    if (memcmp(sm_holder(&s->rows[i]), h, 20) == 0) want.push_back(s->rows[i].name);
                // The table is not in name order, so the scan is sorted. The result of
                // sm_collect_held is left as it came, which makes the comparison check its order
                // as well as its contents.
                std::sort(want.begin(), want.end());
                std::vector<sm_row *> out;
                sm_collect_held(s.st, h, out);
                for (sm_row *q : out) got.push_back(q->name);
                ASSERT_EQ(want, got) << "step " << step << " holder " << who;
            }
            // Covers the whole range of names the steps draw from, so removed and never added
            // names must be missing from the index too.
            for (int i = 0; i < 300; i++) {
                bool scan = false;
                for (int j = 0; j < s->n_rows; j++) scan |= nm(i) == s->rows[j].name;
                ASSERT_EQ(scan, sm_find_name(s.st, nm(i).c_str()) != nullptr);
            }
        }
    }
}

}  // namespace
