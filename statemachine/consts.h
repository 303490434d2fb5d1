// Values that several layers must agree on, kept here once: the chain's name-row states, the
// market's margin before a lease ends, and the relay floors every transaction we build or pass
// on must clear. The fold uses the first two; the relay policy, the builder, the op queue, the
// model and the dialogs read all of them from here.
#pragma once
#include <cstdint>

// Row states (chain db column `st`). The model numbers its own rows differently
// (model_state_of in model/model.h is the one mapping).
enum : uint32_t { SM_OWNED = 0, SM_LISTED = 1, SM_OFFERED = 2, SM_RESERVED = 3 };

constexpr int64_t REORG_BUFFER = 7200;   // listings and offers end this long before the lease
constexpr int64_t DUST_FLOOR = 1000000;  // 0.01 coin: an output below this never relays
constexpr int64_t FEE_FLOOR = 100000;    // 0.001 coin: the smallest fee we pay or estimate
