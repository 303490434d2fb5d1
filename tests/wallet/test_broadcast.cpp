// The broadcaster against a scripted Python peer (its own framing, not ours): echo, silence,
// reject, a bad checksum, a wrong magic, no verack, a held peer, and the candidate list.
#include <gtest/gtest.h>

#include <fstream>
#include <sqlite3.h>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "wallet/swl.h"
#include "common/chain_reader.h"

namespace {

std::string fixture_raw() {
    std::ifstream in(std::string(VEXONET_SOURCE_DIR) + "/tests/fixtures/wallet_txs.txt");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("wtx send1 ", 0) == 0) return line.substr(line.rfind(' ') + 1);
    return "";
}

struct Peer {
    vt::Child child;
    std::string port;
    explicit Peer(const std::string &mode, const std::string &host = "127.0.0.1") : host_(host) {
        EXPECT_TRUE(child.start({"/usr/bin/python3",
                                 std::string(VEXONET_SOURCE_DIR) + "/tests/wallet/bcast_peer.py",
                                 mode, host}));
        EXPECT_TRUE(child.read_line(&port, 10000)) << child.err();
    }
    std::string host_;
    std::string addr() const { return host_ + ":" + port; }
    // Everything the peer printed until it ended.
    std::string log() {
        std::string all, l;
        while (child.read_line(&l, 15000)) all += l + "\n";
        return all;
    }
};

struct Run {
    int status;
    int result;
    std::string out, err;
};

Run broadcast(const std::string &peers, const std::vector<std::string> &env = {},
              const std::string &timing = "2000,1500,700,3000") {
    std::vector<std::string> argv = {"env", "VEXONET_TEST_BCAST_MS=" + timing};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {std::string(VEXONET_BINARY_DIR) + "/tests/wallet_harness",
                             "broadcast", "regtest", peers, "/nonexistent/none.db", fixture_raw()});
    auto r = vt::run_cmd(argv, 90);
    Run out{r.status, -9, r.out, r.err};
    sscanf(r.out.c_str(), "broadcast %d", &out.result);
    return out;
}

bool has(const std::string &s, const std::string &needle) {
    return s.find(needle) != std::string::npos;
}

}  // namespace

TEST(Broadcast, EchoedBackGivesOne) {
    ASSERT_FALSE(fixture_raw().empty());
    Peer p("echo");
    auto r = broadcast(p.addr());
    EXPECT_EQ(r.result, 1) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    std::string log = p.log();
    // Our version: 86 bytes, empty agent, relay on; then inv, tx on getdata, echo probe.
    EXPECT_TRUE(has(log, "recv version len=86")) << log;
    EXPECT_TRUE(has(log, "agent_len=0 relay=1")) << log;
    EXPECT_TRUE(has(log, "recv inv\n") && has(log, "recv tx\n") && has(log, "recv getdata\n"))
        << log;
}

TEST(Broadcast, FreshNoncePerSession) {
    Peer a("echo"), b("echo");
    broadcast(a.addr());
    broadcast(b.addr());
    auto nonce = [](const std::string &log) {
        size_t p = log.find("nonce=");
        return p == std::string::npos ? std::string() : log.substr(p + 6, 16);
    };
    std::string na = nonce(a.log()), nb = nonce(b.log());
    EXPECT_EQ(na.size(), 16u);
    EXPECT_NE(na, nb);
    EXPECT_NE(na, "0000000000000000");
}

// With the real waits: the tx is pushed after 4 s without getdata, the echo probe follows at
// 8 s, and notfound gives -1.
TEST(Broadcast, SilentPeerPushThenProbeThenNotfound) {
    Peer p("silent");
    auto r = broadcast(p.addr(), {}, "5000,8000,4000,20000");
    EXPECT_EQ(r.result, -1) << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "  (no getdata — pushed tx unsolicited)\n")) << r.err;
    EXPECT_TRUE(has(r.err, "  peer answered notfound to the echo probe (relay pool miss — not "
                           "proof of rejection)\n"))
        << r.err;
    std::string log = p.log();
    double t_tx = -1, t_probe = -1;
    size_t a = log.find(" recv tx"), b = log.find(" recv getdata");
    if (a != std::string::npos) t_tx = atof(log.c_str() + log.rfind("t=", a) + 2);
    if (b != std::string::npos) t_probe = atof(log.c_str() + log.rfind("t=", b) + 2);
    EXPECT_NEAR(t_tx, 4.0, 0.6) << log;
    EXPECT_NEAR(t_probe, 8.0, 0.6) << log;
}

TEST(Broadcast, RejectIsReportedAndFails) {
    Peer p("reject");
    auto r = broadcast(p.addr());
    EXPECT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "peer REJECTED tx: code 0x10 reason \"bad-txns-test\"\n")) << r.err;
}

// Lengths inside a reject are bounded by its payload.
TEST(Broadcast, MalformedRejectIsReadWithinItsPayload) {
    Peer p("badreject");
    auto r = broadcast(p.addr());
    EXPECT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "peer REJECTED tx: code 0x42 reason \"\"\n")) << r.err;
}

// A bad checksum during the handshake is skipped (its payload was read); the session goes on.
TEST(Broadcast, BadChecksumInHandshakeIsSkipped) {
    Peer p("badchecksum");
    auto r = broadcast(p.addr());
    EXPECT_EQ(r.result, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "sent a frame with a bad checksum — skipped")) << r.err;
}

// A wrong magic puts the stream out of step: that session ends and the next candidate (the
// second of a comma-separated list) is tried.
TEST(Broadcast, WrongMagicClosesAndTheNextCandidateIsTried) {
    Peer bad("wrongmagic"), good("echo");
    auto r = broadcast(bad.addr() + "," + good.addr());
    EXPECT_EQ(r.result, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "  " + bad.addr() + " sent a frame with a wrong magic or length — closing\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "  " + bad.addr() + " handshake failed\n")) << r.err;
    EXPECT_TRUE(has(bad.log(), "closed by wallet"));
}

TEST(Broadcast, NoVerackNoSession) {
    Peer p("noverack");
    auto r = broadcast(p.addr(), {}, "2000,700,700,3000");
    EXPECT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "  " + p.addr() + " handshake failed\n")) << r.err;
    EXPECT_TRUE(has(r.err, "no peer reachable for broadcast (1 candidate)\n")) << r.err;
}

TEST(Broadcast, PeerClosingBeforeTakingTheTx) {
    Peer p("closed");
    auto r = broadcast(p.addr());
    EXPECT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "peer never took the tx\n")) << r.err;
}

// A peer the serve loop holds is dialed only when nothing else answers, and says so.
TEST(Broadcast, HeldPeerOnlyOnTheSecondPass) {
    {
        // The serve plane's hold is by host: the free peer has a loopback address of its own.
        Peer held("echo"), free_peer("echo", "127.0.0.2");
        auto r = broadcast(held.addr() + "," + free_peer.addr(), {"VEXONET_TEST_HELD=" + held.addr()});
        EXPECT_EQ(r.result, 1) << r.err;
        EXPECT_FALSE(has(r.err, "held by the serve plane")) << r.err;
        EXPECT_TRUE(has(free_peer.log(), "recv tx"));
        held.child.stop();
    }
    Peer held("echo");
    auto r = broadcast(held.addr(), {"VEXONET_TEST_HELD=" + held.addr()});
    EXPECT_EQ(r.result, 1) << r.err;
    EXPECT_TRUE(has(r.err, "  every candidate is held by the serve plane — dialing " + held.addr() +
                               " anyway (tx must leave)\n"))
        << r.err;
}

TEST(Broadcast, BracketedIpv6Candidate) {
    if (vt::run_cmd({"/usr/bin/python3", "-c",
                     "import socket; s=socket.socket(socket.AF_INET6); s.bind(('::1',0))"})
            .status != 0)
        GTEST_SKIP() << "no IPv6 loopback";
    Peer p("echo", "::1");
    auto r = broadcast("[::1]:" + p.port);
    EXPECT_EQ(r.result, 1) << r.err;
    // A bare IPv6 literal is a host on the default port, not "host:port".
    r = broadcast("::1");
    EXPECT_TRUE(has(r.err, "  ::1 unreachable\n")) << r.err;
}

TEST(Broadcast, UnknownCoinOrEmptyTx) {
    uint8_t raw[4] = {1, 0, 0, 0}, txid[32] = {0};
    EXPECT_EQ(swl_rebroadcast("btc", "127.0.0.1:1", nullptr, raw, 4, txid), 0);
    EXPECT_EQ(swl_rebroadcast("regtest", "127.0.0.1:1", nullptr, raw, 0, txid), 0);
}

TEST(BroadcastCandidates, SplitDedupeCapAndDbPeers) {
    char c[10][80];
    int n = swl_bcast_candidates("a.example:1, b.example ,[::1]:5,::1,auto,,a.example:1", nullptr,
                                 c, 10);
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(c[0], "a.example:1");
    EXPECT_STREQ(c[1], "b.example");
    EXPECT_STREQ(c[2], "[::1]:5");
    EXPECT_STREQ(c[3], "::1");
    std::string many;
    for (int i = 0; i < 12; i++) many += "h" + std::to_string(i) + ",";
    EXPECT_EQ(swl_bcast_candidates(many.c_str(), nullptr, c, 10), 10);
    EXPECT_EQ(swl_bcast_candidates("auto", nullptr, c, 10), 0);
    std::string longname(85, 'x');
    EXPECT_EQ(swl_bcast_candidates(longname.c_str(), nullptr, c, 10), 0);

    vt::TempDir tmp;
    std::string db = tmp.path + "/regtest.db";
    sqlite3 *h = idx_db_open(db.c_str());
    ASSERT_NE(h, nullptr);
    idx_db_peer_note(h, "10.0.0.1:18444", 1, 1000);
    idx_db_peer_note(h, "seed.one:18444", 1, 1000);
    idx_db_close(h);
    n = swl_bcast_candidates("seed.one:18444", vt::Reader(db), c, 10);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(c[0], "seed.one:18444");
    EXPECT_STREQ(c[1], "10.0.0.1:18444");
}
