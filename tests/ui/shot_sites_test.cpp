// Receive, Send, DNS and SSL screenshot scenes under Xvfb at scales 1.25 and 2.5: every
// picture drawn and readable, with its screen or dialog; the Receive QR decodes to the
// address with zbarimg, and "copy address" reaches the X11 clipboard where xclip reads it.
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

// The light square behind a QR code (233,239,216) fills much of the middle column.
void qr_square(const Shot &s) { EXPECT_GT(s.share(COL_BRIGHT, {250, 150, 60, 200}, 2), 0.3); }
// An unreadable picture would pass here too, since at() then returns 0, but check_scenes stops on
// one before it calls this. A share between 0.05 and 0.3 satisfies neither this nor qr_square.
void no_qr(const Shot &s) { EXPECT_LT(s.share(COL_BRIGHT, {250, 150, 60, 200}, 2), 0.05); }

std::vector<SceneCheck> checks() {
    // Fields in order: scene, dialog card width, lit tab, border colour, extra check. The scene
    // name is both ui_shot's argument and the picture's file name. With a width above 0 the tab is
    // ignored, and a border of 0 skips the border check.
    return {
        {"receive", 0, -1, 0, qr_square},
        {"receive-live", 0, -1, 0, qr_square},
        {"receive-nowallet", 0, -1, 0, no_qr},
        {"receive-refused", 0, -1, 0, no_qr},
        // Send: the lime button when everything checks, the disabled one when short.
        {"send", 0, -1, 0, [](const Shot &s) { EXPECT_PX(s, 100, 470, COL_OLIVE, 3); }},
        {"send-poor", 0, -1, 0, [](const Shot &s) { EXPECT_PX(s, 100, 470, COL_BG, 2); }},
        {"send-invalid", 0, -1},
        // The DNS and SSL pages: their card.
        {"dns-demo", 0, 1, 0, [](const Shot &s) { EXPECT_PX(s, 30, 150, COL_CARD, 2); }},
        {"dns-live", 0, 1, 0, [](const Shot &s) { EXPECT_PX(s, 30, 150, COL_CARD, 2); }},
        {"ssl-create", 0, 1},
        {"ssl-list", 0, 1},
        {"ssl-orphan", 0, 1},
        {"dnsrec", 520, 0},
        {"dnsrec-edit", 520, 0},
        {"dnsrec-refused", 520, 0},
        {"clear-zone", 344, 0, COL_WARN},
        {"sslsub", 430, 0},
        {"sslsub-refused", 430, 0},
        {"cert-delete", 400, 0},
    };
}

}  // namespace

TEST(UiShotSites, EverySceneAtTwoScalesAndTheQrDecodes) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string base = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(base.c_str(), 0755);
    std::vector<const char *> scenes;
    // The pointers outlive the temporary vector because they point at string literals.
    for (const SceneCheck &c : checks()) scenes.push_back(c.scene);
    scenes.push_back("--audit");
    for (const char *scale : {"1.25", "2.5"}) {
        const std::string dir = base + "/sites-" + scale;
        mkdir(dir.c_str(), 0755);
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir, scenes, scale), uit::SHOT_HANG_S);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        uit::check_scenes(dir, r.out, strtof(scale, nullptr), checks());
        // Without zbarimg the picture checks above still count. Comparing the whole output also
        // requires that exactly one code is found in the screenshot.
        if (have("zbarimg")) {
            vt::RunResult z = vt::run_cmd({"zbarimg", "--raw", "-q", dir + "/receive-live.png"}, 60);
            EXPECT_EQ(z.out, "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN\n") << scale << z.err;
            z = vt::run_cmd({"zbarimg", "--raw", "-q", dir + "/receive.png"}, 60);
            EXPECT_EQ(z.out, "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL\n") << scale << z.err;
        }
    }
}

TEST(UiShotSites, CopyAddressReachesTheClipboard) {
    if (!have("Xvfb") || !have("xclip")) GTEST_SKIP() << "Xvfb or xclip not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vt::TempDir tmp;
    // X11 clipboard text is served by the program that owns it, so ui_shot runs in the background
    // and must still be alive when xclip reads. The first loop waits for 'CLIP set' in the log,
    // sleeping at most 3000 * 0.05 = 150 s, and ends early if the program exits; the second
    // retries xclip for up to 600 * 0.05 = 30 s of sleep. Then 'done' replaces the clipboard, and
    // wait collects the exit code.
    const std::string script =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" \"$1\" \"$2\" receive-copy > \"$2/clip.log\" 2>&1 & "
        "p=$!\n"
        "i=0; while ! grep -q 'CLIP set' \"$2/clip.log\" && kill -0 $p 2>/dev/null && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done\n"
        "i=0; until t=$(xclip -o -selection clipboard 2>/dev/null) && [ -n \"$t\" ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "printf 'READ:%s\\n' \"$t\"\n"
        "printf 'done' | xclip -selection clipboard -i >/dev/null 2>&1\n"
        "wait $p; echo rc=$?\n"
        "cat \"$2/clip.log\"\n";
    // The arguments after the script become $0 (sh), $1 (the program) and $2 (the directory).
    vt::RunResult r = vt::run_cmd({"sh", "-c", script, "sh", vt::program("tests/ui_shot"), tmp.path}, 400);
    // The newline in the pattern makes a longer clipboard text fail.
    EXPECT_NE(r.out.find("READ:PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out;
}
