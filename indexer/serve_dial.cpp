// The serve loop's dialing policy: mesh seats, overlay address requests, the chain top-up
// and the dialing pass with the outbound handshake.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "ground/clock.h"
#include "indexer/chaindb.h"
#include "indexer/coins.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/serve_internal.h"

namespace {

// How long one dialing pass may hold the loop before the remaining due slots wait for the
// next pass.
constexpr int DIAL_PASS_BUDGET_MS = 8000;
// Its parity decides which peer list chain_topup reads first. It is shared by all loops in the
// process, hence atomic, and moves on only when a top-up actually looks for a candidate.
std::atomic<uint64_t> s_topup_turn{0};

int is_mesh_agent(const char *agent) { return strncmp(agent, "/vexonet-", 9) == 0; }

// The text up to and including its second '.', or "" when it has fewer than two.
void two_components(const char *text, char *out, size_t cap) {
    // "a.b.c.d" gives "a.b.". Keeping the second dot matters to the prefix comparisons of the
    // callers: "1.2." does not match "1.23.", which a bare "1.2" would.
    const char *d1 = strchr(text, '.');
    const char *d2 = d1 ? strchr(d1 + 1, '.') : nullptr;
    if (!d2) {
        out[0] = 0;
        return;
    }
    size_t n = (size_t)(d2 - text) + 1;
    if (n >= cap) n = cap - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// Makes the slot free again, keeping only its magic. It neither closes a socket nor takes down a
// mesh link, so the caller must have closed any descriptor first. fd is set to -1 after the wipe
// because 0 is a valid descriptor.
void release(serve_conn *c) {
    const uint8_t *magic = c->magic;
    free(c->buf);
    memset(c, 0, sizeof *c);
    c->fd = -1;
    c->magic = magic;
}

void try_text(char *out, size_t cap, const serve_conn *c) {
    snprintf(out, cap, "%s:%u", c->dial_host, (unsigned)c->port);
}

// First IPv4 or IPv6 address of a host name as text; 1 on success.
int resolve_first(const char *host, char *out, size_t cap) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    int ok = 0;
    // Stops at the first address that converts to text, in the order the resolver returned them.
    for (addrinfo *ai = res; ai && !ok; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET)
            ok = inet_ntop(AF_INET, &((sockaddr_in *)ai->ai_addr)->sin_addr, out, (socklen_t)cap) != nullptr;
        else if (ai->ai_family == AF_INET6)
            ok = inet_ntop(AF_INET6, &((sockaddr_in6 *)ai->ai_addr)->sin6_addr, out, (socklen_t)cap) != nullptr;
    }
    freeaddrinfo(res);
    return ok;
}

// Outbound handshake: 1 done, 0 failed, 2 the connection reached ourselves.
// While waiting it keeps accepting and reading inbound connections, so that our own
// version arriving on the listener is seen (the proof of a self-connection).
int dial_handshake(serve_loop *L, serve_conn *c, int fd, net_version_info *peer) {
    // Cleared before our version goes out, so a flag left from an earlier dial cannot be taken for
    // this one.
    L->self_seen = 0;
    memset(peer, 0, sizeof *peer);
    serve_send_version(fd, L->coin, (int32_t)L->height, L->services, L->listen_fd >= 0 ? L->listen_port : 0);
    int got_version = 0, got_verack = 0;
    // Slots accepted during this handshake. Only these, the listener and the dialed socket are
    // served here; connections that were open before wait until the handshake ends.
    int accepted[SERVE_SLOTS];
    int nacc = 0;
    // At most five messages are read, each with its own wait of 3 seconds, so a silent peer fails
    // the dial after about 3 seconds.
    for (int msgs = 0; msgs < 5;) {
        int64_t deadline = mono_ms() + 3000;
        int ready = 0;
        while (!ready) {
            if (serve_stopped(L)) return 0;
            int64_t left = deadline - mono_ms();
            if (left <= 0) return 0;
            pollfd pf[2 + SERVE_SLOTS];
            int np = 0;
            // The order is fixed: the dialed socket is entry 0, the listener (when there is one)
            // entry 1, and the accepted slots start at base, which is 1 or 2.
            pf[np++] = pollfd{fd, POLLIN, 0};
            if (L->listen_fd >= 0) pf[np++] = pollfd{L->listen_fd, POLLIN, 0};
            int base = np;
            for (int i = 0; i < nacc; i++) pf[np++] = pollfd{L->slots[accepted[i]].fd, POLLIN, 0};
            // Waits at most 250 ms at a time, so that a stop request is noticed soon even when no
            // socket has anything to read.
            int r = poll(pf, (nfds_t)np, left < 250 ? (int)left : 250);
            if (r <= 0) continue;
            for (int i = 0; i < nacc; i++) {
                serve_conn *in = &L->slots[accepted[i]];
                // Reading one slot can drop it, so the descriptor is compared with the one that
                // was polled. An entry left with fd -1 does no harm: poll ignores negative
                // descriptors and reports no events for them.
                if (pf[base + i].revents && in->fd == pf[base + i].fd) serve_read_slot(L, in);
            }
            // The bound keeps accepted[] within its size. A connection accepted here is first read
            // after the next poll.
            if (L->listen_fd >= 0 && pf[1].revents && nacc < SERVE_SLOTS) {
                int idx = serve_accept(L);
                if (idx >= 0) accepted[nacc++] = idx;
            }
            // Reading an accepted slot may just have set this flag, so it is looked at before the
            // dialed socket's own data.
            if (L->self_seen) return 2;
            if (pf[0].revents) ready = 1;
        }
        char cmd[13];
        uint8_t *p = nullptr;
        uint32_t n = 0;
        int r = net_recv(fd, L->coin->magic, cmd, &p, &n, 3000);
        if (r == 0) return 0;
        // A negative result is skipped but still counts as one of the five messages; only 0 ends
        // the handshake at once.
        msgs++;
        if (r < 0) continue;
        if (strcmp(cmd, "version") == 0) {
            net_version_read(p, n, peer);
            if (peer->has_nonce && peer->nonce == g_self_nonce.load()) {
                free(p);
                return 2;
            }
            // A peer's view of our address counts only while we listen and have not adopted one.
            // The port in the claim is our listen port, since what the peer sees is the source
            // port of this outgoing connection.
            if (L->listen_fd >= 0 && !L->own_addr[0] && n > 45 && peer->has_recv_ipv4 &&
                net_ipv4_routable(peer->recv_ipv4)) {
                char claim[80];
                const uint8_t *a = peer->recv_ipv4;
                snprintf(claim, sizeof claim, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                         (unsigned)L->listen_port);
                serve_own_vote(L, claim, c->addr[0] ? c->addr : c->dial_host);
            }
            net_send(fd, net_magic_u32(L->coin->magic), "verack", nullptr, 0);
            got_version = 1;
        } else if (strcmp(cmd, "verack") == 0) {
            got_verack = 1;
        } else if (strcmp(cmd, "ping") == 0) {
            net_send(fd, net_magic_u32(L->coin->magic), "pong", p, n);
        }
        free(p);
        // Version and verack may come in either order. Other messages read here are discarded,
        // apart from a ping, which is answered.
        if (got_version && got_verack) return 1;
    }
    return 0;
}

// A peer-list slot stays configured and is due again in 15 seconds. A mesh seat or top-up slot has
// its attempt noted in the peer table and is given up, so another candidate can take it. The text
// is built before release wipes the host.
void dial_failed(serve_loop *L, serve_conn *c, int64_t now) {
    if (!c->mesh_seat && !c->topup) {
        c->next_dial = now + 15;
        return;
    }
    char t[96];
    try_text(t, sizeof t, c);
    idx_db_peer_tried(L->db, t, now);
    if (c->mesh_seat) fprintf(stderr, "serve: dial %s failed  [mesh]\n", t);
    release(c);
}

// Expects a configured slot without a socket. The checks run from cheap to costly: already held,
// resolved, ourselves, banned; then come the connect, the greeting and the duplicate check. Until
// the greeting has passed them all, the local fd owns the socket, so each early exit closes it
// itself.
void dial_slot(serve_loop *L, serve_conn *c) {
    int64_t now = net_now();
    int transient = c->mesh_seat || c->topup;
    // Held means this very node (host and port): another instance on the same address is
    // another node, and a peer on the same address is dialled while it is connected in.
    if (conn_host_live(L->slots, c, c->addr, c->port) || conn_host_live(L->slots, c, c->dial_host, c->port)) {
        if (transient) release(c);
        return;
    }
    // A host name is resolved again on each dial, so a changed address is followed. The held check
    // is then repeated, because the first one could only see the address of an earlier resolution.
    if (!net_is_numeric(c->dial_host)) {
        char a[46];
        if (!resolve_first(c->dial_host, a, sizeof a)) {
            c->addr[0] = 0;
            c->next_dial = now + 15;
            return;
        }
        snprintf(c->addr, sizeof c->addr, "%s", a);
        if (conn_host_live(L->slots, c, c->addr, c->port)) return;
    }
    const char *target = c->addr[0] ? c->addr : c->dial_host;
    // A learned own address is only a peer's claim: a peer-list slot is dialed anyway and
    // released only when our own nonce comes back; transient slots just step aside.
    if (transient && host_is_self(target, L->own_addr)) {
        release(c);
        return;
    }
    // A banned peer-list host is looked at again after 60 seconds; a transient slot notes the
    // attempt and frees itself.
    if (net_policy_banned(target, now)) {
        if (transient) {
            char t[96];
            try_text(t, sizeof t, c);
            idx_db_peer_tried(L->db, t, now);
            release(c);
        } else {
            c->next_dial = now + 60;
        }
        return;
    }
    int fd = net_connect_stop(target, c->port, L->stop, 5000);
    // A stop during the connect is not a failed dial: the socket is closed and the slot left as it
    // was.
    if (serve_stopped(L)) {
        if (fd >= 0) close(fd);
        return;
    }
    if (fd < 0) {
        dial_failed(L, c, net_now());
        return;
    }
    // Sends on this socket give up after 5 seconds; without a limit, a peer that stops reading
    // could block the whole loop, which runs on one thread.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The connection is open while it is greeted: other threads see this peer held (not
    // live) rather than dial it a second time.
    c->fd = fd;
    net_peer_str(fd, c->peer);
    serve_publish_snapshot(L, net_now());
    // The slot gives the descriptor back for the greeting, so that release on a failure path never
    // wipes a slot that still holds an open socket.
    c->fd = -1;
    c->peer[0] = 0;
    net_version_info peer;
    int hs = dial_handshake(L, c, fd, &peer);
    // The handshake can take several seconds, so the time is read again before it is stored or
    // used for a retry.
    now = net_now();
    // The handshake may have adopted our address. Its host part is what addr_harvest_upto compares
    // with, to keep our own address out of the peer table.
    if (L->own_addr[0]) {
        char ip[80];
        snprintf(ip, sizeof ip, "%s", L->own_addr);
        char *colon = strrchr(ip, ':');
        if (colon) *colon = 0;
        self_ip_set(ip);
    }
    // Unlike other failures, this releases a peer-list slot too: it is no longer configured, so
    // later passes do not dial ourselves again.
    if (hs == 2) {
        close(fd);
        fprintf(stderr, "serve: %s:%u is ourselves (self-connect) — dropping self-seed\n",
                c->dial_host, (unsigned)c->port);
        if (!c->topup) idx_self_seed.store(1);
        idx_db_peers_drop_host(L->db, target);
        release(c);
        return;
    }
    if (hs != 1 || serve_stopped(L)) {
        close(fd);
        // A completed greeting that a stop cut short is closed without being counted as a failure.
        if (hs != 1) dial_failed(L, c, now);
        return;
    }
    char ptext[NET_PEER_TEXT];
    net_peer_str(fd, ptext);
    char phost[80];
    snprintf(phost, sizeof phost, "%s", ptext);
    char *colon = strrchr(phost, ':');
    if (colon) *colon = 0;
    // A node connected in meanwhile (it says where it takes connections) is not dialled twice.
    for (int i = 0; i < SERVE_SLOTS; i++) {
        const serve_conn *o = &L->slots[i];
        if (o == c || o->fd < 0) continue;
        char oh[80];
        serve_host_of(o, oh, sizeof oh);
        // For a dial to port 9000, a connected peer on the same host is a duplicate if its port is
        // 9000 or unknown (0). One at 9001 is another node, and -1 (takes no connections) matches
        // no port.
        const int np = serve_node_port(o);
        if (strcmp(oh, phost) == 0 && (np == 0 || np == c->port)) {
            fprintf(stderr, "serve: %s is %s — already connected, dropping duplicate\n",
                    c->dial_host, ptext);
            close(fd);
            if (transient)
                release(c);
            else
                c->next_dial = now + 60;
            return;
        }
    }
    const char *agent = peer.has_agent ? peer.agent : "";
    // Only the greeting shows whether a mesh candidate runs this application. Peer-list and top-up
    // slots keep peers with any agent.
    if (c->mesh_seat && !is_mesh_agent(agent)) {
        char t[96];
        try_text(t, sizeof t, c);
        idx_db_peer_tried(L->db, t, now);
        fprintf(stderr, "serve: feeler unmarked — release %s (agent %s)\n", ptext,
                agent[0] ? agent : "(none)");
        close(fd);
        release(c);
        return;
    }
    // From here the slot owns the socket, and with handshaken set the message handlers treat it as
    // a live peer.
    c->fd = fd;
    c->magic = L->coin->magic;
    c->handshaken = 1;
    c->version_sent = 1;
    c->last_recv = now;
    c->last_ping = 0;
    c->start_height = peer.has_height ? peer.start_height : 0;
    snprintf(c->peer, sizeof c->peer, "%s", ptext);
    snprintf(c->addr, sizeof c->addr, "%.45s", phost);
    snprintf(c->agent, sizeof c->agent, "%s", agent);
    // Comes after start_height is set, which opens the record, and before serve_ask, which looks
    // the peer up by tip_key.
    serve_tip_greeted(c);
    idx_db_peer_seen(L->db, ptext, (int64_t)peer.services, agent, now);
    // A feeler that proved to be a mesh node becomes a full seat, which lets mesh_seats send out
    // the next feeler.
    c->feeler = 0;
    fprintf(stderr, "serve: dialed %s (agent %s)%s%s\n", ptext, agent[0] ? agent : "(none)",
            c->mesh_seat ? "  [mesh]" : "", c->topup ? "  [chain]" : "");
    const peer_ask ask = serve_ask(L, c, PEER_ASK_GREETED);
    if (is_mesh_agent(agent) && !c->mesh_link && !mesh_on_host(L->slots, c, phost, c->port)) serve_call_up(L, c);
    // The ask was decided before the up hook ran, and the hook or a send may have dropped the
    // connection since, so fd is tested again before each use.
    if (ask.dngetaddr && c->fd >= 0) serve_send_dngetaddr(c, now);
    if (c->fd >= 0 && L->listen_fd >= 0 && L->own_addr[0] && !c->self_announced)
        serve_announce_self(L, c);
    if (ask.getblocks) serve_send_getblocks(L, c);
}

// Holds at most 8 seats, adding one per call. Below 7 full seats a confirmed node is preferred,
// and a new one is tried as a feeler only if none is seated and no confirmed one fits. With 7 full
// seats the eighth is kept for a feeler: 7 full and no feeler seats one, 7 full and one feeler
// returns early.
void mesh_seats(serve_loop *L) {
    int seats = 0, feelers = 0, full = 0;
    serve_conn *free_slot = nullptr;
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *c = &L->slots[i];
        if (c->mesh_seat) {
            seats++;
            if (c->feeler)
                feelers++;
            else
                full++;
        }
        if (!free_slot && c->fd < 0 && !c->configured) free_slot = c;
    }
    if (seats > 7 || !free_slot) return;
    int64_t now = net_now();
    static thread_local char cands[64][IDX_PEER_ADDR];
    if (full > 6) {
        if (feelers == 0) {
            int n = idx_db_peers_dnet_new(L->db, cands, 64, now - 3600);
            mesh_try_seat(L, free_slot, cands, n, 1);
        }
        return;
    }
    int n = idx_db_peers_dnet_confirmed(L->db, cands, 64, now - 600);
    if (mesh_try_seat(L, free_slot, cands, n, 0)) return;
    if (feelers == 0) {
        n = idx_db_peers_dnet_new(L->db, cands, 64, now - 3600);
        mesh_try_seat(L, free_slot, cands, n, 1);
    }
}

void overlay_requests(serve_loop *L) {
    int64_t now = net_now();
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *c = &L->slots[i];
        if (c->fd >= 0 && c->handshaken && serve_ask(L, c, PEER_ASK_TURN).dngetaddr) serve_send_dngetaddr(c, now);
    }
}

}  // namespace

void serve_own_vote(serve_loop *L, const char *addr, const char *reporter) {
    // Needs the same text from two different hosts. If A claims X, it is stored; A claiming X
    // again changes nothing; B claiming X adopts it. After that no vote is counted, so the address
    // stays as adopted.
    if (L->own_addr[0] || !addr || !*addr || !reporter) return;
    for (int i = 0; i < L->nvotes; i++) {
        own_vote &v = L->votes[i];
        if (strcmp(v.addr, addr) != 0) continue;
        if (strcmp(v.reporter, reporter) == 0) return;
        snprintf(L->own_addr, sizeof L->own_addr, "%s", addr);
        char ip[80];
        snprintf(ip, sizeof ip, "%s", addr);
        char *colon = strrchr(ip, ':');
        if (colon) *colon = 0;
        self_ip_set(ip);
        fprintf(stderr, "serve: own address %s (seen by %s and %s)\n", addr, v.reporter, reporter);
        return;
    }
    // With eight claims waiting, the oldest is discarded, so single claims that nobody repeats
    // cannot block new ones.
    if (L->nvotes == 8) {
        memmove(&L->votes[0], &L->votes[1], sizeof(own_vote) * 7);
        L->nvotes = 7;
    }
    own_vote &v = L->votes[L->nvotes++];
    snprintf(v.addr, sizeof v.addr, "%s", addr);
    snprintf(v.reporter, sizeof v.reporter, "%s", reporter);
}

// Takes the first candidate that passes every check and returns 1, or 0 when none does. The slot
// must be free, since release wipes it. Nothing is dialed here: next_dial 0 makes the seat due at
// once for serve_dial_steps.
int mesh_try_seat(serve_loop *L, serve_conn *slot, char (*cands)[80], int count, int feeler) {
    int64_t now = net_now();
    for (int i = 0; i < count; i++) {
        char host[80];
        uint16_t port = net_split_host(cands[i], host, sizeof host, L->coin->port);
        // No port is passed, so any node on that host rules the candidate out, which is stricter
        // than the check in dial_slot.
        if (!host[0] || conn_host_live(L->slots, nullptr, host)) continue;
        if (host_is_self(host, L->own_addr)) continue;
        if (net_policy_banned(host, now)) continue;
        char pre[80];
        two_components(cands[i], pre, sizeof pre);
        // Spreads the mesh seats over networks: a candidate sharing its first two address parts
        // with a seated one is passed over. Text with fewer than two dots gives an empty prefix
        // and skips this test.
        int near = 0;
        for (int k = 0; k < SERVE_SLOTS && pre[0] && !near; k++) {
            const serve_conn *o = &L->slots[k];
            near = o->mesh_seat && strncmp(o->dial_host, pre, strlen(pre)) == 0;
        }
        if (near) continue;
        release(slot);
        slot->configured = 1;
        slot->mesh_seat = 1;
        slot->feeler = feeler;
        snprintf(slot->dial_host, sizeof slot->dial_host, "%s", host);
        slot->port = port;
        slot->next_dial = 0;
        slot->magic = L->coin->magic;
        // A host name leaves addr empty until dial_slot resolves it.
        if (net_is_numeric(host)) snprintf(slot->addr, sizeof slot->addr, "%.45s", host);
        fprintf(stderr, "serve: seating %s %s:%u\n", feeler ? "feeler" : "mesh", host,
                (unsigned)port);
        return 1;
    }
    return 0;
}

// Adds at most one slot per call, and only while fewer than 8 slots besides the mesh seats are
// configured.
void chain_topup(serve_loop *L) {
    int configured = 0;
    serve_conn *free_slot = nullptr;
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *c = &L->slots[i];
        if (c->configured && !c->mesh_seat) configured++;
        if (!free_slot && c->fd < 0 && !c->configured) free_slot = c;
    }
    if (configured > 7 || !free_slot) return;
    uint64_t turn = s_topup_turn.fetch_add(1);
    int64_t now = net_now();
    static thread_local idx_peer_pick picks[32];
    for (int pass = 0; pass < 2; pass++) {
        // An even turn asks with good = 1 first and then 0, an odd turn the other way round. The
        // second pass runs only if the first placed nobody.
        int good = (int)((turn + (uint64_t)pass) % 2 == 0);
        int n = idx_db_peers_select(L->db, picks, 32, good);
        for (int i = 0; i < n; i++) {
            const idx_peer_pick &p = picks[i];
            // Passes over a peer whose latest try came after its last success and is less than 600
            // seconds old. With last_good 1000 and last_try 1500, it is skipped at 2000 (500
            // seconds) and eligible at 2100 (600).
            if (!(p.last_good >= p.last_try || now - p.last_try > 599)) continue;
            char host[80];
            uint16_t port = net_split_host(p.addr, host, sizeof host, L->coin->port);
            if (!host[0] || conn_host_live(L->slots, nullptr, host)) continue;
            // Compares with both the configured name and its resolved address, so a peer-list host
            // given by name is recognised when the table holds its number.
            int held = 0;
            for (int k = 0; k < SERVE_SLOTS && !held; k++) {
                const serve_conn *o = &L->slots[k];
                held = o->configured && (strcmp(o->dial_host, host) == 0 || strcmp(o->addr, host) == 0);
            }
            if (held) continue;
            if (host_is_self(host, L->own_addr)) continue;
            if (net_policy_banned(host, now)) continue;
            char pre[80];
            two_components(host, pre, sizeof pre);
            // Checked against all configured slots, mesh seats and the peer list included, whereas
            // mesh_try_seat compares with mesh seats only.
            int near = 0;
            for (int k = 0; k < SERVE_SLOTS && pre[0] && !near; k++) {
                const serve_conn *o = &L->slots[k];
                near = o->configured && strncmp(o->dial_host, pre, strlen(pre)) == 0;
            }
            if (near) continue;
            release(free_slot);
            free_slot->configured = 1;
            free_slot->topup = 1;
            snprintf(free_slot->dial_host, sizeof free_slot->dial_host, "%s", host);
            free_slot->port = port;
            free_slot->magic = L->coin->magic;
            if (net_is_numeric(host)) snprintf(free_slot->addr, sizeof free_slot->addr, "%.45s", host);
            return;
        }
    }
}

// Slots are filled first, so a new seat or top-up can be dialed in the same pass. The slots are
// then walked from 0.
void serve_dial_steps(serve_loop *L) {
    mesh_seats(L);
    overlay_requests(L);
    chain_topup(L);
    int64_t start = mono_ms();
    for (int i = 0; i < SERVE_SLOTS; i++) {
        if (serve_stopped(L)) return;
        // Tested only between dials, so one slow dial can run past the budget. Slots not reached
        // stay due, and those that just failed have a later next_dial or are free, so the next
        // pass gets further.
        if (mono_ms() - start > DIAL_PASS_BUDGET_MS) return;
        serve_conn *c = &L->slots[i];
        if (!c->configured || c->fd >= 0 || c->next_dial > net_now()) continue;
        dial_slot(L, c);
        serve_publish_snapshot(L, net_now());  // the dial's outcome, not its greeting
    }
}
