// The process's clocks: one monotonic clock for timeouts and pacing (never steps with the
// wall clock), and one wall clock for the timers that keep Unix time (peers, bans, retries).
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC).
int64_t mono_ms();

// The wall clock of the network timers: Unix seconds plus an offset that tests advance. A
// test may hold the seconds still, so that only its own advances move the clock; reset lets
// go.
int64_t net_now();
void net_clock_advance(int64_t seconds);
void net_clock_hold(int on);
void net_clock_reset();
