#include "indexer/sync.h"

#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_sql.h"
#include "indexer/chaindb_verify.h"
#include "indexer/indexer.h"
#include "indexer/p2p_wire.h"
#include "indexer/serve.h"
#include "indexer/serve_store.h"
#include "indexer/snapshot.h"
#include "indexer/sync_run.h"
#include "statemachine/sm_commit.h"

using namespace sync_detail;

namespace {

constexpr const char kUsage[] = "usage: sync <doge|vxo|testnet|regtest> <db> [peers=127.0.0.1|auto] [activation]";

// ---- the phases of one run ----
// Each returns 1 when the run goes on, 0 when it ended (the outcome is then in the report).

// Arguments: a run must know its coin before it touches a db, and a negative activation
// (a number the command could not read) is the caller's mistake, said as usage.
int phase_args(Run &r, const sync_params *p) {
    if (!p || !p->coin || !p->db_path) return r.end(SYNC_USAGE, "%s", kUsage);
    r.coin = find_coin(p->coin);
    if (!r.coin) return r.end(SYNC_UNKNOWN_COIN, "unknown coin %s", p->coin);
    if (p->has_activation && p->activation < 0) return r.end(SYNC_USAGE, "%s", kUsage);
    // A port that does not parse would otherwise become part of the host name dialled.
    char why[160];
    if (p->peers && !net_peer_list_check(p->peers, why, sizeof why)) return r.end(SYNC_USAGE, "%s", why);
    return 1;
}

// What the open phase read for the repair phase.
struct Opened {
    int64_t proj = -1;       // the projection's height (-1 none)
};

// Opening: the db, its state, rate ring and sync position are read back in full before the
// run writes anything, so a run that stops here leaves the file as it found it.
int phase_open(Run &r, const sync_params *p, Opened &o) {
    const char *path = p->db_path;
    r.db = idx_db_open(path);
    if (!r.db) {
        // Growing the WAL index on a full disk fails at open: say the disk, not just the file.
        if (idx_db_full_seen()) return r.end(SYNC_DB_UNOPENABLE, "cannot open %s: database or disk is full", path);
        return r.end(SYNC_DB_UNOPENABLE, "cannot open %s: %s", path, idx_db_open_why());
    }
    if (idx_db_readonly(r.db)) return r.end(SYNC_DB_READONLY, "chain db %s is read-only", path);
    // Another writer's change is finished before this run reads the tip, and nothing this run
    // judges or mends below is another's change half made.
    if (!r.writer.take(r.db, &idx_sync_stop)) {
        if (!idx_sync_stop.load()) return r.db_ok() ? 1 : 0;
        idx_db_fault_clear();
        return r.done(SYNC_STOPPED);
    }
    // Damage anywhere is found before the run writes anything, on every run, and the mend
    // carries out each kind's answer there (chaindb_verify.h), the name projection's rebuild
    // included.
    idx_mends checked;
    const idx_verdict verdict =
        idx_chaindb_verify_sync(r.db, r.coin, p->has_activation ? p->activation : r.coin->activation, &checked);
    take_mends(r, checked);
    if (checked.has(IDX_MEND_PROJECTION)) r.rep->rebuilt = 1;
    if (!idx_verdict_ok(verdict))
        return r.db_ok() ? r.end(SYNC_DB_FAILED, "chain db damaged: file: the check could not run") : 0;
    self_nonce_gen();
    const idx_coin *coin = r.coin;

    // Activation: the database's value wins.
    // Never re-pinned over a damaged value.
    if (!r.write([&] { r.activation = idx_db_get_activation(r.db, p->has_activation ? p->activation : coin->activation); }))
        return 0;
    if (p->has_activation && p->activation != r.activation)
        r.say("note: db pins activation %" PRId64 "; ignoring CLI %" PRId64 "\n", r.activation, p->activation);

    r.st = sm_new(r.activation);
    r.ring = oracle_new();
    if (!r.st || !r.ring) return r.end(SYNC_DB_UNOPENABLE, "cannot open %s", path);
    oracle_set_subsidy(r.ring, coin->subsidy);
    // Whole, or rebuilt by the mend above: a projection that still does not load is the run's
    // fault line.
    if (idx_db_load_state_checked(r.db, r.st) < 0)
        return r.db_ok() ? r.end(SYNC_DB_FAILED, "chain db damaged: names: the rows cannot be loaded") : 0;
    if (idx_db_oracle_warm(r.db, r.ring) < 0) {
        // A short ring folds with a wrong median time and rate.
        if (r.db_ok())
            return r.end(SYNC_DB_FAILED, "cannot read the stored blocks back into the rate ring \xE2\x80\x94 stopping");
        return 0;
    }

    // Sync position.
    int synced = idx_db_load_sync(r.db, &r.tip, r.tip_hash);
    o.proj = synced >= 0 ? idx_db_projected_height(r.db) : -1;
    if (!r.db_ok()) return 0;
    if (!synced) {
        r.tip = coin->checkpoint_height;
        memcpy(r.tip_hash, coin->checkpoint_hash, 32);
        if (!r.write([&] { idx_db_epochs_mark(r.db, 0); })) return 0;
    }
    r.mark_stored();
    return 1;
}

// Crash repair: a crash can leave the chain ahead of the projection; it is set back to the
// projection before anything is folded on it (a damaged projection the mend has rebuilt
// already), and only then are the activation and subsidy pinned.
int phase_repair(Run &r, const Opened &o) {
    const idx_coin *coin = r.coin;
    if (o.proj >= 0 && o.proj < r.tip) {
        r.say("recovery: sync height %" PRId64 " is ahead of the projection %" PRId64
              " (prior crash) \xE2\x80\x94 resuming from %" PRId64 "\n", r.tip, o.proj, o.proj);
        r.set_tip(o.proj < coin->checkpoint_height ? coin->checkpoint_height : o.proj);
        r.rep->recovered_from = r.tip;
        // Rows above the projection go too: a block connected there again may differ
        // from the one before the crash, and a stale replay row would fold into the state.
        if (!r.write([&] { idx_sync_repair(r.db, r.ring, r.tip, r.tip_hash); })) return 0;
        r.save();
        if (!r.db_ok()) return 0;
    }

    // Pinned only once everything above read back and the state stands: a run that stops
    // before writes nothing. The ring keeps the coin's subsidy, which is what is stored here.
    if (!r.write([&] { idx_db_set_activation(r.db, r.activation); }) ||
        !r.write([&] { idx_db_set_subsidy(r.db, coin->subsidy); }))
        return 0;
    return 1;
}

// Re-walk plan: an address began to be watched after blocks that may pay it were synced
// (the rebuild mark), or the one-time re-check of the wallet's spends is owed. Both are
// walked from a peer's copies of our own blocks once one is reached: nothing is rolled
// back, so the names and the chain stay as they are meanwhile. Here the run only works out
// from where, or clears what is owed when nothing was synced that could hold it.
int phase_rewalk_plan(Run &r) {
    const int64_t cp = r.coin->checkpoint_height;
    int64_t walked = -1;
    int rb = idx_db_rebuild_get(r.db, &walked);
    if (rb == 1) r.rebuild_mark = -1;
    if (rb == 2) r.rebuild_mark = walked;
    int64_t from = -1;
    if (rb == 1) from = cp + 1;
    if (rb == 2) from = walked + 1 > cp + 1 ? walked + 1 : cp + 1;
    int flag = idx_db_flag_get(r.db, "wallet_rewalk_v1");
    if (flag == 0) {
        int64_t u = idx_db_utxo_min_unspent(r.db);
        r.rewalk_flag = true;
        if (u >= 1) {
            int64_t back = u - 1 > cp ? u - 1 : cp;
            if (back + 1 <= r.tip && (from < 0 || back + 1 < from)) from = back + 1;
        }
    }
    if (!r.db_ok()) return 0;
    if (from > r.tip || r.tip <= cp) {
        // Nothing synced above it: nothing to walk.
        if (r.rebuild_mark != -2) r.write([&] { idx_db_rebuild_clear(r.db, r.rebuild_mark); });
        if (r.rewalk_flag) r.write([&] { idx_db_flag_set(r.db, "wallet_rewalk_v1"); });
        r.rebuild_mark = -2;
        r.rewalk_flag = false;
    } else if (from >= 0) {
        r.walk_from = from;
    } else if (r.rewalk_flag) {
        r.write([&] { idx_db_flag_set(r.db, "wallet_rewalk_v1"); });  // no unspent output to re-check
        r.rewalk_flag = false;
    }
    return r.db_ok() ? 1 : 0;
}

// Stage: the blocks the serve loop received are folded before any peer is dialled, and a
// chain current with the serve loop's peers and lately confirmed so (the 900-second rule)
// needs no network pass at all.
int phase_stage(Run &r, const sync_params *p) {
    r.st->height = r.tip;
    char ss_path[4096];
    if (serve_store_path(p->db_path, r.coin->code, ss_path, sizeof ss_path)) r.ss = serve_store_open(ss_path);
    idx_connect_init(&r.ctx, r.st, r.db, r.ring, r.ss);
    r.st = nullptr;  // the context holds it now

    int64_t now = net_now();
    int folded_any = 0;
    if (r.ss && !idx_sync_stop.load()) {
        if (!fold_staged(r, &folded_any)) return r.done(SYNC_DB_FAILED);
    }
    if (folded_any) {
        r.project();
        s_parity.store(net_now());
    } else if (s_parity.load() == 0) {
        s_parity.store(now);
    }
    if (!r.db_ok()) return 0;
    // A walk owed from before the tip the stage just moved: it covers the staged blocks too
    // (they were connected with the watch list, so walking them again changes nothing).

    static thread_local conn_record recs[CONN_SNAPSHOT_MAX];
    int nrec = idx_serve_conns(recs, CONN_SNAPSHOT_MAX);
    int64_t best = 0;
    int at = -1;
    for (int i = 0; i < nrec; i++) {
        peer_tip t;
        if (recs[i].connected && recs[i].handshaken && peer_tip_get(recs[i].tip_key, &t) &&
            peer_tip_height(t) > best) {
            best = peer_tip_height(t);
            at = i;
        }
    }
    now = net_now();
    if (best > 0 && r.tip >= best && serve_store_stage_pending(r.ss) <= 0 && now - s_parity.load() <= kParityWindow &&
        r.walk_from < 0) {
        snprintf(r.peer, sizeof r.peer, "%.*s", int(sizeof r.peer) - 1, recs[at].peer);
        r.peer_height = best;
        return r.done(SYNC_CURRENT);
    }
    return 1;
}
void run_phases(Run &r, const sync_params *p) {
    Opened o;
    Handshake used;
    // A chain db failure that a phase let pass still ends the run before the next phase.
    if (phase_args(r, p) && phase_open(r, p, o) && r.db_ok() && phase_repair(r, o) && r.db_ok() &&
        phase_rewalk_plan(r) && r.db_ok() && phase_stage(r, p) && r.db_ok() && phase_choose_peer(r, p, &used) &&
        r.db_ok() && phase_fill_headers(r) && r.db_ok())
        phase_block_loop(r, p, used);
}

void report_clear(sync_report *rep) {
    memset(rep, 0, sizeof *rep);
    rep->outcome = SYNC_DB_FAILED;
    rep->tip = -1;
    rep->recovered_from = -1;
    rep->rewalk_from = -1;
    rep->rewalk_to = -1;
}

}  // namespace

int sync_status(sync_outcome o) {
    // No default: a new outcome does not compile until it is given its status here.
    switch (o) {
        case SYNC_CAUGHT_UP: case SYNC_STOPPED: case SYNC_CURRENT: case SYNC_HELD: case SYNC_HELD_GREETING:
            return 0;
        case SYNC_USAGE: case SYNC_UNKNOWN_COIN:
            return 2;
        case SYNC_NO_PEER: case SYNC_NO_PEER_KNOWN: case SYNC_DB_UNOPENABLE: case SYNC_DB_READONLY:
        case SYNC_DB_FAILED: case SYNC_DB_DAMAGED: case SYNC_DISK_FULL: case SYNC_PEER_ABANDONED:
        case SYNC_PEER_LOST: case SYNC_PEER_CANNOT_SERVE: case SYNC_ROLLBACK_FAILED:
            return 1;
    }
    return 1;  // a value outside the enum
}

int sync_once(const sync_params *p, sync_report *rep) {
    sync_report scratch;
    if (!rep) rep = &scratch;
    report_clear(rep);
    signal(SIGPIPE, SIG_IGN);
    // Faults are noted per thread, and the application runs sync again and again on one.
    idx_db_fault_clear();
    idx_db_full_clear();
    idx_sync_run_progress.store(0);
    {
        Run r;
        r.rep = rep;
        run_phases(r, p);
        if (r.tip_known) {
            // What the db holds: blocks in memory that were never written do not count.
            const bool unwritten = r.failed();
            rep->tip = unwritten ? r.stored_tip : r.tip;
            memcpy(rep->tip_hash, unwritten ? r.stored_hash : r.tip_hash, 32);
        }
        snprintf(rep->peer, sizeof rep->peer, "%s", r.peer);
        rep->peer_height = r.peer_height;
    }
    // A chain db failure noted on the way is the line the run ends with.
    char line[300];
    if (sync_status(rep->outcome) != 2 && idx_db_fault(line, sizeof line)) {
        line_end(rep, SYNC_DB_FAILED, "%s", line);
    }
    if (sync_status(rep->outcome) == 1 && idx_db_full_seen()) rep->outcome = SYNC_DISK_FULL;
    if (rep->outcome == SYNC_DB_FAILED && idx_db_fault_damaged()) rep->outcome = SYNC_DB_DAMAGED;
    idx_db_fault_clear();
    return sync_status(rep->outcome);
}

int cmd_sync(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    sync_params p{};
    p.coin = argv[2];
    p.db_path = argv[3];
    // An empty list names no peer, as "auto" does.
    p.peers = argc > 4 ? (argv[4][0] ? argv[4] : "auto") : nullptr;
    if (argc > 5) {
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(argv[5], &end, 10);
        p.has_activation = 1;
        // A number it cannot read is passed as a negative one: sync_once says usage, after
        // the coin (an unknown coin is said first).
        p.activation = !argv[5][0] || *end || errno || v < 0 ? -1 : v;
    }
    p.digest = 1;
    sync_report r;
    int rc = sync_once(&p, &r);
    // Caught up: the line, then the digests of the state it ended on. A failure after them
    // (a write that failed at the very end) printed those already, and its line comes last.
    if (r.has_digest && r.outcome != SYNC_CAUGHT_UP) idx_print_digest_pair(r.state_digest, r.state_ecmh);
    if (r.line[0]) fprintf(stderr, "%s\n", r.line);
    if (r.has_digest && r.outcome == SYNC_CAUGHT_UP) idx_print_digest_pair(r.state_digest, r.state_ecmh);
    return rc;
}
