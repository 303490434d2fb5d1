#include "ui/sites_io.h"

#include "indexer/engine_query.h"
#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "model/model.h"
#include "platform/platform.h"
#include "tls/src/sscert.h"
#include "ui/layer.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

constexpr sites_io kEngines = {model_fee_k,           ops_gate,
                               ops_send,              engine_name_lookup,
                               wallet_addr_valid,     wallet_addr_decode,
                               wallet_h160_addr,      wallet_coin,
                               wallet_read_public,    signer_backend,
                               dnsnet_zone,           dnsnet_zone_bytes,
                               dnsnet_status,         dnsnet_publish,
                               dnsnet_publish_clear,  dnsnet_publish_tlsa,
                               dnsnet_unpublish_tlsa, dirscan_kick,
                               webproxy_origin_probe, webproxy_origin_ensure,
                               webproxy_origin_wildcard, webproxy_origin_delete,
                               webproxy_origin_crt,   platform_data_dir,
                               platform_reveal_file,  layer_clipboard_set,
                               layer_clipboard_get};

}  // namespace

sites_io SIO = kEngines;

void sites_io_reset() { SIO = kEngines; }
