/*
 * Turns a requested host into an address, a port and a key pin, using only the zone source the
 * resolver was opened with. resolver_resolve splits the host, folds it to lower case, fetches the
 * zone under the resolver's mutex and lets origin_from_zone pick the A and TLSA records. A failure
 * returns 0 and leaves a short reason in the caller's origin. The mutex covers the callbacks
 * because they share one ctx; the parsing and address checks keep no state between calls.
 */
#include "tls/resolver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>

struct resolver {
    char tld[16];
    resolver_zone_fn zone;
    // May be null, and resolver_sync then reports zeros; zone is checked at opening and is not
    // null.
    resolver_sync_fn sync;
    void *ctx;
    void (*close_ctx)(void *);
    std::mutex mu;
};

namespace {

// Five A lookups leave room for four CNAME steps: a fifth CNAME is mapped, but its target is not
// looked up. The bound also ends a chain that loops back on itself.
constexpr int MAX_PASSES = 5;

void set_reason(origin *o, const char *why) {
    if (o) snprintf(o->reason, sizeof o->reason, "%s", why);
}

void fold(char *s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = (char)(*s - 'A' + 'a');
}

// A CNAME's rdata as dotted text (no trailing dot); 0 for anything but plain labels.
int decode_name(const uint8_t *p, size_t n, char *out, size_t cap) {
    // Rdata is a run of length-prefixed labels closed by a zero byte: 4 blog 4 shop 4 vexo 0
    // becomes blog.shop.vexo, with w going 4, 9, 14.
    size_t off = 0, w = 0;
    while (off < n) {
        uint8_t l = p[off++];
        if (l == 0) {
            out[w] = 0;
            return w > 0;
        }
        // Lengths above 63 include compression pointers, which cannot be followed without the
        // whole message. The second test keeps the label inside the rdata.
        if (l > 63 || off + l > n) return 0;
        // Counts the joining dot and reserves a byte for the terminator before anything is
        // written.
        if (w + (w ? 1 : 0) + l > 254 || w + 1 + l + 1 > cap) return 0;
        if (w) out[w++] = '.';
        memcpy(out + w, p + off, l);
        w += l;
        off += l;
    }
    return 0;  // no terminating root label
}

// Maps a CNAME target back into the zone of name: the apex, a label under it, or a bare
// label. 0 when the target lies outside the zone.
int map_target(const char *target, const char *name, const char *tld, char *label, size_t cap) {
    char zone[128];
    snprintf(zone, sizeof zone, "%s.%s", name, tld);
    size_t tn = strlen(target), zn = strlen(zone);
    if (strcasecmp(target, zone) == 0) {
        label[0] = 0;
        return 1;
    }
    if (tn > zn + 1 && target[tn - zn - 1] == '.' && strcasecmp(target + tn - zn, zone) == 0) {
        size_t ln = tn - zn - 1;
        if (ln >= 128 || ln >= cap) return 0;
        memcpy(label, target, ln);
        label[ln] = 0;
        return 1;
    }
    if (!strchr(target, '.')) {
        if (tn >= cap) return 0;
        memcpy(label, target, tn + 1);
        return 1;
    }
    return 0;
}

// Both variables set and not empty, and a port of 1 to 65,535: that port. Else 0.
int override_port() {
    const char *allow = getenv("VEXONET_TLS_ALLOW_LOCAL_ORIGIN");
    const char *port = getenv("VEXONET_ORIGIN_PORT");
    if (!allow || !*allow || !port || !*port) return 0;
    char *end = nullptr;
    long v = strtol(port, &end, 10);
    // Trailing text such as 8443x leaves *end non-zero and gives 0; a number too large for long is
    // clamped by strtol and fails the range test.
    if (*end || v < 1 || v > 65535) return 0;
    return (int)v;
}

// The view is allocated with calloc, so it has to be released with free, not delete.
struct free_delete {
    void operator()(zone_view *z) const { free(z); }
};

}  // namespace

namespace {

// Special-purpose blocks of the IANA address registries (IPv4 and IPv6 special-purpose,
// multicast, and the reserved IPv6 space): none of them is a site on the internet. The
// shared address space 100.64.0.0/10 stays allowed (carrier-grade NAT hosts real sites).
struct net_block {
    // IPv4 rows use only the first four bytes; bytes that a row does not list are zero and still
    // count when the prefix covers them.
    uint8_t addr[16];
    int bits;
};

const net_block V4_SPECIAL[] = {
    {{0, 0, 0, 0}, 8},          // "this network"
    {{10, 0, 0, 0}, 8},         // private
    {{127, 0, 0, 0}, 8},        // loopback
    {{169, 254, 0, 0}, 16},     // link local
    {{172, 16, 0, 0}, 12},      // private
    {{192, 0, 0, 0}, 24},       // IETF protocol assignments
    {{192, 0, 2, 0}, 24},       // documentation
    {{192, 31, 196, 0}, 24},    // AS112
    {{192, 52, 193, 0}, 24},    // AMT
    {{192, 88, 99, 0}, 24},     // 6to4 relay anycast
    {{192, 168, 0, 0}, 16},     // private
    {{192, 175, 48, 0}, 24},    // AS112 direct delegation
    {{198, 18, 0, 0}, 15},      // benchmarking
    {{198, 51, 100, 0}, 24},    // documentation
    {{203, 0, 113, 0}, 24},     // documentation
    {{224, 0, 0, 0}, 4},        // multicast
    {{240, 0, 0, 0}, 4},        // reserved, and the limited broadcast
};

const net_block V6_SPECIAL[] = {
    {{0}, 8},                                        // unspecified, loopback, IPv4-compatible and mapped
    {{0x00, 0x64, 0xff, 0x9b}, 96},                  // IPv4/IPv6 translation
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},      // local-use translation
    {{0x01, 0x00}, 64},                              // discard only
    {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 64},  // dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 23},                  // IETF protocol assignments (Teredo, ORCHID...)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                  // documentation
    {{0x20, 0x02}, 16},                              // 6to4
    {{0x26, 0x20, 0x00, 0x4f, 0x80, 0x00}, 48},      // AS112 direct delegation
    {{0x3f, 0xff}, 20},                              // documentation
    {{0x5f, 0x00}, 16},                              // segment routing
    {{0xfc}, 7},                                     // unique local
    {{0xfe, 0x80}, 10},                              // link local
    {{0xfe, 0xc0}, 10},                              // site local (deprecated)
    {{0xff}, 8},                                     // multicast
};

bool in_block(const uint8_t *a, const net_block &b) {
    int full = b.bits / 8, rest = b.bits % 8;
    if (memcmp(a, b.addr, (size_t)full) != 0) return false;
    if (rest == 0) return true;
    uint8_t mask = (uint8_t)(0xFF << (8 - rest));
    return (a[full] & mask) == (b.addr[full] & mask);
}

}  // namespace

// A null pointer or a length other than 4 or 16 counts as not public. An IPv6 address must miss
// the table and also start with a byte from 0x20 to 0x3F.
int origin_addr_public(const uint8_t *addr, size_t len) {
    if (!addr || (len != 4 && len != 16)) return 0;
    const net_block *t = len == 4 ? V4_SPECIAL : V6_SPECIAL;
    size_t n = len == 4 ? sizeof V4_SPECIAL / sizeof *V4_SPECIAL : sizeof V6_SPECIAL / sizeof *V6_SPECIAL;
    for (size_t i = 0; i < n; i++)
        if (in_block(addr, t[i])) return 0;
    // Only the global unicast space 2000::/3 is handed out for IPv6 sites.
    if (len == 16 && (addr[0] & 0xE0) != 0x20) return 0;
    return 1;
}

// The result points into z, so it is valid only as long as the view is.
const zone_record *look(const zone_view *z, const char *label, uint16_t type) {
    if (!z || !label) return nullptr;
    // The count is clamped so that a negative or oversized value cannot lead the loop outside
    // recs.
    int n = z->count < 0 ? 0 : (z->count > ZONE_MAX_RECS ? ZONE_MAX_RECS : z->count);
    for (int i = 0; i < n; i++)
        if (z->recs[i].type == type && strcasecmp(z->recs[i].label, label) == 0) return &z->recs[i];
    return nullptr;
}

// Strips the tld, then cuts at the last remaining dot. For blog.shop.vexo with tld vexo, n is 14
// and pre is 9; the dot at index 4 gives name shop and sub blog, and a.b.shop.vexo gives sub a.b.
// An empty name, as in blog..vexo, or a trailing dot after the tld returns 0.
int origin_split(const char *host, const resolver *r, char *name, size_t name_cap, char *sub,
                 size_t sub_cap) {
    if (!host || !r || !name || !sub || name_cap == 0 || sub_cap == 0) return 0;
    size_t t = strlen(r->tld), n = strnlen(host, 1024);
    if (t == 0 || n <= t + 1 || n >= 1024) return 0;
    if (host[n - t - 1] != '.' || strcasecmp(host + n - t, r->tld) != 0) return 0;
    size_t pre = n - t - 1;
    if (pre > 255) return 0;
    const char *dot = nullptr;
    for (size_t i = 0; i < pre; i++)
        if (host[i] == '.') dot = host + i;
    const char *nm = dot ? dot + 1 : host;
    size_t nl = (size_t)(host + pre - nm);
    size_t sl = dot ? (size_t)(dot - host) : 0;
    if (nl == 0 || nl >= name_cap || sl >= sub_cap) return 0;
    memcpy(name, nm, nl);
    name[nl] = 0;
    memcpy(sub, host, sl);
    sub[sl] = 0;
    return 1;
}

int origin_from_zone(const zone_view *z, const char *sub, const resolver *r, origin *out) {
    if (!z || !out) return 0;
    if (!sub) sub = "";
    char target[ZONE_LABEL_CAP * 2];
    snprintf(target, sizeof target, "%s", sub);
    const zone_record *a = nullptr;
    if (!r) {
        a = look(z, target, DNS_T_A);
    } else {
        // Each pass tries an A at the current label, and only without one does a CNAME replace
        // target for the next pass. A target outside the zone ends the search, since its records
        // are not in this view.
        for (int pass = 0; pass < MAX_PASSES && !a; pass++) {
            a = look(z, target, DNS_T_A);
            if (a) break;
            const zone_record *c = look(z, target, DNS_T_CNAME);
            char dotted[256];
            if (!c || !decode_name(c->rdata, c->rdlen, dotted, sizeof dotted) ||
                !map_target(dotted, z->name, r->tld, target, sizeof target)) {
                set_reason(out, "no public A at the label");
                return 0;
            }
        }
    }
    // The length test comes first because the address check and the formatting below read four
    // bytes.
    if (!a || a->rdlen != 4 || !origin_addr_public(a->rdata, 4)) {
        set_reason(out, "no public A at the label");
        return 0;
    }
    // The pin belongs to the host that was asked for, not to where its CNAMEs lead.
    char tl[ZONE_LABEL_CAP + 16];
    if (*sub)
        snprintf(tl, sizeof tl, "_443._tcp.%s", sub);
    else
        snprintf(tl, sizeof tl, "_443._tcp");
    const zone_record *t = look(z, tl, DNS_T_TLSA);
    // At least four bytes are needed before the three parameter bytes can be read below.
    if (!t || t->rdlen < 4 || t->rdlen > 67) {
        set_reason(out, "no usable TLSA");
        return 0;
    }
    // Clears a reason left by earlier use; a and t point into the zone view, so they survive this.
    memset(out, 0, sizeof *out);
    snprintf(out->addr, sizeof out->addr, "%u.%u.%u.%u", a->rdata[0], a->rdata[1], a->rdata[2],
             a->rdata[3]);
    out->port = 443;
    // Only parameters 3 1 1 with a 32-byte digest are accepted, which makes the rdata exactly 35
    // bytes long.
    if (t->rdata[0] != 3 || t->rdata[1] != 1 || t->rdata[2] != 1 || t->rdlen - 3 != 32) {
        set_reason(out, "no usable TLSA");
        return 0;
    }
    out->usage = 3;
    out->selector = 1;
    out->mtype = 1;
    memcpy(out->data, t->rdata + 3, 32);
    out->len = 32;
    return 1;
}

// On null the caller still owns ctx, as close_ctx has not been called; on success resolver_close
// hands ctx to it.
resolver *resolver_open_with(const char *tld, resolver_zone_fn zone, resolver_sync_fn sync,
                             void *ctx, void (*close_ctx)(void *)) {
    if (!tld || !*tld || strlen(tld) > 15 || !zone) return nullptr;
    resolver *r = new (std::nothrow) resolver;
    if (!r) return nullptr;
    snprintf(r->tld, sizeof r->tld, "%s", tld);
    r->zone = zone;
    r->sync = sync;
    r->ctx = ctx;
    r->close_ctx = close_ctx;
    return r;
}

// Takes no lock, so calls on this resolver must have finished in other threads first.
void resolver_close(resolver *r) {
    if (!r) return;
    if (r->close_ctx) r->close_ctx(r->ctx);
    delete r;
}

void resolver_sync(resolver *r, int64_t *node, int64_t *net) {
    if (node) *node = 0;
    if (net) *net = 0;
    if (!r || !r->sync) return;
    std::lock_guard<std::mutex> lk(r->mu);
    r->sync(r->ctx, node, net);
}

int resolver_resolve(const char *host, origin *out, resolver *r) {
    if (!out) return 0;
    memset(out, 0, sizeof *out);
    char name[64], sub[128];
    if (!r || !origin_split(host, r, name, sizeof name, sub, sizeof sub)) {
        set_reason(out, "not a name under the label");
        return 0;
    }
    // The zone source then sees one spelling: Shop.VEXO and shop.vexo ask for the same name.
    fold(name);
    fold(sub);
    std::unique_ptr<zone_view, free_delete> z((zone_view *)calloc(1, sizeof(zone_view)));
    if (!z) {
        set_reason(out, "out of memory");
        return 0;
    }
    int ok;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        int n = r->zone(r->ctx, name, z.get());
        // Tested ahead of n < 0 so that an unreadable chain is not reported as a missing owner;
        // the other failures keep the zeroed miss, ORIGIN_MISS_NAME.
        if (n == DNS_ZONE_UNCHECKED) {
            set_reason(out, "chain db damaged: the owner cannot be checked");
            out->miss = ORIGIN_MISS_CHAIN;
            return 0;
        }
        if (n < 0) {
            set_reason(out, "no owner");
            return 0;
        }
        if (n == 0) {
            set_reason(out, "no zone");
            return 0;
        }
        ok = origin_from_zone(z.get(), sub, r, out);
    }
    if (!ok) return 0;
    // Only the port changes: the address must still have passed the public check, and the pin
    // still comes from the _443._tcp record.
    if (int p = override_port()) out->port = p;
    return 1;
}
