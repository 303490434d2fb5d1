// What the UI model reads: the engine facade's chain-db queries, the op queue and the wallet
// record, as one table of entry points. The table starts out as the engines' own functions;
// model tests put stand-ins in it. Main thread only, like M.
#pragma once
#include <cstdint>

#include "wallet/wallet_request.h"

struct eng_status;
struct name_summary;

struct model_sources {
    // chain db through the engine facade
    void (*status)(eng_status *out);
    int64_t (*balance)(const uint8_t h160[20]);
    int64_t (*incoming)(const uint8_t h160[20]);
    int (*my_names)(const uint8_t h160[20], name_summary *rows, int n);
    int (*market_mine)(const uint8_t h160[20], name_summary *rows, int n);
    int (*listings)(name_summary *rows, int n);
    // op queue
    void (*poll)(int64_t tip, int64_t now);
    int64_t (*balance_delta)();
    int64_t (*unsent_cost)();
    int (*claiming)(char (*names)[WREQ_NAME_CAP], int n);
    int (*name_pending)(const char *name);
    int (*pending_buckets)(const char *name);
    int (*names_cap)();
    // wallet record
    int (*wallet_read)(char address[64], uint8_t hash160[20], uint8_t *version);
    // op queue: where a name's claim stands (claim_phase)
    int (*claim_phase)(const char *name);
};

// Puts a table in place of the engines' functions: a null entry, or a null table, keeps the
// engines' own.
void model_set_sources(const model_sources *src);
// The engines' own table (tests start from it and replace single entries).
const model_sources *model_engine_sources();

// The wallet record: 1 with its address, hash160 and the coin's P2PKH version byte when a
// key is loaded, else 0.
int model_wallet_read(char address[64], uint8_t hash160[20], uint8_t *version);
