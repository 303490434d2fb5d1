// What this node asks a peer, and when, decided in one place for the sync run's candidates
// and the serve loop's connections, from the peer's record of heights and the network clock.
#include <gtest/gtest.h>

#include <string>

#include "ground/clock.h"
#include "indexer/peer_ask.h"
#include "indexer/snapshot.h"

namespace {

// A record of heights for one case (height -1: none; empty: it said it has no block yet).
std::string record(int n, int64_t height, bool empty) {
    if (height < 0) return "";
    const std::string key = "10.0.0." + std::to_string(n) + ":1";
    peer_tip_open(key.c_str());
    peer_tip_raise(key.c_str(), PEER_TIP_GREETED, height);
    if (empty) peer_tip_raise(key.c_str(), PEER_TIP_EMPTY, 0);
    return key;
}

// The facts every asker gives: who asks, of which record, at what tip of ours.
peer_ask_facts facts(peer_asker by, const char *key, int64_t tip) {
    peer_ask_facts f{};
    f.by = by;
    f.key = key;
    f.tip = tip;
    return f;
}

struct Clean {
    Clean() {
        peer_tips_forget();
        net_clock_hold(1);
    }
    ~Clean() {
        peer_tips_forget();
        net_clock_reset();
    }
};

}  // namespace

// A peer the serve loop does not hold is dialled and taken; a held one is refused when known
// to follow another chain, asked by the sync itself when greeted and ahead of us (or when the
// stage brought nothing), else left to the serve loop once a probe has judged its chain. More
// than a full answer (500) behind the peer, the run asks ahead.
TEST(PeerAsk, WhatTheSyncAsksOfACandidate) {
    Clean clean;
    struct Case {
        const char *label;
        int held, live, verdict;
        int64_t height;  // what its record shows (-1 no record)
        bool empty;
        int64_t tip, staged;
        sync_peer_plan plan;
        int ahead = 0;  // far behind it: the run asks for the next blocks before these have come
    } cases[] = {
        {"not held", 0, 0, -1, -1, false, 10, 0, SYNC_PEER_TAKE},
        {"not held, judged another chain before", 0, 0, SYNC_CHAIN_OTHER, -1, false, 10, 0, SYNC_PEER_TAKE},
        {"held, another chain", 1, 1, SYNC_CHAIN_OTHER, 50, false, 10, 0, SYNC_PEER_OTHER_CHAIN},
        {"held, greeted, ahead", 1, 1, SYNC_CHAIN_OURS, 50, false, 10, 3, SYNC_PEER_TAKE},
        {"held, greeted, level, stage brought nothing", 1, 1, SYNC_CHAIN_OURS, 10, false, 10, 0, SYNC_PEER_TAKE},
        {"held, greeted, level, stage brought blocks", 1, 1, SYNC_CHAIN_OURS, 10, false, 10, 2, SYNC_PEER_LEAVE},
        {"held, greeted, behind, stage brought blocks", 1, 1, SYNC_CHAIN_OURS, 4, false, 10, 2, SYNC_PEER_LEAVE},
        {"held, greeted, level, never judged", 1, 1, -1, 10, false, 10, 2, SYNC_PEER_PROBE},
        {"held, greeted, no record yet", 1, 1, SYNC_CHAIN_OURS, -1, false, 10, 2, SYNC_PEER_LEAVE},
        {"held, greeting under way", 1, 0, -1, -1, false, 10, 0, SYNC_PEER_PROBE},
        {"held, greeting under way, judged ours", 1, 0, SYNC_CHAIN_OURS, -1, false, 10, 0, SYNC_PEER_LEAVE},
        {"held, has nothing yet", 1, 1, SYNC_CHAIN_EMPTY, 0, true, 0, 1, SYNC_PEER_LEAVE},
        {"taken, 500 ahead", 0, 0, -1, 510, false, 10, 0, SYNC_PEER_TAKE, 0},
        {"taken, 501 ahead", 0, 0, -1, 511, false, 10, 0, SYNC_PEER_TAKE, 1},
        {"held, greeted, far ahead", 1, 1, SYNC_CHAIN_OURS, 2000, false, 10, 3, SYNC_PEER_TAKE, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string key = record(++n, c.height, c.empty);
        peer_ask_facts f = facts(PEER_ASKER_SYNC, key.c_str(), c.tip);
        f.held = c.held;
        f.live = c.live;
        f.verdict = c.verdict;
        f.staged = c.staged;
        const peer_ask a = peer_ask_plan(&f);
        EXPECT_EQ(a.plan, c.plan) << c.label;
        EXPECT_EQ(a.getblocks, c.ahead) << c.label;
        EXPECT_EQ(a.getheaders + a.dngetaddr, 0) << c.label;  // the serve loop's asks
    }
}

// The serve loop asks a peer of this application, or one it dialled, for its chain beyond our
// tip every 5 s while the peer's record is more than 2 above us, else every 60 s; right after
// dialling it; and 1 s after the last time when it announces a block we lack, with its
// headers first (every 30 s when it is more than 500 ahead). Other inbound peers are asked
// only when they announce. Peers of this application are asked for their overlay peers.
TEST(PeerAsk, WhatTheServeLoopAsksAndWhen) {
    Clean clean;
    constexpr int N = -1;  // never asked
    struct Case {
        const char *label;
        int64_t height;  // the peer's record (-1 none)
        bool empty;
        int64_t tip;
        peer_ask_event event;
        int ours, dialled, owed;
        int64_t blocks_ago, headers_ago;  // seconds since the last getblocks, getheaders
        int getblocks, getheaders;
    } cases[] = {
        {"ours, ahead by 3, asked 5 s ago", 13, false, 10, PEER_ASK_TURN, 1, 0, 0, 5, N, 1, 0},
        {"ours, ahead by 3, asked 4 s ago", 13, false, 10, PEER_ASK_TURN, 1, 0, 0, 4, N, 0, 0},
        {"ours, ahead by 2, asked 59 s ago", 12, false, 10, PEER_ASK_TURN, 1, 0, 0, 59, N, 0, 0},
        {"ours, level, asked 59 s ago", 10, false, 10, PEER_ASK_TURN, 1, 0, 0, 59, N, 0, 0},
        {"ours, level, asked 60 s ago", 10, false, 10, PEER_ASK_TURN, 1, 0, 0, 60, N, 1, 0},
        {"ours, behind, asked 30 s ago", 4, false, 10, PEER_ASK_TURN, 1, 0, 0, 30, N, 0, 0},
        {"ours, behind, never asked", 4, false, 10, PEER_ASK_TURN, 1, 0, 0, N, N, 1, 0},
        {"ours, no blocks yet, asked 30 s ago", 0, true, 0, PEER_ASK_TURN, 1, 0, 0, 30, N, 0, 0},
        {"ours, no record yet, never asked", -1, false, 10, PEER_ASK_TURN, 1, 0, 0, N, N, 1, 0},
        {"dialled node, ahead, asked 5 s ago", 400, false, 10, PEER_ASK_TURN, 0, 1, 0, 5, N, 1, 0},
        {"inbound node, ahead, never asked", 400, false, 10, PEER_ASK_TURN, 0, 0, 0, N, N, 0, 0},
        {"dialled, just greeted", 10, false, 10, PEER_ASK_GREETED, 0, 1, 0, N, N, 1, 0},
        {"inbound, just greeted", 10, false, 10, PEER_ASK_GREETED, 1, 0, 0, N, N, 0, 0},
        {"announced, nothing asked yet", 10, false, 10, PEER_ASK_ANNOUNCED, 0, 0, 1, N, N, 1, 1},
        {"announced within a second of the last asks", 11, false, 10, PEER_ASK_ANNOUNCED, 1, 0, 1, 0, 0, 0, 0},
        {"announced a second after the last asks", 11, false, 10, PEER_ASK_ANNOUNCED, 1, 0, 1, 1, 1, 1, 1},
        {"headers owed, level, asked 0 s ago", 10, false, 10, PEER_ASK_TURN, 1, 0, 1, 1, 0, 0, 0},
        {"headers owed, level, asked 1 s ago", 10, false, 10, PEER_ASK_TURN, 1, 0, 1, 1, 1, 0, 1},
        {"headers owed, 600 ahead, asked 29 s ago", 610, false, 10, PEER_ASK_TURN, 1, 0, 1, 1, 29, 0, 0},
        {"headers owed, 600 ahead, asked 30 s ago", 610, false, 10, PEER_ASK_TURN, 1, 0, 1, 1, 30, 0, 1},
        {"no headers owed", 610, false, 10, PEER_ASK_TURN, 1, 0, 0, 1, N, 0, 0},
    };
    const int64_t now = net_now();
    int n = 0;
    for (const Case &c : cases) {
        const std::string key = record(++n, c.height, c.empty);
        peer_ask_facts f = facts(PEER_ASKER_SERVE, key.c_str(), c.tip);
        f.event = c.event;
        f.ours = c.ours;
        f.dialled = c.dialled;
        f.headers_owed = c.owed;
        f.last_getblocks = c.blocks_ago == N ? 0 : now - c.blocks_ago;
        f.last_getheaders = c.headers_ago == N ? 0 : now - c.headers_ago;
        const peer_ask a = peer_ask_plan(&f);
        EXPECT_EQ(a.getblocks, c.getblocks) << c.label;
        EXPECT_EQ(a.getheaders, c.getheaders) << c.label;
    }
    // Its overlay peers: a peer of this application is asked once greeted, then every minute.
    struct Overlay {
        const char *label;
        peer_ask_event event;
        int ours, sent;
        int64_t ago;
        int dngetaddr;
    } overlay[] = {
        {"ours, greeted", PEER_ASK_GREETED, 1, 0, N, 1},
        {"ours, greeted, asked already", PEER_ASK_GREETED, 1, 1, 0, 0},
        {"another node, greeted", PEER_ASK_GREETED, 0, 0, N, 0},
        {"ours, turn, never asked", PEER_ASK_TURN, 1, 0, N, 1},
        {"ours, turn, asked 59 s ago", PEER_ASK_TURN, 1, 1, 59, 0},
        {"ours, turn, asked 60 s ago", PEER_ASK_TURN, 1, 1, 60, 1},
        {"another node, turn", PEER_ASK_TURN, 0, 0, N, 0},
        {"ours, announced", PEER_ASK_ANNOUNCED, 1, 0, N, 0},
    };
    for (const Overlay &o : overlay) {
        peer_ask_facts f = facts(PEER_ASKER_SERVE, "", 10);
        f.event = o.event;
        f.ours = o.ours;
        f.dngetaddr_sent = o.sent;
        f.last_dngetaddr = o.ago == N ? 0 : now - o.ago;
        EXPECT_EQ(peer_ask_plan(&f).dngetaddr, o.dngetaddr) << o.label;
    }
    // The record moves the timer: a peer level with us that shows more blocks is asked 5 s
    // after the last time, not 60, on the clock the test advances.
    const std::string key = record(++n, 10, false);
    peer_ask_facts f = facts(PEER_ASKER_SERVE, key.c_str(), 10);
    f.event = PEER_ASK_TURN;
    f.ours = 1;
    f.last_getblocks = net_now();
    net_clock_advance(5);
    EXPECT_EQ(peer_ask_plan(&f).getblocks, 0);
    peer_tip_raise(key.c_str(), PEER_TIP_SHOWN, 20);
    EXPECT_EQ(peer_ask_plan(&f).getblocks, 1);
}
