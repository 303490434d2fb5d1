// Initialising the op queue. Restoring parked claims and settles from the parks file comes
// with the worker and the parks; until then the queue starts empty.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "wallet/ops.h"
#include "wallet/ops_internal.h"

void ops_init(const char *coin, const char *db_path, const char *peer, const uint8_t h160[20]) {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    std::snprintf(g_ops.coin, sizeof g_ops.coin, "%s", coin ? coin : "");
    std::snprintf(g_ops.db_path, sizeof g_ops.db_path, "%s", db_path ? db_path : "");
    std::snprintf(g_ops.peer, sizeof g_ops.peer, "%s", peer ? peer : "");
    if (h160)
        std::memcpy(g_ops.h160, h160, 20);
    else
        std::memset(g_ops.h160, 0, 20);
    g_ops.initialised = 1;
}
