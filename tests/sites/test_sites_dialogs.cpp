/*
 * Exercises the dialogs for DNS records, zone clearing, subdomain certificates and certificate
 * deletion. Each test opens a dialog through its ui_open function, fills the fields in Ui, draws
 * frames so that the checks run, and clicks the confirming button found in the log. The results
 * are read from the fake engine: SF().published holds the records sent, in order and with their
 * names, and SF().calls the other actions. Both lists grow until they are cleared, so tests with
 * several steps empty them in between or count on from the earlier step.
 */
#include "dns/zone.h"
#include "tests/sites/sites_test_util.h"

using namespace st;

namespace {

// ui_dns_pick_name runs after the row exists, so Ui.picked_row refers to "shop" before a test
// opens a dialog.
struct RecDialog : ::testing::Test {
    void SetUp() override {
        reset();
        name_row("shop", MS_OWNED);
        Ui.view = VIEW_DNS;
        ui_dns_pick_name();
    }
    // type is the position in the dialog's list, not the DNS type code: 0 is A, 1 AAAA, 2 CNAME, 3
    // TXT and 6 NS. The fields are set after opening, which presets them, and the frames then let
    // the dialog check the new texts and draw the outcome.
    void add(const char *host, int type, const char *ttl, const char *value) {
        ui_open_dnsrec_add(Ui.picked_row);
        Ui.rec_type = type;
        ui_text_set(Ui.rec_host, &Ui.rec_host_n, sizeof Ui.rec_host, host);
        ui_text_set(Ui.rec_ttl, &Ui.rec_ttl_n, sizeof Ui.rec_ttl, ttl);
        ui_text_set(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value, value);
        frame();
        frame();
    }
    // The caption differs between adding and editing. The button is searched for on each call, so
    // after a frame the caller sees its new enabled state and place.
    const tk_log_entry *confirm() { return button(ui_str(Ui.rec_editing ? STR_RECORD_SAVE : STR_RECORD_ADD)); }
};

}  // namespace

// A host ending in the top-level name is refused with a note, whatever its case and with or
// without a final dot. "Shop" and "a b" are refused without that note. An empty host and "@" both
// mean the apex.
TEST_F(RecDialog, HostChecks) {
    struct Case {
        const char *host;
        int ok;
        int tld_note;
    } cases[] = {
        {"x.vexo", 0, 1}, {"X.VEXO.", 0, 1}, {"Shop", 0, 0}, {"a b", 0, 0},
        {"a-b.c_d", 1, 0}, {"@", 1, 0},      {"", 1, 0},     {"www", 1, 0},
    };
    for (const Case &c : cases) {
        add(c.host, 0, "3600", "203.0.113.10");
        ASSERT_NE(confirm(), nullptr) << c.host;
        EXPECT_EQ(confirm()->enabled, c.ok) << c.host;
        EXPECT_EQ(text("hosts are relative", true) != nullptr, c.tld_note == 1) << c.host;
        // The preview names the apex as the name alone.
        if (!c.host[0] || c.host[0] == '@') {
            EXPECT_NE(text("shop.vexo"), nullptr);
        }
    }
}

TEST_F(RecDialog, TtlAndValueChecks) {
    add("www", 0, "0", "203.0.113.10");
    EXPECT_EQ(confirm()->enabled, 0);
    EXPECT_TRUE(has_stroke(COL_WARN, 110));
    add("www", 0, "abc", "203.0.113.10");
    EXPECT_EQ(confirm()->enabled, 0);
    EXPECT_TRUE(has_stroke(COL_WARN, 110));
    // An empty TTL blocks the button like a wrong one, but is not marked as an error.
    add("www", 0, "", "203.0.113.10");
    EXPECT_EQ(confirm()->enabled, 0);
    EXPECT_FALSE(has_stroke(COL_WARN, 0));
    add("www", 2, "60", "203.0.113.10");  // CNAME holding an address
    EXPECT_NE(text(ui_str(STR_RECORD_VALUE_IS_IP)), nullptr);
    // An address where a host name belongs gets the more exact message, and the general one must
    // not appear beside it.
    EXPECT_EQ(text(ui_str(STR_RECORD_BAD_HOSTNAME)), nullptr);
    add("", 6, "60", "2001:db8::1");  // NS holding an address
    EXPECT_NE(text(ui_str(STR_RECORD_VALUE_IS_IP)), nullptr);
    add("www", 2, "60", "shop.vexo");
    EXPECT_EQ(confirm()->enabled, 1);
    EXPECT_NE(text("record is ~", true), nullptr);
    add("", 0, "60", "300.1.1.1");
    EXPECT_NE(text(ui_str(STR_RECORD_BAD_IPV4)), nullptr);
    // Types the dialog does not offer, such as 52 and 99, fall back to position 0, which is also
    // the proper position of A (code 1).
    EXPECT_EQ(ui_dnsm_type_from_code(52), 0);
    EXPECT_EQ(ui_dnsm_type_from_code(99), 0);
    EXPECT_EQ(ui_dnsm_type_from_code(1), 0);
    EXPECT_EQ(ui_dnsm_type_from_code(61), 8);
    EXPECT_EQ(ui_dnsm_type_from_code(5), 2);
    // Demo mode never saves.
    M.demo = 1;
    add("www", 0, "60", "203.0.113.10");
    EXPECT_EQ(confirm()->enabled, 0);
}

// Saving an address or CNAME record also publishes a TLSA pin for its host, made from the host's
// certificate or, failing that, from the name's own. www has a certificate, so its pin carries
// 0x02; blog has none and gets 0x01 from shop.
TEST_F(RecDialog, AddPublishesThePinOfTheHostOrElseTheName) {
    SF().certs["shop"] = sites_pin(0x01);
    SF().certs["www.shop"] = sites_pin(0x02);
    add("www", 0, "60", "203.0.113.10");
    click(confirm()->r);
    EXPECT_EQ(Ui.dialog, 0);
    ASSERT_EQ(SF().published.size(), 2u);
    EXPECT_EQ(SF().published[0].second.type, 1);
    EXPECT_STREQ(SF().published[0].second.label, "www");
    EXPECT_EQ(SF().published[0].second.ttl, 60u);
    const zone_record &pin = SF().published[1].second;
    EXPECT_EQ(pin.type, 52);
    EXPECT_STREQ(pin.label, "_443._tcp.www");
    // The first three bytes of TLSA data are the numbers 3 1 1, so index 3 is the first byte of
    // the pin itself.
    EXPECT_EQ(pin.rdata[3], 0x02);
    // The kick comes last, once the records have been handed over.
    EXPECT_EQ(SF().calls.back(), "kick");
    // No certificate for the host: the name's own.
    SF().published.clear();
    add("blog", 2, "60", "shop.vexo");
    click(confirm()->r);
    ASSERT_EQ(SF().published.size(), 2u);
    EXPECT_STREQ(SF().published[1].second.label, "_443._tcp.blog");
    EXPECT_EQ(SF().published[1].second.rdata[3], 0x01);
    // A pin already at the label: none published; the apex looks at "_443._tcp".
    SF().published.clear();
    sites_fake_rec("_443._tcp", "TLSA", 3600, ("3 1 1 " + sites_pin_hex(0x09)).c_str());
    add("@", 1, "60", "2001:db8::1");
    click(confirm()->r);
    ASSERT_EQ(SF().published.size(), 1u);
    EXPECT_STREQ(SF().published[0].second.label, "");
    // A TXT record publishes no pin; neither does a host without any certificate.
    SF().published.clear();
    SF().certs.clear();
    add("api", 0, "60", "203.0.113.11");
    click(confirm()->r);
    EXPECT_EQ(SF().published.size(), 1u);
}

// A record is identified by its label and type. While both stay the same, the new put replaces the
// old data; if either changes, the old record would remain beside the new one, so its deletion is
// published first. The last two arguments of ui_open_dnsrec_edit are the label and type code the
// record had before editing.
TEST_F(RecDialog, EditingReplacesByDeleteThenPut) {
    ui_open_dnsrec_edit(0, 0, "www", "3600", "203.0.113.10", "www", 1);
    frame();
    frame();
    // A value change: the put alone.
    ui_text_set(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value, "203.0.113.20");
    frame();
    click(confirm()->r);
    ASSERT_EQ(SF().published.size(), 1u);
    // Four bytes are an IPv4 address, which shows that this is a put; a deletion has no data.
    EXPECT_EQ(SF().published[0].second.rdlen, 4);
    // A host change: the old record's deletion, then the new record.
    SF().published.clear();
    ui_open_dnsrec_edit(0, 0, "www", "3600", "203.0.113.10", "www", 1);
    frame();
    ui_text_set(Ui.rec_host, &Ui.rec_host_n, sizeof Ui.rec_host, "web");
    frame();
    click(confirm()->r);
    ASSERT_EQ(SF().published.size(), 2u);
    EXPECT_STREQ(SF().published[0].second.label, "www");
    EXPECT_EQ(SF().published[0].second.type, 1);
    // A length of 0 is what marks the deletion. It carries the old label and the old type, or it
    // would not hit the stored record.
    EXPECT_EQ(SF().published[0].second.rdlen, 0);
    EXPECT_STREQ(SF().published[1].second.label, "web");
    // A type change too.
    SF().published.clear();
    ui_open_dnsrec_edit(0, 0, "www", "3600", "203.0.113.10", "www", 1);
    frame();
    Ui.rec_type = 3;
    // The value changes along with the type, because an address is not the quoted text used here
    // for TXT.
    ui_text_set(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value, "\"hi\"");
    frame();
    click(confirm()->r);
    ASSERT_EQ(SF().published.size(), 2u);
    EXPECT_EQ(SF().published[0].second.type, 1);
    EXPECT_EQ(SF().published[1].second.type, 16);
    // Delete publishes the edited record's deletion; in demo mode it only closes.
    SF().published.clear();
    ui_open_dnsrec_edit(0, 0, "www", "3600", "203.0.113.10", "www", 1);
    frame();
    frame();
    click(button(ui_str(STR_RECORD_DELETE))->r);
    EXPECT_EQ(Ui.dialog, 0);
    ASSERT_EQ(SF().published.size(), 1u);
    EXPECT_EQ(SF().published[0].second.rdlen, 0);
    SF().published.clear();
    M.demo = 1;
    ui_open_dnsrec_edit(0, 0, "www", "3600", "203.0.113.10", "www", 1);
    frame();
    frame();
    click(button(ui_str(STR_RECORD_DELETE))->r);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_TRUE(SF().published.empty());
}

// The dialog is opened for a name, and a row index alone would not survive a reload. After the
// swap, row 0 is "blog", yet the record must still be published under "shop".
TEST_F(RecDialog, StaysOnItsNameWhenTheRowsReload) {
    name_row("blog", MS_OWNED);
    add("www", 0, "60", "203.0.113.10");
    std::swap(M.names[0], M.names[1]);  // the model reloads in another order
    frame();
    EXPECT_NE(text("shop.vexo"), nullptr);
    click(confirm()->r);
    ASSERT_FALSE(SF().published.empty());
    EXPECT_EQ(SF().published[0].first, "shop");
    // The name gone: the dialog closes.
    add("www", 0, "60", "203.0.113.10");
    // After the swap "shop" sits in row 1. Cutting the list to one row and renaming row 0 leaves
    // no row with that name.
    M.name_count = 1;
    snprintf(M.names[0].name, sizeof M.names[0].name, "other");
    frame();
    EXPECT_EQ(Ui.dialog, 0);
}

TEST_F(RecDialog, ClearZone) {
    ui_open_clear_zone(0);
    frame();
    frame();
    click(button(ui_str(STR_CLEAR_ZONE_CONFIRM))->r);
    EXPECT_EQ(SF().calls, std::vector<std::string>{"clear shop"});
    EXPECT_EQ(Ui.dialog, 0);
    M.demo = 1;
    ui_open_clear_zone(0);
    frame();
    frame();
    click(button(ui_str(STR_CLEAR_ZONE_CONFIRM))->r);
    // The list was not cleared, so the count of 1 is the earlier call, and demo mode has added
    // none.
    EXPECT_EQ(SF().calls.size(), 1u);
}

// The rules are stricter than for record hosts: "a_b" is refused here, while the host field takes
// an underscore. The text with the rules appears for wrong input but not for an empty field, which
// merely keeps the button disabled.
TEST_F(RecDialog, SubdomainCertificate) {
    struct Case {
        const char *sub;
        int ok;
    } cases[] = {{"Shop", 0}, {"a_b", 0}, {"", 0}, {"a.b", 1}, {"blog-2", 1}};
    for (const Case &c : cases) {
        ui_open_sslsub(0);
        ui_text_set(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain, c.sub);
        frame();
        frame();
        ASSERT_NE(button(ui_str(STR_SUBCERT_CREATE)), nullptr);
        EXPECT_EQ(button(ui_str(STR_SUBCERT_CREATE))->enabled, c.ok) << c.sub;
        EXPECT_EQ(text(ui_str(STR_SUBCERT_RULES)) != nullptr, c.sub[0] && !c.ok) << c.sub;
    }
    // The fake certificate maker hands out this pin, so 0x3c in the published record proves that
    // the pin came from the new certificate.
    SF().ensure_pin = sites_pin(0x3c);
    ui_open_sslsub(0);
    ui_text_set(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain, "a.b");
    frame();
    frame();
    EXPECT_NE(text("its pin publishes at _443._tcp.a.b automatically"), nullptr);
    click(button(ui_str(STR_SUBCERT_CREATE))->r);
    EXPECT_EQ(Ui.dialog, 0);
    ASSERT_EQ(SF().calls.size(), 3u);
    // The certificate is asked for under the subdomain joined to the owned name, while the label
    // published below is relative to that name.
    EXPECT_EQ(SF().calls[0], "ensure a.b.shop wild");
    ASSERT_EQ(SF().published.size(), 1u);
    EXPECT_STREQ(SF().published[0].second.label, "_443._tcp.a.b");
    EXPECT_EQ(SF().published[0].second.rdata[3], 0x3c);
    // No certificate made: closes without publishing.
    SF().calls.clear();
    SF().published.clear();
    // Makes the fake creation fail. There is then no pin to publish, and the dialog must close all
    // the same.
    SF().ensure_ok = 0;
    ui_open_sslsub(0);
    ui_text_set(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain, "c");
    frame();
    frame();
    click(button(ui_str(STR_SUBCERT_CREATE))->r);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_TRUE(SF().published.empty());
}

TEST_F(RecDialog, CertificateDelete) {
    ui_open_cert_delete("blog.shop");
    frame();
    frame();
    click(button(ui_str(STR_DELCERT_CONFIRM))->r);
    // The order is part of the check: the certificate goes first, then its pin, and the kick
    // follows when both are done.
    EXPECT_EQ(SF().calls, (std::vector<std::string>{"delete blog.shop", "untlsa blog.shop", "kick"}));
    SF().calls.clear();
    ui_open_cert_delete("blog.shop");
    frame();
    frame();
    click(text(ui_str(STR_DELCERT_REMOVE_PIN))->r);  // unticked: the pin stays
    // 1 is the state after unticking, and the call list below then has no "untlsa" entry. The box
    // starts out ticked, as the first run shows by removing the pin without a click on it.
    EXPECT_EQ(Ui.also_remove_pin, 1);
    click(button(ui_str(STR_DELCERT_CONFIRM))->r);
    EXPECT_EQ(SF().calls, (std::vector<std::string>{"delete blog.shop", "kick"}));
    SF().calls.clear();
    // In demo mode the button closes the dialog and neither the certificate nor the pin is
    // touched.
    M.demo = 1;
    ui_open_cert_delete("blog.shop");
    frame();
    frame();
    click(button(ui_str(STR_DELCERT_CONFIRM))->r);
    EXPECT_EQ(Ui.dialog, 0);
    EXPECT_TRUE(SF().calls.empty());
}
