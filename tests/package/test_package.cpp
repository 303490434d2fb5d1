// The Debian package as a user gets it: its file list and control data, lintian's verdict,
// the desktop entry, AppStream data, icons and manual pages through their own validators,
// the programs run from an unpacked copy, and (root only, inside namespaces the test makes)
// a real dpkg install, web access through the installed helper and NSS module answering from
// a running DNS server, and a removal and purge that leave nothing of the package behind.
//
// The package is $VEXONET_DEB (scripts/test.sh builds it and sets it; a missing file then
// fails), else the newest build-package/vexonet_*.deb of the source tree (skip when none).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/update.h"
#include "common/fixture_keys.h"
#include "common/test_util.h"
#include "indexer/coins.h"
#include "ui/xvfb.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string &p) {
    auto v = vt::read_file(p);
    return std::string(v.begin(), v.end());
}

bool have(const char *tool) {
    return vt::run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The text between the first `after` and the next `until` ("" when absent).
std::string between(const std::string &s, const std::string &after, const std::string &until) {
    size_t a = s.find(after);
    if (a == std::string::npos) return "";
    a += after.size();
    size_t b = s.find(until, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

// The words of a usage text: runs of lower-case letters and '-', keeping a leading "--".
std::vector<std::string> words_of(const std::string &s) {
    std::vector<std::string> out;
    std::string w;
    for (char c : s + " ") {
        if ((c >= 'a' && c <= 'z') || c == '-') {
            w += c;
        } else {
            if (!w.empty() && w != "-") out.push_back(w);
            w.clear();
        }
    }
    return out;
}

// man's output as plain text: no overstrike, and hyphens as typed.
std::string plain_text(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (i + 1 < s.size() && s[i + 1] == '\b') {
            i++;
            continue;
        }
        if (s.compare(i, 3, "\xE2\x80\x90") == 0) {
            out += '-';
            i += 2;
            continue;
        }
        out += s[i];
    }
    return out;
}

// The package under test, or "" (with the reason in why).
std::string find_deb(std::string *why) {
    if (const char *e = getenv("VEXONET_DEB"); e && *e) {
        if (fs::is_regular_file(e)) return e;
        *why = std::string("VEXONET_DEB names no file: ") + e;
        return "";
    }
    std::string dir = std::string(VEXONET_SOURCE_DIR) + "/build-package", best;
    fs::file_time_type newest{};
    if (fs::is_directory(dir))
        for (auto &e : fs::directory_iterator(dir)) {
            std::string n = e.path().filename().string();
            if (n.rfind("vexonet_", 0) != 0 || e.path().extension() != ".deb") continue;
            if (best.empty() || e.last_write_time() > newest) best = e.path().string(), newest = e.last_write_time();
        }
    if (best.empty()) *why = "no package built yet (scripts/package.sh)";
    return best;
}

#define NEED_DEB(var)                                                  \
    std::string var##_why, var = find_deb(&var##_why);                 \
    if (var.empty() && getenv("VEXONET_DEB")) FAIL() << var##_why;     \
    if (var.empty()) GTEST_SKIP() << var##_why

std::string field(const std::string &deb, const char *name) {
    return trim(vt::run_cmd({"dpkg-deb", "-f", deb, name}, 30).out);
}

std::string arch() { return trim(vt::run_cmd({"dpkg", "--print-architecture"}, 10).out); }

// The package unpacked into a fresh folder.
struct Unpacked {
    vt::TempDir tmp;
    std::string root = tmp.path + "/root";
    explicit Unpacked(const std::string &deb) {
        auto r = vt::run_cmd({"dpkg-deb", "-x", deb, root}, 60);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string operator()(const std::string &rel) const { return root + rel; }
};

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string &path) {
    std::string b = slurp(path);
    if (b.size() < 24 || b.compare(1, 3, "PNG") != 0 || b.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be = [&](size_t o) {
        return (int)((uint8_t)b[o] << 24 | (uint8_t)b[o + 1] << 16 | (uint8_t)b[o + 2] << 8 | (uint8_t)b[o + 3]);
    };
    return {be(16), be(20)};
}

// Every (file, mode) the package must hold, and nothing else; folders aside.
std::map<std::string, std::string> expected_files() {
    const std::string x = "-rwxr-xr-x", r = "-rw-r--r--";
    const std::string hi = "./usr/share/icons/hicolor/";
    return {
        {"./usr/bin/vexonet", x},
        {"./usr/bin/vexonet-indexer", x},
        {"./usr/bin/vexonet-selfcheck", x},
        {"./usr/libexec/vexonet/install-helper.sh", x},
        {std::string("./usr/lib/") + VEXONET_MULTIARCH + "/libnss_vexo.so.2", r},
        {"./usr/share/polkit-1/actions/com.vexonet.install-helper.policy", r},
        {"./usr/share/applications/com.vexonet.app.desktop", r},
        {"./usr/share/metainfo/com.vexonet.app.metainfo.xml", r},
        {hi + "scalable/apps/com.vexonet.app.svg", r},
        {hi + "48x48/apps/com.vexonet.app.png", r},
        {hi + "128x128/apps/com.vexonet.app.png", r},
        {"./usr/share/man/man1/vexonet.1.gz", r},
        {"./usr/share/man/man1/vexonet-indexer.1.gz", r},
        {"./usr/share/man/man1/vexonet-selfcheck.1.gz", r},
        {"./usr/share/vexonet/Caveat-Regular.ttf", r},
        {"./usr/share/vexonet/SpaceMono-Regular.ttf", r},
        {"./usr/share/vexonet/SpaceMono-Bold.ttf", r},
        {"./usr/share/vexonet/NotoEmoji-Regular.ttf", r},
        {"./usr/share/vexonet/vexonet-tray.png", r},
        {"./usr/share/doc/vexonet/copyright", r},
        {"./usr/share/doc/vexonet/changelog.gz", r},
    };
}

}  // namespace

TEST(Package, ControlDataAndExactlyTheExpectedFiles) {
    NEED_DEB(deb);
    EXPECT_EQ(field(deb, "Package"), "vexonet");
    EXPECT_EQ(field(deb, "Version"), update_build_version());
    EXPECT_EQ(field(deb, "Architecture"), arch());
    // Depends: the shared libraries (dpkg-shlibdeps) and the tools the program runs.
    std::string dep = field(deb, "Depends");
    for (const char *want : {"libc6 (>= ", "libssl3 (>= ", "libsqlite3-0 (>= ", "libsecp256k1-1 (>= ", "libglfw3 (>= ",
                             "libsecret-1-0 (>= ", "libayatana-appindicator3-1 (>= ", "fonts-symbola",
                             "gsettings-desktop-schemas", "libglib2.0-bin", "libnss3-tools", "nftables", "pkexec",
                             "systemd", "xdg-utils", "libgtk-3-0 (>= "})
        EXPECT_NE(dep.find(want), std::string::npos) << want << " not in " << dep;
    // No sanitizer runtime; no zenity (GTK's own chooser picks folders, zenity pulls WebKit).
    for (const char *never : {"libasan", "zenity", "webkit"})
        EXPECT_EQ(dep.find(never), std::string::npos) << never << " in " << dep;

    auto c = vt::run_cmd({"dpkg-deb", "-c", deb}, 30);
    ASSERT_EQ(c.status, 0) << c.err;
    std::map<std::string, std::string> got;
    std::istringstream in(c.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string perms, owner, size, date, time, path;
        ls >> perms >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        if (perms[0] != 'd') got[path] = perms;
    }
    EXPECT_EQ(got, expected_files());

    // Maintainer scripts stay minimal: only prerm, and the ldconfig trigger for the module.
    vt::TempDir t;
    auto x = vt::run_cmd({"dpkg-deb", "-e", deb, t.path + "/DEBIAN"}, 30);
    ASSERT_EQ(x.status, 0) << x.err;
    std::set<std::string> ctrl;
    for (auto &e : fs::directory_iterator(t.path + "/DEBIAN")) ctrl.insert(e.path().filename().string());
    EXPECT_EQ(ctrl, (std::set<std::string>{"control", "md5sums", "prerm", "triggers"}));
    EXPECT_EQ(slurp(t.path + "/DEBIAN/triggers"), "activate-noawait ldconfig\n");
    std::string prerm = slurp(t.path + "/DEBIAN/prerm");
    for (const char *never : {"sed ", "gsettings", "> /etc", ">/etc"})
        EXPECT_EQ(prerm.find(never), std::string::npos) << never;
}

TEST(Package, LintianFindsNoErrorOrWarning) {
    NEED_DEB(deb);
    if (!have("lintian")) GTEST_SKIP() << "lintian not installed";
    auto r = vt::run_cmd({"lintian", "--fail-on", "none", "--pedantic", "-I", deb}, 300);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(r.out);
    std::string line, bad;
    int tags = 0;
    while (std::getline(in, line)) {
        if (line.size() > 2 && line[1] == ':') tags++;
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) bad += line + "\n";
    }
    EXPECT_EQ(bad, "") << r.out;
    EXPECT_GT(tags, 0) << "lintian printed no tag at all (informational ones are expected): " << r.out << r.err;
}

TEST(Package, DesktopEntryMetadataIconsAndManualPages) {
    NEED_DEB(deb);
    for (const char *t : {"desktop-file-validate", "appstreamcli", "man"})
        if (!have(t)) GTEST_SKIP() << t << " not installed";
    Unpacked u(deb);
    const std::string desktop = u("/usr/share/applications/com.vexonet.app.desktop");
    auto r = vt::run_cmd({"desktop-file-validate", desktop}, 30);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::string entry = slurp(desktop);
    EXPECT_NE(entry.find("\nExec=vexonet\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=com.vexonet.app\n"), std::string::npos) << entry;
    // No URL handler: the program takes no URL on its command line.
    EXPECT_EQ(entry.find("MimeType"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("%u"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("%U"), std::string::npos) << entry;

    const std::string meta = u("/usr/share/metainfo/com.vexonet.app.metainfo.xml");
    r = vt::run_cmd({"appstreamcli", "validate", "--no-net", "--pedantic", meta}, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string xml = slurp(meta);
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">com.vexonet.app.desktop</launchable>"), std::string::npos);
    EXPECT_EQ(between(xml, "<release version=\"", "\""), update_build_version()) << "the newest release";

    const std::string hi = u("/usr/share/icons/hicolor");
    EXPECT_EQ(png_size(hi + "/48x48/apps/com.vexonet.app.png"), std::make_pair(48, 48));
    EXPECT_EQ(png_size(hi + "/128x128/apps/com.vexonet.app.png"), std::make_pair(128, 128));
    EXPECT_NE(slurp(hi + "/scalable/apps/com.vexonet.app.svg").find("<svg"), std::string::npos);

    // Each page renders without a warning, and names every command and option that its
    // program's own usage text lists, and the exit statuses.
    struct Page {
        const char *prog;
        std::vector<std::string> args;
        const char *from, *to;  // where the usage text lists them
    } pages[] = {
        {"vexonet", {"--no-such-option"}, "usage: vexonet", "\n"},
        {"vexonet-indexer", {}, "<", ">"},
        {"vexonet-selfcheck", {}, "commands:", "\n"},
    };
    for (auto &p : pages) {
        SCOPED_TRACE(p.prog);
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + u.tmp.path,
                                         u("/usr/bin/") + p.prog};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        auto usage = vt::run_cmd(argv, 30);
        EXPECT_EQ(usage.status, 2) << usage.out << usage.err;
        // vexonet: every option; the others: every command of the list.
        std::set<std::string> words;
        for (auto &w : words_of(between(usage.err, p.from, p.to)))
            if (std::string(p.prog) != "vexonet" || w.rfind("--", 0) == 0) words.insert(w);
        EXPECT_GE(words.size(), 4u) << usage.err;

        auto page = vt::run_cmd({"env", "MANWIDTH=100", "LC_ALL=C.UTF-8", "man", "--warnings", "--nh", "--nj", "-l",
                                 u("/usr/share/man/man1/") + p.prog + ".1.gz"},
                                60);
        EXPECT_EQ(page.status, 0) << page.err;
        EXPECT_EQ(page.err, "");
        std::string plain = plain_text(page.out);
        EXPECT_NE(plain.find(std::string("VexoNet ") + update_build_version()), std::string::npos) << "version";
        for (const char *sec : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS"})
            EXPECT_NE(plain.find(std::string("\n") + sec + "\n"), std::string::npos) << sec;
        for (auto &w : words) EXPECT_NE(plain.find(w), std::string::npos) << w << " (from: " << usage.err << ")";
        if (std::string(p.prog) == "vexonet") {
            // What closing the window does depends on a tray host (as the README says), and
            // the seed hosts a first start dials are named, as the program has them.
            std::string flat;
            for (char c : plain) flat += c == '\n' ? ' ' : c;
            while (flat.find("  ") != std::string::npos) flat.replace(flat.find("  "), 2, " ");
            EXPECT_NE(flat.find("StatusNotifier host"), std::string::npos);
            // FILES names every place the program keeps something, and the page says where
            // the node listens and what the root CA's files' modes are, as the README does.
            size_t files = flat.find(" FILES ");
            ASSERT_NE(files, std::string::npos);
            for (const char *f : {"~/.vexonet/", "/secrets/", "/zonekey-", "$XDG_CACHE_HOME/vexonet/",
                                  "~/.cache/vexonet/", "vexonet-root-vexo.crt (public, 0644)",
                                  "vexonet-root-vexo.key (0600)"})
                EXPECT_NE(flat.find(f, files), std::string::npos) << f;
            EXPECT_NE(flat.find("listens on the coin's chain port (33874 for vxo) on every address"), std::string::npos);
            EXPECT_NE(flat.find("VEXONET_SECRET_SERVICE_NAME"), std::string::npos);
            EXPECT_EQ(flat.find("Closing or minimising the window only hides it"), std::string::npos);
            std::string readme = slurp(std::string(VEXONET_SOURCE_DIR) + "/README.md");
            EXPECT_NE(readme.find("StatusNotifier host"), std::string::npos);
            // Every variable the README's environment table names is on the page too (the
            // build settings below the table are no variables of the program's).
            const size_t env = readme.find("### Environment"), env_end = readme.find("\n#", env + 4);
            ASSERT_NE(env, std::string::npos);
            std::string table;
            std::istringstream rows(readme.substr(env, env_end - env));
            for (std::string row; std::getline(rows, row);)
                if (row.rfind("| `", 0) == 0) table += row + "\n";
            const std::regex var("(VEXONET_[A-Z_]+|OPS_TRACE)");
            int vars = 0;
            for (std::sregex_iterator it(table.begin(), table.end(), var), end; it != end; ++it, ++vars)
                EXPECT_NE(flat.find(it->str()), std::string::npos) << it->str();
            EXPECT_GE(vars, 20);
            EXPECT_NE(readme.find("`vexonet-root-vexo.crt` (0644"), std::string::npos);
            EXPECT_NE(readme.find("`vexonet-root-vexo.key` (0600"), std::string::npos);
            for (const char *coin : {"vxo", "doge"}) {
                const idx_coin *c = idx_coin_find(coin);
                ASSERT_NE(c, nullptr);
                for (int i = 0; c->seeds[i]; i++) {
                    EXPECT_NE(readme.find(c->seeds[i]), std::string::npos) << c->seeds[i];
                    if (std::string(coin) == "vxo") {
                        EXPECT_NE(flat.find(c->seeds[i]), std::string::npos) << c->seeds[i];
                    }
                }
                EXPECT_NE(readme.find(std::to_string(c->port) + " for `" + coin + "`"), std::string::npos) << coin;
            }
        }
        size_t ex = plain.find("\nEXIT STATUS\n");
        ASSERT_NE(ex, std::string::npos);
        for (const char *code : {"\n       0 ", "\n       1 ", "\n       2 "})
            EXPECT_NE(plain.find(code, ex), std::string::npos) << code << plain.substr(ex);
    }
}

// The unpacked program reads the fonts of its own prefix (no source tree compiled in), and
// without them says so; its window carries the class the desktop entry names.
TEST(Package, UnpackedProgramUsesItsOwnResources) {
    NEED_DEB(deb);
    if (!have("Xvfb") || !have("xprop")) GTEST_SKIP() << "Xvfb or xprop missing";
    Unpacked u(deb);
    std::string bin = slurp(u("/usr/bin/vexonet"));
    EXPECT_EQ(bin.find(VEXONET_SOURCE_DIR), std::string::npos) << "the build's source folder is in the program";
    uit::Xvfb x;
    if (x.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    auto run = [&](const char *tag) {
        std::string home = u.tmp.path + "/" + tag;
        fs::create_directories(home);
        return vt::run_cmd({"env", "DISPLAY=" + x.display, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/cfg",
                            "GSETTINGS_BACKEND=memory", "VEXONET_TRAY_HEADLESS=1", "VEXONET_EXIT_AFTER=3", u("/usr/bin/vexonet"), "--demo",
                            home + "/vxo.db"},
                           120);
    };
    auto r = run("installed");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SMOKE OK frames=3"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("theme: font"), std::string::npos) << r.err;

    fs::rename(u("/usr/share/vexonet"), u("/usr/share/vexonet-moved"));
    r = run("moved");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *f : {"Caveat-Regular.ttf", "SpaceMono-Regular.ttf", "SpaceMono-Bold.ttf", "NotoEmoji-Regular.ttf"})
        EXPECT_NE(r.err.find(std::string("theme: font ") + f + " not found"), std::string::npos) << r.err;
    fs::rename(u("/usr/share/vexonet-moved"), u("/usr/share/vexonet"));

    // The window's class is what StartupWMClass names, so the menu's icon goes with it.
    std::string entry = slurp(u("/usr/share/applications/com.vexonet.app.desktop"));
    const std::string wm_class = between(entry, "\nStartupWMClass=", "\n");
    ASSERT_NE(wm_class, "");
    std::string home = u.tmp.path + "/class";
    fs::create_directories(home);
    std::string script = "\"$@\" & p=$!\n"
                         "i=0; while [ $i -lt 300 ]; do c=$(xprop -name VexoNet WM_CLASS 2>/dev/null) && break;"
                         " i=$((i+1)); sleep 0.1; done\n"
                         "echo \"$c\"; kill $p; wait $p; echo \"status=$?\"\n";
    r = vt::run_cmd({"env", "DISPLAY=" + x.display, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/cfg",
                     "GSETTINGS_BACKEND=memory", "VEXONET_TRAY_HEADLESS=1", "/bin/sh", "-c", script, "sh", u("/usr/bin/vexonet"), "--demo",
                     home + "/vxo.db"},
                    120);
    EXPECT_NE(r.out.find("\"" + wm_class + "\""), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << "SIGTERM ends the demo cleanly: " << r.out << r.err;
}

// The installed helper from the unpacked package, in its sandbox mode (--root): install puts
// the pieces in, uninstall takes every one of them out again.
TEST(Package, UnpackedHelperInstallsAndUninstallsInASandboxRoot) {
    NEED_DEB(deb);
    if (!have("systemctl")) GTEST_SKIP() << "systemctl missing";
    Unpacked u(deb);
    const std::string sandbox = u.tmp.path + "/sys";
    fs::create_directories(sandbox + "/etc/systemd/system");
    const std::string nss = "passwd: files\nhosts:          files dns\nnetworks: files\n";
    std::ofstream(sandbox + "/etc/nsswitch.conf") << nss;
    const std::string helper = u("/usr/libexec/vexonet/install-helper.sh");
    auto r = vt::run_cmd({helper, "install", "vexo", "--dns-port", "15999", "--proxy-port", "8445", "--pac-port",
                          "8444", "--root", sandbox},
                         60);
    if (geteuid() == 0 && r.err.find("writable by others than root") != std::string::npos)
        GTEST_SKIP() << "the build folder is writable by others, so the helper refuses to run as root";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(sandbox + "/etc/nsswitch.conf").find("hosts:          files vexo [NOTFOUND=return] dns\n"),
              std::string::npos);
    EXPECT_NE(slurp(sandbox + "/etc/vexonet/resolver-vexo.conf").find("port=15999\n"), std::string::npos);
    EXPECT_NE(slurp(sandbox + "/etc/vexonet/vexonet-vexo.nft").find("redirect to :8445"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(sandbox + "/etc/systemd/system/multi-user.target.wants/vexonet-vexo-redirect.service"));
    r = vt::run_cmd({helper, "uninstall", "vexo", "--root", sandbox}, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(sandbox + "/etc/nsswitch.conf"), nss);
    EXPECT_FALSE(fs::exists(sandbox + "/etc/vexonet"));
    EXPECT_FALSE(fs::exists(sandbox + "/etc/systemd/system/vexonet-vexo-redirect.service"));
}

// As root, in mount and network namespaces with overlays over /usr, /etc and /var (the
// machine itself is never changed): dpkg installs the package; the installed helper turns
// web access on; getent, through the installed NSS module, gets .vexo answers from a running
// DNS server; removal runs prerm, which takes the pieces out again; purge leaves no trace.
// A machine that has the package (and web access) already is first made one without them,
// inside the overlays, so the test holds on either.
TEST(PackageRoot, InstallWebAccessRemoveAndPurge) {
    NEED_DEB(deb);
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char *t : {"unshare", "mount", "ip", "nft", "getent", "dpkg"})
        if (!have(t)) GTEST_SKIP() << t << " not installed";
    if (vt::run_cmd({"unshare", "-m", "-n", "true"}, 10).status != 0) GTEST_SKIP() << "cannot make namespaces";
    vt::TempDir t;
    const int port = 15353;  // inside the test's own network namespace: no clash
    std::string dh = std::string(VEXONET_BINARY_DIR) + "/tests/dns_harness";
    std::string store = t.path + "/dns-vxo.db", owners = t.path + "/owners.txt";
    std::ofstream(owners) << "shop " << vt::FIXTURE_KEYS[0].h160 << "\n";
    for (std::vector<std::string> rec : {std::vector<std::string>{"shop", "@", "A", "300", "93.184.216.34"},
                                         {"shop", "_443._tcp", "TLSA", "3600", "3", "1", "1", std::string(64, 'c')},
                                         {"shop", "www", "A", "300", "5.6.7.8"}}) {
        std::vector<std::string> argv = {dh, "publish", store, "--test", owners + ":100", vt::FIXTURE_KEYS[0].secret};
        argv.insert(argv.end(), rec.begin(), rec.end());
        ASSERT_EQ(vt::run_cmd(argv, 60).out, "1\n");
    }
    // Every path of the package; after the purge exactly those that existed before remain.
    std::string paths;
    {
        auto c = vt::run_cmd({"dpkg-deb", "-c", deb}, 30);
        std::istringstream in(c.out);
        std::string line;
        while (std::getline(in, line)) {
            std::string p = line.substr(line.find("./") + 1);
            if (p != "/") paths += (p.back() == '/' ? p.substr(0, p.size() - 1) : p) + "\n";
        }
    }
    std::ofstream(t.path + "/paths") << paths;
    const char *script = R"SH(
T=$1 DEB=$2 DH=$3 PORT=$4 SRC=$5
mount --make-rprivate / || exit 3
for d in usr etc var; do
  mkdir -p "$T/up/$d" "$T/wk/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/up/$d,workdir=$T/wk/$d" "/$d" || exit 77
done
ip link set lo up
if dpkg-query -W vexonet >/dev/null 2>&1; then
  dpkg -P vexonet >"$T/dpkg-clean.log" 2>&1; echo "clean=$?"
fi
sh "$SRC/packaging/install-helper.sh" uninstall vexo >>"$T/dpkg-clean.log" 2>&1 || echo "clean-helper failed"
present() { while read -r p; do [ -e "$p" ] || [ -L "$p" ] && echo "$p"; done <"$T/paths"; }
present >"$T/before"
cp /etc/nsswitch.conf "$T/nsswitch.before"
dpkg -i "$DEB" >"$T/dpkg-install.log" 2>&1; echo "install=$?"
echo "status=$(dpkg-query -W -f='${Status}' vexonet 2>&1)"
H=/usr/libexec/vexonet/install-helper.sh
"$H" install vexo --dns-port "$PORT" --proxy-port 8445 --pac-port 8444; echo "helper-install=$?"
echo "hosts=$(grep '^hosts:' /etc/nsswitch.conf)"
echo "table=$(nft list tables | tr '\n' ' ')"
"$DH" serve "$T/dns-vxo.db" --test "$T/owners.txt:100" "$PORT" 2>"$T/dns.log" & d=$!
i=0; while [ $i -lt 300 ] && ! grep -q 'resolver on' "$T/dns.log"; do i=$((i+1)); sleep 0.05; done
for n in shop.vexo www.shop.vexo nope.shop.vexo; do
  echo "getent $n rc=$(getent hosts "$n" >"$T/g" 2>&1; echo $?) $(awk '{print $1}' "$T/g" | tr '\n' ' ')"
done
kill $d; wait $d 2>/dev/null
dpkg -r vexonet >"$T/dpkg-remove.log" 2>&1; echo "remove=$?"
cmp -s /etc/nsswitch.conf "$T/nsswitch.before" && echo "nsswitch restored"
[ -e /etc/vexonet ] || echo "no /etc/vexonet"
[ -e /etc/systemd/system/vexonet-vexo-redirect.service ] || echo "no unit"
echo "table-after=$(nft list tables | tr '\n' ' ')"
dpkg -P vexonet >"$T/dpkg-purge.log" 2>&1; echo "purge=$?"
echo "status-after=$(dpkg-query -W -f='${Status}' vexonet 2>&1 | head -c 40)"
present >"$T/after"
cmp -s "$T/before" "$T/after" && echo "paths as before"
# What the machine had and the clean-up took out shows as whiteouts (character devices).
echo "left=$(cd "$T/up" && find . -name '*vexo*' ! -type c | grep -v '^./var/log/' | tr '\n' ' ')"
exit 0
)SH";
    auto r = vt::run_cmd({"unshare", "-m", "-n", "/bin/sh", "-c", script, "sh", t.path, deb, dh, std::to_string(port),
                          VEXONET_SOURCE_DIR},
                         600);
    if (r.status == 77) GTEST_SKIP() << "no overlay file system here";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto logs = [&] {
        return r.out + r.err + slurp(t.path + "/dpkg-clean.log") + slurp(t.path + "/dpkg-install.log") + slurp(t.path + "/dpkg-remove.log") +
               slurp(t.path + "/dpkg-purge.log") + slurp(t.path + "/dns.log");
    };
    for (const char *want : {"install=0\n", "status=install ok installed\n", "helper-install=0\n",
                             " vexo [NOTFOUND=return]", "table=table ip vexonet \n",
                             "getent shop.vexo rc=0 127.0.0.1 \n", "getent www.shop.vexo rc=0 5.6.7.8 \n",
                             "getent nope.shop.vexo rc=2 \n", "remove=0\n", "nsswitch restored\n", "no /etc/vexonet\n",
                             "no unit\n", "table-after=\n", "purge=0\n", "paths as before\n", "left=\n"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << logs();
    EXPECT_EQ(r.out.find("status-after=install ok"), std::string::npos) << r.out;
    // The machine's own package, when it has one, was purged first without a fault.
    if (r.out.find("clean=") != std::string::npos) {
        EXPECT_NE(r.out.find("clean=0\n"), std::string::npos) << logs();
    }
    EXPECT_EQ(r.out.find("clean-helper failed"), std::string::npos) << logs();
    EXPECT_EQ(slurp(t.path + "/dpkg-remove.log").find("could not"), std::string::npos) << logs();
}

// ---- the package lists ----

namespace {

// The package names of a list file (comments and blanks dropped).
std::set<std::string> list_names(const std::string &path) {
    std::set<std::string> out;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::string name;
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r') name += c;
        if (!name.empty()) out.insert(name);
    }
    return out;
}

// What dpkg knows of the installed packages: each one's dependency groups (alternatives
// split by '|', versions and architectures dropped), and who provides what.
struct Installed {
    std::map<std::string, std::vector<std::vector<std::string>>> deps;
    std::map<std::string, std::vector<std::string>> providers;
    std::set<std::string> essential;  // on every Debian system; nothing names them
    bool has(const std::string &p) const { return deps.count(p) || providers.count(p); }
};

std::string bare(std::string s) {
    s = s.substr(0, s.find('('));
    s = s.substr(0, s.find(':'));
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

Installed installed_packages() {
    Installed db;
    auto r = vt::run_cmd({"dpkg-query", "-W", "-f", "${Package}\\t${Status}\\t${Pre-Depends}, ${Depends}\\t${Provides}\\t${Essential}\\n"}, 60);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        std::string x;
        while (std::getline(ls, x, '\t')) f.push_back(x);
        if (f.size() < 3 || f[1].find("ok installed") == std::string::npos) continue;
        auto &groups = db.deps[f[0]];
        std::istringstream ds(f[2]);
        std::string group;
        while (std::getline(ds, group, ',')) {
            std::vector<std::string> alts;
            std::istringstream as(group);
            std::string alt;
            while (std::getline(as, alt, '|'))
                if (!bare(alt).empty()) alts.push_back(bare(alt));
            if (!alts.empty()) groups.push_back(alts);
        }
        if (f.size() > 4 && f[4] == "yes") db.essential.insert(f[0]);
        if (f.size() > 3) {
            std::istringstream ps(f[3]);
            std::string p;
            while (std::getline(ps, p, ','))
                if (!bare(p).empty()) db.providers[bare(p)].push_back(f[0]);
        }
    }
    return db;
}

// Every installed package the roots need, following each dependency's first installed
// alternative (as apt installs them, without recommends).
std::set<std::string> closure(const Installed &db, const std::set<std::string> &roots) {
    std::set<std::string> seen;
    std::vector<std::string> todo(roots.begin(), roots.end());
    while (!todo.empty()) {
        std::string p = todo.back();
        todo.pop_back();
        if (!seen.insert(p).second) continue;
        if (!db.deps.count(p)) {
            auto v = db.providers.find(p);
            if (v != db.providers.end()) todo.push_back(v->second.front());
            continue;
        }
        for (auto &alts : db.deps.at(p))
            for (auto &a : alts)
                if (db.has(a)) {
                    todo.push_back(a);
                    break;
                }
    }
    return seen;
}

// The package that owns an installed file ("" when none does).
std::string owner(const std::string &path) {
    std::error_code ec;
    std::string real = fs::canonical(path, ec).string();
    if (ec) return "";
    for (const std::string &p : {real, path}) {
        auto r = vt::run_cmd({"dpkg-query", "-S", p}, 30);
        if (r.status == 0) return bare(r.out.substr(0, r.out.find(':')));
        // Files under /lib and /bin are recorded under their merged-/usr names and back.
        if (p.rfind("/usr/", 0) == 0) {
            r = vt::run_cmd({"dpkg-query", "-S", p.substr(4)}, 30);
            if (r.status == 0) return bare(r.out.substr(0, r.out.find(':')));
        }
    }
    return "";
}

}  // namespace

// Building needs only the build list (run.sh and package.sh install no more); the tests'
// lists add the rest. The build list names no test tool, and no test tool comes with it; the
// compilers, libraries and tools the package build found, and those package.sh runs, all
// come with it.
TEST(Package, BuildListHoldsWhatTheBuildUsesAndNoTestTool) {
    const std::string dir = std::string(VEXONET_SOURCE_DIR) + "/scripts/packages.d";
    std::set<std::string> build = list_names(dir + "/build.txt"), tests;
    ASSERT_FALSE(build.empty());
    for (auto &e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".txt" || e.path().filename() == "build.txt") continue;
        for (auto &n : list_names(e.path().string())) {
            EXPECT_EQ(build.count(n), 0u) << n << " is in build.txt and in " << e.path().filename();
            tests.insert(n);
        }
    }
    const std::vector<std::string> test_tools = {
        "googletest", "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "chromium", "litecoind", "nodejs", "nsd",
        "dnsperf", "bind9-dnsutils", "knot-dnsutils", "xvfb", "xdotool", "zbar-tools", "lintian", "appstream",
        "gnome-keyring", "python3-bitcoinlib", "python3-dnspython", "stress-ng", "zenity"};
    for (auto &t : test_tools) EXPECT_EQ(build.count(t), 0u) << t << " is a test tool";

    if (!have("dpkg-query")) GTEST_SKIP() << "dpkg-query missing";
    Installed db = installed_packages();
    for (auto &p : build) ASSERT_TRUE(db.has(p)) << p << " (build.txt) is not installed: run scripts/setup.sh";
    std::set<std::string> roots = build;
    roots.insert(db.essential.begin(), db.essential.end());
    std::set<std::string> need = closure(db, roots);
    for (auto &t : test_tools) EXPECT_EQ(need.count(t), 0u) << t << " comes with the build list";

    // What package.sh runs, and what CMake found for the package build (ccache is optional).
    std::vector<std::string> used;
    for (const char *tool : {"dpkg-buildflags", "dpkg-shlibdeps", "dpkg-gencontrol", "dpkg-parsechangelog",
                             "dpkg-deb", "strip", "gzip", "md5sum", "cmake", "rsvg-convert"}) {
        auto r = vt::run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10);
        EXPECT_EQ(r.status, 0) << tool;
        if (r.status == 0) used.push_back(trim(r.out));
    }
    std::string why, deb = find_deb(&why);
    std::string cache = deb.empty() ? "" : fs::path(deb).parent_path().string() + "/CMakeCache.txt";
    if (const char *b = getenv("VEXONET_PKG_BUILD"); b && *b) cache = std::string(b) + "/CMakeCache.txt";
    int from_cache = 0;
    if (!cache.empty() && fs::exists(cache)) {
        std::istringstream in(slurp(cache));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || line[0] == '/' || eq == std::string::npos) continue;
            // ccache is optional; FindOpenGL looks for GLU, which nothing links.
            if (line.rfind("VEXONET_CCACHE", 0) == 0 || line.find("_LAUNCHER") != std::string::npos ||
                line.rfind("OPENGL_glu_", 0) == 0)
                continue;
            std::string v = line.substr(eq + 1);
            std::error_code ec;
            if (v.rfind("/usr/", 0) != 0 || v.find(';') != std::string::npos || !fs::is_regular_file(v, ec)) continue;
            used.push_back(v);
            from_cache++;
        }
        EXPECT_GT(from_cache, 10) << cache;
    }
    for (auto &f : used) {
        std::string p = owner(f);
        EXPECT_NE(p, "") << f << " belongs to no package";
        if (!p.empty()) {
            EXPECT_EQ(need.count(p), 1u) << f << " (" << p << ") does not come with build.txt";
        }
    }
}
