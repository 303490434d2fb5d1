// The real functions behind the UI's system table, from the layers below the UI; the
// application adds its own entries at start (ui_sys_set_defaults).
#include <cstdio>
#include <unistd.h>

#include "dns/dirscan.h"
#include "ground/seams.h"
#include "indexer/snapshot.h"
#include "model/model.h"
#include "platform/platform.h"
#include "tls/sysinstall.h"
#include "ui/ui.h"
#include "ui/ui_system.h"
#include "wallet/ops.h"
#include "wallet/wallet.h"

namespace {

// Ends the process at once through _exit, so atexit handlers and static destructors do not run and
// a detached thread, such as the one preparing the font atlas, need not be waited for.
void quit_now(int status) {
    // _exit does not flush stdio, so text still buffered in either stream would be lost without
    // these two calls.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// Being constexpr, the table can initialise both copies below before any dynamic initialiser runs.
// A nullptr entry has no function in this table and stays null until ui_sys_set_defaults is given
// one. Designated initialisers must keep the order in which the struct declares its fields.
constexpr ui_sys_calls kBelow = {
    .dirscan_snapshot = dirscan_snapshot,
    .probe = sysinstall_probe,
    .install = sysinstall_install,
    .uninstall = sysinstall_uninstall,
    .web_set = sysinstall_web_set,
    .consent_mark = sysinstall_consent_mark,
    .loginitem_state = sysinstall_loginitem_state,
    .loginitem_set = sysinstall_loginitem_set,
    .bgstart_state = sysinstall_bgstart_state,
    .bgstart_set = sysinstall_bgstart_set,
    .tray_absent = nullptr,  // the application knows its tray
    .data_dir = platform_data_dir,
    .reveal = platform_reveal_file,
    .choose_dir = platform_choose_directory,
    .config_set = platform_config_set,
    .build_version = nullptr,
    .has_phrase = wallet_has_phrase,
    .mnemonic = wallet_mnemonic,
    .restore = wallet_restore,
    .db_locked = nullptr,
    .db_retry = nullptr,
    .conns = idx_serve_conns,
    .crawl = idx_crawl_status,
    .crawl_busy = nullptr,
    .crawl_start = nullptr,
    .crawl_stop = nullptr,
    .quit = quit_now,
    .open_url = platform_open_url,
    .web_wanted = sysinstall_web_wanted,
    .op_status = ops_status,
    .op_ack = ops_ack,
    .op_gate = ops_gate,
    .refresh_pending = model_refresh_pending,
    .update_available = nullptr,
    .release_url = nullptr,
    .web_ok = ui_web_ok,
    .helper_missing = sysinstall_helper_missing,
    .last_failure = sysinstall_last_failure,
};

ui_sys_calls g_defaults = kBelow;

}  // namespace

// The live table is a separate copy, so an entry replaced here leaves g_defaults as it was and can
// be put back from ui_sys_defaults.
ui_sys_calls UISYS = kBelow;
const ui_sys_calls *ui_sys_defaults() { return &g_defaults; }

void ui_sys_set_defaults(const ui_sys_calls *calls) {
    // Starting again from kBelow keeps a repeated call from inheriting the previous one: if the
    // first table sets crawl_start and the second leaves it null, crawl_start ends up null.
    g_defaults = kBelow;
    // The merge works on the members named here, so a field added to ui_sys_calls has to be listed
    // too, or the application's entry for it is not taken over.
    seam_merge<&ui_sys_calls::dirscan_snapshot, &ui_sys_calls::probe, &ui_sys_calls::install,
               &ui_sys_calls::uninstall, &ui_sys_calls::web_set, &ui_sys_calls::consent_mark,
               &ui_sys_calls::loginitem_state, &ui_sys_calls::loginitem_set,
               &ui_sys_calls::bgstart_state, &ui_sys_calls::bgstart_set, &ui_sys_calls::tray_absent,
               &ui_sys_calls::data_dir,
               &ui_sys_calls::reveal, &ui_sys_calls::choose_dir, &ui_sys_calls::config_set,
               &ui_sys_calls::build_version, &ui_sys_calls::has_phrase, &ui_sys_calls::mnemonic,
               &ui_sys_calls::restore, &ui_sys_calls::db_locked, &ui_sys_calls::db_retry,
               &ui_sys_calls::conns, &ui_sys_calls::crawl, &ui_sys_calls::crawl_busy,
               &ui_sys_calls::crawl_start, &ui_sys_calls::crawl_stop, &ui_sys_calls::quit,
               &ui_sys_calls::open_url, &ui_sys_calls::web_wanted, &ui_sys_calls::op_status,
               &ui_sys_calls::op_ack, &ui_sys_calls::op_gate, &ui_sys_calls::refresh_pending,
               &ui_sys_calls::update_available, &ui_sys_calls::release_url, &ui_sys_calls::web_ok,
               &ui_sys_calls::helper_missing, &ui_sys_calls::last_failure>(g_defaults, calls);
    // Overwrites the whole live table, including entries set directly in UISYS before this call.
    // The copy takes no lock, so no other thread may be calling through UISYS meanwhile.
    UISYS = g_defaults;
}
