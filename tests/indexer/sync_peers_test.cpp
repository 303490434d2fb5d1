// Which peers a sync run dials: the application's run with no seed argument names none of its
// own (no 127.0.0.1 on the chain port); only the command without a peers argument has that
// default. With no peer to ask at all the run says that no peer is known, not that none
// answered.
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "indexer/sync.h"
#include "sync_fixture.h"

using vt_sync::SyncRun;

namespace {

SyncRun run_with(const std::string &db, const char *peers) {
    SyncRun r;
    sync_params p{};
    p.coin = "regtest";  // no built-in seed hosts
    p.db_path = db.c_str();
    p.peers = peers;
    r.status = vt_sync::captured([&] { return sync_once(&p, &r.rep); }).status;
    return r;
}

}  // namespace

TEST(SyncPeers, AnEmptyListDialsNoDefaultPeer) {
    vt::TempDir dir;
    vt_sync::ShortWaits waits(800);
    struct Case {
        const char *label;
        const char *peers;
        int candidates;
        sync_outcome outcome;
        const char *line;
    } cases[] = {
        {"the application with no seed argument", "", 0, SYNC_NO_PEER_KNOWN,
         "no peer known (none named, none met before, no seed host for regtest)"},
        {"auto", "auto", 0, SYNC_NO_PEER_KNOWN, "no peer known (none named, none met before, no seed host for regtest)"},
        {"the command without a peers argument", nullptr, 1, SYNC_NO_PEER, "no peer reachable (1 candidate)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SyncRun r = run_with(dir.path + "/regtest.db", c.peers);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.rep.outcome, c.outcome);
        EXPECT_EQ(r.rep.candidates, c.candidates);
        EXPECT_STREQ(r.rep.line, c.line);
    }
}

// What a run asks of a candidate, decided in one place from what is known of it: a peer the
// serve loop does not hold is dialled and taken; a held one is refused when known to follow
// another chain, asked by the sync itself when greeted and ahead of us (or when the stage
// brought nothing), else left to the serve loop once a probe has judged its chain.
TEST(SyncPeers, OnePlaceDecidesWhatToAskWhom) {
    struct Case {
        const char *label;
        int held, live, verdict;
        int64_t height, tip, staged;
        sync_peer_plan plan;
    } cases[] = {
        {"not held", 0, 0, -1, -1, 10, 0, SYNC_PEER_TAKE},
        {"not held, judged another chain before", 0, 0, SYNC_CHAIN_OTHER, -1, 10, 0, SYNC_PEER_TAKE},
        {"held, another chain", 1, 1, SYNC_CHAIN_OTHER, 50, 10, 0, SYNC_PEER_OTHER_CHAIN},
        {"held, greeted, ahead", 1, 1, SYNC_CHAIN_OURS, 50, 10, 3, SYNC_PEER_TAKE},
        {"held, greeted, level, stage brought nothing", 1, 1, SYNC_CHAIN_OURS, 10, 10, 0, SYNC_PEER_TAKE},
        {"held, greeted, level, stage brought blocks", 1, 1, SYNC_CHAIN_OURS, 10, 10, 2, SYNC_PEER_LEAVE},
        {"held, greeted, level, never judged", 1, 1, -1, 10, 10, 2, SYNC_PEER_PROBE},
        {"held, greeting under way", 1, 0, -1, -1, 10, 0, SYNC_PEER_PROBE},
        {"held, greeting under way, judged ours", 1, 0, SYNC_CHAIN_OURS, -1, 10, 0, SYNC_PEER_LEAVE},
        {"held, has nothing yet", 1, 1, SYNC_CHAIN_EMPTY, 0, 0, 1, SYNC_PEER_LEAVE},
    };
    for (const Case &c : cases) {
        sync_peer_facts f{c.held, c.live, c.verdict, c.height, c.tip, c.staged};
        EXPECT_EQ(sync_plan_peer(&f), c.plan) << c.label;
    }
}
