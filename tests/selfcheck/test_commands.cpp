// The vexonet-selfcheck commands as a user runs them: usage, exit statuses, outputs.
#include <string>

#include "common/test_util.h"

namespace {

// Runs the vexonet-selfcheck program with various argument lists and checks exit status, output
// and error text. The tests go through sc, which puts the program path in front of the arguments
// and passes on a timeout, and field then picks single key=value entries out of the captured
// output. Usage errors must give status 2 and leave the output empty. Several tests compare whole
// outputs of separate runs, so anything that varies between runs, such as a timing, would break
// them if the program printed it.
vt::RunResult sc(const std::vector<std::string> &args, int timeout = 120) {
    std::vector<std::string> argv{vt::program("vexonet-selfcheck")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_cmd(argv, timeout);
}

// Finds the first "key=" and returns the text up to the next space or newline, or "" if the key is
// absent. In "blocks=0 fork=0" the key "fork" is found at 9, the value starts at 14 and "0" comes
// back. The search is for a plain substring, so a key that is also the tail of an earlier one
// would match there first.
std::string field(const std::string &out, const std::string &key) {
    size_t at = out.find(key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    return out.substr(at, out.find_first_of(" \n", at) - at);
}

// Expected from reorg, meta and fuzz alike when the count is 0, so a change to the digest of an
// empty state is made here once for all three.
const char EMPTY_STATE[] = "0967073bc100b3e1e16833c03f3277dcd7d5076c77a98d6b3ce9ce4aae8ec298";

}  // namespace

TEST(SelfcheckCli, UsageErrors) {
    const std::string prog = vt::program("vexonet-selfcheck");
    struct Case {
        // Words after the program name, which sc adds itself.
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{}, "usage: " + prog + " <command> [args]\n"},
        {{"nosuch"}, "unknown command: nosuch\n"},
        {{"fuzz", "1"}, "usage: " + prog + " fuzz <seed> <count> [--cov]\n"},
        {{"bfuzz"}, "usage: " + prog + " bfuzz <seed> <count> [--cov]\n"},
        {{"properties", "1"}, "usage: " + prog + " properties <seed> <count>\n"},
        {{"reorg", "1"}, "usage: " + prog + " reorg <seed> <count>\n"},
        {{"reorgfuzz", "1"}, "usage: " + prog + " reorgfuzz <seed> <count>\n"},
        {{"meta", "1"}, "usage: " + prog + " meta <seed> <count>\n"},
        // Extra words are refused, never ignored: each command with one word too many.
        {{"fuzz", "1", "10", "extra"}, "usage: " + prog + " fuzz <seed> <count> [--cov]\n"},
        {{"bfuzz", "1", "5", "--bogus"}, "usage: " + prog + " bfuzz <seed> <count> [--cov]\n"},
        {{"fuzz", "1", "5", "--cov", "--cov"}, "usage: " + prog + " fuzz <seed> <count> [--cov]\n"},
        {{"properties", "1", "5", "x"}, "usage: " + prog + " properties <seed> <count>\n"},
        {{"reorg", "1", "5", "x"}, "usage: " + prog + " reorg <seed> <count>\n"},
        {{"reorgfuzz", "1", "5", "x"}, "usage: " + prog + " reorgfuzz <seed> <count>\n"},
        {{"meta", "1", "5", "x"}, "usage: " + prog + " meta <seed> <count>\n"},
        {{"coverage", "1", "5", "x"}, "usage: " + prog + " coverage [seed] [count]\n"},
        {{"ecmh", "extra"}, "usage: " + prog + " ecmh\n"},
    };
    for (const auto &c : cases) {
        auto r = sc(c.args);
        EXPECT_EQ(r.status, 2) << c.usage;
        EXPECT_EQ(r.out, "") << c.usage;
        // With position 0, rfind matches only at the start: the error text must begin with this
        // line but may go on after it.
        EXPECT_EQ(r.err.rfind(c.usage, 0), 0u) << r.err;
    }
}

// Seeds and counts are numbers or a usage error: nothing negative (which would wrap to a
// budget that runs until killed), nothing past 64 bits, no trailing junk, no letters (which
// read as 0 and made `meta 1 x` report a check of nothing as passing).
TEST(SelfcheckCli, SeedsAndCountsAreParsedStrictly) {
    const std::string prog = vt::program("vexonet-selfcheck");
    // Each command with one of the refused forms, in the seed or the count.
    struct Case {
        // Some rows sit right at a limit: 18446744073709551616 is 2^64, one more than 64 bits
        // hold; "08" has the octal prefix but 8 is no octal digit; "0x" is a prefix without
        // digits. " 5" and "+5" are forms that strtoull would accept, so they show that the parser
        // is stricter than that.
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"fuzz", "x", "10"}, "usage: " + prog + " fuzz <seed> <count> [--cov]\n"},
        {{"bfuzz", "1", "-1"}, "usage: " + prog + " bfuzz <seed> <count> [--cov]\n"},
        {{"properties", "1", "18446744073709551616"}, "usage: " + prog + " properties <seed> <count>\n"},
        {{"reorg", "12x", "10"}, "usage: " + prog + " reorg <seed> <count>\n"},
        {{"reorgfuzz", "1", " 5"}, "usage: " + prog + " reorgfuzz <seed> <count>\n"},
        {{"meta", "1", "x"}, "usage: " + prog + " meta <seed> <count>\n"},
        {{"coverage", "+5"}, "usage: " + prog + " coverage [seed] [count]\n"},
        {{"coverage", "1", "0x"}, "usage: " + prog + " coverage [seed] [count]\n"},
        {{"meta", "08", "1"}, "usage: " + prog + " meta <seed> <count>\n"},
    };
    for (const auto &c : cases) {
        // Half the default timeout is enough, because a refused command has no work to do.
        auto r = sc(c.args, 60);
        // The label reads args[1], so each row here needs at least two words.
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[0];
        // Unlike in UsageErrors the whole error text must match, so nothing may follow the usage
        // line.
        EXPECT_EQ(r.err, c.usage) << c.args[0];
    }
    // 2^64 - 1 has to pass as a seed; the count of 0 keeps the run down to the parsing.
    auto r = sc({"meta", "18446744073709551615", "0"});  // the largest seed is a seed
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SelfcheckCli, EmptyBudgetGivesEmptyState) {
    auto r = sc({"reorg", "5", "0"});
    EXPECT_EQ(r.status, 0);
    // Only the first line is compared here. Even without blocks reorg reports 6 checks, whereas
    // meta below reports 0.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "blocks=0 fork=0 checks=6 failures=0");
    EXPECT_EQ(field(r.out, "D_full"), EMPTY_STATE);
    EXPECT_EQ(field(r.out, "S_fork"), EMPTY_STATE);
    EXPECT_EQ(field(r.out, "D_alt"), EMPTY_STATE);
    r = sc({"meta", "5", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("blocks=0 checks=0 failures=0\nstate_digest=") + EMPTY_STATE + "\n");
    r = sc({"fuzz", "0x10", "0", "--cov"});
    EXPECT_EQ(r.status, 0);
    // With --cov the counter line is printed even for an empty run, with each counter at 0. The
    // text is compared exactly, so renaming, adding or reordering a counter means changing it here
    // too.
    EXPECT_EQ(r.out,
              std::string("txs=0\ninput_digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                          "state_digest=") +
                  EMPTY_STATE +
                  "\ndecode_cov: ignore=0 renewname=0 transfername=0 commit=0 claim=0 renew=0 "
                  "transfer=0 sell=0 reserve=0 settle=0 release=0 releasename=0 sellto=0 pay=0 as=0 "
                  "trade=0\n");
}

// Only the exact flag adds the coverage line; a near miss is a usage error that runs nothing.
TEST(SelfcheckCli, CovOnlyWithExactFlag) {
    auto a = sc({"fuzz", "3", "50"});
    auto b = sc({"fuzz", "3", "50", "--cov"});
    auto typo = sc({"fuzz", "3", "50", "--cover"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(a.out.find("decode_cov"), std::string::npos);
    // The plain output must be a prefix of the one with --cov: the flag may only append, and must
    // not alter the run or its digests.
    EXPECT_EQ(b.out.rfind(a.out, 0), 0u);
    EXPECT_NE(b.out.find("\ndecode_cov: ignore="), std::string::npos);
    EXPECT_EQ(typo.status, 2);
    EXPECT_EQ(typo.out, "");
}

TEST(SelfcheckCli, SeedBases) {
    auto dec = sc({"properties", "16", "200"});
    auto hex = sc({"properties", "0x10", "200"});
    // Octal 020 is 2*8 = 16 and 0310 is 3*64 + 1*8 = 200, so all three runs have the same seed and
    // count.
    auto oct = sc({"properties", "020", "0310"});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, hex.out);
    EXPECT_EQ(dec.out, oct.out);
}

TEST(SelfcheckCli, EcmhVectors) {
    auto a = sc({"ecmh"});
    auto b = sc({"ecmh"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out.rfind("ecmh ECMHv1\nh2c empty ctr=", 0), 0u);
    // The identity prints as 66 zero digits, which is 33 bytes in hex.
    EXPECT_NE(a.out.find("\nidentity " + std::string(66, '0') + "\n"), std::string::npos);
    EXPECT_NE(a.out.find("\ncommutative 1\ninverse_roundtrip 1\ncombined "), std::string::npos);
    // The leading newline ties each label to the start of a line.
    for (const char *l : {"\nh2c a ctr=", "\nh2c vexo ctr=", "\nh2c doge ctr=", "\nh2c ff32 ctr=",
                          "\nh2c z32 ctr=", "\nsum 0"})
        EXPECT_NE(a.out.find(l), std::string::npos) << l;
}
