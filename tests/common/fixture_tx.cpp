/*
 * Builds legacy transactions, signs them with the fixed fixture keys and packs them into block
 * images. A caller fills a Tx completely, then calls sign_p2pkh or sign_2of3, which hash it
 * through legacy_sighash, sign through sign_der and store the finished input script.
 * serialize_with serves both the final bytes and the signing form. Txids cover the input scripts,
 * so they settle once signing is done, and make_block takes finished transactions.
 */
#include "common/fixture_tx.h"

#include <openssl/sha.h>
#include <secp256k1.h>

#include <cstring>
#include <stdexcept>

#include "common/test_util.h"

namespace vt {

namespace {

void put_le(bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// Handles values up to 0xFFFFFFFF, since the widest form here carries four bytes.
void put_varint(bytes &b, uint64_t v) {
    if (v < 0xFD) {
        b.push_back((uint8_t)v);
    } else if (v <= 0xFFFF) {
        b.push_back(0xFD);
        put_le(b, v, 2);
    } else {
        b.push_back(0xFE);
        put_le(b, v, 4);
    }
}

void put_bytes(bytes &b, const bytes &x) { b.insert(b.end(), x.begin(), x.end()); }

bytes sha256d(const bytes &b) {
    uint8_t h1[32], h2[32];
    SHA256(b.data(), b.size(), h1);
    SHA256(h1, 32, h2);
    return bytes(h2, h2 + 32);
}

secp256k1_context *ctx() {
    static secp256k1_context *c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return c;
}

// A null code, not the input number, selects the stored scripts. With code set, input gets it and
// the other inputs are written with an empty script.
bytes serialize_with(const Tx &tx, int input, const bytes *code) {
    bytes b;
    put_le(b, (uint32_t)tx.version, 4);
    put_varint(b, tx.in.size());
    for (size_t i = 0; i < tx.in.size(); i++) {
        put_bytes(b, tx.in[i].prev_txid);
        put_le(b, tx.in[i].prev_index, 4);
        const bytes &s = code ? ((int)i == input ? *code : bytes()) : tx.in[i].script;
        put_varint(b, s.size());
        put_bytes(b, s);
        put_le(b, tx.in[i].sequence, 4);
    }
    put_varint(b, tx.out.size());
    for (const TxOut &o : tx.out) {
        put_le(b, (uint64_t)o.value, 8);
        put_varint(b, o.script.size());
        put_bytes(b, o.script);
    }
    put_le(b, tx.lock_time, 4);
    return b;
}

// 75 bytes take a plain length byte, 76 take 4C 4C, and 256 take 4D 00 01.
bytes push(const bytes &data) {
    bytes b;
    if (data.size() < 0x4C) {
        b.push_back((uint8_t)data.size());
    } else if (data.size() < 256) {
        b.push_back(0x4C);
        b.push_back((uint8_t)data.size());
    } else {
        b.push_back(0x4D);
        put_le(b, data.size(), 2);
    }
    put_bytes(b, data);
    return b;
}

}  // namespace

bytes Tx::serialize() const { return serialize_with(*this, -1, nullptr); }
bytes Tx::txid() const { return sha256d(serialize()); }

// key indexes FIXTURE_KEYS, so it must be 0 to 3.
bytes secret_of(int key) { return from_hex(FIXTURE_KEYS[key].secret); }

// Computed from the secret, while h160_of reads its hash from the table. The 65-byte buffer fits
// the uncompressed form; n drops to 33 for the compressed one.
bytes pubkey_of(int key, bool compressed) {
    bytes sk = secret_of(key);
    secp256k1_pubkey pk;
    if (!secp256k1_ec_pubkey_create(ctx(), &pk, sk.data())) throw std::runtime_error("bad key");
    uint8_t out[65];
    size_t n = sizeof out;
    secp256k1_ec_pubkey_serialize(ctx(), out, &n, &pk,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    return bytes(out, out + n);
}

bytes h160_of(int key, bool compressed) {
    return from_hex(compressed ? FIXTURE_KEYS[key].h160 : FIXTURE_KEYS[key].h160_uncompressed);
}

bytes p2pkh_script(const bytes &h160) {
    bytes s = {0x76, 0xA9, 0x14};
    s.reserve(5 + h160.size());
    put_bytes(s, h160);
    s.push_back(0x88);
    s.push_back(0xAC);
    return s;
}

bytes p2sh_script(const bytes &h160) {
    bytes s = {0xA9, 0x14};
    s.reserve(3 + h160.size());
    put_bytes(s, h160);
    s.push_back(0x87);
    return s;
}

bytes carrier_script(const bytes &payload) {
    bytes s = {0x6A};
    put_bytes(s, push(payload));
    return s;
}

// Op 1 with body "a" gives FF 56 4E 01 61.
bytes payload(uint8_t op, const bytes &body) {
    bytes p = {0xFF, 'V', 'N', op};
    p.reserve(4 + body.size());
    put_bytes(p, body);
    return p;
}

bytes text(const char *s) { return bytes(s, s + strlen(s)); }

// The script code is the spent output's script for P2PKH and the redeem script for the multisig.
bytes legacy_sighash(const Tx &tx, int input, const bytes &script_code) {
    bytes b = serialize_with(tx, input, &script_code);
    put_le(b, 1, 4);
    return sha256d(b);
}

// The default nonce is derived from key and digest, so signing the same digest again gives the
// same bytes.
bytes sign_der(int key, const bytes &digest) {
    bytes sk = secret_of(key);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(ctx(), &sig, digest.data(), sk.data(), nullptr, nullptr))
        throw std::runtime_error("sign failed");
    uint8_t der[80];
    size_t n = sizeof der;
    secp256k1_ecdsa_signature_serialize_der(ctx(), der, &n, &sig);
    bytes out(der, der + n);
    out.push_back(0x01);
    return out;
}

// The same compressed flag picks both the hash and the pushed key; if they differed, the key would
// not match the output's hash.
void sign_p2pkh(Tx &tx, int input, int key, bool compressed) {
    bytes code = p2pkh_script(h160_of(key, compressed));
    bytes sig = sign_der(key, legacy_sighash(tx, input, code));
    bytes s = push(sig);
    put_bytes(s, push(pubkey_of(key, compressed)));
    tx.in[(size_t)input].script = s;
}

// Signatures must follow the order of the keys in the redeem script, so 0 and 2 works but 2 and 0
// does not verify. Both sign one digest.
void sign_2of3(Tx &tx, int input, int first_key, int second_key) {
    bytes redeem = from_hex(FIXTURE_REDEEM_2OF3);
    bytes digest = legacy_sighash(tx, input, redeem);
    // OP_CHECKMULTISIG pops one element more than it uses, and this empty push supplies it.
    bytes s = {0x00};
    put_bytes(s, push(sign_der(first_key, digest)));
    put_bytes(s, push(sign_der(second_key, digest)));
    // The redeem script is 105 bytes (1 + 3 * 34 + 2), so its push takes the 4C form.
    put_bytes(s, push(redeem));
    tx.in[(size_t)input].script = s;
}

Tx coinbase_tx(uint32_t tag) {
    Tx t;
    TxIn in;
    in.prev_index = 0xFFFFFFFF;
    // A four-byte push of the tag, which is what makes the txid differ between tags.
    in.script = {0x04};
    put_le(in.script, tag, 4);
    t.in.push_back(in);
    t.out.push_back({1000000000, p2pkh_script(h160_of(3))});
    return t;
}

bytes make_block(const bytes &prev_hash, uint32_t time, const std::vector<Tx> &txs) {
    std::vector<bytes> level;
    for (const Tx &t : txs) level.push_back(t.txid());
    while (level.size() > 1) {
        std::vector<bytes> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            bytes pair = level[i];
            // The last hash of an odd level is joined with itself.
            put_bytes(pair, level[i + 1 < level.size() ? i + 1 : i]);
            next.push_back(sha256d(pair));
        }
        level = next;
    }
    bytes b;
    put_le(b, 1, 4);
    // A previous hash that is not 32 bytes long, such as an empty one, is written as zeros, which
    // keeps the header at 80 bytes.
    put_bytes(b, prev_hash.size() == 32 ? prev_hash : bytes(32, 0));
    put_bytes(b, level.empty() ? bytes(32, 0) : level[0]);
    put_le(b, time, 4);
    put_le(b, 0x207fffff, 4);
    put_le(b, 0, 4);
    put_varint(b, txs.size());
    for (const Tx &t : txs) put_bytes(b, t.serialize());
    return b;
}

}  // namespace vt
