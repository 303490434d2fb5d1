// dns_harness: runs the DNS plane's pieces from the command line for the tests.
//   dns_harness admit <store.db> (--test FILE:TIP | --chain DB) [HEXFILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dns_harness.h"
#include "ground/codec.h"

namespace {

// run gets the command name as argv[0]; when it returns 2, main prints the usage text of this
// entry.
struct dh_command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *usage;
};

const dh_command COMMANDS[] = {
    {"admit", dh_admit, "admit <store.db> (--test FILE:TIP | --chain DB) [HEXFILE]"},
    {"serve", dh_serve, "serve <store.db> (--test FILE:TIP | --chain DB) <port>"},
    {"publish", dh_publish, "publish <store.db> (--test FILE:TIP | --chain DB) <secret-hex> <name> <label> <type> <ttl> [rdata...]"},
    {"digest", dh_digest, "digest <store.db> <name>"},
    {"node", dh_node, "node <coin> <chain-db> <secret-hex>"},
};

int usage() {
    fprintf(stderr, "usage:\n");
    for (const dh_command &c : COMMANDS) fprintf(stderr, "  dns_harness %s\n", c.usage);
    return 2;
}

}  // namespace

// *i moves only on success, so after a failure it still points at the option. The oracle is filled
// over the opened view or chain, which out owns, so out must outlive each use of the oracle.
int dh_oracle_arg(int argc, char **argv, int *i, dh_oracle *out) {
    if (*i + 1 >= argc) return -1;
    const char *opt = argv[*i], *val = argv[*i + 1];
    if (strcmp(opt, "--test") == 0) {
        // Splits at the last colon, so the path may hold colons itself: "/tmp/a:b.txt:100" gives
        // the path "/tmp/a:b.txt" and the tip 100.
        const char *colon = strrchr(val, ':');
        // No colon, an empty path and an empty tip are malformed.
        if (!colon || colon == val || !colon[1]) return -1;
        char *end = nullptr;
        unsigned long tip = strtoul(colon + 1, &end, 10);
        // The tip must be digits to the end and fit the 32 bits it is cast to.
        if (*end || tip > 0xFFFFFFFFul) return -1;
        std::string path(val, (size_t)(colon - val));
        out->view = zs_view_open_test(path.c_str(), (uint32_t)tip);
        if (!out->view) return 0;
        zs_view_oracle(&out->oracle, out->view);
    } else if (strcmp(opt, "--chain") == 0) {
        out->chain = dns_chain_open(val);
        if (!out->chain) return 0;
        dns_chain_oracle(&out->oracle, out->chain);
    } else {
        return -1;
    }
    *i += 2;
    return 1;
}

// Admits hex-encoded state ops, one per line, in order; prints "<result> <reason>".
int dh_admit(int argc, char **argv) {
    if (argc < 4 || argc > 5) return 2;
    int i = 2;
    dh_oracle o;
    int r = dh_oracle_arg(argc, argv, &i, &o);
    if (r < 0) return 2;
    if (r == 0) return 1;
    std::ifstream file;
    // After the oracle i is 4, so a fifth argument is the file of ops; without it they come from
    // standard input.
    if (i < argc) {
        file.open(argv[i]);
        if (!file) {
            fprintf(stderr, "admit: cannot open %s\n", argv[i]);
            return 1;
        }
    }
    std::istream &in = i < argc ? (std::istream &)file : std::cin;
    zs_state *st = zs_state_open(argv[1]);
    if (!st) return 1;
    std::string line;
    // One byte more than the limit, so an op just over it still decodes and reaches
    // zs_state_admit, which is given ZS_OP_MAX.
    std::vector<uint8_t> op(ZS_OP_MAX + 1);
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        size_t n = 0;
        char err[128] = "";
        int res;
        // Two digits make a byte, so a line longer than twice the buffer is turned away before
        // decoding. It gets result 0 like text that is not hex, and the loop goes on with the next
        // line.
        if (line.size() > 2 * op.size() ||
            !idx_hex_to_bytes(line.c_str(), op.data(), op.size(), &n)) {
            res = 0;
            snprintf(err, sizeof err, "malformed op");
        } else {
            res = zs_state_admit(st, o.oracle, ZS_OP_MAX, ZS_SCOPE_DNS, op.data(), n, err,
                                 sizeof err);
        }
        // Results 1 and -1 stand alone and others carry the reason. Each line that is not blank
        // yields one line of output, so a caller can pair them by order.
        if (res == 1 || res == -1)
            printf("%d\n", res);
        else
            printf("%d %s\n", res, err);
    }
    fflush(stdout);
    zs_state_close(st);
    // Refused ops do not change the exit status; the caller reads them from the output.
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    for (const dh_command &c : COMMANDS) {
        if (strcmp(argv[1], c.name) == 0) {
            // Shifts by one so that the command sees its own name as argv[0].
            int r = c.run(argc - 1, argv + 1);
            // Status 2 means the arguments were wrong, so only this command's usage is shown; an
            // unknown command falls through to the full list.
            if (r == 2) {
                fprintf(stderr, "usage: dns_harness %s\n", c.usage);
            }
            return r;
        }
    }
    return usage();
}
