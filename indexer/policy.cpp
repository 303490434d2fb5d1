// Misbehaviour, ban list and network policy (see policy.h).
#include "indexer/policy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ground/clock.h"
#include "indexer/p2p_wire.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"

namespace {
// The first s_ban_count entries of s_bans are in use, in no fixed order.
struct ban_entry {
    char host[46];
    int64_t expiry;
};
ban_entry s_bans[NET_BAN_MAX];
int s_ban_count;

// Closes the gaps in place: w never passes r, so no entry is overwritten before it is read. An
// entry goes at the very second of its expiry.
void bans_expire(int64_t now) {
    int w = 0;
    for (int r = 0; r < s_ban_count; r++)
        if (now < s_bans[r].expiry) s_bans[w++] = s_bans[r];
    s_ban_count = w;
}
}  // namespace

// The sum is taken in 64 bits so that it cannot wrap before the cap. 90 plus 20 gives 110 and
// returns 1; 20 more gives 130 and returns 0.
int net_policy_score_add(uint32_t *score, int amount) {
    if (!score || amount <= 0) return 0;
    uint32_t old = *score;
    uint64_t nv = (uint64_t)old + (uint64_t)amount;
    if (nv > NET_SCORE_CAP) nv = NET_SCORE_CAP;
    *score = (uint32_t)nv;
    return old < NET_SCORE_BAN && nv >= NET_SCORE_BAN;
}

void net_policy_ban(const char *host, int64_t now) {
    if (!host || !*host) return;
    // Expired entries go first, so a full table gives up a live ban only when all its entries are
    // live.
    bans_expire(now);
    for (int i = 0; i < s_ban_count; i++) {
        if (strcmp(s_bans[i].host, host) == 0) {
            s_bans[i].expiry = now + NET_BAN_SECONDS;
            return;
        }
    }
    // The ban that would end soonest makes room; the last entry moves into its place, which keeps
    // the array without gaps.
    if (s_ban_count >= NET_BAN_MAX) {
        int e = 0;
        for (int i = 1; i < s_ban_count; i++)
            if (s_bans[i].expiry < s_bans[e].expiry) e = i;
        s_bans[e] = s_bans[s_ban_count - 1];
        s_ban_count--;
    }
    snprintf(s_bans[s_ban_count].host, sizeof s_bans[0].host, "%s", host);
    s_bans[s_ban_count].expiry = now + NET_BAN_SECONDS;
    s_ban_count++;
}

int net_policy_banned(const char *host, int64_t now) {
    bans_expire(now);
    if (!host || !*host) return 0;
    for (int i = 0; i < s_ban_count; i++)
        if (strcmp(s_bans[i].host, host) == 0) return 1;
    return 0;
}

void net_policy_reset() { s_ban_count = 0; }
int net_policy_ban_count() { return s_ban_count; }

// Charges a request to the current window, or refuses it and charges nothing. With 15 blocks used,
// one more passes and two are refused.
int net_policy_getdata_ok(int32_t *blocks, uint32_t *bytes, int64_t *window_start, int64_t now,
                          int add_blocks, uint32_t add_bytes) {
    if (!blocks || !bytes || !window_start) return 0;
    // A start of 0 means no window yet. One begun at 100 still counts at 109 and is replaced at
    // 110.
    if (*window_start == 0 || now - *window_start > NET_BUDGET_WINDOW - 1) {
        *window_start = now;
        *blocks = 0;
        *bytes = 0;
    }
    if (add_blocks > 0 && (int64_t)*blocks + add_blocks > NET_BUDGET_BLOCKS) return 0;
    if (add_bytes > 0 && (uint64_t)*bytes + add_bytes > NET_BUDGET_BYTES) return 0;
    *blocks += add_blocks > 0 ? add_blocks : 0;
    *bytes += add_bytes;
    return 1;
}

int net_policy_addr_take(int32_t *used, int64_t *since, int64_t now, int want) {
    if (!used || !since || want <= 0) return 0;
    // With nothing used the clock restarts, so idle time earns no credit beyond the full
    // allowance.
    if (*used <= 0) {
        *used = 0;
        *since = now;
    } else if (now > *since) {
        // Only whole steps are paid back and the clock moves by just those: after 25 s two
        // addresses return and 5 s stay counted.
        int64_t back = (now - *since) / NET_ADDR_REFILL_S;
        if (back > 0) {
            *used = back >= *used ? 0 : *used - (int32_t)back;
            *since += back * NET_ADDR_REFILL_S;
        }
    }
    int room = NET_ADDR_BURST - *used;
    if (room < 0) room = 0;
    int take = want < room ? want : room;
    *used += take;
    return take;
}

void net_policy_addr_grant(int32_t *used, int n) {
    if (!used || n <= 0) return;
    *used = *used > n ? *used - n : 0;
}

int net_policy_getdata_items_ok(int index) { return index >= 0 && index < NET_GETDATA_ITEMS; }

// The bytes FD 2C 01 give 300 with a header of 3. On 0 the outputs are not written.
int net_policy_read_count(const uint8_t *p, size_t len, uint64_t *count, size_t *hdr_len) {
    if (!p || len == 0) return 0;
    if (p[0] < 253) {
        *count = p[0];
        *hdr_len = 1;
        return 1;
    }
    if (p[0] == 0xFD && len >= 3) {
        *count = (uint64_t)p[1] | (uint64_t)p[2] << 8;
        *hdr_len = 3;
        return 1;
    }
    return 0;
}

void serve_conn_misbehave(serve_conn *c, int score, const char *reason) {
    if (!c || score <= 0) return;
    char host[80];
    if (c->addr[0]) {
        snprintf(host, sizeof host, "%s", c->addr);
    } else {
        // Without addr the host is the peer text up to its last colon, which cuts off the port.
        snprintf(host, sizeof host, "%s", c->peer);
        char *colon = strrchr(host, ':');
        if (colon) *colon = 0;
    }
    const char *shown = host[0] ? host : c->peer;
    if (!reason) reason = "";
    if (net_policy_score_add(&c->score, score)) {
        // Logged before the drop, which clears the score and c->peer, where shown may point.
        fprintf(stderr, "serve: ban %s score %d (%s)\n", shown, (int)c->score, reason);
        if (host[0]) net_policy_ban(host, net_now());
        serve_drop(c, g_serve_mesh.load(std::memory_order_relaxed));
    } else {
        fprintf(stderr, "serve: misbehave %s +%d -> %d (%s)\n", shown, score, (int)c->score,
                reason);
    }
}

void serve_drop(serve_conn *c, const mesh_hooks *hooks) {
    if (!c) return;
    if (c->in_dispatch) {
        // The handler (or the mesh hook it called) may still read the receive buffer.
        c->drop_pending = 1;
        return;
    }
    // The mesh hears of the loss while the descriptor is still open and the slot still filled.
    if (c->mesh_link && hooks && hooks->down) hooks->down(hooks->user, c->mesh_link);
    if (c->fd >= 0) close(c->fd);
    if (c->tip_key[0]) peer_tip_close(c->tip_key);
    free(c->buf);
    serve_conn keep = *c;
    const uint8_t *magic = c->magic;
    memset(c, 0, sizeof *c);
    // Zero is a valid descriptor, so a cleared slot must hold -1 or a later drop would close a
    // stranger's file.
    c->fd = -1;
    c->magic = magic;
    // The score is not carried over: a configured slot starts again at 0.
    if (keep.configured) {
        c->configured = 1;
        memcpy(c->dial_host, keep.dial_host, sizeof c->dial_host);
        c->port = keep.port;
        memcpy(c->addr, keep.addr, sizeof c->addr);
        c->mesh_seat = keep.mesh_seat;
        c->topup = keep.topup;
        c->feeler = keep.feeler;
        c->next_dial = net_now() + 15;
    }
}
