// Chain db: name projection, single-name lookups and ownership epochs.
#include <cstring>
#include <memory>
#include <thread>
#include <atomic>

#include "chaindb_fixture.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

namespace {

// Owns one sm_state for the length of a test. The destructor frees it, so a failed ASSERT that
// returns early still releases it. Hand on the raw pointer s rather than a copy of the struct,
// since two copies would both free the same state.
struct State {
    sm_state *s = sm_new(0);
    ~State() { sm_free(s); }
};

// Repeats one byte n times, so a 20-byte owner can be checked by a single byte and spelled in hex
// by repetition: 0x11 becomes forty '1' digits. Commitment hashes pass n = 32.
void fill(uint8_t *h, uint8_t v, int n = 20) { memset(h, v, (size_t)n); }

// Derives the fields from the owner byte, so expected values can be worked out by hand: 0x11 is 17
// and odd, giving owner_type 1 and lease_expiry 2000000017, while 0x22 gives type 0 and
// 2000000034. The row is written directly, without going through a state transition.
sm_row *add(sm_state *s, const char *name, uint8_t owner, uint32_t st = SM_OWNED) {
    sm_row *r = sm_add_name(s, name, strlen(name));
    fill(r->owner, owner);
    r->owner_type = owner & 1;
    r->lease_expiry = 2000000000 + owner;
    r->st = st;
    // A row in a sale state has its owner as seller, but with type 1 whatever the owner's own
    // type. For "alpha" owner_type is 0 and seller_type 1, so mixing up the two columns would
    // show.
    if (st != SM_OWNED) {
        fill(r->seller, owner);
        r->seller_type = 1;
        r->price = 123456789;
        r->offer_expiry = 1900000000;
    }
    // A merely listed row has no buyer yet, so its buyer field stays as sm_add_name left it.
    if (st == SM_OFFERED || st == SM_RESERVED) fill(r->buyer, 0xB0);
    if (st == SM_RESERVED) {
        // The top and the bottom bit are both set: read as a signed 64-bit number this is
        // -9223372036854775807, and the load has to turn it back into the same unsigned value.
        r->burn_leg = 0x8000000000000001ull;  // survives the signed column
        r->pay_leg = 77;
        r->reserve_expiry = 1850000000;
    }
    // Owner and seller were written after sm_add_name, so the indexes are brought up to date once
    // the fields are final. A test that later changes an owner has to do the same.
    sm_row_reindex(s, r);
    return r;
}

// A state with rows in every state code, commitments and mutation heights.
void populate(sm_state *s) {
    // "zulu" and "m-n" share owner 0x11, so a lookup by that owner has to find two rows in
    // different states.
    add(s, "zulu", 0x11);
    add(s, "alpha", 0x22, SM_LISTED);
    add(s, "m-n", 0x11, SM_OFFERED);
    add(s, "a1234567890123456789012345678901", 0x33, SM_RESERVED);  // 32 bytes
    // The hashes are filled with C0, C1 and C2, so sorting by commitment gives the order of i. The
    // last one has transaction index -1, to show that a negative index survives storage.
    for (int i = 0; i < 3; i++) {
        uint8_t h[32];
        fill(h, (uint8_t)(0xC0 + i), 32);
        sm_commit_add(s, h, 100 + i, i == 2 ? -1 : i, 1700000000 + i);
    }
    uint8_t m[20];
    fill(m, 0x11);
    sm_bump_mutation(s, m, 90);
    fill(m, 0x22);
    sm_bump_mutation(s, m, 95);
    s->height = 4242;
}

// Joins two separately computed digests of the state, so one string comparison covers both.
std::string digest(const sm_state *s) {
    uint8_t d[32], e[32];
    sm_state_digest(s, d);
    sm_state_ecmh(s, e);
    return vt::to_hex(d, 32) + "/" + vt::to_hex(e, 32);
}

// Snapshot of the three projected tables and the stored height, each query in a set order, so two
// moments can be compared with ==. SELECT * takes in a column added later without a change here.
rows_t projection(sqlite3 *db) {
    rows_t r = q(db, "SELECT * FROM names ORDER BY name");
    for (auto &x : q(db, "SELECT * FROM commits ORDER BY commitment")) r.push_back(x);
    for (auto &x : q(db, "SELECT * FROM muts ORDER BY owner")) r.push_back(x);
    for (auto &x : q(db, "SELECT v FROM meta WHERE k='proj_height'")) r.push_back(x);
    return r;
}

}  // namespace

TEST(ChainDbProjection, RoundTripKeepsDigest) {
    ChainDbFile f;
    State a;
    populate(a.s);
    ASSERT_EQ(idx_db_project(f.db, a.s), 1);
    EXPECT_EQ(idx_db_projected_height(f.db), 4242);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM names"), rows_t{"4"});
    // "zulu" was given neither seller nor buyer, yet both columns must hold 20-byte blobs rather
    // than NULL, because the loader refuses a hash160 of any other length (see
    // MalformedRowsSkipped).
    EXPECT_EQ(q(f.db, "SELECT typeof(owner), length(owner), length(seller), length(buyer) FROM "
                      "names WHERE name='zulu'"),
              rows_t{"blob|20|20|20"});
    EXPECT_EQ(q(f.db, "SELECT tx_index FROM commits ORDER BY commitment"), (rows_t{"0", "1", "-1"}));

    State b;
    // The result counts the rows taken from all three tables: 4 names, 3 commitments and 2
    // mutation heights.
    EXPECT_EQ(idx_db_load_state(f.db, b.s), 4 + 3 + 2);
    // The height is copied by hand before the digests are compared, so the comparison does not
    // rest on the load bringing it back.
    b.s->height = a.s->height;
    EXPECT_EQ(digest(b.s), digest(a.s));
    // 32 bytes is the longest name the loader accepts, so a bound that is off by one would lose
    // this row.
    sm_row *r = sm_find_name(b.s, "a1234567890123456789012345678901");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name_len, 32);
    EXPECT_EQ(r->st, SM_RESERVED);
    EXPECT_EQ(r->burn_leg, 0x8000000000000001ull);
    EXPECT_EQ(r->pay_leg, 77u);
    EXPECT_EQ(r->owner_type, 1);
    EXPECT_EQ(r->seller_type, 1);
    EXPECT_EQ(r->reserve_expiry, 1850000000);
    uint8_t m[20];
    fill(m, 0x22);
    EXPECT_EQ(sm_last_mutation(b.s, m), 95);
    // The loaded state's indexes work: the holder's names are found.
    fill(m, 0x11);
    std::vector<sm_row *> held;
    EXPECT_EQ(sm_collect_held(b.s, m, held), 2);

    // Projecting the loaded state again gives the same tables.
    rows_t before = projection(f.db);
    ASSERT_EQ(idx_db_project(f.db, b.s), 1);
    EXPECT_EQ(projection(f.db), before);
}

// Projecting an empty state has to clear what a fuller one left: nine rows go and the height moves
// from 4242 to 7. A database that was never projected into reports -1, which keeps it apart from a
// projection at height 0.
TEST(ChainDbProjection, EmptyState) {
    ChainDbFile f;
    State a;
    populate(a.s);
    ASSERT_EQ(idx_db_project(f.db, a.s), 1);
    State e;
    e.s->height = 7;
    ASSERT_EQ(idx_db_project(f.db, e.s), 1);
    EXPECT_EQ(q(f.db, "SELECT (SELECT count(*) FROM names)+(SELECT count(*) FROM commits)+"
                      "(SELECT count(*) FROM muts)"),
              rows_t{"0"});
    EXPECT_EQ(idx_db_projected_height(f.db), 7);
    State b;
    EXPECT_EQ(idx_db_load_state(f.db, b.s), 0);
    ChainDbFile g;
    EXPECT_EQ(idx_db_projected_height(g.db), -1);
}

// A failure at any step leaves the previous projection whole, and another connection never
// sees a half-written one.
TEST(ChainDbProjection, AllOrNothing) {
    ChainDbFile f;
    State a;
    populate(a.s);
    ASSERT_EQ(idx_db_project(f.db, a.s), 1);
    rows_t before = projection(f.db);

    // This state differs from the first in names, commitments and height and has no mutation
    // heights, so a step that outlived the failure would change the snapshot.
    State b;
    add(b.s, "other", 0x44);
    uint8_t h[32];
    fill(h, 0xDD, 32);
    sm_commit_add(b.s, h, 5, 0, 6);
    b.s->height = 9999;
    // Each trigger stops the projection at another table. The one on muts watches DELETE, because
    // the new state has no mutation heights to insert while the old projection has two rows to
    // clear.
    for (const char *trigger :
         {"CREATE TRIGGER t BEFORE INSERT ON commits BEGIN SELECT RAISE(ABORT,'no'); END",
          "CREATE TRIGGER t BEFORE INSERT ON names BEGIN SELECT RAISE(ABORT,'no'); END",
          "CREATE TRIGGER t BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT,'no'); END",
          "CREATE TRIGGER t BEFORE DELETE ON muts BEGIN SELECT RAISE(ABORT,'no'); END"}) {
        exec(f.db, trigger);
        EXPECT_EQ(idx_db_project(f.db, b.s), 0) << trigger;
        // SQLite reports autocommit as 1 only outside a transaction, so the failed call must have
        // ended the one it began. Otherwise the statements below would run inside it.
        EXPECT_EQ(sqlite3_get_autocommit(f.db), 1) << "transaction left open";
        exec(f.db, "DROP TRIGGER t");
        EXPECT_EQ(projection(f.db), before) << trigger;
    }
    // Inside a caller's transaction the projection joins it (a rollback writes the chain and
    // the projection together), and the caller's rollback undoes it.
    exec(f.db, "BEGIN");
    EXPECT_EQ(idx_db_project(f.db, b.s), 1);
    exec(f.db, "ROLLBACK");
    EXPECT_EQ(projection(f.db), before);
    // The state that was refused four times now goes in, so the failures left nothing behind that
    // blocks a later projection.
    EXPECT_EQ(idx_db_project(f.db, b.s), 1);
    EXPECT_EQ(idx_db_projected_height(f.db), 9999);
}

// Rows of the wrong size are skipped with a line each, and the caller is told to rebuild.
TEST(ChainDbProjection, MalformedRowsSkipped) {
    ChainDbFile f;
    State a;
    populate(a.s);
    ASSERT_EQ(idx_db_project(f.db, a.s), 1);
    // Spoils one good row, then adds three bad ones. That leaves 3 of the 4 names and all of the
    // populated commitments and mutation heights, which the counts at the end check.
    exec(f.db, "UPDATE names SET owner=x'0102' WHERE name='zulu'");
    // The three hashes have the right length, so only the 40-byte name can get this row refused.
    exec(f.db, "INSERT INTO names(name,owner,seller,buyer) VALUES('" + std::string(40, 'x') +
                   "', zeroblob(20), zeroblob(20), zeroblob(20))");
    exec(f.db, "INSERT INTO commits VALUES(x'00',1,1,1)");
    exec(f.db, "INSERT INTO muts VALUES(zeroblob(21),1)");
    State b;
    testing::internal::CaptureStderr();
    // The result is -1 and not a count, although the good rows were still loaded into the state.
    EXPECT_EQ(idx_db_load_state(f.db, b.s), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("db: skipping names row with a hash160 that is not 20 bytes\n"), std::string::npos);
    EXPECT_NE(err.find("db: skipping names row with a name outside 1..32 bytes\n"), std::string::npos);
    EXPECT_NE(err.find("db: skipping commits row"), std::string::npos);
    EXPECT_NE(err.find("db: skipping muts row"), std::string::npos);
    EXPECT_EQ(b.s->n_rows, 3);
    EXPECT_EQ(sm_find_name(b.s, "zulu"), nullptr);
    EXPECT_EQ(b.s->n_commits, 3);
    EXPECT_EQ(b.s->n_muts, 2);
}

namespace {
// Gathers the rows reported by idx_db_owned in the order of the calls, so the sort order can be
// checked too.
struct Owned {
    rows_t names;
};
// u is the Owned passed next to the callback. Each row becomes name@lease/state, for example
// "m-n@2000000017/2". The name is copied into a string at once, so nothing depends on how long the
// pointer stays valid.
void owned_cb(void *u, const char *name, int64_t lease, int32_t st) {
    ((Owned *)u)->names.push_back(std::string(name) + "@" + std::to_string(lease) + "/" +
                                  std::to_string(st));
}
}  // namespace

TEST(ChainDbProjection, Lookups) {
    ChainDbFile f;
    State a;
    populate(a.s);
    // Two more names bring owner 0x11 to four. They are added out of byte order, so the listing
    // has to sort them.
    add(a.s, "b", 0x11);
    add(a.s, "a-b", 0x11);
    ASSERT_EQ(idx_db_project(f.db, a.s), 1);

    idx_name_row r;
    ASSERT_EQ(idx_db_name_row(f.db, "alpha", &r), 1);
    EXPECT_EQ(r.owner[0], 0x22);
    // Written as a number on purpose: 0 for owned, 1 for listed and 2 for offered are the codes
    // kept in the database, and a renumbered enum would show up here.
    EXPECT_EQ(r.st, 1);
    EXPECT_EQ(r.price, 123456789);
    EXPECT_EQ(r.seller[19], 0x22);
    EXPECT_EQ(r.seller_type, 1);
    EXPECT_EQ(r.offer_expiry, 1900000000);
    // Dirties the struct first, so the zeros checked below can only come from the lookup that
    // found nothing.
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(idx_db_name_row(f.db, "nobody", &r), 0);
    EXPECT_EQ(r.owner[0], 0);  // zeroed first
    EXPECT_EQ(r.lease_expiry, 0);

    Owned o;
    std::string hex(40, '1');
    EXPECT_EQ(idx_db_owned(f.db, hex.c_str(), owned_cb, &o), 4);
    // Byte order: '-' (0x2d) sorts before letters, shorter prefix first.
    EXPECT_EQ(o.names, (rows_t{"a-b@2000000017/0", "b@2000000017/0", "m-n@2000000017/2",
                               "zulu@2000000017/0"}));
    // Without a callback the call just counts.
    EXPECT_EQ(idx_db_owned(f.db, hex.c_str(), nullptr, nullptr), 4);
    EXPECT_EQ(idx_db_owned(f.db, "1111111111111111111111111111111111111111", nullptr, nullptr), 4);
    // One digit short, one too many, the right length but not hex, and empty. All give 0, the same
    // as an owner without names, so the result does not tell bad input from no match.
    for (std::string bad : {std::string(39, '1'), std::string(41, '1'), std::string(38, '1') + "zz", std::string()})
        EXPECT_EQ(idx_db_owned(f.db, bad.c_str(), owned_cb, &o), 0) << bad;
    EXPECT_EQ(idx_db_owned(f.db, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(idx_db_owned(f.db, std::string(40, '9').c_str(), nullptr, nullptr), 0);

    char owner[41];
    int32_t st = -1;
    ASSERT_EQ(idx_db_resolve(f.db, "m-n", owner, &st), 1);
    EXPECT_STREQ(owner, "1111111111111111111111111111111111111111");
    EXPECT_EQ(st, 2);
    EXPECT_EQ(idx_db_resolve(f.db, "nobody", owner, &st), 0);
}

// An epoch row says from which height an owner held a name, and a NULL owner marks a lapse. The
// owner at a height is therefore given by the name's latest row at or below it.
TEST(ChainDbEpochs, UpdateAndOwnerAt) {
    ChainDbFile f;
    State s;
    add(s.s, "alpha", 0x01);
    add(s.s, "beta", 0x02);
    idx_db_epochs_update(f.db, s.s, 100);
    EXPECT_EQ(q(f.db, "SELECT name,start_height,hex(owner),owner_type FROM epochs ORDER BY name"),
              (rows_t{"alpha|100|0101010101010101010101010101010101010101|1",
                      "beta|100|0202020202020202020202020202020202020202|0"}));
    char v[32];
    // The first update also stores its height as the start of the history. Below that mark the
    // table cannot answer.
    ASSERT_EQ(meta_get(f.db, "epochs_from", v, sizeof v), 1);
    EXPECT_STREQ(v, "100");

    // Unchanged owner: no new row. A listing keeps the owner: no new row either.
    sm_find_name(s.s, "beta")->st = SM_LISTED;
    idx_db_epochs_update(f.db, s.s, 101);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM epochs"), rows_t{"2"});
    // Transfer of alpha at 102 (type alone does not count), lapse of beta at 103.
    sm_row *al = sm_find_name(s.s, "alpha");
    fill(al->owner, 0x09);
    al->owner_type = 0;
    sm_row_reindex(s.s, al);
    idx_db_epochs_update(f.db, s.s, 102);
    sm_remove_name(s.s, sm_find_name(s.s, "beta"));
    idx_db_epochs_update(f.db, s.s, 103);
    // The lapse prints as "beta|103||0" because hex() of a NULL owner gives an empty string.
    EXPECT_EQ(q(f.db, "SELECT name,start_height,hex(owner),owner_type FROM epochs ORDER BY name, "
                      "start_height"),
              (rows_t{"alpha|100|0101010101010101010101010101010101010101|1",
                      "alpha|102|0909090909090909090909090909090909090909|0",
                      "beta|100|0202020202020202020202020202020202020202|0", "beta|103||0"}));
    // A lapsed name stays lapsed: no repeated NULL rows.
    idx_db_epochs_update(f.db, s.s, 104);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM epochs"), rows_t{"4"});
    // epochs_from is written once.
    ASSERT_EQ(meta_get(f.db, "epochs_from", v, sizeof v), 1);
    EXPECT_STREQ(v, "100");

    uint8_t o[20];
    int32_t t = -1;
    // The results are 1 for owned, 0 for not owned and -1 for unknown. Height 101 lies between
    // alpha's rows at 100 and 102, so the first owner still holds it; 500 is past the last row and
    // gets the owner from 102.
    EXPECT_EQ(idx_db_owner_at(f.db, "alpha", 5, 101, o, &t), 1);
    EXPECT_EQ(o[0], 0x01);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(idx_db_owner_at(f.db, "alpha", 5, 500, o, &t), 1);
    EXPECT_EQ(o[0], 0x09);
    // The lapse counts from its own height: 103 is already unowned, while 102 still falls under
    // the row from 100.
    EXPECT_EQ(idx_db_owner_at(f.db, "beta", 4, 103, o, &t), 0);
    EXPECT_EQ(idx_db_owner_at(f.db, "beta", 4, 102, nullptr, nullptr), 1);
    // Before the history began: unknown.
    EXPECT_EQ(idx_db_owner_at(f.db, "alpha", 5, 99, o, &t), -1);
    // Having no rows proves nothing about a height the history does not cover.
    EXPECT_EQ(idx_db_owner_at(f.db, "never", 5, 50, o, &t), -1);
    // Never registered, at or above epochs_from: not owned.
    EXPECT_EQ(idx_db_owner_at(f.db, "never", 5, 100, o, &t), 0);
    // Only the given length of the name counts.
    EXPECT_EQ(idx_db_owner_at(f.db, "alphabet", 5, 101, o, &t), 1);
    // A projected name without an epoch was owned since before the history.
    exec(f.db, "INSERT INTO names(name) VALUES('gamma')");
    // Like "never", this name has no epochs, but being listed in names turns the answer from 0
    // into -1.
    EXPECT_EQ(idx_db_owner_at(f.db, "gamma", 5, 150, o, &t), -1);

    // Rollback cuts epochs above the height; wipe clears the table and the mark.
    ASSERT_EQ(idx_db_block_prune_above(f.db, 102), 1);
    // The height given to the prune is kept: alpha's row at 102 stays and only beta's at 103 goes.
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM epochs"), rows_t{"3"});
    idx_db_epochs_wipe(f.db);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM epochs"), rows_t{"0"});
    EXPECT_EQ(meta_get(f.db, "epochs_from", v, sizeof v), 0);
    // The first mark wins even when it is 0, so the check has to be whether a mark exists and not
    // whether its value is non-zero. Otherwise 55 would replace it.
    idx_db_epochs_mark(f.db, 0);
    idx_db_epochs_mark(f.db, 55);
    ASSERT_EQ(meta_get(f.db, "epochs_from", v, sizeof v), 1);
    EXPECT_STREQ(v, "0");
}

// More lapsed names than one pass of the scan holds.
TEST(ChainDbEpochs, ManyLapses) {
    ChainDbFile f;
    State s;
    char name[16];
    // The owner bytes run from 1 to 200, so no owner is all zero and each holds three names.
    for (int i = 0; i < 600; i++) {
        snprintf(name, sizeof name, "n%d", i);
        add(s.s, name, (uint8_t)(i % 200 + 1));
    }
    idx_db_epochs_update(f.db, s.s, 10);
    while (s.s->n_rows > 1) sm_remove_name(s.s, &s.s->rows[s.s->n_rows - 1]);
    idx_db_epochs_update(f.db, s.s, 11);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM epochs WHERE start_height=11 AND owner IS NULL"),
              rows_t{"599"});
    // Without the NULL condition the count is the same, so the one name that was kept got no new
    // row at 11.
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM epochs WHERE start_height=11"), rows_t{"599"});
}

// A reader on its own connection sees a whole projection, old or new, never a mix.
TEST(ChainDbProjection, ReaderSeesWholeProjections) {
    ChainDbFile f;
    State a, b;
    char name[16];
    // The two states differ in names, count and height, so a mix shows up: "10|2" would be old
    // names under a new height, and a count of 50 both sets at once.
    for (int i = 0; i < 10; i++) {
        snprintf(name, sizeof name, "a%d", i);
        add(a.s, name, 1);
    }
    for (int i = 0; i < 40; i++) {
        snprintf(name, sizeof name, "b%d", i);
        add(b.s, name, 2);
    }
    a.s->height = 1;
    b.s->height = 2;
    ASSERT_EQ(idx_db_project(f.db, a.s), 1);
    // SQLite isolates connections from each other, not statements on the same one. Reading through
    // f.db would show the writer's uncommitted rows.
    sqlite3 *reader = idx_db_open(f.path.c_str());
    ASSERT_TRUE(reader);
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread t([&] {
        while (!done.load()) {
            // Count and height come from one SELECT and so from one snapshot. Two statements could
            // fall on either side of a commit and report a mix that was never stored.
            rows_t r = q(reader, "SELECT (SELECT count(*) FROM names), (SELECT v FROM meta WHERE "
                                 "k='proj_height')");
            if (r.size() == 1 && r[0] != "10|1" && r[0] != "40|2") mixed++;
            reads++;
        }
    });
    // Starts with the second state, because the first is already in place, so each pass really
    // changes the tables.
    for (int i = 0; i < 20; i++) EXPECT_EQ(idx_db_project(f.db, i % 2 ? a.s : b.s), 1);
    while (reads.load() < 20) std::this_thread::yield();
    // The reader thread has to be joined before its connection is closed, since it uses the
    // connection until it sees done.
    done = true;
    t.join();
    idx_db_close(reader);
    EXPECT_EQ(mixed.load(), 0);
}

// Only epochs at or below the block's height are compared (later rows are not history yet).
TEST(ChainDbEpochs, LaterRowsIgnored) {
    ChainDbFile f;
    State s;
    add(s.s, "alpha", 0x01);
    idx_db_epochs_update(f.db, s.s, 100);
    // Without the height limit, the update at 150 would see the row at 200 as alpha's current
    // owner and "gone" as a name that had lapsed, and would write new rows at 150 for both.
    exec(f.db, "INSERT INTO epochs VALUES('alpha',200,zeroblob(20),0),('gone',300,zeroblob(20),0)");
    idx_db_epochs_update(f.db, s.s, 150);
    EXPECT_EQ(q(f.db, "SELECT group_concat(name||start_height) FROM epochs ORDER BY name, start_height"),
              rows_t{"alpha100,alpha200,gone300"});
}
