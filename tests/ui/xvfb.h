// A private Xvfb server for one test, on a free display it reserves through the lock file.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace uit {

struct Xvfb {
    pid_t pid = -1;
    std::string display;  // ":N", empty when the server did not start
    std::string old_display;
    // The display number is named, never left to the server's own search: that search goes by
    // the abstract socket, which another network namespace does not see, so a server started
    // there would take a number in use, replace its socket file and remove it when it ends.
    // A named number is taken by the lock file first, which every namespace sees.
    std::string screen;  // WxHxDepth
    explicit Xvfb(const std::string &screen_size = "1280x1024x24") : screen(screen_size) {
        if (const char *d = getenv("DISPLAY")) old_display = d;
        for (int attempt = 0; attempt < 64 && display.empty(); attempt++) {
            int n = 20 + (int)((getpid() * 7 + attempt * 37) % 900);
            std::string num = std::to_string(n);
            if (access(("/tmp/.X" + num + "-lock").c_str(), F_OK) == 0 ||
                access(("/tmp/.X11-unix/X" + num).c_str(), F_OK) == 0)
                continue;
            start(num);
        }
        if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    }
    // Starts a server on :num; it writes the number once it accepts connections, or ends
    // (another one took the number first).
    void start(const std::string &num) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            std::string fd = std::to_string(fds[1]);
            std::string dpy = ":" + num;
            // -noreset: by default the server resets when its last client leaves, and a client
            // connecting meanwhile (a program started again) loses its connection.
            execlp("Xvfb", "Xvfb", dpy.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                   "tcp", "-noreset", (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return;
        }
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < deadline) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n == 1) {
                if (c == '\n') break;
                got.push_back(c);
            } else if (n == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        close(fds[0]);
        if (got == num) {
            display = ":" + num;
            return;
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (old_display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", old_display.c_str(), 1);
    }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
};

}  // namespace uit
