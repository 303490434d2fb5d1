// Demo mode's names_io: no op queue and no chain db, so each request edits the model's
// fixtures at once (rows gained, moved or dropped, the balance charged) and answers queued.
#include <cstdio>
#include <cstring>

#include "ground/seams.h"
#include "indexer/chaindb_read.h"
#include "model/model.h"
#include "statemachine/sm.h"
#include "ui/names_io.h"
#include "ui/ui.h"

namespace {

constexpr int64_t DAY = 86400;

// The row of an owned name, a listing or an offer by its name as the dialog sent it; -1 when gone.
int same(const char *row, const char *name) {
    return strnlen(row, WREQ_NAME_CAP) < WREQ_NAME_CAP && strncmp(row, name, WREQ_NAME_CAP) == 0;
}
int name_row(const char *name) {
    for (int i = 0; i < M.name_count && i < MODEL_MAX_NAMES; i++)
        if (same(M.names[i].name, name)) return i;
    return -1;
}
int listing_row(const char *name) {
    for (int i = 0; i < M.listing_count && i < MODEL_MAX_LISTINGS; i++)
        if (same(M.listings[i].name, name)) return i;
    return -1;
}
int offer_row(const char *name) {
    for (int i = 0; i < M.offer_count && i < MODEL_MAX_OFFERS; i++)
        if (same(M.offers[i].name, name)) return i;
    return -1;
}

// An owned row (0 when 408 rows exist). The name is copied first: it may be a listing's or
// an offer's row of the model, and the compiler cannot tell those from the row written.
int append(const char *name, int64_t lease_expiry) {
    if (M.name_count >= MODEL_MAX_NAMES) return 0;
    char own[sizeof M.names[0].name];
    snprintf(own, sizeof own, "%s", name);
    ModelName &r = M.names[M.name_count++];
    r = ModelName{};
    memcpy(r.name, own, sizeof r.name);
    r.state = MS_OWNED;
    r.lease_expiry = lease_expiry;
    r.value = 50000;
    return 1;
}

// Removing a row moves the rows after it up: the selection, kept by row, is dropped.
void remove_names(const char (*names)[WREQ_NAME_CAP], int count) {
    for (int k = 0; k < count; k++) {
        const int i = name_row(names[k]);
        if (i < 0) continue;
        memmove(&M.names[i], &M.names[i + 1], sizeof M.names[0] * (size_t)(M.name_count - i - 1));
        M.name_count--;
    }
    memset(Ui.names_sel, 0, sizeof Ui.names_sel);
}

void remove_listing(int i) {
    memmove(&M.listings[i], &M.listings[i + 1], sizeof M.listings[0] * (size_t)(M.listing_count - i - 1));
    M.listing_count--;
}

// The name becomes owned: an existing row is marked, else a row is appended.
void take(const char *name) {
    const int i = name_row(name);
    if (i < 0) {
        append(name, M.now + 365 * DAY);
        return;
    }
    M.names[i].state = MS_OWNED;
    M.names[i].list_price = 0;
    M.names[i].list_end = 0;
}

int demo_claim(const char *name, int64_t rent, int days) {
    if (!append(name, M.now + (int64_t)days * DAY)) return -1;  // the model is full
    M.balance -= rent + 2 * NIO.fee();
    return 1;
}

// One fee per name: the demo sends each renew alone.
int demo_renew_sel(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent, int days) {
    for (int k = 0; k < count; k++) {
        const int i = name_row(names[k]);
        if (i < 0) continue;
        ModelName &r = M.names[i];
        r.lease_expiry += (days > 0 ? (int64_t)days : ui_renew_headroom(r.lease_expiry)) * DAY;
    }
    M.balance -= total_rent + count * NIO.fee();
    return 1;
}

int demo_renew(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent) {
    return demo_renew_sel(names, count, total_rent, 0);
}

int demo_transfer_sel(const char (*names)[WREQ_NAME_CAP], int count, const uint8_t *) {
    remove_names(names, count);
    M.balance -= NIO.fee();
    return 1;
}

int demo_sell(const char *name, int64_t price, uint32_t window) {
    const int i = name_row(name);
    if (i < 0) return 0;
    ModelName &r = M.names[i];
    r.state = MS_LISTED;
    r.list_price = price;
    r.list_end = M.now + (int64_t)window;
    M.balance -= NIO.fee();
    return 1;
}

int demo_release_multi(const char (*names)[WREQ_NAME_CAP], int count) {
    remove_names(names, count);
    M.balance -= NIO.fee();
    return 1;
}

int demo_release(const char *name) {
    char slot[1][WREQ_NAME_CAP];
    snprintf(slot[0], sizeof slot[0], "%s", name);
    return demo_release_multi(slot, 1);
}

int demo_offer(const char *name, const uint8_t *, int64_t price, const char *buyer_text) {
    const int i = name_row(name);
    if (i < 0) return 0;
    ModelName &r = M.names[i];
    r.state = MS_OFFERED;
    r.offer_price = price;
    r.expiry = M.now + 7200;
    snprintf(r.buyer_short, sizeof r.buyer_short, "%.10s…", buyer_text ? buyer_text : "");
    M.balance -= NIO.fee();
    return 1;
}

// The listing is won at once: its cost leaves the balance, the name becomes owned and the
// listing goes. A bid pays the price, a reclaim of one's own listing burns half the deposit;
// a settle pays the rest of the price (nothing on one's own).
int win(const char *name, int settle) {
    const int i = listing_row(name);
    if (i < 0) return 0;
    const ModelListing &l = M.listings[i];
    const int64_t fee = NIO.fee();
    if (settle)
        M.balance -= l.own ? fee : fee + ui_remainder(l.price);
    else
        M.balance -= 2 * fee + (l.own ? (int64_t)sm_deposit((uint64_t)l.price) : l.price);
    take(l.name);
    remove_listing(i);
    return 1;
}

int demo_reserve(const char *name) { return win(name, 0); }
int demo_settle(const char *name) { return win(name, 1); }

int demo_payoffer(const char *name) {
    const int i = offer_row(name);
    if (i < 0) return 0;
    append(M.offers[i].name, M.now + 365 * DAY);
    M.balance -= M.offers[i].price + NIO.fee();
    memmove(&M.offers[i], &M.offers[i + 1], sizeof M.offers[0] * (size_t)(M.offer_count - i - 1));
    M.offer_count--;
    return 1;
}

// Taken: one of the fixtures' owned names or listings.
int demo_name_row(const char *name, idx_name_row *out) {
    memset(out, 0, sizeof *out);
    return name_row(name) >= 0 || listing_row(name) >= 0;
}

// Null entries stay base's: fee, caps, reach and the wallet's checks.
constexpr names_io kDemo = {
    .claim = demo_claim, .renew = demo_renew, .renew_sel = demo_renew_sel, .transfer_sel = demo_transfer_sel,
    .sell = demo_sell, .release_multi = demo_release_multi, .release = demo_release, .offer = demo_offer,
    .reserve = demo_reserve, .settle = demo_settle, .payoffer = demo_payoffer, .names_cap = nullptr,
    .reach_renew = nullptr, .reach_transfer = nullptr, .fee = nullptr, .name_row = demo_name_row,
    .coin = nullptr, .addr_valid = nullptr, .addr_decode = nullptr};

}  // namespace

names_io names_io_demo(const names_io &base) {
    names_io t = base;
    seam_merge<&names_io::claim, &names_io::renew, &names_io::renew_sel, &names_io::transfer_sel, &names_io::sell,
               &names_io::release_multi, &names_io::release, &names_io::offer, &names_io::reserve,
               &names_io::settle, &names_io::payoffer, &names_io::names_cap, &names_io::reach_renew,
               &names_io::reach_transfer, &names_io::fee, &names_io::name_row, &names_io::coin,
               &names_io::addr_valid, &names_io::addr_decode>(t, &kDemo);
    return t;
}

void ui_names_demo() { NIO = names_io_demo(NIO); }
