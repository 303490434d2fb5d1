// Self-signed origin certificates for name owners: a P-256 pair per name in the data
// directory, whose key the owner publishes as the name's "3 1 1" TLSA pin.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Paths of a name's pair, "origin-<N>.vexo.crt" and ".key" in the data directory. They
// point into one of two static buffers used in turn (main thread only).
const char *webproxy_origin_crt(const char *name);
const char *webproxy_origin_key(const char *name);
int webproxy_origin_probe(const char *name, uint8_t pin[32]);
int webproxy_origin_ensure(const char *name, int wildcard, uint8_t pin[32], int *created);
int webproxy_origin_wildcard(const char *name);
int webproxy_origin_delete(const char *name);

int sscert_spki(const char *crt_path, uint8_t pin[32]);
int sscert_wildcard(const char *crt_path);
// Returns the pin of the pair at the two paths, making a new pair unless both files are
// readable. created is 1 only when a pair was written.
int sscert_ensure(const char *host, const char *crt_path, const char *key_path, int wildcard,
                  uint8_t pin[32], int *created);
// Fetches and pins the certificate a live TLS server presents (no verification).
int sscert_probe(const char *host, int port, const char *sni, const char *save_path,
                 uint8_t pin[32], char *subject, size_t subject_cap, time_t *expiry, char *msg,
                 size_t msg_cap);
