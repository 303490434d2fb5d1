// dns_harness node: boots the DNS plane as the application will (engine, directory scanner,
// wallet key, hot zone key) and takes commands on standard input, one per line.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dirscan.h"
#include "dns/dnsnet.h"
#include "dns/zonekey.h"
#include "dns_harness.h"
#include "ground/codec.h"
#include "wallet/wallet.h"

namespace {

// The handler only sets this flag; the input loop in dh_node sees it and does the shutdown outside
// signal context.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Filled in dh_node before the engine can ask for it and wiped only after the engine has stopped,
// since fixture_wallet copies from it without a lock.
wallet_record g_wallet;

void fixture_wallet(wallet_record *out) { *out = g_wallet; }

// Runs of blanks count as one separator and there is no quoting, so a quoted text with spaces
// comes out as several words.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t s = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        if (i > s) w.push_back(line.substr(s, i - s));
    }
    return w;
}

void print_status() {
    dns_engine_status s;
    dnsnet_status(&s);
    printf("mesh_running=%d queued=%d mesh_peers=%d names=%llu rows=%llu resolver_running=%d "
           "dns_port=%d status=\"%s\" last_error=\"%s\" last_publish=\"%s\"\n",
           s.mesh_running, s.queued, s.mesh_peers, (unsigned long long)s.names,
           (unsigned long long)s.rows, s.resolver_running, s.dns_port, s.status, s.last_error,
           s.last_publish);
}

void print_dir() {
    static directory_row rows[DIR_MAX_ROWS];
    int64_t built = 0;
    int32_t ms = 0;
    int n = dirscan_snapshot(rows, DIR_MAX_ROWS, &built, &ms);
    printf("DIRDUMP built_at=%lld ms=%d rows=%d\n", (long long)built, ms, n);
    for (int i = 0; i < n; i++)
        printf("DIRROW %-16s A=%d TLSA=%d reg=%d nrec=%d ip=%s\n", rows[i].name, rows[i].apex_a,
               rows[i].tlsa, rows[i].lease_known, rows[i].nrec, rows[i].ip);
}

// One command line; 0 when the node should stop.
int command(const std::string &line) {
    std::vector<std::string> w = words(line);
    // A blank line is no command: it prints nothing and the node goes on.
    if (w.empty()) return 1;
    if (w[0] == "quit") return 0;
    if (w[0] == "publish" && w.size() >= 5) {
        std::string rdata;
        for (size_t k = 5; k < w.size(); k++) rdata += (rdata.empty() ? "" : " ") + w[k];
        char *end = nullptr;
        unsigned long ttl = strtoul(w[4].c_str(), &end, 10);
        static zone_record rec;
        // Each step runs only if the one before it held, so a TTL such as "300s" or a record that
        // cannot be built prints "queued 0" and nothing reaches the engine. The label "@" stands
        // for the name itself and is passed as an empty one.
        int ok = *end == 0 && ttl <= 0xFFFFFFFFul &&
                 zone_build_rec(w[2] == "@" ? "" : w[2].c_str(), w[3].c_str(), (uint32_t)ttl,
                                rdata.c_str(), &rec) == 0 &&
                 dnsnet_publish(w[1].c_str(), &rec);
        printf("queued %d\n", ok ? 1 : 0);
    } else if (w[0] == "clear" && w.size() == 2) {
        printf("queued %d\n", dnsnet_publish_clear(w[1].c_str()));
    } else if (w[0] == "status") {
        print_status();
    } else if (w[0] == "dir") {
        print_dir();
    } else {
        printf("unknown command\n");
    }
    // Standard output is block-buffered on a pipe; without the flush a test waiting for the reply
    // would hang.
    fflush(stdout);
    return 1;
}

}  // namespace

int dh_node(int argc, char **argv) {
    if (argc != 4) return 2;
    const char *coin = argv[1], *chain = argv[2], *secret_hex = argv[3];
    uint8_t sec[32];
    size_t n = 0;
    // 64 digits make exactly the 32 bytes of sec. zs_pubkey also writes the public key into
    // g_wallet, so the wallet is partly filled here.
    if (strlen(secret_hex) != 64 || !idx_hex_to_bytes(secret_hex, sec, sizeof sec, &n) || n != 32 ||
        !zs_pubkey(sec, g_wallet.pubkey)) {
        fprintf(stderr, "node: bad secret key\n");
        return 2;
    }
    g_wallet.ready = 1;
    snprintf(g_wallet.coin, sizeof g_wallet.coin, "%s", coin);
    memcpy(g_wallet.seckey, sec, 32);
    memset(sec, 0, sizeof sec);
    zs_hash160(g_wallet.pubkey, 33, g_wallet.hash160);
    // Registered once the record is complete and before the engine starts.
    dnsnet_wallet_source(fixture_wallet);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    zonekey_boot(coin, chain);
    dnsnet_boot(coin, chain);
    if (!dnsnet_start()) {
        fprintf(stderr, "node: engine did not start\n");
        return 1;
    }
    dirscan_start(dnsnet_store_path(), dnsnet_chain_path());

    // Holds input that has no newline yet: after reading "status\nqu" the status command runs and
    // "qu" waits for the next read.
    std::string pending;
    char buf[4096];
    int run = 1;
    while (run && !g_stop) {
        pollfd p{0, POLLIN, 0};
        // The 200 ms limit bounds the delay when a signal lands between the test of g_stop and the
        // poll. One that lands during the poll ends it with EINTR, and the loop tests the flag
        // again.
        int r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t got = read(0, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // End of input stops the node just as "quit" does; an unfinished last line is not run.
        if (got <= 0) break;
        pending.append(buf, (size_t)got);
        size_t nl;
        while (run && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            run = command(line);
        }
    }
    // Stops in reverse order of starting. The wallet is wiped last because the engine may still
    // call fixture_wallet until dnsnet_stop returns.
    dirscan_stop();
    dnsnet_stop();
    memset(&g_wallet, 0, sizeof g_wallet);
    return 0;
}
