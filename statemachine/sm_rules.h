// The fold's lease and market rules as functions, so that the builder, the dialogs and the
// indexer judge a name exactly as the fold will: each rule is written here once and the
// layers above call it rather than redo its arithmetic.
#pragma once
#include <cstdint>

#include "statemachine/consts.h"

constexpr int64_t MAX_LEASE = 31536000;      // 365 days: no lease ends later past the block
constexpr int64_t SM_COMMIT_LIFE = 18000;    // a commitment serves claims for 5 hours
constexpr int64_t SM_DAY = 86400;
constexpr int64_t SM_QUANTUM = 2419200;      // 28 days: the unit the oracle rate prices

constexpr uint64_t SM_PRICE_FLOOR = 3;       // lowest listing price
constexpr int64_t SM_LIST_WINDOW = 18000;    // default and shortest listing window
constexpr int64_t SM_OFFER_WINDOW = 7200;    // a directed offer lasts this long
constexpr int64_t SM_OFFER_MARGIN = 14400;   // lease a directed offer needs left
constexpr int64_t SM_SETTLE_WINDOW = 18000;  // a reservation lasts this long at most

// Each of the two legs of a reservation of a listing at this price: 0.5 %, at least 1 koinu.
inline uint64_t sm_deposit(uint64_t price) { return price < 200 ? 1 : price / 200; }

// 1 when a sell at this price may list: SM_PRICE_FLOOR or more.
inline int sm_listing_price_ok(uint64_t price) { return price >= SM_PRICE_FLOOR; }
// 1 when a listing at this price can ever be reserved: each leg (sm_deposit) is at least
// DUST_FLOOR, so from 2 coins up. The fold lists a cheaper price too, but its reserve would
// need a pay leg to the seller that never relays.
inline int sm_listing_executable(uint64_t price) {
    return sm_deposit(price) >= (uint64_t)DUST_FLOOR;
}

// 1 when a directed offer at this price can be paid: the buyer's payment to the seller is an
// output of the whole price, so at least DUST_FLOOR. The fold accepts any price above 0, but
// a cheaper payment never relays. A price held as negative (past INT64_MAX) is not.
inline int sm_offer_executable(int64_t price) { return price >= DUST_FLOOR; }

// What a settle pays the seller of a reservation with these legs: the price less both legs.
// 1 with it in *rest; 0 (and *rest 0) when the legs exceed the price, which no fold records.
inline int sm_settle_rest(uint64_t price, uint64_t burn_leg, uint64_t pay_leg, uint64_t *rest) {
    const bool fits = burn_leg <= price && pay_leg <= price - burn_leg;
    *rest = fits ? price - burn_leg - pay_leg : 0;
    return fits ? 1 : 0;
}
// The settle remainder of a reservation of a listing at this price: a reserve records both
// legs as sm_deposit(price). 0 when they exceed the price (below SM_PRICE_FLOOR).
inline uint64_t sm_listing_rest(uint64_t price) {
    uint64_t rest = 0;
    sm_settle_rest(price, sm_deposit(price), sm_deposit(price), &rest);
    return rest;
}

// The smallest burn that buys `days` whole days of lease at the oracle rate (koinu per 28
// days; a rate below 1 counts as 1): ceil(days x rate / 28). 0 for days <= 0.
inline int64_t sm_rent_for_days(int64_t days, int64_t rate) {
    if (days <= 0) return 0;
    const __int128 rent = ((__int128)days * (rate < 1 ? 1 : rate) + 27) / 28;
    return rent > INT64_MAX ? INT64_MAX : (int64_t)rent;
}

// Whole days a lease ending at lease_expiry can still take in a block whose median time past
// is now without passing now + MAX_LEASE (the water-fill's cap); 0 when none.
inline int64_t sm_lease_headroom(int64_t lease_expiry, int64_t now) {
    __int128 remaining = (__int128)lease_expiry - now;
    if (remaining < 0) remaining = 0;
    const __int128 days = ((__int128)MAX_LEASE - remaining) / SM_DAY;
    return days > 0 ? (int64_t)days : 0;
}

// 1 while a commitment recorded at commit_time still serves a claim in a block whose median
// time past is t (until commit_time + SM_COMMIT_LIFE, inclusive).
inline int sm_commit_live(int64_t commit_time, int64_t t) {
    return (__int128)commit_time + SM_COMMIT_LIFE >= (__int128)t;
}

// The listing window a sell's window field gives: 0 means SM_LIST_WINDOW; 0 when the window
// is refused (shorter than that).
inline int64_t sm_list_window(uint32_t window) {
    if (window == 0) return SM_LIST_WINDOW;
    return window < SM_LIST_WINDOW ? 0 : (int64_t)window;
}
// 1 when a listing of w seconds placed at time t ends at least REORG_BUFFER before the lease.
inline int sm_listing_fits(int64_t lease_expiry, int64_t t, int64_t w) {
    return (__int128)t + w + REORG_BUFFER <= lease_expiry;
}
// 1 when a directed offer placed at time t leaves the lease SM_OFFER_MARGIN to run.
inline int sm_offer_fits(int64_t lease_expiry, int64_t t) {
    return (__int128)t + SM_OFFER_MARGIN <= lease_expiry;
}
// When a reservation placed at time t ends: t + SM_SETTLE_WINDOW, but never after the
// listing's own end; *clamped (when given) is 1 when the listing's end set it.
inline int64_t sm_reserve_end(int64_t t, int64_t offer_expiry, int *clamped = nullptr) {
    const bool inside = (__int128)t + SM_SETTLE_WINDOW < offer_expiry;
    if (clamped) *clamped = inside ? 0 : 1;
    return inside ? t + SM_SETTLE_WINDOW : offer_expiry;
}

// The checks made before an action is built, judged as the next block will fold it: at the
// median time past of the tip (tip_mtp), never the wall clock, which runs ahead of it. With
// no tip yet (tip_mtp 0 or less) they cannot be judged and refuse nothing: the fold does.
inline int sm_listing_fits_next(int64_t lease_expiry, int64_t tip_mtp, int64_t w) {
    return tip_mtp <= 0 || sm_listing_fits(lease_expiry, tip_mtp, w);
}
inline int sm_offer_fits_next(int64_t lease_expiry, int64_t tip_mtp) {
    return tip_mtp <= 0 || sm_offer_fits(lease_expiry, tip_mtp);
}
// Whole days a renew in the next block can add (sm_lease_headroom at tip_mtp); with no tip
// yet, the whole MAX_LEASE in days, which the fold caps when the renew comes.
inline int64_t sm_renew_headroom_next(int64_t lease_expiry, int64_t tip_mtp) {
    return tip_mtp <= 0 ? MAX_LEASE / SM_DAY : sm_lease_headroom(lease_expiry, tip_mtp);
}
