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
