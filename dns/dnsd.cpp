#include "dns/dnsd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns/dns_state.h"
#include "ground/clock.h"

struct dnsd_tcp_client {
    int fd;
    int64_t t_base;  // accepted, or its last whole query taken (monotonic ms)
    size_t in_len;
    uint8_t *out;  // answers not yet written
    size_t out_len, out_off, out_cap;
    uint8_t in[2 + 65535];
};

namespace {

const size_t UDP_CAP = 4096;
const size_t TCP_CAP = 65536;
const size_t OPT_LEN = 11;
// Answers a client has not read yet; past this its further queries wait.
const size_t TCP_OUT_HIGH = 65536;

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Walks past one name (no text); 0 or -1.
int skip_name(const uint8_t *msg, size_t len, size_t *off) {
    char lower[256];
    return read_name(msg, len, off, lower, nullptr);
}

// Skips a resource record (name, fixed part and rdata); fills its type, class and TTL.
int skip_rr(const uint8_t *msg, size_t len, size_t *off, uint16_t *type, uint16_t *cls,
            uint32_t *ttl) {
    if (skip_name(msg, len, off) < 0) return -1;
    if (*off + 10 > len) return -1;
    const uint8_t *p = msg + *off;
    *type = be16(p);
    *cls = be16(p + 2);
    *ttl = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
    size_t rdlen = be16(p + 8);
    if (*off + 10 + rdlen > len) return -1;
    *off += 10 + rdlen;
    return 0;
}

// The store and the chain are looked at between batches, at most every DNSD_CHECK_MS.
void refresh_due(dnsd_server *s, int64_t now) {
    if (!s->store || (s->cache && now - s->checked_ms < DNSD_CHECK_MS)) return;
    dnsd_core_refresh(s);
    s->checked_ms = now;
}

void fold_lower(char *s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = (char)(*s - 'A' + 'a');
}

void set_rcode(dns_reply *b, int rcode) {
    if (b->ok && b->cap >= 4) b->buf[3] = (uint8_t)((b->buf[3] & 0xF0) | (rcode & 0x0F));
}

// A response that does not come from a zone's data (a refusal, a failure): AA clear.
void not_authoritative(dns_reply *b) {
    if (b->ok) b->buf[2] &= (uint8_t)~0x04;
}

// A record whose owner is given in wire form, into the answer or the authority section.
int reply_put(dns_reply *b, const uint8_t *owner, size_t olen, uint16_t type, uint32_t ttl,
              const uint8_t *rdata, size_t rdlen, bool authority) {
    if (!b->ok || b->truncated) return -1;
    size_t need = olen + 10 + rdlen;
    if (rdlen > 65535 || b->pos + need > b->limit) {
        b->truncated = 1;
        return -1;
    }
    uint8_t *p = b->buf + b->pos;
    memcpy(p, owner, olen);
    p += olen;
    put16(p, type);
    put16(p + 2, 1);
    put32(p + 4, ttl);
    put16(p + 8, (uint16_t)rdlen);
    if (rdlen) memcpy(p + 10, rdata, rdlen);
    b->pos += need;
    if (authority)
        b->nscount++;
    else
        b->ancount++;
    return 0;
}

// The OPT record: our payload size, the upper bits of an extended rcode, the DO bit echoed.
int reply_opt(dns_reply *b, uint16_t udp_size, uint8_t ext_rcode, bool dnssec_ok) {
    if (!b->ok || b->pos + OPT_LEN > b->cap) return -1;
    uint8_t *p = b->buf + b->pos;
    p[0] = 0;
    put16(p + 1, DNS_T_OPT);
    put16(p + 3, udp_size);
    p[5] = ext_rcode;
    p[6] = 0;  // version
    p[7] = dnssec_ok ? 0x80 : 0;
    p[8] = 0;
    put16(p + 9, 0);  // no options
    b->pos += OPT_LEN;
    b->arcount++;
    return 0;
}

// Finishes a response: the OPT record when the query carried EDNS, then the counts.
int reply_end(dns_reply *b, const dns_query *q) {
    if (q->edns) reply_opt(b, 1232, 0, q->edns_do);
    return (int)dns_reply_finish(b);
}

// A header-only FORMERR for a query that is not one readable question (with at most one OPT).
int formerr(const uint8_t *msg, uint8_t *out, size_t cap) {
    if (cap < 12) return 0;
    uint16_t flags = be16(msg + 2);
    memset(out, 0, 12);
    out[0] = msg[0];
    out[1] = msg[1];
    put16(out + 2, (uint16_t)(0x8000 | (flags & 0x7800) | (flags & 0x0100) | 1));
    return 12;
}

// The name server of every zone we serve: this machine.
const uint8_t NS_NAME[] = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0};

// SOA rdata of a zone we serve: no primary to transfer from and no mailbox (the names of a
// locally served zone), the serial, then refresh, retry, expire and the negative TTL.
size_t soa_rdata(uint8_t *out, uint32_t serial) {
    static const uint8_t names[] = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0,
                                    6, 'n', 'o', 'b', 'o', 'd', 'y', 7, 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0};
    memcpy(out, names, sizeof names);
    uint8_t *p = out + sizeof names;
    put32(p, serial);
    put32(p + 4, 3600);
    put32(p + 8, 600);
    put32(p + 12, 86400);
    put32(p + 16, DNSD_NEG_TTL);
    return sizeof names + 20;
}

int add_soa(dns_reply *b, const char *zone_name, uint32_t serial, bool authority) {
    uint8_t owner[256], rd[64];
    int n = dns_encode_name(owner, sizeof owner, zone_name);
    if (n < 0) return -1;
    size_t rl = soa_rdata(rd, serial);
    return reply_put(b, owner, (size_t)n, DNS_T_SOA, DNSD_NEG_TTL, rd, rl, authority);
}

// The top-level label itself: the zone every negative answer cites, with its SOA and NS.
int answer_tld(dnsd_server *s, const dns_query *q, uint8_t *out, size_t cap, size_t limit) {
    if (s->store && !s->cache) dnsd_core_refresh(s);
    uint32_t serial = dnsd_cache_tip(s->cache);
    bool any = q->qtype == DNS_T_ANY;
    dns_reply b;
    dns_reply_begin(&b, out, cap, q, 0);
    dns_reply_set_limit(&b, limit);
    int added = 0;
    if (any || q->qtype == DNS_T_SOA) added += add_soa(&b, s->tld, serial, false) == 0;
    if (any || q->qtype == DNS_T_NS) {
        uint8_t owner[32];
        int n = dns_encode_name(owner, sizeof owner, s->tld);
        if (n > 0) added += reply_put(&b, owner, (size_t)n, DNS_T_NS, DNSD_NEG_TTL, NS_NAME, sizeof NS_NAME, false) == 0;
    }
    if (!added && !b.truncated) add_soa(&b, s->tld, serial, true);
    return reply_end(&b, q);
}

// What one answer walks through: the zone, the name's apex and the query.
struct walk {
    dnsd_server *s;
    const dns_query *q;
    dns_reply *b;
    const dnsd_zone *z;
    char zone_name[64];  // "<apex>.<tld>"
};

bool label_is(const dnsd_zone *z, const dnsd_rr &r, const char *sub, size_t n) {
    return r.label_len == n && memcmp(z->bytes + r.label_off, sub, n) == 0;
}

// A label below sub (so sub is a name that exists, though it may hold no records).
bool label_below(const dnsd_zone *z, const dnsd_rr &r, const char *sub, size_t n) {
    if (r.label_len <= n) return false;
    const uint8_t *l = z->bytes + r.label_off;
    return n == 0 || (l[r.label_len - n - 1] == '.' && memcmp(l + r.label_len - n, sub, n) == 0);
}

bool has_pin(const dnsd_zone *z, const char *sub, size_t n) {
    static const char PIN[] = "_443._tcp";
    const size_t pl = sizeof PIN - 1;
    char want[ZONE_LABEL_CAP];
    size_t w = n ? pl + 1 + n : pl;
    if (w >= sizeof want) return false;  // longer than any record's label
    memcpy(want, PIN, pl);
    if (n) {
        want[pl] = '.';
        memcpy(want + pl + 1, sub, n);
    }
    for (int i = 0; i < z->count; i++)
        if (z->rr[i].type == DNS_T_TLSA && label_is(z, z->rr[i], want, w)) return true;
    return false;
}

// Adds the records of one label for the query's type; the number added. *present tells
// whether the label exists (records, names below it, or the apex with its SOA); *cname is
// the label's CNAME record or -1.
int add_label(walk &w, const char *sub, size_t n, const uint8_t *owner, size_t olen, bool *present,
              int *cname) {
    const dnsd_zone *z = w.z;
    uint16_t qtype = w.q->qtype;
    bool any = qtype == DNS_T_ANY;
    bool pinned = w.s->loopback && (qtype == DNS_T_A || any) && has_pin(z, sub, n);
    *present = n == 0;
    *cname = -1;
    int added = 0;
    for (int i = 0; i < z->count; i++) {
        const dnsd_rr &r = z->rr[i];
        if (!label_is(z, r, sub, n)) {
            if (!*present && label_below(z, r, sub, n)) *present = true;
            continue;
        }
        *present = true;
        if (r.type == DNS_T_CNAME && *cname < 0) *cname = i;
        // A pinned label sends browsers to the local proxy, never to its own A records.
        if (pinned && r.type == DNS_T_A) continue;
        if (any || qtype == r.type) {
            reply_put(w.b, owner, olen, r.type, r.ttl, z->bytes + r.rd_off, r.rdlen, false);
            added++;
        }
    }
    if (n == 0 && (qtype == DNS_T_SOA || any)) {
        add_soa(w.b, w.zone_name, z->serial, false);
        added++;
    }
    if (pinned) {
        uint8_t ip[4];
        if (inet_pton(AF_INET, w.s->loopback_ip, ip) == 1) {
            reply_put(w.b, owner, olen, DNS_T_A, 60, ip, 4, false);
            added++;
        }
    }
    return added;
}

// A CNAME target as lower-case text; false when it cannot be read.
bool target_text(const uint8_t *rd, size_t len, char out[256]) {
    size_t pos = 0, tl = 0;
    while (pos < len && rd[pos]) {
        uint8_t l = rd[pos];
        if (l > 63 || pos + 1 + l > len || tl + (tl ? 1 : 0) + l > 255) return false;
        if (tl) out[tl++] = '.';
        memcpy(out + tl, rd + pos + 1, l);
        tl += l;
        pos += 1 + l;
    }
    out[tl] = 0;
    fold_lower(out);
    return true;
}

// The answer for a name with a current owner: the label's records, a CNAME chain followed
// inside the zone, and for a name or type without records the zone's SOA in the authority
// section. The rcode is that of the last name of the chain.
void answer_zone(walk &w, const char *sub) {
    char cur[256];
    size_t sl = strlen(sub);
    if (sl >= sizeof cur) return;
    memcpy(cur, sub, sl + 1);
    uint8_t owner[256];
    int olen = dns_encode_name(owner, sizeof owner, w.q->name);
    if (olen < 0) return;
    char seen[DNSD_CNAME_HOPS][256];
    int nseen = 0;
    size_t zl = strlen(w.zone_name);
    for (;;) {
        size_t n = strlen(cur);
        bool present;
        int cname;
        if (add_label(w, cur, n, owner, (size_t)olen, &present, &cname) > 0) return;
        if (cname < 0) {
            if (!present) set_rcode(w.b, 3);
            add_soa(w.b, w.zone_name, w.z->serial, true);
            return;
        }
        const dnsd_rr &r = w.z->rr[cname];
        const uint8_t *rd = w.z->bytes + r.rd_off;
        reply_put(w.b, owner, (size_t)olen, DNS_T_CNAME, r.ttl, rd, r.rdlen, false);
        if (nseen == DNSD_CNAME_HOPS) return;
        memcpy(seen[nseen++], cur, n + 1);
        // Followed only inside this zone: another name's zone is another answer.
        char target[256];
        if (!target_text(rd, r.rdlen, target)) return;
        size_t tl = strlen(target);
        if (tl == zl && memcmp(target, w.zone_name, zl) == 0) {
            cur[0] = 0;
        } else if (tl > zl && target[tl - zl - 1] == '.' && memcmp(target + tl - zl, w.zone_name, zl) == 0) {
            memcpy(cur, target, tl - zl - 1);
            cur[tl - zl - 1] = 0;
        } else {
            return;
        }
        for (int i = 0; i < nseen; i++)
            if (strcmp(seen[i], cur) == 0) return;  // a loop
        olen = dns_encode_name(owner, sizeof owner, target);
        if (olen < 0) return;
    }
}

void client_free(dnsd_server *s, int i) {
    dnsd_tcp_client *c = s->clients[i];
    if (!c) return;
    if (c->fd >= 0) close(c->fd);
    free(c->out);
    free(c);
    s->clients[i] = nullptr;
}

// Writes what is pending; 1 when everything went, 0 when the socket is full, -1 on error.
int client_flush(dnsd_tcp_client *c) {
    while (c->out_off < c->out_len) {
        ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out_off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
    c->out_len = c->out_off = 0;
    return 1;
}

bool client_queue(dnsd_tcp_client *c, const uint8_t *msg, size_t n) {
    if (c->out_off) {  // what went already makes room
        memmove(c->out, c->out + c->out_off, c->out_len - c->out_off);
        c->out_len -= c->out_off;
        c->out_off = 0;
    }
    if (c->out_len + 2 + n > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : 4096;
        while (cap < c->out_len + 2 + n) cap *= 2;
        uint8_t *p = (uint8_t *)realloc(c->out, cap);
        if (!p) return false;
        c->out = p;
        c->out_cap = cap;
    }
    put16(c->out + c->out_len, (uint16_t)n);
    memcpy(c->out + c->out_len + 2, msg, n);
    c->out_len += 2 + n;
    return true;
}

// Answers the whole queries in the client's buffer, then writes the answers at once.
// 0 to keep the connection, -1 to close it.
int client_process(dnsd_server *s, dnsd_tcp_client *c, int64_t now) {
    size_t off = 0;
    int rc = 0;
    while (c->out_len - c->out_off < TCP_OUT_HIGH && c->in_len - off >= 2) {
        size_t mlen = be16(c->in + off);
        if (mlen == 0) {  // a zero length ends the connection
            rc = -1;
            break;
        }
        if (c->in_len - off < 2 + mlen) break;
        int n = dnsd_core_handle(s, c->in + off + 2, mlen, s->tcp_out, TCP_CAP, 1);
        off += 2 + mlen;
        c->t_base = now;
        if (n <= 0 || !client_queue(c, s->tcp_out, (size_t)n)) {  // nothing to say: done
            rc = -1;
            break;
        }
    }
    if (off) {
        memmove(c->in, c->in + off, c->in_len - off);
        c->in_len -= off;
    }
    if (c->out_len > c->out_off && client_flush(c) < 0) return -1;
    return rc;
}

// Reads what the client sent and answers it; 0 to keep it, -1 to close it.
int client_read(dnsd_server *s, dnsd_tcp_client *c, int64_t now) {
    for (;;) {
        size_t room = sizeof c->in - c->in_len;
        if (room == 0) break;
        ssize_t n = recv(c->fd, c->in + c->in_len, room, MSG_DONTWAIT);
        if (n > 0) {
            c->in_len += (size_t)n;
            if ((size_t)n < room) break;
            continue;
        }
        if (n == 0) {
            // The client is done sending: answer what it sent, then close.
            client_process(s, c, now);
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
    }
    return client_process(s, c, now);
}

}  // namespace

// Datagrams are taken and answered a batch at a time: one receive and one send call per
// batch instead of per query.
struct dnsd_udp_batch {
    uint8_t in[DNSD_UDP_BURST][UDP_CAP];
    uint8_t out[DNSD_UDP_BURST][UDP_CAP];
    sockaddr_in from[DNSD_UDP_BURST];
    iovec rx_iov[DNSD_UDP_BURST], tx_iov[DNSD_UDP_BURST];
    mmsghdr rx[DNSD_UDP_BURST], tx[DNSD_UDP_BURST];
};

namespace {

void udp_serve(dnsd_server *s, dnsd_udp_batch *b) {
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < DNSD_UDP_BURST; i++) {
            b->rx_iov[i] = {b->in[i], UDP_CAP};
            memset(&b->rx[i], 0, sizeof b->rx[i]);
            b->rx[i].msg_hdr.msg_name = &b->from[i];
            b->rx[i].msg_hdr.msg_namelen = sizeof b->from[i];
            b->rx[i].msg_hdr.msg_iov = &b->rx_iov[i];
            b->rx[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(s->udp_fd, b->rx, DNSD_UDP_BURST, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        if (round) refresh_due(s, mono_ms());
        int k = 0;
        for (int i = 0; i < n; i++) {
            // Over 4,096 bytes: not a query of ours.
            if (b->rx[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            int m = dnsd_core_handle(s, b->in[i], b->rx[i].msg_len, b->out[k], UDP_CAP, 0);
            if (m <= 0) continue;
            b->tx_iov[k] = {b->out[k], (size_t)m};
            memset(&b->tx[k], 0, sizeof b->tx[k]);
            b->tx[k].msg_hdr.msg_name = &b->from[i];
            b->tx[k].msg_hdr.msg_namelen = b->rx[i].msg_hdr.msg_namelen;
            b->tx[k].msg_hdr.msg_iov = &b->tx_iov[k];
            b->tx[k].msg_hdr.msg_iovlen = 1;
            k++;
        }
        for (int sent = 0; sent < k;) {
            int r = sendmmsg(s->udp_fd, b->tx + sent, (unsigned)(k - sent), MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                sent++;  // this one cannot go (the sender's address refused it): skip it
                continue;
            }
            sent += r;
        }
        if (n < DNSD_UDP_BURST) return;
    }
}

}  // namespace

int read_name(const uint8_t *msg, size_t len, size_t *off, char lower[256], char *sent) {
    if (!msg || !off || !lower) return -1;
    size_t pos = *off;
    size_t after = 0;
    int jumped = 0, jumps = 0;
    size_t enc = 0, tl = 0;
    char text[256];
    for (;;) {
        if (pos >= len) return -1;
        uint8_t c = msg[pos];
        if (c == 0) {
            enc += 1;
            if (enc > 255) return -1;  // a name is at most 255 bytes on the wire, its root included
            if (!jumped) after = pos + 1;
            break;
        }
        if (c >= 0xC0) {
            if (pos + 1 >= len) return -1;
            size_t ptr = (size_t)(c & 0x3F) << 8 | msg[pos + 1];
            if (++jumps > 128) return -1;
            if (!jumped) after = pos + 2;
            jumped = 1;
            if (ptr >= len) return -1;
            pos = ptr;
            continue;
        }
        if (c >= 64) return -1;  // 64..191: no such label type
        if (pos + 1 + c > len) return -1;
        enc += 1 + c;
        if (enc >= 256) return -1;
        if (tl + (tl ? 1 : 0) + c > 255) return -1;
        // A dot or a zero byte inside a label would read as another name once joined.
        for (size_t i = 0; i < c; i++) {
            uint8_t ch = msg[pos + 1 + i];
            if (ch == '.' || ch == 0) return -1;
        }
        if (tl) text[tl++] = '.';
        memcpy(text + tl, msg + pos + 1, c);
        tl += c;
        pos += 1 + c;
    }
    text[tl] = 0;
    if (sent) memcpy(sent, text, tl + 1);
    memcpy(lower, text, tl + 1);
    fold_lower(lower);
    *off = after;
    return 0;
}

int dns_parse_query(const uint8_t *msg, size_t len, dns_query *q) {
    if (!msg || !q) return -1;
    memset(q, 0, sizeof *q);
    if (len < 12) return -1;
    uint16_t qd = be16(msg + 4), an = be16(msg + 6), ns = be16(msg + 8), ar = be16(msg + 10);
    if (qd == 0) return -1;
    q->id = be16(msg);
    q->flags = be16(msg + 2);
    size_t off = 12;
    if (read_name(msg, len, &off, q->name, q->name_sent) < 0) return -1;
    if (off + 4 > len) return -1;
    q->qtype = be16(msg + off);
    q->qclass = be16(msg + off + 2);
    off += 4;
    // One question only: a second one could not be answered in the same response.
    if (qd != 1) return -1;
    // The rest only to find an OPT record; a defect ends the walk, not the query.
    uint16_t type, cls;
    uint32_t ttl;
    for (unsigned i = 0; i < (unsigned)an + ns; i++)
        if (skip_rr(msg, len, &off, &type, &cls, &ttl) < 0) return 0;
    for (unsigned i = 0; i < ar; i++) {
        if (skip_rr(msg, len, &off, &type, &cls, &ttl) < 0) return 0;
        if (type == DNS_T_OPT) {
            if (q->edns) return -1;  // a second OPT: which one holds is not ours to guess
            q->edns = 1;
            q->edns_size = cls;
            q->edns_version = (uint8_t)(ttl >> 16);
            q->edns_do = (uint8_t)(ttl >> 15 & 1);
        }
    }
    return 0;
}

void dns_reply_begin(dns_reply *b, uint8_t *buf, size_t cap, const dns_query *q, int rcode) {
    b->buf = buf;
    b->cap = cap;
    b->limit = cap;
    b->pos = 0;
    b->ancount = b->nscount = b->arcount = 0;
    b->truncated = 0;
    b->ok = 0;
    if (!buf || cap < 12 || !q) return;
    put16(buf, q->id);
    uint16_t flags = 0x8000 | 0x0400 | (q->flags & 0x7800) | (q->flags & 0x0100) | (rcode & 0x0F);
    put16(buf + 2, flags);
    put16(buf + 4, 1);
    put16(buf + 6, 0);
    put16(buf + 8, 0);
    put16(buf + 10, 0);
    const char *name = q->name_sent[0] ? q->name_sent : q->name;
    int n = dns_encode_name(buf + 12, cap - 12, name);
    if (n < 0 || 12 + (size_t)n + 4 > cap) return;
    size_t pos = 12 + (size_t)n;
    put16(buf + pos, q->qtype);
    put16(buf + pos + 2, q->qclass);
    b->pos = pos + 4;
    b->ok = 1;
}

void dns_reply_set_limit(dns_reply *b, size_t limit) {
    if (limit < b->pos) limit = b->pos;
    if (limit > b->cap) limit = b->cap;
    b->limit = limit;
}

int dns_reply_add(dns_reply *b, const char *owner, uint16_t type, uint32_t ttl,
                  const uint8_t *rdata, size_t rdlen) {
    if (!b->ok || b->truncated) return -1;
    uint8_t name[256];
    int n = dns_encode_name(name, sizeof name, owner ? owner : "");
    if (n < 0) return -1;
    return reply_put(b, name, (size_t)n, type, ttl, rdata, rdlen, false);
}

int dns_reply_add_opt(dns_reply *b, uint16_t udp_size) { return reply_opt(b, udp_size, 0, false); }

size_t dns_reply_finish(dns_reply *b) {
    if (!b->ok) return 0;
    put16(b->buf + 6, b->ancount);
    put16(b->buf + 8, b->nscount);
    put16(b->buf + 10, b->arcount);
    if (b->truncated) b->buf[2] |= 0x02;
    return b->pos;
}

int has_443_tlsa(const zone_view *z, const char *sub) {
    if (!z) return 0;
    char want[ZONE_LABEL_CAP];
    int n = sub && *sub ? snprintf(want, sizeof want, "_443._tcp.%s", sub)
                        : snprintf(want, sizeof want, "_443._tcp");
    if (n < 0 || (size_t)n >= sizeof want) return 0;  // longer than any record's label
    for (int i = 0; i < z->count; i++)
        if (z->recs[i].type == DNS_T_TLSA && strcasecmp(z->recs[i].label, want) == 0) return 1;
    return 0;
}

void dnsd_core_init(dnsd_server *s, dnsd_zone_fn fn, void *ctx) {
    memset(s, 0, sizeof *s);
    s->zone = fn;
    s->zone_ctx = ctx;
    snprintf(s->tld, sizeof s->tld, "vexo");
    s->loopback = 1;
    snprintf(s->loopback_ip, sizeof s->loopback_ip, "127.0.0.1");
    s->udp_fd = s->tcp_fd = -1;
    s->tcp_query_ms = DNSD_TCP_QUERY_MS;
}

void dnsd_core_init_store(dnsd_server *s, zs_state *store, zs_oracle oracle) {
    dnsd_core_init(s, nullptr, nullptr);
    s->store = store;
    s->oracle = oracle;
}

void dnsd_core_set_store(dnsd_server *s, zs_state *store, zs_oracle oracle) {
    s->store = store;
    s->oracle = oracle;
    s->checked_ms = 0;
}

void dnsd_core_refresh(dnsd_server *s) {
    if (!s->store) return;
    if (!s->reader) s->reader = dns_zone_reader_open(s->store);
    if (!s->cache) s->cache = dnsd_cache_new();
    dnsd_cache_refresh(s->cache, s->oracle, s->reader);
}

namespace {

// The zone of an apex name with a current owner, or null.
const dnsd_zone *zone_of(dnsd_server *s, const char *apex) {
    if (!s->view) s->view = (zone_view *)calloc(1, sizeof(zone_view));
    if (!s->view) return nullptr;
    if (s->zone) {
        if (s->zone(s->zone_ctx, apex, s->view) < 0) return nullptr;
        dnsd_zone_free(s->scratch);
        s->scratch = dnsd_zone_compile(s->view, (uint32_t)s->view->serial);
        return s->scratch;
    }
    if (!s->store) return dnsd_zone_unreadable();  // nothing to read from yet: not a "no such name"
    if (!s->cache) dnsd_core_refresh(s);
    return dnsd_cache_zone(s->cache, s->oracle, s->reader, s->view, apex, net_now());
}

}  // namespace

int dnsd_core_answer(dnsd_server *s, const dns_query *q, uint8_t *out, size_t cap, int tcp) {
    size_t limit;
    if (tcp) {
        limit = cap;
    } else {
        limit = 512;
        if (q->edns) limit = q->edns_size < 512 ? 512 : q->edns_size > 1232 ? 1232 : q->edns_size;
    }
    if (q->edns) limit = limit > OPT_LEN ? limit - OPT_LEN : 0;

    dns_reply b;
    if (q->edns && q->edns_version > 0) {
        // BADVERS (16): the low bits in the header, the high ones in our OPT of version 0.
        dns_reply_begin(&b, out, cap, q, 0);
        not_authoritative(&b);
        reply_opt(&b, 1232, 16 >> 4, q->edns_do);
        return (int)dns_reply_finish(&b);
    }
    // Another class, or a zone transfer: we hand out single answers only.
    if (q->qclass != 1 || q->qtype == DNS_T_AXFR || q->qtype == DNS_T_IXFR) {
        dns_reply_begin(&b, out, cap, q, 5);
        not_authoritative(&b);
        return reply_end(&b, q);
    }
    size_t nl = strlen(q->name), tl = strnlen(s->tld, sizeof s->tld - 1), sl = tl + 1;
    if (nl == tl && strncasecmp(q->name, s->tld, tl) == 0) return answer_tld(s, q, out, cap, limit);
    if (nl <= sl || q->name[nl - sl] != '.' || strncasecmp(q->name + nl - tl, s->tld, tl) != 0) {
        dns_reply_begin(&b, out, cap, q, 5);
        not_authoritative(&b);
        return reply_end(&b, q);
    }
    char prefix[256];
    memcpy(prefix, q->name, nl - sl);
    prefix[nl - sl] = 0;
    char *dot = strrchr(prefix, '.');
    const char *apex = dot ? dot + 1 : prefix;
    char sub[256] = "";
    if (dot) {
        memcpy(sub, prefix, (size_t)(dot - prefix));
        sub[dot - prefix] = 0;
    }
    const dnsd_zone *z = nullptr;
    const bool sub_too_long = strlen(sub) > 191;  // no record's label is that long
    if (zs_name_valid(apex, strlen(apex))) z = zone_of(s, apex);
    if (s->verbose)
        fprintf(stderr, "query %s \xe2\x86\x92 apex=%s sub=%s owned=%d edns=%d tcp=%d\n", q->name,
                apex, sub[0] ? sub : "@", z && z != dnsd_zone_unreadable(), q->edns, tcp);
    if (z == dnsd_zone_unreadable()) {
        // The chain db could not be read: not a "no such name" a resolver would keep.
        dns_reply_begin(&b, out, cap, q, 2);
        not_authoritative(&b);
        return reply_end(&b, q);
    }
    if (!z) {
        // No such name: the negative answer is the top-level label's own.
        dns_reply_begin(&b, out, cap, q, 3);
        dns_reply_set_limit(&b, limit);
        add_soa(&b, s->tld, dnsd_cache_tip(s->cache), true);
        return reply_end(&b, q);
    }
    dns_reply_begin(&b, out, cap, q, sub_too_long ? 3 : 0);
    dns_reply_set_limit(&b, limit);
    walk w{s, q, &b, z, {}};
    size_t al = strlen(apex);  // at most 32 bytes: it passed the name rule
    memcpy(w.zone_name, apex, al);
    w.zone_name[al] = '.';
    memcpy(w.zone_name + al + 1, s->tld, tl);
    w.zone_name[al + 1 + tl] = 0;
    if (sub_too_long)
        add_soa(&b, w.zone_name, z->serial, true);  // no such name in the owned zone
    else
        answer_zone(w, sub);
    return reply_end(&b, q);
}

int dnsd_core_handle(dnsd_server *s, const uint8_t *msg, size_t len, uint8_t *out, size_t cap,
                     int tcp) {
    if (len < 12 || (msg[2] & 0x80)) return 0;  // unreadable, or a response: no reflection loops
    dns_query q;
    if (dns_parse_query(msg, len, &q) < 0) return formerr(msg, out, cap);
    int opcode = (q.flags >> 11) & 0x0F;
    if (opcode != 0) {
        dns_reply b;
        dns_reply_begin(&b, out, cap, &q, 4);  // NOTIMP
        not_authoritative(&b);
        return reply_end(&b, &q);
    }
    return dnsd_core_answer(s, &q, out, cap, tcp);
}

int dnsd_core_bind(dnsd_server *s, const char *ip, int port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (!ip || inet_pton(AF_INET, ip, &sa.sin_addr) != 1 || port < 0 || port > 65535) {
        fprintf(stderr, "dnsd: bad bind address '%s'\n", ip ? ip : "(null)");
        return -1;
    }
    // No SO_REUSEADDR on UDP: on Linux it would let any local process bind the same
    // address and port and take the queries.
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (u < 0) {
        fprintf(stderr, "socket dns/udp: %s\n", strerror(errno));
        dnsd_core_close(s);
        return -1;
    }
    if (bind(u, (sockaddr *)&sa, sizeof sa) < 0) {
        fprintf(stderr, "bind dns/udp: %s\n", strerror(errno));
        close(u);
        dnsd_core_close(s);
        return -1;
    }
    s->udp_fd = u;
    int t = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (t < 0) {
        fprintf(stderr, "socket dns/tcp: %s\n", strerror(errno));
        return 0;
    }
    int one = 1;
    setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(t, (sockaddr *)&sa, sizeof sa) < 0 || listen(t, DNSD_TCP_MAX_CLIENTS) < 0) {
        fprintf(stderr, "bind dns/tcp: %s\n", strerror(errno));
        close(t);
        return 0;
    }
    s->tcp_fd = t;
    return 0;
}

void dnsd_core_close(dnsd_server *s) {
    for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) client_free(s, i);
    if (s->udp_fd >= 0) close(s->udp_fd);
    if (s->tcp_fd >= 0) close(s->tcp_fd);
    s->udp_fd = s->tcp_fd = -1;
}

void dnsd_core_free(dnsd_server *s) {
    dnsd_core_close(s);
    free(s->view);
    s->view = nullptr;
    dnsd_zone_free(s->scratch);
    s->scratch = nullptr;
    dnsd_cache_free(s->cache);
    s->cache = nullptr;
    free(s->udp);
    s->udp = nullptr;
    free(s->tcp_out);
    s->tcp_out = nullptr;
    dns_zone_reader_close(s->reader);
    s->reader = nullptr;
}

namespace {

// Takes the waiting connections; when every slot is held, the connection idle longest (the
// one whose last whole query is oldest) makes room.
void tcp_accept(dnsd_server *s, int64_t now) {
    for (;;) {
        int fd = accept4(s->tcp_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int slot = -1, oldest = -1;
        for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
            if (!s->clients[i]) {
                slot = i;
                break;
            }
            if (oldest < 0 || s->clients[i]->t_base < s->clients[oldest]->t_base) oldest = i;
        }
        if (slot < 0) {
            client_free(s, oldest);
            slot = oldest;
        }
        dnsd_tcp_client *c = (dnsd_tcp_client *)malloc(sizeof(dnsd_tcp_client));
        if (!c) {
            close(fd);
            return;
        }
        c->fd = fd;
        c->t_base = now;
        c->in_len = 0;
        c->out = nullptr;
        c->out_len = c->out_off = c->out_cap = 0;
        s->clients[slot] = c;
    }
}

}  // namespace

int dnsd_core_poll(dnsd_server *s, int timeout_ms) {
    if (s->udp_fd < 0) return 0;
    int64_t now = mono_ms();
    int64_t wait = timeout_ms < 0 ? 0 : timeout_ms;
    // A connection that has not sent its next whole query in time goes, whether it sent
    // nothing or trickles bytes.
    for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
        dnsd_tcp_client *c = s->clients[i];
        if (!c) continue;
        int64_t dl = c->t_base + s->tcp_query_ms;
        if (dl <= now) {
            client_free(s, i);
            continue;
        }
        if (dl - now < wait) wait = dl - now;
    }
    pollfd pf[2 + DNSD_TCP_MAX_CLIENTS];
    int slot[2 + DNSD_TCP_MAX_CLIENTS];
    int k = 0;
    pf[k] = {s->udp_fd, POLLIN, 0};
    slot[k++] = -1;
    int listen_at = -1;
    if (s->tcp_fd >= 0) {
        listen_at = k;
        pf[k] = {s->tcp_fd, POLLIN, 0};
        slot[k++] = -2;
    }
    for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
        dnsd_tcp_client *c = s->clients[i];
        if (!c) continue;
        pf[k] = {c->fd, (short)(c->out_len > c->out_off ? POLLOUT : POLLIN), 0};
        slot[k++] = i;
    }
    int r = poll(pf, (nfds_t)k, (int)wait);
    if (r <= 0) return 0;
    now = mono_ms();
    refresh_due(s, now);
    int served = 0;
    if (pf[0].revents & POLLIN) {
        if (!s->udp) s->udp = (dnsd_udp_batch *)calloc(1, sizeof(dnsd_udp_batch));
        if (s->udp) udp_serve(s, s->udp);
        served++;
    }
    for (int j = 0; j < k; j++) {
        if (slot[j] < 0 || !pf[j].revents) continue;
        dnsd_tcp_client *c = s->clients[slot[j]];
        if (!c || c->fd != pf[j].fd) continue;
        if (!s->tcp_out) s->tcp_out = (uint8_t *)malloc(TCP_CAP);
        int rc;
        if (!s->tcp_out || (pf[j].revents & POLLNVAL))
            rc = -1;
        else if (c->out_len > c->out_off)
            rc = client_flush(c) < 0 ? -1 : client_process(s, c, now);  // then the queries already in
        else
            rc = client_read(s, c, now);
        if (rc < 0) client_free(s, slot[j]);
        served++;
    }
    if (listen_at >= 0 && (pf[listen_at].revents & POLLIN)) {
        tcp_accept(s, now);
        served++;
    }
    return served;
}
