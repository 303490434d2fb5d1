// QR Code encoder for short texts (byte mode, level L, versions 1 to 4).
#pragma once
#include <cstdint>

enum { QR_MAX_SIZE = 33, QR_MAX_MODULES = QR_MAX_SIZE * QR_MAX_SIZE, QR_MAX_TEXT = 78 };

// Encodes the bytes of text (up to its NUL) into a size x size matrix, row by row,
// 1 dark, 0 light, without quiet zone. out must hold QR_MAX_MODULES bytes.
// Returns 1, or 0 with nothing written when text is empty or longer than 78 bytes.
int qr_encode(const char *text, uint8_t *out, int *out_size);

// Internal steps, exposed for the tests.
int qr_penalty(const uint8_t *m, int size);
uint16_t qr_format_word(int mask);
