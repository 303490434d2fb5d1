// dns_harness publish, digest and serve together: records published through admission into a
// zone store file, then answered by the server process to dig and kdig.
#include <fstream>

#include "common/fixture_keys.h"
#include "common/proc_util.h"
#include "common/test_util.h"

namespace {

std::string harness() { return vt::program("tests/dns_harness"); }

// The shell's "command -v" exits 0 just when it finds the tool. The name is pasted unquoted into
// the shell text, so pass a plain word.
bool have(const char *tool) {
    return vt::run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

// One store file shared by all the commands of a test. dir must stay declared before store, whose
// initialiser reads dir.path.
struct Env {
    vt::TempDir dir;
    std::string store = dir.path + "/dns-vxo.db";
    // Returns the argument --test takes, the file's path and the chain tip joined by a colon, here
    // tip 100. The stream is a temporary, so the text is on disk before a child process can read
    // it. Reusing a name overwrites the earlier file.
    std::string owners(const std::string &name, const std::string &body) {
        std::string p = dir.path + "/" + name;
        std::ofstream(p) << body;
        return p + ":100";
    }
    // rec holds name, label, type, TTL and then the rdata words; leaving the rdata out asks for a
    // delete. key picks the fixture key that signs, which need not be the owner's.
    vt::RunResult publish(const std::string &oracle, int key, std::vector<std::string> rec) {
        std::vector<std::string> argv = {harness(), "publish", store, "--test", oracle,
                                         vt::FIXTURE_KEYS[key].secret};
        argv.insert(argv.end(), rec.begin(), rec.end());
        return vt::run_cmd(argv, 60);
    }
};

// With +short a refusal, a missing name and an empty answer can all print no records, so
// dig_status tells them apart. +nosplit keeps long hex, such as a TLSA digest, in one piece.
std::string dig(int port, const std::string &name, const std::string &type) {
    auto r = vt::run_cmd({"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=3", "+short",
                          "+nosplit", name, type},
                         30);
    return r.out;
}

// Cuts the word between "status: " (8 characters) and the next comma: "status: NXDOMAIN, id: 7"
// gives "NXDOMAIN". Without a reply header the result is empty, which matches no expected status.
std::string dig_status(int port, const std::string &name) {
    auto r = vt::run_cmd({"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=3", name, "A"}, 30);
    size_t p = r.out.find("status: ");
    if (p == std::string::npos) return "";
    return r.out.substr(p + 8, r.out.find(',', p) - p - 8);
}

}  // namespace

TEST(DnsHarness, PublishDigestAndServe) {
    if (!have("dig")) GTEST_SKIP() << "dig (bind9-dnsutils) not installed";
    Env e;
    std::string owner0 = vt::FIXTURE_KEYS[0].h160, owner1 = vt::FIXTURE_KEYS[1].h160;
    std::string now = e.owners("now.txt", "shop " + owner0 + "\n");
    const std::string pin = std::string(64, 'c');
    // The rows run in order against one store. The second www A row is refused because the first
    // already used that key at tip 100.
    struct Pub {
        std::vector<std::string> rec;
        std::string out;
    } pubs[] = {
        {{"shop", "@", "A", "300", "93.184.216.34"}, "1\n"},
        {{"shop", "@", "AAAA", "300", "2001:db8::7"}, "1\n"},
        {{"shop", "_443._tcp", "TLSA", "3600", "3", "1", "1", pin}, "1\n"},
        {{"shop", "www", "A", "120", "5.6.7.8"}, "1\n"},
        {{"shop", "alias", "CNAME", "60", "shop.vexo."}, "1\n"},
        {{"shop", "www", "A", "120", "5.6.7.9"}, "0 anchor does not raise the key (rate limit)\n"},
        {{"shop", "x.shop.vexo", "A", "1", "1.2.3.4"}, "-3 record refused\n"},
        {{"shop", "@", "TYPE0", "1", "00"}, "-3 record refused\n"},
        {{"other", "@", "A", "1", "1.2.3.4"}, "0 name unowned\n"},
    };
    for (auto &p : pubs) {
        auto r = e.publish(now, 0, p.rec);
        EXPECT_EQ(r.out, p.out) << p.rec[1] << " " << p.rec[2] << " " << r.err;
    }
    auto r = e.publish(now, 1, {"shop", "mail", "MX", "1", "10 mx.example"});
    EXPECT_EQ(r.out, "0 signer is not the owner\n");
    // No rdata: the record is deleted (a DEL of its label and type).
    EXPECT_EQ(e.publish(now, 0, {"shop", "gone", "TXT", "1", "bye"}).out, "1\n");
    // A delete is held to the same rate limit as a put, so at an unchanged tip it cannot follow
    // the put of its own key.
    EXPECT_EQ(e.publish(now, 0, {"shop", "gone", "TXT", "1"}).out, "0 anchor does not raise the key (rate limit)\n");
    // The same owners file one block later: rfind takes the last colon, so ":100" becomes ":101"
    // even if the path has a colon.
    std::string next = now.substr(0, now.rfind(':')) + ":101";
    EXPECT_EQ(e.publish(next, 0, {"shop", "gone", "TXT", "1"}).out, "1\n");

    // The digest command against an independent recomputation over the tables.
    auto d = vt::run_cmd({harness(), "digest", e.store, "shop"}, 30);
    auto ref = vt::run_cmd({"/usr/bin/python3", VEXONET_SOURCE_DIR "/tests/dns/zone_digest.py", e.store, "shop"}, 30);
    ASSERT_EQ(d.status, 0);
    // 64 hex digits and a newline. This also keeps two empty outputs from passing as equal.
    EXPECT_EQ(d.out.size(), 65u);
    EXPECT_EQ(d.out, ref.out);

    int port = vt::free_port();
    {
        vt::Child srv;
        ASSERT_TRUE(srv.start({harness(), "serve", e.store, "--test", now, std::to_string(port)}));
        // dig tries just once, so no query may go out before the server reports that it is
        // listening.
        ASSERT_TRUE(srv.wait_err("dnsnet: resolver on 127.0.0.1:" + std::to_string(port) + " (.vexo)\n", 60000))
            << srv.err();
        EXPECT_EQ(dig(port, "shop.vexo", "A"), "127.0.0.1\n");
        EXPECT_EQ(dig(port, "shop.vexo", "AAAA"), "2001:db8::7\n");
        EXPECT_EQ(dig(port, "www.shop.vexo", "A"), "5.6.7.8\n");
        EXPECT_EQ(dig(port, "WWW.Shop.vexo", "A"), "5.6.7.8\n");
        // A CNAME comes with its target's records when the target is in the same zone.
        EXPECT_EQ(dig(port, "alias.shop.vexo", "AAAA"), "shop.vexo.\n2001:db8::7\n");
        // Published in lower case; dig prints the hex in upper case.
        EXPECT_EQ(dig(port, "_443._tcp.shop.vexo", "TLSA"), "3 1 1 " + std::string(64, 'C') + "\n");
        EXPECT_EQ(dig_status(port, "nope.shop.vexo"), "NXDOMAIN");
        // The delete made at tip 101 holds even though this server runs at tip 100.
        EXPECT_EQ(dig_status(port, "gone.shop.vexo"), "NXDOMAIN");
        EXPECT_EQ(dig_status(port, "other.vexo"), "NXDOMAIN");
        EXPECT_EQ(dig_status(port, "example.com"), "REFUSED");
        if (have("kdig")) {
            // Both questions go over one TCP connection, and the answers must come back in the
            // order asked.
            auto k = vt::run_cmd({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+tcp", "+keepopen", "+short",
                                  "shop.vexo", "A", "www.shop.vexo", "A"},
                                 30);
            EXPECT_EQ(k.out, "127.0.0.1\n5.6.7.8\n") << k.err;
        }
        // A second server cannot take the port.
        auto second = vt::run_cmd({harness(), "serve", e.store, "--test", now, std::to_string(port)}, 10);
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("bind dns/udp: "), std::string::npos) << second.err;
        // The servers below reuse this port, so this one must have exited first.
        EXPECT_EQ(srv.terminate(SIGTERM, 60000), 0);
    }
    // The chain moves the name to another owner, or the lease lapses: the old records are no
    // longer answered although the store still holds them (the new owner's name exists, with
    // nothing published yet).
    struct Later {
        // body is the owners file and apex the status expected for shop.vexo itself: NOERROR while
        // someone owns the name, NXDOMAIN once nobody does.
        std::string body, apex;
    } laters[] = {{"shop " + owner1 + "\n", "NOERROR"}, {"other " + owner0 + "\n", "NXDOMAIN"}};
    for (auto &l : laters) {
        std::string oracle = e.owners("later.txt", l.body);
        vt::Child srv;
        ASSERT_TRUE(srv.start({harness(), "serve", e.store, "--test", oracle, std::to_string(port)}));
        ASSERT_TRUE(srv.wait_err("dnsnet: resolver on", 60000)) << srv.err();
        EXPECT_EQ(dig_status(port, "shop.vexo"), l.apex) << l.body;
        EXPECT_EQ(dig(port, "shop.vexo", "A"), "") << l.body;
        // Unlike the apex, a label below it exists just through its records, so it is gone in both
        // cases.
        EXPECT_EQ(dig_status(port, "www.shop.vexo"), "NXDOMAIN") << l.body;
        EXPECT_EQ(srv.terminate(SIGINT, 60000), 0);
    }
    // Usage errors.
    EXPECT_EQ(vt::run_cmd({harness(), "serve", e.store, "--test", now}, 10).status, 2);
    EXPECT_EQ(vt::run_cmd({harness(), "publish", e.store, "--test", now, "zz", "shop", "@", "A", "1", "1.2.3.4"}, 10).status, 2);
    EXPECT_EQ(vt::run_cmd({harness(), "digest", e.store}, 10).status, 2);
}
