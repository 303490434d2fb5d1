// The DNS engine in this process (configuration, publish queue, threads) and the directory
// scanner over real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <set>
#include <thread>

#include "common/proc_util.h"
#include "common/small_disk.h"
#include "common/test_util.h"
#include "dns/dirscan.h"
#include "dns/dns_state.h"
#include "dns/dnsnet.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "wallet/wallet.h"
#include "zs_fixture.h"

using namespace zt;

namespace {

// Binary mode keeps every byte, which the size and byte-for-byte checks rely on. A file that can't
// be opened gives an empty string, so a missing file shows up as a failed comparison and not as an
// error here.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the whole content of the file. The stream is flushed and closed on return, so a boot
// that follows reads the complete text.
void spit(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// EnvGuard clears exactly this list. A test that sets another variable must add it here, or the
// value leaks into the tests that run after it.
const char *ENV[] = {"VEXONET_DNS_PEER", "VEXONET_DNS_LISTEN", "VEXONET_DNS_PORT",
                     "VEXONET_DNS_TEST"};

// Clean environment, and the engine stopped whatever way the test ends.
struct EnvGuard {
    // Values from the shell that launched the tests would override the configuration files the
    // cases write, so they go before anything boots.
    EnvGuard() {
        for (const char *v : ENV) unsetenv(v);
    }
    ~EnvGuard() {
        dnsnet_stop();
        for (const char *v : ENV) unsetenv(v);
    }
};

// Polls the condition about every 20 ms on the calling thread, so a lambda may also fill a local
// struct that the test reads afterwards. The deadline is the larger of ms and 60000: a call with
// 3000 still waits up to a minute before it gives up, and a call whose condition holds returns at
// once.
template <typename F>
bool wait_for(F cond, int ms) {
    // ms is the usual bound; only a hang may fail on a loaded machine.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 60000));
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, so that a condition which came true during the final sleep still counts.
    return cond();
}

// The wallet callback takes nothing but an output pointer, so the record it hands out has to be
// global. No lock guards it: fill it before dnsnet_start, as the tests here do.
wallet_record g_w;
void fixture_wallet(wallet_record *out) { *out = g_w; }

// Makes key i the signing wallet. Its hash160 is what an owners file must list beside a name for
// publishing under that name to be accepted. The callback stays registered after the test unless
// it is reset with a null source.
void use_fixture_wallet(int i) {
    Key k = key(i);
    memset(&g_w, 0, sizeof g_w);
    g_w.ready = 1;
    memcpy(g_w.seckey, k.sec.data(), 32);
    memcpy(g_w.pubkey, k.pub.data(), 33);
    memcpy(g_w.hash160, k.h160.data(), 20);
    dnsnet_wallet_source(fixture_wallet);
}

// Returns a std::string copied out of the local struct, so callers can compare it by content with
// ==.
std::string status_text() {
    dns_engine_status s;
    dnsnet_status(&s);
    return s.status;
}

// The file as a user reads it, written here independently of the code's constant.
const char EXPECTED_CONF[] =
    "# VexoNet \xE2\x80\x94 the dns plane (zone records over the chain wire)\n"
    "# Firehose mirror by construction: bounded at 8 KB of held records per\n"
    "# name (edits replace, deletes tombstone, records live until the name's\n"
    "# lease lapses \xE2\x80\x94 no store TTL). Peers come from the chain crawl's\n"
    "# \"/vexonet-\" set; add `peer=host:port` to pin a direct one.\n"
    "#\n"
    "# The node listens on the coin's chain port by default, so a crawling\n"
    "# peer discovers it \xE2\x80\x94 reaching it is up to you (port-forward / DMZ the\n"
    "# port). Set `listen=0` for dial-only (NAT'd, outbound gossip only),\n"
    "# or `listen=<port>` to override.\n"
    "#\n"
    "# local resolver port (scoped to .vexo; \"Enable web access\" copies it to\n"
    "# /etc/vexonet/resolver-vexo.conf, where the vexo NSS module reads it)\n"
    "dns_port=15353\n";

// Boot alone, without a start, writes the default file and loads it. The configuration and the
// store both land in the folder of the chain db path, with the coin in their names: chain.db and
// "vxo" give dns-vxo.conf and dns-vxo.db.
TEST(DnsEngine, DefaultConfigurationFileByteForByte) {
    EnvGuard env;
    vt::TempDir dir;
    std::string chain = dir.path + "/chain.db";
    ASSERT_EQ(dnsnet_boot("vxo", chain.c_str()), 1);
    std::string conf = dir.path + "/dns-vxo.conf";
    std::string text = slurp(conf);
    EXPECT_EQ(text.size(), 744u);
    EXPECT_EQ(text, EXPECTED_CONF);
    struct stat st;
    // lstat looks at the entry itself, so a link at this name would show its own mode and not that
    // of its target.
    ASSERT_EQ(lstat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::string(dnsnet_store_path()), dir.path + "/dns-vxo.db");
    EXPECT_EQ(std::string(dnsnet_chain_path()), chain);
    dnsnet_config c;
    dnsnet_config_get(&c);
    EXPECT_EQ(c.dns_port, 15353);
    EXPECT_EQ(c.listen_port, idx_coin_port("vxo"));
    // A user's edit stays: the file is written only when absent.
    spit(conf, "dns_port=5301\n");
    // A second boot in the same process reads the file again, and the edited port replaces the
    // 15353 loaded before.
    ASSERT_EQ(dnsnet_boot("vxo", chain.c_str()), 1);
    EXPECT_EQ(slurp(conf), "dns_port=5301\n");
    dnsnet_config_get(&c);
    EXPECT_EQ(c.dns_port, 5301);
}

// Each row boots the engine on its own configuration file and compares the parsed result. The
// values 15353 and 18444 in the rows are the defaults for regtest when a key is absent, commented
// out or unusable, as with dns_port=x. The peer rows show that repeats, port 0, an empty host and
// a missing colon are dropped, and that the ninth peer is ignored because the list holds eight. A
// peer from the environment replaces the file's whole list.
TEST(DnsEngine, ConfigurationKeysAndEnvironment) {
    struct Case {
        const char *conf;
        // A null pointer leaves the variable unset, which is not the same as setting it to an
        // empty text.
        const char *env_peer, *env_listen, *env_test;
        int dns_port;
        int listen;
        const char *peers;  // "host:port " each
        // Test mode needs both a path and a tip, split at the last colon. "/tmp/a:b:77" gives the
        // path /tmp/a:b and the tip 77, while "/tmp/owners" has no tip and ":77" has no path, so
        // both leave the mode off.
        int test_mode;
    } cases[] = {
        {"dns_port = 5300 \t\r\n", nullptr, nullptr, nullptr, 5300, 18444, "", 0},
        {"#dns_port=1\n  # listen=1\n", nullptr, nullptr, nullptr, 15353, 18444, "", 0},
        {"listen=0\n", nullptr, nullptr, nullptr, 15353, 0, "", 0},
        {"listen = 7000\ndns_port=x\n", nullptr, nullptr, nullptr, 15353, 7000, "", 0},
        {"peer=a.example:1\npeer = b:2\npeer=a.example:1\npeer=c:0\npeer=:5\npeer=nocolon\n",
         nullptr, nullptr, nullptr, 15353, 18444, "a.example:1 b:2 ", 0},
        {"peer=h1:1\npeer=h2:2\npeer=h3:3\npeer=h4:4\npeer=h5:5\npeer=h6:6\npeer=h7:7\n"
         "peer=h8:8\npeer=h9:9\n",
         nullptr, nullptr, nullptr, 15353, 18444, "h1:1 h2:2 h3:3 h4:4 h5:5 h6:6 h7:7 h8:8 ", 0},
        {"peer=a:1\npeer=b:2\n", "10.0.0.9:4000", "0", nullptr, 15353, 0, "10.0.0.9:4000 ", 0},
        {"", nullptr, nullptr, "/tmp/owners", 15353, 18444, "", 0},
        {"", nullptr, nullptr, ":77", 15353, 18444, "", 0},
        {"", nullptr, nullptr, "/tmp/a:b:77", 15353, 18444, "", 1},
        {"dns_port=1\n", nullptr, nullptr, nullptr, 1, 18444, "", 0},
    };
    for (const Case &k : cases) {
        // Declared inside the loop so that the variables of one row are gone, and the engine is
        // stopped, before the next row boots.
        EnvGuard env;
        vt::TempDir dir;
        spit(dir.path + "/dns-regtest.conf", k.conf);
        if (k.env_peer) setenv("VEXONET_DNS_PEER", k.env_peer, 1);
        if (k.env_listen) setenv("VEXONET_DNS_LISTEN", k.env_listen, 1);
        if (k.env_test) setenv("VEXONET_DNS_TEST", k.env_test, 1);
        ASSERT_EQ(dnsnet_boot("regtest", (dir.path + "/chain.db").c_str()), 1);
        dnsnet_config c;
        dnsnet_config_get(&c);
        std::string peers;
        // The text is built in list order, so the comparison checks the order of the peers as well
        // as their content.
        for (int i = 0; i < c.peer_count; i++)
            peers += std::string(c.peer_host[i]) + ":" + std::to_string(c.peer_port[i]) + " ";
        EXPECT_EQ(c.dns_port, k.dns_port) << k.conf;
        EXPECT_EQ(c.listen_port, k.listen) << k.conf;
        EXPECT_EQ(peers, k.peers) << k.conf;
        EXPECT_EQ(c.test_mode, k.test_mode) << (k.env_test ? k.env_test : "");
        if (k.test_mode) {
            EXPECT_STREQ(c.test_path, "/tmp/a:b");
            EXPECT_EQ(c.test_tip, 77u);
        }
    }
}

// The environment peer comes first, followed by the chain db peers whose agent starts with
// "/vexonet-". The Satoshi row is left out because of its agent, and peer=ignored:1 because the
// environment replaces the file's peers.
TEST(DnsEngine, PeerListKeepsChainDbPeersUnderTheEnvironmentPeer) {
    EnvGuard env;
    vt::TempDir dir;
    std::string chain = dir.path + "/chain.db";
    sqlite3 *db = idx_db_open(chain.c_str());
    ASSERT_NE(db, nullptr);
    idx_db_peer_touch_agent(db, "10.1.1.1", 18444, "/vexonet-app:1/", time(nullptr));
    idx_db_peer_touch_agent(db, "10.1.1.2", 18444, "/Satoshi:0.1/", time(nullptr));
    // A host-name row an older version stored: scrubbed at start, never listed.
    idx_db_peer_touch_agent(db, "relic.example", 18444, "/vexonet-app:0/", time(nullptr) + 1);
    idx_db_close(db);
    spit(dir.path + "/dns-regtest.conf", "peer=ignored:1\n");
    setenv("VEXONET_DNS_PEER", "10.0.0.9:4000", 1);
    ASSERT_EQ(dnsnet_boot("regtest", chain.c_str()), 1);
    char list[1025];
    dnsnet_peer_list(list, sizeof list, chain.c_str());
    EXPECT_STREQ(list, "10.0.0.9:4000,10.1.1.1:18444");
    db = idx_db_open(chain.c_str());
    ASSERT_NE(db, nullptr);
    char rows[8][IDX_PEER_ADDR];
    EXPECT_EQ(idx_db_peers_crawl(db, rows, 8), 2);
    idx_db_close(db);
}

// Covers the two ways a publish call is turned down on the spot: the engine isn't running, or the
// queue is full. Both return 0. When the engine is offline, the reason can also be read from the
// status.
TEST(DnsEngine, PublishQueueOfflineAndFull) {
    EnvGuard env;
    vt::TempDir dir;
    // No chain db: the mesh thread waits, so nothing drains the queue.
    setenv("VEXONET_DNS_LISTEN", "0", 1);
    // A free port keeps this run from colliding with a resolver that already holds the default
    // one.
    setenv("VEXONET_DNS_PORT", std::to_string(vt::free_port()).c_str(), 1);
    ASSERT_EQ(dnsnet_boot("regtest", (dir.path + "/chain.db").c_str()), 1);
    zone_record rec;
    ASSERT_EQ(zone_build_rec("", "A", 300, "10.0.0.1", &rec), 0);
    EXPECT_EQ(dnsnet_publish("shop", &rec), 0);
    dns_engine_status s;
    dnsnet_status(&s);
    EXPECT_STREQ(s.status, "not started");
    EXPECT_STREQ(s.last_publish, "publish DROPPED (engine offline: not started)");
    EXPECT_STREQ(s.last_error, "dns engine offline");
    // Before a start there is no open store to read, which is reported as -1 and so differs from a
    // zone with no records.
    EXPECT_EQ(dnsnet_zone("shop", nullptr), -1);

    ASSERT_EQ(dnsnet_start(), 1);
    // Starting an engine that already runs is accepted and returns 1 again.
    EXPECT_EQ(dnsnet_start(), 1);
    // The mesh thread must have reached its waiting state before the fill, because a publish to an
    // offline engine is dropped and would not count towards the 16.
    ASSERT_TRUE(wait_for([] { return status_text() == "waiting for chain db"; }, 3000));
    // The queue has 16 places. The 17th call returns 0, and so do the clear and the TLSA call
    // after it, since they take places in the same queue.
    for (int i = 0; i < 16; i++) EXPECT_EQ(dnsnet_publish("shop", &rec), 1) << i;
    EXPECT_EQ(dnsnet_publish("shop", &rec), 0);
    EXPECT_EQ(dnsnet_publish_clear("shop"), 0);
    uint8_t d[32] = {1};
    EXPECT_EQ(dnsnet_publish_tlsa("blog.shop", d), 0);
    dnsnet_status(&s);
    EXPECT_EQ(s.queued, 16);
    EXPECT_EQ(s.mesh_running, 1);
    // Names outside the rule never reach the queue or a file path.
    dnsnet_stop();
    dnsnet_status(&s);
    EXPECT_EQ(s.mesh_running, 0);
    EXPECT_STREQ(s.status, "stopped");
    EXPECT_EQ(access((dir.path + "/chain.db").c_str(), F_OK), -1);  // waiting made no chain db
}

// Runs the whole path in one process: a publish call queues the record, the mesh thread signs it
// with the wallet key and stores it, and the resolver answers from the store. A return of 1 from a
// publish call means queued, not stored, so outcomes are read later from last_publish.
TEST(DnsEngine, PublishesSignsAndServesInTestMode) {
    EnvGuard env;
    vt::TempDir dir;
    Key k0 = key(0);
    // One line per name: the name, a space and the owner's hash160 in hex. The wallet below holds
    // key 0, so it may publish under shop but not under other, which belongs to key 1.
    spit(dir.path + "/owners", "shop " + vt::to_hex(k0.h160) + "\nother " +
                                   vt::to_hex(key(1).h160) + "\n");
    int dport = vt::free_port();
    setenv("VEXONET_DNS_TEST", (dir.path + "/owners:1000").c_str(), 1);
    setenv("VEXONET_DNS_LISTEN", "0", 1);
    setenv("VEXONET_DNS_PORT", std::to_string(dport).c_str(), 1);
    // Set before the start, so the record is complete when the mesh thread first asks for the
    // wallet.
    use_fixture_wallet(0);
    ASSERT_EQ(dnsnet_boot("regtest", (dir.path + "/chain.db").c_str()), 1);
    EXPECT_EQ(dnsnet_test_view(), 1);
    ASSERT_EQ(dnsnet_start(), 1);
    ASSERT_TRUE(wait_for([] { return status_text() == "mesh"; }, 5000)) << status_text();
    zone_record a;
    ASSERT_EQ(zone_build_rec("", "A", 300, "10.2.3.4", &a), 0);
    uint8_t d[32];
    for (int i = 0; i < 32; i++) d[i] = (uint8_t)(0xA0 + i);
    EXPECT_EQ(dnsnet_publish("shop", &a), 1);
    // The record goes into the zone of the last label, with the rest folded into the record's own
    // label: blog.shop becomes _443._tcp.blog in zone shop, and shop itself becomes _443._tcp.
    EXPECT_EQ(dnsnet_publish_tlsa("blog.shop", d), 1);
    EXPECT_EQ(dnsnet_publish_tlsa("shop", d), 1);
    // Refused by the call itself, before anything is queued.
    EXPECT_EQ(dnsnet_publish_tlsa("../x", d), 0);
    EXPECT_EQ(dnsnet_publish_tlsa("a/b.shop", d), 1);  // a label with a slash is only a label
    // Static storage lets the lambda below use z without capturing it. Each poll overwrites z, and
    // the label checks read the snapshot left by the last one.
    static zone_view z;
    // Four records were accepted above: one A and three TLSA. Three are enough here, since the
    // labels checked below belong to the TLSA records queued first.
    ASSERT_TRUE(wait_for([] { return dnsnet_zone("shop", &z) >= 3; }, 8000));
    dns_engine_status s;
    // Waits until the queue is drained, so that a late result of these records can't overwrite the
    // last_publish texts that the later steps wait for.
    ASSERT_TRUE(wait_for(
        [&] {
            dnsnet_status(&s);
            return s.queued == 0 && strstr(s.last_publish, "TLSA");
        },
        5000));
    std::set<std::string> labels;
    for (int i = 0; i < z.count; i++)
        if (z.recs[i].type == DNS_T_TLSA) labels.insert(z.recs[i].label);
    EXPECT_TRUE(labels.count("_443._tcp.blog"));
    EXPECT_TRUE(labels.count("_443._tcp"));
    EXPECT_GT(dnsnet_zone_bytes("shop"), 0);

    if (access("/usr/bin/dig", X_OK) == 0) {
        vt::RunResult r = vt::run_cmd({"dig", "+short", "+time=2", "+tries=2", "@127.0.0.1", "-p",
                                       std::to_string(dport), "shop.vexo", "A"},
                                      20);
        // The apex pins port 443, so the resolver sends browsers to the local proxy.
        EXPECT_EQ(r.out, "127.0.0.1\n") << r.err;
    }

    // Unpublish is a DEL of the same label and type (a key not written at this fixed tip yet:
    // a key is rewritten only from a higher anchor).
    EXPECT_EQ(dnsnet_unpublish_tlsa("www.shop"), 1);
    ASSERT_TRUE(wait_for(
        [&] {
            dnsnet_status(&s);
            return std::string(s.last_publish) == "DEL _443._tcp.www TLSA";
        },
        5000))
        << s.last_publish;

    // A name of another owner is refused with the reason, and the error is kept.
    EXPECT_EQ(dnsnet_publish("other", &a), 1);
    ASSERT_TRUE(wait_for(
        [&] {
            dnsnet_status(&s);
            // 15 is the length of "PUT refused rc=", so the code that follows may be any value.
            return strncmp(s.last_publish, "PUT refused rc=", 15) == 0;
        },
        5000))
        << s.last_publish;
    EXPECT_NE(s.last_error[0], 0);
    EXPECT_EQ(s.resolver_running, 1);
    dnsnet_stop();
    dnsnet_status(&s);
    EXPECT_STREQ(s.status, "stopped");
    EXPECT_EQ(s.resolver_running, 0);
    // Done after the stop, when no engine thread is left that could call the source.
    dnsnet_wallet_source(nullptr);
}

// ---- directory scanner ----

struct ScanFixture {
    // Must stay ahead of the path members: they are initialized in declaration order and read
    // dir.path.
    vt::TempDir dir;
    FakeChain chain;
    std::string store_path = dir.path + "/dns-regtest.db";
    std::string chain_path = dir.path + "/chain.db";

    // Writes one signed record straight into the store, without the engine. Key 0 is first entered
    // as the owner in the fake chain, since the put checks ownership through that oracle. A failed
    // ASSERT leaves just this helper, and the calling test goes on with its next step.
    void publish(zs_state *st, const std::string &name, const char *label, const char *type,
                 const char *rdata) {
        Key k = key(0);
        chain.owners[name] = k.h160;
        zone_record rec;
        ASSERT_EQ(zone_build_rec(label, type, 300, rdata, &rec), 0);
        dns_signer sg{k.sec.data(), k.pub.data(), 0, nullptr, 0};
        char err[128] = "";
        ASSERT_EQ(dns_state_put(st, chain.oracle(), name.c_str(), &rec, &sg, err, sizeof err), 1)
            << err;
    }
    // The names go in out of display order, so the expected list can't come from insertion order.
    // The store is closed at the end, before the scanner opens it by path. An owner in the fake
    // chain says nothing about the chain db: nochain is owned here but gets no row in the names
    // table.
    void fill() {
        zs_state *st = zs_state_open(store_path.c_str());
        ASSERT_NE(st, nullptr);
        std::string tlsa = "3 1 1 " + std::string(64, 'a');
        publish(st, "zed", "", "A", "10.0.0.9");
        publish(st, "zed", "_443._tcp.blog", "TLSA", tlsa.c_str());
        publish(st, "abc", "", "A", "10.0.0.1");
        publish(st, "nochain", "", "A", "10.0.0.2");
        publish(st, "mid", "_site", "TXT", "\"hello world\"");
        zs_state_close(st);
    }
    // Inserts one row for each name and then seals the table. With an empty list it only seals,
    // which the rebuild test uses after another program has written a row. The names are pasted
    // into the SQL text as they are, so they must contain no quote character.
    void chain_names(const std::vector<std::string> &names) {
        sqlite3 *db = idx_db_open(chain_path.c_str());
        ASSERT_NE(db, nullptr);
        for (const std::string &n : names) {
            std::string sql = "INSERT INTO names(name, lease_expiry) VALUES('" + n + "', 1900000000)";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        EXPECT_EQ(idx_db_proj_seal(db), 1);  // rows written by hand carry the check a fold writes
        idx_db_close(db);
    }
    // Turns the scanner's current list into one line per row, so a test can compare order and
    // fields in a single string. It is called again on each poll, and an empty list gives an empty
    // string.
    std::string dump() {
        // Static keeps the full-size row array off the stack. It is shared between calls, which is
        // fine as long as one thread calls dump.
        static directory_row rows[DIR_MAX_ROWS];
        int n = dirscan_snapshot(rows, DIR_MAX_ROWS, nullptr, nullptr);
        std::string out;
        for (int i = 0; i < n; i++)
            out += std::string(rows[i].name) + " A=" + std::to_string(rows[i].apex_a) +
                   " T=" + std::to_string(rows[i].tlsa) + " reg=" +
                   std::to_string(rows[i].lease_known) + " n=" + std::to_string(rows[i].nrec) +
                   " ip=" + rows[i].ip + " d=" + rows[i].desc + "\n";
        return out;
    }
};

// A zone with a TLSA record comes first, then those with an apex address by name, then the rest.
// So zed leads although it is last in the alphabet, and mid follows nochain because it has no apex
// A record. A name without a chain row is still listed, with reg=0. The description is the _site
// text without its quotes.
TEST(DirScan, OrderAndRebuildAfterAChainCommit) {
    ScanFixture f;
    f.fill();
    f.chain_names({"zed", "abc", "mid"});
    ASSERT_EQ(dirscan_start(f.store_path.c_str(), f.chain_path.c_str()), 1);
    const std::string want =
        "zed A=1 T=1 reg=1 n=2 ip=10.0.0.9 d=\n"
        "abc A=1 T=0 reg=1 n=1 ip=10.0.0.1 d=\n"
        "nochain A=1 T=0 reg=0 n=1 ip=10.0.0.2 d=\n"
        "mid A=0 T=0 reg=1 n=1 ip= d=hello world\n";
    EXPECT_TRUE(wait_for([&] { return f.dump() == want; }, 3000)) << f.dump();
    int64_t built = 0;
    // Starts at -1 so that a build of 0 ms can be told from a value that was not written.
    int32_t ms = -1;
    // Without a row buffer the call still reports the build time and its duration.
    dirscan_snapshot(nullptr, 0, &built, &ms);
    EXPECT_GT(built, 0);
    EXPECT_GE(ms, 0);
    // Another connection commits to the chain db: the list is rebuilt within moments.
    if (access("/usr/bin/sqlite3", X_OK) == 0) {
        // A separate process makes this a true outside commit, with a connection that shares
        // nothing with the scanner.
        vt::RunResult r = vt::run_cmd(
            {"sqlite3", f.chain_path,
             "INSERT INTO names(name, lease_expiry) VALUES('nochain', 1900000001)"},
            20);
        ASSERT_EQ(r.status, 0) << r.err;
        f.chain_names({});  // stamps the rows' check, as the fold that writes them does
    } else {
        f.chain_names({"nochain"});
    }
    EXPECT_TRUE(wait_for([&] { return f.dump().find("nochain A=1 T=0 reg=1") != std::string::npos; },
                         2000))
        << f.dump();
    dirscan_stop();
}

// The scanner starts with 1 although the chain db is missing. Once the file appears with a row for
// abc, the list must pick it up without a restart.
TEST(DirScan, WaitsForAChainDbMadeLater) {
    ScanFixture f;
    f.fill();
    ASSERT_EQ(dirscan_start(f.store_path.c_str(), f.chain_path.c_str()), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    static directory_row rows[DIR_MAX_ROWS];
    // Kept just for the failure message. The test does not fix whether rows are listed before the
    // chain db exists.
    int before = dirscan_snapshot(rows, DIR_MAX_ROWS, nullptr, nullptr);
    f.chain_names({"abc"});
    EXPECT_TRUE(wait_for([&] { return f.dump().find("abc A=1 T=0 reg=1") != std::string::npos; },
                         4000))
        << f.dump() << " (rows before the chain db: " << before << ")";
    dirscan_stop();
}

}  // namespace

namespace {

// The shell exits with 0 when it finds dig on the PATH; tests that need it skip otherwise.
bool have_dig() { return system("command -v dig >/dev/null 2>&1") == 0; }

// The status word and the first answer of a query a real resolver client sends.
struct DigAnswer {
    // Both stay empty when dig prints nothing to fill them. An empty status means no reply at all,
    // and an empty address next to a status means a reply without an A record.
    std::string status, address;
};
DigAnswer dig_a(int port, const std::string &name) {
    auto r = vt::run_cmd({"dig", "+time=2", "+tries=2", "+noall", "+comments", "+answer", "@127.0.0.1", "-p",
                          std::to_string(port), name, "A"},
                         30);
    DigAnswer a;
    size_t p = r.out.find("status: ");
    // Takes the word between "status: ", which is 8 characters long, and the next comma: "status:
    // SERVFAIL, id: 7" gives SERVFAIL.
    if (p != std::string::npos) a.status = r.out.substr(p + 8, r.out.find(',', p) - p - 8);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // dig starts its comment lines with a semicolon, so what remains are answer lines, with
        // the address after the last tab.
        if (line.empty() || line[0] == ';') continue;
        size_t tab = line.rfind('\t');
        if (line.find("\tA\t") != std::string::npos && tab != std::string::npos) a.address = line.substr(tab + 1);
    }
    return a;
}

// Whatever the store's state, the resolver is there and answers SERVFAIL for what it
// cannot read: never a silent port.
struct TestPlane {
    vt::TempDir dir;
    int dport = vt::free_port();
    std::string store = dir.path + "/dns-regtest.db";
    // Sets variables that the constructor of EnvGuard clears, so a test must declare its EnvGuard
    // before its TestPlane.
    TestPlane() {
        spit(dir.path + "/owners", "shop " + vt::to_hex(key(0).h160) + "\n");
        setenv("VEXONET_DNS_TEST", (dir.path + "/owners:1000").c_str(), 1);
        setenv("VEXONET_DNS_LISTEN", "0", 1);
        setenv("VEXONET_DNS_PORT", std::to_string(dport).c_str(), 1);
        use_fixture_wallet(0);
    }
    // Boots again on every call, so it can restart a stopped engine on the same folder. -1 means
    // the boot failed; any other value is the result of dnsnet_start.
    int start() {
        if (!dnsnet_boot("regtest", (dir.path + "/chain.db").c_str())) return -1;
        return dnsnet_start();
    }
    // Any status word counts, SERVFAIL included. What is being waited for is a reply, not a good
    // answer.
    bool resolver_up() {
        return wait_for([&] { return !dig_a(dport, "shop.vexo").status.empty(); }, 10000);
    }
};

}  // namespace

// Publishes a record, stops the engine, ruins the store file and starts again on it. The engine
// has to move the ruined file aside unchanged, begin a new store and come back to its normal mesh
// state.
TEST(DnsEngine, ADestroyedZoneStoreIsKeptAsideAndTheResolverStarts) {
    if (!have_dig()) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    EnvGuard env;
    TestPlane p;
    ASSERT_EQ(p.start(), 1);
    ASSERT_TRUE(wait_for([] { return status_text() == "mesh"; }, 5000)) << status_text();
    zone_record a;
    ASSERT_EQ(zone_build_rec("", "A", 300, "10.2.3.4", &a), 0);
    ASSERT_EQ(dnsnet_publish("shop", &a), 1);
    ASSERT_TRUE(wait_for([&] { return dig_a(p.dport, "shop.vexo").address == "10.2.3.4"; }, 10000));
    dnsnet_stop();

    // The header destroyed: SQLite says "file is not a database".
    std::string bytes = slurp(p.store);
    // The SQLite header takes up the first 100 bytes. The check keeps the fill below inside the
    // buffer and shows that there is content after the header.
    ASSERT_GT(bytes.size(), 100u);
    std::fill(bytes.begin(), bytes.begin() + 100, '\x5a');
    spit(p.store, bytes);

    // The capture begins before the restart, because the line that names the kept file is logged
    // while the store is opened.
    vt::StderrCapture cap;
    ASSERT_EQ(p.start(), 1);
    ASSERT_TRUE(p.resolver_up());
    ASSERT_TRUE(wait_for([] { return status_text() == "mesh"; }, 5000)) << status_text();
    // Kept beside it, byte for byte, and named in the log.
    std::string aside;
    for (const auto &e : std::filesystem::directory_iterator(p.dir.path))
        if (e.path().filename().string().rfind("dns-regtest.db.damaged-", 0) == 0) aside = e.path().string();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(slurp(aside), bytes);
    EXPECT_NE(cap.text().find(aside), std::string::npos) << cap.text();
    // The fresh store is empty and fills again: the record is served once it comes back.
    dns_engine_status s;
    dnsnet_status(&s);
    EXPECT_EQ(s.resolver_running, 1);
    EXPECT_EQ(s.mesh_running, 1);
    EXPECT_EQ(dig_a(p.dport, "shop.vexo").address, "");
    ASSERT_EQ(dnsnet_publish("shop", &a), 1);
    EXPECT_TRUE(wait_for([&] { return dig_a(p.dport, "shop.vexo").address == "10.2.3.4"; }, 10000));
}

TEST(DnsEngine, WithoutAStoreTheResolverAnswersServfail) {
    if (!have_dig()) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    struct Case {
        const char *label;
        bool test_mode;  // an owners file stands in for the chain db
        // Puts the obstacle in place before the engine starts. The first argument is the store's
        // path, the second a path that must still not exist afterwards. The link case points at
        // it, and the others ignore it.
        void (*plant)(const std::string &store, const std::string &target);
        const char *status;  // the engine's status text
    } cases[] = {
        {"a link planted at the store's name", true,
         [](const std::string &s, const std::string &t) { ASSERT_EQ(symlink(t.c_str(), s.c_str()), 0); },
         "store open FAILED"},
        {"a folder at the store's name", true,
         [](const std::string &s, const std::string &) { ASSERT_EQ(mkdir(s.c_str(), 0700), 0); }, "store open FAILED"},
        {"no chain db yet", false, [](const std::string &, const std::string &) {}, "waiting for chain db"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EnvGuard env;
        TestPlane p;
        // The constructor of TestPlane has just set this variable. Without it the engine needs a
        // real chain db, and this folder has none.
        if (!c.test_mode) unsetenv("VEXONET_DNS_TEST");
        std::string target = p.dir.path + "/elsewhere";
        c.plant(p.store, target);
        // The return value is left unchecked; the cases are judged by the status text and by the
        // resolver's answer.
        p.start();
        ASSERT_TRUE(p.resolver_up());
        EXPECT_EQ(dig_a(p.dport, "shop.vexo").status, "SERVFAIL");
        EXPECT_EQ(status_text(), c.status);
        dns_engine_status s;
        dnsnet_status(&s);
        EXPECT_EQ(s.resolver_running, 1);
        struct stat st;
        EXPECT_NE(lstat(target.c_str(), &st), 0);  // nothing made through the link
        dnsnet_stop();
    }
}

// No room for the store: the status says the disk is full, and the resolver still answers.
TEST(DnsEngine, AFullDiskIsSaidAndTheResolverStillAnswers) {
    if (!have_dig()) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    VT_SMALL_DISK(disk, 1024 * 1024);
    EnvGuard env;
    TestPlane p;
    // Fewer than 4096 bytes are left, which is less than one SQLite page of the default size, so a
    // new store can't be written.
    ASSERT_LT(disk.fill(0), 4096u);
    // Boots on the small disk and not through p.start(), which would use the normal temporary
    // folder. The plane still supplies the owners file, the port and the wallet.
    ASSERT_EQ(dnsnet_boot("regtest", (disk.path + "/chain.db").c_str()), 1);
    // 0 reports that the store could not be opened, yet the resolver runs and answers, as the
    // steps below check.
    EXPECT_EQ(dnsnet_start(), 0);
    EXPECT_EQ(status_text(), "disk full");
    ASSERT_TRUE(p.resolver_up());
    EXPECT_EQ(dig_a(p.dport, "shop.vexo").status, "SERVFAIL");
}

// Files the plane makes beside the chain db are private whatever the umask, and none is
// made through a link planted at its name.
TEST(DnsEngine, FilesBesideTheChainDbArePrivate) {
    EnvGuard env;
    TestPlane p;
    // With umask 022 a file created with mode 0666 would end up as 0644, so the 0600 check below
    // fails if the engine leaves privacy to the umask. The old mask is put back at the end because
    // it belongs to the whole process.
    mode_t old = umask(022);
    ASSERT_EQ(p.start(), 1);
    ASSERT_TRUE(wait_for([] { return status_text() == "mesh"; }, 5000)) << status_text();
    zone_record a;
    ASSERT_EQ(zone_build_rec("", "A", 300, "10.2.3.4", &a), 0);
    ASSERT_EQ(dnsnet_publish("shop", &a), 1);
    ASSERT_TRUE(wait_for([] { return dnsnet_zone_bytes("shop") > 0; }, 10000));
    // Checked while the engine runs: SQLite normally deletes the -wal and -shm files when the last
    // connection closes, so after a stop there would be nothing to look at.
    for (const char *f : {"dns-regtest.db", "dns-regtest.db-wal", "dns-regtest.db-shm", "dns-regtest.conf"}) {
        struct stat st;
        ASSERT_EQ(lstat((p.dir.path + "/" + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    dnsnet_stop();
    umask(old);
}
