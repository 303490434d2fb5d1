// Scenes of the frame: every view with an empty model, the status bar in each state, both
// popups in demo and live mode, one dialog per border colour (stand-in dialogs), a refused
// confirm. Named after VEXONET_OPEN tokens where one exists ("balance").
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/update.h"
#include "model/chain_status.h"
#include "model/model.h"
#include "tests/ui/ui_shot.h"
#include "ui/drawkit.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"

namespace {

void net(int mesh, int resolver, int gateway) {
    ui_net_status s{mesh, mesh ? 5 : 0, resolver, 15353, gateway, 8443};
    ui_net_standin_set(&s);
}

void op_state(int state, const char *label, const char *msg, int echo, int dry) {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    g_ops.status = op_status{};
    g_ops.status.state = state;
    snprintf(g_ops.status.label, sizeof g_ops.status.label, "%s", label);
    snprintf(g_ops.status.msg, sizeof g_ops.status.msg, "%s", msg);
    snprintf(g_ops.status.txid, sizeof g_ops.status.txid, "%s",
             "5f2c9a1be04d77c3a9e1f0b2c4d6e8fa11223344556677889900aabbccddeeff");
    g_ops.status.echo = echo;
    g_ops.status.dry_run = dry;
}

void release_known(const char *ver) {
    UpdateCheck &u = update_record();
    std::lock_guard<std::mutex> lk(u.mu);
    snprintf(u.latest, sizeof u.latest, "%s", ver);
}

// A live-looking model: synced at a tip, a balance and an address.
void live_model() {
    model_init(0, (int64_t)time(nullptr));
    M.tip = 2481907;
    M.synced = 1;
    M.sync_started = 1;
    M.balance = 734250000000;
    M.rate28 = 1000000;
    M.rate_year = 13035714;
    snprintf(M.address, sizeof M.address, "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFN");
}

void fresh(int demo) {
    Ui = UiState{};
    ui_frame_reset();
    op_state(0, "", "", 0, 0);
    release_known("");
    net(1, 1, 1);
    if (demo)
        model_init(1, (int64_t)time(nullptr));
    else
        live_model();
}

int take(tk_ctx *c, float w, float h, int frame) {
    ui_frame_draw(c, w, h);
    return frame >= 3 ? SHOT_TAKE : SHOT_CONTINUE;
}

// Views with an empty model.
template <int V>
int view_scene(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        model_init(0, (int64_t)time(nullptr));
        Ui.view = V;
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("frame-discover", view_scene<VIEW_DISCOVER>);
UI_SHOT_SCENE("frame-names", view_scene<VIEW_NAMES>);
UI_SHOT_SCENE("frame-market", view_scene<VIEW_MARKET>);
UI_SHOT_SCENE("frame-receive", view_scene<VIEW_RECEIVE>);
UI_SHOT_SCENE("frame-send", view_scene<VIEW_SEND>);
UI_SHOT_SCENE("frame-dns", view_scene<VIEW_DNS>);
UI_SHOT_SCENE("frame-ssl", view_scene<VIEW_SSL>);
UI_SHOT_SCENE("frame-peers", view_scene<VIEW_PEERS>);
UI_SHOT_SCENE("frame-settings", view_scene<VIEW_SETTINGS>);

// The contrast audit's own case: a row with the check box as My Names outlined it before its
// edge was raised ((54,58,44) on the row's (30,32,25)), one at the control edge colour, and
// a switch that draws no edge of its shape at all.
template <int FAINT>
int audit_controls(tk_ctx *c, float w, float h, int frame) {
    (void)h;
    const tk_rect row = {12, 100, w - 24, 52}, old_box = {24, 117, 18, 18}, new_box = {54, 117, 18, 18};
    dk_fill(c, tk_rgb(30, 32, 25), row, 8);
    dk_control(c, "edge check box", new_box);
    dk_line_rect(c, COL_EDGE, new_box, 4);
    if (FAINT == 1) {
        dk_control(c, "old check box", old_box);
        dk_line_rect(c, tk_rgb(54, 58, 44), old_box, 4);
    }
    if (FAINT == 2) {
        dk_control(c, "bare switch", {200, 118, 30, 16});
        dk_fill(c, tk_rgb(159, 168, 135), {203, 121, 10, 10}, 5);  // a knob, no track
    }
    dk_text(c, FONT_MONO_MEDIUM, COL_BRIGHT, "faint.vexo", 84, 108);
    return frame >= 2 ? SHOT_TAKE : SHOT_CONTINUE;
}
UI_SHOT_SCENE("audit-edge", audit_controls<0>);
UI_SHOT_SCENE("audit-faint", audit_controls<1>);
UI_SHOT_SCENE("audit-bare", audit_controls<2>);
UI_SHOT_SCENE("frame-view9", view_scene<9>);

// Status bar states on a live-looking model.
int status_building(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        op_state(1, "renew 3 names", "", 0, 0);
    }
    return take(c, w, h, frame);
}
int status_sent(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        op_state(2, "send 12.5 Ꝟ", "", 1, 0);
        M.incoming = 250000000;
    }
    return take(c, w, h, frame);
}
int status_failed(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        op_state(3, "transfer 4 names", "the peer refused the transaction: min relay fee not met", 0, 0);
    }
    return take(c, w, h, frame);
}
int status_parked(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.claims[0].active = 1;
    }
    int r = take(c, w, h, frame);
    if (r == SHOT_TAKE) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.claims[0].active = 0;
    }
    return r;
}
int status_degraded(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        net(1, 1, 0);
    }
    return take(c, w, h, frame);
}
int status_release(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        release_known("0.3.0");
    }
    return take(c, w, h, frame);
}
int status_idle(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) fresh(0);
    return take(c, w, h, frame);
}
// A long failure in a narrow window ends in "…".
int status_narrow(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        op_state(3, "überweisung", "ééééé ✓✓✓✓ ÄÖÜ ⏳ → ßßß — a long reason that cannot fit", 0, 0);
    }
    ui_frame_draw(c, w < 380 ? w : 380, h);
    return frame >= 3 ? SHOT_TAKE : SHOT_CONTINUE;
}
// The chain's faults: the bar, and the status popup a click on it opens (what happened and
// what to do). The run's own line as the engine hands it over.
template <int STATE, int POPUP>
int status_chain(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        M.chain = STATE;
        M.synced = 0;
        // A path with a space where the popup gives a command to paste.
        snprintf(M.db_path, sizeof M.db_path, "%s",
                 STATE == CHAIN_NO_PEER_KNOWN ? "/home/ada/VexoNet data/vxo.db" : "/home/ada/.vexonet/vxo.db");
        snprintf(M.coin, sizeof M.coin, "vxo");
        const char *line = STATE == CHAIN_DB_DAMAGED      ? "chain db damaged: blocks: database disk image is malformed"
                           : STATE == CHAIN_DB_UNOPENABLE ? "cannot open /home/ada/.vexonet/vxo.db"
                           : STATE == CHAIN_OTHER_CHAIN   ? "no peer of this chain: 3 of 3 candidates on another chain"
                           : STATE == CHAIN_UNREACHABLE   ? "no peer reachable (10 candidates)"
                           : STATE == CHAIN_NO_PEER_KNOWN
                               ? "no peer known (none named, none met before, no seed host for vxo)"
                           : STATE == CHAIN_CANNOT_SERVE
                               ? "peer 10.0.0.2:33874 cannot serve the blocks after height 200 (it announces height "
                                 "240) — sync incomplete"
                           : STATE == CHAIN_DISK_FULL
                               ? "cannot commit blocks 2481908..2481950: database or disk is full — stopping"
                               : "";
        snprintf(M.sync_line, sizeof M.sync_line, "%s", line);
        if (POPUP) ui_popup_open(POPUP_STATUS, {0, h - 24, w, 24});
    }
    return take(c, w, h, frame);
}
// A parked claim whose commit is in a block and whose claim no peer took yet.
int status_claim_due(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.claims[0].active = 1;
        g_ops.claims[0].claim_due = 1;
    }
    int r = take(c, w, h, frame);
    if (r == SHOT_TAKE) {
        std::lock_guard<std::mutex> lk(g_ops.mu);
        g_ops.claims[0] = ops_park_claim{};
    }
    return r;
}
// A failure too long for the bar: cut after a word; the popup reads it whole.
template <int POPUP>
int status_cut(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        op_state(3, "transfer 4 names",
                 "not sent — the peer refused it or none answered; the launch log has the peer's own words", 0, 0);
        if (POPUP) ui_popup_open(POPUP_STATUS, {0, h - 24, w, 24});
    }
    return take(c, w, h, frame);
}
// The balance popup's sync row on a damaged chain db.
int balance_damaged(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        M.chain = CHAIN_DB_DAMAGED;
        M.synced = 0;
        Ui.popup_anchor = {w - 16 - 150, 45, 150, 28};
    }
    if (frame == 1) ui_popup_open(POPUP_BALANCE, Ui.popup_anchor);
    return take(c, w, h, frame);
}
// Claim rows, one per phase: what of each claim went out.
int names_claims(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        Ui.view = VIEW_NAMES;
        const struct {
            const char *name;
            int phase;
        } rows[] = {{"queued-claim", CLAIM_PHASE_QUEUED},       {"unsent-commit", CLAIM_PHASE_COMMIT_UNSENT},
                    {"sent-commit", CLAIM_PHASE_COMMIT_SENT},   {"due-claim", CLAIM_PHASE_CLAIM_DUE},
                    {"sent-claim", CLAIM_PHASE_CLAIM_SENT}};
        M.name_count = 0;
        for (const auto &r : rows) {
            ModelName &m = M.names[M.name_count++];
            m = ModelName{};
            snprintf(m.name, sizeof m.name, "%s", r.name);
            m.state = MS_CLAIMING;
            m.pending = 6;
            m.claim_phase = r.phase;
        }
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("status-chain-damaged", (status_chain<CHAIN_DB_DAMAGED, 0>));
UI_SHOT_SCENE("status-chain-damaged-popup", (status_chain<CHAIN_DB_DAMAGED, 1>));
UI_SHOT_SCENE("status-chain-unopenable-popup", (status_chain<CHAIN_DB_UNOPENABLE, 1>));
UI_SHOT_SCENE("status-chain-readonly-popup", (status_chain<CHAIN_DB_READONLY, 1>));
UI_SHOT_SCENE("status-chain-dberror-popup", (status_chain<CHAIN_DB_FAILED, 1>));
UI_SHOT_SCENE("status-chain-other-popup", (status_chain<CHAIN_OTHER_CHAIN, 1>));
UI_SHOT_SCENE("status-chain-unreachable-popup", (status_chain<CHAIN_UNREACHABLE, 1>));
UI_SHOT_SCENE("status-chain-diskfull-popup", (status_chain<CHAIN_DISK_FULL, 1>));
UI_SHOT_SCENE("status-chain-peerbad-popup", (status_chain<CHAIN_PEER_BAD, 1>));
UI_SHOT_SCENE("status-chain-peerlost-popup", (status_chain<CHAIN_PEER_LOST, 1>));
UI_SHOT_SCENE("status-chain-cannotserve-popup", (status_chain<CHAIN_CANNOT_SERVE, 1>));
UI_SHOT_SCENE("status-chain-rollback-popup", (status_chain<CHAIN_ROLLBACK_FAILED, 1>));
UI_SHOT_SCENE("status-chain-broken-popup", (status_chain<CHAIN_SYNC_BROKEN, 1>));
UI_SHOT_SCENE("status-chain-nopeer-popup", (status_chain<CHAIN_NO_PEER_KNOWN, 1>));
UI_SHOT_SCENE("status-claim-due", status_claim_due);
UI_SHOT_SCENE("status-cut", status_cut<0>);
UI_SHOT_SCENE("status-cut-popup", status_cut<1>);
UI_SHOT_SCENE("balance-live-damaged", balance_damaged);
// A claim being built with its peer silent: its cost is spoken for, not shown spent.
int balance_unsent(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        M.unsent = 100013;
        M.balance -= M.unsent;
        Ui.popup_anchor = {w - 16 - 150, 45, 150, 28};
        op_state(1, "claim 'quiet'", "", 0, 0);
    }
    if (frame == 1) ui_popup_open(POPUP_BALANCE, Ui.popup_anchor);
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("balance-live-unsent", balance_unsent);
UI_SHOT_SCENE("names-claims", names_claims);
UI_SHOT_SCENE("status-building", status_building);
UI_SHOT_SCENE("status-sent", status_sent);
UI_SHOT_SCENE("status-failed", status_failed);
UI_SHOT_SCENE("status-parked", status_parked);
UI_SHOT_SCENE("status-degraded", status_degraded);
UI_SHOT_SCENE("status-release", status_release);
UI_SHOT_SCENE("status-idle", status_idle);
UI_SHOT_SCENE("status-narrow", status_narrow);

// Popups.
int popup_balance(tk_ctx *c, float w, float h, int frame, int demo) {
    if (frame == 0) fresh(demo);
    if (frame == 1) ui_popup_open(POPUP_BALANCE, Ui.popup_anchor);
    if (frame == 0) {
        // The chip stores its rectangle when clicked; place the anchor where the chip is drawn.
        Ui.popup_anchor = {w - 16 - 150, 45, 150, 28};
    }
    return take(c, w, h, frame);
}
int balance_demo(tk_ctx *c, float w, float h, int frame) { return popup_balance(c, w, h, frame, 1); }
int balance_live(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) net(1, 1, 0);
    int r = popup_balance(c, w, h, frame, 0);
    if (frame == 0) net(1, 1, 0);
    return r;
}
int selection(tk_ctx *c, float w, float h, int frame, int demo) {
    if (frame == 0) {
        fresh(demo);
        if (!demo) {
            M.name_count = 3;
            for (int i = 0; i < 3; i++) {
                snprintf(M.names[i].name, sizeof M.names[i].name, "name-%d", i);
                M.names[i].state = i == 2 ? MS_LISTED : MS_OWNED;
            }
        }
        for (int i = 0; i < 3; i++) ui_sel_set(i, 1);
        Ui.view = VIEW_NAMES;
        ui_popup_open(POPUP_SELECTION, {w - 120, 300, 80, 30});
    }
    return take(c, w, h, frame);
}
int selection_demo(tk_ctx *c, float w, float h, int frame) { return selection(c, w, h, frame, 1); }
int selection_live(tk_ctx *c, float w, float h, int frame) { return selection(c, w, h, frame, 0); }
// Only listed or pending rows selected: both counts 0, greyed.
int selection_none(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(1);
        ui_sel_set(2, 1);
        ui_sel_set(3, 1);
        Ui.view = VIEW_NAMES;
        ui_popup_open(POPUP_SELECTION, {w - 120, 300, 80, 30});
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("balance", balance_demo);
UI_SHOT_SCENE("balance-live", balance_live);
UI_SHOT_SCENE("selection-demo", selection_demo);
UI_SHOT_SCENE("selection-live", selection_live);
UI_SHOT_SCENE("selection-none", selection_none);

// One dialog per border colour, each opened as a user opens it (through its opener, on the
// demo fixtures): renew, release, a bid and an offer to pay; the consent dialog and the
// database-in-use notice.
template <int ID>
int dialog_scene(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(1);
        Ui.view = VIEW_NAMES;
        switch (ID) {
        case DLG_RENEW: ui_open_renew(1); break;
        case DLG_RELEASE: ui_open_release(0); break;
        case DLG_RESERVE: ui_open_reserve(0); break;
        case DLG_PAYOFFER: ui_open_payoffer(0); break;
        case DLG_CONSENT: ui_open_consent(0); break;
        default: ui_open_already_open(); break;
        }
    }
    return take(c, w, h, frame);
}
UI_SHOT_SCENE("dialog-standard", dialog_scene<DLG_RENEW>);
UI_SHOT_SCENE("dialog-warning", dialog_scene<DLG_RELEASE>);
UI_SHOT_SCENE("dialog-accent", dialog_scene<DLG_RESERVE>);
UI_SHOT_SCENE("dialog-pale", dialog_scene<DLG_PAYOFFER>);
UI_SHOT_SCENE("dialog-consent", dialog_scene<DLG_CONSENT>);
UI_SHOT_SCENE("dialog-darkwarn", dialog_scene<DLG_ALREADY_OPEN>);

// A dialog whose confirm the op queue refused: the reason line, confirm disabled.
void refused_dialog(tk_ctx *c, tk_rect win) {
    dlg_frame f = dlg_begin(c, win, DLG_BATCH_TRANSFER, 150, nullptr);
    dlg_title(c, &f, "Transfer 3 names", nullptr);
    float y = f.y + 12;
    ui_kv_row(c, "to", "PYCrE7…vRBFN", COL_DIM, COL_TEXT, f.x0, f.x1, y);
    if (dlg_footer(c, &f, "Transfer all 3") == 2) dlg_close();
}
int dialog_refused(tk_ctx *c, float w, float h, int frame) {
    if (frame == 0) {
        fresh(0);
        ui_dialog_set(DLG_BATCH_TRANSFER, refused_dialog);
        ui_open_batch_transfer();
        fprintf(stderr, "(the refusal line below is part of the scene)\n");
        dlg_done(0, "ops_transfer_sel");
    }
    int r = take(c, w, h, frame);
    if (r == SHOT_TAKE) ui_dialog_set(DLG_BATCH_TRANSFER, nullptr);
    return r;
}
UI_SHOT_SCENE("dialog-refused", dialog_refused);

}  // namespace
