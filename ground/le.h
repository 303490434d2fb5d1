// Little-endian reads of wire and hash bytes, one definition for every codec.
#pragma once
#include <cstdint>

inline uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
