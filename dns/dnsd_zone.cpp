// Zones in memory for the local DNS server: each name's records compiled once for answering,
// and a cache of names with the chain's answers about them, kept until the store or the
// chain changes.
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "dns/dns_state.h"
#include "dns/dnsd.h"

namespace {

bool label_eq(const zone_record &a, const zone_record &b) {
    return strcasecmp(a.label, b.label) == 0;
}

// A record the server may answer with: a wire form clients decode, and no CNAME beside other
// data at its label (nor at the apex). Records stored before these rules, or by another
// program, are left out rather than breaking every answer at their label.
bool servable(const zone_view *z, int i) {
    const zone_record &r = z->recs[i];
    if (r.rdlen < 1 || r.rdlen > ZONE_RDATA_MAX || strnlen(r.label, ZONE_LABEL_CAP) >= ZONE_LABEL_CAP)
        return false;
    if (zone_rdata_check(r.type, r.rdata, r.rdlen) < 0) return false;
    if (r.type != DNS_T_CNAME) return true;
    if (!r.label[0]) return false;
    for (int j = 0; j < z->count; j++)
        if (j != i && z->recs[j].type != DNS_T_CNAME && label_eq(z->recs[j], r)) return false;
    // Two CNAMEs at one label (a zone file can say so): the first stands.
    for (int j = 0; j < i; j++)
        if (z->recs[j].type == DNS_T_CNAME && label_eq(z->recs[j], r)) return false;
    return true;
}

const dnsd_zone EMPTY = {0, 0, 0, nullptr, nullptr};

}  // namespace

dnsd_zone *dnsd_zone_compile(const zone_view *z, uint32_t serial) {
    int n = 0;
    size_t bytes = 0;
    int count = z ? z->count : 0;
    if (count < 0) count = 0;
    if (count > ZONE_MAX_RECS) count = ZONE_MAX_RECS;
    bool keep[ZONE_MAX_RECS];
    for (int i = 0; i < count; i++) {
        keep[i] = servable(z, i);
        if (!keep[i]) continue;
        n++;
        bytes += strlen(z->recs[i].label) + z->recs[i].rdlen;
    }
    size_t head = (sizeof(dnsd_zone) + alignof(dnsd_rr) - 1) / alignof(dnsd_rr) * alignof(dnsd_rr);
    size_t size = head + sizeof(dnsd_rr) * (size_t)n + bytes + 1;
    dnsd_zone *out = (dnsd_zone *)malloc(size);
    if (!out) return nullptr;
    out->size = size;
    out->serial = serial;
    out->count = n;
    out->rr = (dnsd_rr *)((uint8_t *)out + head);
    uint8_t *b = (uint8_t *)(out->rr + n);
    out->bytes = b;
    size_t pos = 0;
    int k = 0;
    for (int i = 0; i < count; i++) {
        if (!keep[i]) continue;
        const zone_record &r = z->recs[i];
        dnsd_rr &o = out->rr[k++];
        size_t ll = strlen(r.label);
        o.label_off = (uint32_t)pos;
        o.label_len = (uint16_t)ll;
        for (size_t j = 0; j < ll; j++) {
            char c = r.label[j];
            b[pos++] = (uint8_t)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        o.type = r.type;
        o.ttl = r.ttl > ZONE_TTL_MAX ? ZONE_TTL_MAX : r.ttl;
        o.rd_off = (uint32_t)pos;
        o.rdlen = r.rdlen;
        memcpy(b + pos, r.rdata, r.rdlen);
        pos += r.rdlen;
    }
    return out;
}

void dnsd_zone_free(dnsd_zone *z) {
    if (z != &EMPTY && z != dnsd_zone_unreadable()) free(z);
}

const dnsd_zone *dnsd_zone_empty() { return &EMPTY; }

namespace {
const dnsd_zone UNREADABLE = {0, 0, 0, nullptr, nullptr};
}

const dnsd_zone *dnsd_zone_unreadable() { return &UNREADABLE; }

// ---- the cache ----

namespace {

// One name: what the chain said of it (at chain_gen) and what the store holds (at store_gen).
struct entry {
    char name[ZS_NAME_MAX + 1];
    uint8_t used;
    uint8_t has_owner;
    uint8_t store_row;
    uint64_t chain_gen;  // 0: not read yet
    uint64_t store_gen;
    uint8_t owner[20];
    int64_t lease_end;
    uint32_t epoch;
    uint8_t store_owner[20];
    uint32_t floor;
    dnsd_zone *zone;
};

uint32_t name_hash(const char *s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ (uint8_t)s[i]) * 16777619u;
    return h;
}

}  // namespace

struct dnsd_cache {
    entry *slots = nullptr;
    size_t cap = 0;  // a power of two
    size_t used = 0;
    size_t bytes = 0;  // of the zones held
    uint64_t chain_gen = 1, store_gen = 1;
    uint64_t chain_stamp = 0, store_version = 0;
    bool looked = false;
    uint32_t tip = 0;
    uint64_t reads = 0;
};

namespace {

void drop_all(dnsd_cache *c) {
    for (size_t i = 0; i < c->cap; i++)
        if (c->slots[i].used) dnsd_zone_free(c->slots[i].zone);
    free(c->slots);
    c->slots = nullptr;
    c->cap = c->used = c->bytes = 0;
}

// Open addressing with linear probing; entries are never removed one by one.
entry *find_slot(entry *slots, size_t cap, const char *name, size_t n) {
    size_t i = name_hash(name, n) & (cap - 1);
    for (;;) {
        entry *e = &slots[i];
        if (!e->used || (strncmp(e->name, name, n) == 0 && e->name[n] == 0)) return e;
        i = (i + 1) & (cap - 1);
    }
}

bool grow(dnsd_cache *c) {
    size_t cap = c->cap ? c->cap * 2 : 1024;
    entry *slots = (entry *)calloc(cap, sizeof(entry));
    if (!slots) return false;
    for (size_t i = 0; i < c->cap; i++) {
        entry &e = c->slots[i];
        if (!e.used) continue;
        *find_slot(slots, cap, e.name, strlen(e.name)) = e;
    }
    free(c->slots);
    c->slots = slots;
    c->cap = cap;
    return true;
}

entry *lookup(dnsd_cache *c, const char *name) {
    size_t n = strlen(name);
    if (n > ZS_NAME_MAX) return nullptr;
    if (c->used >= DNSD_CACHE_MAX || c->bytes >= DNSD_CACHE_BYTES) drop_all(c);  // a flood: start over
    if ((c->used + 1) * 2 > c->cap && !grow(c)) return nullptr;
    entry *e = find_slot(c->slots, c->cap, name, n);
    if (!e->used) {
        memset(e, 0, sizeof *e);
        memcpy(e->name, name, n);
        e->used = 1;
        c->used++;
    }
    return e;
}

}  // namespace

dnsd_cache *dnsd_cache_new() { return new (std::nothrow) dnsd_cache; }

void dnsd_cache_free(dnsd_cache *c) {
    if (!c) return;
    drop_all(c);
    delete c;
}

void dnsd_cache_refresh(dnsd_cache *c, zs_oracle oc, dns_zone_reader *reader) {
    if (!c) return;
    uint64_t stamp = oc.stamp ? oc.stamp(oc.ctx) : oc.tip ? oc.tip(oc.ctx) : 0;
    uint64_t version = dns_zone_reader_version(reader);
    if (!c->looked || stamp != c->chain_stamp) {
        c->chain_stamp = stamp;
        c->chain_gen++;
        c->tip = oc.tip ? oc.tip(oc.ctx) : 0;
    }
    if (!c->looked || version != c->store_version) {
        c->store_version = version;
        c->store_gen++;
    }
    c->looked = true;
}

const dnsd_zone *dnsd_cache_zone(dnsd_cache *c, zs_oracle oc, dns_zone_reader *reader,
                                 zone_view *scratch, const char *name, int64_t now) {
    if (!c || !name) return nullptr;
    entry *e = lookup(c, name);
    if (!e) return nullptr;
    if (e->chain_gen != c->chain_gen) {
        c->reads++;
        e->has_owner = 0;
        e->lease_end = 0;
        int got = 0;
        if (oc.lease) {
            got = oc.lease(oc.ctx, name, e->owner, &e->lease_end);
        } else if (oc.owner && (got = oc.owner(oc.ctx, name, e->owner)) == 1) {
            // Without the lease end, the answer holds for the second it was given in.
            e->lease_end = now + 1;
        }
        // A failed read is not kept: the next question reads the chain again.
        if (got < 0) return dnsd_zone_unreadable();
        e->has_owner = got == 1;
        e->epoch = e->has_owner && oc.epoch ? oc.epoch(oc.ctx, name) : 0;
        e->chain_gen = c->chain_gen;
    }
    if (!e->has_owner || now >= e->lease_end) return nullptr;
    if (e->store_gen != c->store_gen) {
        c->reads++;
        dns_zone_meta meta;
        int found = scratch ? dns_zone_load(reader, name, scratch, &meta) : -1;
        if (found < 0) return dnsd_zone_unreadable();  // the next question reads again
        dnsd_zone *z = found == 1 ? dnsd_zone_compile(scratch, meta.serial) : nullptr;
        if (found == 1 && !z) return dnsd_zone_empty();  // out of memory: try again next time
        if (e->zone) c->bytes -= e->zone->size;
        dnsd_zone_free(e->zone);
        e->zone = z;
        if (z) c->bytes += z->size;
        e->store_row = found == 1;
        if (found == 1) {
            memcpy(e->store_owner, meta.owner, 20);
            e->floor = meta.floor;
        }
        e->store_gen = c->store_gen;
    }
    // The stored records are this owner's only when the store saw the same owner and its
    // floor is not below the start of the current ownership.
    if (!e->store_row || !e->zone || memcmp(e->store_owner, e->owner, 20) != 0 || e->floor < e->epoch)
        return dnsd_zone_empty();
    return e->zone;
}

uint32_t dnsd_cache_tip(const dnsd_cache *c) { return c ? c->tip : 0; }

uint64_t dnsd_cache_reads(const dnsd_cache *c) { return c ? c->reads : 0; }
