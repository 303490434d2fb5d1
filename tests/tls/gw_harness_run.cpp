// The whole gateway: webproxy_start over a zone store and a chain db until SIGTERM.
#include <signal.h>

#include <cinttypes>
#include <cstdio>

#include "tls/gw_harness.h"
#include "tls/webproxy.h"

namespace {

// run <store> <chaindb>: prints "running" once the listeners are up, stops on SIGTERM or
// SIGINT and prints the counters and the recent hosts.
int cmd_run(int argc, char **argv) {
    if (argc != 3) return gw_usage("run");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the listener threads inherit the mask
    if (!webproxy_start(argv[1], argv[2])) return 1;
    printf("running\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    webproxy_stop();
    gateway_status st;
    webproxy_status(&st);
    printf("minted %" PRIu64 "\nrelayed %" PRIu64 "\nrefused %" PRIu64 "\n", st.minted, st.relayed,
           st.refused);
    for (int i = 0; i < st.count; i++)
        printf("recent %s %s %d\n", st.recent[i].host,
               st.recent[i].origin[0] ? st.recent[i].origin : "-", st.recent[i].verdict);
    fflush(stdout);
    return 0;
}

const gw_cmd CMDS[] = {
    {"run", "<store> <chaindb>", cmd_run},
};
gw_cmd_table table(CMDS, sizeof CMDS / sizeof CMDS[0]);

}  // namespace
