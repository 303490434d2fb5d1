// Instances of the shipped program that feed each other: the second instance's only peer is
// the first, which syncs from the scripted node. What the second one's window says while the
// first has nothing yet, while it catches up from the first, and when the node moves on after
// both sat at its tip; and what an instance with no peer at all says.
#include "journey/journey_fixture.h"

using namespace jt;

namespace {

// The height in the status bar's "<word> · N" ("synced · 1,234"), -1 when it does not say so.
int64_t bar_height(const Screen &s, const std::string &word) {
    const std::string head = word + " · ";
    for (auto &e : s.e) {
        if (e.kind != 'T' || e.text.rfind(head, 0) != 0) continue;
        std::string digits;
        for (char ch : e.text.substr(head.size()))
            if (ch >= '0' && ch <= '9') digits += ch;
            else if (ch != ',') return -1;
        return digits.empty() ? -1 : atoll(digits.c_str());
    }
    return -1;
}

bool says_other_chain(const Screen &s) {
    return s.find_part("another chain") != nullptr || s.find("Chain: peer on another chain", 'R') != nullptr;
}

// Watches one instance's frames until `done` holds: every frame read is checked by `lie`,
// which returns what was wrong with it ("" nothing). The first wrong frame is kept.
struct Watch {
    std::string first_lie;
    bool until_done(App &app, const std::function<bool(const Screen &)> &done,
                    const std::function<std::string(const Screen &)> &lie, int seconds) {
        return until([&] {
            Screen s = app.screen();
            if (s.frame <= 0) return false;
            std::string why = lie(s);
            if (!why.empty() && first_lie.empty()) first_lie = why + "\n" + s.all();
            return done(s);
        }, seconds);
    }
};

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

// B starts first, its only peer A not up yet; A starts before its node listens and has
// nothing; then the node listens and A catches up. B never calls A a peer on another chain,
// its "peer unreachable" goes once a run reaches A, and while it catches up from A (at the
// pace A serves a connection) it says "syncing", never "synced" below A's tip once it has heard
// of that tip. Then both sit at the tip, the node moves on by 40 blocks, and B's sync asks A
// for them and reaches A's new tip.
TEST(JourneyMesh, InstancesThatFeedEachOther) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa, xb;
    if (xa.display.empty() || xb.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string shots = shots_dir();

    // The node's chain is there from the start; it takes no connection until told.
    const int64_t tip = 200, more = 40;
    Node node;
    ASSERT_TRUE(node.start(ns.a, tmp.path + "/peer-events.txt")) << node.err;
    ASSERT_EQ(node.cmd("grow " + std::to_string(tip - node.tip), 120000), "grown " + std::to_string(tip));
    ASSERT_EQ(node.cmd("deaf"), "deaf");

    // B: its only peer is A (chain port and mesh peer); the node is out of its reach.
    App b;
    b.place(ns.b, xb.display, tmp.path, "b");
    b.seeds = "192.0.2.1:18555";
    b.extra_env = {"VEXONET_DNS_LISTEN=18555", "VEXONET_DNS_PEER=192.0.2.1:18555"};
    ASSERT_TRUE(sh({"ip", "-n", ns.b, "route", "add", "blackhole", kPeerAddr + "/32"}));
    b.start();
    ASSERT_TRUE(b.find_window()) << slurp(b.home + "/b.out");
    skip_web_access(b);
    ASSERT_TRUE(b.wait_screen([](const Screen &sc) { return sc.find("peer unreachable", 'T') != nullptr; }, 240))
        << b.screen().all() << slurp(b.home + "/b.out");

    // A starts before its node listens: it has nothing to give B yet.
    App a;
    ASSERT_TRUE(start_wallet_a(a, ns.a, xa.display, tmp.path)) << slurp(a.home + "/a.out");
    skip_web_access(a);
    Watch wb;
    auto b_no_fault = [](const Screen &sc) -> std::string {
        if (says_other_chain(sc)) return "B calls A a peer on another chain";
        return "";
    };
    ASSERT_TRUE(wb.until_done(b, [&](const Screen &) {
        return contains(slurp(b.home + "/b.out"), "has no blocks yet");
    }, b_no_fault, 240)) << b.screen().all() << slurp(b.home + "/b.out");
    // The run that reached A ends the "peer unreachable" of the runs before it.
    ASSERT_TRUE(wb.until_done(b, [](const Screen &sc) { return sc.find("peer unreachable", 'T') == nullptr; },
                              b_no_fault, 120))
        << b.screen().all() << slurp(b.home + "/b.out");
    b.shot(shots + "/mesh-b-peer-has-nothing.png");

    // The node listens: A catches up with it, B with A.
    ASSERT_EQ(node.cmd("restore"), "listening 18444");
    const std::string at_tip = "synced · " + std::to_string(tip);
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(at_tip, 'T') != nullptr; }, 240))
        << a.screen().all() << slurp(a.home + "/a.out");
    const Clock::time_point a_at = Clock::now();
    // A may reach its tip in steps, each announced on its serve loop's next turn: B is judged
    // from when its serve loop has A's headers up to the tip (its launch log says so) and its
    // window has said "syncing…" since; until then "synced" at A's last step is what B knows.
    const std::string b_knows_line = "shows blocks up to height " + std::to_string(tip) + " ";
    bool b_syncing = false, b_knows = false, b_judged = false;
    auto b_truthful = [&](const Screen &sc) -> std::string {
        if (says_other_chain(sc)) return "B calls A a peer on another chain";
        if (sc.find("peer unreachable", 'T')) return "B says its peer is unreachable";
        const bool syncing = bar_height(sc, "syncing…") > 0;
        if (syncing) b_syncing = true;
        if (syncing && b_knows) b_judged = true;
        if (!b_knows) b_knows = contains(slurp(b.home + "/b.out"), b_knows_line);
        int64_t synced = bar_height(sc, "synced");
        if (b_judged && synced >= 0 && synced < tip) return "B says synced below A's tip";
        return "";
    };
    ASSERT_TRUE(wb.until_done(b, [&](const Screen &sc) { return sc.find(at_tip, 'T') != nullptr; }, b_truthful, 600))
        << "B never reached A's tip\n" << b.screen().all() << slurp(b.home + "/b.out");
    const Clock::time_point b_at = Clock::now();
    EXPECT_TRUE(b_syncing) << "B never said it was syncing while it caught up";
    // B's serve loop learnt A's tip from A's own announcement, not only from a sync's greeting.
    EXPECT_TRUE(contains(slurp(b.home + "/b.out"), b_knows_line)) << slurp(b.home + "/b.out");
    EXPECT_EQ(wb.first_lie, "") << slurp(b.home + "/b.out");
    std::printf("journey: B reached A's tip (%lld) %.1f s after A, A having had nothing when B met it\n",
                (long long)tip, seconds_between(a_at, b_at));
    b.shot(shots + "/mesh-b-caught-up.png");

    // Both sit at the tip, B's last run ended there (no sync connection left open). Then the
    // node moves on.
    ASSERT_TRUE(until([&] {
        const std::string out = slurp(b.home + "/b.out"), h = std::to_string(tip);
        return contains(out, "sync: at tip (height " + h) &&
               (contains(out, "caught up at height " + h) || contains(out, "; at height " + h));
    }, 120)) << slurp(b.home + "/b.out");
    const size_t before_grow = slurp(b.home + "/b.out").size();
    ASSERT_EQ(node.cmd("grow " + std::to_string(more)), "grown " + std::to_string(tip + more));
    const std::string new_tip = "synced · " + std::to_string(tip + more);
    Clock::time_point a_new{}, b_new{};
    Watch wb2;
    ASSERT_TRUE(wb2.until_done(b, [&](const Screen &sc) {
        if (a_new == Clock::time_point{} && a.screen().find(new_tip, 'T')) a_new = Clock::now();
        if (b_new == Clock::time_point{} && sc.find(new_tip, 'T')) b_new = Clock::now();
        return a_new != Clock::time_point{} && b_new != Clock::time_point{};
    }, b_no_fault, 300)) << "A: " << a.screen().all() << "B: " << b.screen().all() << slurp(b.home + "/b.out");
    EXPECT_EQ(wb2.first_lie, "");
    // B's sync asked A for the blocks A showed, rather than waiting on what its serve loop stages.
    EXPECT_TRUE(contains(slurp(b.home + "/b.out").substr(before_grow), "connected 192.0.2.1:18555, syncing from height"))
        << slurp(b.home + "/b.out");
    std::printf("journey: B reached A's new tip (%lld, %lld more) %.1f s after A\n", (long long)(tip + more),
                (long long)more, seconds_between(a_new, b_new));
    b.shot(shots + "/mesh-b-new-tip.png");
    EXPECT_EQ(b.stop(), 0) << slurp(b.home + "/b.out");
    EXPECT_EQ(a.stop(), 0) << slurp(a.home + "/a.out");
}

// Three instances in a line on one address, 127.0.0.1 with a port each: the node -> A -> B ->
// C. Each one's only peer is the one before it on the same address (another node to each,
// though the address is one). While an instance is below the highest tip the line knows its
// bar says "syncing…", never "synced": when its peer is itself still catching up, and when the
// node moves on by 40 blocks. B, between the two, has each as a mesh peer. The figures: how
// long each read anything but "syncing…" while below that tip (from the moment the node has
// it), and how long the 40 blocks took to C.
TEST(JourneyMesh, ALineOfThreeOnOneAddressSaysSyncingUntilTheLinesTip) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa, xb, xc;
    if (xa.display.empty() || xb.display.empty() || xc.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string shots = shots_dir();

    // The node is on the same address too: no instance learns of it from another (an address
    // of this host is never passed on), so the line stays a line.
    const int64_t tip = 200, more = 40;
    Node node;
    ASSERT_TRUE(node.start(ns.a, tmp.path + "/peer-events.txt", "127.0.0.1")) << node.err;
    ASSERT_EQ(node.cmd("grow " + std::to_string(tip - node.tip), 120000), "grown " + std::to_string(tip));
    ASSERT_EQ(node.cmd("deaf"), "deaf");

    // One namespace, one address: A takes connections at 20001 and dials the node, B at
    // 20002 and dials A, C at 20003 and dials B.
    App a, b, c;
    App *line[3] = {&a, &b, &c};
    const char *tags[3] = {"a", "b", "c"};
    uit::Xvfb *xs[3] = {&xa, &xb, &xc};
    for (int i = 0; i < 3; i++) {
        App &app = *line[i];
        app.place(ns.a, xs[i]->display, tmp.path, tags[i]);
        app.dns_port = kDnsPort + i;
        const std::string peer = "127.0.0.1:" + std::to_string(i == 0 ? 18444 : 20000 + i);
        app.seeds = peer;
        app.extra_env = {"VEXONET_DNS_LISTEN=" + std::to_string(20001 + i), "VEXONET_DNS_PEER=" + peer};
        if (i == 0) plant_wallet(app.home, kEntropy);
        app.start();
    }
    for (App *app : line) {
        ASSERT_TRUE(app->find_window()) << slurp(app->home + "/" + app->tag + ".out");
        skip_web_access(*app);
    }

    // Every frame of each instance is read; below the tip the node has, an instance that has
    // said "syncing…" since the node got it must not say "synced" until it reaches the tip.
    // Before that first "syncing…" it cannot know better (the word takes a hop per instance).
    struct Seen {
        bool judged = false;
        double not_syncing_s = 0;  // below the tip, reading anything but "syncing…"
        double synced_s = 0;       // of it, reading "synced"
        std::string first_lie;
        Clock::time_point last{}, reached{};
    };
    Seen seen[3];
    int64_t highest = 0;
    Clock::time_point since{};
    auto watch_all = [&](const std::function<bool()> &done, int seconds) {
        return until([&] {
            for (int i = 0; i < 3; i++) {
                Screen sc = line[i]->screen();
                if (sc.frame <= 0) continue;
                Seen &w = seen[i];
                const Clock::time_point now = Clock::now();
                const int64_t synced = bar_height(sc, "synced");
                const bool syncing = sc.find_part("syncing…") != nullptr;
                const bool at = synced >= highest;
                if (at && w.reached == Clock::time_point{}) w.reached = now;
                if (!at && !syncing && w.last != Clock::time_point{}) {
                    w.not_syncing_s += seconds_between(w.last, now);
                    if (synced >= 0) w.synced_s += seconds_between(w.last, now);
                }
                w.last = now;
                if (syncing) w.judged = true;
                if (w.judged && synced >= 0 && synced < highest && w.first_lie.empty())
                    w.first_lie = std::string(tags[i]) + " says synced below " + std::to_string(highest) + " (" +
                                  std::to_string(seconds_between(since, now)) + " s in)\n" + sc.all();
                if (says_other_chain(sc) && w.first_lie.empty()) w.first_lie = std::string(tags[i]) + ": another chain";
            }
            return done();
        }, seconds);
    };
    auto phase = [&](int64_t h) {
        highest = h;
        since = Clock::now();
        for (Seen &w : seen) w = Seen{};
    };

    // C and B meet peers with nothing yet: they say so, and never "synced".
    ASSERT_TRUE(c.wait_screen([](const Screen &sc) { return sc.find_part("peer has no blocks yet") != nullptr; }, 240))
        << c.screen().all() << slurp(c.home + "/c.out");
    c.shot(shots + "/line-c-peer-has-nothing.png");

    // The node listens: the line fills from its tip, each instance from the one before it.
    phase(tip);
    ASSERT_EQ(node.cmd("restore"), "listening 18444");
    bool c_syncing_shot = false;
    ASSERT_TRUE(watch_all([&] {
        if (!c_syncing_shot && bar_height(c.screen(), "syncing…") > 0) c_syncing_shot = c.shot(shots + "/line-c-syncing.png");
        return seen[0].reached != Clock::time_point{} && seen[1].reached != Clock::time_point{} &&
               seen[2].reached != Clock::time_point{};
    }, 900)) << "A: " << a.screen().all() << "B: " << b.screen().all() << "C: " << c.screen().all()
             << slurp(c.home + "/c.out");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].first_lie, "") << slurp(line[i]->home + "/" + tags[i] + ".out");
        std::printf("journey: line of three on one address, %s reached %lld %.1f s after the node listened; "
                    "below it, it read anything but \"syncing…\" for %.1f s (\"synced\" %.1f s)\n",
                    tags[i], (long long)tip, seconds_between(since, seen[i].reached), seen[i].not_syncing_s,
                    seen[i].synced_s);
    }
    c.shot(shots + "/line-c-at-tip.png");

    // All three at the tip; the node moves on by 40 blocks.
    phase(tip + more);
    ASSERT_EQ(node.cmd("grow " + std::to_string(more)), "grown " + std::to_string(tip + more));
    ASSERT_TRUE(watch_all([&] { return seen[2].reached != Clock::time_point{}; }, 600))
        << "A: " << a.screen().all() << "B: " << b.screen().all() << "C: " << c.screen().all()
        << slurp(b.home + "/b.out") << slurp(c.home + "/c.out");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].first_lie, "") << slurp(line[i]->home + "/" + tags[i] + ".out");
        std::printf("journey: %lld new blocks reached %s %.1f s after the node had them; below them it read "
                    "anything but \"syncing…\" for %.1f s (\"synced\" %.1f s)\n",
                    (long long)more, tags[i], seconds_between(since, seen[i].reached), seen[i].not_syncing_s,
                    seen[i].synced_s);
    }
    // B dialled A though C's connection to B comes from the same address, and gossips with
    // both: two instances on one address are two mesh peers.
    EXPECT_TRUE(contains(slurp(b.home + "/b.out"), "serve: dialed 127.0.0.1:20001")) << slurp(b.home + "/b.out");
    EXPECT_TRUE(b.wait_screen([](const Screen &sc) { return tray_row(sc, "Mesh: 2 peers") != ""; }, 60))
        << tray_row(b.screen(), "Mesh") << slurp(b.home + "/b.out");
    c.shot(shots + "/line-c-new-tip.png");
    for (App *app : line) EXPECT_EQ(app->stop(), 0) << slurp(app->home + "/" + app->tag + ".out");
}

// An instance with no peer at all (none named, none met before, and the network has no seed
// host): the window says no peer is known, not that none answered, and its popup says how to
// name one, in a command whose chain db path (in a folder with a space) pastes as one word.
TEST(JourneyMesh, AnInstanceWithNoPeerSaysHowToNameOne) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa;
    if (xa.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;

    App a;
    a.place(ns.a, xa.display, tmp.path, "a b");
    a.seeds = "";
    a.extra_env = {"VEXONET_DNS_LISTEN=0"};
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a b.out");
    skip_web_access(a);
    Screen s;
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        return sc.find("no peer known", 'T') != nullptr && sc.find("Chain: no peer known", 'R') != nullptr;
    }, 240, &s)) << a.screen().all() << slurp(a.home + "/a b.out");
    EXPECT_FALSE(s.find_part("peer unreachable")) << s.all();
    // The new wallet asks for its backup first (the bar's word opens nothing under a dialog);
    // the user puts it off, then reads the bar.
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.dialog == 0 || sc.find("Later", 'T'); }, 30, &s))
        << a.screen().all();
    if (s.dialog != 0) {
        ASSERT_TRUE(a.click_text("Later", 10)) << a.screen().all();
        ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30)) << a.screen().all();
    }
    ASSERT_TRUE(a.click_text("no peer known", 10)) << a.screen().all();
    const std::string how = "vexonet '" + a.db + "' host:port regtest";
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return contains(joined(sc), how); }, 30))
        << "want " << how << "\n" << a.screen().all();
    a.shot(shots_dir() + "/mesh-no-peer-known.png");
    EXPECT_EQ(a.stop(), 0) << slurp(a.home + "/a b.out");
}
