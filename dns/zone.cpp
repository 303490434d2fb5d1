/*
 * Turns zone text into DNS wire rdata and checks that rdata is well formed for its type. zone_load
 * reads a whole file and zone_build_rec makes a single record; both find the type with type_code
 * and pass the text to build_rdata. That function encodes it and then runs zone_rdata_check, which
 * also accepts rdata from elsewhere and walks it with the wire reader. The functions keep no state
 * between calls and write only to what the caller passes in. After a failure the output may be
 * partly filled, so the return code must be looked at first.
 */
#include "dns/zone.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

struct type_row {
    const char *name;
    uint16_t code;
};
// Read in both directions, by type_code and zone_type_name. A type outside the table has to be
// written by number: CAA is not recognised by name, but TYPE257 is.
const type_row TYPES[] = {
    {"A", DNS_T_A},         {"NS", DNS_T_NS},       {"CNAME", DNS_T_CNAME},
    {"PTR", DNS_T_PTR},     {"MX", DNS_T_MX},       {"TXT", DNS_T_TXT},
    {"AAAA", DNS_T_AAAA},   {"SRV", DNS_T_SRV},     {"SSHFP", DNS_T_SSHFP},
    {"TLSA", DNS_T_TLSA},   {"OPENPGPKEY", DNS_T_OPENPGPKEY},
};

// Next whitespace-delimited token of at most width characters into out (width + 1 bytes).
// Returns its length, 0 when the text holds no further token, -1 when the token is longer
// than width (a wider token could only be cut into a wrong value).
int next_token(const char **p, char *out, size_t width) {
    const char *s = *p;
    while (*s && isspace((unsigned char)*s)) s++;
    size_t n = 0;
    while (s[n] && !isspace((unsigned char)s[n])) n++;
    if (n == 0) {
        *p = s;
        return 0;
    }
    // The position is left unmoved here, and nothing is written to out.
    if (n > width) return -1;
    memcpy(out, s, n);
    out[n] = 0;
    *p = s + n;
    return (int)n;
}

// Next token as a decimal number no larger than max; -1 when absent or not one.
long next_number(const char **p, long max) {
    // Holds at most 15 characters, so a longer number is refused by next_token even if it consists
    // of leading zeros.
    char tok[16];
    if (next_token(p, tok, sizeof tok - 1) <= 0) return -1;
    long v = 0;
    for (const char *c = tok; *c; c++) {
        // Digits only, so signs are refused as well: neither +5 nor -1 is a number here.
        if (*c < '0' || *c > '9') return -1;
        v = v * 10 + (*c - '0');
        // Tested after each digit, so v stays far from overflow for the small limits used here.
        // With max 65535, 70000 is refused on its last digit.
        if (v > max) return -1;
    }
    return v;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the hex text's bytes at rec->rdata + rec->rdlen; -1 on an odd count, a stray
// character or more than the record holds.
int append_hex(zone_record *rec, const char *hex) {
    size_t n = strlen(hex);
    if (n % 2) return -1;
    // The space is checked for the whole text before the first byte is written.
    if (rec->rdlen + n / 2 > ZONE_RDATA_MAX) return -1;
    for (size_t i = 0; i < n; i += 2) {
        int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        // The text 0aFf adds the two bytes 0x0a and 0xff. If a later pair is bad, rdlen has
        // already grown; build_rdata sets it back to 0.
        rec->rdata[rec->rdlen++] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

int ends_with_ci(const char *s, const char *suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

// A reader over wire rdata: each step fails once the data runs short.
struct wire {
    const uint8_t *p;
    size_t len, pos;
    // Once false it stays false, and later steps neither read nor move. Callers can therefore run
    // several steps in a row and test once at the end.
    bool ok;
    // Gives 0 after a failure, which also ends loops that run while data is left.
    size_t left() const { return ok ? len - pos : 0; }
    unsigned u8() {
        if (!ok || pos + 1 > len) return ok = false, 0;
        return p[pos++];
    }
    unsigned u16() {
        if (!ok || pos + 2 > len) return ok = false, 0;
        pos += 2;
        return (unsigned)(p[pos - 2] << 8 | p[pos - 1]);
    }
    void skip(size_t n) {
        if (!ok || pos + n > len) ok = false;
        else pos += n;
    }
    void name() {
        int n = ok ? zone_wire_name_len(p + pos, len - pos) : -1;
        if (n < 0) ok = false;
        else pos += (size_t)n;
    }
    // A character string is a length byte and that many bytes. If the length byte itself is
    // missing, u8 gives 0 and the reader stays failed.
    void string() { skip(u8()); }
    bool at_end() const { return ok && pos == len; }
};

// Digest lengths that clients check for the hash numbers they know.
bool digest_fits(unsigned kind, size_t n, size_t sha1, size_t sha256, size_t sha384) {
    // The kind is an SSHFP fingerprint type or a DS digest type. A known kind fixes the length; an
    // unknown one needs at least one byte.
    if (kind == 1) return n == sha1;
    if (kind == 2) return n == sha256;
    // SSHFP passes 0 for sha384, so its kind 4 is not held to a length here.
    if (kind == 4 && sha384) return n == sha384;
    return n >= 1;
}

// Service parameters of SVCB and HTTPS: keys strictly rising, each value well formed for the
// keys defined so far.
bool svc_params_ok(wire &w) {
    long last = -1;
    while (w.ok && w.left()) {
        unsigned key = w.u16(), n = w.u16();
        // Comparing with the last key refuses repeated keys as well as falling ones: 1, 3 passes,
        // while 1, 1 and 3, 1 do not. Starting from -1 lets key 0 come first.
        if (!w.ok || (long)key <= last || n > w.left()) return false;
        last = key;
        // A reader over this value alone, so a bad length inside it cannot reach into the next
        // parameter. It must be made before skip moves w past the value.
        wire v{w.p + w.pos, n, 0, true};
        w.skip(n);
        switch (key) {
        case 0:  // mandatory: a list of keys
            // Keys are 16 bits wide, so the length must be even. Whether the listed keys are
            // present is not checked.
            if (n == 0 || n % 2) return false;
            break;
        case 1:  // alpn: one or more non-empty strings
            if (n == 0) return false;
            // The value 02 h 2 holds one string of two bytes and ends exactly. A length of 03
            // before the same two bytes would run past the value and fail.
            while (v.ok && v.left()) {
                unsigned l = v.u8();
                if (l == 0) return false;
                v.skip(l);
            }
            if (!v.at_end()) return false;
            break;
        case 2:  // no-default-alpn
            if (n != 0) return false;
            break;
        case 3:  // port
            if (n != 2) return false;
            break;
        case 4:  // ipv4hint
            if (n == 0 || n % 4) return false;
            break;
        case 6:  // ipv6hint
            if (n == 0 || n % 16) return false;
            break;
        // Key 5 and keys above 6 pass with any value, even an empty one.
        default:
            break;
        }
    }
    return w.at_end();
}

}  // namespace

// Returns the length including the ending zero byte, or -1. For 3 w w w 0 the position goes from 0
// to 4, finds the zero there and gives 5.
int zone_wire_name_len(const uint8_t *p, size_t len) {
    if (!p) return -1;
    size_t pos = 0;
    for (;;) {
        // A label may claim more bytes than there are. The position then lies beyond len and is
        // caught here before anything is read.
        if (pos >= len) return -1;
        uint8_t l = p[pos];
        if (l == 0) return pos + 1 <= 255 ? (int)(pos + 1) : -1;
        if (l > 63) return -1;  // no compression inside published rdata
        pos += 1 + l;
        // At 255 there is no room left for the ending zero within the 255-byte limit on a name.
        if (pos >= 255) return -1;
    }
}

int zone_rdata_check(uint16_t type, const uint8_t *rd, size_t n) {
    if (!rd || n < 1 || n > ZONE_RDATA_MAX) return -1;
    // SOA and OPT cannot be published as records, nor can 128 to 255, the range of query and meta
    // types. URI (256) and CAA (257) lie just above it.
    if (type == 0 || type == DNS_T_SOA || type == DNS_T_OPT || (type >= 128 && type <= 255))
        return -1;
    // Cases that break are finished by the at_end test at the bottom, so their fields must use up
    // the data exactly. Cases that return have tested their own tail.
    wire w{rd, n, 0, true};
    switch (type) {
    case DNS_T_A:
        return n == 4 ? 0 : -1;
    case DNS_T_AAAA:
        return n == 16 ? 0 : -1;
    case DNS_T_NS:
    case 3:  // MD
    case 4:  // MF
    case DNS_T_CNAME:
    case 7:  // MB
    case 8:  // MG
    case 9:  // MR
    case DNS_T_PTR:
    case 39:  // DNAME
        w.name();
        break;
    case 13:  // HINFO
        w.string();
        w.string();
        break;
    case 14:  // MINFO
    case 17:  // RP
        w.name();
        w.name();
        break;
    case DNS_T_MX:
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
        w.u16();
        w.name();
        break;
    case DNS_T_TXT:
    case 99:  // SPF
        while (w.ok && w.left()) w.string();
        break;
    case DNS_T_SRV:
        // Priority, weight and port, two bytes each.
        w.skip(6);
        w.name();
        break;
    case 35:  // NAPTR
        w.skip(4);
        w.string();
        w.string();
        w.string();
        w.name();
        break;
    case 43:  // DS
    case 59:  // CDS
        w.skip(4);
        // The digest type is the fourth byte, read only once skip has shown that it exists.
        // SHA-256 (type 2) needs 32 bytes after the 4 fixed ones, so 36 in all.
        return w.ok && digest_fits(rd[3], w.left(), 20, 32, 48) ? 0 : -1;
    case DNS_T_SSHFP:
        w.skip(2);
        if (!w.ok) return -1;
        if (rd[1] == 1 || rd[1] == 2) return digest_fits(rd[1], w.left(), 20, 32, 0) ? 0 : -1;
        return 0;  // other fingerprint types: any length, none included
    case 48:  // DNSKEY
    case 60:  // CDNSKEY
        w.skip(4);
        return w.ok && w.left() >= 1 ? 0 : -1;
    case DNS_T_TLSA:
    case 53:  // SMIMEA
        w.skip(3);
        if (!w.ok || w.left() < 1) return -1;
        // The third byte is the matching type: 1 is SHA-256 with 32 bytes, 2 is SHA-512 with 64.
        // Other values need only one byte or more.
        if (rd[2] == 1 && w.left() != 32) return -1;
        if (rd[2] == 2 && w.left() != 64) return -1;
        return 0;
    case 64:  // SVCB
    case 65:  // HTTPS
        w.u16();
        w.name();
        return w.ok && svc_params_ok(w) ? 0 : -1;
    case 256:  // URI
        w.skip(4);
        return w.ok && w.left() >= 1 ? 0 : -1;
    case DNS_T_CAA: {
        w.u8();
        unsigned tl = w.u8();
        // The tag length must be 1 to 15 and fit in the data. What follows the tag is the value,
        // which may be empty and is not looked at.
        if (!w.ok || tl < 1 || tl > 15 || tl > w.left()) return -1;
        for (unsigned i = 0; i < tl; i++) {
            // The tag starts at index 2, after the flags and the length byte.
            uint8_t c = rd[2 + i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return -1;
        }
        return 0;
    }
    default:
        return 0;  // opaque to clients: any bytes
    }
    return w.at_end() ? 0 : -1;
}

int zone_cname_clash(const zone_view *z, const zone_record *rec) {
    if (!rec) return 0;
    // A CNAME at the apex clashes even with no zone given, since the apex has other data of its
    // own.
    if (rec->type == DNS_T_CNAME && rec->label[0] == 0) return 1;
    if (!z) return 0;
    for (int i = 0; i < z->count; i++) {
        const zone_record *o = &z->recs[i];
        // Records of the same type are passed over, so a CNAME does not clash here with a CNAME
        // already at the label. zone_load is stricter and refuses a second one with different
        // data.
        if (o->type == rec->type || strcasecmp(o->label, rec->label) != 0) continue;
        if (o->type == DNS_T_CNAME || rec->type == DNS_T_CNAME) return 1;
    }
    return 0;
}

int type_code(const char *name) {
    if (!name || !*name) return 0;
    for (const type_row &t : TYPES)
        if (strcasecmp(name, t.name) == 0) return t.code;
    // Other types are written as TYPE and a decimal number, in either case. The bare word TYPE is
    // refused.
    if (strncasecmp(name, "TYPE", 4) != 0 || !name[4]) return 0;
    long v = 0;
    for (const char *c = name + 4; *c; c++) {
        if (*c < '0' || *c > '9') return 0;
        v = v * 10 + (*c - '0');
        if (v > 65535) return 0;  // never cut to 16 bits
    }
    return (int)v;  // TYPE0 gives 0: refused like an unknown name
}

// Returns either a constant from the table or the caller's buf, so the result may last only as
// long as buf. For a type outside the table with no buf it is null.
const char *zone_type_name(uint16_t code, char *buf, size_t buf_size) {
    for (const type_row &t : TYPES)
        if (t.code == code) return t.name;
    if (buf && buf_size) snprintf(buf, buf_size, "TYPE%u", (unsigned)code);
    return buf;
}

int is_ip_literal(const char *text) {
    if (!text) return 0;
    uint8_t tmp[16];
    return inet_pton(AF_INET, text, tmp) == 1 || inet_pton(AF_INET6, text, tmp) == 1;
}

// Returns the bytes written, or -1. The name a.bc becomes 1 a 2 b c 0, which is 6 bytes; an empty
// name gives the single zero byte of the root.
int dns_encode_name(uint8_t *out, size_t cap, const char *name) {
    if (!out || !name) return -1;
    size_t len = strlen(name);
    if (len == 1 && name[0] == '.') len = 0;  // the root written with its dot
    size_t pos = 0;
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && name[j] != '.') j++;
        size_t lab = j - i;
        // An empty label, as in a..b or a leading dot, is refused, because its zero length would
        // end the name early.
        if (lab < 1 || lab > 63) return -1;
        // The last 1 reserves the ending zero, so the name fits both the buffer and the 255-byte
        // limit after every label.
        if (pos + 1 + lab + 1 > cap || pos + 1 + lab + 1 > 255) return -1;
        out[pos++] = (uint8_t)lab;
        memcpy(out + pos, name + i, lab);
        pos += lab;
        i = j + 1;  // past the dot; a trailing dot ends the name like the end of text
    }
    if (pos + 1 > cap) return -1;
    out[pos++] = 0;
    return (int)pos;
}

namespace {

int rdata_from_text(zone_record *rec, const char *text) {
    const char *p = text;
    // A hex token may carry the whole 512 bytes of rdata.
    char tok[2 * ZONE_RDATA_MAX + 1];
    switch (rec->type) {
    case DNS_T_A:
    case DNS_T_AAAA: {
        if (next_token(&p, tok, 63) <= 0) return -1;
        int af = rec->type == DNS_T_A ? AF_INET : AF_INET6;
        if (inet_pton(af, tok, rec->rdata) != 1) return -1;
        rec->rdlen = rec->type == DNS_T_A ? 4 : 16;
        return 0;
    }
    case DNS_T_NS:
    case DNS_T_CNAME:
    case DNS_T_PTR: {
        if (next_token(&p, tok, 255) <= 0) return -1;
        // A PTR target may look like an address; NS and CNAME targets may not.
        if (rec->type != DNS_T_PTR && is_ip_literal(tok)) return -1;
        int n = dns_encode_name(rec->rdata, ZONE_RDATA_MAX, tok);
        if (n < 0) return -1;
        rec->rdlen = (uint16_t)n;
        return 0;
    }
    case DNS_T_MX: {
        long pref = next_number(&p, 65535);
        if (pref < 0) return -1;
        if (next_token(&p, tok, 255) <= 0 || is_ip_literal(tok)) return -1;
        rec->rdata[0] = (uint8_t)(pref >> 8);
        rec->rdata[1] = (uint8_t)pref;
        // The name goes behind the two preference bytes, stored high byte first: 10 becomes 00 0a.
        int n = dns_encode_name(rec->rdata + 2, ZONE_RDATA_MAX - 2, tok);
        if (n < 0) return -1;
        rec->rdlen = (uint16_t)(2 + n);
        return 0;
    }
    case DNS_T_TXT: {
        size_t n = strlen(text);
        const char *s = text;
        // The whole text becomes one string, spaces included. One outer pair of quotes is removed
        // and nothing inside is unescaped, so "hi" gives 02 h i. A pair of quotes with nothing
        // between them is refused below.
        if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
            s++;
            n -= 2;
        }
        if (n < 1 || n > 255) return -1;
        rec->rdata[0] = (uint8_t)n;
        memcpy(rec->rdata + 1, s, n);
        rec->rdlen = (uint16_t)(n + 1);
        return 0;
    }
    case DNS_T_SSHFP:
    case DNS_T_TLSA: {
        int fields = rec->type == DNS_T_SSHFP ? 2 : 3;
        for (int i = 0; i < fields; i++) {
            long v = next_number(&p, 255);
            if (v < 0) return -1;
            // Appends at rdlen, which build_rdata has set to 0. append_hex then continues behind
            // these fields.
            rec->rdata[rec->rdlen++] = (uint8_t)v;
        }
        // A missing digest gets through here, but build_rdata's check refuses it for TLSA and for
        // SSHFP fingerprint types 1 and 2.
        int t = next_token(&p, tok, sizeof tok - 1);
        if (t < 0) return -1;
        if (t > 0 && append_hex(rec, tok) < 0) return -1;  // the digest may be absent
        return 0;
    }
    default: {
        // Other types take their rdata as a single run of hex digits, without spaces.
        if (next_token(&p, tok, sizeof tok - 1) <= 0) return -1;
        if (append_hex(rec, tok) < 0) return -1;
        return 0;
    }
    }
}

}  // namespace

// The record's type must be set beforehand, since it selects both the encoding and the check. On
// failure rdlen is 0, so half-written bytes do not count as rdata.
int build_rdata(zone_record *rec, const char *text) {
    if (!rec || !text) return -1;
    rec->rdlen = 0;
    if (rdata_from_text(rec, text) < 0 || zone_rdata_check(rec->type, rec->rdata, rec->rdlen) < 0) {
        rec->rdlen = 0;
        return -1;
    }
    return 0;
}

int zone_build_rec(const char *label, const char *type_name, uint32_t ttl, const char *rdata_text,
                   zone_record *out) {
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    if (!label) label = "";
    if (strcmp(label, "@") == 0) label = "";
    size_t n = strlen(label);
    if (n >= ZONE_LABEL_CAP) return -1;
    if (ends_with_ci(label, ".vexo")) return -1;  // labels are relative to the name
    memcpy(out->label, label, n + 1);
    int code = type_code(type_name);
    if (code == 0) return -1;
    out->type = (uint16_t)code;
    if (ttl > ZONE_TTL_MAX) return -1;
    out->ttl = ttl;
    // Deletion records return before the apex test, so a CNAME at the apex can still be named for
    // deletion.
    if (!rdata_text || !*rdata_text) return 0;  // a deletion record
    if (code == DNS_T_CNAME && !out->label[0]) return -1;  // the apex holds the zone's SOA
    return build_rdata(out, rdata_text);
}

// Returns 0 when the whole file was read. On -1 reading stopped at the first bad line, and the
// records before it are still in out.
int zone_load(zone_view *out, const char *path, const char *name) {
    if (!out || !path) return -1;
    out->count = 0;
    out->serial = 0;
    memset(out->name, 0, sizeof out->name);
    if (name) snprintf(out->name, sizeof out->name, "%s", name);
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "zone: cannot open %s\n", path);
        return -1;
    }
    // Room for 2048 characters, the newline and the ending zero. A read that fills it without
    // reaching a newline means the line is longer.
    char line[2048 + 2];
    int lineno = 0;
    int rc = 0;
    while (fgets(line, sizeof line, f)) {
        lineno++;
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') {
            line[--len] = 0;
        } else if (len >= sizeof line - 1 && !feof(f)) {
            fprintf(stderr, "zone: %s:%d: line too long\n", path, lineno);
            rc = -1;
            break;
        }
        if (len > 2048) {
            fprintf(stderr, "zone: %s:%d: line too long\n", path, lineno);
            rc = -1;
            break;
        }
        char *s = line;
        while (*s && isspace((unsigned char)*s)) s++;
        if (!*s || *s == '#' || *s == ';') continue;
        unsigned long long serial;
        if (strncmp(s, "serial", 6) == 0 && isspace((unsigned char)s[6]) &&
            sscanf(s + 6, "%llu", &serial) == 1) {
            out->serial = serial;
            continue;
        }
        char label[64], tname[16];
        unsigned ttl = 0;
        int rest = 0;
        // %n stores where the rdata starts and is not counted in the result, so 3 means that
        // label, type and TTL were all read.
        if (sscanf(s, "%63s %15s %u %n", label, tname, &ttl, &rest) < 3) {
            fprintf(stderr, "zone: %s:%d: malformed record\n", path, lineno);
            rc = -1;
            break;
        }
        if (out->count >= ZONE_MAX_RECS) {
            fprintf(stderr, "zone: %s: too many records\n", path);
            rc = -1;
            break;
        }
        // Built in place in the first free slot. It joins the zone only when count goes up at the
        // end, so a dropped or refused record is simply overwritten or left out.
        zone_record *r = &out->recs[out->count];
        memset(r, 0, sizeof *r);
        snprintf(r->label, sizeof r->label, "%s", strcmp(label, "@") == 0 ? "" : label);
        int code = type_code(tname);
        if (code == 0) {
            fprintf(stderr, "zone: %s:%d: unknown type %s\n", path, lineno, tname);
            rc = -1;
            break;
        }
        r->type = (uint16_t)code;
        r->ttl = ttl;
        char *rd = s + rest;
        size_t rl = strlen(rd);
        while (rl && isspace((unsigned char)rd[rl - 1])) rd[--rl] = 0;
        // A line without rdata fails here: a file cannot hold the deletion records that
        // zone_build_rec makes.
        if (build_rdata(r, rd) < 0) {
            fprintf(stderr, "zone: %s:%d: bad rdata for %s\n", path, lineno, tname);
            rc = -1;
            break;
        }
        bool drop = false, clash = r->type == DNS_T_CNAME && !r->label[0];  // beside the SOA
        for (int i = 0; i < out->count; i++) {
            const zone_record *o = &out->recs[i];
            if (strcasecmp(o->label, r->label) != 0) continue;
            // The TTL is not compared, so a repeat with another TTL is still a duplicate, and the
            // first record keeps its own.
            if (o->type == r->type && o->rdlen == r->rdlen &&
                memcmp(o->rdata, r->rdata, r->rdlen) == 0) {
                drop = true;
                break;
            }
            if (o->type == DNS_T_CNAME || r->type == DNS_T_CNAME) clash = true;
        }
        // Tested before clash, so an exact repeat of a CNAME is dropped quietly, while a second
        // CNAME with another target ends the load.
        if (drop) continue;
        if (clash) {
            fprintf(stderr, "zone: %s:%d: CNAME at %s cannot coexist with other data\n", path,
                    lineno, r->label[0] ? r->label : "@");
            rc = -1;
            break;
        }
        out->count++;
    }
    fclose(f);
    return rc;
}
