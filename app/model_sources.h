// What the UI model reads from the engines, each through a call that copies its answer out
// under the owner's lock: the engine facade's queries and status, the op queue's reads and
// the wallet record. Declared here until the engines' own headers carry them.
#pragma once
#include <cstdint>

// engine status, as engine_status fills it.
struct EngineStatus {
    int64_t tip;
    int64_t activation;
    int64_t rate28;     // name price rate per 28 days for tip + 1
    int64_t rate_year;  // 13 x rate28
    int64_t fee;        // fee estimate, koinu per transaction
    int started;
    int in_progress;
    int last_result;
    int64_t runs;
    int64_t peer_height;
};

// One row of a names query.
struct NameSummary {
    char name[33];
    int st;  // 0 owned, 1 listed, 2 offered to one buyer, 3 reserved
    int64_t lease_expiry;
    int64_t price;
    int64_t offer_expiry;  // the listing window's end for st 1
    int64_t reserve_expiry;
    uint8_t buyer[20];
    uint8_t owner[20];
};

void engine_status(EngineStatus *out);
int64_t engine_balance(const uint8_t hash160[20]);
int64_t engine_incoming(const uint8_t hash160[20]);
int engine_my_names(const uint8_t hash160[20], NameSummary *rows, int n);
int engine_market_mine(const uint8_t hash160[20], NameSummary *rows, int n);
int engine_listings(NameSummary *rows, int n);

void ops_poll(int64_t tip, int64_t now);
int64_t ops_balance_delta();
int ops_claiming(char (*names)[33], int n);
int ops_name_pending(const char *name);
int ops_pending_buckets(const char *name);
int ops_names_cap();

// The wallet record: 1 with its address, hash160 and the coin's P2PKH version byte when a
// key is loaded, else 0.
int model_wallet_read(char address[64], uint8_t hash160[20], uint8_t *version);
