// Child processes for the network tests: spawn with pipes, talk line by line, watch
// standard error, and stop what was started (by its own process id).
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace vt {

struct Child {
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1;
    std::string out_buf, err_buf;

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string> &argv);
    bool write_line(const std::string &line);
    // Next line of standard output within the time; false on time-out or end.
    bool read_line(std::string *line, int timeout_ms);
    // Reads standard error until it holds needle (true) or the time is up (false).
    bool wait_err(const std::string &needle, int timeout_ms);
    // Whatever standard error has said so far.
    const std::string &err();
    // Sends sig and waits; SIGKILL after timeout_ms. Exit status, or 128 + signal.
    int terminate(int sig, int timeout_ms);
    // Kills it with SIGKILL once `file` holds `at` bytes, watching until it ends on its own
    // or five minutes pass (a hang, for the caller to report). True when it was killed;
    // *peak gets the largest size seen.
    bool kill_when_file_holds(const std::string &file, long at, long *peak);
    // The same with another signal (SIGSTOP holds it where it is).
    bool signal_when_file_holds(const std::string &file, long at, long *peak, int sig);
    void stop();

  private:
    void pump(int timeout_ms);
};

// The scripted peer (tests/indexer/p2p_peer.py under Debian's python3 with
// python-bitcoinlib), optionally inside a network namespace.
struct PyPeer {
    Child child;
    bool start(const std::string &netns = "");
    // Sends one command line and returns the peer's one-line answer ("" on time-out).
    std::string cmd(const std::string &line, int timeout_ms = 15000);
};

// A port nothing holds for TCP or UDP, below the range the kernel picks ports from itself.
int free_port();

// While alive, the calling thread (and so the threads and processes it starts meanwhile) is
// in a network namespace of its own with the loopback up: fixed ports bound there cannot
// clash with another test run on this machine. Needs root; without, nothing changes.
struct OwnNetwork {
    int saved = -1;
    bool on = false;
    OwnNetwork();
    ~OwnNetwork();
    OwnNetwork(const OwnNetwork &) = delete;
    OwnNetwork &operator=(const OwnNetwork &) = delete;
};

// Captures this process's standard error in a file while alive.
struct StderrCapture {
    int saved = -1;
    std::string path;
    StderrCapture();
    ~StderrCapture();
    std::string text() const;
};

}  // namespace vt
