// Harness command over the transaction builder:
//   run <coin> <db> <peers|auto> <op> [args] [--fee=N] [--no-change] [--recommit]
//       [--datacarriersize=N]
// The key comes from the secret store through wallet_boot and the signer; VEXONET_DRYRUN
// builds without broadcasting.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wallet/swl_run.h"
#include "wallet_harness.h"

namespace {

// Turns one command line into a wallet_request, runs it once through swl_run and prints the result
// as `key value` lines. cmd_run first picks out the options, which may stand anywhere, then reads
// coin, db, peers and op by position, and the op decides which request fields the remaining words
// fill. wallet_boot has to succeed before the op is looked at, and the signer's key is held only
// around swl_run. The exit code is 0 when swl_run returns 1, 2 for bad arguments, and 1 when the
// key is missing or the build returns anything else.
bool parse_i64(const char *s, int64_t *out) {
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    // Text after the number, as in `12x`, and values out of range are refused, and *out then keeps
    // what the caller had in it.
    if (errno || *end) return false;
    *out = v;
    return true;
}

// A name longer than a slot fills it without a terminator, so the builder sees and refuses
// an over-long name.
void put_name(char *slot, const char *name) {
    size_t n = std::strlen(name);
    if (n > WREQ_NAME_CAP) n = WREQ_NAME_CAP;
    std::memcpy(slot, name, n);
    if (n < WREQ_NAME_CAP) slot[n] = 0;
}

// Appends a[from] onwards and fails once the list is full, with the names copied so far left in
// place. An empty range succeeds, which is how renew and transfer take no names.
bool put_names(wallet_request *req, const std::vector<const char *> &a, size_t from) {
    for (size_t i = from; i < a.size(); i++) {
        if (req->name_count >= WREQ_NAMES_MAX) return false;
        put_name(req->names[req->name_count++], a[i]);
    }
    return true;
}

int usage_run() {
    std::fprintf(stderr,
                 "usage: run <coin> <db> <peers|auto> <op> ... [--fee=N] [--no-change] "
                 "[--recommit] [--datacarriersize=N]\n"
                 "  send <address> <koinu> | claim <name> <rent> | renew <rent> [name...] |\n"
                 "  transfer <address> [name...] | sell <name> <price> <window> | release "
                 "<name>... |\n  reserve|settle|pay <name> | sellto <name> <address> <price>\n");
    return 2;
}

int cmd_run(int argc, char **argv) {
    static wallet_request req;
    // The request is static, so a second run in the same process would otherwise start with the
    // first one's names and flags.
    std::memset(&req, 0, sizeof req);
    req.fee = 100000;
    std::vector<const char *> a;
    for (int i = 0; i < argc; i++) {
        const char *s = argv[i];
        if (!std::strncmp(s, "--fee=", 6)) {
            if (!parse_i64(s + 6, &req.fee)) return usage_run();
        } else if (!std::strcmp(s, "--no-change")) {
            req.no_change = 1;
        } else if (!std::strcmp(s, "--recommit")) {
            req.recommit = 1;
        } else if (!std::strncmp(s, "--datacarriersize=", 18)) {
            int64_t n;
            // The upper bound keeps the cast to int lossless. The size takes effect at once
            // through the call below and is not carried in the request.
            if (!parse_i64(s + 18, &n) || n < 0 || n > 100000) return usage_run();
            swl_set_datacarriersize((int)n);
        } else {
            a.push_back(s);
        }
    }
    if (a.size() < 4) return usage_run();
    const char *coin = a[0], *db = a[1], *peers = a[2], *op = a[3];
    if (!wallet_boot(coin, db)) {
        std::fprintf(stderr, "wallet: no key for %s\n", coin);
        return 1;
    }
    req.db_path = db;
    req.peer = peers;
    req.keep_buffer = !req.no_change;
    // Only the variable's presence counts, so VEXONET_DRYRUN=0 also asks for a dry run.
    req.dry_run = std::getenv("VEXONET_DRYRUN") != nullptr;
    // n includes the four leading words, so `send <address> <koinu>` is n == 6 with its arguments
    // at a[4] and a[5].
    size_t n = a.size();
    std::string o = op;
    bool ok = true;
    if (o == "send" && n == 6) {
        req.kind = OP_SEND;
        ok = wallet_addr_decode(a[4], req.dest) && parse_i64(a[5], &req.amount);
    } else if (o == "claim" && n == 6) {
        req.kind = OP_CLAIM;
        put_name(req.name, a[4]);
        ok = parse_i64(a[5], &req.amount);
    } else if (o == "renew" && n >= 5) {
        req.kind = OP_RENEW;
        ok = parse_i64(a[4], &req.amount) && put_names(&req, a, 5);
    } else if (o == "transfer" && n >= 5) {
        req.kind = OP_TRANSFER;
        ok = wallet_addr_decode(a[4], req.dest) && put_names(&req, a, 5);
    } else if (o == "sell" && n == 7) {
        req.kind = OP_SELL;
        put_name(req.name, a[4]);
        int64_t w = 0;
        // The range check makes the cast below exact: 4294967295 passes and 4294967296 is refused.
        ok = parse_i64(a[5], &req.price) && parse_i64(a[6], &w) && w >= 0 && w <= 0xffffffffLL;
        req.window = (uint32_t)w;
    } else if (o == "release" && n >= 5) {
        req.kind = OP_RELEASE;
        ok = put_names(&req, a, 4);
    } else if ((o == "reserve" || o == "settle" || o == "pay") && n == 5) {
        req.kind = o == "reserve" ? OP_RESERVE : o == "settle" ? OP_SETTLE : OP_PAY;
        put_name(req.name, a[4]);
    } else if (o == "sellto" && n == 7) {
        req.kind = OP_SELLTO;
        put_name(req.name, a[4]);
        ok = wallet_addr_decode(a[5], req.dest) && parse_i64(a[6], &req.price);
    } else {
        return usage_run();
    }
    if (!ok) {
        std::fprintf(stderr, "bad address, amount or name list\n");
        return 2;
    }
    // Taken after all parsing, so no early return above has a key to release.
    if (!signer_acquire(&req.key)) {
        std::fprintf(stderr, "wallet key unavailable\n");
        return 1;
    }
    static swl_result r;
    int built = swl_run(&req, &r);
    signer_release(&req.key);
    // Printed whatever swl_run returned, so a failed build still shows its status and message.
    std::printf("status %d\n", r.status);
    std::printf("message %s\n", r.message);
    std::printf("txid %s\n", r.txid);
    std::printf("echo %d\n", r.echo);
    std::printf("dry_run %d\n", r.dry_run);
    std::printf("broadcast_failed %d\n", r.broadcast_failed);
    std::printf("change %lld\n", (long long)r.change);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < r.raw_len; i++) {
        hex += digits[r.raw[i] >> 4];
        hex += digits[r.raw[i] & 15];
    }
    std::printf("raw %s\n", hex.c_str());
    return built == 1 ? 0 : 1;
}

const HarnessCmd kCmds[] = {
    {"run", "run <coin> <db> <peers|auto> <op> ... [--fee=N] [--no-change] [--recommit] "
            "[--datacarriersize=N]",
     cmd_run},
};
[[maybe_unused]] const int kReg = harness_register(kCmds, sizeof kCmds / sizeof kCmds[0]);

}  // namespace
