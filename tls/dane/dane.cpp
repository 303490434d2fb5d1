/*
 * Opens a TLS connection to an origin and accepts it only when the presented key matches a given
 * TLSA record. A dane_dialer holds all state of one dial: dane_dial_start begins the TCP connect,
 * dane_dial_step moves it through handshake to verdict, and dane_dial_take hands over or closes
 * the result. dane_connect drives the same steps in a blocking loop, and dane_dial wraps that as a
 * check. The context is only stored at the start, so it must live until the first step has built
 * the SSL object from it.
 */
#include "tls/dane/dane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ground/codec.h"
#include "tls/gw_clock.h"
#include "tls/tls_util.h"

namespace {

// The handshake gets its own limit after the connect's, so a full dial may take about 5 + 5 = 10
// seconds. IO_SECONDS is also the send and receive limit of a connection handed over.
constexpr int CONNECT_MS = 5000;
constexpr int IO_SECONDS = 5;

}  // namespace

SSL_CTX *dane_client_ctx() {
    tls_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return nullptr;
    // SSL_dane_enable on a connection works only if its context was enabled first.
    if (SSL_CTX_dane_enable(ctx.get()) <= 0) return nullptr;
    return ctx.release();
}

// Hashes the algorithm and key together, as a TLSA record with selector 1 and matching type 1
// does, so the hex in a mismatch message can be compared with such a pin. i2d allocates der, which
// is freed here; pk belongs to the certificate.
int dane_spki_sha256(X509 *cert, uint8_t out[32]) {
    if (!cert || !out) return 0;
    X509_PUBKEY *pk = X509_get_X509_PUBKEY(cert);
    unsigned char *der = nullptr;
    int n = pk ? i2d_X509_PUBKEY(pk, &der) : -1;
    if (n <= 0 || !der) return 0;
    SHA256(der, (size_t)n, out);
    OPENSSL_free(der);
    return 1;
}

namespace {

// Ends the dial from any phase and can be called again, since ssl and fd are reset. Clearing the
// thread's OpenSSL error queue keeps this failure from being blamed on the next connection served
// by the same thread.
void dial_fail(dane_dialer *d, int verdict) {
    if (d->ssl) SSL_free(d->ssl);
    if (d->fd >= 0) ::close(d->fd);
    d->ssl = nullptr;
    d->fd = -1;
    d->phase = 2;
    d->verdict = verdict;
    ERR_clear_error();
}

// The handshake ended (hs == 1 completed, else failed): the verdict and its message.
int dial_verdict(dane_dialer *d, int hs) {
    long vr = SSL_get_verify_result(d->ssl);
    if (hs != 1) {
        tls_say(d->msg, d->msg_cap, "handshake failed (verify=%ld: %s)", vr,
            X509_verify_cert_error_string(vr));
        // A handshake that ran out of time also arrives here. Unless the certificate was already
        // found not to match, it counts as a TLS error.
        dial_fail(d, vr == X509_V_ERR_DANE_NO_MATCH ? DANE_MISMATCH : DANE_TLS_ERROR);
        return d->verdict;
    }
    // Without peer verification a wrong key still completes the handshake, so both the
    // DANE authority and a clean verification result are required.
    int depth = SSL_get0_dane_authority(d->ssl, nullptr, nullptr);
    if (depth >= 0 && vr == X509_V_OK) {
        tls_say(d->msg, d->msg_cap, "authenticated (DANE-EE match, depth=%d)", depth);
        d->phase = 2;
        d->verdict = DANE_OK;
        return DANE_OK;
    }
    // The certificate is only borrowed, so it is not freed. It must be read before dial_fail frees
    // the connection.
    X509 *peer = SSL_get0_peer_certificate(d->ssl);
    uint8_t dg[32];
    if (peer && dane_spki_sha256(peer, dg)) {
        char hex[65];
        idx_bytes_to_hex(dg, 32, hex);
        tls_say(d->msg, d->msg_cap, "verify=%ld: %s \xE2\x80\x94 origin presented spki-sha256 %s", vr,
            X509_verify_cert_error_string(vr), hex);
    } else {
        tls_say(d->msg, d->msg_cap, "verify=%ld: %s", vr, X509_verify_cert_error_string(vr));
    }
    SSL_shutdown(d->ssl);
    dial_fail(d, DANE_MISMATCH);
    return DANE_MISMATCH;
}

}  // namespace

int dane_dial_start(dane_dialer *d, SSL_CTX *ctx, const char *ip, int port, const char *host,
                    uint8_t usage, uint8_t selector, uint8_t mtype, const uint8_t *data, size_t len,
                    char *msg, size_t msg_cap) {
    *d = dane_dialer{};
    d->msg = msg;
    d->msg_cap = msg_cap;
    d->port = port;
    snprintf(d->ip, sizeof d->ip, "%s", ip ? ip : "");
    if (msg && msg_cap) msg[0] = 0;
    // ip, host and data are copied into the dialer, so the caller may drop them after this
    // returns. A host has room for 255 characters, and 64 data bytes hold up to a SHA-512 digest.
    if (!ctx || !host || strlen(host) >= sizeof d->host || len > sizeof d->data || (len && !data)) {
        tls_say(msg, msg_cap, "ssl alloc");
        dial_fail(d, DANE_TLS_ERROR);
        return d->verdict;
    }
    d->ctx = ctx;
    snprintf(d->host, sizeof d->host, "%s", host);
    d->usage = usage;
    d->selector = selector;
    d->mtype = mtype;
    if (len) memcpy(d->data, data, len);
    d->len = len;
    // Only the connect starts here; the TLS side is made while it completes.
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    // The cast above would turn port 70000 into 4464; the range check refuses it before a socket
    // is opened.
    bool ok = ip && port > 0 && port <= 65535 && inet_pton(AF_INET, ip, &sa.sin_addr) == 1;
    if (ok) d->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (d->fd >= 0) {
        int one = 1;
        // Small requests go out at once; the relay moves whole buffers anyway.
        setsockopt(d->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = ::connect(d->fd, (struct sockaddr *)&sa, sizeof sa);
        // EINPROGRESS is the normal answer of a non-blocking connect. Its real outcome is read
        // later, in dane_dial_step.
        ok = rc == 0 || errno == EINPROGRESS;
    }
    if (!ok || d->fd < 0) {
        tls_say(msg, msg_cap, "connect %s:%d failed", ip ? ip : "", port);
        dial_fail(d, DANE_UNREACHABLE);
        return d->verdict;
    }
    d->deadline = gw_now_ms() + CONNECT_MS;
    d->want = POLLOUT;
    return DANE_PENDING;
}

namespace {

// The connection object checked against the one TLSA record: 1, or 0 with the verdict set.
int dial_setup(dane_dialer *d) {
    d->ssl = SSL_new(d->ctx);
    if (!d->ssl) {
        tls_say(d->msg, d->msg_cap, "ssl alloc");
        dial_fail(d, DANE_TLS_ERROR);
        return 0;
    }
    SSL_set_tlsext_host_name(d->ssl, d->host);
    // The pin replaces chain validation: the verdict is read from the DANE result below.
    SSL_set_verify(d->ssl, SSL_VERIFY_NONE, nullptr);
    // Must come before the record is added, which needs DANE enabled on this connection.
    if (SSL_dane_enable(d->ssl, d->host) <= 0) {
        tls_say(d->msg, d->msg_cap, "dane_enable");
        dial_fail(d, DANE_TLS_ERROR);
        return 0;
    }
    // With a DANE-EE record the pinned key alone identifies the origin, so the names in its
    // certificate are not compared with host.
    SSL_dane_set_flags(d->ssl, DANE_FLAG_NO_DANE_EE_NAMECHECKS);
    int added = SSL_dane_tlsa_add(d->ssl, d->usage, d->selector, d->mtype, d->data, d->len);
    // Zero means OpenSSL cannot use the record, negative means an error. Both end the dial,
    // because there would be no pin to check against.
    if (added <= 0) {
        tls_say(d->msg, d->msg_cap, added < 0 ? "tlsa_add error" : "tlsa record unusable");
        dial_fail(d, DANE_TLS_ERROR);
        return 0;
    }
    BIO *bio = tls_socket_bio(d->fd);
    if (!bio) {
        tls_say(d->msg, d->msg_cap, "ssl alloc");
        dial_fail(d, DANE_TLS_ERROR);
        return 0;
    }
    // The connection takes over the BIO, used for both directions, so SSL_free releases it too.
    SSL_set_bio(d->ssl, bio, bio);
    return 1;
}

}  // namespace

int dane_dial_step(dane_dialer *d) {
    if (d->phase == 2) return d->verdict;
    // Runs once, on the first step, using the time in which the connect is still under way.
    if (!d->ssl && !dial_setup(d)) return d->verdict;
    if (d->phase == 0) {
        struct pollfd p = {d->fd, POLLOUT, 0};
        int r = ::poll(&p, 1, 0);
        if (r == 0) {
            if (gw_now_ms() < d->deadline) return DANE_PENDING;
            tls_say(d->msg, d->msg_cap, "connect %s:%d failed", d->ip, d->port);
            dial_fail(d, DANE_UNREACHABLE);
            return d->verdict;
        }
        int err = 0;
        socklen_t el = sizeof err;
        // A failed connect also makes the socket writable, so only SO_ERROR tells success from
        // failure.
        if (r < 0 || ::getsockopt(d->fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
            tls_say(d->msg, d->msg_cap, "connect %s:%d failed", d->ip, d->port);
            dial_fail(d, DANE_UNREACHABLE);
            return d->verdict;
        }
        // The handshake starts in this same call, with a fresh deadline rather than what the
        // connect left over.
        d->phase = 1;
        d->deadline = gw_now_ms() + IO_SECONDS * 1000;
    }
    // SSL_get_error also looks at the thread's error queue, where an old entry would make a mere
    // wait look like a failure.
    ERR_clear_error();
    int hs = SSL_connect(d->ssl);
    if (hs == 1) return dial_verdict(d, 1);
    int e = SSL_get_error(d->ssl, hs);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && gw_now_ms() < d->deadline) {
        // The handshake alternates between reading and writing, so the caller must poll for the
        // new want after each step.
        d->want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return DANE_PENDING;
    }
    return dial_verdict(d, 0);
}

void dane_dial_take(dane_dialer *d, SSL **ssl, int *fd) {
    if (ssl) *ssl = nullptr;
    if (fd) *fd = -1;
    // Without both outs a matched connection has no taker: it is closed, but the verdict stays
    // DANE_OK. dane_dial relies on this.
    if (d->verdict != DANE_OK || !ssl || !fd) {
        if (d->ssl && d->verdict == DANE_OK) SSL_shutdown(d->ssl);
        dial_fail(d, d->verdict);
        return;
    }
    // The send and receive limits below act only on a blocking socket.
    int fl = ::fcntl(d->fd, F_GETFL, 0);
    if (fl >= 0) ::fcntl(d->fd, F_SETFL, fl & ~O_NONBLOCK);
    struct timeval tv = {IO_SECONDS, 0};
    setsockopt(d->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(d->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    *ssl = d->ssl;
    *fd = d->fd;
    // Ownership has moved to the caller, so a later dane_dial_close finds nothing to close.
    d->ssl = nullptr;
    d->fd = -1;
}

// A dial closed midway keeps the verdict DANE_PENDING, so it must not be stepped again.
void dane_dial_close(dane_dialer *d) {
    if (d->phase != 2 || d->ssl || d->fd >= 0) dial_fail(d, d->verdict);
}

int dane_connect(SSL_CTX *ctx, const char *ip, int port, const char *host, uint8_t usage,
                 uint8_t selector, uint8_t mtype, const uint8_t *data, size_t len, SSL **out_ssl,
                 int *out_fd, char *msg, size_t msg_cap) {
    if (out_ssl) *out_ssl = nullptr;
    if (out_fd) *out_fd = -1;
    dane_dialer d;
    int v = dane_dial_start(&d, ctx, ip, port, host, usage, selector, mtype, data, len, msg, msg_cap);
    while (v == DANE_PENDING) {
        int64_t left = d.deadline - gw_now_ms();
        struct pollfd p = {d.fd, d.want, 0};
        // Waits in slices of at most 500 ms: with 1200 ms left, up to 500, 500 and 200. Once no
        // time is left the poll is skipped and dane_dial_step reports the timeout.
        if (left > 0 && ::poll(&p, 1, (int)(left < 500 ? left : 500)) < 0 && errno != EINTR) {
            tls_say(msg, msg_cap, "connect %s:%d failed", d.ip, d.port);
            dane_dial_close(&d);
            return DANE_UNREACHABLE;
        }
        v = dane_dial_step(&d);
    }
    dane_dial_take(&d, out_ssl, out_fd);
    return v;
}

int dane_dial(const char *ip, int port, const char *host, uint8_t usage, uint8_t selector,
              uint8_t mtype, const uint8_t *data, size_t len, char *msg, size_t msg_cap) {
    tls_ctx_ptr ctx(dane_client_ctx());
    if (!ctx) {
        if (msg && msg_cap) snprintf(msg, msg_cap, "client ctx");
        return DANE_TLS_ERROR;
    }
    return dane_connect(ctx.get(), ip, port, host, usage, selector, mtype, data, len, nullptr,
                        nullptr, msg, msg_cap);
}
