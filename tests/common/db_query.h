// Reads and writes of a SQLite file by its path, for tests that look into a db another part
// of the program wrote (each call opens and closes the file, so nothing is held across runs).
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/test_util.h"

namespace vt {

// The first column of the first row of a query ("" when there is none or it cannot be read).
inline std::string db_one(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            out = (const char *)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Every row of a query, its columns joined by '|' (blobs as hex, NULL as nothing), each row
// ending in '\n'; "" when it cannot be read.
inline std::string db_query(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); c++) {
                    if (c) out += '|';
                    if (sqlite3_column_type(st, c) == SQLITE_BLOB)
                        out += to_hex((const uint8_t *)sqlite3_column_blob(st, c), (size_t)sqlite3_column_bytes(st, c));
                    else if (sqlite3_column_type(st, c) != SQLITE_NULL)
                        out += (const char *)sqlite3_column_text(st, c);
                }
                out += '\n';
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Runs statements on the file; false when it cannot be opened or a statement fails (*err
// then says why).
inline bool db_exec(const std::string &path, const std::string &sql, std::string *err = nullptr) {
    sqlite3 *db = nullptr;
    char *msg = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
    if (!ok && err) *err = msg ? msg : (db ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_free(msg);
    sqlite3_close(db);
    return ok;
}

// SQLite's integrity check of the whole file, its lines joined by '\n' ("ok" when whole).
// Opened as the next writer opens it: a kill while a rollback journal was live (the switch
// to WAL on a new file) leaves a hot journal that only a writer may roll back, and a
// read-only look would fail on a file that is whole. No checkpoint on close, so the look
// changes nothing else.
inline std::string db_integrity(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out += (out.empty() ? "" : "\n") + std::string((const char *)sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace vt
