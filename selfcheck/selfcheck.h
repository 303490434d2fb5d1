// Self-check harness of the name-state machine: the commands of vexonet-selfcheck.
// Each handler takes (argc, argv) with the program in argv[0], the command in argv[1]
// and its arguments from argv[2], prints results on stdout and returns the exit status.
#pragma once
#include <cstddef>
#include <cstdint>

// Dispatches argv[1] to its command; 2 with a usage line for anything unknown.
int sc_main(int argc, char **argv);

int sm_cmd_fuzz(int argc, char **argv);
int sm_cmd_bfuzz(int argc, char **argv);
int sm_cmd_properties(int argc, char **argv);
int sm_cmd_reorg(int argc, char **argv);
int sm_cmd_reorgfuzz(int argc, char **argv);
int sm_cmd_meta(int argc, char **argv);
int sm_cmd_coverage(int argc, char **argv);
// Shared body of fuzz (mode 0) and bfuzz (mode 1).
int fuzz_cli(int argc, char **argv, int mode);
// Multiset-hash known-answer vectors; always 0.
int ecmh_cmd();

// A seed or count: an unsigned 64-bit number in decimal, 0x hexadecimal or leading-0 octal,
// the whole text and nothing else (no sign, no space, no overflow). 1 with *out, else 0.
int sc_parse_u64(const char *s, uint64_t *out);

// Lower-case hex of n bytes into out (2n + 1 chars with the terminator).
void sc_hex(const uint8_t *p, size_t n, char *out);

// SplitMix64: the one random stream of the generator and the fuzzer.
struct sc_rng {
    uint64_t s;
};
inline uint64_t sc_next(sc_rng *r) {
    uint64_t z = (r->s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Coverage record of the fuzzer: [0] carriers that did not decode, [1 + op] per op code.
enum { FZ_COV_N = 18 };

// Structure-aware payload fuzzer: mode 0 normal, 1 boundary. Returns the transactions made.
// One run at a time per process (the payload buffers are shared).
uint64_t fz_run(uint64_t seed, uint64_t budget, int mode, uint8_t input_digest[32],
                uint8_t state_digest[32], uint64_t *cov /* FZ_COV_N or null */);

// Carriers the last fz_run made.
uint64_t fz_carriers_made();

// Folds a generated history. counters: 14 or null; violations: in/out or null;
// property_digest: 32 bytes or null (then every block runs the block fingerprint).
uint64_t sm_generate(uint64_t seed, uint64_t budget, int64_t trace_every, uint8_t input_digest[32],
                     uint8_t state_digest[32], int64_t *counters, int64_t *violations,
                     uint8_t *property_digest);
