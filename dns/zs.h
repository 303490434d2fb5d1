// Signed name state: the DNS plane's owner-signed, per-name key/value store.
//
// Byte formats (state op, delegation cert), their primitives, the owner oracle that asks the
// chain who owns a name, and the zone store dns-<coin>.db with admission, its one writer.
// Functions return 1/0, lengths or small negative codes; nothing throws.
#pragma once
#include <cstddef>
#include <cstdint>

struct sqlite3;

// ---- primitives ----

enum {
    ZS_NAME_MAX = 32,
    ZS_KEY_MAX = 96,
    ZS_OP_MAX = 8192,
    ZS_SCOPE_DNS = 0x20,
};

void zs_sha256(const uint8_t *data, size_t len, uint8_t out[32]);
void zs_hash160(const uint8_t *data, size_t len, uint8_t out[20]);
int zs_pubkey(const uint8_t seckey[32], uint8_t pubkey[33]);
// Deterministic (RFC 6979), low-S; r then s.
int zs_ecdsa_sign(const uint8_t seckey[32], const uint8_t digest[32], uint8_t sig[64]);
// 33-byte (0x02/0x03) or 65-byte (0x04) keys; high S is not refused here.
int zs_ecdsa_verify(const uint8_t digest[32], const uint8_t sig[64], const uint8_t *key,
                    int key_len);
// Signature checks made by zs_ecdsa_verify in this process (what a duplicate must not cost).
uint64_t zs_verify_calls();
int zs_key_is_owner(const uint8_t *key, int key_len, const uint8_t owner[20]);
int zs_name_valid(const char *name, size_t len);
// CompactSize, shortest form on write; strict (minimal, in bounds) on read.
int zs_wvar(uint8_t *out, uint64_t v);
int zs_rvar(const uint8_t *buf, size_t len, size_t *pos, uint64_t *v);
int zs_wle32(uint8_t *out, uint32_t v);
uint32_t zs_rle32(const uint8_t *buf);

// ---- delegation certificate ----

struct zs_cert {
    uint8_t kind;  // 1 P2PKH owner, 2 multisig owner
    const uint8_t *name;
    size_t name_len;
    const uint8_t *owner_key;  // kind 1, 33 bytes
    const uint8_t *script;     // kind 2 redeem script
    size_t script_len;
    const uint8_t *delegate;   // 33 bytes
    uint64_t scope;
    uint32_t expiry;
    const uint8_t *sigs;  // count x 64 bytes
    int sig_count;
    uint8_t digest[32];  // SHA-256 of everything before the signatures
    size_t total_len;
};

// Points into the caller's bytes; bytes after the certificate are not looked at.
int zs_cert_parse(int kind, const uint8_t *buf, size_t len, zs_cert *out);
int zs_cert_verify(const zs_cert *c, const uint8_t *name, size_t name_len,
                   const uint8_t delegate[33], uint32_t anchor, const uint8_t owner[20]);
// Length of the certificate written, or -1.
int zs_cert_build_p2pkh(const uint8_t *name, size_t name_len, const uint8_t owner_seckey[32],
                        const uint8_t delegate[33], uint64_t scope, uint32_t expiry,
                        uint8_t *out, size_t cap);
int low_s(const uint8_t s[32]);
int multisig_parse(const uint8_t *script, size_t len, int *m, int *n, const uint8_t *keys[16]);
int multisig_verify(const uint8_t digest[32], const uint8_t *sigs, int sig_count, int m,
                    const uint8_t *const keys[16], int n);

// ---- state op ----

enum { ZS_PUT = 1, ZS_DEL = 2, ZS_CLEAR = 3 };

struct zs_op {
    uint8_t kind;
    const uint8_t *name;
    size_t name_len;
    const uint8_t *key;  // null when key_len is 0
    size_t key_len;
    uint32_t anchor;
    const uint8_t *anchor_hash;  // 32 bytes, chain db byte order
    const uint8_t *value;        // null when value_len is 0
    size_t value_len;
    uint8_t cert_kind;  // 0 none
    zs_cert cert;       // cleared when cert_kind is 0
    const uint8_t *signer;  // 33 bytes
    const uint8_t *sig;     // 64 bytes
    uint8_t op_id[32];      // SHA-256 of every byte before the signature
    size_t total_len;
};

int zs_state_op_parse(const uint8_t *buf, size_t len, zs_op *out);
// Length of the op written, or -1.
int zs_state_op_build(int kind, const char *name, const uint8_t *key, size_t key_len,
                      const uint8_t *value, size_t value_len, uint32_t anchor,
                      const uint8_t anchor_hash[32], const uint8_t signer_seckey[32],
                      const uint8_t signer_pubkey[33], int cert_kind, const uint8_t *cert,
                      size_t cert_len, uint8_t *out, size_t cap);

// ---- owner oracle ----

// The questions the DNS plane asks the chain. Copied by value into each user.
struct zs_oracle {
    void *ctx;
    // 1 when the name (terminated) has an owner now, hash160 written; 0 when it has none;
    // -1 when the chain cannot be read (never taken for "no owner").
    int (*owner)(void *ctx, const char *name, uint8_t out[20]);
    // 1 found, 0 height above the tip, -1 lookup failure.
    int (*header)(void *ctx, uint32_t height, uint8_t out[32]);
    uint32_t (*tip)(void *ctx);
    // Height at which the current owner's ownership began; 0 when the history cannot tell.
    uint32_t (*epoch)(void *ctx, const char *name);
    // Optional, for readers that cache answers. 1 when the chain names an owner, whatever the
    // lease; the lease end (Unix seconds) written. -1 when the chain cannot be read.
    int (*lease)(void *ctx, const char *name, uint8_t out[20], int64_t *lease_end);
    // Optional: a value that changes whenever the chain's answers may have (the tip moved).
    uint64_t (*stamp)(void *ctx);
};

// Chain oracle over the chain db (own connection, kept statements; one thread per handle).
struct dns_chain;
dns_chain *dns_chain_open(const char *path);
void dns_chain_close(dns_chain *h);
void dns_chain_oracle(zs_oracle *out, dns_chain *h);
void dns_chain_sync(dns_chain *h, int64_t *node_height, int64_t *net_height);
int oc_owner(void *ctx, const char *name, uint8_t out[20]);
int oc_header(void *ctx, uint32_t height, uint8_t out[32]);
uint32_t oc_tip(void *ctx);
uint32_t oc_epoch(void *ctx, const char *name);
int oc_lease(void *ctx, const char *name, uint8_t out[20], int64_t *lease_end);
// Changes with every commit another connection makes to the chain db.
uint64_t oc_stamp(void *ctx);

// Test view: owners from a file of "name owner-hex" pairs, with a fixed tip.
struct zs_view;
zs_view *zs_view_open_test(const char *path, uint32_t tip);
void zs_view_close(zs_view *v);
uint32_t zs_view_tip(const zs_view *v);
int zs_view_owner_of(const zs_view *v, const char *name, size_t name_len, uint32_t height,
                     uint8_t out[20]);
int zs_view_owner_now(const zs_view *v, const char *name, size_t name_len, uint8_t out[20]);
int t_owner(void *ctx, const char *name, uint8_t out[20]);
int t_header(void *ctx, uint32_t height, uint8_t out[32]);
uint32_t t_tip(void *ctx);
uint32_t t_epoch(void *ctx, const char *name);  // always 0
int t_lease(void *ctx, const char *name, uint8_t out[20], int64_t *lease_end);  // never ends
uint64_t t_stamp(void *ctx);                                                     // the tip
void zs_view_oracle(zs_oracle *out, zs_view *v);

// ---- zone store ----

struct zs_state;
zs_state *zs_state_open(const char *path);
// What kept a store from opening: 0 opened; ZS_OPEN_DAMAGED the file is not a readable
// database (a destroyed header, a malformed schema); ZS_OPEN_FULL no space to make or write
// it; ZS_OPEN_REFUSED a link or not a regular file at its path; ZS_OPEN_OTHER anything else.
enum { ZS_OPEN_OK = 0, ZS_OPEN_DAMAGED = 1, ZS_OPEN_FULL = 2, ZS_OPEN_REFUSED = 3, ZS_OPEN_OTHER = 4 };
zs_state *zs_state_open_why(const char *path, int *why);
// Moves a damaged store and its -wal and -shm files aside, kept as "<path>.damaged-<unix
// time>" (and that name's -wal, -shm), so that a fresh store can be made at the path. 1 with
// the new name in out; 0 when the main file could not be moved.
int zs_state_set_aside(const char *path, char *out, size_t cap);
void zs_state_close(zs_state *s);
// 1 when the last admission that reached a write failed for want of space ("state write
// failed: disk full"); 0 again after one commits.
int zs_state_full(zs_state *s);
// 1 admitted, 0 refused (reason in err), -1 duplicate, -2 anchor ahead of the tip.
int zs_state_admit(zs_state *s, zs_oracle oracle, int64_t budget, uint64_t scope,
                   const uint8_t *op, size_t op_len, char *err, size_t err_cap);

typedef int (*zs_iter_cb)(void *user, const uint8_t *key, size_t key_len, int kind,
                          uint32_t anchor, const uint8_t *op, size_t op_len);
typedef int (*zs_names_cb)(void *user, const char *name);
int zs_state_iter(zs_state *s, const char *name, zs_iter_cb cb, void *user);
int zs_state_names(zs_state *s, zs_names_cb cb, void *user);
int64_t zs_state_sum(zs_state *s, const char *name);
uint32_t zs_state_floor(zs_state *s, const char *name);
// Copies are malloc'd for the caller to free; either output may be null.
int zs_state_clear_get(zs_state *s, const char *name, uint8_t **copy, size_t *len);
int zs_state_get(zs_state *s, const char *name, const uint8_t *key, size_t key_len,
                 uint8_t **copy, size_t *len);
int zs_state_drop_name(zs_state *s, const char *name);
// The store's connection, for readers that walk it with their own SQL.
sqlite3 *zs_state_db(zs_state *s);
