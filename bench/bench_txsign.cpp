// Build and sign time of a wallet transaction with 1 and 16 inputs (carrier, payment,
// change), and one broadcast to a litecoind -regtest node on loopback (handshake,
// announcement, getdata, echo probe). Goal: under 5 ms to sign 16 inputs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fixture_keys.h"
#include "common/litecoind_harness.h"
#include "wallet/swl.h"

namespace {

// Reads two digits per byte. An odd last digit is dropped and an empty string gives an empty
// vector, so callers that need a certain length must check it.
std::vector<uint8_t> hex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Derives the regtest wallet key from the first fixture secret. The caller owns the copy and wipes
// it when finished.
swl_key key0() {
    swl_key k;
    auto sec = hex(vt::FIXTURE_KEYS[0].secret);
    wallet_derive(&k, wallet_coin_row_of("regtest"), sec.data());
    return k;
}

void BM_build_and_sign(benchmark::State &st) {
    swl_key k = key0();
    int n = (int)st.range(0);
    static wout outs[3];
    // Only the first four bytes are given; the other 32 are zero.
    uint8_t payload[36] = {0xff, 0x56, 0x4e, 0x03};
    wout_carrier(&outs[0], payload, 36, 0);
    auto dest = hex(vt::FIXTURE_KEYS[3].h160);
    wout_p2pkh(&outs[1], dest.data(), 150000000);
    wout_p2pkh(&outs[2], k.hash160, 2000000);
    swl_input in[SWL_MAX_INPUTS];
    for (int i = 0; i < n; i++) {
        // Each input gets its own made-up previous output: input 0 has a txid of 0x30 bytes, input
        // 15 one of 0x3f bytes. No node is involved.
        memset(in[i].txid, 0x30 + i, 32);
        in[i].vout = (uint32_t)i;
        in[i].value = 100000000;
    }
    static uint8_t raw[SWL_TX_CAP];
    uint8_t txid[32];
    for (auto _ : st) {
        int len = build_signed_tx(&k, in, n, outs, 3, raw, txid);
        benchmark::DoNotOptimize(len);
        // Carries a byte of the new txid into the first input, so the next round does not simply
        // repeat the same transaction.
        in[0].txid[0] = txid[0];
    }
    swl_key_wipe(&k);
}

void BM_broadcast_litecoind(benchmark::State &st) {
    if (!vt::Litecoind::available()) {
        st.SkipWithError("litecoind not installed");
        return;
    }
    char tmpl[] = "/tmp/vexonet-bench-bcast-XXXXXX";
    if (!mkdtemp(tmpl)) {
        st.SkipWithError("no temp dir");
        return;
    }
    std::string dir = tmpl;
    {
        vt::Litecoind node;
        swl_key k = key0();
        std::vector<std::string> first;
        // Block 1 pays the key, and 100 more blocks follow because a coinbase output can be spent
        // only after 100 confirmations.
        if (!node.start(dir + "/ltc") || (first = node.mine(1, k.address)).size() != 1 ||
            node.mine(100).size() != 100) {
            st.SkipWithError("litecoind could not mine");
        } else {
            // The coinbase of block 1 pays 50 coins to the key.
            std::string blk = node.rpc("getblock", "[\"" + first[0] + "\"]");
            // The pattern is 7 characters long, so the first txid starts at p + 7 and takes 64 hex
            // digits. The first transaction of a block is its coinbase.
            size_t p = blk.find("\"tx\":[\"");
            std::string cb = p == std::string::npos ? "" : blk.substr(p + 7, 64);
            swl_input in{};
            auto disp = hex(cb);
            // RPC prints a txid in reverse byte order, so byte 0 here is byte 31 of the printed
            // form. If the text did not decode to 32 bytes, the loop does not run and the txid
            // stays zero.
            for (int i = 0; i < 32 && disp.size() == 32; i++) in.txid[i] = disp[31 - i];
            in.vout = 0;
            in.value = 5000000000LL;
            static wout outs[2];
            auto dest = hex(vt::FIXTURE_KEYS[3].h160);
            wout_p2pkh(&outs[0], dest.data(), 100000000);
            // Change is the input less the payment and a fee of 100,000 units: 5,000,000,000 -
            // 100,000,000 - 100,000 = 4,899,900,000.
            wout_p2pkh(&outs[1], k.hash160, 5000000000LL - 100000000 - 100000);
            static uint8_t raw[SWL_TX_CAP];
            uint8_t txid[32];
            int len = build_signed_tx(&k, &in, 1, outs, 2, raw, txid);
            std::string peer = "127.0.0.1:" + std::to_string(node.p2p_port);
            for (auto _ : st) {
                int r = broadcast_tx(wallet_coin_row_of("regtest"), peer.c_str(), nullptr, raw,
                                     len, txid);
                if (r == 0) st.SkipWithError("broadcast failed");
            }
        }
        swl_key_wipe(&k);
    }
    // The node's scope has ended by now, so its object is gone before its data directory is
    // deleted. With the error code, a failed removal does not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_build_and_sign)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
// One iteration, because the same signed transaction would no longer be new to the node in a
// second round. Real time is used since the exchange is mostly waiting on the peer, which CPU time
// would miss.
BENCHMARK(BM_broadcast_litecoind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
