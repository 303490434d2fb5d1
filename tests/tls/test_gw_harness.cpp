// The gateway's test program end to end: files land in $HOME/.vexonet, a minted leaf
// verifies against the root, pins agree, and the dial's exit status is its verdict.
#include <sys/stat.h>

#include "tls/tls_fixture.h"

namespace {

// Drives the harness binary as a child process and judges it by exit status and printed lines. A
// root is created in a temporary home, a leaf is minted under it, then an origin certificate is
// made whose pin is computed by two routes and used to dial a live TLS server. The steps share
// that home, so each relies on files left by earlier ones.
std::string harness() { return std::string(VEXONET_BINARY_DIR) + "/tests/gw_harness"; }

// HOME and XDG_CONFIG_HOME both point into the temporary directory, so a run leaves the caller's
// own files alone and successive calls see the same state.
vt::RunResult gw(const vt::TempDir &home, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "HOME=" + home.path, "XDG_CONFIG_HOME=" + home.path + "/.config", harness()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_cmd(argv, 60);
}

}  // namespace

TEST(GwHarness, CommandsAgainstOpenssl) {
    vt::TempDir home;
    auto r = gw(home, {"ca-ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string crt = home.path + "/.vexonet/vexonet-root-vexo.crt";
    EXPECT_NE(r.out.find("crt " + crt + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cn vexonet .vexo root CA\n"), std::string::npos);

    std::string leaf = home.path + "/leaf.pem";
    r = gw(home, {"mint", "Blog.Shop.VEXO", leaf});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vt::run_cmd({"openssl", "verify", "-CAfile", crt, leaf});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Status 1 is a name refused, here one that does not end in .vexo; status 2 is a usage error,
    // such as a missing output path.
    EXPECT_EQ(gw(home, {"mint", "shop.vexo.com", leaf}).status, 1);
    EXPECT_EQ(gw(home, {"mint", "shop.vexo"}).status, 2);
    EXPECT_EQ(gw(home, {"no-such-command"}).status, 2);

    r = gw(home, {"origin-ensure", "shop", "--wildcard"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("created 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("wildcard 1\n"), std::string::npos);
    // Skips a four-character label and takes 64 hex digits, the length of a SHA-256.
    std::string pin = r.out.substr(4, 64);
    std::string site = home.path + "/.vexonet/origin-shop.vexo.crt";
    r = gw(home, {"pin", site});
    EXPECT_EQ(r.out, pin + "\n");
    r = vt::run_cmd({"sh", "-c",
                     "openssl x509 -in \"$1\" -noout -pubkey | openssl pkey -pubin -outform DER | "
                     "openssl dgst -sha256 -r",
                     "sh", site});
    EXPECT_EQ(r.out.substr(0, 64), pin);

    std::string pem = home.path + "/served.pem";
    ASSERT_EQ(vt::run_cmd({"sh", "-c", "cat \"$1\" \"$2\" > \"$3\"", "sh", site,
                           home.path + "/.vexonet/origin-shop.vexo.key", pem})
                  .status,
              0);
    gwt::SServer s;
    ASSERT_TRUE(s.start(pem));
    std::string port = std::to_string(s.port);
    r = gw(home, {"dane", "127.0.0.1", port, "shop.vexo", pin});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "verdict 0\nauthenticated (DANE-EE match, depth=0)\n");
    r = gw(home, {"dane", "127.0.0.1", port, "shop.vexo", std::string(64, '0')});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("origin presented spki-sha256 " + pin), std::string::npos) << r.out;
    // The pin is right, but TLSA defines no matching type 9, so the record is unusable rather than
    // mismatched.
    r = gw(home, {"dane", "127.0.0.1", port, "shop.vexo", pin, "3", "1", "9"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "verdict 3\ntlsa record unusable\n");
}
