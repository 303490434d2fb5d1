// secret_harness wallet boot COIN DB            boots and prints the record's state
// secret_harness wallet restore COIN DB PHRASE  boots, then restores the phrase
#include "secret_harness.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/test_util.h"
#include "platform/platform.h"
#include "wallet/wallet.h"

namespace {
void print_state(int rc) {
    wallet_record r;
    wallet_read(&r);
    printf("boot=%d ready=%d created=%d refused=%d addr=%s entropy=%s backend=%d\n", rc, r.ready,
           r.created_this_launch, r.keychain_refused, r.address,
           r.ready ? vt::to_hex(r.entropy, 16).c_str() : "", platform_secret_backend());
    wallet_record_wipe(&r);
}
}  // namespace

int harness_wallet(int argc, char **argv) {
    if (argc >= 3 && !strcmp(argv[0], "boot")) {
        print_state(wallet_boot(argv[1], argv[2]));
        return 0;
    }
    if (argc >= 4 && !strcmp(argv[0], "restore")) {
        wallet_boot(argv[1], argv[2]);
        int rc = wallet_restore(argv[3]);
        printf("restore=%d\n", rc);
        print_state(rc);
        return 0;
    }
    return 2;
}
