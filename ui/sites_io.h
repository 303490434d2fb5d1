// What the Receive, Send, DNS and SSL screens and their dialogs ask of the engines, as one
// table of entry points. The defaults are the engines' own functions; tests and ui_shot
// scenes replace entries, and a null entry reads as "absent" or "refused". Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct zone_record;
struct zone_view;
struct dns_engine_status;
struct wallet_record;
struct idx_name_row;

struct sites_io {
    // model and op queue
    int64_t (*fee)();  // model_fee_k
    const char *(*gate)();
    int (*send)(const uint8_t dest[20], int64_t amount, int no_change);
    // chain db through the engine facade
    int (*name_row)(const char *name, idx_name_row *out);  // engine_name_row: 1, 0, -1 unreadable
    // wallet
    int (*addr_valid)(const char *text);
    int (*addr_decode)(const char *text, uint8_t out[20]);
    int (*h160_addr)(const uint8_t h160[20], char *out, size_t size);
    const char *(*coin)();
    void (*wallet)(wallet_record *out);  // wallet_read_public
    const char *(*key_store)();          // signer_backend
    // DNS engine and directory scanner
    int (*zone)(const char *name, zone_view *out);
    int64_t (*zone_bytes)(const char *name);
    void (*dns_status)(dns_engine_status *out);
    int (*publish)(const char *name, const zone_record *rec);
    int (*publish_clear)(const char *name);
    int (*publish_tlsa)(const char *host, const uint8_t digest[32]);
    int (*unpublish_tlsa)(const char *host);
    void (*kick)();
    // site certificates
    int (*origin_probe)(const char *host, uint8_t pin[32]);
    int (*origin_ensure)(const char *host, int wildcard, uint8_t pin[32], int *created);
    int (*origin_wildcard)(const char *host);
    int (*origin_delete)(const char *host);
    const char *(*origin_crt)(const char *host);
    // platform
    char *(*data_dir)(char *buf, size_t size);
    void (*reveal)(const char *path);
    void (*clip_set)(const char *text);
    const char *(*clip_get)();
};
extern sites_io SIO;
// Every entry back to its default.
void sites_io_reset();
