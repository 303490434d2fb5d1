// The headers the serve store lacks for our rows (a chain db copied without its serve store,
// rows made by `index`, a store that starts above the checkpoint), asked of the run's peer
// once, a page at a time. A header is taken only where it is proved: the fetched headers
// chain (each names the one below as its parent) up to one that hashes to our row at its
// height where that row is vouched for (its stored header, its raw block, or our top, which
// the run takes from the peer in any case), so each of them is the header of an ancestor of
// that row. Those go into the serve store,
// and the chain db's check compares every row with them again: a row that disagrees is
// mended from its header there. Where the peer's chain leaves ours nothing is proved, and
// a peer that sends nothing or garbage proves nothing; the run goes on either way.
#include <vector>

#include "ground/codec.h"
#include "indexer/chaindb_verify.h"
#include "indexer/p2p_wire.h"
#include "indexer/sync_run.h"

namespace sync_detail {
namespace {

constexpr int kFillPage = 2000;        // headers in a full answer
constexpr size_t kFillHeld = 50000;    // headers held at once, waiting for their anchor
constexpr int kFillLocator = 9;        // hashes of our rows in a locator, the checkpoint's last

struct Fetched {
    int64_t h;
    uint8_t hash[32];
    std::vector<uint8_t> hdr;
};

// The headers of one "headers" answer that follow the ones fetched before (or, for the
// first, one of the locator's hashes), up to our top. The headers taken, or -1 when the
// answer does not parse or does not chain.
int take_headers(const uint8_t *p, size_t n, const uint8_t (*loc)[32], const int64_t *loc_h, int nloc, int64_t stop,
                 std::vector<Fetched> &got) {
    size_t pos = 0;
    const int64_t cnt = read_count(p, n, &pos);
    if (cnt < 0 || cnt > kFillPage) return -1;
    int taken = 0;
    for (int64_t k = 0; k < cnt; k++) {
        const size_t span = pos < n ? idx_header_span(p + pos, n - pos) : 0;
        if (!span) return -1;
        const uint8_t *hdr = p + pos;
        int64_t h = -1;
        if (!got.empty()) {
            if (memcmp(hdr + 4, got.back().hash, 32) != 0) return -1;
            h = got.back().h + 1;
        } else {
            for (int i = 0; i < nloc && h < 0; i++)
                if (!memcmp(hdr + 4, loc[i], 32)) h = loc_h[i] + 1;
            if (h < 0) return -1;
        }
        if (h > stop || got.size() >= kFillHeld) return taken;
        Fetched f;
        f.h = h;
        idx_sha256d(hdr, 80, f.hash);
        f.hdr.assign(hdr, hdr + span);
        got.push_back(std::move(f));
        taken++;
        pos += span;
        size_t used = 0;
        if (read_count(p + pos, n - pos, &used) < 0) return -1;  // the transaction count
        pos += used;
    }
    return taken;
}

// Asks for the headers after the locator and reads the answer up to the pong of a ping
// sent behind it. The headers taken, 0 for none (silence, an empty answer), -1 for an answer
// that does not parse or chain, -2 when the link closed.
int fetch_page(Run &r, const uint8_t (*loc)[32], const int64_t *loc_h, int nloc, int64_t stop,
               std::vector<Fetched> &got) {
    send_getheaders(r.fd, r.coin, loc, nloc);
    uint8_t nonce[8];
    const uint64_t v = uint64_t(mono_ms()) ^ g_self_nonce.load() ^ uint64_t(got.size()) << 40;
    for (int i = 0; i < 8; i++) nonce[i] = uint8_t(v >> (8 * i));
    send_msg(r.fd, r.coin, "ping", nonce, 8);
    const int64_t deadline = mono_ms() + w_handshake.load();
    int taken = 0;
    for (;;) {
        const int64_t left = deadline - mono_ms();
        if (left <= 0 || idx_sync_stop.load()) return taken;
        char cmd[13];
        uint8_t *pl = nullptr;
        uint32_t n = 0;
        const int rc = recv_msg(r.fd, r.coin, cmd, &pl, &n, int(left));
        if (rc == -2) return -2;
        if (rc == 0) return taken;
        if (rc < 0) continue;
        bool done = false;
        if (!strcmp(cmd, "headers") && taken == 0) {
            taken = take_headers(pl, n, loc, loc_h, nloc, stop, got);
        } else if (!strcmp(cmd, "ping")) {
            send_msg(r.fd, r.coin, "pong", pl, n);
        } else if (!strcmp(cmd, "pong")) {
            done = n == 8 && !memcmp(pl, nonce, 8);
        }
        free(pl);
        if (done || taken < 0) return taken;
    }
}

// 1 when our row at the height is `hash` and is vouched for: by its stored header, by its
// raw block (which the run's check found to be that row's block), or, at our top, by the
// peer itself (with nothing stored for it, the run takes the top the peer's block says).
// -1 when the chain db could not be read (noted).
int anchors(Run &r, int64_t h, const uint8_t hash[32]) {
    uint8_t row[32], stored[32];
    const int g = idx_db_block_get(r.db, h, row);
    if (g != 1) return g < 0 ? -1 : 0;
    if (memcmp(row, hash, 32) != 0) return 0;
    if (serve_store_hash_at(r.ss, h, stored)) return !memcmp(stored, hash, 32);
    if (h == r.tip) return 1;
    return idx_db_rawblock_have(r.db, h);
}

}  // namespace

int phase_fill_headers(Run &r) {
    const int64_t cp = r.coin->checkpoint_height;
    if (r.fd < 0 || !r.ss || r.tip <= cp) return 1;
    // The store runs from its lowest header to its highest; rows outside that have none. The
    // rows under our top where the store ends below it (or holds nothing) come first, else
    // those under its lowest header: the run fetches the headers up to the row that vouches
    // for them, at most kFillHeld of them, so a long chain is filled over several runs.
    const int64_t low = serve_store_low(r.ss), high = serve_store_tip(r.ss);
    int64_t from, stop;
    if (low < 0 || high < r.tip) {
        from = std::max(cp + 1, high + 1);
        stop = r.tip;
    } else if (low > cp + 1) {
        from = cp + 1;
        stop = low;
    } else {
        return 1;
    }
    from = std::max(from, stop - int64_t(kFillHeld) + 1);
    // Our rows below the first height asked for, further apart as they go down, so that a
    // changed row there does not send the peer back to the checkpoint.
    uint8_t loc[kFillLocator][32];
    int64_t loc_h[kFillLocator];
    int nloc = 0;
    for (int64_t at = from - 1, step = 1; at > cp && nloc < kFillLocator - 1; at -= step, step *= 2) {
        const int g = idx_db_block_get(r.db, at, loc[nloc]);
        if (g < 0) return r.db_ok() ? 1 : 0;
        if (g == 1) loc_h[nloc++] = at;
    }
    memcpy(loc[nloc], r.coin->checkpoint_hash, 32);
    loc_h[nloc++] = cp;
    std::vector<Fetched> got;
    // At most the pages our rows need, each within the handshake's wait.
    const int64_t pages = (stop - from) / kFillPage + 2;
    for (int64_t i = 0; i < pages && !idx_sync_stop.load(); i++) {
        const int t = fetch_page(r, loc, loc_h, nloc, stop, got);
        if (t == -2) return 1;  // the block loop says the lost link
        if (t < 0) {
            got.clear();  // nothing of a garbled answer is used
            break;
        }
        if (t < kFillPage || got.back().h >= stop || got.size() >= kFillHeld) break;
        memcpy(loc[0], got.back().hash, 32);
        loc_h[0] = got.back().h;
        nloc = 1;
    }
    // The highest fetched header that hashes to a vouched row of ours: it and those below it
    // are proved.
    size_t proved = 0;
    for (size_t i = got.size(); i-- > 0 && !proved;) {
        const int a = anchors(r, got[i].h, got[i].hash);
        if (a < 0) return r.db_ok() ? 1 : 0;
        if (a == 1) proved = i + 1;
    }
    if (!proved) return 1;
    // Its own transaction: a kill or a full disk leaves the store as it was.
    if (!serve_store_batch_begin(r.ss)) return 1;
    int added = 0;
    for (size_t i = 0; i < proved; i++) {
        if (!serve_store_header_fill(r.ss, got[i].h, got[i].hash, got[i].hdr.data(), got[i].hdr.size())) {
            added = -1;
            break;
        }
        added++;
    }
    // Each header written is proved: what was written before a failed write may stay.
    if (!serve_store_batch_end(r.ss) || added <= 0) return 1;
    // Every row against the headers now stored: a row that disagrees is mended from its own.
    idx_mends checked;
    const idx_verdict v = idx_chaindb_verify_sync(r.db, r.coin, r.activation, &checked, 1);
    take_mends(r, checked);
    if (!idx_verdict_ok(v))
        return r.db_ok() ? r.end(SYNC_DB_FAILED, "chain db damaged: file: the check could not run") : 0;
    // The check only mends rows below a vouched one here; anything that moved the top or the
    // name state leaves the run's own copies stale: it ends, and the next run starts from it.
    if (checked.has(IDX_MEND_ROLL_BACK) || checked.has(IDX_MEND_POSITION) || checked.has(IDX_MEND_PROJECTION))
        return r.done(SYNC_DB_FAILED);
    return 1;
}

}  // namespace sync_detail
