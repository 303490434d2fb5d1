#include "text/strings.h"

const char *ui_str(uint32_t n) {
    if (n >= (uint32_t)STR_EN_COUNT)
        return "…";
    return STR_EN[n];
}
