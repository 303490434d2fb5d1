// The local DNS server on loopback: real clients (dig, kdig, drill) asking a table of names,
// and bad input sent byte by byte, over UDP and TCP.
#include <atomic>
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
        fz.add("shop", "blog", "A", 300, "5.6.7.8");
        fz.add("shop", "c", "CNAME", 300, "shop.vexo.");
        fz.add("shop", "t", "TXT", 300, "only");
        fz.add("pinsub", "@", "A", 300, "9.9.9.9");
        fz.add("pinsub", "_443._tcp.blog", "TLSA", 3600, PIN);
        fz.add("pinsub", "blog", "A", 300, "5.6.7.8");
        fz.zones["bare"];  // owned, no records
        dnsd_core_init(&srv, fake_zone, &fz);
        srv.tcp_idle_ms = 800;
        srv.tcp_total_ms = 2500;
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
    // Restarts the polling thread with other TCP deadlines.
    void restart(int idle_ms, int total_ms) {
        stop = true;
        if (th.joinable()) th.join();
        srv.tcp_idle_ms = idle_ms;
        srv.tcp_total_ms = total_ms;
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
    std::vector<std::string> answers;  // "owner ttl type rdata"
    std::string raw;
};

DigOut parse_dig(const vt::RunResult &r) {
    DigOut d;
    d.status = r.status;
    d.raw = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    bool in_answer = false, in_question = false;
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
            in_question = false;
        } else if (line.empty() || line[0] == ';') {
            if (in_question && line.size() > 1 && line[0] == ';') d.question = line.substr(1);
            if (line.empty() || at("SECTION") != std::string::npos) in_answer = in_question = false;
        } else if (in_answer) {
            std::istringstream f(line);
            std::string owner, ttl, cls, type, rd, w;
            f >> owner >> ttl >> cls >> type;
            while (f >> w) rd += (rd.empty() ? "" : " ") + w;
            d.answers.push_back(owner + " " + ttl + " " + type + " " + rd);
        }
    }
    return d;
}

bool have(const char *tool) {
    return vt::run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

}  // namespace

TEST_F(DnsServer, DigAsksTheTable) {
    if (!have("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    std::string tlsa_text = "3 1 1 " + std::string(64, 'A');
    struct Case {
        std::vector<std::string> args;
        std::string rcode;
        std::vector<std::string> answers;
    } cases[] = {
        // A pinned name answers A with the proxy's loopback address, never its own A.
        {{"shop.vexo", "A"}, "NOERROR", {"shop.vexo. 60 A 127.0.0.1"}},
        {{"shop.vexo", "AAAA"}, "NOERROR", {"shop.vexo. 300 AAAA 2001:db8::1"}},
        {{"shop.vexo", "ANY"},
         "NOERROR",
         {"shop.vexo. 300 TXT \"hello\"", "shop.vexo. 300 AAAA 2001:db8::1", "shop.vexo. 60 A 127.0.0.1"}},
        // The pin is looked up for the sub label asked.
        {{"blog.shop.vexo", "A"}, "NOERROR", {"blog.shop.vexo. 300 A 5.6.7.8"}},
        {{"blog.pinsub.vexo", "A"}, "NOERROR", {"blog.pinsub.vexo. 60 A 127.0.0.1"}},
        {{"pinsub.vexo", "A"}, "NOERROR", {"pinsub.vexo. 300 A 9.9.9.9"}},
        {{"_443._tcp.shop.vexo", "TLSA"}, "NOERROR", {"_443._tcp.shop.vexo. 3600 TLSA " + tlsa_text}},
        // No current owner (lapsed or changed hands) and unknown labels.
        {{"gone.vexo", "A"}, "NXDOMAIN", {}},
        {{"nosuch.shop.vexo", "A"}, "NXDOMAIN", {}},
        {{"bare.vexo", "A"}, "NXDOMAIN", {}},
        {{"Bad_Name.vexo", "A"}, "NXDOMAIN", {}},
        // A sub label over 191 bytes.
        {{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".d.shop.vexo", "A"},
         "NXDOMAIN",
         {}},
        // Outside the top-level label, the label alone, another class.
        {{"example.com", "A"}, "REFUSED", {}},
        {{"vexo", "A"}, "REFUSED", {}},
        {{"shop.vexo", "A", "-c", "CH"}, "REFUSED", {}},
        // A label with other data only, and a CNAME for every type.
        {{"t.shop.vexo", "A"}, "NOERROR", {}},
        {{"c.shop.vexo", "A"}, "NOERROR", {"c.shop.vexo. 300 CNAME shop.vexo."}},
        {{"c.shop.vexo", "MX"}, "NOERROR", {"c.shop.vexo. 300 CNAME shop.vexo."}},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                         "+time=3", "+norec", "+nosplit", "+noall", "+comments", "+answer"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto d = parse_dig(vt::run_cmd(argv, 30));
        EXPECT_EQ(d.status, 0) << d.raw;
        EXPECT_EQ(d.rcode, c.rcode) << c.args[0] << "\n" << d.raw;
        EXPECT_EQ(d.answers, c.answers) << c.args[0] << "\n" << d.raw;
        EXPECT_NE(d.flags.find("aa"), std::string::npos) << d.raw;
    }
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

// Bad messages are answered or dropped, never read as another name, and a good query is
// answered right after each.
TEST_F(DnsServer, BadInputAnsweredOrDropped) {
    auto good = dt::query("shop.vexo", 28);
    auto huge = good;
    for (int i = 4; i < 12; i++) huge[i] = 0xff;  // every count 65,535, one question present
    const std::vector<uint8_t> hdr = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    auto msg = [&](std::vector<uint8_t> body, std::vector<uint8_t> h) {
        h.insert(h.end(), body.begin(), body.end());
        return h;
    };
    std::vector<uint8_t> label64 = {64};
    label64.insert(label64.end(), 64, 'a');
    label64.insert(label64.end(), {4, 'v', 'e', 'x', 'o', 0, 0, 1, 0, 1});
    struct Case {
        const char *what;
        std::vector<uint8_t> m;
        bool answered;
        int rcode;
    } cases[] = {
        {"short header", {0x12, 0x34, 0x01}, false, 0},
        {"truncated question", std::vector<uint8_t>(good.begin(), good.end() - 3), false, 0},
        {"no question", msg({}, {0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0},
        {"huge counts", huge, true, 0},
        {"pointer loop", msg({0xc0, 12, 0, 1, 0, 1}, hdr), false, 0},
        {"pointer past end", msg({0xc0, 0xf0, 0, 1, 0, 1}, hdr), false, 0},
        {"label length 64", msg(label64, hdr), false, 0},
        {"label length 191", msg({191, 'a', 0, 0, 1, 0, 1}, hdr), false, 0},
        {"dot inside a label",
         msg({5, 's', 'h', '.', 'o', 'p', 4, 'v', 'e', 'x', 'o', 0, 0, 28, 0, 1}, hdr), false, 0},
        {"zero byte inside a label",
         msg({5, 's', 'h', 'o', 'p', 0, 4, 'v', 'e', 'x', 'o', 0, 0, 28, 0, 1}, hdr), false, 0},
        {"a response", dt::query("shop.vexo", 28, 0x1234, 0, 0x8100), false, 0},
        {"opcode STATUS", dt::query("shop.vexo", 28, 0x1234, 0, 0x1000), true, 4},
        {"opcode NOTIFY", dt::query("shop.vexo", 6, 0x1234, 0, 0x2000), true, 4},
    };
    for (auto &c : cases) {
        // A dropped message gets nothing; the good query after it shows the server went on.
        auto r = udp_ask(c.m, c.answered ? 2000 : 400);
        if (c.answered) {
            ASSERT_FALSE(r.empty()) << c.what;
            EXPECT_EQ(dt::rcode(r), c.rcode) << c.what;
        } else {
            EXPECT_TRUE(r.empty()) << c.what;
        }
        expect_alive();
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
    restart(600000, 600000);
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
        // An unparsable message ends the connection.
        ASSERT_TRUE(t.send_msg({1, 2, 3}));
        EXPECT_TRUE(t.closed_within(60000));
    }
    // A half-sent message and a trickling client never hold UDP up: with their deadlines an
    // hour away, UDP is answered while both stay open.
    {
        dt::Tcp half(port), trickle(port);
        auto q = dt::query("shop.vexo", 1);
        std::vector<uint8_t> framed = {0, (uint8_t)q.size()};
        framed.insert(framed.end(), q.begin(), q.end());
        ASSERT_TRUE(half.send_raw(std::vector<uint8_t>(framed.begin(), framed.begin() + 7)));
        for (size_t sent = 0; sent < 5; sent++) {
            ASSERT_TRUE(trickle.send_raw({framed[sent]}));
            auto r = udp_ask(dt::query("shop.vexo", 28), 60000);
            EXPECT_FALSE(r.empty()) << sent;
        }
        EXPECT_FALSE(half.closed_within(0));
        EXPECT_FALSE(trickle.closed_within(0));
    }
    // Sixteen clients, each answered once and then idle, fill the slots; UDP still answers;
    // the seventeenth waits for a slot and is served once one frees.
    {
        std::vector<std::unique_ptr<dt::Tcp>> idle;
        for (int i = 0; i < DNSD_TCP_MAX_CLIENTS; i++) {
            idle.push_back(std::make_unique<dt::Tcp>(port));
            ASSERT_TRUE(idle.back()->send_msg(dt::query("shop.vexo", 1, 10 + i)));
            ASSERT_FALSE(idle.back()->recv_msg(60000).empty()) << i;
        }
        dt::Tcp extra(port);
        ASSERT_TRUE(extra.send_msg(dt::query("shop.vexo", 1, 77)));
        EXPECT_TRUE(extra.recv_msg(300).empty());
        expect_alive();
        idle.clear();
        auto r = extra.recv_msg(60000);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[1], 77);
    }
    restart(800, 2500);
    // A half-sent message left open, and a trickling client: UDP is answered meanwhile, the
    // idle one goes after its idle deadline and the trickler after its total deadline (or
    // its idle one, once it has nothing left to trickle).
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
            if (!trickle_closed && sent < framed.size() - 1) {
                trickle.send_raw({framed[sent++]});
            }
            auto r = udp_ask(dt::query("shop.vexo", 28), 60000);
            EXPECT_FALSE(r.empty());
            if (!half_closed && half.closed_within(0)) half_closed = true;
            if (!trickle_closed && trickle.closed_within(0)) trickle_closed = true;
            if (half_closed && trickle_closed) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(half_closed);
        EXPECT_TRUE(trickle_closed);
    }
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
