// Hot zone key: the DNS plane's own secp256k1 key, made once per installation and kept in
// zonekey-<coin>.key beside the chain db, and the per-name delegation certificates in which
// the wallet's owner key authorises it for DNS (scope 0x20) up to an expiry height.
#pragma once
#include <cstddef>
#include <cstdint>

struct wallet_record;

enum {
    ZK_CERT_VALIDITY = 129600,  // blocks beyond the tip
    ZK_RENEW_MARGIN = 10080,    // renew when the tip is this close to the expiry
    ZK_CACHE = 16,
    ZK_CERT_MAX = 256,
};

struct zonekey_record {
    int loaded;               // a usable key is held
    int created_this_launch;
    uint8_t seckey[32];
    uint8_t pubkey[33];       // compressed
    char path[600];           // the key file
};

// Loads or creates the key (main thread, once at boot); 1 when a key is held.
int zonekey_boot(const char *coin, const char *chain_db_path);
// Reads the key file named by the record; 1 when it yields a usable key (fills the record).
int load_key();
// A whole copy of the record, published whole by boot; wipe the secret when done.
void zonekey_read(zonekey_record *out);
// The certificate for a name at a tip: its length, or 0 when there is none (no hot key,
// no ready wallet, a name outside the name rule, or a buffer too small).
int zonekey_cert(const char *name, uint32_t tip, uint8_t *out, size_t cap);

// Where the wallet record comes from (wallet_read by default; null restores it). Tests and
// the test harness give a record made from a fixture key.
void zonekey_wallet_source(void (*read)(wallet_record *out));
