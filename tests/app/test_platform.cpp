// Settings, data directory, paths, opening, the chooser, the login item and the autostart
// entry of the platform layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "platform_env.h"
#include "common/proc_util.h"
#include "ui/xvfb.h"

namespace {

std::string slurp(const std::string &p) {
    auto v = vt::read_file(p);
    return std::string(v.begin(), v.end());
}

void write_script(const std::string &path, const std::string &body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

bool wait_for_file(const std::string &p, int ms) {
    ms = std::max(ms, 60000);  // only a hang fails on a loaded machine
    for (int i = 0; i < ms / 20; i++) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && st.st_size > 0) return true;
        usleep(20000);
    }
    return false;
}

}  // namespace

TEST(PlatformSettings, SetGetRemoveAndFileForm) {
    PlatformHome h;
    char buf[64];
    EXPECT_EQ(platform_config_get("data_dir", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(platform_config_set("data_dir", "/srv/vexo"), 1);
    EXPECT_EQ(platform_config_set("other", "x=y"), 1);
    EXPECT_EQ(platform_config_get("data_dir", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/srv/vexo");
    EXPECT_EQ(platform_config_get("other", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "x=y");
    // Cut to the buffer, still a hit.
    EXPECT_EQ(platform_config_get("data_dir", buf, 5), 1);
    EXPECT_STREQ(buf, "/srv");
    std::string file = h.config + "/vexonet/settings.conf";
    EXPECT_EQ(slurp(file), "data_dir=/srv/vexo\nother=x=y\n");
    EXPECT_EQ(file_mode(file), 0600);
    // Replacing keeps one line per key; empty and null remove.
    EXPECT_EQ(platform_config_set("data_dir", "/b"), 1);
    EXPECT_EQ(slurp(file), "other=x=y\ndata_dir=/b\n");
    EXPECT_EQ(platform_config_set("data_dir", ""), 1);
    EXPECT_EQ(platform_config_set("other", nullptr), 1);
    EXPECT_EQ(slurp(file), "");
    EXPECT_EQ(platform_config_get("data_dir", buf, sizeof buf), 0);
    // Keys and values that would break the file are refused.
    EXPECT_EQ(platform_config_set(nullptr, "v"), 0);
    EXPECT_EQ(platform_config_set("a=b", "v"), 0);
    EXPECT_EQ(platform_config_set("k", "line\nbreak=1"), 0);
    EXPECT_EQ(platform_config_get("break", buf, sizeof buf), 0);
    // No temporary is left behind.
    EXPECT_EQ(access((file + "~" + std::to_string(getpid())).c_str(), F_OK), -1);
}

TEST(PlatformDataDir, DefaultChosenRelativeAndNoHome) {
    PlatformHome h;
    char buf[600];
    std::string def = h.home + "/.vexonet";
    EXPECT_STREQ(platform_data_dir(buf, sizeof buf), def.c_str());
    EXPECT_EQ(file_mode(def), 0700);
    // The default folder's mode is forced back.
    chmod(def.c_str(), 0755);
    platform_data_dir(buf, sizeof buf);
    EXPECT_EQ(file_mode(def), 0700);

    // A relative data_dir is ignored.
    platform_config_set("data_dir", "relative/dir");
    EXPECT_STREQ(platform_data_dir(buf, sizeof buf), def.c_str());

    // A chosen existing folder keeps its permissions (it may be $HOME or shared).
    std::string shared = h.tmp.path + "/shared";
    mkdir(shared.c_str(), 0755);
    chmod(shared.c_str(), 0755);
    platform_config_set("data_dir", shared.c_str());
    EXPECT_STREQ(platform_data_dir(buf, sizeof buf), shared.c_str());
    EXPECT_EQ(file_mode(shared), 0755);
    platform_config_set("data_dir", h.home.c_str());
    chmod(h.home.c_str(), 0751);
    platform_data_dir(buf, sizeof buf);
    EXPECT_EQ(file_mode(h.home), 0751);
    // A chosen folder that does not exist is created private.
    std::string fresh = h.tmp.path + "/fresh";
    platform_config_set("data_dir", fresh.c_str());
    platform_data_dir(buf, sizeof buf);
    EXPECT_EQ(file_mode(fresh), 0700);
    EXPECT_STREQ(platform_data_path("x.db", buf, sizeof buf), (fresh + "/x.db").c_str());
    // Too small a buffer gives an empty text, not a cut path.
    char tiny[8];
    EXPECT_STREQ(platform_data_path("x.db", tiny, sizeof tiny), "");
    platform_config_set("data_dir", nullptr);

    // Without HOME: .vexonet in the current directory.
    char cwd[600];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(h.tmp.path.c_str()), 0);
    h.env.set("HOME", nullptr);
    h.env.set("XDG_CONFIG_HOME", h.config.c_str());
    EXPECT_STREQ(platform_data_dir(buf, sizeof buf), "./.vexonet");
    EXPECT_EQ(file_mode(h.tmp.path + "/.vexonet"), 0700);
    h.env.set("HOME", "");
    EXPECT_STREQ(platform_data_dir(buf, sizeof buf), "./.vexonet");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(PlatformPaths, ExecutableAndResources) {
    char buf[600], small[4];
    ASSERT_EQ(platform_executable_path(buf, sizeof buf), 1);
    char real[600];
    ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
    ASSERT_GT(n, 0);
    real[n] = 0;
    EXPECT_STREQ(buf, real);
    EXPECT_EQ(platform_executable_path(small, sizeof small), 0);
    EXPECT_EQ(platform_executable_path(nullptr, 10), 0);

    std::string dir(real, strrchr(real, '/'));
    std::string name = "vexonet-test-resource-" + std::to_string(getpid()) + ".png";
    std::ofstream(dir + "/" + name) << "x";
    EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), dir + "/" + name);
    unlink((dir + "/" + name).c_str());
    EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // Installed: <prefix>/bin/program reads <prefix>/share/vexonet/<name>; a file beside the
    // program wins over it.
    std::string share = dir + "/../share/vexonet";
    std::filesystem::create_directories(share);
    std::ofstream(share + "/" + name) << "y";
    EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), share + "/" + name);
    std::ofstream(dir + "/" + name) << "x";
    EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), dir + "/" + name);
    unlink((dir + "/" + name).c_str());
    unlink((share + "/" + name).c_str());
    std::filesystem::create_directory(share + "/" + name);  // a folder is no resource
    EXPECT_EQ(platform_resource_path(name.c_str(), buf, sizeof buf), 0);
    rmdir((share + "/" + name).c_str());
    rmdir(share.c_str());
    rmdir((dir + "/../share").c_str());
    for (const char *bad : {"../x.png", "a/b", ".hidden", ""})
        EXPECT_EQ(platform_resource_path(bad, buf, sizeof buf), 0) << bad;
}

TEST(PlatformOpen, OpenAndRevealRunWithoutShell) {
    PlatformHome h;
    std::string bin = h.tmp.path + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string log = h.tmp.path + "/opened";
    // Each argument on its own line, so a shell splitting or expanding it would show.
    write_script(bin + "/xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log + ".tmp; mv " + log + ".tmp " + log + "\n");
    h.env.set("PATH", (bin + ":/usr/bin:/bin").c_str());

    const char *tricky = "https://example.vexo/a b;$(touch pwned)&x='1'";
    platform_open_url(tricky);
    ASSERT_TRUE(wait_for_file(log, 5000));
    EXPECT_EQ(slurp(log), std::string(tricky) + "\n");
    EXPECT_NE(access((h.tmp.path + "/pwned").c_str(), F_OK), 0);
    unlink(log.c_str());

    // An option-like text is not handed over; nothing for an empty one. Their turn is over
    // once a good one after them has come through alone.
    platform_open_url("--help");
    platform_open_url("");
    platform_open_url("https://after.vexo/");
    ASSERT_TRUE(wait_for_file(log, 60000));
    EXPECT_EQ(slurp(log), "https://after.vexo/\n");
    unlink(log.c_str());

    // Without a session bus reveal opens the parent folder.
    platform_reveal_file("/some/dir with space/file.crt");
    ASSERT_TRUE(wait_for_file(log, 5000));
    EXPECT_EQ(slurp(log), "/some/dir with space\n");
}

// The folder chooser is GTK's own dialog, used here as a person would under a private X
// server: the typed path of a folder picks it, Escape cancels, the GTK thread serves one
// chooser after another; a path longer than the buffer is not cut, and without a display no
// chooser opens and nothing is picked.
TEST(PlatformChooser, GtkDialogPicksTheTypedFolderAndCancels) {
    for (const char *t : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
        if (access(t, X_OK) != 0) GTEST_SKIP() << t << " not installed";
    PlatformHome h;
    uit::Xvfb x;
    if (x.display.empty()) GTEST_SKIP() << "Xvfb did not start";
    const std::string pick = h.home + "/a folder \"picked\" & $x";
    std::filesystem::create_directories(pick);
    const std::string hs = harness_path("secret_harness");
    auto chooser = [&](vt::Child &c, const char *n, const char *size) {
        return c.start({"env", "DISPLAY=" + x.display, "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1", hs,
                        "choose-folder", n, size});
    };
    // The dialog's window once it is shown, focused for the keys that follow.
    auto dialog = [&] {
        auto r = vt::run_cmd({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                              "^Choose a folder$"},
                             90);
        std::string w = r.out.substr(0, r.out.find('\n'));
        if (!w.empty()) vt::run_cmd({"xdotool", "windowfocus", "--sync", w}, 30);
        return w;
    };
    // Keys go to the focused dialog: the location field, the path, Return.
    auto type_path = [&] {
        vt::run_cmd({"xdotool", "key", "ctrl+l"}, 30);
        vt::run_cmd({"xdotool", "type", "--delay", "20", pick}, 60);
        vt::run_cmd({"xdotool", "key", "Return"}, 30);
    };
    std::string line;
    {
        vt::Child c;
        ASSERT_TRUE(chooser(c, "2", "4096"));
        std::string w = dialog();
        ASSERT_FALSE(w.empty()) << c.err();
        type_path();
        ASSERT_TRUE(c.read_line(&line, 60000)) << c.err();
        EXPECT_EQ(line, "chosen=1 " + pick);
        w = dialog();
        ASSERT_FALSE(w.empty()) << c.err();
        vt::run_cmd({"xdotool", "key", "Escape"}, 30);
        ASSERT_TRUE(c.read_line(&line, 60000)) << c.err();
        EXPECT_EQ(line, "chosen=0 ");
        EXPECT_FALSE(c.read_line(&line, 60000)) << line;  // and ends
    }
    {
        vt::Child c;
        ASSERT_TRUE(chooser(c, "1", "16"));
        std::string w = dialog();
        ASSERT_FALSE(w.empty()) << c.err();
        type_path();
        ASSERT_TRUE(c.read_line(&line, 60000)) << c.err();
        EXPECT_EQ(line, "chosen=0 ");
        EXPECT_FALSE(c.read_line(&line, 60000)) << line;  // and ends
    }
    auto r = vt::run_cmd({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", hs, "choose-folder", "1", "4096"}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "chosen=0 \n");
    EXPECT_NE(r.err.find("platform: no folder chooser"), std::string::npos) << r.err;
}

TEST(PlatformLoginItem, NoServiceOnLinux) {
    EXPECT_EQ(platform_loginitem_state(), -1);
    EXPECT_EQ(platform_loginitem_set(1), -1);
    EXPECT_EQ(platform_loginitem_set(0), -1);
}

TEST(PlatformAutostart, EntryValidatesForAwkwardPaths) {
    if (access("/usr/bin/desktop-file-validate", X_OK) != 0)
        GTEST_SKIP() << "desktop-file-validate not installed (desktop-file-utils)";
    PlatformHome h;
    struct Case {
        const char *exe, *exec_line, *try_exec_line;
    } cases[] = {
        {"/opt/vexonet/vexonet", "Exec=/opt/vexonet/vexonet --background", "TryExec=/opt/vexonet/vexonet"},
        {"/home/a b/Vexo \"Net\"/$HOME/100%/vexonet",
         "Exec=\"/home/a b/Vexo \\\\\"Net\\\\\"/\\\\$HOME/100%%/vexonet\" --background",
         "TryExec=/home/a b/Vexo \"Net\"/$HOME/100%/vexonet"},
        {"/x/back\\slash`tick", "Exec=\"/x/back\\\\\\\\slash\\\\`tick\" --background",
         "TryExec=/x/back\\\\slash`tick"},
    };
    char text[2048];
    for (auto &c : cases) {
        ASSERT_EQ(platform_autostart_entry(c.exe, "--background", text, sizeof text), 1) << c.exe;
        EXPECT_NE(std::string(text).find(std::string(c.exec_line) + "\n"), std::string::npos)
            << text;
        EXPECT_NE(std::string(text).find(std::string("\n") + c.try_exec_line + "\n"), std::string::npos)
            << text;
        std::string f = h.tmp.path + "/vexonet.desktop";
        std::ofstream(f) << text;
        auto r = vt::run_cmd({"desktop-file-validate", f}, 30);
        EXPECT_EQ(r.status, 0) << c.exe << "\n" << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "") << c.exe;
    }
    EXPECT_EQ(platform_autostart_entry("relative/vexonet", "--background", text, sizeof text), 0);
    EXPECT_EQ(platform_autostart_entry("/a\nb", "--background", text, sizeof text), 0);
    EXPECT_EQ(platform_autostart_entry("/a", "--background", text, 20), 0);
    char p[600];
    EXPECT_EQ(std::string(platform_autostart_path(p, sizeof p)),
              h.config + "/autostart/vexonet.desktop");
}

// With a file manager on the session bus, reveal asks it to show the file (as a URI) and
// does not fall back to opening the folder.
TEST(PlatformOpen, RevealAsksTheFileManagerOverDBus) {
    if (access("/usr/bin/dbus-run-session", X_OK) != 0) GTEST_SKIP() << "dbus-run-session missing";
    PlatformHome h;
    std::string bin = h.tmp.path + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string opened = h.tmp.path + "/opened";
    write_script(bin + "/xdg-open", "echo \"$@\" > " + opened + "\n");
    std::string out = h.tmp.path + "/shown";
    std::string hs = harness_path("secret_harness");
    std::string script =
        "'" + hs + "' fake-filemanager '" + out + "' & fm=$!\n"
        "for i in $(seq 1200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
        "string:org.freedesktop.FileManager1 | grep -q 'boolean true' && break; sleep 0.1; done\n"
        "'" + hs + "' reveal '/srv/a b/c%.crt' '" + out + "'\n"
        "wait $fm\n";
    auto r = vt::run_cmd({"env", "PATH=" + bin + ":/usr/bin:/bin", "timeout", "300",
                          "dbus-run-session", "--", "sh", "-c", script},
                         400);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), "file:///srv/a%20b/c%25.crt\n") << r.err;
    EXPECT_NE(access(opened.c_str(), F_OK), 0);
}
