// Connection snapshot and crawl status behind sequence counters (see snapshot.h).
#include "indexer/snapshot.h"

#include "ground/clock.h"

#include <atomic>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <sched.h>
#include <type_traits>

namespace {

// A sequence-locked record. The payload is held in atomic words written and read relaxed,
// ordered by the counter and fences, so a reader's copy is race-free; a torn copy is
// detected by the counter and retried.
template <class T>
struct seq_box {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr size_t WORDS = (sizeof(T) + 7) / 8;
    std::atomic<uint32_t> seq{0};
    std::atomic<uint64_t> words[WORDS]{};

    void write(const T &v) {
        uint64_t tmp[WORDS] = {};
        memcpy(tmp, &v, sizeof(T));
        uint32_t s = seq.load(std::memory_order_relaxed);
        seq.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < WORDS; i++) words[i].store(tmp[i], std::memory_order_relaxed);
        seq.store(s + 2, std::memory_order_release);
    }
    uint32_t read(T *out) const {
        uint64_t tmp[WORDS];
        for (;;) {
            uint32_t s1 = seq.load(std::memory_order_acquire);
            if (s1 & 1) {
                sched_yield();
                continue;
            }
            for (size_t i = 0; i < WORDS; i++) tmp[i] = words[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            uint32_t s2 = seq.load(std::memory_order_relaxed);
            if (s1 == s2) {
                memcpy(out, tmp, sizeof(T));
                return s1;
            }
        }
    }
};

struct conns_data {
    int32_t count;
    conn_record recs[CONN_SNAPSHOT_MAX];
};

seq_box<conns_data> g_conns;
seq_box<crawl_status> g_crawl;

// Host and port of "host" or "host:port" (port 0 when none is given, or when what follows
// the last ':' is not all digits: then the whole text is the host).
uint16_t host_port(const char *text, char *out, size_t cap) {
    const char *c = strrchr(text, ':');
    size_t n = strlen(text);
    unsigned port = 0;
    if (c && c[1]) {
        const char *d = c + 1;
        unsigned v = 0;
        while (*d >= '0' && *d <= '9' && v <= 65535) v = v * 10 + unsigned(*d++ - '0');
        if (!*d && v <= 65535) {
            n = (size_t)(c - text);
            port = v;
        }
    }
    if (n >= cap) n = cap - 1;
    memcpy(out, text, n);
    out[n] = 0;
    return (uint16_t)port;
}

}  // namespace

void conns_publish(const conn_record *recs, int count) {
    static conns_data d;  // one writer thread (the mesh thread)
    if (count < 0) count = 0;
    if (count > CONN_SNAPSHOT_MAX) count = CONN_SNAPSHOT_MAX;
    memset(&d, 0, sizeof d);
    d.count = count;
    if (count) memcpy(d.recs, recs, sizeof(conn_record) * (size_t)count);
    g_conns.write(d);
}

int idx_serve_conns(conn_record *out, int max) {
    static thread_local conns_data d;
    g_conns.read(&d);
    int n = d.count < max ? d.count : max;
    if (n < 0) n = 0;
    if (n) memcpy(out, d.recs, sizeof(conn_record) * (size_t)n);
    return n;
}

namespace {

// The serve loop's open connection to the peer named by text ("host" or "host:port"): its
// peer text or, for a slot it dialed, its dial host and port must match; a port given must
// match too (another node on the same host is another peer). Live: also greeted. A slot
// waiting to dial holds nothing. nullptr when none.
const conn_record *serve_peer_find(const char *text, bool live) {
    if (!text || !*text) return nullptr;
    static thread_local conn_record recs[CONN_SNAPSHOT_MAX];
    int n = idx_serve_conns(recs, CONN_SNAPSHOT_MAX);
    char host[80];
    uint16_t port = host_port(text, host, sizeof host);
    for (int i = 0; i < n; i++) {
        conn_record &r = recs[i];
        r.peer[sizeof r.peer - 1] = 0;
        r.dial_host[sizeof r.dial_host - 1] = 0;
        if (!r.connected || (live && !r.handshaken)) continue;
        char ph[80];
        uint16_t pp = host_port(r.peer, ph, sizeof ph);
        const bool by_peer = strcmp(ph, host) == 0 && (!port || pp == port);
        const bool by_dial = r.outbound && r.dial_host[0] && strcmp(r.dial_host, host) == 0 &&
                             (!port || r.port == port);
        if (by_peer || by_dial) return &r;
    }
    return nullptr;
}

}  // namespace

int idx_serve_peer_held(const char *text) { return serve_peer_find(text, false) != nullptr; }

int idx_serve_peer_live(const char *text, conn_record *out) {
    const conn_record *r = serve_peer_find(text, true);
    if (r && out) *out = *r;
    return r != nullptr;
}

void crawl_status_publish(const crawl_status *st) { g_crawl.write(*st); }

uint32_t idx_crawl_status(crawl_status *out) { return g_crawl.read(out); }

namespace {

// A record no connection has held for this long counts no more (the sync's own connection
// to a peer closes between runs, 20 s apart at most, and its next run greets it again).
constexpr int64_t kTipLingerS = 60;
constexpr int kTips = 96;

std::mutex g_tips_mu;
peer_tip g_tips[kTips];

bool counts(const peer_tip &t, int64_t now) { return t.key[0] && (t.open > 0 || now - t.closed_at < kTipLingerS); }

// The record of a key, under the lock: null when there is none (make: a fresh one, taking
// the place of one that counts no more, else of the one closed longest ago).
peer_tip *tip_find(const char *key, bool make, int64_t now) {
    if (!key || !*key) return nullptr;
    peer_tip *spare = nullptr;
    for (peer_tip &t : g_tips) {
        if (t.key[0] && !strcmp(t.key, key)) return &t;
        if (!make) continue;
        if (!spare || (!counts(t, now) && counts(*spare, now)) ||
            (t.open == 0 && spare->open > 0) || (t.open == 0 && spare->open == 0 && t.closed_at < spare->closed_at))
            spare = &t;
    }
    if (!spare || (spare->open > 0)) return nullptr;  // every record held: the table is full
    memset(spare, 0, sizeof *spare);
    snprintf(spare->key, sizeof spare->key, "%s", key);
    return spare;
}

}  // namespace

void peer_tip_open(const char *key) {
    std::lock_guard<std::mutex> lk(g_tips_mu);
    const int64_t now = net_now();
    peer_tip *t = tip_find(key, true, now);
    if (!t) return;
    // Nothing held it for a while: what it showed then may be gone (it restarted, say).
    if (!counts(*t, now)) {
        t->greeted = t->shown = t->line = 0;
        t->empty = 0;
    }
    t->open++;
}

void peer_tip_close(const char *key) {
    std::lock_guard<std::mutex> lk(g_tips_mu);
    peer_tip *t = tip_find(key, false, 0);
    if (!t || t->open <= 0) return;
    if (--t->open == 0) t->closed_at = net_now();
}

void peer_tip_raise(const char *key, peer_tip_via via, int64_t height) {
    if (height < 0) return;
    std::lock_guard<std::mutex> lk(g_tips_mu);
    const int64_t now = net_now();
    peer_tip *t = tip_find(key, true, now);
    if (!t) return;
    if (t->open == 0 && !counts(*t, now)) {  // raised without a connection: counts a while, afresh
        t->greeted = t->shown = t->line = 0;
        t->empty = 0;
        t->closed_at = now;
    }
    switch (via) {
        case PEER_TIP_GREETED:
            t->greeted = height;
            break;
        case PEER_TIP_SHOWN:
            if (height > t->shown) t->shown = height;
            break;
        case PEER_TIP_CAUGHT_UP:
            if (height > t->shown) t->shown = height;
            if (t->greeted > height) t->greeted = height;
            break;
        case PEER_TIP_LINE:
            t->line = height;
            break;
        case PEER_TIP_EMPTY:
            t->empty = 1;
            return;
    }
    if (peer_tip_height(*t) > 0) t->empty = 0;
}

int peer_tip_get(const char *key, peer_tip *out) {
    std::lock_guard<std::mutex> lk(g_tips_mu);
    const peer_tip *t = tip_find(key, false, 0);
    if (!t || !counts(*t, net_now())) return 0;
    if (out) *out = *t;
    return 1;
}

peer_tip_net peer_tips_network() {
    peer_tip_net n{};
    int any_empty = 0;
    std::lock_guard<std::mutex> lk(g_tips_mu);
    const int64_t now = net_now();
    for (const peer_tip &t : g_tips) {
        if (!counts(t, now)) continue;
        n.told = 1;
        any_empty |= t.empty;
        if (peer_tip_height(t) > n.height) n.height = peer_tip_height(t);
        if (t.line > n.line) n.line = t.line;
    }
    n.all_empty = any_empty && n.height == 0 && n.line == 0;
    return n;
}

int64_t peer_tips_beyond(const char *except) {
    std::lock_guard<std::mutex> lk(g_tips_mu);
    const int64_t now = net_now();
    int64_t best = 0;
    for (const peer_tip &t : g_tips) {
        if (!counts(t, now) || (except && !strcmp(t.key, except))) continue;
        best = std::max(best, std::max(peer_tip_height(t), t.line));
    }
    return best;
}

void peer_tips_forget() {
    std::lock_guard<std::mutex> lk(g_tips_mu);
    memset(g_tips, 0, sizeof g_tips);
}
