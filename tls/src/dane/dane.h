// The gateway's outgoing TLS connection to an origin, authenticated only by the owner's
// TLSA pin (DANE-EE), never by certificate chains.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

enum {
    DANE_OK = 0,           // the origin's key matches the pin
    DANE_MISMATCH = 1,     // no TLSA record matched
    DANE_UNREACHABLE = 2,  // bad address, connect failed or timed out
    DANE_TLS_ERROR = 3,    // any other failure
};

// A client context: TLS 1.2 or later, DANE enabled. Null on failure.
SSL_CTX *dane_client_ctx();

// Connects to ip:port (IPv4 text) and runs the handshake with server name host, checked
// against the one TLSA record (usage, selector, mtype, data). On verdict 0 with both outs
// given the caller receives the connection and socket; otherwise they are null and -1 and
// everything is closed. msg (when given) receives a one-line diagnostic.
int dane_connect(SSL_CTX *ctx, const char *ip, int port, const char *host, uint8_t usage,
                 uint8_t selector, uint8_t mtype, const uint8_t *data, size_t len, SSL **out_ssl,
                 int *out_fd, char *msg, size_t msg_cap);

// One-shot check with its own context; the connection is closed.
int dane_dial(const char *ip, int port, const char *host, uint8_t usage, uint8_t selector,
              uint8_t mtype, const uint8_t *data, size_t len, char *msg, size_t msg_cap);

// SHA-256 of the certificate's DER SubjectPublicKeyInfo. 1 or 0.
int dane_spki_sha256(X509 *cert, uint8_t out[32]);
