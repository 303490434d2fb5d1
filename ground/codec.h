// Byte-level codecs of the coin's chain data: double SHA-256, hash text, output
// scripts, transactions and blocks (with merged-mining proofs), CompactSize.
// Parsed records borrow the caller's bytes and are valid only while those live.
#pragma once
#include <cstddef>
#include <cstdint>

// One input as parsed; the sequence number is read past and not kept.
struct parsed_txin {
    const uint8_t *script;   // scriptSig, borrowed
    uint64_t script_len;
    uint8_t prev_txid[32];   // internal order
    uint32_t prev_index;     // 0xFFFFFFFF in a coinbase input
};

struct parsed_txout {
    int64_t value;           // koinu
    const uint8_t *script;   // borrowed
    uint64_t script_len;
    uint32_t index;          // position in the transaction
};

// The arrays point at the inline storage unless the transaction has more than 8 inputs
// or 16 outputs. Never copy a parsed_tx by value: the pointers would still refer to
// the original's inline storage.
struct parsed_tx {
    const uint8_t *raw;      // first byte of the transaction, borrowed
    uint64_t raw_len;        // version through lock time
    uint8_t txid[32];        // internal order
    parsed_txin *in;
    int32_t in_count, in_cap;
    parsed_txout *out;
    int32_t out_count, out_cap;
    parsed_txin in_inline[8];
    parsed_txout out_inline[16];
};

struct parsed_block {
    int32_t version;         // bit 0x100: a merged-mining proof follows the header
    uint32_t time;
    uint32_t bits;
    uint32_t nonce;
    uint8_t prev_hash[32];   // internal order
    uint8_t merkle_root[32]; // as stated in the header
    uint8_t hash[32];        // double SHA-256 of the 80 header bytes, internal order
    int64_t total_bytes;     // sum of the transactions' raw lengths
    int64_t coinbase_value;  // sum of the first transaction's outputs
    int32_t tx_count;
    int32_t merkle_ok;       // transactions hash to the header's root, no mutated level
};

// Per-transaction callback of the block parser; the record is valid only during the call.
typedef void (*idx_tx_cb)(void *user, const parsed_tx *tx, uint32_t index);

constexpr int IDX_MAX_TX_INPUTS = 100000;
constexpr int IDX_MAX_TX_OUTPUTS = 100000;
constexpr int IDX_MAX_BLOCK_TXS = 1000000;
constexpr int IDX_MAX_CARRIER_PAYLOAD = 9996;

void idx_sha256d(const uint8_t *data, size_t len, uint8_t out[32]);

// 64 lower-case digits in display order (last byte first), NUL-terminated.
void idx_hash_to_hex(const uint8_t hash[32], char out[65]);
// Inverse of idx_hash_to_hex: exactly 64 digits of either case; 1 or 0.
int idx_hex_to_hash(const char *text, uint8_t out[32]);
// n bytes as 2n lower-case digits in byte order, NUL-terminated (out holds 2n + 1).
void idx_bytes_to_hex(const uint8_t *p, size_t n, char *out);
// Hex text in text order into out; the length is written only on success.
int idx_hex_to_bytes(const char *text, uint8_t *out, size_t cap, size_t *out_len);

// P2PKH (type 0) or P2SH (type 1) output script: 1 with the hash160, else 0.
int idx_script_payee(const uint8_t *script, size_t len, uint8_t h160[20], uint8_t *type);
// OP_RETURN with exactly one minimal push of 1..9,996 bytes and nothing after it; the
// bare OP_RETURN yields 1 with a null payload of length 0.
int idx_op_return_payload(const uint8_t *script, size_t len, const uint8_t **payload,
                          size_t *payload_len);

// Parses one legacy transaction that fills the buffer exactly. After success the caller
// calls idx_tx_free; after failure the record is already empty.
int idx_tx_parse(const uint8_t *data, size_t len, parsed_tx *tx);
void idx_tx_free(parsed_tx *tx);

// Parses a block and streams each transaction to cb (may be null). Returns 1 whenever
// parsing got through; the merkle outcome is only in merkle_ok.
int idx_parse_block(const uint8_t *data, size_t len, parsed_block *blk, idx_tx_cb cb,
                    void *user);
