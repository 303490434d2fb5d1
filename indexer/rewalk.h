// Wallet outputs re-walked from a peer without touching the chain or the name state.
//
// An address watched after blocks were synced (and the one-time re-check of the wallet's
// spends) needs the outputs of blocks we already hold. Those blocks are asked for again by
// the hashes we store, each checked to be ours (its header hash) and whole (its merkle
// root), and only the outputs paid to and spent from the watched hashes are recorded. The
// blocks, raw blocks, epochs and the name projection stay as they are, so nothing a user
// sees disappears while the walk waits for a peer.
#pragma once
#include <atomic>
#include <cstdint>

struct sqlite3;
struct idx_coin;

struct idx_walk {
    int fd;                      // a handshaken peer
    const idx_coin *coin;
    sqlite3 *db;
    const uint8_t (*watch)[20];  // the watched hashes
    int nwatch;
    int wait_ms;                 // per message from the peer
    const std::atomic<int> *stop;
    // Called inside each chunk's transaction once its outputs are written, with the chunk's
    // last height; 0 rolls the chunk back and ends the walk.
    int (*committed)(void *user, int64_t height);
    void *user;
    char msg[160];               // why the walk stopped short
};

// Walks heights from..to in ascending chunks. Returns the last height whose outputs are
// committed (to when the walk completed, from - 1 when none was).
int64_t idx_wallet_walk(idx_walk *w, int64_t from, int64_t to);
