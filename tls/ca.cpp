/*
 * Makes, stores and reloads a local root certificate and mints short-lived leaves under it. The
 * setters change one shared settings record under a mutex and mark its derived paths stale; the
 * next reader rebuilds them. File access, key generation and signing work on copies, outside the
 * lock. ca_root_ensure yields the pair that ca_leaf_mint then signs with. Set the label before
 * loading the root, because it picks the file names and goes into the name constraint.
 */
#include "tls/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ground/dbfile.h"
#include "tls/tls_util.h"

namespace {

constexpr long ROOT_LIFE = 315360000L;  // ten years
constexpr long LEAF_LIFE = 172800L;     // two days

// crt, key and cn are computed from the fields above them, and derived says whether they still
// match. The longest path takes 511 bytes of directory, 63 of name, 15 of label and 11 fixed
// characters, 600 in all, so 700 is enough.
struct ca_settings {
    char tld[16] = "doge";
    char name[64] = "vexonet";
    char dir[512] = "";
    bool derived = false;
    char crt[700], key[700], cn[128];
};

// Guards g_ca. It is not recursive, so code holding it must not call snap or the public accessors.
std::mutex g_mu;
ca_settings g_ca;

// The caller holds g_mu. The default directory is stored in dir itself, so a later change of HOME
// has no effect. With HOME unset or empty, the files go to ./.vexonet.
void derive_locked() {
    if (g_ca.derived) return;
    if (!g_ca.dir[0]) {
        const char *home = getenv("HOME");
        snprintf(g_ca.dir, sizeof g_ca.dir, "%s/.vexonet", home && *home ? home : ".");
    }
    snprintf(g_ca.crt, sizeof g_ca.crt, "%s/%s-root-%s.crt", g_ca.dir, g_ca.name, g_ca.tld);
    snprintf(g_ca.key, sizeof g_ca.key, "%s/%s-root-%s.key", g_ca.dir, g_ca.name, g_ca.tld);
    snprintf(g_ca.cn, sizeof g_ca.cn, "%s .%s root CA", g_ca.name, g_ca.tld);
    g_ca.derived = true;
}

// A private copy, so that one operation sees one consistent set of paths and label even if another
// thread calls a setter midway.
struct snapshot {
    char tld[16], dir[512], crt[700], key[700], cn[128];
};

snapshot snap() {
    std::lock_guard<std::mutex> lk(g_mu);
    derive_locked();
    snapshot s;
    memcpy(s.tld, g_ca.tld, sizeof s.tld);
    memcpy(s.dir, g_ca.dir, sizeof s.dir);
    memcpy(s.crt, g_ca.crt, sizeof s.crt);
    memcpy(s.key, g_ca.key, sizeof s.key);
    memcpy(s.cn, g_ca.cn, sizeof s.cn);
    return s;
}

X509 *make_root(EVP_PKEY *key, const snapshot &s) {
    tls_x509_ptr c(X509_new());
    // Version 2 is the encoded value for X.509 v3, which extensions require.
    if (!c || !X509_set_version(c.get(), 2) || !tls_rand_serial(c.get()) ||
        !tls_set_validity(c.get(), ROOT_LIFE) || !X509_set_pubkey(c.get(), key))
        return nullptr;
    // The name belongs to the certificate and is edited in place. Setting it as issuer too makes
    // the root self-issued.
    X509_NAME *nm = X509_get_subject_name(c.get());
    if (!X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_UTF8, (const unsigned char *)s.cn, -1,
                                    -1, 0) ||
        !X509_set_issuer_name(c.get(), nm))
        return nullptr;
    char nc[256];
    // With the label doge, this permits doge and the DNS names below it. The all-zero masks match
    // every IPv4 and IPv6 address, so both families are excluded.
    snprintf(nc, sizeof nc,
             "critical,permitted;DNS:%s,excluded;IP:0.0.0.0/0.0.0.0,"
             "excluded;IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0",
             s.tld);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, c.get(), c.get(), nullptr, nullptr, 0);
    // pathlen:0 lets the root sign leaves but no further CA. Extensions must be in place before
    // signing, since the signature covers them, and "hash" needs the public key set above.
    if (!add_ext(c.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !add_ext(c.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(c.get(), &ctx, NID_subject_key_identifier, "hash") ||
        !add_ext(c.get(), &ctx, NID_name_constraints, nc))
        return nullptr;
    if (X509_sign(c.get(), key, EVP_sha256()) <= 0) return nullptr;
    return c.release();
}

// Letters, digits, '-', '.', '*' only; at most 253; "<something>.<label>" in any case; no '*'.
int host_ok(const char *host, const char *tld) {
    if (!host) return 0;
    size_t n = strnlen(host, 254), t = strlen(tld);
    // The minimum asks for one character and a dot before the label: for doge, "a.doge" (6) is
    // long enough and ".doge" (5) is not.
    if (n > 253 || n < t + 2) return 0;
    for (size_t i = 0; i < n; i++) {
        char c = host[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '*';
        if (!ok || c == '*') return 0;
    }
    // Without this dot, "notdoge" would pass as a name under doge.
    if (host[n - t - 1] != '.') return 0;
    return strncasecmp(host + n - t, tld, t) == 0;
}

}  // namespace

int ca_set_tld(const char *label) {
    if (!label) return 0;
    size_t n = strnlen(label, 16);
    if (n < 2 || n > 15) return 0;
    for (size_t i = 0; i < n; i++)
        if (label[i] < 'a' || label[i] > 'z') return 0;
    std::lock_guard<std::mutex> lk(g_mu);
    // n is at most 15 here, so the copy with its terminator at most fills the 16 bytes of tld.
    memcpy(g_ca.tld, label, n + 1);
    g_ca.derived = false;
    return 1;
}

void ca_set_dir(const char *dir) {
    if (!dir || !*dir) return;
    std::lock_guard<std::mutex> lk(g_mu);
    snprintf(g_ca.dir, sizeof g_ca.dir, "%s", dir);
    g_ca.derived = false;
}

void ca_set_name(const char *name) {
    if (!name || !*name) return;
    std::lock_guard<std::mutex> lk(g_mu);
    snprintf(g_ca.name, sizeof g_ca.name, "%s", name);
    g_ca.derived = false;
}

const char *ca_tld() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_ca.tld;
}

const char *ca_root_cert_path() {
    std::lock_guard<std::mutex> lk(g_mu);
    derive_locked();
    return g_ca.crt;
}

const char *ca_root_key_path() {
    std::lock_guard<std::mutex> lk(g_mu);
    derive_locked();
    return g_ca.key;
}

const char *ca_root_cn() {
    std::lock_guard<std::mutex> lk(g_mu);
    derive_locked();
    return g_ca.cn;
}

// The certificate takes its own copy of the extension, so ex is freed whether or not the add
// worked.
int add_ext(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
    X509_EXTENSION *ex = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ex) return 0;
    int ok = X509_add_ext(cert, ex, -1);
    X509_EXTENSION_free(ex);
    return ok == 1;
}

namespace {

// Leaves the outs alone unless it returns 1, so ca_root_ensure can go on to fill them with a new
// pair.
int load_pair(const snapshot &s, X509 **cert, EVP_PKEY **key) {
    // A pair is taken only when both parse and the key is the certificate's: a half-written
    // or mixed pair would make every leaf fail in browsers.
    tls_x509_ptr c(tls_read_cert_pem(s.crt));
    if (!c) return 0;
    tls_pkey_ptr k(tls_read_key_pem(s.key));
    if (!k || X509_check_private_key(c.get(), k.get()) != 1) return 0;
    *cert = c.release();
    *key = k.release();
    return 1;
}

}  // namespace

int ca_root_load(X509 **cert, EVP_PKEY **key) {
    if (!cert || !key) return 0;
    *cert = nullptr;
    *key = nullptr;
    return load_pair(snap(), cert, key);
}

int ca_root_ensure(X509 **cert, EVP_PKEY **key) {
    if (!cert || !key) return 0;
    *cert = nullptr;
    *key = nullptr;
    snapshot s = snap();
    // A link (or a folder) at either name is refused and left as it is: neither read through
    // nor replaced by a new root the user never trusted.
    const bool crt_ok = idx_file_check(s.crt), key_ok = idx_file_check(s.key);  // each said
    if (!crt_ok || !key_ok) return 0;
    if (load_pair(s, cert, key)) return 1;  // reading the key made it 0600 if it was looser
    // Otherwise a new root replaces the pair.
    tls_pkey_ptr nk(tls_p256_key());
    if (!nk) return 0;
    tls_x509_ptr nc(make_root(nk.get(), s));
    // Key and certificate are both complete in memory before either file is replaced, so a failure
    // up to here keeps the old files.
    if (!nc || !tls_dir_ensure(s.dir)) return 0;
    // Each file is replaced whole by a rename; a crash between the two leaves a mismatched
    // pair, which the check above turns into a new root on the next start.
    if (!tls_write_key_pem(s.key, nk.get()) || !tls_write_cert_pem(s.crt, nc.get())) return 0;
    *cert = nc.release();
    *key = nk.release();
    return 1;
}

int ca_leaf_mint(X509 *root, EVP_PKEY *root_key, const char *host, X509 **leaf,
                 EVP_PKEY **leaf_key) {
    if (!leaf || !leaf_key) return 0;
    *leaf = nullptr;
    *leaf_key = nullptr;
    if (!root || !root_key) return 0;
    char tld[16];
    {
        // Only the label is needed, so the lock is not held during key generation and signing.
        std::lock_guard<std::mutex> lk(g_mu);
        memcpy(tld, g_ca.tld, sizeof tld);
    }
    if (!host_ok(host, tld)) return 0;
    tls_pkey_ptr k(tls_p256_key());
    tls_x509_ptr c(X509_new());
    if (!k || !c || !X509_set_version(c.get(), 2) || !tls_rand_serial(c.get()) ||
        !tls_set_validity(c.get(), LEAF_LIFE) || !X509_set_pubkey(c.get(), k.get()))
        return 0;
    // A common name holds at most 64 characters; a longer host is named by the
    // alternative name alone, which is then critical as an empty subject requires.
    bool long_host = strlen(host) > 64;
    if ((!long_host &&
         !X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                                     (const unsigned char *)host, -1, -1, 0)) ||
        !X509_set_issuer_name(c.get(), X509_get_subject_name(root)))
        return 0;
    char san[300];
    // host_ok lets no comma or colon through, so the host cannot add entries to this list. The
    // longest text is 9 + 4 + 253 = 266 characters.
    snprintf(san, sizeof san, "%sDNS:%s", long_host ? "critical," : "", host);
    X509V3_CTX ctx;
    // The root is the issuer here because keyid:always copies its subject key identifier, and
    // fails if it has none.
    X509V3_set_ctx(&ctx, root, c.get(), nullptr, nullptr, 0);
    if (!add_ext(c.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
        !add_ext(c.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !add_ext(c.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
        !add_ext(c.get(), &ctx, NID_subject_key_identifier, "hash") ||
        !add_ext(c.get(), &ctx, NID_authority_key_identifier, "keyid:always") ||
        !add_ext(c.get(), &ctx, NID_subject_alt_name, san))
        return 0;
    if (X509_sign(c.get(), root_key, EVP_sha256()) <= 0) return 0;
    *leaf = c.release();
    *leaf_key = k.release();
    return 1;
}
