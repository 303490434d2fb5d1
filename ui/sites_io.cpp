/*
 * Binds the table of entry points to the engines' own functions and holds SIO, the one changeable
 * copy that callers go through. kEngines keeps the defaults and stays constant; SIO starts as a
 * copy of it, and sites_io_reset copies it back over whatever was replaced.
 */
#include "ui/sites_io.h"

#include "indexer/engine_query.h"
#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "model/model.h"
#include "platform/platform.h"
#include "tls/sscert.h"
#include "ui/winkit.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

// C++ wants designated initialisers in the order sites_io declares its members; a member left out
// here would be null.
constexpr sites_io kEngines = {
    .fee = model_fee_k,
    .gate = ops_gate,
    .send = ops_send,
    .name_row = engine_name_row,
    .addr_valid = wallet_addr_valid,
    .addr_decode = wallet_addr_decode,
    .h160_addr = wallet_h160_addr,
    .coin = wallet_coin,
    .wallet = wallet_read_public,
    .key_store = signer_backend,
    .zone = dnsnet_zone,
    .zone_bytes = dnsnet_zone_bytes,
    .dns_status = dnsnet_status,
    .publish = dnsnet_publish,
    .publish_clear = dnsnet_publish_clear,
    .publish_tlsa = dnsnet_publish_tlsa,
    .unpublish_tlsa = dnsnet_unpublish_tlsa,
    .kick = dirscan_kick,
    .origin_probe = webproxy_origin_probe,
    .origin_ensure = webproxy_origin_ensure,
    .origin_wildcard = webproxy_origin_wildcard,
    .origin_delete = webproxy_origin_delete,
    .origin_crt = webproxy_origin_crt,
    .data_dir = platform_data_dir,
    .reveal = platform_reveal_file,
    .clip_set = winkit_clipboard_set,
    .clip_get = winkit_clipboard_get,
};

}  // namespace

sites_io SIO = kEngines;

// Assigns the whole struct, so a member added later is restored without a change here.
void sites_io_reset() { SIO = kEngines; }
