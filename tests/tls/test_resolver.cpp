// The origin resolver's rules over zone views built from presentation text.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/test_util.h"
#include "tls/resolver.h"

namespace {

// These 64 hex digits are 32 bytes, the length a SHA-256 TLSA needs. They are compared as text
// with what vt::to_hex prints, so the spelling, letter case included, has to match its output.
const char *PIN = "d3027f5cbe0187dfd6fccdab5f5baf59bf3c4965de59c86106f06a7011ece633";

struct Zone {
    // The view starts zeroed, so count is 0 and the first record lands in recs[0]. Zone owns the
    // view and tests pass the raw pointer, so a Zone must outlive the calls that read it.
    std::unique_ptr<zone_view> z{new zone_view()};
    explicit Zone(const char *name = "shop") { snprintf(z->name, sizeof z->name, "%s", name); }
    Zone &add(const char *label, const char *type, const std::string &rdata) {
        // The record is built straight into the next unused slot, and count moves past it
        // afterwards. Returning *this lets a test chain its records in one statement.
        EXPECT_EQ(zone_build_rec(label, type, 300, rdata.c_str(), &z->recs[z->count]), 0)
            << label << " " << type << " " << rdata;
        z->count++;
        return *this;
    }
    // Built byte by byte: a pin of the wrong length can still arrive from a peer.
    Zone &tlsa(const char *label, const char *params = "3 1 1", const char *hex = PIN) {
        zone_record &r = z->recs[z->count++];
        memset(&r, 0, sizeof r);
        snprintf(r.label, sizeof r.label, "%s", label);
        r.type = DNS_T_TLSA;
        r.ttl = 300;
        unsigned u, s, m;
        // "3 1 1" becomes usage 3, selector 1 and matching type 1, the three bytes that lead the
        // rdata.
        EXPECT_EQ(sscanf(params, "%u %u %u", &u, &s, &m), 3);
        std::vector<uint8_t> rd = {(uint8_t)u, (uint8_t)s, (uint8_t)m};
        std::vector<uint8_t> data = vt::from_hex(hex);
        rd.insert(rd.end(), data.begin(), data.end());
        memcpy(r.rdata, rd.data(), rd.size());
        // The length is the three parameter bytes plus whatever the hex decodes to: 35 for PIN, 34
        // for a 31-byte pin, 3 for an empty one.
        r.rdlen = (uint16_t)rd.size();
        return *this;
    }
};

// A zone source for resolver_open_with: a fixed zone for one name, an owner flag.
struct Source {
    const zone_view *zone = nullptr;
    bool owned = true;
    // The result has three meanings: -1 when the name has no owner, 0 when there is no zone for
    // it, otherwise the record count. The comparison is exact, so "SHOP.vexo" can find the zone
    // "shop" only if the resolver lowers the name before it reads.
    static int read(void *ctx, const char *name, zone_view *out) {
        auto *s = (Source *)ctx;
        if (!s->owned) return -1;
        if (!s->zone || strcmp(name, s->zone->name) != 0) return 0;
        memcpy(out, s->zone, sizeof *out);
        return out->count;
    }
    // The two heights differ so that swapped outputs would show in the test.
    static void sync(void *, int64_t *node, int64_t *net) {
        *node = 120;
        *net = 130;
    }
};

// Sets a variable, or removes it when v is null, for the life of the object. Nested objects on one
// key unwind in reverse order, each putting back the value it found. The key pointer is kept and
// not copied, so it must outlive the object.
struct Env {
    const char *k;
    std::string old;
    bool had;
    Env(const char *key, const char *v) : k(key) {
        const char *o = getenv(key);
        had = o != nullptr;
        // The old value is copied because setenv may invalidate the pointer getenv returned. The
        // flag had keeps a variable set to an empty string apart from one that was not set.
        if (had) old = o;
        if (v) setenv(key, v, 1); else unsetenv(key);
    }
    ~Env() {
        if (had) setenv(k, old.c_str(), 1); else unsetenv(k);
    }
};

struct Res {
    Source src;
    // Members are initialised in the order they are declared, so src must stay above r, which is
    // given its address. The destructor closes the resolver while src still exists.
    resolver *r = resolver_open_with("vexo", Source::read, Source::sync, &src, nullptr);
    ~Res() { resolver_close(r); }
};

}  // namespace

// The last label must be the TLD, the one before it is the name, and everything further left is
// the sub-label with its dots: "a.b.shop.vexo" gives "shop" and "a.b". The TLD matches in any
// case, while the parts keep their spelling, as "Shop" and "Blog" show.
TEST(OriginSplit, NameAndSubLabel) {
    Res res;
    struct Case {
        const char *host;
        int ok;
        const char *name, *sub;
    } cases[] = {
        {"shop.vexo", 1, "shop", ""},         {"blog.shop.vexo", 1, "shop", "blog"},
        {"a.b.shop.vexo", 1, "shop", "a.b"},  {"Blog.Shop.VEXO", 1, "Shop", "Blog"},
        {"vexo", 0, "", ""},                  {".vexo", 0, "", ""},
        {"shop.vexo.com", 0, "", ""},         {"shopvexo", 0, "", ""},
    };
    for (auto &c : cases) {
        // Both buffers are emptied on each turn, so a result left by an earlier host cannot
        // satisfy the comparison.
        char name[64] = "", sub[128] = "";
        EXPECT_EQ(origin_split(c.host, res.r, name, sizeof name, sub, sizeof sub), c.ok) << c.host;
        if (c.ok) {
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(sub, c.sub);
        }
    }
    char name[64], sub[128];
    // A name of 64 characters needs 65 bytes with its terminator, one more than the buffer has.
    // The split must refuse it, since a shortened name would be a different name.
    std::string long_name = std::string(64, 'n') + ".vexo";
    EXPECT_EQ(origin_split(long_name.c_str(), res.r, name, sizeof name, sub, sizeof sub), 0);
    // The same limit for the sub-label: 128 characters and a terminator do not fit in 128 bytes.
    std::string long_sub = std::string(128, 's') + ".shop.vexo";
    EXPECT_EQ(origin_split(long_sub.c_str(), res.r, name, sizeof name, sub, sizeof sub), 0);
    // Here 251 characters plus ".shop" make 256 before the TLD. The sub-label would fit in the 300
    // bytes of big, so the refusal comes from a limit other than the caller's buffer.
    std::string prefix256 = std::string(251, 's') + ".shop.vexo";
    char big[300];
    EXPECT_EQ(origin_split(prefix256.c_str(), res.r, name, sizeof name, big, sizeof big), 0);
}

// Every special-purpose IPv4 block is refused at its first and last address; the shared
// address space and public neighbours of the blocks are served.
TEST(OriginFromZone, AddressFilter) {
    struct Case {
        const char *ip;
        int ok;
    } cases[] = {
        {"93.184.216.34", 1},   {"172.32.0.1", 1},      {"100.64.0.1", 1},       {"100.127.255.254", 1},
        {"172.15.255.1", 1},    {"1.1.1.1", 1},         {"192.0.1.255", 1},      {"192.0.3.0", 1},
        {"198.17.255.255", 1},  {"198.20.0.0", 1},      {"223.255.255.254", 1},  {"192.88.98.1", 1},
        {"0.0.0.0", 0},         {"0.1.2.3", 0},         {"0.255.255.255", 0},    {"10.0.0.5", 0},
        {"10.255.255.255", 0},  {"127.0.0.1", 0},       {"127.255.255.254", 0},  {"169.254.0.0", 0},
        {"169.254.1.1", 0},     {"172.16.0.0", 0},      {"172.20.0.1", 0},       {"172.31.255.255", 0},
        {"192.0.0.0", 0},       {"192.0.0.170", 0},     {"192.0.0.255", 0},      {"192.0.2.1", 0},
        {"192.31.196.1", 0},    {"192.52.193.1", 0},    {"192.88.99.1", 0},      {"192.168.1.10", 0},
        {"192.175.48.1", 0},    {"198.18.0.0", 0},      {"198.19.255.255", 0},   {"198.51.100.7", 0},
        {"203.0.113.10", 0},    {"224.0.0.1", 0},       {"239.255.255.250", 0},  {"240.0.0.1", 0},
        {"255.255.255.255", 0},
    };
    Res res;
    for (auto &c : cases) {
        Zone z;
        // Every case carries the same usable pin, which leaves the address as the only thing that
        // can decide the result.
        z.add("@", "A", c.ip).tlsa("_443._tcp");
        origin o{};
        EXPECT_EQ(origin_from_zone(z.z.get(), "", res.r, &o), c.ok) << c.ip;
        if (c.ok) {
            EXPECT_STREQ(o.addr, c.ip);
            EXPECT_EQ(o.port, 443);
            EXPECT_EQ(o.usage, 3);
            EXPECT_EQ(o.selector, 1);
            EXPECT_EQ(o.mtype, 1);
            EXPECT_EQ(o.len, 32u);
            EXPECT_EQ(vt::to_hex(o.data, 32), PIN);
        } else {
            // A refused address gives the same reason as a label with no A record at all.
            EXPECT_STREQ(o.reason, "no public A at the label");
        }
    }
}

// The same rule over IPv6: only global unicast space outside the special-purpose blocks.
TEST(OriginFromZone, AddressRuleForIPv6) {
    // Edges matter here too: 2001::/23 ends with 2001:1ff, so 2001:1ff::1 is refused and
    // 2001:200::1 is served. 4000::1 lies just past 2000::/3, the global unicast range.
    struct Case {
        const char *ip;
        int ok;
    } cases[] = {
        {"2606:2800:220:1::1", 1}, {"2a00:1450:4001::1", 1}, {"2001:4860::1", 1},   {"2001:200::1", 1},
        {"2400:cb00::1", 1},
        {"::", 0},                 {"::1", 0},               {"::ffff:93.184.216.34", 0},
        {"64:ff9b::5db8:d822", 0}, {"64:ff9b:1::1", 0},      {"100::1", 0},         {"2001::1", 0},
        {"2001:1ff::1", 0},        {"2001:db8::1", 0},       {"2002:5db8:d822::1", 0},
        {"2620:4f:8000::1", 0},    {"3fff::1", 0},           {"5f00::1", 0},        {"fc00::1", 0},
        {"fd12:3456::1", 0},       {"fe80::1", 0},           {"fec0::1", 0},        {"ff02::1", 0},
        {"4000::1", 0},
    };
    for (auto &c : cases) {
        uint8_t a[16];
        // A literal that does not parse stops the test, so the check below never reads an unfilled
        // array.
        ASSERT_EQ(inet_pton(AF_INET6, c.ip, a), 1) << c.ip;
        EXPECT_EQ(origin_addr_public(a, 16), c.ok) << c.ip;
    }
    uint8_t v4[4] = {93, 184, 216, 34};
    // The length selects the family, 4 bytes for IPv4 and 16 for IPv6. Another length or a null
    // pointer counts as not public.
    EXPECT_EQ(origin_addr_public(v4, 4), 1);
    EXPECT_EQ(origin_addr_public(v4, 3), 0);
    EXPECT_EQ(origin_addr_public(nullptr, 4), 0);
}

// The "3 1 2" case has a full 64-byte digest, so it is refused for its matching type and not for
// its length. The other cases change one parameter or the pin's length.
TEST(OriginFromZone, OnlyAThreeOneOnePinServes) {
    struct Case {
        const char *params, *hex;
        int ok;
    } cases[] = {
        {"3 1 1", PIN, 1},
        {"3 1 2", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                  "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 0},
        {"3 0 1", PIN, 0},
        {"2 1 1", PIN, 0},
        {"3 1 1", "d3027f5cbe0187dfd6fccdab5f5baf59bf3c4965de59c86106f06a7011ece6", 0},  // 31 bytes
        {"3 1 1", "", 0},
    };
    Res res;
    for (auto &c : cases) {
        Zone z;
        // The A record is public in each case, so a refusal can only come from the TLSA record,
        // which the reason confirms.
        z.add("@", "A", "93.184.216.34").tlsa("_443._tcp", c.params, c.hex);
        origin o{};
        EXPECT_EQ(origin_from_zone(z.z.get(), "", res.r, &o), c.ok) << c.params << " " << c.hex;
        if (!c.ok) {
            EXPECT_STREQ(o.reason, "no usable TLSA");
        }
    }
    Zone none;
    // The pin belongs to www while the apex is asked for, and a pin at another label does not
    // count.
    none.add("@", "A", "93.184.216.34").tlsa("_443._tcp.www");
    origin o{};
    EXPECT_EQ(origin_from_zone(none.z.get(), "", res.r, &o), 0);
    EXPECT_STREQ(o.reason, "no usable TLSA");
    // The label is looked up without regard to case.
    Zone upper;
    upper.add("WWW", "A", "93.184.216.34").tlsa("_443._TCP.Www");
    EXPECT_EQ(origin_from_zone(upper.z.get(), "www", res.r, &o), 1);
}

TEST(OriginFromZone, CnameChainsStayInsideTheZone) {
    Res res;
    origin o{};
    // The apex A, but the pin of the label that was asked for.
    Zone z;
    z.add("@", "A", "93.184.216.34").add("blog", "CNAME", "shop.vexo.").tlsa("_443._tcp.blog");
    EXPECT_EQ(origin_from_zone(z.z.get(), "blog", res.r, &o), 1);
    EXPECT_STREQ(o.addr, "93.184.216.34");
    Zone apex_pin_only;
    // The address is reachable through the CNAME, but blog has no pin of its own and the apex's
    // pin is no substitute.
    apex_pin_only.add("@", "A", "93.184.216.34").add("blog", "CNAME", "shop.vexo").tlsa("_443._tcp");
    EXPECT_EQ(origin_from_zone(apex_pin_only.z.get(), "blog", res.r, &o), 0);

    // Four CNAMEs reach the A; five do not.
    Zone four;
    // The chain is blog, a, b, c, d. Its targets are written as a bare label, as a full name, and
    // as a full name in mixed case with a trailing dot, and all of them must map to labels of this
    // zone.
    four.add("blog", "CNAME", "a").add("a", "CNAME", "b.shop.vexo").add("b", "CNAME", "c.SHOP.vexo.")
        .add("c", "CNAME", "d").add("d", "A", "93.184.216.35").tlsa("_443._tcp.blog");
    EXPECT_EQ(origin_from_zone(four.z.get(), "blog", res.r, &o), 1);
    EXPECT_STREQ(o.addr, "93.184.216.35");
    Zone five;
    five.add("blog", "CNAME", "a").add("a", "CNAME", "b").add("b", "CNAME", "c").add("c", "CNAME", "d")
        .add("d", "CNAME", "e").add("e", "A", "93.184.216.35").tlsa("_443._tcp.blog");
    EXPECT_EQ(origin_from_zone(five.z.get(), "blog", res.r, &o), 0);
    EXPECT_STREQ(o.reason, "no public A at the label");
    Zone loop;
    // A CNAME that points at itself must end in a refusal and not in an endless walk.
    loop.add("blog", "CNAME", "blog").tlsa("_443._tcp.blog");
    EXPECT_EQ(origin_from_zone(loop.z.get(), "blog", res.r, &o), 0);

    // "xshop.vexo" ends with the zone's name but not at a label boundary, and "shop.vexo.com" only
    // begins with it. The apex has a public A, so mistaking either for the apex would give 1.
    for (const char *outside : {"example.com", "example.com.", "shop.vexo.com", "other.vexo", "xshop.vexo"}) {
        Zone out;
        out.add("blog", "CNAME", outside).add("@", "A", "93.184.216.34").tlsa("_443._tcp.blog");
        EXPECT_EQ(origin_from_zone(out.z.get(), "blog", res.r, &o), 0) << outside;
    }
    // Without a resolver no CNAME is followed.
    EXPECT_EQ(origin_from_zone(z.z.get(), "blog", nullptr, &o), 0);
    Zone direct;
    // A direct A record needs no TLD to compare with, so a null resolver is enough here.
    direct.add("www", "A", "93.184.216.34").tlsa("_443._tcp.www");
    EXPECT_EQ(origin_from_zone(direct.z.get(), "www", nullptr, &o), 1);
    // A private address behind a CNAME is refused like a direct one.
    Zone priv;
    priv.add("blog", "CNAME", "lan").add("lan", "A", "192.168.0.7").tlsa("_443._tcp.blog");
    EXPECT_EQ(origin_from_zone(priv.z.get(), "blog", res.r, &o), 0);
}

TEST(ResolverResolve, OwnerZoneReasonsAndPortOverride) {
    // Both variables are removed first, so settings in the shell that runs the tests cannot change
    // the expected port.
    Env a("VEXONET_TLS_ALLOW_LOCAL_ORIGIN", nullptr), p("VEXONET_ORIGIN_PORT", nullptr);
    Res res;
    Zone z;
    z.add("@", "A", "93.184.216.34").tlsa("_443._tcp").add("www", "A", "127.0.0.1").tlsa("_443._tcp.www");
    // The source reads this pointer on each call, so the zone can be attached after the resolver
    // was opened.
    res.src.zone = z.z.get();
    origin o;
    EXPECT_EQ(resolver_resolve("SHOP.vexo", &o, res.r), 1);
    EXPECT_STREQ(o.addr, "93.184.216.34");
    EXPECT_EQ(o.port, 443);
    EXPECT_EQ(resolver_resolve("www.shop.vexo", &o, res.r), 0);
    EXPECT_STREQ(o.reason, "no public A at the label");
    EXPECT_EQ(resolver_resolve("blog.shop.vexo", &o, res.r), 0);
    EXPECT_STREQ(o.reason, "no public A at the label");
    EXPECT_EQ(resolver_resolve("other.vexo", &o, res.r), 0);
    EXPECT_STREQ(o.reason, "no zone");
    EXPECT_EQ(resolver_resolve("example.com", &o, res.r), 0);
    EXPECT_EQ(resolver_resolve("shop.vexo", &o, nullptr), 0);

    {
        // The port override needs both variables. It changes the port alone and leaves the address
        // rule as it is.
        Env a1("VEXONET_TLS_ALLOW_LOCAL_ORIGIN", "1"), p1("VEXONET_ORIGIN_PORT", "8443");
        EXPECT_EQ(resolver_resolve("shop.vexo", &o, res.r), 1);
        EXPECT_EQ(o.port, 8443);
        EXPECT_EQ(resolver_resolve("www.shop.vexo", &o, res.r), 0);  // loopback stays refused
        // 70000 is above the largest port, 65535, so the override is ignored and the port falls
        // back to 443.
        Env p2("VEXONET_ORIGIN_PORT", "70000");
        EXPECT_EQ(resolver_resolve("shop.vexo", &o, res.r), 1);
        EXPECT_EQ(o.port, 443);
        // The whole value must be a number: "8443x" is not read as 8443.
        Env p3("VEXONET_ORIGIN_PORT", "8443x");
        EXPECT_EQ(resolver_resolve("shop.vexo", &o, res.r), 1);
        EXPECT_EQ(o.port, 443);
    }
    {
        // An empty value counts as switched off, so the valid port beside it has no effect.
        Env a1("VEXONET_TLS_ALLOW_LOCAL_ORIGIN", ""), p1("VEXONET_ORIGIN_PORT", "8443");
        EXPECT_EQ(resolver_resolve("shop.vexo", &o, res.r), 1);
        EXPECT_EQ(o.port, 443);
    }

    // The source now answers -1 although its zone is still set, and the reason changes from "no
    // zone" to "no owner".
    res.src.owned = false;
    EXPECT_EQ(resolver_resolve("shop.vexo", &o, res.r), 0);
    EXPECT_STREQ(o.reason, "no owner");

    int64_t node = 0, net = 0;
    resolver_sync(res.r, &node, &net);
    EXPECT_EQ(node, 120);
    EXPECT_EQ(net, 130);
    // Without a resolver both outputs are written as 0, replacing the 120 and 130 of the call
    // before.
    resolver_sync(nullptr, &node, &net);
    EXPECT_EQ(node, 0);
    EXPECT_EQ(net, 0);
}
