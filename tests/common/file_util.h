// Small file and tool helpers for the sandbox tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_util.h"

namespace vt {

// A whole file as text; "" when it cannot be read.
inline std::string read_text(const std::string &path) {
    auto v = read_file(path);
    return std::string(v.begin(), v.end());
}

// Writes a file whole, its folders made first.
inline void write_text(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Whether a program of that name is on the PATH.
inline bool have_tool(const char *tool) {
    return run_cmd({"/bin/sh", "-c", std::string("command -v ") + tool}, 10).status == 0;
}

}  // namespace vt
