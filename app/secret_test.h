// The launch-time secret-store check (VEXONET_SECRET_TEST), run before any window exists.
#pragma once

// -1 when the check does not apply (variable unset, or --demo); otherwise boots the wallet of
// the command line's coin and db path, prints the two SECRETTEST lines and gives the exit
// status (0 when everything held).
int app_secret_test(int argc, char **argv);
