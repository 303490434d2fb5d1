// Mesh message payloads for the dns mesh tests.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "zs_fixture.h"

namespace zt {

inline Bytes name_field(const std::string &name) {
    Bytes b{(uint8_t)name.size()};
    b.reserve(1 + name.size());
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

inline void put_var(Bytes &b, uint64_t v) {
    uint8_t t[9];
    int n = zs_wvar(t, v);
    b.insert(b.end(), t, t + n);
}

// A dnzinv of {name, digest} entries with the count given (default: the entries' count).
inline Bytes inv(const std::vector<std::pair<std::string, Bytes>> &entries, int64_t count = -1) {
    Bytes b;
    put_var(b, count < 0 ? entries.size() : (uint64_t)count);
    for (auto &e : entries) {
        Bytes nf = name_field(e.first);
        b.insert(b.end(), nf.begin(), nf.end());
        b.insert(b.end(), e.second.begin(), e.second.end());
    }
    return b;
}

inline Bytes dat(const std::string &name, const std::vector<Bytes> &ops, int64_t count = -1) {
    Bytes b = name_field(name);
    put_var(b, count < 0 ? ops.size() : (uint64_t)count);
    for (const Bytes &o : ops) {
        put_var(b, o.size());
        b.insert(b.end(), o.begin(), o.end());
    }
    return b;
}

}  // namespace zt
