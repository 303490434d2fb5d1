// "Enable web access" and the Settings switch with the real system integration in a sandbox
// (VEXONET_SYSROOT, a private HOME, the keyfile GSettings backend, certutil) and a helper
// that fails: what the dialog and the screen say, what the switch shows, and that nothing of
// the user's NSS dbs, proxy setting or marker files changed.
#include <filesystem>
#include <fstream>

#include "app/platform_env.h"
#include "common/file_util.h"
#include "platform/platform.h"
#include "tests/uisystem/sys_util.h"
#include "tls/ca.h"

using namespace sys;
namespace fs = std::filesystem;

namespace {

class WebAccessSandbox : public ::testing::Test {
  protected:
    vt::TempDir tmp;
    ScopedEnv env;
    std::string home, cfg, root, failing, keyfile;

    void SetUp() override {
        if (!themed()) GTEST_SKIP() << "fonts missing";
        for (const char *t : {"certutil", "gsettings"})
            if (!vt::have_tool(t)) GTEST_SKIP() << t << " not installed";
        if (geteuid() == 0 && !sysinstall_helper_safe((std::string(VEXONET_SOURCE_DIR) + "/packaging/install-helper.sh").c_str()))
            GTEST_SKIP() << "the source tree is writable by others than root, so the helper refuses to run as root";
        home = tmp.path + "/home";
        cfg = tmp.path + "/cfg";
        root = tmp.path + "/root";
        failing = tmp.path + "/src";
        keyfile = cfg + "/glib-2.0/settings/keyfile";
        fs::create_directories(home + "/.mozilla/firefox/a.default");
        fs::create_directories(root + "/etc/systemd/system");
        vt::write_text(root + "/etc/nsswitch.conf", "passwd:         files\nhosts:          files dns\n");
        vt::write_text(home + "/.mozilla/firefox/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=a.default\n");
        vt::write_text(failing + "/packaging/install-helper.sh",
            "#!/bin/sh\necho 'install-helper: cannot write /etc/vexonet/resolver-vexo.conf' >&2\nexit 1\n");
        env.set("HOME", home.c_str());
        env.set("XDG_CONFIG_HOME", cfg.c_str());
        env.set("XDG_DATA_HOME", (tmp.path + "/data").c_str());
        env.set("GSETTINGS_BACKEND", "keyfile");
        env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        env.set("VEXONET_SYSROOT", root.c_str());
        env.set("VEXONET_SRC", failing.c_str());
        env.set("VEXONET_DNS_PORT", nullptr);
        if (vt::run_cmd({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}, 30).status != 0)
            GTEST_SKIP() << "gsettings-desktop-schemas not installed";
        char dir[600];
        ca_set_tld("vexo");
        ca_set_dir(platform_data_dir(dir, sizeof dir));
        sysinstall_probe_reset();
        install_fakes();
        // The real system integration and marker files behind the screens.
        const ui_sys_calls &real = *ui_sys_defaults();
        UISYS.probe = real.probe;
        UISYS.install = real.install;
        UISYS.uninstall = real.uninstall;
        UISYS.web_set = real.web_set;
        UISYS.web_wanted = real.web_wanted;
        UISYS.consent_mark = real.consent_mark;
        UISYS.helper_missing = real.helper_missing;
        UISYS.last_failure = real.last_failure;
        settings_probe_reset();
    }
    void TearDown() override { sysinstall_probe_reset(); }

    void settings() { view_frame(view_settings, 900, 1100); }
    void click_switch() {
        const tk_log_entry *t = find_text(ui_str(STR_SETTINGS_WEB_ACCESS));
        ASSERT_NE(t, nullptr);
        const float y = t->r.y;
        click_at(900 - 60 + 15, y + 14, [&] { settings(); });
    }
    // The web-access switch's state as the screen dump reports it (the control entry), and
    // as drawn (its pill filled green); -1 when they disagree or it is not drawn.
    int switch_on() {
        const tk_log_entry *t = find_text(ui_str(STR_SETTINGS_WEB_ACCESS));
        if (!t) return -1;
        int logged = -1, drawn = -1;
        for (const tk_log_entry &e : log_all()) {
            if (e.r.x != 900 - 60 || e.r.y != t->r.y + 6 || e.r.w != 30) continue;
            if (e.kind == TKL_CONTROL && logged < 0) logged = e.variant;
            if (e.kind == TKL_FILL && drawn < 0) drawn = e.col == COL_ACCENT;
        }
        return logged == drawn ? logged : -1;
    }
    std::string warn_text() {
        std::string s;
        for (const tk_log_entry &e : log_all())
            if (e.kind == TKL_TEXT && e.col == COL_WARN) s += (s.empty() ? "" : " ") + std::string(e.text);
        return s;
    }
    std::string nss(const std::string &db) { return vt::run_cmd({"certutil", "-L", "-d", "sql:" + db}, 30).out; }
};

}  // namespace

TEST_F(WebAccessSandbox, AFailedHelperIsNamedAndChangesNothing) {
    const std::string keyfile_before = vt::read_text(keyfile);
    const std::string line = "web access not enabled — install-helper: cannot write /etc/vexonet/resolver-vexo.conf";

    // The consent dialog: stays open with the helper's line; nothing stored or trusted.
    ui_open_consent(0);
    dialog_frame();
    const tk_log_entry *b = find_button(ui_str(STR_WEBACCESS_ENABLE));
    ASSERT_NE(b, nullptr);
    click_at(b->r.x + b->r.w / 2, b->r.y + b->r.h / 2, [] { dialog_frame(); });
    dialog_frame();
    EXPECT_EQ(Ui.dialog, DLG_CONSENT);
    EXPECT_EQ(warn_text(), line);
    EXPECT_FALSE(fs::exists(home + "/.pki"));
    EXPECT_FALSE(fs::exists(home + "/.mozilla/firefox/a.default/cert9.db"));
    EXPECT_EQ(vt::read_text(keyfile), keyfile_before);
    EXPECT_EQ(sysinstall_web_wanted(), -1);
    EXPECT_EQ(sysinstall_consent_seen(), 0);
    EXPECT_FALSE(fs::exists(cfg + "/autostart/com.vexonet.app.desktop"));
    Ui.dialog = 0;

    // Settings shows it all absent, the switch off; switching on fails the same way.
    settings();
    EXPECT_EQ(switch_on(), 0);
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_NOT_INSTALLED)), nullptr);  // the certificate: not installed
    click_switch();
    settings();
    EXPECT_EQ(switch_on(), 0);
    EXPECT_EQ(warn_text(), line);
    EXPECT_EQ(sysinstall_web_wanted(), -1);
    EXPECT_FALSE(fs::exists(home + "/.pki"));
    EXPECT_EQ(vt::read_text(keyfile), keyfile_before);

    // With the real helper the switch turns on and shows on at once; then switching off with
    // the failing one keeps everything on and says so.
    env.set("VEXONET_SRC", VEXONET_SOURCE_DIR);
    Ui.note_timer = 0;
    click_switch();
    settings();
    EXPECT_EQ(switch_on(), 1);
    EXPECT_EQ(sysinstall_web_wanted(), 1);
    EXPECT_NE(find_text(ui_str(STR_SETTINGS_TRUSTED)), nullptr);  // trusted
    const std::string nss_on = nss(home + "/.pki/nssdb"), keyfile_on = vt::read_text(keyfile);
    ASSERT_NE(nss_on.find(ca_root_cn()), std::string::npos);
    env.set("VEXONET_SRC", failing.c_str());
    click_switch();
    settings();
    EXPECT_EQ(switch_on(), 1);
    EXPECT_EQ(warn_text(), "web access not removed — install-helper: cannot write /etc/vexonet/resolver-vexo.conf");
    EXPECT_EQ(sysinstall_web_wanted(), 1);
    EXPECT_EQ(nss(home + "/.pki/nssdb"), nss_on);
    EXPECT_EQ(vt::read_text(keyfile), keyfile_on);

    // Off with the real helper: all gone, the user's proxy mode back.
    env.set("VEXONET_SRC", VEXONET_SOURCE_DIR);
    Ui.note_timer = 0;
    click_switch();
    settings();
    EXPECT_EQ(switch_on(), 0);
    EXPECT_EQ(sysinstall_web_wanted(), 0);
    EXPECT_FALSE(fs::exists(home + "/.pki"));
    EXPECT_EQ(vt::run_cmd({"gsettings", "get", "org.gnome.system.proxy", "mode"}, 30).out, "'manual'\n");
}
