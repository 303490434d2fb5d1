// The desktop application: the shell on the window kit's window.
#include <cstdio>
#include <cstdlib>

#include "app/secret_test.h"
#include "app/shell.h"
#include "wallet/swl_run.h"

int main(int argc, char **argv) {
    // Without a display the secret-store check and the builder's self-test run before any
    // window and give the exit status (headless CI); with one they run inside the
    // application (the secret check as a frame hook with the engines up, the self-test in init).
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
        int secret_test = app_secret_test(argc, argv);
        if (secret_test >= 0) shell_exit(secret_test);
        const char *st = getenv("VEXONET_SELFTEST");
        if (st && *st) {
            int failed = swl_selftest();
            fprintf(stderr, "wallet selftest: %s\n", failed ? "FAIL" : "PASS");
            shell_exit(failed ? 1 : 0);
        }
    }
    winkit_desc desc;
    int rc = sokol_main(&desc, argc, argv);
    if (rc >= 0) shell_exit(rc);
    shell_signals_install();
    rc = winkit_run(&desc);
    shell_exit(rc);
}
