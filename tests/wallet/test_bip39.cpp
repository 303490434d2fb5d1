// BIP39 against the published English vectors and the word list's published digest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/test_util.h"
#include "ground/sm_hash.h"
#include "wallet/wallet.h"

namespace {

// Checks the word list, the conversion between 16 bytes of entropy and 12 words in both
// directions, and the seed made from a phrase. The published vectors are read from a shared JSON
// file by a small string scan, then each is taken from entropy to phrase, back to entropy, and
// from phrase to seed. The remaining tests use fixed phrases to pin down which spellings are
// accepted and how output is cut when the buffer is short.
struct Vec {
    std::string entropy, phrase, seed;
};

// The triples of the vectors file: ["entropy", "phrase", "seed"].
std::vector<Vec> load_vectors(const std::string &path) {
    auto raw = vt::read_file(path);
    std::string s(raw.begin(), raw.end());
    std::vector<Vec> out;
    size_t pos = 0;
    // Takes the next quoted string and moves pos past its closing quote. Escapes are not
    // understood, which is enough for hex and plain words.
    auto next_str = [&](std::string *v) {
        size_t a = s.find('"', pos);
        if (a == std::string::npos) return false;
        size_t b = s.find('"', a + 1);
        if (b == std::string::npos) return false;
        *v = s.substr(a + 1, b - a - 1);
        pos = b + 1;
        return true;
    };
    // An entry counts only where bracket and quote touch. After three strings the search goes on
    // from there, so further strings in the same entry are skipped; an incomplete last entry is
    // dropped.
    while ((pos = s.find("[\"", pos)) != std::string::npos) {
        Vec v;
        if (!next_str(&v.entropy) || !next_str(&v.phrase) || !next_str(&v.seed)) break;
        out.push_back(v);
    }
    return out;
}

// The entropy is passed without a length, so the hex must give all 16 bytes. Twelve words of at
// most 8 letters, 11 spaces and the terminator take 108 bytes, which fits in 128.
std::string phrase_of(const std::string &hex) {
    auto e = vt::from_hex(hex);
    char out[128];
    bip39_mnemonic_from_entropy(e.data(), out, sizeof out);
    return out;
}

const char *ZERO_PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

}  // namespace

TEST(Bip39, WordListMatchesPublishedDigest) {
    sha256_ctx c;
    sha256_init(&c);
    for (int i = 0; i < 2048; i++) {
        sha256_update(&c, (const uint8_t *)BIP39_WORDS[i], (uint32_t)strlen(BIP39_WORDS[i]));
        // Every word is followed by a newline, the last one too, as in the list's text file;
        // without it the digest would differ.
        sha256_update(&c, (const uint8_t *)"\n", 1);
        // Strictly ascending order also rules out duplicates.
        if (i) {
            EXPECT_LT(strcmp(BIP39_WORDS[i - 1], BIP39_WORDS[i]), 0) << i;
        }
    }
    uint8_t d[32];
    sha256_final(&c, d);
    EXPECT_EQ(vt::to_hex(d, 32), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    EXPECT_STREQ(BIP39_WORDS[0], "abandon");
    EXPECT_STREQ(BIP39_WORDS[2047], "zoo");
}

TEST(Bip39, PublishedVectorsWithPassphrase) {
    VT_REQUIRE_SHARED(path, "bip39/vectors.json");
    auto vecs = load_vectors(path);
    // Without this, a scan that found no entries would let the loop below pass with nothing
    // tested.
    ASSERT_GE(vecs.size(), 4u);
    for (auto &v : vecs) {
        EXPECT_EQ(phrase_of(v.entropy), v.phrase);
        uint8_t e[16];
        ASSERT_EQ(bip39_entropy_from_mnemonic(v.phrase.c_str(), e), 1) << v.phrase;
        EXPECT_EQ(vt::to_hex(e, 16), v.entropy);
        uint8_t seed[64];
        ASSERT_EQ(bip39_seed_with_passphrase(v.phrase.c_str(), "TREZOR", seed), 1);
        EXPECT_EQ(vt::to_hex(seed, 64), v.seed) << v.phrase;
    }
}

TEST(Bip39, ZeroEntropyPhraseAndEmptyPassphraseSeed) {
    EXPECT_EQ(phrase_of("00000000000000000000000000000000"), ZERO_PHRASE);
    uint8_t seed[64];
    bip39_seed_from_mnemonic(ZERO_PHRASE, seed);
    EXPECT_EQ(vt::to_hex(seed, 64),
              "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1"
              "9a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
}

TEST(Bip39, PhraseInputForms) {
    uint8_t want[16], e[16];
    const char *legal = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    ASSERT_EQ(bip39_entropy_from_mnemonic(legal, want), 1);
    struct {
        const char *text;
        int ok;
        const char *why;
    } cases[] = {
        {"LEGAL Winner tHaNk year wave sausage worth useful legal winner thank YELLOW", 1, "case"},
        {"  legal\twinner\r\nthank year\n\nwave sausage worth useful legal winner thank yellow \n", 1,
         "whitespace"},
        {"legal winner thank year wave sausage worth useful legal winner thank", 0, "11 words"},
        {"legal winner thank year wave sausage worth useful legal winner thank yellow yellow", 0,
         "13 words"},
        {"legal winner thank year wave sausage worth useful legal winner thank yello", 0,
         "unknown word"},
        {"legal winner thank year wave sausage worth useful legal winner thank zoo", 0, "checksum"},
        {"legal winner thank year wave sausage worth useful legal winner thank yellow.", 0,
         "punctuation"},
        {"", 0, "empty"},
    };
    for (auto &c : cases) {
        // Cleared so that the entropy left by an earlier accepted case cannot satisfy the
        // comparison.
        memset(e, 0, 16);
        EXPECT_EQ(bip39_entropy_from_mnemonic(c.text, e), c.ok) << c.why;
        if (c.ok) {
            EXPECT_EQ(memcmp(e, want, 16), 0) << c.why;
        }
    }
    EXPECT_EQ(bip39_entropy_from_mnemonic(nullptr, e), 0);

    // 511 characters of padding and words pass; 512 are refused even with 12 valid words.
    std::string pad511 = std::string(legal) + std::string(511 - strlen(legal), ' ');
    // The phrase has 75 characters, so 436 spaces are added to reach 511.
    EXPECT_EQ(bip39_entropy_from_mnemonic(pad511.c_str(), e), 1);
    std::string pad512 = pad511 + " ";
    EXPECT_EQ(bip39_entropy_from_mnemonic(pad512.c_str(), e), 0);
}

TEST(Bip39, ShortOutputEndsBeforeAWord) {
    auto z = vt::from_hex("00000000000000000000000000000000");
    char out[20];
    bip39_mnemonic_from_entropy(z.data(), out, sizeof out);
    EXPECT_STREQ(out, "abandon abandon");  // a third word would need 24 bytes
    // One byte holds just the terminator, so the result is an empty string.
    char one[1];
    bip39_mnemonic_from_entropy(z.data(), one, sizeof one);
    EXPECT_STREQ(one, "");
    // sizeof counts the terminator: 93 characters plus one. A bound that is off by one would lose
    // the last word.
    char exact[sizeof("abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                      "abandon abandon about")];
    bip39_mnemonic_from_entropy(z.data(), exact, sizeof exact);
    EXPECT_STREQ(exact, ZERO_PHRASE);
}
