// Block entry, pre-block pass, dispatch and the payee rule.
#include "ground/sm_hash.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Checks the name state machine from the outside: hand-made rows and transactions go in, and the
// resulting tables, event counters and digests are compared with what the rules call for. Rows are
// planted with add, list and reserve, or transactions are put together from inputs, carriers and
// payees and handed to sm_apply_tx. sm_begin_block runs before the transactions of a block, since
// it sets the height, time and rate they run under. The pre-block pass is held against
// reference_preblock, a plain walk over copies of the tables. The last part builds random
// histories against the live state, records them and replays them to compare digests.
struct State {
    sm_state *st;
    explicit State(int64_t activation = 0) : st(sm_new(activation)) {}
    // Runs even when an ASSERT_ macro returns early from a test. The object is the sole owner, so
    // pass st to helpers rather than a copy of State, whose destructor would free the same state
    // again.
    ~State() { sm_free(st); }
    sm_state *operator->() { return st; }
};

std::string numbered(const char *prefix, int i) {
    char b[24];
    snprintf(b, sizeof b, "%s%d", prefix, i);
    return b;
}

// k goes into the first and last of the 20 bytes, so ids 0 to 255 give distinct hashes and byte 0
// alone gives the id back. holder_of and build rely on that when they read a holder, seller or
// buyer as [0].
void h160(uint8_t *out, int k) {
    memset(out, 0, 20);
    out[0] = uint8_t(k);
    out[19] = uint8_t(k);
}

// Writes straight into the row that sm_add_name returns, without going through an op handler. The
// sale fields stay as sm_add_name left them until list or reserve fills them in.
sm_row *add(sm_state *st, const std::string &n, int owner, int64_t lease) {
    sm_row *r = sm_add_name(st, n.c_str(), n.size());
    h160(r->owner, owner);
    r->lease_expiry = lease;
    return r;
}

// Owner and buyer are left alone, so the seller may differ from the row's owner. The random
// pre-block test uses this: after a revert the seller must have become the owner.
void list(sm_row *r, int seller, uint8_t type, int64_t price, int64_t offer_expiry) {
    r->st = SM_LISTED;
    h160(r->seller, seller);
    r->seller_type = type;
    r->price = price;
    r->offer_expiry = offer_expiry;
}

// Call it after list: it keeps the seller, price and offer_expiry, which the pre-block pass still
// reads, and replaces the SM_LISTED that list sets.
void reserve(sm_row *r, int buyer, uint64_t leg, int64_t reserve_expiry) {
    r->st = SM_RESERVED;
    h160(r->buyer, buyer);
    r->burn_leg = r->pay_leg = leg;
    r->reserve_expiry = reserve_expiry;
}

// ---------------------------------------------------------------------------------------
// The pre-block pass as the rules state it: a walk of every row in table order.

struct Snapshot {
    // All three lists are kept sorted because table order carries no meaning: removal moves the
    // last entry into the hole, so two passes that visit rows in a different order can both be
    // right.
    std::vector<std::string> rows;  // every field, sorted by name
    std::vector<std::pair<std::string, int64_t>> muts;
    std::vector<std::tuple<std::string, int64_t, int32_t, int64_t>> commits;
    int64_t lapses;
    bool operator==(const Snapshot &o) const {
        return rows == o.rows && muts == o.muts && commits == o.commits && lapses == o.lapses;
    }
};

std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The name comes first, so sorting the texts sorts by name. A field added to sm_row has to be
// added here too, or the comparison will not notice when it differs. The strings from hex live
// until the snprintf call ends, which keeps their c_str() pointers valid.
std::string row_text(const sm_row &r) {
    char b[512];
    snprintf(b, sizeof b, "%s|%s|%u|%lld|%u|%s|%u|%lld|%lld|%s|%llu|%llu|%lld", r.name,
             hex(r.owner, 20).c_str(), r.owner_type, (long long)r.lease_expiry, r.st,
             hex(r.seller, 20).c_str(), r.seller_type, (long long)r.price,
             (long long)r.offer_expiry, hex(r.buyer, 20).c_str(),
             (unsigned long long)r.burn_leg, (unsigned long long)r.pay_leg,
             (long long)r.reserve_expiry);
    return b;
}

Snapshot snap_rows(const std::vector<sm_row> &rows, const std::vector<sm_mut> &muts,
                   const std::vector<sm_commit> &commits, int64_t lapses) {
    Snapshot s;
    for (const sm_row &r : rows) s.rows.push_back(row_text(r));
    std::sort(s.rows.begin(), s.rows.end());
    for (const sm_mut &m : muts) s.muts.push_back({hex(m.hash160, 20), m.height});
    std::sort(s.muts.begin(), s.muts.end());
    for (const sm_commit &c : commits) s.commits.push_back({hex(c.hash, 32), c.height, c.tx_index, c.time});
    std::sort(s.commits.begin(), s.commits.end());
    s.lapses = lapses;
    return s;
}

// Copies the live tables, so the result stays as it was while the state moves on. Of the event
// counters only the lapse count is taken, as it is the only one the reference walk keeps.
Snapshot snap(sm_state *st) {
    return snap_rows(std::vector<sm_row>(st->rows, st->rows + st->n_rows),
                     std::vector<sm_mut>(st->muts, st->muts + st->n_muts),
                     std::vector<sm_commit>(st->commits, st->commits + st->n_commits),
                     st->ev[SM_EV_LAPSE]);
}

// The seller is copied into the owner before it is zeroed; the other order would leave the row
// with an all-zero owner.
void ref_revert(sm_row &r) {
    memcpy(r.owner, r.seller, 20);
    r.owner_type = r.seller_type;
    r.st = SM_OWNED;
    r.price = r.offer_expiry = r.reserve_expiry = 0;
    memset(r.seller, 0, 20);
    r.seller_type = 0;
    memset(r.buyer, 0, 20);
    r.burn_leg = r.pay_leg = 0;
}

// Works on copies and leaves st untouched, so a caller takes this result first and then runs the
// real pass on the same state. H is the height written for mutations, T the time that expiries are
// held against.
Snapshot reference_preblock(sm_state *st, int64_t H, int64_t T) {
    std::vector<sm_row> rows(st->rows, st->rows + st->n_rows);
    std::vector<sm_mut> muts(st->muts, st->muts + st->n_muts);
    std::vector<sm_commit> commits(st->commits, st->commits + st->n_commits);
    int64_t lapses = st->ev[SM_EV_LAPSE];
    for (size_t i = 0; i < rows.size();) {
        sm_row &r = rows[i];
        // The three checks run in this order on one row, and each sees what the one before it did.
        // A single pass can thus take a row from reserved to listed to owned, and then remove it.
        if (r.st == SM_RESERVED && r.reserve_expiry <= T) {
            // A reservation that lasts at least as long as its listing has no listing to fall back
            // to. With reserve end 100 and offer end 100 the row reverts to the seller; with
            // reserve end 90 and offer end 100 it becomes listed again.
            if (r.reserve_expiry >= r.offer_expiry) {
                ref_revert(r);
            } else {
                r.st = SM_LISTED;
                memset(r.buyer, 0, 20);
                r.burn_leg = r.pay_leg = 0;
                r.reserve_expiry = 0;
            }
        }
        // Also catches the row that was set back to listed just above. With T = 100, reserve end
        // 90 and offer end 100, it is listed for a moment and then reverts in the same pass.
        if ((r.st == SM_LISTED || r.st == SM_OFFERED) && r.offer_expiry <= T) ref_revert(r);
        // Comes after the reverts, so the mutation is booked to the owner the row has by now,
        // which for an expired sale is the seller.
        if (r.lease_expiry <= T) {
            bool found = false;
            for (sm_mut &m : muts)
                if (memcmp(m.hash160, r.owner, 20) == 0) {
                    found = true;
                    // The height only rises; a later mark already stored for this owner is kept.
                    if (H > m.height) m.height = H;
                }
            if (!found) {
                sm_mut m;
                memcpy(m.hash160, r.owner, 20);
                m.height = H;
                muts.push_back(m);
            }
            // The last row moves into the hole and i stays put, so the moved row is examined as
            // well. When i is already the last slot, the row is copied onto itself and popped.
            rows[i] = rows.back();
            rows.pop_back();
            lapses++;
            continue;  // the same slot again
        }
        i++;
    }
    for (size_t i = 0; i < commits.size();) {
        // Strictly less, unlike the row checks: a commitment from time 1000 is still there at T =
        // 19000 and goes at T = 19001.
        if (commits[i].time + 18000 < T) {
            commits[i] = commits.back();
            commits.pop_back();
            continue;
        }
        i++;
    }
    return snap_rows(rows, muts, commits, lapses);
}

// ---------------------------------------------------------------------------------------

TEST(Preblock, ReservedListedRevertedInOnePass) {
    State s;
    const int64_t T = 1000000;
    // Reservation end T-10 lies before the offer end T, so the row first becomes listed. The offer
    // end is then also due, and it ends up owned, with the seller's type 1.
    sm_row *a = add(s.st, "a", 1, T + 90000);  // reserve ends at T, listing at T: OWNED
    list(a, 1, 1, 500, T);
    reserve(a, 2, 2, T - 10);
    sm_row *b = add(s.st, "b", 1, T + 90000);  // reserve ends at T, listing later: LISTED
    list(b, 1, 0, 500, T + 5);
    reserve(b, 2, 2, T);
    sm_row *c = add(s.st, "c", 3, T + 90000);  // clamped reservation reverts at T
    list(c, 3, 1, 500, T);
    reserve(c, 2, 2, T);
    sm_row *d = add(s.st, "d", 4, T + 90000);  // still inside its window
    list(d, 4, 0, 500, T + 100);
    reserve(d, 5, 2, T + 1);
    // The offer reverts first, to seller 6, and then the lease ends at T. The row disappears, and
    // the mutation at height 77 is booked to 6, not to buyer 7.
    sm_row *e = add(s.st, "e", 6, T);  // offered and lapsing together
    e->st = SM_OFFERED;
    h160(e->seller, 6);
    h160(e->buyer, 7);
    e->offer_expiry = T - 1;
    e->price = 9;

    sm_begin_block(s.st, 77, T, 280);
    EXPECT_EQ(s->height, 77);
    EXPECT_EQ(s->time, T);
    EXPECT_EQ(s->rate, 280);

    // Rows are looked up again after the pass, since a removal may have put another row in the
    // slot an older pointer refers to.
    a = sm_find_name(s.st, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->st, SM_OWNED);
    EXPECT_EQ(a->owner_type, 1);  // the seller's type
    EXPECT_EQ(a->price, 0);
    EXPECT_EQ(a->burn_leg, 0u);
    b = sm_find_name(s.st, "b");
    EXPECT_EQ(b->st, SM_LISTED);
    EXPECT_EQ(b->reserve_expiry, 0);
    EXPECT_EQ(b->pay_leg, 0u);
    EXPECT_EQ(b->price, 500);
    uint8_t zero[20] = {};
    EXPECT_EQ(memcmp(b->buyer, zero, 20), 0);
    c = sm_find_name(s.st, "c");
    EXPECT_EQ(c->st, SM_OWNED);
    d = sm_find_name(s.st, "d");
    EXPECT_EQ(d->st, SM_RESERVED);
    EXPECT_EQ(sm_find_name(s.st, "e"), nullptr);
    uint8_t h6[20];
    h160(h6, 6);
    EXPECT_EQ(sm_last_mutation(s.st, h6), 77);
    EXPECT_EQ(s->ev[SM_EV_LAPSE], 1);

    // the listing of b ends at T + 5
    sm_begin_block(s.st, 78, T + 5, 280);
    // For b the offer end equals the block time and counts as over. For d the reservation ended at
    // T+1 but its listing runs to T+100, so it only drops back to listed.
    EXPECT_EQ(sm_find_name(s.st, "b")->st, SM_OWNED);
    EXPECT_EQ(sm_find_name(s.st, "d")->st, SM_LISTED);
}

TEST(Preblock, LeaseEndingAtTheBlockTimeLapses) {
    State s;
    add(s.st, "x", 9, 5000);
    add(s.st, "y", 9, 5001);
    uint8_t h[20];
    h160(h, 9);
    // An earlier mark at height 3 shows that a lapse raises an existing entry and does not just
    // create a missing one.
    sm_bump_mutation(s.st, h, 3);
    sm_begin_block(s.st, 10, 5000, 1);
    EXPECT_EQ(sm_find_name(s.st, "x"), nullptr);
    EXPECT_TRUE(sm_find_name(s.st, "y"));
    EXPECT_EQ(sm_last_mutation(s.st, h), 10);
    sm_begin_block(s.st, 11, 5001, 1);
    EXPECT_EQ(s->n_rows, 0);
    EXPECT_EQ(sm_last_mutation(s.st, h), 11);
    EXPECT_EQ(s->ev[SM_EV_LAPSE], 2);
}

TEST(Preblock, SwappedRowIsExaminedToo) {
    State s;
    // every row but one lapses; the survivors land in the holes
    for (int i = 0; i < 50; i++) add(s.st, numbered("r", i), i % 5, i == 17 ? 9999 : 100);
    // Walked by the table, r49 would fill slot 0 after r0 lapses, then r48, and so on down to r17,
    // which stays. A pass that skipped moved rows would leave expired ones behind.
    sm_begin_block(s.st, 2, 100, 1);
    ASSERT_EQ(s->n_rows, 1);
    EXPECT_STREQ(s->rows[0].name, "r17");
    EXPECT_EQ(s->ev[SM_EV_LAPSE], 49);
}

TEST(Preblock, CommitmentLivesFiveHours) {
    State s;
    uint8_t c[32] = {1};
    sm_commit_add(s.st, c, 1, 0, 1000);
    sm_begin_block(s.st, 2, 1000 + 18000, 1);
    EXPECT_EQ(s->n_commits, 1);
    EXPECT_TRUE(sm_commit_best(s.st, c, 3));
    sm_begin_block(s.st, 3, 1000 + 18001, 1);
    EXPECT_EQ(s->n_commits, 0);
    EXPECT_EQ(sm_commit_best(s.st, c, 4), nullptr);
}

TEST(Preblock, BeginBlockEmptiesTheScratch) {
    State s;
    sm_scratch_append(s.st, "n1");
    sm_begin_block(s.st, 1, 1, 1);
    EXPECT_EQ(s->n_scratch, 0);
    EXPECT_EQ(sm_scratch_find(s.st, "n1"), nullptr);
}

// Random states, random block times: the indexed pass equals the table walk.
TEST(Preblock, AgreesWithTheTableWalk) {
    // The fixed seed makes a failing round repeat exactly.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; round++) {
        State s;
        int64_t T0 = 1000000;
        int n = int(rng() % 400);
        for (int i = 0; i < n; i++) {
            sm_row *r = add(s.st, numbered("n", i), int(rng() % 20),
                            T0 + int64_t(rng() % 4000));
            switch (rng() % 4) {
            case 1:
                list(r, int(rng() % 20), uint8_t(rng() & 1), 1000, T0 + int64_t(rng() % 4000));
                break;
            case 2:
                list(r, int(rng() % 20), 0, 1000, T0 + int64_t(rng() % 4000));
                r->st = SM_OFFERED;
                h160(r->buyer, 3);
                break;
            case 3:
                list(r, int(rng() % 20), 1, 1000, T0 + int64_t(rng() % 4000));
                reserve(r, 4, 5, T0 + int64_t(rng() % 4000));
                break;
            }
            if (rng() % 3 == 0) {
                // Only the first byte is random, so there are at most 256 different hashes and the
                // same commitment can turn up more than once in a round.
                uint8_t c[32] = {uint8_t(rng())};
                // Times are placed so that time + 18000 falls between T0 and T0+3999, the same
                // span the block times cover. Commitments therefore run out across the four
                // blocks.
                sm_commit_add(s.st, c, i, int32_t(rng()), T0 - 18000 + int64_t(rng() % 4000));
            }
        }
        for (int k = 0; k < 4; k++) {  // several blocks, times rising
            // Block k draws from T0+1000k to T0+1000k+999. These bands do not overlap, so each
            // time is strictly later than the last.
            int64_t T = T0 + int64_t(rng() % 1000) + k * 1000;
            Snapshot want = reference_preblock(s.st, 100 + k, T);
            sm_preblock(s.st, 100 + k, T);
            ASSERT_TRUE(want == snap(s.st)) << "round " << round << " block " << k;
            // a hand edit through a lookup is seen by the next pass
            if (s->n_rows) {
                sm_row *r = sm_find_name(s.st, s->rows[rng() % s->n_rows].name);
                // The next block time is at least T+1, so this row must lapse in the next pass,
                // whatever expiry it had before. On the last block the edit has no later pass to
                // show up in.
                r->lease_expiry = T + 1;
                r->st = SM_OWNED;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Dispatch (commits are recorded here; the other ops have their own handlers)

sm_carrier *commit_carrier(sm_tx *tx, uint8_t tag) {
    // Four leading bytes and a 32-byte commitment make up the 36 bytes. The tag is the
    // commitment's first byte, which commit_tags later reads back as hash[0].
    sm_carrier *c = sm_tx_carrier(tx);
    uint8_t p[36] = {0xFF, 'V', 'N', 3};
    p[4] = tag;
    sm_decode_payload(p, 36, c);
    return c;
}

sm_carrier *as_carrier(sm_tx *tx, uint8_t index) {
    sm_carrier *c = sm_tx_carrier(tx);
    uint8_t p[5] = {0xFF, 'V', 'N', 14, index};
    sm_decode_payload(p, 5, c);
    return c;
}

// k is the slot sm_tx_input hands out, and the attributed flag lives in a separate array under the
// same index. With 0 the signer is filled in but may not act.
void input(sm_tx *tx, int who, uint8_t attributed) {
    int32_t k;
    sm_input *in = sm_tx_input(tx, &k);
    h160(in->signer, who);
    tx->attributed[k] = attributed;
}

std::vector<int> commit_tags(sm_state *st) {
    std::vector<int> v;
    for (int i = 0; i < st->n_commits; i++) v.push_back(st->commits[i].hash[0]);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Dispatch, CommitNeedsASignerAndRecordsTheBlock) {
    State s;
    sm_begin_block(s.st, 5, 7000, 28);
    sm_tx tx;
    tx.tx_index = 3;
    input(&tx, 1, 1);
    // A burn amount on a commit does not keep it from being recorded.
    commit_carrier(&tx, 10)->burn = 99;
    commit_carrier(&tx, 10);  // duplicates are kept
    sm_carrier *bad = sm_tx_carrier(&tx);  // ignored carrier
    uint8_t junk[4] = {0xFF, 'V', 'N', 3};
    sm_decode_payload(junk, 4, bad);
    sm_apply_tx(s.st, &tx);
    ASSERT_EQ(s->n_commits, 2);
    EXPECT_EQ(s->commits[0].height, 5);
    EXPECT_EQ(s->commits[0].tx_index, 3);
    EXPECT_EQ(s->commits[0].time, 7000);

    sm_tx nos;  // input 0 not attributed
    input(&nos, 1, 0);
    commit_carrier(&nos, 11);
    sm_apply_tx(s.st, &nos);
    sm_tx none;  // no inputs at all
    commit_carrier(&none, 12);
    sm_apply_tx(s.st, &none);
    EXPECT_EQ(s->n_commits, 2);
}

TEST(Dispatch, ActivationHeight) {
    State s(10);
    sm_tx tx;
    input(&tx, 1, 1);
    commit_carrier(&tx, 1);
    as_carrier(&tx, 9);  // would count as_drop if applied
    sm_begin_block(s.st, 9, 100, 1);
    // Height 9 is below the activation height 10, so the transaction leaves no trace, not even in
    // the drop counter. The same transaction takes effect at height 10.
    sm_apply_tx(s.st, &tx);
    EXPECT_EQ(s->n_commits, 0);
    EXPECT_EQ(s->ev[SM_EV_AS_DROP], 0);
    sm_begin_block(s.st, 10, 100, 1);
    sm_apply_tx(s.st, &tx);
    EXPECT_EQ(s->n_commits, 1);
    EXPECT_EQ(s->ev[SM_EV_AS_DROP], 1);

    State neg(-5);  // signed comparison
    sm_begin_block(neg.st, -6, 0, 1);
    sm_apply_tx(neg.st, &tx);
    EXPECT_EQ(neg->n_commits, 0);
    sm_begin_block(neg.st, -5, 0, 1);
    sm_apply_tx(neg.st, &tx);
    EXPECT_EQ(neg->n_commits, 1);
}

TEST(Dispatch, AsSwitchesAndDropsTheSigner) {
    State s;
    sm_begin_block(s.st, 1, 100, 1);
    sm_tx tx;
    input(&tx, 1, 0);  // input 0 unattributed
    input(&tx, 2, 1);
    input(&tx, 3, 0);
    commit_carrier(&tx, 1);  // no signer: skipped
    as_carrier(&tx, 1);      // signer 2
    commit_carrier(&tx, 2);
    as_carrier(&tx, 3);      // index = input count: dropped
    commit_carrier(&tx, 3);
    as_carrier(&tx, 2);      // unattributed: dropped again
    commit_carrier(&tx, 4);
    as_carrier(&tx, 1);      // restored
    commit_carrier(&tx, 5);
    sm_apply_tx(s.st, &tx);
    // Tag 1 has no signer because input 0 is unattributed. Tags 3 and 4 follow a dropped switch,
    // which clears the signer instead of keeping input 1. Only 2 and 5 come right after a valid
    // switch.
    EXPECT_EQ(commit_tags(s.st), (std::vector<int>{2, 5}));
    EXPECT_EQ(s->ev[SM_EV_AS_DROP], 2);

    // the switch lasts only for its transaction
    sm_tx next;
    input(&next, 1, 0);
    input(&next, 2, 1);
    commit_carrier(&next, 6);
    sm_apply_tx(s.st, &next);
    // Tag 6 is missing although input 1 is attributed: each transaction starts again from input 0.
    EXPECT_EQ(commit_tags(s.st), (std::vector<int>{2, 5}));
}

// ---------------------------------------------------------------------------------------
// Payee rule

TEST(Payee, EachOutputServesOneAction) {
    sm_tx tx;
    auto pay = [&](int who, uint8_t type, int64_t value, int32_t index) {
        sm_payee *p = sm_tx_out(&tx);
        h160(p->hash160, who);
        p->type = type;
        p->value = value;
        p->out_index = index;
    };
    pay(1, 0, 50, 7);
    pay(1, 0, 50, 3);
    pay(1, 0, 50, -1);  // index 0xFFFFFFFF: last
    pay(1, 1, 50, 0);   // other type
    pay(2, 0, 50, 1);   // other address
    pay(1, 0, 49, 2);   // other value
    pay(1, 0, -1, 4);   // negative pays nothing
    sm_ctx ctx;
    ctx.tx = &tx;
    // The flags are reached through this pointer, so it has to be set before the first
    // sm_consume_output call. Flags are numbered by position among the payees, not by out_index:
    // out_index 3 was added second and sets flag 1.
    ctx.consumed = ctx.consumed_small;
    uint8_t a[20];
    h160(a, 1);
    EXPECT_EQ(sm_consume_output(&ctx, a, 0, 50), 1);
    EXPECT_EQ(ctx.consumed[1], 1);  // index 3 first
    EXPECT_EQ(sm_consume_output(&ctx, a, 0, 50), 1);
    EXPECT_EQ(ctx.consumed[0], 1);  // then 7
    EXPECT_EQ(sm_consume_output(&ctx, a, 0, 50), 1);
    EXPECT_EQ(ctx.consumed[2], 1);
    EXPECT_EQ(sm_consume_output(&ctx, a, 0, 50), 0);
    // Cast to unsigned, -1 would equal UINT64_MAX and meet this amount; the call must still find
    // nothing.
    EXPECT_EQ(sm_consume_output(&ctx, a, 0, UINT64_MAX), 0);  // not the -1 output
    EXPECT_EQ(sm_consume_output(&ctx, a, 0, 0), 1);           // it pays 0
    EXPECT_EQ(sm_consume_output(&ctx, a, 1, 50), 1);
    EXPECT_EQ(sm_consume_output(&ctx, a, 1, 50), 0);
}

TEST(Payee, ManyOutputsAreTracked) {
    sm_tx tx;
    for (int i = 0; i < 40; i++) {
        sm_payee *p = sm_tx_out(&tx);
        h160(p->hash160, 1);
        p->value = 5;
        p->out_index = 100 - i;
    }
    input(&tx, 1, 1);
    commit_carrier(&tx, 1);
    State s;
    sm_begin_block(s.st, 1, 1, 1);
    sm_apply_tx(s.st, &tx);  // more than 16 payees: flags on the heap
    EXPECT_EQ(s->n_commits, 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// With the op handlers plugged in

namespace {

// Encodes the action and decodes it into a new carrier, so the tests see it as it comes out of
// payload form. The burn and output index are not part of the payload and are set on the carrier
// itself.
sm_carrier *action(sm_tx *tx, const sm_carrier &a, int64_t burn = 0) {
    uint8_t buf[SM_PAYLOAD_MAX];
    int n = sm_encode_action(&a, buf);
    sm_carrier *c = sm_tx_carrier(tx);
    c->burn = burn;
    c->out_index = tx->n_carriers - 1;
    sm_decode_payload(buf, size_t(n), c);
    return c;
}

// Copies the name without a terminator and gives its length separately. The name must fit the
// carrier's name field, as nothing is checked here.
sm_carrier named(uint8_t op, const std::string &n) {
    sm_carrier c;
    c.op = op;
    memcpy(c.name, n.data(), n.size());
    c.name_len = uint8_t(n.size());
    return c;
}

void payee(sm_tx *tx, int who, uint8_t type, int64_t value) {
    sm_payee *p = sm_tx_out(tx);
    h160(p->hash160, who);
    p->type = type;
    p->value = value;
    // Starts from 16 so that payee indexes stay clear of the carriers', which count up from 0.
    p->out_index = 16 + tx->n_payees;
}

}  // namespace

TEST(Dispatch, TradeNeedsNoActingSigner) {
    State s;
    add(s.st, "aa", 1, 1000000);
    add(s.st, "bb", 2, 1000000)->owner_type = 1;
    sm_begin_block(s.st, 3, 500, 28);
    sm_tx tx;
    input(&tx, 9, 0);  // no acting signer
    input(&tx, 1, 1);
    tx.inputs[1].type = 1;
    input(&tx, 2, 1);
    sm_carrier t = named(SM_OP_TRADE, "aa");
    memcpy(t.name2, "bb", 3);
    t.name2_len = 2;
    t.trade_a = 1;
    t.trade_b = 2;
    action(&tx, t);
    action(&tx, named(SM_OP_RELEASENAME, "aa"));  // needs a signer: skipped
    sm_apply_tx(s.st, &tx);
    uint8_t h1[20], h2[20];
    h160(h1, 1);
    h160(h2, 2);
    sm_row *aa = sm_find_name(s.st, "aa");
    ASSERT_TRUE(aa);
    EXPECT_EQ(memcmp(aa->owner, h2, 20), 0);
    EXPECT_EQ(memcmp(sm_find_name(s.st, "bb")->owner, h1, 20), 0);
    EXPECT_EQ(s->ev[SM_EV_TRADE_OK], 1);
    std::vector<sm_row *> held;
    // The holder lookup must have followed the change of owner, not just the row itself.
    ASSERT_EQ(sm_collect_held(s.st, h2, held), 1);
    EXPECT_STREQ(held[0]->name, "aa");
}

TEST(Dispatch, OneDepositOutputServesOneReserve) {
    for (int outputs : {1, 2}) {
        State s;
        for (const char *n : {"aa", "bb"}) {
            sm_row *r = add(s.st, n, 1, 10000000);
            list(r, 1, 0, 1000, 500000);
        }
        sm_begin_block(s.st, 3, 1000, 28);
        sm_tx tx;
        input(&tx, 5, 1);
        action(&tx, named(SM_OP_RESERVE, "aa"), 5);
        action(&tx, named(SM_OP_RESERVE, "bb"), 5);
        // Each reservation burns 5 and needs an output of 5 to the seller at price 1000. With one
        // such output the first carrier uses it up and bb stays listed; with two, both succeed.
        for (int i = 0; i < outputs; i++) payee(&tx, 1, 0, 5);
        sm_apply_tx(s.st, &tx);
        EXPECT_EQ(sm_find_name(s.st, "aa")->st, SM_RESERVED);
        EXPECT_EQ(sm_find_name(s.st, "bb")->st, outputs == 2 ? SM_RESERVED : SM_LISTED);
        EXPECT_EQ(s->ev[SM_EV_RESERVE_WIN], outputs);
    }
}

// A random history folded through the real handlers: after every block the indexes agree
// with scans of the tables and the pre-block pass with the table walk; a cleared state
// refolds to the same digest; row order in the table plays no part.
struct Fuzz {
    std::mt19937_64 rng;
    std::vector<std::string> pool;
    struct Commit {
        uint8_t salt[32];
        std::string name;
        int who;
    };
    std::vector<Commit> commits;
    explicit Fuzz(uint64_t seed) : rng(seed) {
        for (int i = 0; i < 24; i++) pool.push_back(numbered("p", i));
    }
    uint64_t x() { return rng(); }
    // Eight actors and 24 names are few enough that histories keep meeting on the same rows.
    int actor() { return int(x() % 8); }
    // Actors 3 and 7 get type 1, the others type 0. The type follows from the id, so an actor
    // signs with the same type throughout.
    static uint8_t type_of(int who) { return who % 4 == 3; }
    const std::string &name() { return pool[x() % pool.size()]; }
};

void sign(sm_tx *tx, int who) {
    int32_t k;
    sm_input *in = sm_tx_input(tx, &k);
    h160(in->signer, who);
    in->type = Fuzz::type_of(who);
    tx->attributed[k] = 1;
}

int holder_of(sm_state *st, const std::string &n) {
    sm_row *r = sm_find_name(st, n.c_str());
    return r ? sm_holder(r)[0] : -1;
}

// Picks one random action and shapes it from the current state, so it must be applied before the
// next one is built. A kind that does not fit the row, such as settling one that is not reserved,
// leaves the transaction empty; it is still applied and recorded.
void build(Fuzz &f, sm_state *st, sm_tx *tx) {
    int who = f.actor();
    const std::string &n = f.name();
    sm_row *r = sm_find_name(st, n.c_str());
    int holder = r ? sm_holder(r)[0] : who;
    // Repeats act as weights: of 31 entries, 4 make commits and 5 make claims, while a renewal by
    // name has 1.
    static const int kinds[] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 5, 5, 6, 6, 6,
                                7, 7, 7, 8, 9, 10, 10, 11, 11, 11, 12, 12, 13};
    switch (kinds[f.x() % (sizeof kinds / sizeof kinds[0])]) {
    case 0: {
        Fuzz::Commit c;
        for (auto &b : c.salt) b = uint8_t(f.x());
        c.name = n;
        c.who = who;
        // The hashed bytes are 32 of salt, the name and the 20-byte hash of the actor. The buffer
        // of 84 leaves 32 for the name.
        uint8_t pre[84], h[20];
        memcpy(pre, c.salt, 32);
        memcpy(pre + 32, n.data(), n.size());
        h160(h, who);
        memcpy(pre + 32 + n.size(), h, 20);
        sm_carrier a;
        a.op = SM_OP_COMMIT;
        sha256(pre, 32 + n.size() + 20, a.commitment);
        sign(tx, who);
        action(tx, a);
        f.commits.push_back(c);
        break;
    }
    case 1: {
        if (f.commits.empty()) break;
        size_t recent = std::min<size_t>(f.commits.size(), 6);
        // Takes one of the newest six commits; with 10 stored that is index 4 to 9. Entries are
        // not removed, so a commit can be claimed twice, or after it has expired.
        const Fuzz::Commit &c = f.commits[f.commits.size() - 1 - f.x() % recent];
        sm_carrier a = named(SM_OP_CLAIM, c.name);
        memcpy(a.salt, c.salt, 32);
        // The actor's hash is part of the commitment, so the claim is signed by whoever made the
        // commit and not by who.
        sign(tx, c.who);
        action(tx, a, int64_t(f.x() % 16 == 0 ? 40000 : 50 + f.x() % 6000));
        break;
    }
    case 2:
        sign(tx, holder);
        action(tx, named(SM_OP_RENEWNAME, n), int64_t(f.x() % 3000));
        break;
    case 3:
    case 4:
    case 8: {
        // Half of these are renewals, a third transfers and a sixth releases.
        uint8_t op = f.x() % 2 ? SM_OP_RENEW : f.x() % 3 ? SM_OP_TRANSFER : SM_OP_RELEASE;
        sm_carrier a;
        a.op = op;
        h160(a.hash160, f.actor());
        if (op == SM_OP_RELEASE || f.x() % 2) {
            uint8_t h[20];
            h160(h, who);
            a.has_anchor = 1;
            // Up to two blocks back from the current height. In block 1 a step of 2 gives -1,
            // which turns into a very large unsigned anchor.
            a.anchor = uint64_t(st->height - int64_t(f.x() % 3));
            uint8_t bm[2] = {uint8_t(f.x()), uint8_t(f.x())};
            a.bitmap.set(bm, 1 + f.x() % 2);
        }
        sign(tx, who);
        action(tx, a, int64_t(f.x() % 5000));
        break;
    }
    case 5: {
        sm_carrier a = named(SM_OP_SELL, n);
        a.price = 3 + f.x() % 1000;
        a.window = f.x() % 2 ? 0 : uint32_t(18000 + f.x() % 40000);
        sign(tx, holder);
        action(tx, a);
        break;
    }
    case 6:
        if (!r || r->st != SM_LISTED) break;
        sign(tx, who);
        // The deposit is price / 200, at least 1: price 1000 gives 5 and price 150 gives 1. The
        // same amount is burned and paid to the seller.
        action(tx, named(SM_OP_RESERVE, n), int64_t(r->price < 200 ? 1 : r->price / 200));
        payee(tx, r->seller[0], r->seller_type, r->price < 200 ? 1 : r->price / 200);
        break;
    case 7:
        if (!r || r->st != SM_RESERVED) break;
        sign(tx, r->buyer[0]);
        action(tx, named(SM_OP_SETTLE, n));
        // What is still owed after both legs: price 1000 with legs of 5 and 5 leaves 990.
        payee(tx, r->seller[0], r->seller_type, int64_t(uint64_t(r->price) - r->burn_leg - r->pay_leg));
        break;
    case 9:
        // Half the time the signer is a random actor, so releases by someone other than the holder
        // are tried too.
        sign(tx, f.x() % 2 ? holder : who);
        action(tx, named(SM_OP_RELEASENAME, n));
        break;
    case 10: {
        sm_carrier a = named(SM_OP_SELLTO, n);
        a.price = 1 + f.x() % 1000;
        h160(a.hash160, f.actor());
        sign(tx, holder);
        action(tx, a);
        break;
    }
    case 11:
        if (!r || r->st != SM_OFFERED) break;
        sign(tx, r->buyer[0]);
        action(tx, named(SM_OP_PAY, n));
        payee(tx, r->seller[0], r->seller_type, r->price);
        break;
    case 12: {
        const std::string &m = f.name();
        int h2 = holder_of(st, m);
        // An unattributed input takes slot 0, which leaves no acting signer and puts the two
        // holders at 1 and 2, as trade_a and trade_b expect.
        input(tx, 99, 0);
        sign(tx, holder);
        sign(tx, h2 < 0 ? who : h2);
        sm_carrier a = named(SM_OP_TRADE, n);
        memcpy(a.name2, m.data(), m.size());
        a.name2_len = uint8_t(m.size());
        a.trade_a = 1;
        a.trade_b = 2;
        action(tx, a);
        break;
    }
    case 13: {
        sm_carrier a = named(SM_OP_TRANSFERNAME, n);
        h160(a.hash160, f.actor());
        input(tx, 99, 0);
        sign(tx, holder);
        sm_carrier as;
        as.op = SM_OP_AS;
        as.as_index = 1;
        // The switch has to come before the transfer, because it only affects carriers after it.
        // Without it the transfer would act for the unattributed input 0.
        action(tx, as);
        action(tx, a);
        break;
    }
    }
}

struct Recorded {
    int64_t height, time, rate;
    std::vector<sm_tx> txs;
};

std::vector<Recorded> fold_random(sm_state *st, uint64_t seed, int blocks) {
    Fuzz f(seed);
    std::vector<Recorded> out;
    int64_t T = 1700000000;
    for (int b = 1; b <= blocks; b++) {
        // Usually 600 to 3599 seconds pass, so a commitment survives at least five such steps (5 *
        // 3599 = 17995). One time in eight 1 to 4 days pass, which expires every commitment made
        // so far and brings longer expiries within reach.
        T += f.x() % 8 == 0 ? int64_t(86400 * (1 + f.x() % 4)) : int64_t(600 + f.x() % 3000);
        Snapshot want = reference_preblock(st, b, T);
        sm_begin_block(st, b, T, 2800);
        // EXPECT_ rather than ASSERT_, since the ASSERT_ macros return without a value and this
        // function returns a vector.
        EXPECT_TRUE(want == snap(st)) << "block " << b;
        Recorded rec{b, T, 2800, {}};
        int n = 1 + int(f.x() % 8);
        for (int i = 0; i < n; i++) {
            sm_tx tx;
            tx.tx_index = i;
            build(f, st, &tx);
            sm_apply_tx(st, &tx);
            rec.txs.push_back(tx);
        }
        out.push_back(std::move(rec));
        // the indexes agree with scans
        for (int who = 0; who < 8; who++) {
            uint8_t h[20];
            h160(h, who);
            std::vector<std::string> want_names, got;
            for (int i = 0; i < st->n_rows; i++)
                if (memcmp(sm_holder(&st->rows[i]), h, 20) == 0) want_names.push_back(st->rows[i].name);
            std::sort(want_names.begin(), want_names.end());
            std::vector<sm_row *> held;
            sm_collect_held(st, h, held);
            // got is deliberately compared as it comes: sm_collect_held has to deliver the names
            // in sorted order, not just the right set.
            for (sm_row *r : held) got.push_back(r->name);
            EXPECT_EQ(want_names, got) << "block " << b << " holder " << who;
        }
        for (const std::string &n : f.pool) {
            bool scan = false;
            for (int i = 0; i < st->n_rows; i++) scan |= n == st->rows[i].name;
            EXPECT_EQ(scan, sm_find_name(st, n.c_str()) != nullptr);
        }
        // Stops at the first bad block, so one error does not repeat through all later ones. The
        // caller checks HasFailure before it uses the result.
        if (::testing::Test::HasFailure()) break;
    }
    return out;
}

// Runs only the recorded blocks, with no random draws, so the outcome depends on the starting
// state and the record alone.
void replay(sm_state *st, const std::vector<Recorded> &blocks) {
    for (const Recorded &b : blocks) {
        sm_begin_block(st, b.height, b.time, b.rate);
        for (const sm_tx &tx : b.txs) sm_apply_tx(st, &tx);
    }
}

TEST(Fold, RandomHistoriesKeepIndexesTrueAndRefoldTheSame) {
    for (uint64_t seed : {1, 2, 3}) {
        State s;
        std::vector<Recorded> blocks = fold_random(s.st, seed, 300);
        ASSERT_FALSE(HasFailure());
        int64_t busy = 0;
        for (int e = 0; e < SM_EV_COUNT; e++) busy += s->ev[e] > 0;
        EXPECT_GE(busy, 10) << "the history exercises most rules";
        uint8_t d1[32], d2[32];
        sm_state_digest(s.st, d1);
        int64_t mints = s->ev[SM_EV_CLAIM_MINT];

        sm_clear(s.st);
        replay(s.st, blocks);
        sm_state_digest(s.st, d2);
        EXPECT_EQ(0, memcmp(d1, d2, 32));
        // sm_clear empties the tables but keeps the event counters, so the second run doubles the
        // count. The digests match all the same, so these counters cannot be part of them.
        EXPECT_EQ(s->ev[SM_EV_CLAIM_MINT], 2 * mints);

        // half the history, then the state reloaded in reverse table order (as a loader
        // that reads rows back in another order would), then the other half
        std::vector<Recorded> first(blocks.begin(), blocks.begin() + 150);
        std::vector<Recorded> second(blocks.begin() + 150, blocks.end());
        State h, r;
        replay(h.st, first);
        for (int i = h->n_rows - 1; i >= 0; i--) {
            // The row is added by name first, so that the lookup knows it, and then overwritten as
            // a whole. The holder and expiry written through the pointer must be picked up by the
            // lookups and passes that follow.
            sm_row *q = sm_add_name(r.st, h->rows[i].name, h->rows[i].name_len);
            *q = h->rows[i];
        }
        for (int i = h->n_commits - 1; i >= 0; i--) {
            const sm_commit &c = h->commits[i];
            sm_commit_add(r.st, c.hash, c.height, c.tx_index, c.time);
        }
        for (int i = h->n_muts - 1; i >= 0; i--) sm_bump_mutation(r.st, h->muts[i].hash160, h->muts[i].height);
        // No block has been started on r, so the height is set by hand. Time and rate are left
        // out: the digests must agree without them, and the next sm_begin_block sets both.
        r->height = h->height;
        uint8_t dh[32], dr[32];
        sm_state_digest(h.st, dh);
        sm_state_digest(r.st, dr);
        ASSERT_EQ(0, memcmp(dh, dr, 32));
        replay(h.st, second);
        replay(r.st, second);
        sm_state_digest(h.st, dh);
        sm_state_digest(r.st, dr);
        EXPECT_EQ(0, memcmp(dh, dr, 32));
        // Ties the split run to the unbroken one: 150 blocks and then the rest must end where the
        // original 300 did.
        EXPECT_EQ(0, memcmp(dh, d1, 32));
    }
}
