// The indexer's command-line entry and its commands. Results go to standard output,
// progress and errors to standard error; usage errors return 2, unopenable databases and
// failed runs 1.
#pragma once
#include <cstddef>
#include <cstdint>

// argv[1] names the command: index, resolve, owned, digest, refold, watch, sync, crawl,
// serve, weigh. Any other word, and extra arguments after a command's own, print the usage
// line and return 2. A chain db that cannot be read stops a command with one line
// ("chain db damaged: <table>: <message>") and status 1; commands that only read never
// create a database at a mistyped path ("no chain db at <path>").
int indexer_main(int argc, char **argv);

int cmd_index(int argc, char **argv);
int cmd_resolve(int argc, char **argv);
int cmd_owned(int argc, char **argv);
int cmd_digest(int argc, char **argv);
int cmd_refold(int argc, char **argv);
int cmd_watch(int argc, char **argv);
int cmd_weigh(int argc, char **argv);
// Network commands; defined by the node's own modules.
int cmd_sync(int argc, char **argv);
int cmd_crawl(int argc, char **argv);
int cmd_serve(int argc, char **argv);

struct sm_state;
// The two digest lines that index, digest, refold and sync end with.
void idx_print_digests(const sm_state *st);
// The same lines from digests already taken (sm_state_digest, sm_state_ecmh).
void idx_print_digest_pair(const uint8_t digest[32], const uint8_t ecmh[32]);

// Largest file read_file takes (256 MiB).
constexpr size_t IDX_READ_FILE_MAX = 268435456;
// The whole file followed by a NUL byte (malloc'ed; the caller frees), or null when it
// cannot be opened, measured or read whole, or is larger than IDX_READ_FILE_MAX.
uint8_t *read_file(const char *path, size_t *out_len);
// Why read_file last returned null on this thread ("No such file or directory", "Is a
// directory", "larger than 256 MiB", ...).
const char *read_file_why();

// Decodes a block file: hex text (at least 160 bytes, only hex digits and line feeds,
// carriage returns and spaces, of even length once those are removed) or raw bytes.
// Returns a malloc'ed block and its length, or null when hex text does not decode.
uint8_t *idx_block_file_decode(const uint8_t *data, size_t len, size_t *out_len);
