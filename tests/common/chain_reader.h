// A reader of a test's chain db, for the calls that take a request's reader: opened as a
// request opens it, closed at the end of its scope (a temporary lives for the whole call).
#pragma once
#include <string>

#include "indexer/chaindb_read.h"

namespace vt {

struct Reader {
    idx_reader *rd;
    explicit Reader(const std::string &path)
        : rd(idx_reader_open(path.c_str(), IDX_RD_REQUEST, nullptr, 0)) {}
    ~Reader() { idx_reader_close(rd); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    operator idx_reader *() const { return rd; }
};

}  // namespace vt
