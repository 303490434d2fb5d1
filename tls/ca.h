// The local root certificate authority of the web gateway and the short-lived leaves it
// mints per host. The root is name-constrained to the top-level label and excludes every
// IP address, so trusting it cannot vouch for any other site.
#pragma once
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Settings. The label is 2 to 15 lower-case letters ("doge" until the gateway sets
// "vexo"); the directory defaults to $HOME/.vexonet; the product name to "vexonet".
int ca_set_tld(const char *label);  // 1 when accepted, 0 (nothing changes) otherwise
void ca_set_dir(const char *dir);   // ignored when null or empty
void ca_set_name(const char *name); // ignored when null or empty
const char *ca_tld();

// Derived texts: "<dir>/<name>-root-<label>.crt", ".key", "<name> .<label> root CA".
// They point into static buffers that stay valid until the next settings change.
const char *ca_root_cert_path();
const char *ca_root_key_path();
const char *ca_root_cn();

// Loads the root pair when both files parse and belong together; never creates anything.
// 1 with both outs owned by the caller, or 0.
int ca_root_load(X509 **cert, EVP_PKEY **key);
// Loads the root pair, or makes and stores a new one when the files are missing, do not
// parse or do not belong together. 1 with both outs owned by the caller, or 0.
int ca_root_ensure(X509 **cert, EVP_PKEY **key);

// A two-day leaf for host signed by the root, with its new key; the caller frees both.
// Hosts outside the label, wildcards and anything but letters, digits, '-' and '.' are
// refused. Safe to call from several threads with one root.
int ca_leaf_mint(X509 *root, EVP_PKEY *root_key, const char *host, X509 **leaf,
                 EVP_PKEY **leaf_key);

// Adds an extension made from its text form. 1 or 0.
int add_ext(X509 *cert, X509V3_CTX *ctx, int nid, const char *value);
