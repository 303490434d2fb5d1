// model_tick on a new tip: a wallet of 1,000 names (408 rows under the names cap), 408
// listings and 4 offers. The engines here are in-memory stand-ins that copy prepared rows,
// so the figure is the model's own share of the UI's 4 ms frame budget.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/model.h"
#include "app/model_sources.h"

namespace {
std::vector<NameSummary> g_mine, g_list, g_market;
EngineStatus g_status{};
const uint8_t kWallet[20] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

NameSummary row(int i, int st) {
    NameSummary r;
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "name-%05d", i);
    r.st = st;
    r.lease_expiry = 1800000000 + i;
    r.price = 1000000 + i;
    r.offer_expiry = 1800001000 + i;
    r.reserve_expiry = 1800002000 + i;
    memset(r.buyer, i & 0xff, 20);
    memset(r.owner, (i * 3) & 0xff, 20);
    return r;
}
int copy(const std::vector<NameSummary> &v, NameSummary *rows, int n) {
    int k = 0;
    for (; k < n && k < (int)v.size(); k++) rows[k] = v[k];
    return k;
}
}  // namespace

void engine_status(EngineStatus *out) { *out = g_status; }
int64_t engine_balance(const uint8_t *) { return 123456789; }
int64_t engine_incoming(const uint8_t *) { return 0; }
int engine_my_names(const uint8_t *, NameSummary *rows, int n) { return copy(g_mine, rows, n); }
int engine_market_mine(const uint8_t *, NameSummary *rows, int n) { return copy(g_market, rows, n); }
int engine_listings(NameSummary *rows, int n) { return copy(g_list, rows, n); }
void ops_poll(int64_t, int64_t) {}
int64_t ops_balance_delta() { return 0; }
int ops_claiming(char (*names)[33], int n) {
    int k = n < 2 ? n : 2;
    for (int i = 0; i < k; i++) snprintf(names[i], 33, "claim-%d", i);
    return k;
}
int ops_name_pending(const char *) { return 0; }
int ops_pending_buckets(const char *) { return 0; }
int ops_names_cap() { return 408; }
int model_wallet_read(char address[64], uint8_t hash160[20], uint8_t *version) {
    snprintf(address, 64, "PWalletBenchAddressXXXXXXXXXXXXXXX");
    memcpy(hash160, kWallet, 20);
    *version = 55;
    return 1;
}

static void BM_model_tick_new_tip(benchmark::State &st) {
    g_mine.clear();
    g_list.clear();
    g_market.clear();
    for (int i = 0; i < 1000; i++) g_mine.push_back(row(i, i % 4));
    for (int i = 0; i < 408; i++) g_list.push_back(row(5000 + i, i % 5 == 0 ? 3 : 1));
    for (int i = 0; i < 6; i++) g_market.push_back(row(9000 + i, 2));
    g_status.tip = 4213882;
    g_status.peer_height = 4213882;
    g_status.runs = 1;
    model_init(0, 1800000000);
    for (auto _ : st) {
        g_status.tip++;
        g_status.peer_height = g_status.tip;
        model_tick(1800000000);
        benchmark::DoNotOptimize(M.name_count);
    }
    if (M.name_count != 408 || M.listing_count != 408 || M.offer_count != 4)
        st.SkipWithError("unexpected model contents");
}

static void BM_model_tick_same_tip(benchmark::State &st) {
    model_init(0, 1800000000);
    model_tick(1800000000);
    for (auto _ : st) {
        model_tick(1800000000);
        benchmark::DoNotOptimize(M.name_count);
    }
}

BENCHMARK(BM_model_tick_new_tip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_model_tick_same_tip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
