// The op queue: the only way the UI spends coin or changes names. Each entry point turns one
// confirmed dialog into a wallet request and queues it; a worker thread builds and sends the
// head op. Everything here takes the op-queue mutex and never blocks outside it.
#pragma once
#include <cstdint>

#include "wallet/wallet_request.h"

enum {
    OPS_USER_MAX = 16,   // ops the user may have waiting
    OPS_SLOTS = 40,      // re-queued ops may fill the queue up to this
    OPS_INFLIGHT_MAX = 24,
    OPS_PARK_MAX = 8,
    OPS_STALE_MAX = 8,
    OPS_RETIRED_MAX = 64,
    OPS_LABEL = 48,
    OPS_MSG = SWL_MSG,  // the status carries a build's whole message
    OPS_HOLD = 96,
    OPS_RESULTS_MAX = 8,  // results waiting for the status bar behind the one it shows
};

// What the status bar shows (copied out by ops_status).
struct op_status {
    int state;              // 0 idle, 1 building, 2 sent, 3 failed or needs attention
    char label[OPS_LABEL];
    char txid[65];          // hex
    char msg[OPS_MSG];
    int dry_run;
    int echo;               // 1 echoed, -1 sent without echo
    int in_flight;          // an in-flight transaction exists
    int parked_claim;
    int parked_settle;
    int inflight_count;
    int queued_count;
    char hold[OPS_HOLD];    // why the head op waits, empty when it does not
    int parked_unsent;      // a parked claim whose commit no peer has taken yet
    int parked_claim_due;   // a parked claim whose commit is in a block, the claim not sent
    int landed;             // a sent result that folded on the chain: nothing left to confirm
    // The name a claim's, reserve's or settle's result is about ("" otherwise): a newer result
    // about it replaces an older sent one, which no longer says what is true.
    char subject[WREQ_NAME_CAP];
};

// Where a claim of a name stands, for its row: nothing of it sent yet (queued or being
// built), its commit not taken by any peer, its commit sent and not yet in a block, its
// commit in a block and the claim not taken by any peer, the claim sent.
enum claim_phase {
    CLAIM_PHASE_NONE = 0,
    CLAIM_PHASE_QUEUED = 1,
    CLAIM_PHASE_COMMIT_UNSENT = 2,
    CLAIM_PHASE_COMMIT_SENT = 3,
    CLAIM_PHASE_CLAIM_DUE = 4,
    CLAIM_PHASE_CLAIM_SENT = 5,
};

// Pending kinds per name, for the model's rows.
enum pending_kind {
    PEND_NONE = 0,
    PEND_RENEW = 1,
    PEND_SELL = 2,
    PEND_OFFER = 3,
    PEND_TRANSFER = 4,
    PEND_RELEASE = 5,
    PEND_CLAIM = 6,
    PEND_MARKET = 7,
};

// Entry points: 1 when queued (or already covered), 0 when refused, without a message
// (dialogs ask ops_gate first). Name lists are 33-byte slots.
int ops_send(const uint8_t dest[20], int64_t amount, int no_change);
int ops_claim(const char *name, int64_t rent);
int ops_renew(int64_t total_rent);
int ops_renew_sel(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent);
int ops_transfer(const uint8_t dest[20]);
int ops_transfer_sel(const char (*names)[WREQ_NAME_CAP], int count, const uint8_t dest[20]);
int ops_sell(const char *name, int64_t price, uint32_t window);
int ops_release_multi(const char (*names)[WREQ_NAME_CAP], int count);
int ops_release(const char *name);
int ops_offer(const char *name, const uint8_t buyer[20], int64_t price);
int ops_reserve(const char *name);
int ops_settle(const char *name);
int ops_payoffer(const char *name);

// Reads for the UI and the model.
const char *ops_gate();  // null when an op may be queued, else the reason
int ops_available();     // initialised and a wallet key present
void ops_status(op_status *out);
void ops_ack();          // a shown result (state 2 or 3) goes back to idle
int64_t ops_balance_delta();
// Of it, what the ops that have not left the wallet yet will cost (queued, being built, the
// rent of parked claims): spoken for, not spent.
int64_t ops_unsent_cost();
int ops_claiming(char (*out)[WREQ_NAME_CAP], int n);
// Where the claim of the name stands (claim_phase; CLAIM_PHASE_NONE when none).
int ops_claim_phase(const char *name);
int ops_name_pending(const char *name);
int ops_pending_buckets(const char *name);  // 1 building, 2 in flight, 4 queued, 8 parked claim, 16 parked settle
int ops_names_cap();
int ops_reach_renew();
int ops_reach_transfer();

// 1 while anything is queued, building, in flight or parked (a restore must wait).
int ops_busy();
// Why the queue is busy: 0 idle, else the first that applies of the kinds below.
enum { OPS_BUSY_QUEUED = 1, OPS_BUSY_INFLIGHT = 2, OPS_BUSY_PARKED = 3 };
int ops_busy_kind();
// Once a second on the main thread: retire confirmed records, rebuild, rebroadcast, re-queue
// parked claims and settles; tip is the chain db's height, now Unix seconds.
void ops_poll(int64_t tip, int64_t now);

// Marks the queue initialised for the wallet's coin, chain db, peers and hash160, and loads
// the parked claims and settles of the parks file beside the chain db.
void ops_init(const char *coin, const char *db_path, const char *peer, const uint8_t h160[20]);

// ---- seams to parts that arrive elsewhere ----
struct ops_seams {
    int (*signer_ready)();       // the wallet holds a key
    void (*kick)();              // start the worker; called with the op-queue mutex held
    int64_t (*fee_k)();          // the fee the queue charges per transaction
    // The model's tip and the registry's activation height; 0 when unknown.
    int (*model_tip)(int64_t *tip, int64_t *activation);
    int (*demo)();               // demo mode: no engines
    int (*budget_renew)();       // bytes of name bitmap a selective renew or release may carry
    int (*budget_xfer)();        // the same for a selective transfer
};
// Null fields restore the defaults.
void ops_set_seams(const ops_seams *s);
