// Drives the launch log from its own process for the tests.
//   applog_harness write <log> <tag> <lines>   appends numbered lines directly
//   applog_harness hook <log> <tag> <lines>    hooks standard error, writes the lines there,
//                                              waits until the log holds them, prints "done"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/applog.h"

static uint64_t log_position(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t b[8] = {};
    if (pread(fd, b, 8, 8) != 8) b[0] = 0;
    close(fd);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= (uint64_t)b[i] << (8 * i);
    return v;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: applog_harness write|hook <log> <tag> <lines>\n");
        return 2;
    }
    const char *mode = argv[1], *path = argv[2], *tag = argv[3];
    long n = std::atol(argv[4]);
    if (!applog_open(path)) {
        std::fprintf(stderr, "applog: cannot open %s\n", path);
        return 1;
    }
    if (!std::strcmp(mode, "write")) {
        for (long i = 0; i < n; i++) applog_printf("%s line %08ld of the launch log test\n", tag, i);
        applog_close();
        return 0;
    }
    if (!std::strcmp(mode, "hook")) {
        uint64_t start = log_position(path);
        if (!applog_hook_stderr()) return 1;
        uint64_t bytes = 0;
        for (long i = 0; i < n; i++) {
            int k = std::fprintf(stderr, "%s line %08ld through standard error\n", tag, i);
            if (k > 0) bytes += (uint64_t)k;
        }
        std::fflush(stderr);
        // The reader appends asynchronously: wait (bounded) until the log has it all.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (log_position(path) != (start + bytes) % APPLOG_RING_SIZE &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        applog_close();
        std::printf("done %llu\n", (unsigned long long)bytes);
        std::fflush(stdout);
        return 0;
    }
    return 2;
}
