// DNS records on the signed name state: each zone record of a name is one key/value pair of
// the zone store, written by a PUT state op, removed by a DEL, a whole zone wiped by a CLEAR.
//
// Readers that answer for a name (the local DNS server, the gateway's origin resolver) use
// dns_zone_current, never dns_state_zone alone: it serves a name's rows only while they
// belong to the name's current ownership.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dns/zone.h"
#include "dns/zs.h"

// Who signs: the hot zone key with its delegation cert (cert kind 1), or the owner's key
// without one (cert kind 0).
struct dns_signer {
    const uint8_t *seckey;  // 32 bytes
    const uint8_t *pubkey;  // 33 bytes, the pair of seckey
    int cert_kind;
    const uint8_t *cert;
    size_t cert_len;
};

enum { DNS_VALUE_MAX = 520, DNS_CHAIN_REC_MAX = 80 };

// Record key: the label folded to lower case, then the type big-endian. Length or -1.
int dns_key_pack(const char *label, uint16_t type, uint8_t *out, size_t cap);
// 1 when the label part is at most 63 bytes.
int dns_key_unpack(const uint8_t *key, size_t len, char label[64], uint16_t *type);
// Record value: TTL varint, then the rdata (1 to 512 bytes). Length or -1.
int dns_payload_pack(uint32_t ttl, const uint8_t *rdata, size_t rdlen, uint8_t *out, size_t cap);
int dns_payload_unpack(const uint8_t *value, size_t len, uint32_t *ttl, const uint8_t **rdata,
                       size_t *rdlen);

// The writers return admission's results (1 admitted, 0 refused, -1 duplicate, -2 anchor
// ahead of the tip) or -3 for a refusal before admission; the reason goes into err.
int op_emit(zs_state *st, zs_oracle oc, int kind, const char *name, const uint8_t *key,
            size_t key_len, const uint8_t *value, size_t value_len, const dns_signer *sg,
            char *err, size_t err_cap);
int dns_state_put(zs_state *st, zs_oracle oc, const char *name, const zone_record *rec,
                  const dns_signer *sg, char *err, size_t err_cap);
// rec may be null (the apex); type names the record to delete.
int dns_state_del(zs_state *st, zs_oracle oc, const char *name, const zone_record *rec,
                  uint16_t type, const dns_signer *sg, char *err, size_t err_cap);
int dns_state_clear(zs_state *st, zs_oracle oc, const char *name, const dns_signer *sg,
                    char *err, size_t err_cap);

// The name's PUT records in key order (label, then type); the view is cleared first.
// Record count; 0 for a name that fails the name rule. Reads whatever the store holds.
int dns_state_zone(zs_state *st, const char *name, zone_view *out);
// The zone of a name whose owner is current: -1 when the chain gives the name no owner now;
// DNS_ZONE_UNCHECKED when the chain cannot be read (the owner is unknown, not absent);
// 0 (an empty view) when the store's rows belong to an earlier ownership (stored owner not
// the chain's, or floor below the start of the current ownership); else dns_state_zone.
constexpr int DNS_ZONE_UNCHECKED = -2;
int dns_zone_current(zs_state *st, zs_oracle oc, const char *name, zone_view *out);
// The same read with statements kept across calls, for a thread that answers many queries
// (the DNS server). One reader per store handle and thread; close it before the store.
struct dns_zone_reader;
dns_zone_reader *dns_zone_reader_open(zs_state *st);
void dns_zone_reader_close(dns_zone_reader *r);
int dns_zone_read(dns_zone_reader *r, zs_oracle oc, const char *name, zone_view *out);
// Reads between hold and release share one snapshot of the store (one batch of queries, all
// received before it was taken).
void dns_zone_reader_hold(dns_zone_reader *r);
void dns_zone_reader_release(dns_zone_reader *r);
// What the store holds for a name, for a reader that checks the ownership itself (the DNS
// server's cache): 1 with a name row (owner, floor, and as serial the highest anchor of its
// rows or the floor) and its PUT records in out; 0 when the store has no row for the name;
// -1 for a name that fails the name rule or a failed read.
struct dns_zone_meta {
    uint8_t owner[20];
    uint32_t floor;
    uint32_t serial;
};
int dns_zone_load(dns_zone_reader *r, const char *name, zone_view *out, dns_zone_meta *meta);
// Changes with every commit another connection makes to the store.
uint64_t dns_zone_reader_version(dns_zone_reader *r);
// SHA-256 over floor, CLEAR op id (or zeros) and the row op ids in key order (at most 512).
void dns_state_digest(zs_state *st, const char *name, uint8_t out[32]);
// Drops every stored name that has no owner on the chain now; the number dropped, or -1
// when the chain or the store could not be read (the sweep stops there and drops no more).
int dns_state_sweep(zs_state *st, zs_oracle oc);

// On-chain record form (only sized): FF 'V' 'N' D8, label, type, TTL, rdata.
int dns_rec_encode(const zone_record *rec, uint8_t *out, size_t cap);
int dns_rec_decode(const uint8_t *buf, size_t len, zone_record *out);
// 1 when the on-chain form takes 1 to 80 bytes.
int dns_rec_escape_hatchable(const zone_record *rec);
