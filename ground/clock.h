// The process's one monotonic clock for timeouts and pacing: never steps with the wall clock.
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC).
int64_t mono_ms();
