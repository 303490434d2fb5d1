// Files beside the chain db: no links followed, private modes.
#include "indexer/dbfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The suffixes SQLite adds to a database's name for its write-ahead log, shared memory and
// rollback journal.
const char *const kSideFiles[] = {"-wal", "-shm", "-journal"};

int refuse(const char *path, const char *why) {
    fprintf(stderr, "%s: %s \xE2\x80\x94 refusing to open it\n", path, why);
    return 0;
}

// 1 when nothing is at the path, or a regular file (made private when it is ours).
int side_ok(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 1 : refuse(path, strerror(errno));
    if (S_ISLNK(st.st_mode)) return refuse(path, "a symbolic link");
    if (!S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
    // Only group and other bits matter here: 0644 & 0700 leaves 0600, so the owner's own bits stay
    // as they were.
    if (st.st_uid == geteuid() && (st.st_mode & 077)) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat now;
            // The path may name another file since lstat, so type and inode are compared on the
            // descriptor before its mode changes.
            if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino)
                fchmod(fd, now.st_mode & 0700);
            close(fd);
        }
    }
    return 1;
}

}  // namespace

int idx_file_db_ready(const char *path, int create) {
    if (!path || !*path) return 0;
    // The side names first: a refusal there leaves no new file behind.
    for (const char *suffix : kSideFiles) {
        char side[1100];
        int n = snprintf(side, sizeof side, "%s%s", path, suffix);
        // A cut name would check the wrong file. With "-journal" and the terminator, the longest
        // path that fits is 1091 bytes.
        if (n <= 0 || (size_t)n >= sizeof side) return 0;
        if (!side_ok(side)) return 0;
    }
    if (create) {
        // O_EXCL creates the file or fails with EEXIST, which leaves an existing file to the check
        // below.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    return side_ok(path);
}

int idx_file_open_private(const char *path, int flags) {
    if (!path || !*path) return -1;
    // O_NONBLOCK keeps a FIFO at the path from hanging the open before fstat can refuse it.
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP) refuse(path, "a symbolic link");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse(path, "not a regular file");
        close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    // Cleared again unless the caller asked for it.
    if (fl >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (st.st_uid == geteuid() && (st.st_mode & 077)) fchmod(fd, st.st_mode & 0700);
    return fd;
}
