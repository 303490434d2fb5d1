// Leaf certificates minted per second on one core against one root: a new P-256 key,
// the extensions and the root's signature, as the proxy does per TLS connection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "tls/ca.h"

namespace {

void BM_leaf_mint(benchmark::State &st) {
    char dir[] = "/tmp/bench_mintXXXXXX";
    if (!mkdtemp(dir)) {
        st.SkipWithError("no temporary directory");
        return;
    }
    ca_set_tld("vexo");
    ca_set_dir(dir);
    X509 *root = nullptr;
    EVP_PKEY *key = nullptr;
    if (!ca_root_ensure(&root, &key)) {
        st.SkipWithError("no root");
        return;
    }
    for (auto _ : st) {
        X509 *leaf = nullptr;
        EVP_PKEY *lk = nullptr;
        if (!ca_leaf_mint(root, key, "shop.vexo", &leaf, &lk)) st.SkipWithError("mint failed");
        benchmark::DoNotOptimize(leaf);
        X509_free(leaf);
        EVP_PKEY_free(lk);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
    X509_free(root);
    EVP_PKEY_free(key);
    std::string rm = std::string("rm -rf '") + dir + "'";
    if (system(rm.c_str()) != 0) st.SetLabel("temporary directory left behind");
}
BENCHMARK(BM_leaf_mint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
