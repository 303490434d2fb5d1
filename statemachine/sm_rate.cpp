/*
 * Derives a median time and a clamped fee rate from arrays the caller passes in. Both functions
 * work on their own copies, so the inputs keep their order, and both return a fixed fallback when
 * there is too little data.
 */
#include "statemachine/sm_rate.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {
constexpr int MTP_SPAN = 11;
constexpr size_t RATE_MIN_SAMPLES = 1000;
constexpr int64_t RATE_FACTOR = 200;
constexpr int64_t RATE_CAP = 100000000;
}  // namespace

int cmp_i64(const void *a, const void *b) {
    // Comparing instead of subtracting avoids overflow for values far apart.
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return (x > y) - (x < y);
}

int64_t sm_mtp(const int64_t *times, int32_t count) {
    if (count <= 0 || !times) return 0;
    int n = count < MTP_SPAN ? count : MTP_SPAN;
    int64_t t[MTP_SPAN];
    // Takes the entries at the end of the array; with 4 times the result is t[2], the third
    // smallest.
    for (int i = 0; i < n; i++) t[i] = times[count - n + i];
    std::sort(t, t + n);
    return t[n / 2];
}

int64_t sm_oracle_rate(const int64_t *a, const int64_t *b, const int64_t *c, int32_t count) {
    if (count <= 0 || !a || !b || !c) return 1;
    std::vector<int64_t> samples;
    samples.reserve((size_t)count);
    for (int32_t i = 0; i < count; i++) {
        // a - b spans up to 2^64 - 1, so it is taken in 128 bits.
        __int128 fee = (__int128)a[i] - (__int128)b[i];
        if (fee <= 0) continue;
        uint64_t divisor = c[i] < 2 ? 1 : (uint64_t)c[i];
        // A fee of 2500 over 1000 gives 2; a fee below the divisor gives 0 and is not counted as a
        // sample.
        uint64_t sample = (uint64_t)fee / divisor;
        if (sample >= 1 && sample <= (uint64_t)INT64_MAX) samples.push_back((int64_t)sample);
    }
    if (samples.size() < RATE_MIN_SAMPLES) return 1;
    // Lower median: the element a full sort would put at (n - 1) / 2.
    auto mid = samples.begin() + (samples.size() - 1) / 2;
    std::nth_element(samples.begin(), mid, samples.end());
    // Widened because 200 times a large sample can exceed 64 bits. A median of 3 gives 600, and
    // medians from 500000 up give the cap.
    __int128 rate = (__int128)RATE_FACTOR * *mid;
    if (rate > RATE_CAP) return RATE_CAP;
    if (rate < 1) return 1;
    return (int64_t)rate;
}
