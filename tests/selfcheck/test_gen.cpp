// Scenario generator, chain recorder and fuzzer: reproducible, self-consistent histories.
#include <cstring>
#include <vector>

#include "common/test_util.h"
#include "selfcheck/sc_gen.h"
#include "statemachine/sm_commit.h"

namespace {

// Calls the scenario generator, chain recorder and fuzzer directly and checks that their histories
// repeat and agree with each other. gen collects the digests and counters of one sm_generate run,
// while Rec holds the blocks and transactions of one sm_record_chain run and frees the
// transactions at the end. RecorderMatchesGenerator joins the two by replaying a recording through
// the state machine and comparing digests. Tests of single building steps open a gen_ctx
// themselves and close it with gen_close. Digests are compared as hex strings, so a mismatch
// prints readably.
std::string hex32(const uint8_t d[32]) { return vt::to_hex(d, 32); }

std::string empty_state_digest() {
    // The initialiser fills the other twelve bytes with zero. The bytes are spelled out here
    // without asking the state machine, so a change to its empty serialisation makes the tests
    // fail.
    uint8_t ser[16] = {'S', 'M', 'v', '1'};
    uint8_t d[32];
    sha256(ser, sizeof ser, d);
    return hex32(d);
}

std::string empty_input_digest() {
    uint8_t d[32];
    sha256(nullptr, 0, d);
    return hex32(d);
}

struct GenOut {
    uint64_t n;
    uint8_t in[32], st[32], pd[32];
    // sm_generate gets only a pointer to this array, so its length must keep up with the number of
    // counters written.
    int64_t ev[14];
    int64_t viol;
};

GenOut gen(uint64_t seed, uint64_t budget) {
    // Zeroing the whole struct lets the memcmp of ev in SameSeedSameHistory compare defined
    // values.
    GenOut o{};
    o.n = sm_generate(seed, budget, 0, o.in, o.st, o.ev, &o.viol, o.pd);
    return o;
}

// A recorded chain, released on scope exit.
struct Rec {
    std::vector<sm_block_rec> blocks;
    std::vector<sm_tx> txs;
    int32_t nb = 0;
    int64_t nt = 0;
    // Recorded blocks hold at least one transaction, so budget entries suffice for both arrays;
    // the extra one keeps data() pointing at real storage when budget is 0.
    Rec(uint64_t seed, uint64_t budget) : blocks(budget + 1), txs(budget + 1) {
        nt = sm_record_chain(seed, budget, blocks.data(), &nb, (int32_t)blocks.size(), txs.data(),
                             (int64_t)txs.size());
    }
    ~Rec() {
        // Only the first nt entries were recorded; the slots after them hold nothing to free.
        for (int64_t i = 0; i < nt; i++) sm_tx_free(&txs[(size_t)i]);
    }
};

}  // namespace

TEST(Generator, SameSeedSameHistory) {
    GenOut a = gen(11, 1500), b = gen(11, 1500), c = gen(12, 1500);
    EXPECT_EQ(a.n, 1500u);
    EXPECT_EQ(hex32(a.in), hex32(b.in));
    EXPECT_EQ(hex32(a.st), hex32(b.st));
    EXPECT_EQ(hex32(a.pd), hex32(b.pd));
    EXPECT_EQ(0, memcmp(a.ev, b.ev, sizeof a.ev));
    EXPECT_NE(hex32(a.in), hex32(c.in));
    EXPECT_EQ(a.viol, 0);
}

TEST(Generator, EmptyBudget) {
    GenOut a = gen(5, 0);
    EXPECT_EQ(a.n, 0u);
    EXPECT_EQ(hex32(a.in), empty_input_digest());
    EXPECT_EQ(hex32(a.st), empty_state_digest());
    Rec r(5, 0);
    EXPECT_EQ(r.nb, 0);
    EXPECT_EQ(r.nt, 0);
}

// The recorder keeps exactly the history the generator folds: the same transactions
// (by their input-digest serialisation) and, replayed, the same state.
TEST(Generator, RecorderMatchesGenerator) {
    const uint64_t budget = 2000;
    GenOut g = gen(77, budget);
    Rec r(77, budget);
    // Stops here on a short recording, since the code below indexes the last block by nb - 1.
    ASSERT_EQ((uint64_t)r.nt, budget);
    sha256_ctx h;
    sha256_init(&h);
    sm_state *st = sm_new(0);
    int64_t prev_height = 0;
    for (int32_t j = 0; j < r.nb; j++) {
        const sm_block_rec &b = r.blocks[(size_t)j];
        EXPECT_EQ(b.height, prev_height + 1);
        prev_height = b.height;
        EXPECT_LT(b.tx_begin, b.tx_end);
        EXPECT_LE(b.tx_end - b.tx_begin, 8);
        EXPECT_TRUE(b.rate == 28 || b.rate == 56 || b.rate == 84 || b.rate == 112);
        // sm_apply_tx is given no height, time or rate, so the block has to be opened with the
        // recorded values before its transactions are applied.
        sm_begin_block(st, b.height, b.mtp, b.rate);
        for (int32_t t = b.tx_begin; t < b.tx_end; t++) {
            const sm_tx &tx = r.txs[(size_t)t];
            ASSERT_GE(tx.n_carriers, 1);  // a failed kind still builds a commit
            // The hash depends on order, so a skipped, repeated or swapped transaction would
            // change the input digest compared at the end.
            sm_gen_digest_tx(&h, &tx);
            sm_apply_tx(st, &tx);
        }
    }
    EXPECT_EQ(r.blocks[(size_t)r.nb - 1].tx_end, budget);
    uint8_t in[32], sd[32];
    sha256_final(&h, in);
    sm_state_digest(st, sd);
    sm_free(st);
    EXPECT_EQ(hex32(in), hex32(g.in));
    EXPECT_EQ(hex32(sd), hex32(g.st));
}

TEST(Generator, FailedPreconditionBuildsCommit) {
    gen_ctx g;
    gen_open(&g, 3);
    // build_tx is called here without the generator's own loop, so height and rate are set by
    // hand, to the same values that open the block in g.st.
    g.height = 1;
    g.rate = 28;
    sm_begin_block(g.st, 1, 1700000000, 28);
    // On an empty state every kind that needs a name, and any kind above 13, falls back.
    for (int kind : {4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 99}) {
        sm_tx tx;
        build_tx(&g, kind, 0, &tx);
        ASSERT_EQ(tx.n_carriers, 1) << kind;
        EXPECT_EQ(tx.carriers[0].op, SM_OP_COMMIT) << kind;
        EXPECT_EQ(tx.carriers[0].ignore, 0u) << kind;
        ASSERT_EQ(tx.n_inputs, 1) << kind;
        EXPECT_EQ(tx.attributed[0], 1) << kind;
        EXPECT_GE(owner_idx(tx.inputs[0].signer), 0) << kind;
        sm_tx_free(&tx);
    }
    gen_close(&g);
}

TEST(Generator, FixturesAndNames) {
    uint8_t h[20], t;
    gen_fixture(7, h, &t);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(owner_idx(h), 7);
    gen_fixture(4, h, &t);
    EXPECT_EQ(t, 0);
    h[5] = 1;
    EXPECT_EQ(owner_idx(h), -1);
    // Sets just the first byte; the next line sets the last one, with zeros between. No fixture
    // may own this hash.
    uint8_t ee[20] = {0xEE};
    ee[19] = 0xEE;
    EXPECT_EQ(owner_idx(ee), -1);

    gen_ctx g;
    gen_open(&g, 9);
    for (int i = 0; i < 2000; i++) {
        char name[33];
        uint8_t len;
        pick_name(&g, name, &len);
        ASSERT_EQ(len, strlen(name));
        ASSERT_TRUE(len >= 2 && len <= 3) << name;
        ASSERT_EQ(name[0], 'n');
        ASSERT_TRUE(sm_name_valid(name, len)) << name;
        if (len == 3) {
            // In base 36, 399 is 11*36 + 3, hence "b3". Digits sort before letters in ASCII, so
            // strcmp follows the numeric order only among names of equal length; a two-letter "nz"
            // would sort after "nb3" although its number is smaller.
            ASSERT_LE(strcmp(name, "nb3"), 0) << name;  // x % 400 tops out at "b3"
        }
    }
    gen_close(&g);
}

// The huge sell prices (2^64 - 1 - k) are listings above the unsigned floor.
TEST(Generator, HugePricesAreNoViolations) {
    Rec r(21, 6000);
    int huge = 0;
    for (int64_t i = 0; i < r.nt; i++)
        for (int32_t k = 0; k < r.txs[(size_t)i].n_carriers; k++) {
            const sm_carrier &c = r.txs[(size_t)i].carriers[k];
            // From 2^63 up a price would turn negative if read as signed.
            if ((c.op == SM_OP_SELL || c.op == SM_OP_SELLTO) && c.price >= (1ull << 63)) huge++;
        }
    // Without such a listing in the recording, the zero violations below would prove nothing about
    // huge prices.
    EXPECT_GT(huge, 0);
    GenOut g = gen(21, 6000);
    EXPECT_EQ(g.viol, 0);
}

TEST(Fuzzer, DeterministicAndModesDiffer) {
    uint8_t a_in[32], a_st[32], b_in[32], b_st[32], c_in[32], c_st[32];
    uint64_t ca[FZ_COV_N], cb[FZ_COV_N];
    EXPECT_EQ(fz_run(4, 800, 0, a_in, a_st, ca), 800u);
    EXPECT_EQ(fz_run(4, 800, 0, b_in, b_st, cb), 800u);
    EXPECT_EQ(hex32(a_in), hex32(b_in));
    EXPECT_EQ(hex32(a_st), hex32(b_st));
    EXPECT_EQ(0, memcmp(ca, cb, sizeof ca));
    // The seed and budget stay the same, so only the mode can change the input digest. A null
    // coverage pointer is allowed.
    fz_run(4, 800, 1, c_in, c_st, nullptr);
    EXPECT_NE(hex32(a_in), hex32(c_in));
}

TEST(Fuzzer, EmptyBudget) {
    uint8_t in[32], st[32];
    uint64_t cov[FZ_COV_N];
    // Filled with a non-zero pattern so that the zeros checked below must have been written by
    // fz_run.
    memset(cov, 0xAA, sizeof cov);
    EXPECT_EQ(fz_run(1, 0, 0, in, st, cov), 0u);
    EXPECT_EQ(hex32(in), empty_input_digest());
    EXPECT_EQ(hex32(st), empty_state_digest());
    for (uint64_t c : cov) EXPECT_EQ(c, 0u);
}

// Each carrier is counted once: refusals plus decoded ops add up to the carriers made.
TEST(Fuzzer, CoverageCountsEveryCarrierOnce) {
    for (int mode : {0, 1}) {
        uint8_t in[32], st[32];
        uint64_t cov[FZ_COV_N];
        uint64_t n = fz_run(99, 3000, mode, in, st, cov);
        uint64_t sum = 0;
        for (uint64_t c : cov) sum += c;
        // The count has to cover the latest run alone, or the second mode would be compared with
        // the carriers of both.
        EXPECT_EQ(sum, fz_carriers_made()) << mode;
        EXPECT_GE(sum, n);
        // A transaction has one to four carriers, so 3000 transactions give 3000 to 12000.
        EXPECT_LE(sum, 4 * n);
        EXPECT_EQ(cov[1], 0u);   // op 0 never decodes
        EXPECT_EQ(cov[17], 0u);  // nor op 16
        EXPECT_GT(cov[0], 0u);
        // Slot 0 holds the refusals, which shifts op to slot 1 + op: ops 1 to 15 land in slots 2
        // to 16.
        for (int op = 1; op <= 15; op++) EXPECT_GT(cov[1 + op], 0u) << "op " << op << " mode " << mode;
    }
}

// With only a violation count the generator checks the invariants after every block; the
// trace prints every t-th block's height and state digest.
TEST(Generator, InvariantsAndTrace) {
    uint8_t in[32], st[32];
    int64_t viol = 0;
    testing::internal::CaptureStdout();
    uint64_t n = sm_generate(8, 2000, 50, in, st, nullptr, &viol, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 2000u);
    EXPECT_EQ(viol, 0);
    EXPECT_EQ(out.find("INVARIANT"), std::string::npos);
    EXPECT_EQ(out.rfind("TRACE 50 ", 0), 0u);
    EXPECT_NE(out.find("\nTRACE 100 "), std::string::npos);
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    // At most 8 transactions fit in a block, so 2000 need at least 250 blocks, and every 50th
    // makes 5 lines.
    EXPECT_GE(lines, 2000u / 8 / 50);
    // "TRACE 50 " takes 9 characters. The next 65 must be 64 hex digits and the newline, so the
    // first other character is at 64.
    EXPECT_EQ(out.substr(9, 65).find_first_not_of("0123456789abcdef"), 64u);
}
