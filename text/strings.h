// The English texts of the window, the tray menu and the op queue, addressed by number
// through the names of text/strings_id.h (kept in step with the table by scripts/strings_en.py).
// Entry numbers are fixed; an entry that no screen shows keeps its place.
#pragma once
#include <cstdint>

#include "text/strings_id.h"

constexpr int STR_EN_COUNT = 522;
extern const char *const STR_EN[STR_EN_COUNT];

// Texts this system adds for its own platform, numbered from STR_ADDED_BASE so that the
// fixed numbers above never shift: entry STR_ADDED_BASE + i is STR_EN_ADDED[i].
// STR_EN_ADDED_COUNT comes with the names, from scripts/strings_en.py's ADDED list.
constexpr uint32_t STR_ADDED_BASE = 1000;
extern const char *const STR_EN_ADDED[STR_EN_ADDED_COUNT];
static_assert(STR_HELPER_MISSING == STR_ADDED_BASE, "the added names start at STR_ADDED_BASE");

// Entry n, or "…" for any n past either table. The text is constant and never freed.
const char *ui_str(uint32_t n);
