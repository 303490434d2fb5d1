/*
 * Folds blocks into the name state, stores what they did in the chain db, takes them back when the
 * chain turns, and weighs a peer's competing headers. Connecting and replaying share one fold,
 * which takes its median time and rate from the statistics ring, so the ring must already hold the
 * blocks below the one folded. A rollback builds a second state from a snapshot or from nothing,
 * replays the kept raw blocks into it and swaps it in only after the database has committed.
 * Database changes sit in savepoints, and a fault counter read before and after shows whether a
 * write inside a helper failed.
 */
#include "indexer/connect.h"

#include "ground/auxpow.h"
#include "ground/codec.h"
#include "ground/le.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "indexer/mempool.h"
#include "indexer/p2p_wire.h"
#include "indexer/pow.h"
#include "indexer/serve_store.h"
#include "statemachine/sm.h"
#include "statemachine/sm_attr.h"
#include "statemachine/sm_rate.h"

#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {


// What the pre-block pass can change; compared before and after it.
struct preblock_mark {
    int32_t rows, commits, listed, reserved;
    int64_t lapses;
};

// Rows that are not SM_OWNED and rows that are SM_RESERVED are counted apart because one count can
// hide a change: a reserved row that turns into another state that is not owned leaves `listed` as
// it was but lowers `reserved` by one.
preblock_mark mark_of(const sm_state *st) {
    preblock_mark m{st->n_rows, st->n_commits, 0, 0, st->ev[SM_EV_LAPSE]};
    for (int32_t i = 0; i < st->n_rows; i++) {
        if (st->rows[i].st != SM_OWNED) m.listed++;
        if (st->rows[i].st == SM_RESERVED) m.reserved++;
    }
    return m;
}

bool mark_differs(const preblock_mark &a, const preblock_mark &b) {
    return a.rows != b.rows || a.commits != b.commits || a.listed != b.listed ||
           a.reserved != b.reserved || a.lapses != b.lapses;
}

// RAII savepoint: rolled back unless released.
struct savepoint {
    sqlite3 *db;
    const char *name;
    bool open = false;
    // The name is pasted into the SQL and kept as a pointer, so it must be a plain identifier that
    // outlives the object; the callers pass literals. With a null db the savepoint stays closed,
    // undo() does nothing and release() returns false.
    savepoint(sqlite3 *d, const char *n) : db(d), name(n) {
        char sql[64];
        snprintf(sql, sizeof sql, "SAVEPOINT %s", name);
        open = db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    bool release() {
        if (!open) return false;
        char sql[64];
        snprintf(sql, sizeof sql, "RELEASE %s", name);
        // A commit that fails (a full disk) may leave the transaction open: undo() ends it.
        open = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK;
        return !open;
    }
    void undo() {
        if (!open) return;
        // Cleared first, so that an explicit undo() is not repeated by the destructor.
        open = false;
        char sql[96];
        // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the RELEASE
        // after it takes it off and, when it is the outermost, ends the transaction.
        snprintf(sql, sizeof sql, "ROLLBACK TO %s; RELEASE %s", name, name);
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    ~savepoint() { undo(); }
};

// What folding one block did.
struct fold_result {
    bool ok;
    bool action;
    bool lapsed;
    bool preblock_changed;
    parsed_block blk;
};

// Checks the whole block, then begins it in the state and folds its transactions.
// Nothing changes when the block is refused.
fold_result fold_block(idx_connect_ctx *ctx, int64_t height, const uint8_t *raw, size_t len) {
    // All flags start false, so each early return below reads as a refusal.
    fold_result r{};
    // The first parse has no callback and only checks; the second one, further down, hands each
    // transaction to tx_cb. Folding during the first would leave half a block in the state when a
    // later transaction or the merkle root turned out bad.
    if (!raw || !idx_parse_block(raw, len, &r.blk, nullptr, nullptr) || !r.blk.merkle_ok)
        return r;
    // tx_cb reads the height from the context for the wallet rows, so it has to be set before the
    // folding parse.
    ctx->height = height;
    int64_t mtp = 0;
    uint64_t rate = 0;
    // connect_block records the block in the ring only after this fold, and the lookup reads only
    // lower heights, so a block never counts towards its own median time or rate.
    oracle_for_height(ctx->ring, height, &mtp, &rate);
    int32_t actions_before = ctx->action_count;
    ctx->wallet_touched = 0;
    // The two marks enclose sm_begin_block alone: a change made by a transaction shows in `action`
    // instead. connect_block needs the difference to keep the raw bytes of a block that holds no
    // action but still moved the state.
    preblock_mark before = mark_of(ctx->state);
    sm_begin_block(ctx->state, height, mtp, (int64_t)rate);
    r.preblock_changed = mark_differs(before, mark_of(ctx->state));
    r.lapsed = ctx->state->ev[SM_EV_LAPSE] != before.lapses;
    if (!idx_parse_block(raw, len, &r.blk, tx_cb, ctx)) return r;  // same bytes: cannot happen
    r.action = ctx->action_count != actions_before;
    r.ok = true;
    return r;
}


// ---- state snapshots ----
// A snapshot is the state at a height: rows (with every field), commitments and mutation
// heights, little-endian, tagged "VXS1". It is used only while the block at its height is
// still the one whose hash it records.

void put_u(std::vector<uint8_t> &b, uint64_t v, int n) {
    // Writes the low n bytes, least significant first: 258 in 4 bytes becomes 02 01 00 00. Signed
    // fields are cast on the way in and cast back by snap_decode, so negative 8-byte values
    // survive.
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A cursor that cannot leave its buffer. Once a read runs short, `ok` stays false and later reads
// give zeros, so the decoder can read several fields and test once. `pos` never passes `n`, which
// keeps `n - pos` from wrapping.
struct reader {
    const uint8_t *p;
    size_t n, pos = 0;
    bool ok = true;
    uint64_t u(int k) {
        if (!ok || n - pos < (size_t)k) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < k; i++) v |= (uint64_t)p[pos + i] << (8 * i);
        pos += k;
        return v;
    }
    void bytes(uint8_t *out, size_t k) {
        if (!ok || n - pos < k) {
            ok = false;
            memset(out, 0, k);
            return;
        }
        memcpy(out, p + pos, k);
        pos += k;
    }
};

// The field order and widths must match snap_decode exactly, and a changed layout needs a new tag,
// or old snapshots would be misread. An empty state takes 16 bytes: the tag and three zero counts.
// Each row takes 115 bytes plus its name, so a five-letter name costs 120; a commitment takes 52
// and a mutation 28. The height is not inside: it is the key of the table row.
std::vector<uint8_t> snap_encode(const sm_state *st) {
    std::vector<uint8_t> b = {'V', 'X', 'S', '1'};
    put_u(b, (uint32_t)st->n_rows, 4);
    for (int32_t i = 0; i < st->n_rows; i++) {
        const sm_row &r = st->rows[i];
        b.push_back(r.name_len);
        b.insert(b.end(), r.name, r.name + r.name_len);
        b.insert(b.end(), r.owner, r.owner + 20);
        b.push_back(r.owner_type);
        put_u(b, (uint64_t)r.lease_expiry, 8);
        put_u(b, r.st, 4);
        b.insert(b.end(), r.seller, r.seller + 20);
        b.push_back(r.seller_type);
        put_u(b, (uint64_t)r.price, 8);
        put_u(b, (uint64_t)r.offer_expiry, 8);
        b.insert(b.end(), r.buyer, r.buyer + 20);
        put_u(b, r.burn_leg, 8);
        put_u(b, r.pay_leg, 8);
        put_u(b, (uint64_t)r.reserve_expiry, 8);
    }
    put_u(b, (uint32_t)st->n_commits, 4);
    for (int32_t i = 0; i < st->n_commits; i++) {
        const sm_commit &c = st->commits[i];
        b.insert(b.end(), c.hash, c.hash + 32);
        put_u(b, (uint64_t)c.height, 8);
        put_u(b, (uint32_t)c.tx_index, 4);
        put_u(b, (uint64_t)c.time, 8);
    }
    put_u(b, (uint32_t)st->n_muts, 4);
    for (int32_t i = 0; i < st->n_muts; i++) {
        b.insert(b.end(), st->muts[i].hash160, st->muts[i].hash160 + 20);
        put_u(b, (uint64_t)st->muts[i].height, 8);
    }
    return b;
}

// Fills an empty state; false (state partly filled) on any malformed byte.
bool snap_decode(sm_state *st, const uint8_t *p, size_t n) {
    reader r{p, n};
    uint8_t tag[4];
    r.bytes(tag, 4);
    if (!r.ok || memcmp(tag, "VXS1", 4) != 0) return false;
    // The count is only an upper bound for the loop. A count larger than the data ends when the
    // reader runs short, and the decode then fails.
    uint64_t rows = r.u(4);
    for (uint64_t i = 0; r.ok && i < rows; i++) {
        uint8_t len = (uint8_t)r.u(1);
        char name[SM_NAME_MAX + 1] = {};
        // Tested before the copy because the length byte could exceed the name buffer. A read past
        // the end gives 0 and is refused here as well.
        if (len < 1 || len > SM_NAME_MAX) return false;
        r.bytes((uint8_t *)name, len);
        // A name that occurs twice is refused, since a second row under one name would leave two
        // owners for it.
        if (!r.ok || !sm_name_valid(name, len) || sm_find_name(st, name)) return false;
        sm_row *row = sm_add_name(st, name, len);
        if (!row) return false;
        r.bytes(row->owner, 20);
        row->owner_type = (uint8_t)r.u(1);
        row->lease_expiry = (int64_t)r.u(8);
        row->st = (uint32_t)r.u(4);
        r.bytes(row->seller, 20);
        row->seller_type = (uint8_t)r.u(1);
        row->price = (int64_t)r.u(8);
        row->offer_expiry = (int64_t)r.u(8);
        r.bytes(row->buyer, 20);
        row->burn_leg = r.u(8);
        row->pay_leg = r.u(8);
        row->reserve_expiry = (int64_t)r.u(8);
        // Called once the fields are filled in, because sm_add_name entered the row while they
        // were still unset.
        sm_row_reindex(st, row);
    }
    uint64_t commits = r.u(4);
    for (uint64_t i = 0; r.ok && i < commits; i++) {
        uint8_t h[32];
        r.bytes(h, 32);
        int64_t height = (int64_t)r.u(8);
        int32_t idx = (int32_t)r.u(4);
        int64_t t = (int64_t)r.u(8);
        // The test keeps a commitment whose bytes ran out from being added with zeros in its
        // fields.
        if (r.ok) sm_commit_add(st, h, height, idx, t);
    }
    uint64_t muts = r.u(4);
    for (uint64_t i = 0; r.ok && i < muts; i++) {
        uint8_t h[20];
        r.bytes(h, 20);
        int64_t height = (int64_t)r.u(8);
        if (r.ok) sm_bump_mutation(st, h, height);
    }
    // Bytes left over after the last mutation also make the snapshot malformed.
    return r.ok && r.pos == n;
}

void snap_table(sqlite3 *db) {
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS state_snap(height INTEGER PRIMARY KEY, hash BLOB, state BLOB)",
                 nullptr, nullptr, nullptr);
}

// The result is dropped on purpose of the design: snapshots only shorten a replay, and snap_load
// accepts one only if its hash still matches the block row.
void snap_exec(sqlite3 *db, const char *sql, int64_t v) {
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(q, 1, v);
        sqlite3_step(q);
    }
    sqlite3_finalize(q);
}

void snap_put(sqlite3 *db, int64_t height, const uint8_t hash[32], const sm_state *st, int every) {
    snap_table(db);
    std::vector<uint8_t> b = snap_encode(st);
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO state_snap(height,hash,state) VALUES(?,?,?)", -1, &q,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(q, 1, height);
        sqlite3_bind_blob(q, 2, hash, 32, SQLITE_STATIC);
        sqlite3_bind_blob64(q, 3, b.data(), b.size(), SQLITE_STATIC);
        sqlite3_step(q);
    }
    sqlite3_finalize(q);
    // Keeps the snapshot just written and those up to two intervals below it: at height 5,000 with
    // an interval of 1,000, rows under 3,000 go and 3,000, 4,000 and 5,000 stay. A rollback of
    // moderate depth thus still finds a starting point.
    snap_exec(db, "DELETE FROM state_snap WHERE height<?", height - 2 * (int64_t)every);
}

// Loads the newest usable snapshot at or below `target` into the empty state; its height,
// or -1 when there is none (the state is then still empty).
int64_t snap_load(sqlite3 *db, int64_t target, sm_state *st) {
    snap_table(db);
    sqlite3_stmt *q = nullptr;
    // The join is what makes a snapshot usable: after a reorganisation the block row at that
    // height has another hash, so the old snapshot no longer matches and the next lower one is
    // taken.
    if (sqlite3_prepare_v2(db,
                           "SELECT s.height, s.state FROM state_snap s JOIN blocks b ON b.height=s.height "
                           "AND b.hash=s.hash WHERE s.height<=? ORDER BY s.height DESC LIMIT 1",
                           -1, &q, nullptr) != SQLITE_OK) {
        sqlite3_finalize(q);
        return -1;
    }
    sqlite3_bind_int64(q, 1, target);
    int64_t h = -1;
    if (sqlite3_step(q) == SQLITE_ROW) {
        h = sqlite3_column_int64(q, 0);
        const uint8_t *p = (const uint8_t *)sqlite3_column_blob(q, 1);
        size_t n = (size_t)sqlite3_column_bytes(q, 1);
        // The blob belongs to the statement, so it is decoded before the finalize. A malformed
        // snapshot may have filled part of the state, which is cleared so that the caller can
        // replay from the start; older snapshots are not tried.
        if (!p || !snap_decode(st, p, n)) {
            sm_clear(st);
            h = -1;
        }
    }
    sqlite3_finalize(q);
    return h;
}

// Replays raw blocks in (from, to], ascending.
int replay_range(sqlite3 *db, int64_t from, int64_t to, idx_connect_ctx *ctx) {
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT height, raw FROM raw_blocks WHERE height>? AND height<=? ORDER BY height",
                           -1, &q, nullptr) != SQLITE_OK) {
        sqlite3_finalize(q);
        return 0;
    }
    sqlite3_bind_int64(q, 1, from);
    sqlite3_bind_int64(q, 2, to);
    int ok = 1, rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        const uint8_t *p = (const uint8_t *)sqlite3_column_blob(q, 1);
        size_t n = (size_t)sqlite3_column_bytes(q, 1);
        // The blob pointer holds only until the next step, so the block is folded at once. A
        // refused block ends the walk, as folding later blocks on a state that lacks this one
        // would give a wrong result.
        if (!rollback_replay_cb(ctx, sqlite3_column_int64(q, 0), p, n)) {
            ok = 0;
            break;
        }
    }
    // A walk that stopped for any reason but the end of the rows is a read failure. The + 1 relies
    // on the helper returning -1, which makes `ok` 0.
    if (ok && rc != SQLITE_DONE) ok = idx_db_failed(db, "raw_blocks") + 1;
    sqlite3_finalize(q);
    return ok;
}

// Every stored raw block up to `to` read back whole: it parses, its transactions hash to its
// merkle root, and its header hash is the block row's at its height. Reads only.
int rawblocks_whole(sqlite3 *db, int64_t to, char *msg, size_t cap) {
    // The callback is passed as a plain function pointer and so can capture nothing; this struct
    // carries what it needs through the user pointer.
    struct walk {
        sqlite3 *db;
        char *msg;
        size_t cap;
    } w{db, msg, cap};
    int n = idx_db_rawblock_iter(
        db, to,
        [](void *u, int64_t h, const uint8_t *raw, size_t len) -> int {
            walk *w = (walk *)u;
            parsed_block blk;
            uint8_t ours[32];
            if (!idx_parse_block(raw, len, &blk, nullptr, nullptr) || !blk.merkle_ok) {
                snprintf(w->msg, w->cap, "the block at height %lld is not whole", (long long)h);
                return 0;
            }
            int got = idx_db_block_get(w->db, h, ours);
            // No message is written for a failed read, which lets idx_rawblocks_whole tell it from
            // a damaged block.
            if (got < 0) return 0;
            if (got == 0 || memcmp(ours, blk.hash, 32) != 0) {
                snprintf(w->msg, w->cap, "the block at height %lld is not the chain's", (long long)h);
                return 0;
            }
            return 1;
        },
        &w);
    if (n < 0) return 0;
    // A kept block that is gone would fold a state without its actions.
    int64_t gone = idx_db_rawblock_missing(db, INT64_MIN, to);
    if (gone >= 0) snprintf(msg, cap, "the block at height %lld is missing", (long long)gone);
    // Only -1 means that nothing is missing; another negative value is a failure and also gives 0.
    return gone == -1;
}

}  // namespace

// Blocks between two snapshots; 0 or less turns the writing of snapshots off. Snapshots already
// stored are still used.
int idx_snapshot_every = 1000;

// Length of a header as it stands in a block or a headers payload: 80 bytes, or up to the end of
// the merged-mining proof when bit 0x100 of the version says that one follows. 0 means too short
// or unreadable, so a caller must test it before stepping ahead by it.
size_t idx_header_span(const uint8_t *data, size_t len) {
    if (!data || len < 80) return 0;
    if (!(le32(data) & 0x100)) return 80;
    idx_auxpow L;
    return idx_auxpow_read(data, len, &L) == IDX_AUX_OK ? L.end : 0;
}

void idx_connect_init(idx_connect_ctx *ctx, sm_state *state, sqlite3 *db, oracle_ring *ring,
                      serve_store *serve) {
    // Clears the whole context, so fields such as `keep_rows` have to be set after this call. The
    // state, db, ring and store are borrowed: the context frees none of them.
    memset(ctx, 0, sizeof *ctx);
    ctx->state = state;
    ctx->db = db;
    ctx->ring = ring;
    ctx->serve = serve;
    if (db) ctx->watch_count = idx_db_watch_list(db, ctx->watch, IDX_WATCH_MAX);
    if (ctx->watch_count < 0) ctx->watch_count = 0;  // noted: the command stops on it
}

// Judges a peer's block before it is connected and writes nothing to the db. The tests that need
// only the block come first, then difficulty and time, which need the blocks below it to be stored
// already. On 0 the message gives the reason, except for a null coin, where it stays empty.
int block_validate(sqlite3 *db, const idx_coin *coin, int64_t height, const uint8_t *raw,
                   size_t len, char msg[128]) {
    const size_t MS = 128;
    if (msg) msg[0] = 0;
    if (!coin) return 0;
    if (coin->pow_limit == 0) return 1;
    parsed_block blk;
    if (!raw || !idx_parse_block(raw, len, &blk, nullptr, nullptr)) {
        if (msg) snprintf(msg, MS, "unparseable");
        return 0;
    }
    if (!blk.merkle_ok) {
        if (msg) snprintf(msg, MS, "tx merkle mismatch");
        return 0;
    }
    char pm[128] = "";
    if (!idx_pow_check(raw, len, coin->pow_limit, coin->chain_id, pm, sizeof pm)) {
        if (msg) snprintf(msg, MS, "%s", pm);
        return 0;
    }
    // Difficulty against the two blocks below (the checkpoint's from the coin table).
    int64_t t1 = 0, t2 = 0;
    uint32_t b1 = 0;
    const int64_t cp = coin->checkpoint_height;
    // The checkpoint's values come from the coin table, not from a row. For a checkpoint at
    // 6,264,000, block 6,264,001 takes all three values from the table, 6,264,002 reads its parent
    // from the db and takes the checkpoint's time for the one below, and higher blocks read both
    // from the db.
    if (height - 1 == cp) {
        t1 = coin->checkpoint_time;
        b1 = coin->checkpoint_bits;
        t2 = coin->prev_time;
    } else {
        int64_t t = 0;
        uint32_t b = 0;
        int r1 = idx_db_block_hdr(db, height - 1, &t, &b);
        if (r1 == 1) {
            t1 = t;
            b1 = b;
        }
        int r2 = 1;
        if (height - 2 == cp) {
            t2 = coin->checkpoint_time;
        } else if ((r2 = idx_db_block_hdr(db, height - 2, &t, nullptr)) == 1) {
            t2 = t;
        }
        // Our own rows unreadable: no verdict on the peer's block.
        if (r1 < 0 || r2 < 0) {
            if (msg) snprintf(msg, MS, "chain db unreadable");
            return 0;
        }
    }
    // A value still 0 means that it is not known, and the difficulty is then not compared.
    if (t1 && t2 && b1) {
        uint32_t want = idx_pow_next_bits(b1, t1, t2, coin->pow_limit);
        if (blk.bits != want) {
            if (msg) snprintf(msg, MS, "nBits 0x%08x != Digishield-expected 0x%08x", blk.bits, want);
            return 0;
        }
    }
    // Median time past of up to 11 blocks below, completed from the checkpoint.
    int64_t times[11];
    int n = idx_db_block_times(db, height, times);
    if (n < 0) {
        if (msg) snprintf(msg, MS, "chain db unreadable");
        return 0;
    }
    if (n > 11) n = 11;
    // Each line appends one time and raises n, so the second test follows from the first. Three
    // blocks above the checkpoint n starts at 2: height - 1 - 2 is the checkpoint, its time is
    // added, and with n at 3 the next test matches the block before it, giving four times.
    if (n < 11 && height - 1 - n == cp) times[n++] = coin->checkpoint_time;
    if (n < 11 && height - 1 - n == cp - 1) times[n++] = coin->prev_time;
    if (n == 0) return 1;
    const int64_t median = sm_mtp(times, n);
    // A time equal to the median is refused too: it has to be later.
    if ((int64_t)blk.time <= median) {
        if (msg) snprintf(msg, MS, "time %u <= median-time-past %lld", blk.time, (long long)median);
        return 0;
    }
    return 1;
}

// Records what one transaction pays to the watched hashes and which recorded outputs it spends.
// `touched` is only ever set to 1 here; fold_block clears it before each block, and connect_block
// then keeps the raw block when it is set.
void idx_wallet_tx(sqlite3 *db, const uint8_t (*watch)[20], int nwatch, const parsed_tx *tx,
                   int64_t height, int32_t *touched) {
    if (!db || nwatch <= 0) return;
    for (int i = 0; i < tx->out_count; i++) {
        const parsed_txout &o = tx->out[i];
        uint8_t h160[20], type = 0;
        if (!idx_script_payee(o.script, (size_t)o.script_len, h160, &type) || type != 0) continue;
        for (int w = 0; w < nwatch; w++) {
            if (memcmp(watch[w], h160, 20) == 0) {
                idx_db_utxo_put(db, tx->txid, o.index, h160, o.value, height);
                if (touched) *touched = 1;
                break;
            }
        }
    }
    for (int i = 0; i < tx->in_count; i++) {
        const parsed_txin &in = tx->in[i];
        // This index marks a coinbase input, which spends no earlier output.
        if (in.prev_index == 0xFFFFFFFFu) continue;
        // Tried for each remaining input without looking up the owner: a result above 0 says that
        // a recorded output was spent.
        if (idx_db_utxo_spend(db, in.prev_txid, in.prev_index, height) > 0 && touched) *touched = 1;
    }
}

// Runs once per transaction during the second parse of fold_block. With `keep_rows` set, as in a
// rollback that is not a full replay, the wallet rows are left alone; the state and the mempool
// are told either way.
void tx_cb(void *user, const parsed_tx *tx, uint32_t index) {
    idx_connect_ctx *ctx = (idx_connect_ctx *)user;
    if (idx_adapt_tx(ctx->state, tx, (int32_t)index) == 1) ctx->action_count++;
    if (!ctx->keep_rows)
        idx_wallet_tx(ctx->db, ctx->watch, ctx->watch_count, tx, ctx->height, &ctx->wallet_touched);
    mempool_on_confirmed_tx(tx->txid, tx);
}

// Order matters: the block is folded with the ring as it stood below it, then recorded in the
// ring, then written to the db. After a 0 that comes from a failed write or commit, the state and
// ring are ahead of the db; after a refused block they are unchanged.
int connect_block(idx_connect_ctx *ctx, int64_t height, const uint8_t *raw, size_t len) {
    // One transaction per block: its rows and the sync position land together.
    savepoint sp(ctx->db, "connect_block");
    if (ctx->db && !sp.open) {
        idx_db_write_failed(ctx->db, "blocks");
        return 0;
    }
    // The db helpers below are called without looking at a result; comparing this count at the end
    // catches a failure in any that note one.
    const uint64_t faults = idx_db_fault_count();
    fold_result r = fold_block(ctx, height, raw, len);
    if (!r.ok) {
        fprintf(stderr, "block %lld malformed\n", (long long)height);
        return 0;
    }
    // The state already holds this block: a ring without it would give later blocks a wrong
    // median time and rate, so stop here as the name tables do when they cannot grow.
    if (ctx->ring &&
        !oracle_record(ctx->ring, height, r.blk.time, r.blk.coinbase_value, r.blk.total_bytes))
        abort();
    // Without a db the fold and the ring entry are all there is to do.
    if (!ctx->db) return 1;
    idx_db_block_put(ctx->db, height, r.blk.hash, r.blk.time, r.blk.coinbase_value,
                     r.blk.total_bytes, r.blk.bits);
    // Replay rebuilds the state only from kept blocks, so keep every block that changed it,
    // a block whose only effect was its pre-block pass (a lapse, an expiry) included.
    if (r.action || ctx->wallet_touched || r.preblock_changed)
        idx_db_rawblock_put(ctx->db, height, raw, len);
    if (ctx->serve) {
        size_t hl = idx_header_span(raw, len);
        // Both lengths start at the same byte: the first covers the header with its proof, the
        // second the whole block. A header that cannot be spanned is not stored.
        if (hl) serve_store_put(ctx->serve, height, r.blk.hash, raw, hl, raw, len, height);
    }
    // A lapse alone also changes the epochs, so it counts here even when the block held no action.
    if (r.action || r.lapsed) idx_db_epochs_update(ctx->db, ctx->state, height);
    idx_db_save_sync(ctx->db, height, r.blk.hash);
    const int every = idx_snapshot_every;
    if (every > 0 && height % every == 0) snap_put(ctx->db, height, r.blk.hash, ctx->state, every);
    // A write that failed (noted with its table) leaves the block out whole; the state
    // already holds it, so the caller must stop rather than fold on.
    if (idx_db_fault_count() != faults) return 0;  // the savepoint rolls back
    if (!sp.release()) {
        idx_db_write_failed(ctx->db, "blocks");
        sqlite3_exec(ctx->db, "ROLLBACK TO connect_block; RELEASE connect_block", nullptr, nullptr, nullptr);
        return 0;
    }
    return 1;
}

// Folds one stored block while a state is rebuilt. The block is compared with its row after the
// fold, so on 0 the state may already hold it and has to be thrown away, as idx_sync_rollback
// does. Nothing is recorded in the ring, which must already cover the heights replayed.
int rollback_replay_cb(void *user, int64_t height, const uint8_t *raw, size_t len) {
    idx_connect_ctx *ctx = (idx_connect_ctx *)user;
    fold_result r = fold_block(ctx, height, raw, len);
    if (!r.ok) return 0;
    // A stored block that is not the chain's block at its height would fold a wrong state.
    if (ctx->db) {
        uint8_t ours[32];
        if (idx_db_block_get(ctx->db, height, ours) != 1 || memcmp(ours, r.blk.hash, 32) != 0) return 0;
    }
    // In a full replay the epochs are built again block by block; otherwise the stored ones are
    // kept.
    if (ctx->db && !ctx->keep_rows && (r.action || r.lapsed))
        idx_db_epochs_update(ctx->db, ctx->state, height);
    return 1;
}

// Takes the chain back to `target` and rebuilds the state there. With `full_replay` 0 it starts
// from the newest usable snapshot and leaves wallet and epoch rows alone; otherwise it folds from
// the first kept block and writes them again. `*state` is replaced only on success, so on 0 the
// caller still owns a valid old state.
int idx_sync_rollback(sm_state **state, sqlite3 *db, oracle_ring *ring, int64_t activation,
                      int64_t target, const uint8_t *tip_hash, int full_replay) {
    if (!state) return 0;
    std::unique_ptr<sm_state, void (*)(sm_state *)> fresh(sm_new(activation), sm_free);
    if (!fresh) return 0;
    const uint64_t faults = idx_db_fault_count();
    // Everything below is one transaction: a crash or a failed replay leaves the chain,
    // the sync position and the projection as they were, and the caller keeps its state.
    savepoint sp(db, "rollback");
    if (db && !sp.open) return 0;
    if (db && !idx_db_block_prune_above(db, target)) return 0;
    if (db) {
        snap_table(db);
        snap_exec(db, "DELETE FROM state_snap WHERE height>?", target);
    }
    // Drops what lies above the target and keeps the target itself. Replay reads the median times
    // and rates from these remaining entries.
    oracle_rollback(ring, target + 1);
    idx_connect_ctx ctx;
    idx_connect_init(&ctx, fresh.get(), db, ring, nullptr);
    ctx.keep_rows = full_replay ? 0 : 1;
    bool ok = true;
    if (db) {
        // Loaded after the pruning, so the join in snap_load sees only blocks that stay.
        int64_t from = full_replay ? -1 : snap_load(db, target, fresh.get());
        if (!full_replay) {
            // Only blocks above the snapshot are needed: with a snapshot at 5,000 and a target of
            // 5,400, a gap below 5,000 does no harm. Without a snapshot the whole list is looked
            // at.
            int64_t gone = idx_db_rawblock_missing(db, from < 0 ? INT64_MIN : from, target);
            if (gone >= 0) {
                char msg[96];
                snprintf(msg, sizeof msg, "the block at height %lld is missing", (long long)gone);
                idx_db_failed_text("raw_blocks", msg);
            }
            ok = gone == -1;
        }
        if (ok && from < 0)
            ok = idx_db_rawblock_iter(db, target, rollback_replay_cb, &ctx) >= 0;
        else if (ok)
            ok = replay_range(db, from, target, &ctx) != 0;
    }
    // Only kept blocks are folded and the last one may lie below the target, so the height is set
    // by hand.
    fresh->height = target;
    if (ok && db) {
        uint8_t hash[32];
        // The caller's hash wins; otherwise the hash of the target's row is used, and with neither
        // the stored position is not rewritten.
        if (tip_hash)
            idx_db_save_sync(db, target, tip_hash);
        else if (idx_db_block_get(db, target, hash) == 1)
            idx_db_save_sync(db, target, hash);
        // The projection is written from the new state inside the same savepoint, and only if no
        // earlier write failed, so names and sync position commit together.
        ok = idx_db_fault_count() == faults && idx_db_project(db, fresh.get());
        // The commit itself can fail (a full disk): said like any failed write.
        if (ok && !sp.release()) ok = idx_db_write_failed(db, "names") + 1;
    }
    if (!ok) {
        // The database is back as it was: so is the ring.
        if (db && ring) {
            // The undo has to come first: the ring is emptied and filled again from the block
            // rows, and the pruned rows are back only after it.
            sp.undo();
            oracle_rollback(ring, INT64_MIN);
            if (idx_db_oracle_warm(db, ring) < 0)
                fprintf(stderr, "cannot read the stored blocks back into the rate ring\n");
        }
        return 0;
    }
    // From here the old pointer is dead. A context that still holds it must be given the new state
    // before the next fold.
    sm_free(*state);
    *state = fresh.release();
    return 1;
}

int idx_rawblocks_whole(sqlite3 *db, int64_t to) {
    char msg[96] = "";
    if (rawblocks_whole(db, to, msg, sizeof msg)) return 1;
    // An empty message means that a read failed rather than that a block is damaged, so no damage
    // text is noted.
    if (msg[0]) idx_db_failed_text("raw_blocks", msg);
    return 0;
}

// Cuts the stored chain and the ring back to `height` and names that block as the sync position.
// It folds nothing: the name state and its projection are left to the caller.
int idx_sync_repair(sqlite3 *db, oracle_ring *ring, int64_t height, const uint8_t hash[32]) {
    if (!db || !hash) return 0;
    savepoint sp(db, "repair");
    if (!sp.open || !idx_db_block_prune_above(db, height)) return 0;
    snap_table(db);
    snap_exec(db, "DELETE FROM state_snap WHERE height>?", height);
    idx_db_save_sync(db, height, hash);
    if (!sp.release()) return 0;
    // Done after the commit, so a failed one leaves the ring in step with the restored rows.
    oracle_rollback(ring, height + 1);
    return 1;
}

// Prepares a branch that starts on top of the block at `height`. Work starts at zero, so it counts
// only headers above the fork. Fields that stay 0 are unknown, and branch_weigh leaves out the
// difficulty test until they are filled. One block above the checkpoint, the time and bits come
// from the db and the time before from the coin table.
void branch_seed(idx_branch *b, const idx_coin *coin, sqlite3 *db, int64_t height,
                 const uint8_t hash[32]) {
    memset(b, 0, sizeof *b);
    b->height = height;
    if (hash) memcpy(b->last_hash, hash, 32);
    if (!coin) return;
    if (height == coin->checkpoint_height) {
        b->prev_time = coin->checkpoint_time;
        b->prev_bits = coin->checkpoint_bits;
        b->time_before = coin->prev_time;
        return;
    }
    int64_t t = 0;
    uint32_t bits = 0;
    if (idx_db_block_hdr(db, height, &t, &bits) == 1) {
        b->prev_time = t;
        b->prev_bits = bits;
    }
    if (height - 1 == coin->checkpoint_height) {
        b->time_before = coin->checkpoint_time;
    } else if (idx_db_block_hdr(db, height - 1, &t, nullptr) == 1) {
        b->time_before = t;
    }
}

// Hashes the proof of work of up to 16 headers of a headers payload ahead, four at a time,
// starting with header i at pos. Returns the index after the last one walked.
static uint64_t prehash_headers(const uint8_t *p, size_t len, size_t pos, uint64_t i, uint64_t count) {
    const uint8_t *hs[16];
    int n = 0;
    uint64_t j = i;
    // Stops at 16 headers, at the announced count or where fewer than 80 bytes remain. Nothing is
    // reported from here: branch_weigh walks the same bytes again and refuses what is wrong.
    while (j < count && n < 16 && pos <= len && len - pos >= 80) {
        size_t span = idx_header_span(p + pos, len - pos);
        if (!span) break;
        hs[n++] = idx_pow_hashed_header(p + pos, len - pos);
        j++;
        pos += span;
        if (pos >= len) break;
        uint8_t c = p[pos];
        // Steps over the transaction count after each header, a variable-length number of 1, 3, 5
        // or 9 bytes as its first byte tells.
        pos += c < 0xFD ? 1 : c == 0xFD ? 3 : c == 0xFE ? 5 : 9;
    }
    idx_pow_prehash(hs, n);
    // Moves on by at least one, so the caller does not retry a header that could not be walked.
    // For 40 readable headers the calls start at 0, 16 and 32 and return 16, 32 and 40.
    return j > i ? j : i + 1;
}

// Checks a headers payload against the branch and adds its work. Returns how many headers were
// taken, 0 for nothing usable, -1 with a message for a bad one. The branch moves on header by
// header, so after -1 it still includes those before the bad one and should not be weighed
// further.
int branch_weigh(idx_branch *b, const idx_coin *coin, const uint8_t *p, size_t len, char msg[160]) {
    const size_t MS = 160;
    if (msg) msg[0] = 0;
    if (!b || !coin || !p || len == 0) return 0;
    size_t pos = 0;
    uint64_t count;
    if (p[0] == 0xFE || p[0] == 0xFF) {
        if (msg) snprintf(msg, MS, "headers count too large");
        return -1;
    }
    if (p[0] == 0xFD) {
        if (len < 3) return 0;
        // Two bytes, low one first: FD D0 07 announces 2,000 headers.
        count = (uint64_t)p[1] | (uint64_t)p[2] << 8;
        pos = 3;
    } else {
        count = p[0];
        pos = 1;
    }
    if (count == 0) return 0;
    const bool checks = coin->pow_limit != 0;
    int taken = 0;
    uint64_t prehashed_to = 0;  // headers before this index are hashed ahead
    for (uint64_t i = 0; i < count; i++) {
        if (checks && i >= prehashed_to) prehashed_to = prehash_headers(p, len, pos, i, count);
        if (pos > len || len - pos < 80) {
            if (msg) snprintf(msg, MS, "headers truncated");
            return -1;
        }
        const uint8_t *h = p + pos;
        // Bytes 4 to 35 name the parent. They must equal the hash of the header taken before, or
        // of the fork block for the first one, which makes the payload a single unbroken chain.
        if (memcmp(h + 4, b->last_hash, 32) != 0) {
            if (msg) snprintf(msg, MS, "branch header %d off-chain", taken);
            return -1;
        }
        size_t used = 0;
        uint32_t bits = le32(h + 72);
        if (checks) {
            char pm[128] = "";
            if (!idx_pow_check2(h, len - pos, coin->pow_limit, coin->chain_id, &used, pm, sizeof pm)) {
                if (msg) snprintf(msg, MS, "%s", pm);
                return -1;
            }
            if (b->prev_bits && b->prev_time && b->time_before) {
                uint32_t want = idx_pow_next_bits(b->prev_bits, b->prev_time, b->time_before,
                                                  coin->pow_limit);
                if (bits != want) {
                    if (msg)
                        snprintf(msg, MS, "branch nBits 0x%08x != Digishield 0x%08x at %lld", bits,
                                 want, (long long)(b->height + 1));
                    return -1;
                }
            }
        } else {
            // No proof-of-work rules on this coin, but a merged-mining proof still has to
            // be stepped over to find the next header.
            used = idx_header_span(h, len - pos);
            if (!used) {
                if (msg) snprintf(msg, MS, "headers truncated");
                return -1;
            }
        }
        uint8_t w[32];
        idx_pow_work(bits, w);
        idx_pow_work_add(b->work, w);
        // Moved before `prev_time` is overwritten, since the next difficulty needs the times of
        // both headers below it.
        b->time_before = b->prev_time;
        b->prev_time = le32(h + 68);
        b->prev_bits = bits;
        // The block hash covers the 80 header bytes alone, even when a merged-mining proof
        // follows, and is what the next header must name.
        idx_sha256d(h, 80, b->last_hash);
        b->height++;
        b->count++;
        taken++;
        pos += used;
        // A payload may end without a transaction count after its last header, and what was taken
        // so far then stands.
        if (pos >= len) return taken;
        uint8_t c = p[pos];
        pos += c < 0xFD ? 1 : c == 0xFD ? 3 : c == 0xFE ? 5 : 9;
        if ((uint64_t)taken == count) return taken;
    }
    return taken;
}

// Adds up the work of the blocks above `from` up to `to`: 100 and 103 give 101, 102 and 103. An
// empty range gives zero work and 1. A row that cannot be read or has no bits stops the sum, and
// `out` then holds only a part.
int idx_chain_work(sqlite3 *db, int64_t from, int64_t to, uint8_t out[32], int64_t *bad_height) {
    memset(out, 0, 32);
    for (int64_t h = from + 1; h <= to; h++) {
        uint32_t bits = 0;
        if (idx_db_block_hdr(db, h, nullptr, &bits) != 1 || bits == 0) {
            if (bad_height) *bad_height = h;
            return 0;
        }
        uint8_t w[32];
        idx_pow_work(bits, w);
        idx_pow_work_add(out, w);
    }
    return 1;
}

// Asks the peer for headers above the fork until they outweigh our blocks there: 1 when they do, 0
// when they do not or it cannot be told, -1 when the peer sent a bad header. Nothing is written to
// the db. `msg` must not be null.
int branch_outweighs(int fd, const idx_coin *coin, sqlite3 *db, int64_t fork_height,
                     const uint8_t fork_hash[32], int64_t tip_height, char msg[160]) {
    const size_t MS = 160;
    msg[0] = 0;
    if (!coin || !fork_hash) return 0;
    uint8_t ours[32];
    int64_t bad = 0;
    // Both chains share the blocks up to the fork, so only the work above it is compared.
    if (!idx_chain_work(db, fork_height, tip_height, ours, &bad)) {
        snprintf(msg, MS, "our block %lld has no recorded work \xE2\x80\x94 re-sync to enable most-work reorgs",
                 (long long)bad);
        return 0;
    }
    idx_branch b;
    branch_seed(&b, coin, db, fork_height, fork_hash);
    const uint32_t magic = net_magic_u32(coin->magic);
    for (int req = 0; req < 64; req++) {
        if (idx_sync_stop.load()) break;
        // The request is 101 bytes: a 4-byte version with the low byte first, the count 2, two
        // hashes of 32 bytes and a stop hash left zero, which asks for as many headers as the peer
        // will send. The branch's last hash comes first, so each round continues where the
        // previous one ended.
        uint8_t gh[101] = {0};
        gh[0] = (uint8_t)(NET_PROTOCOL_VERSION & 0xFF);
        gh[1] = (uint8_t)((NET_PROTOCOL_VERSION >> 8) & 0xFF);
        gh[2] = (uint8_t)((NET_PROTOCOL_VERSION >> 16) & 0xFF);
        gh[4] = 2;
        memcpy(gh + 5, b.last_hash, 32);
        memcpy(gh + 37, coin->checkpoint_hash, 32);
        if (!net_send(fd, magic, "getheaders", gh, sizeof gh)) return 0;
        // -2 stands for no headers yet, a value branch_weigh does not return. The bound on the
        // inner loop keeps a peer that sends only other messages from holding it for ever.
        int taken = -2;
        for (int m = 0; m < 4096 && taken == -2; m++) {
            char cmd[13] = "";
            uint8_t *pl = nullptr;
            uint32_t len = 0;
            int why = 0;
            int r = net_recv_stop(fd, coin->magic, cmd, &pl, &len, 15000, &idx_sync_stop, &why);
            if (r < 0) continue;
            if (r == 0 || idx_sync_stop.load()) {
                free(pl);
                return 0;
            }
            if (!strcmp(cmd, "ping")) {
                // The payload goes back unchanged, because a peer matches the pong to its ping by
                // that content.
                net_send(fd, magic, "pong", pl, len);
            } else if (!strcmp(cmd, "headers")) {
                taken = branch_weigh(&b, coin, pl, len, msg);
            }
            free(pl);
        }
        if (taken == -2) return 0;  // 4,096 messages without headers
        if (taken < 0) return -1;
        // Equal work is not enough: a tie keeps our chain.
        if (idx_pow_work_cmp(b.work, ours) > 0) return 1;
        // A full headers message holds 2,000, so a shorter one means that the peer has no more to
        // send.
        if (taken < 2000) break;
    }
    return idx_pow_work_cmp(b.work, ours) > 0 ? 1 : 0;
}
