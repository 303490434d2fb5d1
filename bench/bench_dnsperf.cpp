// The local DNS server under dnsperf, against nsd serving a zone of the same answers, in the
// same run: UDP and TCP, queries over 1,000 and 10,000 names. Each server is one process
// pinned to the same core; dnsperf runs on other cores. Before the load, a sample of queries
// is asked of both and their rcodes and answer sections compared (the authority sections
// differ: nsd serves one zone with one SOA, we serve a zone per name). The machine may be
// shared, so the two servers take turns, several rounds each, and the ratio is the median of
// the rounds' ratios, with their range.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/proc_util.h"
#include "dns/dns_state.h"
#include "dns/dnsd.h"
#include "indexer/chaindb.h"
#include "statemachine/sm.h"

namespace {

const int NAMES = 10000;
const char *OWNER_SECRET = "a4f3a366b433094dc9f3d45a98a049ac32240ea6250fc68087d9653ea6525c12";
// Both servers run on this core, one under load at a time, while taskset keeps dnsperf on cores 2
// and 3, which must exist.
const int SERVER_CPU = 0;
const char *LOAD_CPUS = "2,3";
const int SECONDS = 3;
const int ROUNDS = 3;

// State shared by all runs. setup_once fills it, the benchmark reads it, and teardown uses the
// pids and dir even when ok is false; why then holds the reason for the skip.
struct Setup {
    std::string dir;
    int our_port = 0, nsd_port = 0;
    pid_t ours = -1, nsd = -1;
    bool ok = false;
    std::string why;
};
Setup S;

std::string name_of(int i) { return "n" + std::to_string(i); }
// Spreads i over the last three bytes, so each name has its own address: 9999 is 39 * 256 + 15 and
// gives 10.0.39.15.
std::string ip_of(int i) {
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// A pid of 0 means the caller. The server children call it that way, and since affinity survives
// exec, nsd keeps it too.
void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof set, &set);
}

// A chain db with NAMES names owned by the fixture key, and a zone store with an apex A and a
// www A for each, published through admission.
bool build_stores() {
    std::string chain_path = S.dir + "/vxo.db", store_path = S.dir + "/dns-vxo.db";
    sqlite3 *db = idx_db_open(chain_path.c_str());
    if (!db) return false;
    uint8_t hash[32] = {};
    for (int64_t h = 0; h <= 100; h++) {
        hash[0] = (uint8_t)h;
        idx_db_block_put(db, h, hash, 1000 + h, 0, 0, 0);
    }
    // hash still holds the value of the last loop pass, so the saved tip matches the block stored
    // at height 100.
    idx_db_save_sync(db, 100, hash);
    uint8_t sec[32], pub[33], h160[20];
    for (int i = 0; i < 32; i++) sscanf(OWNER_SECRET + 2 * i, "%2hhx", &sec[i]);
    zs_pubkey(sec, pub);
    zs_hash160(pub, 33, h160);
    sm_state *st = sm_new(0);
    for (int i = 0; i < NAMES; i++) {
        std::string n = name_of(i);
        sm_row *r = sm_add_name(st, n.c_str(), n.size());
        memcpy(r->owner, h160, 20);
        // About 115 days ahead of now, so no lease runs out during the benchmark.
        r->lease_expiry = (int64_t)time(nullptr) + 10000000;
    }
    idx_db_epochs_update(db, st, 10);
    // The result is tested after the state is freed and the database closed, so the failure path
    // releases both as well.
    int ok = idx_db_project(db, st);
    sm_free(st);
    idx_db_close(db);
    if (!ok) return false;

    dns_chain *ch = dns_chain_open(chain_path.c_str());
    zs_state *zs = zs_state_open(store_path.c_str());
    if (!ch || !zs) return false;
    zs_oracle oc;
    // The oracle answers from the chain database just written, so each put below is checked
    // against the owners in it. ch has to stay open until the last put.
    dns_chain_oracle(&oc, ch);
    sqlite3_exec(zs_state_db(zs), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    dns_signer sg{sec, pub, 0, nullptr, 0};
    char err[128];
    for (int i = 0; i < NAMES; i++) {
        zone_record r;
        std::string n = name_of(i), ip = ip_of(i);
        // The two calls report success in opposite ways: zone_build_rec returns 0 and
        // dns_state_put returns 1.
        if (zone_build_rec("@", "A", 300, ip.c_str(), &r) || dns_state_put(zs, oc, n.c_str(), &r, &sg, err, sizeof err) != 1)
            return false;
        if (zone_build_rec("www", "A", 300, ip.c_str(), &r) || dns_state_put(zs, oc, n.c_str(), &r, &sg, err, sizeof err) != 1)
            return false;
    }
    // Closed before any server is forked. SQLite connections must not be carried across a fork, so
    // the child opens its own.
    zs_state_close(zs);
    dns_chain_close(ch);

    // The same names, addresses and TTL of 300 for nsd, so that the answer sections can be
    // compared as text.
    std::ofstream z(S.dir + "/vexo.zone");
    z << "$ORIGIN vexo.\n$TTL 300\n@ 300 IN SOA ns.vexo. admin.vexo. 1 3600 600 86400 300\n@ 300 IN NS ns.vexo.\n";
    for (int i = 0; i < NAMES; i++)
        z << name_of(i) << " 300 IN A " << ip_of(i) << "\nwww." << name_of(i) << " 300 IN A " << ip_of(i) << "\n";
    return true;
}

// Queries over the first n names: apex A, www A, apex AAAA (no data), an absent label.
std::string query_file(int n) {
    std::string p = S.dir + "/q" + std::to_string(n) + ".txt";
    std::ofstream q(p);
    for (int i = 0; i < n; i++) {
        std::string v = name_of(i) + ".vexo";
        // Four queries per name, so 1,000 names give 4,000 lines and 10,000 names give 40,000.
        q << v << " A\nwww." << v << " A\n" << v << " AAAA\nnope." << v << " A\n";
    }
    return p;
}

// The parent gets the pid, or -1 if the fork failed. The child does not return: it exits on a
// failed open or bind, and otherwise polls until it is killed.
pid_t start_ours() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    pin(0, SERVER_CPU);
    dns_chain *ch = dns_chain_open((S.dir + "/vxo.db").c_str());
    zs_state *zs = zs_state_open((S.dir + "/dns-vxo.db").c_str());
    if (!ch || !zs) _exit(1);
    zs_oracle oc;
    dns_chain_oracle(&oc, ch);
    static dnsd_server srv;
    dnsd_core_init_store(&srv, zs, oc);
    if (dnsd_core_bind(&srv, "127.0.0.1", S.our_port) != 0) _exit(1);
    for (;;) dnsd_core_poll(&srv, 500);
}

pid_t start_nsd() {
    std::ofstream c(S.dir + "/nsd.conf");
    // One server process, to match ours. The zero rate limits turn response rate limiting off,
    // which would otherwise drop replies to a load from a single address. The empty username and
    // chroot let nsd run as the current user, with its files in the temporary directory.
    c << "server:\n  ip-address: 127.0.0.1@" << S.nsd_port << "\n  port: " << S.nsd_port
      << "\n  server-count: 1\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << S.dir
      << "\"\n  pidfile: \"" << S.dir << "/nsd.pid\"\n  xfrdfile: \"" << S.dir << "/xfrd.state\"\n"
      << "  zonelistfile: \"" << S.dir << "/zone.list\"\n  database: \"\"\n  logfile: \"" << S.dir
      << "/nsd.log\"\n  tcp-count: 100\n  rrl-ratelimit: 0\n  rrl-whitelist-ratelimit: 0\n  verbosity: 0\n  hide-version: yes\n"
      << "remote-control:\n  control-enable: no\n"
      << "zone:\n  name: vexo\n  zonefile: \"vexo.zone\"\n";
    // Flushes the configuration before nsd reads it, and before the fork, so the child holds no
    // copy of unwritten text.
    c.close();
    pid_t pid = fork();
    if (pid != 0) return pid;
    pin(0, SERVER_CPU);
    // With -d nsd stays in the foreground, so the forked pid is the server that teardown has to
    // signal.
    execlp("nsd", "nsd", "-d", "-c", (S.dir + "/nsd.conf").c_str(), (char *)nullptr);
    _exit(127);
}

// One UDP exchange; empty on time-out.
std::vector<uint8_t> ask(int port, const std::string &name, uint16_t type) {
    // A DNS header with id 0x4242, the recursion-desired flag and a question count of one; the
    // other counts are zero.
    std::vector<uint8_t> m = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    uint8_t enc[256];
    int n = dns_encode_name(enc, sizeof enc, name.c_str());
    m.insert(m.end(), enc, enc + n);
    // Type and class in network byte order. An AAAA question, type 28, adds the bytes 0, 28, 0, 1.
    m.insert(m.end(), {(uint8_t)(type >> 8), (uint8_t)type, 0, 1});
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    sendto(fd, m.data(), m.size(), 0, (sockaddr *)&sa, sizeof sa);
    pollfd p{fd, POLLIN, 0};
    std::vector<uint8_t> b;
    if (poll(&p, 1, 2000) > 0) {
        b.resize(4096);
        ssize_t r = recv(fd, b.data(), b.size(), 0);
        b.resize(r > 0 ? (size_t)r : 0);
    }
    close(fd);
    return b;
}

// rcode and the answer section as text (names decompressed, lower case).
std::string digest_answer(const std::vector<uint8_t> &r) {
    // Anything shorter than the 12-byte header, including the empty result of a time-out, becomes
    // none.
    if (r.size() < 12) return "none";
    std::ostringstream o;
    o << "rcode=" << (r[3] & 15);
    int qd = r[4] << 8 | r[5], an = r[6] << 8 | r[7];
    size_t off = 12;
    char lower[256];
    for (int i = 0; i < qd; i++) {
        if (read_name(r.data(), r.size(), &off, lower, nullptr) < 0) return "bad";
        // Skips the type and class that follow each question name; read_name has already moved off
        // past the name.
        off += 4;
    }
    for (int i = 0; i < an; i++) {
        // After the name come 10 fixed bytes: type, class, TTL and data length. They must lie
        // inside the packet before p reads them.
        if (read_name(r.data(), r.size(), &off, lower, nullptr) < 0 || off + 10 > r.size()) return "bad";
        const uint8_t *p = r.data() + off;
        size_t rdlen = (size_t)(p[8] << 8 | p[9]);
        o << " " << lower << "/" << (p[0] << 8 | p[1]) << "/" << (p[2] << 8 | p[3]) << "/"
          << ((uint32_t)p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]) << "/";
        // The second condition stops at the end of the packet when the stated data length runs
        // beyond it.
        for (size_t k = 0; k < rdlen && off + 10 + k < r.size(); k++) o << (int)p[10 + k] << ".";
        off += 10 + rdlen;
    }
    return o.str();
}

// Asks for a name both servers hold until any reply comes. A silent server costs about 2.1 s a
// try, so giving up takes some 210 s.
bool wait_answer(int port) {
    for (int i = 0; i < 100; i++) {
        if (!ask(port, "n0.vexo", 1).empty()) return true;
        usleep(100000);
    }
    return false;
}

void setup_once() {
    static bool done = false;
    if (done) return;
    // Set before the work, so a failed setup is not tried again; later runs find ok still false
    // and skip with the same reason.
    done = true;
    char tmpl[] = "/tmp/bench_dnsperf.XXXXXX";
    if (!mkdtemp(tmpl)) {
        S.why = "mkdtemp";
        return;
    }
    S.dir = tmpl;
    if (system("command -v dnsperf >/dev/null && command -v nsd >/dev/null") != 0) {
        S.why = "dnsperf or nsd not installed";
        return;
    }
    if (!build_stores()) {
        S.why = "cannot build the stores";
        return;
    }
    S.our_port = vt::free_port();
    S.nsd_port = vt::free_port();
    S.ours = start_ours();
    S.nsd = start_nsd();
    // On failure the pids stay in S, so teardown still ends whichever server did start.
    if (!wait_answer(S.our_port) || !wait_answer(S.nsd_port)) {
        S.why = "a server did not answer";
        return;
    }
    S.ok = true;
}

void teardown() {
    // Our server loops without an exit, so it is killed outright, while nsd gets SIGTERM and can
    // shut down by itself. Waiting for both comes before their files are removed.
    if (S.ours > 0) kill(S.ours, SIGKILL), waitpid(S.ours, nullptr, 0);
    if (S.nsd > 0) kill(S.nsd, SIGTERM), waitpid(S.nsd, nullptr, 0);
    std::error_code ec;
    if (!S.dir.empty()) std::filesystem::remove_all(S.dir, ec);
}

struct PerfResult {
    double qps = 0;
    std::string rcodes;
};

// Runs one timed load and picks the rate and response codes out of the printed report. qps stays 0
// if the command cannot start or prints no rate.
PerfResult dnsperf(int port, const std::string &file, bool tcp) {
    std::string cmd = std::string("taskset -c ") + LOAD_CPUS + " dnsperf -s 127.0.0.1 -p " + std::to_string(port) +
                      " -d " + file + " -l " + std::to_string(SECONDS) + " -c 8 -q 200 -T 2 -m " +
                      (tcp ? "tcp" : "udp") + " 2>&1";
    PerfResult r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[512];
    bool in_codes = false;
    while (fgets(line, sizeof line, p)) {
        if (strstr(line, "Queries per second:")) r.qps = atof(strchr(line, ':') + 1);
        if (strstr(line, "Response codes:")) {
            r.rcodes = strchr(line, ':') + 1;
            in_codes = true;
        } else if (in_codes) {
            in_codes = false;
        }
    }
    pclose(p);
    // Strips trailing newlines and leading spaces. The second test for empty is needed because
    // pop_back may have removed the last character, and front() on an empty string is undefined.
    while (!r.rcodes.empty() && (r.rcodes.back() == '\n' || r.rcodes.front() == ' ')) {
        if (r.rcodes.back() == '\n') r.rcodes.pop_back();
        if (!r.rcodes.empty() && r.rcodes.front() == ' ') r.rcodes.erase(0, 1);
    }
    return r;
}

void BM_DnsServerVsNsd(benchmark::State &state) {
    setup_once();
    if (!S.ok) {
        state.SkipWithError(S.why.c_str());
        return;
    }
    int names = (int)state.range(0);
    bool tcp = state.range(1) != 0;
    std::string file = query_file(names);
    // Same answers first: a sample spread over the names.
    int same = 0, asked = 0;
    // The step is 10 for 1,000 names and 100 for 10,000, so either way 100 names and 400 queries
    // are compared. names must be at least 100, or the step would be 0.
    for (int i = 0; i < names; i += names / 100) {
        std::string v = name_of(i) + ".vexo";
        // The same four kinds of query that query_file writes; type 1 is A and 28 is AAAA.
        struct {
            std::string n;
            uint16_t t;
        } qs[] = {{v, 1}, {"www." + v, 1}, {v, 28}, {"nope." + v, 1}};
        for (auto &q : qs) {
            asked++;
            std::string a = digest_answer(ask(S.our_port, q.n, q.t)), b = digest_answer(ask(S.nsd_port, q.n, q.t));
            if (a == b) same++;
            else fprintf(stderr, "differ: %s %u: ours %s, nsd %s\n", q.n.c_str(), q.t, a.c_str(), b.c_str());
        }
    }
    PerfResult ours, theirs;
    std::vector<double> ratios, our_qps, nsd_qps;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; round++) {
            ours = dnsperf(S.our_port, file, tcp);
            theirs = dnsperf(S.nsd_port, file, tcp);
            our_qps.push_back(ours.qps);
            nsd_qps.push_back(theirs.qps);
            // A round in which nsd gave no rate counts as ratio 0 and avoids a division by zero.
            ratios.push_back(theirs.qps > 0 ? ours.qps / theirs.qps : 0);
        }
        // Reports the nominal load time, 2 * 3 * 3 = 18 s, since UseManualTime takes the value set
        // here and measures nothing itself.
        state.SetIterationTime(2.0 * SECONDS * ROUNDS);
    }
    // Takes a copy, so sorting leaves the caller's values in round order. Of three rounds it picks
    // index 1.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    double ratio = median(ratios);
    double lo = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    double hi = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    state.counters["ours_qps"] = median(our_qps);
    state.counters["nsd_qps"] = median(nsd_qps);
    state.counters["ratio"] = ratio;
    state.counters["ratio_min"] = lo;
    state.counters["ratio_max"] = hi;
    state.counters["same_answers"] = asked ? (double)same / asked : 0;
    // The response codes are those of the last round, while the rates above cover all rounds.
    state.SetLabel(std::string(tcp ? "tcp" : "udp") + " ours[" + ours.rcodes + "] nsd[" + theirs.rcodes + "]");
    printf("dnsperf %s %d names: ours %.0f q/s, nsd %.0f q/s, ratio %.2f (rounds %.2f-%.2f)\n", tcp ? "tcp" : "udp",
           names, median(our_qps), median(nsd_qps), ratio, lo, hi);
    fflush(stdout);
}
// Four runs: both name counts, each over UDP (0) and TCP (1), against the same two server
// processes.
BENCHMARK(BM_DnsServerVsNsd)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    // A write to a closed pipe or socket then returns an error and does not end the process. The
    // forked servers inherit this setting.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after the last benchmark because the servers and stores are shared by all of them.
    teardown();
    return 0;
}
