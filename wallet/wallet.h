// The single-key HD wallet: 16 bytes of BIP39 entropy in the platform secret store, the
// 12-word phrase, the BIP32 key at m/44'/3'/0'/0/0, its public key, hash160 and P2PKH address;
// the wallet's coin tables; the address helpers; and the signer that lends the key to a build.
#pragma once
#include <cstddef>
#include <cstdint>

// The wallet record. One process-wide instance lives behind a mutex; other threads read it
// through wallet_read (a whole copy) so a restore is never seen half-written.
struct wallet_record {
    int ready;                // a key is loaded (also: a recovery phrase exists)
    int created_this_launch;  // wallet_boot created a new wallet in this process
    int keychain_refused;     // the secret store refused the item (or it was not 16 bytes)
    char coin[16];
    uint8_t version;  // P2PKH version byte; 0 for an unknown coin
    uint8_t entropy[16];
    uint8_t seckey[32];
    uint8_t pubkey[33];  // compressed
    uint8_t hash160[20];
    char address[64];
    char key_file_path[600];  // "<db dir>/wallet-<coin>.key": never a file, names the sidecar
};

// Copy of the whole record (secret key and entropy included); wipe it with
// wallet_record_wipe when done.
void wallet_read(wallet_record *out);
// Copy without the secrets (entropy and secret key zero).
void wallet_read_public(wallet_record *out);
void wallet_record_wipe(wallet_record *r);

// Coin code to P2PKH version byte.
struct wallet_vers_row {
    const char *coin;
    uint8_t version;
};
extern const wallet_vers_row VERS[4];
// The broadcaster's coin rows: magic in wire order, default P2P port, version byte.
struct wallet_coin_row {
    const char *coin;
    uint8_t magic[4];
    uint16_t port;
    uint8_t version;
};
extern const wallet_coin_row WCOINS[4];
// Version byte of a coin code, 0 when the coin has no row.
uint8_t wallet_version_of(const char *coin);
// The WCOINS row of a coin code, or null.
const wallet_coin_row *wallet_coin_row_of(const char *coin);

// BIP39 English list, sorted.
extern const char *const BIP39_WORDS[2048];
// strcmp of two word pointers (for bsearch over BIP39_WORDS).
int cmp_word(const void *a, const void *b);
// The 12-word phrase of 16 bytes of entropy; a word that does not fit ends the text before it.
void bip39_mnemonic_from_entropy(const uint8_t entropy[16], char *out, size_t size);
// 1 and the entropy when the text is a valid 12-word phrase (any case, any run of spaces,
// tabs and line breaks between words; checksum checked); else 0.
int bip39_entropy_from_mnemonic(const char *text, uint8_t out[16]);
// PBKDF2-HMAC-SHA512 (phrase, "mnemonic", 2048) -> 64 bytes.
void bip39_seed_from_mnemonic(const char *phrase, uint8_t seed[64]);
// The same with a BIP39 passphrase (salt "mnemonic" + passphrase); 1/0.
int bip39_seed_with_passphrase(const char *phrase, const char *passphrase, uint8_t seed[64]);

// BIP32: the master key and chain code of a seed (16 to 64 bytes); 1/0.
int hd_master(const uint8_t *seed, size_t len, uint8_t key[32], uint8_t chain[32]);
// One child step (hardened when the index's top bit is set); 1/0.
int hd_child(const uint8_t key[32], const uint8_t chain[32], uint32_t index, uint8_t child[32],
             uint8_t child_chain[32]);
// The secret key at m/44'/3'/0'/0/index; 1/0.
int hd_privkey_from_seed(const uint8_t seed[64], uint32_t index, uint8_t out[32]);

// Fills public key, hash160 and address of the wallet record from its secret key; 1/0.
int derive(uint8_t version);

// Boots the wallet of a coin from its secret-store item "wallet-<coin>", creating one when
// none exists anywhere; 1 when a wallet is loaded or created.
int wallet_boot(const char *coin, const char *db_path);
// Replaces the wallet with the phrase's one and stores its entropy; 1, or 0 (old kept), or
// -OPS_BUSY_* while the op queue holds work of the current key (old kept).
int wallet_restore(const char *phrase);
// The phrase of the loaded wallet (static buffer), or "".
const char *wallet_mnemonic();
int wallet_has_phrase();
// The wallet's coin code, "vxo" when none is set.
const char *wallet_coin();
// Base58Check of 20 bytes under the wallet coin's version byte.
int wallet_addr_valid(const char *text);
int wallet_addr_decode(const char *text, uint8_t out[20]);
int wallet_h160_addr(const uint8_t h160[20], char *out, size_t size);

// The signer's copy of the key for one build.
struct signer_copy {
    uint8_t seckey[32];
    char coin[16];
    char key_file_path[600];
};
int signer_ready();
// 0 when no wallet is ready (copy untouched); else the zeroed copy filled, 1.
int signer_acquire(signer_copy *out);
// Zeroes the 32 key bytes through writes the compiler keeps.
void signer_release(signer_copy *c);
// Where the key is kept, naming the backend in use (and saying so when unencrypted).
const char *signer_backend();
