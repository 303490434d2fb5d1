// The origin resolver: where the site of a requested host is and which key it must
// present, answered only from the DNS plane's own data (current owner on the chain, the
// name's zone, a public IPv4 A record and a "3 1 1" TLSA pin for port 443).
#pragma once
#include <cstddef>
#include <cstdint>

#include "dns/dns_state.h"
#include "dns/zone.h"

// Why a host has no origin: the page the proxy answers with depends on it.
enum origin_miss : int32_t {
    ORIGIN_MISS_NAME = 0,   // no owner, no zone or no usable record: nothing is published
    ORIGIN_MISS_CHAIN = 1,  // the chain db cannot be read: whether anything is, is unknown
};

struct origin {
    char addr[64];   // dotted IPv4
    int32_t port;    // 443, or the override
    uint8_t usage, selector, mtype;  // 3, 1, 1
    uint8_t data[64];                // SHA-256 of the origin's SubjectPublicKeyInfo
    uint32_t len;                    // 32
    char reason[64];  // after a 0: why ("no owner", "no zone", ...), for the error page
    origin_miss miss; // after a 0: which page
};

struct resolver;

// Reads the zone of a name whose owner is current and whose stored rows are that owner's:
// the record count, -1 when the name has no current owner, or DNS_ZONE_UNCHECKED when the
// chain cannot be read.
typedef int (*resolver_zone_fn)(void *ctx, const char *name, zone_view *out);
// Node height and network height for the sync banner.
typedef void (*resolver_sync_fn)(void *ctx, int64_t *node, int64_t *net);

// Opens the chain db and the zone store. Null when either fails or an argument is missing.
resolver *resolver_open(const char *tld, const char *store_path, const char *chain_path);
// A resolver over any zone source (tests, and the wiring of resolver_open).
resolver *resolver_open_with(const char *tld, resolver_zone_fn zone, resolver_sync_fn sync,
                             void *ctx, void (*close_ctx)(void *ctx));
void resolver_close(resolver *r);
void resolver_sync(resolver *r, int64_t *node, int64_t *net);
// 1 with the origin filled, 0 with only its reason set. Safe from several threads.
int resolver_resolve(const char *host, origin *out, resolver *r);

// "blog.shop.vexo" -> name "shop", sub label "blog"; "shop.vexo" -> "shop", "".
int origin_split(const char *host, const resolver *r, char *name, size_t name_cap, char *sub,
                 size_t sub_cap);
// The origin at the sub label of a zone; with a resolver CNAMEs inside the zone are
// followed (at most four). 1 or 0 (reason set).
int origin_from_zone(const zone_view *z, const char *sub, const resolver *r, origin *out);
// 1 when the address (4 bytes IPv4 or 16 bytes IPv6) lies outside every special-purpose
// block (private, loopback, link local, documentation, benchmarking, multicast, reserved...).
// 100.64.0.0/10 counts as public.
int origin_addr_public(const uint8_t *addr, size_t len);
// First record of the type whose label equals the given one, case ignored; or null.
const zone_record *look(const zone_view *z, const char *label, uint16_t type);
