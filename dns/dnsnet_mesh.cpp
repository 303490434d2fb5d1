// The dns mesh: inventories of zone digests, requests for a name's ops, and the answers,
// over the serve loop's connections to mesh-capable peers. Mesh thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dns/dns_state.h"
#include "dns/dnsnet.h"
#include "ground/clock.h"

// Brings zone data into step between peers by comparing digests, with all state held in the one
// record M that dnsnet_init must set up first. dnsnet_up gives a connection a slot and sends it
// the full inventory. From then on dnsnet_msg hands messages to the handlers: a differing digest
// queues a request, drain_requests sends it at a set pace, and the answer's ops go through
// zs_state_admit. A name that gained an op is announced to the active peers, which may then ask in
// turn. dnsnet_tick retries held ops, repeats the inventory and drains the queue. Nothing here
// takes a lock, so calls must come from one thread.
struct dn_peer {
    serve_conn *conn;
    serve_send_fn send;
    int active;
    uint32_t credits;
    int64_t refill;  // 0: never refilled
    // Token buckets: answers to dnzget, dnzget sent by the paced queue, inventory entries.
    int get_tokens;
    int64_t get_at;
    int req_tokens;
    int64_t req_at;
    int ent_tokens;
    int64_t ent_at;
};

namespace {

// An op that zs_state_admit answered with -2, kept so that dnsnet_tick can try it again. The bytes
// are copied in, because the message they came from does not outlive its handler.
struct hold_entry {
    uint8_t op[ZS_OP_MAX];
    size_t len;  // 0 = free
    int64_t expiry;
};

// Collects inventory entries until a chunk is full. The array has room for DN_INV_CHUNK entries
// with the longest name, and inv_add flushes on reaching that count, so the next entry fits
// without a check of its own.
struct inv_builder {
    uint8_t entries[DN_INV_CHUNK * (1 + ZS_NAME_MAX + 32)];
    size_t len;
    int count;
    dn_peer *target;  // null: every active peer
};

struct request {
    int peer;
    char name[ZS_NAME_MAX + 1];
};

struct mesh_state {
    zs_state *store;
    zs_oracle oracle;
    int verbose;
    dn_misbehave_fn misbehave;
    dn_peer peers[DN_PEERS];
    // Re-ask times by "<peer>/<name>": at most DN_REASK entries; entries 60 s old are pruned
    // when it is full, and nothing more is recorded while it stays full.
    std::unordered_map<std::string, int64_t> reask;
    int64_t reask_pruned;
    hold_entry hold[DN_HOLD];
    // Two builders, so that announcing a single name cannot overwrite a full inventory that is
    // partly built.
    inv_builder inv_full, inv_one;
    uint8_t body[DN_DAT_BODY];
    size_t body_len;
    int body_count;
    // Sized for the largest answer: length byte, longest name, a count of up to 9 bytes and a full
    // body. on_zget therefore copies the body in without a further check.
    uint8_t frame[1 + ZS_NAME_MAX + 9 + DN_DAT_BODY];
    int64_t next_inv;
    int64_t last_throttle;
    int64_t last_rate_note;
    std::deque<request> queue;
    std::unordered_set<std::string> queued;  // "<peer>/<name>"
};

mesh_state *M = nullptr;

int slot_of(const dn_peer *p) { return (int)(p - M->peers); }

// The slot number is part of the key, so the same name can be pending with, or recently asked of,
// several peers independently.
std::string qkey(int peer, const char *name) { return std::to_string(peer) + "/" + name; }

// Whole seconds since the last refill add rate tokens each, up to burst.
void bucket(int *tokens, int64_t *at, int burst, int rate, int64_t now) {
    // A zero time marks a bucket that was never used and starts it full. dnsnet_up zeroes the
    // slot, which gives each new connection its whole burst.
    if (*at == 0) {
        *tokens = burst;
        *at = now;
    } else if (now > *at) {
        // With 3 tokens, rate 2, burst 10 and 4 seconds gone, the sum is 3 + 8 = 11 and is cut to
        // 10. The 64-bit arithmetic keeps a long idle time from overflowing before the cut.
        int64_t t = *tokens + (int64_t)rate * (now - *at);
        *tokens = t > burst ? burst : (int)t;
        *at = now;
    }
}

void score(dn_peer *p, int amount, const char *reason) {
    if (M->misbehave && p->conn) M->misbehave(p->conn, amount, reason);
}

void send_to(dn_peer *p, const char *cmd, const uint8_t *payload, size_t len) {
    if (p->active && p->send) p->send(p->conn, cmd, payload, len);
}

// Sends the count followed by the collected entries, then empties the builder for the next chunk.
// An empty builder sends nothing, so the final flush in inv_all is harmless when the last chunk
// was exactly full.
void inv_flush(inv_builder *b) {
    if (b->count == 0) return;
    uint8_t msg[9 + sizeof b->entries];
    int vl = zs_wvar(msg, (uint64_t)b->count);
    memcpy(msg + vl, b->entries, b->len);
    size_t n = (size_t)vl + b->len;
    if (b->target) {
        send_to(b->target, "dnzinv", msg, n);
    } else {
        for (dn_peer &p : M->peers)
            if (p.active) send_to(&p, "dnzinv", msg, n);
    }
    b->len = 0;
    b->count = 0;
}

// One entry is a length byte, the name without its ending zero, and the 32-byte digest: a 5-letter
// name takes 1 + 5 + 32 = 38 bytes. on_zinv reads the same layout.
void inv_add(inv_builder *b, const char *name) {
    size_t nl = strlen(name);
    if (nl < 1 || nl > ZS_NAME_MAX) return;
    uint8_t d[32];
    dns_state_digest(M->store, name, d);
    b->entries[b->len++] = (uint8_t)nl;
    memcpy(b->entries + b->len, name, nl);
    b->len += nl;
    memcpy(b->entries + b->len, d, 32);
    b->len += 32;
    if (++b->count >= DN_INV_CHUNK) inv_flush(b);
}

int collect_name(void *user, const char *name) {
    static_cast<std::vector<std::string> *>(user)->push_back(name);
    return 1;
}

// The full inventory to one peer, or to every active peer.
void inv_all(dn_peer *target) {
    std::vector<std::string> names;
    // The names are gathered first and digested afterwards, so no store lookup or send runs inside
    // the store's own walk.
    zs_state_names(M->store, collect_name, &names);
    inv_builder *b = &M->inv_full;
    b->len = 0;
    b->count = 0;
    b->target = target;
    for (const std::string &n : names) {
        // If the peer goes inactive during a flush, the digests of the remaining names are not
        // worked out for nothing.
        if (target && !target->active) break;
        inv_add(b, n.c_str());
    }
    inv_flush(b);
    b->target = nullptr;
}

const int64_t *reask_find(const std::string &key) {
    auto it = M->reask.find(key);
    return it == M->reask.end() ? nullptr : &it->second;
}

void reask_note(const std::string &key, int64_t now) {
    // A key that is already present is refreshed even when the table is full, since that does not
    // make it grow.
    if (M->reask.size() >= DN_REASK && !M->reask.count(key)) {
        if (now == M->reask_pruned) return;  // one walk a second at most
        M->reask_pruned = now;
        for (auto it = M->reask.begin(); it != M->reask.end();)
            it = now - it->second >= 60 ? M->reask.erase(it) : std::next(it);
        // The request has been sent either way. Without a note, on_zinv may ask this peer for the
        // name again before DN_REASK_SECONDS have passed.
        if (M->reask.size() >= DN_REASK) return;
    }
    M->reask[key] = now;
}

// Sends what the paced queue may send now: at most DN_REQ_RATE a second to each peer.
void drain_requests() {
    if (M->queue.empty()) return;
    int64_t now = net_now();
    // Requests whose peer has no tokens left are set aside in order, so one slow peer does not
    // hold up the others. Their keys stay in queued, which keeps the two containers in step.
    std::deque<request> keep;
    while (!M->queue.empty()) {
        request r = M->queue.front();
        M->queue.pop_front();
        dn_peer *p = &M->peers[r.peer];
        if (!p->active) {
            // The key must go together with the request, or enqueue_request would refuse this peer
            // and name from then on.
            M->queued.erase(qkey(r.peer, r.name));
            continue;
        }
        bucket(&p->req_tokens, &p->req_at, DN_REQ_RATE, DN_REQ_RATE, now);
        if (p->req_tokens <= 0) {
            keep.push_back(r);
            continue;
        }
        p->req_tokens--;
        uint8_t msg[1 + ZS_NAME_MAX];
        size_t nl = strlen(r.name);
        msg[0] = (uint8_t)nl;
        memcpy(msg + 1, r.name, nl);
        send_to(p, "dnzget", msg, 1 + nl);
        std::string key = qkey(r.peer, r.name);
        // The re-ask time counts from the sending, not from the queueing, so time spent waiting in
        // the queue does not use it up.
        reask_note(key, now);
        M->queued.erase(key);
    }
    M->queue.swap(keep);
}

void enqueue_request(int peer, const char *name, const std::string &key) {
    // A request beyond the limit is dropped silently. The name gets another chance when a later
    // inventory still shows a different digest.
    if ((int)M->queue.size() >= DN_REQ_QUEUE || M->queued.count(key)) return;
    request q{};
    q.peer = peer;
    snprintf(q.name, sizeof q.name, "%s", name);
    M->queue.push_back(q);
    M->queued.insert(key);
}

void on_zinv(dn_peer *p, const uint8_t *pl, size_t n) {
    size_t pos = 0;
    uint64_t count = 0;
    if (!zs_rvar(pl, n, &pos, &count)) return;
    // An excessive count costs the peer 20 points and the whole message is ignored. A malformed
    // entry further on only ends the reading, and requests already queued from earlier entries
    // stay.
    if (count > DN_INV_MAX) {
        score(p, 20, "zinv count");
        return;
    }
    int64_t now = net_now();
    int peer = slot_of(p);
    bucket(&p->ent_tokens, &p->ent_at, DN_ENTRY_BURST, DN_ENTRY_RATE, now);
    uint64_t dropped = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (pos >= n) break;
        size_t nl = pl[pos];
        if (nl < 1 || nl > ZS_NAME_MAX || pos + 1 + nl + 32 > n) break;
        char name[ZS_NAME_MAX + 1];
        memcpy(name, pl + pos + 1, nl);
        name[nl] = 0;
        const uint8_t *digest = pl + pos + 1 + nl;
        pos += 1 + nl + 32;
        if (!zs_name_valid(name, nl)) continue;
        if (p->ent_tokens <= 0) {
            // The current entry is counted as left over too: with a count of 100 and the tokens
            // gone at i = 40, 60 entries are dropped.
            dropped = count - i;
            break;
        }
        // Each entry with a valid name costs a token, even if it turns out to need no request,
        // because the owner lookup and the digest below are the work being limited.
        p->ent_tokens--;
        std::string key = qkey(peer, name);
        // The cheap set lookup comes before the owner lookup and the digest, so a name already
        // waiting costs neither.
        if (M->queued.count(key)) continue;
        uint8_t owner[20];
        if (M->oracle.owner(M->oracle.ctx, name, owner) != 1) continue;
        uint8_t mine[32];
        dns_state_digest(M->store, name, mine);
        if (memcmp(mine, digest, 32) == 0) continue;
        const int64_t *asked = reask_find(key);
        if (asked && now - *asked < DN_REASK_SECONDS) continue;
        enqueue_request(peer, name, key);
    }
    if (dropped && now - M->last_rate_note >= 10) {
        M->last_rate_note = now;
        fprintf(stderr, "dnsnet: inventory over rate, %llu entries left\n",
                (unsigned long long)dropped);
    }
    drain_requests();
}

// Appends one op, led by its length, to the answer body. An op that does not fit returns 0 with
// body and count untouched, so the count sent later matches the ops really copied.
int dat_cb(void *, const uint8_t *, size_t, int, uint32_t, const uint8_t *op, size_t op_len) {
    uint8_t v[9];
    int vl = zs_wvar(v, op_len);
    if (M->body_len + (size_t)vl + op_len > DN_DAT_BODY) return 0;
    memcpy(M->body + M->body_len, v, (size_t)vl);
    memcpy(M->body + M->body_len + vl, op, op_len);
    M->body_len += (size_t)vl + op_len;
    M->body_count++;
    return 1;
}

// The name a zget or zdat payload starts with (length byte, then the name): its length, 0 when malformed.
size_t lead_name(const uint8_t *pl, size_t n, char name[ZS_NAME_MAX + 1]) {
    if (n < 1) return 0;
    size_t nl = pl[0];
    if (nl < 1 || nl > ZS_NAME_MAX || 1 + nl > n) return 0;
    memcpy(name, pl + 1, nl);
    name[nl] = 0;
    return zs_name_valid(name, nl) ? nl : 0;
}

void on_zget(dn_peer *p, const uint8_t *pl, size_t n) {
    char name[ZS_NAME_MAX + 1];
    size_t nl = lead_name(pl, n, name);
    if (!nl) return;
    bucket(&p->get_tokens, &p->get_at, DN_GET_BURST, DN_GET_RATE, net_now());
    // A peer over its rate gets no answer at all, and no penalty either.
    if (p->get_tokens <= 0) return;
    p->get_tokens--;
    M->body_len = 0;
    M->body_count = 0;
    uint8_t *clr = nullptr;
    size_t clen = 0;
    // The clear op is put in before the ops of the walk, so it has first claim on the space in the
    // body. The store hands over the buffer, which is freed here once copied.
    if (zs_state_clear_get(M->store, name, &clr, &clen) == 1 && clr) {
        dat_cb(nullptr, nullptr, 0, ZS_CLEAR, 0, clr, clen);
        free(clr);
    }
    zs_state_iter(M->store, name, dat_cb, nullptr);
    size_t pos = 0;
    M->frame[pos++] = (uint8_t)nl;
    memcpy(M->frame + pos, name, nl);
    pos += nl;
    pos += (size_t)zs_wvar(M->frame + pos, (uint64_t)M->body_count);
    memcpy(M->frame + pos, M->body, M->body_len);
    pos += M->body_len;
    send_to(p, "dnzdat", M->frame, pos);
}

void throttle_note(uint64_t left, int64_t now) {
    if (left && now - M->last_throttle >= 10) {
        M->last_throttle = now;
        fprintf(stderr, "dnsnet: ecdsa throttle leftover %llu ops\n", (unsigned long long)left);
    }
}

// Keeps a copy for DN_HOLD_SECONDS. An op already held is not added again and keeps its first
// expiry; when no slot is free the new op is dropped.
void hold_push(const uint8_t *op, size_t len) {
    if (len == 0 || len > ZS_OP_MAX) return;
    for (hold_entry &h : M->hold)
        if (h.len == len && memcmp(h.op, op, len) == 0) return;
    for (hold_entry &h : M->hold)
        if (h.len == 0) {
            memcpy(h.op, op, len);
            h.len = len;
            h.expiry = net_now() + DN_HOLD_SECONDS;
            return;
        }
}

// Decides by the wording of the refusal whether an op costs its sender a credit. The texts must
// match those zs_state_admit writes, so a change of wording there changes the accounting here.
int free_refusal(const char *why) {
    return strstr(why, "malformed") || strstr(why, "invalid name") || strstr(why, "name unowned") ||
           strstr(why, "signer is not the owner") || strstr(why, "chain db unreadable");
}

void on_zdat(dn_peer *p, const uint8_t *pl, size_t n) {
    char name[ZS_NAME_MAX + 1];
    size_t nl = lead_name(pl, n, name);
    if (!nl) return;
    size_t pos = 1 + nl;
    uint64_t count = 0;
    if (!zs_rvar(pl, n, &pos, &count)) return;
    if (count >= 65) {
        score(p, 20, "zdat count");
        return;
    }
    int64_t now = net_now();
    if (p->refill == 0) {
        p->credits = DN_CREDITS;
        p->refill = now;
    } else if (now - p->refill >= 1) {
        // A full second adds DN_CREDITS, which is also the cap, so any whole second since the last
        // refill restores the full allowance.
        uint64_t c = p->credits + (uint64_t)DN_CREDITS * (uint64_t)(now - p->refill);
        p->credits = c > DN_CREDITS ? (uint32_t)DN_CREDITS : (uint32_t)c;
        p->refill = now;
    }
    int admitted = 0, nonowner = 0, throttled = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t ol = 0;
        if (!zs_rvar(pl, n, &pos, &ol) || ol < 1 || ol > ZS_OP_MAX || pos + ol > n) break;
        const uint8_t *op = pl + pos;
        pos += (size_t)ol;
        // Checked for each op, because the peer may have gone inactive through a penalty in an
        // earlier turn, or may have come in with its credits already spent.
        if (!p->active || p->credits == 0) {
            throttle_note(count - i, now);
            throttled = 1;
            break;
        }
        zs_op parsed;
        if (!zs_state_op_parse(op, (size_t)ol, &parsed)) continue;
        // An op must be for the name the message opened with. Others are passed over before the
        // costlier admission and cost no credit.
        if (parsed.name_len != nl || memcmp(parsed.name, name, nl) != 0) continue;
        char err[128] = "";
        int r = zs_state_admit(M->store, M->oracle, ZS_OP_MAX, ZS_SCOPE_DNS, op, (size_t)ol, err,
                               sizeof err);
        if (r == 1) admitted++;
        // Accepted ops, held ops and refusals outside free_refusal's list each cost a credit.
        if (r == 1 || r == -2 || (r == 0 && !free_refusal(err)))
            if (p->credits > 0) p->credits--;
        if (r == 0 && M->verbose) fprintf(stderr, "dnsnet: reject %s: %s\n", name, err);
        // At most 20 points a message, one for each op not signed by the owner.
        if (r == 0 && strstr(err, "signer is not the owner") && nonowner < 20) {
            nonowner++;
            score(p, 1, "non-owner op");
        }
        if (r == -2) hold_push(op, (size_t)ol);
        // Only ops still unread count as cut short. With a count of 10 and the last credit spent
        // at i = 3, 6 are left; spent at i = 9, the answer was complete and is not asked for
        // again.
        if (p->credits == 0 && i + 1 < count) {
            throttle_note(count - i - 1, now);
            throttled = 1;
            break;
        }
    }
    // The answer has come: a later change of the name may be asked for at once. An answer cut
    // short for want of credits is asked for again through the paced queue (owned names only).
    std::string key = qkey(slot_of(p), name);
    M->reask.erase(key);
    uint8_t owner[20];
    if (throttled && p->active && M->oracle.owner(M->oracle.ctx, name, owner) == 1)
        enqueue_request(slot_of(p), name, key);
    if (admitted) dnsnet_announce(name);
}

}  // namespace

// May be called again to start afresh: the record is reused, and dn_peer pointers from before no
// longer name an active peer. It clears the misbehave callback, so dnsnet_set_misbehave has to
// come after it.
void dnsnet_init(zs_state *store, int verbose, zs_oracle oracle) {
    if (!M) M = new mesh_state();
    M->queue.clear();
    M->queued.clear();
    std::deque<request> q;
    std::unordered_set<std::string> s;
    M->queue.swap(q);
    M->queued.swap(s);
    memset(M->peers, 0, sizeof M->peers);
    std::unordered_map<std::string, int64_t> r;
    M->reask.swap(r);
    M->reask_pruned = 0;
    for (hold_entry &h : M->hold) h.len = 0;
    M->inv_full.len = M->inv_full.count = 0;
    M->inv_full.target = nullptr;
    M->inv_one.len = M->inv_one.count = 0;
    M->inv_one.target = nullptr;
    M->body_len = 0;
    M->body_count = 0;
    M->next_inv = 0;
    M->last_throttle = 0;
    M->last_rate_note = 0;
    M->misbehave = nullptr;
    M->store = store;
    M->verbose = verbose;
    M->oracle = oracle;
}

void dnsnet_set_misbehave(dn_misbehave_fn fn) {
    if (M) M->misbehave = fn;
}

// Returns null when all slots are taken. The full inventory goes out before the return, so send is
// called while the caller does not yet have the peer pointer.
dn_peer *dnsnet_up(serve_conn *c, serve_send_fn send) {
    if (!M) return nullptr;
    for (dn_peer &p : M->peers) {
        if (p.active) continue;
        memset(&p, 0, sizeof p);
        p.conn = c;
        p.send = send;
        p.active = 1;
        p.credits = DN_CREDITS;
        p.refill = net_now();
        inv_all(&p);
        return &p;
    }
    return nullptr;
}

void dnsnet_down(dn_peer *p) {
    if (!M || !p || p < M->peers || p >= M->peers + DN_PEERS) return;
    p->active = 0;
    p->conn = nullptr;
    p->send = nullptr;
    // The slot's next connection starts with no re-ask history.
    std::string prefix = std::to_string(slot_of(p)) + "/";
    // The slash in the prefix keeps slot 1 from also matching keys of slot 12, such as 12/name.
    for (auto it = M->reask.begin(); it != M->reask.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? M->reask.erase(it) : std::next(it);
}

// Messages for a slot that is not active are ignored, as are unknown commands. A negative length
// is refused before the cast to size_t would turn it into a huge one.
void dnsnet_msg(dn_peer *p, const char *command, const uint8_t *payload, long len) {
    if (!M || !p || p < M->peers || p >= M->peers + DN_PEERS || !p->active || len < 0 ||
        !command)
        return;
    if (len > 0 && !payload) return;
    size_t n = (size_t)len;
    if (strcmp(command, "zinv") == 0)
        on_zinv(p, payload, n);
    else if (strcmp(command, "zget") == 0)
        on_zget(p, payload, n);
    else if (strcmp(command, "zdat") == 0)
        on_zdat(p, payload, n);
}

// Sends the name's current digest to every active peer, including the one a change came from. It
// must run after the store has changed, since inv_add reads the digest at that moment.
void dnsnet_announce(const char *name) {
    if (!M || !name) return;
    size_t nl = strlen(name);
    if (nl < 1 || nl > ZS_NAME_MAX) return;
    inv_builder *b = &M->inv_one;
    b->len = 0;
    b->count = 0;
    b->target = nullptr;
    inv_add(b, name);
    inv_flush(b);
}

void dnsnet_tick() {
    if (!M) return;
    int64_t now = net_now();
    for (hold_entry &h : M->hold) {
        if (!h.len) continue;
        if (now >= h.expiry) {
            h.len = 0;
            continue;
        }
        char err[128] = "";
        int r = zs_state_admit(M->store, M->oracle, ZS_OP_MAX, ZS_SCOPE_DNS, h.op, h.len, err,
                               sizeof err);
        // Still not decidable, so the op stays for the next tick until it expires. Any other
        // result frees the slot, whether the op was accepted or refused.
        if (r == -2) continue;
        size_t len = h.len;
        h.len = 0;
        if (r == 1) {
            zs_op parsed;
            // Setting len to 0 frees the slot but leaves its bytes, so the op can still be parsed
            // with the saved length.
            if (zs_state_op_parse(h.op, len, &parsed)) {
                char name[ZS_NAME_MAX + 1];
                size_t nl = parsed.name_len > ZS_NAME_MAX ? (size_t)ZS_NAME_MAX : parsed.name_len;
                memcpy(name, parsed.name, nl);
                name[nl] = 0;
                dnsnet_announce(name);
            }
        }
    }
    // The first tick only sets the time, as dnsnet_up has already given each peer the full
    // inventory.
    if (M->next_inv == 0) {
        M->next_inv = now + DN_INV_SECONDS;
    } else if (now >= M->next_inv) {
        M->next_inv = now + DN_INV_SECONDS;
        inv_all(nullptr);
    }
    // Requests that ran out of tokens go out here as seconds pass, even if no further inventory
    // arrives.
    drain_requests();
}

int dnsnet_peers() {
    if (!M) return 0;
    int n = 0;
    for (const dn_peer &p : M->peers) n += p.active;
    return n;
}

int dnsnet_queued_requests() { return M ? (int)M->queue.size() : 0; }
