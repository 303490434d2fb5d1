// A chain db whose `meta` page is damaged, under the application's own writers: the sync
// thread, the serve loop (which records every peer it dials) and the wallet's watch add.
// Once the damage is reported nothing writes to the file until it is repaired.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/engine.h"
#include "common/db_damage.h"
#include "common/loopback.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_read.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"
#include "indexer/sync.h"

namespace {

using clk = std::chrono::steady_clock;

std::string file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A chain db in write-ahead-log mode as the application leaves it, synced to height 5 with
// a peer, a watched address and a few blocks.
void make_db(const std::string &path) {
    sqlite3 *db = idx_db_open(path.c_str());
    ASSERT_NE(db, nullptr);
    uint8_t hash[32] = {};
    for (int h = 1; h <= 5; h++) {
        hash[0] = uint8_t(h);
        idx_db_block_put(db, h, hash, 1700000000 + 60 * h, 5000000000LL, 300, 0x207fffff);
    }
    idx_db_save_sync(db, 5, hash);
    idx_db_set_activation(db, 0);
    idx_db_set_subsidy(db, 5000000000LL);
    idx_db_peer_seen(db, "127.0.0.9:18444", 1, "/x:1/", 1700000000);
    uint8_t w[20] = {0x11};
    ASSERT_EQ(idx_db_watch_add(db, w), 1);
    idx_db_close(db);
}

// A listener that counts the connections made to it (the serve loop's dials).
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> stop{0};
    std::thread th;
    Listener() {
        fd = vt::listen_loopback(&port);
        if (fd < 0) return;
        th = std::thread([this] {
            while (!stop.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                int c = accept(fd, nullptr, nullptr);
                if (c >= 0) {
                    accepted++;
                    close(c);
                }
            }
        });
    }
    ~Listener() {
        stop.store(1);
        if (th.joinable()) th.join();
        if (fd >= 0) close(fd);
    }
};

eng_status status() {
    eng_status s;
    engine_status(&s);
    return s;
}

}  // namespace

TEST(DamagedChainDb, NothingWritesToItUntilItIsRepaired) {
    vt::TempDir dir;
    const std::string path = dir.path + "/regtest.db";
    const std::string good = dir.path + "/good.db";
    make_db(path);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(vt::db_fold_log(path));
    std::filesystem::copy_file(path, good);
    ASSERT_GT(vt::xor_table_page(path, "meta"), 0);
    {
        // Back in write-ahead-log mode (header bytes 18 and 19), as the application keeps it:
        // opening it is then no write of its own.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(18);
        f.put(2);
        f.put(2);
        ASSERT_TRUE(f.good());
    }
    const std::string before = file_bytes(path);

    Listener peer;
    ASSERT_NE(peer.port, 0);
    sync_parity_reset();
    conns_publish(nullptr, 0);
    engine_set_pauses(1, 0);
    engine_set_db(path.c_str());
    testing::internal::CaptureStderr();
    std::atomic<int> stop{0};
    const std::string dial = "127.0.0.1:" + std::to_string(peer.port);
    std::thread serve([&] { idx_serve("regtest", path.c_str(), 0, dial.c_str(), &stop, nullptr); });
    const uint8_t wallet[20] = {0x22};
    EXPECT_EQ(idx_rd_watch_add(path.c_str(), wallet), -1);
    ASSERT_EQ(engine_start("regtest", path.c_str(), "127.0.0.1:1"), 1);
    // Three sync runs have met the damage and the serve loop has dialled its peer (it records
    // a dial before it makes it).
    bool seen = false;
    for (auto t0 = clk::now(); clk::now() - t0 < std::chrono::seconds(120);) {
        eng_status s = status();
        if (s.runs >= 3 && !s.in_progress && peer.accepted.load() >= 1) {
            seen = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int last = status().last_result;
    engine_stop();
    stop.store(1);
    serve.join();
    engine_read_close();
    const std::string log = testing::internal::GetCapturedStderr();
    conns_publish(nullptr, 0);
    engine_set_pauses(20, 3);
    ASSERT_TRUE(seen) << log;
    EXPECT_EQ(last, 1) << log;
    EXPECT_NE(log.find("the wallet's address is not watched \xE2\x80\x94 chain db damaged: meta: "), std::string::npos)
        << log;
    // Every run meets the same damage; the launch log says it once.
    size_t said = 0;
    for (size_t at = 0; (at = log.find("\nchain db damaged: meta: ", at)) != std::string::npos; at++) said++;
    if (log.rfind("chain db damaged: meta: ", 0) == 0) said++;
    EXPECT_EQ(said, 1u) << log;
    // Not a byte of the file changed, and nothing waits in a log to be folded into it.
    EXPECT_TRUE(file_bytes(path) == before) << log;
    std::error_code ec;
    auto wal = std::filesystem::file_size(path + "-wal", ec);
    EXPECT_TRUE(ec || wal <= 32) << wal << " bytes in the write-ahead log";

    // Repaired (here: a whole copy put in its place), it is written again.
    ASSERT_EQ(rename(good.c_str(), path.c_str()), 0);
    std::filesystem::remove(path + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
    testing::internal::CaptureStderr();
    EXPECT_EQ(idx_rd_watch_add(path.c_str(), wallet), 1);
    const std::string log2 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log2, "");
    sqlite3 *db = idx_db_open(path.c_str());
    ASSERT_NE(db, nullptr);
    uint8_t got[4][20];
    EXPECT_EQ(idx_db_watch_list(db, got, 4), 2);
    idx_db_close(db);
}
