// The coin's P2P wire (see p2p_wire.h).
#include "indexer/p2p_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ground/codec.h"
#include "ground/le.h"
#include "indexer/coins.h"

// Moves messages over a socket as frames with a 24-byte header, dials peers, and builds and parses
// version payloads, address entries and peer lists. A connection starts in net_connect_stop, which
// hands back a blocking socket; net_send writes frames to it, and net_recv and net_recv_ex both
// end in net_recv_stop. That function reads header and payload through read_full_why, so the
// time-out and stop rules live in one place. The atomics here are shared between threads, while
// the node's own address text has a mutex because it is too long to swap as one atomic value.
std::atomic<int> idx_sync_stop{0};
std::atomic<const char *> idx_sync_agent{"/vexonet-indexer:0.1/"};
std::atomic<int> idx_self_seed{0};
std::atomic<uint64_t> idx_serve_stage_seq{0};
std::atomic<uint64_t> g_self_nonce{0};

namespace {
std::once_flag s_nonce_once;
std::mutex s_self_ip_mu;
// Sixteen bytes hold the longest dotted address, 15 characters, plus its NUL. Static storage
// starts zeroed, so readers get an empty string until self_ip_set runs.
char s_self_ip[16];

void put_u16le(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
// Shifting instead of copying memory gives the same wire bytes on any host: 0x01020304 is stored
// as 04 03 02 01.
void put_u32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put_u64le(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
// Starts at the highest byte and shifts it up as lower ones arrive, undoing put_u64le.
uint64_t get_u64le(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

int set_nonblock(int fd, int on) {
    // The current flags are read first so that only O_NONBLOCK changes and the others survive.
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return 0;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}
}  // namespace

uint64_t self_nonce_gen() {
    std::call_once(s_nonce_once, [] {
        uint64_t v = 0;
        // Zero means the nonce has not been made yet, so a zero draw is thrown away and drawn
        // again.
        while (v == 0) {
            if (getentropy(&v, sizeof v) != 0) v = (uint64_t)time(nullptr);
        }
        // Release here pairs with the acquire load below, and serves threads that read
        // g_self_nonce without passing through call_once.
        g_self_nonce.store(v, std::memory_order_release);
    });
    return g_self_nonce.load(std::memory_order_acquire);
}

void self_ip_get(char out[16]) {
    std::lock_guard<std::mutex> lk(s_self_ip_mu);
    memcpy(out, s_self_ip, 16);
}

void self_ip_set(const char *ip) {
    std::lock_guard<std::mutex> lk(s_self_ip_mu);
    // Null clears the address. Longer text is cut to 15 characters and stays NUL-terminated, which
    // self_ip_get relies on when it copies all 16 bytes.
    snprintf(s_self_ip, sizeof s_self_ip, "%s", ip ? ip : "");
}


uint32_t net_magic_u32(const uint8_t magic[4]) {
    uint32_t m;
    // A plain byte copy keeps memory order, and net_send copies the value back the same way, so
    // the coin's four bytes reach the wire unchanged whatever the host's byte order.
    memcpy(&m, magic, 4);
    return m;
}

int net_send(int fd, uint32_t magic, const char *command, const uint8_t *payload, size_t len) {
    if (fd < 0 || !command || len > 0xFFFFFFFFu) return 0;
    // A null payload is sent as an empty frame, whatever length was passed with it.
    if (!payload) len = 0;
    // The zeroed header also pads the command: "version" fills 7 of the 12 bytes and five zeros
    // follow. A 12-character command fills the field with no NUL.
    uint8_t hdr[24] = {0};
    memcpy(hdr, &magic, 4);
    size_t cl = strnlen(command, 12);
    memcpy(hdr + 4, command, cl);
    put_u32le(hdr + 16, (uint32_t)len);
    uint8_t h[32];
    idx_sha256d(payload ? payload : (const uint8_t *)"", len, h);
    // The first four digest bytes are the checksum that net_recv_stop recomputes over the payload
    // it reads.
    memcpy(hdr + 20, h, 4);
    const uint8_t *parts[2] = {hdr, payload};
    size_t sizes[2] = {sizeof hdr, len};
    // Header and payload go out in separate send calls, each of which may take only part of the
    // bytes. Threads that share one fd must therefore serialize their calls, or their frames would
    // mix.
    for (int i = 0; i < 2; i++) {
        size_t off = 0;
        while (off < sizes[i]) {
            ssize_t k = send(fd, parts[i] + off, sizes[i] - off, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            // A failure here can leave part of a frame on the stream, so the connection cannot
            // carry another frame after a 0.
            if (k <= 0) return 0;
            off += (size_t)k;
        }
    }
    return 1;
}

int net_recv(int fd, const uint8_t magic[4], char command[13], uint8_t **payload,
             uint32_t *len, int timeout_ms) {
    int why;
    return net_recv_ex(fd, magic, command, payload, len, timeout_ms, &why);
}

// Reads n bytes: 1, or 0 with *why set to NET_RECV_TIMEOUT, NET_RECV_CLOSED or
// NET_RECV_STOPPED. Each wait for bytes lasts up to timeout_ms, in slices of at most 250 ms
// between which the stop word (when given) is looked at.
static int read_full_why(int fd, uint8_t *p, size_t n, int timeout_ms, const std::atomic<int> *stop,
                         int *why) {
    size_t got = 0;
    int waited = 0;
    while (got < n) {
        if (stop && stop->load()) {
            *why = NET_RECV_STOPPED;
            return 0;
        }
        int slice = timeout_ms < 0 ? -1 : timeout_ms - waited;  // below 0: no time-out
        // With a stop word, a 600 ms time-out is waited as 250, 250 and 100 ms. Without one it is
        // a single 600 ms poll, and a negative time-out then blocks until something happens.
        if (stop && (slice < 0 || slice > 250)) slice = 250;
        if (timeout_ms >= 0 && slice < 0) slice = 0;
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, slice);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            waited += slice;
            if (timeout_ms < 0 || waited < timeout_ms) continue;
            *why = NET_RECV_TIMEOUT;
            return 0;
        }
        // The socket has something to report, so the idle count starts over: timeout_ms limits
        // each silent stretch, not the time for all n bytes.
        waited = 0;
        if (r < 0) {
            *why = NET_RECV_CLOSED;
            return 0;
        }
        // poll also wakes for a hang-up or an error; recv then returns 0 or -1, and both are
        // reported as closed.
        ssize_t k = recv(fd, p + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            *why = NET_RECV_CLOSED;
            return 0;
        }
        got += (size_t)k;
    }
    return 1;
}

int net_recv_ex(int fd, const uint8_t magic[4], char command[13], uint8_t **payload,
                uint32_t *len, int timeout_ms, int *why) {
    return net_recv_stop(fd, magic, command, payload, len, timeout_ms, nullptr, why);
}

int net_recv_stop(int fd, const uint8_t magic[4], char command[13], uint8_t **payload,
                  uint32_t *len, int timeout_ms, const std::atomic<int> *stop, int *why) {
    *payload = nullptr;
    *len = 0;
    // The outputs are cleared before the first read, so on each failure *payload stays null and
    // the caller has nothing to free.
    command[0] = 0;
    *why = NET_RECV_OK;
    uint8_t hdr[24];
    if (!read_full_why(fd, hdr, 24, timeout_ms, stop, why)) return 0;
    uint32_t n = le32(hdr + 16);
    // The length is checked before the allocation, so a header cannot ask for more than
    // NET_MAX_PAYLOAD bytes.
    if (memcmp(hdr, magic, 4) != 0 || n > NET_MAX_PAYLOAD) {
        // The payload was not read: the stream is out of step from here on.
        *why = NET_RECV_BAD_FRAME;
        return -1;
    }
    // malloc(0) may return null, which would look like a failed allocation, so an empty payload
    // still gets one byte.
    uint8_t *buf = (uint8_t *)malloc(n ? n : 1);
    // The payload is still unread in the socket, so this counts as a bad frame: the next read
    // would take payload bytes for a header.
    if (!buf) {
        *why = NET_RECV_BAD_FRAME;
        return -1;
    }
    if (n && !read_full_why(fd, buf, n, timeout_ms, stop, why)) {
        free(buf);
        return 0;
    }
    uint8_t h[32];
    idx_sha256d(buf, n, h);
    if (memcmp(h, hdr + 20, 4) != 0) {
        free(buf);
        *why = NET_RECV_BAD_CHECKSUM;  // whole frame consumed: the next one can be read
        return -1;
    }
    memcpy(command, hdr + 4, 12);
    // A command using all 12 bytes carries no NUL of its own; the thirteenth byte ends it.
    command[12] = 0;
    *payload = buf;
    *len = n;
    return 1;
}

int net_connect_stop(const char *host, uint16_t port, const std::atomic<int> *stop,
                     int timeout_ms) {
    if (!host || !*host) return -1;
    char ps[8];
    snprintf(ps, sizeof ps, "%u", (unsigned)port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, ps, &hints, &res) != 0 || !res) return -1;
    int out = -1;
    // Tries the resolved addresses in order and stops at the first that connects. A failed one
    // closes its socket before the next is tried.
    for (addrinfo *ai = res; ai && out < 0; ai = ai->ai_next) {
        if (stop && stop->load()) break;
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        // Non-blocking mode makes connect return at once with EINPROGRESS, so the wait can be cut
        // into slices that look at the stop word.
        if (!set_nonblock(fd, 1)) {
            close(fd);
            continue;
        }
        int ok = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            ok = 1;
        } else if (errno == EINPROGRESS) {
            int waited = 0;
            while (waited < timeout_ms) {
                if (stop && stop->load()) break;
                int slice = timeout_ms - waited < 250 ? timeout_ms - waited : 250;
                pollfd pf{fd, POLLOUT, 0};
                int r = poll(&pf, 1, slice);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) break;
                if (r > 0) {
                    int err = 0;
                    socklen_t el = sizeof err;
                    // A socket turns writable when the connect fails as well as when it succeeds;
                    // only SO_ERROR equal to 0 means connected.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) ok = 1;
                    break;
                }
                waited += slice;
            }
        }
        // Blocking mode is restored before the socket is handed out, because net_send treats any
        // error other than EINTR, EAGAIN included, as a failed send.
        if (ok && set_nonblock(fd, 0)) {
            out = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(res);
    return out;
}

int net_connect(const char *host, uint16_t port) {
    return net_connect_stop(host, port, &idx_sync_stop, 5000);
}

void net_peer_str(int fd, char out[NET_PEER_TEXT]) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    char ip[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (fd >= 0 && getpeername(fd, (sockaddr *)&ss, &sl) == 0) {
        if (ss.ss_family == AF_INET) {
            auto *a = (sockaddr_in *)&ss;
            if (inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip)) port = ntohs(a->sin_port);
            else snprintf(ip, sizeof ip, "?");
        } else if (ss.ss_family == AF_INET6) {
            auto *a = (sockaddr_in6 *)&ss;
            if (inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip)) port = ntohs(a->sin6_port);
            else snprintf(ip, sizeof ip, "?");
        }
    }
    // An IPv6 address is printed without brackets, so ::1 with port 8333 reads "::1:8333" and the
    // port is what follows the last colon.
    snprintf(out, NET_PEER_TEXT, "%s:%u", ip, port);
}

size_t net_version_build(uint8_t *buf, int32_t start_height, uint64_t services, uint16_t listen_port) {
    const char *agent = idx_sync_agent.load();
    if (!agent) agent = "";
    // The cap of 100 keeps the agent length below 0xFD, so the single byte at offset 80 is enough
    // to encode it.
    size_t n = strnlen(agent, NET_AGENT_MAX);
    put_u32le(buf, (uint32_t)NET_PROTOCOL_VERSION);
    put_u64le(buf + 4, services);
    put_u64le(buf + 12, (uint64_t)(int64_t)time(nullptr));
    // Clears both 26-byte address fields, the receiver's at 20 to 45 and the sender's at 46 to 71.
    // Without a listen port they stay all zero.
    memset(buf + 20, 0, 52);
    if (listen_port) {
        put_u64le(buf + 46, services);
        buf[64] = buf[65] = 0xFF;  // ::ffff:0.0.0.0, the port big-endian
        // Port 8333 is 0x208D and is stored as 20 8D, unlike the little-endian integers around it.
        // net_version_read takes it from the same offsets.
        buf[70] = (uint8_t)(listen_port >> 8);
        buf[71] = (uint8_t)listen_port;
    }
    put_u64le(buf + 72, self_nonce_gen());
    buf[80] = (uint8_t)n;
    memcpy(buf + 81, agent, n);
    put_u32le(buf + 81 + n, (uint32_t)start_height);
    buf[85 + n] = 1;
    // The last byte written is at 85 + n, so a 100-character agent gives 186 bytes, the size of
    // the buffer in serve_send_version.
    return 86 + n;
}

void serve_send_version(int fd, const idx_coin *coin, int32_t start_height, uint64_t services,
                        uint16_t listen_port) {
    uint8_t buf[86 + NET_AGENT_MAX];
    size_t n = net_version_build(buf, start_height, services, listen_port);
    net_send(fd, net_magic_u32(coin->magic), "version", buf, n);
}

void net_version_read(const uint8_t *p, size_t n, net_version_info *out) {
    // Everything is zeroed first and each field is filled only if the payload reaches its end, so
    // a short message leaves the later has_ flags at 0.
    memset(out, 0, sizeof *out);
    if (!p) return;
    if (n >= 12) {
        out->has_services = 1;
        out->services = get_u64le(p + 4);
    }
    if (n >= 46) {
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // The receiver's field starts at 20 with 8 service bytes, so its address is at 28: a
        // 12-byte IPv4-mapped prefix, then the four IPv4 bytes at 40.
        if (memcmp(p + 28, mapped, 12) == 0) {
            out->has_recv_ipv4 = 1;
            memcpy(out->recv_ipv4, p + 40, 4);
        }
    }
    if (n >= 72) out->from_port = (uint16_t)(p[70] << 8 | p[71]);
    if (n >= 80) {
        out->has_nonce = 1;
        out->nonce = get_u64le(p + 72);
    }
    if (n > 80) {
        size_t pos = 81;
        size_t alen = p[80];
        // 0xFD means the real length is in the next two bytes, low byte first, and the text starts
        // at 83 instead of 81.
        if (p[80] == 0xFD) {
            if (n < 83) return;
            alen = (size_t)p[81] | (size_t)p[82] << 8;
            pos = 83;
        }
        if (alen > NET_AGENT_MAX) return;  // no agent, and nothing after it is read
        if (pos + alen > n) return;
        // The agent is printed and stored: keep only printable ASCII.
        for (size_t i = 0; i < alen; i++) {
            uint8_t c = p[pos + i];
            out->agent[i] = (c >= 0x20 && c <= 0x7E) ? (char)c : '?';
        }
        out->agent[alen] = 0;
        out->has_agent = 1;
        pos += alen;
        // The height sits right after the agent, so it can be found only once the agent's length
        // has been accepted.
        if (pos + 4 <= n) {
            out->has_height = 1;
            out->start_height = (int32_t)le32(p + pos);
        }
    }
}

int net_ipv4_routable(const uint8_t a[4]) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return 0;
    if (a[0] == 169 && a[1] == 254) return 0;
    // The mask keeps the high four bits, so second bytes 16 to 31 match: 31 & 0xF0 is 16, while 32
    // & 0xF0 is 32.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return 0;
    if (a[0] == 192 && a[1] == 168) return 0;
    return 1;
}

namespace {
// Parses a decimal number of 1..5 digits below limit; advances *s.
int parse_dec(const char **s, unsigned limit, unsigned *out) {
    const char *p = *s;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Five digits keep v at 99999 or less, so it cannot overflow before the limit check. On
        // failure *s and *out are left untouched.
        if (++digits > 5) return 0;
        v = v * 10 + (unsigned)(*p - '0');
        p++;
    }
    if (digits == 0 || v >= limit) return 0;
    *s = p;
    *out = v;
    return 1;
}
}  // namespace

int addr_entry(uint8_t *buf, size_t *pos, size_t cap, const char *text, uint64_t services,
               uint32_t time) {
    // *pos is compared with cap before the subtraction, which would otherwise wrap to a huge
    // unsigned value.
    if (!buf || !pos || !text || *pos > cap || cap - *pos < NET_ADDR_ENTRY) return 0;
    unsigned oct[4], port;
    const char *s = text;
    for (int i = 0; i < 4; i++) {
        if (!parse_dec(&s, 256, &oct[i])) return 0;
        // A dot must follow each of the first three numbers and a colon the fourth. All parsing
        // ends before the first write, so bad text leaves buf and *pos as they were.
        if (*s != (i < 3 ? '.' : ':')) return 0;
        s++;
    }
    if (!parse_dec(&s, 65536, &port) || *s) return 0;
    uint8_t *e = buf + *pos;
    put_u32le(e, time);
    put_u64le(e + 4, services);
    memset(e + 12, 0, 10);
    e[22] = 0xFF;
    e[23] = 0xFF;
    for (int i = 0; i < 4; i++) e[24 + i] = (uint8_t)oct[i];
    e[28] = (uint8_t)(port >> 8);
    e[29] = (uint8_t)port;
    *pos += NET_ADDR_ENTRY;
    return 1;
}

void put_varint(uint8_t *buf, size_t *pos, uint64_t value) {
    // No capacity is passed in, so the caller must leave up to 5 bytes free. 252 becomes FC, 253
    // becomes FD FD 00, and 70000 becomes FE 70 11 01 00.
    uint8_t *p = buf + *pos;
    if (value < 253) {
        p[0] = (uint8_t)value;
        *pos += 1;
    } else if (value <= 0xFFFF) {
        p[0] = 0xFD;
        put_u16le(p + 1, (uint16_t)value);
        *pos += 3;
    } else {
        p[0] = 0xFE;
        put_u32le(p + 1, (uint32_t)value);
        *pos += 5;
    }
}

uint16_t net_split_host(const char *text, char *host, size_t host_cap, uint16_t dflt_port) {
    if (!text) text = "";
    const char *colon = strrchr(text, ':');
    size_t hl = strlen(text);
    uint16_t port = dflt_port;
    if (colon && colon[1]) {
        const char *d = colon + 1;
        unsigned v = 0;
        int ok = 1;
        for (; *d; d++) {
            // Testing v before the multiplication stops a long digit run early, so v never passes
            // 655359 and cannot wrap back into range.
            if (*d < '0' || *d > '9' || v > 65535) {
                ok = 0;
                break;
            }
            v = v * 10 + (unsigned)(*d - '0');
        }
        if (ok && v <= 65535) {
            // Only a valid port shortens the host; "name:abc" keeps its whole text as the host and
            // gets dflt_port.
            hl = (size_t)(colon - text);
            port = (uint16_t)v;
        }
    }
    if (host_cap) {
        if (hl >= host_cap) hl = host_cap - 1;
        memcpy(host, text, hl);
        host[hl] = 0;
    }
    return port;
}

namespace {

// A host as a peer list names it: a DNS name or IPv4 address (letters, digits, '-', '.',
// '_'), or for an IPv6 address also ':' and a '%' zone. Anything else (a space, a quote, a
// slash) is a typo that would otherwise be looked up as a name.
bool peer_host_ok(const char *h, size_t n, bool v6) {
    // Refusing an empty host also catches bad brackets, since net_peer_list_check passes length 0
    // for those.
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++) {
        const char c = h[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || (v6 && (c == ':' || c == '%'));
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int net_peer_list_check(const char *list, char *why, size_t why_cap) {
    for (const char *s = list ? list : ""; *s;) {
        const char *comma = strchr(s, ',');
        const size_t len = comma ? size_t(comma - s) : strlen(s);
        const char *colon = nullptr;
        int colons = 0;
        for (size_t i = 0; i < len; i++)
            if (s[i] == ':') colon = s + i, colons++;
        // One colon, or a bracketed address before the last: what follows is the port.
        const bool bracketed = len && s[0] == '[';
        // These forms name no port: no colon at all, several colons without brackets ("::1"), or a
        // closing bracket at the end ("[::1]"). "[::1]:8333" goes on to the digit check.
        bool ok = !colon || (colons > 1 && !bracketed) || (bracketed && s[len - 1] == ']');
        if (!ok) {
            // For "seed:8333" the length is 9 and the colon is at 4, leaving 4 digits. The limit
            // of five keeps v from overflowing.
            const size_t digits = len - size_t(colon + 1 - s);
            unsigned v = 0;
            ok = digits >= 1 && digits <= 5;
            for (size_t i = 0; ok && i < digits; i++) {
                const char c = colon[1 + i];
                ok = c >= '0' && c <= '9';
                v = v * 10 + unsigned(c - '0');
            }
            ok = ok && v >= 1 && v <= 65535;
        }
        if (!ok) {
            if (why_cap)
                snprintf(why, why_cap, "peer '%.*s': the port must be a number from 1 to 65535", int(len > 80 ? 80 : len), s);
            return 0;
        }
        // The host: a bracketed address (followed by nothing or its port), an unbracketed
        // IPv6 address (no port), or what is before the one colon.
        const char *host = s;
        size_t host_len = len;
        bool v6 = colons > 1;
        if (bracketed) {
            const char *close = static_cast<const char *>(memchr(s, ']', len));
            // Only the end of the entry or a colon may follow the closing bracket, so "[::1]x:80"
            // gets host length 0 and is refused below.
            const bool tail_ok = close && (close + 1 == s + len || close[1] == ':');
            host = s + 1;
            host_len = tail_ok ? size_t(close - host) : 0;
            v6 = true;
        } else if (colons == 1) {
            host_len = size_t(colon - s);
        }
        // Empty entries, as in "a,,b", are skipped rather than refused, and an empty or null list
        // passes.
        if (len && !peer_host_ok(host, host_len, v6)) {
            if (why_cap)
                snprintf(why, why_cap, "peer '%.*s': the host must be a host name or an IP address", int(len > 80 ? 80 : len), s);
            return 0;
        }
        if (!comma) break;
        s = comma + 1;
    }
    return 1;
}

int net_is_numeric(const char *host) {
    if (!host || !*host) return 0;
    // Sixteen bytes fit the larger, IPv6 result. inet_pton only parses text and makes no name
    // lookup, and it does not accept a bracketed address.
    unsigned char b[16];
    return inet_pton(AF_INET, host, b) == 1 || inet_pton(AF_INET6, host, b) == 1;
}
