// Block connect, validation, rollback and replay, branch weighing.
//
// The chain-side core of the indexer: checks that a block may extend the chain at a height,
// connects it (folds its name actions into the name state, records its statistics, its
// watched wallet outputs and, when replay needs them, its raw bytes), rolls the chain back
// and rebuilds the name state by replaying the stored raw blocks, and weighs a competing
// branch's proof of work.
#pragma once
#include <cstddef>
#include <cstdint>

struct sqlite3;
struct sm_state;
struct oracle_ring;
struct serve_store;
struct parsed_tx;
struct idx_coin;

constexpr int IDX_WATCH_MAX = 16;

// connect_block keeps a snapshot of the name state (table `state_snap` of the chain db) at
// every height divisible by this, and the last three of them; 0 turns snapshots off.
extern int idx_snapshot_every;

// One per sync run, command run or replay. Make it with idx_connect_init.
struct idx_connect_ctx {
    sm_state *state;
    sqlite3 *db;          // null: nothing is written
    oracle_ring *ring;
    int32_t action_count; // transactions that carried an applied action since init
    int64_t height;       // height of the block being connected
    int32_t wallet_touched;
    uint8_t watch[IDX_WATCH_MAX][20];
    int32_t watch_count;
    serve_store *serve;   // when set, connected blocks enter the block window
    int32_t keep_rows;    // replay over kept rows: wallet outputs and epochs are not rewritten
};

// Zeroes the context, sets its parts and loads up to 16 watched hashes from the db.
void idx_connect_init(idx_connect_ctx *ctx, sm_state *state, sqlite3 *db, oracle_ring *ring,
                      serve_store *serve);

// 1 when the block may extend the chain at `height`, else 0 with a message (128 bytes).
int block_validate(sqlite3 *db, const idx_coin *coin, int64_t height, const uint8_t *raw,
                   size_t len, char msg[128]);

// Connects the block at `height`: 1 connected, 0 refused ("block %lld malformed" on stderr).
// The whole block (merkle root included) is checked before anything changes, so a refused
// block leaves the state, the ring and the db as they were. The projection is not written.
int connect_block(idx_connect_ctx *ctx, int64_t height, const uint8_t *raw, size_t len);

// Per-transaction callback of connect_block and of the replay (user is the context).
void tx_cb(void *ctx, const parsed_tx *tx, uint32_t index);
// Records a transaction's outputs paid (P2PKH) to a watched hash and marks the recorded
// outputs it spends, at `height`; *touched (when given) is set when it did either.
void idx_wallet_tx(sqlite3 *db, const uint8_t (*watch)[20], int nwatch, const parsed_tx *tx,
                   int64_t height, int32_t *touched);

// Rolls the chain back to `target`: forgets everything above it, rebuilds the name state
// by replaying the stored raw blocks up to it and writes the projection. The deletes, the
// new sync position (target and `tip_hash`, or the stored hash at target when tip_hash is
// null) and the rebuilt projection are committed together, so a crash leaves either the old
// chain or the new one. *state is replaced. 1 or 0 (then nothing in the db changed).
// Unless full_replay is set, the replay starts from the newest state snapshot at or below
// the target whose block is still ours, instead of from the first raw block, and leaves the
// wallet outputs and ownership epochs at or below the target as they are (they were written
// when those blocks were connected). A full replay rewrites them; it is a repair, and goes
// through idx_proj_rebuild (proj_repair.h), which reads every raw block back whole first.
int idx_sync_rollback(sm_state **state, sqlite3 *db, oracle_ring *ring, int64_t activation,
                      int64_t target, const uint8_t *tip_hash = nullptr, int full_replay = 0);
// The raw-block walk's callback (user is an idx_connect_ctx).
int rollback_replay_cb(void *ctx, int64_t height, const uint8_t *raw, size_t len);

// Crash repair of a sync position: moves the tip back to `height` (hash `hash`) and drops
// every row above it (blocks, raw blocks, epochs, wallet outputs; spends above it undone)
// in one transaction, and trims the ring to match. 1 or 0.
int idx_sync_repair(sqlite3 *db, oracle_ring *ring, int64_t height, const uint8_t hash[32]);

// Reads every stored raw block up to `to` back before anything is rebuilt from them: each
// parses, hashes to its merkle root and is the block row's at its height. 1, or 0 with the
// failure noted (see idx_db_fault).
int idx_rawblocks_whole(sqlite3 *db, int64_t to);

// Length of a header as it stands on the wire: 80 bytes, plus the merged-mining proof when
// the version has bit 0x100. 0 when the proof is cut short or out of bounds.
size_t idx_header_span(const uint8_t *data, size_t len);

// Running state of branch weighing.
struct idx_branch {
    int64_t height;       // height of the last header taken
    uint8_t last_hash[32];
    int64_t prev_time;    // header time at that height
    int64_t time_before;  // header time one height lower
    uint32_t prev_bits;
    uint8_t work[32];     // little-endian 256-bit sum of the headers' work
    int32_t count;
};

// Starts a tally at one of our blocks (height, hash).
void branch_seed(idx_branch *b, const idx_coin *coin, sqlite3 *db, int64_t height,
                 const uint8_t hash[32]);
// Weighs the payload of a "headers" message: headers taken (0 for an empty list), or -1
// with a message (160 bytes). On a coin whose proof-of-work limit is 0 the proof-of-work
// and difficulty checks are skipped, but merged-mining proofs are still stepped over and
// every header's work is counted.
int branch_weigh(idx_branch *b, const idx_coin *coin, const uint8_t *payload, size_t len,
                 char msg[160]);
// Asks a connected peer for the headers of its branch above our block `fork_height` (hash
// fork_hash) and weighs them against our blocks fork_height+1..tip_height: 1 the peer's
// branch has more work, 0 it has not (or the exchange ended, or our blocks lack recorded
// work; msg says why), -1 the branch is invalid (msg, 160 bytes).
int branch_outweighs(int fd, const idx_coin *coin, sqlite3 *db, int64_t fork_height,
                     const uint8_t fork_hash[32], int64_t tip_height, char msg[160]);
// Sum of the work of our blocks rows from+1..to into out: 1, or 0 with *bad_height set to
// the first row that is missing or has no recorded bits.
int idx_chain_work(sqlite3 *db, int64_t from, int64_t to, uint8_t out[32], int64_t *bad_height);
