// Chain db: the checks a run makes before it relies on the file, and the one place where each
// kind of damage found gets its answer (see chaindb_verify.h).
#include "indexer/chaindb_verify.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ground/codec.h"
#include "ground/le.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/proj_repair.h"
#include "indexer/serve_store.h"
#include "statemachine/sm.h"

namespace {

bool is_damage(int code) { return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB; }

// What is wrong with a height.
enum bad_kind {
    BAD_HOLE,      // no row
    BAD_HASH,      // the row's hash is not 32 bytes
    BAD_INDEX,     // the hash index has no entry for the row's hash at its height
    BAD_RAW,       // the raw block stored there is not the row's block
    BAD_LINK,      // the raw block stored there does not link to the row below
    BAD_WHOLE,     // the raw block stored there is not whole (cut short, a changed byte)
    BAD_NAMED,     // the row's hash is not the one the block above it names as its parent
    BAD_TIMES,     // the row's time or bits are not its header's
    BAD_HEADER,    // the row differs from its stored header, and nothing above vouches for either
};

// A row written again from its header.
struct hdr_fix {
    int64_t height;
    bool hash;  // the hash changes (else only the time and bits)
    uint8_t to[32];
    uint32_t time, bits;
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
    bool index_bad = false;  // a record of the hash index no longer decodes: rebuild it
    bool raw_above = false;  // raw blocks stored above the top row
    std::vector<bad_row> bad;
    std::vector<hdr_fix> fixes;  // rows their stored headers give again
    std::vector<int64_t> vouched;  // rows the index disagrees with that agree with their header
    const hdr_fix *fix_at(int64_t h) const {
        for (const hdr_fix &f : fixes)
            if (f.height == h) return &f;
        return nullptr;
    }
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

// A row's (height, hash) pair as one number; a bucket's sum of them is compared between the
// table and the index.
uint64_t pair_mix(int64_t h, const uint8_t *p, size_t n) {
    uint64_t acc = idx_mix64((uint64_t)h * 0x9e3779b97f4a7c15ULL + n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t w = 0;
        memcpy(&w, p + i, n - i < 8 ? n - i : 8);
        acc = idx_mix64(acc ^ w);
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

// 1 when the hash index holds (hash, height); `st`, when given, is kept between calls. -2
// (not noted) when a record of the index on the way no longer decodes: the index's damage,
// which a rebuild from the rows mends.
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
    if (is_damage(sqlite3_extended_errcode(db))) return -2;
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
        if (rc != SQLITE_DONE && !is_damage(sqlite3_extended_errcode(db))) return idx_db_failed(db, "blocks");
        // A record of the index that no longer decodes (the rows read whole): index damage.
        if (rc != SQLITE_DONE) {
            s->index_off = s->index_bad = true;
            return 0;
        }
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
            if (k == -2) {
                s->index_off = s->index_bad = true;
                return 0;
            }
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

// Raw blocks above `after`: each is whole (it parses and its transactions hash to its merkle
// root: a block cut short or with a changed byte is not), hashes to the row at its height, and
// names the row below as its parent. 0, or -1 noted.
int scan_raw(sqlite3 *db, int64_t floor, int64_t after, const uint8_t *floor_hash, scan_result *s) {
    idx_stmt st(db,
                "SELECT r.height, r.raw, b.hash, p.hash FROM raw_blocks r LEFT JOIN blocks b ON b.height=r.height "
                "LEFT JOIN blocks p ON p.height=r.height-1 WHERE r.height>? ORDER BY r.height");
    if (!st) return idx_db_failed(db, "raw_blocks");
    st.i64(1, after > floor ? after : floor);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        int64_t h = st.col_i64(0);
        if (h > s->top) {
            s->raw_above = true;
            continue;
        }
        size_t nr = 0, nb = 0, np = 0;
        const uint8_t *raw = st.col_blob(1, &nr);
        const uint8_t *ours = st.col_blob(2, &nb);
        const uint8_t *below = st.col_blob(3, &np);
        parsed_block blk;
        if (!raw || !idx_parse_block(raw, nr, &blk, nullptr, nullptr) || !blk.merkle_ok) {
            s->add(h, BAD_WHOLE);
            continue;
        }
        if (nb == 32 && memcmp(ours, blk.hash, 32) != 0) s->add(h, BAD_RAW);
        // At the floor: the row there when the db holds one (a chain `index` built from its
        // own first block), else the floor's hash.
        if (np == 32 ? memcmp(below, blk.prev_hash, 32) != 0
                     : h - 1 == floor && floor_hash && memcmp(floor_hash, blk.prev_hash, 32) != 0)
            s->add(h, BAD_LINK);
    }
    if (rc != SQLITE_DONE) return idx_db_failed(db, "raw_blocks");
    return 0;
}

// ---- the stored headers ----
// The serve store beside the chain db keeps the header of every block the sync connected:
// what a row's hash, time and bits are computed from. A header counts only when it hashes
// to the hash stored with it. A row that agrees with its header is vouched for by it, and
// that header names the hash of the row below as its parent: a row below that holds another
// hash is the damaged one, and its own header, when it hashes to that parent, gives it
// again. A row that differs from its header with nothing above to vouch for either (the top,
// or a run of such rows up to it) may as well be the header gone stale (the two files share
// no commit, and a crash across a reorganisation leaves the other branch's headers there):
// nothing is written from it; the sync drops the rows for its peer to bring again.

// A row and its stored header at one height.
struct hdr_row {
    int64_t h = -1;
    bool row_ok = false;  // the row's hash is 32 bytes
    uint8_t row[32] = {};
    int64_t time = 0;
    int64_t bits = 0;
    bool has = false;     // a header of 80 bytes or more, with a 32-byte hash stored beside it
    uint8_t hash[32] = {};  // the hash stored with it
    uint8_t hdr[80] = {};
    uint8_t prev[32] = {};
    uint32_t htime = 0;
    uint32_t hbits = 0;
    mutable int counted = 0;  // 1 it hashes to the stored hash, -1 not, 0 not hashed yet
    // A header counts only when it hashes to the hash stored with it; hashed only when a
    // comparison needs it (rows that agree at a glance need none).
    bool hok() const {
        if (!has) return false;
        if (!counted) {
            uint8_t got[32];
            idx_sha256d(hdr, 80, got);
            counted = memcmp(got, hash, 32) ? -1 : 1;
        }
        return counted > 0;
    }
    bool same_row() const { return has && row_ok && !memcmp(row, hash, 32); }
    bool times_differ() const { return time != (int64_t)htime || bits != (int64_t)hbits; }
    bool agree() const { return same_row() && hok(); }
    bool times_off() const { return same_row() && times_differ() && hok(); }
};

// A row its header, or the header above it, disagrees with.
struct hdr_suspect {
    hdr_row at;
    bool below_ok = false;  // the row below (for whether the header forks off our chain there)
    uint8_t below[32] = {};
    bool named_ok = false;  // the parent the header above names
    uint8_t named[32] = {};
    bool above_vouched = false;  // the row above agrees with its header
};

// Suspects kept per scan: a longer run is a stale branch, whose lowest rows decide.
constexpr size_t kSuspectMax = 4096;

struct hdr_walk {
    sqlite3 *db = nullptr;
    idx_stmt rows;
    bool more = false;   // `next` holds a row not yet taken
    hdr_row next;
    bool have_prev = false;
    hdr_row prev;        // the height below the one being taken
    bool below_ok = false;
    uint8_t below[32] = {};
    int64_t judge_from = 0;
    std::vector<hdr_suspect> sus;
    const std::vector<bad_row> *bad = nullptr;  // what the scan found: rows the index disowns
    std::vector<int64_t> vouched;               // of those, the ones their header agrees with
    int err = 0;

    void read_next() {
        int rc = rows.step();
        more = rc == SQLITE_ROW;
        if (!more) {
            if (rc != SQLITE_DONE) err = idx_db_failed(db, "blocks");
            return;
        }
        next = hdr_row{};
        next.h = rows.col_i64(0);
        size_t n = 0;
        const uint8_t *p = rows.col_blob(1, &n);
        next.row_ok = p && n == 32;
        if (next.row_ok) memcpy(next.row, p, 32);
        next.time = rows.col_i64(2);
        next.bits = rows.col_i64(3);
    }
    // The height below `above` (null: nothing above it) judged.
    void judge(const hdr_row *above) {
        const hdr_row &p = prev;
        if (p.h < judge_from) return;
        // At a glance: the row is its header's, with its time and bits, and the header above
        // names it as its parent.
        const bool own_differs = p.has && !p.same_row();
        const bool times = p.same_row() && p.times_differ();
        const bool above_differs = above && above->has && !(p.row_ok && !memcmp(above->prev, p.row, 32));
        if (!own_differs && !times && !above_differs) return;
        hdr_suspect x;
        x.at = p;
        x.below_ok = below_ok;
        memcpy(x.below, below, 32);
        if (above && above->hok()) {
            x.named_ok = true;
            memcpy(x.named, above->prev, 32);
            x.above_vouched = above->agree();
        }
        const bool disowned = x.above_vouched && (!p.row_ok || memcmp(p.row, x.named, 32) != 0);
        if (((own_differs && p.hok()) || disowned || p.times_off()) && sus.size() < kSuspectMax) sus.push_back(x);
    }
    void take(const hdr_row &r) {
        if (bad && r.same_row())
            for (const bad_row &b : *bad)
                if (b.height == r.h && b.kind == BAD_INDEX && r.hok()) vouched.push_back(r.h);
        if (have_prev) {
            const bool adjacent = r.h == prev.h + 1;
            judge(adjacent ? &r : nullptr);
            below_ok = adjacent && prev.row_ok;
            if (below_ok) memcpy(below, prev.row, 32);
        }
        prev = r;
        have_prev = true;
    }
    // A stored header: the rows below it taken first.
    int header(int64_t h, const uint8_t *hash, const uint8_t *hdr, size_t len) {
        while (more && next.h < h && !err) {
            take(next);
            read_next();
        }
        if (err) return 0;
        if (!more || next.h != h) return 1;  // a header with no row
        if (hash && hdr && len >= 80) {
            next.has = true;
            memcpy(next.hash, hash, 32);
            memcpy(next.hdr, hdr, 80);
            memcpy(next.prev, hdr + 4, 32);
            next.htime = le32(hdr + 68);
            next.hbits = le32(hdr + 72);
        }
        take(next);
        read_next();
        return !err;
    }
};

int hdr_walk_cb(void *user, int64_t h, const uint8_t *hash, const uint8_t *hdr, size_t len) {
    return static_cast<hdr_walk *>(user)->header(h, hash, hdr, len);
}

// The suspects judged from the top down (a row mended from its header vouches for the one
// below it in turn): the rows mended from their headers, the rows disowned by the block above
// that no header gives, and (for a run that fetches again) the lowest row whose header forks
// off our chain with nothing above to vouch for either.
void judge_suspects(const std::vector<hdr_suspect> &sus, bool refetch, scan_result *s) {
    std::vector<char> rewritten(sus.size(), 0);
    int64_t stale = -1;
    for (size_t i = sus.size(); i-- > 0;) {
        const hdr_suspect &x = sus[i];
        const hdr_row &a = x.at;
        const bool above_rewritten = i + 1 < sus.size() && sus[i + 1].at.h == a.h + 1 && rewritten[i + 1];
        const bool known = x.named_ok && (x.above_vouched || above_rewritten);
        hdr_fix f{a.h, false, {}, a.htime, a.hbits};
        memcpy(f.to, a.hash, 32);
        if (known && !(a.row_ok && !memcmp(a.row, x.named, 32))) {
            if (a.hok() && !memcmp(a.hash, x.named, 32)) {
                f.hash = true;
                s->fixes.push_back(f);
                rewritten[i] = 1;
            }
            s->add(a.h, BAD_NAMED);
        } else if (a.times_off()) {
            s->fixes.push_back(f);
            s->add(a.h, BAD_TIMES);
        } else if (!known && a.hok() && !a.same_row() && x.below_ok && !memcmp(a.prev, x.below, 32)) {
            stale = a.h;
        }
    }
    if (refetch && stale >= 0) s->add(stale, BAD_HEADER);
}

// The serve stores beside the chain db whose headers are compared with its rows: the run's
// coin's, or (a command that does not know its coin) every coin's that is there. Only what
// the headers prove is taken from a store of another coin: its headers never hash to our
// rows.
struct hdr_stores {
    std::vector<serve_store *> open;
    hdr_stores(sqlite3 *db, const char *coin) {
        const char *path = sqlite3_db_filename(db, "main");
        if (!path || !*path) return;
        if (coin) {
            add(path, coin);
            return;
        }
        for (const idx_coin &c : COINS) add(path, c.code);
    }
    void add(const char *db_path, const char *code) {
        char ss[4096];
        struct stat st;
        if (!serve_store_path(db_path, code, ss, sizeof ss) || lstat(ss, &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (serve_store *s = serve_store_open_existing(ss)) open.push_back(s);
    }
    ~hdr_stores() {
        for (serve_store *s : open) serve_store_close(s);
    }
    hdr_stores(const hdr_stores &) = delete;
    hdr_stores &operator=(const hdr_stores &) = delete;
};

// The rows from `from` up against the stored headers (the row below `from` read for the link,
// else the floor's hash). 0, or -1 noted. A store that cannot be read counts as none.
int scan_headers(sqlite3 *db, const idx_verify_opts *o, int64_t from, const uint8_t *floor_hash, scan_result *s) {
    hdr_stores stores(db, o->coin);
    for (serve_store *ss : stores.open) {
        hdr_walk w;
        w.db = db;
        w.judge_from = from;
        w.bad = &s->bad;
        if (from - 1 == s->floor && floor_hash) {
            w.below_ok = true;
            memcpy(w.below, floor_hash, 32);
        }
        if (!w.rows.prepare(db, "SELECT height, hash, time, bits FROM blocks WHERE height>=? ORDER BY height"))
            return idx_db_failed(db, "blocks");
        w.rows.i64(1, from - 1);
        w.read_next();
        if (w.err) return -1;
        const int n = serve_store_headers_walk(ss, from - 1, INT64_MAX, hdr_walk_cb, &w);
        if (w.err) return -1;
        if (n <= 0) continue;  // no header, or a store that cannot be read: nothing to compare
        while (w.more && !w.err) {
            w.take(w.next);
            w.read_next();
        }
        if (w.err) return -1;
        if (w.have_prev) w.judge(nullptr);
        judge_suspects(w.sus, o->refetch != 0, s);
        s->vouched.insert(s->vouched.end(), w.vouched.begin(), w.vouched.end());
    }
    return 0;
}

// The table a bad row's line names: a raw block that is not whole is the raw blocks' damage.
const char *table_of(const bad_row &b) { return b.kind == BAD_WHOLE ? "raw_blocks" : "blocks"; }

void describe(const bad_row &b, char *out, size_t cap) {
    const long long h = (long long)b.height;
    switch (b.kind) {
        case BAD_HOLE: snprintf(out, cap, "no row at height %lld", h); break;
        case BAD_HASH: snprintf(out, cap, "the hash stored at height %lld is not 32 bytes", h); break;
        case BAD_INDEX: snprintf(out, cap, "the hash stored at height %lld is not the one its index holds", h); break;
        case BAD_RAW: snprintf(out, cap, "the raw block at height %lld is not the block stored there", h); break;
        case BAD_WHOLE: snprintf(out, cap, "the block at height %lld is not whole", h); break;
        case BAD_NAMED:
            snprintf(out, cap, "the hash stored at height %lld is not the one the block above it names", h);
            break;
        case BAD_TIMES: snprintf(out, cap, "the time or bits stored at height %lld are not its header's", h); break;
        case BAD_HEADER:
            snprintf(out, cap, "the hash stored at height %lld differs from its stored header", h);
            break;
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
    if (k == -1) return -1;
    if (k == 1) return 1;
    return g == 0 ? 1 : 0;
}

// Rebuilds the name state at `target` (its hash `hash`) from the raw blocks through the one
// repair path, everything above it gone: inside the caller's transaction for a rollback of
// the chain (`in_tx`), else in transactions of the rebuild's own. `say`, when given, is said
// once the raw blocks are found whole, as the rebuild begins. 1, or 0 (noted); *gone gets
// the lowest kept raw block found missing (-1 none).
int roll_back(sqlite3 *db, const idx_verify_opts *o, int64_t target, const uint8_t hash[32], bool in_tx = true,
              const char *say = nullptr, int64_t *gone = nullptr) {
    const int64_t act = idx_db_get_activation(db, o->activation);
    const int64_t subsidy = idx_db_get_subsidy(db, o->subsidy);
    if (idx_db_fault(nullptr, 0)) return 0;
    sm_state *st = sm_new(act);
    oracle_ring *ring = oracle_new();
    int ok = st && ring;
    if (ok) {
        oracle_set_subsidy(ring, subsidy);
        ok = idx_db_oracle_warm(db, ring) >= 0 &&
             idx_proj_rebuild(&st, db, ring, act, target, hash, gone, in_tx ? IDX_REBUILD_IN_TX : 0, say);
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

// Whether the sync position names the top row's height with a well-formed hash that is not the
// row's: the row keeps nothing its hash is computed from, so either copy may be the changed
// one. 1 it does, 0 not, -1 noted.
int tip_names_other(sqlite3 *db, int64_t top, const uint8_t top_hash[32]) {
    char hb[32], tb[80];
    int r = meta_get(db, "height", hb, sizeof hb);
    int t = r > 0 ? meta_get(db, "tip", tb, sizeof tb) : r;
    if (r < 0 || t < 0) return -1;
    if (r == 0 || t == 0 || strlen(tb) != 64) return 0;
    char *end = nullptr;
    errno = 0;
    const long long h = strtoll(hb, &end, 10);
    uint8_t tip[32];
    size_t n = 0;
    if (!hb[0] || *end || errno || h != top || !idx_hex_to_bytes(tb, tip, sizeof tip, &n) || n != 32) return 0;
    return memcmp(tip, top_hash, 32) != 0 ? 1 : 0;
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
int recheck(sqlite3 *db, const idx_verify_opts *o, int64_t floor, const uint8_t *floor_hash, const memo_rec &m,
            int64_t *top_out, uint8_t top_hash[32]) {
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
            if (k == -1) return -1;
            if (k != 1) return 0;
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "blocks");
    }
    scan_result s;
    s.floor = floor;
    s.top = top;
    if (scan_raw(db, floor, m.top, floor_hash, &s) < 0) return -1;
    if (!s.bad.empty() || s.raw_above) return 0;
    // The rows added since and the top against their stored headers, the top found whole
    // before among them (the block above it names it).
    if (scan_headers(db, o, m.top > floor ? m.top : floor + 1, floor_hash, &s) < 0) return -1;
    if (!s.bad.empty()) return 0;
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

// ---- the answers ----

// A row written again from its raw block.
struct mend_row {
    int64_t height;
    parsed_block blk;     // from a header: its hash, time and bits only
    bool header = false;  // written again from the stored header (the row's sums kept)
};

// The keyed tables whose indexes the file check compares with their rows, and their keys:
// rows stored twice under one key (written through an index that did not hold the first)
// keep the newest.
const char *key_of(const char *t) {
    static const struct {
        const char *table, *key;
    } KEYS[] = {{"meta", "k"}, {"peers", "addr"}, {"watch", "h160"}, {"epochs", "name, start_height"},
                {"utxos", "txid, vout"}};
    for (const auto &k : KEYS)
        if (!strcmp(k.table, t)) return k.key;
    return nullptr;
}

// Tables with an index of their own that can be built again from their rows.
bool has_index(const char *t) { return key_of(t) || !strcmp(t, "blocks"); }

// The mend's own writes pass the damage guard while it carries its answers out.
struct mending {
    explicit mending(sqlite3 *db) { idx_db_mending(db); }
    ~mending() { idx_db_mending(nullptr); }
    mending(const mending &) = delete;
    mending &operator=(const mending &) = delete;
};

// What carrying the answers out needs besides them.
struct apply_ctx {
    sqlite3 *db = nullptr;
    const idx_verify_opts *o = nullptr;
    const std::vector<mend_row> *rows = nullptr;  // FROM_RAW
    uint8_t hash[32] = {};                         // the hash at the POSITION or ROLL_BACK height
    int64_t top = -1;                              // the top stored row before the answers
    int64_t floor = -1;                            // the chain checked lies above it
    const uint8_t *floor_hash = nullptr;           // its hash, when known
    // What is cleared or built again cannot even be walked: it is replaced. A write that met
    // such pages leaves its transaction unable to write on, so the answer asks for it
    // (`unwalkable`) and is carried out again in a transaction of its own.
    bool replace = false;
    bool unwalkable = false;
    bool reclaim = false;                          // pages were left on no table
};

// A keyed table whose key index cannot even be cleared (its page header destroyed: REINDEX
// fails there, while the rows read from the table's own pages), replaced inside the caller's
// transaction: its rows as they read without the index (the newest of a key stored twice),
// the table made anew under its own schema with its indexes, the rows put back. The old
// pages are left on no table. 1, or 0 noted.
int replace_table(sqlite3 *db, const char *table) {
    const char *key = key_of(table);
    if (!key) return idx_db_failed_text(table, "the rows cannot be read whole") + 1;
    std::vector<std::string> create;
    {
        idx_stmt st(db, "SELECT sql FROM sqlite_schema WHERE tbl_name=? AND sql IS NOT NULL "
                        "ORDER BY type='index'");
        if (!st) return idx_db_failed(db, table) + 1;
        st.text(1, table);
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) create.emplace_back(st.col_text(0));
        if (rc != SQLITE_DONE || create.empty()) return idx_db_failed(db, table) + 1;
    }
    char sql[320];
    snprintf(sql, sizeof sql,
             "CREATE TEMP TABLE mend_rows AS SELECT * FROM %s NOT INDEXED WHERE rowid IN "
             "(SELECT MAX(rowid) FROM %s NOT INDEXED GROUP BY %s)",
             table, table, key);
    int rc = idx_db_exec1(db, sql);
    if (rc != SQLITE_DONE) {
        // The table's own pages do not read: that is not the index's damage.
        if (is_damage(sqlite3_extended_errcode(db)))
            idx_db_failed_text(table, "the rows cannot be read whole");
        else
            idx_db_write_failed(db, table);
        sqlite3_exec(db, "DROP TABLE IF EXISTS temp.mend_rows", nullptr, nullptr, nullptr);
        return 0;
    }
    bool ok = idx_db_schema_replace(db, table, nullptr, create[0].c_str()) == 1;
    for (size_t i = 1; ok && i < create.size(); i++)
        if (idx_db_exec1(db, create[i].c_str()) != SQLITE_DONE) ok = idx_db_write_failed(db, table) + 1;
    snprintf(sql, sizeof sql, "INSERT INTO %s SELECT * FROM temp.mend_rows", table);
    if (ok && idx_db_exec1(db, sql) != SQLITE_DONE) ok = idx_db_write_failed(db, table) + 1;
    sqlite3_exec(db, "DROP TABLE IF EXISTS temp.mend_rows", nullptr, nullptr, nullptr);
    return ok ? 1 : 0;
}

// An index built again from the rows. A unique index that cannot be, because rows were
// written twice under one key through it, keeps the newest row of each key; the hash index
// of `blocks`, when its pages cannot even be cleared, is replaced without reading them.
int reindex(apply_ctx &c, const char *table) {
    sqlite3 *db = c.db;
    const bool blocks = !strcmp(table, "blocks");
    if (blocks && c.replace) {
        if (!idx_db_schema_replace(db, "blocks", "blocks_hash", "CREATE INDEX blocks_hash ON blocks(hash)")) return 0;
        c.reclaim = true;
        return 1;
    }
    if (c.replace) {
        if (!replace_table(db, table)) return 0;
        c.reclaim = true;
        return 1;
    }
    char sql[256];
    snprintf(sql, sizeof sql, "REINDEX %s", blocks ? "blocks_hash" : table);
    if (idx_db_exec1(db, "SAVEPOINT reindex") != SQLITE_DONE) return idx_db_write_failed(db, table) + 1;
    int rc = idx_db_exec1(db, sql);
    const int why = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db);
    if (rc != SQLITE_DONE && is_damage(why)) {
        // Not even its pages can be cleared: the next attempt replaces it.
        c.unwalkable = true;
    } else if (rc != SQLITE_DONE && (why & 0xFF) == SQLITE_CONSTRAINT && key_of(table)) {
        // Rows stored twice under one key: the newest of each is kept.
        idx_db_exec1(db, "ROLLBACK TO reindex");
        snprintf(sql, sizeof sql,
                 "CREATE TEMP TABLE mend_rows AS SELECT * FROM %s NOT INDEXED WHERE rowid IN "
                 "(SELECT MAX(rowid) FROM %s NOT INDEXED GROUP BY %s)",
                 table, table, key_of(table));
        rc = idx_db_exec1(db, sql);
        snprintf(sql, sizeof sql, "DELETE FROM %s", table);
        if (rc == SQLITE_DONE) rc = idx_db_exec1(db, sql);
        snprintf(sql, sizeof sql, "INSERT INTO %s SELECT * FROM temp.mend_rows", table);
        if (rc == SQLITE_DONE) rc = idx_db_exec1(db, sql);
        if (rc != SQLITE_DONE) idx_db_write_failed(db, table);
        sqlite3_exec(db, "DROP TABLE IF EXISTS temp.mend_rows", nullptr, nullptr, nullptr);
    } else if (rc != SQLITE_DONE) {
        idx_db_write_failed(db, table);  // a full disk, a busy file: said as what it is
    }
    if (rc == SQLITE_DONE)
        return idx_db_exec1(db, "RELEASE reindex") == SQLITE_DONE ? 1 : idx_db_write_failed(db, table) + 1;
    idx_db_exec1(db, "ROLLBACK TO reindex");
    idx_db_exec1(db, "RELEASE reindex");
    return 0;
}

// State snapshots only shorten rollbacks: damaged, they go (the table replaced when its pages
// cannot even be cleared).
int drop_snapshots(apply_ctx &c) {
    if (c.replace) {
        if (!idx_db_schema_replace(c.db, "state_snap", nullptr,
                                   "CREATE TABLE state_snap(height INTEGER PRIMARY KEY, hash BLOB, state BLOB)"))
            return 0;
        c.reclaim = true;
        return 1;
    }
    int rc = idx_db_exec1(c.db, "DELETE FROM state_snap");
    if (rc == SQLITE_DONE) return 1;
    if (is_damage(sqlite3_extended_errcode(c.db)))
        c.unwalkable = true;
    else
        idx_db_write_failed(c.db, "state_snap");
    return 0;
}

// The name projection rebuilt from the raw blocks at the sync position (m.height, its hash
// in c.hash), in transactions of the rebuild's own. A kept raw block that is gone: with a
// peer to fetch from, the state is rebuilt below it and the blocks from there are fetched
// again; without, the command stops with the block's line. 1, or 0 noted.
int rebuild_projection(apply_ctx &c, const idx_mend &m) {
    char line[300];
    snprintf(line, sizeof line, "chain db damaged: %s: %s \xE2\x80\x94 rebuilding the name state from the raw blocks",
             m.table, m.what);
    int64_t gone = -1;
    if (roll_back(c.db, c.o, m.height, c.hash, false, line, &gone)) return 1;
    if (!c.o->refetch || gone <= c.floor || !idx_db_fault_damaged()) return 0;
    uint8_t below[32];
    if (gone - 1 == c.floor && c.floor_hash)
        memcpy(below, c.floor_hash, 32);
    else if (idx_db_block_get(c.db, gone - 1, below) != 1)
        return 0;
    fprintf(stderr,
            "raw block %lld is missing \xE2\x80\x94 rebuilding to %lld and fetching the blocks above it again\n",
            (long long)gone, (long long)gone - 1);
    idx_db_fault_clear();
    return roll_back(c.db, c.o, gone - 1, below, false);
}

// The one place where each kind of damage gets its answer. 1 done; 0 not (noted).
int carry_out(apply_ctx &c, const idx_mend &m) {
    sqlite3 *db = c.db;
    const uint64_t faults = idx_db_fault_count();
    switch (m.kind) {
        case IDX_MEND_REINDEX: return reindex(c, m.table);
        case IDX_MEND_DROP: return drop_snapshots(c);
        case IDX_MEND_KEPT_LIST: {
            int r = idx_db_kept_remake(db, c.replace);
            if (r == 2) c.reclaim = true;
            return r != 0;
        }
        case IDX_MEND_FROM_RAW:
            for (const mend_row &r : *c.rows)
                if (!r.header)
                    idx_db_block_put(db, r.height, r.blk.hash, r.blk.time, r.blk.coinbase_value, r.blk.total_bytes,
                                     r.blk.bits);
            return idx_db_fault_count() == faults;
        case IDX_MEND_FROM_HEADER:
            for (const mend_row &r : *c.rows)
                if (r.header) idx_db_block_reheader(db, r.height, r.blk.hash, r.blk.time, r.blk.bits);
            return idx_db_fault_count() == faults;
        case IDX_MEND_POSITION:
            // Rows of blocks gone from above it (raw blocks, epochs, wallet outputs) go too.
            idx_db_save_sync(db, m.height, c.hash);
            idx_db_block_prune_above(db, m.height);
            return idx_db_fault_count() == faults && !idx_db_fault(nullptr, 0);
        case IDX_MEND_ROLL_BACK:
            // A list of kept raw blocks that nothing vouches for is made again from what is
            // left below the height, where nothing was folded.
            if (!strcmp(m.table, "raw_kept")) {
                int r = idx_db_kept_remake(db, c.replace);
                if (r == 0) return 0;
                if (r == 2) c.reclaim = true;
            }
            if (roll_back(db, c.o, m.height, c.hash)) return 1;
            if (!idx_db_fault(nullptr, 0)) {
                char line[260];
                snprintf(line, sizeof line, "%s, and the rollback to height %lld failed", m.what, (long long)m.height);
                idx_db_failed_text(m.table, line);
            }
            return 0;
        case IDX_MEND_PROJECTION: return rebuild_projection(c, m);
        case IDX_MEND_REFUSE:
            // Damaged pages keep every writer of this process off the file; damage in the
            // chain's rows is the command's line alone (a run with a peer may mend it).
            if (m.keep_out)
                idx_db_mark_damaged(db, m.table, m.what);
            else
                idx_db_failed_text(m.table, m.what);
            return 0;
    }
    return 0;
}

// The line of an answer carried out.
void say(const apply_ctx &c, const idx_mend &m) {
    const char *dash = " \xE2\x80\x94 ";
    switch (m.kind) {
        case IDX_MEND_REINDEX:
            fprintf(stderr, "chain db damaged: %s: %s%s%sindex rebuilt from the rows\n", m.table, m.what, dash,
                    !strcmp(m.table, "blocks") ? "hash " : "");
            break;
        case IDX_MEND_DROP:
            fprintf(stderr, "chain db damaged: %s: %s%sthe state snapshots dropped\n", m.table, m.what, dash);
            break;
        case IDX_MEND_KEPT_LIST:
            if (!m.what[0]) break;
            fprintf(stderr, "chain db damaged: %s: %s%sthe list made again from the raw blocks\n", m.table, m.what,
                    dash);
            break;
        case IDX_MEND_FROM_RAW:
            fprintf(stderr, "chain db damaged: %s: %s%smended from the raw blocks\n", m.table, m.what, dash);
            break;
        case IDX_MEND_FROM_HEADER:
            fprintf(stderr, "chain db damaged: %s: %s%smended from the stored headers\n", m.table, m.what, dash);
            break;
        case IDX_MEND_POSITION:
            fprintf(stderr, "chain db damaged: %s: %s%ssync position set to %" PRId64 "\n", m.table, m.what, dash,
                    m.height);
            break;
        case IDX_MEND_ROLL_BACK:
            if (m.height < c.top)
                fprintf(stderr,
                        "chain db damaged: %s: %s%srolling back to height %" PRId64
                        " to fetch the blocks above it again from a peer\n",
                        m.table, m.what, dash, m.height);
            else
                fprintf(stderr,
                        "chain db damaged: %s: %s%ssync position set to %" PRId64
                        " and the name state rebuilt from the raw blocks\n",
                        m.table, m.what, dash, m.height);
            break;
        case IDX_MEND_PROJECTION: case IDX_MEND_REFUSE: break;
    }
}

// The answers from `from` to `to` put in the order they are carried out.
void in_order(idx_mend *from, idx_mend *to) {
    std::stable_sort(from, to, [](const idx_mend &a, const idx_mend &b) { return idx_mend_rank(a.kind) < idx_mend_rank(b.kind); });
}

// ---- the file ----

// What the file check leaves to the checks of the chain and of the name state.
struct file_left {
    bool kept = false;        // the list of kept raw blocks: its own plan answers for it
    char proj_table[24] = ""; // the name projection's pages: rebuilt once the chain is whole
    char proj_what[200] = "";
};

// The answer to each thing the file check found. One that cannot be mended is the whole
// plan: nothing is mended next to damage that stays.
void plan_file(sqlite3 *db, const idx_file_findings &f, idx_mends *m, file_left *left) {
    const bool ro = idx_db_readonly(db);
    auto mendable = [&](const char *t) {
        return idx_db_proj_table(t) || !strcmp(t, "raw_kept") || (!ro && (!strcmp(t, "state_snap") || has_index(t)));
    };
    for (int i = 0; i < f.n; i++)
        if (!mendable(f.item[i].table)) {
            m->add(IDX_MEND_REFUSE, f.item[i].table, -1, f.item[i].msg, true);
            return;
        }
    const int first = m->n;
    for (int i = 0; i < f.n; i++) {
        const idx_file_finding &x = f.item[i];
        if (idx_db_proj_table(x.table)) {
            if (!left->proj_table[0]) {
                snprintf(left->proj_table, sizeof left->proj_table, "%s", x.table);
                snprintf(left->proj_what, sizeof left->proj_what, "%s", x.msg);
            }
        } else if (!strcmp(x.table, "raw_kept")) {
            left->kept = true;
        } else {
            m->add(!strcmp(x.table, "state_snap") ? IDX_MEND_DROP : IDX_MEND_REINDEX, x.table, -1, x.msg);
        }
    }
    in_order(m->item + first, m->item + m->n);
}

// Carries out the file's answers from `first` on, each in a transaction of its own that
// commits only when the file then reads whole but for the tables whose answers are still to
// come (the later ones here, and what the file check leaves to the others); one that cannot
// be carried out on damage keeps the file from every writer (a refusal added to the plan).
idx_verdict apply_file(sqlite3 *db, idx_mends *m, int first, const file_left &left) {
    mending scope(db);
    apply_ctx c;
    c.db = db;
    idx_verdict out = IDX_VERDICT_WHOLE;
    for (int i = first; i < m->n; i++) {
        const idx_mend x = m->item[i];
        if (x.kind == IDX_MEND_REFUSE) {
            carry_out(c, x);
            return IDX_VERDICT_REFUSED;
        }
        std::array<const char *, idx_mends::MAX + 5> waiting;
        int n_waiting = 0;
        for (int j = i + 1; j < m->n; j++) waiting[(size_t)n_waiting++] = m->item[j].table;
        if (left.proj_table[0])
            for (const char *t : IDX_PROJ_TABLES) waiting[(size_t)n_waiting++] = t;
        if (left.kept) waiting[(size_t)n_waiting++] = "raw_kept";
        bool ok = false;
        c.replace = c.unwalkable = false;
        for (int attempt = 0; attempt < 2; attempt++) {
            ok = idx_db_begin_mend(db, x.table);
            if (!ok) break;
            const uint64_t faults = idx_db_fault_count();
            ok = carry_out(c, x) && idx_db_fault_count() == faults;
            // Kept only when it leaves the file whole but for what waits: a table whose own
            // pages are damaged fails here and the mend is undone.
            ok = ok && idx_db_reads_whole(db, key_of(x.table) ? x.table : nullptr, waiting.data(), n_waiting) == 1;
            if (ok && idx_db_exec1(db, "COMMIT") != SQLITE_DONE) ok = idx_db_write_failed(db, x.table) + 1;
            if (!ok && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            if (ok || !c.unwalkable) break;
            c.replace = true;  // once more, replacing what could not be cleared
            c.unwalkable = false;
        }
        if (ok) {
            say(c, x);
            out = IDX_VERDICT_MENDED;
            continue;
        }
        // A full disk or a busy file is said as what it is; anything else is the damage,
        // which then stays.
        if (idx_db_fault(nullptr, 0) && !idx_db_fault_damaged()) return IDX_VERDICT_FAILED;
        idx_db_fault_clear();
        m->add(IDX_MEND_REFUSE, x.table, -1, x.what, true);
        carry_out(c, m->item[m->n - 1]);
        return IDX_VERDICT_REFUSED;
    }
    if (c.reclaim) idx_db_reclaim_unused(db);
    return out;
}

idx_verdict check_file(sqlite3 *db, int again, idx_mends *m, file_left *left) {
    idx_file_findings f;
    int r = idx_db_check(db, again, &f);
    // What is found is mended by one writer at a time: another that found it too waits, then
    // looks again and finds it mended.
    idx_db_writer writer;
    if (r == 0 && !idx_db_writer_held(db) && !idx_db_readonly(db)) {
        if (!writer.take(db)) return IDX_VERDICT_FAILED;
        r = idx_db_check(db, 1, &f);
    }
    if (r == 1) return IDX_VERDICT_WHOLE;
    if (r < 0) return IDX_VERDICT_FAILED;
    const int first = m->n;
    plan_file(db, f, m, left);
    const idx_verdict v = apply_file(db, m, first, *left);
    // Whole now, but for what the other checks answer for.
    if (idx_verdict_ok(v) && !left->kept && !left->proj_table[0]) idx_db_mark_whole(db, f.larger);
    return v;
}

// ---- the list of kept raw blocks ----

// The list must be one a rebuild can rely on: matching its check. One that does not (or has
// none, or cannot be read) is made again from the raw blocks when they fold to the state the
// projection stands for, or when nothing was folded yet; otherwise the sync rolls back to
// below the first folded height and fetches every block from there again, and the offline
// commands refuse. 0, or -1 noted.
// Why a list that did not verify (`k`, idx_db_kept_verify's answer) cannot be relied on, as
// the line says it. 0, or -1 noted (a failure other than the list's own damage).
int kept_why(sqlite3 *db, int k, char *why, size_t cap) {
    if (k < 0) {
        char line[300];
        if (!idx_db_fault_damaged() || strcmp(idx_db_fault_table(), "raw_kept") != 0) return -1;
        idx_db_fault(line, sizeof line);
        snprintf(why, cap, "%.199s", line + strlen("chain db damaged: raw_kept: "));
        idx_db_fault_clear();
        return 0;
    }
    idx_stmt st(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='raw_kept'");
    int rc = st ? st.step() : SQLITE_ERROR;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return idx_db_failed(db, "raw_kept");
    snprintf(why, cap, "%s", rc == SQLITE_ROW ? "the rows have no stored check" : "the file keeps no list of its raw blocks");
    return 0;
}

// Whether any block at or above the activation was folded: 1, 0, or -1 noted.
int folded_any(sqlite3 *db, int64_t act) {
    idx_stmt st(db, "SELECT EXISTS(SELECT 1 FROM blocks WHERE height>=?)");
    if (!st) return idx_db_failed(db, "blocks");
    st.i64(1, act);
    if (st.step() != SQLITE_ROW) return idx_db_failed(db, "blocks");
    return st.col_i64(0) != 0 ? 1 : 0;
}

int plan_kept(sqlite3 *db, const idx_verify_opts *o, int64_t floor, idx_mends *m) {
    int k = idx_db_kept_verify(db);
    if (k == 1) return 0;
    char why[200];
    if (kept_why(db, k, why, sizeof why) < 0) return -1;
    const int64_t act = idx_db_get_activation(db, o->activation);
    const int64_t subsidy = idx_db_get_subsidy(db, o->subsidy);
    if (idx_db_fault(nullptr, 0)) return -1;
    const int f = folded_any(db, act);
    if (f < 0) return -1;
    const bool folded = f == 1;
    int w = folded ? idx_raw_fold_matches(db, act, subsidy) : 1;
    if (w < 0) return -1;
    if (w == 1) {
        // Nothing folded, or no raw block ever kept, where no list was: nothing to say.
        bool raw = false;
        {
            idx_stmt st(db, "SELECT EXISTS(SELECT 1 FROM raw_blocks)");
            if (!st || st.step() != SQLITE_ROW) return idx_db_failed(db, "raw_blocks");
            raw = st.col_i64(0) != 0;
        }
        m->add(IDX_MEND_KEPT_LIST, "raw_kept", -1, k < 0 || (folded && raw) ? why : "");
        return 0;
    }
    if (o->refetch) {
        const int64_t below = act - 1 > floor ? act - 1 : floor;
        m->add(IDX_MEND_ROLL_BACK, "raw_kept", below, why);
    } else {
        m->add(IDX_MEND_REFUSE, "raw_kept", -1, why);
    }
    return 0;
}

// The chain's and the list's answers, settled into the plan carried out: a refusal alone;
// else one rollback at the lowest height asked and no position of its own beside it (a
// list of kept raw blocks that asked for a higher rollback is still made again, before the
// lower one rebuilds from it); the rest in the written order.
void settle(idx_mends &cand, idx_mends *out) {
    in_order(cand.item, cand.item + cand.n);
    const int first = out->n;
    if (cand.n && cand.item[0].kind == IDX_MEND_REFUSE) {
        const idx_mend &x = cand.item[0];
        out->add(x.kind, x.table, x.height, x.what, x.keep_out);
        return;
    }
    int low = -1;
    for (int i = 0; i < cand.n; i++)
        if (cand.item[i].kind == IDX_MEND_ROLL_BACK && (low < 0 || cand.item[i].height < cand.item[low].height)) low = i;
    for (int i = 0; i < cand.n; i++) {
        const idx_mend &x = cand.item[i];
        if (x.kind == IDX_MEND_ROLL_BACK && i != low) {
            if (!strcmp(x.table, "raw_kept")) out->add(IDX_MEND_KEPT_LIST, x.table, -1, x.what);
            continue;
        }
        if (x.kind == IDX_MEND_POSITION && low >= 0) continue;
        out->add(x.kind, x.table, x.height, x.what, x.keep_out);
    }
    // The list made again ranks before the rollback it was turned from.
    in_order(out->item + first, out->item + out->n);
}

// ---- the chain ----

// The chain's answers decided from a scan. 0, or -1 noted.
int plan_chain(sqlite3 *db, const idx_verify_opts *o, const scan_result &s, const uint8_t *floor_hash,
               std::vector<mend_row> *rows, idx_mends *m) {
    const int64_t floor = s.floor;
    std::vector<bad_row> bad = s.bad;
    std::stable_sort(bad.begin(), bad.end(), [](const bad_row &a, const bad_row &b) { return a.height < b.height; });
    const bad_row *stuck = nullptr;
    bad_row named{-1, BAD_NAMED};
    bool index_rebuild = s.index_off;
    char what_raw[160] = "", what_hdr[160] = "";
    // A raw block that is the block stored at its height yet names another parent than the
    // row below: the row has no header of its own to be checked by, and its hash changed
    // (with its index entry, or nothing would differ) is the one the block above disowns.
    auto raw_is_row = [&](int64_t h) {
        for (const bad_row &x : bad)
            if (x.height == h && (x.kind == BAD_RAW || x.kind == BAD_WHOLE)) return false;
        return true;
    };
    // The hash a height has once the rows below the first stuck one are mended.
    auto hash_at = [&](int64_t h, uint8_t out[32]) -> int {
        for (const mend_row &r : *rows)
            if (r.height == h) {
                memcpy(out, r.blk.hash, 32);
                return 1;
            }
        if (h == floor) {
            if (!floor_hash) return 0;
            memcpy(out, floor_hash, 32);
            return 1;
        }
        for (const bad_row &b : bad)
            if (b.height == h) return 0;
        return idx_db_block_get(db, h, out);
    };
    for (const bad_row &b : bad) {
        if (b.kind == BAD_INDEX) index_rebuild = true;
        if (!rows->empty() && rows->back().height == b.height) continue;
        uint8_t below[32];
        int hb = b.height - 1 == floor ? idx_db_block_get(db, floor, below) : hash_at(b.height - 1, below);
        if (hb == 0 && b.height - 1 == floor) hb = floor_hash ? (memcpy(below, floor_hash, 32), 1) : 2;
        if (hb < 0) return -1;
        parsed_block blk;
        int k = hb == 2 || b.kind == BAD_WHOLE ? 0 : raw_mend_of(db, b.height, hb == 1 ? below : nullptr, &blk);
        if (k < 0) return -1;
        // A row its header agrees with is the block's: the index rebuilt from the rows mends it.
        if (k == 0 && b.kind == BAD_INDEX && std::find(s.vouched.begin(), s.vouched.end(), b.height) != s.vouched.end())
            continue;
        const hdr_fix *below_fix = s.fix_at(b.height - 1);
        // The row below given again by its header is the parent this raw block names.
        if (b.kind == BAD_LINK && below_fix && below_fix->hash && raw_is_row(b.height)) continue;
        if (k == 1 && b.kind == BAD_HEADER) {
            // A raw block that is the row's block vouches for it: the header is the stale one.
            uint8_t row[32];
            int g = idx_db_block_get(db, b.height, row);
            if (g < 0) return -1;
            if (g == 1 && !memcmp(row, blk.hash, 32)) continue;
        }
        const hdr_fix *fix = s.fix_at(b.height);
        if (k == 0 && fix && b.kind != BAD_HOLE && b.kind != BAD_WHOLE) {
            mend_row r{b.height, {}, true};
            memcpy(r.blk.hash, fix->to, 32);
            r.blk.time = fix->time;
            r.blk.bits = fix->bits;
            rows->push_back(r);
            if (!what_hdr[0]) describe(b, what_hdr, sizeof what_hdr);
            continue;
        }
        if (k == 0 && b.kind == BAD_LINK && hb == 1 && b.height - 1 > floor && raw_is_row(b.height)) {
            named.height = b.height - 1;
            stuck = &named;
            break;
        }
        if (k == 0) {
            stuck = &b;
            break;
        }
        rows->push_back({b.height, blk});
        if (!what_raw[0]) describe(b, what_raw, sizeof what_raw);
    }
    char what[160] = "";
    if (!bad.empty()) describe(bad.front(), what, sizeof what);
    if (index_rebuild)
        m->add(IDX_MEND_REINDEX, "blocks", -1,
               what[0] && !stuck ? what
               : s.index_bad   ? "a record of the hash index does not decode"
                               : "the hash index holds entries no row has");
    // Each kind of row mend, from its lowest row, said as the first damage it mends.
    for (const bool header : {false, true}) {
        for (const mend_row &r : *rows)
            if (r.header == header) {
                m->add(header ? IDX_MEND_FROM_HEADER : IDX_MEND_FROM_RAW, "blocks", r.height,
                       header ? what_hdr : (what_raw[0] && rows->front().header ? what_raw : what));
                break;
            }
    }
    if (stuck && !o->refetch) {
        char line[160];
        describe(*stuck, line, sizeof line);
        m->add(IDX_MEND_REFUSE, table_of(*stuck), -1, line);
        return 0;
    }
    const int64_t target = stuck ? stuck->height - 1 : s.top;
    uint8_t target_hash[32] = {};
    int have_hash = target == floor && !floor_hash ? 0 : hash_at(target, target_hash);
    if (have_hash < 0) return -1;
    int present = 0;
    char pos[128] = "";
    int agrees = 1;
    // A chain with no row yet (a fresh db, or one made by `index` before its first block)
    // has no position to compare.
    if (have_hash) {
        agrees = position_agrees(db, target, target_hash, &present, pos, sizeof pos);
        if (agrees < 0) return -1;
        if (!s.rows && !present) agrees = 1;  // a fresh db at its floor
    }
    const int64_t proj = idx_db_projected_height(db);
    if (proj == -2) return -1;
    // The rows above the first that cannot be mended go, and the sync position follows the
    // whole rows. A projection at another height than the new top (it folded blocks that are
    // gone, or not those that are there) is rebuilt from the raw blocks up to it.
    const bool moved = !agrees || s.raw_above;
    const char *table = agrees ? "raw_blocks" : "meta";
    const char *said = agrees ? "raw blocks are stored above the top stored block" : pos;
    int other = 0;
    if ((stuck || moved) && !have_hash) {
        // Nowhere to set the position or roll back to.
        m->add(IDX_MEND_REFUSE, stuck ? table_of(*stuck) : table, -1,
               what[0] ? what : "no hash at the top of the stored chain");
    } else if (stuck) {
        char line[160];
        describe(*stuck, line, sizeof line);
        m->add(IDX_MEND_ROLL_BACK, table_of(*stuck), target, line);
    } else if (moved && proj != target) {
        m->add(IDX_MEND_ROLL_BACK, table, target, said);
    } else if (moved && o->refetch && target - 1 > floor &&
               (other = tip_names_other(db, target, target_hash)) == 1) {
        // Which copy of the top block's hash changed, the row's or the position's, only its
        // block can tell: it goes, and the peer brings it again.
        m->add(IDX_MEND_ROLL_BACK, "blocks", target - 1, said);
    } else if (other < 0) {
        return -1;
    } else if (moved) {
        m->add(IDX_MEND_POSITION, table, target, said);
    }
    return 0;
}

// Carries out the chain's answers from `first` on in one transaction: all land, or none.
// The hash index is rebuilt from the rows as they are, damaged ones included, so that
// rewriting a row (or dropping it in a rollback) finds the entry it replaces: committed
// before the rollback, a kill between the two would leave an index that agrees with a
// damaged row, and the damage unseen. 1, or 0 noted.
int apply_chain(apply_ctx &c, idx_mends *m, int first) {
    sqlite3 *db = c.db;
    mending scope(db);
    // A list of kept raw blocks made again is replaced when it cannot even be cleared (found
    // before the transaction, which a write that met damage could not carry on).
    for (int i = first; i < m->n; i++)
        if (!strcmp(m->item[i].table, "raw_kept") &&
            (m->item[i].kind == IDX_MEND_KEPT_LIST || m->item[i].kind == IDX_MEND_ROLL_BACK)) {
            int has = 0;
            {
                idx_stmt st(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='raw_kept'");
                has = st && st.step() == SQLITE_ROW;
            }
            int u = has ? idx_db_unwalkable(db, "DELETE FROM raw_kept", "raw_kept") : 0;
            if (u < 0) return 0;
            c.replace = u == 1;
        }
    if (!idx_db_begin_mend(db, "blocks")) return 0;
    const uint64_t faults = idx_db_fault_count();
    bool ok = true;
    for (int i = first; ok && i < m->n; i++) {
        const idx_mend &x = m->item[i];
        if (x.kind == IDX_MEND_ROLL_BACK) say(c, x);  // said as it begins: it takes long
        ok = carry_out(c, x);
    }
    ok = ok && idx_db_fault_count() == faults;
    if (!ok || idx_db_exec1(db, "COMMIT") != SQLITE_DONE) {
        if (ok) idx_db_write_failed(db, "blocks");
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    for (int i = first; i < m->n; i++)
        if (m->item[i].kind != IDX_MEND_ROLL_BACK) say(c, m->item[i]);
    if (c.reclaim) idx_db_reclaim_unused(db);
    return 1;
}

// A verdict for a mend that did not go through: the damage it met, or what stopped it.
idx_verdict not_done() { return idx_db_fault_damaged() ? IDX_VERDICT_REFUSED : IDX_VERDICT_FAILED; }

// The chain's answers (with the list's, planned before them into `cand`) settled into `m`
// and carried out.
idx_verdict verify_chain(sqlite3 *db, const idx_verify_opts *o, int64_t floor, const uint8_t *floor_hash,
                         idx_mends &cand, idx_mends *m) {
    scan_result s;
    if (scan(db, floor, &s) < 0 || scan_raw(db, floor, floor, floor_hash, &s) < 0 ||
        scan_headers(db, o, floor + 1, floor_hash, &s) < 0)
        return IDX_VERDICT_FAILED;
    std::vector<mend_row> rows;
    if (plan_chain(db, o, s, floor_hash, &rows, &cand) < 0) return IDX_VERDICT_FAILED;
    const int first = m->n;
    settle(cand, m);
    if (m->n == first) return IDX_VERDICT_WHOLE;
    apply_ctx c;
    c.db = db;
    c.o = o;
    c.rows = &rows;
    c.top = s.top;
    c.floor = floor;
    c.floor_hash = floor_hash;
    if (m->item[first].kind == IDX_MEND_REFUSE) {
        carry_out(c, m->item[first]);
        return IDX_VERDICT_REFUSED;
    }
    for (int i = first; i < m->n; i++) {
        const idx_mend &x = m->item[i];
        if (x.kind != IDX_MEND_POSITION && x.kind != IDX_MEND_ROLL_BACK) continue;
        // The hash at the new top: mended rows first, then the floor's, then the row's.
        bool got = false;
        for (const mend_row &r : rows)
            if (r.height == x.height) {
                memcpy(c.hash, r.blk.hash, 32);
                got = true;
            }
        if (!got && x.height == floor && floor_hash) {
            memcpy(c.hash, floor_hash, 32);
            got = true;
        }
        if (!got && idx_db_block_get(db, x.height, c.hash) != 1) {
            if (!idx_db_fault(nullptr, 0)) idx_db_failed_text(x.table, "no hash at the height to roll back to");
            return not_done();
        }
    }
    if (!apply_chain(c, m, first)) return not_done();
    // What was mended must now read whole.
    scan_result again;
    if (scan(db, floor, &again) < 0 || scan_raw(db, floor, floor, floor_hash, &again) < 0 ||
        scan_headers(db, o, floor + 1, floor_hash, &again) < 0)
        return IDX_VERDICT_FAILED;
    const bad_row *left = again.lowest();
    if (left || again.index_off) {
        char line[160] = "the hash index holds entries no row has";
        if (left) describe(*left, line, sizeof line);
        idx_db_failed_text(left ? table_of(*left) : "blocks", line);
        return IDX_VERDICT_REFUSED;
    }
    return IDX_VERDICT_MENDED;
}

// ---- the name state ----

// The name projection, once the chain under it is whole: damage the file check found in its
// pages (`left`, unless a rollback has written it again since) or its rows against their own
// check is rebuilt from the raw blocks at the sync position (a sync with none: the floor).
idx_verdict verify_projection(sqlite3 *db, const idx_verify_opts *o, int64_t floor, const uint8_t *floor_hash,
                              const file_left &left, bool rolled, idx_mends *m) {
    char table[24] = "", what[200] = "";
    // Said as reading the rows meets it; pages found damaged whose rows still read are
    // rebuilt all the same.
    if (idx_db_proj_verify(db) < 0) {
        if (!idx_db_fault_damaged()) return IDX_VERDICT_FAILED;
        char line[300];
        idx_db_fault(line, sizeof line);
        snprintf(table, sizeof table, "%s", idx_db_fault_table());
        const size_t skip = strlen("chain db damaged: ") + strlen(table) + 2;
        snprintf(what, sizeof what, "%s", strlen(line) > skip ? line + skip : "");
        idx_db_fault_clear();
    } else if (left.proj_table[0] && !rolled) {
        snprintf(table, sizeof table, "%s", left.proj_table);
        snprintf(what, sizeof what, "%s", left.proj_what);
    }
    if (!table[0]) return IDX_VERDICT_WHOLE;
    apply_ctx c;
    c.db = db;
    c.o = o;
    c.floor = floor;
    c.floor_hash = floor_hash;
    int64_t height = -1;
    const int synced = idx_db_load_sync(db, &height, c.hash);
    if (synced < 0) return IDX_VERDICT_FAILED;
    if (!synced && o->refetch && floor_hash) {
        height = floor;
        memcpy(c.hash, floor_hash, 32);
    } else if (!synced) {
        // Nothing says to which height the blocks fold.
        m->add(IDX_MEND_REFUSE, table, -1, what);
        carry_out(c, m->item[m->n - 1]);
        return IDX_VERDICT_REFUSED;
    }
    m->add(IDX_MEND_PROJECTION, table, height, what);
    mending scope(db);
    return carry_out(c, m->item[m->n - 1]) ? IDX_VERDICT_MENDED : not_done();
}

}  // namespace

// ---- the answers, listed ----

const char *idx_mend_word(idx_mend_kind k) {
    switch (k) {
        case IDX_MEND_REINDEX: return "reindex";
        case IDX_MEND_DROP: return "drop";
        case IDX_MEND_KEPT_LIST: return "kept list";
        case IDX_MEND_FROM_RAW: return "from raw";
        case IDX_MEND_FROM_HEADER: return "from header";
        case IDX_MEND_POSITION: return "position";
        case IDX_MEND_ROLL_BACK: return "roll back";
        case IDX_MEND_PROJECTION: return "projection";
        case IDX_MEND_REFUSE: return "refuse";
    }
    return "?";
}

int idx_mend_rank(idx_mend_kind k) {
    static const idx_mend_kind ORDER[] = {IDX_MEND_REFUSE,      IDX_MEND_REINDEX,   IDX_MEND_DROP,
                                          IDX_MEND_KEPT_LIST,   IDX_MEND_FROM_RAW,  IDX_MEND_FROM_HEADER,
                                          IDX_MEND_POSITION,    IDX_MEND_ROLL_BACK, IDX_MEND_PROJECTION};
    for (int i = 0; i < (int)(sizeof ORDER / sizeof ORDER[0]); i++)
        if (ORDER[i] == k) return i;
    return (int)(sizeof ORDER / sizeof ORDER[0]);
}

void idx_mends::add(idx_mend_kind kind, const char *table, int64_t height, const char *what, bool keep_out) {
    if (n >= MAX) return;
    idx_mend &m = item[n++];
    m.kind = kind;
    snprintf(m.table, sizeof m.table, "%s", table ? table : "");
    m.height = height;
    snprintf(m.what, sizeof m.what, "%s", what ? what : "");
    m.keep_out = keep_out;
}

const idx_mend *idx_mends::find(idx_mend_kind kind) const {
    for (int i = 0; i < n; i++)
        if (item[i].kind == kind) return &item[i];
    return nullptr;
}

bool idx_mends::mended() const {
    for (int i = 0; i < n; i++)
        if (item[i].kind != IDX_MEND_REFUSE) return true;
    return false;
}

idx_verdict idx_chaindb_check_file(sqlite3 *db, int again, idx_mends *out) {
    idx_mends scratch;
    if (!out) out = &scratch;
    out->n = 0;
    if (!db) return IDX_VERDICT_FAILED;
    file_left left;
    return check_file(db, again, out, &left);
}

namespace {

// The worse of two verdicts.
idx_verdict worse(idx_verdict a, idx_verdict b) { return a > b ? a : b; }

// A verdict that is not ok always has its line.
idx_verdict said(idx_verdict v) {
    if (!idx_verdict_ok(v) && !idx_db_fault(nullptr, 0)) idx_db_failed_text("file", "the check could not run");
    return v;
}

bool rolled_back(const idx_mends &m, int first) {
    for (int i = first; i < m.n; i++)
        if (m.item[i].kind == IDX_MEND_ROLL_BACK) return true;
    return false;
}

}  // namespace

idx_verdict idx_chaindb_verify(sqlite3 *db, const idx_verify_opts *opts, idx_mends *out) {
    idx_verify_opts dflt;
    const idx_verify_opts *o = opts ? opts : &dflt;
    idx_mends scratch;
    if (!out) out = &scratch;
    out->n = 0;
    if (!db) return said(IDX_VERDICT_FAILED);
    file_left left;
    idx_verdict v = IDX_VERDICT_WHOLE;
    if (o->file_check) {
        v = check_file(db, 1, out, &left);
        if (!idx_verdict_ok(v)) return said(v);
    }
    int64_t floor = o->floor;
    const uint8_t *floor_hash = o->floor_hash;
    bool no_rows = false;
    if (floor < 0) {
        int64_t low = lowest_row(db);
        if (low == -2) return said(IDX_VERDICT_FAILED);
        no_rows = low < 0;
        floor = no_rows ? -1 : low - 1;
        floor_hash = nullptr;
    }
    // The list's and the chain's answers follow the file's.
    const int first = out->n;
    idx_mends cand;
    if (plan_kept(db, o, floor, &cand) < 0) return said(IDX_VERDICT_FAILED);
    if (!o->chain || no_rows) {
        // Nothing of the chain to rely on (or to look at): the list alone may want its
        // answer, and a rollback is as good as refused.
        idx_mends list;
        for (int i = 0; i < cand.n; i++) {
            const idx_mend &x = cand.item[i];
            const bool stops = x.kind == IDX_MEND_REFUSE || x.kind == IDX_MEND_ROLL_BACK;
            list.add(stops ? IDX_MEND_REFUSE : x.kind, x.table, -1, x.what);
        }
        settle(list, out);
        if (out->n > first) {
            apply_ctx c;
            c.db = db;
            c.o = o;
            if (out->item[first].kind == IDX_MEND_REFUSE) {
                carry_out(c, out->item[first]);
                return said(IDX_VERDICT_REFUSED);
            }
            if (!apply_chain(c, out, first)) return said(not_done());
            v = IDX_VERDICT_MENDED;
        }
    } else {
        memo_rec key, seen;
        const bool keyed = file_key(db, &key);
        int whole = -1;  // the chain as found whole before, and what changed since
        if (cand.n == 0 && keyed && !o->whole && memo_get(key, floor, &seen)) {
            int64_t top = 0;
            uint8_t top_hash[32];
            whole = recheck(db, o, floor, floor_hash, seen, &top, top_hash);
            if (whole < 0) return said(IDX_VERDICT_FAILED);
            if (whole == 1) memo_put(key, floor, top, top_hash);
        }
        if (whole != 1) {
            const idx_verdict c = verify_chain(db, o, floor, floor_hash, cand, out);
            if (keyed) {
                uint8_t top_hash[32];
                bool none = false;
                int64_t top = idx_verdict_ok(c) ? one_i64(db, "SELECT MAX(height) FROM blocks", 0, false, &none) : -1;
                int g = top > floor && !none ? idx_db_block_get(db, top, top_hash) : 0;
                if (idx_verdict_ok(c) && g == 1)
                    memo_put(key, floor, top, top_hash);
                else
                    memo_drop(key);
            }
            if (!idx_verdict_ok(c)) return said(c);
            v = worse(v, c);
        }
    }
    if (!o->projection) return v;
    const idx_verdict p = verify_projection(db, o, floor, floor_hash, left, rolled_back(*out, first), out);
    return said(worse(v, p));
}

idx_verdict idx_chaindb_verify_sync(sqlite3 *db, const idx_coin *coin, int64_t activation, idx_mends *out,
                                    int filled) {
    if (!coin) return said(IDX_VERDICT_FAILED);
    idx_verify_opts o;
    o.floor = coin->checkpoint_height;
    o.floor_hash = coin->checkpoint_hash;
    o.activation = activation;
    o.subsidy = coin->subsidy;
    o.refetch = 1;
    o.file_check = filled ? 0 : 1;
    o.whole = filled ? 1 : 0;
    o.coin = coin->code;
    return idx_chaindb_verify(db, &o, out);
}

int idx_chaindb_kept_trusted(sqlite3 *db) {
    if (!db) return -1;
    const int k = idx_db_kept_verify(db);
    if (k == 1) return 1;
    char why[200];
    if (kept_why(db, k, why, sizeof why) < 0) return -1;
    const int64_t act = idx_db_get_activation(db, 0);
    const int64_t subsidy = idx_db_get_subsidy(db, 1000000000000LL);
    if (idx_db_fault(nullptr, 0)) return -1;
    const int f = folded_any(db, act);
    if (f < 0) return -1;
    // Nothing folded yet, or the raw blocks vouch for the state as it stands: the next
    // writer makes the list again.
    const int w = f == 1 ? idx_raw_fold_matches(db, act, subsidy) : 1;
    if (w < 0) return -1;
    if (w == 1) return 1;
    return idx_db_failed_text("raw_kept", why) + 1;
}

int idx_chaindb_position(sqlite3 *db, char *said, unsigned size) {
    if (!db || !said || !size) return -1;
    said[0] = 0;
    bool none = false;
    const int64_t top = one_i64(db, "SELECT MAX(height) FROM blocks", 0, false, &none);
    if (top < 0 && !none) return -1;
    if (none) return 1;
    uint8_t hash[32];
    int g = idx_db_block_get(db, top, hash);
    if (g < 0) return -1;
    int present = 0;
    char pos[128] = "";
    int a = g == 1 ? position_agrees(db, top, hash, &present, pos, sizeof pos) : 0;
    if (a < 0) return -1;
    if (g == 0) snprintf(pos, sizeof pos, "the hash stored at height %lld is not 32 bytes", (long long)top);
    if (a == 0) snprintf(said, size, "%s: %s", g == 1 ? "meta" : "blocks", pos);
    return a;
}
