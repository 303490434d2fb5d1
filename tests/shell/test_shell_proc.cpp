// The application as a process: each launch-time hook, the lock between instances, the
// window's close, and termination signals, under a private X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "shell/shell_proc.h"
#include "ui/xvfb.h"

using sp::App;
using sp::Home;

bool send_wm_delete(const std::string &id);
bool x_window_box(const std::string &id, int box[4], int screen[2]);
bool x_screen_png(const std::string &png, std::vector<uint8_t> *rgb, int *w, int *h);

namespace {

bool have(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// The application binds the gateway's fixed ports: as root it runs in a network namespace
// of the test's own, so another test run on this machine cannot clash.
#define NEED_X()                                                                         \
    if (!have("Xvfb") || !have("xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo missing"; \
    vt::OwnNetwork own_net_;                                                              \
    uit::Xvfb xvfb;                                                                       \
    if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb did not start"

// The ids of top-level windows named "VexoNet" (xwininfo -root -tree).
std::vector<std::string> vexo_windows() {
    auto r = vt::run_cmd({"xwininfo", "-root", "-tree"}, 10);
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    std::string l;
    while (std::getline(in, l)) {
        size_t p = l.find("\"VexoNet\"");
        if (p == std::string::npos) continue;
        std::istringstream ls(l);
        std::string id;
        ls >> id;
        ids.push_back(id);
    }
    return ids;
}

std::string map_state(const std::string &id) {
    auto r = vt::run_cmd({"xwininfo", "-id", id}, 10);
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex("Map State: (\\w+)"))) return m[1];
    return "";
}

bool wait_map_state(const std::string &id, const std::string &want, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (map_state(id) == want) return true;
        usleep(100000);
    }
    return map_state(id) == want;
}

std::string wait_one_window(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        auto w = vexo_windows();
        if (w.size() == 1) return w[0];
        usleep(100000);
    }
    return "";
}

}  // namespace

TEST(ShellProc, SmokeExitAfter) {
    NEED_X();
    Home h;
    App a(h, {"VEXONET_EXIT_AFTER=90"}, {}, "smoke");
    ASSERT_TRUE(a.wait_out("SMOKE OK")) << a.err();
    ASSERT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
    EXPECT_EQ(a.out(), "SMOKE OK frames=90 view=0 dialog=18 ca=0 resolver=0 redirect=0 pac=0\n");
    EXPECT_NE(a.err().find("---- vexonet boot "), std::string::npos);
    EXPECT_NE(a.err().find(" demo=0 bg=0 ver=0.2.3 ----"), std::string::npos);
    // Demo: the hook on the first frame, nothing booted, no consent.
    App d(h, {"VEXONET_EXIT_AFTER=1"}, {"--demo"}, "demo");
    ASSERT_TRUE(d.wait_out("SMOKE OK")) << d.err();
    ASSERT_EQ(d.wait(sp::STEP_MS), 0) << d.err();
    EXPECT_EQ(d.out(), "SMOKE OK frames=1 view=0 dialog=0 ca=0 resolver=0 redirect=0 pac=0\n");
    EXPECT_EQ(d.err().find("webproxy:"), std::string::npos);
}

// On a screen lower than the window's full size (the 1366 x 768 laptop) the whole window is
// on the screen, the status bar at its foot, drawn at the largest factor that fits; the
// layout keeps its 560 x 704 units. A large screen keeps the full 700 x 880.
TEST(ShellProc, TheWindowFitsTheScreen) {
    if (!have("Xvfb") || !have("xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo missing";
    vt::OwnNetwork own_net_;
    struct Case {
        const char *screen, *shot;
        int want_w, want_h;  // 0: the screen's height decides
    } cases[] = {{"1366x768x24", "small_screen.png", 0, 0}, {"1280x1024x24", "large_screen.png", 700, 880}};
    const std::string shots = std::string(VEXONET_BINARY_DIR) + "/shots";
    mkdir(shots.c_str(), 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.screen);
        uit::Xvfb xvfb(c.screen);
        if (xvfb.display.empty()) GTEST_SKIP() << "Xvfb did not start";
        Home h;
        const std::string dump = h.tmp.path + "/screen.txt";
        App a(h, {"VEXONET_SCREEN_DUMP=" + dump}, {"--demo"}, "fit");
        std::string id = wait_one_window(sp::STEP_MS);
        ASSERT_FALSE(id.empty()) << a.err();
        // Shown once sized to the screen.
        ASSERT_TRUE(wait_map_state(id, "IsViewable", sp::STEP_MS)) << a.err();
        int box[4] = {}, scr[2] = {};
        ASSERT_TRUE(x_window_box(id, box, scr));
        EXPECT_GE(box[0], 0);
        EXPECT_GE(box[1], 0);
        EXPECT_LE(box[0] + box[2], scr[0]);
        EXPECT_LE(box[1] + box[3], scr[1]);
        if (c.want_h) {
            EXPECT_EQ(box[2], c.want_w);
            EXPECT_EQ(box[3], c.want_h);
        } else {
            EXPECT_GE(box[3], scr[1] - 2);  // the largest that fits
            EXPECT_NEAR(box[2] * 704.0 / box[3], 560, 2);
        }
        // The status bar drawn in the window's last rows, and the frame drawn in its units.
        std::vector<uint8_t> rgb;
        int sw = 0, sh = 0;
        auto bar_drawn = [&] {
            if (!x_screen_png(shots + "/" + c.shot, &rgb, &sw, &sh)) return false;
            const int x = box[0] + box[2] / 2, y = box[1] + box[3] - 2;
            if (x >= sw || y >= sh) return false;
            const uint8_t *p = &rgb[((size_t)y * sw + x) * 3];
            return p[0] == 21 && p[1] == 23 && p[2] == 15;
        };
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(sp::STEP_MS);
        while (!bar_drawn() && std::chrono::steady_clock::now() < end) usleep(200000);
        EXPECT_TRUE(bar_drawn()) << "no status bar at the window's foot: " << shots << "/" << c.shot;
        float status_y = 0;
        for (const std::string &l : sp::lines_with(sp::slurp(dump), "T ")) {
            float x, y, w, hh;
            if (l.size() > 9 && l.compare(l.size() - 9, 9, "demo data") == 0 &&
                sscanf(l.c_str(), "T %f %f %f %f|", &x, &y, &w, &hh) == 4)
                status_y = std::max(status_y, y);
        }
        EXPECT_NEAR(status_y, 704 - 18, 1.5) << sp::slurp(dump);
    }
}

// A network namespace with its loopback up, removed on the way out.
struct Netns {
    std::string name = "vxsh-" + std::to_string(getpid());
    bool ok = vt::run_cmd({"ip", "netns", "add", name}, 10).status == 0 &&
              vt::run_cmd({"ip", "-n", name, "link", "set", "lo", "up"}, 10).status == 0;
    ~Netns() { vt::run_cmd({"ip", "netns", "del", name}, 10); }
};

std::vector<std::string> root_files(const std::string &dir) {
    std::vector<std::string> out;
    auto r = vt::run_cmd({"sh", "-c", "cd \"$1\" && ls -1 | grep '^vexonet-root-' ; true", "sh", dir}, 10);
    std::istringstream in(r.out);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// The first start in a fresh data folder leaves exactly the .vexo root pair (no root for
// any other label); a later start removes a .doge pair of ours that an earlier version left
// (one launch-log line) and leaves a foreign file of that name alone.
TEST(ShellProc, FirstStartLeavesOnlyTheVexoRoot) {
    if (geteuid() != 0 || !have("ip")) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    NEED_X();
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create a network namespace here";
    Home h;
    h.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns.name};
    std::string data = h.home + "/.vexonet";
    const std::vector<std::string> vexo = {"vexonet-root-vexo.crt", "vexonet-root-vexo.key"};
    {
        App a(h, {"VEXONET_EXIT_AFTER=90"}, {}, "first");
        ASSERT_EQ(a.wait(sp::HOOK_MS), 0) << a.err();
        EXPECT_NE(a.err().find("webproxy: DANE proxy on 127.0.0.1:8443 (.vexo)"), std::string::npos) << a.err();
        EXPECT_EQ(root_files(data), vexo);
    }
    const std::string removed = "webproxy: removed an unused .doge root CA left by an earlier version in " + data;
    {
        // What an earlier version's probe left: a root for the other label, made by our CA.
        auto m = vt::run_cmd({"env", "HOME=" + h.home, std::string(VEXONET_BINARY_DIR) + "/tests/gw_harness", "ca-ensure", "doge"},
                             60);
        ASSERT_EQ(m.status, 0) << m.err;
        ASSERT_EQ(root_files(data).size(), 4u);
        App a(h, {"VEXONET_EXIT_AFTER=30"}, {}, "stray");
        ASSERT_EQ(a.wait(sp::HOOK_MS), 0) << a.err();
        EXPECT_EQ(root_files(data), vexo);
        EXPECT_EQ(sp::lines_with(a.err(), "webproxy: removed").size(), 1u) << a.err();
        EXPECT_NE(a.err().find(removed + "\n"), std::string::npos) << a.err();
        EXPECT_NE(sp::slurp(h.db + ".log").find(removed + "\n"), std::string::npos);
    }
    {
        std::ofstream(data + "/vexonet-root-doge.crt") << "not ours\n";
        App a(h, {"VEXONET_EXIT_AFTER=30"}, {}, "foreign");
        ASSERT_EQ(a.wait(sp::HOOK_MS), 0) << a.err();
        EXPECT_EQ(sp::slurp(data + "/vexonet-root-doge.crt"), "not ours\n");
        EXPECT_EQ(a.err().find("webproxy: removed"), std::string::npos);
    }
}

TEST(ShellProc, SecretTestOnTheFileBackend) {
    NEED_X();
    Home h;
    App a(h, {"VEXONET_SECRET_TEST=1"}, {}, "secret");
    ASSERT_TRUE(a.wait_out("SECRETTEST wallet_in_keystore=")) << a.out() << a.err();
    ASSERT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
    std::regex want(
        "SECRETTEST roundtrip set=1 get=32 match=1 del=1 gone=1\n"
        "SECRETTEST wallet_in_keystore=1 legacy_file_present=0 wallet_ok=1 addr=[mn][1-9A-HJ-NP-Za-km-z]{25,34}\n");
    EXPECT_TRUE(std::regex_match(a.out(), want)) << a.out();
}

TEST(ShellProc, SecretTestOnGnomeKeyring) {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no dbus-run-session or keyring";
    NEED_X();
    Home h;
    std::string script = h.tmp.path + "/kr.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
                             "exec \"$@\"\n";
    chmod(script.c_str(), 0755);
    std::vector<std::string> env;
    for (auto &e : h.env)
        if (e.rfind("VEXONET_SECRET_BACKEND=", 0) != 0) env.push_back(e);
    env.push_back("VEXONET_SECRET_BACKEND=secret-service");
    env.push_back("VEXONET_SECRET_SERVICE_NAME=vexonet-shelltest");
    env.push_back("VEXONET_SECRET_TEST=1");
    std::vector<std::string> argv = {"env"};
    for (auto &e : env) argv.push_back(e);
    for (auto s : {"dbus-run-session", "--", script.c_str()}) argv.push_back(s);
    argv.push_back(vt::program("vexonet"));
    argv.push_back(h.db);
    argv.push_back("");
    argv.push_back("regtest");
    auto r = vt::run_cmd(argv, sp::HOOK_MS / 1000);
    if (r.err.find("org.freedesktop.secrets") != std::string::npos && r.status != 0)
        GTEST_SKIP() << "no Secret Service under dbus-run-session: " << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SECRETTEST roundtrip set=1 get=32 match=1 del=1 gone=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SECRETTEST wallet_in_keystore=1 legacy_file_present=0 wallet_ok=1 addr="), std::string::npos)
        << r.out;
}

TEST(ShellProc, DirDumpAndZoneDump) {
    NEED_X();
    Home h;
    App z(h, {"VEXONET_ZONE_DUMP=shop"}, {}, "zone");
    ASSERT_TRUE(z.wait_out("ZONEDUMP zonekey_file=")) << z.out() << z.err();
    ASSERT_EQ(z.wait(sp::STEP_MS), 0) << z.out() << z.err();
    auto zl = sp::lines_with(z.out(), "ZONEDUMP ");
    ASSERT_EQ(zl.size(), 4u) << z.out();
    EXPECT_EQ(zl[0], "ZONEDUMP wallet_ok=1 zonekey_ok=1 distinct_hot_key=1");
    EXPECT_TRUE(std::regex_match(zl[1], std::regex("ZONEDUMP cert_len=\\d+ deleg_to_hot=1 dns_scope=1 "
                                                   "not_after=\\d+ verify=1")))
        << zl[1];
    EXPECT_EQ(zl[2], "ZONEDUMP hot_signed_record=1 verifies_under_owner=1");
    EXPECT_EQ(zl[3], "ZONEDUMP zonekey_file=" + h.tmp.path + "/zonekey-regtest.key");
    // A hook name becomes a file name: it must be a valid name.
    App bad(h, {"VEXONET_ZONE_DUMP=../x"}, {}, "zonebad");
    EXPECT_TRUE(bad.wait_out("VEXONET_ZONE_DUMP: ")) << bad.err();
    EXPECT_EQ(bad.wait(sp::STEP_MS), 1);
    EXPECT_EQ(bad.out(), "VEXONET_ZONE_DUMP: not a valid name: refused\n");

    App d(h, {"VEXONET_DIR_DUMP=1"}, {}, "dir");
    ASSERT_TRUE(d.wait_out("DIRDUMP ")) << d.err();
    ASSERT_EQ(d.wait(sp::STEP_MS), 0) << d.err();
    EXPECT_TRUE(std::regex_match(d.out(), std::regex("DIRDUMP built_at=\\d+ ms=\\d+ rows=0\n"))) << d.out();
}

TEST(ShellProc, CertDumpPinIsTheKeysDigest) {
    NEED_X();
    if (!have("openssl")) GTEST_SKIP() << "openssl missing";
    Home h;
    App a(h, {"VEXONET_CERT_DUMP=shop"}, {}, "cert");
    a.wait_out("CERTDUMP present=");
    int st = a.wait(sp::STEP_MS);
    std::string out = a.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("CERTDUMP ensured created=1 crt=(\\S+)\n"))) << out << a.err();
    std::string crt = m[1];
    auto r = vt::run_cmd({"/bin/sh", "-c",
                          "openssl x509 -pubkey -noout -in '" + crt +
                              "' | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1"});
    std::string pin = r.out.substr(0, 64);
    EXPECT_NE(out.find("CERTDUMP published 3 1 1 " + pin + "\n"), std::string::npos) << out;
    // Nobody owns "shop" on an empty chain: the record cannot be anchored, so no match.
    EXPECT_NE(out.find("CERTDUMP present=1 zonerecs=0 match=0\n"), std::string::npos) << out;
    EXPECT_EQ(st, 1);
}

TEST(ShellProc, SecondInstances) {
    NEED_X();
    Home h;
    App first(h, {}, {"--background"}, "first");
    ASSERT_TRUE(first.wait_err("webproxy: DANE proxy", sp::STEP_MS)) << first.err();
    std::string win = wait_one_window(sp::STEP_MS);
    ASSERT_FALSE(win.empty());
    EXPECT_TRUE(wait_map_state(win, "IsUnMapped", sp::STEP_MS));

    // A second background start exits 0 at once, without a window.
    App second(h, {}, {"--background"}, "second");
    EXPECT_EQ(second.wait(sp::STEP_MS), 0) << second.err();
    EXPECT_EQ(vexo_windows().size(), 1u);
    EXPECT_EQ(second.err().find("webproxy:"), std::string::npos);

    // A foreground one brings the first window back, shows dialog 22 and boots nothing.
    h.foreground();
    App third(h, {"VEXONET_EXIT_AFTER=60"}, {}, "third");
    ASSERT_TRUE(third.wait_out("SMOKE OK")) << third.err();
    ASSERT_EQ(third.wait(sp::STEP_MS), 0) << third.err();
    EXPECT_EQ(third.out(), "SMOKE OK frames=60 view=0 dialog=22 ca=0 resolver=0 redirect=0 pac=0\n");
    EXPECT_EQ(third.err().find("webproxy:"), std::string::npos);
    EXPECT_EQ(third.err().find("wallet:"), std::string::npos);
    EXPECT_TRUE(wait_map_state(win, "IsViewable", sp::STEP_MS));

    // SIGTERM quits through cleanup.
    kill(first.pid, SIGTERM);
    EXPECT_EQ(first.wait(sp::STEP_MS), 0) << first.err();
    EXPECT_NE(first.out().find("vexonet cleanup (quitting)\n"), std::string::npos);
}

// A start that finds the lock held by an instance on its way out (the lock taken, no
// answer on the show socket: what a quitting instance looks like, here held by the test)
// waits for it and then boots, instead of calling it an open window. Then the real thing:
// quitting while the sync waits on a silent peer ends the process, and a start right
// after it boots too.
TEST(ShellProc, AStartWaitsForTheInstanceThatIsQuitting) {
    NEED_X();
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    std::string l = py.cmd("L listen 127.0.0.1 0");
    ASSERT_EQ(l.rfind("listening ", 0), 0u) << l;
    Home h;
    h.foreground();
    {
        int fd = open((h.db + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        App a(h, {"VEXONET_EXIT_AFTER=60"}, {}, "waits");
        ASSERT_TRUE(a.wait_err("still shutting down", sp::STEP_MS)) << a.err();
        close(fd);  // the quitting instance is gone
        ASSERT_TRUE(a.wait_out("SMOKE OK")) << a.err();
        EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
        EXPECT_EQ(a.out().find(" dialog=22 "), std::string::npos) << a.out();  // not "already open"
        EXPECT_NE(a.err().find("webproxy:"), std::string::npos) << a.err();  // booted
    }

    h.seeds = "127.0.0.1:" + l.substr(10);
    App first(h, {}, {"--background"}, "first");
    ASSERT_TRUE(first.wait_err("webproxy: DANE proxy", sp::STEP_MS)) << first.err();
    // The sync dials the peer, greets it and asks for blocks; the peer says nothing more.
    ASSERT_EQ(py.cmd("a accept L 120", 150000).rfind("accepted", 0), 0u);
    ASSERT_EQ(py.cmd("a expect version 60", 90000).rfind("got version", 0), 0u);
    ASSERT_EQ(py.cmd("a version /silent:1/ 5 - 1 1"), "sent");
    ASSERT_EQ(py.cmd("a send verack -"), "sent");
    ASSERT_EQ(py.cmd("a expect getblocks 60", 90000).rfind("got getblocks", 0), 0u);
    kill(first.pid, SIGTERM);
    App again(h, {"VEXONET_EXIT_AFTER=60"}, {}, "again");
    EXPECT_EQ(first.wait(sp::STEP_MS), 0) << first.err();
    EXPECT_NE(first.out().find("vexonet cleanup (quitting)\n"), std::string::npos);
    ASSERT_TRUE(again.wait_out("SMOKE OK")) << again.err();
    EXPECT_EQ(again.wait(sp::STEP_MS), 0) << again.err();
    EXPECT_EQ(again.out().find(" dialog=22 "), std::string::npos) << again.out();
    EXPECT_NE(again.err().find("webproxy:"), std::string::npos) << again.err();
}

// Without a status-notifier host nothing could bring a hidden window back: closing it ends
// the program through its orderly shutdown. A hang-up signal does the same.
TEST(ShellProc, WithoutATrayHostClosingTheWindowQuits) {
    NEED_X();
    Home h;
    h.foreground();
    {
        App a(h, {}, {}, "hup");
        ASSERT_TRUE(a.wait_err("webproxy: DANE proxy", sp::STEP_MS)) << a.err();
        std::string win = wait_one_window(sp::STEP_MS);
        ASSERT_FALSE(win.empty());
        ASSERT_TRUE(wait_map_state(win, "IsViewable", sp::STEP_MS));
        kill(a.pid, SIGHUP);
        EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
        EXPECT_EQ(a.out(), "vexonet cleanup (quitting)\n");
    }
    App a(h, {}, {}, "close");
    ASSERT_TRUE(a.wait_err("webproxy: DANE proxy", sp::STEP_MS)) << a.err();
    std::string win = wait_one_window(sp::STEP_MS);
    ASSERT_FALSE(win.empty());
    ASSERT_TRUE(wait_map_state(win, "IsViewable", sp::STEP_MS));
    ASSERT_TRUE(send_wm_delete(win));
    EXPECT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
    EXPECT_EQ(a.out(), "vexonet cleanup (quitting)\n");
    EXPECT_NE(a.err().find("tray: no status-notifier host — closing the window quits"), std::string::npos) << a.err();
}

// The close and quit hooks without a tray host: the close quits at once.
TEST(ShellProc, CloseHookWithoutATrayHostQuits) {
    NEED_X();
    Home h;
    h.foreground();
    App a(h, {"VEXONET_CLOSE_TEST=50"}, {}, "closetest");
    ASSERT_EQ(a.wait(sp::STEP_MS), 0) << a.err();
    EXPECT_EQ(a.out(),
              "CLOSETEST quit_requested really=1\n"
              "vexonet cleanup (quitting)\n"
              "CLOSETEST cleanup called\n");
}

// Demo mode has no tray, but a termination signal still ends it through its cleanup.
TEST(ShellProc, DemoEndsOnATerminationSignal) {
    NEED_X();
    Home h;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        App a(h, {}, {"--demo"}, "demo-signal");
        std::string win = wait_one_window(sp::STEP_MS);
        ASSERT_FALSE(win.empty()) << a.err();
        ASSERT_TRUE(wait_map_state(win, "IsViewable", sp::STEP_MS));
        kill(a.pid, sig);
        EXPECT_EQ(a.wait(sp::STEP_MS), 0) << sig << a.err();
        EXPECT_EQ(a.out(), "vexonet cleanup (quitting)\n") << sig;
        EXPECT_TRUE(vexo_windows().empty());
    }
}

// With a status-notifier host, closing only hides the window; the tray's Quit ends it.
TEST(ShellProc, CloseAndQuitHooks) {
    if (!have("dbus-run-session")) GTEST_SKIP() << "no dbus-run-session";
    NEED_X();
    Home h;
    h.foreground();
    auto hosted = [&](const std::vector<std::string> &vars) {
        std::vector<std::string> argv = {"env"};
        for (auto &e : h.env) argv.push_back(e);
        for (auto &e : vars) argv.push_back(e);
        for (std::string s : {std::string("dbus-run-session"), std::string("--"),
                              std::string(VEXONET_SOURCE_DIR) + "/tests/shell/with_tray_host.sh",
                              std::string(VEXONET_BINARY_DIR) + "/tests/sni_watcher", h.tmp.path, vt::program("vexonet"),
                              h.db, std::string(""), std::string("regtest")})
            argv.push_back(s);
        return vt::run_cmd(argv, 120);
    };
    // The program's own lines (the session bus may print its own).
    auto ours = [](const std::string &out) {
        std::string s;
        for (auto &l : sp::lines_with(out, "CLOSETEST ")) s += l + "\n";
        for (auto &l : sp::lines_with(out, "vexonet cleanup")) s += l + "\n";
        return s;
    };
    auto r = hosted({"VEXONET_CLOSE_TEST=50", "VEXONET_QUIT_TEST=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.err.find("tray: indicator on the status-notifier host") == std::string::npos)
        GTEST_SKIP() << "no status-notifier host came up: " << r.err;
    EXPECT_EQ(ours(r.out),
              "CLOSETEST quit_requested really=0\n"
              "CLOSETEST alive visible=0\n"
              "CLOSETEST quit_requested really=1\n"
              "CLOSETEST cleanup called\n"
              "vexonet cleanup (quitting)\n");
    auto rows = sp::lines_with(r.err, "TRAYROW ");
    ASSERT_EQ(rows.size(), 5u) << r.err;
    EXPECT_EQ(rows[0], "TRAYROW Web: on — .vexo resolving");
    EXPECT_EQ(rows[1].rfind("TRAYROW Chain: ", 0), 0u);
    EXPECT_EQ(rows[2], "TRAYROW Fee: 0.001 Ꝟ / tx");
    EXPECT_EQ(rows[4].rfind("TRAYROW Mesh: ", 0), 0u);

    r = hosted({"VEXONET_QUIT_TEST=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ours(r.out), "CLOSETEST cleanup called\nvexonet cleanup (quitting)\n");
}

// A status-notifier host on a private session bus: the menu has Open, five rows and Quit,
// and a click on Quit ends the process through cleanup.
TEST(ShellProc, TrayOnAStatusNotifierHost) {
    if (!have("dbus-run-session") || !have("gdbus") || !have("python3")) GTEST_SKIP() << "no dbus-run-session or gdbus";
    NEED_X();
    Home h;
    h.foreground();
    std::vector<std::string> argv = {"env"};
    for (auto &e : h.env) argv.push_back(e);
    for (std::string s : {std::string("dbus-run-session"), std::string("--"),
                          std::string(VEXONET_SOURCE_DIR) + "/tests/shell/tray_host.sh", std::string(VEXONET_BINARY_DIR) + "/tests/sni_watcher",
                          h.tmp.path, vt::program("vexonet"), h.db, std::string(""), std::string("regtest")})
        argv.push_back(s);
    auto r = vt::run_cmd(argv, 500);
    auto entries = sp::lines_with(r.out, "entry ");
    std::vector<std::string> labels;
    for (auto &e : entries) labels.push_back(e.substr(e.find(' ', 6) + 1));
    ASSERT_EQ(labels.size(), 10u) << r.out << r.err << sp::slurp(h.tmp.path + "/app.err")
                                   << sp::slurp(h.tmp.path + "/watcher.err") << sp::slurp(h.tmp.path + "/items.txt");
    EXPECT_EQ(labels[1], "Open VexoNet");
    EXPECT_EQ(labels[2], "-");
    EXPECT_EQ(labels[3], "Web: on — .vexo resolving");
    EXPECT_EQ(labels[4].rfind("Chain: ", 0), 0u);
    EXPECT_EQ(labels[5], "Fee: 0.001 Ꝟ / tx");
    EXPECT_EQ(labels[6].rfind("Rent: ", 0), 0u);
    EXPECT_EQ(labels[7].rfind("Mesh: ", 0), 0u);
    EXPECT_EQ(labels[8], "-");
    EXPECT_EQ(labels[9], "Quit VexoNet");
    EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("still running"), std::string::npos);
    EXPECT_EQ(sp::slurp(h.tmp.path + "/app.out"), "vexonet cleanup (quitting)\n");
    EXPECT_NE(sp::slurp(h.tmp.path + "/app.err").find("tray: indicator on the status-notifier host"),
              std::string::npos);
}
