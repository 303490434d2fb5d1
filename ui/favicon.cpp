// The favicon cache and its fetcher thread. The screen asks every frame; the only blocking
// is the cache's mutex, never the network.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ground/clock.h"
#include "tls/loopget.h"
#include "ui/favicon.h"

namespace {

// px belongs to the cache and is set only on the way to FAV_READY; retry_at matters only in
// FAV_FAILED.
struct fav_entry {
    char name[40];
    int state;
    uint8_t *px;
    int w, h;
    int64_t retry_at;
};

// mu guards the entries, count, started and stop. Entries are only appended until favicon_stop
// clears them all.
struct fav_cache {
    std::mutex mu;
    std::condition_variable cv;
    fav_entry e[FAVICON_MAX];
    int count = 0;
    int started = 0;
    int stop = 0;
    std::thread th;
};
fav_cache g_fav;

size_t real_fetch(const char *host, const char *path, uint8_t **out, size_t max_len) {
    return tls_loopback_get(8443, host, path, out, max_len);
}
// Atomic because the worker loads it without holding mu while favicon_set_fetch may store another.
std::atomic<favicon_fetch_fn> g_fetch{real_fetch};

// The caller holds mu, and uses the returned entry only while holding it.
fav_entry *find(const char *name) {
    for (int i = 0; i < g_fav.count; i++)
        if (strcmp(g_fav.e[i].name, name) == 0) return &g_fav.e[i];
    return nullptr;
}

// Runs without mu, since both requests may block. The fetch function is loaded once, so both paths
// go through the same one.
uint8_t *fetch_icon(const char *name, int *w, int *h) {
    char host[64];
    snprintf(host, sizeof host, "%s.vexo", name);
    favicon_fetch_fn fetch = g_fetch.load();
    uint8_t *body = nullptr;
    size_t n = fetch(host, "/favicon.ico", &body, FAVICON_MAX_BODY);
    // Only a request that brought no body leads to the PNG path.
    if (n == 0) {
        free(body);
        body = nullptr;
        n = fetch(host, "/favicon.png", &body, FAVICON_MAX_BODY);
    }
    uint8_t *px = nullptr;
    // The length is capped again in case the fetch function reports more than it was allowed.
    if (n > 0 && body) px = decode_rgba_at(body, std::min(n, (size_t)FAVICON_MAX_BODY), w, h, 0);
    free(body);
    return px;
}

void worker() {
    for (;;) {
        // A private copy, because the lock is dropped during the fetch.
        char name[40];
        {
            std::unique_lock<std::mutex> lk(g_fav.mu);
            int pick = -1;
            // Stop is tested before the queue, so shutdown wins over waiting names. Otherwise the
            // lowest queued index is picked; it stays FAV_QUEUED while being fetched, and the
            // single worker cannot take it twice.
            g_fav.cv.wait(lk, [&] {
                if (g_fav.stop) return true;
                for (int i = 0; i < g_fav.count; i++)
                    if (g_fav.e[i].state == FAV_QUEUED) {
                        pick = i;
                        return true;
                    }
                return false;
            });
            if (g_fav.stop) return;
            memcpy(name, g_fav.e[pick].name, sizeof name);
        }
        int w = 0, h = 0;
        uint8_t *px = fetch_icon(name, &w, &h);
        std::lock_guard<std::mutex> lk(g_fav.mu);
        // Looked up afresh after the unlocked stretch; without an entry nobody would own the
        // pixels, so they are freed.
        fav_entry *e = find(name);
        if (!e) {
            free(px);
            continue;
        }
        if (px) {
            e->px = px;
            e->w = w;
            e->h = h;
            e->state = FAV_READY;
        } else {
            e->state = FAV_FAILED;
            e->retry_at = net_now() + FAVICON_RETRY_S;
        }
    }
}

}  // namespace

void favicon_set_fetch(favicon_fetch_fn fn) { g_fetch.store(fn ? fn : real_fetch); }

int favicon_query(const char *name, const uint8_t **px, int *w, int *h) {
    // At most 39 characters pass, so the copy below is never cut; a cut name would not match in
    // find and would be added again on each query.
    if (!name || !*name || strlen(name) >= sizeof(fav_entry::name)) return 0;
    std::lock_guard<std::mutex> lk(g_fav.mu);
    if (!g_fav.started) return 0;
    fav_entry *e = find(name);
    if (!e) {
        if (g_fav.count >= FAVICON_MAX) return 0;
        e = &g_fav.e[g_fav.count++];
        *e = fav_entry{};
        snprintf(e->name, sizeof e->name, "%s", name);
        e->state = FAV_QUEUED;
        g_fav.cv.notify_all();
        return FAV_QUEUED;
    }
    // A failed icon is retried only when somebody asks for it after its wait has passed.
    if (e->state == FAV_FAILED && net_now() >= e->retry_at) {
        e->state = FAV_QUEUED;
        g_fav.cv.notify_all();
    }
    // The pointer outlives the lock: a ready entry is not fetched again, so its pixels stay put
    // until favicon_stop.
    if (e->state == FAV_READY) {
        if (px) *px = e->px;
        if (w) *w = e->w;
        if (h) *h = e->h;
    }
    return e->state;
}

void favicon_boot() {
    std::lock_guard<std::mutex> lk(g_fav.mu);
    if (g_fav.started) return;
    g_fav.stop = 0;
    // The new worker blocks on mu until this function returns. If no thread can be created,
    // started stays 0 and a later call may try again.
    try {
        g_fav.th = std::thread(worker);
    } catch (...) {
        return;
    }
    g_fav.started = 1;
}

void favicon_stop() {
    {
        std::lock_guard<std::mutex> lk(g_fav.mu);
        if (!g_fav.started) return;
        g_fav.stop = 1;
        g_fav.cv.notify_all();
    }
    // Joined without mu, which the worker needs to see stop or to store its last result. A fetch
    // under way is waited for, and only then are the pixels freed.
    g_fav.th.join();
    std::lock_guard<std::mutex> lk(g_fav.mu);
    for (int i = 0; i < g_fav.count; i++) free(g_fav.e[i].px);
    memset(g_fav.e, 0, sizeof g_fav.e);
    g_fav.count = 0;
    g_fav.started = 0;
}
