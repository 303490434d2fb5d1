// The op queue's record, shared by the entry points (ops.cpp) and the worker, poll and
// parks. Every field is read and written with `mu` held.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "indexer/chaindb_read.h"
#include "indexer/engine_query.h"
#include "wallet/ops.h"

struct ops_slot {
    wallet_request req;
    char label[OPS_LABEL];
    int retries;
    int64_t cost;  // fee, plus the amount for send, claim and renew
    // A rebuilt op: the inputs of the transaction it replaces. The rebuild spends one that is
    // still unspent first, so the old and the new transaction cannot both confirm.
    swl_outpoint replaces[16];
    int replaces_count;
};

// A broadcast wallet transaction the chain db does not show confirmed yet.
struct ops_inflight {
    uint8_t txid[32];
    char label[OPS_LABEL];
    swl_outpoint spent[16];
    int spent_count;
    int has_change;
    int change_index;
    int64_t change_value;
    int64_t delta;          // change value - input sum
    int anchors;            // changes the wallet's set of names
    char name_label[WREQ_NAME_CAP];
    int64_t first_seen;     // 0 until the poll sees it as the oldest
    wallet_request req;
    uint8_t raw[8192];
    size_t raw_len;
    int64_t cost;           // the op's total cost, for a rebuild
};

struct ops_park_claim {
    int active;
    char name[WREQ_NAME_CAP];
    int64_t rent;
    int64_t first_seen;     // the 30-minute clock: set by the poll once a peer took the commit
    int64_t last_tip;       // -1 when new
    // The claim's last commit never reached a peer: nothing is confirming, the clock does not
    // run, and the next attempt sends the commitment again.
    int unsent;
    int64_t last_try;       // poll time of the last re-queue while unsent
    // The commit is in a block and the claim itself reached no peer: it goes out again on
    // the next block (nothing is confirming meanwhile).
    int claim_due;
    // A broadcast no peer took is tried again at the next poll, a few times in a row: the
    // tries made so far while one is due, 0 when none is. The claim stays parked meanwhile,
    // so the status bar says what waits, not a failure.
    int quick_tries;
};

struct ops_park_settle {
    int active;
    char name[WREQ_NAME_CAP];
    int64_t first_seen;
    int64_t last_tip;
};

struct ops_queue {
    std::mutex mu;
    int initialised = 0;
    char coin[16] = {};
    char db_path[512] = {};
    char peer[64] = {};
    uint8_t h160[20] = {};

    // Queued ops, a ring: slot (head + i) % OPS_SLOTS for i < count.
    ops_slot slots[OPS_SLOTS];
    int head = 0, count = 0;

    ops_inflight inflight[OPS_INFLIGHT_MAX];  // oldest first
    int inflight_count = 0;
    ops_park_claim claims[OPS_PARK_MAX];
    ops_park_settle settles[OPS_PARK_MAX];
    char stale[OPS_STALE_MAX][WREQ_NAME_CAP];

    // What the status bar shows. A result (state 2 or 3) stays until the UI acknowledges it;
    // later results wait behind it in `results`, and the worker's own state (idle or building)
    // in live_state and live_label.
    op_status status;       // state, label, txid, message, dry run, echo
    op_status results[OPS_RESULTS_MAX];
    int results_count = 0;
    int live_state = 0;
    char live_label[OPS_LABEL] = {};
    char hold[OPS_HOLD] = {};

    int building = 0;       // the op being built is in `built`
    ops_slot built;
    std::atomic<int> build_step{0};  // the claim step the build reported (claim_step)

    // Worker and poll state.
    int flag30 = 0;
    uint64_t generation = 0;
    uint8_t retired[OPS_RETIRED_MAX][32];
    int retired_next = 0;
    int64_t last_tip = 0;
    int64_t last_now = 0;   // the poll's clock at its last run, 0 before the first
    int settle_sweep_done = 0;
    int worker_running = 0;
    int rebc_running = 0;
    int retire_due = 0;     // a new tip whose retirement waits for the build in progress
    int parks_loading = 0;  // ops_init reads the parks file: no rewrites
    char parks_path[600] = {};
    // The in-flight file: rewritten when the records or the retired ring changed.
    int inflight_dirty = 0;
    int inflight_loading = 0;
    int inflight_keep = 0;  // the file could not be read back whole: never written over
    char inflight_path[600] = {};
};

extern ops_queue g_ops;

// Queue ring helpers (mu held).
ops_slot *ops_q_at(int i);          // i-th queued op from the head
ops_slot *ops_q_push_back();        // null when all OPS_SLOTS are used
ops_slot *ops_q_push_front();       // null when all OPS_SLOTS are used
int ops_q_pop_front(ops_slot *out); // 1 when an op was taken

// The pending kind of an op kind (send: none).
int ops_pending_of_kind(int kind);
// Whether a queued, building or in-flight request acts on the name: 0 no, else its
// pending kind.
int ops_req_pending(const wallet_request *r, const char *name);

// Clears the whole record (tests; the queue is not initialised afterwards).
void ops_reset();

// The status (mu held): the worker's own state, shown unless a result waits for the UI; and a
// result (state 2 or 3), shown now or after the ones before it have been acknowledged.
void ops_set_live(int state, const char *label);
void ops_post_result(const op_status &r);
void ops_post(int state, const char *label, const char *msg);
int ops_status_idle();  // no result shown and the worker idle
// A transaction a block now holds: its "sent" results leave the status (mu held).
void ops_results_confirmed(const uint8_t raw_txid[32]);
// 1 when a claim of the name sends its commit first (not parked, its commit never left, or
// its commitment is stale); mu held.
int ops_claim_commit_next(const char *name);

// The fee the queue charges now (the fee seam; callable with mu held).
int64_t ops_fee_now();

// ---- worker, holds, poll, parks (mu held unless stated) ----
void ops_kick();                 // start the worker unless one runs or the head must wait
int ops_head_hold();             // 1 with the reason in the hold text when the head waits
int stale_has(const char *name);
void stale_del(const char *name);
int park_claim(const char *name, int64_t rent);   // 1 parked or already parked
int park_settle(const char *name);
int park_find(const char *name);                  // slot or -1
int spark_find(const char *name);
void unpark_claim(const char *name);
void unpark_settle(const char *name);
void persist_parks();
// Writes all n bytes, again after an interrupted write.
bool ops_write_all(int fd, const char *p, size_t n);
// Replaces `path` whole with `text`: written to a fresh `tmp` (0600, never one planted at that
// name), synced, renamed over `path`, the folder synced. Null when done, else the step that
// failed ("create", "write", "sync" or "rename") with errno as it left it.
const char *ops_replace_file(const char *path, const char *tmp, const char *text, size_t n);
// The parks file of a db path ("<dir>/ops-pending-<coin>.txt").
void ops_parks_path(const char *db_path, const char *coin, char *out, size_t size);
// The in-flight records beside the chain db ("<dir>/ops-inflight-<coin>.txt", 0600): written
// whole through a temporary file, read back by ops_init.
void ops_inflight_path(const char *db_path, const char *coin, char *out, size_t size);
void persist_inflight();
void persist_inflight_if_dirty();
void load_inflight();

// Calls out of the worker and the poll; tests install fakes (null fields = the real ones).
struct ops_worker_seams {
    int (*build)(const wallet_request *req, swl_result *out);
    int (*rebroadcast)(const char *coin, const char *peers, const char *db_path,
                       const uint8_t *raw, int len, const uint8_t txid[32]);
    int (*acquire)(signer_copy *out);
    void (*release)(signer_copy *c);
    // The wallet's unspent outputs as idx_rd_utxos gives them: the count, -1 unreadable.
    int (*utxos)(const uint8_t h160[20], idx_utxo_cb cb, void *user);
    int (*market_mine)(const uint8_t h160[20], name_summary *rows, int n);
    // A name's row as engine_name_row gives it: 1 registered, 0 not, -1 unreadable.
    int (*name_row)(const char *name, idx_name_row *out);
};
void ops_set_worker_seams(const ops_worker_seams *s);
