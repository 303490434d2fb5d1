// The directory scanner thread and the directory it publishes.
#include "dns/dirscan.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "dns/dns_state.h"
#include "indexer/chaindb_read.h"

namespace {

// A background thread rebuilds a table of names with published zones, and readers copy that table
// out under a mutex. Starting the scanner stores the two paths and launches the thread, which
// opens the zone store first and the chain db second, then polls about ten times a second. A scan
// runs on a kick, on a changed chain version or after roughly ten seconds without one. It collects
// names, turns zones into rows, sorts them and swaps the result in at the end, so readers keep
// seeing the previous table while a scan works.
struct directory {
    std::mutex mu;
    directory_row rows[DIR_MAX_ROWS];
    int count = 0;
    int64_t built_at = 0;
    int32_t scan_ms = 0;
};
directory g_dir;

// The paths are plain arrays without a lock: they are written only before the thread that reads
// them is created. The atomics carry the signals between the callers and that thread.
struct scanner {
    char store_path[512];
    char chain_path[512];
    std::atomic<int> running{0};
    std::atomic<int> stop{0};
    std::atomic<int> kick{0};
    std::thread th;
};
scanner g_scan;

// Names collected from the store: 128 entries of 40 bytes at first, doubling when full.
struct name_list {
    char (*v)[40] = nullptr;
    int n = 0, cap = 0;
    ~name_list() { free(v); }
};

// When realloc fails the old block stays valid and owned by the list, so the names gathered so far
// survive and 0 is returned.
int names_cb(void *user, const char *name) {
    auto *l = static_cast<name_list *>(user);
    if (l->n == l->cap) {
        int cap = l->cap ? l->cap * 2 : 128;
        void *nv = realloc(l->v, sizeof(*l->v) * (size_t)cap);
        if (!nv) return 0;
        l->v = static_cast<char(*)[40]>(nv);
        l->cap = cap;
    }
    snprintf(l->v[l->n++], 40, "%s", name);
    return 1;
}

// A TLSA record without an apex A falls in group 2, together with names that have neither.
int group(const directory_row *r) { return r->apex_a && r->tlsa ? 0 : r->apex_a ? 1 : 2; }

// Flags are only ever raised here, so the row must arrive zeroed. With several apex A records the
// last one supplies the address.
void fill_row(directory_row *r, const zone_view *z) {
    r->nrec = z->count;
    for (int i = 0; i < z->count; i++) {
        const zone_record &rec = z->recs[i];
        if (rec.type == DNS_T_A && rec.label[0] == 0 && rec.rdlen == 4) {
            r->apex_a = 1;
            snprintf(r->ip, sizeof r->ip, "%u.%u.%u.%u", rec.rdata[0], rec.rdata[1], rec.rdata[2],
                     rec.rdata[3]);
        } else if (rec.type == DNS_T_TXT && strcmp(rec.label, "_site") == 0 && rec.rdlen > 0) {
            const uint8_t *p = rec.rdata;
            size_t n = rec.rdlen;
            // A TXT holding a single string starts with its own length: with rdlen 6 and a first
            // byte of 5, the five bytes after it are the text. Other shapes are copied from the
            // first byte.
            if ((size_t)rec.rdata[0] + 1 == rec.rdlen) {
                p = rec.rdata + 1;
                n = rec.rdata[0];
            }
            if (n > sizeof r->desc - 1) n = sizeof r->desc - 1;
            memcpy(r->desc, p, n);
            r->desc[n] = 0;
        } else if (rec.type == DNS_T_TLSA && strncmp(rec.label, "_443._tcp", 9) == 0) {
            r->tlsa = 1;
        }
    }
}

void scan(zs_state *st, idx_reader *chain, zone_view *z) {
    auto t0 = std::chrono::steady_clock::now();
    // Cleared before the names are read, so a kick that arrives during this scan stays set and
    // causes another one.
    g_scan.kick.store(0);
    name_list names;
    zs_state_names(st, names_cb, &names);
    std::unique_ptr<directory_row[]> rows(new directory_row[DIR_MAX_ROWS]);
    int n = 0;
    // Leases from a damaged projection are not shown: they stay unknown until it is rebuilt.
    // The rows are verified on every scan.
    const bool leases = idx_rd_names_trusted(chain, 1) > 0;
    for (int i = 0; i < names.n && n < DIR_MAX_ROWS; i++) {
        if (dns_state_zone(st, names.v[i], z) <= 0) continue;
        directory_row *r = &rows[n++];
        // new leaves the rows uninitialised; the zeroing gives unset flags and empty texts.
        memset(r, 0, sizeof *r);
        snprintf(r->name, sizeof r->name, "%s", names.v[i]);
        if (leases && idx_rd_lease(chain, r->name, &r->lease_expiry) == 1) r->lease_known = 1;
        fill_row(r, z);
    }
    qsort(rows.get(), (size_t)n, sizeof(directory_row), cmp_rows);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    // The lock covers just the copy and the figures, so a slow scan does not hold up a snapshot.
    std::lock_guard<std::mutex> g(g_dir.mu);
    memcpy(g_dir.rows, rows.get(), sizeof(directory_row) * (size_t)n);
    g_dir.count = n;
    g_dir.built_at = (int64_t)time(nullptr);
    g_dir.scan_ms = (int32_t)ms;
}

// Sleeps a second in steps of 100 ms; 0 when stopped.
int wait_second() {
    for (int i = 0; i < 10; i++) {
        if (g_scan.stop.load()) return 0;
        usleep(100000);
    }
    return !g_scan.stop.load();
}

void scan_main() {
    zs_state *st = nullptr;
    idx_reader *chain = nullptr;
    // Before the first launch has made the chain db there is nothing to open: try again every
    // second until it is there or the scanner is stopped.
    int store_wait = 0;
    while (!g_scan.stop.load()) {
        // A store that cannot be opened (refused, damaged) is tried again every 30 seconds:
        // each failure writes a line to the launch log.
        if (!st && --store_wait <= 0) {
            // The counter starts at 0, so the first pass tries at once; after a failure, 30
            // one-second waits go by before the next try.
            st = zs_state_open(g_scan.store_path);
            if (!st) store_wait = 30;
        }
        if (st && !chain) chain = idx_reader_open(g_scan.chain_path, IDX_RD_POLL, nullptr, 0);
        if (st && chain) break;
        if (!wait_second()) break;
    }
    if (st && chain && !g_scan.stop.load()) {
        std::unique_ptr<zone_view> z(new zone_view);
        int64_t last_version = -2;
        int waits = 0;
        while (!g_scan.stop.load()) {
            // Read before the scan, so a change made while scanning differs from last_version on
            // the next pass and triggers another scan.
            int64_t v = idx_rd_version(chain);
            if (g_scan.kick.load() || v != last_version || waits >= 100) {
                scan(st, chain, z.get());
                last_version = v;
                waits = 0;
            }
            usleep(100000);
            waits++;
        }
    }
    zs_state_close(st);
    idx_reader_close(chain);
    g_scan.running.store(0);
}

}  // namespace

int cmp_rows(const void *a, const void *b) {
    auto *x = static_cast<const directory_row *>(a);
    auto *y = static_cast<const directory_row *>(b);
    int gx = group(x), gy = group(y);
    if (gx != gy) return gx < gy ? -1 : 1;
    return strcmp(x->name, y->name);
}

int dirscan_start(const char *store_path, const char *chain_db_path) {
    if (g_scan.running.load()) return 1;
    if (!store_path || !chain_db_path) return 0;
    // A thread that ended by itself is still joinable, and assigning over a joinable std::thread
    // would terminate the process.
    if (g_scan.th.joinable()) g_scan.th.join();
    snprintf(g_scan.store_path, sizeof g_scan.store_path, "%s", store_path);
    snprintf(g_scan.chain_path, sizeof g_scan.chain_path, "%s", chain_db_path);
    g_scan.stop.store(0);
    g_scan.kick.store(1);
    // Set before the thread exists, because the thread clears it on exit; setting it afterwards
    // could overwrite that 0.
    g_scan.running.store(1);
    try {
        g_scan.th = std::thread(scan_main);
    } catch (const std::system_error &) {
        g_scan.running.store(0);
        return 0;
    }
    return 1;
}

// Blocks until the thread has ended, including a scan already under way. The last published table
// stays readable.
void dirscan_stop() {
    g_scan.stop.store(1);
    if (g_scan.th.joinable()) g_scan.th.join();
}

void dirscan_kick() { g_scan.kick.store(1); }

// Before the first scan this gives 0 rows and a built_at of 0. With a null out the times are still
// filled in, but the result is 0; a negative max also gives 0.
int dirscan_snapshot(directory_row *out, int max, int64_t *built_at, int32_t *scan_ms) {
    std::lock_guard<std::mutex> g(g_dir.mu);
    int n = g_dir.count < max ? g_dir.count : max;
    if (n > 0 && out) memcpy(out, g_dir.rows, sizeof(directory_row) * (size_t)n);
    if (built_at) *built_at = g_dir.built_at;
    if (scan_ms) *scan_ms = g_dir.scan_ms;
    return out ? (n < 0 ? 0 : n) : 0;
}
