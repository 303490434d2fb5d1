// Damages a real SQLite file the way a failing disk does: the last leaf page of a table gets
// an invalid page type, so a scan of it returns the rows before that page and then an error.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace vt {

inline bool damage_last_leaf(const std::string &path, const char *table) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // Fold the write-ahead log into the file so the page we damage is the one read.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    long page = 0, size = 0;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT pageno,(SELECT page_size FROM pragma_page_size) FROM dbstat "
                           "WHERE name=? AND pagetype='leaf' ORDER BY path DESC LIMIT 1",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) {
            page = (long)sqlite3_column_int64(st, 0);
            size = (long)sqlite3_column_int64(st, 1);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (page < 2 || size <= 0) return false;
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) return false;
    bool ok = fseek(f, (page - 1) * size, SEEK_SET) == 0 && fputc(0x01, f) == 0x01;
    return fclose(f) == 0 && ok;
}

}  // namespace vt
