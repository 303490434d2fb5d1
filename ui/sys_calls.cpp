// The real functions behind the UI's system table, from the layers below the UI; the
// application adds its own entries at start (ui_sys_set_defaults).
#include <cstdio>
#include <unistd.h>

#include "dns/dirscan.h"
#include "indexer/snapshot.h"
#include "model/model.h"
#include "platform/platform.h"
#include "tls/src/sysinstall.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

void quit_now(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

constexpr ui_sys_calls kBelow = {
    dirscan_snapshot,        sysinstall_probe,        sysinstall_install,   sysinstall_uninstall,
    sysinstall_web_set,      sysinstall_consent_mark, sysinstall_loginitem_state, sysinstall_loginitem_set,
    sysinstall_bgstart_state, sysinstall_bgstart_set, platform_data_dir,    platform_reveal_file,
    platform_choose_directory, platform_config_set,   nullptr,              wallet_has_phrase,
    wallet_mnemonic,         wallet_restore,          nullptr,              nullptr,
    idx_serve_conns,         idx_crawl_status,        nullptr,              nullptr,
    nullptr,                 quit_now,                platform_open_url,    sysinstall_web_wanted,
    ops_status,              ops_ack,                 ops_gate,             model_refresh_pending,
    nullptr,                 nullptr,                 ui_web_ok,            sysinstall_helper_missing,
    sysinstall_last_failure,
};

ui_sys_calls g_defaults = kBelow;

}  // namespace

ui_sys_calls UISYS = kBelow;
const ui_sys_calls *ui_sys_defaults() { return &g_defaults; }

void ui_sys_set_defaults(const ui_sys_calls *calls) {
    g_defaults = calls ? *calls : kBelow;
    UISYS = g_defaults;
}
