// Command dispatch and the commands that only summarise one run (fuzz, bfuzz,
// properties, coverage). The replay commands live in sc_replay.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ground/codec.h"
#include "selfcheck/selfcheck.h"
#include "statemachine/sm.h"

// Turns the command line into self-check runs and reports each one as text and an exit status.
// sc_main matches argv[1] against a table and hands the whole argv on, so a handler finds its
// first operand in argv[2]. The two fuzz commands share fuzz_cli and fz_run; properties runs
// sm_generate, and coverage runs both. Status 2 means a usage error, and properties and coverage
// return 1 when their check finds something.
void sc_hex(const uint8_t *p, size_t n, char *out) { idx_bytes_to_hex(p, n, out); }

int sc_parse_u64(const char *s, uint64_t *out) {
    // strtoull would take a sign, leading space and a wrapped negative: a typo must not
    // become a seed, or a count that runs until killed.
    if (!s || !(*s >= '0' && *s <= '9')) return 0;
    char *end = nullptr;
    // strtoull reports overflow through errno and leaves an earlier value alone on success, so
    // errno must be cleared first. Base 0 accepts 0x10 as 16 and 010 as 8.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 0);
    // A leftover character rejects the whole word: 12x stops at x, and 08 stops at 8 because the
    // leading zero selects octal.
    if (errno || !end || *end) return 0;
    *out = (uint64_t)v;
    return 1;
}

static void sc_print_digest(const char *label, const uint8_t d[32]) {
    char hex[65];
    sc_hex(d, 32, hex);
    printf("%s=%s\n", label, hex);
}

int fuzz_cli(int argc, char **argv, int mode) {
    uint64_t seed = 0, count = 0;
    // A fifth word other than the flag is a typo, never a run without coverage.
    const bool with_cov = argc == 5 && strcmp(argv[4], "--cov") == 0;
    // The argc < 4 test comes first so that argv[2] and argv[3] are read only when present.
    // with_cov adds one to the upper limit, so five words pass only with the flag.
    if (argc < 4 || argc > 4 + with_cov || !sc_parse_u64(argv[2], &seed) || !sc_parse_u64(argv[3], &count)) {
        fprintf(stderr, "usage: %s %s <seed> <count> [--cov]\n", argv[0], argv[1]);
        return 2;
    }
    uint8_t in[32], st[32];
    uint64_t cov[FZ_COV_N] = {};
    uint64_t n = fz_run(seed, count, mode, in, st, cov);
    printf("txs=%llu\n", (unsigned long long)n);
    sc_print_digest("input_digest", in);
    sc_print_digest("state_digest", st);
    if (with_cov) {
        printf("decode_cov: ignore=%lld", (long long)cov[0]);
        // Slot 0 holds ignored carriers and slot 1 + op the decoded ones, so op 1 is read from
        // cov[2].
        for (int op = 1; op <= 15; op++) printf(" %s=%lld", sm_op_labels[op], (long long)cov[1 + op]);
        printf("\n");
    }
    return 0;
}

int sm_cmd_fuzz(int argc, char **argv) { return fuzz_cli(argc, argv, 0); }
int sm_cmd_bfuzz(int argc, char **argv) { return fuzz_cli(argc, argv, 1); }

int sm_cmd_properties(int argc, char **argv) {
    uint64_t seed = 0, count = 0;
    if (argc != 4 || !sc_parse_u64(argv[2], &seed) || !sc_parse_u64(argv[3], &count)) {
        fprintf(stderr, "usage: %s properties <seed> <count>\n", argv[0]);
        return 2;
    }
    uint8_t in[32], st[32], pd[32];
    // sm_generate adds to this counter and does not set it, so it has to start at zero.
    int64_t viol = 0;
    sm_generate(seed, count, 0, in, st, nullptr, &viol, pd);
    printf("violations=%lld\n", (long long)viol);
    sc_print_digest("property_digest", pd);
    sc_print_digest("state_digest", st);
    return viol > 0 ? 1 : 0;
}

int sm_cmd_coverage(int argc, char **argv) {
    uint64_t seed = 42, count = 300000;
    if (argc > 4 || (argc > 2 && !sc_parse_u64(argv[2], &seed)) || (argc > 3 && !sc_parse_u64(argv[3], &count))) {
        fprintf(stderr, "usage: %s coverage [seed] [count]\n", argv[0]);
        return 2;
    }
    uint8_t in[32], st[32];
    int64_t ev[14] = {};
    int uncovered = 0;
    sm_generate(seed, count, 0, in, st, ev, nullptr, nullptr);
    for (int i = 0; i < 14; i++) {
        if (ev[i] == 0) {
            printf("UNCOVERED generator branch: %s\n", sm_event_names[i]);
            uncovered++;
        }
    }
    uint64_t cov[FZ_COV_N] = {};
    // The generator fills carriers directly and decodes no payload, so decode coverage needs this
    // second run through the fuzzer. It overwrites in and st, which are not printed.
    fz_run(seed, count, 0, in, st, cov);
    if (cov[0] == 0) {
        printf("UNCOVERED decode: ignore\n");
        uncovered++;
    }
    for (int op = 1; op <= 15; op++) {
        if (cov[1 + op] == 0) {
            printf("UNCOVERED decode op: %s\n", sm_op_labels[op]);
            uncovered++;
        }
    }
    printf("coverage: %d uncovered branch(es) at seed=%llu count=%llu\n", uncovered,
           (unsigned long long)seed, (unsigned long long)count);
    return uncovered > 0 ? 1 : 0;
}

static void sc_usage(FILE *to, const char *prog) {
    fprintf(to,
            "usage: %s <command> [args]\n"
            "commands: fuzz bfuzz properties reorg reorgfuzz meta coverage ecmh\n",
            prog);
}

int sc_main(int argc, char **argv) {
    const char *prog = argc > 0 && argv[0] ? argv[0] : "vexonet-selfcheck";
    if (argc < 2) {
        sc_usage(stderr, prog);
        return 2;
    }
    if (!strcmp(argv[1], "--help")) {
        sc_usage(stdout, prog);
        return 0;
    }
    static const struct {
        const char *name;
        int (*fn)(int, char **);
    } CMDS[] = {
        {"fuzz", sm_cmd_fuzz},         {"bfuzz", sm_cmd_bfuzz}, {"properties", sm_cmd_properties},
        {"reorg", sm_cmd_reorg},       {"reorgfuzz", sm_cmd_reorgfuzz},
        {"meta", sm_cmd_meta},         {"coverage", sm_cmd_coverage},
    };
    for (const auto &c : CMDS)
        if (strcmp(argv[1], c.name) == 0) return c.fn(argc, argv);
    // Kept out of the table because ecmh_cmd takes no arguments, so the word count is checked
    // here.
    if (strcmp(argv[1], "ecmh") == 0) {
        if (argc != 2) {
            fprintf(stderr, "usage: %s ecmh\n", prog);
            return 2;
        }
        return ecmh_cmd();
    }
    fprintf(stderr, "unknown command: %s\n", argv[1]);
    sc_usage(stderr, prog);
    return 2;
}
