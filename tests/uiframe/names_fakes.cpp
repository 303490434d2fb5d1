/*
 * Answers the calls of the name and market screens from one global, NF. Requests become NameReq
 * records appended to NF.reqs and are answered with NF.result, while look-ups read the lists and
 * numbers a test put there. Addresses go through the real Base58Check code, so those made by
 * names_addr also pass the fake decoder. Installing fills NIO and one entry of UISYS, so it must
 * follow any assignment of the whole UISYS table.
 */
#include "tests/uiframe/names_fakes.h"

#include <cstdio>
#include <cstring>

#include "ground/base58.h"
#include "indexer/chaindb_read.h"
#include "model/model.h"
#include "ui/names_io.h"
#include "ui/ui_system.h"

NameFakes NF;

namespace {

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The request is recorded even when NF.result is 0, so a test can check a refused call's fields
// too.
int rec(NameReq r) {
    NF.reqs.push_back(std::move(r));
    return NF.result;
}

// strnlen keeps the read inside the slot when a name fills all WREQ_NAME_CAP bytes without a
// terminator.
std::vector<std::string> list(const char (*names)[WREQ_NAME_CAP], int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; i++) v.emplace_back(names[i], strnlen(names[i], WREQ_NAME_CAP));
    return v;
}

}  // namespace

std::string names_addr(uint8_t b) {
    uint8_t h[20];
    memset(h, b, sizeof h);
    char out[64];
    // Version 56 has to match the one fake_addr_decode accepts.
    idx_b58check_encode(56, h, 20, out, sizeof out);
    return out;
}

std::string names_h160hex(uint8_t b) {
    uint8_t h[20];
    memset(h, b, sizeof h);
    return hex(h, 20);
}

namespace {

int fake_claim(const char *name, int64_t rent, int) { return rec({"ops_claim", {name}, rent, 0, ""}); }
// Drops the names and their count; the record holds only the total rent.
int fake_renew(const char (*)[WREQ_NAME_CAP], int, int64_t total_rent) { return rec({"ops_renew", {}, total_rent, 0, ""}); }
int fake_renew_sel(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent, int) {
    return rec({"ops_renew_sel", list(names, count), total_rent, 0, ""});
}
int fake_transfer_sel(const char (*names)[WREQ_NAME_CAP], int count, const uint8_t dest[20]) {
    return rec({"ops_transfer_sel", list(names, count), 0, 0, hex(dest, 20)});
}
int fake_sell(const char *name, int64_t price, uint32_t window) { return rec({"ops_sell", {name}, price, window, ""}); }
int fake_release_multi(const char (*names)[WREQ_NAME_CAP], int count) {
    return rec({"ops_release_multi", list(names, count), 0, 0, ""});
}
int fake_release(const char *name) { return rec({"ops_release", {name}, 0, 0, ""}); }
int fake_offer(const char *name, const uint8_t buyer[20], int64_t price, const char *) {
    return rec({"ops_offer", {name}, price, 0, hex(buyer, 20)});
}
int fake_reserve(const char *name) { return rec({"ops_reserve", {name}, 0, 0, ""}); }
int fake_settle(const char *name) { return rec({"ops_settle", {name}, 0, 0, ""}); }
int fake_payoffer(const char *name) { return rec({"ops_payoffer", {name}, 0, 0, ""}); }
int fake_names_cap() { return NF.names_cap; }
int fake_reach_renew() { return NF.reach_renew; }
int fake_reach_transfer() { return NF.reach_transfer; }
// Demo mode has a fixed fee, so a changed NF.fee shows only in live mode.
int64_t fake_fee() { return M.demo ? 100000 : NF.fee; }

// Returns the rows copied, not the rows held: 5 rows with max 3 give 3. The last two output
// parameters are left unwritten.
int fake_dirscan(directory_row *out, int max, int64_t *, int32_t *) {
    NF.dir_calls++;
    int n = 0;
    for (auto &r : NF.dir)
        if (n < max) out[n++] = r;
    return n;
}

// A taken name gives 1 with an all-zero row, so callers learn only that it exists.
int fake_name_row(const char *name, idx_name_row *out) {
    memset(out, 0, sizeof *out);
    for (auto &t : NF.taken)
        if (t == name) return 1;
    return 0;
}

const char *fake_coin() { return "vxo"; }
// Needs a good checksum, a 20-byte payload and version 56. out is written only on success and may
// be null, which fake_addr_valid relies on.
int fake_addr_decode(const char *text, uint8_t out[20]) {
    if (!text || !*text) return 0;
    uint8_t ver = 0, payload[20];
    size_t len = 0;
    if (!idx_b58check_decode(text, &ver, payload, sizeof payload, &len)) return 0;
    if (len != 20 || ver != 56) return 0;
    if (out) memcpy(out, payload, 20);
    return 1;
}
int fake_addr_valid(const char *text) { return fake_addr_decode(text, nullptr); }

}  // namespace

void names_fakes_install() {
    // The order must follow the fields of names_io. Several entries share a signature, such as
    // fake_reserve and fake_settle, so swapping them would still compile.
    NIO = names_io{fake_claim,     fake_renew,         fake_renew_sel,  fake_transfer_sel, fake_sell,
                   fake_release_multi, fake_release,   fake_offer,      fake_reserve,      fake_settle,
                   fake_payoffer,  fake_names_cap,     fake_reach_renew, fake_reach_transfer, fake_fee,
                   fake_name_row,    fake_coin,        fake_addr_valid, fake_addr_decode};
    UISYS.dirscan_snapshot = fake_dirscan;
}

void names_fakes_reset() {
    NF = NameFakes{};
    names_fakes_install();
}
