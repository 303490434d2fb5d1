// wallet_harness broadcast <coin> <peers|auto> <db> <raw-hex>
//   runs swl_rebroadcast, prints "broadcast %d"; exit 0 unless the result is 0.
// Test-only environment: VEXONET_TEST_BCAST_MS="connect,handshake,announce,deadline"
// shortens the waits; VEXONET_TEST_HELD="host:port" makes the serve plane hold that peer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/test_util.h"
#include "ground/codec.h"
#include "indexer/snapshot.h"
#include "wallet/swl.h"
#include "wallet_harness.h"

namespace {

int run_broadcast(int argc, char **argv) {
    if (argc != 4) return 2;
    if (const char *ms = getenv("VEXONET_TEST_BCAST_MS")) {
        swl_bcast_timing t{};
        if (sscanf(ms, "%d,%d,%d,%d", &t.connect_ms, &t.handshake_ms, &t.announce_ms,
                   &t.deadline_ms) == 4)
            swl_bcast_set_timing(&t);
    }
    if (const char *held = getenv("VEXONET_TEST_HELD")) {
        conn_record rec{};
        snprintf(rec.peer, sizeof rec.peer, "%s", held);
        rec.connected = 1;
        rec.handshaken = 1;
        conns_publish(&rec, 1);
    }
    auto raw = vt::from_hex(argv[3]);
    uint8_t txid[32];
    idx_sha256d(raw.data(), raw.size(), txid);
    int r = swl_rebroadcast(argv[0], argv[1], argv[2], raw.data(), (int)raw.size(), txid);
    printf("broadcast %d\n", r);
    fflush(stdout);
    return r == 0 ? 1 : 0;
}

const HarnessCmd kCmds[] = {
    {"broadcast", "broadcast <coin> <peers|auto> <db> <raw-hex>", run_broadcast},
};
const int kReg = harness_register(kCmds, sizeof kCmds / sizeof kCmds[0]);

}  // namespace
