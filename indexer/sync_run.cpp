// The sync run's shared pieces: the process-wide values of the sync, the message helpers,
// the end line, and connecting or rolling back blocks on the run's tip.
#include "indexer/sync_run.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

#include "indexer/p2p_wire.h"
#include "indexer/pow.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"

std::atomic<int> idx_sync_run_progress{0};

namespace sync_detail {

namespace {
constexpr sync_waits kDefaultWaits = {8000, 10000, 15000};

std::mutex g_extra_mu;
const idx_coin *g_extra[4];
int g_extra_n;
}  // namespace

std::atomic<int64_t> s_parity{0};
std::atomic<int> w_handshake{kDefaultWaits.handshake_ms};
std::atomic<int> w_turn{kDefaultWaits.turn_ms};
std::atomic<int> w_block{kDefaultWaits.block_ms};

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

void send_getheaders(int fd, const idx_coin *coin, const uint8_t (*loc)[32], int n) {
    uint8_t msg[4 + 1 + 32 * 32 + 32];
    n = std::clamp(n, 0, 32);
    size_t pos = 0;
    const uint32_t ver = NET_PROTOCOL_VERSION;
    for (int i = 0; i < 4; i++) msg[pos++] = uint8_t(ver >> (8 * i));
    put_varint(msg, &pos, uint64_t(n));
    for (int i = 0; i < n; i++, pos += 32) memcpy(msg + pos, loc[i], 32);
    memset(msg + pos, 0, 32);  // no stop hash: as far as the peer's answer goes
    pos += 32;
    send_msg(fd, coin, "getheaders", msg, pos);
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

void take_mends(Run &r, const idx_mends &m) {
    for (int i = 0; i < m.n && r.rep->mends < SYNC_MENDS_MAX; i++) {
        sync_mend &x = r.rep->mend[r.rep->mends++];
        x.kind = m.item[i].kind;
        snprintf(x.table, sizeof x.table, "%s", m.item[i].table);
        x.height = m.item[i].height;
    }
}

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
    bool far = r.batching && r.peer_known() - r.tip > kBatchBehind;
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
    if (r.batching) idx_sync_run_progress.store(SYNC_RUN_BLOCKS);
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

}  // namespace sync_detail

using namespace sync_detail;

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

void sync_parity_reset() {
    s_parity.store(0);
    peer_tips_forget();
}
