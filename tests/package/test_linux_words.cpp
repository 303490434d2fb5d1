// The programs the package ships speak of what Linux does: no line they write names a
// macOS mechanism (pf, launchd, the keychain, /etc/resolver, application delegates).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/test_util.h"

TEST(LinuxWords, ShippedProgramsNameNoMacOsMechanism) {
    static const char *const kWords[] = {
        "applicationWillTerminate", "pf rdr",          "pf :443",        "/etc/resolver/", "pf.anchors",
        "pf.conf",                  "launchctl",       "LaunchAgents",   "login.keychain", "keychain refused",
        "keychain item",            "keychain store",  "scutil",         "/usr/bin/open",  "pf=%d",
    };
    for (const char *prog : {"vexonet", "vexonet-indexer"}) {
        SCOPED_TRACE(prog);
        std::vector<uint8_t> bin = vt::read_file(vt::program(prog));
        ASSERT_GT(bin.size(), 100000u);
        for (const char *w : kWords) {
            std::string word(w);
            auto at = std::search(bin.begin(), bin.end(), word.begin(), word.end());
            EXPECT_TRUE(at == bin.end()) << "\"" << word << "\" in " << prog;
        }
    }
}
