// Screenshots of Discover, Settings, Peers and the wallet and system dialogs under Xvfb at
// scales 1.25 and 2.5: every picture is drawn and readable, shows its screen or its dialog's
// card, the grid a fetched icon, and the restore dialog's phrase over two lines.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "tests/ui/shot_checks.h"
#include "tests/ui/shot_util.h"
#include "tests/ui/xvfb.h"
#include "ui/ui.h"

namespace {

using uit::have;
using uit::SceneCheck;
using uit::Shot;

// The restore dialog's phrase box: text on its second line (the phrase wraps).
void second_line(const Shot &s) { EXPECT_GT(s.brightest(324, 72, 230), 500); }

std::vector<SceneCheck> checks() {
    return {
        {"discover-demo", 0, 0},
        {"discover-scanning", 0, 0},
        // Centre of the first card's icon box: the fetched icon, not the card's fill.
        {"discover-grid", 0, 0, 0,
         [](const Shot &s) {
             const tk_col icon = s.at(54, 182);
             EXPECT_NE(icon, tk_rgb(33, 35, 27));
             EXPECT_NE(icon, tk_rgb(41, 44, 33));
         }},
        {"discover-identicons", 0, 0},
        {"discover-nomatch", 0, 0},
        {"settings-demo", 0, -1},
        {"settings-missing", 0, -1},
        {"settings-present", 0, -1},
        {"settings-note", 0, -1},
        {"peers-demo", 0, -1},
        {"peers-64", 0, -1},
        {"peers-walking", 0, -1},
        {"consent", 470, 0},
        {"consent-repair", 470, 0},
        {"backup-reminder", 470, 0, DLG_DARKWARN},
        {"phrase", 460, 0},
        {"restore-empty", 480, 0},
        {"restore-invalid", 480, 0},
        {"restore-valid", 480, 0, 0, second_line},
        {"restore-result", 440, 0},
        {"already-open", 430, 0, DLG_DARKWARN},
        {"settings-nohelper", 0, -1},
        {"consent-nohelper", 470, 0},
        {"consent-failed", 470, 0},
        {"settings-failed", 0, -1},
        {"settings-notray", 0, -1},
        {"settings-nopolkit", 0, -1},
        {"consent-noagent", 470, 0},
    };
}

// Pixels of the warning colour's hue (red well above green and blue, also where a thin glyph
// is blended into the background) inside a logical rectangle.
int warn_pixels(const Shot &s, float x0, float y0, float x1, float y1) {
    int count = 0;
    for (float y = y0; y < y1; y += 1 / s.sc)
        for (float x = x0; x < x1; x += 1 / s.sc) {
            const tk_col c = s.at(x, y);
            const int r = c & 255, g = (c >> 8) & 255, b = (c >> 16) & 255;
            count += r - g > 40 && r - b > 60;
        }
    return count;
}

}  // namespace

TEST(UiShotSystem, EveryScreenAndDialogSceneAtTwoScales) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string base = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(base.c_str(), 0755);
    std::vector<const char *> scenes;
    for (const SceneCheck &c : checks()) scenes.push_back(c.scene);
    scenes.push_back("--audit");
    for (const char *scale : {"1.25", "2.5"}) {
        const std::string dir = base + "/system-" + scale;
        mkdir(dir.c_str(), 0755);
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir, scenes, scale), uit::SHOT_HANG_S);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        uit::check_scenes(dir, r.out, strtof(scale, nullptr), checks());
        // Without the package's helper, the line under the web-access switch and the consent
        // dialog's reason line are drawn in the warning colour; with it, neither is.
        const float sc = strtof(scale, nullptr);
        auto warn = [&](const char *scene, float x0, float y0, float x1, float y1) {
            return warn_pixels(Shot(dir + "/" + scene + ".png", sc), x0, y0, x1, y1);
        };
        EXPECT_GT(warn("settings-nohelper", 15, 310, 330, 335), 100);
        EXPECT_EQ(warn("settings-missing", 15, 310, 330, 335), 0);
        EXPECT_GT(warn("consent-nohelper", 65, 440, 380, 465), 100);
        EXPECT_EQ(warn("consent", 65, 440, 380, 465), 0);
        // A helper that failed: the dialog's lines above its footer and the line under the
        // switch, in the warning colour.
        EXPECT_GT(warn("consent-failed", 65, 428, 490, 466), 300);
        EXPECT_EQ(warn("consent", 65, 428, 490, 466), 0);
        EXPECT_GT(warn("settings-failed", 15, 310, 545, 345), 300);
        EXPECT_GT(warn("settings-nopolkit", 15, 310, 545, 345), 300);
        EXPECT_GT(warn("consent-noagent", 65, 428, 490, 466), 300);
    }
}
