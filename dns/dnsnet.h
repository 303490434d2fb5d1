// The DNS engine and the dns mesh.
//
// The mesh spreads admitted state ops between instances over the coin's own P2P connections
// (messages "dnzinv", "dnzget", "dnzdat"); every received op goes through admission. The
// engine owns the mesh thread (the serve loop with the mesh hooks), the resolver thread (the
// local DNS server) and the publish queue through which the UI asks for records.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dns/zone.h"
#include "dns/zs.h"

struct serve_conn;
struct wallet_record;
typedef void (*serve_send_fn)(serve_conn *c, const char *command, const uint8_t *payload,
                              size_t len);

// ---- mesh (mesh thread only) ----

enum {
    DN_PEERS = 64,
    DN_INV_MAX = 4096,        // entries a receiver accepts in one dnzinv
    DN_INV_CHUNK = 64,        // entries a sender puts in one dnzinv
    DN_DAT_MAX_OPS = 64,      // a dnzdat with more ops is refused
    DN_DAT_BODY = 16384,
    DN_CREDITS = 64,          // signature checks at once, and per second
    DN_REASK = 8192,  // (peer, name) pairs remembered for the re-ask rule
    DN_REASK_SECONDS = 15,
    DN_HOLD = 64,
    DN_HOLD_SECONDS = 120,
    DN_INV_SECONDS = 60,
    // Pacing (in place of one answer per peer per 2 s): a peer's dnzget answers come from a
    // bucket of 128 refilled by 64 a second; the requests an inventory triggers wait in one
    // queue and leave at most 64 a second to each peer (what a peer's 64 signature credits a
    // second can admit); a peer's inventory entries are handled from a bucket of 4,096
    // refilled by 1,024 a second, the rest are dropped (the next full inventory repeats them).
    DN_GET_BURST = 128,
    DN_GET_RATE = 64,
    DN_REQ_RATE = 64,
    DN_REQ_QUEUE = 2048,
    DN_ENTRY_BURST = 4096,
    DN_ENTRY_RATE = 1024,
};

// Misbehaviour: (connection, score, reason). The serve loop's serve_conn_misbehave.
typedef void (*dn_misbehave_fn)(serve_conn *c, int score, const char *reason);

struct dn_peer;  // a mesh peer slot, the serve loop's mesh link

void dnsnet_init(zs_state *store, int verbose, zs_oracle oracle);
void dnsnet_set_misbehave(dn_misbehave_fn fn);
dn_peer *dnsnet_up(serve_conn *c, serve_send_fn send);
void dnsnet_down(dn_peer *p);
void dnsnet_msg(dn_peer *p, const char *command, const uint8_t *payload, long len);
void dnsnet_announce(const char *name);
void dnsnet_tick();
int dnsnet_peers();
// Requests waiting in the paced queue (tests and the benchmark).
int dnsnet_queued_requests();

// ---- engine ----

enum {
    DNSNET_QUEUE = 16,
    DNSNET_PEERS_CFG = 8,
    DNSNET_DEFAULT_DNS_PORT = 15353,
};

struct dns_engine_status {
    int32_t mesh_running;
    int32_t queued;
    char status[40];
    int32_t mesh_peers;
    uint64_t names;
    uint64_t rows;
    int32_t resolver_running;
    int32_t dns_port;
    char last_error[128];
    char last_publish[160];
};

// The configuration file written when missing (671 bytes).
extern const char DNSNET_DEFAULT_CONF[];

int dnsnet_boot(const char *coin, const char *chain_db_path);
int dnsnet_start();
void dnsnet_stop();
void dnsnet_status(dns_engine_status *out);
const char *dnsnet_store_path();
const char *dnsnet_chain_path();

int dnsnet_publish(const char *name, const zone_record *rec);
int dnsnet_publish_clear(const char *name);
int dnsnet_publish_tlsa(const char *host, const uint8_t spki_digest[32]);
int dnsnet_unpublish_tlsa(const char *host);

// UI thread only: the name's records, its stored bytes; -1 when not started or unreadable.
int dnsnet_zone(const char *name, zone_view *out);
int64_t dnsnet_zone_bytes(const char *name);

int dnsnet_test_view();
int dnsnet_add_peer(const char *host_port);

// Configuration as read by boot (tests).
struct dnsnet_config {
    int peer_count;
    char peer_host[DNSNET_PEERS_CFG][80];
    uint16_t peer_port[DNSNET_PEERS_CFG];
    uint16_t listen_port;
    int dns_port;
    int test_mode;
    char test_path[512];
    uint32_t test_tip;
    char conf_path[600];
};
void dnsnet_config_get(dnsnet_config *out);
// The comma-separated peer list the mesh thread hands to the serve loop (seeds, configured
// peers, then the chain db's mesh peers when the db is given).
void dnsnet_peer_list(char *out, size_t cap, const char *chain_db_or_null);

// Where the engine reads the wallet record (wallet_read by default; null restores it). Also
// sets the hot zone key's source. Tests and dns_harness give a record made from a fixture key.
void dnsnet_wallet_source(void (*read)(wallet_record *out));
