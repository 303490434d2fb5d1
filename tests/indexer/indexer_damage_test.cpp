// A damaged or missing chain db is never a silent wrong answer. One good chain db is made
// here; copies of it are damaged the way disks and copies fail (a page of `names`, `meta`,
// `blocks` or the hash index of `blocks` XORed, the last page cut, a read-only copy) and
// every command runs against each copy: its exit status and first line are fixed below,
// and every table the damage did not reach is left exactly as the same command leaves it on
// the good db (or as it was, when the command stopped; or rolled back below the damage, when
// the command fetches the rest again from a peer).
#include "chainsim.h"
#include "common/db_damage.h"
#include "common/db_query.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_verify.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using cfx::Bytes;
using sim::Action;
using sim::Chain;

namespace {

const char *const TABLES[] = {"meta", "blocks", "names", "commits", "muts", "raw_blocks",
                              "epochs", "watch", "utxos", "peers"};

std::string hexkey(int seed) { return vt::to_hex(cfx::Key(seed).h160, 20); }

void write_file(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)data.data(), (std::streamsize)data.size());
}

// Every row of a table as text, in key order; "ERROR <message>" when it cannot be read.
std::string dump(const std::string &path, const char *table) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "ERROR open";
    }
    sqlite3_stmt *st = nullptr;
    std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2";
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                if (c) out += '|';
                if (sqlite3_column_type(st, c) == SQLITE_BLOB)
                    out += vt::to_hex((const uint8_t *)sqlite3_column_blob(st, c), (size_t)sqlite3_column_bytes(st, c));
                else if (sqlite3_column_type(st, c) != SQLITE_NULL)
                    out += (const char *)sqlite3_column_text(st, c);
                else
                    out += "NULL";
            }
            out += '\n';
        }
    }
    if (rc != SQLITE_DONE) out = std::string("ERROR ") + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::map<std::string, std::string> dump_all(const std::string &path) {
    std::map<std::string, std::string> m;
    for (const char *t : TABLES) m[t] = dump(path, t);
    return m;
}

std::string first_line(const vt::RunResult &r) {
    const std::string &s = r.err.empty() ? r.out : r.err;
    return s.substr(0, s.find('\n'));
}

// Runs one command line against a db (with the indexer at `prog`, when given); `serve` runs
// until it has said its first line and is then stopped the way a user stops it.
vt::RunResult run(const std::vector<std::string> &args, const std::vector<std::string> &prefix,
                  const std::string &prog = "") {
    std::vector<std::string> argv = prefix;
    argv.push_back(prog.empty() ? vt::program("vexonet-indexer") : prog);
    argv.insert(argv.end(), args.begin(), args.end());
    if (args[0] != "serve") return vt::run_cmd(argv, 120);
    vt::RunResult r;
    vt::Child c;
    if (!c.start(argv)) return r;
    // A node that started is stopped once it listens; one that refused ends by itself.
    bool listening = c.wait_err("serve: listening", 60000);
    r.status = c.terminate(listening ? SIGTERM : 0, 60000);
    r.out = c.out_buf;
    r.err = c.err_buf;
    return r;
}

struct Good {
    vt::TempDir dir;
    std::string db, next_block, digest;
    bool ok = false;
};

// The good chain db: three names claimed (one pays a watched key beside its burn), a renewal,
// and the block after its tip kept aside for `index`.
Good &good() {
    static Good g;
    if (!g.db.empty()) return g;
    Chain c;
    c.add(60);
    c.add(60, {Action{1, sim::commit_of("alpha", sim::salt_of(1), cfx::Key(1).h160)},
               Action{2, sim::commit_of("bravo", sim::salt_of(2), cfx::Key(2).h160)},
               Action{3, sim::commit_of("charlie", sim::salt_of(3), cfx::Key(3).h160)}});
    Action ca{1, sim::claim_of("alpha", sim::salt_of(1)), 20};
    ca.extra.push_back({5000000, cfx::p2pkh(cfx::Key(9).h160)});
    c.add(60, {ca, Action{2, sim::claim_of("bravo", sim::salt_of(2)), 20},
               Action{3, sim::claim_of("charlie", sim::salt_of(3)), 1}});
    for (int i = 0; i < 3; i++) c.add(600);
    // The renewal's block also carries a payment to a few hundred outputs: stored last, its
    // raw bytes spill into overflow pages at the end of the file, where a cut copy loses
    // them. The count keeps the part of the row that stays in its page small (SQLite keeps
    // 489 + (size - 489) mod 4,092 bytes there), so that row fits beside the others and the
    // overflow pages are the last ones written.
    cfx::Hash coin{};
    coin[0] = 0xAB;
    uint8_t payee[20] = {0x42};
    std::vector<cfx::TxOut> outs(230, cfx::TxOut{1000, cfx::p2pkh(payee)});
    for (;; outs.push_back(cfx::TxOut{1000, cfx::p2pkh(payee)})) {
        Chain t = c;
        t.add(60, {Action{2, sim::named(SM_OP_RENEWNAME, "bravo"), 5}}, {cfx::spend(cfx::Key(4), coin, 0, outs)});
        size_t n = t.raw((int64_t)t.blocks.size() - 1).size();
        if (n > 8192 && (n - 489) % 4092 < 600) break;
    }
    c.add(60, {Action{2, sim::named(SM_OP_RENEWNAME, "bravo"), 5}}, {cfx::spend(cfx::Key(4), coin, 0, outs)});
    int64_t tip = c.add(60);  // indexed by the `index` runs below, not by the good db
    g.db = g.dir.path + "/vxo.db";
    std::vector<std::string> args{"index", g.db, "0"};
    for (int64_t h = 0; h <= tip; h++) {
        std::string f = g.dir.path + "/b" + std::to_string(h) + ".bin";
        write_file(f, c.raw(h));
        if (h < tip) args.push_back(f);
        else g.next_block = f;
    }
    write_file(g.db, Bytes());  // an empty file is an empty database: watch adds to one
    auto w = run({"watch", g.db, hexkey(9)}, {});
    auto i = run(args, {});
    auto d = run({"digest", g.db}, {});
    g.digest = d.out;
    g.ok = w.status == 0 && i.status == 0 && d.status == 0 && vt::db_fold_log(g.db);
    return g;
}

// The commands, each against the db at `db` (`port` for serve).
std::vector<std::vector<std::string>> commands(const std::string &db, int port) {
    return {
        {"index", db, "0", good().next_block},
        {"resolve", db, "bravo"},
        {"owned", db, hexkey(2)},
        {"digest", db},
        {"refold", db},
        {"watch", db, hexkey(8)},
        {"sync", "regtest", db, "127.0.0.1:1"},
        {"crawl", "regtest", db, "0"},
        {"serve", "regtest", db, std::to_string(port), "127.0.0.1:1"},
    };
}

struct Expect {
    int status;
    // "{db}" stands for the copy's path; "{port}" for serve's port. A trailing "*" stands
    // for SQLite's account of the damage its check found.
    std::string first;
    // The command ran through: every table it did not find damaged is as the same command
    // leaves it on the good db; the damaged table too when `repairs`. Otherwise it stopped
    // and wrote nothing.
    bool went;
    bool repairs = false;
    // >= 0: the chain was rolled back to this height (for a peer to fill again): the file is
    // whole and its top row is this one.
    int top = -1;
};

std::string fill(std::string s, const std::string &db, int port) {
    for (size_t p; (p = s.find("{db}")) != std::string::npos;) s.replace(p, 4, db);
    for (size_t p; (p = s.find("{port}")) != std::string::npos;) s.replace(p, 6, std::to_string(port));
    return s;
}

const std::string DAMAGED = "database disk image is malformed";

}  // namespace

TEST(IndexerDamage, EveryCommandOnEveryDamagedCopy) {
    Good &g = good();
    ASSERT_TRUE(g.ok);
    const std::string owner2 = "  bravo                lease_expiry=1731536120";
    // What each command does on the good db: the reference for the tables damage did not reach.
    std::map<std::string, std::map<std::string, std::string>> ref;
    std::map<std::string, vt::RunResult> ref_run;
    vt::TempDir work;
    const int port = vt::free_port();
    for (const auto &cmd : commands(work.path + "/ref.db", port)) {
        std::filesystem::copy_file(g.db, work.path + "/ref.db", std::filesystem::copy_options::overwrite_existing);
        ref_run[cmd[0]] = run(cmd, {});
        ref[cmd[0]] = dump_all(work.path + "/ref.db");
        std::filesystem::remove(work.path + "/ref.db-wal");
        std::filesystem::remove(work.path + "/ref.db-shm");
    }

    // Running as another user is how root gets a copy it cannot write. That user finds the
    // program and the copy in a folder it may enter, wherever the build tree lies.
    vt::ReachableDir reach;
    std::vector<std::string> as_reader;
    std::string reader_prog = vt::program("vexonet-indexer");
    if (geteuid() == 0) {
        as_reader = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        reader_prog = reach.copy_in(reader_prog);
    }
    bool reader_ok = !reader_prog.empty() && run({"frob"}, as_reader, reader_prog).status == 2;

    struct Case {
        const char *label;
        const char *table;  // the table the damage reaches ("" none)
        bool (*damage)(const std::string &path);  // null: no damage
        std::map<std::string, Expect> expect;
    };
    const std::string offline = "  127.0.0.1:1 unreachable";
    const std::string listening = "serve: listening on 0.0.0.0:{port} (agent /vexonet-indexer:0.1/, services 0x0)";
    const std::string crawled = "crawl: 0 dialed, 0 up, 0 /vexonet- this pass (0 known total)";
    const std::string watching = "watching " + hexkey(8) + " (hash160 " + hexkey(8) +
                                 ") \xE2\x80\x94 the next sync rebuilds its utxos from the checkpoint";
    const std::string names_bad = "chain db damaged: names: " + DAMAGED;
    const std::string rebuild = names_bad + " \xE2\x80\x94 rebuilding the name state from the raw blocks";
    const std::string names_mismatch = "chain db damaged: names: the rows do not match their stored check";
    const std::string mismatch_rebuild = names_mismatch + " \xE2\x80\x94 rebuilding the name state from the raw blocks";
    // Found by the check every writing command runs first.
    const std::string meta_bad = "chain db damaged: meta: *";
    const std::string blocks_bad = "chain db damaged: blocks: *";
    const std::string readonly = "chain db {db} is read-only";
    // Rows of names unreadable: what reads them fails, what writes rebuilds them.
    const std::map<std::string, Expect> names_unreadable = {
        {"index", {0, rebuild, true, true}},
        {"resolve", {1, names_bad, false}},
        {"owned", {1, names_bad, false}},
        {"digest", {0, rebuild, true, true}},
        {"refold", {0, "refolded to height 6 (activation 0)", true, true}},
        {"watch", {0, watching, true}},
        {"sync", {1, rebuild, true, true}},
        {"crawl", {0, crawled, true}},
        {"serve", {0, listening, true}}};
    // Rows of blocks unreadable: the check before any write finds them.
    const std::map<std::string, Expect> blocks_unreadable = {
        {"index", {1, blocks_bad, false}},
        {"resolve", {0, "bravo  state=OWNED", true}},
        {"owned", {0, owner2, true}},
        {"digest", {1, blocks_bad, false}},
        {"refold", {1, blocks_bad, false}},
        {"watch", {1, blocks_bad, false}},
        {"sync", {1, blocks_bad, false}},
        {"crawl", {1, blocks_bad, false}},
        {"serve", {1, blocks_bad, false}}};
    // A page of the hash index of `blocks` malformed: whatever writes builds the index again
    // from the rows first, says so, and goes on.
    const std::string reindexed = "chain db damaged: blocks: *";
    const std::map<std::string, Expect> index_rebuilt = {
        {"index", {0, reindexed, true, true}},
        {"resolve", {0, "bravo  state=OWNED", true}},
        {"owned", {0, owner2, true}},
        {"digest", {0, reindexed, true, true}},
        {"refold", {0, reindexed, true, true}},
        {"watch", {0, reindexed, true, true}},
        {"sync", {1, reindexed, true, true}},
        {"crawl", {0, reindexed, true, true}},
        {"serve", {0, reindexed, true, true}}};
    const std::string cut = "chain db damaged: raw_blocks: the block at height 6 is not whole";
    std::vector<Case> cases = {
        {"good copy", "", nullptr,
         {{"index", {0, "indexed to height 7 (0 action-txs folded)", true}},
          {"resolve", {0, "bravo  state=OWNED", true}},
          {"owned", {0, owner2, true}},
          {"digest", {0, "height 6", true}},
          {"refold", {0, "refolded to height 6 (activation 0)", true}},
          {"watch", {0, watching, true}},
          {"sync", {1, offline, true}},
          {"crawl", {0, crawled, true}},
          {"serve", {0, listening, true}}}},
        // Records XORed: reads of the page fail, the table can still be cleared and rewritten.
        {"names page", "names", [](const std::string &p) { return vt::xor_table_page(p, "names") > 0; },
         names_unreadable},
        // The page header XORed too: the table cannot even be cleared, so the rebuild is
        // written into a fresh table that takes its place.
        {"names page and its header", "names", [](const std::string &p) { return vt::xor_table_page(p, "names", true) > 0; },
         names_unreadable},
        // Values changed inside a page SQLite still parses: only the projection's own check
        // tells. Nothing answers from them; what rebuilds, rebuilds.
        {"names values", "names", [](const std::string &p) { return vt::xor_page_tail(p, "names", 32) > 0; },
         {{"index", {0, mismatch_rebuild, true, true}},
          {"resolve", {1, names_mismatch, false}},
          {"owned", {1, names_mismatch, false}},
          {"digest", {0, mismatch_rebuild, true, true}},
          {"refold", {0, "refolded to height 6 (activation 0)", true, true}},
          {"watch", {0, watching, true}},
          {"sync", {1, mismatch_rebuild, true, true}},
          {"crawl", {0, crawled, true}},
          {"serve", {0, listening, true}}}},
        // Damage outside the name projection: no command writes a byte (the watch list and
        // the peers would fit beside it, but writes near damage spread it), and the
        // projection's stored check is unreadable too, so its rows are not answered from.
        {"meta page", "meta", [](const std::string &p) { return vt::xor_table_page(p, "meta") > 0; },
         {{"index", {1, meta_bad, false}},
          {"resolve", {1, meta_bad, false}},
          {"owned", {1, meta_bad, false}},
          {"digest", {1, meta_bad, false}},
          {"refold", {1, meta_bad, false}},
          {"watch", {1, meta_bad, false}},
          {"sync", {1, meta_bad, false}},
          {"crawl", {1, meta_bad, false}},
          {"serve", {1, meta_bad, false}}}},
        {"blocks page", "blocks", [](const std::string &p) { return vt::xor_table_page(p, "blocks") > 0; },
         blocks_unreadable},
        // The hash index of `blocks`: nothing reads it on the way to the first write, so only
        // the check at the start finds it, and the rows it indexes read whole.
        {"blocks index page", "blocks", [](const std::string &p) { return vt::xor_table_page(p, "blocks_hash") > 0; },
         index_rebuilt},
        // A copy of the live file that stopped short: the last page holds the end of the
        // newest raw block and reads back as zeros, without an error from SQLite.
        {"last page cut", "raw_blocks", [](const std::string &p) {
             return vt::last_page_owner(p) == "raw_blocks overflow" && vt::cut_last_page_of_live_copy(p);
         },
         {{"index", {1, cut, false}},
          {"resolve", {0, "bravo  state=OWNED", true}},
          {"owned", {0, owner2, true}},
          {"digest", {0, "height 6", true}},
          {"refold", {1, cut, false}},
          {"watch", {0, watching, true}},
          {"sync", {1, cut + " \xE2\x80\x94 rolling back to height 5 to fetch the blocks above it again from a peer", true,
                    false, 5}},
          {"crawl", {0, crawled, true}},
          {"serve", {0, listening, true}}}},
        {"read-only copy", "", nullptr,
         {{"index", {1, readonly, false}},
          {"resolve", {0, "bravo  state=OWNED", true}},
          {"owned", {0, owner2, true}},
          {"digest", {0, "height 6", true}},
          {"refold", {1, readonly, false}},
          {"watch", {1, readonly, false}},
          {"sync", {1, readonly, false}},
          {"crawl", {1, readonly, false}},
          {"serve", {1, readonly, false}}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.label);
        const bool ro = !strcmp(c.label, "read-only copy");
        if (ro && !reader_ok) {
            ADD_FAILURE() << "cannot run the indexer as another user (setpriv)";
            continue;
        }
        for (size_t i = 0; i < commands("", port).size(); i++) {
            vt::TempDir d;
            std::string dir = d.path;
            if (ro) {
                dir = reach.path + "/" + std::to_string(i);
                ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            }
            std::string db = dir + "/vxo.db";
            const std::vector<std::string> cmd = commands(db, port)[i];
            const std::string &name = cmd[0];
            SCOPED_TRACE(name);
            std::filesystem::copy_file(g.db, db);
            if (c.damage) {
                ASSERT_TRUE(c.damage(db));
            }
            if (ro) {
                ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
                ASSERT_EQ(chmod(db.c_str(), 0444), 0);
            }
            auto before = dump_all(db);
            auto r = ro ? run(cmd, as_reader, reader_prog) : run(cmd, {});
            auto after = dump_all(db);
            ASSERT_TRUE(c.expect.count(name));
            const Expect &e = c.expect[name];
            EXPECT_EQ(r.status, e.status) << r.err << r.out;
            const std::string want = fill(e.first, db, port);
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(first_line(r).substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << r.err << r.out;
            else
                EXPECT_EQ(first_line(r), want) << r.err << r.out;
            if (e.top >= 0) {
                EXPECT_EQ(vt::db_one(db, "SELECT MAX(height) FROM blocks"), std::to_string(e.top));
                EXPECT_EQ(vt::db_one(db, "SELECT v FROM meta WHERE k='height'"), std::to_string(e.top));
                EXPECT_EQ(vt::db_integrity(db), "ok");
            }
            for (const char *t : TABLES) {
                if (e.top >= 0) break;
                if (!strcmp(t, c.table) && !(e.went && e.repairs)) continue;
                EXPECT_EQ(after[t], e.went ? ref[name][t] : before[t]) << t;
            }
            if (e.repairs && (name == "digest" || name == "refold")) {
                // The digests printed are the good db's, not those of the damaged rows.
                EXPECT_EQ(r.out, ref_run[name].out);
            }
            if (e.repairs) {
                // Repaired for good: the file is whole again and the names answer.
                EXPECT_EQ(vt::db_integrity(db), "ok");
                auto again = run({"resolve", db, "bravo"}, {});
                EXPECT_EQ(again.status, 0) << again.err;
                EXPECT_EQ(first_line(again), "bravo  state=OWNED") << again.err;
            }
        }
    }
}

// A reader of a chain db its owner made read-only leaves -wal and -shm files with the file's
// mode; once the owner may write the file again, the next writer can use them (they are given
// back the owner's write right), and nothing has to be deleted by hand. Run as an ordinary
// user: root would write through any mode.
TEST(IndexerDamage, AReadOnlyFileLeavesNoSideFileAWriterCannotUse) {
    Good &g = good();
    ASSERT_TRUE(g.ok);
    // That user finds the program and the files in a folder it may enter, wherever the build
    // tree lies.
    vt::ReachableDir reach;
    ASSERT_FALSE(reach.path.empty());
    std::vector<std::string> as_user;
    std::string prog = vt::program("vexonet-indexer");
    if (geteuid() == 0) {
        as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        prog = reach.copy_in(prog);
    }
    if (!as_user.empty() && (prog.empty() || run({"frob"}, as_user, prog).status != 2))
        GTEST_SKIP() << "cannot run as another user (setpriv)";
    const std::string dir = reach.path + "/files";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string db = dir + "/vxo.db", next = dir + "/next.bin";
    std::filesystem::copy_file(g.db, db);
    std::filesystem::copy_file(g.next_block, next);
    if (geteuid() == 0) {
        for (const std::string &p : {dir, db, next}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0) << p;
    }
    auto mode_of = [](const std::string &p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
    };
    // A write as that user leaves the file in write-ahead-log mode, as the program keeps it.
    ASSERT_EQ(run({"watch", db, hexkey(7)}, as_user, prog).status, 0);
    ASSERT_EQ(chmod(db.c_str(), 0400), 0);
    auto r = run({"resolve", db, "bravo"}, as_user, prog);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_line(r), "bravo  state=OWNED");
    // What the reader leaves behind: side files as read-only as the file was.
    ASSERT_EQ(mode_of(db + "-shm"), 0400);

    ASSERT_EQ(chmod(db.c_str(), 0600), 0);
    const std::string watching = "watching " + hexkey(8) + " (hash160 " + hexkey(8) +
                                 ") \xE2\x80\x94 the next sync rebuilds its utxos from the checkpoint";
    r = run({"watch", db, hexkey(8)}, as_user, prog);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_line(r), watching) << r.err;
    r = run({"index", db, "0", next}, as_user, prog);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_line(r), "indexed to height 7 (0 action-txs folded)") << r.err;
    EXPECT_EQ(vt::db_one(db, "SELECT count(*) FROM watch WHERE h160=x'" + hexkey(8) + "'"), "1");
    EXPECT_EQ(vt::db_one(db, "SELECT v FROM meta WHERE k='height'"), "7");
}

namespace {

// A copy of the good db whose owner of "bravo" was changed and sealed with a check that
// matches the changed rows (`owner`), after the list of kept raw blocks lost its own check
// (`dropped`: the list itself is gone). Nothing but the raw blocks can tell.
std::string unvouched_copy(const vt::TempDir &d, bool owner, bool dropped) {
    const std::string db = d.path + "/vxo.db";
    std::filesystem::copy_file(good().db, db);
    std::string err;
    EXPECT_TRUE(vt::db_exec(db, dropped ? "DROP TABLE raw_kept; DELETE FROM meta WHERE k='kept_check'"
                                        : "DELETE FROM meta WHERE k='kept_check'",
                            &err))
        << err;
    if (owner) {
        sqlite3 *h = idx_db_open(db.c_str());
        EXPECT_TRUE(h);
        EXPECT_EQ(sqlite3_exec(h, "UPDATE names SET owner=zeroblob(20) WHERE name='bravo'", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(idx_db_proj_seal(h), 1);
        EXPECT_EQ(idx_db_proj_verify(h), 1);
        idx_db_close(h);
    }
    return db;
}

}  // namespace

// Every command that reads the name state follows one rule when the list of kept raw blocks
// cannot be relied on: when the raw blocks fold to the state the projection stands for it
// answers (a writer makes the list again); when they do not, it stops with the list's line
// and writes nothing, and nothing announces a rebuild that does not come.
TEST(IndexerDamage, AKeptListNothingVouchesForIsOneRuleForEveryReadingCommand) {
    ASSERT_TRUE(good().ok);
    const std::vector<std::vector<std::string>> cmds = {
        {"index", "{db}", "0", good().next_block}, {"resolve", "{db}", "bravo"}, {"owned", "{db}", hexkey(2)},
        {"digest", "{db}"},                        {"refold", "{db}"},
    };
    for (bool dropped : {false, true})
        for (bool owner : {false, true}) {
            SCOPED_TRACE(std::string(dropped ? "list dropped" : "check deleted") + (owner ? ", owner changed" : ""));
            const std::string why = dropped ? "the file keeps no list of its raw blocks" : "the rows have no stored check";
            for (const auto &cmd : cmds) {
                SCOPED_TRACE(cmd[0]);
                vt::TempDir d;
                const std::string db = unvouched_copy(d, owner, dropped);
                std::vector<std::string> args = cmd;
                args[1] = db;
                const auto before = dump_all(db);
                vt::RunResult r = run(args, {});
                EXPECT_EQ(r.err.find("rebuilding"), std::string::npos) << r.err;
                if (owner) {
                    EXPECT_EQ(r.status, 1) << r.err << r.out;
                    EXPECT_EQ(r.err, "chain db damaged: raw_kept: " + why + "\n");
                    EXPECT_EQ(r.out, "");
                    EXPECT_EQ(dump_all(db), before) << "nothing written";
                } else {
                    EXPECT_EQ(r.status, 0) << r.err << r.out;
                    EXPECT_NE(r.out, "");
                }
            }
        }
}

// The mend carries out every answer itself, the projection's rebuild included: its caller
// gets one verdict, and the file it leaves needs nothing more.
TEST(IndexerDamage, TheMendRebuildsADamagedProjectionItself) {
    ASSERT_TRUE(good().ok);
    vt::TempDir d;
    const std::string db = d.path + "/vxo.db";
    std::filesystem::copy_file(good().db, db);
    ASSERT_GT(vt::xor_table_page(db, "names"), 0);
    sqlite3 *h = idx_db_open(db.c_str());
    ASSERT_TRUE(h);
    idx_mends m;
    idx_verify_opts o;
    EXPECT_EQ(idx_chaindb_verify(h, &o, &m), IDX_VERDICT_MENDED);
    ASSERT_EQ(m.n, 1);
    EXPECT_EQ(m.item[0].kind, IDX_MEND_PROJECTION);
    EXPECT_STREQ(m.item[0].table, "names");
    EXPECT_EQ(m.item[0].height, 6);
    EXPECT_EQ(idx_db_proj_verify(h), 1);
    EXPECT_EQ(idx_chaindb_verify(h, &o, &m), IDX_VERDICT_WHOLE);
    EXPECT_EQ(m.n, 0);
    idx_db_close(h);
    EXPECT_EQ(vt::db_integrity(db), "ok");
    auto r = run({"digest", db}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, good().digest);
    EXPECT_EQ(r.err, "");
}
