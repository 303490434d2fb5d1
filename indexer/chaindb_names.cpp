// Chain db: ownership epochs, the name projection and single-name lookups.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "statemachine/sm.h"

// ---- projection ----

int idx_db_project(sqlite3 *db, sm_state *s) {
    // The three tables are emptied and written again in full from the state, then the height and
    // the check value go into meta. All of it sits inside one savepoint, so another connection
    // sees the old projection or the new one, not a mix. The first failing step clears ok, which
    // skips the steps after it and leads to the rollback. Returns 1 once released and 0 on
    // failure, null arguments included.
    if (!db || !s) return 0;
    // A savepoint, so that a rollback can write the projection inside its own transaction.
    if (idx_db_exec1(db, "SAVEPOINT project") != SQLITE_DONE) return idx_db_write_failed(db, "names"), 0;
    // The table being written when a statement failed, so the failure names it.
    const char *table = "names";
    // The comma operator sets table just before its DELETE runs and && stops at the first failure,
    // so table still names the statement that failed. If the DELETE on commits fails, muts is not
    // touched and table reads "commits".
    bool ok = idx_db_exec1(db, "DELETE FROM names") == SQLITE_DONE &&
              (table = "commits", idx_db_exec1(db, "DELETE FROM commits") == SQLITE_DONE) &&
              (table = "muts", idx_db_exec1(db, "DELETE FROM muts") == SQLITE_DONE);
    if (ok) {
        table = "names";
        idx_stmt st(db,
                    "INSERT INTO names(name,owner,owner_type,lease_expiry,st,seller,seller_type,"
                    "price,offer_expiry,buyer,burn_leg,pay_leg,reserve_expiry) "
                    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
        ok = (bool)st;
        // One prepared INSERT serves all rows: it is reset, then parameters 1 to 13 are bound
        // anew. They follow the column list of the INSERT, so a new column must be added here and
        // in the SELECT and column numbers of idx_db_load_state.
        for (int32_t i = 0; ok && i < s->n_rows; i++) {
            const sm_row &r = s->rows[i];
            st.reset();
            st.text(1, r.name, r.name_len);
            st.blob(2, r.owner, 20);
            st.i64(3, r.owner_type);
            st.i64(4, r.lease_expiry);
            st.i64(5, r.st);
            st.blob(6, r.seller, 20);
            st.i64(7, r.seller_type);
            st.i64(8, r.price);
            st.i64(9, r.offer_expiry);
            st.blob(10, r.buyer, 20);
            // SQLite integers are signed 64-bit. The cast keeps the bit pattern and
            // idx_db_load_state casts back, so 2^64-1 is stored as -1 and returns as 2^64-1.
            st.i64(11, (int64_t)r.burn_leg);
            st.i64(12, (int64_t)r.pay_leg);
            st.i64(13, r.reserve_expiry);
            ok = st.step() == SQLITE_DONE;
        }
    }
    if (ok) {
        table = "commits";
        idx_stmt st(db,
                    "INSERT INTO commits(commitment,commit_height,tx_index,commit_time) "
                    "VALUES(?,?,?,?)");
        ok = (bool)st;
        for (int32_t i = 0; ok && i < s->n_commits; i++) {
            const sm_commit &c = s->commits[i];
            st.reset();
            st.blob(1, c.hash, 32);
            st.i64(2, c.height);
            st.i64(3, c.tx_index);
            st.i64(4, c.time);
            ok = st.step() == SQLITE_DONE;
        }
    }
    if (ok) {
        table = "muts";
        idx_stmt st(db, "INSERT INTO muts(owner,height) VALUES(?,?)");
        ok = (bool)st;
        for (int32_t i = 0; ok && i < s->n_muts; i++) {
            st.reset();
            st.blob(1, s->muts[i].hash160, 20);
            st.i64(2, s->muts[i].height);
            ok = st.step() == SQLITE_DONE;
        }
    }
    if (!ok) idx_db_write_failed(db, table);
    // The height and the check value are written last and inside the same savepoint, so they
    // cannot describe rows that were rolled back.
    if (ok) {
        char h[32];
        snprintf(h, sizeof h, "%lld", (long long)s->height);
        ok = meta_set(db, "proj_height", h);  // notes its own failure
        char check[IDX_PROJ_CHECK_SIZE];
        idx_proj_check_of_state(s, check);
        ok = ok && meta_set(db, "proj_check", check);
    }
    if (ok && idx_db_exec1(db, "RELEASE project") == SQLITE_DONE) return 1;
    if (ok) idx_db_write_failed(db, "names");
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE has to follow.
    // Without it the savepoint would stay on the caller's transaction, or keep a transaction of
    // its own open.
    idx_db_exec1(db, "ROLLBACK TO project");
    idx_db_exec1(db, "RELEASE project");
    return 0;
}

// Gives the height stored by idx_db_project, -1 when none has been stored, and -2 when meta cannot
// be read or the value is malformed.
int64_t idx_db_projected_height(sqlite3 *db) {
    char buf[32];
    int r = meta_get(db, "proj_height", buf, sizeof buf);
    if (r < 0) return -2;
    if (r == 0) return -1;
    char *end = nullptr;
    long long v = strtoll(buf, &end, 10);
    // The whole text must be a number: "120" passes, while "120x" stops at the x and fails. Empty
    // text needs its own test, because strtoll then leaves end on the terminator. Doubling a
    // helper result of -1 gives the same -2 as a failed read.
    if (!buf[0] || *end || v < 0) return idx_db_failed_text("meta", "the value of 'proj_height' is not a height") * 2;
    return v;
}

// One line per malformed row (the first few), so a damaged file is noticed without flooding.
static void skipped(int *count, const char *table, const char *why) {
    // The count goes on past 16, so idx_db_load_state can print the total at the end.
    if (++*count <= 16) fprintf(stderr, "db: skipping %s row with %s\n", table, why);
}

// Leaves out unchanged when the column is NULL or not 20 bytes long, so callers check the size
// first or start from a zeroed buffer.
static void copy20(idx_stmt &st, int col, uint8_t out[20]) {
    const uint8_t *b = st.col_blob(col);
    if (b && st.col_bytes(col) == 20) memcpy(out, b, 20);
}

// Reads back the tables that idx_db_project wrote and returns the number of rows loaded. A
// malformed row does not stop the reading: it is counted and turns the final result into -1. After
// a failure s can hold part of the rows, since nothing here takes them out again, so it must not
// be used as a complete state.
int idx_db_load_state(sqlite3 *db, sm_state *s) {
    if (!db || !s) return 0;
    int n = 0, bad = 0;
    {
        idx_stmt st(db,
                    "SELECT name,owner,owner_type,lease_expiry,st,seller,seller_type,price,"
                    "offer_expiry,buyer,burn_leg,pay_leg,reserve_expiry FROM names");
        if (!st) return idx_db_failed(db, "names");
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            const char *name = st.col_text(0);
            int len = st.col_bytes(0);
            // memchr refuses a name with a zero byte inside, which C string functions would take
            // for its end.
            if (!name || len < 1 || len > SM_NAME_MAX || memchr(name, 0, (size_t)len)) {
                skipped(&bad, "names", "a name outside 1..32 bytes");
                continue;
            }
            bool sizes = true;
            // Columns 1, 5 and 9 are owner, seller and buyer. They are checked before sm_add_name,
            // so a row with a bad hash does not enter the state half filled. The seller and buyer
            // must have 20 bytes even when unused, as idx_db_project writes 20 bytes for them
            // whatever the status.
            for (int c : {1, 5, 9}) {
                st.col_blob(c);
                sizes &= st.col_bytes(c) == 20;
            }
            if (!sizes) {
                skipped(&bad, "names", "a hash160 that is not 20 bytes");
                continue;
            }
            sm_row *r = sm_add_name(s, name, (size_t)len);
            if (!r) return -1;
            copy20(st, 1, r->owner);
            r->owner_type = (uint8_t)st.col_i64(2);
            r->lease_expiry = st.col_i64(3);
            r->st = (uint32_t)st.col_i64(4);
            copy20(st, 5, r->seller);
            r->seller_type = (uint8_t)st.col_i64(6);
            r->price = st.col_i64(7);
            r->offer_expiry = st.col_i64(8);
            copy20(st, 9, r->buyer);
            r->burn_leg = (uint64_t)st.col_i64(10);
            r->pay_leg = (uint64_t)st.col_i64(11);
            r->reserve_expiry = st.col_i64(12);
            // Called after the last field is set, so that it works on the loaded values and not on
            // those of a fresh row.
            sm_row_reindex(s, r);
            n++;
        }
        // The loop ends on errors as well as at the end of the table; only SQLITE_DONE means that
        // every row was read.
        if (rc != SQLITE_DONE) return idx_db_failed(db, "names");
    }
    {
        idx_stmt st(db, "SELECT commitment,commit_height,tx_index,commit_time FROM commits");
        if (!st) return idx_db_failed(db, "commits");
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            const uint8_t *h = st.col_blob(0);
            if (!h || st.col_bytes(0) != 32) {
                skipped(&bad, "commits", "a commitment that is not 32 bytes");
                continue;
            }
            sm_commit_add(s, h, st.col_i64(1), (int32_t)st.col_i64(2), st.col_i64(3));
            n++;
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "commits");
    }
    {
        idx_stmt st(db, "SELECT owner,height FROM muts");
        if (!st) return idx_db_failed(db, "muts");
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            const uint8_t *h = st.col_blob(0);
            if (!h || st.col_bytes(0) != 20) {
                skipped(&bad, "muts", "a hash160 that is not 20 bytes");
                continue;
            }
            sm_bump_mutation(s, h, st.col_i64(1));
            n++;
        }
        if (rc != SQLITE_DONE) return idx_db_failed(db, "muts");
    }
    if (bad > 16) fprintf(stderr, "db: %d malformed projection rows skipped in all\n", bad);
    // One bad row is enough to refuse the load: 500 good rows and one bad one give -1, not 500.
    if (bad) {
        fprintf(stderr, "db: the projection is damaged; the state must be rebuilt from the blocks\n");
        return -1;
    }
    return n;
}

// ---- lookups ----

int idx_db_name_row(sqlite3 *db, const char *name, idx_name_row *out) {
    if (!name || !out) return 0;
    // Cleared before the query, so an unknown name or a hash of the wrong size leaves zeros and
    // not the caller's old contents. Returns 1 for a found name and 0 for an unknown one.
    memset(out, 0, sizeof *out);
    idx_stmt st(db,
                "SELECT owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,"
                "buyer,burn_leg,pay_leg,reserve_expiry FROM names WHERE name=?");
    if (!st) return idx_db_failed(db, "names");
    st.text(1, name);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return idx_db_failed(db, "names");
    copy20(st, 0, out->owner);
    out->owner_type = (int32_t)st.col_i64(1);
    out->lease_expiry = st.col_i64(2);
    out->st = (int32_t)st.col_i64(3);
    copy20(st, 4, out->seller);
    out->seller_type = (int32_t)st.col_i64(5);
    out->price = st.col_i64(6);
    out->offer_expiry = st.col_i64(7);
    copy20(st, 8, out->buyer);
    out->burn_leg = st.col_i64(9);
    out->pay_leg = st.col_i64(10);
    out->reserve_expiry = st.col_i64(11);
    return 1;
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int idx_db_owned(sqlite3 *db, const char *owner_hex, idx_owned_cb cb, void *user) {
    // Malformed hex gives 0, the same answer as an owner without names. The length test also
    // bounds the loop below, whose last read is digit 39.
    if (!owner_hex || strlen(owner_hex) != 40) return 0;
    uint8_t h[20];
    for (int i = 0; i < 20; i++) {
        int hi = hexval(owner_hex[2 * i]), lo = hexval(owner_hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        // Two digits make one byte, the high one first: "a3" gives hi 10 and lo 3, and 10 << 4 | 3
        // is 163.
        h[i] = (uint8_t)(hi << 4 | lo);
    }
    idx_stmt st(db, "SELECT name,lease_expiry,st FROM names WHERE owner=? ORDER BY name");
    if (!st) return idx_db_failed(db, "names");
    st.blob(1, h, 20);
    int n = 0, rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        char name[SM_NAME_MAX + 1];
        st.col_copy(0, name, sizeof name);
        // cb may be null; the call then only counts the names.
        if (cb) cb(user, name, st.col_i64(1), (int32_t)st.col_i64(2));
        n++;
    }
    return idx_db_rows_or_fail(db, "names", rc, n);
}

int idx_db_resolve(sqlite3 *db, const char *name, char owner_hex[41], int32_t *stc) {
    if (!name || !owner_hex) return 0;
    idx_stmt st(db, "SELECT owner,st FROM names WHERE name=?");
    if (!st) return idx_db_failed(db, "names");
    st.text(1, name);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return idx_db_failed(db, "names");
    // Starts as zeros because copy20 skips a blob of the wrong size; such a row gives forty zero
    // digits, not stack contents.
    uint8_t h[20] = {0};
    copy20(st, 0, h);
    idx_bytes_to_hex(h, 20, owner_hex);
    if (stc) *stc = (int32_t)st.col_i64(1);
    return 1;
}

// ---- epochs ----

void idx_db_epochs_mark(sqlite3 *db, int64_t height) {
    // OR IGNORE keeps the height already stored: after a mark at 100, a call with 150 leaves 100.
    // idx_db_epochs_update can therefore call this for each block.
    idx_stmt st(db, "INSERT OR IGNORE INTO meta(k,v) VALUES('epochs_from',?)");
    if (!st) return;
    char h[32];
    snprintf(h, sizeof h, "%lld", (long long)height);
    st.text(1, h);
    if (st.step() != SQLITE_DONE) idx_db_write_failed(db, "meta");
}

void idx_db_epochs_wipe(sqlite3 *db) {
    if (!db) return;
    // The marker must go with the rows. Left behind, it would survive the next idx_db_epochs_mark,
    // and idx_db_owner_at would take heights from the old start on as covered.
    if (sqlite3_exec(db, "DELETE FROM epochs; DELETE FROM meta WHERE k='epochs_from';", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        idx_db_write_failed(db, "epochs");
}

static void epoch_put(idx_stmt &put, const char *name, size_t len, int64_t h, const uint8_t *owner,
                      int owner_type) {
    // A null owner is stored as SQL NULL and means that the name has no owner from h on.
    put.reset();
    put.text(1, name, len);
    put.i64(2, h);
    if (owner)
        put.blob(3, owner, 20);
    else
        put.null(3);
    put.i64(4, owner_type);
    if (put.step() != SQLITE_DONE) idx_db_write_failed(sqlite3_db_handle(put.s), "epochs");
}

// Adds rows only for names whose owner changed at h. If a name was last recorded at 100 with owner
// A and the state at 150 says B, a row (150, B) is added; if the state no longer holds it, (150,
// NULL); if it is still A, nothing.
void idx_db_epochs_update(sqlite3 *db, sm_state *s, int64_t h) {
    if (!db || !s) return;
    // The newest epoch at or below h of every name, from one pass in key order (the last row
    // of a name wins). Only names of the state are written by the first step, so the second
    // step may use the same snapshot.
    struct newest_owner {
        uint8_t owner[20];
        bool has;  // a 20-byte owner (not NULL)
    };
    std::unordered_map<std::string, newest_owner> newest;
    {
        idx_stmt scan(db,
                      "SELECT name, owner FROM epochs WHERE start_height<=? ORDER BY name, "
                      "start_height");
        if (!scan) {
            idx_db_failed(db, "epochs");
            return;
        }
        scan.i64(1, h);
        int rc;
        while ((rc = scan.step()) == SQLITE_ROW) {
            const char *name = scan.col_text(0);
            int len = scan.col_bytes(0);
            if (!name) continue;
            newest_owner &n = newest[std::string(name, (size_t)len)];
            const uint8_t *o = scan.col_blob(1);
            // Set anew for each row, so a later NULL row cancels an owner recorded before it.
            n.has = o && scan.col_bytes(1) == 20;
            if (n.has) memcpy(n.owner, o, 20);
        }
        // Written from a partial history the epochs would be wrong: write nothing.
        if (rc != SQLITE_DONE) {
            idx_db_failed(db, "epochs");
            return;
        }
    }
    // One transaction for the block's changes: far fewer syncs, and a crash leaves the block
    // either recorded or not.
    bool tx = idx_db_exec1(db, "SAVEPOINT epochs_update") == SQLITE_DONE;
    {
        idx_stmt put(db,
                     "INSERT OR REPLACE INTO epochs(name,start_height,owner,owner_type) "
                     "VALUES(?,?,?,?)");
        if (put) {
            for (int32_t i = 0; i < s->n_rows; i++) {
                const sm_row &r = s->rows[i];
                auto it = newest.find(std::string(r.name, r.name_len));
                // Only the 20 owner bytes are compared. A name without history, or whose last row
                // is NULL, counts as changed and starts a new epoch.
                bool same = it != newest.end() && it->second.has &&
                            memcmp(it->second.owner, r.owner, 20) == 0;
                if (!same) epoch_put(put, r.name, r.name_len, h, r.owner, r.owner_type);
            }
            // Names owned in the history that the state no longer holds.
            for (auto &[name, n] : newest) {
                // A name whose last row is already NULL needs no second one. A name longer than
                // SM_NAME_MAX is taken as absent from the state, so its epoch ends without a
                // lookup.
                if (!n.has || name.size() > (size_t)SM_NAME_MAX) {
                    if (n.has) epoch_put(put, name.data(), name.size(), h, nullptr, 0);
                    continue;
                }
                if (!sm_lookup(s, name.c_str())) epoch_put(put, name.data(), name.size(), h, nullptr, 0);
            }
        }
    }
    // Runs before the RELEASE, so the start of the history is stored together with the first
    // epochs.
    idx_db_epochs_mark(db, h);
    if (tx) idx_db_exec1(db, "RELEASE epochs_update");
}

// Returns 1 with the owner, 0 when the name surely had none at that height, and -1 when the
// history cannot tell. Both output pointers may be null.
int idx_db_owner_at(sqlite3 *db, const char *name, size_t len, int64_t height, uint8_t owner[20],
                    int32_t *owner_type) {
    if (!name) return -1;
    {
        idx_stmt st(db,
                    "SELECT owner,owner_type FROM epochs WHERE name=? AND start_height<=? ORDER "
                    "BY start_height DESC LIMIT 1");
        if (!st) return -1;
        st.text(1, name, len);
        st.i64(2, height);
        int rc = st.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return idx_db_failed(db, "epochs");
        if (rc == SQLITE_ROW) {
            const uint8_t *o = st.col_blob(0);
            if (!o || st.col_bytes(0) != 20) return 0;
            if (owner) memcpy(owner, o, 20);
            if (owner_type) *owner_type = (int32_t)st.col_i64(1);
            return 1;
        }
    }
    char buf[32];
    // With no epoch at or below height, the answer depends on whether the history covers that
    // height. No marker, or a height before it, means unknown.
    if (meta_get(db, "epochs_from", buf, sizeof buf) <= 0) return -1;
    int64_t from = strtoll(buf, nullptr, 10);
    if (height < from) return -1;
    idx_stmt first(db, "SELECT MIN(start_height) FROM epochs WHERE name=?");
    if (!first) return -1;
    first.text(1, name, len);
    int frc = first.step();
    if (frc != SQLITE_ROW) return idx_db_failed(db, "epochs");  // an aggregate gives one row
    // The name has no epoch at all. If names still holds it, its history is incomplete and the
    // answer is unknown; if not, it had no owner.
    if (first.col_type(0) == SQLITE_NULL) {
        idx_stmt reg(db, "SELECT 1 FROM names WHERE name=?");
        if (!reg) return -1;
        reg.text(1, name, len);
        int rc = reg.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return idx_db_failed(db, "names");
        return rc == SQLITE_ROW ? -1 : 0;
    }
    // Here no epoch starts at or below height, although the history covers it. With a history from
    // 100, a height of 120 and a first epoch at 130, the name had no owner yet and the result is
    // 0.
    return first.col_i64(0) == from ? -1 : 0;
}
