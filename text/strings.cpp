/*
 * Looks up fixed interface texts by number, with a placeholder for unknown ones.
 */
#include "text/strings.h"

const char *ui_str(uint32_t n) {
    if (n < (uint32_t)STR_EN_COUNT)
        return STR_EN[n];
    if (n >= STR_ADDED_BASE && n - STR_ADDED_BASE < (uint32_t)STR_EN_ADDED_COUNT)
        return STR_EN_ADDED[n - STR_ADDED_BASE];
    return "…";
}
