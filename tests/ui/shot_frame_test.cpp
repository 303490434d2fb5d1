// The frame's screenshot scenes under Xvfb at scales 1.25 and 2.5: every scene is written,
// and the pictures carry the frame's bands (title strip, status bar) in their colours.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "tests/ui/shot_util.h"
#include "tests/ui/xvfb.h"

namespace {

using uit::have;
using uit::px;

std::vector<std::string> ui_shot(std::vector<std::string> args) {
    const char *o = getenv("ASAN_OPTIONS");
    std::string opts = std::string("ASAN_OPTIONS=") + (o && *o ? std::string(o) + ":" : "") + "detect_leaks=0";
    args.insert(args.begin(), {"env", opts, vt::program("tests/ui_shot")});
    return args;
}

const char *const SCENES[] = {
    "frame-discover",  "frame-names",     "frame-market",  "frame-receive",   "frame-send",
    "frame-dns",       "frame-ssl",       "frame-peers",   "frame-settings",  "frame-view9",
    "status-building", "status-sent",     "status-failed", "status-parked",   "status-degraded",
    "status-release",  "status-idle",     "status-narrow", "balance",         "balance-live",
    "selection-demo",  "selection-live",  "selection-none", "dialog-standard", "dialog-warning",
    "dialog-accent",   "dialog-pale",     "dialog-consent", "dialog-darkwarn", "dialog-refused",
};

}  // namespace

TEST(UiShotFrame, EveryFrameSceneAtTwoScales) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string base = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(base.c_str(), 0755);
    for (const char *scale : {"1.25", "2.5"}) {
        const std::string dir = base + "/frame-" + scale;
        mkdir(dir.c_str(), 0755);
        std::vector<std::string> args = {dir};
        for (const char *s : SCENES) args.push_back(s);
        args.push_back("--scale");
        args.push_back(scale);
        vt::RunResult r = vt::run_cmd(ui_shot(args), 300);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const float sc = strtof(scale, nullptr);
        const int w = (int)(560 * sc + 0.5f), h = (int)(704 * sc + 0.5f);
        for (const char *s : SCENES) {
            EXPECT_NE(r.out.find(std::string("SHOT ") + s + " " + std::to_string(w) + "x" + std::to_string(h) + "\n"),
                      std::string::npos)
                << s;
            const std::string png = dir + "/" + s + ".png";
            struct stat st {};
            ASSERT_EQ(stat(png.c_str(), &st), 0) << png;
        }
        // The status bar's fill at its left end and the window's fill in the title strip.
        EXPECT_EQ(px(dir + "/status-idle.png", 4, 704 - 3, sc), (std::vector<int>{21, 23, 15}));
        EXPECT_EQ(px(dir + "/status-idle.png", 4, 10, sc), (std::vector<int>{25, 26, 22}));
    }
}
