// Signer attribution: who signed an input of a legacy transaction, found by re-verifying
// the input's own signature against the key or redeem script it reveals. And the
// transaction adapter that turns a parsed chain transaction into a fold transaction.
#pragma once
#include <cstddef>
#include <cstdint>

struct parsed_tx;
struct sm_state;
struct sm_tx;

enum {
    IDX_ATTR_NONE = 0,      // not an attributable input
    IDX_ATTR_BAD_KEY = 1,   // a public key that is not on the curve
    IDX_ATTR_BAD_SIG = 2,   // the signature does not verify
    IDX_ATTR_VERIFIED = 3,
};

constexpr int IDX_ATTR_MAX_INPUTS = 256;
constexpr int IDX_ATTR_MAX_OUTPUTS = 512;
constexpr int IDX_ATTR_MAX_PUSHES = 32;
constexpr int IDX_ATTR_MAX_PUSH = 520;
constexpr int IDX_ATTR_MAX_KEYS = 15;

// Zeroed at the start of every attribution.
struct attribution_result {
    int32_t code;
    uint8_t signer[20];   // hash160 of the key (single key) or redeem script (multisig)
    uint8_t type;         // 0 P2PKH, 1 P2SH
    uint8_t sighash[32];  // the legacy signature hash that was checked
};

// secp256k1's field prime and half its group order, big-endian.
extern const uint8_t SECP_P[32];
extern const uint8_t SECP_N_HALF[32];

// Attributes input `input` of a raw legacy transaction; returns out->code.
int idx_attribute(const uint8_t *raw, int32_t len, int32_t input, attribution_result *out);

// Adapts one parsed transaction and applies it to the state: 1 when it carried at least
// one decodable action (and was applied), else 0 with nothing applied.
int idx_adapt_tx(sm_state *st, const parsed_tx *tx, int32_t tx_index);
// The adapter's first half: fills out (emptied first) without applying it; 1 when the
// transaction carries a decodable action, else 0 and out stays empty.
int idx_adapt_build(const parsed_tx *tx, int32_t tx_index, sm_tx *out);

// CompactSize at *pos (non-minimal forms accepted); -1 when it does not fit.
int64_t rd_varint(const uint8_t *b, size_t len, size_t *pos);
// Strict DER, hash type 1 and low S; r and s right-aligned big-endian. 1 or 0.
int der_parse(const uint8_t *sig, size_t len, uint8_t r[32], uint8_t s[32]);
// -1, 0 or 1 comparing two 32-byte big-endian numbers.
int be_cmp(const uint8_t a[32], const uint8_t b[32]);
