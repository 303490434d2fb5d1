// Owner oracle: who owns a name now, the block hash at a height, the tip, and since when the
// current owner holds the name; over the chain db (read through our own connection) or over
// a test file of owners with a fixed tip.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dns/zs.h"
#include "ground/clock.h"
#include "indexer/chaindb_read.h"
#include "indexer/snapshot.h"

struct dns_chain {
    idx_reader *rd = nullptr;  // keeps its statements: the resolver asks on every query
};

// 1 when the name projection may be answered from; a damaged one is no owner's word. The
// rows are verified again only when the projection changed.
static int names_trusted(dns_chain *h) { return idx_rd_names_trusted(h->rd, 0) > 0; }

dns_chain *dns_chain_open(const char *path) {
    if (!path) return nullptr;
    char why[256];
    idx_reader *rd = idx_reader_open(path, IDX_RD_RESOLVER, why, sizeof why);
    if (!rd) {
        if (why[0]) fprintf(stderr, "dns_chain: open %s: %s\n", path, why);
        return nullptr;
    }
    dns_chain *h = new dns_chain;
    h->rd = rd;
    return h;
}

void dns_chain_close(dns_chain *h) {
    if (!h) return;
    idx_reader_close(h->rd);
    delete h;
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

// The network's height is what this process's peers have shown (their records of heights),
// the best of their own and of what their peers show them.
void dns_chain_sync(dns_chain *h, int64_t *node_height, int64_t *net_height) {
    int64_t a = 0, b = 0;
    if (h) {
        a = idx_rd_height(h->rd);
        const peer_tip_net net = peer_tips_network();
        b = net.line > net.height ? net.line : net.height;
    }
    if (node_height) *node_height = a;
    if (net_height) *net_height = b;
}

int oc_lease(void *ctx, const char *name, uint8_t out[20], int64_t *lease_end) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h || !name) return 0;
    if (!names_trusted(h)) return -1;
    // An unreadable row is -1: "no owner" would drop or deny the name's records.
    return idx_rd_owner_lease(h->rd, name, out, lease_end);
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
    const int64_t v = idx_rd_version(h->rd);
    return v < 0 ? 0 : (uint64_t)v;
}

uint32_t oc_tip(void *ctx) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h) return 0;
    return (uint32_t)idx_rd_height(h->rd);
}

int oc_header(void *ctx, uint32_t height, uint8_t out[32]) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h) return -1;
    if (oc_tip(ctx) < height) return 0;
    return idx_rd_block_hash(h->rd, height, out);
}

// The start of the newest epoch at or below the tip, when that epoch's owner is the one the
// projection names. A chain db without the history (or without that name's epochs, or with
// a history that does not match the projection yet) cannot tell: 0.
uint32_t oc_epoch(void *ctx, const char *name) {
    dns_chain *h = (dns_chain *)ctx;
    if (!h || !name || !names_trusted(h)) return 0;
    return (uint32_t)idx_rd_epoch_start(h->rd, name, oc_tip(ctx));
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
