// A plain regtest chain whose coinbases pay one watched key now and then, and the rows a chain
// db synced from it holds: the chain the start-of-run checks and mends are tried on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/chainfix.h"
#include "common/db_damage.h"
#include "common/db_query.h"
#include "common/test_util.h"
#include "indexer/chaindb.h"
#include "indexer/chaindb_verify.h"
#include "indexer/coins.h"
#include "block_peer.h"
#include "sync_fixture.h"

namespace vt_verify {

// Heights whose coinbase pays the watched key: the chain db keeps their raw blocks.
inline bool paid(int h) { return h % 50 == 0; }

// Heights 1..n on the regtest checkpoint; index h holds height h (0: the checkpoint, no bytes).
struct Chain {
    std::vector<cfx::Bytes> raw;
    std::vector<cfx::Hash> hash;
    std::map<cfx::Hash, int> height;

    // The blocks of heights 1..top, as a peer serves them.
    std::vector<cfx::Bytes> blocks(int top) const { return {raw.begin() + 1, raw.begin() + 1 + top}; }
    // The rows a chain db holds up to `top`, as rows() reads them.
    std::string rows_to(int top) const {
        std::string out;
        for (int h = 1; h <= top; h++) out += std::to_string(h) + " " + vt::to_hex(hash[(size_t)h].data(), 32) + "\n";
        return out;
    }
};

inline Chain make_chain(int n, const cfx::Key &watched) {
    Chain out;
    const idx_coin *coin = idx_coin_find("regtest");
    cfx::Hash prev;
    memcpy(prev.data(), coin->checkpoint_hash, 32);
    out.raw.emplace_back();
    out.hash.push_back(prev);
    out.height[prev] = 0;
    uint8_t zero[20] = {};
    for (int h = 1; h <= n; h++) {
        cfx::Block b;
        b.prev = prev;
        b.time = 1700000000 + 60 * uint32_t(h);
        b.txs.push_back(cfx::coinbase(h, 50 * 100000000LL, paid(h) ? watched.h160 : zero));
        out.raw.push_back(b.serialize());
        prev = b.hash();
        out.hash.push_back(prev);
        out.height[prev] = h;
    }
    return out;
}

// The answers a sync run's checks gave, as "<answer> <table>" joined by ", ".
inline std::string answers(const sync_report &r) {
    std::string out;
    for (int i = 0; i < r.mends; i++)
        out += std::string(out.empty() ? "" : ", ") + idx_mend_word(r.mend[i].kind) + " " + r.mend[i].table;
    return out;
}

// Every stored row as "height hash", in height order (read from the table, not the index).
inline std::string rows(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT height, lower(hex(hash)) FROM blocks NOT INDEXED ORDER BY height", -1, &st,
                               nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out += std::to_string(sqlite3_column_int64(st, 0)) + " " + (const char *)sqlite3_column_text(st, 1) +
                       "\n";
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}


// Changes the byte `at` of `needle` where it is stored in a page of `owner` (a table or an
// index, as dbstat names it) to `to`: a value changed inside a page SQLite still parses. The
// write-ahead log is folded first, so the page changed is the one every reader sees.
inline bool edit_in_page(const std::string &path, const std::string &needle, size_t at, unsigned char to,
                         const char *owner) {
    long ps = 0;
    if (!vt::db_fold_log(path, &ps) || at >= needle.size()) return false;
    std::string file;
    {
        std::ifstream f(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
    long pos_at = -1;
    for (size_t pos = file.find(needle); pos != std::string::npos && pos_at < 0; pos = file.find(needle, pos + 1)) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM dbstat WHERE pageno=?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, (sqlite3_int64)(pos / (size_t)ps + 1));
            if (sqlite3_step(st) == SQLITE_ROW && !strcmp((const char *)sqlite3_column_text(st, 0), owner))
                pos_at = (long)(pos + at);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    if (pos_at < 0) return false;
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) return false;
    bool ok = fseek(f, pos_at, SEEK_SET) == 0 && fputc(to, f) == to;
    return fclose(f) == 0 && ok;
}

// Flips one bit of the last byte of `hash` where it is stored in a page of `owner` (the table
// `blocks` or its index `blocks_hash`).
inline bool flip_hash_bit(const std::string &path, const cfx::Hash &hash, const char *owner) {
    const std::string needle((const char *)hash.data(), 32);
    return edit_in_page(path, needle, 31, (unsigned char)(needle[31] ^ 0x01), owner);
}

// XORs `n` bytes from the start of the middle cell of the `nth` leaf page (from 0, in page
// order) of `owner`: its sizes no longer fit the page, which SQLite then calls malformed. With
// `at` (a fraction of the page, 0.5 its middle), the bytes there instead: often inside the
// records, whose sizes still fit (SQLite's check passes) while a record no longer decodes.
// The page number, or 0.
inline long xor_leaf_middle(const std::string &path, const char *owner, int nth, long n, double at_page = 0) {
    long ps = 0;
    if (!vt::db_fold_log(path, &ps)) return 0;
    long page = 0;
    {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name=? AND pagetype='leaf' ORDER BY pageno "
                                       "LIMIT 1 OFFSET ?",
                                   -1, &st, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(st, 1, owner, -1, SQLITE_STATIC);
                sqlite3_bind_int(st, 2, nth);
                if (sqlite3_step(st) == SQLITE_ROW) page = (long)sqlite3_column_int64(st, 0);
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
    }
    if (page < 2) return 0;
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) return 0;
    std::string buf((size_t)ps, '\0');
    const long base = (page - 1) * ps;
    bool ok = fseek(f, base, SEEK_SET) == 0 && fread(&buf[0], 1, buf.size(), f) == buf.size();
    // A leaf's header is 8 bytes: the cell count at 3, the cell pointers from 8.
    const long cells = ok ? ((unsigned char)buf[3] << 8 | (unsigned char)buf[4]) : 0;
    const long ptr = 8 + 2 * (cells / 2);
    const long at = at_page > 0 ? (long)(ps * at_page)
                    : cells > 0 ? ((unsigned char)buf[(size_t)ptr] << 8 | (unsigned char)buf[(size_t)ptr + 1])
                                : 0;
    ok = ok && at > 0 && at + n <= ps;
    for (long i = 0; ok && i < n; i++) buf[(size_t)(at + i)] = (char)(buf[(size_t)(at + i)] ^ 0xA5);
    ok = ok && fseek(f, base, SEEK_SET) == 0 && fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    return fclose(f) == 0 && ok ? page : 0;
}

// Whether every record of the hash index decodes when read through it.
inline bool hash_index_reads(const std::string &path) {
    return !vt::db_one(path, "SELECT SUM(length(hash) + height) FROM blocks INDEXED BY blocks_hash WHERE height>=0")
                .empty();
}

// The chain's first `top` blocks served by a peer on loopback, and a chain db watching
// `watched` synced once from it: the file each test copies.
struct Synced {
    vt_sync::Peer peer;
    vt::TempDir dir;
    std::string path = dir.path + "/base.db";
    std::string digest;
    std::string said;  // what the sync said
    bool ok = false;

    Synced(const Chain &c, int top, const cfx::Key &watched) : peer(c.blocks(top)) {
        vt_sync::ShortWaits waits(vt_sync::kLivePeerTurnMs);
        sqlite3 *db = idx_db_open(path.c_str());
        if (!db) return;
        idx_db_watch_add(db, watched.h160);
        idx_db_close(db);
        vt_sync::SyncRun r = vt_sync::sync_run("regtest", path, peer.addr());
        ok = r.status == 0 && r.rep.tip == top;
        digest = vt_sync::digest_text(r.rep);
        said = r.said();
    }
};

// A chain db synced once from the peer that remembers no peer (a run on a copy stops once it
// has judged and mended the file instead of fetching), its log folded in; the caller deletes it.
inline Synced *synced_without_peers(const Chain &c, int top, const cfx::Key &watched) {
    Synced *s = new Synced(c, top, watched);
    if (s->ok && !vt::db_exec(s->path, "DELETE FROM peers")) s->ok = false;
    if (s->ok) vt::db_fold_log(s->path);
    return s;
}

}  // namespace vt_verify
