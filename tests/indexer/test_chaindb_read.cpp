// Chain db readers for the layers above: the ways in, and each read against the rows the
// indexer wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "chaindb_fixture.h"
#include "common/db_damage.h"
#include "indexer/chaindb_read.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

namespace {

// A failed ASSERT leaves its function by a plain return, so freeing in the destructor covers that
// path as well as the normal one.
struct State {
    sm_state *s = sm_new(0);
    ~State() { sm_free(s); }
};

// r is null when the open is refused, and the destructor then closes null. Each handle needs
// exactly one Reader, since whatever r holds at the end of the scope is closed: a test that closes
// by hand has to set r to null.
struct Reader {
    idx_reader *r;
    Reader(const std::string &path, idx_reader_mode mode) : r(idx_reader_open(path.c_str(), mode, nullptr, 0)) {}
    ~Reader() { idx_reader_close(r); }
};

// Writes the fields straight into the row instead of going through a transition, so a test can set
// up a state without the steps that lead to it. The owner byte fills all 20 bytes, which lets a
// check look at just one of them.
void add(sm_state *s, const char *name, uint8_t owner, int32_t type, uint32_t st, int64_t lease) {
    sm_row *r = sm_add_name(s, name, strlen(name));
    memset(r->owner, owner, 20);
    r->owner_type = type;
    r->lease_expiry = lease;
    r->st = st;
    // Comes last, so that the reindex sees the final owner, state and lease.
    sm_row_reindex(s, r);
}

// Names of two owners, a commitment, mutation heights, three blocks, the sync position and
// the history of "alpha" (owner 0x11 since 30, after owner 0x22 from 10).
void populate(sqlite3 *db) {
    State s;
    // Added out of name order, so the sorted list read back later cannot come from insertion
    // order. Each lease differs in its last digit, so a value from the wrong row shows.
    add(s.s, "zulu", 0x11, 0, SM_OWNED, 2000000001);
    add(s.s, "alpha", 0x11, 1, SM_LISTED, 2000000002);
    add(s.s, "a-b", 0x11, 0, SM_OWNED, 2000000003);
    add(s.s, "other", 0x22, 0, SM_OWNED, 2000000004);
    uint8_t c[32];
    memset(c, 0xC1, 32);
    sm_commit_add(s.s, c, 20, 0, 1700000020);
    uint8_t m[20];
    memset(m, 0x11, 20);
    // 31 is one below the tip of 32, so a read that gave the tip instead of the owner's own height
    // would fail.
    sm_bump_mutation(s.s, m, 31);
    s.s->height = 32;
    ASSERT_EQ(idx_db_project(db, s.s), 1);
    // Each hash is its height repeated, and blocks are 600 seconds apart: block 30 has time
    // 1600000000, block 31 has 1600000600 and block 32 has 1600001200.
    for (int h = 30; h <= 32; h++) {
        uint8_t hash[32];
        memset(hash, h, 32);
        idx_db_block_put(db, h, hash, 1600000000 + 600 * (h - 30), 0, 0, 0);
    }
    uint8_t tip[32];
    // The same bytes as the hash stored for block 32, so the sync position and the block table
    // agree on the tip.
    memset(tip, 32, 32);
    idx_db_save_sync(db, 32, tip);
    // Forty hex digits make the 20 owner bytes: '2' repeated is 0x22 and '1' repeated is 0x11. The
    // only epoch of "zulu" names 0x22 while its projected row names 0x11, a mismatch the epoch
    // reads depend on.
    exec(db, "INSERT INTO epochs(name,start_height,owner,owner_type) VALUES"
             "('alpha',10,x'" + std::string(40, '2') + "',0),"
             "('alpha',30,x'" + std::string(40, '1') + "',1),"
             "('zulu',12,x'" + std::string(40, '2') + "',0)");
}

struct Owned {
    std::string rows;
};
// Returns 1 to keep the walk going; a 0 would end it at this row.
int owned_cb(void *u, const char *name, const idx_name_row *row) {
    ((Owned *)u)->rows += std::string(name) + "/" + std::to_string(row->owner_type) + "/" + std::to_string(row->st) + " ";
    return 1;
}

}  // namespace

TEST(ChainDbReader, WaysIn) {
    struct Case {
        idx_reader_mode mode;
        bool opens_absent;  // a reader comes back for a path with no file
        bool makes_file;    // and a file is there afterwards
    };
    const Case cases[] = {
        {IDX_RD_RESOLVER, true, true},
        {IDX_RD_POLL, false, false},
        {IDX_RD_REQUEST, false, false},
    };
    for (const Case &c : cases) {
        // A new directory for each mode, so a file made by one case cannot be found by the next.
        vt::TempDir dir;
        const std::string path = dir.path + "/absent.db";
        {
            Reader r(path, c.mode);
            EXPECT_EQ(r.r != nullptr, c.opens_absent) << c.mode;
        }
        struct stat st;
        // Checked after the reader is closed. For the two modes that refuse an absent path, this
        // shows that the failed open left no empty file behind.
        EXPECT_EQ(stat(path.c_str(), &st) == 0, c.makes_file) << c.mode;

        // Every way opens an existing chain db.
        ChainDbFile f;
        Reader r(f.path, c.mode);
        EXPECT_NE(r.r, nullptr) << c.mode;

        // A link in its place is refused where the file is opened for writing.
        if (c.mode != IDX_RD_POLL) {
            // The link points at a database the same mode has just opened, so only the link itself
            // can be the cause of the refusal.
            const std::string link = dir.path + "/link.db";
            ASSERT_EQ(symlink(f.path.c_str(), link.c_str()), 0);
            Reader l(link, c.mode);
            EXPECT_EQ(l.r, nullptr) << c.mode;
        }
    }
    EXPECT_EQ(idx_reader_open(nullptr, IDX_RD_POLL, nullptr, 0), nullptr);
    idx_reader_close(nullptr);
}

// The expected values are the ones populate wrote. f.db stays open as a second connection, which
// the version check at the end needs.
TEST(ChainDbReader, ReadsWhatTheIndexerWrote) {
    ChainDbFile f;
    populate(f.db);
    Reader r(f.path, IDX_RD_REQUEST);
    ASSERT_NE(r.r, nullptr);

    // With 0 an earlier verification may answer, with 1 the rows are read now. On untouched rows
    // both have to say 1.
    EXPECT_EQ(idx_rd_names_trusted(r.r, 0), 1);
    EXPECT_EQ(idx_rd_names_trusted(r.r, 1), 1);
    EXPECT_EQ(idx_rd_height(r.r), 32);
    int64_t height = 0;
    uint8_t tip[32] = {};
    EXPECT_EQ(idx_rd_sync(r.r, &height, tip), 1);
    EXPECT_EQ(height, 32);
    // The buffer started as zeros, so 32 in its last byte shows that the copy reached the end of
    // the hash.
    EXPECT_EQ(tip[31], 32);

    uint8_t hash[32] = {};
    EXPECT_EQ(idx_rd_block_hash(r.r, 31, hash), 1);
    EXPECT_EQ(hash[0], 31);
    // No block is stored above the tip. A missing block gives -1, unlike a missing name, which
    // gives 0.
    EXPECT_EQ(idx_rd_block_hash(r.r, 33, hash), -1);
    int64_t times[11] = {};
    // Returns how many times were filled in, newest first: there is room for 11 but only three
    // blocks. times[0] is block 32, 1600000000 + 2 * 600 = 1600001200. The two calls further down
    // show that the given size caps the count.
    EXPECT_EQ(idx_rd_tip_times(r.r, times, 11), 3);
    EXPECT_EQ(times[0], 1600001200);
    EXPECT_EQ(times[2], 1600000000);
    EXPECT_EQ(idx_rd_tip_times(r.r, times, 1), 1);
    EXPECT_EQ(idx_rd_tip_times(r.r, times, 0), 0);

    uint8_t owner[20] = {};
    int64_t lease = 0;
    EXPECT_EQ(idx_rd_owner_lease(r.r, "alpha", owner, &lease), 1);
    EXPECT_EQ(owner[0], 0x11);
    EXPECT_EQ(lease, 2000000002);
    EXPECT_EQ(idx_rd_owner_lease(r.r, "nobody", owner, &lease), 0);
    // Cleared so that the lease checked next has to come from this call and not from the one for
    // "alpha".
    lease = 0;
    EXPECT_EQ(idx_rd_lease(r.r, "other", &lease), 1);
    EXPECT_EQ(lease, 2000000004);
    EXPECT_EQ(idx_rd_lease(r.r, "nobody", &lease), 0);
    idx_name_row row;
    EXPECT_EQ(idx_rd_name_row(r.r, "alpha", &row), 1);
    EXPECT_EQ(row.st, SM_LISTED);

    Owned o;
    uint8_t h11[20], h33[20];
    memset(h11, 0x11, 20);
    memset(h33, 0x33, 20);
    // Only the names of 0x11 are counted, in name order; "other" belongs to 0x22. The text is
    // name/owner type/state, so "alpha/1/1" is the listed name with owner type 1.
    EXPECT_EQ(idx_rd_names(r.r, IDX_NAMES_OWNED, h11, owned_cb, &o), 3);
    EXPECT_EQ(o.rows, "a-b/0/0 alpha/1/1 zulu/0/0 ");
    EXPECT_EQ(idx_rd_names(r.r, IDX_NAMES_OWNED, h33, owned_cb, &o), 0);

    int64_t v = 0;
    EXPECT_EQ(idx_rd_mut_height(r.r, h11, &v), 1);
    EXPECT_EQ(v, 31);
    EXPECT_EQ(idx_rd_mut_height(r.r, h33, &v), 0);
    uint8_t c[32];
    memset(c, 0xC1, 32);
    EXPECT_EQ(idx_rd_commit_time(r.r, c, &v), 1);
    EXPECT_EQ(v, 1700000020);
    // One changed byte makes it another commitment, so the lookup goes by the hash given and
    // answers 0.
    c[0] = 0;
    EXPECT_EQ(idx_rd_commit_time(r.r, c, &v), 0);

    // start is the expected result, with 0 for no usable epoch. For "alpha" at tip 32 the newest
    // epoch starts at 30 and its owner 0x11 matches the projected row, giving 30. At tip 29 only
    // the epoch from 10 counts, and its owner 0x22 does not match, giving 0.
    struct Epoch {
        const char *name;
        int64_t tip;
        int64_t start;
    };
    const Epoch epochs[] = {
        {"alpha", 32, 30},  // the newest epoch, of the owner the projection names
        {"alpha", 29, 0},   // at that tip the newest is another owner's
        {"zulu", 32, 0},    // the history names another owner
        {"a-b", 32, 0},     // no history
    };
    for (const Epoch &e : epochs) EXPECT_EQ(idx_rd_epoch_start(r.r, e.name, e.tip), e.start) << e.name;

    // Another connection's commit changes the version.
    const int64_t before = idx_rd_version(r.r);
    EXPECT_GE(before, 0);
    uint8_t next[32];
    memset(next, 41, 32);
    // Written through f.db, not through the reader's connection. The reader holds no snapshot
    // here, so its next height read already gives 41.
    idx_db_save_sync(f.db, 41, next);
    EXPECT_NE(idx_rd_version(r.r), before);
    EXPECT_EQ(idx_rd_height(r.r), 41);
}

// The name rows the application reads, whole and with one meaning per code: a row (1), no
// row (0), no answer (-1). The walks give what each screen lists, in its order.
TEST(ChainDbReader, NameRowsComeWholeWithOneMeaningPerCode) {
    ChainDbFile f;
    {
        State s;
        // Adds a name and then fills in the offer fields its state needs. An owned name stops
        // early, which is why "plain" reads back with price 0. A buyer byte of 0 leaves the buyer
        // unset.
        auto put = [&](const char *name, uint8_t owner, uint32_t st, int64_t price, uint8_t buyer) {
            add(s.s, name, owner, 0, st, 2000000000);
            sm_row *r = sm_find_name(s.s, name);
            if (st == SM_OWNED) return;
            memset(r->seller, owner, 20);
            r->price = price;
            r->offer_expiry = 1900000000;
            if (buyer) memset(r->buyer, buyer, 20);
            if (st == SM_RESERVED) {
                // Both legs get the same deposit, here a two-hundredth of the price: 900000000
                // gives the 4500000 checked below.
                r->burn_leg = r->pay_leg = sm_deposit((uint64_t)price);
                r->reserve_expiry = 1890000000;
            }
        };
        // "mine-listed" and "cheap" share one price, and the one later in the alphabet is added
        // first, so the market walk has to break the tie by name and not by insertion.
        put("plain", 0x11, SM_OWNED, 0, 0);
        put("mine-listed", 0x11, SM_LISTED, 500000000, 0);
        put("held", 0x22, SM_RESERVED, 900000000, 0x11);
        put("to-me", 0x22, SM_OFFERED, 300000000, 0x11);
        put("cheap", 0x22, SM_LISTED, 500000000, 0);
        s.s->height = 5;
        ASSERT_EQ(idx_db_project(f.db, s.s), 1);
    }
    Reader r(f.path, IDX_RD_REQUEST);
    ASSERT_NE(r.r, nullptr);
    idx_name_row row;
    ASSERT_EQ(idx_rd_name_row(r.r, "held", &row), 1);
    EXPECT_EQ(row.st, SM_RESERVED);
    EXPECT_EQ(row.seller[0], 0x22);
    EXPECT_EQ(row.buyer[19], 0x11);
    EXPECT_EQ(row.price, 900000000);
    EXPECT_EQ(row.burn_leg, 4500000);
    EXPECT_EQ(row.pay_leg, 4500000);
    EXPECT_EQ(row.reserve_expiry, 1890000000);
    // Uses the row that still holds the values of "held", so the zero price checked next proves
    // that a miss clears it.
    EXPECT_EQ(idx_rd_name_row(r.r, "nobody", &row), 0);
    EXPECT_EQ(row.price, 0);  // cleared, not left as it was
    EXPECT_EQ(idx_rd_name_row(nullptr, "held", &row), -1);

    struct Walk {
        idx_rd_names_of which;
        uint8_t hash;
        int stop_after;  // 0: the whole walk
        int count;
        std::string rows;  // name/st/price
    };
    // The bought walk matches on the buyer, so it finds names that 0x22 still owns. The market
    // walk goes from the highest price down and leaves out both the owned "plain" and "to-me",
    // which is offered to one buyer. A stopped walk counts the row it stopped on.
    const Walk walks[] = {
        {IDX_NAMES_OWNED, 0x11, 0, 2, "mine-listed/1/500000000 plain/0/0 "},
        {IDX_NAMES_BOUGHT, 0x11, 0, 2, "held/3/900000000 to-me/2/300000000 "},
        {IDX_NAMES_MARKET, 0, 0, 3, "held/3/900000000 cheap/1/500000000 mine-listed/1/500000000 "},
        {IDX_NAMES_MARKET, 0, 1, 1, "held/3/900000000 "},
        {IDX_NAMES_OWNED, 0x33, 0, 0, ""},
    };
    for (const Walk &w : walks) {
        struct Seen {
            int stop_after;
            int n = 0;
            std::string rows;
        } seen{w.stop_after, 0, ""};
        uint8_t h[20];
        memset(h, w.hash, 20);
        const int n = idx_rd_names(
            r.r, w.which, h,
            [](void *u, const char *name, const idx_name_row *row) {
                Seen *c = (Seen *)u;
                c->rows += std::string(name) + "/" + std::to_string(row->st) + "/" + std::to_string(row->price) + " ";
                // n is at least 1 after the increment, so a stop_after of 0 never matches and the
                // walk runs to its end. With 1 it matches on the first row and the 0 returned
                // stops the walk.
                return ++c->n == c->stop_after ? 0 : 1;
            },
            &seen);
        EXPECT_EQ(n, w.count) << w.rows;
        EXPECT_EQ(seen.rows, w.rows);
    }

    // A damaged names table is no answer, never a shorter list or an absent name.
    idx_reader_close(r.r);
    // Already closed by hand, so the Reader's destructor must find null here. Both connections are
    // closed before the file's bytes are changed underneath them.
    r.r = nullptr;
    idx_db_close(f.db);
    f.db = nullptr;
    ASSERT_TRUE(vt::damage_last_leaf(f.path, "names"));
    Reader d(f.path, IDX_RD_REQUEST);
    // Opening still works on the damaged file; the damage only shows once the names are read.
    ASSERT_NE(d.r, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_rd_names(d.r, IDX_NAMES_MARKET, nullptr, nullptr, nullptr), -1);
    // The name was stored, so a 0 here would pass damage off as an absent name.
    EXPECT_EQ(idx_rd_name_row(d.r, "to-me", &row), -1);
    testing::internal::GetCapturedStderr();
    char line[300];
    EXPECT_EQ(idx_rd_fault(line, sizeof line), 1);
    EXPECT_NE(std::string(line).find("chain db damaged: names"), std::string::npos) << line;
}

// A request holds once and its pieces may hold again: the snapshot stays the first until the
// release, and a release with nothing held changes nothing.
TEST(ChainDbReader, HeldReadsSeeOneSnapshot) {
    ChainDbFile f;
    populate(f.db);
    Reader r(f.path, IDX_RD_REQUEST);
    ASSERT_NE(r.r, nullptr);
    idx_rd_release(r.r);
    idx_rd_hold(r.r);
    // Read before the other connection commits, so the held snapshot is settled at height 32.
    EXPECT_EQ(idx_rd_height(r.r), 32);
    uint8_t next[32];
    memset(next, 50, 32);
    // The held read does not keep the writer from committing: once released, the reader sees 50.
    idx_db_save_sync(f.db, 50, next);
    EXPECT_EQ(idx_rd_height(r.r), 32);
    idx_rd_hold(r.r);
    EXPECT_EQ(idx_rd_height(r.r), 32);
    // One release ends both holds, because they are not counted. Code that holds inside a request
    // must leave the release to the outermost caller, or later reads move to a newer snapshot.
    idx_rd_release(r.r);
    EXPECT_EQ(idx_rd_height(r.r), 50);
    idx_rd_release(r.r);
    EXPECT_EQ(idx_rd_height(r.r), 50);
}

struct Utxos {
    std::string rows;
};
// Writes an output as txid byte:vout=value@height. It returns nothing, so unlike the names
// callback it cannot stop the walk.
void utxo_rows(void *u, const uint8_t txid[32], uint32_t vout, int64_t value, int64_t height) {
    ((Utxos *)u)->rows += std::to_string(txid[0]) + ":" + std::to_string(vout) + "=" +
                          std::to_string(value) + "@" + std::to_string(height) + " ";
}

TEST(ChainDbReader, WalletOutputs) {
    ChainDbFile f;
    uint8_t mine[20], other[20], txid[32];
    memset(mine, 0x11, 20);
    memset(other, 0x22, 20);
    const struct {
        uint8_t tx;
        uint32_t vout;
        const uint8_t *to;
        int64_t value;
        int64_t height;
    } outs[] = {{1, 0, mine, 500, 10}, {2, 1, mine, 900, 11}, {3, 0, other, 700, 12}, {4, 0, mine, 300, 13}};
    for (const auto &o : outs) {
        memset(txid, o.tx, 32);
        idx_db_utxo_put(f.db, txid, o.vout, o.to, o.value, o.height);
    }
    memset(txid, 4, 32);
    // Spends the output of 300 that was created at height 13, one block later.
    idx_db_utxo_spend(f.db, txid, 0, 14);
    // Inserted with plain SQL because the put takes a 32-byte txid and this one has a single byte.
    // Its value of 999 is the largest for this owner, so it would come first if it were not left
    // out.
    exec(f.db, "INSERT INTO utxos(txid,vout,h160,value,height) VALUES(x'05',0,x'" + std::string(40, '1') + "',999,15)");
    Reader r(f.path, IDX_RD_REQUEST);
    ASSERT_NE(r.r, nullptr);
    Utxos u;
    // Largest first; the spent one and the one with a short txid are left out.
    EXPECT_EQ(idx_rd_utxos(r.r, mine, utxo_rows, &u), 2);
    EXPECT_EQ(u.rows, "2:1=900@11 1:0=500@10 ");
    // Without a callback the outputs are only counted.
    EXPECT_EQ(idx_rd_utxos(r.r, other, nullptr, nullptr), 1);
    EXPECT_EQ(idx_rd_utxos(nullptr, mine, nullptr, nullptr), -1);
}

TEST(ChainDbReader, PeersAndTheScrub) {
    ChainDbFile f;
    idx_db_peer_seen(f.db, "10.0.0.1:22556", 1, "/vexonet-1.0/", 100);
    idx_db_peer_seen(f.db, "10.0.0.2:22556", 1, "/Shibetoshi:1.14/", 200);
    // Noted without an agent. Its time of 300 is the latest among the peers returned, yet it is
    // listed last, after the peers with a recorded contact.
    idx_db_peer_note(f.db, "10.0.0.3:22556", 1, 300);
    idx_db_peer_note(f.db, "10.0.0.4:22556", 0, 400);  // heard of only, no service bit
    exec(f.db, "INSERT INTO peers(addr,services,last_seen,last_good,agent) VALUES"
               "('relic.example:22556',1,50,60,'/vexonet-0.9/')");
    Reader r(f.path, IDX_RD_REQUEST);
    ASSERT_NE(r.r, nullptr);
    char out[8][IDX_PEER_ADDR];
    int n = idx_rd_peers_best(r.r, out, 8);
    // Has to be an ASSERT: entries of out from n onward are never filled in, and the comparisons
    // below read the first four.
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(out[0], "10.0.0.2:22556");
    EXPECT_STREQ(out[1], "10.0.0.1:22556");
    EXPECT_STREQ(out[2], "relic.example:22556");
    EXPECT_STREQ(out[3], "10.0.0.3:22556");
    n = idx_rd_peers_agent(r.r, "/vexonet-", out, 8);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(out[0], "10.0.0.1:22556");
    EXPECT_STREQ(out[1], "relic.example:22556");

    // The scrub writes through a writer of its own; the reader sees the row gone.
    EXPECT_EQ(idx_rd_peers_scrub(r.r), 1);
    EXPECT_EQ(idx_rd_peers_agent(r.r, "/vexonet-", out, 8), 1);
    // A second scrub finds nothing left to remove. Five peers were stored and one scrub took one,
    // which leaves the 4 counted next.
    EXPECT_EQ(idx_rd_peers_scrub(r.r), 0);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{"4"});
    EXPECT_EQ(idx_rd_peers_scrub(nullptr), -1);
    // A null reader gives an empty list here but -1 from the scrub, so this result alone does not
    // tell "no peers" from "no reader".
    EXPECT_EQ(idx_rd_peers_best(nullptr, out, 8), 0);
}

// A read failure noted on the thread is given once, then forgotten.
TEST(ChainDbReader, FaultIsTakenOnce) {
    ChainDbFile f;
    populate(f.db);
    // Changes a row behind the projection's back, so the names no longer match the check stored
    // with them.
    exec(f.db, "UPDATE names SET lease_expiry=1 WHERE name='zulu'");
    Reader r(f.path, IDX_RD_REQUEST);
    ASSERT_NE(r.r, nullptr);
    // The fault is kept per thread, so one left by earlier work has to go before this test looks
    // for its own.
    idx_db_fault_clear();
    EXPECT_EQ(idx_rd_names_trusted(r.r, 0), -1);
    char line[300];
    ASSERT_EQ(idx_rd_fault(line, sizeof line), 1);
    EXPECT_NE(strstr(line, "names"), nullptr) << line;
    EXPECT_EQ(idx_rd_fault(line, sizeof line), 0);
}

TEST(ChainDbReader, ChangedNamesAreNotTrusted) {
    ChainDbFile f;
    populate(f.db);
    // Opened and asked before the change, so this reader has a verification to remember; fresh is
    // opened afterwards and has none.
    Reader asked(f.path, IDX_RD_RESOLVER);
    ASSERT_NE(asked.r, nullptr);
    ASSERT_EQ(idx_rd_names_trusted(asked.r, 0), 1);
    exec(f.db, "UPDATE names SET lease_expiry=1 WHERE name='zulu'");
    Reader fresh(f.path, IDX_RD_RESOLVER);
    ASSERT_NE(fresh.r, nullptr);
    struct Case {
        idx_reader *r;
        int again;
        int trusted;
    };
    // The order matters: the last case asks the reader that has just answered -1 and still gets 1,
    // so a failed new read does not replace the remembered verification.
    const Case cases[] = {
        {fresh.r, 0, -1},  // first asked: the rows are read
        {asked.r, 1, -1},  // asked again: read now
        {asked.r, 0, 1},   // the projection (tip and stored check) did not move since it was verified
    };
    for (const Case &c : cases) {
        // Cleared on each turn, so the table name checked below belongs to this case and not to
        // the one before.
        idx_db_fault_clear();
        EXPECT_EQ(idx_rd_names_trusted(c.r, c.again), c.trusted) << c.again;
        EXPECT_STREQ(idx_db_fault_table(), c.trusted < 0 ? "names" : "");
    }
    idx_db_fault_clear();
}

TEST(ChainDbReader, FileWithoutTables) {
    vt::TempDir dir;
    const std::string path = dir.path + "/empty.db";
    // The resolver mode creates the file, so nothing has written a chain db into it. The reads
    // below answer as they would for empty tables: names are absent, the height is 0, and a block
    // hash is -1 as for any block not stored.
    Reader r(path, IDX_RD_RESOLVER);
    ASSERT_NE(r.r, nullptr);
    uint8_t owner[20], hash[32];
    int64_t lease = 0, times[11];
    EXPECT_EQ(idx_rd_names_trusted(r.r, 0), 1);
    EXPECT_EQ(idx_rd_owner_lease(r.r, "alpha", owner, &lease), 0);
    EXPECT_EQ(idx_rd_lease(r.r, "alpha", &lease), 0);
    EXPECT_EQ(idx_rd_height(r.r), 0);
    EXPECT_EQ(idx_rd_block_hash(r.r, 1, hash), -1);
    EXPECT_EQ(idx_rd_tip_times(r.r, times, 11), 0);
    EXPECT_EQ(idx_rd_epoch_start(r.r, "alpha", 10), 0);
}
