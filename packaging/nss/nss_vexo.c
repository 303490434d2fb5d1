/* libnss_vexo.so.2: the glibc NSS hosts module for .vexo names.
 *
 * A name under .vexo is asked (type A, over UDP) from VexoNet's local DNS server on
 * 127.0.0.1 at the port in /etc/vexonet/resolver-vexo.conf ("port=N"; the environment
 * variable VEXONET_RESOLVER_CONF names another file for tests, ignored in set-id programs).
 * It gets the server's IPv4 answer or NOTFOUND: with "vexo [NOTFOUND=return]" in the hosts
 * line such a name never falls through to the global DNS. A CNAME chain is followed through
 * names under .vexo, the last of them being the canonical name. Every other name is UNAVAIL at
 * once, so the next service answers it. The proxy and the origins it reaches are IPv4 only.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define VEXO_MAX_ADDRS 16
#define VEXO_WAIT_MS 1000
#define VEXO_MAX_HOPS 8 /* CNAMEs followed for one name */

/* Lower-cased name without a trailing dot into out; 1 when it is under .vexo and valid. */
static int vexo_name(const char *name, char *out, size_t cap) {
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.') n--;
    if (n == 0 || n >= cap || n > 253) return 0;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        out[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    out[n] = 0;
    return n > 5 && strcmp(out + n - 5, ".vexo") == 0;
}

static int conf_port(void) {
    const char *path = secure_getenv("VEXONET_RESOLVER_CONF");
    if (!path || !*path) path = "/etc/vexonet/resolver-vexo.conf";
    FILE *f = fopen(path, "re");
    if (!f) return -1;
    char line[256];
    int port = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "port=", 5) != 0) continue;
        char *end = NULL;
        long p = strtol(line + 5, &end, 10);
        if (end != line + 5 && (*end == '\n' || *end == 0) && p > 0 && p < 65536) port = (int)p;
        break;
    }
    fclose(f);
    return port;
}

/* Reads a (possibly compressed) name at off as lower-case dotted text; the offset after it,
 * or -1. */
static int read_name(const uint8_t *m, int len, int off, char out[256]) {
    int after = -1, jumps = 0, tl = 0;
    for (;;) {
        if (off >= len) return -1;
        uint8_t l = m[off];
        if (l == 0) {
            if (after < 0) after = off + 1;
            break;
        }
        if ((l & 0xC0) == 0xC0) {
            if (off + 1 >= len || ++jumps > 64) return -1;
            if (after < 0) after = off + 2;
            off = ((l & 0x3F) << 8) | m[off + 1];
            continue;
        }
        if (l & 0xC0) return -1;
        if (off + 1 + l > len || tl + (tl ? 1 : 0) + l > 255) return -1;
        if (tl) out[tl++] = '.';
        for (int i = 0; i < l; i++) {
            char c = (char)m[off + 1 + i];
            if (c == '.' || c == 0) return -1;
            out[tl++] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
        }
        off += 1 + l;
    }
    out[tl] = 0;
    return after;
}

static int under_vexo(const char *name) {
    size_t n = strlen(name);
    return n > 5 && strcmp(name + n - 5, ".vexo") == 0;
}

struct vexo_result {
    uint32_t addrs[VEXO_MAX_ADDRS];
    int count;
    int32_t ttl;
    char canon[256]; /* the name the addresses belong to, at the end of any CNAME chain */
};

/* Reads one answer to an A query for name: follows the CNAMEs it holds from name on, then
 * takes the A records of the last name. When the chain ends in a name the answer has nothing
 * for, that name goes to next (to be asked on its own). Count of addresses. */
static int vexo_read_answer(const uint8_t *r, int len, const char *name, struct vexo_result *res,
                            char next[256]) {
    int qd = (r[4] << 8) | r[5], an = (r[6] << 8) | r[7];
    int o = 12;
    char owner[256];
    for (int i = 0; i < qd && o >= 0; i++) {
        o = read_name(r, len, o, owner);
        if (o >= 0) o += 4;
    }
    if (o < 0 || o > len) return 0;
    int first = o;
    snprintf(res->canon, sizeof res->canon, "%s", name);
    int32_t ttl = INT32_MAX;
    for (int hop = 0; hop < VEXO_MAX_HOPS; hop++) {
        int moved = 0;
        o = first;
        for (int i = 0; i < an && !moved; i++) {
            o = read_name(r, len, o, owner);
            if (o < 0 || o + 10 > len) return 0;
            int type = (r[o] << 8) | r[o + 1];
            uint32_t t = ((uint32_t)r[o + 4] << 24) | ((uint32_t)r[o + 5] << 16) |
                         ((uint32_t)r[o + 6] << 8) | r[o + 7];
            int rdlen = (r[o + 8] << 8) | r[o + 9];
            o += 10;
            if (o + rdlen > len) return 0;
            if (type == 5 && strcmp(owner, res->canon) == 0) {
                char target[256];
                if (read_name(r, len, o, target) < 0) return 0;
                snprintf(res->canon, sizeof res->canon, "%s", target);
                if (t < (uint32_t)ttl) ttl = (int32_t)(t > INT32_MAX ? INT32_MAX : t);
                moved = 1;
            }
            o += rdlen;
        }
        if (!moved) break;
    }
    o = first;
    for (int i = 0; i < an; i++) {
        o = read_name(r, len, o, owner);
        if (o < 0 || o + 10 > len) break;
        int type = (r[o] << 8) | r[o + 1], cls = (r[o + 2] << 8) | r[o + 3];
        uint32_t t = ((uint32_t)r[o + 4] << 24) | ((uint32_t)r[o + 5] << 16) |
                     ((uint32_t)r[o + 6] << 8) | r[o + 7];
        int rdlen = (r[o + 8] << 8) | r[o + 9];
        o += 10;
        if (o + rdlen > len) break;
        if (type == 1 && cls == 1 && rdlen == 4 && res->count < VEXO_MAX_ADDRS &&
            strcmp(owner, res->canon) == 0) {
            memcpy(&res->addrs[res->count++], r + o, 4);
            if (t < (uint32_t)ttl) ttl = (int32_t)(t > INT32_MAX ? INT32_MAX : t);
        }
        o += rdlen;
    }
    res->ttl = ttl == INT32_MAX && res->count == 0 ? 0 : ttl;
    if (res->count == 0 && strcmp(res->canon, name) != 0) snprintf(next, 256, "%s", res->canon);
    return res->count;
}

/* Asks the server for one name. Count of addresses (0 = no such name or no answer), or -1
 * on a configuration fault. */
static int vexo_ask(int port, const char *name, struct vexo_result *res, char next[256]) {
    uint8_t q[512];
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id) id = (uint16_t)(getpid() ^ time(NULL));
    memset(q, 0, 12);
    q[0] = (uint8_t)(id >> 8);
    q[1] = (uint8_t)id;
    q[2] = 0x01; /* recursion desired */
    q[5] = 1;    /* one question */
    int off = 12;
    const char *p = name;
    while (*p) {
        const char *dot = strchr(p, '.');
        size_t l = dot ? (size_t)(dot - p) : strlen(p);
        if (l == 0 || l > 63 || off + 1 + (int)l + 5 > (int)sizeof q) return 0;
        q[off++] = (uint8_t)l;
        memcpy(q + off, p, l);
        off += (int)l;
        p += l;
        if (*p == '.') p++;
    }
    q[off++] = 0;
    q[off++] = 0;
    q[off++] = 1; /* A */
    q[off++] = 0;
    q[off++] = 1; /* IN */
    int qlen = off;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int count = 0;
    uint8_t r[1500];
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) goto out;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (send(fd, q, (size_t)qlen, 0) != qlen) goto out; /* refused: the server is down */
        struct pollfd pfd = {fd, POLLIN, 0};
        for (;;) {
            int pr = poll(&pfd, 1, VEXO_WAIT_MS);
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) break;
            ssize_t n = recv(fd, r, sizeof r, 0);
            if (n < 0) goto out; /* ECONNREFUSED: nobody listens */
            if (n < 12 || r[0] != q[0] || r[1] != q[1] || !(r[2] & 0x80)) continue;
            if ((r[3] & 0x0F) != 0) goto out; /* NXDOMAIN or a failure */
            count = vexo_read_answer(r, (int)n, name, res, next);
            goto out;
        }
    }
out:
    close(fd);
    return count;
}

/* The addresses of a name, following a CNAME chain through other names under .vexo (each
 * asked on its own); a chain that leaves .vexo finds nothing here. */
static int vexo_query(const char *name, struct vexo_result *res) {
    int port = conf_port();
    if (port < 0) return -1;
    char cur[256];
    snprintf(cur, sizeof cur, "%s", name);
    for (int hop = 0; hop < VEXO_MAX_HOPS; hop++) {
        char next[256] = "";
        memset(res, 0, sizeof *res);
        int n = vexo_ask(port, cur, res, next);
        if (n != 0 || !next[0] || !under_vexo(next)) return n;
        snprintf(cur, sizeof cur, "%s", next);
    }
    return 0;
}

static enum nss_status not_found(int *errnop, int *herrnop) {
    *errnop = ENOENT;
    *herrnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
}

static enum nss_status too_small(int *errnop, int *herrnop) {
    *errnop = ERANGE;
    *herrnop = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
}

static enum nss_status unavail(int *errnop, int *herrnop) {
    *errnop = ENOENT;
    *herrnop = NO_RECOVERY;
    return NSS_STATUS_UNAVAIL;
}

enum nss_status _nss_vexo_gethostbyname4_r(const char *name, struct gaih_addrtuple **pat,
                                           char *buffer, size_t buflen, int *errnop,
                                           int *herrnop, int32_t *ttlp) {
    char host[256];
    if (!vexo_name(name, host, sizeof host)) return unavail(errnop, herrnop);
    struct vexo_result res;
    int n = vexo_query(host, &res);
    if (n <= 0) return not_found(errnop, herrnop);
    size_t nlen = strlen(res.canon) + 1;
    size_t align = (nlen + 7) & ~(size_t)7;
    size_t need = align + (size_t)n * sizeof(struct gaih_addrtuple);
    if (buflen < need) return too_small(errnop, herrnop);
    memcpy(buffer, res.canon, nlen);
    struct gaih_addrtuple *t = (struct gaih_addrtuple *)(void *)(buffer + align);
    for (int i = 0; i < n; i++) {
        memset(&t[i], 0, sizeof t[i]);
        t[i].next = i + 1 < n ? &t[i + 1] : NULL;
        t[i].name = i == 0 ? buffer : NULL;
        t[i].family = AF_INET;
        t[i].addr[0] = res.addrs[i];
    }
    *pat = t;
    if (ttlp) *ttlp = res.ttl;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_vexo_gethostbyname3_r(const char *name, int af, struct hostent *result,
                                           char *buffer, size_t buflen, int *errnop,
                                           int *herrnop, int32_t *ttlp, char **canonp) {
    char host[256];
    if (!vexo_name(name, host, sizeof host)) return unavail(errnop, herrnop);
    if (af != AF_INET) return not_found(errnop, herrnop);
    struct vexo_result res;
    int n = vexo_query(host, &res);
    if (n <= 0) return not_found(errnop, herrnop);
    /* The canonical name, then the name asked as its alias when a CNAME led elsewhere. */
    int alias = strcmp(res.canon, host) != 0;
    size_t clen = strlen(res.canon) + 1, hlen = alias ? strlen(host) + 1 : 0;
    size_t align = (clen + hlen + 7) & ~(size_t)7;
    size_t ptrs = (size_t)(n + 3) * sizeof(char *); /* aliases and their end, then addresses */
    size_t need = align + ptrs + (size_t)n * 4;
    if (buflen < need) return too_small(errnop, herrnop);
    memcpy(buffer, res.canon, clen);
    if (alias) memcpy(buffer + clen, host, hlen);
    char **aliases = (char **)(void *)(buffer + align);
    aliases[0] = alias ? buffer + clen : NULL;
    aliases[1] = NULL;
    char **list = aliases + 2;
    char *data = buffer + align + ptrs;
    for (int i = 0; i < n; i++) {
        memcpy(data + 4 * i, &res.addrs[i], 4);
        list[i] = data + 4 * i;
    }
    list[n] = NULL;
    result->h_name = buffer;
    result->h_aliases = aliases;
    result->h_addrtype = AF_INET;
    result->h_length = 4;
    result->h_addr_list = list;
    if (ttlp) *ttlp = res.ttl;
    if (canonp) *canonp = buffer;
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_vexo_gethostbyname2_r(const char *name, int af, struct hostent *result,
                                           char *buffer, size_t buflen, int *errnop,
                                           int *herrnop) {
    return _nss_vexo_gethostbyname3_r(name, af, result, buffer, buflen, errnop, herrnop, NULL,
                                      NULL);
}

enum nss_status _nss_vexo_gethostbyname_r(const char *name, struct hostent *result,
                                          char *buffer, size_t buflen, int *errnop,
                                          int *herrnop) {
    return _nss_vexo_gethostbyname3_r(name, AF_INET, result, buffer, buflen, errnop, herrnop,
                                      NULL, NULL);
}
