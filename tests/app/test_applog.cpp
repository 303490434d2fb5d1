#include <fcntl.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/applog.h"
#include "common/small_disk.h"
#include "common/test_util.h"

extern char **environ;

namespace {

uint64_t u64_at(const std::vector<uint8_t> &f, size_t off) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= (uint64_t)f[off + i] << (8 * i);
    return v;
}

void put_u64_at(const std::string &path, size_t off, uint64_t v) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
    ASSERT_EQ(pwrite(fd, b, 8, (off_t)off), 8);
    close(fd);
}

std::string dump_text() {
    FILE *f = tmpfile();
    EXPECT_TRUE(f);
    EXPECT_EQ(applog_dump(f), 1);
    std::string s;
    rewind(f);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

std::string harness() { return std::string(VEXONET_BINARY_DIR) + "/tests/applog_harness"; }

// One log per test; closed again at the end so the next test opens its own.
struct LogFile : ::testing::Test {
    vt::TempDir dir;
    std::string path = dir.path + "/chain.db.log";
    void TearDown() override { applog_close(); }
};

}  // namespace

TEST_F(LogFile, FreshLogIsItsHeaderAlone) {
    ASSERT_EQ(applog_open(path.c_str()), 1);
    EXPECT_EQ(applog_open(path.c_str()), 1);  // already open
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto f = vt::read_file(path);
    ASSERT_EQ(f.size(), APPLOG_HEADER_SIZE);
    EXPECT_EQ(std::string((const char *)f.data(), 8), std::string("VNLOG01\0", 8));
    EXPECT_EQ(u64_at(f, 8), 0u);
    EXPECT_EQ(u64_at(f, 16), 0u);
    size_t nonzero = 0;
    for (size_t i = 24; i < f.size(); i++) nonzero += f[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(dump_text(), "");

    // The same header as another tool sees it.
    auto x = vt::run_cmd({"xxd", "-l", "32", path});
    if (x.status == 127) GTEST_SKIP() << "xxd not installed";
    EXPECT_EQ(x.out,
              "00000000: 564e 4c4f 4730 3100 0000 0000 0000 0000  VNLOG01.........\n"
              "00000010: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n");
}

TEST_F(LogFile, WriteAdvancesPositionAndDumpReturnsIt) {
    ASSERT_EQ(applog_open(path.c_str()), 1);
    applog_write("abc", 3);
    applog_write("zzz", 0);
    auto f = vt::read_file(path);
    EXPECT_EQ(u64_at(f, 8), 3u);
    EXPECT_EQ(u64_at(f, 16), 0u);
    EXPECT_EQ(std::string((const char *)f.data() + 64, 3), "abc");
    EXPECT_EQ(f.size(), 67u);  // the file grows by what is written
    applog_printf("n=%d %s\n", 42, "ok");
    EXPECT_EQ(dump_text(), "abcn=42 ok\n");
    std::string long_line(3000, 'q');
    applog_printf("%s", long_line.c_str());  // cut to 1,023 bytes
    EXPECT_EQ(dump_text().size(), 11u + 1023u);
}

TEST_F(LogFile, OversizedWriteKeepsItsTailAndWraps) {
    ASSERT_EQ(applog_open(path.c_str()), 1);
    applog_write("abc", 3);
    std::string big(11 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + (i * 7 + i / 1000) % 26);
    applog_write(big.data(), big.size());
    auto f = vt::read_file(path);
    EXPECT_EQ(f.size(), APPLOG_FILE_SIZE);  // the cap
    EXPECT_EQ(u64_at(f, 8), 3u);  // ring-size bytes written from 3 end at 3
    EXPECT_EQ(u64_at(f, 16), 1u);
    std::string d = dump_text();
    ASSERT_EQ(d.size(), APPLOG_RING_SIZE);
    EXPECT_TRUE(d == big.substr(big.size() - APPLOG_RING_SIZE));
}

TEST_F(LogFile, WrappedDumpPrintsOlderPartFirst) {
    ASSERT_EQ(applog_open(path.c_str()), 1);
    std::string fill(APPLOG_RING_SIZE - 10, 'A');
    applog_write(fill.data(), fill.size());
    applog_write("0123456789abcdefghij", 20);
    auto f = vt::read_file(path);
    EXPECT_EQ(u64_at(f, 8), 10u);
    EXPECT_EQ(u64_at(f, 16), 1u);
    EXPECT_EQ(std::string((const char *)f.data() + 64, 10), "abcdefghij");
    std::string d = dump_text();
    ASSERT_EQ(d.size(), APPLOG_RING_SIZE);
    EXPECT_EQ(d.substr(0, 5), "AAAAA");
    EXPECT_EQ(d.substr(d.size() - 20), "0123456789abcdefghij");
    // Filling the ring exactly puts the position back to 0, wrapped.
    applog_close();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(applog_open(path.c_str()), 1);
    std::string exact(APPLOG_RING_SIZE, 'B');
    applog_write(exact.data(), exact.size());
    f = vt::read_file(path);
    EXPECT_EQ(u64_at(f, 8), 0u);
    EXPECT_EQ(u64_at(f, 16), 1u);
}

TEST_F(LogFile, UntrustedHeaderResetsAndUnusedSpaceIsGivenBack) {
    struct Case {
        const char *what;
        size_t off;
        uint64_t value;
    } cases[] = {
        {"bad magic", 0, 0x3130474f4c4e5658ull},  // "XVNLOG01"
        {"position at the ring's end", 8, APPLOG_RING_SIZE},
        {"position far past the ring", 8, ~0ull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        ASSERT_EQ(applog_open(path.c_str()), 1);
        applog_write("old lines\n", 10);
        applog_close();
        put_u64_at(path, c.off, c.value);
        ASSERT_EQ(applog_open(path.c_str()), 1);
        auto f = vt::read_file(path);
        ASSERT_EQ(f.size(), APPLOG_HEADER_SIZE);
        EXPECT_EQ(std::string((const char *)f.data(), 8), std::string("VNLOG01\0", 8));
        EXPECT_EQ(u64_at(f, 8), 0u);
        EXPECT_EQ(u64_at(f, 16), 0u);
        EXPECT_EQ(dump_text(), "");
        applog_write("new\n", 4);
        EXPECT_EQ(dump_text(), "new\n");
        applog_close();
    }

    // A ring that never wrapped holds nothing past its position: a log made at its full
    // size by an earlier version, or longer, gives that space back and keeps its lines.
    for (off_t size : {(off_t)5000000, (off_t)APPLOG_FILE_SIZE, (off_t)12000000}) {
        SCOPED_TRACE(size);
        unlink(path.c_str());
        ASSERT_EQ(applog_open(path.c_str()), 1);
        applog_write("kept\n", 5);
        applog_close();
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        ASSERT_EQ(applog_open(path.c_str()), 1);
        EXPECT_EQ(vt::read_file(path).size(), APPLOG_HEADER_SIZE + 5);
        EXPECT_EQ(dump_text(), "kept\n");
        applog_close();
    }
    // A wrapped ring keeps its full size; one grown past it is cut back to it.
    unlink(path.c_str());
    ASSERT_EQ(applog_open(path.c_str()), 1);
    std::string fill(APPLOG_RING_SIZE + 7, 'w');
    applog_write(fill.data(), fill.size());
    applog_close();
    ASSERT_EQ(truncate(path.c_str(), 12000000), 0);
    ASSERT_EQ(applog_open(path.c_str()), 1);
    EXPECT_EQ(vt::read_file(path).size(), APPLOG_FILE_SIZE);
    EXPECT_EQ(dump_text(), fill.substr(7));
    applog_close();
    // A short file with no header at all.
    unlink(path.c_str());
    { std::ofstream(path) << "junk"; }
    ASSERT_EQ(applog_open(path.c_str()), 1);
    EXPECT_EQ(vt::read_file(path).size(), APPLOG_HEADER_SIZE);
    EXPECT_EQ(dump_text(), "");
}

TEST_F(LogFile, UnopenablePathFails) {
    EXPECT_EQ(applog_open((dir.path + "/missing/dir/x.log").c_str()), 0);
    EXPECT_EQ(applog_open(""), 0);
    applog_write("ignored", 7);  // no log: nothing happens
    EXPECT_EQ(applog_dump(nullptr), 0);
}

// The log path sits in a folder others may write to: whatever is planted there is refused
// and left exactly as it was, and nothing is created through a link.
TEST_F(LogFile, RefusesLinksOtherUsersFilesAndAnythingButAPlainFile) {
    std::string target = dir.path + "/precious";
    {
        std::ofstream f(target);
        f << "keep me";
    }
    struct Case {
        const char *label;
        bool (*plant)(const std::string &path, const std::string &target);
    };
    const Case cases[] = {
        {"symbolic link to a file", [](const std::string &p, const std::string &t) { return symlink(t.c_str(), p.c_str()) == 0; }},
        {"dangling symbolic link",
         [](const std::string &p, const std::string &t) { return symlink((t + ".new").c_str(), p.c_str()) == 0; }},
        {"second hard link of a file", [](const std::string &p, const std::string &t) { return link(t.c_str(), p.c_str()) == 0; }},
        {"fifo", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"directory", [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700) == 0; }},
        {"another user's file",
         [](const std::string &p, const std::string &) {
             std::ofstream(p) << "theirs";
             return geteuid() == 0 ? chown(p.c_str(), 65534, 65534) == 0 : true;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (!strcmp(c.label, "another user's file") && geteuid() != 0) continue;  // needs root to plant
        std::string path = dir.path + "/x.db.log";
        ASSERT_TRUE(c.plant(path, target));
        EXPECT_EQ(applog_open(path.c_str()), 0);
        applog_close();
        std::ifstream f(target);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "keep me");
        struct stat st;
        EXPECT_NE(stat((target + ".new").c_str(), &st), 0);
        if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    }
}

TEST_F(LogFile, AnExistingLogIsMadePrivate) {
    {
        std::ofstream f(path);
        f << "old";
    }
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(applog_open(path.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ((uint64_t)st.st_size, APPLOG_HEADER_SIZE);  // no header of ours: reset
}

// Two processes append to one log at once (a second launch while one runs): every line
// survives whole and the position counts every byte of both.
TEST_F(LogFile, TwoProcessesAppendWithoutLosingLines) {
    const int lines = 20000;
    vt::RunResult a, b;
    std::thread ta([&] { a = vt::run_cmd({harness(), "write", path, "procA", std::to_string(lines)}, 120); });
    std::thread tb([&] { b = vt::run_cmd({harness(), "write", path, "procB", std::to_string(lines)}, 120); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    auto f = vt::read_file(path);
    std::string one = "procA line 00000000 of the launch log test\n";
    uint64_t total = 2ull * lines * one.size();
    ASSERT_LT(total, APPLOG_RING_SIZE);
    ASSERT_EQ(f.size(), APPLOG_HEADER_SIZE + total);
    EXPECT_EQ(u64_at(f, 8), total);
    EXPECT_EQ(u64_at(f, 16), 0u);
    std::string text((const char *)f.data() + 64, total);
    std::set<std::string> seen;
    size_t start = 0, bad = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = text.substr(start, nl - start + 1);
        if (line.size() != one.size()) bad++;
        seen.insert(line);
        start = nl + 1;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(seen.size(), 2u * lines);
    char buf[80];
    snprintf(buf, sizeof buf, "procB line %08d of the launch log test\n", lines - 1);
    EXPECT_TRUE(seen.count(buf));
}

// The hook in a child: lines written to standard error reach the log and the old
// standard error.
TEST_F(LogFile, HookedStandardErrorReachesLogAndTerminal) {
    auto r = vt::run_cmd({harness(), "hook", path, "hk", "200"}, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("done ", 0), 0u);
    EXPECT_NE(r.err.find("hk line 00000000 through standard error\n"), std::string::npos);
    EXPECT_NE(r.err.find("hk line 00000199 through standard error\n"), std::string::npos);
    ASSERT_EQ(applog_open(path.c_str()), 1);
    std::string d = dump_text();
    EXPECT_EQ(d.find("hk line 00000000 through standard error\n"), 0u);
    EXPECT_NE(d.find("hk line 00000199 through standard error\n"), std::string::npos);

    // --log-dump prints the same, and an unopenable log is refused.
    auto dump = vt::run_cmd({vt::program("vexonet"), "--log-dump", dir.path + "/chain.db"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, d);
    auto bad = vt::run_cmd({vt::program("vexonet"), dir.path + "/no/such/chain.db", "--log-dump"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "applog: cannot open " + dir.path + "/no/such/chain.db.log: No such file or directory\n");
    EXPECT_EQ(bad.out, "");
}

// The old standard error is a pipe nobody reads: writers must not block on it, and the
// log still gets every line.
TEST_F(LogFile, StalledOldStandardErrorDoesNotBlockWriters) {
    int err_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    const int lines = 40000;  // about 1.7 MB, far beyond a pipe's 64 KiB
    std::string h = harness(), n = std::to_string(lines);
    std::vector<char *> args = {h.data(), (char *)"hook", path.data(), (char *)"st", n.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, h.c_str(), &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(err_pipe[1]);
    close(out_pipe[1]);
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{out_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            ssize_t k = read(out_pipe[0], buf, sizeof buf);
            if (k <= 0) break;
            out.append(buf, (size_t)k);
        }
    }
    bool finished = out.rfind("done ", 0) == 0;
    if (!finished) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(err_pipe[0]);
    close(out_pipe[0]);
    ASSERT_TRUE(finished) << "the writer blocked on a standard error nobody reads";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(applog_open(path.c_str()), 1);
    std::string d = dump_text();
    char last[80];
    snprintf(last, sizeof last, "st line %08d through standard error\n", lines - 1);
    EXPECT_EQ(d.size(), (size_t)lines * strlen(last));
    EXPECT_NE(d.find(last), std::string::npos);
}

// Without a chain db argument the log is the coin's db log in the data directory. A dump
// of a log that is not there prints nothing and makes no file.
TEST(AppLogDump, DefaultsToTheDataDirectory) {
    vt::TempDir home;
    std::string log = home.path + "/.vexonet/vxo.db.log";
    for (const char *demo : {"--demo", "--log-dump"}) {
        SCOPED_TRACE(demo);
        auto r = vt::run_cmd({"env", "HOME=" + home.path, vt::program("vexonet"), "--log-dump", demo});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        struct stat st;
        EXPECT_NE(lstat(log.c_str(), &st), 0);
        EXPECT_NE(lstat((home.path + "/.vexonet").c_str(), &st), 0);  // nor the data folder
    }
    ASSERT_EQ(mkdir((home.path + "/.vexonet").c_str(), 0700), 0);
    ASSERT_EQ(applog_open(log.c_str()), 1);
    applog_write("one line\n", 9);
    applog_close();
    auto r = vt::run_cmd({"env", "HOME=" + home.path, vt::program("vexonet"), "--log-dump", "--demo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "one line\n");
}

// On a small disk the log takes only what it writes: a fresh log leaves the disk to the
// databases, and a log that meets a full disk keeps what fitted, counts only that, and
// goes on once there is room again.
TEST(AppLogSmallDisk, GrowsAsWrittenAndStopsCleanlyOnAFullDisk) {
    VT_SMALL_DISK(disk, 2 * 1024 * 1024);
    std::string path = disk.path + "/chain.db.log";
    size_t before = disk.free_bytes();
    auto r = vt::run_cmd({harness(), "write", path, "small", "0"}, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vt::read_file(path).size(), APPLOG_HEADER_SIZE);
    EXPECT_GE(disk.free_bytes() + 4096, before);  // one page at most

    // 60,000 lines of 48 bytes are 2.9 MB, more than the disk holds.
    r = vt::run_cmd({harness(), "write", path, "small", "60000"}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(disk.free_bytes(), 4096u);
    auto f = vt::read_file(path);
    ASSERT_GT(f.size(), 1024u * 1024u);
    EXPECT_EQ(u64_at(f, 16), 0u);
    EXPECT_EQ(u64_at(f, 8), f.size() - APPLOG_HEADER_SIZE);  // the position counts what is there
    std::string one = "small line 00000000 of the launch log test\n";
    EXPECT_EQ(std::string((const char *)f.data() + 64, one.size()), one);

    // A write that meets the full disk keeps what fitted; with room again the next line
    // lands right after it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    disk.fill(64 * 1024);
    ASSERT_EQ(applog_open(path.c_str()), 1);
    std::string big(256 * 1024, 'x');
    applog_write(big.data(), big.size());  // does not fit: what fitted is kept
    auto g = vt::read_file(path);
    EXPECT_LT(u64_at(g, 8), big.size());
    EXPECT_EQ(u64_at(g, 8), g.size() - APPLOG_HEADER_SIZE);
    unlink((disk.path + "/filler").c_str());
    applog_write("after\n", 6);
    std::string d = dump_text();
    EXPECT_EQ(d.size(), u64_at(g, 8) + 6);
    EXPECT_EQ(d.substr(d.size() - 6), "after\n");
    applog_close();
}
