// The name-owner dialogs: renew one or many, sell, offer to one buyer, transfer, release one
// or many. Each finds the name it acts on by name every frame (rows move when the model
// reloads) and closes when the name is gone.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "statemachine/sm_rules.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/names_common.h"
#include "ui/names_io.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"

namespace {

constexpr int64_t DAY = 86400;

// Clamps the model's count to 0..MODEL_MAX_NAMES, so -1 gives 0. The static idx and slots arrays
// below have MODEL_MAX_NAMES entries, and this bound keeps chosen_set from writing past them.
int rows() { return M.name_count < 0 ? 0 : M.name_count < MODEL_MAX_NAMES ? M.name_count : MODEL_MAX_NAMES; }

// The owned row the open single-name dialog acts on, or -1 after closing the dialog.
int chosen_row() {
    // Callers return on -1 before they touch M.names or begin a frame, so nothing is drawn in the
    // frame that closes the dialog.
    const int i = ui_dlg_name_row(Ui.name_row);
    if (i < 0) {
        dlg_close();
        return -1;
    }
    Ui.name_row = i;
    return i;
}

// Ends the text at index n, or at the last byte when n is negative or does not fit: with cap 64, n
// = 5 gives index 5 and n = 64 gives index 63. cap must be at least 1. Needed before an edit
// buffer is parsed or validated as a string.
void end_text(char *buf, int32_t n, size_t cap) { buf[n >= 0 && (size_t)n < cap ? (size_t)n : cap - 1] = 0; }

// Measures without drawing: the context is null and the origin is 0, so the returned bottom edge
// is the height. The result goes into the height passed to dlg_begin.
float wrap_h(int slot, const char *text, float w, float factor) {
    return dk_wrap(nullptr, slot, COL_TEXT, text, 0, 0, w, factor);
}

// v has room for the plus sign in front of the longest text that a can hold.
void fee_row(tk_ctx *ctx, str_id entry, int64_t fee, float x0, float x1, float y) {
    char a[48], v[56];
    fmt_amount_sp(a, sizeof a, fee);
    snprintf(v, sizeof v, "+%s", a);
    ui_kv_row(ctx, ui_str(entry), v, COL_DIM, COL_TEXT, x0, x1, y);
}

// The chosen set of dialogs 7 and 8: selected, plainly owned and idle rows, in row order.
int chosen_set(int *idx) {
    // idx needs room for rows() entries. The set is rebuilt in each frame, so a name that gets a
    // pending operation drops out while the dialog is open: with rows 2, 5 and 7 selected and 5
    // pending, idx becomes {2, 7} and the result is 2.
    int n = 0;
    for (int i = 0; i < rows(); i++)
        if (ui_sel_get(i) && M.names[i].state == MS_OWNED && M.names[i].pending == 0) idx[n++] = i;
    return n;
}

// A list box of names with a right-hand text per row, scrolled with sc.
void name_list(tk_ctx *ctx, dk_scroll *sc, const int *idx, int n, int visible, float x0, float x1, float y,
               void (*right)(int row, char *out, size_t size, tk_col *col), void (*mid)(int row, char *out, size_t size)) {
    // Rows are 34 high and the extra 2 is a border of 1 at top and bottom: five names with three
    // visible give 104. The batch dialogs compute the same list_h for their window height and y
    // steps, so the formulas must change together.
    const float lh = (float)std::min(n, visible) * 34 + 2;
    const tk_rect box = {x0, y, x1 - x0, lh};
    dk_card(ctx, DLG_LIST, COL_BORDER, box, 8);
    const tk_rect in = {box.x + 1, box.y + 1, box.w - 2, box.h - 2};
    dk_scroll_begin(ctx, sc, in);
    for (int k = 0; k < n; k++) {
        const float ry = in.y - sc->offset + (float)k * 34;
        // Skips rows that lie wholly outside the box; a row that is partly visible is still drawn.
        // At a scroll offset of 40, row 0 ends 6 above the box and is skipped, while row 1 starts
        // 6 above it and is kept.
        if (ry + 34 < in.y || ry > in.y + in.h) continue;
        if (k > 0) dk_hline(ctx, DLG_SEP, in.x + 8, in.x + in.w - 8, ry);
        const ModelName &r = M.names[idx[k]];
        dk_text(ctx, FONT_MONO, COL_BRIGHT, r.name, in.x + 12, ry + (34 - theme_lineh(FONT_MONO)) / 2);
        char t[64];
        tk_col c = COL_TEXT;
        // The middle column is optional, so mid may be null; right is called without a test and
        // must not be. Both write into t, so the middle text is drawn before right overwrites it.
        if (mid) {
            mid(idx[k], t, sizeof t);
            dk_text(ctx, FONT_ROW, COL_OLIVE, t, in.x + in.w * 0.55f, ry + (34 - theme_lineh(FONT_ROW)) / 2);
        }
        right(idx[k], t, sizeof t, &c);
        dk_text_r(ctx, FONT_ROW, c, t, in.x + in.w - 14, ry + (34 - theme_lineh(FONT_ROW)) / 2);
    }
    // Passes the height of the complete list and not of the visible part, so the scroll range
    // covers the rows outside the box.
    dk_scroll_end(ctx, sc, 0, in, (float)n * 34);
}

void days_left_text(int row, char *out, size_t size, tk_col *col) {
    fmt_days_left(out, size, M.names[row].lease_expiry - M.now);
    *col = COL_TEXT;
}

void add_text(int row, char *out, size_t size) {
    // The batch dialog has no stepper. Each row shows the full headroom of its own lease, so two
    // names in one list can gain different numbers of days.
    snprintf(out, size, ui_str(STR_RENEWALL_ADD_DAYS), (int)ui_renew_headroom(M.names[row].lease_expiry));
}

void add_cost_text(int row, char *out, size_t size, tk_col *col) {
    // Prices the same headroom that add_text shows, which keeps the cost and the days of a row
    // consistent.
    fmt_amount4_sp(out, size, ui_rent(ui_renew_headroom(M.names[row].lease_expiry)));
    *col = COL_TEXT;
}

// d_sell and d_offer share the one Ui.price buffer through this box. It edits the text but does
// not parse it; the callers terminate and parse it at the start of their next frame, and warn
// reflects the parse made before this edit.
void price_box(tk_ctx *ctx, float x, float y, float w, int warn, const char *placeholder) {
    const tk_rect b = {x, y, w, 38};
    dk_field(ctx, DLG_BOX, warn ? COL_WARN : COL_EDGE, b, 8);
    dk_text(ctx, FONT_MONO, COL_TEXT, "Ꝟ", b.x + 12, b.y + (38 - theme_lineh(FONT_MONO)) / 2);
    ui_edit(ctx, Ui.price, &Ui.price_n, (int)sizeof Ui.price, placeholder, FONT_MONO_LARGE,
            {b.x + 30, b.y + 6, b.w - 36, 26}, 1);
}

}  // namespace

// ---- Shared pieces -------------------------------------------------------------------------

int names_stepper(tk_ctx *ctx, float x, float y, float w, float h, const char *label, int days, int with_max) {
    // Draws days but does not change it. The result is 0 for no press, 1 for up, 2 for down and 3
    // for the max pill, and the caller applies its own step and limits: 30 days when claiming or
    // renewing, 5 when listing for sale.
    const tk_rect b = {x, y, w, h};
    dk_control(ctx, "stepper", b);
    dk_card(ctx, DLG_BOX, COL_EDGE, b, 8);
    float tx = x + 12;
    if (label) {
        dk_text(ctx, FONT_BODY, COL_TEXT, label, tx, y + (h - theme_lineh(FONT_BODY)) / 2);
        tx += dk_w(FONT_BODY, label) + 10;
    }
    char d[16];
    snprintf(d, sizeof d, "%d", days);
    dk_text(ctx, FONT_MONO_LARGE, COL_BRIGHT, d, tx, y + (h - theme_lineh(FONT_MONO_LARGE)) / 2);
    tx += dk_w(FONT_MONO_LARGE, d) + 6;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DLG_DAYS), tx, y + (h - theme_lineh(FONT_BODY)) / 2);
    // rx is the right edge of the space still free and moves left as controls are placed. With the
    // pill, its 26 plus a gap of 6 push the arrows over; without it they start at the right
    // margin.
    float rx = x + w - 8;
    int r = 0;
    if (with_max) {
        const tk_rect pill = {rx - 26, y + (h - 18) / 2, 26, 18};
        dk_line_rect(ctx, COL_ACCENT, pill, 5);
        dk_text_c(ctx, FONT_CAPTION, COL_ACCENT, ui_str(STR_DLG_MAX), pill);
        if (dk_hot(ctx, pill)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
        if (dk_click(ctx, pill)) r = 3;
        rx = pill.x - 6;
    }
    // Arrows a quick pointer can hit: 28 units square at the least, in the dialogs' muted
    // text (bright under the pointer), as full triangles that read as a control.
    const float ah = std::max(STEPPER_HIT, std::min(h - 6, 32.0f));
    // The down arrow sits at the right and the up arrow to its left with a gap of 2. The two and
    // the pill do not overlap, so one click position matches at most one of them.
    const tk_rect dn = {rx - STEPPER_HIT, y + (h - ah) / 2, STEPPER_HIT, ah};
    const tk_rect up = {dn.x - STEPPER_HIT - 2, dn.y, STEPPER_HIT, ah};
    if (dk_hot(ctx, up) || dk_hot(ctx, dn)) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    dk_text_c(ctx, FONT_MONO, dk_hot(ctx, up) ? COL_BRIGHT : COL_TEXT, "▲", up);
    dk_text_c(ctx, FONT_MONO, dk_hot(ctx, dn) ? COL_BRIGHT : COL_TEXT, "▼", dn);
    if (dk_click(ctx, up)) r = 1;
    if (dk_click(ctx, dn)) r = 2;
    return r;
}

int names_addr_box(tk_ctx *ctx, float x, float y, float w) {
    // addr_valid reads the buffer as a string, so it is terminated first. This early answer
    // colours the border and shows the tick before the edit of this frame is known.
    end_text(Ui.address, Ui.address_n, sizeof Ui.address);
    const int ok = Ui.address_n > 0 && NIO.addr_valid(Ui.address);
    const tk_rect b = {x, y, w, 38};
    dk_field(ctx, DLG_BOX, Ui.address_n > 0 && !ok ? COL_WARN : COL_EDGE, b, 8);
    ui_edit(ctx, Ui.address, &Ui.address_n, (int)sizeof Ui.address, ui_str(STR_DLG_ADDRESS_HINT), FONT_ROW,
            {b.x + 6, b.y + 6, b.w - 30, 26}, 1);
    if (ok) dk_text_r(ctx, FONT_SMALL, COL_OLIVE, "✓", b.x + b.w - 10, b.y + (38 - theme_lineh(FONT_SMALL)) / 2);
    // The edit may have changed the text, so it is terminated and validated again; the return
    // value describes the address as it stands after this frame's input.
    end_text(Ui.address, Ui.address_n, sizeof Ui.address);
    return Ui.address_n > 0 && NIO.addr_valid(Ui.address);
}

// out must really have 33 bytes, since the array size in a parameter is not enforced. A longer
// name is cut to 32 characters plus the terminator. The NIO batch calls take arrays of these
// slots.
void names_slot(char out[33], const char *name) { snprintf(out, 33, "%s", name); }

// ---- 1: renew one name ---------------------------------------------------------------------

void d_renew(tk_ctx *ctx, tk_rect win) {
    const int i = chosen_row();
    if (i < 0) return;
    ModelName &r = M.names[i];
    const int headroom = (int)ui_renew_headroom(r.lease_expiry);
    const int at_cap = headroom == 0;  // a renew now would add nothing to the lease
    // Brings the chosen days within the headroom before they are priced. With headroom 200, a
    // stored 365 becomes 200, and so does a stored 0, so the dialog opens on the longest possible
    // renewal. At the cap the value stays at 0.
    Ui.renew_days = std::min(Ui.renew_days, headroom);
    if (Ui.renew_days <= 0 && !at_cap) Ui.renew_days = headroom;
    const int64_t cost = ui_rent(Ui.renew_days);
    const int64_t fee = NIO.fee();

    const char *why = why_name_row(i, 1);
    // The earlier reason is kept, because later tests run just while why is null. A reserved name
    // is reported before the lease cap, and the cap before a missing rate, since neither of the
    // first two depends on the price.
    if (!why) why = r.state == MS_RESERVED ? ui_str(STR_RENEW_RESERVED) : at_cap ? "" : why_rate();
    if (!why) why = why_pay(fee + cost);

    dlg_frame f = dlg_begin(ctx, win, DLG_RENEW, 272, why);
    dlg_title(ctx, &f, ui_str(STR_RENEW_TITLE), r.name);
    float y = f.y + 12;
    char a[48], b[48], v[112];
    fmt_date_long(a, sizeof a, r.lease_expiry);
    fmt_days_left(b, sizeof b, r.lease_expiry - M.now);
    // v takes both texts and the separator: two times 47 characters, 4 bytes for the dot with its
    // spaces and the terminator make 99 of 112.
    snprintf(v, sizeof v, "%s · %s", a, b);
    ui_kv_row(ctx, ui_str(STR_RENEW_EXPIRES_NOW), v, COL_TEXT, COL_BRIGHT, f.x0, f.x1, y);
    y += 24;
    const int st = names_stepper(ctx, f.x0, y, f.inner_w, 40, ui_str(STR_RENEW_ADD), Ui.renew_days, 1);
    // The ceiling here is the headroom and not a fixed number of days: with headroom 100, 90 goes
    // to 100. cost was computed above, so the new price appears in the next frame.
    if (st == 1) Ui.renew_days = std::min(Ui.renew_days + 30, headroom);
    // Stops at 1, so 20 goes to 1. At the cap this writes 1 as well, and the clamp at the top of
    // the next frame puts it back to 0.
    if (st == 2) Ui.renew_days = std::max(Ui.renew_days, 31) - 30;
    if (st == 3) Ui.renew_days = headroom;
    y += 46;
    if (at_cap) {
        dk_text(ctx, FONT_SMALL, COL_WARN, ui_str(STR_RENEW_AT_CAP), f.x0, y);
    } else {
        snprintf(v, sizeof v, ui_str(STR_RENEW_AT_MOST), headroom);
        dk_text(ctx, FONT_SMALL, COL_DIM, v, f.x0, y);
    }
    y += 24;
    fmt_amount4_sp(a, sizeof a, cost);
    ui_kv_row(ctx, ui_str(STR_RENEW_COST), a, COL_TEXT, COL_BRIGHT, f.x0, f.x1, y);
    y += 20;
    fee_total(ctx, &y, fee, fee + cost, COL_ACCENT, f.x0, f.x1);
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    // A single renewal uses the same call as a selected batch, with one slot and a count of 1. The
    // cost passed on excludes the fee.
    char slot[1][33];
    names_slot(slot[0], r.name);
    dlg_done(NIO.renew_sel(slot, 1, cost, Ui.renew_days), "ops_renew_sel");
}

// ---- 2: renew many -------------------------------------------------------------------------

void d_batch_renew(tk_ctx *ctx, tk_rect win) {
    static dk_scroll sc;
    static int idx[MODEL_MAX_NAMES];
    // The value 1 means the names picked in the list. The flag goes to names_batch_take here and
    // picks the submit call at the end, so the names shown and the operation sent belong together.
    const int sel = Ui.batch_renew_sel == 1;
    int64_t sum = 0, rent = 0, total = 0;
    int txs = 1;
    const int n = names_batch_take(sel, idx, &sum, &rent, &total, &txs);
    const int64_t fee = NIO.fee();
    const char *why = nullptr;
    // With nothing to renew the dialog stays open and gives the reason, unlike the batch release
    // and transfer dialogs, which close on an empty set.
    if (n == 0)
        why = ui_str(STR_RENEWALL_NOTHING);
    else if (why_rate())
        why = why_rate();
    else if (!M.demo && ui_op_gate())
        why = ui_op_gate();
    else if (total > M.balance) {
        char a[48];
        fmt_amount4_sp(a, sizeof a, total - M.balance);
        snprintf(why_buf, sizeof why_buf, ui_str(STR_DLG_INSUFFICIENT), a);
        why = why_buf;
    }
    // At most three rows are visible, so five names give 104. With no names this is 2: name_list
    // is skipped below, but y still advances by the same amount the window height allows for.
    const float list_h = (float)std::min(n, 3) * 34 + 2;
    dlg_frame f = dlg_begin(ctx, win, DLG_BATCH_RENEW, 212 + list_h, why);
    char t[96], a[48], v[64];
    snprintf(t, sizeof t, ui_str(STR_RENEWALL_TITLE), n, n == 1 ? "" : "s");
    dlg_title(ctx, &f, t, nullptr);
    dk_text(ctx, FONT_ROW, COL_DIM, ui_str(STR_RENEWALL_CAP), f.x0 + dk_w(FONT_TITLE, t) + 8,
            f.y - theme_lineh(FONT_TITLE) + 9);
    float y = f.y + 8;
    if (n > 0) name_list(ctx, &sc, idx, n, 3, f.x0, f.x1, y, add_cost_text, add_text);
    y += list_h + 12;
    // The fee is charged per transaction, not per name: a fee of 10 over 3 transactions shows as
    // +30. The label changes once there are at least two.
    fmt_amount_sp(a, sizeof a, fee * txs);
    snprintf(v, sizeof v, "+%s", a);
    ui_kv_row(ctx, ui_str(txs < 2 ? STR_DLG_FEE_ONE_TX : STR_DLG_FEE), v, COL_DIM, COL_TEXT, f.x0, f.x1, y);
    y += 18;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y + 2);
    y += 9;
    snprintf(t, sizeof t, ui_str(STR_RENEWALL_TOTAL), n, n == 1 ? "" : "s");
    dk_text(ctx, FONT_MONO, COL_BRIGHT, t, f.x0, y);
    fmt_amount4_sp(a, sizeof a, total);
    dk_text_r(ctx, FONT_MONO_MEDIUM, COL_ACCENT, a, f.x1, y - 1);
    y += 26;
    snprintf(t, sizeof t, ui_str(STR_RENEWALL_REACH), NIO.reach_renew());
    dk_text(ctx, FONT_SMALL, COL_DIM, t, f.x0, y);
    snprintf(t, sizeof t, ui_str(STR_RENEWALL_CONFIRM), n);
    if (dlg_footer(ctx, &f, t) != 2) return;
    static char slots[MODEL_MAX_NAMES][33];
    // Copies the names themselves, because row numbers hold just for the current state of the
    // model.
    for (int k = 0; k < n; k++) names_slot(slots[k], M.names[idx[k]].name);
    // Both calls receive the summed rent without fees. The selected set goes through renew_sel
    // with 0 in the place where d_renew passes a number of days.
    const int ok = sel ? NIO.renew_sel(slots, n, rent, 0) : NIO.renew(slots, n, rent);
    // Cleared after the names were copied and whatever ok says, so the ticks do not carry over to
    // another operation.
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);
    dlg_done(ok, sel ? "ops_renew_sel" : "ops_renew");
}

// ---- 3: sell -------------------------------------------------------------------------------

void d_sell(tk_ctx *ctx, tk_rect win) {
    const int i = chosen_row();
    if (i < 0) return;
    ModelName &r = M.names[i];
    end_text(Ui.price, Ui.price_n, sizeof Ui.price);
    int64_t price = 0;
    // A price has to parse and be above zero, so an entered 0 is invalid. price starts at 0 and
    // keeps a defined value when parsing fails.
    const int valid = fmt_parse_amount(Ui.price, &price) && price > 0;
    const int64_t fee = NIO.fee();
    const char *why = why_name_row(i, 0);
    // The empty branch keeps the reason that why_name_row gave and skips the tests on the input,
    // so a problem with the name itself is shown first.
    if (why) {
    } else if (Ui.price_n == 0)
        why = "";
    else if (!valid)
        why = ui_str(STR_DLG_INVALID_PRICE);
    else if (!names_executable(price))
        why = ui_str(STR_SELL_PRICE_DUST);
    else if (!sm_listing_fits_next(r.lease_expiry, ui_next_block_time(), (int64_t)Ui.sell_window * DAY))
        why = ui_str(STR_SELL_LEASE_SHORT);
    else
        why = why_pay(fee);

    dlg_frame f = dlg_begin(ctx, win, DLG_SELL, 282, why);
    dlg_title(ctx, &f, ui_str(STR_SELL_TITLE), r.name);
    float y = f.y + 10;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DLG_PRICE), f.x0, y);
    y += 20;
    // An empty field gets no warning border. Once something is typed, the border warns for a price
    // that does not parse and for one that names_executable rejects.
    price_box(ctx, f.x0, y, f.inner_w, !(Ui.price_n == 0 || (valid && names_executable(price))),
              ui_str(STR_SELL_PRICE_HINT));
    y += 46;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_SELL_WINDOW), f.x0, y);
    y += 20;
    const int st = names_stepper(ctx, f.x0, y, f.inner_w, 38, ui_str(STR_SELL_LIST_FOR), Ui.sell_window, 0);
    // Goes up by 5 to a ceiling of 30, so 28 becomes 30.
    if (st == 1) Ui.sell_window = std::min(Ui.sell_window + 5, 30);
    // Goes down by 5 with a floor of 1: 10 becomes 5, 6 becomes 1, and 5 also becomes 1 where a
    // plain subtraction would reach 0.
    if (st == 2) Ui.sell_window = Ui.sell_window >= 6 ? Ui.sell_window - 5 : 1;
    y += 40;
    dk_text_r(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SELL_MAX_DAYS), f.x1, y);
    y += 18;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y);
    y += 8;
    fee_row(ctx, STR_DLG_FEE, fee, f.x0, f.x1, y);
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    // The product is formed in 64 bits and then narrowed. At the stepper's ceiling of 30 days it
    // is 2592000, well inside 32 bits.
    dlg_done(NIO.sell(r.name, price, (uint32_t)((int64_t)Ui.sell_window * DAY)), "ops_sell");
}

// ---- 4: offer to one buyer -----------------------------------------------------------------

void d_offer(tk_ctx *ctx, tk_rect win) {
    const int i = chosen_row();
    if (i < 0) return;
    ModelName &r = M.names[i];
    end_text(Ui.address, Ui.address_n, sizeof Ui.address);
    end_text(Ui.price, Ui.price_n, sizeof Ui.price);
    int64_t price = 0;
    const int valid = fmt_parse_amount(Ui.price, &price) && price > 0;
    const int64_t fee = NIO.fee();
    const char *why = why_name_row(i, 0);
    // Worked out ahead of the chain but used just after both fields have text, so an untouched
    // form does not complain about its address.
    const char *payee = why_address(Ui.address);
    if (why) {
    } else if (Ui.address_n == 0 || Ui.price_n == 0)
        why = "";
    else if (payee)
        why = payee;
    else if (!valid)
        why = ui_str(STR_DLG_INVALID_PRICE);
    else if (!sm_offer_executable(price))
        why = ui_str(STR_OFFER_PRICE_DUST);
    else if (!sm_offer_fits_next(r.lease_expiry, ui_next_block_time()))
        why = ui_str(STR_OFFER_LEASE_SHORT);
    else
        why = why_pay(fee);

    dlg_frame f = dlg_begin(ctx, win, DLG_OFFER, 304, why);
    dlg_title(ctx, &f, ui_str(STR_OFFER_TITLE), r.name);
    float y = f.y + 10;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DLG_TO_ADDRESS), f.x0, y);
    y += 20;
    names_addr_box(ctx, f.x0, y, f.inner_w);
    y += 46;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DLG_PRICE), f.x0, y);
    y += 20;
    // The border warns for a price that does not parse or is not positive. A price rejected by
    // sm_offer_executable is reported through why alone.
    price_box(ctx, f.x0, y, f.inner_w, Ui.price_n > 0 && !valid, "0.0");
    y += 48;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y);
    y += 8;
    fee_row(ctx, STR_DLG_FEE, fee, f.x0, f.x1, y);
    y += 22;
    dk_text(ctx, FONT_SMALL, COL_DIM, ui_str(STR_OFFER_NOTE), f.x0, y);
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    uint8_t h160[20];
    // why was worked out before names_addr_box ran, and the box may have changed the text in this
    // same frame. The decode is therefore checked again, and a failure closes the dialog with
    // nothing sent.
    if (!NIO.addr_decode(Ui.address, h160)) {
        dlg_close();
        return;
    }
    dlg_done(NIO.offer(r.name, h160, price, Ui.address), "ops_offer");
}

// ---- 5: transfer one name ------------------------------------------------------------------

void d_transfer(tk_ctx *ctx, tk_rect win) {
    const int i = chosen_row();
    if (i < 0) return;
    ModelName &r = M.names[i];
    end_text(Ui.address, Ui.address_n, sizeof Ui.address);
    const int64_t fee = NIO.fee();
    // The name, the address and the payment are tested in that order, and the first reason found
    // is the one shown.
    const char *why = why_name_row(i, 0);
    if (!why) why = why_address(Ui.address);
    if (!why) why = why_pay(fee);

    dlg_frame f = dlg_begin(ctx, win, DLG_TRANSFER, 210, why);
    dlg_title(ctx, &f, ui_str(STR_TRANSFER_TITLE), r.name);
    float y = f.y + 10;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DLG_TO_ADDRESS), f.x0, y);
    y += 20;
    names_addr_box(ctx, f.x0, y, f.inner_w);
    y += 48;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y);
    y += 8;
    fee_row(ctx, STR_DLG_FEE, fee, f.x0, f.x1, y);
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    uint8_t h160[20];
    // Guards against an edit made after why_address ran in this frame. h160 is passed on just when
    // the decode succeeded.
    if (!NIO.addr_decode(Ui.address, h160)) {
        dlg_close();
        return;
    }
    char slot[1][33];
    // One name goes through the same call as a batch transfer, as an array with a single slot.
    names_slot(slot[0], r.name);
    dlg_done(NIO.transfer_sel(slot, 1, h160), "ops_transfer_sel");
}

// ---- 6: release one name -------------------------------------------------------------------

void d_release(tk_ctx *ctx, tk_rect win) {
    const int i = chosen_row();
    if (i < 0) return;
    ModelName &r = M.names[i];
    const int64_t fee = NIO.fee();
    const char *why = why_name_row(i, 0);
    if (!why) why = why_pay(fee);
    const char *text = ui_str(STR_RELEASE_TEXT);
    // The release text decides the window height, so it is measured before dlg_begin and drawn
    // later with the same font and factor.
    const float th = wrap_h(FONT_BODY, text, 308, 1.35f);
    dlg_frame f = dlg_begin(ctx, win, DLG_RELEASE, 158 + th, why);
    dlg_title(ctx, &f, ui_str(STR_RELEASE_TITLE), r.name);
    // Finds the end of the name by repeating the title layout, then adds 2 so the question mark
    // follows closely. Its y steps back one title line because dlg_title has already moved f.y.
    const float qx = f.x0 + dk_w(FONT_TITLE, ui_str(STR_RELEASE_TITLE)) + 8 + dk_w(FONT_MONO_LARGE, r.name) + 2;
    dk_text(ctx, FONT_MONO_LARGE, COL_WARN, "?", qx, f.y - theme_lineh(FONT_TITLE) + 5);
    float y = f.y + 10;
    // dk_wrap returns the y below the last line, so the rows that follow move down with the length
    // of the text.
    y = dk_wrap(ctx, FONT_BODY, COL_TEXT, text, f.x0, y, f.inner_w, 1.35f) + 10;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y);
    y += 8;
    fee_row(ctx, STR_DLG_FEE, fee, f.x0, f.x1, y);
    if (dlg_footer(ctx, &f, nullptr) != 2) return;
    dlg_done(NIO.release(r.name), "ops_release");
}

// ---- 7: release the selected names ---------------------------------------------------------

void d_batch_release(tk_ctx *ctx, tk_rect win) {
    static dk_scroll sc;
    static int idx[MODEL_MAX_NAMES];
    const int n = rows() ? chosen_set(idx) : 0;
    // Can happen while the dialog is open, for example when the selected names all get a pending
    // operation. Closing here also means the code below can rely on at least one name.
    if (n == 0) {
        dlg_close();
        return;
    }
    const int64_t fee = NIO.fee();
    // One fee covers the whole set however many names it holds. No test per name is needed,
    // because chosen_set has already left out names that are not plainly owned or are busy.
    const char *why = why_pay(fee);
    const char *text = ui_str(STR_RELEASEALL_TEXT);
    const float list_h = (float)std::min(n, 5) * 34 + 2;
    dlg_frame f = dlg_begin(ctx, win, DLG_BATCH_RELEASE, 170 + list_h + wrap_h(FONT_BODY, text, 308, 1.35f), why);
    char t[96];
    snprintf(t, sizeof t, ui_str(STR_RELEASEALL_TITLE), n, n == 1 ? "" : "s");
    dk_text(ctx, FONT_TITLE, COL_WARN, t, f.x0, f.y);
    // The title is drawn directly for its colour, without dlg_title, so the step past the title
    // line has to be added by hand.
    float y = f.y + theme_lineh(FONT_TITLE) + 8;
    name_list(ctx, &sc, idx, n, 5, f.x0, f.x1, y, days_left_text, nullptr);
    y += list_h + 10;
    y = dk_wrap(ctx, FONT_BODY, COL_TEXT, text, f.x0, y, f.inner_w, 1.35f) + 8;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y);
    y += 8;
    fee_row(ctx, STR_DLG_FEE_ONE_TX, fee, f.x0, f.x1, y);
    snprintf(t, sizeof t, ui_str(STR_RELEASEALL_CONFIRM), n);
    if (dlg_footer(ctx, &f, t) != 2) return;
    static char slots[MODEL_MAX_NAMES][33];
    // The idx entries are row numbers valid for this frame, so the names are copied out before the
    // call and before the selection is cleared.
    for (int k = 0; k < n; k++) names_slot(slots[k], M.names[idx[k]].name);
    const int ok = NIO.release_multi(slots, n);
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);
    dlg_done(ok, "ops_release_multi");
}

// ---- 8: transfer the selected names --------------------------------------------------------

void d_batch_transfer(tk_ctx *ctx, tk_rect win) {
    static dk_scroll sc;
    static int idx[MODEL_MAX_NAMES];
    const int n = rows() ? chosen_set(idx) : 0;
    if (n == 0) {
        dlg_close();
        return;
    }
    end_text(Ui.address, Ui.address_n, sizeof Ui.address);
    const int64_t fee = NIO.fee();
    // The address is the first thing tested, since the rows in idx were already filtered by state
    // and pending operation in chosen_set.
    const char *why = why_address(Ui.address);
    if (!why) why = why_pay(fee);
    const char *text = ui_str(STR_TRANSFERALL_TEXT);
    // Up to five rows are visible: eight names give 172, the same as five, and the rest is reached
    // by scrolling.
    const float list_h = (float)std::min(n, 5) * 34 + 2;
    dlg_frame f = dlg_begin(ctx, win, DLG_BATCH_TRANSFER, 258 + list_h + wrap_h(FONT_BODY, text, 308, 1.35f), why);
    char t[96];
    snprintf(t, sizeof t, ui_str(STR_TRANSFERALL_TITLE), n, n == 1 ? "" : "s");
    dlg_title(ctx, &f, t, nullptr);
    float y = f.y + 8;
    name_list(ctx, &sc, idx, n, 5, f.x0, f.x1, y, days_left_text, nullptr);
    y += list_h + 10;
    dk_text(ctx, FONT_BODY, COL_TEXT, ui_str(STR_DLG_TO_ADDRESS), f.x0, y);
    y += 20;
    // The box edits Ui.address after why was computed, so a corrected address clears the reason in
    // the next frame.
    names_addr_box(ctx, f.x0, y, f.inner_w);
    y += 46;
    y = dk_wrap(ctx, FONT_BODY, COL_TEXT, text, f.x0, y, f.inner_w, 1.35f) + 8;
    dk_hline(ctx, COL_BORDER, f.x0, f.x1, y);
    y += 8;
    fee_row(ctx, STR_DLG_FEE_ONE_TX, fee, f.x0, f.x1, y);
    y += 22;
    snprintf(t, sizeof t, ui_str(STR_RENEWALL_REACH), NIO.reach_transfer());
    dk_text(ctx, FONT_SMALL, COL_DIM, t, f.x0, y);
    snprintf(t, sizeof t, ui_str(STR_TRANSFERALL_CONFIRM), n);
    if (dlg_footer(ctx, &f, t) != 2) return;
    uint8_t h160[20];
    int ok = 1;
    if (NIO.addr_decode(Ui.address, h160)) {
        static char slots[MODEL_MAX_NAMES][33];
        for (int k = 0; k < n; k++) names_slot(slots[k], M.names[idx[k]].name);
        ok = NIO.transfer_sel(slots, n, h160);
    }
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);
    dlg_done(ok, "ops_transfer_sel");
}
