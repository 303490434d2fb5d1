// The English texts of the window, the tray menu and the op queue, addressed by number.
// Entry numbers are fixed; an entry that no screen shows keeps its place.
#pragma once
#include <cstdint>

constexpr int STR_EN_COUNT = 526;
// Entries this system adds after the list's 522.
enum {
    STR_OPS_REFUSED = 522,      // a confirm the op queue refused
    STR_RESTORE_QUEUED = 523,   // restore refused: an op is queued or building
    STR_RESTORE_INFLIGHT = 524, // restore refused: a transaction is in flight
    STR_RESTORE_PARKED = 525,   // restore refused: a claim or settle is parked
};
extern const char *const STR_EN[STR_EN_COUNT];

// Entry n, or "…" for any n past the table. The text is constant and never freed.
const char *ui_str(uint32_t n);
