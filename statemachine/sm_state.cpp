// Name state: tables, indexes, lookups, the name rule and the transaction record.
//
// The tables keep the plain layout (arrays with count and capacity, removal moves the
// last entry into the hole) but every lookup goes through an index so that the cost of
// folding a block does not grow with the number of registered names:
//   - rows by name, rows by holder hash160, rows by their next "wake" time (the earliest
//     of lease expiry and market expiry, which the pre-block pass needs);
//   - commitments by hash and by time; mutation heights by hash160; scratch by name.
// Rows may be changed in place by whoever holds a pointer to them; every row handed out
// by a lookup is remembered as touched and re-read into the indexes before the indexes
// are next consulted (sm_sync_rows).
#include "statemachine/sm.h"
#include "statemachine/sm_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// Keeps the name registry's state in memory and the growable transaction record that operations
// are read from. Each row and each commitment gets a numeric id that stays fixed while its array
// slot changes; the indexes store ids, and id_slot and slot_id (cid_slot and commit_cid for
// commitments) translate both ways. Lookups go from key to id to slot and hand out a raw pointer
// into the array, which holds only until the next add or remove on that table. Writes through a
// row pointer reach the holder and wake indexes at the next sm_sync_rows, so code reading those
// indexes must sync first.
const char *const sm_event_names[SM_EV_COUNT] = {
    "claim_mint",    "claim_displace", "waterfill_cap", "waterfill_forfeit", "reserve_win",
    "reserve_clamp", "settle_ok",      "pay_ok",        "trade_ok",          "lapse",
    "release_name",  "as_drop",        "sell_ok",       "sellto_ok"};

// An entry's position is its only key, so inserting or reordering labels changes what the later
// numbers print; "claim" must stay at 4, for example. Entry 0 is an empty string rather than null.
const char *const sm_op_labels[16] = {"",        "renewname", "transfername", "commit",
                                      "claim",   "renew",     "transfer",     "sell",
                                      "reserve", "settle",    "release",      "releasename",
                                      "sellto",  "pay",       "as",           "trade"};

// ---------------------------------------------------------------------------------------
// Growth helpers: tables start at 16 entries and double. The fold cannot continue with a
// partial state, so running out of memory ends the process.

template <typename T> static void grow(T *&arr, int32_t &cap, int32_t need) {
    // Capacity 0 with need 1 gives 16, and capacity 16 with need 17 gives 32. When a reallocation
    // does happen the array may move, which invalidates every pointer previously taken into it.
    if (need <= cap) return;
    // Doubling in 64 bits lets the size pass INT32_MAX without overflowing, so the check below can
    // catch it before the cast back.
    int64_t nc = cap > 0 ? cap : 16;
    while (nc < need) nc *= 2;
    if (nc > INT32_MAX) abort();
    void *p = realloc(arr, (size_t)nc * sizeof(T));
    if (!p) abort();
    arr = (T *)p;
    cap = (int32_t)nc;
}

// ---------------------------------------------------------------------------------------
// Index bookkeeping

static sm_namekey key_of(const char *name, size_t len) {
    sm_namekey k;
    // Zeroing the whole key makes the bytes after the name the same for equal names, whatever the
    // stack held before.
    memset(&k, 0, sizeof k);
    if (len > SM_NAME_MAX) len = SM_NAME_MAX;
    k.len = (uint8_t)len;
    memcpy(k.b, name, len);
    return k;
}

// Reads at most SM_NAME_MAX + 1 bytes, just enough to tell a name of full length from one that is
// too long. Truncating here instead would let an overlong name match a real row. Callers test for
// len 0xFF and skip the index.
static sm_namekey key_of_cstr(const char *name) {
    size_t n = strnlen(name, SM_NAME_MAX + 1);
    if (n > SM_NAME_MAX) {  // longer than any row's name: matches nothing
        sm_namekey k;
        memset(&k, 0, sizeof k);
        k.len = 0xFF;
        return k;
    }
    return key_of(name, n);
}

static sm_h160 h160_of(const uint8_t *p) {
    sm_h160 h;
    memcpy(h.b, p, 20);
    return h;
}

// Earliest time at which something about the row runs out. An OWNED row with lease expiry 1000
// wakes at 1000; listed with an offer expiry of 600 it wakes at 600, and with an offer expiry of
// 1500 still at 1000. A new status with its own expiry has to be added here, or by_wake will
// report it too late.
static int64_t row_wake(const sm_row *r) {
    int64_t w = r->lease_expiry;
    if (r->st == SM_RESERVED) w = std::min(w, r->reserve_expiry);
    else if (r->st == SM_LISTED || r->st == SM_OFFERED) w = std::min(w, r->offer_expiry);
    return w;
}

// Creates the index on first use. A fresh index is empty and knows nothing of rows already in the
// arrays.
static sm_index *ix(sm_state *st) {
    if (!st->ix) {
        st->ix = new (std::nothrow) sm_index();
        if (!st->ix) abort();
    }
    return st->ix;
}

// Takes an id out of its holder's bucket in constant time by moving the bucket's last id into its
// place. Removing 5 from [5, 8, 9] gives [9, 8], and 9's bpos becomes 0. If the id is itself the
// last, the assignments are harmless and the pop removes it.
static void bucket_remove(sm_index *x, uint32_t id) {
    sm_rowinfo &ri = x->info[id];
    if (!ri.in_bucket) return;
    // Searches by the holder the id was filed under, not the row's present one, since the row may
    // have changed hands since then.
    auto it = x->by_holder.find(ri.hkey);
    if (it != x->by_holder.end()) {
        std::vector<uint32_t> &b = it->second;
        uint32_t last = b.back();
        b[ri.bpos] = last;
        x->info[last].bpos = ri.bpos;
        b.pop_back();
        if (b.empty()) x->by_holder.erase(it);
    }
    ri.in_bucket = 0;
}

// The id must not be in a bucket already: hkey and bpos describe one place only, so a second add
// would strand the first entry.
static void bucket_add(sm_index *x, uint32_t id, const sm_h160 &h) {
    sm_rowinfo &ri = x->info[id];
    std::vector<uint32_t> &b = x->by_holder[h];
    ri.hkey = h;
    ri.bpos = (uint32_t)b.size();
    ri.in_bucket = 1;
    b.push_back(id);
}

// Re-reads one live row into the holder and wake indexes.
static void reindex_id(sm_state *st, sm_index *x, uint32_t id) {
    int32_t slot = x->id_slot[id];
    // A removed row's id can still sit in the touched list; slot -1 marks it and there is nothing
    // to file.
    if (slot < 0) return;
    const sm_row *r = &st->rows[slot];
    sm_rowinfo &ri = x->info[id];
    sm_h160 h = h160_of(sm_holder(r));
    if (!ri.in_bucket || !(ri.hkey == h)) {
        bucket_remove(x, id);
        bucket_add(x, id, h);
    }
    int64_t w = row_wake(r);
    if (!ri.has_wake || ri.wake != w) {
        // The set is ordered by (wake, id), so the old entry can be erased only with the wake
        // value it was inserted under, which is why ri.wake keeps a copy.
        if (ri.has_wake) x->by_wake.erase({ri.wake, id});
        x->by_wake.insert({w, id});
        ri.wake = w;
        ri.has_wake = 1;
    }
}

// The flag keeps an id from being queued again on each repeated lookup, so the list grows with
// distinct rows rather than with lookups.
static void touch(sm_index *x, uint32_t id) {
    if (x->info[id].touched) return;
    x->info[id].touched = 1;
    x->touched.push_back(id);
}

// Uses st->ix directly, so the caller must have gone through ix() first.
static sm_row *touch_row(sm_state *st, int32_t slot) {
    touch(st->ix, st->ix->slot_id[slot]);
    return &st->rows[slot];
}

// With clear set, the touched list is emptied, and later writes through pointers already handed
// out go unnoticed unless the row is looked up again. With clear 0 the rows stay on the list and
// are re-read at the next sync too, which suits callers running while others still hold row
// pointers.
void sm_sync_rows(sm_state *st, int clear) {
    sm_index *x = ix(st);
    for (uint32_t id : x->touched) {
        reindex_id(st, x, id);
        if (clear) x->info[id].touched = 0;
    }
    if (clear) x->touched.clear();
}

// Turns a row pointer back into its slot. Null and pointers outside the live rows, such as one to
// a last row that has since been removed, give -1.
static int32_t row_slot(sm_state *st, const sm_row *row) {
    if (!row || row < st->rows || row >= st->rows + st->n_rows) return -1;
    return (int32_t)(row - st->rows);
}

// Refiles one row at once, without waiting for a sync. The row keeps its touched mark, so a later
// sync reads it again.
void sm_row_reindex(sm_state *st, sm_row *row) {
    int32_t slot = row_slot(st, row);
    if (slot < 0) return;
    reindex_id(st, ix(st), ix(st)->slot_id[slot]);
}

// ---------------------------------------------------------------------------------------
// State lifecycle

sm_state *sm_new(int64_t activation) {
    sm_state *st = new (std::nothrow) sm_state();
    if (!st) return nullptr;
    st->activation = activation;
    st->ix = new (std::nothrow) sm_index();
    if (!st->ix) {
        delete st;
        return nullptr;
    }
    return st;
}

void sm_free(sm_state *st) {
    if (!st) return;
    free(st->rows);
    free(st->commits);
    free(st->muts);
    free(st->scratch);
    delete st->ix;
    delete st;
}

// Empties the tables but keeps their arrays and capacities for reuse, along with the activation
// value. The index must be cleared in the same step, since its ids would otherwise point at slots
// that no longer hold live rows.
void sm_clear(sm_state *st) {
    st->n_rows = 0;
    st->n_commits = 0;
    st->n_muts = 0;
    st->n_scratch = 0;
    st->height = 0;
    st->time = 0;
    st->rate = 0;
    ix(st)->clear();
}

// ---------------------------------------------------------------------------------------
// The name rule

int sm_name_valid(const char *text, size_t len) {
    if (!text || len < 1 || len > SM_NAME_MAX) return 0;
    for (size_t i = 0; i < len; i++) {
        char ch = text[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return 0;
    }
    if (text[0] == '-' || text[len - 1] == '-') return 0;
    // Refuses hyphens in both the third and fourth place, the form DNS uses for encoded labels
    // such as "xn--". "ab--c" fails, while "a--b" passes because its fourth character is a letter.
    if (len >= 4 && text[2] == '-' && text[3] == '-') return 0;
    return 1;
}

// ---------------------------------------------------------------------------------------
// Rows

sm_row *sm_find_name(sm_state *st, const char *name) {
    if (!st || !name) return nullptr;
    sm_index *x = ix(st);
    sm_namekey k = key_of_cstr(name);
    if (k.len == 0xFF) return nullptr;
    auto range = x->by_name.equal_range(k);
    int32_t best = -1;
    // With duplicate names (only a hand-made state has them) the first in table order
    // answers, as a scan would.
    for (auto it = range.first; it != range.second; ++it) {
        int32_t s = x->id_slot[it->second];
        if (s >= 0 && (best < 0 || s < best)) best = s;
    }
    return best < 0 ? nullptr : touch_row(st, best);
}

sm_row *sm_lookup(sm_state *st, const char *name) { return sm_find_name(st, name); }

// Appends a zeroed row that carries only its name. Neither validity nor duplicates are checked
// here. Growing the table may move it, so earlier row pointers become stale, and name must not
// point into a row.
sm_row *sm_add_name(sm_state *st, const char *name, size_t len) {
    if (len > SM_NAME_MAX) len = SM_NAME_MAX;
    sm_index *x = ix(st);
    grow(st->rows, st->cap_rows, st->n_rows + 1);
    int32_t slot = st->n_rows++;
    sm_row *r = &st->rows[slot];
    memset(r, 0, sizeof *r);
    memcpy(r->name, name, len);
    r->name[len] = 0;
    r->name_len = (uint8_t)len;

    uint32_t id;
    if (!x->free_ids.empty()) {
        id = x->free_ids.back();
        x->free_ids.pop_back();
        // A recycled id must not inherit its former row's bucket, wake or touched marks.
        x->info[id] = sm_rowinfo();
    } else {
        id = (uint32_t)x->info.size();
        x->info.push_back(sm_rowinfo());
        x->id_slot.push_back(-1);
    }
    x->id_slot[id] = slot;
    if ((int32_t)x->slot_id.size() <= slot) x->slot_id.resize((size_t)slot + 1);
    x->slot_id[slot] = id;
    x->info[id].nkey = key_of(r->name, len);
    x->by_name.insert({x->info[id].nkey, id});
    // Files the still zeroed row, with wake 0, so that every live id has its index entries from
    // the start. The next sync moves it to its real holder and wake time.
    reindex_id(st, x, id);
    touch(x, id);  // callers fill the row in after this
    return r;
}

// Drops the row's index entries first, while its id and keys are still known, then closes the hole
// in the array. Afterwards the given pointer refers to another row or to none, and pointers to the
// former last row are stale, so loops over several names must look each one up again.
void sm_remove_name(sm_state *st, sm_row *row) {
    int32_t slot = row_slot(st, row);
    if (slot < 0) return;
    sm_index *x = ix(st);
    uint32_t id = x->slot_id[slot];
    sm_rowinfo &ri = x->info[id];
    auto range = x->by_name.equal_range(ri.nkey);
    // Duplicate names share a key, so the entry is picked by id; erasing by key would drop the
    // other rows too.
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == id) {
            x->by_name.erase(it);
            break;
        }
    bucket_remove(x, id);
    if (ri.has_wake) x->by_wake.erase({ri.wake, id});
    ri.has_wake = 0;
    ri.touched = 0;
    x->id_slot[id] = -1;
    x->free_ids.push_back(id);

    int32_t last = st->n_rows - 1;
    if (slot != last) {
        // With five rows, removing slot 1 copies row 4 into slot 1. The moved row keeps its id, so
        // only the two slot maps change and its name, holder and wake entries stay correct.
        st->rows[slot] = st->rows[last];
        uint32_t lid = x->slot_id[last];
        x->slot_id[slot] = lid;
        x->id_slot[lid] = slot;
    }
    st->n_rows--;
}

// Fills out with the rows held by hash160 whatever their status, in byte order of name. Transfers
// and releases read bitmap bit i as the i-th row of this list, so the order and the inclusion of
// rows that are not OWNED decide which names an operation moves.
int sm_collect_held(sm_state *st, const uint8_t hash160[20], std::vector<sm_row *> &out) {
    out.clear();
    // Rows edited since the last sync may have changed holder. The marks stay set because callers
    // may still write through earlier pointers.
    sm_sync_rows(st, 0);
    sm_index *x = ix(st);
    auto it = x->by_holder.find(h160_of(hash160));
    if (it == x->by_holder.end()) return 0;
    for (uint32_t id : it->second) {
        int32_t s = x->id_slot[id];
        if (s < 0) continue;
        if (memcmp(sm_holder(&st->rows[s]), hash160, 20) != 0) continue;
        out.push_back(touch_row(st, s));
    }
    std::sort(out.begin(), out.end(),
              [](const sm_row *a, const sm_row *b) { return strcmp(a->name, b->name) < 0; });
    return (int)out.size();
}

// Marks the rows in this holder's bucket for the next sync. It does not sync first, so the bucket
// is as the last refresh left it.
void sm_touch_holder(sm_state *st, const uint8_t hash160[20]) {
    sm_index *x = ix(st);
    auto it = x->by_holder.find(h160_of(hash160));
    if (it == x->by_holder.end()) return;
    for (uint32_t id : it->second) touch(x, id);
}

// Gives the first cap rows in name order and returns how many were written. It does not filter on
// SM_OWNED, and rows beyond cap are marked as touched as well.
int sm_collect_owned(sm_state *st, const uint8_t hash160[20], sm_row **out, int cap) {
    std::vector<sm_row *> all;
    sm_collect_held(st, hash160, all);
    int n = 0;
    for (sm_row *r : all) {
        if (n >= cap) break;
        out[n++] = r;
    }
    return n;
}

// True only in status SM_OWNED: a name its owner has listed or offered gives 0.
int sm_owns(sm_state *st, const uint8_t hash160[20], const char *name) {
    sm_row *r = sm_find_name(st, name);
    return r && r->st == SM_OWNED && memcmp(r->owner, hash160, 20) == 0;
}

// A qsort comparator for arrays of row pointers, hence the extra level of indirection in the
// casts.
int cmp_rowptr_name(const void *a, const void *b) {
    const sm_row *ra = *(const sm_row *const *)a;
    const sm_row *rb = *(const sm_row *const *)b;
    int c = strcmp(ra->name, rb->name);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Tests burn / rate >= SM_DAY / SM_QUANTUM by cross-multiplying, which avoids the rounding of a
// division. The products are 128 bits wide because two 64-bit factors can overflow 64 bits. A rate
// below 1 counts as 1, and a burn of zero or less covers nothing.
int sm_lease_covers_day(int64_t burn, int64_t rate) {
    if (burn <= 0) return 0;
    unsigned __int128 r = (unsigned __int128)(uint64_t)(rate < 1 ? 1 : rate);
    return (unsigned __int128)(uint64_t)burn * (uint64_t)SM_QUANTUM >= r * (uint64_t)SM_DAY;
}

// ---------------------------------------------------------------------------------------
// Commitments

void sm_commit_add(sm_state *st, const uint8_t hash[32], int64_t height, int32_t tx_index,
                   int64_t time) {
    sm_index *x = ix(st);
    grow(st->commits, st->cap_commits, st->n_commits + 1);
    int32_t slot = st->n_commits++;
    sm_commit *c = &st->commits[slot];
    memcpy(c->hash, hash, 32);
    c->height = height;
    c->tx_index = tx_index;
    c->time = time;
    uint32_t id;
    if (!x->free_cids.empty()) {
        id = x->free_cids.back();
        x->free_cids.pop_back();
    } else {
        id = (uint32_t)x->cid_slot.size();
        x->cid_slot.push_back(-1);
        x->cid_time.push_back(0);
    }
    x->cid_slot[id] = slot;
    // Kept beside the slot map because erasing from commit_by_time later needs the exact (time,
    // id) pair.
    x->cid_time[id] = time;
    if ((int32_t)x->commit_cid.size() <= slot) x->commit_cid.resize((size_t)slot + 1);
    x->commit_cid[slot] = id;
    sm_h256 k;
    memcpy(k.b, hash, 32);
    x->commit_by_hash[k].push_back(id);
    x->commit_by_time.insert({time, id});
}

// Removes the commitment at a slot: the last one moves into it.
static void commit_remove(sm_state *st, int32_t slot) {
    sm_index *x = st->ix;
    uint32_t id = x->commit_cid[slot];
    sm_h256 k;
    memcpy(k.b, st->commits[slot].hash, 32);
    auto it = x->commit_by_hash.find(k);
    if (it != x->commit_by_hash.end()) {
        std::vector<uint32_t> &v = it->second;
        v.erase(std::find(v.begin(), v.end(), id));
        if (v.empty()) x->commit_by_hash.erase(it);
    }
    x->commit_by_time.erase({x->cid_time[id], id});
    x->cid_slot[id] = -1;
    x->free_cids.push_back(id);
    int32_t last = st->n_commits - 1;
    if (slot != last) {
        st->commits[slot] = st->commits[last];
        uint32_t lid = x->commit_cid[last];
        x->commit_cid[slot] = lid;
        x->cid_slot[lid] = slot;
    }
    st->n_commits--;
}

// Picks the earliest commitment with this hash strictly below below_height, and among equal
// heights the lowest tx_index. With heights 5, 7 and 9 and a limit of 7 it returns the one at 5;
// with a limit of 5, null. Age is not considered here.
const sm_commit *sm_commit_best(sm_state *st, const uint8_t hash[32], int64_t below_height) {
    sm_index *x = ix(st);
    sm_h256 k;
    memcpy(k.b, hash, 32);
    auto it = x->commit_by_hash.find(k);
    if (it == x->commit_by_hash.end()) return nullptr;
    const sm_commit *best = nullptr;
    for (uint32_t id : it->second) {
        const sm_commit *c = &st->commits[x->cid_slot[id]];
        if (c->height >= below_height) continue;
        // Compared as unsigned, so a negative tx_index sorts after every non-negative one.
        if (!best || c->height < best->height ||
            (c->height == best->height && (uint32_t)c->tx_index < (uint32_t)best->tx_index))
            best = c;
    }
    return best;
}

// Drops every commitment whose time + SM_COMMIT_LIFE is earlier than t.
void sm_commits_expire(sm_state *st, int64_t t) {
    sm_index *x = ix(st);
    while (!x->commit_by_time.empty()) {
        // The set is ordered by time, so the first live entry ends the work. begin() is taken anew
        // each round because the removal erases the entry it pointed to.
        auto it = x->commit_by_time.begin();
        if (sm_commit_live(it->first, t)) break;
        commit_remove(st, x->cid_slot[it->second]);
    }
}

// ---------------------------------------------------------------------------------------
// Mutation heights

int64_t sm_last_mutation(sm_state *st, const uint8_t hash160[20]) {
    sm_index *x = ix(st);
    auto it = x->mut_by_h160.find(h160_of(hash160));
    return it == x->mut_by_h160.end() ? 0 : st->muts[it->second].height;
}

// Heights only rise: with 120 stored, a bump to 100 changes nothing. Entries are never removed one
// by one, so the index can hold slots directly, with no id layer as for rows.
void sm_bump_mutation(sm_state *st, const uint8_t hash160[20], int64_t height) {
    sm_index *x = ix(st);
    sm_h160 k = h160_of(hash160);
    auto it = x->mut_by_h160.find(k);
    if (it != x->mut_by_h160.end()) {
        sm_mut *m = &st->muts[it->second];
        if (height > m->height) m->height = height;
        return;
    }
    grow(st->muts, st->cap_muts, st->n_muts + 1);
    int32_t slot = st->n_muts++;
    memcpy(st->muts[slot].hash160, hash160, 20);
    st->muts[slot].height = height;
    x->mut_by_h160[k] = slot;
}

// ---------------------------------------------------------------------------------------
// Claim scratch

sm_scratch *sm_scratch_find(sm_state *st, const char *name) {
    sm_index *x = ix(st);
    sm_namekey k = key_of_cstr(name);
    if (k.len == 0xFF) return nullptr;
    auto it = x->scratch_by_name.find(k);
    return it == x->scratch_by_name.end() ? nullptr : &st->scratch[it->second];
}

// Adds a zeroed entry without looking for an existing one; after a second append of the same name,
// lookups find the newer. The pointer holds until the next append.
sm_scratch *sm_scratch_append(sm_state *st, const char *name) {
    sm_index *x = ix(st);
    grow(st->scratch, st->cap_scratch, st->n_scratch + 1);
    int32_t slot = st->n_scratch++;
    sm_scratch *s = &st->scratch[slot];
    memset(s, 0, sizeof *s);
    size_t n = strnlen(name, SM_NAME_MAX);
    memcpy(s->name, name, n);
    x->scratch_by_name[key_of(s->name, n)] = slot;
    return s;
}

void sm_scratch_clear(sm_state *st) {
    st->n_scratch = 0;
    ix(st)->scratch_by_name.clear();
}

// ---------------------------------------------------------------------------------------
// Decoded carrier bitmap

sm_bitmap &sm_bitmap::operator=(const sm_bitmap &o) {
    // The heap buffer has a single owner, so a copy duplicates the bytes.
    if (this != &o) set(o.data(), o.len);
    return *this;
}

// Refuses more than SM_BITMAP_MAX bytes with 0 and leaves the old content as it was. Up to SMALL
// bytes are kept inline, longer maps on the heap.
int sm_bitmap::set(const uint8_t *p, size_t n) {
    if (n > (size_t)SM_BITMAP_MAX) return 0;
    if (n > (size_t)SMALL) {
        // The new buffer is filled before the old one is released, so p may point into the
        // bitmap's own data.
        std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[n]);
        if (!b) abort();
        memcpy(b.get(), p, n);
        big = std::move(b);
        memset(small, 0, sizeof small);
    } else {
        // p may overlap the inline bytes, hence memmove; the heap buffer is dropped only after the
        // copy, as p may lie there instead.
        if (n) memmove(small, p, n);
        memset(small + n, 0, SMALL - n);
        big.reset();
    }
    len = (uint16_t)n;
    return 1;
}

void sm_bitmap::clear() {
    len = 0;
    memset(small, 0, sizeof small);
    big.reset();
}

// ---------------------------------------------------------------------------------------
// State-machine transaction

sm_tx::sm_tx()
    : inputs(in_small_), attributed(att_small_), carriers(car_small_), payees(pay_small_) {
    memset(in_small_, 0, sizeof in_small_);
    memset(att_small_, 0, sizeof att_small_);
    memset(pay_small_, 0, sizeof pay_small_);
}

sm_tx::~sm_tx() { sm_tx_free(this); }

// Default construction comes first because the assignment frees the target, which needs valid
// pointers.
sm_tx::sm_tx(const sm_tx &o) : sm_tx() { *this = o; }

// Rebuilds the lists through the append functions, so each lands inline or on the heap as its size
// requires. Self-assignment has to return early, since freeing the target would empty the source.
sm_tx &sm_tx::operator=(const sm_tx &o) {
    if (this == &o) return *this;
    sm_tx_free(this);
    tx_index = o.tx_index;
    for (int32_t i = 0; i < o.n_inputs; i++) {
        int32_t k;
        *sm_tx_input(this, &k) = o.inputs[i];
        attributed[k] = o.attributed[i];
    }
    for (int32_t i = 0; i < o.n_carriers; i++) *sm_tx_carrier(this) = o.carriers[i];
    for (int32_t i = 0; i < o.n_payees; i++) *sm_tx_out(this) = o.payees[i];
    return *this;
}

// Appends a zeroed input and its attributed flag, two parallel arrays that share one count and
// capacity. Growth moves both, so a returned pointer is good only until the next call; the index
// stays valid.
sm_input *sm_tx_input(sm_tx *tx, int32_t *index) {
    if (tx->n_inputs == tx->cap_inputs) {
        int64_t nc = (int64_t)tx->n_inputs * 2;
        if (nc > INT32_MAX) abort();
        sm_input *ni = (sm_input *)malloc((size_t)nc * sizeof(sm_input));
        uint8_t *na = (uint8_t *)malloc((size_t)nc);
        if (!ni || !na) abort();
        memcpy(ni, tx->inputs, (size_t)tx->n_inputs * sizeof(sm_input));
        memcpy(na, tx->attributed, (size_t)tx->n_inputs);
        // Inline arrays belong to the object and must not be freed. Both arrays leave inline
        // storage together, so one test covers the pair.
        if (tx->inputs != tx->in_small_) {
            free(tx->inputs);
            free(tx->attributed);
        }
        tx->inputs = ni;
        tx->attributed = na;
        tx->cap_inputs = (int32_t)nc;
    }
    int32_t i = tx->n_inputs++;
    memset(&tx->inputs[i], 0, sizeof(sm_input));
    tx->attributed[i] = 0;
    if (index) *index = i;
    return &tx->inputs[i];
}

sm_carrier *sm_tx_carrier(sm_tx *tx) {
    if (tx->n_carriers == tx->cap_carriers) {
        int64_t nc = (int64_t)tx->n_carriers * 2;
        if (nc > INT32_MAX) abort();
        // Carriers own heap memory through their bitmap, so they are constructed and moved instead
        // of being copied as raw bytes like inputs and payees.
        sm_carrier *n = new (std::nothrow) sm_carrier[(size_t)nc];
        if (!n) abort();
        for (int32_t i = 0; i < tx->n_carriers; i++) n[i] = std::move(tx->carriers[i]);
        if (tx->carriers != tx->car_small_) delete[] tx->carriers;
        tx->carriers = n;
        tx->cap_carriers = (int32_t)nc;
    }
    // The slot may hold fields from an earlier use, since sm_tx_free resets only the bitmaps of
    // inline carriers; assigning a fresh carrier clears the rest.
    sm_carrier *c = &tx->carriers[tx->n_carriers++];
    *c = sm_carrier();
    return c;
}

sm_payee *sm_tx_out(sm_tx *tx) {
    if (tx->n_payees == tx->cap_payees) {
        int64_t nc = (int64_t)tx->n_payees * 2;
        if (nc > INT32_MAX) abort();
        sm_payee *n = (sm_payee *)malloc((size_t)nc * sizeof(sm_payee));
        if (!n) abort();
        memcpy(n, tx->payees, (size_t)tx->n_payees * sizeof(sm_payee));
        if (tx->payees != tx->pay_small_) free(tx->payees);
        tx->payees = n;
        tx->cap_payees = (int32_t)nc;
    }
    sm_payee *p = &tx->payees[tx->n_payees++];
    memset(p, 0, sizeof *p);
    return p;
}

// Returns the record to its empty inline state, ready for reuse. Resetting the pointers makes a
// second call harmless, which matters because the destructor calls this as well.
void sm_tx_free(sm_tx *tx) {
    if (tx->inputs != tx->in_small_) {
        free(tx->inputs);
        free(tx->attributed);
        tx->inputs = tx->in_small_;
        tx->attributed = tx->att_small_;
    }
    if (tx->carriers != tx->car_small_) {
        delete[] tx->carriers;
        tx->carriers = tx->car_small_;
    }
    if (tx->payees != tx->pay_small_) {
        free(tx->payees);
        tx->payees = tx->pay_small_;
    }
    // An inline carrier can still own a heap bitmap, which deleting the carrier array would not
    // reach.
    for (int i = 0; i < SM_TX_INLINE_CARRIERS; i++) tx->car_small_[i].bitmap.clear();
    tx->n_inputs = tx->n_carriers = tx->n_payees = 0;
    tx->cap_inputs = SM_TX_INLINE_INPUTS;
    tx->cap_carriers = SM_TX_INLINE_CARRIERS;
    tx->cap_payees = SM_TX_INLINE_PAYEES;
}
