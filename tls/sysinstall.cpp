// System integration: install, uninstall and probe of the trust, resolver, redirect and
// proxy pieces. Tools run through posix_spawn with argument vectors, never a shell.
#include "tls/sysinstall.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/dnsnet.h"
#include "ground/clock.h"
#include "ground/dbfile.h"
#include "platform/platform.h"
#include "tls/ca.h"
#include "tls/tls_util.h"

extern char **environ;

namespace {

const char *const PAC_URL = "http://127.0.0.1:8444/proxy.pac";
const char *const PROXY_SCHEMA = "org.gnome.system.proxy";
const int PROXY_PORT = 8445, PAC_PORT = 8444;

// ---- running tools ----

// Runs argv (PATH looked up, no shell) with extra "K=V" entries in its environment;
// standard output into out (up to 1 MiB) when given, standard error discarded unless
// keep_err. The exit status, or -1 when it could not run or died by a signal.
int run(const std::vector<std::string> &argv, std::string *out = nullptr,
        const std::vector<std::string> &extra_env = {}, bool keep_err = false) {
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; e && *e; e++) {
        bool over = false;
        for (auto &x : extra_env) {
            size_t eq = x.find('=');
            if (strncmp(*e, x.c_str(), eq + 1) == 0) over = true;
        }
        if (!over) envs.push_back(*e);
    }
    for (auto &x : extra_env) envs.push_back(x);
    std::vector<char *> ev;
    for (auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);

    int pfd[2] = {-1, -1};
    if (out && pipe2(pfd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out) posix_spawn_file_actions_adddup2(&fa, pfd[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!keep_err) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (out) close(pfd[1]);
    if (rc != 0) {
        if (out) close(pfd[0]);
        return -1;
    }
    if (out) {
        char buf[4096];
        for (;;) {
            ssize_t r = read(pfd[0], buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (out->size() < (1u << 20)) out->append(buf, (size_t)r);
        }
        close(pfd[0]);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') i++;
    return s.substr(i);
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

bool read_text(const std::string &p, std::string *out, size_t max = 1 << 20) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    if (out->size() > max) out->resize(max);
    return true;
}

// Files of ours in the data folder: never read or replaced through a link planted there
// (refused in one line and left as it is).
bool read_own(const std::string &p, std::string *out, size_t max = 1 << 20) {
    int fd = idx_file_open_private(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, (size_t)n);
        if (out->size() >= max) break;
    }
    ::close(fd);
    if (out->size() > max) out->resize(max);
    return true;
}

int write_own(const std::string &p, const void *data, size_t len) {
    return !p.empty() && idx_file_check(p.c_str()) && tls_write_file(p.c_str(), data, len, 0600);
}

std::string home() {
    const char *h = getenv("HOME");
    return h && *h ? h : ".";
}

std::string data_path(const char *name) {
    char p[700];
    platform_data_path(name, p, sizeof p);
    return p;
}

// A system path under the sandbox root.
std::string sys(const char *abs) { return std::string(sysinstall_sysroot()) + abs; }

int dns_port() {
    dns_engine_status s;
    dnsnet_status(&s);
    return s.dns_port > 0 && s.dns_port < 65536 ? s.dns_port : (int)DNSNET_DEFAULT_DNS_PORT;
}

// ---- NSS databases ----

std::string nss_home_db() { return home() + "/.pki/nssdb"; }

// Profile folders named in ~/.mozilla/firefox/profiles.ini ([Profile*] sections only).
std::vector<std::string> firefox_profiles() {
    std::vector<std::string> out;
    std::string base = home() + "/.mozilla/firefox";
    std::ifstream f(base + "/profiles.ini");
    if (!f) return out;
    std::string line, path;
    bool in_profile = false;
    int relative = 1;
    auto flush = [&] {
        if (in_profile && !path.empty() && path.find('\n') == std::string::npos) {
            std::string p = relative ? base + "/" + path : path;
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
        }
        path.clear();
        relative = 1;
    };
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            flush();
            in_profile = line.rfind("[Profile", 0) == 0;
            continue;
        }
        if (line.rfind("Path=", 0) == 0) path = line.substr(5);
        else if (line.rfind("IsRelative=", 0) == 0) relative = line.substr(11) == "1";
    }
    flush();
    return out;
}

std::string sql(const std::string &db) { return "sql:" + db; }

// What install created, so that uninstall removes only that: lines "dir <path>" and
// "db <path>" in the data directory.
const char *const CREATED_FILE = "nssdb-created-vexo";

void note_created(const char *kind, const std::string &path) {
    std::string f = data_path(CREATED_FILE);
    std::string cur;
    if (!read_own(f, &cur) && !idx_file_check(f.c_str())) return;
    std::string line = std::string(kind) + " " + path + "\n";
    if (cur.find(line) != std::string::npos) return;
    cur += line;
    write_own(f, cur.data(), cur.size());
}

// Makes the db (and the folders above it, up to an existing one) when missing. 1 when usable.
bool ensure_db(const std::string &db) {
    if (exists(db + "/cert9.db")) return true;
    std::vector<std::string> made;
    std::string p = db;
    std::vector<std::string> chain;
    while (!p.empty() && !exists(p)) {
        chain.push_back(p);
        size_t s = p.rfind('/');
        if (s == std::string::npos || s == 0) break;
        p = p.substr(0, s);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
        note_created("dir", *it);
    }
    if (run({"certutil", "-N", "--empty-password", "-d", sql(db)}) != 0) return false;
    note_created("db", db);
    return true;
}

// Certificates stored under the name in db (PEM from certutil -L -a); false when none.
bool db_certs(const std::string &db, const char *cn, std::vector<tls_x509_ptr> *out) {
    std::string pem;
    if (run({"certutil", "-L", "-d", sql(db), "-n", cn, "-a"}, &pem) != 0) return false;
    tls_bio_ptr b(BIO_new_mem_buf(pem.data(), (int)pem.size()));
    while (X509 *c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) out->emplace_back(c);
    ERR_clear_error();
    return !out->empty();
}

// The trust flags certutil lists for the name ("" when absent).
std::string db_trust(const std::string &db, const char *cn) {
    std::string list;
    if (run({"certutil", "-L", "-d", sql(db)}, &list) != 0) return "";
    std::istringstream in(list);
    std::string line;
    size_t n = strlen(cn);
    while (std::getline(in, line)) {
        if (line.size() <= n || line.compare(0, n, cn) != 0) continue;
        std::string rest = trim(line.substr(n));
        if (rest.find(' ') != std::string::npos) continue;  // a longer name
        return rest;
    }
    return "";
}

// 1 when db holds the root, and only it, under the name with trust for TLS servers.
bool db_trusts(const std::string &db, X509 *root, const char *cn) {
    std::vector<tls_x509_ptr> certs;
    if (!db_certs(db, cn, &certs)) return false;
    for (auto &c : certs)
        if (X509_cmp(c.get(), root) != 0) return false;
    std::string t = db_trust(db, cn);
    return !t.empty() && t.substr(0, t.find(',')).find('C') != std::string::npos;
}

// Removes every certificate under the name; false when certutil could not run.
bool db_remove(const std::string &db, const char *cn) {
    for (int i = 0; i < 16; i++) {
        int r = run({"certutil", "-D", "-d", sql(db), "-n", cn});
        if (r < 0) return false;
        if (r != 0) break;
    }
    return true;
}

// Puts the root (PEM file pem) into db under the name, replacing a stale one.
bool db_put(const std::string &db, X509 *root, const char *cn, const std::string &pem) {
    if (!ensure_db(db)) return false;
    if (db_trusts(db, root, cn)) return true;
    db_remove(db, cn);
    if (run({"certutil", "-A", "-d", sql(db), "-n", cn, "-t", "C,,", "-i", pem}) != 0) return false;
    return db_trusts(db, root, cn);
}

// The root and a private temporary PEM copy of it, removed on destruction.
struct RootPem {
    tls_x509_ptr cert;
    std::string path;
    bool load() {
        X509 *c = nullptr;
        EVP_PKEY *k = nullptr;
        if (!ca_root_ensure(&c, &k)) return false;
        cert.reset(c);
        EVP_PKEY_free(k);
        char tmpl[] = "/tmp/vexonet-root-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return false;
        fchmod(fd, 0600);
        path = tmpl;
        FILE *f = fdopen(fd, "w");
        if (!f) {
            close(fd);
            return false;
        }
        bool ok = PEM_write_X509(f, cert.get()) == 1;
        return fclose(f) == 0 && ok;
    }
    ~RootPem() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// ---- proxy (GNOME settings through gsettings) ----

const char *const PROXY_SAVED = "proxy-saved-vexo";

std::string gs_get(const char *key, bool defaults = false) {
    std::string out;
    std::vector<std::string> env;
    if (defaults) env.push_back("GSETTINGS_BACKEND=memory");  // an empty store shows the defaults
    if (run({"gsettings", "get", PROXY_SCHEMA, key}, &out, env) != 0) return "";
    return trim(out);
}

std::string quoted(const char *v) { return std::string("'") + v + "'"; }

bool proxy_present() {
    return gs_get("mode") == quoted("auto") && gs_get("autoconfig-url") == quoted(PAC_URL);
}

bool proxy_install() {
    std::string mode = gs_get("mode"), url = gs_get("autoconfig-url");
    if (mode.empty()) return false;  // no gsettings or no schema
    if (mode == quoted("auto") && url == quoted(PAC_URL)) return true;
    std::string saved = data_path(PROXY_SAVED);
    if (!exists(saved)) {
        std::string text = "mode=" + mode + "\nautoconfig-url=" + url + "\n";
        if (!tls_write_file(saved.c_str(), text.data(), text.size(), 0600)) return false;
    }
    if (run({"gsettings", "set", PROXY_SCHEMA, "autoconfig-url", PAC_URL}) != 0) return false;
    if (run({"gsettings", "set", PROXY_SCHEMA, "mode", "auto"}) != 0) return false;
    return proxy_present();
}

// Puts back the values install replaced, for keys the user has not changed since; a value
// that was the default is reset rather than stored.
bool proxy_uninstall() {
    std::string saved = data_path(PROXY_SAVED), text;
    if (!read_own(saved, &text)) return true;
    bool ok = true;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), old = line.substr(eq + 1);
        const char *ours;
        if (key == "mode") ours = "auto";
        else if (key == "autoconfig-url") ours = PAC_URL;
        else continue;
        if (gs_get(key.c_str()) != quoted(ours)) continue;  // changed by the user since
        int r = old == gs_get(key.c_str(), true)
                    ? run({"gsettings", "reset", PROXY_SCHEMA, key})
                    : run({"gsettings", "set", PROXY_SCHEMA, key, old});
        if (r != 0) ok = false;
    }
    if (ok) unlink(saved.c_str());
    return ok;
}

// ---- system pieces ----

bool hosts_has_vexo(const std::string &nsswitch) {
    std::string text;
    if (!read_text(nsswitch, &text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, 6, "hosts:") != 0) continue;
        std::istringstream toks(line.substr(i + 6));
        std::string t;
        while (toks >> t)
            if (t == "vexo") return true;
        return false;
    }
    return false;
}

int conf_port(const std::string &path) {
    std::string text;
    if (!read_text(path, &text, 4096)) return -1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("port=", 0) != 0) continue;
        const char *v = line.c_str() + 5;
        char *end = nullptr;
        long p = strtol(v, &end, 10);
        if (*v && *end == 0 && p > 0 && p < 65536) return (int)p;
        return -1;
    }
    return -1;
}

bool redirect_present() {
    std::string text;
    if (!read_text(sys("/etc/vexonet/vexonet-vexo.nft"), &text)) return false;
    if (text.find("redirect to :" + std::to_string(PROXY_PORT)) == std::string::npos) return false;
    return exists(sys("/etc/systemd/system/multi-user.target.wants/vexonet-vexo-redirect.service"));
}

// The helper install and uninstall run: in sandbox mode a developer copy (run without
// pkexec and with --root), otherwise only the fixed root-owned one.
std::string helper_path() {
    const char *src = getenv("VEXONET_SRC");
    if (sysinstall_sysroot()[0] && src && *src) return std::string(src) + "/packaging/install-helper.sh";
    return SYSINSTALL_HELPER;
}

// Runs argv with standard input and output on /dev/null and standard error into err (the
// last 64 KiB). The exit status; -1 when it died by a signal; -2 when it could not start.
int run_err(const std::vector<std::string> &argv, std::string *err) {
    std::vector<char *> av;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    int pfd[2] = {-1, -1};
    if (pipe2(pfd, O_CLOEXEC) != 0) return -2;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pfd[1], 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pfd[1]);
    if (rc != 0) {
        close(pfd[0]);
        return -2;
    }
    // Read until the pipe ends or, should something the helper started keep it open, until
    // the helper itself has ended and nothing more is waiting.
    const size_t keep = 64 * 1024;
    char buf[4096];
    int st = 0;
    bool ended = false;
    for (;;) {
        struct pollfd pf = {pfd[0], POLLIN, 0};
        const int pr = poll(&pf, 1, 250);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            ssize_t r = read(pfd[0], buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            err->append(buf, (size_t)r);
            if (err->size() > 2 * keep) err->erase(0, err->size() - keep);
            continue;
        }
        if (pr == 0 && !ended) {
            const pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid || (w < 0 && errno != EINTR)) ended = true;
            if (w < 0 && errno != EINTR) st = -1;
        } else if (pr == 0) {
            break;  // ended, and quiet for 250 ms
        }
    }
    close(pfd[0]);
    if (!ended) {
        while (waitpid(pid, &st, 0) < 0) {
            if (errno != EINTR) return -1;
        }
    }
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::mutex g_fail_mu;
sysinstall_failure g_fail{};

void set_failure(int kind, int status, const std::string &err) {
    std::lock_guard<std::mutex> g(g_fail_mu);
    g_fail = {};
    g_fail.kind = kind;
    g_fail.status = status;
    sysinstall_tail_line(err.data(), err.size(), g_fail.line, sizeof g_fail.line);
}

// Runs the helper (through pkexec unless in sandbox mode); 1 when it succeeded, else 0 with
// the failure recorded. What it wrote on standard error also goes to ours (the launch log).
int run_helper(std::vector<std::string> args) {
    std::string root = sysinstall_sysroot();
    std::string helper = helper_path();
    std::vector<std::string> argv;
    const bool pk = root.empty();
    if (!pk) {
        argv = {"/bin/sh", helper};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--root");
        argv.push_back(root);
    } else {
        if (!sysinstall_helper_safe(helper.c_str())) {
            fprintf(stderr,
                    "sysinstall: %s is missing or writable by others than root "
                    "(it comes with the vexonet package)\n",
                    helper.c_str());
            set_failure(SYSINSTALL_FAIL_MISSING, -2, "");
            return 0;
        }
        argv = {"pkexec", helper};
        argv.insert(argv.end(), args.begin(), args.end());
    }
    std::string err;
    const int st = run_err(argv, &err);
    if (!err.empty()) {
        fwrite(err.data(), 1, std::min(err.size(), (size_t)4096), stderr);
        if (err.back() != '\n') fputc('\n', stderr);
    }
    if (st == 0) {
        set_failure(SYSINSTALL_FAIL_NONE, 0, "");
        return 1;
    }
    int kind = SYSINSTALL_FAIL_HELPER;
    if (st == -2) kind = SYSINSTALL_FAIL_NO_PKEXEC;
    else if (pk) kind = sysinstall_pkexec_kind(st, err.data(), err.size());
    fprintf(stderr, "sysinstall: the helper's %s %s (status %d)\n", args[0].c_str(),
            kind == SYSINSTALL_FAIL_NO_PKEXEC ? "could not start" : "failed", st);
    set_failure(kind, st < 0 ? -1 : st, err);
    return 0;
}

// ---- probe cache ----

std::mutex g_probe_mu;
integration_probe g_snap{};
bool g_have = false;
bool g_busy = false;
int64_t g_snap_time = 0;
std::atomic<int> g_runs{0};

void probe_store(const integration_probe &p) {
    std::lock_guard<std::mutex> g(g_probe_mu);
    g_snap = p;
    g_snap_time = net_now();
    g_have = true;
    g_busy = false;
}

// ---- markers ----

void write_marker(const char *name, const char *text, size_t len) {
    std::string p = data_path(name);
    write_own(p, text, len);
}

}  // namespace

// ---- probe ----

void probe_now(integration_probe *out) {
    g_runs++;
    memset(out, 0, sizeof *out);
    // The probe only reads: without a root on disk nothing can trust it, and the root is
    // made by the gateway or by enabling web access, never here.
    X509 *c = nullptr;
    EVP_PKEY *k = nullptr;
    if (ca_root_load(&c, &k)) {
        tls_x509_ptr cert(c);
        EVP_PKEY_free(k);
        std::string cn = ca_root_cn();
        bool all = db_trusts(nss_home_db(), cert.get(), cn.c_str());
        for (auto &p : firefox_profiles())
            if (all) all = db_trusts(p, cert.get(), cn.c_str());
        out->keychain = all;
    }
    out->resolver = hosts_has_vexo(sys("/etc/nsswitch.conf")) &&
                    conf_port(sys("/etc/vexonet/resolver-vexo.conf")) == dns_port();
    out->pf = redirect_present();
    out->proxy = proxy_present();
}

int sysinstall_sweep_stray_root(const char *dir) {
    if (!dir || !*dir) return 0;
    const char *cn = "vexonet .doge root CA";
    std::string crt = std::string(dir) + "/vexonet-root-doge.crt";
    std::string key = std::string(dir) + "/vexonet-root-doge.key";
    tls_x509_ptr cert(tls_read_cert_pem(crt.c_str()));
    if (!cert) return 0;
    // Ours: a self-issued, name-constrained root whose only name is that common name.
    X509_NAME *subj = X509_get_subject_name(cert.get());
    char got[128] = "";
    if (X509_NAME_entry_count(subj) != 1 ||
        X509_NAME_get_text_by_NID(subj, NID_commonName, got, sizeof got) < 0 || strcmp(got, cn) != 0 ||
        X509_NAME_cmp(subj, X509_get_issuer_name(cert.get())) != 0 ||
        X509_get_ext_by_NID(cert.get(), NID_name_constraints, -1) < 0)
        return 0;
    // Trusted somewhere the probe looks: the user may rely on it, so it stays.
    std::vector<std::string> dbs = {nss_home_db()};
    for (auto &p : firefox_profiles()) dbs.push_back(p);
    for (auto &db : dbs) {
        std::vector<tls_x509_ptr> certs;
        if (!exists(db + "/cert9.db") || !db_certs(db, cn, &certs)) continue;
        for (auto &c : certs)
            if (X509_cmp(c.get(), cert.get()) == 0) return 0;
    }
    // The key goes only when it is this certificate's.
    tls_pkey_ptr k(tls_read_key_pem(key.c_str()));
    bool key_ours = k && X509_check_private_key(cert.get(), k.get()) == 1;
    ERR_clear_error();
    if (unlink(crt.c_str()) != 0) return 0;
    if (key_ours) unlink(key.c_str());
    fprintf(stderr, "webproxy: removed an unused .doge root CA left by an earlier version in %s\n", dir);
    return 1;
}

void probe_worker() {
    integration_probe p;
    probe_now(&p);
    probe_store(p);
}

void sysinstall_probe(integration_probe *out) {
    std::unique_lock<std::mutex> g(g_probe_mu);
    if (g_have) {
        *out = g_snap;
        if (net_now() - g_snap_time > 4 && !g_busy) {
            g_busy = true;
            try {
                // Detached: the probe runs helpers that can take seconds; callers read the last
                // snapshot and never wait for it.
                std::thread(probe_worker).detach();
            } catch (...) {
                g_busy = false;
            }
        }
        return;
    }
    g_busy = true;
    g.unlock();
    integration_probe p;
    probe_now(&p);
    probe_store(p);
    *out = p;
}

int sysinstall_probe_runs() { return g_runs.load(); }

void sysinstall_probe_reset() {
    std::lock_guard<std::mutex> g(g_probe_mu);
    g_have = false;
    g_busy = false;
    g_snap_time = 0;
    g_snap = {};
}

// ---- trust ----

int trust_install(const char *cert_path) {
    RootPem root;
    bool loaded = root.load();  // makes the root when it does not exist yet
    tls_x509_ptr given;
    if (cert_path) {
        FILE *f = fopen(cert_path, "r");
        if (f) {
            given.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
            fclose(f);
        }
    }
    if (!loaded || !given || X509_cmp(given.get(), root.cert.get()) != 0) {
        fprintf(stderr,
                "trust_install: refusing PEM that is not this process's name-constrained root\n");
        return 0;
    }
    return db_put(nss_home_db(), root.cert.get(), ca_root_cn(), root.path);
}

int sysinstall_firefox_roots() {
    RootPem root;
    if (!root.load()) return 0;
    int n = 0;
    for (auto &p : firefox_profiles())
        if (db_put(p, root.cert.get(), ca_root_cn(), root.path)) n++;
    return n;
}

int trust_uninstall(const char *cert_path, const char *cn) {
    (void)cert_path;
    if (!cn || !*cn) return 0;
    std::vector<std::string> dbs = {nss_home_db()};
    for (auto &p : firefox_profiles()) dbs.push_back(p);
    bool ran = true;
    for (auto &db : dbs)
        if (exists(db + "/cert9.db") && !db_remove(db, cn)) ran = false;
    // Dbs and folders that install made go again when nothing else was stored in them.
    std::string rec = data_path(CREATED_FILE), text;
    if (read_own(rec, &text)) {
        std::vector<std::string> dirs;
        std::istringstream in(text);
        std::string line;
        bool kept = false;
        while (std::getline(in, line)) {
            if (line.rfind("db ", 0) == 0) {
                std::string db = line.substr(3), list;
                if (run({"certutil", "-L", "-d", sql(db)}, &list) != 0) continue;
                // Only the header of the listing is left when the db is empty.
                bool empty = true;
                std::istringstream ls(list);
                std::string l;
                int n = 0;
                while (std::getline(ls, l))
                    if (++n > 3 && !trim(l).empty()) empty = false;
                if (!empty) {
                    kept = true;
                    continue;
                }
                for (const char *f : {"/cert9.db", "/key4.db", "/pkcs11.txt"}) unlink((db + f).c_str());
            } else if (line.rfind("dir ", 0) == 0) {
                dirs.push_back(line.substr(4));
            }
        }
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) rmdir(it->c_str());
        if (!kept) unlink(rec.c_str());
    }
    return ran;
}

// ---- install and uninstall ----

int sysinstall_install() {
    ca_set_tld("vexo");
    // The system pieces first: a helper that was cancelled or failed leaves the user's
    // trust, proxy and login item as they were.
    if (!run_helper({"install", "vexo", "--dns-port", std::to_string(dns_port()), "--proxy-port",
                     std::to_string(PROXY_PORT), "--pac-port", std::to_string(PAC_PORT)})) {
        probe_worker();
        return SYSINSTALL_HELPER_FAILED;
    }
    int trust = trust_install(ca_root_cert_path());
    sysinstall_firefox_roots();
    int proxy = proxy_install();
    sysinstall_loginitem_set(1);
    probe_worker();  // what the window shows next is what is there now
    return trust && proxy;
}

int sysinstall_uninstall() {
    ca_set_tld("vexo");
    // While the system pieces stay, so do the user's: web access remains whole. Without the
    // package there is no helper and no system piece; the user's pieces go all the same.
    if (!run_helper({"uninstall", "vexo"})) {
        sysinstall_failure f;
        sysinstall_last_failure(&f);
        if (f.kind != SYSINSTALL_FAIL_MISSING) {
            probe_worker();
            return SYSINSTALL_HELPER_FAILED;
        }
    }
    trust_uninstall(ca_root_cert_path(), ca_root_cn());
    int proxy = proxy_uninstall();
    probe_worker();
    return proxy;
}

void sysinstall_last_failure(sysinstall_failure *out) {
    std::lock_guard<std::mutex> g(g_fail_mu);
    *out = g_fail;
}

int sysinstall_pkexec_kind(int status, const char *err, size_t len) {
    if (status == 126) return SYSINSTALL_FAIL_CANCELLED;
    if (status != 127) return SYSINSTALL_FAIL_HELPER;
    // pkexec's own lines (not translated): what it could not reach says what is missing.
    const std::string text(err ? err : "", err ? len : 0);
    if (text.find("Error getting authority") != std::string::npos) return SYSINSTALL_FAIL_NO_AUTHORITY;
    if (text.find("No authentication agent found") != std::string::npos) return SYSINSTALL_FAIL_NO_AGENT;
    return SYSINSTALL_FAIL_NOT_RUN;
}

void sysinstall_tail_line(const char *text, size_t len, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!text) return;
    // The last line with something besides white space in it.
    size_t end = len;
    size_t start = 0;
    for (;;) {
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
        start = end;
        while (start > 0 && text[start - 1] != '\n') start--;
        bool blank = true;
        for (size_t i = start; i < end && blank; i++) blank = text[i] == ' ' || text[i] == '\t' || text[i] == '\r';
        if (!blank || start == 0) break;
        end = start;
    }
    while (start < end && (text[start] == ' ' || text[start] == '\t')) start++;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) end--;
    // Printable and valid UTF-8: each character whole or a '?' in its place.
    std::string clean;
    for (size_t i = start; i < end;) {
        const unsigned char c = (unsigned char)text[i];
        size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        bool ok = n > 0 && i + n <= end;
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; ok && k < n; k++) {
            const unsigned char d = (unsigned char)text[i + k];
            ok = (d & 0xc0) == 0x80;
            cp = cp << 6 | (d & 0x3f);
        }
        if (ok && n > 1)  // no overlong forms, surrogates, or C1 controls
            ok = cp >= (n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u) && cp <= 0x10ffff &&
                 !(cp >= 0xd800 && cp <= 0xdfff) && !(cp >= 0x80 && cp <= 0x9f);
        if (!ok) {
            clean += '?';
            i++;
            continue;
        }
        if (n == 1 && (c < 0x20 || c == 0x7f)) clean += c == '\t' ? ' ' : '?';
        else clean.append(text + i, n);
        i += n;
    }
    if (clean.size() < size) {
        memcpy(out, clean.c_str(), clean.size() + 1);
        return;
    }
    // Cut to fit with "…" (3 bytes), never inside a character.
    if (size < 4) return;
    size_t cut = size - 4;
    while (cut > 0 && ((unsigned char)clean[cut] & 0xc0) == 0x80) cut--;
    memcpy(out, clean.data(), cut);
    memcpy(out + cut, "\xe2\x80\xa6", 3);
    out[cut + 3] = 0;
}

int sysinstall_helper_missing() {
    std::string helper = helper_path();
    if (sysinstall_sysroot()[0]) {
        struct stat st;
        return !(stat(helper.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    }
    return !sysinstall_helper_safe(helper.c_str());
}

const char *sysinstall_sysroot() {
    const char *r = getenv("VEXONET_SYSROOT");
    return r && r[0] == '/' ? r : "";
}

int sysinstall_helper_safe(const char *path) {
    if (!path || path[0] != '/') return 0;
    char real[4096];
    if (!realpath(path, real)) return 0;
    std::string p = real;
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // A folder writable by others passes only when sticky: then only root can rename or
    // remove the root-owned entry below it (as sudo and polkit judge /tmp).
    for (bool file = true;; file = false) {
        if (stat(p.c_str(), &st) != 0) return 0;
        if (st.st_uid != 0) return 0;
        if ((st.st_mode & 022) && (file || !S_ISDIR(st.st_mode) || !(st.st_mode & S_ISVTX))) return 0;
        if (p == "/") return 1;
        size_t s = p.rfind('/');
        p = s == 0 ? "/" : p.substr(0, s);
    }
}

// ---- marker files ----

int sysinstall_consent_seen() { return exists(data_path("consent-vexo")); }
void sysinstall_consent_mark() { write_marker("consent-vexo", "answered\n", 9); }

int sysinstall_web_wanted() {
    std::string text;
    if (!read_own(data_path("webaccess-vexo"), &text, 16) || text.empty()) return -1;
    return text[0] == '1' ? 1 : 0;
}
void sysinstall_web_set(int flag) { write_marker("webaccess-vexo", flag ? "1" : "0", 1); }

int sysinstall_bgstart_state() { return exists(data_path("fgstart-vexo")) ? 0 : 1; }
void sysinstall_bgstart_set(int flag) {
    unlink(data_path("bgstart-vexo").c_str());
    if (flag) unlink(data_path("fgstart-vexo").c_str());
    else write_marker("fgstart-vexo", "1\n", 2);
}

// ---- login item ----

char *sysinstall_agent_path(char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    char p[700];
    platform_autostart_path(p, sizeof p);
    char *slash = strrchr(p, '/');
    buf[0] = 0;
    if (!slash) return buf;
    *slash = 0;
    int n = snprintf(buf, size, "%s/com.vexonet.app.desktop", p);
    if (n < 0 || (size_t)n >= size) buf[0] = 0;
    return buf;
}

int sysinstall_loginitem_set(int on) {
    char agent[700];
    sysinstall_agent_path(agent, sizeof agent);
    int r = platform_loginitem_set(on);
    if (r >= 0) {
        if (agent[0]) unlink(agent);
        return r;
    }
    if (!on) {
        if (agent[0]) unlink(agent);
        return 1;
    }
    char exe[600];
    if (!agent[0] || !platform_executable_path(exe, sizeof exe)) return 0;
    // GLib refuses to launch a program whose path holds '%', however it is escaped.
    if (strchr(exe, '%')) return 0;
    char text[4096];
    if (!platform_autostart_entry(exe, "--background", text, sizeof text)) return 0;
    std::string dir = agent;
    dir.resize(dir.rfind('/'));
    // The config folder (private) and its autostart folder (0755); either may exist.
    std::string parent = dir.substr(0, dir.rfind('/'));
    mkdir(parent.c_str(), 0700);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return 0;
    return tls_write_file(agent, text, strlen(text), 0644);
}

int sysinstall_loginitem_state() {
    char agent[700];
    sysinstall_agent_path(agent, sizeof agent);
    return (agent[0] && exists(agent)) || platform_loginitem_state() == 1;
}

void sysinstall_loginitem_default() {
    if (exists(data_path("autostart-vexo"))) return;
    sysinstall_loginitem_set(1);
    write_marker("autostart-vexo", "applied\n", 8);
}
