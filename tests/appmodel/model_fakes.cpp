/*
 * Answers the UI model's reads of engine, op queue and wallet from one global record, F. After
 * model_fakes_install puts the function table in place, model calls land here and report what the
 * test has set; some also count calls or run a test's hook. F has no lock, so the test and the
 * model must use it from one thread.
 */
#include "model_fakes.h"

#include <cstring>

ModelFakes F;

name_summary fake_row(const char *name, int st, int64_t lease) {
    name_summary r;
    // Fields a test does not set, such as price, owner and buyer, read as zero.
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "%s", name);
    r.st = st;
    r.lease_expiry = lease;
    return r;
}

namespace {

void fake_engine_status(eng_status *out) { *out = F.status; }
int64_t fake_engine_balance(const uint8_t h[20]) {
    if (F.on_balance) {
        // The hook is moved out and cleared before it runs, so it fires once even if it causes
        // another balance read, and it may install a successor.
        auto f = F.on_balance;
        F.on_balance = nullptr;
        f();
    }
    // Evaluated after the hook, so a balance set there is the one returned. Another wallet's hash
    // gives -1, as an unreadable chain does.
    return memcmp(h, F.hash, 20) || F.unreadable ? -1 : F.balance;
}
int64_t fake_engine_incoming(const uint8_t h[20]) { return memcmp(h, F.hash, 20) ? -1 : F.incoming; }

int copy_rows(const std::vector<name_summary> &v, name_summary *rows, int n) {
    int k = 0;
    for (; k < n && k < (int)v.size(); k++) rows[k] = v[k];
    return k;
}
int fake_engine_my_names(const uint8_t h[20], name_summary *rows, int n) {
    // Counted before the failure check, so tests can see retries while reads fail.
    F.my_names_calls++;
    if (F.unreadable) return -1;
    // A foreign hash owns no names and gives 0, which is distinct from the -1 of a failed read.
    return memcmp(h, F.hash, 20) ? 0 : copy_rows(F.mine, rows, n);
}
int fake_engine_market_mine(const uint8_t h[20], name_summary *rows, int n) {
    F.market_calls++;
    if (F.unreadable) return -1;
    return memcmp(h, F.hash, 20) ? 0 : copy_rows(F.market, rows, n);
}
int fake_engine_listings(name_summary *rows, int n) {
    F.listings_calls++;
    if (F.unreadable) return -1;
    return copy_rows(F.listings, rows, n);
}

void fake_ops_poll(int64_t tip, int64_t now) {
    F.poll_calls++;
    F.poll_tip = tip;
    F.poll_now = now;
    // Runs after the arguments are recorded, and may change F in mid-tick, for example to retire a
    // delta.
    if (F.on_poll) F.on_poll(tip);
}
int fake_ops_claim_phase(const char *name) {
    auto it = F.phase.find(name);
    return it == F.phase.end() ? CLAIM_PHASE_NONE : it->second;
}
int64_t fake_ops_balance_delta() { return F.delta; }
int64_t fake_ops_unsent_cost() { return F.unsent; }
int fake_ops_claiming(char (*names)[WREQ_NAME_CAP], int n) {
    int k = 0;
    // Duplicates in F.claiming are passed on as they are; dropping them is left to the model.
    for (; k < n && k < (int)F.claiming.size(); k++) snprintf(names[k], 33, "%s", F.claiming[k].c_str());
    return k;
}
int fake_ops_name_pending(const char *name) {
    auto it = F.pending.find(name);
    return it == F.pending.end() ? 0 : it->second;
}
int fake_ops_pending_buckets(const char *name) {
    auto it = F.buckets.find(name);
    return it == F.buckets.end() ? 0 : it->second;
}
int fake_ops_names_cap() { return F.names_cap; }

int fake_model_wallet_read(char address[64], uint8_t hash160[20], uint8_t *version) {
    // Without a wallet the outputs stay unwritten, so the caller must check the result first.
    if (!F.wallet_ready) return 0;
    snprintf(address, 64, "%s", F.address.c_str());
    memcpy(hash160, F.hash, 20);
    *version = F.version;
    return 1;
}

}  // namespace

void model_fakes_install() {
    static const model_sources fakes = {
        .status = fake_engine_status,
        .balance = fake_engine_balance,
        .incoming = fake_engine_incoming,
        .my_names = fake_engine_my_names,
        .market_mine = fake_engine_market_mine,
        .listings = fake_engine_listings,
        .poll = fake_ops_poll,
        .balance_delta = fake_ops_balance_delta,
        .unsent_cost = fake_ops_unsent_cost,
        .claiming = fake_ops_claiming,
        .name_pending = fake_ops_name_pending,
        .pending_buckets = fake_ops_pending_buckets,
        .names_cap = fake_ops_names_cap,
        .wallet_read = fake_model_wallet_read,
        .claim_phase = fake_ops_claim_phase,
    };
    // Discards earlier settings, counters and hooks, so tests set F after this call.
    F = ModelFakes{};
    model_set_sources(&fakes);
}
