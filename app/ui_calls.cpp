// The application's own entries of the UI's system table: the database lock, the crawl and
// the release check live above the UI, so the UI reaches them through this table.
#include "app/ui_calls.h"

#include "app/engine.h"
#include "app/shell.h"
#include "app/tray.h"
#include "app/update.h"
#include "ui/ui_system.h"

void app_ui_bind() {
    ui_sys_calls t = *ui_sys_defaults();
    t.build_version = update_build_version;
    t.db_locked = app_db_locked;
    t.db_retry = app_db_retry;
    t.crawl_busy = engine_crawl_busy;
    t.crawl_start = engine_crawl_start;
    t.crawl_stop = engine_crawl_stop;
    t.update_available = update_available;
    t.release_url = update_release_url;
    t.tray_absent = [] { return tray_hosted() ? 0 : 1; };
    ui_sys_set_defaults(&t);
}
