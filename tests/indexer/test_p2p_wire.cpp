// The P2P wire: frames, version messages, address entries and CompactSize, checked byte by
// byte and against python-bitcoinlib's encoder and decoder.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/proc_util.h"
#include "common/test_util.h"
#include "ground/clock.h"
#include "indexer/coins.h"
#include "indexer/p2p_wire.h"

namespace {

// These are the magic bytes in wire order. The reader takes them as bytes, while the sender takes
// the u32 that net_magic_u32 makes of them, so a frame must begin with fabfb5da whichever way the
// value was passed.
const uint8_t REGTEST_MAGIC[4] = {0xFA, 0xBF, 0xB5, 0xDA};

// A connected pair of local stream sockets, one end for each side of a conversation. The
// destructor closes both ends, so a test that closes one itself must set it to -1, or the same
// descriptor number would be closed twice.
struct SockPair {
    int a = -1, b = -1;
    SockPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~SockPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// A stream read may hand over fewer bytes than asked, so this loops until n have come. End of
// stream or an error stops it early and the vector shrinks to what arrived, which is why callers
// check the size first. It blocks while the other end stays open and silent.
std::vector<uint8_t> read_all(int fd, size_t n) {
    std::vector<uint8_t> v(n);
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, v.data() + got, n - got);
        if (k <= 0) break;
        got += (size_t)k;
    }
    v.resize(got);
    return v;
}

TEST(P2pWire, PutVarintForms) {
    // Values on both sides of each change of form: 252 is the last that fits one byte, 253 needs
    // 0xFD and two little-endian bytes (fd fd 00), and 65536 needs 0xFE and four.
    struct {
        uint64_t v;
        const char *hex;
    } cases[] = {{0, "00"},          {252, "fc"},         {253, "fdfd00"},
                 {65535, "fdffff"},  {65536, "fe00000100"}, {0xFFFFFFFFull, "feffffffff"}};
    for (auto &c : cases) {
        // Nine bytes hold the longest CompactSize: a marker and an eight-byte value.
        uint8_t buf[9];
        size_t pos = 0;
        put_varint(buf, &pos, c.v);
        EXPECT_EQ(vt::to_hex(buf, pos), c.hex) << c.v;
    }
}

TEST(P2pWire, AddrEntryEncodesAndRefuses) {
    uint8_t buf[64];
    size_t pos = 0;
    // An entry is 30 bytes: time (4), services (8), IPv4-mapped address (16) and port (2). Time
    // and services are little-endian, so 0x01020304 becomes 04030201, but address and port are in
    // network order, so 8333 becomes 208d.
    ASSERT_EQ(addr_entry(buf, &pos, sizeof buf, "1.2.3.4:8333", 1024, 0x01020304), 1);
    EXPECT_EQ(pos, 30u);
    EXPECT_EQ(vt::to_hex(buf, 30),
              "04030201" "0004000000000000" "00000000000000000000ffff01020304" "208d");
    // A refusal must leave the position where it was, so a caller filling a list can skip a bad
    // entry and go on writing at the same place.
    for (const char *bad : {"1.2.3.256:8333", "1.2.3.4:65536", "1.2.3.4", "::1:8333",
                            "[2001:db8::1]:8333", "1.2.3:80", "1.2.3.4:", "a.b.c.d:1",
                            "1.2.3.4:80x"}) {
        size_t p = 0;
        EXPECT_EQ(addr_entry(buf, &p, sizeof buf, bad, 0, 0), 0) << bad;
        EXPECT_EQ(p, 0u) << bad;
    }
    size_t p = 40;  // 24 bytes left before the capacity
    EXPECT_EQ(addr_entry(buf, &p, sizeof buf, "1.2.3.4:1", 0, 0), 0);
    EXPECT_EQ(p, 40u);
}

TEST(P2pWire, EmptyFrameChecksumAndRoundTrip) {
    SockPair sp;
    ASSERT_EQ(net_send(sp.a, net_magic_u32(REGTEST_MAGIC), "verack", nullptr, 0), 1);
    // The bare header is 24 bytes: magic 4, command 12 (padded with zeros), length 4, checksum 4.
    // With no payload the checksum is still the start of the double SHA-256 of zero bytes,
    // 5df6e0e2, not zero.
    auto v = read_all(sp.b, 24);
    ASSERT_EQ(v.size(), 24u);
    EXPECT_EQ(vt::to_hex(v), "fabfb5da" "76657261636b000000000000" "00000000" "5df6e0e2");

    // A 12-character command has no terminator.
    const uint8_t pl[3] = {1, 2, 3};
    ASSERT_EQ(net_send(sp.a, net_magic_u32(REGTEST_MAGIC), "abcdefghijkl", pl, 3), 1);
    // Twelve command bytes and the terminator that net_recv adds for a command filling the whole
    // field.
    char cmd[13];
    uint8_t *p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(net_recv(sp.b, REGTEST_MAGIC, cmd, &p, &n, 1000), 1);
    EXPECT_STREQ(cmd, "abcdefghijkl");
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(memcmp(p, pl, 3), 0);
    // The payload net_recv hands out belongs to the caller and is released with free.
    free(p);
}

// Writes a raw header announcing len bytes (and optionally the payload) from another thread.
TEST(P2pWire, RecvLengthLimitAndRefusals) {
    {
        SockPair sp;
        std::vector<uint8_t> payload(NET_MAX_PAYLOAD, 0x5A);
        // The sender needs its own thread: a payload this large can overfill the socket buffer,
        // and the write would then wait for a reader that had not started yet.
        std::thread t([&] { net_send(sp.a, net_magic_u32(REGTEST_MAGIC), "block", payload.data(), payload.size()); });
        char cmd[13];
        uint8_t *p = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(net_recv(sp.b, REGTEST_MAGIC, cmd, &p, &n, 3000), 1);
        EXPECT_EQ(n, (uint32_t)NET_MAX_PAYLOAD);
        free(p);
        // The thread holds references to sp and payload, so it must end before they go out of
        // scope.
        t.join();
    }
    // Each header has one wrong field. The oversize length 01002000 is little-endian for
    // 0x00200001, or 2,097,153; the magic ends in db instead of da; the checksum ends in e3
    // instead of e2.
    struct {
        const char *name;
        std::string hdr_hex;
    } bad[] = {
        // 2 MiB + 1 announced: refused before any payload byte is read.
        {"oversize", "fabfb5da" "626c6f636b00000000000000" "01002000" "00000000"},
        {"magic", "fabfb5db" "76657261636b000000000000" "00000000" "5df6e0e2"},
        {"checksum", "fabfb5da" "76657261636b000000000000" "00000000" "5df6e0e3"},
    };
    for (auto &c : bad) {
        SockPair sp;
        auto h = vt::from_hex(c.hdr_hex);
        ASSERT_EQ(write(sp.a, h.data(), h.size()), (ssize_t)h.size());
        char cmd[13];
        uint8_t *p = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(net_recv(sp.b, REGTEST_MAGIC, cmd, &p, &n, 1000), -1) << c.name;
        // A refused frame leaves no buffer behind, so there is nothing to free on this path.
        EXPECT_EQ(p, nullptr) << c.name;
    }
    {  // silence and a closed peer both give 0
        SockPair sp;
        char cmd[13];
        uint8_t *p = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(net_recv(sp.b, REGTEST_MAGIC, cmd, &p, &n, 100), 0);
        close(sp.a);
        sp.a = -1;
        EXPECT_EQ(net_recv(sp.b, REGTEST_MAGIC, cmd, &p, &n, 100), 0);
    }
}

TEST(P2pWire, VersionMessageLayoutAndAgentCut) {
    std::string agent150(150, 'a');
    const char *saved = idx_sync_agent.load();
    // The agent is a shared pointer to text owned elsewhere. It points into agent150 only during
    // the build and must be put back before that string is destroyed, since later version messages
    // read the same pointer.
    idx_sync_agent.store(agent150.c_str());
    uint8_t buf[200];
    size_t n = net_version_build(buf, 1234, 1024);
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // skip it.
    idx_sync_agent.store(saved);
    // The 150-character agent is cut to 100: 80 bytes of fixed fields, 1 length byte, 100 of
    // agent, 4 of height and 1 relay flag make 186. Height therefore starts at 181 and relay sits
    // at 185.
    ASSERT_EQ(n, 186u);
    EXPECT_EQ(vt::to_hex(buf, 4), "7f110100");  // 70015
    EXPECT_EQ(vt::to_hex(buf + 4, 8), "0004000000000000");
    EXPECT_EQ(buf[80], 100);
    EXPECT_EQ(buf[181], 0xD2);  // start height 1234
    EXPECT_EQ(buf[185], 1);     // relay
    uint64_t nonce;
    memcpy(&nonce, buf + 72, 8);
    EXPECT_NE(nonce, 0u);
    // A second call gives the nonce the message already carries. The value has to stay put for a
    // node to recognise its own version message when it comes back.
    EXPECT_EQ(nonce, self_nonce_gen());
    // Bytes 20 to 45 are the receiver's address and 46 to 71 the sender's; without a listen port
    // both stay zero.
    for (int i = 20; i < 72; i++) EXPECT_EQ(buf[i], 0) << i;

    net_version_info vi;
    net_version_read(buf, n, &vi);
    EXPECT_TRUE(vi.has_agent);
    EXPECT_EQ(strlen(vi.agent), 100u);
    EXPECT_EQ(vi.start_height, 1234);
    EXPECT_EQ(vi.nonce, nonce);
    EXPECT_EQ(vi.services, 1024u);
    EXPECT_EQ(vi.from_port, 0);  // a node that takes no connections says none
}

// A node that takes connections says at which port, in the sender's address field (address
// 0.0.0.0): two nodes on one address are told apart by it. The layout stays the coin's.
TEST(P2pWire, VersionCarriesTheListenPort) {
    uint8_t buf[200];
    size_t n = net_version_build(buf, 5, 1024, 20002);
    net_version_info vi;
    net_version_read(buf, n, &vi);
    EXPECT_EQ(vi.from_port, 20002);
    EXPECT_EQ(vi.start_height, 5);
    EXPECT_EQ(vt::to_hex(buf + 46, 26), "0004000000000000" "00000000000000000000ffff00000000" "4e22");
    for (int i = 20; i < 46; i++) EXPECT_EQ(buf[i], 0) << i;  // the receiving address: unknown
}

TEST(P2pWire, VersionReaderRules) {
    // A version message laid out by hand. With a three-byte length field at 80, the agent lies at
    // 83 to 85 and the height at 86 to 89, so 90 bytes is the shortest input that still holds the
    // height.
    std::vector<uint8_t> v(120, 0);
    v[80] = 0xFD;  // u16 agent length follows
    v[81] = 3;
    v[82] = 0;
    memcpy(&v[83], "abc", 3);
    v[86] = 7;
    net_version_info vi;
    net_version_read(v.data(), 90, &vi);
    EXPECT_STREQ(vi.agent, "abc");
    EXPECT_EQ(vi.start_height, 7);
    // control bytes, a NUL and high bytes from a peer never reach a terminal or the db
    memcpy(&v[83], "\x1b\0\xff", 3);
    net_version_read(v.data(), 90, &vi);
    // Each of the three bytes turns into a question mark, so the embedded NUL does not shorten the
    // agent.
    EXPECT_STREQ(vi.agent, "???");
    memcpy(&v[83], "abc", 3);
    net_version_read(v.data(), 89, &vi);  // height needs 4 bytes after the agent
    EXPECT_TRUE(vi.has_agent);
    EXPECT_FALSE(vi.has_height);
    v[80] = 101;  // above 100: no agent
    net_version_read(v.data(), v.size(), &vi);
    EXPECT_FALSE(vi.has_agent);
    v[80] = 50;  // agent not wholly present
    // An agent of 50 bytes starting at 81 would end at 131, beyond the 100 bytes given.
    net_version_read(v.data(), 100, &vi);
    EXPECT_FALSE(vi.has_agent);
    // Services occupy bytes 4 to 11, so 11 bytes stop one short of them.
    net_version_read(v.data(), 11, &vi);
    EXPECT_FALSE(vi.has_services);
    // receiving address: IPv4-mapped 203.0.113.9
    v[38] = 0xFF;
    v[39] = 0xFF;
    v[40] = 203;
    v[41] = 0;
    v[42] = 113;
    v[43] = 9;
    // Byte 46 is where the receiving address ends, so a message cut right there still yields it.
    // The IPv4 part is at 40 to 43, behind the ff ff of the mapped form.
    net_version_read(v.data(), 46, &vi);
    EXPECT_TRUE(vi.has_recv_ipv4);
    EXPECT_TRUE(net_ipv4_routable(vi.recv_ipv4));
    for (auto a : {std::array<uint8_t, 4>{10, 1, 1, 1}, {127, 0, 0, 1}, {172, 31, 0, 1},
                   {192, 168, 1, 1}, {169, 254, 0, 1}, {224, 0, 0, 1}, {0, 1, 2, 3}})
        EXPECT_FALSE(net_ipv4_routable(a.data())) << (int)a[0];
    uint8_t ok[4] = {172, 32, 0, 1};
    EXPECT_TRUE(net_ipv4_routable(ok));
}

TEST(P2pWire, PeerStrAndSplit) {
    SockPair sp;
    char out[80];
    // A local socket has no IP address to show, and neither has an invalid descriptor; both give
    // the same placeholder text.
    net_peer_str(sp.a, out);
    EXPECT_STREQ(out, "?:0");
    net_peer_str(-1, out);
    EXPECT_STREQ(out, "?:0");
    char host[80];
    // The last argument is the port returned when the text names none. A suffix that is no number
    // leaves the whole text as the host, and a number above 65535 also falls back to this port.
    EXPECT_EQ(net_split_host("1.2.3.4:99", host, sizeof host, 7), 99);
    EXPECT_STREQ(host, "1.2.3.4");
    EXPECT_EQ(net_split_host("1.2.3.4", host, sizeof host, 7), 7);
    EXPECT_STREQ(host, "1.2.3.4");
    EXPECT_EQ(net_split_host("seed.example:abc", host, sizeof host, 7), 7);
    EXPECT_STREQ(host, "seed.example:abc");
    EXPECT_EQ(net_split_host("1.2.3.4:70000", host, sizeof host, 7), 7);
    EXPECT_TRUE(net_is_numeric("::1"));
    EXPECT_TRUE(net_is_numeric("127.0.0.3"));
    EXPECT_FALSE(net_is_numeric("localhost"));
}

// A peer list's ports: 1 to 65535 when named; a bare IPv6 address names none.
TEST(P2pWire, PeerListPorts) {
    // An empty entry between two commas is passed over. A colon with nothing after it counts as a
    // bad port, and a leading zero does not hide that 065536 is out of range.
    const struct {
        const char *list;
        const char *bad;  // the entry refused, or null
    } cases[] = {
        {"", nullptr},          {"auto", nullptr},        {"seed.example", nullptr},
        {"h:1,h:65535", nullptr}, {"::1", nullptr},       {"[::1]", nullptr},
        {"[::1]:18444", nullptr}, {"a:1,,b:2", nullptr},  {"127.0.0.1:99999", "127.0.0.1:99999"},
        {"h:0", "h:0"},         {"h:", "h:"},             {"a:1,h:abc", "h:abc"},
        {"[::1]:0", "[::1]:0"}, {"h:065536", "h:065536"},
    };
    for (const auto &c : cases) {
        char why[160] = "";
        EXPECT_EQ(net_peer_list_check(c.list, why, sizeof why), c.bad ? 0 : 1) << c.list;
        if (c.bad) {
            // The message quotes the refused entry alone, not the list: for "a:1,h:abc" it names
            // only h:abc.
            EXPECT_EQ(std::string(why), std::string("peer '") + c.bad + "': the port must be a number from 1 to 65535");
        }
    }
}

// A peer list's hosts: a name, an IPv4 address or an IPv6 address (bare or in brackets);
// a space or a character no host has is refused, never looked up.
TEST(P2pWire, PeerListHosts) {
    // Entries are not trimmed, so the space after a comma stays in the quoted text as " b:2".
    // Brackets must close, hold an IPv6 address and be followed by nothing but a port.
    const struct {
        const char *list;
        const char *bad;  // the entry refused, or null
    } cases[] = {
        {"seed-1.example_x.org:22556", nullptr},
        {"10.0.0.1,[fe80::1%eth0]:5", nullptr},
        {"fe80::1%eth0", nullptr},
        {"a b:1", "a b:1"},
        {"a:1, b:2", " b:2"},
        {"host\t:1", "host\t:1"},
        {"x/y", "x/y"},
        {":1", ":1"},
        {"[::1]x:5", "[::1]x:5"},
        {"[::1", "[::1"},
        {"[]:5", "[]:5"},
        {"[1.2.3.4/8]", "[1.2.3.4/8]"},
        {"h\xc3\xa9te:1", "h\xc3\xa9te:1"},
    };
    for (const auto &c : cases) {
        char why[160] = "";
        EXPECT_EQ(net_peer_list_check(c.list, why, sizeof why), c.bad ? 0 : 1) << c.list;
        if (c.bad) {
            EXPECT_EQ(std::string(why), std::string("peer '") + c.bad + "': the host must be a host name or an IP address");
        }
    }
}

TEST(P2pWire, ConnectLoopbackRefusedAndStopped) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one, and getsockname then reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    ASSERT_EQ(bind(ls, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(ls, 4), 0);
    socklen_t sl = sizeof sa;
    getsockname(ls, (sockaddr *)&sa, &sl);
    uint16_t port = ntohs(sa.sin_port);
    // One thread can play both sides because the kernel completes the connection into the listen
    // backlog before accept is called.
    int fd = net_connect("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    int in = accept(ls, nullptr, nullptr);
    char out[80];
    net_peer_str(fd, out);
    EXPECT_EQ(std::string(out), "127.0.0.2:" + std::to_string(port));
    close(fd);
    close(in);
    close(ls);
    EXPECT_EQ(net_connect("127.0.0.2", port), -1);  // nobody listens any more
    std::atomic<int> stop{1};
    EXPECT_EQ(net_connect_stop("127.0.0.2", port, &stop, 5000), -1);
}

// python-bitcoinlib frames a version with a chosen receiving address; our reader takes it,
// and our frames pass the library's own deserialiser (magic and checksum).
TEST(P2pWire, InteropWithBitcoinlib) {
    vt::PyPeer py;
    ASSERT_TRUE(py.start());
    // Port 0 lets the helper choose one; its reply is "listening " and the number, so the port
    // starts at character 10.
    std::string r = py.cmd("L listen 127.0.0.3 0");
    ASSERT_EQ(r.rfind("listening ", 0), 0u) << r;
    int port = std::stoi(r.substr(10));
    int fd = net_connect("127.0.0.3", (uint16_t)port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(py.cmd("c accept L 5").rfind("accepted", 0), 0u);
    // The agent, height, receiving address, nonce and services given here come back from
    // net_version_read in the checks below.
    ASSERT_EQ(py.cmd("c version /py:1/ 77 203.0.113.7 42 1"), "sent");
    char cmd[13];
    uint8_t *p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(net_recv(fd, REGTEST_MAGIC, cmd, &p, &n, 3000), 1);
    EXPECT_STREQ(cmd, "version");
    net_version_info vi;
    net_version_read(p, n, &vi);
    free(p);
    EXPECT_STREQ(vi.agent, "/py:1/");
    EXPECT_EQ(vi.start_height, 77);
    EXPECT_EQ(vi.nonce, 42u);
    EXPECT_EQ(vi.services, 1u);
    ASSERT_TRUE(vi.has_recv_ipv4);
    EXPECT_EQ(vi.recv_ipv4[0], 203);
    EXPECT_EQ(vi.recv_ipv4[3], 7);

    serve_send_version(fd, idx_coin_find("regtest"), 321, 1024);
    r = py.cmd("c expect version 3");
    // This expects the default agent text, so it depends on other tests putting idx_sync_agent
    // back.
    EXPECT_NE(r.find("agent=/vexonet-indexer:0.1/ height=321 services=1024"), std::string::npos) << r;
    // 80 fixed bytes, 1 length byte, 21 of agent, 4 of height and 1 relay flag make 107.
    EXPECT_NE(r.find("relay=1 len=107"), std::string::npos) << r;

    // One count byte and two 30-byte entries. pos runs through all three writes and ends at 61,
    // which is the payload length sent.
    uint8_t addr[1 + 2 * 30];
    size_t pos = 0;
    put_varint(addr, &pos, 2);
    addr_entry(addr, &pos, sizeof addr, "198.51.100.4:44556", 1, 1700000000);
    addr_entry(addr, &pos, sizeof addr, "203.0.113.9:18444", 1024, 1700000000);
    net_send(fd, net_magic_u32(REGTEST_MAGIC), "addr", addr, pos);
    r = py.cmd("c expect addr 3");
    EXPECT_EQ(r, "got addr n=2 198.51.100.4:44556/1,203.0.113.9:18444/1024");
    close(fd);
}

TEST(P2pWire, ClockAdvances) {
    int64_t a = net_now();
    // This moves the clock that net_now reads without any waiting. The shift is shared state, so
    // it must be reset before other tests read the time.
    net_clock_advance(600);
    EXPECT_GE(net_now() - a, 600);
    net_clock_reset();
    EXPECT_LT(net_now() - a, 600);  // the advance is gone
    self_ip_set("203.0.113.1");
    // The longest dotted IPv4 address has 15 characters, plus the terminator.
    char ip[16];
    self_ip_get(ip);
    EXPECT_STREQ(ip, "203.0.113.1");
    self_ip_set("");
}

}  // namespace
