#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/update.h"
#include "common/test_util.h"
#include "indexer/p2p_wire.h"

TEST(ReleaseCheck, LastSegmentParsing) {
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
std::mutex g_fake_mu;
std::string g_fake_url;  // empty: the fetch fails
int fake_fetch(const char *url, char *out, size_t size) {
    std::lock_guard<std::mutex> lk(g_fake_mu);
    EXPECT_STREQ(url, "https://releases.test/releases/latest");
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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (uc.fetches.load() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return uc.fetches.load() >= n;
}
// No further fetch happens for a moment.
void expect_quiet(UpdateCheck &uc, int n) {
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
    set_fake("https://releases.test/releases/tag/0.2.3");
    std::thread t(update_worker, &uc);
    ASSERT_TRUE(wait_fetches(uc, 1));
    expect_quiet(uc, 1);
    net_clock_advance(86000);  // not yet a day
    expect_quiet(uc, 1);
    set_fake("https://releases.test/releases/tag/1.2.3-beta");
    net_clock_advance(500);
    ASSERT_TRUE(wait_fetches(uc, 2));
    set_fake("");  // next fetch fails
    net_clock_advance(86400);
    ASSERT_TRUE(wait_fetches(uc, 3));
    net_clock_advance(7000);  // a failed fetch is retried after two hours
    expect_quiet(uc, 3);
    set_fake("https://releases.test/releases/tag/v0.3.0");
    net_clock_advance(300);
    ASSERT_TRUE(wait_fetches(uc, 4));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!uc.ended.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(uc.ended.load());
    {
        std::lock_guard<std::mutex> lk(uc.mu);
        EXPECT_STREQ(uc.latest, "0.3.0");
    }
    if (!uc.ended.load()) uc.stop = true;
    t.join();
    net_clock_advance(10 * 86400);
    expect_quiet(uc, 4);
    net_clock_reset();
}
