// The local DNS server: answers queries for names under the top-level label from the zone
// store, authoritatively, on a loopback address over UDP and TCP.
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
};

// Response builder over a caller's buffer.
struct dns_reply {
    uint8_t *buf;
    size_t cap;
    size_t limit;
    size_t pos;
    uint16_t ancount;
    uint16_t arcount;
    int truncated;
    int ok;
};

// Reads the zone of a name whose owner is current: the record count (0 with no records),
// or -1 when the name has no current owner. The server asks only through this.
typedef int (*dnsd_zone_fn)(void *ctx, const char *name, zone_view *out);

enum {
    DNSD_TCP_MAX_CLIENTS = 16,
    DNSD_TCP_IDLE_MS = 3000,    // a client that sends nothing for this long is dropped
    DNSD_TCP_TOTAL_MS = 30000,  // and no client stays longer than this
    DNSD_UDP_BURST = 64,        // datagrams taken per poll before looking at TCP again
};

struct dnsd_tcp_client;
struct dnsd_udp_batch;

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
    int tcp_idle_ms;
    int tcp_total_ms;
    dnsd_tcp_client *clients[DNSD_TCP_MAX_CLIENTS];
    zone_view *view;  // scratch zone, allocated on first use
    dnsd_udp_batch *udp;  // datagram buffers, allocated on first use
};

// Prepares a server record with the defaults (tld "vexo", loopback answers on 127.0.0.1,
// sockets closed) reading zones through fn.
void dnsd_core_init(dnsd_server *s, dnsd_zone_fn fn, void *ctx);
// The same, answering from the zone store for names whose owner is current
// (dns_zone_current).
void dnsd_core_init_store(dnsd_server *s, zs_state *store, zs_oracle oracle);
int dnsd_core_bind(dnsd_server *s, const char *ip, int port);
int dnsd_core_poll(dnsd_server *s, int timeout_ms);
void dnsd_core_close(dnsd_server *s);
// Releases the scratch zone and the store reader as well; call it before closing the store.
void dnsd_core_free(dnsd_server *s);
int dnsd_core_answer(dnsd_server *s, const dns_query *q, uint8_t *out, size_t cap, int tcp);
// Answers one received message: response length, 0 for none (unparsable, a response, ...).
int dnsd_core_handle(dnsd_server *s, const uint8_t *msg, size_t len, uint8_t *out, size_t cap,
                     int tcp);

int dns_parse_query(const uint8_t *msg, size_t len, dns_query *q);
int read_name(const uint8_t *msg, size_t len, size_t *off, char lower[256], char *sent);

void dns_reply_begin(dns_reply *b, uint8_t *buf, size_t cap, const dns_query *q, int rcode);
void dns_reply_set_limit(dns_reply *b, size_t limit);
int dns_reply_add(dns_reply *b, const char *owner, uint16_t type, uint32_t ttl,
                  const uint8_t *rdata, size_t rdlen);
int dns_reply_add_opt(dns_reply *b, uint16_t udp_size);
size_t dns_reply_finish(dns_reply *b);

int has_443_tlsa(const zone_view *z, const char *sub);
