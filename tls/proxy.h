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

// Live connections over every proxy listener together: a browser opens six or more per
// host, so the bound is that of the slot table (256, fewer when files are scarce); a
// connection beyond it waits briefly for a slot (gw_slots.h).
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

// The server-name callback: resolves the host and starts the origin's dial at once, so
// that it runs alongside the rest of the browser's handshake, then installs the host's leaf.
int sni_cb(SSL *ssl, int *alert, void *server);
void *conn_thread(void *arg);

// Connections being served (waiting for a slot, in a handshake or relaying).
int proxy_live();
// Sets the live-connection bound of the proxy listeners (tests); 0 restores the default.
void proxy_set_max_live(int n);
// Minted leaves are kept per host and served again while they have more than this left.
constexpr long PROXY_LEAF_REUSE_S = 86400;
constexpr int PROXY_LEAF_CACHE = 64;
