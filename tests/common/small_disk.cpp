/*
 * Provides file systems that are nearly full. One way mounts a size-limited tmpfs and writes a
 * filler file into it, the other reserves the free room of an existing file system through a
 * single file. An empty path means nothing was mounted, and the methods then do nothing and return
 * 0.
 */
#include "common/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vt {

SmallDisk::SmallDisk(size_t bytes) {
    if (geteuid() != 0) {
        why = "mounting a tmpfs needs root";
        return;
    }
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    std::string at = dir.path + "/disk";
    if (mkdir(at.c_str(), 0755) != 0 || mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
        why = std::string("cannot mount a tmpfs: ") + strerror(errno);
        return;
    }
    path = at;
}

SmallDisk::~SmallDisk() {
    // The lazy unmount works even while files are open. It runs before the dir member is
    // destroyed, so the folder is no longer a mount point when it is removed.
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
}

size_t SmallDisk::free_bytes() const {
    struct statvfs v;
    if (path.empty() || statvfs(path.c_str(), &v) != 0) return 0;
    return (size_t)v.f_bavail * v.f_frsize;
}

size_t SmallDisk::fill(size_t leave) {
    if (path.empty()) return 0;
    int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return free_bytes();
    std::vector<char> chunk(4096, 'f');
    // Only whole chunks are written: with leave at 10000, writing stops below 14096 free bytes.
    while (free_bytes() >= leave + chunk.size()) {
        if (write(fd, chunk.data(), chunk.size()) <= 0) break;
    }
    close(fd);
    return free_bytes();
}

bool ballast(const std::string &file, size_t leave) {
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) != 0) return false;
    // Signed arithmetic lets a leave beyond the free room come out negative instead of wrapping.
    const off_t room = off_t(v.f_bavail) * off_t(v.f_frsize) - off_t(leave);
    if (room <= 0) return false;
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = posix_fallocate(fd, 0, room) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace vt
