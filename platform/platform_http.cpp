// One HTTPS GET that reports where the redirects ended (the release check's look-up).
#include "platform/platform.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::once_flag g_curl_once;

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

// 1 when the text parses as an absolute https URL with a host.
bool https_url_ok(const char *url) {
    CURLU *u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            ok = scheme && !strcmp(scheme, "https") && host && *host;
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

int platform_http_final_url(const char *url, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!url || !*url || strlen(url) > 4096 || !https_url_ok(url)) return 0;
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL *c = curl_easy_init();
    if (!c) return 0;
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const char *ca = getenv("SSL_CERT_FILE");
    if (ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    // A stall of 30 s (under one byte a second) or 60 s in all ends the request.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vexonet/" VEXONET_VERSION);
    // Nothing kept: no cookies, no credentials from .netrc.
    curl_easy_setopt(c, CURLOPT_NETRC, (long)CURL_NETRC_IGNORED);
    int ok = 0;
    if (curl_easy_perform(c) == CURLE_OK) {
        long code = 0;
        char *eff = nullptr;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
        if (code >= 200 && code <= 299 && eff && strlen(eff) < size) {
            memcpy(out, eff, strlen(eff) + 1);
            ok = 1;
        }
    }
    curl_easy_cleanup(c);
    return ok;
}
