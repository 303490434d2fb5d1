// Self-check harness figures: fuzzer throughput (transactions per second) and the peak
// memory of `reorg 7 20000`, whose recorder keeps every transaction.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "selfcheck/selfcheck.h"

static void BM_Fuzz(benchmark::State &state) {
    const int mode = (int)state.range(0);
    uint64_t seed = 1, txs = 0;
    for (auto _ : state) {
        uint8_t in[32], st[32];
        txs += fz_run(seed++, 20000, mode, in, st, nullptr);
        benchmark::DoNotOptimize(in);
    }
    state.SetItemsProcessed((int64_t)txs);
    state.SetLabel(mode ? "bfuzz, items = transactions" : "fuzz, items = transactions");
}
BENCHMARK(BM_Fuzz)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Runs the reorg command in a child process and reads its peak resident set.
static void BM_ReorgPeakMemory(benchmark::State &state) {
    double peak_mb = 0;
    int status = -1;
    for (auto _ : state) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            char a0[] = "vexonet-selfcheck", a1[] = "reorg", a2[] = "7", a3[] = "20000";
            char *argv[] = {a0, a1, a2, a3, nullptr};
            _exit(sm_cmd_reorg(4, argv));
        }
        struct rusage ru {};
        wait4(pid, &status, 0, &ru);
        peak_mb = (double)ru.ru_maxrss / 1024.0;
    }
    state.counters["peak_rss_MB"] = peak_mb;
    state.counters["exit_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
BENCHMARK(BM_ReorgPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
