// The rule functions the builder, the dialogs and the indexer call (statemachine/sm_rules.h)
// pinned against the fold itself: what each function predicts is what folding the action
// does, case by case.
#include <climits>

#include "ops_fixture.h"
#include "statemachine/sm_rules.h"

using namespace opsfx;

namespace {

const Addr SELLER = addr(1);
const Addr BUYER = addr(2);

// A state holding one OWNED row "alpha" of SELLER with the given lease, in a block at T0.
struct One {
    Chain ch;
    explicit One(int64_t lease) { ch.put("alpha", SELLER, lease); }
    sm_row *r() { return ch.row("alpha"); }
    void sell(uint64_t price, uint32_t window) { ch.sell(SELLER, "alpha", price, window); }
    void offer(uint64_t price) { ch.sell_to(SELLER, "alpha", price, BUYER); }
    void reserve(int64_t burn, int64_t paid) {
        Tx t;
        t.in(BUYER);
        t.op(SM_OP_RESERVE, burn, "alpha");
        t.pay(SELLER, paid);
        ch.apply(t);
    }
    // Whole days the fold adds to the row's lease for this burn at this rate and time.
    int64_t days_bought(int64_t burn, int64_t rate, int64_t now) {
        sm_row *rows[1] = {r()};
        const int64_t before = rows[0]->lease_expiry;
        sm_waterfill(ch.st, now, rate, burn, rows, 1);
        return (r()->lease_expiry - before) / DAY;
    }
};

TEST(SmRules, DepositIsWhatAReserveNeeds) {
    const uint64_t prices[] = {3, 199, 200, 399, 400, 123456789, 199999999, 200000000,
                               (uint64_t)INT64_MAX};
    for (uint64_t price : prices) {
        SCOPED_TRACE(price);
        const uint64_t d = sm_deposit(price);
        One o(T0 + 30 * DAY);
        o.sell(price, 0);
        ASSERT_EQ(o.r()->st, SM_LISTED);
        o.reserve((int64_t)d, (int64_t)d - 1);  // one koinu short of the seller's leg
        EXPECT_EQ(o.r()->st, SM_LISTED);
        o.reserve((int64_t)d, (int64_t)d + 1);  // one too many
        EXPECT_EQ(o.r()->st, SM_LISTED);
        o.reserve((int64_t)d, (int64_t)d);
        ASSERT_EQ(o.r()->st, SM_RESERVED);
        EXPECT_EQ(o.r()->burn_leg, d);
        EXPECT_EQ(o.r()->pay_leg, d);
    }
}

TEST(SmRules, ListingPriceFloor) {
    const struct {
        uint64_t price;
        int ok;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {(uint64_t)INT64_MAX + 1, 1}, {UINT64_MAX, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(sm_listing_price_ok(c.price), c.ok);
        One o(T0 + 30 * DAY);
        o.sell(c.price, 0);
        EXPECT_EQ(o.r()->st == SM_LISTED, c.ok == 1);
    }
}

TEST(SmRules, ExecutableListingHasLegsAtLeastDust) {
    const struct {
        uint64_t price;
        int ok;
    } cases[] = {{3, 0},         {199, 0},       {200, 0},       {199999999, 0}, {200000000, 1},
                 {200000199, 1}, {200000200, 1}, {(uint64_t)INT64_MAX, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(sm_listing_executable(c.price), c.ok);
        // The legs the fold demands of a reserve at this price: both relay exactly when the
        // rule says the listing is executable.
        One o(T0 + 30 * DAY);
        o.sell(c.price, 0);
        const int64_t d = (int64_t)sm_deposit(c.price);
        o.reserve(d, d);
        ASSERT_EQ(o.r()->st, SM_RESERVED);
        const uint64_t dust = DUST_FLOOR;
        EXPECT_EQ(o.r()->burn_leg >= dust && o.r()->pay_leg >= dust, c.ok == 1);
    }
}

TEST(SmRules, RentBuysExactlyTheDays) {
    const int64_t rates[] = {0, 1, 27, 28, 29, 280, 239230, 1000000, 100000000};
    const int64_t days[] = {1, 2, 27, 28, 30, 100, 365};
    for (int64_t rate : rates) {
        for (int64_t d : days) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " days " << d);
            // The smallest burn that buys the days: one koinu less buys fewer (at rates
            // below 28 a koinu buys several days, so the rent may buy more than asked).
            const int64_t rent = sm_rent_for_days(d, rate);
            One full(T0);
            const int64_t got = full.days_bought(rent, rate, T0);
            EXPECT_GE(got, d);
            if (rate >= 28) {
                EXPECT_EQ(got, d);
            }
            One short_one(T0);
            EXPECT_LT(short_one.days_bought(rent - 1, rate, T0), d);
        }
    }
    EXPECT_EQ(sm_rent_for_days(0, 280), 0);
    EXPECT_EQ(sm_rent_for_days(-3, 280), 0);
    // The first day is what the claim's one-day check asks for.
    for (int64_t rate : rates) {
        EXPECT_TRUE(sm_lease_covers_day(sm_rent_for_days(1, rate), rate)) << rate;
        EXPECT_FALSE(sm_lease_covers_day(sm_rent_for_days(1, rate) - 1, rate)) << rate;
    }
}

TEST(SmRules, LeaseHeadroomIsTheWaterfillCap) {
    const int64_t now = T0;
    const int64_t leases[] = {now - 10 * DAY, now - 1, now, now + 1, now + DAY - 1,
                              now + DAY, now + 100 * DAY + 1, now + 364 * DAY + DAY / 2,
                              now + 365 * DAY, now + 400 * DAY};
    for (int64_t lease : leases) {
        SCOPED_TRACE(lease - now);
        One o(lease);
        // A burn far beyond the cap: the fold grants the cap and no more.
        const int64_t got = o.days_bought(INT64_MAX / 2, 1, now);
        EXPECT_EQ(got, sm_lease_headroom(lease, now));
    }
    EXPECT_EQ(sm_lease_headroom(now, now), 365);
    EXPECT_EQ(sm_lease_headroom(now + 364 * DAY + DAY / 2, now), 0);
}

TEST(SmRules, CommitLifeIsWhenThePassDropsIt) {
    const int64_t t = T0;
    const int64_t later[] = {0, 1, SM_COMMIT_LIFE - 1, SM_COMMIT_LIFE, SM_COMMIT_LIFE + 1,
                             10 * SM_COMMIT_LIFE};
    for (int64_t dt : later) {
        SCOPED_TRACE(dt);
        Chain ch(100, t);
        uint8_t hash[32];
        memset(hash, 7, sizeof hash);
        sm_commit_add(ch.st, hash, 100, 1, t);
        ch.at(101, t + dt);
        EXPECT_EQ(ch.st->n_commits == 1, sm_commit_live(t, t + dt) == 1);
    }
}

TEST(SmRules, ListingWindowAndLease) {
    const uint32_t windows[] = {0, 1, 17999, 18000, 18001, 86400, UINT32_MAX};
    const int64_t margins[] = {-1, 0, 1};  // lease end against T + w + REORG_BUFFER
    for (uint32_t window : windows) {
        for (int64_t m : margins) {
            SCOPED_TRACE(testing::Message() << "window " << window << " margin " << m);
            const int64_t w = sm_list_window(window);
            const int64_t need = T0 + (w ? w : SM_LIST_WINDOW) + REORG_BUFFER + m;
            One o(need);
            o.sell(1000, window);
            const bool predicted = w != 0 && sm_listing_fits(need, T0, w);
            EXPECT_EQ(o.r()->st == SM_LISTED, predicted);
            if (predicted) {
                EXPECT_EQ(o.r()->offer_expiry, T0 + w);
            }
        }
    }
}

TEST(SmRules, OfferMargin) {
    const int64_t leases[] = {T0 + SM_OFFER_MARGIN - 1, T0 + SM_OFFER_MARGIN,
                              T0 + SM_OFFER_MARGIN + 1, T0 - 1};
    for (int64_t lease : leases) {
        SCOPED_TRACE(lease - T0);
        One o(lease);
        o.offer(5);
        EXPECT_EQ(o.r()->st == SM_OFFERED, sm_offer_fits(lease, T0) == 1);
        if (o.r()->st == SM_OFFERED) {
            EXPECT_EQ(o.r()->offer_expiry, T0 + SM_OFFER_WINDOW);
        }
    }
}

TEST(SmRules, ReserveEnd) {
    // Reserve at T0 + later against a listing that ends at T0 + 18,000 + 3 h.
    const int64_t later[] = {0, 3 * 3600 - 1, 3 * 3600, 3 * 3600 + 1, 5 * 3600};
    for (int64_t dt : later) {
        SCOPED_TRACE(dt);
        One o(T0 + 30 * DAY);
        o.sell(1000, SM_LIST_WINDOW + 3 * 3600);
        const int64_t listing_end = o.r()->offer_expiry;
        o.ch.at(101, T0 + dt);
        const int64_t clamps = o.ch.ev(SM_EV_RESERVE_CLAMP);
        o.reserve(5, 5);
        ASSERT_EQ(o.r()->st, SM_RESERVED);
        int clamped = -1;
        EXPECT_EQ(o.r()->reserve_expiry, sm_reserve_end(T0 + dt, listing_end, &clamped));
        EXPECT_EQ(o.ch.ev(SM_EV_RESERVE_CLAMP) - clamps, clamped);
    }
}

}  // namespace
