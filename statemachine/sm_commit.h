// State commitments: the SMv1 digest (SHA-256 over a canonical, sorted serialisation) and
// the ECMH commitment (SHA-256 over three order-free multiset sums). The owner's address
// type, the claim scratch, the counters, the heights, time and rate are in neither.
#pragma once
#include <cstdint>

struct sm_state;

void sm_state_digest(const sm_state *st, uint8_t out[32]);
void sm_state_ecmh(const sm_state *st, uint8_t out[32]);

// The SMv1 orders over indexes into the state's tables (<0, 0, >0): names in byte order;
// commitments by hash bytes, then height (signed), then transaction index (unsigned);
// mutation heights by hash160 bytes.
int cmp_names(const sm_state *st, int32_t a, int32_t b);
int cmp_commits(const sm_state *st, int32_t a, int32_t b);
int cmp_muts(const sm_state *st, int32_t a, int32_t b);

// The records both commitments are made of; the buffers hold the largest record.
constexpr int SM_ROW_RECORD_MAX = 1 + 32 + 110;
constexpr int SM_COMMIT_RECORD = 52;
constexpr int SM_MUT_RECORD = 28;
struct sm_row;
struct sm_commit;
struct sm_mut;
int sm_row_record(const sm_row *r, uint8_t out[SM_ROW_RECORD_MAX]);
void sm_commit_record(const sm_commit *c, uint8_t out[SM_COMMIT_RECORD]);
void sm_mut_record(const sm_mut *m, uint8_t out[SM_MUT_RECORD]);
