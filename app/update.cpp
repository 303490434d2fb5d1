/*
 * Looks for a release newer than the running build, in the background. update_start launches one
 * detached thread, whose worker follows the release link, takes a version from the last part of
 * the final URL and compares it with kBuild. A newer one is stored in the shared UpdateCheck
 * record under its mutex and the thread ends; otherwise it sleeps and tries again.
 * update_available reads the result from that record.
 */
#include "app/update.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "ground/clock.h"
#include "platform/platform.h"

#ifndef VEXONET_RELEASE_URL
#define VEXONET_RELEASE_URL ""
#endif

namespace {

const int kBuild[3] = {0, 2, 3};
const int64_t kDaySleep = 86400, kRetrySleep = 7200;


// Reads one decimal number of up to int range; advances *p.
bool read_number(const char **p, int *v) {
    const char *s = *p;
    if (*s < '0' || *s > '9') return false;
    long long n = 0;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + (*s - '0');
        // Checked after each digit, so n cannot overflow however long the number is.
        if (n > 2147483647LL) return false;
        s++;
    }
    *v = (int)n;
    *p = s;
    return true;
}

void sleep_test_clock(UpdateCheck *uc, int64_t seconds) {
    // Sleeps in 200 ms slices, so a stop or a jump of the net_now clock is noticed soon.
    int64_t until = net_now() + seconds;
    while (!uc->stop.load() && net_now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

int update_parse_version(const char *segment, int ver[3]) {
    if (!segment) return 0;
    const char *p = segment;
    if (*p == 'v') p++;
    int v[3];
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            if (*p != '.') return 0;
            p++;
        }
        if (!read_number(&p, &v[i])) return 0;
    }
    if (*p) return 0;
    // ver is written only when the whole segment fits: v0.2.4 passes, 0.2 and 0.2.4-rc1 do not.
    memcpy(ver, v, sizeof v);
    return 1;
}

int update_newer_in_url(const char *final_url, char *out, size_t size) {
    if (!final_url) return 0;
    const char *slash = strrchr(final_url, '/');
    const char *seg = slash ? slash + 1 : final_url;
    int v[3];
    if (!update_parse_version(seg, v)) return 0;
    bool newer = false;
    for (int i = 0; i < 3; i++) {
        // The first differing part decides: 0.3.0 beats 0.2.3 because 3 is above 2, and the last
        // part is not looked at.
        if (v[i] != kBuild[i]) {
            newer = v[i] > kBuild[i];
            break;
        }
    }
    if (!newer) return 0;
    if (out && size) snprintf(out, size, "%d.%d.%d", v[0], v[1], v[2]);
    return 1;
}

void update_worker(UpdateCheck *uc) {
    while (!uc->stop.load()) {
        char url[512] = {};
        int ok = uc->fetch && uc->fetch(uc->url, url, sizeof url);
        uc->fetches++;
        if (ok) {
            char ver[32];
            if (update_newer_in_url(url, ver, sizeof ver)) {
                std::lock_guard<std::mutex> lk(uc->mu);
                snprintf(uc->latest, sizeof uc->latest, "%s", ver);
                break;
            }
        }
        // An answered check waits a day even if its URL held no version; a failed fetch waits two
        // hours.
        sleep_test_clock(uc, ok ? kDaySleep : kRetrySleep);
    }
    uc->ended = true;
}

UpdateCheck &update_record() {
    static UpdateCheck *uc = new UpdateCheck;  // the detached thread outlives static teardown
    return *uc;
}

void update_start() {
    UpdateCheck &uc = update_record();
    {
        std::lock_guard<std::mutex> lk(uc.mu);
        if (uc.started || !VEXONET_RELEASE_URL[0]) return;
        uc.started = 1;
        uc.url = VEXONET_RELEASE_URL;
        uc.fetch = platform_http_final_url;
    }
    try {
        // Detached: the check sleeps a day between fetches; the application ends with _exit
        // without waiting for it, and it touches only its own record.
        std::thread(update_worker, &uc).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lk(uc.mu);
        // Lets a later call try again after the thread could not be created.
        uc.started = 0;
    }
}

int update_available(char *out, size_t size) {
    UpdateCheck &uc = update_record();
    std::lock_guard<std::mutex> lk(uc.mu);
    if (!uc.latest[0]) return 0;
    if (out && size) snprintf(out, size, "%s", uc.latest);
    return 1;
}

const char *update_build_version() { return VEXONET_VERSION; }

