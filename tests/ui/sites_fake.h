// Fakes of the engines the Receive, Send, DNS and SSL screens reach (through the SIO
// table), shared by the screen tests, the ui_shot scenes and the benchmark.
#pragma once
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dns/dnsnet.h"
#include "dns/zone.h"
#include "ground/base58.h"
#include "indexer/chaindb_read.h"
#include "ui/sites_io.h"
#include "wallet/wallet.h"

// Keeps the canned answers and the call records behind the SIO function table in one process-wide
// object. Installing replaces that object and points the table at the functions below, which
// answer from its fields and note what the screens asked for. A test therefore installs first,
// fills in the fields next, drives a screen, and then reads the records back. Anything set before
// the install is lost, and references or C strings taken from the old object dangle afterwards.
struct SitesFake {
    // op queue and model
    int64_t fee = 100000;
    // Null unless a test sets it. Only the pointer is kept, so the text must outlive its use.
    const char *gate = nullptr;
    struct send_req {
        std::array<uint8_t, 20> dest;
        int64_t amount;
        int no_change;
    };
    std::vector<send_req> sends;
    // chain db
    int lookup_result = 0;  // engine_name_row's: 1 registered, 0 not, -1 unreadable
    uint8_t owner[20] = {};
    int32_t owner_type = 0;
    int lookups = 0;
    std::string looked_up;  // the name of the last look-up
    // wallet
    wallet_record wallet{};
    std::string key_store = "Secret Service, default keyring collection (encrypted at rest by the keyring)";
    // DNS engine
    zone_view zone{};
    // Set by hand: adding records to the zone does not change it.
    int64_t bytes = 0;
    dns_engine_status status{};
    std::vector<std::pair<std::string, zone_record>> published;
    // One log shared by the DNS and certificate calls, so a test can check their order across both
    // engines. Sends, look-ups and probes are not written here.
    std::vector<std::string> calls;  // "clear shop", "tlsa shop", "untlsa blog.shop", "kick", ...
    // Returned by publish, clear, tlsa and untlsa alike. The call is logged whatever this value
    // is.
    int publish_result = 1;
    // site certificates
    std::map<std::string, std::array<uint8_t, 32>> certs;
    std::set<std::string> wild;
    int ensure_ok = 1;
    std::array<uint8_t, 32> ensure_pin{};
    std::string dir;
    std::string revealed;
    std::string clip;
};

// Creates the object on first use, so SF() works even before an install. It hands out the pointer
// itself by reference, which is what lets the install swap the object.
inline std::unique_ptr<SitesFake> &sites_fake_ptr() {
    static std::unique_ptr<SitesFake> p(new SitesFake);
    return p;
}
inline SitesFake &SF() { return *sites_fake_ptr(); }

namespace sites_fake_fn {
inline int64_t fee() { return SF().fee; }
inline const char *gate() { return SF().gate; }
inline int send(const uint8_t d[20], int64_t a, int nc) {
    SitesFake::send_req r{};
    memcpy(r.dest.data(), d, 20);
    r.amount = a;
    r.no_change = nc;
    SF().sends.push_back(r);
    return 1;
}
// The row is zeroed first and gets an owner only when the result is 1, so results 0 and -1 leave
// it blank. A null name is recorded as an empty string.
inline int lookup(const char *name, idx_name_row *out) {
    SF().lookups++;
    SF().looked_up = name ? name : "";
    memset(out, 0, sizeof *out);
    if (SF().lookup_result == 1) {
        memcpy(out->owner, SF().owner, 20);
        out->owner_type = SF().owner_type;
    }
    return SF().lookup_result;
}
// Accepts only version byte 56 with a payload of exactly 20 bytes. On refusal the caller's buffer
// is left untouched, and a null buffer makes it a pure validity check.
inline int addr_decode(const char *t, uint8_t out[20]) {
    uint8_t v = 0, p[20];
    size_t n = 0;
    if (!t || !*t || !idx_b58check_decode(t, &v, p, sizeof p, &n) || n != 20 || v != 56) return 0;
    if (out) memcpy(out, p, 20);
    return 1;
}
inline int addr_valid(const char *t) { return addr_decode(t, nullptr); }
inline int h160_addr(const uint8_t h[20], char *out, size_t size) { return idx_b58check_encode(56, h, 20, out, size); }
inline const char *coin() { return "vxo"; }
inline void wallet(wallet_record *out) { *out = SF().wallet; }
inline const char *key_store() { return SF().key_store.c_str(); }
// Hands out the same zone for whatever name is asked, and returns its record count.
inline int zone(const char *, zone_view *out) {
    memcpy(out, &SF().zone, sizeof *out);
    return out->count;
}
inline int64_t zone_bytes(const char *) { return SF().bytes; }
inline void status(dns_engine_status *out) { *out = SF().status; }
// Stores a copy of the record next to the log line. The fake zone does not change, so a published
// record does not show up in a later zone read.
inline int publish(const char *name, const zone_record *r) {
    SF().published.emplace_back(name, *r);
    SF().calls.push_back(std::string("publish ") + name);
    return SF().publish_result;
}
inline int publish_clear(const char *name) {
    SF().calls.push_back(std::string("clear ") + name);
    return SF().publish_result;
}
inline int publish_tlsa(const char *host, const uint8_t d[32]) {
    char hex[65];
    // Each round writes two digits and a terminator that the next round overwrites; the last one
    // lands in hex[64], the final byte of the buffer.
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    SF().calls.push_back(std::string("tlsa ") + host + " " + hex);
    return SF().publish_result;
}
inline int unpublish_tlsa(const char *host) {
    SF().calls.push_back(std::string("untlsa ") + host);
    return SF().publish_result;
}
inline void kick() { SF().calls.push_back("kick"); }
inline int probe(const char *host, uint8_t pin[32]) {
    auto it = SF().certs.find(host);
    if (it == SF().certs.end()) return 0;
    memcpy(pin, it->second.data(), 32);
    return 1;
}
// Logged before the ensure_ok test, so a refused attempt still leaves a trace. On success the
// host's pin becomes ensure_pin, replacing one seeded earlier, and a later probe returns it.
inline int ensure(const char *host, int wildcard, uint8_t pin[32], int *created) {
    SF().calls.push_back(std::string("ensure ") + host + (wildcard ? " wild" : " apex"));
    if (!SF().ensure_ok) return 0;
    SF().certs[host] = SF().ensure_pin;
    if (wildcard) SF().wild.insert(host);
    memcpy(pin, SF().ensure_pin.data(), 32);
    if (created) *created = 1;
    return 1;
}
inline int wildcard(const char *host) { return SF().wild.count(host) ? 1 : 0; }
inline int del(const char *host) {
    SF().calls.push_back(std::string("delete ") + host);
    SF().certs.erase(host);
    return 1;
}
inline const char *crt(const char *host) {
    // Static so that the returned pointer outlives the call; the next call overwrites the text, so
    // two paths cannot be held at once.
    static std::string p;
    p = SF().dir + "/origin-" + host + ".vexo.crt";
    return p.c_str();
}
inline char *data_dir(char *buf, size_t size) {
    snprintf(buf, size, "%s", SF().dir.c_str());
    return buf;
}
inline void reveal(const char *path) { SF().revealed = path; }
inline void clip_set(const char *t) { SF().clip = t; }
inline const char *clip_get() { return SF().clip.c_str(); }
}  // namespace sites_fake_fn

// Fresh fakes, every SIO entry pointing at them.
inline void sites_fake_install() {
    // Must come before the test fills in any field, since it drops the whole previous state, logs
    // included.
    sites_fake_ptr().reset(new SitesFake);
    namespace f = sites_fake_fn;
    SIO = sites_io{
        .fee = f::fee,
        .gate = f::gate,
        .send = f::send,
        .name_row = f::lookup,
        .addr_valid = f::addr_valid,
        .addr_decode = f::addr_decode,
        .h160_addr = f::h160_addr,
        .coin = f::coin,
        .wallet = f::wallet,
        .key_store = f::key_store,
        .zone = f::zone,
        .zone_bytes = f::zone_bytes,
        .dns_status = f::status,
        .publish = f::publish,
        .publish_clear = f::publish_clear,
        .publish_tlsa = f::publish_tlsa,
        .unpublish_tlsa = f::unpublish_tlsa,
        .kick = f::kick,
        .origin_probe = f::probe,
        .origin_ensure = f::ensure,
        .origin_wildcard = f::wildcard,
        .origin_delete = f::del,
        .origin_crt = f::crt,
        .data_dir = f::data_dir,
        .reveal = f::reveal,
        .clip_set = f::clip_set,
        .clip_get = f::clip_get,
    };
}

// A record built from presentation text into the fake zone.
inline void sites_fake_rec(const char *label, const char *type, uint32_t ttl, const char *text) {
    zone_view &z = SF().zone;
    // Builds straight into the first free slot and counts it only when the builder returns 0. The
    // capacity test runs first, so a full zone is never written past its end. A rejected or
    // surplus record is dropped silently.
    if (z.count < ZONE_MAX_RECS && zone_build_rec(label, type, ttl, text, &z.recs[z.count]) == 0) z.count++;
}
// A 32-byte pin filled with one byte.
inline std::array<uint8_t, 32> sites_pin(uint8_t b) {
    std::array<uint8_t, 32> p;
    p.fill(b);
    return p;
}
// Gives the lower-case form that the tlsa log line uses: 0xab becomes "ab" repeated 32 times, 64
// characters.
inline std::string sites_pin_hex(uint8_t b) {
    std::string s;
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    for (int i = 0; i < 32; i++) s += h;
    return s;
}
// An address of the vxo coin whose hash160 is 20 bytes of b.
inline std::string sites_addr(uint8_t b) {
    // Uses version 56 like the fake decoder, so decoding the result gives back the 20 bytes of b.
    uint8_t h[20];
    memset(h, b, sizeof h);
    char out[64];
    idx_b58check_encode(56, h, 20, out, sizeof out);
    return out;
}
