// Helpers shared by the test programs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vt {

// Path of a file under ../shared/data, or "" when the shared data is absent.
std::string shared_data(const std::string &rel);

// Reads a whole file; empty vector when it cannot be read.
std::vector<uint8_t> read_file(const std::string &path);

std::vector<uint8_t> from_hex(const std::string &hex);
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const std::vector<uint8_t> &v) { return to_hex(v.data(), v.size()); }

// A fresh empty directory under the build tree's tmp folder, removed by the caller's TempDir.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// A fresh empty directory under /tmp that other users may pass through (0711), for what a
// test hands to another user: the build tree may lie in a home only its owner can enter.
// Removed with what it holds.
struct ReachableDir {
    std::string path;
    ReachableDir();
    ~ReachableDir();
    ReachableDir(const ReachableDir &) = delete;
    ReachableDir &operator=(const ReachableDir &) = delete;
    // Copies a file in (keeping its mode) and returns the copy's path; "" on failure.
    std::string copy_in(const std::string &file) const;
};

// Runs a command line through /bin/sh with a time limit (seconds); returns the exit status
// and captures standard output and standard error.
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult run_cmd(const std::vector<std::string> &argv, int timeout_s = 60,
                  const std::string &stdin_text = "");

// Path of a program built in this build tree (vexonet, vexonet-indexer, vexonet-selfcheck).
std::string program(const std::string &name);

}  // namespace vt

#define VT_REQUIRE_SHARED(var, rel)                                                   \
    std::string var = vt::shared_data(rel);                                          \
    if (var.empty()) GTEST_SKIP() << "shared test data absent: ../shared/data/" << rel
