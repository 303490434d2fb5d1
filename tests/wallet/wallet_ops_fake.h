// Fakes behind the op worker's seams: a builder that spends the wallet's outputs of a fake
// chain db (chained change first), a broadcaster that counts, the name registry and the
// market rows; and a fixture that installs them and waits for the worker.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "app/engine.h"
#include "common/test_util.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/swl.h"

namespace opsfake {

inline const uint8_t kDest[20] = {0xD0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
inline const uint8_t kWallet[20] = {0xAA, 0xBB};
inline const uint8_t kOther[20] = {0x0E};
constexpr int64_t kFee = 100000;

struct FakeTx {
    uint8_t txid[32];
    std::vector<swl_outpoint> in;
    std::vector<swl_input> chained;
    int avoid_count = 0;
    std::vector<swl_outpoint> avoid;
    int has_change = 0;
    int64_t change = 0;
    int kind = 0;
    int64_t amount = 0;
    std::string name;
    int recommit = 0;
    int resend = 0;
};

struct FakeName {
    uint8_t owner[20];
    int st;
};

struct Fake {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int64_t> utxo;  // the wallet's unspent outputs in the chain db
    std::vector<FakeTx> built;
    int calls = 0;
    int fail_all = 0;
    int broadcast_failed = 0;
    std::string fail_message = "no peer took the transaction";
    int claim_status = 0;  // what a claim build ends with: 0 sent, 2 commit sent, 3 waiting
    bool block = false;
    int entered = 0;
    int key = 1;
    uint32_t next = 1;
    int rebroadcasts = 0;
    int rebroadcast_len = 0;
    uint8_t rebroadcast_txid[32] = {};
    std::map<std::string, FakeName> names;
    std::vector<name_summary> mine;
    int mine_unreadable = 0;  // reads of `mine` that fail (-1) before one works
    int commit_unreached = 0;  // claim builds whose commit no peer takes (broadcast failed)
    int64_t to_self = 0;       // what a settle's outputs pay back to the wallet
};

inline Fake &F() {
    static Fake *f = new Fake;  // detached threads may still read it at exit
    return *f;
}

inline std::string key_of(const uint8_t txid[32], uint32_t vout) {
    return std::string((const char *)txid, 32) + std::to_string(vout);
}

inline void add_utxo(const uint8_t txid[32], uint32_t vout, int64_t v) { F().utxo[key_of(txid, vout)] = v; }

inline int fake_build(const wallet_request *req, swl_result *r) {
    Fake &f = F();
    std::unique_lock<std::mutex> lk(f.mu);
    f.entered++;
    f.cv.notify_all();
    f.cv.wait(lk, [&] { return !f.block; });
    f.calls++;
    std::memset(r, 0, sizeof *r);
    r->dry_run = req->dry_run;
    if (f.fail_all) {
        r->status = 1;
        r->broadcast_failed = f.broadcast_failed;
        std::snprintf(r->message, sizeof r->message, "%s", f.fail_message.c_str());
        return 0;
    }
    int status = req->kind == OP_CLAIM ? (req->recommit || req->resend ? 2 : f.claim_status) : 0;
    FakeTx t;
    t.kind = req->kind;
    t.amount = req->amount;
    t.name = req->name;
    t.recommit = req->recommit;
    t.resend = req->resend;
    if (req->kind == OP_CLAIM && f.commit_unreached > 0) {
        // The commit was built (its sidecar line written) and no peer took it.
        f.commit_unreached--;
        f.built.push_back(t);
        r->status = 1;
        r->broadcast_failed = 1;
        r->commit_step = 1;
        std::snprintf(r->message, sizeof r->message, "broadcast failed — peer rejected the tx or is unreachable");
        return 0;
    }
    t.avoid_count = req->avoid_count;
    for (int i = 0; i < req->avoid_count; i++) t.avoid.push_back(req->avoid[i]);
    for (int i = 0; i < req->chained_count; i++) t.chained.push_back(req->chained[i]);
    if (status == 3) {
        r->status = 3;
        f.built.push_back(t);
        return 1;
    }
    std::memset(t.txid, 0, 32);
    uint32_t id = f.next++;
    std::memcpy(t.txid, &id, 4);
    t.txid[31] = 0xEE;
    // Inputs: the chained ones, else the first output that is not avoided.
    int64_t sum = 0;
    for (const swl_input &c : t.chained) {
        t.in.push_back({{}, c.vout});
        std::memcpy(t.in.back().txid, c.txid, 32);
        sum += c.value;
    }
    if (t.in.empty()) {
        for (auto &[k, v] : f.utxo) {
            bool avoided = false;
            for (int a = 0; a < req->avoid_count; a++)
                avoided |= key_of(req->avoid[a].txid, req->avoid[a].vout) == k;
            if (avoided) continue;
            swl_outpoint o{};
            std::memcpy(o.txid, k.data(), 32);
            o.vout = (uint32_t)std::stoul(k.substr(32));
            t.in.push_back(o);
            sum = v;
            break;
        }
    }
    if (t.in.empty()) {
        r->status = 1;
        std::snprintf(r->message, sizeof r->message, "no coins");
        return 0;
    }
    t.has_change = !req->no_change;
    t.change = t.has_change ? sum - req->fee - (req->kind == OP_SEND ? req->amount : 0) - (int64_t)id : 0;
    r->status = status;
    r->commit_step = status == 2;
    if (req->kind == OP_SETTLE) r->to_self = f.to_self;
    std::memcpy(r->raw_txid, t.txid, 32);
    std::snprintf(r->txid, sizeof r->txid, "%08x", id);
    r->echo = 1;
    r->input_sum = sum;
    r->input_count = (int)t.in.size();
    for (size_t i = 0; i < t.in.size(); i++) r->inputs[i] = t.in[i];
    r->has_change = t.has_change;
    r->change_index = 1;
    r->change_value = t.change;
    r->change = t.change;
    r->raw_len = 40;
    std::memcpy(r->raw, t.txid, 32);
    f.built.push_back(t);
    return 1;
}

inline int fake_rebroadcast(const char *, const char *, const char *, const uint8_t *, int len,
                            const uint8_t txid[32]) {
    std::lock_guard<std::mutex> lk(F().mu);
    F().rebroadcasts++;
    F().rebroadcast_len = len;
    std::memcpy(F().rebroadcast_txid, txid, 32);
    return 1;
}

inline int fake_acquire(signer_copy *c) {
    std::lock_guard<std::mutex> lk(F().mu);
    if (!F().key) return 0;
    std::memset(c, 0, sizeof *c);
    c->seckey[0] = 1;
    std::snprintf(c->coin, sizeof c->coin, "regtest");
    return 1;
}
inline void fake_release(signer_copy *c) { std::memset(c->seckey, 0, 32); }

inline int fake_utxos(const uint8_t *, idx_utxo_cb cb, void *ctx) {
    std::vector<std::pair<std::string, int64_t>> rows;
    {
        std::lock_guard<std::mutex> lk(F().mu);
        rows.assign(F().utxo.begin(), F().utxo.end());
    }
    for (auto &[k, v] : rows) cb(ctx, (const uint8_t *)k.data(), (uint32_t)std::stoul(k.substr(32)), v, 1);
    return (int)rows.size();
}

inline int fake_market_mine(const uint8_t *, name_summary *rows, int n) {
    std::lock_guard<std::mutex> lk(F().mu);
    if (F().mine_unreadable > 0) return F().mine_unreadable--, -1;
    int c = 0;
    for (const name_summary &m : F().mine)
        if (c < n) rows[c++] = m;
    return c;
}

inline int fake_name_row(const char *name, idx_name_row *out) {
    std::lock_guard<std::mutex> lk(F().mu);
    std::memset(out, 0, sizeof *out);
    auto it = F().names.find(name);
    if (it == F().names.end()) return 0;
    std::memcpy(out->owner, it->second.owner, 20);
    out->st = it->second.st;
    return 1;
}

inline int q_ready() { return 1; }
inline int64_t q_fee() { return kFee; }
inline int q_tip(int64_t *tip, int64_t *act) {
    *tip = 100;
    *act = 50;
    return 1;
}

// Waits until no worker runs (bounded).
inline void wait_idle() {
    for (int i = 0; i < 5000; i++) {
        {
            std::lock_guard<std::mutex> lk(g_ops.mu);
            if (!g_ops.worker_running && !g_ops.building) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the worker did not finish";
}

inline void wait_rebroadcast() {
    for (int i = 0; i < 5000; i++) {
        {
            std::lock_guard<std::mutex> lk(g_ops.mu);
            if (!g_ops.rebc_running) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the rebroadcast did not finish";
}

// The status with the results before the latest one acknowledged: what the last op or poll
// said (the order in which results are shown is a test of its own).
inline op_status status() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(g_ops.mu);
            if (g_ops.results_count == 0) break;
        }
        ops_ack();
    }
    op_status st;
    ops_status(&st);
    return st;
}

// Every result acknowledged, as the status bar does in turn.
inline void ack_all() {
    for (int i = 0; i <= OPS_RESULTS_MAX; i++) ops_ack();
}

// The status as the status bar reads it.
inline op_status shown() {
    op_status st;
    ops_status(&st);
    return st;
}

inline int builds() {
    std::lock_guard<std::mutex> lk(F().mu);
    return (int)F().built.size() + (F().fail_all ? F().calls : 0);
}

inline int rebroadcasts() {
    std::lock_guard<std::mutex> lk(F().mu);
    return F().rebroadcasts;
}

inline void set_key(int k) {
    std::lock_guard<std::mutex> lk(F().mu);
    F().key = k;
}

inline void block_builds(bool on) {
    std::lock_guard<std::mutex> lk(F().mu);
    F().block = on;
    F().cv.notify_all();
}

inline void wait_entered(int n) {
    std::unique_lock<std::mutex> lk(F().mu);
    ASSERT_TRUE(F().cv.wait_for(lk, std::chrono::seconds(5), [&] { return F().entered >= n; }));
}

// Keeps the poll's kick from starting a worker, as a running one would (only while idle).
inline void hold_worker(bool on) {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    g_ops.worker_running = on ? 1 : 0;
    if (!on) ops_kick();
}

// The chain db folds built transaction i: its inputs spent, its change unspent.
inline void confirm(size_t i) {
    std::lock_guard<std::mutex> lk(F().mu);
    const FakeTx &t = F().built.at(i);
    for (const swl_outpoint &o : t.in) F().utxo.erase(key_of(o.txid, o.vout));
    if (t.has_change) add_utxo(t.txid, 1, t.change);
}

// Transaction i confirmed under another txid (its change output appears elsewhere).
inline void malleate(size_t i) {
    std::lock_guard<std::mutex> lk(F().mu);
    const FakeTx &t = F().built.at(i);
    for (const swl_outpoint &o : t.in) F().utxo.erase(key_of(o.txid, o.vout));
    uint8_t other[32];
    std::memcpy(other, t.txid, 32);
    other[31] = 0xAB;
    if (t.has_change) add_utxo(other, 1, t.change);
}

inline void spend_inputs_elsewhere(size_t i) {
    std::lock_guard<std::mutex> lk(F().mu);
    for (const swl_outpoint &o : F().built.at(i).in) F().utxo.erase(key_of(o.txid, o.vout));
}

inline void name_is(const char *name, const uint8_t owner[20], int st) {
    std::lock_guard<std::mutex> lk(F().mu);
    FakeName n{};
    std::memcpy(n.owner, owner, 20);
    n.st = st;
    F().names[name] = n;
}

inline void mine_row(const char *name, const uint8_t buyer[20], int st) {
    std::lock_guard<std::mutex> lk(F().mu);
    name_summary m{};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    std::memcpy(m.buyer, buyer, 20);
    m.st = st;
    F().mine.push_back(m);
}

// The worker's calls, every one a fake.
inline ops_worker_seams fake_worker_seams() {
    return {.build = fake_build, .rebroadcast = fake_rebroadcast, .acquire = fake_acquire, .release = fake_release,
            .utxos = fake_utxos, .market_mine = fake_market_mine, .name_row = fake_name_row};
}

struct OpsFixture : ::testing::Test {
    vt::TempDir tmp;
    std::string db;
    void SetUp() override {
        db = tmp.path + "/chain.db";
        unsetenv("VEXONET_DRYRUN");
        reset_all();
    }
    void TearDown() override {
        wait_idle();
        wait_rebroadcast();
        ops_reset();
        ops_set_seams(nullptr);
        ops_set_worker_seams(nullptr);
    }
    // A fresh queue and fake chain: ten wallet outputs of 10 coins.
    void reset_all() {
        wait_idle();
        wait_rebroadcast();
        ops_reset();
        {
            std::lock_guard<std::mutex> lk(F().mu);
            Fake &f = F();
            f.utxo.clear();
            f.built.clear();
            f.calls = f.fail_all = f.broadcast_failed = f.claim_status = f.entered = f.rebroadcasts = 0;
            f.block = false;
            f.fail_message = "no peer took the transaction";
            f.key = 1;
            f.names.clear();
            f.mine.clear();
            f.mine_unreadable = 0;
            f.commit_unreached = 0;
            f.to_self = 0;
            for (int i = 0; i < 10; i++) {
                uint8_t t[32] = {0x10, (uint8_t)i};
                f.utxo[key_of(t, 0)] = 1'000'000'000;
            }
        }
        ops_seams s{};
        s.signer_ready = q_ready;
        s.fee_k = q_fee;
        s.model_tip = q_tip;
        ops_set_seams(&s);
        const ops_worker_seams w = fake_worker_seams();
        ops_set_worker_seams(&w);
        ::unlink(parks().c_str());
        ::unlink((tmp.path + "/ops-inflight-regtest.txt").c_str());
        ops_init("regtest", db.c_str(), "auto", kWallet);
    }
    std::string parks() const { return tmp.path + "/ops-pending-regtest.txt"; }
};

} // namespace opsfake
