// The dns mesh: the mesh-thread time of one 4,096-entry inventory against a zone store of
// 10,000 names; and convergence of three dns_harness node processes on loopback (A dials B
// at 127.0.0.2, B dials C at 127.0.0.3) when A holds 1,000 names, then a fresh instance D
// that dials A.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_state.h"
#include "dns/dnsnet.h"
#include "indexer/p2p_wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// The ops written here are signed with this key, and each node process gets the same string as an
// argument.
const char *SECRET = "a4f3a366b433094dc9f3d45a98a049ac32240ea6250fc68087d9653ea6525c12";
uint8_t sec[32], pub[33], h160[20];

// Reads two hex digits per byte, then derives the public key and its hash. It must run before
// fill(), which signs with sec, and before the owners file is written from h160.
void keys() {
    for (int i = 0; i < 32; i++) sscanf(SECRET + 2 * i, "%2hhx", &sec[i]);
    zs_pubkey(sec, pub);
    zs_hash160(pub, 33, h160);
}

int b_owner(void *, const char *, uint8_t out[20]) {
    memcpy(out, h160, 20);
    return 1;
}
// The test view's hashes (SHA-256 of "tst", 0, and the height), so that the nodes of the
// convergence run, which use the test view, accept the ops written here.
int b_header(void *, uint32_t h, uint8_t out[32]) {
    uint8_t b[8] = {'t', 's', 't', 0, (uint8_t)h, (uint8_t)(h >> 8), (uint8_t)(h >> 16),
                    (uint8_t)(h >> 24)};
    zs_sha256(b, 8, out);
    return 1;
}
uint32_t b_tip(void *) { return 1000; }
uint32_t b_epoch(void *, const char *) { return 0; }
const zs_oracle ORACLE = {nullptr, b_owner, b_header, b_tip, b_epoch, nullptr, nullptr};

std::string name_of(int i) { return "name" + std::to_string(i); }

// Fills a store with n names of one A record each.
void fill(const std::string &path, int n) {
    zs_state *st = zs_state_open(path.c_str());
    zone_record rec;
    zone_build_rec("", "A", 300, "10.0.0.1", &rec);
    dns_signer sg{sec, pub, 0, nullptr, 0};
    char err[128];
    // Skips the disk syncs, which would dominate thousands of small writes. The store is
    // temporary, so durability does not matter.
    sqlite3_exec(zs_state_db(st), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; i++) dns_state_put(st, ORACLE, name_of(i).c_str(), &rec, &sg, err, sizeof err);
    zs_state_close(st);
}

std::string tmpdir() {
    char t[] = "/tmp/bench_dnsnet.XXXXXX";
    return mkdtemp(t) ? t : "/tmp";
}

// Discards whatever the mesh sends, so the benchmark times the handling of the message and no
// transport.
void send_nothing(serve_conn *, const char *, const uint8_t *, size_t) {}

void BM_Inventory4096At10k(benchmark::State &state) {
    keys();
    std::string dir = tmpdir();
    std::string path = dir + "/dns.db";
    fill(path, 10000);
    zs_state *st = zs_state_open(path.c_str());
    bytes msg;
    uint8_t v[9];
    int vl = zs_wvar(v, 4096);
    msg.insert(msg.end(), v, v + vl);
    for (int i = 0; i < 4096; i++) {
        // Takes the even numbers from name0 to name8190, so every entry names something the
        // 10,000-name store holds.
        std::string n = name_of(i * 2);
        // An entry is a length byte, the name and 32 bytes of filler. The longest name here has 8
        // characters, so its length fits the single byte.
        msg.push_back((uint8_t)n.size());
        msg.insert(msg.end(), n.begin(), n.end());
        for (int k = 0; k < 32; k++) msg.push_back((uint8_t)state.range(0));  // differs
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The mesh is set up again with a new peer for each iteration while the timer is paused,
        // so one iteration does not start from the peer state of the one before.
        dnsnet_init(st, 0, ORACLE);
        // The connection is just a non-null token. It points at nothing and must not be
        // dereferenced; send_nothing ignores it.
        dn_peer *p = dnsnet_up(reinterpret_cast<serve_conn *>(uintptr_t(16)), send_nothing);
        state.ResumeTiming();
        dnsnet_msg(p, "zinv", msg.data(), (long)msg.size());
    }
    // Gives the mesh a null store before st is closed, so that it is not left with a closed one.
    dnsnet_init(nullptr, 0, zs_oracle{});
    zs_state_close(st);
    std::string rm = "rm -rf '" + dir + "'";
    // The empty branch uses up the result of system(); a failed clean-up does not fail the
    // benchmark.
    if (system(rm.c_str())) {
    }
}
BENCHMARK(BM_Inventory4096At10k)->Arg(0xAB)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- convergence ----

std::string harness_path() {
    char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    // readlink does not terminate the string, which is why one byte of exe was held back. From
    // /b/bench/bench_dnsnet the result is /b/bench/../tests/dns_harness.
    exe[n] = 0;
    std::string d(exe);
    d = d.substr(0, d.rfind('/'));
    return d + "/../tests/dns_harness";
}

int free_port() {
    static int next = 0;
    // Spreads processes over blocks of 20 ports by pid. Pid 12345 starts at 30000 + 345 * 20 =
    // 36900, and the four nodes then take eight ports in a row.
    if (!next) next = 30000 + (getpid() % 1000) * 20;
    return next++;
}

// One dns_harness child process. start() makes its directory and launches it, dump() reads its
// store from outside while it runs, and stop() ends and reaps it.
struct Node {
    pid_t pid = -1;
    int in = -1;
    std::string dir;
    int listen = 0, dns = 0;
    bool start(const std::string &harness, const std::string &base, const std::string &name,
               const std::string &owners, const std::string &peer) {
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        listen = free_port();
        dns = free_port();
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            // The child reads its standard input from the pipe, while the parent keeps the write
            // end in the member named in, so the node sees no end of input before stop() closes
            // it.
            dup2(p[0], 0);
            close(p[1]);
            std::string log = dir + "/node.log";
            FILE *f = fopen(log.c_str(), "w");
            if (f) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
            // Set after the fork, so the variables reach this node alone and the parent's
            // environment stays unchanged.
            setenv("VEXONET_DNS_TEST", (owners + ":1000").c_str(), 1);
            setenv("VEXONET_DNS_LISTEN", std::to_string(listen).c_str(), 1);
            setenv("VEXONET_DNS_PORT", std::to_string(dns).c_str(), 1);
            setenv("VEXONET_DNS_PEER", peer.c_str(), 1);
            execl(harness.c_str(), "dns_harness", "node", "regtest", (dir + "/chain.db").c_str(),
                  SECRET, (char *)nullptr);
            // Reached only if execl fails. _exit skips the exit handlers and buffered output that
            // the child copied from the parent.
            _exit(127);
        }
        close(p[0]);
        in = p[1];
        return pid > 0;
    }
    void stop() {
        // Makes stop() do nothing for a node that never started or was already stopped, since pid
        // is set back to -1 below.
        if (pid <= 0) return;
        close(in);
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
        pid = -1;
    }
    // Writes the rows of both tables as text, sorted by name and then by the second column, so
    // stores with equal contents give equal strings whatever order the ops arrived in. A database
    // that cannot be opened gives an empty string.
    std::string dump() const {
        sqlite3 *db = nullptr;
        std::string out;
        if (sqlite3_open_v2((dir + "/dns-regtest.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            // The node may be writing at the same moment, so a locked database is retried for up
            // to two seconds.
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT name, hex(key), hex(op_id) FROM st_rows UNION ALL "
                                   "SELECT name, floor, hex(clear_id) FROM st_names ORDER BY 1, 2",
                                   -1, &s, nullptr) == SQLITE_OK)
                while (sqlite3_step(s) == SQLITE_ROW)
                    for (int i = 0; i < 3; i++) {
                        const unsigned char *t = sqlite3_column_text(s, i);
                        out += t ? (const char *)t : "-";
                        out += i < 2 ? "|" : "\n";
                    }
            sqlite3_finalize(s);
        }
        // SQLite can hand back a handle even when opening fails, so the close stands outside the
        // branch.
        sqlite3_close(db);
        return out;
    }
};

// Returns the seconds until all the others match ref, or -1 once the limit has passed. The time is
// accurate to about the 250 ms pause plus the time the dumps take.
double wait_equal(const Node &ref, std::vector<const Node *> others, double limit) {
    auto t0 = std::chrono::steady_clock::now();
    // ref is read once, so it must already hold its final contents. A does, because its store is
    // filled before the process starts.
    std::string want = ref.dump();
    for (;;) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bool all = true;
        for (const Node *n : others) all = all && n->dump() == want;
        if (all) return s;
        if (s > limit) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void BM_Convergence1000(benchmark::State &state) {
    keys();
    std::string harness = harness_path();
    if (access(harness.c_str(), X_OK) != 0) {
        state.SkipWithError("dns_harness not built beside this benchmark (build the tests)");
        return;
    }
    for (auto _ : state) {
        std::string dir = tmpdir();
        std::string owners = dir + "/owners";
        {
            std::ofstream f(owners);
            char hex[41];
            for (int i = 0; i < 20; i++) snprintf(hex + 2 * i, 3, "%02x", h160[i]);
            for (int i = 0; i < 1000; i++) f << name_of(i) << " " << hex << "\n";
        }
        Node a, b, c, d;
        // The directory has to exist before fill() writes A's store into it. The mkdir in start()
        // then fails on the existing directory, which is ignored.
        mkdir((dir + "/a").c_str(), 0700);
        fill(dir + "/a/dns-regtest.db", 1000);
        // The dialled side starts first: C, then B, then A after a short pause. A does not dial C,
        // so C is reached by way of B.
        c.start(harness, dir, "c", owners, "");
        b.start(harness, dir, "b", owners, "127.0.0.3:" + std::to_string(c.listen));
        usleep(300000);
        a.start(harness, dir, "a", owners, "127.0.0.2:" + std::to_string(b.listen));
        double three = wait_equal(a, {&b, &c}, 300);
        // D starts after the first wait has ended, so join measures a newcomer alone, beginning
        // with an empty directory.
        d.start(harness, dir, "d", owners, "127.0.0.1:" + std::to_string(a.listen));
        double join = wait_equal(a, {&d}, 300);
        state.counters["three_s"] = three;
        state.counters["join_s"] = join;
        fprintf(stderr, "1,000 names: B and C equal to A after %.1f s; fresh D after %.1f s\n",
                three, join);
        for (Node *n : {&a, &b, &c, &d}) n->stop();
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str())) {
        }
    }
}
BENCHMARK(BM_Convergence1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
