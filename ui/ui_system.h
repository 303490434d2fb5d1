// What the frame, Discover, Settings, Peers and the wallet and system dialogs call outside
// the UI, through one table. It starts out as the real functions of the layers below the UI
// (ui/sys_calls.cpp); the application fills in its own entries at start (the database lock,
// the crawl, the release check), and tests swap entries. A null entry does nothing and
// answers 0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ui/winkit.h"

struct directory_row;
struct integration_probe;
struct sysinstall_failure;
struct conn_record;
struct crawl_status;
struct op_status;

struct ui_sys_calls {
    int (*dirscan_snapshot)(directory_row *out, int max, int64_t *built_at, int32_t *scan_ms);
    void (*probe)(integration_probe *out);
    int (*install)();
    int (*uninstall)();
    void (*web_set)(int flag);
    void (*consent_mark)();
    int (*loginitem_state)();
    int (*loginitem_set)(int on);
    int (*bgstart_state)();
    void (*bgstart_set)(int flag);
    int (*tray_absent)();  // 1 when no tray host shows the indicator (a start never hides then)
    char *(*data_dir)(char *buf, size_t size);
    void (*reveal)(const char *path);
    int (*choose_dir)(char *buf, size_t size);
    int (*config_set)(const char *key, const char *value);
    const char *(*build_version)();
    int (*has_phrase)();
    const char *(*mnemonic)();
    int (*restore)(const char *phrase);
    int (*db_locked)();
    int (*db_retry)();
    int (*conns)(conn_record *out, int max);
    uint32_t (*crawl)(crawl_status *out);
    int (*crawl_busy)();
    void (*crawl_start)();
    void (*crawl_stop)();
    void (*quit)(int status);  // ends the process at once
    void (*open_url)(const char *url);
    int (*web_wanted)();
    // the frame: the op queue's status line, acknowledgement and gate, the model's pending
    // badges, the release check and the web check
    void (*op_status)(op_status *out);
    void (*op_ack)();
    const char *(*op_gate)();
    void (*refresh_pending)();
    int (*update_available)(char *out, size_t size);
    const char *(*release_url)();
    int (*web_ok)();
    int (*helper_missing)();  // 1 when the package with the privileged helper is not installed
    // why the helper of the last install or uninstall did not succeed
    void (*last_failure)(sysinstall_failure *out);
};
extern ui_sys_calls UISYS;
// The table as the real program has it (tests restore entries from it).
const ui_sys_calls *ui_sys_defaults();
// Makes a table the real one and puts it in UISYS; a null entry (or table) keeps the layers'
// own function.
void ui_sys_set_defaults(const ui_sys_calls *calls);
// The op queue's gate through UISYS: why no op may start now, or null.
inline const char *ui_op_gate() { return UISYS.op_gate ? UISYS.op_gate() : nullptr; }

// The cached probes of Discover (5 s) and Settings (4 s), both on the model's clock; their
// times back to 0 forces a probe at the next use (tests, and after an install).
void discover_probe_reset();
void settings_probe_reset();
// Zeroes every copy of the restore dialog's recovery phrase: the text and its count, and the
// edit field's own state in the toolkit.
void ui_phrase_wipe(tk_ctx *ctx);
// The consent dialog's "Skip for now": the question is answered; in the first-run variant,
// outside demo mode, web access is not wanted. Closes the dialog.
void ui_consent_skip();
// The words for an install (removing 0) or uninstall (1) whose helper did not succeed: what
// failed, from the table's last_failure (the helper's own line where it wrote one).
void ui_web_failure_text(int removing, char *buf, size_t size);
// Forgets what the consent dialog said of a failed enable (the dialog opens afresh).
void ui_consent_fail_clear();
