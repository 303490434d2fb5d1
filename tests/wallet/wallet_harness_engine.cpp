// Harness command over the engine facade: `status <coin> <db>`.
#include <cstdio>
#include <string_view>

#include "app/engine.h"
#include "indexer/coins.h"
#include "wallet_harness.h"

namespace {

int cmd_status(int argc, char **argv) {
    if (argc != 2)
        return 2;
    // The coin word is only checked, with "ltcregtest" accepted even without a row; the engine
    // gets just the db path.
    if (!idx_coin_find(argv[0]) && std::string_view(argv[0]) != "ltcregtest") {
        std::fprintf(stderr, "unknown coin: %s\n", argv[0]);
        return 2;
    }
    // The path must be set before the status is read from it.
    engine_set_db(argv[1]);
    eng_status st;
    engine_status(&st);
    std::printf("tip %lld\n", (long long)st.tip);
    std::printf("activation %lld\n", (long long)st.activation);
    std::printf("rate %lld\n", (long long)st.rate);
    std::printf("rate_year %lld\n", (long long)st.rate_year);
    std::printf("fee %lld\n", (long long)st.fee);
    engine_stop();
    return 0;
}

const HarnessCmd kCmds[] = {
    {"status", "status <coin> <db>", cmd_status},
};
// The initializer registers the command during static initialization; the value itself is not read
// here.
[[maybe_unused]] const int kReg = harness_register(kCmds, sizeof kCmds / sizeof kCmds[0]);

} // namespace
