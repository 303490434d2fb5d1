#include "chainsim.h"
#include "common/db_damage.h"
#include "common/file_util.h"
#include "common/test_util.h"
#include "ground/base58.h"
#include "indexer/chaindb.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>

using cfx::Bytes;
using sim::Action;
using sim::Chain;

namespace {

vt::RunResult idx(const std::vector<std::string> &args) {
    std::vector<std::string> argv{vt::program("vexonet-indexer")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_cmd(argv, 60);
}

// `index <db> 0 <files...>`.
vt::RunResult index_files(const std::string &db, const std::vector<std::string> &files) {
    std::vector<std::string> args{"index", db, "0"};
    args.insert(args.end(), files.begin(), files.end());
    return idx(args);
}

vt::RunResult sql(const std::string &db, const std::string &q) { return vt::run_cmd({"sqlite3", db, q}, 30); }

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}
void write_file(const std::string &path, const Bytes &data) {
    write_file(path, std::string(data.begin(), data.end()));
}

// The digest lines of the empty state: SMv1 is the tag and three zero counts.
std::string empty_digests() {
    uint8_t ser[16] = {'S', 'M', 'v', '1'};
    uint8_t d[32];
    SHA256(ser, sizeof ser, d);
    sm_state *st = sm_new(0);
    uint8_t e[32];
    sm_state_ecmh(st, e);
    sm_free(st);
    return "state_digest " + vt::to_hex(d, 32) + "\nstate_ecmh   " + vt::to_hex(e, 32) + "\n";
}

std::string hexrev(const std::string &display) {
    std::string out;
    for (size_t i = display.size(); i >= 2; i -= 2) out += display.substr(i - 2, 2);
    return out;
}

std::string utc(int64_t t) {
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
    return b;
}

}  // namespace

TEST(IndexerCli, UsageAndUnknownCommands) {
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    const std::string h40(40, 'a');
    Case cases[] = {
        {{"index", "x.db", "0"}, "usage: index <db> <activation_height> <blockfile> [more...]\n"},
        {{"resolve", "x.db"}, "usage: resolve <db> <name>\n"},
        {{"owned", "x.db"}, "usage: owned <db> <hash160hex>\n"},
        {{"digest"}, "usage: digest <db>\n"},
        {{"refold"}, "usage: refold <db>\n"},
        {{"watch", "x.db"}, "usage: watch <db> <address|hash160hex>\n"},
        {{"weigh", "doge"}, "usage: weigh <coin> <headers-file>\n"},
        {{"crawl", "regtest"}, "usage: crawl <doge|vxo|testnet|regtest> <db> [max_dials=8] [host:port,...]\n"},
        {{"serve"}, "usage: serve <doge|vxo|testnet|regtest> <db> [port] [host:port,...]\n"},
        {{"sync", "regtest"}, "usage: sync <doge|vxo|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation]\n"},
        // Extra arguments are refused, never ignored.
        {{"resolve", "x.db", "alpha", "bravo"}, "usage: resolve <db> <name>\n"},
        {{"owned", "x.db", h40, "more"}, "usage: owned <db> <hash160hex>\n"},
        {{"digest", "x.db", "more"}, "usage: digest <db>\n"},
        {{"refold", "x.db", "more"}, "usage: refold <db>\n"},
        {{"watch", "x.db", h40, "more"}, "usage: watch <db> <address|hash160hex>\n"},
        {{"weigh", "doge", "f", "more"}, "usage: weigh <coin> <headers-file>\n"},
        {{"crawl", "regtest", "x.db", "8", "h:1", "more"}, "usage: crawl <doge|vxo|testnet|regtest> <db> [max_dials=8] [host:port,...]\n"},
        {{"serve", "regtest", "x.db", "1", "h:1", "more"}, "usage: serve <doge|vxo|testnet|regtest> <db> [port] [host:port,...]\n"},
        {{"sync", "regtest", "x.db", "h", "0", "more"}, "usage: sync <doge|vxo|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation]\n"},
        // An owner that is not 40 hex digits is a usage error, not an owner of nothing.
        {{"owned", "x.db", "zz"}, "usage: owned <db> <hash160hex>\n"},
        {{"owned", "x.db", "g" + h40.substr(1)}, "usage: owned <db> <hash160hex>\n"},
        // A coin the node does not know.
        {{"crawl", "btc", "x.db"}, "unknown coin btc\n"},
        // Values that cannot be: a negative height, a name no claim could make, a port
        // outside 1..65535 (it would become part of the host dialled).
        {{"index", "x.db", "-5", "f"}, "usage: index <db> <activation_height> <blockfile> [more...]\n"},
        {{"resolve", "x.db", ""}, "'' cannot be a name: names are a-z 0-9 - and at most 32 bytes\n"},
        {{"resolve", "x.db", "BAD NAME!"}, "'BAD NAME!' cannot be a name: names are a-z 0-9 - and at most 32 bytes\n"},
        {{"sync", "regtest", "x.db", "127.0.0.1:99999"}, "peer '127.0.0.1:99999': the port must be a number from 1 to 65535\n"},
        {{"sync", "regtest", "x.db", "a:1,[::1]:0"}, "peer '[::1]:0': the port must be a number from 1 to 65535\n"},
        {{"crawl", "regtest", "x.db", "8", "seed.example:abc"}, "peer 'seed.example:abc': the port must be a number from 1 to 65535\n"},
        {{"serve", "regtest", "x.db", "1", "h:"}, "peer 'h:': the port must be a number from 1 to 65535\n"},
        // A host no host name or address can be: never looked up.
        {{"sync", "regtest", "x.db", "a b:1"}, "peer 'a b:1': the host must be a host name or an IP address\n"},
        {{"crawl", "regtest", "x.db", "8", "ok:1,x/y"}, "peer 'x/y': the host must be a host name or an IP address\n"},
        {{"serve", "regtest", "x.db", "1", "'h'"}, "peer ''h'': the host must be a host name or an IP address\n"},
        // What watch is given is no address or hash: a usage error, as owned's.
        {{"watch", "x.db", "garbage"}, "bad address (base58check)\n"},
        {{"watch", "x.db", "zz" + h40.substr(2)}, "bad hash160 hex\n"},
        // A mistyped option is never a db to create.
        {{"index", "-h", "0", "f"}, "index: unknown option '-h'\n"},
        {{"sync", "regtest", "--peers=h"}, "sync: unknown option '--peers=h'\n"},
    };
    vt::TempDir d;
    for (Case c : cases) {
        for (auto &a : c.args)
            if (a == "x.db") a = d.path + "/x.db";
        auto r = idx(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(d.path + "/x.db"));  // nothing ran
    EXPECT_FALSE(std::filesystem::exists("-h"));
    const std::string usage =
        "usage: vexonet-indexer <index|resolve|owned|digest|refold|watch|sync|crawl|serve|weigh> ...\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"frobnicate", "a", "b"}, {}, {"Digest", "x"}, {"-h"}}) {
        auto r = idx(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(IndexerCli, DigestOfAFreshDatabase) {
    vt::TempDir d;
    std::string fresh = d.path + "/fresh.db";
    write_file(fresh, std::string());  // an empty file is an empty database
    auto r = idx({"digest", fresh});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, empty_digests());
    EXPECT_EQ(r.err, "");
    r = idx({"refold", fresh});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "db has no sync state\n");
}

// The commands that only read (or repair), and watch, never create a database at a
// mistyped path: only index, sync, crawl and serve make a new one.
TEST(IndexerCli, ReadingCommandsNeverCreateADatabase) {
    vt::TempDir d;
    for (const std::string &path : {d.path + "/typo.db", d.path + "/no/such/dir/x.db"}) {
        std::vector<std::vector<std::string>> runs = {{"resolve", path, "alpha"}, {"owned", path, std::string(40, 'a')},
                                                      {"digest", path},           {"refold", path},
                                                      {"watch", path, std::string(40, 'a')}};
        for (const auto &args : runs) {
            auto r = idx(args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, "no chain db at " + path + "\n") << args[0];
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_FALSE(std::filesystem::exists(path)) << args[0];
        }
    }
}

// A db another user owns, or in a folder the caller cannot enter: the line names the path
// and the system's reason, for the commands that read and for those that create.
TEST(IndexerCli, OpenFailuresNameThePathAndTheCause) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the indexer as another user";
    if (!vt::have_tool("setpriv")) GTEST_SKIP() << "setpriv missing";
    // Outside the build tree: the checkout may be in a home the other user cannot enter.
    char tmpl[] = "/tmp/vexonet-open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Gone {
        std::string p;
        ~Gone() { std::filesystem::remove_all(p); }
    } gone{dir};
    namespace fs = std::filesystem;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string prog = dir + "/vexonet-indexer";
    fs::copy_file(vt::program("vexonet-indexer"), prog);
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    const std::string h40(40, 'a'), theirs = dir + "/theirs.db", closed = dir + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    for (const std::string &db : {theirs, closed + "/x.db"}) {
        write_file(db, std::string());  // an empty file is an empty database
        ASSERT_EQ(idx({"watch", db, h40}).status, 0);
    }
    ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);  // as the indexer makes it: the owner's alone
    const std::string denied = ": Permission denied\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // how standard error ends
    } cases[] = {
        {{"resolve", theirs, "alpha"}, "cannot open " + theirs + denied},
        {{"digest", closed + "/x.db"}, "cannot open " + closed + "/x.db" + denied},
        {{"watch", closed + "/new.db", h40}, "cannot open " + closed + "/new.db" + denied},
        {{"index", closed + "/new.db", "0", dir + "/none.bin"}, "cannot open " + closed + "/new.db" + denied},
        {{"sync", "regtest", closed + "/new.db", "127.0.0.1:1"}, "cannot open " + closed + "/new.db" + denied},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = vt::run_cmd(argv, 60);
        EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
            << c.args[0] << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(closed + "/new.db"));
}

namespace {

// The display form of a block's previous hash (bytes 4..35 of its header).
std::string prev_of(const Bytes &block) {
    std::string out;
    for (int i = 35; i >= 4; i--) out += vt::to_hex(&block[(size_t)i], 1);
    return out;
}

}  // namespace

TEST(IndexerCli, IndexRealDogecoinBlocks) {
    VT_REQUIRE_SHARED(b1, "dogecoin/block-1.bin");
    VT_REQUIRE_SHARED(b250k, "dogecoin/block-250000.bin");
    VT_REQUIRE_SHARED(b371k, "dogecoin/block-371337.bin");
    vt::TempDir d;
    // Block 1 as hex text ending in a newline: still hex, although its length is odd.
    std::string hex1 = d.path + "/block-1.hex";
    write_file(hex1, vt::to_hex(vt::read_file(b1)) + "\n");
    const std::string h1 = "82bc68038f6034c0596b6e313729793a887fded6e92a31fbdf70863f89d9bea2";
    const std::string h2 = "0e4bcfe8d970979f7e30e2809ab51908d435677998cf759169407824d4f36460";
    const std::string h3 = "60323982f9c5ff1b5a954eac9dc1269352835f47c2c5222691d80f0d50dcf053";
    auto upper_internal = [](const std::string &display) {
        std::string h = hexrev(display);
        for (char &ch : h) ch = (char)toupper(ch);
        return h;
    };
    // Each real block starts a fresh database of its own: none of them follows another.
    struct Case {
        std::string file, hash;
        uint32_t bits;
    } cases[] = {{hex1, h1, 0x1e0ffff0}, {b250k, h2, 0}, {b371k, h3, 0x1b364184}};
    for (const Case &c : cases) {
        std::string db = d.path + "/" + c.hash.substr(0, 8) + ".db";
        auto r = idx({"index", db, "0", c.file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "indexed to height 0 (0 action-txs folded)\n" + empty_digests());
        EXPECT_EQ(r.err, "");
        auto q = sql(db, "SELECT height, hex(hash) FROM blocks; SELECT v FROM meta WHERE k IN "
                         "('activation','height','epochs_from','proj_height') ORDER BY k;");
        EXPECT_EQ(q.out, "0|" + upper_internal(c.hash) + "\n0\n0\n0\n0\n") << c.hash;
        if (c.bits) {
            EXPECT_EQ(sql(db, "SELECT bits FROM blocks").out, std::to_string(c.bits) + "\n");
        }
    }
    // On a synced database the next block must follow the stored tip: block 1 again, or a
    // block of another stretch of the chain, is refused with one line and nothing written.
    std::string db = d.path + "/" + h1.substr(0, 8) + ".db";
    for (const std::string &file : {b1, b250k}) {
        auto r = idx({"index", db, "0", file});
        EXPECT_EQ(r.status, 1) << file;
        EXPECT_EQ(r.out, "") << file;
        EXPECT_EQ(r.err, "block " + file + " does not follow the stored tip: its previous block is " +
                             prev_of(vt::read_file(file)) + ", the tip (height 0) is " + h1 + "\n")
            << file;
    }
    auto r = idx({"digest", db});
    EXPECT_EQ(r.out, "height 0\nrate   1 koinu/name-quantum (13 koinu buys 1 name-year)\n" + empty_digests());
    EXPECT_EQ(sql(db, "SELECT count(*) FROM blocks").out, "1\n");
}

// A block file that cannot be read or is no block is named with what is wrong with it; a
// new database is made only once every file given reads as a block.
TEST(IndexerCli, IndexRefusesWhatItCannotRead) {
    Chain c;
    for (int i = 0; i < 2; i++) c.add(60);
    vt::TempDir d;
    const std::string b0 = d.path + "/b0.bin", b1 = d.path + "/b1.bin", missing = d.path + "/missing.bin",
                      folder = d.path + "/blocks", shorthex = d.path + "/short.hex", badroot = d.path + "/badroot.bin";
    write_file(b0, c.raw(0));
    write_file(b1, c.raw(1));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // 158 hex characters are too short to be hex text: taken as raw bytes, and refused.
    write_file(shorthex, vt::to_hex(c.raw(0)).substr(0, 158));
    Bytes bad = c.raw(1);
    bad.back() ^= 1;  // the coinbase no longer hashes to the header's root
    write_file(badroot, bad);
    const std::string nofile = ": No such file or directory\n";
    struct Case {
        std::vector<std::string> files;
        std::string err;  // how the one line starts
    } cases[] = {
        {{missing}, "cannot read block " + missing + nofile},
        {{b0, b1, missing}, "cannot read block " + missing + nofile},
        {{folder}, "cannot read block " + folder + ": Is a directory\n"},
        {{shorthex}, "block " + shorthex + " malformed"},
        {{b0, badroot}, "block " + badroot + " malformed"},
    };
    const std::string db = d.path + "/new.db";
    for (const Case &k : cases) {
        auto r = index_files(db, k.files);
        EXPECT_EQ(r.status, 1) << k.err;
        EXPECT_EQ(r.out, "") << k.err;
        EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(db)) << k.err;  // nothing made, not even the file
    }
    // On a database that exists, what did connect before the bad file is kept together with
    // its projection.
    ASSERT_EQ(idx({"index", db, "0", b0}).status, 0);
    auto r = idx({"index", db, "0", b1, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot read block " + missing + nofile);
    auto q = sql(db, "SELECT v FROM meta WHERE k IN ('height','proj_height') ORDER BY k;");
    EXPECT_EQ(q.out, "1\n1\n");
    r = idx({"index", d.path + "/no/dir/x.db", "0", b0});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open " + d.path + "/no/dir/x.db: No such file or directory\n");
}

// A db argument that names a folder (or anything but a file) is said in one line, for the
// commands that read, that write and that run the node.
TEST(IndexerCli, AFolderIsNoDatabase) {
    vt::TempDir d;
    const std::string folder = d.path + "/chain", h40(40, 'a');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = d.path + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"digest", folder}, "Is a directory"},
        {{"resolve", folder, "alpha"}, "Is a directory"},
        {{"watch", folder, h40}, "Is a directory"},
        {{"index", folder, "0", d.path + "/none.bin"}, "Is a directory"},
        {{"sync", "regtest", folder, "127.0.0.1:1"}, "Is a directory"},
        {{"crawl", "regtest", folder, "0"}, "Is a directory"},
        {{"serve", "regtest", folder, "0", "127.0.0.1:1"}, "Is a directory"},
        {{"refold", fifo}, "not a regular file"},
    };
    for (const Case &c : cases) {
        auto r = idx(c.args);
        const std::string &path = c.args[c.args[0] == "sync" || c.args[0] == "crawl" || c.args[0] == "serve" ? 2 : 1];
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, "cannot open " + path + ": " + c.why + "\n") << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

namespace {

// Claims with one-day leases that lapse in blocks without actions, then more actions.
Chain lapse_chain() {
    const uint32_t MIN = 60, DAY = 86400;
    Chain c;
    cfx::Key a(1), b(2);
    c.add(MIN);
    c.add(MIN, {Action{1, sim::commit_of("alpha", sim::salt_of(1), a.h160)},
                Action{2, sim::commit_of("bravo", sim::salt_of(2), b.h160)}});
    Action ca{1, sim::claim_of("alpha", sim::salt_of(1))};
    ca.burn = 1;  // 28 days at rate 1
    Action cb{2, sim::claim_of("bravo", sim::salt_of(2))};
    cb.burn = 20;  // 365 days
    c.add(MIN, {ca, cb});
    for (int i = 0; i < 20; i++) c.add(3 * DAY);  // alpha lapses in one of these
    c.add(MIN, {Action{2, sim::named(SM_OP_RENEWNAME, "bravo")}});
    return c;
}

}  // namespace

TEST(IndexerCli, RefoldAfterALapseMatchesTheStraightIndex) {
    Chain c = lapse_chain();
    vt::TempDir d;
    std::vector<std::string> args{"index", d.path + "/vxo.db", "0"};
    for (size_t h = 0; h < c.blocks.size(); h++) {
        std::string f = d.path + "/b" + std::to_string(h) + ".bin";
        write_file(f, c.raw((int64_t)h));
        args.push_back(f);
    }
    int64_t tip = (int64_t)c.blocks.size() - 1;
    auto r = idx(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string head = "indexed to height " + std::to_string(tip) + " (5 action-txs folded)\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    std::string digests = r.out.substr(head.size());
    std::string db = d.path + "/vxo.db";
    // alpha lapsed in a block without actions: its owner's mutation height records it.
    auto q = sql(db, "SELECT name FROM names; SELECT COUNT(*) FROM raw_blocks; SELECT height FROM muts WHERE owner=x'" +
                         vt::to_hex(cfx::Key(1).h160, 20) + "';");
    ASSERT_EQ(q.status, 0);
    auto lapse_h = q.out.substr(q.out.rfind('\n', q.out.size() - 2) + 1);
    int64_t lh = std::stoll(lapse_h);
    EXPECT_GT(lh, 2);
    EXPECT_LT(lh, tip);
    EXPECT_EQ(q.out.substr(0, 6), "bravo\n");

    r = idx({"refold", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "refolded to height " + std::to_string(tip) + " (activation 0)\n" + digests);
    r = idx({"digest", db});
    EXPECT_EQ(r.out, "height " + std::to_string(tip) + "\nrate   1 koinu/name-quantum (13 koinu buys 1 name-year)\n" + digests);
    auto e = sql(db, "SELECT name, start_height, lower(hex(owner)) FROM epochs ORDER BY name, start_height; SELECT v FROM meta WHERE k='epochs_from';");
    EXPECT_EQ(e.out, "alpha|2|" + vt::to_hex(cfx::Key(1).h160, 20) + "\nalpha|" + std::to_string(lh) + "|\nbravo|2|" +
                         vt::to_hex(cfx::Key(2).h160, 20) + "\n0\n");
}

// Blocks added offline must follow the stored tip; what did follow is kept with its
// projection, and the chain then goes on as if the refused files had never been given.
TEST(IndexerCli, IndexRefusesBlocksThatDoNotFollowTheTip) {
    Chain c = lapse_chain();
    Chain other;
    other.time += 7;  // the same shape, other hashes
    for (int i = 0; i < 4; i++) other.add(60);
    vt::TempDir d;
    auto file_of = [&](const Chain &ch, int64_t h, const std::string &tag) {
        std::string f = d.path + "/" + tag + std::to_string(h) + ".bin";
        write_file(f, ch.raw(h));
        return f;
    };
    auto hash_of = [](const Chain &ch, int64_t h) { return vt::to_hex(ch.blocks[(size_t)h].hash().data(), 32); };
    auto display = [](const std::string &internal) { return hexrev(internal); };
    const std::string db = d.path + "/vxo.db";
    ASSERT_EQ(idx({"index", db, "0", file_of(c, 0, "b"), file_of(c, 1, "b"), file_of(c, 2, "b")}).status, 0);
    const std::string b2 = file_of(c, 2, "b"), b3 = file_of(c, 3, "b"), o3 = file_of(other, 3, "o");
    struct Case {
        const char *what;
        std::vector<std::string> files;
        std::string refused;   // the file named in the line
        std::string prev;      // its previous block, internal order
        int64_t tip;           // the height it was refused at
    } cases[] = {
        {"the tip again", {b2}, b2, hash_of(c, 1), 2},
        {"another chain's block", {o3}, o3, hash_of(other, 2), 2},
        {"a good block, then it again", {b3, b3}, b3, hash_of(c, 2), 3},
    };
    for (const Case &k : cases) {
        auto r = index_files(db, k.files);
        EXPECT_EQ(r.status, 1) << k.what;
        EXPECT_EQ(r.out, "") << k.what;
        EXPECT_EQ(r.err, "block " + k.refused + " does not follow the stored tip: its previous block is " +
                             display(k.prev) + ", the tip (height " + std::to_string(k.tip) + ") is " +
                             display(hash_of(c, k.tip)) + "\n")
            << k.what;
        EXPECT_EQ(sql(db, "SELECT max(height), count(*) FROM blocks; SELECT v FROM meta WHERE k IN "
                          "('height','proj_height') ORDER BY k;").out,
                  std::to_string(k.tip) + "|" + std::to_string(k.tip + 1) + "\n" + std::to_string(k.tip) + "\n" +
                      std::to_string(k.tip) + "\n")
            << k.what;
    }
    // The rest of the chain follows on, and ends where indexing it in one run ends.
    std::vector<std::string> rest{"index", db, "0"}, whole{"index", d.path + "/whole.db", "0"};
    for (size_t h = 0; h < c.blocks.size(); h++) {
        std::string f = file_of(c, (int64_t)h, "b");
        if (h >= 4) rest.push_back(f);
        whole.push_back(f);
    }
    auto r = idx(rest);
    ASSERT_EQ(r.status, 0) << r.err;
    auto w = idx(whole);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n')), w.out.substr(w.out.find('\n')));
    EXPECT_EQ(idx({"digest", db}).out, idx({"digest", d.path + "/whole.db"}).out);
}

// A malformed projection row is rebuilt over, an unreadable blocks table refuses.
TEST(IndexerCli, DigestOfADamagedDatabase) {
    Chain c = lapse_chain();
    vt::TempDir d;
    std::string db = d.path + "/vxo.db";
    std::vector<std::string> args{"index", db, "0"};
    for (size_t h = 0; h < c.blocks.size(); h++) {
        std::string f = d.path + "/b" + std::to_string(h) + ".bin";
        write_file(f, c.raw((int64_t)h));
        args.push_back(f);
    }
    ASSERT_EQ(idx(args).status, 0);
    auto good = idx({"digest", db});
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_EQ(sql(db, "UPDATE names SET seller=x'00' WHERE name='bravo';").status, 0);
    auto r = idx({"digest", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rebuilding the name state from the raw blocks\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.out, good.out);
    r = idx({"digest", db});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, good.out);

    ASSERT_EQ(sql(db, "WITH RECURSIVE k(h) AS (SELECT 1000 UNION ALL SELECT h+1 FROM k WHERE h<1399) "
                      "INSERT INTO blocks(height,hash,time,coinbase,bytes) SELECT h,randomblob(32),h,0,0 FROM k;")
                  .status,
              0);
    ASSERT_TRUE(vt::damage_last_leaf(db, "blocks"));
    for (const char *cmd : {"digest", "refold"}) {
        r = idx({cmd, db});
        EXPECT_EQ(r.status, 1) << cmd;
        // One line, with SQLite's account of the damage its check found.
        EXPECT_EQ(r.err.rfind("chain db damaged: blocks: ", 0), 0u) << r.err << cmd;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err << cmd;
        EXPECT_EQ(r.out, "") << cmd;
    }
}

TEST(IndexerCli, ResolveAndOwnedPrintEveryState) {
    vt::TempDir d;
    std::string db = d.path + "/vxo.db";
    write_file(db, std::string());
    ASSERT_EQ(idx({"digest", db}).status, 0);  // creates the schema
    std::string o(40, 'a'), s(40, 'b'), b(40, 'c');
    int64_t lease = 1790000000, offer = 1785000000, reserve = 1784000000;
    std::string ins =
        "INSERT INTO names VALUES('own', x'" + o + "', 0, " + std::to_string(lease) + ", 0, zeroblob(20), 0, 0, 0, zeroblob(20), 0, 0, 0);"
        "INSERT INTO names VALUES('list', x'" + o + "', 0, " + std::to_string(lease) + ", 1, x'" + s + "', 1, 900000000, " + std::to_string(offer) + ", zeroblob(20), 0, 0, 0);"
        "INSERT INTO names VALUES('offer', x'" + o + "', 0, " + std::to_string(lease) + ", 2, x'" + s + "', 0, 800000000, " + std::to_string(offer) + ", x'" + b + "', 0, 0, 0);"
        "INSERT INTO names VALUES('resv', x'" + o + "', 1, " + std::to_string(lease) + ", 3, x'" + s + "', 0, 1000, " + std::to_string(offer) + ", x'" + b + "', 100, 150, " + std::to_string(reserve) + ");"
        "INSERT INTO names VALUES('odd', x'" + s + "', 0, 0, 7, x'" + s + "', 0, 5, 0, zeroblob(20), 0, 0, 0);";
    ASSERT_EQ(sql(db, ins).status, 0);
    {
        // Rows written by hand carry the check a fold writes.
        sqlite3 *h = idx_db_open(db.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(idx_db_proj_seal(h), 1);
        idx_db_close(h);
    }
    auto line = [](const char *label, int64_t v, const std::string &when) {
        char buf[128];
        snprintf(buf, sizeof buf, "  %-15s %lld  (%s)\n", label, (long long)v, when.c_str());
        return std::string(buf);
    };
    std::string owner = "  owner           " + o + " (type 0)\n";
    struct Case {
        const char *name;
        std::string out;
    };
    Case cases[] = {
        {"nobody", "nobody  (unowned)\n"},
        {"own", "own  state=OWNED\n" + owner + line("lease_expiry", lease, utc(lease))},
        {"list", "list  state=LISTED\n" + owner + line("lease_expiry", lease, utc(lease)) +
                     "  seller          " + s + " (type 1)\n  price           900000000 koinu\n" +
                     line("offer_expiry", offer, utc(offer))},
        {"offer", "offer  state=OFFERED\n" + owner + line("lease_expiry", lease, utc(lease)) +
                      "  seller          " + s + " (type 0)\n  price           800000000 koinu\n" +
                      line("offer_expiry", offer, utc(offer)) + "  buyer (SELL_TO) " + b + "\n"},
        {"resv", "resv  state=RESERVED\n  owner           " + o + " (type 1)\n" + line("lease_expiry", lease, utc(lease)) +
                     "  seller          " + s + " (type 0)\n  price           1000 koinu\n" +
                     line("offer_expiry", offer, utc(offer)) + "  reserver        " + b + "\n" +
                     "  deposit legs    burn=100 pay=150 (credited at settle)\n  remainder       750 koinu\n" +
                     line("reserve_expiry", reserve, utc(reserve))},
        {"odd", "odd  state=?\n  owner           " + s + " (type 0)\n" + line("lease_expiry", 0, "") +
                    "  seller          " + s + " (type 0)\n  price           5 koinu\n" + line("offer_expiry", 0, "")},
    };
    for (const Case &c : cases) {
        auto r = idx({"resolve", db, c.name});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
    auto r = idx({"owned", db, o});
    EXPECT_EQ(r.out, "  list                 lease_expiry=1790000000\n  offer                lease_expiry=1790000000\n"
                     "  own                  lease_expiry=1790000000\n  resv                 lease_expiry=1790000000\n");
    EXPECT_EQ(idx({"owned", db, std::string(40, 'f')}).out, "  (no names)\n");
    r = idx({"owned", db, "abc"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST(IndexerCli, WatchTakesHexOrAnyAddress) {
    vt::TempDir d;
    std::string db = d.path + "/vxo.db";
    write_file(db, std::string());  // an empty file is an empty database
    std::string h(40, '0');
    h[39] = '7';
    auto r = idx({"watch", db, h});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "watching " + h + " (hash160 " + h + ") \xE2\x80\x94 the next sync rebuilds its utxos from the checkpoint\n");
    EXPECT_EQ(sql(db, "SELECT v FROM meta WHERE k='wallet_rebuild_v1'").out, "pending\n");
    // Watching it again changes nothing: no second rebuild.
    sql(db, "DELETE FROM meta WHERE k='wallet_rebuild_v1'");
    r = idx({"watch", db, h});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "watching " + h + " (hash160 " + h + ") \xE2\x80\x94 already watched\n");
    EXPECT_EQ(sql(db, "SELECT count(*) FROM meta WHERE k='wallet_rebuild_v1'").out, "0\n");
    // A Dogecoin address (version 30) is accepted on any database: only the hash matters.
    cfx::Key k(5);
    char addr[64];
    ASSERT_EQ(idx_b58check_encode(30, k.h160, 20, addr, sizeof addr), 1);
    r = idx({"watch", db, addr});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string kh = vt::to_hex(k.h160, 20);
    EXPECT_EQ(r.out, std::string("watching ") + addr + " (hash160 " + kh + ") \xE2\x80\x94 the next sync rebuilds its utxos from the checkpoint\n");
    auto q = sql(db, "SELECT lower(hex(h160)) FROM watch ORDER BY 1");
    EXPECT_EQ(q.out, std::min(h, kh) + "\n" + std::max(h, kh) + "\n");

    std::string badhex = "zz" + std::string(38, '0');
    r = idx({"watch", db, badhex});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "bad hash160 hex\n");
    std::string bad = addr;
    bad[5] = bad[5] == 'a' ? 'b' : 'a';
    r = idx({"watch", db, bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "bad address (base58check)\n");
    r = idx({"watch", db, "0OIl"});
    EXPECT_EQ(r.err, "bad address (base58check)\n");

    // A write the database refuses is an error, never "already watched"; nothing changes.
    std::string other(40, '1');
    ASSERT_EQ(sql(db, "CREATE TRIGGER refuse BEFORE INSERT ON watch BEGIN SELECT RAISE(ABORT, 'disk full'); END;").status, 0);
    for (int i = 0; i < 2; i++) {
        r = idx({"watch", db, other});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "cannot write chain db: watch: disk full\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(sql(db, "SELECT count(*) FROM watch; SELECT count(*) FROM meta WHERE k='wallet_rebuild_v1'").out, "2\n1\n");
}

TEST(IndexerCli, WeighCommand) {
    vt::TempDir d;
    std::string empty = d.path + "/empty.bin", big = d.path + "/big.bin";
    write_file(empty, std::string());
    {
        std::ofstream(big, std::ios::binary).close();
        std::filesystem::resize_file(big, 257ull << 20);  // sparse: no disk used
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    std::string zero(64, '0');
    std::vector<Case> cases = {
        {{"weigh", "testnet", empty}, 2, "", "coin testnet has PoW validation off\n"},
        {{"weigh", "regtest", empty}, 2, "", "coin regtest has PoW validation off\n"},
        {{"weigh", "btc", empty}, 2, "", "unknown coin btc\n"},
        {{"weigh", "doge", d.path + "/none"}, 1, "", "cannot read " + d.path + "/none: No such file or directory\n"},
        {{"weigh", "doge", d.path}, 1, "", "cannot read " + d.path + ": Is a directory\n"},
        {{"weigh", "doge", big}, 1, "", "cannot read " + big + ": larger than 256 MiB\n"},
        {{"weigh", "doge", empty}, 1, "accepted 0 headers off doge checkpoint 6264000, cumulative work 0x" + zero + "\n", ""},
        {{"weigh", "vxo", empty}, 1, "accepted 0 headers off vxo checkpoint 1119000, cumulative work 0x" + zero + "\n", ""},
    };
    std::string real = vt::shared_data("dogecoin/block-371337.bin");
    if (!real.empty()) {
        Bytes raw = vt::read_file(real);
        Bytes p{1};
        p.reserve(1 + raw.size());
        p.insert(p.end(), raw.begin(), raw.end());  // a header and its proof (and the rest)
        std::string f = d.path + "/hdrs.bin";
        write_file(f, p);
        cases.push_back({{"weigh", "doge", f}, 1,
                         "REJECTED after 0 accepted (at height 6264001): branch header 0 off-chain\n", ""});
    }
    for (const Case &c : cases) {
        auto r = idx(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}
