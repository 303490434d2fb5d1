// Harness command over the op queue and its worker:
//   ops <coin> <db> <peers|auto> [op ...] [+ op ...] [--seconds=N] [--sync=<coin>]
// Boots the wallet, runs ops_init, queues each op (words as in `run`; "+" separates ops) by
// its entry point, then once a second polls the queue with the chain db's height and prints
// every change of the op status. Ends when nothing is queued, building, in flight or parked
// (exit 0, or 1 when the last state is 3), or after N seconds (exit 2). A refused op prints
// "refused: " and the gate text and exits 1. --sync runs the engine's sync thread on that
// coin row; without it the chain db is only read. VEXONET_TEST_BCAST_MS shortens the
// broadcaster's waits as for `broadcast`.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "common/litecoind_harness.h"
#include "indexer/chaindb_read.h"
#include "indexer/sync.h"
#include "wallet/ops.h"
#include "wallet/swl.h"
#include "wallet/wallet.h"
#include "wallet_harness.h"

namespace {

bool parse_i64(const char *s, int64_t *out) {
    if (!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

int usage_ops() {
    std::fprintf(stderr, "usage: ops <coin> <db> <peers|auto> [op ...] [+ op ...] [--seconds=N] [--sync=<coin>]\n"
                         "  send <address> <koinu> [--no-change] | claim <name> <rent> | renew <rent> [name...] |\n"
                         "  transfer <address> [name...] | sell <name> <price> <window> | release <name>... |\n"
                         "  reserve|settle|pay <name> | sellto <name> <address> <price>\n");
    return 2;
}

using names_t = std::vector<std::array<char, WREQ_NAME_CAP>>;

bool take_names(const std::vector<const char *> &w, size_t from, names_t *out) {
    for (size_t i = from; i < w.size(); i++) {
        if (std::strlen(w[i]) >= WREQ_NAME_CAP)
            return false;
        std::array<char, WREQ_NAME_CAP> n{};
        std::snprintf(n.data(), n.size(), "%s", w[i]);
        out->push_back(n);
    }
    return true;
}

const char (*names_ptr(names_t &n))[WREQ_NAME_CAP] {
    return reinterpret_cast<const char (*)[WREQ_NAME_CAP]>(n.data());
}

// Queues one op: 1 queued, 0 refused, -1 bad words.
int queue_op(const std::vector<const char *> &w, int no_change) {
    if (w.empty())
        return -1;
    std::string o = w[0];
    size_t n = w.size();
    int64_t a = 0, b = 0;
    uint8_t dest[20];
    names_t names;
    if (o == "send" && n == 3)
        return wallet_addr_decode(w[1], dest) && parse_i64(w[2], &a) ? ops_send(dest, a, no_change) : -1;
    if (o == "claim" && n == 3)
        return parse_i64(w[2], &a) ? ops_claim(w[1], a) : -1;
    if (o == "renew" && n >= 2) {
        if (!parse_i64(w[1], &a) || !take_names(w, 2, &names))
            return -1;
        return names.empty() ? ops_renew(a) : ops_renew_sel(names_ptr(names), (int)names.size(), a);
    }
    if (o == "transfer" && n >= 2) {
        if (!wallet_addr_decode(w[1], dest) || !take_names(w, 2, &names))
            return -1;
        return names.empty() ? ops_transfer(dest) : ops_transfer_sel(names_ptr(names), (int)names.size(), dest);
    }
    if (o == "sell" && n == 4)
        return parse_i64(w[2], &a) && parse_i64(w[3], &b) && b >= 0 && b <= 0xffffffffLL
                   ? ops_sell(w[1], a, (uint32_t)b)
                   : -1;
    if (o == "release" && n >= 2)
        return take_names(w, 1, &names) ? ops_release_multi(names_ptr(names), (int)names.size()) : -1;
    if (o == "reserve" && n == 2)
        return ops_reserve(w[1]);
    if (o == "settle" && n == 2)
        return ops_settle(w[1]);
    if (o == "pay" && n == 2)
        return ops_payoffer(w[1]);
    if (o == "sellto" && n == 4)
        return wallet_addr_decode(w[2], dest) && parse_i64(w[3], &a) ? ops_offer(w[1], dest, a) : -1;
    return -1;
}

bool busy(const op_status &st) { return ops_busy() || st.queued_count > 0 || st.inflight_count > 0; }

void print_status(const op_status &st) {
    std::printf("op state=%d label=%s txid=%s msg=%s hold=%s inflight=%d queued=%d\n", st.state, st.label, st.txid,
                st.msg, st.hold, st.inflight_count, st.queued_count);
    std::fflush(stdout);
}

bool same_status(const op_status &a, const op_status &b) {
    return a.state == b.state && !std::strcmp(a.label, b.label) && !std::strcmp(a.txid, b.txid) &&
           !std::strcmp(a.msg, b.msg) && !std::strcmp(a.hold, b.hold) && a.inflight_count == b.inflight_count &&
           a.queued_count == b.queued_count;
}

int cmd_ops(int argc, char **argv) {
    int64_t seconds = 600;
    const char *sync_coin = nullptr;
    int no_change = 0;
    std::vector<const char *> a;
    for (int i = 0; i < argc; i++) {
        if (!std::strncmp(argv[i], "--seconds=", 10)) {
            if (!parse_i64(argv[i] + 10, &seconds) || seconds < 0)
                return usage_ops();
        } else if (!std::strncmp(argv[i], "--sync=", 7)) {
            sync_coin = argv[i] + 7;
        } else if (!std::strcmp(argv[i], "--no-change")) {
            no_change = 1;
        } else {
            a.push_back(argv[i]);
        }
    }
    if (a.size() < 3)
        return usage_ops();
    // Test-only: "connect,handshake,announce,deadline" in milliseconds shortens the waits.
    if (const char *ms = std::getenv("VEXONET_TEST_BCAST_MS")) {
        swl_bcast_timing t{};
        if (std::sscanf(ms, "%d,%d,%d,%d", &t.connect_ms, &t.handshake_ms, &t.announce_ms, &t.deadline_ms) == 4)
            swl_bcast_set_timing(&t);
    }
    const char *coin = a[0], *db = a[1], *peers = a[2];
    if (!wallet_boot(coin, db)) {
        std::fprintf(stderr, "wallet: no key for %s\n", coin);
        return 1;
    }
    wallet_record w;
    wallet_read_public(&w);
    idx_rd_watch_add(db, w.hash160);
    if (sync_coin) {
        if (!std::strcmp(sync_coin, "ltcregtest"))
            sync_coin_register(vt::ltc_regtest_coin());
        engine_set_pauses(1, 0);
        if (!engine_start(sync_coin, db, peers)) {
            std::fprintf(stderr, "could not start the sync thread\n");
            return 1;
        }
        // Ops are built on the synced view: wait until the chain db has the peer's height.
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            eng_status es;
            engine_status(&es);
            if ((es.runs >= 1 && !es.in_progress) || (es.tip > 0 && es.tip >= es.peer_height))
                break;
            if (std::chrono::steady_clock::now() - t0 >= std::chrono::seconds(seconds)) {
                engine_stop();
                return 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } else {
        engine_set_db(db);
    }
    ops_init(coin, db, peers, w.hash160);
    // The ops, split at "+".
    std::vector<std::vector<const char *>> ops(1);
    for (size_t i = 3; i < a.size(); i++) {
        if (!std::strcmp(a[i], "+"))
            ops.emplace_back();
        else
            ops.back().push_back(a[i]);
    }
    int rc = -3;
    for (auto &op : ops) {
        if (op.empty())
            continue;
        int q = queue_op(op, no_change);
        if (q < 0) {
            engine_stop();
            return usage_ops();
        }
        if (q == 0) {
            const char *gate = ops_gate();
            std::printf("refused: %s\n", gate ? gate : "the op was refused");
            std::fflush(stdout);
            rc = 1;
            break;
        }
    }
    if (rc == -3) {
        op_status last{};
        last.state = -1;
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            eng_status es;
            engine_status(&es);
            ops_poll(es.tip, (int64_t)std::time(nullptr));
            op_status st;
            ops_status(&st);
            if (!same_status(st, last)) {
                print_status(st);
                last = st;
            }
            if (!busy(st) && st.state != 1) {
                rc = st.state == 3 ? 1 : 0;
                break;
            }
            if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) {
                rc = 2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    engine_stop();
    // A worker or rebroadcast thread may still run: leave without static destructors.
    std::fflush(stdout);
    std::_Exit(rc);
}

const HarnessCmd kCmds[] = {
    {"ops", "ops <coin> <db> <peers|auto> [op ...] [+ op ...] [--seconds=N] [--sync=<coin>] [--no-change]", cmd_ops},
};
[[maybe_unused]] const int kReg = harness_register(kCmds, sizeof kCmds / sizeof kCmds[0]);

} // namespace
