/*
 * Tests the check for a newer release in three layers: the parser that takes a version from a
 * URL's last segment, the worker loop on a clock the tests advance, and the same loop with the
 * platform's HTTPS client against a local server. The loop tests fill an UpdateCheck with a URL
 * and a fetch function and run update_worker on its own thread. The test thread follows it through
 * fetches and ended, reads latest under mu, and joins before the record goes out of scope.
 */
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/update.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include <unistd.h>

TEST(ReleaseCheck, LastSegmentParsing) {
    // Rows are judged against build 0.2.3. Parts compare as numbers, so 0.10.0 is newer although
    // it sorts before 0.2.3 as text. One leading v is dropped from the stored version. 2147483647
    // is the largest 32-bit signed int and passes; 2147483648 is refused rather than wrapped.
    struct Case {
        const char *url;
        const char *stored;  // null: nothing stored
    } cases[] = {
        {"https://h/releases/tag/0.3.0", "0.3.0"},
        {"https://h/releases/tag/v0.3.0", "0.3.0"},
        {"https://h/releases/tag/v1.0.0", "1.0.0"},
        {"https://h/releases/tag/0.2.4", "0.2.4"},
        {"https://h/releases/tag/0.10.0", "0.10.0"},
        {"https://h/releases/tag/2147483647.0.0", "2147483647.0.0"},
        {"https://h/releases/tag/0.2.3", nullptr},
        {"https://h/releases/tag/0.2.2", nullptr},
        {"https://h/releases/tag/v0.1.9", nullptr},
        {"https://h/releases/tag/1.2", nullptr},
        {"https://h/releases/tag/1.2.3-beta", nullptr},
        {"https://h/releases/tag/", nullptr},
        {"https://h/releases/tag/v", nullptr},
        {"https://h/releases/tag/+1.0.0", nullptr},
        {"https://h/releases/tag/-1.0.0", nullptr},
        {"https://h/releases/tag/ 1.0.0", nullptr},
        {"https://h/releases/tag/1. 0.0", nullptr},
        {"https://h/releases/tag/1.0.0/", nullptr},
        {"https://h/releases/tag/1.0.0.1", nullptr},
        {"https://h/releases/tag/1..0", nullptr},
        {"https://h/releases/tag/vv1.0.0", nullptr},
        {"https://h/releases/tag/99999999999.0.0", nullptr},
        {"https://h/releases/tag/2147483648.0.0", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        char out[32] = "untouched";
        int r = update_newer_in_url(c.url, out, sizeof out);
        EXPECT_EQ(r, c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_STREQ(out, c.stored);
        }
    }
    // Pins the version the table is measured against: with a build of 0.2.4, the 0.2.4 row would
    // no longer count as newer.
    EXPECT_STREQ(update_build_version(), "0.2.3");
}

TEST(ReleaseCheck, StartWithoutReleaseUrlDoesNothing) {
    update_start();
    update_start();
    char out[32] = "";
    EXPECT_EQ(update_available(out, sizeof out), 0);
    EXPECT_EQ(update_record().started, 0);
    EXPECT_EQ(update_record().fetches.load(), 0);
}

namespace {
// Guards g_fake_url, which the test thread replaces while the worker may be inside fake_fetch.
std::mutex g_fake_mu;
std::string g_fake_url;  // empty: the fetch fails
int fake_fetch(const char *url, char *out, size_t size) {
    std::lock_guard<std::mutex> lk(g_fake_mu);
    EXPECT_STREQ(url, "https://releases.test/releases/latest");
    // The copy includes the terminating zero, so a URL as long as the buffer fails too: 511
    // characters fit in 512 bytes, 512 do not.
    if (g_fake_url.empty() || g_fake_url.size() >= size) return 0;
    memcpy(out, g_fake_url.c_str(), g_fake_url.size() + 1);
    return 1;
}
void set_fake(const std::string &u) {
    std::lock_guard<std::mutex> lk(g_fake_mu);
    g_fake_url = u;
}
// Waits (bounded) until the checker made n fetches.
bool wait_fetches(UpdateCheck &uc, int n) {
    // The deadline runs on real time, apart from the test clock, so a worker that stays idle
    // yields false instead of a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (uc.fetches.load() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return uc.fetches.load() >= n;
}
// No further fetch happens for a moment.
void expect_quiet(UpdateCheck &uc, int n) {
    // Real time in which a worker that wakes too early would make its fetch; an immediate look at
    // the count could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(uc.fetches.load(), n);
}
}  // namespace

// The loop on the test clock: a day after a fetch that names no newer release, two hours
// after a failed one, and the end once a newer release is stored.
TEST(ReleaseCheck, LoopSleepsOnTheTestClockAndEndsOnNewerRelease) {
    net_clock_reset();
    UpdateCheck uc;
    uc.url = "https://releases.test/releases/latest";
    uc.fetch = fake_fetch;
    // Set before the thread starts, because the worker fetches at once and an empty URL would
    // count as a failure, with its shorter wait.
    set_fake("https://releases.test/releases/tag/0.2.3");
    std::thread t(update_worker, &uc);
    ASSERT_TRUE(wait_fetches(uc, 1));
    expect_quiet(uc, 1);
    net_clock_advance(86000);  // not yet a day
    expect_quiet(uc, 1);
    // The answer changes before the clock moves, since the advance makes the next fetch due. A tag
    // that does not parse is still a successful fetch, so a full day's wait follows.
    set_fake("https://releases.test/releases/tag/1.2.3-beta");
    // 86000 + 500 = 86500 seconds, just past the 86400 of a day.
    net_clock_advance(500);
    ASSERT_TRUE(wait_fetches(uc, 2));
    set_fake("");  // next fetch fails
    net_clock_advance(86400);
    ASSERT_TRUE(wait_fetches(uc, 3));
    net_clock_advance(7000);  // a failed fetch is retried after two hours
    expect_quiet(uc, 3);
    set_fake("https://releases.test/releases/tag/v0.3.0");
    // 7000 + 300 = 7300 seconds, just past the 7200 of the retry wait.
    net_clock_advance(300);
    ASSERT_TRUE(wait_fetches(uc, 4));
    // A fourth fetch does not yet mean the loop is over, so ended is awaited before latest is
    // read.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!uc.ended.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(uc.ended.load());
    {
        std::lock_guard<std::mutex> lk(uc.mu);
        EXPECT_STREQ(uc.latest, "0.3.0");
    }
    // Needed only if the loop did not end by itself; without the stop the join could block.
    if (!uc.ended.load()) uc.stop = true;
    t.join();
    // Ten days exceed both waits, so a count still at 4 shows that the ended loop fetches no more.
    net_clock_advance(10 * 86400);
    expect_quiet(uc, 4);
    net_clock_reset();
}

#include "common/proc_util.h"
#include "platform/platform.h"

namespace {
// A test CA and a certificate for 127.0.0.1 under it, made with the openssl tool.
bool make_test_ca(const std::string &dir) {
    auto ok = [](const vt::RunResult &r) {
        if (r.status != 0) ADD_FAILURE() << r.err;
        return r.status == 0;
    };
    {
        // The address goes into subjectAltName because TLS clients match an IP host against that
        // entry. The signing step below reads this file.
        FILE *f = fopen((dir + "/ext.cnf").c_str(), "w");
        if (!f) return false;
        fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", f);
        fclose(f);
    }
    // The third command signs the second's request with the first's CA key, so the order matters;
    // && stops at the first failure, which ok has already reported.
    return ok(vt::run_cmd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out",
                           dir + "/ca.pem", "-days", "2", "-subj", "/CN=VexoNet release test CA", "-addext",
                           "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"})) &&
           ok(vt::run_cmd({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", dir + "/srv.key", "-out", dir + "/srv.csr", "-subj",
                           "/CN=127.0.0.1"})) &&
           ok(vt::run_cmd({"openssl", "x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.pem",
                           "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/srv.pem", "-days",
                           "2", "-extfile", dir + "/ext.cnf"}));
}

std::string python3() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
}  // namespace

// One real fetch through the platform's HTTPS client: a local release page that redirects
// twice; v0.3.0 is stored and ends the check, 0.2.2 is not.
TEST(ReleaseCheck, RealFetchThroughRedirects) {
    if (vt::run_cmd({"openssl", "version"}).status != 0) GTEST_SKIP() << "openssl tool not installed";
    if (vt::run_cmd({python3(), "-c", "import ssl, http.server"}).status != 0)
        GTEST_SKIP() << "python3 with ssl not installed";
    vt::TempDir dir;
    ASSERT_TRUE(make_test_ca(dir.path));
    // Lets the client accept the test CA; without it the server's certificate has no known issuer.
    // The variable is process-wide, hence the unsetenv at the end.
    setenv("SSL_CERT_FILE", (dir.path + "/ca.pem").c_str(), 1);
    struct Case {
        const char *segment;
        const char *stored;
    } cases[] = {{"v0.3.0", "0.3.0"}, {"0.2.2", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.segment);
        vt::Child server;
        ASSERT_TRUE(server.start({python3(), std::string(VEXONET_SOURCE_DIR) + "/tests/app/release_server.py",
                                  dir.path + "/srv.pem", dir.path + "/srv.key", c.segment}));
        std::string line;
        ASSERT_TRUE(server.read_line(&line, 15000)) << server.err();
        // The port follows the six characters of "ready ", so "ready 40123" gives 40123.
        ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
        std::string url = "https://127.0.0.1:" + line.substr(6) + "/releases/latest";

        char final_url[512];
        // The client is tried alone first, so a TLS or redirect failure shows apart from the
        // worker. This call does not count in uc.fetches.
        ASSERT_EQ(platform_http_final_url(url.c_str(), final_url, sizeof final_url), 1) << server.err();
        EXPECT_EQ(std::string(final_url),
                  "https://127.0.0.1:" + line.substr(6) + "/releases/tag/" + c.segment);

        UpdateCheck uc;
        uc.url = url.c_str();
        uc.fetch = platform_http_final_url;
        std::thread t(update_worker, &uc);
        ASSERT_TRUE(wait_fetches(uc, 1));
        // With 0.2.2 nothing newer is found and the loop goes into its day-long wait, so ended can
        // be awaited only in the other case.
        if (*c.stored) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!uc.ended.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(uc.ended.load());
        }
        // For 0.2.2 this is what ends the loop, so that the join can return.
        uc.stop = true;
        t.join();
        std::lock_guard<std::mutex> lk(uc.mu);
        EXPECT_STREQ(uc.latest, c.stored);
        EXPECT_EQ(uc.fetches.load(), 1);
    }
    unsetenv("SSL_CERT_FILE");
}
