// One GET to a .vexo site through the local proxy, for the application's own use.
#pragma once
#include <cstddef>
#include <cstdint>

// Body length (>= 1) with *out a malloc'd buffer the caller frees, or 0 and *out null.
size_t tls_loopback_get(int port, const char *host, const char *path, uint8_t **out,
                        size_t max_len);
// Position of the first occurrence of needle, or -1.
long find_seq(const uint8_t *buf, size_t len, const void *needle, size_t nlen);
// Decodes chunked transfer coding in place; the decoded length, 0 when malformed.
size_t unchunk(uint8_t *buf, size_t len);
