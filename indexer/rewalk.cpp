/*
 * Fills in wallet outputs for blocks the chain db already knows by asking a peer for them again,
 * up to 64 heights at a time. For a chunk the walk reads the stored hashes, fetch collects the
 * matching blocks in memory, and apply checks and records them inside one savepoint. The raw
 * buffers belong to the chunk until the walk frees them, whichever step failed. A chunk counts
 * only once its savepoint is released, so the returned height is a point to resume after. The
 * reason for a stop travels back in the walk's msg.
 */
#include "indexer/rewalk.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "indexer/chaindb.h"
#include "ground/codec.h"
#include "indexer/coins.h"
#include "indexer/connect.h"
#include "indexer/p2p_wire.h"

namespace {

constexpr int kChunk = 64;                   // blocks asked for at once
constexpr size_t kChunkBytes = 64u << 20;    // a peer cannot make us hold more than this

// raw is the message payload taken over from the receive call. Null means the block has not
// arrived yet, which is how fetch tells a first copy from a repeated one.
struct held {
    uint8_t hash[32];
    uint8_t *raw = nullptr;
    uint32_t len = 0;
};

struct apply_ctx {
    idx_walk *w;
    int64_t height;
};

void wallet_cb(void *user, const parsed_tx *tx, uint32_t) {
    apply_ctx *a = (apply_ctx *)user;
    idx_wallet_tx(a->w->db, a->w->watch, a->w->nwatch, tx, a->height, nullptr);
}

// Asks for the chunk's blocks and waits for all of them; 1 when every one arrived.
int fetch(idx_walk *w, std::vector<held> &chunk, int64_t first) {
    const uint32_t magic = net_magic_u32(w->coin->magic);
    std::vector<uint8_t> gd;
    gd.reserve(9 + chunk.size() * 36);
    size_t pos = 0;
    // Room for the longest varint, cut back to what was written: a count of 64 takes one byte, so
    // a full chunk asks with 1 + 64 * 36 = 2305 bytes.
    gd.resize(9);
    put_varint(gd.data(), &pos, chunk.size());
    gd.resize(pos);
    for (const held &h : chunk) {
        const uint8_t type[4] = {2, 0, 0, 0};
        gd.insert(gd.end(), type, type + 4);
        gd.insert(gd.end(), h.hash, h.hash + 32);
    }
    if (!net_send(w->fd, magic, "getdata", gd.data(), gd.size())) {
        snprintf(w->msg, sizeof w->msg, "the peer closed the connection");
        return 0;
    }
    size_t missing = chunk.size(), bytes = 0;
    while (missing > 0) {
        if (w->stop && w->stop->load()) {
            snprintf(w->msg, sizeof w->msg, "stopped");
            return 0;
        }
        char cmd[13];
        uint8_t *p = nullptr;
        uint32_t n = 0;
        int why = 0;
        int rc = net_recv_stop(w->fd, w->coin->magic, cmd, &p, &n, w->wait_ms, w->stop, &why);
        if (rc == 0 && why == NET_RECV_STOPPED) {
            snprintf(w->msg, sizeof w->msg, "stopped");
            return 0;
        }
        if (rc == 0) {
            snprintf(w->msg, sizeof w->msg, "the peer sent nothing more");
            return 0;
        }
        if (rc < 0) continue;
        if (!strcmp(cmd, "ping")) {
            net_send(w->fd, magic, "pong", p, n);
        } else if (!strcmp(cmd, "notfound")) {
            free(p);
            snprintf(w->msg, sizeof w->msg, "the peer does not serve blocks that old");
            return 0;
        } else if (!strcmp(cmd, "block") && n >= 80) {
            // Matched by the hash of the 80 header bytes, so the peer may send in any order. A
            // block not asked for, or a second copy, finds no empty entry.
            uint8_t h[32];
            idx_sha256d(p, 80, h);
            for (held &x : chunk)
                if (!x.raw && !memcmp(x.hash, h, 32)) {
                    // Leaves p set, so the size check after the loop ends the fetch.
                    if (bytes + n > kChunkBytes) break;
                    x.raw = p;
                    x.len = n;
                    // The chunk owns the buffer now; the free below gets null and does nothing.
                    p = nullptr;
                    bytes += n;
                    missing--;
                    break;
                }
            if (p && bytes + n > kChunkBytes) {
                free(p);
                snprintf(w->msg, sizeof w->msg, "the blocks of heights from %" PRId64 " are too large", first);
                return 0;
            }
        }
        free(p);
    }
    return 1;
}

// Records the chunk's wallet outputs and the caller's mark in one transaction.
int apply(idx_walk *w, std::vector<held> &chunk, int64_t first) {
    if (sqlite3_exec(w->db, "SAVEPOINT wallet_walk", nullptr, nullptr, nullptr) != SQLITE_OK) {
        snprintf(w->msg, sizeof w->msg, "%s", sqlite3_errmsg(w->db));
        return 0;
    }
    // wallet_cb hands no result back, so a failed write shows only as a changed fault count.
    const uint64_t faults = idx_db_fault_count();
    int ok = 1;
    for (size_t i = 0; ok && i < chunk.size(); i++) {
        apply_ctx a{w, first + (int64_t)i};
        parsed_block blk;
        // Checked whole before any of its outputs is written.
        if (!idx_parse_block(chunk[i].raw, chunk[i].len, &blk, nullptr, nullptr) || !blk.merkle_ok ||
            memcmp(blk.hash, chunk[i].hash, 32) != 0) {
            snprintf(w->msg, sizeof w->msg, "the peer's block for height %" PRId64 " is not whole", a.height);
            ok = 0;
            break;
        }
        idx_parse_block(chunk[i].raw, chunk[i].len, &blk, wallet_cb, &a);
    }
    // The mark joins the outputs in one savepoint, so neither is kept without the other. A chunk
    // of 64 from height 100 passes 163.
    if (ok && w->committed && !w->committed(w->user, first + (int64_t)chunk.size() - 1)) ok = 0;
    if (ok && idx_db_fault_count() != faults) ok = 0;
    if (ok && sqlite3_exec(w->db, "RELEASE wallet_walk", nullptr, nullptr, nullptr) == SQLITE_OK) return 1;
    if (!w->msg[0]) snprintf(w->msg, sizeof w->msg, "the chain db was not written");
    // ROLLBACK TO undoes the writes but leaves the savepoint open, hence the RELEASE after it.
    sqlite3_exec(w->db, "ROLLBACK TO wallet_walk; RELEASE wallet_walk", nullptr, nullptr, nullptr);
    return 0;
}

}  // namespace

// From 100 to 250 the chunks are 100-163, 164-227 and 228-250; when the third fails the result is
// 227. With from above to, nothing is asked and from - 1 comes back.
int64_t idx_wallet_walk(idx_walk *w, int64_t from, int64_t to) {
    w->msg[0] = 0;
    int64_t done = from - 1;
    for (int64_t first = from; first <= to; first += kChunk) {
        int64_t last = first + kChunk - 1 < to ? first + kChunk - 1 : to;
        std::vector<held> chunk((size_t)(last - first + 1));
        int ok = 1;
        for (int64_t h = first; ok && h <= last; h++) {
            int got = idx_db_block_get(w->db, h, chunk[(size_t)(h - first)].hash);
            if (got != 1) {
                snprintf(w->msg, sizeof w->msg, "our block at height %" PRId64 " is %s", h,
                         got < 0 ? "unreadable" : "not stored");
                ok = 0;
            }
        }
        ok = ok && fetch(w, chunk, first) && apply(w, chunk, first);
        // Runs after a failure too, when some entries may hold a block and others null.
        for (held &x : chunk) free(x.raw);
        if (!ok) break;
        done = last;
    }
    return done;
}
