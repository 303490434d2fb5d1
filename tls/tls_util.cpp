/*
 * Low-level help for TLS code: private folders, crash-safe file writes, PEM reading and writing,
 * key and certificate fields, and sockets. PEM output is built in a memory BIO, then goes through
 * one writer that fills a temporary file and renames it over the target; reading goes through an
 * opener that refuses links. For connections, one function yields a connected blocking descriptor
 * and another wraps a descriptor in a BIO whose sends raise no SIGPIPE. Failure is reported as 0,
 * null or -1, and objects returned belong to the caller.
 */
#include "tls/tls_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ground/dbfile.h"


// Output longer than cap is cut and still NUL-terminated; a null msg or zero cap makes the call a
// no-op, so callers may pass no buffer.
void tls_say(char *msg, size_t cap, const char *fmt, ...) {
    if (!msg || cap == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, cap, fmt, ap);
    va_end(ap);
}

int tls_dir_ensure(const char *dir) {
    if (!dir || !*dir) return 0;
    if (::mkdir(dir, 0700) == 0) {
        ::chmod(dir, 0700);  // ours: private whatever the umask
        return 1;
    }
    if (errno != EEXIST) return 0;
    // A folder that already exists (one the user chose: their home, a shared folder) keeps
    // its mode; the key files inside are written 0600 on their own.
    struct stat st;
    // stat follows links, so a symlink to a folder is accepted; a plain file of that name gives 0.
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// A rename survives a crash only once its folder is flushed too. "/a/k.pem" syncs "/a", "/k.pem"
// syncs "/" and "k.pem" syncs ".". This is best effort: the new file is already in place, so
// errors are ignored.
static void sync_parent(const char *path) {
    char dir[1024];
    const char *slash = strrchr(path, '/');
    if (!slash) {
        snprintf(dir, sizeof dir, ".");
    } else if (slash == path) {
        snprintf(dir, sizeof dir, "/");
    } else {
        snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
    }
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Replaces path in one step: readers see the old content or the whole new one, never a part. The
// result is a new file with the given mode, whatever mode the old one had.
int tls_write_file(const char *path, const void *data, size_t len, unsigned mode) {
    static std::atomic<unsigned> seq{0};
    if (!path || !*path) return 0;
    char tmp[1100];
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; tries++) {
        // The temporary name sits beside the target because rename cannot cross file systems. For
        // "/d/k.pem", process 42 and counter 0 it is "/d/k.pem.tmp42.0"; a leftover of that name
        // gives EEXIST and the next number is tried.
        int n = snprintf(tmp, sizeof tmp, "%s.tmp%ld.%u", path, (long)::getpid(), seq++);
        if (n < 0 || (size_t)n >= sizeof tmp) return 0;
        fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return 0;
    }
    if (fd < 0) return 0;
    ::fchmod(fd, mode);  // the umask may have narrowed it; never widen beyond mode
    const char *p = (const char *)data;
    size_t left = len;
    int ok = 1;
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop advances until nothing is left.
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = 0;
            break;
        }
        p += w;
        left -= (size_t)w;
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (ok && ::fsync(fd) != 0) ok = 0;
    if (::close(fd) != 0) ok = 0;
    if (ok && ::rename(tmp, path) != 0) ok = 0;
    if (!ok) {
        ::unlink(tmp);
        return 0;
    }
    sync_parent(path);
    return 1;
}

static int write_bio(const char *path, BIO *mem, unsigned mode) {
    char *p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    if (n <= 0 || !p) return 0;
    int ok = tls_write_file(path, p, (size_t)n, mode);
    // p points into the BIO's own buffer, so key text is wiped here, before the caller's BIO is
    // freed, and also when the write failed.
    OPENSSL_cleanse(p, (size_t)n);
    return ok;
}

int tls_write_cert_pem(const char *path, X509 *cert) {
    tls_bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || !cert || PEM_write_bio_X509(mem.get(), cert) != 1) return 0;
    return write_bio(path, mem.get(), 0644);
}

int tls_write_key_pem(const char *path, EVP_PKEY *key) {
    // The PEM is written without a passphrase, so the 0600 mode is what guards it on disk. In
    // memory the secure-heap BIO is preferred, with an ordinary one as fallback.
    tls_bio_ptr mem(BIO_new(BIO_s_secmem()));
    if (!mem) mem.reset(BIO_new(BIO_s_mem()));
    if (!mem || !key ||
        PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return 0;
    return write_bio(path, mem.get(), 0600);
}

// Read never through a link (a planted one would swap in another root), said once.
static FILE *open_nolink(const char *path, bool secret) {
    int fd = secret ? idx_file_open_private(path, O_RDONLY) : idx_file_open_nolink(path, O_RDONLY);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "rb");
    // fdopen takes over the descriptor only on success; after that fclose closes both.
    if (!f) ::close(fd);
    return f;
}

X509 *tls_read_cert_pem(const char *path) {
    FILE *f = open_nolink(path, false);
    if (!f) return nullptr;
    X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

EVP_PKEY *tls_read_key_pem(const char *path) {
    FILE *f = open_nolink(path, true);  // a key of ours left looser is made 0600
    if (!f) return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

EVP_PKEY *tls_p256_key() { return EVP_EC_gen("P-256"); }

int tls_rand_serial(X509 *cert) {
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1) return 0;
    // Clearing the top bit keeps the serial positive and within 8 DER bytes: a first byte of 0xFF
    // becomes 0x7F. An all-zero draw becomes 1, since a serial must not be zero.
    b[0] &= 0x7F;
    int zero = 1;
    for (unsigned char c : b) zero &= c == 0;
    if (zero) b[7] = 1;
    BIGNUM *bn = BN_bin2bn(b, sizeof b, nullptr);
    if (!bn) return 0;
    ASN1_INTEGER *ai = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    if (!ai) return 0;
    int ok = X509_set_serialNumber(cert, ai);
    ASN1_INTEGER_free(ai);
    return ok == 1;
}

int tls_set_validity(X509 *cert, long life_s) {
    // Both ends are counted from one clock reading, so life_s of 86400 gives exactly one day
    // between them.
    time_t now = time(nullptr);
    return X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now) &&
           X509_time_adj_ex(X509_getm_notAfter(cert), 0, life_s, &now);
}

// The socket BIO with its write replaced: everything else is OpenSSL's own.
static int nosig_write(BIO *b, const char *in, int inl) {
    int fd = -1;
    BIO_get_fd(b, &fd);
    if (fd < 0 || inl < 0) return -1;
    // send returning 0 leaves errno alone; a stale EAGAIN would then pass for a retryable write.
    errno = 0;
    ssize_t n = ::send(fd, in, (size_t)inl, MSG_NOSIGNAL);
    BIO_clear_retry_flags(b);
    // The retry flag is how OpenSSL tells a full non-blocking socket (SSL_ERROR_WANT_WRITE) from a
    // dead one.
    if (n <= 0 && BIO_sock_should_retry((int)n)) BIO_set_retry_write(b);
    return (int)n;
}

// Built once, under call_once, and shared by every BIO for the life of the process; null if the
// allocation failed, and not tried again.
static BIO_METHOD *nosig_method() {
    static std::once_flag once;
    static BIO_METHOD *m = nullptr;
    std::call_once(once, [] {
        const BIO_METHOD *s = BIO_s_socket();
        BIO_METHOD *n = BIO_meth_new(BIO_TYPE_SOCKET, "socket (no SIGPIPE)");
        if (!n) return;
        BIO_meth_set_write(n, nosig_write);
        BIO_meth_set_read(n, BIO_meth_get_read(s));
        BIO_meth_set_puts(n, BIO_meth_get_puts(s));
        BIO_meth_set_ctrl(n, BIO_meth_get_ctrl(s));
        BIO_meth_set_create(n, BIO_meth_get_create(s));
        BIO_meth_set_destroy(n, BIO_meth_get_destroy(s));
        m = n;
    });
    return m;
}

BIO *tls_socket_bio(int fd) {
    BIO_METHOD *m = nosig_method();
    if (!m) return nullptr;
    BIO *b = BIO_new(m);
    if (!b) return nullptr;
    // BIO_NOCLOSE: freeing the BIO leaves fd open, so the caller still has to close it.
    BIO_set_fd(b, fd, BIO_NOCLOSE);
    return b;
}

// The socket is non-blocking only while connecting, so that poll can bound the wait; a negative
// timeout_ms waits without limit.
int tls_tcp_connect(const struct sockaddr *addr, unsigned addrlen, int timeout_ms) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    int rc = ::connect(fd, addr, addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (rc != 0) {
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeout_ms);
        } while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t el = sizeof err;
        // poll returns 0 on timeout, and a refused connection also wakes it, so SO_ERROR must be 0
        // before the socket counts as connected.
        if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    // Restores the original flags, so callers get a blocking socket.
    if (::fcntl(fd, F_SETFL, fl) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
