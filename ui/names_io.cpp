#include "ui/names_io.h"

#include "indexer/engine_query.h"
#include "model/model.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

constexpr names_io kEngines = {ops_claim,     ops_renew,         ops_renew_sel,   ops_transfer_sel,
                               ops_sell,      ops_release_multi, ops_release,     ops_offer,
                               ops_reserve,   ops_settle,        ops_payoffer,    ops_names_cap,
                               ops_reach_renew, ops_reach_transfer, model_fee_k,  engine_name_lookup,
                               wallet_coin,   wallet_addr_valid, wallet_addr_decode};

}  // namespace

names_io NIO = kEngines;

void names_io_reset() { NIO = kEngines; }
