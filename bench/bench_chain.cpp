// Chain codecs, signer attribution and state commitments on synthetic data.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ground/codec.h"
#include "ground/secp.h"
#include "statemachine/sm.h"
#include "statemachine/sm_attr.h"
#include "statemachine/sm_commit.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends the n low bytes of v, lowest first: le(b, 100000, 4) adds A0 86 01 00.
void le(bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A transaction of n_in inputs (each with the given script) and n_out P2PKH outputs.
bytes make_tx(int n_in, int n_out, const bytes &script_sig, uint32_t tag) {
    bytes t;
    le(t, 1, 4);
    // The input count, the output count and the script length are each written as one byte, a form
    // that holds only up to 252. The callers stay below that with at most 100 outputs and scripts
    // of about 107 bytes.
    t.push_back((uint8_t)n_in);
    for (int i = 0; i < n_in; i++) {
        // Tag and filler make up the 32-byte id of the spent transaction. The tag sets
        // transactions apart, the index i the inputs within one.
        le(t, tag, 4);
        t.insert(t.end(), 28, 0x11);
        le(t, (uint32_t)i, 4);
        t.push_back((uint8_t)script_sig.size());
        t.insert(t.end(), script_sig.begin(), script_sig.end());
        le(t, 0xFFFFFFFF, 4);
    }
    t.push_back((uint8_t)n_out);
    for (int i = 0; i < n_out; i++) {
        le(t, 100000 + (uint64_t)i, 8);
        // Each output script has 25 bytes: three opcode bytes, a 20-byte hash filled with i, and
        // two closing opcodes.
        bytes s = {0x76, 0xA9, 0x14};
        s.insert(s.end(), 20, (uint8_t)i);
        s.push_back(0x88);
        s.push_back(0xAC);
        t.push_back((uint8_t)s.size());
        t.insert(t.end(), s.begin(), s.end());
    }
    le(t, 0, 4);
    return t;
}

// Builds a block of n transactions once and times only the parse. The count is written as FD and
// two bytes, so n may go up to 65,535.
void BM_ParseBlock(benchmark::State &state) {
    const int n = (int)state.range(0);
    bytes blk(80, 0);
    blk[0] = 1;
    blk.push_back(0xFD);
    le(blk, (uint64_t)n, 2);
    // Filler with the length of a usual P2PKH input script: 1 + 72 for the signature and 1 + 33
    // for the key. The bytes are no real signature, so this block suits parsing only.
    bytes sig(107, 0x30);
    for (int i = 0; i < n; i++) {
        bytes t = make_tx(2, 3, sig, (uint32_t)i);
        blk.insert(blk.end(), t.begin(), t.end());
    }
    parsed_block pb;
    for (auto _ : state) {
        benchmark::DoNotOptimize(idx_parse_block(blk.data(), blk.size(), &pb, nullptr, nullptr));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)blk.size());
}
BENCHMARK(BM_ParseBlock)->Arg(200)->Arg(2000);

// p must not point into b, because the resize may move the buffer before the copy.
void append(bytes &b, const uint8_t *p, size_t n) {
    size_t at = b.size();
    b.resize(at + n);
    memcpy(b.data() + at, p, n);
}

// DER with hash type 1 of a compact signature.
bytes der(const uint8_t r[32], const uint8_t s[32]) {
    // Writes one DER integer: leading zero bytes go, but at least one byte stays, and a 00 is put
    // in front when the top bit is set, as DER integers are signed. A value ending in 80 01 with
    // zeros before it has i = 30 and n = 3 and becomes 02 03 00 80 01.
    auto integer = [](bytes &out, const uint8_t v[32]) {
        int i = 0;
        while (i < 31 && v[i] == 0) i++;
        size_t n = (size_t)(32 - i) + ((v[i] & 0x80) ? 1 : 0);
        out.push_back(0x02);
        out.push_back((uint8_t)n);
        if (v[i] & 0x80) out.push_back(0);
        append(out, v + i, (size_t)(32 - i));
    };
    bytes body;
    integer(body, r);
    integer(body, s);
    bytes d;
    d.push_back(0x30);
    // One length byte is enough: two integers of at most 2 + 33 bytes make 70, below the 128 where
    // DER needs a longer form.
    d.push_back((uint8_t)body.size());
    append(d, body.data(), body.size());
    d.push_back(0x01);
    return d;
}

// A one-input P2PKH spend signed by a fixed key: the signature hash is taken from an
// attribution of the unsigned form (it does not depend on the signature).
bytes signed_p2pkh(int n_out) {
    uint8_t sk[32];
    memset(sk, 0x42, 32);
    uint8_t pk[33];
    secp_pubkey(sk, pk);
    const uint8_t dummy[9] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x01};
    auto script = [&](const uint8_t *sig, size_t n) {
        bytes s;
        s.push_back((uint8_t)n);
        append(s, sig, n);
        s.push_back(33);
        append(s, pk, 33);
        return s;
    };
    bytes tx = make_tx(1, n_out, script(dummy, sizeof dummy), 7);
    attribution_result a;
    // The result is not looked at, since the dummy signature is not expected to verify; only
    // a.sighash is wanted.
    idx_attribute(tx.data(), (int32_t)tx.size(), 0, &a);
    uint8_t r[32], s[32];
    secp_ecdsa_sign(a.sighash, sk, r, s);
    bytes sig = der(r, s);
    // The output count and the tag must equal those of the first make_tx call, or the signature
    // would cover a different transaction.
    return make_tx(1, n_out, script(sig.data(), sig.size()), 7);
}

void BM_AttributeP2PKH(benchmark::State &state) {
    bytes tx = signed_p2pkh((int)state.range(0));
    attribution_result a;
    // Checked once before timing, so that the loop measures a full successful verification and not
    // an early refusal.
    if (idx_attribute(tx.data(), (int32_t)tx.size(), 0, &a) != IDX_ATTR_VERIFIED) {
        state.SkipWithError("fixture does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(idx_attribute(tx.data(), (int32_t)tx.size(), 0, &a));
}
BENCHMARK(BM_AttributeP2PKH)->Arg(2)->Arg(100);

// Fills a state with `rows` names, commits and mutation entries; the caller frees it. Stepping by
// 7919 adds the names in scattered order (0, 7919, 5838 for 10,000 rows). They stay distinct as
// long as rows is no multiple of 7919, and the product fits an int up to i = 271,181.
sm_state *big_state(int rows) {
    sm_state *st = sm_new(0);
    char name[40];
    for (int i = 0; i < rows; i++) {
        int n = snprintf(name, sizeof name, "name-%07d", (i * 7919) % rows);
        sm_row *r = sm_add_name(st, name, (size_t)n);
        // The owner is one repeated byte, so owners recur every 256 rows and many names share one.
        memset(r->owner, (uint8_t)i, 20);
        r->lease_expiry = 2000000000 + i;
        uint8_t h[32];
        memset(h, (uint8_t)(i * 31), 32);
        // The fill byte recurs every 256 rows as well; the row number in the first four bytes
        // keeps the commit hashes distinct.
        memcpy(h, &i, 4);
        sm_commit_add(st, h, i, i % 5, 1700000000 + i);
        sm_bump_mutation(st, r->owner, i);
    }
    return st;
}

void BM_StateDigest(benchmark::State &state) {
    sm_state *st = big_state((int)state.range(0));
    uint8_t d[32];
    for (auto _ : state) sm_state_digest(st, d);
    // Counts one item per row, so the reported rate is rows hashed per second.
    state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
    sm_free(st);
}
BENCHMARK(BM_StateDigest)->Arg(10000);

void BM_StateEcmh(benchmark::State &state) {
    sm_state *st = big_state((int)state.range(0));
    uint8_t d[32];
    for (auto _ : state) sm_state_ecmh(st, d);
    state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
    sm_free(st);
}
BENCHMARK(BM_StateEcmh)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
