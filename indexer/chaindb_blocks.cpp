// Chain db: blocks, raw blocks, watch list and wallet outputs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "statemachine/sm.h"

void idx_db_block_put(sqlite3 *db, int64_t height, const uint8_t hash[32], int64_t time,
                      int64_t coinbase, int64_t bytes, uint32_t bits) {
    if (!hash) return;
    idx_stmt st(db,
                "INSERT OR REPLACE INTO blocks(height,hash,time,coinbase,bytes,bits) "
                "VALUES(?,?,?,?,?,?)");
    if (!st) return;
    st.i64(1, height);
    st.blob(2, hash, 32);
    st.i64(3, time);
    st.i64(4, coinbase);
    st.i64(5, bytes);
    st.i64(6, bits);
    if (st.step() != SQLITE_DONE) idx_db_write_failed(db, "blocks");
}

void idx_db_block_reheader(sqlite3 *db, int64_t height, const uint8_t hash[32], int64_t time, uint32_t bits) {
    if (!hash) return;
    idx_stmt st(db, "UPDATE blocks SET hash=?, time=?, bits=? WHERE height=?");
    if (!st) return (void)idx_db_write_failed(db, "blocks");
    st.blob(1, hash, 32);
    st.i64(2, time);
    st.i64(3, bits);
    st.i64(4, height);
    if (st.step() != SQLITE_DONE) idx_db_write_failed(db, "blocks");
}

int idx_db_block_get(sqlite3 *db, int64_t height, uint8_t hash[32]) {
    idx_stmt st(db, "SELECT hash FROM blocks WHERE height=?");
    if (!st) return idx_db_failed(db, "blocks");
    st.i64(1, height);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return idx_db_failed(db, "blocks");
    const uint8_t *h = st.col_blob(0);
    if (!h || st.col_bytes(0) != 32) return 0;
    if (hash) memcpy(hash, h, 32);
    return 1;
}

int idx_db_block_hdr(sqlite3 *db, int64_t height, int64_t *time, uint32_t *bits) {
    idx_stmt st(db, "SELECT time, bits FROM blocks WHERE height=?");
    if (!st) return idx_db_failed(db, "blocks");
    st.i64(1, height);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return idx_db_failed(db, "blocks");
    if (time) *time = st.col_i64(0);
    if (bits) *bits = (uint32_t)st.col_i64(1);
    return 1;
}

int idx_db_block_times(sqlite3 *db, int64_t height, int64_t times[11]) {
    if (!times) return 0;
    idx_stmt st(db, "SELECT time FROM blocks WHERE height<? ORDER BY height DESC LIMIT 11");
    if (!st) return idx_db_failed(db, "blocks");
    st.i64(1, height);
    int n = 0, rc = SQLITE_ROW;
    while (n < 11 && (rc = st.step()) == SQLITE_ROW) times[n++] = st.col_i64(0);
    return idx_db_rows_or_fail(db, "blocks", rc, n);
}

int64_t idx_db_block_height_by_hash(sqlite3 *db, const uint8_t hash[32]) {
    if (!hash) return -1;
    idx_stmt st(db, "SELECT height FROM blocks WHERE hash=? LIMIT 1");
    if (!st) return idx_db_failed(db, "blocks") * 2;
    st.blob(1, hash, 32);
    int rc = st.step();
    if (rc == SQLITE_ROW) return st.col_i64(0);
    return rc == SQLITE_DONE ? -1 : idx_db_failed(db, "blocks") * 2;
}

// The heights whose raw block was kept, in a table of their own: a raw block row that goes
// missing later (a lost page, a stray delete) is then told from one never kept, and a rebuild
// does not fold a state without it. The list carries its own check (meta key `kept_check`:
// the number of heights and a 64-bit sum of a mix of each, moved with every height added or
// dropped in the same transaction), so a height gone from the list too is found: a list that
// does not match its check, or has none (made by an earlier version, or by a file from before
// the list, which gets it filled from the raw blocks it holds), is not relied on until a
// check of the chain db vouches for it again (idx_db_kept_remake).
namespace {

const char KEPT_CHECK[] = "kept_check";

uint64_t kept_mix(int64_t h) { return idx_mix64((uint64_t)h * 0x9e3779b97f4a7c15ULL + 0x4b45505431ULL); }

struct kept_sum {
    int64_t n = 0;
    uint64_t sum = 0;
    void add(int64_t h) {
        n++;
        sum += kept_mix(h);
    }
    void sub(int64_t h) {
        n--;
        sum -= kept_mix(h);
    }
    bool operator==(const kept_sum &o) const { return n == o.n && sum == o.sum; }
};

// The stored check: 1 read, 0 none, -1 noted (unreadable, or not one we wrote).
int kept_check_get(sqlite3 *db, kept_sum *out) {
    char v[64];
    int r = meta_get(db, KEPT_CHECK, v, sizeof v);
    if (r <= 0) return r;
    long long n = 0;
    unsigned long long sum = 0;
    char tail = 0;
    if (sscanf(v, "%lld %16llx%c", &n, &sum, &tail) != 2 || n < 0)
        return idx_db_failed_text("raw_kept", "the stored check of the list is malformed");
    out->n = n;
    out->sum = sum;
    return 1;
}

int kept_check_put(sqlite3 *db, const kept_sum &k) {
    char v[64];
    snprintf(v, sizeof v, "%lld %016llx", (long long)k.n, (unsigned long long)k.sum);
    return meta_set(db, KEPT_CHECK, v);
}

// The check of the list as it stands: 0, or -1 noted.
int kept_sum_of(sqlite3 *db, const char *sql, int64_t bind, kept_sum *out) {
    idx_stmt st(db, sql);
    if (!st) return idx_db_failed(db, "raw_kept");
    if (strchr(sql, '?')) st.i64(1, bind);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out->add(st.col_i64(0));
    return rc == SQLITE_DONE ? 0 : idx_db_failed(db, "raw_kept");
}

int kept_has_table(sqlite3 *db) {
    idx_stmt st(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='raw_kept'");
    if (!st) return idx_db_failed(db, "raw_kept");
    int rc = st.step();
    if (rc == SQLITE_ROW) return 1;
    return rc == SQLITE_DONE ? 0 : idx_db_failed(db, "raw_kept");
}

// Whether a list made now, with no raw block kept, may carry a check: the state the
// projection stands for must be the empty one (nothing was folded that a lost raw block held).
// 1, 0, or -1 noted.
int kept_empty_vouched(sqlite3 *db) {
    char stored[IDX_PROJ_CHECK_SIZE + 8];
    int c = meta_get(db, "proj_check", stored, sizeof stored);
    if (c < 0) return -1;
    sm_state *empty = sm_new(0);
    if (!empty) return -1;
    char want[IDX_PROJ_CHECK_SIZE];
    idx_proj_check_of_state(empty, want);
    sm_free(empty);
    if (c > 0) return strcmp(stored, want) == 0;
    idx_stmt st(db, "SELECT EXISTS(SELECT 1 FROM names) OR EXISTS(SELECT 1 FROM commits) OR EXISTS(SELECT 1 FROM muts)");
    if (!st || st.step() != SQLITE_ROW) return idx_db_failed(db, "names");
    return st.col_i64(0) == 0;
}

// 1 the table is there, 0 it cannot be made (noted by the caller). A list made here from the
// raw blocks a file holds carries no check (a file from before the list: idx_db_kept_remake
// vouches for it); one made before any raw block is kept does, when nothing was folded.
int kept_table(sqlite3 *db) {
    int has = kept_has_table(db);
    if (has != 0) return has > 0 ? 1 : 0;
    int none = 0;
    {
        idx_stmt st(db, "SELECT NOT EXISTS(SELECT 1 FROM raw_blocks)");
        if (!st || st.step() != SQLITE_ROW) return 0;
        none = (int)st.col_i64(0);
    }
    int vouched = none ? kept_empty_vouched(db) : 0;
    if (vouched < 0) return 0;
    if (idx_db_exec1(db, "SAVEPOINT raw_kept") != SQLITE_DONE) return 0;
    bool ok = idx_db_exec1(db, "CREATE TABLE raw_kept(height INTEGER PRIMARY KEY)") == SQLITE_DONE &&
              idx_db_exec1(db, "INSERT INTO raw_kept(height) SELECT height FROM raw_blocks") == SQLITE_DONE &&
              (!vouched || kept_check_put(db, kept_sum{}));
    if (ok && idx_db_exec1(db, "RELEASE raw_kept") == SQLITE_DONE) return 1;
    idx_db_exec1(db, "ROLLBACK TO raw_kept");
    idx_db_exec1(db, "RELEASE raw_kept");
    return 0;
}

}  // namespace

int idx_db_kept_verify(sqlite3 *db) {
    int has = kept_has_table(db);
    if (has <= 0) return has;
    kept_sum want, got;
    int c = kept_check_get(db, &want);
    if (c <= 0) return c;
    if (kept_sum_of(db, "SELECT height FROM raw_kept", 0, &got) < 0) return -1;
    if (!(got == want)) return idx_db_failed_text("raw_kept", "the rows do not match their stored check");
    return 1;
}

int idx_db_kept_remake(sqlite3 *db, int replace) {
    if (!db) return 0;
    // Cleared, or replaced when its pages cannot even be walked; then filled from the raw
    // blocks, with its check.
    if (idx_db_exec1(db, "SAVEPOINT kept_remake") != SQLITE_DONE) return idx_db_write_failed(db, "raw_kept"), 0;
    static const char CREATE[] = "CREATE TABLE raw_kept(height INTEGER PRIMARY KEY)";
    int has = kept_has_table(db);
    bool ok = has >= 0;
    if (ok && has == 0)
        ok = idx_db_exec1(db, CREATE) == SQLITE_DONE;
    else if (ok && replace)
        ok = idx_db_schema_replace(db, "raw_kept", nullptr, CREATE) == 1;
    else if (ok)
        ok = idx_db_exec1(db, "DELETE FROM raw_kept") == SQLITE_DONE;
    kept_sum k;
    ok = ok && idx_db_exec1(db, "INSERT INTO raw_kept(height) SELECT height FROM raw_blocks") == SQLITE_DONE;
    if (!ok && !idx_db_fault(nullptr, 0)) idx_db_write_failed(db, "raw_kept");
    ok = ok && kept_sum_of(db, "SELECT height FROM raw_kept", 0, &k) == 0 && kept_check_put(db, k);
    if (ok && idx_db_exec1(db, "RELEASE kept_remake") == SQLITE_DONE) return replace && has > 0 ? 2 : 1;
    if (!idx_db_fault(nullptr, 0)) idx_db_write_failed(db, "raw_kept");
    idx_db_exec1(db, "ROLLBACK TO kept_remake");
    idx_db_exec1(db, "RELEASE kept_remake");
    return 0;
}

int64_t idx_db_rawblock_missing(sqlite3 *db, int64_t above, int64_t to) {
    int kept = idx_db_kept_verify(db);
    if (kept < 0) return -2;
    if (kept == 0) {
        // A list nothing vouches for: a height gone from it would not be told. It matters
        // only once a block was folded (at or above the activation).
        const int64_t act = idx_db_get_activation(db, 0);
        idx_stmt st(db, "SELECT EXISTS(SELECT 1 FROM blocks WHERE height>=?)");
        if (!st) return idx_db_failed(db, "blocks") * 2;
        st.i64(1, act);
        if (st.step() != SQLITE_ROW) return idx_db_failed(db, "blocks") * 2;
        if (st.col_i64(0) == 0) return -1;
        int has = kept_has_table(db);
        if (has < 0) return -2;
        return idx_db_failed_text("raw_kept", has ? "the rows have no stored check"
                                                  : "the file keeps no list of its raw blocks") * 2;
    }
    idx_stmt st(db,
                "SELECT k.height FROM raw_kept k WHERE k.height>? AND k.height<=? AND NOT EXISTS"
                " (SELECT 1 FROM raw_blocks r WHERE r.height=k.height) ORDER BY k.height LIMIT 1");
    if (!st) return idx_db_failed(db, "raw_kept") * 2;
    st.i64(1, above);
    st.i64(2, to);
    int rc = st.step();
    if (rc == SQLITE_ROW) return st.col_i64(0);
    return rc == SQLITE_DONE ? -1 : idx_db_failed(db, "raw_kept") * 2;
}

int idx_db_block_prune_above(sqlite3 *db, int64_t height) {
    static const char *const STEPS[] = {
        "DELETE FROM blocks WHERE height>?",
        "DELETE FROM raw_blocks WHERE height>?",
        "DELETE FROM raw_kept WHERE height>?",
        "DELETE FROM epochs WHERE start_height>?",
        "DELETE FROM utxos WHERE height>?",
        "UPDATE utxos SET spent_height=NULL WHERE spent_height>?",
    };
    // One transaction: a crash or a failed step must not leave blocks without their raw
    // blocks, epochs or wallet outputs (or the other way round). A savepoint nests inside a
    // caller's transaction.
    if (idx_db_exec1(db, "SAVEPOINT prune_above") != SQLITE_DONE) return 0;
    static const char *const TABLES[] = {"blocks", "raw_blocks", "raw_kept", "epochs", "utxos", "utxos"};
    bool ok = kept_table(db) == 1;
    if (!ok) idx_db_write_failed(db, "raw_kept");
    // The heights leaving the list leave its check with them.
    kept_sum k;
    int c = ok ? kept_check_get(db, &k) : 0;
    if (c < 0) ok = false;
    if (ok && c > 0) {
        kept_sum gone;
        ok = kept_sum_of(db, "SELECT height FROM raw_kept WHERE height>?", height, &gone) == 0;
        k.n -= gone.n;
        k.sum -= gone.sum;
        ok = ok && kept_check_put(db, k);
    }
    for (size_t i = 0; ok && i < sizeof STEPS / sizeof *STEPS; i++) {
        idx_stmt st(db, STEPS[i]);
        if (st) st.i64(1, height);
        if (!st || st.step() != SQLITE_DONE) {
            idx_db_write_failed(db, TABLES[i]);
            ok = false;
        }
    }
    if (ok && idx_db_exec1(db, "RELEASE prune_above") == SQLITE_DONE) return 1;
    idx_db_exec1(db, "ROLLBACK TO prune_above");
    idx_db_exec1(db, "RELEASE prune_above");
    return 0;
}

int idx_db_oracle_warm(sqlite3 *db, oracle_ring *ring) {
    if (!ring) return 0;
    idx_stmt st(db, "SELECT height,time,coinbase,bytes FROM blocks ORDER BY height ASC");
    if (!st) return idx_db_failed(db, "blocks");
    // A read that stops early or a row the ring could not keep leaves the ring short, and
    // a short ring gives a wrong median time and rate: that is a failure, not an end.
    int n = 0, rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        if (!oracle_record(ring, st.col_i64(0), st.col_i64(1), st.col_i64(2), st.col_i64(3))) return -1;
        n++;
    }
    return rc == SQLITE_DONE ? n : idx_db_failed(db, "blocks");
}

int idx_db_rawblock_have(sqlite3 *db, int64_t height) {
    idx_stmt st(db, "SELECT 1 FROM raw_blocks WHERE height=?");
    if (!st) return idx_db_failed(db, "raw_blocks");
    st.i64(1, height);
    int rc = st.step();
    if (rc == SQLITE_ROW) return 1;
    return rc == SQLITE_DONE ? 0 : idx_db_failed(db, "raw_blocks");
}

void idx_db_rawblock_put(sqlite3 *db, int64_t height, const uint8_t *raw, size_t len) {
    static const uint8_t empty = 0;
    if ((!raw && len) || len > 0x7FFFFFFF) return;
    if (!kept_table(db)) {
        idx_db_write_failed(db, "raw_kept");
        return;
    }
    idx_stmt st(db, "INSERT OR REPLACE INTO raw_blocks(height,raw) VALUES(?,?)");
    if (!st) return;
    st.i64(1, height);
    st.blob(2, raw ? raw : &empty, len);
    if (st.step() != SQLITE_DONE) {
        idx_db_write_failed(db, "raw_blocks");
        return;
    }
    idx_stmt k(db, "INSERT OR IGNORE INTO raw_kept(height) VALUES(?)");
    if (k) k.i64(1, height);
    if (!k || k.step() != SQLITE_DONE) {
        idx_db_write_failed(db, "raw_kept");
        return;
    }
    // A new height moves the check, when the list has one.
    if (sqlite3_changes(db) == 0) return;
    kept_sum sum;
    if (kept_check_get(db, &sum) == 1) {
        sum.add(height);
        kept_check_put(db, sum);
    }
}

int idx_db_rawblock_iter(sqlite3 *db, int64_t max_height, idx_rawblock_cb cb, void *user) {
    // A walk that cannot run to its end is a failure, never a shorter success: the replay
    // would rebuild the state from only part of the blocks.
    if (!cb) return -1;
    idx_stmt st(db, "SELECT height,raw FROM raw_blocks WHERE height<=? ORDER BY height ASC");
    if (!st) return idx_db_failed(db, "raw_blocks");
    st.i64(1, max_height);
    static const uint8_t empty = 0;
    int n = 0, rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        const uint8_t *raw = st.col_blob(1);
        size_t len = (size_t)st.col_bytes(1);
        n++;
        if (!cb(user, st.col_i64(0), raw ? raw : &empty, len)) return -1;
    }
    return rc == SQLITE_DONE ? n : idx_db_failed(db, "raw_blocks");
}

int idx_db_watch_add(sqlite3 *db, const uint8_t h160[20]) {
    if (!h160 || !db) return -1;
    // The new row and the rebuild mark land together: an address watched without the mark
    // would never get the outputs it received in blocks already synced.
    if (sqlite3_exec(db, "SAVEPOINT watch_add", nullptr, nullptr, nullptr) != SQLITE_OK)
        return idx_db_write_failed(db, "watch");
    int added = -1;
    {
        idx_stmt st(db, "INSERT OR IGNORE INTO watch(h160) VALUES(?)");
        if (st) {
            st.blob(1, h160, 20);
            if (st.step() == SQLITE_DONE) added = sqlite3_changes(db) > 0;
        }
        if (added < 0) idx_db_write_failed(db, "watch");
    }
    if (added > 0 && !meta_set(db, IDX_WALLET_REBUILD_KEY, IDX_WALLET_REBUILD_PENDING)) added = -1;
    if (added >= 0 && sqlite3_exec(db, "RELEASE watch_add", nullptr, nullptr, nullptr) != SQLITE_OK) {
        idx_db_write_failed(db, "watch");
        added = -1;
    }
    if (added < 0) sqlite3_exec(db, "ROLLBACK TO watch_add; RELEASE watch_add", nullptr, nullptr, nullptr);
    return added;
}

int idx_db_rebuild_get(sqlite3 *db, int64_t *target) {
    char v[32];
    int r = meta_get(db, IDX_WALLET_REBUILD_KEY, v, sizeof v);
    if (r <= 0) return r;
    char *end = nullptr;
    long long h = strtoll(v, &end, 10);
    if (!v[0] || *end || h < 0) return 1;  // pending (or unreadable: start over)
    if (target) *target = h;
    return 2;
}

static void mark_text(int64_t v, char out[32]) {
    if (v < 0)
        snprintf(out, 32, "%s", IDX_WALLET_REBUILD_PENDING);
    else
        snprintf(out, 32, "%lld", (long long)v);
}

int idx_db_rebuild_advance(sqlite3 *db, int64_t expect, int64_t walked) {
    idx_stmt st(db, "UPDATE meta SET v=? WHERE k=? AND v=?");
    if (!st) return idx_db_write_failed(db, "meta"), 0;
    char from[32], to[32];
    mark_text(expect, from);
    mark_text(walked, to);
    st.text(1, to);
    st.text(2, IDX_WALLET_REBUILD_KEY);
    st.text(3, from);
    if (st.step() != SQLITE_DONE) return idx_db_write_failed(db, "meta"), 0;
    return sqlite3_changes(db) > 0;
}

int idx_db_rebuild_clear(sqlite3 *db, int64_t expect) {
    // Only the mark this run worked for: an address added meanwhile set it to pending again.
    idx_stmt st(db, "DELETE FROM meta WHERE k=? AND v=?");
    if (!st) return idx_db_write_failed(db, "meta"), 0;
    char v[32];
    mark_text(expect, v);
    st.text(1, IDX_WALLET_REBUILD_KEY);
    st.text(2, v);
    if (st.step() != SQLITE_DONE) return idx_db_write_failed(db, "meta"), 0;
    return sqlite3_changes(db) > 0;
}

int idx_db_watch_list(sqlite3 *db, uint8_t (*out)[20], int cap) {
    if (!out || cap <= 0) return 0;
    idx_stmt st(db, "SELECT h160 FROM watch");
    if (!st) return idx_db_failed(db, "watch");
    int n = 0, rc = SQLITE_ROW;
    while (n < cap && (rc = st.step()) == SQLITE_ROW) {
        const uint8_t *h = st.col_blob(0);
        if (!h || st.col_bytes(0) != 20) continue;
        memcpy(out[n++], h, 20);
    }
    return idx_db_rows_or_fail(db, "watch", rc, n);
}

void idx_db_utxo_put(sqlite3 *db, const uint8_t txid[32], uint32_t vout, const uint8_t h160[20],
                     int64_t value, int64_t height) {
    if (!txid || !h160) return;
    idx_stmt st(db,
                "INSERT OR IGNORE INTO utxos(txid,vout,h160,value,height,spent_height) "
                "VALUES(?,?,?,?,?,NULL)");
    if (!st) return;
    st.blob(1, txid, 32);
    st.i64(2, vout);
    st.blob(3, h160, 20);
    st.i64(4, value);
    st.i64(5, height);
    if (st.step() != SQLITE_DONE) idx_db_write_failed(db, "utxos");
}

int idx_db_utxo_spend(sqlite3 *db, const uint8_t txid[32], uint32_t vout, int64_t height) {
    if (!txid) return 0;
    idx_stmt st(db, "UPDATE utxos SET spent_height=? WHERE txid=? AND vout=?");
    if (!st) return 0;
    st.i64(1, height);
    st.blob(2, txid, 32);
    st.i64(3, vout);
    if (st.step() != SQLITE_DONE) return idx_db_write_failed(db, "utxos"), 0;
    return sqlite3_changes(db);
}

int64_t idx_db_utxo_min_unspent(sqlite3 *db) {
    idx_stmt st(db, "SELECT MIN(height) FROM utxos WHERE spent_height IS NULL");
    if (!st || st.step() != SQLITE_ROW) return idx_db_failed(db, "utxos") * 2;
    if (st.col_type(0) == SQLITE_NULL) return -1;
    return st.col_i64(0);
}

int idx_db_utxos(sqlite3 *db, const uint8_t h160[20], idx_utxo_cb cb, void *user) {
    if (!h160) return 0;
    idx_stmt st(db,
                "SELECT txid,vout,value,height FROM utxos WHERE h160=? AND spent_height IS NULL "
                "ORDER BY value DESC");
    if (!st) return idx_db_failed(db, "utxos");
    st.blob(1, h160, 20);
    int n = 0, rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        const uint8_t *txid = st.col_blob(0);
        if (!txid || st.col_bytes(0) != 32) continue;
        if (cb) cb(user, txid, (uint32_t)st.col_i64(1), st.col_i64(2), st.col_i64(3));
        n++;
    }
    return idx_db_rows_or_fail(db, "utxos", rc, n);
}
