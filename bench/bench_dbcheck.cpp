// What the start-of-run checks cost a sync run on a chain db of 1,000,000 block rows (their
// hash index in random order, as real hashes make it; one raw block kept in 20, as blocks
// that carry name actions or pay the wallet are): the file check (PRAGMA quick_check and the
// key indexes of the tables written by key against their rows; idx_db_check), the stored
// chain's own checks (the list of kept raw blocks against its check, rows without a hole, the
// hash index against the rows, each raw block whole and against its row and the row below;
// idx_chaindb_verify without the file check; every row against the header the serve store
// keeps of it), and both as a run makes them. Each once in the page cache and once read from the
// file after the cache was dropped. For comparison, SQLite's full integrity_check, which also
// compares every index entry with its row.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_verify.h"
#include "indexer/serve_store.h"

namespace {

constexpr int64_t kRows = 1000000;
constexpr int64_t kRawEvery = 20;
constexpr size_t kRawFill = 400;  // bytes of the coinbase's data output: a small block
constexpr uint32_t kBits = 0x1e0ffff0;

std::string g_path;

// A block of one coinbase transaction (its data output `kRawFill` bytes long) on `prev`: the
// bytes the chain db keeps, and the header's hash.
constexpr size_t kTxMax = 80 + kRawFill;  // the coinbase with its data output

struct bench_block {
    uint8_t raw[80 + 1 + kTxMax];
    size_t len = 0;
    uint8_t hash[32];
};

void make_block(int64_t h, const uint8_t prev[32], uint32_t time, bench_block *b) {
    uint8_t tx[kTxMax];
    size_t n = 0;
    auto put = [&](uint64_t v, int k) {
        for (int i = 0; i < k; i++) tx[n++] = (uint8_t)(v >> (8 * i));
    };
    put(1, 4);       // version
    put(1, 1);       // one input: the coinbase
    n += 32;         // no previous output
    memset(tx + n - 32, 0, 32);
    put(0xFFFFFFFFu, 4);
    put(8, 1);       // its script: the height
    put((uint64_t)h, 8);
    put(0xFFFFFFFFu, 4);
    put(1, 1);       // one output, of data
    put(0, 8);
    put(0xFD, 1);
    put(kRawFill, 2);
    memset(tx + n, 0x6a, kRawFill);
    n += kRawFill;
    put(0, 4);       // lock time
    uint8_t *r = b->raw;
    memset(r, 0, 80);
    r[0] = 1;
    memcpy(r + 4, prev, 32);
    idx_sha256d(tx, (uint32_t)n, r + 36);  // one transaction: its id is the merkle root
    memcpy(r + 68, &time, 4);
    const uint32_t bits = kBits;
    memcpy(r + 72, &bits, 4);
    r[80] = 1;
    memcpy(r + 81, tx, n);
    b->len = 81 + n;
    idx_sha256d(r, 80, b->hash);
}

// The chain db, made once per process in the temporary folder.
const char *db_path() {
    if (!g_path.empty()) return g_path.c_str();
    char dir[] = "/tmp/bench_dbcheck.XXXXXX";
    if (!mkdtemp(dir)) return nullptr;
    g_path = std::string(dir) + "/vxo.db";
    sqlite3 *db = idx_db_open(g_path.c_str());
    // The serve store beside it keeps every block's header, as a sync leaves it.
    serve_store *ss = serve_store_open((std::string(dir) + "/serve-vxo.db").c_str());
    if (!db || !ss) return nullptr;
    serve_store_batch_begin(ss);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // A chain of blocks on an all-zero floor hash.
    uint8_t hash[32] = {};
    bench_block b;
    for (int64_t h = 1; h <= kRows; h++) {
        const uint32_t time = (uint32_t)(1700000000 + 60 * h);
        make_block(h, hash, time, &b);
        memcpy(hash, b.hash, 32);
        idx_db_block_put(db, h, hash, time, 1000000000000LL + h % 7919, 250 + h % 4000, kBits);
        serve_store_put(ss, h, hash, b.raw, 80, b.raw, 80, h);
        if (h % kRawEvery == 0) idx_db_rawblock_put(db, h, b.raw, b.len);
    }
    idx_db_save_sync(db, kRows, hash);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    idx_db_close(db);
    serve_store_batch_end(ss);
    serve_store_close(ss);
    return g_path.c_str();
}

void drop_cache(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// The chain db, or null with the benchmark ended.
const char *db_or_skip(benchmark::State &state) {
    const char *path = db_path();
    if (!path) state.SkipWithError("cannot make the chain db");
    return path;
}

// Times `check` on the chain db opened afresh each iteration; with `cold` the file's pages
// leave the page cache first (untimed). `check` returns true when it found no damage.
template <class Check>
void time_on_open(benchmark::State &state, const char *path, bool cold, Check check) {
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            drop_cache(path);
            state.ResumeTiming();
        }
        sqlite3 *db = idx_db_open(path);
        bool whole = check(db);
        idx_db_close(db);
        if (!whole) state.SkipWithError("the check found damage");
    }
}

void BM_QuickCheck(benchmark::State &state) {
    const char *path = db_or_skip(state);
    if (!path) return;
    time_on_open(state, path, state.range(0) != 0, [](sqlite3 *db) { return idx_db_check(db, 1, nullptr) == 1; });
    state.counters["rows"] = double(kRows);
    struct stat st;
    if (stat(path, &st) == 0) state.counters["MiB"] = double(st.st_size) / (1 << 20);
}
BENCHMARK(BM_QuickCheck)->Arg(0)->Arg(1)->ArgName("cold")->Unit(benchmark::kMillisecond)->Iterations(5);

// The checks a sync run makes at its start; range(1): 1 with quick_check (the whole run
// start), 0 the chain checks alone; range(2): 1 the whole chain (a process's first run),
// 0 a later run of the same process (nothing added since).
void BM_RunStartChecks(benchmark::State &state) {
    const char *path = db_or_skip(state);
    if (!path) return;
    const bool cold = state.range(0) != 0;
    static const uint8_t zero[32] = {};
    idx_verify_opts o;
    o.floor = 0;
    o.floor_hash = zero;
    o.refetch = 1;
    o.file_check = (int)state.range(1);
    o.whole = (int)state.range(2);
    o.coin = "vxo";
    {  // what the process's first run found
        sqlite3 *db = idx_db_open(path);
        idx_chaindb_verify(db, &o, nullptr);
        idx_db_close(db);
    }
    time_on_open(state, path, cold, [&o](sqlite3 *db) {
        return idx_chaindb_verify(db, &o, nullptr) == IDX_VERDICT_WHOLE;
    });
    state.counters["rows"] = double(kRows);
    state.counters["raw"] = double(kRows / kRawEvery);
}
BENCHMARK(BM_RunStartChecks)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"cold", "quick_check", "whole"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_IntegrityCheck(benchmark::State &state) {
    const char *path = db_or_skip(state);
    if (!path) return;
    for (auto _ : state) {
        sqlite3 *db = idx_db_open(path);
        sqlite3_exec(db, "PRAGMA integrity_check", nullptr, nullptr, nullptr);
        idx_db_close(db);
    }
}
BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_path.empty()) {
        std::string dir = g_path.substr(0, g_path.rfind('/'));
        for (const char *s : {"", "-wal", "-shm"}) {
            unlink((g_path + s).c_str());
            unlink((dir + "/serve-vxo.db" + s).c_str());
        }
        rmdir(dir.c_str());
    }
    return 0;
}
