// The op queue's entry points and the reads the UI and the model make of it.
#include "wallet/ops.h"
#include "wallet/ops_internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ground/seams.h"
#include "indexer/engine_query.h"
#include "statemachine/consts.h"
#include "text/strings.h"
#include "wallet/swl.h"
#include "wallet/wallet.h"

ops_queue g_ops;

namespace {

// ---- seams ----

int default_signer_ready() { return signer_ready(); }
void default_kick() { ops_kick(); }
int default_demo() { return 0; }
// The model's rule over the network's estimate: never below 100,000 koinu, exactly that in
// demo mode.
int64_t default_fee_k() {
    eng_status st;
    engine_status(&st);
    return st.fee <= FEE_FLOOR ? FEE_FLOOR : st.fee;
}
int default_model_tip(int64_t *tip, int64_t *activation) {
    eng_status st;
    engine_status(&st);
    *tip = st.tip;
    *activation = st.activation;
    return 1;
}
int default_budget_renew() { return swl_flags_budget_renew(); }
int default_budget_xfer() { return swl_flags_budget_xfer(); }

constexpr ops_seams kDefaults = {.signer_ready = default_signer_ready, .kick = default_kick,
    .fee_k = default_fee_k, .model_tip = default_model_tip, .demo = default_demo,
    .budget_renew = default_budget_renew, .budget_xfer = default_budget_xfer};
seam_slot<ops_seams> g_seams{&kDefaults};

// ---- helpers ----

bool name_ok(const char *name) {
    if (!name)
        return false;
    size_t n = strnlen(name, WREQ_NAME_CAP);
    return n >= 1 && n < WREQ_NAME_CAP;
}

bool same_name(const char *a, const char *b) { return std::strncmp(a, b, WREQ_NAME_CAP) == 0; }

// Initialised and a key present (mu held or not: both reads are safe on their own).
bool available_locked() { return g_ops.initialised && g_seams->signer_ready(); }

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

bool single_name_kind(int kind) {
    return kind == OP_CLAIM || kind == OP_SELL || kind == OP_RESERVE || kind == OP_SETTLE || kind == OP_PAY ||
           kind == OP_SELLTO;
}

bool lists(const wallet_request *r, const char *name) {
    int n = r->name_count < 0 ? 0 : r->name_count > WREQ_NAMES_MAX ? WREQ_NAMES_MAX : r->name_count;
    for (int i = 0; i < n; i++)
        if (same_name(r->names[i], name))
            return true;
    return false;
}

// The common tail of every entry point: the op goes into the next slot and the worker is
// kicked. The fee (which asks the chain db) and the dry-run flag are read before the mutex
// is taken. A claim of a name that is parked or queued already is covered: a parked one
// takes the new rent and waits afresh for its commit.
int push_user(int kind, wallet_request *req, const char *label) {
    if (!ops_available())
        return 0;
    int64_t fee = g_seams->fee_k();
    int dry = std::getenv("VEXONET_DRYRUN") != nullptr;
    std::lock_guard<std::mutex> lk(g_ops.mu);
    if (!available_locked())
        return 0;
    if (kind == OP_CLAIM) {
        // A parked claim takes the new rent. Its clock keeps running from when a peer took
        // the commit; one whose commit never left is tried again now.
        for (ops_park_claim &p : g_ops.claims)
            if (p.active && same_name(p.name, req->name)) {
                p.rent = req->amount;
                persist_parks();
                if (p.unsent)
                    p.last_try = 0;
                return 1;
            }
        for (int i = 0; i < g_ops.count; i++) {
            const wallet_request &r = ops_q_at(i)->req;
            if (r.kind == OP_CLAIM && same_name(r.name, req->name))
                return 1;
        }
    }
    if (g_ops.count >= OPS_USER_MAX)
        return 0;
    ops_slot *s = ops_q_push_back();
    if (!s)
        return 0;
    std::memset(s, 0, sizeof *s);
    s->req = *req;
    s->req.kind = kind;
    s->req.fee = fee;
    s->req.dry_run = dry;
    s->retries = 0;
    s->replaces_count = 0;
    s->cost = fee;
    if (kind == OP_SEND || kind == OP_CLAIM || kind == OP_RENEW)
        s->cost = sat_add(fee, req->amount);
    std::snprintf(s->label, sizeof s->label, "%s", label);
    g_seams->kick();
    return 1;
}

// A request zeroed on the heap: the name list makes it too large for comfort on the stack
// of a UI callback.
struct req_box {
    wallet_request *r = (wallet_request *)std::calloc(1, sizeof(wallet_request));
    ~req_box() { std::free(r); }
};

// Copies a name list of 1..cap names, each a valid name; false when the list is refused.
bool take_names(wallet_request *r, const char (*names)[WREQ_NAME_CAP], int count) {
    if (!names || count < 1 || count > ops_names_cap() || count > WREQ_NAMES_MAX)
        return false;
    for (int i = 0; i < count; i++) {
        if (!name_ok(names[i]))
            return false;
        std::memcpy(r->names[i], names[i], strnlen(names[i], WREQ_NAME_CAP));
        r->names[i][WREQ_NAME_CAP - 1] = 0;
    }
    r->name_count = count;
    return true;
}

int single(int kind, str_id label_entry, const char *name, const wallet_request *extra) {
    if (!name_ok(name))
        return 0;
    req_box b;
    if (!b.r)
        return 0;
    if (extra)
        *b.r = *extra;
    std::snprintf(b.r->name, sizeof b.r->name, "%s", name);
    char label[OPS_LABEL];
    std::snprintf(label, sizeof label, ui_str(label_entry), name);
    return push_user(kind, b.r, label);
}

// "<verb> '<name>'" for one name, "<verb> <n> names" for more.
int multi(int kind, str_id one_entry, str_id n_entry, wallet_request *r) {
    char label[OPS_LABEL];
    if (r->name_count == 1)
        std::snprintf(label, sizeof label, ui_str(one_entry), r->names[0]);
    else
        std::snprintf(label, sizeof label, ui_str(n_entry), r->name_count);
    return push_user(kind, r, label);
}

} // namespace

int64_t ops_fee_now() { return g_seams->fee_k(); }

int ops_busy_kind() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    if (g_ops.count > 0 || g_ops.building)
        return OPS_BUSY_QUEUED;
    if (g_ops.inflight_count > 0)
        return OPS_BUSY_INFLIGHT;
    for (const ops_park_claim &p : g_ops.claims)
        if (p.active)
            return OPS_BUSY_PARKED;
    for (const ops_park_settle &p : g_ops.settles)
        if (p.active)
            return OPS_BUSY_PARKED;
    return 0;
}

int ops_busy() { return ops_busy_kind() != 0; }

// ---- queue ring ----

ops_slot *ops_q_at(int i) { return &g_ops.slots[(g_ops.head + i) % OPS_SLOTS]; }

ops_slot *ops_q_push_back() {
    if (g_ops.count >= OPS_SLOTS)
        return nullptr;
    return &g_ops.slots[(g_ops.head + g_ops.count++) % OPS_SLOTS];
}

ops_slot *ops_q_push_front() {
    if (g_ops.count >= OPS_SLOTS)
        return nullptr;
    g_ops.head = (g_ops.head + OPS_SLOTS - 1) % OPS_SLOTS;
    g_ops.count++;
    return &g_ops.slots[g_ops.head];
}

int ops_q_pop_front(ops_slot *out) {
    if (g_ops.count <= 0)
        return 0;
    if (out)
        *out = g_ops.slots[g_ops.head];
    g_ops.head = (g_ops.head + 1) % OPS_SLOTS;
    g_ops.count--;
    return 1;
}

int ops_pending_of_kind(int kind) {
    static const int map[10] = {PEND_NONE,    PEND_CLAIM,  PEND_RENEW,  PEND_TRANSFER, PEND_SELL,
                                PEND_RELEASE, PEND_MARKET, PEND_MARKET, PEND_MARKET,   PEND_OFFER};
    return kind >= 0 && kind < 10 ? map[kind] : PEND_NONE;
}

int ops_req_pending(const wallet_request *r, const char *name) {
    if (!r || !name)
        return 0;
    if (single_name_kind(r->kind))
        return same_name(r->name, name) ? ops_pending_of_kind(r->kind) : 0;
    if (r->kind == OP_RENEW || r->kind == OP_RELEASE)
        return lists(r, name) ? ops_pending_of_kind(r->kind) : 0;
    if (r->kind == OP_TRANSFER)
        return r->name_count == 0 || lists(r, name) ? PEND_TRANSFER : 0;
    return 0;
}

// A claim op of a parked name: the park's rent already stands for it.
static bool claim_of_parked(const wallet_request &r) {
    if (r.kind != OP_CLAIM)
        return false;
    for (const ops_park_claim &p : g_ops.claims)
        if (p.active && same_name(p.name, r.name))
            return true;
    return false;
}

static bool is_result(int state) { return state == 2 || state == 3; }

void ops_set_live(int state, const char *label) {
    g_ops.live_state = state;
    std::snprintf(g_ops.live_label, sizeof g_ops.live_label, "%s", label ? label : "");
    if (is_result(g_ops.status.state))
        return;
    std::memset(&g_ops.status, 0, sizeof g_ops.status);
    g_ops.status.state = state;
    std::snprintf(g_ops.status.label, sizeof g_ops.status.label, "%s", g_ops.live_label);
}

static bool same_result(const op_status &a, const op_status &b) {
    return a.state == b.state && a.dry_run == b.dry_run && a.echo == b.echo && !std::strcmp(a.label, b.label) &&
           !std::strcmp(a.txid, b.txid) && !std::strcmp(a.msg, b.msg);
}

// A sent result about the same name as a newer one: what it said ("confirms next block")
// has been overtaken.
static bool overtaken(const op_status &old, const op_status &r) {
    return r.subject[0] && old.state == 2 && !std::strncmp(old.subject, r.subject, sizeof old.subject);
}

void ops_post_result(const op_status &r) {
    int kept = 0;
    for (int i = 0; i < g_ops.results_count; i++)
        if (!overtaken(g_ops.results[i], r))
            g_ops.results[kept++] = g_ops.results[i];
    g_ops.results_count = kept;
    if (!is_result(g_ops.status.state) || overtaken(g_ops.status, r)) {
        g_ops.status = r;
        return;
    }
    // The same text again (a hold repeated by the poll) adds nothing to read.
    const op_status &last = g_ops.results_count ? g_ops.results[g_ops.results_count - 1] : g_ops.status;
    if (same_result(last, r))
        return;
    if (g_ops.results_count == OPS_RESULTS_MAX) {
        std::memmove(&g_ops.results[0], &g_ops.results[1], sizeof(op_status) * (OPS_RESULTS_MAX - 1));
        g_ops.results_count--;
    }
    g_ops.results[g_ops.results_count++] = r;
}

// A build's whole message reaches the status.
static_assert(sizeof(op_status::msg) == sizeof(swl_result::message), "one size for the build's message");

void ops_post(int state, const char *label, const char *msg) {
    op_status r;
    std::memset(&r, 0, sizeof r);
    r.state = state;
    std::snprintf(r.label, sizeof r.label, "%s", label ? label : "");
    std::snprintf(r.msg, sizeof r.msg, "%s", msg ? msg : "");
    ops_post_result(r);
}

int ops_status_idle() { return !is_result(g_ops.status.state) && g_ops.live_state == 0 ? 1 : 0; }

void ops_reset() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    g_ops.results_count = 0;
    g_ops.live_state = 0;
    g_ops.live_label[0] = 0;
    g_ops.initialised = 0;
    g_ops.coin[0] = g_ops.db_path[0] = g_ops.peer[0] = 0;
    std::memset(g_ops.h160, 0, sizeof g_ops.h160);
    g_ops.head = g_ops.count = 0;
    g_ops.inflight_count = 0;
    std::memset(g_ops.claims, 0, sizeof g_ops.claims);
    std::memset(g_ops.settles, 0, sizeof g_ops.settles);
    std::memset(g_ops.stale, 0, sizeof g_ops.stale);
    std::memset(&g_ops.status, 0, sizeof g_ops.status);
    g_ops.hold[0] = 0;
    g_ops.building = 0;
    g_ops.flag30 = 0;
    g_ops.generation = 0;
    g_ops.retired_next = 0;
    g_ops.last_tip = 0;
    g_ops.last_now = 0;
    g_ops.settle_sweep_done = 0;
    g_ops.worker_running = 0;
    g_ops.rebc_running = 0;
    g_ops.parks_loading = 0;
    g_ops.retire_due = 0;
    g_ops.parks_path[0] = 0;
    g_ops.inflight_dirty = 0;
    g_ops.inflight_loading = 0;
    g_ops.inflight_keep = 0;
    g_ops.inflight_path[0] = 0;
    std::memset(g_ops.retired, 0, sizeof g_ops.retired);
}

void ops_set_seams(const ops_seams *s) {
    ops_seams t = kDefaults;
    seam_merge<&ops_seams::signer_ready, &ops_seams::kick, &ops_seams::fee_k, &ops_seams::model_tip,
               &ops_seams::demo, &ops_seams::budget_renew, &ops_seams::budget_xfer>(t, s);
    g_seams.install(t);
}

// ---- entry points ----

int ops_send(const uint8_t dest[20], int64_t amount, int no_change) {
    if (!dest)
        return 0;
    req_box b;
    if (!b.r)
        return 0;
    std::memcpy(b.r->dest, dest, 20);
    b.r->amount = amount;
    b.r->no_change = no_change ? 1 : 0;
    return push_user(OP_SEND, b.r, ui_str(STR_OP_SEND));
}

int ops_claim(const char *name, int64_t rent) {
    if (!name_ok(name))
        return 0;
    if (!g_seams->demo()) {
        int64_t tip = 0, activation = 0;
        if (!g_seams->model_tip(&tip, &activation) || tip < activation)
            return 0;
    }
    wallet_request extra;
    std::memset(&extra, 0, sizeof extra);
    extra.amount = rent;
    return single(OP_CLAIM, STR_OP_CLAIM, name, &extra);
}

int ops_renew(int64_t total_rent) {
    req_box b;
    if (!b.r)
        return 0;
    b.r->amount = total_rent;
    return push_user(OP_RENEW, b.r, ui_str(STR_OP_RENEW));
}

int ops_renew_sel(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent) {
    req_box b;
    if (!b.r || !take_names(b.r, names, count))
        return 0;
    b.r->amount = total_rent;
    return multi(OP_RENEW, STR_OP_RENEW_ONE, STR_OP_RENEW_N, b.r);
}

int ops_transfer(const uint8_t dest[20]) {
    if (!dest)
        return 0;
    req_box b;
    if (!b.r)
        return 0;
    std::memcpy(b.r->dest, dest, 20);
    return push_user(OP_TRANSFER, b.r, ui_str(STR_OP_TRANSFER_ALL));
}

int ops_transfer_sel(const char (*names)[WREQ_NAME_CAP], int count, const uint8_t dest[20]) {
    if (!dest)
        return 0;
    req_box b;
    if (!b.r || !take_names(b.r, names, count))
        return 0;
    std::memcpy(b.r->dest, dest, 20);
    return multi(OP_TRANSFER, STR_OP_TRANSFER_ONE, STR_OP_TRANSFER_N, b.r);
}

int ops_sell(const char *name, int64_t price, uint32_t window) {
    wallet_request extra;
    std::memset(&extra, 0, sizeof extra);
    extra.price = price;
    extra.window = window;
    return single(OP_SELL, STR_OP_LIST, name, &extra);
}

int ops_release_multi(const char (*names)[WREQ_NAME_CAP], int count) {
    req_box b;
    if (!b.r || !take_names(b.r, names, count))
        return 0;
    return multi(OP_RELEASE, STR_OP_RELEASE_ONE, STR_OP_RELEASE_N, b.r);
}

int ops_release(const char *name) {
    if (!name_ok(name))
        return 0;
    char one[1][WREQ_NAME_CAP] = {};
    std::snprintf(one[0], WREQ_NAME_CAP, "%s", name);
    return ops_release_multi(one, 1);
}

int ops_offer(const char *name, const uint8_t buyer[20], int64_t price) {
    if (!buyer)
        return 0;
    wallet_request extra;
    std::memset(&extra, 0, sizeof extra);
    std::memcpy(extra.dest, buyer, 20);
    extra.price = price;
    return single(OP_SELLTO, STR_OP_OFFER, name, &extra);
}

int ops_reserve(const char *name) { return single(OP_RESERVE, STR_OP_RESERVE, name, nullptr); }
int ops_settle(const char *name) { return single(OP_SETTLE, STR_OP_SETTLE, name, nullptr); }
int ops_payoffer(const char *name) { return single(OP_PAY, STR_OP_BUY, name, nullptr); }

// ---- reads ----

const char *ops_gate() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    if (!available_locked())
        return ui_str(STR_OPS_GATE_KEY);
    if (g_ops.count >= OPS_USER_MAX)
        return ui_str(STR_OPS_GATE_FULL);
    return nullptr;
}

int ops_available() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    return available_locked() ? 1 : 0;
}

void ops_status(op_status *out) {
    if (!out)
        return;
    std::lock_guard<std::mutex> lk(g_ops.mu);
    *out = g_ops.status;
    out->inflight_count = g_ops.inflight_count;
    out->in_flight = g_ops.inflight_count > 0;
    out->queued_count = g_ops.count;
    out->parked_claim = 0;
    out->parked_settle = 0;
    out->parked_unsent = 0;
    out->parked_claim_due = 0;
    // "Commit confirming" only for a commit a peer took and no block holds yet.
    for (const ops_park_claim &p : g_ops.claims) {
        out->parked_claim |= p.active && !p.unsent && !p.claim_due ? 1 : 0;
        out->parked_unsent |= p.active && p.unsent ? 1 : 0;
        out->parked_claim_due |= p.active && !p.unsent && p.claim_due ? 1 : 0;
    }
    for (const ops_park_settle &p : g_ops.settles)
        out->parked_settle |= p.active ? 1 : 0;
    std::snprintf(out->hold, sizeof out->hold, "%s", g_ops.hold);
    // The worker was started for the head op and has not taken it yet: that op is what is
    // built next, not one that waits for the chain.
    if (out->state == 0 && g_ops.worker_running && !g_ops.building && g_ops.count > 0 && !g_ops.hold[0]) {
        const wallet_request &head = ops_q_at(0)->req;
        out->state = 1;
        if (head.kind == OP_CLAIM && ops_claim_commit_next(head.name))
            std::snprintf(out->label, sizeof out->label, ui_str(STR_OP_COMMIT), head.name);
        else
            std::snprintf(out->label, sizeof out->label, "%s", ops_q_at(0)->label);
    }
    // A claim being built names the step that goes out: its commit is no claim yet.
    if (out->state == 1 && g_ops.building && g_ops.built.req.kind == OP_CLAIM &&
        g_ops.build_step.load() == CLAIM_STEP_COMMIT)
        std::snprintf(out->label, sizeof out->label, ui_str(STR_OP_COMMIT), g_ops.built.req.name);
}

// The result shown gives way to the next one waiting, or to what the worker does; mu held.
static void next_result() {
    if (g_ops.results_count > 0) {
        g_ops.status = g_ops.results[0];
        std::memmove(&g_ops.results[0], &g_ops.results[1], sizeof(op_status) * (size_t)(g_ops.results_count - 1));
        g_ops.results_count--;
        return;
    }
    g_ops.status.state = g_ops.live_state;
    if (g_ops.live_state == 1)
        std::snprintf(g_ops.status.label, sizeof g_ops.status.label, "%s", g_ops.live_label);
}

void ops_ack() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    if (!is_result(g_ops.status.state))
        return;
    next_result();
}

void ops_results_confirmed(const uint8_t raw_txid[32]) {
    char hex[65];
    for (int i = 0; i < 32; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", raw_txid[31 - i]);
    // "sent · confirms next block" of a transaction a block now holds says no longer what is true.
    auto stale = [&](const op_status &r) { return r.state == 2 && !r.landed && !std::strcmp(r.txid, hex); };
    int kept = 0;
    for (int i = 0; i < g_ops.results_count; i++)
        if (!stale(g_ops.results[i]))
            g_ops.results[kept++] = g_ops.results[i];
    g_ops.results_count = kept;
    if (stale(g_ops.status))
        next_result();
}

int ops_claim_phase(const char *name) {
    if (!name)
        return CLAIM_PHASE_NONE;
    std::lock_guard<std::mutex> lk(g_ops.mu);
    for (const ops_park_claim &p : g_ops.claims)
        if (p.active && same_name(p.name, name))
            return p.unsent ? CLAIM_PHASE_COMMIT_UNSENT : p.claim_due ? CLAIM_PHASE_CLAIM_DUE : CLAIM_PHASE_COMMIT_SENT;
    // Not parked: a claim in flight is the claim itself (a commit in flight keeps its park).
    for (int i = 0; i < g_ops.inflight_count; i++)
        if (g_ops.inflight[i].req.kind == OP_CLAIM && same_name(g_ops.inflight[i].req.name, name))
            return CLAIM_PHASE_CLAIM_SENT;
    for (int i = 0; i < g_ops.count; i++)
        if (ops_q_at(i)->req.kind == OP_CLAIM && same_name(ops_q_at(i)->req.name, name))
            return CLAIM_PHASE_QUEUED;
    if (g_ops.building && g_ops.built.req.kind == OP_CLAIM && same_name(g_ops.built.req.name, name))
        return CLAIM_PHASE_QUEUED;
    return CLAIM_PHASE_NONE;
}

// What the transactions in flight changed (sent), and what the ops that have not left yet
// will cost (unsent, positive); mu held.
static void balance_parts(int64_t *sent, int64_t *unsent) {
    int64_t d = 0, u = 0;
    for (int i = 0; i < g_ops.inflight_count; i++)
        d = sat_add(d, g_ops.inflight[i].delta);
    // A parked claim re-queued on a new tip is the same claim: its rent is counted once, by
    // the park, and its fee once it is spent.
    for (int i = 0; i < g_ops.count; i++)
        if (!claim_of_parked(ops_q_at(i)->req))
            u = sat_add(u, ops_q_at(i)->cost);
    // The op being built has left the queue and is not in flight yet: it still costs.
    if (g_ops.building && !claim_of_parked(g_ops.built.req))
        u = sat_add(u, g_ops.built.cost);
    for (const ops_park_claim &p : g_ops.claims)
        if (p.active)
            u = sat_add(u, p.rent);
    *sent = d;
    *unsent = u;
}

int64_t ops_balance_delta() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    int64_t sent, unsent;
    balance_parts(&sent, &unsent);
    return sat_add(sent, -unsent);
}

int64_t ops_unsent_cost() {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    int64_t sent, unsent;
    balance_parts(&sent, &unsent);
    return unsent;
}

int ops_claiming(char (*out)[WREQ_NAME_CAP], int n) {
    if (!out || n <= 0)
        return 0;
    std::lock_guard<std::mutex> lk(g_ops.mu);
    int count = 0;
    auto add = [&](const char *name) {
        if (count >= n || !name[0])
            return;
        for (int i = 0; i < count; i++)
            if (same_name(out[i], name))
                return;
        std::snprintf(out[count++], WREQ_NAME_CAP, "%s", name);
    };
    for (const ops_park_claim &p : g_ops.claims)
        if (p.active)
            add(p.name);
    for (int i = 0; i < g_ops.count; i++)
        if (ops_q_at(i)->req.kind == OP_CLAIM)
            add(ops_q_at(i)->req.name);
    for (int i = 0; i < g_ops.inflight_count; i++)
        if (g_ops.inflight[i].req.kind == OP_CLAIM)
            add(g_ops.inflight[i].req.name);
    if (g_ops.building && g_ops.built.req.kind == OP_CLAIM)
        add(g_ops.built.req.name);
    return count;
}

int ops_name_pending(const char *name) {
    if (!name)
        return 0;
    std::lock_guard<std::mutex> lk(g_ops.mu);
    int k;
    if (g_ops.building && (k = ops_req_pending(&g_ops.built.req, name)))
        return k;
    for (int i = 0; i < g_ops.inflight_count; i++)
        if ((k = ops_req_pending(&g_ops.inflight[i].req, name)))
            return k;
    for (int i = 0; i < g_ops.count; i++)
        if ((k = ops_req_pending(&ops_q_at(i)->req, name)))
            return k;
    for (const ops_park_claim &p : g_ops.claims)
        if (p.active && same_name(p.name, name))
            return PEND_CLAIM;
    for (const ops_park_settle &p : g_ops.settles)
        if (p.active && same_name(p.name, name))
            return PEND_MARKET;
    return 0;
}

int ops_pending_buckets(const char *name) {
    if (!name)
        return 0;
    std::lock_guard<std::mutex> lk(g_ops.mu);
    int bits = 0;
    if (g_ops.building && ops_req_pending(&g_ops.built.req, name))
        bits |= 1;
    for (int i = 0; i < g_ops.inflight_count; i++)
        if (ops_req_pending(&g_ops.inflight[i].req, name))
            bits |= 2;
    for (int i = 0; i < g_ops.count; i++)
        if (ops_req_pending(&ops_q_at(i)->req, name))
            bits |= 4;
    for (const ops_park_claim &p : g_ops.claims)
        if (p.active && same_name(p.name, name))
            bits |= 8;
    for (const ops_park_settle &p : g_ops.settles)
        if (p.active && same_name(p.name, name))
            bits |= 16;
    return bits;
}

int ops_names_cap() {
    int b = g_seams->budget_xfer();
    int64_t v = (int64_t)(b < 0 ? 0 : b) * 8;
    if (v > 400)
        return WREQ_NAMES_MAX;
    return v < 1 ? 1 : (int)v;
}

int ops_reach_renew() {
    int b = g_seams->budget_renew();
    return b < 0 ? 0 : b * 8;
}

int ops_reach_transfer() {
    int b = g_seams->budget_xfer();
    return b < 0 ? 0 : b * 8;
}
