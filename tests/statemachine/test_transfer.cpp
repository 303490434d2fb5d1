// Transfers and releases: one name, all names, anchored bitmaps; owner type and the
// mutation heights that later anchored ops check.
#include "ops_fixture.h"

using namespace opsfx;

namespace {

// Signer a (pay-to-script-hash) holds four names; "delta" is listed.
struct Holdings {
    Chain ch;
    // Both addresses are type 1, so the type 0 found on moved rows cannot have been carried over
    // from the sender or taken from the receiver.
    const Addr a = addr(1, 1), d = addr(2, 1);
    Holdings() {
        for (const char *n : {"alpha", "bravo", "charlie", "delta"}) ch.put(n, a, T0 + 30 * DAY);
        ch.next();
        // Selling leaves a's mutation height at 0, which the tests below rely on when they expect
        // 0 after a transfer that moves nothing.
        ch.run1(a, SM_OP_SELL, 0, "delta", [](sm_carrier &c) { c.price = 500; });
        EXPECT_EQ(ch.row("delta")->st, SM_LISTED);
    }
    // Builds a transfer signed by a to d without applying it, so a test can still alter the
    // carrier. Unanchored, it covers all the names a owns. Anchored at the current height, each
    // bit picks a position among a's names in name order: 0 alpha, 1 bravo, 2 charlie, 3 delta.
    Tx transfer(bool anchored, std::initializer_list<int> bits = {}) {
        Tx t;
        t.in(a);
        sm_carrier &c = t.op(SM_OP_TRANSFER);
        memcpy(c.hash160, d.h, 20);
        if (anchored) set_bits(c, (uint64_t)ch.H(), bits);
        return t;
    }
    // The name must have a row: row() gives null for a released name, and this dereferences the
    // result.
    std::string owner(const char *n) { return hex20(ch.row(n)->owner); }
};

TEST(SmTransfer, AllNamesMovesOnlyOwnedRows) {
    Holdings s;
    Tx t = s.transfer(false);
    s.ch.apply(t);
    for (const char *n : {"alpha", "bravo", "charlie"}) {
        EXPECT_EQ(s.owner(n), hex20(s.d.h)) << n;
        EXPECT_EQ(s.ch.row(n)->owner_type, 0) << n;  // always pay-to-public-key-hash
        EXPECT_EQ(s.ch.row(n)->lease_expiry, T0 + 30 * DAY) << n;
    }
    // The listed row is skipped without failing the whole transfer, and it keeps its seller and
    // its type 1.
    sm_row *listed = s.ch.row("delta");
    EXPECT_EQ(listed->st, SM_LISTED);
    EXPECT_EQ(hex20(listed->seller), hex20(s.a.h));
    EXPECT_EQ(listed->owner_type, 1);
    // Both sides are bumped because both name sets changed, which shifts the positions that an
    // older bitmap would refer to.
    EXPECT_EQ(s.ch.mut(s.a), s.ch.H());
    EXPECT_EQ(s.ch.mut(s.d), s.ch.H());
}

TEST(SmTransfer, AnchoredBitmapMovesSelectedOwnedRows) {
    Holdings s;
    Tx t = s.transfer(true, {1, 3});  // bravo and the listed delta
    s.ch.apply(t);
    EXPECT_EQ(s.owner("alpha"), hex20(s.a.h));
    EXPECT_EQ(s.owner("bravo"), hex20(s.d.h));
    EXPECT_EQ(s.ch.row("bravo")->owner_type, 0);
    EXPECT_EQ(s.owner("charlie"), hex20(s.a.h));
    EXPECT_EQ(s.ch.row("delta")->st, SM_LISTED);
    EXPECT_EQ(s.ch.mut(s.d), s.ch.H());
}

TEST(SmTransfer, NothingOwnedSelectedLeavesMutationHeights) {
    Holdings s;
    Tx t = s.transfer(true, {3, 7});  // only the listed name and a bit past the end
    s.ch.apply(t);
    // No position shifted, so no height may move: a bump here would make later bitmaps anchored
    // below this block fail for no reason.
    EXPECT_EQ(s.ch.mut(s.a), 0);
    EXPECT_EQ(s.ch.mut(s.d), 0);
    // A failed anchor moves nothing either.
    Tx u = s.transfer(true, {0});
    // One above the current height, so even bit 0, the owned alpha, must stay where it is.
    u.tx.carriers[0].anchor = (uint64_t)s.ch.H() + 1;
    s.ch.apply(u);
    EXPECT_EQ(s.owner("alpha"), hex20(s.a.h));
}

TEST(SmTransfer, ToItselfResetsTypeAndBumps) {
    Chain ch;
    const Addr a = addr(1, 1);
    ch.put("alpha", a, T0 + DAY);
    ch.put("bravo", a, T0 + DAY);
    ch.next();
    // addr(1) has a's hash but type 0. The owner therefore looks unchanged, and the type going
    // from 1 to 0 is what shows that the transfer ran; bravo is not named and stays at 1.
    ch.run1(a, SM_OP_TRANSFERNAME, 0, "alpha", [](sm_carrier &c) { memcpy(c.hash160, addr(1).h, 20); });
    EXPECT_EQ(hex20(ch.row("alpha")->owner), hex20(a.h));
    EXPECT_EQ(ch.row("alpha")->owner_type, 0);
    EXPECT_EQ(ch.row("bravo")->owner_type, 1);
    EXPECT_EQ(ch.mut(a), ch.H());

    // A new block gives a new height, so the last check proves a second bump and cannot pass on
    // the first one.
    ch.next();
    ch.run1(a, SM_OP_TRANSFER, 0, "", [](sm_carrier &c) { memcpy(c.hash160, addr(1).h, 20); });
    EXPECT_EQ(ch.row("bravo")->owner_type, 0);
    EXPECT_EQ(ch.mut(a), ch.H());
}

TEST(SmTransferName, OwnerOnlyAndOwnedOnly) {
    Chain ch;
    const Addr a = addr(1, 1), d = addr(2, 1);
    ch.put("alpha", a, T0 + DAY);
    ch.next();
    auto to_d = [](sm_carrier &c) { memcpy(c.hash160, addr(2, 1).h, 20); };
    ch.run1(addr(3), SM_OP_TRANSFERNAME, 0, "alpha", to_d);  // not the owner
    ch.run1(a, SM_OP_TRANSFERNAME, 0, "nosuch", to_d);
    EXPECT_EQ(hex20(ch.row("alpha")->owner), hex20(a.h));
    EXPECT_EQ(ch.mut(a), 0);
    ch.run1(addr(1, 0), SM_OP_TRANSFERNAME, 0, "alpha", to_d);  // type is not compared
    EXPECT_EQ(hex20(ch.row("alpha")->owner), hex20(d.h));
    EXPECT_EQ(ch.row("alpha")->owner_type, 0);  // the destination's type is unknown: 0
    EXPECT_EQ(ch.mut(a), ch.H());
    EXPECT_EQ(ch.mut(d), ch.H());
}

// Ops 2 and 11 leave listed, offered and reserved names alone.
TEST(SmTransferName, MarketStatesAreLeftAlone) {
    const uint32_t states[] = {SM_LISTED, SM_OFFERED, SM_RESERVED};
    for (uint32_t s : states) {
        Chain ch;
        const Addr a = addr(1);
        sm_row *r = ch.put("alpha", a, T0 + 30 * DAY);
        // The state is written straight into the row, so each market state is tested without the
        // ops that lead to it. Owner and seller are both a, which rules out a wrong signer as the
        // cause of the refusal.
        r->st = s;
        memcpy(r->seller, a.h, 20);
        r->price = 1000;
        r->offer_expiry = T0 + DAY;
        if (s == SM_RESERVED) r->reserve_expiry = T0 + DAY / 2;
        ch.next();
        ch.run1(a, SM_OP_TRANSFERNAME, 0, "alpha",
                [](sm_carrier &c) { memcpy(c.hash160, addr(2).h, 20); });
        ch.run1(a, SM_OP_RELEASENAME, 0, "alpha");
        ASSERT_NE(ch.row("alpha"), nullptr) << s;
        EXPECT_EQ(ch.row("alpha")->st, s);
        EXPECT_EQ(hex20(ch.row("alpha")->owner), hex20(a.h));
        EXPECT_EQ(ch.ev(SM_EV_RELEASE_NAME), 0);
        EXPECT_EQ(ch.mut(a), 0);
    }
}

TEST(SmRelease, AnchoredPositionsThenLaterAnchorRefused) {
    Chain ch;
    const Addr a = addr(1);
    // The rows go in from last to first, yet bits 0 and 2 below hit alpha and charlie: positions
    // follow name order, not insertion order.
    for (const char *n : {"delta", "charlie", "bravo", "alpha"}) ch.put(n, a, T0 + 30 * DAY);
    ch.next();
    const int64_t h = ch.H();
    Tx t;
    t.in(a);
    set_bits(t.op(SM_OP_RELEASE), (uint64_t)h, {0, 2});  // alpha and charlie
    ch.apply(t);
    EXPECT_EQ(ch.row("alpha"), nullptr);
    EXPECT_EQ(ch.row("charlie"), nullptr);
    EXPECT_NE(ch.row("bravo"), nullptr);
    EXPECT_NE(ch.row("delta"), nullptr);
    EXPECT_EQ(ch.ev(SM_EV_RELEASE_NAME), 2);
    EXPECT_EQ(ch.mut(a), h);

    // The name set changed at h: a set op anchored below it is refused.
    ch.next();
    Tx u;
    u.in(a);
    // Position 0 was alpha at h - 1 and is bravo now. Without the refusal, a bitmap drawn up
    // against the old list would release the wrong name.
    set_bits(u.op(SM_OP_RELEASE), (uint64_t)h - 1, {0});
    ch.apply(u);
    EXPECT_NE(ch.row("bravo"), nullptr);
    Tx v;
    v.in(a);
    // Renewing removes no name but selects by position too, so the same check applies and the
    // lease stays at 30 days.
    set_bits(v.op(SM_OP_RENEW, 5), (uint64_t)h - 1, {0});
    ch.apply(v);
    EXPECT_EQ(ch.row("bravo")->lease_expiry, T0 + 30 * DAY);
    // Anchored at h it applies.
    Tx w;
    w.in(a);
    // With alpha and charlie gone the list is bravo, delta, so bit 1 means delta. An anchor equal
    // to the mutation height is accepted; only a lower one is stale.
    set_bits(w.op(SM_OP_RELEASE), (uint64_t)h, {1});  // delta
    ch.apply(w);
    EXPECT_EQ(ch.row("delta"), nullptr);
    EXPECT_EQ(ch.mut(a), ch.H());
}

TEST(SmRelease, NothingOwnedSelectedLeavesMutationHeight) {
    Chain ch;
    const Addr a = addr(1);
    ch.put("alpha", a, T0 + 30 * DAY);
    ch.put("bravo", a, T0 + 30 * DAY);
    ch.next();
    ch.run1(a, SM_OP_SELL, 0, "bravo", [](sm_carrier &c) { c.price = 50; });
    Tx t;
    t.in(a);
    set_bits(t.op(SM_OP_RELEASE), (uint64_t)ch.H(), {1, 5});  // listed bravo, past the end
    ch.apply(t);
    EXPECT_NE(ch.row("alpha"), nullptr);
    EXPECT_NE(ch.row("bravo"), nullptr);
    EXPECT_EQ(ch.mut(a), 0);
    EXPECT_EQ(ch.ev(SM_EV_RELEASE_NAME), 0);
}

// A released name can be claimed at once, even by a later carrier of the same block.
TEST(SmRelease, ReleasedNameIsClaimableInTheSameBlock) {
    Chain ch;
    const Addr a = addr(1), b = addr(2, 1);
    // Both commitments are in place a block before the claims, so b can claim as soon as a
    // releases. Each claim repeats the number of its own commit, 7 for a and 9 for b.
    ch.commit(a, 7, "alpha");
    ch.commit(b, 9, "alpha");
    ch.next();
    ch.claim(a, 7, "alpha", 10);
    Tx t;
    t.in(a);
    t.op(SM_OP_RELEASENAME, 0, "alpha");
    ch.apply(t);
    EXPECT_EQ(ch.row("alpha"), nullptr);
    EXPECT_EQ(ch.ev(SM_EV_RELEASE_NAME), 1);
    ch.claim(b, 9, "alpha", 20);
    ASSERT_NE(ch.row("alpha"), nullptr);
    EXPECT_EQ(hex20(ch.row("alpha")->owner), hex20(b.h));
    EXPECT_EQ(ch.row("alpha")->owner_type, 1);
    // Event counts add up over the applied transactions: one mint from a's claim and one from b's.
    EXPECT_EQ(ch.ev(SM_EV_CLAIM_MINT), 2);
}

}  // namespace
