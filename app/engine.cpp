// The chain sync thread and crawl requests.
#include "app/engine.h"
#include "app/engine_internal.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ground/dbfile.h"
#include "indexer/crawl.h"
#include "indexer/indexer.h"
#include "indexer/p2p_wire.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"
#include "ui/winkit.h"

engine_facade g_eng;

namespace {

constexpr const char *AGENT = "/vexonet-desktop:" VEXONET_VERSION "/";

void copy_text(char *dst, size_t cap, const char *src) {
    std::snprintf(dst, cap, "%s", src ? src : "");
}

// A line cut to fit ends on a whole UTF-8 character.
void copy_line(char *dst, size_t cap, const char *src) {
    size_t n = std::strlen(src);
    if (n >= cap) {
        n = cap - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// A connected, handshaken peer that carries a mesh link or runs this application.
int mesh_peer_connected() {
    static thread_local conn_record recs[CONN_SNAPSHOT_MAX];
    int n = idx_serve_conns(recs, CONN_SNAPSHOT_MAX);
    for (int i = 0; i < n; i++) {
        const conn_record &r = recs[i];
        if (r.connected && r.handshaken &&
            (r.mesh_link || std::strncmp(r.agent, "/vexonet-", 9) == 0))
            return 1;
    }
    return 0;
}

// A chain db found damaged (or read-only) stays so, and every run refuses it the same way: the
// launch log hears a cause once, again when it changes or after a run got past it.
bool line_is_news(const sync_report &rep, const char *db_path) {
    switch (rep.outcome) {
        case SYNC_DB_DAMAGED: case SYNC_DB_READONLY:
            return idx_say_once(IDX_SAY_SYNC_RUN, db_path, rep.line) == 1;
        default:
            idx_say_forget(IDX_SAY_SYNC_RUN, db_path);
            return true;
    }
}

// Sleeps in short slices up to `seconds`; true when the wait should end early.
template <class Pred>
void pause_until(int seconds, Pred wake) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (wake())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void *sync_thread(void *) {
    pause_until(g_eng.first_wait_s.load(), [] { return g_eng.stop.load() != 0; });
    while (!g_eng.stop.load()) {
        {
            // The last run's progress must not pass for this one's before it resets it.
            std::lock_guard<std::mutex> lk(g_eng.mu);
            idx_sync_run_progress.store(0);
            g_eng.in_progress = 1;
        }
        // An empty seed list leaves the sync its own default peer.
        sync_params p{};
        p.coin = g_eng.coin;
        p.db_path = g_eng.db_path;
        p.peers = g_eng.seeds;
        sync_report rep;
        int rc = sync_once(&p, &rep);
        // The line that says how the run ended goes to the launch log, as the command's does.
        if (line_is_news(rep, g_eng.db_path) && rep.line[0])
            std::fprintf(stderr, "%s\n", rep.line);
        // How the run ended goes to the status as it is: a full disk, a damaged db or a peer
        // on another chain is no unreachable peer.
        {
            std::lock_guard<std::mutex> lk(g_eng.mu);
            g_eng.last_result = rc;
            g_eng.outcome = rep.outcome;
            g_eng.other_chain = rep.other_chain;
            copy_line(g_eng.line, sizeof g_eng.line, rep.line);
            g_eng.runs++;
            g_eng.in_progress = 0;
        }
        // What a new block changes (an op it confirmed, a claim it lets go out) is shown now,
        // not at the window's next once-a-second tick.
        if (rep.connected > 0 || rep.reorg_depth > 0) {
            g_eng.news.store(1);
            winkit_wake();
        }
        if (g_eng.stop.load())
            break;
        if (g_eng.crawl_req.exchange(0)) {
            if (!idx_self_seed.load() && !mesh_peer_connected()) {
                g_eng.crawl_running.store(1);
                g_eng.crawl_stop.store(0);
                idx_crawl(g_eng.coin, g_eng.db_path, nullptr, 64, &g_eng.crawl_stop);
                g_eng.crawl_running.store(0);
            }
        }
        uint64_t seq = idx_serve_stage_seq.load();
        pause_until(g_eng.pause_s.load(), [seq] {
            return g_eng.stop.load() || g_eng.crawl_req.load() || idx_serve_stage_seq.load() != seq;
        });
    }
    std::lock_guard<std::mutex> lk(g_eng.mu);
    g_eng.started = 0;
    return nullptr;
}

// The thread's share of engine_status.
void run_state(eng_status *out) {
    std::lock_guard<std::mutex> lk(g_eng.mu);
    out->started = g_eng.started;
    out->in_progress = g_eng.in_progress;
    out->last_result = g_eng.last_result;
    out->runs = g_eng.runs;
    out->outcome = g_eng.outcome;
    out->other_chain = g_eng.other_chain;
    std::snprintf(out->line, sizeof out->line, "%s", g_eng.line);
    std::snprintf(out->db_path, sizeof out->db_path, "%s", g_eng.db_path);
    std::snprintf(out->coin, sizeof out->coin, "%s", g_eng.coin);
}

} // namespace

int engine_start(const char *coin, const char *db_path, const char *seeds) {
    std::lock_guard<std::mutex> ctl(g_eng.ctl);
    {
        std::lock_guard<std::mutex> lk(g_eng.mu);
        if (g_eng.started || g_eng.has_thread)
            return 1;
    }
    idx_sync_agent.store(AGENT);
    engine_set_run_state(run_state);
    // The texts are written before the thread exists and only read afterwards.
    copy_text(g_eng.coin, sizeof g_eng.coin, coin);
    copy_text(g_eng.db_path, sizeof g_eng.db_path, db_path);
    copy_text(g_eng.seeds, sizeof g_eng.seeds, seeds);
    engine_read_use(g_eng.db_path);
    g_eng.stop.store(0);
    idx_sync_stop.store(0);
    {
        std::lock_guard<std::mutex> lk(g_eng.mu);
        g_eng.last_result = -1;
        g_eng.other_chain = 0;
        g_eng.line[0] = 0;
        g_eng.runs = 0;
        g_eng.in_progress = 0;
        g_eng.started = 1;
    }
    try {
        g_eng.thread = std::thread(sync_thread, nullptr);
    } catch (...) {
        std::lock_guard<std::mutex> lk(g_eng.mu);
        g_eng.started = 0;
        return 0;
    }
    g_eng.has_thread = 1;
    return 1;
}

void engine_stop() {
    std::lock_guard<std::mutex> ctl(g_eng.ctl);
    int started;
    {
        std::lock_guard<std::mutex> lk(g_eng.mu);
        started = g_eng.started;
    }
    if (started || g_eng.has_thread) {
        g_eng.stop.store(1);
        g_eng.crawl_stop.store(1);
        idx_sync_stop.store(1);
        if (g_eng.has_thread) {
            g_eng.thread.join();
            g_eng.has_thread = 0;
        }
        idx_sync_stop.store(0);
        g_eng.crawl_req.store(0);
    }
    engine_read_close();
}

void engine_stop_request() {
    std::lock_guard<std::mutex> ctl(g_eng.ctl);
    if (!g_eng.has_thread) return;
    g_eng.stop.store(1);
    g_eng.crawl_stop.store(1);
    idx_sync_stop.store(1);
}

void engine_crawl_start() {
    {
        std::lock_guard<std::mutex> lk(g_eng.mu);
        if (!g_eng.started)
            return;
    }
    if (idx_self_seed.load())
        return;
    if (mesh_peer_connected())
        return;
    g_eng.crawl_req.store(1);
}

void engine_crawl_stop() {
    g_eng.crawl_req.store(0);
    g_eng.crawl_stop.store(1);
}

int engine_crawl_busy() { return g_eng.crawl_req.load() || g_eng.crawl_running.load() ? 1 : 0; }

int engine_take_news() { return g_eng.news.exchange(0); }

void engine_set_pauses(int pause_s, int first_wait_s) {
    g_eng.pause_s.store(pause_s < 0 ? 0 : pause_s);
    g_eng.first_wait_s.store(first_wait_s < 0 ? 0 : first_wait_s);
}
