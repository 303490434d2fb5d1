// The pages against the real DNS engine (test mode: a fixed owner list and tip), the real
// site certificates and real clients: a record saved in the dialog answers dig, "Create"
// publishes the pin openssl computes from the certificate, and Delete with the box ticked
// removes the pin.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "platform/platform.h"
#include "tests/dns/zs_fixture.h"
#include "tests/sites/sites_test_util.h"
#include "tls/sscert.h"

using namespace st;

namespace {

template <typename F>
bool wait_for(F cond, int ms) {
    // ms is the usual bound; only a hang may fail on a loaded machine.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 60000 ? ms : 60000);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

wallet_record g_w;
void fixture_wallet(wallet_record *out) { *out = g_w; }

std::string status_text() {
    dns_engine_status s;
    dnsnet_status(&s);
    return s.status;
}

std::string dig(int port, const std::string &name, const char *type) {
    vt::RunResult r = vt::run_cmd(
        {"dig", "+short", "+time=2", "+tries=2", "@127.0.0.1", "-p", std::to_string(port), name, type}, 20);
    return r.out;
}

std::string squash(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n'; }), s.end());
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

struct RealEngines : ::testing::Test {
    vt::TempDir dir;
    int port = 0;
    void SetUp() override {
        if (access("/usr/bin/dig", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
            GTEST_SKIP() << "dig or openssl not installed";
        setenv("HOME", dir.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
        zt::Key k = zt::key(0);
        memset(&g_w, 0, sizeof g_w);
        g_w.ready = 1;
        memcpy(g_w.seckey, k.sec.data(), 32);
        memcpy(g_w.pubkey, k.pub.data(), 33);
        memcpy(g_w.hash160, k.h160.data(), 20);
        dnsnet_wallet_source(fixture_wallet);
        std::ofstream(dir.path + "/owners") << "shop " << vt::to_hex(k.h160) << "\n";
        port = vt::free_port();
        setenv("VEXONET_DNS_LISTEN", "0", 1);
        setenv("VEXONET_DNS_PORT", std::to_string(port).c_str(), 1);
        boot(1000);
        reset();
        SIO.zone = dnsnet_zone;
        SIO.zone_bytes = dnsnet_zone_bytes;
        SIO.dns_status = dnsnet_status;
        SIO.publish = dnsnet_publish;
        SIO.publish_clear = dnsnet_publish_clear;
        SIO.publish_tlsa = dnsnet_publish_tlsa;
        SIO.unpublish_tlsa = dnsnet_unpublish_tlsa;
        SIO.kick = dirscan_kick;
        SIO.origin_probe = webproxy_origin_probe;
        SIO.origin_ensure = webproxy_origin_ensure;
        SIO.origin_wildcard = webproxy_origin_wildcard;
        SIO.origin_delete = webproxy_origin_delete;
        SIO.origin_crt = webproxy_origin_crt;
        SIO.data_dir = platform_data_dir;
        name_row("shop", MS_OWNED);
    }
    void boot(int tip) {
        dnsnet_stop();
        setenv("VEXONET_DNS_TEST", (dir.path + "/owners:" + std::to_string(tip)).c_str(), 1);
        ASSERT_EQ(dnsnet_boot("regtest", (dir.path + "/chain.db").c_str()), 1);
        ASSERT_EQ(dnsnet_start(), 1);
        ASSERT_TRUE(wait_for([] { return status_text() == "mesh"; }, 5000)) << status_text();
    }
    void TearDown() override {
        dnsnet_stop();
        dnsnet_wallet_source(nullptr);
        for (const char *v : {"VEXONET_DNS_LISTEN", "VEXONET_DNS_PORT", "VEXONET_DNS_TEST"}) unsetenv(v);
        sites_fake_install();
    }
    bool idle() {
        dns_engine_status s;
        dnsnet_status(&s);
        return s.queued == 0;
    }
    // The field whose placeholder is drawn, clicked, then typed into.
    void type_into(const char *placeholder, const std::string &text) {
        const tk_log_entry *e = st::text(placeholder);
        ASSERT_NE(e, nullptr) << placeholder;
        click(e->r.x + 3, e->r.y + 3);
        type(text);
        frame();  // the field takes the characters
        frame();  // the dialog's checks see them
    }
};

}  // namespace

TEST_F(RealEngines, RecordFromTheDialogCreatePinAndDelete) {
    // An A record added through the dialog, typed through the input seam.
    Ui.view = VIEW_DNS;
    frame();
    click(button(ui_str(STR_DNS_ADD_RECORD))->r);
    ASSERT_EQ(Ui.dialog, DLG_DNSREC);
    frame();
    type_into(ui_str(STR_RECORD_HOST_HINT), "www");
    type_into("203.0.113.10", "203.0.113.10");
    EXPECT_STREQ(Ui.rec_host, "www");
    EXPECT_STREQ(Ui.rec_value, "203.0.113.10");
    EXPECT_STREQ(Ui.rec_ttl, "3600");
    ASSERT_EQ(button(ui_str(STR_RECORD_ADD))->enabled, 1);
    click(button(ui_str(STR_RECORD_ADD))->r);
    ASSERT_EQ(Ui.dialog, 0);
    ASSERT_TRUE(wait_for([&] { return idle() && dig(port, "www.shop.vexo", "A") == "203.0.113.10\n"; }, 8000))
        << dig(port, "www.shop.vexo", "A");

    // Create: the certificate and its pin, as openssl computes it from the file.
    Ui.view = VIEW_SSL;
    ui_ssl_dirty();
    frame();
    ASSERT_NE(button(ui_str(STR_SSL_CREATE)), nullptr);
    click(button(ui_str(STR_SSL_CREATE))->r);
    const std::string crt = webproxy_origin_crt("shop");
    ASSERT_EQ(access(crt.c_str(), R_OK), 0) << crt;
    vt::RunResult o = vt::run_cmd(
        {"sh", "-c",
         "openssl x509 -pubkey -noout -in \"$1\" | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r",
         "sh", crt},
        20);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string want = o.out.substr(0, 64);
    ASSERT_TRUE(wait_for([&] { return idle() && !dig(port, "_443._tcp.shop.vexo", "TLSA").empty(); }, 8000));
    EXPECT_EQ(squash(dig(port, "_443._tcp.shop.vexo", "TLSA")), "311" + want);
    // The page lists the certificate as pinned.
    frame();
    frame();
    EXPECT_NE(st::text(ui_str(STR_SSL_PINNED)), nullptr);

    // Delete with the box ticked removes the certificate and the pin (at a later tip: the
    // pin's key was written at this one).
    boot(1010);
    frame();
    click(button(ui_str(STR_SSL_DELETE))->r);
    ASSERT_EQ(Ui.dialog, DLG_CERT_DELETE);
    frame();
    frame();
    click(button(ui_str(STR_DELCERT_CONFIRM))->r);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_NE(access(crt.c_str(), F_OK), 0);
    ASSERT_TRUE(wait_for([&] { return idle() && dig(port, "_443._tcp.shop.vexo", "TLSA").empty(); }, 8000))
        << dig(port, "_443._tcp.shop.vexo", "TLSA");
}

TEST_F(RealEngines, RemovePinOfAnOrphan) {
    // A pin published for a subdomain with no certificate on this machine.
    uint8_t d[32];
    for (int i = 0; i < 32; i++) d[i] = (uint8_t)i;
    ASSERT_EQ(dnsnet_publish_tlsa("old.shop", d), 1);
    ASSERT_TRUE(wait_for([&] { return idle() && !dig(port, "_443._tcp.old.shop.vexo", "TLSA").empty(); }, 8000));
    boot(1010);
    Ui.view = VIEW_SSL;
    frame();
    ASSERT_NE(st::text("pin published for old.shop — no certificate on this machine"), nullptr);
    click(button(ui_str(STR_SSL_REMOVE_PIN))->r);
    ASSERT_TRUE(wait_for([&] { return idle() && dig(port, "_443._tcp.old.shop.vexo", "TLSA").empty(); }, 8000));
    frame();
    EXPECT_EQ(st::text("pin published for", true), nullptr);
}

// The page's value texts against what dig reads back from the local DNS server for the same
// records (dig's final dots, the quotes of a TXT string, and the case and grouping of hex
// aside).
TEST_F(RealEngines, ValueTextsEqualDigs) {
    const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Pub {
        const char *label, *type;
        std::string text;
    } pubs[] = {
        {"a", "A", "203.0.113.10"},         {"a6", "AAAA", "2001:db8:0:0:0:0:0:10"},
        {"ns", "NS", "ns1.example.net."},   {"c", "CNAME", "shop.vexo."},
        {"p", "PTR", "host.example."},      {"m", "MX", "10 mail.example."},
        {"t", "TXT", "\"hello world\""},    {"s", "SSHFP", "4 2 " + pin},
        {"_25._tcp", "TLSA", "3 1 1 " + pin},
    };
    for (const Pub &p : pubs) {
        zone_record r;
        ASSERT_EQ(zone_build_rec(p.label, p.type, 300, p.text.c_str(), &r), 0) << p.type;
        ASSERT_TRUE(wait_for([&] { return dnsnet_publish("shop", &r) == 1; }, 5000));
    }
    static zone_view z;
    ASSERT_TRUE(wait_for([&] { return idle() && dnsnet_zone("shop", &z) >= 9; }, 10000));
    auto norm = [](std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '.')) s.pop_back();
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
        std::string o;
        for (char ch : s) o += (char)tolower((unsigned char)ch);
        return o;
    };
    int compared = 0;
    for (int i = 0; i < z.count; i++) {
        char tn[16], mine[600];
        ui_rdata_str(&z.recs[i], mine, sizeof mine);
        const std::string host = std::string(z.recs[i].label) + ".shop.vexo";
        std::string got = norm(dig(port, host, zone_type_name(z.recs[i].type, tn, sizeof tn)));
        std::string want = norm(mine);
        if (z.recs[i].type == 44 || z.recs[i].type == 52) {  // dig groups the hex in blocks
            got = squash(got);
            want = squash(want);
        }
        EXPECT_EQ(got, want) << host << " " << tn;
        compared++;
    }
    EXPECT_EQ(compared, 9);
}
