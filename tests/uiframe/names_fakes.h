// Stand-ins for what the name and market screens and dialogs reach beyond the frame, put in
// their tables (NIO, and UISYS for the directory snapshot): the op queue's name requests
// (each recorded with its fields), its caps and reach counts, the fee, the directory
// scanner's snapshot, the chain db's name look-up and the wallet's address check
// (Base58Check with the vxo version byte).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dns/dirscan.h"

struct NameReq {
    std::string op;                  // "ops_renew_sel", ...
    std::vector<std::string> names;  // the name or the names
    int64_t amount = 0;              // rent or price
    uint32_t window = 0;             // ops_sell
    std::string dest;                // hash160 as hex (offer, transfer)
};
struct NameFakes {
    std::vector<NameReq> reqs;
    int result = 1;  // what every entry point answers
    int names_cap = 408;
    int reach_renew = 64, reach_transfer = 56;
    int64_t fee = 100000;
    std::vector<directory_row> dir;
    int dir_calls = 0;
    std::vector<std::string> taken;  // names engine_name_row finds
};
extern NameFakes NF;
// Fresh fakes, installed.
void names_fakes_reset();
// The fakes into the tables, as they are.
void names_fakes_install();
// A valid vxo address of hash160 bytes all equal to b, and the hex of that hash160.
std::string names_addr(uint8_t b);
std::string names_h160hex(uint8_t b);
