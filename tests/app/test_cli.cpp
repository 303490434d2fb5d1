#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/test_util.h"

namespace {

const char kUsage[] =
    "usage: vexonet [--demo] [--background] [--log-dump] [--datacarriersize=N] [chain-db [seed-hosts [coin]]]\n";

// The program run in a folder of its own with its home there too: whatever it makes lands
// where the test looks.
vt::RunResult in_dir(const std::string &dir, const std::vector<std::string> &args) {
    std::string line = "cd '" + dir + "' && HOME='" + dir + "' exec '" + vt::program("vexonet") + "'";
    for (const std::string &a : args) line += " '" + a + "'";
    return vt::run_cmd({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "VEXONET_SECRET_TEST", "/bin/sh", "-c", line});
}

}  // namespace

// A word that starts with '-' and is no option, or a value the program cannot take, is a
// usage error that makes nothing: never a database path, never a clamped number.
TEST(AppCli, UsageErrorsMakeNothing) {
    vt::TempDir d;
    const struct {
        std::vector<std::string> args;
        const char *first;  // the line before the usage line
    } cases[] = {
        {{"-h"}, "vexonet: unknown option '-h'"},
        {{"--bogus"}, "vexonet: unknown option '--bogus'"},
        {{"--version", "x.db"}, "vexonet: unknown option '--version'"},
        {{"x.db", "-"}, "vexonet: unknown option '-'"},
        {{"--datacarriersize=5"}, "vexonet: --datacarriersize takes a whole number from 7 to 10000, not '5'"},
        {{"--datacarriersize=abc"}, "vexonet: --datacarriersize takes a whole number from 7 to 10000, not 'abc'"},
        {{"--datacarriersize=10001"}, "vexonet: --datacarriersize takes a whole number from 7 to 10000, not '10001'"},
        {{"--datacarriersize="}, "vexonet: --datacarriersize takes a whole number from 7 to 10000, not ''"},
        {{"x.db", "127.0.0.1:99999"}, "vexonet: peer '127.0.0.1:99999': the port must be a number from 1 to 65535"},
        {{"x.db", std::string(64, 'h')}, "vexonet: the seed-hosts list is longer than 63 characters"},
        {{"x.db", "", "bogus"}, "vexonet: unknown coin 'bogus' (vxo, doge, testnet or regtest)"},
        {{"x.db", "", "vxo", "extra"}, "vexonet: one word too many: 'extra'"},
        {{"x.db", "--datacarriersize"}, "vexonet: --datacarriersize takes a whole number from 7 to 10000"},
        {{"--datacarriersize", "5", "x.db"}, "vexonet: --datacarriersize takes a whole number from 7 to 10000, not '5'"},
    };
    for (const auto &c : cases) {
        auto r = in_dir(d.path, c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, std::string(c.first) + "\n" + kUsage) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(d.path));
}

// The bounds themselves are taken (the log dump of a chain db with no log ends at once and
// makes nothing), and --help is the usage on standard output with status 0.
TEST(AppCli, BoundsAreTakenAndHelpIsUsage) {
    vt::TempDir d;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--datacarriersize=7", "--log-dump", "x.db"},
          {"--log-dump", "--datacarriersize=10000", "x.db", "127.0.0.1:65535,[::1]:1,seed.example"},
          {"--log-dump", "--datacarriersize", "100", "x.db"}, {"--log-dump"}, {"--log-dump", "--demo"}}) {
        auto r = in_dir(d.path, args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
    }
    auto r = in_dir(d.path, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(d.path));
}

// Each program prints its usage on standard output for --help and exits 0.
TEST(AppCli, EveryProgramAnswersHelp) {
    for (const char *prog : {"vexonet", "vexonet-indexer", "vexonet-selfcheck"}) {
        auto r = vt::run_cmd({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", vt::program(prog), "--help"});
        EXPECT_EQ(r.status, 0) << prog;
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << prog << ": " << r.out;
        EXPECT_EQ(r.err, "") << prog;
    }
}

// A chain db path the program cannot hold is refused in one line before anything is made;
// a missing folder is made first, so the lock and the launch log are there from the start.
TEST(AppCli, AChainDbPathIsMadeReadyOrRefusedFirst) {
    vt::TempDir d;
    ASSERT_EQ(mkdir((d.path + "/afolder.db").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d.path + "/other").c_str(), 0700), 0);
    const struct {
        std::vector<std::string> args;
        int status;
        const char *err;  // "" when the path is taken
    } cases[] = {
        {{"afolder.db"}, 1, "vexonet: afolder.db is a folder, not a chain db\n"},
        {{"no/such/x.db"}, 1, "vexonet: cannot make the folder no/such: No such file or directory\n"},
        {{"--log-dump", "nodir/x.db"}, 1, "applog: cannot open nodir/x.db.log: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        auto r = in_dir(d.path, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    std::vector<std::string> left;
    for (auto &e : std::filesystem::directory_iterator(d.path)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"afolder.db", "other"}));
    EXPECT_TRUE(std::filesystem::is_empty(d.path + "/afolder.db"));
    // Another user's chain db (root can make one): nothing of ours is made beside it.
    if (geteuid() == 0) {
        std::string theirs = d.path + "/other/theirs.db";
        ASSERT_TRUE(vt::run_cmd({"sh", "-c", "touch '" + theirs + "' && chown 65534 '" + theirs + "'"}).status == 0);
        auto r = in_dir(d.path, {"other/theirs.db"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vexonet: other/theirs.db belongs to another user \xE2\x80\x94 refusing to open it\n");
        left.clear();
        for (auto &e : std::filesystem::directory_iterator(d.path + "/other")) left.push_back(e.path().filename());
        EXPECT_EQ(left, (std::vector<std::string>{"theirs.db"}));
    }
    // A folder that is missing is made, and the log is there at once (no window here: the
    // start ends after it).
    auto r = in_dir(d.path, {"nodir/x.db"});
    EXPECT_NE(r.err.find("---- vexonet boot "), std::string::npos) << r.err;
    struct stat st;
    ASSERT_EQ(stat((d.path + "/nodir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(stat((d.path + "/nodir/x.db.log").c_str(), &st), 0);
}
