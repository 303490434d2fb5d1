// The builder self-test: every label once, in order, all passing; its COMMIT and RESERVE byte
// for byte against bitcoinjs-lib; and `vexonet` running it under VEXONET_SELFTEST.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "statemachine/sm_rules.h"
#include "wallet/swl_run.h"

namespace {

// Exercises the transaction builder from outside and from inside. The program runs as a child
// process and its whole stdout is compared with a report assembled from LABELS, so the order and
// wording of the table must match what the program prints. The other tests call the linked
// functions directly: one pins the deposit arithmetic at its rounding and floor edges, the other
// rebuilds two fixed transactions and compares them with a fixture.
const char *const LABELS[] = {
    "b58check encode matches known vector",
    "b58check vxo-address roundtrip",
    "vxo version 56 renders a P… address",
    "derive seckey=1",
    "hash160(compressed G) matches known vector",
    "build+sign 2-input COMMIT tx",
    "indexer pipeline attributes + decodes our own COMMIT",
    "§4 attribution FOUND on vin[1] as well",
    "COMMIT carrier decodes + attributes",
    "CLAIM carrier decodes + attributes",
    "TRANSFER carrier decodes + attributes",
    "SELL carrier decodes + attributes",
    "RESERVE carrier (burn-leg value + pay-leg output) decodes + attributes",
    "SETTLE carrier decodes + attributes",
    "SELL_TO carrier decodes + attributes",
    "PAY carrier decodes + attributes",
    "deposit leg: 0.5% of 5 VXO = 2,500,000 koinu",
    "deposit leg floors at DUST_FLOOR",
    "deposit leg: near-2⁶⁴ price computed in 128-bit (no wrap)",
    "RENEW bare-all carrier decodes + attributes",
    "RELEASE anchor+bitmap carrier decodes + attributes",
    "75-byte body → direct push, decoder accepts",
    "80-byte body → PUSHDATA1, decoder accepts",
    "parse_amt 1",
    "parse_amt 0.01",
    "parse_amt 1650.00000001",
    "parse_amt rejects junk",
};

// The comparison covers all of stdout, so an added, renamed, reordered or failing check breaks it;
// a new self-test label has to be added to LABELS at the same position.
std::string expected_report() {
    std::string s;
    for (const char *l : LABELS) s += std::string("  ok   ") + l + "\n";
    return s + "\nwallet selftest: ALL PASSED\n";
}

}  // namespace

TEST(BuilderSelftest, EveryLabelOnceInOrderAndPassing) {
    auto r = vt::run_cmd({"env", "VEXONET_SELFTEST=1", vt::program("vexonet")}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_report());
    // The verdict goes to stderr and is only searched for, so other stderr output does not fail
    // the test.
    EXPECT_NE(r.err.find("wallet selftest: PASS\n"), std::string::npos) << r.err;
}

// The deposit and amount checks decide on real values now (they used to print "ok" always).
TEST(BuilderSelftest, DepositAndAmountValues) {
    // The deposit is the price divided by 200, rounded down: 400 gives 2, while 199 would give 0
    // and is raised to 1.
    EXPECT_EQ(sm_deposit(500000000), 2500000u);
    EXPECT_EQ(sm_deposit(199), 1u);
    EXPECT_EQ(sm_deposit(400), 2u);
    // Multiplying this price in 64 bits before dividing would wrap.
    EXPECT_EQ(sm_deposit(UINT64_MAX), UINT64_MAX / 200);
    swl_result r{};
    uint64_t leg = 0;
    // 199999999 / 200 rounds down to 999999, one below the smallest accepted leg; the leg is
    // written even when the call refuses.
    EXPECT_EQ(swl_reserve_legs(199999999, &leg, &r), 0);
    EXPECT_EQ(leg, 999999u);
    EXPECT_EQ(swl_reserve_legs(200000000, &leg, &r), 1);
    EXPECT_EQ(leg, 1000000u);
}

TEST(BuilderSelftest, TransactionsMatchBitcoinjs) {
    std::ifstream in(std::string(VEXONET_SOURCE_DIR) + "/tests/fixtures/selftest_txs.txt");
    std::map<std::string, std::pair<std::string, std::string>> want;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string kind, name, txid, hex;
        ls >> kind >> name >> txid >> hex;
        if (kind == "stx") want[name] = {txid, hex};
    }
    // An unopened file leaves the map empty, and the loop below would then pass without comparing
    // anything.
    ASSERT_EQ(want.size(), 2u) << "tests/fixtures/selftest_txs.txt missing";
    for (auto &[name, tx] : want) {
        SCOPED_TRACE(name);
        static uint8_t raw[SWL_TX_CAP];
        uint8_t txid[32];
        int len = swl_selftest_tx(name.c_str(), raw, txid);
        ASSERT_GT(len, 0);
        EXPECT_EQ(vt::to_hex(raw, (size_t)len), tx.second);
        uint8_t disp[32];
        // Txids are displayed in reverse byte order, as the fixture has them.
        for (int i = 0; i < 32; i++) disp[i] = txid[31 - i];
        EXPECT_EQ(vt::to_hex(disp, 32), tx.first);
    }
}
