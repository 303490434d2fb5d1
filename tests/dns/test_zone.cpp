// Zone records: presentation text to wire rdata, checked against dnspython, and the refusals.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "dns/zone.h"

namespace {

// Checks how zone_build_rec turns a label, type name, TTL and presentation text into a record, and
// how zone_load reads whole zone files. One test sends the same records through dnspython by way
// of a helper script, so its expected bytes come from an independent encoder; the others compare
// with literal hex, lengths and return codes. The refusal table expects -1 for each row, and the
// zone file test also matches the message on stderr with its line number. The tests share no state
// and can run in any order.
std::string rdata_hex(const zone_record &r) { return vt::to_hex(r.rdata, r.rdlen); }

// The unit may be longer than two characters: 32 times "ab" gives the digits of 32 bytes, while
// the refusal test repeats a whole label with its dot.
std::string hexrep(int n, const char *two) {
    std::string s;
    for (int i = 0; i < n; i++) s += two;
    return s;
}

bool have_dnspython() {
    // Uses the same interpreter that later runs the helper script, so a successful import here
    // means the script will find the module too.
    auto r = vt::run_cmd({"/usr/bin/python3", "-c", "import dns.rdata"}, 20);
    return r.status == 0;
}

}  // namespace

// Every type our builder knows, against dnspython's own wire form of the same record.
TEST(ZoneRecord, WireFormEqualsDnspython) {
    if (!have_dnspython()) GTEST_SKIP() << "python3-dnspython not installed";
    const std::string fp = hexrep(32, "ab");
    // ours and theirs describe one record in the form each side reads. Our SRV is raw hex: 000a,
    // 0005 and 01bb are 10, 5 and 443, followed by the name host. OPENPGPKEY is hex for us and
    // base64 for dnspython, and names without a final dot get one in theirs so that both are
    // absolute.
    struct Case {
        std::string type, ours, theirs;
    } cases[] = {
        {"A", "93.184.216.34", "93.184.216.34"},
        {"a", "10.0.0.1 trailing words", "10.0.0.1"},
        {"AAAA", "2001:db8::1", "2001:db8::1"},
        {"AAAA", "::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"NS", "ns1.Example.org.", "ns1.Example.org."},
        {"CNAME", "shop.vexo", "shop.vexo."},
        {"PTR", "1.2.3.4", "1.2.3.4."},
        {"MX", "10 mail.example", "10 mail.example."},
        {"MX", "65535 mx", "65535 mx."},
        {"TXT", "\"hello world\"", "\"hello world\""},
        {"TXT", "hi", "hi"},
        {"TXT", "v=spf1", "v=spf1"},
        {"SRV", "000a000501bb04686f737400", "10 5 443 host."},
        {"SSHFP", "1 2 " + fp, "1 2 " + fp},
        {"TLSA", "3 1 1 " + fp, "3 1 1 " + fp},
        {"OPENPGPKEY", "000102", "AAEC"},
        {"TYPE257", "0005697373756563612e6578616d706c65", "0 issue \"ca.example\""},
        {"TYPE65", "00010000010006026832026833", "1 . alpn=\"h2,h3\""},
        {"TYPE65280", "0001", "\\# 2 0001"},
        {"TYPE1", "1.2.3.4", "1.2.3.4"},
        {"TYPE16", "\"x\"", "\"x\""},
    };
    // Kept in the order of the input lines, because the script's output is matched to the records
    // by position.
    std::vector<std::pair<std::string, std::string>> ours;
    std::string input;
    for (auto &c : cases) {
        const std::string &t = c.type, &theirs = c.theirs;
        ours.push_back({t, c.ours});
        // TYPE257 and TYPE65 are the numbers of CAA and HTTPS, whose presentation form theirs
        // uses. TYPE65280 lies in the private-use range, has no mnemonic and passes unchanged.
        std::string ref_type = t == "TYPE1"     ? "A"
                               : t == "TYPE16"  ? "TXT"
                               : t == "TYPE257" ? "CAA"
                               : t == "TYPE65"  ? "HTTPS"
                                                : t;
        // toupper is undefined for a negative char, hence the cast. Only the reference is raised
        // to upper case; our builder still receives the lower-case "a".
        for (auto &ch : ref_type) ch = (char)toupper((unsigned char)ch);
        // A tab separates type and data, since the data itself contains spaces.
        input += ref_type + "\t" + theirs + "\n";
    }
    auto r = vt::run_cmd({"/usr/bin/python3", VEXONET_SOURCE_DIR "/tests/dns/rdata_wire.py"}, 60,
                         input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (auto &[t, text] : ours) {
        std::string ref;
        // A missing line ends the test, because later records would have nothing to be compared
        // with.
        ASSERT_TRUE(std::getline(lines, ref)) << t;
        zone_record rec;
        ASSERT_EQ(zone_build_rec("www", t.c_str(), 300, text.c_str(), &rec), 0) << t << " " << text;
        EXPECT_EQ(rdata_hex(rec), ref) << t << " " << text;
    }
}

TEST(ZoneRecord, BuildsAndKeepsFields) {
    zone_record r;
    // Both "@" and an empty label name the apex, and the record stores the empty form.
    ASSERT_EQ(zone_build_rec("@", "a", 300, "10.0.0.1", &r), 0);
    EXPECT_STREQ(r.label, "");
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.ttl, 300u);
    EXPECT_EQ(rdata_hex(r), "0a000001");

    ASSERT_EQ(zone_build_rec("WWW", "AAAA", 60, "::1", &r), 0);
    EXPECT_STREQ(r.label, "WWW");  // keys fold the case, the record keeps it

    ASSERT_EQ(zone_build_rec("", "TXT", 1, "\"hi\"", &r), 0);
    // TXT data is a length byte and then the characters: 02, h, i.
    EXPECT_EQ(rdata_hex(r), "026869");
    // Only the outer quotes are removed. The inner pair counts as text, so say "x" is seven
    // characters long.
    ASSERT_EQ(zone_build_rec("", "TXT", 1, "\"say \"x\"\"", &r), 0);
    EXPECT_EQ(rdata_hex(r), "07" + vt::to_hex((const uint8_t *)"say \"x\"", 7));

    ASSERT_EQ(zone_build_rec("mail", "MX", 1, "10 mail.example", &r), 0);
    // 000a is the preference 10, then come 04 and mail, 07 and example, and the zero byte of the
    // root.
    EXPECT_EQ(rdata_hex(r), "000a046d61696c076578616d706c6500");

    ASSERT_EQ(zone_build_rec("_443._tcp", "TLSA", 3600, ("3 1 1 " + hexrep(32, "00")).c_str(), &r), 0);
    // Three single-byte fields and 32 bytes of digest.
    EXPECT_EQ(r.rdlen, 35);
    // Matching type 0 stands for the full data, which has no fixed length, so a single byte is
    // enough here while type 1 needs 32.
    ASSERT_EQ(zone_build_rec("", "TLSA", 1, "3 1 0 00", &r), 0);
    EXPECT_EQ(rdata_hex(r), "03010000");
    ASSERT_EQ(zone_build_rec("", "SSHFP", 1, "4 0", &r), 0);  // no fingerprint of a known kind
    EXPECT_EQ(rdata_hex(r), "0400");

    ASSERT_EQ(zone_build_rec("", "TYPE65", 1, "000100", &r), 0);  // HTTPS 1 .
    EXPECT_EQ(r.type, 65);
    EXPECT_EQ(rdata_hex(r), "000100");
    // The highest number that fits the 16-bit type field; the TYPE prefix is accepted in lower
    // case as well.
    ASSERT_EQ(zone_build_rec("", "type65535", 1, "ff", &r), 0);
    EXPECT_EQ(r.type, 65535);

    // For PTR a dotted quad is an ordinary name of four labels, each a length byte 01 and one
    // digit. CNAME refuses the same text.
    ASSERT_EQ(zone_build_rec("x", "PTR", 1, "1.2.3.4", &r), 0);
    EXPECT_EQ(rdata_hex(r), "013101320133013400");

    // No rdata: a deletion record.
    ASSERT_EQ(zone_build_rec("www", "A", 1, "", &r), 0);
    EXPECT_EQ(r.rdlen, 0);
    // A null pointer means the same as empty text.
    ASSERT_EQ(zone_build_rec("www", "A", 1, nullptr, &r), 0);
    EXPECT_EQ(r.rdlen, 0);

    // The most a record carries: the generic hex form reads all 512 bytes (1,024 digits);
    // TLSA of full data fills 512 with 509 bytes of association data.
    ASSERT_EQ(zone_build_rec("", "TYPE65280", 1, hexrep(512, "01").c_str(), &r), 0);
    EXPECT_EQ(r.rdlen, 512);
    ASSERT_EQ(zone_build_rec("", "OPENPGPKEY", 1, hexrep(512, "02").c_str(), &r), 0);
    EXPECT_EQ(r.rdlen, 512);
    ASSERT_EQ(zone_build_rec("", "TLSA", 1, ("3 1 0 " + hexrep(509, "01")).c_str(), &r), 0);
    EXPECT_EQ(r.rdlen, 512);
    // The largest TTL resolvers take as it is.
    ASSERT_EQ(zone_build_rec("", "A", 2147483647u, "1.2.3.4", &r), 0);
    EXPECT_EQ(r.ttl, 2147483647u);
    std::string txt255(255, 'x');
    ASSERT_EQ(zone_build_rec("", "TXT", 1, txt255.c_str(), &r), 0);
    // 255 characters are the most one length byte can announce; with that byte the data takes 256.
    EXPECT_EQ(r.rdlen, 256);
}

TEST(ZoneRecord, Refusals) {
    const std::string txt256(256, 'x');
    const std::string label64(64, 'a');
    // On the wire this is four labels of 64 bytes each plus the root byte, 257 in all, above the
    // 255 a name may take.
    const std::string long_name = hexrep(4, (std::string(63, 'a') + ".").c_str());  // 256 bytes
    const std::string tlsa_odd = "3 1 1 " + std::string(63, 'a');
    // Three fixed bytes and 510 of data make 513, one more than a record holds.
    const std::string tlsa_big = "3 1 1 " + hexrep(510, "01");
    // 512 bytes fit a record, so size is not the reason for refusal: after the six fixed bytes,
    // the target is a run of one-byte labels with no closing zero.
    const std::string srv_big = hexrep(512, "01");
    // A row should break one rule only, or it would pass even with that rule gone. TYPE1 with abcd
    // shows that a known type given by number still goes through its own parser, although an
    // unknown type would take the same text as hex.
    struct Case {
        std::string label, type, rdata;
    } cases[] = {
        {"blog.shop.vexo", "A", "1.2.3.4"},  // labels are relative
        {"x.SHOP.VEXO", "A", "1.2.3.4"},
        {label64, "A", "1.2.3.4"},
        {"", "NOPE", "1.2.3.4"},
        {"", "TYPE0", "00"},
        {"", "TYPE65536", "00"},  // never cut to 16 bits (it would read as TYPE0)
        {"", "TYPE65537", "00"},  // (it would read as A)
        {"", "TYPE", "00"},
        {"", "TYPE-1", "00"},
        {"", "A", "1.2.3"},
        {"", "A", "::1"},
        {"", "TYPE1", "abcd"},
        {"", "AAAA", "1.2.3.4"},
        {"", "A", "   "},
        {"", "CNAME", "1.2.3.4"},
        {"", "NS", "::1"},
        {"", "CNAME", "a..b"},
        {"", "CNAME", ".a"},
        {"", "CNAME", long_name},
        {"", "CNAME", std::string(64, 'a') + ".b"},
        {"", "MX", "70000 mail.example"},
        {"", "MX", "10 10.0.0.1"},
        {"", "MX", "10"},
        {"", "MX", "-1 mail"},
        {"", "TXT", txt256},
        {"", "TXT", "\"\""},
        {"", "TLSA", tlsa_odd},
        {"", "TLSA", tlsa_big},
        {"", "TLSA", "3 1 256 00"},
        {"", "TLSA", "3 1"},
        {"", "SSHFP", "1 2 zz"},
        {"", "SRV", srv_big},
        {"", "SRV", "0g"},
        {"", "OPENPGPKEY", "abc"},
        {"", "TYPE65280", hexrep(513, "01")},
        // Wire forms that DNS clients refuse to decode, breaking every answer at the label.
        {"", "SRV", "000a00140050"},        // no target
        {"", "SRV", "000a0014005000ff"},    // bytes after the target
        {"", "SRV", "000a001400500377777700ff"},
        {"", "SRV", "000a00140050c00c"},    // a compression pointer
        {"", "TYPE18", "000a"},             // AFSDB without a host name
        {"", "TYPE99", "05aa"},             // an SPF string past the end
        {"", "TYPE13", "03616263"},         // HINFO with one string
        {"", "SSHFP", "1 1 " + hexrep(19, "aa")},  // SHA-1 is 20 bytes
        {"", "SSHFP", "1 2 " + hexrep(31, "aa")},  // SHA-256 is 32
        {"", "SSHFP", "1 1"},
        {"", "TLSA", "3 1 1"},                     // no association data
        {"", "TLSA", "3 1 1 " + hexrep(31, "aa")},
        {"", "TLSA", "3 1 2 " + hexrep(32, "aa")},  // SHA-512 is 64
        {"", "TYPE257", "0000"},                     // CAA: an empty tag
        {"", "TYPE257", "0002612d"},                 // a tag of other than letters and digits
        {"", "TYPE257", "0009697373756"},            // a tag past the end
        {"", "TYPE43", "0001"},                      // DS
        {"", "TYPE43", "00010802" + hexrep(31, "aa")},
        {"", "TYPE48", "01010308"},                  // DNSKEY without key data
        {"", "TYPE65", "000100" "0003000201bb" "0003000201bb"},  // HTTPS: a key twice
        {"", "TYPE65", "000100" "000300030001bb"},               // a port of 3 bytes
        {"", "TYPE35", "00010001"},                  // NAPTR cut short
        // The zone's SOA is the server's; OPT and the query types are no records.
        {"", "TYPE6", "00" "00" "00000001" "00000e10" "00000258" "00015180" "0000003c"},
        {"", "TYPE41", "00"},
        {"", "TYPE252", "00"},
        {"", "TYPE255", "00"},
        // A CNAME at the apex would stand beside the zone's SOA.
        {"@", "CNAME", "other.vexo."},
    };
    // The valid TTL of 60 keeps that field from causing a refusal here. EXPECT lets the remaining
    // rows run after a failure, and the message cuts long data to 40 characters.
    for (auto &c : cases) {
        zone_record r;
        EXPECT_EQ(zone_build_rec(c.label.c_str(), c.type.c_str(), 60, c.rdata.c_str(), &r), -1)
            << c.label << " " << c.type << " " << c.rdata.substr(0, 40);
    }
    // A TTL with its top bit set reads as 0 to resolvers.
    zone_record r;
    // 2147483648 is one above the largest accepted value, and 4294967295 is the top of the 32-bit
    // range.
    EXPECT_EQ(zone_build_rec("", "A", 2147483648u, "1.2.3.4", &r), -1);
    EXPECT_EQ(zone_build_rec("", "A", 4294967295u, "1.2.3.4", &r), -1);
}

TEST(ZoneRecord, NamesAndTypes) {
    // Larger than the 255-byte limit on names, so the long names below are refused for their
    // length and not for lack of room.
    uint8_t buf[300];
    // The root alone is one zero byte, whether written as nothing or as a dot.
    EXPECT_EQ(dns_encode_name(buf, sizeof buf, ""), 1);
    EXPECT_EQ(dns_encode_name(buf, sizeof buf, "."), 1);
    // Two labels of two bytes each and the root byte; the final dot adds nothing.
    EXPECT_EQ(dns_encode_name(buf, sizeof buf, "a.b."), 5);
    EXPECT_EQ(dns_encode_name(buf, sizeof buf, "a.b"), 5);
    EXPECT_EQ(dns_encode_name(buf, 4, "a.b"), -1);  // capacity
    std::string n255;                                 // 127 one-byte labels: 255 bytes encoded
    // 127 labels of two bytes make 254, and the root byte brings the name to exactly 255. One more
    // label would make it 257.
    for (int i = 0; i < 127; i++) n255 += i ? ".a" : "a";
    EXPECT_EQ(dns_encode_name(buf, sizeof buf, n255.c_str()), 255);
    EXPECT_EQ(dns_encode_name(buf, sizeof buf, (n255 + ".b").c_str()), -1);

    EXPECT_EQ(is_ip_literal("1.2.3.4"), 1);
    EXPECT_EQ(is_ip_literal("fe80::1"), 1);
    EXPECT_EQ(is_ip_literal("1.2.3"), 0);
    EXPECT_EQ(is_ip_literal("shop.vexo"), 0);

    char tb[16];
    EXPECT_STREQ(zone_type_name(52, tb, sizeof tb), "TLSA");
    // A number without a mnemonic in this table is written in the generic form, which
    // zone_build_rec accepts as a type.
    EXPECT_STREQ(zone_type_name(65, tb, sizeof tb), "TYPE65");
    EXPECT_EQ(type_code("tlsa"), 52);
    EXPECT_EQ(type_code("OpenPGPKey"), 61);
    EXPECT_EQ(type_code("TYPE00052"), 52);
    // Zero is the answer for text that names no type, which fits the refusal of TYPE0 above.
    EXPECT_EQ(type_code(""), 0);
}

TEST(ZoneRecord, LoadsZoneFiles) {
    vt::TempDir dir;
    // Each call overwrites the same file, so a body must be loaded before the next one is written.
    auto write = [&](const std::string &body) {
        std::string p = dir.path + "/z.txt";
        std::ofstream(p) << body;
        return p;
    };
    // Static storage keeps the view off the stack. The loads below reuse it, so a load must not
    // depend on what an earlier one left behind.
    static zone_view z;
    std::string p = write(
        "# comment\n"
        "; another\n"
        "\n"
        "serial 42\n"
        "  @ A 300 1.2.3.4\n"
        "www AAAA 60 ::1   \n"
        "WWW aaaa 60 ::1\n"  // the same record again: dropped
        "_443._tcp TLSA 3600 3 1 1 " +
        hexrep(32, "aa") + "\n");
    ASSERT_EQ(zone_load(&z, p.c_str(), "shop"), 0);
    EXPECT_STREQ(z.name, "shop");
    EXPECT_EQ(z.serial, 42u);
    // Four record lines leave three records, because www and WWW count as the same label. The TLSA
    // record therefore sits at index 2, with 3 + 32 bytes of data.
    ASSERT_EQ(z.count, 3);
    EXPECT_STREQ(z.recs[0].label, "");
    EXPECT_EQ(z.recs[2].rdlen, 35);

    struct Bad {
        std::string body, msg;
    } bad[] = {
        {"@ A\n", "z.txt:1: malformed record"},
        {"@ BOGUS 1 x\n", "z.txt:1: unknown type BOGUS"},
        {"# x\n@ A 1 1.2.3\n", "z.txt:2: bad rdata for A"},
        {"www CNAME 1 shop.vexo.\nwww A 1 1.2.3.4\n", "z.txt:2: CNAME at www cannot coexist with other data"},
        {"@ A 1 1.2.3.4\n@ CNAME 1 x.\n", "z.txt:2: CNAME at @ cannot coexist with other data"},
        {"@ CNAME 1 x.\n", "z.txt:1: CNAME at @ cannot coexist with other data"},
        {"a CNAME 1 x.\na CNAME 1 y.\n", "z.txt:2: CNAME at a cannot coexist with other data"},
        {std::string(3000, 'x') + "\n", "z.txt:1: line too long"},
    };
    for (auto &b : bad) {
        std::string path = write(b.body);
        vt::StderrCapture cap;
        EXPECT_EQ(zone_load(&z, path.c_str(), "shop"), -1);
        // Pushes out buffered output before the captured text is read.
        fflush(stderr);
        // Dropping five characters removes "z.txt" and leaves the directory; the file name and
        // line number are matched by the next check.
        EXPECT_NE(cap.text().find("zone: " + path.substr(0, path.size() - 5)), std::string::npos);
        EXPECT_NE(cap.text().find(b.msg), std::string::npos) << cap.text();
    }
    std::string many;
    // The labels differ, so no record is dropped as a duplicate and all 513 count towards the
    // limit.
    for (int i = 0; i < 513; i++) many += "l" + std::to_string(i) + " A 1 1.2.3.4\n";
    p = write(many);
    {
        vt::StderrCapture cap;
        EXPECT_EQ(zone_load(&z, p.c_str(), "shop"), -1);
        fflush(stderr);
        EXPECT_NE(cap.text().find("too many records"), std::string::npos);
    }
    {
        vt::StderrCapture cap;
        EXPECT_EQ(zone_load(&z, (dir.path + "/missing").c_str(), "shop"), -1);
        fflush(stderr);
        EXPECT_NE(cap.text().find("zone: cannot open"), std::string::npos);
    }
}
