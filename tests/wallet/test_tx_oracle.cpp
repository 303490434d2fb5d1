// Our signed transactions byte for byte against bitcoinjs-lib's for the wallet's own forms
// (tests/fixtures/wallet_txs.txt), each input verified by the chain's attribution.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/fixture_keys.h"
#include "common/test_util.h"
#include "statemachine/sm_attr.h"
#include "wallet/swl.h"

namespace {

// Rebuilds each recorded wallet transaction from its parts and requires the same bytes. load_forms
// groups the fixture lines by name into a Form; the test then derives the form's key, turns each
// expected output script back into a payload or hash, and lets the wallet's own output builders
// produce the script again. The signed result is compared as raw hex and txid, and each input is
// then passed to the indexer's attribution, which must name the same key.
struct Form {
    int key = -1;
    std::string txid, hex;
    std::vector<swl_input> ins;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> outs;
};

std::map<std::string, Form> load_forms() {
    std::map<std::string, Form> m;
    std::ifstream in(std::string(VEXONET_SOURCE_DIR) + "/tests/fixtures/wallet_txs.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, name;
        ls >> kind >> name;
        // The entry is created before the kind is known, so the last branch has to erase it again
        // for blank or unrecognised lines. That erase drops the whole form, so an unknown kind
        // must not reuse a real form's name.
        Form &f = m[name];
        if (kind == "wtx") {
            ls >> f.key >> f.txid >> f.hex;
        } else if (kind == "win") {
            std::string h;
            // The value stays zero because the fixture line has none; the txid bytes are copied as
            // written, without reversal.
            swl_input i{};
            ls >> h >> i.vout;
            auto b = vt::from_hex(h);
            memcpy(i.txid, b.data(), 32);
            f.ins.push_back(i);
        } else if (kind == "wout") {
            long long v;
            std::string h;
            ls >> v >> h;
            f.outs.push_back({v, vt::from_hex(h)});
        } else {
            m.erase(name);
        }
    }
    return m;
}

// The payload of a one-push OP_RETURN script in any push form.
std::vector<uint8_t> push_payload(const std::vector<uint8_t> &s) {
    // Index 0 is the OP_RETURN opcode. A byte up to 75 is itself the length, 0x4c puts the length
    // in one byte, and the remaining form uses two, low byte first: 6a 4c 50 gives n = 80 with the
    // payload at index 3.
    size_t p = 1, n;
    if (s[p] <= 75) n = s[p++];
    else if (s[p] == 0x4c) n = s[p + 1], p += 2;
    else n = s[p + 1] | (s[p + 2] << 8), p += 3;
    return std::vector<uint8_t>(s.begin() + (long)p, s.begin() + (long)(p + n));
}

}  // namespace

TEST(TxOracle, WalletFormsMatchBitcoinjs) {
    auto forms = load_forms();
    ASSERT_GE(forms.size(), 10u) << "tests/fixtures/wallet_txs.txt missing";
    int sixteen = 0, push_forms = 0;
    for (auto &[name, f] : forms) {
        swl_key k;
        auto sec = vt::from_hex(vt::FIXTURE_KEYS[f.key].secret);
        ASSERT_EQ(wallet_derive(&k, wallet_coin_row_of("regtest"), sec.data()), 1);
        static wout outs[4];
        ASSERT_LE(f.outs.size(), 4u);
        for (size_t o = 0; o < f.outs.size(); o++) {
            auto &[value, script] = f.outs[o];
            if (script[0] == 0x6a) {
                auto pl = push_payload(script);
                // Only the payload is handed over, so the choice of push opcode is the wallet's
                // and the script comparison below tests it.
                ASSERT_EQ(wout_carrier(&outs[o], pl.data(), (int32_t)pl.size(), value), 1);
                push_forms++;
            } else {
                ASSERT_EQ(script.size(), 25u);
                // In a 25-byte P2PKH script the 20-byte hash follows three opcode bytes.
                wout_p2pkh(&outs[o], script.data() + 3, value);
            }
            EXPECT_EQ(vt::to_hex(outs[o].script, (size_t)outs[o].len), vt::to_hex(script))
                << name << " output " << o;
        }
        static uint8_t raw[SWL_TX_CAP];
        uint8_t txid[32];
        int len = build_signed_tx(&k, f.ins.data(), (int)f.ins.size(), outs, (int)f.outs.size(),
                                  raw, txid);
        ASSERT_GT(len, 0) << name;
        // Equal bytes need equal signatures, so signing must be deterministic: a random nonce
        // would change the hex on each run.
        EXPECT_EQ(vt::to_hex(raw, (size_t)len), f.hex) << name;
        uint8_t shown[32];
        for (int i = 0; i < 32; i++) shown[i] = txid[31 - i];
        EXPECT_EQ(vt::to_hex(shown, 32), f.txid) << name;
        for (int i = 0; i < (int)f.ins.size(); i++) {
            attribution_result ar;
            EXPECT_EQ(idx_attribute(raw, len, i, &ar), IDX_ATTR_VERIFIED) << name << " " << i;
            EXPECT_EQ(vt::to_hex(ar.signer, 20), vt::FIXTURE_KEYS[f.key].h160);
        }
        if (f.ins.size() == 16) sixteen++;
        swl_key_wipe(&k);
    }
    // These minimums keep the fixture from losing its 16-input forms or its carriers unnoticed;
    // push_forms counts carrier outputs, not distinct encodings.
    EXPECT_GE(sixteen, 3);
    EXPECT_GE(push_forms, 7);
}
