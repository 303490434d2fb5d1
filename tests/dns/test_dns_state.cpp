// DNS records on the signed state: key and value vectors, publishing through admission over a
// fake chain, zone views, the digest against an independent recomputation, the sweep, and
// the owner-current read that every resolver answers from.
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "dns/dns_state.h"
#include "zs_fixture.h"

using namespace zt;

namespace {

struct Pub {
    vt::TempDir dir;
    std::string path = dir.path + "/dns-vxo.db";
    zs_state *st = zs_state_open(path.c_str());
    FakeChain chain;
    Key owner = key(0);
    dns_signer sg{owner.sec.data(), owner.pub.data(), 0, nullptr, 0};
    char err[128] = "";
    static zone_view view;
    Pub() { chain.owners["shop"] = owner.h160; }
    ~Pub() { zs_state_close(st); }
    int put(const char *label, const char *type, uint32_t ttl, const char *rdata,
            const char *name = "shop") {
        zone_record r;
        if (zone_build_rec(label, type, ttl, rdata, &r) != 0) return -99;
        err[0] = 0;
        return dns_state_put(st, chain.oracle(), name, &r, &sg, err, sizeof err);
    }
    int del(const char *label, uint16_t type, const char *name = "shop") {
        zone_record r;
        zone_build_rec(label, "A", 0, "", &r);
        err[0] = 0;
        return dns_state_del(st, chain.oracle(), name, &r, type, &sg, err, sizeof err);
    }
    int zone(const char *name = "shop") { return dns_state_zone(st, name, &view); }
    std::string digest(const char *name = "shop") {
        uint8_t d[32];
        dns_state_digest(st, name, d);
        return vt::to_hex(d, 32);
    }
    uint32_t anchor_of(const std::string &name, const Bytes &key) {
        uint8_t *op = nullptr;
        size_t n = 0;
        if (!zs_state_get(st, name.c_str(), key.data(), key.size(), &op, &n)) return 0;
        zs_op p;
        uint32_t a = zs_state_op_parse(op, n, &p) ? p.anchor : 0;
        free(op);
        return a;
    }
};
zone_view Pub::view;

Bytes key_of(const char *label, uint16_t type) {
    Bytes k(96);
    int n = dns_key_pack(label, type, k.data(), k.size());
    k.resize(n > 0 ? (size_t)n : 0);
    return k;
}

}  // namespace

TEST(DnsRecords, KeyAndValueVectors) {
    EXPECT_EQ(vt::to_hex(key_of(nullptr, 1)), "0001");
    EXPECT_EQ(vt::to_hex(key_of("", 1)), "0001");
    EXPECT_EQ(vt::to_hex(key_of("www", 28)), "777777001c");
    EXPECT_EQ(vt::to_hex(key_of("WwW", 28)), "777777001c");
    EXPECT_EQ(vt::to_hex(key_of("_443._TCP", 52)), vt::to_hex(key_of("_443._tcp", 52)));
    EXPECT_EQ(key_of(std::string(63, 'a').c_str(), 1).size(), 65u);
    uint8_t k[96];
    EXPECT_EQ(dns_key_pack(std::string(64, 'a').c_str(), 1, k, sizeof k), -1);
    EXPECT_EQ(dns_key_pack("www", 1, k, 4), -1);
    char label[64];
    uint16_t type = 0;
    ASSERT_EQ(dns_key_unpack(vt::from_hex("777777001c").data(), 5, label, &type), 1);
    EXPECT_STREQ(label, "www");
    EXPECT_EQ(type, 28);
    Bytes long_key(66, 'a');
    EXPECT_EQ(dns_key_unpack(long_key.data(), long_key.size(), label, &type), 0);

    struct V {
        uint32_t ttl;
        std::string rdata_hex, value_hex;
    } vectors[] = {
        {300, "0a000001", "fd2c010a000001"},
        {252, "01", "fc01"},
        {253, "01", "fdfd0001"},
        {65536, "01", "fe0000010001"},
        {0xFFFFFFFFu, "01", "feffffffff01"},
    };
    for (auto &v : vectors) {
        Bytes rd = vt::from_hex(v.rdata_hex);
        uint8_t out[600];
        int n = dns_payload_pack(v.ttl, rd.data(), rd.size(), out, sizeof out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(vt::to_hex(out, (size_t)n), v.value_hex);
        uint32_t ttl;
        const uint8_t *p;
        size_t pn;
        ASSERT_EQ(dns_payload_unpack(out, (size_t)n, &ttl, &p, &pn), 1);
        EXPECT_EQ(ttl, v.ttl);
        EXPECT_EQ(vt::to_hex(p, pn), v.rdata_hex);
    }
    uint8_t out[600];
    Bytes rd512(512, 7);
    EXPECT_EQ(dns_payload_pack(3600, rd512.data(), 512, out, sizeof out), 3 + 512);
    EXPECT_EQ(dns_payload_pack(3600, rd512.data(), 0, out, sizeof out), -1);
    EXPECT_EQ(dns_payload_pack(3600, rd512.data(), 512, out, 514), -1);
    Bytes rd513(513, 7);
    EXPECT_EQ(dns_payload_pack(1, rd513.data(), 513, out, sizeof out), -1);
    // Non-minimal TTL varints and empty rdata do not read.
    EXPECT_EQ(dns_payload_unpack(vt::from_hex("fd0a0001").data(), 4, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(dns_payload_unpack(vt::from_hex("0a").data(), 1, nullptr, nullptr, nullptr), 0);
}

TEST(DnsRecords, OnChainForm) {
    zone_record r;
    ASSERT_EQ(zone_build_rec("www", "A", 300, "1.2.3.4", &r), 0);
    uint8_t buf[600];
    int n = dns_rec_encode(&r, buf, sizeof buf);
    EXPECT_EQ(vt::to_hex(buf, (size_t)n), "ff564ed803777777" "01" "fd2c01" "01020304");
    EXPECT_EQ(dns_rec_escape_hatchable(&r), 1);
    EXPECT_EQ(dns_rec_encode(&r, buf, 3), -1);
    EXPECT_EQ(dns_rec_encode(&r, buf, (size_t)n - 1), -1);
    zone_record back;
    ASSERT_EQ(dns_rec_decode(buf, (size_t)n, &back), 1);
    EXPECT_STREQ(back.label, "www");
    EXPECT_EQ(back.type, 1);
    EXPECT_EQ(back.ttl, 300u);
    EXPECT_EQ(back.rdlen, 4);
    buf[3] = 0xD9;
    EXPECT_EQ(dns_rec_decode(buf, (size_t)n, &back), 0);
    // A long TXT fits the gossip but not a chain output.
    ASSERT_EQ(zone_build_rec("", "TXT", 3600, std::string(255, 'x').c_str(), &r), 0);
    EXPECT_EQ(dns_rec_escape_hatchable(&r), 0);
}

TEST(DnsRecords, PublishReadBackAndReplace) {
    Pub p;
    ASSERT_EQ(p.put("WWW", "A", 300, "1.2.3.4"), 1) << p.err;
    ASSERT_EQ(p.put("@", "AAAA", 60, "::1"), 1) << p.err;
    ASSERT_EQ(p.zone(), 2);
    // Key order: the apex first, then www; labels come back folded.
    EXPECT_STREQ(Pub::view.recs[0].label, "");
    EXPECT_EQ(Pub::view.recs[0].type, 28);
    EXPECT_STREQ(Pub::view.recs[1].label, "www");
    EXPECT_EQ(Pub::view.recs[1].ttl, 300u);
    EXPECT_EQ(vt::to_hex(Pub::view.recs[1].rdata, Pub::view.recs[1].rdlen), "01020304");
    EXPECT_STREQ(Pub::view.name, "shop");
    EXPECT_EQ(Pub::view.serial, 0u);

    // The same key again needs a higher anchor.
    EXPECT_EQ(p.put("www", "A", 300, "5.6.7.8"), 0);
    EXPECT_STREQ(p.err, "anchor does not raise the key (rate limit)");
    p.chain.tip++;
    ASSERT_EQ(p.put("www", "A", 300, "5.6.7.8"), 1) << p.err;
    ASSERT_EQ(p.zone(), 2);
    EXPECT_EQ(vt::to_hex(Pub::view.recs[1].rdata, 4), "05060708");

    // A DEL for the lower-case label removes the upper-case publication; the zone shows one
    // record while the digest covers both rows.
    p.chain.tip++;
    ASSERT_EQ(p.del("www", 1), 1) << p.err;
    EXPECT_EQ(p.zone(), 1);
    auto rows = [&] {
        sqlite3_stmt *s;
        sqlite3_prepare_v2(zs_state_db(p.st), "SELECT COUNT(*) FROM st_rows WHERE name='shop'", -1, &s,
                           nullptr);
        sqlite3_step(s);
        int n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return n;
    };
    EXPECT_EQ(rows(), 2);

    // A record with no rdata is a DEL of its label and type.
    p.chain.tip++;
    zone_record r;
    zone_build_rec("@", "AAAA", 0, "", &r);
    ASSERT_EQ(dns_state_put(p.st, p.chain.oracle(), "shop", &r, &p.sg, p.err, sizeof p.err), 1);
    EXPECT_EQ(p.zone(), 0);

    // 512 bytes of rdata with a TTL of 3600: a 515-byte value, admitted.
    p.chain.tip++;
    zone_record big;
    memset(&big, 0, sizeof big);
    big.type = 65280;
    big.ttl = 3600;
    big.rdlen = 512;
    memset(big.rdata, 0xAB, 512);
    ASSERT_EQ(dns_state_put(p.st, p.chain.oracle(), "shop", &big, &p.sg, p.err, sizeof p.err), 1) << p.err;
    EXPECT_EQ(dns_rec_escape_hatchable(&big), 0);
    ASSERT_EQ(p.zone(), 1);
    EXPECT_EQ(Pub::view.recs[0].rdlen, 512);

    // A zone view of an invalid name is empty.
    EXPECT_EQ(dns_state_zone(p.st, "Shop", &Pub::view), 0);
    EXPECT_EQ(Pub::view.count, 0);
    EXPECT_EQ(dns_state_zone(p.st, "", &Pub::view), 0);
}

TEST(DnsRecords, AnchorsAndRefusals) {
    Pub p;
    Bytes apex_a = key_of("", 1);
    // Tip 3: anchored at the tip; tip 7: six below.
    p.chain.tip = 3;
    ASSERT_EQ(p.put("@", "A", 1, "1.2.3.4"), 1) << p.err;
    EXPECT_EQ(p.anchor_of("shop", apex_a), 3u);
    p.chain.tip = 10;
    ASSERT_EQ(p.put("@", "A", 1, "1.2.3.5"), 1) << p.err;
    EXPECT_EQ(p.anchor_of("shop", apex_a), 4u);
    // Never below the start of the current ownership (the floor every node holds for it).
    p.chain.tip = 1000;
    p.chain.epochs["shop"] = 998;
    ASSERT_EQ(p.put("@", "A", 1, "1.2.3.6"), 1) << p.err;
    EXPECT_EQ(p.anchor_of("shop", apex_a), 998u);

    // No block hash at the anchor.
    p.chain.tip = 2000;
    p.chain.hashes[1994] = Bytes();
    EXPECT_EQ(p.put("@", "A", 1, "1.2.3.4"), -3);
    EXPECT_STREQ(p.err, "no usable anchor (chain not synced?)");
    // A label of 63 bytes is the longest; a record whose label fills its field is refused.
    zone_record r;
    memset(&r, 0, sizeof r);
    memset(r.label, 'a', 63);
    r.type = 1;
    r.rdlen = 4;
    p.chain.tip = 3000;
    ASSERT_EQ(dns_state_put(p.st, p.chain.oracle(), "shop", &r, &p.sg, p.err, sizeof p.err), 1) << p.err;
    memset(r.label, 'a', sizeof r.label);
    EXPECT_EQ(dns_state_put(p.st, p.chain.oracle(), "shop", &r, &p.sg, p.err, sizeof p.err), -3);
    EXPECT_STREQ(p.err, "label too long");
    EXPECT_EQ(dns_state_del(p.st, p.chain.oracle(), "shop", &r, 1, &p.sg, p.err, sizeof p.err), -3);
    // Admission's refusals come back with their reasons.
    EXPECT_EQ(p.put("@", "A", 1, "1.2.3.4", "nobody"), 0);
    EXPECT_STREQ(p.err, "name unowned");
    p.chain.owners["other"] = key(1).h160;
    EXPECT_EQ(p.put("@", "A", 1, "1.2.3.4", "other"), 0);
    EXPECT_STREQ(p.err, "signer is not the owner");
    EXPECT_EQ(p.put("@", "A", 1, "1.2.3.4", "Bad"), -3);
    EXPECT_STREQ(p.err, "op build failed");
    // CLEAR wipes what is anchored below it.
    p.chain.tip = 3100;
    ASSERT_EQ(dns_state_clear(p.st, p.chain.oracle(), "shop", &p.sg, p.err, sizeof p.err), 1) << p.err;
    EXPECT_EQ(p.zone(), 0);
    EXPECT_EQ(zs_state_floor(p.st, "shop"), 3094u);
}

TEST(DnsRecords, DigestMatchesAnIndependentRecomputation) {
    Pub p;
    ASSERT_EQ(p.put("@", "A", 1, "1.2.3.4"), 1);
    ASSERT_EQ(p.put("www", "A", 1, "1.2.3.4"), 1);
    ASSERT_EQ(p.put("mail", "MX", 1, "10 mx.example"), 1);
    p.chain.tip = 1010;
    ASSERT_EQ(p.del("www", 1), 1);
    ASSERT_EQ(dns_state_clear(p.st, p.chain.oracle(), "shop", &p.sg, p.err, sizeof p.err), 1);
    p.chain.tip = 1020;
    ASSERT_EQ(p.put("blog", "AAAA", 1, "::2"), 1);
    auto script = [&](const char *name) {
        auto r = vt::run_cmd({"/usr/bin/python3", VEXONET_SOURCE_DIR "/tests/dns/zone_digest.py", p.path, name}, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 64);
    };
    EXPECT_EQ(p.digest(), script("shop"));
    // A name without a row: floor 0, no CLEAR, no rows.
    EXPECT_EQ(p.digest("none"), script("none"));
    uint8_t d[32];
    uint8_t zeros[36] = {};
    zs_sha256(zeros, 36, d);
    EXPECT_EQ(p.digest("none"), vt::to_hex(d, 32));
}

TEST(DnsRecords, SameOpsInOtherOrdersGiveEqualDigests) {
    // The ops of one publisher: anchors rise over the chain, a CLEAR in the middle.
    FakeChain chain;
    chain.owners["shop"] = key(0).h160;
    chain.tip = 2000;
    std::vector<Bytes> ops;
    auto value = [](uint32_t ttl, const std::string &rd_hex) {
        Bytes rd = vt::from_hex(rd_hex), v(600);
        int n = dns_payload_pack(ttl, rd.data(), rd.size(), v.data(), v.size());
        v.resize((size_t)n);
        return v;
    };
    for (uint32_t a : {100u, 110u, 120u, 130u}) {
        OpSpec s;
        s.key = key_of("www", 1);
        s.value = value(a, "01020304");
        s.anchor = a;
        ops.push_back(op(s));
        s.key = key_of("", 28);
        s.value = value(a, "00000000000000000000000000000001");
        s.anchor = a + 1;
        ops.push_back(op(s));
    }
    ops.push_back(clear("shop", 115));
    OpSpec d;
    d.kind = ZS_DEL;
    d.key = key_of("www", 1);
    d.value.clear();
    d.anchor = 140;
    ops.push_back(op(d));
    std::string first;
    std::mt19937 rng(7);
    for (int round = 0; round < 6; round++) {
        vt::TempDir dir;
        zs_state *st = zs_state_open((dir.path + "/s.db").c_str());
        std::vector<Bytes> order = ops;
        if (round == 1) std::reverse(order.begin(), order.end());
        if (round > 1) std::shuffle(order.begin(), order.end(), rng);
        // Anything refused in one pass (below a later floor, not raising its key) stays refused.
        for (int pass = 0; pass < 2; pass++)
            for (auto &o : order) zs_state_admit(st, chain.oracle(), ZS_OP_MAX, ZS_SCOPE_DNS, o.data(), o.size(), nullptr, 0);
        uint8_t dg[32];
        dns_state_digest(st, "shop", dg);
        if (round == 0)
            first = vt::to_hex(dg, 32);
        else
            EXPECT_EQ(vt::to_hex(dg, 32), first) << "round " << round;
        static zone_view z;
        EXPECT_EQ(dns_state_zone(st, "shop", &z), 1) << "round " << round;  // the last AAAA
        zs_state_close(st);
    }
}

// Fault: the daily sweep looked only at the first 256 names.
TEST(DnsRecords, SweepWalksEveryName) {
    Pub p;
    const int N = 600;
    char name[16];
    for (int i = 0; i < N; i++) {
        snprintf(name, sizeof name, "n%04d", i);
        p.chain.owners[name] = p.owner.h160;
        ASSERT_EQ(p.put("@", "A", 1, "1.2.3.4", name), 1) << name << " " << p.err;
    }
    // Every name from the 300th on lapses; the first 256 stay owned.
    for (int i = 300; i < N; i++) {
        snprintf(name, sizeof name, "n%04d", i);
        p.chain.owners.erase(name);
    }
    p.chain.owners.erase("n0010");
    EXPECT_EQ(dns_state_sweep(p.st, p.chain.oracle()), N - 300 + 1);
    int left = zs_state_names(p.st, [](void *, const char *) { return 1; }, nullptr);
    EXPECT_EQ(left, 299);
    EXPECT_EQ(p.zone("n0599"), 0);
    EXPECT_EQ(p.zone("n0299"), 1);
    EXPECT_EQ(dns_state_sweep(p.st, p.chain.oracle()), 0);
}

// An owner read that fails is not "no owner": the sweep stops there and keeps every name it
// could not read, and a publication is refused for the chain, not for the name.
TEST(DnsRecords, AnUnreadableChainDropsNothing) {
    Pub p;
    for (const char *n : {"aa", "bb", "cc", "dd"}) {
        p.chain.owners[n] = p.owner.h160;
        ASSERT_EQ(p.put("@", "A", 1, "1.2.3.4", n), 1) << n << " " << p.err;
    }
    p.chain.owners.erase("aa");    // lapsed, and read before the failure
    p.chain.owners.erase("dd");    // lapsed, but after it
    p.chain.unreadable.insert("cc");
    EXPECT_EQ(dns_state_sweep(p.st, p.chain.oracle()), -1);
    EXPECT_EQ(p.zone("aa"), 0);
    for (const char *n : {"bb", "cc", "dd"}) EXPECT_EQ(p.zone(n), 1) << n;

    EXPECT_EQ(p.put("www", "A", 1, "5.6.7.8", "cc"), 0);
    EXPECT_STREQ(p.err, "chain db unreadable");

    p.chain.unreadable.clear();  // readable again: the next sweep finishes
    EXPECT_EQ(dns_state_sweep(p.st, p.chain.oracle()), 1);
    EXPECT_EQ(p.zone("dd"), 0);
    EXPECT_EQ(p.zone("cc"), 1);
}

// Fault: once the chain gave a name any owner, whatever the store held was answered, so a
// buyer's or re-claimer's name served the previous owner's addresses and pins.
TEST(DnsRecords, OnlyTheCurrentOwnershipIsServed) {
    Pub p;
    ASSERT_EQ(p.put("@", "A", 1, "1.2.3.4"), 1);
    ASSERT_EQ(p.put("_443._tcp", "TLSA", 1, ("3 1 1 " + std::string(64, 'a')).c_str()), 1);
    EXPECT_EQ(dns_zone_current(p.st, p.chain.oracle(), "shop", &Pub::view), 2);

    // Sold: the chain names another owner; the old rows are still stored but not served.
    p.chain.owners["shop"] = key(1).h160;
    EXPECT_EQ(dns_zone_current(p.st, p.chain.oracle(), "shop", &Pub::view), 0);
    EXPECT_EQ(Pub::view.count, 0);
    EXPECT_EQ(p.zone(), 2);

    // Lapsed: no owner at all.
    p.chain.owners.erase("shop");
    EXPECT_EQ(dns_zone_current(p.st, p.chain.oracle(), "shop", &Pub::view), -1);
    // A chain that cannot be read is no answer, not "no owner".
    p.chain.unreadable.insert("shop");
    EXPECT_EQ(dns_zone_current(p.st, p.chain.oracle(), "shop", &Pub::view), DNS_ZONE_UNCHECKED);
    p.chain.unreadable.clear();

    // Re-claimed by the same key: the new ownership starts above the stored floor.
    p.chain.owners["shop"] = p.owner.h160;
    p.chain.epochs["shop"] = 900;
    EXPECT_EQ(dns_zone_current(p.st, p.chain.oracle(), "shop", &Pub::view), 0);
    // The new ownership's first publication resets the name; only its own rows are served.
    ASSERT_EQ(p.put("www", "A", 1, "5.6.7.8"), 1) << p.err;
    ASSERT_EQ(dns_zone_current(p.st, p.chain.oracle(), "shop", &Pub::view), 1);
    EXPECT_STREQ(Pub::view.recs[0].label, "www");
    // Names failing the rule and names without a row.
    EXPECT_EQ(dns_zone_current(p.st, p.chain.oracle(), "SHOP", &Pub::view), -1);
    p.chain.owners["fresh"] = p.owner.h160;
    EXPECT_EQ(dns_zone_current(p.st, p.chain.oracle(), "fresh", &Pub::view), 0);
}

// Fault: record data went out unchecked (a wrong SRV made dig refuse every answer at its
// label), a CNAME could stand beside other data, and TTLs with the top bit set were signed.
// The publisher refuses each before anything is signed, whatever built the record.
TEST(DnsRecords, PublishRefusesWhatWouldBreakAnswers) {
    Pub p;
    auto raw = [&](const char *label, uint16_t type, uint32_t ttl, const std::string &hex) {
        zone_record r;
        memset(&r, 0, sizeof r);
        snprintf(r.label, sizeof r.label, "%s", label);
        r.type = type;
        r.ttl = ttl;
        Bytes rd = vt::from_hex(hex);
        memcpy(r.rdata, rd.data(), rd.size());
        r.rdlen = (uint16_t)rd.size();
        p.err[0] = 0;
        return dns_state_put(p.st, p.chain.oracle(), "shop", &r, &p.sg, p.err, sizeof p.err);
    };
    uint64_t before = zs_verify_calls();
    struct Case {
        const char *label;
        uint16_t type;
        uint32_t ttl;
        std::string hex, reason;
    } cases[] = {
        {"_sip._tcp", 33, 60, "000a00140050", "malformed SRV record data"},
        {"_sip._tcp", 33, 60, "000a001400500377777700ff", "malformed SRV record data"},
        {"k", 44, 60, "0101" + std::string(38, 'a'), "malformed SSHFP record data"},
        {"_443._tcp", 52, 60, "030101", "malformed TLSA record data"},
        {"", 257, 60, "0002612d", "malformed TYPE257 record data"},
        {"", 6, 60, "0000000000010000000000000000000000000000", "malformed TYPE6 record data"},
        {"", 1, 0x80000000u, "01020304", "TTL above 2147483647"},
        {"", 5, 60, "0473686f70047665786f00", "CNAME not allowed at the apex"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(raw(c.label, c.type, c.ttl, c.hex), -3) << c.reason;
        EXPECT_EQ(std::string(p.err), c.reason);
    }
    EXPECT_EQ(p.zone(), 0);
    EXPECT_EQ(zs_verify_calls(), before);  // refused before any op was made

    // A CNAME beside other data at one label, either way round, in any case of the label.
    ASSERT_EQ(p.put("www", "A", 60, "1.2.3.4"), 1) << p.err;
    EXPECT_EQ(p.put("WWW", "CNAME", 60, "shop.vexo."), -3);
    EXPECT_STREQ(p.err, "CNAME at WWW cannot coexist with other data");
    ASSERT_EQ(p.put("alias", "CNAME", 60, "www.shop.vexo."), 1) << p.err;
    EXPECT_EQ(p.put("alias", "TXT", 60, "x"), -3);
    EXPECT_STREQ(p.err, "CNAME at alias cannot coexist with other data");
    // The CNAME itself may be replaced, and names below it are other labels.
    p.chain.tip++;
    EXPECT_EQ(p.put("alias", "CNAME", 60, "shop.vexo."), 1) << p.err;
    EXPECT_EQ(p.put("x.alias", "TXT", 60, "x"), 1) << p.err;
    // Once the other data is deleted, the CNAME may come.
    ASSERT_EQ(p.del("www", 1), 1) << p.err;
    p.chain.tip++;
    EXPECT_EQ(p.put("www", "CNAME", 60, "shop.vexo."), 1) << p.err;
    // Rows of an earlier ownership do not count against the new owner.
    p.chain.owners["shop"] = key(1).h160;
    Key k1 = key(1);
    p.sg = dns_signer{k1.sec.data(), k1.pub.data(), 0, nullptr, 0};
    p.chain.tip++;
    EXPECT_EQ(p.put("alias", "A", 60, "5.6.7.8"), 1) << p.err;
}
