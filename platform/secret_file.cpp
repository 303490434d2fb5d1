// File backend of the secret store: <data dir>/secrets/<service>/<account> holding the raw
// bytes, directories 0700 and files 0600, owned by this user. Anything else reads as refused.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Ours and private: owned by this user, no group or other bits.
bool private_ok(int fd, bool want_dir) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Opens a directory below dfd without following a link. -2 when it does not exist,
// -1 when it is not a private directory of ours, else the descriptor.
int open_private_dir(int dfd, const char *name, bool create) {
    if (create && mkdirat(dfd, name, 0700) != 0 && errno != EEXIST) return -1;
    int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? -2 : -1;
    if (!private_ok(fd, true)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Descriptor of <data dir>/secrets/<service>; -2 missing, -1 refused.
int open_service_dir(const char *service, bool create) {
    char dir[600];
    platform_data_dir(dir, sizeof dir);
    if (!dir[0]) return -1;
    Fd data(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (data.fd < 0) return errno == ENOENT ? -2 : -1;
    int sec = open_private_dir(data.fd, "secrets", create);
    if (sec < 0) return sec;
    Fd secrets(sec);
    return open_private_dir(secrets.fd, service, create);
}

}  // namespace

int secret_name_ok(const char *s) {
    if (!s) return 0;
    size_t n = strlen(s);
    if (n < 1 || n > 64 || !strcmp(s, ".") || !strcmp(s, "..")) return 0;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return 0;
    }
    return 1;
}

// Says in one line what the file store found where an item should be, so a refusal is
// never taken for a keychain that wants permission.
static void refused(const char *service, const char *account, const char *what) {
    char dir[600];
    platform_data_dir(dir, sizeof dir);
    fprintf(stderr, "secret: file store item %s/secrets/%s/%s %s\n", dir, service, account ? account : "", what);
}

int secret_file_get(const char *service, const char *account, uint8_t *buf, int len) {
    if (!secret_name_ok(service) || !secret_name_ok(account)) return -1;
    int sd = open_service_dir(service, false);
    if (sd == -2) return 0;
    if (sd < 0) {
        refused(service, account, "is in a folder that is not this user's private folder");
        return -1;
    }
    Fd svc(sd);
    Fd f(openat(svc.fd, account, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) {
        if (errno == ENOENT) return 0;
        char what[160];
        snprintf(what, sizeof what, "cannot be opened: %s", errno == ELOOP ? "it is a symbolic link" : strerror(errno));
        refused(service, account, what);
        return -1;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        refused(service, account, "cannot be read");
        return -1;
    }
    char what[160] = "";
    if (!S_ISREG(st.st_mode))
        snprintf(what, sizeof what, "is not a plain file");
    else if (st.st_uid != geteuid())
        snprintf(what, sizeof what, "belongs to another user (uid %u)", (unsigned)st.st_uid);
    else if (st.st_mode & 077)
        snprintf(what, sizeof what, "is open to other users (mode %04o, not 0600)", (unsigned)(st.st_mode & 07777));
    else if (st.st_size <= 0)
        snprintf(what, sizeof what, "is empty");
    else if (st.st_size > len)
        snprintf(what, sizeof what, "holds %lld bytes, more than the %d a secret may", (long long)st.st_size, len);
    if (what[0]) {
        refused(service, account, what);
        return -1;
    }
    int want = (int)st.st_size, got = 0;
    while (got < want) {
        ssize_t r = read(f.fd, buf + got, (size_t)(want - got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (int)r;
    }
    if (got != want) {
        memset(buf, 0, (size_t)len);
        refused(service, account, "could not be read whole");
        return -1;
    }
    return got;
}

int secret_file_set(const char *service, const char *account, const uint8_t *data, int len) {
    if (!secret_name_ok(service) || !secret_name_ok(account) || !data || len <= 0) return 0;
    char dir[600];
    platform_data_dir(dir, sizeof dir);  // creates the data directory
    int sd = open_service_dir(service, true);
    if (sd < 0) return 0;
    Fd svc(sd);
    return plat_write_at_atomic(svc.fd, account, data, (size_t)len, 0600);
}

int secret_file_del(const char *service, const char *account) {
    if (!secret_name_ok(service) || !secret_name_ok(account)) return 0;
    int sd = open_service_dir(service, false);
    if (sd == -2) return 1;
    if (sd < 0) return 0;
    Fd svc(sd);
    if (unlinkat(svc.fd, account, 0) != 0) return errno == ENOENT ? 1 : 0;
    fsync(svc.fd);
    return 1;
}
