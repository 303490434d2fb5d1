// State the gateway's listeners share with the gateway control.
#pragma once
#include <atomic>

// The stop word of every listener, connection thread and splice of the gateway.
extern std::atomic<int> g_gw_stop;
// The PAC listener's socket and running flag.
extern int g_gw_pac_fd;
extern std::atomic<int> g_gw_pac_running;
