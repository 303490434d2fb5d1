// Chain db: the name projection's own check. SQLite finds a page it cannot parse, but not a
// value that changed inside a well-formed page; the projection is answered from by every
// subsystem, so it carries a digest of its rows (meta key `proj_check`, written in the same
// transaction as the rows) that is compared before the rows are trusted.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ground/codec.h"
#include "ground/sm_hash.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "statemachine/sm.h"

namespace {

// One table's digest: SHA-256 of each row's column values, added up modulo 2^256, so the
// order in which rows are stored or read does not matter (a row stored twice counts twice).
struct table_sum {
    uint8_t sum[32] = {};
    uint64_t rows = 0;

    void add_row(sha256_ctx *c) {
        uint8_t h[32];
        sha256_final(c, h);
        unsigned carry = 0;
        for (int i = 0; i < 32; i++) {
            carry += (unsigned)sum[i] + h[i];
            sum[i] = (uint8_t)carry;
            carry >>= 8;
        }
        rows++;
    }
    void hex(const char *tag, char out[65]) const {
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, (const uint8_t *)"VNproj1", 7);
        sha256_update(&c, (const uint8_t *)tag, (uint32_t)strlen(tag));
        uint8_t n[8];
        for (int i = 0; i < 8; i++) n[i] = (uint8_t)(rows >> (8 * i));
        sha256_update(&c, n, 8);
        sha256_update(&c, sum, 32);
        uint8_t d[32];
        sha256_final(&c, d);
        idx_bytes_to_hex(d, 32, out);
    }
};

// Column values as typed bytes: the same for a value bound by the writer and read back.
void put_int(sha256_ctx *c, int64_t v) {
    uint8_t b[9] = {'i'};
    for (int i = 0; i < 8; i++) b[1 + i] = (uint8_t)((uint64_t)v >> (8 * i));
    sha256_update(c, b, 9);
}
void put_bytes(sha256_ctx *c, char type, const void *p, size_t n) {
    uint8_t b[5] = {(uint8_t)type, (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
    sha256_update(c, b, 5);
    if (n) sha256_update(c, (const uint8_t *)p, (uint32_t)n);
}
void put_column(sha256_ctx *c, sqlite3_stmt *s, int col) {
    switch (sqlite3_column_type(s, col)) {
        case SQLITE_INTEGER: put_int(c, sqlite3_column_int64(s, col)); break;
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(s, col);
            put_bytes(c, 'f', &d, sizeof d);
            break;
        }
        case SQLITE_TEXT: {
            const unsigned char *t = sqlite3_column_text(s, col);
            put_bytes(c, 't', t, (size_t)sqlite3_column_bytes(s, col));
            break;
        }
        case SQLITE_BLOB: {
            const void *b = sqlite3_column_blob(s, col);
            put_bytes(c, 'b', b, (size_t)sqlite3_column_bytes(s, col));
            break;
        }
        default: put_bytes(c, 'n', nullptr, 0); break;
    }
}

const char *const (&TABLES)[3] = IDX_PROJ_TABLES;

// The checks of the three tables as stored: "<names> <commits> <muts>", 64 hex digits each.
constexpr size_t CHECK_LEN = 3 * 64 + 2;

void join(const table_sum (&t)[3], char out[CHECK_LEN + 1]) {
    for (int i = 0; i < 3; i++) {
        t[i].hex(TABLES[i], out + 65 * i);
        if (i < 2) out[65 * i + 64] = ' ';
    }
    out[CHECK_LEN] = 0;
}

// Sums every row of one table; -1 (noted) when it cannot be read to its end.
int sum_rows(sqlite3 *db, const char *table, const char *sql, int cols, table_sum *t, table_sum *owner_pairs = nullptr) {
    idx_stmt st(db, sql);
    if (!st) return idx_db_failed(db, table);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        sha256_ctx c;
        sha256_init(&c);
        for (int i = 0; i < cols; i++) put_column(&c, st.s, i);
        t->add_row(&c);
        if (owner_pairs) {  // (rowid, owner): what the owner index must hold
            sha256_init(&c);
            put_column(&c, st.s, cols);
            put_column(&c, st.s, 1);
            owner_pairs->add_row(&c);
        }
    }
    return rc == SQLITE_DONE ? 0 : idx_db_failed(db, table);
}

// The check of the rows as a reader finds them. Names are read through the name index and
// the owner index is read on its own, so a look-up by either finds the rows summed here.
// 1, -1 noted, or 0 when the owner index holds other rows than the table.
int check_of_db(sqlite3 *db, char out[CHECK_LEN + 1]) {
    table_sum t[3], pairs, index_pairs;
    if (sum_rows(db, "names",
                 "SELECT name,owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,"
                 "buyer,burn_leg,pay_leg,reserve_expiry,rowid FROM names ORDER BY name",
                 13, &t[0], &pairs) < 0)
        return -1;
    {
        idx_stmt st(db, "SELECT rowid,owner FROM names INDEXED BY names_owner ORDER BY owner");
        if (!st) return idx_db_failed(db, "names");
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            sha256_ctx c;
            sha256_init(&c);
            put_column(&c, st.s, 0);
            put_column(&c, st.s, 1);
            index_pairs.add_row(&c);
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "names");
    }
    if (sum_rows(db, "commits", "SELECT commitment,commit_height,tx_index,commit_time FROM commits", 4, &t[1]) < 0 ||
        sum_rows(db, "muts", "SELECT owner,height FROM muts", 2, &t[2]) < 0)
        return -1;
    join(t, out);
    return pairs.rows == index_pairs.rows && !memcmp(pairs.sum, index_pairs.sum, 32) ? 1 : 0;
}

// A read transaction of our own unless the caller holds one: the stored check and the
// rows it covers come from one snapshot while the sync thread writes.
struct read_snapshot {
    sqlite3 *db;
    bool own;
    explicit read_snapshot(sqlite3 *d) : db(d), own(d && sqlite3_get_autocommit(d)) {
        if (own) own = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~read_snapshot() {
        if (own) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

// Compares the rows with the stored check (in the caller's snapshot). 1 matches, 0 no
// check stored, -1 noted. `key` gets "<proj_height> <check>"; when it equals `known` (a
// projection this connection verified before) the rows are not read again.
int verify_in_snapshot(sqlite3 *db, const char *known, char key[IDX_PROJ_KEY_SIZE]) {
    char stored[CHECK_LEN + 8], height[32] = "";
    key[0] = 0;
    int r = meta_get(db, "proj_check", stored, sizeof stored);
    if (r < 0) return r;
    if (r == 0) {
        // Nothing vouches for rows without a check (deleted with it, or written before it
        // existed): they are rebuilt, never signed as they stand. Only an empty projection
        // (a file no block was folded into yet) needs none.
        idx_stmt st(db, "SELECT EXISTS(SELECT 1 FROM names) OR EXISTS(SELECT 1 FROM commits)"
                        " OR EXISTS(SELECT 1 FROM muts)");
        if (!st || st.step() != SQLITE_ROW) return idx_db_failed(db, "names");
        if (st.col_i64(0) == 0) return 0;
        // A check the table holds that its key index does not find is the index's damage,
        // not the rows'.
        idx_stmt raw(db, "SELECT 1 FROM meta NOT INDEXED WHERE k='proj_check'");
        const int rc = raw ? raw.step() : SQLITE_ERROR;
        if (rc == SQLITE_ROW)
            return idx_db_failed_text("meta", "the key index does not find the stored check of the projection");
        if (rc != SQLITE_DONE) return idx_db_failed(db, "meta");
        return idx_db_failed_text("names", "the rows have no stored check");
    }
    if (meta_get(db, "proj_height", height, sizeof height) < 0) return -1;
    snprintf(key, IDX_PROJ_KEY_SIZE, "%s %s", height, stored);
    if (known && known[0] && !strcmp(known, key)) return 1;
    char now[CHECK_LEN + 1];
    int c = check_of_db(db, now);
    if (c < 0) return -1;
    if (c == 0) return idx_db_failed_text("names", "the owner index does not match the rows");
    if (strlen(stored) != CHECK_LEN) return idx_db_failed_text("meta", "the projection's stored check is malformed");
    for (int i = 0; i < 3; i++)
        if (memcmp(stored + 65 * i, now + 65 * i, 64) != 0)
            return idx_db_failed_text(TABLES[i], "the rows do not match their stored check");
    return 1;
}

}  // namespace

const char *const IDX_PROJ_TABLES[3] = {"names", "commits", "muts"};

bool idx_db_proj_table(const char *table) {
    for (const char *t : IDX_PROJ_TABLES)
        if (table && !strcmp(t, table)) return true;
    return false;
}

void idx_proj_check_of_state(const sm_state *s, char out[IDX_PROJ_CHECK_SIZE]) {
    static_assert(IDX_PROJ_CHECK_SIZE == CHECK_LEN + 1, "check size");
    table_sum t[3];
    for (int32_t i = 0; i < s->n_rows; i++) {
        const sm_row &r = s->rows[i];
        sha256_ctx c;
        sha256_init(&c);
        put_bytes(&c, 't', r.name, r.name_len);
        put_bytes(&c, 'b', r.owner, 20);
        put_int(&c, r.owner_type);
        put_int(&c, r.lease_expiry);
        put_int(&c, r.st);
        put_bytes(&c, 'b', r.seller, 20);
        put_int(&c, r.seller_type);
        put_int(&c, r.price);
        put_int(&c, r.offer_expiry);
        put_bytes(&c, 'b', r.buyer, 20);
        put_int(&c, (int64_t)r.burn_leg);
        put_int(&c, (int64_t)r.pay_leg);
        put_int(&c, r.reserve_expiry);
        t[0].add_row(&c);
    }
    for (int32_t i = 0; i < s->n_commits; i++) {
        const sm_commit &m = s->commits[i];
        sha256_ctx c;
        sha256_init(&c);
        put_bytes(&c, 'b', m.hash, 32);
        put_int(&c, m.height);
        put_int(&c, m.tx_index);
        put_int(&c, m.time);
        t[1].add_row(&c);
    }
    for (int32_t i = 0; i < s->n_muts; i++) {
        sha256_ctx c;
        sha256_init(&c);
        put_bytes(&c, 'b', s->muts[i].hash160, 20);
        put_int(&c, s->muts[i].height);
        t[2].add_row(&c);
    }
    join(t, out);
}

int idx_db_proj_verify(sqlite3 *db) {
    if (!db) return -1;
    read_snapshot snap(db);
    char key[IDX_PROJ_KEY_SIZE];
    return verify_in_snapshot(db, nullptr, key);
}

int idx_db_load_state_checked(sqlite3 *db, sm_state *s) {
    int n = idx_db_load_state(db, s);
    if (n < 0) return n;
    read_snapshot snap(db);
    char key[IDX_PROJ_KEY_SIZE];
    return verify_in_snapshot(db, nullptr, key) < 0 ? -1 : n;
}

int idx_db_proj_seal(sqlite3 *db) {
    char now[CHECK_LEN + 1];
    if (!db || check_of_db(db, now) != 1) return 0;
    return meta_set(db, "proj_check", now);
}

int idx_db_proj_trusted(sqlite3 *db, idx_proj_guard *g) {
    if (!db) return -1;
    int64_t version = -1;
    {
        idx_stmt st(db, "PRAGMA data_version");
        if (st && st.step() == SQLITE_ROW) version = st.col_i64(0);
    }
    if (g && version >= 0 && version == g->version) {
        if (g->ok) return 1;
        if (g->table[0]) return idx_db_failed_text(g->table, g->msg);  // nothing changed since
    }
    {
        // A file that is not a chain db yet has nothing to verify; its readers say so.
        idx_stmt st(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='meta'");
        if (st && st.step() == SQLITE_DONE) return 1;
    }
    int v;
    char key[IDX_PROJ_KEY_SIZE];
    {
        read_snapshot snap(db);
        v = verify_in_snapshot(db, g && g->ok ? g->key : nullptr, key);
    }
    if (g) {
        g->version = version;
        g->ok = v >= 0;
        snprintf(g->key, sizeof g->key, "%s", v >= 0 ? key : "");
        g->table[0] = g->msg[0] = 0;
        char line[300];
        // Damage stays until the sync thread rebuilds (which changes the data version); a
        // busy or failed read is tried again.
        if (v < 0 && idx_db_fault(line, sizeof line) && !strncmp(line, "chain db damaged: ", 18)) {
            snprintf(g->table, sizeof g->table, "%s", idx_db_fault_table());
            const char *m = line + 18 + strlen(g->table) + 2;
            snprintf(g->msg, sizeof g->msg, "%s", m < line + strlen(line) ? m : "");
        }
    }
    return v < 0 ? -1 : 1;
}

int idx_db_proj_make_writable(sqlite3 *db) {
    if (!db) return 0;
    static const char *const CREATE[3] = {
        "CREATE TABLE names(name TEXT PRIMARY KEY, owner BLOB, owner_type INT,"
        " lease_expiry INT, st INT, seller BLOB, seller_type INT, price INT, offer_expiry INT,"
        " buyer BLOB, burn_leg INT, pay_leg INT, reserve_expiry INT);"
        "CREATE INDEX names_owner ON names(owner);",
        "CREATE TABLE commits(commitment BLOB, commit_height INT, tx_index INT, commit_time INT);",
        "CREATE TABLE muts(owner BLOB PRIMARY KEY, height INT);",
    };
    // Each table is cleared only to see whether it can be, in a transaction that is rolled
    // back: the rebuild clears it in its own, so a rebuild that fails leaves the rows.
    bool unwalkable[3] = {false, false, false}, any = false;
    for (int i = 0; i < 3; i++) {
        char sql[64];
        snprintf(sql, sizeof sql, "DELETE FROM %s", TABLES[i]);
        int u = idx_db_unwalkable(db, sql, TABLES[i]);
        if (u < 0) return 0;
        unwalkable[i] = u == 1;
        any |= unwalkable[i];
    }
    if (!any) return 1;
    // Their pages cannot even be walked to free them: each such table leaves the schema with
    // its indexes and an empty one takes its place; the pages left behind are dropped by the
    // VACUUM below. The new schema version makes every connection reload the schema.
    if (!idx_db_begin_mend(db, "names")) return 0;
    const char *table = "names";
    bool ok = true;
    for (int i = 0; ok && i < 3; i++) {
        if (!unwalkable[i]) continue;
        table = TABLES[i];
        ok = idx_db_schema_replace(db, TABLES[i], nullptr, CREATE[i]) == 1;
    }
    if (!ok || idx_db_exec1(db, "COMMIT") != SQLITE_DONE) {
        if (ok) idx_db_write_failed(db, table);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    return 2;
}
