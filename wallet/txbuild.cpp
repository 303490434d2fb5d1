// Outputs, the data-carrier budgets, candidate inputs and coin selection, serialisation and
// legacy SIGHASH_ALL signing of the wallet's transactions.
#include "wallet/swl.h"

#include <openssl/crypto.h>
#include <secp256k1.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ground/base58.h"
#include "ground/codec.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "indexer/chaindb_read.h"
#include "indexer/p2p_wire.h"

namespace {

// Builds and signs one payment at a time. swl_assemble checks the data outputs against the carrier
// limit, reads the key's coins from the chain db, picks enough of them for amount and fee, adds
// change, signs each input and hashes the finished bytes. It stops at the first failure, which
// swl_fail records in the caller's result. The carrier limit is shared by the whole process and
// held in an atomic, while the large scratch buffers are per thread, so builds on different
// threads do not mix.
std::atomic<int> g_dcs{83};

// The same 25 bytes serve as a payment output and as the script an input is signed under, so
// build_signed_tx can spend only coins that pay the key's own hash in this form.
void p2pkh_script(const uint8_t h160[20], uint8_t out[25]) {
    out[0] = 0x76;
    out[1] = 0xa9;
    out[2] = 0x14;
    memcpy(out + 3, h160, 20);
    out[23] = 0x88;
    out[24] = 0xac;
}

// The wrapped sum is stored even when overflow is reported, so running totals go through a
// temporary and are copied back only on success.
bool add_ok(int64_t a, int64_t b, int64_t *out) { return !__builtin_add_overflow(a, b, out); }

}  // namespace

// ---- data-carrier size ----

void swl_set_datacarriersize(int n) {
    if (n < SWL_DCS_MIN) n = SWL_DCS_MIN;
    if (n > SWL_DCS_MAX) n = SWL_DCS_MAX;
    g_dcs.store(n);
}

int swl_datacarriersize() { return g_dcs.load(); }

// Turns the script limit into payload bytes by trying the three push forms of wout_carrier, whose
// overhead is 2, 3 or 4 bytes. At a limit of 83 the direct push reaches 75 and the one-byte length
// form 80, so 80 is returned. At 259 the answer is 255; at 260 the two-byte length form takes over
// with 256.
int swl_payload_max() {
    int d = g_dcs.load();
    int best = d < 3 ? 0 : (d < 77 ? d - 2 : 75);
    int one = d < 258 ? d - 3 : 255;
    if (one > best && d > 78) best = one;
    int two = d < 10000 ? d - 4 : 9996;
    if (two > best && d >= 260) best = two;
    return best;
}

// Keeps 9 payload bytes back and returns the rest, never below 0: the default limit of 83 gives 80
// - 9 = 71.
int swl_flags_budget_renew() {
    int m = swl_payload_max();
    return m < 10 ? 0 : m - 9;
}

int swl_flags_budget_xfer() {
    int m = swl_payload_max();
    return m < 30 ? 0 : m - 29;
}

// ---- outputs ----

int wout_carrier(wout *o, const uint8_t *payload, int32_t len, int64_t value) {
    if (!o || len < 0 || (len > 0 && !payload) || len > SWL_SCRIPT_CAP - 4) return 0;
    int32_t p = 0;
    o->script[p++] = 0x6a;
    // The shortest push form is taken, as swl_payload_max assumes: 80 payload bytes become 6a 4c
    // 50 plus the data, 83 bytes in all. An empty payload is written as 6a 00.
    if (len <= 75) {
        o->script[p++] = (uint8_t)len;
    } else if (len <= 255) {
        o->script[p++] = 0x4c;
        o->script[p++] = (uint8_t)len;
    } else {
        o->script[p++] = 0x4d;
        o->script[p++] = (uint8_t)(len & 0xff);
        o->script[p++] = (uint8_t)(len >> 8);
    }
    if (len) memcpy(o->script + p, payload, (size_t)len);
    o->len = p + len;
    o->value = value;
    return 1;
}

void wout_p2pkh(wout *o, const uint8_t h160[20], int64_t value) {
    p2pkh_script(h160, o->script);
    o->len = 25;
    o->value = value;
}

// ---- inputs ----

void utxo_cb(void *user, const uint8_t txid[32], uint32_t vout, int64_t value, int64_t height) {
    (void)height;
    swl_candidates *c = (swl_candidates *)user;
    if (value < 0) return;
    int64_t t;
    // The total grows before the capacity check, so coins beyond the array still count and the
    // shortage message can show the full balance. A coin that would overflow the total is dropped
    // whole.
    if (!add_ok(c->total, value, &t)) return;
    c->total = t;
    if (c->n >= SWL_MAX_CANDIDATES) return;
    swl_input &in = c->c[c->n++];
    memcpy(in.txid, txid, 32);
    in.vout = vout;
    in.value = value;
}

int swl_collect(idx_reader *rd, const uint8_t h160[20], swl_candidates *out, swl_result *r) {
    memset(out, 0, sizeof *out);
    if (!rd) return swl_fail(r, "cannot open the chain db");
    int n = idx_rd_utxos(rd, h160, utxo_cb, out);
    // A partial list would build a payment from less than the wallet holds: refuse.
    if (n < 0) return swl_fail(r, "the chain db cannot be read — the wallet's coins are unknown");
    return 1;
}

void swl_amount_text(int64_t k, char *out, size_t size) {
    const char *sign = k < 0 ? "-" : "";
    // Negating as unsigned avoids the overflow that -k has for the smallest int64. For k =
    // -150000000, u is 150000000 and the text -1.50000000.
    uint64_t u = k < 0 ? (uint64_t)0 - (uint64_t)k : (uint64_t)k;
    snprintf(out, size, "%s%lld.%08lld", sign, (long long)(u / 100000000u),
             (long long)(u % 100000000u));
}

// Edits the candidate list in place, then takes coins from the front until the target is met,
// without looking for a closer fit. On failure the count and sum stay 0, though inputs may already
// hold some coins.
int swl_select(swl_candidates *c, const swl_spend *sp, swl_input *inputs, int *n_inputs,
               int64_t *sum_out, swl_result *r) {
    *n_inputs = 0;
    *sum_out = 0;
    if (sp->amount < 0 || sp->fee < 0) return swl_fail(r, "negative amount or fee");
    // 1. Outpoints already spent by our unconfirmed transactions.
    for (int i = 0; i < c->n;) {
        bool avoid = false;
        for (int a = 0; a < sp->avoid_count && !avoid; a++)
            avoid = sp->avoid[a].vout == c->c[i].vout && !memcmp(sp->avoid[a].txid, c->c[i].txid, 32);
        if (!avoid) {
            i++;
            continue;
        }
        // Removal moves the tail down by one and i is not advanced, so the coin now in this slot
        // is tested next.
        c->total -= c->c[i].value;
        memmove(&c->c[i], &c->c[i + 1], sizeof(swl_input) * (size_t)(c->n - i - 1));
        c->n--;
    }
    // 2. Our unconfirmed change goes in front.
    for (int k = sp->chained_count - 1; k >= 0; k--) {
        // Walking backwards while inserting at the front keeps the caller's order: entries A, B
        // end up as A, B ahead of the db's coins.
        const swl_input &ch = sp->chained[k];
        if (ch.value < 0) continue;
        if (c->n == SWL_MAX_CANDIDATES) {
            c->total -= c->c[c->n - 1].value;
            c->n--;
        }
        memmove(&c->c[1], &c->c[0], sizeof(swl_input) * (size_t)c->n);
        c->c[0] = ch;
        c->n++;
        int64_t t;
        if (add_ok(c->total, ch.value, &t)) c->total = t;
    }
    // 3./4. Both modes walk the same way; only normal mode with keep-buffer aims higher.
    bool buffer = !sp->no_change && sp->keep_buffer;
    int64_t target;
    if (!add_ok(sp->amount, sp->fee, &target) ||
        (buffer && !add_ok(target, SWL_CHANGE_BUFFER, &target)))
        return swl_fail(r, "amount out of range");
    int limit = c->n < SWL_MAX_INPUTS ? c->n : SWL_MAX_INPUTS;
    int64_t sum = 0;
    int n = 0;
    bool broken = false;
    // Stops once the target is covered. A target of zero picks nothing and ends in the refusal
    // below, as a transaction needs an input.
    for (int i = 0; i < limit && sum < target; i++) {
        int64_t s;
        if (c->c[i].value < 0 || !add_ok(sum, c->c[i].value, &s)) {
            broken = true;
            break;
        }
        sum = s;
        inputs[n++] = c->c[i];
    }
    if (broken || n == 0 || sum < target) {
        int64_t reachable = 0;
        for (int i = 0; i < limit; i++) {
            int64_t s;
            if (c->c[i].value > 0 && add_ok(reachable, c->c[i].value, &s)) reachable = s;
        }
        char need[32], have[32], total[32];
        swl_amount_text(target, need, sizeof need);
        swl_amount_text(reachable, have, sizeof have);
        swl_amount_text(c->total, total, sizeof total);
        const char *suffix = buffer ? " (incl. the 0.01 change buffer)" : "";
        if (c->n > SWL_MAX_INPUTS && reachable < c->total)
            return swl_fail(r,
                            "insufficient spendable balance — need %s%s, have %s reachable (one tx "
                            "spends at most %d inputs; your full balance is %s — consolidate first)",
                            need, suffix, have, SWL_MAX_INPUTS, total);
        return swl_fail(r, "insufficient spendable balance — need %s%s, have %s", need, suffix,
                        have);
    }
    *n_inputs = n;
    *sum_out = sum;
    return 1;
}

// ---- serialisation and signing ----

size_t tx_serialize(uint8_t *buf, size_t cap, const swl_input *inputs, int n_inputs,
                    const uint8_t *const *scripts, const int32_t *script_lens, const wout *outs,
                    int n_outs) {
    // Worst case of one field is 9 bytes of CompactSize; check room before every write.
    size_t p = 0;
    auto room = [&](size_t n) { return p + n <= cap; };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) buf[p++] = (uint8_t)(v >> (8 * i));
    };
    if (!room(4 + 9)) return 0;
    u32(1);
    put_varint(buf, &p, (uint64_t)n_inputs);
    for (int i = 0; i < n_inputs; i++) {
        size_t sl = (size_t)script_lens[i];
        if (!room(32 + 4 + 9 + sl + 4)) return 0;
        memcpy(buf + p, inputs[i].txid, 32);
        p += 32;
        u32(inputs[i].vout);
        put_varint(buf, &p, sl);
        // A script of length 0 may have a null pointer, which is how build_signed_tx blanks the
        // inputs not being signed.
        if (sl) memcpy(buf + p, scripts[i], sl);
        p += sl;
        u32(0xffffffffu);
    }
    if (!room(9)) return 0;
    put_varint(buf, &p, (uint64_t)n_outs);
    for (int o = 0; o < n_outs; o++) {
        size_t sl = (size_t)outs[o].len;
        if (!room(8 + 9 + sl)) return 0;
        uint64_t v = (uint64_t)outs[o].value;
        for (int i = 0; i < 8; i++) buf[p++] = (uint8_t)(v >> (8 * i));
        put_varint(buf, &p, sl);
        memcpy(buf + p, outs[o].script, sl);
        p += sl;
    }
    if (!room(4)) return 0;
    u32(0);
    return p;
}

int wallet_derive(swl_key *k, const wallet_coin_row *coin, const uint8_t seckey[32]) {
    memset(k, 0, sizeof *k);
    if (!coin || !seckey) return 0;
    k->coin = coin;
    memcpy(k->seckey, seckey, 32);
    // A key of zero or not below the curve order is refused, and both failure paths wipe k so no
    // copy of it stays behind.
    if (secp256k1_ec_seckey_verify(secp256k1_context_static, k->seckey) != 1 ||
        !secp_pubkey(k->seckey, k->pubkey)) {
        swl_key_wipe(k);
        return 0;
    }
    hash160(k->pubkey, 33, k->hash160);
    if (!idx_b58check_encode(coin->version, k->hash160, 20, k->address, sizeof k->address)) {
        swl_key_wipe(k);
        return 0;
    }
    return 1;
}

void swl_key_wipe(swl_key *k) {
    if (k) OPENSSL_cleanse(k, sizeof *k);
}

int build_signed_tx(const swl_key *k, const swl_input *inputs, int n_inputs, const wout *outs,
                    int n_outs, uint8_t *raw, uint8_t txid[32]) {
    // The bound protects the fixed arrays below. The result is the byte count, 0 when signing
    // fails or -1 when the transaction does not fit, and swl_assemble chooses its message by that
    // difference.
    if (n_inputs < 1 || n_inputs > SWL_MAX_INPUTS) return 0;
    uint8_t own[25];
    p2pkh_script(k->hash160, own);
    // Final scripts: push(DER + 1) DER 01 push(33) pubkey, at most 1 + 73 + 1 + 33 bytes.
    uint8_t sigscripts[SWL_MAX_INPUTS][108];
    const uint8_t *scripts[SWL_MAX_INPUTS];
    int32_t lens[SWL_MAX_INPUTS], siglens[SWL_MAX_INPUTS] = {};
    static thread_local uint8_t buf[SWL_TX_CAP + 4];
    int ok = 1;
    for (int i = 0; i < n_inputs && ok; i++) {
        // Legacy signing hashes the transaction once per input, with the script of input i in
        // place and the others empty. The digests do not depend on earlier signatures, so the
        // finished scripts go in only after the loop.
        for (int j = 0; j < n_inputs; j++) {
            scripts[j] = j == i ? own : nullptr;
            lens[j] = j == i ? 25 : 0;
        }
        size_t n = tx_serialize(buf, SWL_TX_CAP, inputs, n_inputs, scripts, lens, outs, n_outs);
        if (!n) return -1;
        buf[n++] = 1;  // SIGHASH_ALL as u32 little-endian
        buf[n++] = 0;
        buf[n++] = 0;
        buf[n++] = 0;
        uint8_t digest[32], rs[64];
        idx_sha256d(buf, n, digest);
        secp256k1_ecdsa_signature sig;
        uint8_t der[72];
        size_t der_len = sizeof der;
        ok = secp_ecdsa_sign(digest, k->seckey, rs, rs + 32) &&
             secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, rs) == 1 &&
             secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &der_len,
                                                     &sig) == 1;
        if (ok) {
            uint8_t *s = sigscripts[i];
            int32_t p = 0;
            // Counts the signature plus its hash type byte: a DER of 71 bytes gives 72 here and a
            // script of 1 + 72 + 1 + 33 = 107 bytes.
            s[p++] = (uint8_t)(der_len + 1);
            memcpy(s + p, der, der_len);
            p += (int32_t)der_len;
            s[p++] = 0x01;
            s[p++] = 33;
            memcpy(s + p, k->pubkey, 33);
            p += 33;
            siglens[i] = p;
        }
        OPENSSL_cleanse(rs, sizeof rs);
    }
    if (!ok) return 0;
    for (int j = 0; j < n_inputs; j++) scripts[j] = sigscripts[j];
    size_t n = tx_serialize(raw, SWL_TX_CAP, inputs, n_inputs, scripts, siglens, outs, n_outs);
    if (!n) return -1;
    idx_sha256d(raw, n, txid);
    return (int)n;
}

int swl_fail(swl_result *r, const char *fmt, ...) {
    if (!r) return 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(r->message, sizeof r->message, fmt, ap);
    va_end(ap);
    r->status = 1;
    return 0;
}

int swl_carriers_fit(const wout *outs, int n_outs, swl_result *r) {
    // The whole script is measured, not just the payload: at a limit of 83 an 83-byte data script
    // passes and an 84-byte one is refused.
    int d = swl_datacarriersize();
    for (int o = 0; o < n_outs; o++) {
        if (outs[o].len < 1 || outs[o].script[0] != 0x6a || outs[o].len <= d) continue;
        return swl_fail(r,
                        "data-carrier output of %d bytes is over the %d-byte relay limit "
                        "(--datacarriersize) — relays would drop the tx",
                        (int)outs[o].len, d);
    }
    return 1;
}

int swl_assemble(const swl_key *k, idx_reader *rd, const swl_spend *sp, wout *outs,
                 int n_outs, swl_result *r) {
    if (!swl_carriers_fit(outs, n_outs, r)) return 0;
    static thread_local swl_candidates cands;
    if (!swl_collect(rd, k->hash160, &cands, r)) return 0;
    swl_input in[SWL_MAX_INPUTS];
    int n_in = 0;
    int64_t sum = 0;
    if (!swl_select(&cands, sp, in, &n_in, &sum, r)) return 0;
    // Not negative, since selection succeeds only with at least amount plus fee. sp->amount has to
    // equal the values already in outs, because change is worked out from it alone.
    int64_t change = sum - sp->amount - sp->fee;
    int total_outs = n_outs;
    // A change too small to relay goes to the fee; anything larger comes back to us, in both
    // modes, so no transaction pays more than the fee plus 999,999 koinu.
    if (change >= DUST_FLOOR) {
        // Written after the caller's outputs, so outs needs room for n_outs + 1 entries.
        wout_p2pkh(&outs[total_outs], k->hash160, change);
        total_outs++;
    }
    int len = build_signed_tx(k, in, n_in, outs, total_outs, r->raw, r->raw_txid);
    if (len < 0)
        return swl_fail(r, "transaction too large for the 8,192-byte build buffer — use fewer "
                           "names or a smaller --datacarriersize");
    if (len == 0) return swl_fail(r, "signing failed");
    r->raw_len = len;
    for (int i = 0; i < 32; i++) snprintf(r->txid + 2 * i, 3, "%02x", r->raw_txid[31 - i]);
    r->input_sum = sum;
    r->input_count = n_in;
    for (int i = 0; i < n_in; i++) {
        memcpy(r->inputs[i].txid, in[i].txid, 32);
        r->inputs[i].vout = in[i].vout;
    }
    r->first_input = r->inputs[0];
    r->has_change = total_outs > n_outs;
    // Change left to the fee is reported as 0, so input_sum - amount - change is the fee really
    // paid. An index of 0 also stands for no change, so read has_change first.
    r->change = r->has_change ? change : 0;
    r->change_value = r->change;
    r->change_index = r->has_change ? n_outs : 0;
    return 1;
}
