// CPU per frame of the whole frame (title, tabs, chip, status bar) with the balance popup
// open, with the largest dialog list (a batch renew of 408 names, drawn by a stand-in of the
// same shape: a scrolled list of 408 rows with name, days and rent), and with both.
// Reported as median and p99 of the per-frame thread CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "model/model.h"
#include "text/fmt.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "wallet/ops.h"

namespace {

tk_ctx *ctx() {
    static tk_ctx *c = [] {
        tk_ctx *x = tk_headless_create();
        tk_log_enable(x, 0);
        theme_init(x, 1.25f);
        return x;
    }();
    return c;
}

double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

dk_scroll g_sc;

// A batch-renew-shaped list dialog: 408 rows in a 300-high scroll area, fee and total.
void batch_list(tk_ctx *c, tk_rect win) {
    const float list_h = 300;
    dlg_frame f = dlg_begin(c, win, DLG_BATCH_RENEW, 160 + list_h, nullptr);
    dlg_title(c, &f, "Renew names", nullptr);
    const tk_rect box = {f.x0, f.y + 10, f.inner_w, list_h};
    dk_card(c, DLG_LIST, COL_BORDER, box, 8);
    dk_scroll_begin(c, &g_sc, box);
    char days[32], rent[48];
    float y = box.y + 6 - g_sc.offset;
    for (int i = 0; i < M.name_count; i++) {
        dk_text(c, 10, COL_BRIGHT, M.names[i].name, box.x + 10, y);
        snprintf(days, sizeof days, "%lldd", (long long)ui_days_left(M.names[i].lease_expiry));
        dk_text(c, 10, COL_DIM, days, box.x + 170, y);
        fmt_amount_sp(rent, sizeof rent, ui_rent(365 - ui_days_left(M.names[i].lease_expiry)));
        dk_text_r(c, 10, COL_TEXT, rent, box.x + box.w - 10, y);
        dk_hline(c, DLG_SEP, box.x + 6, box.x + box.w - 6, y + 17);
        y += 20;
    }
    dk_scroll_end(c, &g_sc, 0, box, (float)M.name_count * 20 + 12);
    float fy = box.y + list_h + 10;
    fee_total(c, &fy, 100000, 408 * 35714 + 100000, COL_ACCENT, f.x0, f.x1);
    char conf[32];
    snprintf(conf, sizeof conf, "Renew all %d", M.name_count);
    if (dlg_footer(c, &f, conf) == 2) dlg_close();
}

void setup(int popup, int dialog) {
    model_init(0, 1700000000);
    M.tip = 2481907;
    M.synced = 1;
    M.balance = 734250000000;
    M.incoming = 250000000;
    M.rate28 = 1000000;
    M.rate_year = 13035714;
    snprintf(M.address, sizeof M.address, "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN");
    M.name_count = 408;
    for (int i = 0; i < 408; i++) {
        snprintf(M.names[i].name, sizeof M.names[i].name, "name-%03d", i);
        M.names[i].lease_expiry = M.now + (int64_t)(i % 300 + 10) * 86400;
    }
    Ui = UiState{};
    Ui.view = 42;  // draws the Discover stand-in
    ui_frame_reset();
    ui_dialog_set(DLG_BATCH_RENEW, batch_list);
    if (popup) ui_popup_open(POPUP_BALANCE, {380, 45, 150, 28});
    if (dialog) Ui.dialog = DLG_BATCH_RENEW;
}

void run(benchmark::State &state, int popup, int dialog) {
    tk_ctx *c = ctx();
    setup(popup, dialog);
    std::vector<double> t;
    t.reserve(4096);
    for (auto _ : state) {
        const double t0 = cpu_now();
        tk_frame_begin(c, 560, 704, 1.25f, 1.0f / 60);
        ui_frame(c, 560, 704);
        tk_render(c, 0, 0);
        t.push_back(cpu_now() - t0);
        if (popup && Ui.popup == POPUP_NONE) ui_popup_open(POPUP_BALANCE, {380, 45, 150, 28});
        if (dialog) Ui.dialog = DLG_BATCH_RENEW;
    }
    std::sort(t.begin(), t.end());
    if (!t.empty()) {
        state.counters["median_ms"] = t[t.size() / 2] * 1e3;
        state.counters["p99_ms"] = t[std::min(t.size() - 1, t.size() * 99 / 100)] * 1e3;
    }
}

void BM_FrameStatusBarPopup(benchmark::State &s) { run(s, 1, 0); }
void BM_FrameBatchRenew408(benchmark::State &s) { run(s, 0, 1); }
void BM_FramePopupAndBatchRenew408(benchmark::State &s) { run(s, 1, 1); }
BENCHMARK(BM_FrameStatusBarPopup)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_FrameBatchRenew408)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_FramePopupAndBatchRenew408)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
