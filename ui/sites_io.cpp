#include "ui/sites_io.h"

#include "ui/layer.h"

// Weak references: resolved when the program links the engine for another reason (the
// application does; see ui/deps.cmake), null otherwise.
#define WEAK __attribute__((weak))
WEAK int64_t model_fee_k();
WEAK const char *ops_gate();
WEAK int ops_send(const uint8_t dest[20], int64_t amount, int no_change);
WEAK int engine_name_lookup(const char *name, uint8_t owner[20], int *st);
WEAK int wallet_addr_valid(const char *text);
WEAK int wallet_addr_decode(const char *text, uint8_t out[20]);
WEAK int wallet_h160_addr(const uint8_t h160[20], char *out, size_t size);
WEAK const char *wallet_coin();
WEAK void wallet_read_public(wallet_record *out);
WEAK const char *signer_backend();
WEAK int dnsnet_zone(const char *name, zone_view *out);
WEAK int64_t dnsnet_zone_bytes(const char *name);
WEAK void dnsnet_status(dns_engine_status *out);
WEAK int dnsnet_publish(const char *name, const zone_record *rec);
WEAK int dnsnet_publish_clear(const char *name);
WEAK int dnsnet_publish_tlsa(const char *host, const uint8_t spki_digest[32]);
WEAK int dnsnet_unpublish_tlsa(const char *host);
WEAK void dirscan_kick();
WEAK int webproxy_origin_probe(const char *name, uint8_t pin[32]);
WEAK int webproxy_origin_ensure(const char *name, int wildcard, uint8_t pin[32], int *created);
WEAK int webproxy_origin_wildcard(const char *name);
WEAK int webproxy_origin_delete(const char *name);
WEAK const char *webproxy_origin_crt(const char *name);
WEAK char *platform_data_dir(char *buf, size_t size);
WEAK void platform_reveal_file(const char *path);

sites_io SIO;

void sites_io_reset() {
    SIO = sites_io{model_fee_k,           ops_gate,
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
}

namespace {
struct sites_io_init {
    sites_io_init() { sites_io_reset(); }
} sites_io_init_once;
}  // namespace
