// Proof of work: targets, work, Digishield and the header check with merged mining.
#include "indexer/pow.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ground/auxpow.h"
#include "ground/le.h"
#include "ground/sm_hash.h"

namespace {

// Scrypt hashes computed ahead; the key is the whole 80-byte input, so a hit is exact.
struct prehashed {
    uint8_t hdr[80];
    uint8_t hash[32];
    // Tells an empty slot from a kept header of zeros.
    bool used;
};
constexpr int kPrehashSlots = 16;
// Each thread has its own slots, so no lock is needed, but a hash computed ahead helps only the
// thread that computed it.
thread_local prehashed t_pre[kPrehashSlots];
// The slot to overwrite next; the slots form a ring, so the oldest entry goes first.
thread_local int t_pre_next;

bool prehash_find(const uint8_t header[80], uint8_t out[32]) {
    for (int i = 0; i < kPrehashSlots; i++)
        if (t_pre[i].used && memcmp(t_pre[i].hdr, header, 80) == 0) {
            memcpy(out, t_pre[i].hash, 32);
            return true;
        }
    return false;
}

void prehash_keep(const uint8_t header[80], const uint8_t hash[32]) {
    prehashed &e = t_pre[t_pre_next];
    t_pre_next = (t_pre_next + 1) % kPrehashSlots;
    memcpy(e.hdr, header, 80);
    memcpy(e.hash, hash, 32);
    e.used = true;
}

}  // namespace

// A hash computed here on a miss is not kept; only idx_pow_prehash fills the slots.
void idx_pow_hash(const uint8_t header[80], uint8_t out[32]) {
    if (prehash_find(header, out)) return;
    scrypt_r1p1(header, 80, IDX_POW_N, out, 32);
}

// Takes at most the first 16 headers, skips null ones and those already kept, and hashes the rest
// in groups of four. Ten new headers make groups of 4, 4 and 2. It only saves time: whatever it
// leaves out, idx_pow_hash computes when asked.
void idx_pow_prehash(const uint8_t *const headers[], int n) {
    if (n > kPrehashSlots) n = kPrehashSlots;  // older ones would be pushed out unused
    const uint8_t *todo[kPrehashSlots];
    int m = 0;
    uint8_t h[32];
    for (int i = 0; i < n; i++)
        if (headers[i] && !prehash_find(headers[i], h)) todo[m++] = headers[i];
    for (int i = 0; i < m; i += 4) {
        int k = m - i < 4 ? m - i : 4;
        // A lone header is hashed singly, and so is a group of two or three unless the AVX-512
        // scrypt is in use.
        if (k < 4 && (k == 1 || scrypt_impl_current() != SCRYPT_IMPL_AVX512)) {
            for (int j = 0; j < k; j++) {
                scrypt_r1p1(todo[i + j], 80, IDX_POW_N, h, 32);
                prehash_keep(todo[i + j], h);
            }
            continue;
        }
        // A short group repeats its last header: four lanes cost what one hash does.
        const uint8_t *in[4];
        uint8_t res[4][32];
        uint8_t *out[4] = {res[0], res[1], res[2], res[3]};
        // With k = 2 the lanes hold a, b, b, b.
        for (int j = 0; j < 4; j++) in[j] = todo[i + (j < k ? j : k - 1)];
        if (!scrypt_r1p1_x4(in, 80, IDX_POW_N, out, 32)) continue;  // hashed again when checked
        // Only the first k results are kept, so the repeated lanes do not push other entries out
        // of the ring.
        for (int j = 0; j < k; j++) prehash_keep(in[j], res[j]);
    }
}

// Finds the 80 bytes whose scrypt hash must meet the target: the header itself, or with version
// bit 0x100 the parent header inside its proof. The result points into hdr and lives as long as it
// does. A null result can go straight to idx_pow_prehash, which skips it.
const uint8_t *idx_pow_hashed_header(const uint8_t *hdr, size_t len) {
    if (!hdr || len < 80) return nullptr;
    uint32_t version = (uint32_t)hdr[0] | (uint32_t)hdr[1] << 8 | (uint32_t)hdr[2] << 16 | (uint32_t)hdr[3] << 24;
    if (!(version & 0x100)) return hdr;
    idx_auxpow L;
    return idx_auxpow_read(hdr, len, &L) == IDX_AUX_OK ? hdr + L.parent_at : nullptr;
}

// Neither looks into the kept hashes nor adds to them.
void idx_pow_hash_x4(const uint8_t *const headers[4], uint8_t *const out[4]) {
    scrypt_r1p1_x4(headers, 80, IDX_POW_N, out, 32);
}

// ---- 256-bit arithmetic ----

int cmp256(const uint8_t a[32], const uint8_t b[32]) {
    // Numbers are little-endian, so byte 31 weighs most and the first difference from the top
    // decides.
    for (int i = 31; i >= 0; i--)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// A carry out of byte 31 is dropped, so the sum is modulo 2^256. Both arguments may be the same
// array, since each byte is read before it is written.
void u256_add(uint8_t acc[32], const uint8_t add[32]) {
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        carry += (unsigned)acc[i] + add[i];
        acc[i] = (uint8_t)carry;
        carry >>= 8;
    }
}

int idx_pow_work_cmp(const uint8_t a[32], const uint8_t b[32]) { return cmp256(a, b); }
void idx_pow_work_add(uint8_t acc[32], const uint8_t add[32]) { u256_add(acc, add); }

// The top byte of bits is a length in bytes, the low 23 bits are the leading digits: mant *
// 256^(exp - 3). 0x1d00ffff puts FF into t[26] and t[27]. A zero mantissa, a set sign bit or a
// length above 32 returns 0.
int idx_pow_bits_target(uint32_t bits, uint8_t t[32]) {
    memset(t, 0, 32);
    uint32_t mant = bits & 0x007FFFFF;
    uint32_t exp = bits >> 24;
    if (mant == 0 || (bits & 0x00800000) || exp > 32) return 0;
    // Short numbers lose the mantissa bytes below the units: length 2 with 0x123456 gives 0x1234.
    // If nothing is left, the target would be zero and is refused.
    if (exp <= 3) {
        mant >>= 8 * (3 - exp);
        if (!mant) return 0;
        t[0] = (uint8_t)mant;
        t[1] = (uint8_t)(mant >> 8);
        t[2] = (uint8_t)(mant >> 16);
    } else {
        t[exp - 3] = (uint8_t)mant;
        t[exp - 2] = (uint8_t)(mant >> 8);
        t[exp - 1] = (uint8_t)(mant >> 16);
    }
    return 1;
}

// Keeps the leading three bytes, or two when the sign bit forces a shift, and drops the rest, so
// the result is rounded down. A zero target gives 0, which idx_pow_bits_target refuses.
uint32_t target_to_bits(const uint8_t t[32]) {
    int size = 32;
    while (size > 0 && t[size - 1] == 0) size--;
    if (size == 0) return 0;
    uint32_t mant;
    if (size >= 3)
        mant = (uint32_t)t[size - 1] << 16 | (uint32_t)t[size - 2] << 8 | t[size - 3];
    else if (size == 2)
        mant = ((uint32_t)t[1] << 8 | t[0]) << 8;
    else
        mant = (uint32_t)t[0] << 16;
    // Bit 23 is the sign, so a mantissa that reaches it moves down a byte and the length grows by
    // one: the target 0x80 becomes 0x02008000, not 0x01800000.
    if (mant & 0x00800000) {
        mant >>= 8;
        size++;
    }
    return (uint32_t)size << 24 | mant;
}

// 256-bit numbers as four little-endian 64-bit limbs for the division.
struct u256 {
    uint64_t w[4];
};

static u256 load256(const uint8_t b[32]) {
    u256 r{};
    for (int i = 0; i < 32; i++) r.w[i / 8] |= (uint64_t)b[i] << (8 * (i % 8));
    return r;
}
static void store256(const u256 &r, uint8_t b[32]) {
    for (int i = 0; i < 32; i++) b[i] = (uint8_t)(r.w[i / 8] >> (8 * (i % 8)));
}
static int ucmp(const u256 &a, const u256 &b) {
    for (int i = 3; i >= 0; i--)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}
// Wraps when b is larger; the division calls it only after ucmp has shown a >= b.
static void usub(u256 &a, const u256 &b) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; i++) {
        uint64_t d = a.w[i] - b.w[i] - borrow;
        // A limb borrows when a is smaller, or when the difference cannot pay the borrow from
        // below: 5 - 5 with a borrow of 1 does.
        borrow = (a.w[i] < b.w[i]) || (a.w[i] - b.w[i] < borrow);
        a.w[i] = d;
    }
}
static void ushl1(u256 &a, int bit) {
    // Runs from the top limb down, so each takes its neighbour's high bit before that neighbour is
    // shifted.
    for (int i = 3; i > 0; i--) a.w[i] = a.w[i] << 1 | a.w[i - 1] >> 63;
    a.w[0] = a.w[0] << 1 | (uint64_t)bit;
}

// The work is the number of hashes expected to meet the target: 0x1e0fffff gives 1048577. Invalid
// bits give zero work, so they add nothing to a chain's sum.
void idx_pow_work(uint32_t bits, uint8_t out[32]) {
    uint8_t tb[32];
    memset(out, 0, 32);
    if (!idx_pow_bits_target(bits, tb)) return;
    // floor(~T / (T + 1)) + 1 = floor(2^256 / (T + 1)). T stays below 2^255, so T + 1 does
    // not wrap and the running remainder never needs a 257th bit.
    u256 d = load256(tb);
    // Adds one to d; the loop goes on to the next limb only while the current one wraps to 0.
    for (int i = 0; i < 4 && ++d.w[i] == 0; i++) {
    }
    u256 n = load256(tb);
    for (auto &w : n.w) w = ~w;
    u256 q{}, r{};
    // Long division, one bit a pass from the top. Before each pass r < d, so after the shift r is
    // below 2d and one subtraction is enough.
    for (int i = 255; i >= 0; i--) {
        ushl1(r, (int)(n.w[i / 64] >> (i % 64) & 1));
        ushl1(q, 0);
        if (ucmp(r, d) >= 0) {
            usub(r, d);
            q.w[0] |= 1;
        }
    }
    // The final + 1 of the formula. The target is at least 1, so the quotient is at most 2^255 and
    // fits.
    for (int i = 0; i < 4 && ++q.w[i] == 0; i++) {
    }
    store256(q, out);
}

// The new target is the previous one times m / 60, where m moves from 60 by an eighth of the
// spacing's distance from 60 s. A spacing of 140 s gives d = 10, so the target grows by 70 / 60
// and mining gets easier. Returns 0, which is no valid target, when either input does not decode.
uint32_t idx_pow_next_bits(uint32_t prev_bits, int64_t prev_time, int64_t before_time,
                           uint32_t limit_bits) {
    uint8_t prev[32], limit[32];
    if (!idx_pow_bits_target(prev_bits, prev) || !idx_pow_bits_target(limit_bits, limit)) return 0;
    // Times come from headers (32-bit), so the difference cannot overflow.
    int64_t d = (prev_time - before_time - 60) / 8;
    // These bounds hold m between 45 and 90, so one step changes the target to no less than 3/4
    // and no more than 3/2 of the previous one, before the cap.
    if (d < -15) d = -15;
    if (d > 30) d = 30;
    unsigned m = (unsigned)(60 + d);
    // The product can be longer than 32 bytes, hence the 8 spare ones, zeroed because the carry
    // may stop early.
    uint8_t prod[40] = {0};
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        carry += prev[i] * m;
        prod[i] = (uint8_t)carry;
        carry >>= 8;
    }
    for (int i = 32; i < 40 && carry; i++) {
        prod[i] = (uint8_t)carry;
        carry >>= 8;
    }
    uint8_t q[40];
    unsigned rem = 0;
    // Divides by 60 from the top byte down. The remainder stays below 60, so cur is below 60 * 256
    // and each quotient byte fits.
    for (int i = 39; i >= 0; i--) {
        unsigned cur = rem << 8 | prod[i];
        q[i] = (uint8_t)(cur / 60);
        rem = cur % 60;
    }
    // cmp256 sees only the low 32 bytes, so a quotient reaching beyond them has to be noticed
    // here.
    bool over = false;
    for (int i = 32; i < 40; i++) over |= q[i] != 0;
    // The cap goes through target_to_bits too, so it comes back in the same compact form as any
    // other result.
    if (over || cmp256(q, limit) > 0) return target_to_bits(limit);
    return target_to_bits(q);
}

// ---- header check ----

static void sha256d(const uint8_t *p, size_t n, uint8_t out[32]) {
    uint8_t h[32];
    sha256(p, n, h);
    sha256(h, 32, out);
}

// Merkle step: the branch hash goes first when the index bit is 1.
static void branch_apply(uint8_t hash[32], const uint8_t *branch, uint32_t count, uint32_t index) {
    uint8_t buf[64];
    // Each step uses up one bit of the index: index 2 with two hashes puts ours on the left first,
    // then on the right. A count of 0 leaves the hash as it is.
    for (uint32_t i = 0; i < count; i++, index >>= 1) {
        const uint8_t *b = branch + 32 * (size_t)i;
        if (index & 1) {
            memcpy(buf, b, 32);
            memcpy(buf + 32, hash, 32);
        } else {
            memcpy(buf, hash, 32);
            memcpy(buf + 32, b, 32);
        }
        sha256d(buf, 64, hash);
    }
}

// Returns 0 so that a check can report and fail in one statement; a null msg just drops the text.
static int fail(char *msg, size_t size, const char *why) {
    if (msg && size) snprintf(msg, size, "%s", why);
    return 0;
}

// Gives the first match at or after from, or (size_t)-1; a needle longer than the text is no
// match.
static size_t find(const uint8_t *hay, size_t n, const uint8_t *needle, size_t m, size_t from) {
    if (m > n) return (size_t)-1;
    for (size_t i = from; i + m <= n; i++)
        if (memcmp(hay + i, needle, m) == 0) return i;
    return (size_t)-1;
}

static const uint8_t MM_MARK[4] = {0xFA, 0xBE, 0x6D, 0x6D};

// Parses and checks the merged-mining proof that follows the 80-byte header.
static int check_auxpow(const uint8_t *h, size_t len, uint32_t chain_id, const uint8_t target[32],
                        size_t *consumed, char *msg, size_t ms) {
    // The proof is a chain of links: our header's hash leads through the chain branch to a root in
    // the parent's coinbase script, the coinbase id leads through its own branch to the parent's
    // merkle root, and the parent's scrypt hash must meet our target. Each link is needed, or work
    // done for something else would count for this header. The costly scrypt hash comes last.
    idx_auxpow L;
    int rc = idx_auxpow_read(h, len, &L);
    if (rc != IDX_AUX_OK) return fail(msg, ms, idx_auxpow_error(rc));
    uint8_t txid[32];
    if (!L.witness) {
        // The 4 bytes added take in the lock time, which ends the transaction.
        sha256d(h + L.tx_at, L.lock_at + 4 - L.tx_at, txid);
    } else {
        // Transaction id of the form without witness: version, inputs, outputs, lock time.
        sha256_ctx c;
        sha256_init(&c);
        sha256_update(&c, h + L.tx_at, 4);
        sha256_update(&c, h + L.vin_at, (uint32_t)(L.vout_end - L.vin_at));
        sha256_update(&c, h + L.lock_at, 4);
        uint8_t once[32];
        sha256_final(&c, once);
        sha256(once, 32, txid);
    }
    const uint32_t cb_index = L.cb_index, ch_index = L.ch_index;
    const uint32_t cb_n = L.cb_count, ch_n = L.ch_count;
    const size_t cb_at = L.cb_branch_at, ch_at = L.ch_branch_at, script_at = L.script_at,
                 script_len = L.script_len;
    const uint8_t *parent = h + L.parent_at;

    // The coinbase is the first transaction of a block, so its place in the tree is 0;
    // branch_apply below relies on it.
    if (cb_index != 0) return fail(msg, ms, "auxpow: coinbase branch index != 0");
    // A header carries its chain id in the upper 16 bits of its version; the parent must belong to
    // another chain.
    if ((le32(parent) >> 16) == chain_id) return fail(msg, ms, "auxpow: parent has our chain id");
    branch_apply(txid, h + cb_at, (uint32_t)cb_n, 0);
    // The merkle root stands at byte 36 of a header, after the version (4) and the previous
    // block's hash (32).
    if (memcmp(txid, parent + 36, 32) != 0) return fail(msg, ms, "auxpow: coinbase not in parent");

    uint8_t root[32], rev[32];
    sha256d(h, 80, root);
    branch_apply(root, h + ch_at, (uint32_t)ch_n, ch_index);
    // The script holds the root in the reverse of the byte order the hash comes in.
    for (int i = 0; i < 32; i++) rev[i] = root[31 - i];

    const uint8_t *script = h + script_at;
    size_t mark = find(script, script_len, MM_MARK, 4, 0);
    size_t at = script_len < 32 ? (size_t)-1 : find(script, script_len, rev, 32, 0);
    if (at == (size_t)-1) return fail(msg, ms, "auxpow: aux root not committed");
    // With a marker there must be just one, and the root follows it directly. Without one the root
    // must start within the first 21 bytes of the script. Either way the place of the commitment
    // is fixed, so one coinbase cannot offer several roots to choose from.
    if (mark != (size_t)-1) {
        if (find(script, script_len, MM_MARK, 4, mark + 1) != (size_t)-1)
            return fail(msg, ms, "auxpow: multiple mm headers");
        if (at != mark + 4) return fail(msg, ms, "auxpow: root not after mm header");
    } else if (at > 20) {
        return fail(msg, ms, "auxpow: root too deep in coinbase");
    }
    // find only returns matches that fit, so at + 32 is at most script_len and the subtraction
    // cannot wrap. The 8 bytes are size and nonce.
    if (script_len - (at + 32) < 8) return fail(msg, ms, "auxpow: no size/nonce after root");
    uint32_t size = le32(script + at + 32), nonce = le32(script + at + 36);
    // The size must be the number of leaves of the chain tree: a branch of 3 hashes needs 8.
    if (size != (1u << ch_n)) return fail(msg, ms, "auxpow: size != 2^branch");
    // The nonce and the chain id settle the slot, so a chain cannot stand at several places of one
    // tree. The products wrap at 32 bits, as the rule expects. With nonce 0, chain id 1 and size 8
    // the slot is 3. Changing these steps would reject valid proofs.
    uint32_t r = nonce * 1103515245u + 12345u;
    r += chain_id;
    r = r * 1103515245u + 12345u;
    if (r % size != ch_index) return fail(msg, ms, "auxpow: wrong chain slot");

    uint8_t ph[32];
    // The parent was mined, so its hash counts, but against the target from our own header. A hash
    // kept by idx_pow_prehash is used here.
    idx_pow_hash(parent, ph);
    if (cmp256(ph, target) > 0) return fail(msg, ms, "auxpow: insufficient work");
    if (consumed) *consumed = L.end;
    return 1;
}

// Checks what costs little before hashing. consumed is written only on success: 80 for a plain
// header, else the offset at which the proof ends, where a caller can go on reading.
int idx_pow_check2(const uint8_t *hdr, size_t len, uint32_t pow_limit, uint32_t chain_id,
                   size_t *consumed, char *msg, size_t ms) {
    if (!hdr || len < 80) return fail(msg, ms, "short header");
    uint8_t target[32], limit[32];
    if (!idx_pow_bits_target(le32(hdr + 72), target)) return fail(msg, ms, "bad nBits");
    if (!idx_pow_bits_target(pow_limit, limit)) return fail(msg, ms, "bad powlimit");
    // A header states its own target, so without this bound it could name one that almost any hash
    // meets.
    if (cmp256(target, limit) > 0) return fail(msg, ms, "target above powLimit");
    uint32_t version = le32(hdr);
    // Version 0x00050100 reads as chain id 5 with bit 0x100 set, which says that a merged-mining
    // proof follows the header.
    if ((version >> 16) != chain_id) return fail(msg, ms, "wrong chain id");
    if (!(version & 0x100)) {
        uint8_t hash[32];
        idx_pow_hash(hdr, hash);
        if (cmp256(hash, target) > 0) return fail(msg, ms, "insufficient work");
        if (consumed) *consumed = 80;
        return 1;
    }
    return check_auxpow(hdr, len, chain_id, target, consumed, msg, ms);
}

int idx_pow_check(const uint8_t *hdr, size_t len, uint32_t pow_limit, uint32_t chain_id,
                  char *msg, size_t ms) {
    return idx_pow_check2(hdr, len, pow_limit, chain_id, nullptr, msg, ms);
}

// ---- self test ----

static void u256_from_u64(uint64_t v, uint8_t out[32]) {
    memset(out, 0, 32);
    for (int i = 0; i < 8; i++) out[i] = (uint8_t)(v >> (8 * i));
}

// Returns the number of failed checks, 0 when all pass; a failure does not stop the later ones.
int idx_pow_selftest() {
    int bad = 0;
    static const uint8_t rfc1[64] = {
        0x77, 0xd6, 0x57, 0x62, 0x38, 0x65, 0x7b, 0x20, 0x3b, 0x19, 0xca, 0x42, 0xc1, 0x8a, 0x04, 0x97,
        0xf1, 0x6b, 0x48, 0x44, 0xe3, 0x07, 0x4a, 0xe8, 0xdf, 0xdf, 0xfa, 0x3f, 0xed, 0xe2, 0x14, 0x42,
        0xfc, 0xd0, 0x06, 0x9d, 0xed, 0x09, 0x48, 0xf8, 0x32, 0x6a, 0x75, 0x3a, 0x0f, 0xc8, 0x1f, 0x17,
        0xe8, 0xd3, 0xe0, 0xfb, 0x2e, 0x0d, 0x36, 0x28, 0xcf, 0x35, 0xe2, 0x0c, 0x38, 0xd1, 0x89, 0x06};
    uint8_t out[64];
    if (!scrypt_r1p1(nullptr, 0, 16, out, 64) || memcmp(out, rfc1, 64) != 0) {
        fprintf(stderr, "  FAIL pow: RFC 7914 scrypt vector\n");
        bad++;
    }
    // Each value is already in the form target_to_bits writes, so it must come back unchanged.
    for (uint32_t b : {0x1e0fffffu, 0x1a009a69u, 0x1a00969du, 0x1b101234u}) {
        uint8_t t[32];
        if (!idx_pow_bits_target(b, t) || target_to_bits(t) != b) {
            fprintf(stderr, "  FAIL pow: compact round-trip 0x%08x\n", b);
            bad++;
        }
    }
    const uint32_t base = 0x1a009a69, lim = 0x1e0fffff;
    uint8_t t0[32], t1[32];
    idx_pow_bits_target(base, t0);
    // A spacing of 60 s gives d = 0 and m = 60, so the bits must stay the same.
    if (idx_pow_next_bits(base, 1060, 1000, lim) != base) {
        fprintf(stderr, "  FAIL pow: digishield 60s fixpoint\n");
        bad++;
    }
    // Equal times give d = -60 / 8 = -7 and m = 53, so the target must fall.
    if (!idx_pow_bits_target(idx_pow_next_bits(base, 1000, 1000, lim), t1) || cmp256(t1, t0) >= 0) {
        fprintf(stderr, "  FAIL pow: digishield min clamp\n");
        bad++;
    }
    // A spacing of 9999 s gives d = 1242, cut to 30, so m = 90 and the target must rise.
    if (!idx_pow_bits_target(idx_pow_next_bits(base, 10999, 1000, lim), t1) || cmp256(t1, t0) <= 0) {
        fprintf(stderr, "  FAIL pow: digishield max clamp\n");
        bad++;
    }
    uint8_t w1[32], w2[32], want[32];
    idx_pow_work(0x1d00ffff, w1);
    u256_from_u64(0x100010001ull, want);
    if (cmp256(w1, want) != 0) {
        fprintf(stderr, "  FAIL pow: work(0x1d00ffff) != 0x100010001\n");
        bad++;
    }
    idx_pow_work(0x1e0fffff, w2);
    u256_from_u64(1048577, want);
    if (cmp256(w2, want) != 0) {
        fprintf(stderr, "  FAIL pow: work(0x1e0fffff) != 1048577\n");
        bad++;
    }
    // The smaller target of 0x1d00ffff stands for more work.
    if (idx_pow_work_cmp(w1, w2) != 1) {
        fprintf(stderr, "  FAIL pow: work cmp order\n");
        bad++;
    }
    uint8_t sum[32];
    memcpy(sum, w2, 32);
    idx_pow_work_add(sum, w2);
    // Twice 1048577 is 2097154, or 0x200002.
    u256_from_u64(0x200002, want);
    if (cmp256(sum, want) != 0) {
        fprintf(stderr, "  FAIL pow: work add\n");
        bad++;
    }
    if (idx_pow_work_cmp(sum, w2) != 1 || idx_pow_work_cmp(w2, w2) != 0) {
        fprintf(stderr, "  FAIL pow: work cmp\n");
        bad++;
    }
    return bad;
}
