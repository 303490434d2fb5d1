// Chain db: the checks a run makes before it relies on the stored chain (see chaindb_verify.h).
#include "indexer/chaindb_verify.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "statemachine/sm.h"

namespace {

// What is wrong with a height.
enum bad_kind {
    BAD_HOLE,      // no row
    BAD_HASH,      // the row's hash is not 32 bytes
    BAD_INDEX,     // the hash index has no entry for the row's hash at its height
    BAD_RAW,       // the raw block stored there is not the row's block (or is cut short)
    BAD_LINK,      // the raw block stored there does not link to the row below
};

struct bad_row {
    int64_t height;
    int kind;
};

// Rows are compared with the hash index bucket by bucket (heights above the floor, 4,096 to a
// bucket), so a mismatch is looked for row by row only in the buckets that differ.
constexpr int kBucketShift = 12;
// Problems kept per scan: the lowest decide what is done.
constexpr size_t kBadMax = 64;

struct scan_result {
    int64_t floor = -1;      // rows above it were checked
    int64_t top = -1;        // the highest row above the floor (the floor when none)
    bool rows = false;       // any row above the floor
    bool index_off = false;  // the hash index holds entries no row has: rebuild it
    bool raw_above = false;  // raw blocks stored above the top row
    std::vector<bad_row> bad;
    void add(int64_t h, int kind) {
        if (bad.size() < kBadMax) bad.push_back({h, kind});
    }
    const bad_row *lowest() const {
        const bad_row *b = nullptr;
        for (const bad_row &r : bad)
            if (!b || r.height < b->height) b = &r;
        return b;
    }
};

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// A row's (height, hash) pair as one number; a bucket's sum of them is compared between the
// table and the index.
uint64_t pair_mix(int64_t h, const uint8_t *p, size_t n) {
    uint64_t acc = mix64((uint64_t)h * 0x9e3779b97f4a7c15ULL + n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t w = 0;
        memcpy(&w, p + i, n - i < 8 ? n - i : 8);
        acc = mix64(acc ^ w);
    }
    return acc;
}

size_t bucket_of(int64_t h, int64_t floor) { return (size_t)((h - floor - 1) >> kBucketShift); }

// The lowest stored height (-1 none), -2 unreadable.
int64_t lowest_row(sqlite3 *db) {
    idx_stmt st(db, "SELECT MIN(height) FROM blocks");
    if (!st) return idx_db_failed(db, "blocks"), -2;
    int rc = st.step();
    if (rc != SQLITE_ROW) return idx_db_failed(db, "blocks"), -2;
    return st.col_type(0) == SQLITE_NULL ? -1 : st.col_i64(0);
}

// 1 when the hash index holds (hash, height); `st`, when given, is kept between calls.
int index_has(sqlite3 *db, const uint8_t *hash, size_t n, int64_t h, idx_stmt *kept = nullptr) {
    idx_stmt own;
    idx_stmt &st = kept ? *kept : own;
    if (!st) st.prepare(db, "SELECT 1 FROM blocks INDEXED BY blocks_hash WHERE hash=? AND height=?");
    if (!st) return idx_db_failed(db, "blocks");
    st.reset();
    st.blob(1, hash, n);
    st.i64(2, h);
    int rc = st.step();
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    return idx_db_failed(db, "blocks");
}

// The rows above the floor against the hash index. 0, or -1 noted.
int scan(sqlite3 *db, int64_t floor, scan_result *s) {
    s->floor = floor;
    s->top = floor;
    std::vector<uint64_t> rows_sum, index_sum;
    {
        idx_stmt st(db, "SELECT height, hash FROM blocks WHERE height>? ORDER BY height");
        if (!st) return idx_db_failed(db, "blocks");
        st.i64(1, floor);
        int rc;
        int64_t want = floor + 1;
        while ((rc = st.step()) == SQLITE_ROW) {
            int64_t h = st.col_i64(0);
            size_t n = 0;
            const uint8_t *p = st.col_blob(1, &n);
            if (h != want) s->add(want, BAD_HOLE);
            want = h + 1;
            s->top = h;
            s->rows = true;
            if (n != 32) s->add(h, BAD_HASH);
            size_t b = bucket_of(h, floor);
            if (b >= rows_sum.size()) rows_sum.resize(b + 1, 0);
            rows_sum[b] += pair_mix(h, p, n);
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "blocks");
    }
    {
        idx_stmt st(db, "SELECT height, hash FROM blocks INDEXED BY blocks_hash WHERE height>?");
        if (!st) return idx_db_failed(db, "blocks");
        st.i64(1, floor);
        index_sum.assign(rows_sum.size(), 0);
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            int64_t h = st.col_i64(0);
            size_t n = 0;
            const uint8_t *p = st.col_blob(1, &n);
            size_t b = bucket_of(h, floor);
            if (h > s->top || b >= index_sum.size()) {
                s->index_off = true;  // an entry for a height that has no row
                continue;
            }
            index_sum[b] += pair_mix(h, p, n);
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "blocks");
    }
    // A bucket that differs: which of its rows the index does not find at its height. None
    // such: the index holds an entry too many, which a rebuild from the rows drops.
    for (size_t b = 0; b < rows_sum.size(); b++) {
        if (rows_sum[b] == index_sum[b]) continue;
        idx_stmt st(db, "SELECT height, hash FROM blocks WHERE height>=? AND height<?");
        if (!st) return idx_db_failed(db, "blocks");
        const int64_t from = floor + 1 + ((int64_t)b << kBucketShift);
        st.i64(1, from);
        st.i64(2, from + ((int64_t)1 << kBucketShift));
        int rc;
        bool found = false;
        while ((rc = st.step()) == SQLITE_ROW) {
            int64_t h = st.col_i64(0);
            size_t n = 0;
            const uint8_t *p = st.col_blob(1, &n);
            int k = index_has(db, p, n, h);
            if (k < 0) return -1;
            if (k == 0) {
                s->add(h, BAD_INDEX);
                found = true;
            }
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "blocks");
        if (!found) s->index_off = true;
    }
    return 0;
}

// Raw blocks above `after`: their header (the first 80 bytes, read without the rest of the
// block) hashes to the row at their height, and names the row below as its parent. 0, or -1.
int scan_raw(sqlite3 *db, int64_t floor, int64_t after, const uint8_t *floor_hash, scan_result *s) {
    idx_stmt st(db,
                "SELECT r.height, b.hash, p.hash FROM raw_blocks r LEFT JOIN blocks b ON b.height=r.height "
                "LEFT JOIN blocks p ON p.height=r.height-1 WHERE r.height>? ORDER BY r.height");
    if (!st) return idx_db_failed(db, "raw_blocks");
    st.i64(1, after > floor ? after : floor);
    sqlite3_blob *blob = nullptr;
    int rc;
    int ret = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
        int64_t h = st.col_i64(0);
        if (h > s->top) {
            s->raw_above = true;
            continue;
        }
        size_t nb = 0, np = 0;
        const uint8_t *ours = st.col_blob(1, &nb);
        const uint8_t *below = st.col_blob(2, &np);
        uint8_t hdr[80];
        int orc = blob ? sqlite3_blob_reopen(blob, h)
                       : sqlite3_blob_open(db, "main", "raw_blocks", "raw", h, 0, &blob);
        if (orc != SQLITE_OK || sqlite3_blob_bytes(blob) < 80 || sqlite3_blob_read(blob, hdr, 80, 0) != SQLITE_OK) {
            int primary = sqlite3_extended_errcode(db) & 0xFF;
            if (orc != SQLITE_OK && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR ||
                                     primary == SQLITE_BUSY || primary == SQLITE_NOMEM)) {
                ret = idx_db_failed(db, "raw_blocks");
                break;
            }
            if (orc != SQLITE_OK) {  // not a blob: the handle is gone with the error
                sqlite3_blob_close(blob);
                blob = nullptr;
            }
            s->add(h, BAD_RAW);
            continue;
        }
        uint8_t hash[32];
        idx_sha256d(hdr, 80, hash);
        if (nb == 32 && memcmp(ours, hash, 32) != 0) s->add(h, BAD_RAW);
        // At the floor: the row there when the db holds one (a chain `index` built from its
        // own first block), else the floor's hash.
        if (np == 32 ? memcmp(below, hdr + 4, 32) != 0
                     : h - 1 == floor && floor_hash && memcmp(floor_hash, hdr + 4, 32) != 0)
            s->add(h, BAD_LINK);
    }
    if (blob) sqlite3_blob_close(blob);
    if (ret < 0) return -1;
    if (rc != SQLITE_DONE) return idx_db_failed(db, "raw_blocks");
    return 0;
}

void describe(const bad_row &b, char *out, size_t cap) {
    const long long h = (long long)b.height;
    switch (b.kind) {
        case BAD_HOLE: snprintf(out, cap, "no row at height %lld", h); break;
        case BAD_HASH: snprintf(out, cap, "the hash stored at height %lld is not 32 bytes", h); break;
        case BAD_INDEX: snprintf(out, cap, "the hash stored at height %lld is not the one its index holds", h); break;
        case BAD_RAW: snprintf(out, cap, "the raw block at height %lld is not the block stored there", h); break;
        default: snprintf(out, cap, "the block at height %lld does not link to the one below", h); break;
    }
}

// The row a raw block gives (1), when it is whole, links to `below` (the hash the row under
// it has once mended; null when that row cannot be relied on) and the hash index does not
// hold another hash at its height. 0 when it cannot mend the row, -1 noted.
int raw_mend_of(sqlite3 *db, int64_t h, const uint8_t *below, parsed_block *out) {
    if (!below) return 0;
    idx_stmt st(db, "SELECT raw FROM raw_blocks WHERE height=?");
    if (!st) return idx_db_failed(db, "raw_blocks");
    st.i64(1, h);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return idx_db_failed(db, "raw_blocks");
    size_t n = 0;
    const uint8_t *raw = st.col_blob(0, &n);
    if (!raw || !idx_parse_block(raw, n, out, nullptr, nullptr) || !out->merkle_ok) return 0;
    if (memcmp(below, out->prev_hash, 32) != 0) return 0;
    // The row or the index must agree with it: the one that does not is the damaged one (a
    // row that is gone, or whose hash is not even 32 bytes, agrees with nothing).
    uint8_t row[32];
    int g = idx_db_block_get(db, h, row);
    if (g < 0) return -1;
    if (g == 1 && !memcmp(row, out->hash, 32)) return 1;
    int k = index_has(db, out->hash, 32, h);
    if (k != 0) return k;
    return g == 0 ? 1 : 0;
}

// Rolls the chain back to `target` with its hash, rebuilding the projection from the raw
// blocks kept below it. 1, or 0 (noted or said).
int roll_back(sqlite3 *db, const idx_verify_opts *o, int64_t target, const uint8_t hash[32]) {
    const int64_t act = idx_db_get_activation(db, o->activation);
    const int64_t subsidy = idx_db_get_subsidy(db, o->subsidy);
    if (idx_db_fault(nullptr, 0)) return 0;
    sm_state *st = sm_new(act);
    oracle_ring *ring = oracle_new();
    int ok = st && ring;
    if (ok) {
        oracle_set_subsidy(ring, subsidy);
        ok = idx_db_oracle_warm(db, ring) >= 0 && idx_sync_rollback(&st, db, ring, act, target, hash);
    }
    if (st) sm_free(st);
    oracle_free(ring);
    return ok;
}

// Whether the meta keys name the top row: `height` is `top` and `tip` its hash. `present` is
// 0 when the db has no sync position.
int position_agrees(sqlite3 *db, int64_t top, const uint8_t top_hash[32], int *present, char *said, size_t cap) {
    char hb[32], tb[80];
    int r = meta_get(db, "height", hb, sizeof hb);
    if (r < 0) return -1;
    *present = r > 0;
    if (r == 0) {
        snprintf(said, cap, "there is no sync height");
        return 0;
    }
    int t = meta_get(db, "tip", tb, sizeof tb);
    if (t < 0) return -1;
    char *end = nullptr;
    errno = 0;
    long long h = strtoll(hb, &end, 10);
    if (!hb[0] || *end || errno) {
        snprintf(said, cap, "the sync height '%.20s' is not a number", hb);
        return 0;
    }
    char want[65];
    idx_bytes_to_hex(top_hash, 32, want);
    if (h != top) {
        snprintf(said, cap, "the sync height %lld is not the top stored block (%lld)", h, (long long)top);
        return 0;
    }
    if (t == 0 || strcmp(tb, want) != 0) {
        snprintf(said, cap, "the tip is not the hash of the top stored block (%lld)", h);
        return 0;
    }
    return 1;
}

// ---- what this process found whole ----
// A run checks the whole stored chain the first time it meets a file in this process; later
// runs check what it depends on that can change between runs at little cost (no row gone
// anywhere, the top and the sync position, the rows and raw blocks added since) and go
// through the whole chain again only when that finds something.
struct memo_rec {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
    char path[512] = "";
    int64_t floor = 0;
    int64_t top = 0;
    uint8_t hash[32] = {};
    uint64_t used = 0;
};
std::mutex g_memo_mu;
memo_rec g_memo[8];
uint64_t g_memo_clock = 0;

bool file_key(sqlite3 *db, memo_rec *k) {
    const char *path = sqlite3_db_filename(db, "main");
    struct stat st;
    if (!path || !*path || strlen(path) >= sizeof k->path || stat(path, &st) != 0) return false;
    k->dev = st.st_dev;
    k->ino = st.st_ino;
    snprintf(k->path, sizeof k->path, "%s", path);
    return true;
}

memo_rec *memo_find(const memo_rec &k) {
    for (memo_rec &m : g_memo)
        if (m.set && m.dev == k.dev && m.ino == k.ino && !strcmp(m.path, k.path)) return &m;
    return nullptr;
}

bool memo_get(const memo_rec &k, int64_t floor, memo_rec *out) {
    std::lock_guard<std::mutex> lk(g_memo_mu);
    memo_rec *m = memo_find(k);
    if (!m || m->floor != floor) return false;
    *out = *m;
    return true;
}

void memo_put(const memo_rec &k, int64_t floor, int64_t top, const uint8_t hash[32]) {
    std::lock_guard<std::mutex> lk(g_memo_mu);
    memo_rec *m = memo_find(k);
    if (!m) {
        m = &g_memo[0];
        for (memo_rec &r : g_memo)
            if (!r.set || r.used < m->used) m = &r;
        *m = k;
        m->set = true;
    }
    m->floor = floor;
    m->top = top;
    memcpy(m->hash, hash, 32);
    m->used = ++g_memo_clock;
}

void memo_drop(const memo_rec &k) {
    std::lock_guard<std::mutex> lk(g_memo_mu);
    if (memo_rec *m = memo_find(k)) *m = memo_rec{};
}

int64_t one_i64(sqlite3 *db, const char *sql, int64_t bind, bool has_bind, bool *null_out) {
    idx_stmt st(db, sql);
    if (!st) return idx_db_failed(db, "blocks");
    if (has_bind) st.i64(1, bind);
    if (st.step() != SQLITE_ROW) return idx_db_failed(db, "blocks");
    if (null_out) *null_out = st.col_type(0) == SQLITE_NULL;
    return st.col_i64(0);
}

// The chain as found whole before (`m`) and what changed since: 1 whole, with the top and
// its hash; 0 something is not as it was (the whole check decides); -1 noted.
int recheck(sqlite3 *db, int64_t floor, const uint8_t *floor_hash, const memo_rec &m, int64_t *top_out,
            uint8_t top_hash[32]) {
    // A row gone anywhere: fewer rows above the floor than heights. (COUNT(*) of the whole
    // table counts pages, not rows.)
    bool none = false;
    const int64_t all = one_i64(db, "SELECT COUNT(*) FROM blocks", 0, false, nullptr);
    const int64_t low = all < 0 ? -1 : one_i64(db, "SELECT COUNT(*) FROM blocks WHERE height<=?", floor, true, nullptr);
    const int64_t top = low < 0 ? -1 : one_i64(db, "SELECT MAX(height) FROM blocks", 0, false, &none);
    if (all < 0 || low < 0 || top < 0) return idx_db_fault(nullptr, 0) ? -1 : 0;
    if (none || top <= floor || top < m.top || all - low != top - floor) return 0;
    // Many rows added since: one look-up each would cost more than comparing them all.
    if (top - m.top > (top - floor) / 4) return 0;
    // The rows it found whole are still that chain: the same block at their top.
    uint8_t h[32];
    if (m.top > floor) {
        int g = idx_db_block_get(db, m.top, h);
        if (g < 0) return -1;
        if (g == 0 || memcmp(h, m.hash, 32) != 0) return 0;
    }
    // Rows added since: their hash in the index at their height; raw blocks among them whole.
    {
        idx_stmt st(db, "SELECT height, hash FROM blocks WHERE height>? ORDER BY height");
        if (!st) return idx_db_failed(db, "blocks");
        st.i64(1, m.top);
        idx_stmt kept;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            size_t n = 0;
            const uint8_t *p = st.col_blob(1, &n);
            if (n != 32) return 0;
            int k = index_has(db, p, n, st.col_i64(0), &kept);
            if (k <= 0) return k;
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "blocks");
    }
    scan_result s;
    s.floor = floor;
    s.top = top;
    if (scan_raw(db, floor, m.top, floor_hash, &s) < 0) return -1;
    if (!s.bad.empty() || s.raw_above) return 0;
    // The sync position names the top.
    int g = idx_db_block_get(db, top, top_hash);
    if (g <= 0) return g;
    int present = 0;
    char said[96];
    int a = position_agrees(db, top, top_hash, &present, said, sizeof said);
    if (a <= 0) return a;
    *top_out = top;
    return 1;
}

int verify_whole(sqlite3 *db, const idx_verify_opts *o, int64_t floor, const uint8_t *floor_hash,
                 idx_verify_report *rep);

}  // namespace

int idx_chaindb_verify(sqlite3 *db, const idx_verify_opts *opts, idx_verify_report *rep) {
    idx_verify_opts dflt;
    const idx_verify_opts *o = opts ? opts : &dflt;
    idx_verify_report scratch;
    if (!rep) rep = &scratch;
    *rep = idx_verify_report{};
    if (!db) return -1;
    if (o->file_check) {
        int proj = 0;
        int r = idx_db_check(db, 1, &proj);
        if (r == 0 && proj) rep->projection_damaged = 1;
        if (r != 1) return r;
    }
    int64_t floor = o->floor;
    const uint8_t *floor_hash = o->floor_hash;
    if (floor < 0) {
        int64_t low = lowest_row(db);
        if (low == -2) return -1;
        if (low < 0) return 1;  // no rows: nothing of the chain to rely on yet
        floor = low - 1;
        floor_hash = nullptr;
    }
    memo_rec key, seen;
    const bool keyed = file_key(db, &key);
    if (keyed && !o->whole && memo_get(key, floor, &seen)) {
        int64_t top = 0;
        uint8_t top_hash[32];
        int r = recheck(db, floor, floor_hash, seen, &top, top_hash);
        if (r < 0) return -1;
        if (r == 1) {
            memo_put(key, floor, top, top_hash);
            return 1;
        }
    }
    const int whole = verify_whole(db, o, floor, floor_hash, rep);
    if (keyed) {
        uint8_t top_hash[32];
        bool none = false;
        int64_t top = whole == 1 ? one_i64(db, "SELECT MAX(height) FROM blocks", 0, false, &none) : -1;
        int g = top > floor && !none ? idx_db_block_get(db, top, top_hash) : 0;
        if (whole == 1 && g == 1)
            memo_put(key, floor, top, top_hash);
        else
            memo_drop(key);
    }
    return whole;
}

namespace {

// The whole stored chain above the floor, mended where it can be.
int verify_whole(sqlite3 *db, const idx_verify_opts *o, int64_t floor, const uint8_t *floor_hash,
                 idx_verify_report *rep) {
    scan_result s;
    if (scan(db, floor, &s) < 0 || scan_raw(db, floor, floor, floor_hash, &s) < 0) return -1;

    // What to do: each problem row is written again from its raw block where one backs it;
    // from the lowest that cannot be, the rows go (for a peer to fill) or the run is refused.
    struct mend_row {
        int64_t height;
        parsed_block blk;
    };
    std::vector<mend_row> from_raw;
    std::stable_sort(s.bad.begin(), s.bad.end(), [](const bad_row &a, const bad_row &b) { return a.height < b.height; });
    const bad_row *stuck = nullptr;
    bool index_rebuild = s.index_off;
    // The hash a height has once the rows below the first stuck one are mended.
    auto hash_at = [&](int64_t h, uint8_t out[32]) -> int {
        for (const mend_row &m : from_raw)
            if (m.height == h) {
                memcpy(out, m.blk.hash, 32);
                return 1;
            }
        if (h == floor) {
            if (!floor_hash) return 0;
            memcpy(out, floor_hash, 32);
            return 1;
        }
        for (const bad_row &b : s.bad)
            if (b.height == h) return 0;
        return idx_db_block_get(db, h, out);
    };
    for (const bad_row &b : s.bad) {
        if (b.kind == BAD_INDEX) index_rebuild = true;
        if (!from_raw.empty() && from_raw.back().height == b.height) continue;
        uint8_t below[32];
        int hb = b.height - 1 == floor ? idx_db_block_get(db, floor, below) : hash_at(b.height - 1, below);
        if (hb == 0 && b.height - 1 == floor) hb = floor_hash ? (memcpy(below, floor_hash, 32), 1) : 2;
        if (hb < 0) return -1;
        parsed_block blk;
        int k = hb == 2 ? 0 : raw_mend_of(db, b.height, hb == 1 ? below : nullptr, &blk);
        if (k < 0) return -1;
        if (k == 0) {
            stuck = &b;
            break;
        }
        from_raw.push_back({b.height, blk});
    }
    char what[160] = "";
    if (!s.bad.empty()) describe(s.bad.front(), what, sizeof what);
    if (stuck && !o->refetch) {
        char line[160];
        describe(*stuck, line, sizeof line);
        idx_db_failed_text("blocks", line);
        return 0;
    }
    const int64_t target = stuck ? stuck->height - 1 : s.top;
    uint8_t target_hash[32] = {};
    int have_hash = target == floor && !floor_hash ? 0 : hash_at(target, target_hash);
    if (have_hash < 0) return -1;
    int present = 0;
    char pos[128] = "meta: ";
    int agrees = 1;
    // A chain with no row yet (a fresh db, or one made by `index` before its first block)
    // has no position to compare.
    if (have_hash) {
        agrees = position_agrees(db, target, target_hash, &present, pos + 6, sizeof pos - 6);
        if (agrees < 0) return -1;
        if (!s.rows && !present) agrees = 1;  // a fresh db at its floor
    }
    const int64_t proj = idx_db_projected_height(db);
    if (proj == -2) return -1;
    if (s.bad.empty() && !index_rebuild && agrees && !s.raw_above) return 1;

    // The rows above the first that cannot be mended go, and the sync position follows the
    // whole rows. A projection at another height than the new top (it folded blocks that are
    // gone, or not those that are there) is rebuilt from the raw blocks up to it.
    const bool moved = !agrees || s.raw_above;
    const bool roll = stuck || (moved && proj != target);
    if (roll && !have_hash) {
        idx_db_failed_text("blocks", what[0] ? what : "no hash at the top of the stored chain");
        return 0;
    }

    // Every mend lands in one transaction, or none does. The hash index is rebuilt from the
    // rows as they are, damaged ones included, so that rewriting a row (or dropping it in a
    // rollback) finds the entry it replaces: committed before the rollback, a kill between
    // the two would leave an index that agrees with a damaged row, and the damage unseen.
    if (idx_db_exec1(db, "BEGIN IMMEDIATE") != SQLITE_DONE) return idx_db_write_failed(db, "blocks"), 0;
    const uint64_t faults = idx_db_fault_count();
    bool ok = true;
    if (index_rebuild && idx_db_exec1(db, "REINDEX blocks_hash") != SQLITE_DONE) {
        idx_db_write_failed(db, "blocks");
        ok = false;
    }
    for (size_t i = 0; ok && i < from_raw.size(); i++) {
        const parsed_block &b = from_raw[i].blk;
        idx_db_block_put(db, from_raw[i].height, b.hash, b.time, b.coinbase_value, b.total_bytes, b.bits);
        ok = idx_db_fault_count() == faults;
    }
    if (ok && roll) {
        if (stuck) {
            char line[160];
            describe(*stuck, line, sizeof line);
            fprintf(stderr,
                    "chain db damaged: blocks: %s \xE2\x80\x94 rolling back to height %" PRId64
                    " to fetch the blocks above it again from a peer\n",
                    line, target);
        } else {
            fprintf(stderr,
                    "chain db damaged: %s \xE2\x80\x94 sync position set to %" PRId64
                    " and the name state rebuilt from the raw blocks\n",
                    agrees ? "raw_blocks: raw blocks are stored above the top stored block" : pos, target);
        }
        ok = roll_back(db, o, target, target_hash);
        if (!ok && !idx_db_fault(nullptr, 0)) {
            char line[200];
            snprintf(line, sizeof line, "%s, and the rollback to height %lld failed", what[0] ? what : pos + 6,
                     (long long)target);
            idx_db_failed_text("blocks", line);
        }
    } else if (ok && moved) {
        if (!agrees)
            fprintf(stderr, "chain db damaged: %s \xE2\x80\x94 sync position set to %" PRId64 "\n", pos, target);
        idx_db_save_sync(db, target, target_hash);
        if (s.raw_above) idx_db_block_prune_above(db, target);
        ok = idx_db_fault_count() == faults && !idx_db_fault(nullptr, 0);
    }
    if (!ok || idx_db_exec1(db, "COMMIT") != SQLITE_DONE) {
        if (ok) idx_db_write_failed(db, "blocks");
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    rep->mended = 1;
    if (stuck) rep->dropped_from = target + 1;
    if (!from_raw.empty())
        fprintf(stderr, "chain db damaged: blocks: %s \xE2\x80\x94 mended from the raw blocks\n", what);
    else if (index_rebuild && !stuck)
        fprintf(stderr, "chain db damaged: blocks: %s \xE2\x80\x94 hash index rebuilt from the rows\n",
                what[0] ? what : "the hash index holds entries no row has");

    // What was mended must now read whole.
    scan_result again;
    if (scan(db, floor, &again) < 0 || scan_raw(db, floor, floor, floor_hash, &again) < 0) return -1;
    const bad_row *left = again.lowest();
    if (left || again.index_off) {
        char line[160] = "the hash index holds entries no row has";
        if (left) describe(*left, line, sizeof line);
        idx_db_failed_text("blocks", line);
        return 0;
    }
    return 1;
}

}  // namespace

int idx_chaindb_verify_sync(sqlite3 *db, const idx_coin *coin, int64_t activation, idx_verify_report *report) {
    if (!coin) return -1;
    idx_verify_opts o;
    o.floor = coin->checkpoint_height;
    o.floor_hash = coin->checkpoint_hash;
    o.activation = activation;
    o.subsidy = coin->subsidy;
    o.refetch = 1;
    o.file_check = 1;
    return idx_chaindb_verify(db, &o, report);
}
