// Shared pieces of the signed name state tests: fixture keys as bytes, an op builder, the
// independent signer (python3-ecdsa) and a fake owner oracle.
#pragma once
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fixture_keys.h"
#include "common/test_util.h"
#include "dns/zs.h"

namespace zt {

using Bytes = std::vector<uint8_t>;

// Raw bytes decoded from the hex fixtures. cert1 and op hand sec and pub on as bare pointers
// without a length, so each must have the full size the library reads.
struct Key {
    Bytes sec, pub, h160;
};

// The index is not range-checked, so i must name an existing entry of FIXTURE_KEYS.
inline Key key(int i) {
    return {vt::from_hex(vt::FIXTURE_KEYS[i].secret), vt::from_hex(vt::FIXTURE_KEYS[i].pubkey),
            vt::from_hex(vt::FIXTURE_KEYS[i].h160)};
}

inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The hash the test oracle gives every height (SHA-256 of "tst" 0x00 and the height).
inline Bytes test_hash(uint32_t h) {
    Bytes out(32);
    // The height follows the tag in little-endian order: 1000 (0x3E8) becomes e8 03 00 00.
    uint8_t b[8] = {'t', 's', 't', 0, (uint8_t)h, (uint8_t)(h >> 8), (uint8_t)(h >> 16),
                    (uint8_t)(h >> 24)};
    zs_sha256(b, 8, out.data());
    return out;
}

inline Bytes cert1(const std::string &name, const Key &owner, const Key &delegate,
                   uint64_t scope, uint32_t expiry) {
    Bytes out(256);
    int n = zs_cert_build_p2pkh((const uint8_t *)name.data(), name.size(), owner.sec.data(),
                                delegate.pub.data(), scope, expiry, out.data(), out.size());
    // 256 was only the capacity. The vector shrinks to the built length, or to empty when the
    // build fails, so callers test for failure with empty().
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// The defaults describe a complete put by key 0 at height 100, so a test sets only the fields it
// is about.
struct OpSpec {
    int kind = ZS_PUT;
    std::string name = "shop";
    Bytes key = bytes("k"), value = bytes("v");
    uint32_t anchor = 100;
    Bytes hash;  // empty: the test oracle's hash at the anchor
    int signer = 0;
    int cert_kind = 0;
    Bytes cert;
};

inline Bytes op(const OpSpec &s) {
    Key k = key(s.signer);
    // Setting hash lets a test sign an anchor that disagrees with the oracle; left empty, it
    // matches what header_fn answers by default.
    Bytes h = s.hash.empty() ? test_hash(s.anchor) : s.hash;
    Bytes out(ZS_OP_MAX);
    // The name goes in as a C string and ends at its first NUL, while key, value and cert carry
    // explicit lengths.
    int n = zs_state_op_build(s.kind, s.name.c_str(), s.key.data(), s.key.size(), s.value.data(),
                              s.value.size(), s.anchor, h.data(), k.sec.data(), k.pub.data(),
                              s.cert_kind, s.cert.data(), s.cert.size(), out.data(), out.size());
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

inline Bytes put(const std::string &name, const std::string &k, const std::string &v,
                 uint32_t anchor, int signer = 0) {
    OpSpec s;
    s.name = name;
    s.key = bytes(k);
    s.value = bytes(v);
    s.anchor = anchor;
    s.signer = signer;
    return op(s);
}

inline Bytes clear(const std::string &name, uint32_t anchor, int signer = 0) {
    OpSpec s;
    s.kind = ZS_CLEAR;
    s.name = name;
    // OpSpec starts with "k" and "v", so both must be emptied or the clear would carry them.
    s.key.clear();
    s.value.clear();
    s.anchor = anchor;
    s.signer = signer;
    return op(s);
}

// Debian's python3 with python3-ecdsa, or "" when absent.
inline std::string py_signer_skip_reason() {
    if (access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 absent";
    vt::RunResult r = vt::run_cmd({"/usr/bin/python3", "-c", "import ecdsa"}, 30);
    if (r.status != 0) return "python3-ecdsa absent (scripts/packages.d/dnsstate.txt)";
    return "";
}

inline Bytes py_sign(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(VEXONET_SOURCE_DIR) + "/tests/dns/zs_signer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    vt::RunResult r = vt::run_cmd(argv, 30);
    // EXPECT does not stop the function: after a failed run the test is marked failed, and
    // whatever was printed is still decoded.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return vt::from_hex(out);
}

// The dash keeps an empty value visible as an argument of its own.
inline std::string hex_or_dash(const Bytes &b) { return b.empty() ? "-" : vt::to_hex(b); }

// An owner oracle over a map of owners, a tip and per-name epoch starts. Counts questions.
struct FakeChain {
    // Each value needs at least 20 bytes, because owner_fn copies that many without looking at the
    // size.
    std::map<std::string, Bytes> owners;
    std::set<std::string> unreadable;  // names whose owner read fails
    std::map<std::string, uint32_t> epochs;
    std::map<uint32_t, Bytes> hashes;  // overrides of the test hash; empty entry: lookup fails
    uint32_t tip = 1000;
    int owner_calls = 0;

    // Returns 1 with out filled, 0 for a name without an owner, -1 for a failed read. A name in
    // unreadable fails even if owners has it, and each call counts, failed ones too.
    static int owner_fn(void *c, const char *name, uint8_t out[20]) {
        FakeChain *f = (FakeChain *)c;
        f->owner_calls++;
        if (f->unreadable.count(name)) return -1;
        auto it = f->owners.find(name);
        if (it == f->owners.end()) return 0;
        memcpy(out, it->second.data(), 20);
        return 1;
    }
    static int header_fn(void *c, uint32_t h, uint8_t out[32]) {
        FakeChain *f = (FakeChain *)c;
        // The tip is tested before the overrides: with tip 1000, height 1001 gives 0 even if
        // hashes has an entry for it.
        if (h > f->tip) return 0;
        auto it = f->hashes.find(h);
        if (it != f->hashes.end()) {
            if (it->second.empty()) return -1;
            memcpy(out, it->second.data(), 32);
            return 1;
        }
        Bytes t = test_hash(h);
        memcpy(out, t.data(), 32);
        return 1;
    }
    static uint32_t tip_fn(void *c) { return ((FakeChain *)c)->tip; }
    static uint32_t epoch_fn(void *c, const char *name) {
        FakeChain *f = (FakeChain *)c;
        auto it = f->epochs.find(name);
        return it == f->epochs.end() ? 0 : it->second;
    }
    // The oracle keeps a pointer to this object, so the chain must outlive it and not move. Later
    // changes to the maps or tip show in the next call.
    zs_oracle oracle() { return {this, owner_fn, header_fn, tip_fn, epoch_fn, nullptr, nullptr}; }
};

}  // namespace zt
