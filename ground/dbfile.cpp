// Files beside the chain db: no links followed, private modes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ground/dbfile.h"

namespace {

const char *const kSideFiles[] = {"-wal", "-shm", "-journal"};

// Several threads retry their files every second: each refusal is said once per path and
// cause, and again only when the cause changes (or the path was accepted in between).
struct said_cause {
    char path[1100];
    char why[64];
};
std::mutex g_said_mu;
std::array<said_cause, 32> g_said{};
size_t g_said_next = 0;
std::atomic<long> g_refusals{0}, g_lines{0};

said_cause *said_find(const char *path) {
    for (said_cause &s : g_said)
        if (s.path[0] && strcmp(s.path, path) == 0) return &s;
    return nullptr;
}

int refuse(const char *path, const char *why) {
    g_refusals.fetch_add(1);
    {
        std::lock_guard<std::mutex> lk(g_said_mu);
        said_cause *s = said_find(path);
        if (s && strncmp(s->why, why, sizeof s->why - 1) == 0) return 0;
        if (!s) {
            s = &g_said[g_said_next];
            g_said_next = (g_said_next + 1) % g_said.size();
        }
        snprintf(s->path, sizeof s->path, "%s", path);
        snprintf(s->why, sizeof s->why, "%s", why);
    }
    g_lines.fetch_add(1);
    fprintf(stderr, "%s: %s \xE2\x80\x94 refusing to open it\n", path, why);
    return 0;
}

// The path is accepted: a later refusal there is news again.
void accepted(const char *path) {
    std::lock_guard<std::mutex> lk(g_said_mu);
    if (said_cause *s = said_find(path)) s->path[0] = 0;
}

// 1 when nothing is at the path, or a regular file (made private when it is ours and asked).
int side_ok(const char *path, bool tighten = true) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return refuse(path, strerror(errno));
        accepted(path);
        return 1;
    }
    if (S_ISLNK(st.st_mode)) return refuse(path, "a symbolic link");
    if (!S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
    if (tighten && st.st_uid == geteuid() && (st.st_mode & 077)) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat now;
            if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino)
                fchmod(fd, now.st_mode & 0700);
            close(fd);
        }
    }
    accepted(path);
    return 1;
}

}  // namespace

int idx_file_check(const char *path) { return path && *path && side_ok(path, false); }

long idx_file_refusals() { return g_refusals.load(); }
long idx_file_refusal_lines() { return g_lines.load(); }

int idx_file_db_ready(const char *path, int create) {
    if (!path || !*path) return 0;
    // The side names first: a refusal there leaves no new file behind.
    for (const char *suffix : kSideFiles) {
        char side[1100];
        int n = snprintf(side, sizeof side, "%s%s", path, suffix);
        if (n <= 0 || (size_t)n >= sizeof side) return 0;
        if (!side_ok(side)) return 0;
    }
    if (create) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    return side_ok(path);
}

namespace {

int open_checked(const char *path, int flags, bool tighten) {
    if (!path || !*path) return -1;
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            refuse(path, "a symbolic link");
            errno = ELOOP;
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse(path, "not a regular file");
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (tighten && st.st_uid == geteuid() && (st.st_mode & 077)) fchmod(fd, st.st_mode & 0700);
    accepted(path);
    return fd;
}

}  // namespace

int idx_file_open_private(const char *path, int flags) { return open_checked(path, flags, true); }

int idx_file_open_nolink(const char *path, int flags) { return open_checked(path, flags, false); }
