// Builders of chain fixtures for tests: keys, signed legacy transactions (P2PKH inputs),
// name-action carriers and blocks. Signatures are made with libsecp256k1 directly.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cfx {

using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 32>;

struct Key {
    uint8_t sec[32];
    uint8_t pub[33];
    uint8_t h160[20];
    explicit Key(uint32_t seed);  // deterministic key from a seed (never 0)
};

Bytes p2pkh(const uint8_t h160[20]);
Bytes p2sh(const uint8_t h160[20]);
Bytes op_return(const Bytes &payload);  // OP_RETURN with one minimal push
void put_varint(Bytes &b, uint64_t v);

struct TxIn {
    Hash prev{};
    uint32_t index = 0;
    Bytes script;
    uint32_t seq = 0xFFFFFFFF;
};
struct TxOut {
    int64_t value = 0;
    Bytes script;
};

struct Tx {
    int32_t version = 1;
    std::vector<TxIn> in;
    std::vector<TxOut> out;
    uint32_t lock = 0;
    Bytes serialize() const;
    Hash txid() const;
    // Legacy SIGHASH_ALL signature of input i by key, written as <sig> <pubkey>.
    void sign(size_t i, const Key &k);
};

Tx coinbase(int64_t height, int64_t value, const uint8_t pay_h160[20]);
// A transaction spending `prev:index` signed by k, paying `outs`.
Tx spend(const Key &k, const Hash &prev, uint32_t index, std::vector<TxOut> outs);

struct Block {
    int32_t version = 1;
    Hash prev{};
    uint32_t time = 0;
    uint32_t bits = 0x207FFFFF;
    uint32_t nonce = 0;
    std::vector<Tx> txs;
    Bytes aux;  // merged-mining proof bytes placed after the header (version bit 0x100)
    Hash merkle() const;
    Bytes header() const;  // 80 bytes
    Bytes serialize() const;
    Hash hash() const;
};

Hash sha256d(const uint8_t *p, size_t n);
inline Hash sha256d(const Bytes &b) { return sha256d(b.data(), b.size()); }

}  // namespace cfx
