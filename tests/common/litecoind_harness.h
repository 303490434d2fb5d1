// A throw-away litecoind -regtest node for tests: its own data directory, loopback ports
// picked free, JSON-RPC over its cookie, blocks mined with mock time moved 60 s per block
// so that the difficulty stays at the limit our Digishield check expects. The node is
// always stopped (RPC stop, then SIGKILL after a bounded wait) when the object goes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct idx_coin;

namespace vt {

// The coin row of litecoin's regtest network (scrypt proof of work, limit 0x207fffff,
// version 0x20000000 blocks read as chain id 0x2000). Test builds only.
const idx_coin *ltc_regtest_coin();

struct Litecoind {
    std::string datadir;
    uint16_t p2p_port = 0, rpc_port = 0;
    pid_t pid = -1;
    int64_t mock_time = 1700000000;  // last mock time set; each mined block adds 60 s

    Litecoind() = default;
    ~Litecoind() { stop(); }
    Litecoind(const Litecoind &) = delete;
    Litecoind &operator=(const Litecoind &) = delete;

    static bool available();  // litecoind and its cookie-based RPC can be used here

    // Starts the node in `dir` (created) and waits (bounded) until RPC answers.
    bool start(const std::string &dir, int timeout_s = 180);
    void stop();

    // One call; the raw JSON of "result", or "" with `err` set on any failure.
    std::string rpc(const std::string &method, const std::string &params = "[]",
                    std::string *err = nullptr);
    // Mines n blocks to the address, one mock-time step each; the new block hashes
    // (display order) in order, empty on failure.
    std::vector<std::string> mine(int n, const std::string &addr = kBurnAddr);
    // Mines one block holding the given raw transactions (hex) at the next mock time.
    std::string mine_with(const std::vector<std::string> &raw_txs,
                          const std::string &addr = kBurnAddr);
    bool invalidate(const std::string &hash);
    int64_t height();
    std::string best();
    std::string block_hash(int64_t height);
    std::string block_hex(const std::string &hash);  // without witness data

    // P2PKH address of hash160 zero on test networks.
    static constexpr const char *kBurnAddr = "mfWxJ45yp2SFn7UciZyNpvDKrzbhyfKrY8";

private:
    std::string post(const std::string &body, std::string *err);
    std::string cookie_;
};

// Base58Check P2PKH address (version 0x6f) of a hash160.
std::string testnet_p2pkh_address(const uint8_t h160[20]);

}  // namespace vt
