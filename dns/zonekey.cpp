// Hot zone key and its certificates. The key is written once and then only read; the
// certificates are renewed lazily, kept in a small cache and in one file per name.
#include "dns/zonekey.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dns/zs.h"
#include "ground/dbfile.h"
#include "wallet/wallet.h"

namespace {

std::mutex g_key_mu;  // guards ZK and the directory
zonekey_record ZK;
char g_dir[600];

struct cache_entry {
    char name[64];
    uint8_t cert[ZK_CERT_MAX];
    int len;
    uint32_t expiry;
};
std::mutex g_cache_mu;  // guards the cache and the certificate files
cache_entry g_cache[ZK_CACHE];
int g_cache_n;

void (*g_wallet_read)(wallet_record *) = wallet_read;

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key file's secret: the last "seckey=" line decides; 1 when it gave 32 bytes.
int parse_key_file(FILE *f, uint8_t sec[32]) {
    char line[256];
    int ok = 0;
    uint8_t k[32];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "seckey=", 7) != 0) continue;
        const char *h = line + 7;
        ok = 1;
        for (int i = 0; i < 32; i++) {
            int hi = hexval(h[2 * i]), lo = hi < 0 ? -1 : hexval(h[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                ok = 0;
                break;
            }
            k[i] = (uint8_t)(hi << 4 | lo);
        }
        if (ok) memcpy(sec, k, 32);
    }
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(line, sizeof line);
    return ok;
}

// Loads the key file at path into rec (not published); 1 when usable.
int load_into(const char *path, zonekey_record *rec) {
    // Never through a link: a planted one would hand us someone else's key.
    int fd = idx_file_open_private(path, O_RDONLY);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return 0;
    }
    uint8_t sec[32];
    int ok = parse_key_file(f, sec) && zs_pubkey(sec, rec->pubkey);
    fclose(f);
    if (ok) memcpy(rec->seckey, sec, 32);
    OPENSSL_cleanse(sec, sizeof sec);
    return ok;
}

void publish_key(const zonekey_record &r) {
    std::lock_guard<std::mutex> lk(g_key_mu);
    OPENSSL_cleanse(&ZK, sizeof ZK);
    ZK = r;
}

void cache_clear() {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    OPENSSL_cleanse(g_cache, sizeof g_cache);
    g_cache_n = 0;
}

// Coin codes name files: letters and digits only.
bool coin_ok(const char *coin) {
    if (!coin || !*coin) return false;
    for (const char *p = coin; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))) return false;
    return strlen(coin) < 16;
}

// Called with the cache mutex held.
void cache_put(const char *name, const uint8_t *cert, int len, uint32_t expiry) {
    if (len <= 0 || len > ZK_CERT_MAX) return;
    int slot = -1;
    for (int i = 0; i < g_cache_n; i++)
        if (strcmp(g_cache[i].name, name) == 0) {
            slot = i;
            break;
        }
    if (slot < 0) slot = g_cache_n < ZK_CACHE ? g_cache_n++ : 0;
    cache_entry &e = g_cache[slot];
    snprintf(e.name, sizeof e.name, "%s", name);
    memcpy(e.cert, cert, (size_t)len);
    e.len = len;
    e.expiry = expiry;
}

// A certificate we may hand out for this name: kind 1, for the name, from the wallet's
// owner key, to the hot key, with the DNS bit.
bool cert_usable(const uint8_t *cert, size_t len, const char *name, const uint8_t owner[33],
                 const uint8_t hot[33], zs_cert *pc) {
    size_t n = strlen(name);
    return zs_cert_parse(1, cert, len, pc) && pc->total_len == len && pc->name_len == n &&
           memcmp(pc->name, name, n) == 0 && memcmp(pc->owner_key, owner, 33) == 0 &&
           memcmp(pc->delegate, hot, 33) == 0 && (pc->scope & ZS_SCOPE_DNS) != 0;
}

bool fresh(uint32_t tip, uint32_t expiry) {
    return (uint64_t)tip + ZK_RENEW_MARGIN < (uint64_t)expiry;
}

}  // namespace

void zonekey_wallet_source(void (*read)(wallet_record *out)) {
    g_wallet_read = read ? read : wallet_read;
}

void zonekey_read(zonekey_record *out) {
    if (!out) return;
    std::lock_guard<std::mutex> lk(g_key_mu);
    *out = ZK;
}

int load_key() {
    zonekey_record r;
    zonekey_read(&r);
    int ok = r.path[0] && load_into(r.path, &r);
    if (ok) {
        r.loaded = 1;
        publish_key(r);
    }
    OPENSSL_cleanse(&r, sizeof r);
    return ok;
}

int zonekey_boot(const char *coin, const char *chain_db_path) {
    zonekey_record r;
    memset(&r, 0, sizeof r);
    publish_key(r);
    cache_clear();
    if (!coin_ok(coin) || !chain_db_path) return 0;
    std::string db = chain_db_path, dir = ".";
    size_t slash = db.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : db.substr(0, slash);
    if (dir.size() + 32 >= sizeof g_dir) return 0;
    snprintf(r.path, sizeof r.path, "%s/zonekey-%s.key", dir.c_str(), coin);
    {
        std::lock_guard<std::mutex> lk(g_key_mu);
        snprintf(g_dir, sizeof g_dir, "%s", dir.c_str());
        snprintf(ZK.path, sizeof ZK.path, "%s", r.path);
    }
    if (!idx_file_check(r.path)) return 0;  // a link there: refused and left as it is
    if (access(r.path, R_OK) == 0) {
        if (load_key()) return 1;
        fprintf(stderr, "zonekey: %s unreadable/malformed\n", r.path);
        return 0;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "zonekey: cannot create %s: %s\n", r.path, strerror(errno));
        return 0;
    }
    int got = 0;
    for (int i = 0; i < 4 && !got; i++) {
        if (getentropy(r.seckey, 32) != 0) {
            fprintf(stderr, "zonekey: getentropy: %s\n", strerror(errno));
            OPENSSL_cleanse(&r, sizeof r);
            return 0;
        }
        got = zs_pubkey(r.seckey, r.pubkey);
    }
    if (!got) {
        OPENSSL_cleanse(&r, sizeof r);
        return 0;
    }
    int fd = open(r.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        OPENSSL_cleanse(r.seckey, sizeof r.seckey);
        if (e == EEXIST) return load_key();  // another process made it first
        fprintf(stderr, "zonekey: cannot create %s: %s\n", r.path, strerror(e));
        return 0;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(r.path);
        OPENSSL_cleanse(&r, sizeof r);
        return 0;
    }
    char hex[65];
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", r.seckey[i]);
    int wrote = fprintf(f, "coin=%s\nseckey=%s\n", coin, hex) > 0;
    OPENSSL_cleanse(hex, sizeof hex);
    if (fclose(f) != 0 || !wrote) {
        unlink(r.path);
        OPENSSL_cleanse(&r, sizeof r);
        fprintf(stderr, "zonekey: cannot create %s: write failed\n", r.path);
        return 0;
    }
    r.loaded = 1;
    r.created_this_launch = 1;
    publish_key(r);
    fprintf(stderr, "zonekey: created %s\n", r.path);
    OPENSSL_cleanse(&r, sizeof r);
    return 1;
}

int zonekey_cert(const char *name, uint32_t tip, uint8_t *out, size_t cap) {
    if (!name || !out) return 0;
    size_t name_len = strnlen(name, ZS_NAME_MAX + 1);
    // The name becomes part of a file path: only names under the name rule go on.
    if (!zs_name_valid(name, name_len)) return 0;
    zonekey_record zk;
    zonekey_read(&zk);
    char dir[600];
    {
        std::lock_guard<std::mutex> lk(g_key_mu);
        memcpy(dir, g_dir, sizeof dir);
    }
    wallet_record w;
    memset(&w, 0, sizeof w);
    g_wallet_read(&w);
    int result = 0;
    if (!zk.loaded || !w.ready || !coin_ok(w.coin)) {
        OPENSSL_cleanse(&zk, sizeof zk);
        wallet_record_wipe(&w);
        return 0;
    }
    char path[700];
    snprintf(path, sizeof path, "%s/zonecert-%s-%s.bin", dir, w.coin, name);
    zs_cert pc;
    std::lock_guard<std::mutex> lk(g_cache_mu);
    // Cache, then file: only a certificate from this wallet's key to this hot key counts,
    // so a restored wallet never hands out its predecessor's certificate.
    for (int i = 0; i < g_cache_n; i++) {
        cache_entry &e = g_cache[i];
        if (strcmp(e.name, name) != 0) continue;
        if (fresh(tip, e.expiry) &&
            cert_usable(e.cert, (size_t)e.len, name, w.pubkey, zk.pubkey, &pc) &&
            (size_t)e.len <= cap) {
            memcpy(out, e.cert, (size_t)e.len);
            result = e.len;
        }
        break;
    }
    if (!result) {
        uint8_t buf[ZK_CERT_MAX];
        int fd = idx_file_open_private(path, O_RDONLY);
        FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (!f && fd >= 0) close(fd);
        size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
        if (f) fclose(f);
        if (n && cert_usable(buf, n, name, w.pubkey, zk.pubkey, &pc) && fresh(tip, pc.expiry)) {
            cache_put(name, buf, (int)n, pc.expiry);
            if (n <= cap) {
                memcpy(out, buf, n);
                result = (int)n;
            } else {
                result = -1;  // held, but too big for the caller
            }
        }
    }
    if (!result) {
        uint8_t buf[ZK_CERT_MAX];
        uint64_t exp64 = (uint64_t)tip + ZK_CERT_VALIDITY;
        uint32_t expiry = exp64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)exp64;
        int n = zs_cert_build_p2pkh((const uint8_t *)name, name_len, w.seckey, zk.pubkey,
                                    ZS_SCOPE_DNS, expiry, buf, sizeof buf);
        if (n > 0) {
            // Never through a link planted at the name; private like the key.
            int fd = idx_file_open_private(path, O_WRONLY | O_CREAT | O_TRUNC);
            if (fd >= 0) {
                if (write(fd, buf, (size_t)n) != (ssize_t)n) fprintf(stderr, "zonekey: cannot write %s\n", path);
                close(fd);
            }
            cache_put(name, buf, n, expiry);
            if ((size_t)n <= cap) {
                memcpy(out, buf, (size_t)n);
                result = n;
            }
        }
    }
    OPENSSL_cleanse(&zk, sizeof zk);
    wallet_record_wipe(&w);
    return result > 0 ? result : 0;
}
