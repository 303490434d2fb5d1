// Base58Check: version byte, payload and the first 4 bytes of its double SHA-256,
// written in the Base58 alphabet. The version byte is judged by each caller.
#pragma once
#include <cstddef>
#include <cstdint>

// 1 and a NUL-terminated text, or 0 when the payload is over 59 bytes or the text does
// not fit cap (a partial text may have been written).
int idx_b58check_encode(uint8_t version, const uint8_t *payload, size_t len, char *out,
                        size_t cap);
// 1 with the version byte, payload and its length; 0 and nothing written on a bad
// character, a bad checksum, a byte form outside 5..64 bytes or a payload over cap.
int idx_b58check_decode(const char *text, uint8_t *version, uint8_t *payload, size_t cap,
                        size_t *out_len);
