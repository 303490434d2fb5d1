#include "tls/pacd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "tls/gateway_internal.h"
#include "tls/gw_accept.h"
#include "tls/gw_clock.h"
#include "tls/gw_slots.h"
#include "tls/loopget.h"

const char PAC_BODY[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (dnsDomainIs(host, \".vexo\"))\n"
    "    return \"PROXY 127.0.0.1:8444\";\n"
    "  return \"DIRECT\";\n"
    "}\n";
static_assert(sizeof PAC_BODY - 1 == PAC_BODY_LEN, "the PAC is 128 bytes");

namespace {

std::atomic<int> g_live{0};
gw_slots g_slots;

constexpr int IDLE_MS = 120000;
// Bytes moved per read: bulk transfers cross in large pieces.
constexpr size_t SPLICE_BUF = 256 * 1024;
const char REFUSE[] = "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct pac_arg {
    int fd;
    int proxy_port;
    const std::atomic<int> *stop;
    int slot;
};

bool stopping(const std::atomic<int> *stop) { return stop && stop->load() != 0; }

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Sends everything on a non-blocking socket, waiting for room in 500 ms slices up to the
// idle limit and looking at the stop word between them. 1 sent, 0 failed. sent_at, when
// given, gets the clock as read just before the last send: a peer that has the bytes can
// never see a later time recorded for them.
int send_all(int fd, const void *data, size_t len, const std::atomic<int> *stop,
             int64_t *sent_at = nullptr) {
    const char *p = (const char *)data;
    int64_t deadline = gw_now_ms() + IDLE_MS;
    while (len > 0) {
        int64_t before = sent_at ? gw_now_ms() : 0;
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            deadline = gw_now_ms() + IDLE_MS;
            if (sent_at) *sent_at = before;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        for (;;) {
            if (stopping(stop) || gw_now_ms() >= deadline) return 0;
            struct pollfd pf = {fd, POLLOUT, 0};
            int r = poll(&pf, 1, 500);
            if (r < 0 && errno != EINTR) return 0;
            if (r > 0) break;
        }
    }
    return 1;
}

void refuse(int fd, const char *status, const std::atomic<int> *stop) {
    char buf[160];
    int n = snprintf(buf, sizeof buf, REFUSE, status);
    send_all(fd, buf, (size_t)n, stop);
}

void splice_ctl(int a, int b, const std::atomic<int> *stop, int slot = -1) {
    set_nonblock(a);
    set_nonblock(b);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[SPLICE_BUF]);
    if (!buf) return;
    int64_t last = gw_now_ms();
    if (slot >= 0) gw_slot_relaying(&g_slots, slot);
    while (!stopping(stop)) {
        struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int r = poll(p, 2, 500);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || stopping(stop)) return;
        if (r == 0) {
            if (gw_now_ms() - last >= IDLE_MS) return;
            // A waiting connection takes the slot of the splice idle the longest.
            if (slot >= 0 && gw_slot_kicked(&g_slots, slot)) return;
            continue;
        }
        for (int i = 0; i < 2; i++) {
            if (!(p[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            ssize_t n = recv(p[i].fd, buf.get(), SPLICE_BUF, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return;
            if (!send_all(p[1 - i].fd, buf.get(), (size_t)n, stop, &last)) return;
            if (slot >= 0) gw_slot_touch(&g_slots, slot, last);
        }
    }
}

// The next word from p (ending at a space, tab, CR, LF or the end): its length.
size_t word_len(const char *p) {
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n') n++;
    return n;
}

// The part of an absolute URL after "http://" may be sent on as "https://" + it only when
// the browser would take its host to be a .vexo name: the host ends at the first of
// ":/?#\\@", holds only name characters, and is followed by nothing, a port (digits) or
// the path, query or fragment: a user part ("a.vexo@evil.com") or a backslash after the
// host never passes.
bool redirect_host_ok(const char *word) {
    size_t hl = strcspn(word, ":/?#\\@");
    if (hl == 0 || hl > 253) return false;
    for (size_t i = 0; i < hl; i++) {
        char c = word[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    char host[256];
    memcpy(host, word, hl);
    host[hl] = 0;
    if (!suffix_is(host)) return false;
    const char *rest = word + hl;
    if (*rest == ':') {
        size_t dl = strspn(rest + 1, "0123456789");
        if (dl == 0 || dl > 5) return false;
        rest += 1 + dl;
    }
    return *rest == 0 || *rest == '/' || *rest == '?' || *rest == '#';
}

void conn(pac_arg *a) {
    int fd = a->fd;
    char head[PAC_HEAD_MAX + 1];
    size_t got = 0;
    long end = -1;
    int64_t deadline = gw_now_ms() + PAC_HEAD_MS;
    set_nonblock(fd);
    // The whole head must arrive in time: a byte now and then does not renew it.
    while (got < PAC_HEAD_MAX) {
        if (stopping(a->stop)) return;
        int64_t left = deadline - gw_now_ms();
        if (left <= 0) return;
        struct pollfd pf = {fd, POLLIN, 0};
        int r = poll(&pf, 1, (int)(left < 500 ? left : 500));
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t n = recv(fd, head + got, PAC_HEAD_MAX - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        size_t from = got >= 3 ? got - 3 : 0;
        size_t before = got;
        got += (size_t)n;
        long e = find_seq((const uint8_t *)head + from, got - from, "\r\n\r\n", 4);
        // A NUL in the head closes the connection; bytes after the head (a client hello
        // sent along with the CONNECT) may hold any value.
        size_t head_end = e >= 0 ? from + (size_t)e + 4 : got;
        if (head_end > before && memchr(head + before, 0, head_end - before)) return;
        if (e >= 0) {
            end = (long)head_end;
            break;
        }
    }
    if (end < 0) return;
    head[got] = 0;

    if (strncmp(head, "GET /proxy.pac", 14) == 0 &&
        (head[14] == ' ' || head[14] == '?' || head[14] == '\r')) {
        char hdr[256];
        int n = snprintf(hdr, sizeof hdr,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                         "Content-Length: %u\r\nCache-Control: no-store, no-cache\r\nConnection: "
                         "close\r\n\r\n",
                         (unsigned)PAC_BODY_LEN);
        if (send_all(fd, hdr, (size_t)n, a->stop)) send_all(fd, PAC_BODY, PAC_BODY_LEN, a->stop);
        return;
    }
    if (strncmp(head, "CONNECT ", 8) == 0) {
        const char *w = head + 8;
        size_t wl = word_len(w);
        // An over-long target is refused whole, never cut and then checked.
        if (wl == 0 || wl > PAC_TARGET_MAX) return refuse(fd, "400 Bad Request", a->stop);
        char target[PAC_TARGET_MAX + 1];
        memcpy(target, w, wl);
        target[wl] = 0;
        char *colon = strrchr(target, ':');
        if (colon) *colon = 0;
        if (!suffix_is(target)) return refuse(fd, "403 Forbidden", a->stop);
        int pfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)a->proxy_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        if (pfd >= 0) setsockopt(pfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (pfd < 0 || connect(pfd, (struct sockaddr *)&sa, sizeof sa) != 0) {
            if (pfd >= 0) close(pfd);
            return refuse(fd, "502 Bad Gateway", a->stop);
        }
        static const char OK[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        static_assert(sizeof OK - 1 == 39, "the CONNECT reply is 39 bytes");
        set_nonblock(pfd);
        if (send_all(fd, OK, sizeof OK - 1, a->stop) &&
            ((size_t)end == got || send_all(pfd, head + end, got - (size_t)end, a->stop)))
            splice_ctl(fd, pfd, a->stop, a->slot);
        close(pfd);
        return;
    }
    if (strncmp(head, "GET http://", 11) == 0) {
        const char *w = head + 11;
        size_t wl = word_len(w);
        if (wl > 0 && wl <= PAC_TARGET_MAX) {
            char word[PAC_TARGET_MAX + 1];
            memcpy(word, w, wl);
            word[wl] = 0;
            if (redirect_host_ok(word)) {
                char loc[512];
                int n = snprintf(loc, sizeof loc,
                                 "HTTP/1.1 301 Moved Permanently\r\nLocation: https://%s\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                 word);
                send_all(fd, loc, (size_t)n, a->stop);
                return;
            }
        }
    }
    refuse(fd, "400 Bad Request", a->stop);
}

}  // namespace

int suffix_is(const char *host) {
    if (!host) return 0;
    size_t n = strlen(host);
    return n > 5 && strcasecmp(host + n - 5, ".vexo") == 0;
}

void splice_raw(int a, int b) { splice_ctl(a, b, &g_gw_stop); }

void *pac_conn_main(void *arg) {
    pac_arg *a = (pac_arg *)arg;
    a->slot = gw_slot_take(&g_slots, a->stop);
    if (a->slot >= 0) {
        conn(a);
        gw_slot_give(&g_slots, a->slot);
    } else {
        refuse(a->fd, "503 Service Unavailable", a->stop);
    }
    close(a->fd);
    free(a);
    return nullptr;
}

namespace {

struct door {
    int proxy_port;
    const std::atomic<int> *stop;
};

void serve_conn(void *ctx, int fd) {
    door *d = (door *)ctx;
    pac_arg *a = (pac_arg *)malloc(sizeof(pac_arg));
    if (!a) {
        close(fd);
        return;
    }
    *a = {fd, d->proxy_port, d->stop, -1};
    pac_conn_main(a);
}

}  // namespace

int pacd_live() { return g_live.load(); }

void pacd_set_max_live(int n) { gw_slots_set_cap(&g_slots, n); }

void pacd_serve(int lfd, int proxy_port, const std::atomic<int> *stop) {
    door d = {proxy_port, stop};
    gw_accept_serve(lfd, stop, serve_conn, &d, &g_live);
}

void *pacd_main(void *) {
    pacd_serve(g_gw_pac_fd, 8443, &g_gw_stop);
    g_gw_pac_running = 0;
    return nullptr;
}
