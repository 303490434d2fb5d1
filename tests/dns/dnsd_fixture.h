// Helpers for the DNS server tests: raw UDP/TCP exchanges with a server on loopback and
// running real DNS clients against it.
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"

namespace dt {

// Writes each label behind its length and ends with a zero byte: "shop.vexo" becomes 4 "shop" 4
// "vexo" 0. An empty name gives just the zero, the root, and one trailing dot changes nothing.
// Lengths are not checked, so callers keep labels to the 63 bytes DNS allows.
inline std::vector<uint8_t> encode_name(const std::string &name) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < name.size()) {
        size_t j = name.find('.', i);
        if (j == std::string::npos) j = name.size();
        out.push_back((uint8_t)(j - i));
        out.insert(out.end(), name.begin() + (long)i, name.begin() + (long)j);
        i = j + 1;
    }
    out.push_back(0);
    return out;
}

// A query message: header, one question, optionally an OPT record with the payload size.
inline std::vector<uint8_t> query(const std::string &name, uint16_t type, uint16_t id = 0x1234,
                                  int edns_size = 0, uint16_t flags = 0x0100, uint16_t cls = 1) {
    // The header's twelve bytes: id, flags (0x0100 asks for recursion), one question, no answer or
    // authority records, and one additional record when an OPT follows.
    std::vector<uint8_t> m = {(uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(flags >> 8), (uint8_t)flags,
                              0, 1, 0, 0, 0, 0, 0, (uint8_t)(edns_size ? 1 : 0)};
    auto n = encode_name(name);
    m.insert(m.end(), n.begin(), n.end());
    m.insert(m.end(), {(uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(cls >> 8), (uint8_t)cls});
    // An OPT record has the root name, type 41 and the payload size in the class field, so 1232
    // goes out as 04 D0. The zeros after it are the TTL field and an empty rdata.
    if (edns_size)
        m.insert(m.end(), {0, 0, 41, (uint8_t)(edns_size >> 8), (uint8_t)edns_size, 0, 0, 0, 0, 0, 0});
    return m;
}

// The socket is not connected, so a port where nobody listens shows up as a time-out in recv
// rather than as an error.
struct Udp {
    int fd = -1;
    sockaddr_in to{};
    explicit Udp(int port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    }
    ~Udp() {
        if (fd >= 0) close(fd);
    }
    void send(const std::vector<uint8_t> &m) {
        sendto(fd, m.data(), m.size(), 0, (sockaddr *)&to, sizeof to);
    }
    // The next datagram within the time; empty when none came.
    std::vector<uint8_t> recv(int timeout_ms = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        // Larger than any UDP payload over IPv4, so a datagram is not cut short.
        std::vector<uint8_t> b(65536);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n <= 0) return {};
        b.resize((size_t)n);
        return b;
    }
    // Takes the next datagram without comparing ids, so a late answer to an earlier query must be
    // read off first.
    std::vector<uint8_t> ask(const std::vector<uint8_t> &m, int timeout_ms = 2000) {
        send(m);
        return recv(timeout_ms);
    }
};

// After a failed connect fd is -1 and the object stays usable: sends return false, and since poll
// ignores a negative descriptor, reads run into their time limit.
struct Tcp {
    int fd = -1;
    explicit Tcp(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (connect(fd, (sockaddr *)&to, sizeof to) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Tcp() {
        if (fd >= 0) close(fd);
    }
    bool send_raw(const std::vector<uint8_t> &b) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would kill the test
        // program with SIGPIPE.
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
    }
    // DNS over TCP puts a two-byte length, high byte first, before the message: 300 bytes go out
    // behind 01 2C. Use send_raw to send a wrong length or part of a message.
    bool send_msg(const std::vector<uint8_t> &m) {
        std::vector<uint8_t> b = {(uint8_t)(m.size() >> 8), (uint8_t)m.size()};
        b.insert(b.end(), m.begin(), m.end());
        return send_raw(b);
    }
    // Reads exactly n bytes within the time; false on time-out or close.
    bool read_n(uint8_t *p, size_t n, int timeout_ms) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd, POLLIN, 0};
            // The limit applies to each wait, so it starts anew whenever a piece arrives.
            if (poll(&pf, 1, timeout_ms) <= 0) return false;
            ssize_t r = ::recv(fd, p + got, n - got, 0);
            if (r <= 0) return false;
            got += (size_t)r;
        }
        return true;
    }
    // An empty result means a time-out, a close or a message of length zero.
    std::vector<uint8_t> recv_msg(int timeout_ms = 2000) {
        uint8_t l[2];
        if (!read_n(l, 2, timeout_ms)) return {};
        std::vector<uint8_t> m((size_t)(l[0] << 8 | l[1]));
        if (!read_n(m.data(), m.size(), timeout_ms)) return {};
        return m;
    }
    // True when the server closed the connection within the time.
    bool closed_within(int timeout_ms) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, timeout_ms) <= 0) return false;
        uint8_t b;
        // A close with bytes of ours still unread arrives as a reset.
        ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
        // Data also wakes the poll; then one byte is consumed and the result is false.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

// The low four bits of the fourth byte: 0x83 gives 3, NXDOMAIN. A reply too short to hold the
// field, such as the empty vector of a time-out, gives -1, which no real code equals.
inline int rcode(const std::vector<uint8_t> &r) { return r.size() >= 4 ? (r[3] & 0x0F) : -1; }
inline int ancount(const std::vector<uint8_t> &r) { return r.size() >= 8 ? (r[6] << 8 | r[7]) : -1; }
inline int arcount(const std::vector<uint8_t> &r) { return r.size() >= 12 ? (r[10] << 8 | r[11]) : -1; }
inline bool tc(const std::vector<uint8_t> &r) { return r.size() >= 3 && (r[2] & 0x02); }

}  // namespace dt
