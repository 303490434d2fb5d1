// Damages real SQLite files the way failing disks and cut copies do.
#pragma once

#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vt {

// The last leaf page of a table gets an invalid page type, so a scan of it returns the rows
// before that page and then an error.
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

namespace vt {

// Moves everything into the main file (no write-ahead log) so that a damaged page is the
// one every reader sees. False when the file cannot be opened as a database.
inline bool db_fold_log(const std::string &path, long *page_size = nullptr) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
    if (ok && page_size) {
        sqlite3_stmt *st = nullptr;
        ok = sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
        if (ok) *page_size = (long)sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

// The page number of a table's first leaf page, or 0 when it has none.
inline long first_leaf_page(const std::string &path, const char *table) {
    sqlite3 *db = nullptr;
    long page = 0;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name=? AND pagetype='leaf' ORDER BY pageno LIMIT 1",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW) page = (long)sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return page;
}

// XORs the records of the first leaf page of a table (its cell content area; with `whole`
// the entire page, header included): reading those rows then fails, as on a disk that
// flipped bits. Returns the page number, or 0 when the table has no leaf page.
inline long xor_table_page(const std::string &path, const char *table, bool whole = false) {
    long size = 0;
    if (!db_fold_log(path, &size)) return 0;
    long page = first_leaf_page(path, table);
    if (page < 2 || size <= 0) return 0;
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) return 0;
    std::string buf((size_t)size, '\0');
    bool ok = fseek(f, (page - 1) * size, SEEK_SET) == 0 && fread(&buf[0], 1, buf.size(), f) == buf.size();
    if (ok) {
        // Cell content starts where the page header says (0 stands for 65,536).
        long start = ((unsigned char)buf[5] << 8) | (unsigned char)buf[6];
        if (start == 0) start = 65536;
        if (whole) start = 0;
        for (long i = start; i < size; i++) buf[(size_t)i] = (char)(buf[(size_t)i] ^ 0x5A);
        ok = fseek(f, (page - 1) * size, SEEK_SET) == 0 && fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    }
    return fclose(f) == 0 && ok ? page : 0;
}

// XORs the last `bytes` bytes of a table's first leaf page: the end of the cell content,
// where the first row written keeps its last values. SQLite reads the page without an
// error; the values are simply different. Returns the page number, or 0.
inline long xor_page_tail(const std::string &path, const char *table, long bytes) {
    long size = 0;
    if (!db_fold_log(path, &size) || bytes <= 0 || bytes > size) return 0;
    long page = first_leaf_page(path, table);
    if (page < 2) return 0;
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) return 0;
    std::string buf((size_t)bytes, '\0');
    long at = page * size - bytes;
    bool ok = fseek(f, at, SEEK_SET) == 0 && fread(&buf[0], 1, buf.size(), f) == buf.size();
    for (char &c : buf) c = (char)(c ^ 0x5A);
    ok = ok && fseek(f, at, SEEK_SET) == 0 && fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    return fclose(f) == 0 && ok ? page : 0;
}

// The table or index that owns the file's last page and the page's kind, as
// "raw_blocks overflow" ("" when unknown).
inline std::string last_page_owner(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string name;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name, pagetype FROM dbstat ORDER BY pageno DESC LIMIT 1", -1, &st,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            name = std::string((const char *)sqlite3_column_text(st, 0)) + " " +
                   (const char *)sqlite3_column_text(st, 1);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return name;
}

// Leaves at `path` what a copy of the live database that stopped short leaves: its
// write-ahead log whole (it holds a newer commit that says how long the file is), the main
// file without its last page. That page then reads back as zeros, without an error.
inline bool cut_last_page_of_live_copy(const std::string &path) {
    long size = 0;
    if (!db_fold_log(path, &size)) return false;
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "PRAGMA journal_mode=WAL; INSERT INTO meta VALUES('copying','1'); DELETE FROM meta WHERE k='copying'", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
    // Copied while the writer still has it open: the log is not folded back yet.
    std::string cut = path + ".cut";
    auto copy = [](const std::string &from, const std::string &to, long drop) {
        FILE *in = fopen(from.c_str(), "rb"), *out = fopen(to.c_str(), "wb");
        bool good = in && out && fseek(in, 0, SEEK_END) == 0;
        long len = good ? ftell(in) - drop : -1;
        good = good && len > 0 && fseek(in, 0, SEEK_SET) == 0;
        std::string buf(good ? (size_t)len : 0, '\0');
        good = good && fread(&buf[0], 1, buf.size(), in) == buf.size() && fwrite(buf.data(), 1, buf.size(), out) == buf.size();
        if (in) fclose(in);
        if (out && fclose(out) != 0) good = false;
        return good;
    };
    ok = ok && copy(path, cut, size) && copy(path + "-wal", cut + "-wal", 0);
    sqlite3_close(db);
    ok = ok && rename(cut.c_str(), path.c_str()) == 0 && rename((cut + "-wal").c_str(), (path + "-wal").c_str()) == 0;
    unlink((path + "-shm").c_str());
    return ok;
}

}  // namespace vt
