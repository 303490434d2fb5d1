// Invariant checker, scenario generator and chain recorder of the self-check harness.
#pragma once
#include <cstdint>

#include "ground/sm_hash.h"
#include "selfcheck/selfcheck.h"
#include "statemachine/sm.h"

// Counts every invariant violation of the state after a block folded at median time past
// mtp; prints the first five as "INVARIANT VIOLATION @mtp ...".
int32_t sm_check_invariants(const sm_state *s, int64_t mtp);
// 1 when two rows of the state carry the same name.
int sm_has_duplicate_name(const sm_state *s);
// qsort comparator over const sm_row * references: byte order of the names.
int cmp_namep(const void *a, const void *b);
// qsort comparator over 33-byte name fields.
int cmp_name_s(const void *a, const void *b);

enum { GEN_RING = 4096, GEN_POOL = 1024, GEN_KINDS = 14 };

struct gen_commit {
    uint8_t salt[32];
    char name[33];
    uint8_t signer;
    int64_t height;
};

struct gen_ctx {
    sc_rng rng;
    sm_state *st;
    gen_commit *ring;  // GEN_RING entries
    int ring_head, ring_count;
    char (*pool)[33];  // GEN_POOL names
    int pool_head, pool_count;
    int64_t times[11];
    int times_head;
    int64_t block_time;
    int64_t height;
    int64_t rate;
    uint8_t *bitmap;  // scratch for the bitmap being built (SM_BITMAP_MAX bytes)
};

// One recorded block: its fold inputs and its transactions [tx_begin, tx_end).
struct sm_block_rec {
    int64_t height;
    int64_t mtp;
    int64_t rate;
    int32_t tx_begin;
    int32_t tx_end;
};

// Fixture addresses 0..15: hash160 = i, 18 zeros, i; type 1 when i % 4 == 3.
void gen_fixture(int i, uint8_t h160[20], uint8_t *type);
int owner_idx(const uint8_t h160[20]);
// The generated name of one draw: "n" followed by draw % 400 in base 36.
void gen_name_of(uint64_t draw, char name[33], uint8_t *len);

// Sets up a generator context (fresh state, empty ring and pool); gen_close releases it.
void gen_open(gen_ctx *g, uint64_t seed);
void gen_close(gen_ctx *g);

void pick_name(gen_ctx *g, char name[33], uint8_t *len);
// Builds one transaction of kind 0..13 into an empty tx (a kind above 13 counts as 0).
void build_tx(gen_ctx *g, int kind, int32_t tx_index, sm_tx *tx);

// Records the generated history: blocks and their transactions (kept, not freed: the
// caller releases each with sm_tx_free). Returns the transactions recorded.
int64_t sm_record_chain(uint64_t seed, uint64_t budget, sm_block_rec *blocks, int32_t *n_blocks,
                        int32_t block_cap, sm_tx *txs, int64_t tx_cap);

// The input digest's serialisation of one generated transaction.
void sm_gen_digest_tx(sha256_ctx *h, const sm_tx *tx);

// Property check of one folded block; feeds the property digest. Returns the violations.
int32_t sm_block_fingerprint(const sm_state *s, int64_t mtp, sha256_ctx *pd);
