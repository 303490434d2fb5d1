// Every op end to end against a litecoind regtest node: two test keys with mature coins
// build each op with the builder, broadcast it to the node over loopback, the node mines it,
// the indexer's sync folds it and `vexonet-indexer resolve` / `owned` show the result.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "common/fixture_keys.h"
#include "common/litecoind_harness.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "indexer/sync.h"
#include "wallet/swl_run.h"

namespace {

// Amounts are whole numbers of the smallest unit, 100000000 to one coin.
constexpr int64_t COIN = 100000000;

// The secret and the hash are raw bytes decoded from the fixture's hex; the address is the text
// form that the node mines to.
struct Party {
    std::vector<uint8_t> sec, h160;
    std::string key_file, address;
};

// One node, one chain db and two parties, shared by all steps of the test. The requests it hands
// out point into its strings, so it has to outlive them.
struct Net {
    vt::TempDir dir;
    vt::Litecoind node;
    std::string db, peer;
    Party p[2];

    // The order matters: the coin and the waits are registered before the first sync, and both
    // hashes are on the watch list before any block pays them.
    bool start() {
        if (!node.start(dir.path + "/ltc")) return false;
        sync_coin_register(vt::ltc_regtest_coin());
        // Static, because the setter gets an address that is still needed after start() returns;
        // the same holds for the broadcast timing below.
        static sync_waits w{3000, 800, 5000};
        sync_set_waits(&w);
        sync_parity_reset();
        // The stop flag is global to the process, so a value left by an earlier test is cleared
        // before syncing.
        idx_sync_stop.store(0);
        // litecoind trickles its getdata: push the transaction unasked after a short wait.
        static const swl_bcast_timing t{3000, 5000, 700, 8000};
        swl_bcast_set_timing(&t);
        db = dir.path + "/ltc.db";
        peer = "127.0.0.1:" + std::to_string(node.p2p_port);
        sqlite3 *h = idx_db_open(db.c_str());
        if (!h) return false;
        for (int i = 0; i < 2; i++) {
            p[i].sec = vt::from_hex(vt::FIXTURE_KEYS[i].secret);
            p[i].h160 = vt::from_hex(vt::FIXTURE_KEYS[i].h160);
            p[i].key_file = dir.path + "/wallet-" + std::to_string(i) + ".key";
            p[i].address = vt::testnet_p2pkh_address(p[i].h160.data());
            idx_db_watch_add(h, p[i].h160.data());
        }
        idx_db_close(h);
        // Each party gets two coinbases. A coinbase needs 100 more blocks before it can be spent,
        // so the 101 blocks to another address mature all four. The && chain runs the sync only
        // when every block was mined.
        return node.mine(2, p[0].address).size() == 2 && node.mine(2, p[1].address).size() == 2 &&
               node.mine(101).size() == 101 && sync();
    }
    // Both settings are process-wide, so they go back to their defaults for whichever test runs
    // next.
    ~Net() {
        sync_set_waits(nullptr);
        swl_bcast_set_timing(nullptr);
    }

    // Runs the indexer's sync command in this process. The argv entries point into the strings of
    // `all`, which therefore stays alive through the call, and the list ends with a null as main's
    // does. The captured stderr is shown only on failure.
    bool sync() {
        std::vector<std::string> all = {"vexonet-indexer", "sync", "ltcregtest", db, peer};
        std::vector<char *> av;
        for (auto &a : all) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        vt::StderrCapture cap;
        int rc = cmd_sync((int)all.size(), av.data());
        if (rc != 0) ADD_FAILURE() << cap.text();
        return rc == 0;
    }

    // Zeroing the struct first gives every op its defaults, such as an empty name list. db_path
    // and peer are borrowed from this Net; the key bytes and the key file path are copied in.
    wallet_request request(int who, int kind) {
        wallet_request r;
        memset(&r, 0, sizeof r);
        r.kind = kind;
        r.db_path = db.c_str();
        r.peer = peer.c_str();
        memcpy(r.key.seckey, p[who].sec.data(), 32);
        snprintf(r.key.coin, sizeof r.key.coin, "regtest");
        snprintf(r.key.key_file_path, sizeof r.key.key_file_path, "%s", p[who].key_file.c_str());
        r.fee = 100000;
        r.keep_buffer = 1;
        return r;
    }

    // Builds and broadcasts; the node mines it and the chain db folds it. The build status.
    int op(const wallet_request &r) {
        // Static and reused by each call, so whatever a caller needs from it has to be returned
        // from here.
        static swl_result res;
        vt::StderrCapture cap;
        int ok = swl_run(&r, &res);
        std::string err = cap.text();
        EXPECT_EQ(ok, 1) << res.message << "\n" << err;
        // -1 cannot be mistaken for the two build statuses the test expects, 0 and 2.
        if (!ok) return -1;
        EXPECT_NE(res.echo, 0);
        // Checked before mining, since a mined transaction leaves the mempool.
        EXPECT_NE(node.rpc("getrawmempool").find(res.txid), std::string::npos) << err;
        auto mined = node.mine(1);
        EXPECT_EQ(mined.size(), 1u);
        if (mined.size() == 1) {
            EXPECT_NE(node.rpc("getblock", "[\"" + mined[0] + "\"]").find(res.txid),
                      std::string::npos);
        }
        // Folding the new block here lets the next op build on confirmed outputs and on the
        // registry state this one left.
        EXPECT_TRUE(sync());
        return res.status;
    }

    // Runs the indexer as a separate process, so the answer comes from what the sync stored in the
    // db file and not from memory in the test.
    std::string resolve(const std::string &name) {
        auto r = vt::run_cmd({vt::program("vexonet-indexer"), "resolve", db, name}, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::string owned(int who) {
        auto r = vt::run_cmd(
            {vt::program("vexonet-indexer"), "owned", db, vt::FIXTURE_KEYS[who].h160}, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Matches the label with its exact padding and then the hash, so it depends on the column
    // layout that resolve prints.
    bool owner_is(const std::string &name, int who) {
        std::string out = resolve(name);
        return out.find(std::string("owner           ") + vt::FIXTURE_KEYS[who].h160) !=
               std::string::npos;
    }
};

void named(wallet_request &r, const char *n) { snprintf(r.name, sizeof r.name, "%s", n); }
// Appends to the names already in the request, and the caller keeps the total within r.names. A
// request that never comes through here has name_count 0, which renew and transfer below take as
// all the wallet's names.
void list(wallet_request &r, std::initializer_list<const char *> ns) {
    for (const char *n : ns) snprintf(r.names[r.name_count++], WREQ_NAME_CAP, "%s", n);
}

}  // namespace

// The steps form one story and cannot be reordered. A claims three names; alpha and bravo are sold
// to B and charlie is transferred to B; B sends all three back; A then releases alpha and charlie
// and keeps bravo.
TEST(BuilderLitecoind, EveryOpEndToEnd) {
    if (!vt::Litecoind::available()) GTEST_SKIP() << "litecoind not installed";
    Net n;
    ASSERT_TRUE(n.start()) << "litecoind did not start or the first sync failed";
    const int A = 0, B = 1;

    // Send.
    {
        wallet_request r = n.request(A, OP_SEND);
        memcpy(r.dest, n.p[B].h160.data(), 20);
        r.amount = COIN;
        ASSERT_EQ(n.op(r), 0);
    }
    // Claims: commit, a block, claim.
    for (const char *name : {"alpha", "bravo", "charlie"}) {
        SCOPED_TRACE(name);
        wallet_request r = n.request(A, OP_CLAIM);
        named(r, name);
        r.amount = 100000;
        // The same request is run twice. The first run finds no commit and sends one, status 2;
        // op() mines it, so the second run can send the claim itself, status 0.
        ASSERT_EQ(n.op(r), 2);
        ASSERT_EQ(n.op(r), 0);
        EXPECT_TRUE(n.owner_is(name, A)) << n.resolve(name);
    }
    // Renew all, then one name.
    {
        // No names are listed, so this renews everything A owns; the second request narrows it to
        // bravo.
        wallet_request r = n.request(A, OP_RENEW);
        r.amount = 1000;
        ASSERT_EQ(n.op(r), 0);
        wallet_request s = n.request(A, OP_RENEW);
        s.amount = 1000;
        list(s, {"bravo"});
        ASSERT_EQ(n.op(s), 0);
    }
    // Sell, then the other key reserves and settles.
    {
        wallet_request r = n.request(A, OP_SELL);
        named(r, "alpha");
        r.price = 3 * COIN;
        ASSERT_EQ(n.op(r), 0);
        EXPECT_NE(n.resolve("alpha").find("state=LISTED"), std::string::npos) << n.resolve("alpha");
        // B can reserve only because op() has already mined and folded the listing. Reserving does
        // not move the name; the settle after it does.
        wallet_request res = n.request(B, OP_RESERVE);
        named(res, "alpha");
        ASSERT_EQ(n.op(res), 0);
        EXPECT_NE(n.resolve("alpha").find("state=RESERVED"), std::string::npos) << n.resolve("alpha");
        wallet_request set = n.request(B, OP_SETTLE);
        named(set, "alpha");
        ASSERT_EQ(n.op(set), 0);
        EXPECT_TRUE(n.owner_is("alpha", B)) << n.resolve("alpha");
    }
    // Sell to the other key, which pays.
    {
        wallet_request r = n.request(A, OP_SELLTO);
        named(r, "bravo");
        r.price = 2 * COIN;
        // Here dest names the one buyer the offer is for, and B's pay request then needs nothing
        // but the name.
        memcpy(r.dest, n.p[B].h160.data(), 20);
        ASSERT_EQ(n.op(r), 0);
        EXPECT_NE(n.resolve("bravo").find("state=OFFERED"), std::string::npos) << n.resolve("bravo");
        wallet_request pay = n.request(B, OP_PAY);
        named(pay, "bravo");
        ASSERT_EQ(n.op(pay), 0);
        EXPECT_TRUE(n.owner_is("bravo", B)) << n.resolve("bravo");
    }
    // Transfer one name, then everything back.
    {
        wallet_request r = n.request(A, OP_TRANSFER);
        memcpy(r.dest, n.p[B].h160.data(), 20);
        list(r, {"charlie"});
        ASSERT_EQ(n.op(r), 0);
        EXPECT_TRUE(n.owner_is("charlie", B));
        // Alpha and bravo went in the sales and charlie just now, so A's list has to be empty.
        EXPECT_NE(n.owned(A).find("(no names)"), std::string::npos) << n.owned(A);
        // With no names given, the transfer takes all that B owns, which is the three names
        // checked below.
        wallet_request all = n.request(B, OP_TRANSFER);
        memcpy(all.dest, n.p[A].h160.data(), 20);
        ASSERT_EQ(n.op(all), 0);
        std::string mine = n.owned(A);
        for (const char *name : {"alpha", "bravo", "charlie"})
            EXPECT_NE(mine.find(name), std::string::npos) << mine;
    }
    // Release two of them.
    {
        wallet_request r = n.request(A, OP_RELEASE);
        list(r, {"alpha", "charlie"});
        ASSERT_EQ(n.op(r), 0);
        EXPECT_NE(n.resolve("alpha").find("(unowned)"), std::string::npos);
        EXPECT_NE(n.resolve("charlie").find("(unowned)"), std::string::npos);
        // Bravo was not in the list, so the release must leave it with A.
        EXPECT_TRUE(n.owner_is("bravo", A));
    }
}
