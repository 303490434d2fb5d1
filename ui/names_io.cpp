#include "ui/names_io.h"

#include "indexer/engine_query.h"
#include "model/model.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

constexpr names_io kEngines = {
    .claim = ops_claim,
    .renew = ops_renew,
    .renew_sel = ops_renew_sel,
    .transfer_sel = ops_transfer_sel,
    .sell = ops_sell,
    .release_multi = ops_release_multi,
    .release = ops_release,
    .offer = ops_offer,
    .reserve = ops_reserve,
    .settle = ops_settle,
    .payoffer = ops_payoffer,
    .names_cap = ops_names_cap,
    .reach_renew = ops_reach_renew,
    .reach_transfer = ops_reach_transfer,
    .fee = model_fee_k,
    .name_lookup = engine_name_lookup,
    .coin = wallet_coin,
    .addr_valid = wallet_addr_valid,
    .addr_decode = wallet_addr_decode,
};

}  // namespace

names_io NIO = kEngines;

void names_io_reset() { NIO = kEngines; }
