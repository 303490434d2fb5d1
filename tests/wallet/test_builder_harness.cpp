// `wallet_harness run`: the key from the secret store through wallet_boot and the signer,
// VEXONET_DRYRUN honoured, the build result printed field by field.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/platform_env.h"
#include "builder_world.h"
#include "ground/base58.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "wallet/wallet.h"

using namespace bw;

namespace {

// The wallet of 16 zero bytes of entropy ("abandon … about") in the file store.
struct HarnessWallet : PlatformHome {
    // Hash of the wallet's first public key, filled by the constructor, so a test can fund an
    // output that the harness process will find spendable.
    uint8_t h160[20] = {};
    // mkdir makes one level at a time, so the folders are created parent first. The entropy is
    // written as 16 raw bytes, not as hex or words.
    HarnessWallet() : PlatformHome("w-builder-harness") {
        std::string dir = home + "/.vexonet/secrets/w-builder-harness";
        mkdir((home + "/.vexonet").c_str(), 0700);
        mkdir((home + "/.vexonet/secrets").c_str(), 0700);
        mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/wallet-regtest", std::ios::binary).write(std::string(16, '\0').data(), 16);
        chmod((dir + "/wallet-regtest").c_str(), 0600);
        // The same key is derived again in this process: entropy to phrase, phrase to seed, seed
        // to the private key at index 0, then its public key and hash. If this path and the
        // harness's differed, the funded output would not belong to the wallet under test.
        uint8_t e[16] = {}, seed[64], k[32], pub[33];
        char phrase[160];
        bip39_mnemonic_from_entropy(e, phrase, sizeof phrase);
        bip39_seed_from_mnemonic(phrase, seed);
        EXPECT_EQ(hd_privkey_from_seed(seed, 0, k), 1);
        EXPECT_EQ(secp_pubkey(k, pub), 1);
        hash160(pub, 33, h160);
    }
};

// Starting through env puts VEXONET_DRYRUN in the child's environment alone and leaves the test
// process untouched.
vt::RunResult harness(const std::vector<std::string> &args, bool dry = true) {
    std::vector<std::string> argv = {"env"};
    if (dry) argv.push_back("VEXONET_DRYRUN=1");
    argv.push_back(std::string(VEXONET_BINARY_DIR) + "/tests/wallet_harness");
    argv.push_back("run");
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_cmd(argv, 60);
}

// A key counts only at the start of a line, so a word inside a message cannot match. "?" marks a
// missing field, which differs from a field that is present but empty. For "change 399900000\n"
// and key "change", p is 0 and the value starts at 7. Without a final newline, substr stops at the
// end of the text.
std::string field(const std::string &out, const std::string &key) {
    size_t p = out.find("\n" + key + " ");
    if (out.rfind(key + " ", 0) == 0) p = 0;
    else if (p != std::string::npos) p++;
    else return "?";
    size_t e = out.find('\n', p);
    return out.substr(p + key.size() + 1, e - p - key.size() - 1);
}

}  // namespace

TEST(BuilderHarness, DryRunSendAndRefusals) {
    World w;
    base(w);
    HarnessWallet hw;
    cfx::Hash fund{};
    fund[0] = 0xAB;
    // One output of 5 coins at index 3 is all the wallet has; the index comes back below as the
    // input's prev_index.
    idx_db_utxo_put(w.db, fund.data(), 3, hw.h160, 5 * COIN, 2);
    char to[64];
    ASSERT_EQ(idx_b58check_encode(111, cfx::Key(S).h160, 20, to, sizeof to), 1);

    auto r = harness({"regtest", w.db_path, "auto", "send", to, "100000000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "status"), "0");
    EXPECT_EQ(field(r.out, "message"), "");
    EXPECT_EQ(field(r.out, "dry_run"), "1");
    EXPECT_EQ(field(r.out, "broadcast_failed"), "0");
    EXPECT_EQ(field(r.out, "echo"), "0");
    // 500000000 - 100000000 - 100000 = 399900000, so the default fee is 100000.
    EXPECT_EQ(field(r.out, "change"), std::to_string(5 * COIN - COIN - 100000));
    auto raw = vt::from_hex(field(r.out, "raw"));
    parsed_tx p;
    ASSERT_TRUE(idx_tx_parse(raw.data(), raw.size(), &p));
    EXPECT_EQ(p.in_count, 1);
    EXPECT_EQ(p.in[0].prev_index, 3u);
    ASSERT_EQ(p.out_count, 2);
    EXPECT_EQ(p.out[0].value, COIN);
    EXPECT_EQ(vt::to_hex(p.out[0].script, p.out[0].script_len), vt::to_hex(cfx::p2pkh(cfx::Key(S).h160)));
    // The parsed txid is in hash byte order, while the harness prints the reversed display order.
    uint8_t txid[32];
    for (int i = 0; i < 32; i++) txid[i] = p.txid[31 - i];
    EXPECT_EQ(field(r.out, "txid"), vt::to_hex(txid, 32));
    idx_tx_free(&p);

    // --no-change spends everything selected.
    r = harness({"regtest", w.db_path, "auto", "send", to, "100000000", "--no-change"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(field(r.out, "change"), std::to_string(5 * COIN - COIN - 100000));

    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"sell", "nosuch", "300000000", "0"}, "'nosuch' is not in the names projection — sync first"},
        {{"send", to, "100000000", "--fee=99999"}, "fee below the 0.001 relay floor"},
        {{"claim", std::string(33, 'a'), "5"}, "name longer than the 32-byte protocol limit"},
        {{"renew", "1", "alpha"}, "this wallet does not own 'alpha'"},
        {{"reserve", "sresother"}, "someone already reserved this name — a second reserve loses its whole deposit"},
        {{"renew", "1", "alpha", "--datacarriersize=12"}, "this wallet does not own 'alpha'"},
    };
    // A refusal by the builder exits with 1 and still prints its fields, with raw present but
    // empty. Bad usage, checked after this loop, exits with 2.
    for (const auto &c : refusals) {
        std::vector<std::string> args = {"regtest", w.db_path, "auto"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = harness(args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(field(r.out, "status"), "1");
        EXPECT_EQ(field(r.out, "message"), c.message);
        EXPECT_EQ(field(r.out, "raw"), "");
    }
    // Usage.
    EXPECT_EQ(harness({"regtest", w.db_path, "auto"}).status, 2);
    EXPECT_EQ(harness({"regtest", w.db_path, "auto", "send", "notanaddress", "1"}).status, 2);
    EXPECT_EQ(harness({"regtest", w.db_path, "auto", "pay"}).status, 2);
}
