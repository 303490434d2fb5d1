// The engine facade: the chain sync thread that keeps the chain db current by running the
// indexer's `sync` command in a loop, crawl requests from the Peers screen, and the
// questions the UI model and the op queue ask the chain db through one read handle.
//
// engine_start/engine_stop and the queries run on the main thread; the queries and
// engine_status share the read handle under their own lock, so another thread may call
// them too (the UI model is the only regular caller).
#pragma once
#include <cstddef>
#include <cstdint>

// ---- sync thread and crawl requests ----

// 1 when the sync thread runs (also when it already ran), 0 when it could not start.
int engine_start(const char *coin, const char *db_path, const char *seeds);
// Stops a running sync or crawl, joins the thread and closes the read handle.
void engine_stop();
// Asks the sync thread for a crawl unless this node is its own seed or a peer that speaks
// the dns mesh is connected already.
void engine_crawl_start();
void engine_crawl_stop();
int engine_crawl_busy();  // 1 while a crawl is requested or running

// ---- chain-db queries ----

struct eng_status {
    int64_t tip;           // 0 when the chain db has no height yet
    int64_t activation;    // the name registry's activation height
    int64_t rate;          // name price rate per 28 days for height tip + 1
    int64_t rate_year;     // 13 × rate
    int64_t fee;           // koinu per transaction
    int started;           // the sync thread runs
    int in_progress;       // a sync run is in progress
    int last_result;       // of the last sync run, -1 before the first
    int64_t runs;          // sync runs so far
    int64_t peer_height;   // best height a sync peer announced
};

struct name_summary {
    char name[33];
    int st;                // 0 owned, 1 listed, 2 offered to one buyer, 3 reserved
    int64_t lease_expiry;
    int64_t price;
    int64_t offer_expiry;  // the listing window's end for st 1
    int64_t reserve_expiry;
    uint8_t buyer[20];
    uint8_t owner[20];
};

struct peer_summary {
    char addr[80];
    char agent[128];
    int64_t last_seen;
    int64_t last_good;
    int dnet;              // the peer speaks the dns mesh
};

// Adds a hash160 to the chain db's watch list through a connection of its own.
int engine_watch(const char *db_path, const uint8_t h160[20]);
int64_t engine_balance(const uint8_t h160[20]);
// Coin the relay pool is paying the hash160 (P2PKH) from others: the wallet's own spends,
// and any transaction spending an output a pooled transaction pays the wallet, are left out.
int64_t engine_incoming(const uint8_t h160[20]);
int engine_my_names(const uint8_t h160[20], name_summary *rows, int n);
int engine_market_mine(const uint8_t h160[20], name_summary *rows, int n);
int engine_listings(name_summary *rows, int n);
// 1 found (owner and st written when asked), 0 absent, -1 when the owner was asked for and
// is not a P2PKH owner.
int engine_name_lookup(const char *name, uint8_t owner[20], int *st);
int engine_outpoint_unspent(const uint8_t h160[20], const uint8_t txid[32], uint32_t index);
typedef void (*engine_utxo_cb)(void *ctx, const uint8_t txid[32], uint32_t index, int64_t value);
int engine_utxos(const uint8_t h160[20], engine_utxo_cb cb, void *ctx);
int engine_peers(peer_summary *rows, int n, int *total, int *mesh_total);
void engine_status(eng_status *out);

// Fee of a 480-byte transaction from recent blocks (newest first): the per-byte fee at the
// upper quartile of blocks that paid any, clamped to 100,000 .. 10,000,000 koinu.
int64_t fee_estimate(const int64_t *coinbase, const int64_t *bytes, int count, int64_t subsidy);

// ---- for tests and benchmarks ----

// Uses this chain db for the queries without starting the sync thread (closes any handle).
void engine_set_db(const char *db_path);
// The rate as a full rebuild of the block ring from every stored block gives it, for the
// tip the read handle sees now (-1 when it cannot be computed).
int64_t engine_rate_full_rebuild();
// How the last engine_status computation refreshed the rate ring: 0 nothing new, 1 fed new
// rows only, 2 rebuilt from every stored block.
int engine_ring_last_refresh();
// The sync thread's pause (seconds) and first wait; defaults 20 and 3.
void engine_set_pauses(int pause_s, int first_wait_s);
