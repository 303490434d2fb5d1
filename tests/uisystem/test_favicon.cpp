// The favicon cache and its fetcher thread with a fake fetch and the program's test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "ui/favicon.h"

namespace {

// Runs the favicon cache with its real fetcher thread, but with bodies from a map in place of the
// network. The fetcher calls fake_fetch, which logs each request and looks up its body, while the
// tests poll favicon_query until a name settles and then count the requests. The map and the log
// are shared with that thread, so both are used under g_mu once it runs. Each test starts from a
// stopped, empty cache and has to boot it before a query can queue anything.
std::mutex g_mu;
std::map<std::string, std::vector<uint8_t>> g_bodies;  // "host path" -> body
std::vector<std::string> g_asked;

// The request is logged before the lookup, so failed ones count too. A missing, empty or oversized
// body gives 0 and a null buffer; otherwise the caller gets a malloc'ed copy.
size_t fake_fetch(const char *host, const char *path, uint8_t **out, size_t max_len) {
    std::lock_guard<std::mutex> lk(g_mu);
    std::string key = std::string(host) + " " + path;
    g_asked.push_back(key);
    *out = nullptr;
    auto it = g_bodies.find(key);
    if (it == g_bodies.end() || it->second.empty() || it->second.size() > max_len) return 0;
    *out = (uint8_t *)malloc(it->second.size());
    memcpy(*out, it->second.data(), it->second.size());
    return it->second.size();
}

// A fixture that can't be read gives an empty vector, which fake_fetch treats as no body, so the
// test then fails on the icon's state.
std::vector<uint8_t> png1() {
    std::ifstream f(std::string(VEXONET_SOURCE_DIR) + "/tests/uisystem/fixtures/png1.png", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Asks until the state is no longer queued (a minute bounds a hang).
int settle(const char *name) {
    // On running out of time the answer is FAV_QUEUED, which fails the caller's check instead of
    // hanging the run. The polling is itself a query, so it also queues a name not asked for
    // before.
    for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60);) {
        int st = favicon_query(name, nullptr, nullptr, nullptr);
        if (st != FAV_QUEUED) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FAV_QUEUED;
}

// Counts exact "host path" keys. Hosts carry the .vexo suffix here, while favicon_query takes the
// bare name.
size_t asked(const std::string &key) {
    std::lock_guard<std::mutex> lk(g_mu);
    size_t n = 0;
    for (auto &k : g_asked) n += k == key;
    return n;
}

class Favicon : public ::testing::Test {
  protected:
    void SetUp() override {
        favicon_stop();
        favicon_set_fetch(fake_fetch);
        std::lock_guard<std::mutex> lk(g_mu);
        g_bodies.clear();
        g_asked.clear();
    }
    void TearDown() override {
        favicon_stop();
        favicon_set_fetch(nullptr);
        // The clock's offset outlives a test, so an advance left in place would shift the time for
        // the next one.
        net_clock_reset();
    }
};

}  // namespace

TEST_F(Favicon, QueryBeforeBootAnswersZeroAndAddsNothing) {
    EXPECT_EQ(favicon_query("early", nullptr, nullptr, nullptr), 0);
    favicon_boot();
    // Time for the booted thread to fetch "early" if the query before boot had been remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(asked("early.vexo /favicon.ico"), 0u);
    EXPECT_EQ(favicon_query("", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(favicon_query(std::string(40, 'a').c_str(), nullptr, nullptr, nullptr), 0);
}

TEST_F(Favicon, ReadyIconGivesItsPixelsAndPngIsTheFallback) {
    g_bodies["ico.vexo /favicon.ico"] = png1();  // any decodable body works on either path
    g_bodies["png.vexo /favicon.png"] = png1();
    favicon_boot();
    EXPECT_EQ(favicon_query("ico", nullptr, nullptr, nullptr), FAV_QUEUED);
    EXPECT_EQ(favicon_query("png", nullptr, nullptr, nullptr), FAV_QUEUED);
    EXPECT_EQ(settle("ico"), FAV_READY);
    EXPECT_EQ(settle("png"), FAV_READY);
    const uint8_t *px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(favicon_query("png", &px, &w, &h), FAV_READY);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(px[0], 0x77);
    // The .png is asked for only when the .ico gave nothing: "ico" never gets that far, "png"
    // makes one request for each path.
    EXPECT_EQ(asked("ico.vexo /favicon.png"), 0u);
    EXPECT_EQ(asked("png.vexo /favicon.ico"), 1u);
    EXPECT_EQ(asked("png.vexo /favicon.png"), 1u);
}

TEST_F(Favicon, UndecodableIcoDoesNotLeadToThePngRequest) {
    // Not empty, so the fetch succeeds and only the decoding fails. That ends in FAV_FAILED with
    // no second request, although a good .png is there.
    g_bodies["bad.vexo /favicon.ico"] = {0, 0, 1, 0, 9, 9, 9};
    g_bodies["bad.vexo /favicon.png"] = png1();
    favicon_boot();
    favicon_query("bad", nullptr, nullptr, nullptr);
    EXPECT_EQ(settle("bad"), FAV_FAILED);
    EXPECT_EQ(asked("bad.vexo /favicon.png"), 0u);
}

TEST_F(Favicon, FailureIsAskedAgainOnlyAfter900SecondsAndOnlyWhenQueried) {
    // The clock is real seconds plus the test's offset, and the failure falls somewhere
    // between the query's second and the moment it is seen: the advances make up for the
    // real seconds that passed, however many.
    const time_t t0 = time(nullptr);
    while (time(nullptr) == t0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t asked_at = net_now();
    favicon_boot();
    favicon_query("gone", nullptr, nullptr, nullptr);
    EXPECT_EQ(settle("gone"), FAV_FAILED);
    const int64_t seen_at = net_now();
    EXPECT_EQ(asked("gone.vexo /favicon.ico"), 1u);
    EXPECT_EQ(asked("gone.vexo /favicon.png"), 1u);
    // With asked_at 1000 and seen_at 1001, the failure is stamped 1000 or 1001. The clock goes to
    // 1899, at most 899 s later, and then to 1901, at least 900 s later. Subtracting net_now()
    // lands on the target whatever real time has passed.
    net_clock_advance(asked_at + 899 - net_now());  // at most 899 s after the failure
    EXPECT_EQ(favicon_query("gone", nullptr, nullptr, nullptr), FAV_FAILED);
    net_clock_advance(seen_at + 900 - net_now());  // at least 900 s after it
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(asked("gone.vexo /favicon.ico"), 1u);  // time alone asks nothing
    {
        // The fetcher is still running here, so the map may only change under the lock.
        std::lock_guard<std::mutex> lk(g_mu);
        g_bodies["gone.vexo /favicon.ico"] = png1();
    }
    // This query, not the passing of time, queues the name again.
    EXPECT_EQ(favicon_query("gone", nullptr, nullptr, nullptr), FAV_QUEUED);
    EXPECT_EQ(settle("gone"), FAV_READY);
    EXPECT_EQ(asked("gone.vexo /favicon.ico"), 2u);
}

TEST_F(Favicon, The129thNameGetsZeroAndIsNeverFetched) {
    favicon_boot();
    for (int i = 0; i < FAVICON_MAX; i++)
        EXPECT_GT(favicon_query(("n" + std::to_string(i)).c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(favicon_query("extra", nullptr, nullptr, nullptr), 0);
    for (int i = 0; i < FAVICON_MAX; i++) settle(("n" + std::to_string(i)).c_str());
    // Asked again once the others have settled: names that failed keep their places, so none has
    // come free.
    EXPECT_EQ(favicon_query("extra", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(asked("extra.vexo /favicon.ico"), 0u);
}

TEST_F(Favicon, StopJoinsFreesAndEmptiesTheCache) {
    g_bodies["a.vexo /favicon.ico"] = png1();
    favicon_boot();
    favicon_query("a", nullptr, nullptr, nullptr);
    EXPECT_EQ(settle("a"), FAV_READY);
    favicon_stop();  // ASan's leak check covers the freeing
    EXPECT_EQ(favicon_query("a", nullptr, nullptr, nullptr), 0);
    favicon_boot();
    // FAV_QUEUED and not FAV_READY shows that the stop dropped the old entry, and that the cache
    // can be booted again after it.
    EXPECT_EQ(favicon_query("a", nullptr, nullptr, nullptr), FAV_QUEUED);  // asked afresh
    favicon_stop();
    favicon_stop();  // a second stop does nothing
}
