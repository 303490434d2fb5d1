// The real window under Xvfb: the gallery screenshot (its QR read back by zbarimg) and a
// clipboard round trip with xclip.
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

std::string shots_dir() {
    std::string d = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(d.c_str(), 0755);
    return d;
}

// The GL driver leaves a few bytes in modules it unloads, which the leak checker cannot
// attribute; ui_shot runs without leak checking (the headless tests cover the kit's own code).
std::vector<std::string> ui_shot(std::vector<std::string> args) {
    const char *o = getenv("ASAN_OPTIONS");
    std::string opts = std::string("ASAN_OPTIONS=") + (o && *o ? std::string(o) + ":" : "") + "detect_leaks=0";
    args.insert(args.begin(), {"env", opts, vt::program("tests/ui_shot")});
    return args;
}

}  // namespace

TEST(UiShot, GalleryUnderXvfbWithReadableQr) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string dir = shots_dir(), png = dir + "/gallery.png";
    unlink(png.c_str());
    vt::RunResult r = vt::run_cmd(ui_shot({dir, "gallery"}), uit::SHOT_HANG_S);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "SHOT gallery 700x880\n");
    struct stat st {};
    ASSERT_EQ(stat(png.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 10000);
    if (!have("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) not installed";
    vt::RunResult z = vt::run_cmd({"zbarimg", "--raw", "-q", png}, 60);
    EXPECT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.out, "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN\n");
}

// The window's loop waits for events: no frame until another thread wakes it, then one.
TEST(UiShot, TheLoopWaitsForAWake) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vt::TempDir tmp;
    vt::RunResult r = vt::run_cmd(ui_shot({tmp.path, "idle-wait"}), uit::SHOT_HANG_S);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "IDLE next frame after the wake\nIDLE timed frame\n");
}

TEST(UiShot, UnknownSceneAndUsage) {
    EXPECT_EQ(vt::run_cmd(ui_shot({"/tmp"}), 30).status, 2);
    vt::RunResult r = vt::run_cmd(ui_shot({"/tmp", "no-such-scene"}), 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ui_shot: no scene no-such-scene"), std::string::npos);
}

TEST(UiShot, ClipboardRoundTripWithXclip) {
    if (!have("Xvfb") || !have("xclip")) GTEST_SKIP() << "Xvfb or xclip not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vt::TempDir tmp;
    // The window owns the clipboard; xclip reads it, then takes it over with a text of its own.
    // Each wait polls for its event (the line, a text on the clipboard) up to a generous limit.
    const std::string script =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" \"$1\" \"$2\" clipboard > \"$2/clip.log\" 2>&1 & p=$!\n"
        "i=0; while ! grep -q 'CLIP set' \"$2/clip.log\" && kill -0 $p 2>/dev/null && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done\n"
        "i=0; until t=$(xclip -o -selection clipboard 2>/dev/null) && [ -n \"$t\" ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "printf 'READ:%s\\n' \"$t\"\n"
        "printf 'from xclip\\tend' | xclip -selection clipboard -i >/dev/null 2>&1\n"
        "wait $p; echo rc=$?\n"
        "cat \"$2/clip.log\"\n";
    vt::RunResult r = vt::run_cmd({"sh", "-c", script, "sh", vt::program("tests/ui_shot"), tmp.path}, 400);
    EXPECT_NE(r.out.find("READ:vexonet clipboard \xe2\x9c\x93 \xea\x9d\x9e\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CLIP got from xclip\tend\n"), std::string::npos) << r.out;
}

TEST(UiShot, HideShowAndACancelledQuit) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vt::TempDir tmp;
    vt::RunResult r = vt::run_cmd(ui_shot({tmp.path, "window"}), uit::SHOT_HANG_S);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VISIBLE 1\nVISIBLE 0\nVISIBLE 1\nDPI 1.00\nQUIT ask 1 cancelled\nALIVE\nQUIT ask 2 closes\n");
}

// Every My Names, Name Market and name or market dialog scene: drawn, readable, My Names or
// the Market lit, the folded rows with the register button, the expanded row's actions, and
// each dialog's card over the scrim, rich and poor.
TEST(UiShot, NameAndMarketScenes) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    using uit::SceneCheck;
    using uit::Shot;
    auto reg = [](const Shot &s) { EXPECT_PX(s, 538, 103, COL_ACCENT, 4); };
    std::vector<SceneCheck> checks = {
        {"names", 0, 1, 0, reg},
        {"names-sel", 0, 1, 0, reg},
        // The listed row (third) expanded: its filled "renew" button.
        {"names-listed", 0, 1, 0, [&](const Shot &s) {
             reg(s);
             EXPECT_PX(s, 70, 310, COL_ACCENT, 4);
         }},
        {"names-live", 0, 1, 0, reg},
        {"names-capped", 0, 1, 0, reg},
        {"names-empty", 0, 1, 0, reg},
        {"market", 0, 2},
        {"market-views", 0, 2},
        {"market-empty", 0, 2},
    };
    std::vector<std::string> names;
    for (const char *t : {"renew", "batch", "batch-transfer", "sell", "release", "transfer", "claim", "claim-bad",
                          "bid", "reclaim", "settle", "blocked", "payoffer"})
        for (const char *m : {"rich", "poor"}) names.push_back(std::string("dlg-") + t + "-" + m);
    names.push_back("dlg-sell-at-tip");
    for (const std::string &n : names)
        checks.push_back({n.c_str(), n.rfind("dlg-batch-rich", 0) == 0 || n.rfind("dlg-batch-poor", 0) == 0 ? 364.0f : 344.0f, 0});
    std::vector<const char *> scenes;
    for (const SceneCheck &c : checks) scenes.push_back(c.scene);
    scenes.push_back("--audit");
    for (const char *scale : {"1.25", "2.5"}) {
        const std::string dir = shots_dir() + "/names-" + scale;
        mkdir(dir.c_str(), 0755);
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir, scenes, scale), uit::SHOT_HANG_S);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        uit::check_scenes(dir, r.out, strtof(scale, nullptr), checks);
    }
}
