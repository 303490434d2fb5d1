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
    void settle(int64_t paid) {
        Tx t;
        t.in(BUYER);
        t.op(SM_OP_SETTLE, 0, "alpha");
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

// A directed offer is executable when its payment relays: the fold offers at any price
// above 0, but the buyer's output of the whole price is dust below DUST_FLOOR.
TEST(SmRules, OfferExecutableIsAPaymentThatRelays) {
    const struct {
        int64_t price;
        int ok;
    } cases[] = {{1, 0}, {999999, 0}, {1000000, 1}, {1000001, 1}, {INT64_MAX, 1}, {0, 0}, {-1, 0}, {INT64_MIN, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(sm_offer_executable(c.price), c.ok);
        if (c.price <= 0) continue;
        One o(T0 + 30 * DAY);
        o.offer((uint64_t)c.price);
        ASSERT_EQ(o.r()->st, SM_OFFERED);  // no floor in the fold
        EXPECT_EQ(o.r()->price, c.price);  // the payment it waits for: the whole price
    }
}

// What a settle must pay is the price less the reservation's legs, to the koinu: the fold
// takes exactly sm_settle_rest of its row, which for a listing is sm_listing_rest.
TEST(SmRules, SettlePaysThePriceLessTheLegs) {
    const uint64_t prices[] = {3, 199, 200, 399, 400, 199999999, 200000000, 123456789012};
    for (uint64_t price : prices) {
        SCOPED_TRACE(price);
        One o(T0 + 30 * DAY);
        o.sell(price, 0);
        const int64_t d = (int64_t)sm_deposit(price);
        o.reserve(d, d);
        ASSERT_EQ(o.r()->st, SM_RESERVED);
        uint64_t rest = 0;
        ASSERT_EQ(sm_settle_rest((uint64_t)o.r()->price, o.r()->burn_leg, o.r()->pay_leg, &rest), 1);
        EXPECT_EQ(rest, sm_listing_rest(price));
        EXPECT_EQ(rest, price - 2 * (uint64_t)d);
        o.settle((int64_t)rest - 1);
        o.settle((int64_t)rest + 1);
        EXPECT_EQ(o.r()->st, SM_RESERVED);
        o.settle((int64_t)rest);
        EXPECT_EQ(o.r()->st, SM_OWNED);
        EXPECT_EQ(0, memcmp(o.r()->owner, BUYER.h, 20));
    }
    // Legs past the price (no fold records them) give no remainder, never a wrapped one.
    const struct {
        uint64_t price, burn, pay;
        int ok;
        uint64_t rest;
    } legs[] = {
        {10, 5, 5, 1, 0},          {10, 5, 6, 0, 0},           {10, 11, 0, 0, 0},
        {5, 1, UINT64_MAX, 0, 0},  {UINT64_MAX, 1, 1, 1, UINT64_MAX - 2},
    };
    for (const auto &c : legs) {
        SCOPED_TRACE(testing::Message() << c.price << " " << c.burn << " " << c.pay);
        uint64_t rest = 99;
        EXPECT_EQ(sm_settle_rest(c.price, c.burn, c.pay, &rest), c.ok);
        EXPECT_EQ(rest, c.rest);
    }
    EXPECT_EQ(sm_listing_rest(2), 0u);  // below the floor both legs of 1 koinu exceed it
    EXPECT_EQ(sm_listing_rest(3), 1u);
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

// The checks before a build run at the tip's median time past, the time the next block
// folds at: what they allow there is what the fold does in that block. With no tip yet they
// refuse nothing, and a renew may take a whole year.
TEST(SmRules, ChecksBeforeABuildRunAtTheTipsMedianTime) {
    const int64_t w = SM_LIST_WINDOW;
    const struct {
        int64_t lease, tip_mtp;
        int listing, offer;
        int64_t headroom;
    } cases[] = {
        {T0 + w + REORG_BUFFER, T0, 1, 1, 364},
        {T0 + w + REORG_BUFFER - 1, T0, 0, 1, 364},
        {T0 + SM_OFFER_MARGIN, T0, 0, 1, 364},
        {T0 + SM_OFFER_MARGIN - 1, T0, 0, 0, 364},
        {T0 + 365 * DAY, T0, 1, 1, 0},
        {T0 - DAY, T0, 0, 0, 365},  // lapsed: a whole year from the tip's time
        {T0 + SM_OFFER_MARGIN - 1, 0, 1, 1, 365},  // no tip yet: no verdict
        {T0 + SM_OFFER_MARGIN - 1, -1, 1, 1, 365},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "lease T0+" << c.lease - T0 << " mtp " << c.tip_mtp);
        EXPECT_EQ(sm_listing_fits_next(c.lease, c.tip_mtp, w), c.listing);
        EXPECT_EQ(sm_offer_fits_next(c.lease, c.tip_mtp), c.offer);
        EXPECT_EQ(sm_renew_headroom_next(c.lease, c.tip_mtp), c.headroom);
        if (c.tip_mtp <= 0) continue;
        // The fold in the block after the tip, whose median time is tip_mtp, agrees.
        One l(c.lease);
        l.ch.at(101, c.tip_mtp);
        l.sell(1000, 0);
        EXPECT_EQ(l.r() && l.r()->st == SM_LISTED, c.listing == 1);
        One f(c.lease);
        f.ch.at(101, c.tip_mtp);
        f.offer(5);
        EXPECT_EQ(f.r() && f.r()->st == SM_OFFERED, c.offer == 1);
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
