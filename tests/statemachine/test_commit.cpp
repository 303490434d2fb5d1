// State commitments: field order, sort orders and what they leave out.
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "ground/secp.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

namespace {

using bytes = std::vector<uint8_t>;

// Equality needs both digests to match, so EXPECT_EQ on the pair fails if either one moves. Tests
// that expect a change compare the two members separately, since one differing digest would hide
// an unchanged other.
struct digests {
    bytes smv1, ecmh;
    bool operator==(const digests &o) const { return smv1 == o.smv1 && ecmh == o.ecmh; }
};

// Both buffers are sized to 32 bytes first because the digest functions write through raw
// pointers.
digests of(const sm_state *st) {
    digests d{bytes(32), bytes(32)};
    sm_state_digest(st, d.smv1.data());
    sm_state_ecmh(st, d.ecmh.data());
    return d;
}

bytes sha(const bytes &b) {
    bytes o(32);
    SHA256(b.data(), b.size(), o.data());
    return o;
}

// Appends the low n bytes of v, least significant first: le(b, 4, 4) gives 4, 0, 0, 0. n must not
// exceed 8, or the shift reaches the width of v. Negative values are cast by the caller and come
// out as two's complement.
void le(bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

void fill(bytes &b, uint8_t v, int n) { b.insert(b.end(), (size_t)n, v); }

// The owner is one byte repeated 20 times and the lease is a fixed time, so two rows built with
// the same name and byte give the same record.
sm_row *add_row(sm_state *st, const char *name, uint8_t owner_byte) {
    sm_row *r = sm_add_name(st, name, strlen(name));
    memset(r->owner, owner_byte, 20);
    r->lease_expiry = 2000000000;
    sm_row_reindex(st, r);
    return r;
}

void add_commit(sm_state *st, uint8_t h, int64_t height, int32_t tx, int64_t time) {
    uint8_t hash[32];
    memset(hash, h, 32);
    sm_commit_add(st, hash, height, tx, time);
}

void add_mut(sm_state *st, uint8_t h, int64_t height) {
    uint8_t a[20];
    memset(a, h, 20);
    sm_bump_mutation(st, a, height);
}

}  // namespace

TEST(Commitments, EmptyState) {
    sm_state *st = sm_new(5);
    digests d = of(st);
    bytes ser = {'S', 'M', 'v', '1'};
    // Three empty tables, each a 4-byte count of zero.
    fill(ser, 0, 12);
    EXPECT_EQ(d.smv1, sha(ser));
    bytes top = {'E', 'C', 'M', 'H', 't', 'o', 'p', '1'};
    // Three 33-byte sums, one per table; the sum of an empty table is written as 33 zero bytes.
    fill(top, 0, 99);
    EXPECT_EQ(d.ecmh, sha(top));
    sm_free(st);
}

TEST(Commitments, FieldOrderOfEveryRecord) {
    sm_state *st = sm_new(0);
    sm_row *r = sm_add_name(st, "abc", 3);
    memset(r->owner, 0x11, 20);
    // Set to a nonzero value although the expected record below has no place for it.
    r->owner_type = 1;
    r->st = SM_RESERVED;
    r->lease_expiry = 0x0102030405060708;
    memset(r->seller, 0x22, 20);
    r->seller_type = 1;
    r->price = 5000;
    r->offer_expiry = 1900000000;
    memset(r->buyer, 0x33, 20);
    r->burn_leg = 100;
    r->pay_leg = 200;
    r->reserve_expiry = 1800000000;
    sm_row_reindex(st, r);
    // Same hash twice: ordered by height (signed), then transaction index (unsigned).
    add_commit(st, 0x44, 9, -1, 1700000000);
    add_commit(st, 0x44, 9, 2, 1700000001);
    add_commit(st, 0x44, -3, 7, 1700000002);
    add_commit(st, 0x40, 1, 1, 1);
    add_mut(st, 0x66, 12);
    add_mut(st, 0x55, 8);

    bytes row = {3, 'a', 'b', 'c'};
    fill(row, 0x11, 20);
    // The state byte, SM_RESERVED, and not the owner type, which is 1 here.
    row.push_back(3);
    le(row, 0x0102030405060708, 8);
    fill(row, 0x22, 20);
    row.push_back(1);
    le(row, 5000, 8);
    le(row, 1900000000, 8);
    fill(row, 0x33, 20);
    le(row, 100, 8);
    le(row, 200, 8);
    le(row, 1800000000, 8);
    // One length byte, three name bytes, then 110 fixed bytes: 20+1+8 for owner, state and lease,
    // 20+1+8+8 for the seller, price and offer, 20+8+8+8 for the buyer, two legs and reserve.
    ASSERT_EQ(row.size(), 1 + 3 + 110u);
    uint8_t rec[SM_ROW_RECORD_MAX];
    // The length is asserted first because the next comparison reads row.size() bytes of rec,
    // which holds only what was written.
    ASSERT_EQ((int)row.size(), sm_row_record(r, rec));
    EXPECT_EQ(bytes(rec, rec + row.size()), row);

    auto commit = [](uint8_t h, int64_t height, int32_t tx, int64_t time) {
        bytes c;
        fill(c, h, 32);
        le(c, (uint64_t)height, 8);
        // Index -1 becomes 0xffffffff, which is why it sorts after 2 at height 9.
        le(c, (uint32_t)tx, 4);
        le(c, (uint64_t)time, 8);
        return c;
    };
    auto mut = [](uint8_t h, int64_t height) {
        bytes m;
        fill(m, h, 20);
        le(m, (uint64_t)height, 8);
        return m;
    };
    // Each table is preceded by its record count as four little-endian bytes; here one row.
    bytes ser = {'S', 'M', 'v', '1', 1, 0, 0, 0};
    ser.insert(ser.end(), row.begin(), row.end());
    le(ser, 4, 4);
    // Sorted by hash, then height, then index, unlike the order of insertion: 0x40 comes first
    // though added last, and height -3 comes before 9.
    for (const bytes &c : {commit(0x40, 1, 1, 1), commit(0x44, -3, 7, 1700000002),
                           commit(0x44, 9, 2, 1700000001), commit(0x44, 9, -1, 1700000000)})
        ser.insert(ser.end(), c.begin(), c.end());
    le(ser, 2, 4);
    for (const bytes &m : {mut(0x55, 8), mut(0x66, 12)}) ser.insert(ser.end(), m.begin(), m.end());
    digests d = of(st);
    EXPECT_EQ(d.smv1, sha(ser));

    // ECMH: each table's sum over "ECMHv1", tag, record.
    auto point = [](uint8_t tag, const bytes &record) {
        // The tag byte separates the tables: 1 for rows, 2 for commitments, 4 for mutation
        // heights.
        bytes e = {'E', 'C', 'M', 'H', 'v', '1', tag};
        e.insert(e.end(), record.begin(), record.end());
        bytes p(33);
        secp_ecmh_hash(e.data(), (int32_t)e.size(), p.data());
        return p;
    };
    uint8_t acc[3][33];
    for (auto &a : acc) secp_ecmh_identity(a);
    secp_ecmh_add(acc[0], point(1, row).data());
    // Added in the reverse of the sorted order on purpose: a sum of points does not depend on
    // order, so no sorting is needed here.
    for (const bytes &c : {commit(0x44, 9, -1, 1700000000), commit(0x44, 9, 2, 1700000001),
                           commit(0x44, -3, 7, 1700000002), commit(0x40, 1, 1, 1)})
        secp_ecmh_add(acc[1], point(2, c).data());
    secp_ecmh_add(acc[2], point(4, mut(0x66, 12)).data());
    secp_ecmh_add(acc[2], point(4, mut(0x55, 8)).data());
    bytes top = {'E', 'C', 'M', 'H', 't', 'o', 'p', '1'};
    for (auto &a : acc) top.insert(top.end(), a, a + 33);
    EXPECT_EQ(d.ecmh, sha(top));
    sm_free(st);
}

TEST(Commitments, WhatTheyLeaveOutAndWhatTheyKeep) {
    auto build = [](uint8_t owner_type, bool reversed) {
        sm_state *st = sm_new(0);
        const char *names[] = {"zeta", "alpha", "m-x", "b0"};
        for (int i = 0; i < 4; i++) {
            // The owner byte is the name's index in both directions, so "alpha" has byte 1 either
            // way and only the insertion order differs.
            sm_row *r = add_row(st, names[reversed ? 3 - i : i], (uint8_t)(reversed ? 3 - i : i));
            r->owner_type = owner_type;
        }
        for (int i = 0; i < 3; i++) add_commit(st, (uint8_t)(reversed ? 2 - i : i), 5, 0, 100);
        for (int i = 0; i < 3; i++) add_mut(st, (uint8_t)(reversed ? 2 - i : i), 4);
        return st;
    };
    sm_state *a = build(0, false);
    sm_state *b = build(1, false);
    sm_state *c = build(0, true);
    const digests da = of(a);
    EXPECT_EQ(da, of(b));  // the owner type is in neither
    EXPECT_EQ(da, of(c));  // nor the table order

    // Scratch, counters, height, time and rate are in neither.
    a->ev[SM_EV_LAPSE] += 3;
    sm_begin_block(a, 77, 1000, 9);
    uint8_t who[20] = {1};
    set_scratch(a, "alpha", 5, 0, who);
    EXPECT_EQ(da, of(a));

    // Removing a row and adding it back restores both.
    sm_remove_name(c, sm_find_name(c, "alpha"));
    const digests removed = of(c);
    EXPECT_NE(removed.smv1, da.smv1);
    EXPECT_NE(removed.ecmh, da.ecmh);
    // Byte 1 is the index of "alpha" in names, so the row gets back the owner it had.
    add_row(c, "alpha", 1);
    EXPECT_EQ(da, of(c));

    // The seller type is in; so is the reserve expiry.
    sm_row *r = sm_find_name(b, "zeta");
    // The row is edited in place with no reindex, and the digests must still pick up the new
    // value.
    r->seller_type = 1;
    digests d = of(b);
    EXPECT_NE(d.smv1, da.smv1);
    EXPECT_NE(d.ecmh, da.ecmh);
    // Put back to 0 so that the next difference can come only from the reserve expiry.
    r->seller_type = 0;
    r->reserve_expiry = 1;
    d = of(b);
    EXPECT_NE(d.smv1, da.smv1);
    EXPECT_NE(d.ecmh, da.ecmh);

    // A commitment held twice differs from it held once.
    sm_state *once = build(0, false);
    // Hash byte 9 is not among the 0 to 2 used by build, so this is a new commitment and not a
    // repeat.
    add_commit(once, 9, 1, 1, 1);
    sm_state *twice = build(0, false);
    add_commit(twice, 9, 1, 1, 1);
    add_commit(twice, 9, 1, 1, 1);
    digests d1 = of(once), d2 = of(twice);
    // The serialization gains a higher count and a second copy of the record, while the sum gains
    // the same point twice, which must not cancel or collapse into one.
    EXPECT_NE(d1.smv1, d2.smv1);
    EXPECT_NE(d1.ecmh, d2.ecmh);
    for (sm_state *s : {a, b, c, once, twice}) sm_free(s);
}
