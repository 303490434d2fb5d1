// Claims and leases: the water-fill table, claims with same-block displacement, the
// commitment's lifetime, renewals and the anchor rule.
#include <climits>
#include <vector>

#include "ops_fixture.h"

using namespace opsfx;

namespace {

// Water-fill straight over restored rows. Rows are handed over out of name order to
// check that the fill follows name order, not the caller's order.
TEST(SmWaterfill, Table) {
    const int64_t now = T0;
    const struct {
        const char *what;
        std::vector<int64_t> left;  // seconds of lease left per row, rows named a, b, c...
        int64_t rate, burn;
        std::vector<int64_t> want;  // days added per row, in name order
        int64_t caps, forfeits;
    } cases[] = {
        {"7 days over three", {0, 0, 0}, 28, 7, {3, 2, 2}, 0, 0},
        {"50 days, caps 10 and 100", {355 * DAY, 265 * DAY}, 28, 50, {10, 40}, 1, 0},
        {"remainder one day each in name order", {364 * DAY, 0, 0}, 28, 6, {1, 3, 2}, 1, 0},
        {"exactly the caps", {355 * DAY, 360 * DAY}, 28, 15, {10, 5}, 2, 0},
        {"more than the caps", {355 * DAY, 360 * DAY}, 28, 16, {10, 5}, 2, 1},
        {"400 days on a fresh row", {0}, 28, 400, {365}, 1, 1},
        {"0 days", {0, 0}, 28, 0, {0, 0}, 0, 0},
        {"364.5 days left: cap 0", {364 * DAY + DAY / 2}, 28, 5, {0}, 0, 0},
        {"rate 0 counts as 1", {0}, 0, 1, {28}, 0, 0},
        {"negative rate counts as 1", {0}, -5, 2, {56}, 0, 0},
        {"days past 64 bits", {0, 100 * DAY}, 1, INT64_MAX, {365, 265}, 2, 1},
        {"burn below a day", {0}, 2800, 99, {0}, 0, 0},
        {"negative burn pays nothing", {0, 0}, 28, -1, {0, 0}, 0, 0},
        {"most negative burn pays nothing", {0}, 28, INT64_MIN, {0}, 0, 0},
    };
    for (const auto &c : cases) {
        Chain ch;
        std::vector<sm_row *> rows;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.left.size(); i++) names.push_back(std::string(1, char('a' + i)));
        for (size_t i = c.left.size(); i-- > 0;)
            rows.push_back(ch.put(names[i], addr(1), now + c.left[i]));
        // Pointers are stable once every row is in place.
        rows.clear();
        for (size_t i = c.left.size(); i-- > 0;) rows.push_back(ch.row(names[i]));
        sm_waterfill(ch.st, now, c.rate, c.burn, rows.data(), (int32_t)rows.size());
        for (size_t i = 0; i < c.left.size(); i++)
            EXPECT_EQ(ch.row(names[i])->lease_expiry, now + c.left[i] + c.want[i] * DAY)
                << c.what << " row " << names[i];
        EXPECT_EQ(ch.ev(SM_EV_WATERFILL_CAP), c.caps) << c.what;
        EXPECT_EQ(ch.ev(SM_EV_WATERFILL_FORFEIT), c.forfeits) << c.what;
    }
}

TEST(SmWaterfill, NoRowsDoesNothing) {
    Chain ch;
    sm_waterfill(ch.st, T0, 28, 1000, nullptr, 0);
    EXPECT_EQ(ch.ev(SM_EV_WATERFILL_FORFEIT), 0);
}

TEST(SmClaim, CommitmentServesOnlyLaterBlocks) {
    Chain ch;
    const Addr a = addr(1, 1);
    ch.commit(a, 7, "alpha");
    ch.claim(a, 7, "alpha", 30);  // same block
    EXPECT_EQ(ch.row("alpha"), nullptr);

    ch.next();
    ch.claim(a, 7, "alpha", 30);
    sm_row *r = ch.row("alpha");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hex20(r->owner), hex20(a.h));
    EXPECT_EQ(r->owner_type, 1);  // the claimant's own type
    EXPECT_EQ(r->st, SM_OWNED);
    EXPECT_EQ(r->lease_expiry, ch.T() + 30 * DAY);
    EXPECT_EQ(ch.mut(a), ch.H());
    EXPECT_EQ(ch.ev(SM_EV_CLAIM_MINT), 1);

    // The commitment is not consumed, but the name now exists: a later claim does nothing.
    ch.next();
    ch.claim(a, 7, "alpha", 30);
    EXPECT_EQ(ch.ev(SM_EV_CLAIM_MINT), 1);
}

TEST(SmClaim, WrongSaltOrClaimantDoesNothing) {
    Chain ch;
    ch.commit(addr(1), 7, "alpha");
    ch.next();
    ch.claim(addr(1), 8, "alpha", 30);
    ch.claim(addr(2), 7, "alpha", 30);
    EXPECT_EQ(ch.row("alpha"), nullptr);
}

TEST(SmClaim, BurnMustBuyADay) {
    const struct {
        int64_t rate, burn;
        bool minted;
    } cases[] = {
        {1000, 36, true},    // ceil(1000 / 28) buys one day
        {1000, 35, false},
        {28, 0, false},
        {28, -1, false},     // a negative output value pays nothing
        {28, INT64_MIN, false},
        {0, 1, true},        // rate 0 counts as 1
    };
    for (const auto &c : cases) {
        Chain ch;
        ch.rate = c.rate;
        ch.commit(addr(1), 7, "alpha");
        ch.next();
        ch.claim(addr(1), 7, "alpha", c.burn);
        sm_row *r = ch.row("alpha");
        EXPECT_EQ(r != nullptr, c.minted) << c.rate << " " << c.burn;
        if (r) {
            EXPECT_GE(r->lease_expiry, ch.T() + DAY);
        }
    }
}

TEST(SmClaim, FourHundredDaysCapAtAYear) {
    Chain ch;
    ch.commit(addr(1), 7, "alpha");
    ch.next();
    ch.claim(addr(1), 7, "alpha", 400);
    ASSERT_NE(ch.row("alpha"), nullptr);
    EXPECT_EQ(ch.row("alpha")->lease_expiry, ch.T() + MAX_LEASE);
    EXPECT_EQ(ch.ev(SM_EV_WATERFILL_CAP), 1);
    EXPECT_EQ(ch.ev(SM_EV_WATERFILL_FORFEIT), 1);
}

TEST(SmClaim, CommitmentLifetime) {
    // Commitments made at median time past t serve claims up to t + 18,000.
    Chain ch;
    const int64_t t = ch.T();
    ch.commit(addr(1), 7, "early");
    ch.commit(addr(1), 7, "late");
    ch.at(ch.H() + 1, t + 18000);
    ch.claim(addr(1), 7, "early", 10);
    EXPECT_NE(ch.row("early"), nullptr);
    ch.at(ch.H() + 1, t + 18001);
    ch.claim(addr(1), 7, "late", 10);
    EXPECT_EQ(ch.row("late"), nullptr);
}

// Two claims of one name in one block: the earlier commitment wins whatever the order.
TEST(SmClaim, SameBlockDisplacement) {
    const Addr a = addr(1), b = addr(2, 1);
    for (int earlier_first : {1, 0}) {
        for (int same_height : {0, 1}) {
            Chain ch;
            // a's commitment is the earlier one: a lower height, or the same height and a
            // lower transaction index.
            ch.commit(a, 7, "alpha");
            if (!same_height) ch.next();
            ch.commit(b, 9, "alpha");
            ch.next();
            if (earlier_first) {
                ch.claim(a, 7, "alpha", 10);
                ch.claim(b, 9, "alpha", 20);
            } else {
                ch.claim(b, 9, "alpha", 20);
                ch.claim(a, 7, "alpha", 10);
            }
            sm_row *r = ch.row("alpha");
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(hex20(r->owner), hex20(a.h)) << earlier_first << same_height;
            EXPECT_EQ(r->owner_type, 0);
            // The winner's lease starts afresh at T with its own burn.
            EXPECT_EQ(r->lease_expiry, ch.T() + 10 * DAY);
            EXPECT_EQ(ch.ev(SM_EV_CLAIM_MINT), 1);
            EXPECT_EQ(ch.ev(SM_EV_CLAIM_DISPLACE), earlier_first ? 0 : 1);
            EXPECT_EQ(ch.mut(a), ch.H());
            EXPECT_EQ(ch.mut(b), earlier_first ? 0 : ch.H());
        }
    }
}

TEST(SmClaim, NameFromAnEarlierBlockCannotBeDisplaced) {
    Chain ch;
    ch.commit(addr(1), 7, "alpha");
    ch.commit(addr(2), 9, "alpha");
    ch.next();
    ch.claim(addr(2), 9, "alpha", 10);  // later commitment wins this block
    ch.next();
    ch.claim(addr(1), 7, "alpha", 10);  // earlier commitment, but the next block
    EXPECT_EQ(hex20(ch.row("alpha")->owner), hex20(addr(2).h));
    EXPECT_EQ(ch.ev(SM_EV_CLAIM_DISPLACE), 0);
}

// Displacement needs the block's claimant to still hold the name as its plain owner: a
// claimant that transfers or lists it later in the same block keeps the earlier claim
// out, even though that claim's commitment is earlier.
TEST(SmClaim, DisplacementNeedsTheClaimantAsOwner) {
    const Addr a = addr(1), b = addr(2), dest = addr(3);
    for (int how : {0, 1}) {
        Chain ch;
        ch.commit(a, 7, "alpha");
        ch.commit(b, 9, "alpha");
        ch.next();
        ch.claim(b, 9, "alpha", 30);
        if (how == 0) {
            ch.run1(b, SM_OP_TRANSFERNAME, 0, "alpha",
                    [](sm_carrier &c) { memcpy(c.hash160, addr(3).h, 20); });
        } else {
            ch.run1(b, SM_OP_SELL, 0, "alpha", [](sm_carrier &c) { c.price = 1000; });
            ASSERT_EQ(ch.row("alpha")->st, SM_LISTED);
        }
        ch.claim(a, 7, "alpha", 10);
        sm_row *r = ch.row("alpha");
        EXPECT_EQ(hex20(r->owner), hex20(how == 0 ? dest.h : b.h)) << how;
        EXPECT_EQ(ch.ev(SM_EV_CLAIM_DISPLACE), 0) << how;
    }
}

TEST(SmRenewName, HolderOnlyAnyState) {
    Chain ch;
    const Addr a = addr(1, 1);
    ch.put("alpha", a, T0 + 10 * DAY);
    ch.put("beta", a, T0 + 10 * DAY);
    ch.next();
    ch.run1(addr(2), SM_OP_RENEWNAME, 5, "alpha");  // not the holder
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + 10 * DAY);
    ch.run1(addr(1, 0), SM_OP_RENEWNAME, 5, "alpha");  // same hash160, other type
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + 15 * DAY);
    ch.run1(a, SM_OP_RENEWNAME, -5, "alpha");
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + 15 * DAY);

    // A listed name is renewed by its seller, with op 1 and with op 5.
    ch.run1(a, SM_OP_SELL, 0, "beta", [](sm_carrier &c) { c.price = 100; });
    ASSERT_EQ(ch.row("beta")->st, SM_LISTED);
    ch.run1(a, SM_OP_RENEWNAME, 3, "beta");
    EXPECT_EQ(ch.row("beta")->lease_expiry, T0 + 13 * DAY);
    ch.run1(a, SM_OP_RENEW, 2, "");  // all of a's names: alpha and beta
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + 16 * DAY);
    EXPECT_EQ(ch.row("beta")->lease_expiry, T0 + 14 * DAY);
    EXPECT_EQ(ch.mut(a), 0);  // renewals never touch the mutation height
}

TEST(SmRenew, AnchorRule) {
    const int64_t H = 5000;
    const struct {
        const char *what;
        int64_t mutation;  // 0 for none
        int64_t anchor;
        bool applies;
    } cases[] = {
        {"anchor at H", 0, H, true},
        {"anchor H - 1,024", 0, H - 1024, true},
        {"anchor H - 1,025", 0, H - 1025, false},
        {"anchor H + 1", 0, H + 1, false},
        {"mutation equal to the anchor", H - 10, H - 10, true},
        {"mutation above the anchor", H - 9, H - 10, false},
    };
    for (const auto &c : cases) {
        Chain ch(H);
        const Addr a = addr(1);
        ch.put("alpha", a, T0 + DAY);
        if (c.mutation) sm_bump_mutation(ch.st, a.h, c.mutation);
        Tx t;
        t.in(a);
        set_bits(t.op(SM_OP_RENEW, 4), (uint64_t)c.anchor, {0});
        ch.apply(t);
        EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + (c.applies ? 5 : 1) * DAY) << c.what;
    }
}

TEST(SmRenew, BitmapSelectsByNameOrder) {
    Chain ch;
    const Addr a = addr(1);
    for (const char *n : {"delta", "alpha", "charlie", "bravo"}) ch.put(n, a, T0 + DAY);
    ch.put("other", addr(2), T0 + DAY);
    ch.next();
    Tx t;
    t.in(a);
    set_bits(t.op(SM_OP_RENEW, 8), (uint64_t)ch.H(), {1, 3});  // bravo and delta
    ch.apply(t);
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + DAY);
    EXPECT_EQ(ch.row("bravo")->lease_expiry, T0 + 5 * DAY);
    EXPECT_EQ(ch.row("charlie")->lease_expiry, T0 + DAY);
    EXPECT_EQ(ch.row("delta")->lease_expiry, T0 + 5 * DAY);

    // Bits past the signer's names select nothing; the burn is simply gone.
    Tx u;
    u.in(a);
    set_bits(u.op(SM_OP_RENEW, 8), (uint64_t)ch.H(), {4, 9});
    ch.apply(u);
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + DAY);
    EXPECT_EQ(ch.row("bravo")->lease_expiry, T0 + 5 * DAY);

    // An anchor with an empty bitmap renews them all.
    Tx v;
    v.in(a);
    sm_carrier &c = v.op(SM_OP_RENEW, 4);
    c.has_anchor = 1;
    c.anchor = (uint64_t)ch.H();
    ch.apply(v);
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + 2 * DAY);
    EXPECT_EQ(ch.row("delta")->lease_expiry, T0 + 6 * DAY);
    EXPECT_EQ(ch.row("other")->lease_expiry, T0 + DAY);
}

TEST(SmRenew, NegativeBurnRenewsNothing) {
    Chain ch;
    ch.put("alpha", addr(1), T0 + DAY);
    ch.next();
    ch.run1(addr(1), SM_OP_RENEW, -1, "");
    EXPECT_EQ(ch.row("alpha")->lease_expiry, T0 + DAY);
    EXPECT_EQ(ch.ev(SM_EV_WATERFILL_FORFEIT), 0);
}

}  // namespace
