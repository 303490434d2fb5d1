// The one statement handle of every module that runs SQL on a SQLite file, the chain db's
// and each layer's own (the zone store): prepared on construction, finalised on scope exit,
// so no early return can leak a statement that would keep the database locked. The SQL is a
// fixed text; every value goes in through the binders below, never into the text.
//
// It names nothing of the chain db: a layer above the indexer runs it on a SQLite file of its
// own (the DNS zone store), and takes a reader (indexer/chaindb_read.h) for the chain db.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Runs setup SQL that may run twice (journal mode, CREATE ... IF NOT EXISTS) as
// sqlite3_exec does, trying it again for up to 10 s on the locks the busy handler does not
// wait for: connections making a fresh file at once meet them in the journal switch and in a
// schema read that a concurrent schema write outdated. SQLite's code; *err as sqlite3_exec.
int idx_db_exec_setup(sqlite3 *db, const char *sql, char **err);

struct idx_stmt {
    sqlite3_stmt *s = nullptr;

    idx_stmt() = default;
    // Empty (false) when there is no handle or the SQL does not prepare.
    idx_stmt(sqlite3 *db, const char *sql) { prepare(db, sql); }
    ~idx_stmt() { sqlite3_finalize(s); }
    idx_stmt(const idx_stmt &) = delete;
    idx_stmt &operator=(const idx_stmt &) = delete;

    explicit operator bool() const { return s != nullptr; }
    // Prepares again (a statement kept across calls whose first preparation failed); the
    // old one is finalised first. 1 ready, 0 empty.
    int prepare(sqlite3 *db, const char *sql) {
        sqlite3_finalize(s);
        s = nullptr;
        if (db && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        return s != nullptr;
    }
    int step() { return sqlite3_step(s); }
    void reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }

    void i64(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    void text(int i, const char *t) { sqlite3_bind_text(s, i, t, -1, SQLITE_TRANSIENT); }
    void text(int i, const char *t, size_t n) {
        sqlite3_bind_text(s, i, t, (int)n, SQLITE_TRANSIENT);
    }
    void blob(int i, const void *p, size_t n) {
        sqlite3_bind_blob(s, i, p, (int)n, SQLITE_TRANSIENT);
    }
    void null(int i) { sqlite3_bind_null(s, i); }

    int64_t col_i64(int c) { return sqlite3_column_int64(s, c); }
    int col_type(int c) { return sqlite3_column_type(s, c); }
    const uint8_t *col_blob(int c) { return (const uint8_t *)sqlite3_column_blob(s, c); }
    // The blob and its length, read in the order SQLite needs for the length to match.
    const uint8_t *col_blob(int c, size_t *n) {
        const uint8_t *p = col_blob(c);
        *n = (size_t)col_bytes(c);
        return p;
    }
    int col_bytes(int c) { return sqlite3_column_bytes(s, c); }
    const char *col_text(int c) { return (const char *)sqlite3_column_text(s, c); }
    // Copies a text column into out, cut to size - 1 characters.
    void col_copy(int c, char *out, size_t size) {
        const char *t = col_text(c);
        size_t n = t ? (size_t)col_bytes(c) : 0;
        if (n >= size) n = size - 1;
        if (n) memcpy(out, t, n);
        out[n] = 0;
    }
};
