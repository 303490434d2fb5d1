// Receive, Send, the DNS and SSL pages and their dialogs: the helpers they share.
#pragma once
#include <cstddef>
#include <cstdint>

struct zone_record;

// The owned row the DNS and SSL pages show, or -1. The pages keep the picked name beside
// its row index, so the pages and their dialogs stay on that name when the rows reload.
int ui_dns_pick_name();
// The name the open DNS or SSL dialog acts on: the picked name while its row still exists
// (not claim pending), else null (the dialog closes).
const char *ui_sites_dialog_name();
// The display text of a record's data.
void ui_rdata_str(const zone_record *rec, char *buf, size_t size);
// A record the SSL page manages: TLSA at a label that begins with "_443._tcp".
int ui_rec_managed(const zone_record *rec);

// The record types the record dialog offers.
struct dnsm_type {
    const char *name;
    uint16_t code;
};
constexpr int DNSM_COUNT = 9;
extern const dnsm_type DNSM_TYPES[DNSM_COUNT];
int ui_dnsm_type_from_code(int code);

// The SSL page's certificate cache.
struct cert_entry {
    char host[64];
    uint8_t pin[32];
    int64_t created;
    int apex;
    int wildcard;
};
void ui_ssl_dirty();
int ce_cmp(const void *a, const void *b);
// Pin state of a pin label in a zone: 0 none, 1 mismatch, 2 pinned.
struct zone_view;
int ui_pin_state(const zone_view *z, const char *label, const uint8_t pin[32]);
// Pin label of a host within name: "_443._tcp" or "_443._tcp.<sub>"; 0 when it does not fit.
int ui_pin_label(const char *host, const char *name, char *out, size_t cap);
// The cache as last scanned (tests).
int ui_ssl_entries(const cert_entry **out);
// Rescans now for name (tests and the benchmark).
void ui_ssl_scan(const char *name);

// Receive: how many times the QR image was made (tests).
int ui_receive_qr_made();
