// Shared pieces of the gateway tests: PEM files, hand-made certificates and openssl
// s_server origins on loopback.
#pragma once
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "tls/ca.h"
#include "tls/dane/dane.h"
#include "tls/tls_util.h"

namespace gwt {

inline bool have_tool(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline bool write_pem(const std::string &path, X509 *c, EVP_PKEY *k) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = (!c || PEM_write_X509(f, c) == 1) &&
              (!k || PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    fclose(f);
    return ok;
}

inline std::string pin_hex(X509 *c) {
    uint8_t d[32];
    if (!dane_spki_sha256(c, d)) return "";
    return vt::to_hex(d, 32);
}

// A certificate with the given subject and alternative names (text form, e.g.
// "DNS:a.vexo" or "IP:10.0.0.1"), signed by issuer/issuer_key, or self-signed when the
// issuer is null. Valid from now + from_s for life_s seconds.
inline X509 *make_cert(EVP_PKEY *key, const char *cn, const char *san, X509 *issuer,
                       EVP_PKEY *issuer_key, long from_s = 0, long life_s = 86400) {
    X509 *c = X509_new();
    X509_set_version(c, 2);
    tls_rand_serial(c);
    time_t now = time(nullptr);
    X509_time_adj_ex(X509_getm_notBefore(c), 0, from_s, &now);
    X509_time_adj_ex(X509_getm_notAfter(c), 0, from_s + life_s, &now);
    X509_set_pubkey(c, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               (const unsigned char *)cn, -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    add_ext(c, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, &ctx, NID_ext_key_usage, "serverAuth");
    if (issuer) add_ext(c, &ctx, NID_authority_key_identifier, "keyid:always");
    if (san) add_ext(c, &ctx, NID_subject_alt_name, san);
    X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
    return c;
}

// openssl s_server on 127.0.0.1:port serving the PEM pair in one file.
struct SServer {
    vt::Child child;
    int port = 0;
    bool start(const std::string &pem, std::vector<std::string> extra = {}) {
        port = vt::free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                         "127.0.0.1:" + std::to_string(port), "-cert", pem,
                                         "-key", pem, "-www", "-naccept", "1000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!child.start(argv)) return false;
        std::string line;
        while (child.read_line(&line, 10000))
            if (line.find("ACCEPT") != std::string::npos) return true;
        return false;
    }
};

}  // namespace gwt
