// Coin parameters of the networks the indexer knows, and the block statistics ring from which
// the median time past and the name price rate of any height are taken.
#pragma once
#include <cstddef>
#include <cstdint>

struct idx_coin {
    const char *code;            // "doge", "vxo", "testnet", "regtest"
    uint8_t magic[4];            // message-frame magic, in wire order
    uint16_t port;               // default P2P port
    int64_t activation;          // default activation height of the name registry
    int64_t checkpoint_height;   // trusted checkpoint block
    uint8_t checkpoint_hash[32]; // its hash, internal byte order
    int64_t subsidy;             // koinu per block, subtracted by the rate oracle
    const char *seeds[3];        // DNS seed hosts, null-terminated list
    uint32_t pow_limit;          // compact easiest target; 0 turns block checks off
    uint32_t chain_id;           // merged-mining chain id
    uint32_t checkpoint_bits;    // compact target of the checkpoint block
    int64_t checkpoint_time;     // header time of the checkpoint block
    int64_t prev_time;           // header time of the block before it
};

enum { IDX_NCOINS = 4 };
extern const idx_coin COINS[IDX_NCOINS];

const idx_coin *idx_coin_find(const char *code);  // null for an unknown code
uint16_t idx_coin_port(const char *code);          // 0 for an unknown code

// ---- block statistics ring ----

enum {
    ORACLE_MTP_SPAN = 11,      // blocks in the median time past
    ORACLE_RATE_SPAN = 10081,  // blocks in the rate window
};
#define ORACLE_DEFAULT_SUBSIDY 1000000000000LL

struct oracle_entry {
    int64_t height;
    int64_t time;
    int64_t coinbase;  // sum of the coinbase outputs, koinu
    int64_t bytes;     // sum of the transactions' raw lengths
};

// Keeps every entry it is given, ascending by height; memory only. The rate walk's three
// arrays are allocated with the ring so that a rate is never silently lost to a failed
// allocation (a wrong rate would fork this node from the others).
struct oracle_ring {
    oracle_entry *entries;
    int32_t count;
    int32_t capacity;  // 1,024 at the first append, doubled when full
    int64_t subsidy;
    int64_t *work_a;  // ORACLE_RATE_SPAN slots each
    int64_t *work_b;
    int64_t *work_c;
};

oracle_ring *oracle_new();  // null when memory is short
void oracle_set_subsidy(oracle_ring *ring, int64_t subsidy);  // ignored unless above 0
void oracle_free(oracle_ring *ring);
// Drops entries at or above the height, then appends. 0 (ring unchanged but trimmed) only
// when the entries cannot grow.
int oracle_record(oracle_ring *ring, int64_t height, int64_t time, int64_t coinbase,
                  int64_t bytes);
int32_t oracle_rollback(oracle_ring *ring, int64_t height);  // remaining count
// Median time past and rate for folding the block at `height`. An empty ring gives 0 and 1.
void oracle_for_height(const oracle_ring *ring, int64_t height, int64_t *mtp, uint64_t *rate);
