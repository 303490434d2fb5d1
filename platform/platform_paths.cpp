// Settings file, data directory, executable and resource paths, the folder chooser, and
// handing URLs and files to the desktop.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Turns environment variables and one settings file into paths, and reads, replaces and opens
// files at those paths. Settings are read from disk again on each call and no copy stays in
// memory, so a changed data_dir counts from the next look-up. Settings and cache writes share one
// path: make the directory, then hand the bytes to plat_write_file_atomic, which fails if the
// directory is missing. The path functions leave an empty string in the caller's buffer when a
// result does not fit. Work for the desktop goes to child processes or D-Bus, with detached
// threads doing the waiting.
extern char **environ;

namespace {

const char *const PRODUCT_LOWER = "vexonet";

// The allowed set leaves out '=', '#' and white space, so a stored key survives config_load's
// split at the first '=' and is not taken for a comment line.
bool key_ok(const char *key) {
    if (!key || !*key || strlen(key) > 128) return false;
    for (const char *p = key; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-'))
            return false;
    }
    return true;
}

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then "/vexonet".
std::string config_dir() {
    const char *x = getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative value is ignored; it would make the folder depend on the working directory.
    if (x && x[0] == '/') {
        base = x;
    } else {
        const char *h = getenv("HOME");
        base = std::string(h && *h ? h : ".") + "/.config";
    }
    return base + "/" + PRODUCT_LOWER;
}

bool read_text(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
        // The test comes after the append, so at most 1 MiB plus one 4096-byte buffer is kept and
        // the rest of the file is not read.
        if (out->size() > (1u << 20)) break;  // a settings file is tiny
    }
    fclose(f);
    return true;
}

// Every "key=value" line of the settings file in order.
std::vector<std::pair<std::string, std::string>> config_load() {
    std::vector<std::pair<std::string, std::string>> kv;
    std::string text;
    // A file that cannot be opened gives an empty list, the same as a file without settings.
    if (!read_text(config_dir() + "/settings.conf", &text)) return kv;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // For "a=1\nb=2" the first turn takes "a=1" and moves pos to 4; the second finds no line
        // break, takes the rest, and sets pos to 7, the size, which ends the loop.
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string k = line.substr(0, eq);
        if (!key_ok(k.c_str())) continue;
        // Only the first '=' splits, so "k=a=b" gives the value "a=b". Nothing is trimmed: spaces
        // after the '=' belong to the value, and a space before it makes key_ok drop the line.
        kv.emplace_back(k, line.substr(eq + 1));
    }
    return kv;
}

// Makes a single level, so callers make the parent first. It reports nothing: if the folder is
// still missing, the open in plat_write_file_atomic fails and carries the error.
void mkdir_one(const std::string &p) {
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return;
}

}  // namespace

int platform_config_get(const char *key, char *buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    if (!key_ok(key)) return 0;
    std::string val;
    for (auto &e : config_load())
        if (e.first == key) val = e.second;  // the last line wins
    // An empty last line hides earlier ones: "a=1" followed by "a=" reads as not set.
    if (val.empty()) return 0;
    snprintf(buf, size, "%s", val.c_str());
    return 1;
}

// Rewrites the whole file from the pairs config_load returns, so comment lines and lines without a
// valid key are not carried over.
int platform_config_set(const char *key, const char *value) {
    if (!key_ok(key)) return 0;
    // A line break would let one value write further settings lines of its own.
    if (value && strpbrk(value, "\r\n")) return 0;
    auto kv = config_load();
    std::vector<std::pair<std::string, std::string>> out;
    // Drops every earlier line of this key, so duplicates collapse into the one added at the end,
    // or vanish when the key is being removed.
    for (auto &e : kv)
        if (e.first != key) out.push_back(e);
    if (value && *value) out.emplace_back(key, value);

    std::string dir = config_dir();
    // $XDG_CONFIG_HOME may not exist yet on a fresh account.
    std::string parent = dir.substr(0, dir.rfind('/'));
    mkdir_one(parent);
    mkdir_one(dir);
    std::string text;
    for (auto &e : out) text += e.first + "=" + e.second + "\n";
    return plat_write_file_atomic(dir, "settings.conf", (const uint8_t *)text.data(), text.size(),
                                  0600)
               ? 1
               : 0;
}

namespace {

// The data directory's path into buf (emptied when it does not fit); is_default when it is
// $HOME/.vexonet rather than a chosen one. Makes nothing.
char *data_dir_name(char *buf, size_t size, bool *is_default) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    *is_default = false;
    char chosen[600];
    // A relative data_dir is treated like a missing one and gives way to the default.
    if (!(platform_config_get("data_dir", chosen, sizeof chosen) && chosen[0] == '/')) {
        const char *h = getenv("HOME");
        int n = snprintf(chosen, sizeof chosen, "%s/.%s", h && *h ? h : ".", PRODUCT_LOWER);
        if (n < 0 || (size_t)n >= sizeof chosen) return buf;
        *is_default = true;
    }
    // A path that is too long is refused, not cut, because a cut path could name a different
    // folder.
    if (strlen(chosen) >= size) return buf;
    snprintf(buf, size, "%s", chosen);
    return buf;
}

char *data_path(const char *name, char *buf, size_t size, bool make) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    if (!name) return buf;
    char dir[600];
    if (make)
        platform_data_dir(dir, sizeof dir);
    else {
        bool is_default;
        data_dir_name(dir, sizeof dir, &is_default);
    }
    // Without this check an empty directory would turn the result into "/name", at the root of the
    // file system.
    if (!dir[0]) return buf;
    int n = snprintf(buf, size, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= size) buf[0] = 0;
    return buf;
}

}  // namespace

char *platform_data_dir(char *buf, size_t size) {
    bool is_default = false;
    data_dir_name(buf, size, &is_default);
    if (!buf || size == 0 || !buf[0]) return buf;
    // A new folder gets its mode from mkdir; the branch is for one that was there before. Other
    // mkdir failures still return the path, and the caller meets the error when it uses it.
    if (mkdir(buf, 0700) != 0 && errno == EEXIST && is_default) {
        // Only our own default folder has its mode forced; a folder the user chose (their
        // home, a shared folder) keeps the permissions it has.
        struct stat st;
        // lstat does not follow a link, so a default folder that is a symbolic link fails S_ISDIR
        // and its target keeps its mode. The mask 07777 also compares the set-id and sticky bits.
        if (lstat(buf, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 07777) != 0700)
            chmod(buf, 0700);
    }
    return buf;
}

char *platform_data_path(const char *name, char *buf, size_t size) { return data_path(name, buf, size, true); }

char *platform_data_path_peek(const char *name, char *buf, size_t size) {
    return data_path(name, buf, size, false);
}

int platform_executable_path(char *buf, size_t size) {
    if (!buf || size == 0) return 0;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    // readlink adds no terminator and cuts silently, so a count equal to size may be a cut path
    // and leaves no room for the 0. With size 10, at most 9 characters pass.
    if (n <= 0 || (size_t)n >= size) {
        buf[0] = 0;
        return 0;
    }
    buf[n] = 0;
    return 1;
}

int platform_resource_path(const char *name, char *buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = 0;
    if (!name || !*name || name[0] == '.' || strchr(name, '/')) return 0;
    char exe[600];
    if (!platform_executable_path(exe, sizeof exe)) return 0;
    char *slash = strrchr(exe, '/');
    if (!slash) return 0;
    *slash = 0;
    // Beside the program (a build folder), then the installed data folder of its prefix
    // (<prefix>/bin/vexonet reads <prefix>/share/vexonet).
    static const char *const DIRS[] = {"", "/../share/vexonet"};
    // With the program at /usr/bin/vexonet, the name x.png is tried as /usr/bin/x.png and then as
    // /usr/bin/../share/vexonet/x.png; the ".." stays in the returned path.
    for (const char *sub : DIRS) {
        char path[900];
        int n = snprintf(path, sizeof path, "%s%s/%s", exe, sub, name);
        if (n < 0 || (size_t)n >= sizeof path || (size_t)n >= size) continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        snprintf(buf, size, "%s", path);
        return 1;
    }
    return 0;
}

void platform_open_url(const char *url) {
    if (!url || !*url) return;
    // A text starting with '-' would be read by xdg-open as an option.
    if (url[0] == '-') {
        fprintf(stderr, "platform: not opening a text that starts with '-'\n");
        return;
    }
    // The URL travels as one argument with no shell between, so spaces, '&' and quotes need no
    // escaping.
    const char *argv[] = {"xdg-open", url, nullptr};
    plat_spawn_detached(argv);
}

void platform_reveal_file(const char *path) {
    if (!path || !*path || path[0] == '-') return;
    // The thread can outlive the caller's string, so it works on its own copy.
    std::string p = path;
    // Detached: a file manager's D-Bus answer can take seconds and nothing waits for it.
    std::thread([p] {
        if (plat_reveal_dbus(p.c_str())) return;
        size_t slash = p.rfind('/');
        // "/a/b.txt" gives "/a", "/b.txt" gives "/" and "b.txt" gives ".".
        std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        const char *argv[] = {"xdg-open", parent.c_str(), nullptr};
        plat_spawn_detached(argv);
    }).detach();
}

int platform_loginitem_state() { return -1; }
int platform_loginitem_set(int on) {
    (void)on;
    return -1;
}

// ---- the cache ----

namespace {

// $XDG_CACHE_HOME (when absolute) or $HOME/.cache, then "/vexonet".
std::string cache_dir() {
    const char *x = getenv("XDG_CACHE_HOME");
    std::string base;
    if (x && x[0] == '/') {
        base = x;
    } else {
        const char *h = getenv("HOME");
        base = std::string(h && *h ? h : ".") + "/.cache";
    }
    return base + "/" + PRODUCT_LOWER;
}

// Without '/' or a leading '.', a name cannot leave the cache folder. The length limit leaves room
// in the 128-byte temporary name of plat_write_at_atomic: 99 characters, '~' and the digits of a
// pid.
bool cache_name_ok(const char *name) {
    return name && *name && name[0] != '.' && !strchr(name, '/') && strlen(name) < 100;
}

}  // namespace

int platform_cache_read(const char *name, uint8_t **data, size_t *len, size_t max) {
    *data = nullptr;
    *len = 0;
    if (!cache_name_ok(name)) return 0;
    const std::string path = cache_dir() + "/" + name;
    // Our own regular file only: no link followed, nothing another user could have put there.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st;
    // fstat looks at the file already open, so it cannot be swapped between check and read.
    // O_NONBLOCK above keeps the open from hanging on a FIFO, which S_ISREG then refuses. An empty
    // file counts as absent, so malloc is not asked for 0 bytes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || st.st_size <= 0 ||
        (uint64_t)st.st_size > max) {
        close(fd);
        return 0;
    }
    const size_t n = (size_t)st.st_size;
    uint8_t *buf = (uint8_t *)malloc(n);
    size_t off = 0;
    while (buf && off < n) {
        const ssize_t r = read(fd, buf + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        off += (size_t)r;
    }
    close(fd);
    // A file that shrank after fstat ends the loop early; the partial content is dropped so that
    // the caller gets the whole file or nothing.
    if (!buf || off != n) {
        free(buf);
        return 0;
    }
    *data = buf;
    *len = n;
    return 1;
}

int platform_cache_write(const char *name, const uint8_t *data, size_t len) {
    if (!cache_name_ok(name) || (!data && len)) return 0;
    const std::string dir = cache_dir();
    mkdir_one(dir.substr(0, dir.rfind('/')));
    mkdir_one(dir);
    return plat_write_file_atomic(dir, name, data, len, 0600);
}

// ---- helpers shared by the platform files ----

int plat_write_file_atomic(const std::string &dir, const std::string &name, const uint8_t *data,
                           size_t len, mode_t mode) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    int ok = plat_write_at_atomic(dfd, name.c_str(), data, len, mode);
    close(dfd);
    return ok;
}

// The order is what protects the old file: write the temporary, set its mode, flush it, close it,
// and only then rename it over the name. A failure before the rename leaves the old content as it
// was.
int plat_write_at_atomic(int dfd, const char *name, const uint8_t *data, size_t len, mode_t mode) {
    // '~' never appears in a stored name, so the temporary cannot be mistaken for an item.
    char tmp[128];
    int n = snprintf(tmp, sizeof tmp, "%s~%d", name, (int)getpid());
    if (n < 0 || (size_t)n >= sizeof tmp) return 0;
    unlinkat(dfd, tmp, 0);  // a leftover of this pid from a crash
    int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return 0;
    size_t off = 0;
    bool ok = true;
    while (off < len) {
        ssize_t w = write(fd, data + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        off += (size_t)w;
    }
    // The umask may have removed bits from the mode given to openat; fchmod sets it exactly.
    if (ok && fchmod(fd, mode) != 0) ok = false;
    // Flushed before the rename; otherwise a crash could leave the final name pointing at data
    // that never reached the disk.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && renameat(dfd, tmp, dfd, name) != 0) ok = false;
    if (!ok) {
        unlinkat(dfd, tmp, 0);
        return 0;
    }
    // Makes the rename itself last through a crash. Its result is not used, since the new file is
    // already in place.
    fsync(dfd);
    return 1;
}

namespace {
// Reaps a child started without waiting, so it never lingers as a zombie.
void reap_later(pid_t pid) {
    // Detached: it only waits for the child, and nothing waits for it.
    std::thread([pid] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}
}  // namespace

int plat_spawn_detached(const char *const argv[]) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads end of file instead of sharing this process's standard input; its output and
    // error streams are inherited.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    // posix_spawnp returns the error number itself and does not report through errno. argv must
    // end with a null pointer.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return 0;
    reap_later(pid);
    return 1;
}

int plat_session_bus_present() {
    const char *a = getenv("DBUS_SESSION_BUS_ADDRESS");
    // A set address is taken as it is, without connecting; a dead bus shows up later as a failed
    // call.
    if (a && *a) return 1;
    // Without the variable GLib looks for the per-user bus socket; never autolaunch one.
    const char *rt = getenv("XDG_RUNTIME_DIR");
    if (!rt || !*rt) return 0;
    std::string sock = std::string(rt) + "/bus";
    struct stat st;
    return stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int platform_bus_name_has_owner(const char *name) {
    if (!plat_session_bus_present()) return 0;
    GError *err = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return 0;
    }
    GVariant *r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    // Stays 0 when the call fails or passes its 3-second limit, so "no owner" and "could not ask"
    // look the same to the caller.
    int has = 0;
    if (r) {
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        has = b ? 1 : 0;
        g_variant_unref(r);
    }
    g_clear_error(&err);
    g_object_unref(bus);
    return has;
}

int plat_reveal_dbus(const char *path) {
    if (!plat_session_bus_present()) return 0;
    GError *err = nullptr;
    // GLib converts only absolute paths, so a relative one returns 0 here and platform_reveal_file
    // opens its parent folder instead.
    gchar *uri = g_filename_to_uri(path, nullptr, &err);
    if (!uri) {
        g_clear_error(&err);
        return 0;
    }
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        g_free(uri);
        return 0;
    }
    const gchar *uris[] = {uri, nullptr};
    GVariant *r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    // Any reply counts as success; an error, such as no file manager offering the name or 5
    // seconds without an answer, leaves r null and leads to the xdg-open fallback.
    int ok = r != nullptr;
    if (r) g_variant_unref(r);
    g_clear_error(&err);
    // g_bus_get_sync hands out a shared connection, so this gives back only the reference taken
    // here.
    g_object_unref(bus);
    g_free(uri);
    return ok;
}
