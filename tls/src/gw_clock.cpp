#include "tls/src/gw_clock.h"

#include <time.h>

#include "indexer/p2p_wire.h"

int64_t gw_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The offset tests added: net_now() less the wall clock, read within one second.
    int64_t off = 0;
    for (int i = 0; i < 3; i++) {
        time_t a = time(nullptr);
        int64_t n = net_now();
        if (time(nullptr) == a) {
            off = n - (int64_t)a;
            break;
        }
    }
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + off * 1000;
}
