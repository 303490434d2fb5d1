// Transaction assembly and signing (legacy P2PKH inputs of the wallet's one address,
// SIGHASH_ALL), the data-carrier size with its payload budgets, and the broadcaster.
#pragma once
#include <cstddef>
#include <cstdint>

#include "statemachine/consts.h"
#include "wallet/wallet.h"

struct idx_reader;  // indexer/chaindb_read.h: the request's one reader of the chain db

enum {
    SWL_MAX_INPUTS = 16,
    SWL_MAX_CANDIDATES = 64,
    SWL_SCRIPT_CAP = 10000,
    SWL_TX_CAP = 8192,
    // The longest refusal (the consolidate advice with large amounts) needs more than 192.
    SWL_MSG = 256,
};
constexpr int64_t SWL_CHANGE_BUFFER = DUST_FLOOR;  // koinu kept back for a change output

// One transaction output.
struct wout {
    int64_t value;
    uint8_t script[SWL_SCRIPT_CAP];
    int32_t len;
};

struct swl_outpoint {
    uint8_t txid[32];  // internal order
    uint32_t vout;
};

struct swl_input {
    uint8_t txid[32];
    uint32_t vout;
    int64_t value;
};

// Candidate inputs as the chain db lists them (largest first), at most 64, with the total of
// every value seen.
struct swl_candidates {
    swl_input c[SWL_MAX_CANDIDATES];
    int n;
    int64_t total;
};

// The key one build signs with (from the signer's copy).
struct swl_key {
    const wallet_coin_row *coin;
    uint8_t seckey[32];
    uint8_t pubkey[33];
    uint8_t hash160[20];
    char address[64];
};

// What a build returns (zeroed first).
struct swl_result {
    int status;  // 0 sent or built, 1 failed, 2 commit sent, 3 waiting
    char message[SWL_MSG];
    char txid[65];  // display order
    int echo;
    int dry_run;
    int broadcast_failed;
    int commit_step;  // the build was a claim's commit (sent or not)
    int64_t input_sum;
    int64_t change;
    swl_outpoint first_input;
    uint8_t raw_txid[32];
    swl_outpoint inputs[SWL_MAX_INPUTS];
    int input_count;
    int has_change;
    int change_index;
    int64_t change_value;
    int64_t to_self;  // what outputs other than the change pay the wallet (a settle of its own listing)
    uint8_t raw[SWL_TX_CAP];
    int raw_len;
};

// What coin selection is asked for (the request's fields).
struct swl_spend {
    int64_t amount;  // what the op's outputs spend
    int64_t fee;     // flat fee of the transaction
    int keep_buffer;
    int no_change;
    const swl_outpoint *avoid;  // inputs of this wallet's unconfirmed transactions
    int avoid_count;
    const swl_input *chained;  // unconfirmed change output(s) to spend first
    int chained_count;
};

// ---- data-carrier size ----
// The largest OP_RETURN script the wallet builds: 7 to 10,000 bytes, 83 by default.
constexpr int SWL_DCS_MIN = 7, SWL_DCS_MAX = 10000;
void swl_set_datacarriersize(int n);  // clamped to SWL_DCS_MIN..SWL_DCS_MAX
int swl_datacarriersize();
int swl_payload_max();
int swl_flags_budget_renew();
int swl_flags_budget_xfer();

// ---- outputs ----
// OP_RETURN with one push of the payload (direct, 4c or 4d form); 0 when it cannot fit.
int wout_carrier(wout *o, const uint8_t *payload, int32_t len, int64_t value);
void wout_p2pkh(wout *o, const uint8_t h160[20], int64_t value);

// ---- inputs ----
// Per-row callback over idx_rd_utxos (user = swl_candidates).
void utxo_cb(void *user, const uint8_t txid[32], uint32_t vout, int64_t value, int64_t height);
// Candidates of a hash160 through the request's reader; 0 with "cannot open the chain db" in
// r when there is none (the chain db could not be opened).
int swl_collect(idx_reader *rd, const uint8_t h160[20], swl_candidates *out, swl_result *r);
// Coin selection over the candidates (avoid list and chained change applied to them first):
// 1 with the inputs, their count and sum; 0 with the refusal in r.
int swl_select(swl_candidates *cands, const swl_spend *sp, swl_input *inputs, int *n_inputs,
               int64_t *sum, swl_result *r);

// ---- serialisation and signing ----
// Raw transaction into buf (at most cap bytes); its length, 0 when it does not fit.
size_t tx_serialize(uint8_t *buf, size_t cap, const swl_input *inputs, int n_inputs,
                    const uint8_t *const *scripts, const int32_t *script_lens, const wout *outs,
                    int n_outs);
// Fills the key record from a secret key as derive does, version byte from the coin row.
int wallet_derive(swl_key *k, const wallet_coin_row *coin, const uint8_t seckey[32]);
void swl_key_wipe(swl_key *k);
// Signs every input; the raw length, 0 when a signature could not be made, -1 when the
// transaction does not fit SWL_TX_CAP.
int build_signed_tx(const swl_key *k, const swl_input *inputs, int n_inputs, const wout *outs,
                    int n_outs, uint8_t *raw, uint8_t txid[32]);

// Formats a refusal into r->message and sets status 1; returns 0.
int swl_fail(swl_result *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "%lld.%08lld" of an amount in koinu.
void swl_amount_text(int64_t koinu, char *out, size_t size);
// 1 when every OP_RETURN output fits the data-carrier size; else 0 with the refusal in r.
int swl_carriers_fit(const wout *outs, int n_outs, swl_result *r);

// Inputs, change, signing and the result's fields for the op's outputs (the builder's final
// step up to the self-check). outs must have room for one more output (the change).
// 1 with r filled (raw transaction, txid, inputs, change); 0 with the refusal in r.
int swl_assemble(const swl_key *k, idx_reader *rd, const swl_spend *sp, wout *outs,
                 int n_outs, swl_result *r);

// ---- broadcaster ----
// Waits of one broadcast, in milliseconds; tests shorten them.
struct swl_bcast_timing {
    int connect_ms;    // 5000
    int handshake_ms;  // 8000 per message
    int announce_ms;   // 4000 per read
    int deadline_ms;   // 20000 after the inv
};
void swl_bcast_set_timing(const swl_bcast_timing *t);  // null restores the defaults
// 1 echoed back, -1 sent without an echo, 0 failure. The chain db's best peers are read
// through the request's reader (none: only the peer text).
int broadcast_tx(const wallet_coin_row *coin, const char *peers, idx_reader *rd,
                 const uint8_t *raw, int len, const uint8_t txid[32]);
// A broadcast of its own (the re-announce): opens one reader of the chain db for it.
int swl_rebroadcast(const char *coin, const char *peers, const char *db_path, const uint8_t *raw,
                    int len, const uint8_t txid[32]);
// The candidate texts of a peer text (split at commas) then the chain db's best peers;
// the count (at most 10).
int swl_bcast_candidates(const char *peers, idx_reader *rd, char (*out)[80], int cap);
