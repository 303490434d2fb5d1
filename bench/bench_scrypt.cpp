// Scrypt proof-of-work hash (N = 1024, r = 1, p = 1, 80-byte header, 32-byte output): the
// program's own implementation, per ROMix backend, against OpenSSL's EVP_PBE_scrypt with the
// same parameters, one thread each. Compare the items_per_second columns.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "indexer/pow.h"

// The backend chosen on first use, before any benchmark switches it.
static const int g_default = scrypt_impl_current();

static void header(uint8_t h[80], uint64_t i) {
    for (int k = 0; k < 80; k++) h[k] = (uint8_t)(k * 31 + 7);
    memcpy(h + 76, &i, 4);
}

static void BM_OwnScrypt(benchmark::State &st) {
    int impl = (int)st.range(0);
    if (!scrypt_set_impl(impl)) {
        st.SkipWithError("backend not available on this processor");
        return;
    }
    uint8_t h[80], out[32];
    uint64_t i = 0;
    for (auto _ : st) {
        header(h, i++);
        idx_pow_hash(h, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
    st.SetLabel(impl == SCRYPT_IMPL_SCALAR ? "scalar" : impl == SCRYPT_IMPL_SSE2 ? "sse2" : "avx512vl");
}
BENCHMARK(BM_OwnScrypt)->Arg(SCRYPT_IMPL_SCALAR)->Arg(SCRYPT_IMPL_SSE2)->Arg(SCRYPT_IMPL_AVX512);

// What the node runs: the backend chosen for this processor.
static void BM_OwnScryptDefault(benchmark::State &st) {
    scrypt_set_impl(g_default);
    uint8_t h[80], out[32];
    uint64_t i = 0;
    for (auto _ : st) {
        header(h, i++);
        idx_pow_hash(h, out);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_OwnScryptDefault);

// Four headers per call (what a batch of headers can use).
static void BM_OwnScryptX4(benchmark::State &st) {
    scrypt_set_impl(g_default);
    uint8_t h[4][80], out[4][32];
    const uint8_t *in[4] = {h[0], h[1], h[2], h[3]};
    uint8_t *o[4] = {out[0], out[1], out[2], out[3]};
    uint64_t i = 0;
    for (auto _ : st) {
        for (int k = 0; k < 4; k++) header(h[k], i++);
        scrypt_r1p1_x4(in, 80, IDX_POW_N, o, 32);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 4);
}
BENCHMARK(BM_OwnScryptX4);

// Batches on each backend.
static void BM_OwnScryptX4Impl(benchmark::State &st) {
    int impl = (int)st.range(0);
    if (!scrypt_set_impl(impl)) {
        st.SkipWithError("backend not available on this processor");
        return;
    }
    uint8_t h[4][80], out[4][32];
    const uint8_t *in[4] = {h[0], h[1], h[2], h[3]};
    uint8_t *o[4] = {out[0], out[1], out[2], out[3]};
    uint64_t i = 0;
    for (auto _ : st) {
        for (int k = 0; k < 4; k++) header(h[k], i++);
        idx_pow_hash_x4(in, o);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 4);
    st.SetLabel(impl == SCRYPT_IMPL_SCALAR ? "scalar" : impl == SCRYPT_IMPL_AVX2 ? "avx2" : "avx512");
}
BENCHMARK(BM_OwnScryptX4Impl)->Arg(SCRYPT_IMPL_SCALAR)->Arg(SCRYPT_IMPL_AVX2)->Arg(SCRYPT_IMPL_AVX512);

static void BM_OpenSslScrypt(benchmark::State &st) {
    uint8_t h[80], out[32];
    uint64_t i = 0;
    for (auto _ : st) {
        header(h, i++);
        if (EVP_PBE_scrypt((const char *)h, 80, h, 80, 1024, 1, 1, 0, out, 32) != 1) {
            st.SkipWithError("EVP_PBE_scrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_OpenSslScrypt);

BENCHMARK_MAIN();
