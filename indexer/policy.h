// Rules with which the serve loop protects itself from peers: misbehaviour scores, the
// process-wide ban list, the per-connection getdata budget, the bound on items per getdata,
// the reading of message counts, and the common way of dropping a connection.
// Everything here runs on the mesh thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct serve_conn;
struct mesh_hooks;

enum {
    NET_BAN_MAX = 4096,
    NET_BAN_SECONDS = 86400,
    NET_SCORE_BAN = 100,
    NET_SCORE_CAP = 400,
    NET_GETDATA_ITEMS = 128,
    NET_BUDGET_WINDOW = 10,  // a window older than 9 s restarts
    NET_BUDGET_BLOCKS = 16,
    NET_BUDGET_BYTES = 16777216,
    NET_ADDR_BURST = 1000,   // addresses a peer may send at once
    NET_ADDR_REFILL_S = 10,  // then one more every this many seconds
    NET_ADDR_ASKED = 256,    // granted again for each overlay address request of ours
};

// score := min(score + amount, 400); 1 only on the first crossing of 100.
int net_policy_score_add(uint32_t *score, int amount);
void net_policy_ban(const char *host, int64_t now);
int net_policy_banned(const char *host, int64_t now);
void net_policy_reset();
int net_policy_ban_count();  // entries held (tests)
int net_policy_getdata_ok(int32_t *blocks, uint32_t *bytes, int64_t *window_start, int64_t now,
                          int add_blocks, uint32_t add_bytes);
int net_policy_getdata_items_ok(int index);
// Address allowance of a connection (*used starts at 0, a full allowance): how many of
// `want` addresses fit now; the rest are beyond a sane rate.
int net_policy_addr_take(int32_t *used, int64_t *since, int64_t now, int want);
// Gives back up to n addresses of the allowance (an answer we asked for).
void net_policy_addr_grant(int32_t *used, int n);
// CompactSize of one byte (< 253) or 0xFD + u16; 0 for empty input and the FE/FF forms.
int net_policy_read_count(const uint8_t *p, size_t len, uint64_t *count, size_t *hdr_len);

// Adds a score to the connection; the first crossing of 100 bans its host for a day and
// drops it (deferred until the handler returns when called while a message is dispatched).
void serve_conn_misbehave(serve_conn *c, int score, const char *reason);
// Down hook for a mesh link, close, free the buffer, clear the connection; a configured
// slot keeps what it dials and waits 15 s. While the slot's message is being dispatched the
// drop is only marked and carried out after the handler returns.
void serve_drop(serve_conn *c, const mesh_hooks *hooks);
