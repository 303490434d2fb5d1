#include "secret_harness.h"

int harness_wallet(int, char **) { return 2; }
