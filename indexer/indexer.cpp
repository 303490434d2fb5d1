#include "indexer/indexer.h"

#include "ground/base58.h"
#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/chaindb_verify.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/crawl.h"
#include "indexer/proj_repair.h"
#include "indexer/serve.h"
#include "indexer/sync.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr int64_t DEFAULT_SUBSIDY = 1000000000000LL;

struct db_closer {
    void operator()(sqlite3 *db) const { idx_db_close(db); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;
struct state_freer {
    void operator()(sm_state *s) const { sm_free(s); }
};
struct ring_freer {
    void operator()(oracle_ring *r) const { oracle_free(r); }
};
using ring_ptr = std::unique_ptr<oracle_ring, ring_freer>;

const char USAGE[] =
    "usage: vexonet-indexer <index|resolve|owned|digest|refold|watch|sync|crawl|serve|weigh> ...\n";

// Prints the chain db failure noted on this thread as the command's line; true when one was.
bool say_fault() {
    char line[300];
    if (!idx_db_fault(line, sizeof line)) return false;
    fprintf(stderr, "%s\n", line);
    return true;
}

// A rebuild that did not go through says why: the failure noted, or a full disk.
void say_rebuild_failed() {
    if (say_fault()) return;
    fprintf(stderr, idx_db_full_seen() ? "refold failed: disk full\n" : "refold failed\n");
}

// Damage anywhere in the file is found before a command writes, and what the file itself can
// mend is mended: true, after the line that says where, when the command must stop.
bool damage_stops(sqlite3 *db) {
    if (idx_verdict_ok(idx_chaindb_check_file(db, 0, nullptr))) return false;
    if (!say_fault()) fprintf(stderr, "chain db damaged: file: the check could not run\n");
    return true;
}

// The stored chain that blocks are added to or folded again, and the name state on it
// (unless the command rebuilds that whole itself): mended where the db itself can, the
// projection rebuilt from the raw blocks, else refused (offline there is no peer to fetch a
// block from). True, after the line, when it stops.
bool chain_refused(sqlite3 *db, int64_t activation, bool projection = true) {
    idx_verify_opts o;
    o.activation = activation;
    o.file_check = 0;  // damage_stops ran it
    o.projection = projection ? 1 : 0;
    if (idx_verdict_ok(idx_chaindb_verify(db, &o, nullptr))) return false;
    say_fault();
    return true;
}

// The name state and the kept raw blocks under it, for a command that only reads them: the
// projection as the mend left it (rebuilt when damaged), never one the raw blocks do not
// vouch for. True, after the line, when it stops.
bool state_refused(sqlite3 *db, int64_t activation) {
    idx_verify_opts o;
    o.activation = activation;
    o.file_check = 0;  // damage_stops ran it
    o.chain = 0;       // the position was compared with the rows; no row is written
    if (idx_verdict_ok(idx_chaindb_verify(db, &o, nullptr))) return false;
    say_fault();
    return true;
}

// A database the command only reads (or repairs): never created at a mistyped path.
sqlite3 *open_existing(const char *path) {
    sqlite3 *db = idx_db_open_existing(path);
    if (!db) {
        if (errno == ENOENT)
            fprintf(stderr, "no chain db at %s\n", path);
        else
            fprintf(stderr, "cannot open %s: %s\n", path, idx_db_open_why());
    }
    return db;
}

// A command that writes holds the file for its whole run (chaindb.h): another writer finishes
// first, and what this one judges and mends is never another's change half made. False,
// after the line, when it could not wait.
bool hold_for_writing(idx_db_writer &w, sqlite3 *db) {
    if (w.take(db)) return true;
    say_fault();
    return false;
}

// A read transaction: what the reads inside it see is one committed state, whatever a writer
// commits meanwhile.
struct read_snapshot {
    sqlite3 *db;
    explicit read_snapshot(sqlite3 *d) : db(d) { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }
    ~read_snapshot() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
};

// The write transaction of a command: rolled back unless committed.
struct index_txn {
    sqlite3 *db;
    bool open;
    explicit index_txn(sqlite3 *d) : db(d), open(idx_db_begin_mend(d, "blocks") == 1) {}
    ~index_txn() {
        if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool commit() {
        if (!open) return false;
        if (idx_db_exec1(db, "COMMIT") != SQLITE_DONE) {
            idx_db_write_failed(db, "blocks");
            return false;
        }
        open = false;
        return true;
    }
};

// A command that writes stops at once on a database it cannot write.
bool refuse_readonly(sqlite3 *db, const char *path) {
    if (!idx_db_readonly(db)) return false;
    fprintf(stderr, "chain db %s is read-only\n", path);
    return true;
}

ring_ptr ring_from_blocks(sqlite3 *db, int64_t subsidy) {
    ring_ptr ring(oracle_new());
    if (!ring) return ring;
    oracle_set_subsidy(ring.get(), subsidy);
    // Folding with a short ring would give a wrong rate: no ring at all instead.
    if (idx_db_oracle_warm(db, ring.get()) < 0) {
        if (!say_fault()) fprintf(stderr, "cannot read the stored blocks back into the rate ring\n");
        ring.reset();
    }
    return ring;
}

// Loads the state from the projection, which the checks before found whole or rebuilt. 1, or
// 0 after the line that says why not.
int load_state(sqlite3 *db, sm_state *st) {
    if (idx_db_load_state_checked(db, st) >= 0) return 1;
    if (!say_fault()) fprintf(stderr, "chain db damaged: names: the rows cannot be loaded\n");
    return 0;
}

int parse_i64(const char *s, int64_t *out) {
    if (!s || !*s) return 0;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || !end || *end) return 0;
    *out = v;
    return 1;
}

// "%Y-%m-%d %H:%M" in UTC, empty for 0 or below.
void utc_text(int64_t t, char *out, size_t cap) {
    out[0] = 0;
    if (t <= 0) return;
    time_t tt = (time_t)t;
    struct tm tm;
    if (!gmtime_r(&tt, &tm)) return;
    strftime(out, cap, "%Y-%m-%d %H:%M", &tm);
}

void time_line(const char *label, int64_t v) {
    char when[32];
    utc_text(v, when, sizeof when);
    printf("  %-15s %lld  (%s)\n", label, (long long)v, when);
}

const char *state_word(int st) {
    switch (st) {
        case SM_OWNED: return "OWNED";
        case SM_LISTED: return "LISTED";
        case SM_OFFERED: return "OFFERED";
        case SM_RESERVED: return "RESERVED";
        default: return "?";
    }
}

// The `owned` listing, printed only once the whole list has read back: a damaged page
// must not show a part of it.
struct owned_listing {
    std::string text;
    int n = 0;
};

// One line of the `owned` listing.
void owned_cb(void *user, const char *name, int64_t lease_expiry, int32_t st) {
    (void)st;
    owned_listing *l = (owned_listing *)user;
    char line[128];
    snprintf(line, sizeof line, "  %-20s lease_expiry=%lld\n", name, (long long)lease_expiry);
    l->text += line;
    l->n++;
}

// A block that does not name the stored tip as its previous block would be stored on top of
// a chain it is not part of. Short blocks are connect_block's to refuse.
bool links_to_tip(const uint8_t *block, size_t len, const uint8_t tip[32], int64_t height, const char *file) {
    if (len < 80 || memcmp(block + 4, tip, 32) == 0) return true;
    char prev[65], ours[65];
    idx_hash_to_hex(block + 4, prev);
    idx_hash_to_hex(tip, ours);
    fprintf(stderr, "block %s does not follow the stored tip: its previous block is %s, the tip (height %lld) is %s\n",
            file, prev, (long long)height, ours);
    return false;
}

bool is_hex_digit(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Why read_file last returned null on this thread.
thread_local char t_read_why[96];

uint8_t *read_failed(FILE *f, const char *why) {
    if (f) fclose(f);
    snprintf(t_read_why, sizeof t_read_why, "%s", why);
    return nullptr;
}

// One block file as `index` takes it: read, decoded and parsed with its merkle root checked;
// null after the line that names the file and says what is wrong with it.
uint8_t *load_block_file(const char *path, size_t *out_len) {
    size_t flen = 0;
    uint8_t *file = read_file(path, &flen);
    const bool read = file != nullptr;
    uint8_t *block = read ? idx_block_file_decode(file, flen, out_len) : nullptr;
    free(file);
    if (!block) {
        // Hex text that passed the decoder's look decodes: only memory can fail it.
        fprintf(stderr, "cannot read block %s: %s\n", path, read ? strerror(ENOMEM) : read_file_why());
        return nullptr;
    }
    parsed_block pb;
    const bool parsed = idx_parse_block(block, *out_len, &pb, nullptr, nullptr);
    if (!parsed || !pb.merkle_ok) {
        fprintf(stderr, "block %s malformed: %s\n", path,
                parsed ? "its transactions do not hash to its merkle root" : "it does not parse as a block");
        free(block);
        return nullptr;
    }
    return block;
}

}  // namespace

uint8_t *read_file(const char *path, size_t *out_len) {
    if (!path) return read_failed(nullptr, strerror(EINVAL));
    FILE *f = fopen(path, "rb");
    if (!f) return read_failed(nullptr, strerror(errno));
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return read_failed(f, strerror(errno));
    if (S_ISDIR(st.st_mode)) return read_failed(f, strerror(EISDIR));
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return read_failed(f, "not a regular file");
    if ((uint64_t)st.st_size > IDX_READ_FILE_MAX) return read_failed(f, "larger than 256 MiB");
    size_t n = (size_t)st.st_size;
    uint8_t *buf = (uint8_t *)malloc(n + 1);
    if (!buf) return read_failed(f, strerror(ENOMEM));
    size_t got = n ? fread(buf, 1, n, f) : 0;
    const bool failed = ferror(f) != 0;
    const int e = errno;
    bool more = !failed && fgetc(f) != EOF;
    fclose(f);
    if (got != n || more || failed) {
        free(buf);
        return read_failed(nullptr, failed ? strerror(e) : "its size changed while it was read");
    }
    buf[n] = 0;
    if (out_len) *out_len = n;
    t_read_why[0] = 0;
    return buf;
}

const char *read_file_why() { return t_read_why; }

uint8_t *idx_block_file_decode(const uint8_t *data, size_t len, size_t *out_len) {
    size_t digits = 0;
    bool text = len >= 160;
    for (size_t i = 0; text && i < len; i++) {
        uint8_t c = data[i];
        if (is_hex_digit(c))
            digits++;
        else if (c != '\n' && c != '\r' && c != ' ')
            text = false;
    }
    // Evenness is judged on the digits alone, so a trailing newline does not turn hex
    // text into "raw bytes".
    if (text && digits % 2 == 0) {
        char *hex = (char *)malloc(digits + 1);
        uint8_t *out = (uint8_t *)malloc(digits / 2 + 1);
        if (!hex || !out) {
            free(hex);
            free(out);
            return nullptr;
        }
        size_t k = 0;
        for (size_t i = 0; i < len; i++)
            if (is_hex_digit(data[i])) hex[k++] = (char)data[i];
        hex[k] = 0;
        size_t n = 0;
        int ok = idx_hex_to_bytes(hex, out, digits / 2 + 1, &n);
        free(hex);
        if (!ok) {
            free(out);
            return nullptr;
        }
        *out_len = n;
        return out;
    }
    uint8_t *out = (uint8_t *)malloc(len ? len : 1);
    if (!out) return nullptr;
    if (len) memcpy(out, data, len);
    *out_len = len;
    return out;
}

int cmd_index(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: index <db> <activation_height> <blockfile> [more...]\n");
        return 2;
    }
    int64_t act = 0;
    if (!parse_i64(argv[3], &act) || act < 0) {
        fprintf(stderr, "usage: index <db> <activation_height> <blockfile> [more...]\n");
        return 2;
    }
    // A new db is made only for blocks that can go in it: a mistyped file name must not
    // leave an empty database behind.
    struct stat dbst;
    if (stat(argv[2], &dbst) != 0 && errno == ENOENT) {
        for (int i = 4; i < argc; i++) {
            size_t blen = 0;
            uint8_t *block = load_block_file(argv[i], &blen);
            if (!block) return 1;
            free(block);
        }
    }
    idx_db_writer writer;  // let go after the db is closed
    db_ptr db(idx_db_open(argv[2]));
    if (!db) {
        fprintf(stderr, "cannot open %s: %s\n", argv[2], idx_db_open_why());
        return 1;
    }
    if (refuse_readonly(db.get(), argv[2]) || !hold_for_writing(writer, db.get()) || damage_stops(db.get()) ||
        chain_refused(db.get(), act))
        return 1;
    int64_t height = -1;
    uint8_t tip[32] = {0};
    int synced = idx_db_load_sync(db.get(), &height, tip);
    ring_ptr ring = say_fault() ? nullptr : ring_from_blocks(db.get(), idx_db_get_subsidy(db.get(), DEFAULT_SUBSIDY));
    if (!ring || say_fault()) return 1;
    sm_state *st = sm_new(act);
    if (!st) return 1;
    std::unique_ptr<sm_state, state_freer> st_guard(st);
    if (!load_state(db.get(), st)) return 1;
    // One transaction from here: the blocks, their sync position, the activation and the
    // projection are stored together or not at all, and a run that stores no block leaves
    // the file as it was.
    index_txn txn(db.get());
    if (!txn.open) return say_fault(), 1;
    idx_db_set_activation(db.get(), act);
    if (synced) {
        st->height = height;
    } else {
        height = -1;
        idx_db_epochs_mark(db.get(), 0);
    }
    if (say_fault()) return 1;
    idx_connect_ctx ctx;
    idx_connect_init(&ctx, st, db.get(), ring.get(), nullptr);
    if (say_fault()) return 1;
    int connected = 0;
    // A refused block ends the run: the blocks before it are kept with their projection.
    auto keep_connected = [&] {
        ctx.state->height = height;
        if (connected && idx_db_project(db.get(), ctx.state)) txn.commit();
        say_fault();
        return 1;
    };
    for (int i = 4; i < argc; i++) {
        size_t blen = 0;
        uint8_t *block = load_block_file(argv[i], &blen);
        if (!block) {
            return keep_connected();
        }
        // Offline there is no chain to weigh: each block must at least follow the stored tip.
        if (height >= 0 && !links_to_tip(block, blen, tip, height, argv[i])) {
            free(block);
            return keep_connected();
        }
        int ok = connect_block(&ctx, height + 1, block, blen);
        if (ok) idx_sha256d(block, 80, tip);  // connect_block parsed the whole header
        free(block);
        if (!ok) {
            // A write that failed says which, and nothing of the run is kept (the state holds
            // the block its rows never reached). A refused block has said so already.
            if (say_fault()) return 1;
            return keep_connected();
        }
        height++;
        connected++;
    }
    ctx.state->height = height;
    if (!idx_db_project(db.get(), ctx.state) || !txn.commit()) {
        if (!say_fault()) fprintf(stderr, "cannot write the name projection\n");
        return 1;
    }
    printf("indexed to height %lld (%d action-txs folded)\n", (long long)height, ctx.action_count);
    idx_print_digests(ctx.state);
    return 0;
}

int cmd_resolve(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: resolve <db> <name>\n");
        return 2;
    }
    const char *name = argv[3];
    // A name no claim could make is a mistake in the question, never "(unowned)".
    if (!sm_name_valid(name, strlen(name))) {
        fprintf(stderr, "'%s' cannot be a name: names are a-z 0-9 - and at most 32 bytes\n", name);
        return 2;
    }
    db_ptr db(open_existing(argv[2]));
    if (!db) return 1;
    idx_name_row r;
    // The rows are checked before they are answered from, and the raw blocks must vouch for
    // them as for every command that reads the name state; a rebuild is sync's or digest's.
    // One read snapshot: a writer's projection is seen whole or not at all.
    int found;
    {
        read_snapshot snap(db.get());
        found = idx_db_proj_verify(db.get()) < 0 || idx_chaindb_kept_trusted(db.get()) != 1
                    ? -1
                    : idx_db_name_row(db.get(), name, &r);
    }
    if (found < 0) {
        say_fault();
        return 1;
    }
    if (!found) {
        printf("%s  (unowned)\n", name);
        return 0;
    }
    char owner[41], seller[41], buyer[41];
    idx_bytes_to_hex(r.owner, 20, owner);
    idx_bytes_to_hex(r.seller, 20, seller);
    idx_bytes_to_hex(r.buyer, 20, buyer);
    printf("%s  state=%s\n  %-15s %s (type %u)\n", name, state_word(r.st), "owner", owner,
           (unsigned)r.owner_type);
    time_line("lease_expiry", r.lease_expiry);
    if (r.st != SM_OWNED) {
        printf("  %-15s %s (type %u)\n", "seller", seller, (unsigned)r.seller_type);
        printf("  %-15s %llu koinu\n", "price", (unsigned long long)r.price);
        time_line("offer_expiry", r.offer_expiry);
    }
    if (r.st == SM_OFFERED || r.st == SM_RESERVED)
        printf("  %-15s %s\n", r.st == SM_OFFERED ? "buyer (SELL_TO)" : "reserver", buyer);
    if (r.st == SM_RESERVED) {
        printf("  %-15s burn=%llu pay=%llu (credited at settle)\n", "deposit legs",
               (unsigned long long)r.burn_leg, (unsigned long long)r.pay_leg);
        printf("  %-15s %llu koinu\n", "remainder",
               (unsigned long long)((uint64_t)r.price - (uint64_t)r.burn_leg - (uint64_t)r.pay_leg));
        time_line("reserve_expiry", r.reserve_expiry);
    }
    return 0;
}

int cmd_owned(int argc, char **argv) {
    bool hex = argc == 4 && strlen(argv[3]) == 40;
    for (int i = 0; hex && i < 40; i++) hex = is_hex_digit((uint8_t)argv[3][i]);
    if (!hex) {
        fprintf(stderr, "usage: owned <db> <hash160hex>\n");
        return 2;
    }
    db_ptr db(open_existing(argv[2]));
    if (!db) return 1;
    owned_listing l;
    int r;
    {
        read_snapshot snap(db.get());
        r = idx_db_proj_verify(db.get()) < 0 || idx_chaindb_kept_trusted(db.get()) != 1
                ? -1
                : idx_db_owned(db.get(), argv[3], owned_cb, &l);
    }
    if (r < 0) {
        say_fault();
        return 1;
    }
    fputs(l.n ? l.text.c_str() : "  (no names)\n", stdout);
    return 0;
}

int cmd_digest(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: digest <db>\n");
        return 2;
    }
    idx_db_writer writer;  // it may rebuild the projection: a writer (let go after the close)
    db_ptr db(open_existing(argv[2]));
    if (!db || !hold_for_writing(writer, db.get()) || damage_stops(db.get())) return 1;
    // The height printed is the one the rows hold, or none: a sync position that disagrees
    // with them is said (`sync`, `index` and `refold` set it right).
    char pos[160];
    int agrees = idx_chaindb_position(db.get(), pos, sizeof pos);
    if (agrees == 0) {
        fprintf(stderr, "chain db damaged: %s\n", pos);
        return 1;
    }
    int64_t act = idx_db_get_activation(db.get(), 0);
    int64_t height = 0;
    uint8_t tip[32];
    int synced = agrees < 0 ? 0 : idx_db_load_sync(db.get(), &height, tip);
    if (say_fault() || state_refused(db.get(), act)) return 1;
    ring_ptr ring;
    if (synced) {
        ring = ring_from_blocks(db.get(), DEFAULT_SUBSIDY);
        if (!ring) return 1;
    }
    sm_state *st = sm_new(act);
    if (!st) return 1;
    std::unique_ptr<sm_state, state_freer> st_guard(st);
    if (!load_state(db.get(), st)) return 1;
    if (synced) {
        st->height = height;
        printf("height %lld\n", (long long)height);
        int64_t mtp = 0;
        uint64_t rate = 0;
        oracle_for_height(ring.get(), height + 1, &mtp, &rate);
        printf("rate   %llu koinu/name-quantum (%lld koinu buys 1 name-year)\n",
               (unsigned long long)rate, (long long)(13 * (int64_t)rate));
    }
    idx_print_digests(st);
    return 0;
}

int cmd_refold(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: refold <db>\n");
        return 2;
    }
    idx_db_writer writer;  // let go after the db is closed
    db_ptr db(open_existing(argv[2]));
    if (!db) return 1;
    if (refuse_readonly(db.get(), argv[2]) || !hold_for_writing(writer, db.get()) || damage_stops(db.get())) return 1;
    // Folded again over the chain the rows hold: the stored chain is checked (and the sync
    // position set to its top) first.
    int64_t act = idx_db_get_activation(db.get(), 0);
    if (say_fault() || chain_refused(db.get(), act, false)) return 1;
    int64_t height = 0;
    uint8_t tip[32] = {0};
    int synced = idx_db_load_sync(db.get(), &height, tip);
    if (say_fault()) return 1;
    if (!synced) {
        fprintf(stderr, "db has no sync state\n");
        return 1;
    }
    int64_t subsidy = idx_db_get_subsidy(db.get(), DEFAULT_SUBSIDY);
    if (say_fault()) return 1;
    ring_ptr ring = ring_from_blocks(db.get(), subsidy);
    if (!ring) return 1;
    sm_state *st = sm_new(act);
    if (!st) return 1;
    int ok = idx_proj_rebuild(&st, db.get(), ring.get(), act, height, tip, nullptr, IDX_REBUILD_HISTORY);
    std::unique_ptr<sm_state, state_freer> st_guard(st);
    if (!ok) {
        say_rebuild_failed();
        return 1;
    }
    printf("refolded to height %lld (activation %lld)\n", (long long)height, (long long)act);
    idx_print_digests(st);
    return 0;
}

int cmd_watch(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: watch <db> <address|hash160hex>\n");
        return 2;
    }
    const char *text = argv[3];
    uint8_t h160[20];
    if (strlen(text) == 40) {
        size_t n = 0;
        if (!idx_hex_to_bytes(text, h160, sizeof h160, &n) || n != 20) {
            fprintf(stderr, "bad hash160 hex\n");
            return 2;
        }
    } else {
        uint8_t ver = 0, payload[32];
        size_t n = 0;
        if (!idx_b58check_decode(text, &ver, payload, sizeof payload, &n) || n != 20) {
            fprintf(stderr, "bad address (base58check)\n");
            return 2;
        }
        memcpy(h160, payload, 20);
    }
    // Watching needs the chain db it is for: a mistyped path is said, never made.
    idx_db_writer writer;  // let go after the db is closed
    db_ptr db(open_existing(argv[2]));
    if (!db) return 1;
    if (refuse_readonly(db.get(), argv[2]) || !hold_for_writing(writer, db.get()) || damage_stops(db.get())) return 1;
    int added = idx_db_watch_add(db.get(), h160);
    if (added < 0) {
        if (!say_fault()) fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    char hex[41];
    idx_bytes_to_hex(h160, 20, hex);
    if (added)
        printf("watching %s (hash160 %s) \xE2\x80\x94 the next sync rebuilds its utxos from the checkpoint\n",
               text, hex);
    else
        printf("watching %s (hash160 %s) \xE2\x80\x94 already watched\n", text, hex);
    return 0;
}

int cmd_weigh(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: weigh <coin> <headers-file>\n");
        return 2;
    }
    const char *code = argv[2];
    if (!strcmp(code, "testnet") || !strcmp(code, "regtest")) {
        fprintf(stderr, "coin %s has PoW validation off\n", code);
        return 2;
    }
    const idx_coin *coin = (!strcmp(code, "doge") || !strcmp(code, "vxo")) ? idx_coin_find(code) : nullptr;
    if (!coin) {
        fprintf(stderr, "unknown coin %s\n", code);
        return 2;
    }
    size_t len = 0;
    uint8_t *payload = read_file(argv[3], &len);
    if (!payload) {
        fprintf(stderr, "cannot read %s: %s\n", argv[3], read_file_why());
        return 1;
    }
    idx_branch b;
    branch_seed(&b, coin, nullptr, coin->checkpoint_height, coin->checkpoint_hash);
    char msg[160];
    int r = branch_weigh(&b, coin, payload, len, msg);
    free(payload);
    if (r < 0) {
        printf("REJECTED after %d accepted (at height %lld): %s\n", b.count, (long long)(b.height + 1),
               msg);
        return 1;
    }
    char work[65];
    for (int i = 0; i < 32; i++) snprintf(work + 2 * i, 3, "%02x", b.work[31 - i]);
    printf("accepted %d headers off %s checkpoint %lld, cumulative work 0x%s\n", b.count, code,
           (long long)coin->checkpoint_height, work);
    static const uint8_t zero[32] = {0};
    return memcmp(b.work, zero, 32) == 0 ? 1 : 0;
}

void idx_print_digests(const sm_state *st) {
    uint8_t d[32], e[32];
    sm_state_digest(st, d);
    sm_state_ecmh(st, e);
    idx_print_digest_pair(d, e);
}

void idx_print_digest_pair(const uint8_t digest[32], const uint8_t ecmh[32]) {
    char dh[65], eh[65];
    idx_bytes_to_hex(digest, 32, dh);
    idx_bytes_to_hex(ecmh, 32, eh);
    printf("state_digest %s\nstate_ecmh   %s\n", dh, eh);
}

int indexer_main(int argc, char **argv) {
    if (argc < 2 || !argv || !argv[1]) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (!strcmp(argv[1], "--help")) {
        fputs(USAGE, stdout);
        return 0;
    }
    // db: the argument that names the chain db (0 none).
    static const struct {
        const char *name;
        int (*fn)(int, char **);
        int db;
    } CMDS[] = {
        {"index", cmd_index, 2}, {"resolve", cmd_resolve, 2}, {"owned", cmd_owned, 2}, {"digest", cmd_digest, 2},
        {"refold", cmd_refold, 2}, {"watch", cmd_watch, 2}, {"weigh", cmd_weigh, 0}, {"sync", cmd_sync, 3},
        {"crawl", cmd_crawl, 3}, {"serve", cmd_serve, 3},
    };
    for (const auto &c : CMDS) {
        if (strcmp(argv[1], c.name) != 0) continue;
        // A mistyped option is never taken for a db to create (a file whose name starts
        // with '-' is written ./-name).
        if (c.db && c.db < argc && argv[c.db][0] == '-') {
            fprintf(stderr, "%s: unknown option '%s'\n", c.name, argv[c.db]);
            return 2;
        }
        // A folder (or another thing no db can be) is said in the system's words, once.
        struct stat st;
        if (c.db && c.db < argc && stat(argv[c.db], &st) == 0 && !S_ISREG(st.st_mode)) {
            fprintf(stderr, "cannot open %s: %s\n", argv[c.db], S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
            return 1;
        }
        // Every command reports the chain db failures it meets on this thread, and only
        // those of its own run.
        idx_db_fault_clear();
        return c.fn(argc, argv);
    }
    fputs(USAGE, stderr);
    return 2;
}
