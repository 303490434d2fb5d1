// A real tmpfs of a fixed size mounted on a fresh folder, for what happens when a disk
// fills. Mounting needs root: without it `path` stays empty and the test skips.
#pragma once
#include <cstddef>
#include <string>

#include "common/test_util.h"

namespace vt {

struct SmallDisk {
    TempDir dir;
    std::string path;  // the mounted folder, "" when it could not be mounted
    std::string why;   // why not
    explicit SmallDisk(size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    // Fills the disk with a file "filler" until fewer than `leave` bytes are free; the
    // bytes free afterwards.
    size_t fill(size_t leave);
    size_t free_bytes() const;
};

// Takes all but `leave` bytes of the file system that holds `file` with that one file,
// allocated at once; false when it could not. Unlinking the file gives the room back.
bool ballast(const std::string &file, size_t leave);

}  // namespace vt

#define VT_SMALL_DISK(var, bytes)                        \
    vt::SmallDisk var(bytes);                            \
    if (var.path.empty()) GTEST_SKIP() << var.why
