// Whether a string decodes through the toolkit's UTF-8 reader without a replacement character.
#pragma once
#include <cstdint>
#include <cstring>

#include "ui/winkit.h"

namespace uit {

inline bool valid_utf8(const char *s) {
    size_t len = strlen(s), i = 0;
    while (i < len) {
        uint32_t cp;
        int n = tk_utf8_next(s + i, len - i, &cp);
        if (cp == 0xFFFD) return false;
        i += (size_t)n;
    }
    return true;
}

}  // namespace uit
