#include "tls/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "ground/clock.h"
#include "tls/ca.h"
#include "tls/dane/dane.h"
#include "tls/errpage.h"
#include "tls/gw_accept.h"
#include "tls/gw_clock.h"
#include "tls/gw_slots.h"
#include "tls/resolver.h"
#include "tls/tls_util.h"

namespace {

std::atomic<int> g_threads{0};  // connections being served
gw_slots g_slots;

// Plain text waiting in each direction of a relay.
constexpr size_t RING = 256 * 1024;
// A side reads from its TLS connection only with room for a whole record.
constexpr size_t ROOM = 17 * 1024;
// Socket bytes one read may take, and one send may carry, in the relay.
constexpr size_t RBUF = 128 * 1024;
constexpr size_t WBUF = 128 * 1024;
// Bytes read in one go before the other side is woken to send them on.
constexpr size_t WAKE_BATCH = 64 * 1024;
// Bytes relayed before the two sides move to threads of their own.
constexpr size_t SPLIT_AFTER = 1024 * 1024;

struct leaf_entry {
    char host[256];
    X509 *cert;
    EVP_PKEY *key;
    int64_t made;  // net_now() at minting
    uint64_t used;
};

struct server_rec {
    X509 *root;
    EVP_PKEY *root_key;
    SSL_CTX *sctx;
    SSL_CTX *cctx;
    proxy_resolve_fn resolve;
    resolver *r;
    const EV *ev;
    const std::atomic<int> *stop;
    std::mutex leaf_mu;
    leaf_entry leaves[PROXY_LEAF_CACHE];
    uint64_t leaf_tick;
};

// One connection: what its ClientHello asked for and the origin dial started for it.
struct conn_arg {
    server_rec *srv;
    int fd;
    int slot;
    char host[256];
    bool asked;     // the server name was seen and resolved once
    bool resolved;  // an origin was found
    origin o;
    bool dialing;
    int dv;  // the dial's verdict, DANE_PENDING while it runs
    dane_dialer dial;
    char diag[288];
};

bool stopping(const std::atomic<int> *stop) { return stop && stop->load() != 0; }

int set_nonblock(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return 0;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}

// ---- leaves ----

// The host's leaf from the cache, or a new one put there; the caller frees its references.
int leaf_for(server_rec *srv, const char *host, X509 **cert, EVP_PKEY **key) {
    int64_t now = net_now();
    {
        std::lock_guard<std::mutex> lk(srv->leaf_mu);
        for (leaf_entry &e : srv->leaves) {
            if (!e.cert || strcmp(e.host, host) != 0) continue;
            if (now - e.made >= 0 && now - e.made < PROXY_LEAF_REUSE_S) {
                X509_up_ref(e.cert);
                EVP_PKEY_up_ref(e.key);
                *cert = e.cert;
                *key = e.key;
                e.used = ++srv->leaf_tick;
                return 1;
            }
        }
    }
    if (strlen(host) >= sizeof srv->leaves[0].host) return 0;
    if (!ca_leaf_mint(srv->root, srv->root_key, host, cert, key)) return 0;
    std::lock_guard<std::mutex> lk(srv->leaf_mu);
    // Replace this host's old entry, else a free one, else the least recently used.
    leaf_entry *slot = nullptr;
    for (leaf_entry &e : srv->leaves)
        if (e.cert && strcmp(e.host, host) == 0) slot = &e;
    for (leaf_entry &e : srv->leaves)
        if (!slot && !e.cert) slot = &e;
    if (!slot) {
        slot = &srv->leaves[0];
        for (leaf_entry &e : srv->leaves)
            if (e.used < slot->used) slot = &e;
    }
    X509_free(slot->cert);
    EVP_PKEY_free(slot->key);
    snprintf(slot->host, sizeof slot->host, "%s", host);
    X509_up_ref(*cert);
    EVP_PKEY_up_ref(*key);
    slot->cert = *cert;
    slot->key = *key;
    slot->made = now;
    slot->used = ++srv->leaf_tick;
    return 1;
}

void leaves_free(server_rec *srv) {
    for (leaf_entry &e : srv->leaves) {
        X509_free(e.cert);
        EVP_PKEY_free(e.key);
        e.cert = nullptr;
        e.key = nullptr;
    }
}

// ---- the handshake and the origin dial, side by side ----

// Runs the browser's handshake and the origin dial (started by sni_cb) together, each
// bounded by its own limit. 1 when the browser's handshake completed; the dial has then
// ended too (a->dv holds its verdict).
int handshake_and_dial(SSL *ssl, conn_arg *a) {
    const std::atomic<int> *stop = a->srv->stop;
    int64_t hs_deadline = gw_now_ms() + PROXY_HANDSHAKE_MS;
    bool done = false;
    short bev = POLLIN;
    for (;;) {
        if (!done) {
            ERR_clear_error();
            int r = SSL_accept(ssl);
            if (r == 1) {
                done = true;
            } else {
                int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_WANT_READ) bev = POLLIN;
                else if (e == SSL_ERROR_WANT_WRITE) bev = POLLOUT;
                else return 0;
            }
        }
        if (a->dialing && a->dv == DANE_PENDING) a->dv = dane_dial_step(&a->dial);
        bool dial_open = a->dialing && a->dv == DANE_PENDING;
        if (done && !dial_open) return 1;
        if (stopping(stop)) return 0;
        int64_t now = gw_now_ms();
        if (!done && now >= hs_deadline) return 0;
        int64_t wait = 500;
        if (!done && hs_deadline - now < wait) wait = hs_deadline - now;
        if (dial_open && a->dial.deadline - now < wait) wait = a->dial.deadline - now;
        if (wait < 0) wait = 0;
        struct pollfd p[2];
        int n = 0;
        if (!done) p[n++] = {a->fd, bev, 0};
        if (dial_open) p[n++] = {a->dial.fd, a->dial.want, 0};
        if (poll(p, (nfds_t)n, (int)wait) < 0 && errno != EINTR) return 0;
    }
}

// ---- relay ----

// Plain text from one side to the other: one producer thread, one consumer thread.
struct ring {
    std::unique_ptr<char[]> buf{new (std::nothrow) char[RING]};
    std::atomic<size_t> in{0}, out{0};  // bytes ever written and read
    std::atomic<bool> closed{false};    // the producer's side ended; nothing more comes
    size_t used() const { return in.load() - out.load(); }
};

struct relay_state;

// One side of a relay: its TLS connection and socket, which only its own thread touches.
struct side {
    relay_state *rs;
    SSL *ssl;
    int fd;
    int wake;     // eventfd: the other side moved bytes through a ring
    ring *from;   // what this side's peer sent, to be written here
    ring *to;     // what this side reads, for the other side
    side *other;
    bool buffered;  // writes gather in a buffer in front of the socket
};

struct relay_state {
    side b, o;
    ring b2o, o2b;
    std::atomic<bool> split{false};  // each side runs on its own thread
    std::atomic<int> end{0};
    const std::atomic<int> *stop;
    int slot;
    std::atomic<int64_t> last;
};

void nudge(int efd) {
    uint64_t one = 1;
    ssize_t w = write(efd, &one, sizeof one);
    (void)w;
}

// Wakes the other side's thread when the sides run apart.
void wake_other(side *s) {
    if (s->rs->split.load()) nudge(s->other->wake);
}

void finish(relay_state *rs) {
    if (rs->end.exchange(1) == 0) {
        nudge(rs->b.wake);
        nudge(rs->o.wake);
    }
}

// Records traffic at the clock as read before the bytes moved: a peer that has the bytes can
// never see a later time recorded for them.
void touch(relay_state *rs, int64_t at) {
    rs->last.store(at);
    gw_slot_touch(&g_slots, rs->slot, at);
}

// Moves what it can without waiting: reads this side into its outgoing ring, writes its
// incoming ring out. Sets the poll events it then waits for. 1 when bytes moved, 0 when
// none; END_READ when this side's stream ended (what it sent still goes across), END_NOW
// when the relay must end at once.
constexpr int END_READ = -1, END_NOW = -2;

int pump(side *s, short *events) {
    int moved = 0;
    *events = 0;
    ring *to = s->to;
    // The reader is woken once per batch, not per record: when it may have caught up and
    // sleep, after a batch or when this side stops reading.
    bool wake = false;
    size_t batch = 0;
    int end = 0;
    for (;;) {
        size_t used = to->used();
        if (RING - used < ROOM) break;  // woken when the other side has taken some
        size_t at = to->in.load() % RING;
        size_t room = RING - used;
        size_t contig = RING - at < room ? RING - at : room;
        ERR_clear_error();
        int n = SSL_read(s->ssl, to->buf.get() + at, (int)contig);
        if (n > 0) {
            size_t before = to->in.fetch_add((size_t)n);
            if (to->out.load() == before) wake = true;
            batch += (size_t)n;
            if (wake && batch >= WAKE_BATCH) {
                wake_other(s);
                wake = false;
                batch = 0;
            }
            moved = 1;
            continue;
        }
        int e = SSL_get_error(s->ssl, n);
        if (e == SSL_ERROR_WANT_READ) {
            *events |= POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            *events |= POLLOUT;
        } else {
            to->closed.store(true);
            wake = true;
            end = END_READ;
        }
        break;
    }
    if (wake) wake_other(s);
    if (end) return end;
    ring *from = s->from;
    for (;;) {
        size_t used = from->used();
        if (used == 0) break;
        size_t at = from->out.load() % RING;
        size_t contig = RING - at < used ? RING - at : used;
        ERR_clear_error();
        int n = SSL_write(s->ssl, from->buf.get() + at, (int)contig);
        if (n > 0) {
            size_t before = from->out.fetch_add((size_t)n);
            // The writer may have found the ring full and be about to sleep.
            if (RING - (from->in.load() - before) < ROOM) wake_other(s);
            moved = 1;
            continue;
        }
        int e = SSL_get_error(s->ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) *events |= POLLOUT;
        else if (e == SSL_ERROR_WANT_READ) *events |= POLLIN;
        else return END_NOW;
        break;
    }
    // The records written wait in the write buffer: out in one send.
    BIO *w = SSL_get_wbio(s->ssl);
    if (s->buffered && BIO_wpending(w) > 0 && BIO_flush(w) <= 0) {
        if (!BIO_should_retry(w)) return END_NOW;
        *events |= POLLOUT;
        return moved;
    }
    if (from->closed.load() && from->used() == 0) return END_NOW;
    return moved;
}

void run_side(side *s) {
    relay_state *rs = s->rs;
    for (;;) {
        if (rs->end.load() || stopping(rs->stop)) break;
        short ev = 0;
        int64_t at = gw_now_ms();
        int m = pump(s, &ev);
        // A side whose stream ended leaves; the other delivers what it read, then ends.
        if (m == END_READ) return;
        if (m == END_NOW) break;
        if (m > 0) {
            touch(rs, at);
            continue;
        }
        // Nothing wanted from the socket (the ring is full): wait for the other side only.
        struct pollfd p[2] = {{ev ? s->fd : -1, ev, 0}, {s->wake, POLLIN, 0}};
        int r = poll(p, 2, 500);
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t rd = read(s->wake, &v, sizeof v);
            (void)rd;
        }
        if (rs->end.load() || stopping(rs->stop)) break;
        if (p[0].revents & POLLNVAL) break;
        if (r == 0) {
            // A waiting connection takes the slot of the relay idle the longest.
            if (gw_slot_kicked(&g_slots, rs->slot)) break;
            if (gw_now_ms() - rs->last.load() >= PROXY_IDLE_MS) break;
        }
    }
    finish(rs);
}

void *origin_side_main(void *arg) {
    run_side((side *)arg);
    return nullptr;
}

// Puts a write buffer in front of the connection's socket, so that the records of one
// large write leave in a few sends instead of one each. 1 when it is there.
bool buffer_writes(SSL *ssl) {
    BIO *sock = SSL_get_rbio(ssl);
    BIO *buf = BIO_new(BIO_f_buffer());
    if (!sock || !buf || BIO_set_write_buffer_size(buf, (long)WBUF) != 1 || BIO_up_ref(sock) != 1) {
        BIO_free(buf);
        return false;
    }
    BIO_push(buf, sock);
    SSL_set0_wbio(ssl, buf);
    return true;
}

// Both sides on this thread, for as long as little crosses (a page's requests and small
// responses need no second thread); 1 when a bulk transfer is under way and the sides
// should run apart, 0 when the relay has ended.
int run_together(relay_state *rs) {
    side *sides[2] = {&rs->b, &rs->o};
    bool gone[2] = {false, false};  // that side's stream ended
    size_t start = rs->b2o.in.load() + rs->o2b.in.load();
    for (;;) {
        if (stopping(rs->stop)) return 0;
        short ev[2] = {0, 0};
        bool moved = false;
        int64_t at = gw_now_ms();
        for (int i = 0; i < 2; i++) {
            if (gone[i]) continue;
            int m = pump(sides[i], &ev[i]);
            if (m == END_NOW) return 0;
            if (m == END_READ) gone[i] = true;
            // An end is news for the other side: look again at once.
            if (m > 0 || m == END_READ) moved = true;
        }
        if (gone[0] && gone[1]) return 0;
        if (moved) {
            touch(rs, at);
            if (rs->b2o.in.load() + rs->o2b.in.load() - start >= SPLIT_AFTER) return 1;
            continue;
        }
        struct pollfd p[2];
        for (int i = 0; i < 2; i++) p[i] = {gone[i] || !ev[i] ? -1 : sides[i]->fd, ev[i], 0};
        int r = poll(p, 2, 500);
        if (r < 0 && errno != EINTR) return 0;
        if (stopping(rs->stop) || (p[0].revents | p[1].revents) & POLLNVAL) return 0;
        if (r == 0) {
            // A waiting connection takes the slot of the relay idle the longest.
            if (gw_slot_kicked(&g_slots, rs->slot)) return 0;
            if (gw_now_ms() - rs->last.load() >= PROXY_IDLE_MS) return 0;
        }
    }
}

// Relays between the browser and the origin. Small exchanges run on this thread alone;
// a bulk transfer moves the origin's side to a thread of its own, so that each TLS
// connection's crypto runs on its own core with whole buffers crossing between them.
void relay(SSL *b, int bfd, SSL *o, int ofd, const std::atomic<int> *stop, int slot) {
    std::unique_ptr<relay_state> rs(new (std::nothrow) relay_state);
    if (!rs || !rs->b2o.buf || !rs->o2b.buf) return;
    rs->stop = stop;
    rs->slot = slot;
    rs->last.store(gw_now_ms());
    set_nonblock(bfd, true);
    set_nonblock(ofd, true);
    for (SSL *s : {b, o}) {
        // Whole socket buffers are read at once, and a write may finish part of a buffer.
        SSL_set_read_ahead(s, 1);
        SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    rs->b = {rs.get(), b, bfd, -1, &rs->o2b, &rs->b2o, &rs->o, buffer_writes(b)};
    rs->o = {rs.get(), o, ofd, -1, &rs->b2o, &rs->o2b, &rs->b, buffer_writes(o)};
    gw_slot_relaying(&g_slots, slot);
    if (!run_together(rs.get())) return;
    rs->b.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    rs->o.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread t;
    if (rs->b.wake >= 0 && rs->o.wake >= 0) {
        rs->split.store(true);
        try {
            t = std::thread(origin_side_main, &rs->o);
        } catch (...) {
        }
        if (t.joinable()) {
            run_side(&rs->b);
            t.join();
        }
    }
    if (rs->b.wake >= 0) close(rs->b.wake);
    if (rs->o.wake >= 0) close(rs->o.wake);
}

void verdict(const EV *ev, const char *host, int ok, const char *addr) {
    if (ev && ev->verdict) ev->verdict(ev->user, host, ok, addr);
}

void conn_end(conn_arg *a, SSL *ssl) {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (a->dialing) dane_dial_close(&a->dial);
    close(a->fd);
    if (a->slot >= 0) gw_slot_give(&g_slots, a->slot);
    delete a;
}

// One accepted connection, served on the thread that accepted it.
void serve_conn(void *ctx, int fd) {
    conn_arg *a = new (std::nothrow) conn_arg();
    if (!a) {
        close(fd);
        return;
    }
    a->srv = (server_rec *)ctx;
    a->fd = fd;
    a->slot = -1;
    a->dv = DANE_PENDING;
    conn_thread(a);
}

}  // namespace

int proxy_live() { return g_threads.load(); }

void proxy_set_max_live(int n) { gw_slots_set_cap(&g_slots, n); }

int proxy_listen(const char *ip, int port) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (!ip || inet_pton(AF_INET, ip, &sa.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int sni_cb(SSL *ssl, int *alert, void *arg) {
    server_rec *srv = (server_rec *)arg;
    conn_arg *a = (conn_arg *)SSL_get_app_data(ssl);
    const char *host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!host || !*host) return SSL_TLSEXT_ERR_NOACK;
    // The origin's look-up and dial start here, before the leaf is made and while the
    // browser's handshake goes on. Only the first hello counts (a retried hello names the
    // same host).
    if (a && !a->asked) {
        a->asked = true;
        snprintf(a->host, sizeof a->host, "%s", host);
        if (srv->resolve && srv->resolve(a->host, &a->o, srv->r)) {
            a->resolved = true;
            a->dialing = true;
            a->dv = dane_dial_start(&a->dial, srv->cctx, a->o.addr, a->o.port, a->host, a->o.usage,
                                    a->o.selector, a->o.mtype, a->o.data, a->o.len, a->diag,
                                    sizeof a->diag);
        }
    } else if (a && strcmp(a->host, host) != 0) {
        *alert = SSL_AD_ILLEGAL_PARAMETER;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    X509 *leaf = nullptr;
    EVP_PKEY *key = nullptr;
    if (!leaf_for(srv, host, &leaf, &key) || SSL_use_certificate(ssl, leaf) != 1 ||
        SSL_use_PrivateKey(ssl, key) != 1) {
        X509_free(leaf);
        EVP_PKEY_free(key);
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    X509_free(leaf);
    EVP_PKEY_free(key);
    if (srv->ev && srv->ev->minted) srv->ev->minted(srv->ev->user, host);
    return SSL_TLSEXT_ERR_OK;
}

void *conn_thread(void *arg) {
    conn_arg *a = (conn_arg *)arg;
    server_rec *srv = a->srv;
    const EV *ev = srv->ev;
    a->slot = gw_slot_take(&g_slots, srv->stop);
    if (a->slot < 0) {
        conn_end(a, nullptr);
        return nullptr;
    }
    int one = 1;
    setsockopt(a->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = SSL_new(srv->sctx);
    BIO *bio = ssl ? tls_socket_bio(a->fd) : nullptr;
    if (!ssl || !bio) {
        BIO_free(bio);
        if (ssl) SSL_free(ssl);
        conn_end(a, nullptr);
        return nullptr;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, a);
    set_nonblock(a->fd, true);
    // A resumed session would carry the name of an earlier connection; the context
    // offers none, and one that got through anyway is not served.
    if (!handshake_and_dial(ssl, a) || SSL_session_reused(ssl)) {
        SSL_free(ssl);
        conn_end(a, nullptr);
        return nullptr;
    }
    // The page runs on a blocking socket with bounded writes.
    set_nonblock(a->fd, false);
    struct timeval tv = {5, 0};
    setsockopt(a->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // The name is the one this connection's hello carried.
    const char *host = a->host;
    int64_t node = 0, net = 0;
    if (ev && ev->sync) ev->sync(ev->user, &node, &net);

    page_details d;
    memset(&d, 0, sizeof d);
    d.host = host;
    d.node = node;
    d.net = net;
    origin &o = a->o;
    if (host[0] && a->resolved) {
        int v = a->dv;
        verdict(ev, host, v == DANE_OK, o.addr);
        if (v == DANE_OK) {
            SSL *os = nullptr;
            int ofd = -1;
            dane_dial_take(&a->dial, &os, &ofd);
            a->dialing = false;
            if (os) {
                relay(ssl, a->fd, os, ofd, srv->stop, a->slot);
                SSL_shutdown(os);
                SSL_free(os);
                close(ofd);
            }
        } else {
            d.addr = o.addr;
            d.port = o.port;
            d.origin_present = 1;
            d.usage = o.usage;
            d.selector = o.selector;
            d.mtype = o.mtype;
            d.data = o.data;
            d.len = o.len;
            d.diag = a->diag;
            if (v == DANE_MISMATCH)
                serve_error(ssl, 502, ERR_MISMATCH_TITLE, ERR_MISMATCH_EXPL, &d);
            else if (v == DANE_UNREACHABLE)
                serve_error(ssl, 504, ERR_UNREACHABLE_TITLE, ERR_UNREACHABLE_EXPL, &d);
            else
                serve_error(ssl, 502, ERR_TLS_TITLE, ERR_TLS_EXPL, &d);
        }
    } else if (host[0] && o.miss == ORIGIN_MISS_CHAIN) {
        // The owner could not be read: saying "no such name" would be a guess.
        verdict(ev, host, 0, "");
        d.diag = o.reason;
        d.records_unread = 1;
        serve_error(ssl, 503, ERR_CHAIN_TITLE, ERR_CHAIN_EXPL, &d);
    } else {
        if (host[0]) verdict(ev, host, 0, "");
        // The detail names the resolver's own reason: a zone whose records cannot be
        // used is not the same as no zone at all.
        char detail[128];
        if (!host[0])
            snprintf(detail, sizeof detail, "the client sent no SNI, so no name could be resolved");
        else if (!o.reason[0] || strcmp(o.reason, "no zone") == 0)
            snprintf(detail, sizeof detail, "no zone published for this name");
        else
            snprintf(detail, sizeof detail, "%s", o.reason);
        d.diag = detail;
        serve_error(ssl, 404, ERR_404_TITLE, ERR_404_EXPL, &d);
    }
    conn_end(a, ssl);
    return nullptr;
}

int proxy_serve_ctl(int lfd, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve,
                    resolver *r, const EV *ev, const std::atomic<int> *stop) {
    // The record lives until the process ends: detached connection threads may still be
    // finishing when a listener without a stop word returns.
    server_rec *srv = new server_rec;
    srv->root = root;
    srv->root_key = root_key;
    srv->resolve = resolve;
    srv->r = r;
    srv->ev = ev;
    srv->stop = stop;
    memset(srv->leaves, 0, sizeof srv->leaves);
    srv->leaf_tick = 0;
    srv->sctx = SSL_CTX_new(TLS_server_method());
    srv->cctx = dane_client_ctx();
    if (!srv->sctx || !srv->cctx ||
        SSL_CTX_set_min_proto_version(srv->sctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(srv->sctx);
        SSL_CTX_free(srv->cctx);
        delete srv;
        return 1;
    }
    // No session is ever resumed: a resumed TLS 1.2 session would bring the server name of
    // the connection that made it, whatever this one's hello says.
    SSL_CTX_set_session_cache_mode(srv->sctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(srv->sctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_num_tickets(srv->sctx, 0);
    SSL_CTX_set_options(srv->cctx, SSL_OP_NO_RENEGOTIATION);
    // With read-ahead in the relay one read takes several records off the socket.
    SSL_CTX_set_default_read_buffer_len(srv->sctx, RBUF);
    SSL_CTX_set_default_read_buffer_len(srv->cctx, RBUF);
    SSL_CTX_set_tlsext_servername_callback(srv->sctx, sni_cb);
    SSL_CTX_set_tlsext_servername_arg(srv->sctx, srv);
    gw_accept_serve(lfd, stop, serve_conn, srv, &g_threads);
    // Every connection has ended: the contexts can go.
    SSL_CTX_free(srv->sctx);
    SSL_CTX_free(srv->cctx);
    leaves_free(srv);
    delete srv;
    return 0;
}

int proxy_serve(int lfd, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve, resolver *r) {
    return proxy_serve_ctl(lfd, root, root_key, resolve, r, nullptr, nullptr);
}

int proxy_run(const char *ip, int port, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve,
              resolver *r) {
    int fd = proxy_listen(ip, port);
    if (fd < 0) return 1;
    int rc = proxy_serve(fd, root, root_key, resolve, r);
    close(fd);
    return rc;
}
