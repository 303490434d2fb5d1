// Chain db: the checks a run makes before it relies on the file, and what each kind of damage
// gets.
//
// SQLite's quick_check finds a page it cannot parse, but not an index entry whose key changed
// inside a well-formed page, a value that changed inside a row, rows someone deleted, nor a
// sync position that disagrees with the rows. A run that wrote or folded on such a file would
// answer wrong, write a second row under one key, or write block N+1 over a block it holds;
// so before a run writes anything:
//   - the file passes quick_check, and the indexes of the tables written by key hold exactly
//     their rows (idx_db_check);
//   - the list of kept raw blocks matches its stored check;
//   - the `blocks` rows run without a hole from the floor (the checkpoint) to their top;
//   - the hash index `blocks_hash` holds exactly the rows' hashes;
//   - every stored raw block is whole, is the block stored at its height and links to the
//     one below;
//   - the meta keys `height` and `tip` name the top row.
// Each damage found gets one answer (idx_mend_kind), and the answers are carried out in one
// place, in one transaction where they touch the chain; each mend is said on standard error
// as "chain db damaged: <table>: <what> — <what was done>". What cannot be mended is either
// rolled back for a peer to fetch again (the sync) or refused with one line, "chain db
// damaged: <table>: <what>" (the offline commands).
#pragma once
#include <cstdint>

struct sqlite3;
struct idx_coin;

// The answer a damage gets.
enum idx_mend_kind : int {
    IDX_MEND_REINDEX,     // an index rebuilt from its table's rows, which read whole
    IDX_MEND_DROP,        // the state snapshots dropped (they only shorten rollbacks)
    IDX_MEND_KEPT_LIST,   // the list of kept raw blocks made again from them: the raw blocks
                          // fold to the state the projection stands for
    IDX_MEND_FROM_RAW,    // `blocks` rows written again from the raw blocks stored there
    IDX_MEND_POSITION,    // the sync position set to the top stored row (`height`)
    IDX_MEND_ROLL_BACK,   // the chain rolled back to `height` and the name state rebuilt there
                          // from the raw blocks; a peer fills the rest again
    IDX_MEND_PROJECTION,  // the name projection is rebuilt from the raw blocks by the caller
                          // (idx_proj_rebuild), after the checks
    IDX_MEND_REFUSE,      // not mended: the command stops with the line
};
const char *idx_mend_word(idx_mend_kind k);  // "reindex", "drop", ... for tests and logs

struct idx_mend {
    idx_mend_kind kind;
    char table[24];      // the table the damage is in ("file": none owns it)
    int64_t height;      // FROM_RAW: the lowest row; POSITION, ROLL_BACK: the new top; else -1
    char what[200];      // the damage, as the line says it
};

// The answers of one check, in the order they are carried out.
struct idx_mends {
    static constexpr int MAX = 24;
    int n = 0;
    idx_mend item[MAX];
    void add(idx_mend_kind kind, const char *table, int64_t height, const char *what);
    const idx_mend *find(idx_mend_kind kind) const;
    bool has(idx_mend_kind kind) const { return find(kind) != nullptr; }
    // An answer that changed the file was carried out.
    bool mended() const;
};

// The file check every writer runs before its first write (idx_db_check), with what it
// finds answered: an index of a table whose rows read whole is rebuilt from them (in a
// transaction that commits only when the file then reads whole), the state snapshots are
// dropped, and damage that cannot be mended keeps the file from every writer of this
// process (noted). Damage in the name projection is listed (IDX_MEND_PROJECTION) for the
// callers that rebuild it; damage in the list of kept raw blocks is left to
// idx_chaindb_verify. 1 the file may be written; 0 refused (noted); -1 the check could not
// run (noted). `out` may be null.
int idx_chaindb_check_file(sqlite3 *db, int again, idx_mends *out);

struct idx_verify_opts {
    // Rows above this height are checked; -1: from the lowest stored row (a db built by
    // `index` starts at 0).
    int64_t floor = -1;
    // The hash at the floor, which the block above it must link to (null: not checked).
    const uint8_t *floor_hash = nullptr;
    // Activation and subsidy of a rebuild when the db stores none.
    int64_t activation = 0;
    int64_t subsidy = 1000000000000LL;
    // 1: rows that cannot be mended here are rolled back for a peer to fetch again.
    // 0: they are refused.
    int refetch = 0;
    // 1: run idx_chaindb_check_file (again) first.
    int file_check = 1;
    // The whole chain is compared with its hash index the first time this process checks a
    // file; later checks look at what can change between runs (no row gone, the top and the
    // sync position, rows and raw blocks added since) unless this is 1.
    int whole = 0;
};

// The checks of a run that relies on the stored chain, and their answers (listed in `out`,
// which may be null). 1 the chain db may be relied on (it was whole, or was mended: what was
// done is said on standard error); 0 damaged and not mended (noted for the command's fault
// line); -1 the check could not run (noted). Damage in the name projection alone is listed
// (IDX_MEND_PROJECTION) with 1: the caller rebuilds it.
int idx_chaindb_verify(sqlite3 *db, const idx_verify_opts *opts, idx_mends *out);

// A sync run's checks: every row from the coin's checkpoint up, quick_check included, and
// rows that cannot be mended here rolled back for the peer to fill again. `activation` is the
// one the run would pin when the db stores none.
int idx_chaindb_verify_sync(sqlite3 *db, const idx_coin *coin, int64_t activation, idx_mends *out);

// Whether the sync position names the top stored row (a file without rows or position
// agrees): 1 it does; 0 it does not, with the line's words in `said` ("meta: the sync height
// 99999 is not the top stored block (20000)"); -1 noted. Reads only.
int idx_chaindb_position(sqlite3 *db, char *said, unsigned size);
