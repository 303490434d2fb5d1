// State op: one owner-signed PUT, DEL or CLEAR of a name's key/value state, anchored to a
// block of the chain. op_id (SHA-256 of every byte before the signature) names it everywhere.
#include <cstring>

#include "dns/zs.h"

// Works on a local copy and assigns it to out at the end, so a failure leaves out zeroed. Pointers
// in the result aim into buf. The name's characters and the signatures are not judged here;
// zs_state_admit does that.
int zs_state_op_parse(const uint8_t *buf, size_t len, zs_op *out) {
    if (!out) return 0;
    memset(out, 0, sizeof *out);
    if (!buf || len < 2 || len > ZS_OP_MAX || buf[0] != 0xA1) return 0;
    zs_op o;
    memset(&o, 0, sizeof o);
    o.kind = buf[1];
    if (o.kind < ZS_PUT || o.kind > ZS_CLEAR) return 0;
    size_t p = 2;
    uint64_t v;
    if (!zs_rvar(buf, len, &p, &v) || v < 1 || v > ZS_NAME_MAX || len - p < v) return 0;
    o.name = buf + p;
    o.name_len = (size_t)v;
    p += o.name_len;
    if (!zs_rvar(buf, len, &p, &v) || v > ZS_KEY_MAX || len - p < v) return 0;
    o.key_len = (size_t)v;
    o.key = o.key_len ? buf + p : nullptr;
    p += o.key_len;
    // Four bytes of anchor height and the 32-byte hash of that block.
    if (len - p < 36) return 0;
    o.anchor = zs_rle32(buf + p);
    o.anchor_hash = buf + p + 4;
    p += 36;
    if (!zs_rvar(buf, len, &p, &v) || len - p < v) return 0;
    o.value_len = (size_t)v;
    o.value = o.value_len ? buf + p : nullptr;
    p += o.value_len;
    if (len - p < 1) return 0;
    // Zero means no certificate follows. Other values go to zs_cert_parse, which takes 1 and 2 and
    // refuses the rest.
    o.cert_kind = buf[p++];
    if (o.cert_kind != 0) {
        if (!zs_cert_parse(o.cert_kind, buf + p, len - p, &o.cert)) return 0;
        p += o.cert.total_len;
    }
    // Exactly a 33-byte key and a 64-byte signature must remain. Trailing bytes would lie outside
    // op_id, so one id could then stand for inputs of different lengths.
    if (len - p != 97) return 0;
    o.signer = buf + p;
    o.sig = buf + p + 33;
    // Covers the certificate and the signer key as well. The same hash is the digest that the
    // signature signs.
    zs_sha256(buf, p + 33, o.op_id);
    o.total_len = len;
    switch (o.kind) {
    case ZS_CLEAR:
        if (o.key_len || o.value_len) return 0;
        break;
    case ZS_DEL:
        if (!o.key_len || o.value_len) return 0;
        break;
    default:
        if (!o.key_len || !o.value_len) return 0;
    }
    *out = o;
    return 1;
}

// Writes the layout zs_state_op_parse reads and returns its length, or -1. The secret and public
// key must be a pair, since the public key is written as given, and a certificate is copied in
// without being parsed.
int zs_state_op_build(int kind, const char *name, const uint8_t *key, size_t key_len,
                      const uint8_t *value, size_t value_len, uint32_t anchor,
                      const uint8_t anchor_hash[32], const uint8_t signer_seckey[32],
                      const uint8_t signer_pubkey[33], int cert_kind, const uint8_t *cert,
                      size_t cert_len, uint8_t *out, size_t cap) {
    if (!name || !anchor_hash || !signer_seckey || !signer_pubkey || !out) return -1;
    // Stops one past the limit, so an overlong name is not scanned to its end.
    size_t name_len = strnlen(name, ZS_NAME_MAX + 1);
    if (!zs_name_valid(name, name_len)) return -1;
    switch (kind) {
    case ZS_CLEAR:
        if (key_len || value_len) return -1;
        break;
    case ZS_DEL:
        if (key_len < 1 || key_len > ZS_KEY_MAX || value_len) return -1;
        break;
    case ZS_PUT:
        if (key_len < 1 || key_len > ZS_KEY_MAX || value_len < 1) return -1;
        break;
    default:
        return -1;
    }
    if ((key_len && !key) || (value_len && !value)) return -1;
    if (cert_kind != 0 && (cert_kind != 1 && cert_kind != 2)) return -1;
    if (cert_kind != 0 && (!cert || cert_len == 0)) return -1;
    if (cert_kind == 0) cert_len = 0;
    // Bounding both lengths first keeps the sum below from wrapping; the key and name lengths are
    // already bounded.
    if (value_len >= ZS_OP_MAX || cert_len >= ZS_OP_MAX) return -1;
    size_t e = key_len + value_len + name_len + cert_len;
    // The fixed fields take 136 bytes. With e under 8046 the three length prefixes take at most
    // three bytes each, so 145 in total fits within the 147 asked for.
    if (e >= 8046 || cap < e + 147) return -1;
    size_t p = 0;
    out[p++] = 0xA1;
    out[p++] = (uint8_t)kind;
    p += (size_t)zs_wvar(out + p, name_len);
    memcpy(out + p, name, name_len);
    p += name_len;
    p += (size_t)zs_wvar(out + p, key_len);
    if (key_len) memcpy(out + p, key, key_len);
    p += key_len;
    p += (size_t)zs_wle32(out + p, anchor);
    memcpy(out + p, anchor_hash, 32);
    p += 32;
    p += (size_t)zs_wvar(out + p, value_len);
    if (value_len) memcpy(out + p, value, value_len);
    p += value_len;
    out[p++] = (uint8_t)cert_kind;
    if (cert_len) memcpy(out + p, cert, cert_len);
    p += cert_len;
    memcpy(out + p, signer_pubkey, 33);
    p += 33;
    uint8_t op_id[32];
    zs_sha256(out, p, op_id);
    if (!zs_ecdsa_sign(signer_seckey, op_id, out + p)) return -1;
    return (int)(p + 64);
}
