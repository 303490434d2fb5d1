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

struct dnsd_tcp_client {
    int fd;
    int64_t t_start;  // accepted (monotonic ms)
    int64_t t_last;   // last bytes received
    size_t in_len;
    size_t out_len, out_off;
    uint8_t in[2 + 65535];
    uint8_t out[2 + 65536];
};

namespace {

const size_t UDP_CAP = 4096;
const size_t TCP_CAP = 65536;
const size_t OPT_LEN = 11;

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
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

void fold_lower(char *s) {
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = (char)(*s - 'A' + 'a');
}

void set_rcode(dns_reply *b, int rcode) {
    if (b->ok && b->cap >= 4) b->buf[3] = (uint8_t)((b->buf[3] & 0xF0) | (rcode & 0x0F));
}

// Finishes a response: the OPT record when the query carried EDNS, then the counts.
int reply_end(dns_reply *b, const dns_query *q) {
    if (q->edns) dns_reply_add_opt(b, 1232);
    return (int)dns_reply_finish(b);
}

void client_free(dnsd_server *s, int i) {
    dnsd_tcp_client *c = s->clients[i];
    if (!c) return;
    if (c->fd >= 0) close(c->fd);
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

// Answers the complete messages in the client's buffer while its output drains.
// 0 to keep the connection, -1 to close it.
int client_process(dnsd_server *s, dnsd_tcp_client *c) {
    for (;;) {
        if (c->out_len) {
            int f = client_flush(c);
            if (f < 0) return -1;
            if (f == 0) return 0;
        }
        if (c->in_len < 2) return 0;
        size_t mlen = be16(c->in);
        if (mlen == 0) return -1;  // a zero length ends the connection
        if (c->in_len < 2 + mlen) return 0;
        int n = dnsd_core_handle(s, c->in + 2, mlen, c->out + 2, TCP_CAP, 1);
        if (n <= 0) return -1;  // unparsable or unanswerable: stop serving this client
        put16(c->out, (uint16_t)n);
        c->out_len = 2 + (size_t)n;
        c->out_off = 0;
        memmove(c->in, c->in + 2 + mlen, c->in_len - 2 - mlen);
        c->in_len -= 2 + mlen;
    }
}

// Reads what the client sent; 0 to keep it, -1 to close it.
int client_read(dnsd_server *s, dnsd_tcp_client *c, int64_t now) {
    for (;;) {
        size_t room = sizeof c->in - c->in_len;
        if (room == 0) break;
        ssize_t n = recv(c->fd, c->in + c->in_len, room, MSG_DONTWAIT);
        if (n > 0) {
            c->in_len += (size_t)n;
            c->t_last = now;
            if (c->out_len == 0 && c->in_len >= 2 && c->in_len >= 2 + (size_t)be16(c->in)) break;
            continue;
        }
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
    }
    return client_process(s, c);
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
        int k = 0;
        if (s->store && !s->reader) s->reader = dns_zone_reader_open(s->store);
        dns_zone_reader_hold(s->reader);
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
        dns_zone_reader_release(s->reader);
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
    // The rest only to find an OPT record; a defect ends the walk, not the query.
    for (unsigned i = 1; i < qd; i++) {
        if (skip_name(msg, len, &off) < 0 || off + 4 > len) return 0;
        off += 4;
    }
    uint16_t type, cls;
    uint32_t ttl;
    for (unsigned i = 0; i < (unsigned)an + ns; i++)
        if (skip_rr(msg, len, &off, &type, &cls, &ttl) < 0) return 0;
    for (unsigned i = 0; i < ar; i++) {
        if (skip_rr(msg, len, &off, &type, &cls, &ttl) < 0) return 0;
        if (type == DNS_T_OPT) {
            q->edns = 1;
            q->edns_size = cls;
            q->edns_version = (uint8_t)(ttl >> 16);
        }
    }
    return 0;
}

void dns_reply_begin(dns_reply *b, uint8_t *buf, size_t cap, const dns_query *q, int rcode) {
    b->buf = buf;
    b->cap = cap;
    b->limit = cap;
    b->pos = 0;
    b->ancount = b->arcount = 0;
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
    if (n < 0 || rdlen > 65535) return -1;
    size_t need = (size_t)n + 10 + rdlen;
    if (b->pos + need > b->limit) {
        b->truncated = 1;
        return -1;
    }
    uint8_t *p = b->buf + b->pos;
    memcpy(p, name, (size_t)n);
    p += n;
    put16(p, type);
    put16(p + 2, 1);
    p[4] = (uint8_t)(ttl >> 24);
    p[5] = (uint8_t)(ttl >> 16);
    p[6] = (uint8_t)(ttl >> 8);
    p[7] = (uint8_t)ttl;
    put16(p + 8, (uint16_t)rdlen);
    if (rdlen) memcpy(p + 10, rdata, rdlen);
    b->pos += need;
    b->ancount++;
    return 0;
}

int dns_reply_add_opt(dns_reply *b, uint16_t udp_size) {
    if (!b->ok || b->pos + OPT_LEN > b->cap) return -1;
    uint8_t *p = b->buf + b->pos;
    p[0] = 0;
    put16(p + 1, DNS_T_OPT);
    put16(p + 3, udp_size);
    memset(p + 5, 0, 6);  // extended rcode, version, flags, rdata length
    b->pos += OPT_LEN;
    b->arcount++;
    return 0;
}

size_t dns_reply_finish(dns_reply *b) {
    if (!b->ok) return 0;
    put16(b->buf + 6, b->ancount);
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
    s->tcp_idle_ms = DNSD_TCP_IDLE_MS;
    s->tcp_total_ms = DNSD_TCP_TOTAL_MS;
}

namespace {
int store_zone(void *ctx, const char *name, zone_view *out) {
    dnsd_server *s = (dnsd_server *)ctx;
    if (!s->reader) s->reader = dns_zone_reader_open(s->store);
    if (!s->reader) return dns_zone_current(s->store, s->oracle, name, out);
    return dns_zone_read(s->reader, s->oracle, name, out);
}
}  // namespace

void dnsd_core_init_store(dnsd_server *s, zs_state *store, zs_oracle oracle) {
    dnsd_core_init(s, store_zone, nullptr);
    s->zone_ctx = s;
    s->store = store;
    s->oracle = oracle;
}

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
    if (q->qclass != 1) {
        dns_reply_begin(&b, out, cap, q, 5);
        return reply_end(&b, q);
    }
    char suffix[20];
    snprintf(suffix, sizeof suffix, ".%s", s->tld);
    size_t nl = strlen(q->name), sl = strlen(suffix);
    if (nl <= sl || strcasecmp(q->name + nl - sl, suffix) != 0) {
        dns_reply_begin(&b, out, cap, q, 5);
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
    int owned = 0;
    int count = -1;
    if (strlen(sub) <= 191 && zs_name_valid(apex, strlen(apex)) && s->zone) {
        if (!s->view) s->view = (zone_view *)calloc(1, sizeof(zone_view));
        if (s->view) count = s->zone(s->zone_ctx, apex, s->view);
        owned = count >= 0;
    }
    if (s->verbose)
        fprintf(stderr, "query %s \xe2\x86\x92 apex=%s sub=%s owned=%d edns=%d tcp=%d\n", q->name,
                apex, sub[0] ? sub : "@", owned, q->edns, tcp);
    if (!owned) {
        dns_reply_begin(&b, out, cap, q, 3);
        return reply_end(&b, q);
    }
    const zone_view *z = s->view;
    dns_reply_begin(&b, out, cap, q, 0);
    dns_reply_set_limit(&b, limit);
    int present = 0, added = 0;
    bool any = q->qtype == DNS_T_ANY;
    if (s->loopback && (q->qtype == DNS_T_A || any) && has_443_tlsa(z, sub)) {
        for (int i = 0; i < z->count; i++) {
            const zone_record *r = &z->recs[i];
            if (strcasecmp(r->label, sub) != 0) continue;
            present = 1;
            if (r->type != DNS_T_A && (any || q->qtype == r->type)) {
                dns_reply_add(&b, q->name, r->type, r->ttl, r->rdata, r->rdlen);
                added++;
            }
        }
        uint8_t ip[4];
        if (inet_pton(AF_INET, s->loopback_ip, ip) == 1) {
            dns_reply_add(&b, q->name, DNS_T_A, 60, ip, 4);
            added++;
        }
    } else {
        for (int i = 0; i < z->count; i++) {
            const zone_record *r = &z->recs[i];
            if (strcasecmp(r->label, sub) != 0) continue;
            present = 1;
            if (any || q->qtype == r->type) {
                dns_reply_add(&b, q->name, r->type, r->ttl, r->rdata, r->rdlen);
                added++;
            }
        }
    }
    if (!added) {
        for (int i = 0; i < z->count; i++) {
            const zone_record *r = &z->recs[i];
            if (r->type == DNS_T_CNAME && strcasecmp(r->label, sub) == 0) {
                dns_reply_add(&b, q->name, r->type, r->ttl, r->rdata, r->rdlen);
                added++;
                break;
            }
        }
        if (!added && !present) set_rcode(&b, 3);
    }
    return reply_end(&b, q);
}

int dnsd_core_handle(dnsd_server *s, const uint8_t *msg, size_t len, uint8_t *out, size_t cap,
                     int tcp) {
    dns_query q;
    if (dns_parse_query(msg, len, &q) < 0) return 0;
    if (q.flags & 0x8000) return 0;  // a response: never answered, so no reflection loops
    int opcode = (q.flags >> 11) & 0x0F;
    if (opcode != 0) {
        dns_reply b;
        dns_reply_begin(&b, out, cap, &q, 4);  // NOTIMP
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
    if (bind(t, (sockaddr *)&sa, sizeof sa) < 0 || listen(t, 16) < 0) {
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
    free(s->udp);
    s->udp = nullptr;
    dns_zone_reader_close(s->reader);
    s->reader = nullptr;
}

int dnsd_core_poll(dnsd_server *s, int timeout_ms) {
    if (s->udp_fd < 0) return 0;
    int64_t now = mono_ms();
    int nclients = 0;
    int64_t wait = timeout_ms < 0 ? 0 : timeout_ms;
    for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
        dnsd_tcp_client *c = s->clients[i];
        if (!c) continue;
        int64_t dl = c->t_last + s->tcp_idle_ms;
        if (c->t_start + s->tcp_total_ms < dl) dl = c->t_start + s->tcp_total_ms;
        if (dl <= now) {
            client_free(s, i);
            continue;
        }
        if (dl - now < wait) wait = dl - now;
        nclients++;
    }
    pollfd pf[2 + DNSD_TCP_MAX_CLIENTS];
    int slot[2 + DNSD_TCP_MAX_CLIENTS];
    int k = 0;
    pf[k] = {s->udp_fd, POLLIN, 0};
    slot[k++] = -1;
    int listen_at = -1;
    if (s->tcp_fd >= 0 && nclients < DNSD_TCP_MAX_CLIENTS) {
        listen_at = k;
        pf[k] = {s->tcp_fd, POLLIN, 0};
        slot[k++] = -2;
    }
    for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
        dnsd_tcp_client *c = s->clients[i];
        if (!c) continue;
        pf[k] = {c->fd, (short)(c->out_len ? POLLOUT : POLLIN), 0};
        slot[k++] = i;
    }
    int r = poll(pf, (nfds_t)k, (int)wait);
    if (r <= 0) return 0;
    now = mono_ms();
    int served = 0;
    if (pf[0].revents & POLLIN) {
        if (!s->udp) s->udp = (dnsd_udp_batch *)calloc(1, sizeof(dnsd_udp_batch));
        if (s->udp) udp_serve(s, s->udp);
        served++;
    }
    if (listen_at >= 0 && (pf[listen_at].revents & POLLIN)) {
        for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
            if (s->clients[i]) continue;
            int fd = accept4(s->tcp_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            dnsd_tcp_client *c = (dnsd_tcp_client *)malloc(sizeof(dnsd_tcp_client));
            if (!c) {
                close(fd);
                break;
            }
            c->fd = fd;
            c->t_start = c->t_last = now;
            c->in_len = c->out_len = c->out_off = 0;
            s->clients[i] = c;
        }
        served++;
    }
    for (int j = 0; j < k; j++) {
        if (slot[j] < 0 || !pf[j].revents) continue;
        dnsd_tcp_client *c = s->clients[slot[j]];
        if (!c || c->fd != pf[j].fd) continue;
        int rc;
        if (pf[j].revents & POLLNVAL)
            rc = -1;
        else if (c->out_len)
            rc = client_process(s, c);  // drains the answer, then the queries already in
        else
            rc = client_read(s, c, now);
        if (rc < 0) client_free(s, slot[j]);
        served++;
    }
    return served;
}
