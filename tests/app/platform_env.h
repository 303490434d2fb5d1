// Environment for platform tests: a private HOME and XDG folders, restored afterwards.
#pragma once
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/test_util.h"

// Gives a test a throwaway environment and undoes it afterwards. PlatformHome sends its changes
// through a ScopedEnv, which notes a variable's earlier state before first touching it and puts
// that back when destroyed. Two free helpers build a harness path and read permission bits.
struct ScopedEnv {
    std::map<std::string, std::pair<bool, std::string>> saved;
    void set(const std::string &k, const char *v) {
        if (!saved.count(k)) {
            const char *o = getenv(k.c_str());
            // The flag keeps unset apart from set but empty; a second set() of the same name
            // leaves this first value alone.
            saved[k] = {o != nullptr, o ? o : ""};
        }
        if (v) setenv(k.c_str(), v, 1);
        else unsetenv(k.c_str());
    }
    ~ScopedEnv() {
        for (auto &e : saved) {
            if (e.second.first) setenv(e.first.c_str(), e.second.second.c_str(), 1);
            else unsetenv(e.first.c_str());
        }
    }
};

// A home of its own with the file backend and no session bus.
struct PlatformHome {
    vt::TempDir tmp;
    // Declared after tmp, so destroyed first: the variables are restored before the folder's own
    // destructor runs.
    ScopedEnv env;
    std::string home, config;
    explicit PlatformHome(const char *service = "vexonet-test") {
        home = tmp.path + "/home";
        config = tmp.path + "/config";
        mkdir(home.c_str(), 0755);
        env.set("HOME", home.c_str());
        env.set("XDG_CONFIG_HOME", config.c_str());
        env.set("XDG_DATA_HOME", (tmp.path + "/data").c_str());
        env.set("XDG_RUNTIME_DIR", (tmp.path + "/run").c_str());
        env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        env.set("VEXONET_SECRET_BACKEND", "file");
        env.set("VEXONET_SECRET_SERVICE_NAME", service);
        env.set("VEXONET_KEYCHAIN_SERVICE", nullptr);
    }
};

inline std::string harness_path(const std::string &name) {
    return std::string(VEXONET_BINARY_DIR) + "/tests/" + name;
}

inline int file_mode(const std::string &p) {
    struct stat st;
    // lstat looks at a link itself, not its target; a mode of 0100600 comes back as 0600.
    if (lstat(p.c_str(), &st) != 0) return -1;
    return (int)(st.st_mode & 07777);
}
