// The local DNS server over a real zone store and chain db: answers come from memory (no
// SQL statement per query) and follow the store and the chain once they change; dnspython
// parses every answer of a zone holding every record type; glibc resolves a CNAME label
// through our NSS module.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/db_damage.h"
#include "common/proc_util.h"
#include "dns/dns_state.h"
#include "dns/dnsd.h"
#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "statemachine/sm.h"
#include "tests/dns/dnsd_fixture.h"
#include "zs_fixture.h"

using namespace zt;

namespace {

Bytes block_hash(int64_t h) {
    Bytes b(32);
    uint8_t in[9] = {'b', (uint8_t)h, (uint8_t)(h >> 8)};
    zs_sha256(in, sizeof in, b.data());
    return b;
}

// A chain db written by the chain db code, and a zone store written through admission by
// the publisher's own connections.
struct Plane {
    vt::TempDir dir;
    std::string chain_path = dir.path + "/vxo.db", store_path = dir.path + "/dns-vxo.db";
    sqlite3 *db = idx_db_open(chain_path.c_str());
    sm_state *st = sm_new(0);
    int64_t tip = 100;
    zs_state *writer = nullptr;
    dns_chain *writer_chain = nullptr;
    zs_oracle writer_oc{};
    Key owner = key(0);
    char err[128] = "";

    Plane() {
        for (int64_t h = 0; h <= tip; h++) idx_db_block_put(db, h, block_hash(h).data(), 1000 + h, 0, 0, 0);
        idx_db_save_sync(db, tip, block_hash(tip).data());
        own("shop", 0);
        own("cafe", 0);
        writer = zs_state_open(store_path.c_str());
        writer_chain = dns_chain_open(chain_path.c_str());
        dns_chain_oracle(&writer_oc, writer_chain);
    }
    ~Plane() {
        zs_state_close(writer);
        dns_chain_close(writer_chain);
        sm_free(st);
        idx_db_close(db);
    }
    // The ownership starts at the given height (10 for the first owners: well below the
    // anchors of their publications).
    void own(const char *name, int k, int64_t lease_left = 10000000, int64_t since = 10) {
        sm_row *r = sm_lookup(st, name);
        if (!r) r = sm_add_name(st, name, strlen(name));
        memcpy(r->owner, key(k).h160.data(), 20);
        r->lease_expiry = net_now() + lease_left;
        idx_db_epochs_update(db, st, since);
        ASSERT_EQ(idx_db_project(db, st), 1);
    }
    void next_block() {
        tip++;
        idx_db_block_put(db, tip, block_hash(tip).data(), 1000 + tip, 0, 0, 0);
        idx_db_save_sync(db, tip, block_hash(tip).data());
    }
    int put(const char *name, const char *label, const char *type, const std::string &rdata, int k = 0) {
        zone_record r;
        if (zone_build_rec(label, type, 300, rdata.c_str(), &r) != 0) return -99;
        Key kk = key(k);
        dns_signer sg{kk.sec.data(), kk.pub.data(), 0, nullptr, 0};
        err[0] = 0;
        return dns_state_put(writer, writer_oc, name, &r, &sg, err, sizeof err);
    }
};

// The chain oracle with every question counted.
struct CountingOracle {
    zs_oracle in{};
    int calls = 0;
    static CountingOracle *of(void *c) { return (CountingOracle *)c; }
    static int owner(void *c, const char *n, uint8_t o[20]) { return of(c)->calls++, oc_owner(of(c)->in.ctx, n, o); }
    static int header(void *c, uint32_t h, uint8_t o[32]) { return of(c)->calls++, oc_header(of(c)->in.ctx, h, o); }
    static uint32_t tip(void *c) { return of(c)->calls++, oc_tip(of(c)->in.ctx); }
    static uint32_t epoch(void *c, const char *n) { return of(c)->calls++, oc_epoch(of(c)->in.ctx, n); }
    static int lease(void *c, const char *n, uint8_t o[20], int64_t *e) {
        return of(c)->calls++, oc_lease(of(c)->in.ctx, n, o, e);
    }
    static uint64_t stamp(void *c) { return of(c)->calls++, oc_stamp(of(c)->in.ctx); }
    zs_oracle oracle() { return {this, owner, header, tip, epoch, lease, stamp}; }
};

int count_stmt(unsigned, void *ctx, void *, void *) {
    ++*(int *)ctx;
    return 0;
}

// The server's own connections, as the resolver thread holds them.
struct Server {
    zs_state *store;
    dns_chain *chain;
    CountingOracle co;
    dnsd_server srv;
    int store_stmts = 0;
    explicit Server(const Plane &p) {
        store = zs_state_open(p.store_path.c_str());
        chain = dns_chain_open(p.chain_path.c_str());
        dns_chain_oracle(&co.in, chain);
        dnsd_core_init_store(&srv, store, co.oracle());
        sqlite3_trace_v2(zs_state_db(store), SQLITE_TRACE_STMT, count_stmt, &store_stmts);
    }
    // Answers on a free loopback port from a thread of its own until the server goes; the
    // port, or 0.
    std::atomic<bool> stop{false};
    std::thread poller;
    int listen() {
        const int port = vt::free_port();
        if (dnsd_core_bind(&srv, "127.0.0.1", port) != 0) return 0;
        poller = std::thread([this] {
            while (!stop) dnsd_core_poll(&srv, 50);
        });
        return port;
    }
    void stop_listening() {
        stop = true;
        if (poller.joinable()) poller.join();
    }
    ~Server() {
        stop_listening();
        dnsd_core_free(&srv);
        zs_state_close(store);
        dns_chain_close(chain);
    }
    // Every read the server made of the store or the chain.
    int reads() const { return store_stmts + co.calls; }
    struct Answer {
        int rcode = -1, an = 0, ns = 0;
        bool aa = false;
        std::vector<std::string> rdata;  // hex of each answer's rdata
    };
    Answer ask(const std::string &name, uint16_t type) {
        auto m = dt::query(name, type);
        uint8_t out[4096];
        int n = dnsd_core_handle(&srv, m.data(), m.size(), out, sizeof out, 0);
        Answer a;
        if (n <= 0) return a;
        std::vector<uint8_t> r(out, out + n);
        a.rcode = dt::rcode(r);
        a.aa = r[2] & 0x04;
        a.an = dt::ancount(r);
        a.ns = r[8] << 8 | r[9];
        size_t off = 12;
        char lower[256];
        read_name(r.data(), r.size(), &off, lower, nullptr);
        off += 4;
        for (int i = 0; i < a.an; i++) {
            read_name(r.data(), r.size(), &off, lower, nullptr);
            size_t rdlen = (size_t)(r[off + 8] << 8 | r[off + 9]);
            a.rdata.push_back(vt::to_hex(r.data() + off + 10, rdlen));
            off += 10 + rdlen;
        }
        return a;
    }
};

bool have(const char *tool) {
    return vt::run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

}  // namespace

// Fault: every query looked the owner up in the chain db and read the zone from the store.
// Now the server reads a name once and answers from memory until the store or the chain
// changes; a lease that ends is seen at once, without a read.
TEST(DnsMemory, AnswersFromMemoryUntilTheStoreOrTheChainMoves) {
    Plane p;
    ASSERT_EQ(p.put("shop", "@", "A", "1.2.3.4"), 1) << p.err;
    ASSERT_EQ(p.put("shop", "www", "A", "5.6.7.8"), 1) << p.err;
    ASSERT_EQ(p.put("shop", "alias", "CNAME", "www.shop.vexo."), 1) << p.err;
    Server s(p);
    dnsd_core_refresh(&s.srv);
    struct Q {
        std::string name;
        uint16_t type;
        int rcode;
        std::vector<std::string> rdata;
    } qs[] = {
        {"shop.vexo", 1, 0, {"01020304"}},
        {"www.shop.vexo", 1, 0, {"05060708"}},
        {"alias.shop.vexo", 1, 0, {"037777770473686f70047665786f00", "05060708"}},
        {"nope.shop.vexo", 1, 3, {}},
        {"cafe.vexo", 1, 0, {}},  // owned, nothing published
        {"nobody.vexo", 1, 3, {}},
    };
    for (auto &q : qs) {
        auto a = s.ask(q.name, q.type);
        EXPECT_EQ(a.rcode, q.rcode) << q.name;
        EXPECT_EQ(a.rdata, q.rdata) << q.name;
    }
    int after_first = s.reads();
    EXPECT_GT(after_first, 0);
    for (int round = 0; round < 200; round++)
        for (auto &q : qs) ASSERT_EQ(s.ask(q.name, q.type).rcode, q.rcode) << q.name;
    EXPECT_EQ(s.reads(), after_first) << "the query path read the store or the chain";
    // A look for changes when nothing changed costs two reads and drops nothing.
    dnsd_core_refresh(&s.srv);
    int after_look = s.reads();
    EXPECT_LE(after_look - after_first, 2);
    for (auto &q : qs) s.ask(q.name, q.type);
    EXPECT_EQ(s.reads(), after_look);

    // A new publication (the next block lets the key be written again): the old answer
    // stands until the server looks, then the new one.
    p.next_block();
    ASSERT_EQ(p.put("shop", "www", "A", "5.6.7.9"), 1) << p.err;
    EXPECT_EQ(s.ask("www.shop.vexo", 1).rdata, std::vector<std::string>{"05060708"});
    dnsd_core_refresh(&s.srv);
    EXPECT_EQ(s.ask("www.shop.vexo", 1).rdata, std::vector<std::string>{"05060709"});
    EXPECT_EQ(s.ask("alias.shop.vexo", 1).rdata.back(), "05060709");

    // The name changes hands: the stored records are the old owner's, so none are served.
    p.next_block();
    p.own("shop", 1, 10000000, p.tip);
    dnsd_core_refresh(&s.srv);
    auto a = s.ask("shop.vexo", 1);
    EXPECT_EQ(a.rcode, 0);
    EXPECT_EQ(a.an, 0);
    EXPECT_EQ(a.ns, 1);  // the zone's SOA
    EXPECT_EQ(s.ask("www.shop.vexo", 1).rcode, 3);

    // A lease that runs out between two looks: NXDOMAIN at once, from memory.
    p.own("cafe", 0, 30);
    dnsd_core_refresh(&s.srv);
    EXPECT_EQ(s.ask("cafe.vexo", 1).rcode, 0);
    int before = s.reads();
    net_clock_advance(31);
    EXPECT_EQ(s.ask("cafe.vexo", 1).rcode, 3);
    net_clock_reset();
    EXPECT_EQ(s.reads(), before);
}

// A chain db whose `names` page is damaged: the server says SERVFAIL (not a "no such name"
// a resolver would keep) and asks the chain again next time; the daily sweep and a publication
// drop and admit nothing.
TEST(DnsMemory, ADamagedChainIsServfailAndLosesNoRecord) {
    Plane p;
    ASSERT_EQ(p.put("shop", "@", "A", "1.2.3.4"), 1) << p.err;
    ASSERT_TRUE(vt::damage_last_leaf(p.chain_path, "names"));
    Server s(p);
    dnsd_core_refresh(&s.srv);
    for (int round = 0; round < 2; round++) {
        const int before = s.reads();
        auto a = s.ask("shop.vexo", 1);
        EXPECT_EQ(a.rcode, 2) << "round " << round;
        EXPECT_FALSE(a.aa) << "a failure is not an authoritative answer";
        EXPECT_GT(s.reads(), before) << "a failed read was kept";
    }
    if (have("dig")) {  // and so a real resolver sees it
        const int port = s.listen();
        ASSERT_NE(port, 0);
        auto r = vt::run_cmd({"dig", "+time=2", "+tries=2", "@127.0.0.1", "-p", std::to_string(port), "shop.vexo", "A"}, 20);
        s.stop_listening();  // the store is this thread's again
        EXPECT_NE(r.out.find("status: SERVFAIL"), std::string::npos) << r.out;
    }
    dns_chain *chain = dns_chain_open(p.chain_path.c_str());
    ASSERT_NE(chain, nullptr);
    zs_oracle oc{};
    dns_chain_oracle(&oc, chain);
    uint8_t owner[20];
    EXPECT_EQ(oc_owner(chain, "shop", owner), -1);
    EXPECT_EQ(dns_state_sweep(s.store, oc), -1);
    static zone_view z;
    EXPECT_EQ(dns_state_zone(s.store, "shop", &z), 1);
    zone_record r;
    ASSERT_EQ(zone_build_rec("www", "A", 300, "5.6.7.8", &r), 0);
    Key k = key(0);
    dns_signer sg{k.sec.data(), k.pub.data(), 0, nullptr, 0};
    char err[128] = "";
    EXPECT_EQ(dns_state_put(s.store, oc, "shop", &r, &sg, err, sizeof err), 0);
    EXPECT_STREQ(err, "chain db unreadable");
    dns_chain_close(chain);
}

// A damaged page of the zone store: SERVFAIL, not an empty zone kept until the store moves.
TEST(DnsMemory, ADamagedZoneStoreIsServfail) {
    Plane p;
    ASSERT_EQ(p.put("shop", "@", "A", "1.2.3.4"), 1) << p.err;
    ASSERT_TRUE(vt::damage_last_leaf(p.store_path, "st_rows"));
    Server s(p);
    dnsd_core_refresh(&s.srv);
    for (int round = 0; round < 2; round++) EXPECT_EQ(s.ask("shop.vexo", 1).rcode, 2) << "round " << round;
    EXPECT_EQ(s.ask("nobody.vexo", 1).rcode, 3);
}

// The same through the sockets: a publication shows in the answers once the server has
// looked (within a few milliseconds of the next query), with no restart.
TEST(DnsMemory, ServedOverUdpSeesAPublication) {
    if (!have("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    Plane p;
    ASSERT_EQ(p.put("shop", "www", "A", "5.6.7.8"), 1) << p.err;
    Server s(p);
    const int port = s.listen();
    ASSERT_NE(port, 0);
    auto dig = [&](const char *name) {
        return vt::run_cmd({"dig", "+short", "+time=2", "+tries=2", "@127.0.0.1", "-p", std::to_string(port), name, "A"},
                           20)
            .out;
    };
    EXPECT_EQ(dig("www.shop.vexo"), "5.6.7.8\n");
    p.next_block();
    ASSERT_EQ(p.put("shop", "www", "A", "5.6.7.9"), 1) << p.err;
    ASSERT_EQ(p.put("shop", "blog", "A", "9.9.9.9"), 1) << p.err;
    // Each answer is looked up afresh by dig: the first after the server's next look.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; i++) seen = dig("www.shop.vexo") == "5.6.7.9\n";
    EXPECT_TRUE(seen);
    EXPECT_EQ(dig("blog.shop.vexo"), "9.9.9.9\n");
}

// Every record type the record builder knows, published through admission, answered over
// UDP and TCP: dnspython parses every answer (it refuses a malformed record or message).
TEST(DnsMemory, DnspythonParsesEveryAnswer) {
    if (vt::run_cmd({"/usr/bin/python3", "-c", "import dns.query"}, 20).status != 0)
        GTEST_SKIP() << "python3-dnspython not installed";
    Plane p;
    const std::string pin = std::string(64, 'c'), fp = std::string(64, 'd');
    struct R {
        const char *label, *type;
        std::string rdata;
    } recs[] = {
        {"@", "A", "93.184.216.34"},
        {"@", "AAAA", "2001:db8::7"},
        {"@", "MX", "10 mail.shop.vexo."},
        {"@", "NS", "ns1.example.net."},
        {"@", "TXT", "\"v=spf1 -all\""},
        {"@", "TYPE257", "0005697373756563612e6578616d706c65"},  // CAA 0 issue "ca.example"
        {"@", "TYPE65", "000100000100030268320003000201bb"},     // HTTPS 1 . alpn=h2 port=443
        {"_443._tcp", "TLSA", "3 1 1 " + pin},
        {"_sip._tcp", "SRV", "000a000513c4037369700473686f70047665786f00"},
        {"ssh", "SSHFP", "4 2 " + fp},
        {"mail", "A", "10.0.0.25"},
        {"www", "CNAME", "shop.vexo."},
        {"p", "PTR", "host.example."},
        {"key", "OPENPGPKEY", "99000d04"},
        {"x", "TYPE65280", "00ff00ff"},
    };
    for (auto &r : recs) ASSERT_EQ(p.put("shop", r.label, r.type, r.rdata), 1) << r.type << " " << p.err;
    // A malformed SRV stored before the publisher checked (another program wrote it): left
    // out of every answer rather than breaking them.
    {
        zone_record bad;
        memset(&bad, 0, sizeof bad);
        snprintf(bad.label, sizeof bad.label, "_old._tcp");
        bad.type = DNS_T_SRV;
        bad.ttl = 60;
        bad.rdlen = 6;
        uint8_t k[80], value[16];
        int kn = dns_key_pack(bad.label, bad.type, k, sizeof k);
        int vn = dns_payload_pack(60, bad.rdata, 6, value, sizeof value);
        dns_signer sg{p.owner.sec.data(), p.owner.pub.data(), 0, nullptr, 0};
        ASSERT_EQ(op_emit(p.writer, p.writer_oc, ZS_PUT, "shop", k, (size_t)kn, value, (size_t)vn, &sg, p.err,
                          sizeof p.err),
                  1)
            << p.err;
    }
    Server s(p);
    const int port = s.listen();
    ASSERT_NE(port, 0);
    std::string input;
    std::map<std::string, std::string> want;  // "name TYPE" -> "RCODE an=.. ns=.."
    for (auto &r : recs) {
        std::string name = std::string(strcmp(r.label, "@") ? std::string(r.label) + "." : "") + "shop.vexo";
        std::string t = r.type == std::string("TYPE257") ? "CAA" : r.type == std::string("TYPE65") ? "HTTPS" : r.type;
        input += name + " " + t + "\n";
        // The apex A is steered to the proxy (the name pins port 443): still one answer.
        want[name + " " + t] = "NOERROR an=1 ns=0";
    }
    struct Extra {
        std::string q, want;
    } extra[] = {
        {"shop.vexo ANY", "NOERROR an=8 ns=0"},  // the apex records but its A, the SOA, the proxy's A
        {"shop.vexo SOA", "NOERROR an=1 ns=0"},
        {"www.shop.vexo A", "NOERROR an=2 ns=0"},  // the CNAME and the proxy's A
        {"www.shop.vexo TXT", "NOERROR an=2 ns=0"},
        {"www.shop.vexo SRV", "NOERROR an=1 ns=1"},
        {"_tcp.shop.vexo A", "NOERROR an=0 ns=1"},
        {"_old._tcp.shop.vexo SRV", "NXDOMAIN an=0 ns=1"},  // nothing servable there
        {"nope.shop.vexo A", "NXDOMAIN an=0 ns=1"},
        {"gone.vexo A", "NXDOMAIN an=0 ns=1"},
        {"vexo SOA", "NOERROR an=1 ns=0"},  // the top-level label's zone
        {"vexo NS", "NOERROR an=1 ns=0"},
        {"shop.vexo AXFR", "REFUSED an=0 ns=0"},
        {"example.com A", "REFUSED an=0 ns=0"},
    };
    for (auto &e : extra) {
        input += e.q + "\n";
        want[e.q] = e.want;
    }
    auto r = vt::run_cmd({"/usr/bin/python3", VEXONET_SOURCE_DIR "/tests/dns/answers_dnspython.py", std::to_string(port)},
                         120, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string how, name, type, rest;
        f >> how >> name >> type;
        std::getline(f, rest);
        std::string key = name + " " + type;
        ASSERT_TRUE(want.count(key)) << line;
        EXPECT_EQ(rest.substr(1, want[key].size()), want[key]) << how << " " << line;
        seen++;
    }
    EXPECT_EQ(seen, 2 * (int)want.size()) << r.out;
}

// Fault: a label holding only a CNAME could not be reached through the system resolver (the
// server answered the CNAME alone and the NSS module kept only A records). glibc's getent, in
// mount and network namespaces of its own, through our module in the hosts line.
TEST(DnsMemory, GlibcFollowsACnameThroughTheModule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mount and network namespaces)";
    std::string nss_dir = std::string(VEXONET_BINARY_DIR) + "/nss";
    if (!std::filesystem::exists(nss_dir + "/libnss_vexo.so.2")) GTEST_SKIP() << "libnss_vexo.so.2 not built";
    for (const char *t : {"unshare", "getent", "mount", "ip"})
        if (!have(t)) GTEST_SKIP() << t << " not installed";
    if (vt::run_cmd({"unshare", "-m", "-n", "true"}, 10).status != 0) GTEST_SKIP() << "cannot make namespaces";

    vt::TempDir t;
    std::string dh = std::string(VEXONET_BINARY_DIR) + "/tests/dns_harness";
    std::string store = t.path + "/dns-vxo.db", owners = t.path + "/owners.txt";
    std::ofstream(owners) << "shop " << vt::FIXTURE_KEYS[0].h160 << "\ncafe " << vt::FIXTURE_KEYS[0].h160 << "\n";
    for (std::vector<std::string> rec : {
             std::vector<std::string>{"shop", "@", "A", "300", "93.184.216.34"},
             {"shop", "_443._tcp", "TLSA", "3600", "3", "1", "1", std::string(64, 'c')},
             {"shop", "www", "A", "300", "5.6.7.8"},
             {"shop", "alias", "CNAME", "300", "www.shop.vexo."},  // in the zone
             {"shop", "pinned", "CNAME", "300", "Shop.vexo."},     // to the pinned apex
             {"shop", "cross", "CNAME", "300", "www.cafe.vexo."},  // another name's zone
             {"shop", "out", "CNAME", "300", "www.example.com."},  // out of .vexo
             {"shop", "loop", "CNAME", "300", "loop2.shop.vexo."},
             {"shop", "loop2", "CNAME", "300", "loop.shop.vexo."},
             {"cafe", "www", "A", "300", "10.1.2.3"},
         }) {
        std::vector<std::string> argv = {dh, "publish", store, "--test", owners + ":100", vt::FIXTURE_KEYS[0].secret};
        argv.insert(argv.end(), rec.begin(), rec.end());
        auto pr = vt::run_cmd(argv, 60);
        ASSERT_EQ(pr.out, "1\n") << rec[1] << " " << pr.err;
    }
    int port = vt::free_port();
    std::ofstream(t.path + "/resolver.conf") << "port=" << port << "\n";
    std::ofstream(t.path + "/nsswitch.conf") << "passwd: files\ngroup: files\nhosts: files vexo [NOTFOUND=return] dns\n";
    const char *script = R"SH(
T=$1 DH=$2 PORT=$3
ip link set lo up || exit 3
mount --bind "$T/nsswitch.conf" /etc/nsswitch.conf || exit 4
"$DH" serve "$T/dns-vxo.db" --test "$T/owners.txt:100" "$PORT" 2>"$T/dns.log" & d=$!
i=0
while [ $i -lt 400 ] && ! grep -q 'resolver on' "$T/dns.log"; do i=$((i+1)); sleep 0.05; done
for n in alias.shop.vexo pinned.shop.vexo cross.shop.vexo out.shop.vexo loop.shop.vexo www.shop.vexo; do
  echo "hosts $n rc=$(getent hosts "$n" > "$T/out"; echo $?) $(tr -s ' \t' ' ' < "$T/out")"
  echo "ahosts $n rc=$(getent ahosts "$n" > "$T/out"; echo $?) $(head -n 1 "$T/out" | tr -s ' \t' ' ')"
done
kill $d
wait $d 2>/dev/null
exit 0
)SH";
    auto r = vt::run_cmd({"env", "LD_LIBRARY_PATH=" + nss_dir, "VEXONET_RESOLVER_CONF=" + t.path + "/resolver.conf",
                          "unshare", "-m", "-n", "/bin/sh", "-c", script, "sh", t.path, dh, std::to_string(port)},
                         120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char *want[] = {
        "hosts alias.shop.vexo rc=0 5.6.7.8 www.shop.vexo alias.shop.vexo\n",
        "ahosts alias.shop.vexo rc=0 5.6.7.8 STREAM www.shop.vexo\n",
        "hosts pinned.shop.vexo rc=0 127.0.0.1 shop.vexo pinned.shop.vexo\n",
        "ahosts pinned.shop.vexo rc=0 127.0.0.1 STREAM shop.vexo\n",
        "hosts cross.shop.vexo rc=0 10.1.2.3 www.cafe.vexo cross.shop.vexo\n",
        "ahosts cross.shop.vexo rc=0 10.1.2.3 STREAM www.cafe.vexo\n",
        "hosts out.shop.vexo rc=2 \n",
        "ahosts out.shop.vexo rc=2 \n",
        "hosts loop.shop.vexo rc=2 \n",
        "hosts www.shop.vexo rc=0 5.6.7.8 www.shop.vexo\n",
    };
    for (const char *w : want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out << r.err;
}
