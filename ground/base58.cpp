/*
 * Converts between a version byte with payload and its checksummed Base58 text. Both directions
 * treat the bytes as one big-endian number and handle leading zero bytes apart, because a number's
 * value cannot show them: each becomes one leading '1'. Encoding appends the checksum and divides
 * by 58 until nothing is left; decoding multiplies by 58 and adds, then verifies the checksum
 * before writing to the caller.
 */
#include "ground/base58.h"

#include <cstring>

#include "ground/codec.h"

namespace {

const char B58_ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t B58_MAX_BYTES = 64;
// 64 bytes need at most 88 Base58 digits, so 96 leaves room.
constexpr size_t B58_MAX_DIGITS = 96;

int b58_digit(char ch) {
    // strchr also matches the terminating NUL, so a zero character is excluded first.
    const char *p = ch ? strchr(B58_ALPHABET, ch) : nullptr;
    return p ? (int)(p - B58_ALPHABET) : -1;
}

}  // namespace

int idx_b58check_encode(uint8_t version, const uint8_t *payload, size_t len, char *out,
                        size_t cap) {
    if (!out || len + 5 > B58_MAX_BYTES || (len && !payload)) return 0;
    uint8_t form[B58_MAX_BYTES];
    size_t n = 0;
    form[n++] = version;
    if (len) memcpy(form + n, payload, len);
    n += len;
    uint8_t check[32];
    idx_sha256d(form, n, check);
    memcpy(form + n, check, 4);
    n += 4;

    size_t zeros = 0;
    while (zeros < n && form[zeros] == 0) zeros++;

    // Repeated division of the big-endian number by 58, remainders least significant first.
    uint8_t num[B58_MAX_BYTES];
    size_t nlen = n - zeros;
    memcpy(num, form + zeros, nlen);
    char digits[B58_MAX_DIGITS];
    size_t nd = 0;
    size_t first = 0;
    // Each pass divides the whole number once. For bytes 01 00 (256) the first pass leaves 4 with
    // remainder 24 ('R'), the second leaves 0 with remainder 4 ('5'); reversed below, the text is
    // "5R".
    while (first < nlen) {
        if (nd == B58_MAX_DIGITS) return 0;
        unsigned rem = 0;
        for (size_t i = first; i < nlen; i++) {
            unsigned cur = rem * 256 + num[i];
            num[i] = (uint8_t)(cur / 58);
            rem = cur % 58;
        }
        digits[nd++] = B58_ALPHABET[rem];
        while (first < nlen && num[first] == 0) first++;
    }
    if (cap < zeros + nd + 1) return 0;
    size_t o = 0;
    for (size_t i = 0; i < zeros; i++) out[o++] = '1';
    for (size_t i = 0; i < nd; i++) out[o++] = digits[nd - 1 - i];
    out[o] = 0;
    return 1;
}

int idx_b58check_decode(const char *text, uint8_t *version, uint8_t *payload, size_t cap,
                        size_t *out_len) {
    if (!text) return 0;
    size_t zeros = 0;
    while (text[zeros] == '1') {
        zeros++;
        if (zeros > B58_MAX_BYTES) return 0;
    }
    // Big-endian number held right-aligned in num[B58_MAX_BYTES - nlen ..].
    uint8_t num[B58_MAX_BYTES];
    size_t nlen = 0;
    // The leading '1's pass through here too, but as digit 0 they leave nlen at 0, so only the
    // zeros count represents them.
    for (const char *p = text; *p; p++) {
        int d = b58_digit(*p);
        if (d < 0) return 0;
        unsigned carry = (unsigned)d;
        for (size_t i = 0; i < nlen; i++) {
            size_t at = B58_MAX_BYTES - 1 - i;
            // At most 255 * 58 + 57 = 14847, so the carry never exceeds 57.
            unsigned cur = num[at] * 58u + carry;
            num[at] = (uint8_t)cur;
            carry = cur >> 8;
        }
        while (carry) {
            if (nlen == B58_MAX_BYTES) return 0;
            num[B58_MAX_BYTES - 1 - nlen] = (uint8_t)carry;
            nlen++;
            carry >>= 8;
        }
    }
    size_t total = zeros + nlen;
    if (total < 5 || total > B58_MAX_BYTES) return 0;
    uint8_t form[B58_MAX_BYTES];
    memset(form, 0, zeros);
    memcpy(form + zeros, num + B58_MAX_BYTES - nlen, nlen);
    uint8_t check[32];
    idx_sha256d(form, total - 4, check);
    if (memcmp(check, form + total - 4, 4) != 0) return 0;
    size_t plen = total - 5;
    if (plen > cap || (plen && !payload)) return 0;
    if (version) *version = form[0];
    if (plen) memcpy(payload, form + 1, plen);
    if (out_len) *out_len = plen;
    return 1;
}
