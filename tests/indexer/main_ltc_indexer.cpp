// vexonet-indexer with litecoin's regtest network known as "ltcregtest" and short idle
// waits, so that tests can run (and kill) a sync against a local litecoind as its own
// process.
#include "common/litecoind_harness.h"
#include "indexer/indexer.h"
#include "indexer/sync.h"

int main(int argc, char **argv) {
    sync_coin_register(vt::ltc_regtest_coin());
    sync_waits w{3000, 800, 5000};
    sync_set_waits(&w);
    return indexer_main(argc, argv);
}
