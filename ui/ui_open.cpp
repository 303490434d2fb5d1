// The openers: every screen, popup, the frame and the shell's start-up open a dialog through
// these, so what a dialog presets and what it keeps from last time is decided here only.
#include <openssl/crypto.h>

#include <cstring>

#include "model/model.h"
#include "ui/ui.h"
#include "ui/ui_system.h"

// Sets up a dialog's state in the shared Ui and then makes it the open one by storing its id in
// Ui.dialog, which the frame reads when it draws. Openers for an owned name, listing or offer
// store the row index and also copy the row's name into Ui.dlg_name. After a reload the
// ui_dlg_*_row functions turn that name back into a current row, with the old index as a hint.
// Text fields go through ui_text_set, which keeps the buffer terminated and its count in step.
// Fields an opener doesn't set keep their previous value.
void ui_text_set(char *buf, int32_t *count, int cap, const char *text) {
    if (!buf || cap <= 0) return;
    size_t n = text ? strlen(text) : 0;
    if (n > (size_t)cap - 1) {
        // A cut must not split a UTF-8 character, so it moves back past continuation bytes: with
        // cap 4, "abé" is 4 bytes, n drops to 3, lands on the second byte of é, and ends at 2,
        // giving "ab".
        n = (size_t)cap - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    // Null text arrives here with n at 0, so nothing is copied and the buffer becomes an empty
    // string.
    if (n) memcpy(buf, text, n);
    buf[n] = 0;
    if (count) *count = (int32_t)n;
}

// There is one dialog slot: opening replaces whichever dialog was open. ui_frame_draw notices the
// changed id and locks input for the new dialog's first draw.
void ui_dialog_open(int id) { Ui.dialog = id; }

namespace {

// The opener keeps the name of the row it was given: rows move when the model reloads.
void keep_name(const char *name) { ui_text_set(Ui.dlg_name, nullptr, sizeof Ui.dlg_name, name); }
// A row outside the model's count or the array's capacity stores an empty name, which find_row
// reports as -1.
void keep_owned(int row) { keep_name(row >= 0 && row < M.name_count && row < MODEL_MAX_NAMES ? M.names[row].name : ""); }
void keep_listing(int row) {
    keep_name(row >= 0 && row < M.listing_count && row < MODEL_MAX_LISTINGS ? M.listings[row].name : "");
}
void keep_offer(int row) {
    keep_name(row >= 0 && row < M.offer_count && row < MODEL_MAX_OFFERS ? M.offers[row].name : "");
}

// Looks for the kept name at the hint first, then from the top. If several rows share the name, an
// unmoved row is still found as itself; otherwise the first match wins.
template <typename Row>
int find_row(const Row *rows, int count, int cap, int hint) {
    if (!Ui.dlg_name[0]) return -1;
    if (count > cap) count = cap;
    if (hint >= 0 && hint < count && strcmp(rows[hint].name, Ui.dlg_name) == 0) return hint;
    for (int i = 0; i < count; i++)
        if (strcmp(rows[i].name, Ui.dlg_name) == 0) return i;
    return -1;
}

}  // namespace

int ui_dlg_name_row(int hint) { return find_row(M.names, M.name_count, MODEL_MAX_NAMES, hint); }
int ui_dlg_listing_row(int hint) { return find_row(M.listings, M.listing_count, MODEL_MAX_LISTINGS, hint); }
int ui_dlg_offer_row(int hint) { return find_row(M.offers, M.offer_count, MODEL_MAX_OFFERS, hint); }

void ui_open_renew(int row) {
    Ui.name_row = row;
    keep_owned(row);
    // An invalid row leaves renew_days as it was, yet the dialog still opens, with no name kept.
    if (row >= 0 && row < M.name_count && row < MODEL_MAX_NAMES)
        Ui.renew_days = (int32_t)ui_renew_headroom(M.names[row].lease_expiry);
    ui_dialog_open(DLG_RENEW);
}

void ui_open_batch_renew(int of_selection) {
    Ui.batch_renew_sel = of_selection;
    ui_dialog_open(DLG_BATCH_RENEW);
}

void ui_open_sell(int row) {
    Ui.name_row = row;
    keep_owned(row);
    ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "");
    Ui.sell_window = 30;
    ui_dialog_open(DLG_SELL);
}

void ui_open_offer(int row) {
    Ui.name_row = row;
    keep_owned(row);
    ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "");
    ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "");
    ui_dialog_open(DLG_OFFER);
}

void ui_open_transfer(int row) {
    Ui.name_row = row;
    keep_owned(row);
    ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "");
    ui_dialog_open(DLG_TRANSFER);
}

void ui_open_release(int row) {
    Ui.name_row = row;
    keep_owned(row);
    ui_dialog_open(DLG_RELEASE);
}

void ui_open_batch_release() { ui_dialog_open(DLG_BATCH_RELEASE); }

void ui_open_batch_transfer() {
    ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "");
    ui_dialog_open(DLG_BATCH_TRANSFER);
}

void ui_open_claim(const char *name, int days) {
    ui_text_set(Ui.claim_name, &Ui.claim_name_n, sizeof Ui.claim_name, name);
    Ui.claim_days = days;
    ui_dialog_open(DLG_CLAIM);
}

void ui_open_reserve(int listing_row) {
    Ui.listing_row = listing_row;
    keep_listing(listing_row);
    ui_dialog_open(DLG_RESERVE);
}

void ui_open_settle(int listing_row) {
    Ui.listing_row = listing_row;
    keep_listing(listing_row);
    ui_dialog_open(DLG_SETTLE);
}

void ui_open_blocked(int listing_row) {
    Ui.listing_row = listing_row;
    keep_listing(listing_row);
    ui_dialog_open(DLG_BLOCKED);
}

void ui_open_payoffer(int offer_row) {
    Ui.offer_row = offer_row;
    keep_offer(offer_row);
    ui_dialog_open(DLG_PAYOFFER);
}

// Leaves rec_edit_host and rec_edit_type untouched, so with rec_editing at 0 they may still
// describe an earlier edit.
void ui_open_dnsrec_add(int picked_row) {
    Ui.picked_row = picked_row;
    Ui.rec_editing = 0;
    Ui.rec_type = 0;
    Ui.rec_all_types = 0;
    ui_text_set(Ui.rec_host, &Ui.rec_host_n, sizeof Ui.rec_host, "");
    ui_text_set(Ui.rec_ttl, &Ui.rec_ttl_n, sizeof Ui.rec_ttl, "3600");
    ui_text_set(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value, "");
    ui_dialog_open(DLG_DNSREC);
}

// The edited record's host and type are stored apart from the form fields, so typing in the form
// doesn't lose which record was opened.
void ui_open_dnsrec_edit(int picked_row, int type_index, const char *host, const char *ttl, const char *value,
                         const char *edited_host, int edited_type) {
    Ui.picked_row = picked_row;
    Ui.rec_editing = 1;
    Ui.rec_all_types = 1;
    Ui.rec_type = type_index;
    ui_text_set(Ui.rec_host, &Ui.rec_host_n, sizeof Ui.rec_host, host);
    ui_text_set(Ui.rec_ttl, &Ui.rec_ttl_n, sizeof Ui.rec_ttl, ttl);
    ui_text_set(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value, value);
    ui_text_set(Ui.rec_edit_host, nullptr, sizeof Ui.rec_edit_host, edited_host);
    Ui.rec_edit_type = edited_type;
    ui_dialog_open(DLG_DNSREC);
}

void ui_open_clear_zone(int picked_row) {
    Ui.picked_row = picked_row;
    ui_dialog_open(DLG_CLEAR_ZONE);
}

void ui_open_sslsub(int picked_row) {
    Ui.picked_row = picked_row;
    ui_text_set(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain, "");
    ui_dialog_open(DLG_SSLSUB);
}

void ui_open_cert_delete(const char *cert_name) {
    ui_text_set(Ui.cert_delete, nullptr, sizeof Ui.cert_delete, cert_name);
    Ui.also_remove_pin = 0;
    ui_dialog_open(DLG_CERT_DELETE);
}

// draw_tabs passes 0 when web access isn't wanted yet, and 1 when it is wanted but not working.
void ui_open_consent(int variant) {
    Ui.consent_variant = variant;
    ui_consent_fail_clear();
    ui_dialog_open(DLG_CONSENT);
}

void ui_open_backup_reminder() { ui_dialog_open(DLG_BACKUP_REMINDER); }

void ui_open_phrase() { ui_dialog_open(DLG_PHRASE); }

void ui_open_restore() {
    // Wipes the whole buffer, not just the typed length; OPENSSL_cleanse is used because a plain
    // memset may be optimised away.
    OPENSSL_cleanse(Ui.phrase, sizeof Ui.phrase);
    Ui.phrase_n = 0;
    Ui.restore_msg[0] = 0;
    Ui.restored = 0;
    ui_dialog_open(DLG_RESTORE);
}

void ui_open_already_open() { ui_dialog_open(DLG_ALREADY_OPEN); }
