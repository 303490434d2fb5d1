// Building and signing legacy test transactions and blocks with the fixture keys.
// The signature hash here is written separately from the product's so that tests of
// attribution do not check the product against itself.
#pragma once
#include <cstdint>
#include <vector>

#include "common/fixture_keys.h"

namespace vt {

using bytes = std::vector<uint8_t>;

struct TxIn {
    bytes prev_txid = bytes(32, 0);  // internal order
    uint32_t prev_index = 0;
    bytes script;
    uint32_t sequence = 0xFFFFFFFF;
};

struct TxOut {
    int64_t value = 0;
    bytes script;
};

struct Tx {
    int32_t version = 1;
    std::vector<TxIn> in;
    std::vector<TxOut> out;
    uint32_t lock_time = 0;
    bytes serialize() const;
    bytes txid() const;  // internal order
};

bytes secret_of(int key);
bytes pubkey_of(int key, bool compressed = true);
bytes h160_of(int key, bool compressed = true);

bytes p2pkh_script(const bytes &h160);
bytes p2sh_script(const bytes &h160);
// OP_RETURN with one minimal push of the payload.
bytes carrier_script(const bytes &payload);
// Name-action payload head (0xFF "VN" op) followed by the body.
bytes payload(uint8_t op, const bytes &body);
bytes text(const char *s);

// Legacy signature hash of type ALL with the given script code.
bytes legacy_sighash(const Tx &tx, int input, const bytes &script_code);
// DER signature with hash type 1 (low S).
bytes sign_der(int key, const bytes &digest32);

// Sets input `input`'s script to <sig> <pubkey> for the key.
void sign_p2pkh(Tx &tx, int input, int key, bool compressed = true);
// Sets input `input`'s script to OP_0 <sigs...> <redeem> for the 2-of-3 over keys 0..2.
void sign_2of3(Tx &tx, int input, int first_key, int second_key);

// A coinbase-like first transaction, unique per tag.
Tx coinbase_tx(uint32_t tag);
// A block image: 80-byte header (version 1, merkle root of the txids) and transactions.
bytes make_block(const bytes &prev_hash, uint32_t time, const std::vector<Tx> &txs);

}  // namespace vt
