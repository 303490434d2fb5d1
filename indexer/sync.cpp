#include "indexer/sync.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "ground/clock.h"
#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/indexer.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/pow.h"
#include "indexer/rewalk.h"
#include "indexer/serve.h"
#include "indexer/serve_store.h"
#include "indexer/snapshot.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

std::atomic<int64_t> idx_sync_peer_height{0};
std::atomic<uint64_t> idx_sync_peer_services{0};
std::atomic<int> idx_sync_peer_told{0};

namespace {

std::mutex g_agent_mu;
char g_peer_agent[128];

// Unix time at which the chain was last known current; 0 until the first run sets it.
std::atomic<int64_t> s_parity{0};

constexpr sync_waits kDefaultWaits = {8000, 10000, 15000};
std::atomic<int> w_handshake{kDefaultWaits.handshake_ms};
std::atomic<int> w_turn{kDefaultWaits.turn_ms};
std::atomic<int> w_block{kDefaultWaits.block_ms};

std::mutex g_extra_mu;
const idx_coin *g_extra[4];
int g_extra_n;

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

void set_peer_agent(const char *a) {
    std::lock_guard<std::mutex> lk(g_agent_mu);
    snprintf(g_peer_agent, sizeof g_peer_agent, "%s", a ? a : "");
}

const idx_coin *find_coin(const char *code) {
    const idx_coin *c = idx_coin_find(code);
    if (c) return c;
    std::lock_guard<std::mutex> lk(g_extra_mu);
    for (int i = 0; i < g_extra_n; i++)
        if (!strcmp(g_extra[i]->code, code)) return g_extra[i];
    return nullptr;
}

// Receive result: 1 frame, 0 time-out, -1 frame refused by the reader, -2 connection closed.
int recv_msg(int fd, const idx_coin *coin, char cmd[13], uint8_t **payload, uint32_t *len,
             int timeout_ms) {
    *payload = nullptr;
    *len = 0;
    // The stop word is looked at while waiting: a quit does not wait out a whole turn.
    int why = 0;
    int r = net_recv_stop(fd, coin->magic, cmd, payload, len, timeout_ms, &idx_sync_stop, &why);
    if (r != 0 || why == NET_RECV_STOPPED) return r;
    // net_recv reports a closed socket and a quiet one alike; tell them apart, so that a
    // lost peer is not taken for a caught-up one.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return -2;
        uint8_t c;
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -2;
    }
    return 0;
}

void send_msg(int fd, const idx_coin *coin, const char *cmd, const uint8_t *p, size_t n) {
    net_send(fd, net_magic_u32(coin->magic), cmd, p, n);
}

// Reads a CompactSize count of the one- or three-byte form; -1 for the wider forms.
int64_t read_count(const uint8_t *p, size_t n, size_t *used) {
    if (n < 1) return -1;
    if (p[0] < 0xFD) {
        *used = 1;
        return p[0];
    }
    if (p[0] == 0xFD && n >= 3) {
        *used = 3;
        return int64_t(p[1]) | int64_t(p[2]) << 8;
    }
    return -1;
}

constexpr const char kUsage[] = "usage: sync <doge|vxo|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation]";

// The line that says how a run ended is held back in the report for the caller; a line said
// after it (progress, or a later end) means it was not the last after all, so it is printed
// first and the order on standard error stays that of the run.
void line_flush(sync_report *rep) {
    if (!rep->line[0]) return;
    fprintf(stderr, "%s\n", rep->line);
    rep->line[0] = 0;
}

void line_vend(sync_report *rep, sync_outcome o, const char *fmt, va_list ap) {
    line_flush(rep);
    vsnprintf(rep->line, sizeof rep->line, fmt, ap);
    rep->outcome = o;
}

__attribute__((format(printf, 3, 4))) void line_end(sync_report *rep, sync_outcome o, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    line_vend(rep, o, fmt, ap);
    va_end(ap);
}

// Everything one run holds; released on every exit path.
struct Run {
    const idx_coin *coin = nullptr;
    sqlite3 *db = nullptr;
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
        if (ctx.state)
            sm_free(ctx.state);
        else if (st)
            sm_free(st);
        oracle_free(ring);
        serve_store_close(ss);
        if (db) idx_db_close(db);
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
int extend(Run &r, const uint8_t *raw, size_t len, char msg[128]) {
    if (r.failed()) {
        r.batch_failed = true;
        if (r.batch_open) r.batch_commit();  // rolls back: something failed since it began
        snprintf(msg, 128, "chain db write failed");
        return 0;
    }
    if (!block_validate(r.db, r.coin, r.tip + 1, raw, len, msg)) {
        // Our own rows unreadable is no verdict on the block: the run stops.
        if (idx_db_fault(nullptr, 0)) r.batch_failed = true;
        return 0;
    }
    // The network pass batches while far behind the peer; otherwise (near its tip, and in
    // the staged fold) every block is a batch of its own, so a reader never sees its height
    // before the name tables that include it (the op queue takes the height, then asks the
    // names and commitments).
    bool far = r.batching && idx_sync_peer_height.load() - r.tip > kBatchBehind;
    if (!far && r.batch_open)
        r.project();
    r.batch_begin();
    if (!r.batch_open) {  // the open batch or this one could not be written
        r.batch_failed = true;
        snprintf(msg, 128, "chain db write failed");
        return 0;
    }
    if (!connect_block(&r.ctx, r.tip + 1, raw, len)) {
        snprintf(msg, 128, "block %" PRId64 " malformed", r.tip + 1);
        if (idx_db_fault(nullptr, 0)) r.batch_failed = true;  // a write failed, not the block
        if (r.batch_failed || !far) r.project();  // hold no write lock past a refused block
        return 0;
    }
    r.tip++;
    r.reload_tip_hash();
    r.rep->connected++;
    if (far)
        r.batch_step();
    else
        r.project();
    return 1;
}

// Rolls back to `fork` and makes it the tip. 0 when the replay failed.
int rollback_to(Run &r, int64_t fork) {
    if (r.batch_open) r.project();  // a rollback never runs inside a catch-up batch
    if (r.failed()) return 0;
    uint8_t h[32];
    r.hash_at(fork, h);
    if (!idx_sync_rollback(&r.ctx.state, r.db, r.ring, r.activation, fork, h)) return 0;
    serve_store_prune_above(r.ss, fork);
    if (r.tip - fork > r.rep->reorg_depth) r.rep->reorg_depth = r.tip - fork;
    r.tip = fork;
    memcpy(r.tip_hash, h, 32);
    r.save();
    return 1;
}

struct Staged {
    uint8_t hash[32];
    uint8_t *raw;
    size_t len;
};

// The stage phase's work: fold the blocks the serve loop staged, and weigh a staged branch.
// Returns 1 normally, 0 when a rollback or a write failed: the run ends, a failure.
int fold_staged(Run &r, int *folded_any) {
    int64_t folded = 0;
    char msg[160];
    for (int i = 0; i < kStagedFoldMax && !idx_sync_stop.load(); i++) {
        uint8_t h[32];
        uint8_t *raw = nullptr;
        size_t len = 0;
        if (!serve_store_stage_next(r.ss, r.tip_hash, h, &raw, &len)) break;
        int64_t at = r.tip + 1;
        int c = extend(r, raw, len, msg);
        if (r.batch_failed) {  // a commit failed: the block stays staged, and the run stops
            free(raw);
            return 0;
        }
        if (c) {
            folded++;
        } else {
            r.say("staged block for height %" PRId64 " invalid: %s \xE2\x80\x94 dropping\n", at, msg);
        }
        serve_store_stage_del(r.ss, h);
        free(raw);
    }
    if (folded) {
        r.say("folded %" PRId64 " staged block(s) off the mesh line \xE2\x80\x94 height %" PRId64 "\n", folded,
              r.tip);
        r.rep->staged += folded;
        *folded_any = 1;
    }
    if (idx_sync_stop.load() || serve_store_stage_pending(r.ss) <= 0) return 1;

    // A staged branch: the highest of our recent blocks that has a staged child.
    int64_t low = r.tip - kStagedForkDepth;
    if (low < r.coin->checkpoint_height) low = r.coin->checkpoint_height;
    int64_t fork = -1;
    uint8_t fork_hash[32];
    Staged blocks[kStagedBranchMax];
    int n = 0;
    for (int64_t f = r.tip - 1; f >= low && fork < 0; f--) {
        r.hash_at(f, fork_hash);
        uint8_t ours_next[32];
        int have_next = idx_db_block_get(r.db, f + 1, ours_next) == 1;
        for (int tries = 0; tries < kStagedBranchMax; tries++) {
            Staged s{};
            if (!serve_store_stage_next(r.ss, fork_hash, s.hash, &s.raw, &s.len)) break;
            if (have_next && !memcmp(s.hash, ours_next, 32)) {
                // A staged copy of a block we already have is no branch.
                serve_store_stage_del(r.ss, s.hash);
                free(s.raw);
                continue;
            }
            blocks[n++] = s;
            fork = f;
            break;
        }
    }
    if (fork < 0) return 1;
    while (n < kStagedBranchMax) {
        Staged s{};
        if (!serve_store_stage_next(r.ss, blocks[n - 1].hash, s.hash, &s.raw, &s.len)) break;
        blocks[n++] = s;
    }

    uint8_t ours[32];
    int64_t bad = 0;
    int have_work = idx_chain_work(r.db, fork, r.tip, ours, &bad);
    idx_branch b;
    branch_seed(&b, r.coin, r.db, fork, fork_hash);
    msg[0] = 0;
    int taken = 1;
    for (int i = 0; i < n && have_work; i++) {
        uint8_t *p = (uint8_t *)malloc(blocks[i].len + 1);
        if (!p) {
            taken = 0;
            break;
        }
        p[0] = 0x01;
        memcpy(p + 1, blocks[i].raw, blocks[i].len);
        int got = branch_weigh(&b, r.coin, p, blocks[i].len + 1, msg);
        free(p);
        if (got != 1) {
            taken = 0;
            break;
        }
    }
    int ok = 1;
    if (have_work && taken && idx_pow_work_cmp(b.work, ours) > 0) {
        r.say("reorg (mesh stage): branch at height %" PRId64 " outweighs our tip %" PRId64
              " \xE2\x80\x94 rolling back\n", fork, r.tip);
        if (!rollback_to(r, fork)) {
            r.end(SYNC_ROLLBACK_FAILED, "rollback replay failed \xE2\x80\x94 aborting sync");
            ok = 0;
        } else {
            *folded_any = 1;
            for (int i = 0; i < n; i++) {
                int64_t at = r.tip + 1;
                char m[128];
                int c = extend(r, blocks[i].raw, blocks[i].len, m);
                if (r.batch_failed) break;  // its commit failed: it stays staged, and the run stops
                serve_store_stage_del(r.ss, blocks[i].hash);
                if (!c) {
                    r.say("staged branch block for %" PRId64 " refused: %s\n", at, m);
                    break;
                }
            }
            if (r.batch_failed)
                ok = 0;
            else
                r.project();
        }
    } else {
        r.say("staged branch at %" PRId64 " not heavier than tip %" PRId64 " \xE2\x80\x94 dropping %d row(s)%s%s\n",
              fork, r.tip, n, msg[0] ? ": " : "", msg[0] ? msg : "");
        for (int i = 0; i < n; i++) serve_store_stage_del(r.ss, blocks[i].hash);
    }
    for (int i = 0; i < n; i++) free(blocks[i].raw);
    return ok;
}

// Adds a candidate unless empty, too long or already listed.
void add_candidate(char (*list)[kCandidateLen], int *n, const char *text, size_t len) {
    if (*n >= kMaxCandidates || len == 0 || len >= size_t(kCandidateLen)) return;
    char c[kCandidateLen];
    memcpy(c, text, len);
    c[len] = 0;
    for (int i = 0; i < *n; i++)
        if (!strcmp(list[i], c)) return;
    memcpy(list[(*n)++], c, len + 1);
}

// Numeric form of a host (first IPv4 or IPv6 answer), for asking the serve loop.
int resolve_numeric(const char *host, char *out, size_t cap) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    for (addrinfo *a = res; a && !ok; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            ok = inet_ntop(AF_INET, &((sockaddr_in *)a->ai_addr)->sin_addr, out, socklen_t(cap)) != nullptr;
        else if (a->ai_family == AF_INET6)
            ok = inet_ntop(AF_INET6, &((sockaddr_in6 *)a->ai_addr)->sin6_addr, out, socklen_t(cap)) != nullptr;
    }
    freeaddrinfo(res);
    return ok;
}

struct Handshake {
    int ok = 0;
    int self = 0;
    uint64_t services = 0;
    int64_t height = 0;
    char agent[128] = "";
};

Handshake handshake(Run &r, int fd) {
    Handshake h;
    serve_send_version(fd, r.coin, int32_t(r.tip), 0);
    int got_version = 0, got_verack = 0;
    for (int i = 0; i < 10 && !(got_version && got_verack); i++) {
        char cmd[13];
        uint8_t *p;
        uint32_t n;
        int rc = recv_msg(fd, r.coin, cmd, &p, &n, w_handshake.load());
        if (rc == 0 || rc == -2) break;
        if (rc < 0) continue;
        if (!strcmp(cmd, "version")) {
            got_version = 1;
            net_version_info v;
            net_version_read(p, n, &v);
            uint64_t own = g_self_nonce.load();
            if (n >= 80 && v.has_nonce && own && v.nonce == own) h.self = 1;
            if (n >= 46 && v.has_recv_ipv4 && net_ipv4_routable(v.recv_ipv4)) {
                char ip[16];
                snprintf(ip, sizeof ip, "%u.%u.%u.%u", v.recv_ipv4[0], v.recv_ipv4[1], v.recv_ipv4[2],
                         v.recv_ipv4[3]);
                self_ip_set(ip);
            }
            send_msg(fd, r.coin, "verack", nullptr, 0);
            if (v.has_services) h.services = v.services;
            if (v.has_agent) snprintf(h.agent, sizeof h.agent, "%s", v.agent);
            if (v.has_height && v.start_height > 0) h.height = v.start_height;
        } else if (!strcmp(cmd, "verack")) {
            got_verack = 1;
        } else if (!strcmp(cmd, "ping")) {
            send_msg(fd, r.coin, "pong", p, n);
        }
        free(p);
        if (h.self) break;
    }
    h.ok = got_version && got_verack && !h.self;
    return h;
}

enum ChainVerdict { CHAIN_OURS, CHAIN_OTHER, CHAIN_UNKNOWN };

// Reads the answers to what was just sent to a peer, up to the pong of a ping sent after
// it (a peer answers in order). A "headers" answer with a header decides: its first header
// follows a block we know (ours), or not (another chain). With `cp_block`, the checkpoint
// block itself was asked for: it arriving decides "ours", the pong without it "another
// chain". Anything else (silence, a closed link, no header) decides nothing.
ChainVerdict chain_answers(Run &r, int fd, const uint8_t (*locator)[32], int nloc, bool cp_block) {
    uint8_t nonce[8];
    uint64_t v = uint64_t(mono_ms()) ^ g_self_nonce.load();
    for (int i = 0; i < 8; i++) nonce[i] = uint8_t(v >> (8 * i));
    send_msg(fd, r.coin, "ping", nonce, 8);
    const int64_t deadline = mono_ms() + w_handshake.load();
    for (int i = 0; i < 64; i++) {
        int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        char cmd[13];
        uint8_t *p = nullptr;
        uint32_t n = 0;
        int rc = recv_msg(fd, r.coin, cmd, &p, &n, int(left));
        if (rc == 0 || rc == -2) break;
        if (rc < 0) continue;
        ChainVerdict got = CHAIN_UNKNOWN;
        bool done = false;
        if (!strcmp(cmd, "headers") && !cp_block) {
            size_t used = 0;
            int64_t cnt = read_count(p, n, &used);
            if (cnt > 0 && n >= used + 80) {
                const uint8_t *prev = p + used + 4;
                bool known = idx_db_block_height_by_hash(r.db, prev) >= 0 || !memcmp(prev, r.coin->checkpoint_hash, 32);
                for (int k = 0; k < nloc && !known; k++) known = !memcmp(prev, locator[k], 32);
                got = known ? CHAIN_OURS : CHAIN_OTHER;
                done = true;
            }
        } else if (!strcmp(cmd, "block") && cp_block && n >= 80) {
            uint8_t h[32];
            idx_sha256d(p, 80, h);
            if (!memcmp(h, r.coin->checkpoint_hash, 32)) {
                got = CHAIN_OURS;
                done = true;
            }
        } else if (!strcmp(cmd, "ping")) {
            send_msg(fd, r.coin, "pong", p, n);
        } else if (!strcmp(cmd, "pong") && n == 8 && !memcmp(p, nonce, 8)) {
            got = cp_block ? CHAIN_OTHER : CHAIN_UNKNOWN;
            done = true;
        }
        free(p);
        if (done) return got;
    }
    return CHAIN_UNKNOWN;
}

// Whether a peer that completed the handshake keeps our chain: its headers after our
// blocks (from the one below our tip, so a peer at our tip still sends one) must follow
// one of ours. A peer that sends none and announces the checkpoint's height (a chain that
// is only its genesis, whose node ignores header requests while it starts) is asked for
// the checkpoint block, which is then its tip. A peer that announces a height below our
// checkpoint cannot hold it yet, and one in its initial download that sends no headers,
// are not judged.
ChainVerdict chain_probe(Run &r, int fd, const Handshake &h) {
    const int64_t cp = r.coin->checkpoint_height;
    if (h.height < cp) return CHAIN_UNKNOWN;
    uint8_t loc[32][32];
    int n = 0;
    int64_t step = 1;
    for (int64_t at = r.tip - 1; at > cp && n < 31; at -= step, step *= 2) r.hash_at(at, loc[n++]);
    memcpy(loc[n++], r.coin->checkpoint_hash, 32);
    uint8_t msg[4 + 1 + 32 * 32 + 32];
    size_t pos = 0;
    uint32_t ver = NET_PROTOCOL_VERSION;
    for (int i = 0; i < 4; i++) msg[pos++] = uint8_t(ver >> (8 * i));
    put_varint(msg, &pos, uint64_t(n));
    for (int i = 0; i < n; i++, pos += 32) memcpy(msg + pos, loc[i], 32);
    memset(msg + pos, 0, 32);
    pos += 32;
    send_msg(fd, r.coin, "getheaders", msg, pos);
    ChainVerdict v = chain_answers(r, fd, loc, n, false);
    if (v != CHAIN_UNKNOWN || h.height != cp) return v;
    uint8_t gd[1 + 36] = {1, 2, 0, 0, 0};
    memcpy(gd + 5, r.coin->checkpoint_hash, 32);
    send_msg(fd, r.coin, "getdata", gd, sizeof gd);
    return chain_answers(r, fd, loc, n, true);
}

// Chain verdicts of the peers this process probed, by coin and candidate text: a peer the
// serve loop holds is judged once by a connection of the sync's own, not on every run.
struct chain_note {
    char key[96];
    int verdict;
    int64_t at;
};
std::mutex g_verdict_mu;
chain_note g_verdicts[16];
int g_verdict_next;
constexpr int64_t kVerdictLife = 3600;

// The key of a peer's verdict; false when coin and peer text are too long to make one whole
// (a cut key could stand for another peer, so such a verdict is not kept).
bool verdict_key(char (&key)[96], const char *coin, const char *text) {
    if (strlen(coin) > 15 || strlen(text) > 79) return false;
    snprintf(key, sizeof key, "%.15s %.79s", coin, text);
    return true;
}

// The verdict noted within the last hour, or -1.
int verdict_get(const char *coin, const char *text) {
    char key[96];
    if (!verdict_key(key, coin, text)) return -1;
    std::lock_guard<std::mutex> lk(g_verdict_mu);
    for (const chain_note &n : g_verdicts)
        if (n.key[0] && !strcmp(n.key, key) && net_now() - n.at < kVerdictLife) return n.verdict;
    return -1;
}

void verdict_put(const char *coin, const char *text, int verdict) {
    char key[96];
    if (!verdict_key(key, coin, text)) return;
    std::lock_guard<std::mutex> lk(g_verdict_mu);
    chain_note *slot = &g_verdicts[g_verdict_next];
    for (chain_note &n : g_verdicts)
        if (!strcmp(n.key, key)) slot = &n;
    if (slot == &g_verdicts[g_verdict_next]) g_verdict_next = (g_verdict_next + 1) % 16;
    snprintf(slot->key, sizeof slot->key, "%s", key);
    slot->verdict = verdict;
    slot->at = net_now();
}

void publish_peer(const Handshake &h) {
    idx_sync_peer_height.store(h.height);
    idx_sync_peer_services.store(h.services);
    set_peer_agent(h.agent);
    idx_sync_peer_told.store(1);
}

// Block locator: tip, then stored hashes going down (step 1, doubling once ten are in),
// then the checkpoint. Returns the payload length.
// A pipelined request puts the last hash the peer listed ahead of the tip (`ahead`): the
// peer answers from there, and from our tip should that hash be gone from its chain.
size_t build_locator(Run &r, uint8_t *buf, const uint8_t *ahead = nullptr) {
    uint8_t hashes[33][32];
    int n = 0;
    if (ahead) memcpy(hashes[n++], ahead, 32);
    memcpy(hashes[n++], r.tip_hash, 32);
    int64_t step = 1;
    int limit = (r.tip > r.coin->checkpoint_height ? 31 : 32) + (ahead ? 1 : 0);
    for (int64_t h = r.tip - 1; h > r.coin->checkpoint_height && n < limit; h -= step) {
        if (idx_db_block_get(r.db, h, hashes[n]) == 1) n++;
        if (n >= 10) step *= 2;
    }
    if (r.tip > r.coin->checkpoint_height) memcpy(hashes[n++], r.coin->checkpoint_hash, 32);
    size_t pos = 0;
    uint32_t ver = NET_PROTOCOL_VERSION;
    for (int i = 0; i < 4; i++) buf[pos++] = uint8_t(ver >> (8 * i));
    put_varint(buf, &pos, uint64_t(n));
    for (int i = 0; i < n; i++, pos += 32) memcpy(buf + pos, hashes[i], 32);
    memset(buf + pos, 0, 32);
    return pos + 32;
}

enum BlockVerdict { BV_OK, BV_ABANDON, BV_FATAL };

// One delivered block: connected on our tip, or weighed (and taken) as a branch off ours.
// *exchanged is set when a header exchange with the peer took place: it read past the
// rest of the blocks in flight, so the caller stops waiting for them.
BlockVerdict take_block(Run &r, const uint8_t *raw, size_t len, int *connected, int *exchanged) {
    char msg[160];
    if (!memcmp(raw + 4, r.tip_hash, 32)) {
        int64_t at = r.tip + 1;
        if (!extend(r, raw, len, msg)) {
            if (r.batch_failed) return BV_FATAL;
            r.end(SYNC_PEER_ABANDONED, "invalid block for height %" PRId64 " from %s: %s \xE2\x80\x94 abandoning peer",
                  at, r.peer, msg);
            return BV_ABANDON;
        }
        (*connected)++;
        return BV_OK;
    }
    int64_t p = idx_db_block_height_by_hash(r.db, raw + 4);
    if (p < 0 && !memcmp(raw + 4, r.coin->checkpoint_hash, 32)) p = r.coin->checkpoint_height;
    if (p < 0 || p >= r.tip) return BV_OK;
    uint8_t h[32], ours[32];
    idx_sha256d(raw, 80, h);
    if (idx_db_block_get(r.db, p + 1, ours) == 1 && !memcmp(ours, h, 32)) return BV_OK;
    if (!block_validate(r.db, r.coin, p + 1, raw, len, msg)) {
        r.end(SYNC_PEER_ABANDONED, "invalid block for height %" PRId64 " from %s: %s \xE2\x80\x94 abandoning peer",
              p + 1, r.peer, msg);
        return BV_ABANDON;
    }
    msg[0] = 0;
    int w = branch_outweighs(r.fd, r.coin, r.db, p, raw + 4, r.tip, msg);
    *exchanged = 1;
    if (w < 0) {
        r.end(SYNC_PEER_ABANDONED, "reorg branch from %s invalid: %s \xE2\x80\x94 abandoning peer", r.peer, msg);
        return BV_ABANDON;
    }
    if (w == 0) {
        r.say("reorg declined: peer branch at %" PRId64 " not heavier than our tip %" PRId64 "%s%s\n", p, r.tip,
              msg[0] ? " \xE2\x80\x94 " : "", msg[0] ? msg : "");
        return BV_OK;
    }
    r.say("reorg: peer branch at height %" PRId64 " outweighs our tip %" PRId64 " \xE2\x80\x94 rolling back\n", p,
          r.tip);
    if (!rollback_to(r, p)) {
        if (!r.batch_failed) r.end(SYNC_ROLLBACK_FAILED, "rollback replay failed \xE2\x80\x94 aborting sync");
        return BV_FATAL;
    }
    int64_t at = r.tip + 1;
    if (!extend(r, raw, len, msg)) {
        if (r.batch_failed) return BV_FATAL;
        r.end(SYNC_PEER_ABANDONED, "invalid block for height %" PRId64 " from %s: %s \xE2\x80\x94 abandoning peer", at,
              r.peer, msg);
        return BV_ABANDON;
    }
    (*connected)++;
    return BV_OK;
}

// Block entries of an inv payload that we do not hold yet; -1 when it lists no block at all.
// *listed gets the number of block entries and last the last of them (held or not).
int inv_blocks(Run &r, const uint8_t *p, uint32_t n, uint8_t (*want)[32], int *listed_out = nullptr,
               uint8_t last[32] = nullptr) {
    if (n == 0 || p[0] == 0xFE || p[0] == 0xFF) return -1;
    size_t used_b = 0;
    int64_t cnt = read_count(p, n, &used_b);
    int nw = 0, listed = 0;
    size_t pos = used_b;
    for (int64_t k = 0; cnt > 0 && k < cnt && pos + 36 <= n && nw < kInvMax; k++, pos += 36) {
        uint32_t type = uint32_t(p[pos]) | uint32_t(p[pos + 1]) << 8 | uint32_t(p[pos + 2]) << 16 |
                        uint32_t(p[pos + 3]) << 24;
        if (type != 2) continue;
        listed++;
        if (last) memcpy(last, p + pos + 4, 32);
        if (idx_db_block_height_by_hash(r.db, p + pos + 4) < 0) memcpy(want[nw++], p + pos + 4, 32);
    }
    if (listed_out) *listed_out = listed;
    return listed ? nw : -1;
}

// An inv with neither a block nor a transaction entry (a peer's empty answer); one whose
// count cannot be read is no answer.
bool inv_lists_nothing(const uint8_t *p, uint32_t n) {
    size_t used = 0;
    int64_t cnt = read_count(p, n, &used);
    if (cnt < 0) return false;
    size_t pos = used;
    for (int64_t k = 0; k < cnt && pos + 36 <= n; k++, pos += 36) {
        uint32_t type = uint32_t(p[pos]) | uint32_t(p[pos + 1]) << 8 | uint32_t(p[pos + 2]) << 16 |
                        uint32_t(p[pos + 3]) << 24;
        if ((type & 0x3FFFFFFF) == 1 || (type & 0x3FFFFFFF) == 2) return false;
    }
    return true;
}

typedef std::array<uint8_t, 32> Hash32;

// Blocks received and not yet folded: read ahead of the fold so that the peer's next
// answers are seen (and the next blocks asked for) while the current ones are folded.
struct Delivered {
    uint8_t *raw;
    uint32_t len;
};

// Folds the blocks read ahead, in the order they came, their proof of work hashed four at
// a time first.
void fold_delivered(Run &r, std::deque<Delivered> &q, size_t *q_bytes, size_t upto, int *connected,
                    int *exchanged, BlockVerdict *verdict) {
    while (!q.empty() && upto > 0 && *verdict == BV_OK && !*exchanged) {
        size_t n = std::min<size_t>(std::min<size_t>(q.size(), upto), 4);
        if (r.coin->pow_limit != 0) {
            const uint8_t *hs[4];
            for (size_t i = 0; i < n; i++) hs[i] = idx_pow_hashed_header(q[i].raw, q[i].len);
            idx_pow_prehash(hs, int(n));
        }
        for (size_t i = 0; i < n && *verdict == BV_OK && !*exchanged; i++) {
            Delivered d = q.front();
            q.pop_front();
            *q_bytes -= d.len;
            upto--;
            if (d.len > 80) *verdict = take_block(r, d.raw, d.len, connected, exchanged);
            free(d.raw);
        }
    }
}

bool readable(int fd, int wait_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
}

// An "inv" during the block loop: asks for its blocks and takes each as it arrives.
// Returns 1 when the inv listed blocks (the turn's answer), else 0.
//
// Peers answer every getblocks, and a node that reached the end of a batch also announces
// its tip on its own; the two answers cross our getdata. An inv with blocks that arrives
// while blocks are awaited is therefore fetched too instead of being dropped, which would
// leave us one answer behind the peer for ever.
//
// Far behind the peer, the next getblocks goes out as soon as the blocks of a full answer
// are asked for, with the last hash listed at the head of its locator, and up to 1,000
// blocks are in flight: the link does not idle while blocks are folded.
int fetch_inv(Run &r, const uint8_t *p0, uint32_t n0, int *connected, int *lost, BlockVerdict *verdict) {
    static thread_local uint8_t want[kInvMax][32];
    static thread_local uint8_t gd[3 + kInvMax * 36];
    static thread_local uint8_t locator[4 + 9 + 33 * 32 + 32];
    int listed = 0;
    uint8_t last_listed[32];
    int nw = inv_blocks(r, p0, n0, want, &listed, last_listed);
    if (nw < 0) return 0;
    // A block asked for: the getdata that asked (its number) and how often it was asked.
    struct Asked {
        Hash32 hash;
        int seq;
        int tries;
    };
    std::deque<Asked> pending;   // to ask for
    std::vector<Asked> flying;   // asked for, not yet here
    auto known = [&](const uint8_t *h) {
        for (const Asked &x : pending)
            if (!memcmp(x.hash.data(), h, 32)) return true;
        for (const Asked &x : flying)
            if (!memcmp(x.hash.data(), h, 32)) return true;
        return false;
    };
    auto add_wanted = [&](int k) {
        for (int i = 0; i < k; i++)
            if (!known(want[i])) {
                Asked a{};
                memcpy(a.hash.data(), want[i], 32);
                pending.push_back(a);
            }
    };
    // Blocks stop coming while some are asked for: a ping then asks whether the peer is done
    // with our getdatas. A peer answers in order, so what is still missing at its pong was
    // declined: a peer of ours serves a connection so many blocks per budget window and
    // skips the rest. Those are asked again once its window is fresh, a second time at most
    // (a peer that has not got them declines them as well).
    int gd_seq = 0;
    std::vector<int64_t> gd_sent{0};  // when each getdata went out, by number
    struct GdPing {
        uint8_t nonce[8];
        int seq;
    };
    std::deque<GdPing> gd_pings;
    int64_t hold_until = 0;  // no getdata before this (the peer's budget is spent)
    add_wanted(nw);
    const bool far = idx_sync_peer_height.load() - r.tip > kFullInv;
    bool more = far && listed >= kFullInv;  // the peer holds blocks after the last one listed
    bool asked = false;                     // a getblocks for them is out
    int exchanged = 0;
    std::deque<Delivered> q;
    size_t q_bytes = 0;
    int64_t last_recv = mono_ms();
    while (!idx_sync_stop.load() && *verdict == BV_OK && !exchanged && !*lost && !r.batch_failed) {
        while (!pending.empty() && flying.size() < size_t(kInFlightMax) && mono_ms() >= hold_until) {
            size_t k = std::min(pending.size(), std::min(size_t(kInFlightMax) - flying.size(), size_t(kInvMax)));
            size_t gl = 0;
            put_varint(gd, &gl, uint64_t(k));
            gd_seq++;
            for (size_t i = 0; i < k; i++, gl += 36) {
                gd[gl] = 2;
                gd[gl + 1] = gd[gl + 2] = gd[gl + 3] = 0;
                memcpy(gd + gl + 4, pending.front().hash.data(), 32);
                Asked a = pending.front();
                a.seq = gd_seq;
                a.tries++;
                flying.push_back(a);
                pending.pop_front();
            }
            send_msg(r.fd, r.coin, "getdata", gd, gl);
            gd_sent.push_back(mono_ms());
        }
        const bool probe_due = !flying.empty() && gd_pings.empty() && mono_ms() - last_recv >= kStallProbeMs;
        if (probe_due) {
            GdPing gp{};
            uint64_t v = uint64_t(mono_ms()) ^ g_self_nonce.load() ^ uint64_t(gd_seq) << 40 ^ 0x5A5A;
            for (int i = 0; i < 8; i++) gp.nonce[i] = uint8_t(v >> (8 * i));
            gp.seq = gd_seq;
            gd_pings.push_back(gp);
            send_msg(r.fd, r.coin, "ping", gp.nonce, 8);
        }
        if (more && !asked && flying.size() <= size_t(kFullInv) && *connected < kTurnBlocks) {
            size_t ll = build_locator(r, locator, last_listed);
            send_msg(r.fd, r.coin, "getblocks", locator, ll);
            asked = true;
        }
        if (flying.empty() && pending.empty() && !asked && q.empty()) break;
        // Fold what is here while the peer's next bytes are on their way; read ahead only
        // up to a bound, so a peer cannot make us hold more than that.
        if (!q.empty() && (!readable(r.fd) || q_bytes >= kReadAheadBytes || q.size() >= size_t(kInFlightMax))) {
            fold_delivered(r, q, &q_bytes, 4, connected, &exchanged, verdict);
            continue;
        }
        if (flying.empty() && pending.empty() && !asked) {
            // Nothing more to wait for: fold the rest.
            fold_delivered(r, q, &q_bytes, q.size(), connected, &exchanged, verdict);
            continue;
        }
        if (r.batch_open && !readable(r.fd, kBatchIdleMs)) {
            r.project();  // a catch-up batch is not held open while the peer is quiet
            if (r.batch_failed) break;
        }
        // Waits for a block, or for the answer to our getblocks once nothing is in flight;
        // blocks held back for the peer's budget are asked for when it is fresh.
        int wait = flying.empty() ? w_turn.load() : w_block.load();
        int64_t end_at = last_recv + wait;
        const bool holding = !pending.empty() && hold_until > mono_ms();
        if (holding) end_at = std::max(end_at, hold_until + w_block.load());
        const int64_t now = mono_ms();
        if (end_at <= now) break;
        int64_t wake = end_at;
        if (holding) wake = std::min(wake, hold_until);
        if (!flying.empty() && gd_pings.empty()) wake = std::min(wake, last_recv + kStallProbeMs);
        char bc[13];
        uint8_t *bp = nullptr;
        uint32_t bn = 0;
        int brc = recv_msg(r.fd, r.coin, bc, &bp, &bn, int(std::max<int64_t>(wake - now, 1)));
        if (brc == -2) {
            *lost = 1;
            break;
        }
        if (brc == 0) {
            if (mono_ms() < end_at) continue;  // a probe or a held request is due
            break;
        }
        if (brc < 0) continue;
        last_recv = mono_ms();
        if (!strcmp(bc, "block")) {
            if (bn >= 80) {
                uint8_t h[32];
                idx_sha256d(bp, 80, h);
                for (size_t i = 0; i < flying.size(); i++)
                    if (!memcmp(flying[i].hash.data(), h, 32)) {
                        flying.erase(flying.begin() + long(i));
                        break;
                    }
            } else if (!flying.empty()) {
                flying.erase(flying.begin());  // counted as handled, as before
            }
            q.push_back({bp, bn});
            q_bytes += bn;
            bp = nullptr;
        } else if (!strcmp(bc, "ping")) {
            send_msg(r.fd, r.coin, "pong", bp, bn);
        } else if (!strcmp(bc, "pong")) {
            while (bn == 8 && !gd_pings.empty()) {
                const GdPing gp = gd_pings.front();
                gd_pings.pop_front();
                if (memcmp(gp.nonce, bp, 8) != 0) continue;  // its pong was lost: the next one tells
                for (size_t i = 0; i < flying.size();) {
                    if (flying[i].seq > gp.seq) {
                        i++;
                        continue;
                    }
                    if (flying[i].tries < 2) pending.push_back(flying[i]);
                    // The window that declined it began before that getdata reached the peer.
                    hold_until = std::max(hold_until, gd_sent[size_t(flying[i].seq)] +
                                                          int64_t(NET_BUDGET_WINDOW) * 1000 + kStallProbeMs / 2);
                    flying.erase(flying.begin() + long(i));
                }
                break;
            }
        } else if (!strcmp(bc, "addr")) {
            addr_harvest(r.db, bp, bn, 0);
        } else if (!strcmp(bc, "inv")) {
            uint8_t last[32];
            int got = 0;
            int k = inv_blocks(r, bp, bn, want, &got, last);
            if (k >= 0) {
                add_wanted(k);
                if (asked) {
                    // The answer to our getblocks (or the peer's own tip announcement, after
                    // which the answer is taken as any other inv).
                    asked = false;
                    more = far && got >= kFullInv;
                    if (more) memcpy(last_listed, last, 32);
                } else if (far && got >= kFullInv) {
                    more = true;
                    memcpy(last_listed, last, 32);
                }
            }
        }
        free(bp);
    }
    // Blocks already here are folded even when the receiving ended early.
    fold_delivered(r, q, &q_bytes, q.size(), connected, &exchanged, verdict);
    for (Delivered &d : q) free(d.raw);
    return 1;
}

int abandon(Run &r) {
    if (!r.failed()) idx_db_peer_bad(r.db, r.peer);
    r.project();
    return 1;
}

}  // namespace

void idx_sync_peer_agent_get(char out[128]) {
    std::lock_guard<std::mutex> lk(g_agent_mu);
    snprintf(out, 128, "%s", g_peer_agent);
}

void sync_set_waits(const sync_waits *w) {
    const sync_waits &v = w ? *w : kDefaultWaits;
    w_handshake.store(v.handshake_ms);
    w_turn.store(v.turn_ms);
    w_block.store(v.block_ms);
}

void sync_coin_register(const idx_coin *row) {
    std::lock_guard<std::mutex> lk(g_extra_mu);
    if (!row || g_extra_n >= 4) return;
    for (int i = 0; i < g_extra_n; i++)
        if (g_extra[i] == row) return;
    g_extra[g_extra_n++] = row;
}

void sync_parity_reset() { s_parity.store(0); }

namespace {

// The wallet re-walk's mark moves with each chunk it commits, in the chunk's transaction.
int walk_committed(void *user, int64_t height) {
    Run &r = *(Run *)user;
    if (r.rebuild_mark == -2) return 1;
    if (!idx_db_rebuild_advance(r.db, r.rebuild_mark, height)) {
        // An address was added meanwhile (the mark is pending again): the walk ends here
        // and the next run starts it over with that address.
        r.rebuild_mark = -2;
        return 1;
    }
    r.rebuild_mark = height;
    return 1;
}

// The re-walk the plan owes, done from a peer: records the outputs of the blocks we hold for the
// watched hashes without rolling anything back. 1, or 0 when the chain db failed.
int wallet_walk(Run &r) {
    if (r.walk_from < 0) return 1;
    const int64_t from = r.walk_from, to = r.tip;
    r.say("wallet re-walk: rebuilding wallet outputs over blocks %" PRId64 "..%" PRId64 "\n", from, to);
    r.rep->rewalk_from = from;
    idx_walk w{};
    w.fd = r.fd;
    w.coin = r.coin;
    w.db = r.db;
    w.watch = r.ctx.watch;
    w.nwatch = r.ctx.watch_count;
    w.wait_ms = w_block.load();
    w.stop = &idx_sync_stop;
    w.committed = walk_committed;
    w.user = &r;
    // Without a watched hash there is nothing to record: the walk is done at once.
    int64_t done = w.nwatch > 0 ? idx_wallet_walk(&w, from, to) : to;
    if (idx_db_fault(nullptr, 0)) return 0;
    r.rep->rewalk_to = done;
    if (done < to) {
        r.say("wallet re-walk: stopped at height %" PRId64 " (%s) \xE2\x80\x94 resumed on the next run\n", done,
              w.msg);
        return 1;
    }
    if (r.rebuild_mark != -2) idx_db_rebuild_clear(r.db, r.rebuild_mark);
    if (r.rewalk_flag) idx_db_flag_set(r.db, "wallet_rewalk_v1");
    r.walk_from = -1;
    if (idx_db_fault(nullptr, 0)) return 0;
    r.say("wallet re-walk: outputs rebuilt up to height %" PRId64 "\n", to);
    return 1;
}

// ---- the phases of one run ----
// Each returns 1 when the run goes on, 0 when it ended (the outcome is then in the report).

// Arguments: a run must know its coin before it touches a db, and a negative activation
// (a number the command could not read) is the caller's mistake, said as usage.
int phase_args(Run &r, const sync_params *p) {
    if (!p || !p->coin || !p->db_path) return r.end(SYNC_USAGE, "%s", kUsage);
    r.coin = find_coin(p->coin);
    if (!r.coin) return r.end(SYNC_UNKNOWN_COIN, "unknown coin %s", p->coin);
    if (p->has_activation && p->activation < 0) return r.end(SYNC_USAGE, "%s", kUsage);
    return 1;
}

// What the open phase read for the repair phase.
struct Opened {
    int loaded = 0;          // idx_db_load_state_checked: < 0 the projection must be rebuilt
    int64_t proj = -1;       // the projection's height (-1 none)
    char damage[300] = "";   // what was wrong with the projection, when it said
};

// Opening: the db, its state, rate ring and sync position are read back in full before the
// run writes anything, so a run that stops here leaves the file as it found it.
int phase_open(Run &r, const sync_params *p, Opened &o) {
    const char *path = p->db_path;
    r.db = idx_db_open(path);
    if (!r.db) return r.end(SYNC_DB_UNOPENABLE, "cannot open %s", path);
    if (idx_db_readonly(r.db)) return r.end(SYNC_DB_READONLY, "chain db %s is read-only", path);
    // Damage anywhere is found before the run writes anything; a damaged projection alone
    // is rebuilt below.
    int proj_damaged = 0;
    char proj_damage[300] = "";
    if (idx_db_check(r.db, 0, &proj_damaged) == 0 && proj_damaged) {
        idx_db_fault(proj_damage, sizeof proj_damage);
        idx_db_fault_clear();
    }
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    self_nonce_gen();
    const idx_coin *coin = r.coin;

    // Activation: the database's value wins.
    r.activation = idx_db_get_activation(r.db, p->has_activation ? p->activation : coin->activation);
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);  // never re-pin the activation over a damaged value
    if (p->has_activation && p->activation != r.activation)
        r.say("note: db pins activation %" PRId64 "; ignoring CLI %" PRId64 "\n", r.activation, p->activation);

    r.st = sm_new(r.activation);
    r.ring = oracle_new();
    if (!r.st || !r.ring) return r.end(SYNC_DB_UNOPENABLE, "cannot open %s", path);
    oracle_set_subsidy(r.ring, coin->subsidy);
    o.loaded = idx_db_load_state_checked(r.db, r.st);
    // A projection table that cannot be read is rebuilt below like a malformed row.
    if (o.loaded < 0 && idx_db_fault(o.damage, sizeof o.damage)) idx_db_fault_clear();
    if (proj_damaged && o.loaded >= 0) {  // read back, yet not whole: rebuilt all the same
        o.loaded = -1;
        snprintf(o.damage, sizeof o.damage, "%s", proj_damage);
    }
    if (idx_db_oracle_warm(r.db, r.ring) < 0) {
        // A short ring folds with a wrong median time and rate.
        if (!idx_db_fault(nullptr, 0))
            return r.end(SYNC_DB_FAILED, "cannot read the stored blocks back into the rate ring \xE2\x80\x94 stopping");
        return r.done(SYNC_DB_FAILED);
    }

    // Sync position.
    int synced = idx_db_load_sync(r.db, &r.tip, r.tip_hash);
    o.proj = synced >= 0 ? idx_db_projected_height(r.db) : -1;
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    if (!synced) {
        r.tip = coin->checkpoint_height;
        memcpy(r.tip_hash, coin->checkpoint_hash, 32);
        idx_db_epochs_mark(r.db, 0);
        if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);  // nothing is written after a failed write
    }
    r.mark_stored();
    return 1;
}

// Crash repair: a crash can leave the chain ahead of the projection, or the projection
// damaged; either is set right from the raw blocks before anything is folded on it, and
// only then are the activation and subsidy pinned.
int phase_repair(Run &r, const Opened &o) {
    const idx_coin *coin = r.coin;
    if (o.proj >= 0 && o.proj < r.tip) {
        r.say("recovery: sync height %" PRId64 " is ahead of the projection %" PRId64
              " (prior crash) \xE2\x80\x94 resuming from %" PRId64 "\n", r.tip, o.proj, o.proj);
        r.set_tip(o.proj < coin->checkpoint_height ? coin->checkpoint_height : o.proj);
        r.rep->recovered_from = r.tip;
        // Rows above the projection go too: a block connected there again may differ
        // from the one before the crash, and a stale replay row would fold into the state.
        idx_sync_repair(r.db, r.ring, r.tip, r.tip_hash);
        r.save();
        if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    }

    // A damaged projection is rebuilt from the raw blocks before anything is folded on it.
    if (o.loaded < 0) {
        if (o.damage[0])
            r.say("%s \xE2\x80\x94 rebuilding the name state from the raw blocks\n", o.damage);
        else
            r.say("rebuilding the name state from the raw blocks\n");
        if (!idx_db_proj_make_writable(r.db) ||
            !idx_sync_rollback(&r.st, r.db, r.ring, r.activation, r.tip, r.tip_hash, 1)) {
            if (!idx_db_fault(nullptr, 0)) return r.end(SYNC_DB_FAILED, "rebuild failed \xE2\x80\x94 stopping");
            return r.done(SYNC_DB_FAILED);
        }
        r.rep->rebuilt = 1;
    }
    // Pinned only once everything above read back and the state stands: a run that stops
    // before writes nothing. The ring keeps the coin's subsidy, which is what is stored here.
    idx_db_set_activation(r.db, r.activation);
    if (!idx_db_fault(nullptr, 0)) idx_db_set_subsidy(r.db, coin->subsidy);
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    return 1;
}

// Re-walk plan: an address began to be watched after blocks that may pay it were synced
// (the rebuild mark), or the one-time re-check of the wallet's spends is owed. Both are
// walked from a peer's copies of our own blocks once one is reached: nothing is rolled
// back, so the names and the chain stay as they are meanwhile. Here the run only works out
// from where, or clears what is owed when nothing was synced that could hold it.
int phase_rewalk_plan(Run &r) {
    const int64_t cp = r.coin->checkpoint_height;
    int64_t walked = -1;
    int rb = idx_db_rebuild_get(r.db, &walked);
    if (rb == 1) r.rebuild_mark = -1;
    if (rb == 2) r.rebuild_mark = walked;
    int64_t from = -1;
    if (rb == 1) from = cp + 1;
    if (rb == 2) from = walked + 1 > cp + 1 ? walked + 1 : cp + 1;
    int flag = idx_db_flag_get(r.db, "wallet_rewalk_v1");
    if (flag == 0) {
        int64_t u = idx_db_utxo_min_unspent(r.db);
        r.rewalk_flag = true;
        if (u >= 1) {
            int64_t back = u - 1 > cp ? u - 1 : cp;
            if (back + 1 <= r.tip && (from < 0 || back + 1 < from)) from = back + 1;
        }
    }
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    if (from > r.tip || r.tip <= cp) {
        // Nothing synced above it: nothing to walk.
        if (r.rebuild_mark != -2) idx_db_rebuild_clear(r.db, r.rebuild_mark);
        if (r.rewalk_flag && !idx_db_fault(nullptr, 0)) idx_db_flag_set(r.db, "wallet_rewalk_v1");
        r.rebuild_mark = -2;
        r.rewalk_flag = false;
    } else if (from >= 0) {
        r.walk_from = from;
    } else if (r.rewalk_flag) {
        idx_db_flag_set(r.db, "wallet_rewalk_v1");  // no unspent output to re-check
        r.rewalk_flag = false;
    }
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    return 1;
}

// Stage: the blocks the serve loop received are folded before any peer is dialled, and a
// chain current with the serve loop's peers and lately confirmed so (the 900-second rule)
// needs no network pass at all.
int phase_stage(Run &r, const sync_params *p) {
    r.st->height = r.tip;
    char ss_path[4096];
    if (serve_store_path(p->db_path, r.coin->code, ss_path, sizeof ss_path)) r.ss = serve_store_open(ss_path);
    idx_connect_init(&r.ctx, r.st, r.db, r.ring, r.ss);
    r.st = nullptr;  // the context holds it now

    int64_t now = net_now();
    int folded_any = 0;
    if (r.ss && !idx_sync_stop.load()) {
        if (!fold_staged(r, &folded_any)) return r.done(SYNC_DB_FAILED);
    }
    if (folded_any) {
        r.project();
        s_parity.store(net_now());
    } else if (s_parity.load() == 0) {
        s_parity.store(now);
    }
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    // A walk owed from before the tip the stage just moved: it covers the staged blocks too
    // (they were connected with the watch list, so walking them again changes nothing).

    static thread_local conn_record recs[CONN_SNAPSHOT_MAX];
    int nrec = idx_serve_conns(recs, CONN_SNAPSHOT_MAX);
    int64_t best = 0;
    int at = -1;
    for (int i = 0; i < nrec; i++)
        if (recs[i].connected && recs[i].handshaken && recs[i].start_height > best) {
            best = recs[i].start_height;
            at = i;
        }
    now = net_now();
    if (best > 0 && r.tip >= best && serve_store_stage_pending(r.ss) <= 0 && now - s_parity.load() <= kParityWindow &&
        r.walk_from < 0) {
        idx_sync_peer_height.store(best);
        idx_sync_peer_told.store(1);
        snprintf(r.peer, sizeof r.peer, "%.*s", int(sizeof r.peer) - 1, recs[at].peer);
        r.peer_height = best;
        return r.done(SYNC_CURRENT);
    }
    return 1;
}

// Peer choice: the candidates (the ones asked for, the db's best, the coin's seeds) are
// tried in turn for an archive peer of our chain. A peer that keeps only recent blocks is
// kept as the fallback, and peers the serve loop already holds bring their blocks through
// its stage, so a run whose every peer is held there has not lost its peers.
int phase_choose_peer(Run &r, const sync_params *p, Handshake *used_out) {
    const idx_coin *coin = r.coin;
    idx_sync_peer_height.store(0);
    idx_sync_peer_services.store(0);
    idx_sync_peer_told.store(0);
    set_peer_agent("");
    char cand[kMaxCandidates][kCandidateLen];
    int ncand = 0;
    const char *peers = p->peers && p->peers[0] ? p->peers : "127.0.0.1";
    if (strcmp(peers, "auto") != 0) {
        char list[256];
        snprintf(list, sizeof list, "%s", peers);
        for (char *s = list; *s;) {
            char *comma = strchr(s, ',');
            size_t len = comma ? size_t(comma - s) : strlen(s);
            add_candidate(cand, &ncand, s, len);
            if (!comma) break;
            s = comma + 1;
        }
    }
    {
        char best[8][IDX_PEER_ADDR];
        int nb = idx_db_peers_best(r.db, best, 8);
        for (int i = 0; i < nb; i++) add_candidate(cand, &ncand, best[i], strnlen(best[i], IDX_PEER_ADDR));
        for (int i = 0; coin->seeds[i] && i < 2; i++) add_candidate(cand, &ncand, coin->seeds[i], strlen(coin->seeds[i]));
    }
    r.rep->candidates = ncand;

    Handshake used{}, limited{};
    char limited_peer[kCandidateLen] = "";
    Handshake held{};
    char held_peer[kCandidateLen] = "";
    int held_live = 0, held_any = 0;
    char greeting[kCandidateLen + 8] = "";
    auto note_held = [&](const char *text) {
        conn_record c;
        held_any++;
        if (!idx_serve_peer_live(text, &c)) {
            snprintf(greeting, sizeof greeting, "%.*s", (int)sizeof greeting - 1, text);
            return;
        }
        c.agent[sizeof c.agent - 1] = 0;
        if (held_live++ == 0 || c.start_height > held.height) {
            held.height = c.start_height;
            snprintf(held.agent, sizeof held.agent, "%s", c.agent);
            snprintf(held_peer, sizeof held_peer, "%.79s", c.peer);
        }
    };
    // A held peer is asked by the sync itself when it claims more than we hold (the stage
    // brings at most a few blocks a run), or when the stage brought nothing this run: a
    // serve loop that cannot place our chain in the peer's asks it in vain, and its view
    // of the peer's height is the one from its greeting.
    auto ask_held = [&](const char *text) {
        conn_record c;
        if (!idx_serve_peer_live(text, &c)) return false;
        return c.start_height > r.tip || r.rep->staged == 0;
    };
    for (int i = 0; i < ncand && !idx_sync_stop.load(); i++) {
        char host[kCandidateLen];
        uint16_t port = net_split_host(cand[i], host, sizeof host, coin->port);
        if (idx_self_seed.load() && host_is_self(host, nullptr)) continue;
        // Held means the serve loop has this very peer (host and port) open.
        char held_text[kCandidateLen + 8];
        const char *held = nullptr;
        snprintf(held_text, sizeof held_text, "%s:%u", host, port);
        char num[64];
        if (idx_serve_peer_held(held_text)) {
            held = held_text;
        } else if (resolve_numeric(host, num, sizeof num)) {
            snprintf(held_text, sizeof held_text, "%s:%u", num, port);
            if (idx_serve_peer_held(held_text)) held = held_text;
        }
        const bool ask = held && ask_held(held);
        if (held) {
            // Its blocks come through the serve loop's stage; whether it keeps our chain is
            // found once by a connection of our own (the serve loop does not ask).
            int v = verdict_get(coin->code, cand[i]);
            if (v == CHAIN_OTHER) {
                r.say("peer %s is on another chain\n", held);
                r.rep->other_chain++;
                continue;
            }
            if (v >= 0 && !ask) {
                note_held(held);
                continue;
            }
        }
        int fd = net_connect(host, port);
        if (fd < 0) {
            if (held)
                note_held(held);
            else
                r.say("  %s:%u unreachable\n", host, port);
            continue;
        }
        Handshake h = handshake(r, fd);
        if (idx_sync_stop.load()) {
            ::close(fd);
            break;
        }
        if (held && (h.self || !h.ok)) {
            ::close(fd);
            note_held(held);
            continue;
        }
        if (h.self) {
            r.say("  %s:%u is ourselves \xE2\x80\x94 skipping self-seed\n", host, port);
            idx_self_seed.store(1);
            ::close(fd);
            continue;
        }
        if (!h.ok) {
            r.say("  %s:%u handshake failed\n", host, port);
            ::close(fd);
            continue;
        }
        char addr[NET_PEER_TEXT];
        net_peer_str(fd, addr);
        // Before anything of the peer is taken (its height, a row as a good peer): a node
        // of another network that shares the magic must not pass for ours.
        ChainVerdict verdict = chain_probe(r, fd, h);
        verdict_put(coin->code, cand[i], verdict);
        if (verdict == CHAIN_OTHER) {
            r.say("peer %s is on another chain\n", addr);
            r.rep->other_chain++;
            idx_db_peer_bad(r.db, addr);
            ::close(fd);
            continue;
        }
        if (held && !ask) {
            ::close(fd);
            note_held(held);
            continue;
        }
        if (h.height > 0) idx_db_set_peer_height(r.db, h.height);
        if (!idx_db_fault(nullptr, 0)) idx_db_peer_seen(r.db, addr, int64_t(h.services), h.agent, net_now());
        if (idx_db_fault(nullptr, 0)) {  // nothing is written after a failed write
            ::close(fd);
            return r.done(SYNC_DB_FAILED);
        }
        publish_peer(h);
        // A peer that keeps only recent blocks cannot serve a catch-up, nor the blocks an
        // owed wallet re-walk needs.
        int64_t need = r.walk_from >= 0 && r.walk_from <= r.tip ? r.walk_from - 1 : r.tip;
        if (h.height - need >= kLimitedDepth && !(h.services & 1)) {
            r.say("  %s serves only recent blocks and we are %" PRId64 " behind \xE2\x80\x94 seeking an archive peer\n",
                  addr, h.height - r.tip);
            if (r.limited_fd < 0) {
                r.limited_fd = fd;
                limited = h;
                snprintf(limited_peer, sizeof limited_peer, "%s", addr);
            } else {
                ::close(fd);
            }
            continue;
        }
        r.fd = fd;
        used = h;
        snprintf(r.peer, sizeof r.peer, "%s", addr);
        break;
    }
    if (r.fd < 0) {
        if (r.limited_fd >= 0 && !idx_sync_stop.load()) {
            r.fd = r.limited_fd;
            r.limited_fd = -1;
            used = limited;
            publish_peer(used);
            if (used.height > 0) idx_db_set_peer_height(r.db, used.height);
            snprintf(r.peer, sizeof r.peer, "%s", limited_peer);
            r.rep->limited = 1;
            r.say("  no archive peer reachable \xE2\x80\x94 using limited peer %s\n", r.peer);
        } else if (held_live > 0 && !idx_sync_stop.load()) {
            // The serve loop asks its peers for what they have (after the handshake and on
            // every block announced) and stages it; the fold above takes it from there.
            publish_peer(held);
            if (held.height > 0) idx_db_set_peer_height(r.db, held.height);
            snprintf(r.peer, sizeof r.peer, "%s", held_peer);
            r.peer_height = held.height;
            if (held.height > 0 && r.tip >= held.height) s_parity.store(net_now());
            return r.end(SYNC_HELD,
                         "peer %s is held by the serve loop (height %" PRId64 ") \xE2\x80\x94 blocks come through its "
                         "stage; at height %" PRId64, held_peer, held.height, r.tip);
        } else if (held_any > 0 && !idx_sync_stop.load()) {
            // Connected, the handshake still under way: the peer is there, its blocks come
            // once the serve loop has greeted it.
            snprintf(r.peer, sizeof r.peer, "%.*s", int(sizeof r.peer) - 1, greeting);
            return r.end(SYNC_HELD_GREETING, "peer %s is held by the serve loop (handshake under way); at height %" PRId64,
                         greeting, r.tip);
        } else {
            return r.end(SYNC_NO_PEER, "no peer reachable (%d candidates)", ncand);
        }
    } else if (r.limited_fd >= 0) {
        ::close(r.limited_fd);
        r.limited_fd = -1;
    }
    // Status shows the peer actually used.
    publish_peer(used);
    r.peer_height = used.height;
    *used_out = used;
    return 1;
}

// Block loop: turns of getblocks with the chosen peer until it has had nothing new for a
// few turns (caught up), hangs up (never called caught up: it did not show us its tip), or
// the stop word is set. An owed wallet re-walk goes first, from the same peer.
int phase_block_loop(Run &r, const sync_params *p, const Handshake &used) {
    const idx_coin *coin = r.coin;
    r.say("connected %s, syncing from height %" PRId64 " (activation %" PRId64 ", peer height %" PRId64
          ", agent %s)\n", r.peer, r.tip + 1, r.activation, used.height, used.agent);
    if (!wallet_walk(r)) return r.done(SYNC_DB_FAILED);
    send_msg(r.fd, coin, "getaddr", nullptr, 0);

    r.batching = true;
    const int64_t connected_before = r.rep->connected;
    int idle = 0;
    int lost = 0;
    static thread_local uint8_t locator[4 + 9 + 32 * 32 + 32];
    while (idle < kIdleTurns && !idx_sync_stop.load() && !lost) {
        size_t ll = build_locator(r, locator);
        send_msg(r.fd, coin, "getblocks", locator, ll);
        // A peer with nothing after our tip sends no inv at all: the pong of a ping sent
        // behind the getblocks (a peer answers in order) says that the answer is complete.
        uint8_t nonce[8];
        uint64_t nv = uint64_t(mono_ms()) ^ g_self_nonce.load() ^ uint64_t(idle + 1) << 56;
        for (int i = 0; i < 8; i++) nonce[i] = uint8_t(nv >> (8 * i));
        send_msg(r.fd, coin, "ping", nonce, 8);
        int connected = 0;
        BlockVerdict verdict = BV_OK;
        // A turn waits for the answer to its getblocks. Whatever the peer sends first
        // (its greetings, pings, addresses, transaction announcements) is handled on the
        // way and does not use the turn up; an inv that lists nothing, or the pong, is the
        // answer of a peer with no block for us: the turn is idle at once.
        int64_t deadline = mono_ms() + w_turn.load();
        for (;;) {
            int64_t left = deadline - mono_ms();
            if (left <= 0 || idx_sync_stop.load()) break;
            char cmd[13];
            uint8_t *pl = nullptr;
            uint32_t n = 0;
            int rc = recv_msg(r.fd, coin, cmd, &pl, &n, int(left));
            if (rc == -2) lost = 1;
            if (rc == 0 || rc == -2) break;
            if (rc < 0) continue;
            int answered = 0;
            if (!strcmp(cmd, "ping")) {
                send_msg(r.fd, coin, "pong", pl, n);
            } else if (!strcmp(cmd, "addr")) {
                addr_harvest(r.db, pl, n, 0);
            } else if (!strcmp(cmd, "pong")) {
                answered = n == 8 && !memcmp(pl, nonce, 8);
            } else if (!strcmp(cmd, "inv")) {
                answered = inv_lists_nothing(pl, n) || fetch_inv(r, pl, n, &connected, &lost, &verdict);
            }
            free(pl);
            if (answered || verdict != BV_OK || lost) break;
        }
        if (verdict == BV_FATAL || r.batch_failed) return r.done(SYNC_DB_FAILED);
        if (verdict == BV_ABANDON) {
            abandon(r);
            return r.done(SYNC_PEER_ABANDONED);
        }
        r.project();
        if (r.batch_failed || idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
        if (connected > 0) {
            r.say("  height %" PRId64 " (%d txs folded)\n", r.tip, r.ctx.action_count);
            idle = 0;
        } else {
            idle++;
        }
    }

    if (lost) {
        // A peer that hangs up has not shown us its tip: never report that as caught up.
        return r.end(SYNC_PEER_LOST, "peer %s closed the connection at height %" PRId64 " \xE2\x80\x94 sync incomplete",
                     r.peer, r.tip);
    }
    r.project();
    if (idx_db_fault(nullptr, 0)) return r.done(SYNC_DB_FAILED);
    if (idx_sync_stop.load()) return r.end(SYNC_STOPPED, "sync stopped at height %" PRId64, r.tip);
    if (r.rep->connected == connected_before && used.height > r.tip) {
        // It has more than we hold and gave us none of it (it keeps only recent blocks, or
        // cannot place our chain): not caught up.
        return r.end(SYNC_PEER_CANNOT_SERVE,
                     "peer %s cannot serve the blocks after height %" PRId64 " (it announces height %" PRId64
                     ") \xE2\x80\x94 sync incomplete",
                     r.peer, r.tip, used.height);
    }
    r.end(SYNC_CAUGHT_UP, "sync idle \xE2\x80\x94 caught up at height %" PRId64, r.tip);
    if (used.height > 0 && r.tip >= used.height) s_parity.store(net_now());
    if (p->digest) {
        sm_state_digest(r.ctx.state, r.rep->state_digest);
        sm_state_ecmh(r.ctx.state, r.rep->state_ecmh);
        r.rep->has_digest = 1;
    }
    idx_db_peers_prune(r.db, net_now(), kPeerMaxAge, kPeerMaxRows);
    return 0;
}

void run_phases(Run &r, const sync_params *p) {
    Opened o;
    Handshake used;
    if (phase_args(r, p) && phase_open(r, p, o) && phase_repair(r, o) && phase_rewalk_plan(r) && phase_stage(r, p) &&
        phase_choose_peer(r, p, &used))
        phase_block_loop(r, p, used);
}

void report_clear(sync_report *rep) {
    memset(rep, 0, sizeof *rep);
    rep->outcome = SYNC_DB_FAILED;
    rep->tip = -1;
    rep->recovered_from = -1;
    rep->rewalk_from = -1;
    rep->rewalk_to = -1;
}

}  // namespace

int sync_status(sync_outcome o) {
    switch (o) {
        case SYNC_CAUGHT_UP: case SYNC_STOPPED: case SYNC_CURRENT: case SYNC_HELD: case SYNC_HELD_GREETING:
            return 0;
        case SYNC_USAGE: case SYNC_UNKNOWN_COIN:
            return 2;
        default:
            return 1;
    }
}

int sync_once(const sync_params *p, sync_report *rep) {
    sync_report scratch;
    if (!rep) rep = &scratch;
    report_clear(rep);
    signal(SIGPIPE, SIG_IGN);
    // Faults are noted per thread, and the application runs sync again and again on one.
    idx_db_fault_clear();
    idx_db_full_clear();
    {
        Run r;
        r.rep = rep;
        run_phases(r, p);
        if (r.tip_known) {
            // What the db holds: blocks in memory that were never written do not count.
            const bool unwritten = r.failed();
            rep->tip = unwritten ? r.stored_tip : r.tip;
            memcpy(rep->tip_hash, unwritten ? r.stored_hash : r.tip_hash, 32);
        }
        snprintf(rep->peer, sizeof rep->peer, "%s", r.peer);
        rep->peer_height = r.peer_height;
    }
    // A chain db failure noted on the way is the line the run ends with.
    char line[300];
    if (sync_status(rep->outcome) != 2 && idx_db_fault(line, sizeof line)) {
        line_end(rep, SYNC_DB_FAILED, "%s", line);
    }
    if (sync_status(rep->outcome) == 1 && idx_db_full_seen()) rep->outcome = SYNC_DISK_FULL;
    idx_db_fault_clear();
    return sync_status(rep->outcome);
}

int cmd_sync(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    sync_params p{};
    p.coin = argv[2];
    p.db_path = argv[3];
    // An empty list names no peer, as "auto" does.
    p.peers = argc > 4 ? (argv[4][0] ? argv[4] : "auto") : nullptr;
    if (argc > 5) {
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(argv[5], &end, 10);
        p.has_activation = 1;
        // A number it cannot read is passed as a negative one: sync_once says usage, after
        // the coin (an unknown coin is said first).
        p.activation = !argv[5][0] || *end || errno || v < 0 ? -1 : v;
    }
    p.digest = 1;
    sync_report r;
    int rc = sync_once(&p, &r);
    // Caught up: the line, then the digests of the state it ended on. A failure after them
    // (a write that failed at the very end) printed those already, and its line comes last.
    if (r.has_digest && r.outcome != SYNC_CAUGHT_UP) idx_print_digest_pair(r.state_digest, r.state_ecmh);
    if (r.line[0]) fprintf(stderr, "%s\n", r.line);
    if (r.has_digest && r.outcome == SYNC_CAUGHT_UP) idx_print_digest_pair(r.state_digest, r.state_ecmh);
    return rc;
}
