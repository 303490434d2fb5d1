// The HTTPS final-URL look-up against a local Python HTTPS server under a test CA.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "common/proc_util.h"
#include "platform/platform.h"
#include "platform_env.h"

namespace {

// Runs openssl step by step in the folder d: a test CA, a second CA that signs nothing, a server
// key with its request, then the server certificate signed by the test CA. The order matters, as
// the last step reads ca.crt, ca.key and srv.csr. The first step that fails is recorded with its
// error text and ends the run with false.
bool make_ca_and_server(const std::string &d) {
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // openssl reads it. The IP entry is needed because the test reaches the server by address, not
    // by name.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\n";
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-subj", "/CN=VexoNet Test CA",
         "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", d + "/other.key", "-out", d + "/other.crt", "-subj",
         "/CN=Unrelated CA", "-days", "2"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.crt", "-CAkey",
         d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.crt", "-days", "2", "-extfile",
         d + "/ext.cnf"},
    };
    for (auto &s : steps) {
        auto r = vt::run_cmd(s, 60);
        if (r.status != 0) {
            ADD_FAILURE() << s[1] << ": " << r.err;
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(PlatformHttp, FinalUrlRedirectsErrorsAndTrust) {
    if (access("/usr/bin/openssl", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "openssl or python3 missing";
    vt::TempDir tmp;
    ASSERT_TRUE(make_ca_and_server(tmp.path));
    vt::Child srv;
    ASSERT_TRUE(srv.start({"python3", std::string(VEXONET_SOURCE_DIR) +
                                          "/tests/app/https_redirect_server.py",
                           tmp.path + "/srv.crt", tmp.path + "/srv.key"}));
    std::string port;
    // The port comes from the server's first output line, so no URL can be built before the server
    // has reported it.
    ASSERT_TRUE(srv.read_line(&port, 60000)) << srv.err();  // only a hang fails on a loaded machine
    std::string base = "https://127.0.0.1:" + port;

    ScopedEnv env;
    env.set("SSL_CERT_FILE", (tmp.path + "/ca.crt").c_str());
    char out[512];
    // Two redirects (absolute, then relative) and a 200: the last URL.
    EXPECT_EQ(platform_http_final_url((base + "/a").c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), base + "/c");
    // Too small for the final URL: 0 and empty.
    char small[10];
    EXPECT_EQ(platform_http_final_url((base + "/a").c_str(), small, sizeof small), 0);
    EXPECT_STREQ(small, "");

    struct Case {
        std::string url;
        const char *why;
    } refused[] = {
        {base + "/missing", "404"},
        {base + "/tohttp", "redirect to plain http"},
        {base + "/loop", "more than 10 redirects"},
        {"http://127.0.0.1:" + port + "/c", "plain http"},
        {"not a url", "not a URL"},
        {"", "empty"},
        {"ftp://127.0.0.1:" + port + "/c", "other scheme"},
    };
    for (auto &c : refused) {
        // Filled anew for each case, so a refusal that leaves the buffer untouched fails the check
        // below.
        strcpy(out, "junk");
        EXPECT_EQ(platform_http_final_url(c.url.c_str(), out, sizeof out), 0) << c.why;
        EXPECT_STREQ(out, "") << c.why;
    }
    EXPECT_EQ(platform_http_final_url(nullptr, out, sizeof out), 0);

    // A server whose CA is not trusted is refused.
    env.set("SSL_CERT_FILE", (tmp.path + "/other.crt").c_str());
    // /c is where the redirects from /a ended with success, so only the changed CA file can
    // explain this refusal. It also shows that the trust setting is read again within one process,
    // not kept from the earlier calls.
    EXPECT_EQ(platform_http_final_url((base + "/c").c_str(), out, sizeof out), 0);
    // Nor do the system's CAs know it.
    env.set("SSL_CERT_FILE", nullptr);
    EXPECT_EQ(platform_http_final_url((base + "/c").c_str(), out, sizeof out), 0);
    srv.stop();
}
