// Cost of folding one block against registries of 1k, 10k and 100k names.
//
// Every size folds the same stream of 200 blocks: sixteen actors who hold twenty names
// each commit, claim, renew (one name and all their names), list, offer, pay, transfer
// and release, and fifty names of an idle holder lapse during the stream. The bulk of the
// registry (other holders, a tenth of it listed) is never touched by the stream and does
// not expire during it, so a fold whose cost follows the size of the registry rather
// than the work of the block shows up directly in the per-block time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ground/sm_hash.h"
#include "statemachine/sm.h"

namespace {

constexpr int64_t T0 = 1700000000;
constexpr int64_t STEP = 600;  // median time past advances 10 minutes a block
constexpr int64_t RATE = 2800; // 100 koinu a day
constexpr int BLOCKS = 200;
constexpr int ACTORS = 16;
constexpr int ACTOR_NAMES = 20;

void actor_h160(uint8_t *h, int a) {
    memset(h, 0xA5, 20);
    h[0] = uint8_t(a);
}

void bulk_h160(uint8_t *h, uint32_t i) {
    memset(h, 0, 20);
    memcpy(h, &i, 4);
    h[19] = 0x77;
}

struct Block {
    int64_t height, time;
    std::vector<sm_tx> txs;
};

sm_tx *new_tx(Block &b, int actor) {
    b.txs.emplace_back();
    sm_tx *tx = &b.txs.back();
    tx->tx_index = int32_t(b.txs.size());
    int32_t k;
    actor_h160(sm_tx_input(tx, &k)->signer, actor);
    tx->attributed[k] = 1;
    return tx;
}

sm_carrier *carrier(sm_tx *tx, uint8_t op, const std::string &name, int64_t burn) {
    sm_carrier *c = sm_tx_carrier(tx);
    c->ignore = 0;
    c->op = op;
    memcpy(c->name, name.data(), name.size());
    c->name_len = uint8_t(name.size());
    c->burn = burn;
    return c;
}

void pay(sm_tx *tx, int actor, int64_t value) {
    sm_payee *p = sm_tx_out(tx);
    actor_h160(p->hash160, actor);
    p->value = value;
    p->out_index = 16 + tx->n_payees;
}

std::string actor_name(int a, int j) {
    char b[32];
    snprintf(b, sizeof b, "act%dn%d", a, j);
    return b;
}

std::string claimed_name(int b, int i) {
    char nb[32];
    snprintf(nb, sizeof nb, "s%dx%d", b, i);
    return nb;
}

std::vector<Block> make_stream() {
    std::vector<Block> blocks(BLOCKS);
    for (int b = 0; b < BLOCKS; b++) {
        Block &blk = blocks[size_t(b)];
        blk.height = 1000 + b;
        blk.time = T0 + STEP * (b + 1);
        blk.txs.reserve(16);
        int a = b % ACTORS, o = (b + 5) % ACTORS;
        // a commits two fresh names now and claims them two blocks later
        for (int i = 0; i < 2; i++) {
            std::string nm = claimed_name(b, i);
            uint8_t pre[32 + 32 + 20] = {}, h[20];
            pre[0] = uint8_t(b);
            pre[1] = uint8_t(i);
            memcpy(pre + 32, nm.data(), nm.size());
            actor_h160(h, a);
            memcpy(pre + 32 + nm.size(), h, 20);
            sm_carrier *c = carrier(new_tx(blk, a), SM_OP_COMMIT, "", 0);
            sha256(pre, 32 + nm.size() + 20, c->commitment);
            if (b + 2 < BLOCKS) {
                sm_carrier *cl = carrier(new_tx(blocks[size_t(b + 2)], a), SM_OP_CLAIM, nm, 3000);
                memcpy(cl->salt, pre, 32);
            }
        }
        // the claimant of block b-4's names lists one and offers the other to the next
        // actor, who pays for it in the following block and releases it five blocks on
        if (b >= 4) {
            int c = (b - 4) % ACTORS, buyer = (c + 1) % ACTORS;
            sm_carrier *s = carrier(new_tx(blk, c), SM_OP_SELL, claimed_name(b - 4, 0), 0);
            s->price = 100000;
            sm_carrier *st = carrier(new_tx(blk, c), SM_OP_SELLTO, claimed_name(b - 4, 1), 0);
            st->price = 5000;
            actor_h160(st->hash160, buyer);
            if (b + 1 < BLOCKS) {
                sm_tx *p = new_tx(blocks[size_t(b + 1)], buyer);
                carrier(p, SM_OP_PAY, claimed_name(b - 4, 1), 0);
                pay(p, c, 5000);
            }
            if (b + 6 < BLOCKS)
                carrier(new_tx(blocks[size_t(b + 6)], buyer), SM_OP_RELEASENAME, claimed_name(b - 4, 1), 0);
        }
        carrier(new_tx(blk, a), SM_OP_RENEWNAME, actor_name(a, b % ACTOR_NAMES), 500);
        carrier(new_tx(blk, o), SM_OP_RENEW, "", 20000);  // all of o's names
        sm_carrier *tr = carrier(new_tx(blk, o), SM_OP_TRANSFERNAME, actor_name(o, (b / ACTORS) % ACTOR_NAMES), 0);
        actor_h160(tr->hash160, (o + 1) % ACTORS);
    }
    return blocks;
}

sm_state *make_state(int names) {
    sm_state *st = sm_new(0);
    uint8_t h[20];
    for (int a = 0; a < ACTORS; a++) {
        actor_h160(h, a);
        for (int j = 0; j < ACTOR_NAMES; j++) {
            std::string n = actor_name(a, j);
            sm_row *r = sm_add_name(st, n.c_str(), n.size());
            memcpy(r->owner, h, 20);
            r->lease_expiry = T0 + 30 * 86400;
        }
    }
    // fifty names of a holder that never acts lapse during the stream
    actor_h160(h, 200);
    for (int k = 0; k < 50; k++) {
        char nb[32];
        snprintf(nb, sizeof nb, "idle%d", k);
        sm_row *r = sm_add_name(st, nb, strlen(nb));
        memcpy(r->owner, h, 20);
        r->lease_expiry = T0 + STEP * (2 + 3 * k) + 1;
    }
    for (int i = 0; i < names; i++) {
        char nb[32];
        snprintf(nb, sizeof nb, "bulk%d", i);
        std::string n = nb;
        sm_row *r = sm_add_name(st, n.c_str(), n.size());
        bulk_h160(h, uint32_t(i / 10));
        memcpy(r->owner, h, 20);
        r->lease_expiry = T0 + 300 * 86400;
        if (i % 10 == 0) {
            r->st = SM_LISTED;
            memcpy(r->seller, h, 20);
            r->price = 1000000;
            r->offer_expiry = T0 + 200 * 86400;
        }
        if (i % 3 == 0) sm_bump_mutation(st, h, 900);
    }
    sm_begin_block(st, 999, T0, RATE);
    return st;
}

void BM_FoldBlock(benchmark::State &state) {
    const int names = int(state.range(0));
    static const std::vector<Block> stream = make_stream();
    int64_t blocks = 0;
    int64_t ev[SM_EV_COUNT] = {};
    for (auto _ : state) {
        state.PauseTiming();
        sm_state *st = make_state(names);
        state.ResumeTiming();
        for (const Block &b : stream) {
            sm_begin_block(st, b.height, b.time, RATE);
            for (const sm_tx &tx : b.txs) sm_apply_tx(st, &tx);
        }
        blocks += BLOCKS;
        state.PauseTiming();
        benchmark::DoNotOptimize(st->n_rows);
        memcpy(ev, st->ev, sizeof ev);
        sm_free(st);
        state.ResumeTiming();
    }
    // what one pass of the stream did (the same at every size)
    for (int e : {SM_EV_CLAIM_MINT, SM_EV_SELL_OK, SM_EV_SELLTO_OK, SM_EV_PAY_OK, SM_EV_LAPSE,
                  SM_EV_RELEASE_NAME, SM_EV_WATERFILL_CAP})
        state.counters[sm_event_names[e]] = double(ev[e]);
    state.counters["time_per_block"] =
        benchmark::Counter(double(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FoldBlock)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
