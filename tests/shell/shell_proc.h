// The application as a process under a private X server, with its own HOME and XDG folders.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_util.h"
#include "common/test_util.h"

namespace sp {

// Launch-time hooks act after a number of frames, and a loaded machine's software renderer
// draws few frames a second: a hook's line is waited for this long, the exit after it and
// every other step of a launch for STEP_MS. Both only bound a hang.
constexpr int HOOK_MS = 400000;
constexpr int STEP_MS = 120000;

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Home {
    vt::TempDir tmp;
    std::string home, db;
    std::string seeds;  // the seed host list given to the program (empty: its default)
    std::vector<std::string> env;
    std::vector<std::string> wrap;  // runs the program under this command (e.g. ip netns exec)
    Home() {
        home = tmp.path + "/home";
        mkdir(home.c_str(), 0700);
        mkdir((tmp.path + "/cfg").c_str(), 0700);
        mkdir((tmp.path + "/data").c_str(), 0700);
        mkdir((home + "/.vexonet").c_str(), 0700);
        db = tmp.path + "/regtest.db";
        env = {"HOME=" + home,
               "XDG_CONFIG_HOME=" + tmp.path + "/cfg",
               "XDG_DATA_HOME=" + tmp.path + "/data",
               "VEXONET_DNS_LISTEN=0",
               "VEXONET_DNS_PORT=" + std::to_string(vt::free_port()),
               "VEXONET_SECRET_BACKEND=file"};
    }
    void foreground() { std::ofstream(home + "/.vexonet/fgstart-vexo") << "1\n"; }
};

struct App {
    pid_t pid = -1;
    std::string out_path, err_path;
    int status = -1;
    App(const Home &h, const std::vector<std::string> &extra_env, const std::vector<std::string> &args,
        const std::string &tag) {
        out_path = h.tmp.path + "/" + tag + ".out";
        err_path = h.tmp.path + "/" + tag + ".err";
        std::vector<std::string> argv = h.wrap;
        for (const char *a : {"/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "VEXONET_OPEN"}) argv.push_back(a);
        for (auto &e : h.env) argv.push_back(e);
        for (auto &e : extra_env) argv.push_back(e);
        argv.push_back(vt::program("vexonet"));
        argv.push_back(h.db);
        argv.push_back(h.seeds);
        argv.push_back("regtest");
        for (auto &a : args) argv.push_back(a);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(127);
            std::vector<char *> av;
            for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
    }
    ~App() {
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status within the time (-1 still running).
    int wait(int timeout_ms) {
        if (status >= 0) return status;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool alive() { return wait(0) < 0; }
    std::string out() const { return slurp(out_path); }
    std::string err() const { return slurp(err_path); }
    bool wait_err(const std::string &needle, int timeout_ms) { return wait_text(err_path, needle, timeout_ms); }
    // Waits until standard output holds needle; false at once when the process ended without.
    bool wait_out(const std::string &needle, int timeout_ms = HOOK_MS) {
        return wait_text(out_path, needle, timeout_ms);
    }

  private:
    bool wait_text(const std::string &path, const std::string &needle, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            bool ended = !alive();  // looked at before reading, so a last line is not missed
            if (slurp(path).find(needle) != std::string::npos) return true;
            if (ended || std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

// Lines of a text that start with prefix.
inline std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

}  // namespace sp
