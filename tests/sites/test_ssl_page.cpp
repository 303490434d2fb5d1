/*
 * Checks the SSL page: how TLSA records in the zone are matched with local keys, how certificate
 * files in a directory become a list of hosts, and which backend calls the buttons make. Each page
 * test starts with a fresh temporary directory that the fake backend is pointed at. It adds
 * certificate files, keys and fake records, then calls frame() to draw. Texts and buttons are
 * looked up in what was drawn, so a change needs a new frame before the next lookup. Clicks are
 * judged by the calls the fake recorded and by the Ui state.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "dns/zone.h"
#include "tests/sites/sites_test_util.h"

using namespace st;

namespace {

// TLSA record text: usage 3, selector 1 (the public key), matching type 1 (SHA-256), then the pin
// in hex.
std::string pin_text(uint8_t b) { return "3 1 1 " + sites_pin_hex(b); }

struct SslPage : ::testing::Test {
    std::string dir;
    void SetUp() override {
        reset();
        name_row("shop", MS_OWNED);
        Ui.view = VIEW_SSL;
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/sites-ssl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        SF().dir = dir;
        ui_ssl_dirty();
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    // A listed certificate needs both halves: the file, which may be empty, and a key pin in the
    // fake. With with_key false only the file exists.
    void cert(const std::string &host, uint8_t pin, bool with_key = true) {
        FILE *f = fopen((dir + "/origin-" + host + ".vexo.crt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        if (with_key) SF().certs[host] = sites_pin(pin);
    }
    std::vector<std::string> hosts() {
        const cert_entry *e;
        const int n = ui_ssl_entries(&e);
        std::vector<std::string> v;
        for (int i = 0; i < n; i++) v.push_back(e[i].host);
        return v;
    }
};

}  // namespace

TEST(SslPin, StateTable) {
    const auto key = sites_pin(0xab);
    // Static so that the lambda below can use it without a capture.
    static zone_view z;
    auto add = [](const char *label, const std::string &text) {
        ASSERT_EQ(zone_build_rec(label, "TLSA", 3600, text.c_str(), &z.recs[z.count]), 0);
        z.count++;
    };
    // Expected state: 0 when no record has the label, 1 when the pin there does not match, 2 when
    // it does. With two records at one label the first decides, so ac then ab gives 1 and ab then
    // ac gives 2.
    struct Case {
        std::vector<std::pair<const char *, std::string>> recs;
        int want;
    } cases[] = {
        {{}, 0},
        {{{"_443._tcp", pin_text(0xab)}}, 2},
        {{{"_443._tcp", pin_text(0xac)}}, 1},
        {{{"_443._tcp", "3 0 1 " + sites_pin_hex(0xab)}}, 1},
        {{{"_443._tcp.www", pin_text(0xab)}}, 0},
        {{{"_443._tcp", pin_text(0xac)}, {"_443._tcp", pin_text(0xab)}}, 1},
        {{{"_443._tcp", pin_text(0xab)}, {"_443._tcp", pin_text(0xac)}}, 2},
    };
    for (const Case &c : cases) {
        // Resetting the count is enough to empty the view, since add() overwrites from slot 0.
        z.count = 0;
        for (auto &r : c.recs) add(r.first, r.second);
        EXPECT_EQ(ui_pin_state(&z, "_443._tcp", key.data()), c.want) << c.recs.size();
    }
    char l[80];
    ASSERT_TRUE(ui_pin_label("shop", "shop", l, sizeof l));
    EXPECT_STREQ(l, "_443._tcp");
    ASSERT_TRUE(ui_pin_label("a.b.shop", "shop", l, sizeof l));
    EXPECT_STREQ(l, "_443._tcp.a.b");
    // "xshop" ends in "shop" but has no dot before it, so it is not a subdomain.
    EXPECT_FALSE(ui_pin_label("xshop", "shop", l, sizeof l));
}

TEST(SslPin, CacheOrder) {
    cert_entry v[4] = {};
    snprintf(v[0].host, 64, "b.shop");
    snprintf(v[1].host, 64, "shop");
    // The flag alone puts this entry first; by name "shop" would sort last. The rest follow byte
    // order, where 'B' (0x42) precedes 'a' (0x61).
    v[1].apex = 1;
    snprintf(v[2].host, 64, "a.shop");
    snprintf(v[3].host, 64, "B.shop");
    qsort(v, 4, sizeof v[0], ce_cmp);
    EXPECT_STREQ(v[0].host, "shop");
    EXPECT_STREQ(v[1].host, "B.shop");
    EXPECT_STREQ(v[2].host, "a.shop");
    EXPECT_STREQ(v[3].host, "b.shop");
}

TEST_F(SslPage, PinStatesOrphansAndButtons) {
    cert("shop", 0xab);
    cert("api.shop", 0x77);
    cert("blog.shop", 0x99);
    sites_fake_rec("_443._tcp", "TLSA", 3600, pin_text(0xab).c_str());
    sites_fake_rec("_443._tcp.blog", "TLSA", 3600, pin_text(0x98).c_str());
    sites_fake_rec("_443._tcp.old", "TLSA", 3600, pin_text(0x55).c_str());
    sites_fake_rec("_443._tcpx", "TLSA", 3600, pin_text(0x55).c_str());  // not a pin label: skipped
    frame();
    EXPECT_EQ(hosts(), (std::vector<std::string>{"shop", "api.shop", "blog.shop"}));
    EXPECT_NE(text(ui_str(STR_SSL_PINNED)), nullptr);
    EXPECT_NE(text(ui_str(STR_SSL_PIN_MISMATCH)), nullptr);
    EXPECT_NE(text("not pinned yet — api.shop.vexo won't validate until you publish"), nullptr);
    EXPECT_NE(text("pin published for old.shop — no certificate on this machine"), nullptr);
    // Only the orphan old.shop offers removal; the three hosts with certificates do not.
    EXPECT_EQ(count_text(ui_str(STR_SSL_REMOVE_PIN)), 1);
    // publish pin → the host's key, then a directory rescan.
    click(button(ui_str(STR_SSL_PUBLISH_PIN))->r);
    ASSERT_GE(SF().calls.size(), 2u);
    EXPECT_EQ(SF().calls[0], "tlsa api.shop " + sites_pin_hex(0x77));
    EXPECT_EQ(SF().calls[1], "kick");
    SF().calls.clear();
    frame();
    click(button(ui_str(STR_SSL_REPUBLISH))->r);
    // Republishing sends the local key's pin (0x99), not the 0x98 found in the zone.
    EXPECT_EQ(SF().calls[0], "tlsa blog.shop " + sites_pin_hex(0x99));
    SF().calls.clear();
    Ui.ssl_sc.offset = 10000;  // the orphan band sits below the cards
    frame();
    frame();
    click(button(ui_str(STR_SSL_REMOVE_PIN))->r);
    EXPECT_EQ(SF().calls, (std::vector<std::string>{"untlsa old.shop", "kick"}));
    // ⧉ copy puts the 64 digits on the clipboard; Delete… opens 17 with the box ticked.
    Ui.ssl_sc.offset = 0;
    frame();
    std::vector<tk_log_entry> copies;
    for (auto &e : log_of(TKL_BUTTON))
        if (std::string(e.text) == ui_str(STR_SSL_COPY)) copies.push_back(e);
    // One copy button per certificate in list order, so index 0 is the apex with pin 0xab.
    ASSERT_EQ(copies.size(), 3u);
    click(copies[0].r);
    EXPECT_EQ(SF().clip, sites_pin_hex(0xab));
    frame();
    // Set beforehand so that the 0 checked below must come from opening the dialog.
    Ui.also_remove_pin = 1;
    std::vector<tk_log_entry> dels;
    for (auto &e : log_of(TKL_BUTTON))
        if (std::string(e.text) == ui_str(STR_SSL_DELETE)) dels.push_back(e);
    ASSERT_EQ(dels.size(), 3u);
    click(dels[2].r);
    EXPECT_EQ(Ui.dialog, DLG_CERT_DELETE);
    EXPECT_STREQ(Ui.cert_delete, "blog.shop");
    EXPECT_EQ(Ui.also_remove_pin, 0);
}

TEST_F(SslPage, OnlyASubdomainCertificateShowsTheCreateView) {
    cert("blog.shop", 0x99);
    sites_fake_rec("_443._tcp.blog", "TLSA", 3600, pin_text(0x99).c_str());
    frame();
    EXPECT_NE(text(ui_str(STR_SSL_NO_CERT)), nullptr);
    EXPECT_EQ(text(ui_str(STR_SSL_CERTIFICATES)), nullptr);
    EXPECT_EQ(text("pin published for", true), nullptr);
}

TEST_F(SslPage, FileFilterAndTheSixteenthCertificate) {
    // With the apex, 18 certificates qualify for 16 places. Directory order is not fixed, so the
    // checks below do not assume which ones are kept, not even the apex.
    for (int i = 0; i < 17; i++) cert("s" + std::to_string(100 + i) + ".shop", (uint8_t)i);
    cert("shop", 0xab);
    cert("noKey.shop", 0, false);    // no readable key pin: not listed
    cert("shopx", 0x01);             // another name
    cert("x.blog", 0x01);
    // Each name misses one part of the pattern: the .crt ending, the host, the leading "origin-",
    // or ".vexo".
    for (const char *f : {"origin-shop.vexo.key", "origin-.vexo.crt", "xorigin-shop.vexo.crt", "origin-shop.crt"}) {
        FILE *fp = fopen((dir + "/" + f).c_str(), "w");
        fclose(fp);
    }
    frame();
    auto h = hosts();
    EXPECT_EQ(h.size(), 16u);
    for (auto &x : h) EXPECT_TRUE(x == "shop" || x.rfind(".shop") == x.size() - 5) << x;
    EXPECT_TRUE(std::is_sorted(h.begin() + (h[0] == "shop" ? 1 : 0), h.end()));
    EXPECT_EQ(std::count(h.begin(), h.end(), "noKey.shop"), 0);
}

TEST_F(SslPage, CreatePublishesThePinOrShowsGenerateFailed) {
    SF().ensure_pin = sites_pin(0x5a);
    frame();
    ASSERT_NE(button(ui_str(STR_SSL_CREATE)), nullptr);
    // Untick "cover subdomains": apex only.
    click(text("cover subdomains · *.shop.vexo")->r);
    // The flag is inverted: 1 means the box is unticked, and the create call then asks for "apex".
    EXPECT_EQ(Ui.cover_subs, 1);
    frame();
    EXPECT_EQ(text("*.shop.vexo"), nullptr);
    click(button(ui_str(STR_SSL_CREATE))->r);
    // The order matters: the key must exist before its pin can be published, and the rescan comes
    // last.
    EXPECT_EQ(SF().calls, (std::vector<std::string>{"ensure shop apex", "tlsa shop " + sites_pin_hex(0x5a), "kick"}));
    // The next frame lists the new certificate (the fake made no file, so add it).
    cert("shop", 0x5a);
    frame();
    EXPECT_NE(text(ui_str(STR_SSL_CERTIFICATES)), nullptr);
    EXPECT_EQ(hosts(), std::vector<std::string>{"shop"});

    // A failed create: "generate failed" on the disabled button for 150 frames.
    unlink((dir + "/origin-shop.vexo.crt").c_str());
    // The fake's key goes along with the file, so nothing of the first certificate is left and the
    // create view returns.
    SF().certs.clear();
    SF().ensure_ok = 0;
    ui_ssl_dirty();
    frame();
    click(button(ui_str(STR_SSL_CREATE))->r);
    frame();
    const tk_log_entry *b = button(ui_str(STR_SSL_GENERATE_FAILED));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->enabled, 0);
    for (int i = 0; i < 150; i++) frame();
    EXPECT_EQ(button(ui_str(STR_SSL_GENERATE_FAILED)), nullptr);
    EXPECT_EQ(button(ui_str(STR_SSL_CREATE))->enabled, 1);
}
