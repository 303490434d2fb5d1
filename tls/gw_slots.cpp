#include "tls/gw_slots.h"

#include <sys/resource.h>

#include <chrono>

#include "tls/gw_clock.h"

namespace {

// Files kept for everything else the process holds (databases, peers, the log, ...).
constexpr long FD_RESERVE = 256;
// Files per slot of both tables together: the door's two sockets, the proxy's two and the
// two wake-ups of a relay that runs on two threads.
constexpr long FD_PER_SLOT = 6;

int cap_of(gw_slots *t) { return t->cap > 0 ? t->cap : gw_slots_fd_cap(); }

bool stopping(const std::atomic<int> *stop) { return stop && stop->load() != 0; }

// Asks the relay idle the longest (at least GW_YIELD_IDLE_MS) to give way, unless as many
// as are waiting have been asked already and have not yet ended; under t->mu.
void kick_one(gw_slots *t, int cap) {
    int64_t now = gw_now_ms();
    int best = -1, asked = 0;
    int64_t oldest = now - GW_YIELD_IDLE_MS;
    for (int i = 0; i < cap; i++) {
        gw_slots::slot &s = t->s[i];
        if (s.state.load() == 0) continue;
        if (s.kick.load()) {
            asked++;
            continue;
        }
        if (s.state.load() != 2) continue;
        int64_t l = s.last.load();
        if (l <= oldest) {
            oldest = l;
            best = i;
        }
    }
    if (best >= 0 && asked < t->waiting) t->s[best].kick.store(1);
}

}  // namespace

int gw_slots_fd_cap() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return GW_SLOTS_MAX;
    long n = ((long)rl.rlim_cur - FD_RESERVE) / FD_PER_SLOT;
    if (n < 8) n = 8;
    return n > GW_SLOTS_MAX ? GW_SLOTS_MAX : (int)n;
}

void gw_slots_raise_fd_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = 4096;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        rl.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void gw_slots_set_cap(gw_slots *t, int cap) {
    std::lock_guard<std::mutex> lk(t->mu);
    t->cap = cap < 0 ? 0 : cap > GW_SLOTS_MAX ? GW_SLOTS_MAX : cap;
}

int gw_slot_take(gw_slots *t, const std::atomic<int> *stop) {
    std::unique_lock<std::mutex> lk(t->mu);
    int64_t deadline = gw_now_ms() + GW_SLOT_WAIT_MS;
    bool counted = false;
    for (;;) {
        int cap = cap_of(t);
        if (t->used < cap) {
            for (int i = 0; i < cap; i++) {
                gw_slots::slot &s = t->s[i];
                if (s.state.load() != 0) continue;
                s.kick.store(0);
                s.last.store(gw_now_ms());
                s.state.store(1);
                t->used++;
                if (counted) t->waiting--;
                return i;
            }
        }
        if (!counted) {
            if (t->waiting >= GW_SLOTS_WAITERS) return -1;
            t->waiting++;
            counted = true;
        }
        if (stopping(stop) || gw_now_ms() >= deadline) {
            t->waiting--;
            return -1;
        }
        kick_one(t, cap);
        // Relays look at their kick within their 500 ms poll; a slot given back wakes us.
        t->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
}

void gw_slot_give(gw_slots *t, int i) {
    if (i < 0 || i >= GW_SLOTS_MAX) return;
    {
        std::lock_guard<std::mutex> lk(t->mu);
        t->s[i].state.store(0);
        t->s[i].kick.store(0);
        t->used--;
    }
    t->cv.notify_all();
}

void gw_slot_relaying(gw_slots *t, int i) {
    if (i < 0 || i >= GW_SLOTS_MAX) return;
    t->s[i].last.store(gw_now_ms());
    t->s[i].state.store(2);
}

void gw_slot_touch(gw_slots *t, int i, int64_t at) {
    if (i >= 0 && i < GW_SLOTS_MAX) t->s[i].last.store(at);
}

int gw_slot_kicked(gw_slots *t, int i) {
    return i >= 0 && i < GW_SLOTS_MAX && t->s[i].kick.load() != 0;
}

int gw_slots_used(gw_slots *t) {
    std::lock_guard<std::mutex> lk(t->mu);
    return t->used;
}
