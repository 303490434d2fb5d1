// Toolkit layer figures: font atlas bake time and size, QR encoding per call, and the CPU of
// one frame of 408 row cards (card, three texts, badge, button) on a headless context.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ui/drawkit.h"
#include "ui/qr.h"
#include "ui/theme.h"

namespace {

tk_ctx *ctx() {
    static tk_ctx *c = [] {
        tk_ctx *x = tk_headless_create();
        tk_log_enable(x, 0);
        return x;
    }();
    return c;
}

void BM_AtlasBake(benchmark::State &state) {
    const float scale = (float)state.range(0) / 100.0f;
    for (auto _ : state) theme_init(ctx(), scale);
    int w = 0, h = 0;
    tk_atlas_size(&w, &h);
    state.counters["atlas_w"] = w;
    state.counters["atlas_h"] = h;
    state.counters["atlas_MiB"] = (double)w * h * 4 / (1024.0 * 1024.0);
}
BENCHMARK(BM_AtlasBake)->Arg(125)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QrEncode(benchmark::State &state) {
    const char *text = state.range(0) == 34 ? "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN"
                                            : "https://much-wow.vexo/a-long-path/with-enough-text/to-fill-version-four-xx";
    uint8_t m[QR_MAX_MODULES];
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qr_encode(text, m, &n));
    }
    state.counters["modules"] = n;
}
BENCHMARK(BM_QrEncode)->Arg(34)->Arg(78)->Unit(benchmark::kMicrosecond);

// Arg 0: the window's 704 units, most cards culled; arg 1: a window tall enough for all 408.
void BM_Frame408RowCards(benchmark::State &state) {
    theme_init(ctx(), 1.25f);
    char name[32];
    const float h = state.range(0) ? 90 + 408 * 64 : 704;
    for (auto _ : state) {
        tk_frame_begin(ctx(), 560, h, 1.25f, 1.0f / 60);
        tk_panel_begin(ctx());
        dk_frame_begin();
        dk_fill(ctx(), COL_BG, {0, 0, 560, h}, 0);
        for (int i = 0; i < 408; i++) {
            const float y = 90 + (float)i * 64;
            snprintf(name, sizeof name, "name-%03d", i);
            dk_card(ctx(), COL_CARD, COL_BORDER, {16, y, 528, 58}, 8);
            dk_text(ctx(), 7, COL_BRIGHT, name, 60, y + 10);
            dk_text(ctx(), 11, COL_MUTED, "expires in 214 days · 12 Jan 2027", 60, y + 32);
            dk_text_r(ctx(), 9, COL_TEXT, "Ꝟ 12.50", 420, y + 12);
            dk_badge(ctx(), i % 4, "OWNED", 440, y + 10);
            dk_btn(ctx(), 8, "Renew", 4, {440, y + 28, 90, 24});
        }
        tk_panel_end(ctx());
        tk_render(ctx(), 700, 880);
    }
}
BENCHMARK(BM_Frame408RowCards)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
