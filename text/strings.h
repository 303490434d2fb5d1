// The English texts of the window, the tray menu and the op queue, addressed by number.
// Entry numbers are fixed; an entry that no screen shows keeps its place.
#pragma once
#include <cstdint>

constexpr int STR_EN_COUNT = 522;
extern const char *const STR_EN[STR_EN_COUNT];

// Texts this system adds for its own platform, numbered from STR_ADDED_BASE so that the
// fixed numbers above never shift: entry STR_ADDED_BASE + i is STR_EN_ADDED[i].
constexpr uint32_t STR_ADDED_BASE = 1000;
constexpr int STR_EN_ADDED_COUNT = 15;
extern const char *const STR_EN_ADDED[STR_EN_ADDED_COUNT];
// Web access asked for while the privileged helper (from the package) is not installed.
constexpr uint32_t STR_HELPER_MISSING = STR_ADDED_BASE + 0;
constexpr uint32_t STR_OPS_REFUSED = STR_ADDED_BASE + 1;       // a confirm the op queue refused
constexpr uint32_t STR_RESTORE_QUEUED = STR_ADDED_BASE + 2;    // restore refused: an op is queued or building
constexpr uint32_t STR_RESTORE_INFLIGHT = STR_ADDED_BASE + 3;  // restore refused: a transaction is in flight
constexpr uint32_t STR_RESTORE_PARKED = STR_ADDED_BASE + 4;    // restore refused: a claim or settle is parked
constexpr uint32_t STR_COMMIT_UNSENT = STR_ADDED_BASE + 5;     // status bar: a parked claim's commit reached no peer
constexpr uint32_t STR_ROW_COMMIT_UNSENT = STR_ADDED_BASE + 6; // My Names row: the same
constexpr uint32_t STR_DISK_FULL = STR_ADDED_BASE + 7;         // the chain sync stopped: no space left
constexpr uint32_t STR_TRAY_DISK_FULL = STR_ADDED_BASE + 8;    // the same in the tray's chain row
// Web access switched on (or off) while the privileged helper did not succeed: the first two
// frame the reason, which is one of the next four or the helper's own line.
constexpr uint32_t STR_WEB_NOT_ENABLED = STR_ADDED_BASE + 9;
constexpr uint32_t STR_WEB_NOT_REMOVED = STR_ADDED_BASE + 10;
constexpr uint32_t STR_WEB_CANCELLED = STR_ADDED_BASE + 11;
constexpr uint32_t STR_WEB_NOT_RUN = STR_ADDED_BASE + 12;
constexpr uint32_t STR_WEB_NO_PKEXEC = STR_ADDED_BASE + 13;
constexpr uint32_t STR_WEB_HELPER_STATUS = STR_ADDED_BASE + 14;

// Entry n, or "…" for any n past either table. The text is constant and never freed.
const char *ui_str(uint32_t n);
