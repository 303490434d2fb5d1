// The name projection's own check, seen from the readers: a projection whose values changed
// inside a page SQLite still parses is never answered from (the window's look-ups and the
// DNS plane's owner oracle), the next rebuild makes it answer again, rows without a check
// are rebuilt rather than believed, and the rows are read whole once per connection and tip,
// not once per look-up.
#include "chainsim.h"
#include "common/db_damage.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "dns/zs.h"
#include "indexer/chaindb.h"
#include "indexer/engine_query.h"
#include "statemachine/sm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using sim::Action;
using sim::Chain;

namespace {

// A chain db with "alpha" and "bravo" claimed, made by the indexer's own `index`.
std::string make_db(const std::string &dir) {
    Chain c;
    c.add(60);
    c.add(60, {Action{1, sim::commit_of("alpha", sim::salt_of(1), cfx::Key(1).h160)},
               Action{2, sim::commit_of("bravo", sim::salt_of(2), cfx::Key(2).h160)}});
    c.add(60, {Action{1, sim::claim_of("alpha", sim::salt_of(1)), 20}, Action{2, sim::claim_of("bravo", sim::salt_of(2)), 20}});
    c.add(60);
    std::string db = dir + "/vxo.db";
    std::vector<std::string> args{vt::program("vexonet-indexer"), "index", db, "0"};
    for (int64_t h = 0; h < (int64_t)c.blocks.size(); h++) {
        std::string f = dir + "/b" + std::to_string(h) + ".bin";
        auto raw = c.raw(h);
        std::ofstream(f, std::ios::binary).write((const char *)raw.data(), (std::streamsize)raw.size());
        args.push_back(f);
    }
    auto r = vt::run_cmd(args, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    return db;
}

vt::RunResult indexer(const std::vector<std::string> &args) {
    std::vector<std::string> argv{vt::program("vexonet-indexer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_cmd(argv, 120);
}

// Counts the statements a connection runs that read the names through the name index: one
// per verification of the projection.
int trace_cb(unsigned, void *user, void *p, void *) {
    const char *sql = sqlite3_sql((sqlite3_stmt *)p);
    if (sql && strstr(sql, "FROM names ORDER BY name")) ++*(int *)user;
    return 0;
}

}  // namespace

TEST(ProjCheck, DamagedValuesAreNotAnsweredUntilRebuilt) {
    vt::TempDir dir;
    const std::string db = make_db(dir.path);
    ASSERT_TRUE(vt::db_fold_log(db));
    struct Reader {
        const char *label;
        int (*ask)(const std::string &db, uint8_t owner[20]);  // 1 answered, 0 absent, <0 no answer
    };
    const Reader readers[] = {
        {"window look-up", [](const std::string &path, uint8_t owner[20]) {
             engine_set_db(path.c_str());
             idx_name_row row;
             int r = engine_name_row("bravo", &row);
             if (r == 1) memcpy(owner, row.owner, 20);
             engine_read_close();
             return r;
         }},
        {"owner oracle", [](const std::string &path, uint8_t owner[20]) {
             dns_chain *h = dns_chain_open(path.c_str());
             if (!h) return -9;
             zs_oracle o;
             dns_chain_oracle(&o, h);
             int64_t end = 0;
             int r = o.lease(o.ctx, "bravo", owner, &end);
             dns_chain_close(h);
             return r;
         }},
    };
    for (const Reader &rd : readers) {
        SCOPED_TRACE(rd.label);
        uint8_t owner[20] = {0};
        ASSERT_EQ(rd.ask(db, owner), 1);
        EXPECT_EQ(0, memcmp(owner, cfx::Key(2).h160, 20));
    }
    ASSERT_GT(vt::xor_page_tail(db, "names", 32), 0);
    for (const Reader &rd : readers) {
        SCOPED_TRACE(rd.label);
        uint8_t owner[20] = {0};
        EXPECT_LT(rd.ask(db, owner), 0);
    }
    auto d = indexer({"digest", db});
    EXPECT_EQ(d.status, 0) << d.err;
    for (const Reader &rd : readers) {
        SCOPED_TRACE(rd.label);
        uint8_t owner[20] = {0};
        ASSERT_EQ(rd.ask(db, owner), 1);
        EXPECT_EQ(0, memcmp(owner, cfx::Key(2).h160, 20));
    }
}

// Rows without their check (deleted with it, or from a version before it) are never
// believed nor signed as they stand: readers refuse them and the next writing run rebuilds
// them from the raw blocks, changed values and all.
TEST(ProjCheck, RowsWithoutTheCheckAreRebuiltNotTrusted) {
    vt::TempDir dir;
    const std::string db = make_db(dir.path);
    auto good = indexer({"digest", db});
    ASSERT_EQ(good.status, 0) << good.err;
    const std::string other = vt::to_hex(cfx::Key(7).h160, 20);
    struct Case {
        const char *label;
        const char *change;  // besides deleting the check
    };
    const Case cases[] = {
        {"rows as they were", ""},
        {"an owner changed", "UPDATE names SET owner=x'" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        {
            sqlite3 *h = idx_db_open(db.c_str());
            ASSERT_NE(h, nullptr);
            std::string sql = "DELETE FROM meta WHERE k='proj_check';";
            if (c.change[0]) sql += std::string(c.change) + other + "' WHERE name='bravo';";
            ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            EXPECT_EQ(idx_db_proj_verify(h), -1);
            idx_db_fault_clear();
            idx_db_close(h);
        }
        auto r = indexer({"resolve", db, "bravo"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "chain db damaged: names: the rows have no stored check\n");
        EXPECT_EQ(r.out, "");
        engine_set_db(db.c_str());
        idx_name_row row;
        EXPECT_LT(engine_name_row("bravo", &row), 0);
        engine_read_close();
        // Another read leaves it as it is; the next writing run rebuilds it.
        EXPECT_EQ(indexer({"resolve", db, "bravo"}).status, 1);
        auto d = indexer({"digest", db});
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, good.out);
        EXPECT_NE(d.err.find("the rows have no stored check"), std::string::npos) << d.err;
        auto again = indexer({"resolve", db, "bravo"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find(vt::to_hex(cfx::Key(2).h160, 20)), std::string::npos) << again.out;
        sqlite3 *h = idx_db_open(db.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(idx_db_proj_verify(h), 1);
        idx_db_close(h);
    }
    // From now on a changed value is found.
    ASSERT_GT(vt::xor_page_tail(db, "names", 32), 0);
    auto bad = indexer({"resolve", db, "bravo"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "chain db damaged: names: the rows do not match their stored check\n");
}

// A file no block was folded into has neither rows nor a check: nothing to refuse.
TEST(ProjCheck, AnEmptyProjectionNeedsNoCheck) {
    vt::TempDir dir;
    const std::string db = dir.path + "/vxo.db";
    sqlite3 *h = idx_db_open(db.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(idx_db_proj_verify(h), 0);
    idx_db_close(h);
    auto r = indexer({"resolve", db, "bravo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bravo  (unowned)\n");
}

TEST(ProjCheck, RowsAreReadWholeOncePerTip) {
    vt::TempDir dir;
    const std::string db = make_db(dir.path);
    sqlite3 *h = idx_db_open(db.c_str());
    sqlite3 *writer = idx_db_open(db.c_str());
    ASSERT_TRUE(h && writer);
    int scans = 0;
    sqlite3_trace_v2(h, SQLITE_TRACE_STMT, trace_cb, &scans);
    idx_proj_guard g;
    for (int i = 0; i < 100; i++) ASSERT_EQ(idx_db_proj_trusted(h, &g), 1);
    EXPECT_EQ(scans, 1);
    // Another write (a peer row) is not a new tip: the projection is not read again.
    ASSERT_EQ(idx_db_peer_note(writer, "1.2.3.4:22556", 1, 1700000000), SQLITE_DONE);
    for (int i = 0; i < 100; i++) ASSERT_EQ(idx_db_proj_trusted(h, &g), 1);
    EXPECT_EQ(scans, 1);
    // A new projection (the next tip) is read once.
    sm_state *st = sm_new(0);
    ASSERT_GE(idx_db_load_state(writer, st), 0);
    st->height = 9;
    ASSERT_EQ(idx_db_project(writer, st), 1);
    sm_free(st);
    for (int i = 0; i < 100; i++) ASSERT_EQ(idx_db_proj_trusted(h, &g), 1);
    EXPECT_EQ(scans, 2);
    idx_db_close(writer);
    idx_db_close(h);
}

// The owner index is what `owned` and the wallet's name list read: an entry changed inside
// its page is damage too, and the rebuild puts it right.
TEST(ProjCheck, AChangedOwnerIndexIsDamage) {
    vt::TempDir dir;
    const std::string db = make_db(dir.path);
    const std::string owner = vt::to_hex(cfx::Key(2).h160, 20);
    auto good = indexer({"owned", db, owner});
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_GT(vt::xor_page_tail(db, "names_owner", 4), 0);
    auto bad = indexer({"owned", db, owner});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("chain db damaged: names: ", 0), 0u) << bad.err;
    EXPECT_EQ(bad.out, "");
    auto d = indexer({"digest", db});
    EXPECT_EQ(d.status, 0) << d.err;
    auto again = indexer({"owned", db, owner});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, good.out);
}
