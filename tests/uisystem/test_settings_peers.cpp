// The Settings and Peers screens at draw-list level.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "tests/ui/utf8_check.h"
#include "tests/uisystem/sys_util.h"

using namespace sys;

namespace {

class Screens : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "fonts missing";
        install_fakes();
    }
    void settings() { view_frame(view_settings, 900, 1100); }
    void peers() { view_frame(view_peers, 960, 2600); }
    void click_switch(const char *label) {
        const tk_log_entry *t = find_text(label);
        ASSERT_NE(t, nullptr) << label;
        const float y = t->r.y;
        click_at(900 - 60 + 15, y + 14, [&] { settings(); });
    }
    // 1 when the switch of the row is drawn on (its pill filled green), 0 off, -1 not drawn.
    int switch_state(const char *label) {
        const tk_log_entry *t = find_text(label);
        if (!t) return -1;
        for (const tk_log_entry &e : log_all())
            if (e.kind == TKL_FILL && e.r.x == 900 - 60 && e.r.y == t->r.y + 6 && e.r.w == 30)
                return e.col == COL_ACCENT ? 1 : 0;
        return -1;
    }
};

conn_record rec(const char *peer, int connected, int handshaken, const char *agent = "") {
    conn_record r{};
    snprintf(r.peer, sizeof r.peer, "%s", peer);
    snprintf(r.agent, sizeof r.agent, "%s", agent);
    r.connected = connected;
    r.handshaken = handshaken;
    return r;
}

bool utf8_clean_prefix(const std::string &cut, const char *orig, size_t cap) {
    const std::string ell = "…";
    if (cut.size() < ell.size() || cut.compare(cut.size() - ell.size(), ell.size(), ell) != 0) return false;
    const std::string body = cut.substr(0, cut.size() - ell.size());
    if (body.size() > strnlen(orig, cap) || memcmp(body.data(), orig, body.size()) != 0) return false;
    // The cut lands on a boundary of the original's characters.
    size_t i = 0, len = strnlen(orig, cap);
    while (i < body.size()) {
        uint32_t cp;
        i += (size_t)tk_utf8_next(orig + i, len - i, &cp);
    }
    return i == body.size();
}

}  // namespace

TEST_F(Screens, WebAccessWorksRule) {
    struct {
        integration_probe p;
        int works;
    } cases[] = {
        {{1, 1, 0, 1}, 1},  // PAC without the route
        {{1, 0, 1, 0}, 0},  // route without the resolver piece
        {{1, 1, 1, 0}, 1},
        {{0, 1, 1, 1}, 0},
        {{1, 0, 0, 1}, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(settings_web_works(&c.p), c.works);
        F.probe = c.p;
        settings_probe_reset();
        EXPECT_EQ(ui_web_ok(), c.works);
    }
    // ui_web_ok answers from the cache until the model's clock is more than 4 s past it.
    F.probe = {0, 0, 0, 0};
    EXPECT_EQ(ui_web_ok(), 0);
    const int probes = F.probes;
    F.probe = {1, 1, 1, 1};
    M.now += 4;
    EXPECT_EQ(ui_web_ok(), 0);
    M.now += 1;
    EXPECT_EQ(ui_web_ok(), 1);
    EXPECT_EQ(F.probes, probes + 1);
}

TEST_F(Screens, SettingsRowsShowThePieces) {
    F.probe = {1, 0, 1, 0};
    settings();
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_TRUSTED)), nullptr);  // trusted
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_MISSING)), nullptr);  // resolver piece missing
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_PORT_REDIRECT)), nullptr);  // redirect row, :443→:8445
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_CONFIGURED)), nullptr);
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_NOT_CONFIGURED)), nullptr);
    EXPECT_NE(find_text("0.2.3"), nullptr);
    EXPECT_NE(find_text("/home/user/.vexonet"), nullptr);
}

TEST_F(Screens, WebAccessSwitchCallsAndNotes) {
    // Off (never chosen) -> on: wish, install, consent; the note follows the install.
    F.wanted = -1;
    F.install_ok = 0;
    settings();
    click_switch(ui_str(STR_SETTINGS_WEB_ACCESS));
    EXPECT_EQ(F.web_sets, std::vector<int>{1});
    EXPECT_EQ(F.installs, 1);
    EXPECT_EQ(F.consent_marks, 1);
    EXPECT_STREQ(Ui.note, ui_str(STR_SETTINGS_INSTALL_INCOMPLETE));
    EXPECT_GE(Ui.note_timer, 170);
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_INSTALL_INCOMPLETE)), nullptr);
    // On -> off while the note shows: the new note replaces it.
    F.wanted = 1;
    F.probe = {0, 1, 0, 0};
    settings_probe_reset();
    settings();
    EXPECT_EQ(switch_state(ui_str(STR_SETTINGS_WEB_ACCESS)), 1);
    click_switch(ui_str(STR_SETTINGS_WEB_ACCESS));
    EXPECT_EQ(F.web_sets, (std::vector<int>{1, 0}));
    EXPECT_EQ(F.uninstalls, 1);
    EXPECT_STREQ(Ui.note, ui_str(STR_SETTINGS_REMOVED));
    // The note runs out after 180 frames; then, wanted but not working, the repair shows.
    F.probe = {1, 0, 1, 0};
    settings_probe_reset();
    for (int i = 0; i < 181; i++) settings();
    EXPECT_EQ(Ui.note_timer, 0);
    const tk_log_entry *b = find_button(ui_str(STR_SETTINGS_REPAIR));
    ASSERT_NE(b, nullptr);
    F.install_ok = 1;
    click_at(b->r.x + 20, b->r.y + 10, [&] { settings(); });
    EXPECT_EQ(F.installs, 2);
    EXPECT_STREQ(Ui.note, ui_str(STR_SETTINGS_ENABLED));
    // Working: no repair.
    F.probe = {1, 1, 0, 1};
    settings_probe_reset();
    Ui.note_timer = 0;
    settings();
    EXPECT_EQ(find_button(ui_str(STR_SETTINGS_REPAIR)), nullptr);
}

// The switch shows what is there: on only while web access is wanted and a piece of it is
// in place.
TEST_F(Screens, WebAccessSwitchShowsTheProbe) {
    struct {
        int wanted;
        integration_probe p;
        int on;
    } cases[] = {
        {1, {1, 1, 1, 1}, 1}, {1, {0, 1, 0, 0}, 1}, {1, {1, 0, 0, 1}, 1}, {1, {0, 0, 0, 0}, 0},
        {0, {1, 1, 1, 1}, 0}, {-1, {1, 1, 1, 1}, 0}, {-1, {0, 0, 0, 0}, 0},
    };
    for (auto &c : cases) {
        F.wanted = c.wanted;
        F.probe = c.p;
        settings_probe_reset();
        settings();
        EXPECT_EQ(switch_state(ui_str(STR_SETTINGS_WEB_ACCESS)), c.on)
            << c.wanted << " " << c.p.keychain << c.p.resolver << c.p.pf << c.p.proxy;
        // Repair is offered only under a switch that reads on.
        EXPECT_EQ(find_button(ui_str(STR_SETTINGS_REPAIR)) != nullptr, c.on && !settings_web_works(&c.p));
    }
    // Wanted with nothing in place: a click installs (again).
    F.wanted = 1;
    F.probe = {0, 0, 0, 0};
    settings_probe_reset();
    settings();
    click_switch(ui_str(STR_SETTINGS_WEB_ACCESS));
    EXPECT_EQ(F.installs, 1);
    EXPECT_EQ(F.uninstalls, 0);
}

// A helper that did not succeed changes no wish and says what failed under the switch, in
// the warning colour, for 10 s; the switch keeps showing what is there.
TEST_F(Screens, WebAccessHelperFailureSaysWhyAndStoresNoWish) {
    struct {
        int wanted;
        integration_probe p;
        sysinstall_failure f;
        std::string text;
    } cases[] = {
        {-1, {0, 0, 0, 0}, {SYSINSTALL_FAIL_CANCELLED, 126, "Error executing command as another user: Request dismissed"},
         "web access not enabled — the administrator authorisation was cancelled: Error executing command as another "
         "user: Request dismissed"},
        {0, {0, 0, 0, 0}, {SYSINSTALL_FAIL_NOT_RUN, 127, ""}, "web access not enabled — pkexec could not run the helper"},
        {-1, {0, 0, 0, 0}, {SYSINSTALL_FAIL_NO_PKEXEC, -1, ""}, "web access not enabled — pkexec is not installed"},
        // pkexec's own words name a socket: the line names what is missing and what to do.
        {-1, {0, 0, 0, 0},
         {SYSINSTALL_FAIL_NO_AUTHORITY, 127,
          "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
         "web access not enabled — polkit cannot be reached (no system D-Bus): start the dbus and polkit services, or "
         "use a desktop session, then try again"},
        {-1, {0, 0, 0, 0},
         {SYSINSTALL_FAIL_NO_AGENT, 127, "Error executing command as another user: No authentication agent found."},
         "web access not enabled — no polkit authentication agent is running: log in to a desktop session, or run "
         "pkttyagent --process " +
             std::to_string(getpid()) + " in a terminal and retry"},
        {-1, {0, 0, 0, 0}, {SYSINSTALL_FAIL_HELPER, 1, "install-helper: no hosts line in /etc/nsswitch.conf"},
         "web access not enabled — install-helper: no hosts line in /etc/nsswitch.conf"},
        {-1, {0, 0, 0, 0}, {SYSINSTALL_FAIL_HELPER, 3, ""}, "web access not enabled — the helper failed (exit status 3)"},
        {1, {1, 1, 1, 1}, {SYSINSTALL_FAIL_CANCELLED, 126, ""},
         "web access not removed — the administrator authorisation was cancelled"},
        {1, {1, 1, 0, 1}, {SYSINSTALL_FAIL_HELPER, 1, "install-helper: cannot remove /etc/vexonet"},
         "web access not removed — install-helper: cannot remove /etc/vexonet"},
    };
    for (auto &c : cases) {
        install_fakes();
        F.wanted = c.wanted;
        F.probe = c.p;
        F.install_ok = F.uninstall_ok = SYSINSTALL_HELPER_FAILED;
        F.failure = c.f;
        settings();
        const int was = switch_state(ui_str(STR_SETTINGS_WEB_ACCESS));
        click_switch(ui_str(STR_SETTINGS_WEB_ACCESS));
        EXPECT_EQ(F.installs + F.uninstalls, 1) << c.text;
        EXPECT_EQ(F.uninstalls, was) << c.text;
        EXPECT_TRUE(F.web_sets.empty()) << c.text;
        EXPECT_EQ(F.consent_marks, 0) << c.text;
        EXPECT_EQ(switch_state(ui_str(STR_SETTINGS_WEB_ACCESS)), was) << c.text;
        // The line, wrapped in the warning colour: its pieces joined give the text.
        std::string shown;
        for (const tk_log_entry &e : log_all())
            if (e.kind == TKL_TEXT && e.col == COL_WARN) shown += (shown.empty() ? "" : " ") + std::string(e.text);
        EXPECT_EQ(shown, c.text);
        EXPECT_EQ(find_button(ui_str(STR_SETTINGS_REPAIR)), nullptr);  // the line stands where the repair would
        // The shared note holds its start in whole characters (the SSL page may show it).
        EXPECT_TRUE(uit::valid_utf8(Ui.note)) << Ui.note;
        EXPECT_EQ(c.text.compare(0, strlen(Ui.note), Ui.note), 0) << Ui.note;
        EXPECT_GT(strlen(Ui.note), 40u);
        EXPECT_GE(Ui.note_timer, 590);
        while (Ui.note_timer > 2) settings();
        EXPECT_NE(find_text(shown.substr(0, 20), true), nullptr) << c.text;
        for (int i = 0; i < 4; i++) settings();
        EXPECT_EQ(find_text(shown.substr(0, 20), true), nullptr) << c.text;
    }
}

// Without the package's helper the switch says so in one line under it and installs
// nothing; switching off still works (the user's own pieces go).
TEST_F(Screens, WebAccessWithoutTheHelperSaysSoAndInstallsNothing) {
    F.helper_missing = 1;
    F.wanted = -1;
    F.probe = {0, 0, 0, 0};
    Ui.note_timer = 50;  // a note from before is replaced by the line
    snprintf(Ui.note, sizeof Ui.note, "%s", ui_str(STR_SETTINGS_REMOVED));
    settings();
    click_switch(ui_str(STR_SETTINGS_WEB_ACCESS));
    EXPECT_EQ(F.installs, 0);
    EXPECT_TRUE(F.web_sets.empty());
    EXPECT_EQ(F.consent_marks, 0);
    settings();
    const tk_log_entry *line = find_text(ui_str(STR_HELPER_MISSING));
    ASSERT_NE(line, nullptr);
    EXPECT_NE(std::string(line->text).find("vexonet package"), std::string::npos);
    EXPECT_EQ(line->col, COL_WARN);
    EXPECT_EQ(find_button(ui_str(STR_SETTINGS_REPAIR)), nullptr);  // no repair that could not work
    // Wanted from before (the package was removed, the user's pieces stayed): the line, and
    // off still uninstalls.
    F.wanted = 1;
    F.probe = {1, 0, 0, 1};
    settings_probe_reset();
    settings();
    EXPECT_NE(find_text(ui_str(STR_HELPER_MISSING)), nullptr);
    EXPECT_EQ(find_button(ui_str(STR_SETTINGS_REPAIR)), nullptr);
    click_switch(ui_str(STR_SETTINGS_WEB_ACCESS));
    EXPECT_EQ(F.uninstalls, 1);
    EXPECT_EQ(F.web_sets, std::vector<int>{0});
    // Web access working (pieces in place from elsewhere): no line.
    F.probe = {1, 1, 0, 1};
    settings_probe_reset();
    Ui.note_timer = 0;
    settings();
    EXPECT_EQ(find_text(ui_str(STR_HELPER_MISSING)), nullptr);
}

// Without a tray host a start never hides the window: the background row says so beside its
// switch, which still shows and flips the stored choice.
TEST_F(Screens, StartInBackgroundWithoutATraySaysTheWindowShows) {
    for (int absent : {0, 1}) {
        SCOPED_TRACE(absent);
        install_fakes();
        F.tray_absent = absent;
        F.bg = 1;
        settings();
        EXPECT_EQ(find_text(ui_str(STR_SETTINGS_START_HIDDEN_NO_TRAY)) != nullptr, absent == 1);
        EXPECT_EQ(find_text(ui_str(STR_SETTINGS_START_HIDDEN_NOTE)) != nullptr, absent == 0);
        EXPECT_EQ(switch_state(ui_str(STR_SETTINGS_START_HIDDEN)), 1);
        click_switch(ui_str(STR_SETTINGS_START_HIDDEN));
        EXPECT_EQ(F.bg_sets, std::vector<int>{0});
    }
}

TEST_F(Screens, StartupSwitchesFolderAndPhraseButtons) {
    F.login = 1;
    settings();
    click_switch(ui_str(STR_SETTINGS_LAUNCH_AT_LOGIN));
    EXPECT_EQ(F.login_sets, std::vector<int>{0});
    click_switch(ui_str(STR_SETTINGS_START_HIDDEN));
    EXPECT_EQ(F.bg_sets, std::vector<int>{1});
    F.picked = "/srv/vexo data";
    const tk_log_entry *ch = find_button(ui_str(STR_SETTINGS_CHANGE_LOCATION));
    ASSERT_NE(ch, nullptr);
    click_at(ch->r.x + 10, ch->r.y + 10, [&] { settings(); });
    EXPECT_EQ(F.config, std::vector<std::string>{"data_dir=/srv/vexo data"});
    EXPECT_NE(find_text("data location set to /srv/vexo data", true), nullptr);
    const tk_log_entry *rev = find_button(ui_str(STR_SETTINGS_REVEAL_PHRASE));
    ASSERT_NE(rev, nullptr);
    click_at(rev->r.x + 10, rev->r.y + 10, [&] { settings(); });
    EXPECT_EQ(Ui.dialog, DLG_PHRASE);
    Ui.dialog = 0;
    snprintf(Ui.phrase, sizeof Ui.phrase, "left over");
    Ui.phrase_n = 9;
    Ui.restored = 1;
    const tk_log_entry *res = find_button(ui_str(STR_SETTINGS_RESTORE));
    ASSERT_NE(res, nullptr);
    click_at(res->r.x + 10, res->r.y + 10, [&] { settings(); });
    EXPECT_EQ(Ui.dialog, DLG_RESTORE);
    EXPECT_EQ(Ui.phrase_n, 0);
    EXPECT_EQ(Ui.phrase[0], 0);
    EXPECT_EQ(Ui.restored, 0);
}

TEST_F(Screens, DemoSettingsShowOnlyAbout) {
    M.demo = 1;
    settings();
    EXPECT_TRUE(has_spaced(ui_str(STR_SETTINGS_ABOUT)));
    for (str_id e :
         {STR_SETTINGS_BROWSER_ACCESS, STR_SETTINGS_STARTUP, STR_SETTINGS_RECOVERY, STR_SETTINGS_DATA_FOLDER})
        EXPECT_FALSE(has_spaced(ui_str(e))) << e;
    EXPECT_EQ(F.probes, 0);
    M.demo = 0;
    settings();
    for (str_id e : {STR_SETTINGS_BROWSER_ACCESS, STR_SETTINGS_STARTUP, STR_SETTINGS_RECOVERY, STR_SETTINGS_DATA_FOLDER,
                  STR_SETTINGS_ABOUT})
        EXPECT_TRUE(has_spaced(ui_str(e))) << e;
}

TEST_F(Screens, ConnCmpOrder) {
    std::vector<conn_record> v = {rec("", 0, 0),          rec("9.9.9.9:1", 1, 0), rec("b:1", 1, 1),
                                  rec("1.1.1.1:1", 0, 0), rec("a:1", 1, 1),       rec("0.0.0.0:1", 1, 0)};
    qsort(v.data(), v.size(), sizeof v[0], conn_cmp);
    std::vector<std::string> got;
    for (auto &r : v) got.push_back(r.peer);
    EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:1", "0.0.0.0:1", "9.9.9.9:1", "", "1.1.1.1:1"}));
}

TEST_F(Screens, AgentCutKeepsWholeCharactersAndNeverOverreads) {
    const std::string multi = "/vexonet-desktop:0.2.3/ é€ ünïcödé ågent ☃☃☃☃☃☃☃☃☃☃☃☃ end";
    std::string invalid = "/agent\xff\xfe bytes \xe2\x82 cut \xc3";
    for (int i = 0; i < 8; i++) invalid += "\xe2\x82\xac\xff";
    for (const std::string &a : {multi, invalid}) {
        for (float room : {40.f, 80.f, 120.f, 200.f}) {
            // The field in a buffer of exactly 128 bytes without a terminator.
            std::unique_ptr<char[]> field(new char[128]);
            memset(field.get(), 'x', 128);
            memcpy(field.get(), a.data(), std::min<size_t>(a.size(), 128));
            char out[160];
            peers_cut_agent(field.get(), 128, room, out, sizeof out);
            EXPECT_TRUE(utf8_clean_prefix(out, field.get(), 128)) << out;
            EXPECT_LE(dk_w(FONT_ROW, out), room) << out;
        }
    }
    char out[160];
    peers_cut_agent("short", 128, 400, out, sizeof out);
    EXPECT_STREQ(out, "short");
}

TEST_F(Screens, AgeTexts) {
    struct {
        int64_t a;
        const char *t;
    } cases[] = {{59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {-5, "0s"}};
    for (auto &c : cases) {
        char b[32];
        peers_age(c.a, b, sizeof b);
        EXPECT_STREQ(b, c.t) << c.a;
    }
    F.crawl.last_pass_end = M.now - 60;
    F.crawl.passes = 3;
    peers();
    EXPECT_NE(find_text("1m ago · 3 total"), nullptr);
    EXPECT_NE(find_text(ui_str(STR_PEERS_WALK_IDLE)), nullptr);
}

TEST_F(Screens, StartWalkIsInertWithAMeshPeerUp) {
    F.conns = {rec("10.0.0.2:22556", 1, 1, "/vexonet-desktop:0.2.3/"), rec("10.0.0.3:22556", 1, 0)};
    F.conns[0].mesh_link = 1;
    peers();
    EXPECT_NE(find_text(ui_str(STR_PEERS_NOTHING_TO_HUNT)), nullptr);
    EXPECT_NE(find_text("1 up · 1 mesh"), nullptr);
    const tk_log_entry *t = find_text(ui_str(STR_PEERS_START_WALK));
    ASSERT_NE(t, nullptr);
    click_at(t->r.x + 4, t->r.y + 4, [&] { peers(); });
    EXPECT_EQ(F.crawl_starts, 0);
    // Without the mesh peer the button starts a walk.
    F.conns = {rec("10.0.0.3:22556", 1, 1, "/Satoshi:1.14.6/")};
    peers();
    const tk_log_entry *b = find_button(ui_str(STR_PEERS_START_WALK));
    ASSERT_NE(b, nullptr);
    click_at(b->r.x + 10, b->r.y + 10, [&] { peers(); });
    EXPECT_EQ(F.crawl_starts, 1);
    // Busy: "stop".
    F.busy = 1;
    peers();
    EXPECT_NE(find_text(ui_str(STR_PEERS_WALK_QUEUED)), nullptr);
    b = find_button(ui_str(STR_PEERS_STOP_WALK));
    ASSERT_NE(b, nullptr);
    click_at(b->r.x + 10, b->r.y + 10, [&] { peers(); });
    EXPECT_EQ(F.crawl_stops, 1);
}

TEST_F(Screens, PeerRowsStatesAndBadges) {
    F.conns = {rec("", 0, 0), rec("10.0.0.5:22556", 1, 0), rec("10.0.0.4:22556", 1, 1, "/vexonet-desktop:0.2.3/")};
    snprintf(F.conns[0].dial_host, sizeof F.conns[0].dial_host, "seed.example");
    F.conns[0].port = 22556;
    F.conns[0].redial_in = 12;
    F.conns[2].mesh_seat = 1;
    F.conns[2].mesh_link = 1;
    F.conns[2].outbound = 1;
    peers();
    EXPECT_NE(find_text("seed.example:22556"), nullptr);
    EXPECT_NE(find_text("redial in 12s"), nullptr);
    EXPECT_NE(find_text(ui_str(STR_PEERS_HANDSHAKING)), nullptr);
    EXPECT_NE(find_text(ui_str(STR_PEERS_NO_AGENT)), nullptr);
    const tk_log_entry *upr = find_text(ui_str(STR_PEERS_UP));
    const tk_log_entry *hs = find_text(ui_str(STR_PEERS_HANDSHAKING));
    ASSERT_TRUE(upr && hs);
    EXPECT_LT(upr->r.y, hs->r.y);  // up rows first
    int badges = 0;
    for (auto &e : log_all()) badges += e.kind == TKL_BADGE;
    EXPECT_EQ(badges, 2);
    F.conns.clear();
    peers();
    EXPECT_NE(find_text(ui_str(STR_PEERS_NO_CONNECTIONS)), nullptr);
    M.demo = 1;
    peers();
    EXPECT_NE(find_text(ui_str(STR_PEERS_DEMO_EMPTY)), nullptr);
}
