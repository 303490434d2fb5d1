// My Names and the Name Market on a wallet of 1,000 names (408 rows loaded, capped) and 408
// listings: CPU per frame of the whole window with a filter typed and the list scrolling,
// median and p99 over the run, on a headless context with the real fonts.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "model/model.h"
#include "ui/drawkit.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

constexpr int64_t NOW = 1780000000;

tk_ctx *ctx() {
    static tk_ctx *c = [] {
        tk_ctx *x = tk_headless_create();
        theme_init(x, 1.25f);
        return x;
    }();
    return c;
}

void fill() {
    memset(&M, 0, sizeof M);
    memset(&Ui, 0, sizeof Ui);
    M.now = NOW;
    M.rate28 = 239230;
    M.rate_year = 239230 * 13;
    M.balance = 5400000000;
    M.synced = 1;
    M.wallet_ready = 1;
    for (int i = 0; i < MODEL_MAX_NAMES; i++) {
        ModelName &r = M.names[i];
        snprintf(r.name, sizeof r.name, "name-%04d", i);
        r.state = i % 11 == 5 ? MS_LISTED : i % 13 == 7 ? MS_OFFERED : MS_OWNED;
        r.lease_expiry = NOW + (int64_t)(5 + i % 360) * 86400;
        r.list_price = 300000000;
        r.list_end = NOW + 4 * 86400;
        r.offer_price = 900000000;
        r.expiry = NOW + 6000;
        r.pending = i % 17 == 3 ? 2 : 0;
    }
    M.name_count = MODEL_MAX_NAMES;
    M.names_capped = 1;
    for (int i = 0; i < MODEL_MAX_LISTINGS; i++) {
        ModelListing &l = M.listings[i];
        snprintf(l.name, sizeof l.name, "listing-%04d", i);
        l.price = 100000000000 - (int64_t)i * 200000000;
        l.window_end = NOW + (int64_t)(1 + i % 5) * 86400 + 7200;
        l.reserved_other = i % 9 == 4;
        l.reserve_expiry = NOW + 3000;
        l.own = i % 23 == 0;
    }
    M.listing_count = MODEL_MAX_LISTINGS;
    Ui.expanded_row = -1;
    for (int i = 0; i < 40; i++) ui_sel_set(i * 3, 1);
}

double cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Arg 0: view (1 My Names, 2 Name Market); arg 1: filter typed.
void BM_Screen(benchmark::State &state) {
    fill();
    Ui.view = (int)state.range(0);
    if (state.range(1)) {
        if (Ui.view == VIEW_NAMES)
            ui_text_set(Ui.names_filter, &Ui.names_filter_n, sizeof Ui.names_filter, "name-01");
        else
            ui_text_set(Ui.market_search, &Ui.market_search_n, sizeof Ui.market_search, "listing-02");
    }
    std::vector<double> ms;
    float off = 0;
    for (auto _ : state) {
        dk_scroll &sc = Ui.view == VIEW_NAMES ? Ui.names_sc : Ui.market_sc;
        off += 37;
        if (off > sc.content_h) off = 0;
        sc.offset = off;  // scrolling a step every frame
        const double t0 = cpu_ms();
        tk_frame_begin(ctx(), 560, 704, 1.25f, 1.0f / 60);
        tk_panel_begin(ctx());
        dk_frame_begin();
        ui_frame_draw(ctx(), 560, 704);
        tk_panel_end(ctx());
        tk_render(ctx(), 700, 880);
        ms.push_back(cpu_ms() - t0);
    }
    tk_log_enable(ctx(), 1);  // one more frame, logged: what a frame draws
    tk_log_clear(ctx());
    tk_frame_begin(ctx(), 560, 704, 1.25f, 1.0f / 60);
    tk_panel_begin(ctx());
    dk_frame_begin();
    ui_frame_draw(ctx(), 560, 704);
    tk_panel_end(ctx());
    tk_render(ctx(), 700, 880);
    state.counters["draw_calls"] = tk_log_count(ctx());
    tk_log_enable(ctx(), 0);
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_Screen)
    ->Args({VIEW_NAMES, 0})
    ->Args({VIEW_NAMES, 1})
    ->Args({VIEW_MARKET, 0})
    ->Args({VIEW_MARKET, 1})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
