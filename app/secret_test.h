// The launch-time secret-store check (VEXONET_SECRET_TEST): run before any window exists when
// there is no display, else by the shell's launch hook once the window is up.
#pragma once

// -1 when the check does not apply (variable unset, or --demo); otherwise boots the wallet of
// the command line's coin and db path, prints the two SECRETTEST lines and gives the exit
// status (0 when everything held).
int app_secret_test(int argc, char **argv);
// The check itself, on the wallet already booted for the coin: a round trip through the
// secret store and the wallet's own item; prints the two SECRETTEST lines, 0 when all held.
int app_secret_check(const char *coin);
