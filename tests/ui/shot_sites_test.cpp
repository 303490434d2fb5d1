// Receive, Send, DNS and SSL screenshot scenes under Xvfb at scales 1.25 and 2.5; the
// Receive QR decodes to the address with zbarimg, and "copy address" reaches the X11
// clipboard where xclip reads it.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "tests/ui/shot_util.h"
#include "tests/ui/xvfb.h"

namespace {

using uit::have;

const char *const SCENES[] = {
    "receive",     "receive-live", "receive-nowallet", "receive-refused", "send",          "send-poor",
    "send-invalid", "dns-demo",    "dns-live",         "ssl-create",      "ssl-list",      "ssl-orphan",
    "dnsrec",      "dnsrec-edit",  "dnsrec-refused",   "clear-zone",      "sslsub",        "sslsub-refused",
    "cert-delete",
};

}  // namespace

TEST(UiShotSites, EverySceneAtTwoScalesAndTheQrDecodes) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string base = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(base.c_str(), 0755);
    for (const char *scale : {"1.25", "2.5"}) {
        const std::string dir = base + "/sites-" + scale;
        mkdir(dir.c_str(), 0755);
        vt::RunResult r = vt::run_cmd(uit::shot_args(dir, SCENES, scale), 300);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const float sc = strtof(scale, nullptr);
        const int w = (int)(560 * sc + 0.5f), h = (int)(704 * sc + 0.5f);
        for (const char *s : SCENES)
            EXPECT_NE(r.out.find(std::string("SHOT ") + s + " " + std::to_string(w) + "x" + std::to_string(h) + "\n"),
                      std::string::npos)
                << s;
        if (have("zbarimg")) {
            vt::RunResult z = vt::run_cmd({"zbarimg", "--raw", "-q", dir + "/receive-live.png"}, 60);
            EXPECT_EQ(z.out, "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN\n") << scale << z.err;
        }
    }
}

TEST(UiShotSites, CopyAddressReachesTheClipboard) {
    if (!have("Xvfb") || !have("xclip")) GTEST_SKIP() << "Xvfb or xclip not installed";
    uit::Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string script =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" \"$1\" \"$2\" receive-copy > \"$2/clip.log\" 2>&1 & "
        "p=$!\n"
        "i=0; while ! grep -q 'CLIP set' \"$2/clip.log\" && kill -0 $p 2>/dev/null && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done\n"
        "i=0; until t=$(xclip -o -selection clipboard 2>/dev/null) && [ -n \"$t\" ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "printf 'READ:%s\\n' \"$t\"\n"
        "printf 'done' | xclip -selection clipboard -i >/dev/null 2>&1\n"
        "wait $p; echo rc=$?\n"
        "cat \"$2/clip.log\"\n";
    vt::RunResult r = vt::run_cmd({"sh", "-c", script, "sh", vt::program("tests/ui_shot"), tmp.path}, 400);
    EXPECT_NE(r.out.find("READ:PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("rc=0\n"), std::string::npos) << r.out;
}
