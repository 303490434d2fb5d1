// vexonet-selfcheck: the name-state machine's self-check commands.
#include "selfcheck/selfcheck.h"

int main(int argc, char **argv) { return sc_main(argc, argv); }
