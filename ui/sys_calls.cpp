// The real functions behind the UI's system table.
#include <cstdio>
#include <unistd.h>

#include "app/engine.h"
#include "app/platform/platform.h"
#include "app/shell.h"
#include "app/update.h"
#include "dns/dirscan.h"
#include "indexer/snapshot.h"
#include "tls/src/sysinstall.h"
#include "ui/ui_system.h"
#include "wallet/wallet.h"

namespace {

void quit_now(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

const ui_sys_calls REAL = {
    dirscan_snapshot,        sysinstall_probe,       sysinstall_install,   sysinstall_uninstall,
    sysinstall_web_set,      sysinstall_consent_mark, sysinstall_loginitem_state, sysinstall_loginitem_set,
    sysinstall_bgstart_state, sysinstall_bgstart_set, platform_data_dir,  platform_reveal_file,
    platform_choose_directory, platform_config_set,  update_build_version, wallet_has_phrase,
    wallet_mnemonic,         wallet_restore,         app_db_locked,        app_db_retry,
    idx_serve_conns,         idx_crawl_status,       engine_crawl_busy,    engine_crawl_start,
    engine_crawl_stop,       quit_now,               platform_open_url,    sysinstall_web_wanted,
    sysinstall_helper_missing,
};

}  // namespace

ui_sys_calls UISYS = REAL;
const ui_sys_calls *ui_sys_defaults() { return &REAL; }
