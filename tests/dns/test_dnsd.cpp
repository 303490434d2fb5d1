// The local DNS server on loopback: real clients (dig, kdig, drill) asking a table of names,
// and bad input sent byte by byte, over UDP and TCP.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/proc_util.h"
#include "dns/dnsd.h"
#include "tests/dns/dnsd_fixture.h"

namespace {

struct FakeZones {
    std::map<std::string, std::vector<zone_record>> zones;  // owned names and their records
    void add(const std::string &name, const char *label, const char *type, uint32_t ttl,
             const std::string &rdata) {
        zone_record r;
        ASSERT_EQ(zone_build_rec(label, type, ttl, rdata.c_str(), &r), 0) << label << " " << type;
        zones[name].push_back(r);
    }
};

int fake_zone(void *ctx, const char *name, zone_view *out) {
    auto *fz = (FakeZones *)ctx;
    out->count = 0;
    snprintf(out->name, sizeof out->name, "%s", name);
    auto it = fz->zones.find(name);
    if (it == fz->zones.end()) return -1;
    for (auto &r : it->second) out->recs[out->count++] = r;
    return out->count;
}

const std::string PIN = "3 1 1 " + std::string(64, 'a');

std::string hex_bytes(int n, int start) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", (start + i) & 0xff);
        s += b;
    }
    return s;
}

class DnsServer : public ::testing::Test {
  protected:
    FakeZones fz;
    dnsd_server srv;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread th;

    void SetUp() override {
        // Records in key order (label, then type), as the zone store gives them.
        fz.add("shop", "@", "A", 300, "1.2.3.4");
        fz.add("shop", "@", "TXT", 300, "\"hello\"");
        fz.add("shop", "@", "AAAA", 300, "2001:db8::1");
        fz.add("shop", "_443._tcp", "TLSA", 3600, PIN);
        for (int i = 0; i < 10; i++)
            fz.add("shop", "big", ("TYPE" + std::to_string(65280 + i)).c_str(), 60, hex_bytes(500, i));
        fz.add("shop", "alias", "CNAME", 120, "blog.Shop.vexo.");
        fz.add("shop", "blog", "A", 300, "5.6.7.8");
        fz.add("shop", "c", "CNAME", 300, "shop.vexo.");
        fz.add("shop", "chain", "CNAME", 60, "alias.shop.vexo.");
        fz.add("shop", "dangling", "CNAME", 60, "nothere.shop.vexo.");
        fz.add("shop", "ext", "CNAME", 60, "www.example.com.");
        fz.add("shop", "loop1", "CNAME", 60, "loop2.shop.vexo.");
        fz.add("shop", "loop2", "CNAME", 60, "loop1.shop.vexo.");
        fz.add("shop", "other", "CNAME", 60, "blog.pinsub.vexo.");
        fz.add("shop", "t", "TXT", 300, "only");
        fz.add("pinsub", "@", "A", 300, "9.9.9.9");
        fz.add("pinsub", "_443._tcp.blog", "TLSA", 3600, PIN);
        fz.add("pinsub", "blog", "A", 300, "5.6.7.8");
        fz.zones["bare"];  // owned, no records
        dnsd_core_init(&srv, fake_zone, &fz);
        srv.tcp_query_ms = 800;
        port = vt::free_port();
        ASSERT_EQ(dnsd_core_bind(&srv, "127.0.0.1", port), 0);
        ASSERT_GE(srv.tcp_fd, 0);
        th = std::thread([this] {
            while (!stop) dnsd_core_poll(&srv, 50);
        });
    }
    void TearDown() override {
        stop = true;
        if (th.joinable()) th.join();
        dnsd_core_free(&srv);
    }
    // Restarts the polling thread with another deadline for a whole TCP query.
    void restart(int query_ms) {
        stop = true;
        if (th.joinable()) th.join();
        srv.tcp_query_ms = query_ms;
        stop = false;
        th = std::thread([this] {
            while (!stop) dnsd_core_poll(&srv, 50);
        });
    }
    std::vector<uint8_t> udp_ask(const std::vector<uint8_t> &m, int timeout_ms = 2000) {
        dt::Udp u(port);
        return u.ask(m, timeout_ms);
    }
    // A good query still answered: the server survived what came before.
    void expect_alive() {
        auto r = udp_ask(dt::query("shop.vexo", 28));
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(dt::rcode(r), 0);
        EXPECT_EQ(dt::ancount(r), 1);
    }
};

struct DigOut {
    int status = -1;
    std::string rcode, flags, question, edns, server;
    int msg_size = -1;
    std::vector<std::string> answers;    // "owner ttl type rdata"
    std::vector<std::string> authority;  // the same
    std::string raw;
};

DigOut parse_dig(const vt::RunResult &r) {
    DigOut d;
    d.status = r.status;
    d.raw = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    bool in_answer = false, in_question = false, in_auth = false;
    while (std::getline(in, line)) {
        auto at = [&](const char *k) { return line.find(k); };
        if (at("->>HEADER<<-") != std::string::npos) {
            size_t p = line.find("status: ");
            if (p == std::string::npos) p = line.find("rcode: ");
            size_t s = line.find(' ', p) + 1;
            size_t e = line.find_first_of(",;", s);
            d.rcode = line.substr(s, e - s);
        } else if (line.rfind(";; flags:", 0) == 0 || line.rfind(";; Flags:", 0) == 0) {
            d.flags = line.substr(9, line.find(';', 9) - 9);
        } else if (at("EDNS:") != std::string::npos) {
            d.edns = line;
        } else if (at("MSG SIZE") != std::string::npos) {
            d.msg_size = atoi(line.substr(line.find(':') + 1).c_str());
        } else if (at("SERVER:") != std::string::npos) {
            d.server = line;
        } else if (at("QUESTION SECTION") != std::string::npos) {
            in_question = true;
            in_answer = false;
        } else if (at("ANSWER SECTION") != std::string::npos) {
            in_answer = true;
            in_question = in_auth = false;
        } else if (at("AUTHORITY SECTION") != std::string::npos) {
            in_auth = true;
            in_question = in_answer = false;
        } else if (line.empty() || line[0] == ';') {
            if (in_question && line.size() > 1 && line[0] == ';') d.question = line.substr(1);
            if (line.empty() || at("SECTION") != std::string::npos) in_answer = in_question = in_auth = false;
        } else if (in_answer || in_auth) {
            std::istringstream f(line);
            std::string owner, ttl, cls, type, rd, w;
            f >> owner >> ttl >> cls >> type;
            while (f >> w) rd += (rd.empty() ? "" : " ") + w;
            (in_answer ? d.answers : d.authority).push_back(owner + " " + ttl + " " + type + " " + rd);
        }
    }
    return d;
}

// A name under shop.vexo that takes `wire` bytes on the wire (its root byte included).
std::string name_of_wire(size_t wire) {
    const std::string suffix = "shop.vexo";
    size_t rest = wire - 2 - suffix.size();  // the bytes of the labels before it, each with its dot
    std::string out;
    while (rest > 0) {
        size_t l = std::min<size_t>(63, rest - 1);
        if (rest - (l + 1) == 1) l--;  // never leave room for an empty label only
        out += std::string(l, 'a') + ".";
        rest -= l + 1;
    }
    return out + suffix;
}

bool have(const char *tool) {
    return vt::run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

}  // namespace

// The zones' SOA: no primary, no mailbox, the serial, refresh, retry, expire, negative TTL.
std::string soa(const std::string &zone, int serial = 0) {
    return zone + " 60 SOA localhost. nobody.invalid. " + std::to_string(serial) + " 3600 600 86400 60";
}

TEST_F(DnsServer, DigAsksTheTable) {
    if (!have("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    std::string tlsa_text = "3 1 1 " + std::string(64, 'A');
    const std::string shop = soa("shop.vexo."), top = soa("vexo.");
    struct Case {
        std::vector<std::string> args;
        std::string rcode;
        std::vector<std::string> answers, authority;
    } cases[] = {
        // A pinned name answers A with the proxy's loopback address, never its own A.
        {{"shop.vexo", "A"}, "NOERROR", {"shop.vexo. 60 A 127.0.0.1"}, {}},
        {{"shop.vexo", "AAAA"}, "NOERROR", {"shop.vexo. 300 AAAA 2001:db8::1"}, {}},
        {{"shop.vexo", "ANY"},
         "NOERROR",
         {"shop.vexo. 300 TXT \"hello\"", "shop.vexo. 300 AAAA 2001:db8::1", shop, "shop.vexo. 60 A 127.0.0.1"},
         {}},
        // The pin is looked up for the sub label asked.
        {{"blog.shop.vexo", "A"}, "NOERROR", {"blog.shop.vexo. 300 A 5.6.7.8"}, {}},
        {{"blog.pinsub.vexo", "A"}, "NOERROR", {"blog.pinsub.vexo. 60 A 127.0.0.1"}, {}},
        {{"pinsub.vexo", "A"}, "NOERROR", {"pinsub.vexo. 300 A 9.9.9.9"}, {}},
        {{"_443._tcp.shop.vexo", "TLSA"}, "NOERROR", {"_443._tcp.shop.vexo. 3600 TLSA " + tlsa_text}, {}},
        // Each name's zone has an SOA, answered at the name and carried by its negative answers.
        {{"shop.vexo", "SOA"}, "NOERROR", {shop}, {}},
        {{"blog.shop.vexo", "SOA"}, "NOERROR", {}, {shop}},
        {{"shop.vexo", "MX"}, "NOERROR", {}, {shop}},
        {{"nosuch.shop.vexo", "A"}, "NXDOMAIN", {}, {shop}},
        // An owned name without records still exists: no data, not NXDOMAIN.
        {{"bare.vexo", "A"}, "NOERROR", {}, {soa("bare.vexo.")}},
        // Empty non-terminals: a name with no records but names below it.
        {{"_tcp.shop.vexo", "A"}, "NOERROR", {}, {shop}},
        {{"_tcp.blog.pinsub.vexo", "TXT"}, "NOERROR", {}, {soa("pinsub.vexo.")}},
        {{"_tcp.pinsub.vexo", "TXT"}, "NXDOMAIN", {}, {soa("pinsub.vexo.")}},
        {{"_443._tcp.shop.vexo", "A"}, "NOERROR", {}, {shop}},
        {{"x._tcp.shop.vexo", "A"}, "NXDOMAIN", {}, {shop}},
        // No current owner (lapsed or changed hands): the top-level label's negative answer.
        {{"gone.vexo", "A"}, "NXDOMAIN", {}, {top}},
        {{"Bad_Name.vexo", "A"}, "NXDOMAIN", {}, {top}},
        // A sub label over 191 bytes: no such name in the owned zone, which the answer cites.
        {{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".d.shop.vexo", "A"},
         "NXDOMAIN",
         {},
         {shop}},
        {{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".d.gone.vexo", "A"},
         "NXDOMAIN",
         {},
         {top}},
        // The top-level label's own zone: the SOA that negative answers cite, and its NS.
        {{"vexo", "SOA"}, "NOERROR", {top}, {}},
        {{"vexo", "NS"}, "NOERROR", {"vexo. 60 NS localhost."}, {}},
        {{"vexo", "ANY"}, "NOERROR", {top, "vexo. 60 NS localhost."}, {}},
        {{"vexo", "A"}, "NOERROR", {}, {top}},
        // Outside the top-level label, another class.
        {{"example.com", "A"}, "REFUSED", {}, {}},
        {{"shop.vexo", "A", "-c", "CH"}, "REFUSED", {}, {}},
        // A label with other data only.
        {{"t.shop.vexo", "A"}, "NOERROR", {}, {shop}},
        // CNAMEs: the target is answered too while it is in the same zone (the pin steering
        // included), with the last name's rcode and negative SOA.
        {{"c.shop.vexo", "A"}, "NOERROR", {"c.shop.vexo. 300 CNAME shop.vexo.", "shop.vexo. 60 A 127.0.0.1"}, {}},
        {{"c.shop.vexo", "MX"}, "NOERROR", {"c.shop.vexo. 300 CNAME shop.vexo."}, {shop}},
        {{"c.shop.vexo", "CNAME"}, "NOERROR", {"c.shop.vexo. 300 CNAME shop.vexo."}, {}},
        {{"alias.shop.vexo", "A"},
         "NOERROR",
         {"alias.shop.vexo. 120 CNAME blog.Shop.vexo.", "blog.shop.vexo. 300 A 5.6.7.8"},
         {}},
        {{"chain.shop.vexo", "A"},
         "NOERROR",
         {"chain.shop.vexo. 60 CNAME alias.shop.vexo.", "alias.shop.vexo. 120 CNAME blog.Shop.vexo.",
          "blog.shop.vexo. 300 A 5.6.7.8"},
         {}},
        {{"dangling.shop.vexo", "A"}, "NXDOMAIN", {"dangling.shop.vexo. 60 CNAME nothere.shop.vexo."}, {shop}},
        {{"loop1.shop.vexo", "A"},
         "NOERROR",
         {"loop1.shop.vexo. 60 CNAME loop2.shop.vexo.", "loop2.shop.vexo. 60 CNAME loop1.shop.vexo."},
         {}},
        // Another zone or outside the top-level label: the resolver follows it.
        {{"ext.shop.vexo", "A"}, "NOERROR", {"ext.shop.vexo. 60 CNAME www.example.com."}, {}},
        {{"other.shop.vexo", "A"}, "NOERROR", {"other.shop.vexo. 60 CNAME blog.pinsub.vexo."}, {}},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {"dig",     "@127.0.0.1", "-p",        std::to_string(port),
                                         "+tries=1", "+time=3",   "+norec",    "+nosplit",
                                         "+noall",  "+comments",  "+answer",   "+authority"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto d = parse_dig(vt::run_cmd(argv, 30));
        EXPECT_EQ(d.status, 0) << d.raw;
        EXPECT_EQ(d.rcode, c.rcode) << c.args[0] << " " << c.args[1] << "\n" << d.raw;
        EXPECT_EQ(d.answers, c.answers) << c.args[0] << " " << c.args[1] << "\n" << d.raw;
        EXPECT_EQ(d.authority, c.authority) << c.args[0] << " " << c.args[1] << "\n" << d.raw;
        // Authoritative only when answered from a zone.
        EXPECT_EQ(d.flags.find("aa") != std::string::npos, c.rcode != "REFUSED") << d.raw;
    }
}

// Names at the wire's length limit, asked by real clients over UDP and TCP: 255 bytes is
// answered from the owned name's zone. dig and kdig will not send a longer one, so 256 and
// 257 bytes go as raw messages: a format error, and the TCP connection goes on.
TEST_F(DnsServer, NamesAtTheLengthLimit) {
    for (size_t wire : {253u, 254u, 255u, 256u, 257u}) ASSERT_EQ(dt::encode_name(name_of_wire(wire)).size(), wire);
    const std::string shop = soa("shop.vexo.");
    int asked = 0;
    for (const char *tool : {"dig", "kdig"}) {
        if (!have(tool)) continue;
        for (bool tcp : {false, true}) {
            for (size_t wire : {253u, 254u, 255u}) {
                SCOPED_TRACE(std::string(tool) + (tcp ? " tcp " : " udp ") + std::to_string(wire));
                std::vector<std::string> argv =
                    tool == std::string("dig")
                        ? std::vector<std::string>{"dig",     "@127.0.0.1", "-p",       std::to_string(port),
                                                   "+tries=1", "+time=3",   "+norec",   "+nosplit",
                                                   "+noall",  "+comments",  "+answer",  "+authority"}
                        : std::vector<std::string>{"kdig", "@127.0.0.1", "-p", std::to_string(port), "+retry=0",
                                                   "+time=3", "+norec"};
                if (tcp) argv.push_back("+tcp");
                argv.insert(argv.end(), {name_of_wire(wire), "A"});
                auto d = parse_dig(vt::run_cmd(argv, 30));
                EXPECT_EQ(d.status, 0) << d.raw;
                EXPECT_EQ(d.rcode, "NXDOMAIN") << d.raw;
                EXPECT_TRUE(d.answers.empty()) << d.raw;
                EXPECT_EQ(d.authority, std::vector<std::string>{shop}) << d.raw;
                asked++;
            }
        }
    }
    for (size_t wire : {256u, 257u}) {
        SCOPED_TRACE(wire);
        auto q = dt::query(name_of_wire(wire), 1);
        auto r = udp_ask(q);
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(dt::rcode(r), 1);
        dt::Tcp t(port);
        ASSERT_TRUE(t.send_msg(q));
        r = t.recv_msg(5000);
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(dt::rcode(r), 1);
        ASSERT_TRUE(t.send_msg(dt::query("shop.vexo", 28)));
        r = t.recv_msg(5000);
        EXPECT_EQ(dt::rcode(r), 0);
        EXPECT_EQ(dt::ancount(r), 1);
    }
    if (!asked) GTEST_SKIP() << "dig and kdig not installed";
}

// EDNS: a version above 0 gets BADVERS with our OPT of version 0; the DO bit comes back.
TEST_F(DnsServer, DigEdnsVersionAndDnssecOk) {
    if (!have("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    auto dig = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                         "+time=3", "+noall", "+comments", "+answer"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return parse_dig(vt::run_cmd(argv, 30));
    };
    auto d = dig({"+edns=1", "+noednsneg", "shop.vexo", "AAAA"});
    EXPECT_EQ(d.rcode, "BADVERS") << d.raw;
    EXPECT_TRUE(d.answers.empty()) << d.raw;
    EXPECT_NE(d.edns.find("version: 0"), std::string::npos) << d.raw;
    d = dig({"+dnssec", "shop.vexo", "AAAA"});
    EXPECT_EQ(d.rcode, "NOERROR") << d.raw;
    EXPECT_NE(d.edns.find("flags: do;"), std::string::npos) << d.raw;
    d = dig({"shop.vexo", "AAAA"});
    EXPECT_EQ(d.edns.find("do"), std::string::npos) << d.raw;
    d = dig({"+dnssec", "gone.vexo", "A"});
    EXPECT_EQ(d.rcode, "NXDOMAIN") << d.raw;
    EXPECT_NE(d.edns.find("flags: do;"), std::string::npos) << d.raw;
}

TEST_F(DnsServer, DigCaseEchoTruncationAndEdns) {
    if (!have("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    auto dig = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                         "+time=3", "+notcp", "+noall", "+comments", "+question", "+answer", "+stats"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return parse_dig(vt::run_cmd(argv, 30));
    };
    // The question comes back as sent; answers are owned by the lower-case name.
    auto d = dig({"Blog.Shop.VEXO", "A"});
    EXPECT_NE(d.question.find("Blog.Shop.VEXO."), std::string::npos) << d.raw;
    ASSERT_EQ(d.answers.size(), 1u) << d.raw;
    EXPECT_EQ(d.answers[0], "blog.shop.vexo. 300 A 5.6.7.8");

    // Over 512 bytes without EDNS: TC with what fits (nothing here), then dig retries over TCP.
    d = dig({"big.shop.vexo", "ANY", "+noedns", "+ignore"});
    EXPECT_NE(d.flags.find("tc"), std::string::npos) << d.raw;
    EXPECT_TRUE(d.answers.empty());
    d = dig({"big.shop.vexo", "ANY", "+noedns"});
    EXPECT_NE(d.server.find("(TCP)"), std::string::npos) << d.raw;
    EXPECT_EQ(d.answers.size(), 10u) << d.raw;
    EXPECT_EQ(d.flags.find("tc"), std::string::npos) << d.raw;

    // EDNS 4,096: the answers stop under 1,232 - 11 bytes and the OPT (1,232) follows.
    d = dig({"big.shop.vexo", "ANY", "+bufsize=4096", "+ignore"});
    EXPECT_NE(d.flags.find("tc"), std::string::npos) << d.raw;
    EXPECT_EQ(d.answers.size(), 2u) << d.raw;
    EXPECT_LE(d.msg_size, 1232) << d.raw;
    EXPECT_GT(d.msg_size, 1232 - 11 - 525) << d.raw;
    EXPECT_NE(d.edns.find("udp: 1232"), std::string::npos) << d.raw;
    // Negative answers carry the OPT as well.
    d = dig({"gone.vexo", "A", "+bufsize=4096"});
    EXPECT_EQ(d.rcode, "NXDOMAIN");
    EXPECT_NE(d.edns.find("udp: 1232"), std::string::npos) << d.raw;
}

TEST_F(DnsServer, KdigAndDrill) {
    if (have("kdig")) {
        // Several queries on one kept-open TCP connection.
        auto r = vt::run_cmd({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+tcp", "+keepopen",
                              "+noall", "+answer", "+header", "shop.vexo", "A", "blog.shop.vexo", "A",
                              "shop.vexo", "AAAA", "gone.vexo", "A"},
                             30);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("127.0.0.1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("5.6.7.8"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("2001:db8::1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("NXDOMAIN"), std::string::npos) << r.out;
        size_t n = 0;
        for (size_t p = 0; (p = r.out.find("->>HEADER<<-", p)) != std::string::npos; p++) n++;
        EXPECT_EQ(n, 4u) << r.out;
        r = vt::run_cmd({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+retry=0", "c.shop.vexo", "TXT"}, 30);
        EXPECT_NE(r.out.find("CNAME"), std::string::npos) << r.out;
    }
    if (have("drill")) {
        auto r = vt::run_cmd({"drill", "-p", std::to_string(port), "pinsub.vexo", "@127.0.0.1", "A"}, 30);
        auto d = parse_dig(r);
        EXPECT_EQ(d.rcode, "NOERROR") << r.out;
        ASSERT_EQ(d.answers.size(), 1u) << r.out;
        EXPECT_NE(d.answers[0].find("9.9.9.9"), std::string::npos);
        r = vt::run_cmd({"drill", "-t", "-p", std::to_string(port), "example.com", "@127.0.0.1", "A"}, 30);
        EXPECT_EQ(parse_dig(r).rcode, "REFUSED") << r.out;
    }
    if (!have("kdig") && !have("drill")) GTEST_SKIP() << "kdig and drill not installed";
}

// The mended answers as two other clients read them: the SOA at the name and in negative
// answers, empty non-terminals, an owned name without records, a CNAME with its target.
TEST_F(DnsServer, KdigAndDrillReadTheZoneAnswers) {
    const std::string shop = soa("shop.vexo.");
    struct Case {
        std::string name, type, rcode;
        std::vector<std::string> answers, authority;
    } cases[] = {
        {"shop.vexo", "SOA", "NOERROR", {shop}, {}},
        {"nosuch.shop.vexo", "A", "NXDOMAIN", {}, {shop}},
        {"_tcp.shop.vexo", "A", "NOERROR", {}, {shop}},
        {"bare.vexo", "TXT", "NOERROR", {}, {soa("bare.vexo.")}},
        {"gone.vexo", "A", "NXDOMAIN", {}, {soa("vexo.")}},
        {"alias.shop.vexo", "A", "NOERROR", {"alias.shop.vexo. 120 CNAME blog.Shop.vexo.", "blog.shop.vexo. 300 A 5.6.7.8"}, {}},
    };
    int tools = 0;
    for (const char *tool : {"kdig", "drill"}) {
        if (!have(tool)) continue;
        tools++;
        for (auto &c : cases) {
            std::vector<std::string> argv =
                tool == std::string("kdig")
                    ? std::vector<std::string>{"kdig", "@127.0.0.1", "-p", std::to_string(port), "+retry=0",
                                               "+timeout=3", "+norec", c.name, c.type}
                    : std::vector<std::string>{"drill", "-p", std::to_string(port), c.name, "@127.0.0.1", c.type};
            auto d = parse_dig(vt::run_cmd(argv, 30));
            EXPECT_EQ(d.rcode, c.rcode) << tool << " " << c.name << "\n" << d.raw;
            EXPECT_EQ(d.answers, c.answers) << tool << " " << c.name << "\n" << d.raw;
            EXPECT_EQ(d.authority, c.authority) << tool << " " << c.name << "\n" << d.raw;
        }
    }
    if (!tools) GTEST_SKIP() << "kdig and drill not installed";
}

namespace {

// nsd serving the same answers from zones of its own: the top-level label's zone and one
// name's zone below it, as this server keeps a zone per name.
struct Nsd {
    vt::TempDir dir;
    vt::Child child;
    int port = 0;
    bool start() {
        auto found = vt::run_cmd({"/bin/sh", "-c", "command -v nsd"}, 10);
        if (found.status != 0) return false;
        std::string bin = found.out.substr(0, found.out.find('\n'));
        const std::string soa = " 60 IN SOA localhost. nobody.invalid. 0 3600 600 86400 60\n";
        std::ofstream(dir.path + "/vexo.zone") << "vexo." << soa << "vexo. 60 IN NS localhost.\n";
        std::ofstream(dir.path + "/shop.zone") << "shop.vexo." << soa << "shop.vexo. 300 IN AAAA 2001:db8::1\n"
                                               << "shop.vexo. 300 IN TXT \"hello\"\nblog.shop.vexo. 300 IN A 5.6.7.8\n";
        port = vt::free_port();
        const std::string d = dir.path;
        std::ofstream(d + "/nsd.conf") << "server:\n  ip-address: 127.0.0.1@" << port << "\n  server-count: 1\n"
                                       << "  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << d << "\"\n"
                                       << "  pidfile: \"" << d << "/nsd.pid\"\n  xfrdfile: \"" << d << "/xfrd.state\"\n"
                                       << "  zonelistfile: \"" << d << "/zone.list\"\n  database: \"\"\n"
                                       << "  minimal-responses: yes\n  rrl-ratelimit: 0\n  verbosity: 1\n"
                                       << "remote-control:\n  control-enable: no\n"
                                       << "zone:\n  name: vexo\n  zonefile: \"vexo.zone\"\n"
                                       << "zone:\n  name: shop.vexo\n  zonefile: \"shop.zone\"\n";
        return child.start({bin, "-d", "-c", d + "/nsd.conf"}) && child.wait_err("nsd started", 20000);
    }
    ~Nsd() {
        if (child.pid > 0) child.terminate(SIGTERM, 5000);
    }
};

std::vector<uint8_t> exchange(int port, const std::vector<uint8_t> &m, bool tcp) {
    if (tcp) {
        dt::Tcp t(port);
        return t.send_msg(m) ? t.recv_msg(5000) : std::vector<uint8_t>{};
    }
    dt::Udp u(port);
    return u.ask(m, 5000);
}

}  // namespace

// The same query bytes to this server and to nsd serving the same zones: the same rcode and
// header flags (AA only on answers from zone data), and the same section counts where both
// answer the same records.
TEST_F(DnsServer, SameRcodeAndFlagsAsNsd) {
    Nsd nsd;
    if (!nsd.start()) GTEST_SKIP() << "nsd not installed or did not start: " << nsd.child.err();
    const uint16_t TXT = 16, SOA = 6, NS = 2, ANY = 255, AXFR = 252, IXFR = 251;
    auto opt = [](std::vector<uint8_t> m, uint32_t ttl = 0) {  // one more OPT record
        m.insert(m.end(), {0, 0, 41, 0x04, 0xd0, (uint8_t)(ttl >> 24), (uint8_t)(ttl >> 16), (uint8_t)(ttl >> 8),
                           (uint8_t)ttl, 0, 0});
        m[11]++;
        return m;
    };
    auto second_question = [](std::vector<uint8_t> m) {  // before any additional record
        auto q = dt::encode_name("blog.shop.vexo");
        q.insert(q.end(), {0, 1, 0, 1});
        size_t at = 12 + dt::encode_name("shop.vexo").size() + 4;
        m.insert(m.begin() + (long)at, q.begin(), q.end());
        m[5] = 2;
        return m;
    };
    const std::vector<uint8_t> no_question = {0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint16_t RD = 0x0100;
    struct Case {
        const char *what;
        std::vector<uint8_t> m;
        bool tcp;
        uint16_t flags;    // ours, and nsd's outside `loose`
        uint16_t loose;    // flag bits where nsd differs (see the case)
        bool counts;       // the same question, answer, authority and additional counts
    } cases[] = {
        {"a name's record", dt::query("shop.vexo", 28), false, 0x8500, 0, true},
        {"with EDNS", dt::query("shop.vexo", TXT, 1, 1232), false, 0x8500, 0, true},
        {"a name's SOA", dt::query("shop.vexo", SOA), false, 0x8500, 0, true},
        {"no data", dt::query("shop.vexo", 15), false, 0x8500, 0, true},
        {"no such label", dt::query("nosuch.shop.vexo", 1), false, 0x8503, 0, true},
        {"no such name", dt::query("gone.vexo", 1, 1, 1232), false, 0x8503, 0, true},
        {"no recursion desired", dt::query("blog.shop.vexo", 1, 1, 0, 0x0000), false, 0x8400, 0, true},
        // The top-level label's own zone, which every negative answer cites.
        {"top-level SOA", dt::query("vexo", SOA), false, 0x8500, 0, true},
        {"top-level SOA as VEXO", dt::query("VEXO", SOA), false, 0x8500, 0, true},
        {"top-level NS", dt::query("vexo", NS), false, 0x8500, 0, true},
        {"top-level no data", dt::query("vexo", 1), false, 0x8500, 0, true},
        {"top-level over TCP", dt::query("vexo", SOA), true, 0x8500, 0, true},
        // nsd answers ANY with one record set; we give both.
        {"top-level ANY", dt::query("vexo", ANY), false, 0x8500, 0, false},
        // Refusals are not authoritative.
        {"outside the label", dt::query("example.com", 1), false, 0x8105, 0, true},
        {"outside, with EDNS", dt::query("example.com", 1, 1, 1232), false, 0x8105, 0, true},
        {"the root", dt::query("", 1), false, 0x8105, 0, true},
        {"class CH", dt::query("shop.vexo", 1, 1, 0, RD, 3), false, 0x8105, 0, true},
        {"IXFR", dt::query("shop.vexo", IXFR), false, 0x8105, 0, true},
        {"AXFR over TCP", dt::query("shop.vexo", AXFR), true, 0x8105, 0, true},
        {"EDNS version 1", opt(dt::query("shop.vexo", 28), 0x00010000), false, 0x8100, 0, true},
        // nsd leaves the question out of its NOTIMP.
        {"opcode STATUS", dt::query("shop.vexo", 28, 1, 0, 0x1000), false, 0x9004, 0, false},
        // Format errors: the header alone.
        {"two OPT records", opt(dt::query("shop.vexo", 28, 1, 1232)), false, 0x8101, 0, true},
        {"two OPT records over TCP", opt(dt::query("shop.vexo", 28, 1, 1232)), true, 0x8101, 0, true},
        // nsd drops RD in this one FORMERR; RFC 1035 has it copied, as nsd does in the others.
        {"two questions", second_question(dt::query("shop.vexo", 28)), false, 0x8101, RD, true},
        {"two questions with EDNS", second_question(dt::query("shop.vexo", 28, 1, 1232)), false, 0x8101, RD, true},
        {"no question", no_question, false, 0x8101, 0, true},
        // The longest name there is, 255 bytes on the wire; one byte more is a format error.
        {"a 255-byte name", dt::query(name_of_wire(255), 1), false, 0x8503, 0, true},
        {"a 255-byte name over TCP", dt::query(name_of_wire(255), 1), true, 0x8503, 0, true},
        {"a 256-byte name", dt::query(name_of_wire(256), 1), false, 0x8101, 0, true},
        {"a 256-byte name over TCP", dt::query(name_of_wire(256), 1), true, 0x8101, 0, true},
        {"a 257-byte name", dt::query(name_of_wire(257), 1), false, 0x8101, 0, true},
        {"a 257-byte name over TCP", dt::query(name_of_wire(257), 1), true, 0x8101, 0, true},
    };
    auto counts = [](const std::vector<uint8_t> &r) { return std::vector<uint8_t>(r.begin() + 4, r.begin() + 12); };
    for (auto &c : cases) {
        auto ours = exchange(port, c.m, c.tcp), theirs = exchange(nsd.port, c.m, c.tcp);
        ASSERT_GE(ours.size(), 12u) << c.what;
        ASSERT_GE(theirs.size(), 12u) << c.what << "\n" << nsd.child.err();
        uint16_t of = (uint16_t)(ours[2] << 8 | ours[3]), tf = (uint16_t)(theirs[2] << 8 | theirs[3]);
        EXPECT_EQ(of, c.flags) << c.what;
        EXPECT_EQ(of & ~c.loose, tf & ~c.loose) << c.what << std::hex << ": ours " << of << ", nsd " << tf;
        if (c.counts) {
            EXPECT_EQ(counts(ours), counts(theirs)) << c.what;
        }
    }
}

// Bad messages are answered or dropped, never read as another name, and a good query is
// answered right after each.
TEST_F(DnsServer, BadInputAnsweredOrDropped) {
    auto good = dt::query("shop.vexo", 28);
    auto huge = good;
    for (int i = 6; i < 12; i++) huge[i] = 0xff;  // every other count 65,535, nothing there
    const std::vector<uint8_t> hdr = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    auto msg = [&](std::vector<uint8_t> body, std::vector<uint8_t> h) {
        h.insert(h.end(), body.begin(), body.end());
        return h;
    };
    std::vector<uint8_t> label64 = {64};
    label64.insert(label64.end(), 64, 'a');
    label64.insert(label64.end(), {4, 'v', 'e', 'x', 'o', 0, 0, 1, 0, 1});
    // Fault: a query whose question could not be read got no answer at all, so the client
    // waited out its time-out; now every query with a readable header is answered FORMERR,
    // the id and RD echoed and nothing else.
    const int FORMERR = 1;
    struct Case {
        const char *what;
        std::vector<uint8_t> m;
        bool answered;
        int rcode;
    } cases[] = {
        {"short header", {0x12, 0x34, 0x01}, false, 0},
        {"truncated question", std::vector<uint8_t>(good.begin(), good.end() - 3), true, FORMERR},
        {"no question", msg({}, {0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), true, FORMERR},
        {"header only", std::vector<uint8_t>(hdr.begin(), hdr.end()), true, FORMERR},
        {"two questions, the second unreadable", [&] {
             auto m = good;
             m[5] = 2;
             return m;
         }(), true, FORMERR},
        {"huge counts", huge, true, 0},
        {"pointer loop", msg({0xc0, 12, 0, 1, 0, 1}, hdr), true, FORMERR},
        {"pointer past end", msg({0xc0, 0xf0, 0, 1, 0, 1}, hdr), true, FORMERR},
        {"label length 64", msg(label64, hdr), true, FORMERR},
        {"label length 191", msg({191, 'a', 0, 0, 1, 0, 1}, hdr), true, FORMERR},
        {"dot inside a label",
         msg({5, 's', 'h', '.', 'o', 'p', 4, 'v', 'e', 'x', 'o', 0, 0, 28, 0, 1}, hdr), true, FORMERR},
        {"zero byte inside a label",
         msg({5, 's', 'h', 'o', 'p', 0, 4, 'v', 'e', 'x', 'o', 0, 0, 28, 0, 1}, hdr), true, FORMERR},
        {"a response", dt::query("shop.vexo", 28, 0x1234, 0, 0x8100), false, 0},
        {"a malformed response", msg({}, {0x12, 0x34, 0x81, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0},
        {"opcode STATUS", dt::query("shop.vexo", 28, 0x1234, 0, 0x1000), true, 4},
        {"opcode NOTIFY", dt::query("shop.vexo", 6, 0x1234, 0, 0x2000), true, 4},
        // Zone transfers are refused, not answered as an empty zone.
        {"AXFR", dt::query("shop.vexo", 252), true, 5},
        {"IXFR", dt::query("shop.vexo", 251), true, 5},
    };
    for (auto &c : cases) {
        // A dropped message gets nothing; the good query after it shows the server went on.
        auto r = udp_ask(c.m, c.answered ? 2000 : 400);
        if (c.answered) {
            ASSERT_FALSE(r.empty()) << c.what;
            EXPECT_EQ(dt::rcode(r), c.rcode) << c.what;
            EXPECT_EQ(r[0], 0x12) << c.what;
            EXPECT_EQ(r[1], 0x34) << c.what;
            EXPECT_EQ(r[2] & 0x80, 0x80) << c.what;               // a response
            EXPECT_EQ(r[2] & 0x01, c.m[2] & 0x01) << c.what;      // RD as asked
            EXPECT_EQ(r[2] & 0x04, c.rcode == 0 ? 0x04 : 0) << c.what;  // AA for zone data only
            if (c.rcode == FORMERR) {
                EXPECT_EQ(r.size(), 12u) << c.what;
            }
        } else {
            EXPECT_TRUE(r.empty()) << c.what;
        }
        expect_alive();
    }
    // The same over TCP: FORMERR, then the connection goes on.
    {
        dt::Tcp t(port);
        ASSERT_TRUE(t.send_msg(msg({0xc0, 12, 0, 1, 0, 1}, hdr)));
        auto r = t.recv_msg();
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(dt::rcode(r), FORMERR);
        ASSERT_TRUE(t.send_msg(dt::query("shop.vexo", 252, 0x99)));
        r = t.recv_msg();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(dt::rcode(r), 5);
        ASSERT_TRUE(t.send_msg(good));
        EXPECT_EQ(dt::ancount(t.recv_msg()), 1);
    }
    // Garbage after the question is answered.
    auto g = good;
    g[11] = 1;  // one additional record that is not there
    g.insert(g.end(), {0xde, 0xad, 0xbe, 0xef, 0x99});
    auto r = udp_ask(g);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(dt::ancount(r), 1);
    // Over 4,096 bytes: dropped.
    auto big = good;
    big.resize(5000, 0);
    EXPECT_TRUE(udp_ask(big, 400).empty());
    expect_alive();
}

TEST_F(DnsServer, TcpClientsAreBoundedAndNeverBlockUdp) {
    // Deadlines far away at first: whatever ends a connection here is not a deadline.
    restart(600000);
    // Length 0 ends the connection.
    {
        dt::Tcp t(port);
        ASSERT_GE(t.fd, 0);
        ASSERT_TRUE(t.send_raw({0, 0}));
        EXPECT_TRUE(t.closed_within(60000));
    }
    // Several queries on one connection, two of them in one segment.
    {
        dt::Tcp t(port);
        auto a = dt::query("shop.vexo", 1, 1), b = dt::query("blog.shop.vexo", 1, 2);
        std::vector<uint8_t> both = {0, (uint8_t)a.size()};
        both.insert(both.end(), a.begin(), a.end());
        both.push_back(0);
        both.push_back((uint8_t)b.size());
        both.insert(both.end(), b.begin(), b.end());
        ASSERT_TRUE(t.send_raw(both));
        auto r1 = t.recv_msg(), r2 = t.recv_msg();
        ASSERT_FALSE(r1.empty());
        ASSERT_FALSE(r2.empty());
        EXPECT_EQ(r1[1], 1);
        EXPECT_EQ(r2[1], 2);
        ASSERT_TRUE(t.send_msg(dt::query("shop.vexo", 28, 3)));
        auto r3 = t.recv_msg();
        ASSERT_FALSE(r3.empty());
        EXPECT_EQ(r3[1], 3);
        // A message too short for a header ends the connection.
        ASSERT_TRUE(t.send_msg({1, 2, 3}));
        EXPECT_TRUE(t.closed_within(60000));
    }
    restart(800);
    // A half-sent message left open, and a trickling client: UDP is answered meanwhile, and
    // both go once their query is not whole in time, however often the trickler sends.
    {
        dt::Tcp half(port), trickle(port);
        auto q = dt::query("shop.vexo", 1);
        std::vector<uint8_t> framed = {0, (uint8_t)q.size()};
        framed.insert(framed.end(), q.begin(), q.end());
        ASSERT_TRUE(half.send_raw(std::vector<uint8_t>(framed.begin(), framed.begin() + 7)));
        auto t0 = std::chrono::steady_clock::now();
        size_t sent = 0;
        bool half_closed = false, trickle_closed = false;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
            if (!trickle_closed && sent < framed.size() - 1) trickle.send_raw({framed[sent++]});
            auto r = udp_ask(dt::query("shop.vexo", 28));
            EXPECT_FALSE(r.empty());
            if (!half_closed && half.closed_within(0)) half_closed = true;
            if (!trickle_closed && trickle.closed_within(50)) trickle_closed = true;
            if (half_closed && trickle_closed) break;
        }
        EXPECT_TRUE(half_closed);
        EXPECT_TRUE(trickle_closed);
        EXPECT_LT(sent, framed.size() - 1);  // the trickler never got its query whole
    }
}

// Fault: sixteen clients trickling a byte every 2 s held every TCP slot and a real query
// waited for the first of them to time out (29 s). Now the pool is larger, and when every
// slot is held the connection idle longest makes room: the query is answered at once.
TEST_F(DnsServer, TcpTricklersCannotHoldTheSlots) {
    srv.tcp_query_ms = 600000;  // no deadline to rescue the slots within the test
    std::vector<std::unique_ptr<dt::Tcp>> slow;
    auto q = dt::query("shop.vexo", 1, 7);
    for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
        slow.push_back(std::make_unique<dt::Tcp>(port));
        ASSERT_GE(slow.back()->fd, 0);
        ASSERT_TRUE(slow.back()->send_raw({0, (uint8_t)q.size(), q[0]}));
    }
    // Every slot is taken (each trickler has been accepted and sent a first byte): the
    // first one's bytes are answered once complete, so the server holds it.
    {
        std::vector<uint8_t> rest(q.begin() + 1, q.end());
        ASSERT_TRUE(slow[0]->send_raw(rest));
        auto r = slow[0]->recv_msg(60000);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[1], 7);
    }
    std::vector<std::unique_ptr<dt::Tcp>> real;  // kept open: each round finds every slot held
    for (int round = 0; round < 3; round++) {
        real.push_back(std::make_unique<dt::Tcp>(port));
        ASSERT_TRUE(real.back()->send_msg(dt::query("blog.shop.vexo", 1, 0x50 + round)));
        auto r = real.back()->recv_msg(60000);
        ASSERT_FALSE(r.empty()) << "round " << round;
        EXPECT_EQ(r[1], 0x50 + round);
        EXPECT_EQ(dt::ancount(r), 1);
    }
    // The ones made room for were the idle longest: slow[1], slow[2], slow[3] (slow[0] had
    // its whole query answered since, and the connections of the rounds came later).
    for (int i = 1; i <= 3; i++) EXPECT_TRUE(slow[i]->closed_within(60000)) << i;
    EXPECT_FALSE(slow[0]->closed_within(0));
    EXPECT_FALSE(slow[DNSD_TCP_MAX_CLIENTS - 1]->closed_within(0));
    expect_alive();
}

TEST_F(DnsServer, UdpPortCannotBeShared) {
    // Another socket asking for SO_REUSEADDR cannot bind the server's UDP port.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_LT(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);
    // Nor can a second server.
    dnsd_server other;
    dnsd_core_init(&other, fake_zone, &fz);
    vt::StderrCapture cap;
    EXPECT_EQ(dnsd_core_bind(&other, "127.0.0.1", port), -1);
    EXPECT_EQ(dnsd_core_bind(&other, "localhost", port), -1);
    fflush(stderr);
    EXPECT_NE(cap.text().find("bind dns/udp: "), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("dnsd: bad bind address 'localhost'"), std::string::npos);
    EXPECT_EQ(other.udp_fd, -1);
    EXPECT_EQ(other.tcp_fd, -1);
    dnsd_core_free(&other);
}

// The answer path without sockets: limits and the loopback override.
TEST(DnsAnswer, LimitsAndPins) {
    FakeZones fz;
    fz.add("shop", "@", "A", 300, "1.2.3.4");
    fz.add("shop", "_443._TCP", "TLSA", 3600, PIN);
    dnsd_server s;
    dnsd_core_init(&s, fake_zone, &fz);
    EXPECT_EQ(has_443_tlsa(nullptr, ""), 0);
    {
        static zone_view z;
        fz.add("pins", "_443._tcp.blog", "TLSA", 1, PIN);
        fake_zone(&fz, "pins", &z);
        EXPECT_EQ(has_443_tlsa(&z, "BLOG"), 1);
        EXPECT_EQ(has_443_tlsa(&z, ""), 0);
        EXPECT_EQ(has_443_tlsa(&z, "blo"), 0);
        EXPECT_EQ(has_443_tlsa(&z, ("blog" + std::string(100, 'x')).c_str()), 0);
    }
    uint8_t out[4096];
    auto m = dt::query("SHOP.vexo", 1, 9, 100);  // EDNS size below 512 is raised to 512
    dns_query q;
    ASSERT_EQ(dns_parse_query(m.data(), m.size(), &q), 0);
    EXPECT_EQ(q.edns, 1);
    EXPECT_EQ(q.edns_size, 100);
    EXPECT_STREQ(q.name, "shop.vexo");
    EXPECT_STREQ(q.name_sent, "SHOP.vexo");
    int n = dnsd_core_answer(&s, &q, out, sizeof out, 0);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> r(out, out + n);
    EXPECT_EQ(dt::ancount(r), 1);
    EXPECT_EQ(dt::arcount(r), 1);
    EXPECT_EQ(r[n - 11 - 4], 127);  // 127.0.0.1 then the 11-byte OPT
    s.loopback = 0;
    n = dnsd_core_answer(&s, &q, out, sizeof out, 0);
    r.assign(out, out + n);
    EXPECT_EQ(dt::ancount(r), 1);
    // A verbose server prints each query in the top-level label.
    s.verbose = 1;
    vt::StderrCapture cap;
    dnsd_core_answer(&s, &q, out, sizeof out, 1);
    fflush(stderr);
    EXPECT_NE(cap.text().find("query shop.vexo \xe2\x86\x92 apex=shop sub=@ owned=1 edns=1 tcp=1"),
              std::string::npos)
        << cap.text();
    dnsd_core_free(&s);
}
