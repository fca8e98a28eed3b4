/*
 * Serves scripted HTTP replies from one accepting thread and one thread per connection. A serving
 * thread gathers bytes until a head and its body are complete, records the request, asks the
 * handler for a reply and writes it, then goes on with the bytes left over. lock_ guards the
 * record, the handler, the open descriptors and the stop flag. An object runs once: stop() sets a
 * flag that nothing clears, so start() does not work after it.
 */
#include "rawhttppeer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

namespace {

// the longest head or body a test request may have
constexpr size_t kMaxRequest = 4 * 1024 * 1024;

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

} // namespace

std::string RawRequest::header(const std::string &name) const
{
    // Starts at the first line break, so the request line is never taken for a header. With "GET
    // /a HTTP/1.1\r\nHost: x\r\n", pos is 15, the line is "Host: x", and the loop ends at pos 24,
    // where 26 is the head's size.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos
                                                                           : end - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            return v == std::string::npos ? "" : line.substr(v);
        }
        pos = end;
    }
    return "";
}

bool RawRequest::has_header(const std::string &name) const
{
    // Tells a header with an empty value from an absent one, which header() gives as "" alike.
    return lower(head).find("\r\n" + lower(name) + ":") != std::string::npos;
}

RawHttpPeer::RawHttpPeer(Handler handler) : handler_(std::move(handler)) {}

RawHttpPeer::~RawHttpPeer()
{
    stop();
}

bool RawHttpPeer::start(const std::string &ip)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 64) != 0)
        return false;
    // The port was left at 0 for the system to choose, so the chosen one is read back here.
    socklen_t len = sizeof a;
    getsockname(listen_fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// Must not be called from a handler, whose thread would then join itself. The lock is released
// before the joins because the threads take it on their way out.
void RawHttpPeer::stop()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_)
            return;
        stopping_ = true;
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
    }
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    // Read without the lock: only the acceptor adds threads, and it has ended.
    for (auto &t : threads_)
        if (t.joinable())
            t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void RawHttpPeer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

std::vector<RawRequest> RawHttpPeer::requests() const
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

size_t RawHttpPeer::request_count() const
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_.size();
}

int RawHttpPeer::connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return connections_;
}

void RawHttpPeer::clear()
{
    std::lock_guard<std::mutex> g(lock_);
    // The connection count goes on, so later requests keep rising connection numbers.
    requests_.clear();
}

bool RawHttpPeer::wait_for_requests(size_t n, int timeout_ms) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (request_count() < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void RawHttpPeer::accept_loop()
{
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        int r = poll(&p, 1, 100);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_)
                return;
        }
        if (r <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> g(lock_);
        // stop() has already shut down the listed sockets by now; a connection added after that
        // would leave its thread in recv and stop() waiting for it.
        if (stopping_) {
            close(fd);
            return;
        }
        fds_.push_back(fd);
        int number = ++connections_;
        threads_.emplace_back([this, fd, number] { serve(fd, number); });
    }
}

void RawHttpPeer::serve(int fd, int number)
{
    std::string in;
    bool open = true;
    while (open) {
        // one request: the head, then its Content-Length body
        size_t headend;
        while ((headend = in.find("\r\n\r\n")) == std::string::npos) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // The size is tested before the append, so the buffer can pass the limit by one read
            // at most.
            if (n <= 0 || in.size() > kMaxRequest) {
                open = false;
                break;
            }
            in.append(buf, (size_t)n);
        }
        if (!open)
            break;
        RawRequest req;
        req.connection = number;
        // Keeps the line break of the last header line but not the blank line, which is where
        // header() stops.
        req.head = in.substr(0, headend + 2);
        size_t sp = req.head.find(' ');
        req.method = req.head.substr(0, sp);
        size_t sp2 = req.head.find(' ', sp + 1);
        // For "GET /a HTTP/1.1", sp is 3 and sp2 is 6, which gives the two characters "/a".
        req.target = req.head.substr(sp + 1, sp2 - sp - 1);
        // Without the header this is 0, and the request has no body.
        size_t want = (size_t)strtoul(req.header("Content-Length").c_str(), nullptr, 10);
        if (want > kMaxRequest)
            break;
        while (in.size() < headend + 4 + want) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            in.append(buf, (size_t)n);
        }
        if (!open)
            break;
        req.body = in.substr(headend + 4, want);
        req.raw = in.substr(0, headend + 4 + want);
        // What remains is the start of a request sent without waiting for the reply; the next
        // round reads it first.
        in.erase(0, headend + 4 + want);
        Handler h;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Recorded before the reply goes out, so a client that has its answer finds the
            // request in requests(). The handler is copied and runs without the lock, so it may
            // call requests() or set_handler() itself.
            requests_.push_back(req);
            h = handler_;
        }
        RawReply reply = h ? h(req) : RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
        size_t off = 0;
        while (off < reply.bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would
            // end the test process.
            ssize_t n = send(fd, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        if (reply.close)
            break;
    }
    shutdown(fd, SHUT_RDWR);
    // Taking the descriptor off the list and closing it under one lock keeps stop() from shutting
    // down a number that was closed and given to another socket.
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = fds_.begin(); it != fds_.end(); ++it)
        if (*it == fd) {
            fds_.erase(it);
            break;
        }
    close(fd);
}

} // namespace zorvtest
