// Replay commands over a recorded history: rollback and replay must reproduce the same
// state whatever branch was folded in between (reorg, reorgfuzz), and carriers that do
// not decode must change nothing (meta).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "selfcheck/sc_gen.h"
#include "statemachine/sm_commit.h"

namespace {

// Upper bound on the recorded history; a larger count is silently cut to it. It also keeps the
// narrowing of the vector sizes to int32_t within range.
constexpr uint64_t REPLAY_MAX = 20000;
// Mixed into the seed of reorgfuzz's own stream so it differs from the generator's.
constexpr uint64_t REORGFUZZ_SALT = 0x7265'6F72'6766'757AULL;  // "reorgfuz"


// A recorded history and the state it is replayed on; releases everything it holds.
struct chain {
    // Both vectors are sized once and may be longer than the history: only the first nb blocks and
    // nt transactions are recorded, and each block's tx_begin and tx_end index into txs.
    std::vector<sm_block_rec> blocks;
    std::vector<sm_tx> txs;
    int32_t nb = 0;
    int64_t nt = 0;
    sm_state *st = nullptr;

    explicit chain(uint64_t seed, uint64_t count) {
        uint64_t budget = count < REPLAY_MAX ? count : REPLAY_MAX;
        // The extra entry keeps both arrays non-empty when count is 0.
        blocks.resize(budget + 1);
        txs.resize(budget + 1);
        nt = sm_record_chain(seed, budget, blocks.data(), &nb, (int32_t)blocks.size(), txs.data(),
                             (int64_t)txs.size());
        st = sm_new(0);
    }
    ~chain() {
        // The recorder leaves the transactions to its caller, so only the nt it filled are
        // released here, before the state goes.
        for (int64_t i = 0; i < nt; i++) sm_tx_free(&txs[(size_t)i]);
        sm_free(st);
    }
    // st is an owning raw pointer; a copy would free the same state twice.
    chain(const chain &) = delete;
    chain &operator=(const chain &) = delete;

    // Folds block j on top of whatever st holds: the block must be begun before its transactions
    // are applied. Reversal changes only the order of application; each transaction keeps its
    // recorded tx_index. The loop tests before it decrements, so a range [3, 6) is visited as 5,
    // 4, 3.
    void block(int32_t j, bool reversed = false) {
        const sm_block_rec &b = blocks[(size_t)j];
        sm_begin_block(st, b.height, b.mtp, b.rate);
        if (reversed)
            for (int32_t t = b.tx_end; t-- > b.tx_begin;) sm_apply_tx(st, &txs[(size_t)t]);
        else
            for (int32_t t = b.tx_begin; t < b.tx_end; t++) sm_apply_tx(st, &txs[(size_t)t]);
    }
    // Half-open and without a clear, so range(0, F) followed by range(F, B) continues one fold; a
    // == b folds nothing.
    void range(int32_t a, int32_t b, bool reversed = false) {
        for (int32_t j = a; j < b; j++) block(j, reversed);
    }
    void digest(uint8_t out[32]) { sm_state_digest(st, out); }
    bool same(const uint8_t want[32]) {
        uint8_t d[32];
        digest(d);
        return memcmp(d, want, 32) == 0;
    }
};

void print_digest(const char *label, const uint8_t d[32]) {
    char hex[65];
    sc_hex(d, 32, hex);
    printf("%s=%s\n", label, hex);
}

}  // namespace

// Rollback here means clearing the state and refolding the prefix, not undoing blocks. Every check
// compares a digest with d_full or s_fork, and the exit status is 1 if one differs, 2 on bad
// arguments.
int sm_cmd_reorg(int argc, char **argv) {
    uint64_t seed = 0, count = 0;
    if (argc != 4 || !sc_parse_u64(argv[2], &seed) || !sc_parse_u64(argv[3], &count)) {
        fprintf(stderr, "usage: %s reorg <seed> <count>\n", argv[0]);
        return 2;
    }
    chain c(seed, count);
    const int32_t B = c.nb, F = B / 2;
    uint8_t d_full[32], s_fork[32], d_alt[32];
    int failures = 0;

    // This first pass runs on a newly made state, the later ones on a cleared one, so check 1 also
    // catches anything sm_clear leaves behind that reaches the digest.
    c.range(0, B);
    c.digest(d_full);

    sm_clear(c.st);  // 1: a second full replay
    c.range(0, B);
    failures += !c.same(d_full);

    sm_clear(c.st);  // 2: prefix, then the rest on top
    if (B > 1) c.range(0, F);
    c.digest(s_fork);
    c.range(F, B);
    failures += !c.same(d_full);

    sm_clear(c.st);  // 3: full, rolled back to the fork
    c.range(0, B);
    sm_clear(c.st);
    if (B > 1) c.range(0, F);
    failures += !c.same(s_fork);

    sm_clear(c.st);  // 4: the prefix alone
    if (B > 1) c.range(0, F);
    failures += !c.same(s_fork);

    c.range(F, B, true);  // alternative branch: each block's transactions reversed
    // Not compared with anything, since a reordered branch may end elsewhere; it only enters the
    // output and reorg_digest.
    c.digest(d_alt);

    sm_clear(c.st);  // 5 and 6: back from the alternative branch to the main one
    if (B > 1) c.range(0, F);
    failures += !c.same(s_fork);
    c.range(F, B);
    failures += !c.same(d_full);

    uint8_t all[96], rd[32];
    // The order of the three digests is part of reorg_digest; swapping them changes the printed
    // value.
    memcpy(all, d_full, 32);
    memcpy(all + 32, s_fork, 32);
    memcpy(all + 64, d_alt, 32);
    sha256(all, sizeof all, rd);
    printf("blocks=%d fork=%d checks=%d failures=%d\n", B, F, 6, failures);
    print_digest("D_full", d_full);
    print_digest("S_fork", s_fork);
    print_digest("D_alt", d_alt);
    print_digest("reorg_digest", rd);
    return failures > 0 ? 1 : 0;
}

int sm_cmd_reorgfuzz(int argc, char **argv) {
    uint64_t seed = 0, count = 0;
    if (argc != 4 || !sc_parse_u64(argv[2], &seed) || !sc_parse_u64(argv[3], &count)) {
        fprintf(stderr, "usage: %s reorgfuzz <seed> <count>\n", argv[0]);
        return 2;
    }
    chain c(seed, count);
    const int32_t B = c.nb;
    uint8_t d_full[32];
    c.range(0, B);
    c.digest(d_full);

    sc_rng r{seed ^ REORGFUZZ_SALT};
    sha256_ctx h;
    sha256_init(&h);
    const int trials = 64;
    int failures = 0;
    for (int t = 0; t < trials; t++) {
        // The modulus B + 1 lets F be 0 (everything rolled back) or B (nothing after the fork),
        // and avoids division by zero when no block was recorded. With B = 10, F is 0 to 10.
        int32_t F = (int32_t)(sc_next(&r) % (uint64_t)(B + 1));
        int mode = (int)(sc_next(&r) % 3);
        uint8_t s[32], alt[32];
        sm_clear(c.st);
        c.range(0, F);
        c.digest(s);
        // Mode 1 folds every second block after the fork: F = 4 and B = 10 give 4, 6, 8.
        if (mode == 1) {
            for (int32_t j = F; j < B; j += 2) c.block(j);
        } else if (mode == 0) {
            c.range(F, B, true);
        } else {
            // Mode 2 folds the tail twice, so the second pass starts again at heights the state
            // has already gone past.
            c.range(F, B);
            c.range(F, B);
        }
        c.digest(alt);
        sha256_update(&h, alt, 32);
        // Whatever the branch did, the refolded prefix must match s and the completed chain
        // d_full: two checks a trial, hence 2 * trials below.
        sm_clear(c.st);
        c.range(0, F);
        failures += !c.same(s);
        c.range(F, B);
        failures += !c.same(d_full);
    }
    sha256_update(&h, d_full, 32);
    uint8_t rd[32];
    sha256_final(&h, rd);
    printf("blocks=%d trials=%d checks=%d failures=%d\n", B, trials, 2 * trials, failures);
    print_digest("reorgfuzz_digest", rd);
    return failures > 0 ? 1 : 0;
}

int sm_cmd_meta(int argc, char **argv) {
    uint64_t seed = 0, count = 0;
    if (argc != 4 || !sc_parse_u64(argv[2], &seed) || !sc_parse_u64(argv[3], &count)) {
        fprintf(stderr, "usage: %s meta <seed> <count>\n", argv[0]);
        return 2;
    }
    chain c(seed, count);

    // One transaction of carriers that never decode, from an attributed signer.
    sm_tx junk;
    // The largest value the field can hold, so no recorded transaction has a higher index.
    junk.tx_index = 2147483647;
    int32_t idx = 0;
    sm_input *in = sm_tx_input(&junk, &idx);
    memset(in->signer, 0, 20);
    // Fixture addresses start and end with a byte from 0 to 15, so this signer is none of them.
    in->signer[0] = 0xEE;
    in->signer[19] = 0xEE;
    in->type = 0;
    // New inputs start unattributed; with the flag set, a missing signer cannot be the reason the
    // carriers have no effect.
    junk.attributed[idx] = 1;
    static const struct {
        uint8_t bytes[8];
        uint32_t len;
        int64_t burn;
    } JUNK[4] = {
        {{0xFF, 'V', 'N', 0x04, 0, 0, 0, 0}, 8, 0},
        {{0xFF, 'V', 'N', 0x20}, 4, 0},
        {{'h', 'e', 'l', 'l', 'o'}, 5, 1},
        {{0xFF, 'V', 'N', 0xD6, 0x00}, 5, 0},
    };
    for (int k = 0; k < 4; k++) {
        // Fetched anew on each pass: one carrier fits in the record, so appending more moves the
        // array to the heap and an earlier pointer would dangle.
        sm_carrier *cr = sm_tx_carrier(&junk);
        sm_decode_payload(JUNK[k].bytes, JUNK[k].len, cr);
        cr->burn = JUNK[k].burn;
        cr->out_index = k;
    }

    int failures = 0;
    for (int32_t j = 0; j < c.nb; j++) {
        uint8_t before[32];
        c.block(j);
        // Taken after the block's own transactions, so a difference can come only from junk, which
        // is applied inside the same open block.
        c.digest(before);
        sm_apply_tx(c.st, &junk);
        failures += !c.same(before);
    }
    sm_tx_free(&junk);
    uint8_t d[32];
    c.digest(d);
    printf("blocks=%d checks=%d failures=%d\n", c.nb, c.nb, failures);
    print_digest("state_digest", d);
    return failures > 0 ? 1 : 0;
}
