// Blocks connected per second (plain, with name actions, with a watch list) and the time of
// a rollback over 1k and 10k stored raw blocks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "statemachine/sm.h"
// The test fixture builders, compiled into this program.
#include "tests/common/chainfix.cpp"
#include "tests/indexer/chainsim.cpp"

namespace {

// A temporary folder that lives as long as the object and is removed with all its content.
struct TmpDir {
    std::string path;
    TmpDir() {
        char tmpl[] = "/tmp/vexo-bench-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TmpDir() { std::filesystem::remove_all(path); }
};

// n blocks; with actions, every block carries a commit and (from height 2) a claim, and
// pays a watched key.
sim::Chain make_chain(int n, bool actions) {
    sim::Chain c;
    // The same key number that Node registers when `watch` is set; the two must agree for the
    // payments to count as watched.
    cfx::Key wallet(99);
    for (int h = 0; h < n; h++) {
        std::vector<sim::Action> acts;
        std::vector<cfx::Tx> extra;
        if (actions) {
            std::string name = "n" + std::to_string(h);
            // Keys 1 to 50 take turns. The action names its signer by the same number, so the
            // commit and its signer match.
            cfx::Key k(1 + h % 50);
            acts.push_back({1u + h % 50, sim::commit_of(name, sim::salt_of(h), k.h160)});
            if (h >= 2) {
                std::string prev = "n" + std::to_string(h - 1);
                // Opens the commit of the block before, so name, salt and key number must all be
                // those of h - 1. Block 2 claims "n1" with the salt of 1 and key 2, just as block
                // 1 committed it.
                sim::Action cl{1u + (h - 1) % 50, sim::claim_of(prev, sim::salt_of(h - 1))};
                cl.burn = 1;
                acts.push_back(cl);
            }
            // The spent id is made from the height, which keeps it different from block to block
            // for chains below 65,536 blocks.
            extra.push_back(cfx::spend(cfx::Key(7), cfx::Hash{uint8_t(h), uint8_t(h >> 8), 1}, 0,
                                       {{5000000, cfx::p2pkh(wallet.h160)}}));
        } else {
            for (int i = 0; i < 3; i++)
                extra.push_back(cfx::spend(cfx::Key(7), cfx::Hash{uint8_t(h), uint8_t(h >> 8), uint8_t(i)}, 0,
                                           {{5000000, cfx::p2pkh(cfx::Key(8).h160)}}));
        }
        // At four hours a block, 28 days are 168 blocks, so even the 200-block chain reaches the
        // first lapses.
        c.add(4 * 3600, acts, extra);  // leases of 28 days lapse: the live name set stays small
    }
    return c;
}

// A fresh chain db with its state, price ring and connect context. `dir` is a member, so its
// folder is removed only after the destructor body has closed the db.
struct Node {
    TmpDir dir;
    sqlite3 *db;
    sm_state *st;
    oracle_ring *ring;
    idx_connect_ctx ctx;
    explicit Node(bool watch) {
        db = idx_db_open((dir.path + "/b.db").c_str());
        if (watch) idx_db_watch_add(db, cfx::Key(99).h160);
        st = sm_new(0);
        ring = oracle_new();
        idx_connect_init(&ctx, st, db, ring, nullptr);
    }
    ~Node() {
        // Frees ctx.state and not st: a rollback is handed the address of ctx.state and may put
        // another state there.
        sm_free(ctx.state);
        oracle_free(ring);
        idx_db_close(db);
    }
};

// Connects the same 200 prepared blocks from height 0 in every iteration, which needs an empty
// node each time. Making and destroying the node happens with the clock stopped.
void connect_run(benchmark::State &state, bool actions, bool watch) {
    const int n = 200;
    sim::Chain c = make_chain(n, actions);
    std::vector<cfx::Bytes> raws;
    for (int h = 0; h < n; h++) raws.push_back(c.raw(h));
    int64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<Node>(watch);
        state.ResumeTiming();
        for (int h = 0; h < n; h++) connect_block(&node->ctx, h, raws[h].data(), raws[h].size());
        blocks += n;
        state.PauseTiming();
        // Destroyed here by hand, while the timer is paused; left to the end of the scope, closing
        // the db and deleting the files would be timed.
        node.reset();
        state.ResumeTiming();
    }
    state.counters["blocks/s"] = benchmark::Counter((double)blocks, benchmark::Counter::kIsRate);
}

void BM_ConnectPlain(benchmark::State &s) { connect_run(s, false, false); }
// The chain pays key 99 here too, but the node does not watch it. The gap to
// BM_ConnectActionsWatched is therefore the cost of the watch list alone.
void BM_ConnectActions(benchmark::State &s) { connect_run(s, true, false); }
void BM_ConnectActionsWatched(benchmark::State &s) { connect_run(s, true, true); }

// Rollback by one block over a chain whose every block keeps its raw bytes.
void BM_Rollback(benchmark::State &state) {
    const int n = (int)state.range(0);
    const bool snapshots = state.range(1) != 0;
    sim::Chain c = make_chain(n, true);
    Node node(true);
    // The snapshot interval is a global, so it is saved here and put back at the end for whatever
    // runs next. Setting it to 0 gives the runs without snapshots.
    int every = idx_snapshot_every;
    idx_snapshot_every = snapshots ? every : 0;
    // One transaction for the whole setup, so that up to 10,000 blocks do not each commit on their
    // own.
    sqlite3_exec(node.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int h = 0; h < n; h++) {
        cfx::Bytes raw = c.raw(h);
        connect_block(&node.ctx, h, raw.data(), raw.size());
    }
    sqlite3_exec(node.db, "COMMIT", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        // The tip is at n - 1, so going back to n - 2 undoes one block: from 999 to 998 for 1,000
        // blocks.
        if (!idx_sync_rollback(&node.ctx.state, node.db, node.ring, 0, n - 2)) state.SkipWithError("rollback failed");
        state.PauseTiming();
        // Put the last block back for the next round.
        cfx::Bytes raw = c.raw(n - 1);
        // The context is set up again on the state the rollback left in ctx.state, before the last
        // block is connected to it.
        idx_connect_init(&node.ctx, node.ctx.state, node.db, node.ring, nullptr);
        connect_block(&node.ctx, n - 1, raw.data(), raw.size());
        state.ResumeTiming();
    }
    idx_snapshot_every = every;
    state.counters["raw_blocks"] = n;
}

}  // namespace

BENCHMARK(BM_ConnectPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectActions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectActionsWatched)->Unit(benchmark::kMillisecond)->UseRealTime();
// Pairs of chain length and snapshots off or on. The fixed count of 3 also keeps the library from
// calling the function repeatedly to find one, which would rebuild the chain each time.
BENCHMARK(BM_Rollback)->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
