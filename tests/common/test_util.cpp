/*
 * Gives tests their basic tools: file and hex conversion, temporary folders and a bounded command
 * runner. Failures come back as empty values rather than exceptions in the lookups and copies, so
 * callers test for emptiness. The folder types create on construction and remove the whole tree on
 * destruction. The runner collects both output streams until they end or the time is up, then
 * reaps the child and turns its wait status into a single number.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vt {

std::string shared_data(const std::string &rel) {
    std::string p = std::string(VEXONET_SHARED_DATA) + "/" + rel;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? p : std::string();
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    // A missing file and an empty one both give an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v = hexval(c);
        // Characters that are not hex digits are skipped, even between the two digits of a byte,
        // so spaced or wrapped dumps can be read.
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            // The first digit waits in hi for its partner: "4f" becomes 4 << 4 | 15 = 79.
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // An unpaired last digit is dropped, so "abc" gives the one byte 0xab.
    return out;
}

std::string to_hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::string base = std::string(VEXONET_BINARY_DIR) + "/tmp";
    std::filesystem::create_directories(base);
    for (;;) {
        // The pid separates processes and the atomic counter separates threads. mkdir has the
        // final say, so a folder left by an earlier process with the same pid is passed over.
        path = base + "/t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (::mkdir(path.c_str(), 0700) == 0) break;
    }
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

ReachableDir::ReachableDir() {
    char tmpl[] = "/tmp/vexonet-test-XXXXXX";
    // mkdtemp creates the folder with mode 0700. Mode 0711 lets other users reach a file whose
    // name they know, but not list the folder.
    if (::mkdtemp(tmpl) && ::chmod(tmpl, 0711) == 0) path = tmpl;
}

ReachableDir::~ReachableDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string ReachableDir::copy_in(const std::string &file) const {
    if (path.empty()) return "";
    std::string to = path + "/" + std::filesystem::path(file).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? "" : to;
}

static void drain(int fd, std::string &dst) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) dst.append(buf, size_t(n));
}

RunResult run_cmd(const std::vector<std::string> &argv, int timeout_s, const std::string &stdin_text) {
    RunResult r;
    int pin[2], pout[2], perr[2];
    if (::pipe(pin) || ::pipe(pout) || ::pipe(perr)) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pin[0], 0);
        ::dup2(pout[1], 1);
        ::dup2(perr[1], 2);
        // The child must close its spare copies: holding pin[1] itself, it would never see the end
        // of its standard input.
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) ::close(fd);
        ::setpgid(0, 0);
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    if (!stdin_text.empty()) {
        ssize_t w = ::write(pin[1], stdin_text.data(), stdin_text.size());
        (void)w;
    }
    ::close(pin[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The negative pid addresses the process group the child set up for itself, so processes
        // it started and left in that group are killed too.
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            break;
        }
        struct pollfd fds[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
        // A stream at its end would make poll return at once each time, so its slot is switched
        // off with -1.
        if (!out_open) fds[0].fd = -1;
        if (!err_open) fds[1].fd = -1;
        if (::poll(fds, 2, int(left < 200 ? left : 200)) < 0) continue;
        if (fds[0].revents) {
            size_t before = r.out.size();
            drain(pout[0], r.out);
            // Readiness without new bytes means the stream has ended. The loop leaves normally
            // once both have.
            if (r.out.size() == before) out_open = false;
        }
        if (fds[1].revents) {
            size_t before = r.err.size();
            drain(perr[0], r.err);
            if (r.err.size() == before) err_open = false;
        }
    }
    ::close(pout[0]);
    ::close(perr[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A run killed at the deadline reports 137, and a command that could not be executed 127.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string program(const std::string &name) { return std::string(VEXONET_BINARY_DIR) + "/" + name; }

}  // namespace vt
