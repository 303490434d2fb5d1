// Root CA, leaves, pins, origin certificates and the DANE dial.
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ground/codec.h"
#include "tls/gw_harness.h"
#include "tls/ca.h"
#include "tls/dane/dane.h"
#include "tls/sscert.h"
#include "tls/tls_util.h"

namespace {

// With a label: the root for that label (what an earlier version made for "doge").
int cmd_ca_ensure(int argc, char **argv) {
    // argc counts the command name, so 2 means a label was given. The label has to be set before
    // the root is ensured, because the root's paths and common name are built from it; without
    // one, the "vexo" set in main stays.
    if (argc > 2 || (argc == 2 && !ca_set_tld(argv[1]))) return gw_usage("ca-ensure");
    X509 *c = nullptr;
    EVP_PKEY *k = nullptr;
    if (!ca_root_ensure(&c, &k)) {
        fprintf(stderr, "cannot ensure the root\n");
        return 1;
    }
    uint8_t pin[32];
    // Starts empty so that the pin line is still printed, with no value, if the hash cannot be
    // taken. The size is 64 hex digits plus the terminator.
    char hex[65] = "";
    if (dane_spki_sha256(c, pin)) idx_bytes_to_hex(pin, 32, hex);
    printf("crt %s\nkey %s\ncn %s\npin %s\n", ca_root_cert_path(), ca_root_key_path(), ca_root_cn(),
           hex);
    X509_free(c);
    EVP_PKEY_free(k);
    return 0;
}

// Leaf then key, both PEM, into one file.
int cmd_mint(int argc, char **argv) {
    if (argc != 3) return gw_usage("mint");
    tls_x509_ptr root;
    tls_pkey_ptr rkey;
    {
        // The call fills raw pointers, which pass to the owning ones only after success; from
        // there every return frees them.
        X509 *c = nullptr;
        EVP_PKEY *k = nullptr;
        if (!ca_root_ensure(&c, &k)) {
            fprintf(stderr, "cannot ensure the root\n");
            return 1;
        }
        root.reset(c);
        rkey.reset(k);
    }
    X509 *leaf = nullptr;
    EVP_PKEY *lkey = nullptr;
    if (!ca_leaf_mint(root.get(), rkey.get(), argv[1], &leaf, &lkey)) {
        fprintf(stderr, "mint refused: %s\n", argv[1]);
        return 1;
    }
    tls_x509_ptr l(leaf);
    tls_pkey_ptr lk(lkey);
    // Both PEM blocks are collected in memory first, so a failed encoding leaves the output file
    // untouched.
    tls_bio_ptr mem(BIO_new(BIO_s_mem()));
    char *p = nullptr;
    long n = 0;
    // The order matters: p and n are read only after both blocks are written, and p points into
    // the BIO's own buffer, so mem must outlive the file write. The key is written unencrypted,
    // hence mode 0600.
    if (!mem || PEM_write_bio_X509(mem.get(), leaf) != 1 ||
        PEM_write_bio_PrivateKey(mem.get(), lkey, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        (n = BIO_get_mem_data(mem.get(), &p)) <= 0 || !tls_write_file(argv[2], p, (size_t)n, 0600)) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

int cmd_pin(int argc, char **argv) {
    if (argc != 2) return gw_usage("pin");
    uint8_t pin[32];
    if (!sscert_spki(argv[1], pin)) {
        fprintf(stderr, "cannot read a certificate from %s\n", argv[1]);
        return 1;
    }
    char hex[65];
    idx_bytes_to_hex(pin, 32, hex);
    printf("%s\n", hex);
    return 0;
}

int cmd_origin_ensure(int argc, char **argv) {
    // A third word other than --wildcard leaves this 0 and ends in the usage error below.
    int wildcard = argc == 3 && strcmp(argv[2], "--wildcard") == 0;
    if (argc != 2 && !wildcard) return gw_usage("origin-ensure");
    uint8_t pin[32];
    int created = 0;
    if (!webproxy_origin_ensure(argv[1], wildcard, pin, &created)) {
        fprintf(stderr, "cannot ensure the site certificate of %s\n", argv[1]);
        return 1;
    }
    char hex[65];
    idx_bytes_to_hex(pin, 32, hex);
    printf("pin %s\ncreated %d\ncrt %s\n", hex, created, webproxy_origin_crt(argv[1]));
    printf("key %s\nwildcard %d\n", webproxy_origin_key(argv[1]), webproxy_origin_wildcard(argv[1]));
    return 0;
}

// dane <ip> <port> <host> <pinhex> [usage selector mtype]
int cmd_dane(int argc, char **argv) {
    // The three TLSA numbers come together or not at all: four arguments plus the command name
    // make 5, seven make 8.
    if (argc != 5 && argc != 8) return gw_usage("dane");
    uint8_t data[256];
    size_t len = 0;
    // Two hex digits make a byte, so more than 512 digits cannot fit data and are turned away
    // before decoding.
    if (strlen(argv[4]) > 2 * sizeof data || !idx_hex_to_bytes(argv[4], data, sizeof data, &len))
        return gw_usage("dane");
    // The defaults 3 1 1 are the TLSA form that matches the SHA-256 of the server's own public
    // key.
    int u = 3, s = 1, m = 1;
    if (argc == 8) {
        u = atoi(argv[5]);
        s = atoi(argv[6]);
        m = atoi(argv[7]);
    }
    char msg[512];
    int v = dane_dial(argv[1], atoi(argv[2]), argv[3], (uint8_t)u, (uint8_t)s, (uint8_t)m, data,
                      len, msg, sizeof msg);
    printf("verdict %d\n%s\n", v, msg);
    // The verdict doubles as the process's exit status, since main returns what the command
    // returns.
    return v;
}

// Each name must equal the string its handler passes to gw_usage, which finds the usage line by
// that name.
const gw_cmd CMDS[] = {
    {"ca-ensure", "[label]", cmd_ca_ensure},
    {"mint", "<host> <out>", cmd_mint},
    {"pin", "<crt>", cmd_pin},
    {"origin-ensure", "<name> [--wildcard]", cmd_origin_ensure},
    {"dane", "<ip> <port> <host> <pinhex> [usage selector mtype]", cmd_dane},
};
// Constructing this object links the table into main's list before main runs. Only the pointer to
// CMDS is kept, so the array must have static lifetime.
gw_cmd_table table(CMDS, sizeof CMDS / sizeof CMDS[0]);

}  // namespace
