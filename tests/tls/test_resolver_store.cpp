// resolver_resolve over a real chain db (names row, meta heights, block hashes) and a zone
// store filled through the DNS plane's own writer with a fixture key.
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstring>

#include "common/fixture_keys.h"
#include "common/test_util.h"
#include "dns/dns_state.h"
#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "tls/plane_fixture.h"
#include "tls/resolver.h"

namespace {

using gwt::Plane;

// The unnamed namespace gives this constant and Env internal linkage, so the same names in another
// test source do not clash.
const char *PIN = "d3027f5cbe0187dfd6fccdab5f5baf59bf3c4965de59c86106f06a7011ece633";

// The destructor removes the variable and restores no earlier value, so it suits variables that
// were unset beforehand.
struct Env {
    const char *k;
    explicit Env(const char *key, const char *v) : k(key) { setenv(key, v, 1); }
    ~Env() { unsetenv(k); }
};

// Builds the record's presentation text, parameters first and then the pin, as the zone writer
// takes it.
std::string tlsa(const char *hex = PIN) { return std::string("3 1 1 ") + hex; }

}  // namespace

TEST(ResolverStore, OwnerLeaseAndOwnershipGateTheZone) {
    unsetenv("VEXONET_TLS_ALLOW_LOCAL_ORIGIN");
    unsetenv("VEXONET_ORIGIN_PORT");
    Plane p;
    int64_t now = net_now();
    // The second argument selects the owner: 0 is the one whose zone is published below, 1 takes
    // the name over later. The lease runs for 86400 seconds, one day.
    p.own("shop", 0, now + 86400);
    std::string t = tlsa();
    // Each label with an address also has a pin, so lan can fail only because its address is
    // loopback.
    p.publish("shop", {{"@", "A", "93.184.216.34"},
                       {"_443._tcp", "TLSA", t.c_str()},
                       {"blog", "CNAME", "shop.vexo."},
                       {"_443._tcp.blog", "TLSA", t.c_str()},
                       {"lan", "A", "127.0.0.1"},
                       {"_443._tcp.lan", "TLSA", t.c_str()}});

    resolver *r = resolver_open("vexo", p.store_path.c_str(), p.chain_path.c_str());
    ASSERT_NE(r, nullptr);
    origin o;
    ASSERT_EQ(resolver_resolve("Shop.VEXO", &o, r), 1) << o.reason;
    EXPECT_STREQ(o.addr, "93.184.216.34");
    EXPECT_EQ(o.port, 443);
    EXPECT_EQ(vt::to_hex(o.data, o.len), PIN);
    // The address comes from the apex through the CNAME, the pin from blog's own TLSA record.
    ASSERT_EQ(resolver_resolve("blog.shop.vexo", &o, r), 1) << o.reason;
    EXPECT_STREQ(o.addr, "93.184.216.34");
    EXPECT_EQ(resolver_resolve("lan.shop.vexo", &o, r), 0);
    EXPECT_STREQ(o.reason, "no public A at the label");
    // No row exists for cafe, so the answer is about the owner and the zone store does not matter.
    EXPECT_EQ(resolver_resolve("cafe.vexo", &o, r), 0);
    EXPECT_STREQ(o.reason, "no owner");

    {
        Env a("VEXONET_TLS_ALLOW_LOCAL_ORIGIN", "1"), b("VEXONET_ORIGIN_PORT", "8443");
        ASSERT_EQ(resolver_resolve("shop.vexo", &o, r), 1);
        EXPECT_EQ(o.port, 8443);
        EXPECT_EQ(resolver_resolve("lan.shop.vexo", &o, r), 0);
    }

    int64_t node = 0, net = 0;
    resolver_sync(r, &node, &net);
    // Both heights come from the plane fixture; nothing in this test sets them.
    EXPECT_EQ(node, 100);
    EXPECT_EQ(net, 140);

    // A lease that ends this second has run out.
    p.own("shop", 0, net_now());
    // An expiry equal to the current second no longer counts. The resolver stayed open across the
    // change, so the lease is checked against the db's present content.
    EXPECT_EQ(resolver_resolve("shop.vexo", &o, r), 0);
    EXPECT_STREQ(o.reason, "no owner");
    EXPECT_EQ(resolver_resolve("blog.shop.vexo", &o, r), 0);

    // Sold: the rows are the former owner's, so nothing of them is served.
    p.own("shop", 1, net_now() + 86400);
    EXPECT_EQ(resolver_resolve("shop.vexo", &o, r), 0);
    // The name has a valid lease again, so the reason is "no zone" and not "no owner": the stored
    // rows do not belong to owner 1.
    EXPECT_STREQ(o.reason, "no zone");
    resolver_close(r);

    // Opening fails with null for a store path in a folder that does not exist, for an empty TLD
    // and for a null store path.
    EXPECT_EQ(resolver_open("vexo", (p.dir.path + "/no/such/dir/x.db").c_str(), p.chain_path.c_str()), nullptr);
    EXPECT_EQ(resolver_open("", p.store_path.c_str(), p.chain_path.c_str()), nullptr);
    EXPECT_EQ(resolver_open("vexo", nullptr, p.chain_path.c_str()), nullptr);
}

// Name rows that fail their check leave every name's owner unknown: the resolver says the
// chain db cannot be checked, never "no owner", until the rows are whole again.
TEST(ResolverStore, ADamagedProjectionIsNoAnswerNotNoOwner) {
    unsetenv("VEXONET_TLS_ALLOW_LOCAL_ORIGIN");
    unsetenv("VEXONET_ORIGIN_PORT");
    Plane p;
    p.own("shop", 0, net_now() + 86400);
    std::string t = tlsa();
    p.publish("shop", {{"@", "A", "93.184.216.34"}, {"_443._tcp", "TLSA", t.c_str()}});
    // A direct UPDATE changes the rows without renewing their seal. One second more leaves the
    // lease valid, so only the failed check can explain the refusals.
    ASSERT_EQ(sqlite3_exec(p.db, "UPDATE names SET lease_expiry = lease_expiry + 1", nullptr, nullptr, nullptr),
              SQLITE_OK);
    resolver *r = resolver_open("vexo", p.store_path.c_str(), p.chain_path.c_str());
    ASSERT_NE(r, nullptr);
    origin o;
    // cafe.vexo has no row even in a whole table, yet while the check fails its absence proves
    // nothing, so it gets the same answer as shop.vexo.
    for (const char *host : {"shop.vexo", "www.shop.vexo", "cafe.vexo"}) {
        EXPECT_EQ(resolver_resolve(host, &o, r), 0) << host;
        EXPECT_EQ(o.miss, ORIGIN_MISS_CHAIN) << host;
        EXPECT_STREQ(o.reason, "chain db damaged: the owner cannot be checked") << host;
    }
    // Sealing accepts the rows as they now stand. The open resolver recovers on its next call, and
    // cafe.vexo is again reported as having no owner.
    ASSERT_EQ(idx_db_proj_seal(p.db), 1);
    ASSERT_EQ(resolver_resolve("shop.vexo", &o, r), 1) << o.reason;
    EXPECT_EQ(resolver_resolve("cafe.vexo", &o, r), 0);
    EXPECT_EQ(o.miss, ORIGIN_MISS_NAME);
    EXPECT_STREQ(o.reason, "no owner");
    resolver_close(r);
}

TEST(ResolverStore, HarnessResolveCommand) {
    Plane p;
    p.own("shop", 0, net_now() + 86400);
    std::string t = tlsa();
    p.publish("shop", {{"@", "A", "93.184.216.34"}, {"_443._tcp", "TLSA", t.c_str()}});
    std::string h = std::string(VEXONET_BINARY_DIR) + "/tests/gw_harness";
    // A hit prints address, port and pin on three lines and exits with 0. A miss prints "none: "
    // with the reason and exits with 1.
    auto r = vt::run_cmd({h, "resolve", p.store_path, p.chain_path, "shop.vexo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("addr 93.184.216.34\nport 443\ntlsa 3 1 1 ") + PIN + "\n");
    r = vt::run_cmd({h, "resolve", p.store_path, p.chain_path, "www.shop.vexo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "none: no public A at the label\n");
}

// The proxy's connection threads share one resolver.
TEST(ResolverStore, ConnectionThreadsShareOneResolver) {
    Plane p;
    p.own("shop", 0, net_now() + 86400);
    std::string t = tlsa();
    p.publish("shop", {{"@", "A", "93.184.216.34"}, {"_443._tcp", "TLSA", t.c_str()}});
    resolver *r = resolver_open("vexo", p.store_path.c_str(), p.chain_path.c_str());
    ASSERT_NE(r, nullptr);
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    // Eight threads make 20 calls each, hence the 160 below. Odd threads ask for shop.vexo and
    // expect 1, even ones for www, which has no A, and expect 0. The index is captured by value
    // because the loop goes on changing it.
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&, i] {
            for (int k = 0; k < 20; k++) {
                origin o;
                int ok = resolver_resolve((i & 1) ? "shop.vexo" : "www.shop.vexo", &o, r);
                if (ok == ((i & 1) ? 1 : 0)) good++;
                int64_t a, b;
                // Height reads are mixed in so that both entry points run at the same time on the
                // one resolver.
                resolver_sync(r, &a, &b);
            }
        });
    // Every thread must have ended before the resolver is closed, and before the count is final.
    for (auto &th : ts) th.join();
    EXPECT_EQ(good.load(), 160);
    resolver_close(r);
}
