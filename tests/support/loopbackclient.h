// Plain loopback socket calls shared by the end-to-end tests: a TCP
// connection to a port (also from another loopback address), a listening
// socket, a whole write, a bounded read of what comes next, whether
// something came, whether the peer has gone, one HTTP/1.0 GET read to the
// close, and the percent-encoding of a query value.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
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

// A socket from the loopback address from (say "127.0.0.2") to
// 127.0.0.1:port. With wait 0 the connection is left being made (the
// socket does not block); otherwise it must be made within wait (the
// socket then blocks as usual). -1 on failure.
inline int socket_from(const char *from, int port, std::chrono::milliseconds wait)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&local, sizeof local) != 0 ||
        (connect(fd, (sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    if (wait.count() == 0)
        return fd;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, (int)wait.count()) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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

// every byte of bytes written to fd; false when the connection fails first
inline bool send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Appends what arrives next on fd to *buf, waiting until by at most: the
// number of bytes appended, 0 at the end of the stream (or on an error),
// -1 when by passed first.
inline int recv_some(int fd, std::string *buf, std::chrono::steady_clock::time_point by)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        by - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)std::min<long long>(left, 100)) <= 0)
            continue;
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return 0;
        buf->append(b, (size_t)n);
        return (int)n;
    }
}

// true when fd has something to read (bytes, or the end of the stream)
// within wait
inline bool readable(int fd, std::chrono::milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, (int)wait.count()) > 0;
}

// true when the peer of a connection has gone: a read would meet the end
// of the stream (or an error) at once
inline bool peer_gone(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK) <= 0;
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
        while (recv_some(fd, &all, end) > 0) {
        }
    }
    close(fd);
    return all;
}

} // namespace zorvtest
