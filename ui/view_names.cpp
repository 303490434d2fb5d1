// The My Names screen: the wallet's names from the model with their status, badges and days
// left, a row that expands into its actions, and a selection that the bottom bar renews in
// one transaction or hands to the selection menu. It queues nothing: every action opens a
// dialog through the openers or switches to the name's DNS or SSL screen.
#include <cstdio>
#include <cstring>

#include "dns/dirscan.h"
#include "statemachine/sm_rules.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/names_common.h"
#include "ui/names_io.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"
#include "wallet/ops.h"

namespace {

constexpr int64_t DAY = 86400;
constexpr int64_t SOON = 30 * DAY;  // below this a lease is shown in orange
constexpr tk_col ROW_FILL = tk_rgb(30, 32, 25);
constexpr tk_col ROW_HI = tk_rgb(37, 40, 30);
constexpr tk_col NAME_DIM = tk_rgb(159, 168, 135);
constexpr tk_col LABEL_DIM = COL_MUTED;

// One directory snapshot shared by all the rows of a draw. Only the first dir_n entries count.
// dir_taken tells a snapshot that came back empty from none taken yet, and dir_at is the M.now it
// was taken at.
directory_row dir_copy[DIR_MAX_ROWS];
int dir_n = 0;
int dir_taken = 0;
int64_t dir_at = 0;

// The count every loop here runs to. A negative count reads as 0 and one above MODEL_MAX_NAMES is
// cut to it, so an index below rows() stays inside M.names.
int rows() { return M.name_count < 0 ? 0 : M.name_count < MODEL_MAX_NAMES ? M.name_count : MODEL_MAX_NAMES; }

}  // namespace

const char *names_op_label(int pending) {
    // Codes 1 to 6 index consecutive string ids from STR_NAMES_RENEW, so 3 gives STR_NAMES_RENEW +
    // 2. The order of those ids must follow the pending codes. Other values, 7 among them, get the
    // market label.
    if (pending >= 1 && pending <= 6) return ui_str(STR_NAMES_RENEW + (uint32_t)(pending - 1));
    return ui_str(STR_NAMES_MARKET_OP);
}

// Returns 1 when the directory row of exactly this name has both apex_a and tlsa set. The first
// matching row decides. Demo mode and a null name give 0 without touching the snapshot.
int names_live(const char *name) {
    if (M.demo || !name) return 0;
    // Many rows ask in one draw, so the copy is kept until it is 2 seconds old. The last test
    // covers a clock set back: without it the age would be negative and the old copy would stay
    // until the clock caught up.
    if (!dir_taken || M.now - dir_at >= 2 || M.now < dir_at) {
        // With no snapshot hook the copy is empty but still counts as taken, so no name reads as
        // live.
        const int n = UISYS.dirscan_snapshot ? UISYS.dirscan_snapshot(dir_copy, DIR_MAX_ROWS, nullptr, nullptr) : 0;
        dir_n = n < 0 ? 0 : n > DIR_MAX_ROWS ? DIR_MAX_ROWS : n;
        dir_taken = 1;
        dir_at = M.now;
    }
    const size_t len = strlen(name);
    for (int i = 0; i < dir_n; i++) {
        const directory_row &r = dir_copy[i];
        // r.name may fill its buffer without a NUL, hence strnlen. Comparing the lengths first
        // keeps a name from matching a longer one that starts with it.
        if (strnlen(r.name, sizeof r.name) == len && memcmp(r.name, name, len) == 0) return r.apex_a && r.tlsa;
    }
    return 0;
}

// Drops the cached snapshot, so the next names_live outside the demo takes a new one whatever its
// age.
void names_live_forget() {
    dir_n = 0;
    dir_taken = 0;
    dir_at = 0;
}

// Decides which names a batch renewal takes and what it costs. It returns how many were taken and
// writes their model indexes to idx, which needs room for up to rows() entries. Each output
// pointer may be null. sum is the total of the days added, and total is fees plus rent.
int names_batch_take(int of_selection, int *idx, int64_t *sum, int64_t *rent, int64_t *total, int *txs) {
    int n = 0;
    int64_t s = 0, demo_rent = 0;
    for (int i = 0; i < rows(); i++) {
        const ModelName &r = M.names[i];
        if (r.state == MS_CLAIMING) continue;
        // Outside the demo, pending codes 4 to 7 bar a name from either kind of batch. Codes 1 to
        // 3 bar it only from a batch of the selection, by the next test.
        if (!M.demo && r.pending >= 4 && r.pending <= 7) continue;
        if (!M.demo && of_selection && r.pending != 0) continue;
        // The demo goes by the selection even when of_selection is 0.
        if ((of_selection || M.demo) && (r.state == MS_RESERVED || !ui_sel_get(i))) continue;
        const int64_t add = ui_renew_headroom(r.lease_expiry);
        if (add <= 0) continue;  // the fold would take the burn and add nothing
        if (idx) idx[n] = i;
        n++;
        s += add;
        demo_rent += ui_rent(add);
    }
    // The demo counts one transaction per name, each with its own fee and rent. Otherwise one
    // transaction carries the whole batch and rent is worked out once on the summed days. Three
    // names thus cost three fees in the demo and one fee outside it.
    const int64_t fee = NIO.fee();
    const int t = M.demo ? n : 1;
    const int64_t rr = M.demo ? demo_rent : sm_rent_for_days(s, M.rate28);
    if (sum) *sum = s;
    if (rent) *rent = rr;
    // Outside the demo t is 1 even when no name was taken, so total then still holds one fee.
    // Callers must look at the returned count before showing it, as selection_sums does.
    if (total) *total = fee * t + rr;
    if (txs) *txs = t;
    return n;
}

namespace {

// A claim-pending row says what of the claim has gone out: "in flight" only once a peer took
// its commit or the claim itself.
uint32_t claim_row_text(int phase) {
    switch (phase) {
        case CLAIM_PHASE_COMMIT_UNSENT: return STR_ROW_COMMIT_UNSENT;
        case CLAIM_PHASE_CLAIM_DUE: return STR_ROW_CLAIM_DUE;
        case CLAIM_PHASE_COMMIT_SENT:
        case CLAIM_PHASE_CLAIM_SENT: return STR_NAMES_ROW_CLAIMING;
        default: return STR_ROW_CLAIM_QUEUED;
    }
}

// Writes the row's second line and its colour. A queued operation outranks the state, except on a
// claiming row, whose text comes from its claim phase. badge tests in the same order, so the two
// agree.
void status_line(const ModelName &r, char *out, size_t size, tk_col *col) {
    char a[48], b[48];
    const int64_t left = r.lease_expiry - M.now;
    *col = COL_DIM;
    if (r.state != MS_CLAIMING && r.pending != 0) {
        snprintf(out, size, ui_str(STR_NAMES_OP_QUEUED), names_op_label(r.pending));
        *col = COL_ACCENT;
        return;
    }
    switch (r.state) {
    case MS_OWNED:
        // A lease already past its end has a negative left and lands here too. With 29 days left
        // the row is orange with the short date; with exactly 30 it gets the long date in the dim
        // colour.
        if (left < SOON) {
            fmt_date_short(a, sizeof a, r.lease_expiry);
            snprintf(out, size, ui_str(STR_NAMES_ROW_EXPIRES_SOON), a);
            *col = COL_WARN;
        } else {
            fmt_date_long(a, sizeof a, r.lease_expiry);
            snprintf(out, size, ui_str(STR_NAMES_ROW_EXPIRES), a);
        }
        return;
    case MS_LISTED:
        fmt_amount_sp(a, sizeof a, r.list_price);
        fmt_days_left(b, sizeof b, r.list_end - M.now);
        snprintf(out, size, ui_str(STR_NAMES_ROW_LISTED), a, b);
        *col = COL_TEXT;
        return;
    case MS_RESERVED: snprintf(out, size, "%s", ui_str(STR_NAMES_ROW_RESERVED)); return;
    case MS_OFFERED:
        fmt_amount_sp(a, sizeof a, r.offer_price);
        snprintf(out, size, ui_str(STR_NAMES_ROW_OFFERED), r.buyer_short, a);
        *col = COL_TEXT;
        return;
    default: snprintf(out, size, "%s", ui_str(claim_row_text(r.claim_phase))); return;
    }
}

// Draws the badge so that it ends at right, whatever the width of its text. An owned name reads as
// live or merely owned by names_live, so that badge can lag behind the directory by the age of the
// snapshot.
void badge(tk_ctx *ctx, const ModelName &r, float right, float y) {
    int kind = 0;
    const char *t;
    if (r.state != MS_CLAIMING && r.pending != 0) {
        t = ui_str(STR_NAMES_BADGE_QUEUED), kind = 1;
    } else {
        switch (r.state) {
        case MS_OWNED: t = ui_str(names_live(r.name) ? STR_NAMES_BADGE_LIVE : STR_NAMES_BADGE_OWNED), kind = 0; break;
        case MS_LISTED: t = ui_str(STR_NAMES_BADGE_LISTED), kind = 1; break;
        case MS_RESERVED: t = ui_str(STR_BADGE_RESERVED), kind = 2; break;
        case MS_OFFERED: t = ui_str(STR_NAMES_BADGE_OFFERED), kind = 3; break;
        default: t = ui_str(STR_NAMES_BADGE_CLAIMING), kind = 2; break;
        }
    }
    dk_badge(ctx, kind, t, right - dk_badge_w(t), y);
}

int days_to_cap(const ModelName &r) { return (int)ui_renew_headroom(r.lease_expiry); }

// Draws the button strip of an expanded row. i is the model index, which the openers and the DNS
// and SSL screens receive.
void row_actions(tk_ctx *ctx, int i, const ModelName &r, float x, float y) {
    const float bx = x + 54;
    const int dtc = days_to_cap(r);
    const int p = r.pending;
    // A queued renewal (1) or a code from 4 to 7 blocks another renewal, while 2 and 3 leave it
    // open. At least one whole day must still fit under the cap.
    const int renew_ok = r.state != MS_RESERVED && r.state != MS_CLAIMING && !(p == 1 || (p >= 4 && p <= 7)) && dtc >= 1;
    const tk_rect renew = {bx, y, 62, 28};
    if (renew_ok) {
        if (dk_btn(ctx, FONT_ROW, ui_str(STR_NAMES_RENEW), 0, renew)) {
            ui_open_renew(i);
            // Set after the opener, so the dialog starts from the full headroom whatever the
            // opener put there.
            Ui.renew_days = dtc;
        }
    } else {
        ui_btn_disabled(ctx, FONT_ROW, ui_str(STR_NAMES_RENEW), renew);
    }
    if (dk_btn_col(ctx, FONT_ROW, ui_str(STR_NAMES_DNS), 4, COL_BRIGHT, {bx + 68, y, 52, 28})) {
        Ui.view = VIEW_DNS;
        Ui.picked_row = i;
    }
    if (dk_btn_col(ctx, FONT_ROW, ui_str(STR_NAMES_SSL), 4, COL_BRIGHT, {bx + 126, y, 48, 28})) {
        Ui.view = VIEW_SSL;
        Ui.picked_row = i;
    }
    // The four moves need an owned name with nothing queued, or with only a renewal queued.
    const int move_ok = r.state == MS_OWNED && (p == 0 || p == 1);
    // Offsets count from bx and leave gaps of 6: Sell runs from 180 to 232, so Offer starts at
    // 238. A wider button means shifting those after it.
    struct {
        str_id str;
        float off, w;
        tk_col col;
        void (*open)(int);
    } const mv[4] = {{STR_NAMES_SELL, 180, 52, COL_BRIGHT, ui_open_sell},
                     {STR_NAMES_OFFER, 238, 56, COL_BRIGHT, ui_open_offer},
                     {STR_NAMES_TRANSFER, 300, 72, COL_BRIGHT, ui_open_transfer},
                     {STR_NAMES_RELEASE, 378, 68, COL_WARN, ui_open_release}};
    for (const auto &b : mv) {
        const tk_rect br = {bx + b.off, y, b.w, 28};
        if (!move_ok)
            ui_btn_disabled(ctx, FONT_ROW, ui_str(b.str), br);
        else if (dk_btn_col(ctx, FONT_ROW, ui_str(b.str), 4, b.col, br))
            b.open(i);
    }
}

// Draws one row with its top edge at top. The heights 90 and 52 are worked out again in
// view_names, which places the next row by them, so both must change together.
void draw_row(tk_ctx *ctx, int i, float x, float w, float top) {
    const ModelName &r = M.names[i];
    const int expanded = Ui.expanded_row == i && r.state != MS_CLAIMING;
    const int sel = ui_sel_get(i);
    const float h = expanded ? 90 : 52;
    const tk_rect box = {x + 12, top, w - 24, h};
    const int hi = expanded || sel || r.pending != 0;
    dk_fill(ctx, hi ? ROW_HI : ROW_FILL, box, 8);
    if (expanded) dk_line_rect(ctx, COL_BORDER, box, 8);

    // Check box.
    const tk_rect cb = {x + 24, top + 17, 18, 18};
    if (r.state == MS_RESERVED || r.state == MS_CLAIMING || r.pending != 0) {
        dk_line_rect(ctx, tk_rgb(48, 52, 40), cb, 4);  // faint: takes no clicks
    } else {
        dk_control(ctx, "check box", cb, sel);
        if (sel) {
            dk_fill(ctx, COL_ACCENT, cb, 4);
            dk_text_c(ctx, FONT_SMALL, COL_BG, "✓", cb);
        } else {
            dk_line_rect(ctx, COL_EDGE, cb, 4);
        }
        if (dk_hot(ctx, cb)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        if (dk_click(ctx, cb)) ui_sel_set(i, !sel);
    }

    // Name and status.
    const int dim = r.state == MS_RESERVED || r.state == MS_CLAIMING;
    dk_text(ctx, FONT_MONO_MEDIUM, dim ? NAME_DIM : COL_BRIGHT, r.name, x + 54, top + 8);
    dk_text(ctx, FONT_MONO_MEDIUM, dim ? LABEL_DIM : COL_ACCENT, ".vexo", x + 54 + dk_w(FONT_MONO_MEDIUM, r.name),
            top + 8);
    char line[160];
    tk_col col;
    status_line(r, line, sizeof line, &col);
    dk_text(ctx, FONT_SMALL, col, line, x + 54, top + 28);

    const float right = x + w - 12;
    if (r.state != MS_CLAIMING) {
        // Reserved and offered names count down to their own expiry, the others to the end of the
        // lease.
        const int64_t to = (r.state == MS_RESERVED || r.state == MS_OFFERED) ? r.expiry : r.lease_expiry;
        char dl[32];
        fmt_days_left(dl, sizeof dl, to - M.now);
        const int soon = r.state == MS_OWNED && r.lease_expiry - M.now < SOON;
        dk_text_r(ctx, FONT_ROW, soon ? COL_WARN : COL_TEXT, dl, right - 10, top + 19);
    }
    // The badge ends 62 short of the right edge, which leaves a fixed column for the days left, so
    // badges line up from row to row.
    badge(ctx, r, right - 62, top + 18);

    // Expanding: a click on the row's body.
    const tk_rect body = {x + 48, top, w - 24 - 36 - 120, 52};
    if (r.state != MS_RESERVED && r.state != MS_CLAIMING) {
        if (dk_hot(ctx, body)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        // One index holds the open row, so opening a row closes the one before. This row keeps the
        // height read above until the next draw.
        if (dk_click(ctx, body)) Ui.expanded_row = Ui.expanded_row == i ? -1 : i;
    }
    if (expanded) row_actions(ctx, i, r, x, top + 50);
}

// Draws the count line, then places the controls from the right: the register button is as wide as
// its label, and the filter field sits 10 to the left of it.
void header(tk_ctx *ctx, float x, float y, float w) {
    int live = 0;
    const int n = rows();
    for (int i = 0; i < n; i++)
        if (M.names[i].state != MS_CLAIMING && names_live(M.names[i].name)) live++;
    char t[96];
    // The format takes the count, a plural ending and the live count in that order; for one name
    // the ending is empty.
    snprintf(t, sizeof t, ui_str(STR_NAMES_COUNT), n, n == 1 ? "" : "s", live);
    dk_text(ctx, FONT_BODY, COL_TEXT, t, x + 18, y + 15);

    const char *reg = ui_str(STR_NAMES_REGISTER);
    const float bw = dk_w(FONT_BODY, reg) + 30;
    const tk_rect rb = {x + w - 16 - bw, y + 7, bw, 29};
    if (dk_btn(ctx, FONT_BODY, reg, 0, rb)) ui_open_claim("", 365);

    const tk_rect fc = {rb.x - 10 - 150, y + 7, 150, 29};
    dk_field(ctx, COL_CONTROL, COL_EDGE, fc, 8);
    dk_text(ctx, FONT_SMALL, COL_DIM, "⌕", fc.x + 9, fc.y + (29 - theme_lineh(FONT_SMALL)) / 2);
    ui_edit(ctx, Ui.names_filter, &Ui.names_filter_n, (int)sizeof Ui.names_filter, ui_str(STR_NAMES_FILTER_HINT),
            FONT_SMALL, {fc.x + 22, fc.y + 2, fc.w - 26, 25}, 1);
    dk_hline(ctx, COL_BORDER, x, x + w, y + 43);
}

// What the bar needs to know of the selection. selected counts every ticked row, idle_owned those
// owned with nothing queued, and renewable those a batch would really take, so renewable can be
// lower than selected.
struct sel_sums {
    int selected, idle_owned, renewable;
    int64_t cost;
};

sel_sums selection_sums() {
    sel_sums s{};
    for (int i = 0; i < rows(); i++) {
        if (!ui_sel_get(i)) continue;
        s.selected++;
        if (M.names[i].state == MS_OWNED && M.names[i].pending == 0) s.idle_owned++;
    }
    int64_t total = 0;
    s.renewable = names_batch_take(1, nullptr, nullptr, nullptr, &total, nullptr);
    // The total holds a fee even for an empty batch, so without a renewable name the cost is set
    // to 0.
    s.cost = s.renewable ? total : 0;
    return s;
}

void selection_bar(tk_ctx *ctx, const sel_sums &s, float x, float w, float y) {
    dk_fill(ctx, COL_STATUS, {x, y, w, 56}, 0);
    dk_hline(ctx, COL_BORDER, x, x + w, y);
    char t[64];
    snprintf(t, sizeof t, ui_str(STR_NAMES_SELECTED), s.selected);
    dk_text(ctx, FONT_HEADING, COL_BRIGHT, t, x + 16, y + 17);
    // Placed by the width of t, so it must come before t is reused for the renew label.
    const tk_rect clr = {x + 16 + dk_w(FONT_HEADING, t) + 12, y + 19, 44, 20};
    // The bar goes on with the sums taken before the click, so it disappears on the next draw.
    if (dk_btn_col(ctx, FONT_ROW, ui_str(STR_NAMES_CLEAR_SELECTION), 5, COL_TEXT, clr))
        memset(Ui.names_sel, 0, sizeof Ui.names_sel);

    snprintf(t, sizeof t, ui_str(STR_NAMES_RENEW_N), s.renewable);
    const float rw = dk_w(FONT_BODY, t) + 40;
    const tk_rect rr = {x + w - 16 - rw, y + 12, rw, 32};
    if (s.renewable == 0) {
        ui_btn_disabled(ctx, FONT_BODY, t, rr);
    } else if (dk_btn(ctx, FONT_BODY, t, 0, rr)) {
        ui_open_batch_renew(1);
    }
    const tk_rect more = {rr.x - 10 - 46, y + 12, 46, 32};
    if (dk_btn_col(ctx, FONT_BODY, "···", 4, COL_BRIGHT, more)) ui_popup_open(POPUP_SELECTION, more);
    const float ty = y + (56 - theme_lineh(FONT_ROW)) / 2;
    if (s.renewable > 0) {
        char a[48];
        fmt_amount4_sp(a, sizeof a, s.cost);
        snprintf(t, sizeof t, "~%s", a);
        dk_text_r(ctx, FONT_ROW, COL_TEXT, t, more.x - 12, ty);
    } else if (s.idle_owned == 0) {
        dk_text_r(ctx, FONT_ROW, COL_DIM, ui_str(STR_NAMES_NOTHING_ACTIONABLE), more.x - 12, ty);
    }
}

}  // namespace

void view_names(tk_ctx *ctx, tk_rect a) {
    const float x = a.x, y = a.y, w = a.w, h = a.h;
    header(ctx, x, y, w);
    // Taken before the rows are drawn, because the selection decides how high the list is. A tick
    // made during this draw therefore brings up or removes the bar on the next one.
    const sel_sums s = selection_sums();
    const tk_rect area = {x, y + 44, w, h - 44 - (s.selected > 0 ? 56 : 0)};
    dk_scroll_begin(ctx, &Ui.names_sc, area);
    const float top0 = area.y + 8 - Ui.names_sc.offset;
    float cy = top0;
    // The editor keeps a length, but strstr needs an ending NUL. When the length is not below the
    // buffer size, byte 63 becomes the end.
    Ui.names_filter[Ui.names_filter_n < (int)sizeof Ui.names_filter ? Ui.names_filter_n : 63] = 0;
    const int n = rows();
    for (int i = 0; i < n; i++) {
        const ModelName &r = M.names[i];
        // A case-sensitive match anywhere in the name. Rows left out take no space, and i stays
        // the model index, so selection and expansion hold while filtering.
        if (Ui.names_filter[0] && !strstr(r.name, Ui.names_filter)) continue;
        const int expanded = Ui.expanded_row == i && r.state != MS_CLAIMING;
        const float rh = expanded ? 90 : 52;
        // Rows outside the area are not drawn but still move cy on, which keeps the positions and
        // the scroll height right.
        if (cy + rh >= area.y && cy <= area.y + area.h)
            draw_row(ctx, i, x, w, cy);
        cy += rh + 4;
    }
    if (M.names_capped) {
        char t[128];
        snprintf(t, sizeof t, ui_str(STR_NAMES_SHOWING_FIRST), NIO.names_cap());
        dk_text(ctx, FONT_SMALL, COL_DIM, t, x + 24, cy + 4);
        cy += 24;
    }
    // This tests the model and not the filter, so a filter that matches nothing leaves the list
    // blank without this box.
    if (n == 0) {
        const tk_rect box = {x + 50, area.y + 60, w - 100, 62};
        dk_rect_dashed(ctx, COL_BORDER, box);
        dk_text_c(ctx, FONT_BODY, COL_DIM, ui_str(M.demo ? STR_NAMES_DEMO_EMPTY : STR_NAMES_EMPTY), box);
        cy = box.y + box.h;
    }
    // top0 already lies below the top margin of 8, so that is added back, with 4 at the end. Three
    // folded rows give 3 * 56 + 12 = 180.
    dk_scroll_end(ctx, &Ui.names_sc, 0, area, cy - top0 + 8 + 4);
    if (s.selected > 0) selection_bar(ctx, s, x, w, y + h - 56);
}
