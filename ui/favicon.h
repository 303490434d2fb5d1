// Site icons: a small in-memory cache of icons by name, one background thread that fetches
// missing ones through the local TLS proxy (so the browser's DANE checks apply), and the
// decoders that turn a fetched body into RGBA pixels. Icons come from any name's owner, so
// the decoders bound every size before they allocate.
#pragma once
#include <cstddef>
#include <cstdint>

enum { FAVICON_MAX = 128, FAVICON_MAX_BODY = 262144, FAVICON_MAX_SIDE = 512, FAVICON_RETRY_S = 900 };
enum { FAV_NONE = 0, FAV_QUEUED = 1, FAV_READY = 2, FAV_FAILED = 3 };

// State of the name's icon (0 for an empty or over-long name, before favicon_boot, or when
// the cache is full and the name is not in it). Ready icons give their pixels (owned by the
// cache until favicon_stop), width and height to the outputs that are present.
int favicon_query(const char *name, const uint8_t **px, int *w, int *h);
void favicon_boot();
void favicon_stop();

// RGBA pixels, rows top first (malloc'd; the caller frees), or null. PNG, ICO (nesting up
// to four containers) and the bare 32-bit bitmap of ICO entries; at most 512 x 512.
uint8_t *decode_rgba_at(const uint8_t *b, size_t len, int *w, int *h, int depth);
uint8_t *decode_ico_at(const uint8_t *b, size_t len, int *w, int *h, int depth);

// The largest single allocation the PNG decoder was granted (tests); reset sets it to 0.
size_t decode_alloc_peak(int reset);

// The fetch the thread uses: body length and a malloc'd body, or 0. Null restores the real
// one (tls_loopback_get on port 8443 of host "<name>.vexo"). Tests only.
typedef size_t (*favicon_fetch_fn)(const char *host, const char *path, uint8_t **out, size_t max_len);
void favicon_set_fetch(favicon_fetch_fn fn);
