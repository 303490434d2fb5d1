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
    int topic;
    char path[1100];
    char why[320];
};
std::mutex g_said_mu;
std::array<said_cause, 32> g_said{};
size_t g_said_next = 0;
std::atomic<long> g_refusals{0}, g_lines{0};

said_cause *said_find(int topic, const char *path) {
    for (said_cause &s : g_said)
        if (s.path[0] && s.topic == topic && strcmp(s.path, path) == 0) return &s;
    return nullptr;
}

int refuse(const char *path, const char *why) {
    g_refusals.fetch_add(1);
    if (!idx_say_once(IDX_SAY_FILE, path, why)) return 0;
    g_lines.fetch_add(1);
    fprintf(stderr, "%s: %s \xE2\x80\x94 refusing to open it\n", path, why);
    return 0;
}

// The path is accepted: a later refusal there is news again.
void accepted(const char *path) { idx_say_forget(IDX_SAY_FILE, path); }

// 1 when nothing is at the path, or a regular file (made private when it is ours and asked).
// With `writable`, a file of ours that its owner may not write is given that right: SQLite
// makes a -wal or -shm with the main file's mode, so a reader of a read-only file leaves
// them read-only, and once the file may be written again every write would fail on them.
int side_ok(const char *path, bool tighten = true, bool writable = false) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return refuse(path, strerror(errno));
        accepted(path);
        return 1;
    }
    if (S_ISLNK(st.st_mode)) return refuse(path, "a symbolic link");
    if (!S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
    const bool loosen = writable && !(st.st_mode & S_IWUSR);
    if (st.st_uid == geteuid() && ((tighten && (st.st_mode & 077)) || loosen)) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat now;
            if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino) {
                mode_t mode = tighten ? now.st_mode & 0700 : now.st_mode & 07777;
                if (loosen) mode |= S_IRUSR | S_IWUSR;
                fchmod(fd, mode);
            }
            close(fd);
        }
    }
    accepted(path);
    return 1;
}

}  // namespace

int idx_say_once(int topic, const char *key, const char *why) {
    if (!key || !why) return 1;
    std::lock_guard<std::mutex> lk(g_said_mu);
    said_cause *s = said_find(topic, key);
    if (s && strncmp(s->why, why, sizeof s->why - 1) == 0) return 0;
    if (!s) {
        s = &g_said[g_said_next];
        g_said_next = (g_said_next + 1) % g_said.size();
    }
    s->topic = topic;
    snprintf(s->path, sizeof s->path, "%s", key);
    snprintf(s->why, sizeof s->why, "%s", why);
    return 1;
}

void idx_say_forget(int topic, const char *key) {
    if (!key) return;
    std::lock_guard<std::mutex> lk(g_said_mu);
    if (said_cause *s = said_find(topic, key)) s->path[0] = 0;
}

int idx_file_check(const char *path) { return path && *path && side_ok(path, false); }

long idx_file_refusals() { return g_refusals.load(); }
long idx_file_refusal_lines() { return g_lines.load(); }

int idx_file_db_ready(const char *path, int create) {
    if (!path || !*path) return 0;
    // The side files follow the main file: writable by us whenever it is.
    struct stat main_st;
    const bool main_writable = lstat(path, &main_st) == 0 && S_ISREG(main_st.st_mode) &&
                               main_st.st_uid == geteuid() && (main_st.st_mode & S_IWUSR);
    // The side names first: a refusal there leaves no new file behind.
    for (const char *suffix : kSideFiles) {
        char side[1100];
        int n = snprintf(side, sizeof side, "%s%s", path, suffix);
        if (n <= 0 || (size_t)n >= sizeof side) return 0;
        if (!side_ok(side, true, main_writable)) return 0;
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
