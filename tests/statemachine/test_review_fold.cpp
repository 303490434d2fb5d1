// The whole fold against a plain model of the registry's rules: tables scanned in order,
// removal by swapping in the last entry, every row walked by the pre-block pass. Random
// chains of every op code on a few names and addresses must leave both in the same state
// after every block; the indexed tables may not make anything depend on table order.
#include "ground/sm_hash.h"
#include "statemachine/sm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using H = std::array<uint8_t, 20>;

// Turns a raw 20-byte hash into a value that can be compared with == and copied by assignment. The
// pointer must have 20 readable bytes.
H h_of(const uint8_t *p) {
    H h;
    memcpy(h.data(), p, 20);
    return h;
}

// One registered name. The seller, price, offer, buyer, leg and rexp fields have meaning only
// while st is not SM_OWNED, and revert() clears them all.
struct MRow {
    std::string name;
    H owner{};
    uint8_t otype = 0;
    int64_t lease = 0;
    uint32_t st = 0;
    H seller{};
    uint8_t stype = 0;
    int64_t price = 0;
    int64_t offer = 0;
    H buyer{};
    // What a reservation has already put down: bleg was burned and pleg paid to the seller.
    // Settling asks for the price minus both.
    uint64_t bleg = 0, pleg = 0;
    int64_t rexp = 0;
    // During a sale the seller still counts as holder, so it can renew the name, and the name
    // keeps its place in the seller's sorted list.
    const H &holder() const { return st == SM_OWNED ? owner : seller; }
};

struct MCom {
    std::array<uint8_t, 32> h;
    int64_t height;
    int32_t idx;
    int64_t time;
};

// The commitment behind a name's latest claim in the current block. A later claim in the same
// block can take the name only by showing an earlier commitment than this one.
struct MScr {
    std::string name;
    int64_t height;
    int32_t idx;
    H claimant;
};

// The reference side of the comparison. begin() runs once per block, then apply() once per
// transaction; row indexes taken from find() or held() stay valid only until the next remove().
struct Model {
    int64_t activation = 0, height = 0, time = 0, rate = 0;
    std::vector<MRow> rows;
    std::vector<MCom> coms;
    std::vector<std::pair<H, int64_t>> muts;
    std::vector<MScr> scr;
    int64_t ev[SM_EV_COUNT] = {};

    int find(const std::string &n) {
        for (size_t i = 0; i < rows.size(); i++)
            if (rows[i].name == n) return int(i);
        return -1;
    }
    // The last row takes the freed place, so its index changes. A loop that removes row i has to
    // look at i again before moving on.
    void remove(int i) {
        rows[size_t(i)] = rows.back();
        rows.pop_back();
    }
    // An address with no entry counts as last changed at height 0, so any anchor from 0 up passes
    // the mutation test for it.
    int64_t mut(const H &h) {
        for (auto &m : muts)
            if (m.first == h) return m.second;
        return 0;
    }
    void bump(const H &h, int64_t ht) {
        for (auto &m : muts)
            if (m.first == h) {
                // The height only rises; an older height leaves the entry as it is.
                if (ht > m.second) m.second = ht;
                return;
            }
        muts.push_back({h, ht});
    }
    // Indexes of the rows held by h, sorted by name.
    std::vector<int> held(const H &h) {
        std::vector<int> v;
        for (size_t i = 0; i < rows.size(); i++)
            if (rows[i].holder() == h) v.push_back(int(i));
        // This order gives the bitmaps their meaning: bit i is the i-th held name. Holding "xn",
        // "a" and "b" makes a bit 0, b bit 1 and xn bit 2, wherever the rows sit in the table.
        // Names are unique, so there are no ties.
        std::sort(v.begin(), v.end(), [&](int a, int b) { return rows[a].name < rows[b].name; });
        return v;
    }

    static void revert(MRow &r) {
        // The seller must be copied back before it is cleared below. The type also comes from the
        // sale, so the owner ends up with the type it signed the sale with.
        r.owner = r.seller;
        r.otype = r.stype;
        r.st = SM_OWNED;
        r.price = r.offer = 0;
        r.seller = H{};
        r.stype = 0;
        r.buyer = H{};
        r.bleg = r.pleg = 0;
        r.rexp = 0;
    }

    // Expires what has run out by time T, before any transaction of the block is seen. For each
    // row the order is reservation, then offer, then lease, and one row may pass through all three
    // in a single call.
    void begin(int64_t H_, int64_t T, int64_t R) {
        for (size_t i = 0; i < rows.size();) {
            MRow &r = rows[i];
            if (r.st == SM_RESERVED && r.rexp <= T) {
                // A reservation that ran as long as the offer ends both. Otherwise the name is on
                // sale again: with offer at 20000 and rexp at 18000, T = 18000 relists it.
                if (r.rexp >= r.offer) {
                    revert(r);
                } else {
                    r.st = SM_LISTED;
                    r.buyer = H{};
                    r.bleg = r.pleg = 0;
                    r.rexp = 0;
                }
            }
            // Deliberately not an else branch: a row relisted just above is reverted here at once
            // when T has jumped past the offer too.
            if ((r.st == SM_LISTED || r.st == SM_OFFERED) && r.offer <= T) revert(r);
            // By now the row is SM_OWNED: SELL and SELLTO both require the lease to run at least
            // 7200 seconds past the offer, so no sale is still open when the lease ends.
            if (r.lease <= T) {
                bump(r.owner, H_);
                remove(int(i));
                ev[SM_EV_LAPSE]++;
                // No increment, because remove() has put a row not yet examined at index i.
                continue;
            }
            i++;
        }
        for (size_t i = 0; i < coms.size();) {
            // A commitment lasts through time + 18000 inclusive and goes at 18001 seconds. The
            // step table of the test holds both values.
            if (coms[i].time + 18000 < T) {
                coms[i] = coms.back();
                coms.pop_back();
                continue;
            }
            i++;
        }
        height = H_;
        time = T;
        rate = R;
        // Displacing a claim is possible only inside one block, so the claims of the previous
        // block are forgotten here.
        scr.clear();
    }

    // Turns a burn into whole days and spreads them evenly over the given rows, none going past
    // 365 days from now. idx is taken by value because it is sorted here: leftover days go out in
    // name order, so the result does not depend on table order.
    void waterfill(int64_t now, int64_t R, int64_t B, std::vector<int> idx) {
        size_t n = idx.size();
        if (n == 0) return;
        std::sort(idx.begin(), idx.end(), [&](int a, int b) { return rows[a].name < rows[b].name; });
        std::vector<int64_t> cap(n), got(n, 0);
        int64_t total = 0;
        for (size_t i = 0; i < n; i++) {
            int64_t rem = rows[size_t(idx[i])].lease - now;
            if (rem < 0) rem = 0;
            // Whole days that still fit under 31536000 seconds, which is 365 days. A new lease
            // gets a cap of 365; one with 12 hours left gets 364, as the last part-day is rounded
            // off.
            int64_t c = (31536000 - rem) / 86400;
            cap[i] = c > 0 ? c : 0;
            total += cap[i];
        }
        uint64_t b = B < 0 ? 0 : uint64_t(B);
        // 2419200 seconds are 28 days, so burning the rate once buys 28 days: at rate 28, a burn
        // of 1 is 1 day. The product needs 128 bits, since a burn near 2^63 would overflow 64. A
        // rate below 1 counts as 1, which also avoids dividing by zero.
        unsigned __int128 days = (unsigned __int128)b * 2419200u /
                                 ((unsigned __int128)uint64_t(R < 1 ? 1 : R) * 86400u);
        // Enough for every cap: all rows are filled and the surplus is lost. The forfeit is
        // counted only when there was something to fill. In the other branch days is below total,
        // so it fits in int64_t.
        if (days >= (unsigned __int128)total) {
            got = cap;
            if (total > 0 && days > (unsigned __int128)total) ev[SM_EV_WATERFILL_FORFEIT]++;
        } else {
            int64_t d = int64_t(days);
            // Each round gives the same share to every row still below its cap, and what full rows
            // could not take goes into the next round. Caps 2, 10, 10 with 15 days: share 5 gives
            // 2, 5, 5 with 3 left, then share 1 gives 2, 6, 6 with 1 left, and the loop stops at
            // share 0.
            for (;;) {
                int64_t k = 0;
                for (size_t i = 0; i < n; i++) k += got[i] < cap[i];
                if (k == 0 || d == 0) break;
                int64_t share = d / k;
                if (share == 0) break;
                for (size_t i = 0; i < n; i++) {
                    if (got[i] >= cap[i]) continue;
                    int64_t t = std::min(cap[i] - got[i], share);
                    got[i] += t;
                    // share was fixed as d / k at the start of the round and at most k rows take
                    // it, so d cannot drop below zero.
                    d -= t;
                }
            }
            // Fewer days remain than open rows, so one pass of a day each uses them up. In the
            // example above the last day makes it 2, 7, 6.
            for (size_t i = 0; i < n && d > 0; i++)
                if (got[i] < cap[i]) {
                    got[i]++;
                    d--;
                }
        }
        for (size_t i = 0; i < n; i++) {
            rows[size_t(idx[i])].lease += got[i] * 86400;
            // Counted per row, and a row that had no room to begin with does not count as capped.
            if (cap[i] > 0 && got[i] == cap[i]) ev[SM_EV_WATERFILL_CAP]++;
        }
    }

    // An anchor is the height at which the sender looked at its list of names. It is refused if it
    // lies in the future, is more than 1024 blocks old, or if the address changed after it,
    // because bitmap positions could then mean other names. At height 2000, anchor 976 passes and
    // 975 does not.
    bool anchor_ok(uint64_t A, const H &h) {
        int64_t a = int64_t(A);
        return a <= height && height - a <= 1024 && mut(h) <= a;
    }

    const sm_tx *tx = nullptr;
    std::vector<uint8_t> consumed;
    // Finds an unused output that pays exactly v to this address and type, and marks it used, so
    // one payment cannot cover two actions of the same transaction.
    bool consume(const H &h, uint8_t type, uint64_t v) {
        int best = -1;
        for (int i = 0; i < tx->n_payees; i++) {
            const sm_payee &p = tx->payees[i];
            // The negative test must come before the cast: a value of -1 would turn into 2^64 - 1
            // and match a due of that size.
            if (consumed[size_t(i)] || p.value < 0 || uint64_t(p.value) != v || p.type != type ||
                h_of(p.hash160) != h)
                continue;
            // Among equal payments the lowest out_index is taken, compared as unsigned, so an
            // index stored as negative comes after the ordinary ones.
            if (best < 0 || uint32_t(p.out_index) < uint32_t(tx->payees[best].out_index)) best = i;
        }
        if (best < 0) return false;
        consumed[size_t(best)] = 1;
        return true;
    }

    // Runs the carriers in order under a current actor. The actor starts as the signer of input 0,
    // if attributed, and SM_OP_AS changes it for the carriers that follow.
    void apply(const sm_tx *t) {
        tx = t;
        consumed.assign(size_t(t->n_payees), 0);
        bool has = t->n_inputs > 0 && t->attributed[0];
        H s{};
        uint8_t sty = 0;
        if (has) {
            s = h_of(t->inputs[0].signer);
            sty = t->inputs[0].type;
        }
        for (int k = 0; k < t->n_carriers; k++) {
            const sm_carrier &c = t->carriers[k];
            // This comes before the AS and TRADE cases, so an ignored AS does not change the
            // actor.
            if (c.ignore || height < activation) continue;
            // A trade names its own two inputs, so it works even when there is no current actor.
            if (c.op == SM_OP_TRADE) {
                trade(c);
                continue;
            }
            if (c.op == SM_OP_AS) {
                if (c.as_index < t->n_inputs && t->attributed[c.as_index]) {
                    has = true;
                    s = h_of(t->inputs[c.as_index].signer);
                    sty = t->inputs[c.as_index].type;
                } else {
                    // A failed AS does not fall back to the earlier actor: later carriers are
                    // skipped until another AS succeeds, apart from trades.
                    has = false;
                    ev[SM_EV_AS_DROP]++;
                }
                continue;
            }
            if (!has) continue;
            op(c, s, sty, t->tx_index);
        }
    }

    // Swaps two names between the signers of two inputs. Every check comes before the first write,
    // so a refused trade changes neither row nor any mutation height.
    void trade(const sm_carrier &c) {
        int a = c.trade_a, b = c.trade_b;
        if (a >= tx->n_inputs || b >= tx->n_inputs || a == b) return;
        if (!tx->attributed[a] || !tx->attributed[b]) return;
        std::string n1(c.name, c.name_len), n2(c.name2, c.name2_len);
        if (!sm_name_valid(n1.data(), n1.size()) || !sm_name_valid(n2.data(), n2.size()) ||
            n1 == n2)
            return;
        H sa = h_of(tx->inputs[a].signer), sb = h_of(tx->inputs[b].signer);
        int i1 = find(n1), i2 = find(n2);
        if (i1 < 0 || rows[i1].st != SM_OWNED || rows[i1].owner != sa) return;
        if (i2 < 0 || rows[i2].st != SM_OWNED || rows[i2].owner != sb) return;
        rows[i1].owner = sb;
        rows[i1].otype = tx->inputs[b].type;
        rows[i2].owner = sa;
        rows[i2].otype = tx->inputs[a].type;
        bump(sa, height);
        bump(sb, height);
        ev[SM_EV_TRADE_OK]++;
    }

    // Applies one carrier for the actor h with type t. A refused action returns before it touches
    // any row; txi matters only to COMMIT, which stores it to order commitments within a block.
    void op(const sm_carrier &c, const H &h, uint8_t t, int32_t txi) {
        std::string name(c.name, c.name_len);
        int64_t B = c.burn;
        uint64_t Bu = B < 0 ? 0 : uint64_t(B);
        int64_t T = time, Hh = height;
        switch (c.op) {
        case SM_OP_COMMIT: {
            MCom m;
            memcpy(m.h.data(), c.commitment, 32);
            m.height = Hh;
            m.idx = txi;
            m.time = T;
            coms.push_back(m);
            break;
        }
        // holder() rather than owner, so a name that is listed, offered or reserved can be renewed
        // by its seller.
        case SM_OP_RENEWNAME: {
            int i = find(name);
            if (i < 0 || rows[i].holder() != h) return;
            waterfill(T, rate, B, {i});
            break;
        }
        case SM_OP_CLAIM: {
            if (!sm_name_valid(name.data(), name.size())) return;
            uint8_t pre[84], ch[32];
            // The hashed bytes are salt, name and the claimer's address with no separators. Since
            // the address is included, a commitment only opens for the address it was made for.
            memcpy(pre, c.salt, 32);
            memcpy(pre + 32, name.data(), name.size());
            memcpy(pre + 32 + name.size(), h.data(), 20);
            sha256(pre, 52 + name.size(), ch);
            const MCom *best = nullptr;
            for (auto &m : coms) {
                // A commitment from the current block does not count yet; it has to be at least
                // one block old.
                if (memcmp(m.h.data(), ch, 32) != 0 || m.height >= Hh) continue;
                // The earliest matching commitment represents the claimer. Within one height the
                // transaction index decides, compared as unsigned, so -1 comes after every
                // positive index.
                if (!best || m.height < best->height ||
                    (m.height == best->height && uint32_t(m.idx) < uint32_t(best->idx)))
                    best = &m;
            }
            if (!best) return;
            int64_t bh = best->height;
            int32_t bi = best->idx;
            // The burn must buy at least one day, which means 28 times the burn reaches the rate:
            // at rate 84 a burn of 3 is enough and 2 is not. Even a rate of 0 or below needs a
            // burn of 1.
            if (!((unsigned __int128)Bu * 2419200u >=
                  (unsigned __int128)uint64_t(rate < 1 ? 1 : rate) * 86400u))
                return;
            int i = find(name);
            MScr *sc = nullptr;
            for (auto &e : scr)
                if (e.name == name) sc = &e;
            if (i < 0) {
                MRow r;
                r.name = name;
                r.owner = h;
                r.otype = t;
                // The lease starts at now and waterfill() adds the days bought. The minimum burn
                // checked above guarantees at least one.
                r.lease = T;
                rows.push_back(r);
                waterfill(T, rate, B, {int(rows.size() - 1)});
                bump(h, Hh);
                // An entry can exist although the row does not, when the name was claimed and
                // released earlier in this block.
                if (sc) *sc = {name, bh, bi, h};
                else scr.push_back({name, bh, bi, h});
                ev[SM_EV_CLAIM_MINT]++;
                return;
            }
            // Only a name claimed in this block and still plainly owned by that claimant can be
            // displaced. Once it has been sold on, listed or transferred to another address, the
            // claim stands.
            if (!sc || rows[i].st != SM_OWNED || rows[i].owner != sc->claimant) return;
            // Strictly earlier is required, so showing the same commitment a second time changes
            // nothing.
            if (!(bh < sc->height || (bh == sc->height && uint32_t(bi) < uint32_t(sc->idx))))
                return;
            rows[i].owner = h;
            rows[i].otype = t;
            // Starting again from T keeps the days paid for by the first claimant from passing to
            // the new one. The loser needs no bump, as its own claim already raised it to this
            // height.
            rows[i].lease = T;
            waterfill(T, rate, B, {i});
            bump(h, Hh);
            *sc = {name, bh, bi, h};
            ev[SM_EV_CLAIM_DISPLACE]++;
            break;
        }
        // Without an anchor, or with an anchor and an empty bitmap, every held name is renewed.
        // Otherwise the bitmap chooses by position in the sorted list. An empty choice ends in
        // waterfill() without effect.
        case SM_OP_RENEW: {
            if (c.has_anchor && !anchor_ok(c.anchor, h)) return;
            std::vector<int> mine = held(h), pick;
            if (c.has_anchor && c.bitmap.len > 0) {
                for (size_t i = 0; i < mine.size(); i++)
                    if (c.bitmap.bit(i)) pick.push_back(mine[i]);
            } else {
                pick = mine;
            }
            waterfill(T, rate, B, pick);
            break;
        }
        case SM_OP_TRANSFERNAME: {
            int i = find(name);
            if (i < 0 || rows[i].st != SM_OWNED || rows[i].owner != h) return;
            rows[i].owner = h_of(c.hash160);
            // The carrier names the receiver by hash alone, so the type is set to 0. Both
            // addresses are bumped because both lists of names change.
            rows[i].otype = 0;
            bump(h, Hh);
            bump(h_of(c.hash160), Hh);
            break;
        }
        case SM_OP_TRANSFER: {
            if (c.has_anchor && !anchor_ok(c.anchor, h)) return;
            std::vector<int> mine = held(h);
            int moved = 0;
            for (size_t i = 0; i < mine.size(); i++) {
                MRow &r = rows[size_t(mine[i])];
                // Names on sale cannot move but keep their bit position, so the bitmap counts all
                // held names and not only the movable ones. The indexes in mine stay valid, as no
                // row is added or removed in this loop.
                if (r.st != SM_OWNED || (c.has_anchor && !c.bitmap.bit(i))) continue;
                r.owner = h_of(c.hash160);
                r.otype = 0;
                moved++;
            }
            if (!moved) return;
            bump(h, Hh);
            bump(h_of(c.hash160), Hh);
            break;
        }
        case SM_OP_RELEASENAME: {
            int i = find(name);
            if (i < 0 || rows[i].st != SM_OWNED || rows[i].owner != h) return;
            remove(i);
            ev[SM_EV_RELEASE_NAME]++;
            bump(h, Hh);
            break;
        }
        case SM_OP_RELEASE: {
            // Unlike RENEW and TRANSFER, a release is checked against its anchor whether or not
            // has_anchor is set.
            if (!anchor_ok(c.anchor, h)) return;
            std::vector<int> mine = held(h);
            // Names are collected first and looked up again one by one, because each remove()
            // moves the last row and would make the indexes in mine point at the wrong names.
            std::vector<std::string> gone;
            for (size_t i = 0; i < mine.size(); i++)
                if (rows[size_t(mine[i])].st == SM_OWNED && c.bitmap.bit(i))
                    gone.push_back(rows[size_t(mine[i])].name);
            for (auto &n : gone) {
                remove(find(n));
                ev[SM_EV_RELEASE_NAME]++;
            }
            if (!gone.empty()) bump(h, Hh);
            break;
        }
        case SM_OP_SELL: {
            // 3 is the lowest price that leaves something to settle: both legs are at least 1, so
            // 3 - 1 - 1 = 1.
            if (!sm_name_valid(name.data(), name.size()) || c.price < 3) return;
            int i = find(name);
            if (i < 0 || rows[i].st != SM_OWNED || rows[i].owner != h) return;
            // A window of 0 means 18000 seconds; any other value below that is refused. The lease
            // must outlast the offer by 7200 seconds, so the shortest listing needs 25200 seconds
            // of lease.
            int64_t w = c.window == 0 ? 18000 : int64_t(c.window);
            if (w < 18000 || T + w + 7200 > rows[i].lease) return;
            MRow &r = rows[i];
            r.st = SM_LISTED;
            r.seller = h;
            r.stype = t;
            // A price of 2^63 or more is stored as a negative number. Every use casts it back to
            // uint64_t, which restores the original value.
            r.price = int64_t(c.price);
            r.offer = T + w;
            r.buyer = H{};
            r.bleg = r.pleg = 0;
            r.rexp = 0;
            ev[SM_EV_SELL_OK]++;
            break;
        }
        case SM_OP_SELLTO: {
            if (!sm_name_valid(name.data(), name.size()) || c.price == 0) return;
            int i = find(name);
            if (i < 0 || rows[i].st != SM_OWNED || rows[i].owner != h) return;
            // The offer is open for a fixed 7200 seconds, so this keeps the same 7200 second
            // margin to the lease as SELL does.
            if (T + 14400 > rows[i].lease) return;
            MRow &r = rows[i];
            r.st = SM_OFFERED;
            r.seller = h;
            r.stype = t;
            r.buyer = h_of(c.hash160);
            r.price = int64_t(c.price);
            r.offer = T + 7200;
            r.bleg = r.pleg = 0;
            r.rexp = 0;
            ev[SM_EV_SELLTO_OK]++;
            break;
        }
        case SM_OP_RESERVE: {
            int i = find(name);
            if (i < 0 || rows[i].st != SM_LISTED) return;
            uint64_t p = uint64_t(rows[i].price);
            // Half a percent of the price, at least 1. The buyer must both burn this amount and
            // pay it to the seller: price 400 gives two legs of 2 and leaves 396 to settle, price
            // 199 gives legs of 1.
            uint64_t d = p < 200 ? 1 : p / 200;
            // The burn is tested first so that a reservation failing on it does not use up a
            // payment a later carrier might need.
            if (Bu < d || !consume(rows[i].seller, rows[i].stype, d)) return;
            MRow &r = rows[i];
            r.st = SM_RESERVED;
            r.buyer = h;
            r.bleg = r.pleg = d;
            // A reservation lasts 18000 seconds but not beyond the offer. An exact tie counts as
            // clamped, which is what happens when the shortest listing is reserved at the same
            // block time.
            if (T + 18000 < r.offer) {
                r.rexp = T + 18000;
            } else {
                r.rexp = r.offer;
                ev[SM_EV_RESERVE_CLAMP]++;
            }
            ev[SM_EV_RESERVE_WIN]++;
            break;
        }
        // Both finish a sale to the named buyer and differ in the state needed, the deadline and
        // the amount: SETTLE pays what the two legs left open, PAY the whole price.
        case SM_OP_SETTLE:
        case SM_OP_PAY: {
            int i = find(name);
            bool settle = c.op == SM_OP_SETTLE;
            if (i < 0 || rows[i].st != (settle ? SM_RESERVED : SM_OFFERED) || rows[i].buyer != h)
                return;
            if (!(T < (settle ? rows[i].rexp : rows[i].offer))) return;
            MRow &r = rows[i];
            uint64_t due = settle ? uint64_t(r.price) - r.bleg - r.pleg : uint64_t(r.price);
            if (!consume(r.seller, r.stype, due)) return;
            // Saved now because revert() clears the field, and the seller still has to be bumped
            // afterwards.
            H seller = r.seller;
            r.owner = h;
            r.otype = t;
            revert(r);  // clears the market fields; the owner is set again below
            r.owner = h;
            r.otype = t;
            bump(h, Hh);
            bump(seller, Hh);
            ev[settle ? SM_EV_SETTLE_OK : SM_EV_PAY_OK]++;
            break;
        }
        }
    }
};

// Both states as comparable text: rows sorted by name, commitments and mutation heights
// sorted, counters, block values.
std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Both dump() versions build their rows here, so two rows that differ in text differ in a field
// and not in formatting.
std::string row_text(const std::string &name, const uint8_t *owner, int otype, int64_t lease,
                     uint32_t st, const uint8_t *seller, int stype, int64_t price, int64_t offer,
                     const uint8_t *buyer, uint64_t bl, uint64_t pl, int64_t rexp) {
    return name + " " + hex(owner, 20) + " " + std::to_string(otype) + " " +
           std::to_string(lease) + " " + std::to_string(st) + " " + hex(seller, 20) + " " +
           std::to_string(stype) + " " + std::to_string(price) + " " + std::to_string(offer) +
           " " + hex(buyer, 20) + " " + std::to_string(bl) + " " + std::to_string(pl) + " " +
           std::to_string(rexp);
}

// Table order is not part of the state, so each table is sorted before it is written. The counters
// are included, so a wrong event shows up even when the rows agree.
std::string dump(sm_state *st) {
    std::vector<std::string> rows, coms, muts;
    for (int i = 0; i < st->n_rows; i++) {
        const sm_row &r = st->rows[i];
        rows.push_back(row_text(r.name, r.owner, r.owner_type, r.lease_expiry, r.st, r.seller,
                                r.seller_type, r.price, r.offer_expiry, r.buyer, r.burn_leg,
                                r.pay_leg, r.reserve_expiry));
    }
    for (int i = 0; i < st->n_commits; i++) {
        const sm_commit &c = st->commits[i];
        coms.push_back(hex(c.hash, 32) + " " + std::to_string(c.height) + " " +
                       std::to_string(c.tx_index) + " " + std::to_string(c.time));
    }
    for (int i = 0; i < st->n_muts; i++)
        muts.push_back(hex(st->muts[i].hash160, 20) + " " + std::to_string(st->muts[i].height));
    std::sort(rows.begin(), rows.end());
    std::sort(coms.begin(), coms.end());
    std::sort(muts.begin(), muts.end());
    std::string s = std::to_string(st->height) + " " + std::to_string(st->time) + " " +
                    std::to_string(st->rate) + "\n";
    for (auto &x : rows) s += "R " + x + "\n";
    for (auto &x : coms) s += "C " + x + "\n";
    for (auto &x : muts) s += "M " + x + "\n";
    for (int k = 0; k < SM_EV_COUNT; k++) s += std::string(sm_event_names[k]) + "=" +
                                              std::to_string(st->ev[k]) + " ";
    return s;
}

// Has to write the same layout as the version above, character for character, or equal states
// would compare as different. The list of claims in the current block is left out here.
std::string dump(Model &m) {
    std::vector<std::string> rows, coms, muts;
    for (auto &r : m.rows)
        rows.push_back(row_text(r.name, r.owner.data(), r.otype, r.lease, r.st, r.seller.data(),
                                r.stype, r.price, r.offer, r.buyer.data(), r.bleg, r.pleg,
                                r.rexp));
    for (auto &c : m.coms)
        coms.push_back(hex(c.h.data(), 32) + " " + std::to_string(c.height) + " " +
                       std::to_string(c.idx) + " " + std::to_string(c.time));
    for (auto &x : m.muts) muts.push_back(hex(x.first.data(), 20) + " " + std::to_string(x.second));
    std::sort(rows.begin(), rows.end());
    std::sort(coms.begin(), coms.end());
    std::sort(muts.begin(), muts.end());
    std::string s = std::to_string(m.height) + " " + std::to_string(m.time) + " " +
                    std::to_string(m.rate) + "\n";
    for (auto &x : rows) s += "R " + x + "\n";
    for (auto &x : coms) s += "C " + x + "\n";
    for (auto &x : muts) s += "M " + x + "\n";
    for (int k = 0; k < SM_EV_COUNT; k++) s += std::string(sm_event_names[k]) + "=" +
                                              std::to_string(m.ev[k]) + " ";
    return s;
}

// ---------------------------------------------------------------------------------------
// Random chains: few names and addresses so that actions collide, amounts drawn from the
// ones the rules care about, payments aimed at what the model says is due.

struct Gen {
    // The only source of randomness for a chain, including the shuffles, so the seed printed on a
    // failure is enough to repeat it.
    std::mt19937_64 rng;
    explicit Gen(uint64_t seed) : rng(seed) {}
    uint64_t u(uint64_t n) { return rng() % n; }
    // The vector must not be empty, since u(0) would divide by zero; callers check lists that can
    // be.
    template <typename T> const T &pick(const std::vector<T> &v) { return v[u(v.size())]; }

    const std::vector<std::string> names{"a", "b", "xn", "zz-top", "q9"};
    // Twenty equal bytes of 0x10 + k, which lets fill_tx() get k back from the first byte of a
    // signer.
    H addr(int k) {
        H h{};
        h.fill(uint8_t(0x10 + k));
        return h;
    }
    struct Committed {
        uint8_t salt;
        std::string name;
        int who;
    };
    // Entries stay here after the registry has dropped the commitment, so some claims rest on one
    // that has expired.
    std::vector<Committed> committed;

    // Must lay out the bytes exactly as the CLAIM case hashes them, otherwise no claim would ever
    // find its commitment. The salt is one byte repeated 32 times.
    void commit_hash(uint8_t salt, const std::string &name, const H &who, uint8_t out[32]) {
        uint8_t pre[84];
        memset(pre, salt, 32);
        memcpy(pre + 32, name.data(), name.size());
        memcpy(pre + 32 + name.size(), who.data(), 20);
        sha256(pre, 52 + name.size(), out);
    }

    int64_t burn(int64_t rate) {
        static const int64_t fixed[] = {0,  -1, 1,         27,        28,       280,
                                        2800, 28 * 400, INT64_MIN, INT64_MAX, 1ll << 53, -2};
        // One time in three the burn is worth about 1 to 40 days. The fixed list otherwise
        // supplies the edges: none, negative, the extremes of the type, and 28 * 400, which at
        // rate 28 goes far past the 365 day cap.
        if (u(3) == 0) return (rate < 1 ? 1 : rate) * int64_t(1 + u(40)) / 28;
        return fixed[u(sizeof fixed / sizeof fixed[0])];
    }

    // A row of the model that satisfies pred, or -1.
    template <typename P> int row_where(Model &m, P pred) {
        std::vector<int> v;
        for (size_t i = 0; i < m.rows.size(); i++)
            if (pred(m.rows[i])) v.push_back(int(i));
        return v.empty() ? -1 : v[u(v.size())];
    }

    uint8_t pick_op() {
        // Repeated entries make an operation more likely.
        static const uint8_t ops[] = {3, 3, 3, 4, 4, 4, 4, 1, 2, 5, 5, 6, 6, 7, 7, 7, 8, 8, 8,
                                      9, 9, 9, 10, 11, 12, 12, 13, 13, 14, 15, 15};
        return ops[u(sizeof ops)];
    }

    // Fills one transaction from the model as it stands before the transaction. The model does not
    // change meanwhile, so a later carrier may aim at a row that an earlier one is about to
    // change, which is a case worth having.
    void fill_tx(sm_tx *tx, Model &m) {
        int n_car = 1 + int(u(3));
        std::vector<uint8_t> ops;
        for (int j = 0; j < n_car; j++) ops.push_back(pick_op());

        // Input 0 is chosen to fit the first action; input 1 owns something for trades.
        H first = addr(int(u(4)));
        int ri = -1;
        switch (ops[0]) {
        case SM_OP_SETTLE: ri = row_where(m, [](const MRow &r) { return r.st == SM_RESERVED; }); break;
        case SM_OP_PAY: ri = row_where(m, [](const MRow &r) { return r.st == SM_OFFERED; }); break;
        case SM_OP_RESERVE: break;
        default: ri = row_where(m, [](const MRow &) { return true; }); break;
        }
        // Four times in five the signer is one that can succeed: the buyer for SETTLE and PAY, the
        // holder for the rest. The other draws produce refusals.
        if (ri >= 0 && u(5)) {
            const MRow &r = m.rows[size_t(ri)];
            first = ops[0] == SM_OP_SETTLE || ops[0] == SM_OP_PAY ? r.buyer : r.holder();
        }
        if (ops[0] == SM_OP_CLAIM && !committed.empty() && u(5)) first = addr(pick(committed).who);
        int n_in = 1 + int(u(3));
        for (uint8_t o : ops)
            if (o == SM_OP_TRADE && n_in < 2) n_in = 2;
        for (int i = 0; i < n_in; i++) {
            int32_t k;
            sm_input *in = sm_tx_input(tx, &k);
            H a = addr(int(u(4)));
            if (i == 0) a = first;
            if (i == 1 && u(2)) {
                int o = row_where(m, [](const MRow &r) { return r.st == SM_OWNED; });
                if (o >= 0) a = m.rows[size_t(o)].owner;
            }
            memcpy(in->signer, a.data(), 20);
            in->type = uint8_t(u(4) == 0);
            tx->attributed[k] = u(10) != 0;
        }
        // Follows the actor as apply() will, so that later carriers get names and commitments
        // fitting whoever is acting after an AS.
        H signer = first;
        int32_t out = 0;
        for (int j = 0; j < n_car; j++) {
            sm_carrier *c = sm_tx_carrier(tx);
            c->ignore = u(30) == 0;
            c->op = ops[size_t(j)];
            c->burn = burn(m.rate);
            c->out_index = out++;
            std::string nm = pick(names);
            int held = -1;
            switch (c->op) {
            case SM_OP_RESERVE: held = row_where(m, [](const MRow &r) { return r.st == SM_LISTED; }); break;
            case SM_OP_SETTLE:
                held = row_where(m, [&](const MRow &r) { return r.st == SM_RESERVED && r.buyer == signer; });
                break;
            case SM_OP_PAY:
                held = row_where(m, [&](const MRow &r) { return r.st == SM_OFFERED && r.buyer == signer; });
                break;
            default: held = row_where(m, [&](const MRow &r) { return r.holder() == signer; }); break;
            }
            if (held >= 0 && u(5)) nm = m.rows[size_t(held)].name;
            memcpy(c->name, nm.data(), nm.size());
            c->name_len = uint8_t(nm.size());
            H dest = addr(int(u(4)));
            memcpy(c->hash160, dest.data(), 20);
            switch (c->op) {
            case SM_OP_COMMIT: {
                // Only three salts exist, so the same commitment is often made twice. One in six
                // is drawn for a random address, which may be someone other than the signer.
                Committed cm{uint8_t(u(3)), pick(names), int(signer[0] - 0x10)};
                if (u(6) == 0) cm.who = int(u(4));
                committed.push_back(cm);
                commit_hash(cm.salt, cm.name, addr(cm.who), c->commitment);
                break;
            }
            case SM_OP_CLAIM: {
                std::vector<Committed> mine;
                for (auto &cm : committed)
                    if (addr(cm.who) == signer) mine.push_back(cm);
                if (!mine.empty() && u(5)) {
                    const Committed &cm = pick(mine);
                    memset(c->name, 0, sizeof c->name);
                    memcpy(c->name, cm.name.data(), cm.name.size());
                    c->name_len = uint8_t(cm.name.size());
                    memset(c->salt, cm.salt, 32);
                    // Adding 27 rounds the division by 28 up, so the burn is enough for the chosen
                    // number of days. At rate 1 and one day it is (1 + 27) / 28 = 1.
                    if (u(2)) c->burn = ((m.rate < 1 ? 1 : m.rate) * int64_t(1 + u(30)) + 27) / 28;
                } else {
                    memset(c->salt, int(u(3)), 32);
                }
                break;
            }
            case SM_OP_RENEW:
            case SM_OP_TRANSFER:
            case SM_OP_RELEASE: {
                // 0 leaves the anchor out, 1 sets an anchor without a bitmap for RENEW only, 2
                // sets both. RELEASE is forced to 2 because it works by bitmap.
                int form = int(u(3));
                if (c->op == SM_OP_RELEASE) form = 2;
                if (form == 0) break;
                c->has_anchor = 1;
                // Covers both sides of the anchor limits: 1024 blocks back is the oldest accepted,
                // 1025 is too old, and -1 lies one block in the future.
                static const int64_t back[] = {0, 1, 5, 1024, 1025, -1};
                int64_t a = m.height - back[u(6)];
                // Half the anchors sit at the signer's last change or one block later, right at
                // the edge of the mutation test.
                if (u(2)) a = m.mut(signer) + int64_t(u(2));
                c->anchor = uint64_t(a < 0 ? 0 : a) & 0xFFFFFFFFFFull;
                if (form == 2 || c->op != SM_OP_RENEW) {
                    uint8_t b[2] = {uint8_t(rng()), uint8_t(rng())};
                    c->bitmap.set(b, 1 + u(2));
                }
                break;
            }
            case SM_OP_SELL: {
                static const uint64_t prices[] = {0, 2, 3, 199, 200, 400, 100000, ~0ull, 1ull << 63};
                static const uint32_t windows[] = {0, 17999, 18000, 30000, 3 * 86400, 0xFFFFFFFFu};
                c->price = prices[u(9)];
                c->window = windows[u(6)];
                break;
            }
            case SM_OP_SELLTO: {
                static const uint64_t prices[] = {0, 1, 3, 500, 1ull << 63};
                c->price = prices[u(5)];
                break;
            }
            case SM_OP_AS:
                c->as_index = uint8_t(u(4));
                if (c->as_index < tx->n_inputs) signer = h_of(tx->inputs[c->as_index].signer);
                break;
            case SM_OP_TRADE: {
                // Mostly inputs 0 and 1, with some draws that give the same input twice or one
                // that does not exist, both of which must be refused.
                c->trade_a = u(4) ? 0 : uint8_t(u(3));
                c->trade_b = u(4) ? 1 : uint8_t(u(3));
                std::string n2 = pick(names);
                if (c->trade_b < tx->n_inputs) {
                    H ob = h_of(tx->inputs[c->trade_b].signer);
                    int o = row_where(m, [&](const MRow &r) { return r.owner == ob; });
                    if (o >= 0 && u(5)) n2 = m.rows[size_t(o)].name;
                }
                if (c->trade_a < tx->n_inputs) {
                    H oa = h_of(tx->inputs[c->trade_a].signer);
                    int o = row_where(m, [&](const MRow &r) { return r.owner == oa; });
                    if (o >= 0 && u(5)) nm = m.rows[size_t(o)].name;
                    // The name copied in earlier may be longer than the new one, so the field is
                    // cleared first to leave no old bytes behind it.
                    memset(c->name, 0, sizeof c->name);
                    memcpy(c->name, nm.data(), nm.size());
                    c->name_len = uint8_t(nm.size());
                }
                memcpy(c->name2, n2.data(), n2.size());
                c->name2_len = uint8_t(n2.size());
                break;
            }
            default:
                break;
            }
            // A payment aimed at what this name's row asks for, now and then a wrong one.
            int i = m.find(nm);
            if (i >= 0 && u(4)) {
                const MRow &r = m.rows[size_t(i)];
                uint64_t p = uint64_t(r.price);
                uint64_t due = c->op == SM_OP_RESERVE ? (p < 200 ? 1 : p / 200)
                               : c->op == SM_OP_SETTLE ? p - r.bleg - r.pleg
                                                       : p;
                if (c->op == SM_OP_RESERVE && u(3)) c->burn = int64_t(due + u(2));
                // Two equal payments test that one action uses up only one of them.
                int copies = 1 + int(u(2));
                for (int k = 0; k < copies; k++) {
                    sm_payee *py = sm_tx_out(tx);
                    memcpy(py->hash160, r.seller.data(), 20);
                    py->type = u(6) ? r.stype : uint8_t(1 - r.stype);
                    // Now and then off by one in either direction. u(3) - 1 wraps when the draw is
                    // 0, and adding that to due gives due - 1.
                    py->value = int64_t(due + (u(6) ? 0 : u(3) - 1));
                    // The odd indexes are negative as int32_t but large as unsigned, so they show
                    // which way consume() and the code under test compare them.
                    py->out_index = u(10) ? out++ : int32_t(0x80000000u + u(4));
                }
            }
        }
    }
};

// A copy of the state built the way a restore builds it (rows, commitments and mutation
// heights added one by one), each table in a shuffled order.
sm_state *reload(sm_state *st, std::mt19937_64 &rng) {
    sm_state *re = sm_new(st->activation);
    std::vector<int> order;
    for (int i = 0; i < st->n_rows; i++) order.push_back(i);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
        const sm_row &r = st->rows[i];
        // The row is added under its name and then overwritten whole, which brings in the owner,
        // lease and sale fields.
        sm_row *n = sm_add_name(re, r.name, r.name_len);
        *n = r;
    }
    order.clear();
    for (int i = 0; i < st->n_commits; i++) order.push_back(i);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
        const sm_commit &c = st->commits[i];
        sm_commit_add(re, c.hash, c.height, c.tx_index, c.time);
    }
    order.clear();
    for (int i = 0; i < st->n_muts; i++) order.push_back(i);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) sm_bump_mutation(re, st->muts[i].hash160, st->muts[i].height);
    // These are set directly because no block is begun here. The claims of the current block are
    // not carried over, so a reload belongs after the block's last transaction.
    re->height = st->height;
    re->time = st->time;
    re->rate = st->rate;
    memcpy(re->ev, st->ev, sizeof re->ev);
    return re;
}

// Feeds the same blocks and transactions to both sides for 100 seeds of 70 blocks each. The time,
// rate and transactions come from one generator, and the transactions are aimed using the model
// alone.
TEST(ReviewFold, RandomChainsAgreeWithTheTableModel) {
    for (uint64_t seed = 1; seed <= 100; seed++) {
        Gen g(seed);
        // Activation at height 3 makes the first two blocks check that carriers before it have no
        // effect.
        sm_state *st = sm_new(3);
        Model m;
        m.activation = 3;
        int64_t T = 1700000000;
        static const int64_t steps[] = {0,     60,    600,   600,   3600,  3600,
                                        7200,  14399, 18000, 18001, 86400, 5 * 86400,
                                        31536000, 31536001};
        for (int64_t height = 1; height <= 70; height++) {
            // Steps of a year, which end every lease at once, are the last two entries and can be
            // drawn in only one block out of eight. Otherwise the table would rarely fill up. A
            // step of 0 gives two blocks the same time.
            T += steps[g.u(g.u(8) ? 12 : 14)];
            // One block in five gets a rate of -1, 0 or 1 to reach the lower limit; the others use
            // 28, 56 or 84, where days come out in small numbers.
            int64_t rate = g.u(5) == 0 ? int64_t(g.u(3)) - 1 : 28 * int64_t(1 + g.u(3));
            sm_begin_block(st, height, T, rate);
            m.begin(height, T, rate);
            int n_tx = int(g.u(6));
            for (int k = 0; k < n_tx; k++) {
                sm_tx tx;
                // Indexes are distinct but not always rising, and some are negative, so the order
                // of commitments has to come from the unsigned comparison and not from the order
                // of arrival.
                tx.tx_index = k == 0 ? 1 : int32_t(g.u(2) ? k + 1 : -k);
                g.fill_tx(&tx, m);
                sm_apply_tx(st, &tx);
                m.apply(&tx);
            }
            // A race: several claimants of one name in one block, in random order.
            if (g.u(3) == 0 && !g.committed.empty()) {
                std::string nm = g.pick(g.committed).name;
                std::vector<Gen::Committed> racers;
                for (auto &cm : g.committed)
                    if (cm.name == nm) racers.push_back(cm);
                std::shuffle(racers.begin(), racers.end(), g.rng);
                // Up to three claims, each with a burn worth at least a day, so the burn does not
                // decide the race: the earliest commitment has to win whatever order they arrive
                // in.
                for (size_t k = 0; k < racers.size() && k < 3; k++) {
                    sm_tx tx;
                    tx.tx_index = int32_t(10 + k);
                    int32_t in;
                    H who = g.addr(racers[k].who);
                    memcpy(sm_tx_input(&tx, &in)->signer, who.data(), 20);
                    tx.attributed[in] = 1;
                    sm_carrier *c = sm_tx_carrier(&tx);
                    c->ignore = 0;
                    c->op = SM_OP_CLAIM;
                    c->burn = ((rate < 1 ? 1 : rate) * int64_t(1 + g.u(30)) + 27) / 28;
                    memcpy(c->name, nm.data(), nm.size());
                    c->name_len = uint8_t(nm.size());
                    memset(c->salt, racers[k].salt, 32);
                    sm_apply_tx(st, &tx);
                    m.apply(&tx);
                }
            }
            // Stops at the first block that differs, since every later block would differ as a
            // result.
            ASSERT_EQ(dump(m), dump(st)) << "seed " << seed << " height " << height;
            // Now and then the state is restored as from the chain db, in another order.
            if (g.u(8) == 0) {
                // The rebuilt state replaces the old one for the rest of the chain, so any
                // dependence on table order shows up in later blocks even if this comparison
                // passes.
                sm_state *re = reload(st, g.rng);
                sm_free(st);
                st = re;
                ASSERT_EQ(dump(m), dump(st)) << "reload, seed " << seed << " height " << height;
            }
        }
        sm_free(st);
    }
}

}  // namespace
