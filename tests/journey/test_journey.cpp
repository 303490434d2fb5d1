// The journey of a user through the shipped program: the real `vexonet` (no stand-ins linked),
// each instance in a network namespace of its own and on a private X server, against a
// scripted regtest node (tests/journey/regtest_peer.py) whose chain pays a wallet of known
// entropy and registers a name for it. The window is driven with xdotool and read through
// the launch log, the screen dump hook (what each frame drew, VEXONET_SCREEN_DUMP), window
// screenshots decoded with zbarimg, and dig at the local DNS servers.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "common/small_disk.h"
#include "journey/journey_fixture.h"

using namespace jt;

TEST(Journey, TheShippedProgramEndToEnd) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool", "zbarimg", "dig"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa, xb;
    if (xa.display.empty() || xb.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string shots = shots_dir();

    const auto wallet = ref_wallet(kEntropy), restored = ref_wallet(kRestored), payee = ref_wallet(kPayeeEnt);
    ASSERT_EQ(wallet.size(), 11u);
    ASSERT_EQ(restored.size(), 11u);
    ASSERT_EQ(payee.size(), 11u);
    const std::string addr = wallet[10], new_addr = restored[10], payee_addr = payee[10];

    // The scripted node: its chain pays the wallet and registers the name for it.
    const std::string events = tmp.path + "/peer-events.txt";
    Node node;
    ASSERT_TRUE(node.start(ns.a, events)) << node.err;
    ASSERT_EQ(node.addr, addr) << "the node and the reference derive the same wallet";
    // More blocks than one peer of ours serves another at once (16 per 10 s).
    ASSERT_EQ(node.cmd("grow " + std::to_string(24 - node.tip)), "grown 24");
    const int64_t balance = node.balance, expiry = node.expiry, tip = 24;
    auto peer_cmd = [&](const std::string &c) { return node.cmd(c); };
    auto peer_event = [&](const std::string &prefix, int seconds) {
        std::string hit;
        until([&] {
            std::istringstream in(slurp(events));
            std::string l;
            while (std::getline(in, l))
                if (l.rfind(prefix, 0) == 0) hit = l;
            return !hit.empty();
        }, seconds);
        return hit;
    };

    // Instance A: the wallet planted in the file secret store; the node is its seed and the
    // serve loop's configured peer, so the serve loop holds it.
    App a;
    ASSERT_TRUE(start_wallet_a(a, ns.a, xa.display, tmp.path)) << slurp(a.home + "/a.out") << a.log();

    // Instance B in the other namespace makes a wallet of its own. Its only peer is A: A's
    // chain port is its seed and its mesh peer, and the node is out of its reach (a peer A
    // passes on cannot stand in for it). It gets the chain from A.
    App b;
    b.place(ns.b, xb.display, tmp.path, "b");
    b.seeds = "192.0.2.1:18555";
    b.extra_env = {"VEXONET_DNS_LISTEN=18555", "VEXONET_DNS_PEER=192.0.2.1:18555"};
    ASSERT_TRUE(sh({"ip", "-n", ns.b, "route", "add", "blackhole", kPeerAddr + "/32"}));
    b.start();
    {
        // Both reach the node's tip, B through A; how long B took after A goes to the log.
        const std::string synced = "synced · " + std::to_string(tip);
        Clock::time_point a_at{}, b_at{};
        until([&] {
            const Clock::time_point now = Clock::now();
            if (a_at == Clock::time_point{} && a.screen().find(synced, 'T')) a_at = now;
            if (b_at == Clock::time_point{} && b.screen().find(synced, 'T')) b_at = now;
            return a_at != Clock::time_point{} && b_at != Clock::time_point{};
        }, 240);
        ASSERT_NE(a_at, Clock::time_point{}) << a.screen().all() << a.log();
        ASSERT_NE(b_at, Clock::time_point{}) << "B never reached A's tip\n" << b.screen().all() << b.log();
        std::printf("journey: B reached A's tip (%lld) %.1f s after A\n", (long long)tip,
                    std::chrono::duration<double>(b_at - a_at).count());
    }

    // First start: the web-access question is skipped as a user would.
    ASSERT_TRUE(a.click_text("Skip for now", 90)) << a.screen().all() << a.log();
    ASSERT_TRUE(a.wait_screen([](const Screen &s) { return s.dialog == 0; }, 30)) << a.screen().all();

    // The balance chip shows what the chain pays the wallet.
    const std::string chip = amount_chip(balance);
    ASSERT_TRUE(a.wait_screen([&](const Screen &s) { return s.find(chip, 'T'); }, 240))
        << "want " << chip << "\n" << a.screen().all() << a.log();

    // My Names lists the name with its expiry (the chain's lease: a year past the claim's
    // median time, as the node computed it).
    char date[32];
    fmt_date_long(date, sizeof date, expiry);
    ASSERT_TRUE(a.click_text("My Names"));
    Screen s;
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(kName, 'T') && sc.find(std::string("expires ") + date, 'T'); },
                              60, &s))
        << "want expires " << date << "\n" << a.screen().all();
    a.shot(shots + "/names.png");

    // Receive: the QR decodes to the wallet's address.
    ASSERT_TRUE(a.popup_item("Receive")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(addr, 'T'); }, 30)) << a.screen().all();
    ASSERT_TRUE(until([&] { return a.shot(shots + "/receive.png") && zbar(shots + "/receive.png") == addr; }, 30))
        << zbar(shots + "/receive.png");

    // DNS page of the name: an A record and a TXT record through the record dialog.
    auto add_record = [&](const std::string &type, const std::string &value) {
        if (!a.click_text("+ add record")) return std::string("no add button\n") + a.screen().all();
        if (!a.wait_screen([](const Screen &sc) { return sc.find("Add record", 'B') != nullptr; }, 30))
            return std::string("no dialog\n") + a.screen().all();
        if (!a.click_text(type)) return std::string("no type chip\n");
        // The value field is the dialog's third edit field (host, TTL, value).
        Screen d = a.screen();
        std::vector<Entry> edits;
        for (auto &e : d.e)
            if (e.kind == 'E') edits.push_back(e);
        if (edits.size() < 3) return std::string("edit fields missing\n") + d.all();
        if (!a.click(edits.back()) || !a.type(value)) return std::string("typing failed\n");
        if (!a.wait_screen([&](const Screen &sc) {
                const Entry *b = sc.find("Add record", 'B');
                return b && b->enabled;
            }, 30))
            return std::string("confirm stays disabled\n") + a.screen().all();
        if (!a.click_text("Add record")) return std::string("confirm failed\n");
        if (!a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30)) return std::string("dialog stays\n");
        return std::string();
    };
    ASSERT_TRUE(a.click_text("My Names"));
    // My Names opens with every row folded: a click on the name unfolds its actions.
    ASSERT_TRUE(a.click_text(kName)) << a.screen().all();
    ASSERT_TRUE(a.click_text("dns")) << a.screen().all();
    ASSERT_EQ(add_record("A", "203.0.113.7"), "");
    ASSERT_EQ(add_record("TXT", "\"hello journey\""), "");
    ASSERT_TRUE(until([&] { return a.dig("journey.vexo", "A") == "203.0.113.7\n"; }, 60)) << a.dig("journey.vexo", "A");
    ASSERT_TRUE(until([&] { return a.dig("journey.vexo", "TXT") == "\"hello journey\"\n"; }, 60))
        << a.dig("journey.vexo", "TXT");
    // The page takes the engine's state at the next model tick at the latest.
    EXPECT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("2 records", 'T') != nullptr; }, 30))
        << a.screen().all();
    a.shot(shots + "/dns.png");

    // The other instance, linked to A as a mesh peer, answers the record too.
    EXPECT_TRUE(until([&] { return b.dig("journey.vexo", "A") == "203.0.113.7\n"; }, 180))
        << b.dig("journey.vexo", "A") << b.log() << "--- A:\n" << a.log();

    // Send through the Send screen; the node checks what arrives.
    const int64_t amount = 250000000, fee = 100000;
    ASSERT_EQ(peer_cmd("expect " + payee_addr + " " + std::to_string(amount)), "ok");
    ASSERT_TRUE(a.popup_item("Send")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("send", 'B') != nullptr; }, 30, &s));
    {
        std::vector<Entry> edits;
        for (auto &e : s.e)
            if (e.kind == 'E') edits.push_back(e);
        ASSERT_GE(edits.size(), 2u) << s.all();
        ASSERT_TRUE(a.click(edits[0]) && a.type(payee_addr));
        ASSERT_TRUE(a.click(edits[1]) && a.type("2.5"));
    }
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        const Entry *b = sc.find("send", 'B');
        return b && b->enabled;
    }, 30)) << a.screen().all();
    a.shot(shots + "/send.png");
    ASSERT_TRUE(a.click_text("send"));
    std::string ok = peer_event("tx-ok ", 120);
    ASSERT_FALSE(ok.empty()) << slurp(events) << a.log();
    std::printf("journey: %s\n", ok.c_str());

    // The node drops the link, mines the payment while it is down and comes back: the
    // program fetches the block through the connection its serve loop holds again.
    ASSERT_EQ(peer_cmd("drop"), "dropped");
    ASSERT_TRUE(peer_cmd("mine").rfind("mined ", 0) == 0);
    ASSERT_EQ(peer_cmd("restore"), "listening 18444");
    const int64_t after = balance - amount - fee;
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(amount_chip(after), 'T'); }, 240))
        << "want " << amount_chip(after) << "\n" << a.screen().all() << a.log();
    // The status tells the truth: at the node's tip, never "peer unreachable" while the
    // node is connected.
    EXPECT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find("synced · " + std::to_string(tip + 1), 'T'); }, 60))
        << a.screen().all();
    {
        // While the link was down the status said so; since the serve loop holds the node
        // again it has not.
        const std::string log = a.log();
        const size_t back = log.rfind("serve: dialed 192.0.2.3:18444");
        ASSERT_NE(back, std::string::npos) << log;
        EXPECT_EQ(log.find("sync: peer unreachable", back), std::string::npos) << log;
    }

    // SIGTERM, then a second start: balance, name and records are all still there.
    ASSERT_EQ(a.stop(), 0) << slurp(a.home + "/a.out");
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a.out") << a.log();
    // Web access is still not wanted: when the start asks again, it is skipped again.
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        return sc.find("Skip for now", 'T') || sc.find(amount_chip(after), 'T');
    }, 240)) << a.screen().all() << a.log();
    if (a.screen().dialog != 0) {
        ASSERT_TRUE(a.click_text("Skip for now", 30)) << a.screen().all();
    }
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(amount_chip(after), 'T'); }, 240))
        << a.screen().all() << a.log();
    ASSERT_TRUE(a.click_text("My Names"));
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(kName, 'T'); }, 60)) << a.screen().all();
    EXPECT_EQ(a.dig("journey.vexo", "A"), "203.0.113.7\n");
    EXPECT_EQ(a.dig("journey.vexo", "TXT"), "\"hello journey\"\n");

    // Restore from another phrase: Receive shows the new address at once.
    ASSERT_TRUE(a.popup_item("Settings")) << a.screen().all();
    ASSERT_TRUE(a.click_text("Restore…")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("Restore", 'B') != nullptr; }, 30, &s));
    ASSERT_TRUE(a.click_text("abandon abandon abandon … about"));
    ASSERT_TRUE(a.type(restored[0]));
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("valid recovery phrase ✓", 'T') != nullptr; }, 30))
        << a.screen().all();
    ASSERT_TRUE(a.click_text("Restore"));
    ASSERT_TRUE(a.click_text("Done")) << a.screen().all();
    ASSERT_TRUE(a.popup_item("Receive")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(new_addr, 'T'); }, 30)) << a.screen().all();
    ASSERT_TRUE(until([&] { return a.shot(shots + "/restored.png") && zbar(shots + "/restored.png") == new_addr; }, 30))
        << zbar(shots + "/restored.png");
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

namespace {

// The privileged helper of a sandboxed install that fails the way a broken system would.
std::string failing_helper_tree(const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/packaging").c_str(), 0755);
    const std::string helper = dir + "/packaging/install-helper.sh";
    std::ofstream(helper) << "#!/bin/sh\n"
                             "echo 'install-helper: cannot write /etc/nsswitch.conf: Read-only file system' >&2\n"
                             "exit 1\n";
    chmod(helper.c_str(), 0755);
    return dir;
}

}  // namespace

// A user registers a name through the window while the network misbehaves, restarts and is
// killed between commit and claim, renews, lists and transfers; web access is asked for with a
// helper that fails; a second instance on the same host links to the first as a mesh peer.
TEST(Journey, ANameRegisteredThroughTheWindowOffTheHappyPath) {
    if (std::string why = journey_missing({"ip", "Xvfb", "xdotool", "dig"}); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xa, xc;
    if (xa.display.empty() || xc.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;
    const std::string shots = shots_dir();
    const auto payee = ref_wallet(kPayeeEnt);
    ASSERT_EQ(payee.size(), 11u);

    const std::string events = tmp.path + "/peer-events.txt";
    Node node;
    ASSERT_TRUE(node.start(ns.a, events)) << node.err;
    auto peer_cmd = [&](const std::string &c) { return node.cmd(c); };
    ASSERT_EQ(peer_cmd("expect none"), "ok");
    const int64_t balance = node.balance;
    int64_t tip = node.tip;
    auto mine = [&] {
        const std::string m = peer_cmd("mine");
        if (m.rfind("mined ", 0) == 0) tip = atoll(m.c_str() + 6);
        return m;
    };

    App a;
    a.place(ns.a, xa.display, tmp.path, "a");
    const std::string sysroot = tmp.path + "/sysroot";
    mkdir(sysroot.c_str(), 0755);
    a.extra_env = {"VEXONET_DNS_LISTEN=18555", "VEXONET_DNS_PEER=" + kPeerAddr + ":18444",
                   "VEXONET_SYSROOT=" + sysroot, "VEXONET_SRC=" + failing_helper_tree(tmp.path + "/failsrc"),
                   "GSETTINGS_BACKEND=memory"};
    plant_wallet(a.home, kEntropy);
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a.out") << a.log();

    Screen s;
    // Web access with a helper that fails: the dialog says what failed, and nothing of the
    // user's part (certificate trust) is changed.
    ASSERT_TRUE(a.click_text("Enable web access", 90)) << a.screen().all() << a.log();
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find_part("cannot write /etc/nsswitch.conf") != nullptr; },
                              120, &s))
        << a.screen().all() << a.log();
    a.shot(shots + "/webaccess-failed.png");
    {
        struct stat st{};
        const bool trusted = stat((a.home + "/.pki/nssdb/cert9.db").c_str(), &st) == 0 &&
                             contains(vt::run_cmd({"certutil", "-L", "-d", "sql:" + a.home + "/.pki/nssdb"}, 20).out,
                                      "vexonet");
        EXPECT_FALSE(trusted) << "the root was trusted although the system part failed";
    }
    if (a.screen().dialog != 0) {
        if (!a.click_text("Skip for now", 5)) a.key("Escape");
    }
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30)) << a.screen().all();
    // Settings shows the system as it is: nothing installed.
    ASSERT_TRUE(a.popup_item("Settings")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("not installed", 'T') && sc.find("not configured", 'T'); },
                              60, &s))
        << a.screen().all();
    EXPECT_FALSE(s.find("enabled ✓", 'T')) << s.all();
    a.shot(shots + "/webaccess-settings.png");

    const std::string chip = amount_chip(balance);
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(chip, 'T'); }, 240))
        << "want " << chip << "\n" << a.screen().all() << a.log();

    // Registers a name through the claim dialog, with the lease lowered by `fewer` steps of
    // the stepper (30 days each).
    auto register_name = [&](const std::string &name, int fewer) -> std::string {
        if (!a.click_text("My Names") || !a.click_text("+ register a name"))
            return "no register button\n" + a.screen().all();
        Screen d;
        if (!a.wait_screen([](const Screen &sc) { return sc.find("Submit claim", 'B') != nullptr; }, 30, &d))
            return "no claim dialog\n" + a.screen().all();
        const Entry *field = nullptr;
        for (auto &e : d.e)
            if (e.kind == 'E' && e.y > 200) field = &e;
        if (!field || !a.click(*field) || !a.type(name)) return "cannot type the name\n" + d.all();
        for (int i = 0; i < fewer; i++) {
            const Screen now = a.screen();
            const Entry *down = arrow_beside(now, "days", "▼");
            if (!down || !a.click(*down)) return "no lease stepper\n" + now.all();
        }
        const std::string days = std::to_string(365 - 30 * fewer);
        if (!a.wait_screen([&](const Screen &sc) {
                const Entry *b = sc.find("Submit claim", 'B');
                return b && b->enabled && sc.find(days, 'T');
            }, 30))
            return "confirm stays disabled or the lease is not " + days + "\n" + a.screen().all();
        if (!a.click_text("Submit claim")) return "confirm failed\n";
        if (!a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30)) return "dialog stays\n" + a.screen().all();
        return "";
    };
    const std::string confirming = "⏳ commit confirming — the claim fires on the next block";

    // The node is down when the first name is claimed: the commit cannot leave, and the window
    // does not say it is confirming.
    ASSERT_EQ(peer_cmd("drop"), "dropped");
    ASSERT_EQ(register_name("second", 1), "");
    ASSERT_TRUE(until([&] { return contains(a.log(), "no peer reachable for broadcast"); }, 120)) << a.log();
    for (int i = 0; i < 5; i++) {
        s = a.screen();
        EXPECT_FALSE(s.find(confirming, 'T')) << "confirming a commit no peer has\n" << s.all();
        std::this_thread::sleep_for(1s);
    }
    a.shot(shots + "/commit-offline.png");
    // The node comes back: the commit is sent then.
    ASSERT_EQ(peer_cmd("restore"), "listening 18444");
    ASSERT_TRUE(until([&] { return name_txs(events, {3}).size() == 1; }, 240)) << slurp(events) << a.log();
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        return sc.find_part("commit → claim in flight") != nullptr && sc.find_part("not sent") == nullptr;
    }, 60)) << a.screen().all();

    // Quit and start again at once, between commit and claim: the new start waits for the old
    // process and never says another window is open.
    ASSERT_EQ(a.stop(), 0) << slurp(a.home + "/a.out");
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a.out") << a.log();
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return sc.find(chip, 'T') || sc.find_part("Ꝟ ") != nullptr; }, 120));
    EXPECT_FALSE(a.screen().find("App already open.", 'T')) << a.screen().all();
    if (a.screen().find("Skip for now", 'T')) {
        ASSERT_TRUE(a.click_text("Skip for now", 10));
    }

    // A second name; the program is killed once its commit has left.
    ASSERT_EQ(register_name("third", 0), "");
    ASSERT_TRUE(until([&] { return name_txs(events, {3}).size() == 2; }, 240)) << slurp(events) << a.log();
    kill(a.pid, SIGKILL);
    waitpid(a.pid, nullptr, 0);
    a.pid = -1;
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a.out") << a.log();
    if (a.wait_screen([](const Screen &sc) { return sc.find("Skip for now", 'T') != nullptr; }, 20)) {
        ASSERT_TRUE(a.click_text("Skip for now", 10));
    }

    // The commits are mined; both claims fire from the parks that survived the restarts.
    ASSERT_EQ(mine().rfind("mined ", 0), 0u);
    ASSERT_TRUE(until([&] { return name_txs(events, {4}).size() == 2; }, 240)) << slurp(events) << a.log();
    // Restarted while the claims are in flight: My Names still shows them in flight.
    ASSERT_EQ(a.stop(), 0);
    a.start();
    ASSERT_TRUE(a.find_window()) << slurp(a.home + "/a.out") << a.log();
    if (a.wait_screen([](const Screen &sc) { return sc.find("Skip for now", 'T') != nullptr; }, 20)) {
        ASSERT_TRUE(a.click_text("Skip for now", 10));
    }
    ASSERT_TRUE(a.click_text("My Names"));
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("second", 'T') && sc.find("third", 'T'); }, 60))
        << "in-flight claims forgotten at a restart\n" << a.screen().all();
    ASSERT_EQ(mine().rfind("mined ", 0), 0u);
    // Folded: both rows show their lease.
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        return !row_line(sc, "second", "expires ").empty() && !row_line(sc, "third", "expires ").empty() &&
               sc.find_part("3 names") != nullptr;
    }, 240)) << a.screen().all() << a.log();
    a.shot(shots + "/registered.png");
    // This start took its font atlas back from the cache: the filter field's 1 px edge is
    // drawn in the control edge colour (118,125,99), as a baked atlas draws it, not faint.
    {
        int w = 0, h = 0, n = 0;
        unsigned char *d = stbi_load((shots + "/registered.png").c_str(), &w, &h, &n, 3);
        ASSERT_NE(d, nullptr);
        int peak = 0;
        const int x = w - 250;  // inside the right-aligned filter field
        for (int y = 95; y < 122 && y < h; y++) {  // the top edge, above the hint text
            const unsigned char *p = d + ((size_t)y * w + x) * 3;
            peak = std::max(peak, (int)p[0] + p[1] + p[2]);
        }
        stbi_image_free(d);
        EXPECT_GE(peak, 118 + 125 + 99 - 30) << "the filter field's edge is faint after a cached start";
    }

    // Unfolds the row of a name (a click on the name) and clicks one of its actions.
    auto row_act = [&](const std::string &name, const std::string &action) {
        for (int attempt = 0; attempt < 4; attempt++) {
            Screen now;
            if (a.wait_screen([&](const Screen &sc) { return row_action(sc, name, action) != nullptr; }, attempt ? 5 : 1,
                              &now))
                return a.click(*row_action(now, name, action));
            if (!a.click_text(name, 10)) return false;
        }
        return false;
    };

    // Renew "second" by what its shorter lease left to add.
    std::string lease_before;
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) { return !(lease_before = row_line(sc, "second", "expires ")).empty(); },
                              30))
        << a.screen().all();
    ASSERT_TRUE(row_act("second", "renew")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("Renew", 'B') != nullptr; }, 30, &s)) << a.screen().all();
    if (const Entry *up = arrow_beside(s, "days", "▲"))
        for (int i = 0; i < 3; i++) a.click(*up);
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        const Entry *b = sc.find("Renew", 'B');
        return b && b->enabled;
    }, 30)) << a.screen().all();
    ASSERT_TRUE(a.click_text("Renew"));
    ASSERT_TRUE(until([&] { return name_txs(events, {1, 5}).size() == 1; }, 120)) << slurp(events) << a.log();
    ASSERT_EQ(mine().rfind("mined ", 0), 0u);
    // Folded: the lease ends later.
    ASSERT_TRUE(a.wait_screen([&](const Screen &sc) {
        const std::string now = row_line(sc, "second", "expires ");
        return !now.empty() && now != lease_before;
    }, 120)) << lease_before << "\n" << a.screen().all();

    // List "third" for sale.
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30));
    ASSERT_TRUE(row_act("third", "sell")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("List for sale", 'B') != nullptr; }, 30, &s));
    {
        const Entry *price = nullptr;
        for (auto &e : s.e)
            if (e.kind == 'E' && e.y > 200) price = &e;
        ASSERT_TRUE(price && a.click(*price) && a.type("5")) << s.all();
    }
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        const Entry *b = sc.find("List for sale", 'B');
        return b && b->enabled;
    }, 30)) << a.screen().all();
    ASSERT_TRUE(a.click_text("List for sale"));
    ASSERT_TRUE(until([&] { return name_txs(events, {7}).size() == 1; }, 120)) << slurp(events) << a.log();
    ASSERT_EQ(mine().rfind("mined ", 0), 0u);

    // Transfer "second" to another wallet.
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.dialog == 0; }, 30));
    ASSERT_TRUE(row_act("second", "transfer")) << a.screen().all();
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("Transfer", 'B') != nullptr; }, 30, &s));
    {
        const Entry *to = nullptr;
        for (auto &e : s.e)
            if (e.kind == 'E' && e.y > 200) to = &e;
        ASSERT_TRUE(to && a.click(*to) && a.type(payee[10])) << s.all();
    }
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        const Entry *b = sc.find("Transfer", 'B');
        return b && b->enabled;
    }, 30)) << a.screen().all();
    ASSERT_TRUE(a.click_text("Transfer"));
    ASSERT_TRUE(until([&] { return name_txs(events, {2, 6}).size() == 1; }, 120)) << slurp(events) << a.log();
    ASSERT_EQ(mine().rfind("mined ", 0), 0u);
    // Folded: "second" has left this wallet, "third" is listed.
    ASSERT_TRUE(a.wait_screen([](const Screen &sc) {
        return !sc.find("second", 'T') && sc.find("third", 'T') && sc.find_part("2 names") != nullptr;
    }, 240)) << a.screen().all() << a.log();
    a.shot(shots + "/after-transfer.png");
    ASSERT_TRUE(a.click_text("Name Market"));
    EXPECT_TRUE(a.wait_screen([](const Screen &sc) { return sc.find("third", 'T') != nullptr; }, 60)) << a.screen().all();

    // A second instance on the same host, linked to the first as a mesh peer, still syncs
    // from the node it was given.
    App c;
    c.place(ns.a, xc.display, tmp.path, "c");
    c.dns_port = kDnsPort + 1;
    c.extra_env = {"VEXONET_DNS_LISTEN=18556", "VEXONET_DNS_PEER=127.0.0.1:18555"};
    c.start();
    ASSERT_TRUE(c.find_window()) << slurp(c.home + "/c.out") << c.log();
    EXPECT_TRUE(c.wait_screen([&](const Screen &sc) { return sc.find("synced · " + std::to_string(tip), 'T'); }, 240))
        << c.screen().all() << c.log();
    c.shot(shots + "/second-instance.png");
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
}

// The disk fills under an instance that is behind the node its serve loop holds: the status
// says "disk full". Once there is room again the instance catches up with the node in a run
// of its own, not at the pace of the few blocks its serve loop stages.
TEST(Journey, AFullDiskCatchesUpOnceThereIsRoom) {
    if (std::string why = journey_missing({"ip", "Xvfb"}, "network namespaces and a tmpfs"); !why.empty()) GTEST_SKIP() << why;
    Netns ns;
    if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here";
    uit::Xvfb xd;
    if (xd.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    vt::TempDir tmp;

    Node node;
    ASSERT_TRUE(node.start(ns.a, tmp.path + "/peer-events.txt")) << node.err;
    const int64_t first = 2000, last = 3000;
    ASSERT_EQ(node.cmd("grow " + std::to_string(first - node.tip), 120000), "grown " + std::to_string(first));

    // The instance keeps everything on a small disk of its own; the node is its seed and
    // its serve loop's peer.
    App d;
    d.place(ns.a, xd.display, tmp.path, "d");
    if (mount("tmpfs", d.home.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{d.home};
    d.extra_env = {"VEXONET_DNS_LISTEN=0", "VEXONET_DNS_PEER=" + kPeerAddr + ":18444"};
    d.start();
    ASSERT_TRUE(d.find_window()) << slurp(d.home + "/d.out") << d.log();
    auto shows = [&](const std::string &text) {
        return [text](const Screen &sc) { return sc.find(text, 'T') != nullptr; };
    };
    ASSERT_TRUE(d.wait_screen(shows("synced · 2,000"), 240)) << d.screen().all() << d.log();

    // The disk fills; the node moves on by a thousand blocks.
    const std::string ballast = d.home + "/ballast";
    ASSERT_TRUE(vt::ballast(ballast, 64 << 10));
    ASSERT_EQ(node.cmd("grow " + std::to_string(last - first), 120000), "grown " + std::to_string(last));
    ASSERT_TRUE(d.wait_screen(shows("disk full"), 240)) << d.screen().all() << d.log();

    // Room again: the next run catches up with the node.
    ASSERT_EQ(unlink(ballast.c_str()), 0);
    const Clock::time_point room_at = Clock::now();
    ASSERT_TRUE(d.wait_screen(shows("synced · 3,000"), 240)) << d.screen().all() << d.log();
    std::printf("journey: after the full disk, 2,000 -> 3,000 blocks %.1f s after there was room\n",
                std::chrono::duration<double>(Clock::now() - room_at).count());
    EXPECT_EQ(d.stop(), 0) << slurp(d.home + "/d.out");
}
