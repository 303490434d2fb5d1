// Name-state machine: payload codec, name state tables, block fold and op handlers.
//
// Consensus code: every instance must reach the same state from the same blocks. Table
// order is never meaningful (removal moves the last row into the hole); anything that
// depends on order sorts by name first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "statemachine/consts.h"
#include "statemachine/sm_rules.h"

// ---------------------------------------------------------------------------------------
// Constants

constexpr int SM_NAME_MAX = 32;              // bytes of a name
constexpr int SM_PAYLOAD_MAX = 9996;         // bytes a carrier can push
constexpr int SM_BITMAP_MAX = 9987;          // name bitmap of ops 5 and 10
constexpr int SM_BITMAP_MAX_TRANSFER = 9967; // name bitmap of op 6
constexpr int SM_TX_INLINE_INPUTS = 8;
constexpr int SM_TX_INLINE_CARRIERS = 1;
constexpr int SM_TX_INLINE_PAYEES = 16;

constexpr int64_t SM_ANCHOR_WINDOW = 1024;   // blocks

// Op codes of the name-action payload.
enum : uint8_t {
    SM_OP_RENEWNAME = 1,
    SM_OP_TRANSFERNAME = 2,
    SM_OP_COMMIT = 3,
    SM_OP_CLAIM = 4,
    SM_OP_RENEW = 5,
    SM_OP_TRANSFER = 6,
    SM_OP_SELL = 7,
    SM_OP_RESERVE = 8,
    SM_OP_SETTLE = 9,
    SM_OP_RELEASE = 10,
    SM_OP_RELEASENAME = 11,
    SM_OP_SELLTO = 12,
    SM_OP_PAY = 13,
    SM_OP_AS = 14,
    SM_OP_TRADE = 15,
};

// Event counters, in their fixed order.
enum {
    SM_EV_CLAIM_MINT = 0,
    SM_EV_CLAIM_DISPLACE,
    SM_EV_WATERFILL_CAP,
    SM_EV_WATERFILL_FORFEIT,
    SM_EV_RESERVE_WIN,
    SM_EV_RESERVE_CLAMP,
    SM_EV_SETTLE_OK,
    SM_EV_PAY_OK,
    SM_EV_TRADE_OK,
    SM_EV_LAPSE,
    SM_EV_RELEASE_NAME,
    SM_EV_AS_DROP,
    SM_EV_SELL_OK,
    SM_EV_SELLTO_OK,
    SM_EV_COUNT
};
// "claim_mint", "claim_displace", ... in counter order.
extern const char *const sm_event_names[SM_EV_COUNT];
// Labels of op codes 1..15 ("renewname" .. "trade"); index 0 is "".
extern const char *const sm_op_labels[16];

// ---------------------------------------------------------------------------------------
// Decoded carrier

// A name bitmap kept compactly: short bitmaps (the usual case) live in the record, long
// ones (up to 9,987 bytes) on the heap. Copying copies the bytes.
struct sm_bitmap {
    static constexpr int SMALL = 16;
    uint16_t len = 0;
    uint8_t small[SMALL] = {};
    std::unique_ptr<uint8_t[]> big;

    sm_bitmap() = default;
    sm_bitmap(const sm_bitmap &o) { *this = o; }
    sm_bitmap(sm_bitmap &&o) noexcept = default;
    sm_bitmap &operator=(const sm_bitmap &o);
    sm_bitmap &operator=(sm_bitmap &&o) noexcept = default;

    const uint8_t *data() const { return len > SMALL ? big.get() : small; }
    // Stores n bytes (n 0..9,987); returns 1, or 0 (unchanged) when n is too large.
    int set(const uint8_t *p, size_t n);
    void clear();
    // Bit i (byte i/8, least significant bit first); bits past the end are 0.
    int bit(uint64_t i) const {
        return i / 8 < len ? (data()[i / 8] >> (i % 8)) & 1 : 0;
    }
};

struct sm_carrier {
    uint32_t ignore = 1;       // 1 = not an action, 0 = decoded
    uint8_t op = 0;
    char name[SM_NAME_MAX + 1] = {};   // ops 1,2,4,7,8,9,11,12,13; first name of op 15
    uint8_t name_len = 0;
    char name2[SM_NAME_MAX + 1] = {};  // second name of op 15
    uint8_t name2_len = 0;
    uint8_t commitment[32] = {};       // op 3
    uint8_t salt[32] = {};             // op 4
    uint8_t hash160[20] = {};          // destination of ops 2 and 6, buyer of op 12
    uint64_t price = 0;                // ops 7 and 12
    uint32_t window = 0;               // op 7
    uint8_t has_anchor = 0;            // op 5 of length >= 9, op 6 of length >= 30, op 10
    uint64_t anchor = 0;               // 40 significant bits
    sm_bitmap bitmap;                  // ops 5, 6, 10; bitmap.len 0 when none
    uint8_t as_index = 0;              // op 14
    uint8_t trade_a = 0, trade_b = 0;  // op 15
    int64_t burn = 0;                  // the carrier output's value (set by the adapter)
    int32_t out_index = 0;             // the carrier output's index (set by the adapter)
};

// Decodes a payload into c: clears op..trade_b (burn and out_index are kept), sets
// c->ignore to 0 only when the payload is a well-formed action.
void sm_decode_payload(const uint8_t *payload, size_t len, sm_carrier *c);
// Encodes an action (fields from op on) into out (room for SM_PAYLOAD_MAX bytes);
// returns the payload length, or 0 when the action cannot be encoded.
int sm_encode_action(const sm_carrier *c, uint8_t *out);

// ---------------------------------------------------------------------------------------
// Name state records

struct sm_row {
    char name[SM_NAME_MAX + 1];   // NUL-terminated
    uint8_t name_len;
    uint8_t owner[20];
    uint8_t owner_type;           // 0 P2PKH, 1 P2SH
    int64_t lease_expiry;
    uint32_t st;                  // SM_OWNED .. SM_RESERVED
    uint8_t seller[20];
    uint8_t seller_type;
    int64_t price;
    int64_t offer_expiry;
    uint8_t buyer[20];
    uint64_t burn_leg;
    uint64_t pay_leg;
    int64_t reserve_expiry;
};

struct sm_commit {
    uint8_t hash[32];   // SHA-256(salt || name || claimant hash160)
    int64_t height;
    int32_t tx_index;
    int64_t time;       // median time past of its block
};

struct sm_mut {
    uint8_t hash160[20];
    int64_t height;
};

struct sm_scratch {
    char name[SM_NAME_MAX + 1];
    int64_t height;     // winning commitment's height
    int32_t tx_index;   // and transaction index
    uint8_t claimant[20];
};

struct sm_index;  // lookup indexes, private to sm_state.cpp

struct sm_state {
    int64_t activation = 0;
    int64_t height = 0;
    int64_t time = 0;
    int64_t rate = 0;
    sm_row *rows = nullptr;
    int32_t n_rows = 0, cap_rows = 0;
    sm_commit *commits = nullptr;
    int32_t n_commits = 0, cap_commits = 0;
    sm_mut *muts = nullptr;
    int32_t n_muts = 0, cap_muts = 0;
    sm_scratch *scratch = nullptr;
    int32_t n_scratch = 0, cap_scratch = 0;
    int64_t ev[SM_EV_COUNT] = {};
    sm_index *ix = nullptr;
};

// The address that acts for a row: the owner when OWNED, else the seller.
inline const uint8_t *sm_holder(const sm_row *r) {
    return r->st == SM_OWNED ? r->owner : r->seller;
}

// ---------------------------------------------------------------------------------------
// State-machine transaction

struct sm_input {
    uint8_t signer[20];
    uint8_t type;
};

struct sm_payee {
    uint8_t hash160[20];
    uint8_t type;
    int64_t value;
    int32_t out_index;
};

// One chain transaction as the fold sees it. Up to 8 inputs, 1 carrier and 16 payee
// outputs live in the record; more move to the heap. Copies are deep.
struct sm_tx {
    int32_t tx_index = 0;
    sm_input *inputs;
    uint8_t *attributed;          // parallel to inputs: 1 when the signer was verified
    int32_t n_inputs = 0, cap_inputs = SM_TX_INLINE_INPUTS;
    sm_carrier *carriers;
    int32_t n_carriers = 0, cap_carriers = SM_TX_INLINE_CARRIERS;
    sm_payee *payees;
    int32_t n_payees = 0, cap_payees = SM_TX_INLINE_PAYEES;

    sm_tx();
    ~sm_tx();
    sm_tx(const sm_tx &o);
    sm_tx &operator=(const sm_tx &o);

    // The record's own room (use the pointers above, not these).
    sm_input in_small_[SM_TX_INLINE_INPUTS];
    uint8_t att_small_[SM_TX_INLINE_INPUTS];
    sm_carrier car_small_[SM_TX_INLINE_CARRIERS];
    sm_payee pay_small_[SM_TX_INLINE_PAYEES];
};

// Appends a zeroed input (attributed 0); *index (when given) receives its index.
sm_input *sm_tx_input(sm_tx *tx, int32_t *index = nullptr);
// Appends a zeroed (ignored) decoded carrier.
sm_carrier *sm_tx_carrier(sm_tx *tx);
// Appends a zeroed payee output.
sm_payee *sm_tx_out(sm_tx *tx);
// Releases grown arrays and empties the transaction (tx_index is kept).
void sm_tx_free(sm_tx *tx);

// ---------------------------------------------------------------------------------------
// Action context: what every op handler receives beside the state and its carrier.

struct sm_ctx {
    const sm_tx *tx = nullptr;
    int64_t height = 0, time = 0, rate = 0;
    int32_t tx_index = 0;
    uint8_t signer[20] = {};     // acting signer
    uint8_t signer_type = 0;
    uint8_t has_signer = 0;
    int64_t burn = 0;            // the current carrier's output value
    int32_t out_index = 0;       // the current carrier's output index
    uint8_t *consumed = nullptr; // one flag per payee output of tx
    uint8_t consumed_small[SM_TX_INLINE_PAYEES] = {};
    std::unique_ptr<uint8_t[]> consumed_big;
};

// ---------------------------------------------------------------------------------------
// Name state: tables

sm_state *sm_new(int64_t activation);
void sm_free(sm_state *st);
// Empties rows, commitments, mutation heights and scratch, zeroes height, time and rate;
// keeps the activation height, the counters and the tables' capacity.
void sm_clear(sm_state *st);

int sm_name_valid(const char *text, size_t len);

sm_row *sm_find_name(sm_state *st, const char *name);
sm_row *sm_lookup(sm_state *st, const char *name);
// Appends a zeroed row with the name (no uniqueness check: callers look up first).
// The row's fields may be filled in afterwards.
sm_row *sm_add_name(sm_state *st, const char *name, size_t len);
// Removes the row: the last row moves into its slot.
void sm_remove_name(sm_state *st, sm_row *row);
// Re-reads a row's holder, state and expiries into the indexes. The fold does this by
// itself for rows reached through sm_find_name / sm_lookup / sm_add_name /
// sm_collect_held / sm_collect_owned; call it after changing a row reached otherwise
// (e.g. through st->rows[i]).
void sm_row_reindex(sm_state *st, sm_row *row);

void sm_commit_add(sm_state *st, const uint8_t hash[32], int64_t height, int32_t tx_index,
                   int64_t time);
// The best commitment with this hash below the height: lowest height, then lowest
// transaction index (unsigned); nullptr when there is none.
const sm_commit *sm_commit_best(sm_state *st, const uint8_t hash[32], int64_t below_height);

int64_t sm_last_mutation(sm_state *st, const uint8_t hash160[20]);
void sm_bump_mutation(sm_state *st, const uint8_t hash160[20], int64_t height);

int sm_owns(sm_state *st, const uint8_t hash160[20], const char *name);
// Up to cap rows whose holder hash160 equals the given one, sorted by name.
int sm_collect_owned(sm_state *st, const uint8_t hash160[20], sm_row **out, int cap);
// All rows whose holder hash160 equals the given one, sorted by name (byte order);
// costs the number of such rows, not the size of the state. Returns the count.
int sm_collect_held(sm_state *st, const uint8_t hash160[20], std::vector<sm_row *> &out);

int sm_lease_covers_day(int64_t burn, int64_t rate);
// Byte order of the names of two sm_row* (qsort style: arguments point at sm_row*).
int cmp_rowptr_name(const void *a, const void *b);

// Claim scratch of the current block.
sm_scratch *sm_scratch_find(sm_state *st, const char *name);
sm_scratch *sm_scratch_append(sm_state *st, const char *name);

// ---------------------------------------------------------------------------------------
// Block entry and dispatch

void sm_begin_block(sm_state *st, int64_t height, int64_t time, int64_t rate);
void sm_preblock(sm_state *st, int64_t height, int64_t time);
void sm_apply_tx(sm_state *st, const sm_tx *tx);
// Payee rule: takes the unconsumed payee output with exactly this value, type and
// hash160 with the lowest output index; 1 when one was taken. A negative output value
// counts as 0.
int sm_consume_output(sm_ctx *ctx, const uint8_t hash160[20], uint8_t type, uint64_t value);

// ---------------------------------------------------------------------------------------
// Op handlers (sm_claim.cpp, sm_transfer.cpp, sm_market.cpp)

void sm_op_renew_name(sm_state *st, sm_ctx *ctx, const sm_carrier *c);    // op 1
void sm_op_claim(sm_state *st, sm_ctx *ctx, const sm_carrier *c);         // op 4
void sm_op_renew(sm_state *st, sm_ctx *ctx, const sm_carrier *c);         // op 5
void sm_op_transfer_name(sm_state *st, sm_ctx *ctx, const sm_carrier *c); // op 2
void sm_op_transfer(sm_state *st, sm_ctx *ctx, const sm_carrier *c);      // op 6
void sm_op_release(sm_state *st, sm_ctx *ctx, const sm_carrier *c);       // op 10
void sm_op_release_name(sm_state *st, sm_ctx *ctx, const sm_carrier *c);  // op 11
void sm_op_sell(sm_state *st, sm_ctx *ctx, const sm_carrier *c);          // op 7
void sm_op_reserve(sm_state *st, sm_ctx *ctx, const sm_carrier *c);       // op 8
void sm_op_settle(sm_state *st, sm_ctx *ctx, const sm_carrier *c);        // op 9
void sm_op_sell_to(sm_state *st, sm_ctx *ctx, const sm_carrier *c);       // op 12
void sm_op_pay(sm_state *st, sm_ctx *ctx, const sm_carrier *c);           // op 13
void sm_op_trade(sm_state *st, sm_ctx *ctx, const sm_carrier *c);         // op 15

// Spreads the days the burn buys over the rows (lease expiries grow, nothing else).
void sm_waterfill(sm_state *st, int64_t now, int64_t rate, int64_t burn, sm_row **rows,
                  int32_t n);
// Overwrites the scratch entry of the name, or appends one.
void set_scratch(sm_state *st, const char *name, int64_t height, int32_t tx_index,
                 const uint8_t claimant[20]);
