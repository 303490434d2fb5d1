/*
 * Builds keys, signed transactions and blocks as raw little-endian bytes, so a test gets the same
 * chain data on every run. A Key is derived from its seed, and coinbase and spend use key hashes
 * to fill a Tx. Signing and txids both go through serialize_with, which either keeps the input
 * scripts or swaps them for the signing form. Txids feed the merkle root, the root feeds the
 * header, and the block hash covers that header.
 */
#include "chainfix.h"

#include <openssl/evp.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <cstring>
#include <stdexcept>

namespace cfx {

// Created on first use and kept until the process ends, so callers never free it.
static secp256k1_context *ctx() {
    static secp256k1_context *c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return c;
}

Hash sha256d(const uint8_t *p, size_t n) {
    uint8_t a[32];
    Hash h;
    SHA256(p, n, a);
    SHA256(a, 32, h.data());
    return h;
}

static void h160_of(const uint8_t *p, size_t n, uint8_t out[20]) {
    uint8_t a[32];
    SHA256(p, n, a);
    unsigned int len = 20;
    EVP_Digest(a, 32, out, &len, EVP_ripemd160(), nullptr);
}

Key::Key(uint32_t seed) {
    // The seed is spelled out low byte first, so seed 1 hashes 01 00 00 00 whatever the host's
    // byte order.
    uint8_t s[4] = {uint8_t(seed), uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)};
    SHA256(s, 4, sec);
    secp256k1_pubkey pk;
    if (!secp256k1_ec_pubkey_create(ctx(), &pk, sec)) throw std::runtime_error("bad key");
    // len goes in as the room in pub; the compressed form fills exactly 33 bytes.
    size_t len = 33;
    secp256k1_ec_pubkey_serialize(ctx(), pub, &len, &pk, SECP256K1_EC_COMPRESSED);
    h160_of(pub, 33, h160);
}

// The shortest form is chosen: 252 gives FC, 253 gives FD FD 00, 65536 gives FE 00 00 01 00.
void put_varint(Bytes &b, uint64_t v) {
    if (v < 0xFD) {
        b.push_back(uint8_t(v));
    } else if (v <= 0xFFFF) {
        b.push_back(0xFD);
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    } else if (v <= 0xFFFFFFFFu) {
        b.push_back(0xFE);
        for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
    } else {
        b.push_back(0xFF);
        for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
    }
}

static void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
static void put64(Bytes &b, uint64_t v) {
    for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes p2pkh(const uint8_t h160[20]) {
    Bytes s = {0x76, 0xA9, 0x14};
    s.reserve(25);
    s.insert(s.end(), h160, h160 + 20);
    s.push_back(0x88);
    s.push_back(0xAC);
    return s;
}

Bytes p2sh(const uint8_t h160[20]) {
    Bytes s = {0xA9, 0x14};
    s.reserve(23);
    s.insert(s.end(), h160, h160 + 20);
    s.push_back(0x87);
    return s;
}

// Up to 75 bytes the length is itself the opcode; 76 gives 4C 4C, 256 gives 4D 00 01. The length
// must fit in two bytes.
static void put_push(Bytes &s, const uint8_t *p, size_t n) {
    if (n <= 0x4B) {
        s.push_back(uint8_t(n));
    } else if (n <= 0xFF) {
        s.push_back(0x4C);
        s.push_back(uint8_t(n));
    } else {
        s.push_back(0x4D);
        s.push_back(uint8_t(n));
        s.push_back(uint8_t(n >> 8));
    }
    s.insert(s.end(), p, p + n);
}

Bytes op_return(const Bytes &payload) {
    Bytes s = {0x6A};
    put_push(s, payload.data(), payload.size());
    return s;
}

// A negative sign_in writes the stored scripts and never reads code. Otherwise code must be set:
// it stands in for the script of input sign_in, and the other inputs get empty scripts.
static Bytes serialize_with(const Tx &t, int sign_in, const Bytes *code) {
    Bytes b;
    put32(b, uint32_t(t.version));
    put_varint(b, t.in.size());
    for (size_t i = 0; i < t.in.size(); i++) {
        const TxIn &in = t.in[i];
        b.insert(b.end(), in.prev.begin(), in.prev.end());
        put32(b, in.index);
        const Bytes &s = sign_in < 0 ? in.script : (int(i) == sign_in ? *code : Bytes{});
        put_varint(b, s.size());
        b.insert(b.end(), s.begin(), s.end());
        put32(b, in.seq);
    }
    put_varint(b, t.out.size());
    for (const TxOut &o : t.out) {
        put64(b, uint64_t(o.value));
        put_varint(b, o.script.size());
        b.insert(b.end(), o.script.begin(), o.script.end());
    }
    put32(b, t.lock);
    return b;
}

Bytes Tx::serialize() const { return serialize_with(*this, -1, nullptr); }
Hash Tx::txid() const { return sha256d(serialize()); }

// The digest covers the version, inputs, outputs and lock, so these must be final before signing.
// The script code comes from k, so the spent output has to pay that key's hash.
void Tx::sign(size_t i, const Key &k) {
    Bytes code = p2pkh(k.h160);
    Bytes pre = serialize_with(*this, int(i), &code);
    // The hash type is four bytes in the hashed data but a single byte after the signature.
    put32(pre, 1);
    Hash h = sha256d(pre);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(ctx(), &sig, h.data(), k.sec, nullptr, nullptr))
        throw std::runtime_error("sign failed");
    // A DER signature takes at most 72 bytes, which leaves room for the hash type.
    uint8_t der[80];
    size_t dlen = sizeof der;
    secp256k1_ecdsa_signature_serialize_der(ctx(), der, &dlen, &sig);
    der[dlen++] = 0x01;
    Bytes s;
    put_push(s, der, dlen);
    put_push(s, k.pub, 33);
    in[i].script = s;
}

Tx coinbase(int64_t height, int64_t value, const uint8_t pay_h160[20]) {
    Tx t;
    TxIn in;
    // A zero prev with this index is what marks a coinbase input.
    in.index = 0xFFFFFFFF;
    // Pushes the eight height bytes, so coinbases with equal value and payee still differ in txid
    // by height.
    in.script = {0x08};
    for (int i = 0; i < 8; i++) in.script.push_back(uint8_t(uint64_t(height) >> (8 * i)));
    t.in.push_back(in);
    t.out.push_back({value, p2pkh(pay_h160)});
    return t;
}

Tx spend(const Key &k, const Hash &prev, uint32_t index, std::vector<TxOut> outs) {
    Tx t;
    TxIn in;
    in.prev = prev;
    in.index = index;
    t.in.push_back(in);
    // The outputs go in before sign, which hashes them.
    t.out = std::move(outs);
    t.sign(0, k);
    return t;
}

// An odd level pairs its last hash with itself: a, b, c become H(ab), H(cc), then the root. A
// single transaction's txid is the root.
Hash Block::merkle() const {
    std::vector<Hash> level;
    for (const Tx &t : txs) level.push_back(t.txid());
    if (level.empty()) return Hash{};
    while (level.size() > 1) {
        std::vector<Hash> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            const Hash &a = level[i];
            const Hash &b = i + 1 < level.size() ? level[i + 1] : level[i];
            uint8_t buf[64];
            memcpy(buf, a.data(), 32);
            memcpy(buf + 32, b.data(), 32);
            next.push_back(sha256d(buf, 64));
        }
        level = next;
    }
    return level[0];
}

// The root is recomputed at each call, so changes to txs show up in the hash.
Bytes Block::header() const {
    Bytes b;
    b.reserve(80);
    put32(b, uint32_t(version));
    b.insert(b.end(), prev.begin(), prev.end());
    Hash m = merkle();
    b.insert(b.end(), m.begin(), m.end());
    put32(b, time);
    put32(b, bits);
    put32(b, nonce);
    return b;
}

Bytes Block::serialize() const {
    Bytes b = header();
    // These bytes sit outside the header and do not affect hash().
    b.insert(b.end(), aux.begin(), aux.end());
    put_varint(b, txs.size());
    for (const Tx &t : txs) {
        Bytes s = t.serialize();
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

Hash Block::hash() const { return sha256d(header()); }

}  // namespace cfx
