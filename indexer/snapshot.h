// Process-wide records through which other threads watch the P2P node: the connection
// snapshot of the serve loop's slots (written by the mesh thread once a second) and the
// crawl status (written by the crawler), each behind a sequence counter whose payload words
// are atomics, so readers never race the writer; and the record of what each peer has shown
// of its chain (peer_tip below), behind a small lock.
#pragma once
#include <cstdint>

enum { CONN_SNAPSHOT_MAX = 64 };

struct conn_record {
    char peer[80];       // address and port of the connected peer, empty when not connected
    char dial_host[80];  // configured slots only
    uint16_t port;
    char agent[128];
    int32_t connected;
    int32_t handshaken;
    int32_t outbound;
    int32_t mesh_seat;
    int32_t mesh_link;
    int64_t redial_in;  // seconds to the next dial of an idle configured slot, else 0
    char tip_key[80];  // its record of heights (peer_tip_get), "" before its greeting
};

struct crawl_status {
    int32_t running;
    int32_t dials_started;
    int32_t dials_planned;
    int32_t answered;
    int32_t overlay_answered;
    int32_t overlay_known;
    int64_t last_pass_end;
    uint64_t passes;
    char last_probe[80];
    char last_agent[128];
};

// Readers (any thread).
int idx_serve_conns(conn_record *out, int max);
// 1 while the serve loop has a connection open to the peer of "host" or "host:port" (a
// port given must match; without one any port of the host does).
int idx_serve_peer_held(const char *text);
// The same for a connection whose handshake is complete: 1 and its record, else 0.
int idx_serve_peer_live(const char *text, conn_record *out);
uint32_t idx_crawl_status(crawl_status *out);

// Writers (one thread each).
void conns_publish(const conn_record *recs, int count);
void crawl_status_publish(const crawl_status *st);

// What each peer has shown of its chain: one record per peer node, keyed by the address it
// listens at ("host:port"; for an inbound peer that did not say where it listens, the
// connection's own address). The serve loop's connection and the sync's own connection to
// one node share its record. Heights are raised in one place, peer_tip_raise; the sync reads
// the record of the peers it chooses among, the application's status the network's height.
enum peer_tip_via {
    PEER_TIP_GREETED,  // the start height of its version (each greeting replaces the last)
    PEER_TIP_SHOWN,    // headers or blocks it showed that follow ours: only rises
    PEER_TIP_CAUGHT_UP,  // it had nothing after this height for us: its greeting's height, if
                         // more, is no longer so
    PEER_TIP_LINE,     // the highest height its own peers show it (a peer of this application
                       // that is itself behind says so): each word replaces the last
    PEER_TIP_EMPTY,    // it keeps our chain but has no block of it yet
};
struct peer_tip {
    char key[80];
    int64_t greeted;  // 0 unknown
    int64_t shown;    // 0 none
    int64_t line;     // 0 none
    int empty;        // it said it has no block yet, and has shown none since
    int open;         // connections that hold it now
    int64_t closed_at;  // net_now when the last of them closed
};
// The height the peer has: what it showed, else what it greeted with.
inline int64_t peer_tip_height(const peer_tip &t) { return t.shown > t.greeted ? t.shown : t.greeted; }
// A connection to the peer was greeted / has closed. A record not held for a minute counts
// no more, and a new greeting after that starts it afresh.
void peer_tip_open(const char *key);
void peer_tip_close(const char *key);
void peer_tip_raise(const char *key, peer_tip_via via, int64_t height);
// 1 and the record of the peer while it counts, else 0.
int peer_tip_get(const char *key, peer_tip *out);
// The network as the records that count show it: whether any peer has told a height, the
// best height a peer has (peer_tip_height), the best its peers have shown it (line), and
// whether no peer has a block while one said it keeps our chain but has none yet.
struct peer_tip_net {
    int told;
    int64_t height;
    int64_t line;
    int all_empty;
};
peer_tip_net peer_tips_network();
// The best of what the peers other than `except` show (their height and their line): what
// this node tells a peer of this application about the line beyond it.
int64_t peer_tips_beyond(const char *except);
// Forgets every record (tests run several nodes in one process).
void peer_tips_forget();
