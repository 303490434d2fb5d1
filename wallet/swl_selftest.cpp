// The builder self-test: without a chain db or a network, the wallet's encoders, key
// derivation and signing must produce bytes the indexer's own pipeline accepts.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ground/base58.h"
#include "ground/codec.h"
#include "ground/sm_hash.h"
#include "statemachine/sm.h"
#include "statemachine/sm_attr.h"
#include "text/fmt.h"
#include "wallet/swl_run.h"

namespace {

// Each self-test transaction is described once, by make_form, as inputs, outputs and an op code,
// and everything else works from that description. The fixed key signs it through build_signed_tx,
// and swl_self_check then reads the raw bytes back and compares them with the recorded op.
// swl_selftest runs these round trips along with checks on addresses, deposits, push forms and
// amounts, collecting the outcomes in one tally that decides its return value. swl_selftest_tx
// hands out the same signed bytes without checking them. Work buffers are function statics that
// later calls overwrite, so the calls must not overlap.
const uint8_t KEY_HASH[20] = {0x75, 0x1e, 0x76, 0xe8, 0x19, 0x91, 0x96, 0xd4, 0x54, 0x94,
                              0x1c, 0x45, 0xd1, 0xb3, 0xa3, 0x23, 0xf1, 0x43, 0x3b, 0xd6};
const uint8_t GENERATOR[33] = {0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                               0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                               0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
const char NAME[] = "vexonet";

// A second 20-byte hash, standing for the other party in outputs. The bytes run 3, 10, 17 up to
// 136, so none overflows, and they differ from KEY_HASH, which keeps payee and signer apart.
void pattern(uint8_t out[20]) {
    for (int i = 0; i < 20; i++) out[i] = (uint8_t)(3 + 7 * i);
}

// Secret key 1 in big-endian form: 31 zero bytes, then 1. Its public key is the curve's generator
// itself, so the result can be compared with GENERATOR and KEY_HASH.
int key_one(swl_key *k) {
    uint8_t sec[32] = {};
    sec[31] = 1;
    return wallet_derive(k, wallet_coin_row_of("vxo"), sec);
}

// The op is kept beside the outputs because the self-check must be told which carrier to expect.
// Three outputs are the most a form uses: reserve has a carrier, a payment and change.
struct form {
    swl_input in[2];
    int n_in;
    wout out[3];
    int n_out;
    int op;
};

void in0(swl_input *i) {
    memset(i->txid, 0x11, 32);
    i->vout = 0;
    i->value = 500000000;
}

// The outputs of one self-test transaction; 0 for an unknown name.
int make_form(const char *which, form *f) {
    // Callers reuse static forms, and outputs are appended at n_out, so the counts left by the
    // previous form must be cleared first.
    memset(f, 0, sizeof *f);
    uint8_t pat[20];
    pattern(pat);
    uint8_t p[64];
    size_t nl = sizeof NAME - 1;
    in0(&f->in[0]);
    f->n_in = 1;
    // Writes only the four header bytes; each branch fills the body from p + 4 and passes the
    // total length to wout_carrier. The longest payload here is the claim, 36 + 7 = 43 bytes of
    // the 64.
    auto payload = [&](int op) {
        p[0] = 0xff;
        p[1] = 0x56;
        p[2] = 0x4e;
        p[3] = (uint8_t)op;
        f->op = op;
    };
    auto with_change = [&]() {
        wout_p2pkh(&f->out[f->n_out++], KEY_HASH, 790000000);
    };
    if (!strcmp(which, "commit2")) {
        // The second input has its own txid, vout and value, so a signature made with the first
        // input's data would not fit it. Together the inputs hold 800000000, leaving 10000000
        // after the change output.
        memset(f->in[1].txid, 0x22, 32);
        f->in[1].vout = 1;
        f->in[1].value = 300000000;
        f->n_in = 2;
        payload(3);
        memset(p + 4, 0x5a, 32);
        wout_carrier(&f->out[f->n_out++], p, 36, 0);
        with_change();
    } else if (!strcmp(which, "commit")) {
        payload(3);
        // The commitment is the SHA-256 of salt, name and owner hash, in that order. The 7 is the
        // length of NAME without its terminator; if NAME changes, this size must change too, or
        // the hash covers the wrong bytes.
        uint8_t pre[32 + 7 + 20];
        memset(pre, 0x5a, 32);
        memcpy(pre + 32, NAME, nl);
        memcpy(pre + 32 + nl, KEY_HASH, 20);
        sha256(pre, sizeof pre, p + 4);
        wout_carrier(&f->out[f->n_out++], p, 36, 0);
        with_change();
    } else if (!strcmp(which, "claim")) {
        payload(4);
        // The same 0x5a salt and name that the commit form hashes, now in the clear.
        memset(p + 4, 0x5a, 32);
        memcpy(p + 36, NAME, nl);
        wout_carrier(&f->out[f->n_out++], p, (int32_t)(36 + nl), 13);
        with_change();
    } else if (!strcmp(which, "transfer")) {
        payload(6);
        memcpy(p + 4, KEY_HASH, 20);
        wout_carrier(&f->out[f->n_out++], p, 24, 0);
        with_change();
    } else if (!strcmp(which, "sell")) {
        payload(7);
        uint64_t price = 500000000;
        // Prices are written low byte first: 500000000 is 0x1DCD6500, giving 00 65 CD 1D and four
        // zero bytes.
        for (int i = 0; i < 8; i++) p[4 + i] = (uint8_t)(price >> (8 * i));
        memset(p + 12, 0, 4);
        memcpy(p + 16, NAME, nl);
        wout_carrier(&f->out[f->n_out++], p, (int32_t)(16 + nl), 0);
        with_change();
    } else if (!strcmp(which, "reserve")) {
        payload(8);
        memcpy(p + 4, NAME, nl);
        // The burn leg is the value of the carrier output itself, and the equal pay leg goes to
        // the other party. Both are what sm_deposit gives for a price of 500000000.
        wout_carrier(&f->out[f->n_out++], p, (int32_t)(4 + nl), 2500000);
        wout_p2pkh(&f->out[f->n_out++], pat, 2500000);
        wout_p2pkh(&f->out[f->n_out++], KEY_HASH, 100000000);
    } else if (!strcmp(which, "settle")) {
        payload(9);
        memcpy(p + 4, NAME, nl);
        wout_carrier(&f->out[f->n_out++], p, (int32_t)(4 + nl), 0);
        // 495000000 is the 500000000 price less the two 2500000 legs of the reserve form.
        wout_p2pkh(&f->out[f->n_out++], pat, 495000000);
    } else if (!strcmp(which, "sellto")) {
        payload(12);
        uint64_t price = 500000000;
        for (int i = 0; i < 8; i++) p[4 + i] = (uint8_t)(price >> (8 * i));
        memcpy(p + 12, pat, 20);
        memcpy(p + 32, NAME, nl);
        wout_carrier(&f->out[f->n_out++], p, (int32_t)(32 + nl), 0);
        with_change();
    } else if (!strcmp(which, "pay")) {
        payload(13);
        memcpy(p + 4, NAME, nl);
        wout_carrier(&f->out[f->n_out++], p, (int32_t)(4 + nl), 0);
        wout_p2pkh(&f->out[f->n_out++], pat, 500000000);
    } else if (!strcmp(which, "renew")) {
        payload(5);
        wout_carrier(&f->out[f->n_out++], p, 4, 1000);
        with_change();
    } else if (!strcmp(which, "release")) {
        payload(10);
        uint64_t anchor = 64;
        // The anchor takes five bytes, low byte first, so 64 becomes 40 00 00 00 00. The bitmap
        // follows at p[9], making 10 bytes in all.
        for (int i = 0; i < 5; i++) p[4 + i] = (uint8_t)(anchor >> (8 * i));
        p[9] = 0x01;
        wout_carrier(&f->out[f->n_out++], p, 10, 0);
        with_change();
    } else {
        return 0;
    }
    return 1;
}

// A failed check only adds to the count, so the run goes on and every later line is still printed.
struct tally {
    int failed = 0;
    void check(bool ok, const char *label) {
        printf("  %s %s\n", ok ? "ok  " : "FAIL", label);
        if (!ok) failed++;
    }
};

// Builds one form and runs it through the builder's self-check.
bool form_passes(const swl_key *k, const char *which) {
    static form f;
    static uint8_t raw[SWL_TX_CAP];
    uint8_t txid[32];
    if (!make_form(which, &f)) return false;
    int len = build_signed_tx(k, f.in, f.n_in, f.out, f.n_out, raw, txid);
    return len > 0 && swl_self_check(k, raw, len, f.op);
}

// Wraps a payload of len bytes, reads it back out of the script and decodes it. len must be from 4
// to 128: the header needs four bytes and the buffer holds 128.
bool payload_via_script(int len, int script_len) {
    static uint8_t p[128];
    memset(p, 0x5a, sizeof p);
    p[0] = 0xff;
    p[1] = 0x56;
    p[2] = 0x4e;
    p[3] = 5;  // an anchored renew takes any bitmap length
    static wout o;
    if (!wout_carrier(&o, p, len, 0) || o.len != script_len) return false;
    const uint8_t *pl = nullptr;
    size_t pl_len = 0;
    if (!idx_op_return_payload(o.script, (size_t)o.len, &pl, &pl_len) || pl_len != (size_t)len)
        return false;
    static sm_carrier c;
    // The carrier is static, so it is reset lest the previous call's result pass for this one's.
    c = sm_carrier();
    sm_decode_payload(pl, pl_len, &c);
    return !c.ignore && c.op == 5;
}

bool amount_is(const char *text, int64_t want) {
    // Starts at -1, which no caller expects, so a parser that reports success without storing a
    // value still fails.
    int64_t v = -1;
    return fmt_parse_amount(text, &v) == 1 && v == want;
}

}  // namespace

int swl_selftest_tx(const char *which, uint8_t *raw, uint8_t txid[32]) {
    static form f;
    swl_key k;
    if (!which || !make_form(which, &f) || !key_one(&k)) return 0;
    int len = build_signed_tx(&k, f.in, f.n_in, f.out, f.n_out, raw, txid);
    // The key is needed only for signing and is wiped before returning, whether or not the build
    // succeeded.
    swl_key_wipe(&k);
    return len > 0 ? len : 0;
}

int swl_selftest() {
    tally t;
    // 1-3. Base58Check.
    uint8_t zero[20] = {};
    char text[64] = {};
    t.check(idx_b58check_encode(0, zero, 20, text, sizeof text) &&
                !strcmp(text, "1111111111111111111114oLvT2"),
            "b58check encode matches known vector");
    uint8_t pat[20];
    pattern(pat);
    char addr[64] = {};
    bool enc = idx_b58check_encode(56, pat, 20, addr, sizeof addr);
    uint8_t ver = 0, back[32];
    size_t back_len = 0;
    t.check(enc && idx_b58check_decode(addr, &ver, back, sizeof back, &back_len) && ver == 56 &&
                back_len == 20 && !memcmp(back, pat, 20),
            "b58check vxo-address roundtrip");
    t.check(enc && addr[0] == 'P', "vxo version 56 renders a P… address");

    // 4-5. The key 1.
    swl_key k;
    bool derived = key_one(&k);
    t.check(derived && !memcmp(k.pubkey, GENERATOR, 33), "derive seckey=1");
    t.check(derived && !memcmp(k.hash160, KEY_HASH, 20),
            "hash160(compressed G) matches known vector");

    // 6-8. The 2-input COMMIT.
    static form f;
    static uint8_t raw[SWL_TX_CAP];
    uint8_t txid[32];
    int len = 0;
    // Without a derived key len stays 0, and the three checks below fail without reading raw.
    if (derived && make_form("commit2", &f))
        len = build_signed_tx(&k, f.in, f.n_in, f.out, f.n_out, raw, txid);
    t.check(len > 0, "build+sign 2-input COMMIT tx");
    t.check(len > 0 && swl_self_check(&k, raw, len, 3),
            "indexer pipeline attributes + decodes our own COMMIT");
    attribution_result ar{};
    // swl_self_check looks at input 0 only, so the second input's signature is attributed
    // separately here.
    t.check(len > 0 && idx_attribute(raw, len, 1, &ar) == IDX_ATTR_VERIFIED &&
                !memcmp(ar.signer, KEY_HASH, 20),
            "§4 attribution FOUND on vin[1] as well");

    // 9. One transaction per op.
    t.check(derived && form_passes(&k, "commit"), "COMMIT carrier decodes + attributes");
    t.check(derived && form_passes(&k, "claim"), "CLAIM carrier decodes + attributes");
    t.check(derived && form_passes(&k, "transfer"), "TRANSFER carrier decodes + attributes");
    t.check(derived && form_passes(&k, "sell"), "SELL carrier decodes + attributes");
    t.check(derived && form_passes(&k, "reserve"),
            "RESERVE carrier (burn-leg value + pay-leg output) decodes + attributes");
    t.check(derived && form_passes(&k, "settle"), "SETTLE carrier decodes + attributes");
    t.check(derived && form_passes(&k, "sellto"), "SELL_TO carrier decodes + attributes");
    t.check(derived && form_passes(&k, "pay"), "PAY carrier decodes + attributes");

    // 10. The reservation deposit.
    t.check(sm_deposit(500000000) == 2500000, "deposit leg: 0.5% of 5 VXO = 2,500,000 koinu");
    {
        static swl_result r;
        memset(&r, 0, sizeof r);
        uint64_t leg = 0;
        // A two-hundredth of 199999999 falls just short of 1000000, so the listing must be refused
        // with status 1 and a message; 200000000 gives exactly 1000000 and must pass.
        bool below = !swl_reserve_legs(199999999, &leg, &r) && r.status == 1 && r.message[0];
        memset(&r, 0, sizeof r);
        bool at = swl_reserve_legs(200000000, &leg, &r) && leg == 1000000;
        t.check(below && at, "deposit leg floors at DUST_FLOOR");
    }
    {
        uint64_t near = UINT64_MAX - 1;  // 2^64 - 2
        uint64_t d = sm_deposit(near);
        // 2^64 - 2 divided by 200 is 92233720368547758 after truncation. A multiplication done in
        // 64 bits before the division would wrap and give a far smaller leg. The signed cast shows
        // that the leg still fits an output amount.
        t.check(d == 92233720368547758ULL && sm_deposit(UINT64_MAX) == 92233720368547758ULL &&
                    (int64_t)d > 0,
                "deposit leg: near-2⁶⁴ price computed in 128-bit (no wrap)");
    }

    // 11.
    t.check(derived && form_passes(&k, "renew"), "RENEW bare-all carrier decodes + attributes");
    t.check(derived && form_passes(&k, "release"),
            "RELEASE anchor+bitmap carrier decodes + attributes");

    // 12. Push forms.
    t.check(payload_via_script(75, 77), "75-byte body → direct push, decoder accepts");
    t.check(payload_via_script(80, 83), "80-byte body → PUSHDATA1, decoder accepts");

    // 13. The amount parser.
    t.check(amount_is("1", 100000000), "parse_amt 1");
    t.check(amount_is("0.01", 1000000), "parse_amt 0.01");
    t.check(amount_is("1650.00000001", 165000000001LL), "parse_amt 1650.00000001");
    {
        // Among these, 1.000000001 has nine decimals where an amount has eight, so it must be
        // refused and not rounded.
        const char *junk[] = {"", "abc", "1.2.3", "1.000000001", "-1", "1e8", "0x10", " 1"};
        bool all = true;
        for (const char *j : junk) {
            int64_t v = 7;
            // A refusal must also leave the output untouched, which the preset 7 reveals.
            if (fmt_parse_amount(j, &v) != 0 || v != 7) all = false;
        }
        t.check(all, "parse_amt rejects junk");
    }
    swl_key_wipe(&k);
    if (t.failed)
        printf("\nwallet selftest: %d FAILED\n", t.failed);
    else
        printf("\nwallet selftest: ALL PASSED\n");
    fflush(stdout);
    return t.failed ? 1 : 0;
}
