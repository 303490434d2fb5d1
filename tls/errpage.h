// The proxy's HTML error page.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

struct page_details {
    const char *host;      // server name, or null
    const char *addr;      // origin address text, or null
    int port;
    int origin_present;    // the host resolved to an origin
    uint8_t usage, selector, mtype;
    const uint8_t *data;   // the pin's association data
    size_t len;
    const char *diag;      // verdict message or the 404 detail
    int64_t node, net;     // heights
    int records_unread;    // the name's records could not be read (not "none published")
};

extern const char *const ERR_404_TITLE, *const ERR_404_EXPL;
extern const char *const ERR_MISMATCH_TITLE, *const ERR_MISMATCH_EXPL;
extern const char *const ERR_UNREACHABLE_TITLE, *const ERR_UNREACHABLE_EXPL;
extern const char *const ERR_TLS_TITLE, *const ERR_TLS_EXPL;
extern const char *const ERR_CHAIN_TITLE, *const ERR_CHAIN_EXPL;

void serve_error(SSL *ssl, int status, const char *title, const char *expl,
                 const page_details *d);
// Escapes text into out (always terminated when cap > 0); returns the length written.
size_t esc(char *out, size_t cap, const char *text);
// Builds the page body into out (cut to cap - 1 bytes); returns its length. Used by
// serve_error and the tests.
size_t errpage_body(char *out, size_t cap, int status, const char *title, const char *expl,
                    const page_details *d);
