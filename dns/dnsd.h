// The local DNS server: answers queries for names under the top-level label from the zone
// store, authoritatively, on a loopback address over UDP and TCP.
//
// Answers come from memory: each name's zone is read from the store once and kept until the
// store changes, and the chain's answers (owner, lease end, start of the ownership) once per
// chain state. The refresh check runs at most every DNSD_CHECK_MS, never per query.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dns/zone.h"
#include "dns/zs.h"

// The first question of a query, and its EDNS data.
struct dns_query {
    uint16_t id;
    uint16_t flags;
    char name[256];       // lower case, dotted
    char name_sent[256];  // as sent
    uint16_t qtype;
    uint16_t qclass;
    uint8_t edns;
    uint8_t edns_version;
    uint16_t edns_size;
    uint8_t edns_do;  // the DNSSEC OK bit, echoed
};

// Response builder over a caller's buffer.
struct dns_reply {
    uint8_t *buf;
    size_t cap;
    size_t limit;
    size_t pos;
    uint16_t ancount;
    uint16_t nscount;
    uint16_t arcount;
    int truncated;
    int ok;
};

// Reads the zone of a name whose owner is current: the record count (0 with no records),
// or -1 when the name has no current owner. A server made with dnsd_core_init asks only this.
typedef int (*dnsd_zone_fn)(void *ctx, const char *name, zone_view *out);

enum {
    DNSD_TCP_MAX_CLIENTS = 128,
    DNSD_TCP_QUERY_MS = 3000,  // a connection sends each whole query within this
    DNSD_UDP_BURST = 64,       // datagrams taken per receive call
    DNSD_CHECK_MS = 2,         // store and chain looked at for changes at most this often
    DNSD_CNAME_HOPS = 8,       // CNAMEs followed inside one zone
    DNSD_NEG_TTL = 60,         // TTL and negative TTL of the zones' SOA
    DNSD_CACHE_MAX = 32768,    // names held; the cache starts over when full
};
const size_t DNSD_CACHE_BYTES = 64u << 20;  // zones held, in bytes; the same

struct dnsd_tcp_client;
struct dnsd_udp_batch;
struct dnsd_zone;
struct dnsd_cache;

// The server record: one, owned by the thread that polls it.
struct dnsd_server {
    zs_state *store;   // the zone store (this thread's own handle)
    zs_oracle oracle;  // the chain's answers
    struct dns_zone_reader *reader;  // kept statements over the store
    dnsd_zone_fn zone;
    void *zone_ctx;
    char tld[16];         // "vexo"
    int loopback;         // answer A with loopback_ip for names pinning port 443
    char loopback_ip[16]; // "127.0.0.1"
    int verbose;
    int udp_fd;
    int tcp_fd;
    int tcp_query_ms;
    dnsd_tcp_client *clients[DNSD_TCP_MAX_CLIENTS];
    zone_view *view;      // scratch zone, allocated on first use
    dnsd_zone *scratch;   // the zone compiled from a dnsd_zone_fn answer
    dnsd_cache *cache;    // zones and owners in memory (store-backed servers)
    int64_t checked_ms;   // when the cache last looked for changes (monotonic)
    dnsd_udp_batch *udp;  // datagram buffers, allocated on first use
    uint8_t *tcp_out;     // answer scratch for TCP, allocated on first use
};

// Prepares a server record with the defaults (tld "vexo", loopback answers on 127.0.0.1,
// sockets closed) reading zones through fn.
void dnsd_core_init(dnsd_server *s, dnsd_zone_fn fn, void *ctx);
// The same, answering from the zone store for names whose owner is current, from memory.
// Without a store every name in the zone is SERVFAIL.
void dnsd_core_init_store(dnsd_server *s, zs_state *store, zs_oracle oracle);
// Gives a bound server the store it could not have at its start.
void dnsd_core_set_store(dnsd_server *s, zs_state *store, zs_oracle oracle);
int dnsd_core_bind(dnsd_server *s, const char *ip, int port);
int dnsd_core_poll(dnsd_server *s, int timeout_ms);
void dnsd_core_close(dnsd_server *s);
// Releases the scratch zones, the cache and the store reader as well; call it before closing
// the store.
void dnsd_core_free(dnsd_server *s);
int dnsd_core_answer(dnsd_server *s, const dns_query *q, uint8_t *out, size_t cap, int tcp);
// Answers one received message: response length, 0 for none (too short to read, a response).
int dnsd_core_handle(dnsd_server *s, const uint8_t *msg, size_t len, uint8_t *out, size_t cap,
                     int tcp);
// Looks at the store and the chain for changes now (the poll does it by itself).
void dnsd_core_refresh(dnsd_server *s);

// 0, or -1 for a message that is not one readable question with at most one OPT record.
int dns_parse_query(const uint8_t *msg, size_t len, dns_query *q);
int read_name(const uint8_t *msg, size_t len, size_t *off, char lower[256], char *sent);

void dns_reply_begin(dns_reply *b, uint8_t *buf, size_t cap, const dns_query *q, int rcode);
void dns_reply_set_limit(dns_reply *b, size_t limit);
int dns_reply_add(dns_reply *b, const char *owner, uint16_t type, uint32_t ttl,
                  const uint8_t *rdata, size_t rdlen);
int dns_reply_add_opt(dns_reply *b, uint16_t udp_size);
size_t dns_reply_finish(dns_reply *b);

int has_443_tlsa(const zone_view *z, const char *sub);

// ---- zones in memory (dnsd_zone.cpp) ----

// One record as answered: the label folded to lower case, the TTL capped.
struct dnsd_rr {
    uint32_t label_off;
    uint16_t label_len;
    uint16_t type;
    uint32_t ttl;
    uint32_t rd_off;
    uint16_t rdlen;
};

// A name's zone as the server answers from it, in one allocation: the records that a client
// can decode, with a CNAME beside other data (or at the apex, beside the SOA) left out.
struct dnsd_zone {
    uint32_t serial;
    int32_t count;
    size_t size;  // of the allocation
    dnsd_rr *rr;
    const uint8_t *bytes;  // labels and rdata
};

// Compiles a zone view; null when out of memory. Free with dnsd_zone_free.
dnsd_zone *dnsd_zone_compile(const zone_view *z, uint32_t serial);
void dnsd_zone_free(dnsd_zone *z);
// An empty zone (a name owned now whose stored records belong to an earlier owner).
const dnsd_zone *dnsd_zone_empty();
// Stands for "the chain could not be read": the question is answered SERVFAIL.
const dnsd_zone *dnsd_zone_unreadable();

dnsd_cache *dnsd_cache_new();
void dnsd_cache_free(dnsd_cache *c);
// Looks at the chain's stamp and the store's version; forgets what they outdate.
void dnsd_cache_refresh(dnsd_cache *c, zs_oracle oc, dns_zone_reader *reader);
// The zone to answer a name from: null when the name has no owner now (its lease ended, or no
// owner at all), dnsd_zone_unreadable() when the chain could not be read. now is Unix seconds
// on the clock the chain's leases use.
const dnsd_zone *dnsd_cache_zone(dnsd_cache *c, zs_oracle oc, dns_zone_reader *reader,
                                 zone_view *scratch, const char *name, int64_t now);
// The tip height as last read (the serial of the top-level label's SOA).
uint32_t dnsd_cache_tip(const dnsd_cache *c);
// Reads from the store and the chain since the cache was made (tests and the benchmark).
uint64_t dnsd_cache_reads(const dnsd_cache *c);
