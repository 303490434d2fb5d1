#include "tls/loopget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls/tls_util.h"

long find_seq(const uint8_t *buf, size_t len, const void *needle, size_t nlen) {
    if (!buf || !needle || nlen == 0 || nlen > len) return -1;
    for (size_t i = 0; i + nlen <= len; i++)
        if (memcmp(buf + i, needle, nlen) == 0) return (long)i;
    return -1;
}

// Each chunk is moved down over the size lines before it, so out stays behind in and no second
// buffer is needed. "4\r\nabcd\r\n0\r\n" gives 4 with "abcd" at the front. Anything after the
// zero-size line, such as trailers, is ignored.
size_t unchunk(uint8_t *buf, size_t len) {
    if (!buf) return 0;
    size_t in = 0, out = 0;
    for (;;) {
        if (in >= len) return 0;  // no zero-size chunk
        long lf = find_seq(buf + in, len - in, "\n", 1);
        if (lf < 0) return 0;
        size_t size = 0, i = in, digits = 0;
        // Stops at the first non-hex character, so a CR or a chunk extension is skipped: "1a;x=1"
        // gives 26.
        for (; i < in + (size_t)lf; i++, digits++) {
            int c = buf[i], v;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            else break;
            if (size > (SIZE_MAX >> 4)) return 0;  // would overflow
            size = (size << 4) | (size_t)v;
        }
        if (digits == 0) return 0;
        in += (size_t)lf + 1;
        if (size == 0) return out;
        // Compared by subtraction because in + size could wrap; in is at most len here.
        if (size > len - in) return 0;
        memmove(buf + out, buf + in, size);
        out += size;
        in += size;
        if (in < len && buf[in] == '\n') in += 1;
        else if (in + 1 < len && buf[in] == '\r' && buf[in + 1] == '\n') in += 2;
        else return 0;
    }
}

size_t tls_loopback_get(int port, const char *host, const char *path, uint8_t **out,
                        size_t max_len) {
    if (!out) return 0;
    *out = nullptr;
    if (!path || !host) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct timeval tv = {5, 0};
    // The five seconds bound each socket wait, not the whole transfer.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t *buf = nullptr;
    size_t got = 0, result = 0;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    do {
        if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) break;
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) break;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        ssl = SSL_new(ctx);
        BIO *bio = ssl ? tls_socket_bio(fd) : nullptr;
        if (!bio) break;
        // ssl owns the BIO from here, so SSL_free releases it.
        SSL_set_bio(ssl, bio, bio);
        SSL_set_tlsext_host_name(ssl, const_cast<char *>(host));
        if (SSL_connect(ssl) != 1) break;
        char req[2048];
        int rl = snprintf(req, sizeof req,
                          "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: vexonet-desktop\r\nAccept: "
                          "*/*\r\nConnection: close\r\n\r\n",
                          path, host);
        // snprintf returns the length it needed, so a request that would be cut is not sent.
        if (rl <= 0 || rl >= (int)sizeof req || SSL_write(ssl, req, rl) != rl) break;
        // The extra 4096 bytes leave room for headers and chunk framing; the body itself is held
        // to max_len below.
        size_t cap = 8192, limit = max_len + 4096;
        buf = (uint8_t *)malloc(cap);
        if (!buf) break;
        bool too_big = false;
        for (;;) {
            // Keeps 8192 bytes free for the read: with 100 bytes held, 8292 exceeds 8192 and the
            // buffer doubles to 16384.
            if (got + 8192 > cap) {
                uint8_t *nb = (uint8_t *)realloc(buf, cap * 2);
                if (!nb) {
                    too_big = true;
                    break;
                }
                buf = nb;
                cap *= 2;
            }
            int n = SSL_read(ssl, buf + got, 8192);
            if (n <= 0) break;
            got += (size_t)n;
            if (got > limit) {
                too_big = true;
                break;
            }
        }
        if (too_big || got <= 11) break;
        long hend = find_seq(buf, got, "\r\n\r\n", 4);
        if (hend < 0) break;
        if (memcmp(buf, "HTTP/1.", 7) != 0) break;
        const uint8_t *sp = (const uint8_t *)memchr(buf, ' ', (size_t)hend);
        if (!sp || sp + 4 > buf + got || memcmp(sp + 1, "200", 3) != 0 ||
            (sp[4] != ' ' && sp[4] != '\r'))
            break;
        bool chunked = false;
        size_t line = (size_t)find_seq(buf, got, "\r\n", 2) + 2;
        // The bound takes in the CRLF of the last header, so that line ends like the others.
        while (line < (size_t)hend + 2) {
            long e = find_seq(buf + line, (size_t)hend + 2 - line, "\r\n", 2);
            size_t ll = e < 0 ? (size_t)hend + 2 - line : (size_t)e;
            if (ll >= 18 && strncasecmp((const char *)buf + line, "Transfer-Encoding:", 18) == 0) {
                for (size_t i = line; i + 7 <= line + ll; i++)
                    if (strncasecmp((const char *)buf + i, "chunked", 7) == 0) chunked = true;
            }
            line += ll + 2;
        }
        uint8_t *body = buf + hend + 4;
        size_t blen = got - (size_t)hend - 4;
        if (chunked) blen = unchunk(body, blen);
        if (blen < 1 || blen > max_len) break;
        // body points inside buf, which the caller could not free, hence the copy.
        uint8_t *res = (uint8_t *)malloc(blen);
        if (!res) break;
        memcpy(res, body, blen);
        *out = res;
        result = blen;
    } while (0);
    free(buf);
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return result;
}
