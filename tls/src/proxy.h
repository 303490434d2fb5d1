// The DANE-checking TLS proxy: terminates the browser's TLS with a leaf minted for its
// server name, resolves the host, dials the origin under its pin and relays, or answers
// with an error page.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

struct origin;
struct resolver;

typedef int (*proxy_resolve_fn)(const char *host, origin *out, resolver *r);

// Event hooks of the gateway, in slot order. Any hook may be null.
struct EV {
    void (*minted)(void *user, const char *host);
    void (*verdict)(void *user, const char *host, int ok, const char *origin_addr);
    void *user;
    void (*sync)(void *user, int64_t *node, int64_t *net);
};

// Live connections over every proxy listener together.
constexpr int PROXY_MAX_LIVE = 8;
// The browser's whole handshake must finish within this time.
constexpr int PROXY_HANDSHAKE_MS = 10000;
// A relay with no traffic either way for this long ends.
constexpr int PROXY_IDLE_MS = 120000;

int proxy_listen(const char *ip, int port);
int proxy_serve_ctl(int lfd, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve,
                    resolver *r, const EV *ev, const std::atomic<int> *stop);
int proxy_serve(int lfd, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve, resolver *r);
int proxy_run(const char *ip, int port, X509 *root, EVP_PKEY *root_key, proxy_resolve_fn resolve,
              resolver *r);

int sni_cb(SSL *ssl, int *alert, void *server);
void *conn_thread(void *arg);
// Moves what one side holds to the other; 1 to go on, 0 to end the relay. A full
// receiver is waited for up to the idle limit, looking at the stop word every 500 ms.
int pump(SSL *from, SSL *to, const std::atomic<int> *stop);

// Live connection count (for the gateway's stop and the tests).
int proxy_live();
