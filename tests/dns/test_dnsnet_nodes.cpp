// Three dns_harness node processes on loopback in a line (A dials B at 127.0.0.2, B dials C
// at 127.0.0.3), one owner file; and a hostile mesh peer against B.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <csignal>
#include <thread>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "dnsnet_fixture.h"

using namespace zt;

namespace {

// Runs three resolver nodes as child processes, drives each with one-line commands and observes it
// from outside: DNS answers through dig, stored rows through a read-only SQLite connection, and
// log lines on stderr. Node holds one process with its directory and two ports. The fixture starts
// c, then b, then a, because b and a need the listening port of their peer at launch. One test
// publishes at one end of the line and waits for the other end to answer; the other speaks the
// peer protocol to b by hand and checks that b's rows stay unchanged. Records spread
// asynchronously, so both tests poll for them.
struct Node {
    std::string dir;
    int listen = 0, dns = 0;
    vt::Child child;

    bool start(const std::string &base, const std::string &name, const std::string &owners,
               const std::string &peer) {
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        // The parent picks both ports, so it knows where to send dig and can hand listen to the
        // next node without reading it back from the child.
        listen = vt::free_port();
        dns = vt::free_port();
        // env sets the variables for the child alone, so the nodes can differ in ports and peer
        // while the test's own environment stays as it is. All nodes run with the secret of
        // fixture key 0, the key the owner file lists for shop.
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "VEXONET_DNS_TEST=" + owners + ":1000",
                                         "VEXONET_DNS_LISTEN=" + std::to_string(listen),
                                         "VEXONET_DNS_PORT=" + std::to_string(dns),
                                         "VEXONET_DNS_PEER=" + peer,
                                         vt::program("tests/dns_harness"),
                                         "node",
                                         "regtest",
                                         dir + "/chain.db",
                                         vt::FIXTURE_KEYS[0].secret};
        if (!child.start(argv)) return false;
        // Both messages are required, so a caller may query the resolver and connect to the mesh
        // port as soon as start returns true.
        return child.wait_err("dnsnet: resolver on", 20000) &&
               child.wait_err("serve: listening", 20000);
    }
    // A failed write and a reply that does not come within 60 seconds both give an empty string,
    // so the caller's comparison fails instead of the test hanging.
    std::string cmd(const std::string &line) {
        if (!child.write_line(line)) return "";
        std::string out;
        return child.read_line(&out, 60000) ? out : "";
    }
    // Everything the store holds, in a fixed order.
    std::string dump() const {
        sqlite3 *db = nullptr;
        std::string out;
        // The node is running and owns this database, so the test opens it read-only, which also
        // keeps it from creating a missing file. A failed open yields an empty dump.
        if (sqlite3_open_v2((dir + "/dns-regtest.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            // The node may be writing at this moment; SQLite then retries for up to two seconds
            // before it reports busy.
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT name, hex(key), op, anchor, hex(op_id), hex(blob) FROM "
                                   "st_rows ORDER BY name, key",
                                   -1, &s, nullptr) == SQLITE_OK)
                while (sqlite3_step(s) == SQLITE_ROW) {
                    for (int i = 0; i < 6; i++) {
                        // An SQL NULL comes back as a null pointer, which must not be appended to
                        // a string, so it shows as a dash. Blobs pass through hex() in the query
                        // because a zero byte would cut the text short.
                        const unsigned char *t = sqlite3_column_text(s, i);
                        out += t ? (const char *)t : "-";
                        out += i < 5 ? "|" : "\n";
                    }
                }
            sqlite3_finalize(s);
        }
        // Also needed after a failed open, since SQLite usually hands out a handle even then.
        sqlite3_close(db);
        return out;
    }
};

// Polls cond every 200 ms until it holds. The last call after the deadline catches a success
// during the final sleep. With ms = 10000 the wait still lasts up to 60 seconds, because 60000 is
// the floor.
template <typename F>
bool wait_for(F cond, int ms) {
    // ms is the usual bound; only a hang may fail on a loaded machine.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 60000));
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return cond();
}

std::string dig(int port, const std::string &q, const std::string &type) {
    // With +short a single A record prints as its address and a newline, which is the form the
    // tests compare with.
    vt::RunResult r = vt::run_cmd({"dig", "+short", "+time=2", "+tries=2", "@127.0.0.1", "-p",
                                   std::to_string(port), q, type},
                                  20);
    return r.out;
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

class Nodes : public ::testing::Test {
  protected:
    // Declared before the nodes, so it is destroyed after them.
    vt::TempDir tmp;
    std::string owners;
    Node a, b, c;

    void SetUp() override {
        if (access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig absent (dnsutils)";
        owners = tmp.path + "/owners";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a node reads it.
        std::ofstream(owners) << "shop " << vt::FIXTURE_KEYS[0].h160 << "\nother "
                              << vt::FIXTURE_KEYS[1].h160 << "\n";
        ASSERT_TRUE(c.start(tmp.path, "c", owners, "")) << c.child.err();
        ASSERT_TRUE(b.start(tmp.path, "b", owners, "127.0.0.3:" + std::to_string(c.listen)))
            << b.child.err();
        ASSERT_TRUE(a.start(tmp.path, "a", owners, "127.0.0.2:" + std::to_string(b.listen)))
            << a.child.err();
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failed assertion in SetUp, so some nodes may never
        // have been started.
        for (Node *n : {&a, &b, &c})
            if (n->child.pid > 0) {
                n->cmd("quit");
                EXPECT_EQ(n->child.terminate(SIGTERM, 60000), 0) << n->child.err();
            }
    }
};

TEST_F(Nodes, ARecordPublishedOnAIsAnsweredAtC) {
    EXPECT_EQ(a.cmd("publish shop www A 300 10.9.8.7"), "queued 1");
    EXPECT_EQ(a.cmd("publish shop _site TXT 300 \"our shop\""), "queued 1");
    EXPECT_EQ(a.cmd("publish Shop www A 300 10.9.8.7"), "queued 0");
    // c is given no peer and a is told only of b, so an answer at c shows that the record crossed
    // both hops.
    EXPECT_TRUE(wait_for([&] { return dig(c.dns, "www.shop.vexo", "A") == "10.9.8.7\n"; }, 40000))
        << a.child.err() << b.child.err() << c.child.err();
    // Equal dumps mean the same signed blobs, not just the same names. The test for an empty
    // string keeps three failed opens from passing as equal, and the two newlines are the rows for
    // www and _site.
    EXPECT_TRUE(wait_for(
        [&] {
            std::string d = a.dump();
            return !d.empty() && d == b.dump() && d == c.dump() && count_of(d, "\n") == 2;
        },
        30000))
        << a.dump() << "--\n" << b.dump() << "--\n" << c.dump();
    // The rows were signed by the hot zone key under a delegation certificate.
    std::string first = c.dump();
    // The blob is the last column, so its hex lies between the last bar and the newline of the
    // first row. With the bar at 10 and the newline at 15, the four digits from 11 on are taken.
    size_t bar = first.rfind('|', first.find('\n'));
    Bytes op = vt::from_hex(first.substr(bar + 1, first.find('\n') - bar - 1));
    zs_op parsed;
    ASSERT_EQ(zs_state_op_parse(op.data(), op.size(), &parsed), 1);
    EXPECT_EQ(parsed.cert_kind, 1);
    EXPECT_NE(memcmp(parsed.signer, vt::from_hex(vt::FIXTURE_KEYS[0].pubkey).data(), 33), 0);
    std::string st = a.cmd("status");
    EXPECT_NE(st.find("status=\"mesh\""), std::string::npos) << st;
    EXPECT_NE(st.find("last_publish=\"PUT _site TXT\""), std::string::npos) << st;
    // The first and last occurrence coincide, so the field appears once and the refused Shop
    // command left no entry.
    EXPECT_EQ(st.rfind("last_publish=", std::string::npos), st.find("last_publish="));
    EXPECT_TRUE(wait_for([&] { return c.cmd("status").find("names=1 rows=2") != std::string::npos; },
                         10000));
    EXPECT_EQ(c.cmd("dir").rfind("DIRDUMP", 0), 0u);
    EXPECT_TRUE(wait_for(
        [&] {
            c.cmd("dir");
            std::string line;
            return c.child.read_line(&line, 2000) &&
                   line.find("DIRROW shop             A=0 TLSA=0 reg=0 nrec=2 ip=") == 0;
        },
        15000));
    // Queuing goes by the form of the name, not its owner: nobody is absent from the owner file
    // and is still accepted.
    EXPECT_EQ(a.cmd("clear nobody"), "queued 1");
    EXPECT_EQ(a.cmd("clear ../x"), "queued 0");
}

TEST_F(Nodes, AHostilePeerIsScoredAndChangesNothing) {
    if (access("/usr/bin/python3", X_OK) != 0 ||
        vt::run_cmd({"/usr/bin/python3", "-c", "import bitcoin"}, 30).status != 0)
        GTEST_SKIP() << "python3-bitcoinlib absent (scripts/packages.d/p2p.txt)";
    EXPECT_EQ(a.cmd("publish shop @ A 300 10.1.1.1"), "queued 1");
    // b must hold the record before the snapshot is taken, or its late arrival would look like the
    // hostile peer's doing.
    ASSERT_TRUE(wait_for([&] { return dig(b.dns, "shop.vexo", "A") == "10.1.1.1\n"; }, 40000))
        << b.child.err();
    std::string before = b.dump();

    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    ASSERT_EQ(py.cmd("e connect 127.0.0.1 " + std::to_string(b.listen) + " 127.0.0.4"),
              "connected");
    ASSERT_EQ(py.cmd("e version /vexonet-evil:1/ 5 - 1 0"), "sent");
    ASSERT_EQ(py.cmd("e expect version 5").rfind("got version", 0), 0u);
    ASSERT_EQ(py.cmd("e send verack -"), "sent");
    ASSERT_EQ(py.cmd("e expect dnzinv 10").rfind("got dnzinv", 0), 0u);

    // A failed ASSERT leaves only this lambda; the test is marked as failed but runs on.
    auto send = [&](const char *cmd, const Bytes &payload) {
        ASSERT_EQ(py.cmd(std::string("e send ") + cmd + " " + vt::to_hex(payload)), "sent");
    };
    // An inventory over 4,096 entries.
    send("dnzinv", inv({{"shop", Bytes(32, 1)}}, 4097));
    // Floods of unowned names: nothing is asked for.
    std::vector<std::pair<std::string, Bytes>> flood;
    // 4,096 entries are just within the limit, so these lists are judged by their names and not by
    // their count.
    for (int i = 0; i < 4096; i++) flood.push_back({"x" + std::to_string(i), Bytes(32, 2)});
    Bytes big = inv(flood);
    for (int i = 0; i < 5; i++) send("dnzinv", big);
    EXPECT_EQ(py.cmd("e expect dnzget 2"), "timeout");
    // An unowned name and ops of a key that does not own the name cost no credits; then bad
    // signatures use the peer's credits up.
    send("dnzdat", dat("nobody", {put("nobody", "k", "v", 990)}));
    std::vector<Bytes> foreign;
    for (int i = 0; i < 30; i++) foreign.push_back(put("shop", "f" + std::to_string(i), "v", 990, 1));
    send("dnzdat", dat("shop", foreign));
    std::vector<Bytes> bad;
    for (int i = 0; i < 64; i++) {
        Bytes o = put("shop", "k" + std::to_string(i), "v", 990);
        o[o.size() - 3] ^= 0x40;
        bad.push_back(o);
    }
    send("dnzdat", dat("shop", bad));
    send("dnzdat", dat("shop", {}, 65));
    // Messages on one connection arrive in order, so once the last one is logged the earlier ones
    // can be counted without further waiting.
    EXPECT_TRUE(b.child.wait_err("(zdat count)", 60000)) << b.child.err();
    const std::string &err = b.child.err();
    EXPECT_EQ(count_of(err, "(zinv count)"), 1) << err;
    EXPECT_EQ(count_of(err, "(non-owner op)"), 20) << err;
    // The oversized inventory gave 20, the messages after it 20 and this one 20, which makes 60;
    // two more inventories at 20 each then reach 100.
    EXPECT_NE(err.find("+20 -> 60 (zdat count)"), std::string::npos) << err;
    EXPECT_EQ(b.dump(), before);
    EXPECT_EQ(dig(b.dns, "shop.vexo", "A"), "10.1.1.1\n");
    // Two more oversized inventories reach 100: banned and dropped.
    send("dnzinv", inv({}, 4097));
    send("dnzinv", inv({}, 4097));
    EXPECT_TRUE(b.child.wait_err("serve: ban", 60000)) << b.child.err();
    // Whatever the node still sent before the ban (a getblocks of its own), the connection ends.
    EXPECT_EQ(py.cmd("e expect no-such-message 30", 60000), "closed");
    EXPECT_EQ(b.dump(), before);
    EXPECT_EQ(dig(b.dns, "shop.vexo", "A"), "10.1.1.1\n");
    // The mesh between the instances still works.
    EXPECT_EQ(a.cmd("publish shop www A 300 10.1.1.2"), "queued 1");
    EXPECT_TRUE(wait_for([&] { return dig(c.dns, "www.shop.vexo", "A") == "10.1.1.2\n"; }, 40000))
        << a.dump() << "--\n" << b.dump() << "--\n" << c.dump() << a.cmd("status") << "\n"
        << b.cmd("status") << "\n" << c.cmd("status");
}

}  // namespace
