/*
 * Runs child processes over three pipes, and keeps tests apart through port choice, network
 * namespaces and a redirected standard error. Child output takes one path: pump moves what the
 * pipes hold into out_buf and err_buf, and the line reader, the needle search and the shutdown
 * wait are loops around it. Both pipes are drained whichever one is awaited, so a child that is
 * noisy on one stream does not block there while the caller waits for the other. The two guard
 * types swap a per-thread or per-process resource in their constructor and put the saved
 * descriptor back in their destructor.
 */
#include "common/proc_util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

namespace vt {

// The steady clock keeps deadlines right when the system time is changed during a test.
static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Child::start(const std::vector<std::string> &argv) {
    int pin[2], pout[2], perr[2];
    // O_CLOEXEC keeps these ends out of the executed program and of children started later, where
    // a stray write end would hold off end of file. The copies dup2 makes at 0 to 2 do not carry
    // the flag, so they survive the exec.
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        std::vector<char *> av;
        for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        // _exit skips the exit handlers and stdio buffers inherited through fork. start has
        // already returned true in the parent, so a failed exec shows only as ended output and
        // status 127.
        _exit(127);
    }
    // The parent drops the child's ends: while it held a write end itself, reading would never
    // report end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in_fd = pin[1];
    out_fd = pout[0];
    err_fd = perr[0];
    return true;
}

bool Child::write_line(const std::string &line) {
    std::string s = line + "\n";
    size_t off = 0;
    while (off < s.size()) {
        // A pipe may take only part of the line, so off advances by what was accepted and the rest
        // is sent again.
        ssize_t k = write(in_fd, s.data() + off, s.size() - off);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        off += (size_t)k;
    }
    return true;
}

void Child::pump(int timeout_ms) {
    // poll ignores a negative descriptor, so a stream that has ended keeps its slot and reports
    // nothing.
    pollfd pf[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (poll(pf, 2, timeout_ms) <= 0) return;
    char buf[4096];
    // revents also carries POLLHUP without POLLIN; the read then returns 0, and -1 marks the
    // stream as ended for the loops in the callers.
    if (out_fd >= 0 && pf[0].revents) {
        ssize_t k = read(out_fd, buf, sizeof buf);
        if (k > 0) out_buf.append(buf, (size_t)k);
        else { close(out_fd); out_fd = -1; }
    }
    if (err_fd >= 0 && pf[1].revents) {
        ssize_t k = read(err_fd, buf, sizeof buf);
        if (k > 0) err_buf.append(buf, (size_t)k);
        else { close(err_fd); err_fd = -1; }
    }
}

bool Child::read_line(std::string *line, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // The buffer is checked before the clock, so a line that has already arrived is returned
        // even with a timeout of 0.
        size_t nl = out_buf.find('\n');
        if (nl != std::string::npos) {
            *line = out_buf.substr(0, nl);
            // What follows the newline stays for the next call: from "a\nb" the caller gets "a"
            // and "b" waits for its own newline.
            out_buf.erase(0, nl + 1);
            return true;
        }
        long long left = end - now_ms();
        if (left <= 0 || (out_fd < 0 && err_fd < 0)) return false;
        pump((int)std::min(left, 100LL));
    }
}

bool Child::wait_err(const std::string &needle, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // err_buf is never consumed, so a needle printed before this call matches at once.
        if (err_buf.find(needle) != std::string::npos) return true;
        long long left = end - now_ms();
        if (left <= 0 || (out_fd < 0 && err_fd < 0)) return false;
        pump((int)std::min(left, 100LL));
    }
}

const std::string &Child::err() {
    // A single pump without waiting adds at most 4096 new bytes of standard error per call.
    pump(0);
    return err_buf;
}

bool Child::kill_when_file_holds(const std::string &file, long at, long *peak) {
    return signal_when_file_holds(file, at, peak, SIGKILL);
}

bool Child::signal_when_file_holds(const std::string &file, long at, long *peak, int sig) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        siginfo_t si{};
        // WNOWAIT leaves an exited child unreaped, so terminate can still collect its status and
        // the pid cannot be reused before the kill below. si_pid stays 0 while the child runs.
        if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0) return false;
        struct stat st;
        if (stat(file.c_str(), &st) == 0) {
            // The peak is only ever raised, so the caller must set a starting value.
            if ((long)st.st_size > *peak) *peak = (long)st.st_size;
            if ((long)st.st_size >= at) return kill(pid, sig) == 0;
        }
        if (std::chrono::steady_clock::now() > give_up) return false;
    }
}

int Child::terminate(int sig, int timeout_ms) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    long long end = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (now_ms() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        // Reading while waiting lets a child that prints during shutdown finish instead of
        // blocking on a full pipe.
        pump(50);
    }
    while (out_fd >= 0 || err_fd >= 0) pump(50);
    // Clearing pid keeps a later stop from signalling an unrelated process that got the same id.
    pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL gives 128 + 9 = 137.
    return 128 + WTERMSIG(status);
}

void Child::stop() {
    // After terminate only the descriptors are left to close, among them in_fd, which terminate
    // does not touch. Resetting them makes a repeated stop harmless.
    if (pid > 0) terminate(SIGKILL, 2000);
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    in_fd = out_fd = err_fd = -1;
}

bool PyPeer::start(const std::string &netns) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
    argv.push_back("/usr/bin/python3");
    argv.push_back(std::string(VEXONET_SOURCE_DIR) + "/tests/indexer/p2p_peer.py");
    return child.start(argv);
}

std::string PyPeer::cmd(const std::string &line, int timeout_ms) {
    if (!child.write_line(line)) return "";
    std::string out;
    if (!child.read_line(&out, timeout_ms)) return "";
    return out;
}

// True when nothing holds the port for TCP or UDP on any address.
static bool port_unused(int port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons((uint16_t)port);
        // Without SO_REUSEADDR, a bind to the wildcard address fails when any local address
        // already holds the port.
        bool ok = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
        close(fd);
        if (!ok) return false;
    }
    return true;
}

// The kernel hands out ports of its own (a bind to port 0, a connection's source port)
// only from the ephemeral range, so a port picked below that range cannot be taken by
// another test's connection before the caller binds it.
int free_port() {
    int lo = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (fscanf(f, "%d %d", &a, &b) == 2 && a > 0) lo = a;
        fclose(f);
    }
    const int first = 10000;
    // With lo at 32768 the pick falls in 10000 to 32767. Fewer than 1000 candidates are not worth
    // drawing from, and the kernel chooses instead.
    if (lo - first >= 1000) {
        // Ports handed out lately are not handed out again: callers often take two before
        // binding either.
        static std::mutex mu;
        static std::mt19937 rng{std::random_device{}()};
        static std::array<int, 64> lately{};
        static size_t next = 0;
        std::lock_guard<std::mutex> g(mu);
        for (int tries = 0; tries < 500; tries++) {
            int p = first + (int)(rng() % (unsigned)(lo - first));
            if (std::find(lately.begin(), lately.end(), p) != lately.end() || !port_unused(p)) continue;
            // A ring of 64: the 65th port handed out overwrites the first. The initial zeros match
            // nothing, as picks start at 10000.
            lately[next++ % lately.size()] = p;
            return p;
        }
    }
    // Binding to port 0 makes the kernel choose, and getsockname reads the choice back.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &sl);
    close(fd);
    return ntohs(sa.sin_port);
}

OwnNetwork::OwnNetwork() {
    if (geteuid() != 0) return;
    // Namespaces belong to threads, so the handle is taken from the calling thread and not from
    // the process.
    saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved < 0 || unshare(CLONE_NEWNET) != 0) return;
    on = true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

OwnNetwork::~OwnNetwork() {
    // setns moves the calling thread, so the object must be destroyed on the thread that made it.
    if (on) setns(saved, CLONE_NEWNET);
    if (saved >= 0) close(saved);
}

StderrCapture::StderrCapture() {
    char tmpl[] = "/tmp/vt-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    // Text buffered so far belongs to the old target and must leave before descriptor 2 is
    // swapped.
    fflush(stderr);
    saved = dup(2);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    unlink(path.c_str());
}

std::string StderrCapture::text() const {
    fflush(stderr);
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    fclose(f);
    return s;
}

}  // namespace vt
