// Shared by the sync tests: a sync_once or an indexer command run in this process with its
// output captured, the digests they give, the version message of a scripted peer, and short waits.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/chainfix.h"
#include "common/test_util.h"
#include "indexer/p2p_wire.h"
#include "indexer/sync.h"

namespace vt_sync {

struct CmdOut {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(FILE *f) {
    std::string s;
    fflush(f);
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Runs fn() in this process (so a test VFS sees its writes) with standard output and error
// captured; status is what it returned.
template <class Fn>
CmdOut captured(Fn fn) {
    fflush(stdout);
    fflush(stderr);
    FILE *o = tmpfile(), *e = tmpfile();
    int so = dup(1), se = dup(2);
    dup2(fileno(o), 1);
    dup2(fileno(e), 2);
    CmdOut r;
    r.status = fn();
    fflush(stdout);
    fflush(stderr);
    dup2(so, 1);
    dup2(se, 2);
    close(so);
    close(se);
    r.out = slurp(o);
    r.err = slurp(e);
    fclose(o);
    fclose(e);
    return r;
}

// Runs main(argv) in this process, output captured.
inline CmdOut run_captured(int (*main)(int, char **), const std::vector<std::string> &argv) {
    std::vector<std::string> all = argv;
    std::vector<char *> av;
    for (auto &a : all) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    return captured([&] { return main(int(all.size()), av.data()); });
}

// One sync_once: its status, its report, and the progress it printed on the way.
struct SyncRun {
    int status = -1;
    sync_report rep{};
    std::string err;
    // Everything it said, as the command prints it on standard error (for failure messages).
    std::string said() const { return err + (rep.line[0] ? std::string(rep.line) + "\n" : ""); }
};

// Runs sync_once in this process with the state digests asked for; "" peers is the default
// peer, a negative activation none.
inline SyncRun sync_run(const std::string &coin, const std::string &db, const std::string &peers = "",
                        int64_t activation = -1) {
    SyncRun r;
    sync_params p{};
    p.coin = coin.c_str();
    p.db_path = db.c_str();
    p.peers = peers.empty() ? nullptr : peers.c_str();
    p.has_activation = activation >= 0;
    p.activation = activation;
    p.digest = 1;
    CmdOut o = captured([&] { return sync_once(&p, &r.rep); });
    r.status = o.status;
    r.err = o.err;
    return r;
}

// A hash in display order (the reverse of its bytes), as nodes print it.
inline std::string display_hex(const uint8_t h[32]) {
    uint8_t r[32];
    for (int i = 0; i < 32; i++) r[i] = h[31 - i];
    return vt::to_hex(r, 32);
}

// The report's digests as the command prints them ("" when it has none).
inline std::string digest_text(const sync_report &r) {
    if (!r.has_digest) return "";
    return "state_digest " + vt::to_hex(r.state_digest, 32) + "\nstate_ecmh   " + vt::to_hex(r.state_ecmh, 32) + "\n";
}

// The state digest lines a command printed ("" when none).
inline std::string digest_lines(const std::string &out) {
    size_t p = out.find("state_digest ");
    return p == std::string::npos ? "" : out.substr(p);
}

// A version message of another node (its own nonce) at `height`.
inline cfx::Bytes version_payload(int32_t height, uint64_t services, const char *agent) {
    cfx::Bytes v;
    auto put = [&v](uint64_t x, int n) {
        for (int i = 0; i < n; i++) v.push_back(uint8_t(x >> (8 * i)));
    };
    put(70015, 4);
    put(services, 8);
    put(1700000000, 8);
    for (int a = 0; a < 2; a++) {
        put(1, 8);
        const uint8_t ip[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
        v.insert(v.end(), ip, ip + 16);
        put(0, 2);
    }
    put(0x0123456789ABCDEFull, 8);
    v.push_back(uint8_t(strlen(agent)));
    v.insert(v.end(), agent, agent + strlen(agent));
    put(uint32_t(height), 4);
    v.push_back(0);
    return v;
}

// The turn for a sync with a live scripted peer: a turn ends as soon as the peer answers,
// so the full wait only holds for a peer starved on a loaded machine, which a short turn
// would take for one that cannot serve.
constexpr int kLivePeerTurnMs = 5000;

// Short sync waits while alive (the peers are on loopback and answer at once): a turn of
// the block loop waits `turn_ms`.
struct ShortWaits {
    explicit ShortWaits(int turn_ms) {
        sync_waits w{3000, turn_ms, 5000};
        sync_set_waits(&w);
        sync_parity_reset();
        idx_sync_stop.store(0);
    }
    ~ShortWaits() { sync_set_waits(nullptr); }
    ShortWaits(const ShortWaits &) = delete;
    ShortWaits &operator=(const ShortWaits &) = delete;
};

}  // namespace vt_sync
