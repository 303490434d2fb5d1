// What this node asks a peer, and when. One function decides it for both askers: the sync
// run, choosing among its candidate peers, and the serve loop, on each connection it holds.
// Both read the peer's record of heights (snapshot.h's peer_tip) against our tip, and the
// serve loop's timers run on the network clock (net_now), which tests advance.
#pragma once
#include <cstdint>

// What a probe found of a peer's chain: it keeps ours, follows another, has nothing of any
// chain to show yet (one of ours before its first block), or said nothing that decides.
enum sync_chain_verdict { SYNC_CHAIN_OURS, SYNC_CHAIN_OTHER, SYNC_CHAIN_EMPTY, SYNC_CHAIN_UNKNOWN };

// What a sync run asks of one candidate peer.
enum sync_peer_plan {
    SYNC_PEER_TAKE,         // dial it and, when it keeps our chain, sync from it
    SYNC_PEER_PROBE,        // held by the serve loop: dial it only to learn whether it keeps our chain
    SYNC_PEER_LEAVE,        // held by the serve loop, which brings its blocks: not dialled
    SYNC_PEER_OTHER_CHAIN,  // held, and known to follow another chain: refused
};

enum peer_asker { PEER_ASKER_SYNC, PEER_ASKER_SERVE };

// What moved the serve loop to look at a connection. Its 2-s pass acts on the chain asks of
// a turn (getblocks, getheaders), its 5-s dialing pass on the overlay ask (dngetaddr).
enum peer_ask_event {
    PEER_ASK_TURN,       // its own timers
    PEER_ASK_GREETED,    // the connection's handshake has just completed
    PEER_ASK_ANNOUNCED,  // the peer announced a block we lack
};

struct peer_ask_facts {
    peer_asker by;
    const char *key;  // the peer's record of heights; null or "" before its greeting
    int64_t tip;      // our height (the sync's tip, the serve store's)
    // A sync run's candidate.
    int held;         // the serve loop has a connection to this very peer (host and port)
    int live;         // and has greeted it
    int verdict;      // what a probe found of its chain lately (sync_chain_verdict), -1 nothing
    int64_t staged;   // blocks the serve loop's stage brought this run
    // A serve loop connection.
    peer_ask_event event;
    int ours;          // its agent is this application's
    int dialled;       // we dialled it
    int headers_owed;  // it announced a block since our last getheaders
    int dngetaddr_sent;  // its overlay addresses were asked for on this connection
    int64_t last_getblocks, last_getheaders, last_dngetaddr;  // net_now of the last ask, 0 never
};

struct peer_ask {
    sync_peer_plan plan;  // the sync run's plan for the candidate
    int getblocks;        // the serve loop asks for the peer's chain beyond our tip now; the sync
                          // run, far behind its peer, asks for the next blocks before those of
                          // a full answer have come
    int getheaders;       // the serve loop asks for the peer's headers beyond what it showed now
    int dngetaddr;        // the serve loop asks a peer of this application for its overlay peers now
};

// The one place that decides what is asked of a peer, and when.
peer_ask peer_ask_plan(const peer_ask_facts *f);

// The intervals it keeps (seconds): a peer more than 2 blocks ahead is asked for its chain
// every 5 s, any other every 60 s; an announcement asks again after 1 s (its headers every
// 30 s while it is more than 500 ahead); overlay peers are asked for every minute.
enum {
    PEER_ASK_BLOCKS_AHEAD_S = 5,
    PEER_ASK_BLOCKS_IDLE_S = 60,
    PEER_ASK_AGAIN_S = 1,
    PEER_ASK_HEADERS_FAR_S = 30,
    PEER_ASK_OVERLAY_S = 60,
};
