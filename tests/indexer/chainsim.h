// A synthetic chain of blocks carrying name actions, for connect, rollback and CLI tests.
#pragma once
#include "../common/chainfix.h"
#include "statemachine/sm.h"

#include <string>
#include <vector>

namespace sim {

using cfx::Bytes;
using cfx::Hash;

// Payload of one action; fields as sm_carrier holds them.
Bytes payload(const sm_carrier &c);
sm_carrier commit_of(const std::string &name, const uint8_t salt[32], const uint8_t owner[20]);
sm_carrier claim_of(const std::string &name, const uint8_t salt[32]);
sm_carrier named(uint8_t op, const std::string &name);

struct Action {
    uint32_t key;      // seed of the signing key
    sm_carrier c;
    int64_t burn = 0;
    std::vector<cfx::TxOut> extra;  // payments beside the carrier
    Action(uint32_t k, const sm_carrier &car, int64_t b = 0) : key(k), c(car), burn(b) {}
};

struct Chain {
    std::vector<cfx::Block> blocks;  // block i is at height i
    uint32_t time = 1700000000;
    uint32_t spend_seq = 1;
    // Appends a block dt seconds after the last, with a coinbase and one signed
    // transaction per action. Returns its height.
    int64_t add(uint32_t dt, const std::vector<Action> &actions = {},
                const std::vector<cfx::Tx> &extra_txs = {});
    Bytes raw(int64_t h) const { return blocks[(size_t)h].serialize(); }
    Hash prev_hash() const;
    // Blocks 1.. linked onto `base` (block 0 stands for it, e.g. a coin's checkpoint), each
    // serialized: what a peer serves of this chain.
    std::vector<Bytes> linked_onto(const uint8_t base[32]);
};

uint8_t *salt_of(int i);  // a fixed 32-byte salt per index

}  // namespace sim
