// Coin parameters and the block statistics ring.
#include "indexer/coins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "statemachine/sm_rate.h"

namespace {

// Checkpoint hashes are written as people read them and held byte-reversed (internal order).
struct hash32 {
    uint8_t b[32];
};

// Takes lower-case digits only: any other letter counts as 0, so the literals below must be
// written in lower case.
constexpr int hexv(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
}

// The array reference admits only a literal of exactly 64 characters, so a hash of another length
// does not compile. The first pair goes last: DOGE_CP starts with ed and ends with b6, so b[31] is
// 0xed and b[0] is 0xb6.
constexpr hash32 display_hash(const char (&hex)[65]) {
    hash32 h{};
    for (int i = 0; i < 32; i++) h.b[31 - i] = (uint8_t)(hexv(hex[2 * i]) << 4 | hexv(hex[2 * i + 1]));
    return h;
}

constexpr hash32 DOGE_CP = display_hash("edd25ca20737057ae4c9a3d5933e5353c8ca5f2c8a397a0188e279b9e4b0fdb6");
constexpr hash32 VXO_CP = display_hash("cda615cf68e557b7bd452c440e19f2c28bb71dc4625ffc0540f2d37fd7fad1bb");
constexpr hash32 TESTNET_CP = display_hash("bb0a78264637406b6360aad926284d544d7049f45189db5664f3c4d07350559e");
constexpr hash32 REGTEST_CP = display_hash("3d2160a3b5dc4a9d62e7e66a295f70313ac808440ef7400d6c0772171ce973a5");

constexpr idx_coin make(const char *code, uint8_t m0, uint8_t m1, uint8_t m2, uint8_t m3,
                        uint16_t port, int64_t activation, int64_t cp_height, const hash32 &cp,
                        const char *seed1, const char *seed2, uint32_t limit, uint32_t chain,
                        uint32_t cp_bits, int64_t cp_time, int64_t prev_time) {
    idx_coin c{};
    c.code = code;
    c.magic[0] = m0;
    c.magic[1] = m1;
    c.magic[2] = m2;
    c.magic[3] = m3;
    c.port = port;
    c.activation = activation;
    c.checkpoint_height = cp_height;
    for (int i = 0; i < 32; i++) c.checkpoint_hash[i] = cp.b[i];
    c.subsidy = ORACLE_DEFAULT_SUBSIDY;
    c.seeds[0] = seed1;
    // The list ends at its first null, so a second host is kept only when there is a first.
    c.seeds[1] = seed1 ? seed2 : nullptr;
    c.seeds[2] = nullptr;
    c.pow_limit = limit;
    c.chain_id = chain;
    c.checkpoint_bits = cp_bits;
    c.checkpoint_time = cp_time;
    c.prev_time = prev_time;
    return c;
}

}  // namespace

// testnet and regtest pass 0 as the limit, which makes block_validate accept a block without
// parsing it and branch_weigh skip its proof-of-work and difficulty rules; their checkpoint bits
// and times are 0 and are not used by those checks.
const idx_coin COINS[IDX_NCOINS] = {
    make("doge", 0xC0, 0xC0, 0xC0, 0xC0, 22556, 0, 6264000, DOGE_CP, "seed.multidoge.org",
         "seed2.multidoge.org", 0x1E0FFFFF, 98, 0x1A00969D, 1782425940, 1782425922),
    make("vxo", 0xC0, 0xA0, 0xF0, 0xE0, 33874, 1130000, 1119000, VXO_CP, "seed.vexocoin.net",
         "seed2.vexocoin.net", 0x1E0FFFFF, 63, 0x196AC0DC, 1783774438, 1783774393),
    make("testnet", 0xFC, 0xC1, 0xB7, 0xDC, 44556, 0, 0, TESTNET_CP, nullptr, nullptr, 0, 0, 0, 0,
         0),
    make("regtest", 0xFA, 0xBF, 0xB5, 0xDA, 18444, 0, 0, REGTEST_CP, nullptr, nullptr, 0, 0, 0, 0,
         0),
};

const idx_coin *idx_coin_find(const char *code) {
    if (!code) return nullptr;
    for (const idx_coin &c : COINS)
        if (strcmp(c.code, code) == 0) return &c;
    return nullptr;
}

uint16_t idx_coin_port(const char *code) {
    const idx_coin *c = idx_coin_find(code);
    return c ? c->port : 0;
}

// ---- block statistics ring ----

oracle_ring *oracle_new() {
    // Zeroed memory lets oracle_free run on a half-built ring, since free ignores null. The
    // entries themselves wait for the first oracle_record.
    oracle_ring *r = (oracle_ring *)calloc(1, sizeof *r);
    if (!r) return nullptr;
    r->subsidy = ORACLE_DEFAULT_SUBSIDY;
    r->work_a = (int64_t *)malloc(sizeof(int64_t) * ORACLE_RATE_SPAN);
    r->work_b = (int64_t *)malloc(sizeof(int64_t) * ORACLE_RATE_SPAN);
    r->work_c = (int64_t *)malloc(sizeof(int64_t) * ORACLE_RATE_SPAN);
    if (!r->work_a || !r->work_b || !r->work_c) {
        oracle_free(r);
        return nullptr;
    }
    return r;
}

void oracle_set_subsidy(oracle_ring *ring, int64_t subsidy) {
    if (ring && subsidy > 0) ring->subsidy = subsidy;
}

void oracle_free(oracle_ring *ring) {
    if (!ring) return;
    free(ring->entries);
    free(ring->work_a);
    free(ring->work_b);
    free(ring->work_c);
    free(ring);
}

// Index of the first entry whose height is at or above h (entries ascend by height).
static int32_t first_at_or_above(const oracle_ring *r, int64_t h) {
    int32_t lo = 0, hi = r->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (r->entries[mid].height < h)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int32_t oracle_rollback(oracle_ring *ring, int64_t height) {
    if (!ring) return 0;
    // Only the count shrinks; the memory stays for later appends. The entry at the height goes
    // too, so a caller that wants to keep block 500 passes 501.
    ring->count = first_at_or_above(ring, height);
    return ring->count;
}

int oracle_record(oracle_ring *ring, int64_t height, int64_t time, int64_t coinbase,
                  int64_t bytes) {
    if (!ring) return 0;
    // Trimming first keeps the heights strictly ascending, which the binary search relies on:
    // recording 500 on a ring that ends at 503 drops 500 to 503 and appends the new 500.
    oracle_rollback(ring, height);
    if (ring->count == ring->capacity) {
        if (ring->capacity > INT32_MAX / 2) return 0;
        int32_t cap = ring->capacity ? ring->capacity * 2 : 1024;
        // The result gets its own variable because a failed realloc leaves the old array alive and
        // still owned by the ring.
        oracle_entry *e = (oracle_entry *)realloc(ring->entries, sizeof(oracle_entry) * (size_t)cap);
        if (!e) {
            fprintf(stderr, "oracle: out of memory recording block %lld\n", (long long)height);
            return 0;
        }
        ring->entries = e;
        ring->capacity = cap;
    }
    ring->entries[ring->count++] = {height, time, coinbase, bytes};
    return 1;
}

// Only entries below the height are read, so a ring that already holds the block or later ones
// gives the same answer. The work arrays are written although the ring is const, so two calls on
// one ring must not overlap.
void oracle_for_height(const oracle_ring *ring, int64_t height, int64_t *mtp, uint64_t *rate) {
    if (!ring) {
        if (mtp) *mtp = sm_mtp(nullptr, 0);
        if (rate) *rate = (uint64_t)sm_oracle_rate(nullptr, nullptr, nullptr, 0);
        return;
    }
    int32_t below = first_at_or_above(ring, height);  // entries [0, below) are below height
    if (mtp) {
        int64_t times[ORACLE_MTP_SPAN];
        int32_t n = below < ORACLE_MTP_SPAN ? below : ORACLE_MTP_SPAN;
        for (int32_t i = 0; i < n; i++) times[i] = ring->entries[below - n + i].time;
        *mtp = sm_mtp(times, n);
    }
    if (rate) {
        // Heights in [height - 10,081, height - 1]: the tail of the entries below the height.
        int32_t start = first_at_or_above(ring, height - ORACLE_RATE_SPAN);
        // For height 20,000 with no gaps, start is the entry of 9,919 and below that of 20,000, so
        // n is 10,081, a full window. The cap on the next line keeps the writes inside the work
        // arrays.
        int32_t n = below - start;
        if (n > ORACLE_RATE_SPAN) n = ORACLE_RATE_SPAN;
        for (int32_t i = 0; i < n; i++) {
            const oracle_entry &e = ring->entries[start + i];
            ring->work_a[i] = e.coinbase;
            // The ring's present subsidy is used for each entry, so oracle_set_subsidy also
            // changes the rates of heights recorded before it.
            ring->work_b[i] = ring->subsidy;
            ring->work_c[i] = e.bytes;
        }
        *rate = (uint64_t)sm_oracle_rate(ring->work_a, ring->work_b, ring->work_c, n);
    }
}
