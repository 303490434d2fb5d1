// Owner oracle: who owns a name now, the block hash at a height, the tip, and since when the
// current owner holds the name; over the chain db (read through our own connection) or over
// a test file of owners with a fixed tip.
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns/zs.h"
#include "indexer/dbfile.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"

namespace {

enum { ST_OWNER, ST_HASH, ST_TIP, ST_PEER, ST_EPOCH, ST_VERSION, ST_COUNT };

int64_t parse_i64(const unsigned char *t) {
    if (!t) return 0;
    char *end = nullptr;
    long long v = strtoll((const char *)t, &end, 10);
    if (end == (const char *)t) return 0;
    return (int64_t)v;
}

}  // namespace

struct dns_chain {
    sqlite3 *db = nullptr;
    sqlite3_stmt *st[ST_COUNT] = {};
    idx_proj_guard proj;  // the names are verified before an owner is answered from them
};

// 1 when the name projection may be answered from; a damaged one is no owner's word.
static int names_trusted(dns_chain *h) { return idx_db_proj_trusted(h->db, &h->proj) > 0; }

dns_chain *dns_chain_open(const char *path) {
    if (!path) return nullptr;
    if (idx_file_db_ready(path, 0) != 1) return nullptr;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        const int ready = idx_file_db_ready(path, 1);
        if (ready != 1 ||
            sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
                SQLITE_OK) {
            if (ready == 0) return nullptr;  // refused, and said so
            const char *msg = ready < 0 ? strerror(errno) : db ? sqlite3_errmsg(db) : nullptr;
            fprintf(stderr, "dns_chain: open %s: %s\n", path, msg ? msg : "?");
            sqlite3_close(db);
            return nullptr;
        }
    }
    sqlite3_busy_timeout(db, 2000);
    dns_chain *h = new dns_chain;
    h->db = db;
    return h;
}

void dns_chain_close(dns_chain *h) {
    if (!h) return;
    for (auto &s : h->st) sqlite3_finalize(s);
    sqlite3_close(h->db);
    delete h;
}

static sqlite3_stmt *kept(dns_chain *h, int slot, const char *sql) {
    if (!h->st[slot] && sqlite3_prepare_v2(h->db, sql, -1, &h->st[slot], nullptr) != SQLITE_OK) {
        sqlite3_finalize(h->st[slot]);
        h->st[slot] = nullptr;
    }
    if (h->st[slot]) {
        sqlite3_reset(h->st[slot]);
        sqlite3_clear_bindings(h->st[slot]);
    }
    return h->st[slot];
}

// First column of the first row as a decimal integer; 0 otherwise.
static int64_t meta_i64(dns_chain *h, int slot, const char *sql) {
    sqlite3_stmt *s = kept(h, slot, sql);
    if (!s) return 0;
    int64_t v = 0;
    if (sqlite3_step(s) == SQLITE_ROW) v = parse_i64(sqlite3_column_text(s, 0));
    sqlite3_reset(s);
    return v;
}

void dns_chain_oracle(zs_oracle *out, dns_chain *h) {
    out->ctx = h;
    out->owner = oc_owner;
    out->header = oc_header;
    out->tip = oc_tip;
    out->epoch = oc_epoch;
    out->lease = oc_lease;
    out->stamp = oc_stamp;
}

void dns_chain_sync(dns_chain *h, int64_t *node_height, int64_t *net_height) {
    int64_t a = 0, b = 0;
    if (h) {
        a = meta_i64(h, ST_TIP, "SELECT v FROM meta WHERE k='height'");
        b = meta_i64(h, ST_PEER, "SELECT v FROM meta WHERE k='peer_height'");
    }
    if (node_height) *node_height = a;
    if (net_height) *net_height = b;
}

// A read that failed for damage, I/O or a lock, as opposed to a chain db not made yet.
static int read_failed(dns_chain *h) {
    const int code = sqlite3_errcode(h->db) & 0xFF;
    return code != SQLITE_OK && code != SQLITE_ERROR && code != SQLITE_DONE && code != SQLITE_ROW;
}

int oc_lease(void *ctx, const char *name, uint8_t out[20], int64_t *lease_end) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h || !name) return 0;
    if (!names_trusted(h)) return -1;
    sqlite3_stmt *s = kept(h, ST_OWNER, "SELECT owner, lease_expiry FROM names WHERE name=?1");
    if (!s) return read_failed(h) ? -1 : 0;
    sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
    int ok = 0;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_BLOB && sqlite3_column_bytes(s, 0) == 20) {
        memcpy(out, sqlite3_column_blob(s, 0), 20);
        if (lease_end) *lease_end = sqlite3_column_int64(s, 1);
        ok = 1;
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        ok = -1;  // "no owner" would drop or deny the name's records
    }
    sqlite3_reset(s);
    return ok;
}

int oc_owner(void *ctx, const char *name, uint8_t out[20]) {
    uint8_t o[20];
    int64_t end = 0;
    const int r = oc_lease(ctx, name, o, &end);
    if (r < 0) return -1;
    if (r == 0 || net_now() >= end) return 0;
    memcpy(out, o, 20);
    return 1;
}

uint64_t oc_stamp(void *ctx) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h) return 0;
    sqlite3_stmt *s = kept(h, ST_VERSION, "PRAGMA data_version");
    if (!s) return 0;
    uint64_t v = sqlite3_step(s) == SQLITE_ROW ? (uint64_t)sqlite3_column_int64(s, 0) : 0;
    sqlite3_reset(s);
    return v;
}

uint32_t oc_tip(void *ctx) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h) return 0;
    return (uint32_t)meta_i64(h, ST_TIP, "SELECT v FROM meta WHERE k='height'");
}

int oc_header(void *ctx, uint32_t height, uint8_t out[32]) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h) return -1;
    if (oc_tip(ctx) < height) return 0;
    sqlite3_stmt *s = kept(h, ST_HASH, "SELECT hash FROM blocks WHERE height=?1");
    if (!s) return -1;
    sqlite3_bind_int64(s, 1, height);
    int r = -1;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_BLOB &&
        sqlite3_column_bytes(s, 0) == 32) {
        memcpy(out, sqlite3_column_blob(s, 0), 32);
        r = 1;
    }
    sqlite3_reset(s);
    return r;
}

// The start of the newest epoch at or below the tip, when that epoch's owner is the one the
// projection names. A chain db without the history (or without that name's epochs, or with
// a history that does not match the projection yet) cannot tell: 0.
uint32_t oc_epoch(void *ctx, const char *name) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h || !name || !names_trusted(h)) return 0;
    uint32_t tip = oc_tip(ctx);
    sqlite3_stmt *s = kept(h, ST_EPOCH,
                           "SELECT e.start_height, e.owner, e.owner=(SELECT owner FROM names "
                           "WHERE name=?1) FROM epochs e WHERE e.name=?1 AND "
                           "e.start_height<=?2 ORDER BY e.start_height DESC LIMIT 1");
    if (!s) return 0;
    sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, tip);
    uint32_t e = 0;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 1) == SQLITE_BLOB &&
        sqlite3_column_bytes(s, 1) == 20 && sqlite3_column_int(s, 2) == 1) {
        int64_t v = sqlite3_column_int64(s, 0);
        if (v > 0 && v <= (int64_t)tip) e = (uint32_t)v;
    }
    sqlite3_reset(s);
    return e;
}

// ---- test view ----

namespace {
struct view_entry {
    char name[ZS_NAME_MAX + 1];
    uint8_t owner[20];
};
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

struct zs_view {
    std::vector<view_entry> entries;
    uint32_t tip = 0;
};

zs_view *zs_view_open_test(const char *path, uint32_t tip) {
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "view: cannot open %s\n", path ? path : "?");
        return nullptr;
    }
    zs_view *v = new zs_view;
    v->tip = tip;
    char a[64], b[64];
    while (fscanf(f, "%63s %63s", a, b) == 2) {
        size_t n = strlen(a);
        if (!zs_name_valid(a, n) || strlen(b) != 40) continue;
        view_entry e{};
        memcpy(e.name, a, n);
        int ok = 1;
        for (int i = 0; i < 20; i++) {
            int hi = hexval(b[2 * i]), lo = hexval(b[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                ok = 0;
                break;
            }
            e.owner[i] = (uint8_t)(hi << 4 | lo);
        }
        if (ok) v->entries.push_back(e);
    }
    fclose(f);
    return v;
}

void zs_view_close(zs_view *v) { delete v; }

uint32_t zs_view_tip(const zs_view *v) { return v ? v->tip : 0; }

int zs_view_owner_of(const zs_view *v, const char *name, size_t name_len, uint32_t height,
                     uint8_t out[20]) {
    (void)height;  // a test view's owners hold at every height
    if (!v || !name || !zs_name_valid(name, name_len)) return 0;
    for (const view_entry &e : v->entries) {
        if (strlen(e.name) == name_len && memcmp(e.name, name, name_len) == 0) {
            memcpy(out, e.owner, 20);
            return 1;
        }
    }
    return 0;
}

int zs_view_owner_now(const zs_view *v, const char *name, size_t name_len, uint8_t out[20]) {
    return zs_view_owner_of(v, name, name_len, zs_view_tip(v), out);
}

int t_owner(void *ctx, const char *name, uint8_t out[20]) {
    if (!name) return 0;
    return zs_view_owner_now((const zs_view *)ctx, name, strnlen(name, ZS_NAME_MAX + 1), out);
}

int t_header(void *ctx, uint32_t height, uint8_t out[32]) {
    if (height > zs_view_tip((const zs_view *)ctx)) return 0;
    uint8_t b[8] = {'t', 's', 't', 0};
    zs_wle32(b + 4, height);
    zs_sha256(b, 8, out);
    return 1;
}

uint32_t t_tip(void *ctx) { return zs_view_tip((const zs_view *)ctx); }

uint32_t t_epoch(void *, const char *) { return 0; }

int t_lease(void *ctx, const char *name, uint8_t out[20], int64_t *lease_end) {
    if (!t_owner(ctx, name, out)) return 0;
    if (lease_end) *lease_end = INT64_MAX;
    return 1;
}

uint64_t t_stamp(void *ctx) { return t_tip(ctx); }

void zs_view_oracle(zs_oracle *out, zs_view *v) {
    out->ctx = v;
    out->owner = t_owner;
    out->header = t_header;
    out->tip = t_tip;
    out->epoch = t_epoch;
    out->lease = t_lease;
    out->stamp = t_stamp;
}
