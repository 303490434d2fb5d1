// The block loop and its requests: block locators, getblocks turns, the inventory a peer
// lists, the blocks asked for and read ahead, a branch weighed and taken, and the wallet
// re-walk owed from the same peer.
#include "indexer/sync_run.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/pow.h"
#include "indexer/rewalk.h"
#include "indexer/serve.h"
#include "statemachine/sm_commit.h"

namespace sync_detail {

namespace {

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


// Whether something we hold vouches for our block at the tip (`ours`): its raw block (found
// to be that block by the run's checks) or the serve store's header of it. 1, 0, or -1 when
// the chain db could not be read (noted).
int top_vouched(Run &r, const uint8_t ours[32]) {
    uint8_t h[32];
    if (serve_store_hash_at(r.ss, r.tip, h) && !memcmp(h, ours, 32)) return 1;
    return idx_db_rawblock_have(r.db, r.tip);
}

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
    const int got = idx_db_block_get(r.db, p + 1, ours);
    if (got == 1 && !memcmp(ours, h, 32)) return BV_OK;
    if (!block_validate(r.db, r.coin, p + 1, raw, len, msg)) {
        r.end(SYNC_PEER_ABANDONED, "invalid block for height %" PRId64 " from %s: %s \xE2\x80\x94 abandoning peer",
              p + 1, r.peer, msg);
        return BV_ABANDON;
    }
    msg[0] = 0;
    // Our top block, where nothing we hold vouches for it (no raw block of it kept, no stored
    // header of it), against the peer's valid block on our row below it: a top row changed
    // with its sync position looks just so, and the peer's is taken rather than kept out by
    // a hash nothing can check.
    const int vouched = p + 1 == r.tip && got == 1 ? top_vouched(r, ours) : 1;
    if (vouched < 0) return BV_FATAL;
    int w = 1;
    if (vouched) {
        w = branch_outweighs(r.fd, r.coin, r.db, p, raw + 4, r.tip, msg);
        *exchanged = 1;
    } else {
        r.say("our block at height %" PRId64 " is not the peer's and nothing stored vouches for it \xE2\x80\x94 "
              "taking the peer's\n", r.tip);
    }
    if (w < 0) {
        r.end(SYNC_PEER_ABANDONED, "reorg branch from %s invalid: %s \xE2\x80\x94 abandoning peer", r.peer, msg);
        return BV_ABANDON;
    }
    if (w == 0) {
        r.say("reorg declined: peer branch at %" PRId64 " not heavier than our tip %" PRId64 "%s%s\n", p, r.tip,
              msg[0] ? " \xE2\x80\x94 " : "", msg[0] ? msg : "");
        return BV_OK;
    }
    if (vouched)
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
// a time first. A stop ends it between blocks: the rest is fetched again by the next run,
// and a quitting program does not wait for up to a thousand blocks to fold.
void fold_delivered(Run &r, std::deque<Delivered> &q, size_t *q_bytes, size_t upto, int *connected,
                    int *exchanged, BlockVerdict *verdict) {
    while (!q.empty() && upto > 0 && *verdict == BV_OK && !*exchanged && !idx_sync_stop.load()) {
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

// A block asked for: the getdata that asked (its number) and how often it was asked.
struct Asked {
    Hash32 hash;
    int seq;
    int tries;
};

// A ping sent after our getdatas, up to the one numbered `seq`.
struct GdPing {
    uint8_t nonce[8];
    int seq;
};

// What one inv's fetch carries from one message of the peer to the next.
struct Fetch {
    std::deque<Asked> pending;  // to ask for
    std::vector<Asked> flying;  // asked for, not yet here
    // Blocks stop coming while some are asked for: a ping then asks whether the peer is done
    // with our getdatas. A peer answers in order, so what is still missing at its pong was
    // declined: a peer of ours serves a connection so many blocks per budget window and
    // skips the rest. Those are asked again once its window is fresh, a second time at most
    // (a peer that has not got them declines them as well).
    int gd_seq = 0;
    std::vector<int64_t> gd_sent{0};  // when each getdata went out, by number
    std::vector<int> gd_served{0};    // blocks of each getdata that came, by number
    std::deque<GdPing> gd_pings;
    int64_t hold_until = 0;  // no getdata before this (the peer's budget is spent)
    bool far = false;        // far behind the peer: the next getblocks goes out early
    bool more = false;       // the peer holds blocks after the last one listed
    bool asked = false;      // a getblocks for them is out
    uint8_t last_listed[32]{};
    int exchanged = 0;
    std::deque<Delivered> q;  // read ahead, not yet folded
    size_t q_bytes = 0;
    int64_t last_recv = 0;
};

// Whether a block is already to be asked for or in flight.
bool fetch_known(const Fetch &f, const uint8_t *h) {
    for (const Asked &x : f.pending)
        if (!memcmp(x.hash.data(), h, 32)) return true;
    for (const Asked &x : f.flying)
        if (!memcmp(x.hash.data(), h, 32)) return true;
    return false;
}

// Queues the wanted blocks not already queued or in flight.
void add_wanted(Fetch &f, const uint8_t (*want)[32], int k) {
    for (int i = 0; i < k; i++)
        if (!fetch_known(f, want[i])) {
            Asked a{};
            memcpy(a.hash.data(), want[i], 32);
            f.pending.push_back(a);
        }
}

// Asks for queued blocks, up to the bound in flight, unless the peer's budget is spent.
void send_getdatas(Run &r, Fetch &f) {
    static thread_local uint8_t gd[3 + kInvMax * 36];
    while (!f.pending.empty() && f.flying.size() < size_t(kInFlightMax) && mono_ms() >= f.hold_until) {
        size_t k = std::min(f.pending.size(), std::min(size_t(kInFlightMax) - f.flying.size(), size_t(kInvMax)));
        size_t gl = 0;
        put_varint(gd, &gl, uint64_t(k));
        f.gd_seq++;
        for (size_t i = 0; i < k; i++, gl += 36) {
            gd[gl] = 2;
            gd[gl + 1] = gd[gl + 2] = gd[gl + 3] = 0;
            memcpy(gd + gl + 4, f.pending.front().hash.data(), 32);
            Asked a = f.pending.front();
            a.seq = f.gd_seq;
            a.tries++;
            f.flying.push_back(a);
            f.pending.pop_front();
        }
        send_msg(r.fd, r.coin, "getdata", gd, gl);
        f.gd_sent.push_back(mono_ms());
        f.gd_served.push_back(0);
        // The wait for these blocks starts now, not at the last message (before a budget hold).
        f.last_recv = std::max(f.last_recv, mono_ms());
    }
}

// Blocks in flight and nothing heard for a while: a ping asks whether the peer is done.
void probe_if_stalled(Run &r, Fetch &f) {
    if (f.flying.empty() || !f.gd_pings.empty() || mono_ms() - f.last_recv < kStallProbeMs) return;
    GdPing gp{};
    uint64_t v = uint64_t(mono_ms()) ^ g_self_nonce.load() ^ uint64_t(f.gd_seq) << 40 ^ 0x5A5A;
    for (int i = 0; i < 8; i++) gp.nonce[i] = uint8_t(v >> (8 * i));
    gp.seq = f.gd_seq;
    f.gd_pings.push_back(gp);
    send_msg(r.fd, r.coin, "ping", gp.nonce, 8);
}

// Far behind the peer, asks for the next blocks once those of a full answer are asked for.
void ask_next_turn(Run &r, Fetch &f, int connected) {
    static thread_local uint8_t locator[4 + 9 + 33 * 32 + 32];
    if (!f.more || f.asked || f.flying.size() > size_t(kFullInv) || connected >= kTurnBlocks) return;
    size_t ll = build_locator(r, locator, f.last_listed);
    send_msg(r.fd, r.coin, "getblocks", locator, ll);
    f.asked = true;
}

// Folds what is here while the peer's next bytes are on their way; read ahead only up to a
// bound, so a peer cannot make us hold more than that. True when it was time to fold.
bool fold_ready(Run &r, Fetch &f, int *connected, BlockVerdict *verdict) {
    if (!f.q.empty() && (!readable(r.fd) || f.q_bytes >= kReadAheadBytes || f.q.size() >= size_t(kInFlightMax))) {
        fold_delivered(r, f.q, &f.q_bytes, 4, connected, &f.exchanged, verdict);
        return true;
    }
    if (f.flying.empty() && f.pending.empty() && !f.asked) {
        // Nothing more to wait for: fold the rest.
        fold_delivered(r, f.q, &f.q_bytes, f.q.size(), connected, &f.exchanged, verdict);
        return true;
    }
    return false;
}

// A block arrived: no longer in flight, it waits in the read-ahead queue (which owns it now).
void on_block(Fetch &f, uint8_t *bp, uint32_t bn) {
    if (bn >= 80) {
        uint8_t h[32];
        idx_sha256d(bp, 80, h);
        for (size_t i = 0; i < f.flying.size(); i++)
            if (!memcmp(f.flying[i].hash.data(), h, 32)) {
                f.gd_served[size_t(f.flying[i].seq)]++;
                f.flying.erase(f.flying.begin() + long(i));
                break;
            }
    } else if (!f.flying.empty()) {
        f.flying.erase(f.flying.begin());  // counted as handled, as before
    }
    f.q.push_back({bp, bn});
    f.q_bytes += bn;
}

// The pong of a stall probe: what is still in flight from the getdatas before it was
// declined, and is asked again once the peer's budget window is fresh. A getdata the peer
// served part of was cut by its budget: what it declined is no failed try, and is asked
// for as the next window opens, however many windows the fetch takes.
void on_pong(Fetch &f, const uint8_t *bp, uint32_t bn) {
    while (bn == 8 && !f.gd_pings.empty()) {
        const GdPing gp = f.gd_pings.front();
        f.gd_pings.pop_front();
        if (memcmp(gp.nonce, bp, 8) != 0) continue;  // its pong was lost: the next one tells
        for (size_t i = 0; i < f.flying.size();) {
            if (f.flying[i].seq > gp.seq) {
                i++;
                continue;
            }
            Asked a = f.flying[i];
            if (f.gd_served[size_t(a.seq)] > 0) a.tries--;
            if (a.tries < 2) f.pending.push_back(a);
            // The window that declined it began before that getdata reached the peer.
            f.hold_until = std::max(f.hold_until, f.gd_sent[size_t(a.seq)] +
                                                      int64_t(NET_BUDGET_WINDOW) * 1000 + kStallProbeMs / 2);
            f.flying.erase(f.flying.begin() + long(i));
        }
        break;
    }
}

// Another inv: its blocks are fetched too, and it may be the answer to our getblocks.
void on_inv(Run &r, Fetch &f, uint8_t (*want)[32], const uint8_t *bp, uint32_t bn) {
    uint8_t last[32];
    int got = 0;
    int k = inv_blocks(r, bp, bn, want, &got, last);
    if (k < 0) return;
    add_wanted(f, want, k);
    if (f.asked) {
        // The answer to our getblocks (or the peer's own tip announcement, after which the
        // answer is taken as any other inv).
        f.asked = false;
        f.more = f.far && got >= kFullInv;
        if (f.more) memcpy(f.last_listed, last, 32);
    } else if (f.far && got >= kFullInv) {
        f.more = true;
        memcpy(f.last_listed, last, 32);
    }
}

// One message of the peer during the fetch; the payload is freed or queued here.
void take_message(Run &r, Fetch &f, uint8_t (*want)[32], const char *bc, uint8_t *bp, uint32_t bn) {
    if (!strcmp(bc, "block")) {
        on_block(f, bp, bn);
        bp = nullptr;
    } else if (!strcmp(bc, "ping")) {
        send_msg(r.fd, r.coin, "pong", bp, bn);
    } else if (!strcmp(bc, "pong")) {
        on_pong(f, bp, bn);
    } else if (!strcmp(bc, "addr")) {
        addr_harvest(r.db, bp, bn, 0);
    } else if (!strcmp(bc, "inv")) {
        on_inv(r, f, want, bp, bn);
    }
    free(bp);
}

// Waits for a block, or for the answer to our getblocks once nothing is in flight; blocks
// held back for the peer's budget are asked for when it is fresh. 0 when the wait ends the
// fetch (time is up, the link is lost), else 1.
int receive_one(Run &r, Fetch &f, uint8_t (*want)[32], int *lost) {
    int wait = f.flying.empty() ? w_turn.load() : w_block.load();
    int64_t end_at = f.last_recv + wait;
    const bool holding = !f.pending.empty() && f.hold_until > mono_ms();
    if (holding) end_at = std::max(end_at, f.hold_until + w_block.load());
    const int64_t now = mono_ms();
    if (end_at <= now) return 0;
    int64_t wake = end_at;
    if (holding) wake = std::min(wake, f.hold_until);
    if (!f.flying.empty() && f.gd_pings.empty()) wake = std::min(wake, f.last_recv + kStallProbeMs);
    char bc[13];
    uint8_t *bp = nullptr;
    uint32_t bn = 0;
    int brc = recv_msg(r.fd, r.coin, bc, &bp, &bn, int(std::max<int64_t>(wake - now, 1)));
    if (brc == -2) {
        *lost = 1;
        return 0;
    }
    if (brc == 0) return mono_ms() < end_at ? 1 : 0;  // 1: a probe or a held request is due
    if (brc < 0) return 1;
    f.last_recv = mono_ms();
    take_message(r, f, want, bc, bp, bn);
    return 1;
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
    Fetch f;
    int listed = 0;
    int nw = inv_blocks(r, p0, n0, want, &listed, f.last_listed);
    if (nw < 0) return 0;
    add_wanted(f, want, nw);
    f.hold_until = r.budget_hold;
    // Blocks it lists that we lack, all of them, follow our tip: the peer has shown that far.
    if (nw > 0 && nw == listed) peer_tip_raise(r.tip_key, PEER_TIP_SHOWN, r.tip + nw);
    peer_ask_facts pf{};
    pf.by = PEER_ASKER_SYNC;
    pf.key = r.tip_key;
    pf.tip = r.tip;
    f.far = peer_ask_plan(&pf).getblocks;
    f.more = f.far && listed >= kFullInv;
    f.last_recv = mono_ms();
    while (!idx_sync_stop.load() && *verdict == BV_OK && !f.exchanged && !*lost && !r.batch_failed) {
        send_getdatas(r, f);
        probe_if_stalled(r, f);
        ask_next_turn(r, f, *connected);
        if (f.flying.empty() && f.pending.empty() && !f.asked && f.q.empty()) break;
        if (fold_ready(r, f, connected, verdict)) continue;
        if (r.batch_open && !readable(r.fd, kBatchIdleMs)) {
            r.project();  // a catch-up batch is not held open while the peer is quiet
            if (r.batch_failed) break;
        }
        if (!receive_one(r, f, want, lost)) break;
    }
    // Blocks already here are folded even when the receiving ended early.
    fold_delivered(r, f.q, &f.q_bytes, f.q.size(), connected, &f.exchanged, verdict);
    for (Delivered &d : f.q) free(d.raw);
    r.budget_hold = f.hold_until;
    return 1;
}

int abandon(Run &r) {
    if (!r.failed()) idx_db_peer_bad(r.db, r.peer);
    r.project();
    return 1;
}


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
    if (!r.db_ok()) return 0;
    r.rep->rewalk_to = done;
    if (done < to) {
        r.say("wallet re-walk: stopped at height %" PRId64 " (%s) \xE2\x80\x94 resumed on the next run\n", done,
              w.msg);
        return 1;
    }
    if (r.rebuild_mark != -2) r.write([&] { idx_db_rebuild_clear(r.db, r.rebuild_mark); });
    if (r.rewalk_flag) r.write([&] { idx_db_flag_set(r.db, "wallet_rewalk_v1"); });
    r.walk_from = -1;
    if (!r.db_ok()) return 0;
    r.say("wallet re-walk: outputs rebuilt up to height %" PRId64 "\n", to);
    return 1;
}

}  // namespace

// Block loop: turns of getblocks with the chosen peer until it has had nothing new for a
// few turns (caught up), hangs up (never called caught up: it did not show us its tip), or
// the stop word is set. An owed wallet re-walk goes first, from the same peer.
int phase_block_loop(Run &r, const sync_params *p, const Handshake &used) {
    const idx_coin *coin = r.coin;
    r.say("connected %s, syncing from height %" PRId64 " (activation %" PRId64 ", peer height %" PRId64
          ", agent %s)\n", r.peer, r.tip + 1, r.activation, used.height, used.agent);
    idx_sync_run_progress.store(SYNC_RUN_CONNECTED);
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
        if (!r.db_ok()) return 0;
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
    if (!r.db_ok()) return 0;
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
    peer_tip_raise(r.tip_key, PEER_TIP_CAUGHT_UP, r.tip);
    if (used.height > 0 && r.tip >= used.height) s_parity.store(net_now());
    if (p->digest) {
        sm_state_digest(r.ctx.state, r.rep->state_digest);
        sm_state_ecmh(r.ctx.state, r.rep->state_ecmh);
        r.rep->has_digest = 1;
    }
    idx_db_peers_prune(r.db, net_now(), kPeerMaxAge, kPeerMaxRows);
    return 0;
}

}  // namespace sync_detail
