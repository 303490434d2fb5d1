// The frame's screenshot scenes under Xvfb at scales 1.25 and 2.5: every picture is drawn
// and readable, shows its screen with the right tab lit or its dialog's card (in the
// dialog's border colour) over the scrim, and the status bar's dot takes the colour of the
// op's state.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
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

// The status popup's card, right above the status bar (in its right padding: no text there).
std::function<void(const Shot &)> popup_card() {
    return [](const Shot &s) { EXPECT_PX(s, 545, uit::SHOT_H - 45, tk_rgb(29, 31, 24), 3); };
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
        {"status-claim-due", 0, 0, 0, dot(COL_ACCENT)},
        {"status-cut", 0, 0, 0, dot(COL_WARN)},
        {"status-cut-popup", 0, 0, 0, popup_card()},
        // The chain's faults: the bar, and the status popup of each, its card over the bar.
        {"status-chain-damaged", 0, 0},
        {"status-chain-damaged-popup", 0, 0, 0, popup_card()},
        {"status-chain-unopenable-popup", 0, 0, 0, popup_card()},
        {"status-chain-readonly-popup", 0, 0, 0, popup_card()},
        {"status-chain-dberror-popup", 0, 0, 0, popup_card()},
        {"status-chain-nopeer-popup", 0, 0, 0, popup_card()},
        {"status-chain-other-popup", 0, 0, 0, popup_card()},
        {"status-chain-unreachable-popup", 0, 0, 0, popup_card()},
        {"status-chain-diskfull-popup", 0, 0, 0, popup_card()},
        {"status-chain-peerbad-popup", 0, 0, 0, popup_card()},
        {"status-chain-peerlost-popup", 0, 0, 0, popup_card()},
        {"status-chain-cannotserve-popup", 0, 0, 0, popup_card()},
        {"status-chain-rollback-popup", 0, 0, 0, popup_card()},
        {"status-chain-broken-popup", 0, 0, 0, popup_card()},
        {"balance-live-damaged", 0, 0, 0, [](const Shot &s) { EXPECT_PX(s, 500, 140, tk_rgb(29, 31, 24), 3); }},
        {"names-claims", 0, 1},
        {"balance-live-unsent", 0, 0, 0, [](const Shot &s) { EXPECT_PX(s, 500, 140, tk_rgb(29, 31, 24), 3); }},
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
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir, scenes, scale), uit::SHOT_HANG_S);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        uit::check_scenes(dir, r.out, strtof(scale, nullptr), checks());
    }
}

// The audit's edge check: a check box outlined as My Names drew it before (1.41:1 on its
// row) and a switch that draws no edge fail it, naming the control; the control edge colour
// passes. Then the real screens: the My Names check boxes, Settings' switches and the fields
// and steppers of the dialogs reach 3:1 (check_scenes in every screenshot test).
TEST(UiShotFrame, ContrastAuditChecksControlEdges) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vt::TempDir dir;
    vt::RunResult r =
        vt::run_cmd(uit::shot_args(dir.path, std::vector<const char *>{"audit-edge", "audit-faint", "audit-bare", "--audit"}, "1.25"), uit::SHOT_HANG_S);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto ac = uit::audits(r.out, "AUDITC");
    struct {
        const char *scene;
        double lo, hi;
        const char *what;
    } cases[] = {
        {"audit-edge", 3.0, 5.0, "edge check box"},
        {"audit-faint", 1.3, 1.6, "old check box"},
        {"audit-bare", 1.0, 1.01, "bare switch"},
    };
    for (auto &c : cases) {
        auto it = ac.find(c.scene);
        ASSERT_NE(it, ac.end()) << c.scene << "\n" << r.out;
        EXPECT_GE(it->second, c.lo) << c.scene;
        EXPECT_LE(it->second, c.hi) << c.scene;
        const size_t at = r.out.find(std::string("AUDITC ") + c.scene + " ");
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_EQ(line.substr(line.size() - strlen(c.what)), c.what) << line;
    }
    // Texts keep their own audit; a scene without controls prints no edge line.
    EXPECT_EQ(uit::audits(r.out).count("audit-faint"), 1u);
}

// Control edges as drawn: at scales 1, 1.25, 1.5 and 2 every side of every kind of control
// (check boxes, text fields, switches, choices, steppers) measures 3:1 or better from the
// pixels of the real window, and a 1-unit outline shows its whole colour (the audit's check box
// drawn as it measures in colour) instead of spreading over two pixels at part strength. The
// faint old check box stays below 3:1: the pixel audit sees a faint edge.
TEST(UiShotFrame, ControlEdgesAsDrawnAtFourScales) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::vector<const char *> scenes = {"audit-edge", "audit-faint",    "names-sel", "ssl-create", "frame-settings",
                                              "dnsrec",     "dlg-renew-rich", "send",      "market",     "--audit"};
    const char *const kinds[] = {"check box", "text field", "switch", "choice", "stepper", "edge check box"};
    const char *const sides[] = {"left", "right", "top", "bottom"};
    for (const char *scale : {"1.0", "1.25", "1.5", "2.0"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        vt::TempDir dir;
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir.path, scenes, scale), uit::SHOT_HANG_S);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // "AUDITP <scene> <ratio> edge=.. bg=.. <side> <what>": the lowest per kind and side.
        std::map<std::string, double> drawn;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("AUDITP ", 0) != 0) continue;
            std::istringstream l(line.substr(7));
            std::string scene, edge, bg, side, what, word;
            double ratio = 0;
            l >> scene >> ratio >> edge >> bg >> side;
            while (l >> word) what += (what.empty() ? "" : " ") + word;
            const std::string key = what + "/" + side;
            if (!drawn.count(key) || ratio < drawn[key]) drawn[key] = ratio;
        }
        for (const char *k : kinds)
            for (const char *s : sides) {
                const std::string key = std::string(k) + "/" + s;
                ASSERT_TRUE(drawn.count(key)) << key << " not measured\n" << r.out;
                EXPECT_GE(drawn[key], 3.0) << key << "\n" << r.out;
            }
        for (const char *s : sides) EXPECT_LT(drawn[std::string("old check box/") + s], 3.0);
        // The outline drawn at full strength: its pixels measure as its colour does.
        const auto colour = uit::audits(r.out, "AUDITC");
        ASSERT_TRUE(colour.count("audit-edge")) << r.out;
        for (const char *s : sides)
            EXPECT_NEAR(drawn[std::string("edge check box/") + s], colour.at("audit-edge"), 0.05) << s;
    }
}
