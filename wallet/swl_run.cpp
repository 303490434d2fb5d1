// The name-action transaction builder: checks one wallet request against the chain db's
// name projection as the fold will judge it, writes the op's outputs, lets the assembly add
// inputs, change and signatures, decodes the result back through the indexer's pipeline and
// hands it to the broadcaster.
#include "wallet/swl_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ground/codec.h"
#include "ground/dbfile.h"
#include "ground/sm_hash.h"
#include "indexer/chaindb_read.h"
#include "statemachine/sm.h"
#include "statemachine/sm_attr.h"
#include "statemachine/sm_rate.h"
#include "statemachine/sm_rules.h"

namespace {

// Ceiling on names per batch, whatever the data-carrier size: swl_names_cap takes the smaller of
// this and eight names per budget byte, so a 51-byte transfer budget reaches it exactly and a
// larger one gains nothing.
constexpr int NAMES_HARD_CAP = 408;

// Passes the three-way result of broadcast_tx on unchanged: swl_tail takes 0 alone as failure, so
// -1 (sent without an echo) still counts as sent and ends up in r->echo.
int default_broadcast(const wallet_coin_row *coin, const char *peers, idx_reader *rd,
                      const uint8_t *raw, int len, const uint8_t *txid) {
    return broadcast_tx(coin, peers, rd, raw, len, txid);
}

// getentropy reports success as 0; the seam's convention is nonzero for success, hence the
// comparison.
int default_entropy(uint8_t *buf, size_t len) { return getentropy(buf, len) == 0; }

// Both seams are atomics, so a replacement can be stored while another thread is building; a null
// function restores the default and the stored pointer stays callable.
std::atomic<swl_broadcast_fn> g_bcast{default_broadcast};
std::atomic<swl_entropy_fn> g_entropy{default_entropy};

// The request's one reader: the sync thread writes meanwhile (WAL), so every read waits out
// its locks. Never creates the file.
struct ro_db {
    // Null when the open fails. The ops still run then, and the row, time and input lookups each
    // turn the null into a refusal or an unknown value.
    idx_reader *rd;
    explicit ro_db(const char *path) : rd(idx_reader_open(path, IDX_RD_REQUEST, nullptr, 0)) {}
    ~ro_db() { idx_reader_close(rd); }
    ro_db(const ro_db &) = delete;
    ro_db &operator=(const ro_db &) = delete;
};

// The scan stops at WREQ_NAME_CAP, so an unterminated array is not overrun. swl_run refuses
// lengths above SM_NAME_MAX before an op starts, and the payload buffers sized with SM_NAME_MAX
// depend on that.
size_t name_len(const char *n) { return strnlen(n, WREQ_NAME_CAP); }

bool valid_name(const char *n) {
    size_t l = name_len(n);
    return l >= 1 && l <= SM_NAME_MAX && sm_name_valid(n, l);
}

// Both parts must match: the same 20 bytes under another owner type belong to a different kind of
// script, which this wallet's P2PKH key does not stand for.
bool owned_by(const idx_name_row &row, const swl_key *k) {
    return row.owner_type == 0 && !memcmp(row.owner, k->hash160, 20);
}

// Integers in payloads are little-endian on every host because they are written byte by byte:
// 18000 (0x4650) becomes 50 46 00 00.
void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
// The low 40 bits of an anchor height. The five bytes are why a bitmap starts at p + 9 after the
// four-byte head, or at p + 29 when a 20-byte destination comes first.
void put_u40(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 5; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// FF 'V' 'N' op.
int head(uint8_t *p, int op) {
    p[0] = 0xff;
    p[1] = 0x56;
    p[2] = 0x4e;
    p[3] = (uint8_t)op;
    // The length is returned because op_renew uses it as the whole payload when no names are
    // given; the other builders write their fields at p + 4 directly.
    return 4;
}

// The row of a name the op names; 0 with the refusal when it cannot be read.
int need_row(idx_reader *rd, const char *name, idx_name_row *row, swl_result *r) {
    if (load_name_row(rd, name, row)) return 1;
    return swl_fail(r, "'%s' is not in the names projection — sync first", name);
}

// Row present, owned by the wallet and OWNED (the sell and sell-to preconditions).
int need_owned_movable(const swl_key *k, idx_reader *rd, const char *name,
                       idx_name_row *row, swl_result *r) {
    if (!need_row(rd, name, row, r)) return 0;
    if (!owned_by(*row, k)) return swl_fail(r, "this wallet does not own '%s'", name);
    if (row->st != SM_OWNED)
        return swl_fail(r, "'%s' is movement-locked — only renew works right now", name);
    return 1;
}

// The fold judges by the median time past of a later block; refuse when the deadline is
// too close for the transaction to be mined in time.
bool inside_margin(int64_t mtp, int64_t deadline) {
    // An mtp of 0 means the tip times could not be read, and the margin is then not enforced. A
    // deadline already past gives a negative difference and also counts as inside, so callers test
    // for expiry first to give the more exact refusal.
    return mtp && deadline - mtp < SWL_FOLD_MARGIN;
}

struct verify_ctx {
    int want_op;  // -1: no carrier expected
    int found;
    int parsed;
};

// Records what the decoder makes of the wrapped transaction. parsed proves the callback ran for
// index 0; found is set only when a carrier was expected, and self_check ignores it otherwise.
void act_verify_tx_cb(void *user, const parsed_tx *tx, uint32_t index) {
    verify_ctx *v = (verify_ctx *)user;
    if (index != 0) return;
    v->parsed = 1;
    if (v->want_op < 0) return;
    for (int32_t o = 0; o < tx->out_count; o++) {
        const uint8_t *pl = nullptr;
        size_t pl_len = 0;
        if (!idx_op_return_payload(tx->out[o].script, tx->out[o].script_len, &pl, &pl_len))
            continue;
        static thread_local sm_carrier c;
        // The carrier is reused across outputs and calls, so it is reset before each decode;
        // otherwise fields of an earlier payload could pass for this one's.
        c = sm_carrier();
        sm_decode_payload(pl, pl_len, &c);
        if (!c.ignore && c.op == v->want_op) v->found = 1;
    }
}

// Wraps the raw transaction in a one-transaction block image and runs the indexer's parser,
// carrier extraction and decoder over it; then the signer attribution of input 0.
bool self_check(const swl_key *k, const uint8_t *raw, int len, int want_op) {
    // Room for an 80-byte header, the longest transaction-count prefix (9 bytes) and the largest
    // raw transaction. The length test below must come before the memcpy, since it is what keeps
    // the copy inside this array.
    static thread_local uint8_t img[80 + 9 + SWL_TX_CAP];
    if (len <= 0 || len > SWL_TX_CAP) return false;
    memset(img, 0, 80);
    // A header of zeros apart from version 1. The count of one transaction takes a single byte at
    // offset 80, so the transaction itself starts at offset 81.
    img[0] = 1;
    img[80] = 1;
    memcpy(img + 81, raw, (size_t)len);
    parsed_block blk{};
    verify_ctx v{want_op, 0, 0};
    // All three are needed: the parser accepts the image, the callback saw the transaction, and
    // the block holds exactly one. Checking the parser's result alone would not show that the
    // decoder was ever reached.
    if (!idx_parse_block(img, 81 + (size_t)len, &blk, act_verify_tx_cb, &v) || !v.parsed ||
        blk.tx_count != 1)
        return false;
    if (want_op >= 0 && !v.found) return false;
    // The signature of input 0 must verify and name this wallet's hash160 as a type 0 signer.
    // Without this a well-formed transaction could be credited to somebody else or to nobody.
    attribution_result ar{};
    if (idx_attribute(raw, len, 0, &ar) != IDX_ATTR_VERIFIED) return false;
    return ar.type == 0 && !memcmp(ar.signer, k->hash160, 20);
}

void hex_lower(const uint8_t *p, size_t n, char *out) { idx_bytes_to_hex(p, n, out); }

// Hashes salt, name and hash160 back to back, 57 bytes for a 5-byte name. The address is part of
// it, so a salt saved under one key yields another commitment under a different key and
// claim_precheck will not find it. Returns 0, with out untouched, for a name over SM_NAME_MAX.
int commit_of(const uint8_t salt[32], const char *name, const uint8_t h160[20],
              uint8_t out[32]) {
    uint8_t buf[32 + SM_NAME_MAX + 20];
    size_t n = name_len(name);
    if (n > SM_NAME_MAX) return 0;
    memcpy(buf, salt, 32);
    memcpy(buf + 32, name, n);
    memcpy(buf + 32 + n, h160, 20);
    sha256(buf, 32 + n + 20, out);
    return 1;
}

std::string sidecar_path(const char *key_file_path) {
    return std::string(key_file_path ? key_file_path : "") + ".commits";
}

// Appends one line and forces it to disk before anything leaves: the salt is the only way
// to claim a paid commitment. 1 written and synced.
int sidecar_append(const std::string &path, const char *line, size_t len) {
    // Opened for appending, so salts of earlier commitments stay in the file and can still be
    // found.
    int fd = idx_file_open_private(path.c_str(), O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return 0;
    size_t off = 0;
    while (off < len) {
        // write may take only part of the line or be interrupted by a signal; the loop resumes at
        // off until all of it is handed over. A zero or failed write ends the attempt, and the
        // caller then sends no commitment.
        ssize_t w = write(fd, line + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(fd);
            return 0;
        }
        off += (size_t)w;
    }
    // Both fsync and close must succeed, as either can report a delayed write error. close runs
    // even after a failed fsync so that the descriptor is not leaked.
    int ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = 0;
    if (!ok) return 0;
    // The file may be new: make its directory entry durable too.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    // The parent directory: "/a/key.commits" gives "/a", "/key.commits" gives "/", and a bare
    // "key.commits" gives ".". Syncing it is best effort; a failure there does not undo the
    // success of the line itself.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 1;
}

}  // namespace

// ---- seams ----

void swl_set_broadcaster(swl_broadcast_fn fn) { g_bcast.store(fn ? fn : default_broadcast); }
void swl_set_entropy(swl_entropy_fn fn) { g_entropy.store(fn ? fn : default_entropy); }

// ---- pieces ----

int swl_reserve_legs(uint64_t price, uint64_t *leg, swl_result *r) {
    *leg = sm_deposit(price);
    // The leg is stored before this test, so the caller has it even when refused, but may only use
    // it on 1. At half a percent a price of 2.0 gives a leg of 0.01, just on the dust floor.
    if (!sm_listing_executable(price))
        return swl_fail(r, "un-executable listing — its 0.5%% pay-leg is below the 0.01 dust "
                           "floor; it unlists when the window closes");
    return 1;
}

int swl_self_check(const swl_key *k, const uint8_t *raw, int len, int payload_op) {
    return self_check(k, raw, len, payload_op) ? 1 : 0;
}

// One bit per name, so eight names per byte of the transfer budget, the figure applied to renew
// and release batches as well. The result is at least 1 even with no budget; bits_and_anchor still
// refuses a bit that does not fit. The cap limits how many names are listed, not how high their
// bits may lie.
int swl_names_cap() {
    int cap = swl_flags_budget_xfer() * 8;
    if (cap > NAMES_HARD_CAP) cap = NAMES_HARD_CAP;
    return cap < 1 ? 1 : cap;
}

// Reads the whole file and keeps the last valid match, because a renewed commitment appends a new
// line for the same name and the newest salt is the one to claim with. salt is written only when a
// match is found.
int sidecar_find_salt(const char *key_file_path, const char *name, uint8_t salt[32]) {
    if (!key_file_path || !name) return 0;
    // Only a regular file, never through a link: a device in its place would never end.
    int fd = idx_file_open_private(sidecar_path(key_file_path).c_str(), O_RDONLY);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return 0;
    }
    char prefix[WREQ_NAME_CAP + 16];
    // The prefix ends in " salt=", so a search for "ab" does not match the line of "abc". It must
    // stay in step with the line swl_do_commit writes.
    int pl = snprintf(prefix, sizeof prefix, "name=%.*s salt=", (int)name_len(name), name);
    char line[512];
    int found = 0;
    bool at_start = true;
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        // fgets returns an over-long line in pieces. A piece without a newline means the next one
        // continues it, and that one must not be matched as if a line began there.
        bool whole = n > 0 && line[n - 1] == '\n';
        bool start = at_start;
        at_start = whole;
        if (!start) continue;  // the tail of an over-long line
        if (pl <= 0 || strncmp(line, prefix, (size_t)pl) != 0) continue;
        if (n < (size_t)pl + 64) continue;
        char hex[65];
        memcpy(hex, line + pl, 64);
        hex[64] = 0;
        uint8_t b[32];
        size_t bl = 0;
        // A line whose 64 characters are not hex is passed over, and a salt found earlier in the
        // file stays in place.
        if (idx_hex_to_bytes(hex, b, sizeof b, &bl) && bl == 32) {
            memcpy(salt, b, 32);
            found = 1;
        }
    }
    fclose(f);
    return found;
}

// The names are verified before a transaction is built on them (on every request: its
// reader verifies them on first use); a damaged projection is said, not answered from.
static bool names_trusted(idx_reader *rd) {
    if (rd && idx_rd_names_trusted(rd, 0) > 0) return true;
    char line[300];
    if (idx_rd_fault(line, sizeof line)) fprintf(stderr, "%s\n", line);
    return false;
}

// The row is zeroed first, so a failure leaves no stale fields. Damaged names, a null reader and
// an absent name all return 0; the caller cannot tell them apart and need_row gives one message
// for all.
int load_name_row(idx_reader *rd, const char *name, idx_name_row *out) {
    memset(out, 0, sizeof *out);
    if (!names_trusted(rd)) return 0;
    if (idx_rd_name_row(rd, name, out) != 1) {
        fprintf(stderr, "'%s' not in the names projection (unowned, or run `vexonet-indexer sync`)\n",
                name);
        return 0;
    }
    return 1;
}

// Median of up to the last 11 block times, fewer near the start of a chain. Returns 0 when there
// is no reader or no times, which callers read as unknown.
int64_t db_tip_mtp(idx_reader *rd) {
    if (!rd) return 0;
    int64_t t[11];
    const int n = idx_rd_tip_times(rd, t, 11);
    if (n < 1 || n > 11) return 0;
    return sm_mtp(t, n);
}

// Returns 1 only when the commitment is recorded in the chain db; the two flags mean something
// only then. 0 also covers a missing reader and damaged names, so op_claim treats all of these as
// a commitment not seen yet.
int claim_precheck(idx_reader *rd, const uint8_t commitment[32], const char *name,
                   int *name_exists, int *stale) {
    *name_exists = 0;
    *stale = 0;
    if (!rd || !names_trusted(rd)) return 0;
    int64_t commit_time = 0;
    if (idx_rd_commit_time(rd, commitment, &commit_time) != 1) return 0;
    int64_t tip_time = 0;
    idx_rd_tip_times(rd, &tip_time, 1);
    idx_name_row row;
    // Unreadable counts as taken: a claim is never built on a guess.
    *name_exists = idx_rd_name_row(rd, name, &row) != 0;
    // Stale once the commitment no longer serves a claim mined within the margin.
    *stale = !sm_commit_live(commit_time, tip_time + SWL_FOLD_MARGIN);
    return 1;
}

namespace {

// The names the wallet's hash160 holds (any owner type), in name order: positions of the
// bitmap, and the type and state the checks need, from one query.
struct owned_row {
    char name[SM_NAME_MAX + 1];
    int32_t type;
    int32_t st;
};
struct owned_list {
    // The index of a row is the bit number of its name, so rows stay exactly as the query delivers
    // them. Names of other owner types or in locked states are kept too: leaving one out would
    // shift every later bit.
    std::vector<owned_row> rows;
};

int multifind_cb(void *user, const char *name, const idx_name_row *row) {
    owned_row o{};
    snprintf(o.name, sizeof o.name, "%s", name);
    o.type = row->owner_type;
    o.st = row->st;
    static_cast<owned_list *>(user)->rows.push_back(o);
    return 1;
}

// A binary search by strcmp, which holds only while the rows are in byte order of their names.
// Returns null for a name that is not held.
const owned_row *find_owned(const owned_list &l, const char *name) {
    auto it = std::lower_bound(l.rows.begin(), l.rows.end(), name,
                               [](const owned_row &o, const char *n) { return strcmp(o.name, n) < 0; });
    return it != l.rows.end() && !strcmp(it->name, name) ? &*it : nullptr;
}

}  // namespace

// Turns the requested names into the selective bitmap and its anchor height. A first pass checks
// every name before any bit is set; a second places the bits. bitmap must hold budget bytes, and
// bitmap_len and anchor are usable only when 1 is returned.
int bits_and_anchor(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r,
                    int check_movable, int budget, uint8_t *bitmap, int *bitmap_len,
                    uint64_t *anchor) {
    *bitmap_len = 0;
    *anchor = 0;
    int cap = swl_names_cap();
    int count = req->name_count;
    if (count < 1 || count > cap || count > WREQ_NAMES_MAX)
        return swl_fail(r, "1..%d names per batch", cap);
    if (!rd) return swl_fail(r, "'%s' is not in the names projection — sync first", req->names[0]);
    if (!names_trusted(rd)) return swl_fail(r, "the chain db's names are damaged — the next sync rebuilds them");
    owned_list owned;
    // A list cut short would move every later name's bit: no list, no build.
    if (idx_rd_names(rd, IDX_NAMES_OWNED, k->hash160, multifind_cb, &owned) < 0)
        return swl_fail(r, "cannot read the chain db's names — nothing was sent");
    for (int i = 0; i < count; i++) {
        const char *n = req->names[i];
        const owned_row *o = find_owned(owned, n);
        if (!o) {
            // The name is missing from the wallet's list, and its own row tells why: no such row,
            // another owner, or a row that says the wallet owns it while the list lacks it. In the
            // last case the two reads disagree, so no bit position can be relied on.
            idx_name_row row;
            if (idx_rd_name_row(rd, n, &row) != 1) {
                fprintf(stderr,
                        "'%s' not in the names projection (unowned, or run `vexonet-indexer sync`)\n",
                        n);
                return swl_fail(r, "'%s' is not in the names projection — sync first", n);
            }
            if (!owned_by(row, k)) return swl_fail(r, "this wallet does not own '%s'", n);
            return swl_fail(r, "cannot build the name bitmap — sync first");
        }
        // The list is selected by hash160 alone, so a name held by the same 20 bytes under another
        // owner type reaches this point.
        if (o->type != 0) return swl_fail(r, "this wallet does not own '%s'", n);
        // Transfer and release ask for this check; renew passes 0, since a listed, reserved or
        // offered name may still be renewed.
        if (check_movable && o->st != SM_OWNED)
            return swl_fail(r, "'%s' is movement-locked — only renew works right now", n);
    }
    int64_t sync_height = 0;
    uint8_t tip[32];
    int have_sync = idx_rd_sync(rd, &sync_height, tip) == 1;
    int64_t mut = 0;
    idx_rd_mut_height(rd, k->hash160, &mut);
    if (!have_sync) return swl_fail(r, "cannot build the name bitmap — sync first");
    // The bits are ORed in below, and callers hand over reused thread-local buffers, so bits of an
    // earlier build must be cleared first.
    memset(bitmap, 0, (size_t)(budget > 0 ? budget : 0));
    int highest = -1;
    for (int i = 0; i < count; i++) {
        const char *n = req->names[i];
        int pos = (int)(find_owned(owned, n) - owned.rows.data());
        // A small batch can fail here: with a budget of 51 bytes the bits run from 0 to 407, so a
        // single name at position 408 of a large holding cannot be addressed.
        if (pos >= budget * 8)
            return swl_fail(r, "'%s' is past bit %d — this op's selective bitmap cannot address it",
                            n, budget * 8 - 1);
        // Lowest bit first: position 10 sets bit 2 of byte 1 (0x04). A name listed twice sets the
        // same bit again and does no harm. The length sent stops at the highest bit used, two
        // bytes in this example.
        bitmap[pos / 8] |= (uint8_t)(1u << (pos % 8));
        if (pos > highest) highest = pos;
    }
    *bitmap_len = highest / 8 + 1;
    // The anchor is six blocks below the synced height, or the mutation height when that is later:
    // synced at 1000 gives 994, but 998 if the last mutation was at 998. Below height 7 the synced
    // height itself serves, so the subtraction cannot reach zero or less.
    int64_t base = sync_height < 7 ? sync_height : sync_height - 6;
    *anchor = (uint64_t)(mut > base ? mut : base);
    return 1;
}

// The common end of every op: assemble and sign, add up what returns to the wallet, self-check,
// then stop for a dry run or broadcast. amount is what the op's outputs spend, and payload_op is
// the expected carrier op, or -1 for none. outs needs one free slot beyond n_outs for the change.
int swl_tail(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r,
             wout *outs, int n_outs, int64_t amount, int payload_op) {
    swl_spend sp{};
    sp.amount = amount;
    sp.fee = req->fee;
    sp.keep_buffer = req->keep_buffer;
    sp.no_change = req->no_change;
    sp.avoid = req->avoid;
    // A count without its array is taken as zero, so the selection does not walk a null pointer.
    sp.avoid_count = req->avoid ? req->avoid_count : 0;
    sp.chained = req->chained;
    sp.chained_count = req->chained ? req->chained_count : 0;
    if (!swl_assemble(k, rd, &sp, outs, n_outs, r)) return 0;
    // Outputs that come back to the wallet are not spent (the seller's share of a settle or a
    // reserve of the wallet's own listing).
    uint8_t self_script[25] = {0x76, 0xa9, 0x14};
    // The wallet's own P2PKH script, 25 bytes: three opcode and length bytes, the hash, then two
    // closing opcodes. The loop below compares it with the op's outputs only; n_outs does not
    // include the change output, so change is not counted in to_self.
    memcpy(self_script + 3, k->hash160, 20);
    self_script[23] = 0x88;
    self_script[24] = 0xac;
    r->to_self = 0;
    for (int i = 0; i < n_outs; i++)
        if (outs[i].len == 25 && !memcmp(outs[i].script, self_script, 25) && outs[i].value > 0)
            r->to_self += outs[i].value;
    // Runs before the dry-run exit, so a dry run is held to the same check as a transaction that
    // is really sent.
    if (!self_check(k, r->raw, r->raw_len, payload_op)) {
        if (payload_op >= 0)
            return swl_fail(r, "self-check refused the tx — the fold would not decode op 0x%02x",
                            payload_op);
        return swl_fail(r, "self-check refused the tx (§4 attribution)");
    }
    if (req->dry_run) {
        r->dry_run = 1;
        r->status = 0;
        return 1;
    }
    // The build's snapshot ends here: the dial may take a while, and the peers are no part
    // of what was checked.
    idx_rd_release(rd);
    int e = g_bcast.load()(k->coin, req->peer, rd, r->raw, r->raw_len, r->raw_txid);
    if (e == 0) {
        // Lets the caller tell a failed broadcast from a refusal before it, both of which have
        // status 1. The signed transaction stays in r.
        r->broadcast_failed = 1;
        return swl_fail(r, "broadcast failed — peer rejected the tx or is unreachable");
    }
    r->echo = e;
    r->status = 0;
    return 1;
}

namespace {

// Tells whoever watches the build which step of a claim it signs.
void note_step(const wallet_request *req, int step) {
    if (req->claim_step) req->claim_step->store(step);
}

// The commit transaction of a commitment the sidecar already holds.
int send_commit(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r, const uint8_t c[32]) {
    // Set before anything can fail, so a refused or unsent commit is still recognisable as one.
    r->commit_step = 1;
    note_step(req, CLAIM_STEP_COMMIT);
    // Each wout carries a 10,000-byte script, so the arrays are kept off the stack. The ops
    // declare one element more than they fill, for the change.
    static thread_local wout outs[2];
    uint8_t p[36];
    head(p, 3);
    memcpy(p + 4, c, 32);
    wout_carrier(&outs[0], p, 36, 0);
    if (!swl_tail(k, req, rd, r, outs, 1, 0, 3)) return 0;
    // Replaces the 0 that swl_tail left, so the caller knows that the claim itself is still to
    // come. A dry run gets 2 as well.
    r->status = 2;
    return 1;
}

}  // namespace

// Draws a fresh salt, stores it in the sidecar and only then sends the commitment. The order
// matters: a commitment sent before its salt is on disk could be paid for and then lost in a
// crash.
int swl_do_commit(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    uint8_t salt[32], c[32];
    r->commit_step = 1;
    note_step(req, CLAIM_STEP_COMMIT);
    if (!g_entropy.load()(salt, 32)) return swl_fail(r, "getentropy failed");
    commit_of(salt, req->name, k->hash160, c);
    // A dry run leaves no line behind; otherwise the next real claim would find that salt and wait
    // for a commitment that was not sent.
    if (!req->dry_run) {
        std::string path = sidecar_path(req->key.key_file_path);
        char line[WREQ_NAME_CAP + 160];
        char sh[65], ch[65];
        hex_lower(salt, 32, sh);
        hex_lower(c, 32, ch);
        int n = snprintf(line, sizeof line, "name=%s salt=%s commitment=%s\n", req->name, sh, ch);
        OPENSSL_cleanse(sh, sizeof sh);
        // Refuses an empty key path and a line snprintf had to cut short, as neither would leave a
        // salt that can be found again.
        bool ok = req->key.key_file_path[0] && n > 0 && (size_t)n < sizeof line &&
                  sidecar_append(path, line, (size_t)n);
        OPENSSL_cleanse(line, sizeof line);
        if (!ok) return swl_fail(r, "cannot write the commit sidecar %s", path.c_str());
    }
    OPENSSL_cleanse(salt, sizeof salt);
    return send_commit(k, req, rd, r, c);
}

namespace {

// The second step of a claim: salt and name, the rent burned.
int do_claim(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r, const uint8_t salt[32]) {
    note_step(req, CLAIM_STEP_CLAIM);
    static thread_local wout outs[2];
    uint8_t p[4 + 32 + SM_NAME_MAX];
    size_t nl = name_len(req->name);
    head(p, 4);
    memcpy(p + 4, salt, 32);
    memcpy(p + 36, req->name, nl);
    // The rent is the value of the OP_RETURN output itself, which makes it unspendable. The
    // payload is 36 bytes plus the name, 41 for a 5-byte name.
    wout_carrier(&outs[0], p, (int32_t)(36 + nl), req->amount);
    OPENSSL_cleanse(p, sizeof p);
    return swl_tail(k, req, rd, r, outs, 1, req->amount, 4);
}

// One request advances a claim by one step, chosen from the sidecar and the chain db. Without a
// salt it commits; with a recorded commitment it claims, or commits anew if that has gone stale;
// with one not recorded it recommits, resends or waits. The caller repeats the request until the
// claim itself is sent.
int op_claim(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    if (!valid_name(req->name)) return swl_fail(r, "names are a-z 0-9 - and at most 32 bytes");
    if (req->amount < 1) return swl_fail(r, "rent must be at least 1 koinu");
    uint8_t salt[32];
    if (!sidecar_find_salt(req->key.key_file_path, req->name, salt))
        return swl_do_commit(k, req, rd, r);
    uint8_t c[32];
    commit_of(salt, req->name, k->hash160, c);
    int exists = 0, stale = 0;
    int ret;
    if (claim_precheck(rd, c, req->name, &exists, &stale)) {
        // Tested before staleness, so that a taken name does not cost the wallet another
        // commitment.
        if (exists)
            ret = swl_fail(r, "'%s' is owned right now — a claim would burn the rent for nothing",
                           req->name);
        else if (stale)
            ret = swl_do_commit(k, req, rd, r);
        else
            ret = do_claim(k, req, rd, r, salt);
    } else if (req->recommit) {
        // Draws a new salt and gives up the old commitment, whereas a resend repeats the old one
        // unchanged. recommit wins when both are set.
        ret = swl_do_commit(k, req, rd, r);
    } else if (req->resend) {
        // The last commit of this salt never reached a peer: the same commitment again.
        ret = send_commit(k, req, rd, r, c);
    } else {
        // Waiting is not a failure: nothing is built, and swl_run still returns 1 with this
        // status.
        r->status = 3;
        snprintf(r->message, sizeof r->message,
                 "waiting for the commitment of '%s' to be mined", req->name);
        ret = 1;
    }
    OPENSSL_cleanse(salt, sizeof salt);
    return ret;
}

int op_send(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    if (req->amount < DUST_FLOOR) return swl_fail(r, "amount below the 0.01 dust minimum");
    static thread_local wout outs[2];
    wout_p2pkh(&outs[0], req->dest, req->amount);
    // A plain payment has no carrier, so -1 limits the self-check to parsing and the signer.
    return swl_tail(k, req, rd, r, outs, 1, req->amount, -1);
}

int op_renew(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    if (req->amount < 1) return swl_fail(r, "rent must be at least 1 koinu");
    static thread_local wout outs[2];
    static thread_local uint8_t p[SWL_SCRIPT_CAP];
    int len = head(p, 5);
    // Without names the payload is just the four-byte head. With names it is head, five anchor
    // bytes and the bitmap, 11 bytes for a two-byte bitmap.
    if (req->name_count > 0) {
        int budget = swl_flags_budget_renew();
        int bl = 0;
        uint64_t anchor = 0;
        if (!bits_and_anchor(k, req, rd, r, 0, budget, p + 9, &bl, &anchor)) return 0;
        put_u40(p + 4, anchor);
        len = 9 + bl;
    }
    wout_carrier(&outs[0], p, len, req->amount);
    return swl_tail(k, req, rd, r, outs, 1, req->amount, 5);
}

int op_transfer(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    static thread_local wout outs[2];
    static thread_local uint8_t p[SWL_SCRIPT_CAP];
    head(p, 6);
    // The destination comes before the anchor, so a transfer without names is 24 bytes and one
    // with names is 29 plus the bitmap.
    memcpy(p + 4, req->dest, 20);
    int len = 24;
    if (req->name_count > 0) {
        int budget = swl_flags_budget_xfer();
        int bl = 0;
        uint64_t anchor = 0;
        if (!bits_and_anchor(k, req, rd, r, 1, budget, p + 29, &bl, &anchor)) return 0;
        put_u40(p + 24, anchor);
        len = 29 + bl;
    }
    wout_carrier(&outs[0], p, len, 0);
    return swl_tail(k, req, rd, r, outs, 1, 0, 6);
}

int op_release(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    static thread_local wout outs[2];
    static thread_local uint8_t p[SWL_SCRIPT_CAP];
    head(p, 10);
    int bl = 0;
    uint64_t anchor = 0;
    // Unlike renew and transfer there is no form without names: an empty list is refused inside
    // this call. The nine bytes before the bitmap are laid out as in a renew, so that budget
    // applies.
    if (!bits_and_anchor(k, req, rd, r, 1, swl_flags_budget_renew(), p + 9, &bl, &anchor)) return 0;
    put_u40(p + 4, anchor);
    wout_carrier(&outs[0], p, 9 + bl, 0);
    return swl_tail(k, req, rd, r, outs, 1, 0, 10);
}

int op_sell(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    if (!valid_name(req->name)) return swl_fail(r, "names are a-z 0-9 - and at most 32 bytes");
    // A negative price would go out as a u64 past INT64_MAX.
    if (req->price < 0 || !sm_listing_price_ok((uint64_t)req->price))
        return swl_fail(r, "price below the 3-koinu SELL floor");
    // 0 marks a window the rules do not accept. w is the window the lease check uses, while the
    // payload below carries req->window as it was asked for.
    const int64_t w = sm_list_window(req->window);
    if (w == 0) return swl_fail(r, "a nonzero window must be at least 5 hours (18000 s)");
    idx_name_row row;
    if (!need_owned_movable(k, rd, req->name, &row, r)) return 0;
    if (!sm_listing_executable((uint64_t)req->price))
        return swl_fail(r, "price below 2.0 — the 0.5%% pay-leg would be dust; nobody (you "
                           "included) could ever reserve or reclaim it");
    // The lease has to outlast the listing window, counted from the median time of the tip.
    if (!sm_listing_fits_next(row.lease_expiry, db_tip_mtp(rd), w))
        return swl_fail(r, "lease shorter than the window — renew first");
    static thread_local wout outs[2];
    uint8_t p[16 + SM_NAME_MAX];
    size_t nl = name_len(req->name);
    head(p, 7);
    put_u64(p + 4, (uint64_t)req->price);
    put_u32(p + 12, req->window);
    memcpy(p + 16, req->name, nl);
    wout_carrier(&outs[0], p, (int32_t)(16 + nl), 0);
    return swl_tail(k, req, rd, r, outs, 1, 0, 7);
}

int op_sellto(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    if (!valid_name(req->name)) return swl_fail(r, "names are a-z 0-9 - and at most 32 bytes");
    if (req->price == 0) return swl_fail(r, "price must be at least 1 koinu");
    if (!sm_offer_executable(req->price))
        return swl_fail(r, "price below the 0.01 dust floor — the buyer's payment output could "
                           "never relay");
    // An offer to the wallet's own address is refused here, before the row is read.
    if (!memcmp(req->dest, k->hash160, 20)) return swl_fail(r, "that's this wallet's own address");
    idx_name_row row;
    if (!need_owned_movable(k, rd, req->name, &row, r)) return 0;
    if (!sm_offer_fits_next(row.lease_expiry, db_tip_mtp(rd)))
        return swl_fail(r, "lease shorter than the offer window — renew first");
    static thread_local wout outs[2];
    uint8_t p[32 + SM_NAME_MAX];
    size_t nl = name_len(req->name);
    head(p, 12);
    // Price at offset 4, buyer's hash at 12 and name at 32; the name comes last and takes the rest
    // of the payload, so it needs no length field.
    put_u64(p + 4, (uint64_t)req->price);
    memcpy(p + 12, req->dest, 20);
    memcpy(p + 32, req->name, nl);
    wout_carrier(&outs[0], p, (int32_t)(32 + nl), 0);
    return swl_tail(k, req, rd, r, outs, 1, 0, 12);
}

// Carrier of a name-only op (reserve, settle, pay) with its value.
void name_carrier(wout *o, int op, const char *name, int64_t value) {
    // Four head bytes and the name. A reserve puts its burned leg in value; settle and pay pass 0.
    uint8_t p[4 + SM_NAME_MAX];
    size_t nl = name_len(name);
    head(p, op);
    memcpy(p + 4, name, nl);
    wout_carrier(o, p, (int32_t)(4 + nl), value);
}

int op_reserve(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    idx_name_row row;
    if (!need_row(rd, req->name, &row, r)) return 0;
    if (row.st != SM_LISTED) {
        if (row.st == SM_RESERVED)
            return swl_fail(r, "someone already reserved this name — a second reserve loses its "
                               "whole deposit");
        return swl_fail(r, "'%s' is not an open listing", req->name);
    }
    if (row.seller_type != 0)
        return swl_fail(r, "seller is not P2PKH — this wallet only builds P2PKH pay-legs");
    int64_t mtp = db_tip_mtp(rd);
    // A closed window and one about to close are refused separately; both would risk the deposit,
    // but only the second depends on when the transaction is mined.
    if (mtp && mtp >= row.offer_expiry)
        return swl_fail(r, "the listing window closed — a late reserve forfeits its deposit");
    if (inside_margin(mtp, row.offer_expiry))
        return swl_fail(r, "the listing window closes in under 30 minutes — a reserve mined after "
                           "it forfeits its deposit");
    uint64_t d = 0;
    if (!swl_reserve_legs((uint64_t)row.price, &d, r)) return 0;
    static thread_local wout outs[3];
    name_carrier(&outs[0], 8, req->name, (int64_t)d);
    wout_p2pkh(&outs[1], row.seller, (int64_t)d);
    // The deposit has two equal legs, one burned in the carrier and one paid to the seller: a
    // price of 2.0 gives 0.01 each, so 0.02 is spent.
    return swl_tail(k, req, rd, r, outs, 2, (int64_t)(2 * d), 8);
}

int op_settle(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    idx_name_row row;
    if (!need_row(rd, req->name, &row, r)) return 0;
    if (row.st != SM_RESERVED) return swl_fail(r, "'%s' is not reserved", req->name);
    // A row in the reserved state keeps its reserver in buyer; only that wallet may pay the
    // remainder.
    if (memcmp(row.buyer, k->hash160, 20))
        return swl_fail(r, "this wallet is not the reserver — a settle would pay the seller for "
                           "nothing");
    if (row.seller_type != 0) return swl_fail(r, "seller is not P2PKH");
    int64_t mtp = db_tip_mtp(rd);
    if (mtp && mtp >= row.reserve_expiry)
        return swl_fail(r, "the settle window expired — the deposit is forfeit");
    if (inside_margin(mtp, row.reserve_expiry))
        return swl_fail(r, "the settle window ends in under 30 minutes — a settle mined after it "
                           "pays the seller for nothing");
    uint64_t rest = 0;
    // The remainder is the price less the two legs already paid, 1.98 for a price of 2.0 with legs
    // of 0.01. It fails when the recorded legs exceed the price.
    if (!sm_settle_rest((uint64_t)row.price, (uint64_t)row.burn_leg, (uint64_t)row.pay_leg, &rest))
        return swl_fail(r, "projection row looks corrupt (legs exceed price)");
    if (rest < (uint64_t)DUST_FLOOR)
        return swl_fail(r, "un-executable — the settle remainder is below the 0.01 dust floor");
    // Checked while still unsigned: the cast to int64_t for the output would turn a larger value
    // negative.
    if (rest > (uint64_t)INT64_MAX) return swl_fail(r, "amount out of range");
    static thread_local wout outs[3];
    name_carrier(&outs[0], 9, req->name, 0);
    wout_p2pkh(&outs[1], row.seller, (int64_t)rest);
    return swl_tail(k, req, rd, r, outs, 2, (int64_t)rest, 9);
}

int op_pay(const swl_key *k, const wallet_request *req, idx_reader *rd, swl_result *r) {
    idx_name_row row;
    if (!need_row(rd, req->name, &row, r)) return 0;
    if (row.st != SM_OFFERED) return swl_fail(r, "'%s' has no live directed offer", req->name);
    if (memcmp(row.buyer, k->hash160, 20))
        return swl_fail(r, "this offer is directed at a different wallet");
    if (row.seller_type != 0) return swl_fail(r, "seller is not P2PKH");
    int64_t mtp = db_tip_mtp(rd);
    if (mtp && mtp >= row.offer_expiry) return swl_fail(r, "the offer window closed");
    if (inside_margin(mtp, row.offer_expiry))
        return swl_fail(r, "the offer window closes in under 30 minutes — a payment mined after "
                           "it buys nothing");
    if (row.price < 0) return swl_fail(r, "amount out of range");
    if (!sm_offer_executable(row.price))
        return swl_fail(r, "un-executable offer — its price is below the 0.01 dust floor");
    static thread_local wout outs[3];
    name_carrier(&outs[0], 13, req->name, 0);
    wout_p2pkh(&outs[1], row.seller, row.price);
    // A directed offer has no deposit, so the seller's output carries the full price and the name
    // carrier carries nothing.
    return swl_tail(k, req, rd, r, outs, 2, row.price, 13);
}

}  // namespace

// Entry point: checks the fee, coin, key and name lengths, then runs one op under one reader. r is
// zeroed before the null test because the refusal is written into it. Returns 0 when the status is
// 1, and 1 for sent, built, commit sent or waiting.
int swl_run(const wallet_request *req, swl_result *r) {
    memset(r, 0, sizeof *r);
    if (!req) return swl_fail(r, "unknown wallet op");
    if (req->fee < FEE_FLOOR) return swl_fail(r, "fee below the 0.001 relay floor");
    // The extra byte terminates a coin text that fills its whole field.
    char coin[sizeof req->key.coin + 1];
    memcpy(coin, req->key.coin, sizeof req->key.coin);
    coin[sizeof req->key.coin] = 0;
    const wallet_coin_row *row = wallet_coin_row_of(coin);
    if (!row) return swl_fail(r, "unknown coin '%s'", coin);
    swl_key k;
    if (!wallet_derive(&k, row, req->key.seckey))
        return swl_fail(r, "the wallet's secret key is invalid");
    int ret = 0;
    // Clamped only for the length loop below, so a bad count cannot run past the names array.
    // bits_and_anchor tests the request's own count and refuses it if out of range.
    int count = req->name_count < 0 ? 0 : std::min(req->name_count, (int)WREQ_NAMES_MAX);
    if (name_len(req->name) > SM_NAME_MAX) {
        ret = swl_fail(r, "name longer than the %d-byte protocol limit", SM_NAME_MAX);
        goto done;
    }
    for (int i = 0; i < count; i++) {
        if (name_len(req->names[i]) > SM_NAME_MAX) {
            ret = swl_fail(r, "'%.*s' is longer than the %d-byte protocol limit", WREQ_NAME_CAP,
                           req->names[i], SM_NAME_MAX);
            goto done;
        }
    }
    {
        // One reader for the whole request, and one snapshot for everything it checks and
        // spends (swl_tail ends it before the broadcast).
        ro_db d(req->db_path);
        // Not a refusal yet: the op goes on and gives the message that fits what it needed.
        if (!d.rd) fprintf(stderr, "cannot open db %s\n", req->db_path ? req->db_path : "(none)");
        idx_rd_hold(d.rd);
        switch (req->kind) {
        case OP_SEND: ret = op_send(&k, req, d.rd, r); break;
        case OP_CLAIM: ret = op_claim(&k, req, d.rd, r); break;
        case OP_RENEW: ret = op_renew(&k, req, d.rd, r); break;
        case OP_TRANSFER: ret = op_transfer(&k, req, d.rd, r); break;
        case OP_SELL: ret = op_sell(&k, req, d.rd, r); break;
        case OP_RELEASE: ret = op_release(&k, req, d.rd, r); break;
        case OP_RESERVE: ret = op_reserve(&k, req, d.rd, r); break;
        case OP_SETTLE: ret = op_settle(&k, req, d.rd, r); break;
        case OP_PAY: ret = op_pay(&k, req, d.rd, r); break;
        case OP_SELLTO: ret = op_sellto(&k, req, d.rd, r); break;
        default: ret = swl_fail(r, "unknown wallet op"); break;
        }
        // Ends the snapshot for ops that stopped before swl_tail released it. The block then
        // closes the reader, and it also keeps the reader's construction out of the path of the
        // earlier jumps to done.
        idx_rd_release(d.rd);
    }
done:
    // Reached by every path once the key has been derived, refusals included, so the secret key
    // does not stay in this frame.
    swl_key_wipe(&k);
    if (r->status == 1) return 0;
    (void)ret;
    return 1;
}
