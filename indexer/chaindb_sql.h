// The chain db modules' own helpers: failures noted for the commands' fault line. Private to
// the indexer: layers above never run SQL on the chain db (chaindb_read.h is their door).
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "dbkit/sql_stmt.h"

// Runs one statement without results; SQLite's code of the step (SQLITE_DONE on success).
int idx_db_exec1(sqlite3 *db, const char *sql);

// Notes a failed read of `table` on this thread (SQLite's code and message, taken at once,
// before any other call on the handle replaces them) and returns -1.
int idx_db_failed(sqlite3 *db, const char *table);
// The same for a failed write.
int idx_db_write_failed(sqlite3 *db, const char *table);
// A read that came back but cannot be right (a meta number that is not one).
int idx_db_failed_text(const char *table, const char *msg);

// After a step loop: -1 (noted) when the loop ended on an error rather than on the last
// row; otherwise `rows`. A loop that stopped early on a LIMIT ends on SQLITE_ROW.
inline int idx_db_rows_or_fail(sqlite3 *db, const char *table, int rc, int rows) {
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return rows;
    return idx_db_failed(db, table);
}

// A 64-bit mix of a number (the finaliser of splitmix64): the checks that add up one value per
// row (a bucket of the hash index, the list of kept raw blocks) sum these.
inline uint64_t idx_mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}
