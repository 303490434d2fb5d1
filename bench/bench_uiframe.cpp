// CPU per frame of the whole frame (title, tabs, chip, status bar) with the balance popup
// open, with the largest dialog list (a batch renew of 408 names, drawn by a stand-in of the
// same shape: a scrolled list of 408 rows with name, days and rent), and with both.
// Reported as median and p99 of the per-frame thread CPU time.
//
// And the shown window as a user starts it: `vexonet --demo` on a private Xvfb server, the
// time from the start to the first drawn frame (seen in the window's pixels) with an empty
// font-atlas cache and with the cache of an earlier start, and the CPU the process takes
// over 10 s while the window is shown and nothing happens. For scale, the same time for a
// bare window of the same size that only clears itself once (this program with
// --bare-window): what opening a window with its graphics costs before the application draws.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_proc.h"
#include "ui/xvfb.h"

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

// ---- The shown window ----------------------------------------------------------------------

using clk = std::chrono::steady_clock;

// The top-level window named name, or 0.
Window find_window(Display *d, Window w, const char *name) {
    char *n = nullptr;
    if (XFetchName(d, w, &n) && n) {
        const int hit = strcmp(n, name) == 0;
        XFree(n);
        if (hit) return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned nk = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &nk)) {
        for (unsigned i = 0; i < nk && !found; i++) found = find_window(d, kids[i], name);
        if (kids) XFree(kids);
    }
    return found;
}

// 1 when the window shows a drawn frame: its corner in the window's fill colour (an undrawn
// window is black).
int drawn(Display *d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 100 || a.height < 100) return 0;
    int ok = 0;
    if (XImage *img = XGetImage(d, w, 2, 2, 8, 8, AllPlanes, ZPixmap)) {
        ok = (XGetPixel(img, 3, 3) & 0xffffff) == 0x191a16;
        XDestroyImage(img);
    }
    return ok;
}

// A fresh directory under /tmp, removed with everything in it.
struct Scratch {
    std::string path;
    Scratch() {
        char t[] = "/tmp/vexonet-bench-XXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~Scratch() {
        if (!path.empty()) {
            const std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
        }
    }
};

// The application beside this benchmark's folder in the build tree.
std::string app_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "vexonet";
    buf[n] = 0;
    std::string p = buf;
    p = p.substr(0, p.rfind('/'));                // build/bench
    return p.substr(0, p.rfind('/')) + "/vexonet";  // build/vexonet
}

struct Run {
    double first_frame_ms = -1;
    double idle_cpu_pct = -1;
};

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

// Starts the application in demo mode (or, bare, this program's bare window), waits for its
// first drawn frame, then (idle_s > 0) measures its CPU over idle_s seconds of a shown window
// with nothing happening.
Run run_app(const std::string &home, const std::string &cache, double idle_s, int bare = 0) {
    Run r;
    Display *d = XOpenDisplay(nullptr);
    if (!d) return r;
    const std::string exe = bare ? self_path() : app_path();
    const auto t0 = clk::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execl(exe.c_str(), exe.c_str(), bare ? "--bare-window" : "--demo", (char *)nullptr);
        _exit(127);
    }
    Window w = 0;
    while (clk::now() - t0 < std::chrono::seconds(60)) {
        if (!w) w = find_window(d, DefaultRootWindow(d), "VexoNet");
        if (w && drawn(d, w)) {
            r.first_frame_ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r.first_frame_ms >= 0 && idle_s > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // whatever the start left to do
        const double c0 = bench_proc_cpu_seconds(pid);
        const auto m0 = clk::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
        const double c1 = bench_proc_cpu_seconds(pid);
        const double wall = std::chrono::duration<double>(clk::now() - m0).count();
        if (c0 >= 0 && c1 >= 0) r.idle_cpu_pct = 100.0 * (c1 - c0) / wall;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    XCloseDisplay(d);
    return r;
}

void BM_ShownWindowFirstFrameAndIdleCpu(benchmark::State &state) {
    std::unique_ptr<uit::Xvfb> x;
    if (!getenv("DISPLAY")) {
        x.reset(new uit::Xvfb());
        if (x->display.empty()) {
            state.SkipWithError("no display and Xvfb did not start");
            return;
        }
    }
    Scratch home, cache;
    Run cold, warm;
    std::vector<double> warm_ms, bare_ms;
    for (auto _ : state) {
        cold = run_app(home.path, cache.path, 0);  // bakes and keeps the atlas
        for (int i = 0; i < 3; i++) {
            warm_ms.push_back(run_app(home.path, cache.path, 0).first_frame_ms);
            bare_ms.push_back(run_app(home.path, cache.path, 0, 1).first_frame_ms);
        }
        warm = run_app(home.path, cache.path, 10.0);
        warm_ms.push_back(warm.first_frame_ms);
    }
    std::sort(warm_ms.begin(), warm_ms.end());
    std::sort(bare_ms.begin(), bare_ms.end());
    if (cold.first_frame_ms < 0 || warm.idle_cpu_pct < 0) {
        state.SkipWithError("the window showed no drawn frame within 60 s");
        return;
    }
    state.counters["first_frame_cold_ms"] = cold.first_frame_ms;
    state.counters["first_frame_cached_ms"] = warm_ms[warm_ms.size() / 2];
    state.counters["first_frame_cached_max_ms"] = warm_ms.back();
    state.counters["bare_window_first_frame_ms"] = bare_ms[bare_ms.size() / 2];
    state.counters["idle_cpu_pct_of_core"] = warm.idle_cpu_pct;
}
BENCHMARK(BM_ShownWindowFirstFrameAndIdleCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The bare window: the layer's window of the application's size, cleared to its fill once.
int g_bare_frames = 0;
void bare_frame() {
    winkit_pass_begin(winkit_width(), winkit_height(), COL_BG);
    winkit_pass_end();
    if (g_bare_frames++ > 0) winkit_next_frame_in(-1);  // shown; then wait to be killed
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--bare-window") == 0) {
        winkit_desc d{};
        d.frame = bare_frame;
        d.width = 700;
        d.height = 880;
        d.title = "VexoNet";
        d.high_dpi = 1;
        return winkit_run(&d);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
