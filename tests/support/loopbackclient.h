// Plain loopback socket calls shared by the end-to-end tests: a TCP
// connection to a port, a listening socket, one HTTP/1.0 GET read to the close, and the
// percent-encoding of a query value.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

// a connected socket to 127.0.0.1:port, -1 when nobody listens
inline int socket_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// a socket listening on 127.0.0.1 at a port of the system's choice, which
// goes to *port; -1 on failure
inline int listen_loopback(int *port, int backlog = 4)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// every byte but letters and digits as %XX
inline std::string url_encode(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (isalnum(c)) {
            o += (char)c;
        } else {
            char x[4];
            snprintf(x, sizeof x, "%%%02X", c);
            o += x;
        }
    }
    return o;
}

// the whole answer to an HTTP GET of path on the loopback port, read until
// the server closes or timeout passes ("" when the connection fails)
inline std::string http_get(int port, const std::string &path,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    int fd = socket_to(port);
    if (fd < 0)
        return "";
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string all;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            all.append(buf, (size_t)n);
        }
    }
    close(fd);
    return all;
}

} // namespace zorvtest
