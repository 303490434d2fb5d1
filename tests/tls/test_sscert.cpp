// Owners' site certificates: the pair on disk, its pin, probing a live server, and the
// pin the DANE dial sees when the pair is served.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tls/sscert.h"
#include "tls/tls_fixture.h"

namespace {

// The data directory is $HOME/.vexonet with a settings file that names no other.
struct DataDir {
    // tmp has to stay the first member, because dir is built from its path.
    vt::TempDir tmp;
    std::string dir = tmp.path + "/.vexonet";
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    // An empty string stands for "was not set", and the destructor then removes the variable
    // instead of setting it.
    std::string old_cfg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    DataDir() {
        setenv("HOME", tmp.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (tmp.path + "/.config").c_str(), 1);
    }
    ~DataDir() {
        setenv("HOME", old_home.c_str(), 1);
        if (old_cfg.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", old_cfg.c_str(), 1);
    }
};

unsigned mode_of(const std::string &p) {
    struct stat st;
    // A file that cannot be read by stat gives 0xFFFF, which no permission value up to 0777 can
    // equal, so a missing file fails every mode check.
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
}

// Reads exactly 32 bytes, so the pointer must refer to a full SHA-256 pin.
std::string hex(const uint8_t *p) { return vt::to_hex(p, 32); }

}  // namespace

TEST(SiteCert, EnsureTwiceKeepsThePairAndItsPin) {
    DataDir d;
    EXPECT_EQ(std::string(webproxy_origin_crt("shop")), d.dir + "/origin-shop.vexo.crt");
    EXPECT_EQ(std::string(webproxy_origin_key("shop")), d.dir + "/origin-shop.vexo.key");
    uint8_t a[32], b[32], p[32];
    // Starting at -1 shows whether the call wrote the flag at all, since both 0 and 1 are real
    // answers.
    int created = -1;
    ASSERT_EQ(webproxy_origin_ensure("shop", 0, a, &created), 1);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(mode_of(webproxy_origin_key("shop")), 0600u);
    EXPECT_EQ(mode_of(d.dir), 0700u);
    ASSERT_EQ(webproxy_origin_ensure("shop", 1, b, &created), 1);  // flag only applies to a new pair
    EXPECT_EQ(created, 0);
    EXPECT_EQ(hex(a), hex(b));
    // The second call asked for a wildcard, but the existing pair was kept, so it still has none.
    EXPECT_EQ(webproxy_origin_wildcard("shop"), 0);
    ASSERT_EQ(webproxy_origin_probe("shop", p), 1);
    EXPECT_EQ(hex(a), hex(p));
    // Probing a name without a pair answers 0.
    EXPECT_EQ(webproxy_origin_probe("blog", p), 0);

    // The certificate is read back with the openssl tool, a check that does not rest on the code
    // that wrote it. The newline after "DNS:shop.vexo" shows that no second name follows it.
    auto r = vt::run_cmd({"openssl", "x509", "-in", webproxy_origin_crt("shop"), "-noout", "-text"});
    for (const char *want : {"Subject: CN = shop.vexo", "Issuer: CN = shop.vexo", "CA:FALSE",
                             "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
                             "DNS:shop.vexo\n", "prime256v1"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    // The key on disk is the certificate's.
    r = vt::run_cmd({"sh", "-c",
                     "openssl x509 -in \"$1\" -noout -pubkey | openssl sha256 -r && "
                     "openssl pkey -in \"$2\" -pubout | openssl sha256 -r",
                     "sh", webproxy_origin_crt("shop"), webproxy_origin_key("shop")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each output line of "openssl sha256 -r" starts with 64 hex digits. Comparing the digests of
    // the two public keys shows that certificate and key belong together.
    EXPECT_EQ(r.out.substr(0, 64), r.out.substr(r.out.find('\n') + 1, 64));
}

TEST(SiteCert, WildcardPairsAndDeletion) {
    DataDir d;
    uint8_t pin[32];
    // The created flag is optional and may be null.
    ASSERT_EQ(webproxy_origin_ensure("blog", 1, pin, nullptr), 1);
    EXPECT_EQ(webproxy_origin_wildcard("blog"), 1);
    auto r = vt::run_cmd({"openssl", "x509", "-in", webproxy_origin_crt("blog"), "-noout", "-ext", "subjectAltName"});
    EXPECT_NE(r.out.find("DNS:blog.vexo, DNS:*.blog.vexo"), std::string::npos) << r.out;
    // A missing key still counts as a deletion of the pair.
    ASSERT_EQ(unlink(webproxy_origin_key("blog")), 0);
    // Deletion answers 1 when it removed something, here the certificate alone, and 0 on the next
    // call, when nothing is left.
    EXPECT_EQ(webproxy_origin_delete("blog"), 1);
    EXPECT_EQ(access(webproxy_origin_crt("blog"), F_OK), -1);
    EXPECT_EQ(webproxy_origin_delete("blog"), 0);
    EXPECT_EQ(webproxy_origin_wildcard("blog"), 0);
}

// A key file left world-readable from earlier never keeps that mode: a new pair replaces
// it through a fresh 0600 file.
TEST(SiteCert, NewKeyIsPrivateEvenOverALooseFile) {
    DataDir d;
    // The loose key is written before any pair exists, so the folder has to be made first.
    ASSERT_TRUE(tls_dir_ensure(d.dir.c_str()));
    std::string crt = d.dir + "/origin-shop.vexo.crt", key = d.dir + "/origin-shop.vexo.key";
    std::ofstream(key) << "old\n";
    // The mode is set explicitly so that the umask of the test run has no say in it. With a key
    // but no certificate there is no complete pair, so a new one is made.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    uint8_t pin[32];
    int created = 0;
    ASSERT_EQ(sscert_ensure("shop.vexo", crt.c_str(), key.c_str(), 0, pin, &created), 1);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(mode_of(key), 0600u);
    // The exact listing also shows that no temporary file stays behind after the replacement.
    auto r = vt::run_cmd({"sh", "-c", "ls -a \"$1\"", "sh", d.dir});
    EXPECT_EQ(r.out, ".\n..\norigin-shop.vexo.crt\norigin-shop.vexo.key\n");
    // A certificate that does not parse beside a readable key answers 0.
    std::ofstream(crt) << "garbage\n";
    EXPECT_EQ(sscert_ensure("shop.vexo", crt.c_str(), key.c_str(), 0, pin, &created), 0);
    // An empty host name is refused with the same 0.
    EXPECT_EQ(sscert_ensure("", crt.c_str(), key.c_str(), 0, pin, &created), 0);
}

// Served by an origin, the pair's pin is what the DANE dial reports, and what probing
// the server fetches.
TEST(SiteCert, ServedPairPinMatchesDialAndProbe) {
    DataDir d;
    uint8_t pin[32];
    ASSERT_EQ(webproxy_origin_ensure("shop", 0, pin, nullptr), 1);
    std::string pem = d.tmp.path + "/served.pem";
    {
        auto c = vt::read_file(webproxy_origin_crt("shop")), k = vt::read_file(webproxy_origin_key("shop"));
        // Certificate and key go into one PEM file, the form the test server is started with. The
        // enclosing block closes the stream, so the file is complete before the server reads it.
        std::ofstream f(pem, std::ios::binary);
        f.write((const char *)c.data(), (std::streamsize)c.size());
        f.write((const char *)k.data(), (std::streamsize)k.size());
    }
    gwt::SServer s;
    ASSERT_TRUE(s.start(pem));

    char msg[512];
    // This pin has the right length but not the right value, so the dial gets as far as comparing
    // it and names the served pin in its message.
    uint8_t wrong[32] = {};
    EXPECT_EQ(dane_dial("127.0.0.1", s.port, "shop.vexo", 3, 1, 1, wrong, 32, msg, sizeof msg), DANE_MISMATCH);
    EXPECT_NE(std::string(msg).find("spki-sha256 " + hex(pin)), std::string::npos) << msg;
    EXPECT_EQ(dane_dial("127.0.0.1", s.port, "shop.vexo", 3, 1, 1, pin, 32, msg, sizeof msg), DANE_OK) << msg;

    uint8_t got[32];
    char subject[256], pmsg[256];
    time_t expiry = 0;
    std::string save = d.tmp.path + "/fetched.crt";
    // The probe needs no pin beforehand: it reports the pin, subject and expiry of whatever the
    // server presents, and saves the certificate to the given path.
    ASSERT_EQ(sscert_probe("127.0.0.1", s.port, "shop.vexo", save.c_str(), got, subject, sizeof subject,
                           &expiry, pmsg, sizeof pmsg),
              1)
        << pmsg;
    EXPECT_EQ(hex(got), hex(pin));
    EXPECT_STREQ(subject, "/CN=shop.vexo");
    // 315360000 seconds are 3650 days of 86400 seconds. The margin of 120 seconds covers the time
    // between making the certificate and this check.
    EXPECT_NEAR((double)expiry, (double)time(nullptr) + 315360000.0, 120.0);
    uint8_t saved[32];
    // Reading the pin back from the saved file shows that the certificate on disk is the one that
    // was served.
    ASSERT_EQ(sscert_spki(save.c_str(), saved), 1);
    EXPECT_EQ(hex(saved), hex(pin));

    int closed = vt::free_port();
    // Server name, save path, subject and expiry can all be left out as null. With no listener on
    // the port the probe answers 0, and its message names address and port.
    EXPECT_EQ(sscert_probe("127.0.0.1", closed, nullptr, nullptr, got, nullptr, 0, nullptr, pmsg, sizeof pmsg), 0);
    EXPECT_EQ(std::string(pmsg), "cannot reach 127.0.0.1:" + std::to_string(closed));
    // An empty address is reported as a bad argument and not as an unreachable server.
    EXPECT_EQ(sscert_probe("", 1, nullptr, nullptr, got, nullptr, 0, nullptr, pmsg, sizeof pmsg), 0);
    EXPECT_STREQ(pmsg, "bad args");
}
