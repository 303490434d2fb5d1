// The secret store: picks the backend (Secret Service or the private file store) and passes
// each call to it with the service name of this process.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Set when the wallet found its item in the backend that was not picked.
std::atomic<int> g_override{0};

// The items' service attribute; VEXONET_KEYCHAIN_SERVICE is the name earlier versions read.
const char *service_name() {
    // An empty variable counts as unset, so "" in the first and "dev" in the second gives "dev".
    // The name is not checked here; callers pass it through secret_name_ok before use.
    for (const char *var : {"VEXONET_SECRET_SERVICE_NAME", "VEXONET_KEYCHAIN_SERVICE"}) {
        const char *s = getenv(var);
        if (s && *s) return s;
    }
    return "vexonet";
}

// The match is exact and case-sensitive, so "File" gives 0, which callers read as unknown.
int parse_backend(const char *t) {
    if (!strcmp(t, "secret-service")) return PLATFORM_SECRET_SERVICE;
    if (!strcmp(t, "file")) return PLATFORM_SECRET_FILE;
    return 0;
}

// The explicit choice: 1 or 2, 0 when none is made, -1 when one is made but unreadable.
int explicit_choice() {
    // The environment goes before the saved file, and a value it cannot parse ends the search with
    // -1 instead of falling through to that file.
    const char *e = getenv("VEXONET_SECRET_BACKEND");
    if (e && *e) {
        int b = parse_backend(e);
        if (!b) {
            fprintf(stderr, "secret: VEXONET_SECRET_BACKEND=%s is neither secret-service nor file\n", e);
            return -1;
        }
        return b;
    }
    char path[700];
    platform_data_path("secret-backend", path, sizeof path);
    if (!path[0]) return 0;
    // Never through a link planted in the data folder: refused, and the choice is made anew.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    // The check runs on the open descriptor, so the file examined is the one read later.
    // O_NONBLOCK keeps the open from waiting on a FIFO, which is then turned down here. errno is
    // set by hand because the branch below decides by it.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        // ENOENT, the normal state before a choice is saved, ends here as 0 and leaves the
        // decision to the later steps.
        if (errno != ELOOP && errno != EINVAL) return 0;
        // A choice is there but cannot be read: no store is taken rather than another one.
        static std::atomic<int> said{0};
        const int cause = errno == ELOOP ? 1 : 2;
        // Every lookup comes through here, so the message is printed only when the cause differs
        // from the last one reported: link, link, non-regular file prints twice.
        if (said.exchange(cause) != cause)
            fprintf(stderr, "%s: %s \xE2\x80\x94 refusing to open it\n", path,
                    cause == 1 ? "a symbolic link" : "not a regular file");
        return -1;
    }
    // On success the stream owns fd and fclose closes it; only a failed fdopen leaves it to be
    // closed by hand.
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return 0;
    }
    char line[64] = {0};
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    // Cuts at the first blank or line end, so "file\n" reads as "file". An empty file leaves "",
    // which parses to 0 and returns -1.
    line[strcspn(line, " \t\r\n")] = 0;
    int b = parse_backend(line);
    if (!b) {
        fprintf(stderr, "secret: %s names no known backend\n", path);
        return -1;
    }
    return b;
}

int auto_choice() {
    return platform_bus_name_has_owner("org.freedesktop.secrets") ? PLATFORM_SECRET_SERVICE
                                                              : PLATFORM_SECRET_FILE;
}

// An explicit choice beats the override, and the override beats the bus check. An unreadable
// choice becomes 0, which matches neither backend, so callers use no store at all.
int current() {
    int e = explicit_choice();
    if (e != 0) return e < 0 ? 0 : e;
    int o = g_override.load();
    return o ? o : auto_choice();
}

int get_with(int backend, const char *name, uint8_t *buf, int len) {
    const char *svc = service_name();
    if (!secret_name_ok(svc) || !secret_name_ok(name)) return -1;
    if (backend == PLATFORM_SECRET_SERVICE) return secret_ss_get(svc, name, buf, len);
    if (backend == PLATFORM_SECRET_FILE) return secret_file_get(svc, name, buf, len);
    return -1;
}

}  // namespace

int platform_secret_get(const char *name, uint8_t *buf, int len) {
    if (!name || !buf || len <= 0) return 0;
    return get_with(current(), name, buf, len);
}

int platform_secret_set(const char *name, const uint8_t *data, int len) {
    if (!name || !data || len <= 0) return 0;
    const char *svc = service_name();
    if (!secret_name_ok(svc) || !secret_name_ok(name)) return 0;
    int b = current();
    if (b == PLATFORM_SECRET_SERVICE) return secret_ss_set(svc, name, data, len);
    if (b == PLATFORM_SECRET_FILE) return secret_file_set(svc, name, data, len);
    return 0;
}

int platform_secret_del(const char *name) {
    if (!name) return 0;
    const char *svc = service_name();
    if (!secret_name_ok(svc) || !secret_name_ok(name)) return 0;
    int b = current();
    if (b == PLATFORM_SECRET_SERVICE) return secret_ss_del(svc, name);
    if (b == PLATFORM_SECRET_FILE) return secret_file_del(svc, name);
    return 0;
}

int platform_secret_backend() { return current(); }

int platform_secret_backend_explicit() { return explicit_choice() != 0; }

// The text sits in one static buffer that the next call rewrites, so copy it to keep it.
const char *platform_secret_backend_desc() {
    static std::mutex mu;
    static char text[800];
    std::lock_guard<std::mutex> lk(mu);
    int b = current();
    if (b == PLATFORM_SECRET_SERVICE) {
        snprintf(text, sizeof text,
                 "Secret Service, default keyring collection (encrypted at rest by the keyring)");
    } else if (b == PLATFORM_SECRET_FILE) {
        char dir[700];
        platform_data_path("secrets", dir, sizeof dir);
        snprintf(text, sizeof text, "file store %s (unencrypted, readable only by this user)",
                 dir);
    } else {
        snprintf(text, sizeof text, "no secret store (backend choice not understood)");
    }
    return text;
}

int platform_secret_backend_remember() {
    // Any explicit choice, even an unreadable one (-1), returns 1 with nothing written. Past this
    // point current() can only give the override or the automatic pick, so b names a real backend.
    if (explicit_choice() != 0) return 1;
    int b = current();
    const char *t = b == PLATFORM_SECRET_SERVICE ? "secret-service\n" : "file\n";
    char dir[600];
    platform_data_dir(dir, sizeof dir);
    if (!dir[0]) return 0;
    return plat_write_file_atomic(dir, "secret-backend", (const uint8_t *)t, strlen(t), 0600);
}

// Only looks; the pick stays as it is until platform_secret_use_other is called.
int platform_secret_get_other(const char *name, uint8_t *buf, int len) {
    if (!name || !buf || len <= 0) return 0;
    int b = current();
    if (b == PLATFORM_SECRET_SERVICE) return get_with(PLATFORM_SECRET_FILE, name, buf, len);
    // The Secret Service can only be asked when it runs.
    if (b == PLATFORM_SECRET_FILE && platform_bus_name_has_owner("org.freedesktop.secrets"))
        return get_with(PLATFORM_SECRET_SERVICE, name, buf, len);
    return 0;
}

void platform_secret_use_other() {
    // The flip is relative to current(), which reads the override itself: with file picked
    // automatically, one call selects the Secret Service and a second goes back to file.
    int b = current();
    g_override.store(b == PLATFORM_SECRET_SERVICE ? PLATFORM_SECRET_FILE : PLATFORM_SECRET_SERVICE);
}

void platform_secret_reset_for_tests() { g_override.store(0); }
