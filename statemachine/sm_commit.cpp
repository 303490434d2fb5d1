/*
 * Turns the name state into two 32-byte commitments, both built from the same fixed-layout records
 * of rows, commitments and mutation heights. The digest path sorts lists of indexes, never the
 * tables themselves, and streams each section's count and records into one SHA-256. The ECMH path
 * needs no sorting: it maps each record to a point, adds it to its table's accumulator and hashes
 * the three accumulators. A change to a record's layout therefore changes both results.
 */
#include "statemachine/sm_commit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "statemachine/sm.h"

namespace {

// Writes the low n bytes of v, lowest first whatever the host's byte order, and returns the
// position after them so that calls chain. 0x0102 with n = 4 gives 02 01 00 00; a signed -1 cast
// to 64 bits gives eight FF bytes.
uint8_t *put_le(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
    return p + n;
}

void put_u32(sha256_ctx *c, uint32_t v) {
    uint8_t b[4];
    put_le(b, v, 4);
    sha256_update(c, b, 4);
}

std::vector<int32_t> iota_n(int32_t n) {
    // A negative count yields an empty list; cast straight to size_t it would ask for a huge one.
    std::vector<int32_t> v((size_t)(n > 0 ? n : 0));
    for (int32_t i = 0; i < n; i++) v[(size_t)i] = i;
    return v;
}

}  // namespace

// The length byte in front makes the variable-length name unambiguous; the fields after it take
// 110 bytes, so a 5-byte name gives a record of 116. Returns the length used.
int sm_row_record(const sm_row *r, uint8_t out[SM_ROW_RECORD_MAX]) {
    size_t nl = strnlen(r->name, SM_NAME_MAX);
    uint8_t *p = out;
    *p++ = (uint8_t)nl;
    memcpy(p, r->name, nl);
    p += nl;
    memcpy(p, r->owner, 20);
    p += 20;
    *p++ = (uint8_t)r->st;
    p = put_le(p, (uint64_t)r->lease_expiry, 8);
    memcpy(p, r->seller, 20);
    p += 20;
    *p++ = r->seller_type;
    p = put_le(p, (uint64_t)r->price, 8);
    p = put_le(p, (uint64_t)r->offer_expiry, 8);
    memcpy(p, r->buyer, 20);
    p += 20;
    p = put_le(p, r->burn_leg, 8);
    p = put_le(p, r->pay_leg, 8);
    p = put_le(p, (uint64_t)r->reserve_expiry, 8);
    return (int)(p - out);
}

void sm_commit_record(const sm_commit *c, uint8_t out[SM_COMMIT_RECORD]) {
    memcpy(out, c->hash, 32);
    uint8_t *p = put_le(out + 32, (uint64_t)c->height, 8);
    // Stored as 32 unsigned bits, in line with the unsigned comparison in cmp_commits.
    p = put_le(p, (uint32_t)c->tx_index, 4);
    put_le(p, (uint64_t)c->time, 8);
}

void sm_mut_record(const sm_mut *m, uint8_t out[SM_MUT_RECORD]) {
    memcpy(out, m->hash160, 20);
    put_le(out + 20, (uint64_t)m->height, 8);
}

int cmp_names(const sm_state *st, int32_t a, int32_t b) {
    return strncmp(st->rows[a].name, st->rows[b].name, SM_NAME_MAX + 1);
}

// Compares fields, not record bytes: in little-endian form height 256 (00 01) would sort before
// height 1 (01 00).
int cmp_commits(const sm_state *st, int32_t a, int32_t b) {
    const sm_commit &x = st->commits[a], &y = st->commits[b];
    int c = memcmp(x.hash, y.hash, 32);
    if (c) return c;
    if (x.height != y.height) return x.height < y.height ? -1 : 1;
    if (x.tx_index != y.tx_index) return (uint32_t)x.tx_index < (uint32_t)y.tx_index ? -1 : 1;
    return 0;
}

int cmp_muts(const sm_state *st, int32_t a, int32_t b) {
    return memcmp(st->muts[a].hash160, st->muts[b].hash160, 20);
}

// The serialisation is streamed into SHA-256 instead of being buffered: same digest,
// no allocation beyond the three index lists, and no shared state between calls.
void sm_state_digest(const sm_state *st, uint8_t out[32]) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, reinterpret_cast<const uint8_t *>("SMv1"), 4);

    std::vector<int32_t> ix = iota_n(st->n_rows);
    std::sort(ix.begin(), ix.end(), [st](int32_t a, int32_t b) { return cmp_names(st, a, b) < 0; });
    // The count marks where a section ends, and an empty table still contributes four zero bytes.
    put_u32(&c, (uint32_t)ix.size());
    uint8_t rec[SM_ROW_RECORD_MAX];
    for (int32_t i : ix) sha256_update(&c, rec, (uint32_t)sm_row_record(&st->rows[i], rec));

    ix = iota_n(st->n_commits);
    std::sort(ix.begin(), ix.end(), [st](int32_t a, int32_t b) { return cmp_commits(st, a, b) < 0; });
    put_u32(&c, (uint32_t)ix.size());
    for (int32_t i : ix) {
        sm_commit_record(&st->commits[i], rec);
        sha256_update(&c, rec, SM_COMMIT_RECORD);
    }

    ix = iota_n(st->n_muts);
    std::sort(ix.begin(), ix.end(), [st](int32_t a, int32_t b) { return cmp_muts(st, a, b) < 0; });
    put_u32(&c, (uint32_t)ix.size());
    for (int32_t i : ix) {
        sm_mut_record(&st->muts[i], rec);
        sha256_update(&c, rec, SM_MUT_RECORD);
    }
    sha256_final(&c, out);
}

void sm_state_ecmh(const sm_state *st, uint8_t out[32]) {
    uint8_t acc[3][33];
    for (auto &a : acc) secp_ecmh_identity(a);
    uint8_t elem[7 + SM_ROW_RECORD_MAX];
    uint8_t pt[33];
    memcpy(elem, "ECMHv1", 6);
    // Bytes 0 to 5 hold the tag, byte 6 the table's number and the record starts at 7. The number
    // keeps records of different tables from giving the same hash input.
    elem[6] = 1;
    for (int32_t i = 0; i < st->n_rows; i++) {
        int n = sm_row_record(&st->rows[i], elem + 7);
        secp_ecmh_hash(elem, 7 + n, pt);
        secp_ecmh_add(acc[0], pt);
    }
    elem[6] = 2;
    for (int32_t i = 0; i < st->n_commits; i++) {
        sm_commit_record(&st->commits[i], elem + 7);
        secp_ecmh_hash(elem, 7 + SM_COMMIT_RECORD, pt);
        secp_ecmh_add(acc[1], pt);
    }
    elem[6] = 4;
    for (int32_t i = 0; i < st->n_muts; i++) {
        sm_mut_record(&st->muts[i], elem + 7);
        secp_ecmh_hash(elem, 7 + SM_MUT_RECORD, pt);
        secp_ecmh_add(acc[2], pt);
    }
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, reinterpret_cast<const uint8_t *>("ECMHtop1"), 8);
    // The accumulators go in as rows, commitments, mutations; this order is fixed, unlike the
    // order within a table. An empty table contributes the identity.
    for (auto &a : acc) sha256_update(&c, a, 33);
    sha256_final(&c, out);
}
