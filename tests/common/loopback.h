// A listening socket on loopback for the scripted peers and listeners of the tests.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vt {

// A TCP socket listening on 127.0.0.1 at a port the system picks, stored in *port; -1 when
// it cannot listen.
inline int listen_loopback(uint16_t *port) {
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 || getsockname(fd, (sockaddr *)&a, &n) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace vt
