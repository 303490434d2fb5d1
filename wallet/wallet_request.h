// One user op as the op queue fills it and the transaction builder carries it out.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "wallet/swl.h"
#include "wallet/wallet.h"

enum {
    WREQ_NAMES_MAX = 408,  // names one request can list
    WREQ_NAME_CAP = 33,    // a name of up to 32 bytes and its NUL
};

// Op kinds. 1, 4, 6, 7, 8, 9 act on the request's one name; 2 and 5 on its name list (2 with
// an empty list on every name); 3 on its name list, or on every name when it is empty.
enum op_kind {
    OP_SEND = 0,
    OP_CLAIM = 1,
    OP_RENEW = 2,
    OP_TRANSFER = 3,
    OP_SELL = 4,
    OP_RELEASE = 5,
    OP_RESERVE = 6,
    OP_SETTLE = 7,
    OP_PAY = 8,     // buy a name offered to this wallet
    OP_SELLTO = 9,  // offer an owned name to one buyer at a price
};

// Zeroed before it is filled. The key fields are the signer's copy (secret key, coin code,
// key file path), filled by signer_acquire and wiped by signer_release around one build.
struct wallet_request {
    int kind;                         // op_kind
    const char *db_path;              // worker: the queue's chain db
    const char *peer;                 // worker: the seed host list of the command line
    signer_copy key;                  // worker: secret key, coin, key file path (the commit sidecar's base)
    int dry_run;                      // VEXONET_DRYRUN was set when the op was queued
    int recommit;                     // worker: the claim's name went stale, commit afresh
    int resend;                       // worker: the claim's last commit reached no peer, send its commitment again
    int64_t fee;                      // koinu per transaction
    const swl_input *chained;         // worker: the last in-flight change, count 0 or 1
    int chained_count;
    const swl_outpoint *avoid;        // worker: every input of every in-flight transaction
    int avoid_count;
    int keep_buffer;                  // worker: the opposite of no_change
    int no_change;                    // send: spend everything selected, make no change
    uint8_t dest[20];                 // send, transfer, sell-to (the buyer)
    int64_t amount;                   // send amount, claim rent, renew total rent
    char name[WREQ_NAME_CAP];         // single-name kinds
    int64_t price;                    // sell, sell-to
    uint32_t window;                  // sell: listing window in seconds (0 = the default)
    char names[WREQ_NAMES_MAX][WREQ_NAME_CAP];  // renew, transfer, release
    int name_count;                   // 0 .. WREQ_NAMES_MAX
    // worker: told which step of a claim the build signs, as soon as it knows (the status bar
    // reads it while the build runs); null when nobody asks.
    std::atomic<int> *claim_step;
};

// Steps of a claim as the builder reports them.
enum { CLAIM_STEP_UNKNOWN = 0, CLAIM_STEP_COMMIT = 1, CLAIM_STEP_CLAIM = 2 };
