// Admission of state ops into a zone store that already holds 10,000 names: owner-signed
// ops, and hot-key ops that carry a delegation certificate (two signature checks each).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns/zs.h"

namespace {

using bytes = std::vector<uint8_t>;

const int NAMES = 10000;

// Filled by the Fixture constructor and read by make_op and b_owner, so fixture() has to run
// before either; admit() calls it first.
uint8_t owner_sec[32], hot_sec[32], owner_pub[33], hot_pub[33], owner_h160[20];

// Gives every name the same owner, the hash of owner_pub. Ops signed with owner_sec, or with a hot
// key that owner_sec certified, therefore fit any name.
int b_owner(void *, const char *, uint8_t out[20]) {
    memcpy(out, owner_h160, 20);
    return 1;
}
// The hash depends on the height alone, so make_op and the store's own lookup through ORACLE agree
// on the hash of an anchor.
int b_header(void *, uint32_t h, uint8_t out[32]) {
    uint8_t b[4];
    zs_wle32(b, h);
    zs_sha256(b, 4, out);
    return 1;
}
// Far above the anchors used here, which are 100 for the fixture and 1001 upward for the measured
// ops.
uint32_t b_tip(void *) { return 10000000; }
uint32_t b_epoch(void *, const char *) { return 0; }
const zs_oracle ORACLE = {nullptr, b_owner, b_header, b_tip, b_epoch, nullptr, nullptr};

std::string name_of(int i) {
    char n[16];
    snprintf(n, sizeof n, "name%d", i);
    return n;
}

// Builds one signed put. A hot op first gets a certificate from the owner key and is then signed
// with the hot key; an owner op passes a certificate length of 0. The result is empty if the
// builder fails.
bytes make_op(int i, uint32_t anchor, bool hot) {
    std::string name = name_of(i);
    uint8_t hash[32];
    b_header(nullptr, anchor, hash);
    bytes cert(256);
    int cl = 0;
    if (hot) {
        cl = zs_cert_build_p2pkh((const uint8_t *)name.data(), name.size(), owner_sec, hot_pub,
                                 ZS_SCOPE_DNS, 20000000, cert.data(), cert.size());
    }
    // The value contains zero bytes, so its length is passed as 5 and must not be taken with
    // strlen.
    const char *value = "\x01\x0a\x00\x00\x01";
    bytes out(1024);
    int n = zs_state_op_build(ZS_PUT, name.c_str(), (const uint8_t *)"@\x01", 2,
                              (const uint8_t *)value, 5, anchor, hash, hot ? hot_sec : owner_sec,
                              hot ? hot_pub : owner_pub, hot ? 1 : 0, cert.data(), (size_t)cl,
                              out.data(), out.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

struct Fixture {
    char dir[64] = "/tmp/bench_dns_XXXXXX";
    std::string path;
    zs_state *st = nullptr;
    Fixture() {
        memset(owner_sec, 0x11, 32);
        memset(hot_sec, 0x22, 32);
        zs_pubkey(owner_sec, owner_pub);
        zs_pubkey(hot_sec, hot_pub);
        zs_hash160(owner_pub, 33, owner_h160);
        if (!mkdtemp(dir)) abort();
        path = std::string(dir) + "/dns-vxo.db";
        st = zs_state_open(path.c_str());
        // The names go in at anchor 100, lower than any anchor admit() uses, so the measured ops
        // are newer than what the store holds.
        for (int i = 0; i < NAMES; i++) {
            bytes op = make_op(i, 100, false);
            zs_state_admit(st, ORACLE, ZS_OP_MAX, ZS_SCOPE_DNS, op.data(), op.size(), nullptr, 0);
        }
    }
    ~Fixture() {
        zs_state_close(st);
        // SQLite may leave -wal and -shm files beside the database, and rmdir fails on a directory
        // that is not empty. The store is closed first.
        for (const char *s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
        rmdir(dir);
    }
};

Fixture &fixture() {
    // Built on first use and shared by both benchmarks, so the second one runs on the store as the
    // first one left it.
    static Fixture f;
    return f;
}

void admit(benchmark::State &state, bool hot) {
    Fixture &f = fixture();
    // Static, so it keeps rising across both benchmarks. At 6,000 iterations and 2,000 ops a
    // batch, the first run uses 1001 to 1003 and the next 1004 to 1006, and no op repeats an
    // earlier one.
    static uint32_t anchor = 1000;
    const int batch = 2000;
    std::vector<bytes> ops;
    size_t next = 0;
    int64_t admitted = 0;
    for (auto _ : state) {
        if (next == ops.size()) {
            state.PauseTiming();
            ops.clear();
            anchor++;
            // 7919 shares no factor with 10,000, so the 2,000 names of a batch are distinct and
            // scattered: 0, 7919, 5838 and so on. Signing happens while the timer is paused.
            for (int i = 0; i < batch; i++) ops.push_back(make_op((i * 7919) % NAMES, anchor, hot));
            next = 0;
            state.ResumeTiming();
        }
        const bytes &op = ops[next++];
        // Counts a result of 1 only, so admitted equals the iteration count when no op was turned
        // away.
        admitted += zs_state_admit(f.st, ORACLE, ZS_OP_MAX, ZS_SCOPE_DNS, op.data(), op.size(),
                                   nullptr, 0) == 1;
    }
    state.counters["admitted"] = (double)admitted;
    state.counters["ops/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_AdmitOwnerSigned(benchmark::State &state) { admit(state, false); }
void BM_AdmitHotKeyWithCert(benchmark::State &state) { admit(state, true); }

}  // namespace

BENCHMARK(BM_AdmitOwnerSigned)->Iterations(6000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitHotKeyWithCert)->Iterations(6000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
