#include "tls/gw_accept.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tls/gw_slots.h"

namespace {

// Threads of one listener at most: every live connection and every waiting one, and the
// spare ones.
constexpr int MAX_THREADS = GW_SLOTS_MAX + GW_SLOTS_WAITERS + GW_ACCEPT_SPARE;

struct pool {
    int lfd;
    const std::atomic<int> *stop;
    void (*serve)(void *, int);
    void *ctx;
    std::atomic<int> *busy;
    std::atomic<int> threads{0};
    std::atomic<int> idle{0};
    std::atomic<int> failed{0};  // the listening socket is gone
};

bool stopping(const pool *p) {
    return p->failed.load() || (p->stop && p->stop->load() != 0);
}

void *worker(void *arg);

void spawn(pool *p) {
    if (p->threads.load() >= MAX_THREADS) return;
    p->threads.fetch_add(1);
    p->idle.fetch_add(1);
    // Detached: a pool thread ends on its own once spare, and gw_accept_serve waits for the
    // count to reach zero before the pool goes, so no handle needs joining.
    try {
        std::thread(worker, p).detach();
    } catch (...) {
        p->idle.fetch_sub(1);
        p->threads.fetch_sub(1);
    }
}

// Waits for and serves connections. The first thread (keep set) stays until the stop;
// the others end when more than the spare ones are idle. Counted in idle while waiting.
void run(pool *p, bool keep) {
    for (;;) {
        if (stopping(p)) break;
        struct pollfd pf = {p->lfd, POLLIN, 0};
        int r = poll(&pf, 1, 250);  // a stop is seen within a quarter second
        if (stopping(p)) break;
        if (r < 0 && errno != EINTR) {
            p->failed.store(1);
            break;
        }
        if (r > 0 && (pf.revents & POLLNVAL)) {
            p->failed.store(1);
            break;
        }
        int fd = r > 0 ? accept4(p->lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            if (r > 0 && (errno == EBADF || errno == EINVAL || errno == ENOTSOCK)) {
                p->failed.store(1);
                break;
            }
            if (r > 0 && (errno == EMFILE || errno == ENFILE)) usleep(100000);
            if (!keep && p->idle.load() > GW_ACCEPT_SPARE) break;
            continue;
        }
        // Someone must go on waiting while this thread serves.
        if (p->idle.fetch_sub(1) == 1) spawn(p);
        p->busy->fetch_add(1);
        p->serve(p->ctx, fd);
        p->busy->fetch_sub(1);
        p->idle.fetch_add(1);
        if (!keep && p->idle.load() > GW_ACCEPT_SPARE) break;
    }
    p->idle.fetch_sub(1);
}

void *worker(void *arg) {
    pool *p = (pool *)arg;
    run(p, false);
    p->threads.fetch_sub(1);
    return nullptr;
}

}  // namespace

void gw_accept_serve(int lfd, const std::atomic<int> *stop, void (*serve)(void *, int), void *ctx,
                     std::atomic<int> *busy) {
    int fl = fcntl(lfd, F_GETFL, 0);
    if (fl >= 0) fcntl(lfd, F_SETFL, fl | O_NONBLOCK);
    pool p;
    p.lfd = lfd;
    p.stop = stop;
    p.serve = serve;
    p.ctx = ctx;
    p.busy = busy;
    p.idle.store(1);  // this thread
    spawn(&p);
    run(&p, true);
    // Every thread looks at the stop word within its poll; connections end on their own
    // limits or at the stop.
    while (p.threads.load(std::memory_order_seq_cst) > 0) usleep(50000);
}
