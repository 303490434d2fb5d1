// The gateway's clock for its deadlines and idle limits: monotonic milliseconds plus the
// offset that tests advance on the program's one clock (net_clock_advance).
#pragma once
#include <cstdint>

int64_t gw_now_ms();
