// The English texts of the window, the tray menu and the op queue, addressed by number.
// Entry numbers are fixed; an entry that no screen shows keeps its place.
#pragma once
#include <cstdint>

constexpr int STR_EN_COUNT = 522;
extern const char *const STR_EN[STR_EN_COUNT];

// Texts this system adds for its own platform, numbered from STR_ADDED_BASE so that the
// fixed numbers above never shift: entry STR_ADDED_BASE + i is STR_EN_ADDED[i].
constexpr uint32_t STR_ADDED_BASE = 1000;
constexpr int STR_EN_ADDED_COUNT = 11;
extern const char *const STR_EN_ADDED[STR_EN_ADDED_COUNT];
// Web access asked for while the privileged helper (from the package) is not installed.
constexpr uint32_t STR_HELPER_MISSING = STR_ADDED_BASE + 0;
constexpr uint32_t STR_OPS_REFUSED = STR_ADDED_BASE + 1;       // a confirm the op queue refused
constexpr uint32_t STR_RESTORE_QUEUED = STR_ADDED_BASE + 2;    // restore refused: an op is queued or building
constexpr uint32_t STR_RESTORE_INFLIGHT = STR_ADDED_BASE + 3;  // restore refused: a transaction is in flight
constexpr uint32_t STR_RESTORE_PARKED = STR_ADDED_BASE + 4;    // restore refused: a claim or settle is parked
// Web access switched on (or off) while the privileged helper did not succeed: the first two
// frame the reason, which is one of the next four or the helper's own line.
constexpr uint32_t STR_WEB_NOT_ENABLED = STR_ADDED_BASE + 5;
constexpr uint32_t STR_WEB_NOT_REMOVED = STR_ADDED_BASE + 6;
constexpr uint32_t STR_WEB_CANCELLED = STR_ADDED_BASE + 7;
constexpr uint32_t STR_WEB_NOT_RUN = STR_ADDED_BASE + 8;
constexpr uint32_t STR_WEB_NO_PKEXEC = STR_ADDED_BASE + 9;
constexpr uint32_t STR_WEB_HELPER_STATUS = STR_ADDED_BASE + 10;

// Entry n, or "…" for any n past either table. The text is constant and never freed.
const char *ui_str(uint32_t n);
