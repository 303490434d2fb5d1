// VEXONET_OPEN: tokens that preset views and dialogs at start (screenshots and checks).
#include <cstdio>
#include <cstring>

#include "app/shell_internal.h"
#include "model/model.h"
#include "ui/ui.h"

namespace {

struct view_tok {
    const char *tok;
    int view;
};
// Tokens that only switch the view; send is handled apart because it also fills fields.
const view_tok kViews[] = {
    {"discover", VIEW_DISCOVER}, {"names", VIEW_NAMES}, {"market", VIEW_MARKET},
    {"receive", VIEW_RECEIVE},   {"dns", VIEW_DNS},     {"ssl", VIEW_SSL},
    {"peers", VIEW_PEERS},       {"settings", VIEW_SETTINGS},
};

void sel_first(int n) {
    for (int i = 0; i < n; i++) ui_sel_set(i, 1);
}

// Tokens only demo mode takes: they act on the fixtures.
int demo_token(const char *t) {
    // Answers 0 for a token it does not know, so the caller can report it. Where a token fills a
    // field, it does so after opening the dialog, so the text set here stays whatever the opener
    // put there.
    if (!strcmp(t, "names-sel")) {
        Ui.view = VIEW_NAMES;
        sel_first(3);
        Ui.expanded_row = 1;
    } else if (!strcmp(t, "names-listed")) {
        Ui.view = VIEW_NAMES;
        Ui.expanded_row = 2;
    } else if (!strcmp(t, "balance")) {
        ui_popup_open(POPUP_BALANCE, tk_rect{560, 20, 120, 30});
    } else if (!strcmp(t, "renew")) {
        ui_open_renew(1);
        Ui.renew_days = 353;
    } else if (!strcmp(t, "batch")) {
        sel_first(3);
        ui_open_batch_renew(1);
    } else if (!strcmp(t, "batch-transfer")) {
        sel_first(3);
        ui_open_batch_transfer();
        ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "");
    } else if (!strcmp(t, "sell")) {
        ui_open_sell(0);
        ui_text_set(Ui.price, &Ui.price_n, sizeof Ui.price, "40.0");
        Ui.sell_window = 30;
    } else if (!strcmp(t, "release")) {
        ui_open_release(0);
    } else if (!strcmp(t, "bid")) {
        ui_open_reserve(0);
    } else if (!strcmp(t, "reclaim")) {
        // Takes the first of the user's own listings. With none, no dialog opens but the token
        // still counts as known.
        for (int i = 0; i < M.listing_count; i++)
            if (M.listings[i].own) {
                ui_open_reserve(i);
                break;
            }
    } else if (!strcmp(t, "settle")) {
        // Puts a reservation on the first fixture so the dialog has one to settle; the guard keeps
        // an empty list from being written to.
        if (M.listing_count > 0) {
            M.listings[0].reserved_mine = 1;
            M.listings[0].reserve_expiry = M.now + 13268;
        }
        ui_open_settle(0);
    } else if (!strcmp(t, "blocked")) {
        ui_open_blocked(3);
    } else if (!strcmp(t, "payoffer")) {
        ui_open_payoffer(0);
    } else if (!strcmp(t, "transfer")) {
        ui_open_transfer(0);
        ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "not-an-address");
    } else if (!strcmp(t, "claim-bad")) {
        ui_open_claim("Much Wow!", 365);
    } else if (!strcmp(t, "dnsrec")) {
        Ui.view = VIEW_DNS;
        ui_open_dnsrec_add(0);
        ui_text_set(Ui.rec_host, &Ui.rec_host_n, sizeof Ui.rec_host, "shop");
        ui_text_set(Ui.rec_ttl, &Ui.rec_ttl_n, sizeof Ui.rec_ttl, "3600");
        // Not a valid IPv4 address, since 999 is above 255.
        ui_text_set(Ui.rec_value, &Ui.rec_value_n, sizeof Ui.rec_value, "104.21.9.999");
    } else if (!strcmp(t, "dnsrec-edit")) {
        Ui.view = VIEW_DNS;
        ui_open_dnsrec_edit(0, 0, "api", "300", "104.21.9.51", "api", 1);
    } else if (!strcmp(t, "sslsub")) {
        Ui.view = VIEW_SSL;
        ui_open_sslsub(0);
        ui_text_set(Ui.subdomain, &Ui.subdomain_n, sizeof Ui.subdomain, "shop");
    } else if (!strcmp(t, "poor")) {
        // The balance tokens change the model and not the view, so they combine with others, as in
        // poor,sell.
        M.balance = 4000000;
    } else if (!strcmp(t, "rich")) {
        M.balance = 500000000000LL;
    } else {
        return 0;
    }
    return 1;
}

}  // namespace

// Tokens apply from left to right and the last view wins: names,dns ends on dns. The list is
// copied because strtok_r writes into the string it splits; the copy holds 511 characters and the
// rest is cut.
void shell_open_tokens(const char *list) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s", list);
    char *save = nullptr;
    for (char *t = strtok_r(buf, ",", &save); t; t = strtok_r(nullptr, ",", &save)) {
        while (*t == ' ') t++;
        int done = 0;
        for (const auto &v : kViews)
            if (!strcmp(t, v.tok)) {
                Ui.view = v.view;
                done = 1;
            }
        if (done) continue;
        if (!strcmp(t, "consent")) {
            ui_open_consent(0);
        } else if (!strcmp(t, "send")) {
            Ui.view = VIEW_SEND;
            ui_text_set(Ui.address, &Ui.address_n, sizeof Ui.address, "korbs-list");
            ui_text_set(Ui.amount, &Ui.amount_n, sizeof Ui.amount, "5.00");
        } else if (!strcmp(t, "claim")) {
            ui_open_claim("much-wow", 365);
        } else if (!(S.demo && demo_token(t))) {
            // Demo tokens land here outside demo mode: S.demo is tested first, so demo_token does
            // not run and the real model stays untouched.
            fprintf(stderr, "VEXONET_OPEN: unknown token \"%s\" ignored\n", t);
        }
    }
}
