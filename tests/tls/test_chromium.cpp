// Headless Chromium trusting the root through a private NSS database: minted leaves load,
// leaves the root key signed for names outside .vexo are rejected by the name constraint.
#include "tls/tls_fixture.h"

namespace {

// Each instance has its own temporary home that holds both the NSS database and the Chromium
// profile, so a root trusted in one instance is unknown to the next. Call trust() before load()
// when the root should count.
struct Browser {
    vt::TempDir home;
    bool trust(const std::string &root_crt) {
        std::string db = "sql:" + home.path + "/.pki/nssdb";
        auto a = vt::run_cmd({"mkdir", "-p", home.path + "/.pki/nssdb"});
        auto b = vt::run_cmd({"certutil", "-N", "-d", db, "--empty-password"});
        // In the "C,," trust string only the first field, the one for TLS servers, is set: the
        // root may vouch for web sites but not for mail or code signing.
        auto c = vt::run_cmd({"certutil", "-A", "-d", db, "-n", "vexonet root", "-t", "C,,", "-i", root_crt});
        return a.status == 0 && b.status == 0 && c.status == 0;
    }
    // "" when the page loaded (and showed s_server's page), else Chromium's net:: error.
    std::string load(const std::string &host, int port) {
        // HOME leads Chromium to the database under home. The resolver rule sends the host to the
        // loopback port while the URL keeps the real name, so the certificate is still checked
        // against that name.
        auto r = vt::run_cmd({"env", "HOME=" + home.path, "chromium", "--headless", "--no-sandbox",
                              "--disable-gpu", "--no-first-run", "--user-data-dir=" + home.path + "/profile",
                              "--host-resolver-rules=MAP " + host + " 127.0.0.1:" + std::to_string(port),
                              "--dump-dom", "https://" + host + "/"},
                             60);
        auto at = r.err.find("Page load failed: ");
        // The marker is 18 characters long, so the text from at + 18 up to the line end is the
        // bare error name. Without a newline the count becomes huge and substr stops at the end of
        // the text.
        if (at != std::string::npos) return r.err.substr(at + 18, r.err.find('\n', at) - at - 18);
        if (r.out.find("s_server") != std::string::npos) return "";
        return "no page: " + r.out.substr(0, 200) + r.err.substr(0, 400);
    }
};

struct LeafServer {
    gwt::SServer server;
    bool start(const std::string &pem, X509 *c, EVP_PKEY *k) {
        return gwt::write_pem(pem, c, k) && server.start(pem);
    }
};

}  // namespace

TEST(Chromium, TrustsMintedLeavesOnlyInsideTheLabel) {
    if (!gwt::have_tool("chromium") || !gwt::have_tool("certutil"))
        GTEST_SKIP() << "chromium or certutil (libnss3-tools) not installed";
    vt::TempDir data;
    ca_set_tld("vexo");
    ca_set_dir(data.path.c_str());
    X509 *rc = nullptr;
    EVP_PKEY *rk = nullptr;
    ASSERT_EQ(ca_root_ensure(&rc, &rk), 1);
    tls_x509_ptr root(rc);
    tls_pkey_ptr root_key(rk);

    X509 *lc = nullptr;
    EVP_PKEY *lk = nullptr;
    ASSERT_EQ(ca_leaf_mint(root.get(), root_key.get(), "shop.vexo", &lc, &lk), 1);
    tls_x509_ptr leaf(lc);
    tls_pkey_ptr leaf_key(lk);
    LeafServer good;
    ASSERT_TRUE(good.start(data.path + "/good.pem", leaf.get(), leaf_key.get()));

    // Both outside leaves share one key and are signed directly with the root key, without going
    // through ca_leaf_mint.
    tls_pkey_ptr ek(tls_p256_key());
    tls_x509_ptr example(gwt::make_cert(ek.get(), "shop.example", "DNS:shop.example", root.get(), root_key.get()));
    // Here vexo is an inner label and com the last one, so a constraint that matched vexo anywhere
    // in the name would let this leaf through.
    tls_x509_ptr evil(gwt::make_cert(ek.get(), "evil.vexo.com", "DNS:evil.vexo.com", root.get(), root_key.get()));
    LeafServer s_example, s_evil;
    ASSERT_TRUE(s_example.start(data.path + "/example.pem", example.get(), ek.get()));
    ASSERT_TRUE(s_evil.start(data.path + "/evil.pem", evil.get(), ek.get()));

    Browser trusting;
    ASSERT_TRUE(trusting.trust(ca_root_cert_path()));
    EXPECT_EQ(trusting.load("shop.vexo", good.server.port), "");
    EXPECT_EQ(trusting.load("shop.example", s_example.server.port), "net::ERR_CERT_INVALID");
    EXPECT_EQ(trusting.load("evil.vexo.com", s_evil.server.port), "net::ERR_CERT_INVALID");

    // This browser never calls trust(). The same server that loaded above now fails for its
    // unknown authority, which shows that the earlier success came from the imported root.
    Browser plain;
    EXPECT_EQ(plain.load("shop.vexo", good.server.port), "net::ERR_CERT_AUTHORITY_INVALID");
}
