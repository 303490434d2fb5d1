/*
 * Proves at launch that the secret store works and holds the wallet's key. app_secret_test decides
 * whether the check applies and boots the wallet, which app_secret_check relies on; that one
 * round-trips a throwaway item, then looks up the wallet's own.
 */
#include "app/secret_test.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/shell.h"
#include "platform/platform.h"
#include "wallet/wallet.h"

int app_secret_test(int argc, char **argv) {
    const char *flag = getenv("VEXONET_SECRET_TEST");
    if (!flag || !*flag) return -1;
    // The command line read as the application reads it: a bad one is said by sokol_main.
    AppState st;
    shell_cmdline cl;
    shell_parse_args(argc, argv, &st, &cl);
    if (st.demo || cl.help || cl.bad_option) return -1;
    wallet_boot(st.coin, st.db);
    return app_secret_check(st.coin);
}

int app_secret_check(const char *coin) {
    uint8_t bytes[32], back[64];
    // Runs from 1 to 218 (1 + 7 * 31), so no byte is zero, repeats or wraps.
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
    // From here only the length n is needed, so the key bytes are wiped before anything is
    // printed.
    OPENSSL_cleanse(back, sizeof back);
    int in_store = n == 16 || n == 32;
    int legacy = w.key_file_path[0] && access(w.key_file_path, F_OK) == 0;
    printf("SECRETTEST wallet_in_keystore=%d legacy_file_present=%d wallet_ok=%d addr=%s\n",
           in_store, legacy, w.ready, w.address);
    fflush(stdout);
    // set and del are only printed; match and gone decide for them.
    return match && gone && in_store && !legacy && w.ready ? 0 : 1;
}
