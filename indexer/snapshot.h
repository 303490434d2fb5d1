// Two process-wide records through which other threads watch the P2P node without locks:
// the connection snapshot of the serve loop's slots (written by the mesh thread once a
// second) and the crawl status (written by the crawler). Each sits behind a sequence
// counter; the payload words are atomics, so readers never race the writer.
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
    int64_t start_height;
    int64_t shown_height;  // the highest height its headers or blocks showed since (0 none)
};

// The height a peer is known to have: what it showed since its greeting, else its greeting's.
inline int64_t conn_record_height(const conn_record &r) {
    return r.shown_height > r.start_height ? r.shown_height : r.start_height;
}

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
int64_t idx_serve_best_height();
// The highest height a greeted peer has shown (headers or blocks that follow ours; 0 none):
// blocks we lack that a peer of our chain has, whatever its greeting said.
int64_t idx_serve_shown_height();
uint32_t idx_crawl_status(crawl_status *out);

// Writers (one thread each).
void conns_publish(const conn_record *recs, int count);
void crawl_status_publish(const crawl_status *st);
