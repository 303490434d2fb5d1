// The SQLite files beside the chain db (chain db, serve store) in a folder others may write
// to: a link or anything but a plain file at their names, or at the -wal, -shm and -journal
// names SQLite makes beside them, is refused and left as it was, and nothing is made at a
// link's target. What is made there is private whatever the umask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "common/test_util.h"
#include "ground/dbfile.h"
#include "indexer/chaindb.h"
#include "indexer/serve_store.h"

namespace {

std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Opens and writes once (so SQLite makes its -wal and -shm files); 1 when it opened.
struct Opener {
    const char *label;
    int (*open_write)(const std::string &path);
};

const Opener kOpeners[] = {
    {"chain db",
     [](const std::string &p) {
         sqlite3 *db = idx_db_open(p.c_str());
         if (!db) return 0;
         meta_set(db, "k", "v");
         idx_db_close(db);
         return 1;
     }},
    {"serve store",
     [](const std::string &p) {
         serve_store *s = serve_store_open(p.c_str());
         if (!s) return 0;
         uint8_t hash[32] = {1}, hdr[80] = {2}, raw[100] = {3};
         serve_store_put(s, 1, hash, hdr, sizeof hdr, raw, sizeof raw, 10);
         serve_store_close(s);
         return 1;
     }},
};

}  // namespace

TEST(DbFiles, PlantedLinksAndOddFilesAreRefusedAndLeftAlone) {
    struct Case {
        const char *label;
        const char *suffix;  // where the thing is planted: the db's own name or a side file
        int kind;            // 0 link to a file, 1 dangling link, 2 fifo, 3 folder
    } cases[] = {
        {"link at the db to a file", "", 0},   {"dangling link at the db", "", 1},
        {"fifo at the db", "", 2},             {"folder at the db", "", 3},
        {"dangling link at -wal", "-wal", 1},  {"link at -shm to a file", "-shm", 0},
        {"link at -journal to a file", "-journal", 0},
    };
    for (const Opener &o : kOpeners) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(o.label) + ": " + c.label);
            vt::TempDir dir;
            std::string db = dir.path + "/x.db", at = db + c.suffix, target = dir.path + "/precious";
            {
                std::ofstream(target) << "keep me";
            }
            std::string dangling = dir.path + "/made-through-the-link";
            switch (c.kind) {
            case 0: ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); break;
            case 1: ASSERT_EQ(symlink(dangling.c_str(), at.c_str()), 0); break;
            case 2: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
            case 3: ASSERT_EQ(mkdir(at.c_str(), 0700), 0); break;
            }
            EXPECT_EQ(o.open_write(db), 0);
            EXPECT_EQ(slurp(target), "keep me");
            struct stat st;
            EXPECT_NE(lstat(dangling.c_str(), &st), 0);
            ASSERT_EQ(lstat(at.c_str(), &st), 0);  // what was planted stays
            if (*c.suffix) {
                EXPECT_NE(lstat(db.c_str(), &st), 0);  // and no database was begun
            }
        }
    }
}

TEST(DbFiles, MadePrivateWhateverTheUmaskAndEarlierFilesTightened) {
    mode_t old = umask(022);
    for (const Opener &o : kOpeners) {
        SCOPED_TRACE(o.label);
        vt::TempDir dir;
        std::string db = dir.path + "/x.db";
        ASSERT_EQ(o.open_write(db), 1);
        struct stat st;
        ASSERT_EQ(lstat(db.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // SQLite's own files copy the db's mode.
        sqlite3 *h = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x);", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        for (const char *side : {"-wal", "-shm"}) {
            ASSERT_EQ(lstat((db + side).c_str(), &st), 0) << side;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
        }
        sqlite3_close(h);
        // A file an earlier version left readable by all is made private.
        ASSERT_EQ(chmod(db.c_str(), 0644), 0);
        ASSERT_EQ(o.open_write(db), 1);
        ASSERT_EQ(lstat(db.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    umask(old);
}

// An existing db is never made at a link either when it must already exist.
TEST(DbFiles, OpenExistingRefusesALinkedWal) {
    vt::TempDir dir;
    std::string db = dir.path + "/x.db";
    ASSERT_EQ(kOpeners[0].open_write(db), 1);
    std::string target = dir.path + "/made-through-the-link";
    ASSERT_EQ(symlink(target.c_str(), (db + "-wal").c_str()), 0);
    EXPECT_EQ(idx_db_open_existing(db.c_str()), nullptr);
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0);
}

// Threads retry their files every second: a refusal is said once per path and cause, and
// again only when the cause changes or the path was accepted in between. Every try is still
// refused.
TEST(DbFiles, ARefusalIsSaidOncePerCause) {
    vt::TempDir dir;
    std::string db = dir.path + "/x.db", wal = db + "-wal";
    ASSERT_EQ(kOpeners[0].open_write(db), 1);
    unlink(wal.c_str());
    ASSERT_EQ(symlink((dir.path + "/elsewhere").c_str(), wal.c_str()), 0);
    auto tries = [&](int n) {
        int opened = 0;
        for (int i = 0; i < n; i++) {
            sqlite3 *h = idx_db_open(db.c_str());
            opened += h != nullptr;
            idx_db_close(h);
        }
        return opened;
    };
    struct Step {
        const char *label;
        int kind;    // 0 link at -wal, 1 fifo at -wal, 2 nothing there
        int opened;  // of 25 tries
        long said;   // lines said by this step
    } steps[] = {
        {"link", 0, 0, 1},         {"same link again", 0, 0, 0}, {"a fifo now", 1, 0, 1},
        {"nothing there", 2, 25, 0}, {"a link once more", 0, 0, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.label);
        struct stat st;
        if (lstat(wal.c_str(), &st) == 0 && (s.kind != 0 || !S_ISLNK(st.st_mode))) {
            ASSERT_EQ(unlink(wal.c_str()), 0);
        }
        if (s.kind == 0 && lstat(wal.c_str(), &st) != 0) {
            ASSERT_EQ(symlink((dir.path + "/elsewhere").c_str(), wal.c_str()), 0);
        }
        if (s.kind == 1) {
            ASSERT_EQ(mkfifo(wal.c_str(), 0600), 0);
        }
        const long refusals = idx_file_refusals(), lines = idx_file_refusal_lines();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tries(25), s.opened);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(idx_file_refusals() - refusals, 25 - s.opened);
        EXPECT_EQ(idx_file_refusal_lines() - lines, s.said);
        EXPECT_EQ((long)std::count(err.begin(), err.end(), '\n'), s.said) << err;
        if (s.kind == 2) unlink(wal.c_str());  // the open made a real -wal: gone before the next step
    }
    struct stat st;
    EXPECT_NE(lstat((dir.path + "/elsewhere").c_str(), &st), 0);
}
