// Invariant checker: what it counts, what it prints, and that it keeps counting.
#include <string>

#include "common/test_util.h"
#include "selfcheck/sc_gen.h"

namespace {

// The lease times below are offsets from this value, and its digits are also written out in the
// expected message prefixes, so a change here means editing those strings as well.
constexpr int64_t MTP = 1000000;

// Owns one sm_state for the length of a scope. Pass it by reference, as check does: a copied State
// would hold the same pointer and free it twice.
struct State {
    sm_state *s = sm_new(0);
    ~State() { sm_free(s); }
    // Sets only the state and the lease; a test fills price, expiries and legs through the
    // returned pointer, and does so before it adds the next row.
    sm_row *row(const char *name, uint32_t st, int64_t lease) {
        sm_row *r = sm_add_name(s, name, strlen(name));
        r->st = st;
        r->lease_expiry = lease;
        return r;
    }
};

// Counts occurrences anywhere in the text, so the result is a number of lines only while the
// prefix appears once in each.
int count_lines(const std::string &s, const std::string &prefix) {
    int n = 0;
    for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) n++;
    return n;
}

// The capture surrounds just the checker call, so out holds its text and nothing else. Both halves
// must run: gtest allows one stdout capture at a time.
int32_t check(State &st, std::string *out) {
    testing::internal::CaptureStdout();
    int32_t n = sm_check_invariants(st.s, MTP);
    *out = testing::internal::GetCapturedStdout();
    return n;
}

}  // namespace

TEST(Invariants, EmptyStateIsClean) {
    State st;
    std::string out;
    EXPECT_EQ(check(st, &out), 0);
    EXPECT_EQ(out, "");
}

TEST(Invariants, SingleRowBoundaries) {
    // A null msg means nothing may be printed. The pair of offers pins the buffer: 2800 + 7200 =
    // 10000 still fits the lease, 2801 gives 10001 and fails. The price -2 has the bits of 2^64 -
    // 2 and must pass the floor, where 3 passes and 2 fails.
    struct Case {
        const char *what;
        uint32_t st;
        int64_t lease, offer, reserve;
        int64_t price;
        uint64_t legs;
        int32_t want;
        const char *msg;
    } cases[] = {
        {"lease equal to mtp", SM_OWNED, MTP, 0, 0, 0, 0, 1, "row with lapsed lease survived preblock"},
        {"lease one second later", SM_OWNED, MTP + 1, 0, 0, 0, 0, 0, nullptr},
        {"lease at mtp + MAX_LEASE", SM_OWNED, MTP + MAX_LEASE, 0, 0, 0, 0, 0, nullptr},
        {"lease past MAX_LEASE", SM_OWNED, MTP + MAX_LEASE + 1, 0, 0, 0, 0, 1,
         "lease_expiry exceeds mtp + MAX_LEASE"},
        {"unknown state", 4, MTP + 100, 0, 0, 0, 0, 1, "row in an unknown state"},
        {"listed at the floor", SM_LISTED, MTP + 100000, MTP + 18000, 0, 3, 0, 0, nullptr},
        {"listed below the floor", SM_LISTED, MTP + 100000, MTP + 18000, 0, 2, 0, 1,
         "listed below price floor"},
        {"huge price is above the floor", SM_LISTED, MTP + 100000, MTP + 18000, 0, -2, 0, 0, nullptr},
        {"offer too close to the lease", SM_OFFERED, MTP + 10000, MTP + 2801, 0, 5, 0, 1,
         "offer_expiry + REORG_BUFFER > lease_expiry"},
        {"offer just fits", SM_OFFERED, MTP + 10000, MTP + 2800, 0, 5, 0, 0, nullptr},
        {"reservation outlives the listing", SM_RESERVED, MTP + 100000, MTP + 1000, MTP + 1001, 400, 2,
         1, "reserve_expiry > offer_expiry (nesting)"},
        {"legs above the price", SM_RESERVED, MTP + 100000, MTP + 1000, MTP + 1000, 3, 2, 1,
         "price < deposit legs (settle would underflow)"},
        {"legs equal to the price pass here", SM_RESERVED, MTP + 100000, MTP + 1000, MTP + 1000, 4, 2, 0,
         nullptr},
    };
    for (const auto &c : cases) {
        // A new state for each case, since all rows share one name and would otherwise count as
        // duplicates.
        State st;
        sm_row *r = st.row("name", c.st, c.lease);
        r->offer_expiry = c.offer;
        r->reserve_expiry = c.reserve;
        r->price = c.price;
        // Both legs get the value, so 2 means a deposit of 4: price 3 fails, price 4 passes.
        r->burn_leg = r->pay_leg = c.legs;
        std::string out;
        EXPECT_EQ(check(st, &out), c.want) << c.what;
        if (c.msg)
            EXPECT_EQ(out, std::string("INVARIANT VIOLATION @mtp 1000000: ") + c.msg + "\n") << c.what;
        else
            EXPECT_EQ(out, "") << c.what;
    }
}

// Rows a, b and c break one rule each, d and e two each: 3 + 4 = 7. The return value counts them
// all while the printing stops at five.
TEST(Invariants, SevenViolationsPrintFiveAndCountAll) {
    State st;
    st.row("a", SM_OWNED, MTP);                     // lapsed
    st.row("b", SM_OWNED, MTP + MAX_LEASE + 1);     // too long
    st.row("c", 7, MTP + 1000);                     // unknown state
    sm_row *d = st.row("d", SM_LISTED, MTP + 10000);  // below floor and too close
    d->price = 2;
    d->offer_expiry = MTP + 5000;
    sm_row *e = st.row("e", SM_RESERVED, MTP + 100000);  // nesting and legs
    e->price = 100;
    e->offer_expiry = MTP + 1000;
    e->reserve_expiry = MTP + 2000;
    e->burn_leg = e->pay_leg = 60;
    std::string out;
    EXPECT_EQ(check(st, &out), 7);
    EXPECT_EQ(count_lines(out, "INVARIANT VIOLATION @mtp 1000000: "), 5);
}

// Three equal names give one violation, not two or three; "other" shares their lease to show that
// only the name matters.
TEST(Invariants, DuplicatesCountOnce) {
    State st;
    for (int i = 0; i < 3; i++) st.row("dup", SM_OWNED, MTP + 10);
    st.row("other", SM_OWNED, MTP + 10);
    std::string out;
    EXPECT_EQ(check(st, &out), 1);
    EXPECT_EQ(out, "INVARIANT VIOLATION @mtp 1000000: duplicate name in owned set\n");
}
