// Live-connection slots of a set of gateway listeners. A new connection that finds every
// slot taken waits briefly for one instead of being turned away, and while it waits the
// relay that has been idle the longest gives way to it: a browser keeps idle keep-alive
// connections open for minutes, and those must not lock out the page it is loading.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Upper bound of live connections in one table (further bounded by file descriptors).
constexpr int GW_SLOTS_MAX = 256;
// Connections that may wait for a slot at once; more are turned away at once.
constexpr int GW_SLOTS_WAITERS = 64;
// How long a new connection waits for a slot.
constexpr int GW_SLOT_WAIT_MS = 3000;
// A relay without traffic for this long gives way to a waiting connection.
constexpr int GW_YIELD_IDLE_MS = 1000;

struct gw_slots {
    struct slot {
        std::atomic<int> state{0};  // 0 free, 1 busy, 2 relaying (may give way)
        std::atomic<int64_t> last{0};
        std::atomic<int> kick{0};
    };
    std::mutex mu;
    std::condition_variable cv;
    int cap = 0;  // 0: not yet set, the file-descriptor bound applies
    int used = 0;
    int waiting = 0;
    slot s[GW_SLOTS_MAX];
};

// Takes a slot, waiting up to GW_SLOT_WAIT_MS (and asking idle relays to give way): its
// index, or -1 when none came free in time, too many wait already, or stop was set.
int gw_slot_take(gw_slots *t, const std::atomic<int> *stop);
void gw_slot_give(gw_slots *t, int i);
// The connection now only relays bytes: it may be asked to give way when idle.
void gw_slot_relaying(gw_slots *t, int i);
// Traffic moved on the connection; at is the clock as read before the bytes left.
void gw_slot_touch(gw_slots *t, int i, int64_t at);
// 1 when a waiting connection asked this idle relay to end.
int gw_slot_kicked(gw_slots *t, int i);
int gw_slots_used(gw_slots *t);

// Sets the table's capacity (1 to GW_SLOTS_MAX); 0 goes back to the default bound.
void gw_slots_set_cap(gw_slots *t, int cap);
// The default bound: GW_SLOTS_MAX, less when the process may open too few files for two
// tables of connections that hold two sockets each.
int gw_slots_fd_cap();
// Raises the soft limit of open files towards the hard limit (at most 4096). Called once
// by the gateway's start.
void gw_slots_raise_fd_limit();
