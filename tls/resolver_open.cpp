#include <new>

#include "dns/dns_state.h"
#include "dns/zs.h"
#include "tls/resolver.h"

namespace {

// The gateway's own connections to the chain db and the zone store; the resolver's mutex
// keeps them to one thread at a time.
struct plane {
    dns_chain *chain;
    zs_state *store;
    zs_oracle oracle;
};

// Only rows of the name's current ownership are read, so a sold name never sends
// browsers to its former owner's origin.
int plane_zone(void *ctx, const char *name, zone_view *out) {
    plane *p = (plane *)ctx;
    return dns_zone_current(p->store, p->oracle, name, out);
}

void plane_sync(void *ctx, int64_t *node, int64_t *net) {
    dns_chain_sync(((plane *)ctx)->chain, node, net);
}

void plane_close(void *ctx) {
    plane *p = (plane *)ctx;
    dns_chain_close(p->chain);
    zs_state_close(p->store);
    delete p;
}

}  // namespace

resolver *resolver_open(const char *tld, const char *store_path, const char *chain_path) {
    if (!tld || !*tld || !store_path || !chain_path) return nullptr;
    dns_chain *chain = dns_chain_open(chain_path);
    if (!chain) return nullptr;
    zs_state *store = zs_state_open(store_path);
    if (!store) {
        dns_chain_close(chain);
        return nullptr;
    }
    plane *p = new (std::nothrow) plane{chain, store, {}};
    if (!p) {
        dns_chain_close(chain);
        zs_state_close(store);
        return nullptr;
    }
    dns_chain_oracle(&p->oracle, chain);
    resolver *r = resolver_open_with(tld, plane_zone, plane_sync, p, plane_close);
    if (!r) plane_close(p);
    return r;
}
