#include "app/applog.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kMagic[8] = {'V', 'N', 'L', 'O', 'G', '0', '1', '\0'};

std::mutex g_mu;     // serialises this process's writes, dumps and closing
int g_fd = -1;       // the log file (close-on-exec)
bool g_hooked = false;
int g_pipe_rd = -1;  // read end of the standard error pipe (reader thread's)

struct Header {
    uint64_t pos = 0;
    uint64_t wrapped = 0;
};

void put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint64_t get_u64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// Bytes written: short only when the file cannot take more (a full disk).
size_t pwrite_some(int fd, const void *buf, size_t n, uint64_t off) {
    const uint8_t *p = (const uint8_t *)buf;
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, (off_t)(off + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    return done;
}

int pwrite_all(int fd, const void *buf, size_t n, uint64_t off) { return pwrite_some(fd, buf, n, off) == n; }

// Bytes read (short at end of file; the caller treats the rest as zeros).
size_t pread_some(int fd, void *buf, size_t n, uint64_t off) {
    uint8_t *p = (uint8_t *)buf;
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, (off_t)(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

int write_header(int fd, const Header &h) {
    uint8_t b[APPLOG_HEADER_SIZE] = {};
    memcpy(b, kMagic, 8);
    put_u64(b + 8, h.pos);
    put_u64(b + 16, h.wrapped);
    return pwrite_all(fd, b, sizeof b, 0);
}

// Header from the file; false when it is not ours or its position is out of the ring.
bool read_header(int fd, Header *h) {
    uint8_t b[APPLOG_HEADER_SIZE] = {};
    if (pread_some(fd, b, sizeof b, 0) != sizeof b) return false;
    if (memcmp(b, kMagic, 8) != 0) return false;
    h->pos = get_u64(b + 8);
    h->wrapped = get_u64(b + 16) ? 1 : 0;
    return h->pos < APPLOG_RING_SIZE;
}

// flock for the span of one write or dump: other processes writing this log wait.
struct FileLock {
    int fd;
    explicit FileLock(int f) : fd(f) {
        while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
        }
    }
    ~FileLock() { flock(fd, LOCK_UN); }
};

// Caller holds g_mu and the file lock.
void write_locked(int fd, const uint8_t *p, size_t len) {
    Header h;
    if (!read_header(fd, &h)) h = Header{};  // another writer left junk: start over
    if (len > APPLOG_RING_SIZE) {
        p += len - APPLOG_RING_SIZE;
        len = APPLOG_RING_SIZE;
    }
    // The file grows as the ring fills. On a full disk the bytes that found no room are
    // dropped and the position counts only what was written.
    size_t room = (size_t)(APPLOG_RING_SIZE - h.pos);
    size_t first = len > room ? room : len;
    size_t w = pwrite_some(fd, p, first, APPLOG_HEADER_SIZE + h.pos);
    h.pos += w;
    if (h.pos == APPLOG_RING_SIZE) {
        h.pos = 0;
        h.wrapped = 1;
        if (len > first) h.pos = pwrite_some(fd, p + first, len - first, APPLOG_HEADER_SIZE);
    }
    write_header(fd, h);
}

// ---- tee to the previous standard error ----
// The reader never writes to the old standard error itself: it hands chunks to a bounded
// buffer that a second thread drains with plain blocking writes. When nobody drains the
// old standard error, the buffer fills and further chunks are dropped there (the log keeps
// them), so the reader and every thread writing diagnostics keep going.
struct Tee {
    std::mutex mu;
    std::condition_variable cv;
    std::array<char, 65536> buf{};
    size_t head = 0, len = 0;
    bool busy = false;  // the drain thread holds bytes it has not written yet
    int fd = -1;
};
// Never destroyed: the detached threads may still wait on it while the process exits.
Tee &g_tee = *new Tee;
std::atomic<bool> g_reader_busy{false};

void tee_push(const char *p, size_t n) {
    std::lock_guard<std::mutex> lk(g_tee.mu);
    if (n > g_tee.buf.size() - g_tee.len) return;  // drop: the terminal is not draining
    for (size_t i = 0; i < n; i++) g_tee.buf[(g_tee.head + g_tee.len + i) % g_tee.buf.size()] = p[i];
    g_tee.len += n;
    g_tee.cv.notify_one();
}

void tee_thread() {
    char chunk[4096];
    for (;;) {
        size_t n;
        {
            std::unique_lock<std::mutex> lk(g_tee.mu);
            g_tee.busy = false;
            g_tee.cv.wait(lk, [] { return g_tee.len > 0; });
            n = g_tee.len < sizeof chunk ? g_tee.len : sizeof chunk;
            for (size_t i = 0; i < n; i++) chunk[i] = g_tee.buf[(g_tee.head + i) % g_tee.buf.size()];
            g_tee.head = (g_tee.head + n) % g_tee.buf.size();
            g_tee.len -= n;
            g_tee.busy = true;
        }
        size_t off = 0;
        while (off < n) {
            ssize_t w = write(g_tee.fd, chunk + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;  // the old standard error is gone: drop
            off += (size_t)w;
        }
    }
}

void stderr_reader(int rd) {
    char buf[4096];
    for (;;) {
        ssize_t r = read(rd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        g_reader_busy = true;
        applog_write(buf, (size_t)r);
        tee_push(buf, (size_t)r);
        g_reader_busy = false;
    }
}

}  // namespace

int applog_open(const char *path) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_fd >= 0) return 1;
    if (!path || !*path) return 0;
    // The log sits beside the chain db, perhaps in a shared folder: never follow a link
    // there, never write into anything but our own plain file (a link planted at the path
    // would turn its target into a 10 MiB ring), and keep it private.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP) fprintf(stderr, "applog: %s is a symbolic link \xE2\x80\x94 running without a log\n", path);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 0;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        fprintf(stderr, "applog: %s is not a file of this user alone \xE2\x80\x94 running without a log\n", path);
        close(fd);
        return 0;
    }
    int fl_flags = fcntl(fd, F_GETFL);
    if (fl_flags < 0 || fcntl(fd, F_SETFL, fl_flags & ~O_NONBLOCK) != 0 ||
        ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
        close(fd);
        return 0;
    }
    FileLock fl(fd);  // another instance may be opening the same log
    // The file holds the header and what has been written, up to the full ring: a log never
    // takes space it has not used (on a small disk the databases come first).
    Header h;
    bool ok = true;
    if (!read_header(fd, &h)) {
        ok = ftruncate(fd, 0) == 0 && write_header(fd, Header{});
    } else {
        // Past the position of a ring that never wrapped nothing was written (a log of an
        // earlier version was made at its full size up front).
        uint64_t used = h.wrapped ? APPLOG_FILE_SIZE : APPLOG_HEADER_SIZE + h.pos;
        if ((uint64_t)st.st_size > used) ok = ftruncate(fd, (off_t)used) == 0;
    }
    if (!ok) {
        close(fd);
        return 0;
    }
    g_fd = fd;
    return 1;
}

void applog_write(const void *bytes, size_t len) {
    if (!bytes || len == 0) return;
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_fd < 0) return;
    FileLock fl(g_fd);
    write_locked(g_fd, (const uint8_t *)bytes, len);
}

void applog_printf(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    applog_write(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

int applog_dump(FILE *out) {
    if (!out) out = stdout;
    std::vector<uint8_t> ring(APPLOG_RING_SIZE, 0);
    Header h;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_fd < 0) return 0;
        FileLock fl(g_fd);
        if (!read_header(g_fd, &h)) h = Header{};
        pread_some(g_fd, ring.data(), ring.size(), APPLOG_HEADER_SIZE);
    }
    bool ok = true;
    if (h.wrapped)
        ok = fwrite(ring.data() + h.pos, 1, APPLOG_RING_SIZE - h.pos, out) == APPLOG_RING_SIZE - h.pos;
    if (ok && h.pos) ok = fwrite(ring.data(), 1, h.pos, out) == h.pos;
    return fflush(out) == 0 && ok;
}

int applog_hook_stderr() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_fd < 0) return 0;
    if (g_hooked) return 1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 0;
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        close(p[0]);
        close(p[1]);
        return 0;
    }
    fflush(stderr);
    g_tee.fd = saved;
    try {
        // Detached: they copy standard error into the log for the life of the process, which
        // ends with _exit.
        std::thread(tee_thread).detach();
        std::thread(stderr_reader, p[0]).detach();
    } catch (...) {
        // A tee thread that did start only waits; standard error stays as it was.
        close(p[0]);
        close(p[1]);
        return 0;
    }
    if (dup2(p[1], 2) < 0) {
        close(p[1]);  // the reader sees end of file and ends
        return 0;
    }
    close(p[1]);
    static char linebuf[4096];
    setvbuf(stderr, linebuf, _IOLBF, sizeof linebuf);
    g_pipe_rd = p[0];
    g_hooked = true;
    return 1;
}

void applog_close() {
    fflush(stderr);
    int rd;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        rd = g_hooked ? g_pipe_rd : -1;
    }
    // Give the reader and the tee a moment to take what is already written.
    for (int i = 0; rd >= 0 && i < 100; i++) {
        int pending = 0;
        ioctl(rd, FIONREAD, &pending);
        bool teeing;
        {
            std::lock_guard<std::mutex> lk(g_tee.mu);
            teeing = g_tee.len > 0 || g_tee.busy || g_reader_busy;
        }
        if (pending == 0 && !teeing) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}
