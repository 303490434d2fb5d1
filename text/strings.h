// The English texts of the window, the tray menu and the op queue, addressed by number.
// Entry numbers are fixed; an entry that no screen shows keeps its place.
#pragma once
#include <cstdint>

constexpr int STR_EN_COUNT = 522;
extern const char *const STR_EN[STR_EN_COUNT];

// Entry n, or "…" for any n past the table. The text is constant and never freed.
const char *ui_str(uint32_t n);
