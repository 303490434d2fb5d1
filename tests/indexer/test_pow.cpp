// Proof of work: scrypt against published vectors and OpenSSL, compact bits, work, Digishield,
// and header checks on real Dogecoin blocks and on built merged-mining proofs.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "ground/sm_hash.h"
#include "indexer/pow.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes H(const char *hex) { return vt::from_hex(hex); }

// Builds a 256-bit number with the lowest byte first, the order the work functions use. A 64-bit
// value fills bytes 0 to 7 and the other 24 stay zero.
bytes u256(uint64_t v) {
    bytes b(32, 0);
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
    return b;
}

// The reference side of the comparison. The data serves as both password and salt, as in scrypt
// proof of work, with r and p fixed at 1. An empty vector may have a null data pointer, so a
// literal is passed in its place. The 0 after the two ones leaves OpenSSL's default memory limit
// in force.
bytes openssl_scrypt(const bytes &data, uint64_t N, size_t outlen) {
    bytes out(outlen);
    const char *p = data.empty() ? "" : (const char *)data.data();
    EXPECT_EQ(EVP_PBE_scrypt(p, data.size(), data.empty() ? (const unsigned char *)"" : data.data(),
                             data.size(), N, 1, 1, 0, out.data(), outlen),
              1);
    return out;
}

// The side under test, with the same arguments and result type as openssl_scrypt so that the two
// vectors can be compared directly.
bytes own_scrypt(const bytes &data, uint32_t N, size_t outlen) {
    bytes out(outlen);
    EXPECT_EQ(scrypt_r1p1(data.data(), data.size(), N, out.data(), outlen), 1);
    return out;
}

// Runs the body once for every ROMix backend this processor has.
template <class F>
void each_impl(F f) {
    // The chosen backend is state shared by every scrypt call in the process, so the one in use is
    // remembered here and put back after the loop.
    int was = scrypt_impl_current();
    for (int impl : {SCRYPT_IMPL_SCALAR, SCRYPT_IMPL_SSE2, SCRYPT_IMPL_AVX512, SCRYPT_IMPL_AVX2}) {
        // The setter refuses a backend the processor lacks, and the loop moves on to the next.
        if (!scrypt_set_impl(impl)) continue;
        // Adds the backend number to any failure inside the body, which would otherwise look the
        // same for all of them.
        SCOPED_TRACE("scrypt backend " + std::to_string(impl));
        f();
    }
    // This is reached even when an ASSERT in the body fails, since that only returns from the
    // lambda.
    scrypt_set_impl(was);
}

// Turns the result into one string, "ok" or the refusal text, so that a test can compare outcome
// and reason at once. The buffer begins as "untouched", which would show up if a refusal wrote no
// message. The consumed count is set to 0 on refusal, whatever the check left in it.
std::string check(const bytes &b, uint32_t limit, uint32_t chain, size_t *consumed = nullptr) {
    char msg[128] = "untouched";
    size_t used = 0;
    int ok = idx_pow_check2(b.data(), b.size(), limit, chain, &used, msg, sizeof msg);
    if (consumed) *consumed = ok ? used : 0;
    return ok ? "ok" : msg;
}

// Writes in little-endian order, as header fields are stored. The vector must already reach at +
// 4, because nothing here grows it.
void put32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const bytes &b, size_t at) {
    // The top byte is widened to unsigned before its shift: a promoted int would overflow at 0x80
    // << 24. The lower three shifts stay within an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// The inner digest goes to a separate buffer, so out is written only by the second pass and the
// result is in raw digest order, not the reversed order used for display.
void sha256d(const uint8_t *p, size_t n, uint8_t out[32]) {
    uint8_t h[32];
    sha256(p, n, h);
    sha256(h, 32, out);
}

}  // namespace

// ---- scrypt ----

TEST(Scrypt, Rfc7914Vectors) {
    // Salsa20/8 core.
    bytes in = H("7e879a214f3ec9867ca940e641718f26baee555b8c61c1b50df846116dcd3b1d"
                 "ee24f319df9b3d8514121e4b5ac5aa3276021d2909c74829edebc68db8b8c25e");
    uint32_t w[16];
    memcpy(w, in.data(), 64);
    // The core works in place on sixteen words, so the input is copied in first and the result is
    // read back as bytes from the same array.
    salsa8(w);
    EXPECT_EQ(vt::to_hex((const uint8_t *)w, 64),
              "a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29"
              "b4393168e3c9e6bcfe6bc5b7a06d96bae424cc102c91745c24ad673dc7618f81");
    // PBKDF2-HMAC-SHA256, one iteration.
    uint8_t dk[64];
    pbkdf2_c1((const uint8_t *)"passwd", 6, (const uint8_t *)"salt", 4, dk, 64);
    EXPECT_EQ(vt::to_hex(dk, 64),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // scrypt("", "", N=16, r=1, p=1, 64).
    each_impl([] {
        uint8_t out[64];
        // A null pointer with length zero is a legal empty input. The smallest vector uses N = 16,
        // which keeps the run short on every backend.
        ASSERT_EQ(scrypt_r1p1(nullptr, 0, 16, out, 64), 1);
        EXPECT_EQ(vt::to_hex(out, 64),
                  "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
                  "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
    });
    EXPECT_EQ(idx_pow_selftest(), 0);
}

// PBKDF2 keys of every length class (short, exactly one block, hashed first) against OpenSSL.
TEST(Scrypt, Pbkdf2AgainstOpenSsl) {
    // A fixed seed makes a failing case come back on the next run.
    std::mt19937 rng(7);
    // HMAC-SHA256 has a 64-byte block. Keys up to 63 bytes are padded with zeros, 64 fills the
    // block exactly, and from 65 the key is first hashed down to 32 bytes.
    for (size_t klen : {0, 1, 32, 63, 64, 65, 80, 200}) {
        bytes key(klen), salt(rng() % 150);
        for (auto &b : key) b = (uint8_t)rng();
        for (auto &b : salt) b = (uint8_t)rng();
        // Output comes in 32-byte blocks. A length of 33 takes just one byte of a second block,
        // which tests both the block counter and the cut at the end, and 128 takes four whole
        // ones.
        for (size_t outlen : {1, 32, 33, 128}) {
            bytes want(outlen), got(outlen);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC((const char *)key.data(), (int)key.size(), salt.data(),
                                        (int)salt.size(), 1, EVP_sha256(), (int)outlen,
                                        want.data()),
                      1);
            pbkdf2_c1(key.data(), key.size(), salt.data(), salt.size(), got.data(), outlen);
            EXPECT_EQ(got, want) << klen << " " << outlen;
        }
    }
}

TEST(Scrypt, DifferentialAgainstOpenSsl) {
    // The generator lives outside the lambda and is captured by reference, so it runs on from one
    // backend to the next and each gets fresh inputs.
    std::mt19937 rng(1024);
    each_impl([&] {
        for (int i = 0; i < 12; i++) {
            bytes hdr(80);
            for (auto &b : hdr) b = (uint8_t)rng();
            EXPECT_EQ(own_scrypt(hdr, 1024, 32), openssl_scrypt(hdr, 1024, 32));
        }
        // Other lengths and table sizes.
        for (auto [len, N, out] : {std::tuple{0, 2u, 7}, {1, 4u, 32}, {64, 64u, 64}, {65, 512u, 100},
                                   {200, 2048u, 32}}) {
            bytes d(len);
            for (auto &b : d) b = (uint8_t)rng();
            // The tuples run from an empty input with N = 2 up to 200 bytes with N = 2048, and
            // output lengths such as 7 and 100 end inside a hash block.
            EXPECT_EQ(own_scrypt(d, N, out), openssl_scrypt(d, N, out)) << len << " " << N;
        }
        // Four at once gives each one's own hash.
        for (auto [len, N] : {std::pair{80, 1024u}, {0, 16u}, {33, 2u}}) {
            bytes in[4], out[4];
            const uint8_t *ip[4];
            uint8_t *op[4];
            for (int k = 0; k < 4; k++) {
                // One byte more than is hashed, so that even the case of length 0 has real storage
                // to point at. That extra byte must not influence the result; it is dropped again
                // before OpenSSL sees the data.
                in[k].resize(len + 1);
                for (auto &b : in[k]) b = (uint8_t)rng();
                out[k].resize(32);
                ip[k] = in[k].data();
                op[k] = out[k].data();
            }
            ASSERT_EQ(scrypt_r1p1_x4(ip, len, N, op, 32), 1);
            for (int k = 0; k < 4; k++) {
                bytes d(in[k].begin(), in[k].begin() + len);
                // Each lane has different input, so lanes that were swapped or mixed would show
                // here.
                EXPECT_EQ(out[k], openssl_scrypt(d, N, 32)) << len << " lane " << k;
            }
        }
    });
}

TEST(Scrypt, FourHeadersAtOnce) {
    std::mt19937 rng(4);
    each_impl([&] {
        uint8_t h[4][80], got[4][32], want[32];
        for (auto &x : h)
            for (auto &b : x) b = (uint8_t)rng();
        const uint8_t *in[4] = {h[0], h[1], h[2], h[3]};
        uint8_t *out[4] = {got[0], got[1], got[2], got[3]};
        // The four-way call has to agree with the single-header one lane by lane, since either may
        // be used to judge the same header.
        idx_pow_hash_x4(in, out);
        for (int k = 0; k < 4; k++) {
            idx_pow_hash(h[k], want);
            EXPECT_EQ(vt::to_hex(got[k], 32), vt::to_hex(want, 32)) << k;
        }
    });
}

TEST(Scrypt, BadTableSizeFailsEveryTarget) {
    uint8_t out[32];
    // The table size must be a power of two above 1. The masks for picking a table entry depend on
    // that, so 3 and 1000 are refused as well as 0 and 1.
    for (uint32_t N : {0u, 1u, 3u, 1000u}) {
        // Cleared first, so the 0xFF bytes found afterwards must come from the failing call. Read
        // as a number they form the largest hash there is, which misses the target even if a
        // caller overlooks the return value.
        memset(out, 0, sizeof out);
        EXPECT_EQ(scrypt_r1p1((const uint8_t *)"x", 1, N, out, 32), 0);
        for (uint8_t b : out) ASSERT_EQ(b, 0xFF);
    }
}

// ---- compact bits and work ----

TEST(PowBits, DecodeEncode) {
    uint8_t t[32];
    // The first byte is the size in bytes, 0x1e = 30, and the other three are the leading digits.
    // The target is 0x0fffff shifted up by 27 bytes, which puts 0f at index 29 and ff at 28 and
    // 27.
    ASSERT_EQ(idx_pow_bits_target(0x1e0fffff, t), 1);
    EXPECT_EQ(t[29], 0x0f);
    EXPECT_EQ(t[28], 0xff);
    EXPECT_EQ(t[27], 0xff);
    EXPECT_EQ(t[30], 0);
    EXPECT_EQ(t[31], 0);
    EXPECT_EQ(target_to_bits(t), 0x1e0fffffu);
    // Refused are a set sign bit, a size above 32, a zero mantissa, and a mantissa that becomes
    // zero when shifted: 0x02000001 moves right by one byte and loses its only digit.
    for (uint32_t bad : {0x00800000u, 0x21010000u, 0x2100ffffu, 0x03000000u, 0x01000080u - 0x80u,
                         0x02000001u /* shifts out */, 0x1e8fffffu /* sign */})
        EXPECT_EQ(idx_pow_bits_target(bad, t), 0) << std::hex << bad;
    // Small exponents shift the mantissa right.
    ASSERT_EQ(idx_pow_bits_target(0x02123456, t), 1);
    // Size 2 drops one byte of the mantissa: 0x123456 becomes 0x1234, stored as 34 12 00. Encoding
    // it again gives 0x02123400, since the 56 is lost for good.
    EXPECT_EQ(vt::to_hex(t, 3), "341200");
    EXPECT_EQ(target_to_bits(t), 0x02123400u);
    ASSERT_EQ(idx_pow_bits_target(0x01120000, t), 1);
    EXPECT_EQ(target_to_bits(t), 0x01120000u);
    // A mantissa with the top bit set moves up one byte.
    bytes big(32, 0);
    // The highest byte is at index 10, so the size would be 11 and the mantissa 0x800000, whose
    // top bit means a sign. Encoding takes size 12 and mantissa 0x008000 instead.
    big[10] = 0x80;
    EXPECT_EQ(target_to_bits(big.data()), 0x0c008000u);
    EXPECT_EQ(target_to_bits(bytes(32, 0).data()), 0u);
    // Exponent 32 is the highest allowed.
    ASSERT_EQ(idx_pow_bits_target(0x207fffff, t), 1);
    EXPECT_EQ(t[31], 0x7f);
}

TEST(PowBits, Work) {
    uint8_t w[32];
    // Work is 2^256 / (target + 1) rounded down, the expected number of hashes for a block. A
    // lower target therefore means more work.
    idx_pow_work(0x1d00ffff, w);
    EXPECT_EQ(bytes(w, w + 32), u256(0x100010001ull));
    idx_pow_work(0x1e0fffff, w);
    // The target is about (2^20 - 1) * 2^216, so the quotient is 2^40 / (2^20 - 1), which rounds
    // down to 2^20 + 1 = 1048577.
    EXPECT_EQ(bytes(w, w + 32), u256(1048577));
    idx_pow_work(0x207fffff, w);  // target just below 2^255: work 2
    EXPECT_EQ(bytes(w, w + 32), u256(2));
    idx_pow_work(0x03000001, w);  // target 1: work 2^255
    bytes top(32, 0);
    top[31] = 0x80;
    EXPECT_EQ(bytes(w, w + 32), top);
    idx_pow_work(0x03000000, w);
    // Bits that decode to no target count as zero work, so they add nothing to a chain's total.
    EXPECT_EQ(bytes(w, w + 32), bytes(32, 0));
    // Carry across bytes and wrap at 2^256.
    bytes acc(32, 0xFF), one = u256(1);
    // The sum is stored in the first operand. All ones plus one carries through every byte and
    // leaves zero.
    idx_pow_work_add(acc.data(), one.data());
    EXPECT_EQ(acc, bytes(32, 0));
    // The numbers differ at opposite ends, byte 0 against byte 31, so a comparison that started
    // from the low byte would give the wrong sign.
    EXPECT_EQ(idx_pow_work_cmp(u256(1).data(), top.data()), -1);
    EXPECT_EQ(idx_pow_work_cmp(top.data(), u256(1).data()), 1);
}

// ---- Digishield ----

TEST(PowDigishield, ReferenceNodeVectors) {
    // Previous bits, the later and earlier block times, and the expected next bits. In the first
    // row 252 seconds passed: 60 + (252 - 60) / 8 = 84, and 0x499dfd * 84 / 60 = 0x671062. The
    // third row has its times in reverse order, a gap of -70, and is held at the lower clamp.
    struct {
        uint32_t prev;
        int64_t t1, t0;
        uint32_t want;
    } v[] = {
        {0x1b499dfd, 1395094679, 1395094427, 0x1b671062},
        {0x1b3439cd, 1395101360, 1395100835, 0x1b4e56b3},
        {0x1b446f21, 1395380447, 1395380517, 0x1b335358},
        {0x1b671062, 1395094727, 1395094679, 0x1b6558a4},
    };
    for (auto &c : v)
        EXPECT_EQ(idx_pow_next_bits(c.prev, c.t1, c.t0, 0x1e0fffff), c.want) << std::hex << c.want;
}

TEST(PowDigishield, Clamps) {
    const uint32_t lim = 0x1e0fffff, base = 0x1b446f21;  // mantissa 0x446f21
    // Runs one step with a gap of dt seconds and returns only the mantissa. The size byte must
    // stay 0x1b, or mantissas could not be compared with plain arithmetic.
    auto mant_after = [&](int64_t dt) {
        uint32_t b = idx_pow_next_bits(base, 1000000 + dt, 1000000, lim);
        EXPECT_EQ(b >> 24, 0x1bu);
        return b & 0x7fffff;
    };
    const uint64_t m = 0x446f21;
    EXPECT_EQ(mant_after(60), m);
    // The gap's distance from 60 is divided by 8 and truncated toward zero: -60 / 8 gives -7, so
    // the factor is 53 / 60.
    EXPECT_EQ(mant_after(0), m * 53 / 60);
    // -120 / 8 = -15 gives 45, which is also the lower bound; a far more negative gap changes
    // nothing further.
    EXPECT_EQ(mant_after(-60), m * 45 / 60);
    EXPECT_EQ(mant_after(-100000), m * 45 / 60);
    // 240 / 8 = 30 gives 90, the upper bound, so one block can ease the target by at most half
    // again.
    EXPECT_EQ(mant_after(300), m * 90 / 60);
    EXPECT_EQ(mant_after(100000), m * 90 / 60);
    EXPECT_EQ(mant_after(61), m);           // (61-60)/8 truncates to 0
    EXPECT_EQ(mant_after(52), m * 59 / 60); // -1
    // Never above the limit.
    EXPECT_EQ(idx_pow_next_bits(0x1e0fffff, 10000, 0, lim), 0x1e0fffffu);
    // 0x0f0000 * 90 / 60 = 0x168000, above the limit's 0x0fffff, so the limit itself is returned.
    EXPECT_EQ(idx_pow_next_bits(0x1e0f0000, 10000, 0, lim), 0x1e0fffffu);
    // A product past 256 bits falls back to the limit too.
    EXPECT_EQ(idx_pow_next_bits(0x207fffff, 10000, 0, 0x207fffff), 0x207fffffu);
    EXPECT_EQ(idx_pow_next_bits(0x207fffff, 10000, 0, lim), lim);
    // Bits or a limit that cannot be decoded give 0, which is itself no valid target, so no header
    // could meet it.
    EXPECT_EQ(idx_pow_next_bits(0x03000000, 60, 0, lim), 0u);
    EXPECT_EQ(idx_pow_next_bits(base, 60, 0, 0), 0u);
}

// ---- header checks on real blocks ----

TEST(PowCheck, RealDogecoinBlocks) {
    VT_REQUIRE_SHARED(p371337, "dogecoin/block-371337.bin");
    VT_REQUIRE_SHARED(p1, "dogecoin/block-1.bin");
    VT_REQUIRE_SHARED(p250000, "dogecoin/block-250000.bin");
    bytes b = vt::read_file(p371337);
    ASSERT_GT(b.size(), 80u);
    uint8_t hash[32];
    sha256d(b.data(), 80, hash);
    // Block hashes are shown with the last digest byte first, so the digest is turned round before
    // it is compared with the printed form.
    std::reverse(hash, hash + 32);
    EXPECT_EQ(vt::to_hex(hash, 32), "60323982f9c5ff1b5a954eac9dc1269352835f47c2c5222691d80f0d50dcf053");
    size_t used = 0;
    EXPECT_EQ(check(b, 0x1E0FFFFF, 98, &used), "ok");
    // The proof ends where the transaction list starts: a count, then a version-1 coinbase.
    ASSERT_GT(b.size(), used + 5);
    EXPECT_LT(b[used], 0xFDu);
    EXPECT_GE(b[used], 1u);
    // The count takes one byte because it is below 0xFD, so the coinbase version begins right
    // after it. Reading 1 there shows that the proof's end was found to the byte.
    EXPECT_EQ(get32(b, used + 1), 1u);
    RecordProperty("auxpow_consumed", std::to_string(used));
    std::printf("block 371337: header and merged-mining proof take %zu bytes\n", used);
    // The same block under another coin's chain id.
    EXPECT_EQ(check(b, 0x1E0FFFFF, 63), "wrong chain id");
    // Its bits 0x1b364184 are harder than a tighter limit would allow.
    EXPECT_EQ(check(b, 0x1a00ffff, 98), "target above powLimit");
    EXPECT_EQ(check(b, 0, 98), "bad powlimit");
    // Neither header carries chain id 98 in the upper half of its version, so both are refused
    // before their work is looked at.
    for (auto &p : {p1, p250000}) {
        bytes o = vt::read_file(p);
        EXPECT_EQ(check(o, 0x1E0FFFFF, 98), "wrong chain id") << p;
    }
    // Block 1 is a plain header with real work: under chain id 0 it passes.
    bytes one = vt::read_file(p1);
    EXPECT_EQ(check(one, 0x1E0FFFFF, 0, &used), "ok");
    EXPECT_EQ(used, 80u);
    // The fixed header is 80 bytes; one fewer is refused before any field is read.
    EXPECT_EQ(check(bytes(one.begin(), one.begin() + 79), 0x1E0FFFFF, 0), "short header");
}

// Offsets inside block 371337's proof, found by walking it the way the check does.
struct AuxLayout {
    // Names ending in _at are offsets from the start of the block and the others are lengths or
    // counts. The cb_ fields belong to the branch from the coinbase to the parent, the ch_ fields
    // to the branch from our header to the committed root. end is one past the parent header.
    size_t script_at, script_len, cb_branch_at, cb_n, cb_index_at, ch_n_at, ch_n, ch_index_at,
        parent_at, end;
};

// Reads a CompactSize and leaves pos just after it: one byte below 0xFD, otherwise two or four
// little-endian bytes behind the marker. It does no bounds check, so it is meant for an intact
// block.
static size_t varint(const bytes &b, size_t &pos) {
    uint8_t f = b[pos++];
    if (f < 0xFD) return f;
    size_t n = f == 0xFD ? 2 : 4, v = 0;
    for (size_t i = 0; i < n; i++) v |= (size_t)b[pos + i] << (8 * i);
    pos += n;
    return v;
}

static AuxLayout layout(const bytes &b) {
    AuxLayout L{};
    // Skips our 80-byte header and the 4-byte version of the parent's coinbase, so the input count
    // comes next.
    size_t pos = 84;
    size_t nin = varint(b, pos);
    EXPECT_EQ(nin, 1u);  // the real proof is not in witness form
    // The reference to the spent output: a 32-byte hash and a 4-byte index.
    pos += 36;
    L.script_len = varint(b, pos);
    L.script_at = pos;
    // The 4 bytes after the script are the input's sequence number.
    pos += L.script_len + 4;
    size_t nout = varint(b, pos);
    for (size_t i = 0; i < nout; i++) {
        // Each output is an 8-byte value followed by a script with its own length.
        pos += 8;
        size_t sl = varint(b, pos);
        pos += sl;
    }
    // The coinbase's lock time (4) and the parent block hash (32), after which the first branch
    // starts.
    pos += 4 + 32;
    L.cb_n = varint(b, pos);
    L.cb_branch_at = pos;
    pos += 32 * L.cb_n;
    L.cb_index_at = pos;
    pos += 4;
    L.ch_n_at = pos;
    L.ch_n = varint(b, pos);
    pos += 32 * L.ch_n;
    L.ch_index_at = pos;
    pos += 4;
    L.parent_at = pos;
    L.end = pos + 80;
    return L;
}

TEST(PowCheck, TamperedMergedMiningBlock) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    const bytes b = vt::read_file(path);
    AuxLayout L = layout(b);
    size_t used = 0;
    ASSERT_EQ(check(b, 0x1E0FFFFF, 98, &used), "ok");
    // The walk above and the check reach the same end independently, so the offsets used for the
    // edits can be relied on.
    EXPECT_EQ(used, L.end);
    const uint8_t mark[4] = {0xFA, 0xBE, 0x6D, 0x6D};
    // A search that finds nothing returns the end of the script, which the ASSERT below catches.
    // From the marker on, the root is at mm + 4, the tree size at mm + 36 and the nonce at mm +
    // 40.
    size_t mm = std::search(b.begin() + L.script_at, b.begin() + L.script_at + L.script_len, mark,
                            mark + 4) -
                b.begin();
    ASSERT_LT(mm, L.script_at + L.script_len) << "the real coinbase carries the marker";

    // The check stops at the first rule broken, so each message also fixes the order of the rules.
    // Raising the tree size changes the coinbase too, and is thus reported as a coinbase missing
    // from the parent, not as a bad size. Likewise a cut two bytes into the branch index shows up
    // at the next field, the chain branch length.
    struct Case {
        const char *what;
        std::function<void(bytes &)> edit;
        const char *want;
    } cases[] = {
        {"parent merkle root", [&](bytes &x) { x[L.parent_at + 40] ^= 1; },
         "auxpow: coinbase not in parent"},
        // Any change to the coinbase (the committed root too) breaks its place in the parent.
        {"root byte", [&](bytes &x) { x[mm + 4] ^= 1; }, "auxpow: coinbase not in parent"},
        {"coinbase script byte", [&](bytes &x) { x[L.script_at] ^= 1; },
         "auxpow: coinbase not in parent"},
        {"coinbase index", [&](bytes &x) { put32(x, L.cb_index_at, 1); },
         "auxpow: coinbase branch index != 0"},
        {"parent chain id", [&](bytes &x) { put32(x, L.parent_at, (98u << 16) | 2); },
         "auxpow: parent has our chain id"},
        {"parent nonce", [&](bytes &x) { x[L.parent_at + 76] ^= 0x55; }, "auxpow: insufficient work"},
        {"tree size", [&](bytes &x) { put32(x, mm + 36, get32(x, mm + 36) + 1); },
         "auxpow: coinbase not in parent"},
        {"cut in parent header", [&](bytes &x) { x.resize(L.end - 1); }, "auxpow: truncated"},
        {"cut in chain branch", [&](bytes &x) { x.resize(L.ch_n_at + 1 + 16); },
         "auxpow: truncated"},
        {"cut in coinbase branch", [&](bytes &x) { x.resize(L.cb_index_at + 2); },
         "auxpow: chain branch too long"},
        {"cut after coinbase", [&](bytes &x) { x.resize(L.cb_branch_at - 1 - 10); },
         "auxpow: coinbase branch"},
        {"cut in coinbase script", [&](bytes &x) { x.resize(L.script_at + 3); },
         "auxpow: bad coinbase vout"},
        {"cut in version", [&](bytes &x) { x.resize(83); }, "auxpow: bad coinbase vin"},
        {"header bits", [&](bytes &x) { put32(x, 72, 0x1f00ffff); }, "target above powLimit"},
        {"header bits sign", [&](bytes &x) { put32(x, 72, 0x1b800000); }, "bad nBits"},
        {"header chain id", [&](bytes &x) { put32(x, 0, get32(x, 0) ^ 0x00010000); },
         "wrong chain id"},
    };
    for (auto &c : cases) {
        // Every edit starts from a fresh copy, so one case cannot affect the next.
        bytes x = b;
        c.edit(x);
        EXPECT_EQ(check(x, 0x1E0FFFFF, 98), c.want) << c.what;
    }
}

// ---- built merged-mining proofs for the layout rules ----

namespace {

// A target just below 2^255 lets about half of all hashes pass, so finding a nonce takes about two
// tries on average.
const uint32_t LIM = 0x207fffff, CHAIN = 98;

// Writes a CompactSize in its one-byte or 0xFD form, enough for the sizes built here; it holds
// values up to 65535.
bytes cs(size_t n) {
    bytes b;
    if (n < 0xFD) {
        b.push_back((uint8_t)n);
    } else {
        b = {0xFD, (uint8_t)n, (uint8_t)(n >> 8)};
    }
    return b;
}
void app(bytes &a, const bytes &b) { a.insert(a.end(), b.begin(), b.end()); }
void app32(bytes &a, uint32_t v) {
    for (int i = 0; i < 4; i++) a.push_back((uint8_t)(v >> (8 * i)));
}

// What a built proof varies. The cases fill these in by position, so a new field belongs at the
// end or every list below has to change.
struct Aux {
    bytes prefix;            // script bytes before the root (marker or padding)
    bytes suffix;            // size and nonce after the root, then anything
    int chain_branch = 0;    // chain branch length
    uint32_t chain_index = 0;
    bool witness = false;
    bool tamper_root = false;
};

// Our header (auxpow bit, chain id 98, easy bits), then a proof with one coinbase whose
// script commits the root, a parent header whose merkle root is the coinbase, and a parent
// nonce ground until its scrypt hash meets the target.
bytes build(const Aux &a, size_t *root_at = nullptr) {
    bytes hdr(80, 0);
    // Chain id 98 in the upper half, the merged-mining bit 0x100 and version 4 give 0x00620104.
    // All header fields must be set before the hash below, since the proof commits to that hash.
    put32(hdr, 0, (CHAIN << 16) | 0x100 | 4);
    put32(hdr, 72, LIM);
    put32(hdr, 68, 1700000000);
    std::vector<bytes> chain(a.chain_branch, bytes(32, 0x42));
    uint8_t root[32];
    sha256d(hdr.data(), 80, root);
    uint32_t idx = a.chain_index;
    for (auto &h : chain) {
        uint8_t buf[64];
        // Each bit of the index tells on which side our node stands, lowest level first. A set bit
        // puts the neighbour's hash on the left and ours on the right; then the next bit is taken
        // for the level above.
        if (idx & 1) {
            memcpy(buf, h.data(), 32);
            memcpy(buf + 32, root, 32);
        } else {
            memcpy(buf, root, 32);
            memcpy(buf + 32, h.data(), 32);
        }
        sha256d(buf, 64, root);
        idx >>= 1;
    }
    // The script holds the root in reversed byte order, opposite to the digest.
    std::reverse(root, root + 32);
    // Flips a bit in the committed copy only. The coinbase still sits correctly in the parent, so
    // the search for the root is the rule that fails.
    if (a.tamper_root) root[0] ^= 1;
    bytes script = a.prefix;
    if (root_at) *root_at = script.size();
    script.insert(script.end(), root, root + 32);
    app(script, a.suffix);

    bytes body;  // inputs and outputs
    app(body, cs(1));
    // A hash of zeros with index 0xFFFFFFFF is how a coinbase input says that it spends nothing.
    body.insert(body.end(), 32, 0);
    app32(body, 0xFFFFFFFF);
    app(body, cs(script.size()));
    app(body, script);
    app32(body, 0xFFFFFFFF);
    app(body, cs(1));
    for (int i = 0; i < 8; i++) body.push_back(i == 1 ? 1 : 0);
    app(body, cs(1));
    body.push_back(0x51);
    bytes tx;
    app32(tx, 1);
    if (a.witness) {
        // The witness form puts a zero where the input count would stand, then a flag of 1. A
        // reader has to tell this zero from a real count.
        tx.push_back(0);
        tx.push_back(1);
    }
    app(tx, body);
    if (a.witness) {  // one item of 32 bytes for the one input
        app(tx, cs(1));
        app(tx, cs(32));
        tx.insert(tx.end(), 32, 0x77);
    }
    app32(tx, 0);
    // The id is hashed over the transaction without marker, flag and witness data. Hashing tx
    // itself would give another value in the witness case, and the parent's merkle root would not
    // match.
    bytes stripped;
    app32(stripped, 1);
    app(stripped, body);
    app32(stripped, 0);
    uint8_t txid[32];
    sha256d(stripped.data(), stripped.size(), txid);

    bytes parent(80, 0);
    // The parent gets chain id 7, since a parent with our own id 98 is refused.
    put32(parent, 0, (7u << 16) | 2);
    // With the coinbase as the only transaction its id is the merkle root, which is stored at
    // offset 36. That matches the empty branch written below.
    memcpy(parent.data() + 36, txid, 32);
    put32(parent, 72, LIM);
    uint8_t tgt[32], ph[32];
    idx_pow_bits_target(LIM, tgt);
    // The nonce is ground last because it covers every other parent field; a change made after
    // this loop would undo the work.
    for (uint32_t n = 0;; n++) {
        put32(parent, 76, n);
        idx_pow_hash(parent.data(), ph);
        if (cmp256(ph, tgt) <= 0) break;
    }

    bytes out = hdr;
    app(out, tx);
    out.insert(out.end(), 32, 0);  // parent hash, unused
    app(out, cs(0));               // coinbase branch: empty, index 0
    app32(out, 0);
    app(out, cs(chain.size()));
    for (auto &h : chain) app(out, h);
    app32(out, a.chain_index);
    app(out, parent);
    return out;
}

bytes size_nonce(uint32_t size, uint32_t nonce) {
    bytes b;
    app32(b, size);
    app32(b, nonce);
    return b;
}

// Chain index the slot rule assigns to a nonce for a tree of 2^h leaves.
uint32_t slot(uint32_t nonce, int h) {
    // The multiplications wrap at 2^32 on purpose. For nonce 5 and h = 3, modulo 8 throughout: 5 *
    // 5 + 1 gives 2, adding 98 gives 4, and 4 * 5 + 1 gives slot 5.
    uint32_t r = nonce * 1103515245u + 12345u;
    r += CHAIN;
    r = r * 1103515245u + 12345u;
    return r % (1u << h);
}

}  // namespace

TEST(PowCheck, MergedMiningLayoutRules) {
    const bytes MARK = {0xFA, 0xBE, 0x6D, 0x6D};
    // Without a marker the root may start no later than byte 20 of the script, so these two
    // lengths sit on either side of the bound.
    bytes pad20(20, 0x01), pad21(21, 0x01);
    struct Case {
        const char *what;
        Aux aux;
        const char *want;
    } cases[] = {
        {"marker then root", {MARK, size_nonce(1, 0)}, "ok"},
        {"no marker, root at 20", {pad20, size_nonce(1, 0)}, "ok"},
        {"no marker, root at 21", {pad21, size_nonce(1, 0)}, "auxpow: root too deep in coinbase"},
        {"witness coinbase", {MARK, size_nonce(1, 0), 0, 0, true}, "ok"},
        {"root missing", {MARK, size_nonce(1, 0), 0, 0, false, true}, "auxpow: aux root not committed"},
        {"second marker", {MARK, [&] { bytes s = size_nonce(1, 0); app(s, MARK); return s; }()},
         "auxpow: multiple mm headers"},
        {"gap after marker", {[&] { bytes s = MARK; s.push_back(0); return s; }(), size_nonce(1, 0)},
         "auxpow: root not after mm header"},
        {"no size and nonce", {MARK, bytes{1, 0, 0, 0, 0, 0, 0}}, "auxpow: no size/nonce after root"},
        {"size not 2^branch", {MARK, size_nonce(2, 0)}, "auxpow: size != 2^branch"},
        {"right slot", {MARK, size_nonce(8, 5), 3, slot(5, 3)}, "ok"},
        {"wrong slot", {MARK, size_nonce(8, 5), 3, (slot(5, 3) + 1) % 8}, "auxpow: wrong chain slot"},
    };
    for (auto &c : cases) {
        // The wrong-slot case is built with its wrong index, 6 instead of 5, so its hashes still
        // lead to the committed root and the slot rule alone can refuse it. The missing-nonce case
        // has 7 bytes after the root where 8 are needed.
        bytes b = build(c.aux);
        size_t used = 0;
        EXPECT_EQ(check(b, LIM, CHAIN, &used), c.want) << c.what;
        if (std::string(c.want) == "ok") {
            // The proof must be used up completely, in the witness form too, where the extra bytes
            // have to be skipped as well.
            EXPECT_EQ(used, b.size()) << c.what;
            // Trailing transactions are not part of the proof.
            bytes more = b;
            more.push_back(0x01);
            EXPECT_EQ(check(more, LIM, CHAIN, &used), "ok");
            EXPECT_EQ(used, b.size());
        }
    }
    // A script shorter than 32 bytes cannot hold the root.
    Aux shortaux{{}, {}};
    bytes b = build(shortaux);
    // Empty prefix and suffix leave a script of exactly the 32 root bytes. The root is found at
    // offset 0, which is not too deep, and the check then fails for want of the 8 bytes after it.
    EXPECT_EQ(check(b, LIM, CHAIN), "auxpow: no size/nonce after root");
}

TEST(PowCheck, CoinbaseCountBounds) {
    const bytes MARK = {0xFA, 0xBE, 0x6D, 0x6D};
    bytes good = build({MARK, size_nonce(1, 0)});
    // Input count 1,001 (0xFD form) and an unreadable 0xFF count.
    bytes x = good;
    // Byte 84 is the input count, after the 80-byte header and the coinbase version. One byte goes
    // out and three come in: 0x03E9 = 1001.
    x.erase(x.begin() + 84);
    bytes c = {0xFD, 0xE9, 0x03};
    x.insert(x.begin() + 84, c.begin(), c.end());
    EXPECT_EQ(check(x, LIM, CHAIN), "auxpow: bad coinbase vin");
    x = good;
    x[84] = 0xFF;
    EXPECT_EQ(check(x, LIM, CHAIN), "auxpow: bad coinbase vin");
    // Marker 0 followed by nothing.
    x = bytes(good.begin(), good.begin() + 85);
    x[84] = 0;
    EXPECT_EQ(check(x, LIM, CHAIN), "auxpow: bad coinbase vin");
}

TEST(PowCheck, PlainHeaderNeedsChainId) {
    bytes hdr(80, 0);
    put32(hdr, 0, 2);  // chain id 0
    put32(hdr, 72, LIM);
    uint8_t tgt[32], h[32];
    idx_pow_bits_target(LIM, tgt);
    // Grinds until the hash meets the target, so the header passes under its own id and the
    // refusal under CHAIN can only be about the id.
    for (uint32_t n = 0;; n++) {
        put32(hdr, 76, n);
        idx_pow_hash(hdr.data(), h);
        if (cmp256(h, tgt) <= 0) break;
    }
    EXPECT_EQ(check(hdr, LIM, 0), "ok");
    EXPECT_EQ(check(hdr, LIM, CHAIN), "wrong chain id");
    // One that misses the target.
    for (uint32_t n = 0;; n++) {
        // The same search with the test reversed: it stops at the first nonce whose hash is above
        // the target.
        put32(hdr, 76, n);
        idx_pow_hash(hdr.data(), h);
        if (cmp256(h, tgt) > 0) break;
    }
    EXPECT_EQ(check(hdr, LIM, 0), "insufficient work");
    // No message buffer: still a plain result.
    EXPECT_EQ(idx_pow_check(hdr.data(), 80, LIM, 0, nullptr, 0), 0);
    // A hash equal to the target passes: the comparison is "not above".
    EXPECT_EQ(cmp256(tgt, tgt), 0);
}

// Random damage to a real proof never reads outside the buffer and never passes.
TEST(PowCheck, DamagedProofsAreRefusedSafely) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    const bytes b = vt::read_file(path);
    AuxLayout L = layout(b);
    // Cut where the proof ends, so that random edits fall into the proof and not into the
    // transactions behind it.
    const bytes proof(b.begin(), b.begin() + (long)L.end);
    std::mt19937 rng(371337);
    int passed = 0;
    for (int i = 0; i < 3000; i++) {
        bytes x = proof;
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; e++) {
            // Positions start at 80, so our own header stays intact and its chain id and bits
            // still lead the check on into the damaged proof.
            size_t at = 80 + rng() % (x.size() - 80);
            switch (rng() % 3) {
            case 0: x[at] = (uint8_t)rng(); break;
            case 1: x.resize(at); break;
            // Gives 0xFB to 0xFF, the values around the CompactSize markers, which turn small
            // counts into huge ones.
            default: x[at] = (uint8_t)(0xFB + rng() % 5); break;  // CompactSize markers
            }
            // A cut can leave just the header. Another round would then take a remainder by zero
            // when choosing a position.
            if (x.size() <= 80) break;
        }
        // An exact-size heap copy so that any overread is caught.
        std::unique_ptr<uint8_t[]> heap(new uint8_t[x.size()]);
        // A vector keeps its old capacity after a shrinking resize, so reading past the new end
        // could go unnoticed there; this block is exactly as long as the input.
        memcpy(heap.get(), x.data(), x.size());
        size_t used = 0;
        char msg[64];
        int ok = idx_pow_check2(heap.get(), x.size(), 0x1E0FFFFF, 98, &used, msg, sizeof msg);
        if (ok) {
            passed++;
            // Even a proof that passes may not claim more bytes than it was given.
            EXPECT_LE(used, x.size());
        }
    }
    // Edits that land in bytes the check ignores (the unused parent hash, outputs' values)
    // may still pass; everything else must not.
    EXPECT_LT(passed, 600);
}
