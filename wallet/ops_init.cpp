// Initialising the op queue and its parked claims and settles: the only part of the queue
// that survives a restart, kept in the parks file beside the chain db.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ground/dbfile.h"
#include "statemachine/sm.h"
#include "text/strings.h"
#include "wallet/ops.h"
#include "wallet/ops_internal.h"
#include "wallet/swl.h"
#include "wallet/swl_run.h"

namespace {

bool same_name(const char *a, const char *b) { return std::strncmp(a, b, WREQ_NAME_CAP) == 0; }

void fail_status(str_id label_entry, const char *name, str_id msg_entry) {
    char label[OPS_LABEL];
    std::snprintf(label, sizeof label, ui_str(label_entry), name);
    ops_post(3, label, ui_str(msg_entry));
}

// A name as the file carries it: 1..32 bytes under the name rule.
bool file_name_ok(const char *name) {
    size_t n = std::strlen(name);
    return n >= 1 && n < WREQ_NAME_CAP && sm_name_valid(name, n) == 1;
}

// A whole decimal number of at most 18 digits (no sign, no other character).
bool parse_count(const char *t, long long *out) {
    size_t n = std::strlen(t);
    if (n < 1 || n > 18 || std::strspn(t, "0123456789") != n)
        return false;
    *out = std::strtoll(t, nullptr, 10);
    return true;
}

// Loads one line of the parks file (mu held, writing suspended); false when the line could
// not be restored. A claim line is "c <rent> <name>", then, once known, "<since>" (when a peer
// took its commit: the 30-minute clock) or "unsent" (its commit never reached a peer); after
// "<since>", "due" when the commit is in a block and the claim itself reached no peer.
bool load_line(const char *line) {
    char name[160], tail[160], due[160];
    long long rent = 0;
    char extra;
    if (std::sscanf(line, "c %lld %159s %c", &rent, name, &extra) == 2)
        return rent >= 1 && file_name_ok(name) && park_claim(name, rent);
    if (std::sscanf(line, "c %lld %159s %159s %c", &rent, name, tail, &extra) == 3) {
        long long since = 0;
        bool unsent = std::strcmp(tail, "unsent") == 0;
        if (rent < 1 || !file_name_ok(name) || (!unsent && (!parse_count(tail, &since) || since < 1)))
            return false;
        if (!park_claim(name, rent))
            return false;
        ops_park_claim &p = g_ops.claims[park_find(name)];
        p.unsent = unsent ? 1 : 0;
        p.first_seen = unsent ? 0 : since;
        return true;
    }
    if (std::sscanf(line, "c %lld %159s %159s %159s %c", &rent, name, tail, due, &extra) == 4) {
        long long since = 0;
        if (rent < 1 || !file_name_ok(name) || !parse_count(tail, &since) || since < 1 || std::strcmp(due, "due") != 0)
            return false;
        if (!park_claim(name, rent))
            return false;
        ops_park_claim &p = g_ops.claims[park_find(name)];
        p.first_seen = since;
        p.claim_due = 1;
        return true;
    }
    if (std::sscanf(line, "s %159s %c", name, &extra) == 1)
        return file_name_ok(name) && park_settle(name);
    return false;
}

// Lines of the parks file that could not be restored, appended whole to "<parks>.bad" so a
// parked claim is never lost without a trace. Opened at the first such line.
struct bad_lines {
    std::string path;
    int fd = -1;
    int count = 0;
    bool failed = false;
    int err = 0;

    bool open_once() {
        if (fd >= 0 || failed)
            return fd >= 0;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st{};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                        ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0))) {
            err = errno ? errno : EPERM;
            ::close(fd);
            fd = -1;
            errno = err;
        }
        if (fd < 0) {
            failed = true;
            err = errno;
        }
        return fd >= 0;
    }
    void put(const char *p, size_t n) {
        if (open_once() && !ops_write_all(fd, p, n)) {
            err = errno;
            failed = true;
        }
    }
    void line_begin() { count++; }
    void line_end() { put("\n", 1); }
    // 1 kept, 0 nothing to keep, -1 they could not be kept.
    int close_all() {
        if (fd >= 0) {
            if (::fsync(fd) != 0 && !failed) {
                err = errno;
                failed = true;
            }
            if (::close(fd) != 0 && !failed) {
                err = errno;
                failed = true;
            }
            fd = -1;
        }
        return count == 0 ? 0 : failed ? -1 : 1;
    }
};

} // namespace

void ops_parks_path(const char *db_path, const char *coin, char *out, size_t size) {
    const char *slash = std::strrchr(db_path, '/');
    if (slash)
        std::snprintf(out, size, "%.*s/ops-pending-%s.txt", (int)(slash - db_path), db_path, coin);
    else
        std::snprintf(out, size, "ops-pending-%s.txt", coin);
}

int park_find(const char *name) {
    for (int i = 0; i < OPS_PARK_MAX; i++)
        if (g_ops.claims[i].active && same_name(g_ops.claims[i].name, name))
            return i;
    return -1;
}

int spark_find(const char *name) {
    for (int i = 0; i < OPS_PARK_MAX; i++)
        if (g_ops.settles[i].active && same_name(g_ops.settles[i].name, name))
            return i;
    return -1;
}

int park_claim(const char *name, int64_t rent) {
    if (park_find(name) >= 0)
        return 1;
    for (ops_park_claim &p : g_ops.claims)
        if (!p.active) {
            std::memset(&p, 0, sizeof p);
            p.active = 1;
            std::snprintf(p.name, sizeof p.name, "%s", name);
            p.rent = rent;
            p.first_seen = 0;
            p.last_tip = -1;
            persist_parks();
            return 1;
        }
    fail_status(STR_OP_CLAIM, name, STR_OPS_CLAIMS_FULL);
    return 0;
}

int park_settle(const char *name) {
    if (spark_find(name) >= 0)
        return 1;
    for (ops_park_settle &p : g_ops.settles)
        if (!p.active) {
            std::memset(&p, 0, sizeof p);
            p.active = 1;
            std::snprintf(p.name, sizeof p.name, "%s", name);
            p.first_seen = 0;
            p.last_tip = -1;
            persist_parks();
            return 1;
        }
    fail_status(STR_OP_SETTLE, name, STR_OPS_SETTLES_FULL);
    return 0;
}

void unpark_claim(const char *name) {
    int i = park_find(name);
    if (i >= 0) {
        g_ops.claims[i].active = 0;
        persist_parks();
    }
}

void unpark_settle(const char *name) {
    int i = spark_find(name);
    if (i >= 0) {
        g_ops.settles[i].active = 0;
        persist_parks();
    }
}

// Writes the active entries to a fresh temporary file (never one planted at that name: the
// db may sit in a shared folder), syncs it and renames it over the parks file.
void persist_parks() {
    if (g_ops.parks_loading || !g_ops.initialised || !g_ops.parks_path[0])
        return;
    char tmp[sizeof g_ops.parks_path + 8];
    std::snprintf(tmp, sizeof tmp, "%s.tmp", g_ops.parks_path);
    char text[OPS_PARK_MAX * 2 * 96 + 1];
    size_t n = 0;
    for (const ops_park_claim &p : g_ops.claims) {
        if (!p.active)
            continue;
        n += (size_t)std::snprintf(text + n, sizeof text - n, "c %lld %s", (long long)p.rent, p.name);
        if (p.unsent)
            n += (size_t)std::snprintf(text + n, sizeof text - n, " unsent");
        else if (p.first_seen > 0)
            n += (size_t)std::snprintf(text + n, sizeof text - n, " %lld%s", (long long)p.first_seen,
                                       p.claim_due ? " due" : "");
        text[n++] = '\n';
        text[n] = 0;
    }
    for (const ops_park_settle &p : g_ops.settles)
        if (p.active)
            n += (size_t)std::snprintf(text + n, sizeof text - n, "s %s\n", p.name);
    if (!idx_file_check(g_ops.parks_path))
        return;  // a link or a folder there: left as it is (said once); parks stay in memory
    const char *step = ops_replace_file(g_ops.parks_path, tmp, text, n);
    if (step)
        std::fprintf(stderr, "ops: could not %s the parks file %s: %s\n", step, tmp, std::strerror(errno));
}

bool ops_write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

const char *ops_replace_file(const char *path, const char *tmp, const char *text, size_t n) {
    const char *step = "create";
    ::unlink(tmp);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        step = "write";
        bool ok = ops_write_all(fd, text, n) && (step = "sync", ::fsync(fd) == 0);
        ok = (::close(fd) == 0) && ok;
        if (ok && (step = "rename", ::rename(tmp, path) == 0)) {
            std::string dir = path;
            size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
            int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                ::fsync(dfd);
                ::close(dfd);
            }
            return nullptr;
        }
        int e = errno;
        ::unlink(tmp);
        errno = e;
    }
    return step;
}

void ops_init(const char *coin, const char *db_path, const char *peer, const uint8_t h160[20]) {
    std::lock_guard<std::mutex> lk(g_ops.mu);
    std::snprintf(g_ops.coin, sizeof g_ops.coin, "%s", coin ? coin : "");
    std::snprintf(g_ops.db_path, sizeof g_ops.db_path, "%s", db_path ? db_path : "");
    std::snprintf(g_ops.peer, sizeof g_ops.peer, "%s", peer ? peer : "");
    if (h160)
        std::memcpy(g_ops.h160, h160, 20);
    else
        std::memset(g_ops.h160, 0, 20);
    g_ops.initialised = 1;
    // The worker's builds go out through the wallet's own P2P broadcaster.
    swl_set_broadcaster(broadcast_tx);
    ops_parks_path(g_ops.db_path, g_ops.coin, g_ops.parks_path, sizeof g_ops.parks_path);
    // Transactions sent before a restart are still in flight until they fold or are dropped.
    ops_inflight_path(g_ops.db_path, g_ops.coin, g_ops.inflight_path, sizeof g_ops.inflight_path);
    load_inflight();
    // Never read through a link (the folder may be shared): a link is refused and left as it
    // is, and nothing is written over it while it stays.
    int fd = idx_file_open_private(g_ops.parks_path, O_RDONLY);
    FILE *f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    g_ops.parks_loading = 1;
    bad_lines bad;
    bad.path = std::string(g_ops.parks_path) + ".bad";
    char line[161];
    while (std::fgets(line, sizeof line, f)) {
        size_t len = std::strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        if (!whole && !std::feof(f)) {
            // Longer than 159 characters: unreadable, kept whole a piece at a time.
            bad.line_begin();
            bad.put(line, len);
            char piece[4096];
            size_t k = 0;
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
                piece[k++] = (char)c;
                if (k == sizeof piece) {
                    bad.put(piece, k);
                    k = 0;
                }
            }
            bad.put(piece, k);
            bad.line_end();
            continue;
        }
        if (whole)
            line[--len] = 0;
        if (std::strspn(line, " \t\r") == len)
            continue;  // a blank line holds nothing
        if (!load_line(line)) {
            bad.line_begin();
            bad.put(line, len);
            bad.line_end();
        }
    }
    std::fclose(f);
    g_ops.parks_loading = 0;
    int kept = bad.close_all();
    if (kept > 0) {
        std::fprintf(stderr, "ops: kept %d unreadable line(s) of %s in %s\n", bad.count, g_ops.parks_path,
                     bad.path.c_str());
    } else if (kept < 0) {
        // Rewriting now would lose them: the file stays as it is until the next change.
        std::fprintf(stderr, "ops: cannot keep %d unreadable line(s) of %s in %s: %s \xE2\x80\x94 left as they are\n",
                     bad.count, g_ops.parks_path, bad.path.c_str(), std::strerror(bad.err));
        return;
    }
    persist_parks();
}
