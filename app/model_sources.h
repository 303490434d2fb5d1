// What the UI model reads beyond the engine facade (app/engine.h) and the op queue
// (wallet/ops.h): the op queue's poll, and the wallet record. Declared here until their
// own headers carry them.
#pragma once
#include <cstdint>

// Retires confirmed in-flight transactions and re-queues parked ops on a new tip. Weak until
// the op worker brings it: the model skips the call while it is absent.
__attribute__((weak)) void ops_poll(int64_t tip, int64_t now);

// The wallet record: 1 with its address, hash160 and the coin's P2PKH version byte when a
// key is loaded, else 0. Weak until the wallet record exists: absent, no wallet is ready.
__attribute__((weak)) int model_wallet_read(char address[64], uint8_t hash160[20], uint8_t *version);
