// Zone records: one DNS resource record of a name in a fixed-size form, built from the
// presentation text a user types, and a name's whole zone as one view.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
    ZONE_LABEL_CAP = 64,   // label text with its terminator
    ZONE_RDATA_MAX = 512,  // wire rdata bytes per record
    ZONE_MAX_RECS = 512,   // records per zone view
};

// TTLs above 2^31 - 1 read as 0 to resolvers (their top bit set): never published.
const uint32_t ZONE_TTL_MAX = 0x7FFFFFFFu;

enum {
    DNS_T_A = 1,
    DNS_T_NS = 2,
    DNS_T_CNAME = 5,
    DNS_T_SOA = 6,
    DNS_T_PTR = 12,
    DNS_T_MX = 15,
    DNS_T_TXT = 16,
    DNS_T_AAAA = 28,
    DNS_T_SRV = 33,
    DNS_T_OPT = 41,
    DNS_T_SSHFP = 44,
    DNS_T_TLSA = 52,
    DNS_T_OPENPGPKEY = 61,
    DNS_T_IXFR = 251,
    DNS_T_AXFR = 252,
    DNS_T_ANY = 255,
    DNS_T_CAA = 257,
};

// One record. The label is relative to the name ("" is the apex) and keeps the case it was
// typed in; rdata length 0 stands for the deletion of (label, type) when published.
struct zone_record {
    char label[ZONE_LABEL_CAP];
    uint16_t type;
    uint32_t ttl;
    uint16_t rdlen;
    uint8_t rdata[ZONE_RDATA_MAX];
};

// A name's whole zone. Large (about 300 KB): keep one per thread or in static storage.
struct zone_view {
    char name[64];
    uint64_t serial;  // 0 from the zone store; set only by zone_load
    int32_t count;
    zone_record recs[ZONE_MAX_RECS];
};

// Builds a record from presentation text: 0 built, -1 refused. An empty or missing rdata text
// builds a deletion record (rdata length 0).
int zone_build_rec(const char *label, const char *type_name, uint32_t ttl, const char *rdata_text,
                   zone_record *out);
// Type code of a type name (case ignored; "TYPE<n>" for 1..65535), 0 when unknown.
int type_code(const char *type_name);
// Upper-case name of a code; "TYPE%u" written into buf for codes without a name.
const char *zone_type_name(uint16_t code, char *buf, size_t buf_size);
// Wire rdata for rec->type from text: 0 or -1; fills rdata and rdlen. The result passes
// zone_rdata_check.
int build_rdata(zone_record *rec, const char *text);
// 0 when the rdata (1 to 512 bytes) is a well-formed wire form of the type, as DNS clients
// decode it; -1 otherwise, and for the types that are never published: SOA (the server makes
// the zone's own), OPT and the meta and query types (TYPE0, 128 to 255).
int zone_rdata_check(uint16_t type, const uint8_t *rdata, size_t len);
// Length of the uncompressed wire name at p (within len bytes), or -1.
int zone_wire_name_len(const uint8_t *p, size_t len);
// The CNAME rule against a zone: 1 when adding rec would put a CNAME beside other data at
// one label, or a CNAME at the apex (beside the zone's SOA); records of rec's own label and
// type are replaced by it, so they do not count.
int zone_cname_clash(const zone_view *z, const zone_record *rec);
// Dotted name to DNS wire form: length, or -1 (empty label, label over 63, over 255 in all,
// or over the capacity). "" and "." encode the root.
int dns_encode_name(uint8_t *out, size_t cap, const char *name);
// 1 when the text is an IPv4 or IPv6 address.
int is_ip_literal(const char *text);
// Reads a zone from a text file (test fixtures): 0 or -1 with a "zone: ..." line on stderr.
int zone_load(zone_view *out, const char *path, const char *name);
