// Lookup indexes of the name state (private to sm_state.cpp and sm_block.cpp).
#pragma once
#include "statemachine/sm.h"

#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

struct sm_namekey {
    uint8_t len;
    char b[SM_NAME_MAX];
    bool operator==(const sm_namekey &o) const {
        return len == o.len && memcmp(b, o.b, len) == 0;
    }
};
struct sm_h160 {
    uint8_t b[20];
    bool operator==(const sm_h160 &o) const { return memcmp(b, o.b, 20) == 0; }
};
struct sm_h256 {
    uint8_t b[32];
    bool operator==(const sm_h256 &o) const { return memcmp(b, o.b, 32) == 0; }
};

// FNV-1a over the bytes, finished with a multiply-shift mix.
inline size_t sm_bytes_hash(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return (size_t)h;
}
struct sm_namekey_hash {
    size_t operator()(const sm_namekey &k) const {
        return sm_bytes_hash((const uint8_t *)k.b, k.len);
    }
};
struct sm_h160_hash {
    size_t operator()(const sm_h160 &k) const { return sm_bytes_hash(k.b, 20); }
};
struct sm_h256_hash {
    size_t operator()(const sm_h256 &k) const { return sm_bytes_hash(k.b, 32); }
};

// Per row id: where the row is indexed.
struct sm_rowinfo {
    sm_namekey nkey{};
    sm_h160 hkey{};      // holder hash160 the row is filed under
    uint32_t bpos = 0;   // position in its holder bucket
    int64_t wake = 0;    // earliest time at which the pre-block pass must look at it
    uint8_t in_bucket = 0;
    uint8_t has_wake = 0;
    uint8_t touched = 0;
};

struct sm_index {
    // Rows carry a stable id while they move between slots.
    std::vector<uint32_t> slot_id;
    std::vector<int32_t> id_slot;  // -1 for a free id
    std::vector<uint32_t> free_ids;
    std::vector<sm_rowinfo> info;
    std::unordered_multimap<sm_namekey, uint32_t, sm_namekey_hash> by_name;
    std::unordered_map<sm_h160, std::vector<uint32_t>, sm_h160_hash> by_holder;
    std::set<std::pair<int64_t, uint32_t>> by_wake;
    std::vector<uint32_t> touched;

    std::vector<uint32_t> commit_cid;  // slot -> commitment id
    std::vector<int32_t> cid_slot;
    std::vector<int64_t> cid_time;
    std::vector<uint32_t> free_cids;
    std::unordered_map<sm_h256, std::vector<uint32_t>, sm_h256_hash> commit_by_hash;
    std::set<std::pair<int64_t, uint32_t>> commit_by_time;

    std::unordered_map<sm_h160, int32_t, sm_h160_hash> mut_by_h160;
    std::unordered_map<sm_namekey, int32_t, sm_namekey_hash> scratch_by_name;

    void clear() { *this = sm_index(); }
};

// Re-reads touched rows into the indexes; with clear, forgets them afterwards.
void sm_sync_rows(sm_state *st, int clear);
// Drops every commitment whose time + SM_COMMIT_LIFE is earlier than t.
void sm_commits_expire(sm_state *st, int64_t t);
void sm_scratch_clear(sm_state *st);
// Marks every row filed under this holder as touched.
void sm_touch_holder(sm_state *st, const uint8_t hash160[20]);
