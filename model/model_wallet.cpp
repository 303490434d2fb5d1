// The UI model's view of the wallet record: the public fields only.
#include <cstring>

#include "model/model_sources.h"
#include "wallet/wallet.h"

int model_wallet_read(char address[64], uint8_t hash160[20], uint8_t *version) {
    wallet_record w;
    wallet_read_public(&w);
    if (!w.ready) return 0;
    memcpy(address, w.address, 64);
    memcpy(hash160, w.hash160, 20);
    *version = w.version;
    return 1;
}
