// Chain db: schema, meta keys, open and close.
#include "indexer/chaindb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ground/clock.h"
#include "ground/codec.h"
#include "ground/dbfile.h"
#include "indexer/chaindb_sql.h"

static const char SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE IF NOT EXISTS blocks(height INTEGER PRIMARY KEY, hash BLOB, time INTEGER,"
    " coinbase INTEGER, bytes INTEGER, bits INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS names(name TEXT PRIMARY KEY, owner BLOB, owner_type INT,"
    " lease_expiry INT, st INT, seller BLOB, seller_type INT, price INT, offer_expiry INT,"
    " buyer BLOB, burn_leg INT, pay_leg INT, reserve_expiry INT);"
    "CREATE TABLE IF NOT EXISTS commits(commitment BLOB, commit_height INT, tx_index INT,"
    " commit_time INT);"
    "CREATE TABLE IF NOT EXISTS muts(owner BLOB PRIMARY KEY, height INT);"
    "CREATE TABLE IF NOT EXISTS raw_blocks(height INTEGER PRIMARY KEY, raw BLOB);"
    "CREATE TABLE IF NOT EXISTS epochs(name TEXT, start_height INTEGER, owner BLOB,"
    " owner_type INT, PRIMARY KEY(name, start_height));"
    "CREATE TABLE IF NOT EXISTS watch(h160 BLOB PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS utxos(txid BLOB, vout INTEGER, h160 BLOB, value INTEGER,"
    " height INTEGER, spent_height INTEGER, PRIMARY KEY(txid, vout));"
    "CREATE TABLE IF NOT EXISTS peers(addr TEXT PRIMARY KEY, services INTEGER,"
    " last_seen INTEGER, last_good INTEGER DEFAULT 0, last_try INTEGER DEFAULT 0,"
    " agent TEXT DEFAULT '', dnet INTEGER DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS names_owner ON names(owner);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks(hash);";

// Columns that databases of earlier versions lack; each fails harmlessly when present.
static const char *const ADD_COLUMNS[] = {
    "ALTER TABLE peers ADD COLUMN last_try INTEGER DEFAULT 0",
    "ALTER TABLE peers ADD COLUMN agent TEXT DEFAULT ''",
    "ALTER TABLE peers ADD COLUMN dnet INTEGER DEFAULT 0",
    "ALTER TABLE blocks ADD COLUMN bits INTEGER DEFAULT 0",
};

int idx_db_exec1(sqlite3 *db, const char *sql) {
    idx_stmt st(db, sql);
    if (!st) return SQLITE_ERROR;
    return st.step();
}

// ---- failures ----

namespace {

// The first failure of this thread since the last clear. Each thread has its own handles,
// so the thread is the natural scope.
struct fault_rec {
    bool set = false;
    bool write = false;
    int code = 0;
    char table[24] = "";
    char msg[200] = "";
};
thread_local fault_rec t_fault;
thread_local uint64_t t_fault_count = 0;
thread_local bool t_full = false;

bool is_full(int code) { return (code & 0xFF) == SQLITE_FULL; }

// ---- damaged files ----
// Files of this process found damaged (kept from every writer) or found whole by a check,
// by path, device and inode: every handle on the file shares the verdict, whichever thread
// saw it, and a file put in its place (or another file that got a freed inode) is not it.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    char path[512] = "";
    bool operator==(const file_id &o) const {
        return dev == o.dev && ino == o.ino && !strcmp(path, o.path);
    }
};
enum { FILE_UNKNOWN = 0, FILE_WHOLE = 1, FILE_DAMAGED = 2 };
struct file_rec {
    file_id id;
    int state = FILE_UNKNOWN;
    bool big_indexes = false;  // the indexes of the larger tables were found to agree with their rows
    uint64_t used = 0;
    char table[24] = "";
    char msg[200] = "";
};
constexpr int kFileRecs = 16;
std::mutex g_files_mu;
file_rec g_files[kFileRecs];
uint64_t g_files_clock = 0;
std::atomic<int> g_damaged_n{0};  // records in FILE_DAMAGED: writers look no further while 0

bool file_of(sqlite3 *db, file_id *id) {
    const char *path = db ? sqlite3_db_filename(db, "main") : nullptr;
    struct stat st;
    if (!path || !*path || strlen(path) >= sizeof id->path || stat(path, &st) != 0) return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    snprintf(id->path, sizeof id->path, "%s", path);
    return true;
}

// The record of a file (made when `make`); the caller holds g_files_mu. A damaged file's
// record is never the one given up for another.
file_rec *file_find(const file_id &id, bool make) {
    file_rec *free_rec = nullptr;
    for (file_rec &r : g_files) {
        if (r.state != FILE_UNKNOWN && r.id == id) {
            r.used = ++g_files_clock;
            return &r;
        }
        if (r.state == FILE_UNKNOWN && !free_rec) free_rec = &r;
    }
    if (!make) return nullptr;
    if (!free_rec)
        for (file_rec &r : g_files)
            if (r.state == FILE_WHOLE && (!free_rec || r.used < free_rec->used)) free_rec = &r;
    if (!free_rec) return nullptr;
    *free_rec = file_rec{};
    free_rec->id = id;
    free_rec->used = ++g_files_clock;
    return free_rec;
}

void file_set(const file_id &id, int state, const char *table, const char *msg, bool big_indexes = false) {
    std::lock_guard<std::mutex> lk(g_files_mu);
    file_rec *r = file_find(id, state != FILE_UNKNOWN);
    if (!r) return;
    if (r->state == FILE_DAMAGED && state != FILE_DAMAGED) g_damaged_n--;
    if (r->state != FILE_DAMAGED && state == FILE_DAMAGED) g_damaged_n++;
    if (state == FILE_DAMAGED && r->state == FILE_DAMAGED) return;  // the first account stays
    r->big_indexes = state == FILE_WHOLE && (big_indexes || (r->state == FILE_WHOLE && r->big_indexes));
    r->state = state;
    snprintf(r->table, sizeof r->table, "%s", table ? table : "");
    snprintf(r->msg, sizeof r->msg, "%s", msg ? msg : "");
    if (state == FILE_UNKNOWN) *r = file_rec{};
}

// Tables the run that meets their damage mends itself: the name projection is rebuilt from
// the raw blocks, the state snapshots dropped, the list of kept raw blocks made again; damage
// in any other table keeps the file from writers until a check finds it whole.
bool mended_by_run(const char *t) {
    return idx_db_proj_table(t) || !strcmp(t, "state_snap") || !strcmp(t, "raw_kept");
}

void note(sqlite3 *db, const char *table, bool write, int code, const char *msg) {
    t_fault_count++;
    if (is_full(code)) t_full = true;
    int primary = code & 0xFF;
    file_id id;
    if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && db && !mended_by_run(table ? table : "") &&
        file_of(db, &id))
        file_set(id, FILE_DAMAGED, table, msg ? msg : sqlite3_errmsg(db));
    if (t_fault.set) return;
    t_fault.set = true;
    t_fault.write = write;
    t_fault.code = code;
    snprintf(t_fault.table, sizeof t_fault.table, "%s", table ? table : "?");
    if (msg)
        snprintf(t_fault.msg, sizeof t_fault.msg, "%s", msg);
    else if (db)
        snprintf(t_fault.msg, sizeof t_fault.msg, "%s", sqlite3_errmsg(db));
    else
        snprintf(t_fault.msg, sizeof t_fault.msg, "no database handle");
}

}  // namespace

// A write that the damage guard refused is told as the damage that keeps it out.
static int write_refused(sqlite3 *db) {
    file_id id;
    char why[200] = "";
    char where[24] = "";
    if (db && (sqlite3_errcode(db) & 0xFF) == SQLITE_AUTH && file_of(db, &id)) {
        std::lock_guard<std::mutex> lk(g_files_mu);
        file_rec *r = file_find(id, false);
        if (r && r->state == FILE_DAMAGED) {
            snprintf(why, sizeof why, "%s", r->msg);
            snprintf(where, sizeof where, "%s", r->table);
        }
    }
    if (!why[0]) return 0;
    note(nullptr, where, true, SQLITE_CORRUPT, why);
    return 1;
}

int idx_db_failed(sqlite3 *db, const char *table) {
    note(db, table, false, db ? sqlite3_extended_errcode(db) : SQLITE_MISUSE, nullptr);
    return -1;
}

int idx_db_write_failed(sqlite3 *db, const char *table) {
    if (write_refused(db)) return -1;
    note(db, table, true, db ? sqlite3_extended_errcode(db) : SQLITE_MISUSE, nullptr);
    return -1;
}

int idx_db_failed_text(const char *table, const char *msg) {
    note(nullptr, table, false, SQLITE_CORRUPT, msg);
    return -1;
}

namespace {
const char *const kDamaged = "chain db damaged";
// What the noted failure is, as its line begins.
const char *fault_what() {
    int primary = t_fault.code & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return "chain db busy";
    if (t_fault.write && primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return "cannot write chain db";
    return kDamaged;
}
}  // namespace

int idx_db_fault(char *out, size_t size) {
    if (!t_fault.set) return 0;
    if (out && size) snprintf(out, size, "%s: %s: %s", fault_what(), t_fault.table, t_fault.msg);
    return 1;
}

int idx_db_fault_damaged() { return t_fault.set && fault_what() == kDamaged; }

const char *idx_db_fault_table() { return t_fault.set ? t_fault.table : ""; }

uint64_t idx_db_fault_count() { return t_fault_count; }

void idx_db_fault_clear() { t_fault = fault_rec{}; }

void idx_db_full_check(sqlite3 *db) {
    if (!db) return;
    const int sys = sqlite3_system_errno(db);
    if (is_full(sqlite3_extended_errcode(db)) || sys == ENOSPC || sys == EDQUOT) t_full = true;
}

void idx_db_full_errno(int err) {
    if (err == ENOSPC || err == EDQUOT) t_full = true;
}

int idx_db_full_seen() { return t_full ? 1 : 0; }
void idx_db_full_clear() { t_full = false; }

// ---- damage ----

namespace {

// Every handle refuses to prepare a write of a file found damaged: whatever thread or module
// holds it, nothing spreads the damage before the file is repaired (and found whole).
// The handle this thread's mend carries its answers out through (idx_db_mending).
thread_local const sqlite3 *t_mending = nullptr;

int write_guard(void *user, int action, const char *, const char *, const char *dbname, const char *) {
    if (g_damaged_n.load(std::memory_order_relaxed) == 0 || (user && user == t_mending)) return SQLITE_OK;
    switch (action) {
        case SQLITE_INSERT: case SQLITE_UPDATE: case SQLITE_DELETE: case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE: case SQLITE_DROP_INDEX: case SQLITE_DROP_TABLE:
        case SQLITE_ALTER_TABLE: case SQLITE_REINDEX: case SQLITE_CREATE_TRIGGER:
        case SQLITE_DROP_TRIGGER: case SQLITE_CREATE_VIEW: case SQLITE_DROP_VIEW:
            break;
        default:
            return SQLITE_OK;
    }
    if (dbname && strcmp(dbname, "main") != 0) return SQLITE_OK;
    file_id id;
    if (!file_of((sqlite3 *)user, &id)) return SQLITE_OK;
    std::lock_guard<std::mutex> lk(g_files_mu);
    file_rec *r = file_find(id, false);
    return r && r->state == FILE_DAMAGED ? SQLITE_DENY : SQLITE_OK;
}

const char *const CHECKED_TABLES[] = {"meta", "blocks", "names", "commits", "muts", "raw_blocks",
                                      "epochs", "watch", "utxos", "peers", "raw_kept", "state_snap"};

// Tables every write goes through by key, whose indexes quick_check does not compare with
// their rows: a key changed inside an index page that still parses would make the next
// INSERT OR REPLACE add a second row under that key. The first few are small and checked
// whenever the file is; the larger ones the first time a process checks the file.
const char *const KEYED[] = {"meta", "peers", "watch", "epochs", "utxos"};
bool keyed_larger(const char *t) { return !strcmp(t, "epochs") || !strcmp(t, "utxos"); }

// True when a complaint (it may hold several lines, the first naming the database) only
// names pages on no table and not on the free list: what a table dropped without walking
// its pages leaves (the rebuild of an unwalkable projection table). Nothing on them is read.
bool unused_pages_only(const char *t) {
    while (*t) {
        size_t n = strcspn(t, "\n");
        std::string line(t, n);
        bool head = !line.compare(0, 3, "***");
        bool unused = !line.compare(0, 5, "Page ") && line.size() > 16 &&
                      !line.compare(line.size() - 10, 10, "never used");
        if (!head && !unused && !line.empty()) return false;
        t += n;
        if (*t) t++;
    }
    return true;
}

// PRAGMA quick_check (or `pragma`) over the file, or over one table and its indexes: 1 ok; 0 damaged
// with SQLite's first complaint in msg (*only_unused, when given, cleared unless every
// complaint is about unused pages); -1 the check itself failed for another reason (busy,
// I/O), noted.
int quick_check(sqlite3 *db, const char *table, char *msg, size_t size, bool *only_unused = nullptr,
                const char *pragma = "quick_check") {
    char sql[64];
    if (table)
        snprintf(sql, sizeof sql, "PRAGMA %s(\"%s\")", pragma, table);
    else
        snprintf(sql, sizeof sql, "PRAGMA %s", pragma);
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    int out = 1;
    msg[0] = 0;
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *t = (const char *)sqlite3_column_text(st, 0);
        if (!t || !strcmp(t, "ok")) continue;
        out = 0;
        // "*** in database main ***" heads the list: the complaint is the line after it.
        if (!strncmp(t, "***", 3)) {
            t = strchr(t, '\n');
            if (!t) continue;
            t++;
        }
        if (!msg[0]) snprintf(msg, size, "%.*s", (int)strcspn(t, "\n"), t);
        if (only_unused) *only_unused = *only_unused && unused_pages_only(t);
    }
    int code = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db);
    if (code != SQLITE_OK) {
        int primary = code & 0xFF;
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
            if (!msg[0]) snprintf(msg, size, "%s", sqlite3_errmsg(db));
            if (only_unused) *only_unused = false;
            out = 0;
        } else {
            sqlite3_finalize(st);
            note(db, table ? table : "file", false, code, nullptr);
            return -1;
        }
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

int idx_db_reclaim_unused(sqlite3 *db) {
    if (!db || idx_db_readonly(db) || !sqlite3_get_autocommit(db)) return 0;
    // One transaction: a kill in the middle leaves the file as it was. A failure is not the
    // run's (the pages stay unused, nothing is lost), so it is not noted.
    return sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : 0;
}

namespace {

// 1 when the file has the table (tables made later, raw_kept and state_snap, may be absent).
int has_table(sqlite3 *db, const char *table) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
        rc = sqlite3_step(st);
    }
    int out = rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
    if (out < 0) note(db, table, false, sqlite3_extended_errcode(db), nullptr);
    sqlite3_finalize(st);
    return out;
}

// PRAGMA integrity_check of one table: its pages and whether each of its indexes holds
// exactly its rows. 1 ok, 0 not (SQLite's first complaint in msg), -1 noted.
int index_check(sqlite3 *db, const char *table, char *msg, size_t size) {
    return quick_check(db, table, msg, size, nullptr, "integrity_check");
}

void add_finding(idx_file_findings *f, const char *table, const char *msg) {
    if (f->n >= IDX_FILE_FINDINGS_MAX) return;
    idx_file_finding &x = f->item[f->n++];
    snprintf(x.table, sizeof x.table, "%s", table);
    snprintf(x.msg, sizeof x.msg, "%s", msg);
}

bool listed(const idx_file_findings *f, const char *table) {
    for (int i = 0; i < f->n; i++)
        if (!strcmp(f->item[i].table, table)) return true;
    return false;
}

// quick_check of each table on its own: `each(table, msg)` for every one found damaged. 1,
// or -1 noted.
template <class Each>
int each_damaged_table(sqlite3 *db, Each each) {
    for (const char *t : CHECKED_TABLES) {
        int has = has_table(db, t);
        if (has < 0) return -1;
        if (!has) continue;
        char m[200];
        int k = quick_check(db, t, m, sizeof m);
        if (k < 0) return -1;
        if (k == 0) each(t, m);
    }
    return 1;
}

// The whole check in the caller's read snapshot, so the file as a whole and each table are
// seen as one state even while another process mends the file (a table it has replaced
// since is not taken for damage no table owns). 1 whole, 0 found, -1 noted.
int check_in_snapshot(sqlite3 *db, bool larger, idx_file_findings *found, bool *reclaim) {
    char msg[200];
    bool only_unused = true;
    int r = quick_check(db, nullptr, msg, sizeof msg, &only_unused);
    if (r < 0) return -1;
    if (r == 0) {
        // Which tables: each on its own. Damage that none of them owns (the free list, the
        // file's header) is the file's.
        if (each_damaged_table(db, [&](const char *t, const char *m) { add_finding(found, t, m); }) < 0) return -1;
        // Only pages that nothing uses: the file reads whole. They are reclaimed when the
        // handle can write; otherwise they stay, costing space and nothing else.
        if (found->n == 0 && only_unused)
            *reclaim = true;
        else if (found->n == 0)
            add_finding(found, "file", msg);
    }
    for (const char *t : KEYED) {
        if ((!larger && keyed_larger(t)) || listed(found, t)) continue;
        char m[200];
        int k = index_check(db, t, m, sizeof m);
        if (k < 0) return -1;
        if (k == 0) add_finding(found, t, m);
    }
    return found->n ? 0 : 1;
}

// A read transaction of its own unless the caller holds one.
struct snapshot {
    sqlite3 *db;
    bool own;
    explicit snapshot(sqlite3 *d) : db(d), own(sqlite3_get_autocommit(d) != 0) {
        if (own) own = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~snapshot() {
        if (own) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

}  // namespace

int idx_db_check(sqlite3 *db, int again, idx_file_findings *found) {
    idx_file_findings scratch;
    if (!found) found = &scratch;
    found->n = 0;
    found->larger = 0;
    if (!db) return -1;
    file_id id;
    bool known = file_of(db, &id);
    bool larger = true;
    if (known) {
        std::lock_guard<std::mutex> lk(g_files_mu);
        file_rec *r = file_find(id, false);
        if (r && r->state == FILE_WHOLE) {
            if (!again) return 1;
            larger = !r->big_indexes;
        }
    }
    bool reclaim = false;
    int r;
    {
        snapshot snap(db);
        r = check_in_snapshot(db, larger, found, &reclaim);
    }
    found->larger = larger ? 1 : 0;
    if (reclaim) idx_db_reclaim_unused(db);
    if (r == 1 && known) file_set(id, FILE_WHOLE, "", "", larger);
    // A finding is the caller's to answer (idx_chaindb_check_file): mended, or kept from
    // writers with idx_db_mark_damaged.
    if (r == 0 && known) file_set(id, FILE_UNKNOWN, "", "");
    return r;
}

int idx_db_reads_whole(sqlite3 *db, const char *table, const char *const *waiting, int n_waiting) {
    char msg[200];
    bool only_unused = true;
    int r = quick_check(db, nullptr, msg, sizeof msg, &only_unused);
    if (r < 0) return -1;
    if (r == 0 && !only_unused) {
        if (n_waiting <= 0) return 0;
        // Each table on its own: the damage must all be in tables still waiting for their
        // mend. Damage none owns (the free list, the header) is not excused; the last mend
        // of a file, with none waiting, checks the file whole.
        bool waiting_damaged = false, other_damaged = false;
        if (each_damaged_table(db, [&](const char *t, const char *) {
                bool waits = false;
                for (int i = 0; i < n_waiting && !waits; i++) waits = waiting[i] && !strcmp(waiting[i], t);
                (waits ? waiting_damaged : other_damaged) = true;
            }) < 0)
            return -1;
        if (other_damaged || !waiting_damaged) return 0;
    }
    if (!table) return 1;
    return index_check(db, table, msg, sizeof msg);
}

void idx_db_mending(const sqlite3 *db) { t_mending = db; }

void idx_db_mark_damaged(sqlite3 *db, const char *table, const char *msg) {
    note(nullptr, table, false, SQLITE_CORRUPT, msg);
    file_id id;
    if (file_of(db, &id)) file_set(id, FILE_DAMAGED, table, msg);
}

void idx_db_mark_whole(sqlite3 *db, int larger) {
    file_id id;
    if (file_of(db, &id)) file_set(id, FILE_WHOLE, "", "", larger != 0);
}

int idx_db_unwalkable(sqlite3 *db, const char *sql, const char *table) {
    if (!idx_db_begin_mend(db, table)) return -1;
    const int rc = idx_db_exec1(db, sql);
    const int primary = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db) & 0xFF;
    const bool unwalkable = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    if (rc != SQLITE_DONE && !unwalkable) idx_db_write_failed(db, table);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_DONE && !unwalkable) return -1;
    return unwalkable ? 1 : 0;
}

int idx_db_schema_replace(sqlite3 *db, const char *table, const char *index, const char *create) {
    if (!db || !table || !create || sqlite3_get_autocommit(db)) return 0;
    int64_t version = 0;
    bool ok;
    {
        idx_stmt st(db, "PRAGMA schema_version");
        ok = st && st.step() == SQLITE_ROW;
        if (ok) version = st.col_i64(0);
    }
    // The schema rows go without touching the object's pages; the new schema version makes
    // every connection read the schema again.
    ok = ok && sqlite3_exec(db, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
        idx_stmt del(db, index ? "DELETE FROM sqlite_schema WHERE type='index' AND name=?"
                               : "DELETE FROM sqlite_schema WHERE tbl_name=?");
        ok = (bool)del;
        if (ok) del.text(1, index ? index : table);
        ok = ok && del.step() == SQLITE_DONE;
    }
    char bump[64];
    snprintf(bump, sizeof bump, "PRAGMA schema_version=%lld", (long long)version + 1);
    ok = ok && sqlite3_exec(db, bump, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) idx_db_write_failed(db, table);
    // RESET, not OFF: this connection forgets the old object now (an index's name would
    // otherwise still be taken within the transaction).
    sqlite3_exec(db, "PRAGMA writable_schema=RESET", nullptr, nullptr, nullptr);
    if (ok && sqlite3_exec(db, create, nullptr, nullptr, nullptr) != SQLITE_OK) {
        idx_db_write_failed(db, table);
        ok = false;
    }
    return ok ? 1 : 0;
}

namespace {

// A mend waits for another process's write (its own mend, often) as long as that lasts, up
// to this; it says once that it waits.
constexpr int64_t kMendWaitMs = 600000;
constexpr int64_t kMendSayMs = 2000;
struct mend_wait {
    int64_t start;
    bool said;
};
// One turn of a wait for another writer: false once it has lasted too long; says the wait
// once it has lasted a moment.
bool busy_turn(mend_wait *w) {
    const int64_t waited = mono_ms() - w->start;
    if (waited > kMendWaitMs) return false;
    if (!w->said && waited >= kMendSayMs) {
        fprintf(stderr, "chain db busy: another process is writing it \xE2\x80\x94 waiting\n");
        w->said = true;
    }
    sqlite3_sleep(20);
    return true;
}
int mend_busy(void *user, int) { return busy_turn((mend_wait *)user) ? 1 : 0; }

// The writer locks this thread holds: a writer that calls another (a command and the mend
// it runs) takes the lock it has again without waiting for itself.
struct writer_slot {
    char path[512] = "";
    int fd = -1;
    int depth = 0;
};
constexpr int kWriterSlots = 4;
thread_local writer_slot t_writers[kWriterSlots];

bool db_path_of(sqlite3 *db, char *out, size_t size) {
    const char *p = db ? sqlite3_db_filename(db, "main") : nullptr;
    return p && *p && (size_t)snprintf(out, size, "%s", p) < size;
}

int writer_slot_of(const char *path) {
    for (int i = 0; i < kWriterSlots; i++)
        if (t_writers[i].depth > 0 && !strcmp(t_writers[i].path, path)) return i;
    return -1;
}

}  // namespace

int idx_db_writer::take(sqlite3 *db, const std::atomic<int> *stop) {
    if (slot_ >= 0) return 1;
    char path[512];
    // A file in memory (or one this handle cannot write) has no other writer to wait for.
    if (!db_path_of(db, path, sizeof path) || idx_db_readonly(db)) return 1;
    if (int i = writer_slot_of(path); i >= 0) {
        t_writers[i].depth++;
        slot_ = i;
        return 1;
    }
    int free_slot = -1;
    for (int i = 0; i < kWriterSlots && free_slot < 0; i++)
        if (t_writers[i].depth == 0) free_slot = i;
    if (free_slot < 0) return note(db, "file", true, SQLITE_BUSY, "this thread holds too many chain dbs"), 0;
    char lock[sizeof path + 8];
    snprintf(lock, sizeof lock, "%s.writer", path);
    const int fd = idx_file_open_private(lock, O_RDWR | O_CREAT);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOSPC || e == EDQUOT) return note(db, "file", true, SQLITE_FULL, "database or disk is full"), 0;
        if (e == ELOOP || e == EINVAL) {
            char why[600];
            snprintf(why, sizeof why, "%s: a link or not a regular file", lock);
            return note(db, "file", true, SQLITE_CANTOPEN, why), 0;
        }
        // A folder we may not write in (the file in it we may): nothing to share a lock
        // through, and the writes themselves say what stops them.
        return 1;
    }
    mend_wait w{mono_ms(), false};
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const bool busy = errno == EWOULDBLOCK;
        const bool stopped = stop && stop->load();
        if (!busy || stopped || !busy_turn(&w)) {
            ::close(fd);
            if (!busy) return 1;  // a file system without locks: nothing to wait for
            note(db, "file", true, SQLITE_BUSY,
                 stopped ? "stopped while another process was writing it"
                         : "another process has been writing it for ten minutes");
            return 0;
        }
    }
    writer_slot &s = t_writers[free_slot];
    snprintf(s.path, sizeof s.path, "%s", path);
    s.fd = fd;
    s.depth = 1;
    slot_ = free_slot;
    return 1;
}

void idx_db_writer::release() {
    if (slot_ < 0) return;
    writer_slot &s = t_writers[slot_];
    slot_ = -1;
    if (--s.depth > 0) return;
    ::close(s.fd);  // lets the next writer in
    s = writer_slot{};
}

int idx_db_writer_held(sqlite3 *db) {
    char path[512];
    return db_path_of(db, path, sizeof path) && writer_slot_of(path) >= 0 ? 1 : 0;
}

int idx_db_begin_mend(sqlite3 *db, const char *table) {
    if (!db) return 0;
    mend_wait w{mono_ms(), false};
    sqlite3_busy_handler(db, mend_busy, &w);
    const int rc = idx_db_exec1(db, "BEGIN IMMEDIATE");
    sqlite3_busy_timeout(db, 5000);
    if (rc == SQLITE_DONE) return 1;
    idx_db_write_failed(db, table);
    return 0;
}

// ---- open ----

namespace {

// Why the last open on this thread failed, for the line that says so.
thread_local char t_open_why[160];

void open_why(const char *text) { snprintf(t_open_why, sizeof t_open_why, "%s", text); }

// SQLite's own word for a file it cannot open is vague: when the file cannot even be read,
// the system's reason (a permission, a folder) is the one to give.
void open_why_file(const char *path, const char *sqlite_text) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        open_why(strerror(errno));
        return;
    }
    close(fd);
    open_why(sqlite_text && *sqlite_text ? sqlite_text : "unknown SQLite error");
}

sqlite3 *open_with(const char *path, int flags) {
    t_open_why[0] = 0;
    if (!path || !*path) return open_why("no path given"), nullptr;
    // A folder that cannot be entered or a path through a file: said as the system says it.
    struct stat st;
    if (stat(path, &st) != 0 && errno != ENOENT) return open_why(strerror(errno)), nullptr;
    if (int ready = idx_file_db_ready(path, flags & SQLITE_OPEN_CREATE); ready != 1) {
        if (ready < 0) {
            const int e = errno;
            idx_db_full_errno(e);
            open_why(strerror(e));
        } else {
            open_why("a link or not a regular file at its name or its -wal, -shm or -journal");
        }
        return nullptr;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        idx_db_full_check(db);
        open_why_file(path, db ? sqlite3_errmsg(db) : nullptr);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    char *err = nullptr;
    // A file we may only read keeps its journal mode: switching it would be a write.
    const char *wal = sqlite3_db_readonly(db, "main") == 1 ? "" : "PRAGMA journal_mode=WAL;";
    int rc = idx_db_exec_setup(db, wal, &err);
    if (rc == SQLITE_OK) rc = idx_db_exec_setup(db, SCHEMA, &err);
    if (rc != SQLITE_OK) {
        // The write-ahead log's index that cannot grow on a full disk is an I/O error to
        // SQLite: said as the full disk it is.
        const int sys = sqlite3_system_errno(db);
        const bool full = is_full(sqlite3_extended_errcode(db)) || sys == ENOSPC || sys == EDQUOT;
        idx_db_full_check(db);
        const char *why = full ? "database or disk is full" : err ? err : "?";
        fprintf(stderr, "db schema: %s\n", why);
        open_why_file(path, full ? why : err);
        sqlite3_free(err);
        sqlite3_close(db);
        return nullptr;
    }
    for (const char *sql : ADD_COLUMNS) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_set_authorizer(db, write_guard, db);
    return db;
}

}  // namespace

sqlite3 *idx_db_open(const char *path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

sqlite3 *idx_db_open_existing(const char *path) {
    if (!path || !*path) return open_why("no path given"), nullptr;
    struct stat st;
    if (stat(path, &st) != 0) {  // errno says why (ENOENT: no file)
        int e = errno;
        open_why(strerror(e));
        errno = e;
        return nullptr;
    }
    sqlite3 *db = open_with(path, SQLITE_OPEN_READWRITE);
    if (!db) errno = EIO;
    return db;
}

const char *idx_db_open_why() { return t_open_why[0] ? t_open_why : "unknown error"; }

int idx_db_readonly(sqlite3 *db) { return db && sqlite3_db_readonly(db, "main") == 1; }

void idx_db_close(sqlite3 *db) {
    if (db) sqlite3_close(db);
}

int meta_get(sqlite3 *db, const char *key, char *buf, size_t size) {
    if (!key || !buf || size == 0) return 0;
    idx_stmt st(db, "SELECT v FROM meta WHERE k=?");
    if (!st) return idx_db_failed(db, "meta");
    st.text(1, key);
    int rc = st.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return idx_db_failed(db, "meta");
    st.col_copy(0, buf, size);
    return 1;
}

int meta_set(sqlite3 *db, const char *key, const char *value) {
    if (!key || !value) return 0;
    idx_stmt st(db, "INSERT OR REPLACE INTO meta(k,v) VALUES(?,?)");
    if (!st) return idx_db_write_failed(db, "meta"), 0;
    st.text(1, key);
    st.text(2, value);
    if (st.step() == SQLITE_DONE) return 1;
    idx_db_write_failed(db, "meta");
    return 0;
}

// 1 with the number, 0 absent, -1 unreadable or not a number (a value we wrote as "%lld"
// that no longer parses is damage, never a zero).
static int meta_get_i64(sqlite3 *db, const char *key, int64_t *out) {
    char buf[32];
    int r = meta_get(db, key, buf, sizeof buf);
    if (r <= 0) return r;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(buf, &end, 10);
    if (!buf[0] || *end || errno) {
        char msg[96];
        snprintf(msg, sizeof msg, "the value of '%s' is not a number", key);
        return idx_db_failed_text("meta", msg);
    }
    *out = v;
    return 1;
}

static void meta_set_i64(sqlite3 *db, const char *key, int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", (long long)v);
    meta_set(db, key, buf);
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void idx_db_save_sync(sqlite3 *db, int64_t height, const uint8_t hash[32]) {
    if (!db || !hash) return;
    char tip[65];
    idx_bytes_to_hex(hash, 32, tip);
    // Height and tip are one position: never leave one without the other.
    bool tx = idx_db_exec1(db, "SAVEPOINT save_sync") == SQLITE_DONE;
    char hb[32];
    snprintf(hb, sizeof hb, "%lld", (long long)height);
    bool ok = meta_set(db, "height", hb) && meta_set(db, "tip", tip);
    if (!tx) return;
    if (!ok) idx_db_exec1(db, "ROLLBACK TO save_sync");
    idx_db_exec1(db, "RELEASE save_sync");
}

int idx_db_load_sync(sqlite3 *db, int64_t *height, uint8_t hash[32]) {
    int64_t h = 0;
    int r = meta_get_i64(db, "height", &h);
    if (r <= 0) return r;
    char tip[80];
    int t = hash ? meta_get(db, "tip", tip, sizeof tip) : 0;
    if (t < 0) return -1;
    if (height) *height = h;
    if (t > 0 && strlen(tip) == 64) {
        uint8_t tmp[32];
        for (int i = 0; i < 32; i++) {
            int hi = hexval(tip[2 * i]), lo = hexval(tip[2 * i + 1]);
            if (hi < 0 || lo < 0) return 1;  // malformed: leave the caller's hash alone
            tmp[i] = (uint8_t)(hi << 4 | lo);
        }
        memcpy(hash, tmp, 32);
    }
    return 1;
}

void idx_db_set_activation(sqlite3 *db, int64_t height) {
    meta_set_i64(db, "activation", height);
}

int64_t idx_db_get_activation(sqlite3 *db, int64_t dflt) {
    int64_t v = 0;
    return meta_get_i64(db, "activation", &v) > 0 ? v : dflt;
}

void idx_db_set_subsidy(sqlite3 *db, int64_t koinu) { meta_set_i64(db, "subsidy", koinu); }

int64_t idx_db_get_subsidy(sqlite3 *db, int64_t dflt) {
    int64_t v = 0;
    return meta_get_i64(db, "subsidy", &v) > 0 ? v : dflt;
}

void idx_db_flag_set(sqlite3 *db, const char *key) { meta_set(db, key, "1"); }

int idx_db_flag_get(sqlite3 *db, const char *key) {
    char buf[8];
    return meta_get(db, key, buf, sizeof buf);
}
