// ops_poll on the main thread with 24 in-flight records and 64 wallet outputs in a real chain
// db: at a new tip (the retirement scan asks the chain db about every record) and between
// tips (the once-a-second call with nothing new).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/engine.h"
#include "indexer/chaindb.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"

namespace {

const uint8_t kWallet[20] = {0x5A, 1, 2, 3};
constexpr int64_t T0 = 1'800'000'000;

void txid_of(int i, uint8_t out[32]) {
    std::memset(out, 0, 32);
    out[0] = 0xC0;
    std::memcpy(out + 1, &i, sizeof i);
}

// A chain db with 64 unspent outputs of the wallet and 24 records in flight: the oldest
// spends one of the outputs, each later one the change of the one before.
struct Setup {
    std::string path;
    int64_t tip = 1000;
    Setup() {
        char p[128];
        std::snprintf(p, sizeof p, "/tmp/vexonet-bench-ops-%d.db", (int)getpid());
        path = p;
        unlink(path.c_str());
        sqlite3 *db = idx_db_open(path.c_str());
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 64; i++) {
            uint8_t t[32];
            txid_of(i, t);
            idx_db_utxo_put(db, t, 0, kWallet, 1'000'000'000 + i, 100 + i);
        }
        uint8_t h[32] = {1};
        idx_db_save_sync(db, tip, h);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        idx_db_close(db);
        engine_set_db(path.c_str());
        ops_reset();
        ops_init("regtest", path.c_str(), "auto", kWallet);
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.settle_sweep_done = 1;
        for (int i = 0; i < OPS_INFLIGHT_MAX; i++) {
            ops_inflight &r = g_ops.inflight[i];
            std::memset(&r, 0, sizeof r);
            txid_of(1000 + i, r.txid);
            if (i == 0) {
                txid_of(0, r.spent[0].txid);
                r.spent[0].vout = 0;
            } else {
                std::memcpy(r.spent[0].txid, g_ops.inflight[i - 1].txid, 32);
                r.spent[0].vout = 1;
            }
            r.spent_count = 1;
            r.has_change = 1;
            r.change_index = 1;
            r.change_value = 900'000'000 - i;
            r.first_seen = T0;
            r.req.kind = OP_SEND;
            std::snprintf(r.label, sizeof r.label, "send");
        }
        g_ops.inflight_count = OPS_INFLIGHT_MAX;
    }
    ~Setup() {
        ops_reset();
        unlink(path.c_str());
        unlink((path.substr(0, path.rfind('/')) + "/ops-pending-regtest.txt").c_str());
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_OpsPollNewTip(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state)
        ops_poll(++s.tip, T0 + 10);
    op_status st;
    ops_status(&st);
    if (st.inflight_count != OPS_INFLIGHT_MAX)
        state.SkipWithError("records were retired");
}
BENCHMARK(BM_OpsPollNewTip)->Unit(benchmark::kMicrosecond);

void BM_OpsPollSameTip(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state)
        ops_poll(s.tip, T0 + 10);
}
BENCHMARK(BM_OpsPollSameTip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
