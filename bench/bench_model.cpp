// model_tick on a new tip against a fixture chain db through the real engine facade: a
// wallet of 1,000 names (408 rows under the names cap, a quarter of them listed, offered or
// reserved), 408 listings of other owners, 6 offers to the wallet and 2,000 blocks. Also the
// facade's share alone (engine_status and the three name queries) at a new tip, and a tick
// on an unchanged tip. The goal is the UI's 4 ms frame budget.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/engine.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "model/model.h"
#include "model/model_sources.h"
#include "statemachine/sm.h"

namespace {
const uint8_t kWallet[20] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const uint8_t kOther[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Set once by make_fixture and shared by the benchmarks. It stays open so that new_tip can append
// to the file whose path the engine is given.
sqlite3 *g_db = nullptr;
int64_t g_tip = 0;

// Fees and size vary with the height so that blocks differ. At h = 2000, bytes is 1000 + 200 =
// 1200 and the amount above the subsidy is 6 * 200 * 1200 = 1440000. The hash is just the height
// in its first 8 bytes, which keeps it unique per block.
void put_block(int64_t h) {
    uint8_t hash[32] = {};
    memcpy(hash, &h, 8);
    int64_t bytes = 1000 + h % 300;
    idx_db_block_put(g_db, h, hash, 1700000000 + h * 60, ORACLE_DEFAULT_SUBSIDY + (h % 7 + 1) * 200 * bytes,
                     bytes, 0x1e0fffff);
    idx_db_save_sync(g_db, h, hash);
}

// All expiries lie far beyond the fixture's block times (block 2000 is at 1700120000), and i makes
// prices and expiries differ between rows.
void add(sm_state *s, const char *name, const uint8_t owner[20], uint32_t st, const uint8_t *buyer, int i) {
    sm_row *r = sm_add_name(s, name, strlen(name));
    memcpy(r->owner, owner, 20);
    r->lease_expiry = 1800000000 + i;
    r->st = st;
    if (st != SM_OWNED) {
        memcpy(r->seller, owner, 20);
        r->price = 100000000 + i;
        r->offer_expiry = 1790000000 + i;
    }
    if (buyer) memcpy(r->buyer, buyer, 20);
    if (st == SM_RESERVED) r->reserve_expiry = 1795000000 + i;
    // Comes last so that the reindex sees the finished row.
    sm_row_reindex(s, r);
}

bool make_fixture() {
    // Later calls reuse the same db, including the blocks earlier benchmarks appended.
    if (g_db) return true;
    char tmpl[] = "/tmp/bench-model-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    std::string path = std::string(tmpl) + "/chain.db";
    g_db = idx_db_open(path.c_str());
    if (!g_db) return false;
    // One transaction for all 2,000 blocks, instead of a commit for each write.
    sqlite3_exec(g_db, "BEGIN", nullptr, nullptr, nullptr);
    for (g_tip = 1; g_tip <= 2000; g_tip++) put_block(g_tip);
    // The loop exits with g_tip at 2001, one past the last block stored.
    g_tip = 2000;
    sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr);
    sm_state *s = sm_new(0);
    char name[33];
    for (int i = 0; i < 1000; i++) {
        snprintf(name, sizeof name, "mine-%04d", i);
        // Of every eight names two are listed (i % 8 is 1 or 5), one is offered (2) and five are
        // plainly owned; i = 6 passes the % 4 test but fails the % 8 one.
        uint32_t st = i % 4 == 1 ? SM_LISTED : i % 4 == 2 && i % 8 == 2 ? SM_OFFERED : SM_OWNED;
        add(s, name, kWallet, st, st == SM_OFFERED ? kOther : nullptr, i);
    }
    for (int i = 0; i < 408; i++) {
        snprintf(name, sizeof name, "shop-%04d", i);
        add(s, name, kOther, i % 5 == 0 ? SM_RESERVED : SM_LISTED, i % 5 == 0 ? kOther : nullptr, i);
    }
    for (int i = 0; i < 6; i++) {
        snprintf(name, sizeof name, "gift-%d", i);
        add(s, name, kOther, SM_OFFERED, kWallet, i);
    }
    // The projected state carries the same height as the last synced block.
    s->height = g_tip;
    int ok = idx_db_project(g_db, s);
    sm_free(s);
    engine_set_db(path.c_str());
    return ok == 1;
}

// Only the block and sync rows change; the names stay as projected.
void new_tip() {
    put_block(++g_tip);
}
}  // namespace

// Returns the hash that owns the fixture's "mine-" rows, so queries for the wallet find them.
static int bench_wallet_read(char address[64], uint8_t hash160[20], uint8_t *version) {
    snprintf(address, 64, "PWalletBenchAddressXXXXXXXXXXXXXXX");
    memcpy(hash160, kWallet, 20);
    *version = 55;
    return 1;
}

// The real engines, and the fixture's wallet in place of the wallet record.
static void bench_sources() {
    // Static, so the address handed to the model outlives this call.
    static model_sources src = [] {
        model_sources s = *model_engine_sources();
        s.wallet_read = bench_wallet_read;
        return s;
    }();
    model_set_sources(&src);
}

static void BM_model_tick_new_tip(benchmark::State &st) {
    if (!make_fixture()) {
        st.SkipWithError("fixture chain db");
        return;
    }
    bench_sources();
    model_init(0, 1800000000);
    // The first load happens here, untimed, so each timed tick differs from the last by one block.
    model_tick(1800000000);
    for (auto _ : st) {
        st.PauseTiming();
        new_tip();
        st.ResumeTiming();
        model_tick(1800000000);
        benchmark::DoNotOptimize(M.name_count);
    }
    // Guards against timing an empty or stale model: 408 of the 1,000 names must be loaded with
    // the capped flag set, and the tip must be the last block appended.
    if (M.name_count != 408 || !M.names_capped || M.listing_count != 408 || M.offer_count != 4 || M.tip != g_tip)
        st.SkipWithError("unexpected model contents");
}

static void BM_facade_only_new_tip(benchmark::State &st) {
    if (!make_fixture()) {
        st.SkipWithError("fixture chain db");
        return;
    }
    // Each query overwrites the same buffer; only the counts are kept.
    static name_summary rows[408];
    for (auto _ : st) {
        st.PauseTiming();
        new_tip();
        st.ResumeTiming();
        eng_status es;
        engine_status(&es);
        int n = engine_my_names(kWallet, rows, 408);
        n += engine_listings(rows, 408);
        n += engine_market_mine(kWallet, rows, 408);
        benchmark::DoNotOptimize(n);
    }
}

static void BM_model_tick_same_tip(benchmark::State &st) {
    if (!make_fixture()) {
        st.SkipWithError("fixture chain db");
        return;
    }
    bench_sources();
    model_init(0, 1800000000);
    // Takes in the current tip first, so the loop repeats a tick with neither time nor tip
    // changed.
    model_tick(1800000000);
    for (auto _ : st) {
        model_tick(1800000000);
        benchmark::DoNotOptimize(M.name_count);
    }
}

BENCHMARK(BM_model_tick_new_tip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_facade_only_new_tip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_model_tick_same_tip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
