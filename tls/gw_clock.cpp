#include "tls/gw_clock.h"

#include <time.h>

#include "ground/clock.h"

int64_t gw_now_ms() {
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
    return mono_ms() + off * 1000;
}
