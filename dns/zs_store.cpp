// Zone store dns-<coin>.db: per name, the admitted state ops (one row per key) and one name
// row with the owner seen at the last admission, the floor, the bytes used and the last
// CLEAR. Admission is its one writer and decides every op the same way on every node.
//
// Keys, op ids, op bytes and owners are bound as blobs: SQLite orders blobs apart from text,
// and readers walk keys in blob order.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dbkit/sql_stmt.h"
#include "dns/zs.h"
#include "ground/dbfile.h"

namespace {

// A row's blob is the whole signed op, not the bare value. sum_bytes counts the blobs of the
// name's rows plus its stored CLEAR, and floor is the lowest anchor a PUT or DEL may carry. WAL
// lets readers go on while an admission writes.
const char SCHEMA[] =
    "PRAGMA journal_mode=WAL;CREATE TABLE IF NOT EXISTS st_rows(  name TEXT NOT NULL, key BLOB "
    "NOT NULL, op INTEGER, anchor INTEGER,  op_id BLOB, blob BLOB, PRIMARY KEY(name, key));"
    "CREATE TABLE IF NOT EXISTS st_names(  name TEXT PRIMARY KEY, owner BLOB, floor INTEGER, "
    "sum_bytes INTEGER,  clear_id BLOB, clear_blob BLOB);";

// Indexes both SQL and zs_state::q, so an entry added here needs its statement at the same place
// in SQL.
enum {
    Q_DUP_ROW,
    Q_DUP_CLEAR,
    Q_META_GET,
    // On an existing row this leaves clear_id and clear_blob alone, so a PUT or DEL does not lose
    // the name's last CLEAR.
    Q_META_PUT,
    Q_META_PUT_CLEAR,
    Q_META_DEL,
    Q_ROWS_WIPE,
    // Strictly below: a row anchored at the CLEAR's own height survives.
    Q_ROWS_BELOW,
    Q_ROWS_SUM,
    Q_ROW_GET,
    Q_ROW_PUT,
    Q_COUNT
};

const char *const SQL[Q_COUNT] = {
    "SELECT 1 FROM st_rows WHERE name=?1 AND op_id=?2",
    "SELECT 1 FROM st_names WHERE name=?1 AND clear_id=?2",
    "SELECT owner, floor, sum_bytes FROM st_names WHERE name=?1",
    "INSERT INTO st_names(name,owner,floor,sum_bytes) VALUES(?1,?2,?3,?4) ON CONFLICT(name) DO "
    "UPDATE SET owner=excluded.owner, floor=excluded.floor, sum_bytes=excluded.sum_bytes",
    "INSERT INTO st_names(name,owner,floor,sum_bytes,clear_id,clear_blob) VALUES(?1,?2,?3,?4,?5,"
    "?6) ON CONFLICT(name) DO UPDATE SET owner=excluded.owner, floor=excluded.floor, "
    "sum_bytes=excluded.sum_bytes, clear_id=excluded.clear_id, clear_blob=excluded.clear_blob",
    "DELETE FROM st_names WHERE name=?1",
    "DELETE FROM st_rows WHERE name=?1",
    "DELETE FROM st_rows WHERE name=?1 AND anchor<?2",
    "SELECT COALESCE(SUM(length(blob)),0) FROM st_rows WHERE name=?1",
    "SELECT op_id, anchor, length(blob) FROM st_rows WHERE name=?1 AND key=?2",
    "INSERT OR REPLACE INTO st_rows(name,key,op,anchor,op_id,blob) VALUES(?1,?2,?3,?4,?5,?6)",
};

}  // namespace

struct zs_state {
    sqlite3 *db = nullptr;
    // Prepared on first need by use and finalized in zs_state_close. Two live uses of one slot
    // would share its cursor and bindings.
    sqlite3_stmt *q[Q_COUNT] = {};
    bool full = false;  // the last admission's write failed for want of space
};

namespace {

// A kept statement for one use: reset and unbound on the way out.
struct use {
    sqlite3_stmt *s = nullptr;
    // A failed prepare leaves the slot null, so the next use tries again. Callers must test the
    // object before binding.
    use(zs_state *h, int i) {
        if (!h->q[i] && sqlite3_prepare_v2(h->db, SQL[i], -1, &h->q[i], nullptr) != SQLITE_OK) {
            sqlite3_finalize(h->q[i]);
            h->q[i] = nullptr;
        }
        s = h->q[i];
    }
    ~use() {
        if (s) {
            // A SELECT left on a row would stay active and hold its read open past the point where
            // the caller is finished with it.
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
    // A copy would reset the statement a second time, possibly while someone else is stepping it.
    use(const use &) = delete;
    use &operator=(const use &) = delete;
    explicit operator bool() const { return s != nullptr; }
    void text(int i, const char *t) { sqlite3_bind_text(s, i, t, -1, SQLITE_TRANSIENT); }
    void blob(int i, const void *p, size_t n) {
        // A zero-length blob stays a blob (a null pointer would bind NULL).
        static const uint8_t none = 0;
        sqlite3_bind_blob(s, i, n ? p : &none, (int)n, SQLITE_TRANSIENT);
    }
    void i64(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    int step() { return sqlite3_step(s); }
    // Steps a statement without results: 1 when it reports done.
    int done() { return s && sqlite3_step(s) == SQLITE_DONE; }
};

int exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// When found is 0 the other fields are zero, until admission fills them for a new zone.
struct name_meta {
    int found;
    uint8_t owner[20];
    uint32_t floor;
    int64_t sum;
};

// Reads the name row; 1 whether or not it exists (found says which), 0 on a failed read.
int meta_get(zs_state *h, const char *name, name_meta *m) {
    memset(m, 0, sizeof *m);
    use q(h, Q_META_GET);
    if (!q) return 0;
    q.text(1, name);
    int rc = q.step();
    if (rc == SQLITE_DONE) return 1;
    if (rc != SQLITE_ROW) return 0;
    m->found = 1;
    // An owner of another type or size leaves the zeros in place, and admission compares those
    // with the current owner like a stored value.
    if (sqlite3_column_type(q.s, 0) == SQLITE_BLOB && sqlite3_column_bytes(q.s, 0) == 20)
        memcpy(m->owner, sqlite3_column_blob(q.s, 0), 20);
    m->floor = (uint32_t)sqlite3_column_int64(q.s, 1);
    m->sum = sqlite3_column_int64(q.s, 2);
    return 1;
}

// A null clear_id picks the statement that keeps the stored CLEAR; otherwise the CLEAR is replaced
// along with the rest. Meant to run inside the caller's transaction, as it opens none.
int meta_put(zs_state *h, const char *name, const name_meta *m, const uint8_t *clear_id,
             const uint8_t *clear_blob, size_t clear_len) {
    use q(h, clear_id ? Q_META_PUT_CLEAR : Q_META_PUT);
    if (!q) return 0;
    q.text(1, name);
    q.blob(2, m->owner, 20);
    q.i64(3, m->floor);
    q.i64(4, m->sum);
    if (clear_id) {
        q.blob(5, clear_id, 32);
        q.blob(6, clear_blob, clear_len);
    }
    return q.done();
}

// Succeeds for a name without rows as well, since a DELETE that matches nothing still reports
// done.
int rows_wipe(zs_state *h, const char *name) {
    use q(h, Q_ROWS_WIPE);
    if (!q) return 0;
    q.text(1, name);
    return q.done();
}

// Takes the floor and the stored CLEAR away with the owner, so the name has no history left in
// this table.
int meta_del(zs_state *h, const char *name) {
    use q(h, Q_META_DEL);
    if (!q) return 0;
    q.text(1, name);
    return q.done();
}

// 1 when the statement finds a row for (name, blob); 0 otherwise or when it cannot run.
int has_row(zs_state *h, int which, const char *name, const uint8_t id[32]) {
    use q(h, which);
    if (!q) return 0;
    q.text(1, name);
    q.blob(2, id, 32);
    return q.step() == SQLITE_ROW;
}

// Returns 0 so that a caller can report the reason and refuse in one statement. A null err drops
// the text.
int refuse(char *err, size_t cap, const char *reason) {
    if (err && cap > 0) snprintf(err, cap, "%s", reason);
    return 0;
}

}  // namespace

namespace {

// Call it before closing db, which holds the error. The mask cuts an extended code down to its
// primary one: SQLITE_IOERR_WRITE, 778, becomes 10. The system errno catches a full disk that
// SQLite reports under another code.
int open_failure(sqlite3 *db, int rc) {
    const int sys = db ? sqlite3_system_errno(db) : 0;
    const int primary = (db ? sqlite3_extended_errcode(db) : rc) & 0xFF;
    if (primary == SQLITE_FULL || sys == ENOSPC || sys == EDQUOT) return ZS_OPEN_FULL;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return ZS_OPEN_DAMAGED;
    return ZS_OPEN_OTHER;
}

}  // namespace

zs_state *zs_state_open(const char *path) { return zs_state_open_why(path, nullptr); }

// Returns an open store owned by the caller, or null with the cause in why. The cause tells a full
// disk, a damaged file and a refused path apart from other failures.
zs_state *zs_state_open_why(const char *path, int *why) {
    int dummy;
    if (!why) why = &dummy;
    *why = ZS_OPEN_OTHER;
    // A null path skips this check and ends in the SQLITE_MISUSE branch below.
    if (int ready = path ? idx_file_db_ready(path, 1) : 1; ready != 1) {
        if (ready == 0) {
            *why = ZS_OPEN_REFUSED;
        } else {
            *why = errno == ENOSPC || errno == EDQUOT ? ZS_OPEN_FULL : ZS_OPEN_OTHER;
            fprintf(stderr, "state: cannot open %s: %s\n", path, strerror(errno));
        }
        return nullptr;
    }
    sqlite3 *db = nullptr;
    // NOFOLLOW makes SQLite refuse a path that is a symbolic link.
    int rc = path ? sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                    nullptr)
                  : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        const char *msg = db ? sqlite3_errmsg(db) : "out of memory";
        fprintf(stderr, "state: cannot open %s: %s\n", path ? path : "?", msg ? msg : "?");
        *why = open_failure(db, rc);
        // SQLite usually hands back a handle even when the open fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to five seconds for another connection's lock before reporting busy.
    sqlite3_busy_timeout(db, 5000);
    char *emsg = nullptr;
    rc = idx_db_exec_setup(db, SCHEMA, &emsg);
    if (rc != SQLITE_OK) {
        fprintf(stderr, "state: schema: %s\n", emsg ? emsg : "?");
        *why = open_failure(db, rc);
        sqlite3_free(emsg);
        sqlite3_close(db);
        return nullptr;
    }
    zs_state *h = new zs_state;
    h->db = db;
    *why = ZS_OPEN_OK;
    return h;
}

// Moves a database out of the way and puts its new name in out. No handle may be open on the path,
// as SQLite does not follow a rename. Returns 0 if no name could be found or the main file would
// not move.
int zs_state_set_aside(const char *path, char *out, size_t cap) {
    if (!path || !out || cap == 0) return 0;
    out[0] = 0;
    const long long now = (long long)time(nullptr);
    char aside[1100];
    struct stat st;
    // A name no file has yet: a second damage within the second gets its own.
    for (int n = 0;; n++) {
        if (n == 100) return 0;
        int w = n ? snprintf(aside, sizeof aside, "%s.damaged-%lld.%d", path, now, n)
                  : snprintf(aside, sizeof aside, "%s.damaged-%lld", path, now);
        // Tested against both buffers before anything moves, so the name reported in out is never
        // a cut one.
        if (w <= 0 || (size_t)w >= sizeof aside || (size_t)w >= cap) return 0;
        // lstat sees a dangling link as taken. An error other than ENOENT is no proof that the
        // name is free, so the loop goes on to the next one.
        if (lstat(aside, &st) != 0 && errno == ENOENT) break;
    }
    // The main file goes first: if it cannot move, its side files are still next to it.
    if (rename(path, aside) != 0) return 0;
    // Its log and index stay with it: a fresh store must not take them for its own.
    static const char *const kSide[] = {"-wal", "-shm"};
    for (const char *suffix : kSide) {
        // path is at least ten bytes shorter than aside, which is under 1100, so a four-byte
        // suffix fits in from; to has 100 bytes more than aside.
        char from[1100], to[1200];
        snprintf(from, sizeof from, "%s%s", path, suffix);
        snprintf(to, sizeof to, "%s%s", aside, suffix);
        if (lstat(from, &st) == 0) rename(from, to);
    }
    snprintf(out, cap, "%s", aside);
    return 1;
}

// Statements go before the connection, because sqlite3_close refuses while one is still open.
// Slots not yet prepared are null, which finalize ignores.
void zs_state_close(zs_state *h) {
    if (!h) return;
    for (auto &s : h->q) sqlite3_finalize(s);
    sqlite3_close(h->db);
    delete h;
}

// The handle stays owned by the store and must not be closed or used after zs_state_close.
sqlite3 *zs_state_db(zs_state *h) { return h ? h->db : nullptr; }

// Returns 1 when the op is stored, -1 when it is already held, -2 when its anchor is ahead of the
// tip, and 0 when refused, with the reason in err. Parsing and lookups come before the signature
// checks, and the write lock is taken after those, so a bad signature does not hold up other
// writers.
int zs_state_admit(zs_state *h, zs_oracle oracle, int64_t budget, uint64_t scope,
                   const uint8_t *bytes, size_t len, char *err, size_t cap) {
    if (!h) return refuse(err, cap, "state write failed");
    zs_op op;
    // op points into bytes, so the caller's buffer must stay unchanged until this returns.
    if (!zs_state_op_parse(bytes, len, &op)) return refuse(err, cap, "malformed op");
    if (!zs_name_valid((const char *)op.name, op.name_len))
        return refuse(err, cap, "invalid name (§3.1)");
    // The parser has bounded name_len by ZS_NAME_MAX, which leaves room for the terminator.
    char name[ZS_NAME_MAX + 1];
    memcpy(name, op.name, op.name_len);
    name[op.name_len] = 0;

    uint8_t owner[20];
    // A negative answer is a failed read and is kept apart from "unowned"; having no owner
    // callback counts as unowned.
    const int owned = oracle.owner ? oracle.owner(oracle.ctx, name, owner) : 0;
    if (owned < 0) return refuse(err, cap, "chain db unreadable");
    if (owned != 1) return refuse(err, cap, "name unowned");

    // Duplicates are answered before any signature is checked.
    if (has_row(h, Q_DUP_ROW, name, op.op_id) || has_row(h, Q_DUP_CLEAR, name, op.op_id))
        return -1;

    // With a certificate the signer is the delegate, so its tie to the owner is proved by
    // zs_cert_verify below instead.
    if (op.cert_kind == 0 && !zs_key_is_owner(op.signer, 33, owner))
        return refuse(err, cap, "signer is not the owner");
    if (!low_s(op.sig + 32)) return refuse(err, cap, "high-S signature");
    if (!zs_ecdsa_verify(op.op_id, op.sig, op.signer, 33))
        return refuse(err, cap, "signature invalid");
    if (op.cert_kind != 0) {
        // One shared bit is enough: a certificate with scope 6 serves a request for 4 but not one
        // for 1. This costs nothing, so it precedes the certificate's signatures.
        if ((op.cert.scope & scope) == 0) return refuse(err, cap, "cert lacks scope");
        // Expiry is measured against the op's own anchor, not the clock or the tip, so the answer
        // does not depend on when a node sees the op.
        if (!zs_cert_verify(&op.cert, op.name, op.name_len, op.signer, op.anchor, owner))
            return refuse(err, cap, "delegation cert invalid");
    }
    uint8_t hash[32];
    int hr = oracle.header ? oracle.header(oracle.ctx, op.anchor, hash) : -1;
    if (hr == 0) {
        // The separate code lets the caller tell an op from a block this node has not reached from
        // one that is refused.
        refuse(err, cap, "anchor ahead of tip");
        return -2;
    }
    if (hr == 1 && memcmp(hash, op.anchor_hash, 32) != 0)
        return refuse(err, cap, "anchor hash not on our chain");
    // Where the current ownership began: a zone older than that is not this owner's.
    uint32_t epoch = oracle.epoch ? oracle.epoch(oracle.ctx, name) : 0;

    // IMMEDIATE takes the write lock now, so no other writer can change the name between the reads
    // below and the write.
    if (exec(h->db, "BEGIN IMMEDIATE") != SQLITE_OK)
        return refuse(err, cap, "cannot begin transaction");

    // Declared ahead of the gotos because C++ forbids a jump into the scope of an initialized
    // variable. The inner blocks serve the same end and also finish each statement early.
    int result = 0;
    const char *reason = nullptr;
    name_meta m;
    if (!meta_get(h, name, &m)) goto fail;
    // The floor test catches an owner who lost the name and got it back: with floor 500 and an
    // epoch of 800, the old zone goes although the owner matches.
    if (m.found && (memcmp(m.owner, owner, 20) != 0 || m.floor < epoch)) {
        // The name changed hands (or was owned afresh): its zone goes. Every node then
        // starts the name at the same floor, whenever it saw the ops.
        if (!rows_wipe(h, name) || !meta_del(h, name)) goto fail;
        m.found = 0;
    }
    if (!m.found) {
        memcpy(m.owner, owner, 20);
        // PUTs and DELs anchored before the ownership began then fall below the floor.
        m.floor = epoch;
        m.sum = 0;
    }
    // Set after the reset, so a refused op can be undone while the wiped zone of a former owner
    // stays wiped.
    if (exec(h->db, "SAVEPOINT op") != SQLITE_OK) goto fail;

    if (op.kind == ZS_CLEAR) {
        // Step 4 already answered a CLEAR that is the name's current one.
        if (m.floor != 0 && op.anchor <= m.floor) {
            // A CLEAR must raise the floor: at floor 500, anchor 500 is refused and 501 passes. A
            // floor of zero skips the test, so a fresh zone can take a CLEAR anchored at 0.
            reason = "clear at or below floor";
            goto refused;
        }
        {
            use q(h, Q_ROWS_BELOW);
            if (!q) goto fail;
            q.text(1, name);
            // Rows at or above the anchor stay. A CLEAR at 600 deletes a row at 599 and keeps one
            // at 600, which agrees with the floor test for PUT and DEL.
            q.i64(2, op.anchor);
            if (!q.done()) goto fail;
        }
        int64_t held = 0;
        {
            use q(h, Q_ROWS_SUM);
            if (!q) goto fail;
            q.text(1, name);
            // An aggregate yields one row even for an empty zone, and COALESCE makes that 0, so a
            // missing row is an error.
            if (q.step() != SQLITE_ROW) goto fail;
            held = sqlite3_column_int64(q.s, 0);
        }
        // The CLEAR's own bytes count towards the budget. The previous CLEAR is left out of held
        // because this one replaces it. A refusal here brings the deleted rows back through the
        // savepoint.
        if (held + (int64_t)len > budget) {
            reason = "per-name budget";
            goto refused;
        }
        m.floor = op.anchor;
        m.sum = held + (int64_t)len;
        if (!meta_put(h, name, &m, op.op_id, bytes, len)) goto fail;
        result = 1;
    } else {
        // An anchor equal to the floor passes.
        if (op.anchor < m.floor) {
            reason = "anchor below floor";
            goto refused;
        }
        int64_t replaced = 0;
        {
            use q(h, Q_ROW_GET);
            if (!q) goto fail;
            q.text(1, name);
            q.blob(2, op.key, op.key_len);
            int rc = q.step();
            if (rc == SQLITE_ROW) {
                // The earlier duplicate check ran outside the transaction, so another connection
                // may have stored this op since.
                if (sqlite3_column_bytes(q.s, 0) == 32 &&
                    memcmp(sqlite3_column_blob(q.s, 0), op.op_id, 32) == 0) {
                    result = -1;
                    // Leaving the block runs q's destructor, which resets the SELECT before the
                    // commit.
                    goto commit;
                }
                // The new anchor must be higher than the stored one: over a row at 700, 700 is
                // refused and 701 replaces it.
                if ((uint32_t)sqlite3_column_int64(q.s, 1) >= op.anchor) {
                    reason = "anchor does not raise the key (rate limit)";
                    goto refused;
                }
                replaced = sqlite3_column_int64(q.s, 2);
            } else if (rc != SQLITE_DONE) {
                goto fail;
            }
        }
        // The replaced row's bytes are given back first. With 900 held, an op of 200 over a row of
        // 150 gives 950 and fits a budget of 1000.
        if (m.sum + (int64_t)len - replaced > budget) {
            reason = "per-name budget";
            goto refused;
        }
        {
            use q(h, Q_ROW_PUT);
            if (!q) goto fail;
            q.text(1, name);
            q.blob(2, op.key, op.key_len);
            // A DEL is stored as a row too, so its anchor goes on blocking older PUTs of the key
            // until a CLEAR removes it.
            q.i64(3, op.kind);
            q.i64(4, op.anchor);
            q.blob(5, op.op_id, 32);
            q.blob(6, bytes, len);
            if (!q.done()) goto fail;
        }
        m.sum += (int64_t)len - replaced;
        // Written in the same transaction as the row, so sum_bytes cannot drift from the rows it
        // counts.
        if (!meta_put(h, name, &m, nullptr, nullptr, 0)) goto fail;
        result = 1;
    }
commit:
    // A duplicate found under the lock comes through here too, with result -1.
    if (exec(h->db, "RELEASE op") != SQLITE_OK || exec(h->db, "COMMIT") != SQLITE_OK) goto fail;
    h->full = false;
    return result;

refused:
    // Undo this op's own changes (a CLEAR's deletions), keep the reset.
    if (exec(h->db, "ROLLBACK TO op") != SQLITE_OK || exec(h->db, "RELEASE op") != SQLITE_OK ||
        exec(h->db, "COMMIT") != SQLITE_OK)
        goto fail;
    return refuse(err, cap, reason);

fail:
    // Said before the rollback, which resets the handle's error.
    h->full = (sqlite3_extended_errcode(h->db) & 0xFF) == SQLITE_FULL || sqlite3_system_errno(h->db) == ENOSPC;
    // Drops the whole transaction, a zone reset included; the next op for the name will find the
    // old zone and reset it again.
    exec(h->db, "ROLLBACK");
    return refuse(err, cap, h->full ? "state write failed: disk full" : "state write failed");
}

int zs_state_full(zs_state *h) { return h && h->full ? 1 : 0; }

// Visits the rows in key order, DELs included, and returns how many the callback accepted; the row
// at which it returns 0 is not counted. The key and blob pointers last until the next step, so a
// callback that keeps them must copy. The statement is private to the call, so the callback may
// run other queries on the store.
int zs_state_iter(zs_state *h, const char *name, zs_iter_cb cb, void *user) {
    if (!h || !name || !cb) return 0;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(h->db,
                           "SELECT key, op, anchor, blob FROM st_rows WHERE name=?1 ORDER BY key",
                           -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return 0;
    }
    sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
    int n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const uint8_t *key = (const uint8_t *)sqlite3_column_blob(s, 0);
        size_t key_len = (size_t)sqlite3_column_bytes(s, 0);
        int kind = sqlite3_column_int(s, 1);
        uint32_t anchor = (uint32_t)sqlite3_column_int64(s, 2);
        const uint8_t *blob = (const uint8_t *)sqlite3_column_blob(s, 3);
        size_t blob_len = (size_t)sqlite3_column_bytes(s, 3);
        if (!cb(user, key, key_len, kind, anchor, blob, blob_len)) break;
        n++;
    }
    sqlite3_finalize(s);
    return n;
}

// Lists names that have a name row, which can include one whose rows a CLEAR has emptied. As
// above, the text is valid during the callback alone.
int zs_state_names(zs_state *h, zs_names_cb cb, void *user) {
    if (!h || !cb) return 0;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(h->db, "SELECT name FROM st_names ORDER BY name", -1, &s, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(s);
        return 0;
    }
    int n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const char *t = (const char *)sqlite3_column_text(s, 0);
        if (!cb(user, t ? t : "")) break;
        n++;
    }
    sqlite3_finalize(s);
    return n;
}

// The statement must take the name as ?1 and yield a number first. A missing name and a failed
// read both come back as 0.
static int64_t name_col(zs_state *h, const char *name, const char *sql) {
    if (!h || !name) return 0;
    sqlite3_stmt *s = nullptr;
    int64_t v = 0;
    if (sqlite3_prepare_v2(h->db, sql, -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return v;
}

int64_t zs_state_sum(zs_state *h, const char *name) {
    return name_col(h, name, "SELECT sum_bytes FROM st_names WHERE name=?1");
}

uint32_t zs_state_floor(zs_state *h, const char *name) {
    return (uint32_t)name_col(h, name, "SELECT floor FROM st_names WHERE name=?1");
}

// Copies the first column's blob of the statement's row into a fresh allocation.
static int copy_blob(sqlite3_stmt *s, uint8_t **copy, size_t *len) {
    size_t n = (size_t)sqlite3_column_bytes(s, 0);
    const void *p = sqlite3_column_blob(s, 0);
    // A null copy asks for the length, or mere existence, without an allocation.
    if (copy) {
        *copy = (uint8_t *)malloc(n ? n : 1);
        // An empty blob still gets one byte from malloc, so null here means that memory ran out.
        if (!*copy) return 0;
        if (n) memcpy(*copy, p, n);
    }
    if (len) *len = n;
    return 1;
}

// On success the caller owns the copy and releases it with free.
int zs_state_clear_get(zs_state *h, const char *name, uint8_t **copy, size_t *len) {
    if (!h || !name) return 0;
    sqlite3_stmt *s = nullptr;
    int ok = 0;
    if (sqlite3_prepare_v2(h->db, "SELECT clear_blob FROM st_names WHERE name=?1", -1, &s,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
        // The column is NULL for a name that has had no CLEAR since its row was created.
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
            ok = copy_blob(s, copy, len);
    }
    sqlite3_finalize(s);
    return ok;
}

// Gives back the complete signed op, which the caller frees. A DEL is returned like a PUT, so the
// caller must look at its kind before taking the key as present.
int zs_state_get(zs_state *h, const char *name, const uint8_t *key, size_t key_len,
                 uint8_t **copy, size_t *len) {
    if (!h || !name || (!key && key_len)) return 0;
    sqlite3_stmt *s = nullptr;
    int ok = 0;
    if (sqlite3_prepare_v2(h->db, "SELECT blob FROM st_rows WHERE name=?1 AND key=?2", -1, &s,
                           nullptr) == SQLITE_OK) {
        static const uint8_t none = 0;
        sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
        // Bound as a blob even when empty, because a NULL or text key would not equal the stored
        // one.
        sqlite3_bind_blob(s, 2, key_len ? key : &none, (int)key_len, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) ok = copy_blob(s, copy, len);
    }
    sqlite3_finalize(s);
    return ok;
}

// Removes the rows and the name row in one transaction, so another connection sees both or
// neither. The next admission finds no name row and starts again from the epoch's floor.
int zs_state_drop_name(zs_state *h, const char *name) {
    if (!h || !name) return SQLITE_MISUSE;
    int rc = exec(h->db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    if (rows_wipe(h, name) && meta_del(h, name) && exec(h->db, "COMMIT") == SQLITE_OK) return 0;
    return exec(h->db, "ROLLBACK");
}
