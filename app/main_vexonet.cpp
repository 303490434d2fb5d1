// The desktop application's entry. The window, engines and tray arrive with the
// application shell; until then the program states its command line and dumps the
// launch log of a chain db ("--log-dump").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/applog.h"
#include "app/platform/platform.h"
#include "app/secret_test.h"
#include "wallet/swl_run.h"

static void usage() {
    std::fprintf(stderr,
                 "usage: vexonet [--demo] [--background] [--log-dump] [--datacarriersize=N] "
                 "[chain-db [seed-hosts [coin]]]\n");
}

int main(int argc, char **argv) {
    int secret_test = app_secret_test(argc, argv);
    if (secret_test >= 0) return secret_test;
    if (std::getenv("VEXONET_SELFTEST")) {
        // Runs before the engines boot; until the window exists the result is the exit status.
        int failed = swl_selftest();
        std::fprintf(stderr, "wallet selftest: %s\n", failed ? "FAIL" : "PASS");
        return failed ? 1 : 0;
    }
    bool log_dump = false;
    const char *pos[3] = {nullptr, nullptr, nullptr};
    int npos = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "--log-dump")) {
            log_dump = true;
        } else if (!std::strcmp(a, "--demo") || !std::strcmp(a, "--background") ||
                   !std::strncmp(a, "--datacarriersize=", 18)) {
            // taken by the application shell
        } else if (npos < 3) {
            pos[npos++] = a;
        }
    }
    if (log_dump) {
        // The chain db: the first positional, else "<coin>.db" in the data directory.
        std::string db;
        if (pos[0] && *pos[0]) {
            db = pos[0];
        } else {
            char name[64], path[512];
            std::snprintf(name, sizeof name, "%.16s.db", pos[2] && *pos[2] ? pos[2] : "vxo");
            db = platform_data_path(name, path, sizeof path);
        }
        std::string log_path = db + ".log";
        if (db.empty() || !applog_open(log_path.c_str())) {
            std::fprintf(stderr, "applog: cannot open %s\n", log_path.c_str());
            return 1;
        }
        int ok = applog_dump(stdout);
        applog_close();
        return ok ? 0 : 1;
    }
    usage();
    return argc > 1 ? 2 : 0;
}
