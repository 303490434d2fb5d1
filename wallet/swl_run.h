// The name-action transaction builder: one wallet request checked against the chain db's
// name projection exactly as the fold will judge it, built, signed, proved through the
// indexer's own decoding pipeline and handed to the broadcaster; and the builder self-test.
#pragma once
#include <cstddef>
#include <cstdint>

#include "indexer/chaindb_read.h"
#include "wallet/swl.h"
#include "wallet/wallet_request.h"

// Reserve, settle and pay pay the seller in plain outputs; a transaction mined a few blocks
// after the build must still fold in time, so these are refused (and a claim whose
// commitment is about to go stale commits again) when less than this remains.
constexpr int64_t SWL_FOLD_MARGIN = 1800;

// Executes one request on the caller's thread with no lock held; the result is zeroed
// first. The request opens one reader of the chain db and hands it to every piece below:
// everything the build checks and spends is read from one snapshot, which ends before the
// broadcast dials (the broadcaster reads the peers through the same reader). 1 when the build ended with status 0 (sent, or built in a dry run), 2 (commit
// sent) or 3 (waiting for the commitment), 0 when refused (status 1 and the message).
int swl_run(const wallet_request *req, swl_result *out);

// Checks of the builder's encoders, key derivation and signing against the indexer's
// decoding pipeline, one "  ok   <label>" / "  FAIL <label>" line each on standard output;
// 0 when every check passed, else 1.
int swl_selftest();

// ---- pieces of the build (exposed for the tests and the op worker) ----

// The last salt recorded for the name in "<key file>.commits"; 1 when found.
int sidecar_find_salt(const char *key_file_path, const char *name, uint8_t salt[32]);
// Every piece reads through the request's reader `rd`; a null reader (the chain db could not
// be opened) reads as nothing found.
//
// 1 when the commitment is in the chain db; *name_exists when the name has a row, *stale
// when the commitment is older (commit time + life) than the tip block's time allows, or
// ends within the fold margin of it.
int claim_precheck(idx_reader *rd, const uint8_t commitment[32], const char *name,
                   int *name_exists, int *stale);
// 1 when the projection has the name.
int load_name_row(idx_reader *rd, const char *name, idx_name_row *out);
// Median time past of the chain db's last 11 blocks, 0 when there are none.
int64_t db_tip_mtp(idx_reader *rd);
// The name bitmap and anchor of a selective renew, transfer or release. check_movable
// also requires every name to be OWNED. 1, or 0 with the refusal in r.
int bits_and_anchor(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r,
                    int check_movable, int budget, uint8_t *bitmap, int *bitmap_len,
                    uint64_t *anchor);
// The first step of a claim: fresh salt, sidecar line (flushed to disk), COMMIT.
int swl_do_commit(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r);
// Inputs, change, signing, the self-check, the result and the broadcast of the op's
// outputs (outs has room for the change). payload_op is the carrier's op code, -1 for a
// send. Ends the reader's snapshot before the broadcast.
int swl_tail(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r,
             wout *outs, int n_outs, int64_t amount, int payload_op);

// The reserve's legs of a listing price (sm_deposit): 1 with the leg, or 0 with the refusal in r when
// the listing is not executable (sm_listing_executable).
int swl_reserve_legs(uint64_t price, uint64_t *leg, swl_result *r);
// The builder's self-check: the raw transaction wrapped in a one-transaction block parses,
// a carrier of payload_op decodes (none needed for -1) and input 0 attributes to the key.
int swl_self_check(const swl_key *k, const uint8_t *raw, int len, int payload_op);
// The self-test's transactions by name ("commit2", "commit", "claim", "transfer", "sell",
// "reserve", "settle", "sellto", "pay", "renew", "release"): the raw length, 0 when unknown.
int swl_selftest_tx(const char *which, uint8_t *raw, uint8_t txid[32]);
// Names one selective op may carry: the transfer budget's positions, at most 408, at
// least 1.
int swl_names_cap();

// ---- seams ----
// The broadcaster a build hands its transaction to (broadcast_tx's signature); tests put
// their own in. Null restores the default.
typedef int (*swl_broadcast_fn)(const wallet_coin_row *coin, const char *peers,
                                idx_reader *rd, const uint8_t *raw, int len,
                                const uint8_t txid[32]);
void swl_set_broadcaster(swl_broadcast_fn fn);
// Where salts come from; tests may fix it. Null restores getentropy.
typedef int (*swl_entropy_fn)(uint8_t *buf, size_t len);
void swl_set_entropy(swl_entropy_fn fn);
