// Setup SQL of a SQLite file, tried again on the locks the busy handler does not wait for.
#include "dbkit/sql_stmt.h"

#include "ground/clock.h"

int idx_db_exec_setup(sqlite3 *db, const char *sql, char **err) {
    const int64_t give_up = mono_ms() + 10000;
    for (;;) {
        if (err) {
            sqlite3_free(*err);
            *err = nullptr;
        }
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, err);
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || mono_ms() > give_up) return rc;
        sqlite3_sleep(10);
    }
}
