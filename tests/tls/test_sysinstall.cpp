// System integration in a sandbox (VEXONET_SYSROOT, a private HOME and XDG folders, the
// keyfile GSettings backend): install, probe and uninstall through gw_harness and the real
// tools (certutil, gsettings, systemctl --root, nft), the helper's refusals, the probe cache,
// the marker files and the autostart entry (desktop-file-validate, gio launch). As root also:
// the redirect in a network namespace and the NSS module in a mount namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/platform_env.h"
#include "common/file_util.h"
#include "common/fixture_keys.h"
#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "platform/platform.h"
#include "tls/ca.h"
#include "tls/sysinstall.h"

namespace fs = std::filesystem;

namespace {

const char *const CN = "vexonet .vexo root CA";
const std::string HELPER = std::string(VEXONET_SOURCE_DIR) + "/packaging/install-helper.sh";
const char *const NSSWITCH = "passwd:         files\n# hosts: files (a comment)\nhosts:          files dns\nnetworks:       files\n";

// certutil ends its PEM lines with CR LF.
std::string nocr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

std::string gw_path() { return std::string(VEXONET_BINARY_DIR) + "/tests/gw_harness"; }

// Files (not folders) under dir with their contents (symlinks: their targets); NSS db files
// are listed by name only, their listing is compared separately.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        std::string rel = e.path().string().substr(dir.size());
        if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = e.path().extension() == ".db" ? "(db)" : vt::read_text(e.path().string());
    }
    return out;
}

struct Sandbox {
    vt::TempDir tmp;
    ScopedEnv env;
    std::string home, cfg, root, db, ff;
    Sandbox() {
        home = tmp.path + "/home";
        cfg = tmp.path + "/cfg";
        root = tmp.path + "/root";
        db = tmp.path + "/vxo.db";
        ff = home + "/.mozilla/firefox";
        fs::create_directories(ff + "/a.default");
        fs::create_directories(ff + "/b.other");
        fs::create_directories(root + "/etc/systemd/system");
        fs::create_directories(cfg);
        vt::write_text(root + "/etc/nsswitch.conf", NSSWITCH);
        vt::write_text(ff + "/profiles.ini",
            "[Install4F96D1932A9F858E]\nDefault=a.default\nLocked=1\n\n"
            "[Profile1]\nName=other\nIsRelative=1\nPath=b.other\n\n"
            "[Profile0]\nName=default\nIsRelative=1\nPath=a.default\nDefault=1\n\n"
            "[General]\nStartWithLastProfile=1\nVersion=2\n");
        env.set("HOME", home.c_str());
        env.set("XDG_CONFIG_HOME", cfg.c_str());
        env.set("XDG_DATA_HOME", (tmp.path + "/data").c_str());
        env.set("GSETTINGS_BACKEND", "keyfile");
        env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        env.set("VEXONET_SYSROOT", root.c_str());
        env.set("VEXONET_SRC", VEXONET_SOURCE_DIR);
        env.set("VEXONET_DNS_PORT", nullptr);
        env.set("VEXONET_RESOLVER_CONF", nullptr);
    }
    vt::RunResult gw(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {gw_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return vt::run_cmd(argv, 120);
    }
    // "probe k r p x" from the harness's last line.
    std::string probe() {
        auto r = gw({"sysinstall", db, "probe"});
        size_t p = r.out.rfind("probe ");
        return p == std::string::npos ? r.out + r.err : r.out.substr(p + 6, 7);
    }
    std::string listing(const std::string &nssdb) {
        return vt::run_cmd({"certutil", "-L", "-d", "sql:" + nssdb}, 30).out;
    }
    std::string gs(const char *key) {
        auto r = vt::run_cmd({"gsettings", "get", "org.gnome.system.proxy", key}, 30);
        return r.out;
    }
    std::string root_crt() { return home + "/.vexonet/vexonet-root-vexo.crt"; }
};

bool tools_present(std::string *why) {
    for (const char *t : {"certutil", "gsettings", "systemctl"})
        if (!vt::have_tool(t)) {
            *why = std::string(t) + " not installed";
            return false;
        }
    if (geteuid() == 0 && !sysinstall_helper_safe(HELPER.c_str())) {
        *why = "the source tree is writable by others than root, so the helper refuses to run as root";
        return false;
    }
    if (vt::run_cmd({"gsettings", "list-keys", "org.gnome.system.proxy"}, 30).status != 0) {
        *why = "gsettings-desktop-schemas not installed";
        return false;
    }
    return true;
}

#define REQUIRE_TOOLS()                                  \
    do {                                                 \
        std::string why_;                                \
        if (!tools_present(&why_)) GTEST_SKIP() << why_; \
    } while (0)

}  // namespace

// Install leaves every piece the probe tests for, a second install adds nothing, and
// uninstall puts back the system files, the NSS dbs and the settings as they were.
TEST(SysinstallSandbox, InstallProbeUninstallRestores) {
    REQUIRE_TOOLS();
    Sandbox s;
    // Before: one profile has a db of its own, the other none; no ~/.pki; the proxy mode was
    // set by the user to 'manual' (put back), the PAC URL is at its default (reset).
    std::string a = s.ff + "/a.default", b = s.ff + "/b.other";
    ASSERT_EQ(vt::run_cmd({"certutil", "-N", "--empty-password", "-d", "sql:" + b}).status, 0);
    ASSERT_EQ(vt::run_cmd({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}).status, 0);
    auto root_before = snapshot(s.root);
    auto home_before = snapshot(s.home);
    std::string b_before = s.listing(b);
    std::string keyfile = s.cfg + "/glib-2.0/settings/keyfile";
    std::string keyfile_before = vt::read_text(keyfile);
    ASSERT_NE(keyfile_before, "");
    EXPECT_EQ(s.probe(), "0 0 0 0");

    auto r = s.gw({"sysinstall", s.db, "install"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("install 1\nprobe 1 1 1 1\n"), std::string::npos) << r.out << r.err;
    // The root, trusted for TLS servers, in ~/.pki/nssdb and in both profiles; no Firefox
    // preference that would trust every system root.
    for (const std::string &db : {s.home + "/.pki/nssdb", a, b}) {
        std::string l = s.listing(db);
        EXPECT_NE(l.find(std::string(CN) + "                                        C,,"), std::string::npos)
            << db << "\n" << l;
        auto pem = vt::run_cmd({"certutil", "-L", "-d", "sql:" + db, "-n", CN, "-a"});
        EXPECT_EQ(nocr(pem.out), vt::read_text(s.root_crt())) << db;
        EXPECT_FALSE(fs::exists(db + "/user.js"));
    }
    EXPECT_EQ(s.gs("mode"), "'auto'\n");
    EXPECT_EQ(s.gs("autoconfig-url"), "'http://127.0.0.1:8444/proxy.pac'\n");
    auto en = vt::run_cmd({"systemctl", "--root=" + s.root, "is-enabled", "vexonet-vexo-redirect.service"});
    EXPECT_EQ(en.out, "enabled\n") << en.err;
    EXPECT_EQ(vt::read_text(s.root + "/etc/nsswitch.conf"),
              "passwd:         files\n# hosts: files (a comment)\nhosts:          files vexo [NOTFOUND=return] dns\n"
              "networks:       files\n");
    EXPECT_EQ(vt::read_text(s.root + "/etc/vexonet/resolver-vexo.conf").find("\nport=15353\n") != std::string::npos, true);
    std::string nft = s.root + "/etc/vexonet/vexonet-vexo.nft";
    EXPECT_NE(vt::read_text(nft).find("ip daddr 127.0.0.1 tcp dport 443 redirect to :8445"), std::string::npos);
    if (geteuid() == 0 && vt::have_tool("nft")) {
        auto c = vt::run_cmd({"nft", "-c", "-f", nft});
        EXPECT_EQ(c.status, 0) << c.err;
    }
    EXPECT_TRUE(fs::exists(s.cfg + "/autostart/com.vexonet.app.desktop"));

    // A second install changes nothing.
    auto root_installed = snapshot(s.root);
    std::string saved = vt::read_text(s.home + "/.vexonet/proxy-saved-vexo");
    r = s.gw({"sysinstall", s.db, "install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(s.root), root_installed);
    EXPECT_EQ(vt::read_text(s.home + "/.vexonet/proxy-saved-vexo"), saved);
    EXPECT_EQ(s.listing(b).find(CN), s.listing(b).rfind(CN));  // one entry

    r = s.gw({"sysinstall", s.db, "uninstall"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("uninstall 1\nprobe 0 0 0 0\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(snapshot(s.root), root_before);
    // Home: what install made is gone (the new db of a.default, ~/.pki); the data folder
    // and the login item stay.
    auto home_after = snapshot(s.home);
    for (auto it = home_after.begin(); it != home_after.end();)
        it = it->first.rfind("/.vexonet/", 0) == 0 ? home_after.erase(it) : std::next(it);
    EXPECT_EQ(home_after, home_before);
    EXPECT_FALSE(fs::exists(s.home + "/.pki"));
    EXPECT_EQ(s.listing(b), b_before);
    EXPECT_EQ(s.gs("mode"), "'manual'\n");
    EXPECT_EQ(s.gs("autoconfig-url"), "''\n");
    EXPECT_EQ(vt::read_text(keyfile), keyfile_before);
    EXPECT_EQ(s.probe(), "0 0 0 0");
}

// A helper that fails, in a developer tree of its own: it writes a few lines on standard
// error, the last with a terminal escape in it, and exits with status 1.
std::string failing_tree(const std::string &dir) {
    vt::write_text(dir + "/packaging/install-helper.sh",
        "#!/bin/sh\necho 'install-helper: checking' >&2\n"
        "printf 'install-helper: cannot write /etc/vexonet/resolver-vexo.conf\\033[31m\\n\\n' >&2\nexit 1\n");
    return dir;
}
const char *const FAILED_LINE = "failure 4 1 install-helper: cannot write /etc/vexonet/resolver-vexo.conf?[31m\n";

// A helper that fails leaves the user's pieces as they were: installing touches no NSS db,
// no proxy setting and no login item; uninstalling keeps the trust and the proxy while the
// system pieces stay. The result says so (-1) with the helper's last line, made printable.
TEST(SysinstallSandbox, AFailedHelperChangesNothingOfTheUsers) {
    REQUIRE_TOOLS();
    Sandbox s;
    std::string b = s.ff + "/b.other";
    ASSERT_EQ(vt::run_cmd({"certutil", "-N", "--empty-password", "-d", "sql:" + b}).status, 0);
    ASSERT_EQ(vt::run_cmd({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}).status, 0);
    const std::string keyfile = s.cfg + "/glib-2.0/settings/keyfile";
    const std::string keyfile_before = vt::read_text(keyfile), b_before = s.listing(b);
    const auto root_before = snapshot(s.root), home_before = snapshot(s.home);
    s.env.set("VEXONET_SRC", failing_tree(s.tmp.path + "/src").c_str());

    auto r = s.gw({"sysinstall", s.db, "install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("install -1\n") + FAILED_LINE + "probe 0 0 0 0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("install-helper: cannot write"), std::string::npos) << r.err;  // in the log too
    EXPECT_FALSE(fs::exists(s.home + "/.pki"));
    EXPECT_FALSE(fs::exists(s.ff + "/a.default/cert9.db"));
    EXPECT_EQ(s.listing(b), b_before);
    EXPECT_EQ(vt::read_text(keyfile), keyfile_before);
    EXPECT_EQ(s.gs("mode"), "'manual'\n");
    EXPECT_FALSE(fs::exists(s.cfg + "/autostart/com.vexonet.app.desktop"));
    EXPECT_EQ(snapshot(s.root), root_before);
    auto home_after = snapshot(s.home);
    for (auto it = home_after.begin(); it != home_after.end();)  // the data folder and its root CA
        it = it->first.rfind("/.vexonet/", 0) == 0 ? home_after.erase(it) : std::next(it);
    EXPECT_EQ(home_after, home_before);

    // Installed with the real helper; then an uninstall whose helper fails keeps it all.
    s.env.set("VEXONET_SRC", VEXONET_SOURCE_DIR);
    ASSERT_EQ(s.gw({"sysinstall", s.db, "install"}).status, 0);
    const std::string keyfile_on = vt::read_text(keyfile), b_on = s.listing(b);
    const std::string home_db_on = s.listing(s.home + "/.pki/nssdb");
    s.env.set("VEXONET_SRC", (s.tmp.path + "/src").c_str());
    r = s.gw({"sysinstall", s.db, "uninstall"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("uninstall -1\n") + FAILED_LINE + "probe 1 1 1 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(vt::read_text(keyfile), keyfile_on);
    EXPECT_EQ(s.listing(b), b_on);
    EXPECT_EQ(s.listing(s.home + "/.pki/nssdb"), home_db_on);
    s.env.set("VEXONET_SRC", VEXONET_SOURCE_DIR);
    EXPECT_EQ(s.gw({"sysinstall", s.db, "uninstall"}).status, 0);
    EXPECT_EQ(s.gs("mode"), "'manual'\n");
}

// A helper that leaves a process behind holding its standard error open: install still
// returns once the helper has ended, with the helper's line.
TEST(SysinstallSandbox, AHelperWhoseChildKeepsItsErrorOpen) {
    REQUIRE_TOOLS();
    Sandbox s;
    const std::string src = s.tmp.path + "/src", pidfile = s.tmp.path + "/sleeper.pid";
    vt::write_text(src + "/packaging/install-helper.sh",
        "#!/bin/sh\nsleep 600 &\necho $! > '" + pidfile + "'\necho 'install-helper: gave up' >&2\nexit 2\n");
    s.env.set("VEXONET_SRC", src.c_str());
    auto r = s.gw({"sysinstall", s.db, "install"});
    const std::string pid = vt::read_text(pidfile);
    if (!pid.empty()) kill((pid_t)std::stol(pid), SIGKILL);  // the sleeper the helper left
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("install -1\nfailure 4 2 install-helper: gave up\n"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(s.home + "/.pki"));
}

// Through pkexec (a stand-in first in PATH, in a mount namespace whose /usr/libexec holds a
// root-owned helper that fails): the exit statuses of pkexec and the helper's line tell why,
// and nothing of the user's changes. Never runs a helper that could succeed.
TEST(SysinstallPkexec, FailuresAreNamedAndChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    if (vt::run_cmd({"unshare", "-m", "true"}, 10).status != 0) GTEST_SKIP() << "cannot make a mount namespace";
    if (!vt::have_tool("certutil") || !vt::have_tool("gsettings")) GTEST_SKIP() << "certutil or gsettings not installed";
    Sandbox s;
    s.env.set("VEXONET_SYSROOT", nullptr);  // the real way: pkexec and the fixed helper
    s.env.set("VEXONET_SRC", nullptr);
    const std::string bin = s.tmp.path + "/bin", fake = s.tmp.path + "/helper.sh";
    vt::write_text(fake, "#!/bin/sh\necho \"install-helper: refusing to run: $0 (test)\" >&2\nexit 1\n");
    const std::string keyfile = s.cfg + "/glib-2.0/settings/keyfile";
    ASSERT_EQ(vt::run_cmd({"gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}).status, 0);
    const std::string keyfile_before = vt::read_text(keyfile);
    struct Case {
        const char *pkexec;  // the stand-in's body; empty: no pkexec in PATH
        std::string line;
    } cases[] = {
        {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
         "failure 1 126 Error executing command as another user: Request dismissed\n"},
        {"echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         "failure 2 127 Error executing command as another user: Not authorized\n"},
        {"exec /bin/sh \"$@\"",
         "failure 4 1 install-helper: refusing to run: /usr/libexec/vexonet/install-helper.sh (test)\n"},
        {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         "failure 7 127 Error executing command as another user: No authentication agent found.\n"},
        {"", "failure 3 -1 \n"},
        // The real pkexec where no system bus answers: polkit cannot be reached.
        {"exec /usr/bin/env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus /usr/bin/pkexec \"$@\"",
         "failure 6 127 Error getting authority: Error initializing authority: Could not connect: No such file or "
         "directory\n"},
    };
    for (auto &c : cases) {
        if (strstr(c.pkexec, "/usr/bin/pkexec") && access("/usr/bin/pkexec", X_OK) != 0) continue;  // not installed
        fs::remove_all(bin);
        fs::create_directories(bin);
        if (*c.pkexec) {
            vt::write_text(bin + "/pkexec", std::string("#!/bin/sh\n") + c.pkexec + "\n");
            chmod((bin + "/pkexec").c_str(), 0755);
        }
        // PATH: the stand-in alone, then what the harness's own tools need (no real pkexec).
        const std::string script =
            "set -e; mount -t tmpfs -o mode=0755 vexonet-test /usr/libexec; mkdir -m 0755 /usr/libexec/vexonet; "
            "cp \"$1\" /usr/libexec/vexonet/install-helper.sh; chmod 0755 /usr/libexec/vexonet/install-helper.sh; "
            "shift; exec env PATH=\"$1\" \"$2\" sysinstall \"$3\" install";
        const std::string path = *c.pkexec ? bin : bin + "/none";
        auto r = vt::run_cmd({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", fake, path,
                              gw_path(), s.db},
                             120);
        EXPECT_EQ(r.status, 1) << c.pkexec << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("install -1\n" + c.line), std::string::npos) << c.pkexec << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("probe 0 "), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(s.home + "/.pki")) << c.pkexec;
        EXPECT_FALSE(fs::exists(s.ff + "/a.default/cert9.db")) << c.pkexec;
        EXPECT_EQ(vt::read_text(keyfile), keyfile_before) << c.pkexec;
        EXPECT_FALSE(fs::exists(s.cfg + "/autostart/com.vexonet.app.desktop")) << c.pkexec;
    }
}

// The helper's last line as the window shows it: the last one with text, printable, valid
// UTF-8, cut at a character boundary with an ellipsis.
TEST(SysinstallFailure, TailLine) {
    struct {
        std::string in;
        size_t size;
        std::string out;
    } cases[] = {
        {"first\nsecond\n", 64, "second"},
        {"first\nsecond\n\n  \r\n\n", 64, "second"},
        {"  padded line \t\r\n", 64, "padded line"},
        {"bell\a and esc\x1b[0m\n", 64, "bell? and esc?[0m"},
        {"tab\tinside", 64, "tab inside"},
        {"bad \xff\xfe utf8 \xc3\x28 \xe2\x82", 64, "bad ?? utf8 ?( ??"},
        {"overlong \xc0\xaf c1 \xc2\x85 sur \xed\xa0\x80", 64, "overlong ?? c1 ?? sur ???"},
        {"kept: Ꝟ ✓ 🌱", 64, "kept: Ꝟ ✓ 🌱"},
        {"0123456789abcdef", 10, "012345…"},
        {"012345Ꝟabc", 11, "012345…"},  // never inside the three bytes of Ꝟ
        {"0123456Ꝟabc", 11, "0123456…"},
        {"", 64, ""},
        {"\n\n", 64, ""},
    };
    for (auto &c : cases) {
        char out[64];
        memset(out, 'x', sizeof out);
        sysinstall_tail_line(c.in.data(), c.in.size(), out, c.size);
        EXPECT_EQ(std::string(out), c.out) << c.in;
        EXPECT_LT(strlen(out), c.size);
    }
    char one[1] = {'x'};
    sysinstall_tail_line("abc", 3, one, 1);
    EXPECT_EQ(one[0], 0);
}

// The installed port is the DNS engine's dns_port, and the probe compares it.
TEST(SysinstallSandbox, ResolverFollowsTheDnsPort) {
    REQUIRE_TOOLS();
    Sandbox s;
    vt::write_text(s.tmp.path + "/dns-vxo.conf", "dns_port=5300\n");
    auto r = s.gw({"sysinstall", s.db, "install"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(vt::read_text(s.root + "/etc/vexonet/resolver-vexo.conf").find("\nport=5300\n"), std::string::npos);
    EXPECT_EQ(s.probe(), "1 1 1 1");
    s.env.set("VEXONET_DNS_PORT", "15353");
    EXPECT_EQ(s.probe(), "1 0 1 1");
    r = s.gw({"sysinstall", s.db, "install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(vt::read_text(s.root + "/etc/vexonet/resolver-vexo.conf").find("\nport=15353\n"), std::string::npos);
    EXPECT_EQ(s.probe(), "1 1 1 1");
    // A missing or broken redirect file, or a user who switched the proxy off, shows.
    vt::write_text(s.root + "/etc/vexonet/vexonet-vexo.nft", "table ip vexonet {}\n");
    ASSERT_EQ(vt::run_cmd({"gsettings", "set", "org.gnome.system.proxy", "mode", "none"}).status, 0);
    EXPECT_EQ(s.probe(), "1 1 0 0");
    EXPECT_EQ(s.gw({"sysinstall", s.db, "uninstall"}).status, 0);
}

// A remade root makes the stored one stale: the probe says so and install replaces it.
TEST(SysinstallSandbox, StaleRootIsReplaced) {
    REQUIRE_TOOLS();
    Sandbox s;
    ASSERT_EQ(s.gw({"sysinstall", s.db, "install"}).status, 0);
    std::string old_pem = vt::read_text(s.root_crt());
    fs::remove(s.root_crt());
    fs::remove(s.home + "/.vexonet/vexonet-root-vexo.key");
    EXPECT_EQ(s.probe(), "0 1 1 1");  // no root on disk: nothing trusts it, and none is made
    EXPECT_FALSE(fs::exists(s.root_crt()));
    auto r = s.gw({"sysinstall", s.db, "install"});
    std::string new_pem = vt::read_text(s.root_crt());
    ASSERT_NE(new_pem, old_pem);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("probe 1 1 1 1"), std::string::npos) << r.out;
    for (const std::string &db : {s.home + "/.pki/nssdb", s.ff + "/a.default", s.ff + "/b.other"})
        EXPECT_EQ(nocr(vt::run_cmd({"certutil", "-L", "-d", "sql:" + db, "-n", CN, "-a"}).out), new_pem) << db;
    // A profile added later lacks the root until install runs again.
    fs::create_directories(s.ff + "/c.new");
    vt::write_text(s.ff + "/profiles.ini", vt::read_text(s.ff + "/profiles.ini") + "\n[Profile2]\nName=new\nIsRelative=0\nPath=" + s.ff + "/c.new\n");
    EXPECT_EQ(s.probe(), "0 1 1 1");
    EXPECT_EQ(s.gw({"sysinstall", s.db, "uninstall"}).status, 0);
}

// The probe only reads: on a data folder without a root it reports no trust and leaves no
// file of any label behind.
TEST(SysinstallSandbox, ProbeWithoutARootCreatesNoFile) {
    REQUIRE_TOOLS();
    Sandbox s;
    EXPECT_EQ(s.probe(), "0 0 0 0");
    std::vector<std::string> roots;
    for (auto &e : fs::directory_iterator(s.home + "/.vexonet"))
        if (e.path().filename().string().rfind("vexonet-root-", 0) == 0) roots.push_back(e.path().filename());
    EXPECT_TRUE(roots.empty()) << roots[0];
    // In process too, with the label the program starts with.
    char dir[600];
    ca_set_tld("vexo");
    ca_set_dir(platform_data_dir(dir, sizeof dir));
    integration_probe p{9, 9, 9, 9};
    probe_now(&p);
    EXPECT_EQ(p.keychain, 0);
    EXPECT_FALSE(fs::exists(ca_root_cert_path()));
    EXPECT_FALSE(fs::exists(ca_root_key_path()));
}

// A .doge root pair an earlier version left in the data folder goes at start only when it
// is ours and trusted nowhere; a foreign file of that name, a trusted one and a key that is
// not the certificate's stay.
TEST(SysinstallSandbox, StrayDogeRootIsRemovedOnlyWhenOursAndUntrusted) {
    REQUIRE_TOOLS();
    Sandbox s;
    char dir_buf[600];
    std::string dir = platform_data_dir(dir_buf, sizeof dir_buf);
    std::string crt = dir + "/vexonet-root-doge.crt", key = dir + "/vexonet-root-doge.key";
    auto plant = [&] {  // as an earlier version's probe made it
        ca_set_dir(dir.c_str());
        ca_set_tld("doge");
        X509 *c = nullptr;
        EVP_PKEY *k = nullptr;
        EXPECT_EQ(ca_root_ensure(&c, &k), 1);
        X509_free(c);
        EVP_PKEY_free(k);
        ca_set_tld("vexo");
    };
    auto sweep = [&](std::string *log) {
        vt::StderrCapture cap;
        int r = sysinstall_sweep_stray_root(dir.c_str());
        *log = cap.text();
        return r;
    };
    const std::string line = "webproxy: removed an unused .doge root CA left by an earlier version in " + dir + "\n";
    std::string log;

    plant();
    EXPECT_EQ(sweep(&log), 1);
    EXPECT_EQ(log, line);
    EXPECT_FALSE(fs::exists(crt));
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(sweep(&log), 0);  // nothing left to do
    EXPECT_EQ(log, "");

    // Trusted in a profile's NSS db: the user relies on it.
    plant();
    std::string prof = s.ff + "/a.default";
    ASSERT_EQ(vt::run_cmd({"certutil", "-N", "--empty-password", "-d", "sql:" + prof}).status, 0);
    ASSERT_EQ(vt::run_cmd({"certutil", "-A", "-d", "sql:" + prof, "-n", "vexonet .doge root CA", "-t", "C,,", "-i", crt})
                  .status,
              0);
    EXPECT_EQ(sweep(&log), 0);
    EXPECT_TRUE(fs::exists(crt) && fs::exists(key));
    ASSERT_EQ(vt::run_cmd({"certutil", "-D", "-d", "sql:" + prof, "-n", "vexonet .doge root CA"}).status, 0);

    // Our certificate beside a key that is not its own: the certificate goes, the key stays.
    auto g = vt::run_cmd({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
    ASSERT_EQ(g.status, 0) << g.err;
    std::string foreign_key = vt::read_text(key);
    EXPECT_EQ(sweep(&log), 1);
    EXPECT_FALSE(fs::exists(crt));
    EXPECT_EQ(vt::read_text(key), foreign_key);
    fs::remove(key);

    // Files of that name that are not our root: a note, another self-signed certificate, and
    // a certificate with our name that is no name-constrained root.
    struct Foreign {
        const char *what;
        std::vector<std::string> make;
    } foreign[] = {
        {"a note", {}},
        {"another name", {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key, "-out", crt, "-subj", "/CN=my own root", "-days", "1"}},
        {"our name, no constraint", {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-nodes", "-keyout", key, "-out", crt, "-subj", "/CN=vexonet .doge root CA",
                                     "-days", "1"}},
    };
    for (auto &f : foreign) {
        if (f.make.empty()) vt::write_text(crt, "my notes\n");
        else ASSERT_EQ(vt::run_cmd(f.make).status, 0) << f.what;
        std::string before = vt::read_text(crt);
        EXPECT_EQ(sweep(&log), 0) << f.what;
        EXPECT_EQ(log, "") << f.what;
        EXPECT_EQ(vt::read_text(crt), before) << f.what;
        fs::remove(crt);
        fs::remove(key);
    }
}

// trust_install refuses a certificate that is not the current root and adds nothing.
TEST(SysinstallSandbox, TrustRefusesAForeignCertificate) {
    REQUIRE_TOOLS();
    Sandbox s;
    char dir[600];
    ca_set_tld("vexo");
    ca_set_dir(platform_data_dir(dir, sizeof dir));
    std::string other = s.tmp.path + "/other.crt";
    auto g = vt::run_cmd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", s.tmp.path + "/other.key", "-out", other, "-subj",
                          std::string("/CN=") + CN, "-days", "1"});
    ASSERT_EQ(g.status, 0) << g.err;
    vt::StderrCapture cap;
    EXPECT_EQ(trust_install(other.c_str()), 0);
    EXPECT_EQ(trust_install((s.tmp.path + "/missing.crt").c_str()), 0);
    EXPECT_NE(cap.text().find("trust_install: refusing PEM that is not this process's name-constrained root\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(s.home + "/.pki"));
    EXPECT_EQ(trust_install(ca_root_cert_path()), 1);
    EXPECT_EQ(sysinstall_firefox_roots(), 2);
    EXPECT_EQ(trust_uninstall(ca_root_cert_path(), ca_root_cn()), 1);
    EXPECT_FALSE(fs::exists(s.home + "/.pki"));
    EXPECT_FALSE(fs::exists(s.ff + "/a.default/cert9.db"));
}

// The probe cache: the first call probes inline, a second within 4 s copies the snapshot,
// an older one returns it and refreshes in the background; install and uninstall store a
// fresh one.
TEST(SysinstallSandbox, ProbeCache) {
    REQUIRE_TOOLS();
    Sandbox s;
    char dir[600];
    ca_set_tld("vexo");
    ca_set_dir(platform_data_dir(dir, sizeof dir));
    net_clock_reset();
    sysinstall_probe_reset();
    int runs = sysinstall_probe_runs();
    integration_probe p{9, 9, 9, 9};
    sysinstall_probe(&p);
    EXPECT_EQ(sysinstall_probe_runs(), runs + 1);
    EXPECT_EQ(p.keychain + p.resolver + p.pf + p.proxy, 0);
    net_clock_advance(4);
    sysinstall_probe(&p);
    EXPECT_EQ(sysinstall_probe_runs(), runs + 1);

    // Install ends with a fresh probe in the cache: the next call shows what is there now.
    ASSERT_EQ(sysinstall_install(), 1);
    EXPECT_EQ(sysinstall_probe_runs(), runs + 2);
    integration_probe q{};
    sysinstall_probe(&q);
    EXPECT_EQ(sysinstall_probe_runs(), runs + 2);
    EXPECT_EQ(q.keychain, 1);
    EXPECT_EQ(q.resolver, 1);
    EXPECT_EQ(q.pf, 1);
    EXPECT_EQ(q.proxy, 1);
    // Older than 4 s: the snapshot now, a refresh in the background.
    net_clock_advance(5);
    sysinstall_probe(&q);
    EXPECT_EQ(q.proxy, 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sysinstall_probe_runs() < runs + 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sysinstall_probe_runs(), runs + 3);
    EXPECT_EQ(sysinstall_uninstall(), 1);
    sysinstall_probe(&q);
    EXPECT_EQ(q.keychain + q.resolver + q.pf + q.proxy, 0);
    net_clock_reset();
}

// The helper refuses, with one line and a non-zero status, and touches nothing.
TEST(SysinstallHelper, Refusals) {
    if (geteuid() == 0 && !sysinstall_helper_safe(HELPER.c_str()))
        GTEST_SKIP() << "the source tree is writable by others than root, so the helper refuses to run as root";
    vt::TempDir t;
    std::string root = t.path + "/root";
    vt::write_text(root + "/etc/nsswitch.conf", NSSWITCH);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string msg;
    } cases[] = {
        {{"install", "vexo", "--dns-port", "0", "--proxy-port", "8445", "--pac-port", "8444", "--root", root}, {}, "bad --dns-port: 0"},
        {{"install", "vexo", "--dns-port", "65536", "--proxy-port", "8445", "--pac-port", "8444", "--root", root}, {}, "bad --dns-port"},
        {{"install", "vexo", "--dns-port", "53;id", "--proxy-port", "8445", "--pac-port", "8444", "--root", root}, {}, "bad --dns-port"},
        {{"install", "vexo", "--dns-port", "5300", "--proxy-port", "x", "--pac-port", "8444", "--root", root}, {}, "bad --proxy-port"},
        {{"install", "vexo", "--dns-port", "5300", "--proxy-port", "8445", "--root", root}, {}, "bad --pac-port: "},
        {{"install", "vexo", "--dns-port", "5300", "--proxy-port", "8445", "--pac-port", "8444", "--root", root},
         {"PKEXEC_UID=1000"}, "refusing --root under pkexec"},
        {{"install", "Vexo", "--root", root}, {}, "bad label: Vexo"},
        {{"reinstall", "vexo", "--root", root}, {}, "unknown action: reinstall"},
        {{"install", "vexo", "--dns-port", "5300", "--root", "relative/dir"}, {}, "--root needs an absolute path"},
        {{"install", "vexo", "--evil", "1", "--root", root}, {}, "unknown option: --evil"},
    };
    auto before = snapshot(root);
    for (auto &c : cases) {
        std::vector<std::string> argv = {"env", "-u", "PKEXEC_UID"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back("/bin/sh");
        argv.push_back(HELPER);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = vt::run_cmd(argv, 30);
        EXPECT_NE(r.status, 0) << c.msg;
        EXPECT_EQ(r.err.rfind("install-helper: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(snapshot(root), before);
    if (geteuid() != 0) {
        auto r = vt::run_cmd({"/bin/sh", HELPER, "uninstall", "vexo"}, 30);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, "install-helper: must run as root (through pkexec)\n");
        return;
    }
    // As root a copy in a folder others can write is refused, even in sandbox mode.
    std::string open_dir = t.path + "/open";
    fs::create_directories(open_dir);
    chmod(open_dir.c_str(), 0777);
    fs::copy_file(HELPER, open_dir + "/install-helper.sh");
    chmod((open_dir + "/install-helper.sh").c_str(), 0755);
    auto r = vt::run_cmd({"/bin/sh", open_dir + "/install-helper.sh", "uninstall", "vexo", "--root", root}, 30);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("install-helper: refusing to run: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(sysinstall_helper_safe((open_dir + "/install-helper.sh").c_str()), 0);
    // A root-owned file in a root-owned 0755 chain passes; a group-writable file does not.
    std::string safe_dir = t.path + "/safe";
    fs::create_directories(safe_dir);
    chmod(safe_dir.c_str(), 0755);
    fs::copy_file(HELPER, safe_dir + "/install-helper.sh");
    chmod((safe_dir + "/install-helper.sh").c_str(), 0755);
    vt::write_text(t.path + "/probe", "");
    if (sysinstall_helper_safe((t.path + "/probe").c_str())) {  // the build tree itself is root's
        EXPECT_EQ(sysinstall_helper_safe((safe_dir + "/install-helper.sh").c_str()), 1);
        chmod((safe_dir + "/install-helper.sh").c_str(), 0775);
        EXPECT_EQ(sysinstall_helper_safe((safe_dir + "/install-helper.sh").c_str()), 0);
    }
    EXPECT_EQ(sysinstall_helper_safe("relative/install-helper.sh"), 0);
    EXPECT_EQ(sysinstall_helper_safe((t.path + "/missing.sh").c_str()), 0);
}

// A folder others can write passes only when it is sticky and root's (as /tmp is): there
// only root can rename or remove the root-owned helper. The helper and the app agree.
TEST(SysinstallHelper, StickyRootFoldersPassOtherOpenFoldersDoNot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folders";
    vt::TempDir t;
    vt::write_text(t.path + "/probe", "");
    if (!sysinstall_helper_safe((t.path + "/probe").c_str()))
        GTEST_SKIP() << "the build tree is writable by others than root";
    std::string root = t.path + "/root";
    vt::write_text(root + "/etc/nsswitch.conf", NSSWITCH);
    struct stat tmp_st {};
    const bool real_tmp = stat("/tmp", &tmp_st) == 0 && tmp_st.st_uid == 0 && (tmp_st.st_mode & 01777) == 01777;
    char tmpl[] = "/tmp/vexonet-helper-XXXXXX";
    std::string in_tmp = real_tmp && mkdtemp(tmpl) ? tmpl : "";
    struct Drop {
        std::string d;
        ~Drop() {
            std::error_code ec;
            if (!d.empty()) fs::remove_all(d, ec);
        }
    } drop{in_tmp};
    struct Case {
        std::string dir;  // the helper's folder; the folders between it and t.path get modes
        std::vector<std::pair<std::string, mode_t>> modes;
        uid_t owner;      // of the first folder in modes
        mode_t file_mode;
        bool ok;
    } cases[] = {
        {t.path + "/sticky", {{t.path + "/sticky", 01777}}, 0, 0755, true},
        {t.path + "/sticky/sub", {{t.path + "/sticky", 01777}, {t.path + "/sticky/sub", 0755}}, 0, 0755, true},
        {t.path + "/open/sub", {{t.path + "/open", 0777}, {t.path + "/open/sub", 0755}}, 0, 0755, false},
        {t.path + "/gopen", {{t.path + "/gopen", 0775}}, 0, 0755, false},
        {t.path + "/theirs", {{t.path + "/theirs", 01777}}, 1000, 0755, false},
        {t.path + "/wfile", {{t.path + "/wfile", 01777}}, 0, 0757, false},
        {in_tmp, {{in_tmp, 0755}}, 0, 0755, true},
    };
    for (auto &c : cases) {
        if (c.dir.empty()) continue;  // no root-owned sticky /tmp here
        fs::create_directories(c.dir);
        for (auto &m : c.modes) chmod(m.first.c_str(), m.second);
        ASSERT_EQ(chown(c.modes[0].first.c_str(), c.owner, 0), 0);
        std::string h = c.dir + "/install-helper.sh";
        fs::copy_file(HELPER, h, fs::copy_options::overwrite_existing);
        chmod(h.c_str(), c.file_mode);
        EXPECT_EQ(sysinstall_helper_safe(h.c_str()), c.ok ? 1 : 0) << c.dir;
        auto r = vt::run_cmd({"env", "-u", "PKEXEC_UID", "/bin/sh", h, "uninstall", "vexo", "--root", root}, 60);
        if (c.ok) {
            EXPECT_EQ(r.status, 0) << c.dir << ": " << r.err;
        } else {
            EXPECT_NE(r.status, 0) << c.dir;
            EXPECT_EQ(r.err.rfind("install-helper: refusing to run: ", 0), 0u) << c.dir << ": " << r.err;
        }
    }
}

// Marker files and the login item's default, in a private home.
TEST(SysinstallMarkers, FilesAndDefaults) {
    PlatformHome h;
    std::string d = h.home + "/.vexonet/";
    EXPECT_EQ(sysinstall_web_wanted(), -1);
    EXPECT_EQ(sysinstall_bgstart_state(), 1);
    EXPECT_EQ(sysinstall_consent_seen(), 0);
    EXPECT_EQ(sysinstall_loginitem_state(), 0);

    sysinstall_consent_mark();
    EXPECT_EQ(sysinstall_consent_seen(), 1);
    EXPECT_EQ(vt::read_text(d + "consent-vexo"), "answered\n");
    sysinstall_web_set(1);
    EXPECT_EQ(sysinstall_web_wanted(), 1);
    sysinstall_web_set(0);
    EXPECT_EQ(sysinstall_web_wanted(), 0);
    EXPECT_EQ(vt::read_text(d + "webaccess-vexo"), "0");
    vt::write_text(d + "webaccess-vexo", "");
    EXPECT_EQ(sysinstall_web_wanted(), -1);

    sysinstall_bgstart_set(0);
    EXPECT_EQ(vt::read_text(d + "fgstart-vexo"), "1\n");
    EXPECT_EQ(sysinstall_bgstart_state(), 0);
    vt::write_text(d + "bgstart-vexo", "x");
    sysinstall_bgstart_set(1);
    EXPECT_FALSE(fs::exists(d + "fgstart-vexo"));
    EXPECT_FALSE(fs::exists(d + "bgstart-vexo"));
    EXPECT_EQ(sysinstall_bgstart_state(), 1);

    sysinstall_loginitem_default();
    EXPECT_EQ(sysinstall_loginitem_state(), 1);
    EXPECT_EQ(vt::read_text(d + "autostart-vexo"), "applied\n");
    std::string agent = h.config + "/autostart/com.vexonet.app.desktop";
    EXPECT_EQ(file_mode(agent), 0644);
    EXPECT_EQ(sysinstall_loginitem_set(0), 1);
    EXPECT_EQ(sysinstall_loginitem_state(), 0);
    EXPECT_FALSE(fs::exists(agent));
    sysinstall_loginitem_default();  // applied once per data folder
    EXPECT_EQ(sysinstall_loginitem_state(), 0);
    EXPECT_EQ(sysinstall_loginitem_set(0), 1);  // off when already off
}

// The autostart entry of a program at a hostile path validates and starts that program
// with --background; a path holding '%' is refused.
TEST(SysinstallLoginItem, AutostartEntryLaunches) {
    if (!vt::have_tool("gio") || !vt::have_tool("desktop-file-validate")) GTEST_SKIP() << "gio or desktop-file-validate not installed";
    vt::TempDir t;
    std::string dir = t.path + "/a b&\"$\\`x";
    fs::create_directories(dir);
    std::string prog = dir + "/gw_harness";
    fs::copy_file(gw_path(), prog);
    std::string cfg = t.path + "/cfg", home = t.path + "/home";
    fs::create_directories(home);
    std::vector<std::string> env = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + home, "XDG_CONFIG_HOME=" + cfg};
    auto with = [&](std::vector<std::string> v) {
        std::vector<std::string> a = env;
        a.insert(a.end(), v.begin(), v.end());
        return a;
    };
    auto r = vt::run_cmd(with({prog, "loginitem", "on"}), 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "loginitem 1\n");
    std::string agent = cfg + "/autostart/com.vexonet.app.desktop";
    auto v = vt::run_cmd({"desktop-file-validate", agent}, 30);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "");
    // The program becomes a stub that records how it was started.
    fs::remove(prog);
    std::string rec = t.path + "/started";
    vt::write_text(prog, "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$*\" > '" + rec + "'\n");
    chmod(prog.c_str(), 0755);
    auto g = vt::run_cmd(with({"gio", "launch", agent}), 30);
    EXPECT_EQ(g.status, 0) << g.err;
    for (int i = 0; i < 100 && vt::read_text(rec).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(vt::read_text(rec), prog + "|--background\n");
    // The program removed (the package removed, the entry still in the user's home): gio
    // launches nothing from the entry.
    fs::remove(rec);
    fs::remove(prog);
    g = vt::run_cmd(with({"gio", "launch", agent}), 30);
    EXPECT_NE(g.status, 0) << g.out << g.err;
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_EQ(vt::run_cmd(with({gw_path(), "loginitem", "off"}), 60).out, "loginitem 0\n");
    EXPECT_FALSE(fs::exists(agent));

    // systemd's reader of autostart entries makes a user unit that starts the program, and
    // none once the program is gone.
    const std::string gen = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    if (access(gen.c_str(), X_OK) == 0) {
        auto units = [&] {
            vt::TempDir out;
            auto r = vt::run_cmd(with({"XDG_CONFIG_DIRS=" + t.path + "/none", gen, out.path, out.path, out.path}), 60);
            EXPECT_EQ(r.status, 0) << r.err;
            std::string found;
            for (auto &e : fs::directory_iterator(out.path))
                if (e.is_regular_file()) found += vt::read_text(e.path().string());
            return found;
        };
        std::string plain = t.path + "/plain/gw_harness";
        fs::create_directories(t.path + "/plain");
        fs::copy_file(gw_path(), plain);
        ASSERT_EQ(vt::run_cmd(with({plain, "loginitem", "on"}), 60).out, "loginitem 1\n");
        std::string unit = units();
        // ":" before the command: systemd passes the arguments on without expanding them.
        EXPECT_NE(unit.find("\nExecStart=:" + plain + " --background\n"), std::string::npos) << unit;
        fs::remove(plain);
        EXPECT_EQ(units(), "");
        EXPECT_EQ(vt::run_cmd(with({gw_path(), "loginitem", "off"}), 60).out, "loginitem 0\n");
    }

    std::string pct = t.path + "/100%done";
    fs::create_directories(pct);
    fs::copy_file(gw_path(), pct + "/gw_harness");
    r = vt::run_cmd(with({pct + "/gw_harness", "loginitem", "on"}), 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "loginitem 0\n");
    EXPECT_FALSE(fs::exists(agent));
}

// Without sandbox mode only the fixed root-owned helper is escalated: when it is not
// installed, install says so, runs no pkexec and changes nothing.
TEST(SysinstallSandbox, OnlyTheFixedHelperIsEscalated) {
    REQUIRE_TOOLS();
    if (fs::exists(SYSINSTALL_HELPER)) GTEST_SKIP() << "the helper is installed on this machine";
    Sandbox s;
    s.env.set("VEXONET_SYSROOT", nullptr);
    auto r = s.gw({"sysinstall", s.db, "install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sysinstall: /usr/libexec/vexonet/install-helper.sh is missing or writable by others than root "
                         "(it comes with the vexonet package)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("install -1\nfailure 5 -2 \n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(s.home + "/.pki"));  // nothing of the user's changed
    // Switching off without the package (so without its system pieces) still takes the
    // user's own pieces away.
    r = s.gw({"sysinstall", s.db, "uninstall"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("uninstall 1\n"), std::string::npos) << r.out;
}

// What the web-access switches ask before they install: whether a helper is there to run.
TEST(SysinstallSandbox, HelperMissingFollowsWhereTheHelperRunsFrom) {
    Sandbox s;
    EXPECT_EQ(sysinstall_helper_missing(), 0);  // the source tree's copy
    vt::TempDir empty;
    s.env.set("VEXONET_SRC", empty.path.c_str());
    EXPECT_EQ(sysinstall_helper_missing(), 1);
    fs::create_directories(empty.path + "/packaging/install-helper.sh");  // a folder is no helper
    EXPECT_EQ(sysinstall_helper_missing(), 1);
    // Outside sandbox mode only the fixed root-owned helper counts.
    s.env.set("VEXONET_SYSROOT", nullptr);
    s.env.set("VEXONET_SRC", VEXONET_SOURCE_DIR);
    EXPECT_EQ(sysinstall_helper_missing(), sysinstall_helper_safe(SYSINSTALL_HELPER) ? 0 : 1);
    if (!fs::exists(SYSINSTALL_HELPER)) {
        EXPECT_EQ(sysinstall_helper_missing(), 1);
    }
}

// cmake --install puts the helper, its polkit action and the module at their fixed paths.
TEST(SysinstallPackaging, InstallRules) {
    if (!vt::have_tool("cmake")) GTEST_SKIP() << "cmake not installed";
    vt::TempDir t;
    auto r = vt::run_cmd({"env", "DESTDIR=" + t.path, "cmake", "--install", VEXONET_BINARY_DIR}, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string helper = t.path + SYSINSTALL_HELPER;
    EXPECT_EQ(vt::read_text(helper), vt::read_text(HELPER));
    EXPECT_EQ(file_mode(helper), 0755);
    std::string policy = vt::read_text(t.path + "/usr/share/polkit-1/actions/com.vexonet.install-helper.policy");
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" SYSINSTALL_HELPER "</annotate>"),
              std::string::npos);
    bool module = false;
    for (auto &e : fs::recursive_directory_iterator(t.path + "/usr/lib"))
        if (e.path().filename() == "libnss_vexo.so.2") module = true;
    EXPECT_TRUE(module);
}

// Uninstall takes back only what install added: the user's later edits of nsswitch.conf and
// of the proxy mode stay; a token the user had already is not added twice.
TEST(SysinstallSandbox, UninstallKeepsLaterEdits) {
    REQUIRE_TOOLS();
    Sandbox s;
    ASSERT_EQ(s.gw({"sysinstall", s.db, "install"}).status, 0);
    std::string ns = s.root + "/etc/nsswitch.conf";
    std::string text = vt::read_text(ns);
    size_t p = text.find(" dns\n");
    ASSERT_NE(p, std::string::npos);
    vt::write_text(ns, text.substr(0, p) + " mdns4 dns\n" + text.substr(p + 5) + "# added later\n");
    ASSERT_EQ(vt::run_cmd({"gsettings", "set", "org.gnome.system.proxy", "mode", "none"}).status, 0);
    EXPECT_EQ(s.gw({"sysinstall", s.db, "uninstall"}).status, 0);
    EXPECT_EQ(vt::read_text(ns), "passwd:         files\n# hosts: files (a comment)\nhosts:          files mdns4 dns\n"
                         "networks:       files\n# added later\n");
    EXPECT_EQ(s.gs("mode"), "'none'\n");

    vt::write_text(ns, "hosts: vexo files dns\n");
    ASSERT_EQ(s.gw({"sysinstall", s.db, "install"}).status, 0);
    EXPECT_EQ(vt::read_text(ns), "hosts: vexo files dns\n");
    EXPECT_EQ(s.probe(), "1 1 1 1");
    EXPECT_EQ(s.gw({"sysinstall", s.db, "uninstall"}).status, 0);
}

// In sandbox mode the developer copy of the helper runs from a folder whose name holds
// spaces, quotes and dollar signs.
TEST(SysinstallSandbox, HelperAtAHostilePathRuns) {
    REQUIRE_TOOLS();
    Sandbox s;
    std::string src = s.tmp.path + "/src 'a' \"b\" $HOME `x`";
    fs::create_directories(src + "/packaging");
    fs::copy_file(HELPER, src + "/packaging/install-helper.sh");
    for (const std::string &d : {s.tmp.path, src, src + "/packaging"}) chmod(d.c_str(), 0755);
    s.env.set("VEXONET_SRC", src.c_str());
    auto r = s.gw({"sysinstall", s.db, "install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("probe 1 1 1 1"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(s.gw({"sysinstall", s.db, "uninstall"}).status, 0);
    EXPECT_EQ(s.probe(), "0 0 0 0");
}
