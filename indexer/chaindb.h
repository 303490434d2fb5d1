// Chain db: the per-coin SQLite file <coin>.db that holds the indexer's chain, its settings,
// the replay log, the peer address book, the wallet's watched outputs, the ownership history
// of names and the name projection. Only the indexer runs SQL on it. This header is the
// indexer's own: the layers above reach the file only through chaindb_read.h (the reader)
// and engine_query.h (the application's queries), and check_layers.py keeps it so.
//
// Every thread opens its own handle with idx_db_open and never shares it. Statements are
// prepared, stepped and finalised inside one call (a reader keeps its own).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "indexer/chaindb_read.h"

struct sqlite3;
struct oracle_ring;

// ---- failures ----

// Reads tell "no more rows" from an error: a reader that meets an error returns -1 (or,
// where its result is a value with a default, the default) and notes the first failure of
// this thread, which the commands check and report in one line:
//   "chain db damaged: <table>: <SQLite's message>"  (a read error, a malformed page)
//   "chain db busy: <table>: <message>"              (still locked after the busy wait)
//   "cannot write chain db: <table>: <message>"      (a failed write: read-only, disk full)
// 1 with that line in out (no newline) when a failure was noted, else 0.
int idx_db_fault(char *out, size_t size);
// 1 when the noted failure is damage (its line says "chain db damaged"), else 0.
int idx_db_fault_damaged();
// Table of the first noted failure ("" when none).
const char *idx_db_fault_table();
// Failures noted on this thread so far (never reset): lets a caller see whether the
// writes of one step all went through.
uint64_t idx_db_fault_count();
void idx_db_fault_clear();
// 1 when a chain db or serve store write or open on this thread failed for want of space
// (SQLite's "database or disk is full", or the system's ENOSPC) since the last clear.
// Kept apart from the fault line: commands clear that once they have said it.
int idx_db_full_seen();
void idx_db_full_clear();
// Notes a failure of this handle's last call when it was for want of space.
void idx_db_full_check(sqlite3 *db);
// The same for a system error (ENOSPC, EDQUOT) met while making a file.
void idx_db_full_errno(int err);

// ---- damage ----

// A chain db found damaged is kept from every writer of this process until a check finds it
// whole again: each handle of idx_db_open then refuses to prepare a write of it, and such a
// refused write is noted as the damage that keeps it out. Damage is found by a read that
// SQLite calls malformed (or not a database) in any table but those a run mends itself (the
// name projection, the state snapshots and the list of kept raw blocks), and by the file
// check below when idx_chaindb_check_file (chaindb_verify.h) cannot mend what it found.

// What the file check found: a table whose pages SQLite calls damaged, or an index that does
// not hold exactly its table's rows.
enum { IDX_FILE_FINDINGS_MAX = 16 };
struct idx_file_finding {
    char table[24];  // the table; "file" for damage no table owns (the free list, the header)
    char msg[200];   // SQLite's first complaint (of its pages, or of an index against its rows)
};
struct idx_file_findings {
    int n = 0;
    int larger = 0;  // the indexes of the larger keyed tables were compared too
    idx_file_finding item[IDX_FILE_FINDINGS_MAX];
};
// Runs PRAGMA quick_check on the file behind the handle and compares the indexes of the
// tables written by key with their rows (meta, peers and watch whenever it checks; epochs
// and utxos the first time in this process), all in one read snapshot, unless `again` is 0
// and this process found the file whole before and met no damage in it since. 1 whole;
// 0 something found (listed, for the caller to mend or refuse: nothing is marked here);
// -1 the check could not run (noted). Pages that are only unused are not damage: they are
// given back to the file (idx_db_reclaim_unused) and the file reads whole.
int idx_db_check(sqlite3 *db, int again, idx_file_findings *found);
// Inside a mend's transaction, before it commits: whether the file as it now stands reads
// whole (pages that are only unused aside) and, when `table` is given, whether its indexes
// hold exactly its rows. The `n_waiting` tables in `waiting` have mends of their own still to
// come: damage in them alone does not count (every other table must read whole). 1, 0, or
// -1 noted.
int idx_db_reads_whole(sqlite3 *db, const char *table, const char *const *waiting = nullptr, int n_waiting = 0);
// While this thread's mend carries out its answers through `db` (null: done), the damage
// guard does not keep that handle off the file: damage another thread met since the check
// is the damage being mended.
void idx_db_mending(const sqlite3 *db);
// Keeps the file from every writer of this process, the damage noted as the fault line
// "chain db damaged: <table>: <msg>".
void idx_db_mark_damaged(sqlite3 *db, const char *table, const char *msg);
// Lets writers at the file again once what a check found is mended; `larger` as the
// findings say.
void idx_db_mark_whole(sqlite3 *db, int larger);
// Pages on no table (left by a projection table that was dropped without walking it) are
// not damage: idx_db_check takes a file whose only complaint is such pages as whole. This
// gives them back to the file with a VACUUM, one transaction. 1 done, 0 not (a read-only
// handle, an open transaction, a full disk: the pages then stay unused, which loses nothing).
int idx_db_reclaim_unused(sqlite3 *db);

// Whether the pages of what `sql` clears (a DELETE of a whole table, a REINDEX) cannot even be
// walked: tried in a transaction of its own that is rolled back (a write that met damage
// leaves its transaction unable to write on). 1 they cannot, 0 they can, -1 noted.
int idx_db_unwalkable(sqlite3 *db, const char *sql, const char *table);
// Inside the caller's write transaction: takes a table (with its indexes), or one index of
// it, out of the schema without reading its pages (they may not even be walkable) and makes
// it anew with `create` (an empty table, or the index built from its table's rows). The old
// pages are on no table until idx_db_reclaim_unused. 1, or 0 noted (the caller rolls back).
int idx_db_schema_replace(sqlite3 *db, const char *table, const char *index, const char *create);

// Begins the write transaction of a mend (BEGIN IMMEDIATE). Another process writing the file
// (mending it too, often) is waited for as long as it writes, up to ten minutes, and the wait
// is said once on standard error ("chain db busy: another process is writing it — waiting").
// 1 begun; 0 noted against `table`.
int idx_db_begin_mend(sqlite3 *db, const char *table);

// ---- writers ----

// A writer of the chain (a sync run, `index`, `refold`, `digest`, `watch`, a mend of the file)
// holds the file for its whole change (reading the tip, connecting, projecting), so no other
// process or thread ever sees half of it and takes it for a crash or for damage: an exclusive
// lock (flock) on the side file `<db>.writer`, which this thread may take again while it holds
// it. Another holder is waited for as long as it writes, up to ten minutes, said once on
// standard error ("chain db busy: another process is writing it — waiting"); `stop`, when set,
// ends the wait. Released when the holder ends (a killed process lets go too).
class idx_db_writer {
public:
    idx_db_writer() = default;
    idx_db_writer(const idx_db_writer &) = delete;
    idx_db_writer &operator=(const idx_db_writer &) = delete;
    ~idx_db_writer() { release(); }
    // 1 held; 0 not, noted ("chain db busy: file: ..." past the wait or when stopped; a link
    // at the side file's name is refused as for any file beside the db). A file this process
    // cannot write has no writer to wait for: 1 without a lock.
    int take(sqlite3 *db, const std::atomic<int> *stop = nullptr);
    void release();
    bool held() const { return slot_ >= 0; }

private:
    int slot_ = -1;
};
// 1 when this thread holds the writer lock of the file behind the handle.
int idx_db_writer_held(sqlite3 *db);

// ---- schema, meta keys, open and close ----

// Opens (creating) the database, sets a 5 s busy time-out and brings the schema up to date.
// Null when the file cannot be opened or the schema cannot be applied ("db schema: %s").
sqlite3 *idx_db_open(const char *path);
// The same for a database that must already exist: null without creating anything when
// there is no file at the path (errno ENOENT then).
sqlite3 *idx_db_open_existing(const char *path);
// Why the last of these two calls on this thread returned null ("Permission denied",
// "file is not a database", ...), for "cannot open <path>: <why>".
const char *idx_db_open_why();
// 1 when the handle cannot write (a read-only file or medium).
int idx_db_readonly(sqlite3 *db);
void idx_db_close(sqlite3 *db);

// Meta keys. Values are text; numbers as "%lld".
int meta_get(sqlite3 *db, const char *key, char *buf, size_t size);  // 1 found, 0 not, -1 error
int meta_set(sqlite3 *db, const char *key, const char *value);      // 1 written, 0 not

// Sync position: `height` and `tip` (64 lower-case hex digits, internal byte order).
// Both keys are written together.
void idx_db_save_sync(sqlite3 *db, int64_t height, const uint8_t hash[32]);
// 0 when `height` is absent, -1 when it cannot be read (or is not a number). Otherwise 1;
// the hash is written only when `tip` is exactly 64 hex digits.
int idx_db_load_sync(sqlite3 *db, int64_t *height, uint8_t hash[32]);

void idx_db_set_activation(sqlite3 *db, int64_t height);
int64_t idx_db_get_activation(sqlite3 *db, int64_t dflt);
void idx_db_set_subsidy(sqlite3 *db, int64_t koinu);
int64_t idx_db_get_subsidy(sqlite3 *db, int64_t dflt);
void idx_db_flag_set(sqlite3 *db, const char *key);  // value "1"
int idx_db_flag_get(sqlite3 *db, const char *key);   // 1 when the key exists, any value; -1 error

// The application's shared reader (engine_query.cpp) is a reader over a handle of
// idx_db_open: adopt takes the handle over (the reader closes it), and the application's own
// queries run on the handle the reader holds. Null for a null handle.
struct idx_reader;
idx_reader *idx_reader_adopt(sqlite3 *db, const char *path);
sqlite3 *idx_reader_db(idx_reader *r);

// ---- peer table ----

// Address texts are "host:port" with a numeric host; copied out into IDX_PEER_ADDR-byte
// slots (chaindb_read.h). User agents are outside input: stored with every byte outside
// printable ASCII replaced by '?' (see idx_db_agent_clean).
// The address book never holds more rows than this: every writer that adds one evicts the
// lowest ranked (never reached first, then the longest unseen).
enum { IDX_PEERS_MAX = 4096 };

struct idx_peer_pick {  // idx_db_peers_select
    char addr[IDX_PEER_ADDR];
    int64_t last_good;
    int64_t last_try;
};
struct idx_peer_row {  // idx_db_peers_rows
    char addr[IDX_PEER_ADDR];
    int64_t services;
    int64_t last_seen;
};

// Copies `in` into out (size bytes, NUL-terminated), replacing bytes outside 0x20..0x7E.
void idx_db_agent_clean(const char *in, char *out, size_t size);

// Writers; single-statement ones return SQLite's result code of the step.
int idx_db_peer_note(sqlite3 *db, const char *addr, int64_t services, int64_t now);
int idx_db_peer_dnet_note(sqlite3 *db, const char *addr, int64_t services, int64_t now);
struct idx_peer_note {  // idx_db_peers_note_batch
    char addr[IDX_PEER_ADDR];
    int64_t services;
};
// The entries of one address message in one transaction, each as idx_db_peer_note (or
// idx_db_peer_dnet_note with overlay set), evicting once at the end. Rows written, or -1.
int idx_db_peers_note_batch(sqlite3 *db, const idx_peer_note *rows, int n, int overlay,
                            int64_t now);
int idx_db_peer_seen(sqlite3 *db, const char *addr, int64_t services, const char *agent,
                     int64_t now);
int idx_db_peer_tried(sqlite3 *db, const char *addr, int64_t now);
int idx_db_peer_bad(sqlite3 *db, const char *addr);
void idx_db_peer_touch_agent(sqlite3 *db, const char *host, unsigned port, const char *agent,
                             int64_t now);
void idx_db_peers_drop_host(sqlite3 *db, const char *host);
int idx_db_peers_scrub(sqlite3 *db);  // rows purged (at most 64 per call)
void idx_db_peers_prune(sqlite3 *db, int64_t now, int64_t max_age, int64_t max_rows);

// Readers: fill up to n entries, return the count (-1 when the table cannot be read).
int idx_db_peers_best(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n);
int idx_db_peers_select(sqlite3 *db, idx_peer_pick *out, int n, int good);
int idx_db_peers_rows(sqlite3 *db, idx_peer_row *out, int n);
int idx_db_peers_crawl(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n);
int idx_db_peers_agent(sqlite3 *db, const char *prefix, char (*out)[IDX_PEER_ADDR], int n);
int idx_db_peers_dnet_confirmed(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n, int64_t since);
int idx_db_peers_dnet_new(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n, int64_t since);
int idx_db_peers_dnet(sqlite3 *db, char (*out)[IDX_PEER_ADDR], int n, int64_t since_good,
                      int64_t since_new);

// ---- blocks, raw blocks, watch list, wallet outputs ----

void idx_db_block_put(sqlite3 *db, int64_t height, const uint8_t hash[32], int64_t time,
                      int64_t coinbase, int64_t bytes, uint32_t bits);
// Writes again what a row takes from its block's header (hash, time, bits), keeping the rest
// (a mend from the stored header, which does not give the transactions' sums).
void idx_db_block_reheader(sqlite3 *db, int64_t height, const uint8_t hash[32], int64_t time, uint32_t bits);
// Single rows: 1 found, 0 absent, -1 unreadable.
int idx_db_block_get(sqlite3 *db, int64_t height, uint8_t hash[32]);
int idx_db_block_hdr(sqlite3 *db, int64_t height, int64_t *time, uint32_t *bits);
int idx_db_block_times(sqlite3 *db, int64_t height, int64_t times[11]);  // newest first; -1
// -1 when absent, -2 when unreadable.
int64_t idx_db_block_height_by_hash(sqlite3 *db, const uint8_t hash[32]);
// Forgets blocks, raw blocks, epochs and wallet outputs above the height and un-spends
// outputs spent above it, all in one transaction. 1 done, 0 nothing changed.
int idx_db_block_prune_above(sqlite3 *db, int64_t height);
// Feeds every stored block to oracle_record: the rows fed, or -1 when the table could not be
// read to its end or the ring could not keep a row (the ring is then short; do not fold).
int idx_db_oracle_warm(sqlite3 *db, oracle_ring *ring);

void idx_db_rawblock_put(sqlite3 *db, int64_t height, const uint8_t *raw, size_t len);
// 1 when a raw block is stored at the height, 0 not, -1 unreadable (noted).
int idx_db_rawblock_have(sqlite3 *db, int64_t height);
// Visits raw blocks at or below max_height, ascending; -1 when the callback returns 0 or
// the walk cannot be completed.
typedef int (*idx_rawblock_cb)(void *user, int64_t height, const uint8_t *raw, size_t len);
int idx_db_rawblock_iter(sqlite3 *db, int64_t max_height, idx_rawblock_cb cb, void *user);
// The lowest height in (above, to] whose raw block was kept and is no longer there: -1 none
// (or nothing folded yet), -2 the lists cannot be read or relied on (noted: "chain db
// damaged: raw_kept: ..." when the list does not match its stored check or has none).
int64_t idx_db_rawblock_missing(sqlite3 *db, int64_t above, int64_t to);
// The list of kept raw blocks (table `raw_kept`) against its stored check: 1 they match, 0 no
// list or no check (a file from before them), -1 they differ or cannot be read (noted).
int idx_db_kept_verify(sqlite3 *db);
// Makes the list again from the raw blocks the file holds, with its check, in one savepoint;
// with `replace` the table is replaced rather than cleared (its pages cannot even be walked:
// idx_db_unwalkable). Only for a caller that vouched for the raw blocks (they fold to the
// state the projection stands for). 1, 2 when the table was replaced (its old pages wait for
// idx_db_reclaim_unused), 0 noted.
int idx_db_kept_remake(sqlite3 *db, int replace);


// Adds a watched hash160: 1 when it was not watched before, 0 when it was, -1 when it could
// not be written (nothing changed then).
// A new address also marks the wallet outputs for a rebuild from the checkpoint (meta key
// `wallet_rebuild_v1`, value "pending"), in the same transaction: the next sync with a peer
// walks the blocks already synced again for the outputs paid to it (see rewalk.h).
int idx_db_watch_add(sqlite3 *db, const uint8_t h160[20]);
#define IDX_WALLET_REBUILD_KEY "wallet_rebuild_v1"
#define IDX_WALLET_REBUILD_PENDING "pending"
// The rebuild mark: 0 none, 1 pending (nothing walked yet), 2 walked up to *walked, -1
// unreadable.
int idx_db_rebuild_get(sqlite3 *db, int64_t *walked);
// Moves the mark to "walked up to `walked`" only while it still says `expect` (-1: pending),
// so an address added meanwhile (pending again) is not lost. 1 when it moved.
int idx_db_rebuild_advance(sqlite3 *db, int64_t expect, int64_t walked);
// Deletes the mark only while it still says `expect` (-1: pending). 1 when it was deleted.
int idx_db_rebuild_clear(sqlite3 *db, int64_t expect);
int idx_db_watch_list(sqlite3 *db, uint8_t (*out)[20], int cap);  // count, or -1

void idx_db_utxo_put(sqlite3 *db, const uint8_t txid[32], uint32_t vout, const uint8_t h160[20],
                     int64_t value, int64_t height);
int idx_db_utxo_spend(sqlite3 *db, const uint8_t txid[32], uint32_t vout, int64_t height);
int64_t idx_db_utxo_min_unspent(sqlite3 *db);  // -1 when every output is spent, -2 error
int idx_db_utxos(sqlite3 *db, const uint8_t h160[20], idx_utxo_cb cb, void *user);  // or -1

// ---- ownership epochs and name projection ----

struct sm_state;

// Rewrites names, commits and muts from the state and sets `proj_height`, in one
// transaction: 1, or 0 with the previous projection left whole.
int idx_db_project(sqlite3 *db, sm_state *st);
int64_t idx_db_projected_height(sqlite3 *db);  // -1 when absent, -2 when unreadable
// Fills an empty state from the projection; the caller sets its height. Returns the rows
// read (names, commitments and mutation heights), or -1 when a stored row was malformed
// (a blob of the wrong size or a name outside 1..32 bytes) or a table could not be read
// (the failure is noted): such rows are skipped with one line each on standard error, and
// the state is then incomplete, so the caller must rebuild it (and with it the projection)
// by replaying the raw blocks.
int idx_db_load_state(sqlite3 *db, sm_state *st);

// 1 when registered, 0 when not, -1 unreadable.
int idx_db_name_row(sqlite3 *db, const char *name, idx_name_row *out);
// Names of an owner (40 hex characters) in byte order; 0 for a malformed owner text, -1
// when the table cannot be read.
typedef void (*idx_owned_cb)(void *user, const char *name, int64_t lease_expiry, int32_t st);
int idx_db_owned(sqlite3 *db, const char *owner_hex, idx_owned_cb cb, void *user);
// Owner as 40 lower-case hex characters and the state code; 1 when registered, -1 error.
int idx_db_resolve(sqlite3 *db, const char *name, char owner_hex[41], int32_t *st);

// The tables of the name projection (the one list of them) and whether `table` is one.
extern const char *const IDX_PROJ_TABLES[3];
bool idx_db_proj_table(const char *table);

// The projection's own check (meta key `proj_check`, written by idx_db_project with the
// rows): SQLite reports a page it cannot parse, but a value that changed inside a page it
// can parse reads back without an error. Its text for a state:
enum { IDX_PROJ_CHECK_SIZE = 3 * 65 };
void idx_proj_check_of_state(const sm_state *st, char out[IDX_PROJ_CHECK_SIZE]);
// Compares the stored rows (names as a look-up by name or by owner finds them) with the
// stored check: 1 they match, 0 no check and no rows (nothing folded yet), -1 damaged,
// unreadable, or rows without a check (noted: "chain db damaged: names: the rows do not
// match their stored check", "... the rows have no stored check").
int idx_db_proj_verify(sqlite3 *db);
// idx_db_load_state, then the check: -1 (noted) when the rows do not match it, or when rows
// are stored without a check ("the rows have no stored check": deleted, or a database from
// before it); the caller rebuilds them then.
int idx_db_load_state_checked(sqlite3 *db, sm_state *st);
// Stores the check of the rows as they stand: for tools that write the rows themselves (test
// fixtures, benchmarks). The program never calls it: rows without a check are rebuilt. 1 or 0.
int idx_db_proj_seal(sqlite3 *db);
// For readers that answer from the projection: 1 when it may be answered from, -1 when it is
// damaged or unreadable (noted). With a guard kept beside the connection, the rows are read
// whole when the connection first asks and when the projection changed (a new tip), not on
// every look-up; other writes (peer rows) cost one read of two meta keys.
enum { IDX_PROJ_KEY_SIZE = 32 + IDX_PROJ_CHECK_SIZE };
struct idx_proj_guard {
    int64_t version = -1;  // the connection's data version when last asked
    int ok = 0;
    char key[IDX_PROJ_KEY_SIZE] = "";  // "<proj_height> <check>" last verified
    char table[24] = "";
    char msg[200] = "";
};
int idx_db_proj_trusted(sqlite3 *db, idx_proj_guard *g);
// Before a rebuild: a projection table whose pages cannot even be walked (so it cannot be
// cleared) is replaced by a fresh empty one in one transaction; its pages are then on no
// table until idx_db_reclaim_unused. Tables that can be cleared are left as they are. 2 a
// table was replaced, 1 none needed it, 0 failed (noted).
int idx_db_proj_make_writable(sqlite3 *db);

void idx_db_epochs_mark(sqlite3 *db, int64_t height);  // sets `epochs_from` once
void idx_db_epochs_wipe(sqlite3 *db);
// Records the ownership changes of the block at `height` against the state after it.
void idx_db_epochs_update(sqlite3 *db, sm_state *st, int64_t height);
// Owner of a name at a height from the history: 1 owned (owner and type written), 0 not
// owned, -1 the history cannot tell.
int idx_db_owner_at(sqlite3 *db, const char *name, size_t name_len, int64_t height,
                    uint8_t owner[20], int32_t *owner_type);
