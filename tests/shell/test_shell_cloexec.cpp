// A child the application starts must not keep its lock: a browser started through
// xdg-open that outlives the application would otherwise lock every later start out.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/shell.h"
#include "common/test_util.h"
#include "platform/platform.h"

TEST(ShellLock, LongLivedChildDoesNotKeepTheLock) {
    vt::TempDir tmp;
    std::string bin = tmp.path + "/bin", pidfile = tmp.path + "/child.pid", db = tmp.path + "/vxo.db";
    mkdir(bin.c_str(), 0755);
    {
        std::ofstream f(bin + "/xdg-open");
        f << "#!/bin/sh\necho $$ > '" << pidfile << ".tmp'\nmv '" << pidfile << ".tmp' '" << pidfile
          << "'\nexec sleep 30\n";
    }
    chmod((bin + "/xdg-open").c_str(), 0755);
    pid_t app = fork();
    if (app == 0) {
        shell_reset();
        snprintf(S.db, sizeof S.db, "%s", db.c_str());
        if (shell_lock_take() != 1) _exit(2);
        if (!shell_show_listen()) _exit(3);
        setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        platform_open_url("https://shop.vexo/");
        for (int i = 0; i < 2400 && access(pidfile.c_str(), F_OK) != 0; i++) usleep(50000);  // a hang
        _exit(access(pidfile.c_str(), F_OK) == 0 ? 0 : 4);
    }
    int st = 0;
    ASSERT_EQ(waitpid(app, &st, 0), app);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    std::ifstream pf(pidfile);
    pid_t child = 0;
    pf >> child;
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, 0), 0) << "the browser stand-in should outlive the application";
    // None of the child's descriptors is the lock file or the show socket's.
    std::string fddir = "/proc/" + std::to_string(child) + "/fd";
    DIR *d = opendir(fddir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        char target[512] = {0};
        std::string link = fddir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
            // The application's own lock: a lock the test itself inherited (a build's) is not it.
            EXPECT_NE(std::string(target), db + ".lock") << target;
            EXPECT_EQ(std::string(target).find(".sock"), std::string::npos) << target;
        }
    }
    closedir(d);
    // The next start takes the lock while the child still runs.
    int fd = open((db + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    kill(child, SIGKILL);
}
