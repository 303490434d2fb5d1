#include "app/secret_test.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/platform.h"
#include "wallet/wallet.h"

int app_secret_test(int argc, char **argv) {
    const char *flag = getenv("VEXONET_SECRET_TEST");
    if (!flag || !*flag) return -1;
    const char *pos[3] = {nullptr, nullptr, nullptr};
    int npos = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--demo")) return -1;
        if (!strcmp(a, "--background") || !strcmp(a, "--log-dump") ||
            !strncmp(a, "--datacarriersize=", 18))
            continue;
        if (npos < 3) pos[npos] = a;
        npos++;
    }
    const char *coin = pos[2] && *pos[2] ? pos[2] : "vxo";
    char db[512];
    if (pos[0] && *pos[0]) {
        snprintf(db, sizeof db, "%s", pos[0]);
    } else {
        char name[64];
        snprintf(name, sizeof name, "%s.db", coin);
        platform_data_path(name, db, sizeof db);
    }
    wallet_boot(coin, db);
    return app_secret_check(coin);
}

int app_secret_check(const char *coin) {
    uint8_t bytes[32], back[64];
    for (int i = 0; i < 32; i++) bytes[i] = (uint8_t)(1 + 7 * i);
    int set = platform_secret_set("selftest-tmp", bytes, 32);
    int got = platform_secret_get("selftest-tmp", back, sizeof back);
    int match = got == 32 && !memcmp(back, bytes, 32);
    int del = platform_secret_del("selftest-tmp");
    int gone = platform_secret_get("selftest-tmp", back, sizeof back) == 0;
    printf("SECRETTEST roundtrip set=%d get=%d match=%d del=%d gone=%d\n", set, got, match, del,
           gone);

    wallet_record w;
    wallet_read_public(&w);
    char item[40];
    snprintf(item, sizeof item, "wallet-%s", coin);
    int n = platform_secret_get(item, back, sizeof back);
    OPENSSL_cleanse(back, sizeof back);
    int in_store = n == 16 || n == 32;
    int legacy = w.key_file_path[0] && access(w.key_file_path, F_OK) == 0;
    printf("SECRETTEST wallet_in_keystore=%d legacy_file_present=%d wallet_ok=%d addr=%s\n",
           in_store, legacy, w.ready, w.address);
    fflush(stdout);
    return match && gone && in_store && !legacy && w.ready ? 0 : 1;
}
