// The coin's P2P wire: message frames, blocking send and receive of one frame, outbound
// connect with a time-out, the version message, the process-wide self nonce, address
// entries, CompactSize writing and the text form of a peer's address.
//
// Also the process-wide values the node's loops share between threads (stop word, agent,
// self nonce, own public address, stage counter).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct idx_coin;

enum {
    NET_PROTOCOL_VERSION = 70015,
    NET_MAX_PAYLOAD = 2097152,  // 2 MiB; exactly this much is accepted
    NET_AGENT_MAX = 100,
    NET_ADDR_ENTRY = 30,
    NET_PEER_TEXT = 80,
};

// ---- process-wide values ----

// Stop word of the sync engine, the crawler and their dialing loops (set by the main thread).
extern std::atomic<int> idx_sync_stop;
// User agent sent in every version message; set once at boot before any thread dials.
extern std::atomic<const char *> idx_sync_agent;
// Set when a candidate turned out to be this node (never cleared by the serve loop).
extern std::atomic<int> idx_self_seed;
// Raised by one for every block the serve loop stages; the sync thread waits on changes.
extern std::atomic<uint64_t> idx_serve_stage_seq;
// This process's version nonce (made once by self_nonce_gen; 0 until then).
extern std::atomic<uint64_t> g_self_nonce;

// Makes g_self_nonce once (getentropy, else the time; never 0) and returns it.
uint64_t self_nonce_gen();

// Our public IPv4 address as peers see it ("a.b.c.d", empty until learned). Written by the
// serve loop, the crawler and the sync engine, read on other threads: copied under a lock.
void self_ip_get(char out[16]);
void self_ip_set(const char *ip);

// ---- framing ----

// Header then payload; 1 when everything went out. Never raises SIGPIPE.
// The magic is the coin's four bytes as one u32 in memory order.
int net_send(int fd, uint32_t magic, const char *command, const uint8_t *payload, size_t len);
uint32_t net_magic_u32(const uint8_t magic[4]);

// 1: a frame (command NUL-terminated; *payload malloc'd, at least one byte, caller frees).
// 0: closed, or no byte within the time-out (applies to each wait before a read).
// -1: wrong magic, length above 2 MiB (payload not read) or bad checksum.
int net_recv(int fd, const uint8_t magic[4], char command[13], uint8_t **payload,
             uint32_t *len, int timeout_ms);

// net_recv that says why it gave no frame: after NET_RECV_BAD_CHECKSUM the frame was read
// whole and the stream can go on; after NET_RECV_BAD_FRAME (wrong magic or a length above
// 2 MiB) it is out of step and must be closed.
enum {
    NET_RECV_OK = 0,
    NET_RECV_TIMEOUT,
    NET_RECV_CLOSED,
    NET_RECV_BAD_CHECKSUM,
    NET_RECV_BAD_FRAME,
    NET_RECV_STOPPED,
};
int net_recv_ex(int fd, const uint8_t magic[4], char command[13], uint8_t **payload,
                uint32_t *len, int timeout_ms, int *why);
// net_recv_ex that looks at a stop word (null: never) at least every 250 ms while it waits;
// a set word ends the wait with 0 and NET_RECV_STOPPED.
int net_recv_stop(int fd, const uint8_t magic[4], char command[13], uint8_t **payload,
                  uint32_t *len, int timeout_ms, const std::atomic<int> *stop, int *why);

// Outbound TCP connect, 5 s per address, blocking socket on success or -1.
// Gives up between attempts when idx_sync_stop is set.
int net_connect(const char *host, uint16_t port);
// The same with a caller's stop word (null: never) and per-address time-out; the wait for
// the connect is cut into short slices so a set stop word ends it within 250 ms.
int net_connect_stop(const char *host, uint16_t port, const std::atomic<int> *stop,
                     int timeout_ms);

// "%s:%u" of the peer's numeric address and port, "?:0" when it cannot be read.
void net_peer_str(int fd, char out[NET_PEER_TEXT]);

// Version message (86 + agent length bytes) into buf (at least 186 bytes); returns length.
// listen_port: the port this node takes connections at, carried in the sender's address
// field (its address left 0.0.0.0; peers of the coin's own software ignore the field), so
// that a peer on the same address tells one node from another; 0 when it takes none.
size_t net_version_build(uint8_t *buf, int32_t start_height, uint64_t services, uint16_t listen_port = 0);
void serve_send_version(int fd, const idx_coin *coin, int32_t start_height, uint64_t services,
                        uint16_t listen_port = 0);

// What a reader takes from a received version payload (each field only when present).
struct net_version_info {
    int has_services;
    uint64_t services;
    int has_nonce;
    uint64_t nonce;
    int has_agent;
    char agent[128];  // at most 100 characters plus NUL (empty when absent)
    int has_height;
    int32_t start_height;
    int has_recv_ipv4;  // receiving-address field is an IPv4-mapped address
    uint8_t recv_ipv4[4];
    uint16_t from_port;  // the port the sender says it takes connections at (0 none)
};
void net_version_read(const uint8_t *p, size_t n, net_version_info *out);

// Routable IPv4: not 0/8, 10/8, 127/8, 224/4 and above, 169.254/16, 172.16/12, 192.168/16.
int net_ipv4_routable(const uint8_t a[4]);

// ---- address entries and CompactSize ----

// Appends one 30-byte entry for "a.b.c.d:port"; 0 (nothing written) when the text does not
// parse or fewer than 30 bytes remain before cap.
int addr_entry(uint8_t *buf, size_t *pos, size_t cap, const char *text, uint64_t services,
               uint32_t time);
// CompactSize of value (< 2^32) at buf + *pos.
void put_varint(uint8_t *buf, size_t *pos, uint64_t value);

// Splits "host[:port]" (port only when everything after the last ':' is digits and fits in
// 16 bits); host cut to host_cap - 1. Returns the port or dflt_port.
uint16_t net_split_host(const char *text, char *host, size_t host_cap, uint16_t dflt_port);
// A comma-separated "host[:port]" list as a user gives it: 1 when every port it names is a
// number from 1 to 65535 (a bare IPv6 address names none) and every host is a host name or
// an IP address (no space or other character no host has); else 0 with the refusal, "peer
// '<entry>': the port must be a number from 1 to 65535" or "peer '<entry>': the host must
// be a host name or an IP address", in why.
int net_peer_list_check(const char *list, char *why, size_t why_cap);
// 1 when the text is a numeric IPv4 or IPv6 address.
int net_is_numeric(const char *host);
