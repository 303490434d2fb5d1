// Entry points and reads on two threads racing a worker stand-in that takes ops out of the
// queue, builds them outside the lock and records them in flight, as the worker does. Run
// under ThreadSanitizer (VEXONET_TSAN) it checks that every shared value is under the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "wallet/ops.h"
#include "wallet/ops_internal.h"

namespace {
std::atomic<int> r_kicks{0};
int r_ready() { return 1; }
void r_kick() { r_kicks.fetch_add(1); }
int64_t r_fee() { return 100000; }
int r_tip(int64_t *t, int64_t *a) {
    *t = 10;
    *a = 0;
    return 1;
}
const uint8_t kTo[20] = {9};
} // namespace

TEST(QueueRace, EntryPointsAgainstAWorkerStandIn) {
    ops_reset();
    ops_seams s{};
    s.signer_ready = r_ready;
    s.kick = r_kick;
    s.fee_k = r_fee;
    s.model_tip = r_tip;
    ops_set_seams(&s);
    const uint8_t h[20] = {1};
    ops_init("regtest", "/nonexistent.db", "auto", h);

    std::atomic<int> stop{0};
    std::atomic<long> built{0};
    std::thread worker([&] {
        while (!stop.load()) {
            {
                std::lock_guard<std::mutex> lk(g_ops.mu);
                if (!ops_q_pop_front(&g_ops.built)) {
                    g_ops.worker_running = 0;
                } else {
                    g_ops.building = 1;
                    g_ops.status.state = 1;
                    std::snprintf(g_ops.status.label, OPS_LABEL, "%s", g_ops.built.label);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // the build, unlocked
            std::lock_guard<std::mutex> lk(g_ops.mu);
            if (!g_ops.building)
                continue;
            g_ops.building = 0;
            if (g_ops.inflight_count == OPS_INFLIGHT_MAX)
                g_ops.inflight_count = 0;  // a block retired them all
            ops_inflight &r = g_ops.inflight[g_ops.inflight_count++];
            r.req = g_ops.built.req;
            r.delta = -g_ops.built.cost;
            std::snprintf(r.label, OPS_LABEL, "%s", g_ops.built.label);
            g_ops.status.state = 2;
            built.fetch_add(1);
        }
    });
    std::thread reader([&] {
        char names[16][WREQ_NAME_CAP];
        op_status st;
        while (!stop.load()) {
            ops_status(&st);
            (void)ops_balance_delta();
            (void)ops_claiming(names, 16);
            (void)ops_pending_buckets("n3");
            (void)ops_gate();
            ops_ack();
        }
    });
    long queued = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    char one[1][WREQ_NAME_CAP] = {"n3"};
    for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
        char name[WREQ_NAME_CAP];
        std::snprintf(name, sizeof name, "n%d", i % 7);
        switch (i % 5) {
        case 0: queued += ops_send(kTo, 1000000, 0); break;
        case 1: queued += ops_claim(name, 1000); break;
        case 2: queued += ops_release_multi(one, 1); break;
        case 3: queued += ops_sell(name, 200000000, 0); break;
        default: queued += ops_transfer(kTo); break;
        }
        (void)ops_name_pending(name);
        (void)ops_available();
    }
    stop.store(1);
    worker.join();
    reader.join();
    op_status st;
    ops_status(&st);
    EXPECT_GT(queued, 0);
    EXPECT_GT(built.load(), 0);
    int building;
    {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        building = g_ops.building;
    }
    // Every op that went into the queue (a claim of a queued name is covered without one)
    // kicked once and was built or is still waiting.
    EXPECT_LE(r_kicks.load(), queued);
    EXPECT_EQ(r_kicks.load(), built.load() + st.queued_count + building);
    ops_reset();
    ops_set_seams(nullptr);
}
