// The crawler (see crawl.h).
#include "indexer/crawl.h"
#include "indexer/indexer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "ground/clock.h"
#include "ground/codec.h"
#include "ground/le.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_verify.h"
#include "indexer/coins.h"
#include "indexer/p2p_wire.h"
#include "indexer/serve.h"
#include "indexer/snapshot.h"

namespace {

// One outgoing connection and how far it has got. A slot moves through states 1, 2 and 3 in order
// and gets a new deadline at each step (3, then 5, then 2 added to the current net_now).
// probe_close puts it back to free from any state. buf holds received bytes not yet consumed as
// whole frames.
struct probe {
    int fd;  // -1 when free
    int state;  // 1 connecting, 2 handshaking, 3 waiting for addresses
    int got_version, got_verack;
    int64_t deadline;
    char dial[96];
    char peer[NET_PEER_TEXT];
    char agent[128];
    uint64_t services;
    uint8_t *buf;
    size_t len, cap;
};

// One claim about our own address, with the peer that made it. addr has room for the longest
// dotted IPv4 text, 15 characters and the terminator.
struct crawl_vote {
    char addr[16];
    char reporter[80];
};

// Works on a free slot too, since a negative fd is not closed and free accepts null, so the final
// sweep can call it on each slot. fd must be set back to -1 after the memset, because 0 is a valid
// descriptor and would make the slot look taken.
void probe_close(probe *p) {
    if (p->fd >= 0) close(p->fd);
    free(p->buf);
    memset(p, 0, sizeof *p);
    p->fd = -1;
}


// The 9 is the length of the prefix, so whatever follows it in the agent is ignored.
int is_mesh_agent(const char *a) { return strncmp(a, "/vexonet-", 9) == 0; }

// State of one pass, allocated zeroed by idx_crawl and freed at its end, so votes do not carry
// over from one pass to the next.
struct crawl_run {
    const idx_coin *coin;
    sqlite3 *db;
    crawl_status st;
    crawl_vote votes[CRAWL_PROBES * 2];
    int nvotes;
};

// A peer's claim of our address is adopted only when a second, different peer agrees.
void crawl_vote_self(crawl_run *R, const char *addr, const char *reporter_peer) {
    char rep[80];
    snprintf(rep, sizeof rep, "%s", reporter_peer);
    // The port is cut off so that one host answering on two ports counts as a single reporter and
    // cannot confirm its own claim.
    char *colon = strrchr(rep, ':');
    if (colon) *colon = 0;
    // Each address is stored once, with its first reporter. If A claims X, a vote is stored; A
    // claiming X again changes nothing; B claiming X then adopts it.
    for (int i = 0; i < R->nvotes; i++) {
        if (strcmp(R->votes[i].addr, addr) != 0) continue;
        if (strcmp(R->votes[i].reporter, rep) != 0) self_ip_set(addr);
        return;
    }
    // When the table is full a new address is dropped, but the ones already stored can still be
    // confirmed.
    if (R->nvotes < (int)(sizeof R->votes / sizeof R->votes[0])) {
        crawl_vote &v = R->votes[R->nvotes++];
        snprintf(v.addr, sizeof v.addr, "%s", addr);
        snprintf(v.reporter, sizeof v.reporter, "%s", rep);
    }
}

// Handles the complete frames of a probe; 0 when the probe must be closed now.
int probe_frames(crawl_run *R, probe *p, int *close_after) {
    size_t off = 0;
    int keep = 1;
    // A frame is a 24-byte header (magic at 0, command at 4, payload length at 16, checksum at 20)
    // and then the payload. An incomplete frame stays in the buffer until more bytes arrive.
    while (keep && p->len - off >= 24) {
        const uint8_t *h = p->buf + off;
        uint32_t n = le32(h + 16);
        // After a wrong magic the frame boundaries can't be trusted, and an oversized length would
        // only make us wait for bytes we refuse to buffer, so both end the probe.
        if (memcmp(h, R->coin->magic, 4) != 0 || n > CRAWL_MAX_PAYLOAD) return 0;
        if (p->len - off < 24 + (size_t)n) break;
        const uint8_t *pl = h + 24;
        char cmd[13];
        // A 12-character command fills its field without a terminator, hence the thirteenth byte.
        memcpy(cmd, h + 4, 12);
        cmd[12] = 0;
        uint8_t sum[32];
        idx_sha256d(pl, n, sum);
        // The frame is consumed before its checksum is compared, so a frame that fails is stepped
        // over and the loop still advances.
        off += 24 + n;
        if (memcmp(sum, h + 20, 4) != 0) continue;
        uint32_t magic = net_magic_u32(R->coin->magic);
        if (strcmp(cmd, "version") == 0) {
            net_version_info vi;
            net_version_read(pl, n, &vi);
            // Our own nonce coming back means we dialed ourselves. The probe ends before
            // got_version is set, so it is not counted as an answer.
            if (vi.has_nonce && vi.nonce == g_self_nonce.load()) return 0;
            // 46 bytes reach the end of the receiver address: version 4, services 8, time 8,
            // address 26. That field is the peer's view of our address.
            if (n >= 46 && vi.has_recv_ipv4 && net_ipv4_routable(vi.recv_ipv4)) {
                char ip[16];
                snprintf(ip, sizeof ip, "%u.%u.%u.%u", vi.recv_ipv4[0], vi.recv_ipv4[1],
                         vi.recv_ipv4[2], vi.recv_ipv4[3]);
                crawl_vote_self(R, ip, p->peer);
            }
            if (vi.has_services) p->services = vi.services;
            if (vi.has_agent) snprintf(p->agent, sizeof p->agent, "%s", vi.agent);
            net_send(p->fd, magic, "verack", nullptr, 0);
            p->got_version = 1;
        } else if (strcmp(cmd, "verack") == 0) {
            p->got_verack = 1;
        } else if (strcmp(cmd, "ping") == 0) {
            // A pong carries the ping's payload back unchanged, which is how the sender matches
            // the two.
            net_send(p->fd, magic, "pong", pl, n);
        } else if (strcmp(cmd, "addr") == 0 && p->state == 3) {
            // Addresses are taken only after our getaddr went out. The state changes in idx_crawl
            // after this function returns, so an addr arriving in the same batch as the final
            // handshake message is not harvested.
            addr_harvest(R->db, pl, n, 0);
            *close_after = 1;
        }
    }
    // Moves the unconsumed tail to the front, so the next call again starts on a frame boundary.
    if (off) {
        memmove(p->buf, p->buf + off, p->len - off);
        p->len -= off;
    }
    return keep;
}

}  // namespace

// Makes one pass over the candidates and returns the number of known /vexonet- peers read from the
// db, or -1 when the coin is unknown, the db does not open or memory runs out. One thread drives
// all the probes through poll. A null stop lets the pass run to its end.
int idx_crawl(const char *coin_code, const char *db_path, const char *list, int dial_limit,
              std::atomic<int> *stop) {
    // Writing to a connection the peer has closed would otherwise be able to kill the process. The
    // setting is process-wide and is not restored afterwards.
    signal(SIGPIPE, SIG_IGN);
    const idx_coin *coin = idx_coin_find(coin_code);
    if (!coin) return -1;
    sqlite3 *db = idx_db_open(db_path);
    if (!db) return -1;
    self_nonce_gen();
    auto *R = (crawl_run *)calloc(1, sizeof(crawl_run));
    static thread_local char cands[CRAWL_CANDIDATES][80];
    static thread_local char rows[CRAWL_CANDIDATES][IDX_PEER_ADDR];
    if (!R) {
        idx_db_close(db);
        return -1;
    }
    R->coin = coin;
    R->db = db;

    int nc = 0;
    char given[CRAWL_CANDIDATES][80];
    int ng = serve_peer_list(list, given, CRAWL_CANDIDATES);
    // Duplicates are found by exact text, so a host written with and without its port makes two
    // candidates.
    auto add = [&](const char *t) {
        if (!t[0] || nc >= CRAWL_CANDIDATES) return;
        for (int i = 0; i < nc; i++)
            if (strcmp(cands[i], t) == 0) return;
        snprintf(cands[nc++], sizeof cands[0], "%.79s", t);
    };
    // Listed peers go in first and are therefore dialed first; the address book only fills the
    // room that is left.
    for (int i = 0; i < ng; i++) add(given[i]);
    if (nc < CRAWL_CANDIDATES) {
        int nr = idx_db_peers_crawl(db, rows, CRAWL_CANDIDATES - nc);
        for (int i = 0; i < nr; i++) add(rows[i]);
    }
    if (dial_limit < 0) dial_limit = 0;

    crawl_status prev;
    idx_crawl_status(&prev);
    crawl_status &st = R->st;
    // Starting from the previous status keeps the fields this pass does not reset, such as the
    // pass count and the known total, visible while it runs.
    st = prev;
    st.running = 1;
    st.dials_started = st.answered = st.overlay_answered = 0;
    st.dials_planned = nc < dial_limit ? nc : dial_limit;
    st.last_probe[0] = st.last_agent[0] = 0;
    crawl_status_publish(&st);

    probe probes[CRAWL_PROBES];
    for (auto &p : probes) {
        memset(&p, 0, sizeof p);
        p.fd = -1;
    }
    // next and dialed advance together on each attempt. A candidate that fails to resolve or
    // connect still uses up one dial, and its slot stays free for the next round.
    int next = 0, dialed = 0, answered = 0, overlay = 0;
    uint32_t magic = net_magic_u32(coin->magic);
    while (!(stop && stop->load())) {
        for (auto &p : probes) {
            if (p.fd >= 0 || next >= nc || dialed >= dial_limit) continue;
            const char *cand = cands[next++];
            dialed++;
            int64_t now = net_now();
            // Recorded before the name is resolved, so a candidate that never gets as far as a
            // socket counts as tried too.
            idx_db_peer_tried(db, cand, now);
            st.dials_started = dialed;
            snprintf(st.last_probe, sizeof st.last_probe, "%s", cand);
            crawl_status_publish(&st);
            char host[80];
            uint16_t port = net_split_host(cand, host, sizeof host, coin->port);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            // Text that is not a dotted IPv4 address is resolved as a name, and the first IPv4
            // result is used. The lookup blocks, so the other probes wait while it runs.
            if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
                addrinfo hints{};
                hints.ai_family = AF_INET;
                hints.ai_socktype = SOCK_STREAM;
                addrinfo *res = nullptr;
                if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
                    fprintf(stderr, "  %s:%u down\n", host, (unsigned)port);
                    continue;
                }
                sa.sin_addr = ((sockaddr_in *)res->ai_addr)->sin_addr;
                freeaddrinfo(res);
            }
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                fprintf(stderr, "  %s:%u down\n", host, (unsigned)port);
                continue;
            }
            // On a non-blocking socket EINPROGRESS is the normal result. The outcome is read later
            // from SO_ERROR, once poll reports the socket writable; an immediate success takes the
            // same path.
            if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
                fprintf(stderr, "  %s:%u down\n", host, (unsigned)port);
                close(fd);
                continue;
            }
            p.fd = fd;
            p.state = 1;
            p.deadline = now + 3;
            snprintf(p.dial, sizeof p.dial, "%s:%u", host, (unsigned)port);
        }
        int active = 0;
        pollfd pf[CRAWL_PROBES];
        for (int i = 0; i < CRAWL_PROBES; i++) {
            // pf[i] always belongs to probes[i]. Free slots pass fd -1, which poll ignores.
            pf[i] = pollfd{probes[i].fd, (short)(probes[i].state == 1 ? POLLOUT : POLLIN), 0};
            if (probes[i].fd >= 0) active++;
        }
        if (!active && (next >= nc || dialed >= dial_limit)) break;
        // The 250 ms limit bounds how long a quiet network can delay the stop check, the deadlines
        // and the filling of free slots.
        int r = poll(pf, CRAWL_PROBES, 250);
        if (stop && stop->load()) break;
        int64_t now = net_now();
        for (int i = 0; i < CRAWL_PROBES && r > 0; i++) {
            probe &p = probes[i];
            if (p.fd < 0 || !pf[i].revents) continue;
            if (p.state == 1) {
                int err = 0;
                socklen_t el = sizeof err;
                if ((pf[i].revents & (POLLERR | POLLNVAL)) ||
                    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
                    fprintf(stderr, "  %s down\n", p.dial);
                    probe_close(&p);
                    continue;
                }
                int fl = fcntl(p.fd, F_GETFL, 0);
                // Sends block from here on, each wait limited to 5 seconds by the timeout below.
                // Reads are unaffected because recv passes MSG_DONTWAIT.
                fcntl(p.fd, F_SETFL, fl & ~O_NONBLOCK);
                timeval tv{5, 0};
                setsockopt(p.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                // Must be filled in before any frame is handled: the address votes and the peer
                // record both use it.
                net_peer_str(p.fd, p.peer);
                serve_send_version(p.fd, coin, 0, 0);
                p.state = 2;
                p.deadline = now + 5;
                continue;
            }
            uint8_t tmp[8192];
            ssize_t k = recv(p.fd, tmp, sizeof tmp, MSG_DONTWAIT);
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Zero means the peer closed the connection. Only state 2 is logged, since a probe in
            // state 3 has already been reported as up.
            if (k <= 0) {
                if (p.state == 2) fprintf(stderr, "  %s no handshake\n", p.dial);
                probe_close(&p);
                continue;
            }
            if (p.len + (size_t)k > CRAWL_MAX_PAYLOAD) {
                probe_close(&p);
                continue;
            }
            if (p.len + (size_t)k > p.cap) {
                // Doubles until the data fits: with 6000 bytes held and 4000 arriving, 8192
                // becomes 16384. If realloc fails, p.buf is still valid and probe_close frees it.
                size_t cap = p.cap ? p.cap : 8192;
                while (cap < p.len + (size_t)k) cap *= 2;
                auto *nb = (uint8_t *)realloc(p.buf, cap);
                if (!nb) {
                    probe_close(&p);
                    continue;
                }
                p.buf = nb;
                p.cap = cap;
            }
            memcpy(p.buf + p.len, tmp, (size_t)k);
            p.len += (size_t)k;
            int close_after = 0;
            if (!probe_frames(R, &p, &close_after)) {
                probe_close(&p);
                continue;
            }
            // version and verack may come in either order. Moving to state 3 makes this block run
            // once per probe, so a peer is counted once.
            if (p.state == 2 && p.got_version && p.got_verack) {
                idx_db_peer_seen(db, p.peer, (int64_t)p.services, p.agent, now);
                answered++;
                int mesh = is_mesh_agent(p.agent);
                if (mesh) overlay++;
                st.answered = answered;
                st.overlay_answered = overlay;
                snprintf(st.last_probe, sizeof st.last_probe, "%s", p.peer);
                snprintf(st.last_agent, sizeof st.last_agent, "%s", p.agent);
                crawl_status_publish(&st);
                fprintf(stderr, "  %s up  agent %s  services 0x%llx%s\n", p.peer,
                        p.agent[0] ? p.agent : "(none)", (unsigned long long)p.services,
                        mesh ? "  [/vexonet-]" : "");
                net_send(p.fd, magic, "getaddr", nullptr, 0);
                p.state = 3;
                p.deadline = now + 2;
            }
            if (close_after) probe_close(&p);
        }
        for (auto &p : probes) {
            // A probe lives through its deadline value and is closed once now has passed it.
            // Expiry in state 3 is silent because the peer has already been counted.
            if (p.fd < 0 || now <= p.deadline) continue;
            if (p.state == 1) fprintf(stderr, "  %s down (timeout)\n", p.dial);
            if (p.state == 2) fprintf(stderr, "  %s no handshake\n", p.dial);
            probe_close(&p);
        }
    }
    // After a stop some probes can still be open; closing them releases their sockets and buffers.
    for (auto &p : probes) probe_close(&p);
    static thread_local char known[16][IDX_PEER_ADDR];
    int nk = idx_db_peers_agent(db, "/vexonet-", known, 16);
    if (nk < 0) nk = 0;  // noted; the command reports it
    fprintf(stderr, "crawl: %d dialed, %d up, %d /vexonet- this pass (%d known total)\n", dialed,
            answered, overlay, nk);
    st.running = 0;
    st.dials_started = dialed;
    st.answered = answered;
    st.overlay_answered = overlay;
    st.overlay_known = nk;
    st.last_pass_end = net_now();
    // A pass cut short by stop is counted as well.
    st.passes = prev.passes + 1;
    crawl_status_publish(&st);
    idx_db_close(db);
    free(R);
    return nk;
}

namespace {
// Storing to an atomic is all the handler does; the crawl loop sees the flag at its next check and
// leaves in the ordinary way.
void on_stop_signal(int) { idx_sync_stop.store(1); }

void install_stop_signals() {
    // The zeroed struct leaves sa_flags without SA_RESTART, so a signal can interrupt a blocking
    // call instead of having it resumed.
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
}  // namespace

// A peer list given to a network command: false, after the line, when a port is bad.
static bool peers_usable(const char *list) {
    char why[160];
    if (net_peer_list_check(list, why, sizeof why)) return true;
    fprintf(stderr, "%s\n", why);
    return false;
}

// The network commands' own look at the db before they start: the node records every peer
// it dials or hears of, so it must be able to write, and the sync position and the address
// book it starts from must read back.
static int node_db_usable(const char *path) {
    sqlite3 *db = idx_db_open(path);
    if (!db) {
        fprintf(stderr, "cannot open %s: %s\n", path, idx_db_open_why());
        return 0;
    }
    int ok = !idx_db_readonly(db);
    if (!ok) fprintf(stderr, "chain db %s is read-only\n", path);
    // Damage anywhere is found before the node writes (the name projection is the sync's).
    char fault[300];
    // The return value is not used; damage is learned from idx_db_fault just below.
    if (ok) idx_chaindb_check_file(db, 0, nullptr);
    if (ok && idx_db_fault(fault, sizeof fault)) {
        fprintf(stderr, "%s\n", fault);
        ok = 0;
    }
    // The values loaded here are thrown away; the reads are done only to see whether they fail.
    int64_t h = 0;
    uint8_t tip[32];
    char one[1][IDX_PEER_ADDR];
    if (ok && (idx_db_load_sync(db, &h, tip) < 0 || idx_db_peers_crawl(db, one, 1) < 0) &&
        idx_db_fault(fault, sizeof fault)) {
        fprintf(stderr, "%s\n", fault);
        ok = 0;
    }
    idx_db_close(db);
    return ok;
}

// Exit codes: 2 for bad arguments, 1 for db trouble, 0 otherwise, even when no peer answered.
// Arguments are checked before the db is opened.
int cmd_crawl(int argc, char **argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: crawl <doge|vxo|testnet|regtest> <db> [max_dials=8] [host:port,...]\n");
        return 2;
    }
    if (!idx_coin_find(argv[2])) {
        fprintf(stderr, "unknown coin %s\n", argv[2]);
        return 2;
    }
    int dials = 8;
    if (argc > 4) {
        char *end = nullptr;
        long v = strtol(argv[4], &end, 10);
        // Refuses text without digits, trailing characters ("12x") and values out of range. 0 is
        // accepted: nothing is dialed and the pass only reports the known peers.
        if (end == argv[4] || *end || v < 0 || v > 100000) {
            fprintf(stderr, "usage: crawl <doge|vxo|testnet|regtest> <db> [max_dials=8] [host:port,...]\n");
            return 2;
        }
        dials = (int)v;
    }
    if (argc > 5 && !peers_usable(argv[5])) return 2;
    if (!node_db_usable(argv[3])) return 1;
    install_stop_signals();
    int r = idx_crawl(argv[2], argv[3], argc > 5 ? argv[5] : nullptr, dials, &idx_sync_stop);
    char fault[300];
    // Looked at before r, so a noted fault is printed with its own text rather than as a failure
    // to open.
    if (idx_db_fault(fault, sizeof fault)) {
        fprintf(stderr, "%s\n", fault);
        return 1;
    }
    if (r < 0) {
        fprintf(stderr, "cannot open %s\n", argv[3]);
        return 1;
    }
    // idx_crawl closed its own handle, so the db is opened again. The peer list goes to stdout
    // while progress goes to stderr, which lets the list be piped.
    sqlite3 *db = idx_db_open(argv[3]);
    if (db) {
        char known[16][IDX_PEER_ADDR];
        int n = idx_db_peers_agent(db, "/vexonet-", known, 16);
        for (int i = 0; i < n; i++) printf("%s %s\n", "/vexonet-", known[i]);
        idx_db_close(db);
        if (idx_db_fault(fault, sizeof fault)) {
            fprintf(stderr, "%s\n", fault);
            return 1;
        }
    }
    return 0;
}

// Uses the same exit codes and the same order of checks as cmd_crawl.
int cmd_serve(int argc, char **argv) {
    static const char *usage =
        "usage: serve <doge|vxo|testnet|regtest> <db> [port] [host:port,...]\n";
    if (argc < 4 || argc > 6) {
        fputs(usage, stderr);
        return 2;
    }
    const idx_coin *coin = idx_coin_find(argv[2]);
    if (!coin) {
        fprintf(stderr, "unknown coin %s\n", argv[2]);
        return 2;
    }
    uint16_t port = coin->port;
    if (argc > 4) {
        char *end = nullptr;
        long v = strtol(argv[4], &end, 10);
        // The range check makes the cast to uint16_t lossless. 0 is accepted and handed on as it
        // is.
        if (end == argv[4] || *end || v < 0 || v > 65535) {
            fputs(usage, stderr);
            return 2;
        }
        port = (uint16_t)v;
    }
    if (argc > 5 && !peers_usable(argv[5])) return 2;
    if (!node_db_usable(argv[3])) return 1;  // the node records its peers
    install_stop_signals();
    int r = idx_serve(argv[2], argv[3], port, argc > 5 ? argv[5] : nullptr, &idx_sync_stop,
                      nullptr);
    char fault[300];
    // A noted fault gives exit code 1 even when idx_serve itself returned without an error.
    if (idx_db_fault(fault, sizeof fault)) {
        fprintf(stderr, "%s\n", fault);
        return 1;
    }
    return r < 0 ? 1 : 0;
}
