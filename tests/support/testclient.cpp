/*
 * Connects to a loopback port, writes operations as protocol lines and turns the bytes that come
 * back into operations. The calls share one descriptor, and while it is -1 sending and reading
 * return false.
 */
#include "testclient.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zorvtest {

TestClient::TestClient(int port)
{
    for (int i = 0; i < 250 && fd_ < 0; i++) {
        // Each try takes a new socket, since one whose connect failed cannot portably be used
        // again.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
            fd_ = fd;
            break;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TestClient::~TestClient() { hang_up(); }

void TestClient::hang_up()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool TestClient::send(const TestOp &op)
{
    std::string line = testproto_format(op);
    // MSG_NOSIGNAL turns a write to a closed connection into false instead of a SIGPIPE that would
    // end the test process.
    return fd_ >= 0 && !line.empty() &&
           ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size();
}

bool TestClient::send(const std::vector<TestOp> &ops)
{
    std::string lines;
    for (const TestOp &op : ops)
        lines += testproto_format(op);
    return fd_ >= 0 && !lines.empty() &&
           ::send(fd_, lines.data(), lines.size(), MSG_NOSIGNAL) == (ssize_t)lines.size();
}

bool TestClient::read_some(std::vector<TestOp> *out, int poll_ms)
{
    if (fd_ < 0)
        return false;
    struct pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, poll_ms) <= 0)
        return true;
    char buf[4096];
    ssize_t r = read(fd_, buf, sizeof buf);
    if (r <= 0)
        return false;
    partial_.append(buf, (size_t)r);
    size_t nl;
    // A read may end inside a line: after "1 ALIVE\n2 AL" one operation is appended and "2 AL"
    // waits for the next call. Lines that do not parse are dropped.
    while ((nl = partial_.find('\n')) != std::string::npos) {
        TestOp op;
        if (testproto_parse(partial_.substr(0, nl), &op))
            out->push_back(op);
        partial_.erase(0, nl + 1);
    }
    return true;
}

} // namespace zorvtest
