/*
 * Builds signed test blocks: the helpers fill a carrier, payload encodes it, and Chain::add wraps
 * it in a transaction of a block linked to the last. Time and the spend counter live in the chain,
 * so a copied chain forks with both carried over.
 */
#include "chainsim.h"

#include "ground/sm_hash.h"

#include <cstring>

namespace sim {

Bytes payload(const sm_carrier &c) {
    Bytes out(SM_PAYLOAD_MAX);
    int n = sm_encode_action(&c, out.data());
    // An action that does not encode yields an empty payload.
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

static void set_name(sm_carrier &c, const std::string &name) {
    c.name_len = (uint8_t)name.size();
    memcpy(c.name, name.data(), name.size());
    c.name[name.size()] = 0;
}

sm_carrier commit_of(const std::string &name, const uint8_t salt[32], const uint8_t owner[20]) {
    sm_carrier c;
    c.ignore = 0;
    c.op = SM_OP_COMMIT;
    // The hash covers salt, name without terminator, then owner; claim_of reveals only the first
    // two.
    Bytes pre(salt, salt + 32);
    pre.insert(pre.end(), name.begin(), name.end());
    pre.insert(pre.end(), owner, owner + 20);
    sha256(pre.data(), pre.size(), c.commitment);
    return c;
}

sm_carrier claim_of(const std::string &name, const uint8_t salt[32]) {
    sm_carrier c;
    c.ignore = 0;
    c.op = SM_OP_CLAIM;
    memcpy(c.salt, salt, 32);
    set_name(c, name);
    return c;
}

sm_carrier named(uint8_t op, const std::string &name) {
    sm_carrier c;
    c.ignore = 0;
    c.op = op;
    set_name(c, name);
    return c;
}

uint8_t *salt_of(int i) {
    static uint8_t salts[64][32];
    // Indexes 64 apart share a slot, so the later call overwrites the bytes the earlier pointer
    // sees.
    for (int k = 0; k < 32; k++) salts[i & 63][k] = (uint8_t)(i * 31 + k);
    return salts[i & 63];
}

Hash Chain::prev_hash() const { return blocks.empty() ? Hash{} : blocks.back().hash(); }

int64_t Chain::add(uint32_t dt, const std::vector<Action> &actions,
                   const std::vector<cfx::Tx> &extra_txs) {
    cfx::Block b;
    b.prev = prev_hash();
    time += dt;
    b.time = time;
    int64_t h = (int64_t)blocks.size();
    static const uint8_t miner[20] = {0x77};
    b.txs.push_back(cfx::coinbase(h, 1000000000000LL, miner));
    for (const Action &a : actions) {
        cfx::Key k(a.key);
        std::vector<cfx::TxOut> outs;
        outs.push_back({a.burn, cfx::op_return(payload(a.c))});
        for (const auto &o : a.extra) outs.push_back(o);
        Hash prev{};
        // The made-up outpoint holds the counter, so otherwise equal actions still spend different
        // outputs.
        prev[0] = 0xC5;
        memcpy(prev.data() + 1, &spend_seq, 4);
        spend_seq++;
        b.txs.push_back(cfx::spend(k, prev, 0, outs));
    }
    for (const auto &t : extra_txs) b.txs.push_back(t);
    blocks.push_back(b);
    return h;
}

std::vector<Bytes> Chain::linked_onto(const uint8_t base[32]) {
    std::vector<Bytes> out;
    Hash prev;
    memcpy(prev.data(), base, 32);
    for (size_t h = 1; h < blocks.size(); h++) {
        // Changes this chain itself, and the link must be set before hashing, as the next block
        // points at the new hash.
        blocks[h].prev = prev;
        prev = blocks[h].hash();
        out.push_back(blocks[h].serialize());
    }
    return out;
}

}  // namespace sim
