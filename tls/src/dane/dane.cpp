/*
 * Opens a TLS connection to an origin and accepts it only if the key presented matches one TLSA
 * record. dane_connect installs the record on a fresh SSL before it touches the network, then
 * connects, shakes hands and reads the DANE verdict. dane_client_ctx must have prepared the
 * context, because DANE on a connection depends on DANE on its context. On success the connection
 * goes to the caller or is closed, depending on whether both outputs were given; dane_dial uses
 * the closing form.
 */
#include "tls/src/dane/dane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ground/codec.h"
#include "tls/src/tls_util.h"

namespace {

constexpr int CONNECT_MS = 5000;
// Limits a single socket read or write, not the handshake as a whole.
constexpr int IO_SECONDS = 5;

// Does nothing without a buffer, so callers need not test msg; long text is cut to cap.
void say(char *msg, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char *msg, size_t cap, const char *fmt, ...) {
    if (!msg || cap == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, cap, fmt, ap);
    va_end(ap);
}

}  // namespace

// The smart pointer frees the context on the early returns, and release hands it to the caller.
SSL_CTX *dane_client_ctx() {
    tls_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return nullptr;
    if (SSL_CTX_dane_enable(ctx.get()) <= 0) return nullptr;
    return ctx.release();
}

// Hashes the whole encoded key structure, algorithm included, which is what selector 1 with
// matching type 1 covers. A null der makes i2d allocate the buffer, so it is freed here.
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

int dane_connect(SSL_CTX *ctx, const char *ip, int port, const char *host, uint8_t usage,
                 uint8_t selector, uint8_t mtype, const uint8_t *data, size_t len, SSL **out_ssl,
                 int *out_fd, char *msg, size_t msg_cap) {
    // Set before the first return, so a failed call leaves null and -1 in the outputs.
    if (out_ssl) *out_ssl = nullptr;
    if (out_fd) *out_fd = -1;
    if (msg && msg_cap) msg[0] = 0;
    if (!ctx || !host) {
        say(msg, msg_cap, "ssl alloc");
        return DANE_TLS_ERROR;
    }
    tls_ssl_ptr ssl(SSL_new(ctx));
    if (!ssl) {
        say(msg, msg_cap, "ssl alloc");
        return DANE_TLS_ERROR;
    }
    // Lets an origin that serves several names choose the right certificate.
    SSL_set_tlsext_host_name(ssl.get(), const_cast<char *>(host));
    // The pin replaces chain validation: the verdict is read from the DANE result below.
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    if (SSL_dane_enable(ssl.get(), host) <= 0) {
        say(msg, msg_cap, "dane_enable");
        return DANE_TLS_ERROR;
    }
    // With usage 3 the key alone identifies the origin, so the names in its certificate are not
    // compared with host.
    SSL_dane_set_flags(ssl.get(), DANE_FLAG_NO_DANE_EE_NAMECHECKS);
    // Negative means an internal error, zero a record OpenSSL cannot use. Both stop here, since
    // going on would leave no pin to match.
    int added = SSL_dane_tlsa_add(ssl.get(), usage, selector, mtype, data, len);
    if (added < 0) {
        say(msg, msg_cap, "tlsa_add error");
        return DANE_TLS_ERROR;
    }
    if (added == 0) {
        say(msg, msg_cap, "tlsa record unusable");
        return DANE_TLS_ERROR;
    }

    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    int fd = -1;
    // The range is tested on the int because the cast above wraps: 65537 would become port 1.
    if (ip && port > 0 && port <= 65535 && inet_pton(AF_INET, ip, &sa.sin_addr) == 1)
        fd = tls_tcp_connect((const struct sockaddr *)&sa, sizeof sa, CONNECT_MS);
    if (fd < 0) {
        say(msg, msg_cap, "connect %s:%d failed", ip ? ip : "", port);
        return DANE_UNREACHABLE;
    }
    struct timeval tv = {IO_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    BIO *bio = tls_socket_bio(fd);
    if (!bio) {
        ::close(fd);
        say(msg, msg_cap, "ssl alloc");
        return DANE_TLS_ERROR;
    }
    // From here the SSL owns the BIO, one reference serving both directions, while the descriptor
    // is still closed separately.
    SSL_set_bio(ssl.get(), bio, bio);

    ERR_clear_error();
    int hs = SSL_connect(ssl.get());
    // Read before ssl.reset below, because the verdict is stored in the SSL.
    long vr = SSL_get_verify_result(ssl.get());
    if (hs != 1) {
        say(msg, msg_cap, "handshake failed (verify=%ld: %s)", vr,
            X509_verify_cert_error_string(vr));
        ssl.reset();
        ::close(fd);
        ERR_clear_error();
        // A handshake can fail because of the pin itself; only that case counts as a mismatch.
        return vr == X509_V_ERR_DANE_NO_MATCH ? DANE_MISMATCH : DANE_TLS_ERROR;
    }
    // Without peer verification a wrong key still completes the handshake, so both the
    // DANE authority and a clean verification result are required.
    int depth = SSL_get0_dane_authority(ssl.get(), nullptr, nullptr);
    if (depth >= 0 && vr == X509_V_OK) {
        say(msg, msg_cap, "authenticated (DANE-EE match, depth=%d)", depth);
        // Ownership moves only when both outputs exist, as the caller needs the SSL and the
        // descriptor to close the connection.
        if (out_ssl && out_fd) {
            *out_ssl = ssl.release();
            *out_fd = fd;
        } else {
            SSL_shutdown(ssl.get());
            ssl.reset();
            ::close(fd);
        }
        return DANE_OK;
    }
    // Borrowed from the SSL, so it is not freed here and must be used before ssl.reset.
    X509 *peer = SSL_get0_peer_certificate(ssl.get());
    uint8_t dg[32];
    if (peer && dane_spki_sha256(peer, dg)) {
        char hex[65];
        idx_bytes_to_hex(dg, 32, hex);
        say(msg, msg_cap, "verify=%ld: %s \xE2\x80\x94 origin presented spki-sha256 %s", vr,
            X509_verify_cert_error_string(vr), hex);
    } else {
        say(msg, msg_cap, "verify=%ld: %s", vr, X509_verify_cert_error_string(vr));
    }
    SSL_shutdown(ssl.get());
    ssl.reset();
    ::close(fd);
    return DANE_MISMATCH;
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
