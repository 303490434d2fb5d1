/*
 * Recovers who signed an input of a raw legacy transaction and turns parsed transactions into the
 * form sm_apply_tx folds. For one input, parse_legacy records offsets into the raw bytes,
 * split_pushes cuts up the input script, and the revealed key or redeem script supplies both the
 * signer hash and the script code that legacy_sighash commits to. The signatures are then checked
 * against that hash. The adapter scans outputs for carriers first, then gathers payees and
 * attributes just the inputs the fold will read. Spans and pushes point into the caller's buffer,
 * so it must stay unchanged until attribution returns.
 */
#include "statemachine/sm_attr.h"

#include <cstring>
#include <memory>
#include <new>

#include "ground/codec.h"
#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "statemachine/sm.h"

const uint8_t SECP_P[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
const uint8_t SECP_N_HALF[32] = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// An 8-byte value of 2^63 or more comes back negative with *pos already moved, so callers test for
// < 0 and not for -1 alone. When the bytes run out, *pos is left where it was.
int64_t rd_varint(const uint8_t *b, size_t len, size_t *pos) {
    if (!b || *pos >= len) return -1;
    uint8_t first = b[*pos];
    size_t n = first < 0xFD ? 0 : first == 0xFD ? 2 : first == 0xFE ? 4 : 8;
    // The check above guarantees *pos < len, so this subtraction cannot wrap.
    if (len - *pos - 1 < n) return -1;
    if (n == 0) {
        *pos += 1;
        return first;
    }
    uint64_t v = 0;
    // The value is little-endian, so the bytes are read from the last to the first: FD 34 12 gives
    // 0x1234.
    for (size_t i = n; i > 0; i--) v = (v << 8) | b[*pos + i];
    *pos += 1 + n;
    return (int64_t)v;
}

int be_cmp(const uint8_t a[32], const uint8_t b[32]) {
    // With equal widths and the high byte first, byte order is the same as numeric order.
    int c = memcmp(a, b, 32);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

namespace {

// One DER integer (after its 0x02 and length): positive, minimally encoded, fits 32 bytes.
int der_int(const uint8_t *p, size_t n, uint8_t out[32]) {
    if (n < 1 || n > 33) return 0;
    // A set top bit would make the DER integer negative.
    if (p[0] & 0x80) return 0;
    // A leading zero is allowed only when it keeps the next byte from reading as a sign: 00 80
    // passes, 00 7F is refused.
    if (n >= 2 && p[0] == 0x00 && !(p[1] & 0x80)) return 0;
    if (n == 33) {
        if (p[0] != 0x00) return 0;  // 2^256 or more cannot be r or s
        p++;
        n--;
    }
    memset(out, 0, 32);
    // Right-aligns the number: with n = 31, out[0] stays zero and the bytes fill out[1] to
    // out[31].
    memcpy(out + 32 - n, p, n);
    return 1;
}

}  // namespace

int der_parse(const uint8_t *sig, size_t len, uint8_t r[32], uint8_t s[32]) {
    // Seven bytes are fixed: 30, total length, 02, r length, 02, s length and the hash type.
    // One-byte integers give the minimum of 9, and 33-byte ones the maximum of 73.
    if (!sig || len < 9 || len > 73) return 0;
    if (sig[len - 1] != 0x01) return 0;
    // The inner length leaves out its own two header bytes and the trailing hash type, hence len -
    // 3.
    if (sig[0] != 0x30 || sig[1] != len - 3) return 0;
    if (sig[2] != 0x02) return 0;
    size_t rl = sig[3];
    // Also keeps the reads at 4 + rl and 5 + rl inside the signature.
    if (rl < 1 || rl > 33 || rl + 6 >= len) return 0;
    if (sig[4 + rl] != 0x02) return 0;
    size_t sl = sig[5 + rl];
    if (sl < 1 || sl > 33 || len != rl + sl + 7) return 0;
    // Parsed into temporaries so that r and s are untouched when a later check fails.
    uint8_t rr[32], ss[32];
    if (!der_int(sig + 4, rl, rr) || !der_int(sig + 6 + rl, sl, ss)) return 0;
    // If (r, s) verifies, so does (r, n - s); accepting only the lower half leaves one valid form.
    if (be_cmp(ss, SECP_N_HALF) > 0) return 0;
    memcpy(r, rr, 32);
    memcpy(s, ss, 32);
    return 1;
}

namespace {

struct push {
    size_t op_at;        // offset of the push opcode in the script
    const uint8_t *data;
    size_t len;
};

// Splits a script that consists only of minimal-enough pushes; count or -1.
int split_pushes(const uint8_t *s, size_t n, push *out) {
    if (n == 0) return -1;
    int count = 0;
    size_t pos = 0;
    while (pos < n) {
        if (count == IDX_ATTR_MAX_PUSHES) return -1;
        size_t at = pos, len, head;
        uint8_t op = s[pos];
        // Opcode 0 lands here as an empty push, which is how the multisig form's leading OP_0 is
        // seen.
        if (op <= 0x4B) {
            head = 1;
            len = op;
        } else if (op == 0x4C) {
            // Lengths up to 75 fit a direct push, so a longer header for them is refused.
            if (n - pos < 2 || s[pos + 1] < 76) return -1;
            head = 2;
            len = s[pos + 1];
        } else if (op == 0x4D) {
            if (n - pos < 3) return -1;
            len = (size_t)s[pos + 1] | (size_t)s[pos + 2] << 8;
            // The upper bound is what lets idx_attribute copy a redeem script into its fixed code
            // buffer.
            if (len < 256 || len > IDX_ATTR_MAX_PUSH) return -1;
            head = 3;
        } else {
            return -1;
        }
        if (n - pos - head < len) return -1;
        out[count].op_at = at;
        out[count].data = s + pos + head;
        out[count].len = len;
        count++;
        pos += head + len;
    }
    return count;
}

// A key encoding with coordinates below the field prime.
int key_form_ok(const uint8_t *k, size_t n) {
    // Only checks form and range. Whether the point lies on the curve is tested later with
    // secp_on_curve, so that failure gets its own result code.
    if (n == 33) return (k[0] == 0x02 || k[0] == 0x03) && be_cmp(k + 1, SECP_P) < 0;
    if (n == 65) return k[0] == 0x04 && be_cmp(k + 1, SECP_P) < 0 && be_cmp(k + 33, SECP_P) < 0;
    return 0;
}

// Length of the script op at pos, or 0 when it runs past the end.
size_t op_len(const uint8_t *s, size_t n, size_t pos) {
    // Needs pos < n. Opcodes above 0x4E carry no data and count as one byte, so a valid op is
    // never 0 long and 0 can signal failure.
    uint8_t op = s[pos];
    size_t head = 1, len = 0;
    if (op <= 0x4B) {
        len = op;
    } else if (op == 0x4C) {
        if (n - pos < 2) return 0;
        head = 2;
        len = s[pos + 1];
    } else if (op == 0x4D) {
        if (n - pos < 3) return 0;
        head = 3;
        len = (size_t)s[pos + 1] | (size_t)s[pos + 2] << 8;
    } else if (op == 0x4E) {
        if (n - pos < 5) return 0;
        head = 5;
        len = (size_t)s[pos + 1] | (size_t)s[pos + 2] << 8 | (size_t)s[pos + 3] << 16 |
              (size_t)s[pos + 4] << 24;
    }
    if (n - pos - head < len) return 0;
    return head + len;
}

// Removes every op-aligned occurrence of the pattern from the script, as the legacy
// signature hash does with each signature's push. Returns the new length.
size_t find_and_delete(uint8_t *s, size_t n, const uint8_t *pat, size_t plen) {
    // The script may be at most IDX_ATTR_MAX_PUSH bytes, and the pattern at least one byte, or the
    // matching loop would not advance.
    uint8_t out[IDX_ATTR_MAX_PUSH];
    size_t o = 0, pc = 0, pc2 = 0;
    int found = 0;
    for (;;) {
        // Bytes from pc2 to pc are ops already passed over and kept. For ops A, P, B with pattern
        // P, A is copied on the second round, P is skipped by moving pc2 past it, and B is copied
        // on the third.
        memcpy(out + o, s + pc2, pc - pc2);
        o += pc - pc2;
        while (n - pc >= plen && memcmp(s + pc, pat, plen) == 0) {
            pc += plen;
            found = 1;
        }
        pc2 = pc;
        if (pc >= n) break;
        size_t step = op_len(s, n, pc);
        // An op that runs past the end stops the search; the tail from pc2 is then kept as it
        // stands.
        if (!step) break;
        pc += step;
    }
    if (!found) return n;
    memcpy(out + o, s + pc2, n - pc2);
    o += n - pc2;
    memcpy(s, out, o);
    return o;
}

void put_varint(sha256_ctx *c, uint64_t v) {
    uint8_t b[9];
    int n;
    // Picks the shortest form, so a count that was read in a longer form is hashed by its value,
    // not by its original bytes.
    if (v < 0xFD) {
        b[0] = (uint8_t)v;
        n = 1;
    } else if (v <= 0xFFFF) {
        b[0] = 0xFD;
        n = 3;
    } else if (v <= 0xFFFFFFFFu) {
        b[0] = 0xFE;
        n = 5;
    } else {
        b[0] = 0xFF;
        n = 9;
    }
    for (int i = 1; i < n; i++) b[i] = (uint8_t)(v >> (8 * (i - 1)));
    sha256_update(c, b, (uint32_t)n);
}

struct tx_in_span {
    size_t outpoint;   // offset of the 36-byte outpoint
    size_t script;     // offset of the script
    size_t script_len;
    size_t sequence;   // offset of the 4-byte sequence
};

struct tx_out_span {
    size_t value;      // offset of the 8-byte value
    size_t script;
    size_t script_len;
};

struct legacy_tx {
    // Only the first n_in and n_out entries are filled in; the rest are uninitialised.
    int n_in, n_out;
    tx_in_span in[IDX_ATTR_MAX_INPUTS];
    tx_out_span out[IDX_ATTR_MAX_OUTPUTS];
    size_t lock_time;
};

int parse_legacy(const uint8_t *b, size_t len, legacy_tx *t) {
    // Ten bytes are the version, two one-byte counts and the lock time, and they make b[4] and
    // b[5] readable.
    if (len < 10) return 0;
    if (b[4] == 0x00 && b[5] == 0x01) return 0;  // segregated-witness marker
    size_t pos = 4;
    int64_t nin = rd_varint(b, len, &pos);
    if (nin < 1 || nin > IDX_ATTR_MAX_INPUTS) return 0;
    t->n_in = (int)nin;
    for (int i = 0; i < t->n_in; i++) {
        // Each step leaves pos <= len, so len - pos never wraps here or below.
        if (len - pos < 36) return 0;
        t->in[i].outpoint = pos;
        pos += 36;
        int64_t sl = rd_varint(b, len, &pos);
        if (sl < 0 || (uint64_t)sl > len - pos) return 0;
        t->in[i].script = pos;
        t->in[i].script_len = (size_t)sl;
        pos += (size_t)sl;
        if (len - pos < 4) return 0;
        t->in[i].sequence = pos;
        pos += 4;
    }
    int64_t nout = rd_varint(b, len, &pos);
    if (nout < 0 || nout > IDX_ATTR_MAX_OUTPUTS) return 0;
    t->n_out = (int)nout;
    for (int i = 0; i < t->n_out; i++) {
        if (len - pos < 8) return 0;
        t->out[i].value = pos;
        pos += 8;
        int64_t sl = rd_varint(b, len, &pos);
        if (sl < 0 || (uint64_t)sl > len - pos) return 0;
        t->out[i].script = pos;
        t->out[i].script_len = (size_t)sl;
        pos += (size_t)sl;
    }
    // Exactly the lock time must remain; trailing bytes make the transaction unparseable.
    if (len - pos != 4) return 0;
    t->lock_time = pos;
    return 1;
}

// Legacy signature hash, type ALL: input `input` carries the script code, the others
// an empty script.
void legacy_sighash(const uint8_t *b, const legacy_tx *t, int input, const uint8_t *code,
                    size_t code_len, uint8_t out[32]) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, b, 4);
    put_varint(&c, (uint64_t)t->n_in);
    for (int i = 0; i < t->n_in; i++) {
        sha256_update(&c, b + t->in[i].outpoint, 36);
        if (i == input) {
            put_varint(&c, code_len);
            sha256_update(&c, code, (uint32_t)code_len);
        } else {
            put_varint(&c, 0);
        }
        sha256_update(&c, b + t->in[i].sequence, 4);
    }
    put_varint(&c, (uint64_t)t->n_out);
    for (int i = 0; i < t->n_out; i++) {
        sha256_update(&c, b + t->out[i].value, 8);
        put_varint(&c, t->out[i].script_len);
        sha256_update(&c, b + t->out[i].script, (uint32_t)t->out[i].script_len);
    }
    sha256_update(&c, b + t->lock_time, 4);
    // The hash type is appended as four little-endian bytes. It can be constant because der_parse
    // accepts no type but 1.
    static const uint8_t hash_type[4] = {1, 0, 0, 0};
    sha256_update(&c, hash_type, 4);
    uint8_t first[32];
    sha256_final(&c, first);
    sha256(first, 32, out);
}

// Removes each signature's push from the script code; returns the new length.
size_t strip_signatures(uint8_t *code, size_t n, const push *sigs, int n_sigs) {
    for (int i = 0; i < n_sigs; i++) {
        // The pattern is the signature with its direct push opcode, which works because 73 is
        // below 0x4C. Run der_parse on each signature first, as that is what bounds the copy.
        uint8_t pat[1 + 73];
        pat[0] = (uint8_t)sigs[i].len;  // DER signatures are at most 73 bytes
        memcpy(pat + 1, sigs[i].data, sigs[i].len);
        n = find_and_delete(code, n, pat, 1 + sigs[i].len);
    }
    return n;
}

}  // namespace

int idx_attribute(const uint8_t *raw, int32_t len, int32_t input, attribution_result *out) {
    // Zeroing first means each early return of 0 also leaves IDX_ATTR_NONE in out.
    memset(out, 0, sizeof *out);
    if (!raw || len < 10) return 0;
    // About 20 KB of offsets: kept off the stack of whichever thread attributes.
    std::unique_ptr<legacy_tx> t(new (std::nothrow) legacy_tx);
    if (!t || !parse_legacy(raw, (size_t)len, t.get())) return 0;
    if (input < 0 || input >= t->n_in) return 0;

    push p[IDX_ATTR_MAX_PUSHES];
    const tx_in_span &in = t->in[input];
    int np = split_pushes(raw + in.script, in.script_len, p);
    if (np < 2) return 0;

    uint8_t code[IDX_ATTR_MAX_PUSH];
    size_t code_len;
    uint8_t signer[20];
    uint8_t type;
    // Two pushes can only be signature and key, since multisig needs at least three: OP_0, one
    // signature and the redeem script.
    if (np == 2) {
        uint8_t r[32], s[32];
        if (p[0].len == 0 || p[1].len == 0) return 0;
        if (!der_parse(p[0].data, p[0].len, r, s)) return 0;
        if (!key_form_ok(p[1].data, p[1].len)) return 0;
        hash160(p[1].data, (int32_t)p[1].len, signer);
        type = 0;
        // Rebuilds the 25-byte pay-to-key-hash script from the revealed key (3 + 20 + 2), so the
        // spent output need not be looked up.
        static const uint8_t head[3] = {0x76, 0xA9, 0x14};
        memcpy(code, head, 3);
        memcpy(code + 3, signer, 20);
        code[23] = 0x88;
        code[24] = 0xAC;
        code_len = strip_signatures(code, 25, p, 1);

        attribution_result res = {};
        // Starts as a bad signature and is changed only by the checks below.
        res.code = IDX_ATTR_BAD_SIG;
        memcpy(res.signer, signer, 20);
        res.type = type;
        legacy_sighash(raw, t.get(), input, code, code_len, res.sighash);
        if (!secp_on_curve(p[1].data, (int)p[1].len))
            res.code = IDX_ATTR_BAD_KEY;
        else if (secp_ecdsa_verify(res.sighash, r, s, p[1].data, (int)p[1].len))
            res.code = IDX_ATTR_VERIFIED;
        *out = res;
        return out->code;
    }

    // Multisig: OP_0, m signatures, then the redeem script
    // OP_m <k 33-byte keys> OP_n OP_CHECKMULTISIG with n = k and m <= n.
    if (p[0].len != 0) return 0;
    const push &rs = p[np - 1];
    if (rs.len < 3 || rs.data[0] < 0x51 || rs.data[0] > 0x60) return 0;
    int m = rs.data[0] - 0x50;
    const uint8_t *keys[IDX_ATTR_MAX_KEYS];
    int k = 0;
    size_t pos = 1;
    // Each key takes 34 bytes, a 0x21 push opcode and 33 of data. A 2-of-3 script is 1 + 3 * 34 +
    // 2 = 105 bytes, so the loop ends at pos 103 with two opcodes left.
    while (rs.len - pos >= 34 && rs.data[pos] == 0x21) {
        if (k == IDX_ATTR_MAX_KEYS) return 0;
        if (!key_form_ok(rs.data + pos + 1, 33)) return 0;
        keys[k++] = rs.data + pos + 1;
        pos += 34;
    }
    if (k < 1 || rs.len - pos != 2) return 0;
    if (rs.data[pos] < 0x51 || rs.data[pos] > 0x5F || rs.data[pos] - 0x50 != k) return 0;
    if (rs.data[pos + 1] != 0xAE || m > k) return 0;
    if (np != m + 2) return 0;
    uint8_t r[IDX_ATTR_MAX_KEYS][32], s[IDX_ATTR_MAX_KEYS][32];
    for (int i = 0; i < m; i++) {
        // One malformed signature makes the input unattributable, not a bad signature.
        if (p[1 + i].len == 0 || !der_parse(p[1 + i].data, p[1 + i].len, r[i], s[i])) return 0;
    }
    hash160(rs.data, (int32_t)rs.len, signer);
    type = 1;
    memcpy(code, rs.data, rs.len);
    code_len = strip_signatures(code, rs.len, p + 1, m);

    attribution_result res = {};
    memcpy(res.signer, signer, 20);
    res.type = type;
    legacy_sighash(raw, t.get(), input, code, code_len, res.sighash);
    res.code = IDX_ATTR_BAD_SIG;
    int bad_key = 0;
    // One key off the curve decides the result, even if the signatures would match the others.
    for (int i = 0; i < k; i++)
        if (!secp_on_curve(keys[i], 33)) bad_key = 1;
    if (bad_key) {
        res.code = IDX_ATTR_BAD_KEY;
    } else {
        // CHECKMULTISIG order: each key is tried against the next unmatched signature.
        int matched = 0;
        // Signatures must follow key order. In a 2-of-3, signatures by keys 0 and 2 match in turn;
        // swapped, the first matches only at key 2, no key is left for the second, and the result
        // stays a bad signature.
        for (int i = 0; i < k && matched < m; i++)
            if (secp_ecdsa_verify(res.sighash, r[matched], s[matched], keys[i], 33)) matched++;
        if (matched == m) res.code = IDX_ATTR_VERIFIED;
    }
    *out = res;
    return out->code;
}

int idx_adapt_build(const parsed_tx *tx, int32_t tx_index, sm_tx *out) {
    if (!tx || !out) return 0;
    // Done before the scan so that a return of 0 leaves out empty.
    sm_tx_free(out);
    // Cheap scan first: most transactions carry no action.
    int first = -1;
    for (int i = 0; i < tx->out_count && first < 0; i++) {
        const uint8_t *p;
        size_t n;
        if (!idx_op_return_payload(tx->out[i].script, (size_t)tx->out[i].script_len, &p, &n))
            continue;
        sm_carrier probe;
        sm_decode_payload(p, n, &probe);
        if (!probe.ignore) first = i;
    }
    if (first < 0) return 0;

    sm_tx &smtx = *out;
    smtx.tx_index = tx_index;
    const int n_in = tx->in_count;
    // Needed-input flags: 64 without allocation, more on the heap.
    uint8_t need_small[64] = {};
    std::unique_ptr<uint8_t[]> need_big;
    uint8_t *need = need_small;
    if (n_in > 64) {
        // Without memory for the flags every input is attributed: slower, same result,
        // since the fold only reads the inputs that the ops name.
        need_big.reset(new (std::nothrow) uint8_t[(size_t)n_in]());
        need = need_big.get();
    }
    // Starts again from output 0, because payees placed before the first carrier count too.
    for (int i = 0; i < tx->out_count; i++) {
        const parsed_txout &o = tx->out[i];
        const uint8_t *p;
        size_t n;
        if (idx_op_return_payload(o.script, (size_t)o.script_len, &p, &n)) {
            sm_carrier tmp;
            sm_decode_payload(p, n, &tmp);
            if (tmp.ignore) continue;
            // The value of the carrier's own output is its burn, which sm_apply_tx hands to the
            // handlers.
            tmp.burn = o.value;
            tmp.out_index = (int32_t)o.index;
            if (tmp.op == SM_OP_TRADE) {
                if (need && tmp.trade_a < n_in) need[tmp.trade_a] = 1;
                if (need && tmp.trade_b < n_in) need[tmp.trade_b] = 1;
            } else if (tmp.op == SM_OP_AS) {
                // Only an input that exists can be needed; a missing one fails
                // attribution anyway, and marking it would write past the flags.
                if (need && tmp.as_index < n_in) need[tmp.as_index] = 1;
            }
            *sm_tx_carrier(&smtx) = tmp;
            continue;
        }
        uint8_t h[20], type;
        if (idx_script_payee(o.script, (size_t)o.script_len, h, &type)) {
            sm_payee *py = sm_tx_out(&smtx);
            memcpy(py->hash160, h, 20);
            py->type = type;
            py->value = o.value;
            // Keeps the position in the transaction, as sm_consume_output picks the lowest one
            // among equal payees.
            py->out_index = (int32_t)o.index;
        }
    }
    // A length that does not fit becomes 0, which idx_attribute refuses, so no input gets a
    // signer.
    const int32_t raw_len = tx->raw_len > (uint64_t)INT32_MAX ? 0 : (int32_t)tx->raw_len;
    for (int i = 0; i < n_in; i++) {
        int32_t idx = 0;
        // Added even for inputs that are then skipped, so that the indexes named by ops line up
        // with the transaction's inputs.
        sm_input *in = sm_tx_input(&smtx, &idx);
        // Input 0 is attributed without being named, because sm_apply_tx takes its starting signer
        // from it.
        if (i != 0 && need && !need[i]) continue;
        attribution_result a;
        if (idx_attribute(tx->raw, raw_len, i, &a) == IDX_ATTR_VERIFIED) {
            memcpy(in->signer, a.signer, 20);
            in->type = a.type;
            smtx.attributed[idx] = 1;
        }
    }
    return 1;
}

int idx_adapt_tx(sm_state *st, const parsed_tx *tx, int32_t tx_index) {
    if (!st || !tx) return 0;
    sm_tx smtx;
    // Nothing needs freeing on this path, as a failed build leaves smtx empty.
    if (!idx_adapt_build(tx, tx_index, &smtx)) return 0;
    sm_apply_tx(st, &smtx);
    sm_tx_free(&smtx);
    return 1;
}
