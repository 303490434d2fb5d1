// Registry invariants after a folded block. Every violation is counted; only the
// first five are printed so a broken fold does not flood the output.
// The bounds are written out rather than taken from statemachine/sm_rules.h: a check
// should not call the code it checks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "selfcheck/sc_gen.h"

int cmp_namep(const void *a, const void *b) {
    const sm_row *ra = *(const sm_row *const *)a;
    const sm_row *rb = *(const sm_row *const *)b;
    return strcmp(ra->name, rb->name);
}

int sm_has_duplicate_name(const sm_state *s) {
    const int64_t n = s->n_rows;
    if (n < 2) return 0;
    std::vector<const sm_row *> refs((size_t)n);
    for (int64_t i = 0; i < n; i++) refs[(size_t)i] = &s->rows[i];
    qsort(refs.data(), refs.size(), sizeof refs[0], cmp_namep);
    for (size_t i = 1; i < refs.size(); i++)
        if (strcmp(refs[i - 1]->name, refs[i]->name) == 0) return 1;
    return 0;
}

namespace {
struct inv_count {
    int64_t mtp;
    int32_t n = 0;
    void hit(const char *msg) {
        if (n < 5) printf("INVARIANT VIOLATION @mtp %lld: %s\n", (long long)mtp, msg);
        n++;
    }
};
}  // namespace

int32_t sm_check_invariants(const sm_state *s, int64_t mtp) {
    inv_count v{mtp};
    const int64_t n = s->n_rows;
    if (sm_has_duplicate_name(s)) v.hit("duplicate name in owned set");
    // Sums in 128 bits: rows carry whatever the fold let through, overflow must not hide it.
    for (int64_t i = 0; i < n; i++) {
        const sm_row &r = s->rows[i];
        if (mtp >= r.lease_expiry) v.hit("row with lapsed lease survived preblock");
        if ((__int128)mtp + 31536000 < r.lease_expiry) v.hit("lease_expiry exceeds mtp + MAX_LEASE");
        if (r.st == SM_OWNED) continue;
        if (r.st > 3) {
            v.hit("row in an unknown state");
            continue;
        }
        if ((__int128)r.lease_expiry < (__int128)r.offer_expiry + REORG_BUFFER)
            v.hit("offer_expiry + REORG_BUFFER > lease_expiry");
        if (r.st == SM_LISTED && (uint64_t)r.price <= 2) v.hit("listed below price floor");
        if (r.st == SM_RESERVED) {
            if (r.offer_expiry < r.reserve_expiry) v.hit("reserve_expiry > offer_expiry (nesting)");
            if ((unsigned __int128)(uint64_t)r.price < (unsigned __int128)r.burn_leg + r.pay_leg)
                v.hit("price < deposit legs (settle would underflow)");
        }
    }
    return v.n;
}
