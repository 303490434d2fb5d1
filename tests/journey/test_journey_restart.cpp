// Quitting and starting again at once, as a user does who quits and reopens the window.
#include "journey/journey_fixture.h"

using namespace jt;

// SIGTERM while the first sync of 2,000 blocks runs, and a new start right after it: the
// first instance ends by itself with its sync stopped part way (not run to the end, not
// killed), and the new start comes up booted, with no "App already open." left standing
// once the first has gone. A start that did find an instance open says so in its bar and
// tray, not that it syncs, and boots by itself once that one has quit.
TEST(JourneyRestart, QuitAndReopenAtOnceDuringTheFirstSync) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xd;
    if (xd.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    Node node;
    ASSERT_TRUE(node.start(ns.a, tmp.path + "/peer-events.txt")) << node.err;
    const int64_t tip = 2000;
    ASSERT_EQ(node.cmd("grow " + std::to_string(tip - node.tip), 120000), "grown " + std::to_string(tip));

    App a;
    a.place(ns.a, xd.display, tmp.path, "a");
    a.extra_env = {"VEXONET_DNS_LISTEN=0", "VEXONET_DNS_PEER=" + kPeerAddr + ":18444"};
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a.out") << a.log();
    // The first sync has reached the node and the blocks are coming.
    ASSERT_TRUE(until([&] { return contains(a.log(), ", syncing from height 1 "); }, 240)) << a.log();

    // The same chain db, home and display; its own screen dump and output.
    App b = a;
    b.pid = -1;
    b.tag = "b";
    b.dump = tmp.path + "/b-screen.txt";
    const pid_t first = a.pid;
    ASSERT_EQ(kill(first, SIGTERM), 0);
    b.start();
    int st = 0;
    const bool ended = until([&] { return waitpid(first, &st, WNOHANG) == first; }, 120);
    ASSERT_TRUE(ended) << "the first instance did not end on SIGTERM\n" << slurp(a.home + "/a.out");
    a.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(contains(slurp(a.home + "/a.out"), "vexonet cleanup (quitting)")) << slurp(a.home + "/a.out");
    // Its sync was stopped where it stood (the blocks were still coming).
    const std::string log = a.log();
    EXPECT_TRUE(contains(log, "sync stopped at height ")) << log;

    // The new start: booted, its window without the "in use" dialog, syncing on to the tip.
    ASSERT_TRUE(b.find_window()) << slurp(b.home + "/b.out") << b.log();
    skip_web_access(b);
    Screen s;
    EXPECT_TRUE(b.wait_screen([](const Screen &sc) {
        return chip_of(sc) && !sc.find("App already open.", 'T') && sc.dialog != 22;
    }, 120, &s)) << s.all() << b.log();
    ASSERT_TRUE(b.wait_screen([](const Screen &sc) { return sc.find("synced · 2,000", 'T') != nullptr; }, 240, &s))
        << s.all() << b.log();
    EXPECT_FALSE(s.find("App already open.", 'T')) << s.all();
    b.shot(shots_dir() + "/restart-at-once.png");

    // A third start while the second runs is told it is open; once the second has quit, the
    // third starts by itself and the dialog goes without a click.
    App c = b;
    c.pid = -1;
    c.tag = "c";
    c.dump = tmp.path + "/c-screen.txt";
    c.start();
    ASSERT_TRUE(c.find_window()) << slurp(c.home + "/c.out");
    ASSERT_TRUE(c.wait_screen([](const Screen &sc) { return sc.find("App already open.", 'T') != nullptr; }, 120, &s))
        << s.all();
    // Nothing runs in it, and its bar and tray say so; nothing says it syncs or scans the
    // chain. Every frame read until it boots is held to that.
    const std::string in_use = "wallet database is in use";
    auto in_use_said = [&](const Screen &sc) {
        const Entry *bar = status_bar_right(sc);
        return bar && bar->text == in_use && tray_row(sc, "Chain: ") == "Chain: " + in_use;
    };
    std::string lie;
    auto check = [&](const Screen &sc) {
        if (lie.empty() && sc.dialog == 22 && (!in_use_said(sc) || sc.find_part("sync") || sc.find_part("scanning")))
            lie = "while another instance holds the chain db:\n" + sc.all();
    };
    ASSERT_TRUE(c.wait_screen([&](const Screen &sc) { return sc.dialog == 22 && in_use_said(sc); }, 30, &s))
        << s.all();
    check(s);
    {
        // Both windows are named alike: the picture is of the third's, known by its process
        // (xdotool matches any one of the conditions unless told all).
        c.win = strtoul(vt::run_cmd(c.x({"search", "--all", "--pid", std::to_string(c.pid), "--name", "^VexoNet$"}), 10).out.c_str(),
                        nullptr, 10);
        ASSERT_NE(c.win, 0u);
        // The second raises its own window over it when asked to show itself, at a moment of
        // its own: the third's is raised again until nothing covers it, before and after the
        // picture, so the picture is of what the third shows.
        auto on_top = [&] { return x_window_on_top(xd.display, c.win); };
        bool pictured = false;
        for (int tries = 0; tries < 10 && !pictured; tries++) {
            const int before = c.screen().frame;
            // Raised, its window keeps the pixels that were on screen until it draws again:
            // the pointer moving over it makes it draw.
            ASSERT_TRUE(sh(c.x({"windowraise", std::to_string(c.win)})));
            const std::string w = std::to_string(c.win), at = std::to_string(20 + tries);
            ASSERT_TRUE(sh(c.x({"mousemove", "--window", w, at, at})));
            EXPECT_TRUE(c.wait_screen([&](const Screen &sc) { return sc.frame > before; }, 30, &s));
            check(s);
            if (!on_top()) continue;
            c.shot(shots_dir() + "/restart-already-open.png");
            pictured = on_top();
        }
        EXPECT_TRUE(pictured) << "the third's window stayed under the second's";
        EXPECT_NE(c.win, b.win);
    }
    check(c.screen());
    EXPECT_EQ(b.stop(), 0) << slurp(b.home + "/b.out");
    EXPECT_TRUE(c.wait_screen([&](const Screen &sc) {
        check(sc);
        return sc.find("synced · 2,000", 'T') && !sc.find("App already open.", 'T');
    }, 240, &s)) << s.all() << c.log();
    EXPECT_TRUE(lie.empty()) << lie;
    EXPECT_EQ(tray_row(s, "Chain: "), "Chain: synced · block 2,000") << s.all();
    EXPECT_EQ(c.stop(), 0) << slurp(c.home + "/c.out");
}
