// BIP39: phrase from entropy, entropy from phrase, seed from phrase.
#include "wallet/wallet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "ground/sm_hash.h"

// Turns 16 bytes of entropy into twelve words and back, and stretches a phrase into a 64-byte
// seed. Both word conversions share one layout: 12 words of 11 bits make 132 bits, which are the
// 128 entropy bits followed by the top 4 bits of their SHA-256. Words are looked up by binary
// search, so BIP39_WORDS must stay in strcmp order. The seed functions take the phrase as it is
// and check neither words nor checksum.
int cmp_word(const void *a, const void *b) {
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

void bip39_mnemonic_from_entropy(const uint8_t entropy[16], char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!entropy) return;
    // Byte 16 holds the first hash byte, of which the loop reads only the top half: the last bit
    // is 11 * 11 + 10 = 131, in byte 16 at shift 4.
    uint8_t bits[17];
    memcpy(bits, entropy, 16);
    uint8_t h[32];
    sha256(entropy, 16, h);
    bits[16] = h[0];
    size_t len = 0;
    for (int w = 0; w < 12; w++) {
        int idx = 0;
        for (int b = 0; b < 11; b++) {
            int bit = w * 11 + b;
            idx = (idx << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1);
        }
        const char *word = BIP39_WORDS[idx];
        size_t wl = strlen(word), need = wl + (w ? 1 : 0);
        // A word goes in only if its space and the closing zero fit too; otherwise out keeps the
        // whole words before it.
        if (len + need + 1 > size) break;
        if (w) out[len++] = ' ';
        memcpy(out + len, word, wl);
        len += wl;
        out[len] = 0;
    }
    OPENSSL_cleanse(bits, sizeof bits);
    OPENSSL_cleanse(h, sizeof h);
}

int bip39_entropy_from_mnemonic(const char *text, uint8_t out[16]) {
    if (!text || !out) return 0;
    size_t n = strlen(text);
    if (n > 511) return 0;
    char copy[512];
    for (size_t i = 0; i <= n; i++) {
        char c = text[i];
        copy[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    int idx[12];
    int count = 0, ok = 1;
    char *save = nullptr;
    for (char *tok = strtok_r(copy, " \t\r\n", &save); tok; tok = strtok_r(nullptr, " \t\r\n", &save)) {
        if (count == 12) {
            ok = 0;
            break;
        }
        const char *key = tok;
        const void *hit = bsearch(&key, BIP39_WORDS, 2048, sizeof(BIP39_WORDS[0]), cmp_word);
        if (!hit) {
            ok = 0;
            break;
        }
        idx[count++] = (int)((const char *const *)hit - BIP39_WORDS);
    }
    // The tokens point into copy, so it can be wiped only after the last lookup.
    OPENSSL_cleanse(copy, sizeof copy);
    if (!ok || count != 12) {
        OPENSSL_cleanse(idx, sizeof idx);
        return 0;
    }
    uint8_t bits[17] = {0};
    for (int w = 0; w < 12; w++)
        for (int b = 0; b < 11; b++) {
            int bit = w * 11 + b;
            // Word 1, bit 0 is bit 11 overall: byte 1, mask 0x80 >> 3 = 0x10.
            if ((idx[w] >> (10 - b)) & 1) bits[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
        }
    uint8_t h[32];
    sha256(bits, 16, h);
    int good = (bits[16] & 0xF0) == (h[0] & 0xF0);
    if (good) memcpy(out, bits, 16);
    OPENSSL_cleanse(idx, sizeof idx);
    OPENSSL_cleanse(bits, sizeof bits);
    OPENSSL_cleanse(h, sizeof h);
    return good;
}

int bip39_seed_with_passphrase(const char *phrase, const char *passphrase, uint8_t seed[64]) {
    if (!phrase || !seed) return 0;
    if (!passphrase) passphrase = "";
    size_t pl = strlen(passphrase);
    if (pl > 256) return 0;
    // The salt's length is passed explicitly, so it needs no closing zero.
    char salt[8 + 257];
    memcpy(salt, "mnemonic", 8);
    memcpy(salt + 8, passphrase, pl);
    int ok = PKCS5_PBKDF2_HMAC(phrase, (int)strlen(phrase), (const unsigned char *)salt,
                               (int)(8 + pl), 2048, EVP_sha512(), 64, seed) == 1;
    OPENSSL_cleanse(salt, sizeof salt);
    if (!ok) OPENSSL_cleanse(seed, 64);
    return ok;
}

// There is no result to test: a failure shows only as an all-zero seed.
void bip39_seed_from_mnemonic(const char *phrase, uint8_t seed[64]) {
    if (!bip39_seed_with_passphrase(phrase, "", seed) && seed) memset(seed, 0, 64);
}
