// Market actions: listing and offer windows, deposits, reservation clamp, settle and pay
// with their exact payments, trades, and the owner type through every hand-over.
#include <climits>

#include "ops_fixture.h"

using namespace opsfx;

namespace {

const Addr SELLER = addr(1, 1);  // a pay-to-script-hash owner
const Addr BUYER = addr(2, 1);
const Addr OTHER = addr(3);

// The common starting point: one chain on which SELLER owns "alpha", advanced one block, so
// actions run at T0 + 600. Actions go through the helpers, and tests read the resulting row back
// through r().
struct Market {
    Chain ch;
    explicit Market(int64_t lease = T0 + 30 * DAY) {
        ch.put("alpha", SELLER, lease);
        ch.next();
    }
    // Window 0 asks for the default length. Another `who` can be passed to try a listing by
    // someone who is not the owner, or by the same hash with another type.
    void sell(uint64_t price, uint32_t window = 0, const Addr &who = SELLER) {
        ch.sell(who, "alpha", price, window);
    }
    void sell_to(uint64_t price, const Addr &buyer = BUYER) { ch.sell_to(SELLER, "alpha", price, buyer); }
    // One carrier by `who` with one payment output to `to`.
    void act(uint8_t op, const Addr &who, int64_t burn, const Addr &to, int64_t value) {
        // Burn and value are signed and passed on unchecked, so tests can build outputs with
        // negative amounts. The payment is a separate output: a burn alone never pays `to`.
        Tx t;
        t.in(who);
        t.op(op, burn, "alpha");
        t.pay(to, value);
        ch.apply(t);
    }
    // Looks the row up anew at each call, so a check made after an action does not rest on an
    // earlier pointer. The result can be null, which is why one test asserts on it first.
    sm_row *r() { return ch.row("alpha"); }
};

// The deposit is price / 200 rounded down, but at least 1: 399 gives 1, 400 gives 2, and 123456789
// gives 617283. It is due twice, burned and paid, so 3 is the lowest price that still leaves
// something for the settlement (3 - 1 - 1 = 1).
TEST(SmSell, PriceAndDeposit) {
    const struct {
        uint64_t price;
        bool listed;
        uint64_t deposit;
    } cases[] = {
        {0, false, 0}, {2, false, 0}, {3, true, 1}, {199, true, 1},
        {200, true, 1}, {399, true, 1}, {400, true, 2}, {123456789, true, 617283},
    };
    for (const auto &c : cases) {
        // A fresh chain for each price, since a name that is already listed cannot be listed
        // again.
        Market m;
        m.sell(c.price);
        EXPECT_EQ(m.r()->st, c.listed ? SM_LISTED : SM_OWNED) << c.price;
        if (!c.listed) continue;
        // One koinu short of the deposit, in the burn or in the payment, fails.
        m.act(SM_OP_RESERVE, BUYER, (int64_t)c.deposit - 1, SELLER, (int64_t)c.deposit);
        // Both short attempts come before the exact one. The status check after them shows that
        // neither leg can make up for the other and that a failed reserve leaves the listing open.
        m.act(SM_OP_RESERVE, BUYER, (int64_t)c.deposit, SELLER, (int64_t)c.deposit - 1);
        EXPECT_EQ(m.r()->st, SM_LISTED) << c.price;
        m.act(SM_OP_RESERVE, BUYER, (int64_t)c.deposit, SELLER, (int64_t)c.deposit);
        EXPECT_EQ(m.r()->st, SM_RESERVED) << c.price;
        EXPECT_EQ(m.r()->burn_leg, c.deposit) << c.price;
        EXPECT_EQ(m.r()->pay_leg, c.deposit) << c.price;
    }
}

TEST(SmSell, WindowAndLease) {
    const int64_t T = T0 + 600;  // the block after Market's restore
    // A listing needs a window of 0 or at least 18,000 seconds, and a lease that lasts 7,200
    // seconds beyond its end. With a window of 20,000 the lease must reach T + 27,200; one ending
    // at T + 27,199 is refused.
    const struct {
        const char *what;
        uint32_t window;
        int64_t lease;
        bool listed;
        // Held in 64 bits, because T plus the largest window does not fit in 32 and a wrapped sum
        // would lie in the past.
        int64_t expiry;
    } cases[] = {
        {"window 0 means 5 hours", 0, T0 + 30 * DAY, true, T + 18000},
        {"window 17,999 refused", 17999, T0 + 30 * DAY, false, 0},
        {"window 18,000", 18000, T0 + 30 * DAY, true, T + 18000},
        {"no upper bound", UINT32_MAX, T + UINT32_MAX + 7200 + 1, true, T + UINT32_MAX},
        {"lease at exactly T + w + 7,200", 20000, T + 20000 + 7200, true, T + 20000},
        {"lease one second short", 20000, T + 20000 + 7199, false, 0},
    };
    for (const auto &c : cases) {
        Market m(c.lease);
        m.sell(1000, c.window);
        ASSERT_NE(m.r(), nullptr) << c.what;
        EXPECT_EQ(m.r()->st, c.listed ? SM_LISTED : SM_OWNED) << c.what;
        if (!c.listed) continue;
        EXPECT_EQ(m.r()->offer_expiry, c.expiry) << c.what;
        EXPECT_EQ(m.ch.ev(SM_EV_SELL_OK), 1);
    }
}

TEST(SmSell, OwnerOnlyAndSellerTypeIsTheListers) {
    Market m;
    m.sell(1000, 0, OTHER);
    EXPECT_EQ(m.r()->st, SM_OWNED);
    // The owner is pay-to-script-hash; the same hash160 signing as a key lists it.
    Addr as_key = SELLER;
    // Ownership is matched on the hash alone, so a signer of the other type is accepted. The row
    // then holds two types: the owner's stays 1 while the seller's records the 0 that signed.
    as_key.type = 0;
    m.sell(1000, 0, as_key);
    ASSERT_EQ(m.r()->st, SM_LISTED);
    EXPECT_EQ(hex20(m.r()->seller), hex20(SELLER.h));
    EXPECT_EQ(m.r()->seller_type, 0);
    EXPECT_EQ(m.r()->owner_type, 1);
    // Listings cannot be listed again.
    m.sell(2000, 0, as_key);
    EXPECT_EQ(m.r()->price, 1000);
    // When the listing ends unsold the owner type comes from the seller type.
    m.ch.at(m.ch.H() + 1, m.r()->offer_expiry);
    ASSERT_EQ(m.r()->st, SM_OWNED);
    EXPECT_EQ(hex20(m.r()->owner), hex20(SELLER.h));
    EXPECT_EQ(m.r()->owner_type, 0);
    EXPECT_EQ(m.r()->price, 0);
}

// An offer to a named buyer has a fixed length of 7,200 seconds and needs the same 7,200 spare
// seconds of lease as a listing, so T + 14,400 is the earliest lease end that works. Only a price
// of 0 is refused.
TEST(SmSellTo, PriceAndLease) {
    const int64_t T = T0 + 600;
    const struct {
        uint64_t price;
        int64_t lease;
        bool offered;
    } cases[] = {
        {0, T0 + 30 * DAY, false},
        {1, T0 + 30 * DAY, true},  // no floor
        {UINT64_MAX, T0 + 30 * DAY, true},
        {5, T + 14399, false},
        {5, T + 14400, true},
    };
    for (const auto &c : cases) {
        Market m(c.lease);
        m.sell_to(c.price);
        EXPECT_EQ(m.r()->st, c.offered ? SM_OFFERED : SM_OWNED) << c.price << " " << c.lease;
        if (!c.offered) continue;
        // The cast compares all 64 bits as unsigned; without it the UINT64_MAX case would depend
        // on how the stored field is signed.
        EXPECT_EQ((uint64_t)m.r()->price, c.price);
        EXPECT_EQ(m.r()->offer_expiry, T + 7200);
        EXPECT_EQ(hex20(m.r()->buyer), hex20(BUYER.h));
        EXPECT_EQ(m.r()->seller_type, 1);
        EXPECT_EQ(m.ch.ev(SM_EV_SELLTO_OK), 1);
    }
}

TEST(SmReserve, DepositRules) {
    Market m;
    m.sell(10000, 36000);  // deposit 50; the listing outlasts the settle window
    Addr wrong_type = SELLER;
    wrong_type.type = 0;
    m.act(SM_OP_RESERVE, BUYER, 50, wrong_type, 50);  // the seller's hash, other type
    m.act(SM_OP_RESERVE, BUYER, 50, OTHER, 50);
    m.act(SM_OP_RESERVE, BUYER, -1, SELLER, 50);       // a negative burn pays nothing
    // The extreme value matters because, taken as unsigned, INT64_MIN becomes 2^63 and would
    // easily cover a deposit of 50.
    m.act(SM_OP_RESERVE, BUYER, INT64_MIN, SELLER, 50);
    EXPECT_EQ(m.r()->st, SM_LISTED);
    EXPECT_EQ(m.ch.ev(SM_EV_RESERVE_WIN), 0);
    // Burning more than the deposit is allowed, but burn_leg holds the 50 that was due and not the
    // 5000 burned.
    m.act(SM_OP_RESERVE, BUYER, 5000, SELLER, 50);  // larger burn: deposit is recorded
    ASSERT_EQ(m.r()->st, SM_RESERVED);
    EXPECT_EQ(m.r()->burn_leg, 50u);
    EXPECT_EQ(m.r()->pay_leg, 50u);
    EXPECT_EQ(hex20(m.r()->buyer), hex20(BUYER.h));
    // The full 18,000 seconds fit here because the listing runs for 36,000, so no clamp event is
    // expected either.
    EXPECT_EQ(m.r()->reserve_expiry, m.ch.T() + 18000);
    EXPECT_EQ(m.ch.ev(SM_EV_RESERVE_WIN), 1);
    EXPECT_EQ(m.ch.ev(SM_EV_RESERVE_CLAMP), 0);
    // A reserved name cannot be reserved again.
    m.act(SM_OP_RESERVE, OTHER, 50, SELLER, 50);
    EXPECT_EQ(hex20(m.r()->buyer), hex20(BUYER.h));
}

TEST(SmReserve, SettleWindowClampedToTheListing) {
    Market m;
    m.sell(1000);  // ends at T + 18,000
    // Puts the block 10,800 seconds before the listing ends. A full settle window of 18,000 would
    // run 7,200 seconds past that end, so the reservation is cut to the listing's own expiry.
    m.ch.at(m.ch.H() + 1, m.r()->offer_expiry - 3 * 3600);
    m.act(SM_OP_RESERVE, BUYER, 5, SELLER, 5);
    ASSERT_EQ(m.r()->st, SM_RESERVED);
    EXPECT_EQ(m.r()->reserve_expiry, m.r()->offer_expiry);
    EXPECT_EQ(m.ch.ev(SM_EV_RESERVE_CLAMP), 1);
    // When T reaches it the row goes straight back to its owner.
    m.ch.at(m.ch.H() + 1, m.r()->reserve_expiry);
    EXPECT_EQ(m.r()->st, SM_OWNED);
    EXPECT_EQ(m.r()->owner_type, 1);
}

TEST(SmReserve, TwoReservesNeedTwoDepositOutputs) {
    Chain ch;
    ch.put("alpha", SELLER, T0 + 30 * DAY);
    ch.put("bravo", SELLER, T0 + 30 * DAY);
    ch.next();
    for (const char *n : {"alpha", "bravo"}) {
        Tx t;
        t.in(SELLER);
        t.op(SM_OP_SELL, 0, n).price = 1000;
        ch.apply(t);
    }
    Tx t;
    t.in(BUYER);
    t.op(SM_OP_RESERVE, 5, "alpha");
    t.op(SM_OP_RESERVE, 5, "bravo");
    // A single output of 5 covers one deposit only. Once the first reserve has used it, the second
    // finds nothing left, although both carriers burn enough. The order of the carriers decides
    // which name is won.
    t.pay(SELLER, 5);
    ch.apply(t);
    EXPECT_EQ(ch.row("alpha")->st, SM_RESERVED);
    EXPECT_EQ(ch.row("bravo")->st, SM_LISTED);
}

// Starts where Market stops, with BUYER holding the reservation. Both deposit legs count towards
// the price, so 10,000 - 2 * 50 = 9,900 remains to be paid.
struct Reserved : Market {
    Reserved() {
        sell(10000, 36000);  // deposit 50, settle payment 9,900
        act(SM_OP_RESERVE, BUYER, 50, SELLER, 50);
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(r()->st, SM_RESERVED);
    }
};

TEST(SmSettle, ExactPaymentByTheReserver) {
    Reserved m;
    // Read before the settlement so that the later check can show that a sale hands over the
    // remaining lease and does not extend it.
    const int64_t lease = m.r()->lease_expiry;
    m.ch.next();
    // Four refusals follow: one unit too much, one too little, the right sum from another signer,
    // and the right sum to the seller's hash with the wrong type. Each must leave the reservation
    // open for the exact payment.
    m.act(SM_OP_SETTLE, BUYER, 0, SELLER, 9901);
    m.act(SM_OP_SETTLE, BUYER, 0, SELLER, 9899);
    m.act(SM_OP_SETTLE, OTHER, 0, SELLER, 9900);
    m.act(SM_OP_SETTLE, BUYER, 0, addr(1, 0), 9900);  // seller's hash, wrong type
    EXPECT_EQ(m.r()->st, SM_RESERVED);
    EXPECT_EQ(m.ch.ev(SM_EV_SETTLE_OK), 0);
    m.act(SM_OP_SETTLE, BUYER, 0, SELLER, 9900);
    sm_row *r = m.r();
    ASSERT_EQ(r->st, SM_OWNED);
    EXPECT_EQ(hex20(r->owner), hex20(BUYER.h));
    EXPECT_EQ(r->owner_type, 1);  // the buyer's type
    EXPECT_EQ(r->lease_expiry, lease);
    // From here on the checks show that the sale's traces are wiped, so the new owner starts with
    // a plain row and no old price, expiry or seller can affect a later action.
    EXPECT_EQ(r->price, 0);
    EXPECT_EQ(r->offer_expiry, 0);
    EXPECT_EQ(r->burn_leg, 0u);
    EXPECT_EQ(r->reserve_expiry, 0);
    EXPECT_EQ(hex20(r->seller), std::string(40, '0'));
    EXPECT_EQ(m.ch.mut(BUYER), m.ch.H());
    EXPECT_EQ(m.ch.mut(SELLER), m.ch.H());
    EXPECT_EQ(m.ch.ev(SM_EV_SETTLE_OK), 1);
}

TEST(SmSettle, BuyerTypeIsWritten) {
    Reserved m;
    Addr as_key = BUYER;
    // The reserver is recognised by hash, so changing the type does not block the settlement. The
    // new owner type comes from this signer and not from the one who reserved.
    as_key.type = 0;  // the reserver's hash160 signing with a key
    m.act(SM_OP_SETTLE, as_key, 0, SELLER, 9900);
    EXPECT_EQ(m.r()->st, SM_OWNED);
    EXPECT_EQ(m.r()->owner_type, 0);
}

TEST(SmSettle, AtTheReserveExpiryFails) {
    Reserved m;
    // The reservation ends after 18,000 seconds and the listing after 36,000, so the row returns
    // to LISTED. Compare the clamped case, where both end together and it goes to OWNED.
    m.ch.at(m.ch.H() + 1, m.r()->reserve_expiry);  // back to LISTED before the settle
    EXPECT_EQ(m.r()->st, SM_LISTED);
    m.act(SM_OP_SETTLE, BUYER, 0, SELLER, 9900);
    EXPECT_EQ(m.r()->st, SM_LISTED);
    EXPECT_EQ(hex20(m.r()->owner), hex20(SELLER.h));
    EXPECT_EQ(m.ch.ev(SM_EV_SETTLE_OK), 0);
}

// A negative payment output is nothing paid, even where its bits as an unsigned number
// would equal what is owed.
TEST(SmSettle, NegativePaymentPaysNothing) {
    const uint64_t price = UINT64_MAX - 1000;
    const uint64_t d = price / 200;
    // The deposits are small enough for a signed amount, so the reserve succeeds, but the rest is
    // about 1.8 * 10^19. Cast to int64_t it turns negative, which is the payment tried below.
    const uint64_t rest = price - 2 * d;  // above INT64_MAX
    ASSERT_GT(rest, (uint64_t)INT64_MAX);
    Market m;
    m.sell(price);
    m.act(SM_OP_RESERVE, BUYER, (int64_t)d, SELLER, (int64_t)d);
    ASSERT_EQ(m.r()->st, SM_RESERVED);
    m.act(SM_OP_SETTLE, BUYER, 0, SELLER, (int64_t)rest);
    EXPECT_EQ(m.r()->st, SM_RESERVED);
    EXPECT_EQ(m.ch.ev(SM_EV_SETTLE_OK), 0);
}

TEST(SmPay, NamedBuyerPaysThePrice) {
    Market m;
    m.sell_to(777);
    m.act(SM_OP_PAY, OTHER, 0, SELLER, 777);  // not the named buyer
    m.act(SM_OP_PAY, BUYER, 0, SELLER, 776);
    m.act(SM_OP_PAY, BUYER, 777, OTHER, 777);  // the burn is no payment
    EXPECT_EQ(m.r()->st, SM_OFFERED);
    Addr as_key = BUYER;
    as_key.type = 0;
    // The offer names BUYER by hash, so a signer of the other type may still pay it. An offer
    // takes no deposit: the whole 777 is due at once.
    m.act(SM_OP_PAY, as_key, 0, SELLER, 777);
    ASSERT_EQ(m.r()->st, SM_OWNED);
    EXPECT_EQ(hex20(m.r()->owner), hex20(BUYER.h));
    EXPECT_EQ(m.r()->owner_type, 0);  // the paying signer's type
    EXPECT_EQ(m.ch.mut(BUYER), m.ch.H());
    EXPECT_EQ(m.ch.mut(SELLER), m.ch.H());
    EXPECT_EQ(m.ch.ev(SM_EV_PAY_OK), 1);
}

TEST(SmPay, ExpiredOfferAndNegativePayment) {
    {
        Market m;
        m.sell_to(UINT64_MAX);  // owed: all 64 bits set, which is -1 as a signed value
        m.act(SM_OP_PAY, BUYER, 0, SELLER, -1);
        EXPECT_EQ(m.r()->st, SM_OFFERED);
        EXPECT_EQ(m.ch.ev(SM_EV_PAY_OK), 0);
    }
    {
        Market m;
        m.sell_to(777);
        // One second before the expiry the offer can still be paid. The next block of this test
        // pays at the expiry itself, when the row is already back with its seller.
        m.ch.at(m.ch.H() + 1, m.r()->offer_expiry - 1);
        m.act(SM_OP_PAY, BUYER, 0, SELLER, 777);
        EXPECT_EQ(m.r()->st, SM_OWNED);
        EXPECT_EQ(hex20(m.r()->owner), hex20(BUYER.h));
    }
    {
        Market m;
        m.sell_to(777);
        m.ch.at(m.ch.H() + 1, m.r()->offer_expiry);  // reverted before the pay
        m.act(SM_OP_PAY, BUYER, 0, SELLER, 777);
        EXPECT_EQ(hex20(m.r()->owner), hex20(SELLER.h));
        EXPECT_EQ(m.r()->owner_type, 1);
    }
}

// Trades: input 0 is left unattributed, so no other op could act; op 15 still applies.
TEST(SmTrade, FailuresAndTheSwap) {
    // The two types differ on purpose: a swap that moved only the hashes and left the types behind
    // would be caught.
    const Addr A = addr(4, 1), B = addr(5, 0);
    const struct {
        const char *what;
        // Input indexes count from 0: OTHER is 0, A is 1 and B is 2, so 3 is beyond the end. Each
        // index goes with the name at the same place, and that input must own it, which is why
        // swapping the names alone fails.
        uint8_t a, b;
        const char *n1, *n2;
        bool attribute_b;
        bool list_n2;
        bool swapped;
    } cases[] = {
        {"swap", 1, 2, "apple", "berry", true, false, true},
        {"swap reversed", 2, 1, "berry", "apple", true, false, true},
        {"same input twice", 1, 1, "apple", "berry", true, false, false},
        {"input beyond the count", 1, 3, "apple", "berry", true, false, false},
        {"unattributed input", 1, 2, "apple", "berry", false, false, false},
        {"same name twice", 1, 2, "apple", "apple", true, false, false},
        {"listed name", 1, 2, "apple", "berry", true, true, false},
        {"names the wrong way round", 1, 2, "berry", "apple", true, false, false},
        {"unknown name", 1, 2, "apple", "cherry", true, false, false},
    };
    for (const auto &c : cases) {
        Chain ch;
        ch.put("apple", A, T0 + 30 * DAY);
        ch.put("berry", B, T0 + 30 * DAY);
        ch.next();
        if (c.list_n2) {
            ch.run1(B, SM_OP_SELL, 0, "berry", [](sm_carrier &k) { k.price = 100; });
            ASSERT_EQ(ch.row("berry")->st, SM_LISTED);
        }
        Tx t;
        t.in(OTHER, false).in(A).in(B, c.attribute_b);
        sm_carrier &k = t.op(SM_OP_TRADE);
        k.trade_a = c.a;
        k.trade_b = c.b;
        memcpy(k.name2, c.n2, strlen(c.n2));
        k.name2_len = (uint8_t)strlen(c.n2);
        memcpy(k.name, c.n1, strlen(c.n1));
        k.name_len = (uint8_t)strlen(c.n1);
        ch.apply(t);
        sm_row *apple = ch.row("apple"), *berry = ch.row("berry");
        // When the trade fails, both names must stay as they were, so a half-done swap is caught
        // as well.
        const Addr &apple_owner = c.swapped ? B : A, &berry_owner = c.swapped ? A : B;
        EXPECT_EQ(hex20(apple->owner), hex20(apple_owner.h)) << c.what;
        EXPECT_EQ(apple->owner_type, apple_owner.type) << c.what;
        EXPECT_EQ(hex20(berry->owner), hex20(berry_owner.h)) << c.what;
        EXPECT_EQ(berry->owner_type, berry_owner.type) << c.what;
        EXPECT_EQ(ch.ev(SM_EV_TRADE_OK), c.swapped ? 1 : 0) << c.what;
        // A is expected at 0 after a failure, and so is B, even in the case where B has listed a
        // name: a listing alone does not count as a change here.
        EXPECT_EQ(ch.mut(A), c.swapped ? ch.H() : 0) << c.what;
        EXPECT_EQ(ch.mut(B), c.swapped ? ch.H() : 0) << c.what;
    }
}

}  // namespace
