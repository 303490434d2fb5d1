// The shipped program off the happy path, driven through its window as in the journey test:
// a chain db that goes bad under the running program, and what the window says then.
#include <sqlite3.h>

#include "common/db_query.h"
#include "journey/journey_fixture.h"

using namespace jt;

namespace {

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

// The first leaf page of `table` (a table or an index) in a chain db another process has
// open, its cell content XORed in the main file once the write-ahead log is folded into it
// (retried while the program holds a read): reading those rows then fails, as on a disk that
// flipped bits. With `one_cell`, only 16 bytes from the start of its middle cell; with `whole`,
// the page header too (the page is then no page at all). Returns the page number, 0 when the
// log could not be folded or the table has no leaf.
enum class Spoil { cells, one_cell, whole };
long xor_live_table_page(const std::string &path, const char *table, Spoil what = Spoil::cells) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    sqlite3_busy_timeout(db, 5000);
    long page = 0, size = 0;
    const bool folded = until([&] {
        sqlite3_stmt *st = nullptr;
        bool ok = sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) == SQLITE_OK &&
                  sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 0;
        sqlite3_finalize(st);
        if (!ok) return false;
        st = nullptr;
        ok = sqlite3_prepare_v2(db,
                                "SELECT pageno,(SELECT page_size FROM pragma_page_size) FROM dbstat "
                                "WHERE name=? AND pagetype='leaf' ORDER BY pageno LIMIT 1",
                                -1, &st, nullptr) == SQLITE_OK;
        sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
        if (ok && sqlite3_step(st) == SQLITE_ROW) {
            page = (long)sqlite3_column_int64(st, 0);
            size = (long)sqlite3_column_int64(st, 1);
        }
        sqlite3_finalize(st);
        return ok && page >= 2 && size > 0;
    }, 60);
    if (!folded) {
        sqlite3_close(db);
        return 0;
    }
    FILE *f = fopen(path.c_str(), "r+b");
    bool ok = f != nullptr;
    std::string buf((size_t)size, '\0');
    ok = ok && fseek(f, (page - 1) * size, SEEK_SET) == 0 && fread(&buf[0], 1, buf.size(), f) == buf.size();
    if (ok) {
        // Cell content starts where the page header says (0 stands for 65,536).
        long start = ((unsigned char)buf[5] << 8) | (unsigned char)buf[6];
        if (start == 0) start = 65536;
        long end = size;
        if (what == Spoil::whole) start = 0;
        if (what == Spoil::one_cell) {
            // A leaf's cell pointers follow its 8-byte header; its cell count is at 3.
            const long cells = ((unsigned char)buf[3] << 8) | (unsigned char)buf[4];
            const long ptr = 8 + 2 * (cells / 2);
            start = cells > 0 ? ((unsigned char)buf[(size_t)ptr] << 8) | (unsigned char)buf[(size_t)ptr + 1] : 0;
            end = start + 16;
            ok = start > 0 && end <= size;
        }
        for (long i = start; ok && i < end; i++) buf[(size_t)i] = (char)(buf[(size_t)i] ^ 0x5A);
        ok = ok && fseek(f, (page - 1) * size, SEEK_SET) == 0 && fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    }
    if (f && fclose(f) != 0) ok = false;
    sqlite3_close(db);
    return ok ? page : 0;
}

// Where each fault case starts: the scripted node in ns.a, expecting nothing, writing what it
// is sent to `events`; wallet A up beside it, its window showing the balance the node paid it
// and "synced" at the node's tip.
void start_node_and_wallet_a(Node &node, App &a, const Netns &ns, const std::string &display,
                             const std::string &dir, const std::string &events) {
    ASSERT_TRUE(node.start(ns.a, events)) << node.err;
    ASSERT_EQ(node.cmd("expect none"), "ok");
    const std::string chip = amount_chip(node.balance), synced = "synced · " + std::to_string(node.tip);
    ASSERT_TRUE(start_wallet_a(a, ns.a, display, dir)) << slurp(a.home + "/a.out") << a.log();
    skip_web_access(a);
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        return sc.find(chip, 'T') && sc.find(synced, 'T') && tray_row(sc, "Chain: synced") != "";
    }, 240)) << "want " << chip << " and " << synced << "\n" << a.screen().all() << a.log();
}

}  // namespace

// The blocks table of the running program's chain db goes bad: the status bar says "chain db
// damaged" and never "synced" again in that run; its popup names the file and says what to
// do; done as it says (quit, the file moved aside with its -wal and -shm), the next start
// syncs anew from the node and the balance is back. Then a page of the hash index of `blocks`
// goes bad: the next run builds the index again from the rows, says so in the launch log, and
// the bar says synced; so does a row changed with its index, written again from its header.
TEST(JourneyFaults, ChainDbDamagedWhileRunningThenMovedAside) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa;
    if (xa.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string shots = shots_dir();

    Node node;
    App a;
    ASSERT_NO_FATAL_FAILURE(start_node_and_wallet_a(node, a, ns, xa.display, tmp.path, tmp.path + "/peer-events.txt"));
    int64_t tip = node.tip;
    const std::string chip = amount_chip(node.balance);

    // The disk flips the bits of the blocks table's first page; a new block starts a run.
    ASSERT_GT(xor_live_table_page(a.db, "blocks"), 0) << "could not damage " << a.db;
    const std::string m = node.cmd("mine");
    ASSERT_EQ(m.rfind("mined ", 0), 0u) << m;
    tip = atoll(m.c_str() + 6);
    Screen s;
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        return sc.find("chain db damaged", 'T') != nullptr && sc.find("Chain: chain db damaged", 'R') != nullptr;
    }, 240, &s)) << a.screen().all() << a.log();
    // From here on, every frame read says the fault, in the bar and the tray, and nothing says
    // "synced".
    auto truthful = [](const Screen &sc) {
        return sc.find_part("synced") == nullptr && sc.find("chain db damaged", 'T') != nullptr &&
               sc.find("Chain: chain db damaged", 'R') != nullptr;
    };
    a.shot(shots + "/faults-db-damaged.png");

    // The bar opens the status popup: the file's path and the way out.
    ASSERT_TRUE(a.click_text("chain db damaged", 10)) << a.screen().all();
    std::string popup;
    bool lied = false;
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        if (!truthful(sc)) lied = true;
        popup = joined(sc);
        return contains(popup, "The chain db " + a.db + " is damaged") &&
               contains(popup, "move that file aside together with its -wal and -shm files");
    }, 30, &s)) << a.screen().all();
    a.shot(shots + "/faults-db-damaged-popup.png");
    // Escape closes it, as it closes the other popups.
    ASSERT_TRUE(a.key("Escape"));
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        if (!truthful(sc)) lied = true;
        return !contains(joined(sc), "move that file aside together with its -wal and -shm files");
    }, 30, &s)) << "Escape left the status popup open\n" << a.screen().all();
    // The balance popup says it too.
    auto balance_popup = [&](const Screen &sc) {
        if (!truthful(sc)) lied = true;
        int n = 0;
        for (auto &e : sc.e)
            if (e.kind == 'T' && e.text == "chain db damaged") n++;
        return n >= 2 && !contains(joined(sc), "is damaged, and nothing writes to it now");
    };
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; attempt++) {
        ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
            return chip_of(sc) != nullptr && !contains(joined(sc), "is damaged, and nothing writes to it now");
        }, 30, &s)) << a.screen().all();
        ASSERT_TRUE(a.click(*chip_of(s)));
        opened = a.wait_screen(balance_popup, 10, &s);
    }
    ASSERT_TRUE(opened) << a.screen().all();
    a.shot(shots + "/faults-db-damaged-balance.png");
    // Another block comes while the db is damaged (the serve loop stages it, which starts a
    // run): the runs go on failing, the window says so, and the launch log said the damage
    // once, not once a run.
    const std::string out = a.home + "/a.out", stage = a.home + "/serve-regtest.db";
    auto staged = [&] { return atoi(vt::db_one(stage, "SELECT count(*) FROM blockstage").c_str()); };
    const int staged_before = staged();
    ASSERT_EQ(node.cmd("mine").rfind("mined ", 0), 0u);
    ASSERT_TRUE(until([&] {
        if (!truthful(a.screen())) lied = true;
        return staged() > staged_before;
    }, 120)) << "the block never reached the program\n" << slurp(out);
    EXPECT_FALSE(lied) << "\"synced\" shown after the damage was found\n" << a.screen().all();
    EXPECT_TRUE(truthful(a.screen())) << a.screen().all();
    tip += 1;

    // Done as the popup says: quit, move the file aside with its -wal and -shm, start again.
    ASSERT_EQ(a.stop(), 0) << slurp(a.home + "/a.out");
    EXPECT_EQ(count_of(slurp(out), "\nchain db damaged: blocks: "), 1u) << slurp(out);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const std::string from = a.db + suffix, to = a.home + "/damaged.db" + suffix;
        if (access(from.c_str(), F_OK) == 0) {
            ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from;
        }
    }
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a.out") << a.log();
    skip_web_access(a);
    const std::string resynced = "synced · " + std::to_string(tip);
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(chip, 'T') && sc.find(resynced, 'T'); }, 240))
        << "want " << chip << " and " << resynced << "\n" << a.screen().all() << a.log();
    EXPECT_FALSE(a.screen().find_part("chain db damaged")) << a.screen().all();
    EXPECT_NE(tray_row(a.screen(), "Chain: synced"), "") << a.screen().all();
    a.shot(shots + "/faults-db-resynced.png");
    // The damaged file is left where the user put it.
    EXPECT_EQ(access((a.home + "/damaged.db").c_str(), F_OK), 0);

    // A cell of the hash index's first page of the new file: mended, never shown as damage.
    ASSERT_GT(xor_live_table_page(a.db, "blocks_hash", Spoil::one_cell), 0) << "could not damage " << a.db;
    std::string mined = node.cmd("mine");
    ASSERT_EQ(mined.rfind("mined ", 0), 0u) << mined;
    tip = atoll(mined.c_str() + 6);
    const std::string mended = "synced · " + std::to_string(tip);
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        return sc.find(mended, 'T') && tray_row(sc, "Chain: synced") != "" &&
               contains(slurp(out), " \xE2\x80\x94 hash index rebuilt from the rows");
    }, 240)) << "want " << mended << "\n" << a.screen().all() << slurp(out);
    EXPECT_EQ(count_of(slurp(out), " \xE2\x80\x94 hash index rebuilt from the rows\n"), 1u) << slurp(out);
    EXPECT_FALSE(a.screen().find_part("chain db damaged")) << a.screen().all();

    // A lower row's hash changed with its index entry while the program is stopped (no raw
    // block of it kept): the next start writes it again from the header the serve store keeps
    // of it, says so in the launch log, and the bar says synced on the node's chain.
    ASSERT_EQ(a.stop(), 0);
    const std::string low = vt::db_one(a.db, "SELECT MAX(height) FROM blocks WHERE height<(SELECT MAX(height) FROM "
                                             "blocks) AND height NOT IN (SELECT height FROM raw_blocks)");
    ASSERT_FALSE(low.empty());
    const std::string right = vt::db_one(a.db, "SELECT lower(hex(hash)) FROM blocks WHERE height=" + low);
    ASSERT_TRUE(vt::db_exec(a.db, "UPDATE blocks SET hash=randomblob(32) WHERE height=" + low));
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(out) << a.log();
    skip_web_access(a);
    const std::string line = "chain db damaged: blocks: the hash stored at height " + low +
                             " is not the one the block above it names \xE2\x80\x94 mended from the stored headers";
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        return sc.find(mended, 'T') && tray_row(sc, "Chain: synced") != "" && contains(slurp(out), line);
    }, 240)) << "want " << mended << "\n" << a.screen().all() << slurp(out);
    EXPECT_EQ(vt::db_one(a.db, "SELECT lower(hex(hash)) FROM blocks WHERE height=" + low), right);
    EXPECT_FALSE(a.screen().find_part("chain db damaged")) << a.screen().all();
    a.shot(shots + "/faults-db-row-mended.png");
    EXPECT_EQ(a.stop(), 0);
}

// The page header of the key index of `meta` destroyed under the running program (the rows
// still read; the index cannot even be walked). Left alone, the sync's next run mends it (the
// table made anew from its rows), and the window settles on what is true: it never goes back
// and forth between the damage and the file reading again, in the bar or in what the window's
// reader says, and blocks that come afterwards each reach the bar.
TEST(JourneyFaults, MetasKeyIndexDestroyedWhileRunningIsMendedAndStaysSo) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa;
    if (xa.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;

    Node node;
    App a;
    ASSERT_NO_FATAL_FAILURE(start_node_and_wallet_a(node, a, ns, xa.display, tmp.path, tmp.path + "/peer-events.txt"));
    const std::string out = a.home + "/a.out";
    ASSERT_GT(xor_live_table_page(a.db, "sqlite_autoindex_meta_1", Spoil::whole), 0) << "could not damage " << a.db;

    // The bar's word each time it changed, from the damage on; a word that comes back after
    // another is a flip.
    std::vector<std::string> words;
    std::string flip;
    auto note = [&](const Screen &sc) {
        const Entry *bar = status_bar_right(sc);
        const std::string w = bar ? bar->text : "";
        if (w.empty() || (!words.empty() && words.back() == w)) return;
        if (flip.empty() && std::find(words.begin(), words.end(), w) != words.end()) {
            for (auto &x : words) flip += x + "\n";
            flip += w + "\n";
        }
        words.push_back(w);
    };
    // The sync's next run, no block coming, finds the damage and mends it.
    ASSERT_TRUE(until([&] {
        note(a.screen());
        return vt::db_one(a.db, "PRAGMA quick_check") == "ok";
    }, 180)) << slurp(out);
    for (int i = 0; i < 3; i++) {
        const std::string m = node.cmd("mine");
        ASSERT_EQ(m.rfind("mined ", 0), 0u) << m;
        const std::string synced = "synced · " + std::to_string(atoll(m.c_str() + 6));
        ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
            note(sc);
            return status_bar_right(sc) && status_bar_right(sc)->text == synced && tray_row(sc, "Chain: synced") != "";
        }, 240)) << "want " << synced << "\n" << a.screen().all() << slurp(out);
    }
    const std::string said = slurp(out);
    EXPECT_TRUE(flip.empty()) << flip;
    std::string seq;
    for (auto &w : words) seq += w + "\n";
    EXPECT_EQ(std::find(words.begin(), words.end(), "chain db damaged"), words.end()) << seq;
    // Nor does it lose the height it showed while its reads fail.
    EXPECT_EQ(std::find(words.begin(), words.end(), "syncing…"), words.end()) << seq;
    // The mend, said once; the window's reader: one line when its reads start failing, one
    // when they work again.
    EXPECT_EQ(count_of(said, " \xE2\x80\x94 index rebuilt from the rows\n"), 1u) << said;
    EXPECT_LE(count_of(said, "engine: chain db damaged: "), 1u) << said;
    EXPECT_LE(count_of(said, "engine: the chain db reads again"), 1u) << said;
    EXPECT_EQ(vt::db_one(a.db, "SELECT COUNT(*) FROM meta NOT INDEXED WHERE k='tip'"), "1");
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(vt::db_one(a.db, "PRAGMA integrity_check"), "ok");
}

// A claim whose commit is mined while the claim itself reaches no peer (the node takes no new
// connection; the one the serve loop holds still brings the block): the window says the claim
// has not gone out and will be retried, never that the commit is confirming nor that the claim
// failed; once the node takes connections again, the next block sends the claim and the name
// is registered.
TEST(JourneyFaults, AClaimWhoseBroadcastFailedGoesOutOnTheNextBlock) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa;
    if (xa.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string shots = shots_dir();

    const std::string events = tmp.path + "/peer-events.txt";
    Node node;
    App a;
    ASSERT_NO_FATAL_FAILURE(start_node_and_wallet_a(node, a, ns, xa.display, tmp.path, events));

    // The claim dialog, the node listening: the commit goes out.
    const std::string name = "fourth";
    ASSERT_TRUE(a.click_text("My Names") && a.click_text("+ register a name")) << a.screen().all();
    Screen s;
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("Submit claim", 'B') != nullptr; }, 30, &s));
    {
        const Entry *field = nullptr;
        for (auto &e : s.e)
            if (e.kind == 'E' && e.y > 200) field = &e;
        ASSERT_TRUE(field && a.click(*field) && a.type(name)) << s.all();
    }
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        const Entry *b = sc.find("Submit claim", 'B');
        return b && b->enabled;
    }, 30)) << a.screen().all();
    ASSERT_TRUE(a.click_text("Submit claim"));
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30)) << a.screen().all();
    ASSERT_TRUE(until([&] { return name_txs(events, {3}).size() == 1; }, 240)) << slurp(events) << a.log();

    // The node takes no new connection; the commit is mined and reaches the program through the
    // connection its serve loop holds; the claim's own broadcast finds no peer. So the serve loop
    // holds the node first.
    ASSERT_TRUE(until([&] { return contains(slurp(a.home + "/a.out"), "serve: dialed " + kPeerAddr + ":18444"); }, 120))
        << slurp(a.home + "/a.out");
    ASSERT_EQ(node.cmd("deaf"), "deaf");
    ASSERT_EQ(node.cmd("mine").rfind("mined ", 0), 0u);
    const std::string parked = "⏳ claim not sent yet — retried on the next block";
    const std::string row = "commit in a block · claim not sent yet, retried next block";
    // From the moment the window says so, no frame read claims more than happened.
    bool lied = false;
    std::string lie;
    auto check = [&](const Screen &sc) {
        for (const char *bad : {"commit confirming", "✗"})
            if (sc.find_part(bad)) {
                lied = true;
                lie = sc.all();
            }
    };
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(parked, 'T') != nullptr; }, 240, &s))
        << a.screen().all() << a.log();
    check(s);
    a.shot(shots + "/faults-claim-not-sent.png");
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        check(sc);
        return sc.find_part(row) != nullptr && sc.find(parked, 'T') != nullptr;
    }, 60, &s)) << a.screen().all();
    EXPECT_FALSE(row_line(s, name, "commit in a block").empty()) << s.all();
    a.shot(shots + "/faults-claim-not-sent-row.png");
    EXPECT_TRUE(name_txs(events, {4}).empty()) << slurp(events);
    EXPECT_FALSE(lied) << lie;

    // The node takes connections again; the next block sends the claim, the one after folds it.
    ASSERT_EQ(node.cmd("restore"), "listening 18444");
    ASSERT_EQ(node.cmd("mine").rfind("mined ", 0), 0u);
    ASSERT_TRUE(until([&] {
        check(a.screen());
        return name_txs(events, {4}).size() == 1;
    }, 240)) << slurp(events) << a.log();
    EXPECT_FALSE(lied) << lie;
    ASSERT_EQ(node.cmd("mine").rfind("mined ", 0), 0u);
    ASSERT_TRUE(a.click_text("My Names"));
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return !row_line(sc, name, "expires ").empty(); }, 240))
        << a.screen().all() << a.log();
    EXPECT_FALSE(a.screen().find(parked, 'T')) << a.screen().all();
    a.shot(shots + "/faults-claim-registered.png");
    EXPECT_EQ(a.stop(), 0);
}

// A claim made while the node is down, read on the status bar from the dialog to the name: its
// commit cannot leave, and the bar says so at once (never that a broadcast failed); when the
// node is back only the commit goes out (never "claim … signing" for it); once the claim has
// gone out the commit's "confirms next block" is gone; once the claim folds the bar says the
// name is the wallet's, and nothing of its sending comes back after that. No frame says the
// queue waits for the chain's next block.
TEST(JourneyFaults, AClaimSaysWhatIsTrueFromTheDialogToTheName) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa;
    if (xa.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string shots = shots_dir();

    const std::string events = tmp.path + "/peer-events.txt";
    Node node;
    App a;
    ASSERT_NO_FATAL_FAILURE(start_node_and_wallet_a(node, a, ns, xa.display, tmp.path, events));

    // Every frame read from the claim on is held against what has happened by then.
    const std::string name = "fifth", claim = "claim '" + name + "'";
    const std::string unsent = "⏳ commit not sent yet", yours = "✓ " + claim + " — in a block";
    bool commit_left = false, claim_left = false, landed = false;
    std::string lie;
    auto check = [&](const Screen &sc) {
        auto bad = [&](const std::string &what) {
            if (lie.empty() && sc.find_part(what)) lie = "\"" + what + "\" shown\n" + sc.all();
        };
        bad("broadcast failed");
        // An op the worker was started for is being built, not queued behind the chain.
        bad("the chain confirms next block");
        if (!commit_left) bad(claim + " — signing");
        if (claim_left) bad("✓ commit '" + name + "'");
        if (landed) bad("confirms next block");
    };
    auto watch = [&](const std::function<bool(const Screen &)> &pred, int seconds) {
        return a.wait_screen([&](const Screen &sc) {
            check(sc);
            return pred(sc);
        }, seconds);
    };
    const std::string out = a.home + "/a.out";

    ASSERT_EQ(node.cmd("drop"), "dropped");
    ASSERT_EQ(claim_through_dialog(a, name), "");
    ASSERT_TRUE(watch([&](const Screen &sc) { return sc.find_part(unsent) != nullptr; }, 120))
        << a.screen().all() << a.log();
    // Its quick tries (three in all) pass, the bar saying the same throughout.
    ASSERT_TRUE(until([&] {
        check(a.screen());
        return count_of(slurp(out), "no peer reachable for broadcast") >= 3;
    }, 120)) << slurp(out);
    ASSERT_TRUE(watch([&](const Screen &sc) { return sc.find_part(unsent) != nullptr; }, 30)) << a.screen().all();
    a.shot(shots + "/faults-claim-commit-unsent.png");
    EXPECT_TRUE(lie.empty()) << lie;

    // The node is back with a new block: the commit goes out, and only the commit.
    ASSERT_EQ(node.cmd("restore"), "listening 18444");
    ASSERT_EQ(node.cmd("mine").rfind("mined ", 0), 0u);
    ASSERT_TRUE(until([&] {
        check(a.screen());
        return name_txs(events, {3}).size() == 1;
    }, 240)) << slurp(events) << a.log();
    EXPECT_TRUE(name_txs(events, {4}).empty()) << slurp(events);
    EXPECT_TRUE(lie.empty()) << lie;
    commit_left = true;

    // Its block: the claim goes out on the next tip and takes the commit's place on the bar.
    ASSERT_EQ(node.cmd("mine").rfind("mined ", 0), 0u);
    ASSERT_TRUE(until([&] {
        check(a.screen());
        return name_txs(events, {4}).size() == 1;
    }, 240)) << slurp(events) << a.log();
    ASSERT_TRUE(watch([&](const Screen &sc) {
        return sc.find_part("✓ " + claim + " sent") != nullptr || sc.find_part(yours) != nullptr;
    }, 60)) << a.screen().all();
    claim_left = true;

    // It folds: the bar says the name is the wallet's, and then goes quiet.
    ASSERT_EQ(node.cmd("mine").rfind("mined ", 0), 0u);
    ASSERT_TRUE(watch([&](const Screen &sc) { return sc.find_part(yours) != nullptr; }, 240))
        << a.screen().all() << a.log();
    landed = true;
    a.shot(shots + "/faults-claim-landed.png");
    ASSERT_TRUE(watch([&](const Screen &sc) {
        return !row_line(sc, name, "expires ").empty() && sc.find_part(yours) == nullptr;
    }, 60)) << a.screen().all();
    EXPECT_TRUE(lie.empty()) << lie;
    EXPECT_EQ(a.stop(), 0);
}
