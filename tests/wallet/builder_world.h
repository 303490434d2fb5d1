// A chain db folded from synthetic blocks with names owned, listed, offered and reserved by
// test keys, and requests for the transaction builder against it.
#pragma once
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "../indexer/chainsim.h"
#include "common/test_util.h"
#include "ground/codec.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "statemachine/sm.h"
#include "wallet/swl_run.h"

namespace bw {

using cfx::Bytes;

// W is the wallet under test, S the other party, B a third address.
inline constexpr uint32_t W = 11, S = 12, B = 13;
inline constexpr int64_t COIN = 100000000;
inline constexpr uint32_t DAY = 86400;

struct World {
    vt::TempDir dir;
    std::string db_path = dir.path + "/regtest.db";
    std::string key_file = dir.path + "/wallet-regtest.key";
    sqlite3 *db = nullptr;
    oracle_ring *ring = nullptr;
    idx_connect_ctx ctx{};
    sim::Chain c;
    int64_t folded = -1;
    std::vector<std::string> names;  // claimed names, in claim order
    int salt_next = 1;

    World() {
        db = idx_db_open(db_path.c_str());
        ring = oracle_new();
        idx_db_watch_add(db, cfx::Key(W).h160);
        idx_connect_init(&ctx, sm_new(0), db, ring, nullptr);
    }
    ~World() {
        sm_free(ctx.state);
        oracle_free(ring);
        idx_db_close(db);
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Connects every new block and rewrites the projection.
    bool fold() {
        for (int64_t h = folded + 1; h < (int64_t)c.blocks.size(); h++) {
            Bytes raw = c.raw(h);
            if (connect_block(&ctx, h, raw.data(), raw.size()) != 1) return false;
            folded = h;
        }
        return idx_db_project(db, ctx.state) == 1;
    }
    // The tip's median time past becomes exactly t while every block folded so far was
    // folded before t (a block after the tip would be the first to see it).
    bool jump_to(int64_t t) {
        if (t <= (int64_t)c.time + 6) return false;
        c.add((uint32_t)(t - c.time));
        for (int i = 0; i < 5; i++) c.add(1);
        return fold();
    }
    // Rows changed by hand stand for a projection the fold wrote: their check is stamped
    // again, so readers take them.
    void exec(const std::string &sql) {
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        ASSERT_EQ(idx_db_proj_seal(db), 1);
    }
    idx_name_row row(const std::string &name) {
        idx_name_row r{};
        EXPECT_EQ(idx_db_name_row(db, name.c_str(), &r), 1) << name;
        return r;
    }
    bool has(const std::string &name) {
        idx_name_row r{};
        return idx_db_name_row(db, name.c_str(), &r) == 1;
    }
};

inline sim::Action act(uint32_t key, const sm_carrier &c, int64_t burn = 0) {
    return sim::Action(key, c, burn);
}
inline sim::Action pay_to(sim::Action a, int64_t value, uint32_t to) {
    a.extra.push_back({value, cfx::p2pkh(cfx::Key(to).h160)});
    return a;
}

// Commits in one block and claims in the next; a key's names, with their burns.
inline void claim_names(World &w, const std::vector<std::pair<uint32_t, std::string>> &who,
                        const std::vector<int64_t> &burns) {
    std::vector<sim::Action> commits, claims;
    for (size_t i = 0; i < who.size(); i++) {
        int salt = w.salt_next++;
        commits.push_back(
            act(who[i].first, sim::commit_of(who[i].second, sim::salt_of(salt),
                                             cfx::Key(who[i].first).h160)));
        claims.push_back(act(who[i].first, sim::claim_of(who[i].second, sim::salt_of(salt)),
                             burns[i]));
        w.names.push_back(who[i].second);
    }
    w.c.add(60, commits);
    w.c.add(60, claims);
}

inline sm_carrier sell_of(const std::string &name, int64_t price, uint32_t window) {
    sm_carrier s = sim::named(SM_OP_SELL, name);
    s.price = (uint64_t)price;
    s.window = window;
    return s;
}
inline sm_carrier sellto_of(const std::string &name, int64_t price, uint32_t buyer) {
    sm_carrier s = sim::named(SM_OP_SELLTO, name);
    s.price = (uint64_t)price;
    memcpy(s.hash160, cfx::Key(buyer).h160, 20);
    return s;
}

// Funding of W, then: W owns alpha (a year), bravo (28 days), wlisted (listed), woffered
// (offered to S); S owns sowned and lists slisted (1.9 coin), sbig (5 coin), sreserved and
// sresother (5 coin, reserved by W and by B), scheap (1,000,000 koinu) and sexact
// (1,010,100 koinu, settle remainder exactly 1,000,000), both reserved by W; S offers soffer
// (3 coin) and scheapoffer (500,000 koinu) to W and sofferb to B.
inline void base(World &w) {
    {
        cfx::Hash prev{};
        prev[0] = 0xF0;
        std::vector<cfx::TxOut> outs;
        for (int i = 0; i < 4; i++) outs.push_back({10 * COIN, cfx::p2pkh(cfx::Key(W).h160)});
        w.c.add(60, {}, {cfx::spend(cfx::Key(S), prev, 0, outs)});
    }
    claim_names(w,
                {{W, "alpha"}, {W, "bravo"}, {W, "wlisted"}, {W, "woffered"}, {S, "sowned"},
                 {S, "slisted"}, {S, "sbig"}, {S, "sreserved"}, {S, "sresother"}, {S, "scheap"},
                 {S, "sexact"}, {S, "soffer"}, {S, "sofferb"}, {S, "scheapoffer"}},
                {13, 1, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13});
    w.c.add(60, {act(W, sell_of("wlisted", 5 * COIN, 0)), act(W, sellto_of("woffered", 3 * COIN, S)),
                 act(S, sell_of("slisted", 190000000, 10 * DAY)),
                 act(S, sell_of("sbig", 5 * COIN, 10 * DAY)),
                 act(S, sell_of("sreserved", 5 * COIN, 10 * DAY)),
                 act(S, sell_of("sresother", 5 * COIN, 10 * DAY)),
                 act(S, sell_of("scheap", 1000000, 10 * DAY)),
                 act(S, sell_of("sexact", 1010100, 10 * DAY)),
                 act(S, sellto_of("soffer", 3 * COIN, W)), act(S, sellto_of("sofferb", 3 * COIN, B)),
                 act(S, sellto_of("scheapoffer", 500000, W))});
    w.c.add(60, {pay_to(act(W, sim::named(SM_OP_RESERVE, "sreserved"), 2500000), 2500000, S),
                 pay_to(act(B, sim::named(SM_OP_RESERVE, "sresother"), 2500000), 2500000, S),
                 pay_to(act(W, sim::named(SM_OP_RESERVE, "scheap"), 5000), 5000, S),
                 pay_to(act(W, sim::named(SM_OP_RESERVE, "sexact"), 5050), 5050, S)});
    for (int i = 0; i < 6; i++) w.c.add(60);
    ASSERT_TRUE(w.fold());
}

// A request of W against the world: dry run, default fee, change kept.
inline wallet_request request(World &w, int kind) {
    wallet_request r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    r.db_path = w.db_path.c_str();
    r.peer = "auto";
    memcpy(r.key.seckey, cfx::Key(W).sec, 32);
    snprintf(r.key.coin, sizeof r.key.coin, "regtest");
    snprintf(r.key.key_file_path, sizeof r.key.key_file_path, "%s", w.key_file.c_str());
    r.dry_run = 1;
    r.fee = 100000;
    r.keep_buffer = 1;
    return r;
}
inline void set_name(wallet_request &r, const std::string &n) {
    snprintf(r.name, sizeof r.name, "%s", n.c_str());
}
inline void add_names(wallet_request &r, const std::vector<std::string> &ns) {
    for (const auto &n : ns) {
        ASSERT_LT(r.name_count, WREQ_NAMES_MAX);
        snprintf(r.names[r.name_count++], WREQ_NAME_CAP, "%s", n.c_str());
    }
}

// A raw transaction as the synthetic chain's record, so it can go into a block.
inline cfx::Tx tx_of(const uint8_t *raw, int len) {
    parsed_tx p;
    cfx::Tx t;
    if (!idx_tx_parse(raw, (size_t)len, &p)) return t;
    for (int32_t i = 0; i < p.in_count; i++) {
        cfx::TxIn in;
        memcpy(in.prev.data(), p.in[i].prev_txid, 32);
        in.index = p.in[i].prev_index;
        in.script.assign(p.in[i].script, p.in[i].script + p.in[i].script_len);
        t.in.push_back(in);
    }
    for (int32_t o = 0; o < p.out_count; o++)
        t.out.push_back({p.out[o].value, Bytes(p.out[o].script, p.out[o].script + p.out[o].script_len)});
    idx_tx_free(&p);
    return t;
}

// The carriers of a raw transaction, decoded.
inline std::vector<sm_carrier> carriers(const uint8_t *raw, int len) {
    std::vector<sm_carrier> out;
    parsed_tx p;
    if (!idx_tx_parse(raw, (size_t)len, &p)) return out;
    for (int32_t o = 0; o < p.out_count; o++) {
        const uint8_t *pl = nullptr;
        size_t n = 0;
        if (!idx_op_return_payload(p.out[o].script, p.out[o].script_len, &pl, &n)) continue;
        sm_carrier c;
        sm_decode_payload(pl, n, &c);
        c.burn = p.out[o].value;
        c.out_index = o;
        out.push_back(c);
    }
    idx_tx_free(&p);
    return out;
}

}  // namespace bw
