// The wallet record, its boot from the secret store, restore from a phrase, the coin tables
// and the address helpers.
#include "wallet/ops.h"
#include "wallet/wallet.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "ground/base58.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "platform/platform.h"

// Keeps the process's one wallet: entropy from the secret store becomes a phrase, a seed, a key
// and an address, held in a single record behind a mutex. Boot and restore fill a private record
// first and hand it over whole, so readers see one wallet or the other. A new or restored key goes
// live only after the store has accepted its entropy. Until a boot has set a known coin the
// address helpers refuse, and the signer also needs a loaded key.
const wallet_vers_row VERS[4] = {{"doge", 30}, {"vxo", 56}, {"testnet", 113}, {"regtest", 111}};

// The version bytes repeat those in VERS and must agree with them: the wallet's own address is
// encoded from VERS, while wallet_derive encodes from the row it is given.
const wallet_coin_row WCOINS[4] = {
    {"doge", {0xc0, 0xc0, 0xc0, 0xc0}, 22556, 30},
    {"vxo", {0xc0, 0xa0, 0xf0, 0xe0}, 33874, 56},
    {"testnet", {0xfc, 0xc1, 0xb7, 0xdc}, 44556, 113},
    {"regtest", {0xfa, 0xbf, 0xb5, 0xda}, 18444, 111},
};

namespace {

// Guards g_phrase as well as WLT. It is not recursive, so code holding it must not call publish or
// wallet_read.
std::mutex g_mu;
wallet_record WLT;  // guarded by g_mu
char g_phrase[128];

const char *const PRODUCT = "VexoNet";

// Phrase-derived key material of one wallet, built off to the side and published whole.
int derive_record(wallet_record *r) {
    // Needs seckey and version set beforehand. The fields fill in turn, so a failure can leave
    // some new and others old, which is why it is run on a private record.
    if (!secp_pubkey(r->seckey, r->pubkey)) return 0;
    hash160(r->pubkey, 33, r->hash160);
    return idx_b58check_encode(r->version, r->hash160, 20, r->address, sizeof r->address);
}

// Entropy -> phrase -> seed -> key -> address into r (coin and version already set).
int load_entropy(wallet_record *r, const uint8_t entropy[16]) {
    char phrase[128];
    uint8_t seed[64];
    memcpy(r->entropy, entropy, 16);
    bip39_mnemonic_from_entropy(entropy, phrase, sizeof phrase);
    bip39_seed_from_mnemonic(phrase, seed);
    // Index 0 is used throughout and the coin takes no part in the derivation, so one phrase gives
    // the same key on doge and vxo. Only the version byte, and with it the address text, differs.
    int ok = hd_privkey_from_seed(seed, 0, r->seckey) && derive_record(r);
    OPENSSL_cleanse(phrase, sizeof phrase);
    OPENSSL_cleanse(seed, sizeof seed);
    return ok;
}

void item_name(const char *coin, char *out, size_t size) { snprintf(out, size, "wallet-%s", coin); }

void publish(const wallet_record &r) {
    std::lock_guard<std::mutex> lk(g_mu);
    // r must not be WLT itself, which is wiped here before the copy. The phrase is rebuilt or
    // erased under the same lock, so it matches the record.
    OPENSSL_cleanse(&WLT, sizeof WLT);
    WLT = r;
    if (r.ready) bip39_mnemonic_from_entropy(r.entropy, g_phrase, sizeof g_phrase);
    else OPENSSL_cleanse(g_phrase, sizeof g_phrase);
}

// Reads the item: the byte count, 0 when absent, -1 refused (*from: the backend that
// answered). Without an explicit choice of backend the one not picked is asked too, so that a
// wallet kept there is found and a refusal there is not mistaken for a missing wallet.
int read_item(const char *item, uint8_t *buf, int len, int *from) {
    *from = platform_secret_backend();
    // Only an absent item (0) leads on to the other backend. A refusal is returned at once, so
    // boot does not create a new key in place of one it could not read.
    int n = platform_secret_get(item, buf, len);
    if (n != 0 || platform_secret_backend_explicit()) return n;
    n = platform_secret_get_other(item, buf, len);
    if (n != 0) *from = *from == PLATFORM_SECRET_SERVICE ? PLATFORM_SECRET_FILE : PLATFORM_SECRET_SERVICE;
    if (n > 0) platform_secret_use_other();
    return n;
}

}  // namespace

void wallet_read(wallet_record *out) {
    if (!out) return;
    std::lock_guard<std::mutex> lk(g_mu);
    *out = WLT;
}

void wallet_read_public(wallet_record *out) {
    if (!out) return;
    wallet_read(out);
    OPENSSL_cleanse(out->entropy, sizeof out->entropy);
    OPENSSL_cleanse(out->seckey, sizeof out->seckey);
}

void wallet_record_wipe(wallet_record *r) {
    if (r) OPENSSL_cleanse(r, sizeof *r);
}

uint8_t wallet_version_of(const char *coin) {
    if (!coin) return 0;
    for (auto &v : VERS)
        if (!strcmp(v.coin, coin)) return v.version;
    return 0;
}

const wallet_coin_row *wallet_coin_row_of(const char *coin) {
    if (!coin) return nullptr;
    for (auto &c : WCOINS)
        if (!strcmp(c.coin, coin)) return &c;
    return nullptr;
}

int derive(uint8_t version) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Working on a copy means a failed derivation leaves WLT as it was.
    wallet_record r = WLT;
    r.version = version;
    int ok = derive_record(&r);
    if (ok) {
        memcpy(WLT.pubkey, r.pubkey, sizeof r.pubkey);
        memcpy(WLT.hash160, r.hash160, sizeof r.hash160);
        memcpy(WLT.address, r.address, sizeof r.address);
    }
    wallet_record_wipe(&r);
    return ok;
}

int wallet_boot(const char *coin, const char *db_path) {
    wallet_record r;
    memset(&r, 0, sizeof r);
    // An empty record goes live first, so an earlier wallet's key and phrase are gone even if this
    // boot fails.
    publish(r);
    if (!coin) coin = "";
    snprintf(r.coin, sizeof r.coin, "%s", coin);
    r.version = wallet_version_of(coin);
    if (!r.version || strlen(coin) >= sizeof r.coin) {
        fprintf(stderr, "wallet: unknown coin %s\n", coin);
        r.version = 0;
        publish(r);
        return 0;
    }
    const char *db = db_path ? db_path : "";
    const char *slash = strrchr(db, '/');
    if (slash)
        snprintf(r.key_file_path, sizeof r.key_file_path, "%.*s/wallet-%s.key",
                 (int)(slash - db), db, r.coin);
    else
        snprintf(r.key_file_path, sizeof r.key_file_path, "./wallet-%s.key", r.coin);
    char item[32];
    item_name(r.coin, item, sizeof item);

    uint8_t buf[64];
    int from = 0;
    int n = read_item(item, buf, sizeof buf, &from);
    int result = 0;
    if (n == 16) {
        if (load_entropy(&r, buf)) {
            r.ready = 1;
            result = 1;
        } else {
            fprintf(stderr, "wallet: the key in '%s' does not derive; it is left as it is\n", item);
            OPENSSL_cleanse(r.seckey, sizeof r.seckey);
            OPENSSL_cleanse(r.entropy, sizeof r.entropy);
        }
    } else if (n < 0 && from == PLATFORM_SECRET_FILE) {
        // The file store said what it found on the line before: no keychain to allow.
        r.keychain_refused = 1;
        fprintf(stderr, "wallet: the file store refused the key item '%s' \xE2\x80\x94 it is left as it is\n", item);
    } else if (n < 0) {
        r.keychain_refused = 1;
        fprintf(stderr,
                "wallet: the secret store refused the key read — unlock the login keyring (or allow "
                "'%s' access to the item '%s'), then relaunch\n",
                PRODUCT, item);
    } else if (n > 0) {
        // Never replace an item we cannot read as a key: it may hold someone's only copy.
        r.keychain_refused = 1;
        fprintf(stderr,
                "wallet: secret-store item '%s' holds %d bytes, not 16 — refusing to replace it\n",
                item, n);
    } else {
        uint8_t e[16];
        int made = 0;
        // In very rare cases entropy leads to no valid key, so up to four draws are tried. A
        // failing getentropy ends the loop at once, and no wallet is made.
        for (int attempt = 0; attempt < 4 && !made; attempt++) {
            if (getentropy(e, sizeof e) != 0) {
                fprintf(stderr, "wallet: getentropy: %s\n", strerror(errno));
                break;
            }
            made = load_entropy(&r, e);
        }
        if (made) {
            uint8_t back[64];
            // The entropy is read back and compared before the wallet counts as ready. Coins sent
            // to an address whose key was not kept could not be spent after a restart.
            int stored = platform_secret_set(item, e, 16) == 1 &&
                         platform_secret_get(item, back, sizeof back) == 16 &&
                         !memcmp(back, e, 16);
            OPENSSL_cleanse(back, sizeof back);
            if (!stored) {
                fprintf(stderr, "wallet: the secret store did not keep the key — key not persisted\n");
            } else {
                platform_secret_backend_remember();
                r.ready = 1;
                r.created_this_launch = 1;
                result = 1;
                fprintf(stderr, "wallet: created HD wallet '%s' (%s)\n", item, r.address);
            }
        }
        OPENSSL_cleanse(e, sizeof e);
        // The public fields are cleared too, so no address of the discarded key is published.
        if (!result) {
            OPENSSL_cleanse(r.seckey, sizeof r.seckey);
            OPENSSL_cleanse(r.entropy, sizeof r.entropy);
            memset(r.pubkey, 0, sizeof r.pubkey);
            memset(r.hash160, 0, sizeof r.hash160);
            memset(r.address, 0, sizeof r.address);
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    if (result) fprintf(stderr, "wallet: key kept in %s\n", platform_secret_backend_desc());
    publish(r);
    wallet_record_wipe(&r);
    return result;
}

int wallet_restore(const char *phrase) {
    // Queued, building, in-flight or parked ops belong to the current key and its change.
    if (int busy = ops_busy_kind()) return -busy;
    wallet_record r;
    // Starting from the current record carries over the coin, version and key file path. A version
    // of 0 means no known coin has been booted, and the restore is refused.
    wallet_read(&r);
    uint8_t e[16];
    int ok = r.version != 0 && bip39_entropy_from_mnemonic(phrase, e) && load_entropy(&r, e);
    if (ok) {
        char item[32];
        item_name(r.coin, item, sizeof item);
        // Storing comes before publishing: if the store refuses, the running wallet keeps its old
        // key instead of taking one that would be lost at exit.
        ok = platform_secret_set(item, e, 16) == 1;
        if (ok) platform_secret_backend_remember();
    }
    if (ok) {
        r.ready = 1;
        publish(r);
        fprintf(stderr, "wallet: restored from phrase (%s) — restart to reload balances\n",
                r.address);
    }
    OPENSSL_cleanse(e, sizeof e);
    wallet_record_wipe(&r);
    return ok;
}

const char *wallet_mnemonic() {
    // One buffer serves all calls, so the next call overwrites the text an earlier caller still
    // points to.
    static char out[128];
    std::lock_guard<std::mutex> lk(g_mu);
    if (WLT.ready) memcpy(out, g_phrase, sizeof out);
    else out[0] = 0;
    return out;
}

int wallet_has_phrase() {
    std::lock_guard<std::mutex> lk(g_mu);
    return WLT.ready;
}

const char *wallet_coin() {
    static char out[16];
    std::lock_guard<std::mutex> lk(g_mu);
    snprintf(out, sizeof out, "%s", WLT.coin[0] ? WLT.coin : "vxo");
    return out;
}

namespace {
uint8_t current_version() {
    std::lock_guard<std::mutex> lk(g_mu);
    return wallet_version_of(WLT.coin);
}
}  // namespace

int wallet_addr_decode(const char *text, uint8_t out[20]) {
    if (!text || !*text) return 0;
    uint8_t want = current_version();
    if (!want) return 0;
    uint8_t ver = 0, payload[20];
    size_t len = 0;
    if (!idx_b58check_decode(text, &ver, payload, sizeof payload, &len)) return 0;
    // An address of another coin fails here: version 30 is refused by a vxo wallet, which wants
    // 56. out is written only on success.
    if (len != 20 || ver != want) return 0;
    if (out) memcpy(out, payload, 20);
    return 1;
}

int wallet_addr_valid(const char *text) { return wallet_addr_decode(text, nullptr); }

int wallet_h160_addr(const uint8_t h160[20], char *out, size_t size) {
    if (!h160 || !out || size == 0) return 0;
    uint8_t v = current_version();
    if (!v) {
        out[0] = 0;
        return 0;
    }
    return idx_b58check_encode(v, h160, 20, out, size);
}

int signer_ready() { return wallet_has_phrase(); }

int signer_acquire(signer_copy *out) {
    if (!out) return 0;
    // Key and coin are copied under one lock, so a restore cannot leave a mix of two wallets. The
    // caller must pass the copy to signer_release after the build.
    std::lock_guard<std::mutex> lk(g_mu);
    if (!WLT.ready) return 0;
    memset(out, 0, sizeof *out);
    memcpy(out->seckey, WLT.seckey, 32);
    memcpy(out->coin, WLT.coin, sizeof out->coin);
    memcpy(out->key_file_path, WLT.key_file_path, sizeof out->key_file_path);
    return 1;
}

void signer_release(signer_copy *c) {
    if (!c) return;
    // Only the key is cleared; the coin and path in the copy stay readable afterwards.
    volatile uint8_t *p = c->seckey;
    for (int i = 0; i < 32; i++) p[i] = 0;
}

const char *signer_backend() { return platform_secret_backend_desc(); }
