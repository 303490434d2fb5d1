// The wallet's own short P2P session that hands one transaction to one peer: candidates,
// two dialing passes (peers the serve loop holds only on the second), handshake,
// announcement, serving the transaction and the echo probe.
#include "wallet/swl.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ground/clock.h"
#include "indexer/chaindb_read.h"
#include "indexer/p2p_wire.h"
#include "indexer/snapshot.h"
#include "statemachine/sm_attr.h"

namespace {

// Gives one raw transaction to the first candidate that completes a handshake, and reports what
// that peer did with it. broadcast_tx gathers the candidates, dials them in order and passes the
// open socket to handshake and then announce. The result is 1 when the peer sends the same
// transaction back, -1 when its fate is unknown, and 0 when it was rejected or never handed over.
// The timing is the only state shared between calls; it is guarded by a mutex and copied once per
// broadcast, so a change takes effect from the next one.
constexpr swl_bcast_timing DEFAULT_TIMING = {5000, 8000, 4000, 20000};
std::mutex g_timing_mu;
swl_bcast_timing g_timing = DEFAULT_TIMING;

swl_bcast_timing timing() {
    std::lock_guard<std::mutex> lk(g_timing_mu);
    return g_timing;
}

// Takes a slice that need not end in zero, trims it and appends it unless it is empty, too long,
// the word "auto" or already listed. The 79-byte limit leaves room for the zero in an 80-byte row.
// Duplicates are found by exact text, so "host" and "host:1" are two entries.
void add_candidate(char (*out)[80], int *n, int cap, const char *text, size_t len) {
    while (len && (*text == ' ' || *text == '\t')) text++, len--;
    while (len && (text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
    if (!len || len > 79 || *n >= cap) return;
    char c[80];
    memcpy(c, text, len);
    c[len] = 0;
    if (!strcmp(c, "auto")) return;
    for (int i = 0; i < *n; i++)
        if (!strcmp(out[i], c)) return;
    memcpy(out[(*n)++], c, len + 1);
}

// Host and port of a candidate: "[v6]:port", a bare IPv6 literal (default port),
// "host:port" when the text after the last ':' is all digits, else the whole text.
uint16_t split_candidate(const char *text, char *host, size_t cap, uint16_t dflt) {
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close) {
            size_t hl = (size_t)(close - text - 1);
            if (hl >= cap) hl = cap - 1;
            memcpy(host, text + 1, hl);
            host[hl] = 0;
            uint16_t port = dflt;
            if (close[1] == ':' && close[2]) {
                // Parsing starts at the colon after the bracket, so only the port matters here and
                // dummy takes the unused host part. "[::1]:9000" hands over ":9000"; "[::1]" and
                // "[::1]:" never get here and keep the default port.
                char dummy[8];
                port = net_split_host(close + 1, dummy, sizeof dummy, dflt);
            }
            return port;
        }
    }
    const char *first = strchr(text, ':');
    if (first && strchr(first + 1, ':')) {  // two or more colons: an IPv6 literal
        size_t hl = strnlen(text, cap - 1);
        memcpy(host, text, hl);
        host[hl] = 0;
        return dflt;
    }
    return net_split_host(text, host, cap, dflt);
}

// Writes exactly 86 bytes, 4 + 8 + 8 + 52 + 8 + 1 + 4 + 1, which is the size of the buffer in
// handshake; a new or longer field needs that buffer to grow too.
size_t version_payload(uint8_t *b) {
    size_t p = 0;
    // Integers go out lowest byte first: put(1, 4) writes 1, 0, 0, 0.
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++) b[p++] = (uint8_t)(v >> (8 * i));
    };
    put(NET_PROTOCOL_VERSION, 4);
    put(0, 8);                          // services
    put((uint64_t)(int64_t)time(nullptr), 8);
    memset(b + p, 0, 52);               // the two network addresses
    p += 52;
    // A fresh nonce per session, never the node's own: our serve loop must not take this
    // session for a connection to itself.
    uint64_t nonce = 0;
    // A zero nonce is treated like a failed call and replaced by one derived from the clock.
    if (getentropy(&nonce, sizeof nonce) != 0 || nonce == 0)
        nonce = (uint64_t)mono_ms() * 6364136223846793005ull + 1442695040888963407ull;
    put(nonce, 8);
    b[p++] = 0;  // empty user agent
    put(0, 4);   // start height
    b[p++] = 1;  // relay
    return p;
}

// Owns the payload that net_recv_ex stores through &f.p and releases it with free. The loops
// declare a new Frame for each message, so every continue, break or return frees the last payload.
// A copy would free the same buffer twice.
struct Frame {
    char cmd[13];
    uint8_t *p = nullptr;
    uint32_t n = 0;
    ~Frame() { free(p); }
    void reset() {
        free(p);
        p = nullptr;
        n = 0;
    }
};

// Completes the handshake on fd: 1, or 0 (the session must be closed).
int handshake(int fd, const wallet_coin_row *coin, const char *cand, int wait_ms) {
    uint32_t magic = net_magic_u32(coin->magic);
    uint8_t ver[86];
    size_t vl = version_payload(ver);
    if (!net_send(fd, magic, "version", ver, vl)) return 0;
    int got_version = 0, got_verack = 0, bad_checksums = 0;
    // The peer's version and verack may come in either order. Every frame counts towards the ten,
    // including skipped and unknown ones, and wait_ms applies to each receive, not to the
    // handshake as a whole.
    for (int i = 0; i < 10 && !(got_version && got_verack); i++) {
        Frame f;
        int why = 0;
        int r = net_recv_ex(fd, coin->magic, f.cmd, &f.p, &f.n, wait_ms, &why);
        if (r == 0) return 0;
        if (r < 0) {
            // After a bad checksum the next frame can still be read; after a wrong magic or length
            // there is no telling where it starts, so the session ends.
            if (why == NET_RECV_BAD_CHECKSUM) {
                bad_checksums++;
                fprintf(stderr, "  %s sent a frame with a bad checksum — skipped\n", cand);
                continue;
            }
            fprintf(stderr, "  %s sent a frame with a wrong magic or length — closing\n", cand);
            return 0;
        }
        if (!strcmp(f.cmd, "version")) {
            got_version = 1;
            net_send(fd, magic, "verack", nullptr, 0);
        } else if (!strcmp(f.cmd, "verack")) {
            got_verack = 1;
        } else if (!strcmp(f.cmd, "ping")) {
            net_send(fd, magic, "pong", f.p, f.n);
        }
    }
    (void)bad_checksums;
    return got_version && got_verack;
}

// "peer REJECTED tx" with the code and reason, every length bounded by the payload; the
// reason is printed with unprintable bytes replaced.
void print_reject(const uint8_t *p, uint32_t n) {
    // The payload is a length-prefixed message name, a code byte and a length-prefixed reason. For
    // the bytes 2, 't', 'x', 0x10, 0 the name ends at position 3, the code is 0x10 and the reason
    // is empty. If a length does not fit, the line is still printed with whatever was read so far.
    size_t pos = 0;
    int64_t ml = rd_varint(p, n, &pos);
    uint8_t code = 0;
    char reason[112] = "";
    // Comparing with the bytes left, rather than adding ml to pos, keeps a huge length from
    // wrapping round.
    if (ml >= 0 && (uint64_t)ml <= n - pos) {
        pos += (size_t)ml;
        if (pos < n) {
            code = p[pos++];
            int64_t rl = rd_varint(p, n, &pos);
            if (rl > 0 && (uint64_t)rl <= n - pos) {
                size_t k = (size_t)rl < sizeof reason - 1 ? (size_t)rl : sizeof reason - 1;
                for (size_t i = 0; i < k; i++) {
                    char c = (char)p[pos + i];
                    reason[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
                }
                reason[k] = 0;
            }
        }
    }
    fprintf(stderr, "peer REJECTED tx: code 0x%02x reason \"%.*s\"\n", code, (int)strlen(reason),
            reason);
}

// Offers the transaction, sends it when asked or after a quiet wait, then requests it back as
// proof that the peer holds it. The txid must be in wire byte order, since it is copied and
// compared unchanged.
int announce(int fd, const wallet_coin_row *coin, const uint8_t *raw, int len,
             const uint8_t txid[32], const swl_bcast_timing &t) {
    uint32_t magic = net_magic_u32(coin->magic);
    uint8_t inv[37];
    // One entry: a count of 1, a four-byte type of 1 for a transaction, lowest byte first, and the
    // 32-byte id, 37 bytes in all. The echo probe reuses these bytes as its getdata.
    inv[0] = 1;
    inv[1] = 1;
    inv[2] = inv[3] = inv[4] = 0;
    memcpy(inv + 5, txid, 32);
    if (!net_send(fd, magic, "inv", inv, sizeof inv)) return 0;
    int64_t deadline = mono_ms() + t.deadline_ms;
    int sent = 0, probed = 0;
    // Both helpers store the send's result, so a failed send leaves its flag at 0 and a later
    // timeout tries again.
    auto send_tx = [&] { return sent = net_send(fd, magic, "tx", raw, (size_t)len); };
    auto probe = [&] { return probed = net_send(fd, magic, "getdata", inv, sizeof inv); };
    while (mono_ms() < deadline) {
        int64_t left = deadline - mono_ms();
        // No wait runs past the overall deadline: with 1500 ms left and an announce_ms of 4000, it
        // is 1500.
        int wait = (int)(left < t.announce_ms ? left : t.announce_ms);
        if (wait <= 0) break;
        Frame f;
        int why = 0;
        int r = net_recv_ex(fd, coin->magic, f.cmd, &f.p, &f.n, wait, &why);
        if (r == 0 && why == NET_RECV_TIMEOUT) {
            // The first quiet wait pushes the transaction, the next one sends the probe, and later
            // ones only run down the deadline.
            if (!sent) {
                send_tx();
                fprintf(stderr, "  (no getdata — pushed tx unsolicited)\n");
            } else if (!probed) {
                probe();
            }
            continue;
        }
        if (r == 0) {
            fprintf(stderr, "  peer closed the connection\n");
            break;
        }
        if (r < 0) {
            if (why == NET_RECV_BAD_CHECKSUM) continue;
            fprintf(stderr, "  peer sent a frame with a wrong magic or length — closing\n");
            break;
        }
        if (!strcmp(f.cmd, "ping")) {
            net_send(fd, magic, "pong", f.p, f.n);
        } else if (!strcmp(f.cmd, "getdata") && f.n >= 37) {
            size_t pos = 0;
            int64_t cnt = rd_varint(f.p, f.n, &pos);
            // The first entry's id sits after the count and its four-byte type, hence pos + 4, and
            // pos + 36 must lie within the payload.
            if (cnt >= 1 && pos + 36 <= f.n && !memcmp(f.p + pos + 4, txid, 32)) {
                // The order matters: the peer reads the transaction before the request to return
                // it.
                send_tx();
                probe();
            }
        } else if (!strcmp(f.cmd, "tx") && f.n == (uint32_t)len && !memcmp(f.p, raw, (size_t)len)) {
            // Only a byte-for-byte echo counts as success.
            return 1;
        } else if (!strcmp(f.cmd, "reject")) {
            print_reject(f.p, f.n);
            // A reject gives 0 even if the transaction has already been sent.
            return 0;
        } else if (!strcmp(f.cmd, "notfound") && probed) {
            fprintf(stderr,
                    "  peer answered notfound to the echo probe (relay pool miss — not proof of "
                    "rejection)\n");
            return -1;
        }
    }
    // The deadline, a closed connection or a broken frame ended the loop. A transaction already
    // sent may have been accepted, so the answer is unknown rather than a failure.
    if (sent) return -1;
    fprintf(stderr, "peer never took the tx\n");
    return 0;
}

}  // namespace


// Null restores the defaults; otherwise the values are copied, so the caller's struct need not
// outlive the call.
void swl_bcast_set_timing(const swl_bcast_timing *t) {
    std::lock_guard<std::mutex> lk(g_timing_mu);
    g_timing = t ? *t : DEFAULT_TIMING;
}

// Fills out in dialing order, the caller's comma-separated list first and then the index's best
// peers while there is room, and returns the count. Either source may be null.
int swl_bcast_candidates(const char *peers, idx_reader *rd, char (*out)[80], int cap) {
    int n = 0;
    // Ten is also the number of rows broadcast_tx provides.
    if (cap > 10) cap = 10;
    if (peers && *peers) {
        const char *s = peers;
        while (*s && n < cap) {
            const char *comma = strchr(s, ',');
            size_t l = comma ? (size_t)(comma - s) : strlen(s);
            // Empty pieces are dropped by add_candidate, so "a,,b" gives two entries.
            add_candidate(out, &n, cap, s, l);
            if (!comma) break;
            s = comma + 1;
        }
    }
    if (rd && n < cap) {
        char best[8][IDX_PEER_ADDR];
        int k = idx_rd_peers_best(rd, best, 8);
        for (int i = 0; i < k; i++) add_candidate(out, &n, cap, best[i], strnlen(best[i], 79));
    }
    return n;
}

int broadcast_tx(const wallet_coin_row *coin, const char *peers, idx_reader *rd,
                 const uint8_t *raw, int len, const uint8_t txid[32]) {
    if (!coin || !raw || len <= 0 || !txid) return 0;
    swl_bcast_timing t = timing();
    char cands[10][80];
    int n = swl_bcast_candidates(peers, rd, cands, 10);
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < n; i++) {
            // The first pass skips held peers and the second dials only those, so a held peer is
            // tried only when no handshake succeeded in the first pass.
            int held = idx_serve_peer_held(cands[i]);
            if (pass == 0 && held) continue;
            if (pass == 1 && !held) continue;
            if (pass == 1)
                fprintf(stderr,
                        "  every candidate is held by the serve plane — dialing %s anyway (tx "
                        "must leave)\n",
                        cands[i]);
            char host[80];
            uint16_t port = split_candidate(cands[i], host, sizeof host, coin->port);
            int fd = net_connect_stop(host, port, nullptr, t.connect_ms);
            if (fd < 0) {
                fprintf(stderr, "  %s unreachable\n", cands[i]);
                continue;
            }
            if (!handshake(fd, coin, cands[i], t.handshake_ms)) {
                fprintf(stderr, "  %s handshake failed\n", cands[i]);
                close(fd);
                continue;
            }
            int r = announce(fd, coin, raw, len, txid, t);
            close(fd);
            // Whatever announce returned is final: once a handshake has succeeded, no other
            // candidate is tried, even after 0 or -1.
            return r;
        }
    }
    fprintf(stderr, "no peer reachable for broadcast (%d candidate%s)\n", n, n == 1 ? "" : "s");
    return 0;
}

int swl_rebroadcast(const char *coin, const char *peers, const char *db_path, const uint8_t *raw,
                    int len, const uint8_t txid[32]) {
    const wallet_coin_row *row = wallet_coin_row_of(coin);
    if (!row || !raw || len <= 0) return 0;
    // Without a database path the reader stays null and only the peers list supplies candidates.
    idx_reader *rd = db_path && *db_path ? idx_reader_open(db_path, IDX_RD_REQUEST, nullptr, 0) : nullptr;
    const int r = broadcast_tx(row, peers, rd, raw, len, txid);
    idx_reader_close(rd);
    return r;
}
