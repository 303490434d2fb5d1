// Hot zone key: the key file, its reload and refusal, certificates with their renewal, the
// certificate cache, foreign certificates on disk, and a wallet that changes its key.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/proc_util.h"
#include "dns/zonekey.h"
#include "wallet/wallet.h"
#include "zs_fixture.h"

using namespace zt;

namespace {

int g_wallet_key = 0;  // fixture key the fake wallet holds; -1: not ready

void fake_wallet(wallet_record *out) {
    memset(out, 0, sizeof *out);
    snprintf(out->coin, sizeof out->coin, "regtest");
    if (g_wallet_key < 0) return;
    Key k = key(g_wallet_key);
    out->ready = 1;
    memcpy(out->seckey, k.sec.data(), 32);
    memcpy(out->pubkey, k.pub.data(), 33);
    memcpy(out->hash160, k.h160.data(), 20);
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct ZoneKeyHome : testing::Test {
    vt::TempDir dir;
    std::string db = dir.path + "/regtest.db";
    void SetUp() override {
        g_wallet_key = 0;
        zonekey_wallet_source(fake_wallet);
    }
    void TearDown() override { zonekey_wallet_source(nullptr); }
    int boot() {
        vt::StderrCapture cap;
        return zonekey_boot("regtest", db.c_str());
    }
    Bytes cert(const char *name, uint32_t tip) {
        Bytes out(ZK_CERT_MAX);
        int n = zonekey_cert(name, tip, out.data(), out.size());
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }
    std::string cert_path(const std::string &name) {
        return dir.path + "/zonecert-regtest-" + name + ".bin";
    }
    Bytes hot_pub() {
        zonekey_record r;
        zonekey_read(&r);
        return Bytes(r.pubkey, r.pubkey + 33);
    }
};

}  // namespace

TEST_F(ZoneKeyHome, FirstLaunchCreatesThenReloads) {
    std::string text;
    {
        vt::StderrCapture cap;
        ASSERT_EQ(zonekey_boot("regtest", db.c_str()), 1);
        text = cap.text();
    }
    std::string path = dir.path + "/zonekey-regtest.key";
    EXPECT_EQ(text, "zonekey: created " + path + "\n");
    zonekey_record r;
    zonekey_read(&r);
    EXPECT_EQ(r.loaded, 1);
    EXPECT_EQ(r.created_this_launch, 1);
    EXPECT_EQ(std::string(r.path), path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string file = slurp(path);
    EXPECT_EQ(file, "coin=regtest\nseckey=" + vt::to_hex(r.seckey, 32) + "\n");
    uint8_t pub[33];
    ASSERT_EQ(zs_pubkey(r.seckey, pub), 1);
    EXPECT_EQ(Bytes(pub, pub + 33), Bytes(r.pubkey, r.pubkey + 33));
    Bytes first(r.pubkey, r.pubkey + 33);
    ASSERT_EQ(boot(), 1);
    zonekey_read(&r);
    EXPECT_EQ(r.created_this_launch, 0);
    EXPECT_EQ(Bytes(r.pubkey, r.pubkey + 33), first);
    EXPECT_EQ(slurp(path), file);
    // A coin code that is not a plain word never becomes part of a file name.
    ASSERT_EQ(zonekey_boot("bad/coin", db.c_str()), 0);
}

TEST_F(ZoneKeyHome, MalformedKeyFilesLoadNoKeyAndStay) {
    std::string path = dir.path + "/zonekey-regtest.key";
    std::string k0 = vt::FIXTURE_KEYS[0].secret, k1 = vt::FIXTURE_KEYS[1].secret;
    struct C {
        std::string text;
        const char *loads;  // the secret that loads, or null
    } cases[] = {
        {"coin=regtest\nseckey=" + k0.substr(0, 63) + "\n", nullptr},
        {"seckey=" + k0 + "\nseckey=" + k0.substr(0, 63) + "\n", nullptr},  // the last decides
        {"seckey=" + k0.substr(0, 63) + "\nseckey=" + k1 + "\n", vt::FIXTURE_KEYS[1].secret},
        {"coin=regtest\nseckey=" + k0 + "\n", vt::FIXTURE_KEYS[0].secret},
        {"seckey=" + std::string(64, '0') + "\n", nullptr},  // not a usable secret
        {"", nullptr},
    };
    for (const C &c : cases) {
        std::ofstream(path, std::ios::trunc) << c.text;
        std::string err;
        int r;
        {
            vt::StderrCapture cap;
            r = zonekey_boot("regtest", db.c_str());
            err = cap.text();
        }
        zonekey_record rec;
        zonekey_read(&rec);
        if (c.loads) {
            EXPECT_EQ(r, 1) << c.text;
            EXPECT_EQ(vt::to_hex(rec.seckey, 32), c.loads);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(r, 0) << c.text;
            EXPECT_EQ(rec.loaded, 0);
            EXPECT_EQ(err, "zonekey: " + path + " unreadable/malformed\n");
            EXPECT_EQ(slurp(path), c.text);  // never overwritten
            EXPECT_TRUE(cert("shop", 1000).empty());
        }
    }
}

TEST_F(ZoneKeyHome, CertificatesAreMadeKeptAndRenewed) {
    ASSERT_EQ(boot(), 1);
    Key owner = key(0);
    Bytes c = cert("shop", 1000);
    ASSERT_FALSE(c.empty());
    zs_cert pc;
    ASSERT_EQ(zs_cert_parse(1, c.data(), c.size(), &pc), 1);
    EXPECT_EQ(pc.expiry, 130600u);
    EXPECT_EQ(pc.scope, (uint64_t)ZS_SCOPE_DNS);
    EXPECT_EQ(Bytes(pc.delegate, pc.delegate + 33), hot_pub());
    EXPECT_EQ(zs_cert_verify(&pc, (const uint8_t *)"shop", 4, hot_pub().data(), 130599,
                             owner.h160.data()),
              1);
    std::string file = slurp(cert_path("shop"));
    EXPECT_EQ(Bytes(file.begin(), file.end()), c);
    EXPECT_EQ(cert("shop", 120519), c);
    // A restart keeps using the stored certificate until the renewal margin.
    ASSERT_EQ(boot(), 1);
    EXPECT_EQ(cert("shop", 120519), c);
    Bytes renewed = cert("shop", 120520);
    ASSERT_EQ(zs_cert_parse(1, renewed.data(), renewed.size(), &pc), 1);
    EXPECT_EQ(pc.expiry, 120520u + 129600u);
    file = slurp(cert_path("shop"));
    EXPECT_EQ(Bytes(file.begin(), file.end()), renewed);
    // Refusals: names outside the rule never reach a path; a small buffer; no wallet.
    for (const char *bad : {"", "Shop", "../shop", "a/b", "x.y"}) EXPECT_TRUE(cert(bad, 1).empty());
    uint8_t small[100];
    EXPECT_EQ(zonekey_cert("shop", 1000, small, sizeof small), 0);
    EXPECT_EQ(zonekey_cert(nullptr, 1000, small, sizeof small), 0);
    g_wallet_key = -1;
    EXPECT_TRUE(cert("cafe", 1000).empty());
    EXPECT_NE(access(cert_path("cafe").c_str(), F_OK), 0);
}

// Stored certificates to another delegate, without the DNS bit, from another owner or for
// another name are not handed out: a new one replaces them.
TEST_F(ZoneKeyHome, ForeignCertificatesAreRebuilt) {
    ASSERT_EQ(boot(), 1);
    Bytes hot = hot_pub();
    Key owner = key(0), other = key(2);
    Key self_hot{Bytes(), hot, Bytes()};
    struct C {
        const char *what;
        Bytes stored;
    } cases[] = {
        {"other delegate", cert1("shop", owner, other, ZS_SCOPE_DNS, 500000)},
        {"no dns bit", cert1("shop", owner, self_hot, 0x01, 500000)},
        {"other owner", cert1("shop", other, self_hot, ZS_SCOPE_DNS, 500000)},
        {"other name", cert1("shoe", owner, self_hot, ZS_SCOPE_DNS, 500000)},
        {"garbage", Bytes(40, 0x01)},
    };
    for (const C &c : cases) {
        ASSERT_FALSE(c.stored.empty()) << c.what;
        ASSERT_EQ(boot(), 1);  // a fresh process: empty cache
        std::ofstream(cert_path("shop"), std::ios::binary | std::ios::trunc)
            .write((const char *)c.stored.data(), (std::streamsize)c.stored.size());
        Bytes got = cert("shop", 1000);
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_NE(got, c.stored) << c.what;
        zs_cert pc;
        ASSERT_EQ(zs_cert_parse(1, got.data(), got.size(), &pc), 1);
        EXPECT_EQ(zs_cert_verify(&pc, (const uint8_t *)"shop", 4, hot.data(), 1000,
                                 owner.h160.data()),
                  1)
            << c.what;
        std::string file = slurp(cert_path("shop"));
        EXPECT_EQ(Bytes(file.begin(), file.end()), got) << c.what;
    }
    // A good stored certificate from this wallet to this hot key is used as it is.
    ASSERT_EQ(boot(), 1);
    Bytes good = cert1("shop", owner, self_hot, ZS_SCOPE_DNS | 0x01, 500000);
    std::ofstream(cert_path("shop"), std::ios::binary | std::ios::trunc)
        .write((const char *)good.data(), (std::streamsize)good.size());
    EXPECT_EQ(cert("shop", 1000), good);
}

// After a restore to another key, the certificates of the old key are neither served from
// the cache nor from the files.
TEST_F(ZoneKeyHome, ARestoredWalletGetsItsOwnCertificates) {
    ASSERT_EQ(boot(), 1);
    Bytes old = cert("shop", 1000);
    ASSERT_FALSE(old.empty());
    g_wallet_key = 1;
    Bytes now = cert("shop", 1000);
    ASSERT_FALSE(now.empty());
    EXPECT_NE(now, old);
    zs_cert pc;
    ASSERT_EQ(zs_cert_parse(1, now.data(), now.size(), &pc), 1);
    EXPECT_EQ(Bytes(pc.owner_key, pc.owner_key + 33), key(1).pub);
    EXPECT_EQ(zs_cert_verify(&pc, (const uint8_t *)"shop", 4, hot_pub().data(), 1000,
                             key(1).h160.data()),
              1);
    // And back: the file now holds key 1's certificate, the cache too; key 0 gets a new one.
    g_wallet_key = 0;
    Bytes again = cert("shop", 1000);
    ASSERT_EQ(zs_cert_parse(1, again.data(), again.size(), &pc), 1);
    EXPECT_EQ(Bytes(pc.owner_key, pc.owner_key + 33), key(0).pub);
}

// The cache holds 16 names; a 17th overwrites the first entry.
TEST_F(ZoneKeyHome, SeventeenthNameTakesTheFirstCacheEntry) {
    ASSERT_EQ(boot(), 1);
    std::vector<std::string> names;
    for (int i = 1; i <= 17; i++) names.push_back("name" + std::to_string(i));
    for (const std::string &n : names) ASSERT_FALSE(cert(n.c_str(), 1000).empty()) << n;
    for (const std::string &n : names) ASSERT_EQ(unlink(cert_path(n).c_str()), 0) << n;
    // name2 comes from the cache (no file is written); name1 was overwritten by name17 and
    // is made again, which writes its file.
    EXPECT_FALSE(cert("name2", 1000).empty());
    EXPECT_NE(access(cert_path("name2").c_str(), F_OK), 0);
    EXPECT_FALSE(cert("name17", 1000).empty());
    EXPECT_NE(access(cert_path("name17").c_str(), F_OK), 0);
    EXPECT_FALSE(cert("name1", 1000).empty());
    EXPECT_EQ(access(cert_path("name1").c_str(), F_OK), 0);
}
