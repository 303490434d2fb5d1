// The desktop application: the shell on the toolkit layer's window.
#include <cstdio>
#include <cstdlib>

#include "app/secret_test.h"
#include "app/shell.h"

int main(int argc, char **argv) {
    // Without a display the secret-store check runs before any window (headless CI, the
    // secret-store tests); with one it runs as a frame hook with the engines up.
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
        int secret_test = app_secret_test(argc, argv);
        if (secret_test >= 0) shell_exit(secret_test);
    }
    layer_desc desc;
    int rc = sokol_main(&desc, argc, argv);
    if (rc >= 0) shell_exit(rc);
    shell_signals_install();
    rc = layer_run(&desc);
    shell_exit(rc);
}
