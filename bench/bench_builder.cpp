// Dry-run time of the transaction builder per op kind against a chain db of 100,000 names,
// 408 of them owned by the wallet (checks, bitmap and anchor, coin selection, signing and
// the self-check; no broadcast). Goal: under 5 ms per op.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fixture_keys.h"
#include "indexer/chaindb.h"
#include "wallet/swl_run.h"

namespace {

// Amounts are integers in the smallest unit, 100,000,000 to one coin, so 5 * COIN is 500,000,000.
constexpr int64_t COIN = 100000000;
// Fixed base for every time in the fixture. The newest block is stamped T0 - 30, while the leases,
// offers and the reservation all end after T0, so seen from the chain tip none of them has run
// out.
constexpr int64_t T0 = 1800000000;
constexpr int OWNED = 408;

// Reads two hex digits per byte, so "ab01" gives AB 01. A lone digit at the end is dropped, and
// std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> hex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The chain db shared by all benchmarks of this program, made once by fx(). The requests point
// into its strings, so it has to outlive them. The runs are dry runs, which lets one db serve
// every op in turn.
struct Fixture {
    std::string dir, db, key_file;
    std::vector<uint8_t> sec, me, other;
    std::vector<std::string> mine;  // the wallet's names, in name order

    Fixture() {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/bench-builder-XXXXXX";
        dir = mkdtemp(tmpl);
        db = dir + "/regtest.db";
        // Only the path is made here; the secret itself travels in the request (see request()).
        key_file = dir + "/wallet-regtest.key";
        sec = hex(vt::FIXTURE_KEYS[0].secret);
        me = hex(vt::FIXTURE_KEYS[0].h160);
        other = hex(vt::FIXTURE_KEYS[1].h160);
        sqlite3 *h = idx_db_open(db.c_str());
        // One transaction around all the inserts; without it SQLite would commit each of the
        // 100,003 name rows on its own.
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        // Thirteen columns but eleven parameters: owner_type and seller_type are the literal 0.
        // Parameter numbers therefore run behind the column positions; lease_expiry, the fourth
        // column, is parameter 3.
        sqlite3_prepare_v2(h,
                           "INSERT INTO names(name,owner,owner_type,lease_expiry,st,seller,"
                           "seller_type,price,offer_expiry,buyer,burn_leg,pay_leg,reserve_expiry)"
                           " VALUES(?,?,0,?,?,?,0,?,?,?,?,?,?)",
                           -1, &ins, nullptr);
        // Adds one name row. All rows get the same lease end, and `leg` fills both burn_leg and
        // pay_leg.
        auto put = [&](const std::string &name, const std::vector<uint8_t> &owner, int st,
                       int64_t price, int64_t offer_exp, const std::vector<uint8_t> &buyer,
                       int64_t leg, int64_t res_exp) {
            static const uint8_t zero[20] = {};
            sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(ins, 2, owner.data(), 20, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 3, T0 + 300 * 86400LL);
            sqlite3_bind_int(ins, 4, st);
            // A name with st 0 has no seller and stores 20 zero bytes; in any other state the
            // owner is the seller.
            sqlite3_bind_blob(ins, 5, st ? owner.data() : zero, 20, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 6, price);
            sqlite3_bind_int64(ins, 7, offer_exp);
            // An empty buyer also becomes 20 zero bytes. The blob length is fixed at 20, so a
            // buyer that is given must have at least that many bytes.
            sqlite3_bind_blob(ins, 8, buyer.empty() ? zero : buyer.data(), 20, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 9, leg);
            sqlite3_bind_int64(ins, 10, leg);
            sqlite3_bind_int64(ins, 11, res_exp);
            sqlite3_step(ins);
            // The statement must be reset before it can be bound again. Old bindings survive a
            // reset, which does no harm because each call sets all eleven.
            sqlite3_reset(ins);
        };
        // 100,000 names: every 245th of the first 99,960 is ours (408), the rest belong to others.
        for (int i = 0; i < 100000; i++) {
            char name[16];
            snprintf(name, sizeof name, "name%06d", i);
            // The count limit matters: 0 to 99,999 holds 409 multiples of 245, and the last one,
            // 99,960, must go to someone else to keep the wallet at 408.
            bool ours = i % 245 == 0 && (int)mine.size() < OWNED;
            if (ours) mine.push_back(name);
            std::vector<uint8_t> owner = ours ? me : other;
            // The other names are spread over 256 owners by replacing the last address byte with
            // the low byte of i; i = 1 and i = 257 share an owner.
            owner[19] = ours ? owner[19] : (uint8_t)i;
            put(name, owner, 0, 0, 0, {}, 0, 0);
        }
        // Three rows in the states that later ops start from: BM_reserve uses "forsale", BM_settle
        // "reserved" and BM_pay "offered". The wallet is the buyer in the last two. Each leg of
        // the reservation, 2,500,000, is 0.5% of its price of 500,000,000.
        put("forsale", other, 1, 5 * COIN, T0 + 86400, {}, 0, 0);
        put("reserved", other, 3, 5 * COIN, T0 + 86400, me, 2500000, T0 + 18000);
        put("offered", other, 2, 3 * COIN, T0 + 7200, me, 0, 0);
        sqlite3_finalize(ins);
        uint8_t hash[32] = {1};
        // Twenty blocks, heights 1000 to 1019, 30 seconds apart from T0 - 600 to T0 - 30. The sync
        // position saved below must name the last of them.
        for (int b = 0; b < 20; b++) idx_db_block_put(h, 1000 + b, hash, T0 - 600 + 30 * b, 0, 0, 0);
        idx_db_save_sync(h, 1019, hash);
        // Twenty coins of 10 COIN each, 200 COIN in all, for the coin selection to draw on. The
        // second txid byte keeps them apart.
        for (int u = 0; u < 20; u++) {
            uint8_t txid[32] = {0xAA, (uint8_t)u};
            idx_db_utxo_put(h, txid, (uint32_t)u, me.data(), 10 * COIN, 900);
        }
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        idx_db_proj_seal(h);  // rows written by hand carry the check a fold writes
        idx_db_close(h);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    // Gives a zeroed request with the fields every op shares. The benchmarks add their own fields
    // and rely on name_count being 0 when they append names.
    wallet_request request(int kind) const {
        wallet_request r;
        memset(&r, 0, sizeof r);
        r.kind = kind;
        r.db_path = db.c_str();
        r.peer = "auto";
        memcpy(r.key.seckey, sec.data(), 32);
        snprintf(r.key.coin, sizeof r.key.coin, "regtest");
        snprintf(r.key.key_file_path, sizeof r.key.key_file_path, "%s", key_file.c_str());
        r.dry_run = 1;
        r.fee = 100000;
        r.keep_buffer = 1;
        return r;
    }
};

// Built on the first call, which each benchmark makes before its timed loop, so filling the db is
// not measured. The static is destroyed at exit, and that removes the folder.
Fixture &fx() {
    static Fixture f;
    return f;
}

// Times swl_run on one unchanged request. Any result other than 1 ends the benchmark with the
// run's own message, so a failing op cannot pass for a fast one.
void run(benchmark::State &st, const wallet_request &r) {
    static swl_result res;
    for (auto _ : st) {
        if (swl_run(&r, &res) != 1) {
            st.SkipWithError(res.message);
            return;
        }
    }
}

void BM_send(benchmark::State &st) {
    wallet_request r = fx().request(OP_SEND);
    memcpy(r.dest, fx().other.data(), 20);
    r.amount = COIN;
    run(st, r);
}
void BM_claim_commit(benchmark::State &st) {
    wallet_request r = fx().request(OP_CLAIM);
    // This name is not among the fixture's rows, so the claim is for a name nobody holds.
    snprintf(r.name, sizeof r.name, "brandnew");
    r.amount = 1000;
    run(st, r);
}
// Leaves the list of names empty, whereas BM_renew_408 writes out all 408; the pair compares the
// two ways to ask.
void BM_renew_all(benchmark::State &st) {
    wallet_request r = fx().request(OP_RENEW);
    r.amount = 1000;
    run(st, r);
}
void BM_renew_408(benchmark::State &st) {
    wallet_request r = fx().request(OP_RENEW);
    r.amount = 1000;
    // name_count serves as the write index and ends at 408, so r.names needs room for OWNED
    // entries.
    for (const auto &n : fx().mine) snprintf(r.names[r.name_count++], WREQ_NAME_CAP, "%s", n.c_str());
    run(st, r);
}
void BM_transfer_408(benchmark::State &st) {
    wallet_request r = fx().request(OP_TRANSFER);
    memcpy(r.dest, fx().other.data(), 20);
    for (const auto &n : fx().mine) snprintf(r.names[r.name_count++], WREQ_NAME_CAP, "%s", n.c_str());
    run(st, r);
}
void BM_transfer_all(benchmark::State &st) {
    wallet_request r = fx().request(OP_TRANSFER);
    memcpy(r.dest, fx().other.data(), 20);
    run(st, r);
}
void BM_sell(benchmark::State &st) {
    wallet_request r = fx().request(OP_SELL);
    // Entry k of `mine` is the name numbered 245 * k, so this one is "name001225".
    snprintf(r.name, sizeof r.name, "%s", fx().mine[5].c_str());
    r.price = 3 * COIN;
    run(st, r);
}
void BM_release_1(benchmark::State &st) {
    wallet_request r = fx().request(OP_RELEASE);
    // The last owned name, 407 * 245: "name099715".
    snprintf(r.names[r.name_count++], WREQ_NAME_CAP, "%s", fx().mine[407].c_str());
    run(st, r);
}
void BM_reserve(benchmark::State &st) {
    wallet_request r = fx().request(OP_RESERVE);
    snprintf(r.name, sizeof r.name, "forsale");
    run(st, r);
}
void BM_settle(benchmark::State &st) {
    wallet_request r = fx().request(OP_SETTLE);
    snprintf(r.name, sizeof r.name, "reserved");
    run(st, r);
}
void BM_pay(benchmark::State &st) {
    wallet_request r = fx().request(OP_PAY);
    snprintf(r.name, sizeof r.name, "offered");
    run(st, r);
}
void BM_sellto(benchmark::State &st) {
    wallet_request r = fx().request(OP_SELLTO);
    snprintf(r.name, sizeof r.name, "%s", fx().mine[9].c_str());
    memcpy(r.dest, fx().other.data(), 20);
    r.price = COIN;
    run(st, r);
}

}  // namespace

BENCHMARK(BM_send)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_claim_commit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_renew_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_renew_408)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_transfer_408)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_transfer_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_release_1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reserve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_settle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sellto)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
