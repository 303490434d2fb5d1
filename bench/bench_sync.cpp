// Blocks per second that the sync command takes from a local peer, beside the anchor of the
// same run: a litecoind -regtest node on loopback holds 5,000 blocks (scrypt proof of work
// checked on every block); we sync them into a fresh chain db, then a second litecoind syncs
// the same chain from the first. Our time runs until the chain db holds the last block (the
// idle turns that end a pass are waiting, not work). Reports both rates, their ratio, the
// time of a wallet rebuild over the same blocks and our peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/litecoind_harness.h"
#include "indexer/chaindb.h"
#include "indexer/sync.h"

namespace {

constexpr int kBlocks = 5000;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Our sync into a fresh db: seconds until the last block was committed, or -1.
double our_sync(const std::string &db, const std::string &peer) {
    std::vector<std::string> args = {"vexonet-indexer", "sync", "ltcregtest", db, peer};
    std::vector<char *> av;
    for (auto &a : args) av.push_back(a.data());
    av.push_back(nullptr);
    fflush(stdout);
    // Progress lines would swamp the report; they also tell when the last block came.
    std::string log = db + ".log";
    int saved = dup(2), saved_out = dup(1), nul = open("/dev/null", O_WRONLY);
    int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(lf, 2);
    dup2(nul, 1);
    sync_parity_reset();
    double t0 = now_s();
    std::atomic<double> reached{-1};
    std::atomic<bool> done{false};
    // The pass ends with idle turns after the last block: the time that counts is when the
    // chain db holds the last block, as another reader sees it.
    std::thread watch([&] {
        while (!done.load()) {
            sqlite3 *h = nullptr;
            if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                sqlite3_stmt *s = nullptr;
                // Also the end of a wallet rebuild: its mark clears once the chain is back.
                if (sqlite3_prepare_v2(h,
                                       "SELECT (SELECT CAST(v AS INTEGER) FROM meta WHERE k='height') >= ? AND NOT "
                                       "EXISTS (SELECT 1 FROM meta WHERE k='" IDX_WALLET_REBUILD_KEY "')",
                                       -1, &s, nullptr) == SQLITE_OK &&
                    sqlite3_bind_int(s, 1, kBlocks) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
                    sqlite3_column_int(s, 0) == 1 && reached.load() < 0)
                    reached.store(now_s() - t0);
                sqlite3_finalize(s);
            }
            sqlite3_close(h);
            if (reached.load() >= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int rc = cmd_sync(int(args.size()), av.data());
    done.store(true);
    watch.join();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, 2);
    dup2(saved_out, 1);
    close(saved);
    close(saved_out);
    close(nul);
    close(lf);
    if (rc != 0) return -1;
    return reached.load();
}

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
            double ours = 0;
            for (auto _ : st) {
                double s = our_sync(dir + "/b" + std::to_string(round++) + ".db", peer);
                if (s < 0) st.SkipWithError("sync failed");
                ours += s;
            }
            // A wallet rebuild over the same blocks: an address watched only now.
            double rebuild = -1;
            {
                std::string db = dir + "/b0.db";
                sqlite3 *h = idx_db_open(db.c_str());
                const uint8_t who[20] = {0x42};
                idx_db_watch_add(h, who);
                idx_db_close(h);
                rebuild = our_sync(db, peer);
            }
            sync_set_waits(nullptr);
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);

            // The anchor: a second litecoind takes the same chain from the first.
            double anchor = -1;
            vt::Litecoind second;
            if (second.start(dir + "/ltc2")) {
                second.rpc("setmocktime", "[" + std::to_string(node.mock_time) + "]");
                double t0 = now_s();
                second.rpc("addnode", "[\"" + peer + "\",\"onetry\"]");
                while (now_s() - t0 < 600) {
                    if (second.height() >= kBlocks) {
                        anchor = now_s() - t0;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            double our_rate = ours > 0 ? kBlocks * double(st.iterations()) / ours : 0;
            double ltc_rate = anchor > 0 ? kBlocks / anchor : 0;
            st.counters["blocks"] = kBlocks;
            st.counters["blocks_per_s"] = our_rate;
            st.counters["litecoind_blocks_per_s"] = ltc_rate;
            st.counters["x_litecoind"] = ltc_rate > 0 ? our_rate / ltc_rate : 0;
            st.counters["rebuild_s"] = rebuild;
            st.counters["peak_rss_mb"] = double(ru.ru_maxrss) / 1024.0;
            if (anchor < 0) st.SkipWithError("second litecoind did not sync");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_SyncFromLocalPeer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
