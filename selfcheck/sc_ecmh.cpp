// Known-answer vectors of the multiset hash behind the state commitment, with one
// combined line so two builds can be compared at a glance.
#include <cstdio>
#include <cstring>

#include "ground/secp.h"
#include "ground/sm_hash.h"
#include "selfcheck/selfcheck.h"

// Hashes fixed inputs to 33-byte points, adds and negates them, and prints the results. The same
// points, counters and check flags go in print order into one running SHA-256, tr, which is
// finalised last, so a changed value or a reordered step changes the combined line. A comparison
// that fails shows as 0 in its own line and enters that digest, while the return value stays 0.
static void ecmh_print_pt(const uint8_t pt[33]) {
    char hex[67];
    sc_hex(pt, 33, hex);
    printf("%s\n", hex);
}

int ecmh_cmd() {
    sha256_ctx tr;
    sha256_init(&tr);
    sha256_update(&tr, (const uint8_t *)"ECMHv1", 6);
    printf("ecmh ECMHv1\n");

    uint8_t ff32[32], z32[32];
    memset(ff32, 0xFF, sizeof ff32);
    memset(z32, 0, sizeof z32);
    struct {
        const char *label;
        const uint8_t *data;
        int32_t len;
    } h2c[] = {
        {"empty", nullptr, 0},
        {"a", (const uint8_t *)"a", 1},
        {"vexo", (const uint8_t *)"vexonet", 7},
        {"doge", (const uint8_t *)"doge", 4},
        {"ff32", ff32, 32},
        {"z32", z32, 32},
    };
    for (const auto &v : h2c) {
        uint8_t pt[33];
        int ctr = secp_ecmh_hash(v.data, v.len, pt);
        printf("h2c %s ctr=%d pt=", v.label, ctr);
        ecmh_print_pt(pt);
        uint8_t c = (uint8_t)ctr;
        sha256_update(&tr, &c, 1);
        sha256_update(&tr, pt, 33);
    }

    uint8_t id[33];
    secp_ecmh_identity(id);
    printf("identity ");
    ecmh_print_pt(id);
    sha256_update(&tr, id, 33);

    // Elements in the state commitment's own format: "ECMHv1", tag, record.
    uint8_t e1[11], e2[11], e3[38], e4[21];
    // The literals are split because a hex escape takes every hex digit that follows: \x03foo
    // would read as \x03f and then oo. The sizes leave out the closing NUL, as in 6 + 1 + 1 + 3 =
    // 11 and 6 + 1 + 31 = 38.
    memcpy(e1, "ECMHv1\x01\x03" "foo", 11);
    memcpy(e2, "ECMHv1\x01\x03" "bar", 11);
    memcpy(e3, "ECMHv1\x02" "commitment-blob-32-bytes-xxxxxx", 38);
    memcpy(e4, "ECMHv1\x04" "owner-mutation", 21);
    uint8_t p1[33], p2[33], p3[33], p4[33];
    secp_ecmh_hash(e1, sizeof e1, p1);
    secp_ecmh_hash(e2, sizeof e2, p2);
    secp_ecmh_hash(e3, sizeof e3, p3);
    secp_ecmh_hash(e4, sizeof e4, p4);

    uint8_t a[33], b[33];
    secp_ecmh_identity(a);
    secp_ecmh_add(a, p1);
    secp_ecmh_add(a, p2);
    secp_ecmh_add(a, p3);
    secp_ecmh_add(a, p4);
    secp_ecmh_identity(b);
    secp_ecmh_add(b, p4);
    secp_ecmh_add(b, p3);
    secp_ecmh_add(b, p2);
    secp_ecmh_add(b, p1);
    uint8_t comm = memcmp(a, b, 33) == 0 ? 1 : 0;
    printf("sum ");
    ecmh_print_pt(a);
    printf("commutative %d\n", comm);
    sha256_update(&tr, a, 33);
    sha256_update(&tr, &comm, 1);

    uint8_t p[33], n1[33];
    memcpy(p, a, 33);
    memcpy(n1, p1, 33);
    // Negation works in place on a copy, since p1 itself is needed again to undo the step.
    secp_ecmh_negate(n1);
    secp_ecmh_add(p, n1);
    secp_ecmh_add(p, p1);
    uint8_t inv = memcmp(p, a, 33) == 0 ? 1 : 0;
    printf("inverse_roundtrip %d\n", inv);
    sha256_update(&tr, &inv, 1);

    uint8_t dig[32];
    char hex[65];
    sha256_final(&tr, dig);
    sc_hex(dig, 32, hex);
    printf("combined %s\n", hex);
    return 0;
}
