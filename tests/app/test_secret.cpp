// The secret store's contract on both backends, the file backend's refusals, the backend
// choice, and a locked keyring that must never look like a missing item.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "keyring_session.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform_env.h"

namespace {

std::string harness() { return harness_path("secret_harness"); }

std::string test_service() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string s = std::string("vx-") + t->name() + "-" + std::to_string(getpid());
    return s.substr(0, 64);
}

}  // namespace

TEST(SecretFile, ContractTable) {
    PlatformHome h(test_service().c_str());
    auto r = vt::run_cmd({harness(), "contract"}, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

TEST(SecretFile, LayoutAndRefusals) {
    std::string svc = test_service();
    PlatformHome h(svc.c_str());
    const uint8_t v[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t buf[64];
    ASSERT_EQ(platform_secret_set("wallet-regtest", v, 16), 1);
    std::string sec = h.home + "/.vexonet/secrets";
    std::string item = sec + "/" + svc + "/wallet-regtest";
    EXPECT_EQ(file_mode(sec), 0700);
    EXPECT_EQ(file_mode(sec + "/" + svc), 0700);
    EXPECT_EQ(file_mode(item), 0600);
    EXPECT_EQ(vt::read_file(item), std::vector<uint8_t>(v, v + 16));

    // Group or other bits on the item or a folder, or a link in place of the item: refused,
    // and the stored bytes are never touched by a read.
    chmod(item.c_str(), 0640);
    EXPECT_EQ(platform_secret_get("wallet-regtest", buf, sizeof buf), -1);
    chmod(item.c_str(), 0600);
    chmod((sec + "/" + svc).c_str(), 0755);
    EXPECT_EQ(platform_secret_get("wallet-regtest", buf, sizeof buf), -1);
    EXPECT_EQ(platform_secret_set("wallet-regtest", v, 16), 0);
    EXPECT_EQ(platform_secret_del("wallet-regtest"), 0);
    chmod((sec + "/" + svc).c_str(), 0700);
    chmod(sec.c_str(), 0711);
    EXPECT_EQ(platform_secret_get("wallet-regtest", buf, sizeof buf), -1);
    chmod(sec.c_str(), 0700);
    EXPECT_EQ(platform_secret_get("wallet-regtest", buf, sizeof buf), 16);

    std::string target = h.tmp.path + "/elsewhere";
    std::ofstream(target) << "0123456789abcdef";
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), (sec + "/" + svc + "/linked").c_str()), 0);
    EXPECT_EQ(platform_secret_get("linked", buf, sizeof buf), -1);
    EXPECT_EQ(vt::read_file(item).size(), 16u);

    // A folder in place of the item reads as refused, not missing.
    mkdir((sec + "/" + svc + "/adir").c_str(), 0700);
    EXPECT_EQ(platform_secret_get("adir", buf, sizeof buf), -1);

    // Names outside [A-Za-z0-9._-]{1,64}, "." and "..": refused.
    std::string long_name(65, 'a');
    for (const char *bad : {".", "..", "a/b", "a b", "", long_name.c_str(), "x~1"}) {
        EXPECT_EQ(platform_secret_get(bad, buf, sizeof buf), -1) << bad;
        EXPECT_EQ(platform_secret_set(bad, v, 16), 0) << bad;
        EXPECT_EQ(platform_secret_del(bad), 0) << bad;
    }
    std::string ok64(64, 'b');
    EXPECT_EQ(platform_secret_set(ok64.c_str(), v, 16), 1);
    // A service name that is not a plain name refuses everything.
    h.env.set("VEXONET_SECRET_SERVICE_NAME", "../escape");
    EXPECT_EQ(platform_secret_get("wallet-regtest", buf, sizeof buf), -1);
    EXPECT_EQ(platform_secret_set("wallet-regtest", v, 16), 0);
}

// The items' service name: VEXONET_SECRET_SERVICE_NAME, else the older
// VEXONET_KEYCHAIN_SERVICE (still read), else "vexonet".
TEST(SecretFile, ServiceNameVariables) {
    PlatformHome h;
    const uint8_t v[16] = {7};
    const std::string sec = h.home + "/.vexonet/secrets/";
    struct Case {
        const char *now, *old, *dir;
    } cases[] = {
        {"vx-new", nullptr, "vx-new"},
        {nullptr, "vx-old", "vx-old"},
        {"vx-new2", "vx-old2", "vx-new2"},
        {nullptr, nullptr, "vexonet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        h.env.set("VEXONET_SECRET_SERVICE_NAME", c.now);
        h.env.set("VEXONET_KEYCHAIN_SERVICE", c.old);
        ASSERT_EQ(platform_secret_set("wallet-regtest", v, 16), 1);
        EXPECT_EQ(vt::read_file(sec + c.dir + "/wallet-regtest").size(), 16u);
    }
}

TEST(SecretChoice, ExplicitMarkerAndAutomatic) {
    PlatformHome h(test_service().c_str());
    // No bus, no choice: the file store, not explicit.
    h.env.set("VEXONET_SECRET_BACKEND", nullptr);
    EXPECT_EQ(platform_secret_backend(), PLATFORM_SECRET_FILE);
    EXPECT_EQ(platform_secret_backend_explicit(), 0);
    EXPECT_NE(std::string(platform_secret_backend_desc()).find("unencrypted"), std::string::npos);
    // Remembering writes the marker, which then counts as explicit.
    EXPECT_EQ(platform_secret_backend_remember(), 1);
    EXPECT_EQ(vt::read_file(h.home + "/.vexonet/secret-backend").size(), 5u);
    EXPECT_EQ(platform_secret_backend_explicit(), 1);
    // The marker can name the Secret Service, which without a bus refuses.
    std::ofstream(h.home + "/.vexonet/secret-backend") << "secret-service\n";
    EXPECT_EQ(platform_secret_backend(), PLATFORM_SECRET_SERVICE);
    uint8_t buf[16];
    EXPECT_EQ(platform_secret_get("wallet-vxo", buf, sizeof buf), -1);
    // The variable wins over the marker; an unknown value refuses rather than guessing.
    h.env.set("VEXONET_SECRET_BACKEND", "file");
    EXPECT_EQ(platform_secret_backend(), PLATFORM_SECRET_FILE);
    h.env.set("VEXONET_SECRET_BACKEND", "keychain");
    EXPECT_EQ(platform_secret_get("wallet-vxo", buf, sizeof buf), -1);
    EXPECT_EQ(platform_secret_set("wallet-vxo", buf, sizeof buf), 0);
    EXPECT_NE(std::string(platform_secret_backend_desc()).find("no secret store"),
              std::string::npos);
    std::ofstream(h.home + "/.vexonet/secret-backend") << "nonsense\n";
    h.env.set("VEXONET_SECRET_BACKEND", nullptr);
    EXPECT_EQ(platform_secret_get("wallet-vxo", buf, sizeof buf), -1);
    platform_secret_reset_for_tests();
}

TEST(SecretService, ContractTableAndSecretToolReadsOurItem) {
    if (!keyring_tools_present()) GTEST_SKIP() << "dbus-run-session or gnome-keyring missing";
    vt::TempDir tmp;
    KeyringSession ks(tmp.path, test_service());
    ks.extra_env.push_back("VEXONET_SECRET_BACKEND=secret-service");
    std::string h = sh_quote(harness());
    auto r = ks.run(h + " backend && " + h + " contract && " + h +
                        " set wallet-regtest 000102030405060708090a0b0c0d0e0f && secret-tool "
                        "lookup service " + sh_quote(ks.service) +
                        " account wallet-regtest | od -An -tx1 | tr -d ' \\n'; echo",
                    true);
    ASSERT_NE(r.status, 97) << "gnome-keyring did not start: " << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("backend=1 Secret Service"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("set=1\n000102030405060708090a0b0c0d0e0f\n"), std::string::npos) << r.out;

    // Without an explicit choice a running Secret Service is picked.
    ks.extra_env.clear();
    r = ks.run(h + " backend", true);
    EXPECT_NE(r.out.find("backend=1"), std::string::npos) << r.out << r.err;

    // Locked: the item reads as refused, a store fails, and the item is intact afterwards.
    r = ks.run(h + " get wallet-regtest; " + h + " set wallet-regtest 00; " + h +
                   " del wallet-regtest",
               false);
    EXPECT_NE(r.out.find("get=-1"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("set=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("del=0"), std::string::npos) << r.out;
    r = ks.run(h + " get wallet-regtest", true);
    EXPECT_NE(r.out.find("get=16 000102030405060708090a0b0c0d0e0f"), std::string::npos)
        << r.out << r.err;
}
