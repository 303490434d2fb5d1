// The op worker (one build at a time, outside the mutex), the holds on the head op, the
// in-flight chain and the poll that retires, rebuilds and rebroadcasts it. The worker and the
// rebroadcast thread are detached and may outlive the process's cleanup: they touch only
// g_ops, plain atomics and the seam tables, nothing with a static destructor.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "ground/seams.h"
#include "indexer/engine_query.h"
#include "statemachine/consts.h"
#include "text/strings.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/swl.h"
#include "wallet/swl_run.h"
#include "wallet/wallet.h"

namespace {

constexpr int64_t WAIT_30MIN = 1800;
constexpr int64_t REBROADCAST_AFTER = 90;
constexpr int64_t UNSENT_RETRY = 30;  // a commit no peer took is tried again this often
constexpr int MAX_RETRIES = 2;

// The wallet's coins through the reader the application's queries keep.
int shared_utxos(const uint8_t h160[20], idx_utxo_cb cb, void *user) {
    struct args_t {
        const uint8_t *h160;
        idx_utxo_cb cb;
        void *user;
    } args{h160, cb, user};
    return engine_read(
        [](idx_reader *rd, void *a) {
            const args_t *p = (const args_t *)a;
            return idx_rd_utxos(rd, p->h160, p->cb, p->user);
        },
        &args);
}

constexpr ops_worker_seams kReal = {.build = swl_run, .rebroadcast = swl_rebroadcast,
    .acquire = signer_acquire, .release = signer_release, .utxos = shared_utxos,
    .market_mine = engine_market_mine, .name_row = engine_name_row};
seam_slot<ops_worker_seams> g_ws{&kReal};

// The wallet owns the row's name: a P2PKH owner with the wallet's hash.
bool wallet_owns(const idx_name_row &row) {
    return row.owner_type == 0 && std::memcmp(row.owner, g_ops.h160, 20) == 0;
}

bool same_name(const char *a, const char *b) { return std::strncmp(a, b, WREQ_NAME_CAP) == 0; }

bool single_name_kind(int kind) {
    return kind == OP_CLAIM || kind == OP_SELL || kind == OP_RESERVE || kind == OP_SETTLE || kind == OP_PAY ||
           kind == OP_SELLTO;
}
bool listed_kind(int kind) { return kind == OP_RENEW || kind == OP_TRANSFER || kind == OP_RELEASE; }
int name_count(const wallet_request &r) {
    return r.name_count < 0 ? 0 : r.name_count > WREQ_NAMES_MAX ? WREQ_NAMES_MAX : r.name_count;
}
bool transfer_all(const wallet_request &r) { return r.kind == OP_TRANSFER && name_count(r) == 0; }

// A result (state 2 or 3) waits its turn on the status bar; state 0 or 1 is the worker's own.
void set_status(int state, const char *label, const char *msg) {
    if (state == 2 || state == 3)
        ops_post(state, label, msg);
    else
        ops_set_live(state, label);
}

// A claim or settle that folded: the name is the wallet's. What was said of its sending
// ("confirms next block") is no longer true and gives way to this.
void post_landed(int kind, const char *name) {
    op_status r;
    std::memset(&r, 0, sizeof r);
    r.state = 2;
    r.landed = 1;
    std::snprintf(r.label, sizeof r.label, ui_str(kind == OP_CLAIM ? STR_OP_CLAIM : STR_OP_SETTLE), name);
    std::snprintf(r.subject, sizeof r.subject, "%s", name);
    ops_post_result(r);
}

// ---- holds ----

// The name a conflicting head shows: its own, or the record's when its own is empty or "*".
void hold_name(const wallet_request &head, const ops_inflight &rec) {
    const char *n = single_name_kind(head.kind) ? head.name : name_count(head) ? head.names[0] : "";
    if (!n[0] || std::strcmp(n, "*") == 0)
        n = rec.name_label;
    std::snprintf(g_ops.hold, sizeof g_ops.hold, ui_str(STR_OPS_HOLD_NAME), n);
}

bool conflicts(const wallet_request &head, const ops_inflight &rec) {
    const wallet_request &r = rec.req;
    if (single_name_kind(head.kind))
        return ops_req_pending(&r, head.name) != 0;
    if (head.kind == OP_TRANSFER && name_count(head) == 0)
        return single_name_kind(r.kind) || r.kind == OP_TRANSFER ||
               ((r.kind == OP_RENEW || r.kind == OP_RELEASE) && name_count(r) > 0);
    if (listed_kind(head.kind) && name_count(head) > 0) {
        if (transfer_all(r))
            return true;
        for (int i = 0; i < name_count(head); i++)
            if (ops_req_pending(&r, head.names[i]))
                return true;
    }
    return false;  // a renew of every name and a send never wait for a name
}

// ---- in-flight records ----

void retire_txid(const uint8_t txid[32]) {
    g_ops.inflight_dirty = 1;
    std::memcpy(g_ops.retired[g_ops.retired_next], txid, 32);
    g_ops.retired_next = (g_ops.retired_next + 1) % OPS_RETIRED_MAX;
}

bool retired_has(const uint8_t txid[32]) {
    for (int i = 0; i < OPS_RETIRED_MAX; i++)
        if (std::memcmp(g_ops.retired[i], txid, 32) == 0)
            return true;
    return false;
}

void remove_record(int i) {
    g_ops.inflight_dirty = 1;
    std::memmove(&g_ops.inflight[i], &g_ops.inflight[i + 1],
                 sizeof(ops_inflight) * (size_t)(g_ops.inflight_count - i - 1));
    g_ops.inflight_count--;
}

// Record i is confirmed and leaves the chain. A claim proper or a settle whose name the chain
// now gives the wallet has landed: the bar says so, in place of its "confirms next block".
void retire_record(int i) {
    const ops_inflight &r = g_ops.inflight[i];
    if ((r.req.kind == OP_CLAIM && r.anchors) || r.req.kind == OP_SETTLE) {
        idx_name_row row;
        if (g_ws->name_row(r.req.name, &row) == 1 && wallet_owns(row) && row.st == SM_OWNED)
            post_landed(r.req.kind, r.req.name);
    }
    ops_results_confirmed(r.txid);
    retire_txid(r.txid);
    remove_record(i);
}

// Record j spends record p's change.
bool spends_change_of(const ops_inflight &j, const ops_inflight &p) {
    if (!p.has_change)
        return false;
    for (int k = 0; k < j.spent_count; k++)
        if (j.spent[k].vout == (uint32_t)p.change_index && std::memcmp(j.spent[k].txid, p.txid, 32) == 0)
            return true;
    return false;
}

// Retires record i as confirmed and, back along real chained-change links only, every
// record whose change it (transitively) spent. The others need evidence of their own.
void retire_linked(int i) {
    bool take[OPS_INFLIGHT_MAX] = {};
    take[i] = true;
    int j = i;
    for (int p = i - 1; p >= 0; p--)
        if (spends_change_of(g_ops.inflight[j], g_ops.inflight[p])) {
            take[p] = true;
            j = p;
        }
    for (int k = g_ops.inflight_count - 1; k >= 0; k--)
        if (take[k]) {
            retire_record(k);
        }
}

// The op of a record, put back at the head of the queue to be built afresh; it spends one of
// the replaced transaction's inputs that is still unspent first.
void requeue_record(const ops_inflight &rec) {
    ops_slot *s = ops_q_push_front();
    if (!s)
        return;
    std::memset(s, 0, sizeof *s);
    s->req = rec.req;
    s->req.recommit = 0;
    std::snprintf(s->label, sizeof s->label, "%s", rec.label);
    s->cost = rec.cost;
    int n = rec.spent_count < 0 ? 0 : rec.spent_count > 16 ? 16 : rec.spent_count;
    std::memcpy(s->replaces, rec.spent, sizeof(swl_outpoint) * (size_t)n);
    s->replaces_count = n;
}

// The wallet's unspent outputs as the chain db lists them, read once per retirement pass:
// one query instead of one per record, and one consistent view for the whole pass. A wallet
// with more outputs than fit is asked output by output. A read that fails ends the pass
// without a verdict (g_view_failed): a chain db that cannot be read is not one whose outputs
// were all spent. Used with mu held only.
constexpr int VIEW_CAP = 4096;
swl_input g_view[VIEW_CAP];
int g_view_n = 0;
bool g_view_whole = false;
bool g_view_failed = false;

bool outpoint_less(const swl_input &a, const swl_input &b) {
    int c = std::memcmp(a.txid, b.txid, 32);
    return c < 0 || (c == 0 && a.vout < b.vout);
}

void view_cb(void *, const uint8_t txid[32], uint32_t index, int64_t value, int64_t) {
    if (g_view_n >= VIEW_CAP) {
        g_view_whole = false;
        return;
    }
    swl_input &v = g_view[g_view_n++];
    std::memcpy(v.txid, txid, 32);
    v.vout = index;
    v.value = value;
}

void view_load() {
    g_view_n = 0;
    g_view_whole = true;
    g_view_failed = g_ws->utxos(g_ops.h160, view_cb, nullptr) < 0;
    std::sort(g_view, g_view + g_view_n, outpoint_less);
}

// One outpoint looked for among the wallet's unspent outputs, with its value when found.
struct find_ctx {
    const swl_outpoint *o;
    int64_t value;
    int found;
};

void find_cb(void *ctx, const uint8_t txid[32], uint32_t index, int64_t value, int64_t) {
    find_ctx *c = (find_ctx *)ctx;
    if (!c->found && index == c->o->vout && std::memcmp(txid, c->o->txid, 32) == 0) {
        c->value = value;
        c->found = 1;
    }
}

// Whether the chain db shows the outpoint unspent; false, with g_view_failed set, when it
// cannot be read.
bool unspent(const swl_outpoint &o) {
    if (g_view_failed)
        return false;
    if (!g_view_whole) {
        find_ctx c{&o, 0, 0};
        if (g_ws->utxos(g_ops.h160, find_cb, &c) < 0)
            g_view_failed = true;
        return c.found != 0;
    }
    swl_input key{};
    std::memcpy(key.txid, o.txid, 32);
    key.vout = o.vout;
    return std::binary_search(g_view, g_view + g_view_n, key, outpoint_less);
}

// Whether an input is the change of a record older than rec i (unconfirmed, so never in the db).
bool earlier_change(int i, const swl_outpoint &o) {
    for (int p = 0; p < i; p++)
        if (g_ops.inflight[p].has_change && o.vout == (uint32_t)g_ops.inflight[p].change_index &&
            std::memcmp(o.txid, g_ops.inflight[p].txid, 32) == 0)
            return true;
    return false;
}

struct fp_ctx {
    int64_t value;
    int found;
};

// An unspent wallet output of exactly the change value in a transaction that is neither in
// flight nor retired: the record confirmed under another txid.
void fp_cb(void *ctx, const uint8_t txid[32], uint32_t, int64_t value, int64_t) {
    fp_ctx *c = (fp_ctx *)ctx;
    if (c->found || value != c->value)
        return;
    for (int i = 0; i < g_ops.inflight_count; i++)
        if (std::memcmp(g_ops.inflight[i].txid, txid, 32) == 0)
            return;
    if (retired_has(txid))
        return;
    c->found = 1;
}

void rebuild_message(str_id entry, int n) {
    char msg[OPS_MSG];
    std::snprintf(msg, sizeof msg, ui_str(entry), n, n == 1 ? "" : "s");
    set_status(3, ui_str(STR_OPS_TX_CHAIN), msg);
}

// Step 4 of the poll: retire what the chain db shows confirmed.
void retire_confirmed() {
    view_load();
    while (g_ops.inflight_count > 0 && !g_view_failed) {
        int found = -1;
        for (int i = g_ops.inflight_count - 1; i >= 0 && found < 0; i--) {
            const ops_inflight &r = g_ops.inflight[i];
            swl_outpoint change{};
            std::memcpy(change.txid, r.txid, 32);
            change.vout = (uint32_t)r.change_index;
            if (r.has_change && unspent(change))
                found = i;
        }
        if (g_view_failed)
            return;
        if (found >= 0) {
            retire_linked(found);
            g_ops.flag30 = 0;
            continue;
        }
        const ops_inflight &old = g_ops.inflight[0];
        int n_unspent = 0;
        for (int k = 0; k < old.spent_count; k++)
            n_unspent += unspent(old.spent[k]) ? 1 : 0;
        if (g_view_failed)
            return;
        if (n_unspent > 0) {
            if (g_ops.flag30 && n_unspent == old.spent_count) {
                // Never reached the network: every op again, oldest at the head.
                int n = g_ops.inflight_count;
                for (int i = n - 1; i >= 0; i--)
                    requeue_record(g_ops.inflight[i]);
                g_ops.inflight_count = 0;
                g_ops.inflight_dirty = 1;
                g_ops.flag30 = 0;
                g_ops.generation++;
                rebuild_message(STR_OPS_NEVER_SENT, n);
            }
            return;
        }
        if (!old.has_change) {
            retire_record(0);
            continue;
        }
        int k = -1;
        for (int i = g_ops.inflight_count - 1; i >= 0 && k < 0; i--) {
            const ops_inflight &r = g_ops.inflight[i];
            if (!r.has_change)
                continue;
            bool all_spent = true;
            for (int s = 0; s < r.spent_count && all_spent; s++)
                if (!earlier_change(i, r.spent[s]) && unspent(r.spent[s]))
                    all_spent = false;
            if (!all_spent)
                continue;
            fp_ctx c{r.change_value, 0};
            if (g_view_whole)
                for (int v = 0; v < g_view_n && !c.found; v++)
                    fp_cb(&c, g_view[v].txid, g_view[v].vout, g_view[v].value, 0);
            else if (g_ws->utxos(g_ops.h160, fp_cb, &c) < 0)
                g_view_failed = true;
            if (c.found)
                k = i;
        }
        if (g_view_failed)
            return;
        if (k < 0) {
            // The op being built may already be in the block and spend this change: without
            // its record the chain only looks diverged. Judge again once it is recorded.
            if (g_ops.building) {
                g_ops.retire_due = 1;
                return;
            }
            if (!g_ops.flag30) {
                g_ops.flag30 = 1;
                set_status(3, ui_str(STR_OPS_TX_CHAIN), ui_str(STR_OPS_DIVERGED));
            }
            return;
        }
        int back = g_ops.inflight_count - 1 - k;
        for (int i = g_ops.inflight_count - 1; i > k; i--)
            requeue_record(g_ops.inflight[i]);
        g_ops.inflight_count = k + 1;
        g_ops.inflight_dirty = 1;
        retire_linked(k);
        g_ops.flag30 = 0;
        g_ops.generation++;
        if (back > 0)
            rebuild_message(STR_OPS_OTHER_TXID, back);
    }
}

// ---- rebroadcast ----

struct rebc_job {
    char coin[16];
    char peer[64];
    char db_path[512];
    uint8_t raw[8192];
    int len;
    uint8_t txid[32];
};

void rebc_main(rebc_job *job) {
    int r = g_ws->rebroadcast(job->coin, job->peer, job->db_path, job->raw, job->len, job->txid);
    std::fprintf(stderr, "ops: re-announced pending tx (%s)\n",
                 r == 1 ? "echoed" : r == -1 ? "sent, no echo" : "no peer took it");
    std::free(job);
    std::lock_guard<std::mutex> lk(g_ops.mu);
    g_ops.rebc_running = 0;
}

void start_rebroadcast(const ops_inflight &rec) {
    rebc_job *job = (rebc_job *)std::calloc(1, sizeof(rebc_job));
    if (!job)
        return;
    std::snprintf(job->coin, sizeof job->coin, "%s", g_ops.coin);
    std::snprintf(job->peer, sizeof job->peer, "%s", g_ops.peer);
    std::snprintf(job->db_path, sizeof job->db_path, "%s", g_ops.db_path);
    size_t n = rec.raw_len > sizeof job->raw ? sizeof job->raw : rec.raw_len;
    std::memcpy(job->raw, rec.raw, n);
    job->len = (int)n;
    std::memcpy(job->txid, rec.txid, 32);
    try {
        // Detached (see the top of this file): nothing waits for a re-announce at quit.
        std::thread(rebc_main, job).detach();
        g_ops.rebc_running = 1;
    } catch (...) {
        std::free(job);
    }
}

// ---- worker ----

// The name label of an in-flight record.
void name_label_of(const wallet_request &r, char *out) {
    const char *n = "";
    if (single_name_kind(r.kind))
        n = r.name;
    else if (r.kind == OP_RENEW || r.kind == OP_RELEASE)
        n = name_count(r) ? r.names[0] : "";
    else if (r.kind == OP_TRANSFER)
        n = name_count(r) ? r.names[0] : "*";
    std::snprintf(out, WREQ_NAME_CAP, "%s", n);
}

void append_record(const ops_slot &s, const swl_result &res) {
    g_ops.inflight_dirty = 1;
    ops_inflight &rec = g_ops.inflight[g_ops.inflight_count++];
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.txid, res.raw_txid, 32);
    std::snprintf(rec.label, sizeof rec.label, "%s", s.label);
    int n = res.input_count < 0 ? 0 : res.input_count > 16 ? 16 : res.input_count;
    std::memcpy(rec.spent, res.inputs, sizeof(swl_outpoint) * (size_t)n);
    rec.spent_count = n;
    rec.has_change = res.has_change ? 1 : 0;
    rec.change_index = res.change_index;
    rec.change_value = res.change_value;
    rec.delta = (res.has_change ? res.change_value : 0) + res.to_self - res.input_sum;
    int k = s.req.kind;
    rec.anchors = (k == OP_CLAIM && res.status == 0) || k == OP_TRANSFER || k == OP_SETTLE || k == OP_PAY ||
                  k == OP_RELEASE;
    name_label_of(s.req, rec.name_label);
    rec.req = s.req;
    rec.req.recommit = 0;
    rec.req.db_path = nullptr;
    rec.req.peer = nullptr;
    rec.req.chained = nullptr;
    rec.req.chained_count = 0;
    rec.req.avoid = nullptr;
    rec.req.avoid_count = 0;
    rec.req.claim_step = nullptr;
    std::memset(&rec.req.key, 0, sizeof rec.req.key);
    size_t len = res.raw_len < 0 ? 0 : (size_t)res.raw_len;
    if (len > sizeof rec.raw)
        len = 0;
    std::memcpy(rec.raw, res.raw, len);
    rec.raw_len = len;
    rec.cost = s.cost;
}

struct worker_ctx {
    char db_path[512];
    char peer[64];
    swl_outpoint avoid[OPS_INFLIGHT_MAX * 16 + 1];
    swl_input chained[2];
    ops_slot slot;
    swl_result res;
};

// An input of the transaction a rebuilt op replaces that the chain db still shows unspent,
// with its value; 0 when none is left (the old transaction cannot confirm then).
int replaced_input(const ops_slot &s, const uint8_t h160[20], swl_input *out) {
    for (int i = 0; i < s.replaces_count && i < 16; i++) {
        find_ctx c{&s.replaces[i], 0, 0};
        g_ws->utxos(h160, find_cb, &c);
        if (c.found) {
            std::memcpy(out->txid, s.replaces[i].txid, 32);
            out->vout = s.replaces[i].vout;
            out->value = c.value;
            return 1;
        }
    }
    return 0;
}

void worker_main() {
    worker_ctx *w = new (std::nothrow) worker_ctx;
    std::unique_lock<std::mutex> lk(g_ops.mu);
    if (!w) {
        g_ops.worker_running = 0;
        set_status(3, "", ui_str(STR_OPS_NO_WORKER));
        return;
    }
    for (;;) {
        // 1. Stop when nothing can run.
        if (g_ops.count == 0 || ops_head_hold()) {
            g_ops.worker_running = 0;
            break;
        }
        // 2. Take the head and complete its request.
        ops_slot &s = w->slot;
        ops_q_pop_front(&s);
        std::snprintf(w->db_path, sizeof w->db_path, "%s", g_ops.db_path);
        std::snprintf(w->peer, sizeof w->peer, "%s", g_ops.peer);
        int na = 0;
        for (int i = 0; i < g_ops.inflight_count; i++)
            for (int k = 0; k < g_ops.inflight[i].spent_count && k < 16; k++)
                w->avoid[na++] = g_ops.inflight[i].spent[k];
        int nc = 0;
        if (g_ops.inflight_count > 0) {
            const ops_inflight &last = g_ops.inflight[g_ops.inflight_count - 1];
            if (last.has_change) {
                std::memcpy(w->chained[1].txid, last.txid, 32);
                w->chained[1].vout = (uint32_t)last.change_index;
                w->chained[1].value = last.change_value;
                nc = 1;
            }
        }
        uint64_t gen = g_ops.generation;
        uint8_t h160[20];
        std::memcpy(h160, g_ops.h160, 20);
        s.req.db_path = w->db_path;
        s.req.peer = w->peer;
        s.req.avoid = w->avoid;
        s.req.avoid_count = na;
        s.req.keep_buffer = !s.req.no_change;
        s.req.recommit = s.req.kind == OP_CLAIM && stale_has(s.req.name) ? 1 : 0;
        // A claim whose last commit never reached a peer sends its commitment again.
        {
            int pk = s.req.kind == OP_CLAIM ? park_find(s.req.name) : -1;
            s.req.resend = pk >= 0 && g_ops.claims[pk].unsent ? 1 : 0;
            // Until the build says, the park tells which step goes out.
            g_ops.build_step.store(s.req.kind != OP_CLAIM              ? CLAIM_STEP_UNKNOWN
                                   : ops_claim_commit_next(s.req.name) ? CLAIM_STEP_COMMIT
                                                                       : CLAIM_STEP_CLAIM);
            s.req.claim_step = &g_ops.build_step;
        }
        // 3. Building.
        ops_set_live(1, s.label);
        g_ops.built = s;
        g_ops.building = 1;
        lk.unlock();

        // 4. Build and send outside the lock. A rebuilt op spends one of the replaced
        // transaction's still unspent inputs first.
        swl_input *ch = &w->chained[1];
        if (s.replaces_count > 0 && replaced_input(s, h160, &w->chained[0])) {
            ch = &w->chained[0];
            nc++;
            // Spent first, and never a second time as an ordinary candidate.
            std::memcpy(w->avoid[na].txid, w->chained[0].txid, 32);
            w->avoid[na].vout = w->chained[0].vout;
            s.req.avoid_count = ++na;
        }
        s.req.chained = nc ? ch : nullptr;
        s.req.chained_count = nc;
        std::memset(&w->res, 0, sizeof w->res);
        if (g_ws->acquire(&s.req.key)) {
            g_ws->build(&s.req, &w->res);
            g_ws->release(&s.req.key);
        } else {
            w->res.status = 1;
            std::snprintf(w->res.message, sizeof w->res.message, "%s", ui_str(STR_OPS_NO_KEY));
        }
        std::memset(&s.req.key, 0, sizeof s.req.key);
        const swl_result &res = w->res;

        // 5.
        lk.lock();
        g_ops.building = 0;
        int dry = res.dry_run || s.req.dry_run;
        bool sent = (res.status == 0 || res.status == 2) && !dry;
        // 6. The poll rebuilt the chain meanwhile: build this op again on the new view.
        if (sent && g_ops.generation != gen) {
            s.req.recommit = 0;
            // Like every rebuilt op, it spends an input of the sent one first if one is left.
            int n = res.input_count < 0 ? 0 : res.input_count > 16 ? 16 : res.input_count;
            std::memcpy(s.replaces, res.inputs, sizeof(swl_outpoint) * (size_t)n);
            s.replaces_count = n;
            ops_slot *f = ops_q_push_front();
            if (f)
                *f = s;
            ops_set_live(0, s.label);
            continue;
        }
        // 7.
        ops_set_live(0, s.label);
        if (res.status == 1) {
            // A claim's commit (or the claim itself) that no peer took stays parked: it goes
            // out again at the next polls, and after that whenever a peer may answer.
            const bool claim_kept =
                s.req.kind == OP_CLAIM && res.broadcast_failed && !dry && park_claim(s.req.name, s.req.amount);
            if (claim_kept) {
                ops_park_claim &p = g_ops.claims[park_find(s.req.name)];
                if (res.commit_step) {
                    p.unsent = 1;
                    p.first_seen = 0;
                } else {
                    p.claim_due = 1;  // the claim is built only on a commitment in a block
                }
                p.last_try = g_ops.last_now > 0 ? g_ops.last_now : -1;  // -1: from the next poll
                // Its quick retries come from the park: the bar meanwhile says what waits (not
                // sent yet), never that a broadcast failed.
                p.quick_tries = s.retries < MAX_RETRIES ? s.retries + 1 : 0;
                persist_parks();
                continue;
            }
            if (res.broadcast_failed && s.retries < MAX_RETRIES) {
                s.retries++;
                ops_slot *f = ops_q_push_front();
                if (f)
                    *f = s;
                std::snprintf(g_ops.hold, sizeof g_ops.hold, "%s", ui_str(STR_OPS_RETRYING));
                g_ops.worker_running = 0;
                break;
            }
            set_status(3, s.label, res.message);
            if (s.req.kind == OP_CLAIM)
                unpark_claim(s.req.name);
            else if (s.req.kind == OP_SETTLE)
                unpark_settle(s.req.name);
            continue;
        }
        if (res.status == 3) {
            park_claim(s.req.name, s.req.amount);
            continue;
        }
        if (res.status != 0 && res.status != 2) {
            set_status(3, s.label, res.message);
            continue;
        }
        op_status done;
        std::memset(&done, 0, sizeof done);
        done.state = 2;
        std::snprintf(done.label, sizeof done.label, "%s", s.label);
        std::snprintf(done.txid, sizeof done.txid, "%s", res.txid);
        std::snprintf(done.msg, sizeof done.msg, "%s", res.message);
        done.dry_run = dry;
        done.echo = res.echo;
        if (s.req.kind == OP_CLAIM || s.req.kind == OP_RESERVE || s.req.kind == OP_SETTLE)
            std::snprintf(done.subject, sizeof done.subject, "%s", s.req.name);
        if (res.status == 2) {
            std::snprintf(done.label, sizeof done.label, ui_str(STR_OP_COMMIT), s.req.name);
            park_claim(s.req.name, s.req.amount);
            int pk = park_find(s.req.name);
            if (pk >= 0 && !dry) {
                // A peer took this commit: the clock starts at the next poll, from now.
                ops_park_claim &p = g_ops.claims[pk];
                p.unsent = 0;
                p.claim_due = 0;
                p.first_seen = 0;
                persist_parks();
            }
            stale_del(s.req.name);
        } else if (s.req.kind == OP_CLAIM) {
            unpark_claim(s.req.name);
            stale_del(s.req.name);
        } else if (s.req.kind == OP_RESERVE && !dry) {
            park_settle(s.req.name);
        } else if (s.req.kind == OP_SETTLE) {
            unpark_settle(s.req.name);
        }
        ops_post_result(done);
        if (!dry && g_ops.inflight_count < OPS_INFLIGHT_MAX) {
            append_record(s, res);
            persist_inflight();
        }
    }
    lk.unlock();
    delete w;
}

// ---- parked claims and settles in the poll ----

bool inflight_acts_on(const char *name) {
    for (int i = 0; i < g_ops.inflight_count; i++)
        if (ops_req_pending(&g_ops.inflight[i].req, name))
            return true;
    return false;
}

bool queued_acts_on(const char *name, bool claims_only) {
    for (int i = 0; i < g_ops.count; i++) {
        const wallet_request &r = ops_q_at(i)->req;
        if (claims_only ? (r.kind == OP_CLAIM && same_name(r.name, name)) : ops_req_pending(&r, name) != 0)
            return true;
    }
    if (g_ops.building)
        return claims_only ? g_ops.built.req.kind == OP_CLAIM && same_name(g_ops.built.req.name, name)
                           : ops_req_pending(&g_ops.built.req, name) != 0;
    return false;
}

void push_head_op(int kind, const char *name, int64_t rent, int64_t fee, int dry, const char *label) {
    ops_slot *s = ops_q_push_front();
    if (!s)
        return;
    std::memset(s, 0, sizeof *s);
    s->req.kind = kind;
    std::snprintf(s->req.name, sizeof s->req.name, "%s", name);
    s->req.amount = rent;
    s->req.fee = fee;
    s->req.dry_run = dry;
    s->cost = fee + rent;
    std::snprintf(s->label, sizeof s->label, "%s", label);
}

struct mine_rows {
    name_summary rows[WREQ_NAMES_MAX];
    int n;
};

// Names the wallet holds a reserve on (buyer, state reserved).
bool reserved_by_me(const mine_rows &m, const char *name) {
    for (int i = 0; i < m.n; i++)
        if (m.rows[i].st == SM_RESERVED && same_name(m.rows[i].name, name) && std::memcmp(m.rows[i].buyer, g_ops.h160, 20) == 0)
            return true;
    return false;
}

void poll_parks(bool new_tip, int64_t tip, int64_t now, mine_rows *mine) {
    int dry = std::getenv("VEXONET_DRYRUN") != nullptr;
    char label[OPS_LABEL], msg[OPS_MSG];
    for (ops_park_claim &p : g_ops.claims) {
        if (!p.active)
            continue;
        idx_name_row row;
        std::snprintf(label, sizeof label, ui_str(STR_OP_CLAIM), p.name);
        if (g_ws->name_row(p.name, &row) == 1 && wallet_owns(row)) {
            post_landed(OP_CLAIM, p.name);
            stale_del(p.name);
            p.active = 0;
            persist_parks();
            continue;
        }
        // A try no peer took goes out again at once, a few times in a row.
        if (p.quick_tries > 0) {
            if (!inflight_acts_on(p.name) && !queued_acts_on(p.name, true)) {
                push_head_op(OP_CLAIM, p.name, p.rent, ops_fee_now(), dry, label);
                if (g_ops.count > 0 && ops_q_at(0)->req.kind == OP_CLAIM && same_name(ops_q_at(0)->req.name, p.name))
                    ops_q_at(0)->retries = p.quick_tries;
                p.quick_tries = 0;
                if (p.unsent)
                    p.last_try = now;
            }
            continue;
        }
        if (p.unsent) {
            // Nothing is confirming: no clock. Sent again at each new tip, and every half
            // minute in case a peer answers again before a block comes.
            if (p.last_try < 0)
                p.last_try = now;
            bool due = (new_tip && p.last_tip != tip) || p.last_try == 0 || now - p.last_try >= UNSENT_RETRY ||
                       now < p.last_try;
            if (due && !inflight_acts_on(p.name) && !queued_acts_on(p.name, true)) {
                if (new_tip)
                    p.last_tip = tip;
                p.last_try = now;
                // One try each time: the worker's quick retries were spent already.
                push_head_op(OP_CLAIM, p.name, p.rent, ops_fee_now(), dry, label);
                if (g_ops.count > 0 && ops_q_at(0)->req.kind == OP_CLAIM && same_name(ops_q_at(0)->req.name, p.name))
                    ops_q_at(0)->retries = MAX_RETRIES;
            }
            continue;
        }
        if (p.first_seen == 0) {
            p.first_seen = now;  // kept in the parks file: a restart does not restart the clock
            persist_parks();
        }
        if (now - p.first_seen > WAIT_30MIN) {
            p.active = 0;
            persist_parks();
            if (!stale_has(p.name))
                for (auto &s : g_ops.stale)
                    if (!s[0]) {
                        std::snprintf(s, WREQ_NAME_CAP, "%s", p.name);
                        break;
                    }
            // A commit in a block has appeared: what did not go out is the claim.
            set_status(3, label, ui_str(p.claim_due ? STR_OPS_CLAIM_30 : STR_OPS_COMMIT_30));
            continue;
        }
        if (new_tip && p.last_tip != tip && !inflight_acts_on(p.name) && !queued_acts_on(p.name, true)) {
            p.last_tip = tip;
            push_head_op(OP_CLAIM, p.name, p.rent, ops_fee_now(), dry, label);
        }
    }
    bool mine_read = false;
    for (ops_park_settle &p : g_ops.settles) {
        if (!p.active)
            continue;
        std::snprintf(label, sizeof label, ui_str(STR_OP_SETTLE), p.name);
        if (p.first_seen == 0)
            p.first_seen = now;
        if (now - p.first_seen > WAIT_30MIN) {
            p.active = 0;
            persist_parks();
            set_status(3, label, ui_str(STR_OPS_RESERVE_30));
            continue;
        }
        if (!new_tip || p.last_tip == tip || inflight_acts_on(p.name) || queued_acts_on(p.name, false))
            continue;
        p.last_tip = tip;
        if (!mine_read && mine) {
            mine->n = g_ws->market_mine(g_ops.h160, mine->rows, WREQ_NAMES_MAX);
            if (mine->n < 0)
                mine->n = 0;
            mine_read = true;
        }
        if (mine && reserved_by_me(*mine, p.name)) {
            push_head_op(OP_SETTLE, p.name, 0, ops_fee_now(), dry, label);
            continue;
        }
        idx_name_row row;
        const int found = g_ws->name_row(p.name, &row);
        if (found < 0)
            continue;  // the names cannot be read now: no verdict on the park
        if (found == 1 && wallet_owns(row) && row.st == SM_OWNED) {
            p.active = 0;
            persist_parks();
            post_landed(OP_SETTLE, p.name);
            continue;
        }
        if (found == 1 && row.st == SM_LISTED)
            continue;  // still listed: the reserve has not folded yet
        p.active = 0;
        persist_parks();
        if (found == 1 && row.st == SM_RESERVED)
            std::snprintf(msg, sizeof msg, ui_str(STR_OPS_OUTBID), p.name);
        else
            std::snprintf(msg, sizeof msg, ui_str(STR_OPS_NOT_RESERVABLE), p.name);
        set_status(3, label, msg);
    }
}

} // namespace

void ops_set_worker_seams(const ops_worker_seams *s) {
    ops_worker_seams t = kReal;
    seam_merge<&ops_worker_seams::build, &ops_worker_seams::rebroadcast, &ops_worker_seams::acquire,
               &ops_worker_seams::release, &ops_worker_seams::utxos, &ops_worker_seams::market_mine,
               &ops_worker_seams::name_row>(t, s);
    g_ws.install(t);
}

int ops_claim_commit_next(const char *name) {
    const int pk = park_find(name);
    return pk < 0 || g_ops.claims[pk].unsent || stale_has(name) ? 1 : 0;
}

int stale_has(const char *name) {
    for (const auto &s : g_ops.stale)
        if (s[0] && same_name(s, name))
            return 1;
    return 0;
}

void stale_del(const char *name) {
    for (auto &s : g_ops.stale)
        if (s[0] && same_name(s, name))
            s[0] = 0;
}

int ops_head_hold() {
    if (g_ops.count == 0)
        return 0;
    const wallet_request &head = ops_q_at(0)->req;
    if (g_ops.inflight_count >= OPS_INFLIGHT_MAX) {
        std::snprintf(g_ops.hold, sizeof g_ops.hold, ui_str(STR_OPS_HOLD_CAP), OPS_INFLIGHT_MAX + 1);
        return 1;
    }
    if (g_ops.flag30) {
        std::snprintf(g_ops.hold, sizeof g_ops.hold, "%s", ui_str(STR_OPS_HOLD_30));
        return 1;
    }
    for (int i = 0; i < g_ops.inflight_count; i++)
        if (conflicts(head, g_ops.inflight[i])) {
            hold_name(head, g_ops.inflight[i]);
            return 1;
        }
    bool anchored = (head.kind == OP_RENEW && name_count(head) > 0) ||
                    (head.kind == OP_TRANSFER && name_count(head) > 0) || head.kind == OP_RELEASE;
    if (anchored)
        for (int i = 0; i < g_ops.inflight_count; i++)
            if (g_ops.inflight[i].anchors) {
                std::snprintf(g_ops.hold, sizeof g_ops.hold, "%s", ui_str(STR_OPS_HOLD_ANCHOR));
                return 1;
            }
    return 0;
}

void ops_kick() {
    if (g_ops.worker_running)
        return;
    g_ops.hold[0] = 0;
    if (g_ops.count == 0 || !g_ops.initialised || ops_head_hold())
        return;
    g_ops.worker_running = 1;
    try {
        // Detached (see the top of this file): a build in progress at quit is not waited for.
        std::thread(worker_main).detach();
    } catch (...) {
        g_ops.worker_running = 0;
        set_status(3, "", ui_str(STR_OPS_NO_WORKER));
    }
}

void ops_poll(int64_t tip, int64_t now) {
    static mine_rows *mine = new (std::nothrow) mine_rows;  // main thread only; never freed
    std::lock_guard<std::mutex> lk(g_ops.mu);
    if (!g_ops.initialised)
        return;
    g_ops.last_now = now;
    // 1.
    bool new_tip = tip > 0 && tip != g_ops.last_tip;
    if (new_tip)
        g_ops.last_tip = tip;
    // 2. Reserves made before a restart: park their settles once.
    if (tip > 0 && !g_ops.settle_sweep_done && mine) {
        mine->n = g_ws->market_mine(g_ops.h160, mine->rows, WREQ_NAMES_MAX);
        g_ops.settle_sweep_done = mine->n >= 0;  // a failed read is tried again next poll
        if (mine->n < 0)
            mine->n = 0;
        for (int i = 0; i < mine->n; i++)
            if (reserved_by_me(*mine, mine->rows[i].name) && spark_find(mine->rows[i].name) < 0)
                park_settle(mine->rows[i].name);
    }
    // 3.
    if (g_ops.inflight_count > 0) {
        ops_inflight &old = g_ops.inflight[0];
        if (old.first_seen == 0) {
            old.first_seen = now;
            g_ops.inflight_dirty = 1;
        }
        if (now - old.first_seen > WAIT_30MIN && !g_ops.flag30) {
            g_ops.flag30 = 1;
            if (ops_status_idle())
                set_status(3, ui_str(STR_OPS_CONFIRMATION), ui_str(STR_OPS_CHAIN_30));
        }
    }
    // 4. (Also at the first poll after a build that a new tip found in progress.)
    if ((new_tip || (g_ops.retire_due && !g_ops.building)) && g_ops.inflight_count > 0) {
        g_ops.retire_due = 0;
        retire_confirmed();
    }
    // 5.
    if (g_ops.inflight_count > 0 && new_tip && !g_ops.rebc_running) {
        ops_inflight &old = g_ops.inflight[0];
        if (old.first_seen == 0) {
            old.first_seen = now;  // a record that just became the oldest starts its clock
            g_ops.inflight_dirty = 1;
        }
        else if (now - old.first_seen > REBROADCAST_AFTER && old.raw_len > 0)
            start_rebroadcast(old);
    }
    // 6.
    poll_parks(new_tip, tip, now, mine);
    persist_inflight_if_dirty();
    // 7.
    ops_kick();
}
