// The serve loop: start, timers, listener, inbound handshakes, drops and the snapshot.
#include "indexer/serve.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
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
#include "indexer/chaindb_verify.h"
#include "indexer/coins.h"
#include "indexer/mempool.h"
#include "indexer/p2p_wire.h"
#include "indexer/policy.h"
#include "indexer/serve_internal.h"
#include "indexer/serve_store.h"
#include "indexer/snapshot.h"

// idx_serve stores its caller's hooks here before it opens the db. The struct stays the caller's;
// only the pointer is kept.
std::atomic<const mesh_hooks *> g_serve_mesh{nullptr};

namespace {
std::atomic<int64_t> s_last_capline{0};  // host-cap line, at most once a minute per process

int starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}
}  // namespace

// A null stop flag means the loop is never told to stop.
int serve_stopped(const serve_loop *L) { return L->stop && L->stop->load() != 0; }

// The slot's numeric address when it has one, else the peer text up to its last colon, so
// "host:9000" gives "host".
void serve_host_of(const serve_conn *c, char *out, size_t cap) {
    if (c->addr[0]) {
        snprintf(out, cap, "%s", c->addr);
        return;
    }
    snprintf(out, cap, "%s", c->peer);
    char *colon = strrchr(out, ':');
    if (colon) *colon = 0;
}

// 1 when the peer text is host followed by ":".
static int peer_is_host(const char *peer, const char *host) {
    size_t hl = strlen(host);
    return hl && strncmp(peer, host, hl) == 0 && peer[hl] == ':';
}

// The port the node behind a connected slot takes connections at: the one we dialled, else
// the one it said; 0 when unknown (a peer that said nothing, or whose greeting is under way),
// -1 when it takes none (one of ours that says nothing: a sync run's short connection, or an
// instance without a listener).
int serve_node_port(const serve_conn *c) {
    // For an inbound slot the port in the peer text is the source port of that connection, which
    // says nothing about where the node listens, so it is not used here.
    if (c->configured) return c->port;
    if (c->listen_port) return c->listen_port;
    return c->handshaken && starts_with(c->agent, "/vexonet-") ? -1 : 0;
}

// Whether a slot other than ignore is connected to host, or is configured for it and not connected
// at the moment. Port 0 asks about the host alone. With a port given, a connected node whose port
// is unknown (0) still counts as a match, while one that takes no connections (-1) does not.
int conn_host_live(const serve_conn *slots, const serve_conn *ignore, const char *host, uint16_t port) {
    if (!host || !*host) return 0;
    for (int i = 0; i < SERVE_SLOTS; i++) {
        const serve_conn *c = &slots[i];
        if (c == ignore) continue;
        if (c->fd >= 0) {
            char h[80];
            snprintf(h, sizeof h, "%s", c->peer);
            char *colon = strrchr(h, ':');
            if (colon) *colon = 0;
            const int np = serve_node_port(c);
            if (strcmp(h, host) == 0 && (!port || np == 0 || np == port)) return 1;
        } else if (c->configured && (strcmp(c->dial_host, host) == 0 || strcmp(c->addr, host) == 0) &&
                   (!port || c->port == port)) {
            return 1;
        }
    }
    return 0;
}

void serve_tip_greeted(serve_conn *c) {
    if (c->tip_key[0] || !c->peer[0]) return;
    if (!c->configured && c->listen_port) {
        char host[80];
        serve_host_of(c, host, sizeof host);
        snprintf(c->tip_key, sizeof c->tip_key, "%.72s:%u", host, (unsigned)c->listen_port);
    } else {
        snprintf(c->tip_key, sizeof c->tip_key, "%s", c->peer);
    }
    peer_tip_open(c->tip_key);
    peer_tip_raise(c->tip_key, PEER_TIP_GREETED, c->start_height > 0 ? c->start_height : 0);
    c->line_told = -1;
}

// Compares IPv4 addresses, not text. Our side is own_addr without its port, or the address from
// self_ip_get when that is empty, and it must be numeric. A numeric host is compared directly; a
// name is resolved, which can block the caller, and one matching address is enough. An unknown own
// address or a failed lookup gives 0.
int host_is_self(const char *host, const char *own_addr) {
    if (!host || !*host) return 0;
    char own[80];
    if (own_addr && *own_addr) {
        snprintf(own, sizeof own, "%s", own_addr);
        char *colon = strrchr(own, ':');
        if (colon) *colon = 0;
    } else {
        char ip[16];
        self_ip_get(ip);
        snprintf(own, sizeof own, "%s", ip);
    }
    if (!own[0]) return 0;
    in_addr want{};
    if (inet_pton(AF_INET, own, &want) != 1) return 0;
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1) return a.s_addr == want.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return 0;
    int hit = 0;
    // The hints ask for AF_INET only, which is what makes the cast to sockaddr_in valid.
    for (addrinfo *ai = res; ai && !hit; ai = ai->ai_next)
        hit = ((sockaddr_in *)ai->ai_addr)->sin_addr.s_addr == want.s_addr;
    freeaddrinfo(res);
    return hit;
}

// Whether a slot other than self already holds the mesh link to the node at host. Nodes sharing an
// address are told apart only when both ports are known: a link to port 9000 does not stand in the
// way of port 9001, but it does when either port is unknown or none.
int mesh_on_host(const serve_conn *slots, const serve_conn *self, const char *host, int port) {
    if (!host || !*host) return 0;
    for (int i = 0; i < SERVE_SLOTS; i++) {
        const serve_conn *c = &slots[i];
        if (c == self || c->fd < 0 || !c->mesh_link) continue;
        if (strcmp(c->addr, host) != 0 && !peer_is_host(c->peer, host)) continue;
        const int np = serve_node_port(c);
        if (port <= 0 || np <= 0 || np == port) return 1;
    }
    return 0;
}

// Splits the list at commas into at most max entries and returns how many were stored. Empty
// entries are dropped silently, so "a,,b" gives two.
int serve_peer_list(const char *list, char (*out)[80], int max) {
    if (!list) return 0;
    int n = 0;
    const char *p = list;
    while (*p && n < max) {
        const char *e = strchr(p, ',');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        // Only whole entries inside the first 511 characters count.
        if ((size_t)(p - list) + len > 511) break;
        // A row holds 79 characters and the terminator. A longer entry is skipped whole, since a
        // shortened one would name another host, and it uses up no row.
        if (len >= 80) {
            fprintf(stderr, "serve: peer list entry of %zu characters skipped\n", len);
        } else if (len > 0) {
            memcpy(out[n], p, len);
            out[n][len] = 0;
            n++;
        }
        if (!e) break;
        p = e + 1;
    }
    return n;
}

// Does nothing for a slot that is closed, marked for dropping or without a network magic, so
// callers need not test for these. It is also the send function handed to the mesh hooks.
void serve_mesh_send(serve_conn *c, const char *command, const uint8_t *payload, size_t len) {
    if (!c || c->fd < 0 || c->drop_pending || !c->magic) return;
    net_send(c->fd, net_magic_u32(c->magic), command, payload, len);
}

// Offers the connection to the mesh hooks; a non-null result becomes the slot's link. A refusal is
// remembered, so the relink pass, which runs about once a second, does not offer the same
// connection over and over.
void serve_call_up(serve_loop *L, serve_conn *c) {
    if (!L->hooks || !L->hooks->up || c->mesh_link) return;
    c->mesh_link = L->hooks->up(L->hooks->user, c, serve_mesh_send);
    if (!c->mesh_link) c->mesh_up_refused = 1;
}

// One node holds one mesh link. When its connection goes (another instance's sync run,
// whose short connection may be greeted before that instance's serve loop), the link
// passes to another connection of that node that runs this application.
static void serve_mesh_relink(serve_loop *L) {
    if (!L->hooks || !L->hooks->up) return;
    // The cap of 16 links covers inbound slots only; configured ones are exempt. The count is
    // raised as links are made below, so one pass cannot overshoot it.
    int inbound_links = 0;
    for (int i = 0; i < SERVE_SLOTS; i++) {
        const serve_conn *o = &L->slots[i];
        if (o->fd >= 0 && !o->configured && o->mesh_link) inbound_links++;
    }
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *c = &L->slots[i];
        if (c->fd < 0 || !c->handshaken || c->drop_pending || c->mesh_link || c->mesh_up_refused ||
            !starts_with(c->agent, "/vexonet-"))
            continue;
        char host[80];
        serve_host_of(c, host, sizeof host);
        if (mesh_on_host(L->slots, c, host, serve_node_port(c))) continue;
        if (!c->configured && inbound_links >= 16) continue;
        serve_call_up(L, c);
        if (c->mesh_link && !c->configured) inbound_links++;
    }
}

void serve_send_dngetaddr(serve_conn *c, int64_t now) {
    serve_mesh_send(c, "dngetaddr", nullptr, 0);
    c->dngetaddr_sent = 1;
    c->last_dngetaddr = now;
}

// Sends an addr message with a single entry: our address, the services and the current time. When
// the address cannot be encoded nothing is sent and self_announced stays clear, so a later call
// may try again.
void serve_announce_self(serve_loop *L, serve_conn *c) {
    uint8_t buf[1 + NET_ADDR_ENTRY];
    size_t pos = 0;
    put_varint(buf, &pos, 1);
    if (!addr_entry(buf, &pos, sizeof buf, L->own_addr, L->services, (uint32_t)net_now()))
        return;
    serve_mesh_send(c, "addr", buf, pos);
    c->self_announced = 1;
    fprintf(stderr, "serve: announced self %s to %s\n", L->own_addr, c->peer);
}

// The tip record is opened for any peer, while the peer table and the mesh link are only for
// agents that start with the application's prefix. The link is settled before addresses are asked
// for or our own is announced, and both of those are left out once the slot is marked for
// dropping.
void serve_after_handshake_inbound(serve_loop *L, serve_conn *c) {
    serve_tip_greeted(c);
    int mesh = starts_with(c->agent, "/vexonet-");
    fprintf(stderr, "serve: inbound %s (agent %s)%s\n", c->peer, c->agent[0] ? c->agent : "(none)",
            mesh ? "  [mesh]" : "");
    int64_t now = net_now();
    char host[80];
    serve_host_of(c, host, sizeof host);
    // Recorded under the coin's usual port, because the port in the peer text is only the source
    // port of this connection.
    if (mesh && c->peer[0])
        idx_db_peer_touch_agent(L->db, host, L->coin->port, c->agent, now);
    if (mesh && !c->mesh_link) {
        int links = 0;
        for (int i = 0; i < SERVE_SLOTS; i++) {
            const serve_conn *o = &L->slots[i];
            if (o->fd >= 0 && !o->configured && o->mesh_link) links++;
        }
        // Same cap and same one-link-per-node rule as the relink pass. A slot passed over here is
        // not marked as refused, so that pass can still pick it up when a link goes away.
        if (links < 16 && !mesh_on_host(L->slots, c, host, serve_node_port(c))) serve_call_up(L, c);
    }
    if (!c->drop_pending && serve_ask(L, c, PEER_ASK_GREETED).dngetaddr) serve_send_dngetaddr(c, now);
    if (L->listen_fd >= 0 && L->own_addr[0] && !c->self_announced && !c->drop_pending)
        serve_announce_self(L, c);
}

static void set_send_timeout(int fd) {
    // A peer that stops reading must not block the loop forever in a send.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Takes one waiting connection into a free slot and returns its index, or -1 when none was taken.
// A refused socket is closed before any slot is touched. Slots of configured peers are passed over
// even while closed, so inbound connections cannot use up the places kept for dialling.
int serve_accept(serve_loop *L) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int fd = accept4(L->listen_fd, (sockaddr *)&ss, &sl, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    set_send_timeout(fd);
    int64_t now = net_now();
    char ip[46] = "";
    unsigned port = 0;
    if (ss.ss_family == AF_INET) {
        auto *a = (sockaddr_in *)&ss;
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        port = ntohs(a->sin_port);
    }
    if (ip[0] && net_policy_banned(ip, now)) {
        close(fd);
        return -1;
    }
    int same = 0, slot = -1;
    for (int i = 0; i < SERVE_SLOTS; i++) {
        const serve_conn *c = &L->slots[i];
        // Counts the host's connections in both directions, the ones we dialled included; with
        // three open, a fourth is refused.
        if (c->fd >= 0 && ip[0] && (strcmp(c->addr, ip) == 0 || peer_is_host(c->peer, ip))) same++;
        if (slot < 0 && c->fd < 0 && !c->configured) slot = i;
    }
    if (slot < 0 || same >= 3) {
        if (same >= 3) {
            int64_t last = s_last_capline.load();
            // One line a minute for the whole process, whichever host is refused: after a line at
            // second 100, a refusal at 159 is silent and one at 160 is printed. Zero means none
            // was printed yet.
            if (last == 0 || now - last >= 60) {
                s_last_capline.store(now);
                fprintf(stderr, "serve: %s:%u refused — host already connected (%d/host cap)\n", ip,
                        port, 3);
            }
        }
        close(fd);
        return -1;
    }
    // Only the fields below are set and the rest of the slot is used as it stands, so whoever
    // frees a slot must leave no handshake or mesh state of the old connection in it.
    serve_conn *c = &L->slots[slot];
    c->fd = fd;
    c->magic = L->coin->magic;
    // Starts the silence clock; without it the new connection would look stalled at the next
    // timeout check.
    c->last_recv = now;
    if (ip[0]) {
        snprintf(c->peer, sizeof c->peer, "%s:%u", ip, port);
        snprintf(c->addr, sizeof c->addr, "%s", ip);
    }
    return slot;
}

// Copies the connected and the configured slots, without gaps, into the loop's record buffer and
// publishes them. A configured peer that is down is listed too, with an empty peer and tip key so
// that text from an earlier connection does not show. For such a peer redial_in is the seconds
// left: next_dial 130 at time 100 gives 30, and a dial already due gives 0.
void serve_publish_snapshot(serve_loop *L, int64_t now) {
    conn_record *recs = L->recs;
    int n = 0;
    for (int i = 0; i < SERVE_SLOTS; i++) {
        const serve_conn *c = &L->slots[i];
        if (c->fd < 0 && !c->configured) continue;
        conn_record &r = recs[n++];
        memset(&r, 0, sizeof r);
        snprintf(r.peer, sizeof r.peer, "%s", c->fd >= 0 ? c->peer : "");
        if (c->configured) snprintf(r.dial_host, sizeof r.dial_host, "%s", c->dial_host);
        r.port = c->port;
        snprintf(r.agent, sizeof r.agent, "%s", c->agent);
        r.connected = c->fd >= 0;
        r.handshaken = c->handshaken;
        r.outbound = c->configured;
        r.mesh_seat = c->mesh_seat;
        r.mesh_link = c->mesh_link != nullptr;
        r.redial_in = (c->configured && c->fd < 0 && c->next_dial > now) ? c->next_dial - now : 0;
        snprintf(r.tip_key, sizeof r.tip_key, "%s", c->fd >= 0 ? c->tip_key : "");
    }
    conns_publish(recs, n);
}

// Silence and stall checks. A socket with unread bytes is read before it is judged: a long
// dialing pass may have kept the loop from reading it.
static void check_timeouts(serve_loop *L) {
    for (int i = 0; i < SERVE_SLOTS; i++) {
        serve_conn *c = &L->slots[i];
        if (c->fd < 0) continue;
        // Read anew for each slot, since reading or dropping an earlier one may have taken a
        // while.
        int64_t now = net_now();
        int64_t silent = now - c->last_recv;
        int would_drop = (c->handshaken && silent > 600) || (!c->handshaken && silent > 60);
        if (would_drop) {
            pollfd pf{c->fd, POLLIN, 0};
            // A zero wait only asks what is pending. An error or a hangup also counts as ready, so
            // the read deals with it, and a slot that stays silent is judged again in the next
            // pass.
            if (poll(&pf, 1, 0) > 0) {
                serve_read_slot(L, c);
                continue;
            }
        }
        if (c->handshaken && silent > 600) {
            fprintf(stderr, "serve: %s silent %lds — dropping dead conn\n", c->peer, (long)silent);
            serve_drop(c, L->hooks);
        } else if (c->handshaken && silent > 120 && now - c->last_ping > 120) {
            // A peer that never answers is pinged after about 121, 242, 363 and 484 seconds of
            // silence and dropped once the silence passes 600.
            uint8_t nonce[8];
            // The slot number sits above bit 48, far over the clock's bits, so slots pinged in the
            // same second get different nonces.
            uint64_t v = (uint64_t)now ^ ((uint64_t)i << 48);
            for (int k = 0; k < 8; k++) nonce[k] = (uint8_t)(v >> (8 * k));
            serve_mesh_send(c, "ping", nonce, 8);
            c->last_ping = now;
        } else if (!c->handshaken && silent > 60) {
            fprintf(stderr, "serve: %s stalled in handshake %lds — dropping\n",
                    c->peer[0] ? c->peer : "(inbound)", (long)silent);
            serve_drop(c, L->hooks);
        }
    }
}

// Runs the loop until stop is set, then returns 0. It returns -1 when the coin is unknown, the db
// does not open, or the loop's memory or the listening socket cannot be had. A port that cannot be
// bound is no failure: the loop then only dials. The hooks and the stop flag are used throughout,
// so both must outlive the call.
int idx_serve(const char *coin_code, const char *db_path, uint16_t listen_port, const char *peers,
              std::atomic<int> *stop, const mesh_hooks *hooks) {
    // Writing to a socket the peer has closed would otherwise end the process; with the signal
    // ignored the send fails instead.
    signal(SIGPIPE, SIG_IGN);
    const idx_coin *coin = idx_coin_find(coin_code);
    if (!coin) return -1;
    g_serve_mesh.store(hooks);
    self_nonce_gen();
    mempool_set_clock(net_now);  // pool ages and the hourly sweep read the same clock
    sqlite3 *db = idx_db_open(db_path);
    if (!db) return -1;
    // Damage is found before the loop's first write; a damaged file is then kept from its
    // writes (the name projection alone is rebuilt by the sync).
    char fault[300];
    if (!idx_verdict_ok(idx_chaindb_check_file(db, 0, nullptr)) && idx_db_fault(fault, sizeof fault))
        fprintf(stderr, "serve: %s \xE2\x80\x94 no peer is recorded until it is repaired\n", fault);
    idx_db_fault_clear();
    idx_db_peers_scrub(db);

    auto *L = (serve_loop *)calloc(1, sizeof(serve_loop));
    if (!L) {
        idx_db_close(db);
        return -1;
    }
    L->coin = coin;
    L->db = db;
    L->hooks = hooks;
    L->stop = stop;
    L->listen_fd = -1;
    if (listen_port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            idx_db_close(db);
            free(L);
            return -1;
        }
        // Lets a restarted process bind the port while connections of the previous one are still
        // in TIME_WAIT.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listen_port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
            fprintf(stderr,
                    "serve: port %u already in use (a full node on this host?) — running "
                    "dial-only, no inbound\n",
                    (unsigned)listen_port);
            close(fd);
        } else {
            L->listen_fd = fd;
            L->listen_port = listen_port;
        }
    }
    char spath[1024];
    if (serve_store_path(db_path, coin_code, spath, sizeof spath)) L->store = serve_store_open(spath);
    // A service is offered only when the block store opened and reports a tip of 0 or higher;
    // otherwise the peers are told of none.
    L->services = (L->store && serve_store_tip(L->store) >= 0) ? 1024 : 0;
    uint8_t tiphash[32];
    int64_t h = 0;
    // Without a stored sync position the height stays at the zero calloc gave it.
    if (idx_db_load_sync(db, &h, tiphash) == 1) L->height = h;
    const char *agent = idx_sync_agent.load();
    if (L->listen_fd >= 0)
        fprintf(stderr, "serve: listening on 0.0.0.0:%u (agent %s, services 0x%llx)\n",
                (unsigned)L->listen_port, agent, (unsigned long long)L->services);
    else
        fprintf(stderr, "serve: dial-only (agent %s, services 0x%llx)\n", agent,
                (unsigned long long)L->services);

    // Zero is a valid descriptor, so the zeroed slots must be marked closed before anything scans
    // them.
    for (int i = 0; i < SERVE_SLOTS; i++) L->slots[i].fd = -1;
    char (*entries)[80] = L->entries;
    int ne = serve_peer_list(peers, entries, SERVE_SLOTS);
    // Configured peers take the first slots in list order, and what remains is for inbound
    // connections; a list that fills the slots leaves none. A next_dial of 0 lies before any clock
    // reading, so the first dial does not have to wait for a redial time.
    for (int i = 0; i < ne; i++) {
        serve_conn *c = &L->slots[i];
        c->configured = 1;
        c->port = net_split_host(entries[i], c->dial_host, sizeof c->dial_host, coin->port);
        c->next_dial = 0;
        c->magic = coin->magic;
        // For a name addr stays empty here, which is why conn_host_live compares dial_host as
        // well.
        if (net_is_numeric(c->dial_host)) snprintf(c->addr, sizeof c->addr, "%s", c->dial_host);
    }

    int64_t start = net_now();
    // The snapshot and the block announcements are due in the first pass, dialling after five
    // seconds and the sweep after an hour.
    L->t_5s = start + 5;
    L->t_hour = start + 3600;
    L->t_snapshot = start;
    L->t_2s = start;
    L->last_tip = serve_store_tip(L->store);

    pollfd *pfs = L->pfs;
    int *pidx = L->pidx;
    while (!serve_stopped(L)) {
        int64_t now = net_now();
        if (now >= L->t_snapshot) {
            // Relinked before publishing, so the snapshot already shows a link that has just
            // moved.
            serve_mesh_relink(L);
            serve_publish_snapshot(L, now);
            L->t_snapshot = now + 1;
        }
        if (now >= L->t_2s) {
            if (L->store) serve_announce_blocks(L);
            L->t_2s = now + 2;
        }
        if (now >= L->t_hour) {
            idx_db_peers_prune(L->db, now, 1209600, 4096);
            mempool_sweep(now);
            L->t_hour = now + 3600;
        }
        check_timeouts(L);
        // The clock is read again here and after dialling, because the timeout checks and the
        // dialling can take long. The five seconds count from the end of a dialling pass, which
        // leaves time for reading between two of them.
        if (net_now() >= L->t_5s) {
            serve_dial_steps(L);
            L->t_5s = net_now() + 5;
        }
        if (hooks && hooks->tick) hooks->tick(hooks->user);
        // The steps above may have taken a while, so a stop is looked for once more before
        // waiting.
        if (serve_stopped(L)) break;

        // pidx gives the slot behind each poll entry, -1 for the listener. The entries are rebuilt
        // in each pass, as slots open and close in between.
        int np = 0;
        if (L->listen_fd >= 0) {
            pfs[np] = pollfd{L->listen_fd, POLLIN, 0};
            pidx[np++] = -1;
        }
        for (int i = 0; i < SERVE_SLOTS; i++) {
            if (L->slots[i].fd < 0) continue;
            pfs[np] = pollfd{L->slots[i].fd, POLLIN, 0};
            pidx[np++] = i;
        }
        // A quarter second at most: a stop is seen promptly (the timers run on the clock).
        int r = poll(pfs, (nfds_t)np, 250);
        // A poll that fails at once would make the loop spin, so it pauses a tenth of a second; an
        // interrupted wait needs no pause.
        if (r < 0 && errno != EINTR) usleep(100000);
        if (r <= 0) continue;
        for (int k = 0; k < np; k++) {
            if (!pfs[k].revents) continue;
            if (pidx[k] < 0) {
                serve_accept(L);
                continue;
            }
            serve_conn *c = &L->slots[pidx[k]];
            // Handling an earlier entry may have closed this slot, so it is read only while it
            // still holds the descriptor that was polled.
            if (c->fd == pfs[k].fd) serve_read_slot(L, c);
        }
    }

    // Connections are dropped first, while the hooks, the store and the db are still usable. The
    // empty snapshot then takes the closed connections off the published list, and L goes last
    // because it holds the store and db handles.
    for (int i = 0; i < SERVE_SLOTS; i++)
        if (L->slots[i].fd >= 0) serve_drop(&L->slots[i], hooks);
    if (L->listen_fd >= 0) close(L->listen_fd);
    conns_publish(nullptr, 0);
    serve_store_close(L->store);
    idx_db_close(L->db);
    free(L);
    return 0;
}
