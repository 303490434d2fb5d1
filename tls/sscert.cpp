/*
 * Keeps self-signed server certificates as PEM pairs on disk and reads the certificate that a live
 * TLS server presents. The webproxy_origin calls turn a name into two file paths and pass them to
 * the sscert calls, which take paths from any caller. Both routes end in the same result, a
 * 32-byte SHA-256 pin of the certificate's public key. Success is 1 and failure 0, and an output
 * buffer counts only after a 1.
 */
#include "tls/sscert.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "ground/dbfile.h"
#include "platform/platform.h"
#include "tls/ca.h"
#include "tls/dane/dane.h"
#include "tls/tls_util.h"

namespace {

// 3650 days of 86400 seconds.
constexpr long ORIGIN_LIFE = 315360000L;

// For the name "shop" and "crt" the file is "origin-shop.vexo.crt". A third call overwrites the
// path the first one returned, so a caller that keeps a path must copy it.
const char *origin_path(const char *name, const char *ext) {
    static char bufs[2][700];
    static int turn = 0;
    char *b = bufs[turn];
    turn ^= 1;
    char file[300];
    snprintf(file, sizeof file, "origin-%s.vexo.%s", name ? name : "", ext);
    return platform_data_path(file, b, 700);
}

bool readable(const char *path) { return access(path, R_OK) == 0; }

// The caller owns the returned certificate. Any failing step returns null and the smart pointer
// frees the partly built one.
X509 *make_cert(EVP_PKEY *key, const char *host, int wildcard) {
    tls_x509_ptr c(X509_new());
    // Version numbers count from zero, so 2 means X.509 v3, which the extensions below need.
    if (!c || !X509_set_version(c.get(), 2) || !tls_rand_serial(c.get()) ||
        !tls_set_validity(c.get(), ORIGIN_LIFE) ||
        !X509_set_pubkey(c.get(), key))
        return nullptr;
    X509_NAME *nm = X509_get_subject_name(c.get());
    // The subject is also set as the issuer, as a self-signed certificate requires. OpenSSL limits
    // a common name to 64 characters, so a longer host fails here.
    if (!X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_UTF8, (const unsigned char *)host, -1,
                                    -1, 0) ||
        !X509_set_issuer_name(c.get(), nm))
        return nullptr;
    // A wildcard does not cover the bare name, so both are listed: "shop.vexo" gives
    // "DNS:shop.vexo,DNS:*.shop.vexo".
    char san[600];
    if (wildcard)
        snprintf(san, sizeof san, "DNS:%s,DNS:*.%s", host, host);
    else
        snprintf(san, sizeof san, "DNS:%s", host);
    X509V3_CTX ctx;
    // Issuer and subject are the same certificate. The "hash" key identifier is computed from the
    // subject's public key, which must therefore be set already.
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    if (!add_ext(c.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
        !add_ext(c.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !add_ext(c.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
        !add_ext(c.get(), &ctx, NID_subject_key_identifier, "hash") ||
        !add_ext(c.get(), &ctx, NID_subject_alt_name, san))
        return nullptr;
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(c.get(), key, EVP_sha256()) <= 0) return nullptr;
    return c.release();
}

}  // namespace

const char *webproxy_origin_crt(const char *name) { return origin_path(name, "crt"); }
const char *webproxy_origin_key(const char *name) { return origin_path(name, "key"); }

// Only reads the certificate: it never makes a pair and does not look at the key file.
int webproxy_origin_probe(const char *name, uint8_t pin[32]) {
    if (!name || !*name || !pin) return 0;
    return sscert_spki(webproxy_origin_crt(name), pin);
}

int webproxy_origin_ensure(const char *name, int wildcard, uint8_t pin[32], int *created) {
    if (created) *created = 0;
    if (!name || !*name || !pin) return 0;
    // The paths are copied out of the shared static buffers, so later path calls cannot change
    // them.
    char host[300], crt[700], key[700];
    snprintf(host, sizeof host, "%s.vexo", name);
    snprintf(crt, sizeof crt, "%s", webproxy_origin_crt(name));
    snprintf(key, sizeof key, "%s", webproxy_origin_key(name));
    return sscert_ensure(host, crt, key, wildcard, pin, created);
}

int webproxy_origin_wildcard(const char *name) {
    if (!name || !*name) return 0;
    return sscert_wildcard(webproxy_origin_crt(name));
}

int webproxy_origin_delete(const char *name) {
    if (!name || !*name) return 0;
    char crt[700], key[700];
    snprintf(crt, sizeof crt, "%s", webproxy_origin_crt(name));
    snprintf(key, sizeof key, "%s", webproxy_origin_key(name));
    // Both files are tried before the results are combined, so a missing certificate does not keep
    // the key from being removed.
    int a = unlink(crt) == 0;
    int b = unlink(key) == 0;
    return a || b;
}

int sscert_spki(const char *crt_path, uint8_t pin[32]) {
    if (!crt_path || !pin) return 0;
    tls_x509_ptr c(tls_read_cert_pem(crt_path));
    return c && dane_spki_sha256(c.get(), pin);
}

int sscert_wildcard(const char *crt_path) {
    if (!crt_path) return 0;
    tls_x509_ptr c(tls_read_cert_pem(crt_path));
    if (!c) return 0;
    GENERAL_NAMES *gens =
        (GENERAL_NAMES *)X509_get_ext_d2i(c.get(), NID_subject_alt_name, nullptr, nullptr);
    if (!gens) return 0;
    int found = 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(gens) && !found; i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(gens, i);
        if (g->type != GEN_DNS) continue;
        // The string carries its own length, which is checked before the first two bytes are read.
        const unsigned char *s = ASN1_STRING_get0_data(g->d.dNSName);
        int n = ASN1_STRING_length(g->d.dNSName);
        found = n >= 2 && s[0] == '*' && s[1] == '.';
    }
    GENERAL_NAMES_free(gens);
    return found;
}

int sscert_ensure(const char *host, const char *crt_path, const char *key_path, int wildcard,
                  uint8_t pin[32], int *created) {
    if (created) *created = 0;
    if (!host || !*host || !crt_path || !key_path || !pin) return 0;
    // A link at either name is refused and left as it is, never replaced.
    const bool crt_ok = idx_file_check(crt_path), key_ok = idx_file_check(key_path);  // each said
    if (!crt_ok || !key_ok) return 0;
    // An existing pair is kept as it is: host and wildcard matter only for a new one. If just one
    // file is readable, both are replaced and the pin changes with the new key.
    if (readable(crt_path) && readable(key_path)) return sscert_spki(crt_path, pin);
    tls_pkey_ptr k(tls_p256_key());
    if (!k) return 0;
    tls_x509_ptr c(make_cert(k.get(), host, wildcard));
    // The pin is filled before the files are written, so it may hold a value even when the write
    // fails and 0 is returned.
    if (!c || !dane_spki_sha256(c.get(), pin)) return 0;
    // Key first, each through a private temporary file renamed over the old one, so the
    // key is never readable by others and a pair on disk is never half written.
    if (!tls_write_key_pem(key_path, k.get()) || !tls_write_cert_pem(crt_path, c.get()))
        return 0;
    if (created) *created = 1;
    return 1;
}

int sscert_probe(const char *host, int port, const char *sni, const char *save_path,
                 uint8_t pin[32], char *subject, size_t subject_cap, time_t *expiry, char *msg,
                 size_t msg_cap) {
    if (msg && msg_cap) msg[0] = 0;
    if (!host || !*host || !pin) {
        tls_say(msg, msg_cap, "bad args");
        return 0;
    }
    if (port <= 0) port = 443;
    char portstr[16];
    snprintf(portstr, sizeof portstr, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int fd = -1;
    if (getaddrinfo(host, portstr, &hints, &res) == 0) {
        // Tries the resolved addresses in order and stops at the first that connects.
        for (struct addrinfo *a = res; a && fd < 0; a = a->ai_next)
            fd = tls_tcp_connect(a->ai_addr, (unsigned)a->ai_addrlen, 5000);
        freeaddrinfo(res);
    }
    if (fd < 0) {
        tls_say(msg, msg_cap, "cannot reach %s:%d", host, port);
        return 0;
    }
    // Limits each blocking read or write to 5 seconds, not the handshake as a whole.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    tls_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        ::close(fd);
        tls_say(msg, msg_cap, "ssl ctx");
        return 0;
    }
    // Self-signed certificates must get through the handshake to be read, so a result of 1 says
    // nothing about trust.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    tls_ssl_ptr ssl(SSL_new(ctx.get()));
    BIO *bio = ssl ? tls_socket_bio(fd) : nullptr;
    if (!bio) {
        ::close(fd);
        tls_say(msg, msg_cap, "ssl new");
        return 0;
    }
    // One BIO serves both directions, and the SSL object owns it from here on.
    SSL_set_bio(ssl.get(), bio, bio);
    // A server may choose its certificate by this name, so it can decide which pin comes back.
    SSL_set_tlsext_host_name(ssl.get(), const_cast<char *>(sni && *sni ? sni : host));
    int ok = 0, up = 1;
    // The peer certificate is borrowed from the SSL object: it is not freed here and must not be
    // used after the reset below.
    if (SSL_connect(ssl.get()) != 1) {
        up = 0;
        tls_say(msg, msg_cap, "TLS handshake to %s failed", host);
    } else if (X509 *peer = SSL_get0_peer_certificate(ssl.get()); !peer) {
        tls_say(msg, msg_cap, "%s served no certificate", host);
    } else if (!dane_spki_sha256(peer, pin)) {
        tls_say(msg, msg_cap, "%s served no certificate", host);
    } else if (save_path && *save_path && !tls_write_cert_pem(save_path, peer)) {
        tls_say(msg, msg_cap, "cannot save %s", save_path);
    } else {
        if (subject && subject_cap)
            X509_NAME_oneline(X509_get_subject_name(peer), subject, (int)subject_cap);
        if (expiry) {
            *expiry = 0;
            // Certificate times are UTC, hence timegm. An expiry of 0 means the date could not be
            // converted.
            struct tm tm;
            if (ASN1_TIME_to_tm(X509_get0_notAfter(peer), &tm) == 1) *expiry = timegm(&tm);
        }
        ok = 1;
    }
    // OpenSSL does not allow a shutdown after a failed handshake.
    if (up) SSL_shutdown(ssl.get());
    ssl.reset();
    ::close(fd);
    return ok;
}
