// The owner oracle over a chain db written by the chain db code, over a test file, and the
// dns_harness admit command over both.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>

#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "indexer/snapshot.h"
#include "statemachine/sm.h"
#include "zs_fixture.h"

using namespace zt;

namespace {

Bytes block_hash(int64_t h) {
    Bytes b(32);
    uint8_t in[9] = {'b', (uint8_t)h, (uint8_t)(h >> 8)};
    zs_sha256(in, sizeof in, b.data());
    return b;
}

// A chain db at tip 100 (block 50 missing), a peer of this process at 120, and the names shop,
// cafe, late. The file also has the meta key an older version kept the network's height in.
constexpr const char *kPeer = "192.0.2.7:33874";

struct Chain {
    vt::TempDir dir;
    std::string path = dir.path + "/vxo.db";
    sqlite3 *db = idx_db_open(path.c_str());
    sm_state *st = sm_new(0);
    Chain() {
        for (int64_t h = 0; h <= 100; h++)
            if (h != 50) idx_db_block_put(db, h, block_hash(h).data(), 1000 + h, 0, 0, 0);
        idx_db_save_sync(db, 100, block_hash(100).data());
        sql("INSERT INTO meta(k, v) VALUES('peer_height', '999')");
        peer_tip_open(kPeer);
        peer_tip_raise(kPeer, PEER_TIP_GREETED, 120);
        own("shop", 0, 10);
        own("cafe", 2, 10);
        own("late", 2, 10);
        project();
    }
    ~Chain() {
        peer_tips_forget();
        sm_free(st);
        idx_db_close(db);
    }
    void own(const char *name, int k, int64_t height) {
        sm_row *r = sm_lookup(st, name);
        if (!r) r = sm_add_name(st, name, strlen(name));
        Bytes h = key(k).h160;
        memcpy(r->owner, h.data(), 20);
        r->lease_expiry = net_now() + 100000;
        idx_db_epochs_update(db, st, height);
    }
    void project() { ASSERT_EQ(idx_db_project(db, st), 1); }
    void sql(const std::string &s) {
        ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
    }
};

std::string write_file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
    return path;
}

}  // namespace

TEST(DnsChain, OwnerHeaderTipAndSync) {
    Chain c;
    dns_chain *h = dns_chain_open(c.path.c_str());
    ASSERT_NE(h, nullptr);
    zs_oracle o;
    dns_chain_oracle(&o, h);
    uint8_t owner[20];
    ASSERT_EQ(o.owner(o.ctx, "shop", owner), 1);
    EXPECT_EQ(vt::to_hex(owner, 20), vt::FIXTURE_KEYS[0].h160);
    EXPECT_EQ(o.owner(o.ctx, "nope", owner), 0);
    // A lease ending this second has run out; a 21-byte owner is no owner.
    c.sql("UPDATE names SET lease_expiry=" + std::to_string(net_now()) + " WHERE name='late'");
    EXPECT_EQ(o.owner(o.ctx, "late", owner), 0);
    c.sql("UPDATE names SET owner=zeroblob(21) WHERE name='cafe'");
    EXPECT_EQ(o.owner(o.ctx, "cafe", owner), 0);
    EXPECT_EQ(o.tip(o.ctx), 100u);
    uint8_t hash[32];
    EXPECT_EQ(o.header(o.ctx, 100, hash), 1);
    EXPECT_EQ(Bytes(hash, hash + 32), block_hash(100));
    EXPECT_EQ(o.header(o.ctx, 101, hash), 0);
    EXPECT_EQ(o.header(o.ctx, 50, hash), -1);
    EXPECT_EQ(o.header(o.ctx, 0xFFFFFFFFu, hash), 0);
    c.sql("UPDATE blocks SET hash=zeroblob(31) WHERE height=7");
    EXPECT_EQ(o.header(o.ctx, 7, hash), -1);
    int64_t node = -1, net = -1;
    dns_chain_sync(h, &node, &net);
    EXPECT_EQ(node, 100);
    EXPECT_EQ(net, 120);  // the peer's record, not the old key
    // What a peer's own peers show it counts too: the network reaches that far.
    peer_tip_raise(kPeer, PEER_TIP_LINE, 130);
    dns_chain_sync(h, &node, &net);
    EXPECT_EQ(net, 130);
    dns_chain_sync(nullptr, &node, &net);
    EXPECT_EQ(node, 0);
    EXPECT_EQ(net, 0);
    dns_chain_close(h);
    dns_chain_close(nullptr);
    // Without the key and with no peer heard of, the sync heights read 0.
    peer_tips_forget();
    vt::TempDir d;
    dns_chain *empty = dns_chain_open((d.path + "/fresh.db").c_str());
    ASSERT_NE(empty, nullptr);
    dns_chain_sync(empty, &node, &net);
    EXPECT_EQ(node + net, 0);
    EXPECT_EQ(oc_tip(empty), 0u);
    EXPECT_EQ(oc_owner(empty, "shop", owner), 0);
    EXPECT_EQ(oc_epoch(empty, "shop"), 0u);
    dns_chain_close(empty);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dns_chain_open("/nonexistent-dir/x/vxo.db"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("dns_chain: open /nonexistent-dir/x/vxo.db: ", 0), 0u) << err;
}

// Where the current ownership began: the newest epoch at or below the tip, when it names the
// owner the projection names; 0 when the history cannot tell.
TEST(DnsChain, EpochStarts) {
    Chain c;
    c.own("shop", 1, 60);  // transferred at 60
    c.project();
    c.own("cafe", 3, 150);  // an epoch above the tip, already in the projection
    c.project();
    dns_chain *h = dns_chain_open(c.path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(oc_epoch(h, "shop"), 60u);
    EXPECT_EQ(oc_epoch(h, "late"), 10u);
    // The newest epoch at or below 100 says owner 2, the projection says 3: cannot tell.
    EXPECT_EQ(oc_epoch(h, "cafe"), 0u);
    EXPECT_EQ(oc_epoch(h, "nope"), 0u);
    // A name that lapsed: its newest epoch has no owner.
    c.sql("INSERT INTO epochs(name,start_height,owner,owner_type) VALUES('late',90,NULL,0)");
    EXPECT_EQ(oc_epoch(h, "late"), 0u);
    dns_chain_close(h);
    // A chain db from before the history existed.
    c.sql("DROP TABLE epochs");
    h = dns_chain_open(c.path.c_str());
    EXPECT_EQ(oc_epoch(h, "shop"), 0u);
    uint8_t owner[20];
    EXPECT_EQ(oc_owner(h, "shop", owner), 1);
    dns_chain_close(h);
}

TEST(DnsView, TestFileAndTestOracle) {
    vt::TempDir d;
    std::string k0 = vt::FIXTURE_KEYS[0].h160, k1 = vt::FIXTURE_KEYS[1].h160;
    std::string f = write_file(
        d.path + "/owners.txt",
        "shop " + k0 + "\n" +                     // taken
            "short " + k0.substr(0, 39) + "\n" +  // 39 digits: skipped
            "Upper " + k0 + "\n" +                // not a valid name: skipped
            "bad " + std::string(40, 'g') + "\n" + "shop " + k1 + "\n" +  // the first answers
            "cafe\t" + k1 + "\n");
    zs_view *v = zs_view_open_test(f.c_str(), 500);
    ASSERT_NE(v, nullptr);
    zs_oracle o;
    zs_view_oracle(&o, v);
    uint8_t owner[20];
    struct C {
        const char *name;
        const std::string *owner;
    } cases[] = {{"shop", &k0}, {"cafe", &k1}, {"short", nullptr}, {"upper", nullptr},
                 {"Upper", nullptr}, {"bad", nullptr}, {"", nullptr}};
    for (const C &c : cases) {
        int r = o.owner(o.ctx, c.name, owner);
        EXPECT_EQ(r, c.owner ? 1 : 0) << c.name;
        if (r && c.owner) {
            EXPECT_EQ(vt::to_hex(owner, 20), *c.owner);
        }
    }
    EXPECT_EQ(o.tip(o.ctx), 500u);
    EXPECT_EQ(o.epoch(o.ctx, "shop"), 0u);
    uint8_t hash[32];
    ASSERT_EQ(o.header(o.ctx, 500, hash), 1);
    uint8_t expect[32];
    const uint8_t pre[8] = {0x74, 0x73, 0x74, 0x00, 0xF4, 0x01, 0x00, 0x00};
    zs_sha256(pre, 8, expect);
    EXPECT_EQ(Bytes(hash, hash + 32), Bytes(expect, expect + 32));
    EXPECT_EQ(o.header(o.ctx, 501, hash), 0);
    EXPECT_EQ(zs_view_owner_of(v, "shop", 4, 1, owner), 1);
    zs_view_close(v);
    zs_view_close(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zs_view_open_test((d.path + "/missing.txt").c_str(), 5), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "view: cannot open " + d.path + "/missing.txt\n");
}

TEST(DnsHarness, AdmitOverATestFile) {
    vt::TempDir d;
    std::string prog = vt::program("tests/dns_harness");
    std::string owners = write_file(d.path + "/owners.txt",
                                    std::string("shop ") + vt::FIXTURE_KEYS[0].h160 + "\n");
    std::string store = d.path + "/dns-vxo.db";
    std::string lines = vt::to_hex(put("shop", "k", "v", 100)) + "\n" +
                        vt::to_hex(put("shop", "k", "v", 100)) + "\n" +
                        vt::to_hex(put("shop", "k", "w", 100)) + "\n" +
                        vt::to_hex(put("cafe", "k", "v", 100)) + "\n" + "zz\n" + "\n" +
                        vt::to_hex(put("shop", "j", "v", 600)) + "\n";
    vt::RunResult r = vt::run_cmd({prog, "admit", store, "--test", owners + ":500"}, 60, lines);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1\n-1\n0 anchor does not raise the key (rate limit)\n0 name unowned\n"
              "0 malformed op\n-2 anchor ahead of tip\n");
    // The same ops from a file into the same store: all held already.
    std::string hexfile = write_file(d.path + "/ops.hex", vt::to_hex(put("shop", "k", "v", 100)) + "\n");
    r = vt::run_cmd({prog, "admit", store, "--test", owners + ":500", hexfile}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-1\n");
    // Usage errors and what cannot be opened.
    EXPECT_EQ(vt::run_cmd({prog}, 30).status, 2);
    EXPECT_EQ(vt::run_cmd({prog, "nosuch"}, 30).status, 2);
    EXPECT_EQ(vt::run_cmd({prog, "admit", store}, 30).status, 2);
    EXPECT_EQ(vt::run_cmd({prog, "admit", store, "--test", owners}, 30).status, 2);
    EXPECT_EQ(vt::run_cmd({prog, "admit", store, "--bogus", owners}, 30).status, 2);
    r = vt::run_cmd({prog, "admit", store, "--test", d.path + "/none.txt:5"}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("view: cannot open"), std::string::npos);
    r = vt::run_cmd({prog, "admit", "/nonexistent-dir/s.db", "--test", owners + ":5"}, 30, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("state: cannot open"), std::string::npos);
    EXPECT_EQ(vt::run_cmd({prog, "admit", store, "--chain", "/nonexistent-dir/c.db"}, 30).status, 1);
}

TEST(DnsHarness, AdmitOverAChainDb) {
    Chain c;
    vt::TempDir d;
    std::string store = d.path + "/dns-vxo.db";
    OpSpec on_chain;
    on_chain.anchor = 94;
    on_chain.hash = block_hash(94);
    OpSpec off_chain = on_chain;
    off_chain.key = bytes("j");
    off_chain.hash = test_hash(94);
    OpSpec unknown = on_chain;  // no block stored at 50: not compared
    unknown.key = bytes("u");
    unknown.anchor = 50;
    unknown.hash = Bytes(32, 0);
    std::string lines = vt::to_hex(op(on_chain)) + "\n" + vt::to_hex(op(off_chain)) + "\n" +
                        vt::to_hex(op(unknown)) + "\n";
    vt::RunResult r = vt::run_cmd(
        {vt::program("tests/dns_harness"), "admit", store, "--chain", c.path}, 60, lines);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n0 anchor hash not on our chain\n1\n");
    zs_state *s = zs_state_open(store.c_str());
    EXPECT_EQ(zs_state_floor(s, "shop"), 10u);  // the ownership began at 10
    zs_state_close(s);
}
