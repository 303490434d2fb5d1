/*
 * Keeps a SQLite database of block headers by height, the raw blocks of a recent window of
 * heights, and a staging table of raw blocks keyed by hash and linked to a predecessor hash. A
 * handle from either open function wraps one connection that the other calls share. Storing a
 * block writes its header and raw bytes and trims the window, so headers outlive the raw blocks.
 * Lookups by hash go through the header table to a height, and from there to the raw block if it
 * is still in the window. Staged blocks are fetched by predecessor and stay until deleted or
 * trimmed by age or count. Writes commit one by one unless the caller brackets them with batch
 * begin and end.
 */
#include "indexer/serve_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ground/dbfile.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"

struct serve_store {
    sqlite3 *db = nullptr;
};

namespace {

// Height is the primary key, so a height holds at most one header and one raw block, and a
// replacing insert overwrites it. The two extra indexes serve lookups by header hash and by staged
// predecessor. IF NOT EXISTS lets the script run on each open of a populated file.
const char *const kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS headers(height INTEGER PRIMARY KEY, hash BLOB, hdr BLOB);"
    "CREATE INDEX IF NOT EXISTS headers_hash ON headers(hash);"
    "CREATE TABLE IF NOT EXISTS blockwin(height INTEGER PRIMARY KEY, raw BLOB);"
    "CREATE TABLE IF NOT EXISTS blockstage(hash BLOB PRIMARY KEY, prev BLOB, raw BLOB, at INTEGER);"
    "CREATE INDEX IF NOT EXISTS blockstage_prev ON blockstage(prev);";

// The outcome of the step is dropped, so callers cannot tell from here whether the statement
// succeeded.
void exec1(sqlite3 *db, const char *sql, int64_t v) {
    idx_stmt q(db, sql);
    if (!q) return;
    q.i64(1, v);
    q.step();
}

// Asks for one byte when n is 0, so a null result means only that memory ran out. The copy comes
// from malloc, so whoever receives it releases it with free.
uint8_t *copy_out(const uint8_t *p, size_t n) {
    uint8_t *c = (uint8_t *)malloc(n ? n : 1);
    if (c && n) memcpy(c, p, n);
    return c;
}

// The handle around an open connection (closed when the handle cannot be made).
serve_store *wrap(sqlite3 *db) {
    serve_store *s = new (std::nothrow) serve_store;
    if (!s) {
        sqlite3_close(db);
        return nullptr;
    }
    s->db = db;
    return s;
}

}  // namespace

serve_store *serve_store_open(const char *path) {
    if (!path) return nullptr;
    if (int ready = idx_file_db_ready(path, 1); ready != 1) {
        if (ready < 0) idx_db_full_errno(errno);
        return nullptr;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        // The connection's error state must be read before the close destroys it. SQLite usually
        // hands back a handle even when opening fails, so it still needs closing, and closing null
        // does nothing.
        idx_db_full_check(db);
        sqlite3_close(db);
        return nullptr;
    }
    // Set before the schema runs, so that setup also waits up to 5 seconds for another
    // connection's lock.
    sqlite3_busy_timeout(db, 5000);
    if (idx_db_exec_setup(db, kSchema, nullptr) != SQLITE_OK) {
        idx_db_full_check(db);
        sqlite3_close(db);
        return nullptr;
    }
    return wrap(db);
}

// Without the create flag a missing file is a failure, not a new database. The schema is not run
// either, so the tables must already be there for later statements to prepare.
serve_store *serve_store_open_existing(const char *path) {
    sqlite3 *db = nullptr;
    if (!path || sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return wrap(db);
}

void serve_store_close(serve_store *s) {
    if (!s) return;
    sqlite3_close(s->db);
    delete s;
}

// Places the store beside the chain database: "/data/chain.db" with coin "abc" gives
// "/data/serve-abc.db", and a bare "chain.db" gives "serve-abc.db". A result that does not fit in
// cap, terminator included, returns 0.
int serve_store_path(const char *chain_db_path, const char *coin, char *out, size_t cap) {
    if (!chain_db_path || !coin || !out || cap == 0) return 0;
    const char *slash = strrchr(chain_db_path, '/');
    int n;
    if (slash)
        n = snprintf(out, cap, "%.*s/serve-%s.db", (int)(slash - chain_db_path), chain_db_path, coin);
    else
        n = snprintf(out, cap, "serve-%s.db", coin);
    return n > 0 && (size_t)n < cap;
}

// Replaces whatever was stored at this height. Outside a batch the two inserts and the trim commit
// separately, and the trim has no effect on the result.
int serve_store_put(serve_store *s, int64_t height, const uint8_t hash[32], const uint8_t *hdr,
                    size_t hdr_len, const uint8_t *raw, size_t raw_len, int64_t win_top) {
    if (!s || !hash || !hdr || hdr_len < 80 || !raw) return 0;
    int ok = 1;
    {
        idx_stmt q(s->db, "INSERT OR REPLACE INTO headers(height,hash,hdr) VALUES(?,?,?)");
        if (!q) return 0;
        q.i64(1, height);
        q.blob(2, hash, 32);
        q.blob(3, hdr, hdr_len);
        if (q.step() != SQLITE_DONE) ok = 0;
    }
    {
        idx_stmt q(s->db, "INSERT OR REPLACE INTO blockwin(height,raw) VALUES(?,?)");
        if (q) {
            q.i64(1, height);
            q.blob(2, raw, raw_len);
            if (q.step() != SQLITE_DONE) ok = 0;
        }
    }
    // The bound is exclusive: with a depth of 10 and win_top 100, heights below 90 go and 90
    // itself stays.
    exec1(s->db, "DELETE FROM blockwin WHERE height<?", win_top - SERVE_WIN_DEPTH);
    return ok;
}

// Never overwrites a height that already has a header. An ignored insert also finishes normally,
// so 1 does not prove that this header was the one written.
int serve_store_header_fill(serve_store *s, int64_t height, const uint8_t hash[32], const uint8_t *hdr,
                            size_t hdr_len) {
    if (!s || !hash || !hdr || hdr_len < 80) return 0;
    idx_stmt q(s->db, "INSERT OR IGNORE INTO headers(height,hash,hdr) VALUES(?,?,?)");
    if (!q) return 0;
    q.i64(1, height);
    q.blob(2, hash, 32);
    q.blob(3, hdr, hdr_len);
    return q.step() == SQLITE_DONE;
}

// Takes the write lock at once instead of at the first write. Batches do not nest, since SQLite
// refuses a BEGIN inside an open transaction.
int serve_store_batch_begin(serve_store *s) {
    return s && sqlite3_exec(s->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

int serve_store_batch_end(serve_store *s) {
    // Autocommit is on when no transaction is open, either because none was begun or because
    // SQLite rolled it back itself after an error.
    if (!s || sqlite3_get_autocommit(s->db)) return 0;
    if (sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return 1;
    // A failed COMMIT can leave the transaction open, which would make the next begin fail.
    sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
}

// The given height itself is kept: 100 removes 101 and up. Staged blocks are left alone.
void serve_store_prune_above(serve_store *s, int64_t height) {
    if (!s) return;
    exec1(s->db, "DELETE FROM headers WHERE height>?", height);
    exec1(s->db, "DELETE FROM blockwin WHERE height>?", height);
}

static int64_t max_or_min(serve_store *s, const char *sql) {
    if (!s) return -1;
    idx_stmt q(s->db, sql);
    // MAX and MIN over an empty table still yield one row, holding NULL, so the type check is what
    // turns an empty table into -1.
    if (!q || q.step() != SQLITE_ROW || q.col_type(0) == SQLITE_NULL) return -1;
    return q.col_i64(0);
}

int64_t serve_store_tip(serve_store *s) { return max_or_min(s, "SELECT MAX(height) FROM headers"); }

int64_t serve_store_low(serve_store *s) { return max_or_min(s, "SELECT MIN(height) FROM headers"); }

int64_t serve_store_win_floor(serve_store *s) {
    return max_or_min(s, "SELECT MIN(height) FROM blockwin");
}

// Tries the hashes in the caller's order and returns the height of the first one stored, so the
// preferred hashes belong at the front.
int64_t serve_store_locate(serve_store *s, const uint8_t (*hashes)[32], int count) {
    if (!s || !hashes || count <= 0) return -1;
    idx_stmt q(s->db, "SELECT height FROM headers WHERE hash=? LIMIT 1");
    if (!q) return -1;
    for (int i = 0; i < count; i++) {
        // SQLite rejects new bindings on a statement that has been stepped and not reset.
        q.reset();
        q.blob(1, hashes[i], 32);
        if (q.step() == SQLITE_ROW) return q.col_i64(0);
    }
    return -1;
}

// Starts at the height after the given one and packs each header followed by a zero byte, so an
// 80-byte header takes 81 bytes.
size_t serve_store_headers_from(serve_store *s, int64_t height, uint8_t *buf, size_t bufsize,
                                int max_count, int *out_count) {
    if (out_count) *out_count = 0;
    if (!s || !buf || max_count <= 0) return 0;
    idx_stmt q(s->db, "SELECT hdr FROM headers WHERE height>? ORDER BY height ASC LIMIT ?");
    if (!q) return 0;
    q.i64(1, height);
    // Rows that are skipped still count against the query limit, so fetch generously.
    q.i64(2, (int64_t)max_count * 2 + 16);
    size_t used = 0;
    int n = 0;
    while (n < max_count && q.step() == SQLITE_ROW) {
        size_t len;
        const uint8_t *h = q.col_blob(0, &len);
        if (!h || len < 80) continue;
        // Because used never exceeds bufsize, the subtraction cannot wrap. A header that does not
        // fit ends the walk, leaving only whole entries in the buffer.
        if (len + 1 > bufsize - used) break;
        memcpy(buf + used, h, len);
        buf[used + len] = 0;  // transaction count
        used += len + 1;
        n++;
    }
    if (out_count) *out_count = n;
    return used;
}

int serve_store_hashes_from(serve_store *s, int64_t height, uint8_t (*out)[32], int count) {
    if (!s || !out || count <= 0) return 0;
    idx_stmt q(s->db, "SELECT hash FROM headers WHERE height>? ORDER BY height ASC LIMIT ?");
    if (!q) return 0;
    q.i64(1, height);
    q.i64(2, count);
    int n = 0;
    while (n < count && q.step() == SQLITE_ROW) {
        size_t len;
        const uint8_t *h = q.col_blob(0, &len);
        if (!h || len != 32) continue;
        memcpy(out[n++], h, 32);
    }
    return n;
}

// Both bounds are inclusive. The count includes the row at which the callback returned false to
// stop. A read error gives -1 even though earlier rows have already reached the callback.
int serve_store_headers_walk(serve_store *s, int64_t from, int64_t to, serve_header_cb cb, void *user) {
    if (!s || !cb) return -1;
    idx_stmt q(s->db, "SELECT height, hash, hdr FROM headers WHERE height>=? AND height<=? ORDER BY height");
    if (!q) return -1;
    q.i64(1, from);
    q.i64(2, to);
    int n = 0, rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        size_t hl = 0, dl = 0;
        const uint8_t *h = q.col_blob(1, &hl);
        const uint8_t *d = q.col_blob(2, &dl);
        n++;
        if (!cb(user, q.col_i64(0), hl == 32 ? h : nullptr, d, d ? dl : 0)) return n;
    }
    return rc == SQLITE_DONE ? n : -1;
}

int serve_store_hash_at(serve_store *s, int64_t height, uint8_t out[32]) {
    if (!s || !out) return 0;
    idx_stmt q(s->db, "SELECT hash FROM headers WHERE height=?");
    if (!q) return 0;
    q.i64(1, height);
    if (q.step() != SQLITE_ROW) return 0;
    size_t len;
    const uint8_t *h = q.col_blob(0, &len);
    if (!h || len != 32) return 0;
    memcpy(out, h, 32);
    return 1;
}

// Returns 0 both for an unknown hash and for a known header whose raw block has left the window.
// On success the caller owns the malloc copy; on failure the outputs are untouched.
int serve_store_block(serve_store *s, const uint8_t hash[32], uint8_t **out, size_t *out_len) {
    if (!s || !hash || !out || !out_len) return 0;
    idx_stmt q(s->db,
           "SELECT w.raw FROM headers h JOIN blockwin w ON w.height=h.height WHERE h.hash=? LIMIT 1");
    if (!q) return 0;
    q.blob(1, hash, 32);
    if (q.step() != SQLITE_ROW) return 0;
    size_t len;
    const uint8_t *r = q.col_blob(0, &len);
    if (!r || len == 0) return 0;
    uint8_t *c = copy_out(r, len);
    if (!c) return 0;
    *out = c;
    *out_len = len;
    return 1;
}

// A stored header is enough, even if its raw block is gone. Both subqueries share the single
// binding ?1.
int serve_store_have(serve_store *s, const uint8_t hash[32]) {
    if (!s || !hash) return 0;
    idx_stmt q(s->db,
           "SELECT 1 WHERE EXISTS(SELECT 1 FROM headers WHERE hash=?1) "
           "OR EXISTS(SELECT 1 FROM blockstage WHERE hash=?1)");
    if (!q) return 0;
    q.blob(1, hash, 32);
    return q.step() == SQLITE_ROW;
}

int serve_store_stage_put(serve_store *s, const uint8_t hash[32], const uint8_t prev[32],
                          const uint8_t *raw, size_t len, int64_t now) {
    if (!s || !hash || !prev || !raw || len == 0) return 0;
    int inserted = 0;
    {
        idx_stmt q(s->db, "INSERT OR IGNORE INTO blockstage(hash,prev,raw,at) VALUES(?,?,?,?)");
        if (!q) return 0;
        q.blob(1, hash, 32);
        q.blob(2, prev, 32);
        q.blob(3, raw, len);
        q.i64(4, now);
        // An ignored duplicate also ends in SQLITE_DONE, so the change count tells the two apart.
        // It must be read before the deletes below overwrite it. A duplicate keeps its first
        // staging time.
        if (q.step() == SQLITE_DONE && sqlite3_changes(s->db) > 0) inserted = 1;
    }
    exec1(s->db, "DELETE FROM blockstage WHERE at<?", now - SERVE_STAGE_MAX_AGE);
    // Ties on the staging time keep the later insert.
    exec1(s->db,
          "DELETE FROM blockstage WHERE rowid NOT IN "
          "(SELECT rowid FROM blockstage ORDER BY at DESC, rowid DESC LIMIT ?)",
          SERVE_STAGE_MAX_ROWS);
    return inserted;
}

// When several staged blocks share a predecessor, which one comes back is unspecified, and the row
// stays until it is deleted. The outputs are written only once the copy has succeeded.
int serve_store_stage_next(serve_store *s, const uint8_t prev[32], uint8_t out_hash[32],
                           uint8_t **out, size_t *out_len) {
    if (!s || !prev || !out_hash || !out || !out_len) return 0;
    idx_stmt q(s->db, "SELECT hash, raw FROM blockstage WHERE prev=? LIMIT 1");
    if (!q) return 0;
    q.blob(1, prev, 32);
    if (q.step() != SQLITE_ROW) return 0;
    size_t hl, rl;
    const uint8_t *h = q.col_blob(0, &hl);
    if (!h || hl != 32) return 0;
    uint8_t hash[32];
    memcpy(hash, h, 32);
    const uint8_t *r = q.col_blob(1, &rl);
    if (!r || rl == 0) return 0;
    uint8_t *c = copy_out(r, rl);
    if (!c) return 0;
    memcpy(out_hash, hash, 32);
    *out = c;
    *out_len = rl;
    return 1;
}

// Staged blocks whose hash already has a stored header are not counted.
int serve_store_stage_pending(serve_store *s) {
    if (!s) return 0;
    idx_stmt q(s->db,
           "SELECT COUNT(*) FROM blockstage b WHERE NOT EXISTS "
           "(SELECT 1 FROM headers h WHERE h.hash=b.hash)");
    if (!q || q.step() != SQLITE_ROW) return 0;
    return (int)q.col_i64(0);
}

void serve_store_stage_del(serve_store *s, const uint8_t hash[32]) {
    if (!s || !hash) return;
    idx_stmt q(s->db, "DELETE FROM blockstage WHERE hash=?");
    if (!q) return;
    q.blob(1, hash, 32);
    q.step();
}
