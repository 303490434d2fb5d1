// The sync run's own record and what its parts share (the sync engine's files only): the
// run record with its write and batch helpers, the waits and limits of a run, the message
// helpers, and the parts: peer choice (sync_peer.cpp), the block loop (sync_blocks.cpp), the
// staged fold (sync_stage.cpp), the phases with sync_once and cmd_sync (sync.cpp).
#pragma once
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <mutex>

#include <sqlite3.h>

#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_mend.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/serve_store.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"
#include "statemachine/sm.h"

namespace sync_detail {

extern std::atomic<int64_t> s_parity;  // Unix time the chain was last known current; 0 until set
extern std::atomic<int> w_handshake, w_turn, w_block;

constexpr int kMaxCandidates = 24;
constexpr int kCandidateLen = 80;  // 79 characters
constexpr int kStagedFoldMax = 512;
constexpr int kStagedBranchMax = 32;
constexpr int kStagedForkDepth = 30;
constexpr int kInvMax = 600;
constexpr int kIdleTurns = 3;
constexpr int64_t kLimitedDepth = 289;
constexpr int64_t kParityWindow = 899;
constexpr int64_t kPeerMaxAge = 1209600;
constexpr int64_t kPeerMaxRows = 4096;
constexpr int64_t kBatchBehind = 16;  // blocks behind the peer from which catch-up batches
constexpr int kBatchBlocks = 1000;
constexpr int64_t kBatchMs = 1000;
constexpr int kBatchIdleMs = 200;  // a quiet peer for this long commits the open batch
constexpr int kFullInv = 500;           // a getblocks answer this long: the peer has more
constexpr int kInFlightMax = 1000;      // blocks asked for and not yet here
constexpr int kTurnBlocks = 2000;       // a turn stops asking ahead after this many blocks
constexpr size_t kReadAheadBytes = 32u << 20;
constexpr int64_t kStallProbeMs = 1000;  // blocks asked for and none for this long: ask why

const idx_coin *find_coin(const char *code);
// Receive result: 1 frame, 0 time-out, -1 frame refused by the reader, -2 connection closed.
int recv_msg(int fd, const idx_coin *coin, char cmd[13], uint8_t **payload, uint32_t *len, int timeout_ms);
void send_msg(int fd, const idx_coin *coin, const char *cmd, const uint8_t *p, size_t n);
// "getheaders" after the first of the locator's hashes the peer knows (at most 32), to its tip.
void send_getheaders(int fd, const idx_coin *coin, const uint8_t (*loc)[32], int n);
// Reads a CompactSize count of the one- or three-byte form; -1 for the wider forms.
int64_t read_count(const uint8_t *p, size_t n, size_t *used);

// The line that says how a run ended is held back in the report for the caller; a line said
// after it (progress, or a later end) means it was not the last after all, so it is printed
// first and the order on standard error stays that of the run.
void line_flush(sync_report *rep);
void line_vend(sync_report *rep, sync_outcome o, const char *fmt, va_list ap);
__attribute__((format(printf, 3, 4))) void line_end(sync_report *rep, sync_outcome o, const char *fmt, ...);

// Everything one run holds; released on every exit path.
struct Run {
    const idx_coin *coin = nullptr;
    sqlite3 *db = nullptr;
    // The run holds the file for its whole change (chaindb.h); let go after the db is closed.
    idx_db_writer writer;
    oracle_ring *ring = nullptr;
    serve_store *ss = nullptr;
    sm_state *st = nullptr;  // the state until the connect context takes it
    idx_connect_ctx ctx{};
    int fd = -1;
    int limited_fd = -1;
    int64_t activation = 0;
    int64_t tip = 0;
    uint8_t tip_hash[32]{};
    char peer[kCandidateLen]{};
    int64_t peer_height = 0;
    // The record of heights (snapshot.h) of the peer the run syncs from, held while its
    // connection is open.
    char tip_key[kCandidateLen]{};

    // The report being filled, and whether its outcome is decided.
    sync_report *rep = nullptr;
    bool ended = false;
    // The position last written (or read): what the db holds should the run fail with
    // blocks in memory that were never written.
    bool tip_known = false;
    int64_t stored_tip = 0;
    uint8_t stored_hash[32]{};

    ~Run() {
        if (batch_open) batch_commit();  // whole and valid blocks, unless a write failed in it
        if (fd >= 0) ::close(fd);
        if (limited_fd >= 0) ::close(limited_fd);
        if (tip_key[0]) peer_tip_close(tip_key);
        if (ctx.state)
            sm_free(ctx.state);
        else if (st)
            sm_free(st);
        oracle_free(ring);
        serve_store_close(ss);
        if (db) idx_db_close(db);
    }

    // The height the run's peer is known to have: what its record shows, else its greeting.
    int64_t peer_known() const {
        peer_tip t;
        if (tip_key[0] && peer_tip_get(tip_key, &t)) return std::max(peer_tip_height(t), peer_height);
        return peer_height;
    }
    // Progress: printed as it happens.
    __attribute__((format(printf, 2, 3))) void say(const char *fmt, ...) {
        line_flush(rep);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
    // The run ends with this outcome and line (no newline). Returns 0 for the phase to return.
    __attribute__((format(printf, 3, 4))) int end(sync_outcome o, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        line_vend(rep, o, fmt, ap);
        va_end(ap);
        ended = true;
        return 0;
    }
    // The run ends with this outcome unless a line decided it already; the chain db's
    // fault, when one is noted, is the line (sync_once adds it).
    int done(sync_outcome o) {
        if (!ended) rep->outcome = o;
        ended = true;
        return 0;
    }
    // A chain db failure (a failed write, or a read that found damage) ends the run: false
    // then, and the run's outcome is SYNC_DB_FAILED unless a line decided it already.
    bool db_ok() {
        if (!failed()) return true;
        done(SYNC_DB_FAILED);
        return false;
    }
    // Runs chain db writes unless a failure came before; false when one did or they failed,
    // the outcome then recorded. Nothing is written after a failed write.
    template <class F>
    bool write(F &&f) {
        if (!db_ok()) return false;
        f();
        return db_ok();
    }
    void mark_stored() {
        tip_known = true;
        stored_tip = tip;
        memcpy(stored_hash, tip_hash, 32);
    }

    // Our hash at a height: the checkpoint's at or below it, else the stored row, else the
    // checkpoint's when the row is missing.
    void hash_at(int64_t h, uint8_t out[32]) const {
        if (h <= coin->checkpoint_height || idx_db_block_get(db, h, out) != 1)
            memcpy(out, coin->checkpoint_hash, 32);
    }
    void set_tip(int64_t h) {
        tip = h;
        hash_at(h, tip_hash);
    }
    void reload_tip_hash() {
        if (idx_db_block_get(db, tip, tip_hash) != 1) hash_at(tip, tip_hash);
    }
    void save() {
        if (failed()) return;
        idx_db_save_sync(db, tip, tip_hash);
        if (!failed()) mark_stored();
    }
    // A failed write (or a read that found damage) ends the run: nothing is written after it,
    // and the state in memory, which may hold blocks that were not written, is dropped.
    bool failed() const { return batch_failed || idx_db_fault(nullptr, 0); }
    // Wallet re-walk owed by this run (see rewalk.h): from this height to the tip, once a
    // peer is reached; -1 when none. `rebuild_mark` is the rebuild mark as read (-1 pending,
    // else the height walked to; -2 no mark), `rewalk_flag` whether the one-time re-check
    // of spends is still owed.
    int64_t walk_from = -1;
    // No getdata to the peer before this (mono_ms): the budget it serves a connection per
    // window is spent. Kept from one turn of the block loop to the next.
    int64_t budget_hold = 0;
    int64_t rebuild_mark = -2;
    bool rewalk_flag = false;
    // Writes the projection; with a catch-up batch open, as its last write, and commits it.
    void project() {
        if (batch_open)
            batch_commit();
        else if (db && ctx.state && !failed())
            idx_db_project(db, ctx.state);
    }

    // Catch-up batch: while far behind the peer, one transaction holds many connected
    // blocks with their sync position, wallet outputs and finally the projection, so a
    // crash loses at most the open batch and never leaves half of one.
    bool batching = false;      // the network pass may batch
    bool batch_open = false;
    bool batch_failed = false;  // a commit failed: memory is ahead of the db; stop
    int batch_blocks = 0;
    int64_t batch_t0 = 0;
    int64_t batch_from = 0;
    uint64_t batch_faults = 0;  // failures noted on this thread when the batch began
    void batch_begin() {
        if (batch_open || failed()) return;
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            // Never connect outside a transaction: a block would be written in parts.
            idx_db_write_failed(db, "blocks");
            batch_failed = true;
            return;
        }
        batch_faults = idx_db_fault_count();
        serve_store_batch_begin(ss);
        batch_open = true;
        batch_blocks = 0;
        batch_t0 = mono_ms();
        batch_from = tip + 1;
    }
    void batch_commit() {
        if (!batch_open) return;
        batch_open = false;
        // The serve store first: after a crash between the two it is ahead, and its rows
        // of the lost heights are replaced when those heights are connected again.
        serve_store_batch_end(ss);
        // A write that failed inside the batch left a block out while the state holds it: the
        // whole batch goes, and the next run connects it again from the last commit.
        int ok = !batch_failed && idx_db_fault_count() == batch_faults;
        if (ok) ok = idx_db_project(db, ctx.state);
        if (ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            mark_stored();
            return;
        }
        // The message of the statement that failed (a rollback since would read "not an
        // error").
        char why[300];
        if (ok) idx_db_write_failed(db, "blocks");
        if (!idx_db_fault(why, sizeof why)) snprintf(why, sizeof why, "%s", sqlite3_errmsg(db));
        if (batch_blocks == 0 && tip < batch_from) {
            // Nothing of it was connected: the failure was said where it happened.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            batch_failed = true;
            return;
        }
        end(SYNC_DB_FAILED, "cannot commit blocks %" PRId64 "..%" PRId64 ": %s \xE2\x80\x94 stopping", batch_from, tip,
            why);
        idx_db_fault_clear();  // said here: not again at the end of the run
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        batch_failed = true;
    }
    // After a connected block: a batch ends at 1,000 blocks or a second of work.
    void batch_step() {
        if (!batch_open) return;
        if (++batch_blocks >= kBatchBlocks || mono_ms() - batch_t0 >= kBatchMs) batch_commit();
    }
};


// Validates and connects a block at tip + 1; 1 connected, 0 refused with msg.
int extend(Run &r, const uint8_t *raw, size_t len, char msg[128]);
// Rolls back to `fork` and makes it the tip. 0 when the replay failed.
int rollback_to(Run &r, int64_t fork);

struct Handshake {
    int ok = 0;
    int self = 0;
    uint64_t services = 0;
    int64_t height = 0;
    char agent[128] = "";
};

// What the chain probe found of a peer: it keeps our chain, follows another, has nothing of
// any chain to show yet (one of ours before its first block), or said nothing that decides.
enum ChainVerdict {
    CHAIN_OURS = SYNC_CHAIN_OURS,
    CHAIN_OTHER = SYNC_CHAIN_OTHER,
    CHAIN_EMPTY = SYNC_CHAIN_EMPTY,
    CHAIN_UNKNOWN = SYNC_CHAIN_UNKNOWN
};
enum BlockVerdict { BV_OK, BV_ABANDON, BV_FATAL };

// The stage phase's work: fold the blocks the serve loop staged, and weigh a staged branch.
// Returns 1 normally, 0 when a rollback or a write failed: the run ends, a failure.
int fold_staged(Run &r, int *folded_any);
// The phases in their own files; each returns 1 when the run goes on, 0 when it ended.
int phase_choose_peer(Run &r, const sync_params *p, Handshake *used_out);
int phase_block_loop(Run &r, const sync_params *p, const Handshake &used);
// The headers the serve store lacks for our rows, fetched from the run's peer and taken
// where they are proved (sync_fill.cpp); the rows are then checked against them again.
int phase_fill_headers(Run &r);
// What a chain db check mended, into the run's report.
void take_mends(Run &r, const idx_mends &m);

}  // namespace sync_detail
