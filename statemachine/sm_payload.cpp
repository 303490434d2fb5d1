// Name-action payload: 0xFF 'V' 'N' op body, integers little-endian.
#include "statemachine/sm.h"

#include <cstring>

// Starts at the highest byte and shifts down, so 10 27 00 00 reads as 0x2710, which is 10000.
static uint64_t rd_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

static void wr_le(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Copies a name after checking its length and the name rule; 0 when it fails.
static int take_name(const uint8_t *p, size_t n, char *out, uint8_t *out_len) {
    // The length is checked before anything is copied, and out needs SM_NAME_MAX + 1 bytes for the
    // terminator. On failure neither output is written.
    if (n < 1 || n > SM_NAME_MAX) return 0;
    if (!sm_name_valid((const char *)p, n)) return 0;
    memcpy(out, p, n);
    out[n] = 0;
    *out_len = (uint8_t)n;
    return 1;
}

// Resets what a payload can set but keeps burn and out_index, which the decoder does not read from
// the payload. The carrier starts out ignored.
static void clear_fields(sm_carrier *c) {
    int64_t burn = c->burn;
    int32_t out_index = c->out_index;
    *c = sm_carrier();
    c->burn = burn;
    c->out_index = out_index;
    c->ignore = 1;
}

// Parses one payload into c. Each early return leaves ignore at 1, and only a body that passes its
// checks reaches the last line, which clears it. A refused payload may still have op and some
// fields filled in, so ignore has to be tested before they are used.
void sm_decode_payload(const uint8_t *p, size_t len, sm_carrier *c) {
    clear_fields(c);
    if (!p || len < 4) return;
    if (p[0] != 0xFF || p[1] != 'V' || p[2] != 'N') return;
    uint8_t op = p[3];
    if (op < 1 || op > 15) return;
    c->op = op;
    switch (op) {
    case SM_OP_RENEWNAME:
    case SM_OP_RESERVE:
    case SM_OP_SETTLE:
    case SM_OP_RELEASENAME:
    case SM_OP_PAY:
        // The limits are the 4 header bytes plus a name of 1 to 32 bytes; the other cases with
        // names add their fixed fields to the same sum.
        if (len < 5 || len > 36) return;
        if (!take_name(p + 4, len - 4, c->name, &c->name_len)) return;
        break;
    case SM_OP_TRANSFERNAME:
        if (len < 25 || len > 56) return;
        memcpy(c->hash160, p + 4, 20);
        if (!take_name(p + 24, len - 24, c->name, &c->name_len)) return;
        break;
    case SM_OP_COMMIT:
        if (len != 36) return;
        memcpy(c->commitment, p + 4, 32);
        break;
    case SM_OP_CLAIM:
        if (len < 37 || len > 68) return;
        memcpy(c->salt, p + 4, 32);
        if (!take_name(p + 36, len - 36, c->name, &c->name_len)) return;
        break;
    case SM_OP_RENEW:
        // Three forms are accepted: the bare header, a 5-byte anchor alone (9 bytes), or an anchor
        // followed by at least one bitmap byte. has_anchor tells the first from the others.
        if (len == 4) break;
        if (len == 9) {
            c->has_anchor = 1;
            c->anchor = rd_le(p + 4, 5);
            break;
        }
        if (len < 10 || len > (size_t)SM_PAYLOAD_MAX) return;
        c->has_anchor = 1;
        c->anchor = rd_le(p + 4, 5);
        c->bitmap.set(p + 9, len - 9);
        break;
    case SM_OP_TRANSFER:
        // Either the 20-byte hash alone or hash, anchor and bitmap. Lengths 25 to 29 are refused,
        // so an anchor without a bitmap does not pass here as it does for a renew.
        if (len == 24) {
            memcpy(c->hash160, p + 4, 20);
            break;
        }
        if (len < 30 || len > (size_t)SM_PAYLOAD_MAX) return;
        memcpy(c->hash160, p + 4, 20);
        c->has_anchor = 1;
        c->anchor = rd_le(p + 24, 5);
        c->bitmap.set(p + 29, len - 29);
        break;
    case SM_OP_SELL:
        if (len < 17 || len > 48) return;
        c->price = rd_le(p + 4, 8);
        c->window = (uint32_t)rd_le(p + 12, 4);
        if (!take_name(p + 16, len - 16, c->name, &c->name_len)) return;
        break;
    case SM_OP_RELEASE:
        // A release has no short form: anchor and at least one bitmap byte are required.
        if (len < 10 || len > (size_t)SM_PAYLOAD_MAX) return;
        c->has_anchor = 1;
        c->anchor = rd_le(p + 4, 5);
        c->bitmap.set(p + 9, len - 9);
        break;
    case SM_OP_SELLTO:
        if (len < 33 || len > 64) return;
        c->price = rd_le(p + 4, 8);
        memcpy(c->hash160, p + 12, 20);
        if (!take_name(p + 32, len - 32, c->name, &c->name_len)) return;
        break;
    case SM_OP_AS:
        if (len != 5) return;
        c->as_index = p[4];
        break;
    case SM_OP_TRADE: {
        if (len < 9) return;
        c->trade_a = p[4];
        c->trade_b = p[5];
        // The comma is the only separator between the names, so exactly one may occur. For "ab,c"
        // from offset 6 it sits at 8: the first name has 8 - 6 = 2 bytes, the second 10 - 8 - 1 =
        // 1. take_name refuses an empty or overlong side.
        size_t commas = 0, at = 0;
        for (size_t i = 6; i < len; i++)
            if (p[i] == ',') {
                commas++;
                at = i;
            }
        if (commas != 1) return;
        if (!take_name(p + 6, at - 6, c->name, &c->name_len)) return;
        if (!take_name(p + at + 1, len - at - 1, c->name2, &c->name2_len)) return;
        break;
    }
    }
    c->ignore = 0;
}

// The inverse of sm_decode_payload: writes the payload to out and returns its length, or 0 when
// the fields do not fit the operation. The header may already be written when 0 is returned. Names
// are checked for length only, not against the name rule.
int sm_encode_action(const sm_carrier *c, uint8_t *out) {
    uint8_t op = c->op;
    if (op < 1 || op > 15) return 0;
    auto name_ok = [](uint8_t n) { return n >= 1 && n <= SM_NAME_MAX; };
    out[0] = 0xFF;
    out[1] = 'V';
    out[2] = 'N';
    out[3] = op;
    uint8_t *b = out + 4;
    switch (op) {
    case SM_OP_RENEWNAME:
    case SM_OP_RESERVE:
    case SM_OP_SETTLE:
    case SM_OP_RELEASENAME:
    case SM_OP_PAY:
        if (!name_ok(c->name_len)) return 0;
        memcpy(b, c->name, c->name_len);
        return 4 + c->name_len;
    case SM_OP_TRANSFERNAME:
        if (!name_ok(c->name_len)) return 0;
        memcpy(b, c->hash160, 20);
        memcpy(b + 20, c->name, c->name_len);
        return 24 + c->name_len;
    case SM_OP_COMMIT:
        memcpy(b, c->commitment, 32);
        return 36;
    case SM_OP_CLAIM:
        if (!name_ok(c->name_len)) return 0;
        memcpy(b, c->salt, 32);
        memcpy(b + 32, c->name, c->name_len);
        return 36 + c->name_len;
    case SM_OP_RENEW:
        // Without an anchor only the bare form exists, so a bitmap set without one is refused
        // rather than dropped.
        if (!c->has_anchor) return c->bitmap.len == 0 ? 4 : 0;
        if (c->bitmap.len > SM_BITMAP_MAX) return 0;
        wr_le(b, c->anchor, 5);
        memcpy(b + 5, c->bitmap.data(), c->bitmap.len);
        // An empty bitmap gives 9, the anchor-only form of the decoder.
        return 9 + c->bitmap.len;
    case SM_OP_TRANSFER:
        memcpy(b, c->hash160, 20);
        if (!c->has_anchor) return 24;
        // An empty bitmap would give 29 bytes, a length the decoder refuses.
        if (c->bitmap.len < 1 || c->bitmap.len > SM_BITMAP_MAX_TRANSFER) return 0;
        wr_le(b + 20, c->anchor, 5);
        memcpy(b + 25, c->bitmap.data(), c->bitmap.len);
        return 29 + c->bitmap.len;
    case SM_OP_SELL:
        if (!name_ok(c->name_len)) return 0;
        wr_le(b, c->price, 8);
        wr_le(b + 8, c->window, 4);
        memcpy(b + 12, c->name, c->name_len);
        return 16 + c->name_len;
    case SM_OP_RELEASE:
        if (c->bitmap.len < 1 || c->bitmap.len > SM_BITMAP_MAX) return 0;
        wr_le(b, c->anchor, 5);
        memcpy(b + 5, c->bitmap.data(), c->bitmap.len);
        return 9 + c->bitmap.len;
    case SM_OP_SELLTO:
        if (!name_ok(c->name_len)) return 0;
        wr_le(b, c->price, 8);
        memcpy(b + 8, c->hash160, 20);
        memcpy(b + 28, c->name, c->name_len);
        return 32 + c->name_len;
    case SM_OP_AS:
        b[0] = c->as_index;
        return 5;
    case SM_OP_TRADE:
        if (!name_ok(c->name_len) || !name_ok(c->name2_len)) return 0;
        b[0] = c->trade_a;
        b[1] = c->trade_b;
        memcpy(b + 2, c->name, c->name_len);
        b[2 + c->name_len] = ',';
        memcpy(b + 3 + c->name_len, c->name2, c->name2_len);
        // 4 header bytes, 2 indexes and the comma make the 7; names of 2 and 1 bytes give 10.
        return 7 + c->name_len + c->name2_len;
    }
    return 0;
}
