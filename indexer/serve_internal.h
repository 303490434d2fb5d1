// Loop state and the functions the serve loop's files share (mesh thread only).
#pragma once
#include <atomic>
#include <cstdint>

#include <poll.h>

#include "indexer/peer_ask.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"

struct idx_coin;

struct own_vote {
    char addr[80];      // claimed "a.b.c.d:port"
    char reporter[46];  // host of the peer that claimed it
};

struct serve_loop {
    const idx_coin *coin;
    sqlite3 *db;
    serve_store *store;
    int listen_fd;
    uint16_t listen_port;
    int64_t height;
    uint64_t services;
    char own_addr[80];  // our public "a.b.c.d:port", empty until two peers agree
    own_vote votes[8];
    int nvotes;
    int64_t last_tip;
    int64_t t_snapshot, t_2s, t_5s, t_hour;
    const mesh_hooks *hooks;
    std::atomic<int> *stop;
    int self_seen;  // an inbound version carried our own nonce
    serve_conn slots[SERVE_SLOTS];
    // Scratch of the loop (kept here so that loops on several threads stay apart).
    pollfd pfs[SERVE_SLOTS + 1];
    int pidx[SERVE_SLOTS + 1];
    conn_record recs[SERVE_SLOTS];
    char entries[SERVE_SLOTS][80];
};

int serve_stopped(const serve_loop *L);

// serve.cpp
int serve_accept(serve_loop *L);  // slot index accepted, or -1
// Asks a peer of this application for its overlay peers (dngetaddr).
void serve_send_dngetaddr(serve_conn *c, int64_t now);
void serve_after_handshake_inbound(serve_loop *L, serve_conn *c);
void serve_announce_self(serve_loop *L, serve_conn *c);
void serve_call_up(serve_loop *L, serve_conn *c);
void serve_host_of(const serve_conn *c, char *out, size_t cap);
// The port the node behind a connected slot takes connections at: the one dialled, else the
// one it said; 0 unknown, -1 none (one of ours that said nothing).
int serve_node_port(const serve_conn *c);
// A connection's greeting is complete: its record of heights is opened with the height it
// greeted with (the drop closes it).
void serve_tip_greeted(serve_conn *c);
// Publishes the connection snapshot of the slots as they are now.
void serve_publish_snapshot(serve_loop *L, int64_t now);

// serve_msg.cpp
void serve_read_slot(serve_loop *L, serve_conn *c);
void serve_announce_blocks(serve_loop *L);
// What to ask a connection now, decided with the sync's asks (peer_ask.h) from the peer's
// record of heights and the times of our last asks on it.
peer_ask serve_ask(serve_loop *L, const serve_conn *c, peer_ask_event ev);
// Asks a handshaken peer for the blocks it has beyond our tip (getblocks).
void serve_send_getblocks(serve_loop *L, serve_conn *c);

// serve_dial.cpp
void serve_dial_steps(serve_loop *L);
int mesh_try_seat(serve_loop *L, serve_conn *slot, char (*cands)[80], int count, int feeler);
void chain_topup(serve_loop *L);
// Counts a peer's claim of our address; adopts it once two different peers agree.
void serve_own_vote(serve_loop *L, const char *addr, const char *reporter);
