#include <cstdio>

#include "tls/src/resolver.h"

// The chain db and zone store come from the DNS plane; until its handles are in this
// tree the gateway has no resolver to open.
resolver *resolver_open(const char *tld, const char *store_path, const char *chain_path) {
    if (!tld || !*tld || !store_path || !chain_path) return nullptr;
    fprintf(stderr, "resolver: the DNS plane's zone store is not built in\n");
    return nullptr;
}
