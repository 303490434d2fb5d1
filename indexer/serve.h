// The node's P2P serve loop: 64 connection slots, the listener and handshakes, message
// serving and relay, block staging, the dialing policy and the mesh hook table through
// which the DNS plane rides on the same connections. Runs on one thread (the mesh thread);
// other threads see it only through the connection snapshot (snapshot.h).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct sqlite3;
struct serve_store;
struct serve_conn;

enum { SERVE_SLOTS = 64 };

// Sends one framed message on a connection (nothing when it has no socket).
typedef void (*serve_send_fn)(serve_conn *c, const char *command, const uint8_t *payload,
                              size_t len);

// The mesh hook table handed in by the DNS engine; null hooks are skipped.
struct mesh_hooks {
    void *(*up)(void *user, serve_conn *c, serve_send_fn send);
    void (*msg)(void *user, void *link, const char *command, const uint8_t *payload,
                size_t len);
    void (*down)(void *user, void *link);
    void (*tick)(void *user);
    void *user;
    void (*misbehave)(serve_conn *c, int score, const char *reason);
};

// One connection slot. Free when fd is -1 and it is not configured.
struct serve_conn {
    int fd;
    uint8_t *buf;
    int64_t buf_len, buf_cap;
    int handshaken;
    int version_sent;
    char peer[80];
    const uint8_t *magic;
    int configured;
    char dial_host[80];
    uint16_t port;
    int64_t next_dial;
    char addr[46];
    int64_t last_recv;
    int64_t last_ping;
    int64_t last_getblocks;
    int64_t last_dngetaddr;
    char agent[128];
    // Cleared by a drop from here on.
    int64_t start_height;
    // The port the peer says it takes connections at (its version), 0 when it did not say,
    // and the key of its record of heights (snapshot.h's peer_tip), "" before its greeting.
    uint16_t listen_port;
    char tip_key[80];
    // What we last told this peer (one of this application) of the line beyond it (-1 none).
    int64_t line_told;
    // The highest height the peer has shown since, and that block's hash: headers, or a block
    // it delivered, that follow a block we know (0 none). A greeting's height ages; this one
    // follows the peer.
    int64_t shown_height;
    uint8_t shown_hash[32];
    int64_t last_getheaders;
    // A block announcement came in since our last getheaders: the next one is owed.
    int headers_due;
    void *mesh_link;
    int dngetaddr_sent;
    int dnaddr_logged, last_dnaddr_count;
    int self_announced;
    int mesh_seat;
    int topup;
    int feeler;
    uint32_t score;
    int64_t gd_start;
    int32_t gd_blocks;
    uint32_t gd_bytes;
    // Address allowance (net_policy_addr_take), and the overlay request last granted for.
    int32_t addr_used;
    int64_t addr_since;
    int64_t addr_granted;
    // Dispatch guard: a drop requested while this slot's message is handled is only
    // marked; the loop carries it out once the handler has returned.
    int in_dispatch;
    int drop_pending;
    // The up hook gave this connection no link: it is not offered one again.
    int mesh_up_refused;
};

// The hook table of the running loop (mesh thread).
extern std::atomic<const mesh_hooks *> g_serve_mesh;

// Runs until *stop is set (null: never). 0 after an orderly stop; -1 for an unknown coin,
// a chain db that cannot be opened or a listen socket that cannot be created.
int idx_serve(const char *coin, const char *db_path, uint16_t listen_port, const char *peers,
              std::atomic<int> *stop, const mesh_hooks *hooks);

void serve_mesh_send(serve_conn *c, const char *command, const uint8_t *payload, size_t len);

// Records the acceptable entries of an address list in the peer table; returns how many.
int addr_harvest(sqlite3 *db, const uint8_t *p, size_t n, int overlay);
// The same over at most the first `limit` entries of the list.
int addr_harvest_upto(sqlite3 *db, const uint8_t *p, size_t n, int overlay, int limit);

// Small operations over the slots.
// 1 when another slot holds the node at host and port: connected to that host, by a dial to
// that port or from a peer that says it takes connections there (or says nothing of it and
// is not one of this application, which always says), or configured to dial it. Port 0: any
// node of the host.
int conn_host_live(const serve_conn *slots, const serve_conn *ignore, const char *host, uint16_t port = 0);
int host_is_self(const char *host, const char *own_addr);
// 1 when another connected slot carries a mesh link to the node at host and port: two
// instances on one address are two nodes, each with its link. A port unknown on either side
// (0 asked; a peer that did not say where it listens, or says it takes no connections) is any
// node of the host, so one instance is never linked twice.
int mesh_on_host(const serve_conn *slots, const serve_conn *self, const char *host, int port = 0);

// Splits the peer list into whole entries: at most 64, within the first 511 characters,
// each at most 79 characters (longer entries are skipped, never cut). Returns the count.
int serve_peer_list(const char *list, char (*out)[80], int max);
