// System integration and the login item:
//   sysinstall <chaindb> install|uninstall|probe   (after the DNS engine's boot, so the
//                                                    installed and probed port is dns_port)
//   loginitem on|off|default|state
#include <cstdio>
#include <cstring>

#include "dns/dnsnet.h"
#include "tls/gw_harness.h"
#include "tls/sysinstall.h"

namespace {

void print_probe() {
    integration_probe p;
    probe_now(&p);
    printf("probe %d %d %d %d\n", p.keychain, p.resolver, p.pf, p.proxy);
}

int cmd_sysinstall(int argc, char **argv) {
    if (argc != 3) return gw_usage("sysinstall");
    const char *op = argv[2];
    // The operation is checked before the engine boots, so a mistyped word has no effect on the
    // system.
    if (strcmp(op, "install") != 0 && strcmp(op, "uninstall") != 0 && strcmp(op, "probe") != 0)
        return gw_usage("sysinstall");
    if (!dnsnet_boot("vxo", argv[1])) {
        fprintf(stderr, "dns engine boot failed\n");
        return 1;
    }
    // A plain probe keeps this 1 and exits with 0 whatever the probe finds.
    int ok = 1;
    if (strcmp(op, "install") == 0) {
        ok = sysinstall_install();
        printf("install %d\n", ok);
    } else if (strcmp(op, "uninstall") == 0) {
        ok = sysinstall_uninstall();
        printf("uninstall %d\n", ok);
    }
    // The result is not a plain yes or no: a helper failure has its own value and details, which
    // is why the exit status below tests for exactly 1.
    if (ok == SYSINSTALL_HELPER_FAILED) {
        sysinstall_failure f;
        sysinstall_last_failure(&f);
        printf("failure %d %d %s\n", f.kind, f.status, f.line);
    }
    // Printed after a failed operation too, so the caller sees the state it left behind.
    print_probe();
    return ok == 1 ? 0 : 1;
}

int cmd_loginitem(int argc, char **argv) {
    if (argc != 2) return gw_usage("loginitem");
    const char *op = argv[1];
    // Stays 1 for default and state, which therefore exit with 0; only on and off can report
    // failure.
    int r = 1;
    if (strcmp(op, "on") == 0) r = sysinstall_loginitem_set(1);
    else if (strcmp(op, "off") == 0) r = sysinstall_loginitem_set(0);
    else if (strcmp(op, "default") == 0) sysinstall_loginitem_default();
    else if (strcmp(op, "state") != 0) return gw_usage("loginitem");
    // Read back after the change, so the output shows the resulting state and not the request.
    printf("loginitem %d\n", sysinstall_loginitem_state());
    return r ? 0 : 1;
}

const gw_cmd CMDS[] = {
    {"sysinstall", "<chaindb> install|uninstall|probe", cmd_sysinstall},
    {"loginitem", "on|off|default|state", cmd_loginitem},
};
// The count is written by hand: a third command stays unreachable until it is raised.
gw_cmd_table table(CMDS, 2);

}  // namespace
