/*
 * Reads a monotonic clock and a wall clock that can be frozen and shifted through two process-wide
 * atomics, the shift being added to real and frozen time alike.
 */
#include "ground/clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<int64_t> s_clock_offset{0};
std::atomic<int64_t> s_clock_held{0};  // 0: the real clock runs
}  // namespace

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t net_now() {
    const int64_t held = s_clock_held.load(std::memory_order_relaxed);
    return (held ? held : (int64_t)time(nullptr)) + s_clock_offset.load(std::memory_order_relaxed);
}
void net_clock_advance(int64_t seconds) { s_clock_offset.fetch_add(seconds); }
// Holding again freezes at the current real second.
void net_clock_hold(int on) { s_clock_held.store(on ? (int64_t)time(nullptr) : 0); }
void net_clock_reset() {
    s_clock_offset.store(0);
    s_clock_held.store(0);
}
