// The harness's text commands, as other tools and tests drive them.
#include <gtest/gtest.h>

#include "common/test_util.h"
#include "text/strings.h"

namespace {
// Runs the harness program as a child process, with the given words after its path and a limit of
// 30 seconds. The test compares its output and exit status: 0 for a printed result, 1 for a
// refused amount, 2 for an unknown formatter name.
vt::RunResult harness(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {vt::program("tests/wallet_harness")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt::run_cmd(argv, 30);
}
} // namespace

TEST(HarnessTexts, StrAndFmt) {
    auto r = harness({"str", std::to_string(STR_OPS_GATE_FULL)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "the op queue is full — wait for the next block\n");
    r = harness({"str", "526"});
    EXPECT_EQ(r.out, "…\n");
    r = harness({"fmt", "amount", "-9223372036854775808"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-92,233,720,368.54775808\n");
    r = harness({"fmt", "amount4_sp", "99995000"});
    EXPECT_EQ(r.out, "1 Ꝟ\n");
    r = harness({"fmt", "addr_short", "abcdefghijklmn"});
    EXPECT_EQ(r.out, "abcdef…jklmn\n");
    // The parsed amount is printed as a bare count of units; this one is INT64_MAX. One unit more,
    // next, prints nothing.
    r = harness({"fmt", "parse_amount", "92233720368.54775807"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "9223372036854775807\n");
    r = harness({"fmt", "parse_amount", "92233720368.54775808"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    r = harness({"fmt", "nosuch", "1"});
    EXPECT_EQ(r.status, 2);
}
