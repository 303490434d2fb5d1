// The one door to the chain db for the layers above the indexer: the wallet's builder and
// broadcaster, the op queue's poll, the DNS owner oracle, the DNS engine's peer list and the
// directory scanner. Every read they make of the file goes through these calls (and the two
// writes, the peer scrub and the watch of the wallet's address), so its tables and columns
// stay the indexer's own. The application's own queries are engine_query.h, which also
// lends its long-lived reader (engine_read); chaindb.h, chaindb_sql.h and the SQL are
// private to the indexer.
//
// A reader is one connection of its own, used by one thread at a time. The statements a
// reader runs are prepared on first use and kept until it is closed: the DNS plane asks on
// every query. One request opens one reader and hands it to every piece that reads, so all
// its reads can be held to one snapshot (idx_rd_hold). Unless a call says otherwise, a read
// that fails gives the stated default and is not noted (idx_rd_fault): the names are
// answered from only after idx_rd_names_trusted, which notes as idx_db_proj_trusted does.
#pragma once
#include <cstddef>
#include <cstdint>

struct idx_reader;

// One `names` row as the wallet, the application and the commands read it (zeroed first).
struct idx_name_row {
    uint8_t owner[20];
    int32_t owner_type;
    int64_t lease_expiry;
    int32_t st;  // 0 OWNED, 1 LISTED, 2 OFFERED, 3 RESERVED
    uint8_t seller[20];
    int32_t seller_type;
    int64_t price;
    int64_t offer_expiry;
    uint8_t buyer[20];
    int64_t burn_leg;
    int64_t pay_leg;
    int64_t reserve_expiry;
};

// A peer's address text, "host:port" with a numeric host, in a slot of this size (79
// characters at most).
enum { IDX_PEER_ADDR = 80 };

// One unspent wallet output.
typedef void (*idx_utxo_cb)(void *user, const uint8_t txid[32], uint32_t vout, int64_t value,
                            int64_t height);

enum idx_reader_mode {
    // Kept for the life of a resolver: read-only, or, when the file cannot be opened so,
    // read-write and created empty when absent. A link or anything but a regular file at
    // the path or its side files is refused (idx_file_db_ready). Locks waited out for 2 s.
    IDX_RD_RESOLVER,
    // Asked again until the file is there: read-only, and only once it reads as a database
    // (an empty path is SQLite's private temporary one). Locks waited out for 2 s.
    IDX_RD_POLL,
    // The reads of one request beside the sync thread: an existing file, read-write, never
    // through a link, never created. Locks waited out for 5 s.
    IDX_RD_REQUEST,
};

// Null when the file cannot be opened. For IDX_RD_RESOLVER `err` (may be null) then gets
// the system's or SQLite's reason, or stays empty when there is nothing to add (no file,
// or a refusal idx_file_db_ready said itself).
idx_reader *idx_reader_open(const char *path, idx_reader_mode mode, char *err, size_t err_size);
void idx_reader_close(idx_reader *r);

// ---- tip and changes ----

// The connection's data version: it changes whenever another connection commits to the
// file. -1 when it cannot be read.
int64_t idx_rd_version(idx_reader *r);
// The meta key `height` (the synced tip) as a number: the leading decimal digits of the
// stored text; 0 when absent or unreadable.
int64_t idx_rd_height(idx_reader *r);
// The synced position, as idx_db_load_sync (noted as it notes).
int idx_rd_sync(idx_reader *r, int64_t *height, uint8_t tip[32]);

// Holds one read transaction from here to idx_rd_release: the reads between see one
// snapshot, not a block the sync thread folds meanwhile. A hold while one is held changes
// nothing (the snapshot stays the first); a release without one does nothing.
void idx_rd_hold(idx_reader *r);
void idx_rd_release(idx_reader *r);

// The line of the first read failure noted on this thread ("chain db damaged: <table>:
// <message>", as idx_db_fault gives it), which is then forgotten: 1 with it, else 0.
int idx_rd_fault(char *out, size_t size);

// ---- blocks ----

// The hash of the block at a height: 1, or -1 when there is no such block (or its hash is
// not 32 bytes) or it cannot be read.
int idx_rd_block_hash(idx_reader *r, int64_t height, uint8_t hash[32]);
// The times of up to n (1..11) newest blocks by height, newest first: the count read; 0
// when there are none or none can be read (the count stops at a row that cannot be read).
int idx_rd_tip_times(idx_reader *r, int64_t *times, int n);

// ---- names ----

// Whether the names may be answered from: the rows checked against the projection's stored
// check (idx_db_proj_trusted, noted as it notes). With `again` 0 they are verified when the
// projection changed since this reader last asked; with 1 on this call, whatever was found
// before. 1 trusted (also when the file is not a chain db yet), -1 damaged or unreadable.
int idx_rd_names_trusted(idx_reader *r, int again);
// A name's row, as idx_db_name_row (noted as it notes): 1 registered, 0 not, -1 unreadable.
int idx_rd_name_row(idx_reader *r, const char *name, idx_name_row *out);
// Which rows idx_rd_names walks.
enum idx_rd_names_of {
    IDX_NAMES_OWNED,   // owned by the hash (any owner type), in name order
    IDX_NAMES_BOUGHT,  // whose buyer is the hash (offered to it, or reserved by it), in name order
    IDX_NAMES_MARKET,  // listed or reserved listings, dearest first, then by name (no hash)
};
// Each row given to cb with its name, read as idx_rd_name_row reads one; the walk ends early
// when cb returns 0. Rows whose name is not 1..SM_NAME_MAX bytes are skipped. The count
// given, or -1 when the rows cannot be read to the end (noted as idx_rd_name_row notes).
typedef int (*idx_rd_row_cb)(void *user, const char *name, const idx_name_row *row);
int idx_rd_names(idx_reader *r, idx_rd_names_of which, const uint8_t h160[20], idx_rd_row_cb cb, void *user);
// A name's owner (a 20-byte hash) and lease end: 1 with both, 0 when the name has no row or
// no 20-byte owner, or the file has no names yet; -1 when the row cannot be read.
int idx_rd_owner_lease(idx_reader *r, const char *name, uint8_t owner[20], int64_t *lease_expiry);
// A name's lease end: 1 when it has a row, 0 when not or unreadable.
int idx_rd_lease(idx_reader *r, const char *name, int64_t *lease_expiry);
// The height of an owner hash's latest mutation (muts): 1 with it, 0 when there is none or
// it cannot be read.
int idx_rd_mut_height(idx_reader *r, const uint8_t owner[20], int64_t *height);
// The block time of a commitment: 1 with it, 0 when the commitment is not in the file or
// cannot be read.
int idx_rd_commit_time(idx_reader *r, const uint8_t commitment[32], int64_t *time);
// The start of a name's newest ownership epoch at or below `tip`, when that epoch's owner is
// the one the projection names now; 0 when the history cannot tell (no such epoch, another
// owner, a start outside 1..tip, or unreadable).
int64_t idx_rd_epoch_start(idx_reader *r, const char *name, int64_t tip);

// ---- wallet outputs ----

// The unspent outputs paid to a hash160, largest value first, each given to cb (none: only
// counted); rows whose txid is not 32 bytes are skipped. The count, or -1 when the table
// cannot be read to its end (a partial list: the caller must not spend from it).
int idx_rd_utxos(idx_reader *r, const uint8_t h160[20], idx_utxo_cb cb, void *user);

// ---- peers ----

// Up to n peers that completed a handshake or announce service bit 0, those with a good
// handshake first, newest first (as idx_db_peers_best): the count, -1 when unreadable.
int idx_rd_peers_best(idx_reader *r, char (*out)[IDX_PEER_ADDR], int n);
// Up to n peers whose agent begins with the prefix, most recently good first: the count, -1
// when unreadable.
int idx_rd_peers_agent(idx_reader *r, const char *prefix, char (*out)[IDX_PEER_ADDR], int n);
// ---- the two writes ----

// The DNS engine's at start: removes peer rows whose host is not a numeric address (rows
// that older versions stored), at most 64 a call, one line each on standard error. Runs on
// a writer of its own on the reader's file, so the schema is brought up to date and a file
// found damaged is not written. Rows removed, or -1 when no writer opens or the table cannot
// be read.
int idx_rd_peers_scrub(idx_reader *r);
// The shell's at boot: adds the wallet's hash160 to the watch list of the chain db at the
// path (made when there is none yet: the wallet comes before the first sync), with the
// rebuild mark idx_db_watch_add sets. Runs on a writer of its own once a check finds no
// damage (damage only in the name projection is the sync's to mend and does not stop it).
// 1 added, 0 watched already, -1 not written, said in one line on standard error ("the
// wallet's address is not watched — <why>"): unwatched, its coins would never show.
int idx_rd_watch_add(const char *path, const uint8_t h160[20]);
