// Layout of a merged-mining proof (auxpow): where its parts lie in the bytes that follow an
// 80-byte header whose version has bit 0x100. The block parser, the header span of the wire
// and the proof-of-work check all read the proof through this one reader, so they agree on
// where a proof ends and which proofs are malformed.
//
// Layout (integers little-endian, counts CompactSize): the parent chain's coinbase
// transaction (witness form allowed), the parent block hash (32 bytes, unused), the coinbase
// merkle branch (count, hashes, u32 index), the chain merkle branch (count, hashes, u32
// index), the parent block header (80 bytes).
#pragma once
#include <cstddef>
#include <cstdint>

struct idx_auxpow {
    size_t tx_at;          // first byte of the coinbase (its version)
    size_t vin_at;         // its input count (after the witness marker and flag)
    size_t vout_end;       // first byte after its outputs
    size_t lock_at;        // its lock time
    int32_t witness;       // 1 when the coinbase is in witness form
    size_t script_at;      // the first input's script
    size_t script_len;
    size_t cb_branch_at;   // coinbase branch hashes
    uint32_t cb_count;
    uint32_t cb_index;
    size_t ch_branch_at;   // chain branch hashes
    uint32_t ch_count;
    uint32_t ch_index;
    size_t parent_at;      // parent header, 80 bytes
    size_t end;            // first byte after the proof
};

enum {
    IDX_AUX_OK = 0,
    IDX_AUX_BAD_VIN = -1,      // version or input count missing, or not 1..1,000 inputs
    IDX_AUX_BAD_VOUT = -2,     // an input cut short, or more than 10,000 outputs
    IDX_AUX_COINBASE = -3,     // an output, witness item or the lock time cut short
    IDX_AUX_CB_BRANCH = -4,    // parent hash missing or coinbase branch above 64 hashes
    IDX_AUX_CH_BRANCH = -5,    // coinbase branch cut short or chain branch above 30 hashes
    IDX_AUX_TRUNCATED = -6,    // chain branch, its index or the parent header cut short
};

// Reads the proof after the 80-byte header at data (len bytes in all, header included).
// IDX_AUX_OK with the layout filled, or the code of the first part that is malformed.
// Counts are CompactSize with the 9-byte form refused and the 5-byte form at most 100,000.
int idx_auxpow_read(const uint8_t *data, size_t len, idx_auxpow *out);
// The refusal text of a code ("auxpow: bad coinbase vin", ...); "" for IDX_AUX_OK.
const char *idx_auxpow_error(int code);
