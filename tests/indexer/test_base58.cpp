// Base58Check against published encodings and the four coins' version bytes.
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "ground/base58.h"

namespace {

// An empty string stands for a refused encoding. That cannot be mistaken for a result, since even
// an empty payload encodes one version byte and four checksum bytes. The largest input accepted
// below is 64 bytes in all, at most 88 characters, so 128 is ample.
std::string enc(uint8_t version, const std::vector<uint8_t> &payload) {
    char out[128];
    if (!idx_b58check_encode(version, payload.data(), payload.size(), out, sizeof out)) return "";
    return out;
}

}  // namespace

TEST(Base58, PublishedEncodings) {
    struct row {
        uint8_t version;
        const char *payload_hex;
        const char *text;
    };
    // Zero hash, the classic P2PKH example of the Bitcoin wiki, and texts encoded by the
    // bs58check npm package for the coins' version bytes.
    const row rows[] = {
        {0, "0000000000000000000000000000000000000000", "1111111111111111111114oLvT2"},
        {0, "010966776006953d5567439e5e39f86a0d273bee", "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM"},
        {30, "a3c4d2ff3e8b2d1bd8c5a4c0f5e6e2b1a9d8c7f0", "DL52U7Uar6xjQnRusNQBbZvWqYhsG5Cohi"},
        {56, "ffffffffffffffffffffffffffffffffffffffff", "PwGP8BzRUHQwchwwPuzAe9WqskgmTLNx8F"},
        {113, "0000000000000000000000000000000000000001", "nUCAGGgZEPN1QyknmQe1oAku817bVsKPPk"},
        {111, "89abcdefabbaabbaabbaabbaabbaabbaabbaabba", "mt4tgWuYiNAnoweSUsbfQMPENRWw72ccPh"},
        {22, "00112233445566778899aabbccddeeff00112233", "9rSdBrQzHqvHYy7JcsUDkywaqez3BfbE25"},
        // The compressed-key WIF example of the Bitcoin wiki (33-byte payload).
        {128, "0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d01",
         "KwdMAjGmerYanjeui5SHS7JkmpZvVipYvB2LJGU1ZxJwYvP98617"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<uint8_t> payload = vt::from_hex(r.payload_hex);
        EXPECT_EQ(enc(r.version, payload), r.text);
        // None of the rows uses version 0xEE, so a decoder that reports success without storing
        // the version fails the comparison.
        uint8_t v = 0xEE, out[64];
        size_t n = 0;
        ASSERT_EQ(1, idx_b58check_decode(r.text, &v, out, sizeof out, &n));
        EXPECT_EQ(v, r.version);
        EXPECT_EQ(vt::to_hex(out, n), r.payload_hex);
    }
}

TEST(Base58, CoinVersionRoundTrips) {
    struct coin {
        uint8_t version;
        const char *first;  // possible first characters of a 25-byte address
    };
    const coin coins[] = {{30, "D"}, {56, "P"}, {113, "n"}, {111, "mn"}};
    for (const coin &c : coins) {
        for (int seed = 0; seed < 8; seed++) {
            std::vector<uint8_t> h(20);
            // Seeds 2 to 7 give ordinary mixed bytes; the sum wraps modulo 256, so seed 7 starts
            // at 259 + 255 = 514, stored as 2. Seeds 0 and 1 are overwritten below with the
            // smallest and largest payload, which tests the first character at both ends of a
            // version's range.
            for (int i = 0; i < 20; i++) h[i] = (uint8_t)(seed * 37 + i * 11 + (seed == 7 ? 255 : 0));
            if (seed == 0) std::fill(h.begin(), h.end(), 0);
            if (seed == 1) std::fill(h.begin(), h.end(), 0xFF);
            std::string t = enc(c.version, h);
            // This must come before the strchr check: t[0] of an empty string is NUL, and strchr
            // finds the terminator of c.first, so a refused encoding would pass there.
            ASSERT_FALSE(t.empty());
            EXPECT_NE(strchr(c.first, t[0]), nullptr) << t;
            uint8_t v = 0, out[20];
            size_t n = 0;
            ASSERT_EQ(1, idx_b58check_decode(t.c_str(), &v, out, sizeof out, &n));
            EXPECT_EQ(v, c.version);
            EXPECT_EQ(n, 20u);
            EXPECT_EQ(0, memcmp(out, h.data(), 20));
        }
    }
    // Payload sizes 0 and 59 round-trip; 60 does not encode.
    for (size_t len : {0, 1, 32, 59}) {
        // Version and checksum add five bytes, so 59 makes 64 bytes and 60 would make 65.
        std::vector<uint8_t> p(len, 0x5A);
        std::string t = enc(0x80, p);
        ASSERT_FALSE(t.empty()) << len;
        uint8_t v, out[64];
        // Starting from 99 shows that a zero length is really stored for the empty payload.
        size_t n = 99;
        ASSERT_EQ(1, idx_b58check_decode(t.c_str(), &v, out, sizeof out, &n));
        EXPECT_EQ(n, len);
    }
    EXPECT_EQ(enc(0, std::vector<uint8_t>(60, 1)), "");
}

TEST(Base58, LeadingZerosAndCapacity) {
    for (size_t n = 0; n < 6; n++) {
        // The zero version byte adds one to the n zero payload bytes, and each leading zero byte
        // becomes one '1'. With n = 2 the text starts "111", and the next character belongs to the
        // checksum.
        std::string t = enc(0, std::vector<uint8_t>(n, 0));
        ASSERT_GT(t.size(), n + 1);
        EXPECT_EQ(t.substr(0, n + 1), std::string(n + 1, '1'));
        EXPECT_NE(t[n + 1], '1');
    }
    std::vector<uint8_t> h(20, 0);
    char out[64];
    // "1111111111111111111114oLvT2" is 27 characters: 28 bytes needed with the NUL.
    EXPECT_EQ(0, idx_b58check_encode(0, h.data(), 20, out, 27));
    EXPECT_EQ(1, idx_b58check_encode(0, h.data(), 20, out, 28));
}

TEST(Base58, DecodeRefusals) {
    const std::string good = "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM";
    // All refusals share these marked outputs, so the checks after the loop show that a refused
    // text leaves version, length and the first output byte alone.
    uint8_t v = 0xEE, out[32];
    memset(out, 0xCC, sizeof out);
    size_t n = 77;
    // "1" and "1111" decode to one and four zero bytes, too few for a version and a four-byte
    // checksum.
    std::vector<std::string> bad = {"", "1", "1111", good.substr(0, good.size() - 1), good + "1"};
    for (char c : std::string("0OIl +")) {
        std::string t = good;
        // None of these characters is in the Base58 alphabet.
        t[5] = c;
        bad.push_back(t);
    }
    // Every single-character change breaks the checksum.
    for (size_t i = 1; i < good.size(); i++) {
        std::string t = good;
        // The swap to 'y' keeps the change real where the character already is 'z'.
        t[i] = t[i] == 'z' ? 'y' : 'z';
        bad.push_back(t);
    }
    // Each '1' is a zero byte, so this text stands for 100 bytes, far beyond the 32 of out.
    bad.push_back(std::string(100, '1'));
    bad.push_back(std::string(120, 'z'));
    for (const std::string &t : bad) {
        EXPECT_EQ(0, idx_b58check_decode(t.c_str(), &v, out, sizeof out, &n)) << t;
    }
    EXPECT_EQ(v, 0xEE);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(out[0], 0xCC);
    // A right checksum but too small a capacity.
    EXPECT_EQ(0, idx_b58check_decode(good.c_str(), &v, out, 19, &n));
    EXPECT_EQ(1, idx_b58check_decode(good.c_str(), &v, out, 20, &n));
    EXPECT_EQ(n, 20u);
}
