// Discover with 512 directory rows and 128 icon textures while scrolling: CPU per frame
// (median and p99 of the frame's thread CPU time) of the whole frame at 960 x 704; and the
// icon decoder on a 231 KiB PNG.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dns/dirscan.h"
#include "model/model.h"
#include "tls/sysinstall.h"
#include "ui/favicon.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"

// The warm-up loop polls this count to decide when it can stop scrolling, and the final value is
// reported as the icons counter.
int discover_icon_count();

namespace {

tk_ctx *ctx() {
    // The lambda runs on the first call only, so the frames share one headless context, its theme
    // set up with the same 1.25 that frame() passes on.
    static tk_ctx *c = [] {
        tk_ctx *x = tk_headless_create();
        tk_log_enable(x, 0);
        theme_init(x, 1.25f);
        return x;
    }();
    return c;
}

// Seconds of CPU used by the calling thread alone. Sleeps and the work of other threads are left
// out, which a wall clock would include.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

std::vector<directory_row> g_rows;
// Copies at most max rows, so out must have room for max or 512 rows, whichever is less. With max
// at 100 it copies and returns 100. Both built and ms may be null.
int rows(directory_row *out, int max, int64_t *built, int32_t *ms) {
    int n = std::min((int)g_rows.size(), max);
    memcpy(out, g_rows.data(), sizeof(directory_row) * (size_t)n);
    if (built) *built = 1;
    if (ms) *ms = 12;
    return n;
}
void probe(integration_probe *p) { *p = integration_probe{1, 1, 1, 1}; }
// Answers icon requests from memory with the same image for any host. A path other than
// /favicon.ico returns 0 and leaves *out untouched.
size_t fetch(const char *, const char *path, uint8_t **out, size_t) {
    if (strcmp(path, "/favicon.ico") != 0) return 0;
    const int W = 32;
    std::vector<uint8_t> b(40 + W * W * 4, 200);
    memset(b.data(), 0, 40);
    // Little-endian fields of a bitmap info header: its own size, width 32, height 64, one plane,
    // 32 bits per pixel. Icon images count the mask rows in the height, hence twice W. The values
    // fit in one byte, so the zeroed upper bytes can stay.
    b[0] = 40;
    b[4] = W;
    b[8] = 2 * W;
    b[12] = 1;
    b[14] = 32;
    *out = (uint8_t *)malloc(b.size());
    // The malloc block passes to the caller through *out; no pointer to it is kept here.
    memcpy(*out, b.data(), b.size());
    return b.size();
}

void frame(float w, float h) {
    tk_frame_begin(ctx(), w, h, 1.25f, 1.0f / 60);
    ui_frame(ctx(), w, h);
    tk_render(ctx(), 0, 0);
}

void BM_DiscoverScroll512Rows128Icons(benchmark::State &state) {
    const float W = 960, H = 704;
    model_init(0, 1700000000);
    M.synced = 1;
    Ui = UiState{};
    g_rows.clear();
    for (int i = 0; i < 512; i++) {
        directory_row r{};
        snprintf(r.name, sizeof r.name, "site-%03d", i);
        r.lease_known = i % 9 != 0;
        r.apex_a = 1;
        r.tlsa = i % 5 != 0;
        snprintf(r.desc, sizeof r.desc, "a description of site %d that wraps over two lines of the card", i);
        g_rows.push_back(r);
    }
    UISYS.dirscan_snapshot = rows;
    UISYS.probe = probe;
    ui_net_status net{1, 3, 1, 15353, 1, 8443};
    ui_net_standin_set(&net);
    favicon_set_fetch(fetch);
    // Scroll down the grid until 128 icon textures exist.
    for (int i = 0; i < 20000 && discover_icon_count() < 128; i++) {
        frame(W, H);
        // The offset moves on every fourth frame, so icons at one position get four frames, with
        // sleeps between them, to turn up. The 20,000-frame cap ends the warm-up even if 128 is
        // not reached.
        if (i % 4 == 3) Ui.discover_sc.offset += 48;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Ui.discover_sc.offset = 0;
    std::vector<double> t;
    // Room for more than the 3,000 iterations registered below, so the vector does not reallocate
    // during the run.
    t.reserve(8192);
    float dir = 9;
    for (auto _ : state) {
        const double t0 = cpu_now();
        frame(W, H);
        t.push_back(cpu_now() - t0);
        Ui.discover_sc.offset += dir;
        // The direction flips after the offset has stepped past an end: 9, 0, -9, then 0 again if
        // the frame leaves the value alone.
        if (Ui.discover_sc.offset > Ui.discover_sc.content_h - 600 || Ui.discover_sc.offset < 0) dir = -dir;
    }
    std::sort(t.begin(), t.end());
    state.counters["icons"] = discover_icon_count();
    if (!t.empty()) {
        state.counters["median_ms"] = t[t.size() / 2] * 1e3;
        // For 3,000 sorted samples this is index 2970, and the median is index 1500. The factor
        // turns seconds into milliseconds.
        state.counters["p99_ms"] = t[std::min(t.size() - 1, t.size() * 99 / 100)] * 1e3;
    }
    favicon_stop();
}
BENCHMARK(BM_DiscoverScroll512Rows128Icons)->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_DecodePng231KiB(benchmark::State &state) {
    // Beside the source, or from the build directory or the source root.
    std::string dir = __FILE__;
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so dir becomes empty and the
    // first path is relative to the working directory.
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::vector<uint8_t> png;
    for (std::string p : {dir + "../tests/uisystem/fixtures/noise.png", std::string("../tests/uisystem/fixtures/noise.png"),
                          std::string("tests/uisystem/fixtures/noise.png")}) {
        std::ifstream f(p, std::ios::binary);
        // A path that cannot be opened gives an empty range, so png stays empty and the next
        // candidate is tried.
        png.assign(std::istreambuf_iterator<char>(f), {});
        if (!png.empty()) break;
    }
    if (png.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    for (auto _ : state) {
        int w = 0, h = 0;
        uint8_t *px = decode_rgba_at(png.data(), png.size(), &w, &h, 0);
        benchmark::DoNotOptimize(px);
        // Freed inside the timed loop, so the reported time includes the release of the pixels as
        // well as the decoding.
        free(px);
    }
    state.counters["bytes"] = (double)png.size();
}
BENCHMARK(BM_DecodePng231KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
