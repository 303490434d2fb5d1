// The origin resolver over a zone store and a chain db.
#include <cstdio>

#include "ground/codec.h"
#include "tls/gw_harness.h"
#include "tls/resolver.h"

namespace {

// resolve <store> <chaindb> <host>: the origin, or "none: <reason>" and status 1.
int cmd_resolve(int argc, char **argv) {
    if (argc != 4) return gw_usage("resolve");
    resolver *r = resolver_open("vexo", argv[1], argv[2]);
    if (!r) {
        fprintf(stderr, "cannot open %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    origin o;
    int ok = resolver_resolve(argv[3], &o, r);
    resolver_close(r);
    if (!ok) {
        printf("none: %s\n", o.reason);
        return 1;
    }
    char hex[129];
    idx_bytes_to_hex(o.data, o.len, hex);
    printf("addr %s\nport %d\ntlsa %u %u %u %s\n", o.addr, o.port, o.usage, o.selector, o.mtype,
           hex);
    return 0;
}

const gw_cmd CMDS[] = {
    {"resolve", "<store> <chaindb> <host>", cmd_resolve},
};
gw_cmd_table table(CMDS, sizeof CMDS / sizeof CMDS[0]);

}  // namespace
