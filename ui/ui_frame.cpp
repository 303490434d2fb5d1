// The frame: title strip, tabs, balance chip, the current screen, the status bar, the open
// popup and the open dialog, in that order, once per displayed frame.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/chain_status.h"
#include "model/model.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"

UiState Ui;

namespace {

// Only ids with something to draw count as open: an unknown id leaves the frame usable.
int dialog_open() { return Ui.dialog >= 1 && Ui.dialog < DLG_COUNT; }
int popup_open() { return Ui.popup == POPUP_BALANCE || Ui.popup == POPUP_SELECTION || Ui.popup == POPUP_STATUS; }

ui_frame_statics g_frame = {0, 0, 0, -1};

// This frame's counts of the frame clock, the fraction carried to the next frame, and the
// nearest timer end asked for.
int g_steps = 1;
float g_step_acc = 0;
int g_want = -1;

constexpr float TITLE_H = 37, TAB_Y = 38, TAB_H = 43, VIEW_Y = 82, STATUS_H = 24;
constexpr tk_col DOT_SYNCED = COL_OLIVE;

// Tabs: Discover, My Names, Name Market.
void draw_tabs(tk_ctx *ctx) {
    static const str_id entry[3] = {STR_TAB_DISCOVER, STR_TAB_MY_NAMES, STR_TAB_MARKET};
    float x = 28;
    for (int t = 0; t < 3; t++) {
        const char *label = ui_str(entry[t]);
        const float lw = dk_w(FONT_TAB, label);
        int active;
        if (t == 0)
            active = Ui.view == VIEW_DISCOVER;
        else if (t == 1)
            active = Ui.view == VIEW_NAMES || Ui.view == VIEW_DNS || Ui.view == VIEW_SSL;
        else
            active = Ui.view == VIEW_MARKET;
        const tk_rect hot = {x - 12, TAB_Y, lw + 24, TAB_H};
        tk_col c;
        if (active) {
            c = COL_BRIGHT;
            dk_fill(ctx, COL_ACCENT, {x - 4, 79, lw + 8, 2}, 0);
        } else if (dk_hot(ctx, hot)) {
            c = COL_ACCENT;
            tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        } else {
            c = COL_TEXT;
        }
        dk_text(ctx, FONT_TAB, c, label, x, 48);
        if (dk_click(ctx, hot)) {
            Ui.view = t;
            Ui.popup = POPUP_NONE;
            if (t == 0 && !dialog_open() && !M.demo) {
                const int wish = UISYS.web_wanted ? UISYS.web_wanted() : 0;
                if (wish != 1)
                    ui_open_consent(0);
                else if (!UISYS.web_ok || !UISYS.web_ok())
                    ui_open_consent(1);
            }
        }
        x += lw + 34;
    }
}

// A part of the status bar that opens the status popup (or closes it when open). Not under
// a dialog: the popup would open beneath its scrim, and the dialog is the user's to answer.
void status_popup_hot(tk_ctx *ctx, tk_rect hot, float W, float H) {
    if (dialog_open()) return;
    if (dk_hot(ctx, hot)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    if (!dk_click(ctx, hot)) return;
    if (Ui.popup == POPUP_STATUS)
        Ui.popup = POPUP_NONE;
    else
        ui_popup_open(POPUP_STATUS, {0, H - STATUS_H, W, STATUS_H});
}

// The right side of the status bar; returns its block width (0 when it drew nothing).
float status_right(tk_ctx *ctx, float W, float H) {
    chain_view v;
    chain_view_of(&v);
    char text[96];
    snprintf(text, sizeof text, "%s", v.word);
    const tk_col dot = ui_chain_col(v.tone);
    const tk_col tc = v.tone == CHAIN_TONE_FAULT ? COL_WARN : COL_DIM;
    const float tw = dk_w(FONT_SMALL, text);
    const float tx = W - 12 - tw;
    dk_text(ctx, FONT_SMALL, tc, text, tx, H - 18);
    dk_dot(ctx, dot, tx - 9, H - 12, 6);
    float block = tw + 14;
    // A fault has more to say than fits here: what happened and what to do.
    if (v.advice[0]) status_popup_hot(ctx, {tx - 18, H - STATUS_H, tw + 30, STATUS_H}, W, H);

    if (M.demo) {
        g_frame.inc_prev = -1;
        return block;
    }
    if (g_frame.inc_prev >= 0 && g_frame.inc_prev < M.incoming) g_frame.inc_flash = 360;
    g_frame.inc_prev = M.incoming;
    if (M.incoming > 0) {
        char amt[48], inc[96];
        fmt_amount_p(amt, sizeof amt, M.incoming);
        snprintf(inc, sizeof inc, ui_str(STR_STATUS_INCOMING), amt);
        const float iw = dk_w(FONT_SMALL, inc);
        dk_text(ctx, FONT_SMALL, g_frame.inc_flash > 0 ? COL_OLIVE : COL_MUTED, inc, W - 12 - block - 12 - iw, H - 18);
        block += iw + 16;
    }
    if (g_frame.inc_flash > 0) ui_timer_step(&g_frame.inc_flash);
    return block;
}

// The left message of this frame before it was fitted, and whether fitting cut it: the
// status popup then shows it whole.
char g_left_full[512];
int g_left_cut = 0;
// The sent result the bar showed last frame ("" none).
char g_result_shown[512];

bool separator_at_end(const char *s, int n, int *cut) {
    static const char *const kSeps[] = {"\xE2\x80\x94", "\xC2\xB7", ",", ";", ":", "\xE2\x86\x92"};
    for (const char *sep : kSeps) {
        const int k = (int)strlen(sep);
        if (n >= k && !memcmp(s + n - k, sep, (size_t)k)) {
            *cut = n - k;
            return true;
        }
    }
    return false;
}

// Cuts msg so that it fits room. At the last word that fits, with no separator left
// hanging, then "…"; a single word too long for the room is cut between characters: byte
// length − 2, back to a character start, then "…".
void fit_message(char *msg, size_t size, int slot, float room) {
    char work[512];
    snprintf(work, sizeof work, "%s", msg);
    if (dk_w(slot, msg) <= room) return;
    for (int sp = (int)strlen(work) - 1; sp > 0; sp--) {
        if (work[sp] != ' ') continue;
        int n = sp;
        for (;;) {
            while (n > 0 && work[n - 1] == ' ') n--;
            int c;
            if (!separator_at_end(work, n, &c)) break;
            n = c;
        }
        if (n <= 0) continue;
        snprintf(msg, size, "%.*s…", n, work);
        if (dk_w(slot, msg) <= room) return;
    }
    snprintf(msg, size, "%s", work);
    int len = (int)strlen(work);
    while (dk_w(slot, msg) > room) {
        int cut = len - 2;
        if (cut < 0) cut = 0;
        while (cut > 0 && ((unsigned char)work[cut] & 0xC0) == 0x80) cut--;
        snprintf(msg, size, "%.*s…", cut, work);
        len = cut;
        if (cut <= 4) break;
    }
}

void status_left(tk_ctx *ctx, float W, float H, float right_block) {
    if (M.demo) return;
    op_status st{};
    if (UISYS.op_status) UISYS.op_status(&st);
    char msg[512];
    tk_col c = COL_TEXT, dot = COL_ACCENT;
    int has_dot = 1, clickable = 0;
    msg[0] = 0;
    if (st.state == 3) {
        snprintf(msg, sizeof msg, "✗ %s — %s", st.label, st.msg);
        c = dot = COL_WARN;  // the dot says what the text says
        if (g_frame.hold == 0) g_frame.hold = 600;
    } else if (st.state == 2) {
        if (st.dry_run)
            snprintf(msg, sizeof msg, ui_str(STR_STATUS_DRY_RUN), st.label);
        else if (st.landed)
            snprintf(msg, sizeof msg, ui_str(STR_STATUS_LANDED), st.label);
        else
            snprintf(msg, sizeof msg, ui_str(st.echo >= 0 ? STR_STATUS_SENT : STR_STATUS_SENT_NO_ECHO), st.label,
                     st.txid);
        c = dot = COL_OLIVE;
        // A newer result about the same name took the place of the one shown (the op queue
        // replaces what it overtook): it is read for a whole hold of its own.
        if (g_result_shown[0] && strcmp(msg, g_result_shown) != 0) g_frame.hold = 0;
        if (g_frame.hold == 0) g_frame.hold = 360;
    } else if (st.state == 1) {
        snprintf(msg, sizeof msg, ui_str(STR_STATUS_SIGNING), st.label);
        g_frame.hold = 0;
    } else if (st.queued_count > 0 || st.in_flight) {
        if (st.hold[0])
            snprintf(msg, sizeof msg, ui_str(STR_STATUS_QUEUED_HOLD), st.inflight_count, st.queued_count, st.hold);
        else if (st.queued_count > 0)
            snprintf(msg, sizeof msg, ui_str(STR_STATUS_QUEUED), st.inflight_count, st.queued_count);
        else
            snprintf(msg, sizeof msg, ui_str(STR_STATUS_IN_FLIGHT), st.inflight_count,
                     st.inflight_count == 1 ? "" : "s");
        g_frame.hold = 0;
    } else if (st.parked_unsent) {
        snprintf(msg, sizeof msg, "%s", ui_str(STR_COMMIT_UNSENT));
        g_frame.hold = 0;
    } else if (st.parked_claim_due) {
        snprintf(msg, sizeof msg, "%s", ui_str(STR_CLAIM_DUE));
        g_frame.hold = 0;
    } else if (st.parked_claim || st.parked_settle) {
        snprintf(msg, sizeof msg, "%s",
                 ui_str(st.parked_claim ? STR_STATUS_COMMIT_CONFIRMING : STR_STATUS_RESERVE_CONFIRMING));
        g_frame.hold = 0;
    } else {
        g_frame.hold = 0;  // a result the op queue withdrew (its tx is in a block) holds nothing
        ui_net_status net{};
        ui_net_read(&net);
        char ver[32];
        if (net.mesh_running && (!net.resolver_running || !net.gateway_running)) {
            snprintf(msg, sizeof msg, ui_str(STR_STATUS_WEB_DEGRADED),
                     ui_str(!net.resolver_running ? STR_STATUS_RESOLVER_DOWN : STR_STATUS_PROXY_DOWN));
            c = dot = COL_WARN;
        } else if (UISYS.update_available && UISYS.update_available(ver, sizeof ver)) {
            snprintf(msg, sizeof msg, ui_str(STR_STATUS_UPDATE), "VexoNet", ver);
            c = dot = COL_ACCENT;
            clickable = 1;
        } else {
            snprintf(msg, sizeof msg, "%s", ui_str(STR_STATUS_IDLE));
            c = COL_DIM;
            has_dot = 0;
        }
    }
    snprintf(g_result_shown, sizeof g_result_shown, "%s", st.state == 2 ? msg : "");
    if (st.state == 2 || st.state == 3) {
        if (g_frame.hold <= std::max(1, g_steps)) {
            if (UISYS.op_ack) UISYS.op_ack();
            g_frame.hold = 0;
            ui_frame_want(0);  // the message the op queue shows next
        } else {
            g_frame.hold -= g_steps;
            ui_frame_want(g_frame.hold - 1);
        }
    }
    const float tx = has_dot ? 26 : 12;
    float room = W - tx - 12;
    if (right_block > 0) room -= right_block + 24;
    snprintf(g_left_full, sizeof g_left_full, "%s", msg);
    fit_message(msg, sizeof msg, FONT_SMALL, room);
    g_left_cut = strcmp(msg, g_left_full) != 0;
    if (has_dot) dk_dot(ctx, dot, 15, H - 12, 6);
    dk_text(ctx, FONT_SMALL, c, msg, tx, H - 18);
    if (g_left_cut && !clickable) status_popup_hot(ctx, {0, H - STATUS_H, tx + dk_w(FONT_SMALL, msg) + 12, STATUS_H}, W, H);
    if (clickable) {
        const tk_rect hot = {0, H - STATUS_H, tx + dk_w(FONT_SMALL, msg) + 12, STATUS_H};
        if (dk_hot(ctx, hot)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        if (dk_click(ctx, hot) && UISYS.open_url && UISYS.release_url) UISYS.open_url(UISYS.release_url());
    }
}

}  // namespace

ui_frame_statics *ui_frame_state() { return &g_frame; }

int ui_status_left_whole(char *out, size_t size) {
    if (!g_left_cut) return 0;
    snprintf(out, size, "%s", g_left_full);
    return 1;
}

void ui_frame_reset() {
    g_frame = {0, 0, 0, -1};
    g_left_full[0] = 0;
    g_left_cut = 0;
    g_result_shown[0] = 0;
    g_steps = 1;
    g_step_acc = 0;
    g_want = -1;
}

int ui_frame_steps() { return g_steps; }

void ui_frame_want(int counts) {
    if (counts < 0) counts = 0;
    if (g_want < 0 || counts < g_want) g_want = counts;
}

void ui_timer_step(int32_t *t) {
    if (*t <= 0) return;
    *t = *t > g_steps ? *t - g_steps : 0;
    ui_frame_want(*t);  // at 0: the next frame shows the timer gone
}

int ui_frame_next_ticks() { return g_want; }

void ui_status_bar(tk_ctx *ctx, float W, float H) {
    dk_fill(ctx, COL_STATUS, {0, H - STATUS_H, W, STATUS_H}, 0);
    dk_hline(ctx, COL_HAIRLINE, 0, W, H - STATUS_H);
    const float block = status_right(ctx, W, H);
    status_left(ctx, W, H, block);
}

void ui_frame_draw(tk_ctx *ctx, float W, float H) {
    // A hair under a whole count still counts: frames 1/60 s apart step by one.
    g_step_acc += std::max(0.0f, std::min(tk_dt(ctx), 3600.0f)) * 60.0f;
    g_steps = (int)(g_step_acc + 0.01f);
    g_step_acc = std::max(0.0f, g_step_acc - (float)g_steps);
    g_want = -1;
    ui_sel_follow();  // the model may have reloaded its rows since the last frame
    // Backup reminder, only with nothing else open.
    if (Ui.backup_pending && !dialog_open() && !popup_open()) {
        Ui.backup_pending = 0;
        ui_open_backup_reminder();
    }

    dk_fill(ctx, COL_BG, {0, 0, W, H}, 0);
    dk_text_c(ctx, FONT_HEADING, COL_TEXT, "VexoNet", {0, 0, W, TITLE_H});
    if (M.demo) dk_text_r(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_DEMO_DATA), W - 12, 14);
    dk_hline(ctx, COL_HAIRLINE, 0, W, TITLE_H);

    if (Ui.view >= 0 && Ui.view <= 2) Ui.last_tab = Ui.view;

    dk_lock_input(popup_open() || dialog_open());
    draw_tabs(ctx);
    if (ui_balance_chip(ctx, W - 16, 59)) ui_popup_open(POPUP_BALANCE, Ui.popup_anchor);

    dk_hline(ctx, COL_BORDER, 0, W, 81);
    ui_view_get(Ui.view)(ctx, {0, VIEW_Y, W, H - 106});
    dk_lock_input(0);

    ui_status_bar(ctx, W, H);

    const tk_rect win = {0, 0, W, H};
    if (popup_open()) popups_draw(ctx, win);
    if (dialog_open()) {
        const int first = Ui.dialog != g_frame.dlg_last;
        if (first) dk_lock_input(1);
        dialogs_draw(ctx, win);
        if (first) dk_lock_input(0);
    }
    g_frame.dlg_last = Ui.dialog;
}

void ui_frame(tk_ctx *ctx, float W, float H) {
    dk_frame_begin();
    if (!tk_panel_begin(ctx)) {
        tk_panel_end(ctx);
        return;
    }
    ui_frame_draw(ctx, W, H);
    tk_panel_end(ctx);
}
