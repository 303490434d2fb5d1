// These tests bind the gateway's fixed ports 8443-8445: as root, the whole program runs in a
// network namespace of its own, so that another test run on this machine cannot clash.
#include "common/proc_util.h"

namespace {
const bool g_own_network = vt::own_network();
}  // namespace
