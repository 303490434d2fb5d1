// A scripted regtest peer for the sync tests that need whole blocks from far back.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/chainfix.h"
#include "common/loopback.h"
#include "indexer/coins.h"
#include "indexer/p2p_wire.h"
#include "sync_fixture.h"

namespace vt_sync {

// A regtest peer on 127.0.0.1 that answers as a node does: the blocks after the first hash
// of a locator it knows (500 at most), and the blocks a getdata names. One connection at a
// time, as many as the test makes.
struct Peer {
    std::vector<cfx::Bytes> blocks;  // heights 1..n
    // Maps a raw 32-byte block hash to its height. It is filled before the thread starts and only
    // read afterwards, so the serving threads use it and blocks without a lock.
    std::map<std::string, size_t> index;
    int lfd = -1;
    uint16_t port = 0;
    std::atomic<int> stop{0};
    std::thread th;
    bool concurrent = false;  // serve every connection at once (a node held by a serve loop too)
    // Atomic because a test may switch it while a connection is being served. While it is false,
    // getheaders gets no reply.
    std::atomic<bool> headers{false};  // answers getheaders (2,000 after the first locator hash it knows)

    explicit Peer(std::vector<cfx::Bytes> b, bool all_at_once = false) : blocks(std::move(b)), concurrent(all_at_once) {
        for (size_t i = 0; i < blocks.size(); i++) {
            // The block hash covers only the 80-byte header, so each entry must have at least that
            // many bytes.
            cfx::Hash h = cfx::sha256d(blocks[i].data(), 80);
            index[std::string((const char *)h.data(), 32)] = i + 1;
        }
        const idx_coin *coin = idx_coin_find("regtest");
        // The checkpoint counts as height 0, so a locator that knows nothing later is answered
        // from blocks[0], height 1.
        index[std::string((const char *)coin->checkpoint_hash, 32)] = 0;
        lfd = vt::listen_loopback(&port);
        if (lfd < 0) return;
        // Started last, since loop() reads lfd and the index at once. If listening failed there is
        // no thread, which the destructor allows for.
        th = std::thread([this] { loop(); });
    }
    ~Peer() {
        stop.store(1);
        // Join before closing lfd: the loop may still be polling it, and a closed descriptor
        // number can be reused.
        if (th.joinable()) th.join();
        if (lfd >= 0) close(lfd);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

    void loop() {
        std::vector<std::thread> more;  // connections while `concurrent`
        while (!stop.load()) {
            pollfd p{lfd, POLLIN, 0};
            // The 100 ms timeout bounds how long a stop request goes unnoticed while no one
            // connects.
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) continue;
            if (concurrent) {
                more.emplace_back([this, fd] {
                    serve(fd);
                    close(fd);
                });
                continue;
            }
            // Served on the accepting thread, so the next connection waits until this one ends.
            serve(fd);
            close(fd);
        }
        // These threads use this object, so they must end before it goes. The loop above exits
        // only once stop is set, which ends serve() as well.
        for (std::thread &t : more) t.join();
    }
    void serve(int fd) {
        const idx_coin *coin = idx_coin_find("regtest");
        uint32_t magic = net_magic_u32(coin->magic);
        while (!stop.load()) {
            char cmd[13];
            uint8_t *p = nullptr;
            uint32_t len = 0;
            int rc = net_recv(fd, coin->magic, cmd, &p, &len, 200);
            if (rc == 0) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 0) > 0) {
                    char c;
                    // Readable with nothing to read means the other side closed. MSG_PEEK leaves a
                    // real byte in place for the next net_recv.
                    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;  // closed
                }
                continue;
            }
            if (rc < 0) continue;
            std::string c = cmd;
            if (c == "version") {
                cfx::Bytes v = vt_sync::version_payload(int32_t(blocks.size()), 1, "/disk-test:1/");
                net_send(fd, magic, "version", v.data(), v.size());
                net_send(fd, magic, "verack", nullptr, 0);
            } else if (c == "ping") {
                net_send(fd, magic, "pong", p, len);
            } else if (c == "getblocks" && len >= 5) {
                // The payload is a 4-byte version, a count byte, then 32-byte hashes from offset
                // 5. A count in a longer form is taken as 0, so nothing matches.
                size_t n = p[4] < 0xFD ? p[4] : 0;
                size_t from = SIZE_MAX;
                for (size_t k = 0; k < n && 5 + 32 * (k + 1) <= len && from == SIZE_MAX; k++) {
                    auto it = index.find(std::string((const char *)p + 5 + 32 * k, 32));
                    if (it != index.end()) from = it->second;
                }
                // An unknown locator or one already at the last block gets no inv. With 1200
                // blocks, a match at height 0 lists 1 to 500 and one at 1000 lists 1001 to 1200.
                if (from != SIZE_MAX && from < blocks.size()) {
                    cfx::Bytes inv;
                    size_t count = std::min<size_t>(500, blocks.size() - from);
                    cfx::put_varint(inv, count);
                    for (size_t h = from + 1; h <= from + count; h++) {
                        cfx::Hash bh = cfx::sha256d(blocks[h - 1].data(), 80);
                        // Inventory type 2, a block, as four little-endian bytes.
                        inv.insert(inv.end(), {2, 0, 0, 0});
                        inv.insert(inv.end(), bh.begin(), bh.end());
                    }
                    net_send(fd, magic, "inv", inv.data(), inv.size());
                }
            } else if (c == "getheaders" && len >= 5 && headers.load()) {
                size_t n = p[4] < 0xFD ? p[4] : 0;
                size_t from = SIZE_MAX;
                for (size_t k = 0; k < n && 5 + 32 * (k + 1) <= len && from == SIZE_MAX; k++) {
                    auto it = index.find(std::string((const char *)p + 5 + 32 * k, 32));
                    if (it != index.end()) from = it->second;
                }
                cfx::Bytes out;
                // Unlike getblocks, this replies even with nothing to offer: the message then
                // holds just a zero count.
                size_t count = from == SIZE_MAX ? 0 : std::min<size_t>(2000, blocks.size() - from);
                cfx::put_varint(out, count);
                // The count test matters when no hash matched: from is SIZE_MAX, so h wraps to 0
                // and h <= from + count would hold, indexing before the first block.
                for (size_t h = from + 1; count && h <= from + count; h++) {
                    out.insert(out.end(), blocks[h - 1].begin(), blocks[h - 1].begin() + 80);
                    // In a headers message each header is followed by a transaction count, which
                    // is zero.
                    out.push_back(0);
                }
                net_send(fd, magic, "headers", out.data(), out.size());
            } else if (c == "getdata" && len >= 1) {
                size_t used = p[0] < 0xFD ? 1 : 3;
                // The longer count form is a marker byte and two little-endian bytes: FD 2C 01 is
                // 300, with entries from offset 3.
                size_t n = p[0] < 0xFD ? p[0] : (len >= 3 ? size_t(p[1]) | size_t(p[2]) << 8 : 0);
                for (size_t k = 0; k < n && used + 36 * (k + 1) <= len; k++) {
                    auto it = index.find(std::string((const char *)p + used + 36 * k + 4, 32));
                    // Entries are 4 type bytes and a hash; the type is not looked at. Height 0 is
                    // left out because the checkpoint has no stored block, and unknown hashes are
                    // passed over.
                    if (it != index.end() && it->second > 0) {
                        const cfx::Bytes &b = blocks[it->second - 1];
                        net_send(fd, magic, "block", b.data(), b.size());
                    }
                }
            }
            // Freed only after the branches, because the replies are built from p and pong sends
            // it back directly.
            free(p);
        }
    }
};

}  // namespace vt_sync
