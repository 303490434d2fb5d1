// The shell's rules with every engine replaced by a call recorder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/tray.h"
#include "app/shell.h"
#include "app/shell_internal.h"
#include "model/model.h"
#include "shell/shell_fake.h"
#include "ui/ui.h"

using sf::W;

namespace {

// Another instance that runs: it holds the lock and listens for show requests.
struct Running {
    int lock = -1, sock = -1;
    std::string sock_path;
    explicit Running(const std::string &db) {
        lock = open((db + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return;
        sock_path = db + ".sock";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_path.c_str());
        sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        unlink(sock_path.c_str());
        if (sock >= 0 && (bind(sock, (sockaddr *)&a, sizeof a) != 0 || listen(sock, 4) != 0)) {
            close(sock);
            sock = -1;
        }
    }
    bool ok() const { return lock >= 0 && sock >= 0; }
    void end() {
        if (sock >= 0) close(sock), unlink(sock_path.c_str());
        if (lock >= 0) close(lock);
        sock = lock = -1;
    }
    ~Running() { end(); }
};

struct ShellUnit : ::testing::Test {
    sf::World world;
    vt::TempDir tmp;
    std::string db;
    void SetUp() override {
        W = &world;
        sf::clear_env();
        db = tmp.path + "/vxo.db";
    }
    void TearDown() override {
        sf::clear_env();
        shell_reset();
        shell_set_seams(nullptr);
    }
    // One frame at s seconds of the frame clock after t0, with only its calls recorded.
    int64_t t0 = 0;
    void frame_at(double s) {
        world.mono = t0 + (int64_t)(s * 1e6);
        world.calls.clear();
        frame();
    }
    bool called(const std::string &prefix) const {
        for (auto &c : world.calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> only(std::initializer_list<const char *> prefixes) const {
        std::vector<std::string> out;
        for (auto &c : world.calls)
            for (auto p : prefixes)
                if (c.rfind(p, 0) == 0) out.push_back(c);
        return out;
    }
};

std::vector<std::string> args(AppState *st, shell_cmdline *cl, std::vector<const char *> v) {
    v.insert(v.begin(), "vexonet");
    shell_parse_args((int)v.size(), const_cast<char **>(v.data()), st, cl);
    return {st->db, st->seeds, st->coin};
}

}  // namespace

TEST_F(ShellUnit, CommandLine) {
    AppState st;
    shell_cmdline cl;
    auto p = args(&st, &cl, {"/x/a.db", "h1,h2", "doge", "--demo", "--background"});
    EXPECT_EQ(p, (std::vector<std::string>{"/x/a.db", "h1,h2", "doge"}));
    EXPECT_EQ(st.demo, 1);
    EXPECT_EQ(st.background, 1);
    EXPECT_EQ(cl.log_dump, 0);
    EXPECT_EQ(cl.bad_option, 0);
    EXPECT_EQ(cl.db_given, 1);
    args(&st, &cl, {"/x/a.db", "h1,h2", "doge", "fourth"});
    EXPECT_EQ(cl.bad_option, 1);  // a word past the coin is a slip, never ignored
    for (const char *coin : {"vxo", "doge", "testnet", "regtest", ""}) {
        args(&st, &cl, {"/x/a.db", "", coin});
        EXPECT_EQ(cl.bad_option, 0) << coin;
    }
    args(&st, &cl, {"/x/a.db", "", "bogus"});
    EXPECT_EQ(cl.bad_option, 1);
    args(&st, &cl, {"--backgroud", "/x/a.db"});
    EXPECT_EQ(cl.bad_option, 1);  // a mistyped option is not a database path
    EXPECT_STREQ(st.db, "/x/a.db");
    setenv("HOME", tmp.path.c_str(), 1);
    p = args(&st, &cl, {"--log-dump"});
    EXPECT_EQ(p[0], tmp.path + "/.vexonet/vxo.db");
    EXPECT_EQ(p[1], shell_default_seeds());
    EXPECT_EQ(p[2], "vxo");
    EXPECT_EQ(cl.log_dump, 1);
    // A dump and the demo only name the data folder; a start that runs makes it.
    args(&st, &cl, {"--demo"});
    struct stat dir;
    EXPECT_NE(stat((tmp.path + "/.vexonet").c_str(), &dir), 0);
    p = args(&st, &cl, {"", "", "regtest"});
    EXPECT_EQ(stat((tmp.path + "/.vexonet").c_str(), &dir), 0);
    EXPECT_EQ(p[0], tmp.path + "/.vexonet/regtest.db");
    // The data-carrier size is taken within the wallet's range and refused outside it.
    // The number follows '=' or comes as the next word, as other programs' options take it.
    struct {
        std::vector<const char *> argv;
        int want;  // -1: refused
    } dcs[] = {{{"--datacarriersize=5"}, -1},    {{"--datacarriersize=20000"}, -1},
               {{"--datacarriersize=+83"}, -1},  {{"--datacarriersize=7"}, 7},
               {{"--datacarriersize=10000"}, 10000}, {{"--datacarriersize=83"}, 83},
               {{"--datacarriersize", "100", "/x/a.db"}, 100}, {{"--datacarriersize"}, -1},
               {{"--datacarriersize", "5"}, -1}};
    for (auto &c : dcs) {
        args(&st, &cl, c.argv);
        ASSERT_EQ(cl.dcs_given, 1);
        EXPECT_EQ(cl.bad_option, c.want < 0) << c.argv[0] << " " << c.argv.size();
        if (c.want > 0) {
            EXPECT_EQ(cl.dcs, c.want) << c.argv[0];
        }
    }
    args(&st, &cl, {"--datacarriersize", "100", "/x/a.db"});
    EXPECT_STREQ(st.db, "/x/a.db");  // the number is no chain db
}

TEST_F(ShellUnit, BootAndCleanupOrder) {
    sf::fresh(db, 0, 0);
    engines_boot();
    engines_boot();  // once
    std::vector<std::string> want = {
        "agent /vexonet-desktop:0.2.3/",
        "dnsnet_boot vxo " + db,
        "dnsnet_start",
        "webproxy_start /s/dns.db /s/chain.db",
        "dirscan_start /s/dns.db /s/chain.db",
        "wallet_boot vxo " + db,
        "watch_add " + db + " ab",
        "ops_init vxo " + db + " [seed.example] ab",
        "zonekey_boot vxo " + db,
        "engine_start vxo " + db + " [seed.example]",
        "update_start",
    };
    EXPECT_EQ(world.calls, want);
    EXPECT_EQ(S.booted, 1);
    world.calls.clear();
    cleanup();
    cleanup();  // once
    EXPECT_EQ(world.calls,
              (std::vector<std::string>{"engine_stop_request", "favicon_stop", "dirscan_stop", "webproxy_stop",
                                        "dnsnet_stop", "engine_stop"}));
}

TEST_F(ShellUnit, FailedWalletSkipsWatchAndOps) {
    world.wallet_ok = 0;
    sf::fresh(db, 0, 0);
    engines_boot();
    EXPECT_TRUE(called("wallet_boot"));
    EXPECT_FALSE(called("watch_add"));
    EXPECT_FALSE(called("ops_init"));
    EXPECT_TRUE(called("zonekey_boot"));
    EXPECT_TRUE(called("engine_start"));
}

// Start mode × lock × consent and wish.
TEST_F(ShellUnit, StartTable) {
    enum { FREE, HELD, UNOPENABLE };
    struct Case {
        const char *what;
        int demo, background, bgmarker, lock, consent, wish, probe_ok;
        int want_exit, want_boot, want_dialog, want_variant, want_web_set;
    } cases[] = {
        {"fg free, consent unanswered", 0, 0, 0, FREE, 0, -1, 1, -1, 1, DLG_CONSENT, 0, -1},
        {"fg free, answered, wanted, all present", 0, 0, 0, FREE, 1, 1, 1, -1, 1, DLG_NONE, 0, -1},
        {"fg free, answered, wanted, pieces missing", 0, 0, 0, FREE, 1, 1, 0, -1, 1, DLG_CONSENT, 1, -1},
        {"fg free, answered, not wanted", 0, 0, 0, FREE, 1, 0, 1, -1, 1, DLG_CONSENT, 0, -1},
        {"fg free, answered, not chosen, pieces present", 0, 0, 0, FREE, 1, -1, 1, -1, 1, DLG_NONE, 0, 1},
        {"bg free, answered, not wanted", 0, 1, 0, FREE, 1, 0, 1, -1, 1, DLG_NONE, 0, -1},
        {"marker bg, free", 0, 0, 1, FREE, 1, 1, 0, -1, 1, DLG_NONE, 0, -1},
        {"fg held", 0, 0, 0, HELD, 1, 1, 1, -1, 0, DLG_ALREADY_OPEN, 0, -1},
        {"fg held, consent unanswered", 0, 0, 0, HELD, 0, -1, 1, -1, 0, DLG_ALREADY_OPEN, 0, -1},
        {"bg held", 0, 1, 0, HELD, 1, 1, 1, 0, 0, DLG_NONE, 0, -1},
        {"marker bg held", 0, 0, 1, HELD, 1, 1, 1, 0, 0, DLG_NONE, 0, -1},
        {"fg unopenable", 0, 0, 0, UNOPENABLE, 1, 1, 1, -1, 1, DLG_NONE, 0, -1},
        {"bg unopenable", 0, 1, 0, UNOPENABLE, 1, 1, 1, -1, 1, DLG_NONE, 0, -1},
        {"demo, lock held", 1, 0, 1, HELD, 0, -1, 0, -1, 0, DLG_NONE, 0, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        world = sf::World{};
        world.consent_seen = c.consent;
        world.web_wanted = c.wish;
        world.bgstart = c.bgmarker;
        for (int &f : world.probe) f = c.probe_ok;
        if (c.what == std::string("fg free, answered, not chosen, pieces present")) world.probe[0] = 1;
        std::string path = c.lock == UNOPENABLE ? tmp.path + "/no/such/dir/vxo.db" : db;
        std::unique_ptr<Running> holder;
        if (c.lock == HELD) {
            holder = std::make_unique<Running>(db);
            ASSERT_TRUE(holder->ok());
        }
        sf::fresh(path, c.demo, c.background);
        init();
        EXPECT_EQ(world.exited, c.want_exit);
        if (c.want_exit < 0) {
            EXPECT_EQ(S.booted, c.want_boot);
            EXPECT_EQ(called("dnsnet_boot"), c.want_boot == 1);
            EXPECT_EQ(Ui.dialog, c.want_dialog);
            if (c.want_dialog == DLG_CONSENT) {
                EXPECT_EQ(Ui.consent_variant, c.want_variant);
            }
            EXPECT_EQ(app_db_locked(), c.lock == HELD && !c.demo);
            EXPECT_EQ(called("tray_setup"), !c.demo);
            EXPECT_EQ(called("tray_background_start"), !c.demo && (c.background || c.bgmarker));
            EXPECT_EQ(called("web_set 1"), c.want_web_set == 1);
            EXPECT_EQ(called("loginitem_default"), !c.demo);
        } else {
            EXPECT_FALSE(called("gfx_setup"));
        }
        holder.reset();
        shell_reset();
    }
}

TEST_F(ShellUnit, MarkerHidesTheWindowOnlyWithATrayHost) {
    world.bgstart = 1;
    world.tray_host = 0;
    sf::fresh(db, 0, 0);
    init();
    EXPECT_EQ(S.background, 0);
    EXPECT_FALSE(called("tray_background_start"));
    shell_reset();
    world = sf::World{};
    world.bgstart = 0;
    world.tray_host = 0;
    sf::fresh(db, 0, 1);  // an explicit --background hides it all the same
    init();
    EXPECT_TRUE(called("tray_background_start"));
}

TEST_F(ShellUnit, RetryBootsOnceTheOtherInstanceIsGone) {
    Running holder(db);
    ASSERT_TRUE(holder.ok());
    sf::fresh(db, 0, 0);
    init();
    EXPECT_EQ(Ui.dialog, DLG_ALREADY_OPEN);
    EXPECT_EQ(M.db_in_use, 1) << "the model knows nothing runs here";
    EXPECT_EQ(app_db_retry(), 0);
    EXPECT_EQ(M.db_in_use, 1);
    const int64_t t0 = world.mono;
    frame();  // the model's tick tries again by itself
    EXPECT_FALSE(called("dnsnet_boot"));
    holder.end();
    world.mono = t0 + 500000;  // between ticks nothing is tried
    frame();
    EXPECT_FALSE(called("dnsnet_boot"));
    world.mono = t0 + 1000000;
    world.calls.clear();
    frame();
    EXPECT_TRUE(called("dnsnet_boot"));
    // The model is told, and ticks before the tray and the window read it.
    EXPECT_EQ(M.db_in_use, 0);
    const auto boot = std::find(world.calls.begin(), world.calls.end(), "update_start");  // the last boot step
    ASSERT_NE(boot, world.calls.end());
    const auto tick = std::find(boot, world.calls.end(), "model_tick");
    EXPECT_LT(tick, std::find(boot, world.calls.end(), "tray_update"));
    EXPECT_LT(tick, std::find(boot, world.calls.end(), "draw"));
    EXPECT_EQ(app_db_retry(), 1);
    EXPECT_EQ(app_db_locked(), 0);
    EXPECT_GT(S.lock_fd, 0);
    // The lock is close-on-exec.
    EXPECT_TRUE(fcntl(S.lock_fd, F_GETFD) & FD_CLOEXEC);
}

// The lock beside the chain db is private, and a link planted at its name is never
// followed: the start goes on without the lock and nothing is made at the link's target.
TEST_F(ShellUnit, LockIsPrivateAndNeverTakenThroughALink) {
    mode_t old = umask(022);
    sf::fresh(db, 0, 0);
    init();
    umask(old);
    ASSERT_GT(S.lock_fd, 0);
    struct stat st;
    ASSERT_EQ(lstat((db + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string db2 = tmp.path + "/linked.db", target = tmp.path + "/target";
    ASSERT_EQ(symlink(target.c_str(), (db2 + ".lock").c_str()), 0);
    world = sf::World{};
    sf::fresh(db2, 0, 0);
    init();
    EXPECT_TRUE(called("dnsnet_boot"));  // as with a lock that cannot be opened
    EXPECT_LE(S.lock_fd, 0);
    EXPECT_NE(lstat(target.c_str(), &st), 0);
}

TEST_F(ShellUnit, HookVariablesSuppressConsentReminderAndLoginDefault) {
    for (const char *var : {"VEXONET_OPEN", "VEXONET_DIR_DUMP", "VEXONET_CERT_DUMP", "VEXONET_ZONE_DUMP",
                            "VEXONET_SECRET_TEST", ""}) {
        SCOPED_TRACE(var);
        world = sf::World{};
        world.consent_seen = 0;
        world.created = 1;
        sf::clear_env();
        if (*var) setenv(var, strcmp(var, "VEXONET_OPEN") ? "shop" : "peers", 1);
        sf::fresh(db, 0, 0);
        init();
        const bool quiet = *var != 0;
        EXPECT_EQ(Ui.dialog == DLG_CONSENT, !quiet);
        EXPECT_EQ(Ui.backup_pending, quiet ? 0 : 1);
        EXPECT_EQ(called("loginitem_default"), !quiet);
        shell_reset();
    }
}

TEST_F(ShellUnit, OpenTokens) {
    struct {
        const char *tokens;
        int demo, view, dialog;
    } cases[] = {
        {"names", 0, VIEW_NAMES, DLG_NONE},       {"market", 0, VIEW_MARKET, DLG_NONE},
        {"receive", 0, VIEW_RECEIVE, DLG_NONE},   {"dns", 0, VIEW_DNS, DLG_NONE},
        {"ssl", 0, VIEW_SSL, DLG_NONE},           {"peers", 0, VIEW_PEERS, DLG_NONE},
        {"settings", 0, VIEW_SETTINGS, DLG_NONE}, {"discover", 0, VIEW_DISCOVER, DLG_NONE},
        {"consent", 0, VIEW_DISCOVER, DLG_CONSENT}, {"send", 0, VIEW_SEND, DLG_NONE},
        {"claim", 0, VIEW_DISCOVER, DLG_CLAIM},   {"settings,claim", 0, VIEW_SETTINGS, DLG_CLAIM},
        {"renew", 0, VIEW_DISCOVER, DLG_NONE},    // demo only
        {"release", 1, VIEW_DISCOVER, DLG_RELEASE}, {"dnsrec", 1, VIEW_DNS, DLG_DNSREC},
        {"sslsub", 1, VIEW_SSL, DLG_SSLSUB},      {"claim-bad", 1, VIEW_DISCOVER, DLG_CLAIM},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.tokens);
        world = sf::World{};
        sf::clear_env();
        setenv("VEXONET_OPEN", c.tokens, 1);
        sf::fresh(db, c.demo, 0);
        init();
        EXPECT_EQ(Ui.view, c.view);
        EXPECT_EQ(Ui.dialog, c.dialog);
        if (!strcmp(c.tokens, "send")) {
            EXPECT_STREQ(Ui.address, "korbs-list");
            EXPECT_STREQ(Ui.amount, "5.00");
        }
        if (!strcmp(c.tokens, "claim")) {
            EXPECT_STREQ(Ui.claim_name, "much-wow");
            EXPECT_EQ(Ui.claim_days, 365);
        }
        if (!strcmp(c.tokens, "claim-bad")) {
            EXPECT_STREQ(Ui.claim_name, "Much Wow!");
        }
        shell_reset();
    }
}

TEST_F(ShellUnit, FrameClockTicksByTimeAndBuildsOnlyWhenSomethingIsDue) {
    sf::fresh(db, 0, 0);
    S.booted = 1;
    t0 = world.mono;
    auto at = [&](double s) { frame_at(s); };
    using V = std::vector<std::string>;
    at(0);  // count 1: the model ticks, the tray rows, the first picture (always shown)
    EXPECT_EQ(world.calls, (V{"model_tick", "tray_update", "refresh_pending", "draw"}));
    EXPECT_EQ(world.draw_force.back(), 1);
    EXPECT_NEAR(winkit_next_frame_asked(), 1.0, 1e-3);  // nothing is due before the next tick
    at(0.5);  // nothing due: only the clock
    EXPECT_EQ(world.calls, (V{"model_set_now"}));
    EXPECT_EQ(S.frame, 31);
    EXPECT_NEAR(winkit_next_frame_asked(), 0.5, 1e-3);
    // An event builds a frame; one that showed a new picture is built again at the next
    // refresh, until the picture stays the same.
    winkit_event ev{};
    ev.type = WINKIT_EV_MOUSE_MOVE;
    input(&ev);
    world.draw_shows = 1;
    at(0.5);
    EXPECT_EQ(world.calls, (V{"model_set_now", "refresh_pending", "draw"}));
    EXPECT_EQ(world.draw_force.back(), 0);
    EXPECT_EQ(winkit_next_frame_asked(), 0);
    world.draw_shows = 0;
    at(0.5 + 1.0 / 60);
    EXPECT_EQ(world.calls, (V{"model_set_now", "refresh_pending", "draw"}));
    EXPECT_GT(winkit_next_frame_asked(), 0.4);
    at(0.6);
    EXPECT_EQ(world.calls, (V{"model_set_now"}));
    // The next second: the model ticks, the tray rows are rewritten, and a frame is built
    // to see whether what it shows changed.
    at(1.0);
    EXPECT_EQ(world.calls, (V{"model_tick", "tray_update", "refresh_pending", "draw"}));
    EXPECT_EQ(S.frame, 61);
    // Hidden: the model still ticks once a second, nothing is built; shown again, the
    // window's pixels are drawn whatever the picture.
    world.visible = 0;
    at(2.0);
    EXPECT_EQ(world.calls, (V{"model_tick", "tray_update"}));
    world.visible = 1;
    at(2.2);
    EXPECT_EQ(world.calls, (V{"model_set_now", "refresh_pending", "draw"}));
    EXPECT_EQ(world.draw_force.back(), 1);
    // Damage to the window's contents draws it again, picture or not.
    ev.type = WINKIT_EV_REFRESH;
    input(&ev);
    at(2.3);
    EXPECT_EQ(world.draw_force.back(), 1);
    // A long pause (a suspended machine) is one tick, not one per second missed.
    at(600.0);
    EXPECT_EQ(world.calls, (V{"model_tick", "tray_update", "refresh_pending", "draw"}));
    EXPECT_EQ(S.frame, 36001);
}

// Blocks the sync connected between two ticks tick the model in the frame they wake, so
// what they change (an op confirmed, a claim that may go) is not shown a second late.
TEST_F(ShellUnit, BlocksTheSyncConnectedTickTheModelAtOnce) {
    sf::fresh(db, 0, 0);
    S.booted = 1;
    t0 = world.mono;
    auto at = [&](double s) { frame_at(s); };
    using V = std::vector<std::string>;
    at(0);
    at(0.3);
    EXPECT_EQ(world.calls, (V{"model_set_now"}));
    world.chain_news = 1;
    at(0.4);  // the tray says it in the same frame as the window
    EXPECT_EQ(world.calls, (V{"model_tick", "tray_update", "refresh_pending", "draw"}));
    at(0.5);  // once
    EXPECT_EQ(world.calls, (V{"model_set_now"}));
}

TEST_F(ShellUnit, HooksSeeEveryCountOfTheFrameClockOnce) {
    sf::fresh(db, 0, 0);
    S.booted = 1;
    setenv("VEXONET_CLOSE_TEST", "300", 1);
    const int64_t t0 = world.mono;
    frame();
    EXPECT_EQ(shell_hooks_next(1), 120);  // 2 s after the first frame
    world.calls.clear();
    world.mono = t0 + 3 * 1000000;  // one frame well after count 120
    frame();
    EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "request_quit"), 1);
    EXPECT_EQ(S.frame, 181);
    EXPECT_EQ(shell_hooks_next(181), 300);
    // The counts each hook acts at, in order, and none in demo mode but the exit hook.
    sf::clear_env();
    shell_reset();
    setenv("VEXONET_CLOSE_TEST", "50", 1);
    setenv("VEXONET_QUIT_TEST", "1", 1);
    std::vector<int> seen;
    for (int n = 0; (n = shell_hooks_next(n)) != 0;) seen.push_back(n);
    EXPECT_EQ(seen, (std::vector<int>{120, 300, 420}));
    sf::clear_env();
    shell_reset();
    S.demo = 1;
    setenv("VEXONET_EXIT_AFTER", "90", 1);
    setenv("VEXONET_DIR_DUMP", "1", 1);
    EXPECT_EQ(shell_hooks_next(0), 90);
    EXPECT_EQ(shell_hooks_next(90), 0);
}

TEST_F(ShellUnit, BackgroundStartHidesOnTheFirstFrameAndDemoDrawsWhateverIsShown) {
    sf::fresh(db, 0, 1);
    frame();
    EXPECT_EQ(world.calls.front(), "tray_background_start");
    world.calls.clear();
    sf::fresh(db, 1, 0);
    world.visible = 0;
    frame();
    EXPECT_EQ(world.calls, (std::vector<std::string>{"model_tick", "refresh_pending", "draw"}));
}

TEST_F(ShellUnit, QuitRequestsOnlyHideUntilTheTraysQuit) {
    sf::fresh(db, 0, 0);
    setenv("VEXONET_CLOSE_TEST", "300", 1);
    winkit_event ev{};
    ev.type = WINKIT_EV_QUIT_REQUESTED;
    testing::internal::CaptureStdout();
    input(&ev);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CLOSETEST quit_requested really=0\n");
    EXPECT_EQ(world.calls, (std::vector<std::string>{"hide"}));
    ev.type = WINKIT_EV_ICONIFIED;
    input(&ev);
    EXPECT_EQ(world.calls.back(), "hide");
}

// Without a tray host a hidden window could never come back: closing quits (the window
// kit's quit goes on to cleanup) and minimising leaves the window iconified.
TEST_F(ShellUnit, WithoutATrayHostCloseQuitsAndMinimiseIconifies) {
    sf::fresh(db, 0, 0);
    world.tray_host = 0;
    setenv("VEXONET_CLOSE_TEST", "300", 1);
    winkit_event ev{};
    ev.type = WINKIT_EV_ICONIFIED;
    input(&ev);
    EXPECT_TRUE(world.calls.empty()) << world.calls.front();
    ev.type = WINKIT_EV_QUIT_REQUESTED;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    input(&ev);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CLOSETEST quit_requested really=1\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tray: no status-notifier host — closing the window quits"),
              std::string::npos);
    EXPECT_TRUE(world.calls.empty());
    EXPECT_EQ(tray_really_quit(), 1);
}

// A termination signal while the engines boot starts none after the one under way, and the
// first frame then quits without reading the model or building a picture.
TEST_F(ShellUnit, ASignalDuringStartUpBootsNothingFurtherAndTheFirstFrameQuits) {
    sf::fresh(db, 0, 0);
    shell_seams s = sf::seams();
    s.wallet_boot = [](const char *, const char *) {
        sf::rec("wallet_boot");
        raise(SIGTERM);
        return 1;
    };
    shell_set_seams(&s);
    shell_signals_install();
    init();
    EXPECT_TRUE(called("wallet_boot"));
    EXPECT_TRUE(called("ops_init"));  // the engine under way is booted whole
    EXPECT_FALSE(called("zonekey_boot"));
    EXPECT_FALSE(called("engine_start"));
    EXPECT_NE(Ui.dialog, DLG_ALREADY_OPEN);  // it holds the lock: nothing else is open
    world.calls.clear();
    frame();
    EXPECT_EQ(only({"model_tick", "draw"}), std::vector<std::string>{});
    EXPECT_TRUE(tray_really_quit());
    signal(SIGTERM, SIG_DFL);
}

// The window's factor: the larger one where the work area has room for the whole window,
// else the largest that fits, never below 1 (the layout's own size) and 1.25 when unknown.
TEST(ShellWindow, FactorFitsTheWorkArea) {
    struct Case {
        int w, h;
        float scale, want;
    } cases[] = {
        {1920, 1080, 1, 1.25f},             // room to spare
        {700, 880, 1, 1.25f},               // exactly the full size
        {1366, 768, 1, 768 / 704.0f},       // the small laptop screen without panels
        {1366, 768 - 27 - 37, 1, 1.0f},     // with a panel and a title bar: the floor
        {1280, 800 - 32 - 37, 1, 731 / 704.0f},
        {600, 1200, 1, 600 / 560.0f},       // narrow: the width decides
        {800, 600, 1, 1.0f},                // too small even for 1: never below it
        {2732, 1536, 2, 1536 / 1408.0f},    // the same screen at scale 2
        {3840, 2160, 2, 1.25f},
        {0, 0, 1, 1.25f},                   // no monitor known
        {1366, 768, 0, 1.25f},
    };
    for (const Case &c : cases) {
        float f = shell_window_factor(c.w, c.h, c.scale);
        EXPECT_FLOAT_EQ(f, c.want) << c.w << "x" << c.h << " at " << c.scale;
        // What it gives fits, unless the floor holds it up.
        if (f > 1.0f && c.w > 0 && c.scale > 0) {
            EXPECT_LE(560 * f * c.scale, c.w + 0.01f);
            EXPECT_LE(704 * f * c.scale, c.h + 0.01f);
        }
    }
}
