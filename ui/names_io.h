// What the My Names and Name Market screens and the name and market dialogs ask of the
// engines, as one table of entry points: the op queue's name requests, caps and reach, the
// model's fee, the chain db's name look-up and the wallet's address check. The defaults are
// the engines' own functions; tests replace entries, and demo mode puts the fixtures' edits
// in place of the op queue and the chain db (names_io_demo). Main thread only.
#pragma once
#include <cstdint>

#include "wallet/wallet_request.h"

struct idx_name_row;

struct names_io {
    // op queue: 1 when queued, 0 when refused; claim also answers -1 when it did nothing and
    // refused nothing (the dialog stays open). days: the lease the user chose; renew_sel's 0
    // means each name to its cap. renew's names are the rows the dialog listed (the op queue
    // picks its own). buyer_text: the address as typed.
    int (*claim)(const char *name, int64_t rent, int days);
    int (*renew)(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent);
    int (*renew_sel)(const char (*names)[WREQ_NAME_CAP], int count, int64_t total_rent, int days);
    int (*transfer_sel)(const char (*names)[WREQ_NAME_CAP], int count, const uint8_t dest[20]);
    int (*sell)(const char *name, int64_t price, uint32_t window);
    int (*release_multi)(const char (*names)[WREQ_NAME_CAP], int count);
    int (*release)(const char *name);
    int (*offer)(const char *name, const uint8_t buyer[20], int64_t price, const char *buyer_text);
    int (*reserve)(const char *name);
    int (*settle)(const char *name);
    int (*payoffer)(const char *name);
    int (*names_cap)();
    int (*reach_renew)();
    int (*reach_transfer)();
    // model
    int64_t (*fee)();  // model_fee_k
    // chain db through the engine facade
    int (*name_row)(const char *name, idx_name_row *out);  // engine_name_row: 1, 0, -1 unreadable
    // wallet
    const char *(*coin)();
    int (*addr_valid)(const char *text);
    int (*addr_decode)(const char *text, uint8_t out[20]);
};
extern names_io NIO;
// Every entry back to its default.
void names_io_reset();
// Demo mode: base with the op queue's requests and the name look-up replaced by edits of the
// model's fixtures (names_io_demo.cpp); fee, caps, reach and the wallet's checks stay base's.
names_io names_io_demo(const names_io &base);
