// Own SHA-256 against OpenSSL's on 64-byte and 16 KiB inputs, in one run.
// OpenSSL appears three ways: its one-shot, EVP with a fetched digest and a reused context,
// and the low-level block API (deprecated but its leanest path).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "ground/sm_hash.h"

namespace {

// Deterministic filler, so each run hashes the same bytes: index 0 gives 7, index 1 gives 138, and
// index 2 gives 269, which the cast wraps to 13.
std::vector<uint8_t> input(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 131 + 7);
    return v;
}

// Shared body for the one-shot benchmarks. The backend choice outlives the call, so the current
// one is saved first and put back at the end; otherwise BM_own, which asks for the current backend
// when it runs, could measure whatever an earlier benchmark had set.
void run_own(benchmark::State &st, int impl) {
    int saved = sha256_impl_current();
    if (!sha256_set_impl(impl)) {
        st.SkipWithError("backend unavailable on this processor");
        return;
    }
    auto v = input((size_t)st.range(0));
    uint8_t d[32];
    for (auto _ : st) {
        sha256(v.data(), v.size(), d);
        benchmark::DoNotOptimize(d);
        // Feeding the digest back into the input makes each hash depend on the one before, so
        // rounds can be neither overlapped nor dropped as repeats. The other benchmarks here do
        // the same, which keeps the figures comparable.
        v[0] = d[0];
    }
    st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
    sha256_set_impl(saved);
}

void BM_own(benchmark::State &st) { run_own(st, sha256_impl_current()); }
void BM_own_portable(benchmark::State &st) { run_own(st, SHA256_IMPL_PORTABLE); }

// Times init, update and final together, with a fresh context on the stack each round. The update
// takes a 32-bit length, hence the cast; both sizes used here fit easily.
void BM_own_streaming(benchmark::State &st) {
    auto v = input((size_t)st.range(0));
    uint8_t d[32];
    for (auto _ : st) {
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, v.data(), (uint32_t)v.size());
        sha256_final(&c, d);
        benchmark::DoNotOptimize(d);
        v[0] = d[0];
    }
    st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void BM_openssl_oneshot(benchmark::State &st) {
    auto v = input((size_t)st.range(0));
    uint8_t d[32];
    for (auto _ : st) {
        SHA256(v.data(), v.size(), d);
        benchmark::DoNotOptimize(d);
        v[0] = d[0];
    }
    st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void BM_openssl_evp(benchmark::State &st) {
    auto v = input((size_t)st.range(0));
    // The digest is fetched and the context allocated once, outside the loop, so neither cost is
    // timed. Both are released after the loop.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t d[32];
    unsigned len = 0;
    for (auto _ : st) {
        // A finalized context takes no more data until it is initialized again, so this call is
        // needed for each message.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, v.data(), v.size());
        EVP_DigestFinal_ex(ctx, d, &len);
        benchmark::DoNotOptimize(d);
        v[0] = d[0];
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

void BM_openssl_lowlevel(benchmark::State &st) {
    auto v = input((size_t)st.range(0));
    uint8_t d[32];
    for (auto _ : st) {
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Update(&c, v.data(), v.size());
        SHA256_Final(d, &c);
        benchmark::DoNotOptimize(d);
        v[0] = d[0];
    }
    st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}

}  // namespace

BENCHMARK(BM_own)->Arg(64)->Arg(16384);
BENCHMARK(BM_own_streaming)->Arg(64)->Arg(16384);
BENCHMARK(BM_own_portable)->Arg(64)->Arg(16384);
BENCHMARK(BM_openssl_oneshot)->Arg(64)->Arg(16384);
BENCHMARK(BM_openssl_evp)->Arg(64)->Arg(16384);
BENCHMARK(BM_openssl_lowlevel)->Arg(64)->Arg(16384);
BENCHMARK_MAIN();
