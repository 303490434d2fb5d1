// The frame's screenshot scenes under Xvfb at scales 1.25 and 2.5: every picture is drawn
// and readable, shows its screen with the right tab lit or its dialog's card (in the
// dialog's border colour) over the scrim, and the status bar's dot takes the colour of the
// op's state.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "tests/ui/shot_checks.h"
#include "tests/ui/shot_util.h"
#include "tests/ui/xvfb.h"

namespace {

using uit::have;
using uit::SceneCheck;
using uit::Shot;

// The status bar's dot at (15, H − 12) in this colour.
std::function<void(const Shot &)> dot(tk_col c) {
    return [c](const Shot &s) { EXPECT_PX(s, 15, uit::SHOT_H - 12, c, 6); };
}

const tk_col REGISTER_BTN = COL_ACCENT;  // My Names' "+ register a name"

std::vector<SceneCheck> checks() {
    return {
        {"frame-discover", 0, 0},
        {"frame-names", 0, 1, 0, [](const Shot &s) { EXPECT_PX(s, 538, 103, REGISTER_BTN, 4); }},
        {"frame-market", 0, 2},
        {"frame-receive", 0, -1},
        {"frame-send", 0, -1},
        {"frame-dns", 0, 1},
        {"frame-ssl", 0, 1},
        {"frame-peers", 0, -1},
        {"frame-settings", 0, -1},
        {"frame-view9", 0, -1},  // draws Discover, lights no tab
        {"status-building", 0, 0, 0, dot(COL_ACCENT)},
        {"status-sent", 0, 0, 0, dot(COL_OLIVE)},
        {"status-failed", 0, 0, 0, dot(COL_WARN)},  // never the green of work going on
        {"status-parked", 0, 0, 0, dot(COL_ACCENT)},
        {"status-degraded", 0, 0, 0, dot(COL_WARN)},
        {"status-release", 0, 0, 0, dot(COL_ACCENT)},
        {"status-idle", 0, 0, 0,
         [](const Shot &s) {
             for (tk_col c : {COL_ACCENT, COL_OLIVE, COL_WARN}) EXPECT_FALSE(uit::near(s.at(15, uit::SHOT_H - 12), c, 30));
         }},
        {"status-narrow", 0, 0, 0, dot(COL_WARN)},
        // The balance popup: its card under the chip.
        {"balance", 0, 0, 0, [](const Shot &s) { EXPECT_PX(s, 500, 140, tk_rgb(29, 31, 24), 3); }},
        {"balance-live", 0, 0, 0, [](const Shot &s) { EXPECT_PX(s, 500, 140, tk_rgb(29, 31, 24), 3); }},
        {"selection-demo", 0, 1},
        {"selection-live", 0, 1},
        {"selection-none", 0, 1},
        {"dialog-standard", 344, 0, COL_BORDER},
        {"dialog-warning", 344, 0, COL_WARN},
        {"dialog-accent", 344, 0, COL_ACCENT},
        {"dialog-pale", 344, 0, COL_OLIVE},
        {"dialog-consent", 470, 0},
        {"dialog-darkwarn", 430, 0},
        // The refusal as the reason line, in the warning colour, above the footer.
        {"dialog-refused", 344, 0, COL_BORDER,
         [](const Shot &s) { EXPECT_TRUE(s.has(COL_WARN, {126, 358, 300, 20}, 50)); }},
    };
}

}  // namespace

TEST(UiShotFrame, EveryFrameSceneAtTwoScales) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string base = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(base.c_str(), 0755);
    std::vector<const char *> scenes;
    for (const SceneCheck &c : checks()) scenes.push_back(c.scene);
    scenes.push_back("--audit");
    for (const char *scale : {"1.25", "2.5"}) {
        const std::string dir = base + "/frame-" + scale;
        mkdir(dir.c_str(), 0755);
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir, scenes, scale), 300);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        uit::check_scenes(dir, r.out, strtof(scale, nullptr), checks());
    }
}
