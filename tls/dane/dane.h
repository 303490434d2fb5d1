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

// A dial driven step by step without blocking, so that it can run alongside other work on
// the same thread (the proxy runs it during the browser's handshake).
constexpr int DANE_PENDING = -1;
struct dane_dialer {
    SSL *ssl = nullptr;
    int fd = -1;
    int phase = 0;          // 0 connecting, 1 handshaking, 2 done
    int verdict = DANE_PENDING;
    int64_t deadline = 0;   // gateway clock, ms
    short want = 0;         // poll events the dial waits for while pending
    char ip[64] = "";
    int port = 0;
    char *msg = nullptr;
    size_t msg_cap = 0;
    SSL_CTX *ctx = nullptr;  // what the TLS side is made of, once the connect is under way
    char host[256] = "";
    uint8_t usage = 0, selector = 0, mtype = 0;
    uint8_t data[64] = {};
    size_t len = 0;
};
// Starts the dial (the TCP connect is under way on return; the TLS side is made by the first
// step): DANE_PENDING, or a verdict when it failed at once. msg (when given) must outlive
// the dial.
int dane_dial_start(dane_dialer *d, SSL_CTX *ctx, const char *ip, int port, const char *host,
                    uint8_t usage, uint8_t selector, uint8_t mtype, const uint8_t *data, size_t len,
                    char *msg, size_t msg_cap);
// Moves the dial on as far as it can without waiting: DANE_PENDING (poll d->fd for d->want,
// at most until d->deadline) or the verdict.
int dane_dial_step(dane_dialer *d);
// After DANE_OK: hands over the connection and its socket (blocking again, with 5-second
// send and receive limits). Otherwise closes what is open.
void dane_dial_take(dane_dialer *d, SSL **ssl, int *fd);
// Closes whatever the dial still holds.
void dane_dial_close(dane_dialer *d);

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
