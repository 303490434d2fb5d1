// The payee check several dialogs share. Its own file: it reaches the wallet, and tests of
// the frame that fake the platform services at link time must not pull the wallet in.
#include <cstdio>
#include <cstring>

#include "app/model.h"
#include "ui/strings.h"
#include "ui/ui.h"
#include "wallet/wallet.h"

const char *why_address(const char *text) {
    if (!text || !*text) return "";
    if (!wallet_addr_valid(text)) {
        snprintf(why_buf, sizeof why_buf, ui_str(306), wallet_coin());
        return why_buf;
    }
    if (strcmp(text, M.address) == 0) return ui_str(307);
    return nullptr;
}
