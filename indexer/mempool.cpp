/*
 * Keeps unconfirmed transactions in memory, behind one mutex in a single global pool. A raw
 * transaction first passes stateless policy checks that need no lock, then is tested against the
 * pool for duplicates and conflicting spends, and is finally linked into two hash tables, one
 * keyed by txid and one by spent outpoint. Both tables and the count and byte totals change
 * together, so removal for eviction, confirmation, age or reset goes through remove_entry. A
 * separate ring remembers recently met txids, including those of rejected transactions that parse.
 */
#include "indexer/mempool.h"

#include "ground/codec.h"
#include "statemachine/consts.h"
#include "statemachine/sm_attr.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// A power of two matching the 13 bits both hash functions yield (0 to 8191); changing it alone
// would leave buckets unused or index past the arrays.
constexpr int NBUCKETS = 8192;

struct entry;

// One spent outpoint in the conflict table. The owner pointer is borrowed, so a node must be
// unlinked before its entry is freed.
struct spend_node {
    uint8_t outpoint[36];
    entry *owner;
    spend_node *next;
};

// A pooled transaction, which owns raw and outpoints. The outpoints are kept so that removal can
// find the spend nodes without parsing the transaction again.
struct entry {
    uint8_t id[32];
    uint8_t *raw;
    size_t len;
    int64_t at;
    uint8_t *outpoints;  // 36 bytes each
    int n_outpoints;
    entry *next;
};

struct pool {
    std::mutex mu;
    entry *tx_bucket[NBUCKETS];
    spend_node *spend_bucket[NBUCKETS];
    // Ring of txids: seen_pos is the next slot to write and seen_fill the number of valid slots,
    // so a full ring overwrites its oldest id.
    uint8_t seen[MEMPOOL_SEEN][32];
    int seen_pos;
    int seen_fill;
    // Written under mu, but atomic so that mempool_count and the empty-pool shortcuts can read it
    // without the lock.
    std::atomic<int> count;
    size_t bytes;
    int64_t (*clock)();
};

// Static storage starts zeroed, so the buckets begin empty and a null clock selects the system
// time.
pool g_pool;

int64_t system_now() { return (int64_t)time(nullptr); }

int64_t now() {
    auto fn = g_pool.clock;
    return fn ? fn() : system_now();
}

// Takes 13 bits straight from the id: bytes 0x34 0xE1 give 52 + 256 * 1 = bucket 308.
unsigned tx_bucket_of(const uint8_t id[32]) { return id[0] + 256u * (id[1] & 0x1Fu); }

// FNV-1a over the 36 outpoint bytes.
unsigned pv_h(const uint8_t op[36]) {
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 36; i++) {
        h ^= op[i];
        h *= 16777619u;
    }
    return h & 0x1FFFu;
}

// Builds the 36-byte spend key, txid then index in little-endian order whatever the host: index
// 258 ends in bytes 2, 1, 0, 0.
void outpoint_of(const parsed_txin &in, uint8_t op[36]) {
    memcpy(op, in.prev_txid, 32);
    op[32] = (uint8_t)in.prev_index;
    op[33] = (uint8_t)(in.prev_index >> 8);
    op[34] = (uint8_t)(in.prev_index >> 16);
    op[35] = (uint8_t)(in.prev_index >> 24);
}

// All of the following run under g_pool.mu.

entry *find_locked(const uint8_t id[32]) {
    for (entry *e = g_pool.tx_bucket[tx_bucket_of(id)]; e; e = e->next)
        if (memcmp(e->id, id, 32) == 0) return e;
    return nullptr;
}

entry *spender_locked(const uint8_t op[36]) {
    for (spend_node *n = g_pool.spend_bucket[pv_h(op)]; n; n = n->next)
        if (memcmp(n->outpoint, op, 36) == 0) return n->owner;
    return nullptr;
}

int seen_has_locked(const uint8_t id[32]) {
    for (int i = 0; i < g_pool.seen_fill; i++)
        if (memcmp(g_pool.seen[i], id, 32) == 0) return 1;
    return 0;
}

void seen_add_locked(const uint8_t id[32]) {
    // An id already in the ring keeps its slot and age, so repeats do not push other ids out.
    if (seen_has_locked(id)) return;
    memcpy(g_pool.seen[g_pool.seen_pos], id, 32);
    g_pool.seen_pos = (g_pool.seen_pos + 1) % MEMPOOL_SEEN;
    if (g_pool.seen_fill < MEMPOOL_SEEN) g_pool.seen_fill++;
}

// Unlinks the entry from both tables, lowers the totals and frees it. The entry must be linked and
// counted, and any pointer to it is dead afterwards.
void remove_entry(entry *e) {
    // Unlink from the id bucket.
    entry **pp = &g_pool.tx_bucket[tx_bucket_of(e->id)];
    while (*pp && *pp != e) pp = &(*pp)->next;
    if (*pp) *pp = e->next;
    // Unlink its spend nodes.
    for (int i = 0; i < e->n_outpoints; i++) {
        const uint8_t *op = e->outpoints + 36 * i;
        spend_node **sp = &g_pool.spend_bucket[pv_h(op)];
        while (*sp) {
            // Different outpoints can share a bucket, so both owner and key must match before a
            // node is unlinked.
            if ((*sp)->owner == e && memcmp((*sp)->outpoint, op, 36) == 0) {
                spend_node *dead = *sp;
                *sp = dead->next;
                free(dead);
                break;
            }
            sp = &(*sp)->next;
        }
    }
    g_pool.count.fetch_sub(1, std::memory_order_relaxed);
    g_pool.bytes -= e->len;
    free(e->raw);
    free(e->outpoints);
    free(e);
}

// Scans the whole pool, so each eviction costs time proportional to the pool's size. Among equal
// times the first one met wins.
entry *oldest_locked() {
    entry *best = nullptr;
    for (int b = 0; b < NBUCKETS; b++)
        for (entry *e = g_pool.tx_bucket[b]; e; e = e->next)
            if (!best || e->at < best->at) best = e;
    return best;
}

void put_msg(char *msg, size_t size, const char *text) {
    if (msg && size) snprintf(msg, size, "%s", text);
}

// Push-only: opcodes below 0x61; 0x01..0x4B and PUSHDATA1/2/4 push bytes that must exist.
int push_only(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t op = s[i++];
        if (op >= 0x61) return 0;
        // Opcodes that carry no data, 0x00 and 0x4F to 0x60, leave this at zero and just step on.
        size_t push = 0;
        if (op >= 0x01 && op <= 0x4B) {
            push = op;
        } else if (op == 0x4C) {
            if (n - i < 1) return 0;
            push = s[i];
            i += 1;
        } else if (op == 0x4D) {
            if (n - i < 2) return 0;
            // Lengths are little-endian: bytes 0x02 0x01 mean 2 + 256 = 258 bytes to follow.
            push = (size_t)s[i] | (size_t)s[i + 1] << 8;
            i += 2;
        } else if (op == 0x4E) {
            if (n - i < 4) return 0;
            push = (size_t)s[i] | (size_t)s[i + 1] << 8 | (size_t)s[i + 2] << 16 |
                   (size_t)s[i + 3] << 24;
            i += 4;
        }
        // Compared with the bytes left rather than as i + push, which could wrap for a huge
        // length.
        if (push > n - i) return 0;
        i += push;
    }
    return 1;
}

// Policy over a parsed transaction; the raw bytes are needed for the signature checks.
int check_parsed(const uint8_t *raw, size_t len, const parsed_tx &tx, char *msg, size_t size) {
    static const uint8_t zero[32] = {0};
    if (tx.in_count == 0) return put_msg(msg, size, "no inputs"), 0;
    if (tx.out_count == 0) return put_msg(msg, size, "no outputs"), 0;
    if (tx.in_count == 1 && tx.in[0].prev_index == 0xFFFFFFFFu &&
        memcmp(tx.in[0].prev_txid, zero, 32) == 0)
        return put_msg(msg, size, "coinbase tx"), 0;
    // Checked here because the pool's conflict test only looks at entries already linked, never at
    // the transaction's own inputs.
    for (int i = 0; i < tx.in_count; i++) {
        for (int j = 0; j < i; j++) {
            if (tx.in[i].prev_index == tx.in[j].prev_index &&
                memcmp(tx.in[i].prev_txid, tx.in[j].prev_txid, 32) == 0)
                return put_msg(msg, size, "duplicate input"), 0;
        }
    }
    for (int i = 0; i < tx.in_count; i++) {
        if (tx.in[i].script_len > TXCHECK_MAX_SCRIPTSIG)
            return put_msg(msg, size, "scriptSig too large"), 0;
        if (!push_only(tx.in[i].script, (size_t)tx.in[i].script_len))
            return put_msg(msg, size, "scriptSig not push-only"), 0;
    }
    uint64_t total = 0;
    for (int i = 0; i < tx.out_count; i++) {
        const parsed_txout &o = tx.out[i];
        // The unsigned cast turns a negative value into a huge one, so this one comparison rejects
        // both ends.
        uint64_t v = (uint64_t)o.value;
        if (v > TXCHECK_MAX_VALUE) return put_msg(msg, size, "output value out of range"), 0;
        total += v;  // both terms are at most 1e18: no wrap
        if (total > TXCHECK_MAX_VALUE) return put_msg(msg, size, "output total out of range"), 0;
        uint8_t h160[20], type;
        const uint8_t *payload;
        size_t plen;
        // The dust floor applies only to outputs with a recognised payee; a data carrier may hold
        // any value in range but is limited in payload size.
        if (idx_script_payee(o.script, (size_t)o.script_len, h160, &type)) {
            if (o.value < DUST_FLOOR) return put_msg(msg, size, "dust output"), 0;
        } else if (idx_op_return_payload(o.script, (size_t)o.script_len, &payload, &plen)) {
            if (plen > TXCHECK_MAX_CARRIER)
                return put_msg(msg, size, "carrier past relay datacarriersize"), 0;
        } else {
            return put_msg(msg, size, "nonstandard scriptPubKey"), 0;
        }
    }
    // Relay only what a real node would: an input whose signature does not verify
    // against the key or script it reveals would get this node banned by its peers.
    for (int i = 0; i < tx.in_count; i++) {
        attribution_result a;
        if (idx_attribute(raw, (int32_t)len, i, &a) == 3) continue;
        return put_msg(msg, size, "input signature not verified"), 0;
    }
    return 1;
}

}  // namespace

// Returns 1 when the transaction passes, or 0 with the reason in msg. It touches no pool state, so
// it needs no lock. A length of 60 is refused and 61 goes on to parsing.
int txcheck_stateless(const uint8_t *raw, size_t len, char *msg, size_t msg_size) {
    if (!raw || len <= 60) return put_msg(msg, msg_size, "tx too small"), 0;
    if (len > TXCHECK_MAX_BYTES) return put_msg(msg, msg_size, "tx exceeds 100KB"), 0;
    parsed_tx tx;
    if (!idx_tx_parse(raw, len, &tx)) return put_msg(msg, msg_size, "malformed/segwit tx"), 0;
    int ok = check_parsed(raw, len, tx, msg, msg_size);
    idx_tx_free(&tx);
    return ok;
}

// Returns 1 once the transaction is pooled, or 0 with a reason. out_id stays zero if the stateless
// check fails, but holds the txid for a duplicate, a conflict or a failed allocation.
int mempool_accept(const uint8_t *raw, size_t len, uint8_t out_id[32], char *msg, size_t msg_size) {
    if (out_id) memset(out_id, 0, 32);
    if (!txcheck_stateless(raw, len, msg, msg_size)) {
        // A rejected transaction that still parses is recorded, so mempool_seen reports it from
        // then on.
        if (raw && len > 0 && len <= TXCHECK_MAX_BYTES) {
            parsed_tx tx;
            if (idx_tx_parse(raw, len, &tx)) {
                std::lock_guard<std::mutex> g(g_pool.mu);
                seen_add_locked(tx.txid);
                idx_tx_free(&tx);
            }
        }
        return 0;
    }
    parsed_tx tx;
    if (!idx_tx_parse(raw, len, &tx)) return put_msg(msg, msg_size, "malformed/segwit tx"), 0;
    if (out_id) memcpy(out_id, tx.txid, 32);
    std::lock_guard<std::mutex> g(g_pool.mu);
    seen_add_locked(tx.txid);
    if (find_locked(tx.txid)) {
        idx_tx_free(&tx);
        return put_msg(msg, msg_size, "already in pool"), 0;
    }
    // The first spender wins and there is no replacement. This runs before eviction so that a
    // conflicting transaction cannot push anything out.
    for (int i = 0; i < tx.in_count; i++) {
        uint8_t op[36];
        outpoint_of(tx.in[i], op);
        if (spender_locked(op)) {
            idx_tx_free(&tx);
            return put_msg(msg, msg_size, "conflicting input (double-spend)"), 0;
        }
    }
    // Evicts the oldest entries until both limits leave room; one removal frees a slot, but the
    // byte limit may need several.
    while (g_pool.count.load(std::memory_order_relaxed) > 0 &&
           (g_pool.count.load(std::memory_order_relaxed) >= MEMPOOL_MAX_ENTRIES ||
            g_pool.bytes + len > MEMPOOL_MAX_BYTES)) {
        entry *old = oldest_locked();
        if (!old) break;
        remove_entry(old);
    }
    entry *e = (entry *)calloc(1, sizeof(entry));
    uint8_t *copy = (uint8_t *)malloc(len);
    uint8_t *ops = (uint8_t *)malloc((size_t)tx.in_count * 36);
    spend_node **nodes = (spend_node **)calloc((size_t)tx.in_count, sizeof(spend_node *));
    bool ok = e && copy && ops && nodes;
    // Every node is allocated before anything is linked, so a failure here leaves no half-inserted
    // entry to undo.
    for (int i = 0; ok && i < tx.in_count; i++) {
        nodes[i] = (spend_node *)malloc(sizeof(spend_node));
        if (!nodes[i]) ok = false;
    }
    if (!ok) {
        for (int i = 0; nodes && i < tx.in_count; i++) free(nodes[i]);
        free(nodes);
        free(ops);
        free(copy);
        free(e);
        idx_tx_free(&tx);
        return put_msg(msg, msg_size, "out of memory"), 0;
    }
    memcpy(e->id, tx.txid, 32);
    memcpy(copy, raw, len);
    e->raw = copy;
    e->len = len;
    e->at = now();
    e->outpoints = ops;
    e->n_outpoints = tx.in_count;
    unsigned b = tx_bucket_of(e->id);
    e->next = g_pool.tx_bucket[b];
    g_pool.tx_bucket[b] = e;
    for (int i = 0; i < tx.in_count; i++) {
        outpoint_of(tx.in[i], ops + 36 * i);
        spend_node *n = nodes[i];
        memcpy(n->outpoint, ops + 36 * i, 36);
        n->owner = e;
        unsigned sb = pv_h(n->outpoint);
        n->next = g_pool.spend_bucket[sb];
        g_pool.spend_bucket[sb] = n;
    }
    // Frees only the temporary array; the nodes now belong to the spend table.
    free(nodes);
    g_pool.count.fetch_add(1, std::memory_order_relaxed);
    g_pool.bytes += len;
    idx_tx_free(&tx);
    return 1;
}

int mempool_has(const uint8_t id[32]) {
    if (!id) return 0;
    std::lock_guard<std::mutex> g(g_pool.mu);
    return find_locked(id) != nullptr;
}

int mempool_seen(const uint8_t id[32]) {
    if (!id) return 0;
    std::lock_guard<std::mutex> g(g_pool.mu);
    // The pool is checked too, because the ring may have overwritten the id of a transaction that
    // is still pooled.
    return find_locked(id) != nullptr || seen_has_locked(id);
}

void mempool_note_seen(const uint8_t id[32]) {
    if (!id) return;
    std::lock_guard<std::mutex> g(g_pool.mu);
    seen_add_locked(id);
}

// The caller frees the returned copy, which stays valid after the entry is removed. On null,
// out_len is left untouched.
uint8_t *mempool_get_copy(const uint8_t id[32], size_t *out_len) {
    if (!id) return nullptr;
    std::lock_guard<std::mutex> g(g_pool.mu);
    entry *e = find_locked(id);
    if (!e) return nullptr;
    uint8_t *c = (uint8_t *)malloc(e->len);
    if (!c) return nullptr;
    memcpy(c, e->raw, e->len);
    if (out_len) *out_len = e->len;
    return c;
}

int mempool_txids(uint8_t (*out)[32], int max) {
    if (!out || max <= 0) return 0;
    std::lock_guard<std::mutex> g(g_pool.mu);
    int n = 0;
    for (int b = 0; b < NBUCKETS && n < max; b++)
        for (entry *e = g_pool.tx_bucket[b]; e && n < max; e = e->next) memcpy(out[n++], e->id, 32);
    return n;
}

// The callback runs with the mutex held, so it must not call pool functions that lock it. The id
// and raw pointers belong to the pool and may dangle once the scan returns.
void mempool_scan(mempool_scan_cb cb, void *user) {
    if (!cb) return;
    std::lock_guard<std::mutex> g(g_pool.mu);
    for (int b = 0; b < NBUCKETS; b++)
        for (entry *e = g_pool.tx_bucket[b]; e; e = e->next) cb(user, e->id, e->raw, e->len);
}

void mempool_on_confirmed_tx(const uint8_t id[32], const parsed_tx *tx) {
    if (g_pool.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> g(g_pool.mu);
    if (id) {
        if (entry *e = find_locked(id)) remove_entry(e);
    }
    if (!tx) return;
    for (int i = 0; i < tx->in_count; i++) {
        uint8_t op[36];
        outpoint_of(tx->in[i], op);
        // Drops pooled transactions that spend the same outpoints as the confirmed one. An entry
        // sharing two inputs goes at the first, and the second lookup no longer finds it.
        if (entry *e = spender_locked(op)) remove_entry(e);
    }
}

void mempool_sweep(int64_t t) {
    if (g_pool.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> g(g_pool.mu);
    for (int b = 0; b < NBUCKETS; b++) {
        entry *e = g_pool.tx_bucket[b];
        while (e) {
            // Saved first, because remove_entry frees e.
            entry *next = e->next;
            // Strict comparison: an entry exactly MEMPOOL_MAX_AGE old stays.
            if (e->at < t - MEMPOOL_MAX_AGE) remove_entry(e);
            e = next;
        }
    }
}

int mempool_count() { return g_pool.count.load(std::memory_order_acquire); }

size_t mempool_bytes() {
    std::lock_guard<std::mutex> g(g_pool.mu);
    return g_pool.bytes;
}

void mempool_reset() {
    std::lock_guard<std::mutex> g(g_pool.mu);
    for (int b = 0; b < NBUCKETS; b++)
        while (g_pool.tx_bucket[b]) remove_entry(g_pool.tx_bucket[b]);
    // Resetting the counters is enough to forget the ids, since lookups stop at seen_fill. The
    // clock is kept.
    g_pool.seen_pos = 0;
    g_pool.seen_fill = 0;
}

// Passing null restores the system clock. The function is called with the mutex held during
// acceptance, so it must not call locking pool functions.
void mempool_set_clock(int64_t (*now_fn)()) {
    std::lock_guard<std::mutex> g(g_pool.mu);
    g_pool.clock = now_fn;
}
