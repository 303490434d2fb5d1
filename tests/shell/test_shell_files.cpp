// The application's files beside its chain db, as the shipped program makes them: on a
// small disk, with a umask that lets others read, and with links planted at their names.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "common/small_disk.h"
#include "shell/shell_proc.h"
#include "ui/xvfb.h"

using sp::App;
using sp::Home;

namespace {

bool have(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

#define NEED_X_AND_DIG()                                                                            \
    if (!have("Xvfb") || !have("dig")) GTEST_SKIP() << "Xvfb or dig missing";                     \
    vt::OwnNetwork own_net_;                                                                        \
    uit::Xvfb xvfb;                                                                                 \
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb did not start"

std::string dns_port(const Home &h) {
    for (const auto &e : h.env)
        if (e.rfind("VEXONET_DNS_PORT=", 0) == 0) return e.substr(17);
    return "";
}

// The rcode the local resolver gives, "" while nothing answers.
std::string dig_status(const Home &h, const std::string &name) {
    auto r = vt::run_cmd({"dig", "+time=1", "+tries=1", "@127.0.0.1", "-p", dns_port(h), name, "A"}, 10);
    size_t p = r.out.find("status: ");
    return p == std::string::npos ? "" : r.out.substr(p + 8, r.out.find(',', p) - p - 8);
}

template <class Pred>
bool wait_until(Pred p, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return p();
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

unsigned mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 0777) : 01000u;
}

}  // namespace

// On a 2 MiB disk the launch log leaves the room to the databases: they are made, the
// resolver answers, and everything made there is private with a umask of 022.
TEST(ShellFiles, ASmallDiskHoldsTheDatabasesAndEverythingIsPrivate) {
    NEED_X_AND_DIG();
    VT_SMALL_DISK(disk, 2 * 1024 * 1024);
    Home h;
    h.foreground();
    h.db = disk.path + "/regtest.db";
    mode_t old = umask(022);
    App a(h, {"DISPLAY=" + xvfb.display}, {}, "small");
    umask(old);
    ASSERT_TRUE(wait_until([&] { return !dig_status(h, "shop.vexo").empty() || !a.alive(); }, sp::STEP_MS))
        << a.err();
    ASSERT_TRUE(a.alive()) << a.err();
    const std::string dir = disk.path;
    ASSERT_TRUE(wait_until([&] { return exists(h.db) && exists(dir + "/serve-regtest.db"); }, sp::STEP_MS))
        << sp::slurp(h.db + ".log");
    EXPECT_FALSE(dig_status(h, "shop.vexo").empty());
    struct stat st;
    ASSERT_EQ(lstat((h.db + ".log").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 256 * 1024);
    for (const char *f : {"regtest.db", "regtest.db.log", "regtest.db.lock", "serve-regtest.db",
                                "dns-regtest.db", "dns-regtest.conf", "zonekey-regtest.key"}) {
        if (!exists(dir + "/" + f)) continue;  // made later than this look
        EXPECT_EQ(mode_of(dir + "/" + f), 0600u) << f;
    }
    EXPECT_EQ(mode_of(h.db), 0600u);
    EXPECT_EQ(mode_of(dir + "/dns-regtest.db"), 0600u);
    EXPECT_EQ(mode_of(h.db + ".lock"), 0600u);
    kill(a.pid, SIGTERM);
    EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
}

// Links planted beside the chain db at the names the program makes are never followed:
// nothing is made at their targets, and the resolver still answers.
TEST(ShellFiles, PlantedLinksBesideTheChainDbAreNotFollowed) {
    NEED_X_AND_DIG();
    Home h;
    h.foreground();
    const std::string dir = h.tmp.path, elsewhere = h.tmp.path + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const char *names[] = {"dns-regtest.db", "serve-regtest.db", "regtest.db.lock"};
    for (const char *n : names)
        ASSERT_EQ(symlink((elsewhere + "/" + n).c_str(), (dir + "/" + n).c_str()), 0) << n;
    App a(h, {"DISPLAY=" + xvfb.display}, {}, "links");
    ASSERT_TRUE(wait_until([&] { return !dig_status(h, "shop.vexo").empty() || !a.alive(); }, sp::STEP_MS))
        << a.err();
    EXPECT_EQ(dig_status(h, "shop.vexo"), "SERVFAIL");  // no zone store to read
    // The serve store is refused once the chain db is there: the log names it.
    ASSERT_TRUE(wait_until([&] { return sp::slurp(h.db + ".log").find(dir + "/serve-regtest.db") != std::string::npos; },
                           sp::STEP_MS))
        << sp::slurp(h.db + ".log");
    for (const char *n : names) EXPECT_FALSE(exists(elsewhere + "/" + n)) << n;
    kill(a.pid, SIGTERM);
    EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
    for (const char *n : names) EXPECT_FALSE(exists(elsewhere + "/" + n)) << n;
}

// The demo boots nothing and keeps nothing: no launch log, no chain db, no lock, no data
// folder.
TEST(ShellFiles, DemoWritesNoLog) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb missing";
    vt::OwnNetwork own_net_;
    uit::Xvfb xvfb;
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    Home h;
    ASSERT_EQ(rmdir((h.home + "/.vexonet").c_str()), 0);
    App d(h, {"DISPLAY=" + xvfb.display, "VEXONET_EXIT_AFTER=1"}, {"--demo"}, "demo-nolog");
    ASSERT_TRUE(d.wait_out("SMOKE OK")) << d.err();
    ASSERT_EQ(d.wait(sp::STEP_MS), 0) << d.err();
    for (const std::string &f : {h.db + ".log", h.db, h.db + ".lock", h.home + "/.vexonet"})
        EXPECT_FALSE(exists(f)) << f;
}

namespace {

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

}  // namespace

// Links at the files the program reads and rewrites beside the chain db and in the data
// folder (the parks file, the mesh settings, the zone key, the root CA's certificate and
// key) are refused in one line each and left as they are: nothing is read through them, no
// file replaces them, and nothing is made at their targets.
TEST(ShellFiles, LinksAtSidecarsAndTheRootCaAreRefusedAndLeftAsTheyAre) {
    NEED_X_AND_DIG();
    Home h;
    h.foreground();
    const std::string dir = h.tmp.path, data = h.home + "/.vexonet", elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    struct Planted {
        std::string at, target, text;  // text "" : a dangling link
    } planted[] = {
        {dir + "/ops-pending-regtest.txt", elsewhere + "/parks", "c 100 planted\nnot a parks line\n"},
        {dir + "/dns-regtest.conf", elsewhere + "/conf", "peer=192.0.2.1:1\n"},
        {dir + "/zonekey-regtest.key", elsewhere + "/zonekey", ""},
        {data + "/vexonet-root-vexo.crt", elsewhere + "/root.crt", ""},
        {data + "/vexonet-root-vexo.key", elsewhere + "/root.key", ""},
    };
    for (const Planted &p : planted) {
        if (!p.text.empty()) std::ofstream(p.target) << p.text;
        ASSERT_EQ(symlink(p.target.c_str(), p.at.c_str()), 0) << p.at;
    }
    App a(h, {"DISPLAY=" + xvfb.display}, {}, "sidelinks");
    const std::string log = h.db + ".log";
    // Every one is refused (the root's once the gateway tried to start).
    for (const Planted &p : planted)
        ASSERT_TRUE(wait_until([&] { return sp::slurp(log).find(p.at + ": a symbolic link") != std::string::npos; },
                               sp::STEP_MS))
            << p.at << "\n" << sp::slurp(log);
    ASSERT_TRUE(wait_until([&] { return !dig_status(h, "shop.vexo").empty() || !a.alive(); }, sp::STEP_MS)) << a.err();
    ASSERT_TRUE(a.alive()) << a.err();
    kill(a.pid, SIGTERM);
    EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
    const std::string said = sp::slurp(log);
    EXPECT_NE(said.find("webproxy: cannot ensure the .vexo root"), std::string::npos);
    for (const Planted &p : planted) {
        SCOPED_TRACE(p.at);
        EXPECT_EQ(count_of(said, p.at + ": a symbolic link"), 1u);
        struct stat st;
        ASSERT_EQ(lstat(p.at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        if (p.text.empty()) {
            EXPECT_FALSE(exists(p.target));
        } else {
            EXPECT_EQ(sp::slurp(p.target), p.text);
        }
    }
    EXPECT_FALSE(exists(dir + "/ops-pending-regtest.txt.bad")) << "nothing was read through the link";
}

// A link at the chain db's -wal name: every thread that opens the chain db (the sync runs,
// the DNS threads each second) is refused, and the launch log says so once.
TEST(ShellFiles, ALinkAtTheWalIsSaidOnceWhileEveryTryIsRefused) {
    NEED_X_AND_DIG();
    Home h;
    h.foreground();
    const std::string wal = h.db + "-wal", target = h.tmp.path + "/made-through-the-link";
    { std::ofstream(h.db) << ""; }  // an empty chain db: the DNS threads open it each second
    ASSERT_EQ(chmod(h.db.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), wal.c_str()), 0);
    App a(h, {"DISPLAY=" + xvfb.display}, {}, "wallink");
    const std::string log = h.db + ".log", failed = "cannot open " + h.db + ": a link or not a regular file at its name or its -wal, -shm or -journal\n";
    // Two sync runs have failed on it (the second 20 s after the first), and the DNS threads
    // have tried it every second in between.
    ASSERT_TRUE(wait_until([&] { return count_of(sp::slurp(log), failed) >= 2 || !a.alive(); }, sp::STEP_MS))
        << sp::slurp(log);
    ASSERT_TRUE(a.alive()) << a.err();
    EXPECT_EQ(dig_status(h, "shop.vexo"), "SERVFAIL");
    kill(a.pid, SIGTERM);
    EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
    const std::string said = sp::slurp(log);
    EXPECT_EQ(count_of(said, wal + ": a symbolic link"), 1u) << said;
    EXPECT_FALSE(exists(target));
    struct stat st;
    ASSERT_EQ(lstat(wal.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// With no seed argument the sync dials only the db's peers and the coin's seeds (none for
// regtest): nothing on this machine, so a listener on 127.0.0.1 at the chain port is never
// called.
TEST(ShellFiles, WithNoSeedArgumentNothingOnThisMachineIsDialled) {
    NEED_X_AND_DIG();
    if (!own_net_.on) GTEST_SKIP() << "needs a network namespace of its own (root)";
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(18444);  // regtest's chain port
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(l, 8), 0);
    Home h;
    h.foreground();
    ASSERT_TRUE(h.seeds.empty());
    App a(h, {"DISPLAY=" + xvfb.display}, {}, "noseeds");
    const std::string log = h.db + ".log";
    ASSERT_TRUE(wait_until([&] { return sp::slurp(log).find("no peer known") != std::string::npos || !a.alive(); },
                           sp::STEP_MS))
        << sp::slurp(log);
    EXPECT_NE(sp::slurp(log).find("no peer known (none named, none met before, no seed host for regtest)"),
              std::string::npos)
        << sp::slurp(log);
    int c = accept(l, nullptr, nullptr);
    EXPECT_LT(c, 0) << "the sync dialled 127.0.0.1";
    if (c >= 0) close(c);
    close(l);
    kill(a.pid, SIGTERM);
    EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
}
