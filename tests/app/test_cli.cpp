#include "common/test_util.h"

TEST(AppCli, UsageOnUnknownArguments) {
    auto r = vt::run_cmd({vt::program("vexonet"), "--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: vexonet"), std::string::npos);
}
