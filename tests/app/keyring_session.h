// Runs commands in a private D-Bus session with gnome-keyring whose login keyring lives in a
// test folder: unlocked with a test password, or started locked.
#pragma once
#include <string>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"

inline bool keyring_tools_present() {
    return access("/usr/bin/dbus-run-session", X_OK) == 0 &&
           access("/usr/bin/gnome-keyring-daemon", X_OK) == 0;
}

inline std::string sh_quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'') o += "'\\''";
        else o += c;
    }
    return o + "'";
}

struct KeyringSession {
    std::string root;     // holds home, data, config, cache, run
    std::string service;  // VEXONET_SECRET_SERVICE_NAME of this test
    std::vector<std::string> extra_env;

    KeyringSession(const std::string &dir, const std::string &svc) : root(dir), service(svc) {
        for (const char *d : {"/home", "/data", "/config", "/cache", "/run"})
            mkdir((root + d).c_str(), 0700);
    }

    // script: shell text run inside the session after the keyring daemon is up.
    vt::RunResult run(const std::string &script, bool unlocked, int timeout_s = 90) {
        std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin",
                                          "HOME=" + root + "/home",
                                          "XDG_DATA_HOME=" + root + "/data",
                                          "XDG_CONFIG_HOME=" + root + "/config",
                                          "XDG_CACHE_HOME=" + root + "/cache",
                                          "XDG_RUNTIME_DIR=" + root + "/run",
                                          "VEXONET_SECRET_SERVICE_NAME=" + service};
        for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = getenv(k)) argv.push_back(std::string(k) + "=" + v);
        for (auto &e : extra_env) argv.push_back(e);
        std::string start =
            unlocked ? "printf %s vexonet-test-pw | gnome-keyring-daemon --unlock "
                       "--components=secrets >/dev/null 2>&1 || exit 97\n"
                     : "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || "
                       "exit 97\n";
        // As at a desktop login: the Secret Service name is owned before anything runs.
        start += "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                 "/org/freedesktop/DBus org.freedesktop.DBus.StartServiceByName "
                 "string:org.freedesktop.secrets uint32:0 >/dev/null 2>&1 || exit 97\n";
        argv.insert(argv.end(), {"timeout", std::to_string(timeout_s - 5), "dbus-run-session",
                                 "--", "sh", "-c", start + script});
        return vt::run_cmd(argv, timeout_s);
    }
};
