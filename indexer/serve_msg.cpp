// The serve loop's receive stream and message handlers, and its block announcements.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "ground/clock.h"
#include "ground/codec.h"
#include "ground/le.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/mempool.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/serve_internal.h"
#include "indexer/serve_store.h"

namespace {

constexpr int64_t RECV_BUF_MAX = NET_MAX_PAYLOAD + 1024;

int is_mesh_agent(const serve_conn *c) { return strncmp(c->agent, "/vexonet-", 9) == 0; }

void put_u32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Locator of getheaders/getblocks: count at offset 4. 1 with the count and the first hash
// (the payload holds them and the stop hash); 0 ignores the message.
int read_locator(const uint8_t *p, size_t n, uint64_t *count, const uint8_t **hashes) {
    if (n <= 4) return 0;
    size_t hl;
    if (p[4] < 253) {
        *count = p[4];
        hl = 1;
    } else if (p[4] == 0xFD && n >= 7) {
        *count = (uint64_t)p[5] | (uint64_t)p[6] << 8;
        hl = 3;
    } else {
        return 0;
    }
    *hashes = p + 4 + hl;
    return 1;
}

int locator_fits(size_t n, uint64_t count, const uint8_t *hashes, const uint8_t *p) {
    size_t at = (size_t)(hashes - p);
    return at + count * 32 + 32 <= n;
}

void serve_headers(serve_loop *L, serve_conn *c, const uint8_t *p, size_t n) {
    uint64_t count;
    const uint8_t *hashes;
    if (!read_locator(p, n, &count, &hashes)) return;
    if (count > 2000) {
        serve_conn_misbehave(c, 10, "getheaders nloc");
        return;
    }
    if (!locator_fits(n, count, hashes, p)) return;
    int64_t located = serve_store_locate(L->store, (const uint8_t(*)[32])hashes, (int)count);
    size_t cap = NET_MAX_PAYLOAD;
    uint8_t *buf = (uint8_t *)malloc(cap);
    if (!buf) return;
    int got = 0;
    size_t bytes = serve_store_headers_from(L->store, located, buf + 3, cap - 3, 2000, &got);
    if (got > 0) {
        uint8_t vi[3];
        size_t vl = 0;
        put_varint(vi, &vl, (uint64_t)got);
        memmove(buf + vl, buf + 3, bytes);
        memcpy(buf, vi, vl);
        serve_mesh_send(c, "headers", buf, vl + bytes);
    }
    free(buf);
}

void serve_blocks_inv(serve_loop *L, serve_conn *c, const uint8_t *p, size_t n) {
    uint64_t count;
    const uint8_t *hashes;
    if (!read_locator(p, n, &count, &hashes)) return;
    if (count > 2000) {
        serve_conn_misbehave(c, 10, "getblocks nloc");
        return;
    }
    if (!locator_fits(n, count, hashes, p)) return;
    int64_t located = serve_store_locate(L->store, (const uint8_t(*)[32])hashes, (int)count);
    // A locator we cannot place (a peer at the checkpoint, whose header we never store):
    // from our lowest stored height, as a node answers from its genesis.
    if (located < 0) {
        int64_t low = serve_store_low(L->store);
        if (low < 0) return;
        located = low - 1;
    }
    int64_t floor = serve_store_win_floor(L->store);
    if (floor < 0 || located + 1 < floor) return;
    static thread_local uint8_t ids[500][32];
    int k = serve_store_hashes_from(L->store, located, ids, 500);
    if (k <= 0) return;
    static thread_local uint8_t msg[3 + 500 * 36];
    size_t pos = 0;
    put_varint(msg, &pos, (uint64_t)k);
    for (int i = 0; i < k; i++) {
        put_u32le(msg + pos, 2);
        memcpy(msg + pos + 4, ids[i], 32);
        pos += 36;
    }
    serve_mesh_send(c, "inv", msg, pos);
}

void serve_items(serve_loop *L, serve_conn *c, const uint8_t *p, size_t n) {
    uint64_t count;
    size_t hl;
    if (!net_policy_read_count(p, n, &count, &hl)) return;
    if (count > 50000) {
        serve_conn_misbehave(c, 20, "getdata count");
        return;
    }
    size_t off = hl;
    for (int i = 0; (uint64_t)i < count && net_policy_getdata_items_ok(i) && off + 36 <= n;
         i++, off += 36) {
        uint32_t type = le32(p + off);
        const uint8_t *hash = p + off + 4;
        int64_t now = net_now();
        if (type == 2) {
            uint8_t *raw = nullptr;
            size_t len = 0;
            if (!serve_store_block(L->store, hash, &raw, &len)) continue;
            if (!net_policy_getdata_ok(&c->gd_blocks, &c->gd_bytes, &c->gd_start, now, 1,
                                       (uint32_t)len)) {
                fprintf(stderr, "serve: getdata budget %s blocks=%d bytes=%u\n", c->peer,
                        (int)c->gd_blocks, (unsigned)c->gd_bytes);
                free(raw);
                return;
            }
            serve_mesh_send(c, "block", raw, len);
            free(raw);
        } else if (type == 1) {
            size_t len = 0;
            uint8_t *raw = mempool_get_copy(hash, &len);
            if (!raw) continue;
            if (!net_policy_getdata_ok(&c->gd_blocks, &c->gd_bytes, &c->gd_start, now, 0,
                                       (uint32_t)len)) {
                free(raw);
                return;
            }
            serve_mesh_send(c, "tx", raw, len);
            free(raw);
        }
    }
}

// The getblocks locator from the serve store: tip, tip-1, tip-2, tip-3, then a doubling step,
// at most 16 hashes; before the store has a tip, the coin's checkpoint alone. With `ahead`, that
// hash goes first (a block beyond our tip that the peer showed: it answers from there). Returns
// the payload length.
size_t getblocks_locator(serve_loop *L, uint8_t loc[4 + 1 + 17 * 32 + 32], const uint8_t *ahead = nullptr) {
    int64_t tip = serve_store_tip(L->store);
    int nh = 0;
    uint8_t *hashes = loc + 5;
    if (ahead) memcpy(hashes + 32 * nh++, ahead, 32);
    if (tip >= 0) {
        int64_t h = tip, step = 1;
        while (h >= 0 && nh < (ahead ? 17 : 16)) {
            if (!serve_store_hash_at(L->store, h, hashes + 32 * nh)) break;
            nh++;
            if (nh >= 4) step *= 2;
            h -= step;
        }
    }
    if (nh == (ahead ? 1 : 0)) memcpy(hashes + 32 * nh++, L->coin->checkpoint_hash, 32);
    put_u32le(loc, NET_PROTOCOL_VERSION);
    loc[4] = (uint8_t)nh;
    memset(hashes + 32 * nh, 0, 32);
    return 5 + 32 * (size_t)nh + 32;
}

void send_getblocks(serve_loop *L, serve_conn *c, int64_t now) {
    static thread_local uint8_t loc[4 + 1 + 17 * 32 + 32];
    size_t len = getblocks_locator(L, loc);
    serve_mesh_send(c, "getblocks", loc, len);
    c->last_getblocks = now;
}

// Asks for the peer's headers beyond what it has shown us (or beyond our tip): the answer says
// how far its chain reaches, and holds only what came since.
void send_getheaders(serve_loop *L, serve_conn *c, int64_t now) {
    static thread_local uint8_t loc[4 + 1 + 17 * 32 + 32];
    const bool beyond = c->shown_height > serve_store_tip(L->store);
    size_t len = getblocks_locator(L, loc, beyond ? c->shown_hash : nullptr);
    serve_mesh_send(c, "getheaders", loc, len);
    c->last_getheaders = now;
    c->headers_due = 0;
}

// The height of a block whose previous hash is `prev`: one above the header we store for it
// (or the checkpoint, which we never store, or the last block the peer showed); -1 when it
// follows nothing we know.
int64_t height_after(serve_loop *L, const serve_conn *c, const uint8_t *prev) {
    if (!memcmp(prev, L->coin->checkpoint_hash, 32)) return L->coin->checkpoint_height + 1;
    if (c->shown_height > 0 && !memcmp(prev, c->shown_hash, 32)) return c->shown_height + 1;
    int64_t h = serve_store_locate(L->store, (const uint8_t(*)[32])prev, 1);
    return h < 0 ? -1 : h + 1;
}

// Tells a peer of this application how far the line beyond it goes (what our other peers
// show), whenever that changed: a node catching up from its own peer is not the line's end,
// and a peer of ours says "syncing" until it has reached it. Other peers are told nothing.
void tell_line(serve_conn *c) {
    if (!is_mesh_agent(c) || !c->tip_key[0] || c->drop_pending) return;
    const int64_t beyond = peer_tips_beyond(c->tip_key);
    if (beyond == c->line_told || beyond > INT32_MAX) return;
    uint8_t v[4];
    put_u32le(v, (uint32_t)beyond);
    serve_mesh_send(c, "dntip", v, sizeof v);
    c->line_told = beyond;
}

// What a peer showed or said moved: the others hear of it at once, not on the next turn.
void tell_lines(serve_loop *L) {
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *o = &L->slots[i];
        if (o->fd >= 0 && o->handshaken) tell_line(o);
    }
}

// What a peer shows of its chain (the block at `height` with that hash) raises the height we
// know it has; nothing lowers it. A rise is published at once: the sync, woken by the blocks
// that follow, must not read an older one.
void note_shown(serve_loop *L, serve_conn *c, int64_t height, const uint8_t hash[32]) {
    if (height <= c->shown_height) return;
    c->shown_height = height;
    memcpy(c->shown_hash, hash, 32);
    peer_tip_raise(c->tip_key, PEER_TIP_SHOWN, height);
    tell_lines(L);
    serve_publish_snapshot(L, net_now());
}

// Headers (the answer to our getheaders): when the first follows a block we know, the peer's
// chain reaches as far as the headers that follow each other from there.
void take_headers(serve_loop *L, serve_conn *c, const uint8_t *p, size_t n) {
    uint64_t count;
    size_t off;
    if (!net_policy_read_count(p, n, &count, &off) || count == 0 || count > 2000 || n < off + 80) return;
    const int64_t at = height_after(L, c, p + off + 4);
    if (at <= 0) return;
    uint8_t last[32];
    int64_t k = 0;
    for (; (uint64_t)k < count && off + 80 <= n; k++) {
        if (k > 0 && memcmp(p + off + 4, last, 32) != 0) break;
        size_t span = idx_header_span(p + off, n - off);
        uint64_t txs;
        size_t tl;
        if (span == 0 || !net_policy_read_count(p + off + span, n - off - span, &txs, &tl)) break;
        idx_sha256d(p + off, 80, last);
        off += span + tl;
    }
    if (k <= 0) return;
    const int64_t was = c->shown_height, top = at + k - 1, tip = serve_store_tip(L->store);
    note_shown(L, c, top, last);
    // A peer found more than one block ahead (we are behind it) is said once per rise; one
    // following the tip block by block is not.
    if (top > was && top > tip + 1)
        fprintf(stderr, "serve: %s shows blocks up to height %lld (ours %lld)\n", c->peer, (long long)top,
                (long long)tip);
}

void request_items(serve_loop *L, serve_conn *c, const uint8_t *p, size_t n) {
    uint64_t count;
    size_t hl;
    if (!net_policy_read_count(p, n, &count, &hl)) return;
    if (count > 50000) {
        serve_conn_misbehave(c, 20, "inv count");
        return;
    }
    static thread_local uint8_t txs[128][32], blks[16][32];
    int ntx = 0, nblk = 0;
    size_t off = hl;
    for (uint64_t i = 0; i < count && off + 36 <= n; i++, off += 36) {
        uint32_t type = le32(p + off);
        const uint8_t *hash = p + off + 4;
        if (type == 1 && ntx < 128) {
            if (!mempool_has(hash) && !mempool_seen(hash)) memcpy(txs[ntx++], hash, 32);
        } else if (type == 2 && L->store && nblk < 16) {
            if (!serve_store_have(L->store, hash)) memcpy(blks[nblk++], hash, 32);
        }
    }
    if (ntx + nblk == 0) return;
    // A block announced that we lack: first the peer's headers, which say how far it reaches
    // (an announcement names blocks, not heights) and so arrive before the blocks that wake
    // the sync.
    int64_t now = net_now();
    peer_ask ask{};
    if (nblk > 0) {
        c->headers_due = 1;
        ask = serve_ask(L, c, PEER_ASK_ANNOUNCED);
        if (ask.getheaders) send_getheaders(L, c, now);
    }
    static thread_local uint8_t msg[3 + (128 + 16) * 36];
    size_t pos = 0;
    put_varint(msg, &pos, (uint64_t)(ntx + nblk));
    for (int i = 0; i < ntx; i++, pos += 36) {
        put_u32le(msg + pos, 1);
        memcpy(msg + pos + 4, txs[i], 32);
    }
    for (int i = 0; i < nblk; i++, pos += 36) {
        put_u32le(msg + pos, 2);
        memcpy(msg + pos + 4, blks[i], 32);
    }
    serve_mesh_send(c, "getdata", msg, pos);
    // A block announced that we lack may sit on blocks we also lack: its chain beyond our tip.
    if (ask.getblocks) send_getblocks(L, c, now);
}

void stage_block(serve_loop *L, serve_conn *c, const uint8_t *p, size_t n) {
    uint8_t hash[32];
    idx_sha256d(p, 80, hash);
    note_shown(L, c, height_after(L, c, p + 4), hash);
    if (serve_store_have(L->store, hash)) return;
    if (serve_store_stage_put(L->store, hash, p + 4, p, n, net_now()))
        idx_serve_stage_seq.fetch_add(1);
}

void relay_tx(serve_loop *L, serve_conn *from, const uint8_t *p, size_t n) {
    uint8_t id[32];
    char why[128];
    if (!mempool_accept(p, n, id, why, sizeof why)) return;
    uint8_t msg[37];
    msg[0] = 1;
    put_u32le(msg + 1, 1);
    memcpy(msg + 5, id, 32);
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *o = &L->slots[i];
        if (o != from && o->fd >= 0 && o->handshaken) serve_mesh_send(o, "inv", msg, sizeof msg);
    }
}

void answer_getaddr(serve_loop *L, serve_conn *c) {
    static thread_local idx_peer_row rows[1000];
    int nr = idx_db_peers_rows(L->db, rows, 1000);
    size_t cap = 3 + 1000 * NET_ADDR_ENTRY;
    uint8_t *buf = (uint8_t *)malloc(cap);
    if (!buf) return;
    size_t pos = 3;
    int count = 0;
    uint32_t now = (uint32_t)net_now();
    if (L->own_addr[0] && addr_entry(buf, &pos, cap, L->own_addr, 0, now)) count++;
    for (int i = 0; i < nr && count < 1000; i++)
        if (addr_entry(buf, &pos, cap, rows[i].addr, (uint64_t)rows[i].services,
                       (uint32_t)rows[i].last_seen))
            count++;
    uint8_t vi[3];
    size_t vl = 0;
    put_varint(vi, &vl, (uint64_t)count);
    memmove(buf + vl, buf + 3, pos - 3);
    memcpy(buf, vi, vl);
    serve_mesh_send(c, "addr", buf, vl + pos - 3);
    free(buf);
}

void answer_dngetaddr(serve_loop *L, serve_conn *c) {
    static thread_local char cands[256][IDX_PEER_ADDR];
    int nc = idx_db_peers_dnet_confirmed(L->db, cands, 256, 0);
    size_t cap = 3 + 256 * NET_ADDR_ENTRY;
    static thread_local uint8_t buf[3 + 256 * NET_ADDR_ENTRY];
    size_t pos = 3;
    int count = 0;
    uint32_t now = (uint32_t)net_now();
    if (L->listen_fd >= 0 && L->own_addr[0] && addr_entry(buf, &pos, cap, L->own_addr, 1024, now))
        count++;
    for (int i = 0; i < nc && count < 256; i++) {
        if (L->own_addr[0] && strcmp(cands[i], L->own_addr) == 0) continue;
        if (addr_entry(buf, &pos, cap, cands[i], 0, now)) count++;
    }
    uint8_t vi[3];
    size_t vl = 0;
    put_varint(vi, &vl, (uint64_t)count);
    memmove(buf + vl, buf + 3, pos - 3);
    memcpy(buf, vi, vl);
    serve_mesh_send(c, "dnaddr", buf, vl + pos - 3);
}

// Entries of an address message within the connection's allowance: the rest are beyond a
// sane rate, score against the peer and are not recorded. 0 when nothing is to be taken.
int addr_allowance(serve_conn *c, size_t n, uint64_t count, size_t hl, const char *why) {
    uint64_t present = n > hl ? (n - hl) / NET_ADDR_ENTRY : 0;
    if (present > count) present = count;
    if (present == 0) return 0;
    int take = net_policy_addr_take(&c->addr_used, &c->addr_since, net_now(), (int)present);
    if ((uint64_t)take < present) serve_conn_misbehave(c, 20, why);
    return c->drop_pending ? 0 : take;
}

void handle_pre_handshake(serve_loop *L, serve_conn *c, const char *cmd, const uint8_t *p,
                          size_t n) {
    if (strcmp(cmd, "version") == 0) {
        net_version_info vi;
        net_version_read(p, n, &vi);
        if (vi.has_nonce && vi.nonce == g_self_nonce.load()) {
            // Our own dial came back to us: the dialing side learns it from this flag.
            L->self_seen = 1;
            serve_drop(c, L->hooks);
            return;
        }
        if (vi.has_agent) snprintf(c->agent, sizeof c->agent, "%s", vi.agent);
        if (vi.has_height) c->start_height = vi.start_height;
        c->listen_port = vi.from_port;
        if (!c->version_sent) {
            int64_t h = 0;
            uint8_t hash[32];
            if (idx_db_load_sync(L->db, &h, hash) != 1) h = 0;
            uint8_t v[86 + NET_AGENT_MAX];
            size_t vl = net_version_build(v, (int32_t)h, L->services, L->listen_fd >= 0 ? L->listen_port : 0);
            serve_mesh_send(c, "version", v, vl);
            c->version_sent = 1;
        }
        serve_mesh_send(c, "verack", nullptr, 0);
        c->handshaken = 1;
        serve_after_handshake_inbound(L, c);
    } else if (strcmp(cmd, "verack") == 0) {
        c->handshaken = 1;
    }
}

void handle(serve_loop *L, serve_conn *c, const char *cmd, const uint8_t *p, size_t n) {
    if (!c->handshaken) {
        handle_pre_handshake(L, c, cmd, p, n);
        return;
    }
    uint64_t count;
    size_t hl;
    if (strcmp(cmd, "dngetaddr") == 0) {
        if (is_mesh_agent(c)) answer_dngetaddr(L, c);
    } else if (strcmp(cmd, "dnaddr") == 0) {
        if (!is_mesh_agent(c) || !net_policy_read_count(p, n, &count, &hl)) return;
        if (count > 1000) {
            serve_conn_misbehave(c, 20, "dnaddr count");
            return;
        }
        // The answer to our own request is granted its room once per request.
        if (c->last_dngetaddr && c->last_dngetaddr != c->addr_granted) {
            c->addr_granted = c->last_dngetaddr;
            net_policy_addr_grant(&c->addr_used, NET_ADDR_ASKED);
        }
        int take = addr_allowance(c, n, count, hl, "dnaddr rate");
        if (take <= 0) return;
        int got = addr_harvest_upto(L->db, p, n, 1, take);
        if (!c->dnaddr_logged || got != c->last_dnaddr_count)
            fprintf(stderr, "serve: dnaddr %d overlay peer(s) from %s\n", got, c->peer);
        c->dnaddr_logged = 1;
        c->last_dnaddr_count = got;
    } else if (strcmp(cmd, "dntip") == 0) {
        // What the peer's own peers show it: a peer catching up says how far the line goes.
        if (is_mesh_agent(c) && n >= 4 && le32(p) <= INT32_MAX) {
            peer_tip_raise(c->tip_key, PEER_TIP_LINE, le32(p));
            tell_lines(L);
        }
    } else if (cmd[0] == 'd' && cmd[1] == 'n' && cmd[2]) {
        if (L->hooks && L->hooks->msg && c->mesh_link)
            L->hooks->msg(L->hooks->user, c->mesh_link, cmd + 2, p, n);
    } else if (strcmp(cmd, "ping") == 0) {
        serve_mesh_send(c, "pong", p, n);
    } else if (strcmp(cmd, "getaddr") == 0) {
        answer_getaddr(L, c);
    } else if (strcmp(cmd, "addr") == 0) {
        if (!net_policy_read_count(p, n, &count, &hl)) return;
        if (count > 1000) {
            serve_conn_misbehave(c, 20, "addr count");
            return;
        }
        int take = addr_allowance(c, n, count, hl, "addr rate");
        if (take > 0) addr_harvest_upto(L->db, p, n, 0, take);
    } else if (strcmp(cmd, "getheaders") == 0) {
        if (L->store && n > 4) serve_headers(L, c, p, n);
    } else if (strcmp(cmd, "getblocks") == 0) {
        if (L->store && n > 4) serve_blocks_inv(L, c, p, n);
    } else if (strcmp(cmd, "getdata") == 0) {
        serve_items(L, c, p, n);
    } else if (strcmp(cmd, "inv") == 0) {
        request_items(L, c, p, n);
    } else if (strcmp(cmd, "block") == 0) {
        if (L->store && n >= 80) stage_block(L, c, p, n);
    } else if (strcmp(cmd, "headers") == 0) {
        if (L->store) take_headers(L, c, p, n);
    } else if (strcmp(cmd, "tx") == 0) {
        relay_tx(L, c, p, n);
    } else if (strcmp(cmd, "mempool") == 0) {
        static thread_local uint8_t ids[1000][32];
        int k = mempool_txids(ids, 1000);
        if (k <= 0) return;
        size_t cap = 3 + (size_t)k * 36;
        uint8_t *msg = (uint8_t *)malloc(cap);
        if (!msg) return;
        size_t pos = 0;
        put_varint(msg, &pos, (uint64_t)k);
        for (int i = 0; i < k; i++, pos += 36) {
            put_u32le(msg + pos, 1);
            memcpy(msg + pos + 4, ids[i], 32);
        }
        serve_mesh_send(c, "inv", msg, pos);
        free(msg);
    }
}

}  // namespace

int addr_harvest(sqlite3 *db, const uint8_t *p, size_t n, int overlay) {
    return addr_harvest_upto(db, p, n, overlay, 1000);
}

int addr_harvest_upto(sqlite3 *db, const uint8_t *p, size_t n, int overlay, int limit) {
    if (!p || n == 0 || limit <= 0) return 0;
    uint64_t count;
    size_t hl;
    if (p[0] < 253) {
        count = p[0];
        hl = 1;
    } else if (p[0] == 0xFD && n >= 3) {
        count = (uint64_t)p[1] | (uint64_t)p[2] << 8;
        hl = 3;
    } else {
        return 0;
    }
    if (count == 0 || n < hl + NET_ADDR_ENTRY) return 0;
    if (count > 1000) count = 1000;
    if (count > (uint64_t)limit) count = (uint64_t)limit;
    char self[16];
    self_ip_get(self);
    size_t sl = strlen(self);
    int64_t now = net_now();
    // Written in one transaction: a message of 1,000 entries is one commit, not 1,000.
    static thread_local idx_peer_note rows[1000];
    int nrows = 0;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    size_t off = hl;
    for (uint64_t i = 0; i < count && off + NET_ADDR_ENTRY <= n; i++, off += NET_ADDR_ENTRY) {
        const uint8_t *e = p + off;
        if (memcmp(e + 12, mapped, 12) != 0) continue;
        const uint8_t *a = e + 24;
        if (a[0] == 0 || a[0] == 10 || a[0] == 127) continue;
        if (a[0] == 172 && (a[1] & 0xF0) == 16) continue;
        if (a[0] == 192 && a[1] == 168) continue;
        if (a[0] == 169 && a[1] == 254) continue;
        unsigned port = (unsigned)e[28] << 8 | e[29];
        if (port == 0) continue;
        char text[32];
        snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port);
        if (sl && strncmp(text, self, sl) == 0 && text[sl] == ':') continue;
        uint64_t services = 0;
        for (int k = 7; k >= 0; k--) services = services << 8 | e[4 + k];
        snprintf(rows[nrows].addr, sizeof rows[nrows].addr, "%s", text);
        rows[nrows].services = (int64_t)services;
        nrows++;
    }
    if (nrows == 0) return 0;
    int recorded = idx_db_peers_note_batch(db, rows, nrows, overlay, now);
    return recorded < 0 ? 0 : recorded;
}

void serve_read_slot(serve_loop *L, serve_conn *c) {
    uint8_t tmp[8192];
    ssize_t k = recv(c->fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (k <= 0) {
        serve_drop(c, L->hooks);
        return;
    }
    c->last_recv = net_now();
    int64_t need = c->buf_len + k;
    if (need > RECV_BUF_MAX) {
        serve_drop(c, L->hooks);
        return;
    }
    if (need > c->buf_cap) {
        int64_t cap = c->buf_cap ? c->buf_cap : 16384;
        while (cap < need) cap *= 2;
        auto *nb = (uint8_t *)realloc(c->buf, (size_t)cap);
        if (!nb) {
            serve_drop(c, L->hooks);
            return;
        }
        c->buf = nb;
        c->buf_cap = cap;
    }
    memcpy(c->buf + c->buf_len, tmp, (size_t)k);
    c->buf_len = need;

    int64_t off = 0;
    while (c->buf_len - off >= 24) {
        const uint8_t *h = c->buf + off;
        uint32_t len = le32(h + 16);
        if (memcmp(h, c->magic, 4) != 0 || len > NET_MAX_PAYLOAD) {
            serve_drop(c, L->hooks);
            return;
        }
        if (c->buf_len - off < 24 + (int64_t)len) break;
        uint8_t sum[32];
        idx_sha256d(h + 24, len, sum);
        if (memcmp(sum, h + 20, 4) != 0) {
            serve_drop(c, L->hooks);
            return;
        }
        char cmd[13];
        memcpy(cmd, h + 4, 12);
        cmd[12] = 0;
        c->in_dispatch = 1;
        handle(L, c, cmd, h + 24, len);
        c->in_dispatch = 0;
        off += 24 + len;
        if (c->drop_pending) {
            c->drop_pending = 0;
            serve_drop(c, L->hooks);
            return;
        }
    }
    if (off > 0) {
        memmove(c->buf, c->buf + off, (size_t)(c->buf_len - off));
        c->buf_len -= off;
    }
}

peer_ask serve_ask(serve_loop *L, const serve_conn *c, peer_ask_event ev) {
    peer_ask_facts f{};
    f.by = PEER_ASKER_SERVE;
    f.key = c->tip_key;
    f.tip = serve_store_tip(L->store);
    f.event = ev;
    f.ours = is_mesh_agent(c);
    f.dialled = c->configured;
    f.headers_owed = c->headers_due;
    f.dngetaddr_sent = c->dngetaddr_sent;
    f.last_getblocks = c->last_getblocks;
    f.last_getheaders = c->last_getheaders;
    f.last_dngetaddr = c->last_dngetaddr;
    return peer_ask_plan(&f);
}

void serve_send_getblocks(serve_loop *L, serve_conn *c) {
    if (L->store && c->fd >= 0 && c->handshaken && !c->drop_pending) send_getblocks(L, c, net_now());
}

void serve_announce_blocks(serve_loop *L) {
    int64_t tip = serve_store_tip(L->store);
    int64_t now = net_now();
    // Each connection's asks on the loop's own timers: owed headers, and the chain beyond our
    // tip (peer_ask_plan says of whom and how often).
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *c = &L->slots[i];
        if (c->fd < 0 || !c->handshaken || c->drop_pending) continue;
        const peer_ask ask = serve_ask(L, c, PEER_ASK_TURN);
        if (ask.getheaders) send_getheaders(L, c, now);
        tell_line(c);
        if (ask.getblocks) send_getblocks(L, c, now);
    }
    int64_t rise = tip - L->last_tip;
    if (L->last_tip >= -1 && rise >= 1) {
        // A rise of more than 32 (a catch-up, a batch) is announced by its first 32 blocks:
        // a peer that had nothing new to hear of otherwise fetches those and learns the rest
        // from our answers.
        int64_t from = L->last_tip + 1, low = serve_store_low(L->store);
        if (from < low) from = low;
        int64_t to = tip - from > 31 ? from + 31 : tip;
        uint8_t msg[1 + 32 * 36];
        size_t pos = 0;
        put_varint(msg, &pos, (uint64_t)(to - from + 1));
        int ok = 1;
        for (int64_t hh = from; hh <= to; hh++, pos += 36) {
            put_u32le(msg + pos, 2);
            if (!serve_store_hash_at(L->store, hh, msg + pos + 4)) ok = 0;
        }
        if (ok)
            for (int i = 0; i < SERVE_SLOTS; i++) {
                serve_conn *c = &L->slots[i];
                if (c->fd >= 0 && c->handshaken) serve_mesh_send(c, "inv", msg, pos);
            }
    }
    L->last_tip = tip;
}
