// Serve store: the node's own small SQLite file "serve-<coin>.db" beside the chain db.
// It keeps every connected block's header (with its merged-mining proof), the raw bytes of
// the most recent 289 blocks (the block window), and the blocks that peers delivered and
// the sync engine has not yet taken (the stage). One handle per thread; WAL and a busy
// time-out let the mesh thread stage while the sync thread connects.
//
// A null handle makes every operation a no-op that reports "nothing" (0, -1, no rows).
#pragma once
#include <cstddef>
#include <cstdint>

struct serve_store;

// Window depth: after a put at window top h, heights below h - SERVE_WIN_DEPTH are gone.
constexpr int64_t SERVE_WIN_DEPTH = 288;
// Stage limits: rows older than this many seconds before the latest staging go, and at
// most this many of the most recently staged rows stay.
constexpr int64_t SERVE_STAGE_MAX_AGE = 3600;
constexpr int SERVE_STAGE_MAX_ROWS = 32;

// Opens (creating) the file; null when it cannot be opened or the schema fails.
serve_store *serve_store_open(const char *path);
void serve_store_close(serve_store *s);

// Opens a store that exists, only to read it: nothing is created; null when there is none.
serve_store *serve_store_open_existing(const char *path);

// Path of the serve store beside a chain db: "<dir>/serve-<coin>.db", or "serve-<coin>.db"
// when the chain db path has no "/". Returns 1, or 0 when the buffer is too small.
int serve_store_path(const char *chain_db_path, const char *coin, char *out, size_t cap);

// Records a connected block: replaces the header and window rows of that height, then
// drops window rows below win_top - 288. `hdr` is the block's header as it goes on the
// wire: the 80 header bytes followed by the merged-mining proof when the block carries
// one (hdr_len >= 80). Returns 1 when written, 0 otherwise.
int serve_store_put(serve_store *s, int64_t height, const uint8_t hash[32], const uint8_t *hdr,
                    size_t hdr_len, const uint8_t *raw, size_t raw_len, int64_t win_top);
// Records a header proved by the chain it belongs to at a height that has none; a stored
// header stays as it is. 1 when written or one was there, 0 otherwise.
int serve_store_header_fill(serve_store *s, int64_t height, const uint8_t hash[32], const uint8_t *hdr,
                            size_t hdr_len);
// Groups the writes that follow into one transaction (the sync engine's catch-up batches),
// until serve_store_batch_end commits them. 1 when begun / committed.
int serve_store_batch_begin(serve_store *s);
int serve_store_batch_end(serve_store *s);
// Deletes header and window rows above the height.
void serve_store_prune_above(serve_store *s, int64_t height);
// Highest height in the header table, or -1.
int64_t serve_store_tip(serve_store *s);
// Height of the first of the hashes (in the given order) that has a stored header, or -1.
int64_t serve_store_locate(serve_store *s, const uint8_t (*hashes)[32], int count);
// Copies the headers of heights above `height`, ascending, as the entries of a "headers"
// message: each entry is the stored header (80 bytes plus its merged-mining proof, if any)
// followed by one zero byte (the transaction count). At most max_count entries, and only
// while a whole entry fits in the buffer; rows shorter than 80 bytes are skipped. Returns
// the bytes written and sets *out_count. The caller writes the CompactSize count first.
size_t serve_store_headers_from(serve_store *s, int64_t height, uint8_t *buf, size_t bufsize,
                                int max_count, int *out_count);
// Up to `count` block hashes of heights above `height`, ascending; returns how many.
int serve_store_hashes_from(serve_store *s, int64_t height, uint8_t (*out)[32], int count);
// Visits the stored headers of heights in [from, to], ascending: (user, height, hash, header,
// its length); the hash is null when the stored one is not 32 bytes. A callback result of 0
// stops the walk. The headers visited, or -1 when the store cannot be read.
typedef int (*serve_header_cb)(void *user, int64_t height, const uint8_t *hash, const uint8_t *hdr, size_t len);
int serve_store_headers_walk(serve_store *s, int64_t from, int64_t to, serve_header_cb cb, void *user);
// 1 and the hash stored for that height, else 0.
int serve_store_hash_at(serve_store *s, int64_t height, uint8_t out[32]);
// Lowest height in the header table, or -1.
int64_t serve_store_low(serve_store *s);
// Lowest height in the block window, or -1.
int64_t serve_store_win_floor(serve_store *s);
// 1 with a malloc'ed copy (caller frees) of the block with that hash while its height is
// still in the window; else 0.
int serve_store_block(serve_store *s, const uint8_t hash[32], uint8_t **out, size_t *out_len);
// 1 when the hash has a stored header or is staged.
int serve_store_have(serve_store *s, const uint8_t hash[32]);

// Stages a block unless that hash is staged already (the first copy stays), then trims the
// stage by age and count. 1 only when a new row was inserted; null raw or length 0 -> 0.
int serve_store_stage_put(serve_store *s, const uint8_t hash[32], const uint8_t prev[32],
                          const uint8_t *raw, size_t len, int64_t now);
// 1 with the hash and a malloc'ed copy (caller frees) of one staged block whose previous
// hash is `prev`; else 0.
int serve_store_stage_next(serve_store *s, const uint8_t prev[32], uint8_t out_hash[32],
                           uint8_t **out, size_t *out_len);
// Staged blocks whose hash has no stored header yet.
int serve_store_stage_pending(serve_store *s);
void serve_store_stage_del(serve_store *s, const uint8_t hash[32]);
