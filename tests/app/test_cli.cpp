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
          {"--log-dump", "--datacarriersize=10000", "x.db", "127.0.0.1:65535,[::1]:1,seed.example"}}) {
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
