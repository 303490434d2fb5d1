// The wallet on the Secret Service (gnome-keyring in a private session): created there,
// read back by secret-tool, found again; a locked keyring refuses the boot and keeps the
// item; a wallet in the other backend is found rather than replaced; the launch-time check.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "keyring_session.h"
#include "platform_env.h"

namespace {

std::string H() { return sh_quote(harness_path("secret_harness")); }

// The value after "key=" up to a space or line end ("" when absent).
std::string field(const std::string &out, const std::string &key) {
    size_t p = 0;
    while ((p = out.find(key + "=", p)) != std::string::npos) {
        if (p == 0 || out[p - 1] == ' ' || out[p - 1] == '\n') {
            size_t b = p + key.size() + 1;
            return out.substr(b, out.find_first_of(" \n", b) - b);
        }
        p++;
    }
    return "";
}

std::string svc_name() {
    auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
    return (std::string("ks-") + t->name() + "-" + std::to_string(getpid())).substr(0, 64);
}

}  // namespace

TEST(SecretServiceWallet, CreatedStoredFoundAndLockedRefused) {
    if (!keyring_tools_present()) GTEST_SKIP() << "dbus-run-session or gnome-keyring missing";
    vt::TempDir tmp;
    KeyringSession ks(tmp.path, svc_name());
    std::string db = sh_quote(tmp.path + "/regtest.db");
    auto r = ks.run(H() + " wallet boot regtest " + db + "; secret-tool lookup service " +
                        sh_quote(ks.service) + " account wallet-regtest | od -An -tx1 | tr -d ' \\n'",
                    true);
    ASSERT_NE(r.status, 97) << r.err;
    EXPECT_EQ(field(r.out, "boot"), "1") << r.out << r.err;
    EXPECT_EQ(field(r.out, "created"), "1");
    EXPECT_EQ(field(r.out, "backend"), "1");
    std::string entropy = field(r.out, "entropy"), addr = field(r.out, "addr");
    ASSERT_EQ(entropy.size(), 32u);
    // secret-tool reads the very 16 bytes the wallet holds.
    EXPECT_NE(r.out.find("\n" + entropy), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("wallet: key kept in Secret Service"), std::string::npos) << r.err;
    auto marker = vt::read_file(tmp.path + "/home/.vexonet/secret-backend");
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "secret-service\n");

    r = ks.run(H() + " wallet boot regtest " + db, true);
    EXPECT_EQ(field(r.out, "boot"), "1") << r.out << r.err;
    EXPECT_EQ(field(r.out, "created"), "0");
    EXPECT_EQ(field(r.out, "addr"), addr);

    // Locked: refused, nothing created, and the item is still there afterwards.
    r = ks.run(H() + " wallet boot regtest " + db + "; " + H() + " wallet restore regtest " + db +
                   " 'abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                   "abandon abandon about'",
               false);
    EXPECT_EQ(field(r.out, "boot"), "0") << r.out << r.err;
    EXPECT_EQ(field(r.out, "refused"), "1");
    EXPECT_EQ(field(r.out, "restore"), "0");
    EXPECT_NE(r.err.find("wallet: the secret store refused the key read"), std::string::npos) << r.err;
    r = ks.run(H() + " wallet boot regtest " + db, true);
    EXPECT_EQ(field(r.out, "addr"), addr) << r.out << r.err;
    EXPECT_EQ(field(r.out, "entropy"), entropy);
}

// A 32-byte item (not a wallet key) in the keyring is reported and never replaced.
TEST(SecretServiceWallet, OddSizedItemKept) {
    if (!keyring_tools_present()) GTEST_SKIP() << "dbus-run-session or gnome-keyring missing";
    vt::TempDir tmp;
    KeyringSession ks(tmp.path, svc_name());
    std::string odd(64, 'a');
    auto r = ks.run(H() + " set wallet-vxo " + odd + " && " + H() + " wallet boot vxo " +
                        sh_quote(tmp.path + "/vxo.db") + " && " + H() + " get wallet-vxo",
                    true);
    EXPECT_EQ(field(r.out, "boot"), "0") << r.out << r.err;
    EXPECT_EQ(field(r.out, "refused"), "1");
    EXPECT_NE(r.out.find("get=32 " + odd), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("'wallet-vxo' holds 32 bytes, not 16"), std::string::npos) << r.err;
}

// With no backend chosen, a wallet kept in the file store is used even though a Secret Service
// runs, and no second wallet is made in the keyring.
TEST(SecretServiceWallet, WalletInTheOtherBackendIsFound) {
    if (!keyring_tools_present()) GTEST_SKIP() << "dbus-run-session or gnome-keyring missing";
    vt::TempDir tmp;
    KeyringSession ks(tmp.path, svc_name());
    std::string db = sh_quote(tmp.path + "/regtest.db");
    ks.extra_env = {"VEXONET_SECRET_BACKEND=file"};
    auto r = ks.run(H() + " wallet boot regtest " + db, true);
    std::string addr = field(r.out, "addr");
    ASSERT_EQ(field(r.out, "created"), "1") << r.out << r.err;
    unlink((tmp.path + "/home/.vexonet/secret-backend").c_str());
    ks.extra_env.clear();
    r = ks.run(H() + " wallet boot regtest " + db + "; secret-tool lookup service " +
                   sh_quote(ks.service) + " account wallet-regtest; echo lookup=$?",
               true);
    EXPECT_EQ(field(r.out, "boot"), "1") << r.out << r.err;
    EXPECT_EQ(field(r.out, "created"), "0");
    EXPECT_EQ(field(r.out, "addr"), addr);
    EXPECT_EQ(field(r.out, "backend"), "2");
    EXPECT_EQ(field(r.out, "lookup"), "1");  // nothing in the keyring
}

TEST(SecretTestHook, PassesOnBothBackends) {
    vt::TempDir tmp;
    std::string exe = vt::program("vexonet");
    // File backend, no session bus.
    {
        PlatformHome h(svc_name().c_str());
        std::string db = tmp.path + "/regtest.db";
        auto r = vt::run_cmd({exe, db, "seed.example", "regtest"}, 60);
        EXPECT_EQ(r.status, 1);  // without the variable the application needs a display
        h.env.set("VEXONET_SECRET_TEST", "1");
        r = vt::run_cmd({exe, db, "seed.example", "regtest"}, 60);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("SECRETTEST roundtrip set=1 get=32 match=1 del=1 gone=1\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("SECRETTEST wallet_in_keystore=1 legacy_file_present=0 wallet_ok=1 addr="),
                  std::string::npos)
            << r.out;
        std::string addr = field(r.out, "addr");
        EXPECT_TRUE(!addr.empty() && (addr[0] == 'm' || addr[0] == 'n')) << addr;  // version 111
        // A leftover key file fails the check.
        std::ofstream(tmp.path + "/wallet-regtest.key") << "x";
        r = vt::run_cmd({exe, db, "seed.example", "regtest"}, 60);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("legacy_file_present=1"), std::string::npos) << r.out;
        // Unknown coin: a usage error before any wallet is touched.
        r = vt::run_cmd({exe, db, "x", "nocoin"}, 60);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.find("SECRETTEST"), std::string::npos) << r.out;
    }
    if (!keyring_tools_present()) GTEST_SKIP() << "dbus-run-session or gnome-keyring missing";
    KeyringSession ks(tmp.path + "/ks", svc_name());
    mkdir(ks.root.c_str(), 0700);
    for (const char *d : {"/home", "/data", "/config", "/cache", "/run"})
        mkdir((ks.root + d).c_str(), 0700);
    ks.extra_env = {"VEXONET_SECRET_TEST=1"};
    auto r = ks.run(sh_quote(exe) + " --background", true);  // db from the data folder, coin vxo
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("wallet_ok=1 addr=P"), std::string::npos) << r.out;
    EXPECT_EQ(vt::read_file(ks.root + "/home/.vexonet/secret-backend").size(), 15u);
    r = ks.run(sh_quote(exe), false);  // locked
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("set=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wallet_ok=0"), std::string::npos) << r.out;
}
