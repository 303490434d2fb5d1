// The desktop application's entry. The window, engines and tray arrive with the
// application shell; until then the program only states its command line.
#include <cstdio>
#include <cstring>

#include "app/secret_test.h"

int main(int argc, char **argv) {
    int secret_test = app_secret_test(argc, argv);
    if (secret_test >= 0) return secret_test;
    std::fprintf(stderr,
                 "usage: vexonet [--demo] [--background] [--log-dump] [--datacarriersize=N] "
                 "[chain-db [seed-hosts [coin]]]\n");
    return argc > 1 ? 2 : 0;
}
