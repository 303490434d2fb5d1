// Which peers a sync run dials: the application's run with no seed argument names none of its
// own (no 127.0.0.1 on the chain port); only the command without a peers argument has that
// default.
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
    } cases[] = {
        {"the application with no seed argument", "", 0},
        {"auto", "auto", 0},
        {"the command without a peers argument", nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SyncRun r = run_with(dir.path + "/regtest.db", c.peers);
        EXPECT_EQ(r.rep.outcome, SYNC_NO_PEER);
        EXPECT_EQ(r.rep.candidates, c.candidates);
    }
}
