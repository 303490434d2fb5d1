// The facade's questions to the chain db through one read handle, the chain status with the
// name price rate, and the fee estimate.
#include "indexer/engine_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_read.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "indexer/mempool.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"
#include "statemachine/consts.h"

namespace {

constexpr int64_t FEE_CEIL = 10000000;
constexpr int FEE_BLOCKS = 144;

// The read handle and what engine_status keeps between calls. Guarded by `mu`.
struct read_side {
    std::mutex mu;
    char path[512] = {};
    idx_reader *rd = nullptr;  // over a handle of idx_db_open; its names guard is the window's

    // Block statistics ring, kept between tips and fed only the rows it has not seen.
    oracle_ring *ring = nullptr;
    int64_t ring_subsidy = 0;
    int64_t ring_last = -1;        // height of the ring's last entry, -1 when empty
    uint8_t ring_last_hash[32] = {};
    int last_refresh = 0;

    int have_activation = 0;
    int64_t activation = 0;

    int have_cache = 0;
    int64_t cached_tip = 0;
    uint8_t cached_hash[32] = {};
    int64_t rate = 0;
    int64_t fee = FEE_FLOOR;
    int64_t mtp = 0;
};

read_side g_read;

std::atomic<engine_run_state_fn> g_run_state{nullptr};

void drop_ring() {
    oracle_free(g_read.ring);
    g_read.ring = nullptr;
    g_read.ring_last = -1;
}

void forget_caches() {
    drop_ring();
    g_read.have_activation = 0;
    g_read.have_cache = 0;
    g_read.last_refresh = 0;
}

// The window's reads, one bit each, for what is said of them failing: one launch-log line when
// reads start failing and one when every read that failed works again, not one a second, and
// not one each time a read of a table the damage does not touch goes through. Guarded by `mu`.
enum : unsigned { READ_STATUS = 1, READ_BALANCE = 2, READ_NAMES = 4, READ_OPEN = 8 };
unsigned g_read_failing = 0;
// A window read that failed: -1 for the caller. Called with `mu` held.
int read_failed(unsigned what) {
    if (!g_read_failing) {
        char line[320];
        if (idx_db_fault(line, sizeof line))
            fprintf(stderr, "engine: %s; the window keeps what it showed\n", line);
    }
    g_read_failing |= what;
    idx_db_fault_clear();
    return -1;
}
template <typename T> T read_ok(unsigned what, T v) {
    // A read that went through opened the file.
    if (g_read_failing & (what | READ_OPEN)) {
        g_read_failing &= ~(what | READ_OPEN);
        if (!g_read_failing)
            fprintf(stderr, "engine: the chain db reads again\n");
    }
    return v;
}

// A chain db that does not open: said once, like a failed read. -1 for the caller.
int open_failed() {
    if (!g_read_failing && g_read.path[0])
        fprintf(stderr, "engine: cannot open the chain db %s; the window keeps what it showed\n", g_read.path);
    if (g_read.path[0])
        g_read_failing |= READ_OPEN;
    else
        g_read_failing = 0;
    idx_db_fault_clear();
    return -1;
}

// The open read handle (opening it on first use); null when the chain db cannot be opened.
// Called with `mu` held.
sqlite3 *rdb() {
    if (!g_read.rd && g_read.path[0])
        g_read.rd = idx_reader_adopt(idx_db_open(g_read.path), g_read.path);
    return idx_reader_db(g_read.rd);
}

// One read transaction, so that every answer comes from one view while the sync thread writes.
struct read_txn {
    sqlite3 *db;
    explicit read_txn(sqlite3 *d) : db(d) { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }
    ~read_txn() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
};

// Feeds the ring the blocks above its last height; 1, or 0 when the rows could not all be read.
int ring_feed(sqlite3 *db) {
    idx_stmt st(db, "SELECT height,time,coinbase,bytes,hash FROM blocks WHERE height>? ORDER BY height ASC");
    if (!st)
        return 0;
    st.i64(1, g_read.ring_last);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        int64_t h = st.col_i64(0);
        if (!oracle_record(g_read.ring, h, st.col_i64(1), st.col_i64(2), st.col_i64(3)))
            return 0;
        g_read.ring_last = h;
        size_t n = 0;
        const uint8_t *hash = st.col_blob(4, &n);
        if (hash && n == 32)
            std::memcpy(g_read.ring_last_hash, hash, 32);
        else
            std::memset(g_read.ring_last_hash, 0, 32);
    }
    return rc == SQLITE_DONE;
}

// Brings the ring up to the stored blocks: new rows only while the block at its last height
// is still the one it saw, else a rebuild from every stored block. 1 when the ring is whole.
int ring_refresh(sqlite3 *db, int64_t subsidy) {
    if (g_read.ring && g_read.ring_subsidy == subsidy && g_read.ring_last >= 0) {
        uint8_t hash[32];
        if (idx_db_block_get(db, g_read.ring_last, hash) == 1 &&
            std::memcmp(hash, g_read.ring_last_hash, 32) == 0) {
            int64_t before = g_read.ring_last;
            if (ring_feed(db)) {
                g_read.last_refresh = g_read.ring_last != before ? 1 : 0;
                return 1;
            }
        }
    }
    drop_ring();
    g_read.ring = oracle_new();
    if (!g_read.ring)
        return 0;
    oracle_set_subsidy(g_read.ring, subsidy);
    g_read.ring_subsidy = subsidy;
    g_read.ring_last = -1;
    g_read.last_refresh = 2;
    if (!ring_feed(db)) {
        drop_ring();
        return 0;
    }
    return 1;
}

// The last FEE_BLOCKS blocks at or below the tip; 0 when the statement fails.
int fee_from_blocks(sqlite3 *db, int64_t tip, int64_t subsidy, int64_t *out) {
    idx_stmt st(db, "SELECT coinbase, bytes FROM blocks WHERE height <= ?1 ORDER BY height DESC LIMIT ?2");
    if (!st)
        return 0;
    st.i64(1, tip);
    st.i64(2, FEE_BLOCKS);
    int64_t cb[FEE_BLOCKS], by[FEE_BLOCKS];
    int n = 0, rc;
    while (n < FEE_BLOCKS && (rc = st.step()) == SQLITE_ROW) {
        cb[n] = st.col_i64(0);
        by[n] = st.col_i64(1);
        n++;
    }
    if (n < FEE_BLOCKS && rc != SQLITE_DONE)
        return 0;
    *out = fee_estimate(cb, by, n, subsidy);
    return 1;
}

void copy_name(char dst[33], const char *src) {
    std::snprintf(dst, 33, "%s", src ? src : "");
}

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

struct outpoint {
    uint8_t txid[32];
    uint32_t index;
    bool operator<(const outpoint &o) const {
        int c = std::memcmp(txid, o.txid, 32);
        return c < 0 || (c == 0 && index < o.index);
    }
};

// What engine_incoming needs of one pooled transaction.
struct pooled {
    std::vector<outpoint> spends;
    std::vector<std::pair<uint32_t, int64_t>> pays;  // outputs paying the wallet (index, value)
    uint8_t txid[32];
};

struct pool_scan {
    const uint8_t *h160;
    std::vector<pooled> txs;
};

void pool_cb(void *user, const uint8_t *, const uint8_t *raw, size_t len) {
    pool_scan *ps = (pool_scan *)user;
    parsed_tx tx;
    if (!idx_tx_parse(raw, len, &tx))
        return;
    pooled p;
    std::memcpy(p.txid, tx.txid, 32);
    for (int i = 0; i < tx.in_count; i++) {
        outpoint o;
        std::memcpy(o.txid, tx.in[i].prev_txid, 32);
        o.index = tx.in[i].prev_index;
        p.spends.push_back(o);
    }
    for (int i = 0; i < tx.out_count; i++) {
        uint8_t h[20], type = 0;
        if (idx_script_payee(tx.out[i].script, (size_t)tx.out[i].script_len, h, &type) && type == 0 &&
            std::memcmp(h, ps->h160, 20) == 0)
            p.pays.emplace_back(tx.out[i].index, tx.out[i].value);
    }
    idx_tx_free(&tx);
    ps->txs.push_back(std::move(p));
}

void utxo_set_cb(void *user, const uint8_t txid[32], uint32_t vout, int64_t, int64_t) {
    outpoint o;
    std::memcpy(o.txid, txid, 32);
    o.index = vout;
    ((std::set<outpoint> *)user)->insert(o);
}

} // namespace

// ---- the read handle ----

void engine_read_use(const char *db_path) {
    std::lock_guard<std::mutex> lk(g_read.mu);
    if (std::strcmp(g_read.path, db_path ? db_path : "") == 0)
        return;
    idx_reader_close(g_read.rd);
    g_read.rd = nullptr;
    std::snprintf(g_read.path, sizeof g_read.path, "%s", db_path ? db_path : "");
    forget_caches();
}

void engine_read_close() {
    std::lock_guard<std::mutex> lk(g_read.mu);
    idx_reader_close(g_read.rd);
    g_read.rd = nullptr;
    forget_caches();
    g_read_failing = 0;
}

void engine_set_db(const char *db_path) {
    engine_read_close();
    engine_read_use(db_path);
}

// ---- queries ----

int engine_read(engine_read_fn fn, void *user) {
    if (!fn)
        return -1;
    std::lock_guard<std::mutex> lk(g_read.mu);
    if (!rdb())
        return open_failed();
    return fn(g_read.rd, user);
}

int64_t engine_balance(const uint8_t h160[20]) {
    if (!h160)
        return 0;
    std::lock_guard<std::mutex> lk(g_read.mu);
    if (!rdb())
        return open_failed();
    int64_t sum = 0;
    if (idx_rd_utxos(
            g_read.rd, h160,
            [](void *u, const uint8_t *, uint32_t, int64_t value, int64_t) {
                if (value > 0)
                    *(int64_t *)u = sat_add(*(int64_t *)u, value);
            },
            &sum) < 0)
        return read_failed(READ_BALANCE);
    return read_ok(READ_BALANCE, sum);
}

int64_t engine_incoming(const uint8_t h160[20]) {
    if (!h160)
        return 0;
    // Copy what is needed out of the pool first: its mutex is held during the scan.
    pool_scan ps{h160, {}};
    mempool_scan(pool_cb, &ps);
    if (ps.txs.empty())
        return 0;
    std::set<outpoint> own;  // the wallet's unspent outputs on the chain
    {
        std::lock_guard<std::mutex> lk(g_read.mu);
        if (!rdb() || idx_rd_utxos(g_read.rd, h160, utxo_set_cb, &own) < 0)
            return 0;
    }
    // Outputs of pooled transactions that pay the wallet: spending one is the wallet's own
    // chained spend, and its change is not incoming coin.
    std::set<outpoint> pooled_own;
    for (const pooled &p : ps.txs)
        for (auto &pay : p.pays) {
            outpoint o;
            std::memcpy(o.txid, p.txid, 32);
            o.index = pay.first;
            pooled_own.insert(o);
        }
    int64_t sum = 0;
    for (const pooled &p : ps.txs) {
        bool mine = false;
        for (const outpoint &o : p.spends)
            if (own.count(o) || pooled_own.count(o)) {
                mine = true;
                break;
            }
        if (mine)
            continue;
        for (auto &pay : p.pays)
            if (pay.second > 0)
                sum = sat_add(sum, pay.second);
    }
    return sum;
}

namespace {

// One walk of the reader's name rows into summaries: those whose state is in st_mask (bit
// per state), up to n. The count, or -1 when the chain db cannot be opened or the names
// cannot be read or are damaged.
int walk_names(idx_rd_names_of which, const uint8_t *h160, unsigned st_mask, name_summary *rows, int n) {
    if (!rows || n <= 0)
        return 0;
    std::lock_guard<std::mutex> lk(g_read.mu);
    if (!rdb())
        return open_failed();
    struct ctx_t {
        name_summary *rows;
        int n, count;
        unsigned mask;
    } ctx{rows, n, 0, st_mask};
    read_txn txn(idx_reader_db(g_read.rd));
    if (idx_rd_names_trusted(g_read.rd, 0) < 0)
        return read_failed(READ_NAMES);
    const int walked = idx_rd_names(
        g_read.rd, which, h160,
        [](void *u, const char *name, const idx_name_row *row) {
            ctx_t *c = (ctx_t *)u;
            if (row->st < 0 || row->st > 31 || !(c->mask >> row->st & 1u))
                return 1;
            name_summary &r = c->rows[c->count++];
            std::memset(&r, 0, sizeof r);
            copy_name(r.name, name);
            r.st = row->st;
            r.lease_expiry = row->lease_expiry;
            r.price = row->price;
            r.offer_expiry = row->offer_expiry;
            r.reserve_expiry = row->reserve_expiry;
            std::memcpy(r.buyer, row->buyer, 20);
            std::memcpy(r.owner, row->owner, 20);
            return c->count < c->n ? 1 : 0;
        },
        &ctx);
    if (walked < 0)
        return read_failed(READ_NAMES);
    return read_ok(READ_NAMES, ctx.count);
}

constexpr unsigned ANY_ST = ~0u;
constexpr unsigned BIT(uint32_t st) { return 1u << st; }

} // namespace

int engine_my_names(const uint8_t h160[20], name_summary *rows, int n) {
    return h160 ? walk_names(IDX_NAMES_OWNED, h160, ANY_ST, rows, n) : 0;
}

int engine_market_mine(const uint8_t h160[20], name_summary *rows, int n) {
    return h160 ? walk_names(IDX_NAMES_BOUGHT, h160, BIT(SM_OFFERED) | BIT(SM_RESERVED), rows, n) : 0;
}

int engine_listings(name_summary *rows, int n) { return walk_names(IDX_NAMES_MARKET, nullptr, ANY_ST, rows, n); }

int engine_name_row(const char *name, idx_name_row *out) {
    if (!out)
        return 0;
    std::memset(out, 0, sizeof *out);
    if (!name)
        return 0;
    struct args_t {
        const char *name;
        idx_name_row *out;
    } args{name, out};
    return engine_read(
        [](idx_reader *rd, void *a) {
            const args_t *p = (const args_t *)a;
            idx_rd_hold(rd);
            const int got = idx_rd_names_trusted(rd, 0) < 0 ? -1 : idx_rd_name_row(rd, p->name, p->out);
            idx_rd_release(rd);
            return got < 0 ? read_failed(READ_NAMES) : read_ok(READ_NAMES, got);
        },
        &args);
}

// ---- status and fee ----

void engine_set_run_state(engine_run_state_fn fn) { g_run_state.store(fn); }

void engine_status(eng_status *out) {
    if (!out)
        return;
    std::memset(out, 0, sizeof *out);
    out->last_result = -1;
    if (engine_run_state_fn run_state = g_run_state.load())
        run_state(out);
    const peer_tip_net net = peer_tips_network();
    out->peer_height = net.height;
    out->line_height = net.line;
    out->peer_told = net.told;
    out->peers_empty = net.all_empty;
    out->run_progress = idx_sync_run_progress.load();

    std::lock_guard<std::mutex> lk(g_read.mu);
    sqlite3 *db = rdb();
    if (!db) {
        open_failed();
        return;
    }
    read_txn txn(db);
    int64_t tip = 0;
    uint8_t hash[32] = {};
    const int loaded = idx_db_load_sync(db, &tip, hash);
    if (loaded == 0)
        return;
    if (loaded < 0) {
        // The window keeps what it showed: the last tip read, and what was worked out for it.
        read_failed(READ_STATUS);
        if (!g_read.have_cache)
            return;
        tip = g_read.cached_tip;
        std::memcpy(hash, g_read.cached_hash, 32);
    } else {
        read_ok(READ_STATUS, 0);
    }
    if (!g_read.have_activation) {
        g_read.activation = idx_db_get_activation(db, 0);
        g_read.have_activation = 1;
    }
    out->activation = g_read.activation;
    out->tip = tip;
    if (!g_read.have_cache || g_read.cached_tip != tip || std::memcmp(g_read.cached_hash, hash, 32) != 0) {
        g_read.last_refresh = 0;
        int64_t subsidy = idx_db_get_subsidy(db, ORACLE_DEFAULT_SUBSIDY);
        if (!ring_refresh(db, subsidy))
            return;  // a short ring gives a wrong rate: show none, try again next time
        uint64_t rate = 0;
        int64_t mtp = 0;
        oracle_for_height(g_read.ring, tip + 1, &mtp, &rate);
        g_read.rate = rate > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)rate;
        g_read.mtp = mtp;
        int64_t fee = FEE_FLOOR;
        if (!fee_from_blocks(db, tip, subsidy, &fee))
            fee = FEE_FLOOR;
        g_read.fee = fee;
        g_read.cached_tip = tip;
        std::memcpy(g_read.cached_hash, hash, 32);
        g_read.have_cache = 1;
    } else {
        g_read.last_refresh = 0;
    }
    out->rate = g_read.rate;
    out->rate_year = g_read.rate > INT64_MAX / 13 ? INT64_MAX : g_read.rate * 13;
    out->fee = g_read.fee;
    out->mtp = g_read.mtp;
}

int64_t engine_rate_full_rebuild() {
    std::lock_guard<std::mutex> lk(g_read.mu);
    sqlite3 *db = rdb();
    if (!db)
        return -1;
    read_txn txn(db);
    int64_t tip = 0;
    uint8_t hash[32];
    if (idx_db_load_sync(db, &tip, hash) != 1)
        return -1;
    oracle_ring *ring = oracle_new();
    if (!ring)
        return -1;
    oracle_set_subsidy(ring, idx_db_get_subsidy(db, ORACLE_DEFAULT_SUBSIDY));
    int64_t result = -1;
    if (idx_db_oracle_warm(db, ring) >= 0) {
        uint64_t rate = 0;
        oracle_for_height(ring, tip + 1, nullptr, &rate);
        result = rate > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)rate;
    }
    oracle_free(ring);
    return result;
}

int engine_ring_last_refresh() {
    std::lock_guard<std::mutex> lk(g_read.mu);
    return g_read.last_refresh;
}

int64_t fee_estimate(const int64_t *coinbase, const int64_t *bytes, int count, int64_t subsidy) {
    if (!coinbase || !bytes || count <= 0)
        return FEE_FLOOR;
    if (count > FEE_BLOCKS)
        count = FEE_BLOCKS;
    int64_t kept[FEE_BLOCKS];
    int n = 0;
    for (int i = 0; i < count; i++) {
        int64_t fees = 0;
        if (__builtin_sub_overflow(coinbase[i], subsidy, &fees))
            fees = coinbase[i] > 0 ? INT64_MAX : 0;
        if (fees < 0)
            fees = 0;
        int64_t size = bytes[i] < 1 ? 1 : bytes[i];
        int64_t per_byte = fees / size;
        if (per_byte > 0)
            kept[n++] = per_byte;
    }
    if (n < 4)
        return FEE_FLOOR;
    std::sort(kept, kept + n);
    int64_t pick = kept[(3 * n - 1) / 4];
    int64_t est = pick > FEE_CEIL / 480 + 1 ? FEE_CEIL : pick * 480;
    return std::clamp(est, FEE_FLOOR, FEE_CEIL);
}
