// Chain db readers for the layers above: one connection each, statements kept per reader.
#include "indexer/chaindb_read.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ground/dbfile.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/chaindb_verify.h"
#include "statemachine/sm.h"

namespace {

// Each value is an index into both SQL and the q array of idx_reader, so the order here must match
// the order of the SQL texts. Q_COUNT stays last because it sizes both arrays.
enum {
    Q_VERSION,
    Q_META,
    Q_HASH,
    Q_TIP_TIMES,
    Q_OWNER_LEASE,
    Q_LEASE,
    Q_MUT,
    Q_COMMIT,
    Q_EPOCH,
    Q_NAME_ROW,
    Q_NAMES_OWNED,
    Q_NAMES_BOUGHT,
    Q_NAMES_MARKET,
    Q_COUNT
};

// The columns of a whole name row, after its name (idx_name_row's order).
#define ROW_COLS "name,owner,owner_type,lease_expiry,st,seller,seller_type,price,offer_expiry,buyer,burn_leg," \
                 "pay_leg,reserve_expiry FROM names "


// The third column of the epoch query tells whether the epoch's owner is also the present owner in
// names: 1 if so, 0 if not, NULL if either is missing. idx_rd_epoch_start relies on it.
const char *const SQL[Q_COUNT] = {
    "PRAGMA data_version",
    "SELECT v FROM meta WHERE k=?1",
    "SELECT hash FROM blocks WHERE height=?1",
    "SELECT time FROM blocks ORDER BY height DESC LIMIT ?1",
    "SELECT owner, lease_expiry FROM names WHERE name=?1",
    "SELECT lease_expiry FROM names WHERE name=?1",
    "SELECT height FROM muts WHERE owner=?1",
    "SELECT commit_time FROM commits WHERE commitment=?1",
    "SELECT e.start_height, e.owner, e.owner=(SELECT owner FROM names WHERE name=?1) "
    "FROM epochs e WHERE e.name=?1 AND e.start_height<=?2 "
    "ORDER BY e.start_height DESC LIMIT 1",
    "SELECT " ROW_COLS "WHERE name=?1",
    "SELECT " ROW_COLS "WHERE owner=?1 ORDER BY name",
    "SELECT " ROW_COLS "WHERE buyer=?1 ORDER BY name",
    "SELECT " ROW_COLS "WHERE st IN (1,3) ORDER BY price DESC, name",
};
#undef ROW_COLS

// Closes the connection after the kept statements (declared after it) are finalised.
struct conn {
    // Null until a connection is handed over; sqlite3_close accepts null.
    sqlite3 *db = nullptr;
    ~conn() { sqlite3_close(db); }
};

}  // namespace

// Members are destroyed in reverse order, so q is finalised before c closes. With c declared below
// q, sqlite3_close would meet live statements, refuse with SQLITE_BUSY and leave the connection
// open.
struct idx_reader {
    std::string path;  // for the scrub's writer
    conn c;
    idx_stmt q[Q_COUNT];
    idx_proj_guard proj;
};

namespace {

// A kept statement, reset and cleared for this use and reset again when the use ends, so no
// read transaction outlives the call.
struct kept {
    idx_stmt *st = nullptr;
    // Statements are prepared on first use and then stay with the reader. If that fails, st stays
    // null, which callers must test, and the next use tries again. Two kept objects on one slot
    // must not be alive together, because the second resets the statement the first is stepping
    // through.
    kept(idx_reader *r, int slot) {
        if (!r) return;
        idx_stmt &s = r->q[slot];
        if (!s) s.prepare(r->c.db, SQL[slot]);
        if (!s) return;
        s.reset();
        st = &s;
    }
    ~kept() {
        if (st) st->reset();
    }
    kept(const kept &) = delete;
    kept &operator=(const kept &) = delete;
    explicit operator bool() const { return st != nullptr; }
    idx_stmt *operator->() const { return st; }
};

// A meta value's leading decimal number; 0 when absent or unreadable.
int64_t meta_number(idx_reader *r, const char *key) {
    kept s(r, Q_META);
    if (!s) return 0;
    s->text(1, key);
    if (s->step() != SQLITE_ROW) return 0;
    const char *t = s->col_text(0);
    if (!t) return 0;
    char *end = nullptr;
    long long v = strtoll(t, &end, 10);
    // strtoll leaves end at the start when there are no digits. "120abc" gives 120 and "abc" gives
    // 0, whereas idx_db_projected_height refuses both.
    return end == t ? 0 : (int64_t)v;
}

// Only a real BLOB of 20 bytes is copied; otherwise out keeps its contents, so the caller clears
// it first.
void copy20(idx_stmt *s, int col, uint8_t out[20]) {
    if (s->col_type(col) == SQLITE_BLOB && s->col_bytes(col) == 20) memcpy(out, s->col_blob(col), 20);
}

// A row selected with ROW_COLS into a cleared record.
void read_row(idx_stmt *s, idx_name_row *out) {
    // Column 0 is the name, which callers take themselves, so the fields start at column 1. The
    // clearing gives zeros for a hash that copy20 skips.
    memset(out, 0, sizeof *out);
    copy20(s, 1, out->owner);
    out->owner_type = (int32_t)s->col_i64(2);
    out->lease_expiry = s->col_i64(3);
    out->st = (int32_t)s->col_i64(4);
    copy20(s, 5, out->seller);
    out->seller_type = (int32_t)s->col_i64(6);
    out->price = s->col_i64(7);
    out->offer_expiry = s->col_i64(8);
    copy20(s, 9, out->buyer);
    out->burn_leg = s->col_i64(10);
    out->pay_leg = s->col_i64(11);
    out->reserve_expiry = s->col_i64(12);
}

void set_err(char *err, size_t size, const char *msg) {
    if (err && size) snprintf(err, size, "%s", msg ? msg : "");
}

// The resolver's way in: read-only when it can, else read-write, creating the file.
sqlite3 *open_resolver(const char *path, char *err, size_t err_size) {
    if (idx_file_db_ready(path, 0) != 1) return nullptr;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK)
        return db;
    // SQLite can hand back a handle even when opening fails, so it is closed before the pointer is
    // used again.
    sqlite3_close(db);
    db = nullptr;
    const int ready = idx_file_db_ready(path, 1);
    if (ready == 1 &&
        sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) ==
            SQLITE_OK)
        return db;
    if (ready != 0) {  // a refusal has been said already
        // errno is read directly after the check that set it. The SQLite message belongs to db, so
        // set_err copies it before the handle is closed.
        const char *msg = ready < 0 ? strerror(errno) : db ? sqlite3_errmsg(db) : nullptr;
        set_err(err, err_size, msg ? msg : "?");
    }
    sqlite3_close(db);
    return nullptr;
}

sqlite3 *open_poll(const char *path) {
    sqlite3 *db = nullptr;
    // If the file check fails, db is still null and the close does nothing.
    if (idx_file_db_ready(path, 0) != 1 ||
        sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    // A file that does not read as a database yet is asked for again later.
    bool ok = false;
    {
        // Opening does not read the file; the first query does. The scope finalises the statement,
        // so that the close after a failed probe can succeed.
        idx_stmt st(db, SQL[Q_VERSION]);
        ok = st && st.step() == SQLITE_ROW && st.col_i64(0) >= 0;
    }
    if (!ok) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

sqlite3 *open_request(const char *path) {
    // An empty path is refused because SQLite would open a private temporary database for it.
    // Without SQLITE_OPEN_CREATE a missing file is an error too.
    if (!*path || idx_file_db_ready(path, 0) != 1) return nullptr;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

idx_reader *idx_reader_adopt(sqlite3 *db, const char *path) {
    // From here on the reader owns db, and idx_reader_close closes it. With a null db nothing is
    // created.
    if (!db) return nullptr;
    idx_reader *r = new idx_reader;
    r->c.db = db;
    r->path = path ? path : "";
    return r;
}

// The connection is lent: the reader still closes it, so the caller must not.
sqlite3 *idx_reader_db(idx_reader *r) { return r ? r->c.db : nullptr; }

idx_reader *idx_reader_open(const char *path, idx_reader_mode mode, char *err, size_t err_size) {
    // Emptied first, because only the resolver mode fills in a reason; a failed poll or request
    // leaves the text empty.
    set_err(err, err_size, "");
    if (!path) return nullptr;
    sqlite3 *db = nullptr;
    int busy_ms = 2000;
    switch (mode) {
        case IDX_RD_RESOLVER: db = open_resolver(path, err, err_size); break;
        case IDX_RD_POLL: db = open_poll(path); break;
        case IDX_RD_REQUEST:
            db = open_request(path);
            busy_ms = 5000;
            break;
    }
    if (!db) return nullptr;
    // A locked database is waited for up to 2 seconds, or 5 in request mode, before a read gives
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, busy_ms);
    return idx_reader_adopt(db, path);
}

void idx_reader_close(idx_reader *r) { delete r; }

int64_t idx_rd_version(idx_reader *r) {
    // The number changes when another connection commits to the file. It can be compared only with
    // earlier values from this same reader. -1 means that it could not be read.
    kept s(r, Q_VERSION);
    if (!s || s->step() != SQLITE_ROW) return -1;
    return s->col_i64(0);
}

int64_t idx_rd_height(idx_reader *r) { return meta_number(r, "height"); }

int idx_rd_sync(idx_reader *r, int64_t *height, uint8_t tip[32]) {
    return r ? idx_db_load_sync(r->c.db, height, tip) : -1;
}

void idx_rd_hold(idx_reader *r) {
    // Autocommit is on only while no transaction is open, so a second hold does nothing. BEGIN is
    // deferred: the snapshot is taken at the first read, and reads up to idx_rd_release then see
    // the same state.
    if (r && sqlite3_get_autocommit(r->c.db)) sqlite3_exec(r->c.db, "BEGIN", nullptr, nullptr, nullptr);
}

void idx_rd_release(idx_reader *r) {
    // Holds are not counted, so one release ends the transaction however often idx_rd_hold was
    // called.
    if (r && !sqlite3_get_autocommit(r->c.db)) sqlite3_exec(r->c.db, "COMMIT", nullptr, nullptr, nullptr);
}

int idx_rd_fault(char *out, size_t size) {
    // The fault is cleared once read, so it is reported a single time. It is not tied to a
    // particular reader.
    const int had = idx_db_fault(out, size);
    idx_db_fault_clear();
    return had;
}

int idx_rd_block_hash(idx_reader *r, int64_t height, uint8_t hash[32]) {
    kept s(r, Q_HASH);
    if (!s) return -1;
    s->i64(1, height);
    // A missing block, a failed read and a hash of the wrong form all give -1, and hash is left
    // untouched.
    if (s->step() != SQLITE_ROW || s->col_type(0) != SQLITE_BLOB || s->col_bytes(0) != 32) return -1;
    memcpy(hash, s->col_blob(0), 32);
    return 1;
}

int idx_rd_tip_times(idx_reader *r, int64_t *times, int n) {
    if (!times || n < 1) return 0;
    // Larger requests are cut to 11, so the result can be smaller than n even on a long chain. The
    // times come newest block first.
    if (n > 11) n = 11;
    kept s(r, Q_TIP_TIMES);
    if (!s) return 0;
    s->i64(1, n);
    int got = 0;
    while (got < n && s->step() == SQLITE_ROW) times[got++] = s->col_i64(0);
    return got;
}

int idx_rd_names_trusted(idx_reader *r, int again) {
    if (!r) return -1;
    // With again zero the reader's own guard is passed, so it carries over from call to call;
    // otherwise none is. A zero and a negative result both become -1, so callers see just 1 or -1.
    return idx_db_proj_trusted(r->c.db, again ? nullptr : &r->proj) > 0 ? 1 : -1;
}

int idx_rd_name_row(idx_reader *r, const char *name, idx_name_row *out) {
    if (!out) return 0;
    // Cleared before the other checks, so the record holds no old data on failure. No reader gives
    // -1, while a null name gives 0 like an unknown one.
    memset(out, 0, sizeof *out);
    if (!r) return -1;
    if (!name) return 0;
    kept s(r, Q_NAME_ROW);
    if (!s) return idx_db_failed(r->c.db, "names");
    s->text(1, name);
    const int rc = s->step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return idx_db_failed(r->c.db, "names");
    read_row(s.st, out);
    return 1;
}

int idx_rd_names(idx_reader *r, idx_rd_names_of which, const uint8_t h160[20], idx_rd_row_cb cb, void *user) {
    if (!r) return -1;
    // A value other than owned or bought selects the market list, which takes no hash; the other
    // two return 0 without one.
    const int slot = which == IDX_NAMES_OWNED ? Q_NAMES_OWNED : which == IDX_NAMES_BOUGHT ? Q_NAMES_BOUGHT : Q_NAMES_MARKET;
    if (slot != Q_NAMES_MARKET && !h160) return 0;
    kept s(r, slot);
    if (!s) return idx_db_failed(r->c.db, "names");
    if (slot != Q_NAMES_MARKET) s->blob(1, h160, 20);
    int n = 0, rc;
    while ((rc = s->step()) == SQLITE_ROW) {
        const char *t = s->col_text(0);
        const int len = s->col_bytes(0);
        // A name of unusable length is passed over and not counted. The check also guarantees room
        // in name for the terminator written below.
        if (!t || len < 1 || len > SM_NAME_MAX) continue;
        char name[SM_NAME_MAX + 1];
        memcpy(name, t, (size_t)len);
        name[len] = 0;
        idx_name_row row;
        read_row(s.st, &row);
        n++;
        // A callback that returns zero ends the walk, and its row is included in the count. The
        // callback must not ask this reader for the same list, since that would reset the
        // statement being stepped here.
        if (cb && !cb(user, name, &row)) return n;
    }
    return idx_db_rows_or_fail(r->c.db, "names", rc, n);
}

int idx_rd_owner_lease(idx_reader *r, const char *name, uint8_t owner[20], int64_t *lease_expiry) {
    if (!r || !name) return 0;
    kept s(r, Q_OWNER_LEASE);
    if (!s) {
        // A file without the names table (no chain db made yet) has no owner; a lock, damage
        // or I/O is no answer.
        const int code = sqlite3_errcode(r->c.db) & 0xFF;
        // The mask reduces an extended code to its primary one: 266, a failed read, becomes 10,
        // SQLITE_IOERR, and gives -1. A missing table is reported as SQLITE_ERROR and gives 0.
        return code != SQLITE_OK && code != SQLITE_ERROR && code != SQLITE_DONE && code != SQLITE_ROW ? -1 : 0;
    }
    s->text(1, name);
    const int rc = s->step();
    if (rc == SQLITE_ROW && s->col_type(0) == SQLITE_BLOB && s->col_bytes(0) == 20) {
        memcpy(owner, s->col_blob(0), 20);
        if (lease_expiry) *lease_expiry = s->col_i64(1);
        return 1;
    }
    // An owner of the wrong form counts as no owner. Any other result of the step means that the
    // question was not answered.
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : -1;
}

int idx_rd_lease(idx_reader *r, const char *name, int64_t *lease_expiry) {
    if (!name) return 0;
    kept s(r, Q_LEASE);
    // An unreadable table and an unknown name both give 0 here; idx_rd_owner_lease is the call
    // that tells them apart.
    if (!s) return 0;
    s->text(1, name);
    if (s->step() != SQLITE_ROW) return 0;
    if (lease_expiry) *lease_expiry = s->col_i64(0);
    return 1;
}

int idx_rd_mut_height(idx_reader *r, const uint8_t owner[20], int64_t *height) {
    if (!owner) return 0;
    kept s(r, Q_MUT);
    if (!s) return 0;
    s->blob(1, owner, 20);
    // 0 covers an owner without a recorded change as well as a failed read, and height is then
    // left unset.
    if (s->step() != SQLITE_ROW) return 0;
    if (height) *height = s->col_i64(0);
    return 1;
}

int idx_rd_commit_time(idx_reader *r, const uint8_t commitment[32], int64_t *time) {
    if (!commitment) return 0;
    kept s(r, Q_COMMIT);
    if (!s) return 0;
    s->blob(1, commitment, 32);
    // As in the two lookups above, 0 does not tell a missing commitment from a failed read.
    if (s->step() != SQLITE_ROW) return 0;
    if (time) *time = s->col_i64(0);
    return 1;
}

int64_t idx_rd_epoch_start(idx_reader *r, const char *name, int64_t tip) {
    if (!name) return 0;
    kept s(r, Q_EPOCH);
    if (!s) return 0;
    s->text(1, name);
    s->i64(2, tip);
    // The epoch counts only if its owner is still the owner in names. With epochs at 100 for A and
    // 150 for B, and B the present owner, a tip of 200 gives 150. A tip of 140 finds A's epoch,
    // which differs from B, and gives 0.
    if (s->step() != SQLITE_ROW || s->col_type(1) != SQLITE_BLOB || s->col_bytes(1) != 20 || s->col_i64(2) != 1)
        return 0;
    const int64_t v = s->col_i64(0);
    return v > 0 && v <= tip ? v : 0;
}

int idx_rd_utxos(idx_reader *r, const uint8_t h160[20], idx_utxo_cb cb, void *user) {
    if (!r || !h160) return -1;
    return idx_db_utxos(r->c.db, h160, cb, user);
}

int idx_rd_peers_best(idx_reader *r, char (*out)[IDX_PEER_ADDR], int n) {
    if (!r || !out || n < 1) return 0;
    return idx_db_peers_best(r->c.db, out, n);
}

int idx_rd_peers_agent(idx_reader *r, const char *prefix, char (*out)[IDX_PEER_ADDR], int n) {
    if (!r || !prefix || !out || n < 1) return 0;
    return idx_db_peers_agent(r->c.db, prefix, out, n);
}

int idx_rd_peers_scrub(idx_reader *r) {
    if (!r) return -1;
    // The reader's own connection may be read-only, so the deletion goes through a separate one
    // opened from the stored path and closed again afterwards.
    sqlite3 *db = idx_db_open(r->path.c_str());
    if (!db) return -1;
    const int n = idx_db_peers_scrub(db);
    idx_db_close(db);
    return n;
}

int idx_rd_watch_add(const char *path, const uint8_t h160[20]) {
    if (!path || !h160) return -1;
    // Clears what earlier calls left, so that the reason printed below belongs to this one.
    idx_db_fault_clear();
    sqlite3 *db = idx_db_open(path);
    int added = -1;
    if (db) {
        // Damage anywhere is found before the write, and what the file can mend is mended (a
        // damaged name projection is the sync's).
        if (idx_verdict_ok(idx_chaindb_check_file(db, 0, nullptr))) {
            // Clears what the check noted, so that a failure to add the address is not explained
            // by an older fault.
            idx_db_fault_clear();
            added = idx_db_watch_add(db, h160);
        }
    }
    if (added < 0) {
        // added is still -1 if the file did not open or did not pass the check, so those cases and
        // a failed write share this message.
        char why[300];
        if (!idx_db_fault(why, sizeof why)) snprintf(why, sizeof why, "cannot open the chain db %s", path);
        fprintf(stderr, "the wallet's address is not watched \xE2\x80\x94 %s\n", why);
    }
    idx_db_fault_clear();
    idx_db_close(db);
    return added;
}
