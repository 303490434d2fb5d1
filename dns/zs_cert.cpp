// Delegation certificate: a name owner's signed permission for a delegate key to sign the
// name's state ops until a chain height. Kind 1 owners are one key, kind 2 an m-of-n script.
#include <cstring>

#include "dns/zs.h"

namespace {

// Half the secp256k1 group order, rounded down, big-endian.
const uint8_t HALF_ORDER[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

}  // namespace

// Big-endian bytes order like the numbers they spell, so memcmp is enough; a value equal to half
// the order passes. If (r, s) verifies, so does (r, order - s), and taking just the lower s leaves
// one accepted form.
int low_s(const uint8_t s[32]) { return memcmp(s, HALF_ORDER, 32) <= 0; }

// Checks layout alone; signatures, script form and expiry are left to zs_cert_verify. The pointers
// in out aim into buf, which must outlive them. Bytes after the certificate are allowed, and
// total_len says where it ends.
int zs_cert_parse(int kind, const uint8_t *buf, size_t len, zs_cert *out) {
    if (!out) return 0;
    memset(out, 0, sizeof *out);
    if ((kind != 1 && kind != 2) || !buf || len == 0 || buf[0] != 1) return 0;
    size_t p = 1;
    uint64_t v;
    // zs_rvar leaves p at or below len, so len - p cannot wrap, while p + v could for a huge v.
    if (!zs_rvar(buf, len, &p, &v) || v < 1 || v > ZS_NAME_MAX || len - p < v) return 0;
    const uint8_t *name = buf + p;
    size_t name_len = (size_t)v;
    p += name_len;
    const uint8_t *owner_key = nullptr, *script = nullptr;
    size_t script_len = 0;
    if (kind == 1) {
        if (len - p < 33) return 0;
        owner_key = buf + p;
        p += 33;
    } else {
        // Three bytes is the least multisig_parse takes. The 520 ceiling has room for 15 keys (3 +
        // 15 * 34 = 513) but not for 16 (547).
        if (!zs_rvar(buf, len, &p, &v) || v < 3 || v > 520 || len - p < v) return 0;
        script = buf + p;
        script_len = (size_t)v;
        p += script_len;
    }
    if (len - p < 33) return 0;
    const uint8_t *delegate = buf + p;
    p += 33;
    uint64_t scope;
    if (!zs_rvar(buf, len, &p, &scope)) return 0;
    if (len - p < 4) return 0;
    uint32_t expiry = zs_rle32(buf + p);
    p += 4;
    uint8_t digest[32];
    // Hashed up to and including the expiry: the signature count and the signatures lie outside
    // what the owner signs.
    zs_sha256(buf, p, digest);
    int count = 1;
    if (kind == 2) {
        if (!zs_rvar(buf, len, &p, &v) || v < 1 || v > 16) return 0;
        count = (int)v;
    }
    if (len - p < (size_t)count * 64) return 0;
    // Nothing is written to out between the memset and here, so a failed parse leaves it zeroed.
    out->kind = (uint8_t)kind;
    out->name = name;
    out->name_len = name_len;
    out->owner_key = owner_key;
    out->script = script;
    out->script_len = script_len;
    out->delegate = delegate;
    out->scope = scope;
    out->expiry = expiry;
    out->sigs = buf + p;
    out->sig_count = count;
    memcpy(out->digest, digest, 32);
    out->total_len = p + (size_t)count * 64;
    return 1;
}

int multisig_parse(const uint8_t *script, size_t len, int *m, int *n, const uint8_t *keys[16]) {
    if (!script || len < 3) return 0;
    uint8_t om = script[0], on = script[len - 2];
    if (script[len - 1] != 0xAE) return 0;
    if (om < 0x51 || om > 0x60 || on < 0x51 || on > 0x60) return 0;
    size_t body = len - 3;  // between OP_m and OP_n
    if (body % 34 != 0) return 0;
    size_t count = body / 34;
    // Must precede the loop, which writes into the 16 slots of keys.
    if (count > 16) return 0;
    for (size_t i = 0; i < count; i++) {
        if (script[1 + i * 34] != 0x21) return 0;
        keys[i] = script + 2 + i * 34;
    }
    int mm = om - 0x50, nn = on - 0x50;
    // nn is at least 1, so a script without keys fails here too.
    if ((size_t)nn != count || mm > nn) return 0;
    *m = mm;
    *n = nn;
    return 1;
}

int multisig_verify(const uint8_t digest[32], const uint8_t *sigs, int sig_count, int m,
                    const uint8_t *const keys[16], int n) {
    if (!sigs || sig_count != m || m < 1 || n < m || n > 16) return 0;
    int i = 0, j = 0;
    // CHECKMULTISIG's walk: signatures must follow their keys' order in the script.
    while (i < m) {
        // Also keeps j below n, as m - i is at least 1. For 2-of-3 with signatures by the third
        // key and then the first, keys 0 and 1 fail, and at j = 2 one key is left for two
        // signatures: refused.
        if (n - j < m - i) return 0;
        const uint8_t *sig = sigs + (size_t)i * 64;
        if (low_s(sig + 32) && zs_ecdsa_verify(digest, sig, keys[j], 33)) i++;
        j++;
    }
    return 1;
}

int zs_cert_verify(const zs_cert *c, const uint8_t *name, size_t name_len,
                   const uint8_t delegate[33], uint32_t anchor, const uint8_t owner[20]) {
    if (!c || !name || !delegate || !owner || !c->name) return 0;
    if (c->name_len != name_len || memcmp(c->name, name, name_len) != 0) return 0;
    if (memcmp(c->delegate, delegate, 33) != 0) return 0;
    // The expiry height itself is already too late: with expiry 1000, anchor 999 is the last that
    // passes.
    if (!(anchor < c->expiry)) return 0;
    if (c->kind == 1) {
        if (!zs_key_is_owner(c->owner_key, 33, owner)) return 0;
        if (c->sig_count != 1 || !low_s(c->sigs + 32)) return 0;
        return zs_ecdsa_verify(c->digest, c->sigs, c->owner_key, 33);
    }
    if (c->kind == 2) {
        uint8_t h[20];
        // For kind 2 the owner is the hash of the script, so the match must hold before the keys
        // inside the script mean anything.
        zs_hash160(c->script, c->script_len, h);
        if (memcmp(h, owner, 20) != 0) return 0;
        int m, n;
        const uint8_t *keys[16];
        if (!multisig_parse(c->script, c->script_len, &m, &n, keys)) return 0;
        return multisig_verify(c->digest, c->sigs, c->sig_count, m, keys, n);
    }
    return 0;
}

int zs_cert_build_p2pkh(const uint8_t *name, size_t name_len, const uint8_t owner_seckey[32],
                        const uint8_t delegate[33], uint64_t scope, uint32_t expiry,
                        uint8_t *out, size_t cap) {
    if (!name || !owner_seckey || !delegate || !out) return -1;
    // The worst case beyond the name is 1 + 3 + 33 + 33 + 9 + 4 + 64 = 147 bytes, with a
    // three-byte name length and a nine-byte scope, so the writes below need no further checks.
    if (name_len < 1 || name_len > ZS_NAME_MAX || cap < name_len + 148) return -1;
    uint8_t owner_key[33];
    if (!zs_pubkey(owner_seckey, owner_key)) return -1;
    size_t p = 0;
    out[p++] = 1;
    p += (size_t)zs_wvar(out + p, name_len);
    memcpy(out + p, name, name_len);
    p += name_len;
    memcpy(out + p, owner_key, 33);
    p += 33;
    memcpy(out + p, delegate, 33);
    p += 33;
    p += (size_t)zs_wvar(out + p, scope);
    p += (size_t)zs_wle32(out + p, expiry);
    uint8_t digest[32];
    zs_sha256(out, p, digest);
    if (!zs_ecdsa_sign(owner_seckey, digest, out + p)) return -1;
    return (int)(p + 64);
}
