// Transaction relay policy and the process-wide relay pool.
//
// The node keeps no UTXO set: a stateless policy decides whether a transaction is worth
// relaying (standard shapes, sane values, and every input carrying a signature that
// verifies against the key or script it reveals), and a small in-memory pool holds the
// accepted ones so that peers can fetch them, conflicting spends are refused and repeated
// announcements are not fetched again. One mutex guards everything.
#pragma once
#include <cstddef>
#include <cstdint>

struct parsed_tx;

constexpr int MEMPOOL_MAX_ENTRIES = 5000;
constexpr size_t MEMPOOL_MAX_BYTES = 67108864;    // 64 MiB
constexpr int64_t MEMPOOL_MAX_AGE = 259200;       // 3 days
constexpr int MEMPOOL_SEEN = 4096;
constexpr size_t TXCHECK_MAX_BYTES = 100000;
constexpr size_t TXCHECK_MAX_SCRIPTSIG = 1650;
constexpr size_t TXCHECK_MAX_CARRIER = 80;
constexpr uint64_t TXCHECK_MAX_VALUE = 1000000000000000000ULL;

// 1 when the transaction passes the relay policy, else 0 with the reason in msg.
int txcheck_stateless(const uint8_t *raw, size_t len, char *msg, size_t msg_size);

// 1 when added. 0 with a reason otherwise. The id (may be null) is written whenever the
// policy check passes.
int mempool_accept(const uint8_t *raw, size_t len, uint8_t out_id[32], char *msg, size_t msg_size);
int mempool_has(const uint8_t id[32]);
// In the pool or among the last 4,096 transactions offered (accepted or not).
int mempool_seen(const uint8_t id[32]);
void mempool_note_seen(const uint8_t id[32]);
// malloc'ed copy of the raw transaction (caller frees) and its length, or null.
uint8_t *mempool_get_copy(const uint8_t id[32], size_t *out_len);
// Up to max ids, bucket by bucket; returns how many.
int mempool_txids(uint8_t (*out)[32], int max);
// Calls cb for every entry while holding the pool's mutex: cb must not call the pool.
typedef void (*mempool_scan_cb)(void *user, const uint8_t id[32], const uint8_t *raw, size_t len);
void mempool_scan(mempool_scan_cb cb, void *user);
// A transaction was confirmed in a block: drop it and every entry spending its outpoints.
void mempool_on_confirmed_tx(const uint8_t id[32], const parsed_tx *tx);
// Drops entries accepted before now - 3 days.
void mempool_sweep(int64_t now);
int mempool_count();
size_t mempool_bytes();
void mempool_reset();

// The clock that stamps acceptance times (Unix seconds); null restores the system clock.
void mempool_set_clock(int64_t (*now_fn)());
