// A fresh chain db in a temporary directory, and a query helper that returns rows as text.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "indexer/chaindb.h"

// Members initialise in declaration order, so dir must precede path and path must precede db. The
// destructor body closes the database before dir is destroyed.
struct ChainDbFile {
    vt::TempDir dir;
    std::string path = dir.path + "/test.db";
    sqlite3 *db = idx_db_open(path.c_str());
    ~ChainDbFile() { idx_db_close(db); }
};

// Each row as "col|col|...", NULL as "NULL", blobs as hex.
inline std::vector<std::string> q(sqlite3 *db, const std::string &sql) {
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    // Only the first statement in sql is prepared. A failure marks the test failed and returns no
    // rows, which looks the same as an empty result.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string r;
        for (int c = 0; c < sqlite3_column_count(st); c++) {
            if (c) r += "|";
            // Read the type first: fetching a value as text can convert it.
            int t = sqlite3_column_type(st, c);
            if (t == SQLITE_NULL) {
                r += "NULL";
            } else if (t == SQLITE_BLOB) {
                r += vt::to_hex((const uint8_t *)sqlite3_column_blob(st, c),
                                (size_t)sqlite3_column_bytes(st, c));
            } else {
                // Numbers arrive in SQLite's text form, so integer 7 and text "7" look alike.
                r += (const char *)sqlite3_column_text(st, c);
            }
        }
        out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
}

inline void exec(sqlite3 *db, const std::string &sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << (err ? err : "?") << " in " << sql;
        // SQLite allocates the message, so its own free function must release it.
        sqlite3_free(err);
    }
}

using rows_t = std::vector<std::string>;
