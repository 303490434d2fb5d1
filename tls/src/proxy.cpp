/*
 * Accepts browser connections, terminates their TLS with a certificate minted for the requested
 * name, and joins each to its pinned origin or answers with an error page. serve_server starts one
 * detached thread per connection; conn_thread shakes hands, resolves the host, calls dane_connect
 * and then relays. Threads share a server_rec that they only read, and the process-wide counter
 * g_live. Since detached threads cannot be joined, serve_server waits for that counter to reach
 * zero before proxy_serve_ctl frees the contexts.
 */
#include "tls/src/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls/src/ca.h"
#include "tls/src/dane/dane.h"
#include "tls/src/errpage.h"
#include "tls/src/resolver.h"
#include "tls/src/gw_clock.h"
#include "tls/src/tls_util.h"

namespace {

// Counts connections of the whole process, so several listeners share one limit, and a stopping
// listener also waits for the connections of the others.
std::atomic<int> g_live{0};

// The two contexts belong to this record and are freed by proxy_serve_ctl; the root, its key, the
// resolver, ev and stop are borrowed and must outlast the serving call.
struct server_rec {
    X509 *root;
    EVP_PKEY *root_key;
    SSL_CTX *sctx;
    SSL_CTX *cctx;
    proxy_resolve_fn resolve;
    resolver *r;
    const EV *ev;
    const std::atomic<int> *stop;
};

// Allocated by serve_server; once the thread has started it belongs to the thread, and conn_close
// frees it.
struct conn_arg {
    server_rec *srv;
    int fd;
};

// A null stop word means the server is never asked to stop.
bool stopping(const std::atomic<int> *stop) { return stop && stop->load() != 0; }

int set_nonblock(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return 0;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}

// Waits for fd to allow ev, in slices of at most 500 ms, until deadline (monotonic ms).
// 1 ready, 0 time is up or the stop word is set, -1 error.
int wait_fd(int fd, short ev, int64_t deadline, const std::atomic<int> *stop) {
    for (;;) {
        if (stopping(stop)) return 0;
        // With 1200 ms left the polls last at most 500, 500 and 200 ms, so a stop request is
        // noticed within about half a second.
        int64_t left = deadline - gw_now_ms();
        if (left <= 0) return 0;
        struct pollfd p = {fd, ev, 0};
        int r = poll(&p, 1, (int)(left < 500 ? left : 500));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // An error or hang-up also counts as ready; the next SSL call then reports it.
        if (r > 0) return 1;
    }
}

// Server handshake on a non-blocking socket, bounded as a whole.
int accept_bounded(SSL *ssl, int fd, const std::atomic<int> *stop) {
    // Fixed once for all rounds, so a client that sends a byte now and then cannot stretch the
    // handshake.
    int64_t deadline = gw_now_ms() + PROXY_HANDSHAKE_MS;
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1) return 1;
        int e = SSL_get_error(ssl, r);
        short ev;
        if (e == SSL_ERROR_WANT_READ) ev = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
        else return 0;
        if (wait_fd(fd, ev, deadline, stop) != 1) return 0;
    }
}

// Moves bytes from one side to the other: bytes moved (> 0), 0 when nothing was there
// to move, -1 to end the relay.
long move(SSL *from, SSL *to, const std::atomic<int> *stop) {
    // 16384 bytes is the largest plaintext a TLS record may carry.
    char buf[16384];
    long moved = 0;
    // Repeats while decrypted bytes remain inside the SSL, because poll on the socket cannot see
    // them.
    do {
        ERR_clear_error();
        int n = SSL_read(from, buf, sizeof buf);
        if (n <= 0) {
            int e = SSL_get_error(from, n);
            // Not an end of stream: the rest of a record has yet to arrive, or TLS itself has to
            // write first.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return moved;
            return -1;
        }
        int off = 0;
        // Restarts after each successful write, so it limits a stall and not the whole transfer.
        // While this loop waits, relay serves neither direction.
        int64_t deadline = gw_now_ms() + PROXY_IDLE_MS;
        while (off < n) {
            ERR_clear_error();
            // After a WANT result, off is unchanged and the same buffer and length are passed
            // again, as OpenSSL requires for a repeated write.
            int w = SSL_write(to, buf + off, n - off);
            if (w > 0) {
                off += w;
                deadline = gw_now_ms() + PROXY_IDLE_MS;
                continue;
            }
            int e = SSL_get_error(to, w);
            short ev;
            if (e == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
            else if (e == SSL_ERROR_WANT_READ) ev = POLLIN;
            else return -1;
            // A reader that pauses (a paused video, a save dialog) is waited for up to
            // the idle limit; the stop word is looked at every 500 ms.
            if (wait_fd(SSL_get_fd(to), ev, deadline, stop) != 1) return -1;
        }
        moved += n;
    } while (SSL_pending(from) > 0);
    return moved;
}

// Returns when either side ends or fails, the stop word is set or the idle limit passes. Closing
// both connections is left to conn_thread.
void relay(SSL *b, int bfd, SSL *o, int ofd, const std::atomic<int> *stop) {
    // With blocking sockets, a read on a quiet side would hold up traffic from the other.
    set_nonblock(bfd, true);
    set_nonblock(ofd, true);
    // Read whole socket buffers at once; the loop below looks at SSL_has_pending, so
    // records read ahead are never left waiting for a poll.
    SSL_set_read_ahead(b, 1);
    SSL_set_read_ahead(o, 1);
    int64_t last = gw_now_ms();
    for (;;) {
        if (stopping(stop)) return;
        bool progress = false;
        if (SSL_has_pending(b)) {
            long m = move(b, o, stop);
            if (m < 0) return;
            progress |= m > 0;
        }
        if (SSL_has_pending(o)) {
            long m = move(o, b, stop);
            if (m < 0) return;
            progress |= m > 0;
        }
        // Pending data can be just part of a record, and move then returns 0. Only real progress
        // skips the poll, otherwise this loop would spin until the rest arrived.
        if (progress) {
            last = gw_now_ms();
            continue;
        }
        struct pollfd p[2] = {{bfd, POLLIN, 0}, {ofd, POLLIN, 0}};
        int r = poll(p, 2, 500);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || stopping(stop)) return;
        if (r == 0) {
            if (gw_now_ms() - last >= PROXY_IDLE_MS) return;
            continue;
        }
        // Errors and hang-ups go to move as well, so data still buffered is passed on before
        // SSL_read reports the end.
        const short ready = POLLIN | POLLERR | POLLHUP;
        if ((p[0].revents & ready) && move(b, o, stop) < 0) return;
        if ((p[1].revents & ready) && move(o, b, stop) < 0) return;
        last = gw_now_ms();
    }
}

void verdict(const EV *ev, const char *host, int ok, const char *addr) {
    if (ev && ev->verdict) ev->verdict(ev->user, host, ok, addr);
}

// The count drops last, since a waiting serve_server may let the contexts be freed as soon as it
// reads zero. With a null ssl only the descriptor, the argument and the count are dealt with.
void conn_close(conn_arg *a, SSL *ssl) {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(a->fd);
    free(a);
    g_live.fetch_sub(1);
}

void serve_server(server_rec *srv, int lfd) {
    const std::atomic<int> *stop = srv->stop;
    for (;;) {
        // Without a stop word the thread simply blocks in accept4; with one, it polls in 500 ms
        // slices to look at the word.
        if (stop) {
            if (stopping(stop)) break;
            struct pollfd p = {lfd, POLLIN, 0};
            int r = poll(&p, 1, 500);
            if (stopping(stop)) break;
            if (r <= 0) {
                if (r < 0 && errno != EINTR && errno != EAGAIN) break;
                continue;
            }
            if (p.revents & POLLNVAL) break;
        }
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors mean the listener itself is unusable; others are treated as passing and
            // the loop goes on.
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;
            // The waiting connection stays queued when descriptors run out, so without a pause
            // accept4 would fail again at once.
            if (errno == EMFILE || errno == ENFILE) usleep(100000);
            continue;
        }
        // fetch_add returns the old value, hence the + 1: with PROXY_MAX_LIVE connections open,
        // the next one is counted, found over the limit, uncounted and closed. Counting before the
        // thread starts also lets the final wait see it.
        if (g_live.fetch_add(1) + 1 > PROXY_MAX_LIVE) {
            g_live.fetch_sub(1);
            close(fd);
            continue;
        }
        conn_arg *a = (conn_arg *)malloc(sizeof(conn_arg));
        pthread_t t;
        pthread_attr_t at;
        bool started = false;
        if (a) {
            a->srv = srv;
            a->fd = fd;
            pthread_attr_init(&at);
            pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
            started = pthread_create(&t, &at, conn_thread, a) == 0;
            pthread_attr_destroy(&at);
        }
        // Covers a failed allocation as well as a failed thread start; free accepts null.
        if (!started) {
            free(a);
            g_live.fetch_sub(1);
            close(fd);
        }
    }
    while (g_live.load(std::memory_order_seq_cst) > 0) usleep(50000);
}

}  // namespace

int proxy_live() { return g_live.load(); }

// Returns a listening IPv4 socket that the caller must close, or -1. SO_REUSEADDR lets a restarted
// server bind while old connections linger in TIME_WAIT.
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

// Runs inside SSL_accept, before the certificate is chosen, so the leaf can match the name the
// client asked for. A failure to mint or install it aborts the handshake with an alert.
int sni_cb(SSL *ssl, int *alert, void *arg) {
    server_rec *srv = (server_rec *)arg;
    const char *host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!host || !*host) return SSL_TLSEXT_ERR_NOACK;
    X509 *leaf = nullptr;
    EVP_PKEY *key = nullptr;
    if (!ca_leaf_mint(srv->root, srv->root_key, host, &leaf, &key) ||
        SSL_use_certificate(ssl, leaf) != 1 || SSL_use_PrivateKey(ssl, key) != 1) {
        X509_free(leaf);
        EVP_PKEY_free(key);
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // The SSL holds its own references by now, so these only drop the local ones.
    X509_free(leaf);
    EVP_PKEY_free(key);
    if (srv->ev && srv->ev->minted) srv->ev->minted(srv->ev->user, host);
    return SSL_TLSEXT_ERR_OK;
}

// Returns 1 even when no bytes were waiting; 0 means the relay should end.
int pump(SSL *from, SSL *to, const std::atomic<int> *stop) { return move(from, to, stop) >= 0; }

void *conn_thread(void *arg) {
    conn_arg *a = (conn_arg *)arg;
    server_rec *srv = a->srv;
    const EV *ev = srv->ev;
    SSL *ssl = SSL_new(srv->sctx);
    BIO *bio = ssl ? tls_socket_bio(a->fd) : nullptr;
    if (!ssl || !bio) {
        BIO_free(bio);
        conn_close(a, nullptr);
        if (ssl) SSL_free(ssl);
        return nullptr;
    }
    SSL_set_bio(ssl, bio, bio);
    set_nonblock(a->fd, true);
    if (!accept_bounded(ssl, a->fd, srv->stop)) {
        SSL_free(ssl);
        conn_close(a, nullptr);
        return nullptr;
    }
    // The page and the origin dial run on a blocking socket with bounded writes.
    set_nonblock(a->fd, false);
    struct timeval tv = {5, 0};
    setsockopt(a->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // Copied out with a bound of 255 characters; an empty string stands for a client that sent no
    // name.
    char host[256] = "";
    const char *sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sn) snprintf(host, sizeof host, "%s", sn);
    int64_t node = 0, net = 0;
    if (ev && ev->sync) ev->sync(ev->user, &node, &net);

    page_details d;
    memset(&d, 0, sizeof d);
    d.host = host;
    d.node = node;
    d.net = net;
    origin o;
    memset(&o, 0, sizeof o);
    if (host[0] && srv->resolve && srv->resolve(host, &o, srv->r)) {
        SSL *os = nullptr;
        int ofd = -1;
        char diag[288] = "";
        int v = dane_connect(srv->cctx, o.addr, o.port, host, o.usage, o.selector, o.mtype, o.data,
                             o.len, &os, &ofd, diag, sizeof diag);
        // Reported before relaying, so the listener of the event hears of the connection when it
        // opens, not when it ends.
        verdict(ev, host, v == DANE_OK, o.addr);
        if (v == DANE_OK) {
            relay(ssl, a->fd, os, ofd, srv->stop);
            SSL_shutdown(os);
            SSL_free(os);
            close(ofd);
        } else {
            // The page details point at o and diag, which stay alive until serve_error has
            // returned.
            d.addr = o.addr;
            d.port = o.port;
            d.origin_present = 1;
            d.usage = o.usage;
            d.selector = o.selector;
            d.mtype = o.mtype;
            d.data = o.data;
            d.len = o.len;
            d.diag = diag;
            if (v == DANE_MISMATCH)
                serve_error(ssl, 502, ERR_MISMATCH_TITLE, ERR_MISMATCH_EXPL, &d);
            else if (v == DANE_UNREACHABLE)
                serve_error(ssl, 504, ERR_UNREACHABLE_TITLE, ERR_UNREACHABLE_EXPL, &d);
            else
                serve_error(ssl, 502, ERR_TLS_TITLE, ERR_TLS_EXPL, &d);
        }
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
    conn_close(a, ssl);
    return nullptr;
}

int proxy_serve_ctl(int lfd, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve,
                    resolver *r, const EV *ev, const std::atomic<int> *stop) {
    // The record lives until the process ends: detached connection threads may still be
    // finishing when a listener without a stop word returns.
    server_rec *srv = new server_rec{root, root_key, nullptr, nullptr, resolve, r, ev, stop};
    srv->sctx = SSL_CTX_new(TLS_server_method());
    srv->cctx = dane_client_ctx();
    if (!srv->sctx || !srv->cctx ||
        SSL_CTX_set_min_proto_version(srv->sctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(srv->sctx);
        SSL_CTX_free(srv->cctx);
        delete srv;
        return 1;
    }
    // Set before the first accept: the context has no certificate of its own, so each handshake
    // relies on sni_cb, which finds the root key through srv.
    SSL_CTX_set_tlsext_servername_callback(srv->sctx, sni_cb);
    SSL_CTX_set_tlsext_servername_arg(srv->sctx, srv);
    serve_server(srv, lfd);
    // Every connection has ended: the contexts can go.
    SSL_CTX_free(srv->sctx);
    SSL_CTX_free(srv->cctx);
    delete srv;
    return 0;
}

// Without a stop word this returns only after a setup failure or once the listener becomes
// unusable.
int proxy_serve(int lfd, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve, resolver *r) {
    return proxy_serve_ctl(lfd, root, root_key, resolve, r, nullptr, nullptr);
}

// Owns the listener it opens and closes it after serving; 1 stands for a failed bind as well as a
// failed setup.
int proxy_run(const char *ip, int port, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve,
              resolver *r) {
    int fd = proxy_listen(ip, port);
    if (fd < 0) return 1;
    int rc = proxy_serve(fd, root, root_key, resolve, r);
    close(fd);
    return rc;
}
