// Launch log throughput: lines appended directly, and lines written to standard error
// through the hook (pipe, reader thread, flock'd write, tee to the old standard error,
// here /dev/null), each run a 20 MB burst that wraps the 10 MiB ring twice.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/applog.h"

namespace {

const size_t kBurst = 20u * 1000 * 1000;
const char kLine[] = "2026-12-16 15:20:00 sync: block 4213882 connected, 2 name actions\n";  // 67 bytes

std::string log_path() {
    static std::string p = [] {
        char tmpl[] = "/tmp/bench-applog-XXXXXX";
        std::string d = mkdtemp(tmpl);
        return d + "/chain.db.log";
    }();
    return p;
}

// Bytes of the ring just before the write position (the newest), up to n.
std::string newest(size_t n) {
    int fd = open(log_path().c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t h[16] = {};
    std::string out;
    if (fd >= 0 && pread(fd, h, 16, 0) == 16) {
        uint64_t pos = 0;
        for (int i = 0; i < 8; i++) pos |= (uint64_t)h[8 + i] << (8 * i);
        if (pos >= n) {
            out.resize(n);
            if (pread(fd, out.data(), n, (off_t)(APPLOG_HEADER_SIZE + pos - n)) != (ssize_t)n) out.clear();
        }
    }
    if (fd >= 0) close(fd);
    return out;
}

void BM_direct_lines(benchmark::State &st) {
    if (!applog_open(log_path().c_str())) {
        st.SkipWithError("cannot open the log");
        return;
    }
    const size_t len = sizeof kLine - 1;
    size_t lines = kBurst / len;
    for (auto _ : st)
        for (size_t i = 0; i < lines; i++) applog_write(kLine, len);
    st.counters["lines/s"] = benchmark::Counter((double)lines * st.iterations(), benchmark::Counter::kIsRate);
    st.SetBytesProcessed((int64_t)(lines * len * st.iterations()));
}

void BM_hooked_stderr_lines(benchmark::State &st) {
    if (!applog_open(log_path().c_str())) {
        st.SkipWithError("cannot open the log");
        return;
    }
    static bool hooked = [] {
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        fflush(stderr);
        dup2(null_fd, 2);  // the tee goes to /dev/null, not the terminal
        close(null_fd);
        return applog_hook_stderr() == 1;
    }();
    if (!hooked) {
        st.SkipWithError("hook failed");
        return;
    }
    const size_t len = sizeof kLine - 1;
    size_t lines = kBurst / len;
    int round = 0;
    for (auto _ : st) {
        for (size_t i = 0; i < lines; i++) fputs(kLine, stderr);
        char marker[64];
        snprintf(marker, sizeof marker, "end of burst %d\n", ++round);
        fputs(marker, stderr);
        fflush(stderr);
        // Done when the reader has put the marker into the log.
        std::string m = marker;
        while (newest(m.size()) != m) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    st.counters["lines/s"] = benchmark::Counter((double)lines * st.iterations(), benchmark::Counter::kIsRate);
    st.SetBytesProcessed((int64_t)(lines * len * st.iterations()));
}

}  // namespace

BENCHMARK(BM_direct_lines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_hooked_stderr_lines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
