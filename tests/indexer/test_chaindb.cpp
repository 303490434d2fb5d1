// Chain db: schema, migration of older files, meta keys.
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "indexer/chaindb.h"

namespace {

// Members are built in declaration order, so dir must come before path, and path before db. The
// destructor body closes the handle before dir is destroyed. The open may fail, which is why tests
// assert db first.
struct Db {
    vt::TempDir dir;
    std::string path = dir.path + "/doge.db";
    sqlite3 *db = idx_db_open(path.c_str());
    ~Db() { idx_db_close(db); }
};

// Runs one statement and joins the columns of each row with "|". SQL NULL becomes the word NULL
// while empty text stays empty, so the two can be told apart. A statement that does not prepare
// gives an empty list, the same as no rows, so expect actual content where that matters.
std::vector<std::string> rows(sqlite3 *db, const char *sql) {
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string r;
        for (int c = 0; c < sqlite3_column_count(st); c++) {
            // The pointer is valid only until the next step or finalize, so the text is copied
            // into r at once.
            const unsigned char *t = sqlite3_column_text(st, c);
            if (c) r += "|";
            r += t ? (const char *)t : "NULL";
        }
        out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
}

// Each line is position, name, declared type, not-null flag, default and key position. The last
// number counts from 1 within the primary key and is 0 outside it: "1|vout|INTEGER|0|NULL|2" is
// the second key column of utxos. A missing table yields an empty string. The name is pasted into
// the SQL, so pass only plain table names.
std::string columns(sqlite3 *db, const std::string &table) {
    std::string s;
    for (auto &r : rows(db, ("PRAGMA table_info(" + table + ")").c_str())) s += r + "\n";
    return s;
}

}  // namespace

// Declared types, defaults and keys are what readers in other subsystems rely on.
TEST(ChainDbSchema, TablesColumnsAndIndexes) {
    Db d;
    ASSERT_TRUE(d.db);
    struct {
        const char *table, *cols;
    } want[] = {
        {"meta", "0|k|TEXT|0|NULL|1\n1|v|TEXT|0|NULL|0\n"},
        {"blocks",
         "0|height|INTEGER|0|NULL|1\n1|hash|BLOB|0|NULL|0\n2|time|INTEGER|0|NULL|0\n"
         "3|coinbase|INTEGER|0|NULL|0\n4|bytes|INTEGER|0|NULL|0\n5|bits|INTEGER|0|0|0\n"},
        {"names",
         "0|name|TEXT|0|NULL|1\n1|owner|BLOB|0|NULL|0\n2|owner_type|INT|0|NULL|0\n"
         "3|lease_expiry|INT|0|NULL|0\n4|st|INT|0|NULL|0\n5|seller|BLOB|0|NULL|0\n"
         "6|seller_type|INT|0|NULL|0\n7|price|INT|0|NULL|0\n8|offer_expiry|INT|0|NULL|0\n"
         "9|buyer|BLOB|0|NULL|0\n10|burn_leg|INT|0|NULL|0\n11|pay_leg|INT|0|NULL|0\n"
         "12|reserve_expiry|INT|0|NULL|0\n"},
        {"commits",
         "0|commitment|BLOB|0|NULL|0\n1|commit_height|INT|0|NULL|0\n2|tx_index|INT|0|NULL|0\n"
         "3|commit_time|INT|0|NULL|0\n"},
        {"muts", "0|owner|BLOB|0|NULL|1\n1|height|INT|0|NULL|0\n"},
        {"raw_blocks", "0|height|INTEGER|0|NULL|1\n1|raw|BLOB|0|NULL|0\n"},
        {"epochs",
         "0|name|TEXT|0|NULL|1\n1|start_height|INTEGER|0|NULL|2\n2|owner|BLOB|0|NULL|0\n"
         "3|owner_type|INT|0|NULL|0\n"},
        {"watch", "0|h160|BLOB|0|NULL|1\n"},
        {"utxos",
         "0|txid|BLOB|0|NULL|1\n1|vout|INTEGER|0|NULL|2\n2|h160|BLOB|0|NULL|0\n"
         "3|value|INTEGER|0|NULL|0\n4|height|INTEGER|0|NULL|0\n"
         "5|spent_height|INTEGER|0|NULL|0\n"},
        {"peers",
         "0|addr|TEXT|0|NULL|1\n1|services|INTEGER|0|NULL|0\n2|last_seen|INTEGER|0|NULL|0\n"
         "3|last_good|INTEGER|0|0|0\n4|last_try|INTEGER|0|0|0\n5|agent|TEXT|0|''|0\n"
         "6|dnet|INTEGER|0|0|0\n"},
    };
    for (auto &w : want) EXPECT_EQ(columns(d.db, w.table), w.cols) << w.table;
    // SQLite makes its own indexes for keys such as a TEXT PRIMARY KEY and stores NULL as their
    // sql, so the filter leaves just the indexes created by a statement.
    EXPECT_EQ(rows(d.db, "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql "
                         "IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"blocks_hash|blocks", "names_owner|names"}));
    // Ten is the number of entries in want. The loop above cannot notice an extra table, but this
    // count does, so a new table needs both a new entry and a new total.
    EXPECT_EQ(rows(d.db, "SELECT count(*) FROM sqlite_master WHERE type='table'"),
              std::vector<std::string>{"10"});
    EXPECT_EQ(rows(d.db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// The sqlite3 shell sees the same schema (it is what other tools and people read).
TEST(ChainDbSchema, ShellSchema) {
    Db d;
    ASSERT_TRUE(d.db);
    // The shell opens the file as a second process while d.db is still open. Status 127 is the
    // usual code for a command that was not found, and it skips the test instead of failing it.
    auto r = vt::run_cmd({"sqlite3", d.path, ".schema"}, 20);
    if (r.status == 127) GTEST_SKIP() << "sqlite3 shell not installed";
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);",
          "CREATE TABLE blocks(height INTEGER PRIMARY KEY, hash BLOB, time INTEGER, coinbase "
          "INTEGER, bytes INTEGER, bits INTEGER DEFAULT 0);",
          "CREATE TABLE epochs(name TEXT, start_height INTEGER, owner BLOB, owner_type INT, "
          "PRIMARY KEY(name, start_height));",
          "CREATE TABLE peers(addr TEXT PRIMARY KEY, services INTEGER, last_seen INTEGER, "
          "last_good INTEGER DEFAULT 0, last_try INTEGER DEFAULT 0, agent TEXT DEFAULT '', dnet "
          "INTEGER DEFAULT 0);",
          "CREATE INDEX names_owner ON names(owner);", "CREATE INDEX blocks_hash ON blocks(hash);"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A file from an earlier version gains the added columns with their defaults and keeps its
// rows; opening a current file again changes nothing.
TEST(ChainDbSchema, OlderDatabaseGainsColumns) {
    vt::TempDir dir;
    std::string path = dir.path + "/old.db";
    {
        // The old file is built with plain SQLite so that idx_db_open does not touch it yet. Its
        // peers table lacks last_try, agent and dnet, and its blocks table lacks bits.
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE peers(addr TEXT PRIMARY KEY, services INTEGER,"
                               " last_seen INTEGER, last_good INTEGER DEFAULT 0);"
                               "CREATE TABLE blocks(height INTEGER PRIMARY KEY, hash BLOB,"
                               " time INTEGER, coinbase INTEGER, bytes INTEGER);"
                               "INSERT INTO peers VALUES('1.2.3.4:22556',1,100,50);"
                               "INSERT INTO blocks VALUES(7,x'00',1,2,3);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    sqlite3 *db = idx_db_open(path.c_str());
    ASSERT_TRUE(db);
    // The old row keeps 1, 100 and 50 and gains 0, empty text and 0. The empty agent shows as
    // "||"; a column added without its default would read NULL here.
    EXPECT_EQ(rows(db, "SELECT addr,services,last_seen,last_good,last_try,agent,dnet FROM peers"),
              std::vector<std::string>{"1.2.3.4:22556|1|100|50|0||0"});
    EXPECT_EQ(rows(db, "SELECT height,bits FROM blocks"), std::vector<std::string>{"7|0"});
    // The stored CREATE statements are the snapshot: a second open that added a column or an index
    // again would change this list.
    auto before = rows(db, "SELECT sql FROM sqlite_master ORDER BY name");
    idx_db_close(db);
    db = idx_db_open(path.c_str());
    ASSERT_TRUE(db);
    EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_master ORDER BY name"), before);
    idx_db_close(db);
}

// A fresh chain db opened at once by several threads (the sync thread and the window's
// read handle at a first start): every open succeeds. The journal switch and the schema raced
// and one open failed with "database is locked", which left the sync thread without a db.
TEST(ChainDbSchema, ThreadsOpeningAFreshFileAtOnceAllSucceed) {
    vt::TempDir dir;
    constexpr int kThreads = 8;
    // Each round needs its own path, because only the first open of a file has to create the
    // schema, and that is the moment under test. Many rounds are used since a race shows up only
    // now and then.
    for (int round = 0; round < 100; round++) {
        const std::string path = dir.path + "/r" + std::to_string(round) + ".db";
        std::atomic<int> ready{0}, opened{0};
        std::vector<std::thread> th;
        for (int i = 0; i < kThreads; i++)
            th.emplace_back([&] {
                // Each thread counts itself in and then spins until all eight have arrived, so the
                // opens start as close together as possible. Without this, the first thread could
                // finish the schema before the last one starts.
                ready++;
                while (ready.load() < kThreads) std::this_thread::yield();
                sqlite3 *db = idx_db_open(path.c_str());
                if (db) opened++;
                // Closing is unconditional, so a failed open passes null here.
                idx_db_close(db);
            });
        // The threads hold references to path, ready and opened, which live only for this round,
        // so all must be joined before the round ends. The join also makes the final count
        // complete.
        for (auto &t : th) t.join();
        ASSERT_EQ(opened.load(), kThreads) << "round " << round;
    }
}

TEST(ChainDbSchema, UnopenableAndBrokenFiles) {
    vt::TempDir dir;
    // SQLite can create a missing file but not a missing directory.
    EXPECT_EQ(idx_db_open((dir.path + "/missing/x.db").c_str()), nullptr);
    EXPECT_EQ(idx_db_open(nullptr), nullptr);
    idx_db_close(nullptr);
    // A file that is not a database: the schema script fails and the handle is refused.
    std::string junk = dir.path + "/junk.db";
    FILE *f = fopen(junk.c_str(), "wb");
    ASSERT_TRUE(f);
    // This writes 512 times 15 bytes, 7680 in all, so the file is well past the size of a database
    // header. SQLite reads the header lazily, so the plain open can succeed and the fault appears
    // with the first statements.
    for (int i = 0; i < 512; i++) fputs("not a database ", f);
    fclose(f);
    // Capture has to start before the open, since the message is written during that call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_db_open(junk.c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("db schema: "), std::string::npos);
}

TEST(ChainDbMeta, SyncPosition) {
    Db d;
    // The -5 shows that a load from a fresh db returns 0 and leaves the caller's height as it was.
    int64_t h = -5;
    uint8_t hash[32], got[32];
    // All 32 bytes differ, so a reversed or shifted hash cannot compare equal.
    for (int i = 0; i < 32; i++) hash[i] = (uint8_t)(i * 7 + 1);
    EXPECT_EQ(idx_db_load_sync(d.db, &h, got), 0);
    EXPECT_EQ(h, -5);
    idx_db_save_sync(d.db, 6264001, hash);
    EXPECT_EQ(idx_db_load_sync(d.db, &h, got), 1);
    EXPECT_EQ(h, 6264001);
    EXPECT_EQ(vt::to_hex(got, 32), vt::to_hex(hash, 32));
    // Stored in internal order, not reversed.
    char tip[80];
    ASSERT_EQ(meta_get(d.db, "tip", tip, sizeof tip), 1);
    EXPECT_EQ(std::string(tip), vt::to_hex(hash, 32));
    char hb[32];
    ASSERT_EQ(meta_get(d.db, "height", hb, sizeof hb), 1);
    EXPECT_STREQ(hb, "6264001");

    // A tip of any other length leaves the caller's hash untouched; the height still loads.
    for (const char *bad : {"", "abcd", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2000"}) {
        // The three values have 0, 4 and 66 hex digits, while a tip needs 64. The long one begins
        // with 32 well-formed bytes, so a reader that merely took the first 64 digits would be
        // caught.
        meta_set(d.db, "tip", bad);
        uint8_t keep[32];
        memset(keep, 0xAA, 32);
        EXPECT_EQ(idx_db_load_sync(d.db, &h, keep), 1);
        EXPECT_EQ(h, 6264001);
        for (uint8_t b : keep) ASSERT_EQ(b, 0xAA) << bad;
    }
    // meta_get cuts values to the buffer.
    char small[4];
    // Four bytes hold three characters and the NUL, so "6264001" comes back as "626". The result
    // is still 1: the caller gets no sign of the cut and must bring a large enough buffer.
    ASSERT_EQ(meta_get(d.db, "height", small, sizeof small), 1);
    EXPECT_STREQ(small, "626");
}

// Height and tip are one position: a write that fails half way leaves the old pair.
TEST(ChainDbMeta, SyncPositionWrittenWhole) {
    Db d;
    uint8_t h1[32], h2[32], got[32];
    memset(h1, 0x11, 32);
    memset(h2, 0x22, 32);
    idx_db_save_sync(d.db, 100, h1);
    // The trigger refuses only the tip row, so the height row can still be written. ABORT undoes
    // just the failing statement; an earlier height of 200 goes away only if the save wraps both
    // writes in a transaction and rolls it back.
    ASSERT_EQ(sqlite3_exec(d.db,
                           "CREATE TRIGGER no_tip BEFORE INSERT ON meta WHEN NEW.k='tip' "
                           "BEGIN SELECT RAISE(ABORT,'injected'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The failure is not looked at here; the load below shows what was kept.
    idx_db_save_sync(d.db, 200, h2);
    int64_t h = 0;
    ASSERT_EQ(idx_db_load_sync(d.db, &h, got), 1);
    EXPECT_EQ(h, 100);
    EXPECT_EQ(vt::to_hex(got, 32), vt::to_hex(h1, 32));
    EXPECT_EQ(sqlite3_get_autocommit(d.db), 1);  // no transaction left open
}

TEST(ChainDbMeta, NumbersAndFlags) {
    Db d;
    // The last argument is returned while nothing is stored, and is ignored once a value exists.
    EXPECT_EQ(idx_db_get_activation(d.db, 77), 77);
    idx_db_set_activation(d.db, 1130000);
    EXPECT_EQ(idx_db_get_activation(d.db, 77), 1130000);
    EXPECT_EQ(idx_db_get_subsidy(d.db, 9), 9);
    // This value does not fit in 32 bits, so it shows that the number is kept at full width on the
    // way in and out.
    idx_db_set_subsidy(d.db, 1000000000000LL);
    EXPECT_EQ(idx_db_get_subsidy(d.db, 9), 1000000000000LL);
    // A negative number is an ordinary stored value and does not bring back the default of 9.
    idx_db_set_subsidy(d.db, -2);
    EXPECT_EQ(idx_db_get_subsidy(d.db, 9), -2);

    EXPECT_EQ(idx_db_flag_get(d.db, "wallet_rewalk_v1"), 0);
    // A flag is set when its key exists, whatever the value: even "0" counts as set. Storing "0"
    // therefore does not clear a flag.
    meta_set(d.db, "wallet_rewalk_v1", "0");
    EXPECT_EQ(idx_db_flag_get(d.db, "wallet_rewalk_v1"), 1);
    idx_db_flag_set(d.db, "other");
    char v[8];
    ASSERT_EQ(meta_get(d.db, "other", v, sizeof v), 1);
    EXPECT_STREQ(v, "1");
}
