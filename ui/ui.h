// The window's frame and the UI state record: the title strip, the tabs, the balance chip,
// the view area (screens dispatched through a table), the status bar, the popups and the
// modal dialogs (dispatched through a table, drawn in the shared dialog frame), and the small
// widgets the screens and dialogs share. Main thread only.
#pragma once
#include <cstdint>

#include "ui/drawkit.h"
#include "ui/winkit.h"

// ---- Views, popups, dialogs ----------------------------------------------------------------
enum {
    VIEW_DISCOVER = 0,
    VIEW_NAMES = 1,
    VIEW_MARKET = 2,
    VIEW_RECEIVE = 3,
    VIEW_SEND = 4,
    VIEW_DNS = 5,
    VIEW_SSL = 6,
    VIEW_PEERS = 7,
    VIEW_SETTINGS = 8,
    VIEW_COUNT = 9,
};
// POPUP_STATUS: from the status bar, what its texts leave out (a fault's advice, a cut message).
enum { POPUP_NONE = 0, POPUP_BALANCE = 1, POPUP_SELECTION = 2, POPUP_STATUS = 3 };
enum {
    DLG_NONE = 0,
    DLG_RENEW = 1,
    DLG_BATCH_RENEW = 2,
    DLG_SELL = 3,
    DLG_OFFER = 4,
    DLG_TRANSFER = 5,
    DLG_RELEASE = 6,
    DLG_BATCH_RELEASE = 7,
    DLG_BATCH_TRANSFER = 8,
    DLG_CLAIM = 9,
    DLG_RESERVE = 10,
    DLG_SETTLE = 11,
    DLG_BLOCKED = 12,
    DLG_PAYOFFER = 13,
    DLG_DNSREC = 14,
    DLG_CLEAR_ZONE = 15,
    DLG_SSLSUB = 16,
    DLG_CERT_DELETE = 17,
    DLG_CONSENT = 18,
    DLG_BACKUP_REMINDER = 19,
    DLG_PHRASE = 20,
    DLG_RESTORE = 21,
    DLG_ALREADY_OPEN = 22,
    DLG_COUNT = 23,
};
constexpr int UI_SEL_BYTES = 51;  // 408 bits, one per model name row

// ---- The UI state record -------------------------------------------------------------------
// Zero at start but for the expanded row (none); the shell presets a few fields. Text fields
// keep a byte count beside the buffer (the edit field maintains it); readers end the text with
// a NUL at the count.
struct UiState {
    int32_t view;
    int32_t last_tab;
    int32_t dialog;
    int32_t popup;
    tk_rect popup_anchor;
    int32_t popup_opened;
    int32_t renew_days;
    int32_t claim_days;
    char claim_name[64];
    int32_t claim_name_n;
    int32_t name_row;
    int32_t listing_row;
    int32_t offer_row;
    char price[24];
    int32_t price_n;
    int32_t sell_window;
    uint8_t names_sel[UI_SEL_BYTES];
    int32_t batch_renew_sel;
    int32_t expanded_row = -1;  // none
    dk_scroll names_sc;
    char names_filter[64];
    int32_t names_filter_n;
    dk_scroll market_sc;
    char market_search[64];
    int32_t market_search_n;
    dk_scroll discover_sc;
    char discover_search[64];
    int32_t discover_search_n;
    dk_scroll peers_sc;
    dk_scroll settings_sc;
    dk_scroll dns_sc;
    dk_scroll ssl_sc;
    int32_t picked_row;
    char picked_name[64];  // the name picked_row held when the DNS or SSL page last settled it
    int32_t note_timer;
    char note[96];
    int32_t consent_variant;
    int32_t rec_editing;
    int32_t rec_type;
    int32_t rec_all_types;
    char rec_host[64];
    int32_t rec_host_n;
    char rec_ttl[8];
    int32_t rec_ttl_n;
    char rec_value[512];
    int32_t rec_value_n;
    char rec_edit_host[64];
    int32_t rec_edit_type;
    char subdomain[48];
    int32_t subdomain_n;
    int32_t cover_subs;
    char cert_delete[64];
    int32_t also_remove_pin;
    int32_t backup_pending;
    char phrase[256];
    int32_t phrase_n;
    char restore_msg[160];
    int32_t restored;
    char address[80];
    int32_t address_n;
    char amount[24];
    int32_t amount_n;
    int32_t sent_timer;
    // The name the open name, listing or offer dialog acts on (set by its opener): the
    // dialog finds its row by this name every frame and closes when the name is gone.
    char dlg_name[64];
};
// Named Ui, not UI: OpenSSL declares UI as a type in every translation unit that includes it.
extern UiState Ui;

// Bit i of the names selection.
inline int ui_sel_get(int i) { return i >= 0 && i < UI_SEL_BYTES * 8 && ((Ui.names_sel[i / 8] >> (i % 8)) & 1); }
// Sets or clears bit i and remembers the name of model row i with it, so that the bit can
// follow its name when the model reloads its rows (ui/names_sel.cpp).
void ui_sel_set(int i, int on);
// Moves each selection bit to the row that now holds the name it was set for; bits whose
// name left the model drop out. Called once per frame before anything reads the selection.
void ui_sel_follow();

// ---- The frame -----------------------------------------------------------------------------
// One whole frame, between the toolkit's frame begin and the render pass: the draw kit's
// frame, the panel "vexonet" and everything on it.
void ui_frame(tk_ctx *ctx, float width, float height);
// The same inside a panel that the caller opened and a draw-kit frame it began (ui_shot).
void ui_frame_draw(tk_ctx *ctx, float width, float height);
// The frame's statics, for tests and the shell.
struct ui_frame_statics {
    int dlg_last;   // ui_frame.dlg_last
    int hold;       // status_bar.hold
    int inc_flash;  // status_bar.inc_flash
    int64_t inc_prev;  // status_bar.inc_prev
};
ui_frame_statics *ui_frame_state();
// The status bar's left message of the last frame, whole, when it was cut to fit: 1 and
// the text, else 0.
int ui_status_left_whole(char *out, size_t size);
void ui_frame_reset();  // the statics as at process start (tests)
// Demo mode: the name and market dialogs edit the fixtures instead of asking the engines.
void ui_names_demo();

// Frame timers (status holds, the incoming flash, notes) count in 60ths of a second: a frame
// stands for as many counts as time passed since the one before, so they keep time however
// seldom the window is drawn. The counts of the frame being drawn:
int ui_frame_steps();
// Counts a running timer down by this frame's steps (never below 0) and asks for a frame
// when it runs out.
void ui_timer_step(int32_t *t);
// A frame is wanted again within this many counts (a timer that ends changes the picture).
void ui_frame_want(int counts);
// After a frame: counts until a timer changes what is shown, -1 when none runs.
int ui_frame_next_ticks();

// The status bar alone (the frame's step 11), for tests and the benchmark.
void ui_status_bar(tk_ctx *ctx, float width, float height);

// ---- Screens and dialogs: dispatch tables --------------------------------------------------
// A screen draws into the view area; a dialog routine draws over the window (through the
// dialog frame below) and acts on its confirm.
typedef void (*ui_view_fn)(tk_ctx *ctx, tk_rect area);
typedef void (*ui_dialog_fn)(tk_ctx *ctx, tk_rect window);

// The screens, by view (each group of screens defines its routines; ui/ui_tables.cpp).
void view_discover(tk_ctx *ctx, tk_rect area);
void view_names(tk_ctx *ctx, tk_rect area);
void view_market(tk_ctx *ctx, tk_rect area);
void view_receive(tk_ctx *ctx, tk_rect area);
void view_send(tk_ctx *ctx, tk_rect area);
void view_dns(tk_ctx *ctx, tk_rect area);
void view_ssl(tk_ctx *ctx, tk_rect area);
void view_peers(tk_ctx *ctx, tk_rect area);
void view_settings(tk_ctx *ctx, tk_rect area);

// The dialog routines, by dialog id.
void d_renew(tk_ctx *ctx, tk_rect win);
void d_batch_renew(tk_ctx *ctx, tk_rect win);
void d_sell(tk_ctx *ctx, tk_rect win);
void d_offer(tk_ctx *ctx, tk_rect win);
void d_transfer(tk_ctx *ctx, tk_rect win);
void d_release(tk_ctx *ctx, tk_rect win);
void d_batch_release(tk_ctx *ctx, tk_rect win);
void d_batch_transfer(tk_ctx *ctx, tk_rect win);
void d_claim(tk_ctx *ctx, tk_rect win);
void d_reserve(tk_ctx *ctx, tk_rect win);
void d_settle(tk_ctx *ctx, tk_rect win);
void d_blocked(tk_ctx *ctx, tk_rect win);
void d_payoffer(tk_ctx *ctx, tk_rect win);
void d_dnsrec(tk_ctx *ctx, tk_rect win);
void d_clear_zone(tk_ctx *ctx, tk_rect win);
void d_sslsub(tk_ctx *ctx, tk_rect win);
void d_cert_delete(tk_ctx *ctx, tk_rect win);
void d_consent(tk_ctx *ctx, tk_rect win);
void d_backup_reminder(tk_ctx *ctx, tk_rect win);
void d_phrase(tk_ctx *ctx, tk_rect win);
void d_restore(tk_ctx *ctx, tk_rect win);
void d_already_open(tk_ctx *ctx, tk_rect win);

// Replaces a table entry (tests register stand-ins); returns the previous one. A null
// function restores the built-in routine. Out-of-range ids change nothing.
ui_view_fn ui_view_set(int view, ui_view_fn fn);
ui_dialog_fn ui_dialog_set(int id, ui_dialog_fn fn);
ui_view_fn ui_view_get(int view);  // any value outside 0-8 gives Discover

// What the dialog table says of each dialog.
enum { DLG_BORDER_STANDARD = 0, DLG_BORDER_WARN, DLG_BORDER_ACCENT, DLG_BORDER_PALE, DLG_BORDER_CONSENT, DLG_BORDER_DARKWARN };
enum { DLG_FOOT_PAIR = 0, DLG_FOOT_OWN = 1, DLG_FOOT_ONE = 2 };
struct dlg_info {
    int id;
    const char *name;     // "DLG_RENEW"
    const char *routine;  // "d_renew"
    float width;          // card width (the restore dialog's result card is 440)
    int border;           // DLG_BORDER_*
    int cancel;           // STR_EN entry of the cancel text, -1 none
    int confirm;          // STR_EN entry of the confirm text
    int confirm_alt;      // the other confirm text where a dialog has two, else -1
    int variant;          // confirm button variant
    float ratio;          // confirm width : cancel width (0 where the dialog has no pair)
    int footer;           // DLG_FOOT_*
    float margin;         // inner margin (at the sides)
    float margin_top;
};
// Row id of the table, or null outside 1-22.
const dlg_info *dlg_table(int id);
tk_col dlg_border_col(int border);

// ---- Dialog frame --------------------------------------------------------------------------
// Draws the open dialog; called by the frame only while a dialog is open. Ids outside 1-22
// draw nothing and change nothing.
void dialogs_draw(tk_ctx *ctx, tk_rect window);

// Shared dialog colours.
constexpr tk_col DLG_CARD = tk_rgb(33, 35, 27);
constexpr tk_col DLG_BOX = tk_rgb(41, 44, 33);
constexpr tk_col DLG_LIST = tk_rgb(25, 26, 22);
constexpr tk_col DLG_DARKWARN = tk_rgb(107, 74, 62);
constexpr tk_col DLG_SEP = tk_rgb(35, 38, 29);

// One dialog's card for this frame. A routine computes its reason and base height, then
//   dlg_frame f = dlg_begin(ctx, win, DLG_RENEW, base_h, reason);
//   dlg_title(ctx, &f, "Renew", name);      ... rows from f.y ...
//   if (dlg_footer(ctx, &f, confirm_text) == 2) { act; dlg_done(ok, "ops_renew"); }
struct dlg_frame {
    int id;
    tk_rect card;      // the card (its height includes the reason line)
    float x0, x1;      // inner left and right
    float y;           // running y below the title (set by dlg_title), for the routine's rows
    float inner_w;
    const char *reason;  // effective reason: null none, "" silent, text shown
    const dlg_info *info;
};
// Scrim, card placement and card. The reason passed in is the dialog's own; when the op
// queue refused this dialog's last confirm and the dialog has no reason of its own, the
// refusal becomes the reason. A text reason adds 16 to the card height.
dlg_frame dlg_begin(tk_ctx *ctx, tk_rect win, int id, float base_h, const char *reason);
// Same with an explicit card width (the restore dialog's result card).
dlg_frame dlg_begin_w(tk_ctx *ctx, tk_rect win, int id, float width, float base_h, const char *reason);
// Title in FONT_TITLE at the margin; with a name, the name in FONT_MONO_LARGE, 8 after the
// title and 5 lower, in accent green (warning in dialogs 6, 12, 15, 17). Sets f->y below the
// title line.
void dlg_title(tk_ctx *ctx, dlg_frame *f, const char *title, const char *name);
// The reason line (when the reason is a text) and dlg_pair_gated at the foot with the
// table's texts (confirm text given, or the table's). Result 1 closes the dialog. Returns 2
// only when confirm was clicked and there is no reason: the routine then acts.
int dlg_footer(tk_ctx *ctx, dlg_frame *f, const char *confirm_text);
// The footer's y (the top of its buttons); the reason line stands 16 above it.
float dlg_footer_y(const dlg_frame *f);
// The reason line alone, for dialogs with a footer of their own.
void dlg_reason_line(tk_ctx *ctx, const dlg_frame *f);
// After a confirm action: ok 1 closes the dialog; 0 (an op-queue entry point refused the
// request) keeps it open with the refusal as its reason and writes one line naming the op
// to standard error.
int dlg_done(int ok, const char *op);
// Closes the open dialog: dialog id 0, then the model's pending badges refreshed.
void dlg_close();
// Escape in dialog id: what its cancel does (the consent dialog's "Skip for now", the
// restore result's "Done", else closing); 1 when the dialog closed. The database-in-use
// notice ignores it.
int dlg_escape(int id);
// 1 while the open dialog carries a refusal (its reason: STR_OPS_REFUSED of the table).
int dlg_refused();

// The shared reason buffer that formatted reasons are written into.
extern char why_buf[96];
// The payment check: null when amount can be paid, else the op gate's text or
// STR_DLG_INSUFFICIENT.
const char *why_pay(int64_t amount);
// Checks several dialogs share (null when passed): an owned row's pending op
// (STR_DLG_ALREADY_QUEUED; the renew dialog, renew 1, tolerates a pending sell or offer) and
// plain ownership (STR_DLG_MOVEMENT_LOCKED; not asked when renew is 1), "" for a row out of
// range; the live rate (STR_DLG_RATE_UNKNOWN, skipped in demo); a payee text (empty → "",
// invalid → STR_DLG_INVALID_ADDRESS with the coin in why_buf, the wallet's own →
// STR_DLG_OWN_ADDRESS).
const char *why_name_row(int row, int renew);
const char *why_rate();
const char *why_address(const char *text);
// Network-fee row, hairline and total row; moves *y down by 51.
void fee_total(tk_ctx *ctx, float *y, int64_t fee, int64_t total, tk_col total_col, float x0, float x1);
// Cancel and confirm: 0 nothing, 1 cancel, 2 confirm (never while a reason is set).
int dlg_pair_gated(tk_ctx *ctx, const char *cancel, const char *confirm, int variant, const char *reason, float x,
                   float y, float width, float ratio);
// The two button rectangles dlg_pair_gated uses.
void dlg_pair_rects(float x, float y, float width, float ratio, tk_rect *cancel, tk_rect *confirm);

// Amounts the dialogs share.
int64_t ui_rent(int64_t days);              // sm_rent_for_days at rate28; demo: d × rate_year / 365
int64_t ui_days_left(int64_t lease_expiry);  // whole days, never negative
// The time the next block folds at, which the lease and market checks judge by: the tip's
// median time past (0 before a tip is known); in demo mode, which has no chain, now.
int64_t ui_next_block_time();
// Whole days a renew can add to the lease now: what the fold grants from the tip's median time
// past (sm_renew_headroom_next; 365 − days left in demo mode); 0 when nothing.
int64_t ui_renew_headroom(int64_t lease_expiry);
int64_t ui_deposit(int64_t price);           // both legs: 2 × sm_deposit(price)
int64_t ui_remainder(int64_t price);         // what a settle pays: sm_listing_rest(price)

// ---- Opening dialogs -----------------------------------------------------------------------
// Every opener goes through these: each presets the dialog's inputs in UI and opens it.
void ui_dialog_open(int id);  // opens id as it is (no presets)
void ui_open_renew(int name_row);
void ui_open_batch_renew(int of_selection);
void ui_open_sell(int name_row);
void ui_open_offer(int name_row);
void ui_open_transfer(int name_row);
void ui_open_release(int name_row);
void ui_open_batch_release();
void ui_open_batch_transfer();
void ui_open_claim(const char *name, int days);
void ui_open_reserve(int listing_row);
void ui_open_settle(int listing_row);
void ui_open_blocked(int listing_row);
void ui_open_payoffer(int offer_row);
void ui_open_dnsrec_add(int picked_row);
// Editing: the type index of the record type table, the host ("@" for the apex), the TTL and
// value texts, and the record's own host label and DNS type code.
void ui_open_dnsrec_edit(int picked_row, int type_index, const char *host, const char *ttl, const char *value,
                         const char *edited_host, int edited_type);
void ui_open_clear_zone(int picked_row);
void ui_open_sslsub(int picked_row);
void ui_open_cert_delete(const char *cert_name);
void ui_open_consent(int variant);
void ui_open_backup_reminder();
void ui_open_phrase();
void ui_open_restore();
void ui_open_already_open();
// The row of M's owned names, listings or offers whose name is Ui.dlg_name (the row at
// hint first), or -1 when the name is not in that list.
int ui_dlg_name_row(int hint);
int ui_dlg_listing_row(int hint);
int ui_dlg_offer_row(int hint);
// Sets a text field and its count (cut at capacity − 1 on a UTF-8 boundary).
void ui_text_set(char *buf, int32_t *count, int cap, const char *text);

// ---- Popups --------------------------------------------------------------------------------
void ui_popup_open(int id, tk_rect anchor);
void popups_draw(tk_ctx *ctx, tk_rect window);
// Card placement of a popup of size cw × ch for the anchor in a window of w × h.
tk_rect popup_place(tk_rect anchor, float cw, float ch, float w, float h);
// Selected rows whose state and pending kind are both 0.
int popup_sel_count();

// ---- Shared widgets ------------------------------------------------------------------------
int ui_balance_chip(tk_ctx *ctx, float right_x, float centre_y);
// The colour of a chain_tone (model/chain_status.h): synced, syncing, a fault, quiet.
tk_col ui_chain_col(int tone);
void ui_btn_disabled(tk_ctx *ctx, int slot, const char *text, tk_rect r);
int ui_toggle(tk_ctx *ctx, int on, tk_rect r);
void ui_screen_header(tk_ctx *ctx, const char *title, float ox, float oy, float width);
float ui_name_header(tk_ctx *ctx, const char *name, const char *subtitle, const char *link, int link_view, tk_rect r);
int ui_edit(tk_ctx *ctx, char *buf, int32_t *count, int cap, const char *placeholder, int slot, tk_rect r,
            int compact);
// The same field over several lines of r, wrapping at spaces; a soft break stands in the
// buffer as '\n' in place of a space (readers take it as a space).
int ui_edit_wrapped(tk_ctx *ctx, char *buf, int32_t *count, int cap, const char *placeholder, int slot, tk_rect r,
                    int compact);
void ui_kv_row(tk_ctx *ctx, const char *key, const char *value, tk_col key_col, tk_col value_col, float left_x,
               float right_x, float y);

// ---- What the frame reads of the engines (through UISYS) -------------------------------------
// 1 when web access works (the Settings screen's cached probe).
int ui_web_ok();
// The DNS engine's and the gateway's state as the status bar and the balance popup show it.
struct ui_net_status {
    int mesh_running;
    int mesh_peers;
    int resolver_running;
    int dns_port;
    int gateway_running;
    int gateway_port;
};
void ui_net_read(ui_net_status *out);
// What ui_net_read reports from now on instead of the engines' state; null: the engines again.
void ui_net_standin_set(const ui_net_status *s);
