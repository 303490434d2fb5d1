// Connection snapshot and crawl status behind sequence counters (see snapshot.h).
#include "indexer/snapshot.h"

#include <atomic>
#include <cstring>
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

namespace {

// The best of a height over the greeted connections.
int64_t best_live(int64_t (*height)(const conn_record &)) {
    static thread_local conn_record recs[CONN_SNAPSHOT_MAX];
    int n = idx_serve_conns(recs, CONN_SNAPSHOT_MAX);
    int64_t best = 0;
    for (int i = 0; i < n; i++)
        if (recs[i].connected && recs[i].handshaken && height(recs[i]) > best) best = height(recs[i]);
    return best;
}

}  // namespace

int64_t idx_serve_best_height() { return best_live(conn_record_height); }

int64_t idx_serve_shown_height() {
    return best_live([](const conn_record &r) { return r.shown_height; });
}

void crawl_status_publish(const crawl_status *st) { g_crawl.write(*st); }

uint32_t idx_crawl_status(crawl_status *out) { return g_crawl.read(out); }
