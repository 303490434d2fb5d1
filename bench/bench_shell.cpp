// The shell's cost while the window is hidden: one tick frame (model tick and tray rows,
// nothing drawn) in process, and the whole application's CPU share while hidden with every
// engine up (a background start under a private X server, measured from /proc over 20 s
// after a 5 s warm-up). Goal: under 1 % of a core while hidden.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_proc.h"
#include "app/shell.h"
#include "app/tray.h"
#include "model/model.h"
#include "ui/xvfb.h"

namespace {

int hidden() { return 0; }
int no_draw(float, int) { return 0; }
void no_exit(int) {}
int64_t still_us() { return 0; }  // the frame clock stands: each measured frame is frame 1

static void BM_tick_frame_hidden(benchmark::State &st) {
    shell_reset();
    shell_seams s{};
    s.window_visible = hidden;
    s.draw = no_draw;
    s.exit = no_exit;
    s.mono_us = still_us;
    shell_set_seams(&s);
    snprintf(S.coin, sizeof S.coin, "regtest");
    S.booted = 1;
    model_init(0, (int64_t)time(nullptr));
    setenv("VEXONET_TRAY_HEADLESS", "1", 1);
    tray_setup();  // headless: the rows are rebuilt on every tick frame
    for (auto _ : st) {
        S.frame = 0;  // every measured frame is a tick frame (c = 0) and updates the rows
        frame();
    }
    shell_set_seams(nullptr);
}
BENCHMARK(BM_tick_frame_hidden)->Unit(benchmark::kMicrosecond);

static void BM_app_hidden_cpu(benchmark::State &st) {
    uit::Xvfb x;
    if (x.display.empty()) {
        st.SkipWithError("Xvfb did not start");
        return;
    }
    char exe[512];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    std::string dir = exe;
    dir = dir.substr(0, dir.rfind('/'));
    std::string app = dir + "/../vexonet";
    char tmpl[] = "/tmp/bench-shell-XXXXXX";
    std::string tmp = mkdtemp(tmpl);
    std::string home = tmp + "/home";
    mkdir(home.c_str(), 0700);
    for (auto _ : st) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (tmp + "/cfg").c_str(), 1);
            setenv("VEXONET_DNS_LISTEN", "0", 1);
            setenv("VEXONET_DNS_PORT", "25398", 1);
            setenv("VEXONET_SECRET_BACKEND", "file", 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
            execl(app.c_str(), app.c_str(), (tmp + "/regtest.db").c_str(), "", "regtest", "--background",
                  (char *)nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double c0 = bench_proc_cpu_seconds(pid);
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(20));
        double c1 = bench_proc_cpu_seconds(pid);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        st.counters["cpu_percent_of_a_core"] = c0 < 0 || c1 < 0 ? -1 : 100.0 * (c1 - c0) / wall;
    }
    std::string rm = "rm -rf '" + tmp + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", tmp.c_str());
}
BENCHMARK(BM_app_hidden_cpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
