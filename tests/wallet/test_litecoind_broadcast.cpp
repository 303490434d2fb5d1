// A send and a COMMIT built from outputs synced off a litecoind regtest node, broadcast to
// it over loopback with the wallet's own session: litecoind takes them (notfound to the echo
// probe), lists them in its mempool and mines them; a double spend is dropped silently.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/fixture_keys.h"
#include "common/litecoind_harness.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/p2p_wire.h"
#include "indexer/sync.h"
#include "wallet/swl.h"
#include "common/chain_reader.h"

namespace {

// Runs the sync in this process with both output streams kept out of the test log. Stdout is
// redirected at descriptor level, which also catches text written past stdio; stderr is handed
// back in *err for the failure message.
int quiet_sync(const std::string &db, const std::string &peer, std::string *err) {
    std::vector<std::string> all = {"vexonet-indexer", "sync", "ltcregtest", db, peer};
    std::vector<char *> av;
    for (auto &a : all) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    vt::StderrCapture cap;
    FILE *o = tmpfile();
    // Text still buffered from before belongs to the real stdout, so it is flushed before
    // descriptor 1 is switched.
    fflush(stdout);
    int so = dup(1);
    dup2(fileno(o), 1);
    int rc = cmd_sync((int)all.size(), av.data());
    // The sync's own buffered text has to reach the temporary file now; flushed after the dup2
    // below, it would land in the real stdout.
    fflush(stdout);
    dup2(so, 1);
    close(so);
    fclose(o);
    *err = cap.text();
    return rc;
}

// A txid is shown with its bytes reversed: raw byte 31 comes first and raw byte 0 last.
std::string display(const uint8_t txid[32]) {
    uint8_t r[32];
    for (int i = 0; i < 32; i++) r[i] = txid[31 - i];
    return vt::to_hex(r, 32);
}

}  // namespace

TEST(LitecoindBroadcast, SendAndCommitTakenMinedAndDoubleSpendDropped) {
    if (!vt::Litecoind::available()) GTEST_SKIP() << "litecoind not installed";
    vt::TempDir dir;
    vt::Litecoind node;
    ASSERT_TRUE(node.start(dir.path + "/ltc")) << "litecoind did not start";
    sync_coin_register(vt::ltc_regtest_coin());
    sync_waits w{3000, 800, 5000};
    sync_set_waits(&w);
    sync_parity_reset();
    idx_sync_stop.store(0);

    swl_key k;
    auto sec = vt::from_hex(vt::FIXTURE_KEYS[0].secret);
    ASSERT_EQ(wallet_derive(&k, wallet_coin_row_of("regtest"), sec.data()), 1);
    std::string db = dir.path + "/ltc.db";
    sqlite3 *h = idx_db_open(db.c_str());
    ASSERT_NE(h, nullptr);
    // The hash is watched before the first sync, so the coinbases mined next pay a hash the
    // indexer already follows.
    idx_db_watch_add(h, k.hash160);
    idx_db_close(h);
    std::string ours = vt::testnet_p2pkh_address(k.hash160);
    EXPECT_EQ(ours, k.address);  // regtest's version byte is litecoin regtest's too
    // Two coinbases are needed, one for the send and one for the COMMIT. The 101 blocks after them
    // bring both past the 100-block maturity rule.
    ASSERT_EQ(node.mine(2, ours).size(), 2u);
    ASSERT_EQ(node.mine(101).size(), 101u);
    std::string peer = "127.0.0.1:" + std::to_string(node.p2p_port);
    std::string err;
    ASSERT_EQ(quiet_sync(db, peer, &err), 0) << err;

    const int64_t COIN = 100000000;
    auto dest = vt::from_hex(vt::FIXTURE_KEYS[3].h160);
    // The send.
    static wout outs[3];
    wout_p2pkh(&outs[0], dest.data(), COIN);
    swl_spend sp{};
    sp.amount = COIN;
    sp.fee = 100000;
    sp.keep_buffer = 1;
    static swl_result send;
    memset(&send, 0, sizeof send);
    ASSERT_EQ(swl_assemble(&k, vt::Reader(db), &sp, outs, 1, &send), 1) << send.message;
    // One coinbase covers the amount and the fee, which leaves the other free for the COMMIT.
    ASSERT_EQ(send.input_count, 1);
    vt::StderrCapture cap;
    int r = broadcast_tx(wallet_coin_row_of("regtest"), peer.c_str(), vt::Reader(db), send.raw,
                         send.raw_len, send.raw_txid);
    // -1 is the expected answer here and no sign of refusal: the node answered notfound to the
    // probe, so the session has no echo to report. The mempool query below is what proves that the
    // transaction was taken.
    EXPECT_EQ(r, -1) << cap.text();
    EXPECT_NE(cap.text().find("notfound to the echo probe"), std::string::npos) << cap.text();
    EXPECT_NE(node.rpc("getrawmempool").find(send.txid), std::string::npos);

    // A COMMIT spending the other coinbase (the send's input is in flight).
    uint8_t payload[36] = {0xff, 0x56, 0x4e, 0x03};
    // The four leading bytes are followed by 32 bytes of filler, from 4 * 5 = 20 up to 35 * 5 =
    // 175, so none of them wraps.
    for (int i = 4; i < 36; i++) payload[i] = (uint8_t)(i * 5);
    ASSERT_EQ(wout_carrier(&outs[0], payload, 36, 0), 1);
    swl_spend cp{};
    // The amount stays 0 and the carrier output is given 0 too, so the inputs have only the fee to
    // cover.
    cp.fee = 100000;
    cp.keep_buffer = 1;
    // The db has not been synced since the send and still lists its coin as unspent. Passing the
    // send's inputs as ones to avoid makes the selection take the other coinbase.
    cp.avoid = send.inputs;
    cp.avoid_count = send.input_count;
    static swl_result commit;
    memset(&commit, 0, sizeof commit);
    ASSERT_EQ(swl_assemble(&k, vt::Reader(db), &cp, outs, 1, &commit), 1) << commit.message;
    EXPECT_NE(memcmp(commit.inputs[0].txid, send.inputs[0].txid, 32), 0);
    r = broadcast_tx(wallet_coin_row_of("regtest"), peer.c_str(), vt::Reader(db), commit.raw,
                     commit.raw_len, commit.raw_txid);
    EXPECT_EQ(r, -1);
    EXPECT_NE(node.rpc("getrawmempool").find(commit.txid), std::string::npos);

    // A double spend of the send's input: taken, dropped, answered the same way, no reject.
    wout_p2pkh(&outs[0], dest.data(), 2 * COIN);
    // sp has no avoid list, so against the unchanged db it picks the send's coin again. The
    // doubled amount gives this transaction another txid, without which the mempool check below
    // could not tell the two apart.
    sp.amount = 2 * COIN;
    static swl_result dbl;
    memset(&dbl, 0, sizeof dbl);
    ASSERT_EQ(swl_assemble(&k, vt::Reader(db), &sp, outs, 1, &dbl), 1) << dbl.message;
    // Fatal, because without a shared input the rest would not be testing a double spend.
    ASSERT_EQ(memcmp(dbl.inputs[0].txid, send.inputs[0].txid, 32), 0);
    vt::StderrCapture cap2;
    r = broadcast_tx(wallet_coin_row_of("regtest"), peer.c_str(), vt::Reader(db), dbl.raw,
                     dbl.raw_len, dbl.raw_txid);
    // The return value matches that of the accepted transactions, so only the mempool shows that
    // this one was dropped.
    EXPECT_EQ(r, -1);
    EXPECT_EQ(cap2.text().find("REJECTED"), std::string::npos) << cap2.text();
    EXPECT_EQ(node.rpc("getrawmempool").find(dbl.txid), std::string::npos);

    // The next block holds both.
    auto mined = node.mine(1);
    ASSERT_EQ(mined.size(), 1u);
    std::string block = node.rpc("getblock", "[\"" + mined[0] + "\"]");
    EXPECT_NE(block.find(send.txid), std::string::npos) << block;
    EXPECT_NE(block.find(commit.txid), std::string::npos) << block;
    EXPECT_EQ(display(send.raw_txid), send.txid);
    swl_key_wipe(&k);
    // w is a local of this test, so the pointer to it is withdrawn before it goes out of scope.
    sync_set_waits(nullptr);
}
