// Wallet boot, restore, the refusals that must never replace a stored key, the address
// helpers and the signer, on the file backend of the secret store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/platform_env.h"
#include "common/proc_util.h"
#include "ground/base58.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "model/model.h"
#include "platform/platform.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/wallet.h"

namespace {

const char *ZERO_PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

struct WalletHome : PlatformHome {
    std::string db, item_dir;
    WalletHome() : PlatformHome(service_name().c_str()) {
        db = tmp.path + "/regtest.db";
        item_dir = home + "/.vexonet/secrets/" + service_name();
    }
    static std::string service_name() {
        auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
        return (std::string("w-") + t->name()).substr(0, 60);
    }
    std::string item(const char *coin = "regtest") const { return item_dir + "/wallet-" + coin; }
    void put_item(const std::vector<uint8_t> &bytes, const char *coin = "regtest") {
        mkdir((home + "/.vexonet").c_str(), 0700);
        mkdir((home + "/.vexonet/secrets").c_str(), 0700);
        mkdir(item_dir.c_str(), 0700);
        std::ofstream(item(coin), std::ios::binary).write((const char *)bytes.data(), bytes.size());
        chmod(item(coin).c_str(), 0600);
    }
};

// The address of an entropy on a version byte, from the primitives.
std::string address_of(const std::vector<uint8_t> &e, uint8_t version) {
    char phrase[128];
    bip39_mnemonic_from_entropy(e.data(), phrase, sizeof phrase);
    uint8_t seed[64], k[32], pub[33], h[20];
    bip39_seed_from_mnemonic(phrase, seed);
    if (!hd_privkey_from_seed(seed, 0, k) || !secp_pubkey(k, pub)) return "";
    hash160(pub, 33, h);
    char a[64];
    return idx_b58check_encode(version, h, 20, a, sizeof a) ? a : "";
}

wallet_record snapshot() {
    wallet_record r;
    wallet_read(&r);
    return r;
}

}  // namespace

TEST(Wallet, BootCreatesStoresThenReloads) {
    WalletHome h;
    vt::StderrCapture cap;
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    wallet_record r = snapshot();
    EXPECT_EQ(r.ready, 1);
    EXPECT_EQ(r.created_this_launch, 1);
    EXPECT_EQ(r.keychain_refused, 0);
    EXPECT_STREQ(r.coin, "regtest");
    EXPECT_EQ(r.version, 111);
    EXPECT_EQ(std::string(r.key_file_path), h.tmp.path + "/wallet-regtest.key");
    EXPECT_NE(access(r.key_file_path, F_OK), 0);  // only a name, never a file
    auto stored = vt::read_file(h.item());
    ASSERT_EQ(stored.size(), 16u);
    EXPECT_EQ(memcmp(stored.data(), r.entropy, 16), 0);
    EXPECT_EQ(address_of(stored, 111), r.address);
    uint8_t ver, payload[20];
    size_t len;
    ASSERT_EQ(idx_b58check_decode(r.address, &ver, payload, sizeof payload, &len), 1);
    EXPECT_EQ(ver, 111);
    EXPECT_EQ(memcmp(payload, r.hash160, 20), 0);
    char phrase[128];
    bip39_mnemonic_from_entropy(stored.data(), phrase, sizeof phrase);
    EXPECT_STREQ(wallet_mnemonic(), phrase);
    EXPECT_EQ(wallet_has_phrase(), 1);
    EXPECT_STREQ(wallet_coin(), "regtest");

    std::string first = r.address;
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    r = snapshot();
    EXPECT_EQ(r.created_this_launch, 0);
    EXPECT_EQ(first, r.address);
    std::string err = cap.text();
    EXPECT_NE(err.find("wallet: created HD wallet 'wallet-regtest' (" + first + ")\n"),
              std::string::npos)
        << err;
    // The boot line names where the key is kept, and says when it is unencrypted.
    EXPECT_NE(err.find("wallet: key kept in file store " + h.home + "/.vexonet/secrets (unencrypted"),
              std::string::npos)
        << err;
    wallet_record_wipe(&r);
}

TEST(Wallet, PublicReadHasNoSecrets) {
    WalletHome h;
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    wallet_record p;
    wallet_read_public(&p);
    uint8_t zero[32] = {0};
    EXPECT_EQ(memcmp(p.seckey, zero, 32), 0);
    EXPECT_EQ(memcmp(p.entropy, zero, 16), 0);
    EXPECT_EQ(p.ready, 1);
    EXPECT_NE(p.address[0], 0);
}

TEST(Wallet, KnownEntropyGivesItsAddressPerCoin) {
    WalletHome h;
    std::vector<uint8_t> zero(16, 0);
    for (auto &v : VERS) {
        h.put_item(zero, v.coin);
        ASSERT_EQ(wallet_boot(v.coin, h.db.c_str()), 1) << v.coin;
        wallet_record r = snapshot();
        EXPECT_EQ(r.version, v.version);
        EXPECT_EQ(address_of(zero, v.version), r.address);
        EXPECT_EQ(r.created_this_launch, 0);
        EXPECT_STREQ(wallet_mnemonic(), ZERO_PHRASE);
    }
    // A db path without a folder puts the key file name in the current directory.
    ASSERT_EQ(wallet_boot("vxo", "vxo.db"), 1);
    EXPECT_STREQ(snapshot().key_file_path, "./wallet-vxo.key");
}

TEST(Wallet, TheModelReadsTheBootedWallet) {
    // The real model over the real wallet record, with no stand-in in this program: the window
    // shows the planted wallet's address (it once read no wallet at all).
    WalletHome h;
    std::vector<uint8_t> zero(16, 0);
    h.put_item(zero);
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    model_init(0, 1800000000);
    EXPECT_EQ(M.wallet_ready, 1);
    EXPECT_EQ(address_of(zero, wallet_version_of("regtest")), M.address);
}

TEST(Wallet, UnknownCoinLoadsNothing) {
    WalletHome h;
    vt::StderrCapture cap;
    EXPECT_EQ(wallet_boot("btc", h.db.c_str()), 0);
    wallet_record r = snapshot();
    EXPECT_EQ(r.ready, 0);
    EXPECT_EQ(r.version, 0);
    EXPECT_STREQ(wallet_coin(), "btc");
    EXPECT_STREQ(wallet_mnemonic(), "");
    EXPECT_NE(cap.text().find("wallet: unknown coin btc\n"), std::string::npos);
    uint8_t h160[20] = {1};
    char out[64];
    EXPECT_EQ(wallet_h160_addr(h160, out, sizeof out), 0);
    EXPECT_EQ(wallet_restore(ZERO_PHRASE), 0);
    EXPECT_NE(access(h.item("btc").c_str(), F_OK), 0);
}

// An item that is not 16 bytes, or that cannot be read, is never replaced by a new wallet.
TEST(Wallet, OddOrUnreadableItemIsRefusedAndKept) {
    struct Case {
        size_t size;
        mode_t mode;
        const char *msg;
    } cases[] = {
        {15, 0600, "wallet: secret-store item 'wallet-regtest' holds 15 bytes, not 16 — refusing to replace it\n"},
        {17, 0600, "holds 17 bytes, not 16"},
        {32, 0600, "holds 32 bytes, not 16"},
        // The file store says what it found there; no keychain is asked to allow anything.
        {65, 0600, "/wallet-regtest holds 65 bytes, more than the 64 a secret may\n"
                   "wallet: the file store refused the key item 'wallet-regtest' — it is left as it is\n"},
        {16, 0644, "/wallet-regtest is open to other users (mode 0644, not 0600)\n"
                   "wallet: the file store refused the key item 'wallet-regtest' — it is left as it is\n"},
    };
    for (auto &c : cases) {
        WalletHome h;
        std::vector<uint8_t> odd(c.size);
        for (size_t i = 0; i < c.size; i++) odd[i] = (uint8_t)(i * 7 + 3);
        h.put_item(odd);
        chmod(h.item().c_str(), c.mode);
        vt::StderrCapture cap;
        EXPECT_EQ(wallet_boot("regtest", h.db.c_str()), 0) << c.size;
        wallet_record r = snapshot();
        EXPECT_EQ(r.ready, 0);
        EXPECT_EQ(r.keychain_refused, 1);
        EXPECT_EQ(r.created_this_launch, 0);
        EXPECT_EQ(vt::read_file(h.item()), odd) << c.size;
        EXPECT_NE(cap.text().find(c.msg), std::string::npos) << cap.text();
        EXPECT_EQ(cap.text().find("secret store refused the key read"), std::string::npos) << cap.text();
        EXPECT_EQ(signer_ready(), 0);
    }
}

TEST(Wallet, StoreFailureLeavesNoWallet) {
    WalletHome h;
    // The secrets folder exists but is not private: the store refuses to write there.
    mkdir((h.home + "/.vexonet").c_str(), 0700);
    mkdir((h.home + "/.vexonet/secrets").c_str(), 0755);
    chmod((h.home + "/.vexonet/secrets").c_str(), 0755);
    vt::StderrCapture cap;
    EXPECT_EQ(wallet_boot("regtest", h.db.c_str()), 0);
    // Refused read comes first: a foreign-looking folder is not "no item".
    EXPECT_EQ(snapshot().keychain_refused, 1);
    EXPECT_EQ(snapshot().ready, 0);
    EXPECT_NE(access(h.item().c_str(), F_OK), 0);
}

TEST(Wallet, RestoreReplacesWholeOrNothing) {
    WalletHome h;
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    wallet_record before = snapshot();
    std::string old_phrase = wallet_mnemonic();

    EXPECT_EQ(wallet_restore("abandon abandon abandon"), 0);
    EXPECT_STREQ(snapshot().address, before.address);

    // Upper case and odd spacing restore the same wallet as the plain form.
    vt::StderrCapture cap;
    ASSERT_EQ(wallet_restore("ABANDON abandon\tabandon abandon abandon abandon abandon\nabandon "
                             "abandon abandon abandon  About"),
              1);
    wallet_record r = snapshot();
    std::vector<uint8_t> zero(16, 0);
    EXPECT_EQ(address_of(zero, 111), r.address);
    EXPECT_STREQ(wallet_mnemonic(), ZERO_PHRASE);
    EXPECT_EQ(vt::read_file(h.item()), zero);
    EXPECT_EQ(r.created_this_launch, 1);  // flags stay as boot left them
    EXPECT_NE(cap.text().find("wallet: restored from phrase (" + std::string(r.address) +
                              ") — restart to reload balances\n"),
              std::string::npos);

    // A restore that fails at the secret store keeps the current wallet in full.
    chmod(h.item_dir.c_str(), 0755);
    EXPECT_EQ(wallet_restore(old_phrase.c_str()), 0);
    wallet_record after = snapshot();
    EXPECT_STREQ(after.address, r.address);
    EXPECT_EQ(memcmp(after.seckey, r.seckey, 32), 0);
    EXPECT_STREQ(wallet_mnemonic(), ZERO_PHRASE);
    chmod(h.item_dir.c_str(), 0700);
    EXPECT_EQ(vt::read_file(h.item()), zero);

    ASSERT_EQ(wallet_restore(old_phrase.c_str()), 1);
    EXPECT_STREQ(snapshot().address, before.address);
    wallet_record_wipe(&before);
    wallet_record_wipe(&r);
    wallet_record_wipe(&after);
}

// Ops still queued, building, in flight or parked belong to the current key: a restore waits,
// and says which of them holds it.
TEST(Wallet, RestoreWaitsWhileTheOpQueueHoldsAnything) {
    WalletHome h;
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    wallet_record before = snapshot();
    ops_reset();
    ops_init("regtest", h.db.c_str(), "auto", before.hash160);
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        ASSERT_EQ(park_claim("alpha", 5), 1);
    }
    EXPECT_EQ(wallet_restore(ZERO_PHRASE), -OPS_BUSY_PARKED);
    EXPECT_STREQ(snapshot().address, before.address);
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        unpark_claim("alpha");
        g_ops.inflight_count = 1;
    }
    EXPECT_EQ(wallet_restore(ZERO_PHRASE), -OPS_BUSY_INFLIGHT);
    EXPECT_STREQ(snapshot().address, before.address);
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.building = 1;
    }
    EXPECT_EQ(wallet_restore(ZERO_PHRASE), -OPS_BUSY_QUEUED);
    EXPECT_STREQ(snapshot().address, before.address);
    // With the queue idle again, an invalid phrase is refused as before.
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.building = 0;
        g_ops.inflight_count = 0;
    }
    EXPECT_EQ(wallet_restore("abandon abandon abandon"), 0);
    ops_reset();
    vt::StderrCapture cap;
    EXPECT_EQ(wallet_restore(ZERO_PHRASE), 1);
    EXPECT_STRNE(snapshot().address, before.address);
    wallet_record_wipe(&before);
}

// Readers on other threads see one wallet or the other, never a mix.
TEST(Wallet, ReadersNeverSeeAHalfRestore) {
    WalletHome h;
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    std::string phrases[2] = {wallet_mnemonic(), ZERO_PHRASE};
    // The two keys a reader may meet: the restores swap whole wallets, never a mix of them.
    uint8_t keys[2][32];
    for (int i = 0; i < 2; i++) {
        uint8_t seed[64];
        bip39_seed_from_mnemonic(phrases[i].c_str(), seed);
        ASSERT_EQ(hd_privkey_from_seed(seed, 0, keys[i]), 1);
    }
    auto known = [&](const uint8_t *k) { return memcmp(k, keys[0], 32) == 0 || memcmp(k, keys[1], 32) == 0; };
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            wallet_record r;
            wallet_read(&r);
            uint8_t pub[33], h160[20];
            if (!known(r.seckey) || !secp_pubkey(r.seckey, pub) || memcmp(pub, r.pubkey, 33) != 0) bad++;
            hash160(r.pubkey, 33, h160);
            char a[64];
            idx_b58check_encode(r.version, h160, 20, a, sizeof a);
            if (memcmp(h160, r.hash160, 20) != 0 || strcmp(a, r.address) != 0) bad++;
            // The signer is read apart from the record, so a restore may fall between the
            // two: its key is one of the two wallets', whole.
            signer_copy c;
            if (signer_acquire(&c) != 1 || !known(c.seckey)) bad++;
            signer_release(&c);
            wallet_record_wipe(&r);
            reads++;
        }
    });
    for (int i = 0; i < 20; i++) ASSERT_EQ(wallet_restore(phrases[i % 2].c_str()), 1);
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST(Wallet, AddressHelpers) {
    WalletHome h;
    h.put_item(std::vector<uint8_t>(16, 0));
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    wallet_record r = snapshot();
    EXPECT_EQ(wallet_addr_valid(r.address), 1);
    uint8_t got[20];
    ASSERT_EQ(wallet_addr_decode(r.address, got), 1);
    EXPECT_EQ(memcmp(got, r.hash160, 20), 0);
    char out[64];
    ASSERT_EQ(wallet_h160_addr(r.hash160, out, sizeof out), 1);
    EXPECT_STREQ(out, r.address);
    char tiny[8];
    EXPECT_EQ(wallet_h160_addr(r.hash160, tiny, sizeof tiny), 0);
    // Another coin's version, a 21-byte payload, a broken checksum, empty text: not ours.
    char vxo[64], longer[64];
    idx_b58check_encode(56, r.hash160, 20, vxo, sizeof vxo);
    uint8_t p21[21] = {0};
    idx_b58check_encode(111, p21, 21, longer, sizeof longer);
    std::string broken = r.address;
    broken.back() = broken.back() == 'a' ? 'b' : 'a';
    for (const char *bad : {(const char *)vxo, (const char *)longer, broken.c_str(), "", "0OIl"})
        EXPECT_EQ(wallet_addr_valid(bad), 0) << bad;
    EXPECT_EQ(wallet_addr_valid(nullptr), 0);
    EXPECT_EQ(wallet_addr_decode(vxo, got), 0);
    EXPECT_EQ(derive(111), 1);
    EXPECT_STREQ(snapshot().address, r.address);
    wallet_record_wipe(&r);
}

TEST(Wallet, CoinTables) {
    EXPECT_EQ(wallet_version_of("doge"), 30);
    EXPECT_EQ(wallet_version_of("vxo"), 56);
    EXPECT_EQ(wallet_version_of("testnet"), 113);
    EXPECT_EQ(wallet_version_of("regtest"), 111);
    EXPECT_EQ(wallet_version_of("vxo "), 0);
    const wallet_coin_row *c = wallet_coin_row_of("vxo");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vt::to_hex(c->magic, 4), "c0a0f0e0");
    EXPECT_EQ(c->port, 33874);
    EXPECT_EQ(vt::to_hex(wallet_coin_row_of("doge")->magic, 4), "c0c0c0c0");
    EXPECT_EQ(wallet_coin_row_of("testnet")->port, 44556);
    EXPECT_EQ(vt::to_hex(wallet_coin_row_of("regtest")->magic, 4), "fabfb5da");
    EXPECT_EQ(wallet_coin_row_of("regtest")->port, 18444);
    for (auto &w : WCOINS) EXPECT_EQ(w.version, wallet_version_of(w.coin));
    EXPECT_EQ(wallet_coin_row_of("ltc"), nullptr);
}

TEST(Signer, LendsAndWipesTheKey) {
    WalletHome h;
    EXPECT_EQ(wallet_boot("nocoin", h.db.c_str()), 0);
    signer_copy c;
    memset(&c, 0x5a, sizeof c);
    EXPECT_EQ(signer_ready(), 0);
    EXPECT_EQ(signer_acquire(&c), 0);
    for (size_t i = 0; i < sizeof c; i++) ASSERT_EQ(((uint8_t *)&c)[i], 0x5a);

    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    EXPECT_EQ(signer_ready(), 1);
    ASSERT_EQ(signer_acquire(&c), 1);
    wallet_record r = snapshot();
    EXPECT_EQ(memcmp(c.seckey, r.seckey, 32), 0);
    EXPECT_STREQ(c.coin, "regtest");
    EXPECT_STREQ(c.key_file_path, r.key_file_path);
    // The rest of the copy was zeroed before the fill.
    EXPECT_EQ(c.key_file_path[sizeof c.key_file_path - 1], 0);
    signer_release(&c);
    uint8_t zero[32] = {0};
    EXPECT_EQ(memcmp(c.seckey, zero, 32), 0);
    EXPECT_STREQ(c.coin, "regtest");
    EXPECT_STREQ(c.key_file_path, r.key_file_path);
    wallet_record_wipe(&r);

    // The description names the backend in use and says the file store is unencrypted.
    std::string b = signer_backend();
    EXPECT_NE(b.find("file store"), std::string::npos) << b;
    EXPECT_NE(b.find("unencrypted"), std::string::npos) << b;
    EXPECT_EQ(b.find("macOS"), std::string::npos);
}

// Without an explicit choice, the backend that created the wallet is remembered.
TEST(Wallet, FirstStoreRemembersTheBackend) {
    WalletHome h;
    h.env.set("VEXONET_SECRET_BACKEND", nullptr);
    ASSERT_EQ(wallet_boot("regtest", h.db.c_str()), 1);
    auto marker = vt::read_file(h.home + "/.vexonet/secret-backend");
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "file\n");
    EXPECT_EQ(platform_secret_backend_explicit(), 1);
}
