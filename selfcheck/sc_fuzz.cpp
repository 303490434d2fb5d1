// Structure-aware payload fuzzer: mostly well-formed actions, encoded and then mutated,
// partly raw bytes, with random signers, attribution, burns and payees, all folded.
//
// Draw order (fixed; the pinned digests depend on it):
//   block:   [boundary: x&1, then x%9 when set] else time step x%600; rate x&3;
//            tx count x&7.
//   tx:      input count x&3, per input fixture x&15 then attribution x&7;
//            carrier count x&3, per carrier the payload (below) then its burn;
//            payee count x&3, per payee fixture x&15 then its value (drawn like a burn).
//   payload: x%10 (above 3 = structured).
//            structured: op x%15, then name(s) x%400 each, fixture x&15 (ops 2, 6, 12),
//            commitment/salt as four outputs of 8 bytes, anchor form (op 5: x%3, op 6: x&1),
//            anchor x, bitmap (x&31, length, one output per byte), price, window, indexes
//            (op 14: x%20; op 15: x%6, y%6), then the mutation x%6 and its own draws.
//            raw: x&7 (0 = long), length, one output per byte, then x%3 for the head when
//            the length is above 3, followed by the op code x%21 when chosen.
//   amount:  [boundary: x&1, then x%30 when set] else x%12, then y%1000 for classes 1+.
//   price:   [boundary: x&1, then x%30] else x%20, then y.  window: [boundary: x&1, then
//            x%30] else x&1, then x when set.
#include <cstdio>
#include <cstring>

#include "ground/sm_hash.h"
#include "selfcheck/sc_gen.h"
#include "selfcheck/selfcheck.h"
#include "statemachine/sm.h"
#include "statemachine/sm_commit.h"
#include "statemachine/sm_rate.h"

namespace {

constexpr int FZ_PAYLOAD_MAX = 9996;

const int64_t MTP_BND[9] = {1, 2, 300, 7200, 18000, 86400, 604800, 31536000, 31536001};

const int64_t VAL_BND[30] = {
    0,
    1,
    2,
    3,
    4,
    5,
    17999,
    18000,
    18001,
    7199,
    7200,
    7201,
    86399,
    86400,
    86401,
    31535999,
    31536000,
    31536001,
    2147483647LL,
    2147483648LL,
    4294967295LL,
    4294967296LL,
    (1LL << 53) - 1,
    1LL << 53,
    (1LL << 53) + 1,
    (1LL << 54) + 1,
    INT64_MAX,
    INT64_MIN,
    -2,
    -1,
};

const uint8_t MUT_BYTES[4] = {0x2C, 0x2E, 0x41, 0xFF};

// One payload buffer per carrier of the transaction being built, kept for the run.
uint8_t g_raw[4][FZ_PAYLOAD_MAX];
// Carriers made by the last run (the coverage record must account for each once).
uint64_t g_carriers_made = 0;
// Scratch bitmap for the action being encoded.
uint8_t g_bitmap[SM_BITMAP_MAX];

struct fz {
    sc_rng rng;
    int mode;
    uint64_t x() { return sc_next(&rng); }
    bool edge() { return mode == 1 && (x() & 1); }
};

void fz_name(fz &f, char name[33], uint8_t *len) { gen_name_of(f.x(), name, len); }

void fz_bytes32(fz &f, uint8_t out[32]) {
    for (int k = 0; k < 4; k++) {
        uint64_t v = f.x();
        for (int b = 0; b < 8; b++) out[8 * k + b] = (uint8_t)(v >> (8 * b));
    }
}

uint16_t fz_bitmap(fz &f, uint8_t *out, uint32_t max) {
    uint64_t v = f.x() & 31;
    uint32_t n;
    if (v == 0)
        n = (uint32_t)(f.x() % max) + 1;
    else if (v <= 3)
        n = (uint32_t)(f.x() % 200) + 1;
    else
        n = (uint32_t)(f.x() % 3) + 1;
    for (uint32_t k = 0; k < n; k++) out[k] = (uint8_t)f.x();
    return (uint16_t)n;
}

int64_t fz_amount(fz &f) {
    if (f.edge()) return VAL_BND[f.x() % 30];
    uint64_t c = f.x() % 12;
    if (c == 0) return 0;
    if (c == 1) return -1 - (int64_t)(f.x() % 1000);
    return 1 + (int64_t)(f.x() % 1000);
}

uint64_t fz_price(fz &f) {
    if (f.edge()) return (uint64_t)VAL_BND[f.x() % 30];
    if (f.x() % 20 != 0) return f.x() % 1000000 + 3;
    return UINT64_MAX - f.x() % 1000;
}

uint32_t fz_window(fz &f) {
    if (f.edge()) return (uint32_t)(uint64_t)VAL_BND[f.x() % 30];
    return (f.x() & 1) ? (uint32_t)(f.x() % 100000 + 18000) : 0;
}

// A structured action, encoded and mutated into buf; returns the payload length.
uint32_t fz_structured(fz &f, uint8_t *buf) {
    sm_carrier a;
    int op = (int)(f.x() % 15) + 1;
    a.op = (uint8_t)op;
    switch (op) {
    case 1: case 2: case 4: case 7: case 8: case 9: case 11: case 12: case 13:
        fz_name(f, a.name, &a.name_len);
        break;
    case 15:
        fz_name(f, a.name, &a.name_len);
        fz_name(f, a.name2, &a.name2_len);
        break;
    default:
        break;
    }
    uint8_t t;
    if (op == 2 || op == 6 || op == 12) gen_fixture((int)(f.x() & 15), a.hash160, &t);
    if (op == 3) fz_bytes32(f, a.commitment);
    if (op == 4) fz_bytes32(f, a.salt);
    int form = 0;  // 0 none, 1 anchor, 2 anchor and bitmap
    if (op == 5) form = (int)(f.x() % 3);
    if (op == 6) form = (f.x() & 1) ? 2 : 0;
    if (op == 10) form = 2;
    if (form >= 1) {
        a.has_anchor = 1;
        a.anchor = f.x() & 0xFFFFF;
    }
    if (form == 2) {
        uint16_t n = fz_bitmap(f, g_bitmap, op == 6 ? 9967 : 9987);
        a.bitmap.set(g_bitmap, n);
    }
    if (op == 7 || op == 12) a.price = fz_price(f);
    if (op == 7) a.window = fz_window(f);
    if (op == 14) a.as_index = (uint8_t)(f.x() % 20);
    if (op == 15) {
        a.trade_a = (uint8_t)(f.x() % 6);
        a.trade_b = (uint8_t)(f.x() % 6);
    }
    int len = sm_encode_action(&a, buf);
    if (len <= 0) {
        buf[0] = 0xFF;
        return 1;
    }
    uint32_t L = (uint32_t)len;
    switch (f.x() % 6) {
    case 2:
        L = (uint32_t)(f.x() % (L + 1));
        break;
    case 3: {
        uint32_t at = (uint32_t)(f.x() % L);
        buf[at] = (uint8_t)f.x();
        break;
    }
    case 4: {
        int n = (int)(f.x() & 3);
        for (int k = 0; k < n; k++) {
            uint8_t b = (uint8_t)f.x();
            if (L < FZ_PAYLOAD_MAX) buf[L++] = b;
        }
        break;
    }
    case 5: {
        uint32_t at = (uint32_t)(f.x() % L);
        buf[at] = MUT_BYTES[f.x() & 3];
        break;
    }
    default:
        break;
    }
    return L;
}

uint32_t fz_raw(fz &f, uint8_t *buf) {
    uint32_t L = (f.x() & 7) != 0 ? (uint32_t)(f.x() % 81) : (uint32_t)(f.x() % 9997);
    for (uint32_t k = 0; k < L; k++) buf[k] = (uint8_t)f.x();
    if (L > 3 && f.x() % 3 == 0) {
        buf[0] = 0xFF;
        buf[1] = 'V';
        buf[2] = 'N';
        buf[3] = (uint8_t)(f.x() % 21);
    }
    return L;
}

void put_u(sha256_ctx *h, uint64_t v, int n) {
    uint8_t b[8];
    for (int k = 0; k < n; k++) b[k] = (uint8_t)(v >> (8 * k));
    sha256_update(h, b, (uint32_t)n);
}

}  // namespace

uint64_t fz_run(uint64_t seed, uint64_t budget, int mode, uint8_t input_digest[32],
                uint8_t state_digest[32], uint64_t *cov) {
    fz f{{seed}, mode};
    g_carriers_made = 0;
    uint64_t cv[FZ_COV_N] = {};
    sm_state *st = sm_new(0);
    sha256_ctx in;
    sha256_init(&in);
    int64_t times[11];
    for (auto &t : times) t = 1700000000;
    int times_head = 0;
    int64_t block_time = 1700000000, height = 0;
    uint64_t done = 0;
    sm_tx tx;
    uint32_t plen[4];
    while (done < budget) {
        height++;
        int64_t mtp = sm_mtp(times, 11);
        block_time += f.edge() ? MTP_BND[f.x() % 9] : 300 + (int64_t)(f.x() % 600);
        times[times_head] = block_time;
        times_head = (times_head + 1) % 11;
        int64_t rate = 28 * (int64_t)((f.x() & 3) + 1);
        sm_begin_block(st, height, mtp, rate);
        int n = (int)(f.x() & 7) + 1;
        for (int i = 0; i < n && done < budget; i++, done++) {
            tx.tx_index = i;
            int nin = (int)(f.x() & 3) + 1;
            for (int k = 0; k < nin; k++) {
                int32_t idx = 0;
                sm_input *r = sm_tx_input(&tx, &idx);
                gen_fixture((int)(f.x() & 15), r->signer, &r->type);
                tx.attributed[idx] = (f.x() & 7) != 0 ? 1 : 0;
            }
            int ncar = (int)(f.x() & 3) + 1;
            for (int k = 0; k < ncar; k++) {
                uint8_t *buf = g_raw[k];
                plen[k] = f.x() % 10 > 3 ? fz_structured(f, buf) : fz_raw(f, buf);
                int64_t burn = fz_amount(f);
                sm_carrier *c = sm_tx_carrier(&tx);
                g_carriers_made++;
                sm_decode_payload(buf, plen[k], c);
                c->burn = burn;
                c->out_index = k;
                if (c->ignore)
                    cv[0]++;
                else
                    cv[1 + (c->op <= 16 ? c->op : 0)]++;
            }
            int npay = (int)(f.x() & 3);
            for (int k = 0; k < npay; k++) {
                sm_payee *p = sm_tx_out(&tx);
                gen_fixture((int)(f.x() & 15), p->hash160, &p->type);
                p->value = fz_amount(f);
                p->out_index = 16 + k;
            }

            put_u(&in, (uint32_t)tx.tx_index, 4);
            put_u(&in, (uint8_t)tx.n_inputs, 1);
            for (int k = 0; k < tx.n_inputs; k++) {
                sha256_update(&in, tx.inputs[k].signer, 20);
                put_u(&in, tx.inputs[k].type, 1);
                put_u(&in, tx.attributed[k], 1);
            }
            put_u(&in, (uint8_t)tx.n_carriers, 1);
            for (int k = 0; k < tx.n_carriers; k++) {
                put_u(&in, plen[k], 4);
                sha256_update(&in, g_raw[k], plen[k]);
                put_u(&in, (uint64_t)tx.carriers[k].burn, 8);
                put_u(&in, (uint32_t)tx.carriers[k].out_index, 4);
            }
            put_u(&in, (uint8_t)tx.n_payees, 1);
            for (int k = 0; k < tx.n_payees; k++) {
                const sm_payee &p = tx.payees[k];
                sha256_update(&in, p.hash160, 20);
                put_u(&in, p.type, 1);
                put_u(&in, (uint64_t)p.value, 8);
                put_u(&in, (uint32_t)p.out_index, 4);
            }

            sm_apply_tx(st, &tx);
            sm_tx_free(&tx);
        }
    }
    sha256_final(&in, input_digest);
    sm_state_digest(st, state_digest);
    sm_free(st);
    if (cov) memcpy(cov, cv, sizeof cv);
    return done;
}

uint64_t fz_carriers_made() { return g_carriers_made; }
