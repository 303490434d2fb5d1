// Small helpers the gateway's modules share: owned OpenSSL handles, failure messages, private
// files written whole, random serials and a socket BIO that never raises SIGPIPE.
#pragma once
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>

struct tls_free_x509 { void operator()(X509 *p) const { X509_free(p); } };
struct tls_free_pkey { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct tls_free_bio { void operator()(BIO *p) const { BIO_free_all(p); } };
struct tls_free_ssl { void operator()(SSL *p) const { SSL_free(p); } };
struct tls_free_ctx { void operator()(SSL_CTX *p) const { SSL_CTX_free(p); } };
using tls_x509_ptr = std::unique_ptr<X509, tls_free_x509>;
using tls_pkey_ptr = std::unique_ptr<EVP_PKEY, tls_free_pkey>;
using tls_bio_ptr = std::unique_ptr<BIO, tls_free_bio>;
using tls_ssl_ptr = std::unique_ptr<SSL, tls_free_ssl>;
using tls_ctx_ptr = std::unique_ptr<SSL_CTX, tls_free_ctx>;

// The message of a failed call: formats into msg (cap bytes, cut to fit); nothing when msg is
// null.
void tls_say(char *msg, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Creates the directory with mode 0700 when missing; an existing one keeps its mode. 1 when
// it exists as a directory afterwards.
int tls_dir_ensure(const char *dir);

// Writes the bytes to a new temporary file beside path (mode as given, created
// exclusively), syncs it and renames it over path, so readers see the old file or the
// new one whole, never a part, and never a looser mode. 1 or 0 (nothing left behind).
int tls_write_file(const char *path, const void *data, size_t len, unsigned mode);

// PEM texts of a certificate and of an unencrypted private key, written through
// tls_write_file (key files always 0600, certificates 0644).
int tls_write_cert_pem(const char *path, X509 *cert);
int tls_write_key_pem(const char *path, EVP_PKEY *key);

// The first certificate, or the unencrypted private key, of a PEM file; null when the
// file cannot be opened or holds none. Never read through a link: a link or anything but a
// regular file is refused with one line. A key file of ours readable by others is made
// 0600. The caller frees it.
X509 *tls_read_cert_pem(const char *path);
EVP_PKEY *tls_read_key_pem(const char *path);

// A new EC P-256 key, or null.
EVP_PKEY *tls_p256_key();

// Sets a serial of 63 random bits (never 0). 1 or 0.
int tls_rand_serial(X509 *cert);

// Valid from now for life_s seconds; both ends come from one reading of the clock, so the
// span is exact even when a second turns between them. 1 or 0.
int tls_set_validity(X509 *cert, long life_s);

// A socket BIO over fd (not closed with the BIO) whose writes use MSG_NOSIGNAL, so a
// peer that went away gives an error instead of SIGPIPE. Null on allocation failure.
BIO *tls_socket_bio(int fd);

// Connects a TCP socket (close-on-exec) to addr within timeout_ms; the socket is back in
// blocking mode on success. The socket, or -1.
int tls_tcp_connect(const struct sockaddr *addr, unsigned addrlen, int timeout_ms);
