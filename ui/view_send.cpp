// The Send screen: a payee typed as an address or a bare name, an amount, the fee and total,
// every check redone each frame, and the payment queued on the op queue.
#include <cstdio>
#include <cstring>

#include "indexer/chaindb_read.h"
#include "model/model.h"
#include "statemachine/sm.h"
#include "text/fmt.h"
#include "text/strings.h"
#include "ui/sites.h"
#include "ui/sites_io.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

// Draws the payment form and decides afresh each frame whether it can be sent. view_send works
// downwards: the payee text becomes 20 bytes and a note, the amount text becomes a number, fee_now
// supplies the fee, and all of it meets in can, which enables the button. The edit fields, Paste
// and Max change the Ui buffers after the checks have read them, so a change counts from the next
// frame. Sending lowers the balance in demo mode or hands the payment to SIO.send, then empties
// the amount.
char short_buf[80];

int64_t fee_now() {
    if (M.demo) return FEE_FLOOR;
    return SIO.fee ? SIO.fee() : FEE_FLOOR;
}

// Cuts text at a UTF-8 boundary below cap bytes.
int cut_utf8(const char *text, int cap) {
    // Reads no further than cap bytes; a result equal to cap means the text and its terminator
    // don't fit.
    int n = (int)strnlen(text, (size_t)cap);
    if (n >= cap) {
        // Leaves a byte for the terminator, then steps back while the cut falls inside a
        // character. With cap 80 and a three-byte character at bytes 78 to 80, n goes from 79 to
        // 78 and that character is dropped whole.
        n = cap - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    return n;
}

// The name part of a payee typed as a name: every screen shows names as "name.vexo", so
// the suffix is taken as well as the bare name.
size_t send_name_len(const char *t) {
    const size_t n = strlen(t);
    // "alice.vexo" gives 5, the length of "alice". The text ".vexo" alone keeps its full length,
    // so the result is not an empty name.
    return n > 5 && memcmp(t + n - 5, ".vexo", 5) == 0 ? n - 5 : n;
}

}  // namespace

void view_send(tk_ctx *ctx, tk_rect a) {
    const float c = a.x + a.w / 2;
    ui_screen_header(ctx, ui_str(STR_SEND_TITLE), a.x, a.y, a.w);
    char bal[48];
    fmt_amount_p(bal, sizeof bal, M.balance + M.unsent);  // held; "avail" below is what may be spent
    const float rx = a.x + a.w - 16;
    dk_text_r(ctx, FONT_MONO_MEDIUM, COL_BRIGHT, bal, rx - dk_w(FONT_CAPTION, ui_str(STR_SEND_BALANCE)) - 6, a.y + 16);
    dk_text_r(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SEND_BALANCE), rx, a.y + 17);
    if (!M.wallet_ready) {
        const tk_rect box = {c - 180, a.y + 120, 360, 62};
        dk_rect_dashed(ctx, COL_BORDER, box);
        dk_text_c(ctx, FONT_BODY, COL_TEXT, ui_str(STR_WALLET_NONE), {box.x, box.y + 10, box.w, 20});
        dk_text_c(ctx, FONT_NOTE, COL_DIM, ui_str(STR_WALLET_SEED_LATER), {box.x, box.y + 34, box.w, 18});
        return;
    }
    // The column is 420 wide and centred, but keeps a margin of 24 in a narrow area: at width 400,
    // x0 is 24, x1 is 376 and cw is 352.
    const float x0 = c - 210 < a.x + 24 ? a.x + 24 : c - 210;
    const float x1 = a.x + a.w - (x0 - a.x);
    const float cw = x1 - x0;

    // Payee.
    if (Ui.address_n < 0 || Ui.address_n >= (int)sizeof Ui.address) Ui.address_n = 0;
    Ui.address[Ui.address_n] = 0;
    const char *T = Ui.address;
    // Holds meaningful bytes only once have_payee is set; can requires that flag before the send
    // below reads it.
    uint8_t payee[20];
    int have_payee = 0, payee_bad = 0;
    const char *note = nullptr;
    tk_col note_col = COL_OLIVE;
    char note_buf[120];
    // The address test comes before the name test, so a text that passes both is paid as an
    // address.
    if (SIO.addr_valid && SIO.addr_valid(T)) {
        have_payee = SIO.addr_decode && SIO.addr_decode(T, payee);
        note = ui_str(STR_SEND_VALID_ADDRESS);
    } else if (T[0] && sm_name_valid(T, send_name_len(T))) {
        char bare[64];
        snprintf(bare, sizeof bare, "%.*s", (int)send_name_len(T), T);
        if (M.demo) {
            // Demo mode looks nothing up. The bytes only need to be defined, since the demo branch
            // of the send button never passes them on.
            memset(payee, 0, sizeof payee);
            have_payee = 1;
            note = ui_str(STR_SEND_DEMO_NAME);
        } else {
            idx_name_row row;
            // 1 means a row was found, 0 no such name and a negative value a failed read. A
            // missing hook counts as 0, and row is read only after a 1.
            const int r = SIO.name_row ? SIO.name_row(bare, &row) : 0;
            if (r == 1 && row.owner_type == 0) {
                memcpy(payee, row.owner, 20);
                char addr[64] = "";
                if (SIO.h160_addr) SIO.h160_addr(payee, addr, sizeof addr);
                char shortened[24];
                const size_t n = strlen(addr);
                // Keeps the first 6 and last 5 characters: "abcdefghijklmnop" becomes
                // "abcdef…lmnop". Anything under 14 characters fits the buffer whole.
                if (n >= 14)
                    snprintf(shortened, sizeof shortened, "%.6s…%s", addr, addr + n - 5);
                else
                    snprintf(shortened, sizeof shortened, "%s", addr);
                snprintf(note_buf, sizeof note_buf, ui_str(STR_SEND_NAME_RESOLVED), shortened);
                note = note_buf;
                have_payee = 1;
            } else {
                // A row with another owner type has no address to pay; an unreadable chain db
                // is no answer about the name.
                note = ui_str(r == 1 ? STR_SEND_NAME_NOT_PLAIN : r < 0 ? STR_CHAIN_DB_FAILED : STR_SEND_NO_SUCH_NAME);
                note_col = COL_WARN;
            }
        }
    } else if (T[0]) {
        snprintf(note_buf, sizeof note_buf, ui_str(STR_SEND_INVALID_TO), SIO.coin ? SIO.coin() : "vxo");
        note = note_buf;
        note_col = COL_WARN;
        // Set only for text that is neither an address nor a well-formed name. A name that merely
        // fails to resolve gets a warning note but keeps the normal field border.
        payee_bad = 1;
    }

    float y = a.y + 70;
    dk_text(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SEND_TO), x0, y);
    y += 20;
    const tk_rect pcard = {x0, y, cw, 44};
    dk_field(ctx, COL_CONTROL, payee_bad ? COL_WARN : COL_EDGE, pcard, 8);
    const float pw = dk_w(FONT_ROW, ui_str(STR_SEND_PASTE)) + 20;
    ui_edit(ctx, Ui.address, &Ui.address_n, 80, ui_str(STR_SEND_TO_HINT), FONT_MONO, {x0 + 8, y + 8, cw - pw - 16, 28},
            1);
    if (dk_btn(ctx, FONT_ROW, ui_str(STR_SEND_PASTE), 5, {x1 - pw - 6, y + 8, pw, 28}) && SIO.clip_get) {
        const char *clip = SIO.clip_get();
        if (clip && clip[0]) {
            const int n = cut_utf8(clip, 80);
            memcpy(Ui.address, clip, (size_t)n);
            Ui.address[n] = 0;
            Ui.address_n = n;
        }
    }
    y += 50;
    if (note) dk_text(ctx, FONT_SMALL, note_col, note, x0 + 2, y);
    y += 30;

    // Amount.
    if (Ui.amount_n < 0 || Ui.amount_n >= (int)sizeof Ui.amount) Ui.amount_n = 0;
    Ui.amount[Ui.amount_n] = 0;
    // Read once, so the short check, Max, the total and the payment in this frame all use the same
    // fee.
    const int64_t fee = fee_now();
    int64_t amt = 0;
    const int parsed = fmt_parse_amount(Ui.amount, &amt);
    const int valid = parsed && amt > 0;
    // The comparison is strict, so spending the balance exactly is allowed, which is what Max aims
    // for. With a balance of 1000 and a fee of 200, 800 passes and 900 is short by 100.
    const int is_short = valid && amt + fee > M.balance;
    const int dust = valid && amt < DUST_FLOOR;
    // An empty field is not an error: it leaves the button disabled without a warning.
    const int bad_text = Ui.amount[0] && !valid;

    dk_text(ctx, FONT_CAPTION, COL_DIM, ui_str(STR_SEND_AMOUNT), x0, y);
    char avail_amt[48], avail[80];
    fmt_amount(avail_amt, sizeof avail_amt, M.balance);
    snprintf(avail, sizeof avail, ui_str(STR_SEND_AVAILABLE), avail_amt);
    dk_text_r(ctx, FONT_CAPTION, is_short ? COL_WARN : COL_DIM, avail, x1, y);
    y += 20;
    const tk_rect acard = {x0, y, cw, 56};
    dk_field(ctx, COL_CONTROL, bad_text ? COL_WARN : COL_EDGE, acard, 8);
    dk_text(ctx, FONT_FIGURE, COL_DIM, "Ꝟ", x0 + 14, y + 16);
    const float mw = dk_w(FONT_ROW, ui_str(STR_SEND_MAX)) + 24;
    const tk_rect maxr = {x1 - mw - 12, y + 14, mw, 28};
    ui_edit(ctx, Ui.amount, &Ui.amount_n, 24, "0.00", FONT_FIGURE, {x0 + 40, y + 8, maxr.x - x0 - 48, 40}, 1);
    const int mh = dk_hot(ctx, maxr);
    if (mh) tk_set_cursor(ctx, WINKIT_CURSOR_POINTING_HAND);
    dk_line_rect(ctx, COL_ACCENT, maxr, 6);
    dk_text_c(ctx, FONT_ROW, mh ? COL_BRIGHT : COL_ACCENT, ui_str(STR_SEND_MAX), maxr);
    if (dk_click(ctx, maxr)) {
        char t[48];
        // Clamped at 0 when the fee eats the whole balance; the amount then fails the amt > 0 test
        // and the button stays off.
        fmt_amount(t, sizeof t, M.balance - fee > 0 ? M.balance - fee : 0);
        ui_text_set(Ui.amount, &Ui.amount_n, sizeof Ui.amount, t);
    }
    y += 56 + 18;

    // Fee and total.
    dk_hline(ctx, COL_HAIRLINE, x0, x1, y);
    y += 10;
    char fee_s[48], fee_row[56], tot_s[48];
    fmt_amount_sp(fee_s, sizeof fee_s, fee);
    snprintf(fee_row, sizeof fee_row, "+%s", fee_s);
    ui_kv_row(ctx, ui_str(STR_SEND_FEE), fee_row, COL_DIM, COL_TEXT, x0, x1, y);
    y += 22;
    dk_hline(ctx, COL_HAIRLINE, x0, x1, y);
    y += 10;
    fmt_amount_sp(tot_s, sizeof tot_s, valid ? amt + fee : 0);
    dk_text(ctx, FONT_MONO, COL_BRIGHT, ui_str(STR_SEND_TOTAL), x0, y + 2);
    dk_text_r(ctx, FONT_MONO_MEDIUM, COL_ACCENT, tot_s, x1, y + 1);
    y += 30;

    // Gate and reason.
    const char *gate = M.demo ? nullptr : (SIO.gate ? SIO.gate() : nullptr);
    const char *reason = nullptr;
    // The order sets which reason wins: bad text, then dust, then shortage. The gate is mentioned
    // only once payee and amount are both usable, so an empty form shows no gate warning, though
    // can still honours it.
    if (bad_text) {
        reason = ui_str(STR_SEND_INVALID_AMOUNT);
    } else if (dust) {
        reason = ui_str(STR_SEND_BELOW_DUST);
    } else if (is_short) {
        char s[48];
        fmt_amount4_sp(s, sizeof s, amt + fee - M.balance);
        // reason is drawn after this block ends, so its text needs a buffer that outlives s.
        snprintf(short_buf, sizeof short_buf, ui_str(STR_SEND_INSUFFICIENT), s);
        reason = short_buf;
    } else if (have_payee && valid) {
        reason = gate;
    }
    const float by = y + 30;
    if (reason) {
        dk_text_c(ctx, FONT_SMALL, COL_WARN, reason, {x0, by - 26, cw, 18});
    } else if (Ui.sent_timer > 0) {
        // Steps only while no reason is showing, so a warning pauses the sent message instead of
        // using it up.
        ui_timer_step(&Ui.sent_timer);
        dk_text_c(ctx, FONT_SMALL, COL_OLIVE, ui_str(STR_SEND_SENT), {x0, by - 26, cw, 18});
    }
    const tk_rect sb = {x0, by, cw, 44};
    const int can = have_payee && !gate && valid && !is_short && !dust;
    if (!can) {
        ui_btn_disabled(ctx, FONT_HEADING, ui_str(STR_SEND_BUTTON), sb);
    } else if (dk_btn(ctx, FONT_HEADING, ui_str(STR_SEND_BUTTON), 1, sb)) {
        if (M.demo) {
            M.balance -= amt + fee;
            Ui.sent_timer = 240;
        } else {
            // Set when the remainder would fall below the dust floor. If the floor were 500, a
            // balance of 10000 less 9500 and a fee of 200 would leave 300, so no_change is 1; a
            // remainder of exactly 500 gives 0.
            const int no_change = M.balance < amt + fee + DUST_FLOOR;
            if (SIO.send) SIO.send(payee, amt, no_change);
        }
        // Emptying the amount turns the button off from the next frame, so a second click doesn't
        // repeat the payment. The payee stays for another one.
        ui_text_set(Ui.amount, &Ui.amount_n, sizeof Ui.amount, "");
    }
    dk_text_c(ctx, FONT_CAPTION, COL_DIM, ui_str(M.demo ? STR_SEND_NOTE_DEMO : STR_SEND_NOTE_LIVE),
              {a.x, by + 44 + 52, a.w, 16});
}
