// Blocks per second that the sync command takes from a local peer: a litecoind -regtest
// node on loopback holding 5,000 blocks (scrypt proof of work checked on every block),
// synced into a fresh chain db. The idle turns that end a pass are shortened to 0.5 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/litecoind_harness.h"
#include "indexer/sync.h"

namespace {

constexpr int kBlocks = 5000;

void BM_SyncFromLocalPeer(benchmark::State &st) {
    if (!vt::Litecoind::available()) {
        st.SkipWithError("litecoind not installed");
        return;
    }
    char tmpl[] = "/tmp/vexonet-bench-sync-XXXXXX";
    if (!mkdtemp(tmpl)) {
        st.SkipWithError("no temp dir");
        return;
    }
    std::string dir = tmpl;
    {
        vt::Litecoind node;
        if (!node.start(dir + "/ltc") || node.mine(kBlocks).size() != size_t(kBlocks)) {
            st.SkipWithError("litecoind could not mine");
        } else {
            sync_coin_register(vt::ltc_regtest_coin());
            sync_waits w{8000, 500, 15000};
            sync_set_waits(&w);
            std::string peer = "127.0.0.1:" + std::to_string(node.p2p_port);
            int round = 0;
            double secs = 0;
            for (auto _ : st) {
                std::string db = dir + "/b" + std::to_string(round++) + ".db";
                std::vector<std::string> args = {"vexonet-indexer", "sync", "ltcregtest", db, peer};
                std::vector<char *> av;
                for (auto &a : args) av.push_back(a.data());
                av.push_back(nullptr);
                // Progress lines would swamp the report.
                fflush(stdout);
                int saved = dup(2), saved_out = dup(1), nul = open("/dev/null", O_WRONLY);
                dup2(nul, 2);
                dup2(nul, 1);
                auto t0 = std::chrono::steady_clock::now();
                int rc = cmd_sync(int(args.size()), av.data());
                secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                fflush(stdout);
                dup2(saved, 2);
                dup2(saved_out, 1);
                close(saved);
                close(saved_out);
                close(nul);
                if (rc != 0) st.SkipWithError("sync failed");
                sync_parity_reset();
            }
            sync_set_waits(nullptr);
            st.counters["blocks"] = kBlocks;
            st.counters["blocks_per_s"] = secs > 0 ? kBlocks * double(st.iterations()) / secs : 0;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_SyncFromLocalPeer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
