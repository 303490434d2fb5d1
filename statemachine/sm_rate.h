// Median time past and the price-oracle rate: pure functions of recent blocks.
#pragma once
#include <cstdint>

// Ascending comparison of two int64_t (qsort style): -1, 0 or 1.
int cmp_i64(const void *a, const void *b);

// Median time past of the last up to 11 times (the upper middle for an even count); 0 when
// count <= 0.
int64_t sm_mtp(const int64_t *times, int32_t count);

// 200 x the lower median of the per-byte fee samples floor((a[i] - b[i]) / max(c[i], 1)),
// clamped to 1..100,000,000; 1 with fewer than 1,000 samples. Fees at or below zero are not
// samples.
int64_t sm_oracle_rate(const int64_t *a, const int64_t *b, const int64_t *c, int32_t count);
