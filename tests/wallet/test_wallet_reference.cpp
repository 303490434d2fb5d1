// The wallet's whole road (entropy -> phrase -> seed -> m/44'/3'/0'/0/0 -> address) against an
// independent script (python3-mnemonic, hashlib/hmac, python3-ecdsa) for every coin.
#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

#include "common/test_util.h"
#include "ground/base58.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "wallet/wallet.h"

namespace {

// A trailing delimiter adds no empty last element, so "a\nb\n" gives two lines, while "a||b" keeps
// its empty middle field.
std::vector<std::string> split(const std::string &s, char d) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string x;
    while (std::getline(ss, x, d)) out.push_back(x);
    return out;
}

}  // namespace

TEST(WalletReference, DerivationMatchesIndependentScript) {
    // A failed import of either package skips the test, so a machine without them reports no
    // failure.
    auto probe = vt::run_cmd({"/usr/bin/python3", "-c", "import ecdsa, mnemonic"}, 30);
    if (probe.status != 0) GTEST_SKIP() << "python3-ecdsa or python3-mnemonic missing";
    // The last two have a hardened parent key with a leading zero byte (the master, m/44').
    const char *entropies[] = {"00000000000000000000000000000000", "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
                               "ffffffffffffffffffffffffffffffff", "0c1e24e5917779d297e14d45f14e1a1a",
                               "2a3fcd0c4e6179afebba215664ba599d", "ea337493ca94f99d79412f2e488de75e"};
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(VEXONET_SOURCE_DIR) + "/tests/wallet/ref_wallet.py"};
    // Grows in step with the argument pairs, so output line n must answer cases[n].
    std::vector<std::pair<std::string, const wallet_vers_row *>> cases;
    for (const char *e : entropies)
        for (auto &v : VERS) {
            argv.push_back(e);
            argv.push_back(std::to_string(v.version));
            cases.push_back({e, &v});
        }
    auto r = vt::run_cmd(argv, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = split(r.out, '\n');
    ASSERT_EQ(lines.size(), cases.size());
    bool saw_zero_parent = false;
    for (size_t n = 0; n < cases.size(); n++) {
        auto f = split(lines[n], '|');
        // Fields are the phrase, the seed, six private keys from the master to depth 5 (f[2] to
        // f[7]), the public key, its hash160 and the address.
        ASSERT_EQ(f.size(), 11u) << lines[n];
        auto ent = vt::from_hex(cases[n].first);
        char phrase[128];
        bip39_mnemonic_from_entropy(ent.data(), phrase, sizeof phrase);
        EXPECT_EQ(f[0], phrase);
        uint8_t seed[64], k[32], c[32];
        bip39_seed_from_mnemonic(phrase, seed);
        EXPECT_EQ(vt::to_hex(seed, 64), f[1]);
        // Every node on the path.
        ASSERT_EQ(hd_master(seed, 64, k, c), 1);
        EXPECT_EQ(vt::to_hex(k, 32), f[2]);
        // The top bit marks a hardened step: 0x8000002C is 44'.
        const uint32_t path[5] = {0x8000002Cu, 0x80000003u, 0x80000000u, 0, 0};
        for (int s = 0; s < 5; s++) {
            // f[2 + s] is the parent of step s. Hardened steps hash the parent's private key as 32
            // bytes, so dropping a leading zero would change the child; the last two steps hash
            // the public key instead.
            if (s < 3 && f[2 + s].rfind("00", 0) == 0) saw_zero_parent = true;
            // The key and chain code are overwritten in place, so each turn starts from the
            // previous child; s = 4 ends at f[7].
            ASSERT_EQ(hd_child(k, c, path[s], k, c), 1);
            EXPECT_EQ(vt::to_hex(k, 32), f[3 + s]) << cases[n].first << " depth " << s + 1;
        }
        uint8_t key[32];
        // The one-call derivation must reach the same f[7] as the step-by-step walk.
        ASSERT_EQ(hd_privkey_from_seed(seed, 0, key), 1);
        EXPECT_EQ(vt::to_hex(key, 32), f[7]);
        uint8_t pub[33], h[20];
        ASSERT_EQ(secp_pubkey(key, pub), 1);
        EXPECT_EQ(vt::to_hex(pub, 33), f[8]);
        hash160(pub, 33, h);
        EXPECT_EQ(vt::to_hex(h, 20), f[9]);
        char addr[64];
        ASSERT_EQ(idx_b58check_encode(cases[n].second->version, h, 20, addr, sizeof addr), 1);
        EXPECT_EQ(addr, f[10]) << cases[n].second->coin;
    }
    // Fails if the entropy list is changed so that no hardened parent starts with a zero byte.
    EXPECT_TRUE(saw_zero_parent);
}
