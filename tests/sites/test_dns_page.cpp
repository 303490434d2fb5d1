/*
 * Checks the text form of record data first, then the DNS page built on it. The text test passes
 * records straight to ui_rdata_str and draws nothing. The page tests set up the shared state (Ui,
 * M and the fake engine behind SF()), call frame() to draw, and then search the drawing log for
 * texts, fills and buttons. Clicks aim at rectangles taken from that log, so a frame must have
 * drawn an item before it can be clicked, and a changed state is checked after a further frame.
 */
#include "dns/zone.h"
#include "tests/sites/sites_test_util.h"

using namespace st;

namespace {

// Zeroing r first keeps the result defined when zone_build_rec fails. A failure, any result but 0,
// is reported with its type and text, and the test goes on.
zone_record rec(const char *label, const char *type, const std::string &text) {
    zone_record r{};
    EXPECT_EQ(zone_build_rec(label, type, 3600, text.c_str(), &r), 0) << type << " " << text;
    return r;
}
// Sets type and data directly instead of parsing text, so a record can hold data that does not fit
// its type, such as five bytes for an A record. The caller must keep data within r.rdata.
zone_record raw(uint16_t type, std::vector<uint8_t> data) {
    zone_record r{};
    r.type = type;
    r.rdlen = (uint16_t)data.size();
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of 0.
    if (!data.empty()) memcpy(r.rdata, data.data(), data.size());
    return r;
}
// size is the limit told to ui_rdata_str, not the size of b, and must not exceed the 600 bytes of
// b. It counts the terminator.
std::string show(const zone_record &r, size_t size = 200) {
    char b[600];
    ui_rdata_str(&r, b, size);
    return b;
}

}  // namespace

// The texts dig prints for the same records (dig +short), less the final dot of a name and
// the quotes around a single TXT string.
TEST(RdataStr, AsDigPresentsThem) {
    // 64 hex digits stand for 32 bytes, the length of a SHA-256 digest, as the TLSA and SSHFP
    // texts below need.
    const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        zone_record r;
        std::string want;
    } cases[] = {
        {rec("", "A", "203.0.113.10"), "203.0.113.10"},
        {rec("", "AAAA", "2001:0db8:0000:0000:0000:0000:0000:0010"), "2001:db8::10"},
        {rec("", "AAAA", "2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1"},
        {rec("", "AAAA", "::ffff:192.0.2.1"), "::ffff:192.0.2.1"},
        {rec("", "NS", "ns1.example.net."), "ns1.example.net"},
        {rec("www", "CNAME", "shop.vexo."), "shop.vexo"},
        {rec("", "PTR", "host.example."), "host.example"},
        {rec("", "MX", "10 mail.example."), "10 mail.example"},
        {rec("", "TXT", "\"hello world\""), "hello world"},
        {rec("", "SSHFP", "4 2 " + pin), "4 2 " + pin},
        {rec("_443._tcp", "TLSA", "3 1 1 " + pin), "3 1 1 " + pin},
        {raw(16, {5, 'h', 'e', 'l', 'l', 'o', 2, 'h', 'i'}), std::string("\x05hello\x02hi")},
        {raw(1, {1, 2, 3, 4, 5}), "0102030405"},
        {raw(5, {3, 'w', 'w', 'w', 9, 'x'}), "www"},  // the second label runs past the data
        {raw(5, {}), ""},
        {raw(99, {0xde, 0xad}), "dead"},
        {raw(28, {1, 2, 3}), "010203"},
    };
    // Data that does not fit its type falls back to hex: five bytes under type 1 give
    // "0102030405". A single TXT string loses its length byte, while two strings are copied with
    // both length bytes, since these alone mark where each string begins.
    for (const Case &c : cases) EXPECT_EQ(show(c.r), c.want) << c.want;
    // The buffer bounds every case.
    EXPECT_EQ(show(rec("", "TLSA", "3 1 1 " + pin), 12), "3 1 1 0123");
    // Six bytes hold five characters and the terminator. The 12-byte case above stops at ten
    // characters rather than eleven, because hex is cut at whole bytes and not between two digits.
    EXPECT_EQ(show(rec("", "TXT", "\"hello world\""), 6), "hello");
    EXPECT_EQ(show(rec("www", "CNAME", "abcdef.example."), 5), "abcd");
}

namespace {

// Each test starts with "shop" as its one owned name. reset() has to come first, as it would undo
// the row and the view.
struct DnsPage : ::testing::Test {
    void SetUp() override {
        reset();
        name_row("shop", MS_OWNED);
        Ui.view = VIEW_DNS;
    }
};

}  // namespace

// Of the four rows, the two pins at _443._tcp and _443._tcp.shop are locked. TLSA alone does not
// lock a row: the one at _25._tcp stays editable, like the A record.
TEST_F(DnsPage, ManagedRowsAreLockedOthersEditable) {
    sites_fake_rec("", "A", 300, "203.0.113.10");
    sites_fake_rec("_443._tcp", "TLSA", 3600, ("3 1 1 " + std::string(64, 'a')).c_str());
    sites_fake_rec("_443._tcp.shop", "TLSA", 3600, ("3 1 1 " + std::string(64, 'b')).c_str());
    sites_fake_rec("_25._tcp", "TLSA", 3600, ("3 1 1 " + std::string(64, 'c')).c_str());
    ASSERT_EQ(SF().zone.count, 4);
    frame();
    EXPECT_EQ(count_text("🔒"), 2);
    EXPECT_EQ(count_text(ui_str(STR_EDIT)), 2);  // the A and the _25._tcp rows
    EXPECT_NE(text(ui_str(STR_DNS_MANAGED_BY_SSL)), nullptr);
    EXPECT_NE(text("4 records"), nullptr);
    // Opening the _25._tcp row's editor presets the dialog from the record.
    std::vector<tk_log_entry> edits;
    // The log keeps drawing order, so edits[0] belongs to the A row and edits[1] to the _25._tcp
    // row. Copying the entries keeps their rectangles for use after later frames.
    for (auto &e : log_of(TKL_TEXT))
        if (std::string(e.text) == ui_str(STR_EDIT)) edits.push_back(e);
    ASSERT_EQ(edits.size(), 2u);
    Ui.dialog = 0;
    click(edits[1].r);
    EXPECT_EQ(Ui.dialog, DLG_DNSREC);
    EXPECT_EQ(Ui.rec_editing, 1);
    EXPECT_EQ(Ui.rec_all_types, 1);
    EXPECT_EQ(Ui.rec_type, 0);  // TLSA is not offered: the A row
    EXPECT_STREQ(Ui.rec_host, "_25._tcp");
    EXPECT_STREQ(Ui.rec_edit_host, "_25._tcp");
    // 52 is the TLSA type code. The edited record's own type is kept here even though rec_type
    // fell back to 0, so the dialog still knows which record it was opened for.
    EXPECT_EQ(Ui.rec_edit_type, 52);
    EXPECT_STREQ(Ui.rec_ttl, "3600");
    EXPECT_EQ(std::string(Ui.rec_value), "3 1 1 " + std::string(64, 'c'));
    // The apex row edits as "@".
    Ui.dialog = 0;
    // Draws the page without the dialog again. The rows have not moved, so the rectangle from the
    // first frame still hits the A row.
    frame();
    click(edits[0].r);
    EXPECT_STREQ(Ui.rec_host, "@");
    // The field shows "@", but the stored label of the apex is empty, and that is what identifies
    // the record.
    EXPECT_STREQ(Ui.rec_edit_host, "");
    EXPECT_STREQ(Ui.rec_ttl, "300");
}

// The colour turns at 85 percent of 8192 bytes, which is 6963.2: 6963 is still olive and 6964
// warns. At 9000 the fill stops at the full width of the track.
TEST_F(DnsPage, StorageBarColours) {
    struct Case {
        int64_t bytes;
        tk_col col;
        float frac;
    } cases[] = {{6963, COL_OLIVE, 6963.f / 8192}, {6964, COL_WARN, 6964.f / 8192}, {8192, COL_WARN, 1}, {9000, COL_WARN, 1}};
    for (const Case &c : cases) {
        SF().bytes = c.bytes;
        frame();
        const tk_log_entry *track = nullptr, *fill = nullptr;
        auto fills = log_of(TKL_FILL);
        // The track is found by its height and colour, and its fill is the next rectangle logged.
        // Drawing anything filled between the two would break this search.
        for (size_t i = 0; i < fills.size(); i++)
            if (fills[i].r.h == 5 && fills[i].col == COL_CONTROL) {
                track = &fills[i];
                if (i + 1 < fills.size()) fill = &fills[i + 1];
                break;
            }
        ASSERT_NE(track, nullptr);
        ASSERT_NE(fill, nullptr);
        EXPECT_EQ(fill->col, c.col) << c.bytes;
        EXPECT_NEAR(fill->r.w, track->r.w * c.frac, 0.01) << c.bytes;
        char use[64];
        snprintf(use, sizeof use, ui_str(STR_DNS_ZONE_STORAGE), (long long)c.bytes, 8192);
        EXPECT_NE(text(use), nullptr);
    }
    // An empty zone: "clear zone…" dim and inert.
    SF().bytes = 0;
    frame();
    const tk_log_entry *cz = text(ui_str(STR_DNS_CLEAR_ZONE));
    ASSERT_NE(cz, nullptr);
    EXPECT_EQ(cz->col, COL_DIM);
    click(cz->r);
    EXPECT_EQ(Ui.dialog, 0);
    // No record was added in this test, so the byte count alone wakes the link.
    SF().bytes = 100;
    frame();
    click(text(ui_str(STR_DNS_CLEAR_ZONE))->r);
    EXPECT_EQ(Ui.dialog, DLG_CLEAR_ZONE);
}

TEST_F(DnsPage, EngineLinesAndEmptyStates) {
    SF().status.mesh_running = 0;
    snprintf(SF().status.status, sizeof SF().status.status, "no wallet");
    frame();
    EXPECT_NE(text("dns engine offline (no wallet) — records cannot publish; see log"), nullptr);
    EXPECT_NE(text(ui_str(STR_DNS_NO_RECORDS)), nullptr);
    // The status text "no wallet" is left from above, which is why the busy line below still shows
    // it.
    SF().status.mesh_running = 1;
    SF().status.queued = 3;
    snprintf(SF().status.last_publish, sizeof SF().status.last_publish, "PUT www A refused");
    snprintf(SF().status.last_error, sizeof SF().status.last_error, "refused");
    frame();
    EXPECT_NE(text("3 records queued — dns engine busy (no wallet)"), nullptr);
    ASSERT_NE(text("last: PUT www A refused"), nullptr);
    EXPECT_EQ(text("last: PUT www A refused")->col, COL_WARN);
    // Every owned row claim pending: nothing to pick.
    M.names[0].state = MS_CLAIMING;
    frame();
    EXPECT_NE(text(ui_str(STR_DNS_NO_NAME)), nullptr);
    EXPECT_EQ(text(ui_str(STR_DNS_RECORDS)), nullptr);
    // Demo: no records and no add.
    reset(1);
    // reset(1) dropped what SetUp prepared, so the name and the view are set again.
    name_row("shop", MS_OWNED);
    Ui.view = VIEW_DNS;
    // The fake engine does hold a record here, and the page still has to show the demo text
    // instead of it.
    sites_fake_rec("", "A", 300, "203.0.113.10");
    frame();
    EXPECT_NE(text(ui_str(STR_DNS_DEMO_EMPTY)), nullptr);
    EXPECT_EQ(button(ui_str(STR_DNS_ADD_RECORD))->enabled, 0);
    EXPECT_EQ(text(ui_str(STR_DNS_CLEAR_ZONE)), nullptr);
}

TEST_F(DnsPage, PickedNameFollowsItsRowAcrossReloads) {
    name_row("blog", MS_OWNED);
    // Just the index is set. The frame stores the matching name in Ui.picked_name, which lets the
    // page find the row again later.
    Ui.picked_row = 1;
    frame();
    EXPECT_NE(text("blog"), nullptr);
    // The rows reload in another order: the page stays on blog.
    std::swap(M.names[0], M.names[1]);
    frame();
    EXPECT_EQ(Ui.picked_row, 0);
    EXPECT_STREQ(Ui.picked_name, "blog");
    // A row index set from outside (a My Names row) wins.
    Ui.picked_row = 1;
    // The page must tell two cases apart. After the swap the index was unchanged and the rows had
    // moved, so the name won; here the index itself changed from 0 to 1, so the name is taken from
    // row 1.
    frame();
    EXPECT_STREQ(Ui.picked_name, "shop");
}

// Host and value longer than their columns end in "…" at a character boundary and stay
// inside their column; short ones are drawn whole.
TEST_F(DnsPage, LongHostsAndValuesEndInAnEllipsis) {
    const std::string txt = "v=spf1 include:_spf.example.net include:mail.example.org ip4:203.0.113.0/24 ~all";
    const std::string host = "averyveryverylonghostlabel";
    sites_fake_rec(host.c_str(), "TXT", 300, txt.c_str());
    sites_fake_rec("www", "A", 300, "203.0.113.10");
    frame();
    // These repeat the page's column layout and must change with it. ttl_x is 544 - 96 = 448, the
    // value column starts at 16 + 196 = 212, and so value_w is 448 - 40 - 212 = 196.
    const float x0 = 16, x1 = 560 - 16, ttl_x = x1 - 96;
    const float value_w = ttl_x - 40 - (x0 + 196), host_w = 92;
    int cut_value = 0, cut_host = 0;
    for (auto &e : log_of(TKL_TEXT)) {
        const std::string t = e.text;
        // "…" takes three bytes in UTF-8, hence the 3 here and in the prefix checks below.
        const bool ends = t.size() > 3 && t.compare(t.size() - 3, 3, "…") == 0;
        if (e.slot != 9) continue;  // the column headings
        if (e.r.x == x0 + 196 && t != "203.0.113.10") {
            EXPECT_TRUE(ends) << t;
            EXPECT_EQ(txt.compare(0, t.size() - 3, t, 0, t.size() - 3), 0) << t;  // a prefix of the value
            EXPECT_LE(e.r.w - 2, value_w) << t;
            cut_value++;
        }
        if (e.r.x == x0 + 96 && t != "www") {
            EXPECT_TRUE(ends) << t;
            EXPECT_EQ(host.compare(0, t.size() - 3, t, 0, t.size() - 3), 0) << t;
            EXPECT_LE(e.r.w - 2, host_w) << t;
            cut_host++;
        }
    }
    // Without these counts a shifted layout would match no entry, and the loop would pass without
    // having checked anything.
    EXPECT_EQ(cut_value, 1);
    EXPECT_EQ(cut_host, 1);
    EXPECT_NE(text("203.0.113.10"), nullptr);
    EXPECT_NE(text("www"), nullptr);
}
