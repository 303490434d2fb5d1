// The UI data model M: what the window and the tray show. Main thread only: model_init fills
// it, model_tick refreshes it once a second from the engines' copy-out calls, and
// model_refresh_pending refreshes the pending badges every frame. In demo mode it holds
// fixtures that the dialogs edit instead of sending transactions.
#pragma once
#include <cstdint>

#include "statemachine/consts.h"

constexpr int MODEL_MAX_NAMES = 408;
constexpr int MODEL_MAX_LISTINGS = 408;
constexpr int MODEL_MAX_OFFERS = 4;

// Row states of the model (not the chain's st codes: reserved and offered swap places).
enum {
    MS_OWNED = 0,
    MS_LISTED = 1,
    MS_RESERVED = 2,  // reserved by a buyer
    MS_OFFERED = 3,   // offered to one buyer
    MS_CLAIMING = 4,  // claim pending
};

// The model's state of a chain row state (SM_*); an unknown code reads as owned.
constexpr int model_state_of(uint32_t st) {
    return st == SM_LISTED     ? MS_LISTED
           : st == SM_OFFERED  ? MS_OFFERED
           : st == SM_RESERVED ? MS_RESERVED
                               : MS_OWNED;
}

struct ModelName {
    char name[64];
    int state;
    int64_t lease_expiry;
    int64_t value;  // 50,000 in live data, per-name in the fixtures; no screen reads it
    int64_t list_price;
    int64_t list_end;
    char buyer_short[24];
    int64_t offer_price;
    int64_t expiry;  // the offer's expiry in state 3, the reserve's in state 2
    int pending;
    int claim_phase;  // state 4: where the claim stands (claim_phase of wallet/ops.h)
};

struct ModelListing {
    char name[64];
    int64_t price;
    int64_t window_end;
    int reserved_other;
    int reserved_mine;
    int64_t reserve_expiry;
    int own;
    int pending;
};

struct ModelOffer {
    char name[64];
    int64_t price;
    int64_t expiry;
    int pending;
};

struct Model {
    int demo;
    int64_t balance;  // spendable: what the wallet holds, less what queued ops will cost
    int64_t unsent;   // of what it holds, spoken for by ops not sent yet (balance + unsent: held)
    int64_t incoming;
    char address[64];
    int wallet_ready;
    ModelName names[MODEL_MAX_NAMES];
    int name_count;
    int names_capped;
    ModelListing listings[MODEL_MAX_LISTINGS];
    int listing_count;
    ModelOffer offers[MODEL_MAX_OFFERS];
    int offer_count;
    int64_t tip;
    int64_t activation;
    int64_t rate28;
    int64_t rate_year;
    int64_t fee;
    int sync_started;
    int syncing;
    int synced;
    int chain;      // chain_state (model/chain_status.h): what the status bar, popups and tray say
    int db_in_use;  // set by the shell: the engines wait, another instance holds the chain db
    char sync_line[320];  // the last sync run's end line (its own words, for the status popup)
    char db_path[512];    // the chain db the sync runs on
    char coin[16];        // and its coin
    int64_t now;
    int64_t mtp;  // median time past the next block folds at (the tip's); 0 when unknown
};

extern Model M;

void model_init(int demo, int64_t now);
void model_tick(int64_t now);
void model_refresh_pending();
int64_t model_fee_k();
// The model's tip and activation height for the op queue; 1 once a tip is known.
int model_tip(int64_t *tip, int64_t *activation);
// Trace of pending-kind changes ("[pend] ..." on standard error) when OPS_TRACE is set.
void pend_trace(const char *kind, const char *name, int pending);
void model_demo_load();
// The two demo leases that stand for dates: seconds after the demo's start.
constexpr int64_t DEMO_KORBS_LEASE = 273 * 86400 + 43200;
constexpr int64_t DEMO_DOGE_LEASE = 12 * 86400 + 43200;
// The buyer column's text of an address: "%.6s…%s" (first six, an ellipsis, last five),
// or the whole address when shorter than 14 characters.
void model_buyer_text(const char *address, char out[24]);
