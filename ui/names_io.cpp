/*
 * Binds the table NIO to the engines: calls made through it land directly in the op queue, model,
 * chain db or wallet functions. Where an entry's signature carries more than the op queue accepts,
 * a small adapter drops the extra arguments and passes on the result unchanged.
 */
#include "ui/names_io.h"

#include "indexer/engine_query.h"
#include "model/model.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

// The op queue takes no days, no listed rows and no typed text: it works them out itself.
int engine_claim(const char *name, int64_t rent, int) { return ops_claim(name, rent); }
// The listed names and their count are dropped; only the total rent reaches the queue.
int engine_renew(const char (*)[WREQ_NAME_CAP], int, int64_t total_rent) { return ops_renew(total_rent); }
int engine_renew_sel(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent, int) {
    return ops_renew_sel(names, count, total_rent);
}
int engine_offer(const char *name, const uint8_t buyer[20], int64_t price, const char *) {
    return ops_offer(name, buyer, price);
}

constexpr names_io kEngines = {
    .claim = engine_claim,
    .renew = engine_renew,
    .renew_sel = engine_renew_sel,
    .transfer_sel = ops_transfer_sel,
    .sell = ops_sell,
    .release_multi = ops_release_multi,
    .release = ops_release,
    .offer = engine_offer,
    .reserve = ops_reserve,
    .settle = ops_settle,
    .payoffer = ops_payoffer,
    .names_cap = ops_names_cap,
    .reach_renew = ops_reach_renew,
    .reach_transfer = ops_reach_transfer,
    .fee = model_fee_k,
    .name_row = engine_name_row,
    .coin = wallet_coin,
    .addr_valid = wallet_addr_valid,
    .addr_decode = wallet_addr_decode,
};

}  // namespace

// A mutable copy, so replacing entries leaves kEngines intact for names_io_reset.
names_io NIO = kEngines;

void names_io_reset() { NIO = kEngines; }
