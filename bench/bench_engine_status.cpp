// engine_status at a new tip on chain dbs of 100k and 1M blocks: the kept rate ring fed the
// one new block, against rebuilding the ring from every stored block, in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "app/engine.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"

namespace {

// db is the benchmark's own writing connection, while the engine is given the path. tip is the
// last height written, and next_tip advances it together with the file.
struct ChainFile {
    std::string path;
    sqlite3 *db = nullptr;
    int64_t tip = 0;
};

void put_block(sqlite3 *db, int64_t h) {
    uint8_t hash[32] = {};
    std::memcpy(hash, &h, 8);
    // Sizes run from 1000 to 1299 and fees from 1 to 997. Block 1 has 1001 bytes and fee 941, so
    // its amount is the subsidy plus 941 * 1001 = 941,941.
    int64_t bytes = 1000 + h % 300;
    int64_t fee = (h * 7919) % 997 + 1;
    idx_db_block_put(db, h, hash, 1700000000 + h * 60, ORACLE_DEFAULT_SUBSIDY + fee * bytes, bytes, 0x1e0fffff);
}

void set_tip(sqlite3 *db, int64_t h) {
    // Built as in put_block, so the saved tip hash equals that of the block stored at this height.
    uint8_t hash[32] = {};
    std::memcpy(hash, &h, 8);
    idx_db_save_sync(db, h, hash);
}

// One chain db per size, built once per process in the temporary folder.
ChainFile &chain(int64_t n) {
    static std::map<int64_t, ChainFile> files;
    // A new entry has a null db, which marks it as not yet built. Map references stay valid when
    // the other size is added.
    ChainFile &f = files[n];
    if (f.db)
        return f;
    char path[256];
    std::snprintf(path, sizeof path, "/tmp/vexonet-bench-status-%d-%lld.db", (int)getpid(), (long long)n);
    f.path = path;
    unlink(path);
    f.db = idx_db_open(path);
    // One transaction for the whole chain; otherwise each of up to a million blocks would be
    // committed by itself.
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t h = 1; h <= n; h++)
        put_block(f.db, h);
    set_tip(f.db, n);
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
    f.tip = n;
    return f;
}

void next_tip(ChainFile &f) {
    f.tip++;
    // Block and tip are committed together, so the engine cannot read a tip whose block is not
    // there yet.
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    put_block(f.db, f.tip);
    set_tip(f.db, f.tip);
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_StatusNewTipKeptRing(benchmark::State &state) {
    ChainFile &f = chain(state.range(0));
    engine_set_db(f.path.c_str());
    eng_status st;
    engine_status(&st);  // first sight builds the ring from every block
    for (auto _ : state) {
        state.PauseTiming();
        next_tip(f);
        state.ResumeTiming();
        engine_status(&st);
        benchmark::DoNotOptimize(st.rate);
    }
    // A last refresh of exactly one block shows that the ring was fed and not rebuilt. The next
    // check compares its rate with a full rebuild at the same tip.
    if (engine_ring_last_refresh() != 1)
        state.SkipWithError("the ring was not fed incrementally");
    if (st.rate != engine_rate_full_rebuild())
        state.SkipWithError("kept ring and full rebuild disagree");
    state.counters["blocks"] = (double)f.tip;
}

void BM_StatusNewTipFullRebuild(benchmark::State &state) {
    // The same file the kept-ring benchmark has already extended: after its 300 iterations, the
    // 100,000-block chain starts here at 100,300.
    ChainFile &f = chain(state.range(0));
    engine_set_db(f.path.c_str());
    int64_t rate = 0;
    for (auto _ : state) {
        state.PauseTiming();
        next_tip(f);
        state.ResumeTiming();
        rate = engine_rate_full_rebuild();
        benchmark::DoNotOptimize(rate);
    }
    state.counters["blocks"] = (double)f.tip;
}

BENCHMARK(BM_StatusNewTipKeptRing)->Arg(100000)->Arg(1000000)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusNewTipFullRebuild)->Arg(100000)->Arg(1000000)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The engine is stopped before the databases it was pointed at are deleted.
    engine_stop();
    char pattern[128];
    // The pid limits the pattern to this process, and the final star also matches SQLite's side
    // files.
    std::snprintf(pattern, sizeof pattern, "rm -f /tmp/vexonet-bench-status-%d-*.db*", (int)getpid());
    if (std::system(pattern) != 0)
        std::fprintf(stderr, "could not remove the benchmark chain dbs\n");
    return 0;
}
