// The chain's status as the status bar, its popup, the balance popup, the balance chip and
// the tray show it. One mapping from how the last sync run ended (sync_outcome) to what is
// shown: chain_state_of; one view of the model for every reader: chain_view_of.
#pragma once
#include "indexer/sync.h"

enum chain_state {
    CHAIN_STARTING,         // the sync thread has not started
    CHAIN_SYNCING,          // no run ended yet, or behind the peer's height
    CHAIN_SYNCED,           // at the peer's height
    CHAIN_UNREACHABLE,      // no peer answered
    CHAIN_OTHER_CHAIN,      // the peers that answered follow another chain
    CHAIN_PEER_BAD,         // the peer sent an invalid block or branch and was dropped
    CHAIN_PEER_LOST,        // the peer hung up mid-pass
    CHAIN_CANNOT_SERVE,     // the peer is ahead but keeps only blocks above the ones we need
    CHAIN_DB_DAMAGED,
    CHAIN_DB_UNOPENABLE,
    CHAIN_DB_READONLY,
    CHAIN_DB_FAILED,        // a read or write failed (busy, I/O)
    CHAIN_DISK_FULL,
    CHAIN_ROLLBACK_FAILED,
    CHAIN_SYNC_BROKEN,      // the sync refused its parameters: a fault of this program
    CHAIN_NO_PEER_KNOWN,    // no peer to ask: none named, none met before, no seed host
    CHAIN_PEER_EMPTY,       // the peers keep our chain but have no block of it yet (no fault)
    CHAIN_DB_IN_USE,        // nothing runs: another instance holds the chain db (this one boots once it goes)
};

// What a run that ended this way leaves to say: a fault state, or CHAIN_SYNCED for an end
// that is none (the heights then tell synced from syncing). other_chain: peers of the run
// found on another chain.
chain_state chain_state_of(sync_outcome o, int other_chain);
// 1 for the states that say a run failed (not CHAIN_PEER_EMPTY, which has a word of its own).
int chain_state_fault(chain_state s);
// What of a later run in progress makes a fault of the last run with its peers no longer so:
// SYNC_RUN_CONNECTED (a peer of our chain answered: none answered, none known, one on another
// chain, one hung up or sent a bad block), SYNC_RUN_BLOCKS (blocks came: the peer lacked the
// ones we need), or 0 for a fault no connection mends (the chain db, the disk).
int chain_state_lifted_by(chain_state s);

// How a reader colours it.
enum chain_tone { CHAIN_TONE_QUIET, CHAIN_TONE_BUSY, CHAIN_TONE_GOOD, CHAIN_TONE_FAULT };

struct chain_view {
    chain_state state;
    chain_tone tone;
    char word[64];     // the status bar and the balance popup: "synced · 1,234", "chain db damaged"
    char tray[64];     // the tray's chain row
    char advice[768];  // the status popup: what happened and what to do ("" none)
    char line[400];    // the status popup: the last run's own end line, for a fault ("" none)
};

// The view of the chain status the model M holds (demo mode: the demo's).
void chain_view_of(chain_view *out);
