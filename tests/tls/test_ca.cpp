// The local root CA: settings, the root pair on disk (including damaged and loose pairs),
// and leaves checked by openssl verify against the root's name constraints.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/proc_util.h"
#include "ground/dbfile.h"
#include "tls/tls_fixture.h"

namespace {

struct CaDir {
    vt::TempDir tmp;
    CaDir() {
        ca_set_tld("vexo");
        ca_set_name("vexonet");
        ca_set_dir((tmp.path + "/data").c_str());
    }
};

struct Root {
    tls_x509_ptr cert;
    tls_pkey_ptr key;
    bool ensure() {
        X509 *c = nullptr;
        EVP_PKEY *k = nullptr;
        int ok = ca_root_ensure(&c, &k);
        cert.reset(c);
        key.reset(k);
        return ok == 1;
    }
};

unsigned mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
}

vt::RunResult verify(const std::string &root, const std::string &leaf) {
    return vt::run_cmd({"openssl", "verify", "-CAfile", root, leaf}, 30);
}

}  // namespace

TEST(CaSettings, LabelRule) {
    EXPECT_EQ(ca_set_tld("ab"), 1);
    EXPECT_EQ(ca_set_tld("vexo"), 1);
    for (const char *bad : {"a", "Vexo", "vexo1", "abcdefghijklmnop", ""}) EXPECT_EQ(ca_set_tld(bad), 0) << bad;
    EXPECT_STREQ(ca_tld(), "vexo");
    ca_set_dir("/tmp/x");
    ca_set_name("vexonet");
    EXPECT_STREQ(ca_root_cert_path(), "/tmp/x/vexonet-root-vexo.crt");
    EXPECT_STREQ(ca_root_key_path(), "/tmp/x/vexonet-root-vexo.key");
    EXPECT_STREQ(ca_root_cn(), "vexonet .vexo root CA");
}

TEST(CaRoot, MadeOnceThenLoadedWithItsConstraints) {
    CaDir d;
    Root a, b;
    ASSERT_TRUE(a.ensure());
    EXPECT_EQ(mode_of(d.tmp.path + "/data"), 0700u);
    EXPECT_EQ(mode_of(ca_root_key_path()), 0600u);
    ASSERT_TRUE(b.ensure());
    EXPECT_EQ(X509_cmp(a.cert.get(), b.cert.get()), 0);
    auto r = vt::run_cmd({"openssl", "x509", "-in", ca_root_cert_path(), "-noout", "-text"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *want :
         {"Subject: CN = vexonet .vexo root CA", "Issuer: CN = vexonet .vexo root CA",
          "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
          "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
          "X509v3 Name Constraints: critical", "Permitted:\n                  DNS:vexo",
          "IP:0.0.0.0/0.0.0.0", "IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0", "ASN1 OID: prime256v1",
          "ecdsa-with-SHA256"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(a.cert.get()), X509_get0_notAfter(a.cert.get()));
    EXPECT_EQ((long)days * 86400 + secs, 315360000);
}

// The certificate is public (0644), the key secret (0600) whatever the umask; a key an older
// writer left readable by others is made 0600 when it is loaded.
TEST(CaRoot, ThePublicCertificateAndTheSecretKeyKeepTheirModes) {
    for (mode_t mask : {022u, 077u}) {
        SCOPED_TRACE(mask);
        CaDir d;
        mode_t old = umask(mask);
        Root a;
        ASSERT_TRUE(a.ensure());
        umask(old);
        EXPECT_EQ(mode_of(ca_root_cert_path()), 0644u);
        EXPECT_EQ(mode_of(ca_root_key_path()), 0600u);
        ASSERT_EQ(chmod(ca_root_key_path(), 0644), 0);
        Root b;
        ASSERT_TRUE(b.ensure());
        EXPECT_EQ(X509_cmp(a.cert.get(), b.cert.get()), 0);
        EXPECT_EQ(mode_of(ca_root_key_path()), 0600u);
        EXPECT_EQ(mode_of(ca_root_cert_path()), 0644u);
    }
}

// A link at the certificate's or the key's name (to a good pair elsewhere, or dangling) is
// neither read through nor replaced by a new root: refused in one line each, left as it is.
TEST(CaRoot, ALinkAtEitherFileIsRefusedAndLeftAsItIs) {
    for (int which = 0; which < 2; which++) {
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(which ? "key" : "certificate") + (dangling ? ", dangling" : ", to a pair"));
            CaDir d;
            Root made;
            ASSERT_TRUE(made.ensure());
            const std::string at = which ? ca_root_key_path() : ca_root_cert_path();
            const std::string target = d.tmp.path + "/elsewhere";
            if (!dangling) {
                ASSERT_EQ(rename(at.c_str(), target.c_str()), 0);
            } else {
                ASSERT_EQ(unlink(at.c_str()), 0);
            }
            const std::string before = dangling ? "" : vt::to_hex(vt::read_file(target));
            ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
            const long refusals = idx_file_refusals();
            vt::StderrCapture cap;
            Root r;
            EXPECT_FALSE(r.ensure());
            Root again;
            EXPECT_FALSE(again.ensure());
            X509 *c = nullptr;
            EVP_PKEY *k = nullptr;
            EXPECT_EQ(ca_root_load(&c, &k), 0);
            X509_free(c);
            EVP_PKEY_free(k);
            const std::string err = cap.text();
            EXPECT_GE(idx_file_refusals() - refusals, 3);
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            struct stat st;
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            if (dangling) {
                EXPECT_NE(lstat(target.c_str(), &st), 0) << "nothing made at the link's target";
            } else {
                EXPECT_EQ(vt::to_hex(vt::read_file(target)), before);
            }
        }
    }
}

// Both ends of a validity come from one reading of the clock: stamped over and over until
// the second turns, the span is the life asked for every time (two readings came out a
// second long now and then).
TEST(CaRoot, ValiditySpanIsExactWhenTheSecondTurns) {
    tls_x509_ptr c(X509_new());
    ASSERT_TRUE(c);
    const time_t start = time(nullptr);
    long stamps = 0;
    while (time(nullptr) <= start + 1) {  // bounded: ends once two seconds have turned
        ASSERT_EQ(tls_set_validity(c.get(), 315360000), 1);
        int days = 0, secs = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c.get()),
                                 X509_get0_notAfter(c.get())), 1);
        ASSERT_EQ((long)days * 86400 + secs, 315360000) << "after " << stamps << " stamps";
        ++stamps;
    }
}

// A data folder the user chose already exists (their home, a shared folder): making and
// loading the root leaves its mode alone; the key inside is 0600 all the same.
TEST(CaRoot, AnExistingChosenFolderKeepsItsMode) {
    for (unsigned mode : {0755u, 0750u, 0711u}) {
        CaDir d;
        const std::string dir = d.tmp.path + "/data";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        std::ofstream(dir + "/notes.txt") << "mine\n";
        ASSERT_EQ(chmod((dir + "/notes.txt").c_str(), 0644), 0);
        Root a, b;
        ASSERT_TRUE(a.ensure());
        ASSERT_TRUE(b.ensure());  // a second start loads it
        EXPECT_EQ(mode_of(dir), mode);
        EXPECT_EQ(mode_of(dir + "/notes.txt"), 0644u);
        EXPECT_EQ(mode_of(ca_root_key_path()), 0600u);
        EXPECT_EQ(X509_cmp(a.cert.get(), b.cert.get()), 0);
    }
}

TEST(CaRoot, MissingKeyMakesANewRoot) {
    CaDir d;
    Root a, b;
    ASSERT_TRUE(a.ensure());
    ASSERT_EQ(unlink(ca_root_key_path()), 0);
    ASSERT_TRUE(b.ensure());
    EXPECT_NE(X509_cmp(a.cert.get(), b.cert.get()), 0);
    Root c;
    ASSERT_TRUE(c.ensure());
    EXPECT_EQ(X509_cmp(b.cert.get(), c.cert.get()), 0);
}

// A key that is not the certificate's (a crash between the two writes of an older run, or
// a stray file) must not be served: every leaf it signs would fail in browsers.
TEST(CaRoot, MismatchedPairIsReplaced) {
    CaDir d;
    Root a;
    ASSERT_TRUE(a.ensure());
    tls_pkey_ptr other(tls_p256_key());
    ASSERT_TRUE(gwt::write_pem(ca_root_key_path(), nullptr, other.get()));
    Root b;
    ASSERT_TRUE(b.ensure());
    EXPECT_NE(X509_cmp(a.cert.get(), b.cert.get()), 0);
    EXPECT_EQ(X509_check_private_key(b.cert.get(), b.key.get()), 1);
    // What is on disk now belongs together.
    Root c;
    ASSERT_TRUE(c.ensure());
    EXPECT_EQ(X509_cmp(b.cert.get(), c.cert.get()), 0);
    auto r = vt::run_cmd({"sh", "-c",
                          "openssl x509 -in \"$1\" -noout -pubkey | openssl sha256 && "
                          "openssl pkey -in \"$2\" -pubout | openssl sha256",
                          "sh", ca_root_cert_path(), ca_root_key_path()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto nl = r.out.find('\n');
    EXPECT_EQ(r.out.substr(0, nl), r.out.substr(nl + 1, r.out.size() - nl - 2));
}

// An old world-readable key file (or a garbage one) is never left readable: the new key
// arrives as a fresh 0600 file renamed over it, and no temporary files remain.
TEST(CaRoot, LooseOrBrokenKeyFileEndsPrivate) {
    CaDir d;
    ASSERT_TRUE(tls_dir_ensure((d.tmp.path + "/data").c_str()));
    {
        std::ofstream(ca_root_key_path()) << "not a key\n";
        std::ofstream(ca_root_cert_path()) << "not a cert\n";
    }
    chmod(ca_root_key_path(), 0644);
    Root a;
    ASSERT_TRUE(a.ensure());
    EXPECT_EQ(mode_of(ca_root_key_path()), 0600u);
    auto r = vt::run_cmd({"sh", "-c", "ls -a \"$1\"", "sh", d.tmp.path + "/data"});
    EXPECT_EQ(r.out, ".\n..\nvexonet-root-vexo.crt\nvexonet-root-vexo.key\n");
    // A good pair whose key was loosened is tightened on load.
    chmod(ca_root_key_path(), 0644);
    Root b;
    ASSERT_TRUE(b.ensure());
    EXPECT_EQ(X509_cmp(a.cert.get(), b.cert.get()), 0);
    EXPECT_EQ(mode_of(ca_root_key_path()), 0600u);
}

TEST(CaLeaf, MintingTableAgainstOpensslVerify) {
    CaDir d;
    Root root;
    ASSERT_TRUE(root.ensure());
    struct Case {
        std::string host;
        bool ok;
    };
    std::vector<Case> cases = {{"shop.vexo", true},      {"Blog.Shop.VEXO", true},
                               {"x.vexo", true},         {"shop.vexo.com", false},
                               {"vexo", false},          {"*.shop.vexo", false},
                               {"shop_1.vexo", false},   {".vexo", false},
                               {"shopvexo", false},      {std::string(249, 'a') + ".vexo", false},
                               {std::string(248, 'a') + ".vexo", true}};
    ASSERT_EQ(cases[9].host.size(), 254u);
    for (auto &c : cases) {
        X509 *leaf = nullptr;
        EVP_PKEY *lk = nullptr;
        int ok = ca_leaf_mint(root.cert.get(), root.key.get(), c.host.c_str(), &leaf, &lk);
        tls_x509_ptr l(leaf);
        tls_pkey_ptr k(lk);
        ASSERT_EQ(ok, c.ok ? 1 : 0) << c.host;
        if (!ok) {
            EXPECT_EQ(leaf, nullptr);
            continue;
        }
        EXPECT_EQ(X509_check_private_key(leaf, lk), 1);
        int days = 0, secs = 0;
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf));
        EXPECT_EQ((long)days * 86400 + secs, 172800) << c.host;
        GENERAL_NAMES *g = (GENERAL_NAMES *)X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(sk_GENERAL_NAME_num(g), 1);
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(g, 0);
        EXPECT_EQ(n->type, GEN_DNS);
        EXPECT_EQ(std::string((const char *)ASN1_STRING_get0_data(n->d.dNSName)), c.host);
        GENERAL_NAMES_free(g);
        std::string pem = d.tmp.path + "/leaf.pem";
        ASSERT_TRUE(gwt::write_pem(pem, leaf, nullptr));
        auto r = verify(ca_root_cert_path(), pem);
        EXPECT_EQ(r.status, 0) << c.host << ": " << r.out << r.err;
    }
    auto r = vt::run_cmd({"openssl", "x509", "-in", d.tmp.path + "/leaf.pem", "-noout", "-text"});
    for (const char *want : {"CA:FALSE", "Digital Signature, Key Encipherment",
                             "TLS Web Server Authentication", "X509v3 Authority Key Identifier"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want;
}

// The root's name constraints are what keep its trust to .vexo: a leaf signed with the
// root key for any other name, or for an address, fails chain validation.
TEST(CaLeaf, HandSignedLeavesOutsideTheLabelFail) {
    CaDir d;
    Root root;
    ASSERT_TRUE(root.ensure());
    struct Case {
        const char *cn, *san;
        const char *error;
    };
    for (Case c : {Case{"shop.example", "DNS:shop.example", "error 47 "},
                   Case{"evil.vexo.com", "DNS:evil.vexo.com", "error 47 "},
                   Case{"shop.vexo", "DNS:shop.vexo,IP:10.0.0.1", "error 48 "}}) {
        tls_pkey_ptr k(tls_p256_key());
        tls_x509_ptr leaf(gwt::make_cert(k.get(), c.cn, c.san, root.cert.get(), root.key.get()));
        std::string pem = d.tmp.path + "/bad.pem";
        ASSERT_TRUE(gwt::write_pem(pem, leaf.get(), nullptr));
        auto r = verify(ca_root_cert_path(), pem);
        EXPECT_NE(r.status, 0) << c.san;
        EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << c.san << ": " << r.out << r.err;
    }
}

// The proxy mints from several connection threads at once against one root.
TEST(CaLeaf, EightThreadsMintAgainstOneRoot) {
    CaDir d;
    Root root;
    ASSERT_TRUE(root.ensure());
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                char host[64];
                snprintf(host, sizeof host, "h%d-%d.vexo", t, i);
                X509 *l = nullptr;
                EVP_PKEY *k = nullptr;
                if (ca_leaf_mint(root.cert.get(), root.key.get(), host, &l, &k) &&
                    X509_verify(l, X509_get0_pubkey(root.cert.get())) == 1 &&
                    X509_check_host(l, host, 0, 0, nullptr) == 1)
                    good++;
                X509_free(l);
                EVP_PKEY_free(k);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(good.load(), 200);
}
