// Chain db: the peer address book.
#include <functional>
#include <set>
#include <vector>

#include "chaindb_fixture.h"

namespace {

// Turns the first n address slots into strings, so a result can be compared with a literal list,
// order included. Slots past n are not read, so n must be the count the query returned.
rows_t addrs(char (*a)[IDX_PEER_ADDR], int n) {
    rows_t r;
    for (int i = 0; i < n; i++) r.push_back(a[i]);
    return r;
}

}  // namespace

// Follows one address through the writers and checks after each which columns changed and which
// kept their value.
TEST(ChainDbPeers, WritersSetTheirColumns) {
    ChainDbFile f;
    const char *A = "1.2.3.4:22556";
    idx_db_peer_note(f.db, A, 1, 100);
    idx_db_peer_note(f.db, A, 5, 110);
    EXPECT_EQ(q(f.db, "SELECT services,last_seen,last_good,last_try,agent,dnet FROM peers"),
              rows_t{"5|110|0|0||0"});
    idx_db_peer_tried(f.db, A, 120);
    // An unknown address is inserted with the time of the attempt as its last_seen as well (121
    // and 121). For the known one only last_try moves: last_seen stays 110 while last_try becomes
    // 120.
    idx_db_peer_tried(f.db, "5.6.7.8:1", 121);
    EXPECT_EQ(q(f.db, "SELECT addr,services,last_seen,last_try FROM peers ORDER BY addr"),
              (rows_t{"1.2.3.4:22556|5|110|120", "5.6.7.8:1|0|121|121"}));
    // A peer that answered gets the same time in all three columns, seen, good and tried.
    idx_db_peer_seen(f.db, A, 1025, "/Shibetoshi:1.14.6/", 130);
    EXPECT_EQ(q(f.db, "SELECT services,last_seen,last_good,last_try,agent FROM peers WHERE addr='" +
                          std::string(A) + "'"),
              rows_t{"1025|130|130|130|/Shibetoshi:1.14.6/"});
    // A null agent replaces the stored one rather than keeping it.
    idx_db_peer_seen(f.db, A, 1, nullptr, 140);
    EXPECT_EQ(q(f.db, "SELECT agent FROM peers WHERE addr='1.2.3.4:22556'"), rows_t{""});
    // Marking a peer bad takes away its good time but keeps the row, so it can still be offered as
    // a peer that is not known to be good.
    idx_db_peer_bad(f.db, A);
    EXPECT_EQ(q(f.db, "SELECT last_good FROM peers WHERE addr='1.2.3.4:22556'"), rows_t{"0"});

    // Overlay notes set dnet and keep known services when told 0.
    idx_db_peer_dnet_note(f.db, "9.9.9.9:33874", 0, 200);
    idx_db_peer_dnet_note(f.db, A, 0, 210);
    EXPECT_EQ(q(f.db, "SELECT addr,services,last_seen,dnet FROM peers WHERE dnet=1 ORDER BY addr"),
              (rows_t{"1.2.3.4:22556|1|210|1", "9.9.9.9:33874|0|200|1"}));
    idx_db_peer_dnet_note(f.db, A, 8, 220);
    // The row held services 1 before this note. The result is 8 and not 9, so a non-zero value
    // replaces the old one and is not or-ed into it.
    EXPECT_EQ(q(f.db, "SELECT services FROM peers WHERE addr='1.2.3.4:22556'"), rows_t{"8"});
}

// Agents come from peers: bytes outside printable ASCII never reach the table.
TEST(ChainDbPeers, AgentSanitised) {
    ChainDbFile f;
    // Each refused byte becomes one '?', so the newline, 0xff and 0x7f in a row give three and the
    // length stays the same.
    idx_db_peer_seen(f.db, "1.1.1.1:1", 1, "/evil\x1b[2J\n\xff\x7f:1/", 5);
    EXPECT_EQ(q(f.db, "SELECT agent FROM peers"), rows_t{"/evil?[2J???:1/"});
    std::string longer(1000, 'x');
    idx_db_peer_seen(f.db, "1.1.1.1:1", 1, longer.c_str(), 6);
    EXPECT_EQ(q(f.db, "SELECT length(agent) FROM peers"), rows_t{"255"});
    // Port 0 is enough here because the host already has a row to update. The agent is cleaned on
    // this path too.
    idx_db_peer_touch_agent(f.db, "1.1.1.1", 0, "\t/tab/", 7);
    EXPECT_EQ(q(f.db, "SELECT agent FROM peers"), rows_t{"?/tab/"});
    char out[8];
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
    // and "cdef" are such digits. Eight bytes of room leave seven characters and the terminator.
    idx_db_agent_clean("ab\x01" "cdefghijk", out, sizeof out);
    EXPECT_STREQ(out, "ab?cdef");
}

TEST(ChainDbPeers, TouchAgentAndDropHost) {
    ChainDbFile f;
    idx_db_peer_note(f.db, "10.0.0.1:22556", 1, 100);
    idx_db_peer_note(f.db, "10.0.0.1:33874", 1, 100);
    idx_db_peer_note(f.db, "10.0.0.11:22556", 1, 100);  // another host sharing the prefix
    idx_db_peer_touch_agent(f.db, "10.0.0.1", 22556, "/vexonet-0.1/", 150);
    EXPECT_EQ(q(f.db, "SELECT addr,agent,last_seen FROM peers ORDER BY addr"),
              (rows_t{"10.0.0.11:22556||100", "10.0.0.1:22556|/vexonet-0.1/|150",
                      "10.0.0.1:33874|/vexonet-0.1/|150"}));
    // Unknown host: inserted with its port, or nothing without one.
    idx_db_peer_touch_agent(f.db, "10.0.0.2", 0, "/a/", 160);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{"3"});
    idx_db_peer_touch_agent(f.db, "10.0.0.2", 4000, "/a/", 160);
    // Learning an agent is not the same as having reached the peer: last_good stays 0.
    EXPECT_EQ(q(f.db, "SELECT addr,services,last_seen,last_good,agent FROM peers WHERE addr LIKE "
                      "'10.0.0.2:%'"),
              rows_t{"10.0.0.2:4000|0|160|0|/a/"});
    // Missing pieces do nothing.
    idx_db_peer_touch_agent(f.db, "", 1, "/a/", 1);
    idx_db_peer_touch_agent(f.db, "10.0.0.9", 1, "", 1);
    idx_db_peer_touch_agent(f.db, nullptr, 1, "/a/", 1);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{"4"});

    idx_db_peers_drop_host(f.db, "10.0.0.1");
    EXPECT_EQ(q(f.db, "SELECT addr FROM peers ORDER BY addr"), (rows_t{"10.0.0.11:22556", "10.0.0.2:4000"}));
    // An empty or null host must drop nothing, rather than act as a prefix that matches rows.
    idx_db_peers_drop_host(f.db, "");
    idx_db_peers_drop_host(f.db, nullptr);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{"2"});
}

TEST(ChainDbPeers, BestAndSelect) {
    ChainDbFile f;
    idx_db_peer_note(f.db, "1.0.0.1:1", 0, 500);   // heard of, services 0, never dialled
    idx_db_peer_note(f.db, "1.0.0.2:1", 1, 400);   // announces the full chain
    idx_db_peer_note(f.db, "1.0.0.3:1", 1, 450);
    idx_db_peer_seen(f.db, "1.0.0.4:1", 0, "/x/", 300);
    idx_db_peer_seen(f.db, "1.0.0.5:1", 1, "/y/", 350);
    idx_db_peer_seen(f.db, "1.0.0.6:1", 1, "/z/", 600);
    idx_db_peer_bad(f.db, "1.0.0.6:1");  // still listed by its service bit, after the good ones
    char out[16][IDX_PEER_ADDR];
    int n = idx_db_peers_best(f.db, out, 16);
    EXPECT_EQ(addrs(out, n), (rows_t{"1.0.0.5:1", "1.0.0.4:1", "1.0.0.6:1", "1.0.0.3:1", "1.0.0.2:1"}));
    EXPECT_EQ(idx_db_peers_best(f.db, out, 2), 2);
    EXPECT_EQ(idx_db_peers_best(f.db, out, 0), 0);

    idx_peer_pick pk[16];
    // With 1 as the last argument only peers that have a good time are picked, newest first.
    n = idx_db_peers_select(f.db, pk, 16, 1);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(pk[0].addr, "1.0.0.5:1");
    EXPECT_EQ(pk[0].last_good, 350);
    EXPECT_EQ(pk[0].last_try, 350);
    EXPECT_STREQ(pk[1].addr, "1.0.0.4:1");
    n = idx_db_peers_select(f.db, pk, 16, 0);
    std::set<std::string> fresh;
    for (int i = 0; i < n; i++) fresh.insert(pk[i].addr);
    EXPECT_EQ(fresh, (std::set<std::string>{"1.0.0.2:1", "1.0.0.3:1", "1.0.0.6:1"}));

    idx_peer_row rw[16];
    // A row with last_seen 0 is not listed by idx_db_peers_rows, so 6 of the 7 rows come back,
    // ordered from 600 down to 300. The crawl below does include it.
    exec(f.db, "INSERT INTO peers(addr,services,last_seen) VALUES('1.0.0.7:1',1,0)");
    n = idx_db_peers_rows(f.db, rw, 16);
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(rw[0].addr, "1.0.0.6:1");
    EXPECT_EQ(rw[0].last_seen, 600);
    EXPECT_EQ(rw[0].services, 1);
    EXPECT_STREQ(rw[5].addr, "1.0.0.4:1");

    idx_db_peer_tried(f.db, "1.0.0.2:1", 900);
    n = idx_db_peers_crawl(f.db, out, 16);
    ASSERT_EQ(n, 7);
    // Never tried first (newest seen first among them), then by last try.
    EXPECT_EQ(addrs(out, n), (rows_t{"1.0.0.1:1", "1.0.0.3:1", "1.0.0.7:1", "1.0.0.4:1", "1.0.0.5:1",
                                     "1.0.0.6:1", "1.0.0.2:1"}));
}

TEST(ChainDbPeers, LongAddressesAreCut) {
    ChainDbFile f;
    std::string a(200, '1');
    idx_db_peer_seen(f.db, a.c_str(), 1, "", 1);
    char out[2][IDX_PEER_ADDR];
    ASSERT_EQ(idx_db_peers_best(f.db, out, 2), 1);
    // The address had 200 characters. The check is on what comes back from the query, so it does
    // not tell whether the cut is made on writing or on reading.
    EXPECT_EQ(strlen(out[0]), 79u);
}

TEST(ChainDbPeers, MeshQueries) {
    ChainDbFile f;
    // Horizon for failed attempts: a confirmed peer is left out when its last try is later than
    // its last good time and not before this moment.
    const int64_t since = 1000;
    // Confirmed overlay peers.
    idx_db_peer_seen(f.db, "2.0.0.1:1", 0, "/vexonet-0.3/", 900);  // good, not retried
    idx_db_peer_seen(f.db, "2.0.0.2:1", 0, "/vexonet-0.3/", 800);
    idx_db_peer_tried(f.db, "2.0.0.2:1", 1100);                     // failed after since: out
    idx_db_peer_seen(f.db, "2.0.0.3:1", 0, "/vexonet-0.3/", 700);
    idx_db_peer_tried(f.db, "2.0.0.3:1", 950);                      // retried before since: in
    idx_db_peer_touch_agent(f.db, "2.0.0.4", 1, "/vexonet-0.2/", 1200);  // never good: in
    idx_db_peer_seen(f.db, "2.0.0.9:1", 0, "/VEXONET-x/", 999);     // other case: not a mesh agent
    // Overlay-learned peers without a mesh agent.
    idx_db_peer_dnet_note(f.db, "3.0.0.1:1", 0, 500);
    idx_db_peer_dnet_note(f.db, "3.0.0.2:1", 0, 600);
    idx_db_peer_tried(f.db, "3.0.0.2:1", 1500);  // tried after since: out
    idx_db_peer_dnet_note(f.db, "3.0.0.3:1", 0, 700);
    idx_db_peer_tried(f.db, "3.0.0.3:1", 900);
    idx_db_peer_dnet_note(f.db, "2.0.0.1:1", 0, 910);  // mesh agent: confirmed, not new
    // In SQL a comparison with NULL is neither true nor false, so a plain test for "agent is not a
    // mesh agent" would lose this row. It has to count as having no agent.
    exec(f.db, "UPDATE peers SET agent=NULL WHERE addr='3.0.0.1:1'");

    char out[16][IDX_PEER_ADDR];
    int n = idx_db_peers_dnet_confirmed(f.db, out, 16, since);
    // Ordered by last_good, newest first: 900, 700, and 0 for the peer that was never reached.
    EXPECT_EQ(addrs(out, n), (rows_t{"2.0.0.1:1", "2.0.0.3:1", "2.0.0.4:1"}));
    n = idx_db_peers_dnet_confirmed(f.db, out, 16, 0);
    EXPECT_EQ(addrs(out, n), (rows_t{"2.0.0.1:1", "2.0.0.2:1", "2.0.0.3:1", "2.0.0.4:1"}));
    n = idx_db_peers_dnet_new(f.db, out, 16, since);
    // The new peers are ordered by last_seen, 700 before 500.
    EXPECT_EQ(addrs(out, n), (rows_t{"3.0.0.3:1", "3.0.0.1:1"}));
    n = idx_db_peers_dnet_new(f.db, out, 16, 0);
    EXPECT_EQ(addrs(out, n), (rows_t{"3.0.0.3:1", "3.0.0.2:1", "3.0.0.1:1"}));
    // Joins the two lists, confirmed peers first and new ones after them, with a horizon for each.
    n = idx_db_peers_dnet(f.db, out, 16, since, since);
    EXPECT_EQ(addrs(out, n), (rows_t{"2.0.0.1:1", "2.0.0.3:1", "2.0.0.4:1", "3.0.0.3:1", "3.0.0.1:1"}));
    n = idx_db_peers_agent(f.db, "/vexonet-", out, 16);
    EXPECT_EQ(n, 5);  // the stated LIKE match is case-blind
    // Its good time of 999 is the highest among the five matches, which puts it first.
    EXPECT_STREQ(out[0], "2.0.0.9:1");
}

TEST(ChainDbPeers, ScrubNonNumericRows) {
    ChainDbFile f;
    for (int i = 0; i < 70; i++) idx_db_peer_note(f.db, ("seed" + std::to_string(i) + ".example.org:22556").c_str(), 1, i);
    idx_db_peer_note(f.db, "8.8.8.8:53", 1, 1);
    // IPv6 rows are written without brackets, so the port simply follows one more colon. The scrub
    // must still take them as numeric.
    idx_db_peer_note(f.db, "2001:db8::1:22556", 1, 1);
    idx_db_peer_note(f.db, "::1:18444", 1, 1);
    idx_db_peer_note(f.db, "host\x1b[31m:1", 1, 1);
    testing::internal::CaptureStderr();
    // There are 71 rows to purge, the 70 seed names and the one with an escape byte. One call
    // removes at most 64, so the second finds 7 and the third none. A caller that wants the table
    // clear has to repeat the call until it gets 0.
    EXPECT_EQ(idx_db_peers_scrub(f.db), 64);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("db: purged non-numeric peer row seed"), std::string::npos);
    EXPECT_NE(err.find(" (pre-fix relic)\n"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_db_peers_scrub(f.db), 7);
    err = testing::internal::GetCapturedStderr();
    // Purged addresses are written to the log, so a raw escape byte in one must not reach the
    // terminal.
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(idx_db_peers_scrub(f.db), 0);
    EXPECT_EQ(q(f.db, "SELECT addr FROM peers ORDER BY addr"),
              (rows_t{"2001:db8::1:22556", "8.8.8.8:53", "::1:18444"}));
}

TEST(ChainDbPeers, Prune) {
    ChainDbFile f;
    idx_db_peer_note(f.db, "4.0.0.1:1", 1, 100);
    idx_db_peer_note(f.db, "4.0.0.2:1", 1, 200);
    idx_db_peer_seen(f.db, "4.0.0.3:1", 1, "", 50);
    // Makes the two times disagree, seen at 10 but good at 300, so the steps below show which of
    // them counts.
    exec(f.db, "UPDATE peers SET last_seen=10, last_good=300 WHERE addr='4.0.0.3:1'");
    idx_db_peer_note(f.db, "4.0.0.4:1", 1, 5);
    // The arguments after the database are the current time, the greatest age and the greatest
    // number of rows. A 0 turns that limit off, so nothing goes here.
    idx_db_peers_prune(f.db, 1000, 0, 0);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{"4"});
    idx_db_peers_prune(f.db, 1000, 990, 0);  // older than 10 goes
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{"3"});
    idx_db_peers_prune(f.db, 1000, 0, 2);  // the two seen or good most recently stay
    EXPECT_EQ(q(f.db, "SELECT addr FROM peers ORDER BY addr"), (rows_t{"4.0.0.2:1", "4.0.0.3:1"}));
}

// Every writer that adds a row keeps the book within its bound: the peers never reached go
// first (the longest unseen of them first), so the peers that answered us stay.
TEST(ChainDbPeers, BoundedAtEveryInsert) {
    ChainDbFile f;
    // One transaction around the fill saves a commit for each row.
    exec(f.db, "BEGIN");
    for (int i = 0; i < IDX_PEERS_MAX - 2; i++)
        idx_db_peer_note(f.db, ("20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:1").c_str(), 1,
                         1000 + i);
    exec(f.db, "COMMIT");
    idx_db_peer_seen(f.db, "7.7.7.7:1", 1, "/good/", 10);  // answered long ago
    idx_db_peer_note(f.db, "8.8.8.8:1", 1, 5);            // heard of long ago, never reached
    const std::string full = std::to_string(int(IDX_PEERS_MAX));
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{full});
    struct Step {
        const char *label;
        std::function<void()> write;
        const char *gone;  // the row it pushed out
    } steps[] = {
        {"note", [&] { idx_db_peer_note(f.db, "9.0.0.1:1", 1, 9000); }, "8.8.8.8:1"},
        {"overlay note", [&] { idx_db_peer_dnet_note(f.db, "9.0.0.2:1", 0, 9001); }, "20.0.0.1:1"},
        {"tried", [&] { idx_db_peer_tried(f.db, "9.0.0.3:1", 9002); }, "20.0.1.1:1"},
        {"seen", [&] { idx_db_peer_seen(f.db, "9.0.0.4:1", 1, "", 9003); }, "20.0.2.1:1"},
        {"touch agent", [&] { idx_db_peer_touch_agent(f.db, "9.0.0.5", 7, "/vexonet-x/", 9004); }, "20.0.3.1:1"},
    };
    for (auto &st : steps) {
        SCOPED_TRACE(st.label);
        st.write();
        EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{full});
        EXPECT_EQ(q(f.db, std::string("SELECT count(*) FROM peers WHERE addr='") + st.gone + "'"), rows_t{"0"});
        // This peer was last seen at 10, earlier than the fill rows, and stays only because it has
        // a good time.
        EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers WHERE addr='7.7.7.7:1'"), rows_t{"1"});
    }
    // Updating a known row adds nothing and pushes nothing out.
    idx_db_peer_note(f.db, "9.0.0.1:1", 1, 9100);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers WHERE addr='20.0.4.1:1'"), rows_t{"1"});

    // A batch of 1,000 fresh rows is one transaction, bounded once at its end.
    std::vector<idx_peer_note> batch(1000);
    for (int i = 0; i < 1000; i++)
        snprintf(batch[i].addr, sizeof batch[i].addr, "30.0.%d.%d:1", i / 256, i % 256);
    EXPECT_EQ(idx_db_peers_note_batch(f.db, batch.data(), 1000, 0, 9500), 1000);
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers"), rows_t{full});
    // The batch carries the time 9500, later than the rows before it, so the trim at its end takes
    // older rows and none of its own.
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers WHERE addr LIKE '30.0.%'"), rows_t{"1000"});
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers WHERE addr IN ('7.7.7.7:1','9.0.0.4:1')"), rows_t{"2"});
    // Inside a transaction of the caller's (the sync's block batch) it nests.
    exec(f.db, "BEGIN");
    // SQLite refuses a BEGIN inside an open transaction, so the batch cannot simply start its own
    // here. The three rows already exist; this call, with 1 in place of 0, sets their dnet flag.
    EXPECT_EQ(idx_db_peers_note_batch(f.db, batch.data(), 3, 1, 9600), 3);
    exec(f.db, "COMMIT");
    // The pattern covers the 256 rows from i = 0 to 255, of which just the three written again
    // carry the flag.
    EXPECT_EQ(q(f.db, "SELECT count(*) FROM peers WHERE dnet=1 AND addr LIKE '30.0.0.%'"), rows_t{"3"});
}
