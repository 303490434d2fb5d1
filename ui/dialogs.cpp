// The dialog frame: dispatch by dialog id, the scrim and card, the title, the reason line,
// the gated cancel/confirm pair, the payment check, the fee rows, closing and the amounts the
// dialogs share.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/model.h"
#include "statemachine/sm_rules.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"

// Shared by the checks that build their reason text, such as why_address and why_pay. They return
// a pointer into it, so a reason holds only until the next one is formatted; longer texts are cut
// to 95 bytes.
char why_buf[96];

namespace {

// id, name, routine, width, border, cancel, confirm, alt, variant, ratio, footer, margin, top
const dlg_info TABLE[DLG_COUNT] = {
    {0, "DLG_NONE", "", 0, 0, -1, -1, -1, 0, 0, DLG_FOOT_PAIR, 18, 18},
    {1, "DLG_RENEW", "d_renew", 344, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_RENEW_CONFIRM, -1, 0, 1.0f, DLG_FOOT_PAIR, 18, 18},
    {2, "DLG_BATCH_RENEW", "d_batch_renew", 364, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_RENEWALL_CONFIRM, -1, 0, 1.4f, DLG_FOOT_PAIR, 18, 18},
    {3, "DLG_SELL", "d_sell", 344, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_SELL_CONFIRM, -1, 0, 1.0f, DLG_FOOT_PAIR, 18, 18},
    {4, "DLG_OFFER", "d_offer", 344, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_OFFER_CONFIRM, -1, 0, 1.0f, DLG_FOOT_PAIR, 18, 18},
    {5, "DLG_TRANSFER", "d_transfer", 344, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_TRANSFER_CONFIRM, -1, 0, 1.0f, DLG_FOOT_PAIR, 18, 18},
    {6, "DLG_RELEASE", "d_release", 344, DLG_BORDER_WARN,
     STR_RELEASE_KEEP, STR_RELEASE_CONFIRM, -1, 2, 1.0f, DLG_FOOT_PAIR, 18, 18},
    {7, "DLG_BATCH_RELEASE", "d_batch_release", 344, DLG_BORDER_WARN,
     STR_RELEASEALL_KEEP, STR_RELEASEALL_CONFIRM, -1, 2, 1.4f, DLG_FOOT_PAIR, 18, 18},
    {8, "DLG_BATCH_TRANSFER", "d_batch_transfer", 344, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_TRANSFERALL_CONFIRM, -1, 0, 1.4f, DLG_FOOT_PAIR, 18, 18},
    {9, "DLG_CLAIM", "d_claim", 344, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_CLAIM_CONFIRM, -1, 0, 1.0f, DLG_FOOT_PAIR, 18, 18},
    {10, "DLG_RESERVE", "d_reserve", 344, DLG_BORDER_ACCENT,
     STR_CANCEL, STR_BID_PLACE, STR_BID_RECLAIM, 0, 1.0f, DLG_FOOT_PAIR, 18, 18},
    {11, "DLG_SETTLE", "d_settle", 344, DLG_BORDER_STANDARD,
     STR_CANCEL, STR_SETTLE_FINISH, -1, 1, 1.4f, DLG_FOOT_PAIR, 18, 18},
    {12, "DLG_BLOCKED", "d_blocked", 344, DLG_BORDER_WARN,
     STR_CANCEL, STR_BLOCKED_WATCH, -1, 4, 1.4f, DLG_FOOT_OWN, 18, 18},
    {13, "DLG_PAYOFFER", "d_payoffer", 344, DLG_BORDER_PALE,
     STR_CANCEL, STR_PAY_CONFIRM, -1, 1, 1.4f, DLG_FOOT_PAIR, 18, 18},
    {14, "DLG_DNSREC", "d_dnsrec", 520, DLG_BORDER_STANDARD,
     STR_DLG_CANCEL, STR_RECORD_ADD, STR_RECORD_SAVE, 0, 0, DLG_FOOT_OWN, 18, 18},
    {15, "DLG_CLEAR_ZONE", "d_clear_zone", 344, DLG_BORDER_WARN,
     STR_CLEAR_ZONE_KEEP, STR_CLEAR_ZONE_CONFIRM, -1, 2, 1.0f, DLG_FOOT_OWN, 18, 18},
    {16, "DLG_SSLSUB", "d_sslsub", 430, DLG_BORDER_STANDARD,
     STR_DLG_CANCEL, STR_SUBCERT_CREATE, -1, 0, 1.2f, DLG_FOOT_PAIR, 18, 18},
    {17, "DLG_CERT_DELETE", "d_cert_delete", 400, DLG_BORDER_WARN,
     STR_DLG_CANCEL, STR_DELCERT_CONFIRM, -1, 2, 1.0f, DLG_FOOT_OWN, 18, 18},
    {18, "DLG_CONSENT", "d_consent", 470, DLG_BORDER_CONSENT,
     STR_WEBACCESS_SKIP, STR_WEBACCESS_ENABLE, -1, 0, 0, DLG_FOOT_OWN, 26, 24},
    {19, "DLG_BACKUP_REMINDER", "d_backup_reminder", 470, DLG_BORDER_DARKWARN,
     STR_BACKUP_LATER, STR_BACKUP_SHOW, -1, 0, 1.6f, DLG_FOOT_OWN, 22, 22},
    {20, "DLG_PHRASE", "d_phrase", 460, DLG_BORDER_STANDARD, -1, STR_PHRASE_DONE, -1, 0, 0, DLG_FOOT_ONE, 20, 20},
    {21, "DLG_RESTORE", "d_restore", 480, DLG_BORDER_STANDARD,
     STR_DLG_CANCEL, STR_RESTORE_CONFIRM, -1, 0, 1.2f, DLG_FOOT_PAIR, 20, 20},
    {22, "DLG_ALREADY_OPEN", "d_already_open", 430, DLG_BORDER_DARKWARN,
     STR_DB_IN_USE_QUIT, STR_DB_IN_USE_RETRY, -1, 0, 1.0f, DLG_FOOT_OWN, 22, 22},
};

// Indexed by dialog id, so the order must match the rows of TABLE. Slot 0 is null and is never
// called, as dialogs_draw rejects ids below 1.
ui_dialog_fn const BUILTIN[DLG_COUNT] = {
    nullptr,        d_renew,     d_batch_renew,     d_sell,         d_offer,   d_transfer,
    d_release,      d_batch_release, d_batch_transfer, d_claim,     d_reserve, d_settle,
    d_blocked,      d_payoffer,  d_dnsrec,          d_clear_zone,   d_sslsub,  d_cert_delete,
    d_consent,      d_backup_reminder, d_phrase,    d_restore,      d_already_open,
};
// Replacements set through ui_dialog_set; a null slot means the built-in routine is used.
ui_dialog_fn routines[DLG_COUNT] = {};

// The dialog whose last confirm the op queue refused (0 none).
int refused_id = 0;

}  // namespace

// Null for DLG_NONE and for ids out of range; the frame functions then fall back to a width of
// 344, margins of 18 and the standard border.
const dlg_info *dlg_table(int id) { return id >= 1 && id < DLG_COUNT ? &TABLE[id] : nullptr; }

tk_col dlg_border_col(int border) {
    switch (border) {
    case DLG_BORDER_WARN: return COL_WARN;
    case DLG_BORDER_ACCENT: return COL_ACCENT;
    case DLG_BORDER_PALE: return COL_OLIVE;
    case DLG_BORDER_CONSENT: return tk_rgb(70, 74, 56);
    case DLG_BORDER_DARKWARN: return DLG_DARKWARN;
    default: return COL_BORDER;
    }
}

// Returns the routine that was in effect, built-in or replacement, so a caller can wrap it or put
// it back later. A null fn brings the built-in one back; an invalid id changes nothing and gives
// null.
ui_dialog_fn ui_dialog_set(int id, ui_dialog_fn fn) {
    if (id < 1 || id >= DLG_COUNT) return nullptr;
    ui_dialog_fn prev = routines[id] ? routines[id] : BUILTIN[id];
    routines[id] = fn;
    return prev;
}

// Returns 1 when Escape dismissed the dialog, which makes dialogs_draw skip its routine for this
// frame, and 0 when the dialog stays and is drawn as usual.
int dlg_escape(int id) {
    switch (id) {
    case DLG_ALREADY_OPEN:
        return 0;  // its cancel ends the process; the notice stays until the lock is free
    case DLG_CONSENT:
        ui_consent_skip();
        return 1;
    case DLG_RESTORE:
        Ui.restored = 0;  // the result card's "Done"
        dlg_close();
        return 1;
    default:
        dlg_close();
        return 1;
    }
}

// Draws the open dialog, if there is one, through its replacement or built-in routine. The id is
// read once at the top, so a routine that switches Ui.dialog takes effect on the next call.
void dialogs_draw(tk_ctx *ctx, tk_rect window) {
    const int id = Ui.dialog;
    if (id < 1 || id >= DLG_COUNT) return;
    // A refusal belongs to one dialog: once another is drawn it is forgotten, so coming back to
    // the first does not show an old message.
    if (refused_id != id) refused_id = 0;
    // Escape is the dialog's cancel; not on the frame that opened the dialog (its input is
    // locked) and never a confirm.
    if (!D.lock && tk_key_pressed(ctx, WINKIT_KEY_ESCAPE) && dlg_escape(id)) return;
    ui_dialog_fn fn = routines[id] ? routines[id] : BUILTIN[id];
    fn(ctx, window);
}

// ---- Card ----------------------------------------------------------------------------------

dlg_frame dlg_begin_w(tk_ctx *ctx, tk_rect win, int id, float width, float base_h, const char *reason) {
    dlg_frame f{};
    f.id = id;
    f.info = dlg_table(id);
    // After a refused confirm the dialog gets the refusal as its reason, unless it has one of its
    // own. Being a reason, it also disables the confirm in dlg_footer until the dialog closes.
    if (!reason && refused_id != 0 && refused_id == id && Ui.dialog == id) reason = ui_str(STR_OPS_REFUSED);
    f.reason = reason;
    // A null reason means nothing blocks the confirm, an empty one blocks it without a text, and a
    // text blocks it and is shown. Only a text needs the 16 extra pixels, which dlg_reason_line
    // then uses above the footer.
    float h = base_h + ((reason && *reason) ? 16 : 0);
    dk_scrim(ctx, win);  // a click on the scrim does nothing
    const float x = win.x + (win.w - width) / 2;
    // Centred, but never higher than 50. With a window at 0 and 600 high, a card of 304 starts at
    // 148; in a window 300 high, a card of 340 would start at -20 and is put at 50, running past
    // the bottom instead.
    const float y = std::max(50.0f, win.y + (win.h - h) / 2);
    f.card = {x, y, width, h};
    dk_card(ctx, DLG_CARD, dlg_border_col(f.info ? f.info->border : DLG_BORDER_STANDARD), f.card, 12);
    const float m = f.info ? f.info->margin : 18;
    const float mt = f.info ? f.info->margin_top : 18;
    // The content edges: a width of 344 with margins of 18 leaves an inner width of 308.
    f.x0 = x + m;
    f.x1 = x + width - m;
    f.inner_w = width - 2 * m;
    f.y = y + mt;
    return f;
}

dlg_frame dlg_begin(tk_ctx *ctx, tk_rect win, int id, float base_h, const char *reason) {
    const dlg_info *in = dlg_table(id);
    return dlg_begin_w(ctx, win, id, in ? in->width : 344, base_h, reason);
}

// Draws the title with an optional name after it, in the warning colour for the dialogs listed
// here and in the accent colour otherwise. It moves f->y below the title line, where the body
// starts.
void dlg_title(tk_ctx *ctx, dlg_frame *f, const char *title, const char *name) {
    const float ty = f->y;
    dk_text(ctx, FONT_TITLE, COL_BRIGHT, title, f->x0, ty);
    if (name && *name) {
        const int warn = f->id == DLG_RELEASE || f->id == DLG_BLOCKED || f->id == DLG_CLEAR_ZONE ||
                         f->id == DLG_CERT_DELETE;
        dk_text(ctx, FONT_MONO_LARGE, warn ? COL_WARN : COL_ACCENT, name, f->x0 + dk_w(FONT_TITLE, title) + 8, ty + 5);
    }
    f->y = ty + theme_lineh(FONT_TITLE);
}

// Top of the 38-pixel button row, measured from the bottom of the card: a card at 100 with height
// 200 and margin 18 gives 100 + 200 - 18 - 38 = 244.
float dlg_footer_y(const dlg_frame *f) {
    const float m = f->info ? f->info->margin : 18;
    return f->card.y + f->card.h - m - 38;
}

void dlg_reason_line(tk_ctx *ctx, const dlg_frame *f) {
    if (f->reason && *f->reason) dk_text(ctx, FONT_SMALL, COL_WARN, f->reason, f->x0, dlg_footer_y(f) - 16);
}

// Returns 0 for no action, 1 for cancel and 2 for confirm. On 1 the dialog is already closed, so
// the caller only has its own cleanup left; on 2 it is still open, and the caller acts and closes
// it, for example through dlg_done.
int dlg_footer(tk_ctx *ctx, dlg_frame *f, const char *confirm_text) {
    const float fy = dlg_footer_y(f);
    dlg_reason_line(ctx, f);
    const dlg_info *in = f->info;
    const char *cancel = in && in->cancel >= 0 ? ui_str((uint32_t)in->cancel) : ui_str(STR_CANCEL);
    // A text from the caller replaces the table's label, for dialogs whose confirm wording varies.
    const char *confirm = confirm_text ? confirm_text : in ? ui_str((uint32_t)in->confirm) : "";
    const int r = dlg_pair_gated(ctx, cancel, confirm, in ? in->variant : 0, f->reason, f->x0, fy, f->inner_w,
                                 in && in->ratio > 0 ? in->ratio : 1.0f);
    if (r == 1) {
        dlg_close();
        return 1;
    }
    if (f->reason) return 0;
    return r;
}

void dlg_pair_rects(float x, float y, float width, float ratio, tk_rect *cancel, tk_rect *confirm) {
    // 8 pixels are the gap, and ratio is the confirm's width over the cancel's. A width of 308 at
    // ratio 1.4 leaves 300, split into 125 for cancel and 175 for confirm.
    const float usable = width - 8;
    const float cw = usable / (ratio + 1);
    *cancel = {x, y, cw, 38};
    *confirm = {x + cw + 8, y, usable - cw, 38};
}

int dlg_pair_gated(tk_ctx *ctx, const char *cancel, const char *confirm, int variant, const char *reason, float x,
                   float y, float width, float ratio) {
    tk_rect rc, rk;
    dlg_pair_rects(x, y, width, ratio, &rc, &rk);
    const int c = dk_btn_col(ctx, FONT_BODY, cancel, 4, COL_TEXT, rc);
    int k = 0;
    // The test is for null, not for an empty text: "" also disables the confirm.
    if (reason)
        ui_btn_disabled(ctx, FONT_BODY, confirm, rk);
    else
        k = dk_btn(ctx, FONT_BODY, confirm, variant, rk);
    // Confirm wins should both buttons report a click in the same frame.
    return k ? 2 : c ? 1 : 0;
}

// ---- Closing -------------------------------------------------------------------------------

void dlg_close() {
    if (Ui.dialog == DLG_RESTORE) ui_phrase_wipe(nullptr);  // however the dialog closes
    // Cleared only after the test above, which needs the id to know that a phrase has to be wiped.
    Ui.dialog = DLG_NONE;
    refused_id = 0;
    // Called last, when no dialog counts as open any more; the hook may be unset.
    if (UISYS.refresh_pending) UISYS.refresh_pending();
}

// Ends a confirm: success closes the dialog and returns 1. A refusal keeps it open, returns 0 and
// records its id, from which dlg_begin_w takes the reason on the next frame.
int dlg_done(int ok, const char *op) {
    if (ok) {
        dlg_close();
        return 1;
    }
    refused_id = Ui.dialog;
    fprintf(stderr, "dialog: the op queue refused %s\n", op ? op : "the request");
    return 0;
}

// The test for 0 matters: with no dialog open and no refusal both ids are 0 and would compare
// equal.
int dlg_refused() { return refused_id != 0 && refused_id == Ui.dialog; }

// ---- Payment, fees, amounts ----------------------------------------------------------------

const char *why_pay(int64_t amount) {
    // The demo skips the op gate, but its balance is still checked below.
    if (!M.demo) {
        if (const char *g = ui_op_gate()) return g;
    }
    // A balance equal to the amount is enough. Otherwise the text names the gap: a balance of 30
    // against an amount of 50 reports 20.
    if (M.balance >= amount) return nullptr;
    char short_by[48];
    fmt_amount4_sp(short_by, sizeof short_by, amount - M.balance);
    snprintf(why_buf, sizeof why_buf, ui_str(STR_DLG_INSUFFICIENT), short_by);
    return why_buf;
}

// Draws the fee row, a rule and the total row, and moves *y down by 18 + 9 + 24 = 51 in all, so
// the caller can go on below. The total is printed as given; the fee is not added here.
void fee_total(tk_ctx *ctx, float *y, int64_t fee, int64_t total, tk_col total_col, float x0, float x1) {
    char amt[48], val[56];
    fmt_amount_sp(amt, sizeof amt, fee);
    snprintf(val, sizeof val, "+%s", amt);
    ui_kv_row(ctx, ui_str(STR_DLG_FEE), val, COL_DIM, COL_TEXT, x0, x1, *y);
    *y += 18;
    dk_hline(ctx, COL_BORDER, x0, x1, *y + 2);
    *y += 9;
    dk_text(ctx, FONT_MONO, COL_BRIGHT, ui_str(STR_DLG_TOTAL), x0, *y);
    fmt_amount4_sp(amt, sizeof amt, total);
    dk_text_r(ctx, FONT_MONO_MEDIUM, total_col, amt, x1, *y - 1);
    *y += 24;
}

// ---- Shared checks ---------------------------------------------------------------------

const char *why_name_row(int row, int renew) {
    // A row that no longer exists blocks the confirm with an empty reason, so no text is shown,
    // and the return comes before M.names is read.
    if (row < 0 || row >= M.name_count || row >= MODEL_MAX_NAMES) return "";
    const ModelName &n = M.names[row];
    // A pending operation blocks a further one, except that a renewal may go on top of a queued
    // sale or offer.
    if (n.pending != 0 && !(renew && (n.pending == PEND_SELL || n.pending == PEND_OFFER)))
        return ui_str(STR_DLG_ALREADY_QUEUED);
    // Any state other than 0 blocks the operations that are not renewals.
    if (!renew && n.state != 0) return ui_str(STR_DLG_MOVEMENT_LOCKED);
    return nullptr;
}

// Outside the demo a rate of 0 counts as not known yet, so the confirm waits instead of pricing
// with it.
const char *why_rate() { return !M.demo && M.rate28 == 0 ? ui_str(STR_DLG_RATE_UNKNOWN) : nullptr; }

int64_t ui_rent(int64_t days) {
    // Multiplied before dividing, so rounding happens once: 73 days at 1000 a year give 73000 /
    // 365 = 200, while dividing first would give 2 * 73 = 146.
    if (M.demo) return days * M.rate_year / 365;
    return sm_rent_for_days(days, M.rate28);
}

int64_t ui_days_left(int64_t lease_expiry) {
    // Whole days only: 180000 seconds left count as 2 days, and a lease that has run out gives 0,
    // not a negative number.
    const int64_t d = (lease_expiry - M.now) / 86400;
    return d < 0 ? 0 : d;
}

// Live, this is the chain's median time past and not the wall clock, the same clock
// ui_renew_headroom measures from.
int64_t ui_next_block_time() { return M.demo ? M.now : M.mtp; }

int64_t ui_renew_headroom(int64_t lease_expiry) {
    // The demo counts from its own clock: 300 days left allow 65 more, and a lease of over 365
    // days allows none.
    if (M.demo) return std::max<int64_t>(0, 365 - ui_days_left(lease_expiry));
    // The fold caps a lease at 365 days past the median time past of the block it folds in,
    // which trails the wall clock: whole days from the tip's, as the fold counts them.
    return sm_renew_headroom_next(lease_expiry, M.mtp);
}

int64_t ui_deposit(int64_t price) { return 2 * (int64_t)sm_deposit((uint64_t)price); }

// The guard comes before the cast, because a negative price would turn into a huge unsigned one.
int64_t ui_remainder(int64_t price) { return price < 0 ? 0 : (int64_t)sm_listing_rest((uint64_t)price); }
