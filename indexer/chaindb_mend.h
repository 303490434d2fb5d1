// Chain db: the answers a damage found by the checks gets, the order they are carried out in,
// and the one verdict a check gives its caller. Types only, so that the scan of the file,
// the plan and its carrying out can live apart and each include this without the others.
#pragma once
#include <cstdint>

// The answer a damage gets. Every kind is carried out by the mend itself (chaindb_verify.cpp).
enum idx_mend_kind : int {
    IDX_MEND_REINDEX,     // an index rebuilt from its table's rows, which read whole (replaced
                          // when its pages cannot even be cleared)
    IDX_MEND_DROP,        // the state snapshots dropped (they only shorten rollbacks)
    IDX_MEND_KEPT_LIST,   // the list of kept raw blocks made again from them: the raw blocks
                          // fold to the state the projection stands for
    IDX_MEND_FROM_RAW,    // `blocks` rows written again from the raw blocks stored there
    IDX_MEND_FROM_HEADER, // `blocks` rows' hash, time and bits written again from the headers
                          // the serve store keeps, where the block above vouches for them
    IDX_MEND_POSITION,    // the sync position set to the top stored row (`height`)
    IDX_MEND_ROLL_BACK,   // the chain rolled back to `height` and the name state rebuilt there
                          // from the raw blocks; a peer fills the rest again
    IDX_MEND_PROJECTION,  // the name projection rebuilt from the raw blocks at the sync position
    IDX_MEND_REFUSE,      // not mended: the command stops with the line
};
const char *idx_mend_word(idx_mend_kind k);  // "reindex", "drop", ... for tests and logs

// The order the answers of one check are carried out in (earlier first), written down rather
// than left to the enum:
//   refuse      nothing is mended next to damage that stays;
//   reindex     an index before the rows written through it;
//   drop        the snapshots before a rollback could read one;
//   kept list   the list before a rollback or a rebuild folds the blocks it names;
//   from raw    the rows before the position that names them and the rollback that reads them;
//   from header the same, for rows no raw block gives;
//   position    the sync position, once the rows it names are whole;
//   roll back   the chain cut back, the name state rebuilt on what is left;
//   projection  last: the name state rebuilt over the chain as mended.
int idx_mend_rank(idx_mend_kind k);

struct idx_mend {
    idx_mend_kind kind;
    char table[24];      // the table the damage is in ("file": none owns it)
    int64_t height;      // FROM_RAW, FROM_HEADER: the lowest row; POSITION, ROLL_BACK, PROJECTION: the new
                         // top; else -1
    char what[200];      // the damage, as the line says it
    bool keep_out;       // REFUSE of damaged pages: every writer of this process keeps off the
                         // file until a check finds it whole
};

// The answers of one check, in the order they are carried out.
struct idx_mends {
    static constexpr int MAX = 24;
    int n = 0;
    idx_mend item[MAX];
    void add(idx_mend_kind kind, const char *table, int64_t height, const char *what, bool keep_out = false);
    const idx_mend *find(idx_mend_kind kind) const;
    bool has(idx_mend_kind kind) const { return find(kind) != nullptr; }
    // An answer that changed the file was carried out.
    bool mended() const;
};

// What a check and its mends come to, for the caller: one value, the line (when there is one)
// noted on the thread as every chain db failure is (chaindb.h).
enum idx_verdict : int {
    IDX_VERDICT_WHOLE = 0,    // nothing found
    IDX_VERDICT_MENDED,       // found and mended; each mend said on standard error
    IDX_VERDICT_REFUSED,      // damage that cannot be mended here: its line is noted
    IDX_VERDICT_FAILED,       // the check or a mend could not run (busy, full disk, I/O): noted
};
inline bool idx_verdict_ok(idx_verdict v) { return v == IDX_VERDICT_WHOLE || v == IDX_VERDICT_MENDED; }
