#include "model/model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "indexer/engine_query.h"
#include "ground/base58.h"
#include "ground/seams.h"
#include "model/chain_status.h"
#include "model/model_sources.h"
#include "wallet/ops.h"

Model M;

namespace {

constexpr model_sources kEngines = {
    .status = engine_status,
    .balance = engine_balance,
    .incoming = engine_incoming,
    .my_names = engine_my_names,
    .market_mine = engine_market_mine,
    .listings = engine_listings,
    .poll = ops_poll,
    .balance_delta = ops_balance_delta,
    .unsent_cost = ops_unsent_cost,
    .claiming = ops_claiming,
    .name_pending = ops_name_pending,
    .pending_buckets = ops_pending_buckets,
    .names_cap = ops_names_cap,
    .wallet_read = model_wallet_read,
    .claim_phase = ops_claim_phase,
};
model_sources SRC = kEngines;

// Refresh state of the model (main thread only, like M).
struct ModelState {
    int64_t names_tip;   // tip of the last name reload, -1 before the first
    int sync_summary;    // last printed summary, -1 before the first
    uint8_t wallet_hash[20];
    uint8_t version;
};
ModelState g_ms;

name_summary g_rows[MODEL_MAX_NAMES];  // scratch of the queries (main thread only)

// Names pend_trace knows with their last pending kind; a new model starts a new trace.
struct TraceEntry {
    char name[24];
    int pending;
};
TraceEntry g_trace[64];
int g_trace_count = 0;

// Copies a NUL-terminated text, cut to cap - 1 bytes.
void copy_name(char *dst, size_t cap, const char *src) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// "%.6s…%s" of the buyer's address: first six characters, an ellipsis, the last five;
// addresses shorter than 14 characters whole.
void buyer_short(const uint8_t hash160[20], char out[24]) {
    char addr[64] = "";
    if (!idx_b58check_encode(g_ms.version, hash160, 20, addr, sizeof addr)) addr[0] = 0;
    model_buyer_text(addr, out);
}

// The wallet's public fields into M; 1 when they differ from what M held (a restore put
// another key in place), and then the rows read for the old key are due again.
int wallet_reload() {
    char addr[64] = "";
    uint8_t hash[20] = {0}, version = 0;
    const int ready = SRC.wallet_read(addr, hash, &version) ? 1 : 0;
    addr[sizeof addr - 1] = 0;
    if (ready == M.wallet_ready && !memcmp(hash, g_ms.wallet_hash, 20) && !strcmp(addr, M.address)) return 0;
    M.wallet_ready = ready;
    memcpy(g_ms.wallet_hash, hash, 20);
    g_ms.version = version;
    copy_name(M.address, sizeof M.address, ready ? addr : "");
    M.balance = M.incoming = M.unsent = 0;
    M.name_count = M.offer_count = 0;  // the old key's, even if the next read fails
    g_ms.names_tip = -1;
    return 1;
}

}  // namespace

void model_set_sources(const model_sources *src) {
    SRC = kEngines;
    seam_merge<&model_sources::status, &model_sources::balance, &model_sources::incoming,
               &model_sources::my_names, &model_sources::market_mine, &model_sources::listings,
               &model_sources::poll, &model_sources::balance_delta, &model_sources::unsent_cost,
               &model_sources::claiming,
               &model_sources::name_pending, &model_sources::pending_buckets,
               &model_sources::names_cap, &model_sources::wallet_read,
               &model_sources::claim_phase>(SRC, src);
}
const model_sources *model_engine_sources() { return &kEngines; }

void model_buyer_text(const char *addr, char out[24]) {
    size_t n = strlen(addr);
    if (n < 14)
        snprintf(out, 24, "%s", addr);
    else
        snprintf(out, 24, "%.6s\xE2\x80\xA6%s", addr, addr + n - 5);
}

void model_init(int demo, int64_t now) {
    memset(&M, 0, sizeof M);
    memset(&g_ms, 0, sizeof g_ms);
    g_ms.names_tip = -1;
    g_ms.sync_summary = -1;
    g_trace_count = 0;
    M.demo = demo;
    M.now = now;
    if (demo) {
        model_demo_load();
        return;
    }
    wallet_reload();
}

namespace {

void tick_status() {
    eng_status es;
    memset(&es, 0, sizeof es);
    SRC.status(&es);
    M.tip = es.tip;
    M.activation = es.activation;
    M.rate28 = es.rate;
    M.rate_year = es.rate_year;
    M.fee = es.fee;
    M.mtp = es.mtp;
    M.sync_started = es.started;
    // The height the network is known to have: the best a peer has (its greeting, or more it
    // has shown since, also while a run fetches past its greeting), or more that a peer of
    // ours says its own peers show it (it is catching up itself: the line goes further).
    const int64_t peer_height = es.line_height > es.peer_height ? es.line_height : es.peer_height;
    bool peer_known = peer_height > 0;
    M.syncing = es.in_progress || (peer_known && peer_height > es.tip);
    // Current only against a height a peer told: a run that ended well without one (its
    // peer still being greeted) has compared the chain with nothing, and a peer with no
    // block yet has nothing to compare with.
    M.synced = peer_known ? es.tip >= peer_height
                          : (es.peer_told && !es.peers_empty && !es.in_progress && es.last_result == 0);
    // How the last run ended stands until a run ends otherwise: a retry in progress does
    // not make a fault go away. A fault with the peers stands until a run connects to one
    // (a peer that lacked our blocks: until blocks come); from then on that run says how it goes.
    chain_state ended = es.last_result >= 0 ? chain_state_of(es.outcome, es.other_chain) : CHAIN_SYNCING;
    const int lifted_by = chain_state_lifted_by(ended);
    if (lifted_by && es.in_progress && es.run_progress >= lifted_by) ended = CHAIN_SYNCING;
    if (chain_state_fault(ended)) {
        M.chain = ended;
        M.synced = 0;
    } else if (!peer_known && es.peers_empty) {
        M.chain = CHAIN_PEER_EMPTY;
    } else {
        M.chain = !es.started && es.last_result < 0 ? CHAIN_STARTING : M.synced ? CHAIN_SYNCED : CHAIN_SYNCING;
    }
    // No engine runs in this instance: nothing syncs, whatever the file last held.
    if (M.db_in_use) {
        M.chain = CHAIN_DB_IN_USE;
        M.synced = M.syncing = 0;
    }
    snprintf(M.sync_line, sizeof M.sync_line, "%s", chain_state_fault(ended) ? es.line : "");
    snprintf(M.db_path, sizeof M.db_path, "%s", es.db_path);
    snprintf(M.coin, sizeof M.coin, "%s", es.coin);
    const int key = M.chain == CHAIN_STARTING ? CHAIN_SYNCING : M.chain;
    if (key != g_ms.sync_summary) {
        g_ms.sync_summary = key;
        chain_view v;
        chain_view_of(&v);
        const char *summary = M.chain == CHAIN_SYNCED ? "at tip" : chain_state_fault((chain_state)M.chain) ? v.word : "behind";
        fprintf(stderr, "sync: %s (height %lld, peer %lld)\n", summary, (long long)es.tip, (long long)peer_height);
    }
}

// A read the chain db failed (-1) changes nothing shown: 0 then, else 1.
int reload_names() {
    int cap = SRC.names_cap();
    if (cap < 1) cap = 1;
    if (cap > MODEL_MAX_NAMES) cap = MODEL_MAX_NAMES;
    int n = M.wallet_ready ? SRC.my_names(g_ms.wallet_hash, g_rows, cap) : 0;
    if (n < 0) return 0;
    if (n > cap) n = cap;
    M.names_capped = M.wallet_ready && n >= cap;
    M.name_count = n;
    for (int i = 0; i < n; i++) {
        const name_summary &r = g_rows[i];
        ModelName &m = M.names[i];
        memset(&m, 0, sizeof m);
        copy_name(m.name, sizeof m.name, r.name);
        m.lease_expiry = r.lease_expiry;
        m.value = 50000;
        m.state = model_state_of(r.st);
        switch (m.state) {
            case MS_RESERVED:
                m.expiry = r.reserve_expiry;
                break;
            case MS_OFFERED:
                m.offer_price = r.price;
                m.expiry = r.offer_expiry;
                buyer_short(r.buyer, m.buyer_short);
                break;
            case MS_LISTED:
                m.list_price = r.price;
                m.list_end = r.offer_expiry;
                break;
        }
    }
    return 1;
}

int reload_market() {
    int n = SRC.listings(g_rows, MODEL_MAX_LISTINGS);
    if (n < 0) return 0;
    if (n > MODEL_MAX_LISTINGS) n = MODEL_MAX_LISTINGS;
    M.listing_count = n;
    for (int i = 0; i < n; i++) {
        const name_summary &r = g_rows[i];
        ModelListing &l = M.listings[i];
        memset(&l, 0, sizeof l);
        copy_name(l.name, sizeof l.name, r.name);
        l.price = r.price;
        l.window_end = r.offer_expiry;
        l.own = M.wallet_ready && !memcmp(r.owner, g_ms.wallet_hash, 20);
        if (model_state_of(r.st) == MS_RESERVED) {
            l.reserve_expiry = r.reserve_expiry;
            bool mine = M.wallet_ready && !memcmp(r.buyer, g_ms.wallet_hash, 20);
            l.reserved_mine = mine;
            l.reserved_other = !mine;
        }
    }
    if (!M.wallet_ready) {
        M.offer_count = 0;
        return 1;
    }
    n = SRC.market_mine(g_ms.wallet_hash, g_rows, MODEL_MAX_NAMES);
    if (n < 0) return 0;
    M.offer_count = 0;
    for (int i = 0; i < n && i < MODEL_MAX_NAMES && M.offer_count < MODEL_MAX_OFFERS; i++) {
        const name_summary &r = g_rows[i];
        if (model_state_of(r.st) != MS_OFFERED) continue;
        ModelOffer &o = M.offers[M.offer_count++];
        memset(&o, 0, sizeof o);
        copy_name(o.name, sizeof o.name, r.name);
        o.price = r.price;
        o.expiry = r.offer_expiry;
    }
    return 1;
}

// Claim-pending rows follow the owned names; rebuilt every tick from the op queue.
void claim_rows() {
    int k = 0;
    for (int i = 0; i < M.name_count; i++)
        if (M.names[i].state != MS_CLAIMING) M.names[k++] = M.names[i];
    M.name_count = k;
    char claiming[8][WREQ_NAME_CAP];
    memset(claiming, 0, sizeof claiming);
    int n = SRC.claiming(claiming, 8);
    if (n > 8) n = 8;
    for (int c = 0; c < n && M.name_count < MODEL_MAX_NAMES; c++) {
        claiming[c][WREQ_NAME_CAP - 1] = 0;
        if (!claiming[c][0]) continue;
        bool present = false;
        for (int i = 0; i < M.name_count && !present; i++)
            present = !strcmp(M.names[i].name, claiming[c]);
        if (present) continue;
        ModelName &m = M.names[M.name_count++];
        memset(&m, 0, sizeof m);
        copy_name(m.name, sizeof m.name, claiming[c]);
        m.state = MS_CLAIMING;
        m.value = 50000;
        m.pending = 6;
        m.claim_phase = SRC.claim_phase(m.name);
    }
}

}  // namespace

void model_tick(int64_t now) {
    M.now = now;
    if (M.demo) return;
    if (wallet_reload()) fprintf(stderr, "model: wallet now %s\n", M.wallet_ready ? M.address : "(none)");
    tick_status();
    SRC.poll(M.tip, now);
    if (M.wallet_ready) {
        // The chain's balance and what is in flight from one view: a block folded after the
        // poll looked would count its transactions twice (spent in the chain and in flight)
        // until the next tick. Then the poll retires them first and the balance is read again.
        int64_t chain = -1, delta = 0, unsent = 0;
        for (int pass = 0; pass < 3; pass++) {
            chain = SRC.balance(g_ms.wallet_hash);
            delta = SRC.balance_delta();
            unsent = SRC.unsent_cost();
            eng_status again;
            memset(&again, 0, sizeof again);
            SRC.status(&again);
            if (again.tip == M.tip) break;
            tick_status();
            SRC.poll(M.tip, now);
        }
        if (chain >= 0) {  // else the last one read stays
            M.balance = chain + delta;
            M.unsent = unsent > 0 ? unsent : 0;
        }
        M.incoming = SRC.incoming(g_ms.wallet_hash);
    } else {
        M.incoming = 0;
    }
    // Lists the chain db could not read stay as they were and are read again next tick.
    if (M.tip != g_ms.names_tip) {
        const int names = reload_names(), market = reload_market();  // both, whatever one gives
        if (names && market) g_ms.names_tip = M.tip;
    }
    claim_rows();
    model_refresh_pending();
}

void model_refresh_pending() {
    if (M.demo) return;
    for (int i = 0; i < M.name_count; i++) {
        ModelName &m = M.names[i];
        if (m.state == MS_CLAIMING) continue;
        m.pending = SRC.name_pending(m.name);
        pend_trace("name", m.name, m.pending);
    }
    for (int i = 0; i < M.listing_count; i++) {
        ModelListing &l = M.listings[i];
        l.pending = SRC.name_pending(l.name);
        pend_trace("list", l.name, l.pending);
    }
    for (int i = 0; i < M.offer_count; i++) M.offers[i].pending = SRC.name_pending(M.offers[i].name);
}

int model_tip(int64_t *tip, int64_t *activation) {
    if (tip) *tip = M.tip;
    if (activation) *activation = M.activation;
    return M.tip > 0;
}

int64_t model_fee_k() {
    if (M.demo || M.fee <= FEE_FLOOR) return FEE_FLOOR;
    return M.fee;
}

void pend_trace(const char *kind, const char *name, int pending) {
    static int enabled = -1;
    if (enabled < 0) enabled = getenv("OPS_TRACE") != nullptr;
    if (!enabled || !name) return;
    char key[24];
    snprintf(key, sizeof key, "%s", name);
    for (int i = 0; i < g_trace_count; i++) {
        if (strcmp(g_trace[i].name, key) != 0) continue;
        if (g_trace[i].pending != pending) {
            fprintf(stderr, "[pend] %s %-16s %d->%d buckets=0x%02x\n", kind, name, g_trace[i].pending,
                    pending, (unsigned)SRC.pending_buckets(name) & 0xff);
            g_trace[i].pending = pending;
        }
        return;
    }
    if (g_trace_count < 64) {
        memcpy(g_trace[g_trace_count].name, key, sizeof key);
        g_trace[g_trace_count].pending = pending;
        g_trace_count++;
    }
}

namespace {
ModelName demo_name(const char *name, int state, int64_t lease, int64_t value) {
    ModelName m;
    memset(&m, 0, sizeof m);
    copy_name(m.name, sizeof m.name, name);
    m.state = state;
    m.lease_expiry = lease;
    m.value = value;
    return m;
}

ModelListing demo_listing(const char *name, int64_t price, int64_t end) {
    ModelListing l;
    memset(&l, 0, sizeof l);
    copy_name(l.name, sizeof l.name, name);
    l.price = price;
    l.window_end = end;
    return l;
}
}  // namespace

// Fixture values as the screens and checks know them. The address does not pass
// Base58Check and 13 x 239,230 is not 3,110,000: both are kept as they are.
void model_demo_load() {
    const int64_t now = M.now;
    M.wallet_ready = 1;
    M.balance = 1240100000;
    copy_name(M.address, sizeof M.address, "PuCysJ8kR2mT4vN9wQxL7bZaH3dF6gY1hFL");

    M.name_count = 0;
    // Leases from the moment the demo starts, so that they never lie in the past: a long one,
    // and one inside the 30 days of "renew soon" (12 whole days left, 353 to renew).
    M.names[M.name_count++] = demo_name("korbs-list", MS_OWNED, now + DEMO_KORBS_LEASE, 120000000);
    M.names[M.name_count++] = demo_name("doge-p2p", MS_OWNED, now + DEMO_DOGE_LEASE, 80000000);
    ModelName wow = demo_name("wow", MS_LISTED, now + 11059200, 4000000000);
    wow.list_price = 4000000000;
    wow.list_end = now + 432000;
    M.names[M.name_count++] = wow;
    ModelName rare = demo_name("rare-vexo", MS_RESERVED, now + 17539200, 2600000000);
    rare.expiry = now + 14820;
    M.names[M.name_count++] = rare;
    ModelName moon = demo_name("moon", MS_OFFERED, now + 25920000, 12000000000);
    copy_name(moon.buyer_short, sizeof moon.buyer_short, "Pk9wZa\xE2\x80\xA6" "4mQrT");
    moon.offer_price = 12000000000;
    moon.expiry = now + 6480;
    M.names[M.name_count++] = moon;
    M.names_capped = 0;

    M.listing_count = 0;
    M.listings[M.listing_count++] = demo_listing("vexo", 120000000000, now + 187200);
    M.listings[M.listing_count++] = demo_listing("gm", 42000000000, now + 21600);
    ModelListing based = demo_listing("based", 30000000000, now + 86400);
    based.reserved_other = 1;
    based.reserve_expiry = now + 2400;
    M.listings[M.listing_count++] = based;
    M.listings[M.listing_count++] = demo_listing("wagmi", 7500000000, now + 432000);
    ModelListing own = demo_listing("wow", 4000000000, now + 432000);
    own.own = 1;
    M.listings[M.listing_count++] = own;

    M.offer_count = 0;
    ModelOffer &o = M.offers[M.offer_count++];
    memset(&o, 0, sizeof o);
    copy_name(o.name, sizeof o.name, "lucky-number");
    o.price = 8800000000;
    o.expiry = now + 5220;

    M.tip = 4213882;
    M.rate28 = 239230;
    M.rate_year = 3110000;
    M.sync_started = 1;
    M.synced = 1;
    M.chain = CHAIN_SYNCED;
}
