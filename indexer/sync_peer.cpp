// Peer choice: the candidates, the handshake, the chain probe (does the peer keep our chain)
// and the verdicts kept of it, and the choice among archive, limited and held peers.
#include "indexer/sync_run.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netdb.h>

#include "ground/clock.h"
#include "ground/codec.h"
#include "indexer/p2p_wire.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"

namespace sync_detail {

namespace {

// Adds a candidate unless empty, too long or already listed.
void add_candidate(char (*list)[kCandidateLen], int *n, const char *text, size_t len) {
    if (*n >= kMaxCandidates || len == 0 || len >= size_t(kCandidateLen)) return;
    char c[kCandidateLen];
    memcpy(c, text, len);
    c[len] = 0;
    for (int i = 0; i < *n; i++)
        if (!strcmp(list[i], c)) return;
    memcpy(list[(*n)++], c, len + 1);
}

// Numeric form of a host (first IPv4 or IPv6 answer), for asking the serve loop.
int resolve_numeric(const char *host, char *out, size_t cap) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    for (addrinfo *a = res; a && !ok; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            ok = inet_ntop(AF_INET, &((sockaddr_in *)a->ai_addr)->sin_addr, out, socklen_t(cap)) != nullptr;
        else if (a->ai_family == AF_INET6)
            ok = inet_ntop(AF_INET6, &((sockaddr_in6 *)a->ai_addr)->sin6_addr, out, socklen_t(cap)) != nullptr;
    }
    freeaddrinfo(res);
    return ok;
}


Handshake handshake(Run &r, int fd) {
    Handshake h;
    serve_send_version(fd, r.coin, int32_t(r.tip), 0);
    int got_version = 0, got_verack = 0;
    for (int i = 0; i < 10 && !(got_version && got_verack); i++) {
        char cmd[13];
        uint8_t *p;
        uint32_t n;
        int rc = recv_msg(fd, r.coin, cmd, &p, &n, w_handshake.load());
        if (rc == 0 || rc == -2) break;
        if (rc < 0) continue;
        if (!strcmp(cmd, "version")) {
            got_version = 1;
            net_version_info v;
            net_version_read(p, n, &v);
            uint64_t own = g_self_nonce.load();
            if (n >= 80 && v.has_nonce && own && v.nonce == own) h.self = 1;
            if (n >= 46 && v.has_recv_ipv4 && net_ipv4_routable(v.recv_ipv4)) {
                char ip[16];
                snprintf(ip, sizeof ip, "%u.%u.%u.%u", v.recv_ipv4[0], v.recv_ipv4[1], v.recv_ipv4[2],
                         v.recv_ipv4[3]);
                self_ip_set(ip);
            }
            send_msg(fd, r.coin, "verack", nullptr, 0);
            if (v.has_services) h.services = v.services;
            if (v.has_agent) snprintf(h.agent, sizeof h.agent, "%s", v.agent);
            if (v.has_height && v.start_height > 0) h.height = v.start_height;
        } else if (!strcmp(cmd, "verack")) {
            got_verack = 1;
        } else if (!strcmp(cmd, "ping")) {
            send_msg(fd, r.coin, "pong", p, n);
        }
        free(p);
        if (h.self) break;
    }
    h.ok = got_version && got_verack && !h.self;
    return h;
}


// Reads the answers to what was just sent to a peer, up to the pong of a ping sent after
// it (a peer answers in order). A "headers" answer with a header decides: its first header
// follows a block we know (ours), or not (another chain). With `cp_block`, the checkpoint
// block itself was asked for: it arriving decides "ours", the pong without it "another
// chain". Anything else (silence, a closed link, no header) decides nothing.
ChainVerdict chain_answers(Run &r, int fd, const uint8_t (*locator)[32], int nloc, bool cp_block) {
    uint8_t nonce[8];
    uint64_t v = uint64_t(mono_ms()) ^ g_self_nonce.load();
    for (int i = 0; i < 8; i++) nonce[i] = uint8_t(v >> (8 * i));
    send_msg(fd, r.coin, "ping", nonce, 8);
    const int64_t deadline = mono_ms() + w_handshake.load();
    for (int i = 0; i < 64; i++) {
        int64_t left = deadline - mono_ms();
        if (left <= 0) break;
        char cmd[13];
        uint8_t *p = nullptr;
        uint32_t n = 0;
        int rc = recv_msg(fd, r.coin, cmd, &p, &n, int(left));
        if (rc == 0 || rc == -2) break;
        if (rc < 0) continue;
        ChainVerdict got = CHAIN_UNKNOWN;
        bool done = false;
        if (!strcmp(cmd, "headers") && !cp_block) {
            size_t used = 0;
            int64_t cnt = read_count(p, n, &used);
            if (cnt > 0 && n >= used + 80) {
                const uint8_t *prev = p + used + 4;
                bool known = idx_db_block_height_by_hash(r.db, prev) >= 0 || !memcmp(prev, r.coin->checkpoint_hash, 32);
                for (int k = 0; k < nloc && !known; k++) known = !memcmp(prev, locator[k], 32);
                got = known ? CHAIN_OURS : CHAIN_OTHER;
                done = true;
            }
        } else if (!strcmp(cmd, "block") && cp_block && n >= 80) {
            uint8_t h[32];
            idx_sha256d(p, 80, h);
            if (!memcmp(h, r.coin->checkpoint_hash, 32)) {
                got = CHAIN_OURS;
                done = true;
            }
        } else if (!strcmp(cmd, "ping")) {
            send_msg(fd, r.coin, "pong", p, n);
        } else if (!strcmp(cmd, "pong") && n == 8 && !memcmp(p, nonce, 8)) {
            got = cp_block ? CHAIN_OTHER : CHAIN_UNKNOWN;
            done = true;
        }
        free(p);
        if (done) return got;
    }
    return CHAIN_UNKNOWN;
}

// Whether a peer that completed the handshake keeps our chain: its headers after our
// blocks (from the one below our tip, so a peer at our tip still sends one) must follow
// one of ours. A peer that sends none and announces the checkpoint's height (a chain that
// is only its genesis, whose node ignores header requests while it starts) is asked for
// the checkpoint block, which is then its tip. Without it, a peer that claims to serve the
// whole chain follows another one; a peer that claims to serve nothing (one of ours before
// its first block, whose serve store is empty) has nothing to give yet. A peer that
// announces a height below our checkpoint cannot hold it yet, and one in its initial
// download that sends no headers, are not judged.
//
// *keep says whether the verdict may stand for later runs: not one drawn only from a
// missing checkpoint block, which the peer may hold the next time it is asked.
ChainVerdict chain_probe(Run &r, int fd, const Handshake &h, bool *keep) {
    const int64_t cp = r.coin->checkpoint_height;
    *keep = true;
    if (h.height < cp) return CHAIN_UNKNOWN;
    uint8_t loc[32][32];
    int n = 0;
    int64_t step = 1;
    for (int64_t at = r.tip - 1; at > cp && n < 31; at -= step, step *= 2) r.hash_at(at, loc[n++]);
    memcpy(loc[n++], r.coin->checkpoint_hash, 32);
    send_getheaders(fd, r.coin, loc, n);
    ChainVerdict v = chain_answers(r, fd, loc, n, false);
    if (v != CHAIN_UNKNOWN || h.height != cp) return v;
    uint8_t gd[1 + 36] = {1, 2, 0, 0, 0};
    memcpy(gd + 5, r.coin->checkpoint_hash, 32);
    send_msg(fd, r.coin, "getdata", gd, sizeof gd);
    v = chain_answers(r, fd, loc, n, true);
    if (v != CHAIN_OTHER) return v;
    *keep = false;
    return h.services & 1 ? CHAIN_OTHER : CHAIN_EMPTY;
}

// Chain verdicts of the peers this process probed, by coin and candidate text: a peer the
// serve loop holds is judged once by a connection of the sync's own, not on every run, and
// again once the height it is known to have moved (a peer that had nothing may have our
// chain now).
struct chain_note {
    char key[96];
    int verdict;
    int64_t height;
    int64_t at;
};
std::mutex g_verdict_mu;
chain_note g_verdicts[16];
int g_verdict_next;
constexpr int64_t kVerdictLife = 3600;

// The key of a peer's verdict; false when coin and peer text are too long to make one whole
// (a cut key could stand for another peer, so such a verdict is not kept).
bool verdict_key(char (&key)[96], const char *coin, const char *text) {
    if (strlen(coin) > 15 || strlen(text) > 79) return false;
    snprintf(key, sizeof key, "%.15s %.79s", coin, text);
    return true;
}

// The verdict noted within the last hour at the peer's present height, or -1.
int verdict_get(const char *coin, const char *text, int64_t height) {
    char key[96];
    if (!verdict_key(key, coin, text)) return -1;
    std::lock_guard<std::mutex> lk(g_verdict_mu);
    for (const chain_note &n : g_verdicts)
        if (n.key[0] && !strcmp(n.key, key) && n.height == height && net_now() - n.at < kVerdictLife)
            return n.verdict;
    return -1;
}

void verdict_put(const char *coin, const char *text, int verdict, int64_t height) {
    char key[96];
    if (!verdict_key(key, coin, text)) return;
    std::lock_guard<std::mutex> lk(g_verdict_mu);
    chain_note *slot = &g_verdicts[g_verdict_next];
    for (chain_note &n : g_verdicts)
        if (!strcmp(n.key, key)) slot = &n;
    if (slot == &g_verdicts[g_verdict_next]) g_verdict_next = (g_verdict_next + 1) % 16;
    snprintf(slot->key, sizeof slot->key, "%s", key);
    slot->verdict = verdict;
    slot->height = height;
    slot->at = net_now();
}

// The run syncs from this peer: its record is held while the connection is open.
void use_tip(Run &r, const char *key, const Handshake &h) {
    if (r.tip_key[0]) peer_tip_close(r.tip_key);
    snprintf(r.tip_key, sizeof r.tip_key, "%s", key);
    peer_tip_open(r.tip_key);
    peer_tip_raise(r.tip_key, PEER_TIP_GREETED, h.height);
}

// The candidates in the order they are tried: the ones asked for, the db's best, the coin's seeds.
int build_candidates(Run &r, const sync_params *p, char (*cand)[kCandidateLen]) {
    int ncand = 0;
    const char *peers = p->peers ? p->peers : "127.0.0.1";  // "" names none (the application's default)
    if (strcmp(peers, "auto") != 0) {
        char list[256];
        snprintf(list, sizeof list, "%s", peers);
        for (char *s = list; *s;) {
            char *comma = strchr(s, ',');
            size_t len = comma ? size_t(comma - s) : strlen(s);
            add_candidate(cand, &ncand, s, len);
            if (!comma) break;
            s = comma + 1;
        }
    }
    char best[8][IDX_PEER_ADDR];
    int nb = idx_db_peers_best(r.db, best, 8);
    for (int i = 0; i < nb; i++) add_candidate(cand, &ncand, best[i], strnlen(best[i], IDX_PEER_ADDR));
    for (int i = 0; r.coin->seeds[i] && i < 2; i++)
        add_candidate(cand, &ncand, r.coin->seeds[i], strlen(r.coin->seeds[i]));
    return ncand;
}

// What the candidate loop carries from one candidate to the next: the peer taken, the
// limited fallback, and the best of the peers the serve loop holds.
struct PeerChoice {
    Handshake used{};
    Handshake limited{};
    char limited_peer[kCandidateLen] = "";
    Handshake held{};
    char held_peer[kCandidateLen] = "";
    int held_live = 0;  // held peers the serve loop has greeted
    int held_any = 0;   // held peers, greeted or not
    char greeting[kCandidateLen + 8] = "";  // a held peer whose greeting is under way
};

// One candidate as the loop sees it: where to dial, and whether the serve loop holds it.
struct Candidate {
    const char *text;
    char host[kCandidateLen];
    uint16_t port;
    bool held;                          // the serve loop has this very peer open
    char held_text[kCandidateLen + 8];  // its "address:port" as the serve loop knows it
    int64_t held_height;                // the height the serve loop knows it has (-1 not greeted)
    sync_peer_plan plan;                // what is asked of it
};

// The height the serve loop's greeted connection is known to have (its record).
int64_t record_height(const conn_record &c) {
    peer_tip t;
    return peer_tip_get(c.tip_key, &t) ? peer_tip_height(t) : 0;
}

// Notes a held peer we do not dial on: the best greeted one stands for them all.
void note_held(PeerChoice &pc, const char *text) {
    conn_record c;
    pc.held_any++;
    if (!idx_serve_peer_live(text, &c)) {
        snprintf(pc.greeting, sizeof pc.greeting, "%.*s", (int)sizeof pc.greeting - 1, text);
        return;
    }
    c.agent[sizeof c.agent - 1] = 0;
    const int64_t h = record_height(c);
    if (pc.held_live++ == 0 || h > pc.held.height) {
        pc.held.height = h;
        snprintf(pc.held.agent, sizeof pc.held.agent, "%s", c.agent);
        snprintf(pc.held_peer, sizeof pc.held_peer, "%.79s", c.peer);
    }
}

// Held means the serve loop has this very peer (host and port) open, by name or by number.
void check_held(Run &r, Candidate &c) {
    snprintf(c.held_text, sizeof c.held_text, "%s:%u", c.host, c.port);
    char num[64];
    if (idx_serve_peer_held(c.held_text)) {
        c.held = true;
    } else if (resolve_numeric(c.host, num, sizeof num)) {
        snprintf(c.held_text, sizeof c.held_text, "%s:%u", num, c.port);
        c.held = idx_serve_peer_held(c.held_text);
    }
    conn_record rec;
    const bool live = c.held && idx_serve_peer_live(c.held_text, &rec);
    c.held_height = live ? record_height(rec) : -1;
    peer_ask_facts f{};
    f.by = PEER_ASKER_SYNC;
    f.key = live ? rec.tip_key : "";
    f.held = c.held;
    f.live = live;
    f.tip = r.tip;
    f.staged = r.rep->staged;
    f.verdict = c.held ? verdict_get(r.coin->code, c.text, c.held_height) : -1;
    c.plan = peer_ask_plan(&f).plan;
}

// Says and counts a peer found on another chain.
void say_other_chain(Run &r, const char *peer) {
    r.say("peer %s is on another chain\n", peer);
    r.rep->other_chain++;
}

// A held peer the plan leaves to the serve loop: noted, or said to be on another chain.
// True when the plan settles the candidate without a dial.
bool plan_settles(Run &r, PeerChoice &pc, const Candidate &c) {
    switch (c.plan) {
        case SYNC_PEER_OTHER_CHAIN:
            say_other_chain(r, c.held_text);
            return true;
        case SYNC_PEER_LEAVE:
            note_held(pc, c.held_text);
            return true;
        case SYNC_PEER_PROBE:
        case SYNC_PEER_TAKE:
            return false;
    }
    return false;
}

constexpr int kDialNext = -1;  // go on to the next candidate
constexpr int kDialStop = -2;  // the run is stopping

// Dials one candidate and greets it: the link of a peer that completed the handshake, or
// kDialNext / kDialStop.
int dial_and_greet(Run &r, PeerChoice &pc, const Candidate &c, Handshake *h) {
    int fd = net_connect(c.host, c.port);
    if (fd < 0) {
        if (c.held)
            note_held(pc, c.held_text);
        else
            r.say("  %s:%u unreachable\n", c.host, c.port);
        return kDialNext;
    }
    *h = handshake(r, fd);
    if (idx_sync_stop.load()) {
        ::close(fd);
        return kDialStop;
    }
    if (c.held && (h->self || !h->ok)) {
        ::close(fd);
        note_held(pc, c.held_text);
        return kDialNext;
    }
    if (h->self) {
        r.say("  %s:%u is ourselves \xE2\x80\x94 skipping self-seed\n", c.host, c.port);
        idx_self_seed.store(1);
        ::close(fd);
        return kDialNext;
    }
    if (!h->ok) {
        r.say("  %s:%u handshake failed\n", c.host, c.port);
        ::close(fd);
        return kDialNext;
    }
    return fd;
}

// A peer that keeps only recent blocks cannot serve a catch-up, nor the blocks an owed
// wallet re-walk needs: true when this is one, the first such kept as the fallback.
bool keep_if_limited(Run &r, PeerChoice &pc, int fd, const Handshake &h, const char *addr) {
    int64_t need = r.walk_from >= 0 && r.walk_from <= r.tip ? r.walk_from - 1 : r.tip;
    if (!(h.height - need >= kLimitedDepth && !(h.services & 1))) return false;
    r.say("  %s serves only recent blocks and we are %" PRId64 " behind \xE2\x80\x94 seeking an archive peer\n",
          addr, h.height - r.tip);
    if (r.limited_fd < 0) {
        r.limited_fd = fd;
        pc.limited = h;
        snprintf(pc.limited_peer, sizeof pc.limited_peer, "%s", addr);
    } else {
        ::close(fd);
    }
    return true;
}

enum class Step { NEXT, STOP, CHOSEN, FAIL };

// Judges a greeted peer's chain, then takes it as the run's peer, keeps it as the limited
// fallback, or leaves it to the serve loop that holds it.
Step take_greeted(Run &r, PeerChoice &pc, const Candidate &c, int fd, const Handshake &h) {
    char addr[NET_PEER_TEXT];
    net_peer_str(fd, addr);
    // Before anything of the peer is taken (its height, a row as a good peer): a node
    // of another network that shares the magic must not pass for ours.
    bool keep = true;
    ChainVerdict verdict = chain_probe(r, fd, h, &keep);
    if (keep) verdict_put(r.coin->code, c.text, verdict, c.held ? c.held_height : h.height);
    if (verdict == CHAIN_EMPTY) r.say("  %s has no blocks yet \xE2\x80\x94 nothing to fetch yet\n", addr);
    if (verdict != CHAIN_OTHER) {
        // What it greeted with counts from here on, whatever this run makes of it.
        peer_tip_raise(addr, PEER_TIP_GREETED, h.height);
        if (verdict == CHAIN_EMPTY) peer_tip_raise(addr, PEER_TIP_EMPTY, 0);
    }
    if (verdict == CHAIN_OTHER) {
        say_other_chain(r, addr);
        idx_db_peer_bad(r.db, addr);
        ::close(fd);
        return Step::NEXT;
    }
    if (c.plan == SYNC_PEER_PROBE) {
        ::close(fd);
        note_held(pc, c.held_text);
        return Step::NEXT;
    }
    if (!r.write([&] { idx_db_peer_seen(r.db, addr, int64_t(h.services), h.agent, net_now()); })) {
        ::close(fd);
        return Step::FAIL;
    }
    if (keep_if_limited(r, pc, fd, h, addr)) return Step::NEXT;
    r.fd = fd;
    pc.used = h;
    snprintf(r.peer, sizeof r.peer, "%s", addr);
    use_tip(r, addr, h);
    return Step::CHOSEN;
}

// One candidate, from the held check and its verdict through the dial, the handshake and
// the chain probe.
Step try_candidate(Run &r, PeerChoice &pc, const char *text) {
    Candidate c{};
    c.text = text;
    c.port = net_split_host(text, c.host, sizeof c.host, r.coin->port);
    if (idx_self_seed.load() && host_is_self(c.host, nullptr)) return Step::NEXT;
    check_held(r, c);
    if (plan_settles(r, pc, c)) return Step::NEXT;
    Handshake h;
    int fd = dial_and_greet(r, pc, c, &h);
    if (fd == kDialStop) return Step::STOP;
    if (fd < 0) return Step::NEXT;
    return take_greeted(r, pc, c, fd, h);
}

// No archive peer was taken: the limited peer if one answered, else the peers the serve
// loop holds, else none. 1 to go on with the limited peer, else what the phase returns.
int choose_fallback(Run &r, PeerChoice &pc, int ncand) {
    if (r.limited_fd >= 0 && !idx_sync_stop.load()) {
        r.fd = r.limited_fd;
        r.limited_fd = -1;
        pc.used = pc.limited;
        snprintf(r.peer, sizeof r.peer, "%s", pc.limited_peer);
        use_tip(r, r.peer, pc.used);
        r.rep->limited = 1;
        r.say("  no archive peer reachable \xE2\x80\x94 using limited peer %s\n", r.peer);
        return 1;
    }
    if (pc.held_live > 0 && !idx_sync_stop.load()) {
        // The serve loop asks its peers for what they have (after the handshake and on
        // every block announced) and stages it; the fold above takes it from there.
        snprintf(r.peer, sizeof r.peer, "%s", pc.held_peer);
        r.peer_height = pc.held.height;
        if (pc.held.height > 0 && r.tip >= pc.held.height) s_parity.store(net_now());
        return r.end(SYNC_HELD,
                     "peer %s is held by the serve loop (height %" PRId64 ") \xE2\x80\x94 blocks come through its "
                     "stage; at height %" PRId64, pc.held_peer, pc.held.height, r.tip);
    }
    if (pc.held_any > 0 && !idx_sync_stop.load()) {
        // Connected, the handshake still under way: the peer is there, its blocks come
        // once the serve loop has greeted it.
        snprintf(r.peer, sizeof r.peer, "%.*s", int(sizeof r.peer) - 1, pc.greeting);
        return r.end(SYNC_HELD_GREETING, "peer %s is held by the serve loop (handshake under way); at height %" PRId64,
                     pc.greeting, r.tip);
    }
    // Nobody was asked at all: no unreachable peer, and nothing the network can mend.
    if (ncand == 0)
        return r.end(SYNC_NO_PEER_KNOWN, "no peer known (none named, none met before, no seed host for %s)",
                     r.coin->code);
    // Peers that answered on another chain were reached: the line says so.
    const int other = r.rep->other_chain;
    if (other > 0)
        return r.end(SYNC_NO_PEER, "no peer of this chain: %d of %d candidate%s on another chain", other, ncand,
                     ncand == 1 ? "" : "s");
    return r.end(SYNC_NO_PEER, "no peer reachable (%d candidate%s)", ncand, ncand == 1 ? "" : "s");
}

}  // namespace

// Peer choice: the candidates are tried in turn for an archive peer of our chain. A peer
// that keeps only recent blocks is kept as the fallback, and peers the serve loop already
// holds bring their blocks through its stage, so a run whose every peer is held there has
// not lost its peers.
int phase_choose_peer(Run &r, const sync_params *p, Handshake *used_out) {
    char cand[kMaxCandidates][kCandidateLen];
    int ncand = build_candidates(r, p, cand);
    r.rep->candidates = ncand;
    PeerChoice pc;
    for (int i = 0; i < ncand && !idx_sync_stop.load(); i++) {
        Step s = try_candidate(r, pc, cand[i]);
        if (s == Step::FAIL) return 0;
        if (s != Step::NEXT) break;
    }
    if (r.fd < 0) {
        int rc = choose_fallback(r, pc, ncand);
        if (rc != 1) return rc;
    } else if (r.limited_fd >= 0) {
        ::close(r.limited_fd);
        r.limited_fd = -1;
    }
    r.peer_height = pc.used.height;
    *used_out = pc.used;
    return 1;
}

}  // namespace sync_detail
