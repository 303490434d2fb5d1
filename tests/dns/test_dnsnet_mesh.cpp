// The dns mesh over a recording send function, a fake owner oracle and a real zone store.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "dns/dns_state.h"
#include "dns/dnsnet.h"
#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "dnsnet_fixture.h"

using namespace zt;

namespace {

// One message the mesh sent, with its payload copied so that it can be inspected after the send
// call has returned.
struct Frame {
    serve_conn *conn;
    std::string cmd;
    Bytes payload;
};
// The send and misbehave callbacks carry no context pointer, so what they record has to be global.
// SetUp empties both lists.
std::vector<Frame> g_sent;
struct Score {
    serve_conn *conn;
    int score;
    std::string reason;
};
std::vector<Score> g_scores;

void rec_send(serve_conn *c, const char *cmd, const uint8_t *p, size_t n) {
    g_sent.push_back({c, cmd, Bytes(p, p + n)});
}
void rec_misbehave(serve_conn *c, int score, const char *reason) {
    g_scores.push_back({c, score, reason});
}

// Makes up a distinct address for each index, such as 0x1010 for 1. It only tells connections
// apart and must not be dereferenced, as no object lives there.
serve_conn *conn(int i) { return reinterpret_cast<serve_conn *>(uintptr_t(0x1000 + 16 * i)); }

// Sent commands carry a "dn" prefix that the received ones lack: a test passes in "zinv" and
// counts "dnzinv".
int count_cmd(const std::string &cmd) {
    int n = 0;
    for (const Frame &f : g_sent) n += f.cmd == cmd;
    return n;
}

const Bytes OTHER(32, 0xAB);  // a digest no store has

std::string nm(int i) { return "n" + std::to_string(i); }

// Drives the mesh by hand from the test thread: messages go in through msg, time passes through
// net_clock_advance, and dnsnet_tick does the periodic work. Nothing happens between these calls,
// so the recorded frames can be counted exactly.
class Mesh : public ::testing::Test {
  protected:
    vt::TempDir dir;
    FakeChain chain;
    zs_state *st = nullptr;

    // Some tests call TearDown and SetUp themselves to begin again. The mesh and the clock then
    // start over, but dir and chain are members that live on, so the same dns.db is opened and the
    // owners stay.
    void SetUp() override {
        net_clock_reset();
        // Only the cases' own advances move the clock, however slowly a loaded machine runs them.
        net_clock_hold(1);
        st = zs_state_open((dir.path + "/dns.db").c_str());
        ASSERT_NE(st, nullptr);
        chain.owners["shop"] = key(0).h160;
        dnsnet_init(st, 0, chain.oracle());
        dnsnet_set_misbehave(rec_misbehave);
        g_sent.clear();
        g_scores.clear();
    }
    void TearDown() override {
        // Takes the store away from the mesh before it is closed, so the mesh doesn't keep a
        // pointer to a closed store.
        dnsnet_init(nullptr, 0, zs_oracle{});
        zs_state_close(st);
        st = nullptr;
        net_clock_reset();
    }
    // Drops the frames sent on connecting, so that a test counts only what its own messages cause.
    // This empties the list for all peers; a test that wants to see the greeting calls dnsnet_up
    // directly.
    dn_peer *up(int i) {
        dn_peer *p = dnsnet_up(conn(i), rec_send);
        g_sent.clear();
        return p;
    }
    void msg(dn_peer *p, const char *cmd, const Bytes &b) {
        dnsnet_msg(p, cmd, b.data(), (long)b.size());
    }
    // Gives key 0 the names n0 to n(n-1). Names owned before stay owned.
    void own(int n) {
        for (int i = 0; i < n; i++) chain.owners[nm(i)] = key(0).h160;
    }
};

TEST_F(Mesh, NewPeerGetsTheFullInventoryInChunksOf64) {
    own(130);
    for (int i = 0; i < 130; i++) {
        char err[128];
        Bytes o = put(nm(i), "k", "v", 900);
        ASSERT_EQ(zs_state_admit(st, chain.oracle(), 8192, 0x20, o.data(), o.size(), err, sizeof err), 1);
    }
    ASSERT_NE(dnsnet_up(conn(1), rec_send), nullptr);
    // 130 names split into 64, 64 and 2, hence three frames. The first payload byte holds the
    // count.
    ASSERT_EQ(count_cmd("dnzinv"), 3);
    EXPECT_EQ(g_sent[0].payload[0], 64);
    EXPECT_EQ(g_sent[2].payload[0], 2);
    EXPECT_EQ(dnsnet_peers(), 1);
    // 64 slots; the 65th connection gets no mesh.
    for (int i = 2; i <= 64; i++) ASSERT_NE(dnsnet_up(conn(i), rec_send), nullptr);
    EXPECT_EQ(dnsnet_up(conn(65), rec_send), nullptr);
}

TEST_F(Mesh, InventoryCountAndMatchingDigests) {
    dn_peer *p = up(1);
    // The last argument overrides the count written into the message: it claims 4097 entries while
    // carrying one. One more than the limit of 4096 is scored and nothing is asked for.
    msg(p, "zinv", inv({{"shop", OTHER}}, 4097));
    ASSERT_EQ(g_scores.size(), 1u);
    EXPECT_EQ(g_scores[0].score, 20);
    EXPECT_EQ(g_scores[0].reason, "zinv count");
    EXPECT_TRUE(g_sent.empty());

    own(4096);
    std::vector<std::pair<std::string, Bytes>> same;
    // A full 4096 entries are accepted. Each digest is the one our own store reports for that
    // name, so there is nothing to ask for.
    for (int i = 0; i < 4096; i++) {
        Bytes d(32);
        dns_state_digest(st, nm(i).c_str(), d.data());
        same.push_back({nm(i), d});
    }
    msg(p, "zinv", inv(same));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(g_scores.size(), 1u);
}

// Three entries with a foreign digest lead to one request. nobody has no owner, and Bad has none
// either and starts with a capital letter. The other two are dropped at once and not queued for
// later.
TEST_F(Mesh, OnlyOwnedNamesAreAsked) {
    dn_peer *p = up(1);
    msg(p, "zinv", inv({{"shop", OTHER}, {"nobody", OTHER}, {"Bad", OTHER}}));
    ASSERT_EQ(count_cmd("dnzget"), 1);
    EXPECT_EQ(g_sent[0].payload, name_field("shop"));
    EXPECT_EQ(dnsnet_queued_requests(), 0);
}

TEST_F(Mesh, ReaskAfterFifteenSeconds) {
    struct Case {
        int gap;
        int gets;
    } cases[] = {{10, 1}, {16, 2}};
    for (const Case &c : cases) {
        // The framework has already run SetUp once, so each row tears that down before it makes a
        // fresh mesh.
        TearDown();
        SetUp();
        dn_peer *p = up(1);
        msg(p, "zinv", inv({{"shop", OTHER}}));
        net_clock_advance(c.gap);
        msg(p, "zinv", inv({{"shop", OTHER}}));
        EXPECT_EQ(count_cmd("dnzget"), c.gets) << "gap " << c.gap;
    }
    // Once the answer has come, the next change is asked for at once.
    TearDown();
    SetUp();
    dn_peer *p = up(1);
    msg(p, "zinv", inv({{"shop", OTHER}}));
    // The stored record gives shop a digest that still differs from OTHER. The answer also ends
    // the wait, so the inventory 3 seconds later leads to a second request well within the 15.
    msg(p, "zdat", dat("shop", {put("shop", "k", "v", 990)}));
    net_clock_advance(3);
    msg(p, "zinv", inv({{"shop", OTHER}}));
    EXPECT_EQ(count_cmd("dnzget"), 2);
}

TEST_F(Mesh, RequestsArePacedPerPeer) {
    // Three full seconds' worth of requests and 4 more. With a rate of 32 that is 100: 32 leave at
    // once and 68 are queued, then the totals are 64, 96 and 100 after one, two and three seconds.
    const int N = 3 * DN_REQ_RATE + 4;
    own(N);
    dn_peer *p = up(1);
    std::vector<std::pair<std::string, Bytes>> e;
    for (int i = 0; i < N; i++) e.push_back({nm(i), OTHER});
    msg(p, "zinv", inv(e));
    EXPECT_EQ(count_cmd("dnzget"), DN_REQ_RATE);
    EXPECT_EQ(dnsnet_queued_requests(), N - DN_REQ_RATE);
    // The same inventory again queues nothing twice.
    msg(p, "zinv", inv(e));
    EXPECT_EQ(dnsnet_queued_requests(), N - DN_REQ_RATE);
    // A tick without any passing of time sends nothing, since the allowance of this second is
    // spent.
    dnsnet_tick();
    EXPECT_EQ(count_cmd("dnzget"), DN_REQ_RATE);
    net_clock_advance(1);
    dnsnet_tick();
    EXPECT_EQ(count_cmd("dnzget"), 2 * DN_REQ_RATE);
    net_clock_advance(1);
    dnsnet_tick();
    EXPECT_EQ(count_cmd("dnzget"), 3 * DN_REQ_RATE);
    net_clock_advance(1);
    dnsnet_tick();
    EXPECT_EQ(count_cmd("dnzget"), N);
    EXPECT_EQ(dnsnet_queued_requests(), 0);
    // A peer that goes away leaves nothing queued behind.
    own(2 * N);
    e.clear();
    for (int i = N; i < 2 * N; i++) e.push_back({nm(i), OTHER});
    msg(p, "zinv", inv(e));
    EXPECT_GT(dnsnet_queued_requests(), 0);
    dnsnet_down(p);
    net_clock_advance(1);
    dnsnet_tick();
    EXPECT_EQ(dnsnet_queued_requests(), 0);
}

// Fifty inventories of 4096 entries make 204,800 entries, but the owner lookups must stay within
// what the entry bucket allows. The calls to the fake oracle are counted as the measure of work
// done.
TEST_F(Mesh, InventoryFloodsCostBoundedWorkAndFrames) {
    own(4096);
    dn_peer *p = up(1);
    std::vector<std::pair<std::string, Bytes>> e;
    for (int i = 0; i < 4096; i++) e.push_back({nm(i), OTHER});
    Bytes flood = inv(e);
    chain.owner_calls = 0;
    int64_t n0 = net_now();
    for (int k = 0; k < 50; k++) msg(p, "zinv", flood);
    // SetUp holds the clock, so this is 0 here and the limits below are the bare burst and the
    // bare rate.
    int64_t ticks = net_now() - n0;  // whole seconds the clock moved meanwhile
    // Only the bucket's entries are looked at (4,096, then 1,024 a second), whatever arrives;
    // requests leave at 32 a second.
    EXPECT_LE(chain.owner_calls, DN_ENTRY_BURST + DN_ENTRY_RATE * ticks);
    EXPECT_LE(count_cmd("dnzget"), DN_REQ_RATE * (1 + ticks));
    EXPECT_GE(count_cmd("dnzget"), DN_REQ_RATE);
    EXPECT_LE(dnsnet_queued_requests(), DN_REQ_QUEUE);
    net_clock_advance(1);
    chain.owner_calls = 0;
    n0 = net_now();
    msg(p, "zinv", flood);
    EXPECT_LE(chain.owner_calls, DN_ENTRY_RATE * (1 + (net_now() - n0)));
}

TEST_F(Mesh, AnswersComeFromABucketPerPeer) {
    dn_peer *p = up(1);
    Bytes get = name_field("shop");
    // Ten requests more than the bucket holds go unanswered. The zone is empty, and still each
    // request within the burst gets a reply.
    for (int i = 0; i < DN_GET_BURST + 10; i++) msg(p, "zget", get);
    EXPECT_EQ(count_cmd("dnzdat"), DN_GET_BURST);
    net_clock_advance(1);
    // A whole burst is sent after one second, but that second has refilled the bucket by
    // DN_GET_RATE, so only that many more are answered.
    for (int i = 0; i < DN_GET_BURST; i++) msg(p, "zget", get);
    EXPECT_EQ(count_cmd("dnzdat"), DN_GET_BURST + DN_GET_RATE);
    // Another peer has its own bucket; a bad request costs nothing and gets nothing.
    dn_peer *q = dnsnet_up(conn(2), rec_send);
    g_sent.clear();
    // Three malformed name fields: a length of zero, a capital letter, and a length of 9 with a
    // single byte behind it.
    msg(q, "zget", Bytes{0});
    msg(q, "zget", Bytes{5, 'S', 'h', 'o', 'p'});
    msg(q, "zget", Bytes{9, 's'});
    EXPECT_EQ(count_cmd("dnzdat"), 0);
    msg(q, "zget", get);
    EXPECT_EQ(count_cmd("dnzdat"), 1);
}

TEST_F(Mesh, AnswerCarriesTheClearFirst) {
    char err[128];
    Bytes c = clear("shop", 950);
    ASSERT_EQ(zs_state_admit(st, chain.oracle(), 8192, 0x20, c.data(), c.size(), err, sizeof err), 1);
    std::vector<Bytes> rows;
    for (int i = 0; i < 5; i++) {
        Bytes o = put("shop", "k" + std::to_string(i), "v", 960);
        rows.push_back(o);
        ASSERT_EQ(zs_state_admit(st, chain.oracle(), 8192, 0x20, o.data(), o.size(), err, sizeof err), 1);
    }
    dn_peer *p = up(1);
    msg(p, "zget", name_field("shop"));
    ASSERT_EQ(count_cmd("dnzdat"), 1);
    // The comparison covers the whole payload, so it fixes the order of the rows after the clear
    // as well: k0 to k4.
    Bytes want = dat("shop", {c, rows[0], rows[1], rows[2], rows[3], rows[4]});
    EXPECT_EQ(g_sent[0].payload, want);
}

TEST_F(Mesh, ReceivedOpsAreAdmittedAndAnnounced) {
    dn_peer *p = up(1);
    dn_peer *q = up(2);
    (void)q;
    Bytes o = put("shop", "k", "v", 990);
    msg(p, "zdat", dat("shop", {o}));
    // The zone's sum counts the full size of the signed op, not just its value.
    EXPECT_EQ(zs_state_sum(st, "shop"), (int64_t)o.size());
    // The new digest goes to every peer.
    EXPECT_EQ(count_cmd("dnzinv"), 2);
    // Ops of another name in the message are skipped; 65 ops are refused.
    g_sent.clear();
    // The message is for shop, but the op inside was made for n1.
    msg(p, "zdat", dat("shop", {put("n1", "k", "v", 990)}));
    EXPECT_TRUE(g_sent.empty());
    msg(p, "zdat", dat("shop", {o}, 65));
    ASSERT_EQ(g_scores.size(), 1u);
    EXPECT_EQ(g_scores[0].reason, "zdat count");
}

TEST_F(Mesh, BadSignaturesUseUpCredits) {
    vt::StderrCapture cap;
    dn_peer *p = up(1);
    std::vector<Bytes> bad;
    for (int i = 0; i < 64; i++) {
        Bytes o = put("shop", "k" + std::to_string(i), "v", 990);
        // Flipping one bit keeps the length and layout intact, so the op gets as far as the
        // signature check and costs a verification.
        o[o.size() - 5] ^= 0x01;  // inside the signature's s
        bad.push_back(o);
    }
    // The counter runs on across calls, so the test compares differences and not totals.
    uint64_t v0 = zs_verify_calls();
    // The 64 failures use up the credits of this second. The next two messages are cut short
    // before any verification, which shows as a difference of 0.
    msg(p, "zdat", dat("shop", bad));
    EXPECT_EQ(zs_verify_calls() - v0, 64u);
    v0 = zs_verify_calls();
    msg(p, "zdat", dat("shop", bad));
    msg(p, "zdat", dat("shop", bad));
    EXPECT_EQ(zs_verify_calls() - v0, 0u);
    EXPECT_EQ(zs_state_sum(st, "shop"), 0);
    // The name whose answer was cut short is asked for again, once, through the queue.
    dnsnet_tick();
    EXPECT_EQ(count_cmd("dnzget"), 1);
    std::string text = cap.text();
    size_t first = text.find("dnsnet: ecdsa throttle leftover 64 ops");
    EXPECT_NE(first, std::string::npos) << text;
    // The search resumes past the words found in the first line, so a match means a second line.
    // Two messages were throttled, but one line is logged.
    EXPECT_EQ(text.find("ecdsa throttle", first + 20), std::string::npos) << text;
    // A second later the credits are back.
    net_clock_advance(1);
    v0 = zs_verify_calls();
    msg(p, "zdat", dat("shop", {bad[0]}));
    EXPECT_EQ(zs_verify_calls() - v0, 1u);
}

TEST_F(Mesh, NonOwnerOpsScoreAndCostNothing) {
    dn_peer *p = up(1);
    std::vector<Bytes> ops;
    // The last argument signs with key 1, while shop belongs to key 0. Of the 30 ops 20 are
    // scored, one point each, so a single message can't add more than 20.
    for (int i = 0; i < 30; i++) ops.push_back(put("shop", "k" + std::to_string(i), "v", 990, 1));
    uint64_t v0 = zs_verify_calls();
    msg(p, "zdat", dat("shop", ops));
    EXPECT_EQ(g_scores.size(), 20u);
    for (const Score &s : g_scores) {
        EXPECT_EQ(s.score, 1);
        EXPECT_EQ(s.reason, "non-owner op");
    }
    // Ownership is compared before the signature is checked, so a foreign op costs no
    // verification.
    EXPECT_EQ(zs_verify_calls(), v0);
    // The credits were not touched: 40 good ops (within the name's budget) still go through
    // in the same second.
    std::vector<Bytes> good;
    for (int i = 0; i < 40; i++) good.push_back(put("shop", "g" + std::to_string(i), "v", 990));
    msg(p, "zdat", dat("shop", good));
    EXPECT_GE(zs_verify_calls() - v0, 40u);
    // The last op of the message being stored shows that the credits lasted to its end.
    char k[] = "g39";
    EXPECT_EQ(zs_state_get(st, "shop", (const uint8_t *)k, 3, nullptr, nullptr), 1);
}

TEST_F(Mesh, OpsAheadOfTheTipAreHeldThenAdmittedOrDropped) {
    dn_peer *p = up(1);
    // Anchored at 1100, above the fake chain's present tip. Such an op is neither stored nor
    // thrown away; a later tick tries it again once the tip has caught up.
    Bytes ahead = put("shop", "k", "v", 1100);
    msg(p, "zdat", dat("shop", {ahead}));
    EXPECT_EQ(zs_state_sum(st, "shop"), 0);
    dnsnet_tick();
    EXPECT_EQ(zs_state_sum(st, "shop"), 0);
    chain.tip = 1100;
    g_sent.clear();
    // 60 seconds is within the time an op may be held, so this one is still there when the tip
    // allows it.
    net_clock_advance(60);
    dnsnet_tick();
    EXPECT_EQ(zs_state_sum(st, "shop"), (int64_t)ahead.size());
    EXPECT_GE(count_cmd("dnzinv"), 1);

    // Held longer than 120 s: dropped.
    Bytes late = put("shop", "k2", "v", 1300);
    msg(p, "zdat", dat("shop", {late}));
    net_clock_advance(121);
    // This tick runs while the tip is still too low, so the op goes because of its age. Raising
    // the tip to 1300 afterwards must not bring it back.
    dnsnet_tick();
    chain.tip = 1300;
    dnsnet_tick();
    EXPECT_EQ(zs_state_get(st, "shop", (const uint8_t *)"k2", 2, nullptr, nullptr), 0);
}

// The record is stored before the peers connect, so there is something to list. After the first
// tick sets the time, 59 seconds bring nothing and the 60th brings one frame to each of the two
// peers.
TEST_F(Mesh, FullInventoryEverySixtySeconds) {
    char err[128];
    Bytes o = put("shop", "k", "v", 990);
    ASSERT_EQ(zs_state_admit(st, chain.oracle(), 8192, 0x20, o.data(), o.size(), err, sizeof err), 1);
    up(1);
    up(2);
    dnsnet_tick();  // schedules only
    EXPECT_EQ(count_cmd("dnzinv"), 0);
    net_clock_advance(59);
    dnsnet_tick();
    EXPECT_EQ(count_cmd("dnzinv"), 0);
    net_clock_advance(1);
    dnsnet_tick();
    EXPECT_EQ(count_cmd("dnzinv"), 2);
    // Announcements skip names outside 1..32 bytes; inactive or missing peers are ignored.
    g_sent.clear();
    dnsnet_announce("");
    dnsnet_announce(std::string(33, 'a').c_str());
    EXPECT_EQ(count_cmd("dnzinv"), 0);
    dnsnet_msg(nullptr, "zget", nullptr, 0);
}

}  // namespace
