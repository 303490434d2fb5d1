// The sync engine: one run of the `sync` command brings a coin's chain db up to date from
// the blocks the serve loop staged and from one network pass with the best reachable peer,
// reorganising to the branch with the most work, and leaves the name projection consistent
// with the chain. Starts no threads.
#pragma once
#include <atomic>
#include <cstdint>

struct idx_coin;
struct sqlite3;

// argv: [0] program, [1] "sync", [2] coin, [3] chain db, [4] peers ("auto" or
// "host[:port],..."; default "127.0.0.1"), [5] activation height.
// 0 normal end (caught up, idle, stopped, or skipped as current); 1 no peer reachable, db
// unopenable, peer abandoned or lost mid-pass, failed rollback; 2 usage or coin errors.
int cmd_sync(int argc, char **argv);

// Start height the current run's peer announced (0 until known), its agent and services;
// read by the application's status line.
extern std::atomic<int64_t> idx_sync_peer_height;
extern std::atomic<uint64_t> idx_sync_peer_services;
// 1 once a peer of the current run (or one the serve loop holds) has told its height, which
// may be 0; until then the chain cannot be called current.
extern std::atomic<int> idx_sync_peer_told;
// Copies the peer's agent (at most 127 characters) under a lock.
void idx_sync_peer_agent_get(char out[128]);

// Waits of one run, in milliseconds. The defaults are the network's; tests shorten them.
struct sync_waits {
    int handshake_ms;  // per handshake message (8,000)
    int turn_ms;       // per block-loop turn (10,000)
    int block_ms;      // per requested block (15,000)
};
void sync_set_waits(const sync_waits *w);  // null restores the defaults

// Extra coin rows that only test programs register (networks the shipped program never
// knows); consulted after the built-in table. At most 4.
void sync_coin_register(const idx_coin *row);

// Forgets when the chain was last known current (tests run several nodes in one process).
void sync_parity_reset();
