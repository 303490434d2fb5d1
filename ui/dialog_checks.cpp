// The payee check several dialogs share: the wallet's address rule and its coin, through the
// names table.
#include <cstdio>
#include <cstring>

#include "model/model.h"
#include "text/strings.h"
#include "ui/names_io.h"
#include "ui/ui.h"

const char *why_address(const char *text) {
    if (!text || !*text) return "";
    if (!NIO.addr_valid(text)) {
        snprintf(why_buf, sizeof why_buf, ui_str(STR_DLG_INVALID_ADDRESS), NIO.coin());
        return why_buf;
    }
    if (strcmp(text, M.address) == 0) return ui_str(STR_DLG_OWN_ADDRESS);
    return nullptr;
}
