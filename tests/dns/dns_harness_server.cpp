// dns_harness commands of the local DNS server and the record publisher:
//   serve <store.db> <oracle> <port>
//   publish <store.db> <oracle> <secret-hex> <name> <label> <type> <ttl> [rdata...]
//   digest <store.db> <name>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/dns_state.h"
#include "dns/dnsd.h"
#include "dns_harness.h"
#include "ground/codec.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

// The resolver thread's work on the calling thread: bind, announce, poll until a signal.
int dh_serve(int argc, char **argv) {
    // The five are the command, the store, the two words of the oracle and the port; dh_oracle_arg
    // moves i from 2 to 4, onto the port.
    if (argc != 5) return 2;
    int i = 2;
    // Its destructor closes the view or chain on each return path, and on the normal one only
    // after the server using the oracle has been freed.
    dh_oracle o;
    int r = dh_oracle_arg(argc, argv, &i, &o);
    if (r < 0) return 2;
    if (r == 0) return 1;
    char *end = nullptr;
    long port = strtol(argv[i], &end, 10);
    // Refuses an empty text, trailing characters such as "53x", and numbers outside 0 to 65535.
    if (!*argv[i] || *end || port < 0 || port > 65535) return 2;
    zs_state *st = zs_state_open(argv[1]);
    if (!st) return 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    dnsd_server srv;
    dnsd_core_init_store(&srv, st, o.oracle);
    srv.verbose = getenv("VEXONET_DNS_VERBOSE") && *getenv("VEXONET_DNS_VERBOSE");
    if (dnsd_core_bind(&srv, "127.0.0.1", (int)port) != 0) {
        dnsd_core_free(&srv);
        zs_state_close(st);
        return 1;
    }
    // Printed only after the bind succeeded, so a script that waits for "resolver on" can send its
    // queries from then on.
    fprintf(stderr, "dnsnet: resolver on 127.0.0.1:%d (.%s)\n", (int)port, srv.tld);
    fflush(stderr);
    while (!g_stop) dnsd_core_poll(&srv, 500);
    // The server was set up over st, so it goes before the store is closed.
    dnsd_core_free(&srv);
    zs_state_close(st);
    return 0;
}

// Builds a record from its text and publishes it signed by the given key, without a cert.
int dh_publish(int argc, char **argv) {
    if (argc < 8) return 2;
    int i = 2;
    dh_oracle o;
    int r = dh_oracle_arg(argc, argv, &i, &o);
    if (r < 0) return 2;
    if (r == 0) return 1;
    // The exact count: five words must follow the oracle, which with i at 4 means at least nine
    // arguments; the test at the top is only a first bound.
    if (argc - i < 5) return 2;
    const char *secret_hex = argv[i], *name = argv[i + 1], *label = argv[i + 2],
               *type = argv[i + 3], *ttl_text = argv[i + 4];
    std::string rdata;
    for (int k = i + 5; k < argc; k++) rdata += (rdata.empty() ? "" : " ") + std::string(argv[k]);
    uint8_t sec[32], pub[33];
    size_t n = 0;
    if (strlen(secret_hex) != 64 || !idx_hex_to_bytes(secret_hex, sec, sizeof sec, &n) || n != 32 ||
        !zs_pubkey(sec, pub)) {
        fprintf(stderr, "publish: bad secret key\n");
        return 2;
    }
    char *end = nullptr;
    unsigned long ttl = strtoul(ttl_text, &end, 10);
    // strtoul reads an empty text as 0, so that case needs its own test.
    if (!*ttl_text || *end || ttl > 0xFFFFFFFFul) return 2;
    static zone_record rec;
    // Built before the store is opened, so a refused record leaves the store file untouched.
    if (zone_build_rec(label, type, (uint32_t)ttl, rdata.c_str(), &rec) != 0) {
        printf("-3 record refused\n");
        return 1;
    }
    zs_state *st = zs_state_open(argv[1]);
    if (!st) return 1;
    // Holds pointers to sec and pub, not copies, so the key can be wiped only after dns_state_put
    // has returned.
    dns_signer sg{sec, pub, 0, nullptr, 0};
    char err[128] = "";
    int res = dns_state_put(st, o.oracle, name, &rec, &sg, err, sizeof err);
    memset(sec, 0, sizeof sec);
    if (err[0])
        printf("%d %s\n", res, err);
    else
        printf("%d\n", res);
    fflush(stdout);
    zs_state_close(st);
    // Both 1 and -1 end with exit status 0; the printed number tells them apart.
    return res == 1 || res == -1 ? 0 : 1;
}

// Prints the 32 bytes as 64 lowercase digits on one line, so two stores can be compared by their
// output.
int dh_digest(int argc, char **argv) {
    if (argc != 3) return 2;
    zs_state *st = zs_state_open(argv[1]);
    if (!st) return 1;
    uint8_t d[32];
    dns_state_digest(st, argv[2], d);
    for (uint8_t b : d) printf("%02x", b);
    printf("\n");
    zs_state_close(st);
    return 0;
}
