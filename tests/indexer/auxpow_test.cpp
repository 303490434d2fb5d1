// One reader of merged-mining proofs: the block parser, the wire header span and the
// proof-of-work check agree on where a proof ends and on which proofs are malformed; and
// proof-of-work hashes computed ahead, four at a time, give the checks their usual results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "ground/auxpow.h"
#include "ground/codec.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/pow.h"

namespace {

using bytes = std::vector<uint8_t>;

void put_le(bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// Shape of a synthetic proof; the defaults make a well-formed one.
struct Shape {
    bool witness = false;
    uint8_t flag = 1;
    uint64_t inputs = 1;
    uint64_t outputs = 1;
    uint64_t cb_branch = 0;
    uint64_t ch_branch = 1;
    bool wide_script_len = false;  // the first script length in the 9-byte form
    size_t cut = 0;                // bytes cut from the end of the proof
};

// A block: a merged-mined header of the coin's chain id, the proof, one coinbase.
bytes block_with(const Shape &s, size_t *proof_end) {
    bytes b;
    put_le(b, 0x00620104, 4);  // chain id 98, merged-mining bit
    b.insert(b.end(), 64, 0x11);
    put_le(b, 1700000000, 4);
    put_le(b, 0x1e0fffff, 4);
    put_le(b, 0, 4);
    put_le(b, 1, 4);  // coinbase version
    if (s.witness) {
        b.push_back(0);
        b.push_back(s.flag);
    }
    auto count = [&](uint64_t n) {
        if (n < 0xFD) {
            b.push_back(uint8_t(n));
        } else {
            b.push_back(0xFD);
            put_le(b, n, 2);
        }
    };
    count(s.inputs);
    for (uint64_t i = 0; i < s.inputs; i++) {
        b.insert(b.end(), 36, 0);
        if (i == 0 && s.wide_script_len) {
            b.push_back(0xFF);
            put_le(b, 4, 8);
        } else {
            b.push_back(4);
        }
        b.insert(b.end(), 4, 0x22);
        put_le(b, 0xFFFFFFFF, 4);
    }
    count(s.outputs);
    for (uint64_t i = 0; i < s.outputs; i++) {
        put_le(b, 1, 8);
        b.push_back(1);
        b.push_back(0x51);
    }
    if (s.witness)
        for (uint64_t i = 0; i < s.inputs; i++) b.push_back(0);
    put_le(b, 0, 4);              // lock time
    b.insert(b.end(), 32, 0x33);  // parent hash
    count(s.cb_branch);
    b.insert(b.end(), 32 * s.cb_branch, 0x44);
    put_le(b, 0, 4);
    count(s.ch_branch);
    b.insert(b.end(), 32 * s.ch_branch, 0x55);
    put_le(b, 0, 4);
    bytes parent(80, 0x66);
    b.insert(b.end(), parent.begin(), parent.end());
    b.resize(b.size() - s.cut);
    *proof_end = b.size();
    if (s.cut) return b;  // the data ends inside the proof
    // The block's own transactions: one coinbase-shaped transaction.
    b.push_back(1);
    put_le(b, 1, 4);
    b.push_back(1);
    b.insert(b.end(), 32, 0);
    put_le(b, 0xFFFFFFFF, 4);
    b.push_back(2);
    b.push_back(1);
    b.push_back(1);
    put_le(b, 0xFFFFFFFF, 4);
    b.push_back(1);
    put_le(b, 50, 8);
    b.push_back(1);
    b.push_back(0x51);
    put_le(b, 0, 4);
    return b;
}

bool is_layout_refusal(const std::string &m) {
    for (int code = IDX_AUX_BAD_VIN; code >= IDX_AUX_TRUNCATED; code--)
        if (m == idx_auxpow_error(code)) return true;
    return false;
}

TEST(AuxpowLayout, ParserSpanAndCheckAgree) {
    struct Case {
        const char *what;
        Shape s;
        const char *refusal;  // "" when the layout is well formed
    } cases[] = {
        {"well formed", {}, ""},
        {"witness form, any flag byte", {.witness = true, .flag = 2}, ""},
        {"1,000 coinbase inputs", {.inputs = 1000}, ""},
        {"1,001 coinbase inputs", {.inputs = 1001}, "auxpow: bad coinbase vin"},
        {"10,001 coinbase outputs", {.outputs = 10001}, "auxpow: bad coinbase vout"},
        {"9-byte script length", {.wide_script_len = true}, "auxpow: bad coinbase vout"},
        {"coinbase branch of 65", {.cb_branch = 65}, "auxpow: coinbase branch"},
        {"chain branch of 30", {.ch_branch = 30}, ""},
        {"chain branch of 31", {.ch_branch = 31}, "auxpow: chain branch too long"},
        {"parent header cut short", {.cut = 1}, "auxpow: truncated"},
    };
    for (const Case &c : cases) {
        size_t end = 0;
        bytes b = block_with(c.s, &end);
        const bool ok = !*c.refusal;
        idx_auxpow L;
        int rc = idx_auxpow_read(b.data(), b.size(), &L);
        EXPECT_EQ(idx_auxpow_error(rc), std::string(c.refusal)) << c.what;
        if (ok) {
            EXPECT_EQ(L.end, end) << c.what;
        }
        EXPECT_EQ(idx_header_span(b.data(), b.size()), ok ? end : 0u) << c.what;
        parsed_block blk;
        if (c.s.cut == 0) {
            EXPECT_EQ(idx_parse_block(b.data(), b.size(), &blk, nullptr, nullptr), ok ? 1 : 0) << c.what;
        }
        char msg[128] = "";
        size_t used = 0;
        int passed = idx_pow_check2(b.data(), b.size(), 0x1e0fffff, 98, &used, msg, sizeof msg);
        EXPECT_EQ(passed, 0) << c.what;  // the synthetic proof commits nothing
        if (ok)
            EXPECT_FALSE(is_layout_refusal(msg)) << c.what << ": " << msg;
        else
            EXPECT_STREQ(msg, c.refusal) << c.what;
    }
}

TEST(AuxpowLayout, RealMergedMinedBlock) {
    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    bytes b = vt::read_file(path);
    idx_auxpow L;
    ASSERT_EQ(idx_auxpow_read(b.data(), b.size(), &L), IDX_AUX_OK);
    size_t used = 0;
    char msg[128] = "";
    ASSERT_EQ(idx_pow_check2(b.data(), b.size(), 0x1E0FFFFF, 98, &used, msg, sizeof msg), 1) << msg;
    EXPECT_EQ(used, L.end);
    EXPECT_EQ(idx_header_span(b.data(), b.size()), L.end);
    EXPECT_EQ(idx_pow_hashed_header(b.data(), b.size()), b.data() + L.parent_at);
    parsed_block blk;
    EXPECT_EQ(idx_parse_block(b.data(), b.size(), &blk, nullptr, nullptr), 1);
    EXPECT_EQ(blk.merkle_ok, 1);
}

TEST(PowPrehash, HashesAheadMatchAndChecksKeepTheirResults) {
    // Nine distinct headers: two full groups of four and one left over.
    std::vector<bytes> hdrs;
    for (int i = 0; i < 9; i++) {
        bytes h(80);
        for (int k = 0; k < 80; k++) h[k] = uint8_t(i * 31 + k);
        hdrs.push_back(h);
    }
    std::vector<bytes> want;
    for (auto &h : hdrs) {
        uint8_t out[32];
        scrypt_r1p1(h.data(), 80, IDX_POW_N, out, 32);
        want.emplace_back(out, out + 32);
    }
    const uint8_t *ptrs[9];
    for (int i = 0; i < 9; i++) ptrs[i] = hdrs[i].data();
    idx_pow_prehash(ptrs, 9);
    for (int i = 0; i < 9; i++) {
        uint8_t out[32];
        idx_pow_hash(hdrs[i].data(), out);
        EXPECT_EQ(bytes(out, out + 32), want[i]) << i;
    }
    // A header that only shares a prefix with a hashed one is hashed on its own.
    bytes other = hdrs[0];
    other[79] ^= 1;
    uint8_t a[32], b[32];
    idx_pow_hash(other.data(), a);
    scrypt_r1p1(other.data(), 80, IDX_POW_N, b, 32);
    EXPECT_EQ(bytes(a, a + 32), bytes(b, b + 32));

    VT_REQUIRE_SHARED(path, "dogecoin/block-371337.bin");
    bytes blk = vt::read_file(path);
    const uint8_t *parent = idx_pow_hashed_header(blk.data(), blk.size());
    ASSERT_NE(parent, nullptr);
    idx_pow_prehash(&parent, 1);
    char msg[128] = "";
    EXPECT_EQ(idx_pow_check(blk.data(), blk.size(), 0x1E0FFFFF, 98, msg, sizeof msg), 1) << msg;
    // A parent header one byte away from the hashed one is hashed on its own and refused.
    bytes tampered = blk;
    tampered[size_t(parent - blk.data()) + 79] ^= 0x80;  // the parent's nonce
    EXPECT_EQ(idx_pow_check(tampered.data(), tampered.size(), 0x1E0FFFFF, 98, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "auxpow: insufficient work");
}

}  // namespace
