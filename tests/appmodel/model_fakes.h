// Stand-ins for what the UI model reads (engine facade, op queue, wallet record), driven by
// the tests through one record and put in the model's source table by model_fakes_install.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/engine.h"
#include "model/model_sources.h"
#include "wallet/ops.h"

struct ModelFakes {
    eng_status status{};
    int64_t balance = 0, incoming = 0, delta = 0;
    int64_t unsent = 0;  // of the delta, what ops not sent yet will cost
    std::vector<name_summary> mine, listings, market;
    std::vector<std::string> claiming;
    std::map<std::string, int> pending, buckets;
    int names_cap = 408;
    bool unreadable = false;  // the chain-db reads fail (-1)
    bool wallet_ready = true;
    std::string address = "PWalletAddrXXXXXXXXXXXXXXXXXXXXXXX";
    uint8_t hash[20] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                        0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    uint8_t version = 55;
    std::map<std::string, int> phase;        // where each name's claim stands (claim_phase)
    std::function<void()> on_balance;         // runs once inside the next balance read
    std::function<void(int64_t tip)> on_poll; // runs inside every poll
    // calls seen
    int my_names_calls = 0, listings_calls = 0, market_calls = 0, poll_calls = 0;
    int64_t poll_tip = -1, poll_now = -1;
};
extern ModelFakes F;

// Fresh fakes in the model's source table.
void model_fakes_install();

name_summary fake_row(const char *name, int st, int64_t lease = 0);
