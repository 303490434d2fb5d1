// What this node asks a peer, and when (see peer_ask.h).
#include "indexer/peer_ask.h"

#include <algorithm>

#include "ground/clock.h"
#include "indexer/snapshot.h"

namespace {

constexpr int64_t kAheadForBlocks = 2;     // more than this above our tip: asked every 5 s
constexpr int64_t kFarForHeaders = 500;    // more than this: its headers only now and then
constexpr int64_t kFarForPipeline = 500;   // more than this (a full answer): the run asks ahead

// The height the peer's record shows: -1 without a record.
int64_t record_height(const char *key) {
    peer_tip t;
    if (!key || !*key || !peer_tip_get(key, &t)) return -1;
    return peer_tip_height(t);
}

bool due(int64_t last, int64_t gap, int64_t now) { return last == 0 || now - last >= gap; }

sync_peer_plan plan_for_sync(const peer_ask_facts *f) {
    if (!f->held) return SYNC_PEER_TAKE;
    if (f->verdict == SYNC_CHAIN_OTHER) return SYNC_PEER_OTHER_CHAIN;
    // Asked by the sync itself: a peer greeted by the serve loop that has shown or claims
    // more than we hold (the stage brings at most a few blocks a run), or any when the
    // stage brought nothing this run (a serve loop that cannot place our chain in the
    // peer's asks it in vain).
    const int64_t height = f->live ? std::max<int64_t>(record_height(f->key), 0) : -1;
    if (f->live && (height > f->tip || f->staged == 0)) return SYNC_PEER_TAKE;
    // Otherwise its blocks come through the stage; whether it keeps our chain is found once
    // by a connection of our own (the serve loop does not ask).
    return f->verdict >= 0 ? SYNC_PEER_LEAVE : SYNC_PEER_PROBE;
}

}  // namespace

peer_ask peer_ask_plan(const peer_ask_facts *f) {
    peer_ask a{};
    a.plan = SYNC_PEER_TAKE;
    if (!f) return a;
    if (f->by == PEER_ASKER_SYNC) {
        a.plan = plan_for_sync(f);
        // Far behind the peer, the link must not idle while blocks are folded.
        a.getblocks = record_height(f->key) - f->tip > kFarForPipeline;
        return a;
    }
    const int64_t now = net_now();
    const int64_t ahead = record_height(f->key) - f->tip;
    // A block it announced that we lack: first its headers, which say how far it reaches (an
    // announcement names blocks, not heights). A peer known to be far ahead is asked only now
    // and then: we are syncing anyway. An announcement inside the gap leaves the ask owed.
    if (f->headers_owed)
        a.getheaders = due(f->last_getheaders, ahead > kFarForHeaders ? PEER_ASK_HEADERS_FAR_S : PEER_ASK_AGAIN_S, now);
    // A peer of this application is asked for its overlay peers once greeted, then every minute.
    if (f->ours)
        a.dngetaddr = f->event == PEER_ASK_GREETED ? !f->dngetaddr_sent
                                                   : f->event == PEER_ASK_TURN && due(f->last_dngetaddr, PEER_ASK_OVERLAY_S, now);
    switch (f->event) {
        case PEER_ASK_GREETED:
            // What a peer we dialled mined while we were apart comes in through the stage.
            a.getblocks = f->dialled;
            break;
        case PEER_ASK_ANNOUNCED:
            // The announced block may sit on blocks we also lack (mined while the link was down).
            a.getblocks = due(f->last_getblocks, PEER_ASK_AGAIN_S, now);
            break;
        case PEER_ASK_TURN:
            // Peers of this application, and every peer we dialled ourselves (our view of the
            // chain may hang on one of them), are asked what they have beyond our tip: often
            // while one is ahead of us, else now and then.
            if (f->ours || f->dialled)
                a.getblocks =
                    due(f->last_getblocks, ahead > kAheadForBlocks ? PEER_ASK_BLOCKS_AHEAD_S : PEER_ASK_BLOCKS_IDLE_S, now);
            break;
    }
    return a;
}
