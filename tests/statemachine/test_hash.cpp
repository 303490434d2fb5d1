// SHA-256, RIPEMD-160 and hash160 against published vectors and OpenSSL, on every backend.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "ground/sm_hash.h"

namespace {

// The one-shot path: the whole message goes to sha256 in a single call. The length comes from
// size(), not from a terminator, so zero bytes inside the string would be hashed too.
std::string sha_hex(const std::string &s) {
    uint8_t d[32];
    sha256((const uint8_t *)s.data(), s.size(), d);
    return vt::to_hex(d, 32);
}

// The streaming path: each entry of cuts is the length of one update, and whatever is left goes
// into a last update. The entries must not add up to more than v.size(), or the remaining length
// wraps round and the update reads past the buffer.
std::string sha_stream_hex(const std::vector<uint8_t> &v, const std::vector<size_t> &cuts) {
    sha256_ctx c;
    sha256_init(&c);
    size_t at = 0;
    for (size_t n : cuts) {
        sha256_update(&c, v.data() + at, (uint32_t)n);
        at += n;
    }
    // This runs even when nothing is left, so cuts that cover the whole message end with an empty
    // update. With empty cuts it is the only update.
    sha256_update(&c, v.data() + at, (uint32_t)(v.size() - at));
    uint8_t d[32];
    sha256_final(&c, d);
    return vt::to_hex(d, 32);
}

std::string rmd_hex(const std::string &s) {
    uint8_t d[20];
    ripemd160((const uint8_t *)s.data(), s.size(), d);
    return vt::to_hex(d, 20);
}

// OpenSSL is only the reference here.
std::string ossl_hex(const char *name, const uint8_t *p, size_t n) {
    // The fetch gives null when no loaded provider offers the digest. The empty string returned
    // then lets a caller tell a missing algorithm from a wrong result.
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return "";
    uint8_t d[64];
    unsigned len = 0;
    int ok = EVP_Digest(p, n, d, &len, md, nullptr);
    // A fetched digest is owned by the caller, so it is released before the result is looked at,
    // on success and failure alike.
    EVP_MD_free(md);
    return ok ? vt::to_hex(d, len) : "";
}

// Takes one generator draw per byte and keeps the low 8 bits. With the fixed seeds used here, a
// failing length comes back with the same bytes on the next run.
std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

// Runs each test once per backend. The chosen backend is shared state outside the fixture, so it
// is saved first and put back afterwards; otherwise later tests would run on whichever backend
// came last.
class Sha256Impl : public ::testing::TestWithParam<int> {
  protected:
    int saved = 0;
    void SetUp() override {
        saved = sha256_impl_current();
        // A skip here still leads to TearDown, which is why the old backend is saved before the
        // switch is tried.
        if (!sha256_set_impl(GetParam())) GTEST_SKIP() << "processor lacks this SHA-256 backend";
    }
    void TearDown() override { sha256_set_impl(saved); }
};

TEST_P(Sha256Impl, PublishedVectors) {
    const struct {
        std::string in, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    // The inputs are 0, 3, 56 and 112 bytes long. At 56 the padding no longer fits the first block
    // (56 + 1 + 8 = 65), so a second one is needed.
    for (const auto &c : cases) EXPECT_EQ(sha_hex(c.in), c.hex) << c.in;
}

TEST_P(Sha256Impl, MillionA) {
    std::vector<uint8_t> v(1000000, 'a');
    uint8_t d[32];
    sha256(v.data(), v.size(), d);
    EXPECT_EQ(vt::to_hex(d, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Streamed in odd-sized pieces too.
    std::vector<size_t> cuts;
    // Gives 1003 pieces of 997 bytes, 999,991 in all, and leaves 9 bytes for the last update. As
    // 997 is no multiple of 64, the pieces keep shifting against the block boundaries.
    for (size_t at = 0; at + 997 < v.size(); at += 997) cuts.push_back(997);
    EXPECT_EQ(sha_stream_hex(v, cuts),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256Impl, PaddingBoundariesMatchOpenssl) {
    std::mt19937_64 rng(55);
    // Padding adds at least 9 bytes: 55 + 9 fills one block exactly, while 56 spills into the
    // next. 119 and 120 are the same pair one block later.
    for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
        auto v = random_bytes(rng, n);
        std::string want = ossl_hex("SHA256", v.data(), n);
        EXPECT_EQ(sha_stream_hex(v, {}), want) << n;
        uint8_t d[32];
        sha256(v.data(), n, d);
        EXPECT_EQ(vt::to_hex(d, 32), want) << n;
    }
}

TEST_P(Sha256Impl, SplitUpdatesEqualOneUpdate) {
    std::mt19937_64 rng(7);
    auto v = random_bytes(rng, 300);
    std::string whole = sha_stream_hex(v, {});
    std::vector<size_t> ones(299, 1);
    EXPECT_EQ(sha_stream_hex(v, ones), whole);                       // byte at a time
    EXPECT_EQ(sha_stream_hex(v, {64, 0, 64, 128}), whole);           // on block boundaries, empty update
    // Running totals are 63, 65, 127, 128, 128 and 228, so the buffer is crossed, nearly filled,
    // filled exactly and then left alone; the last 72 bytes follow.
    EXPECT_EQ(sha_stream_hex(v, {63, 2, 62, 1, 0, 100}), whole);     // straddling boundaries
    EXPECT_EQ(sha_stream_hex(v, {1, 200}), whole);
}

TEST_P(Sha256Impl, EmptyUpdateLeavesContextUnchanged) {
    sha256_ctx a, b;
    sha256_init(&a);
    sha256_update(&a, (const uint8_t *)"xyz", 3);
    // The copy is taken with three bytes pending, so a change to the buffered data or to the count
    // would show.
    b = a;
    sha256_update(&a, nullptr, 0);
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
}

TEST_P(Sha256Impl, DifferentialAgainstOpenssl) {
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 400; i++) {
        size_t n = rng() % (i < 200 ? 200 : 5000);
        auto v = random_bytes(rng, n);
        std::vector<size_t> cuts;
        size_t left = n;
        // Goes on with a chance of two in three while bytes remain. A cut may be 0 or all that is
        // left, but the sum never passes n, as sha_stream_hex requires.
        while (left && rng() % 3) {
            size_t c = rng() % (left + 1);
            cuts.push_back(c);
            left -= c;
        }
        ASSERT_EQ(sha_stream_hex(v, cuts), ossl_hex("SHA256", v.data(), n)) << "length " << n;
    }
}

TEST_P(Sha256Impl, TransformCompressesOneBlock) {
    // The first block of the two-block vector, then final over the rest.
    std::string s = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
                    "lmnopqrsmnopqrstnopqrstu";
    sha256_ctx c;
    sha256_init(&c);
    sha256_transform(&c, (const uint8_t *)s.data());
    // The direct transform bypasses sha256_update, so the 64 bytes are counted by hand as 512
    // bits. The final padding needs the full length, 112 bytes or 896 bits.
    c.bit_count = 512;
    sha256_update(&c, (const uint8_t *)s.data() + 64, (uint32_t)s.size() - 64);
    uint8_t d[32];
    sha256_final(&c, d);
    EXPECT_EQ(vt::to_hex(d, 32), "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

INSTANTIATE_TEST_SUITE_P(Backends, Sha256Impl,
                         ::testing::Values(SHA256_IMPL_PORTABLE, SHA256_IMPL_SHANI),
                         [](const auto &info) {
                             // Test names within a suite must be unique. Any value other than the
                             // SHANI one is called portable, so another backend needs its own name
                             // here.
                             return std::string(info.param == SHA256_IMPL_SHANI ? "shani" : "portable");
                         });

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

TEST(Ripemd160, PublishedVectors) {
    const struct {
        std::string in, hex;
    } cases[] = {
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "b0e20b6e3116640286ed3a87a5713079b21f5189"},
        {repeat("1234567890", 8),
         "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
        {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
    };
    for (const auto &c : cases) EXPECT_EQ(rmd_hex(c.in), c.hex) << c.in.substr(0, 80);
}

TEST(Ripemd160, PaddingBoundariesAndRandomMatchOpenssl) {
    // In OpenSSL 3 this digest belongs to the legacy provider, which may not be loaded. Hashing an
    // empty message first turns that into a skip instead of a mismatch at each length.
    if (ossl_hex("RIPEMD160", nullptr, 0).empty()) GTEST_SKIP() << "OpenSSL lacks RIPEMD-160";
    std::mt19937_64 rng(160);
    std::vector<size_t> lens = {1, 55, 56, 57, 63, 64, 65, 119, 120, 128};
    for (int i = 0; i < 200; i++) lens.push_back(rng() % 3000);
    for (size_t n : lens) {
        auto v = random_bytes(rng, n);
        uint8_t d[20];
        ripemd160(v.data(), n, d);
        ASSERT_EQ(vt::to_hex(d, 20), ossl_hex("RIPEMD160", v.data(), n)) << n;
    }
}

TEST(Hash160, CompressedGeneratorAndNegativeLength) {
    auto g = vt::from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    uint8_t d[20], e[20];
    hash160(g.data(), (int32_t)g.size(), d);
    EXPECT_EQ(vt::to_hex(d, 20), "751e76e8199196d454941c45d1b3a323f1433bd6");
    // d still holds the generator's digest from the call above, so matching e proves that this
    // call wrote a fresh result and did not just return early.
    hash160(g.data(), -5, d);  // hashes nothing, like length 0
    hash160(nullptr, 0, e);
    EXPECT_EQ(vt::to_hex(d, 20), vt::to_hex(e, 20));
    EXPECT_EQ(vt::to_hex(e, 20), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
}

}  // namespace
