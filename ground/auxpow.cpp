/*
 * Walks a merged-mining proof once, from byte 80 on, and records where its parts lie as offsets
 * from the start of the whole buffer. One position moves through bounds-checked helpers, and the
 * first step that fails decides the error code. The layout is built in a local record and copied
 * out only on success, so a refused proof leaves the caller's record untouched.
 */
#include "ground/auxpow.h"

#include "ground/le.h"

#include <cstring>

namespace {

// Bounded CompactSize: the 0xFF form is refused and the 0xFE form limited to 100,000.
bool varint(const uint8_t *p, size_t len, size_t *pos, uint64_t *out) {
    if (*pos >= len) return false;
    uint8_t b = p[(*pos)++];
    if (b < 0xFD) {
        *out = b;
        return true;
    }
    if (b == 0xFF) return false;
    size_t n = b == 0xFD ? 2 : 4;
    if (len - *pos < n) return false;
    uint64_t v = 0;
    // Little-endian: the bytes FD 2C 01 give 0x2C | 0x01 << 8 = 300.
    for (size_t i = 0; i < n; i++) v |= (uint64_t)p[*pos + i] << (8 * i);
    *pos += n;
    if (b == 0xFE && v > 100000) return false;
    *out = v;
    return true;
}

bool skip(size_t len, size_t *pos, uint64_t n) {
    // Needs pos <= len, which both helpers preserve, so the subtraction cannot wrap. Comparing n
    // with the bytes left, rather than pos + n with len, keeps a huge 64-bit n from overflowing.
    if (n > len - *pos) return false;
    *pos += (size_t)n;
    return true;
}

}  // namespace

int idx_auxpow_read(const uint8_t *h, size_t len, idx_auxpow *a) {
    idx_auxpow L;
    memset(&L, 0, sizeof L);
    // 84 bytes cover the header and the 4-byte coinbase version, so pos starts within len.
    if (!h || len <= 83) return IDX_AUX_BAD_VIN;
    size_t pos = 80;
    L.tx_at = pos;
    pos += 4;
    L.vin_at = pos;
    uint64_t nin = 0;
    if (!varint(h, len, &pos, &nin)) return IDX_AUX_BAD_VIN;
    if (nin == 0) {  // witness marker, then one flag byte
        L.witness = 1;
        if (!skip(len, &pos, 1)) return IDX_AUX_BAD_VIN;
        L.vin_at = pos;
        if (!varint(h, len, &pos, &nin)) return IDX_AUX_BAD_VIN;
    }
    if (nin < 1 || nin > 1000) return IDX_AUX_BAD_VIN;
    bool vin_ok = true;
    // A short input only ends the loop; the test after it then reports BAD_VOUT, not BAD_VIN.
    for (uint64_t i = 0; i < nin && vin_ok; i++) {
        uint64_t sl = 0;
        vin_ok = skip(len, &pos, 36) && varint(h, len, &pos, &sl);
        if (vin_ok && i == 0) {
            L.script_at = pos;
            L.script_len = (size_t)sl;
        }
        vin_ok = vin_ok && skip(len, &pos, sl) && skip(len, &pos, 4);
    }
    uint64_t nout = 0;
    if (!vin_ok || !varint(h, len, &pos, &nout) || nout > 10000) return IDX_AUX_BAD_VOUT;
    for (uint64_t i = 0; i < nout; i++) {
        uint64_t sl = 0;
        if (!skip(len, &pos, 8) || !varint(h, len, &pos, &sl) || !skip(len, &pos, sl))
            return IDX_AUX_COINBASE;
    }
    L.vout_end = pos;
    // Witness stacks carry no count of their own: there is one per input, in input order.
    if (L.witness)
        for (uint64_t i = 0; i < nin; i++) {
            uint64_t items = 0;
            if (!varint(h, len, &pos, &items)) return IDX_AUX_COINBASE;
            for (uint64_t k = 0; k < items; k++) {
                uint64_t il = 0;
                if (!varint(h, len, &pos, &il) || !skip(len, &pos, il)) return IDX_AUX_COINBASE;
            }
        }
    L.lock_at = pos;
    if (!skip(len, &pos, 4)) return IDX_AUX_COINBASE;

    uint64_t cb_n = 0;
    if (!skip(len, &pos, 32) || !varint(h, len, &pos, &cb_n) || cb_n > 64) return IDX_AUX_CB_BRANCH;
    L.cb_branch_at = pos;
    L.cb_count = (uint32_t)cb_n;
    if (!skip(len, &pos, 32 * cb_n + 4)) return IDX_AUX_CH_BRANCH;
    L.cb_index = le32(h + pos - 4);
    uint64_t ch_n = 0;
    if (!varint(h, len, &pos, &ch_n) || ch_n > 30) return IDX_AUX_CH_BRANCH;
    L.ch_branch_at = pos;
    L.ch_count = (uint32_t)ch_n;
    if (!skip(len, &pos, 32 * ch_n + 4 + 80)) return IDX_AUX_TRUNCATED;
    // With 2 hashes the skip was 64 + 4 + 80 = 148 bytes, so the index starts 84 bytes before pos
    // and the parent header 80.
    L.ch_index = le32(h + pos - 84);
    L.parent_at = pos - 80;
    L.end = pos;
    if (a) *a = L;
    return IDX_AUX_OK;
}

const char *idx_auxpow_error(int code) {
    switch (code) {
    case IDX_AUX_OK: return "";
    case IDX_AUX_BAD_VIN: return "auxpow: bad coinbase vin";
    case IDX_AUX_BAD_VOUT: return "auxpow: bad coinbase vout";
    case IDX_AUX_COINBASE: return "auxpow: coinbase parse";
    case IDX_AUX_CB_BRANCH: return "auxpow: coinbase branch";
    case IDX_AUX_CH_BRANCH: return "auxpow: chain branch too long";
    default: return "auxpow: truncated";
    }
}
