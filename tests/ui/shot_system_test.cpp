// Screenshots of Discover, Settings, Peers and the wallet and system dialogs under Xvfb at
// scales 1.25 and 2.5: every scene is written, and the grid shows a fetched icon.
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

const char *const SCENES[] = {
    "discover-demo",   "discover-scanning", "discover-grid", "discover-identicons", "discover-nomatch",
    "settings-demo",   "settings-missing",  "settings-present", "settings-note",    "peers-demo",
    "peers-64",        "peers-walking",     "consent",       "consent-repair",      "backup-reminder",
    "phrase",          "restore-empty",     "restore-invalid", "restore-valid",     "restore-result",
    "already-open",    "settings-nohelper", "consent-nohelper",
};

// Pixels of the warning colour's hue (217, 119, 87: red well above green and blue, also
// where a thin glyph is blended into the background) inside a logical rectangle.
int warn_pixels(const std::string &png, float x0, float y0, float x1, float y1, float scale) {
    int w, h, n;
    unsigned char *d = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!d) return -1;
    int count = 0;
    for (int y = (int)(y0 * scale); y < (int)(y1 * scale) && y < h; y++)
        for (int x = (int)(x0 * scale); x < (int)(x1 * scale) && x < w; x++) {
            const unsigned char *p = d + (y * w + x) * 3;
            if (p[0] - p[1] > 40 && p[0] - p[2] > 60) count++;
        }
    stbi_image_free(d);
    return count;
}

}  // namespace

TEST(UiShotSystem, EveryScreenAndDialogSceneAtTwoScales) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string base = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(base.c_str(), 0755);
    for (const char *scale : {"1.25", "2.5"}) {
        const std::string dir = base + "/system-" + scale;
        mkdir(dir.c_str(), 0755);
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir, SCENES, scale), 300);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const char *s : SCENES) {
            EXPECT_NE(r.out.find(std::string("SHOT ") + s + " "), std::string::npos) << s;
            struct stat st {};
            EXPECT_EQ(stat((dir + "/" + s + ".png").c_str(), &st), 0) << s;
        }
        const float sc = strtof(scale, nullptr);
        // Centre of the first card's icon box: the fetched icon, not the card's fill.
        auto icon = px(dir + "/discover-grid.png", 54, 182, sc);
        ASSERT_EQ(icon.size(), 3u);
        EXPECT_NE(icon, (std::vector<int>{33, 35, 27}));
        EXPECT_NE(icon, (std::vector<int>{41, 44, 33}));
        // Without the package's helper, the line under the web-access switch and the consent
        // dialog's reason line are drawn in the warning colour; with it, neither is.
        EXPECT_GT(warn_pixels(dir + "/settings-nohelper.png", 15, 310, 330, 335, sc), 100);
        EXPECT_EQ(warn_pixels(dir + "/settings-missing.png", 15, 310, 330, 335, sc), 0);
        EXPECT_GT(warn_pixels(dir + "/consent-nohelper.png", 65, 440, 380, 465, sc), 100);
        EXPECT_EQ(warn_pixels(dir + "/consent.png", 65, 440, 380, 465, sc), 0);
    }
}
