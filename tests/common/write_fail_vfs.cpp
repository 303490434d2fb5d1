/*
 * Sits in front of SQLite's default VFS and passes calls on to it, numbering the writes to one
 * armed database on the way; the write with the chosen number returns SQLITE_FULL and does not
 * reach the disk. install puts the wrapper in place, arm names the database and zeroes the
 * counters, and the accessors read them after the test's work. Whether a file counts is settled
 * when it is opened, so install and arm come before the database is opened. Writes may come from
 * several threads, hence atomic counters, with the path and the sync list under g_mu.
 */
#include "common/write_fail_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace vt {
namespace write_fail {

namespace {

std::mutex g_mu;
std::string g_path;               // the database whose files are counted ("" none)
std::atomic<int64_t> g_fail_at{0};
std::atomic<int64_t> g_writes{0};
std::atomic<int64_t> g_after{0};
std::atomic<bool> g_failed{false};
std::vector<int64_t> g_syncs;  // writes counted at each sync of a counted file
sqlite3_vfs *g_real = nullptr;
sqlite3_vfs g_vfs;

// SQLite allocates szOsFile bytes for an open file and knows it only as a sqlite3_file pointer.
// base must stay the first member, since F casts that pointer straight back to File.
struct File {
    sqlite3_file base;
    // Points just past this struct, into the same allocation, so x_close closes the real file but
    // frees nothing.
    sqlite3_file *real;
    bool counted;
    bool log;  // the write-ahead log or the rollback journal
};
// Stored before g_failed is set, so a thread that sees failed() true also reads the matching value
// here.
std::atomic<bool> g_failed_log{false};

File *F(sqlite3_file *f) { return (File *)f; }

int x_close(sqlite3_file *f) {
    int rc = F(f)->real->pMethods ? F(f)->real->pMethods->xClose(F(f)->real) : SQLITE_OK;
    return rc;
}
int x_read(sqlite3_file *f, void *p, int n, sqlite3_int64 off) {
    return F(f)->real->pMethods->xRead(F(f)->real, p, n, off);
}
int x_write(sqlite3_file *f, const void *p, int n, sqlite3_int64 off) {
    File *ff = F(f);
    if (ff->counted) {
        // Numbers start at 1. With fail_at 3, writes 1 and 2 pass, 3 returns SQLITE_FULL, and 4
        // reaches the disk again; if 4 goes to the log it also makes g_after 1. The g_after test
        // stands before the failure is set, so the failing write does not count itself.
        int64_t k = ++g_writes;
        if (g_failed.load() && ff->log) g_after++;
        if (k == g_fail_at.load() && !g_failed.load()) {
            g_failed_log.store(ff->log);
            g_failed.store(true);
            return SQLITE_FULL;
        }
    }
    return ff->real->pMethods->xWrite(ff->real, p, n, off);
}
int x_truncate(sqlite3_file *f, sqlite3_int64 size) { return F(f)->real->pMethods->xTruncate(F(f)->real, size); }
int x_sync(sqlite3_file *f, int flags) {
    if (F(f)->counted) {
        std::lock_guard<std::mutex> lk(g_mu);
        // Stores how many writes came before this sync, which is the number of the last write it
        // covers; commit_points cuts its groups there.
        g_syncs.push_back(g_writes.load());
    }
    return F(f)->real->pMethods->xSync(F(f)->real, flags);
}
int x_size(sqlite3_file *f, sqlite3_int64 *size) { return F(f)->real->pMethods->xFileSize(F(f)->real, size); }
int x_lock(sqlite3_file *f, int l) { return F(f)->real->pMethods->xLock(F(f)->real, l); }
int x_unlock(sqlite3_file *f, int l) { return F(f)->real->pMethods->xUnlock(F(f)->real, l); }
int x_check(sqlite3_file *f, int *out) { return F(f)->real->pMethods->xCheckReservedLock(F(f)->real, out); }
int x_fcntl(sqlite3_file *f, int op, void *arg) { return F(f)->real->pMethods->xFileControl(F(f)->real, op, arg); }
int x_sector(sqlite3_file *f) { return F(f)->real->pMethods->xSectorSize(F(f)->real); }
int x_caps(sqlite3_file *f) { return F(f)->real->pMethods->xDeviceCharacteristics(F(f)->real); }
int x_shm_map(sqlite3_file *f, int pg, int sz, int ext, void volatile **pp) {
    return F(f)->real->pMethods->xShmMap(F(f)->real, pg, sz, ext, pp);
}
int x_shm_lock(sqlite3_file *f, int off, int n, int flags) {
    return F(f)->real->pMethods->xShmLock(F(f)->real, off, n, flags);
}
void x_shm_barrier(sqlite3_file *f) { F(f)->real->pMethods->xShmBarrier(F(f)->real); }
int x_shm_unmap(sqlite3_file *f, int del) { return F(f)->real->pMethods->xShmUnmap(F(f)->real, del); }
int x_fetch(sqlite3_file *f, sqlite3_int64 off, int n, void **pp) {
    return F(f)->real->pMethods->xFetch(F(f)->real, off, n, pp);
}
int x_unfetch(sqlite3_file *f, sqlite3_int64 off, void *p) {
    return F(f)->real->pMethods->xUnfetch(F(f)->real, off, p);
}

// The entries are positional and must keep SQLite's order. Version 3 tells SQLite that the
// shared-memory and fetch entries exist; write-ahead logging across connections needs the
// shared-memory ones.
const sqlite3_io_methods kMethods = {
    3,       x_close,     x_read,    x_write,      x_truncate,    x_sync,     x_size,
    x_lock,  x_unlock,    x_check,   x_fcntl,      x_sector,      x_caps,     x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch,
};

bool counted_name(const char *name, bool *log) {
    std::lock_guard<std::mutex> lk(g_mu);
    // An empty g_path would be a prefix of any name, so it is refused first. The name is null for
    // SQLite's temporary files. The comparison is on text, so arm needs the full path as SQLite
    // spells it.
    if (!name || g_path.empty() || strncmp(name, g_path.c_str(), g_path.size()) != 0) return false;
    const char *rest = name + g_path.size();
    *log = !strcmp(rest, "-wal") || !strcmp(rest, "-journal");
    // For "/t/a.db" the rest is "" for the main file and "-wal" or "-journal" for the logs, and
    // these count. "/t/a.db-shm" and "/t/a.db2" share the prefix but do not.
    return !*rest || *log;
}

int x_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out_flags) {
    File *ff = F(f);
    // The room behind File is there because install adds the real VFS's szOsFile to sizeof(File).
    ff->real = (sqlite3_file *)(ff + 1);
    ff->log = false;
    ff->counted = counted_name(name, &ff->log);
    int rc = g_real->xOpen(g_real, name, ff->real, flags, out_flags);
    // SQLite calls xClose only when pMethods is set, and must see ours only over a real file.
    ff->base.pMethods = ff->real->pMethods ? &kMethods : nullptr;
    return rc;
}
int x_delete(sqlite3_vfs *, const char *name, int sync) { return g_real->xDelete(g_real, name, sync); }
int x_access(sqlite3_vfs *, const char *name, int flags, int *out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full(sqlite3_vfs *, const char *name, int n, char *out) { return g_real->xFullPathname(g_real, name, n, out); }
void *x_dlopen(sqlite3_vfs *, const char *name) { return g_real->xDlOpen(g_real, name); }
void x_dlerror(sqlite3_vfs *, int n, char *out) { g_real->xDlError(g_real, n, out); }
void (*x_dlsym(sqlite3_vfs *, void *h, const char *sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void x_dlclose(sqlite3_vfs *, void *h) { g_real->xDlClose(g_real, h); }
int x_random(sqlite3_vfs *, int n, char *out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs *, int us) { return g_real->xSleep(g_real, us); }
int x_time(sqlite3_vfs *, double *t) { return g_real->xCurrentTime(g_real, t); }
int x_lasterr(sqlite3_vfs *, int n, char *out) { return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0; }
int x_time64(sqlite3_vfs *, sqlite3_int64 *t) { return g_real->xCurrentTimeInt64(g_real, t); }

}  // namespace

bool install() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // Must run before the registration below: afterwards the default would be this wrapper,
        // and its calls would recurse into themselves.
        g_real = sqlite3_vfs_find(nullptr);
        if (!g_real) return;
        memset(&g_vfs, 0, sizeof g_vfs);
        // Version 2 covers xCurrentTimeInt64 and stops short of the system-call entries, which
        // stay null.
        g_vfs.iVersion = 2;
        g_vfs.szOsFile = int(sizeof(File)) + g_real->szOsFile;
        g_vfs.mxPathname = g_real->mxPathname;
        g_vfs.zName = "vt-write-fail";
        g_vfs.xOpen = x_open;
        g_vfs.xDelete = x_delete;
        g_vfs.xAccess = x_access;
        g_vfs.xFullPathname = x_full;
        g_vfs.xDlOpen = x_dlopen;
        g_vfs.xDlError = x_dlerror;
        g_vfs.xDlSym = x_dlsym;
        g_vfs.xDlClose = x_dlclose;
        g_vfs.xRandomness = x_random;
        g_vfs.xSleep = x_sleep;
        g_vfs.xCurrentTime = x_time;
        g_vfs.xGetLastError = x_lasterr;
        g_vfs.xCurrentTimeInt64 = x_time64;
        // The 1 makes it the default, so an open that names no VFS goes through it. SQLite keeps
        // the pointer, which is why g_vfs is a static object.
        ok = sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
    });
    return ok;
}

void arm(const std::string &path, int64_t fail_at) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_path = path;
    g_fail_at.store(fail_at);
    g_writes.store(0);
    g_after.store(0);
    g_failed.store(false);
    g_syncs.clear();
}

// An empty path matches no file opened later, and 0 is never a write's number, so nothing fails.
void disarm() { arm("", 0); }

int64_t writes() { return g_writes.load(); }
int64_t log_writes_after_failure() { return g_after.load(); }
bool failed() { return g_failed.load(); }
bool failed_in_log() { return g_failed_log.load(); }

// Syncs at 3, 3 and 7 with 9 writes in all give the groups 1-3, 4-7 and 8-9, so the result is 1,
// 3, 4, 7, 8, 9. The second sync at 3 ends before the next start and is skipped. The set folds a
// group of one write into a single point, and no writes give an empty list.
std::vector<int64_t> commit_points() {
    std::lock_guard<std::mutex> lk(g_mu);
    std::set<int64_t> pts;
    int64_t start = 1;
    std::vector<int64_t> ends = g_syncs;
    // Writes after the last sync form a final group of their own.
    ends.push_back(g_writes.load());
    for (int64_t end : ends) {
        if (end < start) continue;
        pts.insert(start);
        pts.insert(end);
        start = end + 1;
    }
    return std::vector<int64_t>(pts.begin(), pts.end());
}

}  // namespace write_fail
}  // namespace vt
